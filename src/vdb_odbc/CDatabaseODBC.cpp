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
//   4. A connection is at most one of: an owner's, retired, kept, lent. A deferred statement's
//      connection is lent; a kept connection has none deferred and no statement holds a handle
//      on it.

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "vcm/Assert.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/CTrace.h"
#include "vcm/RequestOwner.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb/Messages.h"
#include "vdb/tables/RecordCatalogue.h"
#include "vdb_odbc/CTableExportPeerODBC.h"
#include "vdb_odbc/CTableImportPeerODBC.h"
#include "vdb_odbc/CTablePeerODBC.h"
#include "vdb_odbc/CTransactionPeerODBC.h"
#include "vdb_odbc/Messages.h"
#include "vdb_odbc/ODBCCalls.h"

namespace KORVAN::VDB {

wxIMPLEMENT_DYNAMIC_CLASS(CDatabaseODBC, CDatabase);

namespace {

using ODBC::Succeeded;
using ODBC::Trace;
using ODBC::Wide;
using ODBC::WidePointer;

const VCM::CTrace& ServerTrace() {
  static const VCM::CTrace trace(VCM::traceSERVER);
  return trace;
}

// The process's ODBC environment: made by the first open, never freed.
SQLHENV Environment() {
  static SQLHENV environment = [] {
    ODBC::LoadDriverManager();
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

// A text column (names, types) of a row of the driver's catalogue functions; "" for NULL.
std::string CatalogueText(SQLHSTMT statement, SQLUSMALLINT column) {
  SQLWCHAR value[129] = {};
  SQLLEN length = 0;
  SQLGetData(statement, column, SQL_C_WCHAR, value, sizeof value, &length);
  if (length <= 0) return std::string();
  return VCM::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(value),
                                            static_cast<std::size_t>(length) / 2))
      .value_or("");
}

// A text the driver tells of the connection (SQLGetInfo); "" when it tells none.
std::string InfoText(OdbcHandle connection, SQLUSMALLINT type) {
  SQLWCHAR text[64] = {};
  SQLSMALLINT length = 0;
  if (!Succeeded(SQLGetInfoW(connection, type, text, sizeof text, &length))) return std::string();
  length = std::clamp<SQLSMALLINT>(length, 0, sizeof text - sizeof text[0]);
  return VCM::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text),
                                            static_cast<std::size_t>(length) / 2))
      .value_or("");
}

// Whether the server answers INSERT ... RETURNING: MariaDB from 10.5 on. The driver tells the
// server's name and version as the server gave them at connect, without asking again.
bool AnswersInsertReturning(OdbcHandle connection) {
  if (InfoText(connection, SQL_DBMS_NAME) != "MariaDB") return false;
  int major = 0;
  int minor = 0;
  if (std::sscanf(InfoText(connection, SQL_DBMS_VER).c_str(), "%d.%d", &major, &minor) != 2) {
    return false;
  }
  return major > 10 || (major == 10 && minor >= 5);
}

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

// The state of one catalogue walk of the dump (GetNextExportTable's `state`).
struct TExportWalk {
  struct TEntry {
    std::string FullName;   // as the catalogue holds it, prefix included
    std::string ShortName;  // without the prefix
    bool Binary = false;
    bool AutoIncrement = false;
  };
  std::vector<TEntry> Tables;
  std::size_t Next = 0;
};

constexpr const char* kCatalogueTables[] = {"korvan_schema_tables", "korvan_schema_fields",
                                            "korvan_schema_indexes"};

// The tables a dump carries: these names, and every record table the system itself defines (a
// few of those, such as "client" and "prechange", are missing from the list, and a dump that left
// them out would lose their rows). A catalogue row of any other name (compared without regard to
// case) is left out.
constexpr const char* kKnownTableNames[] = {
    "CustomAction", "event", "issue_action", "issue_field", "issue_form", "issue_form_ctrl",
    "issue_state", "issue_type", "policyset", "repos", "script", "serverconfig", "user",
    "xrc_table", "change", "citems", "clientidentity", "config", "cxref", "file",
    "file_permissions", "filerev", "folder", "folder_permissions", "folder_rev", "fwddelta",
    "issfiledata", "issue", "issue_child", "issue_files", "issue_history", "issue_permission",
    "issue_type_repos", "issue_view", "issue_view_permissions", "ixref", "mergepathchanges",
    "mergepaths", "MIME", "report_permissions", "reports", "revdelta", "revision", "RevisionLCS",
    "shelvefiledata", "stream", "streamcomponents", "streamdata", "streamdata_stats",
    "streamdatahistory", "streamxref", "task_files", "task_plugin_xref", "taskfiledata",
    "workspace_change", "workspace_changeitem2", "workspace_changeitemaction"};
static_assert(std::size(kKnownTableNames) == 57);

bool IsKnownTable(const std::string& shortName) {
  for (const char* known : kKnownTableNames) {
    if (VCM::CompareNoCase(shortName, known) == 0) return true;
  }
  static const std::vector<TCatalogueEntry> systemTables = GetRecordTableCatalogue();
  for (const TCatalogueEntry& table : systemTables) {
    if (VCM::CompareNoCase(shortName, table.StoredName) == 0) return true;
  }
  return false;
}

// The table that holds a binary table's fragments is named after it with this suffix.
constexpr const char kFragmentSuffix[] = "_frags";

std::int64_t Seconds(Platform::IClock& clock) { return clock.MonotonicMilliseconds() / 1000; }

}  // namespace

CDatabaseODBC::CDatabaseODBC() : CDatabaseODBC(SqlDialect::ODBC) {}

