// CApplication: the server database. Choosing and building its connection string, creating a
// missing database from the templates, opening it, its sixteen tables, the configuration
// record, the default records and the default-password warnings.
//
// Server configuration record properties:
//   0  16-bit  file-type table version: 1 when created, +1 per server-wide file-type change
//   1  16-bit  set to 0 when the record is made and whenever the database is new
//   3  32-bit  server schema version; kServerSchemaVersion is current

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "server/CApplication.h"
#include "server/CUserContext.h"
#include "server/EventRows.h"
#include "server/Messages.h"
#include "server/MySQLServerAddress.h"
#include "server/PolicyTable.h"
#include "server/ServerTrace.h"
#include "vcm/CTrace.h"
#include "vcm/TIdentity.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb_xml/CXMLImport.h"

namespace KORVAN::VSM {

using VDB::QuoteConnectionValue;

namespace {

constexpr char kServerDatabaseName[] = "server";
constexpr std::uint32_t kServerSchemaVersion = 2;
constexpr std::uint16_t kPropFileTypeVersion = 0;
constexpr std::uint16_t kPropNewDatabase = 1;
constexpr std::uint16_t kPropSchemaVersion = 3;
// Nothing in this system sets the compatible-binaries option.
constexpr int kCompatibleBinaries = 0;
// The waits of a start whose database server does not answer (yet: a booting machine may start
// the server before its database), one before each further try: on SQL Server four of 30 s; on
// MySQL and MariaDB from 1 s, doubling up to 30 s, 151 s in all. A missing driver is not waited
// for, and a file database is opened once. A read-only start (the exporter, run by a user who
// waits for its answer) tries once and says why it failed.
constexpr std::uint32_t kSqlServerOpenWaitsMs[] = {30000, 30000, 30000, 30000};
constexpr std::uint32_t kMySQLOpenWaitsMs[] = {1000,  2000,  4000,  8000, 16000,
                                               30000, 30000, 30000, 30000};
constexpr std::uint32_t kFolderRightAllFolders = 0xFFFFFFFF;
constexpr std::uint32_t kFolderRightUpgradeBit = 0x2000;

// The sample users of the templates; each is warned about while it keeps the default password.
constexpr const char* kSampleUsers[] = {"SampleLead1", "SampleLead2", "SampleDev1", "SampleDev2"};

// The default policy set's flags, in the order they are stored, with policy 30 ("0", no
// password expiry) after the first twelve.
constexpr std::uint32_t kDefaultFlagsBefore[] = {
    Policy::kUserAdministration,       Policy::kPolicyAdministration,
    Policy::kRepositoryAdministration, Policy::kEventAdministration,
    Policy::kIssueAdministration,      Policy::kIssueUse,
    Policy::kFileTypeAdministration,   Policy::kChangesetAdministration,
    Policy::kViewLocalChangesets,      Policy::kConnectionAdministration,
    Policy::kScriptAdministration,     Policy::kNonlockableAccount};
constexpr std::uint32_t kDefaultFlagsAfter[] = {Policy::kTrackChangesOnServer,
                                                Policy::kMergeRuleAdministration,
                                                Policy::kProjectsUser,
                                                Policy::kProjectsAdministrator,
                                                Policy::kTaskUser,
                                                Policy::kTaskAdministrator};

// A table that failed to open without an exception of its own.
class ETableOpenFailed : public EBaseException {
 public:
  explicit ETableOpenFailed(std::string name) : m_name(std::move(name)) {}
  std::string GetMessageText() const override { return "Unable to open table " + m_name; }

