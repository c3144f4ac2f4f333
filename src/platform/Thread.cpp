/*
 * Asks the kernel for a thread's id once, caching it per thread, and leaves sleeping to the
 * standard library.
 */
#include "platform/Thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace KORVAN::Platform {

std::uint64_t CurrentThreadId() {
  thread_local const std::uint64_t id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  return id;
}

void SleepMs(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace KORVAN::Platform