CDatabaseODBC::CDatabaseODBC(SqlDialect dialect, Platform::IClock& clock)
    : CDatabaseAbstractCached([&clock] { return clock.MonotonicMilliseconds() / 1000; }),
      CSQLGenerator(dialect),
      m_clock(&clock) {
  RegisterCachedDatabase(this);
}

CDatabaseODBC::~CDatabaseODBC() {
  UnregisterCachedDatabase(this);
  if (m_pool == nullptr) return;
  // Its session ends, and the server lock with it.
  if (m_serverLock != nullptr) FreeDBHandle(m_serverLock);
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
  while (!m_pool->Connections.empty()) FreeDBHandle(m_pool->Connections.begin()->second.Handle);
  while (!m_pool->Retired.empty()) FreeDBHandle(m_pool->Retired.begin()->second);
  while (!m_pool->Kept.empty()) FreeDBHandle(m_pool->Kept.back());
}

// ---- opening ------------------------------------------------------------------------------------

std::string CDatabaseODBC::BuildConnectionString(const CConnectionSettings& settings) {
  std::string text;
  for (std::int32_t i = 0; i < settings.GetCount(); ++i) {
    const std::string& key = settings.GetKeyAt(i);
    if (VCM::CompareNoCase(key, "type") == 0 || VCM::CompareNoCase(key, "prefix") == 0) continue;
    std::string value = settings.GetValueAt(i);
    // A value holding a separator goes in braces: ";" would end the pair, and "," ends a
    // value for the trace's password mask.
    if (value.find_first_of(";,") != std::string::npos &&
        !(value.starts_with('{') && value.ends_with('}'))) {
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
  m_serverName = settings.Lookup("server", value) ? value : std::string();
  if (settings.Lookup("port", value) && !value.empty()) m_serverName += ":" + value;
  VCM::Printf(m_serverPlace, ODBCMessages::kServerPlace, m_serverName.c_str(),
              m_databaseName.c_str());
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
  OdbcHandle connection = GetConnection();
  m_pool->InsertReturnsId =
      GetDialect() == SqlDialect::MySQL && AnswersInsertReturning(connection);
  Pools().push_back(m_pool);
  // A read-only database is read as it stands: its tables are opened without the catalogue.
  if (!IsReadOnly()) CreateCatalogue();
  return true;
}

void CDatabaseODBC::CreateCatalogue() {
  const std::vector<std::string> statements = BuildCatalogueStatements();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (DoesTableExist(nullptr, kCatalogueTables[i])) continue;
    try {
      CODBCStatement statement;
      statement.ExecuteDirect(nullptr, GetConnection(), statements[i]);
    } catch (const EDatabaseError&) {
      // Another process may have made the table since the lookup; only a table still missing
      // is a failure.
      if (!DoesTableExist(nullptr, kCatalogueTables[i])) throw;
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

std::uint32_t CDatabaseODBC::GetLogSerialNo() { return 1; }
void CDatabaseODBC::SetLogSerialNo(std::uint32_t /*serial*/) {}
bool CDatabaseODBC::GetFileTime(timespec& /*time*/) { return false; }
std::uint32_t CDatabaseODBC::GetChangeCounter() { return 0; }

std::string CDatabaseODBC::ServerLockName() const {
  std::string name = std::string(ODBCMessages::kServerLockPrefix) + m_databaseName + "." + m_prefix;
  if (name.size() <= kServerLockNameLimit) return name;
  VCM::CSHA1Hash hash;
  const std::string both = m_databaseName + "." + m_prefix;
  hash.Update(reinterpret_cast<const std::uint8_t*>(both.data()), both.size());
  const VCM::CSHA1Hash::Digest& digest = hash.Finish();
  return std::string(ODBCMessages::kServerLockPrefix) +
         VCM::ToHexString(digest.data(), digest.size());
}

std::optional<std::string> CDatabaseODBC::ServerLockLoss() {
  try {
    CODBCStatement statement;
    statement.Prepare(nullptr, m_serverLock, true, ODBCMessages::kServerLockOwner, 1);
    statement.BindText(1, ServerLockName());
    // 1: this session holds it; 0: another one; NULL (read as 0): nobody.
    if (statement.Fetch() && statement.GetInt(1) == 1) return std::nullopt;
    return std::string(ODBCMessages::kServerLockNotHeld);
  } catch (const EConnectionLost& gone) {
    return gone.GetMessageText();
  }
}

bool CDatabaseODBC::HoldForServer(std::string& reason) {
  if (GetDialect() != SqlDialect::MySQL) return true;
  if (m_serverLock != nullptr) {
    // The driver may not know yet that the session is gone (killed, or the database server
    // restarted): the database server is asked. A session that is gone took its lock along,
    // and one that holds it no more lets it go: it is taken again on a new one.
    if (!ServerLockLoss()) return true;
    FreeDBHandle(m_serverLock);
    m_serverLock = nullptr;
  }
  const std::string name = ServerLockName();
  OdbcHandle connection = Connect();
  std::int32_t held = 0;
  try {
    CODBCStatement statement;
    statement.ExecuteDirect(nullptr, connection, ODBCMessages::kKeepServerLockSession);
    statement.Prepare(nullptr, connection, true, ODBCMessages::kTakeServerLock, 1);
    statement.BindText(1, name);
    // 1: taken; 0: another session holds it; NULL (read as 0): an error.
    held = statement.Fetch() ? statement.GetInt(1) : 0;
  } catch (const EDatabaseError&) {
    FreeDBHandle(connection);
    throw;
  }
  if (held == 1) {
    m_serverLock = connection;
    m_holdsForServer = true;
    return true;
  }
  FreeDBHandle(connection);
  VCM::Printf(reason, ODBCMessages::kDatabaseInUse, m_databaseName.c_str(), m_serverName.c_str(),
              name.c_str());
  return false;
}

CDatabase::EServerHold CDatabaseODBC::WatchServerHold(std::string& reason) {
  if (GetDialect() != SqlDialect::MySQL || !m_holdsForServer) return EServerHold::kHeld;
  const std::string name = ServerLockName();
  // Lost at an earlier look that could not take it again, unless a session holds it now.
  std::string how = ODBCMessages::kServerLockNotHeld;
  if (m_serverLock != nullptr) {
    try {
      const std::optional<std::string> loss = ServerLockLoss();
      if (!loss) return EServerHold::kHeld;
      how = *loss;
    } catch (const EDatabaseError& error) {
      // The session may hold it still: letting its connection go would give the lock away.
      reason = error.GetMessageText();
      return EServerHold::kUnknown;
    }
    // Whatever that session held went with it, or goes now.
    FreeDBHandle(m_serverLock);
    m_serverLock = nullptr;
  }
  std::string lost;
  VCM::Printf(lost, ODBCMessages::kServerLockLost, name.c_str(), how.c_str());
  try {
    if (HoldForServer(reason)) {
      reason = lost;
      return EServerHold::kTakenAgain;
    }
    reason = lost + "; " + reason;
    return EServerHold::kTakenByOther;
  } catch (const EDatabaseError& error) {
    reason = lost + "; " + error.GetMessageText();
    return EServerHold::kUnknown;
  }
}

CTablePeer* CDatabaseODBC::CreateTablePeer(CTable& table) {
  return new CTablePeerODBC(*this, table);
}

CTransactionPeer* CDatabaseODBC::CreateTransactionPeer(std::uint32_t /*timeoutMs*/) {
  return new CTransactionPeerODBC(*this);
}

std::string CDatabaseODBC::QualifiedName(const std::string& name) const {
  if (GetDialect() == SqlDialect::MySQL || m_schema.empty()) return name;
  return m_schema + "." + name;
}

// ---- dump and restore ---------------------------------------------------------------------------

std::string CDatabaseODBC::CatalogueTable(const char* name) const {
  return (m_schema.empty() ? std::string() : QuoteName(m_schema) + ".") + name;
}

bool CDatabaseODBC::GetNextExportTable(void*& state, std::string& name, bool& revisionTable,
                                       CTableExportPeer*& exportPeer,
                                       CArray<TSchemaField>& fields,
                                       CArray<TSchemaIndex>& indexes) {
  exportPeer = nullptr;
  OdbcHandle connection = GetConnection();
  if (state == nullptr) {
    // The whole list first: the prefix decides which rows belong to this database, compared
    // here rather than by LIKE, in which the "_" of every prefix would match any character.
    auto walk = std::make_unique<TExportWalk>();
    CODBCStatement tables;
    tables.Prepare(nullptr, connection, true,
                   "SELECT " + QuoteName("name") + "," + QuoteName("isbinary") + "," +
                       QuoteName("isautoinc") + " FROM " + CatalogueTable(kCatalogueTables[0]));
    while (tables.Fetch()) {
      TExportWalk::TEntry entry;
      entry.FullName = tables.GetText(1);
      entry.Binary = tables.GetInt(2) != 0;
      entry.AutoIncrement = tables.GetInt(3) != 0;
      if (!m_prefix.empty()) {
        if (entry.FullName.size() < m_prefix.size() ||
            VCM::CompareNoCase(std::string_view(entry.FullName).substr(0, m_prefix.size()),
                               m_prefix) != 0) {
          continue;
        }
        entry.ShortName = entry.FullName.substr(m_prefix.size());
      } else {
        entry.ShortName = entry.FullName;
      }
      if (!IsKnownTable(entry.ShortName)) continue;
      walk->Tables.push_back(std::move(entry));
    }
    std::stable_sort(walk->Tables.begin(), walk->Tables.end(),
                     [](const TExportWalk::TEntry& a, const TExportWalk::TEntry& b) {
                       return a.ShortName < b.ShortName;
                     });
    state = walk.release();
  }
  auto* walk = static_cast<TExportWalk*>(state);
  if (walk->Next >= walk->Tables.size()) {
    delete walk;
    state = nullptr;
    return false;
  }
  const TExportWalk::TEntry& entry = walk->Tables[walk->Next++];
  name = entry.ShortName;
  revisionTable = entry.Binary;
  // The name goes into statement texts: building a catalogue statement refuses any name outside
  // the allowed set before anything else is built from it.
  BuildSelectSchemaTable(entry.FullName, m_schema);

  // A binary table has no schema of its own to hand on: the lists come back empty rather than
  // holding the previous table's.
  fields.RemoveAll();
  indexes.RemoveAll();
  if (!revisionTable) {
    CODBCStatement rows;
    rows.Prepare(nullptr, connection, true,
                 "SELECT " + QuoteName("name") + "," + QuoteName("type") + "," +
                     QuoteName("options") + " FROM " + CatalogueTable(kCatalogueTables[1]) +
                     " WHERE " + QuoteName("tbname") + "=? ORDER BY " + QuoteName("fieldno"));
    rows.BindText(1, entry.FullName);
    while (rows.Fetch()) {
      TSchemaField field;
      field.Name = rows.GetText(1);
      field.Type = static_cast<FieldType>(rows.GetInt(2) & 0xFF);
      // All 32 bits: some text fields carry options above bit 15.
      field.Options = static_cast<std::uint32_t>(rows.GetInt(3));
      fields.Add(std::move(field));
    }
    std::string columns = QuoteName("duplicates") + "," + QuoteName("fldcount");
    for (std::int32_t k = 0; k < kMaxIndexFields; ++k) {
      columns += "," + QuoteName("fld" + std::to_string(k));
    }
    rows.Prepare(nullptr, connection, true,
                 "SELECT " + columns + " FROM " + CatalogueTable(kCatalogueTables[2]) + " WHERE " +
                     QuoteName("tbname") + "=? ORDER BY " + QuoteName("indexno"));
    rows.BindText(1, entry.FullName);
    while (rows.Fetch()) {
      TSchemaIndex index;
      index.Duplicates = rows.GetInt(1) != 0 ? 1 : 0;
      const std::int32_t count = rows.GetInt(2);
      if (count < 0 || count > kMaxIndexFields) {
        std::string text;
        throw EDatabaseError(entry.FullName,
                             VCM::Printf(text, ODBCMessages::kBadCatalogueKeyCount,
                                         static_cast<int>(count)));
      }
      for (std::int32_t k = 0; k < count; ++k) {
        index.Fields.Add(static_cast<std::uint16_t>(rows.GetInt(3 + k)));
      }
      indexes.Add(std::move(index));
    }
    // The column names go into the peer's ORDER BY and the MAX below: the insert text's name
    // checks refuse any outside the allowed set.
    BuildImportInsert(entry.FullName, fields);
  }
  std::uint32_t highest = 0;
  if (entry.AutoIncrement) {
    // GetAt: an auto-increment table without fields is refused (EArrayIndexOutOfRange).
    CODBCStatement maximum;
    maximum.Prepare(nullptr, connection, true,
                    "SELECT MAX(" + QuoteName(fields.GetAt(0).Name) + ") FROM " +
                        QuoteName(QualifiedName(entry.FullName)));
    if (maximum.Fetch()) highest = static_cast<std::uint32_t>(maximum.GetInt(1));
  }
  CArray<std::uint16_t> keyFields;
  if (!indexes.IsEmpty()) keyFields = indexes[0].Fields;
  // A record table without fields has nothing to dump and gets no peer.
  if (revisionTable || !fields.IsEmpty()) {
    exportPeer = new CTableExportPeerODBC(*this, entry.FullName, revisionTable, fields, keyFields,
                                          entry.AutoIncrement, highest);
  }
  return true;
}

CTableImportPeer* CDatabaseODBC::CreateImportPeer(CTransaction* transaction,
                                                  const std::string& tableName,
                                                  bool revisionTable,
                                                  const CArray<TSchemaField>& fields,
                                                  const CArray<TSchemaIndex>& indexes,
                                                  bool usesAutoIncrement,
                                                  std::uint32_t /*nextAutoIncValue*/) {
  // The dump's key values are inserted as they are: the next auto-increment value follows.
  // The dump's name is checked by itself too: an empty one would name the prefix alone.
  BuildSelectSchemaTable(tableName, m_schema);
  return new CTableImportPeerODBC(*this, transaction, m_prefix + tableName, revisionTable, fields,
                                  indexes, usesAutoIncrement);
}

std::vector<std::string> CDatabaseODBC::ListTables(OdbcHandle connection, bool mustList) {
  std::vector<std::string> names;
  const auto unlisted = [&](std::int16_t handleType, OdbcHandle handle) {
    if (!mustList) return names;
    bool lost = false;
    std::string text =
        GetODBCErrorText(ODBCMessages::kLabelTables, handleType, handle, nullptr, nullptr, &lost);
    if (text.empty()) text = ODBCMessages::kLabelTables;
    if (lost) throw EConnectionLost(VDB::Messages::kNoTableName, std::move(text));
    throw EDatabaseError(VDB::Messages::kNoTableName, std::move(text));
  };
  SQLHSTMT statement = nullptr;
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement))) {
    return unlisted(SQL_HANDLE_DBC, connection);
  }
  struct TFree {
    SQLHSTMT Handle;
    ~TFree() { SQLFreeStmt(Handle, SQL_DROP); }
  } freeOnExit{statement};
  // The database's own tables: its catalogue on MySQL, its schema elsewhere.
  std::u16string catalogue = Wide(m_databaseName);
  std::u16string schema = Wide(m_schema);
  const bool mySql = GetDialect() == SqlDialect::MySQL;
  if (!Succeeded(SQLTablesW(statement, catalogue.empty() ? nullptr : WidePointer(catalogue),
                            static_cast<SQLSMALLINT>(catalogue.size()),
                            mySql || schema.empty() ? nullptr : WidePointer(schema),
                            mySql ? 0 : static_cast<SQLSMALLINT>(schema.size()), nullptr, 0,
                            nullptr, 0))) {
    return unlisted(SQL_HANDLE_STMT, statement);
  }
  const auto text = [&](SQLUSMALLINT column) { return CatalogueText(statement, column); };
  while (Succeeded(SQLFetch(statement))) {
    const std::string name = text(3);
    if (text(4) != "TABLE") continue;
    // Case-sensitive, unlike the dump's walk: another database's tables whose prefix differs
    // only in case stay. Only the prefix followed by one of the system's tables (or its
    // fragment store) is this database's: the prefix of another database may begin with this
    // one ("r_a_" and "r_a_b_"), and a table the system does not know is not ours to drop.
    if (!name.starts_with(m_prefix)) continue;
    std::string_view shortName = std::string_view(name).substr(m_prefix.size());
    if (!IsKnownTable(std::string(shortName)) && shortName.ends_with(kFragmentSuffix)) {
      shortName.remove_suffix(std::string_view(kFragmentSuffix).size());
    }
    if (!IsKnownTable(std::string(shortName))) continue;
    names.push_back(name);
  }
  return names;
}

void CDatabaseODBC::DeleteCatalogueRows(OdbcHandle connection, const std::string& name) {
  // Rows of exactly this name: the value is bound, and compared as the catalogue's collation
  // compares (another table whose name differs only in case keeps its rows where that
  // collation respects case).
  for (std::size_t i = 0; i < std::size(kCatalogueTables); ++i) {
    CODBCStatement statement;
    statement.Prepare(nullptr, connection, false,
                      "DELETE FROM " + CatalogueTable(kCatalogueTables[i]) + " WHERE " +
                          QuoteName(i == 0 ? "name" : "tbname") + "=?");
    statement.BindText(1, name);
    statement.Execute();
  }
}

void CDatabaseODBC::DropWholeTable(OdbcHandle connection, const std::string& name,
                                   bool withCatalogueRows) {
  // The name check refuses a name outside the allowed set before anything is dropped.
  BuildSelectSchemaTable(name, m_schema);
  CODBCStatement statement;
  statement.ExecuteDirect(nullptr, connection, "DROP TABLE " + QuoteName(QualifiedName(name)));
  if (withCatalogueRows) DeleteCatalogueRows(connection, name);
}

void CDatabaseODBC::DropTable(CTransaction* transaction) {
  OdbcHandle connection = GetHandle(transaction);
  for (const std::string& name : ListTables(connection)) DropWholeTable(connection, name, true);
}

bool CDatabaseODBC::HoldsTables(CTransaction* transaction) {
  return ReadWithConnection(
      transaction, [&](OdbcHandle connection) { return !ListTables(connection, true).empty(); });
}

CDatabase::RestoreScope CDatabaseODBC::GetRestoreScope() const {
  // MySQL commits at every CREATE, DROP and RENAME TABLE; SQL Server keeps them in the
  // transaction. Of another server nothing is known: its tables commit one by one, as ever.
  switch (GetDialect()) {
    case SqlDialect::MySQL: return RestoreScope::StagedTables;
    case SqlDialect::SQLServer: return RestoreScope::OneTransaction;
    default: return RestoreScope::TableByTable;
  }
}

void CDatabaseODBC::DropNamedTable(CTransaction* transaction, const std::string& name) {
  OdbcHandle connection = GetHandle(transaction);
  const std::string table = m_prefix + name;
  BuildSelectSchemaTable(table, m_schema);
  for (const std::string& each : {table, table + kFragmentSuffix}) {
    if (DoesTableExist(transaction, each)) DropWholeTable(connection, each, false);
  }
  DeleteCatalogueRows(connection, table);
}

void CDatabaseODBC::ReplaceWithStagedTables(CTransaction* transaction,
                                            const std::vector<std::string>& names) {
  VCM_ASSERT(GetRestoreScope() == RestoreScope::StagedTables);
  OdbcHandle connection = GetHandle(transaction);
  const std::vector<std::string> held = ListTables(connection);
  // One RENAME TABLE moves every table the dump replaces out of the way and every staged table
  // into its place: MySQL makes all of its renames or none.
  std::string renames;
  const auto rename = [&](const std::string& from, const std::string& to) {
    renames += renames.empty() ? "RENAME TABLE " : ",";
    renames += QuoteName(QualifiedName(from)) + " TO " + QuoteName(QualifiedName(to));
  };
  std::vector<std::string> retired;
  std::vector<std::string> replaced;
  for (const std::string& name : names) {
    for (const std::string_view suffix : {std::string_view(), std::string_view(kFragmentSuffix)}) {
      const std::string staged = m_prefix + RestoreStagingName(name) + std::string(suffix);
      const std::string final = m_prefix + name + std::string(suffix);
      BuildSelectSchemaTable(staged, m_schema);
      BuildSelectSchemaTable(final, m_schema);
      if (!DoesTableExist(transaction, staged)) continue;
      if (DoesTableExist(transaction, final)) {
        const std::string old = m_prefix + "$old" + RestoreStagingName(name) + std::string(suffix);
        BuildSelectSchemaTable(old, m_schema);
        if (DoesTableExist(transaction, old)) DropWholeTable(connection, old, false);
        rename(final, old);
        retired.push_back(old);
      }
      rename(staged, final);
      replaced.push_back(final);
    }
  }
  if (!renames.empty()) {
    CODBCStatement statement;
    statement.ExecuteDirect(nullptr, connection, renames);
  }
  // What the database held goes: the tables moved out of the way, and those the dump lacks.
  for (const std::string& old : retired) DropWholeTable(connection, old, false);
  for (const std::string& name : held) {
    if (std::find(replaced.begin(), replaced.end(), name) == replaced.end()) {
      DropWholeTable(connection, name, true);
    }
  }
  // The catalogue rows of each restored table take its name in place of the staged one.
  for (const std::string& name : names) {
    const std::string final = m_prefix + name;
    DeleteCatalogueRows(connection, final);
    for (std::size_t i = 0; i < std::size(kCatalogueTables); ++i) {
      const std::string column = QuoteName(i == 0 ? "name" : "tbname");
      CODBCStatement statement;
      statement.Prepare(nullptr, connection, false,
                        "UPDATE " + CatalogueTable(kCatalogueTables[i]) + " SET " + column +
                            "=? WHERE " + column + "=?");
      statement.BindText(1, final);
      statement.BindText(2, m_prefix + RestoreStagingName(name));
      statement.Execute();
    }
  }
}

// ---- connections --------------------------------------------------------------------------------

OdbcHandle CDatabaseODBC::GetConnection() {
  VCM_ASSERT(m_pool != nullptr);
  const std::uint64_t owner = GetOwnerThreadId();
  ReachabilityChanges changes;
  OdbcHandle connection = nullptr;
  try {
    VCM::CCriticalSectionGuard guard(m_pool->Lock);
    connection = OwnerConnection(owner, changes);
  } catch (const EBaseException&) {
    Report(changes);
    throw;
  }
  Report(changes);
  return connection;
}

OdbcHandle CDatabaseODBC::OwnerConnection(std::uint64_t owner, ReachabilityChanges& changes) {
  const std::int64_t now = m_clock->MonotonicMilliseconds();
  const auto found = m_pool->Connections.find(owner);
  if (found != m_pool->Connections.end()) {
    TOwnerConnection& entry = found->second;
    const std::uint64_t losses = ConnectionLossCount();
    if (entry.LossesSeen == losses && now - entry.UsedAtMs <= CODBCConnectionPool::kIdleCheckMs) {
      entry.UsedAtMs = now;
      return entry.Handle;
    }
    if (IsAlive(entry.Handle)) {
      entry.LossesSeen = losses;
      entry.UsedAtMs = now;
      return entry.Handle;
    }
    // Gone with the server or the network: the others made before may be gone too. One made
    // before the last outage began was gone with it.
    NoteConnectionLoss();
    const bool sinceLastOutage = entry.Outages == m_pool->Outages;
    RetireConnection(found);
    if (sinceLastOutage) NoteUnreachable(ODBCMessages::kConnectionGone, changes);
  }
  OdbcHandle connection = MakeConnection(changes);
  m_pool->Connections[owner] =
      TOwnerConnection{connection, now, ConnectionLossCount(), m_pool->Outages};
  return connection;
}

bool CDatabaseODBC::IsAlive(OdbcHandle connection) {
  SQLUINTEGER dead = SQL_CD_TRUE;
  return Succeeded(SQLGetConnectAttrW(connection, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
         dead == SQL_CD_FALSE;
}

void CDatabaseODBC::RetireConnection(std::map<std::uint64_t, TOwnerConnection>::iterator entry) {
  OdbcHandle connection = entry->second.Handle;
  for (std::list<TCachedStatement>* generation : {&m_pool->Newer, &m_pool->Older}) {
    for (auto cached = generation->begin(); cached != generation->end();) {
      if (cached->Connection == connection) {
        Trace().Printf(ODBCMessages::kTraceCacheFree, TraceThreadId(), cached->Statement, __LINE__);
        SQLFreeHandle(SQL_HANDLE_STMT, cached->Statement);
        cached = generation->erase(cached);
      } else {
        ++cached;
      }
    }
  }
  m_pool->Retired.emplace(entry->first, connection);
  m_pool->Connections.erase(entry);
}

bool CDatabaseODBC::IsRetired(OdbcHandle connection) const {
  for (const auto& [owner, retired] : m_pool->Retired)
    if (retired == connection) return true;
  return false;
}

void CDatabaseODBC::NoteUnreachable(const std::string& reason, ReachabilityChanges& changes) {
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  if (!m_pool->Reached || m_pool->Outage) return;
  m_pool->Outage = true;
  ++m_pool->Outages;
  std::string text;
  changes.push_back({false, VCM::Printf(text, ODBCMessages::kServerUnreachable,
                                        m_serverPlace.c_str(), reason.c_str())});
}

void CDatabaseODBC::NoteReached(ReachabilityChanges& changes) {
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  m_pool->Reached = true;
  if (!m_pool->Outage) return;
  m_pool->Outage = false;
  std::string text;
  changes.push_back({true, VCM::Printf(text, ODBCMessages::kServerReachedAgain, m_serverPlace.c_str())});
}

void CDatabaseODBC::Report(const ReachabilityChanges& changes) {
  for (const TReachabilityChange& change : changes) ReportReachability(change.Reachable, change.Text);
}

OdbcHandle CDatabaseODBC::GetHandle(CTransaction* transaction) {
  if (transaction == nullptr) return GetConnection();
  auto* peer = dynamic_cast<CTransactionPeerODBC*>(transaction->GetPeer());
  VCM_ASSERT(peer != nullptr);
  return peer->GetHandle();
}

OdbcHandle CDatabaseODBC::Connect() {
  ReachabilityChanges changes;
  OdbcHandle connection = nullptr;
  try {
    connection = MakeConnection(changes);
  } catch (const EBaseException&) {
    Report(changes);
    throw;
  }
  Report(changes);
  return connection;
}

OdbcHandle CDatabaseODBC::MakeConnection(ReachabilityChanges& changes) {
  for (int attempt = 1;; ++attempt) {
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
    const SQLRETURN result = SQLDriverConnectW(connection, nullptr, WidePointer(text),
                                               static_cast<SQLSMALLINT>(text.size()), nullptr, 0,
                                               nullptr, SQL_DRIVER_NOPROMPT);
    // The trace never shows a password: every password key's value is masked.
    Trace().Printf(ODBCMessages::kTraceDriverConnect, TraceThreadId(), connection,
                   VCM::MaskPasswords(m_pool->ConnectionString).c_str(), result, __LINE__);
    if (!Succeeded(result)) {
      const std::string error =
          GetODBCErrorText(ODBCMessages::kLabelDriverConnect, SQL_HANDLE_DBC, connection);
      // No driver was asked (none installed, or it does not load): waiting does not mend that.
      const bool unavailable = IsDriverManagerFailure(SQL_HANDLE_DBC, connection);
      SQLFreeHandle(SQL_HANDLE_DBC, connection);
      if (unavailable) throw EBackEndUnavailable(VDB::Messages::kNoTableName, error);
      NoteUnreachable(error, changes);
      throw EDatabaseError(VDB::Messages::kNoTableName, error);
    }
    try {
      SetUpConnection(connection);
    } catch (const EConnectionLost& lost) {
      SQLDisconnect(connection);
      SQLFreeHandle(SQL_HANDLE_DBC, connection);
      // A connection the driver manager kept from before the server went away: ask again.
      if (attempt < kConnectAttempts) continue;
      NoteUnreachable(lost.GetMessage(), changes);
      throw;
    } catch (const EDatabaseError&) {
      SQLDisconnect(connection);
      SQLFreeHandle(SQL_HANDLE_DBC, connection);
      throw;
    }
    NoteReached(changes);
    return connection;
  }
}

void CDatabaseODBC::SetUpConnection(OdbcHandle connection) {
  if (GetDialect() != SqlDialect::MySQL) return;
  CODBCStatement statement;
  statement.ExecuteDirect(nullptr, connection, ODBCMessages::kMySQLSessionSettings);
}

bool CDatabaseODBC::KeepsTransactionConnections() const {
  return GetDialect() == SqlDialect::MySQL;
}

void CDatabaseODBC::SetAutocommit(OdbcHandle connection, bool on) {
  const SQLRETURN result =
      SQLSetConnectAttr(connection, SQL_ATTR_AUTOCOMMIT,
                        reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF),
                        SQL_IS_UINTEGER);
  if (!Succeeded(result)) {
    throw EDatabaseError(VDB::Messages::kNoTableName,
                         GetODBCErrorText(ODBCMessages::kLabelAutocommit, SQL_HANDLE_DBC,
                                          connection));
  }
}

OdbcHandle CDatabaseODBC::TakeTransactionConnection() {
  VCM_ASSERT(m_pool != nullptr);
  for (;;) {
    OdbcHandle connection = nullptr;
    {
      VCM::CCriticalSectionGuard guard(m_pool->Lock);
      if (m_pool->Kept.empty()) break;
      connection = m_pool->Kept.back();
      m_pool->Kept.pop_back();
      m_pool->Lent.push_back(connection);
    }
    try {
      // The session a new connection has: whatever the last transaction changed of it goes.
      // The statement is also what finds a connection that went away while it was kept.
      SetUpConnection(connection);
      // The driver answers this from what the server last said, without asking it again.
      SQLUINTEGER autocommit = SQL_AUTOCOMMIT_ON;
      if (!Succeeded(SQLGetConnectAttrW(connection, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr)) ||
          autocommit != SQL_AUTOCOMMIT_OFF) {
        SetAutocommit(connection, false);
      }
      return connection;
    } catch (const EConnectionLost&) {
      // Gone while it was kept (the server restarted, or ended the session): the next one.
      FreeDBHandle(connection);
    } catch (const EDatabaseError&) {
      FreeDBHandle(connection);
      throw;
    }
  }
  OdbcHandle connection = Connect();
  try {
    SetAutocommit(connection, false);
  } catch (const EDatabaseError&) {
    FreeDBHandle(connection);
    throw;
  }
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  m_pool->Lent.push_back(connection);
  return connection;
}

void CDatabaseODBC::GiveBackTransactionConnection(OdbcHandle connection) {
  // Nothing the ended transaction's peers prepared stays on it but what they gave the
  // statement cache.
  CODBCStatement::FreeHeldStatements(connection);
  bool keep = false;
  for (;;) {
    // The statements the cache let go while the connection was lent are freed here, by the
    // thread that has the connection, until none is left.
    std::vector<OdbcHandle> deferred;
    {
      VCM::CCriticalSectionGuard guard(m_pool->Lock);
      for (auto entry = m_pool->Deferred.find(connection); entry != m_pool->Deferred.end();
           entry = m_pool->Deferred.find(connection)) {
        deferred.push_back(entry->second);
        m_pool->Deferred.erase(entry);
      }
      if (deferred.empty()) {
        // Only a connection a transaction took is ever kept (never an owner's or the server
        // lock's).
        const auto lent = std::find(m_pool->Lent.begin(), m_pool->Lent.end(), connection);
        VCM_ASSERT(lent != m_pool->Lent.end());
        m_pool->Lent.erase(lent);
        if (KeepsTransactionConnections() &&
            m_pool->Kept.size() < CODBCConnectionPool::kKeptLimit) {
          m_pool->Kept.push_back(connection);
          keep = true;
        }
        break;
      }
    }
    for (OdbcHandle statement : deferred) {
      Trace().Printf(ODBCMessages::kTraceCacheFree, TraceThreadId(), statement, __LINE__);
      SQLFreeHandle(SQL_HANDLE_STMT, statement);
    }
  }
  if (keep) return;
  // It goes back to the driver manager, whose pool may hand it to a reader, with autocommit on;
  // a failure changes nothing here.
  SQLSetConnectAttr(connection, SQL_ATTR_AUTOCOMMIT,
                    reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER);
  FreeDBHandle(connection);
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
  std::erase_if(m_pool->Connections,
                [&](const auto& entry) { return entry.second.Handle == connection; });
  std::erase_if(m_pool->Retired, [&](const auto& entry) { return entry.second == connection; });
  std::erase(m_pool->Kept, connection);
  std::erase(m_pool->Lent, connection);
  m_pool->Deferred.erase(connection);
  // Its statement handles go with it: statements that still hold one hold none any more.
  CODBCStatement::ForgetHeldStatements(connection);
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
  if (found != m_pool->Connections.end()) FreeDBHandle(found->second.Handle);
  // The owner's peers are gone: no statement is left on its retired connections either.
  for (auto retired = m_pool->Retired.find(ownerId); retired != m_pool->Retired.end();
       retired = m_pool->Retired.find(ownerId))
    FreeDBHandle(retired->second);
}

std::string CDatabaseODBC::SearchPatternEscape(OdbcHandle connection) {
  return InfoText(connection, SQL_SEARCH_PATTERN_ESCAPE);
}

std::vector<CDatabaseODBC::TColumnInfo> CDatabaseODBC::ReadColumns(CTransaction* transaction,
                                                                  const CTable* table,
                                                                  const std::string& name) {
  return ReadWithConnection(transaction, [&](OdbcHandle connection) {
    return ReadColumnsOn(connection, table, name);
  });
}

std::vector<CDatabaseODBC::TColumnInfo> CDatabaseODBC::ReadColumnsOn(OdbcHandle connection,
                                                                    const CTable* table,
                                                                    const std::string& name) {
  SQLHSTMT statement = nullptr;
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement))) {
    ThrowODBCError(table, ODBCMessages::kLabelColumns, SQL_HANDLE_DBC, connection);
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
    bool lost = false;
    std::string text = GetODBCErrorText(ODBCMessages::kLabelColumns, SQL_HANDLE_STMT, statement,
                                        nullptr, nullptr, &lost);
    if (text.empty()) text = ODBCMessages::kLabelColumns;
    if (lost) throw EConnectionLost(table, std::move(text));
    throw EDatabaseError(table, std::move(text));
  };
  if (!Succeeded(result)) fail();
  const auto text = [&](SQLUSMALLINT column) { return CatalogueText(statement, column); };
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
  return ReadWithConnection(transaction, [&](OdbcHandle connection) {
    return LookUpTable(connection, name, schema);
  });
}

