// CApplication: the repository registry. Registered repositories are in both maps (by name,
// compared exactly, and by id); a repository deleted from the server database, or one that
// cannot be opened, moves to the closed list and stays alive, its database open, until the
// application stops. Every operation takes the application lock (recursive); a creation and a
// deletion take it only to reserve the name and to register (or park) the repository once the
// server database's transaction has ended: no write transaction of the server database is begun,
// waited for or committed under it.
//
// The start registers every record of the server's repos table unopened (its name and database
// name from the record); the first lookup by name or id opens it (EnsureRepositoryOpen), on a
// thread of its own and outside the application lock (CRepositoryOpenings), while the requests
// for it wait. Whoever walks the maps must expect repositories that are not open: statistics
// and file-type reloads skip them, a backup opens them first. A registered repository is
// deleted only by the stop (after the requests ended) or, when the stop left its opening
// running, by its opening thread; so a lookup may use what it found after leaving the lock.
//
// Repository databases: "<data path>r_<name>" as a native ".tdf" file set when the server
// database is native, else an SQLite ".db" file; with SQL Server or MySQL settings the tables
// of the one SQL database under the prefix "r_<name>_" with every "_" of the name doubled
// (repositories made before that keep "r_<name>_", CRepository::EarlierConnectionString).
// While a creation makes a new repository's database, "<data path>r_<name>.creating" lists the
// files it made; a database without one beside it is whole. With SQL settings the marker is
// "<data path><prefix>.creating", named by the tables' prefix (similar names share one), and
// lists nothing: while it is there, the tables under that prefix are a creation's unfinished
// work.

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "server/CApplication.h"
#include "server/CMsgTarget.h"
#include "server/CRepositoryOpenings.h"
#include "server/EventRows.h"
#include "vcm/CBuffer.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/Utf8.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSM {

using VDB::QuoteConnectionValue;

namespace {

// The message id of database statistics lines sent to a connection.
constexpr std::int32_t kStatisticsMessage = 27;
// The pause between two attempts of an opening is cut short by a stop within this slice.
constexpr std::uint32_t kOpenRetrySliceMs = 100;

bool IsNativeServer(const std::string& dataPath) {
  std::error_code error;
  return std::filesystem::is_regular_file(dataPath + "server.tdf", error);
}

std::string Similar(std::string_view name) {
  std::string sanitised(name);
  VDB::SanitiseName(sanitised);
  return VCM::FoldCaseText(sanitised);
}

}  // namespace

bool CApplication::AreSimilarRepositoryNames(std::string_view a, std::string_view b) {
  return Similar(a) == Similar(b);
}

