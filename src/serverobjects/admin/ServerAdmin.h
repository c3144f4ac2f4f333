#pragma once
// What the server-wide administration targets of a connection share: the policy check for the
// connection's user at server level, the events they report for that user without repository
// or session, and the plain list messages.

#include <cstdint>
#include <functional>
#include <string_view>

#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/CMsgTarget.h"
#include "vcm/CBuffer.h"

namespace KORVAN::VSO::ServerAdmin {

// Every change of these targets runs in one transaction of this time-out.
inline constexpr std::uint32_t kTimeoutMs = 60000;

// Whether the connection's user holds the flag policy at server level.
inline bool HasPolicy(VSM::CConnection& connection, std::uint32_t policy) {
  return connection.GetApplication().HasPolicy(policy, connection.GetUserContext().GetRecord(), 0,
                                               0);
}

inline void Report(VSM::CConnection& connection, VSM::TEventRow row, std::string_view p1 = {},
                   std::string_view p2 = {}) {
  connection.GetApplication().ReportEvent(connection.GetUserContext().GetRecord().ID, 0, 0, row, p1,
                                          p2);
}

// Sends a plain list from the target: message 0, one message 1 for each entry that `next`
// writes into the empty message it is given (false: no entry is left), then message 2.
inline void SendPlainList(VSM::CMsgTarget& target,
                          const std::function<bool(VCM::CBuffer& message)>& next) {
  VCM::CBuffer message;
  target.Send(VSM::TargetMessage::kListBegin, message);
  for (message = VCM::CBuffer(); next(message); message = VCM::CBuffer())
    target.Send(VSM::TargetMessage::kListItem, message);
  message = VCM::CBuffer();
  target.Send(VSM::TargetMessage::kListEnd, message);
}

}  // namespace KORVAN::VSO::ServerAdmin
