// korvan-soak: the built korvan-server under load as its users run it, for minutes or hours.
//
//   korvan-soak [--backend=sqlite|native] [--clients=N] [--minutes=M | --seconds=S] [--seed=S]
//               [--restart-every=SECONDS] [--kill=P] [--pause-ms=N] [--stall-seconds=N]
//               [--window=SECONDS] [--work=FOLDER] [--keep] [--server=PATH] [--exporter=PATH]
//
// N clients (CSoakClient) submit and read, each in a folder of a stream of its own and of the
// stream they share, while the controller (CSoakServer) stops the server with SIGTERM and
// starts it again, or kills it with SIGKILL, once every restart period at a random moment.
// Every answer is checked against the model of the acknowledged changes (CSoakFolder); a change
// whose answer was lost is resolved as whole or absent. At the end the server is stopped and
// every stream exported into git fast-import and compared commit by commit (SoakExport).
//
// The report gives the counts, the latency per window of the run (p50, p99 and the maximum of
// each request kind), each run of the server (how it ended, memory, descriptors, data size)
// and every event of Error severity. The exit status is 1 on any failure: a stall (a request or
// a stop unanswered within the bound; the server's threads are dumped), a mismatch, a half
// change, a change lost, a crash, a failed export or an Error event (none is expected, also
// not after a kill: recovery is no error; only E0059, which each read past a file's head
// causes); 2 for a wrong command line.
//
// The sequence of operations, the contents and the choice of each stop (SIGTERM or SIGKILL)
// and of its moment follow the seed; where a stop or kill falls among the requests follows the
// machine's timing. The first stop is a SIGTERM restart and the second a SIGKILL, so that a run
// of more than two restart periods has both.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backends/BackEnds.h"
#include "soak/CSoakClient.h"
#include "soak/CSoakFolder.h"
#include "soak/CSoakLog.h"
#include "soak/CSoakServer.h"
#include "soak/SoakExport.h"
#include "support/BuildScript.h"
#include "support/CHistoryModel.h"
#include "support/CRepositoryBuilder.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"

namespace KORVAN::Test {
namespace {

constexpr char kRepository[] = "soak";
constexpr char kSharedStream[] = "shared";
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "sample";  // the administrator's of a new server
constexpr std::int64_t kSetupTime = 1690000000;
constexpr char kWorkMark[] = ".korvan-soak";

struct TOptions {
  bool Native = false;
  int Clients = 12;
  std::chrono::seconds Duration{45 * 60};
  std::uint64_t Seed = 1;
  std::chrono::seconds RestartEvery{180};
  double Kill = 0.5;
  std::chrono::milliseconds Pause{0};
  std::chrono::seconds StallBound{60};
  std::chrono::seconds Window{60};
  std::filesystem::path Work;
  bool Keep = false;
  std::filesystem::path Server = KORVAN_SERVER_PROGRAM;
  std::filesystem::path Exporter = KORVAN_FAST_EXPORT;
};

constexpr char kUsage[] =
    "usage: korvan-soak [--backend=sqlite|native] [--clients=N] [--minutes=M | --seconds=S]\n"
    "                   [--seed=S] [--restart-every=SECONDS] [--kill=P] [--pause-ms=N]\n"
    "                   [--stall-seconds=N] [--window=SECONDS] [--work=FOLDER] [--keep]\n"
    "                   [--server=PATH] [--exporter=PATH]\n";

bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : argument.substr(equals + 1);
    const auto number = [&](long low, long high, long& out) {
      char* end = nullptr;
      out = std::strtol(value.c_str(), &end, 10);
      return !value.empty() && *end == '\0' && out >= low && out <= high;
    };
    long n = 0;
    if (name == "--backend" && (value == "sqlite" || value == "native")) {
      options.Native = value == "native";
    } else if (name == "--clients" && number(1, 64, n)) {
      options.Clients = static_cast<int>(n);
    } else if (name == "--minutes" && number(1, 24 * 60, n)) {
      options.Duration = std::chrono::minutes(n);
    } else if (name == "--seconds" && number(1, 24 * 3600, n)) {
      options.Duration = std::chrono::seconds(n);
    } else if (name == "--seed" && number(0, LONG_MAX, n)) {
      options.Seed = static_cast<std::uint64_t>(n);
    } else if (name == "--restart-every" && number(1, 24 * 3600, n)) {
      options.RestartEvery = std::chrono::seconds(n);
    } else if (name == "--kill" && !value.empty()) {
      char* end = nullptr;
      options.Kill = std::strtod(value.c_str(), &end);
      if (*end != '\0' || options.Kill < 0 || options.Kill > 1) return false;
    } else if (name == "--pause-ms" && number(0, 60000, n)) {
      options.Pause = std::chrono::milliseconds(n);
    } else if (name == "--stall-seconds" && number(1, 3600, n)) {
      options.StallBound = std::chrono::seconds(n);
    } else if (name == "--window" && number(1, 24 * 3600, n)) {
      options.Window = std::chrono::seconds(n);
    } else if (name == "--work" && !value.empty()) {
      options.Work = value;
    } else if (argument == "--keep") {
      options.Keep = true;
    } else if (name == "--server" && !value.empty()) {
      options.Server = value;
    } else if (name == "--exporter" && !value.empty()) {
      options.Exporter = value;
    } else {
      return false;
    }
  }
  return true;
}