bool CApplication::IsValidRepositoryName(std::string_view name) {
  if (!VDB::TStreamRecord::IsValidName(name)) return false;
  // A repository name also becomes a file name, a connection-string value and a table-name
  // prefix: separators of those, path steps and control characters are refused as well.
  if (name.find_first_of(";,='/\\|") != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

std::string CApplication::RepositoryPrefixName(std::string_view name, bool sanitise) {
  std::string safe(name);
  if (sanitise) VDB::SanitiseName(safe);
  std::string prefix = "r_";
  for (const char c : safe) {
    prefix += c;
    if (c == '_') prefix += c;
  }
  return prefix;
}

std::string CApplication::RepositoryDatabaseBase(const std::string& name) const {
  return GetDataPath() + "r_" + name;
}

std::string CApplication::RepositoryDatabaseFile(const std::string& name) const {
  return RepositoryDatabaseBase(name) + (IsNativeServer(GetDataPath()) ? ".tdf" : ".db");
}

std::string CApplication::RepositorySQLConnectionString(const std::string& name) const {
  if (!m_sqlServer.empty()) return BuildSQLServerConnectionString(RepositoryPrefixName(name, true));
  if (!m_mySqlServer.empty()) return BuildMySQLConnectionString(RepositoryPrefixName(name, false));
  return {};
}

std::string CApplication::RepositoryTablePrefix(const std::string& name) const {
  if (m_sqlServer.empty() && m_mySqlServer.empty()) return {};
  // As the connection string carries it (made safe once more for SQL Server) and the back end
  // takes it: without regard to case.
  std::string prefix = RepositoryPrefixName(name, !m_sqlServer.empty());
  if (!m_sqlServer.empty()) VDB::SanitiseName(prefix);
  return VCM::FoldCaseText(prefix + "_");
}

// ---- registration ---------------------------------------------------------------------------

void CApplication::AddRepository(IRepository* repository) {
  VCM::CCriticalSectionGuard guard(m_lock);
  // A parked repository (deleted, or one that could not be opened) comes back only through a
  // creation of its name, which takes it off the closed list first: a rename that ends after
  // its deletion leaves it parked instead of registering it beside the closed list.
  for (IRepository* closed : m_closedRepositories)
    if (closed == repository) return;
  ParkDisplaced(repository);
  m_repositoriesByName.SetAt(repository->GetName(), repository);
  m_repositoriesById.SetAt(repository->GetId(), repository);
}

void CApplication::ParkDisplaced(IRepository* repository) {
  // A replaced entry would leave the other map pointing at a repository nobody deletes.
  IRepository* byName = nullptr;
  IRepository* byId = nullptr;
  m_repositoriesByName.Lookup(repository->GetName(), byName);
  m_repositoriesById.Lookup(repository->GetId(), byId);
  for (IRepository* other : {byName, byId}) {
    if (other == nullptr || other == repository) continue;
    Park(other);
  }
}

void CApplication::Park(IRepository* repository) {
  VCM::CCriticalSectionGuard guard(m_lock);
  RemoveFromMaps(repository);
  for (IRepository* closed : m_closedRepositories)
    if (closed == repository) return;
  m_closedRepositories.Add(repository);
}

void CApplication::RegisterStoredRepositories() {
  if (!m_repositoryFactory || !m_repositoryTable) return;
  // Every record is read before the application lock is taken: no table iterator stays open
  // under it.
  std::vector<VDB::TRepositoryRecord> records;
  {
    VDB::CIterator iterator(m_repositoryTable.get(), VDB::CRepositoryTable::kIndexID);
    VDB::TRepositoryRecord record;
    for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
      records.push_back(record);
  }
  VCM::CCriticalSectionGuard guard(m_lock);
  for (const VDB::TRepositoryRecord& record : records) {
    std::string name;
    std::string database;
    record.SplitName(name, database);
    IRepository* registered = nullptr;
    // The first record of a name (in id order) holds it.
    if (m_repositoriesByName.Lookup(name, registered) ||
        m_repositoriesById.Lookup(record.ID, registered))
      continue;
    std::unique_ptr<IRepository> repository = m_repositoryFactory(record);
    if (!repository) continue;
    AddRepository(repository.release());  // the registry owns it now
  }
}

void CApplication::RemoveFromMaps(IRepository* repository) {
  VCM::CCriticalSectionGuard guard(m_lock);
  for (std::int32_t i = 0; i < m_repositoriesByName.GetCount(); ++i) {
    if (m_repositoriesByName.GetValueAt(i) == repository) {
      m_repositoriesByName.RemoveKey(std::string(m_repositoriesByName.GetKeyAt(i)));
      break;
    }
  }
  for (std::int32_t i = 0; i < m_repositoriesById.GetCount(); ++i) {
    if (m_repositoriesById.GetValueAt(i) == repository) {
      m_repositoriesById.RemoveKey(std::uint32_t{m_repositoriesById.GetKeyAt(i)});
      break;
    }
  }
}

void CApplication::RemoveRepository(std::uint32_t repositoryId) {
  VCM::CCriticalSectionGuard guard(m_lock);
  IRepository* repository = nullptr;
  if (m_repositoriesById.Lookup(repositoryId, repository)) RemoveFromMaps(repository);
}

CArray<std::string> CApplication::GetRepositoryNames() {
  VCM::CCriticalSectionGuard guard(m_lock);
  CArray<std::string> names;
  for (std::int32_t i = 0; i < m_repositoriesByName.GetCount(); ++i)
    names.Add(m_repositoriesByName.GetKeyAt(i));
  return names;
}

CArray<IRepository*> CApplication::GetRepositories() {
  VCM::CCriticalSectionGuard guard(m_lock);
  CArray<IRepository*> repositories;
  for (std::int32_t i = 0; i < m_repositoriesByName.GetCount(); ++i)
    repositories.Add(m_repositoriesByName.GetValueAt(i));
  return repositories;
}

CArray<IRepository*> CApplication::OpenRepositories() {
  CArray<IRepository*> open;
  // The walk is over a copy, outside the lock: a repository that fails to open leaves the maps.
  for (IRepository* repository : GetRepositories())
    if (EnsureRepositoryOpen(repository) != nullptr) open.Add(repository);
  return open;
}

std::int32_t CApplication::GetClosedRepositoryCount() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_closedRepositories.GetCount();
}

// ---- lookups --------------------------------------------------------------------------------

IRepository* CApplication::EnsureRepositoryOpen(IRepository* repository) {
  if (repository == nullptr || repository->IsOpen()) return repository;
  return m_openings->WaitUntilOpen(*repository) ? repository : nullptr;
}

void CApplication::OpenRegisteredRepository(IRepository& repository,
                                            const std::atomic<bool>& stop) {
  for (std::int32_t attempt = 1;; ++attempt) {
    try {
      // The database anew, also when it has one: tables an earlier initialisation opened
      // without committing are not reused.
      if (!repository.OpenDatabase()) return Park(&repository);  // reported by the open
      // A stop during a long open (the native engine's recovery): it stays unopened.
      if (stop) return;
      if (!repository.Initialise(nullptr)) return Park(&repository);
      return;
    } catch (const VDB::ETimoutError& busy) {
      // Another holder keeps the database busy or locked: no fault of the repository, which
      // stays registered for a later request once these attempts are spent.
      if (attempt == kOpenAttempts) {
        ReportEvent(0, 0, 0, Event::E0667, repository.GetName(), busy.GetMessageText());
        return;
      }
    } catch (const EBaseException& error) {
      ReportEvent(0, 0, 0, Event::E0667, repository.GetName(), error.GetMessageText());
      return Park(&repository);
    } catch (const std::exception& error) {
      ReportEvent(0, 0, 0, Event::E0667, repository.GetName(), error.what());
      return Park(&repository);
    }
    if (!Platform::SleepUnlessStopped(m_clock, kOpenRetryPauseMs, kOpenRetrySliceMs, stop))
      return;
  }
}

IRepository* CApplication::FindRepositoryByName(const std::string& name) {
  IRepository* repository = nullptr;
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    if (!m_repositoriesByName.Lookup(name, repository)) return nullptr;
  }
  return EnsureRepositoryOpen(repository);
}

