#include "vdb_odbc/CDatabaseODBC.h"

// States of a database:
//   closed (no pool) --Open: joins the pool of an equal connection string, or makes one,
//   connects the calling owner and creates the missing catalogue tables--> open
//   open --destruction: leaves the pool; the last user frees the pool's statements and
//   connections--> gone
//
// Invariants:
//   1. A pool in the pool list has at least one user; every user's m_pool is that pool.
//   2. A statement handle is in at most one cache generation, and never in the cache while a
//      CODBCStatement holds it.
//   3. m_openTransactions >= 0; the upgrade flag is set only while the exclusive flag is or
//      the transaction that upgraded is still open.

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <mutex>

#include "vcm/Assert.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CTrace.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb_odbc/CTablePeerODBC.h"
#include "vdb_odbc/CTransactionPeerODBC.h"
#include "vdb_odbc/Messages.h"

namespace KORVAN::VDB {

wxIMPLEMENT_DYNAMIC_CLASS(CDatabaseODBC, CDatabase);

namespace {

const VCM::CTrace& Trace() {
  static const VCM::CTrace trace(VCM::traceDB);
  return trace;
}

const VCM::CTrace& ServerTrace() {
  static const VCM::CTrace trace(VCM::traceSERVER);
  return trace;
}

bool Succeeded(SQLRETURN result) { return result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO; }

// The process's ODBC environment: made by the first open, never freed.
SQLHENV Environment() {
  static SQLHENV environment = [] {
    // One pool of physical connections per driver, set on the null environment before the
    // environment is made.
    SQLSetEnvAttr(nullptr, SQL_ATTR_CONNECTION_POOLING,
                  reinterpret_cast<SQLPOINTER>(SQL_CP_ONE_PER_DRIVER), SQL_IS_UINTEGER);
    SQLHENV handle = nullptr;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle))) {
      throw EDatabaseError(VDB::Messages::kNoTableName, ODBCMessages::kLabelAllocConnect);
    }
    SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return handle;
  }();
  return environment;
}

// The pools of the process, guarded by the registry lock.
std::vector<std::shared_ptr<CODBCConnectionPool>>& Pools() {
  static std::vector<std::shared_ptr<CODBCConnectionPool>> pools;
  return pools;
}

std::u16string Wide(std::string_view text) {
  return VCM::ToUtf16(text).value_or(std::u16string(text.begin(), text.end()));
}

SQLWCHAR* WidePointer(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }

// A literal name as an ODBC search pattern: "_", "%" and the escape itself escaped.
std::string EscapePattern(const std::string& name, const std::string& escape) {
  if (escape.empty()) return name;
  std::string pattern;
  for (const char c : name) {
    if (c == '_' || c == '%' || escape.find(c) != std::string::npos) pattern += escape;
    pattern += c;
  }
  return pattern;
}

std::int64_t Seconds(Platform::IClock& clock) { return clock.MonotonicMilliseconds() / 1000; }

void FreeStatements(std::list<TCachedStatement>& generation) {
  for (const TCachedStatement& entry : generation) {
    Trace().Printf(ODBCMessages::kTraceCacheFree, TraceThreadId(), entry.Statement, __LINE__);
    SQLFreeHandle(SQL_HANDLE_STMT, entry.Statement);
  }
  generation.clear();
}

}  // namespace

CDatabaseODBC::CDatabaseODBC() : CDatabaseODBC(SqlDialect::ODBC) {}

CDatabaseODBC::CDatabaseODBC(SqlDialect dialect, Platform::IClock& clock)
    : CSQLGenerator(dialect), m_clock(&clock) {
  RegisterCachedDatabase(this);
}

