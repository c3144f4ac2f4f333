/*
 * Turns the error conventions of Linux and C library calls into optionals, booleans and a small
 * enum, so that callers need not read raw return codes. The functions keep no state of their own;
 * what links them is errno. A failed creation leaves its cause there, and GetLastErrorCode must
 * read it on the same thread before another call changes it.
 */
#include "platform/System.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace KORVAN::Platform {

std::optional<std::string> GetCanonicalHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The array starts zeroed and its last byte is withheld from the call, so the name is terminated
  // even if the host name had to be cut.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<std::string> result;
  // The official name belongs to the list, so it is copied before the list is freed; without one
  // the result stays nullopt.
  if (found->ai_canonname != nullptr && found->ai_canonname[0] != '\0') {
    result = std::string(found->ai_canonname);
  }
  ::freeaddrinfo(found);
  return result;
}

bool GetRandomBytes(std::uint8_t* buffer, std::size_t count) {
  // getrandom may return fewer bytes than asked (large requests, signals); keep asking.
  while (count > 0) {
    // With flags 0 the call may block until the kernel's source is initialised. If 1000 bytes are
    // asked and 256 come, the next round asks for 744 at buffer + 256.
    const ssize_t got = ::getrandom(buffer, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buffer += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

bool SetKernelThreadName(const std::string& name) {
  // An embedded zero would silently cut the name at c_str(), so it is refused along with names
  // over the limit.
  if (name.size() > kMaxKernelThreadName || name.find('\0') != std::string::npos) return false;
  return ::pthread_setname_np(::pthread_self(), name.c_str()) == 0;
}

int GetLastErrorCode() { return errno; }

std::optional<std::string> GetErrorMessage(int code) {
  // The GNU strerror_r answers "Unknown error N" for codes it does not know; only codes with a
  // symbolic name have a real message.
  if (::strerrorname_np(code) == nullptr) return std::nullopt;
  char buffer[256];
  // The GNU variant may return a pointer to its own text and leave the buffer untouched, so only
  // the returned pointer is used.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(text);
}

std::string GetTempFolder() {
  const char* fromEnvironment = std::getenv("TMPDIR");
  // For example, "/var/tmp//" becomes "/var/tmp", and "///" becomes "/".
  std::string folder = (fromEnvironment && fromEnvironment[0] != '\0') ? fromEnvironment : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

namespace {
// Reads errno, so it must run directly after the failed call.
CreateResult ResultOfCreation(int rc) {
  if (rc == 0) return CreateResult::kCreated;
  return errno == EEXIST ? CreateResult::kExists : CreateResult::kFailed;
}
}  // namespace

CreateResult CreateNewFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread before
  // the close.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ResultOfCreation(-1);
  ::close(fd);
  return CreateResult::kCreated;
}

CreateResult CreateNewDirectory(const std::string& path, unsigned mode) {
  return ResultOfCreation(::mkdir(path.c_str(), static_cast<mode_t>(mode)));
}

std::optional<std::string> CreateFileFromTemplate(const std::string& pathTemplate) {
  // mkostemp replaces the X's in place, so it works on a copy, which then holds the real path.
  std::string path = pathTemplate;
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return path;
}

std::optional<std::string> CreateDirectoryFromTemplate(const std::string& pathTemplate) {
  std::string path = pathTemplate;
  if (::mkdtemp(path.data()) == nullptr) return std::nullopt;
  return path;
}

bool IsSocketPeerGone(int descriptor) {
  // No events asked for: POLLERR and POLLHUP are reported whatever is asked.
  pollfd polled{descriptor, 0, 0};
  // The zero timeout makes this a check without waiting. A failed poll, or a descriptor that is
  // not open (POLLNVAL), answers false.
  return ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLERR | POLLHUP)) != 0;
}

std::uint64_t GetDescriptorLimit() {
  rlimit limit{};
  // A soft limit of 1024 is returned as it is; one of 3,000,000,000 is above INT32_MAX and comes
  // back as 2,147,483,647.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > INT32_MAX)
    return INT32_MAX;
  return limit.rlim_cur;
}

std::uint64_t CountOpenDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    // Skips "." and "..". With descriptors 0, 1 and 2 open and the folder itself on 3, the loop
    // counts 4 and the result is 3.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  // The folder's own descriptor is among the entries.
  return count > 0 ? count - 1 : 0;
}

}  // namespace KORVAN::Platform
