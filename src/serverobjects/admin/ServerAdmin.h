#pragma once
// What the server-wide administration targets of a connection share: the policy check for the
// connection's user at server level, and the events they report for that user without
// repository or session.

#include <cstdint>
#include <string_view>

#include "server/CApplication.h"
#include "server/CConnection.h"

namespace KORVAN::VSO::ServerAdmin {

// Every change of these targets runs in one transaction of this time-out.
inline constexpr std::uint32_t kTimeoutMs = 60000;

// Whether the connection's user holds the flag policy at server level.
inline bool HasPolicy(VSM::CConnection& connection, std::uint32_t policy) {
  return connection.GetApplication().HasPolicy(policy, connection.GetUserContext().GetRecord(), 0,
                                               0);
}

inline void Report(VSM::CConnection& connection, std::uint32_t row, std::string_view p1 = {},
                   std::string_view p2 = {}) {
  connection.GetApplication().ReportEvent(connection.GetUserContext().GetRecord().ID, 0, 0, row, p1,
                                          p2);
}

}  // namespace KORVAN::VSO::ServerAdmin