CDatabaseODBC::~CDatabaseODBC() {
  UnregisterCachedDatabase(this);
  if (m_pool == nullptr) return;
  bool last = false;
  {
    VCM::CCriticalSectionGuard registry(GetRegistryLock());
    std::vector<CDatabaseODBC*>& users = m_pool->Users;
    users.erase(std::remove(users.begin(), users.end(), this), users.end());
    if (users.empty()) {
      last = true;
      std::vector<std::shared_ptr<CODBCConnectionPool>>& pools = Pools();
      pools.erase(std::remove(pools.begin(), pools.end(), m_pool), pools.end());
    }
  }
  ClearAllCaches();
  if (!last) return;
  // No other database reaches the pool any more. The cached statements go with their
  // connections.
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  m_pool->Older.clear();
  m_pool->Newer.clear();
  while (!m_pool->Connections.empty()) FreeDBHandle(m_pool->Connections.begin()->second);
}

// ---- opening ------------------------------------------------------------------------------------

std::string CDatabaseODBC::BuildConnectionString(const CConnectionSettings& settings) {
  std::string text;
  for (std::int32_t i = 0; i < settings.GetCount(); ++i) {
    const std::string& key = settings.GetKeyAt(i);
    if (VCM::CompareNoCase(key, "type") == 0 || VCM::CompareNoCase(key, "prefix") == 0) continue;
    std::string value = settings.GetValueAt(i);
    if (value.find(';') != std::string::npos && !(value.starts_with('{') && value.ends_with('}'))) {
      std::string braced = "{";
      for (const char c : value) braced += c == '}' ? std::string("}}") : std::string(1, c);
      value = braced + "}";
    }
    text += key + "=" + value + ";";
  }
  return text;
}

bool CDatabaseODBC::Open(const CConnectionSettings& settings) { return OpenWith(settings); }

void CDatabaseODBC::ApplySettings(const CConnectionSettings& settings) {
  std::string value;
  m_prefix = settings.Lookup("prefix", value) ? VCM::FoldCaseText(value) : std::string();
  m_databaseName = settings.Lookup("database", value) ? value : std::string();
  if (GetDialect() == SqlDialect::MySQL) {
    m_schema = m_databaseName;
  } else {
    m_schema = settings.Lookup("schema", value) ? value : std::string("dbo");
  }
  // The prefix goes into every table name and the schema before it, also inside the
  // catalogue's string literals: building a catalogue statement refuses any name outside the
  // generator's allowed set ([A-Za-z0-9_$]), here, before anything is made.
  BuildSelectSchemaTable(m_prefix + "x", m_schema);
  m_compatBinaries =
      settings.Lookup("compatbinaries", value) && std::strtol(value.c_str(), nullptr, 10) != 0;
  m_connectionString = BuildConnectionString(settings);
}

std::vector<std::string> CDatabaseODBC::BuildCatalogueStatements() const {
  std::vector<std::string> statements;
  for (const char* format : {ODBCMessages::kCreateSchemaTables, ODBCMessages::kCreateSchemaFields,
                             ODBCMessages::kCreateSchemaIndexes}) {
    std::string sql;
    statements.push_back(VCM::Printf(sql, format, QuoteName(m_schema).c_str()));
  }
  return statements;
}

bool CDatabaseODBC::OpenWith(const CConnectionSettings& settings) {
  Environment();
  ApplySettings(settings);
  VCM::CCriticalSectionGuard registry(GetRegistryLock());
  for (const std::shared_ptr<CODBCConnectionPool>& pool : Pools()) {
    if (pool->ConnectionString == m_connectionString) {
      // Joined: no connection is made and the catalogue is not checked again.
      m_pool = pool;
      pool->Users.push_back(this);
      return true;
    }
  }
  m_pool = std::make_shared<CODBCConnectionPool>(m_connectionString, Seconds(*m_clock));
  m_pool->Users.push_back(this);
  GetConnection();
  Pools().push_back(m_pool);
  CreateCatalogue();
  return true;
}