// The administrator's session of the start: file types, the repository (made by the builder
// beforehand on the native engine), the shared stream, a stream per client and each client's
// folder in both. Throws EWireError.
TSoakSetup Prepare(std::uint16_t port, const TOptions& options,
                   std::vector<std::uint32_t>& ownStreams,
                   std::vector<std::pair<std::string, std::string>>& creations) {
  CWireClient admin(port, options.StallBound);
  admin.LogOn(kUser, kPassword);
  for (const VDB::TMIMERecord& type : CHistoryModel::GetFileTypes())
    admin.CreateFileType(type.Type, type.Description, "", type.Flags);
  TSoakSetup setup{kUser, kPassword, kRepository, 0, 0};
  setup.RepositoryId =
      options.Native ? admin.GetRepositoryId(kRepository) : admin.CreateRepository(kRepository);
  const std::optional<std::uint16_t> view = admin.OpenView(setup.RepositoryId, kRepository);
  if (setup.RepositoryId == 0 || !view) throw EWireError("no view of the repository");
  setup.SharedStream = admin.CreateStream(*view, kSharedStream);
  std::int64_t time = kSetupTime;
  for (int c = 0; c < options.Clients; ++c) {
    ownStreams.push_back(admin.CreateStream(*view, "own-" + std::to_string(c)));
    const std::string folder = CSoakClient::FolderName(c);
    for (const auto& [stream, name] :
         {std::pair{ownStreams.back(), "own"}, std::pair{setup.SharedStream, "shared"}}) {
      const std::string description = folder + " " + name + " folder";
      admin.Submit(*view, stream, description, time++,
                   {{TWireItem::Kind::kAddFolder, folder, "", "", ""}});
      creations.emplace_back(name, description);
    }
  }
  return setup;
}

