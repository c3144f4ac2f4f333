#include "platform/SystemLog.h"

#include <syslog.h>

namespace KORVAN::Platform {

void WriteSystemLog(const std::string& ident, SystemLogSeverity severity,
                    const std::string& message) {
  int priority = LOG_INFO;
  if (severity == SystemLogSeverity::kWarning) priority = LOG_WARNING;
  if (severity == SystemLogSeverity::kError) priority = LOG_ERR;
  std::string line = message;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  // The ident goes into the text rather than through openlog, which would keep a pointer to
  // it for the rest of the process.
  syslog(LOG_DAEMON | priority, "%s: %s", ident.c_str(), line.c_str());
}

}  // namespace KORVAN::Platform
