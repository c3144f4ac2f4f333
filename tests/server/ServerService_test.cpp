// The server program's side of the service: the base start that reads the parameters, the
// install and uninstall of the unit, and the command line.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/RunLoopEvents.h"
#include "platform/Settings.h"
#include "platform/SettingsWriter.h"
#include "server/CPasswordLockout.h"
#include "server/EventRows.h"
#include "server/ServerTestSupport.h"
#include "support/ProgramRuns.h"
#include "support/ScopedVariable.h"
#include "vcm/SystemUtils.h"
#include "vdb/CIterator.h"

namespace KORVAN::VSM::Test {
namespace {

std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream input(path);
  std::ostringstream text;
  text << input.rdbuf();
  return text.str();
}

unsigned ModeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

// The service side of an application: its own settings file and unit folder, the service's
// log entries and console lines collected.
class ServiceTest : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    m_settings = (m_temp / "korvan.ini").string();
    Fresh();
  }
  void TearDown() override {
    m_application.reset();
    CloseConsole();
  }
  // A new application on the settings file, with no events and an empty console.
  void Fresh() {
    m_application = MakeApplication();
    m_application->SetSettingsFile(m_settings);
    m_application->SetServiceLogSink([this](TEventRow row, const std::string& text) {
      m_events.push_back({GetEventCatalogueRow(row).Code, text});
    });
    m_events.clear();
    CloseConsole();
    m_console = ::open_memstream(&m_consoleText, &m_consoleSize);
    m_application->SetConsole(m_console);
  }
  void CloseConsole() {
    if (m_console == nullptr) return;
    std::fclose(m_console);
    std::free(m_consoleText);
    m_console = nullptr;
    m_consoleText = nullptr;
  }
  std::string Console() {
    std::fflush(m_console);
    return std::string(m_consoleText, m_consoleSize);
  }
  void Set(const std::string& name, const std::string& value) {
    ASSERT_TRUE(Platform::WriteSettingText(m_settings, "Server", name, value));
  }
  std::optional<std::string> Get(const std::string& name) {
    return Platform::ReadSettingText(m_settings, "Server", name);
  }
  // Runs the base start on the settings file alone (no base path set beforehand).
  bool StartFromSettings() {
    m_application->SetBasePath("");
    m_application->SetDataPath("");
    m_application->SetLogPath("");
    m_application->SetSnapshotPath("");
    EXPECT_TRUE(m_application->OpenParametersKey());
    return m_application->BaseStart();
  }
  // The command line's outcome: whether the run goes on, and the exit status.
  bool Init(std::vector<std::string> arguments, const std::string& input = {}) {
    arguments.insert(arguments.begin(), "korvan-server");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::string inputText = input;
    std::FILE* inputFile = ::fmemopen(inputText.data(), inputText.size() + 1, "r");
    if (input.empty()) inputFile = ::fmemopen(nullptr, 1, "r");
    const bool goOn =
        m_application->OnInit(static_cast<int>(arguments.size()), argv.data(), inputFile);
    std::fclose(inputFile);
    return goOn;
  }

  std::string m_settings;
  std::FILE* m_console = nullptr;
  char* m_consoleText = nullptr;
  std::size_t m_consoleSize = 0;
  KORVAN::Test::ScopedVariable m_unitFolder{"KORVAN_UNIT_DIR", (m_temp.Path() / "units").c_str()};
};

// ---- base start -----------------------------------------------------------------------------

struct TStartCase {
  const char* Name;
  std::vector<std::pair<std::string, std::string>> Settings;
  bool Started;
  std::vector<std::string> Codes;
};

