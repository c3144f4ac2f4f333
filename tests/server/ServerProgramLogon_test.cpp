// The built korvan-server as strangers who know only account names meet it, over TLS on
// loopback: wrong Unix passwords from them answer at once and hold no thread of the checks
// through PAM's failure delay, so that an honest Unix logon after them is answered; wrong
// passwords that lock the administrator for loopback are reported with the peer and the lock,
// and the server's own account clears the lock from the command line ("--unlock"), which a
// stopped server answers too. A logon while the server database cannot be read is answered,
// saying so, and the same connection logs on once it can. A new server database made from a
// settings file whose "Setup" is empty gives the administrator the default password. Look-alike
// names are not given to new users.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/Settings.h"
#include "platform/SettingsWriter.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/PamTestService.h"
#include "support/ProgramRuns.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

namespace KORVAN::Test {
namespace {

constexpr char kAdmin[] = "admin";
constexpr char kAdminPassword[] = "sample";  // the administrator's of a new server
constexpr char kUnixPassword[] = "pw-ok";
// PAM's failure delay of the test service: ten minutes, which no answer could wait for.
constexpr unsigned kFailureDelayMicroseconds = 600u * 1000 * 1000;

class ServerProgramLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folders = {m_temp / "base", m_temp / "base" / "data", m_temp / "base" / "log"};
    m_server = std::make_unique<CServerProgram>(KORVAN_SERVER_PROGRAM, m_temp / "work", m_folders);
    const TPemIdentity server = m_ca.Issue(CTestCa::Named("server.test"));
    const std::filesystem::path pem = m_temp / "pem";
    std::filesystem::create_directories(pem);
    WriteFileBytes(pem / "server.pem", server.CertificatePem);
    WriteFileBytes(pem / "server.key", server.KeyPem);
    WriteFileBytes(pem / "ca.pem", m_ca.CertificatePem());
    const std::filesystem::path pam = m_temp / "pam";
    std::filesystem::create_directories(pam);
    WritePamTestService(pam, kUnixPassword, {}, kFailureDelayMicroseconds);
    const std::pair<const char*, std::string> settings[] = {
        {"CertFile", (pem / "server.pem").string()},
        {"KeyFile", (pem / "server.key").string()},
        {"CAFile", (pem / "ca.pem").string()},
        {"CertCommonName", "server.test"},
        {"PAMService", kPamTestService},
        {"PAMConfDir", pam.string()},
    };
    for (const auto& [name, value] : settings)
      ASSERT_TRUE(
          Platform::WriteSettingText(m_server->GetSettingsFile().string(), "Server", name, value));
    m_port = m_server->Start();
  }

  std::unique_ptr<CWireClient> TlsClient() {
    return std::make_unique<CWireClient>(m_port, TWireTls{m_ca.CertificatePem(), "", ""});
  }

  // "korvan-server --unlock <user>" on the server's settings file.
  TProgramRun Unlock(const std::string& user) {
    return RunIn(m_temp.Path(),
                 "KORVAN_SETTINGS=" + ShellQuote(m_server->GetSettingsFile().string()) + " " +
                     ShellQuote(KORVAN_SERVER_PROGRAM) + " --unlock " + ShellQuote(user));
  }

  TempDir m_temp;
  TServerFolders m_folders;
  CTestCa m_ca{"Program CA"};
  std::unique_ptr<CServerProgram> m_server;
  std::uint16_t m_port = 0;
};

// Wrong Unix passwords for eight known accounts, twice each: more failures than the checks
// have threads. Each is answered at once; PAM's delay holds the stranger's connection, not a
// thread. Then the honest logon is checked and logged on.
TEST_F(ServerProgramLogonTest, StrangersWrongUnixPasswordsDoNotHoldTheHonestLogon) {
  constexpr int kAccounts = 8;
  {
    CWireClient admin(m_port);
    admin.LogOn(kAdmin, kAdminPassword);
    for (int a = 0; a < kAccounts; ++a) admin.CreateUser("user" + std::to_string(a), "", true);
    admin.CreateUser("ursula", "", true);
  }
  std::vector<std::unique_ptr<CWireClient>> strangers;
  for (int round = 0; round < 2; ++round) {
    for (int a = 0; a < kAccounts; ++a) {
      strangers.push_back(TlsClient());
      EXPECT_EQ(strangers.back()->UnixLogOn("user" + std::to_string(a), "wrong"),
                std::make_pair(1, -1));
    }
  }
  EXPECT_EQ(TlsClient()->UnixLogOn("ursula", kUnixPassword), std::make_pair(4, 0));
  EXPECT_EQ(m_server->Stop(), 0);
}