 private:
  std::string m_name;
};

bool FileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The template database of a template entry: the name before its first "@" when that stands
// after the first character, else the name before its first ".xml".
std::string TemplateDatabaseName(const std::string& entry) {
  const std::size_t at = entry.find('@');
  if (at != std::string::npos && at > 0) return entry.substr(0, at);
  return entry.substr(0, entry.find(".xml"));
}

void AddFlag(VCM::CPropertyList& list, std::uint32_t policy) {
  const std::uint8_t on = 1;
  list.AddProperty(static_cast<std::uint16_t>(policy), &on, 1);
}

// A new SQLite database made from templates is restored under a temporary name (its path with
// this suffix) and takes its own name only when every template has been restored: a restore
// that fails half-way never leaves a database that a later start would take as existing.
constexpr char kRestoringSuffix[] = ".restoring";

// The files of the SQLite database at `base`: the blob file first, the main file (whose
// existence marks the database as existing) last.
std::vector<std::string> SQLiteFiles(const std::string& base) {
  return {base + "_blob.db", base + ".db"};
}

void RemoveRestoring(const std::string& base) {
  for (const std::string& file : SQLiteFiles(base + kRestoringSuffix)) {
    std::error_code error;
    std::filesystem::remove(file, error);
  }
}

// Gives the restored files their own names; false when a rename fails.
bool MoveRestored(const std::string& base) {
  const std::vector<std::string> from = SQLiteFiles(base + kRestoringSuffix);
  const std::vector<std::string> to = SQLiteFiles(base);
  for (std::size_t i = 0; i < from.size(); ++i) {
    std::error_code error;
    if (!std::filesystem::exists(from[i], error)) continue;
    std::filesystem::rename(from[i], to[i], error);
    if (error) {
      kServerTrace.Printf("Unable to rename restored database file '%s': %s\n", from[i].c_str(),
                          error.message().c_str());
      return false;
    }
  }
  return true;
}

// Aborts a transaction on a failure path without letting a second exception escape.
void AbortQuietly(std::unique_ptr<VDB::CTransaction>& transaction) {
  if (!transaction) return;
  try {
    transaction->Abort();
  } catch (const EBaseException& error) {
    kServerTrace.Printf("Abort after a failed initialisation failed: %s\n",
                        error.GetMessageText().c_str());
  }
  transaction.reset();
}

}  // namespace

// ---- connection strings ---------------------------------------------------------------------

std::string CApplication::BuildSQLServerConnectionString(std::string_view prefixName) const {
  std::string prefix(prefixName);
  VDB::SanitiseName(prefix);
  std::string text = "type=sqlserver;server=" + QuoteConnectionValue(m_sqlServer);
  if (VCM::CompareNoCase(m_sqlInstance, "n/a") != 0)
    text += ";instance=" + QuoteConnectionValue(m_sqlInstance);
  text += ";schema=" + QuoteConnectionValue(m_sqlSchema);
  text += ";Database=" + QuoteConnectionValue(m_sqlDatabase);
  if (!m_sqlUser.empty()) {
    text += ";username=" + QuoteConnectionValue(m_sqlUser);
    text += ";password=" + QuoteConnectionValue(m_sqlPassword);
  }
  text += ";prefix=" + QuoteConnectionValue(prefix + "_");
  text += ";compatbinaries=" + std::to_string(kCompatibleBinaries);
  return text;
}

std::string CApplication::BuildMySQLConnectionString(std::string_view prefixName) const {
  // A server with a port becomes the driver's two keys; a text that is no host (the base start
  // refuses one) goes to the driver as it stands.
  std::string server = "server=" + QuoteConnectionValue(m_mySqlServer);
  if (const std::optional<TMySQLServerAddress> address = ParseMySQLServerAddress(m_mySqlServer);
      address && address->Port != 0) {
    server = "server=" + QuoteConnectionValue(address->Host) +
             ";port=" + std::to_string(address->Port);
  }
  return "type=mysql;" + server + ";Database=" + QuoteConnectionValue(m_mySqlDatabase) +
         ";User=" + QuoteConnectionValue(m_mySqlUser) +
         ";Password=" + QuoteConnectionValue(m_mySqlPassword) +
         ";prefix=" + QuoteConnectionValue(std::string(prefixName) + "_");
}

// ---- choosing and creating the database -----------------------------------------------------

std::vector<std::string> CApplication::ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  if (folder.empty() || !std::filesystem::is_directory(folder, error)) return names;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool CApplication::IsTemplateEntry(const std::string& entry) {
  const std::size_t xml = entry.find(".xml");
  return xml != std::string::npos && xml > 0;
}

bool CApplication::ImportServerTemplates(bool sqlTarget) {
  // The SQLite databases restored under a temporary name, by their own base path.
  std::vector<std::string> restoring;
  const auto discard = [&restoring] {
    for (const std::string& base : restoring) RemoveRestoring(base);
  };
  for (const std::string& entry : ListFolder(m_templatesFolder)) {
    if (!IsTemplateEntry(entry)) continue;
    const std::string name = TemplateDatabaseName(entry);
    const std::string path = m_templatesFolder + "/" + entry;
    std::string target;
    if (!sqlTarget) {
      const std::string base = GetDataPath() + name;
      const bool restoringBase =
          std::find(restoring.begin(), restoring.end(), base) != restoring.end();
      // A database that exists already is restored into in place, as it always was.
      if (!restoringBase && !FileExists(base + ".db")) {
        RemoveRestoring(base);  // left by an earlier start that did not finish
        restoring.push_back(base);
      }
      const bool temporary =
          std::find(restoring.begin(), restoring.end(), base) != restoring.end();
      target = "type=sqlite;path=" + QuoteConnectionValue(temporary ? base + kRestoringSuffix : base);
    } else if (!m_sqlServer.empty()) {
      target = BuildSQLServerConnectionString(name);
    } else {
      target = BuildMySQLConnectionString(name);
    }
    // The trace masks the password value.
    if (sqlTarget)
      kServerTrace.Printf("Importing template database: input='%s',output='%s'\n", path.c_str(),
                          target.c_str());
    bool imported = false;
    try {
      // Without an importer of its own the server restores with the database XML restore.
      imported = m_templateImporter ? m_templateImporter(path, target)
                                    : VDB::CXMLImport().ImportFile(path, target);
    } catch (const EBaseException& error) {
      discard();
      ReportEvent(0, 0, 0, sqlTarget ? Event::E0578 : Event::E0580, path, error.GetMessageText());
      return false;
    }
    if (!imported) {
      discard();
      ReportEvent(0, 0, 0, sqlTarget ? Event::E0579 : Event::E0581, path);
      return false;
    }
  }
  for (const std::string& base : restoring) {
    if (!MoveRestored(base)) {
      discard();
      return false;
    }
  }
  return true;
}

bool CApplication::ChooseConnectionString(std::string& connection, bool& existed) {
  if (!ChooseDatabase(connection, existed)) return false;
  if (IsReadOnly()) connection += ";readonly=1";
  return true;
}

bool CApplication::ChooseDatabase(std::string& connection, bool& existed) {
  if (!m_sqlServer.empty()) {
    connection = BuildSQLServerConnectionString(kServerDatabaseName);
    return true;
  }
  if (!m_mySqlServer.empty()) {
    connection = BuildMySQLConnectionString(kServerDatabaseName);
    return true;
  }
  const std::string base = GetDataPath() + kServerDatabaseName;
  const std::string sqlite = "type=sqlite;path=" + QuoteConnectionValue(base) +
                             ";create=1;compatbinaries=" + std::to_string(kCompatibleBinaries);
  existed = true;
  if (FileExists(base + ".db")) {
    connection = sqlite;
  } else if (FileExists(base + ".tdf")) {
    connection = "type=native;path=" + QuoteConnectionValue(base) +
                 ";logpath=" + QuoteConnectionValue(GetLogPath() + kServerDatabaseName) +
                 ";nobinaries=1;create=1;logtableops=1";
  } else {
    // A read-only start makes no server.
    if (IsReadOnly()) return false;
    // A new server without SQL settings is always an SQLite server.
    existed = false;
    if (!ImportServerTemplates(false)) return false;
    connection = sqlite;
  }
  return true;
}

std::unique_ptr<VDB::CDatabase> CApplication::OpenServerDatabase(const std::string& connection) {
  std::span<const std::uint32_t> waits;
  if (IsReadOnly())
    ;
  else if (!m_sqlServer.empty())
    waits = kSqlServerOpenWaitsMs;
  else if (!m_mySqlServer.empty())
    waits = kMySQLOpenWaitsMs;
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      if (auto database = VDB::CDatabase::CreateFromConnectionString(connection)) return database;
    } catch (const VDB::EBackEndUnavailable& error) {
      // A missing driver does not pass: fail at once with its text.
      ReportEvent(0, 0, 0, Event::E0661, error.GetMessageText());
      break;
    } catch (const VDB::EDatabaseError& error) {
      ReportEvent(0, 0, 0, Event::E0661, error.GetMessageText());
    }
    if (attempt >= waits.size()) break;
    std::string text;
    ReportEvent(0, 0, 0, Event::E0661,
                VCM::Printf(text, Text::kDatabaseStartWait, waits[attempt] / 1000,
                            static_cast<int>(attempt + 2), static_cast<int>(waits.size() + 1)));
    m_clock.Sleep(waits[attempt]);
  }
  ReportEvent(0, 0, 0, Event::E0148);
  return nullptr;
}