TEST_F(ServiceTest, BaseStartRefusesIncompleteParameters) {
  const TStartCase cases[] = {
      {"no base path", {{"PortNo", "2010"}}, false, {"E0137"}},
      {"empty base path", {{"BasePath", ""}, {"PortNo", "2010"}}, false, {"E0137"}},
      {"no port", {{"BasePath", "/srv/k"}}, false, {"E0138"}},
      {"port 0", {{"BasePath", "/srv/k"}, {"PortNo", "0"}}, false, {"E0138"}},
      {"SQL Server without instance",
       {{"BasePath", "/srv/k"},
        {"PortNo", "2010"},
        {"MSSQLServer", "db"},
        {"MSSQLUsername", "u"},
        {"MSSQLPassword", "p"},
        {"MSSQLDB", "d"},
        {"MSSQLSchema", "s"}},
       false,
       {"E0576"}},
      {"MySQL without database",
       {{"BasePath", "/srv/k"},
        {"PortNo", "2010"},
        {"MySQLServer", "db"},
        {"MySQLUsername", "u"},
        {"MySQLPassword", "p"}},
       false,
       {"E0577"}},
      {"empty SQL Server, MySQL complete",
       {{"BasePath", "/srv/k"},
        {"PortNo", "0x7da"},
        {"MSSQLServer", ""},
        {"MySQLServer", "db"},
        {"MySQLUsername", "u"},
        {"MySQLPassword", "p"},
        {"MySQLDB", "d"}},
       true,
       {}},
  };
  for (const TStartCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(m_settings);
    for (const auto& [name, value] : c.Settings) Set(name, value);
    Fresh();
    EXPECT_EQ(StartFromSettings(), c.Started);
    EXPECT_EQ(Codes(), c.Codes);
  }
  EXPECT_EQ(m_application->GetTcpPort(), 2010u);
  EXPECT_TRUE(m_application->HasMySQLServer());
}