void CDatabaseODBC::CreateCatalogue() {
  static constexpr const char* kTables[] = {"korvan_schema_tables", "korvan_schema_fields",
                                            "korvan_schema_indexes"};
  const std::vector<std::string> statements = BuildCatalogueStatements();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (DoesTableExist(nullptr, kTables[i])) continue;
    try {
      CODBCStatement statement;
      statement.ExecuteDirect(nullptr, GetConnection(), statements[i]);
    } catch (const EDatabaseError&) {
      // Another process may have made the table since the lookup; only a table still missing
      // is a failure.
      if (!DoesTableExist(nullptr, kTables[i])) throw;
    }
  }
}

bool CDatabaseODBC::IsOpen() const { return m_pool != nullptr; }
bool CDatabaseODBC::IsDetached() const { return false; }
bool CDatabaseODBC::ReAttach() { return true; }
void CDatabaseODBC::Detach() {}
std::int32_t CDatabaseODBC::AbortIdleTransactions(wxDateTime& /*startTime*/) { return 0; }
bool CDatabaseODBC::BeginBackup() { return LockExclusive(); }
bool CDatabaseODBC::EndBackup() { return UnlockExclusive(); }
bool CDatabaseODBC::IsBackupActive() const { return IsExclusive(); }
bool CDatabaseODBC::IsLogTruncationDue() const { return false; }
bool CDatabaseODBC::TruncateLog(std::int32_t /*archivedLogsToKeep*/) { return false; }
std::string CDatabaseODBC::GetPath() const { return m_prefix; }
bool CDatabaseODBC::IsLogDisabled() const { return false; }
bool CDatabaseODBC::IsClient() const { return false; }
bool CDatabaseODBC::Backup(const std::string& /*basePath*/, std::int32_t /*backupsToKeep*/,
                           std::int32_t /*archivedLogsToKeep*/) {
  return false;
}

bool CDatabaseODBC::GetNextExportTable(void*& state, std::string& /*name*/,
                                       bool& /*revisionTable*/, CTableExportPeer*& exportPeer,
                                       CArray<TSchemaField>& /*fields*/,
                                       CArray<TSchemaIndex>& /*indexes*/) {
  state = nullptr;
  exportPeer = nullptr;
  return false;
}

CTableImportPeer* CDatabaseODBC::CreateImportPeer(CTransaction* /*transaction*/,
                                                  const std::string& tableName,
                                                  bool /*revisionTable*/,
                                                  const CArray<TSchemaField>& /*fields*/,
                                                  const CArray<TSchemaIndex>& /*indexes*/,
                                                  bool /*usesAutoIncrement*/,
                                                  std::uint32_t /*nextAutoIncValue*/) {
  throw EDatabaseError(tableName, ODBCMessages::kImportNotBuilt);
}

std::uint32_t CDatabaseODBC::GetLogSerialNo() { return 1; }
void CDatabaseODBC::SetLogSerialNo(std::uint32_t /*serial*/) {}
bool CDatabaseODBC::GetFileTime(timespec& /*time*/) { return false; }
void CDatabaseODBC::DropTable(CTransaction* /*transaction*/) {}
std::uint32_t CDatabaseODBC::GetChangeCounter() { return 0; }

CTablePeer* CDatabaseODBC::CreateTablePeer(CTable& table) {
  return new CTablePeerODBC(*this, table);
}

CTransactionPeer* CDatabaseODBC::CreateTransactionPeer(std::uint32_t /*timeoutMs*/) {
  return new CTransactionPeerODBC(*this);
}

// ---- connections --------------------------------------------------------------------------------

OdbcHandle CDatabaseODBC::GetConnection() {
  VCM_ASSERT(m_pool != nullptr);
  const std::uint64_t owner = GetOwnerThreadId();
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  const auto found = m_pool->Connections.find(owner);
  if (found != m_pool->Connections.end()) return found->second;
  OdbcHandle connection = Connect();
  m_pool->Connections.emplace(owner, connection);
  return connection;
}