// ---- tables ---------------------------------------------------------------------------------

std::array<VDB::CTable*, 16> CApplication::GetServerTables() const {
  return {m_repositoryTable.get(),    m_userTable.get(),
          m_eventTable.get(),         m_policySetTable.get(),
          m_scriptTable.get(),        m_issueTypeTable.get(),
          m_issueStateTable.get(),    m_issueActionTable.get(),
          m_issueFieldTable.get(),    m_issueFormTable.get(),
          m_issueFormCtrlTable.get(), m_xrcIssueTable.get(),
          m_mimeTable.get(),          m_serverConfigTable.get(),
          m_customActionTable.get(),  m_folderPermissionsTable.get()};
}

void CApplication::CreateTableObjects() {
  VDB::CDatabase& database = *m_database;
  m_repositoryTable = std::make_unique<VDB::CRepositoryTable>(database);
  m_userTable = std::make_unique<VDB::CUserTable>(database);
  m_eventTable = std::make_unique<VDB::CEventTable>(database);
  m_policySetTable = std::make_unique<VDB::CPolicySetTable>(database);
  m_scriptTable = std::make_unique<VDB::CScriptTable>(database);
  m_issueTypeTable = std::make_unique<VDB::CIssueTypeTable>(database);
  m_issueStateTable = std::make_unique<VDB::CIssueStateTable>(database);
  m_issueActionTable = std::make_unique<VDB::CIssueActionTable>(database);
  m_issueFieldTable = std::make_unique<VDB::CIssueFieldTable>(database);
  m_issueFormTable = std::make_unique<VDB::CIssueFormTable>(database);
  m_issueFormCtrlTable = std::make_unique<VDB::CIssueFormCtrlTable>(database);
  m_xrcIssueTable = std::make_unique<VDB::CXRCIssueTable>(database);
  m_mimeTable = std::make_unique<VDB::CMIMETable>(database);
  m_serverConfigTable = std::make_unique<VDB::CServerConfigTable>(database);
  m_customActionTable = std::make_unique<VDB::CCustomActionTable>(database);
  m_folderPermissionsTable = std::make_unique<VDB::CFolderPermissionsTable>(database);
}