bool CApplication::OpenRepositoryAside(const std::string& name, std::function<void()> wakeUp) {
  IRepository* repository = nullptr;
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    if (!m_repositoriesByName.Lookup(name, repository)) return false;
  }
  return !repository->IsOpen() && m_openings->OpenAside(*repository, std::move(wakeUp));
}

IRepository* CApplication::FindOpenRepositoryByName(const std::string& name) {
  IRepository* repository = nullptr;
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_repositoriesByName.Lookup(name, repository)) return nullptr;
  return repository->IsOpen() ? repository : nullptr;
}

IRepository* CApplication::FindRepositoryById(std::uint32_t id) {
  IRepository* repository = nullptr;
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    if (!m_repositoriesById.Lookup(id, repository)) return nullptr;
  }
  return EnsureRepositoryOpen(repository);
}

void CApplication::BeginStop() { m_openings->BeginStop(); }

bool CApplication::HasRunningOpenings() { return m_openings->HasRunningOpenings(); }

std::size_t CApplication::CountOpeningWaits() { return m_openings->CountWaits(); }

void CApplication::ReloadRepositoryFileTypes() {
  // Each repository reads its file types from the databases: under no application lock, which
  // logons and every other repository need. The list is taken under it; a repository lives
  // until the stop (a deleted one is parked), as for ListOpenDatabases.
  std::vector<IRepository*> open;
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    for (std::int32_t i = 0; i < m_repositoriesByName.GetCount(); ++i) {
      IRepository* repository = m_repositoriesByName.GetValueAt(i);
      if (repository->IsOpen()) open.push_back(repository);
    }
  }
  for (IRepository* repository : open) repository->ReloadFileTypes();
}

// ---- statistics -----------------------------------------------------------------------------

