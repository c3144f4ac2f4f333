// The failed password checks per account: the limit locks, each lock twice as long as the one
// before up to an hour and never longer, a cleared account starts again from the first lock,
// and an account's failures are worth one event a minute.

#include <gtest/gtest.h>

#include <cstdint>

#include "server/CPasswordLockout.h"
#include "support/CManualClock.h"

namespace KORVAN::VSM::Test {
namespace {

constexpr std::uint32_t kAdmin = 1;
constexpr std::uint32_t kBob = 7;
constexpr std::int64_t kMinute = 60 * 1000;

class PasswordLockoutTest : public ::testing::Test {
 protected:
  // `limit` failures in a row; the lock the last one began.
  std::int64_t Fail(std::uint32_t user, std::uint32_t limit) {
    std::int64_t lock = 0;
    for (std::uint32_t i = 0; i < limit; ++i) {
      EXPECT_EQ(lock, 0) << "locked before the limit";
      lock = m_lockout.RecordFailure(user, limit).LockMs;
    }
    return lock;
  }

  KORVAN::Test::CManualClock m_clock;
  CPasswordLockout m_lockout{m_clock};
};

TEST_F(PasswordLockoutTest, LocksDoubleUpToAnHourAndEveryLockEnds) {
  // The first lock is a minute; a stranger who keeps guessing holds the account closed for an
  // hour at a time at most.
  const std::int64_t expected[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (const std::int64_t minutes : expected) {
    SCOPED_TRACE(minutes);
    EXPECT_EQ(Fail(kAdmin, 3), minutes * kMinute);
    EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin), minutes * kMinute);
    m_clock.Advance(minutes * kMinute - 1);
    EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin), 1);
    m_clock.Advance(1);
    EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin), 0);
  }
  // Another account knows nothing of it.
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kBob), 0);
}

TEST_F(PasswordLockoutTest, FailuresWhileLockedAreNotCounted) {
  ASSERT_EQ(Fail(kBob, 2), kMinute);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m_lockout.RecordFailure(kBob, 2).LockMs, 0);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kBob), kMinute);
  // After the lock the count starts again from none.
  m_clock.Advance(kMinute);
  EXPECT_EQ(m_lockout.RecordFailure(kBob, 2).LockMs, 0);
  EXPECT_EQ(m_lockout.RecordFailure(kBob, 2).LockMs, 2 * kMinute);
}

TEST_F(PasswordLockoutTest, ClearForgetsFailuresAndLocks) {
  ASSERT_EQ(Fail(kBob, 3), kMinute);
  m_clock.Advance(kMinute);
  ASSERT_EQ(Fail(kBob, 3), 2 * kMinute);
  m_lockout.Clear(kBob);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kBob), 0);
  // Two failures, a clear, two more: not locked; the next lock is again the first.
  EXPECT_EQ(m_lockout.RecordFailure(kBob, 3).LockMs, 0);
  EXPECT_EQ(m_lockout.RecordFailure(kBob, 3).LockMs, 0);
  m_lockout.Clear(kBob);
  EXPECT_EQ(m_lockout.RecordFailure(kBob, 3).LockMs, 0);
  EXPECT_EQ(m_lockout.RecordFailure(kBob, 3).LockMs, 0);
  EXPECT_EQ(m_lockout.RecordFailure(kBob, 3).LockMs, kMinute);
}

TEST_F(PasswordLockoutTest, AnAccountsFailuresAreReportedOnceAMinute) {
  // limit 100: no lock gets in the way.
  EXPECT_TRUE(m_lockout.RecordFailure(kBob, 100).Report);
  m_clock.Advance(kMinute - 1);
  EXPECT_FALSE(m_lockout.RecordFailure(kBob, 100).Report);
  EXPECT_FALSE(m_lockout.TakeReport(kBob));
  EXPECT_TRUE(m_lockout.TakeReport(kAdmin));
  m_clock.Advance(1);
  EXPECT_TRUE(m_lockout.TakeReport(kBob));
  EXPECT_FALSE(m_lockout.RecordFailure(kBob, 100).Report);
  m_clock.Advance(kMinute);
  EXPECT_TRUE(m_lockout.RecordFailure(kBob, 100).Report);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
