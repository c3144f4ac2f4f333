#include "support/CRepositoryBuilder.h"

#include <memory>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/Clock.h"
#include "platform/DeltaCodec.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "streams/CWriteStream.h"
#include "vcm/Utf8.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"

namespace KORVAN::Test {

namespace {

// Adds a record to an auto-increment table and checks that it got the id the model gave it.
template <typename Record>
void AddWithId(VDB::CIterator& iterator, const Record& model, const char* table) {
  Record record = model;
  iterator.Add(record);
  if (record.ID != model.ID)
    throw ERepositoryBuildError(std::string("table ") + table + " gave id " +
                                std::to_string(record.ID) + " where " + std::to_string(model.ID) +
                                " was due (the repository is not new)");
}

template <typename Record>
void AddAll(VDB::CTable* table, VDB::CTransaction& transaction, const std::vector<Record>& records,
            const char* name) {
  VDB::CIterator iterator(table, 0, &transaction);
  for (const Record& record : records) AddWithId(iterator, record, name);
}

template <typename Map>
void AddValues(VDB::CTable* table, VDB::CTransaction& transaction, const Map& records) {
  VDB::CIterator iterator(table, 0, &transaction);
  for (const auto& entry : records) {
    auto record = entry.second;
    iterator.Add(record);
  }
}

// The stored data of every revision, through the repository's revision write path.
void WriteStoredData(VSM::CRepository& repository, VDB::CTransaction& transaction,
                     const CHistoryModel& model) {
  for (const auto& [key, stored] : model.GetStoredRevisions()) {
    const VDB::TFileRevRecord& revision = model.GetFileRevisions().at(key);
    std::unique_ptr<VFH::CWriteStream> stream =
        repository.CreateRevisionWriteStream(&transaction, revision, stored.Delta, false);
    if (!stream) throw ERepositoryBuildError("the repository gave no revision write stream");
    stream->Write(stored.Bytes.data(), static_cast<std::uint32_t>(stored.Bytes.size()));
    stream->Close();
  }
}

void WriteRecords(VSM::CRepository& repository, VDB::CTransaction& transaction,
                  const CHistoryModel& model) {
  // The configuration: the repository's own record, with the counters the history drew.
  {
    VDB::CIterator iterator(repository.GetConfigTable(), 0, &transaction);
    VDB::TReposConfigRecord config;
    const bool found = iterator.GetFirst(config, true);
    const std::uint32_t id = config.ID;
    config = model.GetConfig();
    if (found) {
      config.ID = id;
      iterator.Update(config);
    } else {
      iterator.Add(config);
    }
  }
  // The file types the revisions name, where the repository does not know them yet.
  {
    VDB::CIterator iterator(repository.GetMIMETable(), VDB::CMIMETable::kIndexType, &transaction);
    for (VDB::TMIMERecord type : CHistoryModel::GetFileTypes()) {
      VDB::TMIMERecord existing;
      existing.Type = type.Type;
      if (!iterator.GetEqual(existing)) iterator.Add(type);
    }
  }
  AddAll(repository.GetClientIdentityTable(), transaction, model.GetClientIdentities(),
         "clientidentity");
  AddAll(repository.GetStreamTable(), transaction, model.GetStreams(), "stream");
  AddAll(repository.GetFolderTable(), transaction, model.GetFolders(), "folder");
  AddAll(repository.GetFileTable(), transaction, model.GetFiles(), "file");
  AddAll(repository.GetChangeTable(), transaction, model.GetChanges(), "change");
  {
    VDB::CIterator iterator(repository.GetChangeItemTable(), 0, &transaction);
    for (VDB::TChangeItemRecord item : model.GetChangeItems()) iterator.Add(item);
  }
  AddValues(repository.GetFolderRevTable(), transaction, model.GetFolderRevisions());
  AddValues(repository.GetFileRevTable(), transaction, model.GetFileRevisions());
  WriteStoredData(repository, transaction, model);
}

// Adds the users the script names and answers their ids; users that exist keep theirs.
std::map<std::string, std::uint32_t> EnsureUsers(VSM::CApplication& application,
                                                 VDB::CTransaction& transaction,
                                                 const TBuildScript& script) {
  std::map<std::string, std::uint32_t> ids;
  VDB::CIterator users(application.GetUserTable(), VDB::CUserTable::kIndexUserName, &transaction);
  for (const TScriptCommand& command : script.Commands) {
    const auto* declared = std::get_if<TScriptUser>(&command);
    if (declared == nullptr) continue;
    const TScriptUser& user = *declared;
    VDB::TUserRecord record;
    record.UserName = user.Name;
    if (!users.GetEqual(record)) {
      record = VDB::TUserRecord();
      record.UserName = user.Name;
      record.EMailAddress = user.EMail;
      users.Add(record);
    }
    ids[user.Name] = record.ID;
  }
  return ids;
}

std::set<std::filesystem::path> ListFolder(const std::filesystem::path& folder) {
  std::set<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    files.insert(entry.path());
  return files;
}

// Whether the server's repository list names the repository (compared without regard to case).
bool RepositoryRecordExists(VSM::CApplication& application, const std::string& name) {
  VDB::CIterator iterator(application.GetRepositoryTable(), VDB::CRepositoryTable::kIndexID);
  VDB::TRepositoryRecord record;
  for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
    if (VCM::CompareNoCase(record.GetReposName(), name) == 0) return true;
  return false;
}

// The id of the repository the registry holds under the name; 0 when none.
std::uint32_t FindRepositoryIdByName(VSM::CApplication& application, const std::string& name) {
  VSM::IRepository* repository = application.FindRepositoryByName(name);
  return repository != nullptr ? repository->GetId() : 0;
}

void RemoveQuietly(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::remove(file, error);
}

// An empty native database `name` in the data folder (logged beside it, as the builder's
// application logs), unless the folder holds a database of that name. `options` are those the
// server opens it with.
void MakeNativeDatabase(const std::filesystem::path& dataPath, const std::string& name,
                        const std::string& options) {
  const std::string base = (dataPath / name).string();
  std::error_code error;
  if (std::filesystem::exists(base + ".tdf", error) || std::filesystem::exists(base + ".db", error))
    return;
  const std::string quoted = VDB::QuoteConnectionValue(base);
  if (!VDB::CDatabase::CreateFromConnectionString("type=native;path=" + quoted + ";logpath=" +
                                                  quoted + ";create=1;" + options))
    throw ERepositoryBuildError("cannot make the native database " + name + " in " +
                                dataPath.string());
}

}  // namespace

CRepositoryBuilder::CRepositoryBuilder(std::filesystem::path dataPath, std::string repositoryName,
                                       EBackEnd backEnd)
    : m_dataPath(std::move(dataPath)),
      m_repositoryName(std::move(repositoryName)),
      m_backEnd(backEnd) {}

DeltaMaker CRepositoryBuilder::KitDeltas() {
  return [](const std::string& reference, const std::string& target) -> std::optional<std::string> {
    std::uint8_t* delta = nullptr;
    std::size_t length = 0;
    const int code = Platform::zd_compress1(
        reinterpret_cast<const std::uint8_t*>(reference.data()), reference.size(),
        reinterpret_cast<const std::uint8_t*>(target.data()), target.size(), &delta, &length);
    if (code != Platform::kDeltaOk) return std::nullopt;
    std::string bytes(reinterpret_cast<const char*>(delta), length);
    Platform::zd_free(delta);
    return bytes;
  };
}

CHistoryModel CRepositoryBuilder::Build(const TBuildScript& script) {
  // 1. The whole script in memory first: a bad line stops here.
  {
    CHistoryModel dryRun(m_repositoryName, 0);
    dryRun.Apply(script);
  }

  // Files of the data folder that are there before the build are never removed.
  std::error_code error;
  std::filesystem::create_directories(m_dataPath, error);
  const std::set<std::filesystem::path> before = ListFolder(m_dataPath);

  auto application = std::make_unique<VSM::CApplication>(Platform::GetSystemClock());
  application->SetBasePath(m_dataPath.string());
  application->SetDataPath(m_dataPath.string());
  application->SetLogPath(m_dataPath.string());
  application->SetEventLogSink([](const VSM::TEventCatalogueRow&, const std::string&) {});
  VSM::InstallRepositoryFactory(*application);
  bool created = false;
  try {
    // 2. The server database and the empty repository. The server starts on a native server
    // database that it finds, and opens a repository native whose native database it finds (as
    // a native server's template import leaves it); new ones it would make SQLite.
    if (m_backEnd == EBackEnd::kNative)
      MakeNativeDatabase(m_dataPath, "server", "nobinaries=1;logtableops=1");
    if (!application->InitDatabase())
      throw ERepositoryBuildError("cannot open the server database in " + m_dataPath.string());
    if (!VSM::CApplication::IsValidRepositoryName(m_repositoryName) ||
        RepositoryRecordExists(*application, m_repositoryName))
      throw ERepositoryBuildError("repository '" + m_repositoryName + "' exists or is not a name");
    if (m_backEnd == EBackEnd::kNative)
      MakeNativeDatabase(m_dataPath, "r_" + m_repositoryName, "logtableops=1;logbindata=1");
    created = application->CreateRepository(m_repositoryName, VSM::TRepositoryDefaults());
    auto* repository =
        dynamic_cast<VSM::CRepository*>(application->FindRepositoryByName(m_repositoryName));
    if (!created || repository == nullptr)
      throw ERepositoryBuildError("cannot create repository '" + m_repositoryName + "'");

    // 3. Users, records and revision data, each database in one transaction.
    VDB::CTransaction server(*application->GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
    CHistoryModel model(m_repositoryName, repository->GetRevisionStoreOptions());
    model.SetServerUserIds(EnsureUsers(*application, server, script));
    model.Apply(script);
    model.StoreRevisions(KitDeltas());
    VDB::CTransaction data(*repository->GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
    WriteRecords(*repository, data, model);
    if (m_beforeCommit) m_beforeCommit();
    data.Commit();
    server.Commit();
    application->OnStop();
    return model;
  } catch (const EBaseException&) {
    // Take the repository away again: its record, then, once the application has closed
    // every database, the files the build made.
    if (created)
      application->DeleteRepository(FindRepositoryIdByName(*application, m_repositoryName),
                                    m_repositoryName);
    application->OnStop();
    application.reset();
    for (const std::filesystem::path& file : ListFolder(m_dataPath))
      if (before.count(file) == 0) RemoveQuietly(file);
    throw;
  }
}

}  // namespace KORVAN::Test
