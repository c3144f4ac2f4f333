#pragma once
// The clock the waiting code asks for time and sleeps through: statement retries, transaction
// lock waits, handle-generation rotation and daily maintenance. Production code uses the system
// clock; tests hand in a clock of their own that moves only when told (or when something sleeps
// on it), so that waits of a minute run in no time and are still measured exactly.

#include <atomic>
#include <cstdint>

#include <wx/datetime.h>

namespace KORVAN::Platform {

class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds on a clock that never goes backwards; only differences mean anything.
  virtual std::int64_t MonotonicMilliseconds() = 0;
  // Blocks the calling thread for about `milliseconds`.
  virtual void Sleep(std::uint32_t milliseconds) = 0;
  // The wall-clock time now (for jobs tied to the local hour of the day).
  virtual wxDateTime Now() = 0;
};

// The process's real clock: steady_clock, nanosleep and the system time.
IClock& GetSystemClock();

// Sleeps `milliseconds` on the clock in slices of at most `slice`, looking at `stop` before each
// slice: a pause between retries that a shutdown then ends within a slice instead of waiting it
// out. True when the whole pause was taken, false when `stop` ended it.
bool SleepUnlessStopped(IClock& clock, std::uint32_t milliseconds, std::uint32_t slice,
                        const std::atomic<bool>& stop);

// Measures elapsed milliseconds on a clock from its start or last restart.
class CStopwatch {
 public:
  explicit CStopwatch(IClock& clock) : m_clock(&clock), m_start(clock.MonotonicMilliseconds()) {}
  void Restart() { m_start = m_clock->MonotonicMilliseconds(); }
  std::int64_t ElapsedMilliseconds() const { return m_clock->MonotonicMilliseconds() - m_start; }
  IClock& GetClock() const { return *m_clock; }

 private:
  IClock* m_clock;
  std::int64_t m_start;
};

}  // namespace KORVAN::Platform
