// The exporter against git on the same history, measured side by side in one run, at one or
// more history lengths of one history shape on one back end:
//   - the exporter writing the stream of a generated repository, against `git fast-export --all`
//     on the git repository that stream imports into (both write to /dev/null);
//   - `exporter | git fast-import` into a new repository, against `git fast-import` reading the
//     same stream from a file into a new repository;
//   - the peak resident memory of every side over all turns (the largest file is the same at
//     every length: memory follows the largest file, not the length of the history), and per
//     turn the exporter's peak private memory and the bytes of its spill of revision texts
//     (both sampled while it runs);
//   - the cost per change of the exporter and of git fast-export at every length, wall and CPU
//     time, and how much it grew from the shortest length: a cost that grows with the history
//     shows in one run.
// The sides of a ratio run in turns, the two sides of each ratio one right after the other, and
// which side goes first alternates from turn to turn, so that whatever else loads the machine
// weighs on both alike. Each ratio is taken per turn; the median, minimum and maximum over the
// turns are reported, with the machine's load before and after.
// The histories (bench/support/HistoryShapes.h) come from fixed seeds.
//
//   bench/fastexport_bench [CHANGES ...] [--shape=uniform|real|hot|wide] [--backend=sqlite|native]
//                          [--runs=N] [--keep=DIR] [--exporter=PATH] [benchmark flags]
//
// CHANGES: history lengths (default 525 and 2100); --shape: the history (default uniform);
// --backend: where the repository is kept (default sqlite); --runs: turns per length (default
// 5); --keep: build in DIR/<shape>-<backend>-<changes> and leave the repository, its history
// script and the stream there (to profile the exporter or compare its output); an existing one
// is used again; --exporter: the exporter program to measure (default: the one built with this
// benchmark).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backends/BackEnds.h"
#include "support/BuildScript.h"
#include "support/CRepositoryBuilder.h"
#include "support/HistoryShapes.h"
#include "support/ProcessRuns.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace KORVAN;
using Bench::Command;
using Bench::SpreadOf;
using Bench::TProcessRun;

constexpr int kDefaultChanges[] = {525, 2100};

Bench::THistoryBenchOptions g_options;
std::string g_exporter = KORVAN_FAST_EXPORT;

// One side of a ratio over all turns.
struct TSide {
  std::vector<double> Seconds, CpuSeconds;
  long PeakKiB = 0;
  // Per turn, sampled: the peak private memory (KiB) and the bytes of the spill the exporter
  // kept in its temporary folder (a file it holds open without a name there).
  std::vector<long> PrivateKiB;
  std::vector<std::uintmax_t> SpillBytes;
  void Add(const TProcessRun& run, long peakKiB) {
    Seconds.push_back(run.Seconds);
    CpuSeconds.push_back(run.CpuSeconds);
    PeakKiB = std::max(PeakKiB, peakKiB);
    PrivateKiB.push_back(run.PeakPrivateKiB);
    SpillBytes.push_back(run.PeakFolderBytes);
  }
};

// The exporter's temporary folder (TMPDIR of every program run), where its spill is sampled.
std::string g_spillFolder;

// One history length: its folder (repository in data/, the git repository of its stream in
// git/, the stream in stream.fi) and the sides of every turn.
struct THistory {
  int Changes = 0;
  fs::path Folder;
  TSide Exporter, GitFastExport, ExporterIntoImport, GitFastImport;
  long PipeExporterPeakKiB = 0;
  std::vector<double> ExportRatios, ImportRatios;
};

Command Export(const fs::path& data) {
  return {g_exporter, data.string(), "Repo", Bench::TrunkStream(g_options.Shape)};
}

// A fresh, empty git repository for one run of fast-import (made outside the timed command).
Command FreshGit(const fs::path& folder) {
  const std::string git = (folder / "git-run").string();
  std::error_code ignored;
  fs::remove_all(git, ignored);
  Bench::RunProgram({"git", "init", "-q", git}, "/dev/null", "/dev/null");
  return {"git", "-C", git, "fast-import", "--quiet"};
}