OdbcHandle CDatabaseODBC::GetHandle(CTransaction* transaction) {
  if (transaction == nullptr) return GetConnection();
  auto* peer = dynamic_cast<CTransactionPeerODBC*>(transaction->GetPeer());
  VCM_ASSERT(peer != nullptr);
  return peer->GetHandle();
}

OdbcHandle CDatabaseODBC::Connect() {
  SQLHDBC connection = nullptr;
  const SQLRETURN allocated = SQLAllocHandle(SQL_HANDLE_DBC, Environment(), &connection);
  Trace().Printf(ODBCMessages::kTraceAllocConnect, TraceThreadId(), Environment(), allocated,
                 connection, __LINE__);
  if (!Succeeded(allocated)) {
    throw EDatabaseError(VDB::Messages::kNoTableName,
                         GetODBCErrorText(ODBCMessages::kLabelAllocConnect, SQL_HANDLE_ENV,
                                          Environment()));
  }
  std::u16string text = Wide(m_pool->ConnectionString);
  const SQLRETURN result =
      SQLDriverConnectW(connection, nullptr, WidePointer(text), static_cast<SQLSMALLINT>(text.size()),
                        nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  // The trace never shows a password: every password key's value is masked.
  Trace().Printf(ODBCMessages::kTraceDriverConnect, TraceThreadId(), connection,
                 VCM::MaskPasswords(m_pool->ConnectionString).c_str(), result, __LINE__);
  if (!Succeeded(result)) {
    const std::string error =
        GetODBCErrorText(ODBCMessages::kLabelDriverConnect, SQL_HANDLE_DBC, connection);
    SQLFreeHandle(SQL_HANDLE_DBC, connection);
    throw EDatabaseError(VDB::Messages::kNoTableName, error);
  }
  try {
    SetUpConnection(connection);
  } catch (const EDatabaseError&) {
    SQLDisconnect(connection);
    SQLFreeHandle(SQL_HANDLE_DBC, connection);
    throw;
  }
  return connection;
}

void CDatabaseODBC::SetUpConnection(OdbcHandle connection) {
  if (GetDialect() != SqlDialect::MySQL) return;
  CODBCStatement statement;
  statement.ExecuteDirect(nullptr, connection, ODBCMessages::kMySQLSessionSetup);
}

void CDatabaseODBC::FreeDBHandle(OdbcHandle connection) {
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  auto forget = [&](std::list<TCachedStatement>& generation, const char* line) {
    for (auto entry = generation.begin(); entry != generation.end();) {
      if (entry->Connection == connection) {
        Trace().Printf(line, TraceThreadId(), connection, entry->Statement, __LINE__);
        entry = generation.erase(entry);
      } else {
        ++entry;
      }
    }
  };
  forget(m_pool->Newer, ODBCMessages::kTraceFreeCached);
  forget(m_pool->Older, ODBCMessages::kTraceFreeCachedOld);
  std::erase_if(m_pool->Connections, [&](const auto& entry) { return entry.second == connection; });
  // Failures of the disconnect and the free leave nothing to repair: they are traced only.
  const SQLRETURN disconnected = SQLDisconnect(connection);
  Trace().Printf(ODBCMessages::kTraceDisconnect, TraceThreadId(), connection, disconnected,
                 __LINE__);
  const SQLRETURN freed = SQLFreeHandle(SQL_HANDLE_DBC, connection);
  Trace().Printf(ODBCMessages::kTraceFreeConnection, TraceThreadId(), connection, freed, __LINE__);
}

void CDatabaseODBC::ReleaseOwner(std::uint64_t ownerId) {
  if (m_pool == nullptr) return;
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  const auto found = m_pool->Connections.find(ownerId);
  if (found != m_pool->Connections.end()) FreeDBHandle(found->second);
}

std::string CDatabaseODBC::SearchPatternEscape(OdbcHandle connection) {
  SQLWCHAR escapeWide[8] = {};
  SQLSMALLINT escapeLength = 0;
  if (!Succeeded(SQLGetInfoW(connection, SQL_SEARCH_PATTERN_ESCAPE, escapeWide, sizeof escapeWide,
                             &escapeLength))) {
    return std::string();
  }
  return VCM::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(escapeWide),
                                            static_cast<std::size_t>(escapeLength) / 2))
      .value_or("");
}

