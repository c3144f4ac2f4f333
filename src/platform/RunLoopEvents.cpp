/*
 * Builds the server's waiting and signalling on Linux descriptors. Signals that
 * BlockServiceSignals holds back are read through a CSignalDescriptor, and WaitForReadable reports
 * which descriptor is ready but consumes nothing: the caller drains it with Reset or Take, or the
 * next wait returns at once. Another process reaches the server through files, appending a line
 * with AppendServerRequest and signalling the pid file's lock holder, so that TakeServerRequests
 * can collect the lines.
 */
#include "platform/RunLoopEvents.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace KORVAN::Platform {

namespace {
[[noreturn]] void ThrowSystemError(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

void BlockServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

CWakeEvent::CWakeEvent() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_fd < 0) ThrowSystemError("eventfd");
}

CWakeEvent::~CWakeEvent() { ::close(m_fd); }

void CWakeEvent::Signal() {
  const std::uint64_t one = 1;
  // A full counter already wakes the waiter; nothing else can fail on a valid eventfd.
  [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

void CWakeEvent::Reset() {
  // The read fetches the whole counter and zeroes it, so three Signal calls before one Reset make
  // one wake. At zero the non-blocking read fails at once instead of waiting.
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(m_fd, &count, sizeof count);
}

CSignalDescriptor::CSignalDescriptor(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  m_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (m_fd < 0) ThrowSystemError("signalfd");
}

CSignalDescriptor::~CSignalDescriptor() { ::close(m_fd); }

// Standard signals do not queue: two SIGUSR2 sent before a Take are read as one, so one signal can
// stand for several request lines.
std::optional<int> CSignalDescriptor::Take() {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(m_fd, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return std::nullopt;
    return static_cast<int>(info.ssi_signo);
  }
}

int WaitForReadable(const std::vector<int>& descriptors, int timeoutMs) {
  std::vector<pollfd> polled;
  for (int fd : descriptors) polled.push_back({fd, POLLIN, 0});
  for (;;) {
    const int n = ::poll(polled.data(), polled.size(), timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowSystemError("poll");
    if (n == 0) return -1;
    // The lowest index wins: with 0 and 2 ready the result is 0. An error or hang-up also sets
    // revents and is reported like readable data.
    for (std::size_t i = 0; i < polled.size(); ++i)
      if (polled[i].revents != 0) return static_cast<int>(i);
  }
}

// Closing drops the lock but leaves the file; its pid then counts for nothing in
// SignalPidFileOwner.
CPidFile::~CPidFile() {
  if (m_fd >= 0) ::close(m_fd);
}

CPidFile::Result CPidFile::Acquire(const std::string& path, unsigned mode) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return Result::kFailed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return error == EWOULDBLOCK ? Result::kHeldByOther : Result::kFailed;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncation waits until the lock is held, so a second server that fails to get it cannot wipe
  // the running one's pid.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return Result::kFailed;
  }
  m_fd = fd;
  return Result::kLocked;
}

bool SignalPidFileOwner(const std::string& path, int signal) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A file nobody holds locked is what a server that ended left behind: its pid may name
  // another process by now.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::close(fd);
    errno = ESRCH;
    return false;
  }
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + (n > 0 ? n : 0), pid);
  // Parsing stops at the line end, so "4321\n" gives 4321, while an empty file gives an error.
  // Zero and negative values are refused because kill would address process groups or many
  // processes with them.
  if (error != std::errc() || pid <= 0) {
    errno = ESRCH;
    return false;
  }
  return ::kill(pid, signal) == 0;
}

bool AppendServerRequest(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  // The umask cuts the mode passed to open (077 would leave 0600), so it is set again here.
  bool written = ::fchmod(fd, 0644) == 0;
  if (written) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A short write of a few bytes means a full disk.
    if (n >= 0 && n != static_cast<ssize_t>(text.size())) errno = ENOSPC;
    written = n == static_cast<ssize_t>(text.size());
  }
  const int error = errno;
  const bool closed = ::close(fd) == 0;
  if (!written) errno = error;
  return written && closed;
}

std::vector<std::string> TakeServerRequests(const std::string& path) {
  // Renamed away first: a request appended from now on makes a new file and signals again.
  const std::string taken = path + ".taken";
  if (::rename(path.c_str(), taken.c_str()) != 0) return {};
  std::vector<std::string> lines;
  const int fd = ::open(taken.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    std::string text;
    char block[4096];
    for (;;) {
      const ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(block, static_cast<std::size_t>(n));
      // Exactly 65536 bytes are still accepted; one more drops every line, and the file is removed
      // all the same.
      if (text.size() > kMaxServerRequestBytes) {
        text.clear();
        break;
      }
    }
    ::close(fd);
    std::size_t start = 0;
    // Only text ended by a newline counts: "a\nb\nc" gives "a" and "b".
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start))
      lines.push_back(text.substr(start, end - start));
  }
  ::unlink(taken.c_str());
  return lines;
}

}  // namespace KORVAN::Platform
