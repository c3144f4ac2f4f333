#pragma once
// CTransactionLockSQLite: the transaction lock of one SQLite database, on top of SQLite's own
// locking: any number of transactions share the database, or one holder uses it alone.
//
// States and transitions:
//   free       --BeginShared--> beginning (a transaction waits for its BEGIN)
//   beginning  --AddOpenTransaction--> open; --CancelShared--> free (BEGIN failed)
//   open       --CountOut--> free (the last one also ends an upgrade's exclusive use)
//   any        --BeginExclusive--> exclusive (backup: waits for open and beginning ones)
//   open       --UpgradeToExclusive--> exclusive by upgrade (waits for the other open ones)
//   exclusive  --EndExclusive--> free
// Waits sleep kLockSleepMs on the database's clock with the database lock released, measured
// from the start of the call:
//   exclusive holder:  waits up to kExclusiveWaitMs for open transactions to end, else gives
//                      up; a transaction that passed BeginShared and still waits for its BEGIN
//                      counts as open here, so none can slip in after the holder was told "no
//                      transactions"
//   new transaction:   waits while an exclusive holder exists, up to its own timeout, then
//                      "Timeout waiting for transaction lock to finish"
//   own hold:          a transaction begins with BEGIN IMMEDIATE, so an open one holds
//                      SQLite's write lock and the next one's BEGIN waits for it; exclusive
//                      use and open transactions are recorded with the request owner they
//                      were taken for (vcm/RequestOwner.h), and a new transaction or a backup
//                      of that same owner fails at once instead of waiting for a hold that only
//                      the owner's own later requests can end
//   upgrade:           exclusive from inside a transaction; ends with the last transaction
//
// Invariants: 1. the counts are never negative; 2. exclusive by upgrade implies exclusive;
// 3. one owner entry per open transaction.
//
// The fields are guarded by the database lock, which every operation takes (it is re-entrant,
// so the database may call in while holding it).

#include <cstdint>
#include <vector>

#include "platform/Clock.h"
#include "vcm/CCriticalSection.h"
#include "vcm/ThreadAnnotations.h"

namespace KORVAN::VDB {

class CTransactionLockSQLite {
 public:
  static constexpr std::uint32_t kExclusiveWaitMs = 60000;
  static constexpr std::uint32_t kLockSleepMs = 1000;

  // `databaseLock` guards the state; waits sleep on `clock`.
  CTransactionLockSQLite(VCM::CCriticalSection& databaseLock, Platform::IClock& clock);
  CTransactionLockSQLite(const CTransactionLockSQLite&) = delete;
  CTransactionLockSQLite& operator=(const CTransactionLockSQLite&) = delete;

  // Exclusive use for a backup: false when already held, at once when the current request owner
  // has a transaction open, or when transactions were still open (or beginning) after
  // kExclusiveWaitMs.
  bool BeginExclusive();
  // Gives exclusive use up; false when not held.
  bool EndExclusive();
  bool IsExclusive() const;
  // Exclusive use from inside an open transaction, waiting up to `timeoutMs` for the others.
  bool UpgradeToExclusive(std::uint32_t timeoutMs);

  // A transaction about to BEGIN: waits while an exclusive holder exists, then counts it as
  // beginning. Throws ETimoutError "Timeout waiting for transaction lock to finish", at once
  // when the current request owner holds exclusive use or an open transaction.
  void BeginShared(std::uint32_t timeoutMs);
  // Its BEGIN succeeded: from beginning to open, for that request owner.
  void AddOpenTransaction(std::uint64_t owner);
  // Its BEGIN failed: out of the beginning ones.
  void CancelShared();
  // An open transaction of that request owner ended; the last one ends an upgrade's exclusive
  // use.
  void CountOut(std::uint64_t owner);

  std::int32_t GetOpenTransactions() const;
  bool HasOpenTransactions() const { return GetOpenTransactions() > 0; }

 private:
  // Waits, sleeping with the database lock released, while `busy` holds; false when more than
  // `timeoutMs` passed first (measured from `stopwatch`'s start).
  template <typename Busy>
  bool WaitWhile(const Platform::CStopwatch& stopwatch, std::uint32_t timeoutMs, Busy busy)
      KORVAN_REQUIRES(m_lock);
  void CheckInvariants() const KORVAN_REQUIRES(m_lock);
  // Whether the current request owner holds exclusive use or an open transaction: what it
  // would wait for only its own later requests can end.
  bool HeldByCurrentOwner() const KORVAN_REQUIRES(m_lock);

  VCM::CCriticalSection& m_lock;
  Platform::IClock& m_clock;
  std::int32_t m_openTransactions KORVAN_GUARDED_BY(m_lock) = 0;
  // The request owner of each open transaction, in no order.
  std::vector<std::uint64_t> m_openOwners KORVAN_GUARDED_BY(m_lock);
  // Passed BeginShared, BEGIN not yet done.
  std::int32_t m_beginningTransactions KORVAN_GUARDED_BY(m_lock) = 0;
  bool m_exclusive KORVAN_GUARDED_BY(m_lock) = false;
  bool m_exclusiveByUpgrade KORVAN_GUARDED_BY(m_lock) = false;
  // The request owner that took exclusive use (VCM::CurrentRequestOwner; 0 outside a request).
  std::uint64_t m_exclusiveOwner KORVAN_GUARDED_BY(m_lock) = 0;
};

}  // namespace KORVAN::VDB
