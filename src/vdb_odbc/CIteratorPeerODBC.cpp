/*
 * Turns one cursor's reads and writes on a table index into ODBC statements that come from the
 * database's statement cache where it has them. A read goes through EndQuery, which gives up the
 * previous statement, then PrepareQuery, which finds or prepares the next one and binds its
 * values, then FetchQuery, after which ReadRecord fills the record. m_preparedKind tells which
 * statement m_query holds, and so the key it goes back under, while m_currentKind tells which
 * query is open and is 0 when the next call has to start afresh. Writes need a transaction and
 * keep their own statements until the peer ends; the table peer's record cache is told of a write
 * once it has succeeded, and a cached table's Update may stop at that cache.
 */
#include "vdb_odbc/CIteratorPeerODBC.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "vcm/Assert.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vdb/CTable.h"
#include "vdb/CTableStatistics.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb/Messages.h"
#include "vdb/TRecordBase.h"
#include "vdb_odbc/CDatabaseODBC.h"
#include "vdb_odbc/CTablePeerODBC.h"
#include "vdb_odbc/CTransactionPeerODBC.h"
#include "vdb_odbc/Messages.h"

namespace KORVAN::VDB {

namespace {

// Statement-cache kinds.
constexpr std::uint32_t kCacheEqual = 0;
constexpr std::uint32_t kCacheScan = 1;
constexpr std::uint32_t kCacheInsert = 2;
constexpr std::uint32_t kCacheUpdate = 3;
// FilterOffset is added to this number, so 4 to 6 are taken and the reversed filters follow at 7
// to 9. A fourth filter mode would need new numbers, since 4 + 3 is already the reversed prefix
// filter.
constexpr std::uint32_t kCacheFilter = 4;          // + 0 prefix, 1 upward, 2 downward
constexpr std::uint32_t kCacheFilterReversed = 7;  // the same, reversed
constexpr std::uint32_t kCacheDelete = 10;

std::uint32_t FilterOffset(KeyFilterMode mode) {
  switch (mode) {
    case KeyFilterMode::Upward: return 1;
    case KeyFilterMode::Downward: return 2;
    default: return 0;
  }
}

}  // namespace

CIteratorPeerODBC::CIteratorPeerODBC(CTablePeerODBC& table, std::int32_t index,
                                     CTransaction* transaction, bool keepIdentities)
    : CIteratorPeerSQL(table.GetDialect(), table, table, table.GetDatabase(),
                       table.GetDatabase().GetClock(), transaction, index, keepIdentities,
                       {ODBCMessages::kInvalidQueryState, ODBCMessages::kInvalidQueryState2,
                        ODBCMessages::kInvalidKeyFilterType}),
      m_tablePeer(table) {
  VCM_ASSERT(index >= 0 && index < CountIndexEntries(table.GetTable().GetIndexes()));
  m_insert.SetQueryTimeout(kInsertTimeoutSeconds);
  // Paired with the ReleaseThreadPeerRef at the end of the destructor.
  AddThreadPeerRef();
}

CIteratorPeerODBC::~CIteratorPeerODBC() {
  // The write statements go back under the same keys AcquireWrite looks them up by, so a later
  // peer of this table on the same connection can take them over already prepared.
  ReturnStatement(m_insert, WriteKey(kCacheInsert));
  ReturnStatement(m_update, WriteKey(kCacheUpdate));
  ReturnStatement(m_delete, WriteKey(kCacheDelete));
  // In a destructor this call reaches this class's EndQuery. It gives back a statement of a
  // cacheable kind; one of another kind stays in m_query and ends with that member.
  EndQuery();
  if (!ConnectionAlive()) m_query.Forget();
  ReleaseThreadPeerRef();
}

// ---- small helpers ------------------------------------------------------------------------------

CDatabaseODBC& CIteratorPeerODBC::Database() const { return m_tablePeer.GetDatabase(); }
// Asked for anew at each prepare instead of being kept, because outside a transaction a lost
// connection is replaced by another one.
OdbcHandle CIteratorPeerODBC::Connection() { return Database().GetHandle(m_transaction); }

// Without a transaction there is no transaction end to wait for, so the answer is true. With one,
// a missing peer, a peer of another type or a null handle all count as ended.
bool CIteratorPeerODBC::ConnectionAlive() const {
  if (m_transaction == nullptr) return true;
  const auto* peer = dynamic_cast<const CTransactionPeerODBC*>(m_transaction->GetPeer());
  return peer != nullptr && peer->GetHandle() != nullptr;
}

TStatementKey CIteratorPeerODBC::WriteKey(std::uint32_t kind) const {
  return TStatementKey{kind, 0, 0, 0, &m_tablePeer, 0};
}

// The text is built on a cache miss only, and true is returned in that case alone, so callers
// count a prepare just when one took place. A statement that already has its handle is left as it
// is.
bool CIteratorPeerODBC::AcquireWrite(CODBCStatement& statement, std::uint32_t kind,
                                     std::int32_t parameters,
                                     const std::function<std::string()>& build) {
  if (statement.HasHandle()) return false;
  CTable& table = GetTable();
  OdbcHandle connection = Connection();
  if (OdbcHandle cached = Database().FindCachedStatement(connection, WriteKey(kind))) {
    statement.TakeCachedStatement(&table, connection, cached, parameters, true);
    return false;
  }
  statement.Prepare(&table, connection, true, build(), parameters);
  return true;
}

void CIteratorPeerODBC::ReturnStatement(CODBCStatement& statement,
                                        const TStatementKey& key) noexcept {
  if (!statement.HasHandle()) return;
  if (!ConnectionAlive()) {
    statement.Forget();
    return;
  }
  // Read before ReleaseStatement gives the handle away, so the call below depends neither on what
  // the statement still knows afterwards nor on the order in which its arguments are evaluated.
  OdbcHandle connection = statement.GetConnection();
  Database().ReleaseStatement(connection, statement.ReleaseStatement(), key);
}

// ---- queries ------------------------------------------------------------------------------------

std::optional<TStatementKey> CIteratorPeerODBC::QueryCacheKey(std::int32_t kind, bool lock) const {
  // The lock flag belongs to the key because BuildSelect receives it: a locking and a plain read
  // of the same kind are different statements.
  const std::uint8_t flag = lock ? 1 : 0;
  // A procedure index has a single query whatever kind was asked for. It can share the scan's
  // number because an index is either a procedure or a normal one, so m_index keeps the two apart.
  if (IsProcedureIndex()) return TStatementKey{kCacheScan, m_index, 0, 0, &m_tablePeer, flag};
  switch (kind) {
    case kKindAllUpward:
      return TStatementKey{kCacheScan, m_index, 0, m_rowLimit, &m_tablePeer, flag};
    case kKindEqual:
      // The generator writes the limit into the text of every kind.
      return TStatementKey{kCacheEqual, m_index, 0, m_rowLimit, &m_tablePeer, flag};
    case kKindKeyFilter:
      // The number of filter values changes the text and so is part of the key. An upward filter
      // on 2 fields with a row limit of 10 gets kind 4 + 1 = 5, count 2 and limit 10; reversed it
      // gets kind 7 + 1 = 8.
      return TStatementKey{kCacheFilter + FilterOffset(m_filterType), m_index, m_filterFields,
                           m_rowLimit, &m_tablePeer, flag};
    case kKindKeyFilterReversed:
      return TStatementKey{kCacheFilterReversed + FilterOffset(m_filterType), m_index,
                           m_filterFields, m_rowLimit, &m_tablePeer, flag};
    // No key means the statement is not cached; EndQuery then closes its cursor but leaves the
    // statement in m_query.
    default: return std::nullopt;
  }
}

void CIteratorPeerODBC::EndQuery() noexcept {
  m_retry.Allowed = false;
  m_currentKind = 0;
  m_queryFinished = false;
  m_rowInHand = false;
  if (!m_query.HasHandle()) {
    m_preparedKind = 0;
    return;
  }
  if (!ConnectionAlive()) {
    m_query.Forget();
    m_preparedKind = 0;
    return;
  }
  // These are the kinds QueryCacheKey has a key for; a procedure's query passes as well, since it
  // is recorded as kKindAllUpward. Statements on views are not given back.
  if (!GetTable().GetDescriptor().IsView &&
      (m_preparedKind == kKindAllUpward || m_preparedKind == kKindEqual ||
       IsFilterKind(m_preparedKind))) {
    // The key is rebuilt from the row limit and filter as they stand now, so these must not change
    // while m_query holds a cacheable statement. Otherwise the statement would be filed under the
    // key of a different text and later run in its place.
    const std::optional<TStatementKey> key = QueryCacheKey(m_preparedKind, m_preparedLock);
    VCM_ASSERT(key.has_value());
    ReturnStatement(m_query, *key);
    m_preparedKind = 0;
    return;
  }
  // Other kinds keep their statement until the next query replaces it or the peer ends.
  try {
    m_query.Close();
  } catch (const EBaseException&) {
    // This function is noexcept, so a failing Close must not leave it; the handle is dropped
    // instead.
    m_query.Forget();
  }
}

void CIteratorPeerODBC::PrepareQuery(std::int32_t kind, const TRecordBase* record, bool lock) {
  try {
    PrepareQueryOnce(kind, record, lock);
  } catch (const EConnectionLost&) {
    // Outside a transaction nothing was written: the query is made on a new connection.
    if (m_transaction != nullptr) throw;
    PrepareQueryOnce(kind, record, lock);
  }
  // Until its first row the query may be run again the same way (FetchQuery).
  m_retry = TRetry{m_transaction == nullptr, kind, record, lock};
}

bool CIteratorPeerODBC::FetchQuery() {
  try {
    const bool found = m_query.Fetch();
    // Cleared after the first fetch that returns, row or no row. Running the query again later
    // would start from its first row and hand out rows the caller already has.
    m_retry.Allowed = false;
    return found;
  } catch (const EConnectionLost&) {
    // A read outside a transaction that lost its connection before its first row has written
    // nothing: it runs once more, on a new connection.
    if (!m_retry.Allowed) throw;
    const TRetry retry = m_retry;
    // PrepareQueryOnce is used here, not PrepareQuery, so a connection lost during this second run
    // reaches the caller instead of starting another round.
    PrepareQueryOnce(retry.Kind, retry.Record, retry.Lock);
    m_retry.Allowed = false;
    return m_query.Fetch();
  }
}

void CIteratorPeerODBC::PrepareQueryOnce(std::int32_t kind, const TRecordBase* record, bool lock) {
  // Comes first so that the old statement is back in the cache before the lookup below; repeating
  // the same query then finds its own statement again.
  EndQuery();
  // Settled before the cache key is made, as QueryCacheKey has no entry for the default kind.
  if (kind == kKindDefaultForward) kind = HasFilter() ? kKindKeyFilter : kKindAllUpward;
  CTable& table = GetTable();
  OdbcHandle connection = Connection();
  bool fromCache = false;
  const std::int32_t values = IsFilterKind(kind) ? m_filterFields : 0;
  if (const std::optional<TStatementKey> key = QueryCacheKey(kind, lock)) {
    if (OdbcHandle cached = Database().FindCachedStatement(connection, *key)) {
      // The count has to match the cached text: a procedure's own parameters, one per key field
      // for an exact lookup, or what KeyParameterFields lists for a filter. For a plain scan the
      // value computed here is replaced by 0 in the call below.
      const std::int32_t parameters =
          IsProcedureIndex() ? static_cast<std::int32_t>(ProcedureParameterFields().size())
          : kind == kKindEqual
              ? Index().FieldCount
              : static_cast<std::int32_t>(
                    KeyParameterFields(SeekMode::KeyFilter, m_filterType, values).size());
      m_query.TakeCachedStatement(&table, connection, cached,
                                  kind == kKindAllUpward && !IsProcedureIndex() ? 0 : parameters,
                                  !lock);
      fromCache = true;
    }
  }
  if (!fromCache) {
    // A reversed filter has no SeekMode of its own: it is built as KeyFilter with the reversed
    // flag. The other kinds are cast directly, so their numbers must stay equal to the SeekMode
    // values.
    const bool reversed = kind == kKindKeyFilterReversed;
    m_query.Prepare(&table, connection, !lock,
                    BuildSelect(table, reversed ? SeekMode::KeyFilter : static_cast<SeekMode>(kind),
                                m_index, m_rowLimit, m_filterType, m_filterFields, lock, reversed));
    if (kind == kKindAllUpward || IsFilterKind(kind)) CountStatistic(kStatScanPrepares);
    if (kind == kKindEqual) CountStatistic(kStatGetEqualPrepares);
  }
  // Recorded once m_query has its statement and before anything is bound, so that if binding
  // throws, the next EndQuery can still file the statement under the right key. A procedure is
  // noted as a whole scan, which makes EndQuery give it back and FetchCounted count its rows as
  // scan rows.
  m_preparedKind = IsProcedureIndex() ? kKindAllUpward : kind;
  m_preparedLock = lock;
  if (IsProcedureIndex()) {
    VCM_ASSERT(record != nullptr);
    BindProcedureParameters(m_query, ProcedureParameterFields(), *record);
  } else if (IsFilterKind(kind)) {
    BindKeyFilter(m_query);
  } else if (kind == kKindEqual || kind == kKindAtOrAbove || kind == kKindAtOrBelow) {
    VCM_ASSERT(record != nullptr);
    BindKeyFields(m_index, m_query, *record, 0, static_cast<SeekMode>(kind));
  }
  // Set last: if preparing or binding throws, m_currentKind keeps the 0 from EndQuery and no query
  // counts as open.
  m_currentKind = m_preparedKind;
}

// Closes the cursor when no further row is wanted. Unlike the end of rows in FetchRow, it leaves
// m_currentKind set, so the query counts as answered and not as absent.
void CIteratorPeerODBC::FinishQuery() {
  m_query.Close();
  m_rowInHand = false;
  m_queryFinished = true;
}

bool CIteratorPeerODBC::FetchRow(TRecordBase& record) {
  if (!FetchQuery()) {
    // The query starts again on the next call.
    m_query.Close();
    m_rowInHand = false;
    m_currentKind = 0;
    return false;
  }
  m_rowInHand = true;
  ReadRecord(m_query, record);
  // Has to follow ReadRecord: a deferred Update may so far exist only in the transaction's record
  // cache, and the row just read would not show it.
  UseDirtyCopy(record);
  return true;
}

bool CIteratorPeerODBC::FetchCounted(TRecordBase& record) {
  // Noted before the fetch, because FetchRow sets m_currentKind to 0 when the rows have run out
  // and the time would then be counted as a filter's.
  const bool scan = m_currentKind == kKindAllUpward;
  StartTimer();
  const bool found = FetchRow(record);
  if (found) CountStatistic(scan ? kStatScanRows : kStatFilterRows);
  CountStatistic(scan ? kStatScanTime : kStatFilterTime, ElapsedMilliseconds());
  return found;
}

// ---- reading ------------------------------------------------------------------------------------

bool CIteratorPeerODBC::GetFirst(TRecordBase& record, bool lock) {
  if (IsProcedureIndex()) return false;
  EndQuery();
  // Deferred updates are written first so that the query sees them.
  FlushDirtyRecords();
  PrepareQuery(kKindDefaultForward, nullptr, lock);
  // PrepareQuery has by now turned the default kind into a scan or a filter, so m_currentKind
  // tells which one to count.
  CountStatistic(m_currentKind == kKindAllUpward ? kStatScans : kStatFilters);
  const bool found = FetchCounted(record);
  if (found && m_rowLimit == 1) FinishQuery();
  return found;
}

bool CIteratorPeerODBC::GetEqual(TRecordBase& record, bool lock, bool orGreater) {
  if (IsProcedureIndex()) throw EDatabaseError(&GetTable(), ODBCMessages::kGetByKeyOnProcedure);
  // Saved before EndQuery, which clears m_rowInHand. DropKeyFilter in turn waits until after
  // EndQuery, which still needs the filter to build the old statement's cache key.
  const bool replacesStepped = m_rowInHand;
  EndQuery();
  if (replacesStepped) DropKeyFilter();
  const bool exact = !orGreater;

  // Any value is the final answer, false included; only an empty result goes on to the database.
  if (const std::optional<bool> cached = LookUpInCache(record, lock, exact)) return *cached;

  // A lookup on a secondary index must see the keys the transaction changed in the cache only;
  // so must a position (at or above), which may land on any record.
  if (m_index != 0 || !exact) FlushDirtyRecords();
  m_readStart = SharedReadStart();
  PrepareQuery(exact ? kKindEqual : kKindAtOrAbove, &record, lock);
  if (exact) {
    CountStatistic(kStatGetEqualReads);
    StartTimer();
  }
  const bool found = FetchQuery();
  if (found) {
    m_rowInHand = true;
    if (exact) CountStatistic(kStatGetEqualRows);
    ReadRecord(m_query, record);
    if (m_useRecordCache) ReconcileWithCache(record);
  }
  if (exact) CountStatistic(kStatGetEqualTime, ElapsedMilliseconds());
  if (!found) {
    m_query.Close();
    // An exact lookup on the primary key or on an index without duplicates can match one row at
    // most, so its cursor is closed at once. A position, or an index with duplicates, keeps it
    // open for the rows that follow.
    m_currentKind = 0;
  } else if (exact && (m_index == 0 || Index().Duplicates == 0)) {
    FinishQuery();
  }
  return found;
}

bool CIteratorPeerODBC::Execute(TRecordBase& record, std::int32_t parameters) {
  if (!IsProcedureIndex()) {
    throw EDatabaseError(&GetTable(), ODBCMessages::kExecuteOnNormalIndex);
  }
  // Zero or a negative number leaves the statement's timeout as it is.
  if (parameters > 0) m_query.SetQueryTimeout(static_cast<std::uint32_t>(parameters));
  EndQuery();
  FlushDirtyRecords();
  const bool wrote =
      GetDialect() == SqlDialect::MySQL && RunLeadingProcedureStatements(record);
  // Asked for as an exact lookup, which decides the text and the statistics, although
  // PrepareQueryOnce files it as a scan. Inside a transaction it is prepared as a locking query.
  PrepareQuery(kKindEqual, &record, m_transaction != nullptr);
  // After the procedure's own statements ran, its query is not run again.
  if (wrote) m_retry.Allowed = false;
  CountStatistic(kStatGetEqualReads);
  StartTimer();
  const bool found = FetchQuery();
  if (found) {
    m_rowInHand = true;
    CountStatistic(kStatGetEqualRows);
    ReadRecord(m_query, record);
  } else {
    m_query.Close();
    m_currentKind = 0;
  }
  CountStatistic(kStatGetEqualTime, ElapsedMilliseconds());
  return found;
}

VCM::CCriticalSection& CIteratorPeerODBC::WriteBackLock() { return Database().GetPoolLock(); }

// Outside a transaction every statement commits on its own, and reads what was committed when it
// runs (MySQL's consistent read of an autocommit statement, SQL Server's read committed).
bool CIteratorPeerODBC::BeginsOwnSnapshot() { return true; }

std::int64_t CIteratorPeerODBC::CountTableRows() {
  std::string sql;
  VCM::Printf(sql, ODBCMessages::kCountRows, QuoteName(m_tablePeer.GetName()).c_str());
  return Database().ReadWithConnection(m_transaction, [&](OdbcHandle connection) -> std::int64_t {
    // The statement lives inside the lambda, so it is destroyed before ReadWithConnection has
    // control of its connection again.
    CODBCStatement count;
    count.Prepare(&GetTable(), connection, true, sql, 0);
    return count.Fetch() ? count.GetInt(1) : 0;
  });
}

void CIteratorPeerODBC::ReadWholeTable(TRecordBase& row, const std::function<void()>& eachRow) {
  CTable& table = GetTable();
  // The cursor's own row limit and filter are left out, so the walk covers the table whatever the
  // iterator is set to. Using a separate statement also leaves m_query's position alone.
  const std::string sql =
      BuildSelect(table, SeekMode::AllUpward, 0, 0, KeyFilterMode::None, 0, false);
  // The driver reads the whole result when the query runs: a lost connection fails it before
  // any row was handed on.
  Database().ReadWithConnection(m_transaction, [&](OdbcHandle connection) {
    CODBCStatement walk;
    walk.Prepare(&table, connection, true, sql, 0);
    walk.Execute();
    while (walk.Fetch()) {
      // The same row object is filled for each record, so eachRow must copy whatever it wants to
      // keep.
      ReadRecord(walk, row);
      eachRow();
    }
  });
}

// ---- moving values ------------------------------------------------------------------------------

void CIteratorPeerODBC::ReadRecord(CODBCStatement& statement, TRecordBase& record) {
  const TFieldEntry* fields = GetTable().GetFields();
  const std::int32_t fieldCount = CountFields(fields);
  for (std::int32_t field = 0; field < fieldCount; ++field) {
    // The column number is the field number, so the SELECT has to list its columns in the order of
    // the table's fields. GetColumn counts from 0 here, whereas GetInt and BindParameter are
    // called with numbers from 1.
    statement.GetColumn(field, fields[field].Type, record, field);
  }
}

void CIteratorPeerODBC::CheckTextLength(const TRecordBase& record, std::int32_t field) const {
  const TFieldEntry& entry = GetTable().GetFields()[field];
  const std::string& text = GetFieldMember<FieldType::String1>(record, field);
  if (!VCM::IsValidUtf8(text)) {
    std::string message;
    throw EDatabaseError(&GetTable(), VCM::Printf(message, ODBCMessages::kUtf8Conversion, entry.Name));
  }
  // The limit sits in bits 16 to 23 of the options: 0x00400000 gives 0x40, that is 64 bytes, and
  // zero there means kDefaultTextLimit. The size is in bytes, so a two-byte character uses up two;
  // a text exactly at the limit passes.
  const std::uint32_t optionLimit = (entry.Options >> 16) & 0xFF;
  const std::int32_t limit = optionLimit == 0 ? kDefaultTextLimit : static_cast<std::int32_t>(optionLimit);
  const auto length = static_cast<std::int32_t>(text.size());
  if (length > limit) throw EStringFieldTooLong(&GetTable(), entry.Name, limit, length);
}

std::int32_t CIteratorPeerODBC::BindRecordFields(CODBCStatement& statement,
                                                 const TRecordBase& record, bool skipKeyFields,
                                                 bool skipId) {
  const TFieldEntry* fields = GetTable().GetFields();
  const TIndexEntry* indexes = GetTable().GetIndexes();
  std::int32_t bound = 0;
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    if (skipKeyFields && IsPrimaryKeyField(indexes, field)) continue;
    // A field left out takes no parameter number, so numbering stays without gaps: with the id
    // skipped, field 1 becomes parameter 1.
    if (skipId && field == 0) continue;
    const FieldType type = fields[field].Type;
    if (type == FieldType::Reserved17 || type > FieldType::Reserved18) {
      throw EDatabaseError(&GetTable(), ODBCMessages::kInvalidRecordFieldType);
    }
    if (type == FieldType::String1) CheckTextLength(record, field);
    statement.BindParameter(++bound, type, &record, field);
  }
  // The count lets BindKeyFields go on numbering where this stopped.
  return bound;
}

