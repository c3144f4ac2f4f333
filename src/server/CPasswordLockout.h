#pragma once
// CPasswordLockout: the failed password checks of each account and the time-limited lock they
// lead to, shared by every connection of the server.
//
// Per account (by user id), while the server runs:
//   counting --failure, count reaches the limit--> locked (count back to 0)
//   locked   --the lock's time passed--> counting
//   any      --Clear (a successful logon, an administrator's change)--> nothing kept
// The n-th lock since the last Clear lasts kFirstLockMs * 2^(n-1), at most kLongestLockMs: no
// lock is ever for good, so that a stranger who knows a name can hold the account closed for
// an hour at a time at most. Checks are not counted while the account is locked (they are not
// made). Accounts under policy 29 ("Nonlockable Account", which the default policy set gives
// everyone) are locked as well: the lock ends by itself, and without it their passwords could
// be guessed without end.
//
// Reports: of an account's failures, one a minute is worth an event (the first, and then the
// first after a minute without a report); each lock is reported once, when it begins.
//
// Invariants: 1. Only accounts with a failure since their last Clear have an entry, so the
//                table never holds more entries than the user table has users.
//             2. An entry's failure count stays below the limit it was counted against.

#include <cstdint>
#include <unordered_map>

#include "vcm/CCriticalSection.h"

namespace KORVAN::Platform {
class IClock;
}

namespace KORVAN::VSM {

class CPasswordLockout {
 public:
  static constexpr std::int64_t kFirstLockMs = 60 * 1000;
  static constexpr std::int64_t kLongestLockMs = 60 * 60 * 1000;
  // Failures of one account reported at most once in this time.
  static constexpr std::int64_t kReportIntervalMs = 60 * 1000;

  explicit CPasswordLockout(Platform::IClock& clock) : m_clock(clock) {}
  CPasswordLockout(const CPasswordLockout&) = delete;
  CPasswordLockout& operator=(const CPasswordLockout&) = delete;

  // Milliseconds the account stays locked; 0 when it is not locked.
  std::int64_t GetRemainingLockMs(std::uint32_t userId);

  struct TFailure {
    bool Report = false;      // the failure is worth an event
    std::int64_t LockMs = 0;  // the lock this failure began; 0 when it began none
  };
  // Counts a failed password check of the account; `limit` (at least 1) failures lock it.
  TFailure RecordFailure(std::uint32_t userId, std::uint32_t limit);
  // Whether a failed logon of the account that checked no password (nothing to count) is
  // worth an event, under the same rule of one a minute.
  bool TakeReport(std::uint32_t userId);

  // Forgets the account's failures and locks.
  void Clear(std::uint32_t userId);

 private:
  struct TAccount {
    std::uint32_t Failures = 0;
    std::uint32_t Locks = 0;
    std::int64_t LockedUntil = 0;
    bool Reported = false;
    std::int64_t LastReport = 0;
  };
  // The minute rule; the lock is held.
  static bool TakeReport(TAccount& account, std::int64_t now);

  Platform::IClock& m_clock;
  VCM::CCriticalSection m_lock;
  std::unordered_map<std::uint32_t, TAccount> m_accounts KORVAN_GUARDED_BY(m_lock);
};

}  // namespace KORVAN::VSM
