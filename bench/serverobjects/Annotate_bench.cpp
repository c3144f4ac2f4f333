// An annotation walk over a file of 200 revisions and 5000 lines, the first time (every pair of
// revisions read and compared, the blocks stored in a transaction that is then rolled back, so
// every iteration is a first walk) against a walk that finds every pair's blocks stored, side by
// side in one run. The repository (SQLite) is built once from a generated script with a fixed
// seed: revision 1 has 5000 lines, each later revision changes, inserts or deletes 5 lines.
//
//   bench/annotate_bench [--benchmark_repetitions=N]
//
// The ratio printed at the end is the first walk's best time over the stored walk's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backends/BackEnds.h"
#include "platform/Clock.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "serverobjects/annotate/CAnnotateEngine.h"
#include "serverobjects/annotate/CRevLCSHelper.h"
#include "support/CRepositoryBuilder.h"
#include "support/CScratchFolder.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ServerTables.h"

namespace {

using namespace KORVAN;

constexpr int kRevisions = 200;
constexpr int kLines = 5000;
constexpr int kEditsPerRevision = 5;
constexpr std::uint64_t kSeed = 20261215;

// The script: one file, changed kRevisions - 1 times.
std::string MakeScript() {
  std::mt19937_64 random(kSeed);
  std::vector<std::string> lines;
  for (int i = 0; i < kLines; ++i) lines.push_back("line " + std::to_string(random() % 1000000));
  auto content = [&lines] {
    std::string text = "\"";
    for (const std::string& line : lines) text += line + "\\n";
    return text + "\"";
  };
  std::string script = "user alice\nstream Main\n";
  for (int revision = 1; revision <= kRevisions; ++revision) {
    if (revision > 1) {
      for (int edit = 0; edit < kEditsPerRevision; ++edit) {
        const std::size_t at = random() % lines.size();
        const std::string line = "edited " + std::to_string(random() % 1000000);
        switch (random() % 3) {
          case 0: lines[at] = line; break;
          case 1: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line); break;
          default: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
        }
      }
    }
    char time[32];
    std::snprintf(time, sizeof time, "2024-01-01T%02d:%02d:00Z", revision / 60, revision % 60);
    script += "change Main alice " + std::string(time) + " r" + std::to_string(revision) + "\n  " +
              (revision == 1 ? "add" : "edit") + " f " + content() + "\nend\n";
  }
  return script;
}

struct TFixture {
  Bench::CScratchFolder Folder;
  std::unique_ptr<VSM::CApplication> Application;
  std::unique_ptr<VSM::CRepository> Repository;
  std::uint32_t StreamId = 0;
  std::uint32_t FileId = 0;
  double BestFirst = 0;
  double BestStored = 0;
  bool Stored = false;

  TFixture() {
    const std::filesystem::path data = Folder.Path() / "data";
    std::fprintf(stderr, "building a file of %d revisions...\n", kRevisions);
    const Test::CHistoryModel model =
        Test::CRepositoryBuilder(data, "Repo")
            .Build(Test::ParseBuildScript(MakeScript(), Folder.Path()));
    const VDB::TStreamRecord* stream = model.FindStream({"Main"});
    StreamId = stream->ID;
    FileId = model.FindFile(*stream, {"f"});
    Application = std::make_unique<VSM::CApplication>(Platform::GetSystemClock());
    Application->SetBasePath(data.string());
    Application->SetDataPath(data.string());
    Application->SetLogPath(data.string());
    Application->SetEventLogSink([](const VSM::TEventCatalogueRow&, const std::string&) {});
    VDB::TRepositoryRecord record;
    record.ID = 1;
    record.SetReposName("Repo", "Repo");
    if (!Application->InitDatabase()) std::exit(1);
    Repository = std::make_unique<VSM::CRepository>(*Application, record);
    if (!Repository->OpenDatabase() || !Repository->Initialise(nullptr)) std::exit(1);
  }
  ~TFixture() {
    Repository.reset();
    Application->OnStop();
  }

  // One walk that keeps its blocks, once.
  void StoreBlocks() {
    if (Stored) return;
    VSM::CRevLCSHelper helper(*Repository, true);
    Walk(helper);
    helper.WriteStored(60000);
    Stored = true;
  }

  // One whole walk through the helper; the number of results.
  int Walk(VWA::IRevLCSHelper& helper) {
    VWA::CAnnotateEngine engine;
    engine.Start(FileId, StreamId, kRevisions, false, false, false);
    CArray<VWA::TRevisionLCS> results;
    while (engine.Step(helper, results)) {
    }
    return results.GetCount();
  }
};
TFixture* g_fixture = nullptr;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Keep(double& best, double seconds) {
  if (best == 0 || seconds < best) best = seconds;
}

void BM_FirstWalk(benchmark::State& state) {
  if (g_fixture->Stored) {
    state.SkipWithError("the blocks are stored already");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The walk keeps its blocks as a first walk does; they are dropped, not written.
    VSM::CRevLCSHelper helper(*g_fixture->Repository, true);
    state.counters["results"] = g_fixture->Walk(helper);
    const double seconds = Seconds(start);
    state.SetIterationTime(seconds);
    Keep(g_fixture->BestFirst, seconds);
  }
}

void BM_StoredWalk(benchmark::State& state) {
  g_fixture->StoreBlocks();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    VSM::CRevLCSHelper helper(*g_fixture->Repository, false);
    state.counters["results"] = g_fixture->Walk(helper);
    const double seconds = Seconds(start);
    state.SetIterationTime(seconds);
    Keep(g_fixture->BestStored, seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  VDB::RegisterBackEnds();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TFixture fixture;
  g_fixture = &fixture;
  benchmark::RegisterBenchmark("Annotate/FirstWalk", BM_FirstWalk)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  // Registered second: it stores the blocks before its first iteration.
  benchmark::RegisterBenchmark("Annotate/StoredWalk", BM_StoredWalk)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);
  benchmark::RunSpecifiedBenchmarks();
  if (fixture.BestStored > 0)
    std::printf("\n%d revisions of %d lines; best first walk / best stored walk: %.1f\n",
                kRevisions, kLines, fixture.BestFirst / fixture.BestStored);
  benchmark::Shutdown();
  return 0;
}
