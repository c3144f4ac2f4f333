#include "vdb_sqlite/CIteratorPeerSQLite.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "vcm/Assert.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/TextUtils.h"
#include "vdb/CTable.h"
#include "vdb/CTableStatistics.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"
#include "vdb/TRecordBase.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"
#include "vdb_sqlite/CachedStatements.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

namespace {

// The generator's query of whole records, and the name of the rowid column QueryText adds.
constexpr std::string_view kSelectAll = "SELECT * FROM ";
constexpr char kRowidColumn[] = "korvan_rowid";

bool HasLargeValues(const TFieldEntry* fields) {
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field)
    if (fields[field].Type == FieldType::String4) return true;
  return false;
}

}  // namespace

CIteratorPeerSQLite::CIteratorPeerSQLite(CTablePeerSQLite& table, std::int32_t index,
                                         CTransaction* transaction, bool keepIdentities)
    : CIteratorPeerSQL(table.GetDialect(), table, table, table.GetDatabase(),
                       table.GetDatabase().GetClock(), transaction, index, keepIdentities,
                       {SQLiteMessages::kInvalidQueryState, SQLiteMessages::kInvalidQueryState2,
                        SQLiteMessages::kInvalidKeyFilterType}),
      m_tablePeer(table),
      m_query(table.GetDatabase().GetClock()),
      m_insert(table.GetDatabase().GetClock()),
      m_update(table.GetDatabase().GetClock()),
      m_delete(table.GetDatabase().GetClock()) {
  VCM_ASSERT(index >= 0 && index < CountIndexEntries(table.GetTable().GetIndexes()));
  Database().AddActiveReader();
}

CIteratorPeerSQLite::~CIteratorPeerSQLite() {
  ReturnCachedStatement(m_tablePeer, m_insert, StatementKind::IteratorInsert);
  ReturnCachedStatement(m_tablePeer, m_update, StatementKind::IteratorUpdate);
  EndQuery();
  Database().ReleaseActiveReader();
}

// ---- small helpers ------------------------------------------------------------------------------

CDatabaseSQLite& CIteratorPeerSQLite::Database() const { return m_tablePeer.GetDatabase(); }

sqlite3* CIteratorPeerSQLite::Handle() { return Database().GetHandle(m_transaction); }

void CIteratorPeerSQLite::CheckInvariants() const {
  VCM_DEBUG_ASSERT((m_filterType == KeyFilterMode::None) == (m_filterRecord == nullptr));  // 1
  VCM_DEBUG_ASSERT(!m_queryFinished || !m_query.IsStepped());                              // 2
  VCM_DEBUG_ASSERT(m_currentKind == 0 || m_currentKind == kKindAfterInsert ||
                   m_currentKind == m_preparedKind);  // 3
}

// ---- queries ------------------------------------------------------------------------------------

std::optional<CIteratorPeerSQLite::TStatementKey> CIteratorPeerSQLite::QueryCacheKey(
    std::int32_t kind) const {
  const auto limit = static_cast<std::int32_t>(m_rowLimit);
  // A procedure's text depends on nothing but the index.
  if (IsProcedureIndex()) return TStatementKey{StatementKind::IteratorScan, 0, 0};
  switch (kind) {
    case kKindAllUpward: return TStatementKey{StatementKind::IteratorScan, 0, limit};
    // The limit is part of the key of every cached query: the generator writes it into the
    // text of every kind, so a statement built under a limit must not serve a peer without.
    case kKindEqual: return TStatementKey{StatementKind::IteratorEqual, 0, limit};
    case kKindAtOrAbove: return TStatementKey{StatementKind::IteratorAtOrAbove, 0, limit};
    case kKindKeyFilter:
      return TStatementKey{KeyFilterStatementKind(m_filterType, false), m_filterFields, limit};
    case kKindKeyFilterReversed:
      return TStatementKey{KeyFilterStatementKind(m_filterType, true), m_filterFields, limit};
    default: return std::nullopt;
  }
}

void CIteratorPeerSQLite::EndQuery() noexcept {
  FlushQueryStatistics();
  m_currentKind = 0;
  m_queryFinished = false;
  if (!m_query.IsPrepared()) {
    m_preparedKind = 0;
    return;
  }
  m_query.Reset();
  if (m_preparedKind == kKindAllUpward || m_preparedKind == kKindEqual ||
      m_preparedKind == kKindAtOrAbove || IsFilterKind(m_preparedKind)) {
    const std::optional<TStatementKey> key = QueryCacheKey(m_preparedKind);
    VCM_ASSERT(key.has_value());
    Database().CacheStatement(m_query.Detach(), key->Kind, m_index, key->KeyCount, key->Limit,
                              &m_tablePeer);
    m_preparedKind = 0;
  }
  // Other kinds keep their statement until the next query replaces it or the peer ends.
}

