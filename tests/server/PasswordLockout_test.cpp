// The failed password checks per account and source network: the limit locks the network, each
// lock twice as long as the one before up to an hour and never longer, a cleared account starts
// again from the first lock, guesses from many networks lock every network but loopback, proofs
// are checked and counted in one step (never refused by other checks under way), a slow check
// overtaken by a lock has its outcome withheld, a network has one check at a time on the pool
// of slow checks, and an account's failures are worth one event a minute.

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

using EAside = CPasswordLockout::EAside;
using EOutcome = CPasswordLockout::EOutcome;

class PasswordLockoutTest : public ::testing::Test {
 protected:
  // A wrong proof from the source: what its failure began.
  CPasswordLockout::TFailure Wrong(std::uint32_t user, const TLogonSource& source,
                                   std::uint32_t limit) {
    return m_lockout.Settle(user, source, limit, false).Counted;
  }
  // What becomes of a right proof from the source.
  EOutcome Right(std::uint32_t user, const TLogonSource& source, std::uint32_t limit = 3) {
    return m_lockout.Settle(user, source, limit, true).Outcome;
  }

  // `limit` failures in a row from the source; the lock the last one began.
  std::int64_t Fail(std::uint32_t user, std::uint32_t limit, const TLogonSource& source = kHere) {
    std::int64_t lock = 0;
    for (std::uint32_t i = 0; i < limit; ++i) {
      EXPECT_EQ(lock, 0) << "locked before the limit";
      lock = Wrong(user, source, limit).LockMs;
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
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Wrong(kBob, kHere, 2).LockMs, 0);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kBob, kHere), kMinute);
  EXPECT_EQ(Right(kBob, kHere, 2), EOutcome::kLocked);
  // After the lock the count starts again from none.
  m_clock.Advance(kMinute);
  EXPECT_EQ(Wrong(kBob, kHere, 2).LockMs, 0);
  EXPECT_EQ(Wrong(kBob, kHere, 2).LockMs, 2 * kMinute);
}

TEST_F(PasswordLockoutTest, ClearForgetsFailuresAndLocks) {
  ASSERT_EQ(Fail(kBob, 3), kMinute);
  m_clock.Advance(kMinute);
  ASSERT_EQ(Fail(kBob, 3), 2 * kMinute);
  m_lockout.Clear(kBob);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kBob, kHere), 0);
  // Two failures, a clear, two more: not locked; the next lock is again the first.
  EXPECT_EQ(Wrong(kBob, kHere, 3).LockMs, 0);
  EXPECT_EQ(Wrong(kBob, kHere, 3).LockMs, 0);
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
  EXPECT_EQ(Wrong(kAdmin, kHere, 3).LockMs, 0);
  m_lockout.ClearSource(kAdmin, kHere);
  EXPECT_EQ(Fail(kAdmin, 3, outsider), 60 * kMinute);
  EXPECT_EQ(Fail(kAdmin, 3, kHere), kMinute);
}

// Guesses from many networks close the account to every network but loopback, so that spreading
// them out gains little; loopback is held only by its own failures.
TEST_F(PasswordLockoutTest, GuessesFromManyNetworksLockAllButLoopback) {
  for (int n = 1; n < static_cast<int>(CPasswordLockout::kNetworksForAccountLock); ++n) {
    EXPECT_EQ(Wrong(kAdmin, Network(n), 3).LockMs, 0);
    EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kHere), 0);
  }
  EXPECT_EQ(Wrong(kAdmin, Network(99), 3).LockMs, kMinute);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kHere), kMinute);
  EXPECT_EQ(Right(kAdmin, kHere), EOutcome::kLocked);
  EXPECT_TRUE(m_lockout.GetLock(kAdmin, kHere).AccountWide);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kLoopback), 0);
  EXPECT_EQ(Right(kAdmin, kLoopback), EOutcome::kPassed);
  // Loopback's own failures lock loopback, and never count toward the account's lock.
  EXPECT_EQ(Fail(kAdmin, 3, kLoopback), kMinute);
  m_clock.Advance(kMinute);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kHere), 0);
  // Networks count anew after a lock, and only within the hour.
  for (int n = 1; n < static_cast<int>(CPasswordLockout::kNetworksForAccountLock); ++n) {
    EXPECT_EQ(Wrong(kAdmin, Network(10 + n), 3).LockMs, 0);
    m_clock.Advance(CPasswordLockout::kAccountWindowMs / 2);
  }
  EXPECT_EQ(Wrong(kAdmin, Network(20), 3).LockMs, 0);
  EXPECT_EQ(m_lockout.GetRemainingLockMs(kAdmin, kHere), 0);
}

// A proof is checked and counted in one step: proofs side by side never hold an attempt, and a
// slow check under way on the same network leaves the proofs their attempts. The right one
// passes where the attempts left were all taken (two failures, a check under way, limit 3).
TEST_F(PasswordLockoutTest, ProofsAreNeverRefusedByChecksUnderWay) {
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Right(kBob, kHere), EOutcome::kPassed);
  ASSERT_EQ(Wrong(kBob, kHere, 3).LockMs, 0);
  ASSERT_EQ(m_lockout.ReserveAside(kBob, kHere, 3), EAside::kReserved);
  ASSERT_EQ(Wrong(kBob, kHere, 3).LockMs, 0);
  EXPECT_EQ(Right(kBob, kHere), EOutcome::kPassed);
  // The slow check ends: its failure is the third, and locks.
  const CPasswordLockout::TCheck ended = m_lockout.ReleaseAside(kBob, kHere, 3, EOutcome::kFailed);
  EXPECT_EQ(ended.Outcome, EOutcome::kFailed);
  EXPECT_EQ(ended.Counted.LockMs, kMinute);
  EXPECT_EQ(Right(kBob, kHere), EOutcome::kLocked);
}

