#pragma once
// The system log (syslog): where the server enters its events, as the Windows server entered
// them in the event log.

#include <string>

namespace KORVAN::Platform {

enum class SystemLogSeverity { kInformation, kWarning, kError };

// Writes one entry "<ident>: <message>" with the facility LOG_DAEMON and the priority
// LOG_INFO, LOG_WARNING or LOG_ERR. Line breaks and other control characters of the message
// become blanks, so that the entry stays one line.
void WriteSystemLog(const std::string& ident, SystemLogSeverity severity,
                    const std::string& message);

}  // namespace KORVAN::Platform