void CIteratorPeerODBC::BindKeyFields(std::int32_t index, CODBCStatement& statement,
                                      const TRecordBase& record, std::int32_t bound,
                                      SeekMode mode) {
  const TFieldEntry* fields = GetTable().GetFields();
  const TIndexEntry& entry = GetTable().GetIndexes()[index];
  std::int32_t number = bound;
  for (const std::int32_t position :
       KeyParameterFields(mode, KeyFilterMode::None, entry.FieldCount)) {
    // KeyParameterFields answers positions within the index, not field numbers. With entry.Fields
    // starting 3, 1, position 0 binds field 3 of the record.
    const std::int32_t field = entry.Fields[position];
    statement.BindParameter(++number, fields[field].Type, &record, field);
  }
}

std::vector<std::int32_t> CIteratorPeerODBC::ProcedureParameterFields() const {
  if (GetDialect() == SqlDialect::MySQL) {
    return BuildProcedureStatements(GetTable(), Index()).back().Parameters;
  }
  return KeyParameterFields(SeekMode::Equal, KeyFilterMode::None, Index().FieldCount);
}

void CIteratorPeerODBC::BindProcedureParameters(CODBCStatement& statement,
                                                const std::vector<std::int32_t>& positions,
                                                const TRecordBase& record) {
  const TFieldEntry* fields = GetTable().GetFields();
  std::int32_t number = 0;
  for (const std::int32_t position : positions) {
    const std::int32_t field = Index().Fields[position];
    statement.BindParameter(++number, fields[field].Type, &record, field);
  }
}

