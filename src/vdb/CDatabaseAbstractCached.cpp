/*
 * Puts one lock around a record cache, a set of per-table counters and a count of publications.
 * Records enter through two storing calls that pad a short key with zeros, and the lookups and
 * removals by key end in a three-value form that builds the same padded key. A transaction's peer
 * owns its private entries, while a null owner means the shared cache. Ending a transaction raises
 * the count of publications, by which a later store of a row read earlier can be refused. Ageing
 * runs from housekeeping, on request, or twice in a row when the shared cache is switched off.
 */
#include "vdb/CDatabaseAbstractCached.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "vcm/Assert.h"
#include "vcm/CBuffer.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

namespace {

// The walk over every entry is for debug builds, after the operations that touch many.
void CheckInDebugBuild([[maybe_unused]] const CRecordCache& cache) {
#ifndef NDEBUG
  cache.CheckInvariants();
#endif
}

}  // namespace

// The epoch of this clock is unspecified, so a value means something only when subtracted from
// another one.
std::int64_t CDatabaseAbstractCached::MonotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The first reading goes through m_clock because the parameter has been moved from by then. This
// relies on m_clock being declared before m_lastAgeing, since members are initialised in
// declaration order.
CDatabaseAbstractCached::CDatabaseAbstractCached(Clock clock)
    : m_clock(std::move(clock)), m_lastAgeing(m_clock()) {}

// The derived back end is already destroyed when this body runs, so nothing here may lead to a
// write-back. Changes that must survive have to be flushed earlier.
CDatabaseAbstractCached::~CDatabaseAbstractCached() {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_statistics.Reset();
  m_cache.ClearAll();
}

void CDatabaseAbstractCached::Housekeeping() {
  VCM::CCriticalSectionGuard guard(m_lock);
  const std::int64_t now = m_clock();
  // With the last ageing at 100, a call at 3700 returns and one at 3701 ages. After a clock went
  // back, ageing waits until it has passed the old mark by the full interval.
  if (now - m_lastAgeing <= kAgeingIntervalSeconds) return;  // also a clock that went back
  m_cache.Age();
  // Set only after Age returns: if a write-back throws, the old mark stays and the next call tries
  // again. The time was read before ageing, so slow write-backs don't push the next one later.
  m_lastAgeing = now;
}

void CDatabaseAbstractCached::ResetStatistics() {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_statistics.Reset();
}

void CDatabaseAbstractCached::ReportStatistics(const StatisticsMessageSink& send,
                                               std::int32_t messageId) {
  // The id is narrowed to 16 bits below, where 65536 would turn into 0.
  VCM_ASSERT(messageId >= 0 && messageId <= 0xFFFF);
  const std::string path = GetPath();
  CArray<std::string> lines;
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    lines = m_statistics.FormatReport(path, m_cache.GetOwnerCount());
  }
  // Sending may wait on the receiver; nothing shared is touched any more.
  for (const std::string& line : lines) {
    VCM::CBuffer message;
    message.SetMessageId(static_cast<std::uint16_t>(messageId));
    message.WriteString(line);
    send(message);
  }
}

void CDatabaseAbstractCached::CacheRecord(CTransactionPeer* owner, CTablePeer& table,
                                          std::span<const std::uint32_t> key,
                                          const TRecordBase* record, bool dirty) {
  // The copy below has no bound of its own, so a key longer than the array would write past its
  // end. An empty key would be filed as all zeros and be mistaken for a real key of 0.
  VCM_ASSERT(!key.empty() && key.size() <= CacheKey().size());
  CacheKey stored{};  // missing trailing fields are 0, as in a shorter primary key
  // A key of {7} becomes {7, 0, 0}, which is what FindCachedRecord1 looks for when given 7.
  std::copy(key.begin(), key.end(), stored.begin());
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.Store(owner, table, stored, record, dirty);
}

bool CDatabaseAbstractCached::CacheReadRecord(CTablePeer& table,
                                              std::span<const std::uint32_t> key,
                                              const TRecordBase* record,
                                              std::uint64_t publications) {
  VCM_ASSERT(!key.empty() && key.size() <= CacheKey().size());
  CacheKey stored{};
  std::copy(key.begin(), key.end(), stored.begin());
  VCM::CCriticalSectionGuard guard(m_lock);
  // Compared under the same lock as the store, so no EndTransactionCache can slip in between. A
  // reader that noted 5 is refused once the count is 6, even if that transaction touched other
  // tables: the count covers the whole database, and a refusal only costs a later query.
  if (publications != m_publications) return false;
  m_cache.Store(nullptr, table, stored, record, false);
  return true;
}