void CApplication::ForEachDatabase(const std::function<void(VDB::CDatabase&)>& action) {
  // A report waits on its receiver, and a database's work on its own locks: neither under the
  // application lock, which logons and every other repository need.
  for (const TOpenDatabase& open : ListOpenDatabases()) action(*open.Database);
}

void CApplication::ReportDatabaseStatistics(CMsgTarget& target) {
  const VDB::StatisticsMessageSink send = [&target](const VCM::CBuffer& line) {
    VCM::CBuffer message = line;
    target.Send(kStatisticsMessage, message);
  };
  ForEachDatabase(
      [&send](VDB::CDatabase& database) { database.ReportStatistics(send, kStatisticsMessage); });
}

void CApplication::ResetDatabaseStatistics() {
  ForEachDatabase([](VDB::CDatabase& database) { database.ResetStatistics(); });
}

std::vector<CApplication::TOpenDatabase> CApplication::ListOpenDatabases() {
  std::vector<TOpenDatabase> databases;
  if (m_database) databases.push_back({m_database.get(), 0, {}});
  VCM::CCriticalSectionGuard guard(m_lock);
  for (std::int32_t i = 0; i < m_repositoriesByName.GetCount(); ++i) {
    IRepository* repository = m_repositoriesByName.GetValueAt(i);
    if (repository->IsOpen() && repository->GetDatabase() != nullptr)
      databases.push_back({repository->GetDatabase(), repository->GetId(), repository->GetName()});
  }
  return databases;
}

// ---- creation and deletion ------------------------------------------------------------------

void CApplication::ImportRepositoryTemplates(const std::string& name) {
  const std::string folder = m_templatesFolder + "/repository";
  const std::vector<std::string> entries =
      m_templatesFolder.empty() ? std::vector<std::string>() : ListFolder(folder);

  std::string target = RepositorySQLConnectionString(name);
  if (target.empty())
    target =
        std::string(IsNativeServer(GetDataPath()) ? "type=native" : "type=sqlite") + ";path=" +
        QuoteConnectionValue(GetDataPath().empty() ? std::string() : RepositoryDatabaseBase(name));
  for (const std::string& entry : entries) {
    if (!IsTemplateEntry(entry)) continue;
    const std::string path = folder + "/" + entry;
    bool imported = false;
    try {
      // Without the database XML restore there is no importer, and a template cannot be
      // imported.
      imported = m_templateImporter && m_templateImporter(path, target);
    } catch (const EBaseException&) {
      imported = false;  // reported below like any failed import
    }
    if (!imported) ReportEvent(0, 0, 0, Event::E0332, path);
  }
}

// A creation holds neither the application lock nor a transaction of the server database while
// it makes the repository (its database, the templates, the initialisation, the default
// content), so that logons, lookups and the other writers of the server database go on
// meanwhile; only the initialisation takes a server transaction of its own, as every opening
// does, for the file types it reads there and what an old database moves there. The name is
// reserved instead, so that no second creation of a similar name begins; the record is written
// last, in a short transaction of its own, and the repository is registered only once that has
// committed. So a creation cut short, by a failure or by the end of the process, leaves no
// record and nothing registered.
bool CApplication::CreateRepository(const std::string& name, const TRepositoryDefaults& defaults) {
  if (!IsValidRepositoryName(name)) {
    ReportEvent(0, 0, 0, Event::E0353, name);
    return false;
  }
  if (!defaults.FirstStreamName.empty() &&
      !VDB::TStreamRecord::IsValidName(defaults.FirstStreamName)) {
    ReportEvent(0, 0, 0, Event::W0378, name, defaults.FirstStreamName);
    return false;
  }
  if (!ReserveRepositoryName(name)) return false;
  ECreation created = ECreation::kFailed;
  try {
    if (m_database != nullptr) created = CreateReservedRepository(name, defaults);
  } catch (const EBaseException&) {
    // Unexpected, and said once here; the caller hears of it as it did.
    ReleaseRepositoryName(name);
    ReportEvent(defaults.UserId, 0, 0, Event::W0032, name);
    throw;
  } catch (...) {
    ReleaseRepositoryName(name);
    throw;
  }
  ReleaseRepositoryName(name);
  // A refusal has been reported with its reason; anything else is unexpected, and said once.
  if (created == ECreation::kFailed) ReportEvent(defaults.UserId, 0, 0, Event::W0032, name);
  // A plug-in worker would be told of the new repository here; this system has none.
  return created == ECreation::kCreated;
}