bool CIteratorPeerODBC::RunLeadingProcedureStatements(const TRecordBase& record) {
  CTable& table = GetTable();
  std::vector<TProcedureStatement> statements = BuildProcedureStatements(table, Index());
  // The last statement is left to PrepareQuery, which binds the parameters
  // ProcedureParameterFields takes from it. The list must hold at least one statement, as pop_back
  // on an empty vector is undefined.
  statements.pop_back();
  for (const TProcedureStatement& step : statements) {
    CODBCStatement statement;
    statement.Prepare(&table, Connection(), false, step.Text,
                      static_cast<std::int32_t>(step.Parameters.size()));
    BindProcedureParameters(statement, step.Parameters, record);
    // A step that throws stops the later ones and the query itself. Outside a transaction the
    // steps before it stay committed.
    statement.Execute();
    statement.Close();
  }
  return !statements.empty();
}

void CIteratorPeerODBC::BindKeyFilter(CODBCStatement& statement) {
  // The values come from the peer's own m_filterRecord, which is why GetFirst can pass no record
  // to PrepareQuery even when a filter is set.
  VCM_ASSERT(m_filterRecord != nullptr);
  const TFieldEntry* fields = GetTable().GetFields();
  const TIndexEntry& entry = Index();
  std::int32_t number = 0;
  for (const std::int32_t position :
       KeyParameterFields(SeekMode::KeyFilter, m_filterType, m_filterFields)) {
    const std::int32_t field = entry.Fields[position];
    const FieldType type = fields[field].Type;
    if (!IsKeyFilterFieldType(type)) throw EDatabaseError(&GetTable(), ODBCMessages::kInvalidKeyFilterValue);
    statement.BindParameter(++number, type, m_filterRecord.get(), field);
  }
}

