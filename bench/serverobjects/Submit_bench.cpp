// The submit against git fast-import recording the same history, measured side by side in one
// run, and the durable syncs each makes:
//   - direct:   korvan-build-repo --no-model, every change straight through the submit sequence;
//   - protocol: korvan-build-repo --no-model --protocol, every change as a client's submit
//               requests on an in-process connection;
//   - git:      git fast-import reading, into a new repository, the stream the exporter writes of
//               the same history.
// Each side is a whole program run into a new data folder (or git repository); the three run
// one after the other in every turn, and which goes first rotates from turn to turn, so that
// whatever else loads the machine weighs on all alike. The ratios (direct / git and protocol /
// git, wall and CPU time) are taken per turn; their median, minimum and maximum over the turns
// are reported, with each side's peak resident memory and the machine's load before and after.
// After the turns each side runs once more under `strace -f -c` and the fsync and fdatasync
// calls it made are counted, per change.
//
//   bench/submit_bench [CHANGES] [--shape=uniform|real|hot|wide] [--backend=sqlite|native]
//                      [--runs=N] [--keep=DIR] [benchmark flags]
//
// CHANGES: the history's length (default 500); --shape: the history (bench/support/
// HistoryShapes.h, default uniform); --backend: where the repository is kept (default sqlite);
// --runs: turns (default 5); --keep: work in DIR/<shape>-<backend>-<changes> and leave the
// history script, the stream and the last builds there.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "support/HistoryShapes.h"
#include "support/ProcessRuns.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace KORVAN;
using Bench::Command;
using Bench::SpreadOf;
using Bench::TProcessRun;

constexpr int kDefaultChanges = 500;

Bench::THistoryBenchOptions g_options;
int g_changes = kDefaultChanges;
fs::path g_folder;

enum ESide { kDirect, kProtocol, kGit, kSides };
constexpr const char* kSideNames[kSides] = {"submit, direct", "submit, client requests",
                                            "git fast-import"};

struct TSide {
  std::vector<double> Seconds, CpuSeconds;
  long PeakKiB = 0;
};
TSide g_sides[kSides];
std::vector<double> g_wallRatios[2], g_cpuRatios[2];  // direct and protocol, over git

fs::path Script() { return g_folder / "history.kvs"; }
fs::path Stream() { return g_folder / "stream.fi"; }

// The side's program on a new, empty target folder.
Command Prepared(ESide side) {
  const fs::path target = g_folder / (side == kGit ? "git-run" : "data-run");
  std::error_code ignored;
  fs::remove_all(target, ignored);
  if (side == kGit) {
    Bench::RunProgram({"git", "init", "-q", target.string()}, "/dev/null", "/dev/null");
    return {"git", "-C", target.string(), "fast-import", "--quiet"};
  }
  Command command = {KORVAN_BUILD_REPO, "--no-model"};
  if (g_options.Native) command.push_back("--native");
  if (side == kProtocol) command.push_back("--protocol");
  for (const std::string& word : {target.string(), std::string("Repo"), Script().string()})
    command.push_back(word);
  return command;
}

TProcessRun Run(ESide side) {
  const Command command = Prepared(side);
  return Bench::RunProgram(command, side == kGit ? Stream().string() : "/dev/null", "/dev/null");
}

void Prepare() {
  fs::create_directories(g_folder);
  std::ofstream(Script()) << Bench::MakeHistoryScript(g_options.Shape, g_changes);
  // The stream git records: the exporter's stream of the same history.
  std::fprintf(stderr, "building a %s repository of %d changes...\n", Bench::ShapeName(g_options.Shape),
               g_changes);
  Run(kDirect);
  Bench::RunProgram({KORVAN_FAST_EXPORT, (g_folder / "data-run").string(), "Repo",
                     Bench::TrunkStream(g_options.Shape)},
                    "/dev/null", Stream().string());
}

// One iteration is one turn: the three sides, the first of them rotating.
void BM_Turns(benchmark::State& state) {
  for (auto _ : state) {
    const std::size_t turn = g_sides[kGit].Seconds.size();
    TProcessRun runs[kSides];
    for (std::size_t k = 0; k < kSides; ++k) {
      const auto side = static_cast<ESide>((turn + k) % kSides);
      runs[side] = Run(side);
    }
    for (std::size_t side = 0; side < kSides; ++side) {
      g_sides[side].Seconds.push_back(runs[side].Seconds);
      g_sides[side].CpuSeconds.push_back(runs[side].CpuSeconds);
      g_sides[side].PeakKiB = std::max(g_sides[side].PeakKiB, runs[side].PeakKiB);
    }
    for (std::size_t side = 0; side < 2; ++side) {
      g_wallRatios[side].push_back(runs[side].Seconds / runs[kGit].Seconds);
      g_cpuRatios[side].push_back(runs[side].CpuSeconds / runs[kGit].CpuSeconds);
    }
    state.SetIterationTime(runs[kDirect].Seconds);
  }
  state.counters["direct_ratio"] = SpreadOf(g_wallRatios[kDirect]).Median;
  state.counters["protocol_ratio"] = SpreadOf(g_wallRatios[kProtocol]).Median;
}

