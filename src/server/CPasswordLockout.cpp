#include "server/CPasswordLockout.h"

#include <algorithm>

#include "platform/Clock.h"
#include "vcm/CCriticalSectionGuard.h"

namespace KORVAN::VSM {

namespace {

// The length of the n-th lock (n from 1): doubling from the first, never past the longest.
std::int64_t LockLength(std::uint32_t lock) {
  std::int64_t length = CPasswordLockout::kFirstLockMs;
  for (std::uint32_t i = 1; i < lock && length < CPasswordLockout::kLongestLockMs; ++i)
    length *= 2;
  return std::min(length, CPasswordLockout::kLongestLockMs);
}

}  // namespace

std::int64_t CPasswordLockout::GetRemainingLockMs(std::uint32_t userId) {
  const std::int64_t now = m_clock.MonotonicMilliseconds();
  VCM::CCriticalSectionGuard guard(m_lock);
  const auto found = m_accounts.find(userId);
  if (found == m_accounts.end()) return 0;
  return std::max<std::int64_t>(found->second.LockedUntil - now, 0);
}

CPasswordLockout::TFailure CPasswordLockout::RecordFailure(std::uint32_t userId,
                                                           std::uint32_t limit) {
  const std::int64_t now = m_clock.MonotonicMilliseconds();
  VCM::CCriticalSectionGuard guard(m_lock);
  TAccount& account = m_accounts[userId];
  TFailure failure;
  if (now < account.LockedUntil) return failure;  // no check was made
  failure.Report = TakeReport(account, now);
  if (++account.Failures >= std::max<std::uint32_t>(limit, 1)) {
    account.Failures = 0;
    if (account.Locks < UINT32_MAX) ++account.Locks;
    failure.LockMs = LockLength(account.Locks);
    account.LockedUntil = now + failure.LockMs;
  }
  return failure;
}

bool CPasswordLockout::TakeReport(std::uint32_t userId) {
  const std::int64_t now = m_clock.MonotonicMilliseconds();
  VCM::CCriticalSectionGuard guard(m_lock);
  return TakeReport(m_accounts[userId], now);
}

bool CPasswordLockout::TakeReport(TAccount& account, std::int64_t now) {
  if (account.Reported && now - account.LastReport < kReportIntervalMs) return false;
  account.Reported = true;
  account.LastReport = now;
  return true;
}

void CPasswordLockout::Clear(std::uint32_t userId) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_accounts.erase(userId);
}

}  // namespace KORVAN::VSM
