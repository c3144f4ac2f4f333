#include "vdb/CIteratorPeerSQL.h"

#include <algorithm>

#include "vcm/CCriticalSectionGuard.h"
#include "vdb/CDatabaseAbstractCached.h"
#include "vdb/CTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTableStatistics.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/ICachedTablePeer.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

CIteratorPeerSQL::CIteratorPeerSQL(SqlDialect dialect, CTablePeer& tablePeer,
                                   ICachedTablePeer& cache, CDatabaseAbstractCached& database,
                                   Platform::IClock& clock, CTransaction* transaction,
                                   std::int32_t index, bool keepIdentities,
                                   const TMessages& messages)
    : CSQLGenerator(dialect),
      m_tablePeerBase(tablePeer),
      m_cache(cache),
      m_cachedDatabase(database),
      m_clock(clock),
      m_transaction(transaction),
      m_index(index),
      m_autoIncrement(tablePeer.GetTable().GetDescriptor().AutoIncrement),
      m_keepIdentities(keepIdentities),
      m_messages(messages) {}

CIteratorPeerSQL::~CIteratorPeerSQL() = default;

// ---- small helpers ------------------------------------------------------------------------------

CTable& CIteratorPeerSQL::GetTable() const { return m_tablePeerBase.GetTable(); }
const TIndexEntry& CIteratorPeerSQL::Index() const { return GetTable().GetIndexes()[m_index]; }
bool CIteratorPeerSQL::IsProcedureIndex() const { return IsStoredProcedureIndex(Index()); }
bool CIteratorPeerSQL::IsCachedTable() const { return m_cache.GetCacheKeyFields() != 0; }

void CIteratorPeerSQL::CountStatistic(std::int32_t code, std::uint32_t value) {
  m_cachedDatabase.AddTableStatistic(m_tablePeerBase, code, value);
}

void CIteratorPeerSQL::StartTimer() { m_startTime = m_clock.MonotonicMilliseconds(); }

std::uint32_t CIteratorPeerSQL::ElapsedMilliseconds() const {
  const std::int64_t elapsed = m_clock.MonotonicMilliseconds() - m_startTime;
  return static_cast<std::uint32_t>(std::max<std::int64_t>(elapsed, 0));
}

bool CIteratorPeerSQL::UseDirtyCopy(TRecordBase& record) {
  if (m_transaction == nullptr || !IsCachedTable()) return false;
  return m_cache.FindCachedRecord(m_transaction, record, true) == CacheAnswer::Record;
}

void CIteratorPeerSQL::ReconcileWithCache(TRecordBase& record) {
  if (UseDirtyCopy(record)) return;
  if (m_transaction != nullptr) {
    m_cache.CacheRecord(m_transaction, record, false);
  } else if (m_readStart.has_value()) {
    m_cache.CacheReadRecord(record, *m_readStart);
  }
}

std::optional<std::uint64_t> CIteratorPeerSQL::SharedReadStart() {
  // Noted before the snapshot begins: a commit published after it changes the count, whether
  // the snapshot then saw the commit or not, and the rows read are not cached.
  if (m_transaction != nullptr || !BeginsOwnSnapshot()) return std::nullopt;
  return m_cachedDatabase.GetPublications();
}

void CIteratorPeerSQL::FlushDirtyRecords() {
  if (m_transaction == nullptr || !IsCachedTable()) return;
  CTransactionPeer* owner = m_transaction->GetPeer();
  VCM::CCriticalSectionGuard writeBack(WriteBackLock());
  for (const std::uint64_t subCache :
       {CDatabaseAbstractCached::CurrentSubCacheKey(m_tablePeerBase),
        CDatabaseAbstractCached::OlderSubCacheKey(m_tablePeerBase)}) {
    m_cachedDatabase.FlushTableCache(owner, subCache, false);
  }
}

void CIteratorPeerSQL::LoadTableCache(const TRecordBase& record) {
  const std::int64_t rows = CountTableRows();
  // No reader may take the cache for the whole table while it is being refilled.
  m_cache.SetCacheComplete(false);
  {
    VCM::CCriticalSectionGuard writeBack(WriteBackLock());
    m_cachedDatabase.ClearTableCache(nullptr, m_tablePeerBase);
  }
  if (rows >= kWholeTableRows) return;
  const std::optional<std::uint64_t> start = SharedReadStart();
  if (!start.has_value()) return;

  CountStatistic(kStatScanPrepares);
  CountStatistic(kStatScans);
  StartTimer();
  const std::unique_ptr<TRecordBase> row = CloneRecordComplete(GetTable().GetFields(), record);
  bool whole = true;
  try {
    ReadWholeTable(*row, [&] {
      CountStatistic(kStatScanRows);
      if (whole) whole = m_cache.CacheReadRecord(*row, *start);
    });
  } catch (const EBaseException&) {
    // A row that does not decode leaves the cache incomplete, and this iterator reads the
    // database from now on: there only a lookup of that row fails, which reports it.
    m_useRecordCache = false;
    return;
  }
  CountStatistic(kStatScanTime, ElapsedMilliseconds());
  // A commit published during the walk: the rows read before it that the commit changed were
  // replaced by its records, the rest were not cached, so the cache does not hold the table.
  if (whole) m_cache.SetCacheComplete(true);
}

