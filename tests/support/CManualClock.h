#pragma once
// A clock for tests: time moves only when the test advances it or when code sleeps on it (a
// sleep advances the clock by its length and returns at once). An optional hook runs on every
// sleep, so a test can make something happen "while" the code under test waits, and count the
// waits. Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/Clock.h"

namespace KORVAN::Test {

class CManualClock final : public Platform::IClock {
 public:
  // Called after the clock moved on by a sleep, with the length of that sleep.
  using SleepHook = std::function<void(std::uint32_t milliseconds)>;

  std::int64_t MonotonicMilliseconds() override { return m_now.load(); }
  void Sleep(std::uint32_t milliseconds) override {
    m_now += milliseconds;
    ++m_sleeps;
    SleepHook hook;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      hook = m_hook;
    }
    if (hook) hook(milliseconds);
  }
  wxDateTime Now() override {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_wallStart + wxTimeSpan::Milliseconds(m_now.load());
  }

  void Advance(std::int64_t milliseconds) { m_now += milliseconds; }
  // The wall time at monotonic 0; Now() moves on with the clock.
  void SetWallStart(const wxDateTime& start) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_wallStart = start;
  }
  void SetSleepHook(SleepHook hook) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_hook = std::move(hook);
  }
  std::int64_t GetSleepCount() const { return m_sleeps.load(); }

 private:
  std::atomic<std::int64_t> m_now{1'000'000};
  std::atomic<std::int64_t> m_sleeps{0};
  std::mutex m_mutex;
  wxDateTime m_wallStart{wxDateTime(1, wxDateTime::Jun, 2026, 12, 0, 0)};
  SleepHook m_hook;
};

}  // namespace KORVAN::Test
