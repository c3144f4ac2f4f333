#include "platform/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace KORVAN::Platform {

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t CurrentUserId() { return static_cast<std::uint32_t>(::geteuid()); }

bool EnsurePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Whether made just now or found, the entry itself is checked: mkdir does not change an
  // existing name, so a folder planted by someone else is found here and refused.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

int OpenPrivateLogFile(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK: opening a planted FIFO for writing fails at once instead of waiting for a
    // reader; it changes nothing for a regular file and is cleared again below.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                      st.st_nlink == 1 && ((st.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0) &&
                      ::fcntl(fd, F_SETFL, O_APPEND) == 0;
  if (!usable) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace KORVAN::Platform
