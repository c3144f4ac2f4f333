#pragma once
// The system log (syslog): where the server enters its events, as the Windows server entered
// them in the event log.

#include <optional>
#include <string>

namespace KORVAN::Platform {

enum class SystemLogSeverity { kInformation, kWarning, kError };

// The socket syslog(3) writes to.
inline constexpr char kSystemLogSocket[] = "/dev/log";

// Writes one entry "<ident>: <message>" with the facility LOG_DAEMON and the priority
// LOG_INFO, LOG_WARNING or LOG_ERR. Line breaks and other control characters of the message
// become blanks, so that the entry stays one line.
void WriteSystemLog(const std::string& ident, SystemLogSeverity severity,
                    const std::string& message);

// syslog(3) drops an entry silently when no system log listens: this connects to the socket
// as it does (datagram, then stream) and answers why that fails ("/dev/log: No such file or
// directory"), or nothing when something listens.
std::optional<std::string> FindSystemLogFault(const std::string& socketPath = kSystemLogSocket);

}  // namespace KORVAN::Platform