// ---- reading ------------------------------------------------------------------------------------

void CIteratorPeerSQL::DropKeyFilter() {
  m_filterType = KeyFilterMode::None;
  m_filterFields = 0;
  m_filterRecord.reset();
}

void CIteratorPeerSQL::SetAddOnUpdate() {
  CheckInvariants();
  m_newRecord = true;
  EndQuery();
  DropKeyFilter();
}

bool CIteratorPeerSQL::GetLast(TRecordBase& record, bool lock) {
  CheckInvariants();
  if (IsProcedureIndex()) return false;
  if (m_currentKind == kKindAfterInsert) {
    throw EDatabaseError(&GetTable(), m_messages.InvalidQueryState2);
  }
  // Always the reversed query from its start, whatever query was active: restarting a forward
  // one would answer the first record. Under a filter that is the filter's query read in
  // reverse, whose first row is the last record the filter admits.
  EndQuery();
  FlushDirtyRecords();
  PrepareQuery(HasFilter() ? kKindKeyFilterReversed : kKindAllDownward, nullptr, lock);
  return ReadNextRow(record);
}

bool CIteratorPeerSQL::StepOn(TRecordBase& record, bool lock, bool next) {
  CheckInvariants();
  if (m_currentKind == kKindAfterInsert) {
    throw EDatabaseError(&GetTable(),
                         next ? m_messages.InvalidQueryState : m_messages.InvalidQueryState2);
  }
  if (m_queryFinished) {
    m_queryFinished = false;
    return false;
  }
  if (m_currentKind == 0) {
    FlushDirtyRecords();
    const std::int32_t backwards = HasFilter() ? kKindKeyFilterReversed : kKindAllDownward;
    PrepareQuery(next ? kKindDefaultForward : backwards, nullptr, lock);
  }
  return next ? ReadNextCounted(record) : ReadNextRow(record);
}

std::optional<bool> CIteratorPeerSQL::LookUpInCache(TRecordBase& record, bool lock, bool exact) {
  if (!m_useRecordCache || m_index != 0 || lock || !exact) return std::nullopt;
  if (m_transaction == nullptr && m_cache.NeedsCacheLoad()) {
    LoadTableCache(record);
    if (!m_useRecordCache) return std::nullopt;
  }
  const CacheAnswer answer = m_cache.FindCachedRecord(m_transaction, record, false);
  if (answer != CacheAnswer::None) {
    if (m_transaction == nullptr) ++m_cacheHits;
    CountStatistic(kStatGetEqualCacheHits);
    m_queryFinished = true;
    return answer == CacheAnswer::Record;
  }
  if (m_tablePeerBase.IsCacheCurrent()) {
    m_queryFinished = true;
    return false;
  }
  if (m_transaction == nullptr && ++m_cacheMisses > kMaxCacheMisses) {
    if (m_cacheHits >= kMinCacheHits) {
      m_cacheHits = 0;
      m_cacheMisses = 0;
    } else {
      m_useRecordCache = false;
    }
  }
  return std::nullopt;
}

void CIteratorPeerSQL::SetKeyFilter(const TRecordBase& record, std::int32_t fieldCount,
                                    KeyFilterMode mode) {
  CheckInvariants();
  const TIndexEntry& index = Index();
  const TFieldEntry* fields = GetTable().GetFields();
  const std::int32_t count = std::clamp<std::int32_t>(fieldCount, 0, index.FieldCount);
  for (std::int32_t i = 0; i < count; ++i) {
    if (!IsKeyFilterFieldType(fields[index.Fields[i]].Type)) {
      throw EDatabaseError(&GetTable(), m_messages.InvalidKeyFilterType);
    }
  }
  // The query ends under the old filter, so it goes back to the cache under the old key.
  EndQuery();
  m_rowLimit = 0;
  m_filterType = mode;
  m_filterFields = count;
  // The filter keeps the key values of this moment.
  m_filterRecord = mode == KeyFilterMode::None ? nullptr : CloneRecordComplete(fields, record);
}

void CIteratorPeerSQL::ClearKeyFilter() {
  CheckInvariants();
  EndQuery();
  m_rowLimit = 0;
  DropKeyFilter();
}

void CIteratorPeerSQL::SetMaxRecords(std::uint32_t n) {
  CheckInvariants();
  EndQuery();
  m_rowLimit = n;
}

bool CIteratorPeerSQL::GetLessEqual(TRecordBase& record, bool lock) {
  CheckInvariants();
  if (IsProcedureIndex()) return false;
  EndQuery();
  FlushDirtyRecords();
  PrepareQuery(kKindAtOrBelow, &record, lock);
  return ReadNextRow(record);
}

void CIteratorPeerSQL::ClearRecord(TRecordBase& record) {
  ClearRecordFields(GetTable().GetFields(), record);
}

}  // namespace KORVAN::VDB