// ---- writing ------------------------------------------------------------------------------------

void CIteratorPeerODBC::Add(TRecordBase& record, bool /*lock*/) {
  if (m_transaction == nullptr) throw EDatabaseError(&GetTable(), Messages::kNeedTransactionAdd);
  // Cleared before the insert, so a later Update of this iterator is an update and not a second
  // insert.
  m_newRecord = false;
  CTable& table = GetTable();
  const bool generatedId = m_autoIncrement && !m_keepIdentities;
  // The id the database gives the row comes back as the insert's own result where the server
  // answers INSERT ... RETURNING, else from the batch's second statement.
  const bool returnsId = generatedId && Database().InsertReturnsId();
  if (AcquireWrite(m_insert, kCacheInsert,
                   CountFields(table.GetFields()) - (generatedId ? 1 : 0), [&] {
                     return returnsId ? BuildInsertReturningId(table)
                                      : BuildInsert(table, generatedId);
                   })) {
    CountStatistic(kStatInsertPrepares);
  }
  // The statement is used again from row to row; a result left open by an Add that threw before
  // its final Close is closed here.
  m_insert.Close();
  BindRecordFields(m_insert, record, false, generatedId);
  CountStatistic(kStatInserts);
  StartTimer();
  m_insert.Execute();
  CountStatistic(kStatInsertTime, ElapsedMilliseconds());

  // The order matters: EndQuery sets m_currentKind to 0, so the mark for a position after an
  // insert has to follow it.
  EndQuery();
  m_currentKind = kKindAfterInsert;

  if (generatedId) {
    // The batch's second result holds the id the database gave the row.
    if (!returnsId) m_insert.MoreResults();
    if (m_insert.Fetch()) {
      const std::int32_t id = m_insert.GetInt(1);
      VisitField(record, 0, table.GetFields()[0].Type, [&](auto tag, auto& member) {
        constexpr FieldType kType = decltype(tag)::kType;
        if constexpr (kType == FieldType::UInt16 || kType == FieldType::UInt32) {
          member = static_cast<std::remove_cvref_t<decltype(member)>>(id);
        }
      });
    }
    m_insert.Close();
  }
  // Done after the id has been stored, so the cached record carries it. The false says the row is
  // already in the database, unlike the deferred record in Update.
  m_tablePeer.CacheRecord(m_transaction, record, false);
}

