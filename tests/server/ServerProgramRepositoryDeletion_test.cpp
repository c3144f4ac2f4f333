// The built korvan-server deleting a repository (message 6) while another process writes the
// server's SQLite database: the test holds a write transaction of server.db open, as a second
// writer of the file would, so the deletion waits for SQLite's write lock. Meanwhile a logon is
// answered (and its repository list still names the repository); once the writer is done the
// deletion is answered, and the repository stays deleted after a restart.
//
// The server traces the database layer to a file of the test's; the first retry of a BEGIN
// that met the other writer tells that the deletion waits. The native engine keeps a lock of
// its own on a database the server has open, so no other process writes it: on the native
// engine the in-process tests (RepositoryDeletion_test.cpp) hold the write lock instead.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/SettingsWriter.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/TempDir.h"
#include "vcm/CBuffer.h"
#include "vdb/CDatabase.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"

// A namespace of its own: the other server program tests of a unity batch name their
// constants alike.
namespace KORVAN::Test::RepositoryDeletionProgram {
namespace {

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "sample";  // the administrator's of a new server
constexpr std::uint16_t kDeleteRepositoryMessage = 6;
// The trace of the database layer (0x80), written to the trace file (0x40000000).
constexpr std::int64_t kDatabaseTraceToFile = 0x40000080;

class ServerProgramRepositoryDeletion : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folders = {m_temp / "base", m_temp / "data", m_temp / "data"};
    std::filesystem::create_directories(m_folders.Data);
    std::filesystem::create_directories(m_temp / "trace");
    m_server = std::make_unique<CServerProgram>(KORVAN_SERVER_PROGRAM, m_temp / "server", m_folders);
    const std::string settings = m_server->GetSettingsFile().string();
    ASSERT_TRUE(Platform::WriteSettingNumber(settings, "Server", "TraceMask", kDatabaseTraceToFile));
    ASSERT_TRUE(
        Platform::WriteSettingText(settings, "Server", "TraceDir", (m_temp / "trace").string()));
  }

  // Whether the server traced a retry of a statement that met the other writer.
  bool ServerRetried() {
    for (const auto& entry : std::filesystem::directory_iterator(m_temp / "trace")) {
      std::ifstream file(entry.path());
      const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      if (text.find("from sqlite3_step") != std::string::npos) return true;
    }
    return false;
  }
  // Waits (at most CServerProgram::kWait) until the server retried; false when it never did.
  bool WaitUntilTheServerRetries() {
    const auto limit = std::chrono::steady_clock::now() + CServerProgram::kWait;
    while (!ServerRetried()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  TempDir m_temp;
  TServerFolders m_folders;
  std::unique_ptr<CServerProgram> m_server;
};

TEST_F(ServerProgramRepositoryDeletion, ALogonIsAnsweredWhileADeletionWaitsForTheServerDatabase) {
  const std::uint16_t port = m_server->Start();
  std::uint32_t doomed = 0;
  {
    CWireClient admin(port);
    admin.LogOn(kUser, kPassword);
    doomed = admin.CreateRepository("doomed");
    EXPECT_NE(admin.CreateRepository("kept"), 0u);

    // The other writer of server.db.
    std::unique_ptr<VDB::CDatabase> other = VDB::CDatabase::CreateFromConnectionString(
        "type=sqlite;path=" + VDB::QuoteConnectionValue((m_folders.Data / "server").string()));
    ASSERT_TRUE(other);
    auto held = std::make_unique<VDB::CTransaction>(*other, VDB::CTransaction::kDefaultTimeoutMs);

    auto deletion = std::async(std::launch::async, [&admin, doomed] {
      VCM::CBuffer fields;
      fields.WriteUInt32(doomed);
      fields.WriteString("doomed");
      admin.Send(0, kDeleteRepositoryMessage, fields);
      return admin.TakeReply(0, kDeleteRepositoryMessage).Body();
    });
    const bool waits = WaitUntilTheServerRetries();
    auto logon = std::async(std::launch::async, [port] {
      CWireClient client(port);
      client.LogOn(kUser, kPassword);
      return client.GetRepositoryId("doomed");
    });
    // Bounded, so that a failure ends the test instead of hanging it.
    const bool answered = logon.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    held.reset();  // ends uncommitted
    EXPECT_TRUE(waits) << "the deletion never met the other writer";
    EXPECT_TRUE(answered) << "the logon waited for the deletion";
    try {
      EXPECT_EQ(logon.get(), doomed);
    } catch (const EWireError& error) {
      ADD_FAILURE() << error.what();
    }
    EXPECT_EQ(deletion.get(), std::vector<std::uint8_t>{0});
  }
  EXPECT_EQ(m_server->Stop(), 0) << m_server->GetErrors();

  {
    CWireClient client(m_server->Start());
    client.LogOn(kUser, kPassword);
    EXPECT_EQ(client.GetRepositoryId("doomed"), 0u);
    EXPECT_NE(client.GetRepositoryId("kept"), 0u);
    EXPECT_FALSE(client.OpenView(doomed, "doomed").has_value());
  }
  EXPECT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
}

}  // namespace
}  // namespace KORVAN::Test::RepositoryDeletionProgram
