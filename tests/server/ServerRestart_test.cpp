// The server across a restart, on SQLite and on the native engine: the records of the server
// database's repos table are registered at the start, unopened, and a repository opens on its
// first use (a client's view request, a backup, a lookup); one whose database cannot be opened
// leaves the others served; the stored names stay taken; and while a server runs, a second one
// on the same data folder (another base folder) is refused, the exporter's read-only start is
// not.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "repository/BackEndRepositoryTest.h"
#include "repository/CRepository.h"
#include "server/ConnectionTestSupport.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "support/Files.h"
#include "vdb/CDatabase.h"

namespace KORVAN::VSM::Test {
namespace {

using KORVAN::Test::TFrame;

class ServerRestartTest : public ApplicationTest, public ::testing::WithParamInterface<EBackEnd> {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    std::filesystem::create_directories(m_base / "data");
    std::filesystem::create_directories(m_base / "log");
    if (Native()) MakeNativeDatabaseIn(m_base, "server", "nobinaries=1;logtableops=1");
    m_application = Started();
    ASSERT_TRUE(m_application->IsStarted());
    AddLogonUser(*m_application, "bob", "s3cret", false);
    SetOnlyPolicySet(*m_application, {{Policy::kRepositoryAdministration, true},
                                      {Policy::kBackupAdministration, true}});
    m_events.clear();
  }
  void TearDown() override {
    m_client.reset();
    if (m_application) {
      EXPECT_TRUE(m_application->OnStop());
    }
  }

  bool Native() const { return GetParam() == EBackEnd::kNative; }

  // An application on the fixture's folders, with the program's repository factory and a view
  // target that notes the repository it was made for, started.
  std::unique_ptr<CApplication> Started() {
    auto application = MakeApplication();
    application->SetEventEcho(false);
    InstallRepositoryFactory(*application);
    application->SetConnectionTargetFactory(
        [this](CConnection& connection, ObjectKind kind) -> std::unique_ptr<CMsgTarget> {
          if (kind == ObjectKind::kReposView)
            m_opened.push_back(connection.GetRepositoryBeingOpened());
          return std::make_unique<CTestTarget>(&connection, kind);
        });
    EXPECT_TRUE(application->OnStart());
    return application;
  }
  void Stop() {
    m_client.reset();
    ASSERT_TRUE(m_application->OnStop());
    m_application.reset();
  }
  // The server stopped and started again on the same folders.
  void Restart() {
    Stop();
    m_application = Started();
    m_events.clear();
  }

  // Creates a repository with a first stream "main" as message 5 does; its id. The native
  // engine's database is made beforehand (the server opens the database it finds), and the
  // defaults go into it as the server gives them to a database it creates.
  std::uint32_t Create(const std::string& name) {
    if (Native()) MakeNativeDatabaseIn(m_base, "r_" + name, "logtableops=1;logbindata=1");
    TRepositoryDefaults defaults;
    defaults.FirstStreamName = "main";
    EXPECT_TRUE(m_application->CreateRepository(name, defaults)) << name;
    auto* repository = dynamic_cast<CRepository*>(m_application->FindRepositoryByName(name));
    EXPECT_NE(repository, nullptr) << name;
    if (repository == nullptr) return 0;
    if (Native()) repository->CreateDefaults(defaults);
    return repository->GetId();
  }
  std::filesystem::path DatabaseFile(const std::string& name) const {
    return m_base / "data" / ("r_" + name + (Native() ? ".tdf" : ".db"));
  }