// A slow check whose network was locked while it ran (by proofs meanwhile) answers as locked
// whatever it showed, and counts nothing: no more guesses are answered than the limit allows.
TEST_F(PasswordLockoutTest, ASlowCheckOvertakenByALockIsWithheld) {
  for (const EOutcome made : {EOutcome::kPassed, EOutcome::kFailed}) {
    SCOPED_TRACE(static_cast<int>(made));
    m_lockout.Clear(kBob);
    ASSERT_EQ(m_lockout.ReserveAside(kBob, kHere, 3), EAside::kReserved);
    ASSERT_EQ(Fail(kBob, 3), kMinute);
    const CPasswordLockout::TCheck ended = m_lockout.ReleaseAside(kBob, kHere, 3, made);
    EXPECT_EQ(ended.Outcome, EOutcome::kLocked);
    EXPECT_EQ(ended.Counted.LockMs, 0);
    EXPECT_EQ(m_lockout.GetRemainingLockMs(kBob, kHere), kMinute);
    // Counted nothing: the lock's end leaves all three attempts.
    m_clock.Advance(kMinute);
    EXPECT_EQ(Fail(kBob, 3), 2 * kMinute);
  }
  // An account locked by guesses from many networks withholds the checks of the others too.
  ASSERT_EQ(m_lockout.ReserveAside(kAdmin, kHere, 3), EAside::kReserved);
  for (int n = 1; n <= static_cast<int>(CPasswordLockout::kNetworksForAccountLock); ++n)
    Wrong(kAdmin, Network(n), 3);
  EXPECT_EQ(m_lockout.ReleaseAside(kAdmin, kHere, 3, EOutcome::kPassed).Outcome, EOutcome::kLocked);
  // A check that could not be made has nothing to withhold.
  ASSERT_EQ(m_lockout.ReserveAside(kAdmin, kLoopback, 3), EAside::kReserved);
  EXPECT_EQ(m_lockout.ReleaseAside(kAdmin, kLoopback, 3, EOutcome::kNotMade).Outcome,
            EOutcome::kNotMade);
}

// Slow checks side by side from many networks are bounded: together no more than the guesses
// that would lock the account for all of them; loopback has its own.
TEST_F(PasswordLockoutTest, SlowChecksUnderWayFromManyNetworksAreBounded) {
  const int bound = 3 * static_cast<int>(CPasswordLockout::kNetworksForAccountLock);
  int reserved = 0;
  for (int n = 1; n <= 2 * bound; ++n)
    reserved += m_lockout.ReserveAside(kAdmin, Network(n), 3) == EAside::kReserved ? 1 : 0;
  EXPECT_EQ(reserved, bound);
  EXPECT_EQ(m_lockout.ReserveAside(kAdmin, Network(2 * bound + 1), 3), EAside::kBusy);
  EXPECT_EQ(m_lockout.ReserveAside(kAdmin, kLoopback, 3), EAside::kReserved);
  // Proofs are not held by them.
  EXPECT_EQ(Right(kAdmin, Network(2 * bound + 1)), EOutcome::kPassed);
  // One ends: room for one more.
  EXPECT_EQ(m_lockout.ReleaseAside(kAdmin, Network(1), 3, EOutcome::kPassed).Outcome,
            EOutcome::kPassed);
  EXPECT_EQ(m_lockout.ReserveAside(kAdmin, kHere, 3), EAside::kReserved);
  EXPECT_EQ(m_lockout.ReserveAside(kAdmin, Network(1), 3), EAside::kBusy);
}

TEST_F(PasswordLockoutTest, AnAccountsFailuresAreReportedOnceAMinute) {
  // limit 100: no lock gets in the way.
  EXPECT_TRUE(Wrong(kBob, kHere, 100).Report);
  m_clock.Advance(kMinute - 1);
  EXPECT_FALSE(Wrong(kBob, Network(1), 100).Report);
  EXPECT_FALSE(m_lockout.TakeReport(kBob));
  EXPECT_TRUE(m_lockout.TakeReport(kAdmin));
  m_clock.Advance(1);
  EXPECT_TRUE(m_lockout.TakeReport(kBob));
  EXPECT_FALSE(Wrong(kBob, kHere, 100).Report);
  m_clock.Advance(kMinute);
  EXPECT_TRUE(Wrong(kBob, kHere, 100).Report);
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
  EXPECT_EQ(m_lockout.ReserveAside(kAdmin, kHere, 3), EAside::kReserved);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, kHere, 3), EAside::kBusy);
  EXPECT_EQ(m_lockout.ReserveAside(kAdmin, kHere, 3), EAside::kBusy);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, Network(1), 3), EAside::kReserved);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, kLoopback, 3), EAside::kReserved);
  // Checks that do not take the pool are not held by it.
  EXPECT_EQ(Right(kBob, kHere), EOutcome::kPassed);
  // An administrator's change while the check runs keeps the network's share taken.
  m_lockout.Clear(kAdmin);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, kHere, 3), EAside::kBusy);
  m_lockout.ReleaseAside(kAdmin, kHere, 3, EOutcome::kFailed);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, kHere, 3), EAside::kReserved);
  m_lockout.ReleaseAside(kBob, kHere, 3, EOutcome::kPassed);
  // A locked account is locked, not busy.
  EXPECT_EQ(Fail(kBob, 1, Network(2)), kMinute);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, Network(2), 1), EAside::kLocked);
  EXPECT_EQ(m_lockout.ReserveAside(kAdmin, Network(2), 1), EAside::kReserved);
  EXPECT_EQ(m_lockout.ReserveAside(kBob, Network(2), 1), EAside::kLocked);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
