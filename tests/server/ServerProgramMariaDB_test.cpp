// The built korvan-server keeping its server database and repositories on the private MariaDB
// server the test script started (scripts/mariadb-test-server.sh), in a database of the test's
// own, reached by host:port: a client's text and binary files, a rename and a delete; a second
// server on the same database refused; the exporter given the data folder told how such a server
// is exported; two clients submitting at once; a kill -9 while a submit is open; MariaDB
// restarted while the server runs, reported once and ridden out; and everything committed read
// back after a restart of the server. The server's lock on the database lost with its session
// and taken again, or found taken by a second server, which stops the first; and a start while
// MariaDB is down, which waits for it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/SettingsWriter.h"
#include "support/CHistoryModel.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/ProgramRuns.h"
#include "support/ScopedVariable.h"
#include "support/TempDir.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::Test {
namespace {

constexpr char kRepository[] = "rs";
constexpr char kStream[] = "main";
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "sample";  // the administrator's of a new server
constexpr std::int64_t kFirstTime = 1700000000;

// One value of the test server's settings ("server=…;port=…;database=…;uid=…;pwd=…").
std::string SettingOf(const std::string& key) {
  const char* settings = std::getenv("KORVAN_TEST_MYSQL");
  const std::string text = settings != nullptr ? settings : "";
  const std::size_t at = text.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size() + 1;
  return text.substr(begin, text.find(';', begin) - begin);
}

// Every byte value four times: NUL, CR, LF and bytes that are no UTF-8.
std::string BinaryContent() {
  std::string bytes;
  for (int round = 0; round < 4; ++round)
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

class ServerProgramMariaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KORVAN_TEST_MYSQL") == nullptr ||
        std::getenv("KORVAN_TEST_MARIADB_CONTROL") == nullptr)
      GTEST_SKIP() << "no MariaDB test server: run through scripts/mariadb-test-server.sh";
    std::random_device device;
    m_database = "korvan_srv_" + std::to_string(device() % 1000000000u);
    const TProgramRun made = Client("CREATE DATABASE " + m_database +
                                    " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    ASSERT_EQ(made.Status, 0) << made.Err;
    m_created = true;
    // MariaDB Connector/ODBC keeps 1 KiB of every connection after it is freed; the program's
    // leak check (a sanitizer build) leaves allocations inside the driver out.
    const std::filesystem::path suppressions = m_temp / "lsan-suppressions";
    WriteFileBytes(suppressions, "leak:libmaodbc.so\n");
    const char* earlier = std::getenv("LSAN_OPTIONS");
    const std::string options = (earlier != nullptr && earlier[0] != '\0'
                                     ? std::string(earlier) + ":"
                                     : std::string()) +
                                "suppressions=" + suppressions.string();
    m_leakOptions = std::make_unique<ScopedVariable>("LSAN_OPTIONS", options.c_str());
    m_server = MakeServer("base", "server");
  }
  void TearDown() override {
    m_server.reset();
    if (m_restarting) std::system(("'" + Control() + "' start >/dev/null").c_str());
    if (m_created) Client("DROP DATABASE " + m_database);
  }