  TClient& Client() {
    if (!m_client) {
      m_client = std::make_unique<TClient>(*m_application);
      m_client->LogOn("bob", "s3cret");
    }
    return *m_client;
  }
  // The reply body of a connection request, which must be the last frame it wrote.
  RequestBytes Status(std::uint16_t message, const RequestBytes& body = {}) {
    const std::vector<TFrame> frames = Client().Ask(message, body);
    EXPECT_FALSE(frames.empty()) << message;
    if (frames.empty()) return {};
    EXPECT_EQ(frames.back().Message, message | 0x8000);
    return frames.back().Body();
  }
  // The status byte of the view request (message 4) for the id and name.
  std::uint8_t OpenView(std::uint32_t id, const std::string& name) {
    const RequestBytes reply = Status(ConnectionMessage::kOpenRepository, IdAndName(id, name));
    EXPECT_FALSE(reply.empty());
    return reply.empty() ? 0xFF : reply[0];
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const std::string& name : m_application->GetRepositoryNames()) names.push_back(name);
    return names;
  }
  bool IsOpen(const std::string& name) {
    for (IRepository* repository : m_application->GetRepositories())
      if (repository->GetName() == name) return repository->IsOpen();
    ADD_FAILURE() << name << " is not registered";
    return false;
  }

  std::vector<IRepository*> m_opened;
  std::unique_ptr<TClient> m_client;
};

TEST_P(ServerRestartTest, StoredRepositoriesAreRegisteredUnopenedAndOpenOnFirstUse) {
  const std::uint32_t alpha = Create("alpha");
  Create("beta");
  Restart();
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_FALSE(IsOpen("alpha"));
  EXPECT_FALSE(IsOpen("beta"));

  EXPECT_EQ(OpenView(alpha, "alpha"), 0);
  ASSERT_EQ(m_opened.size(), 1u);
  EXPECT_EQ(m_opened[0]->GetId(), alpha);
  ASSERT_TRUE(m_opened[0]->IsOpen());
  // The database the repository had before the restart, on its own back end.
  EXPECT_EQ(m_opened[0]->GetDatabase()->GetPath().find(".db") == std::string::npos, Native());
  EXPECT_FALSE(IsOpen("beta"));
  // The id must still match the name.
  EXPECT_EQ(OpenView(alpha + 1, "alpha"), 1);
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

TEST_P(ServerRestartTest, ARepositoryThatCannotBeOpenedLeavesTheOthersServed) {
  const std::uint32_t alpha = Create("alpha");
  const std::uint32_t beta = Create("beta");
  Stop();
  ASSERT_TRUE(std::filesystem::remove(DatabaseFile("beta")));
  m_application = Started();
  ASSERT_TRUE(m_application->IsStarted());
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "beta"}));
  m_events.clear();

  EXPECT_EQ(OpenView(beta, "beta"), 1);
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0056"});
  EXPECT_EQ(TextOf("E0056"), "Failed to initialise repository database (beta).");
  // It is closed now: the next request finds nothing and reports nothing new.
  EXPECT_EQ(OpenView(beta, "beta"), 1);
  EXPECT_EQ(CountCode("E0056"), 1);
  EXPECT_EQ(OpenView(alpha, "alpha"), 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"alpha"});
  // Its record stays, and with it its name: a second record of the name would be the one the
  // next start leaves out.
  m_events.clear();
  EXPECT_FALSE(m_application->CreateRepository("beta", TRepositoryDefaults()));
  EXPECT_EQ(TextOf("W0501"), "Unable to add repository with name 'beta' - too similar to 'beta'.");
  EXPECT_EQ(ReadAll<VDB::TRepositoryRecord>(m_application->GetRepositoryTable()).size(), 2u);
}

// A backup holds every repository database, also those nobody used since the start.
TEST_P(ServerRestartTest, BackupAfterARestartHoldsEveryRepositoryDatabase) {
  Create("alpha");
  Create("beta");
  Restart();
  EXPECT_EQ(Status(ConnectionMessage::kBeginBackup), RequestBytes{0});
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0031"});
  std::vector<VDB::CDatabase*> databases{m_application->GetDatabase()};
  for (const char* name : {"alpha", "beta"}) {
    IRepository* repository = m_application->FindRepositoryByName(name);
    ASSERT_NE(repository, nullptr) << name;
    databases.push_back(repository->GetDatabase());
  }
  for (VDB::CDatabase* database : databases) EXPECT_TRUE(database->IsBackupActive());
  EXPECT_EQ(Status(ConnectionMessage::kEndBackup), RequestBytes{0});
  for (VDB::CDatabase* database : databases) EXPECT_FALSE(database->IsBackupActive());
}