// If a read took this value after its snapshot began, a commit in between would already be
// counted, and the outdated row would pass the comparison in CacheReadRecord.
std::uint64_t CDatabaseAbstractCached::GetPublications() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_publications;
}

// A primary key of two UInt32 fields gives 2; one of four fields, or with a field of another type,
// gives 0. Callers must treat 0 as not cached and not pass it on to FindCachedRecordByKey.
std::int32_t CDatabaseAbstractCached::CacheKeyFieldCount(const CTable& table,
                                                         std::uint32_t flags) {
  constexpr std::uint32_t kCacheByKey = 0x1;
  constexpr std::int32_t kMaxCacheKeyFields = 3;
  if ((flags & kCacheByKey) == 0) return 0;
  const TIndexEntry& primary = table.GetIndexes()[0];
  const TFieldEntry* fields = table.GetFields();
  if (IsStoredProcedureIndex(primary) || primary.FieldCount < 1 ||
      primary.FieldCount > kMaxCacheKeyFields) {
    return 0;
  }
  for (std::int32_t i = 0; i < primary.FieldCount; ++i) {
    if (fields[primary.Fields[i]].Type != FieldType::UInt32) return 0;
  }
  return primary.FieldCount;
}

// Neither the range nor the field types are checked here, so `keyFields` has to be a non-zero
// result of CacheKeyFieldCount for the same table. Key values 12 and 5 with `keyFields` 2 give
// {12, 5, 0}.
CacheKey CDatabaseAbstractCached::MakeCacheKey(const CTable& table, const TRecordBase& record,
                                               std::int32_t keyFields) {
  const TIndexEntry& primary = table.GetIndexes()[0];
  CacheKey key{};
  for (std::int32_t k = 0; k < keyFields; ++k) {
    key[static_cast<std::size_t>(k)] = GetFieldMember<FieldType::UInt32>(record, primary.Fields[k]);
  }
  return key;
}

CacheAnswer CDatabaseAbstractCached::FindCachedRecordByKey(CTransactionPeer* owner,
                                                           CTablePeer& table, const CacheKey& key,
                                                           std::int32_t keyFields,
                                                           TRecordBase& record, bool dirtyOnly) {
  switch (keyFields) {
    case 1: return FindCachedRecord1(owner, table, key[0], record, dirtyOnly);
    case 2: return FindCachedRecord2(owner, table, key[0], key[1], record, dirtyOnly);
    // Takes every value other than 1 and 2, so a 0 would be looked up as a three-field key.
    default: return FindCachedRecord3(owner, table, key[0], key[1], key[2], record, dirtyOnly);
  }
}

CacheAnswer CDatabaseAbstractCached::FindCachedRecord1(CTransactionPeer* owner, CTablePeer& table,
                                                       std::uint32_t key1, TRecordBase& record,
                                                       bool dirtyOnly) {
  return FindCachedRecord3(owner, table, key1, 0, 0, record, dirtyOnly);
}

CacheAnswer CDatabaseAbstractCached::FindCachedRecord2(CTransactionPeer* owner, CTablePeer& table,
                                                       std::uint32_t key1, std::uint32_t key2,
                                                       TRecordBase& record, bool dirtyOnly) {
  return FindCachedRecord3(owner, table, key1, key2, 0, record, dirtyOnly);
}

CacheAnswer CDatabaseAbstractCached::FindCachedRecord3(CTransactionPeer* owner, CTablePeer& table,
                                                       std::uint32_t key1, std::uint32_t key2,
                                                       std::uint32_t key3, TRecordBase& record,
                                                       bool dirtyOnly) {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_cache.Find(owner, table, CacheKey{key1, key2, key3}, record, dirtyOnly);
}

void CDatabaseAbstractCached::RemoveCachedRecord1(CTransactionPeer* owner,
                                                  std::uint64_t subCacheKey, std::uint32_t key1) {
  RemoveCachedRecord3(owner, subCacheKey, key1, 0, 0);
}

void CDatabaseAbstractCached::RemoveCachedRecord2(CTransactionPeer* owner,
                                                  std::uint64_t subCacheKey, std::uint32_t key1,
                                                  std::uint32_t key2) {
  RemoveCachedRecord3(owner, subCacheKey, key1, key2, 0);
}

