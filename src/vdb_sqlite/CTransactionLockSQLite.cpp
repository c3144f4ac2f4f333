/*
 * Counts the transactions that are beginning and open on one database and lets one holder shut the
 * others out. A transaction passes BeginShared, then AddOpenTransaction or CancelShared, and
 * CountOut once it has been open and ends. BeginExclusive and UpgradeToExclusive raise the flag
 * that BeginShared waits on, then wait for the counts to fall.
 */
#include "vdb_sqlite/CTransactionLockSQLite.h"

#include <algorithm>

#include "vcm/Assert.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/RequestOwner.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

CTransactionLockSQLite::CTransactionLockSQLite(VCM::CCriticalSection& databaseLock,
                                               Platform::IClock& clock)
    : m_lock(databaseLock), m_clock(clock) {}

template <typename Busy>
bool CTransactionLockSQLite::WaitWhile(const Platform::CStopwatch& stopwatch,
                                       std::uint32_t timeoutMs, Busy busy) {
  // The condition is tested before the time, so a hold that ended during the last sleep still
  // succeeds. With a limit of 2500 ms the tests fall at about 0, 1000, 2000 and 3000 ms, and only
  // the last can give up.
  for (;;) {
    if (!busy()) return true;
    if (stopwatch.ElapsedMilliseconds() > static_cast<std::int64_t>(timeoutMs)) return false;
    m_lock.Unlock();
    m_clock.Sleep(kLockSleepMs);
    m_lock.Lock();
  }
}

void CTransactionLockSQLite::CheckInvariants() const {
  VCM_DEBUG_ASSERT(m_openTransactions >= 0 && m_beginningTransactions >= 0);  // 1
  VCM_DEBUG_ASSERT(!m_exclusiveByUpgrade || m_exclusive);                     // 2
  VCM_DEBUG_ASSERT(m_openOwners.size() == static_cast<std::size_t>(m_openTransactions));  // 3
}

bool CTransactionLockSQLite::HeldByCurrentOwner() const {
  const std::uint64_t owner = VCM::CurrentRequestOwner();
  // Callers outside a request share owner 0, so a match on it would not prove that the hold is
  // their own.
  if (owner == 0) return false;
  return (m_exclusive && m_exclusiveOwner == owner) ||
         std::find(m_openOwners.begin(), m_openOwners.end(), owner) != m_openOwners.end();
}

bool CTransactionLockSQLite::BeginExclusive() {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (m_exclusive || HeldByCurrentOwner()) return false;
  // Raised before the wait so that BeginShared admits no newcomers while the open transactions
  // drain; a failed wait lowers it again.
  m_exclusive = true;
  m_exclusiveByUpgrade = false;
  m_exclusiveOwner = VCM::CurrentRequestOwner();
  const Platform::CStopwatch stopwatch(m_clock);
  const bool free = WaitWhile(stopwatch, kExclusiveWaitMs, [this]() KORVAN_REQUIRES(m_lock) {
    return m_openTransactions + m_beginningTransactions >= 1;
  });
  if (!free) m_exclusive = false;
  CheckInvariants();
  return free;
}

bool CTransactionLockSQLite::EndExclusive() {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_exclusive) return false;
  // m_exclusiveOwner may keep its old value, since it is read only while m_exclusive is set.
  m_exclusive = false;
  m_exclusiveByUpgrade = false;
  return true;
}

bool CTransactionLockSQLite::IsExclusive() const {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_exclusive;
}

bool CTransactionLockSQLite::UpgradeToExclusive(std::uint32_t timeoutMs) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (m_exclusive) return false;
  m_exclusive = true;
  m_exclusiveByUpgrade = true;
  m_exclusiveOwner = VCM::CurrentRequestOwner();
  const Platform::CStopwatch stopwatch(m_clock);
  // The caller's own transaction is in the count, so a count of one means it is alone.
  const bool alone = WaitWhile(stopwatch, timeoutMs,
                               [this]() KORVAN_REQUIRES(m_lock) { return m_openTransactions > 1; });
  if (!alone) {
    m_exclusive = false;
    m_exclusiveByUpgrade = false;
  }
  CheckInvariants();
  return alone;
}

void CTransactionLockSQLite::BeginShared(std::uint32_t timeoutMs) {
  VCM::CCriticalSectionGuard guard(m_lock);
  const Platform::CStopwatch stopwatch(m_clock);
  // The holder's own request owner could only wait for itself: it fails as the wait would.
  if (HeldByCurrentOwner() ||
      !WaitWhile(stopwatch, timeoutMs, [this]() KORVAN_REQUIRES(m_lock) { return m_exclusive; })) {
    throw ETimoutError(nullptr, SQLiteMessages::kLockTimeout);
  }
  // Counted in the same lock hold that saw no exclusive holder, so a later BeginExclusive waits
  // for this transaction even before its BEGIN has run.
  ++m_beginningTransactions;
}

void CTransactionLockSQLite::AddOpenTransaction(std::uint64_t owner) {
  VCM::CCriticalSectionGuard guard(m_lock);
  VCM_ASSERT(m_beginningTransactions > 0);
  --m_beginningTransactions;
  ++m_openTransactions;
  m_openOwners.push_back(owner);
}

void CTransactionLockSQLite::CancelShared() {
  VCM::CCriticalSectionGuard guard(m_lock);
  VCM_ASSERT(m_beginningTransactions > 0);
  --m_beginningTransactions;
}

void CTransactionLockSQLite::CountOut(std::uint64_t owner) {
  VCM::CCriticalSectionGuard guard(m_lock);
  VCM_ASSERT(m_openTransactions > 0);
  const auto entry = std::find(m_openOwners.begin(), m_openOwners.end(), owner);
  VCM_ASSERT(entry != m_openOwners.end());
  m_openOwners.erase(entry);
  // Tested before the decrement, so 1 means this is the last one. Exclusive use taken by
  // BeginExclusive stays, as its holder may be waiting for this very count to reach zero.
  if (m_openTransactions == 1 && m_exclusive && m_exclusiveByUpgrade) {
    m_exclusive = false;
    m_exclusiveByUpgrade = false;
  }
  --m_openTransactions;
  CheckInvariants();
}

std::int32_t CTransactionLockSQLite::GetOpenTransactions() const {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_openTransactions;
}

}  // namespace KORVAN::VDB