// A stored repository's name is taken whether or not it was opened since the start: neither a
// new repository nor a rename may take a similar one.
TEST_P(ServerRestartTest, StoredNamesStayTakenAfterARestart) {
  Create("alpha");
  Create("beta");
  Restart();
  EXPECT_FALSE(m_application->CreateRepository("ALPHA", TRepositoryDefaults()));
  EXPECT_EQ(TextOf("W0501"),
            "Unable to add repository with name 'ALPHA' - too similar to 'alpha'.");
  EXPECT_EQ(ReadAll<VDB::TRepositoryRecord>(m_application->GetRepositoryTable()).size(), 2u);

  m_events.clear();
  auto* alpha = dynamic_cast<CRepository*>(m_application->FindRepositoryByName("alpha"));
  ASSERT_NE(alpha, nullptr);
  EXPECT_FALSE(alpha->RenameRepository("Beta"));
  EXPECT_EQ(TextOf("W0501"), "Unable to add repository with name 'Beta' - too similar to 'beta'.");
  EXPECT_FALSE(IsOpen("beta"));
}

TEST_P(ServerRestartTest, AStoredRepositoryIsDeletedWithoutBeingOpened) {
  const std::uint32_t alpha = Create("alpha");
  Create("beta");
  Restart();
  EXPECT_EQ(Status(ConnectionMessage::kDeleteRepository, IdAndName(alpha, "alpha")),
            RequestBytes{0});
  EXPECT_EQ(Names(), std::vector<std::string>{"beta"});
  Restart();
  EXPECT_EQ(Names(), std::vector<std::string>{"beta"});
  EXPECT_EQ(OpenView(alpha, "alpha"), 1);
}

// Two servers on one data folder would each cache what the other changes: the second is
// refused, with the folder named, while the first holds the folder's lock file. The exporter
// only reads and takes no such lock: it starts beside a server of SQLite databases.
TEST_P(ServerRestartTest, ASecondServerOnTheDataFolderIsRefusedWhileTheFirstRuns) {
  const std::filesystem::path lock = m_base / "data" / "korvan-server.lock";
  EXPECT_EQ(KORVAN::Test::FileMode(lock), 0600u);
  const std::filesystem::path other = m_temp.Path() / "other";
  auto second = MakeApplication();
  second->SetBasePath(other.string());
  second->SetLogPath((other / "log").string());
  second->SetSnapshotPath((other / "snapshots").string());
  EXPECT_FALSE(second->OnStart());
  EXPECT_FALSE(second->IsStarted());
  const std::string data = (m_base / "data").string() + "/";
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0620"});
  EXPECT_EQ(TextOf("E0620"), "Failed to start the Korvan service (the data folder '" + data +
                                 "' is in use by another server (it holds the lock file '" + data +
                                 "korvan-server.lock')).");

  // The native engine keeps its own lock on a database a server has open, which also keeps
  // readers out; that is the engine's and stays as it is.
  if (!Native()) {
    auto reader = std::make_unique<CApplication>(m_clock);
    reader->SetEventLogSink([](const TEventCatalogueRow&, const std::string&) {});
    reader->SetBasePath(data);
    reader->SetDataPath(data);
    reader->SetLogPath(data);
    reader->SetSnapshotPath(data);
    reader->SetReadOnly(true);
    EXPECT_TRUE(reader->OnStart());
    EXPECT_TRUE(reader->IsStarted());
  }

  Stop();
  m_events.clear();
  EXPECT_TRUE(second->OnStart());
  EXPECT_EQ(CountCode("E0620"), 0);
  EXPECT_TRUE(second->OnStop());
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ServerRestartTest,
                         ::testing::Values(EBackEnd::kSQLite, EBackEnd::kNative), BackEndName);

}  // namespace
}  // namespace KORVAN::VSM::Test
