// The change visibility test of the repository view (CReposView::IsChangeInStreamEx) on a
// generated merge graph, against one stream cache lookup (CRepository::FindStream), side by
// side in one run.
//
// Workload (fixed seed), in a SQLite repository: 10 streams, Main and nine children of Main
// that branched at different changes; n changes (the benchmark's argument) spread over the
// streams, each with 1 to 8 file changes; every change after the first 20 merges two earlier
// changes of other streams (change cross-references taking some or all of their file changes),
// so a test that does not end at the branch points walks a large part of the graph. Each
// iteration runs one visibility test for each of 32 fixed (change, stream) pairs and 32 000
// stream cache lookups, timed with a steady clock.
//
// Counters: visited, the changes one test visits on average (each at most once); test_us, the
// time of one test; ratio, one test's time over one FindStream's; ns_per_visit, a test's time
// per change visited. A visited list whose look-up is linear in its length shows as
// ns_per_visit growing with n; a constant ns_per_visit means the cost per change is the
// database reads.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/BackEnds.h"
#include "platform/Clock.h"
#include "repository/CRepository.h"
#include "repository/CVisitedChanges.h"
#include "server/CApplication.h"
#include "serverobjects/view/CReposView.h"
#include "support/CScratchFolder.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamTables.h"

namespace {

using namespace KORVAN;

constexpr std::uint32_t kStreams = 10;
constexpr int kQueries = 32;
constexpr int kLookupsPerQuery = 1000;
constexpr std::uint16_t kChangePropFileChanges = 6;

// A started application with one repository holding the generated graph.
class CFixture {
 public:
  explicit CFixture(std::uint32_t changes) : m_application(Platform::GetSystemClock()) {
    const std::filesystem::path& base = m_folder.Path();
    m_application.SetBasePath(base.string());
    m_application.SetDataPath((base / "data").string());
    m_application.SetLogPath((base / "log").string());
    m_application.SetSnapshotPath((base / "snapshots").string());
    m_application.SetEventLogSink([](const VSM::TEventCatalogueRow&, const std::string&) {});
    if (!m_application.OnStart()) throw std::runtime_error("the application did not start");
    VDB::TRepositoryRecord record;
    record.ID = 1;
    record.Name = "bench";
    m_repository = std::make_unique<VSM::CRepository>(m_application, record);
    if (!m_repository->CreateDatabase() || !m_repository->Initialise(nullptr))
      throw std::runtime_error("the repository did not open");
    Generate(changes);
    m_view = std::make_unique<VSO::CReposView>(nullptr, *m_repository);
  }
  ~CFixture() {
    m_view.reset();
    m_repository.reset();
    m_application.OnStop();
  }

  VSM::CRepository& Repository() { return *m_repository; }
  VSO::CReposView& View() { return *m_view; }
  const std::vector<std::pair<VDB::TChangeRecord, VDB::TStreamRecord>>& Queries() const {
    return m_queries;
  }

 private:
  void Generate(std::uint32_t count) {
    std::mt19937 random(20261215);
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator streams(m_repository->GetStreamTable(), 0, &transaction);
    VDB::CIterator changes(m_repository->GetChangeTable(), 0, &transaction);
    VDB::CIterator xrefs(m_repository->GetChangeXRefTable(), 0, &transaction);
    std::vector<VDB::TStreamRecord> streamRecords;
    for (std::uint32_t s = 0; s < kStreams; ++s) {
      VDB::TStreamRecord stream;
      stream.Name = s == 0 ? "Main" : "Child" + std::to_string(s);
      stream.RootFolderID = 1;
      if (s > 0) {
        stream.ParentID = 1;
        stream.BaseStreams.Add(1);
        stream.BaseChangeRefNo = 1 + s * count / (2 * kStreams);
      }
      streams.Add(stream);
      streamRecords.push_back(stream);
    }
    std::vector<VDB::TChangeRecord> records;
    for (std::uint32_t i = 1; i <= count; ++i) {
      VDB::TChangeRecord change;
      change.RefNo = i;
      change.ChangeID = "bench/" + std::to_string(i);
      change.StreamID = i <= 20 ? 1 : 1 + random() % kStreams;
      change.Props.SetUInt32(kChangePropFileChanges, 1 + random() % 8);
      changes.Add(change);
      records.push_back(change);
    }
    for (std::uint32_t i = 20; i < count; ++i) {
      for (int link = 0; link < 2; ++link) {
        const VDB::TChangeRecord& source = records[random() % i];
        if (source.StreamID == records[i].StreamID) continue;
        std::uint32_t fileChanges = 0;
        source.Props.GetUInt32(kChangePropFileChanges, fileChanges);
        VDB::TChangeXRefRecord xref;
        xref.ChangeID = records[i].ID;
        xref.LinkChangeID = source.ID;
        xref.IntegFileChanges = 1 + random() % fileChanges;
        VDB::TChangeXRefRecord existing = xref;
        if (!xrefs.GetEqual(existing)) xrefs.Add(xref);
      }
    }
    streams.Close();
    changes.Close();
    xrefs.Close();
    transaction.Commit();
    m_repository->ClearStreamCache();
    for (int q = 0; q < kQueries; ++q)
      m_queries.emplace_back(records[random() % count], streamRecords[random() % kStreams]);
  }

  Bench::CScratchFolder m_folder;
  VSM::CApplication m_application;
  std::unique_ptr<VSM::CRepository> m_repository;
  std::unique_ptr<VSO::CReposView> m_view;
  std::vector<std::pair<VDB::TChangeRecord, VDB::TStreamRecord>> m_queries;
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_IsChangeInStreamEx(benchmark::State& state) {
  CFixture fixture(static_cast<std::uint32_t>(state.range(0)));
  VSO::CReposView& view = fixture.View();
  VSM::CRepository& repository = fixture.Repository();
  double testSeconds = 0;
  double lookupSeconds = 0;
  double visited = 0;
  std::int64_t tests = 0;
  for (auto _ : state) {
    for (const auto& [change, stream] : fixture.Queries()) {
      VDB::CIterator streams(repository.GetStreamTable(), 0);
      VSO::CVisitedChanges seen;
      bool partial = false;
      auto start = std::chrono::steady_clock::now();
      const bool present =
          view.IsChangeInStreamEx(change, stream, partial, streams, seen, nullptr, true, true);
      testSeconds += Seconds(std::chrono::steady_clock::now() - start);
      benchmark::DoNotOptimize(present);
      visited += seen.GetCount();
      ++tests;

      VDB::TStreamRecord found;
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < kLookupsPerQuery; ++i)
        benchmark::DoNotOptimize(repository.FindStream(1 + i % kStreams, found));
      lookupSeconds += Seconds(std::chrono::steady_clock::now() - start);
    }
  }
  const double perTest = testSeconds / static_cast<double>(tests);
  const double perLookup = lookupSeconds / static_cast<double>(tests * kLookupsPerQuery);
  state.counters["visited"] = visited / static_cast<double>(tests);
  state.counters["test_us"] = perTest * 1e6;
  state.counters["ratio"] = perTest / perLookup;
  state.counters["ns_per_visit"] = testSeconds * 1e9 / visited;
}
BENCHMARK(BM_IsChangeInStreamEx)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  KORVAN::VDB::RegisterBackEnds();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