  static std::string Control() { return std::getenv("KORVAN_TEST_MARIADB_CONTROL"); }
  // Runs a statement with the mariadb client as the test user.
  TProgramRun Client(const std::string& sql) {
    return RunIn(m_temp.Path(), "MYSQL_PWD=" + ShellQuote(SettingOf("pwd")) +
                                    " mariadb --no-defaults -h " + SettingOf("server") + " -P " +
                                    SettingOf("port") + " -u " + SettingOf("uid") + " -e " +
                                    ShellQuote(sql));
  }
  // What the test server answers to a query, as the test user: the text of its one value.
  std::string Query(const std::string& sql) {
    const TProgramRun run =
        RunIn(m_temp.Path(), "MYSQL_PWD=" + ShellQuote(SettingOf("pwd")) +
                                 " mariadb --no-defaults -N -B -h " + SettingOf("server") + " -P " +
                                 SettingOf("port") + " -u " + SettingOf("uid") + " -e " +
                                 ShellQuote(sql));
    EXPECT_EQ(run.Status, 0) << run.Err;
    std::string value = run.Out;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
  }
  // The session that holds the server lock of the test database ("NULL" for none).
  std::string LockHolder() {
    return Query("SELECT IS_USED_LOCK('korvan-server:" + m_database + ".server_')");
  }
  // Drops that session, as an administrator's KILL or a network device would.
  void KillLockHolder() {
    const std::string holder = LockHolder();
    ASSERT_NE(holder, "NULL");
    const TProgramRun killed = Client("KILL " + holder);
    ASSERT_EQ(killed.Status, 0) << killed.Err;
  }
  // Waits (in real time, at most 60 s) until a file a server program writes holds the text.
  static bool WaitForText(const std::filesystem::path& file, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadFileText(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The console output (events) of the server's next run.
  std::filesystem::path NextRunErrors(const CServerProgram& server, const std::string& work) {
    return m_temp / work / ("run" + std::to_string(server.GetRunCount() + 1) + ".err");
  }
  // A server on its own base folder whose databases are the test database, by host:port.
  std::unique_ptr<CServerProgram> MakeServer(const std::string& base, const std::string& work) {
    const TServerFolders folders{m_temp / base, m_temp / base / "data", m_temp / base / "log"};
    auto server = std::make_unique<CServerProgram>(KORVAN_SERVER_PROGRAM, m_temp / work, folders);
    const std::pair<const char*, std::string> settings[] = {
        {"MySQLServer", SettingOf("server") + ":" + SettingOf("port")},
        {"MySQLUsername", SettingOf("uid")},
        {"MySQLPassword", SettingOf("pwd")},
        {"MySQLDB", m_database}};
    for (const auto& [name, value] : settings)
      EXPECT_TRUE(Platform::WriteSettingText(server->GetSettingsFile().string(), "Server", name,
                                             value));
    return server;
  }
  // Logged on as the administrator, the client makes the file types of the history model and a
  // repository, and opens its view; none (with a failure) when the server refuses.
  std::optional<std::uint16_t> NewRepository(CWireClient& client, const std::string& name) {
    client.LogOn(kUser, kPassword);
    for (const VDB::TMIMERecord& type : CHistoryModel::GetFileTypes())
      client.CreateFileType(type.Type, type.Description, "", type.Flags);
    const std::uint32_t repository = client.CreateRepository(name);
    EXPECT_NE(repository, 0u) << m_server->GetErrors();
    const std::optional<std::uint16_t> view = client.OpenView(repository, name);
    EXPECT_TRUE(view.has_value()) << m_server->GetErrors();
    return view;
  }
  // A client logged on as the administrator with the repository's view open.
  std::unique_ptr<CWireClient> ViewClient(std::uint16_t port, std::uint16_t& view) {
    auto client = std::make_unique<CWireClient>(port);
    client->LogOn(kUser, kPassword);
    const std::optional<std::uint16_t> opened =
        client->OpenView(client->GetRepositoryId(kRepository), kRepository);
    EXPECT_TRUE(opened.has_value()) << m_server->GetErrors();
    view = opened.value_or(0);
    return client;
  }
  // Every file committed so far reads back as it was submitted.
  void ExpectEveryFile(std::uint16_t port, const char* when) {
    std::uint16_t view = 0;
    const std::unique_ptr<CWireClient> reader = ViewClient(port, view);
    for (const auto& [path, file] : m_files)
      EXPECT_EQ(reader->ReadRevision(view, m_stream, path, file.first, file.second.Revision),
                file.second.Content)
          << path << " " << when;
  }
  struct TStored {
    std::uint32_t Revision;
    std::string Content;
  };
  void Keep(const TWireCommit& commit, const std::string& path, const std::string& content) {
    m_files[path] = {commit.AddedFiles.at(path), {1, content}};
  }

  TempDir m_temp;
  std::unique_ptr<ScopedVariable> m_leakOptions;
  std::string m_database;
  bool m_created = false;
  bool m_restarting = false;
  std::unique_ptr<CServerProgram> m_server;
  std::uint32_t m_stream = 0;
  // path -> file id, its revision and content
  std::map<std::string, std::pair<std::uint32_t, TStored>> m_files;
};

TEST_F(ServerProgramMariaDB, RoundTripRidesOutKillsAndADatabaseRestart) {
  const std::string text = CHistoryModel::FileTypeOf("a text\n");
  const std::string binary = CHistoryModel::FileTypeOf(BinaryContent());
  using Kind = TWireItem::Kind;

  // ---- the repository, its stream, a text and a binary file, a rename, a delete ----
  std::uint16_t port = m_server->Start();
  {
    CWireClient client(port);
    const std::optional<std::uint16_t> view = NewRepository(client, kRepository);
    ASSERT_TRUE(view.has_value());
    m_stream = client.CreateStream(*view, kStream);
    const TWireCommit added = client.Submit(
        *view, m_stream, "Add a text and a binary file", kFirstTime,
        {{Kind::kAddFolder, "src", "", "", ""},
         {Kind::kAddFile, "src/a.txt", "", "first\n", text},
         {Kind::kAddFile, "src/b.bin", "", BinaryContent(), binary}});
    client.Submit(*view, m_stream, "Edit and rename", kFirstTime + 60,
                  {{Kind::kEditFile, "src/a.txt", "src/c.txt", "first\nsecond\n", text}});
    client.Submit(*view, m_stream, "Delete the binary file", kFirstTime + 120,
                  {{Kind::kDeleteFile, "src/b.bin", "", "", ""}});
    m_files["src/c.txt"] = {added.AddedFiles.at("src/a.txt"), {2, "first\nsecond\n"}};
    EXPECT_EQ(client.ReadRevision(*view, m_stream, "src/b.bin", added.AddedFiles.at("src/b.bin"), 1),
              std::nullopt);
  }
  ExpectEveryFile(port, "after the first submits");

  // ---- a second server on the same database is refused ----
  {
    const std::unique_ptr<CServerProgram> second = MakeServer("other-base", "other-server");
    try {
      second->Start();
      ADD_FAILURE() << "a second server started on database " << m_database;
    } catch (const std::runtime_error& refused) {
      const std::string expected =
          "Error E0620: Failed to start the Korvan service (the database '" + m_database +
          "' on '" + SettingOf("server") + ":" + SettingOf("port") +
          "' is in use by another server (it holds the lock 'korvan-server:" + m_database +
          ".server_'))";
      EXPECT_NE(std::string(refused.what()).find(expected), std::string::npos) << refused.what();
    }
  }

  // ---- the exporter, given the data folder, says why it cannot export ----
  {
    const std::filesystem::path data = m_temp / "base" / "data";
    const TProgramRun run = RunIn(m_temp.Path(), ShellQuote(KORVAN_FAST_EXPORT) + " " +
                                                     ShellQuote(data.string()) + " rs main");
    EXPECT_EQ(run.Status, 1);
    // Whether the folder is there or not, the exporter names it and says how a server kept on
    // MySQL is exported.
    EXPECT_NE(run.Err.find("** Data folder '" + data.string() + "' "), std::string::npos)
        << run.Err;
    EXPECT_NE(run.Err.find("a server kept on MySQL or MariaDB is exported from its database "
                           "with --mysqlserver, --mysqldatabase and --mysqluser (see --help)\n"),
              std::string::npos)
        << run.Err;
  }

  // ---- two clients submit to the stream at once: none is refused ----
  {
    constexpr int kClients = 2;
    constexpr int kSubmitsEach = 4;
    std::vector<std::unique_ptr<CWireClient>> clients;
    std::vector<std::uint16_t> views(kClients);
    for (int c = 0; c < kClients; ++c) clients.push_back(ViewClient(port, views[c]));
    std::vector<std::string> refusals;
    std::mutex results;
    std::vector<std::thread> submitters;
    for (int c = 0; c < kClients; ++c)
      submitters.emplace_back([&, c] {
        for (int s = 0; s < kSubmitsEach; ++s) {
          const std::string path = "src/p" + std::to_string(c) + "r" + std::to_string(s) + ".txt";
          const std::string content = "client " + std::to_string(c) + ", submit " +
                                      std::to_string(s) + "\n";
          try {
            const TWireCommit commit =
                clients[c]->Submit(views[c], m_stream, "Client " + path, kFirstTime + 180 + s,
                                   {{Kind::kAddFile, path, "", content, text}});
            const std::lock_guard<std::mutex> lock(results);
            Keep(commit, path, content);
          } catch (const EWireError& refused) {
            const std::lock_guard<std::mutex> lock(results);
            refusals.push_back(path + ": " + refused.what());
          }
        }
      });
    for (std::thread& submitter : submitters) submitter.join();
    EXPECT_TRUE(refusals.empty()) << ::testing::PrintToString(refusals) << m_server->GetErrors();
  }

  // ---- kill -9 while a submit is open: nothing committed is lost, the open one is gone ----
  {
    std::uint16_t view = 0;
    const std::unique_ptr<CWireClient> client = ViewClient(port, view);
    client->SubmitWithoutCommit(view, m_stream, "Cut off", kFirstTime + 300,
                                {{Kind::kAddFile, "src/cut.txt", "", "never committed\n", text}});
    EXPECT_EQ(m_server->Kill(), 137);
  }
  port = m_server->Start();
  ExpectEveryFile(port, "after the kill");
  {
    std::uint16_t view = 0;
    const std::unique_ptr<CWireClient> client = ViewClient(port, view);
    const TWireCommit commit = client->Submit(view, m_stream, "After the kill", kFirstTime + 360,
                                              {{Kind::kAddFile, "src/cut.txt", "", "now\n", text}});
    Keep(commit, "src/cut.txt", "now\n");
  }

  // ---- MariaDB restarts while the server runs ----
  m_restarting = true;
  ASSERT_EQ(std::system(("'" + Control() + "' restart >/dev/null").c_str()), 0);
  m_restarting = false;
  ExpectEveryFile(port, "after the database restarted");
  {
    std::uint16_t view = 0;
    const std::unique_ptr<CWireClient> client = ViewClient(port, view);
    const TWireCommit commit =
        client->Submit(view, m_stream, "After the database restarted", kFirstTime + 420,
                       {{Kind::kAddFile, "src/later.txt", "", "later\n", text}});
    Keep(commit, "src/later.txt", "later\n");
  }
  // The outage and its end, once each.
  const std::string errors = m_server->GetErrors();
  const std::string place =
      "the database server '" + SettingOf("server") + ":" + SettingOf("port") + "', database '" +
      m_database + "'";
  const auto count = [&](const std::string& what) {
    int n = 0;
    for (std::size_t at = errors.find(what); at != std::string::npos;
         at = errors.find(what, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("Error E0661: Handled exception during database open (" + place +
                  " cannot be reached ("),
            1)
      << errors;
  EXPECT_EQ(count("Error E0661: Handled exception during database open (" + place +
                  " answers again)."),
            1)
      << errors;

  // ---- everything committed, after a restart of the server ----
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
  port = m_server->Start();
  ExpectEveryFile(port, "after a restart");
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
}

// The lock's session killed: the server takes the lock again and goes on serving; killed while
// the server cannot look (stopped by SIGSTOP) and taken by a second server meanwhile: once it
// looks again, the first server stops serving with exit status 1, and only the second serves.
TEST_F(ServerProgramMariaDB, ALostLockIsTakenAgainOrTheServerThatFindsItTakenStops) {
  const std::string text = CHistoryModel::FileTypeOf("a text\n");
  using Kind = TWireItem::Kind;
  std::uint16_t port = m_server->Start();
  {
    CWireClient client(port);
    const std::optional<std::uint16_t> view = NewRepository(client, kRepository);
    ASSERT_TRUE(view.has_value());
    m_stream = client.CreateStream(*view, kStream);
    Keep(client.Submit(*view, m_stream, "First", kFirstTime,
                       {{Kind::kAddFile, "first.txt", "", "first\n", text}}),
         "first.txt", "first\n");
  }
  const std::filesystem::path firstErrors = m_temp / "server" / "run1.err";

  // ---- killed: taken again, and the server goes on ----
  const std::string before = LockHolder();
  KillLockHolder();
  ASSERT_TRUE(WaitForText(firstErrors, "this server holds it again)."))
      << ReadFileText(firstErrors);
  EXPECT_NE(ReadFileText(firstErrors)
                .find("Error E0661: Handled exception during database open (the lock "
                      "'korvan-server:" +
                      m_database + ".server_' was lost ("),
            std::string::npos)
      << ReadFileText(firstErrors);
  const std::string after = LockHolder();
  EXPECT_NE(after, "NULL");
  EXPECT_NE(after, before);
  const std::unique_ptr<CServerProgram> second = MakeServer("other-base", "other-server");
  EXPECT_THROW(second->Start(), std::runtime_error);
  {
    std::uint16_t view = 0;
    const std::unique_ptr<CWireClient> client = ViewClient(port, view);
    Keep(client->Submit(view, m_stream, "Second", kFirstTime + 60,
                        {{Kind::kAddFile, "second.txt", "", "second\n", text}}),
         "second.txt", "second\n");
  }

  // ---- killed while the server cannot look, and taken by another server ----
  ASSERT_TRUE(m_server->Signal(SIGSTOP));
  KillLockHolder();
  const std::uint16_t otherPort = second->Start();
  ASSERT_TRUE(m_server->Signal(SIGCONT));
  EXPECT_EQ(m_server->Wait(std::chrono::seconds(60)), 1) << ReadFileText(firstErrors);
  EXPECT_NE(ReadFileText(firstErrors).find("this server stops serving)."), std::string::npos)
      << ReadFileText(firstErrors);
  EXPECT_THROW(CWireClient{port}, EWireError);
  ExpectEveryFile(otherPort, "on the second server");
  ASSERT_EQ(second->Stop(), 0) << second->GetErrors();

  // ---- the first server again, with everything ----
  port = m_server->Start();
  ExpectEveryFile(port, "after the first server started again");
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
}

// A machine that boots may start the server before MariaDB: the start waits for it, saying so,
// and goes on once it answers.
TEST_F(ServerProgramMariaDB, AStartBeforeTheDatabaseServerAnswersWaitsForIt) {
  const std::filesystem::path errors = NextRunErrors(*m_server, "server");
  m_restarting = true;
  ASSERT_EQ(std::system(("'" + Control() + "' stop >/dev/null").c_str()), 0);
  std::uint16_t port = 0;
  std::string failure;
  std::thread starter([&] {
    try {
      port = m_server->Start();
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
  });
  // The fourth try is announced: the start has waited three seconds for the database.
  const bool waited =
      WaitForText(errors,
                  "the database server does not answer yet: the start waits 4 s and tries again "
                  "(try 4 of 10)");
  ASSERT_EQ(std::system(("'" + Control() + "' start >/dev/null").c_str()), 0);
  m_restarting = false;
  starter.join();
  EXPECT_TRUE(waited) << ReadFileText(errors);
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(ReadFileText(errors).find("E0148"), std::string::npos) << ReadFileText(errors);
  {
    CWireClient client(port);
    client.LogOn(kUser, kPassword);
  }
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
}

// A server kept on MariaDB is exported from its database with the server's own settings, as
// one kept in a data folder is: every committed version imports, byte for byte. The repository's
// name holds "_" (its tables' prefix doubles it), and the export, read-only, makes no table. The
// password comes from a file or the environment, never from the command line.
TEST_F(ServerProgramMariaDB, AServerKeptOnMariaDBIsExportedFromItsDatabase) {
  const std::string text = CHistoryModel::FileTypeOf("a text\n");
  const std::string binary = CHistoryModel::FileTypeOf(BinaryContent());
  using Kind = TWireItem::Kind;
  constexpr char kName[] = "rs_x";
  std::uint16_t port = m_server->Start();
  {
    CWireClient client(port);
    const std::optional<std::uint16_t> view = NewRepository(client, kName);
    ASSERT_TRUE(view.has_value());
    const std::uint32_t stream = client.CreateStream(*view, kStream);
    client.Submit(*view, stream, "Add a text and a binary file", kFirstTime,
                  {{Kind::kAddFolder, "src", "", "", ""},
                   {Kind::kAddFile, "src/a.txt", "", "first\n", text},
                   {Kind::kAddFile, "src/b.bin", "", BinaryContent(), binary}});
    client.Submit(*view, stream, "Edit and rename", kFirstTime + 60,
                  {{Kind::kEditFile, "src/a.txt", "src/c.txt", "first\nsecond\n", text}});
    client.Submit(*view, stream, "Edit the binary file", kFirstTime + 120,
                  {{Kind::kEditFile, "src/b.bin", "", BinaryContent() + "more", binary}});
  }
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
  const auto tables = [&] {
    return Client("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" +
                  m_database + "'")
        .Out;
  };
  const std::string tablesBefore = tables();
  ASSERT_NE(Client("SHOW TABLES FROM " + m_database + " LIKE 'r\\_rs\\_\\_x\\_stream'").Out, "")
      << "the repository's tables are not under the prefix r_rs__x_";

  WriteFileBytes(m_temp / "password", SettingOf("pwd") + "\n");
  const std::string settings = " --mysqlserver=" + ShellQuote(SettingOf("server") + ":" +
                                                              SettingOf("port")) +
                               " --mysqldatabase=" + ShellQuote(m_database) +
                               " --mysqluser=" + ShellQuote(SettingOf("uid"));
  // The data folder operand is not read: a folder that does not exist.
  const std::string operands = std::string(" no-data ") + kName + " " + kStream;
  const TProgramRun fromFile =
      RunIn(m_temp.Path(), ShellQuote(KORVAN_FAST_EXPORT) + settings + " --mysqlpasswordfile=" +
                               ShellQuote((m_temp / "password").string()) + operands);
  ASSERT_EQ(fromFile.Status, 0) << fromFile.Err;
  // No diagnostic (a sanitizer build may add its report of the driver's leaks).
  EXPECT_EQ(fromFile.Err.find("** "), std::string::npos) << fromFile.Err;
  const TProgramRun fromEnvironment =
      RunIn(m_temp.Path(), "KORVAN_MYSQL_PASSWORD=" + ShellQuote(SettingOf("pwd")) + " " +
                               ShellQuote(KORVAN_FAST_EXPORT) + settings + operands);
  ASSERT_EQ(fromEnvironment.Status, 0) << fromEnvironment.Err;
  EXPECT_TRUE(fromEnvironment.Out == fromFile.Out);
  EXPECT_EQ(tables(), tablesBefore);

  const std::filesystem::path git = ImportInto(m_temp.Path(), fromFile.Out, "history");
  const auto gitOut = [&](const std::string& arguments) {
    const TProgramRun run = RunIn(git, "git " + arguments);
    EXPECT_EQ(run.Status, 0) << arguments << ": " << run.Err;
    return run.Out;
  };
  EXPECT_EQ(gitOut("ls-tree -r --name-only main"), "src/b.bin\nsrc/c.txt\n");
  EXPECT_EQ(gitOut("show main:src/c.txt"), "first\nsecond\n");
  EXPECT_TRUE(gitOut("show main:src/b.bin") == BinaryContent() + "more");
  EXPECT_TRUE(gitOut("show main~1:src/b.bin") == BinaryContent());
  EXPECT_EQ(gitOut("log --format=%s main"),
            "Edit the binary file\nEdit and rename\nAdd a text and a binary file\n");

  // A wrong password is refused by the database server: the run fails and says so.
  const TProgramRun wrong =
      RunIn(m_temp.Path(), "KORVAN_MYSQL_PASSWORD=wrong " + ShellQuote(KORVAN_FAST_EXPORT) +
                               settings + operands);
  EXPECT_EQ(wrong.Status, 1);
  EXPECT_EQ(wrong.Out, "feature done\n");
  // Tried once, not waited for as a starting server waits for its database.
  EXPECT_EQ(wrong.Err.find("tries again"), std::string::npos) << wrong.Err;
  EXPECT_NE(wrong.Err.find("Access denied for user"), std::string::npos) << wrong.Err;
  // A server setting the server would refuse is refused as a wrong command line.
  const TProgramRun fragment =
      RunIn(m_temp.Path(), ShellQuote(KORVAN_FAST_EXPORT) +
                               " --mysqlserver='127.0.0.1;port=1' --mysqldatabase=x" + operands);
  EXPECT_EQ(fragment.Status, 2);
  EXPECT_EQ(fragment.Err,
            "** --mysqlserver '127.0.0.1;port=1' is neither a host nor a host and a port "
            "(host:port, [IPv6]:port)\n");
}

// While MariaDB is down, a logon is answered, saying that the server database cannot be
// reached (message 13, then code 1), rather than ended; once MariaDB is back, the same
// connection logs on.
TEST_F(ServerProgramMariaDB, ALogonIsAnsweredWhileTheDatabaseIsDown) {
  const std::uint16_t port = m_server->Start();
  CWireClient client(port);
  m_restarting = true;
  ASSERT_EQ(std::system(("'" + Control() + "' stop >/dev/null").c_str()), 0);
  EXPECT_EQ(client.TryLogOn(kUser, kPassword), std::make_pair(1, -1)) << m_server->GetErrors();
  const TFrame reason =
      client.Take([](const TFrame& frame) { return frame.Target == 0 && frame.Message == 13; });
  EXPECT_EQ(reason.AsBuffer().ReadString(), "The server database cannot be reached");
  ASSERT_EQ(std::system(("'" + Control() + "' start >/dev/null").c_str()), 0);
  m_restarting = false;
  EXPECT_EQ(client.TryLogOn(kUser, kPassword), std::make_pair(0, 0)) << m_server->GetErrors();
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
  const std::string errors = m_server->GetErrors();
  EXPECT_NE(errors.find("Warning W0008: User admin has failed to logon."), std::string::npos)
      << errors;
}

// An old settings file moved to MariaDB holds "Setup" empty, as every start writes it back: the
// new server database gives the administrator the default password with its warning (W0523),
// and an empty password does not log on.
TEST_F(ServerProgramMariaDB, AnEmptySetupValueGivesTheDefaultPassword) {
  ASSERT_TRUE(
      Platform::WriteSettingText(m_server->GetSettingsFile().string(), "Server", "Setup", ""));
  const std::uint16_t port = m_server->Start();
  EXPECT_EQ(CWireClient(port).TryLogOn(kUser, ""), std::make_pair(0, 4));
  EXPECT_EQ(CWireClient(port).TryLogOn(kUser, kPassword), std::make_pair(0, 0));
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
  EXPECT_NE(m_server->GetErrors().find("Warning W0523: The default user 'admin' still exists "
                                       "with the default password."),
            std::string::npos)
      << m_server->GetErrors();
}

}  // namespace
}  // namespace KORVAN::Test