void CIteratorPeerSQLite::PrepareQuery(std::int32_t kind, const TRecordBase* record, bool lock) {
  EndQuery();
  if (kind == kKindDefaultForward) kind = HasFilter() ? kKindKeyFilter : kKindAllUpward;
  if (IsFilterKind(kind) && m_filterType != KeyFilterMode::Prefix &&
      m_filterType != KeyFilterMode::Upward && m_filterType != KeyFilterMode::Downward) {
    throw EDatabaseError(&GetTable(), SQLiteMessages::kInvalidFilterType);
  }
  CTable& table = GetTable();
  sqlite3* handle = Handle();
  bool fromCache = false;
  if (const std::optional<TStatementKey> key = QueryCacheKey(kind)) {
    if (sqlite3_stmt* cached = Database().FindCachedStatement(
            handle, key->Kind, m_index, key->KeyCount, key->Limit, &m_tablePeer)) {
      m_query.Attach(&table, cached);
      fromCache = true;
    }
  }
  if (!fromCache) {
    const bool reversed = kind == kKindKeyFilterReversed;
    m_query.Prepare(
        &table, handle,
        QueryText(BuildSelect(table, reversed ? SeekMode::KeyFilter : static_cast<SeekMode>(kind),
                              m_index, m_rowLimit, m_filterType, m_filterFields, lock, reversed)));
    if (kind == kKindAllUpward || IsFilterKind(kind)) CountStatistic(kStatScanPrepares);
    if (kind == kKindEqual) CountStatistic(kStatGetEqualPrepares);
  }
  m_preparedKind = IsProcedureIndex() ? kKindAllUpward : kind;
  if (IsFilterKind(kind)) {
    BindKeyFilter(m_query);
  } else if (kind == kKindEqual || kind == kKindAtOrAbove || kind == kKindAtOrBelow) {
    VCM_ASSERT(record != nullptr);
    BindKeyFields(m_index, m_query, *record, 0);
  }
  // Only a query whose parameters are bound becomes the active one.
  m_currentKind = m_preparedKind;
}

void CIteratorPeerSQLite::FinishQuery() {
  FlushQueryStatistics();
  m_query.Reset();
  m_queryFinished = true;
}

bool CIteratorPeerSQLite::StepQuery(TRecordBase& record) {
  if (!m_query.Step()) {
    m_query.Reset();
    // The end of a walk of a read-only database is told only while the files it reads without
    // locks are as they were: a walk that a writer's checkpoint cut short is not a whole one.
    // A context that defers the check (a revision read hold) checks once for all its reads.
    if (Database().IsReadOnly() && !Database().AreReadChecksDeferred())
      Database().CheckImmutableFiles();
    return false;
  }
  ReadRecord(m_query, record);
  UseDirtyCopy(record);
  return true;
}

bool CIteratorPeerSQLite::StepCounted(TRecordBase& record) {
  if (!m_queryTimed) {
    m_queryTimed = true;
    m_queryIsScan = m_currentKind == kKindAllUpward;
    m_queryStartTime = Database().GetClock().MonotonicMilliseconds();
  }
  const bool found = StepQuery(record);
  if (found)
    ++m_queryRows;
  else
    FlushQueryStatistics();
  return found;
}

void CIteratorPeerSQLite::FlushQueryStatistics() {
  if (!m_queryTimed) return;
  m_queryTimed = false;
  const std::int64_t elapsed = Database().GetClock().MonotonicMilliseconds() - m_queryStartTime;
  if (m_queryRows > 0)
    Database().AddTableStatistic(m_tablePeer, m_queryIsScan ? kStatScanRows : kStatFilterRows, 0,
                                 m_queryRows);
  CountStatistic(m_queryIsScan ? kStatScanTime : kStatFilterTime,
                 static_cast<std::uint32_t>(std::max<std::int64_t>(elapsed, 0)));
  m_queryRows = 0;
}

// ---- reading ------------------------------------------------------------------------------------

