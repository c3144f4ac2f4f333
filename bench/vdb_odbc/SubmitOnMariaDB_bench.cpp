// A client's submit through the built korvan-server keeping its databases on MariaDB against
// the same submit on a server keeping them in SQLite, in one run, and what each MariaDB submit
// costs the database server: its statements and the connections opened for it, counted by
// MariaDB's own status counters.
//
// Needs a MariaDB server: run it through the test script, which starts a private one and sets
// KORVAN_TEST_MYSQL:
//   scripts/mariadb-test-server.sh build/release/bench/vdb_odbc_submit_bench
// Without it the benchmark ends with an error saying so.
//
// Three servers run side by side, each on a repository of its own made for the run: one on
// SQLite, one on MariaDB over loopback, and one on MariaDB behind a relay (CDelayRelay.h) that
// holds back each answer of MariaDB for --delay microseconds (1000 by default), as a database
// server a short distance away would. Each submit adds one new file to the stream: --small
// submits of 2 KB (100 by default) and --large submits of 1 MB (10 by default), each content
// made of its own seed. The SQLite server takes turns with each MariaDB server, submit for
// submit, which one goes first changing every turn, so that whatever else loads the machine
// weighs on both alike; the ratio MariaDB / SQLite is taken per turn and its median reported.
//
// Before the measured turns each server takes --warmup submits of 2 KB (20 by default), not
// measured: the server's worker threads each open their own connection for reads on their first
// read, and those are counted apart ("warm-up").
//
// Behind the relay, the round trips between the server and MariaDB are counted too (the
// relay's count, CDelayRelay.h), over all of the server's connections, per submit.
//
// MariaDB's global status counters (Connections, Questions, Com_stmt_prepare, Com_stmt_execute,
// Com_commit) are read right before and right after each MariaDB submit, on a connection of the
// benchmark's own whose reads are counted out. Connections per submit is over all the submits of
// a kind: one connection opened per 100 submits reads 0.01.
//
//   vdb_odbc_submit_bench [--small=N] [--large=N] [--warmup=N] [--delay=MICROSECONDS]
//                         [benchmark flags]

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/SettingsWriter.h"
#include "support/CHistoryModel.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/ProcessRuns.h"
#include "support/TempDir.h"
#include "vdb/ConnectionString.h"
#include "vdb_odbc/CDatabaseMySQL.h"
#include "vdb_odbc/CDelayRelay.h"
#include "vdb_odbc/CODBCStatement.h"

namespace {

namespace fs = std::filesystem;
using namespace KORVAN;
using Bench::SpreadOf;
using Test::CServerProgram;
using Test::CWireClient;
using Test::TWireItem;

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "sample";  // the administrator's of a new server
constexpr char kRepository[] = "rb";
constexpr char kStream[] = "main";
constexpr std::int64_t kFirstTime = 1700000000;

int g_small = 100;
int g_large = 10;
int g_warmup = 20;
int g_delayMicroseconds = 1000;

// ---- MariaDB, seen from outside ------------------------------------------------------------------

// The counters read, in this order.
constexpr const char* kCounters[] = {"Connections", "Questions", "Com_stmt_prepare",
                                     "Com_stmt_execute", "Com_commit"};
constexpr std::size_t kCounterCount = std::size(kCounters);
using TCounters = std::array<double, kCounterCount>;

// The benchmark's own connection to the test database: databases made and dropped, counters read.
class CMariaDB {
 public:
  explicit CMariaDB(const std::string& settings) : m_settings(settings) {
    VDB::CConnectionSettings parsed;
    if (VDB::ParseConnectionString("type=mysql;" + settings + ";prefix=bench_", parsed) !=
        VDB::ConnectionStringResult::Parsed)
      throw std::runtime_error("KORVAN_TEST_MYSQL is no connection string");
    if (!m_database.Open(parsed)) throw std::runtime_error("the MariaDB database did not open");
    // What a reading costs the counters itself: two readings with nothing between.
    const TCounters first = Read();
    const TCounters second = Read();
    for (std::size_t k = 0; k < kCounterCount; ++k) m_own[k] = second[k] - first[k];
  }
  void Run(const std::string& sql) {
    VDB::CODBCStatement statement;
    statement.ExecuteDirect(nullptr, m_database.GetConnection(), sql);
  }
  // The counters as they stand.
  TCounters Read() {
    std::string names;
    for (const char* name : kCounters) names += std::string(names.empty() ? "'" : ",'") + name + "'";
    VDB::CODBCStatement statement;
    statement.Prepare(nullptr, m_database.GetConnection(), true,
                      "SHOW GLOBAL STATUS WHERE Variable_name IN (" + names + ")", 0);
    TCounters values{};
    while (statement.Fetch()) {
      const std::string name = statement.GetText(1);
      for (std::size_t k = 0; k < kCounterCount; ++k)
        if (name == kCounters[k]) values[k] = std::strtod(statement.GetText(2).c_str(), nullptr);
    }
    return values;
  }
  // What happened on the server since the reading `before` (this reading's own cost left out).
  TCounters Since(const TCounters& before) {
    const TCounters now = Read();
    TCounters changes{};
    for (std::size_t k = 0; k < kCounterCount; ++k) changes[k] = now[k] - before[k] - m_own[k];
    return changes;
  }
  // One value of the settings ("server", "port", "uid", "pwd").
  std::string Setting(const std::string& key) const {
    const std::size_t at = m_settings.find(key + "=");
    if (at == std::string::npos) return {};
    const std::size_t begin = at + key.size() + 1;
    return m_settings.substr(begin, m_settings.find(';', begin) - begin);
  }

