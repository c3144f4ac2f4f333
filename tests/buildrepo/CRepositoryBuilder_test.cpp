#include "support/CRepositoryBuilder.h"

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/ServerTestSupport.h"
#include "streams/CReadStream.h"
#include "support/CPowerLossFileSystem.h"
#include "support/CPowerLossLog.h"
#include "support/TempDir.h"
#include "vdb/CIterator.h"
#include "vdb/DatabaseTypes.h"
#include "vdb_native/CDatabaseNative.h"

namespace KORVAN::Test {
namespace {

std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A built repository opened again the way the exporter opens one.
class CReopened {
 public:
  CReopened(const std::filesystem::path& data, const std::string& name)
      : m_application(std::make_unique<VSM::CApplication>(Platform::GetSystemClock())) {
    m_application->SetBasePath(data.string());
    m_application->SetDataPath(data.string());
    m_application->SetLogPath(data.string());
    m_application->SetEventLogSink([](const VSM::TEventCatalogueRow&, const std::string&) {});
    EXPECT_TRUE(m_application->InitDatabase());
    VDB::TRepositoryRecord record;
    record.ID = 1;
    record.SetReposName(name, name);
    m_repository = std::make_unique<VSM::CRepository>(*m_application, record,
                                                      VSM::CRepository::EOpenMode::kExport);
    EXPECT_TRUE(m_repository->OpenDatabase());
    EXPECT_TRUE(m_repository->Initialise(nullptr));
  }
  ~CReopened() {
    m_repository.reset();
    m_application->OnStop();
  }

  VSM::CApplication& Application() { return *m_application; }
  VSM::CRepository& Repository() { return *m_repository; }

