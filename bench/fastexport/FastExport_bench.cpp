// The exporter against git on the same history, measured side by side in one run, at one or
// more history lengths:
//   - the exporter writing the stream of a generated repository, against `git fast-export --all`
//     on the git repository that stream imports into (both write to /dev/null);
//   - `exporter | git fast-import`, against `git fast-import` reading the saved stream;
//   - the exporter's peak memory at each length (the largest file is the same at every length:
//     memory follows the largest file, not the length of the history).
// The two sides of a ratio run in turns (exporter, git, exporter, git, ...; which side goes
// first alternates from turn to turn), so that whatever else loads the machine weighs on both
// alike; each ratio is taken per turn and the median over the turns is reported.
// The repository (changes over three streams; text files of 0.1 to 4 KB edited again and again,
// 50 KB binaries, three 1 MB binaries) comes from a fixed seed.
//
//   bench/fastexport_bench [CHANGES ...] [--runs=N] [--keep=DIR] [--exporter=PATH]
//                          [benchmark flags]
//
// CHANGES: history lengths (default 525 and 2100); --runs: turns per length (default 5);
// --keep: build in DIR/<changes> and leave the repository, its history script and the stream
// there (to profile the exporter or compare its output); an existing one is used again;
// --exporter: the exporter program to measure (default: the one built with this benchmark).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backends/BackEnds.h"
#include "support/BuildScript.h"
#include "support/CRepositoryBuilder.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace KORVAN;

constexpr int kDefaultChanges[] = {525, 2100};
constexpr int kDefaultRuns = 5;
constexpr std::uint64_t kSeed = 20240601;
constexpr std::uint64_t kLargest = 1000000;

// A small deterministic generator (64-bit LCG).
struct TRandom {
  std::uint64_t State;
  std::uint32_t Next(std::uint32_t bound) {
    State = State * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((State >> 33) % bound);
  }
};

std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// One hour after the previous change, from 2010-01-01.
std::string Day(int n) {
  const std::time_t time = 1262304000 + static_cast<std::time_t>(n) * 3600;
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&time));
  return text;
}