// The MySQL server's port comes with the host or apart; a server text that is no host, a port
// that is no port, and two different ports are refused with the setting named, before any
// database is tried (a guess must not reach another server's default port).
TEST_F(ServiceTest, MySQLServerTakesAPortAndRefusesWhatIsNoHost) {
  struct TCase {
    const char* Server;
    const char* Port;  // null: no MySQLPort
    const char* Connection;  // the server part of the connection string; null: refused
    const char* Refusal;
  };
  const TCase cases[] = {
      {"db", nullptr, "server='db';Database", nullptr},
      {"127.0.0.1:3307", nullptr, "server='127.0.0.1';port=3307;Database", nullptr},
      {"db.example.org", "3307", "server='db.example.org';port=3307;Database", nullptr},
      {"[::1]:3307", nullptr, "server='::1';port=3307;Database", nullptr},
      {"::1", "3307", "server='::1';port=3307;Database", nullptr},
      {"db:3307", "3307", "server='db';port=3307;Database", nullptr},
      {"127.0.0.1;port=3307", nullptr, nullptr,
       "Failed to start the Korvan service (the setting MySQLServer '127.0.0.1;port=3307' is "
       "neither a host nor host:port)."},
      {"db port=3307", nullptr, nullptr,
       "Failed to start the Korvan service (the setting MySQLServer 'db port=3307' is neither a "
       "host nor host:port)."},
      {"db:70000", nullptr, nullptr,
       "Failed to start the Korvan service (the setting MySQLServer 'db:70000' is neither a host "
       "nor host:port)."},
      // Two ports are no IPv6 address, whatever characters they share with one.
      {"127.0.0.1:3307:3306", nullptr, nullptr,
       "Failed to start the Korvan service (the setting MySQLServer '127.0.0.1:3307:3306' is "
       "neither a host nor host:port)."},
      {"db:3307:3306", nullptr, nullptr,
       "Failed to start the Korvan service (the setting MySQLServer 'db:3307:3306' is neither a "
       "host nor host:port)."},
      {"[1:2:3]:3307", nullptr, nullptr,
       "Failed to start the Korvan service (the setting MySQLServer '[1:2:3]:3307' is neither a "
       "host nor host:port)."},
      {"fe80::1::2", nullptr, nullptr,
       "Failed to start the Korvan service (the setting MySQLServer 'fe80::1::2' is neither a "
       "host nor host:port)."},
      {"2001:db8:0:0:0:0:0:1", nullptr, "server='2001:db8:0:0:0:0:0:1';Database", nullptr},
      {"[::ffff:127.0.0.1]:3307", nullptr, "server='::ffff:127.0.0.1';port=3307;Database", nullptr},
      {"db", "3307x", nullptr,
       "Failed to start the Korvan service (the setting MySQLPort '3307x' is not a port number "
       "(1 to 65535))."},
      {"db", "65536", nullptr,
       "Failed to start the Korvan service (the setting MySQLPort '65536' is not a port number "
       "(1 to 65535))."},
      {"db:3307", "3308", nullptr,
       "Failed to start the Korvan service (the setting MySQLServer 'db:3307' names another port "
       "than the setting MySQLPort '3308')."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Server);
    std::filesystem::remove(m_settings);
    Set("BasePath", "/srv/k");
    Set("PortNo", "2010");
    Set("MySQLServer", c.Server);
    Set("MySQLUsername", "u");
    Set("MySQLPassword", "p");
    Set("MySQLDB", "d");
    if (c.Port != nullptr) Set("MySQLPort", c.Port);
    Fresh();
    const bool started = StartFromSettings();
    if (c.Connection == nullptr) {
      EXPECT_FALSE(started);
      EXPECT_EQ(Codes(), std::vector<std::string>{"E0620"});
      EXPECT_EQ(TextOf("E0620"), c.Refusal);
      continue;
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(m_events.empty());
    EXPECT_EQ(m_application->BuildMySQLConnectionString("server"),
              std::string("type=mysql;") + c.Connection + "='d';User='u';Password='p';"
              "prefix='server_'");
  }
}

TEST_F(ServiceTest, BaseStartTakesFoldersPortAndSetupPassword) {
  Set("BasePath", (m_temp / "srv").string());
  Set("PortNo", "4321");
  Set("Setup", "first-password");
  Set("LogPath", "");
  const std::string longPath = "/" + std::string(299, 'd');
  Set("DataPath", longPath);
  ASSERT_TRUE(StartFromSettings());
  const std::string base = (m_temp / "srv").string() + "/";
  EXPECT_EQ(m_application->GetBasePath(), base);
  EXPECT_EQ(m_application->GetDataPath(), longPath + "/");
  EXPECT_EQ(m_application->GetLogPath(), base + "log/");
  EXPECT_EQ(m_application->GetSnapshotPath(), base + "snapshots/");
  EXPECT_EQ(m_application->GetTcpPort(), 4321u);
  EXPECT_EQ(m_application->GetSetupPassword(), "first-password");
  // The password is needed by one start only: it does not stay in the file.
  EXPECT_EQ(Get("Setup"), "");
  EXPECT_EQ(ModeOf(m_settings), 0600u);
  EXPECT_TRUE(m_events.empty());
}

// A user without "~/.config": the settings folders are made (mode 0700, as the settings hold
// passwords) and the settings written; a file where a folder should be still fails with E0610.
TEST_F(ServiceTest, MissingSettingsFoldersAreMadePrivate) {
  const std::filesystem::path home = m_temp.Path() / "home";
  std::filesystem::create_directories(home);
  m_settings = (home / ".config" / "korvan" / "korvan.ini").string();
  Fresh();
  ASSERT_TRUE(m_application->OpenParametersKey());
  EXPECT_TRUE(m_events.empty());
  EXPECT_EQ(ModeOf(home / ".config"), 0700u);
  EXPECT_EQ(ModeOf(home / ".config" / "korvan"), 0700u);
  Set("PortNo", "8010");
  EXPECT_EQ(Get("PortNo"), "8010");

  std::ofstream(home / "file") << "not a folder";
  m_settings = (home / "file" / "korvan" / "korvan.ini").string();
  Fresh();
  EXPECT_FALSE(m_application->OpenParametersKey());
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0610"});
}

// A local server keeps its databases in the user's data folder: made the account's alone.
TEST_F(ServiceTest, LocalModeFolderIsTheAccountsAlone) {
  KORVAN::Test::ScopedVariable data{"XDG_DATA_HOME", (m_temp.Path() / "xdg").c_str()};
  m_application->SetLocalMode(true);
  ASSERT_TRUE(m_application->BaseStart());
  const std::filesystem::path folder = m_temp.Path() / "xdg" / "Korvan" / "LocalServer";
  EXPECT_EQ(m_application->GetDataPath(), folder.string() + "/");
  EXPECT_EQ(ModeOf(folder), 0700u);
}

TEST_F(ServiceTest, BaseStartWithSqlServerReadsNoFolders) {
  Set("BasePath", "/srv/k");
  Set("PortNo", "2010");
  Set("DataPath", "/elsewhere");
  for (const char* name :
       {"MSSQLServer", "MSSQLUsername", "MSSQLPassword", "MSSQLDB", "MSSQLSchema", "MSSQLInstance"})
    Set(name, std::string("v-") + name);
  ASSERT_TRUE(StartFromSettings());
  EXPECT_EQ(m_application->GetDataPath(), "");
  EXPECT_EQ(m_application->GetLogPath(), "");
  std::string server, instance, schema, database, user, password;
  ASSERT_TRUE(
      m_application->GetSQLServerSettings(server, instance, schema, database, user, password));
  EXPECT_EQ(server, "v-MSSQLServer");
  EXPECT_EQ(instance, "v-MSSQLInstance");
  EXPECT_EQ(schema, "v-MSSQLSchema");
  EXPECT_EQ(database, "v-MSSQLDB");
  EXPECT_EQ(user, "v-MSSQLUsername");
}

// ---- install and uninstall ------------------------------------------------------------------

// An account the service may run as: the test's own, or "nobody" when the test runs as root.
std::string ServiceAccountName() {
  if (::geteuid() == 0) return "nobody";
  return Platform::GetCurrentAccount()->Name;
}

TEST_F(ServiceTest, InstallWritesUnitSettingsAndPrivateBaseFolder) {
  std::filesystem::create_directories(m_temp / "units");
  const std::string base = (m_temp / "srv").string();
  EXPECT_FALSE(Init({"--install", "--user", ServiceAccountName(), "--basepath", base, "--port",
                     "2345", "--adminpassword", "-"},
                    "from-input\n"));
  EXPECT_EQ(m_application->GetExitCode(), 0);
  const std::string unit = ReadFileText(m_temp / "units" / "korvan-server.service");
  EXPECT_NE(unit.find("\nUser=" + ServiceAccountName() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironment=\"KORVAN_SETTINGS=" + m_settings + "\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
  // Room for many clients: each holds a descriptor.
  EXPECT_NE(unit.find("\nLimitNOFILE=65536\n"), std::string::npos);
  // A booting machine: after the network and a local database server, a start that waits for
  // the database is given its time, and a failed run is started again, a few times at most.
  for (const char* line :
       {"\nAfter=network-online.target mariadb.service mysql.service mysqld.service "
        "mssql-server.service\n",
        "\nWants=network-online.target\n", "\nStartLimitIntervalSec=600\n", "\nStartLimitBurst=5\n",
        "\nRestart=on-failure\n", "\nRestartSec=10\n", "\nTimeoutStartSec=300\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  // systemd itself reads it: every key known and in its section.
  const KORVAN::Test::TProgramRun verify = KORVAN::Test::RunIn(
      m_temp.Path(),
      "systemd-analyze verify " +
          KORVAN::Test::ShellQuote((m_temp / "units" / "korvan-server.service").string()));
  EXPECT_EQ(verify.Status, 0) << verify.Err;
  EXPECT_EQ(verify.Err.find("Unknown"), std::string::npos) << verify.Err;
  EXPECT_EQ(verify.Err.find("Failed"), std::string::npos) << verify.Err;
  EXPECT_EQ(Get("BasePath"), base);
  EXPECT_EQ(Get("Setup"), "from-input");
  EXPECT_EQ(Get("PortNo"), "2345");
  EXPECT_EQ(Get("DataPath"), std::nullopt);
  EXPECT_EQ(ModeOf(m_settings), 0600u);
  EXPECT_EQ(ModeOf(base), 0700u);
  EXPECT_NE(Console().find("systemctl enable korvan-server.service"), std::string::npos);

  Fresh();
  EXPECT_FALSE(Init({"--install", "--user", ServiceAccountName()}));
  EXPECT_EQ(m_application->GetExitCode(), 1);
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0611"});
  EXPECT_EQ(Console(), "Service 'Korvan Service' is already installed\n");
}

TEST_F(ServiceTest, InstallWithUninstallOnlyInstallsAndUninstallRemovesOnce) {
  std::filesystem::create_directories(m_temp / "units");
  EXPECT_FALSE(Init({"--install", "--uninstall", "--user", ServiceAccountName(), "--basepath",
                     (m_temp / "srv").string()}));
  EXPECT_EQ(m_application->GetExitCode(), 0);
  const std::filesystem::path unit = m_temp / "units" / "korvan-server.service";
  EXPECT_TRUE(std::filesystem::exists(unit));
  // Without the option, the default administrator password is the setup password.
  EXPECT_EQ(Get("Setup"), "sample");

  Fresh();
  EXPECT_FALSE(Init({"--uninstall"}));
  EXPECT_EQ(m_application->GetExitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(unit));
  Fresh();
  EXPECT_FALSE(Init({"--uninstall"}));
  EXPECT_EQ(m_application->GetExitCode(), 2);
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0615"});
  EXPECT_EQ(Console(), "Service 'Korvan Service' is not installed\n");
}

TEST_F(ServiceTest, InstallRefusesRootAndUnknownAccounts) {
  struct TCase {
    std::vector<std::string> Arguments;
    const char* Code;
  };
  std::vector<TCase> cases = {{{"--install", "--localsystem"}, "E0317"},
                              {{"--install", "--user", "root"}, "E0317"},
                              {{"--install", "--user", "no-such-account-here"}, "E0319"}};
  if (::geteuid() == 0) cases.push_back({{"--install"}, "E0317"});
  for (const TCase& c : cases) {
    Fresh();
    EXPECT_FALSE(Init(c.Arguments));
    EXPECT_EQ(m_application->GetExitCode(), 5);
    EXPECT_EQ(Codes(), std::vector<std::string>{c.Code});
  }
  EXPECT_FALSE(Init({"--install", "--networkservice"}));
  EXPECT_NE(Console().find("--user"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(m_temp / "units" / "korvan-server.service"));
}

// ---- command line ---------------------------------------------------------------------------

TEST_F(ServiceTest, UnknownSwitchEndsTheCommandLineWithoutUsage) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Init({"--no-such-switch"}));
  const std::string text =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(m_application->GetExitCode(), 2);
  EXPECT_EQ(text.find("Usage"), std::string::npos) << text;
  EXPECT_EQ(Console(), "");
  EXPECT_TRUE(Init({"--debug", "--local"}));
  EXPECT_TRUE(m_application->IsConsoleMode());
  EXPECT_TRUE(m_application->IsLocalMode());
}

// Help names the switches and what the settings file must hold for a server to start.
TEST_F(ServiceTest, HelpPrintsTheUsageAndTheSettingsAServerNeeds) {
  KORVAN::Test::ScopedVariable data{"XDG_DATA_HOME", "/home/u/.data"};
  for (const char* argument : {"--help", "-h"}) {
    Fresh();
    EXPECT_FALSE(Init({argument}));
    EXPECT_EQ(m_application->GetExitCode(), 0);
    const std::string text = Console();
    EXPECT_EQ(text.find("Usage: korvan-server"), 0u) << text;
    EXPECT_NE(text.find("--basepath"), std::string::npos) << text;
    const std::string settings =
        "\n"
        "Settings: group [Server] of the settings file " +
        m_settings +
        "\n"
        "($KORVAN_SETTINGS names another; --install writes it):\n"
        "  BasePath=DIR  the server's folder (required; --install takes --basepath, else "
        "/opt/korvan)\n"
        "  DataPath=DIR  the server and repository databases (default: BasePath/data/)\n"
        "  LogPath=DIR   the logs of the databases (default: BasePath/log/)\n"
        "  PortNo=N      the TCP port clients connect to (required; --install takes --port)\n"
        "The databases on a MySQL or MariaDB server instead of DataPath (all four, or none):\n"
        "  MySQLServer=HOST[:PORT]  the database server (127.0.0.1:3306, [::1]:3307)\n"
        "  MySQLPort=N              its port, when MySQLServer names none (default 3306)\n"
        "  MySQLDB=NAME             the database; MySQLUsername=USER, MySQLPassword=PASSWORD\n"
        "through unixODBC with the driver registered as \"MySQL ODBC 5.1 Driver\" in "
        "odbcinst.ini\n"
        "(MariaDB Connector/ODBC, libmaodbc.so).\n"
        "One server runs on a base folder, on a data folder and on a database at a time.\n"
        "Local mode (--local) reads no settings: it keeps everything in "
        "/home/u/.data/Korvan/LocalServer/\n"
        "and listens on the loopback addresses only, port 8010.\n";
    ASSERT_GE(text.size(), settings.size());
    EXPECT_EQ(text.substr(text.size() - settings.size()), settings);
  }
}

// A local server reads no settings: the port of its command line is the one it listens on.
TEST_F(ServiceTest, LocalServerTakesThePortOfTheCommandLine) {
  KORVAN::Test::ScopedVariable data{"XDG_DATA_HOME", (m_temp.Path() / "xdg").c_str()};
  ASSERT_TRUE(Init({"--debug", "--local", "--port", "9123"}));
  ASSERT_TRUE(m_application->BaseStart());
  EXPECT_EQ(m_application->GetTcpPort(), 9123u);
  for (const char* port : {"0", "65536", "-1"}) {
    Fresh();
    EXPECT_FALSE(Init({"--debug", "--local", "--port", port})) << port;
    EXPECT_EQ(m_application->GetExitCode(), 2) << port;
  }
  // Without one, the local default.
  Fresh();
  ASSERT_TRUE(Init({"--debug", "--local"}));
  ASSERT_TRUE(m_application->BaseStart());
  EXPECT_EQ(m_application->GetTcpPort(), 0u);
}

TEST_F(ServiceTest, SnapshotRequestWithoutServerSaysWhy) {
  Set("BasePath", (m_temp / "srv").string());
  EXPECT_FALSE(Init({"--snapdump"}));
  EXPECT_EQ(m_application->GetExitCode(), 1);
  EXPECT_EQ(Console(), "Unable to signal the Korvan Server snapdump event (" +
                           VCM::GetSystemErrorText(ENOENT) + ")...\n");
}

// "--unlock USER" asks the server running on the base folder; without one there is nothing to
// clear (a server keeps its locks in memory), and no request is left for a later server.
TEST_F(ServiceTest, UnlockWithoutServerSaysThatNoneIsLocked) {
  const std::filesystem::path base = m_temp / "srv";
  std::filesystem::create_directories(base);
  Set("BasePath", base.string());
  EXPECT_FALSE(Init({"--unlock", "admin"}));
  EXPECT_EQ(m_application->GetExitCode(), 0);
  EXPECT_EQ(Console(),
            "No Korvan Server is running: none holds a password lock of 'admin' (a server starts "
            "with every account unlocked)\n");
  EXPECT_FALSE(std::filesystem::exists(base / kUnlockRequestFile));
  Fresh();
  EXPECT_FALSE(Init({"--unlock", ""}));
  EXPECT_EQ(m_application->GetExitCode(), 2);
  EXPECT_EQ(Console(),
            "Unable to ask the Korvan Server to unlock (a user name is needed, on one "
            "line)\n");
  // The help names the request.
  Fresh();
  EXPECT_FALSE(Init({"--help"}));
  EXPECT_NE(Console().find("--unlock=<str>"), std::string::npos) << Console();
}

// The running server answers the requests of the file when SIGUSR2 arrives: every account they
// name has all its locks cleared; a name of nobody changes nothing; the file is gone. Each
// request is reported.
TEST_F(ServiceTest, UnlockRequestsClearTheLocksOfTheAccountsTheyName) {
  ASSERT_TRUE(m_application->OnStart());
  VDB::TUserRecord admin;
  {
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName);
    admin.UserName = "admin";
    ASSERT_TRUE(users.GetEqual(admin));
  }
  CPasswordLockout& lockout = m_application->GetPasswordLockout();
  const TLogonSource loopback{"loopback", true};
  const TLogonSource outsider{"192.0.2.0/24", false};
  for (const TLogonSource& source : {loopback, outsider})
    for (int i = 0; i < 3; ++i) lockout.Settle(admin.ID, source, 3, false);
  ASSERT_GT(lockout.GetRemainingLockMs(admin.ID, loopback), 0);
  const std::string request = m_application->GetBasePath() + kUnlockRequestFile;
  for (const char* name : {"nobody", "admin"})
    ASSERT_TRUE(Platform::AppendServerRequest(request, name));
  m_events.clear();
  m_application->TakeUnlockRequests();
  EXPECT_EQ(lockout.GetRemainingLockMs(admin.ID, loopback), 0);
  EXPECT_EQ(lockout.GetRemainingLockMs(admin.ID, outsider), 0);
  EXPECT_FALSE(std::filesystem::exists(request));
  ASSERT_EQ(Codes(), (std::vector<std::string>{"I0040", "I0040"}));
  EXPECT_EQ(m_events[0].Text,
            "Plugin Info Message: korvan-server --unlock: there is no user "
            "'nobody'.");
  EXPECT_EQ(m_events[1].Text,
            "Plugin Info Message: korvan-server --unlock: the password locks "
            "of user 'admin' are cleared.");
  // Nothing asked, nothing done.
  lockout.Settle(admin.ID, outsider, 1, false);
  m_application->TakeUnlockRequests();
  EXPECT_GT(lockout.GetRemainingLockMs(admin.ID, outsider), 0);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