int Soak(const TOptions& options) {
  CSoakLog log(options.Window);
  const std::filesystem::path work = options.Work;
  // A work folder is emptied for the run only when an earlier run made it (its mark is there).
  std::error_code unreadable;
  if (!std::filesystem::is_empty(work, unreadable) && !unreadable &&
      !std::filesystem::exists(work / kWorkMark)) {
    std::cerr << "korvan-soak: " << work << " is no soak's work folder and not empty\n";
    return 2;
  }
  std::filesystem::remove_all(work);
  const TServerFolders folders{work / "base", work / "data", work / "data"};
  // The server wants its folders closed to other accounts (else it closes them, with an Error).
  for (const std::filesystem::path& folder : {work, folders.Base, folders.Data}) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }
  std::ofstream(work / kWorkMark) << "korvan-soak\n";
  log.Note(std::string("soak of korvan-server on ") + (options.Native ? "native" : "SQLite") +
           ": " + std::to_string(options.Clients) + " clients, " +
           std::to_string(options.Duration.count()) + " s, seed " + std::to_string(options.Seed) +
           ", a stop every " + std::to_string(options.RestartEvery.count()) + " s (SIGKILL " +
           std::to_string(options.Kill) + "), work folder " + work.string());
  if (options.Native) {
    // A new native repository is made from a native server database, as an installation does.
    try {
      CRepositoryBuilder builder(folders.Data, kRepository, CRepositoryBuilder::EBackEnd::kNative);
      builder.Build(ParseBuildScript("", work));
    } catch (const std::exception& failed) {
      log.Failure("setup", std::string("the native repository was not made: ") + failed.what());
      return 1;
    }
  }
  CServerProgram program(options.Server, work / "server", folders);
  CSoakServer server(program, log, folders.Data, work, options.StallBound);
  if (!server.Start()) return 1;

  std::vector<std::uint32_t> ownStreams;
  std::vector<std::pair<std::string, std::string>> creations;
  TSoakSetup setup;
  try {
    setup = Prepare(server.WaitForServer(std::chrono::milliseconds(0)).Port, options, ownStreams,
                    creations);
  } catch (const EWireError& error) {
    log.Failure("setup", error.what());
    return 1;
  }

  std::vector<std::unique_ptr<CSoakClient>> clients;
  for (int c = 0; c < options.Clients; ++c) {
    clients.push_back(
        std::make_unique<CSoakClient>(c, setup, ownStreams[static_cast<std::size_t>(c)], server,
                                      log, options.Seed, options.Pause, options.StallBound));
    clients.back()->GetOwnFolder().RecordCreation(
        creations[2 * static_cast<std::size_t>(c)].second);
    clients.back()->GetSharedFolder().RecordCreation(
        creations[2 * static_cast<std::size_t>(c) + 1].second);
  }
  log.Note("load starts");
  std::vector<std::thread> threads;
  for (auto& client : clients) threads.emplace_back([&client] { client->Run(); });
  std::mt19937_64 random(options.Seed);
  const bool supervised = server.Supervise(std::chrono::steady_clock::now() + options.Duration,
                                           options.RestartEvery, options.Kill, random);
  server.Finish();
  for (std::thread& thread : threads) thread.join();
  log.Note("load ends; final checks");

  if (supervised)
    for (auto& client : clients) client->Verify();
  if (!server.Stop()) log.Failure("stop", "the last stop did not end with status 0");
  server.CheckExpectedEvents();

  const TSoakExport where{options.Exporter, folders.Data, kRepository, work};
  std::size_t commits = 0;
  if (supervised) {
    for (int c = 0; c < options.Clients; ++c)
      commits +=
          CompareExport(where, "own-" + std::to_string(c),
                        {&clients[static_cast<std::size_t>(c)]->GetOwnFolder().GetChanges()}, log);
    std::vector<const std::vector<TSoakChange>*> shared;
    for (auto& client : clients) shared.push_back(&client->GetSharedFolder().GetChanges());
    commits += CompareExport(where, kSharedStream, shared, log);
    log.Note("export: " + std::to_string(commits) + " commits compared");
  }

  std::ostringstream report;
  report << "\n==== korvan-soak report (" << (options.Native ? "native" : "SQLite") << ", "
         << options.Clients << " clients, " << options.Duration.count() << " s, seed "
         << options.Seed << ") ====\n"
         << log.Report() << server.Report() << "exported commits compared: " << commits << "\n"
         << "result: " << (log.GetFailureCount() == 0 ? "PASSED" : "FAILED") << "\n";
  std::cout << report.str() << std::flush;
  std::ofstream(work / "report.txt") << report.str();
  return log.GetFailureCount() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace KORVAN::Test

int main(int argc, char** argv) {
  using namespace KORVAN::Test;
  KORVAN::VDB::RegisterBackEnds();
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::cerr << kUsage;
    return 2;
  }
  bool temporary = false;
  if (options.Work.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvan-soak-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::cerr << "korvan-soak: cannot make a work folder: " << std::strerror(errno) << "\n";
      return 1;
    }
    options.Work = pattern;
    temporary = true;
  }
  const int status = Soak(options);
  if (temporary && status == 0 && !options.Keep) std::filesystem::remove_all(options.Work);
  return status;
}
