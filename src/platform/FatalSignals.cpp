#include "platform/FatalSignals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/StackTrace.h"

namespace KORVAN::Platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<FatalSignalHandler> g_handler{nullptr};
std::atomic<bool> g_handling{false};
std::atomic<unsigned> g_timeLimit{kFatalReportTimeLimitSeconds};
// The signal being reported, for the time limit's end.
std::atomic<int> g_signal{0};

// Ends the process by the signal as its default action does, from any thread: the signal may
// be blocked on this one (it is while its handler runs), so it is unblocked once it is pending.
// Only async-signal-safe calls.
[[noreturn]] void DieOf(int signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  ::raise(signal);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::_exit(128 + signal);  // not reached for the signals handled here
}

// The report took too long: it is stuck (in the allocator after heap damage, on a lock the
// faulting code held). The process ends as it would have without the handler.
void OnReportTimeLimit(int /*alarm*/) { DieOf(g_signal.load()); }

// Arms the time limit of the report: SIGALRM, unblocked on this thread, ends the process when
// the limit passes. Only async-signal-safe calls.
void ArmTimeLimit(int signal) {
  g_signal.store(signal);
  struct sigaction action {};
  action.sa_handler = &OnReportTimeLimit;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::alarm(g_timeLimit.load());
}

void OnFatalSignal(int signal) {
  // Only the first fatal signal is reported: a fault inside the report (or on another thread
  // meanwhile) goes straight to the default action.
  if (!g_handling.exchange(true)) {
    if (FatalSignalHandler handler = g_handler.load()) {
      // Armed before anything that may block: the handler is not async-signal-safe.
      ArmTimeLimit(signal);
      handler(signal);
      ::alarm(0);
    }
  }
  DieOf(signal);
}

bool EnsureAlternateStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
  // Lives as long as the process: the kernel may switch to it at any signal.
  static const std::size_t size = SIGSTKSZ > 65536 ? SIGSTKSZ : 65536;
  static void* memory = std::malloc(size);
  if (!memory) return false;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  return ::sigaltstack(&stack, nullptr) == 0;
}

}  // namespace

bool InstallFatalSignalHandler(FatalSignalHandler handler, unsigned timeLimitSeconds) {
  g_timeLimit.store(timeLimitSeconds > 0 ? timeLimitSeconds : 1);
  // backtrace loads its unwinder on the first call; do that now, not inside the handler.
  CaptureStack(0, 1);
  g_handler.store(handler);
  g_handling.store(false);
  struct sigaction action {};
  action.sa_handler = &OnFatalSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = EnsureAlternateStack() ? SA_ONSTACK : 0;
  for (int signal : kFatalSignals) {
    if (::sigaction(signal, &action, nullptr) != 0) return false;
  }
  return true;
}

int CreateExclusiveFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace KORVAN::Platform