// The history: `changes` changes; Dev branches off Main after a third of them, Fix off Dev after
// two thirds; every stream edits its own files and a few shared ones.
std::string MakeScript(int changes) {
  TRandom random{kSeed};
  std::ostringstream script;
  for (int u = 1; u <= 4; ++u) script << "user u" << u << " u" << u << "@example.com\n";
  script << "stream Bench/Main\n";
  const char* streams[] = {"Bench/Main", "Bench/Dev", "Bench/Fix"};
  std::map<std::string, int> revisions;  // path -> edits so far
  int large = 0;
  for (int i = 0; i < changes; ++i) {
    if (i == changes / 3) script << "stream Bench/Dev base Bench/Main\n";
    if (i == 2 * changes / 3) script << "stream Bench/Fix base Bench/Dev\n";
    const int open = i < changes / 3 ? 1 : i < 2 * changes / 3 ? 2 : 3;
    const std::string stream = streams[random.Next(open)];
    // Each stream edits the files it added itself.
    const std::string own = stream.substr(stream.find('/') + 1) + "/";
    script << "change " << stream << " u" << 1 + random.Next(4) << " " << Day(i) << " Change " << i
           << "\n";
    const int items = 1 + static_cast<int>(random.Next(3));
    for (int k = 0; k < items; ++k) {
      const std::string path = own + "src/d" + std::to_string(random.Next(20)) + "/f" +
                               std::to_string(random.Next(10)) + ".txt";
      const int rev = ++revisions[path];
      std::string text;
      const std::uint32_t lines = 2 + random.Next(100);
      for (std::uint32_t l = 0; l < lines; ++l)
        text += "line " + std::to_string(l) + " of " + path + " at " + std::to_string(rev) + "\n";
      script << "  " << (rev == 1 ? "add" : "edit") << " " << path << " \"" << Escaped(text)
             << "\"\n";
    }
    if (i % 40 == 7) {
      const std::string path = own + "bin/m" + std::to_string(random.Next(8)) + ".bin";
      script << "  " << (++revisions[path] == 1 ? "add" : "edit") << " " << path
             << " random:50000:" << i << "\n";
    }
    if (i % (changes / 3) == changes / 6 && large < 3)
      script << "  add " << own << "big/l" << large++ << ".bin random:" << kLargest << ":" << i
             << "\n";
    script << "end\n";
  }
  return script.str();
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double Seconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One history length: its folder (repository in data/, the git repository of its stream in
// git/, the stream in stream.fi) and the times of every turn.
struct THistory {
  int Changes = 0;
  fs::path Folder;
  std::vector<double> Exporter, GitFastExport, ExporterIntoImport, GitFastImport;
  std::vector<double> ExportRatios, ImportRatios;
  long PeakKiB = 0;
};

std::string g_exporter = KORVAN_FAST_EXPORT;

std::string Export(const fs::path& data) {
  return Quote(g_exporter) + " " + Quote(data.string()) + " Repo Bench/Main 2>/dev/null";
}

// A fresh, empty git repository for one run of fast-import (made outside the timed command).
std::string FreshGit(const fs::path& folder) {
  const std::string git = Quote((folder / "git-run").string());
  Seconds("rm -rf " + git + " && git init -q " + git + " && git -C " + git + " status >/dev/null");
  return "git -C " + git + " fast-import --quiet";
}

void Prepare(THistory& history) {
  fs::create_directories(history.Folder);
  const fs::path data = history.Folder / "data";
  if (!fs::exists(data)) {
    std::fprintf(stderr, "building a repository of %d changes...\n", history.Changes);
    const fs::path script = history.Folder / "history.kvs";
    std::ofstream(script) << MakeScript(history.Changes);
    try {
      Test::CRepositoryBuilder(data, "Repo").Build(Test::ReadBuildScript(script));
    } catch (const EBaseException& error) {
      std::fprintf(stderr, "building the repository failed: %s\n", error.GetMessageText().c_str());
      std::exit(1);
    }
  }
  // The git repository that git fast-export reads: the exporter's stream imported once.
  const fs::path stream = history.Folder / "stream.fi";
  const std::string git = Quote((history.Folder / "git").string());
  Seconds(Export(data) + " >" + Quote(stream.string()));
  Seconds("rm -rf " + git + " && git init -q " + git + " && git -C " + git +
          " fast-import --quiet <" + Quote(stream.string()));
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
  const std::string stream = Quote((folder / "stream.fi").string());
  const std::string git = Quote((folder / "git").string());
  for (auto _ : state) {
    const bool exporterFirst = history->Exporter.size() % 2 == 0;
    double exporter = 0, fastExport = 0, pipe = 0, import = 0;
    InTurn(
        exporterFirst, [&] { exporter = Seconds(Export(folder / "data") + " >/dev/null"); },
        [&] { fastExport = Seconds("git -C " + git + " fast-export --all >/dev/null 2>&1"); });
    InTurn(
        exporterFirst,
        [&] {
          const std::string importer = FreshGit(folder);
          pipe = Seconds(Export(folder / "data") + " | " + importer);
        },
        [&] {
          const std::string importer = FreshGit(folder);
          import = Seconds(importer + " <" + stream);
        });
    history->Exporter.push_back(exporter);
    history->GitFastExport.push_back(fastExport);
    history->ExporterIntoImport.push_back(pipe);
    history->GitFastImport.push_back(import);
    history->ExportRatios.push_back(exporter / fastExport);
    history->ImportRatios.push_back(pipe / import);
    state.SetIterationTime(exporter);
  }
  state.counters["export_ratio"] = Median(history->ExportRatios);
  state.counters["import_ratio"] = Median(history->ImportRatios);
}

// Peak resident memory of one exporter run, in KiB (/usr/bin/time).
long PeakKiB(const THistory& history) {
  const fs::path report = history.Folder / "peak-rss";
  Seconds("/usr/bin/time -f %M -o " + Quote(report.string()) + " " +
          Export(history.Folder / "data") + " >/dev/null");
  return std::atol(ReadText(report).c_str());
}

[[noreturn]] void Usage(const char* argument) {
  std::fprintf(stderr,
               "fastexport_bench: unexpected argument '%s'\n"
               "usage: fastexport_bench [CHANGES ...] [--runs=N] [--keep=DIR] [--exporter=PATH] "
               "[benchmark flags]\n",
               argument);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  VDB::RegisterBackEnds();
  benchmark::Initialize(&argc, argv);
  std::vector<int> lengths;
  int runs = kDefaultRuns;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    char* end = nullptr;
    if (std::strncmp(argument, "--runs=", 7) == 0) {
      runs = static_cast<int>(std::strtol(argument + 7, &end, 10));
      if (*end != '\0' || runs < 1) Usage(argument);
    } else if (std::strncmp(argument, "--keep=", 7) == 0 && argument[7] != '\0') {
      keep = fs::absolute(argument + 7);
    } else if (std::strncmp(argument, "--exporter=", 11) == 0 && argument[11] != '\0') {
      g_exporter = fs::absolute(argument + 11).string();
    } else {
      const long changes = std::strtol(argument, &end, 10);
      // A third of the history per stream, and the large files' spacing, need 6 changes.
      if (*end != '\0' || changes < 6 || changes > 1000000) Usage(argument);
      lengths.push_back(static_cast<int>(changes));
    }
  }
  if (lengths.empty()) lengths.assign(std::begin(kDefaultChanges), std::end(kDefaultChanges));

  KORVAN::Test::TempDir temp;
  const fs::path root = keep ? *keep : temp.Path();
  std::vector<THistory> histories(lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    histories[i].Changes = lengths[i];
    histories[i].Folder = root / std::to_string(lengths[i]);
    Prepare(histories[i]);
    benchmark::RegisterBenchmark(("Turns/changes:" + std::to_string(lengths[i])).c_str(), BM_Turns,
                                 &histories[i])
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(runs);
  }
  benchmark::RunSpecifiedBenchmarks();
  for (THistory& history : histories)
    if (!history.ExportRatios.empty()) history.PeakKiB = PeakKiB(history);

  std::printf(
      "\nmedians over %d turns (times in seconds; ratio = exporter side / git side, per turn)\n",
      runs);
  std::printf("%8s %12s | %8s %8s %6s | %8s %8s %6s | %9s\n", "changes", "stream B", "exporter",
              "git f-e", "ratio", "exp|g-fi", "git f-i", "ratio", "peak KiB");
  for (const THistory& history : histories) {
    if (history.ExportRatios.empty()) continue;  // filtered out
    std::printf("%8d %12ju | %8.3f %8.3f %6.2f | %8.3f %8.3f %6.2f | %9ld\n", history.Changes,
                static_cast<std::uintmax_t>(fs::file_size(history.Folder / "stream.fi")),
                Median(history.Exporter), Median(history.GitFastExport),
                Median(history.ExportRatios), Median(history.ExporterIntoImport),
                Median(history.GitFastImport), Median(history.ImportRatios), history.PeakKiB);
  }
  std::printf("largest file: %ju bytes at every length\n", static_cast<std::uintmax_t>(kLargest));
  benchmark::Shutdown();
  return 0;
}
