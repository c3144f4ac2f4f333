// Revision data through the ODBC back end's fragment store on MariaDB against the SQLite back
// end's fragment store, on the same revision workload (support/RevisionWorkload.h) in one run.
//
// Needs a MariaDB server: run it through the test script, which starts a private one and sets
// KORVAN_TEST_MYSQL:
//   scripts/mariadb-test-server.sh build/<preset>/bench/vdb_odbc_bench
// Without it the benchmark ends with an error saying so.
//
// The two stores take turns, kRounds times each, each in fresh tables (SQLite: a fresh folder;
// MariaDB: a fresh table prefix), best time of each kept.
//
// Counters: MB/s (10^6 bytes) of each store for writing and reading, and the ratios
// MariaDB / SQLite (above 1: MariaDB is faster): write_ratio and read_ratio.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/RevisionWorkload.h"
#include "vdb/CBinaryTable.h"
#include "vdb/ConnectionString.h"
#include "vdb_odbc/CDatabaseMySQL.h"
#include "vdb_odbc/CODBCStatement.h"
#include "vdb_odbc/CTablePeerODBC.h"
#include "vdb_sqlite/BenchSupport.h"
#include "vdb_sqlite/CDatabaseSQLite.h"

namespace {

using namespace KORVAN;
using Bench::Bytes;
using Bench::Check;
using Bench::CScratchFolder;
using Bench::TTimes;

constexpr std::uint32_t kRounds = 2;

Bench::TTimes RunSQLite(const std::vector<Bytes>& revisions, std::uint32_t perTransaction) {
  const CScratchFolder folder;
  VDB::CDatabaseSQLite database;
  VDB::CConnectionSettings settings;
  settings.SetAt("path", (folder.Path() / "store").string());
  settings.SetAt("create", "1");
  Check(database.Open(settings), "the SQLite database did not open");
  VDB::CBinaryTable table(database);
  Check(table.Open("revision"), "the SQLite binary table did not open");
  Check(table.GetPeer()->HasFragments(), "the SQLite binary table is not in the fragment layout");
  return Bench::RunBinaryTable(database, *table.GetPeer(), revisions, perTransaction);
}

// A table prefix of its own per run: "kb<random hex>_<n>_".
std::string NextPrefix() {
  static const std::string run = [] {
    std::random_device device;
    char text[16];
    std::snprintf(text, sizeof text, "kb%08x", static_cast<unsigned>(device()));
    return std::string(text);
  }();
  static int next = 0;
  return run + "_" + std::to_string(next++) + "_";
}

Bench::TTimes RunMariaDB(const std::string& server, const std::vector<Bytes>& revisions,
                         std::uint32_t perTransaction) {
  VDB::CConnectionSettings settings;
  Check(VDB::ParseConnectionString("type=mysql;" + server + ";prefix=" + NextPrefix(), settings) ==
            VDB::ConnectionStringResult::Parsed,
        "KORVAN_TEST_MYSQL is no connection string");
  VDB::CDatabaseMySQL database;
  Check(database.Open(settings), "the MariaDB database did not open");
  TTimes times;
  {
    VDB::CBinaryTable table(database);
    Check(table.Open("revision"), "the MariaDB binary table did not open");
    Check(table.GetPeer()->HasFragments(), "the MariaDB binary table is not in the fragment layout");
    times = Bench::RunBinaryTable(database, *table.GetPeer(), revisions, perTransaction);
    // The server is kept small: the run's tables go with it.
    const std::string rows = table.GetPeer()->GetName();
    for (const std::string& name : {rows, rows + "_frags"}) {
      VDB::CODBCStatement drop;
      drop.ExecuteDirect(nullptr, database.GetConnection(),
                         "DROP TABLE " + database.QuoteName(name));
    }
  }
  return times;
}

void BM_MariaDBAgainstSQLite(benchmark::State& state) {
  const char* server = std::getenv("KORVAN_TEST_MYSQL");
  if (server == nullptr) {
    state.SkipWithError(
        "no MariaDB server (KORVAN_TEST_MYSQL is not set): run the benchmark through "
        "scripts/mariadb-test-server.sh");
    return;
  }
  const std::vector<Bytes> revisions = Bench::MakeRevisions();
  const double megabytes = Bench::Megabytes(revisions);
  const auto perTransaction = static_cast<std::uint32_t>(state.range(0));
  TTimes sqlite;
  TTimes mariadb;
  for (auto _ : state) {
    const bool ran = Bench::RunOrSkip(state, [&] {
      for (std::uint32_t round = 0; round < kRounds; ++round) {
        // Taking turns, so that neither gains from running second on a warm machine.
        for (const bool first : {round % 2 == 0, round % 2 == 1}) {
          if (first)
            Bench::KeepBest(mariadb, RunMariaDB(server, revisions, perTransaction));
          else
            Bench::KeepBest(sqlite, RunSQLite(revisions, perTransaction));
        }
      }
    });
    if (!ran) return;
    state.SetIterationTime(mariadb.writeSeconds + mariadb.readSeconds);
  }
  state.counters["MB"] = megabytes;
  state.counters["write_MBps"] = megabytes / mariadb.writeSeconds;
  state.counters["read_MBps"] = megabytes / mariadb.readSeconds;
  state.counters["sqlite_write_MBps"] = megabytes / sqlite.writeSeconds;
  state.counters["sqlite_read_MBps"] = megabytes / sqlite.readSeconds;
  state.counters["write_ratio"] = sqlite.writeSeconds / mariadb.writeSeconds;
  state.counters["read_ratio"] = sqlite.readSeconds / mariadb.readSeconds;
}

BENCHMARK(BM_MariaDBAgainstSQLite)
    ->ArgName("per_transaction")
    ->Arg(1000)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