void Prepare(THistory& history) {
  fs::create_directories(history.Folder);
  const fs::path data = history.Folder / "data";
  if (!fs::exists(data)) {
    std::fprintf(stderr, "building a %s repository of %d changes...\n",
                 Bench::ShapeName(g_options.Shape), history.Changes);
    const fs::path script = history.Folder / "history.kvs";
    std::ofstream(script) << Bench::MakeHistoryScript(g_options.Shape, history.Changes);
    try {
      Test::CRepositoryBuilder builder(data, "Repo",
                                       g_options.Native ? Test::CRepositoryBuilder::EBackEnd::kNative
                                                : Test::CRepositoryBuilder::EBackEnd::kSQLite);
      // The repository is what is measured here; the builder's own model of it is not needed.
      builder.SetModelled(false);
      builder.Build(Test::ReadBuildScript(script));
    } catch (const EBaseException& error) {
      std::fprintf(stderr, "building the repository failed: %s\n", error.GetMessageText().c_str());
      std::exit(1);
    }
  }
  // The git repository that git fast-export reads: the exporter's stream imported once.
  const fs::path stream = history.Folder / "stream.fi";
  Bench::RunProgram(Export(data), "/dev/null", stream.string());
  const fs::path git = history.Folder / "git";
  std::error_code ignored;
  fs::remove_all(git, ignored);
  Bench::RunProgram({"git", "init", "-q", git.string()}, "/dev/null", "/dev/null");
  Bench::RunProgram({"git", "-C", git.string(), "fast-import", "--quiet"}, stream.string(),
                    "/dev/null");
}

// The exporter's side of a ratio, then git's, or the other way round.
template <typename A, typename B>
void InTurn(bool exporterFirst, A exporterSide, B gitSide) {
  if (exporterFirst) {
    exporterSide();
    gitSide();
  } else {
    gitSide();
    exporterSide();
  }
}

// One iteration is one turn: both ratios once, each side right after the other.
void BM_Turns(benchmark::State& state, THistory* history) {
  const fs::path& folder = history->Folder;
  const std::string stream = (folder / "stream.fi").string();
  const std::string git = (folder / "git").string();
  for (auto _ : state) {
    const bool exporterFirst = history->ExportRatios.size() % 2 == 0;
    TProcessRun exporter, fastExport, pipe, import;
    InTurn(
        exporterFirst,
        [&] {
          exporter =
              Bench::RunProgram(Export(folder / "data"), "/dev/null", "/dev/null", g_spillFolder);
        },
        [&] {
          fastExport = Bench::RunProgram({"git", "-C", git, "fast-export", "--all"}, "/dev/null",
                                         "/dev/null");
        });
    long pipeExporterPeak = 0, pipeImportPeak = 0;
    InTurn(
        exporterFirst,
        [&] {
          const Command importer = FreshGit(folder);
          pipe = Bench::RunPipeline(Export(folder / "data"), importer, pipeExporterPeak,
                                    pipeImportPeak);
        },
        [&] {
          const Command importer = FreshGit(folder);
          import = Bench::RunProgram(importer, stream, "/dev/null");
        });
    history->Exporter.Add(exporter, exporter.PeakKiB);
    history->GitFastExport.Add(fastExport, fastExport.PeakKiB);
    history->ExporterIntoImport.Add(pipe, pipeImportPeak);
    history->PipeExporterPeakKiB = std::max(history->PipeExporterPeakKiB, pipeExporterPeak);
    history->GitFastImport.Add(import, import.PeakKiB);
    history->ExportRatios.push_back(exporter.Seconds / fastExport.Seconds);
    history->ImportRatios.push_back(pipe.Seconds / import.Seconds);
    state.SetIterationTime(exporter.Seconds);
  }
  state.counters["export_ratio"] = SpreadOf(history->ExportRatios).Median;
  state.counters["import_ratio"] = SpreadOf(history->ImportRatios).Median;
}

void PrintSide(const char* name, const TSide& side) {
  Bench::PrintSpreadRow(name, side.Seconds);
  std::printf(" %10ld\n", side.PeakKiB);
}

// Per turn: the exporter's peak private memory and the bytes of its spill, both sampled every
// few milliseconds (a peak between two samples is not seen).
void PrintExporterTurns(const TSide& side) {
  std::printf("  %-26s", "exporter private KiB");
  for (const long kib : side.PrivateKiB) std::printf(" %8ld", kib);
  std::printf("\n  %-26s", "exporter spill bytes");
  for (const std::uintmax_t bytes : side.SpillBytes)
    std::printf(" %8ju", static_cast<std::uintmax_t>(bytes));
  std::printf("\n");
}

void PrintRatio(const char* name, const std::vector<double>& ratios) {
  Bench::PrintSpreadRow(name, ratios);
  std::printf("\n");
}

// Milliseconds per change: the median over the turns of a side's seconds.
double PerChange(const std::vector<double>& seconds, int changes) {
  return 1000.0 * SpreadOf(seconds).Median / changes;
}

