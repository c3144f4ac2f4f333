// The built korvan-server as clients meet it, on SQLite and on the native engine: started on a
// machine where the first port it tries is taken (it goes on to the next), a client over TCP
// makes a repository and submits a text file, a binary file, a rename and a delete; the server
// is stopped with SIGINT and started again on the same folders; the client opens the view
// again, reads the head and an older revision (two connections at once), submits once more; a
// second server on the same data folder is refused meanwhile, and the exporter reads beside
// the running server (SQLite). After the stop the exporter's stream, imported by git
// fast-import, holds every change's tree as it was submitted. Two clients submitting to one
// stream at once lose no commit, while the server runs and after a restart. A repository opens
// on first use while the requests for it wait and nothing else does: clients reconnecting at a
// start all get it, a logon is answered while its opening waits for a locked database (SQLite),
// and a native repository killed with its log unapplied recovers on first use.
//
// On SQLite the repository is created by the client (message 5), on a server the program made
// itself. A new repository of a native server is made native only from a native database or a
// template in place, so there the repository builder makes the native server and the empty
// repository beforehand, as an installation would; the server gives that server database, made
// without the server's records, those of a new one (the administrator, the default policy set)
// at its first start.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/BuildScript.h"
#include "support/CHistoryModel.h"
#include "support/CRepositoryBuilder.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/GitBlobId.h"
#include "support/ProgramRuns.h"
#include "support/TempDir.h"
#include "vdb/CDatabase.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::Test {
namespace {

enum class EBackEnd { kSQLite, kNative };

constexpr char kRepository[] = "rs";
constexpr char kStream[] = "main";
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "sample";  // the administrator's of a new server
constexpr std::int64_t kFirstTime = 1700000000;

const std::string kText1 = "first line\nsecond line\n";
const std::string kText2 = "first line\nsecond line, edited\nthird line\n";
const std::string kText3 = "another file\r\nwith CR LF\r\n";

// Every byte value four times: NUL, CR, LF and bytes that are no UTF-8.
std::string BinaryContent() {
  std::string bytes;
  for (int round = 0; round < 4; ++round)
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

using TTree = std::map<std::string, std::string>;  // path -> git's blob id of the content

struct TChange {
  std::string Description;
  std::vector<TWireItem> Items;
  TTree After;
};

std::vector<TChange> Changes() {
  const std::string text = CHistoryModel::FileTypeOf(kText1);
  const std::string binary = CHistoryModel::FileTypeOf(BinaryContent());
  using Kind = TWireItem::Kind;
  return {
      {"Add a text and a binary file",
       {{Kind::kAddFolder, "src", "", "", ""},
        {Kind::kAddFile, "src/a.txt", "", kText1, text},
        {Kind::kAddFile, "src/b.bin", "", BinaryContent(), binary}},
       {{"src/a.txt", GitBlobId(kText1)}, {"src/b.bin", GitBlobId(BinaryContent())}}},
      {"Edit and rename the text file",
       {{Kind::kEditFile, "src/a.txt", "src/c.txt", kText2, text}},
       {{"src/b.bin", GitBlobId(BinaryContent())}, {"src/c.txt", GitBlobId(kText2)}}},
      {"Delete the binary file",
       {{Kind::kDeleteFile, "src/b.bin", "", "", ""}},
       {{"src/c.txt", GitBlobId(kText2)}}},
      {"Add a file after the restart",
       {{Kind::kAddFile, "src/d.txt", "", kText3, text}},
       {{"src/c.txt", GitBlobId(kText2)}, {"src/d.txt", GitBlobId(kText3)}}},
  };
}

// Whether the process holds the file open: looked for among its descriptors until it does or
// the server program's wait ends.
bool WaitUntilOpenedBy(pid_t pid, const std::filesystem::path& file) {
  const std::filesystem::path target = std::filesystem::canonical(file);
  const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  const auto deadline = std::chrono::steady_clock::now() + CServerProgram::kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(descriptors, error), end;
         !error && entry != end; entry.increment(error)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(entry->path(), unreadable) == target) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// A listening socket on a port of every IPv4 address, as another program on a busy machine may
// hold the port a test picked.
class CPortTaker {
 public:
  explicit CPortTaker(std::uint16_t port) : m_socket(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    m_held = m_socket >= 0 &&
             ::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(m_socket, 1) == 0;
  }
  ~CPortTaker() {
    if (m_socket >= 0) ::close(m_socket);
  }
  CPortTaker(const CPortTaker&) = delete;
  CPortTaker& operator=(const CPortTaker&) = delete;
  bool IsHeld() const { return m_held; }

 private:
  int m_socket;
  bool m_held = false;
};

class ServerProgramRoundTrip : public ::testing::TestWithParam<EBackEnd> {
 protected:
  void SetUp() override {
    m_folders = {m_temp / "base", m_temp / "data", m_temp / "data"};
    if (GetParam() == EBackEnd::kNative) {
      CRepositoryBuilder builder(m_folders.Data, kRepository,
                                 CRepositoryBuilder::EBackEnd::kNative);
      builder.Build(ParseBuildScript("", m_temp.Path()));
    }
    m_server =
        std::make_unique<CServerProgram>(KORVAN_SERVER_PROGRAM, m_temp / "server", m_folders);
  }

  // Logs on as the administrator, adds the file types, makes the repository (on native it is
  // there already), opens its view and makes the stream.
  void MakeRepositoryAndStream(CWireClient& client, std::uint32_t& repository,
                               std::uint16_t& view, std::uint32_t& stream) {
    client.LogOn(kUser, kPassword);
    for (const VDB::TMIMERecord& type : CHistoryModel::GetFileTypes())
      client.CreateFileType(type.Type, type.Description, "", type.Flags);
    repository = GetParam() == EBackEnd::kNative ? client.GetRepositoryId(kRepository)
                                                 : client.CreateRepository(kRepository);
    ASSERT_NE(repository, 0u);
    const std::optional<std::uint16_t> opened = client.OpenView(repository, kRepository);
    ASSERT_TRUE(opened.has_value());
    view = *opened;
    stream = client.CreateStream(view, kStream);
  }

  // Runs the server once to make the repository and its stream (with the first change when
  // asked) and stops it; the repository's id, 0 when that failed.
  std::uint32_t PrepareRepository(bool withChange) {
    const std::uint16_t port = m_server->Start();
    std::uint32_t repository = 0;
    {
      CWireClient client(port);
      std::uint16_t view = 0;
      std::uint32_t stream = 0;
      MakeRepositoryAndStream(client, repository, view, stream);
      if (::testing::Test::HasFatalFailure()) return 0;
      const TChange first = Changes()[0];
      if (withChange) client.Submit(view, stream, first.Description, kFirstTime, first.Items);
    }
    EXPECT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
    return repository;
  }

  // The exporter's stream of the repository's stream; its exit status must be 0.
  std::string Export(const std::string& folder) {
    std::filesystem::create_directories(m_temp / folder);
    const TProgramRun run = RunIn(m_temp / folder, ShellQuote(KORVAN_FAST_EXPORT) + " " +
                                                       ShellQuote(m_folders.Data.string()) + " " +
                                                       kRepository + " " + kStream);
    EXPECT_EQ(run.Status, 0) << run.Err;
    return run.Out;
  }

  // The tree of every commit of the imported stream, by the commit's subject: the path and
  // blob id of every file, listed by one git process.
  std::map<std::string, TTree> ImportedTrees(const std::string& stream) {
    const std::filesystem::path git = ImportInto(m_temp.Path(), stream, "git");
    const TProgramRun listing =
        RunIn(git,
              "for c in $(git rev-list --all); do git log -1 --format='commit %s' \"$c\"; "
              "git ls-tree -r \"$c\"; done");
    EXPECT_EQ(listing.Status, 0) << listing.Err;
    std::map<std::string, TTree> trees;
    TTree* tree = nullptr;
    for (const std::string& line : TextLines(listing.Out)) {
      if (line.rfind("commit ", 0) == 0) {
        tree = &trees[line.substr(7)];
        continue;
      }
      // "<mode> blob <id>\t<path>"
      const std::size_t tab = line.find('\t');
      if (tree != nullptr && tab != std::string::npos && tab >= 40)
        (*tree)[line.substr(tab + 1)] = line.substr(tab - 40, 40);
    }
    return trees;
  }

  TempDir m_temp;
  TServerFolders m_folders;
  std::unique_ptr<CServerProgram> m_server;
};

TEST_P(ServerProgramRoundTrip, ChangesSurviveARestartAndExportAsSubmitted) {
  const std::vector<TChange> changes = Changes();
  std::uint32_t repository = 0;
  std::uint32_t stream = 0;
  std::uint32_t textFile = 0;
  std::uint32_t binaryFile = 0;

  // ---- the first run: the repository, its stream and three changes ----
  // The port the server tries first is taken: it goes on to the next one.
  std::uint16_t port = 0;
  {
    const CPortTaker taker(CServerProgram::CandidatePort(0));
    port = m_server->Start();
    if (taker.IsHeld()) {
      EXPECT_NE(port, CServerProgram::CandidatePort(0));
    }
  }
  {
    CWireClient client(port);
    std::uint16_t view = 0;
    ASSERT_NO_FATAL_FAILURE(MakeRepositoryAndStream(client, repository, view, stream));
    for (std::size_t i = 0; i < 3; ++i) {
      const TWireCommit commit =
          client.Submit(view, stream, changes[i].Description,
                        kFirstTime + 60 * static_cast<int>(i), changes[i].Items);
      if (i != 0) continue;
      textFile = commit.AddedFiles.at("src/a.txt");
      binaryFile = commit.AddedFiles.at("src/b.bin");
    }
  }
  // The console shows the events in words.
  EXPECT_NE(m_server->GetErrors().find("Information I0034: Python scripting has not been "
                                       "enabled. This can be enabled with the 'Enable Python "
                                       "Scripting' policy.\n"),
            std::string::npos)
      << m_server->GetErrors();
  EXPECT_EQ(m_server->GetErrors().find("CApplication::ReportEvent("), std::string::npos);
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();

  // ---- the second run: the repository is there, its history readable ----
  port = m_server->Start();
  {
    CWireClient first(port);
    CWireClient second(port);
    first.LogOn(kUser, kPassword);
    second.LogOn(kUser, kPassword);
    EXPECT_EQ(first.GetRepositoryId(kRepository), repository);
    const std::optional<std::uint16_t> firstView = first.OpenView(repository, kRepository);
    const std::optional<std::uint16_t> secondView = second.OpenView(repository, kRepository);
    ASSERT_TRUE(firstView.has_value()) << m_server->GetErrors();
    ASSERT_TRUE(secondView.has_value());
    EXPECT_EQ(first.ListStreams(*firstView).at(kStream), stream);

    // Both connections read at once: the head on one, the older revision on the other.
    std::optional<std::string> head;
    std::optional<std::string> older;
    std::thread reader(
        [&] { older = second.ReadRevision(*secondView, stream, "src/c.txt", textFile, 1); });
    head = first.ReadRevision(*firstView, stream, "src/c.txt", textFile, 2);
    reader.join();
    EXPECT_EQ(head, kText2);
    EXPECT_EQ(older, kText1);
    // The deleted file is gone from the head.
    EXPECT_EQ(first.ReadRevision(*firstView, stream, "src/b.bin", binaryFile, 1), std::nullopt);

    first.Submit(*firstView, stream, changes[3].Description, kFirstTime + 180, changes[3].Items);
    EXPECT_EQ(first.ReadRevision(*firstView, stream, "src/c.txt", textFile, 2), kText2);
  }

  // A second server on the same data folder, from another base folder, is refused.
  TServerFolders other = m_folders;
  other.Base = m_temp / "other-base";
  CServerProgram second(KORVAN_SERVER_PROGRAM, m_temp / "other-server", other);
  try {
    second.Start();
    ADD_FAILURE() << "a second server started on " << m_folders.Data;
  } catch (const std::runtime_error& refused) {
    const std::string text = refused.what();
    EXPECT_NE(text.find("ended with 1"), std::string::npos) << text;
    EXPECT_NE(text.find("Error E0620: Failed to start the Korvan service (the data folder '" +
                        m_folders.Data.string() + "/' is in use by another server"),
              std::string::npos)
        << text;
  }

  // The exporter takes no lock of the data folder: it reads beside a running server (where the
  // databases are SQLite's; the native engine's own lock keeps readers out meanwhile).
  std::optional<std::string> whileRunning;
  if (GetParam() == EBackEnd::kSQLite) whileRunning = Export("export-running");
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();

  // ---- after the stop: every change as submitted ----
  const std::string stopped = Export("export-stopped");
  if (whileRunning) {
    EXPECT_EQ(*whileRunning, stopped);
  }
  const std::map<std::string, TTree> trees = ImportedTrees(stopped);
  for (const TChange& change : changes) {
    const auto found = trees.find(change.Description);
    ASSERT_NE(found, trees.end()) << change.Description;
    EXPECT_EQ(found->second, change.After) << change.Description;
  }
}

// Two clients submit to one stream at the same time, each adding files of its own to one
// folder: no submit is refused (none conflicts with another), and every change the server
// answered committed is in the head it shows while running, after a restart, and in the
// exporter's last commit.
TEST_P(ServerProgramRoundTrip, TwoClientsSubmittingAtOnceKeepEveryCommit) {
  constexpr int kClients = 2;
  constexpr int kSubmitsEach = 6;
  const std::string text = CHistoryModel::FileTypeOf(kText1);
  const auto pathOf = [](int client, int submit) {
    return "src/p" + std::to_string(client) + "r" + std::to_string(submit) + ".txt";
  };
  const auto contentOf = [](int client, int submit) {
    return "client " + std::to_string(client) + ", submit " + std::to_string(submit) + "\n";
  };

  std::uint16_t port = m_server->Start();
  std::uint32_t repository = 0;
  std::uint32_t stream = 0;
  {
    CWireClient client(port);
    std::uint16_t view = 0;
    ASSERT_NO_FATAL_FAILURE(MakeRepositoryAndStream(client, repository, view, stream));
    client.Submit(view, stream, "The folder", kFirstTime,
                  {{TWireItem::Kind::kAddFolder, "src", "", "", ""}});
  }

  // Both clients log on and open the view before either submits, so that their submits overlap.
  std::vector<std::unique_ptr<CWireClient>> clients;
  std::vector<std::uint16_t> views;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<CWireClient>(port));
    clients.back()->LogOn(kUser, kPassword);
    const std::optional<std::uint16_t> view = clients.back()->OpenView(repository, kRepository);
    ASSERT_TRUE(view.has_value());
    views.push_back(*view);
  }
  std::map<std::string, std::uint32_t> committed;  // path -> file id
  std::vector<std::string> refusals;
  std::mutex results;
  std::vector<std::thread> submitters;
  for (int c = 0; c < kClients; ++c)
    submitters.emplace_back([&, c] {
      for (int s = 0; s < kSubmitsEach; ++s) {
        try {
          const TWireCommit commit = clients[c]->Submit(
              views[c], stream, "Client " + std::to_string(c) + " submit " + std::to_string(s),
              kFirstTime + 60 * (1 + s), {{TWireItem::Kind::kAddFile, pathOf(c, s), "",
                                           contentOf(c, s), text}});
          const std::lock_guard<std::mutex> lock(results);
          committed[pathOf(c, s)] = commit.AddedFiles.at(pathOf(c, s));
        } catch (const EWireError& refused) {
          const std::lock_guard<std::mutex> lock(results);
          refusals.push_back(pathOf(c, s) + ": " + refused.what());
        }
      }
    });
  for (std::thread& submitter : submitters) submitter.join();
  clients.clear();
  EXPECT_TRUE(refusals.empty()) << ::testing::PrintToString(refusals) << m_server->GetErrors();

