// The failed password checks per account and source network: the limit locks the network, each
// lock twice as long as the one before up to an hour and never longer, a cleared account starts
// again from the first lock, guesses from many networks lock every network but loopback, checks
// under way count against the attempts left, a network has one check at a time on the pool of
// slow checks, and an account's failures are worth one event a minute.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "server/CPasswordLockout.h"
#include "support/CManualClock.h"

namespace KORVAN::VSM::Test {
namespace {

constexpr std::uint32_t kAdmin = 1;
constexpr std::uint32_t kBob = 7;
constexpr std::int64_t kMinute = 60 * 1000;

const TLogonSource kHere{"10.0.0.0/24", false};
const TLogonSource kLoopback{"loopback", true};

TLogonSource Network(int n) { return {"192.0." + std::to_string(n) + ".0/24", false}; }

class PasswordLockoutTest : public ::testing::Test {
 protected:
  // `limit` failures in a row from the source; the lock the last one began.
  std::int64_t Fail(std::uint32_t user, std::uint32_t limit, const TLogonSource& source = kHere) {
    std::int64_t lock = 0;
    for (std::uint32_t i = 0; i < limit; ++i) {
      EXPECT_EQ(lock, 0) << "locked before the limit";
      lock = m_lockout.RecordFailure(user, source, limit).LockMs;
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
    EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kHere), minutes * kMinute);
    m_clock.Advance(minutes * kMinute - 1);
    EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kHere), 1);
    m_clock.Advance(1);
    EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kHere), 0);
  }
  // Another account knows nothing of it.
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kBob, kHere), 0);
}

TEST_F(PasswordLockoutTest, FailuresWhileLockedAreNotCounted) {
  ASSERT_EQ(Fail(kBob, 2), kMinute);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m_lockout.RecordFailure(kBob, kHere, 2).LockMs, 0);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kBob, kHere), kMinute);
  EXPECT_FALSE(m_lockout.Reserve(kBob, kHere, 2));
  // After the lock the count starts again from none.
  m_clock.Advance(kMinute);
  EXPECT_EQ(m_lockout.RecordFailure(kBob, kHere, 2).LockMs, 0);
  EXPECT_EQ(m_lockout.RecordFailure(kBob, kHere, 2).LockMs, 2 * kMinute);
}

TEST_F(PasswordLockoutTest, ClearForgetsFailuresAndLocks) {
  ASSERT_EQ(Fail(kBob, 3), kMinute);
  m_clock.Advance(kMinute);
  ASSERT_EQ(Fail(kBob, 3), 2 * kMinute);
  m_lockout.Clear(kBob);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kBob, kHere), 0);
  // Two failures, a clear, two more: not locked; the next lock is again the first.
  EXPECT_EQ(m_lockout.RecordFailure(kBob, kHere, 3).LockMs, 0);
  EXPECT_EQ(m_lockout.RecordFailure(kBob, kHere, 3).LockMs, 0);
  m_lockout.Clear(kBob);
  EXPECT_EQ(Fail(kBob, 3), kMinute);
}

// An outsider's guesses lock the account for the outsider's network only: the administrator
// logs on from anywhere else, and the outsider, whatever he does, cannot close it for others.
TEST_F(PasswordLockoutTest, AnOutsidersGuessesLockOnlyHisNetwork) {
  const TLogonSource outsider = Network(1);
  for (int round = 0; round < 10; ++round) {
    ASSERT_NE(Fail(kAdmin, 3, outsider), 0) << round;
    EXPECT_GT(m_lockout.GetRemainingLockMs(kAdmin, outsider), 0);
    EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kHere), 0);
    EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kLoopback), 0);
    m_clock.Advance(m_lockout.GetRemainingLockMs(kAdmin, outsider));
  }
  // A successful logon from here forgets here's failures, not the outsider's locks.
  EXPECT_EQ(m_lockout.RecordFailure(kAdmin, kHere, 3).LockMs, 0);
  m_lockout.ClearSource(kAdmin, kHere);
  EXPECT_EQ(Fail(kAdmin, 3, outsider), 60 * kMinute);
  EXPECT_EQ(Fail(kAdmin, 3, kHere), kMinute);
}