// The cost per change of both sides at every length, and its growth from the first length
// printed: what grows with the history shows here, side by side with git's.
void PrintCostPerChange(const std::vector<THistory>& histories) {
  std::printf("\ncost per change, ms (median over the turns / changes); growth: against the "
              "shortest length\n");
  std::printf("  %8s %10s %10s %10s %10s %9s %9s %9s\n", "changes", "exporter", "git", "exp. CPU",
              "git CPU", "ratio", "growth", "git grw");
  const THistory* first = nullptr;
  for (const THistory& history : histories) {
    if (history.ExportRatios.empty()) continue;
    if (first == nullptr || history.Changes < first->Changes) first = &history;
  }
  if (first == nullptr) return;
  const double exporterFirst = PerChange(first->Exporter.CpuSeconds, first->Changes);
  const double gitFirst = PerChange(first->GitFastExport.CpuSeconds, first->Changes);
  for (const THistory& history : histories) {
    if (history.ExportRatios.empty()) continue;
    const double exporterCpu = PerChange(history.Exporter.CpuSeconds, history.Changes);
    const double gitCpu = PerChange(history.GitFastExport.CpuSeconds, history.Changes);
    std::printf("  %8d %10.4f %10.4f %10.4f %10.4f %9.3f %+8.1f%% %+8.1f%%\n", history.Changes,
                PerChange(history.Exporter.Seconds, history.Changes),
                PerChange(history.GitFastExport.Seconds, history.Changes), exporterCpu, gitCpu,
                SpreadOf(history.ExportRatios).Median, 100.0 * (exporterCpu / exporterFirst - 1),
                100.0 * (gitCpu / gitFirst - 1));
  }
  std::printf("  (growth: of the CPU time per change, exporter and git)\n");
}

[[noreturn]] void Usage(const char* argument) {
  Bench::THistoryBenchOptions::Refuse(
      "fastexport_bench", argument,
      "[CHANGES ...] [--shape=uniform|real|hot|wide] [--backend=sqlite|native] [--runs=N] "
      "[--keep=DIR] [--exporter=PATH] [benchmark flags]");
}

}  // namespace

int main(int argc, char** argv) {
  VDB::RegisterBackEnds();
  benchmark::Initialize(&argc, argv);
  Bench::THistoryBenchOptions& options = g_options;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strncmp(argument, "--exporter=", 11) == 0 && argument[11] != '\0')
      g_exporter = fs::absolute(argument + 11).string();
    else if (!options.Take(argument))
      Usage(argument);
  }
  if (options.Lengths.empty())
    options.Lengths.assign(std::begin(kDefaultChanges), std::end(kDefaultChanges));

  KORVAN::Test::TempDir temp;
  const fs::path root = options.Keep ? *options.Keep : temp.Path();
  // The exporter's spill goes here, where its size is sampled (git takes no room there).
  KORVAN::Test::TempDir spill;
  g_spillFolder = spill.Path().string();
  ::setenv("TMPDIR", g_spillFolder.c_str(), 1);
  std::vector<THistory> histories(options.Lengths.size());
  for (std::size_t i = 0; i < options.Lengths.size(); ++i) {
    const int changes = options.Lengths[i];
    histories[i].Changes = changes;
    histories[i].Folder = root / options.FolderName(changes);
    Prepare(histories[i]);
    benchmark::RegisterBenchmark(("Turns/changes:" + std::to_string(changes)).c_str(), BM_Turns,
                                 &histories[i])
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(options.Runs);
  }
  const std::string loadBefore = Bench::LoadText();
  benchmark::RunSpecifiedBenchmarks();
  const std::string loadAfter = Bench::LoadText();

  std::printf("\n%s history on %s, %d turns; load %s before, %s after\n",
              Bench::ShapeName(options.Shape), options.BackEndName(), options.Runs,
              loadBefore.c_str(), loadAfter.c_str());
  std::printf("times in seconds, ratios = exporter side / git side per turn; peak = largest "
              "resident size over the turns\n");
  for (const THistory& history : histories) {
    if (history.ExportRatios.empty()) continue;  // filtered out
    std::printf("\n%d changes, stream %ju bytes, largest file %ju bytes\n", history.Changes,
                static_cast<std::uintmax_t>(fs::file_size(history.Folder / "stream.fi")),
                static_cast<std::uintmax_t>(Bench::LargestFile(options.Shape)));
    std::printf("  %-26s %8s %8s %8s %10s\n", "", "median", "min", "max", "peak KiB");
    PrintSide("exporter", history.Exporter);
    PrintExporterTurns(history.Exporter);
    PrintSide("git fast-export --all", history.GitFastExport);
    PrintRatio("export ratio", history.ExportRatios);
    PrintSide("exporter | git fast-import", history.ExporterIntoImport);
    PrintSide("git fast-import < file", history.GitFastImport);
    PrintRatio("import ratio", history.ImportRatios);
    std::printf("  %-26s %37ld\n", "exporter in the pipe", history.PipeExporterPeakKiB);
  }
  PrintCostPerChange(histories);
  benchmark::Shutdown();
  return 0;
}
