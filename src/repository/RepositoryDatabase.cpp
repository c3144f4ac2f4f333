// CRepository: choosing and opening the repository database.
//
// Where the tables live, with DB the effective database name:
//   SQL Server settings       -> the shared SQL Server database, table prefix "r_<DB>_" with
//                                every "_" of DB doubled (DB made safe for SQL Server first);
//                                each open warns when read-committed snapshot isolation is off
//   else a MySQL server       -> the shared MySQL database, the same prefix
//     An existing repository whose prefix holds not even the table it opens first, while
//     "r_<DB>_" (DB as it stands, the prefix before "_" was doubled) does, opens there.
//   else local files, base "<data folder>r_<DB>" (folder texts used as they are):
//     only "<base>.tdf" exists -> the native engine, logs at "<log folder>r_<DB>"
//     "<base>.db" exists       -> SQLite (also when both files exist)
//     neither exists           -> refused by OpenDatabase; CreateDatabase creates the SQLite
//                                 file (never in the export mode)
// The export mode opens the database read-only ("readonly=1"): nothing is created or altered,
// and its transactions end by rolling back.

#include <filesystem>
#include <optional>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "vdb/CDatabase.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"

namespace KORVAN::VSM {

namespace {

using VDB::QuoteConnectionValue;

// Record cache by primary key, loaded whole on a lookup outside a transaction when stale.
constexpr std::uint32_t kFolderPermissionsCacheMode = 3;

bool FileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// A database name names a file in the data folder: it may not leave that folder.
bool IsSafeDatabaseName(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\") != std::string::npos ||
      name.find("..") != std::string::npos)
    return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// True when the application keeps its tables on SQL Server (SQL Server settings win over a
// MySQL server).
bool UsesSQLServer(const CApplication& application) {
  std::string server, instance, schema, database, user, password;
  return application.GetSQLServerSettings(server, instance, schema, database, user, password);
}

// The connection string of the application's SQL database for the tables of repository `db`,
// or empty without SQL settings: under the repository's prefix name, or with `earlier` under
// the prefix name repositories were made with before every "_" was doubled.
std::string SQLConnectionString(const CApplication& application, const std::string& db,
                                bool earlier) {
  const auto prefixName = [&](bool sanitise) {
    return earlier ? "r_" + db : CApplication::RepositoryPrefixName(db, sanitise);
  };
  if (UsesSQLServer(application))
    return application.BuildSQLServerConnectionString(prefixName(true));
  if (application.HasMySQLServer())
    return application.BuildMySQLConnectionString(prefixName(false));
  return {};
}

}  // namespace

bool CRepository::OpenDatabase() { return OpenDatabaseAs(false); }

bool CRepository::CreateDatabase() { return OpenDatabaseAs(m_openMode != EOpenMode::kExport); }

std::string CRepository::ChooseConnectionString(bool create) const {
  std::string connection = ChooseDatabase(create);
  if (!connection.empty() && m_openMode == EOpenMode::kExport) connection += ";readonly=1";
  return connection;
}

std::string CRepository::ChooseDatabase(bool create) const {
  const std::string& db = GetEffectiveDatabaseName();
  if (!IsSafeDatabaseName(db)) return {};
  if (std::string sql = SQLConnectionString(m_application, db, false); !sql.empty()) return sql;

  const std::string prefix = "r_" + db;
  const std::string base = m_application.GetDataPath() + prefix;
  const std::string logBase = m_application.GetLogPath() + prefix;
  const bool native = FileExists(base + ".tdf");
  const bool sqlite = FileExists(base + ".db");
  if (native && !sqlite) {
    // No extension: the native engine adds its own.
    return "type=native;path=" + QuoteConnectionValue(base) +
           ";logpath=" + QuoteConnectionValue(logBase) + ";logtableops=1;logbindata=1";
  }
  // The SQLite back end adds ".db". Only a new repository's open may create the file: an
  // existing repository whose file is gone must not come back empty.
  if (!sqlite && !create) return {};
  return "type=sqlite;path=" + QuoteConnectionValue(base) + (create ? ";create=1" : "");
}

std::string CRepository::EarlierConnectionString() const {
  const std::string& db = GetEffectiveDatabaseName();
  if (!IsSafeDatabaseName(db)) return {};
  std::string earlier = SQLConnectionString(m_application, db, true);
  if (earlier == SQLConnectionString(m_application, db, false)) return {};
  // Read-only in the export mode, like the chosen prefix.
  if (!earlier.empty() && m_openMode == EOpenMode::kExport) earlier += ";readonly=1";
  return earlier;
}

std::unique_ptr<VDB::CDatabase> CRepository::OpenWhereTablesAre(const std::string& chosen,
                                                                const std::string& earlier) {
  auto database = VDB::CDatabase::CreateFromConnectionString(chosen);
  if (database == nullptr || earlier.empty()) return database;
  // The earlier prefix's tables are the repository's stored state, wherever its names may
  // meet another's: they are read where they are. Deciding only looks for a table (the export
  // mode writes nothing).
  const auto holdsTables = [](VDB::CDatabase& candidate) {
    VDB::CFolderPermissionsTable first(candidate);
    VDB::CTransaction transaction(candidate, VDB::CTransaction::kDefaultTimeoutMs);
    return TableExists(first, transaction);
  };
  if (holdsTables(*database)) return database;
  auto stored = VDB::CDatabase::CreateFromConnectionString(earlier);
  if (stored != nullptr && holdsTables(*stored)) return stored;
  return database;
}

bool CRepository::OpenDatabaseAs(bool create) {
  // A second open replaces what a first one left: the table objects go before their database,
  // and the repository is not open until it is initialised again.
  m_initialised.store(false, std::memory_order_release);
  DeleteTableObjects();
  m_database.reset();
  try {
    const std::string connection = ChooseConnectionString(create);
    // A new repository always takes its own prefix.
    if (!connection.empty())
      m_database =
          OpenWhereTablesAre(connection, create ? std::string() : EarlierConnectionString());
    if (m_database == nullptr) {
      ReportEvent(Event::E0056, GetName());
      return false;
    }
    // Without read-committed snapshot isolation SQL Server makes readers wait for writers: the
    // repository works, slower, so this only warns (on every open, in every mode).
    if (UsesSQLServer(m_application)) {
      const std::optional<bool> snapshot = m_database->IsReadCommittedSnapshotOn();
      if (snapshot.has_value() && !*snapshot) ReportEvent(Event::E0453, GetName());
    }
    CreateTableObjects();
    VDB::CTransaction transaction(*m_database, VDB::CTransaction::kDefaultTimeoutMs);
    if (!m_folderPermissionsTable->Open({}, &transaction)) {
      ReportEvent(Event::E0056, GetName());
      return false;  // the transaction ends uncommitted, which aborts it
    }
    if (m_folderPermissionsTable->GetPeer() != nullptr)
      m_folderPermissionsTable->GetPeer()->SetCacheMode(kFolderPermissionsCacheMode);
    if (m_openMode == EOpenMode::kExport)
      transaction.Abort();
    else
      transaction.Commit();
    return true;
  } catch (const EBaseException& error) {
    if (IsLeftToCaller(error)) throw;
    ReportEvent(Event::E0052, error.GetMessageText());
    return false;
  }
}

bool CRepository::IsLeftToCaller(const EBaseException& error) const {
  // A database busy or locked by another holder is no fault of the repository: the server's
  // opening tries again, so the failure goes to it unreported. The exporter reports it.
  return m_openMode != EOpenMode::kExport && dynamic_cast<const VDB::ETimoutError*>(&error);
}

}  // namespace KORVAN::VSM