bool CApplication::ReserveRepositoryName(const std::string& name) {
  std::string similar;
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    for (std::int32_t i = 0; i < m_repositoriesByName.GetCount() && similar.empty(); ++i)
      if (AreSimilarRepositoryNames(name, m_repositoriesByName.GetKeyAt(i)))
        similar = m_repositoriesByName.GetKeyAt(i);
    for (const std::string& reserved : m_namesBeingCreated)
      if (similar.empty() && AreSimilarRepositoryNames(name, reserved)) similar = reserved;
    if (similar.empty()) {
      m_namesBeingCreated.push_back(name);
      return true;
    }
  }
  // Reported after the lock: the server script hears of the event.
  ReportEvent(0, 0, 0, Event::W0501, name, similar);
  return false;
}

void CApplication::ReleaseRepositoryName(const std::string& name) {
  VCM::CCriticalSectionGuard guard(m_lock);
  const auto found = std::find(m_namesBeingCreated.begin(), m_namesBeingCreated.end(), name);
  if (found != m_namesBeingCreated.end()) m_namesBeingCreated.erase(found);
}

std::string CApplication::SimilarStoredRepository(const std::string& name,
                                                  VDB::CTransaction* transaction) {
  // A stored repository that could not be opened is out of the maps but keeps its record; a
  // second record of its name would be the one the next start leaves out. A renamed repository
  // keeps its database under the name it had ("<name>|<database name>"): a new repository of
  // that name would open the same files or tables as a second repository, and is refused as
  // well (the record as it stands says why).
  VDB::CIterator iterator(m_repositoryTable.get(), VDB::CRepositoryTable::kIndexID, transaction);
  VDB::TRepositoryRecord stored;
  for (bool found = iterator.GetFirst(stored); found; found = iterator.GetNext(stored)) {
    std::string storedName;
    std::string storedDatabase;
    stored.SplitName(storedName, storedDatabase);
    if (AreSimilarRepositoryNames(name, storedName)) return storedName;
    if (!storedDatabase.empty() && AreSimilarRepositoryNames(name, storedDatabase))
      return stored.Name;
  }
  return {};
}

bool CApplication::FindSimilarStoredRepository(const std::string& name,
                                               VDB::CTransaction* transaction) {
  const std::string similar = SimilarStoredRepository(name, transaction);
  if (!similar.empty()) ReportEvent(0, 0, 0, Event::W0501, name, similar);
  return !similar.empty();
}

bool CApplication::StoreRepositoryRecord(VDB::TRepositoryRecord& record) {
  std::string similar;
  {
    VDB::CTransaction transaction(*m_database, VDB::CTransaction::kDefaultTimeoutMs);
    // Looked at again where it counts: a rename may have taken a similar name since the first
    // look.
    similar = SimilarStoredRepository(record.GetReposName(), &transaction);
    if (similar.empty()) {
      {
        VDB::CIterator iterator(m_repositoryTable.get(), VDB::CRepositoryTable::kIndexID,
                                &transaction);
        iterator.Add(record);  // the table gives the record its id
      }
      transaction.Commit();
      return true;
    }
  }  // the transaction ends uncommitted, which aborts it
  // Reported once the transaction ended: the server script hears of the event.
  ReportEvent(0, 0, 0, Event::W0501, record.GetReposName(), similar);
  return false;
}

IRepository* CApplication::TakeClosedRepository(const std::string& file) {
  VCM::CCriticalSectionGuard guard(m_lock);
  for (std::int32_t i = 0; i < m_closedRepositories.GetCount(); ++i) {
    IRepository* closed = m_closedRepositories[i];
    if (closed->GetDatabase() != nullptr && closed->GetDatabase()->GetPath() == file) {
      m_closedRepositories.RemoveAt(i);
      return closed;
    }
  }
  return nullptr;
}

void CApplication::PublishCreatedRepository(IRepository* repository, std::uint32_t id) {
  VCM::CCriticalSectionGuard guard(m_lock);
  repository->SetId(id);
  AddRepository(repository);
}

