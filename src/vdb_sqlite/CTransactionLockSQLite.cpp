#include "vdb_sqlite/CTransactionLockSQLite.h"

#include "vcm/Assert.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

CTransactionLockSQLite::CTransactionLockSQLite(VCM::CCriticalSection& databaseLock,
                                               Platform::IClock& clock)
    : m_lock(databaseLock), m_clock(clock) {}

template <typename Busy>
bool CTransactionLockSQLite::WaitWhile(const Platform::CStopwatch& stopwatch,
                                       std::uint32_t timeoutMs, Busy busy) {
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
}

bool CTransactionLockSQLite::BeginExclusive() {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (m_exclusive) return false;
  m_exclusive = true;
  m_exclusiveByUpgrade = false;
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
  const Platform::CStopwatch stopwatch(m_clock);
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
  if (!WaitWhile(stopwatch, timeoutMs, [this]() KORVAN_REQUIRES(m_lock) { return m_exclusive; })) {
    throw ETimoutError(nullptr, SQLiteMessages::kLockTimeout);
  }
  ++m_beginningTransactions;
}

void CTransactionLockSQLite::AddOpenTransaction() {
  VCM::CCriticalSectionGuard guard(m_lock);
  VCM_ASSERT(m_beginningTransactions > 0);
  --m_beginningTransactions;
  ++m_openTransactions;
}

void CTransactionLockSQLite::CancelShared() {
  VCM::CCriticalSectionGuard guard(m_lock);
  VCM_ASSERT(m_beginningTransactions > 0);
  --m_beginningTransactions;
}

void CTransactionLockSQLite::CountOut() {
  VCM::CCriticalSectionGuard guard(m_lock);
  VCM_ASSERT(m_openTransactions > 0);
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