// Guesses from many networks close the account to every network but loopback, so that spreading
// them out gains little; loopback is held only by its own failures.
TEST_F(PasswordLockoutTest, GuessesFromManyNetworksLockAllButLoopback) {
  for (int n = 1; n < static_cast<int>(CPasswordLockout::kNetworksForAccountLock); ++n) {
    EXPECT_EQ(m_lockout.RecordFailure(kAdmin, Network(n), 3).LockMs, 0);
    EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kHere), 0);
  }
  EXPECT_EQ(m_lockout.RecordFailure(kAdmin, Network(99), 3).LockMs, kMinute);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kHere), kMinute);
  EXPECT_FALSE(m_lockout.Reserve(kAdmin, kHere, 3));
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kLoopback), 0);
  ASSERT_TRUE(m_lockout.Reserve(kAdmin, kLoopback, 3));
  EXPECT_EQ(m_lockout.Release(kAdmin, kLoopback, 3, false).LockMs, 0);
  // Loopback's own failures lock loopback, and never count toward the account's lock.
  EXPECT_EQ(Fail(kAdmin, 3, kLoopback), kMinute);
  m_clock.Advance(kMinute);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kHere), 0);
  // Networks count anew after a lock, and only within the hour.
  for (int n = 1; n < static_cast<int>(CPasswordLockout::kNetworksForAccountLock); ++n) {
    EXPECT_EQ(m_lockout.RecordFailure(kAdmin, Network(10 + n), 3).LockMs, 0);
    m_clock.Advance(CPasswordLockout::kAccountWindowMs / 2);
  }
  EXPECT_EQ(m_lockout.RecordFailure(kAdmin, Network(20), 3).LockMs, 0);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kHere), 0);
}

// Checks under way count against the attempts left: as many checks side by side as attempts,
// and no more, whatever their order of ending.
TEST_F(PasswordLockoutTest, ChecksUnderWayCountAgainstTheAttemptsLeft) {
  ASSERT_EQ(m_lockout.RecordFailure(kBob, kHere, 3).LockMs, 0);
  EXPECT_TRUE(m_lockout.Reserve(kBob, kHere, 3));
  EXPECT_TRUE(m_lockout.Reserve(kBob, kHere, 3));
  EXPECT_FALSE(m_lockout.Reserve(kBob, kHere, 3));
  // Another network has attempts of its own.
  EXPECT_TRUE(m_lockout.Reserve(kBob, Network(1), 3));
  EXPECT_EQ(m_lockout.Release(kBob, Network(1), 3, false).LockMs, 0);
  // A check that passed gives its attempt back; one that failed uses it.
  EXPECT_EQ(m_lockout.Release(kBob, kHere, 3, false).LockMs, 0);
  EXPECT_TRUE(m_lockout.Reserve(kBob, kHere, 3));
  EXPECT_EQ(m_lockout.Release(kBob, kHere, 3, true).LockMs, 0);
  EXPECT_FALSE(m_lockout.Reserve(kBob, kHere, 3));
  EXPECT_EQ(m_lockout.Release(kBob, kHere, 3, true).LockMs, kMinute);
  EXPECT_FALSE(m_lockout.Reserve(kBob, kHere, 3));
}

// Checks side by side from many networks are bounded too: together no more than the guesses that
// would lock the account for all of them; loopback has its own.
TEST_F(PasswordLockoutTest, ChecksUnderWayFromManyNetworksAreBounded) {
  const int bound = 3 * static_cast<int>(CPasswordLockout::kNetworksForAccountLock);
  int reserved = 0;
  for (int n = 1; n <= 2 * bound; ++n) reserved += m_lockout.Reserve(kAdmin, Network(n), 3) ? 1 : 0;
  EXPECT_EQ(reserved, bound);
  EXPECT_TRUE(m_lockout.Reserve(kAdmin, kLoopback, 3));
  // One ends: room for one more.
  EXPECT_EQ(m_lockout.Release(kAdmin, Network(1), 3, false).LockMs, 0);
  EXPECT_TRUE(m_lockout.Reserve(kAdmin, kHere, 3));
  EXPECT_FALSE(m_lockout.Reserve(kAdmin, Network(1), 3));
}

