// The exporter against git on the same history, measured side by side in one run:
//   - the exporter writing the stream of a generated repository, against `git fast-export --all`
//     on the git repository that stream imports into;
//   - `exporter | git fast-import`, against `git fast-import` reading the saved stream;
//   - the exporter's peak memory on the whole history and on a quarter of it with the same
//     largest file: memory follows the largest file, not the length of the history.
// The repository (>= 2000 changes over three streams; text files of 0.1 to 4 KB edited again
// and again, 50 KB binaries, three 1 MB binaries) comes from a fixed seed.
//
//   bench/fastexport/fastexport_bench [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "backends/BackEnds.h"
#include "support/BuildScript.h"
#include "support/CRepositoryBuilder.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace KORVAN;

constexpr int kChanges = 2100;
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

struct TBench {
  fs::path Folder;
  std::string Exporter = Quote(KORVAN_FAST_EXPORT);
  std::map<std::string, double> Best;  // benchmark -> fastest iteration (s)

  std::string Export(const std::string& data) const {
    return Exporter + " " + Quote(data) + " Repo Bench/Main 2>/dev/null";
  }
  void Record(const std::string& name, double seconds) {
    auto [it, added] = Best.emplace(name, seconds);
    if (!added && seconds < it->second) it->second = seconds;
  }
};

TBench* g_bench = nullptr;

void Build(const fs::path& folder, int changes) {
  const fs::path script = folder / "history.kvs";
  std::ofstream(script) << MakeScript(changes);
  try {
    Test::CRepositoryBuilder(folder / "data", "Repo").Build(Test::ReadBuildScript(script));
  } catch (const EBaseException& error) {
    std::fprintf(stderr, "building the repository failed: %s\n", error.GetMessageText().c_str());
    std::exit(1);
  }
}

// One fresh git repository per run of fast-import.
std::string FreshGit(const fs::path& folder) {
  const std::string git = Quote((folder / "git-run").string());
  return "rm -rf " + git + " && git init -q " + git + " && git -C " + git;
}

void BM_Exporter(benchmark::State& state) {
  for (auto _ : state) {
    const double s = Seconds(g_bench->Export((g_bench->Folder / "data").string()) + " >" +
                             Quote((g_bench->Folder / "stream.fi").string()));
    state.SetIterationTime(s);
    g_bench->Record("exporter", s);
  }
}

void BM_GitFastExportAll(benchmark::State& state) {
  const std::string git = Quote((g_bench->Folder / "git").string());
  for (auto _ : state) {
    const double s = Seconds("git -C " + git + " fast-export --all >/dev/null 2>&1");
    state.SetIterationTime(s);
    g_bench->Record("git fast-export --all", s);
  }
}

void BM_GitFastImport(benchmark::State& state) {
  for (auto _ : state) {
    Seconds(FreshGit(g_bench->Folder) + " status >/dev/null");
    const double s =
        Seconds("git -C " + Quote((g_bench->Folder / "git-run").string()) +
                " fast-import --quiet <" + Quote((g_bench->Folder / "stream.fi").string()));
    state.SetIterationTime(s);
    g_bench->Record("git fast-import", s);
  }
}

void BM_ExporterIntoGitFastImport(benchmark::State& state) {
  for (auto _ : state) {
    Seconds(FreshGit(g_bench->Folder) + " status >/dev/null");
    const double s =
        Seconds(g_bench->Export((g_bench->Folder / "data").string()) + " | git -C " +
                Quote((g_bench->Folder / "git-run").string()) + " fast-import --quiet");
    state.SetIterationTime(s);
    g_bench->Record("exporter | git fast-import", s);
  }
}

// Peak resident memory of one exporter run, in KiB (/usr/bin/time).
long PeakKiB(const fs::path& data, const fs::path& report) {
  Seconds("/usr/bin/time -f %M -o " + Quote(report.string()) + " " +
          g_bench->Export(data.string()) + " >/dev/null");
  return std::atol(ReadText(report).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  VDB::RegisterBackEnds();
  benchmark::Initialize(&argc, argv);
  KORVAN::Test::TempDir temp;
  TBench bench;
  bench.Folder = temp.Path();
  g_bench = &bench;

  std::fprintf(stderr, "building a repository of %d changes...\n", kChanges);
  Build(temp.Path(), kChanges);
  // The git repository that git fast-export reads: the exporter's stream imported once.
  Seconds(bench.Export((temp.Path() / "data").string()) + " >" +
          Quote((temp.Path() / "stream.fi").string()));
  Seconds("git init -q " + Quote((temp.Path() / "git").string()) + " && git -C " +
          Quote((temp.Path() / "git").string()) + " fast-import --quiet <" +
          Quote((temp.Path() / "stream.fi").string()));

  benchmark::RegisterBenchmark("Exporter", BM_Exporter)->UseManualTime()->Iterations(3);
  benchmark::RegisterBenchmark("GitFastExportAll", BM_GitFastExportAll)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("GitFastImport", BM_GitFastImport)->UseManualTime()->Iterations(3);
  benchmark::RegisterBenchmark("ExporterIntoGitFastImport", BM_ExporterIntoGitFastImport)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RunSpecifiedBenchmarks();

  // Memory: the whole history against a quarter of it with the same largest file.
  const fs::path quarter = temp.Path() / "quarter";
  fs::create_directories(quarter);
  Build(quarter, kChanges / 4);
  const long whole = PeakKiB(temp.Path() / "data", temp.Path() / "rss-whole");
  const long part = PeakKiB(quarter / "data", temp.Path() / "rss-quarter");

  const auto ratio = [&](const char* a, const char* b) { return bench.Best[a] / bench.Best[b]; };
  std::printf("\nstream: %ju bytes, %d changes\n",
              static_cast<std::uintmax_t>(fs::file_size(temp.Path() / "stream.fi")), kChanges);
  std::printf("exporter / git fast-export --all:             %.2f\n",
              ratio("exporter", "git fast-export --all"));
  std::printf("(exporter | git fast-import) / git fast-import: %.2f\n",
              ratio("exporter | git fast-import", "git fast-import"));
  std::printf(
      "exporter peak memory: %ld KiB for %d changes, %ld KiB for %d changes "
      "(largest file %ju bytes in both)\n",
      whole, kChanges, part, kChanges / 4, static_cast<std::uintmax_t>(kLargest));
  benchmark::Shutdown();
  return 0;
}