  // Every committed file in the running server's head, then in the head after a restart.
  const auto expectEveryCommit = [&](const char* when) {
    CWireClient reader(port);
    reader.LogOn(kUser, kPassword);
    const std::optional<std::uint16_t> view = reader.OpenView(repository, kRepository);
    ASSERT_TRUE(view.has_value()) << when;
    for (int c = 0; c < kClients; ++c)
      for (int s = 0; s < kSubmitsEach; ++s) {
        const auto found = committed.find(pathOf(c, s));
        if (found == committed.end()) continue;
        EXPECT_EQ(reader.ReadRevision(*view, stream, found->first, found->second, 1),
                  contentOf(c, s))
            << found->first << " " << when;
      }
  };
  expectEveryCommit("while running");
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
  port = m_server->Start();
  expectEveryCommit("after a restart");
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();

  // The exporter's last commit holds every committed file, as submitted.
  TTree head;
  for (int c = 0; c < kClients; ++c)
    for (int s = 0; s < kSubmitsEach; ++s)
      if (committed.count(pathOf(c, s)) != 0) head[pathOf(c, s)] = GitBlobId(contentOf(c, s));
  const std::map<std::string, TTree> trees = ImportedTrees(Export("export"));
  bool exported = false;
  for (const auto& [subject, tree] : trees) exported = exported || tree == head;
  EXPECT_TRUE(exported) << "no exported commit holds every committed file";
}