std::vector<CDatabaseODBC::TColumnInfo> CDatabaseODBC::ReadColumns(CTransaction* transaction,
                                                                  const CTable* table,
                                                                  const std::string& name) {
  OdbcHandle connection = GetHandle(transaction);
  SQLHSTMT statement = nullptr;
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement))) {
    throw EDatabaseError(table, GetODBCErrorText(ODBCMessages::kLabelColumns, SQL_HANDLE_DBC,
                                                 connection));
  }
  struct TFree {
    SQLHSTMT Handle;
    ~TFree() { SQLFreeHandle(SQL_HANDLE_STMT, Handle); }
  } freeOnExit{statement};

  // As in DoesTableExist: the name is escaped, MySQL's catalogue is its database, and only
  // rows of exactly this table count.
  std::u16string catalogue = Wide(m_databaseName);
  std::u16string schemaText = Wide(m_schema);
  std::u16string tablePattern = Wide(EscapePattern(name, SearchPatternEscape(connection)));
  const bool mySql = GetDialect() == SqlDialect::MySQL;
  SQLRETURN result = SQLColumnsW(
      statement, catalogue.empty() ? nullptr : WidePointer(catalogue),
      static_cast<SQLSMALLINT>(catalogue.size()), mySql ? nullptr : WidePointer(schemaText),
      mySql ? 0 : static_cast<SQLSMALLINT>(schemaText.size()), WidePointer(tablePattern),
      static_cast<SQLSMALLINT>(tablePattern.size()), nullptr, 0);
  const auto fail = [&] {
    std::string text = GetODBCErrorText(ODBCMessages::kLabelColumns, SQL_HANDLE_STMT, statement);
    if (text.empty()) text = ODBCMessages::kLabelColumns;
    throw EDatabaseError(table, std::move(text));
  };
  if (!Succeeded(result)) fail();
  const auto text = [&](SQLUSMALLINT column) {
    SQLWCHAR value[129] = {};
    SQLLEN length = 0;
    SQLGetData(statement, column, SQL_C_WCHAR, value, sizeof value, &length);
    if (length <= 0) return std::string();
    return VCM::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(value),
                                              static_cast<std::size_t>(length) / 2))
        .value_or("");
  };
  const auto number = [&](SQLUSMALLINT column) {
    SQLINTEGER value = 0;
    SQLLEN length = 0;
    SQLGetData(statement, column, SQL_C_SLONG, &value, sizeof value, &length);
    return length == SQL_NULL_DATA ? 0 : static_cast<std::int32_t>(value);
  };
  std::vector<std::pair<std::int32_t, TColumnInfo>> columns;
  while (Succeeded(result = SQLFetch(statement))) {
    if (text(3) != name) continue;
    // Columns are read in ascending order, as SQLGetData requires.
    TColumnInfo column;
    column.Name = text(4);
    column.DataType = static_cast<std::int16_t>(number(5));
    column.TypeName = text(6);
    column.Size = number(7);
    columns.emplace_back(number(17), std::move(column));
  }
  if (result != SQL_NO_DATA) fail();
  std::stable_sort(columns.begin(), columns.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TColumnInfo> ordered;
  for (auto& column : columns) ordered.push_back(std::move(column.second));
  return ordered;
}