void CApplication::DeleteTableObjects() {
  m_repositoryTable.reset();
  m_userTable.reset();
  m_eventTable.reset();
  m_policySetTable.reset();
  m_scriptTable.reset();
  m_issueTypeTable.reset();
  m_issueStateTable.reset();
  m_issueActionTable.reset();
  m_issueFieldTable.reset();
  m_issueFormTable.reset();
  m_issueFormCtrlTable.reset();
  m_xrcIssueTable.reset();
  m_mimeTable.reset();
  m_serverConfigTable.reset();
  m_customActionTable.reset();
  m_folderPermissionsTable.reset();
}

// ---- records --------------------------------------------------------------------------------

void CApplication::UpdateServerConfig(VDB::CTransaction& transaction, bool existed) {
  VDB::CIterator iterator(m_serverConfigTable.get(), VDB::CServerConfigTable::kIndexID,
                          &transaction);
  VDB::TServerConfigRecord record;
  if (!iterator.GetFirst(record, true)) {
    record.Identity = VCM::TIdentity::Generate();
    record.Props.SetUInt16(kPropFileTypeVersion, 1);
    record.Props.SetUInt16(kPropNewDatabase, 0);
    record.Props.SetUInt32(kPropSchemaVersion, kServerSchemaVersion);
    iterator.Add(record);
    return;
  }
  std::uint32_t version = 0;
  const bool hasVersion = record.Props.GetUInt32(kPropSchemaVersion, version);
  if (!hasVersion) version = 0;
  bool changed = false;
  if (!existed || record.Identity.IsNull()) {
    if (record.Identity.IsNull()) record.Identity = VCM::TIdentity::Generate();
    if (!existed) record.Props.SetUInt16(kPropNewDatabase, 0);
    changed = true;
  }
  if (version != kServerSchemaVersion) {
    record.Props.SetUInt32(kPropSchemaVersion, kServerSchemaVersion);
    changed = true;
  }
  if (changed) iterator.Update(record);
  iterator.Close();
  if (version < kServerSchemaVersion) UpgradeFolderPermissions(transaction);
}

