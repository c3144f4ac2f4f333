/*
 * Decides whether a password check may run or be answered, and turns failed ones into timed locks.
 * Settle, and ReserveAside followed by ReleaseAside, both end in SettleLocked, which asks
 * LockLocked first and hands a failure to CountFailure; there the network's count, then the
 * account's, may begin a lock. The methods named Locked and the static helpers that take an
 * account work with m_lock already held, on the one clock reading of their caller. A lock ends by
 * comparison with the clock, so no timer has to lift it.
 */
#include "server/CPasswordLockout.h"

#include <algorithm>

#include "platform/Clock.h"
#include "vcm/CCriticalSectionGuard.h"

namespace KORVAN::VSM {

namespace {

// The length of the n-th lock (n from 1): doubling from the first, never past the longest.
std::int64_t LockLength(std::uint32_t lock) {
  std::int64_t length = CPasswordLockout::kFirstLockMs;
  // Stopping at the cap also keeps the doubling from overflowing, however large the lock's number.
  // Lock 3 gives 240000 ms; lock 7 would give 3840000 and is cut to 3600000.
  for (std::uint32_t i = 1; i < lock && length < CPasswordLockout::kLongestLockMs; ++i)
    length *= 2;
  return std::min(length, CPasswordLockout::kLongestLockMs);
}

}  // namespace

CPasswordLockout::CPasswordLockout(Platform::IClock& clock) : m_clock(clock), m_refusals(clock) {}

CPasswordLockout::TLock CPasswordLockout::LockOf(const TAccount& account, const TNetwork* network,
                                                 const TLogonSource& source, std::int64_t now) {
  // The longer of the two locks wins, and AccountWide is set only when the account's own is
  // strictly longer. A null network has no lock of its own, and a lock already past gives 0, never
  // a negative time.
  TLock lock;
  if (network != nullptr) lock.RemainingMs = std::max<std::int64_t>(network->LockedUntil - now, 0);
  // The account's own lock (guesses from many networks) holds every network but loopback.
  if (!source.Loopback && account.LockedUntil - now > lock.RemainingMs) {
    lock.RemainingMs = account.LockedUntil - now;
    lock.AccountWide = true;
  }
  return lock;
}

CPasswordLockout::TNetwork* CPasswordLockout::FindNetwork(TAccount& account,
                                                         const std::string& network) {
  const auto found = account.Networks.find(network);
  if (found != account.Networks.end()) return &found->second;
  if (account.Networks.size() >= kNetworksPerAccount) {
    auto oldest = account.Networks.end();
    for (auto it = account.Networks.begin(); it != account.Networks.end(); ++it) {
      // Erasing an entry with a check under way would lose the reservation that ReserveAside
      // counts and ReleaseAside takes back.
      if (it->second.Checking != 0) continue;
      if (oldest == account.Networks.end() || it->second.LastFailure < oldest->second.LastFailure)
        oldest = it;
    }
    if (oldest == account.Networks.end()) return nullptr;
    account.Networks.erase(oldest);
  }
  return &account.Networks[network];
}

CPasswordLockout::TLock CPasswordLockout::GetLock(std::uint32_t userId,
                                                  const TLogonSource& source) {
  const std::int64_t now = m_clock.MonotonicMilliseconds();
  VCM::CCriticalSectionGuard guard(m_lock);
  return LockLocked(userId, source, now);
}

CPasswordLockout::TLock CPasswordLockout::LockLocked(std::uint32_t userId,
                                                     const TLogonSource& source, std::int64_t now) {
  // Looked up with find, so that asking about an unknown account or network adds no entry.
  const auto account = m_accounts.find(userId);
  if (account == m_accounts.end()) return {};
  const auto network = account->second.Networks.find(source.Network);
  return LockOf(account->second,
                network != account->second.Networks.end() ? &network->second : nullptr, source,
                now);
}

CPasswordLockout::TCheck CPasswordLockout::Settle(std::uint32_t userId, const TLogonSource& source,
                                                  std::uint32_t limit, bool passed) {
  const std::int64_t now = m_clock.MonotonicMilliseconds();
  VCM::CCriticalSectionGuard guard(m_lock);
  return SettleLocked(userId, source, limit, passed ? EOutcome::kPassed : EOutcome::kFailed, now);
}

CPasswordLockout::EAside CPasswordLockout::ReserveAside(std::uint32_t userId,
                                                        const TLogonSource& source,
                                                        std::uint32_t limit) {
  const std::int64_t now = m_clock.MonotonicMilliseconds();
  // A limit of 0 would make the test of the failures below true for an account without any, and
  // refuse every check as locked.
  limit = std::max<std::uint32_t>(limit, 1);
  VCM::CCriticalSectionGuard guard(m_lock);
  // A locked account answers as locked whatever its network runs.
  if (LockLocked(userId, source, now).RemainingMs > 0) return EAside::kLocked;
  const auto shares = m_checksAside.find(source.Network);
  if (shares != m_checksAside.end() && shares->second >= kChecksAsidePerNetwork)
    return EAside::kBusy;
  TAccount& account = m_accounts[userId];
  TNetwork* network = FindNetwork(account, source.Network);
  // No room for another network: all the account's are checking.
  if (network == nullptr) return EAside::kBusy;
  // A limit lowered since the failures were counted leaves no attempt.
  if (network->Failures >= limit) return EAside::kLocked;
  // A check under way is treated as a failure to come, so reservations cannot exceed the attempts
  // left. The answer is busy, not locked, since the check may still pass.
  if (network->Failures + network->Checking >= limit) return EAside::kBusy;
  if (!source.Loopback) {
    // Checks side by side from many networks: no more than the guesses that would lock the
    // account if they all failed.
    std::uint64_t checking = 0;
    for (const auto& [name, entry] : account.Networks)
      if (!entry.Loopback) checking += entry.Checking;
    // With a limit of 3 the bound is 3 * 4 = 12 checks, and a thirteenth is refused. The product
    // is taken in 64 bits so that a large limit cannot wrap.
    if (checking >= std::uint64_t{limit} * kNetworksForAccountLock) return EAside::kBusy;
  }
  network->Loopback = source.Loopback;
  // The account's count and the network's share rise together, after the last refusal; each
  // reservation therefore needs exactly one ReleaseAside, even when its check could not be made.
  ++network->Checking;
  ++m_checksAside[source.Network];
  return EAside::kReserved;
}

CPasswordLockout::TCheck CPasswordLockout::ReleaseAside(std::uint32_t userId,
                                                        const TLogonSource& source,
                                                        std::uint32_t limit, EOutcome made) {
  const std::int64_t now = m_clock.MonotonicMilliseconds();
  VCM::CCriticalSectionGuard guard(m_lock);
  const auto shares = m_checksAside.find(source.Network);
  // Given back before SettleLocked, which returns early for several outcomes. The entry goes at
  // zero, as m_checksAside holds no zero counts.
  if (shares != m_checksAside.end() && --shares->second == 0) m_checksAside.erase(shares);
  // A clear while the check ran forgot its reservation: the result counts afresh.
  const auto account = m_accounts.find(userId);
  if (account != m_accounts.end()) {
    const auto network = account->second.Networks.find(source.Network);
    // After a Clear, a failure counted by Settle may have made the entry anew with Checking at 0;
    // without this test the decrement would wrap to a huge count.
    if (network != account->second.Networks.end() && network->second.Checking > 0)
      --network->second.Checking;
  }
  return SettleLocked(userId, source, limit, made, now);
}

CPasswordLockout::TCheck CPasswordLockout::SettleLocked(std::uint32_t userId,
                                                        const TLogonSource& source,
                                                        std::uint32_t limit, EOutcome made,
                                                        std::int64_t now) {
  TCheck check;
  check.Outcome = made;
  if (made != EOutcome::kPassed && made != EOutcome::kFailed) return check;
  // A locked account's check is answered as locked, whatever it showed: a guess beyond the
  // limit learns nothing.
  if (LockLocked(userId, source, now).RemainingMs > 0) {
    check.Outcome = EOutcome::kLocked;
    return check;
  }
  // A pass leaves the earlier failures in place; forgetting them is left to ClearSource.
  if (made == EOutcome::kPassed) return check;
  TAccount& account = m_accounts[userId];
  TNetwork* network = FindNetwork(account, source.Network);
  if (network != nullptr) check.Counted = CountFailure(account, *network, source, limit, now);
  return check;
}

CPasswordLockout::TFailure CPasswordLockout::CountFailure(TAccount& account, TNetwork& network,
                                                          const TLogonSource& source,
                                                          std::uint32_t limit, std::int64_t now) {
  TFailure failure;
  limit = std::max<std::uint32_t>(limit, 1);
  failure.Report = TakeReport(account, now);
  network.LastFailure = now;
  network.Loopback = source.Loopback;
  // With a limit of 3, the third failure sets the count back to 0 and begins a lock of 60000 ms;
  // three more after it ends begin one of 120000 ms, because Locks is kept.
  if (++network.Failures >= limit) {
    network.Failures = 0;
    // Held at the maximum: wrapping to 0 would bring the lock back to its shortest length.
    if (network.Locks < UINT32_MAX) ++network.Locks;
    failure.LockMs = LockLength(network.Locks);
    network.LockedUntil = now + failure.LockMs;
  }
  if (source.Loopback || now < account.LockedUntil) return failure;
  // Guesses from many networks: the account closes to all of them, loopback excepted.
  std::size_t networks = 0;
  // CountFrom starts at 0, which keeps out networks that only reserved a check and still have
  // LastFailure 0. At a clock of 1000000 the window alone would begin at -2600000 and let them in.
  const std::int64_t from = std::max(account.CountFrom, now - kAccountWindowMs);
  for (const auto& [name, entry] : account.Networks)  // `network` among them, failed now
    if (!entry.Loopback && entry.LastFailure > from) ++networks;
  // Networks are counted, not failures: one failure from each of four is enough, even when none of
  // them reached its own limit.
  if (networks >= kNetworksForAccountLock) {
    if (account.Locks < UINT32_MAX) ++account.Locks;
    const std::int64_t length = LockLength(account.Locks);
    account.LockedUntil = now + length;
    // The comparison above is strict, so the failures up to this moment, this one included, do not
    // count toward the next account lock.
    account.CountFrom = now;
    // The caller gets the longer lock: a network's third (240000) with the account's first (60000)
    // gives LockMs 240000 and AccountLockMs 60000.
    failure.LockMs = std::max(failure.LockMs, length);
    failure.AccountLockMs = length;
  }
  return failure;
}

bool CPasswordLockout::TakeReport(std::uint32_t userId) {
  const std::int64_t now = m_clock.MonotonicMilliseconds();
  VCM::CCriticalSectionGuard guard(m_lock);
  // Uses the same report time as CountFailure, so a refusal without a check and a counted failure
  // within one minute give a single event.
  return TakeReport(m_accounts[userId], now);
}

bool CPasswordLockout::TakeReport(TAccount& account, std::int64_t now) {
  // Reported tells an account never reported from one reported at time 0; without it, a first
  // failure at clock 5000 would be held back. A refusal leaves LastReport alone, so steady
  // failures still give an event each minute.
  if (account.Reported && now - account.LastReport < kReportIntervalMs) return false;
  account.Reported = true;
  account.LastReport = now;
  return true;
}

void CPasswordLockout::Clear(std::uint32_t userId) {
  VCM::CCriticalSectionGuard guard(m_lock);
  // Drops the lock counts too, so the next lock is of the first length again. m_checksAside is
  // left alone: a check still running keeps its network's share until ReleaseAside.
  m_accounts.erase(userId);
}

void CPasswordLockout::ClearSource(std::uint32_t userId, const TLogonSource& source) {
  VCM::CCriticalSectionGuard guard(m_lock);
  const auto account = m_accounts.find(userId);
  if (account == m_accounts.end()) return;
  // The account's own lock and its number of locks stay, but this network no longer counts among
  // those that can close the account.
  account->second.Networks.erase(source.Network);
}

}  // namespace KORVAN::VSM
