/*
 * Supplies the process's clock and a pause that a stop flag can cut short, counted in requested
 * slices, not measured time.
 */
#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace KORVAN::Platform {

namespace {

class CSystemClock final : public IClock {
 public:
  std::int64_t MonotonicMilliseconds() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Sleep(std::uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  wxDateTime Now() override { return wxDateTime::UNow(); }
};

}  // namespace

IClock& GetSystemClock() {
  static CSystemClock clock;
  return clock;
}

bool SleepUnlessStopped(IClock& clock, std::uint32_t milliseconds, std::uint32_t slice,
                        const std::atomic<bool>& stop) {
  // A slice of 0 would never advance slept; taken as the whole pause, it looks at stop once.
  if (slice == 0) slice = milliseconds;
  for (std::uint32_t slept = 0; slept < milliseconds;) {
    if (stop.load()) return false;
    // A pause of 250 in slices of 100 sleeps 100, 100 and 50.
    const std::uint32_t step = std::min(slice, milliseconds - slept);
    clock.Sleep(step);
    slept += step;
  }
  return true;
}

}  // namespace KORVAN::Platform