// Three wrong passwords from loopback (any account of the machine may send them) lock the
// administrator there; the event names the peer and the lock. The server's own account opens
// it again from the command line; with the server stopped, nothing is locked.
TEST_F(ServerProgramLogonTest, TheServersAccountUnlocksWhatGuessesLocked) {
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(CWireClient(m_port).TryLogOn(kAdmin, "guess"), std::make_pair(0, 4)) << i;
  EXPECT_EQ(CWireClient(m_port).TryLogOn(kAdmin, kAdminPassword), std::make_pair(10, -1));

  const TProgramRun run = Unlock(kAdmin);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "Have asked the Korvan Server to clear the password locks of 'admin'...\n");
  // The server answers the request in its run loop: until then the lock holds, and a logon on
  // a new connection is refused without a check (and so without counting).
  const auto deadline = std::chrono::steady_clock::now() + CServerProgram::kWait;
  std::pair<int, int> codes{10, -1};
  while (codes.first == 10 && std::chrono::steady_clock::now() < deadline)
    codes = CWireClient(m_port).TryLogOn(kAdmin, kAdminPassword);
  EXPECT_EQ(codes, std::make_pair(0, 0));

  EXPECT_EQ(m_server->Stop(), 0);
  const std::string errors = m_server->GetErrors();
  EXPECT_NE(errors.find("Warning W0003: User admin@wire-test (peer 127.0.0.1:"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("; the account is now locked for loopback for 1 minute) has failed to "
                        "logon."),
            std::string::npos)
      << errors;
  // The unlock is reported.
  EXPECT_NE(errors.find("Information I0040: Plugin Info Message: korvan-server --unlock: the "
                        "password locks of user 'admin' are cleared."),
            std::string::npos)
      << errors;

  const TProgramRun stopped = Unlock(kAdmin);
  EXPECT_EQ(stopped.Status, 0) << stopped.Err;
  EXPECT_EQ(stopped.Out,
            "No Korvan Server is running: none holds a password lock of 'admin' (a server starts "
            "with every account unlocked)\n");
}

// The user table renamed behind the running server's back (the sqlite3 shell): a logon is
// answered with the reason and code 1, not ended, and not as a wrong password; once the table
// is back, the same connection logs on.
TEST_F(ServerProgramLogonTest, ALogonIsAnsweredWhileTheUserTableCannotBeRead) {
  const std::string database = (m_folders.Data / "server.db").string();
  const auto rename = [&](const char* from, const char* to) {
    const TProgramRun run =
        RunIn(m_temp.Path(),
              "sqlite3 " + ShellQuote(database) + " " +
                  ShellQuote(std::string("ALTER TABLE \"") + from + "\" RENAME TO \"" + to + "\""));
    EXPECT_EQ(run.Status, 0) << run.Err;
  };
  CWireClient client(m_port);
  rename("user", "user_away");
  EXPECT_EQ(client.TryLogOn(kAdmin, kAdminPassword), std::make_pair(1, -1));
  const TFrame reason =
      client.Take([](const TFrame& frame) { return frame.Target == 0 && frame.Message == 13; });
  EXPECT_EQ(reason.AsBuffer().ReadString(), "The server database cannot be reached");
  rename("user_away", "user");
  EXPECT_EQ(client.TryLogOn(kAdmin, kAdminPassword), std::make_pair(0, 0));
  EXPECT_EQ(m_server->Stop(), 0);
  const std::string errors = m_server->GetErrors();
  EXPECT_NE(errors.find("Warning W0008: User admin has failed to logon."), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("no such table: user; peer 127.0.0.1:"), std::string::npos) << errors;
}

// Every start writes "Setup" back empty. A new server database made from such a settings file
// (here: the data folder removed) gives the administrator the default password with its
// warning, W0523; an empty password does not log on.
TEST_F(ServerProgramLogonTest, AnEmptySetupValueGivesTheDefaultPassword) {
  ASSERT_EQ(m_server->Stop(), 0);
  EXPECT_EQ(Platform::ReadSettingText(m_server->GetSettingsFile().string(), "Server", "Setup"),
            std::optional<std::string>(""));
  std::filesystem::remove_all(m_folders.Data);
  m_port = m_server->Start();
  EXPECT_EQ(CWireClient(m_port).TryLogOn(kAdmin, ""), std::make_pair(0, 4));
  EXPECT_EQ(CWireClient(m_port).TryLogOn(kAdmin, kAdminPassword), std::make_pair(0, 0));
  EXPECT_EQ(m_server->Stop(), 0);
  EXPECT_NE(m_server->GetErrors().find("Warning W0523: The default user 'admin' still exists "
                                       "with the default password."),
            std::string::npos)
      << m_server->GetErrors();
}

// New users whose names pass for existing ones, or fail ICU's spoof check by themselves, are
// refused through the user list: "ᴀdmin" (a small capital A) beside "admin", "Βob" (a Greek
// capital beta) beside "bob"; the names they read as still log on.
TEST_F(ServerProgramLogonTest, LookAlikeNamesAreNotGivenToNewUsers) {
  CWireClient admin(m_port);
  admin.LogOn(kAdmin, kAdminPassword);
  admin.CreateUser("bob", "pw", false);
  for (const char* name : {"\u1D00dmin", "\u0392ob", "\u0392OB", "\u0430dmin"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(admin.CreateUser(name, "pw", false), EWireError);
  }
  EXPECT_EQ(CWireClient(m_port).TryLogOn("bob", "pw"), std::make_pair(0, 0));
  EXPECT_EQ(m_server->Stop(), 0);
  EXPECT_NE(m_server->GetErrors().find("Unhandled exception 'the name reads as the existing name "
                                       "'bob''."),
            std::string::npos)
      << m_server->GetErrors();
  EXPECT_NE(m_server->GetErrors().find("the name holds the character U+1D00, which names do not "
                                       "use"),
            std::string::npos)
      << m_server->GetErrors();
}

}  // namespace
}  // namespace KORVAN::Test