 private:
  std::string m_settings;
  VDB::CDatabaseMySQL m_database;
  TCounters m_own{};
};

// ---- the servers --------------------------------------------------------------------------------

// A running korvan-server with a client logged on, the repository's view and its stream open.
class CSubmitter {
 public:
  // `mySql`: the server's MySQL settings ("MySQLServer" and so on); none for SQLite.
  CSubmitter(const fs::path& folder, const std::map<std::string, std::string>& mySql)
      : m_server(KORVAN_SERVER_PROGRAM, folder / "work",
                 Test::TServerFolders{folder / "base", folder / "base" / "data",
                                      folder / "base" / "log"}) {
    fs::create_directories(folder / "base" / "data");
    fs::create_directories(folder / "base" / "log");
    for (const auto& [name, value] : mySql)
      if (!Platform::WriteSettingText(m_server.GetSettingsFile().string(), "Server", name, value))
        throw std::runtime_error("the settings file could not be written");
    const std::uint16_t port = m_server.Start();
    m_client = std::make_unique<CWireClient>(port, std::chrono::milliseconds(120000));
    m_client->LogOn(kUser, kPassword);
    for (const VDB::TMIMERecord& type : Test::CHistoryModel::GetFileTypes())
      m_client->CreateFileType(type.Type, type.Description, "", type.Flags);
    const std::uint32_t repository = m_client->CreateRepository(kRepository);
    const std::optional<std::uint16_t> view = m_client->OpenView(repository, kRepository);
    if (!view) throw std::runtime_error("the repository view did not open: " + m_server.GetErrors());
    m_view = *view;
    m_stream = m_client->CreateStream(m_view, kStream);
    m_client->Submit(m_view, m_stream, "The folder", kFirstTime,
                     {{TWireItem::Kind::kAddFolder, "src", "", "", ""}});
  }
  ~CSubmitter() {
    m_client.reset();
    m_server.Stop();
  }
  // One submit adding the file; its wall time in milliseconds.
  double Submit(const std::string& path, const std::string& content) {
    const auto start = std::chrono::steady_clock::now();
    m_client->Submit(m_view, m_stream, "Add " + path, kFirstTime + ++m_submits,
                     {{TWireItem::Kind::kAddFile, path, "", content,
                       Test::CHistoryModel::FileTypeOf(content)}});
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }

 private:
  CServerProgram m_server;
  std::unique_ptr<CWireClient> m_client;
  std::uint16_t m_view = 0;
  std::uint32_t m_stream = 0;
  std::int64_t m_submits = 0;
};

// A text of `bytes` bytes made of the seed: lines of words of lower-case letters.
std::string Content(std::size_t bytes, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) {
    const std::size_t length = 2 + random() % 9;
    for (std::size_t k = 0; k < length; ++k) text.push_back(static_cast<char>('a' + random() % 26));
    text.push_back(random() % 8 == 0 ? '\n' : ' ');
  }
  text.resize(bytes);
  text.back() = '\n';
  return text;
}

// What one kind of submit on one MariaDB server measured.
struct TSeries {
  std::vector<double> SQLiteMs, MariaDBMs, Ratios;
  TCounters Totals{};
  // Round trips of all the submits, counted by the relay; nullopt on loopback.
  std::optional<double> RoundTrips;
};