void CApplication::CreateDefaultRecords(VDB::CTransaction& transaction) {
  VDB::CIterator users(m_userTable.get(), VDB::CUserTable::kIndexUserName, &transaction);
  VDB::TUserRecord admin;
  admin.UserName = "admin";
  const CUserContext::Digest digest =
      CUserContext::ComputeDigest(admin.UserName, GetSetupPassword());
  if (users.GetEqual(admin, true)) {
    // A template supplied the administrator: it gets the setup password, and no default
    // policy set is made.
    admin.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
    users.Update(admin);
    return;
  }
  admin = VDB::TUserRecord();
  admin.UserName = "admin";
  admin.Description = "Default Administrator";
  admin.nAccess = 0;
  admin.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
  users.Add(admin);

  VDB::TPolicySetRecord set;
  set.Name = "Default Policyset";
  set.Description = "Default values for all users";
  for (std::uint32_t policy : kDefaultFlagsBefore) AddFlag(set.PolicySet, policy);
  set.PolicySet.SetString(static_cast<std::uint16_t>(Policy::kPasswordExpiryDays), "0");
  for (std::uint32_t policy : kDefaultFlagsAfter) AddFlag(set.PolicySet, policy);
  VDB::CIterator sets(m_policySetTable.get(), VDB::CPolicySetTable::kIndexID, &transaction);
  sets.Add(set);
}

void CApplication::FindScriptsUser(VDB::CTransaction& transaction) {
  VDB::CIterator users(m_userTable.get(), VDB::CUserTable::kIndexUserName, &transaction);
  VDB::TUserRecord scripts;
  scripts.UserName = "scripts";
  m_scriptsUserId = users.GetEqual(scripts) ? scripts.ID : 0;
}

void CApplication::EnsureScriptsUser(VDB::CTransaction& transaction) {
  VDB::CIterator users(m_userTable.get(), VDB::CUserTable::kIndexUserName, &transaction);
  VDB::TUserRecord scripts;
  scripts.UserName = "scripts";
  if (!users.GetEqual(scripts)) {
    scripts = VDB::TUserRecord();
    scripts.UserName = "scripts";
    scripts.Description = "All Scripts are run as this user";
    users.Add(scripts);
  }
  m_scriptsUserId = scripts.ID;
}

void CApplication::UpgradeFolderPermissions(VDB::CTransaction& transaction) {
  VDB::CIterator iterator(m_folderPermissionsTable.get(), 0, &transaction);
  VDB::TFolderPermissionsRecord record;
  for (bool found = iterator.GetFirst(record, true); found;
       found = iterator.GetNext(record, true)) {
    if (record.FolderID != kFolderRightAllFolders) continue;
    bool changed = false;
    for (std::uint32_t& rights : record.AccessPermissions) {
      if ((rights & kFolderRightUpgradeBit) == 0) {
        rights |= kFolderRightUpgradeBit;
        changed = true;
      }
    }
    if (changed) iterator.Update(record);
  }
}

// ---- initialisation -------------------------------------------------------------------------

