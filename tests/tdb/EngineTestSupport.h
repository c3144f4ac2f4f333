#pragma once
// Shared pieces of the native engine tests: the code of the engine error an action raises, and
// a fixture with a private folder, a manual clock and a fault-injecting file system.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/CFaultInjectingFileSystem.h"
#include "support/CManualClock.h"
#include "support/TempDir.h"
#include "tdb/EDatabaseError.h"
#include "tdb/TEnvironment.h"

namespace KORVAN::TDB::Fakes {

// The code of the EDatabaseError `action` raises; 0 when it raises none.
inline std::int32_t ErrorCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& error) {
    return error.GetCode();
  }
  return 0;
}

class CEngineFileTest : public ::testing::Test {
 protected:
  TEnvironment Environment() { return TEnvironment{&fs, &clock}; }
  // Moves the clock on in steps of a second until another thread sets `done` (a wait there
  // runs out on the clock, not in real time).
  void AdvanceUntil(const std::atomic<bool>& done) {
    while (!done) {
      clock.Advance(1000);
      std::this_thread::yield();
    }
  }

  KORVAN::Test::TempDir dir;
  KORVAN::Test::CManualClock clock;
  Platform::CFaultInjectingFileSystem fs;
};

}  // namespace KORVAN::TDB::Fakes