TEST_F(PasswordLockoutTest, AnAccountsFailuresAreReportedOnceAMinute) {
  // limit 100: no lock gets in the way.
  EXPECT_TRUE(m_lockout.RecordFailure(kBob, kHere, 100).Report);
  m_clock.Advance(kMinute - 1);
  EXPECT_FALSE(m_lockout.RecordFailure(kBob, Network(1), 100).Report);
  EXPECT_FALSE(m_lockout.TakeReport(kBob));
  EXPECT_TRUE(m_lockout.TakeReport(kAdmin));
  m_clock.Advance(1);
  EXPECT_TRUE(m_lockout.TakeReport(kBob));
  EXPECT_FALSE(m_lockout.RecordFailure(kBob, kHere, 100).Report);
  m_clock.Advance(kMinute);
  EXPECT_TRUE(m_lockout.RecordFailure(kBob, kHere, 100).Report);
}

// Other refusals are reported once a minute per key; a full table makes room without losing a
// report.
TEST(ReportThrottleTest, OncePerKeyAndMinuteInABoundedTable) {
  KORVAN::Test::CManualClock clock;
  CReportThrottle throttle(clock, 2);
  EXPECT_TRUE(throttle.Take("a"));
  EXPECT_FALSE(throttle.Take("a"));
  clock.Advance(1);
  EXPECT_TRUE(throttle.Take("b"));
  clock.Advance(1);
  // "c" takes the place of "a", reported longest ago, which is reported again at its next
  // event (and then takes the place of "b").
  EXPECT_TRUE(throttle.Take("c"));
  EXPECT_FALSE(throttle.Take("b"));
  EXPECT_TRUE(throttle.Take("a"));
  EXPECT_FALSE(throttle.Take("c"));
  clock.Advance(CReportThrottle::kIntervalMs);
  EXPECT_TRUE(throttle.Take("c"));
  EXPECT_FALSE(throttle.Take("c"));
}

// A network's share of the pool of slow checks is one check, whatever account it is for; a lock
// answers before the share; the share comes back with the check's end, also across a clear.
TEST_F(PasswordLockoutTest, ANetworkHasOneSlowCheckAtATime) {
  using EAside = CPasswordLockout::EAside;
  EXPECT_EQ(m_lockout.ReserveAside(kAdmin, kHere, 3), EAside::kReserved);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, kHere, 3), EAside::kBusy);
  EXPECT_EQ(m_lockout.ReserveAside(kAdmin, kHere, 3), EAside::kBusy);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, Network(1), 3), EAside::kReserved);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, kLoopback, 3), EAside::kReserved);
  // Checks that do not take the pool are not held by it.
  EXPECT_TRUE(m_lockout.Reserve(kBob, kHere, 3));
  m_lockout.Release(kBob, kHere, 3, false);
  // An administrator's change while the check runs keeps the network's share taken.
  m_lockout.Clear(kAdmin);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, kHere, 3), EAside::kBusy);
  m_lockout.ReleaseAside(kAdmin, kHere, 3, true);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, kHere, 3), EAside::kReserved);
  m_lockout.ReleaseAside(kBob, kHere, 3, false);
  // A locked account is locked, not busy.
  EXPECT_EQ(Fail(kBob, 1, Network(2)), kMinute);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, Network(2), 1), EAside::kLocked);
  EXPECT_EQ(m_lockout.ReserveAside(kAdmin, Network(2), 1), EAside::kReserved);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, Network(2), 1), EAside::kLocked);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