bool CApplication::InitDatabase() {
  kServerTrace.Printf("CApplication::InitDatabase\n");
  bool result = false;
  std::unique_ptr<VDB::CTransaction> transaction;
  try {
    std::string connection;
    bool existed = false;
    if (!ChooseConnectionString(connection, existed)) return false;
    std::unique_ptr<VDB::CDatabase> database = OpenServerDatabase(connection);
    if (!database) return false;
    // The tables of an earlier start belong to the database they replace.
    DeleteTableObjects();
    StopDatabaseWatch();
    m_database = std::move(database);
    // One server on one database: a database on a database server is held by the server that
    // opened it for its whole life (files are held by the data folder's lock). The database it
    // replaces let its hold go.
    if (!IsReadOnly()) {
      std::string reason;
      if (!m_database->HoldForServer(reason)) {
        m_database.reset();
        ReportEvent(0, 0, 0, Event::E0620, reason);
        return false;
      }
      // A server that lost the hold a moment ago (its session killed) finds that out at its
      // next look and stops: only then is this one the only one.
      if (!m_mySqlServer.empty()) m_clock.Sleep(kServerHoldGraceMs);
    }
    if (!m_sqlServer.empty() || !m_mySqlServer.empty()) {
      {
        const std::lock_guard<std::mutex> guard(m_watchLock);
        m_watching = true;
      }
      VDB::SetReachabilityListener([this](bool reachable, const std::string& text) {
        OnDatabaseReachability(reachable, text);
      });
    }
    InvalidatePolicySets();
    CreateTableObjects();

    if (!m_sqlServer.empty() || !m_mySqlServer.empty()) {
      std::unique_ptr<VDB::CTablePeer> peer(m_database->CreateTablePeer(*m_serverConfigTable));
      existed = peer->Exists(nullptr, {});
      kServerTrace.Printf("Running an ODBC database: Database already existed=%d\n",
                          existed ? 1 : 0);
      if (!existed && (IsReadOnly() || !ImportServerTemplates(true))) return false;
    } else if (existed) {
      // A database file made beside the server (a native one is created empty by the tools
      // that prepare a data folder) that holds none of the server's tables yet is a new
      // server's database: it gets the administrator and the default policy set, as a new
      // SQLite one does, or the same requests would be judged by other policies on it.
      std::unique_ptr<VDB::CTablePeer> peer(m_database->CreateTablePeer(*m_serverConfigTable));
      existed = peer->Exists(nullptr, {});
    }

    bool formsExisted = false;
    {
      std::unique_ptr<VDB::CTablePeer> peer(m_database->CreateTablePeer(*m_xrcIssueTable));
      formsExisted = peer->Exists(nullptr, {});
    }

    transaction =
        std::make_unique<VDB::CTransaction>(*m_database, VDB::CTransaction::kDefaultTimeoutMs);
    for (VDB::CTable* table : GetServerTables())
      if (!table->Open({}, transaction.get())) throw ETableOpenFailed(table->GetDescriptor().Name);
    m_folderPermissionsTable->GetPeer()->SetCacheMode(3);

    if (IsReadOnly()) {
      // The records are read as they are: what the server would bring up to date stays.
      FindScriptsUser(*transaction);
      transaction->Abort();
      transaction.reset();
      return true;
    }
    UpdateServerConfig(*transaction, existed);
    if (!existed) CreateDefaultRecords(*transaction);
    EnsureScriptsUser(*transaction);

    // Without the issue-form converter there is nothing to rebuild.
    if (!formsExisted && m_issueFormRebuilder && !m_issueFormRebuilder(*transaction)) {
      ReportEvent(0, 0, 0, Event::E0290);
      AbortQuietly(transaction);
      return false;
    }
    transaction->Commit();
    transaction.reset();
    result = true;
  } catch (const EBaseException& error) {
    ReportEvent(0, 0, 0, Event::E0149, error.GetMessageText());
    AbortQuietly(transaction);
    result = false;
  }
  kServerTrace.Printf("End of CApplication::InitDatabase: bRet=%d\n", result ? 1 : 0);
  return result;
}

// ---- the database server's reachability -----------------------------------------------------