bool CDatabaseODBC::LookUpTable(OdbcHandle connection, const std::string& name,
                                std::string* schema) {
  // A failure answers "no such table", except a lost connection: that says nothing of the
  // table, and a caller that took it for a missing table would make one.
  const auto lostOrFalse = [&](std::int16_t handleType, OdbcHandle handle, const char* label,
                               std::string* text) {
    bool lost = false;
    std::string error = GetODBCErrorText(label, handleType, handle, nullptr, nullptr, &lost);
    if (lost) throw EConnectionLost(VDB::Messages::kNoTableName, std::move(error));
    if (text != nullptr) *text = std::move(error);
    return false;
  };
  SQLHSTMT statement = nullptr;
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement))) {
    return lostOrFalse(SQL_HANDLE_DBC, connection, ODBCMessages::kLabelTables, nullptr);
  }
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
    std::string error;
    lostOrFalse(SQL_HANDLE_STMT, statement, ODBCMessages::kLabelTables, &error);
    ServerTrace().Printf(ODBCMessages::kTraceTablesFailed, name.c_str(), error.c_str());
    return false;
  }
  for (;;) {
    result = SQLFetch(statement);
    if (!Succeeded(result)) break;
    if (CatalogueText(statement, 3) != name) continue;
    if (schema != nullptr) {
      const std::string owner = CatalogueText(statement, 2);
      *schema = owner.empty() ? m_schema : owner;
    }
    ServerTrace().Printf(ODBCMessages::kTraceTableExists, name.c_str());
    return true;
  }
  std::string error;
  if (result != SQL_NO_DATA) lostOrFalse(SQL_HANDLE_STMT, statement, ODBCMessages::kLabelFetch, &error);
  ServerTrace().Printf(ODBCMessages::kTraceTableFetchFailed, name.c_str(), error.c_str());
  return false;
}