bool CIteratorPeerSQLite::GetFirst(TRecordBase& record, bool lock) {
  CheckInvariants();
  if (IsProcedureIndex()) throw EDatabaseError(&GetTable(), SQLiteMessages::kGetFirstOnProcedure);
  // The key filter stays, whatever query ran before: GetFirst reads the first record under it,
  // as every back end's does.
  EndQuery();
  FlushDirtyRecords();
  PrepareQuery(kKindDefaultForward, nullptr, lock);
  CountStatistic(m_currentKind == kKindAllUpward ? kStatScans : kStatFilters);
  const bool found = StepCounted(record);
  // A limit of one has nothing more to give: the statement lets go of the connection at once.
  if (found && m_rowLimit == 1) FinishQuery();
  return found;
}

bool CIteratorPeerSQLite::GetEqual(TRecordBase& record, bool lock, bool orGreater) {
  CheckInvariants();
  if (IsProcedureIndex()) throw EDatabaseError(&GetTable(), SQLiteMessages::kGetByKeyOnProcedure);
  // A lookup that replaces a query with a row in hand (a walk in progress) ends that walk's key
  // filter; with no such query the filter stays for the next GetFirst. The query ends first: it
  // goes back to the statement cache under the key of the filter it was built with.
  const bool replacesStepped = m_query.IsStepped();
  EndQuery();
  if (replacesStepped) DropKeyFilter();
  const bool exact = !orGreater;

  if (const std::optional<bool> cached = LookUpInCache(record, lock, exact)) return *cached;

  // A lookup on a secondary index must not answer from keys the transaction has changed in the
  // record cache only: the database may still hold a key the cached copy has left, or lack one
  // it has taken. The primary key of a record never changes, so a primary lookup reads the
  // database as it is and takes the transaction's copy of the row it finds.
  if (m_index != 0) FlushDirtyRecords();
  // Only a record that may go to the shared record cache needs the start of its read (a look
  // at every statement of the handle): the rows of a table that is not cached go nowhere.
  m_readStart = m_useRecordCache && IsCachedTable() ? SharedReadStart() : std::nullopt;
  PrepareQuery(exact ? kKindEqual : kKindAtOrAbove, &record, lock);
  if (exact) {
    CountStatistic(kStatGetEqualReads);
    StartTimer();
  }
  const bool found = m_query.Step();
  if (found) {
    if (exact) CountStatistic(kStatGetEqualRows);
    ReadRecord(m_query, record);
    if (m_useRecordCache) ReconcileWithCache(record);
  }
  if (exact) CountStatistic(kStatGetEqualTime, ElapsedMilliseconds());
  if (!found) {
    m_query.Reset();
  } else if (exact && (m_index == 0 || Index().Duplicates == 0)) {
    // A unique key has no second row; an exact lookup on a duplicates index, and at-or-above,
    // stay positioned so that GetNext gives the following rows.
    FinishQuery();
  }
  return found;
}

bool CIteratorPeerSQLite::Execute(TRecordBase& record, std::int32_t /*parameters*/) {
  CheckInvariants();
  if (!IsProcedureIndex()) {
    throw EDatabaseError(&GetTable(), SQLiteMessages::kExecuteOnNormalIndex);
  }
  EndQuery();
  PrepareQuery(kKindEqual, &record, m_transaction != nullptr);
  FlushDirtyRecords();
  m_readStart = SharedReadStart();
  CountStatistic(kStatGetEqualReads);
  StartTimer();
  const bool found = m_query.Step();
  if (found) {
    CountStatistic(kStatGetEqualRows);
    // Only a row that holds a whole record of the table meets the record cache; a procedure
    // that answers other columns (a join, a few columns) must not be taken for its records.
    if (ReadRecord(m_query, record)) ReconcileWithCache(record);
  } else {
    m_query.Reset();
  }
  CountStatistic(kStatGetEqualTime, ElapsedMilliseconds());
  return found;
}

VCM::CCriticalSection& CIteratorPeerSQLite::WriteBackLock() { return Database().GetLock(); }

bool CIteratorPeerSQLite::BeginsOwnSnapshot() {
  // A connection reads one snapshot from the first step of a statement until no statement of
  // it is stepping any more; each connection of a writable database has a cache of its own, so
  // no other connection's reading holds an older one.
  sqlite3* handle = Handle();
  if (sqlite3_get_autocommit(handle) == 0) return false;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(handle, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(handle, statement)) {
    if (sqlite3_stmt_busy(statement) != 0) return false;
  }
  return true;
}

std::int64_t CIteratorPeerSQLite::CountTableRows() {
  std::string sql;
  CSQLiteStatement count(Database().GetClock());
  count.Prepare(&GetTable(), Handle(),
                VCM::Printf(sql, SQLiteMessages::kCountRows, QuoteName(m_tablePeer.GetName())));
  return count.Step() ? count.ColumnInt64(0) : 0;
}