std::vector<std::string> CApplication::RepositoryFilesOf(const std::string& name) const {
  if (GetDataPath().empty()) return {};
  // SQLite: the database and its blob database, each with its journal, WAL and shared-memory
  // files. Native: the data and binary files, and the log with its pre-image file, beside the
  // data for a template's import and in the log folder for the repository's own open.
  const std::string base = RepositoryDatabaseBase(name);
  std::vector<std::string> files;
  for (const char* database : {".db", "_blob.db"})
    for (const char* companion : {"", "-journal", "-wal", "-shm"})
      files.push_back(base + database + companion);
  for (const char* suffix : {".tdf", ".tbf", ".tlf", ".tpf"}) files.push_back(base + suffix);
  const std::string logBase = GetLogPath() + "r_" + name;
  if (logBase != base)
    for (const char* suffix : {".tlf", ".tpf"}) files.push_back(logBase + suffix);
  return files;
}

std::string CApplication::CreationMarkerFile(const std::string& name) const {
  const std::string prefix = RepositoryTablePrefix(name);
  return (prefix.empty() ? RepositoryDatabaseBase(name) : GetDataPath() + prefix) + ".creating";
}

bool CApplication::RemoveCutShortCreation(const std::string& name) {
  if (GetDataPath().empty()) return true;
  const std::string marker = CreationMarkerFile(name);
  std::ifstream listed(marker);
  if (!listed) return true;
  std::vector<std::string> madeFiles;
  for (std::string file; std::getline(listed, file);)
    if (!file.empty()) madeFiles.push_back(file);
  listed.close();
  // The marker stays until the tables are gone: a creation that cannot drop them makes nothing
  // on top of them.
  if (!RepositoryTablePrefix(name).empty() && !DropCreatedTables(name)) {
    ReportEvent(0, 0, 0, Event::E0056, name);
    return false;
  }
  madeFiles.push_back(marker);
  RemoveMadeFiles(name, madeFiles);
  return true;
}

std::unique_ptr<VDB::CDatabase> CApplication::OpenRepositoryTables(const std::string& name) {
  return VDB::CDatabase::CreateFromConnectionString(RepositorySQLConnectionString(name));
}

bool CApplication::DropCreatedTables(const std::string& name) {
  const std::unique_ptr<VDB::CDatabase> tables = OpenRepositoryTables(name);
  if (tables == nullptr) return false;
  {
    // The back end drops only what it lists as its own: the system's tables under exactly this
    // prefix, addressed by names it builds and quotes itself, with their catalogue rows.
    VDB::CTransaction transaction(*tables, VDB::CTransaction::kDefaultTimeoutMs);
    tables->DropTable(&transaction);
    transaction.Commit();
  }
  // A driver that could not list the tables dropped nothing.
  return !tables->HoldsTables(nullptr);
}

void CApplication::UndoCreation(const std::string& name, bool madeTables,
                                const std::vector<std::string>& madeFiles) {
  // Without its tables dropped the marker stays, for the next creation of the name.
  if (madeTables && !DropCreatedTables(name)) return;
  RemoveMadeFiles(name, madeFiles);
}

void CApplication::RemoveMadeFiles(const std::string& name,
                                   const std::vector<std::string>& madeFiles) {
  // The blob database of "x" is named as the database of a repository "x_blob": it is left to
  // that repository while one is registered or being made.
  const std::string blobOwner = name + "_blob";
  bool blobOwned = false;
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    for (std::int32_t i = 0; i < m_repositoriesByName.GetCount() && !blobOwned; ++i)
      blobOwned = AreSimilarRepositoryNames(blobOwner, m_repositoriesByName.GetKeyAt(i));
    for (const std::string& reserved : m_namesBeingCreated)
      blobOwned = blobOwned || AreSimilarRepositoryNames(blobOwner, reserved);
  }
  const std::string blobBase = RepositoryDatabaseBase(blobOwner);
  for (const std::string& file : madeFiles) {
    if (blobOwned && file.compare(0, blobBase.size(), blobBase) == 0) continue;
    std::error_code error;
    std::filesystem::remove(file, error);
  }
}