// ---- transaction lock -----------------------------------------------------------------------------

void CDatabaseODBC::BeginShared() {
  const Platform::CStopwatch stopwatch(*m_clock);
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  while (m_exclusive) {
    // The holder's own request owner could only wait for itself: it fails as the wait would.
    if (VCM::IsOwnHold(m_exclusiveOwner) || stopwatch.ElapsedMilliseconds() > kSharedWaitMs) {
      throw ETimoutError(VDB::Messages::kNoTableName, ODBCMessages::kTransactionLockTimeout);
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
  m_exclusiveOwner = VCM::CurrentRequestOwner();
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
  m_exclusiveOwner = VCM::CurrentRequestOwner();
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
  if (IsRetired(connection)) {
    // Its connection is gone: nobody takes the statement again.
    Trace().Printf(ODBCMessages::kTraceCacheFree, TraceThreadId(), statement, __LINE__);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return;
  }
  Trace().Printf(ODBCMessages::kTraceCacheStatement, TraceThreadId(), connection, statement,
                 __LINE__);
  if (m_pool->Newer.size() >= CODBCConnectionPool::kRotateAt) DropOldStatements();
  m_pool->Newer.push_front(TCachedStatement{connection, statement, key});
}

void CDatabaseODBC::FreeCachedStatement(const TCachedStatement& entry) {
  if (std::find(m_pool->Lent.begin(), m_pool->Lent.end(), entry.Connection) != m_pool->Lent.end()) {
    // Its connection may be running a statement of its transaction on another thread, as long
    // as a lock wait lasts, and the driver frees a handle only with the connection to itself:
    // the transaction frees it when it gives the connection back.
    m_pool->Deferred.emplace(entry.Connection, entry.Statement);
    return;
  }
  Trace().Printf(ODBCMessages::kTraceCacheFree, TraceThreadId(), entry.Statement, __LINE__);
  SQLFreeHandle(SQL_HANDLE_STMT, entry.Statement);
}

void CDatabaseODBC::DropOldStatements() {
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  for (const TCachedStatement& entry : m_pool->Older) FreeCachedStatement(entry);
  m_pool->Older.clear();
  m_pool->Older.swap(m_pool->Newer);
}

void CDatabaseODBC::DropCachedStatements(const void* tablePeer) {
  if (m_pool == nullptr) return;
  VCM::CCriticalSectionGuard guard(m_pool->Lock);
  for (std::list<TCachedStatement>* generation : {&m_pool->Newer, &m_pool->Older}) {
    for (auto entry = generation->begin(); entry != generation->end();) {
      if (entry->Key.TablePeer == tablePeer) {
        FreeCachedStatement(*entry);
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
