#include "platform/FatalSignals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "support/Sanitizers.h"

namespace KORVAN::Platform {
namespace {

// Stands for a lock the faulting code held when the fault hit (the allocator's, after heap
// damage): the handler waits for it for ever.
std::mutex g_heldLock;

void HandlerStuckOnAHeldLock(int /*signal*/) { g_heldLock.lock(); }

// The wait status of the child, or none when it has not ended within the bound (it is then
// killed). The bound is kept by polling the child's pidfd, not by sleeping.
std::optional<int> WaitForChild(pid_t pid, std::chrono::seconds bound) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return status;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (done < 0 || left.count() <= 0 || pidfd < 0) break;
    pollfd event{pidfd, POLLIN, 0};
    ::poll(&event, 1, static_cast<int>(left.count()));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (pidfd >= 0) ::close(pidfd);
  return std::nullopt;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void Segfault() {
  *static_cast<volatile int*>(nullptr) = 1;
}

TEST(FatalSignalsTest, AStuckHandlerStillEndsTheProcessByTheOriginalSignal) {
  if (KORVAN::Test::kThreadSanitizer) {
    // ThreadSanitizer holds a signal back while its thread waits in an intercepted lock, so the
    // time limit's SIGALRM never reaches a handler stuck on one.
    GTEST_SKIP() << "ThreadSanitizer delays signals while a lock is awaited";
  }
  struct Case {
    const char* name;
    void (*fault)();
    int signal;
  };
  const Case cases[] = {
      {"segfault", &Segfault, SIGSEGV},
      {"abort", [] { std::abort(); }, SIGABRT},
  };
  for (const Case& c : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!InstallFatalSignalHandler(&HandlerStuckOnAHeldLock, 1)) ::_exit(3);
      g_heldLock.lock();
      c.fault();
      ::_exit(4);
    }
    const std::optional<int> status = WaitForChild(pid, std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << c.name << ": the process hung in its fault handler";
    ASSERT_TRUE(WIFSIGNALED(*status)) << c.name << " status " << *status;
    EXPECT_EQ(WTERMSIG(*status), c.signal) << c.name;
  }
}

}  // namespace
}  // namespace KORVAN::Platform
