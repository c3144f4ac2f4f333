/*
 * Checks that one thread can enter the lock repeatedly, that other threads stay out until its last
 * release, and that a guard releases it no more than once. Parameterised cases get their lock from
 * MakeLock in the requested mode and try it from a second thread, while the last case follows the
 * owner and entry count in fallback mode.
 */
#include "vcm/CCriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "vcm/CCriticalSectionGuard.h"

namespace KORVAN::VCM {
namespace {

// Runs each case in both lock modes.
class CriticalSectionTest : public ::testing::TestWithParam<bool> {
 protected:
  // A lock keeps the mode it was built with, so the static switch matters only during construction
  // and goes back to false for locks made later.
  std::unique_ptr<CCriticalSection> MakeLock() {
    CCriticalSection::SetFallbackModeForTesting(GetParam());
    auto lock = std::make_unique<CCriticalSection>();
    CCriticalSection::SetFallbackModeForTesting(false);
    return lock;
  }
};

// The join waits for the other thread's guard, so a lock that is still held hangs the test here
// instead of giving false.
bool OtherThreadCanTake(CCriticalSection& lock) {
  std::atomic<bool> took{false};
  std::thread t([&] {
    CCriticalSectionGuard g(lock);
    took = true;
  });
  t.join();
  return took;
}

TEST_P(CriticalSectionTest, RecursiveEntryNeedsAsManyReleases) {
  auto lock = MakeLock();
  EXPECT_EQ(lock->IsFallbackMode(), GetParam());
  lock->Lock();
  lock->Lock();
  lock->Unlock();
  // Still held: another thread has to wait until the second release.
  std::atomic<bool> took{false};
  std::thread t([&] {
    CCriticalSectionGuard g(*lock);
    took = true;
  });
  for (int i = 0; i < 20 && !took; ++i) std::this_thread::yield();
  EXPECT_FALSE(took);
  lock->Unlock();
  t.join();
  EXPECT_TRUE(took);
}

TEST_P(CriticalSectionTest, GuardReleasedEarlyReleasesNothingLater) {
  auto lock = MakeLock();
  {
    CCriticalSectionGuard g(*lock);
    EXPECT_TRUE(g.IsHeld());
    g.Unlock();
    EXPECT_FALSE(g.IsHeld());
    // The guard has already let go, so neither this call nor its destructor may release the lock
    // again.
    g.Unlock();
    EXPECT_TRUE(OtherThreadCanTake(*lock));
  }
  EXPECT_TRUE(OtherThreadCanTake(*lock));
}

TEST_P(CriticalSectionTest, SerialisesIncrementsAcrossThreads) {
  auto lock = MakeLock();
  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      CCriticalSectionGuard g(*lock);
      ++counter;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // counter is a plain int, so unguarded updates could get lost and leave less than 2 * 200.
  EXPECT_EQ(counter, 400);
}

std::string ModeName(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "Fallback" : "Mutex";
}
INSTANTIATE_TEST_SUITE_P(Modes, CriticalSectionTest, ::testing::Values(false, true), ModeName);

TEST(CriticalSectionFallbackTest, OwnerAndCountFollowEntries) {
  CCriticalSection::SetFallbackModeForTesting(true);
  CCriticalSection lock;
  CCriticalSection::SetFallbackModeForTesting(false);
  EXPECT_EQ(lock.GetOwnerForTesting(), 0u);
  lock.Lock();
  lock.Lock();
  EXPECT_EQ(lock.GetEntryCountForTesting(), 2);
  EXPECT_NE(lock.GetOwnerForTesting(), 0u);
  lock.Unlock();
  EXPECT_NE(lock.GetOwnerForTesting(), 0u);
  lock.Unlock();
  EXPECT_EQ(lock.GetOwnerForTesting(), 0u);
  EXPECT_EQ(lock.GetEntryCountForTesting(), 0);
}

}  // namespace
}  // namespace KORVAN::VCM
