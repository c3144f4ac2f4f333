#include "support/CRepositoryBuilder.h"

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/ServerTestSupport.h"
#include "streams/CReadStream.h"
#include "support/TempDir.h"
#include "vdb/CIterator.h"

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

// Everything the demo history holds, read back through the record tables and the revision
// chains: every record the model made, every revision's content, and what each stream sees.
TEST(RepositoryBuilderTest, TheDemoReadsBackThroughTablesAndRevisionChains) {
  TempDir folder;
  const TBuildScript script =
      ReadBuildScript(std::filesystem::path(KORVAN_SOURCE_DIR) / "demo" / "demo.kvs");
  const CHistoryModel model = CRepositoryBuilder(folder.Path(), "Demo").Build(script);
  CReopened reopened(folder.Path(), "Demo");
  VSM::CRepository& repository = reopened.Repository();

  const auto streams = ReadAll<VDB::TStreamRecord>(repository.GetStreamTable());
  ASSERT_EQ(streams.size(), model.GetStreams().size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ(streams[i].Name, model.GetStreams()[i].Name);
    EXPECT_EQ(streams[i].BaseChangeRefNo, model.GetStreams()[i].BaseChangeRefNo);
    EXPECT_EQ(streams[i].ChildStreams.GetCount(), model.GetStreams()[i].ChildStreams.GetCount());
  }
  const auto changes = ReadAll<VDB::TChangeRecord>(repository.GetChangeTable());
  ASSERT_EQ(changes.size(), model.GetChanges().size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].Description, model.GetChanges()[i].Description);
    EXPECT_EQ(changes[i].RefNo, model.GetChanges()[i].RefNo);
  }
  EXPECT_EQ(ReadAll<VDB::TChangeItemRecord>(repository.GetChangeItemTable()).size(),
            model.GetChangeItems().size());
  EXPECT_EQ(ReadAll<VDB::TFolderRevRecord>(repository.GetFolderRevTable()).size(),
            model.GetFolderRevisions().size());
  const auto revisions = ReadAll<VDB::TFileRevRecord>(repository.GetFileRevTable());
  ASSERT_EQ(revisions.size(), model.GetFileRevisions().size());
  int deltas = 0;
  for (const auto& revision : revisions) deltas += (revision.Options & 0x4) != 0 ? 1 : 0;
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

TEST(RepositoryBuilderTest, AScriptThatFailsLeavesNoRepositoryBehind) {
  TempDir folder;
  const std::string bad = std::string(kHistory) +
                          "change Main alice 2024-01-04T00:00:00Z d\n  edit missing \"x\"\nend\n";
  try {
    CRepositoryBuilder(folder.Path(), "Demo").Build(ParseBuildScript(bad, "."));
    ADD_FAILURE() << "no error";
  } catch (const EBuildScriptError& error) {
    EXPECT_EQ(error.GetLine(), 16);
  }
  EXPECT_TRUE(FilesIn(folder.Path()).empty());
}

// A build that fails after the server database was made takes that database away again.
TEST(RepositoryBuilderTest, ABuildThatFailsRemovesTheFilesItMade) {
  TempDir folder;
  EXPECT_THROW(CRepositoryBuilder(folder.Path(), "no;name").Build(ParseBuildScript(kHistory, ".")),
               ERepositoryBuildError);
  EXPECT_TRUE(FilesIn(folder.Path()).empty());
}

}  // namespace
}  // namespace KORVAN::Test