CApplication::ECreation CApplication::CreateReservedRepository(
    const std::string& name, const TRepositoryDefaults& defaults) {
  // A read outside any transaction: the record's own transaction looks again.
  if (FindSimilarStoredRepository(name, nullptr)) return ECreation::kRefused;
  if (!RemoveCutShortCreation(name)) return ECreation::kRefused;

  // With SQL settings the repository's database is its tables under its prefix (the path its
  // database reports): it exists when the server holds any of them.
  const bool sqlTables = !RepositoryTablePrefix(name).empty();
  bool existingDatabase = false;
  std::string file;
  if (sqlTables) {
    const std::unique_ptr<VDB::CDatabase> tables = OpenRepositoryTables(name);
    if (tables == nullptr) {
      ReportEvent(0, 0, 0, Event::E0056, name);
      return ECreation::kRefused;
    }
    file = tables->GetPath();
    existingDatabase = tables->HoldsTables(nullptr);
  } else if (!GetDataPath().empty()) {
    file = RepositoryDatabaseFile(name);
    std::error_code error;
    existingDatabase = std::filesystem::exists(file, error);
  }
  VDB::TRepositoryRecord record;
  record.SetReposName(name, {});
  if (existingDatabase) {
    // A deleted repository's database: the repository on the closed list comes back under the
    // new record.
    if (IRepository* closed = TakeClosedRepository(file)) {
      bool stored = false;
      try {
        stored = StoreRepositoryRecord(record);
      } catch (...) {
        Park(closed);
        throw;
      }
      if (!stored) {
        Park(closed);
        return ECreation::kRefused;
      }
      PublishCreatedRepository(closed, record.ID);
      return ECreation::kCreated;
    }
  }
  if (!m_repositoryFactory) return ECreation::kFailed;

  // What this creation makes it removes again when it fails; a database that was there before
  // is the one it reuses and stays. Until the repository's database is whole, its marker lists
  // those files, so that the next creation of the name removes what one cut short by the end
  // of the process left (the marker last, which a removal cut short leaves for the next).
  // Without the marker a database found in the data folder is whole, and is reused. On an SQL
  // server a new database is tables under a prefix that held none: every table of the prefix
  // is then this creation's, and goes (the marker standing for them), while the tables of a
  // database that was there are never dropped. The marker is a file of the data folder, as
  // for the other back ends, rather than anything stored in the SQL database: the server's
  // tables keep their layout, and nothing outside the creation reads it. Without a data path
  // there is no marker, and tables that a creation cut short by the end of the process left
  // are taken for a database that was there.
  std::vector<std::string> madeFiles;
  std::string marker;
  const bool madeTables = sqlTables && !existingDatabase;
  if (!existingDatabase) {
    if (!sqlTables) {
      for (std::string& candidate : RepositoryFilesOf(name)) {
        std::error_code error;
        if (!std::filesystem::exists(candidate, error)) madeFiles.push_back(std::move(candidate));
      }
    }
    if (!GetDataPath().empty()) {
      marker = CreationMarkerFile(name);
      std::ofstream listing(marker, std::ios::trunc);
      for (const std::string& path : madeFiles) listing << path << '\n';
      madeFiles.push_back(marker);
    }
    ImportRepositoryTemplates(name);
  }
  // The repository is made from a record without an id (0), which it keeps until its record is
  // stored: its id is the table's to give, and only a committed record may take it, so that a
  // creation cut short leaves no record for the next start to register. Nothing the creation
  // stores holds the id (the repository's database does not; the events it reports meanwhile
  // are the server's), and the one policy read meanwhile, at the level of the repository that
  // has no policy set of its own yet, is the server's level.
  std::unique_ptr<IRepository> repository;
  bool made = false;
  bool stored = false;
  try {
    repository = m_repositoryFactory(record);
    made = repository &&
           (existingDatabase ? repository->OpenDatabase() : repository->CreateDatabase()) &&
           repository->Initialise(nullptr);
    if (made && !existingDatabase) repository->CreateDefaults(defaults);
    if (made && !marker.empty()) {
      std::error_code error;
      std::filesystem::remove(marker, error);
    }
    // A similar name stored meanwhile refuses the record (W0501).
    stored = made && StoreRepositoryRecord(record);
  } catch (...) {
    repository.reset();  // its database closes before its files and tables go
    try {
      UndoCreation(name, madeTables, madeFiles);
    } catch (const EBaseException&) {
      // The tables stay with the marker, for the next creation; the first failure is the one
      // reported.
    }
    throw;
  }
  if (!stored) {
    repository.reset();
    UndoCreation(name, madeTables, madeFiles);
    return made ? ECreation::kRefused : ECreation::kFailed;
  }
  PublishCreatedRepository(repository.release(), record.ID);  // the registry owns it now
  return ECreation::kCreated;
}