// `relay`: the relay the MariaDB server is reached through, whose round trips are counted.
TSeries RunSeries(CSubmitter& sqlite, CSubmitter& mariadb, CMariaDB& observer, const char* name,
                  int submits, std::size_t bytes, std::uint32_t seedBase,
                  const Bench::CDelayRelay* relay = nullptr) {
  TSeries series;
  if (relay != nullptr) series.RoundTrips = 0;
  for (int turn = 0; turn < submits; ++turn) {
    const std::string path = "src/" + std::string(name) + std::to_string(turn) + ".txt";
    const std::string content = Content(bytes, seedBase + static_cast<std::uint32_t>(turn));
    double sqliteMs = 0;
    double mariadbMs = 0;
    for (const bool sqliteNow : {turn % 2 == 0, turn % 2 != 0}) {
      if (sqliteNow) {
        sqliteMs = sqlite.Submit(path, content);
      } else {
        const TCounters before = observer.Read();
        const std::uint64_t tripsBefore = relay != nullptr ? relay->RoundTrips() : 0;
        mariadbMs = mariadb.Submit(path, content);
        if (relay != nullptr)
          *series.RoundTrips += static_cast<double>(relay->RoundTrips() - tripsBefore);
        const TCounters changes = observer.Since(before);
        for (std::size_t k = 0; k < kCounterCount; ++k) series.Totals[k] += changes[k];
      }
    }
    series.SQLiteMs.push_back(sqliteMs);
    series.MariaDBMs.push_back(mariadbMs);
    series.Ratios.push_back(mariadbMs / sqliteMs);
  }
  return series;
}

void Report(benchmark::State& state, const std::string& prefix, const TSeries& series,
            int submits) {
  state.counters[prefix + "sqlite_ms"] = SpreadOf(series.SQLiteMs).Median;
  state.counters[prefix + "mariadb_ms"] = SpreadOf(series.MariaDBMs).Median;
  state.counters[prefix + "ratio"] = SpreadOf(series.Ratios).Median;
  for (std::size_t k = 0; k < kCounterCount; ++k)
    state.counters[prefix + kCounters[k]] = series.Totals[k] / submits;
  if (series.RoundTrips) state.counters[prefix + "round_trips"] = *series.RoundTrips / submits;
}

void PrintSeries(const char* title, const TSeries& series, int submits) {
  std::printf("\n  %s, %d submits\n", title, submits);
  std::printf("    %-24s %8s %8s %8s\n", "ms per submit", "median", "min", "max");
  const std::pair<const char*, const std::vector<double>*> rows[] = {
      {"SQLite", &series.SQLiteMs},
      {"MariaDB", &series.MariaDBMs},
      {"ratio MariaDB / SQLite", &series.Ratios}};
  for (const auto& [name, values] : rows) {
    const Bench::TSpread spread = SpreadOf(*values);
    std::printf("    %-24s %8.2f %8.2f %8.2f\n", name, spread.Median, spread.Min, spread.Max);
  }
  std::printf("    MariaDB per submit:");
  for (std::size_t k = 0; k < kCounterCount; ++k)
    std::printf(" %s %.2f", kCounters[k], series.Totals[k] / submits);
  if (series.RoundTrips) std::printf(" round trips %.2f", *series.RoundTrips / submits);
  std::printf("\n");
}

