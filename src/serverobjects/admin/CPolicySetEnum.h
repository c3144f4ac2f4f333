#pragma once
// CPolicySetEnum: the policy sets of the server (ObjectKind 26), through which users and groups
// hold policies at server, repository or stream level.
//
// Requests (integers big-endian; replies carry the request's id with bit 15 set):
//   CODE  BODY                                                     REPLY
//   0     none                                                     none: the list messages
//   1     u32 Repos, u32 Stream, u32 User, Path, Name, Description u8 status; u32 new id
//         (2+n each); clients from 2006.4 on: u32 id of a set       when the status is 0
//         whose policies the new one copies (0: none)
//   2     u32 ID, u32 Repos, u32 Stream, u32 User, Path, Name,     u8 status
//         Description, PolicySet (property list)
//   3     u32 ID                                                   u8 status
//   other                                                          empty
// List messages: 0 (empty), one 1 per set in (Repos, Stream, User) order {ID, Repos, Stream,
// User, Path, Name, Description, PolicySet}, 2 (empty). Status bytes: 0 done, 1 failed
// (record missing, or a value policy's text in the PolicySet of request 2 not UTF-8), 4
// refused.
//
// Changes need policy 5 (Policy Administration). After every change request the application's
// cached sets are dropped, whatever the outcome; after a committed change the client gets its
// repository list and its user policies anew, before the reply.

#include <cstdint>
#include <functional>
#include <string>

#include "server/CMsgTarget.h"
#include "server/EventRow.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VDB {
class CIterator;
}

namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

namespace PolicySetRequest {
inline constexpr std::uint16_t kList = 0;
inline constexpr std::uint16_t kCreate = 1;
inline constexpr std::uint16_t kUpdate = 2;
inline constexpr std::uint16_t kDelete = 3;
}  // namespace PolicySetRequest

class CPolicySetEnum : public VSM::CMsgTarget {
 public:
  explicit CPolicySetEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

 private:
  void SendList();
  // Each answers the status; Create also the new set's id.
  // One change: refused (the row with the text and the client's user name, 4) without
  // policy 5; otherwise run in a transaction on the table's primary index, committed when
  // `change` answers 0. Database failures pass to the caller.
  using TChange = std::function<std::uint8_t(VDB::CIterator& byId)>;
  std::uint8_t RunChange(VSM::TEventRow refusedRow, const std::string& refusedText,
                         const TChange& change);
  std::uint8_t Create(VCM::CBuffer& request, std::uint32_t& newId);
  std::uint8_t Update(VCM::CBuffer& request);
  std::uint8_t Delete(VCM::CBuffer& request);

  VSM::CConnection& m_owner;
};

}  // namespace KORVAN::VSO