 private:
  std::unique_ptr<VSM::CApplication> m_application;
  std::unique_ptr<VSM::CRepository> m_repository;
};

using VSM::Test::ReadAll;

template <typename Record>
Record ReadOne(VDB::CTable* table, Record key) {
  VDB::CIterator iterator(table, 0);
  EXPECT_TRUE(iterator.GetEqual(key));
  return key;
}

std::optional<std::string> ReadRevision(VSM::CRepository& repository, const VDB::TFileRecord& file,
                                        const VDB::TStreamRecord& stream, std::uint32_t revision) {
  VDB::CIterator revisions(repository.GetFileRevTable(), 0);
  std::unique_ptr<VFH::CReadStream> read =
      repository.OpenRevisionStream(file, stream, revision, revisions);
  if (!read) return std::nullopt;
  std::string text;
  char buffer[512];
  for (std::uint32_t n; (n = read->Read(buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

const char* const kHistory =
    "user alice alice@example.com\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z a\n  add f \"one\\n\"\n  add bin random:700:3\nend\n"
    "change Main alice 2024-01-02T00:00:00Z b\n  edit f \"one\\ntwo\\n\"\nend\n"
    "stream Fix base Main\n"
    "change Main alice 2024-01-03T00:00:00Z c\n  edit f \"one\\ntwo\\nthree\\n\"\n"
    "  delete bin\nend\n";

TEST(RepositoryBuilderTest, BuildsTheRepositoryAndRefusesASecondOneOfTheName) {
  TempDir folder;
  CRepositoryBuilder builder(folder.Path(), "Demo");
  const CHistoryModel model = builder.Build(ParseBuildScript(kHistory, "."));
  EXPECT_EQ(model.GetChanges().size(), 5u);
  const std::vector<std::string> files = FilesIn(folder.Path());
  EXPECT_NE(std::find(files.begin(), files.end(), "r_Demo.db"), files.end());
  EXPECT_NE(std::find(files.begin(), files.end(), "server.db"), files.end());
  // A text this short is not worth a delta: revision 2 keeps its full text.
  EXPECT_FALSE(model.GetStoredRevisions().at({1, 1, 2}).Delta);
  const std::vector<std::string> before = FilesIn(folder.Path());
  try {
    CRepositoryBuilder(folder.Path(), "demo").Build(ParseBuildScript(kHistory, "."));
    ADD_FAILURE() << "no error";
  } catch (const ERepositoryBuildError& error) {
    EXPECT_EQ(error.GetMessageText(), "repository 'demo' exists or is not a name");
  }
  EXPECT_EQ(FilesIn(folder.Path()), before);
}

// A listing as name -> id.
std::map<std::string, std::uint32_t> Entries(VCM::CDirectoryData listing) {
  std::map<std::string, std::uint32_t> entries;
  std::string name;
  std::uint32_t id = 0;
  for (std::uint32_t at = listing.GetFirst(); listing.GetNext(at, name, id);) entries[name] = id;
  return entries;
}

class RepositoryBuilderDemoTest : public ::testing::TestWithParam<CRepositoryBuilder::EBackEnd> {};

// The demo history built through the server, read back through the record tables and the
// revision chains: every record is the one the history model expects (ids, revisions, storage
// forms, listings, items), every revision gives its content, and each stream sees its own.
TEST_P(RepositoryBuilderDemoTest, TheServerWritesTheRecordsTheModelExpects) {
  TempDir folder;
  const TBuildScript script =
      ReadBuildScript(std::filesystem::path(KORVAN_SOURCE_DIR) / "demo" / "demo.kvs");
  const CHistoryModel model = CRepositoryBuilder(folder.Path(), "Demo", GetParam()).Build(script);
  CReopened reopened(folder.Path(), "Demo");
  VSM::CRepository& repository = reopened.Repository();

  const auto streams = ReadAll<VDB::TStreamRecord>(repository.GetStreamTable());
  ASSERT_EQ(streams.size(), model.GetStreams().size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const VDB::TStreamRecord& expected = model.GetStreams()[i];
    EXPECT_EQ(streams[i].ID, expected.ID);
    EXPECT_EQ(streams[i].Name, expected.Name);
    EXPECT_EQ(streams[i].RootFolderID, expected.RootFolderID);
    EXPECT_EQ(streams[i].BaseChangeRefNo, expected.BaseChangeRefNo);
    EXPECT_EQ(streams[i].LastChangeRefNo, expected.LastChangeRefNo);
    EXPECT_EQ(streams[i].ChildStreams.GetCount(), expected.ChildStreams.GetCount());
  }
  const auto changes = ReadAll<VDB::TChangeRecord>(repository.GetChangeTable());
  ASSERT_EQ(changes.size(), model.GetChanges().size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const VDB::TChangeRecord& expected = model.GetChanges()[i];
    SCOPED_TRACE(expected.Description);
    EXPECT_EQ(changes[i].ID, expected.ID);
    EXPECT_EQ(changes[i].ChangeID, expected.ChangeID);
    EXPECT_EQ(changes[i].Description, expected.Description);
    EXPECT_EQ(changes[i].RefNo, expected.RefNo);
    EXPECT_EQ(changes[i].StreamID, expected.StreamID);
    EXPECT_EQ(changes[i].ClientID, expected.ClientID);
    EXPECT_EQ(changes[i].Client, expected.Client);
    EXPECT_EQ(changes[i].Timestamp, expected.Timestamp);
  }
  const auto items = ReadAll<VDB::TChangeItemRecord>(repository.GetChangeItemTable());
  ASSERT_EQ(items.size(), model.GetChangeItems().size());
  for (const VDB::TChangeItemRecord& expected : model.GetChangeItems()) {
    const auto found = std::find_if(items.begin(), items.end(), [&](const auto& item) {
      return item.ChangeID == expected.ChangeID && item.Item == expected.Item;
    });
    ASSERT_NE(found, items.end()) << expected.ChangeID << "/" << expected.Item;
    SCOPED_TRACE(expected.Path.GetPath(false));
    EXPECT_EQ(found->Type, expected.Type);
    EXPECT_EQ(found->FolderID, expected.FolderID);
    EXPECT_EQ(found->FileID, expected.FileID);
    EXPECT_TRUE(found->Path.IsEqual(expected.Path));
    EXPECT_TRUE(found->RenamePath.IsEqual(expected.RenamePath));
  }
  const auto folderRevisions = ReadAll<VDB::TFolderRevRecord>(repository.GetFolderRevTable());
  ASSERT_EQ(folderRevisions.size(), model.GetFolderRevisions().size());
  for (const VDB::TFolderRevRecord& revision : folderRevisions) {
    SCOPED_TRACE(::testing::Message()
                 << "folder " << revision.ID << "," << revision.Stream << "," << revision.Revision);
    const auto expected =
        model.GetFolderRevisions().find({revision.ID, revision.Stream, revision.Revision});
    ASSERT_NE(expected, model.GetFolderRevisions().end());
    EXPECT_EQ(revision.ChangeRef, expected->second.ChangeRef);
    EXPECT_EQ(Entries(revision.Files), Entries(expected->second.Files));
    EXPECT_EQ(Entries(revision.SubFolders), Entries(expected->second.SubFolders));
    EXPECT_EQ(Entries(revision.DeletedFiles), Entries(expected->second.DeletedFiles));
    EXPECT_EQ(Entries(revision.DeletedSubFolders), Entries(expected->second.DeletedSubFolders));
  }
  const auto revisions = ReadAll<VDB::TFileRevRecord>(repository.GetFileRevTable());
  ASSERT_EQ(revisions.size(), model.GetFileRevisions().size());
  int deltas = 0;
  for (const VDB::TFileRevRecord& revision : revisions) {
    SCOPED_TRACE(::testing::Message()
                 << "file " << revision.ID << "," << revision.StreamID << "," << revision.Revision);
    const auto expected =
        model.GetFileRevisions().find({revision.ID, revision.StreamID, revision.Revision});
    ASSERT_NE(expected, model.GetFileRevisions().end());
    EXPECT_EQ(revision.Options, expected->second.Options);
    EXPECT_EQ(revision.ChangeRef, expected->second.ChangeRef);
    EXPECT_EQ(revision.ChangeItem, expected->second.ChangeItem);
    EXPECT_EQ(revision.RevHash, expected->second.RevHash);
    EXPECT_EQ(revision.MIMEType, expected->second.MIMEType);
    EXPECT_EQ(revision.Timestamp, expected->second.Timestamp);
    deltas += (revision.Options & RevisionOption::kReverseDelta) != 0 ? 1 : 0;
  }
  EXPECT_GT(deltas, 2);

  // The user path the exporter takes: ClientID -> client identity -> user's address.
  const auto& change = changes[1];
  VDB::TClientIdentityRecord identity;
  identity.ID = change.ClientID;
  identity = ReadOne(repository.GetClientIdentityTable(), identity);
  VDB::TUserRecord user;
  user.ID = identity.UserID;
  user = ReadOne(reopened.Application().GetUserTable(), user);
  EXPECT_EQ(user.UserName, "alice");
  EXPECT_EQ(user.EMailAddress, "alice@example.com");

  // Every revision of every file in every stream gives the scripted content.
  for (const auto& [key, content] : model.GetContents()) {
    const auto [fileId, streamId, number] = key;
    SCOPED_TRACE(::testing::Message() << fileId << "," << streamId << "," << number);
    VDB::TFileRecord file;
    file.ID = fileId;
    file = ReadOne(repository.GetFileTable(), file);
    EXPECT_EQ(ReadRevision(repository, file, streams[streamId - 1], number), content);
  }
  // A stream that never changed a file sees its base's head as its revision 1.
  const VDB::TStreamRecord& fixes = streams[2];
  ASSERT_EQ(fixes.Name, "Fixes");
  const VDB::TStreamRecord& main = streams[1];
  VDB::TFileRecord util;
  util.ID = model.FindFile(main, {"src", "lib", "math.c"});
  ASSERT_NE(util.ID, 0u);
  util = ReadOne(repository.GetFileTable(), util);
  EXPECT_EQ(ReadRevision(repository, util, fixes, 1), "int twice(int x) { return 2 * x; }\n");
}

INSTANTIATE_TEST_SUITE_P(BackEnds, RepositoryBuilderDemoTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,
                                           CRepositoryBuilder::EBackEnd::kNative),
                         [](const auto& param) {
                           return param.param == CRepositoryBuilder::EBackEnd::kSQLite ? "SQLite"
                                                                                      : "Native";
                         });

// Without the model the build answers an empty one, and the server writes the same records: the
// changes are there, and a file's revisions give their contents.
TEST(RepositoryBuilderTest, ABuildWithoutTheModelWritesTheSameRepository) {
  TempDir folder;
  CRepositoryBuilder builder(folder.Path(), "Demo");
  builder.SetModelled(false);
  const CHistoryModel model = builder.Build(ParseBuildScript(kHistory, "."));
  EXPECT_TRUE(model.GetChanges().empty());
  EXPECT_TRUE(model.GetFiles().empty());
  CReopened reopened(folder.Path(), "Demo");
  VSM::CRepository& repository = reopened.Repository();
  EXPECT_EQ(ReadAll<VDB::TChangeRecord>(repository.GetChangeTable()).size(), 5u);
  VDB::TStreamRecord main;
  main.ID = 1;
  main = ReadOne(repository.GetStreamTable(), main);
  VDB::TFileRecord file;
  file.ID = 1;
  file = ReadOne(repository.GetFileTable(), file);
  EXPECT_EQ(ReadRevision(repository, file, main, 1), "one\n");
  EXPECT_EQ(ReadRevision(repository, file, main, 3), "one\ntwo\nthree\n");
}

// A line the server refuses stops the build with its line number and the event the server
// reported; nothing of the repository is left behind.
TEST(RepositoryBuilderTest, ALineTheServerRefusesStopsTheBuildAndLeavesNothingBehind) {
  struct TCase {
    const char* Change;
    int Line;
    const char* Refusal;
  };
  const TCase cases[] = {
      {"  edit missing \"x\"\n", 16, "the server refused it: E0404 "},
      {"  folder d\n  add d/f \"x\"\n  rmfolder d\n", 18, "the server refused it: E0638 "},
      {"  delete bin\n", 16, "the server refused it: E0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Change);
    TempDir folder;
    const std::string bad =
        std::string(kHistory) + "change Main alice 2024-01-04T00:00:00Z d\n" + c.Change + "end\n";
    try {
      CRepositoryBuilder(folder.Path(), "Demo").Build(ParseBuildScript(bad, "."));
      ADD_FAILURE() << "no error";
    } catch (const EBuildScriptError& error) {
      EXPECT_EQ(error.GetLine(), c.Line);
      EXPECT_EQ(error.GetMessage().rfind(c.Refusal, 0), 0u) << error.GetMessage();
    }
    EXPECT_TRUE(FilesIn(folder.Path()).empty());
  }
}

// A build that fails after the server database was made takes that database away again.
TEST(RepositoryBuilderTest, ABuildThatFailsRemovesTheFilesItMade) {
  TempDir folder;
  EXPECT_THROW(CRepositoryBuilder(folder.Path(), "no;name").Build(ParseBuildScript(kHistory, ".")),
               ERepositoryBuildError);
  EXPECT_TRUE(FilesIn(folder.Path()).empty());
}

// Changes a submit on the native back end reported committed survive a power loss: a small
// history is built through the submit sequence with every file the engine writes recorded
// (support/CPowerLossFileSystem.h), and the data folder is then materialised at every crash
// point from the first change on, each with a fixed seed for what of the pending writes is kept,
// dropped or torn, and opened again as the exporter opens it. Every change whose submit returned is there
// with each of its revisions' contents; the change in flight is there whole or not at all.

// Two text files edited into delta chains and binaries of a few chain pages up to 70 KB, so that
// each commit writes data pages, binary pages and, now and then, a new bitset group.
const char* const kPowerLossHistory =
    "user alice alice@example.com\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z first\n"
    "  add a.txt \"one\\n\"\n  add b.bin random:3000:1\nend\n"
    "change Main alice 2024-01-02T00:00:00Z second\n"
    "  edit a.txt \"one\\ntwo\\n\"\n  add c.bin random:70000:2\nend\n"
    "change Main alice 2024-01-03T00:00:00Z third\n"
    "  edit b.bin random:5000:3\n  add d.txt \"four\\n\"\nend\n"
    "change Main alice 2024-01-04T00:00:00Z fourth\n"
    "  edit a.txt \"one\\ntwo\\nthree\\n\"\n  delete c.bin\nend\n"
    "change Main alice 2024-01-05T00:00:00Z fifth\n"
    "  edit d.txt \"four\\nfive\\n\"\n  add e.bin random:20000:5\nend\n";

// The native back end of the build reaches its files through this file system.
Platform::IFileSystem* g_recorded = nullptr;

std::unique_ptr<VDB::CDatabase> MakeRecordedNative() {
  TDB::TEnvironment environment;
  environment.fileSystem = g_recorded;
  return std::make_unique<VDB::CDatabaseNative>(environment);
}

// Native databases made while it lives record into `fileSystem`.
class CRecordedNative {
 public:
  explicit CRecordedNative(Platform::IFileSystem& fileSystem)
      : m_before(VDB::GetDatabaseCreator("native")) {
    g_recorded = &fileSystem;
    VDB::RegisterDatabaseType("native", &MakeRecordedNative);
  }
  ~CRecordedNative() {
    VDB::RegisterDatabaseType("native", m_before);
    g_recorded = nullptr;
  }
  CRecordedNative(const CRecordedNative&) = delete;
  CRecordedNative& operator=(const CRecordedNative&) = delete;

 private:
  VDB::DatabaseCreator m_before;
};

// Checks the repository in `data` when `committed` of its changes had been reported committed
// (the next may have been in flight).
void CheckCrashed(const std::filesystem::path& data, const CHistoryModel& model,
                  std::size_t committed) {
  CReopened reopened(data, "Repo");
  VSM::CRepository& repository = reopened.Repository();
  {
    const auto changes = VSM::Test::ReadAll<VDB::TChangeRecord>(repository.GetChangeTable());
    ASSERT_GE(changes.size(), committed);
    ASSERT_LE(changes.size(), std::min(committed + 1, model.GetChanges().size()));
    std::set<std::uint32_t> present;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i].Description, model.GetChanges()[i].Description);
      present.insert(model.GetChanges()[i].RefNo);
    }
    const auto streams = VSM::Test::ReadAll<VDB::TStreamRecord>(repository.GetStreamTable());
    // Every revision of a change that is there reads back whole; none of a change that is not.
    for (const auto& [key, content] : model.GetContents()) {
      const auto [fileId, streamId, number] = key;
      const auto revision = model.GetFileRevisions().find({fileId, streamId, number});
      ASSERT_NE(revision, model.GetFileRevisions().end());
      if (present.count(revision->second.ChangeRef) == 0) continue;
      SCOPED_TRACE(::testing::Message() << "file " << fileId << " revision " << number);
      VDB::TFileRecord file;
      file.ID = fileId;
      VDB::CIterator files(repository.GetFileTable(), 0);
      ASSERT_TRUE(files.GetEqual(file));
      ASSERT_LE(streamId, streams.size());
      EXPECT_EQ(ReadRevision(repository, file, streams[streamId - 1], number), content);
    }
    const auto revisions = VSM::Test::ReadAll<VDB::TFileRevRecord>(repository.GetFileRevTable());
    for (const VDB::TFileRevRecord& revision : revisions) {
      EXPECT_EQ(present.count(revision.ChangeRef), 1u) << "a revision of a change not stored";
    }
  }
}

TEST(NativeSubmitPowerLossTest, EveryChangeASubmitReportedCommittedSurvives) {
  TempDir folder;
  CPowerLossLog log;
  std::vector<std::size_t> committedAt;
  CHistoryModel model("Repo", {});
  {
    CPowerLossFileSystem fileSystem(log);
    CRecordedNative recorded(fileSystem);
    CRepositoryBuilder builder(folder / "run", "Repo", CRepositoryBuilder::EBackEnd::kNative);
    builder.SetAfterSubmit([&] { committedAt.push_back(log.EventCount()); });
    model = builder.Build(ParseBuildScript(kPowerLossHistory, "."));
  }
  // Changes the stream creation made come before the submits'.
  ASSERT_EQ(committedAt.size(), 5u);
  ASSERT_GE(model.GetChanges().size(), committedAt.size());
  const std::size_t before = model.GetChanges().size() - committedAt.size();
  // From the first change on (before it the data folder is still being made), every sync point
  // and every change's return.
  const std::vector<std::size_t> points = log.CrashPointsFrom(committedAt);
  // Several syncs a change.
  ASSERT_GT(points.size(), 2 * committedAt.size());
  CPowerLossLog::CReplay replay(log);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::size_t point = points[i];
    const auto committed = static_cast<std::size_t>(
        std::upper_bound(committedAt.begin(), committedAt.end(), point) - committedAt.begin());
    const auto coin = static_cast<std::uint32_t>(point * 7919 + i % 2);
    SCOPED_TRACE(::testing::Message() << "power loss at event " << point << " of "
                                      << points.back() << ", seed " << coin << ", " << committed
                                      << " changes committed");
    const std::filesystem::path crash = folder / ("crash-" + std::to_string(point));
    replay.Materialise(point, coin, crash, true);
    try {
      CheckCrashed(crash, model, before + committed);
    } catch (const EBaseException& error) {
      ADD_FAILURE() << error.GetMessageText();
    }
  }
}

}  // namespace
}  // namespace KORVAN::Test
