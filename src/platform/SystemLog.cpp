#include "platform/SystemLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/System.h"

namespace KORVAN::Platform {

namespace {

// 0 when a socket of the type connects to the path, else the errno of the failure.
int ConnectUnixSocket(const std::string& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int result =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

}  // namespace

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

std::optional<std::string> FindSystemLogFault(const std::string& socketPath) {
  int error = ConnectUnixSocket(socketPath, SOCK_DGRAM);
  // A stream socket at the path refuses the datagram socket; syslog(3) then takes a stream.
  if (error == EPROTOTYPE) error = ConnectUnixSocket(socketPath, SOCK_STREAM);
  if (error == 0) return std::nullopt;
  return socketPath + ": " + GetErrorMessage(error).value_or("error " + std::to_string(error));
}

}  // namespace KORVAN::Platform