void CIteratorPeerSQLite::ReadWholeTable(TRecordBase& row, const std::function<void()>& eachRow) {
  CTable& table = GetTable();
  CSQLiteStatement walk(Database().GetClock());
  walk.Prepare(&table, Handle(),
               QueryText(BuildSelect(table, SeekMode::AllUpward, 0, 0, KeyFilterMode::None, 0,
                                     false)));
  while (walk.Step()) {
    ReadRecord(walk, row);
    eachRow();
  }
}

// ---- moving values ------------------------------------------------------------------------------

std::string CIteratorPeerSQLite::QueryText(std::string select) const {
  const TFieldEntry* fields = GetTable().GetFields();
  if (!HasLargeValues(fields) || select.compare(0, kSelectAll.size(), kSelectAll) != 0)
    return select;
  std::string columns;
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    const std::string name = QuoteName(fields[field].Name);
    columns += fields[field].Type == FieldType::String4 ? "typeof(" + name + ")" : name;
    columns += ",";
  }
  columns += "_rowid_ AS [" + std::string(kRowidColumn) + "] ";
  return "SELECT " + columns + select.substr(kSelectAll.size() - std::string_view("FROM ").size());
}

bool CIteratorPeerSQLite::ReadRecord(CSQLiteStatement& statement, TRecordBase& record) {
  const TFieldEntry* fields = GetTable().GetFields();
  const std::int32_t fieldCount = CountFields(fields);
  sqlite3_stmt* row = statement.GetStatement();
  const std::int32_t columns = sqlite3_column_count(row);
  // Field i is column i. A row with fewer columns (a procedure's) leaves the rest empty.
  const bool whole = columns >= fieldCount;
  if (!whole) ClearRecordFields(fields, record);
  // A row of QueryText's: its String4 columns hold the values' types, its last the rowid.
  const char* last = columns == fieldCount + 1 ? sqlite3_column_name(row, fieldCount) : nullptr;
  const bool inPieces = last != nullptr && std::string_view(last) == kRowidColumn;
  for (std::int32_t field = 0; field < std::min(fieldCount, columns); ++field) {
    if (!inPieces || fields[field].Type != FieldType::String4) {
      statement.GetColumn(field, fields[field].Type, record, field);
      continue;
    }
    void* member = record.GetFieldAddress(field);
    if (member == nullptr) continue;
    std::string& value = *static_cast<FieldMemberType<FieldType::String4>*>(member);
    // NULL (a row older than the column) reads as the empty text, as GetColumn has it.
    if (statement.ColumnText(field) == "null") {
      value.clear();
      continue;
    }
    value = statement.ReadValueInPieces(m_tablePeer.GetName().c_str(), fields[field].Name,
                                        statement.ColumnInt64(fieldCount));
  }
  return whole;
}

std::int32_t CIteratorPeerSQLite::BindRecordFields(CSQLiteStatement& statement,
                                                   const TRecordBase& record, bool skipKeyFields) {
  const TFieldEntry* fields = GetTable().GetFields();
  const TIndexEntry* indexes = GetTable().GetIndexes();
  std::int32_t bound = 0;
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    if (skipKeyFields && IsPrimaryKeyField(indexes, field)) continue;
    const FieldType type = fields[field].Type;
    ++bound;
    if (m_autoIncrement && !m_keepIdentities && field == 0 &&
        (type == FieldType::UInt16 || type == FieldType::UInt32)) {
      // NULL lets SQLite assign the next id.
      statement.BindParameter(bound, type, nullptr, field);
    } else if (type == FieldType::Reserved17 || type > FieldType::Reserved18) {
      throw EDatabaseError(&GetTable(), SQLiteMessages::kInvalidRecordFieldType);
    } else {
      statement.BindParameter(bound, type, &record, field);
    }
  }
  return bound;
}

void CIteratorPeerSQLite::BindKeyFields(std::int32_t index, CSQLiteStatement& statement,
                                        const TRecordBase& record, std::int32_t bound) {
  const TFieldEntry* fields = GetTable().GetFields();
  const TIndexEntry& entry = GetTable().GetIndexes()[index];
  for (std::int32_t i = 0; i < entry.FieldCount; ++i) {
    const std::int32_t field = entry.Fields[i];
    statement.BindParameter(bound + i + 1, fields[field].Type, &record, field);
  }
}