// Clients reconnecting as soon as a restarted server answers: all log on, then all open the view
// of the one repository at once, so that their requests meet its opening. Every one gets the
// view, on every start, and no request fails on a half-opened repository.
TEST_P(ServerProgramRoundTrip, ClientsConnectingWhileTheServerStartsAllGetTheRepository) {
  constexpr int kClients = 12;
  constexpr int kStarts = 3;
  const std::uint32_t repository = PrepareRepository(true);
  ASSERT_NE(repository, 0u);
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE(start);
    const std::uint16_t port = m_server->Start();
    std::latch loggedOn(kClients);
    std::vector<std::string> failures;
    std::mutex results;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        std::string failure;
        bool arrived = false;
        try {
          CWireClient client(port);
          client.LogOn(kUser, kPassword);
          arrived = true;
          loggedOn.arrive_and_wait();
          if (!client.OpenView(repository, kRepository)) failure = "view refused";
        } catch (const EWireError& error) {
          // A client that failed before the latch lets the others go on.
          if (!arrived) loggedOn.count_down();
          failure = error.what();
        }
        if (failure.empty()) return;
        const std::lock_guard<std::mutex> lock(results);
        failures.push_back("client " + std::to_string(c) + ": " + failure);
      });
    for (std::thread& client : clients) client.join();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << m_server->GetErrors();
    ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
    for (const char* code : {"E0011", "E0052", "E0667"})
      EXPECT_EQ(m_server->GetErrors().find(code), std::string::npos) << m_server->GetErrors();
  }
}

