#pragma once
// CConnectionEnum: the list of the clients connected to the server (ObjectKind 6), one entry per
// user name and client host as the application's connected-client table keeps them.
//
// Request 0 (no body) sends the list and then replies {u8 0}; other requests are ignored.
// List messages (integers big-endian):
//   MESSAGE  SIZE  DESCRIPTION
//   0          0   the list begins
//   1        2+n   user name
//            2+n   client address
//            2+n   client host
//              4   seconds since 1970 UTC of the entry's first logon
//              2   connections sharing the entry
//   2          0   the list ends

#include <cstdint>

#include "server/CMsgTarget.h"

namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CConnectionEnum : public VSM::CMsgTarget {
 public:
  explicit CConnectionEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

 private:
  VSM::CConnection& m_owner;
};

}  // namespace KORVAN::VSO
