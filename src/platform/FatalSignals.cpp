#include "platform/FatalSignals.h"

#include <fcntl.h>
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

void OnFatalSignal(int signal) {
  // Only the first fatal signal is reported: a fault inside the report (or on another thread
  // meanwhile) goes straight to the default action.
  if (!g_handling.exchange(true)) {
    if (FatalSignalHandler handler = g_handler.load()) handler(signal);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  ::raise(signal);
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

bool InstallFatalSignalHandler(FatalSignalHandler handler) {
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