void CIteratorPeerODBC::Delete(const TRecordBase& record) {
  if (m_transaction == nullptr) throw EDatabaseError(&GetTable(), Messages::kNeedTransactionDelete);
  const TIndexEntry& primary = GetTable().GetIndexes()[0];
  if (AcquireWrite(m_delete, kCacheDelete, primary.FieldCount,
                   [&] { return BuildDelete(GetTable()); })) {
    CountStatistic(kStatDeletePrepares);
  }
  CountStatistic(kStatDeletes);
  m_delete.Close();
  // Only the primary key's fields are read, so the rest of the record need not be filled in. The
  // open query is not ended, in contrast to Add.
  const TFieldEntry* fields = GetTable().GetFields();
  for (std::int32_t i = 0; i < primary.FieldCount; ++i) {
    m_delete.BindParameter(i + 1, fields[primary.Fields[i]].Type, &record, primary.Fields[i]);
  }
  StartTimer();
  m_delete.Execute();
  m_delete.Close();
  CountStatistic(kStatDeleteTime, ElapsedMilliseconds());
  // Reached only when Execute succeeded; a delete that throws leaves the cached record in place.
  m_tablePeer.RemoveCachedRecord(m_transaction, record);
}

void CIteratorPeerODBC::Update(TRecordBase& record, bool lock, bool fromCache) {
  if (m_transaction == nullptr) throw EDatabaseError(&GetTable(), Messages::kNeedTransactionUpdate);
  if (m_newRecord) {
    m_newRecord = false;
    Add(record, lock);
    return;
  }
  // Deferred here, the record is written later by a call with fromCache set. That call has to get
  // past this branch, or the change would go back into the cache and not reach the table.
  if (!fromCache && IsCachedTable() && m_useRecordCache) {
    m_tablePeer.CacheRecord(m_transaction, record, true);
    CountStatistic(kStatUpdateCacheHits);
    return;
  }
  CTable& table = GetTable();
  // Every field is a parameter: the others after SET, the key's after WHERE.
  if (AcquireWrite(m_update, kCacheUpdate, CountFields(table.GetFields()),
                   [&] { return BuildUpdate(table); })) {
    CountStatistic(kStatUpdatePrepares);
  }
  CountStatistic(kStatUpdates);
  m_update.Close();
  // With 5 fields, 2 of them in the primary key, the SET part takes parameters 1 to 3 and the
  // WHERE part 4 and 5. The key is taken from the same record and is not itself updated, so a
  // changed key value would address a different row.
  const std::int32_t bound = BindRecordFields(m_update, record, true, false);
  BindKeyFields(0, m_update, record, bound);
  StartTimer();
  m_update.Execute();
  m_update.Close();
  CountStatistic(kStatUpdateTime, ElapsedMilliseconds());
  if (!fromCache) m_tablePeer.CacheRecord(m_transaction, record, false);
}

}  // namespace KORVAN::VDB
