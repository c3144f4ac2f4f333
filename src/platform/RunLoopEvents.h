#pragma once
// What the service's run loop waits on, where the Windows server waited on event handles: an
// eventfd as the wake event, signalfds for the signals that control the service (SIGINT,
// SIGTERM), ask for a snapshot (SIGUSR1) or for the requests of a request file (SIGUSR2), and
// any other descriptor (the discovery socket), all in one poll. The pid file, locked for the
// process's life, names the running server to another process that wants to signal it.
//
// A request file carries what a signal cannot (a text): the asking process appends its request
// as one line and then sends the signal; the server takes the file whole (renamed away first,
// so that a request appended meanwhile starts a new file) and answers every line.
//
// A signal read through a signalfd must be blocked in every thread, or a thread that does not
// block it takes its default action: BlockServiceSignals runs in main() before any thread
// starts, and every thread started later inherits the mask.

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace KORVAN::Platform {

// The signals the service reads through signalfds.
void BlockServiceSignals();

// An auto-reset event: Signal makes the descriptor readable until Reset (the wait resets it).
class CWakeEvent {
 public:
  CWakeEvent();  // throws std::system_error when no eventfd can be made
  ~CWakeEvent();
  CWakeEvent(const CWakeEvent&) = delete;
  CWakeEvent& operator=(const CWakeEvent&) = delete;
  // Async-signal-safe.
  void Signal();
  void Reset();
  int GetDescriptor() const { return m_fd; }

 private:
  int m_fd;
};

// A signalfd for a set of (blocked) signals.
class CSignalDescriptor {
 public:
  explicit CSignalDescriptor(std::initializer_list<int> signals);  // throws std::system_error
  ~CSignalDescriptor();
  CSignalDescriptor(const CSignalDescriptor&) = delete;
  CSignalDescriptor& operator=(const CSignalDescriptor&) = delete;
  // The next pending signal, without waiting; nullopt when none is pending.
  std::optional<int> Take();
  int GetDescriptor() const { return m_fd; }

 private:
  int m_fd;
};

// Waits until one of the descriptors is readable, or the time-out (ms, -1 for none) passes.
// The index of the first readable descriptor; -1 after the time-out.
int WaitForReadable(const std::vector<int>& descriptors, int timeoutMs);

// The pid file of a running server: created (mode 0644 unless the caller gives another) and
// locked (flock, exclusive) for as long as the object lives, holding the pid in decimal. The
// lock belongs to the open file: a second object, even in the same process, finds it held.
class CPidFile {
 public:
  enum class Result { kLocked, kHeldByOther, kFailed };
  CPidFile() = default;
  ~CPidFile();
  CPidFile(const CPidFile&) = delete;
  CPidFile& operator=(const CPidFile&) = delete;
  // kHeldByOther when another process holds the lock; kFailed (errno set) when the file
  // cannot be opened or written.
  Result Acquire(const std::string& path, unsigned mode = 0644);
  bool IsHeld() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Sends the signal to the process whose pid file is `path`, when a process holds its lock.
// False with errno set: ENOENT without a file, ESRCH when no process holds it, EPERM when
// this process may not signal that one.
bool SignalPidFileOwner(const std::string& path, int signal);

// Appends the line (with its line end, in one write) to the request file, creating it with
// mode 0644 (the folder keeps others out; a request written by root must stay readable by the
// server's account). False with errno set.
bool AppendServerRequest(const std::string& path, const std::string& line);
// The lines of the request file, which is gone afterwards; empty when there is none. A file
// that is a symbolic link or larger than kMaxServerRequestBytes is removed unread.
inline constexpr std::size_t kMaxServerRequestBytes = 64 * 1024;
std::vector<std::string> TakeServerRequests(const std::string& path);

}  // namespace KORVAN::Platform
