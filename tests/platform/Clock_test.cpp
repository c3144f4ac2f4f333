/*
 * Runs SleepUnlessStopped on a manual clock through a table of cases, checking the slices slept,
 * the result and the time the clock moved on.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "support/CManualClock.h"

namespace KORVAN::Platform {
namespace {

TEST(SleepUnlessStoppedTest, SleepsThePauseInSlicesAndEndsItWithinASliceOfAStop) {
  const struct {
    const char* name;
    std::uint32_t pause;
    std::uint32_t slice;
    int stopBeforeSlice;  // the slice before which the stop is set; -1: never
    bool whole;
    std::vector<std::uint32_t> slept;
  } cases[] = {
      {"no stop", 100, 10, -1, true, std::vector<std::uint32_t>(10, 10)},
      {"a last, shorter slice", 25, 10, -1, true, {10, 10, 5}},
      {"a slice longer than the pause", 30, 100, -1, true, {30}},
      {"slice 0 sleeps the pause at once", 30, 0, -1, true, {30}},
      {"stopped before it starts", 100, 10, 0, false, {}},
      {"stopped during the third slice", 100, 10, 3, false, {10, 10, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KORVAN::Test::CManualClock clock;
    // A stop at 0 has to be set here: the hook first runs with one slice recorded, so its count
    // never equals 0, nor -1.
    std::atomic<bool> stop{c.stopBeforeSlice == 0};
    std::vector<std::uint32_t> slept;
    clock.SetSleepHook([&](std::uint32_t milliseconds) {
      slept.push_back(milliseconds);
      // With 3, the stop comes while the third slice is being slept: that slice still counts, no
      // fourth follows, and 30 of the 100 ms pass.
      if (static_cast<int>(slept.size()) == c.stopBeforeSlice) stop = true;
    });
    const std::int64_t before = clock.MonotonicMilliseconds();
    EXPECT_EQ(SleepUnlessStopped(clock, c.pause, c.slice, stop), c.whole);
    EXPECT_EQ(slept, c.slept);
    std::int64_t total = 0;
    for (const std::uint32_t s : c.slept) total += s;
    EXPECT_EQ(clock.MonotonicMilliseconds() - before, total);
  }
}

}  // namespace
}  // namespace KORVAN::Platform