void CApplication::OnDatabaseReachability(bool /*reachable*/, const std::string& text) {
  // The hold went with its session when the server went away: the watch of the hold
  // (WatchServerHold) takes it again, or finds that another server has it, at its next look.
  // Nothing here waits for the database server: this runs on the thread of the request that met
  // the change.
  ReportEvent(0, 0, 0, Event::E0661, text);
}

void CApplication::WatchServerHold() {
  std::string reason;
  VDB::CDatabase::EServerHold hold = VDB::CDatabase::EServerHold::kHeld;
  {
    const std::lock_guard<std::mutex> guard(m_watchLock);
    if (!m_watching || !m_database) return;
    // A lost hold whose server stops already is not asked for again.
    if (GetState() == kStopPending || GetState() == kStopped) return;
    hold = m_database->WatchServerHold(reason);
  }
  std::string text;
  switch (hold) {
    case VDB::CDatabase::EServerHold::kHeld:
    case VDB::CDatabase::EServerHold::kUnknown:
      // An outage is reported by the requests that meet it; the next look asks again.
      return;
    case VDB::CDatabase::EServerHold::kTakenAgain:
      ReportEvent(0, 0, 0, Event::E0661,
                  VCM::Printf(text, Text::kServerHoldTakenAgain, reason.c_str()));
      return;
    case VDB::CDatabase::EServerHold::kTakenByOther:
      // Until the start is done the loop would take the stop back: the next look, which finds
      // the same, stops it then.
      if (GetState() != kRunning) return;
      ReportEvent(0, 0, 0, Event::E0620,
                  VCM::Printf(text, Text::kServerHoldTakenByOther, reason.c_str()));
      SetExitCode(1);
      SetStatus(kStopPending);
      return;
  }
}

void CApplication::StopDatabaseWatch() {
  bool watching = false;
  {
    const std::lock_guard<std::mutex> guard(m_watchLock);
    watching = m_watching;
    m_watching = false;
  }
  if (watching) VDB::SetReachabilityListener(nullptr);
}

// ---- passwords and the file-type version ----------------------------------------------------

void CApplication::WarnDefaultPasswords() {
  // The administrator of a new server starts with the setup password, which is the default
  // password unless one was given: it is warned about like the sample users.
  WarnIfDefaultPassword("admin", GetDefaultPassword());
  for (const char* user : kSampleUsers) WarnIfDefaultPassword(user, GetDefaultPassword());
}

void CApplication::WarnIfDefaultPassword(const std::string& userName, const std::string& password) {
  if (!m_userTable) return;
  VDB::CIterator users(m_userTable.get(), VDB::CUserTable::kIndexUserName);
  VDB::TUserRecord user;
  user.UserName = userName;
  if (!users.GetEqual(user)) return;
  if (CUserContext::MatchesPassword(user.PwdHash, user.UserName, password,
                                    IsLegacyDigestAccepted()))
    ReportEvent(0, 0, 0, Event::W0523, userName);
}

bool CApplication::IncrementFileTypeVersion(std::uint32_t userId, VDB::CTransaction* transaction) {
  std::unique_ptr<VDB::CTransaction> own;
  try {
    if (transaction == nullptr || &transaction->GetDatabase() != m_database.get()) {
      own = std::make_unique<VDB::CTransaction>(*m_database, VDB::CTransaction::kDefaultTimeoutMs);
      transaction = own.get();
    }
    bool updated = false;
    {
      VDB::CIterator iterator(m_serverConfigTable.get(), VDB::CServerConfigTable::kIndexID,
                              transaction);
      VDB::TServerConfigRecord record;
      if (iterator.GetFirst(record, true)) {
        std::uint16_t version = 0;
        if (!record.Props.GetUInt16(kPropFileTypeVersion, version)) version = 0;
        record.SetUInt16Prop0(static_cast<std::uint16_t>(version + 1));
        iterator.Update(record);
        updated = true;
      }
    }
    if (own) own->Commit();
    return updated;
  } catch (const EBaseException& error) {
    AbortQuietly(own);
    ReportEvent(userId, 0, 0, Event::E0071, error.GetMessageText());
    return false;
  }
}

}  // namespace KORVAN::VSM