// Databases of the run on the MariaDB server, dropped when the run ends, also when it fails.
class CRunDatabases {
 public:
  CRunDatabases(CMariaDB& server, std::vector<std::string> names)
      : m_server(server), m_names(std::move(names)) {
    for (const std::string& name : m_names) {
      m_server.Run("CREATE DATABASE " + name + " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
      m_made.push_back(name);
    }
  }
  ~CRunDatabases() {
    for (const std::string& name : m_made) {
      try {
        m_server.Run("DROP DATABASE " + name);
      } catch (const std::exception& failure) {
        std::fprintf(stderr, "vdb_odbc_submit_bench: %s\n", failure.what());
      }
    }
  }
  const std::string& operator[](std::size_t k) const { return m_names[k]; }

 private:
  CMariaDB& m_server;
  std::vector<std::string> m_names;
  std::vector<std::string> m_made;
};

void Measure(benchmark::State& state, const char* settings) {
  CMariaDB observer(settings);
  std::random_device device;
  const std::string stem = "korvan_bsub" + std::to_string(device() % 1000000u);
  const CRunDatabases databases(observer, {stem + "_direct", stem + "_delayed"});
  const auto mySql = [&](const std::string& server, const std::string& database) {
    return std::map<std::string, std::string>{{"MySQLServer", server},
                                              {"MySQLUsername", observer.Setting("uid")},
                                              {"MySQLPassword", observer.Setting("pwd")},
                                              {"MySQLDB", database}};
  };
  const std::string port = observer.Setting("port");
  const std::string loadBefore = Bench::LoadText();
  TSeries warmup, warmupDelayed, small, large, smallDelayed, largeDelayed;
  {
    Test::TempDir temp;
    Bench::CDelayRelay relay(static_cast<std::uint16_t>(std::atoi(port.c_str())),
                             std::chrono::microseconds(g_delayMicroseconds));
    CSubmitter sqlite(temp.Path() / "sqlite", {});
    CSubmitter loopback(temp.Path() / "mariadb",
                        mySql(observer.Setting("server") + ":" + port, databases[0]));
    CSubmitter distant(temp.Path() / "relayed",
                       mySql("127.0.0.1:" + std::to_string(relay.Port()), databases[1]));
    warmup = RunSeries(sqlite, loopback, observer, "w", g_warmup, 2048, 400001);
    warmupDelayed = RunSeries(sqlite, distant, observer, "dw", g_warmup, 2048, 500001, &relay);
    small = RunSeries(sqlite, loopback, observer, "s", g_small, 2048, 1);
    large = RunSeries(sqlite, loopback, observer, "l", g_large, 1 << 20, 100001);
    smallDelayed = RunSeries(sqlite, distant, observer, "ds", g_small, 2048, 200001, &relay);
    largeDelayed = RunSeries(sqlite, distant, observer, "dl", g_large, 1 << 20, 300001, &relay);
  }
  const std::string loadAfter = Bench::LoadText();

  std::printf("\nSubmits of one new file through korvan-server; load %s before, %s after\n",
              loadBefore.c_str(), loadAfter.c_str());
  std::printf("  warm-up, %d submits of 2 KB on each MariaDB server: connections opened %.0f on "
              "loopback, %.0f behind the relay\n",
              g_warmup, warmup.Totals[0], warmupDelayed.Totals[0]);
  PrintSeries("2 KB, MariaDB on loopback", small, g_small);
  PrintSeries("1 MB, MariaDB on loopback", large, g_large);
  const std::string delay = std::to_string(g_delayMicroseconds) + " us relay";
  PrintSeries(("2 KB, MariaDB behind a " + delay).c_str(), smallDelayed, g_small);
  PrintSeries(("1 MB, MariaDB behind a " + delay).c_str(), largeDelayed, g_large);
  std::fflush(stdout);
  state.SetIterationTime(SpreadOf(small.MariaDBMs).Median / 1000);
  Report(state, "2KB_", small, g_small);
  Report(state, "1MB_", large, g_large);
  Report(state, "2KB_delayed_", smallDelayed, g_small);
  Report(state, "1MB_delayed_", largeDelayed, g_large);
}

void BM_SubmitOnMariaDB(benchmark::State& state) {
  const char* settings = std::getenv("KORVAN_TEST_MYSQL");
  if (settings == nullptr) {
    state.SkipWithError(
        "no MariaDB server (KORVAN_TEST_MYSQL is not set): run the benchmark through "
        "scripts/mariadb-test-server.sh");
    return;
  }
  for (auto _ : state) {
    try {
      Measure(state, settings);
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      return;
    }
  }
}

BENCHMARK(BM_SubmitOnMariaDB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// "--name=value" as a positive number; nullopt when the argument is another.
std::optional<int> Option(const char* argument, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  if (std::string(argument).rfind(prefix, 0) != 0) return std::nullopt;
  const int value = std::atoi(argument + prefix.size());
  if (value <= 0) {
    std::fprintf(stderr, "vdb_odbc_submit_bench: %s wants a positive number\n", argument);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (const auto small = Option(argv[i], "small")) {
      g_small = *small;
    } else if (const auto large = Option(argv[i], "large")) {
      g_large = *large;
    } else if (const auto warmup = Option(argv[i], "warmup")) {
      g_warmup = *warmup;
    } else if (const auto delay = Option(argv[i], "delay")) {
      g_delayMicroseconds = *delay;
    } else {
      std::fprintf(stderr,
                   "usage: vdb_odbc_submit_bench [--small=N] [--large=N] [--warmup=N] "
                   "[--delay=MICROSECONDS] [benchmark flags]\n");
      return 2;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