void CIteratorPeerSQLite::BindKeyFilter(CSQLiteStatement& statement) {
  VCM_ASSERT(m_filterRecord != nullptr);
  const TFieldEntry* fields = GetTable().GetFields();
  const TIndexEntry& entry = Index();
  for (std::int32_t i = 0; i < m_filterFields; ++i) {
    const std::int32_t field = entry.Fields[i];
    statement.BindParameter(i + 1, fields[field].Type, m_filterRecord.get(), field);
  }
}

// ---- writing ------------------------------------------------------------------------------------

void CIteratorPeerSQLite::Add(TRecordBase& record, bool /*lock*/) {
  CheckInvariants();
  if (m_transaction == nullptr) {
    throw EDatabaseError(&GetTable(), Messages::kNeedTransactionAdd);
  }
  // The record is inserted now; a later Update must not insert it a second time.
  m_newRecord = false;
  CTable& table = GetTable();
  sqlite3* handle = Handle();
  if (!m_insert.IsPrepared()) {
    AcquireCachedStatement(m_tablePeer, handle, m_insert, StatementKind::IteratorInsert,
                           [&] { return BuildInsert(table, false); });
    CountStatistic(kStatInsertPrepares);
  }
  m_insert.Reset();
  BindRecordFields(m_insert, record, false);
  CountStatistic(kStatInserts);
  StartTimer();
  m_insert.Step();
  CountStatistic(kStatInsertTime, ElapsedMilliseconds());

  EndQuery();
  m_currentKind = kKindAfterInsert;

  if (m_autoIncrement) {
    const std::int64_t id = sqlite3_last_insert_rowid(handle);
    VisitField(record, 0, table.GetFields()[0].Type, [&](auto tag, auto& member) {
      constexpr FieldType kType = decltype(tag)::kType;
      if constexpr (kType == FieldType::UInt16 || kType == FieldType::UInt32) {
        member = static_cast<std::remove_cvref_t<decltype(member)>>(id);
      }
    });
  }
  m_tablePeer.CacheRecord(m_transaction, record, false);
}

void CIteratorPeerSQLite::Delete(const TRecordBase& record) {
  CheckInvariants();
  if (m_transaction == nullptr) {
    throw EDatabaseError(&GetTable(), Messages::kNeedTransactionDelete);
  }
  sqlite3* handle = Handle();
  if (!m_delete.IsPrepared()) {
    m_delete.Prepare(&GetTable(), handle, BuildDelete(GetTable()));
    CountStatistic(kStatDeletePrepares);
  }
  CountStatistic(kStatDeletes);
  m_delete.Reset();
  BindKeyFields(0, m_delete, record, 0);
  StartTimer();
  m_delete.Step();
  CountStatistic(kStatDeleteTime, ElapsedMilliseconds());
  m_tablePeer.RemoveCachedRecord(m_transaction, record);
  if (sqlite3_changes(handle) != 1) {
    throw EDatabaseError(&GetTable(), SQLiteMessages::kDeleteConcurrency);
  }
}

void CIteratorPeerSQLite::Update(TRecordBase& record, bool lock, bool fromCache) {
  CheckInvariants();
  if (m_transaction == nullptr) {
    throw EDatabaseError(&GetTable(), Messages::kNeedTransactionUpdate);
  }
  if (m_newRecord) {
    m_newRecord = false;
    Add(record, lock);
    return;
  }
  if (!fromCache && IsCachedTable() && m_useRecordCache) {
    // Deferred: the record cache writes it back (through Update with fromCache set) before
    // the commit or before a query that must see it.
    m_tablePeer.CacheRecord(m_transaction, record, true);
    CountStatistic(kStatUpdateCacheHits);
    return;
  }
  CTable& table = GetTable();
  sqlite3* handle = Handle();
  if (!m_update.IsPrepared()) {
    AcquireCachedStatement(m_tablePeer, handle, m_update, StatementKind::IteratorUpdate,
                           [&] { return BuildUpdate(table); });
    CountStatistic(kStatUpdatePrepares);
  }
  CountStatistic(kStatUpdates);
  m_update.Reset();
  const std::int32_t bound = BindRecordFields(m_update, record, true);
  BindKeyFields(0, m_update, record, bound);
  StartTimer();
  m_update.Step();
  CountStatistic(kStatUpdateTime, ElapsedMilliseconds());
  if (sqlite3_changes(handle) != 1) {
    throw EDatabaseError(&table, SQLiteMessages::kUpdateConcurrency);
  }
  if (!fromCache) m_tablePeer.CacheRecord(m_transaction, record, false);
}

}  // namespace KORVAN::VDB
