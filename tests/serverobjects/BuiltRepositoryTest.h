#pragma once
// A repository built from a script (support/CRepositoryBuilder.h), opened as the server opens
// one, with a repository view on an in-process connection whose session user is the script's
// first user. Parameterised over the back end the repository is built on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ViewTestSupport.h"
#include "streams/CReadStream.h"
#include "streams/CWriteStream.h"
#include "support/CRepositoryBuilder.h"
#include "support/TempDir.h"
#include "tdb/CDatabase.h"
#include "vcm/CFilePath.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/WorkspaceTables.h"
#include "vdb_native/CDatabaseNative.h"

namespace KORVAN::VSO::Test {

using KORVAN::Test::CRepositoryBuilder;

class BuiltRepositoryTest : public VSM::Test::ConnectionTest,
                            public ::testing::WithParamInterface<CRepositoryBuilder::EBackEnd> {
 protected:
  void TearDown() override { CloseDataFolder(); }
  // Closes the repository, its connection and the server's databases.
  void CloseDataFolder() {
    m_connection.reset();
    m_repository.reset();
    if (m_application) m_application->OnStop();
    m_application.reset();
  }

  // Builds the script's repository and opens it with a view of the first user's session. A
  // script is built once per back end and process; each test works on a copy of its files.
  void Build(const std::string& script) {
    const std::filesystem::path data = m_temp.Path() / "built";
    TBuilt& built = Built()[{GetParam(), script}];
    if (built.Folder == nullptr) {
      built.Folder = std::make_unique<KORVAN::Test::TempDir>();
      built.Model = CRepositoryBuilder(built.Folder->Path() / "data", "Alpha", GetParam())
                        .Build(KORVAN::Test::ParseBuildScript(script, "."));
    }
    m_model = built.Model;
    std::filesystem::copy(built.Folder->Path() / "data", data,
                          std::filesystem::copy_options::recursive);
    OpenDataFolder(data);
  }
  // Opens a server's data folder as the server does, and in it the repository "Alpha" with a
  // view of the first user's session; what was open before is closed first.
  void OpenDataFolder(const std::filesystem::path& data) {
    CloseDataFolder();
    auto application = std::make_unique<CRecordingApplication>(m_clock);
    application->SetBasePath(data.string());
    application->SetDataPath(data.string());
    application->SetLogPath(data.string());
    application->SetEventLogSink(
        [this](const VSM::TEventCatalogueRow& row, const std::string& text) {
          m_events.push_back({row.Code, text});
        });
    m_recorder = application.get();
    m_application = std::move(application);
    ASSERT_TRUE(m_application->InitDatabase());
    OpenBuilt();
  }
  // Opens the built repository (again: the test drops the old one and its connection first)
  // with a new view of the first user's session on a new connection.
  void OpenBuilt() {
    VDB::TRepositoryRecord record;
    record.ID = 1;
    record.SetReposName("Alpha", "Alpha");
    m_repository = std::make_unique<VSM::CRepository>(*m_application, record);
    ASSERT_TRUE(m_repository->OpenDatabase());
    ASSERT_TRUE(m_repository->Initialise(nullptr));
    m_connection = MakeInProcess();
    m_connection->GetUserContext().GetRecord().ID = m_model.GetUsers().front().UserID;
    m_view = new CReposView(m_connection.get(), *m_repository);
    m_recorder->Calls.clear();
    m_events.clear();
  }

  const VDB::TStreamRecord& Stream(const std::string& path) const {
    const VDB::TStreamRecord* stream = m_model.FindStream(KORVAN::Test::SplitScriptPath(path, 0));
    EXPECT_NE(stream, nullptr) << path;
    return *stream;
  }
  // The change with the description (each script change has its own).
  const VDB::TChangeRecord& Change(const std::string& description) const {
    for (const VDB::TChangeRecord& change : m_model.GetChanges())
      if (change.Description == description) return change;
    ADD_FAILURE() << "no change " << description;
    return m_model.GetChanges().front();
  }
  static VCM::CFilePath Path(const std::string& text) {
    VCM::CFilePath path;
    path.SetPath(text);
    return path;
  }
  // The file at the path as the stream sees it now, and the revision it sees; false when the
  // stream has no such file.
  bool FindFileAt(std::uint32_t streamId, const std::string& path, VDB::TFileRecord& file,
                  VDB::TFileRevRecord& head) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator folderRevisions(m_repository->GetFolderRevTable(), 0);
    bool permitted = false;
    return m_view->GetFileRevision(folders, folderRevisions, file, head, Path(path), streamId, 0, 0,
                                   false, permitted, false) != 0;
  }
  // The content of the file at the path as the stream sees it now; "<none>" when the stream
  // has no such file, "<unreadable>" when its head revision cannot be read.
  std::string HeadContent(std::uint32_t streamId, const std::string& path) {
    VDB::TFileRecord file;
    VDB::TFileRevRecord head;
    if (!FindFileAt(streamId, path, file, head)) return "<none>";
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    VDB::TStreamRecord stream;
    EXPECT_TRUE(m_repository->FindStream(streamId, stream));
    std::unique_ptr<VFH::CReadStream> text =
        m_repository->OpenRevisionStream(file, stream, head.Revision, revisions);
    if (!text) return "<unreadable>";
    std::string bytes;
    char block[256];
    for (std::uint32_t n; (n = text->Read(block, sizeof block)) != 0;) bytes.append(block, n);
    return bytes;
  }

