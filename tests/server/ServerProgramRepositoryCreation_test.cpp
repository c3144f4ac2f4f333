// The built korvan-server creating a repository (message 5), on SQLite and on the native engine,
// while other clients come: the creation is held in its template import (the server has no
// importer, so each template is reported as event E0332, and the stored server script's
// OnEvent, which the default policy set lets run, waits there on a FIFO until the test lets it
// go). Meanwhile a logon is answered,
// its repository list does not name the repository being made, and a second creation of a
// similar name is refused; the repository is there once the creation answered and after a
// restart. A stop (SIGTERM) that comes during a creation lets it finish: the repository is
// there at the next start.
//
// On the native engine the repository builder makes the server database beforehand, as
// ServerProgramRoundTrip_test.cpp explains; the repository the client creates there is an
// SQLite database beside it, as on any native server without a native template.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Clock.h"
#include "server/CApplication.h"
#include "server/PolicyTable.h"
#include "support/BuildScript.h"
#include "support/CRepositoryBuilder.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/TempDir.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ServerTables.h"

// A namespace of its own: the other server program tests of a unity batch name their
// constants alike.
namespace KORVAN::Test::RepositoryCreationProgram {
namespace {

enum class EBackEnd { kSQLite, kNative };

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "sample";  // the administrator's of a new server
constexpr char kCreated[] = "made";
// Slot of the "script" table among the server tables (CApplication::GetServerTables).
constexpr std::size_t kCreationScriptSlot = 4;
constexpr std::uint32_t kCreationScriptId = 1;  // the server script's record

// A creation held where the server script waits: the script opens the FIFO for reading when
// it hears of E0332 and reads it to its end; the test's writer opens it (which returns once the
// script has opened it) and closes it to let the script go on.
class CCreationHold {
 public:
  explicit CCreationHold(std::filesystem::path fifo) : m_fifo(std::move(fifo)) {
    if (::mkfifo(m_fifo.c_str(), 0600) != 0) throw std::runtime_error("no FIFO " + m_fifo.string());
    m_writer = std::async(std::launch::async, [this] { return ::open(m_fifo.c_str(), O_WRONLY); });
  }
  CCreationHold(const CCreationHold&) = delete;
  CCreationHold& operator=(const CCreationHold&) = delete;
  ~CCreationHold() {
    if (m_writer.valid()) {
      // Never reached: a reader of the test's own lets the writer's open return.
      const int reader = ::open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK);
      const int writer = m_writer.get();
      if (writer >= 0) ::close(writer);
      if (reader >= 0) ::close(reader);
    }
    Release();
  }

  const std::filesystem::path& Path() const { return m_fifo; }
  // Whether the creation reached the hold (bounded, so that a failure ends the test).
  bool WaitUntilHeld() {
    if (m_writer.wait_for(CServerProgram::kWait) != std::future_status::ready) return false;
    m_writerFd = m_writer.get();
    return m_writerFd >= 0;
  }
  void Release() {
    if (m_writerFd >= 0) ::close(m_writerFd);
    m_writerFd = -1;
  }
  // Releases the hold when it goes, so that a test that fails while a creation is held does
  // not wait for that creation's answer first.
  struct TReleaseOnExit {
    CCreationHold& Hold;
    ~TReleaseOnExit() { Hold.Release(); }
  };

 private:
  std::filesystem::path m_fifo;
  std::future<int> m_writer;
  int m_writerFd = -1;
};

class ServerProgramRepositoryCreation : public ::testing::TestWithParam<EBackEnd> {
 protected:
  void SetUp() override {
    if (std::string(KORVAN_PYTHON_BRIDGE).empty()) GTEST_SKIP() << "built without Python";
    m_folders = {m_temp / "base", m_temp / "data", m_temp / "data"};
    std::filesystem::create_directories(m_folders.Data);
    if (GetParam() == EBackEnd::kNative)
      CRepositoryBuilder(m_folders.Data, "built", CRepositoryBuilder::EBackEnd::kNative)
          .Build(ParseBuildScript("", m_temp.Path()));
    // One repository template, which the server cannot import.
    std::filesystem::create_directories(m_folders.Base / "templates" / "repository");
    std::ofstream(m_folders.Base / "templates" / "repository" / "base.xml") << "<dump/>";
    m_hold.emplace(m_temp / "hold.fifo");
    StoreHoldingScript();
    m_server = std::make_unique<CServerProgram>(KORVAN_SERVER_PROGRAM, m_temp / "server", m_folders);
    // The interpreter keeps allocations until the process ends; the program's leak check (a
    // sanitizer build) leaves those out.
    m_server->SetLeakSuppressions("leak:libpython3\n");
  }