// While a repository's opening waits for its database (another holder keeps it locked, as a
// long recovery would keep the opening busy), a logon is answered at once and the view request
// waits; once the database is free the view opens, and the wait closed nothing.
TEST_P(ServerProgramRoundTrip, ALogonIsAnsweredWhileARepositoryWaitsForItsDatabase) {
  if (GetParam() != EBackEnd::kSQLite) GTEST_SKIP() << "the lock of another holder is SQLite's";
  const std::uint32_t repository = PrepareRepository(false);
  ASSERT_NE(repository, 0u);
  const std::uint16_t port = m_server->Start();

  // The other holder: a write transaction of this process on the repository's database.
  std::unique_ptr<VDB::CDatabase> holder = VDB::CDatabase::CreateFromConnectionString(
      "type=sqlite;path=" + VDB::QuoteConnectionValue((m_folders.Data / "r_rs").string()));
  ASSERT_NE(holder, nullptr);
  auto lock = std::make_unique<VDB::CTransaction>(*holder, 60000);
  CWireClient viewer(port);
  viewer.LogOn(kUser, kPassword);
  auto opened =
      std::async(std::launch::async, [&] { return viewer.OpenView(repository, kRepository); });
  // The opening has begun once the server holds the database's file.
  ASSERT_TRUE(WaitUntilOpenedBy(m_server->GetPid(), m_folders.Data / "r_rs.db"));
  {
    // A logon that waited for the opening would not be answered within its 10 s.
    CWireClient other(port, std::chrono::seconds(10));
    EXPECT_NO_THROW(other.LogOn(kUser, kPassword)) << m_server->GetErrors();
  }
  EXPECT_EQ(opened.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  lock.reset();  // aborted: the database is free
  holder.reset();
  EXPECT_TRUE(opened.get().has_value()) << m_server->GetErrors();
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
  for (const char* code : {"E0052", "E0667"})
    EXPECT_EQ(m_server->GetErrors().find(code), std::string::npos) << m_server->GetErrors();
}

// After a kill, the first use of a native repository replays its log on the opening's own
// thread: a logon meanwhile is answered, and the view holds every change committed before the
// kill.
TEST_P(ServerProgramRoundTrip, ANativeRepositoryRecoversAfterAKillWhileLogonsGoOn) {
  if (GetParam() != EBackEnd::kNative) GTEST_SKIP() << "the log is the native engine's";
  constexpr int kSubmits = 8;
  const std::string text = CHistoryModel::FileTypeOf(kText1);
  const auto contentOf = [](int submit) {
    std::string content;
    for (int line = 0; content.size() < 64 * 1024; ++line)
      content += "submit " + std::to_string(submit) + ", line " + std::to_string(line) + "\n";
    return content;
  };
  std::uint16_t port = m_server->Start();
  std::uint32_t repository = 0;
  std::uint32_t stream = 0;
  std::map<int, std::uint32_t> files;
  {
    CWireClient client(port);
    std::uint16_t view = 0;
    ASSERT_NO_FATAL_FAILURE(MakeRepositoryAndStream(client, repository, view, stream));
    client.Submit(view, stream, "The folder", kFirstTime,
                  {{TWireItem::Kind::kAddFolder, "src", "", "", ""}});
    for (int s = 0; s < kSubmits; ++s) {
      const std::string path = "src/f" + std::to_string(s) + ".txt";
      files[s] = client
                     .Submit(view, stream, "Submit " + std::to_string(s), kFirstTime + 60 * (s + 1),
                             {{TWireItem::Kind::kAddFile, path, "", contentOf(s), text}})
                     .AddedFiles.at(path);
    }
  }
  ASSERT_EQ(m_server->Kill(), 128 + SIGKILL);

  port = m_server->Start();
  CWireClient viewer(port);
  viewer.LogOn(kUser, kPassword);
  auto opened =
      std::async(std::launch::async, [&] { return viewer.OpenView(repository, kRepository); });
  {
    CWireClient other(port);
    EXPECT_NO_THROW(other.LogOn(kUser, kPassword)) << m_server->GetErrors();
  }
  const std::optional<std::uint16_t> view = opened.get();
  ASSERT_TRUE(view.has_value()) << m_server->GetErrors();
  for (const auto& [s, file] : files)
    EXPECT_EQ(viewer.ReadRevision(*view, stream, "src/f" + std::to_string(s) + ".txt", file, 1),
              contentOf(s))
        << s;
  ASSERT_EQ(m_server->Stop(), 0) << m_server->GetErrors();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ServerProgramRoundTrip,
                         ::testing::Values(EBackEnd::kSQLite, EBackEnd::kNative),
                         [](const ::testing::TestParamInfo<EBackEnd>& param) {
                           return param.param == EBackEnd::kNative ? "Native" : "SQLite";
                         });

}  // namespace
}  // namespace KORVAN::Test
