#pragma once
// CHousekeepingThread: the server's periodic work on a thread of its own. Every interval,
// measured on the application's clock from the end of the last pass, it runs one pass
// (CApplication::RunHousekeeping); a pass is never interrupted, and the first one comes one
// interval after the construction.
//
//   waiting --the interval ran out--> passing --pass returned--> waiting
//   waiting --Stop--> ended (at once: no further pass)
//   passing --Stop--> ended once the pass returns
//
// While it waits the thread looks at the clock once per poll slice (a second; tests that move
// a manual clock give less), so a stop ends the wait at once and a moved clock is seen within
// a slice. The pass reports its own failures: nothing is caught here. The thread holds no lock
// of the application while it waits or passes.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/Clock.h"

namespace KORVAN::VSM {

class CHousekeepingThread {
 public:
  static constexpr std::int64_t kIntervalMs = 60000;
  static constexpr std::int64_t kPollMs = 1000;

  // Starts the thread (std::system_error when none can be made).
  CHousekeepingThread(Platform::IClock& clock, std::function<void()> pass,
                      std::int64_t intervalMs = kIntervalMs, std::int64_t pollMs = kPollMs);
  // Stop.
  ~CHousekeepingThread();
  CHousekeepingThread(const CHousekeepingThread&) = delete;
  CHousekeepingThread& operator=(const CHousekeepingThread&) = delete;

  // Ends the thread: at once while it waits, after the pass while one runs. Idempotent.
  void Stop();

  // Passes completed so far.
  std::uint64_t GetPassCount();
  // Waits (in real time, at most `realMs`) until `count` passes have completed; for tests,
  // which move the clock and then wait for the pass that follows.
  bool WaitForPasses(std::uint64_t count, std::uint32_t realMs);

 private:
  void Entry();

  Platform::IClock& m_clock;
  std::function<void()> m_pass;
  std::int64_t m_intervalMs;
  std::int64_t m_pollMs;
  std::mutex m_lock;  // guards m_stop and m_passes
  std::condition_variable m_changed;
  bool m_stop = false;
  std::uint64_t m_passes = 0;
  std::int64_t m_waitFrom;  // when the current interval began (the construction, a pass's end)
  std::thread m_thread;
};

}  // namespace KORVAN::VSM