// A deletion holds the application lock only to look the repository up and reserve it, and to
// park it once its record is gone: the record's transaction, which waits for any other writer of
// the server database, runs under no lock, and so do the events (the server script hears of
// them). While the deletion runs its name stays reserved and the repository registered, so that
// no creation of a similar name and no second deletion begins; a rename meanwhile finds the
// record gone, or takes it first and the deletion finds none. A deletion that fails leaves the
// record and the registry as they were.
bool CApplication::DeleteRepository(std::uint32_t repositoryId, const std::string& name) {
  IRepository* repository = ReserveRepositoryForDeletion(name);
  if (repository == nullptr) {
    ReportEvent(0, 0, 0, Event::E0173, name);
    return false;
  }
  std::int32_t otherIds = 0;
  bool deleted = false;
  try {
    deleted = DeleteRepositoryRecord(repositoryId, name, otherIds);
  } catch (const EBaseException& error) {
    EndRepositoryDeletion(repository, name, false);
    for (std::int32_t i = 0; i < otherIds; ++i) ReportEvent(0, 0, 0, Event::E0172, name);
    ReportEvent(0, 0, 0, Event::E0170, name, error.GetMessageText());
    return false;
  } catch (...) {
    EndRepositoryDeletion(repository, name, false);
    throw;
  }
  // The registry changes only once the record is gone for good.
  EndRepositoryDeletion(repository, name, deleted);
  for (std::int32_t i = 0; i < otherIds; ++i) ReportEvent(0, 0, 0, Event::E0172, name);
  if (!deleted) ReportEvent(0, 0, 0, Event::E0171, name);
  // A plug-in worker would be told of the deletion here; this system has none.
  return deleted;
}

IRepository* CApplication::ReserveRepositoryForDeletion(const std::string& name) {
  VCM::CCriticalSectionGuard guard(m_lock);
  IRepository* repository = nullptr;
  if (!m_repositoriesByName.Lookup(name, repository)) return nullptr;
  // One deletion at a time: a second one finds nothing to delete.
  if (std::find(m_repositoriesBeingDeleted.begin(), m_repositoriesBeingDeleted.end(),
                repository) != m_repositoriesBeingDeleted.end())
    return nullptr;
  m_repositoriesBeingDeleted.push_back(repository);
  m_namesBeingCreated.push_back(name);
  return repository;
}

bool CApplication::DeleteRepositoryRecord(std::uint32_t repositoryId, const std::string& name,
                                          std::int32_t& otherIds) {
  VDB::CTransaction transaction(*m_database, VDB::CTransaction::kDefaultTimeoutMs);
  bool deleted = false;
  {
    VDB::CIterator iterator(m_repositoryTable.get(), VDB::CRepositoryTable::kIndexID,
                            &transaction);
    VDB::TRepositoryRecord record;
    for (bool found = iterator.GetFirst(record, true); found && !deleted;
         found = iterator.GetNext(record, true)) {
      if (record.GetReposName() != name) continue;
      if (record.ID == repositoryId) {
        iterator.Delete(record);
        deleted = true;
      } else {
        ++otherIds;
      }
    }
  }
  if (!deleted) {
    transaction.Abort();
    return false;
  }
  transaction.Commit();
  return true;
}

void CApplication::EndRepositoryDeletion(IRepository* repository, const std::string& name,
                                         bool deleted) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (deleted) Park(repository);
  const auto reserved = std::find(m_repositoriesBeingDeleted.begin(),
                                  m_repositoriesBeingDeleted.end(), repository);
  if (reserved != m_repositoriesBeingDeleted.end()) m_repositoriesBeingDeleted.erase(reserved);
  ReleaseRepositoryName(name);
}

}  // namespace KORVAN::VSM