// The fsync and fdatasync calls of one run of the side, counted by strace (every process of
// the run: SQLite's syncs and the native engine's log worker's included).
long CountSyncs(ESide side) {
  const fs::path report = g_folder / "strace.txt";
  Command command = {"strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o",
                     report.string()};
  for (const std::string& word : Prepared(side)) command.push_back(word);
  Bench::RunProgram(command, side == kGit ? Stream().string() : "/dev/null", "/dev/null");
  // strace -c: "% time  seconds  usecs/call  calls  [errors]  syscall", then a total line.
  std::ifstream text(report);
  long syncs = 0;
  for (std::string line; std::getline(text, line);) {
    std::istringstream words(line);
    std::vector<std::string> columns;
    for (std::string word; words >> word;) columns.push_back(word);
    if (columns.size() < 5) continue;
    const std::string& name = columns.back();
    if (name == "fsync" || name == "fdatasync") syncs += std::atol(columns[3].c_str());
  }
  return syncs;
}

void PrintSide(ESide side) {
  Bench::PrintSpreadRow(kSideNames[side], g_sides[side].Seconds);
  std::printf(" %8.3f %10ld\n", SpreadOf(g_sides[side].CpuSeconds).Median, g_sides[side].PeakKiB);
}

[[noreturn]] void Usage(const char* argument) {
  Bench::THistoryBenchOptions::Refuse(
      "submit_bench", argument,
      "[CHANGES] [--shape=uniform|real|hot|wide] [--backend=sqlite|native] [--runs=N] [--keep=DIR] "
      "[benchmark flags]");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (!g_options.Take(argv[i])) Usage(argv[i]);
  if (g_options.Lengths.size() > 1) Usage(argv[argc - 1]);
  g_changes = g_options.Lengths.empty() ? kDefaultChanges : g_options.Lengths.front();
  KORVAN::Test::TempDir temp;
  g_folder = (g_options.Keep ? *g_options.Keep : temp.Path()) / g_options.FolderName(g_changes);
  Prepare();
  benchmark::RegisterBenchmark(("Turns/changes:" + std::to_string(g_changes)).c_str(), BM_Turns)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(g_options.Runs);
  const std::string loadBefore = Bench::LoadText();
  benchmark::RunSpecifiedBenchmarks();
  const std::string loadAfter = Bench::LoadText();
  if (g_sides[kGit].Seconds.empty()) return 0;  // filtered out
  long syncs[kSides];
  for (std::size_t side = 0; side < kSides; ++side) syncs[side] = CountSyncs(static_cast<ESide>(side));

  std::printf("\n%s history of %d changes on %s, %d turns; load %s before, %s after\n",
              Bench::ShapeName(g_options.Shape), g_changes, g_options.BackEndName(), g_options.Runs,
              loadBefore.c_str(), loadAfter.c_str());
  std::printf("  %-26s %8s %8s %8s %8s %10s\n", "wall seconds", "median", "min", "max", "cpu",
              "peak KiB");
  for (std::size_t side = 0; side < kSides; ++side) PrintSide(static_cast<ESide>(side));
  std::printf("  %-26s %8s %8s %8s\n", "ratio to git (per turn)", "median", "min", "max");
  const std::pair<const char*, const std::vector<double>*> ratios[] = {
      {"direct, wall", &g_wallRatios[kDirect]},
      {"direct, cpu", &g_cpuRatios[kDirect]},
      {"client requests, wall", &g_wallRatios[kProtocol]},
      {"client requests, cpu", &g_cpuRatios[kProtocol]}};
  for (const auto& [name, values] : ratios) {
    Bench::PrintSpreadRow(name, *values);
    std::printf("\n");
  }
  std::printf("  fsync + fdatasync (strace -f -c), per change:\n");
  for (std::size_t side = 0; side < kSides; ++side)
    std::printf("  %-26s %8ld %8.2f\n", kSideNames[side], syncs[side],
                static_cast<double>(syncs[side]) / g_changes);
  benchmark::Shutdown();
  return 0;
}