void CDatabaseAbstractCached::RemoveCachedRecord3(CTransactionPeer* owner,
                                                  std::uint64_t subCacheKey, std::uint32_t key1,
                                                  std::uint32_t key2, std::uint32_t key3) {
  // Only the named generation is touched; a record that may sit in both needs one call with each
  // sub-cache key.
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.Remove(owner, subCacheKey, CacheKey{key1, key2, key3});
}

void CDatabaseAbstractCached::FlushTableCache(CTransactionPeer* owner, std::uint64_t subCacheKey,
                                              bool promote) {
  // Write-backs run the back end's Update while this lock is held. Calls it makes back into this
  // class on the same thread get through because the lock is re-entrant.
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.FlushTable(owner, subCacheKey, promote);
}

void CDatabaseAbstractCached::EvictTableCache(CTransactionPeer* owner, CTablePeer& table) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.Evict(owner, table);
}

// Leaves m_lastAgeing alone, so the next ageing by Housekeeping may follow soon and drop what this
// call has just made the older generation.
void CDatabaseAbstractCached::AgeCache() {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.Age();
  CheckInDebugBuild(m_cache);
}

void CDatabaseAbstractCached::ClearTableCache(CTransactionPeer* owner, const CTablePeer& table) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.ClearTable(owner, table);
}

void CDatabaseAbstractCached::ReleaseTableCache(CTablePeer& table) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.ReleaseTable(table);
  CheckInDebugBuild(m_cache);
}

// The count of publications stays as it is, because the shared cache learns these records only in
// EndTransactionCache.
void CDatabaseAbstractCached::FlushTransactionCache(CTransactionPeer& transaction) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.FlushTransaction(transaction);
  CheckInDebugBuild(m_cache);
}

void CDatabaseAbstractCached::EndTransactionCache(CTransactionPeer& transaction) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.EndTransaction(transaction);
  // Raised under the same lock hold as the publishing, so a reader storing its row sees both or
  // neither.
  ++m_publications;
  CheckInDebugBuild(m_cache);
}

void CDatabaseAbstractCached::DiscardTransactionCache(CTransactionPeer& transaction) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.DiscardTransaction(transaction);
}

void CDatabaseAbstractCached::DisableCache() {
  VCM::CCriticalSectionGuard guard(m_lock);
  // Switched off before the ageing, so that a store made during its write-backs cannot put a
  // record back into the shared cache.
  m_cache.SetSharedEnabled(false);
  // Twice: the first ageing makes every current generation the older one, the second drops it.
  m_cache.Age();
  m_cache.Age();
  CheckInDebugBuild(m_cache);
}

void CDatabaseAbstractCached::EnableCache() {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.SetSharedEnabled(true);
}

// Unwritten changes of open transactions are lost too. The count of publications does not move, so
// a read already under way may still store its row afterwards.
void CDatabaseAbstractCached::ClearAllCaches() {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.ClearAll();
}

void CDatabaseAbstractCached::AddTableStatistic(const CTablePeer& table, std::int32_t code,
                                                std::uint32_t value, std::uint32_t events) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_statistics.Add(table, code, value, events);
}

void CDatabaseAbstractCached::RemoveTableStatistics(const CTablePeer& table) {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_statistics.Remove(table);
  // Dirty entries still present are lost here, which is why ReleaseTableCache has to come first.
  m_cache.DropTableEverywhere(table);
}

bool CDatabaseAbstractCached::GetTableStatistics(const CTablePeer& table,
                                                 CTableStatistics::Counters& counters) {
  VCM::CCriticalSectionGuard guard(m_lock);
  const CTableStatistics::Counters* found = m_statistics.Find(table);
  if (found == nullptr) return false;
  // Copied while the lock is held, since a reset or removal may free the block as soon as it is
  // released. Without a block the caller's counters stay unchanged.
  counters = *found;
  return true;
}

std::int32_t CDatabaseAbstractCached::CountCachedEntries(CTransactionPeer* owner,
                                                         std::uint64_t subCacheKey) {
  VCM::CCriticalSectionGuard guard(m_lock);
  // Called directly rather than through CheckInDebugBuild, so the walk over the entries also runs
  // when NDEBUG is defined.
  m_cache.CheckInvariants();
  return m_cache.CountEntries(owner, subCacheKey);
}

std::int32_t CDatabaseAbstractCached::CountCacheOwners() {
  VCM::CCriticalSectionGuard guard(m_lock);
  m_cache.CheckInvariants();
  return m_cache.GetOwnerCount();
}

}  // namespace KORVAN::VDB