bool CDatabaseODBC::DoesTableExist(CTransaction* transaction, const std::string& name,
                                   std::string* schema) {
  OdbcHandle connection = GetHandle(transaction);
  SQLHSTMT statement = nullptr;
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement))) return false;
  struct TFree {
    SQLHSTMT Handle;
    ~TFree() { SQLFreeHandle(SQL_HANDLE_STMT, Handle); }
  } freeOnExit{statement};

  // The name is a search pattern to the driver: "_" in it would match any character, and every
  // prefixed name holds one. It is escaped, and the answer is compared with the name as well.
  const std::string escape = SearchPatternEscape(connection);
  std::u16string catalogue = Wide(m_databaseName);
  std::u16string schemaPattern = Wide("%");
  std::u16string tablePattern = Wide(EscapePattern(name, escape));
  std::u16string type = Wide("TABLE");
  // MySQL has no schemas below the database: its catalogue is the database.
  const bool mySql = GetDialect() == SqlDialect::MySQL;
  SQLRETURN result = SQLTablesW(
      statement, catalogue.empty() ? nullptr : WidePointer(catalogue),
      static_cast<SQLSMALLINT>(catalogue.size()), mySql ? nullptr : WidePointer(schemaPattern),
      mySql ? 0 : static_cast<SQLSMALLINT>(schemaPattern.size()), WidePointer(tablePattern),
      static_cast<SQLSMALLINT>(tablePattern.size()), WidePointer(type),
      static_cast<SQLSMALLINT>(type.size()));
  if (!Succeeded(result)) {
    ServerTrace().Printf(
        ODBCMessages::kTraceTablesFailed, name.c_str(),
        GetODBCErrorText(ODBCMessages::kLabelTables, SQL_HANDLE_STMT, statement).c_str());
    return false;
  }
  for (;;) {
    result = SQLFetch(statement);
    if (!Succeeded(result)) break;
    SQLWCHAR found[129] = {};
    SQLLEN foundLength = 0;
    SQLGetData(statement, 3, SQL_C_WCHAR, found, sizeof found, &foundLength);
    const std::string foundName =
        foundLength > 0 ? VCM::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(found),
                                                             static_cast<std::size_t>(foundLength) / 2))
                              .value_or("")
                        : std::string();
    if (foundName != name) continue;
    if (schema != nullptr) {
      SQLWCHAR owner[128] = {};
      SQLLEN ownerLength = 0;
      SQLGetData(statement, 2, SQL_C_WCHAR, owner, sizeof owner, &ownerLength);
      *schema = ownerLength > 0
                    ? VCM::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(owner),
                                                         static_cast<std::size_t>(ownerLength) / 2))
                          .value_or("")
                    : m_schema;
    }
    ServerTrace().Printf(ODBCMessages::kTraceTableExists, name.c_str());
    return true;
  }
  const std::string error =
      result == SQL_NO_DATA
          ? std::string()
          : GetODBCErrorText(ODBCMessages::kLabelFetch, SQL_HANDLE_STMT, statement);
  ServerTrace().Printf(ODBCMessages::kTraceTableFetchFailed, name.c_str(), error.c_str());
  return false;
}

// ---- transaction lock -----------------------------------------------------------------------------

void CDatabaseODBC::BeginShared() {
  const Platform::CStopwatch stopwatch(*m_clock);
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  while (m_exclusive) {
    if (stopwatch.ElapsedMilliseconds() > kSharedWaitMs) {
      throw EDatabaseError(VDB::Messages::kNoTableName, ODBCMessages::kTransactionLockTimeout);
    }
    m_pool->Lock.Unlock();
    m_clock->Sleep(kLockStepMs);
    m_pool->Lock.Lock();
  }
  ++m_openTransactions;
}

bool CDatabaseODBC::LockExclusive() {
  const Platform::CStopwatch stopwatch(*m_clock);
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  if (m_exclusive) return false;
  m_exclusive = true;
  while (m_openTransactions >= 1) {
    if (stopwatch.ElapsedMilliseconds() > kExclusiveWaitMs) {
      m_exclusive = false;
      return false;
    }
    m_pool->Lock.Unlock();
    m_clock->Sleep(kLockStepMs);
    m_pool->Lock.Lock();
  }
  return true;
}

