#pragma once
// CPluginEnum (ObjectKind 51): the list of the plug-in tasks registered with the server
// application, made by the connection for each plug-in list request. The connection's target
// factory makes it and has it send its list at once (InstallConnectionTargets); the connection
// then answers the request with the target's id and hands the target to its registry, which
// owns it from then on.
//
// List (integers big-endian, text = u16 byte count + UTF-8):
//
//   MESSAGE  FIELD        SIZE  DESCRIPTION
//   0        (empty)        0   the list begins
//   1        number         4   per registered task, numbered from 1 in registration order
//            texts      3×(2+n) the task's three texts
//            state          2   the low 16 bits of the task's state
//            value          2   the low 16 bits of the task's value
//
// No message ends the list. Requests: code 0 deletes the target (message 7); every other code
// is ignored.

#include <cstdint>

#include "server/CMsgTarget.h"

namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

namespace PluginList {
inline constexpr std::uint16_t kClose = 0;
inline constexpr std::uint16_t kBegin = 0;
inline constexpr std::uint16_t kTask = 1;
}  // namespace PluginList

class CPluginEnum : public VSM::CMsgTarget {
 public:
  explicit CPluginEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // Sends the list; false, as a list without an end message has nothing more to send.
  bool SendPluginList();

 private:
  VSM::CConnection& m_owner;
};

}  // namespace KORVAN::VSO