  // Writes one record into a table of the repository (or of the server) in a transaction of
  // its own. The record is written as given: copies of some records drop their properties.
  template <typename Record>
  void Add(VDB::CTable* table, Record&& record, bool server = false) {
    VDB::CTransaction transaction(
        server ? *m_application->GetDatabase() : *m_repository->GetDatabase(), 60000);
    VDB::CIterator iterator(table, 0, &transaction);
    iterator.Add(record);
    iterator.Close();
    transaction.Commit();
  }
  // Deletes the record with the key the given one holds.
  template <typename Record>
  void Remove(VDB::CTable* table, Record key) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator iterator(table, 0, &transaction);
    ASSERT_TRUE(iterator.GetEqual(key, true));
    iterator.Delete(key);
    iterator.Close();
    transaction.Commit();
  }
  void AddXRef(const std::string& merging, const std::string& merged, std::uint32_t fileChanges) {
    VDB::TChangeXRefRecord xref;
    xref.ChangeID = Change(merging).ID;
    xref.LinkChangeID = Change(merged).ID;
    xref.IntegFileChanges = fileChanges;
    Add(m_repository->GetChangeXRefTable(), xref);
  }

  // Sets policy flags for the session's user everywhere, in one policy set of its own (made
  // once per test).
  void SetPolicies(std::initializer_list<std::pair<std::uint32_t, bool>> flags) {
    SetUserPolicies(m_connection->GetUserContext().GetRecord().ID, flags);
  }
  // The same for a user by id, in one policy set per user.
  void SetUserPolicies(std::uint32_t userId,
                       std::initializer_list<std::pair<std::uint32_t, bool>> flags) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator sets(m_application->GetPolicySetTable(), 0, &transaction);
    VDB::TPolicySetRecord set;
    set.ID = m_policySetIds[userId];
    const bool exists = set.ID != 0 && sets.GetEqual(set, true);
    set.User = userId;
    for (const auto& [policy, on] : flags) {
      const std::uint8_t value = on ? 1 : 0;
      set.PolicySet.RemoveProperty(static_cast<std::uint16_t>(policy));
      set.PolicySet.AddProperty(static_cast<std::uint16_t>(policy), &value, 1);
    }
    if (exists) {
      sets.Update(set);
    } else {
      sets.Add(set);
      m_policySetIds[userId] = set.ID;
    }
    sets.Close();
    transaction.Commit();
    m_application->InvalidatePolicySets();
  }
  // Stores the text as the content of a workspace change item (its change-item data).
  void WriteItemContent(const VDB::TWSChangeItemRecord& item, const std::string& text) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    std::unique_ptr<VFH::CWriteStream> data =
        m_repository->CreateChangeItemWriteStream(&transaction, item);
    ASSERT_TRUE(data);
    data->Write(text.data(), static_cast<std::uint32_t>(text.size()));
    data->Close();
    transaction.Commit();
  }

  // For two sessions at once, the second on a thread of its own: whether a transaction waits
  // for another's page lock in the repository's native database. On SQLite a writer's begin
  // waits in the engine for another writer's whole transaction, whatever the order of their
  // requests, so there is nothing to wait for: true.
  bool SomeSessionWaits() {
    auto* native = dynamic_cast<VDB::CDatabaseNative*>(m_repository->GetDatabase());
    if (native == nullptr) return true;
    return native->GetEngine()->GetPageCache()->CountLockWaiters() > 0;
  }
  // Waits (at most 30 s) until the condition holds; false when it never did.
  template <typename Condition>
  static bool WaitFor(Condition condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  const std::vector<TEventCall>& ReportedEvents() const { return m_recorder->Calls; }

  struct TBuilt {
    std::unique_ptr<KORVAN::Test::TempDir> Folder;
    KORVAN::Test::CHistoryModel Model{"Alpha", 0};
  };
  static std::map<std::pair<CRepositoryBuilder::EBackEnd, std::string>, TBuilt>& Built() {
    static std::map<std::pair<CRepositoryBuilder::EBackEnd, std::string>, TBuilt> built;
    return built;
  }

  KORVAN::Test::CHistoryModel m_model{"Alpha", 0};
  std::unique_ptr<VSM::CRepository> m_repository;
  CRecordingApplication* m_recorder = nullptr;
  CReposView* m_view = nullptr;  // owned by the connection
  std::map<std::uint32_t, std::uint32_t> m_policySetIds;  // user id -> the set made for him
};

inline std::string BackEndName(const ::testing::TestParamInfo<CRepositoryBuilder::EBackEnd>& info) {
  return info.param == CRepositoryBuilder::EBackEnd::kSQLite ? "SQLite" : "Native";
}

#define KORVAN_BUILT_REPOSITORY_BACK_ENDS(Suite)                                     \
  INSTANTIATE_TEST_SUITE_P(BackEnds, Suite,                                          \
                           ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,  \
                                             CRepositoryBuilder::EBackEnd::kNative), \
                           BackEndName)

}  // namespace KORVAN::VSO::Test