bool CDatabaseODBC::UpgradeToExclusive(std::uint32_t timeoutMs) {
  const Platform::CStopwatch stopwatch(*m_clock);
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  if (m_exclusive) return false;
  m_exclusive = true;
  m_upgraded = true;
  while (m_openTransactions >= 2) {
    if (stopwatch.ElapsedMilliseconds() > static_cast<std::int64_t>(timeoutMs)) {
      m_exclusive = false;
      m_upgraded = false;
      return false;
    }
    m_pool->Lock.Unlock();
    m_clock->Sleep(kLockStepMs);
    m_pool->Lock.Lock();
  }
  return true;
}

bool CDatabaseODBC::UnlockExclusive() {
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  if (!m_exclusive) return false;
  m_exclusive = false;
  return true;
}

bool CDatabaseODBC::IsExclusive() const {
  if (m_pool == nullptr) return false;
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  return m_exclusive;
}

bool CDatabaseODBC::HasActiveTransactions() const {
  if (m_pool == nullptr) return false;
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  return m_openTransactions > 0;
}

std::int32_t CDatabaseODBC::GetOpenTransactionCount() const {
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  return m_openTransactions;
}

void CDatabaseODBC::EndCommitted(CTransactionPeerODBC& transaction) {
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  FlushTransactionCache(transaction);
  if (m_openTransactions == 1 && m_exclusive && m_upgraded) {
    m_exclusive = false;
    m_upgraded = false;
  }
  --m_openTransactions;
}

void CDatabaseODBC::EndAborted(CTransactionPeerODBC& transaction) {
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  DiscardTransactionCache(transaction);
  if (m_openTransactions == 1 && m_exclusive && m_upgraded) {
    m_exclusive = false;
    m_upgraded = false;
  }
  --m_openTransactions;
}

// ---- statement cache ----------------------------------------------------------------------------

OdbcHandle CDatabaseODBC::FindCachedStatement(OdbcHandle connection, const TStatementKey& key) {
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  for (std::list<TCachedStatement>* generation : {&m_pool->Newer, &m_pool->Older}) {
    for (auto entry = generation->begin(); entry != generation->end(); ++entry) {
      if (entry->Connection == connection && entry->Key == key) {
        OdbcHandle statement = entry->Statement;
        generation->erase(entry);
        return statement;
      }
    }
  }
  return nullptr;
}

void CDatabaseODBC::ReleaseStatement(OdbcHandle connection, OdbcHandle statement,
                                     const TStatementKey& key) {
  if (statement == nullptr) return;
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  Trace().Printf(ODBCMessages::kTraceCacheStatement, TraceThreadId(), connection, statement,
                 __LINE__);
  if (m_pool->Newer.size() >= CODBCConnectionPool::kRotateAt) DropOldStatements();
  m_pool->Newer.push_front(TCachedStatement{connection, statement, key});
}

void CDatabaseODBC::DropOldStatements() {
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  FreeStatements(m_pool->Older);
  m_pool->Older.swap(m_pool->Newer);
}

void CDatabaseODBC::DropCachedStatements(const void* tablePeer) {
  if (m_pool == nullptr) return;
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  for (std::list<TCachedStatement>* generation : {&m_pool->Newer, &m_pool->Older}) {
    for (auto entry = generation->begin(); entry != generation->end();) {
      if (entry->Key.TablePeer == tablePeer) {
        Trace().Printf(ODBCMessages::kTraceCacheFree, TraceThreadId(), entry->Statement, __LINE__);
        SQLFreeHandle(SQL_HANDLE_STMT, entry->Statement);
        entry = generation->erase(entry);
      } else {
        ++entry;
      }
    }
  }
}

void CDatabaseODBC::Housekeeping() {
  if (m_pool == nullptr) return;
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  const std::int64_t now = Seconds(*m_clock);
  if (now - m_pool->LastRotation > kRotationSeconds) {
    DropOldStatements();
    m_pool->LastRotation = now;
  }
  CDatabaseAbstractCached::Housekeeping();
}

}  // namespace KORVAN::VDB