  // The server database with the server script that holds a creation in its template import.
  void StoreHoldingScript() {
    VSM::CApplication application(Platform::GetSystemClock());
    application.SetBasePath(m_folders.Base.string());
    application.SetDataPath(m_folders.Data.string());
    application.SetLogPath(m_folders.Log.string());
    application.SetEventEcho(false);
    application.SetEventLogSink([](const VSM::TEventCatalogueRow&, const std::string&) {});
    ASSERT_TRUE(application.InitDatabase());
    VDB::CTransaction transaction(*application.GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
    {
      VDB::CIterator scripts(application.GetServerTables()[kCreationScriptSlot],
                             VDB::CScriptTable::kIndexScriptID, &transaction);
      VDB::TScriptRecord record;
      record.ScriptID = kCreationScriptId;
      record.Version = 1;
      record.Script = "def OnEvent(code, text):\n"
                      "    if code == 'E0332':\n"
                      "        with open('" + m_hold->Path().string() + "', 'rb') as hold:\n"
                      "            hold.read()\n";
      scripts.Add(record);
    }
    {
      // The default set (server level, every user) lets the stored script run.
      VDB::CIterator sets(application.GetPolicySetTable(), 0, &transaction);
      VDB::TPolicySetRecord set;
      bool found = sets.GetFirst(set, true);
      while (found && (set.Repos != 0 || set.Stream != 0 || set.User != 0))
        found = sets.GetNext(set, true);
      ASSERT_TRUE(found);
      const auto policy = static_cast<std::uint16_t>(VSM::Policy::kEnablePythonScripting);
      const std::uint8_t on = 1;
      set.PolicySet.RemoveProperty(policy);
      set.PolicySet.AddProperty(policy, &on, 1);
      sets.Update(set);
    }
    transaction.Commit();
  }

  // Logs the administrator on and sends the creation of the repository, whose answer the
  // future gives; the server holds it in its template import.
  static std::future<std::uint32_t> BeginCreation(CWireClient& admin) {
    admin.LogOn(kUser, kPassword);
    return std::async(std::launch::async, [&admin] { return admin.CreateRepository(kCreated); });
  }
  // Starts the server again: the id the repository list gives the repository (0: none), whose
  // view opens; then stops it.
  std::uint32_t CreatedIdAfterRestart() {
    std::uint32_t id = 0;
    {
      CWireClient client(m_server->Start());
      client.LogOn(kUser, kPassword);
      id = client.GetRepositoryId(kCreated);
      EXPECT_TRUE(id != 0 && client.OpenView(id, kCreated).has_value());
    }
    EXPECT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
    return id;
  }

  TempDir m_temp;
  TServerFolders m_folders;
  std::optional<CCreationHold> m_hold;
  std::unique_ptr<CServerProgram> m_server;
};

TEST_P(ServerProgramRepositoryCreation, LogonsAndASimilarNameAreAnsweredWhileARepositoryIsCreated) {
  const std::uint16_t port = m_server->Start();
  std::uint32_t id = 0;
  {
    CWireClient admin(port);
    std::future<std::uint32_t> creation = BeginCreation(admin);
    const CCreationHold::TReleaseOnExit release{*m_hold};
    ASSERT_TRUE(m_hold->WaitUntilHeld()) << m_server->GetErrors();
    {
      CWireClient other(port);
      other.LogOn(kUser, kPassword);
      EXPECT_EQ(other.GetRepositoryId(kCreated), 0u);
      EXPECT_THROW(other.CreateRepository("MADE"), EWireError);
    }
    m_hold->Release();
    id = creation.get();
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(admin.OpenView(id, kCreated).has_value());
  }
  EXPECT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
  EXPECT_NE(m_server->GetErrors(1).find(
                "Unable to add repository with name 'MADE' - too similar to 'made'."),
            std::string::npos)
      << m_server->GetErrors(1);
  // Reported once, with its reason: not also as an unexpected error.
  EXPECT_EQ(m_server->GetErrors(1).find("W0032"), std::string::npos) << m_server->GetErrors(1);
  EXPECT_EQ(CreatedIdAfterRestart(), id);
}

TEST_P(ServerProgramRepositoryCreation, AStopDuringACreationLetsItFinish) {
  const std::uint16_t port = m_server->Start();
  {
    CWireClient admin(port);
    std::future<std::uint32_t> creation = BeginCreation(admin);
    const CCreationHold::TReleaseOnExit release{*m_hold};
    ASSERT_TRUE(m_hold->WaitUntilHeld()) << m_server->GetErrors();
    // The stop has begun once it closed the connections: a client's own ends then.
    CWireClient watcher(port);
    watcher.LogOn(kUser, kPassword);
    ASSERT_TRUE(m_server->Signal(SIGTERM));
    try {
      watcher.Take([](const TFrame&) { return false; });
      ADD_FAILURE() << "no frame was wanted";
    } catch (const EWireError& error) {
      EXPECT_EQ(error.GetKind(), EWireError::Kind::kEnded) << error.what();
    }
    m_hold->Release();
    // Its answer is lost with the connection, unless it came before the stop closed it.
    try {
      creation.get();
    } catch (const EWireError& error) {
      EXPECT_EQ(error.GetKind(), EWireError::Kind::kEnded) << error.what();
    }
  }
  EXPECT_EQ(m_server->Wait(CServerProgram::kWait), 0) << m_server->GetErrors();
  EXPECT_NE(CreatedIdAfterRestart(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ServerProgramRepositoryCreation,
                         ::testing::Values(EBackEnd::kSQLite, EBackEnd::kNative),
                         [](const ::testing::TestParamInfo<EBackEnd>& backEnd) {
                           return backEnd.param == EBackEnd::kNative ? "Native" : "SQLite";
                         });

}  // namespace
}  // namespace KORVAN::Test::RepositoryCreationProgram
