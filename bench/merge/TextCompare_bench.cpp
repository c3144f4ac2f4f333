// Reading, hashing and comparing two texts line by line, against GNU diff on the same two
// files, measured side by side in one run. Pairs of about 10 MB: few differences (a line
// changed, inserted or deleted every 5000 lines) and many (one every 20 lines); and dissimilar
// pairs: 50,000 and 100,000 lines with no line in common ("none50k", "none100k"), and 50,000
// lines each drawn from the same 200 lines ("drawn50k"). Each side reads both files from disk;
// diff's output goes to /dev/null. The texts come from a fixed seed.
//
//   bench/merge_bench [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "merge/CLineLCS.h"
#include "merge/CTextLines.h"
#include "streams/CFileReadStream.h"
#include "support/CScratchFolder.h"
#include "vcm/SystemEncoding.h"

namespace {

namespace fs = std::filesystem;
using namespace KORVAN;

constexpr std::size_t kTextBytes = 10 * 1000 * 1000;
constexpr std::uint64_t kSeed = 20240614;

// Draws below a bound from the seeded generator.
struct TRandom {
  std::mt19937_64 Engine;
  std::uint32_t Next(std::uint32_t bound) { return static_cast<std::uint32_t>(Engine() % bound); }
};

// A line of code-like words, mostly unique.
std::string Line(TRandom& random) {
  static const char* const kWords[] = {"value", "count", "return", "if", "(",      ")",      "{",
                                       "}",     "index", "+=",     "=",  "buffer", "length", ";",
                                       "while", "next",  "table",  "0",  "1",      "for"};
  std::string line(random.Next(4) * 2, ' ');
  const std::uint32_t words = 3 + random.Next(10);
  for (std::uint32_t w = 0; w < words; ++w) {
    line += kWords[random.Next(20)];
    line += w % 3 == 2 ? std::to_string(random.Next(100000)) : " ";
  }
  return line;
}

// Writes the first text and the second with an edit every `every` lines.
void WritePair(const fs::path& first, const fs::path& second, std::uint32_t every) {
  TRandom random{std::mt19937_64(kSeed + every)};
  std::ofstream a(first, std::ios::binary);
  std::ofstream b(second, std::ios::binary);
  std::size_t written = 0;
  for (std::uint32_t i = 0; written < kTextBytes; ++i) {
    const std::string line = Line(random) + "\n";
    a << line;
    written += line.size();
    if (i % every != every / 2) {
      b << line;
      continue;
    }
    switch (random.Next(3)) {
      case 0: b << Line(random) << "\n"; break;          // changed
      case 1: b << Line(random) << "\n" << line; break;  // inserted
      default: break;                                    // deleted
    }
  }
}

// Writes two texts of `lines` lines: without a common line, or both drawn from 200 lines.
void WriteDissimilarPair(const fs::path& first, const fs::path& second, std::uint32_t lines,
                         bool drawn) {
  TRandom random{std::mt19937_64(kSeed + lines + (drawn ? 1 : 0))};
  std::ofstream a(first, std::ios::binary);
  std::ofstream b(second, std::ios::binary);
  std::vector<std::string> set;
  for (int i = 0; i < 200; ++i) set.push_back(Line(random));
  for (std::uint32_t i = 0; i < lines; ++i) {
    if (drawn) {
      a << set[random.Next(200)] << "\n";
      b << set[random.Next(200)] << "\n";
    } else {
      a << "first " << i << " " << Line(random) << "\n";
      b << "second " << i << " " << Line(random) << "\n";
    }
  }
}

struct TBench {
  fs::path Folder;
  std::map<std::string, double> Best;
  void Record(const std::string& name, double seconds) {
    auto [it, added] = Best.emplace(name, seconds);
    if (!added && seconds < it->second) it->second = seconds;
  }
};
TBench* g_bench = nullptr;

void ReadLines(const fs::path& path, VCM::CTextLines& text) {
  VFH::CFileReadStream stream;
  if (!stream.Open(path.string(), VFH::StreamFlag::kTextMode)) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  stream.SetEncodings(VFH::kEncodingUtf8, VFH::kEncodingUtf16LE);
  text.ReadFromStream(stream, false);
  stream.Close();
  text.ComputeLineHashes(false, false);
}

void BM_Compare(benchmark::State& state, const std::string& pair) {
  VCM::CTextLines first;
  VCM::CTextLines second;
  VCM::CLineLCS lcs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ReadLines(g_bench->Folder / (pair + "-1.txt"), first);
    ReadLines(g_bench->Folder / (pair + "-2.txt"), second);
    lcs.Compute(first, second);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    state.counters["blocks"] = lcs.GetBlocks().GetCount();
    g_bench->Record("korvan " + pair, s);
  }
}

void BM_Diff(benchmark::State& state, const std::string& pair) {
  const std::string command = "diff '" + (g_bench->Folder / (pair + "-1.txt")).string() + "' '" +
                              (g_bench->Folder / (pair + "-2.txt")).string() + "' >/dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // diff answers 1 when the files differ, 2 on trouble.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
      state.SkipWithError("diff failed");
      return;
    }
    state.SetIterationTime(s);
    g_bench->Record("diff " + pair, s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::CScratchFolder folder;
  TBench bench;
  bench.Folder = folder.Path();
  g_bench = &bench;
  WritePair(folder.Path() / "few-1.txt", folder.Path() / "few-2.txt", 5000);
  WritePair(folder.Path() / "many-1.txt", folder.Path() / "many-2.txt", 20);
  WriteDissimilarPair(folder.Path() / "none50k-1.txt", folder.Path() / "none50k-2.txt", 50000,
                      false);
  WriteDissimilarPair(folder.Path() / "none100k-1.txt", folder.Path() / "none100k-2.txt", 100000,
                      false);
  WriteDissimilarPair(folder.Path() / "drawn50k-1.txt", folder.Path() / "drawn50k-2.txt", 50000,
                      true);
  const char* const pairs[] = {"few", "many", "none50k", "none100k", "drawn50k"};

  for (const std::string pair : pairs) {
    benchmark::RegisterBenchmark(("Korvan/" + pair).c_str(), BM_Compare, pair)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark(("GnuDiff/" + pair).c_str(), BM_Diff, pair)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\nbest of each, korvan (read, hash, compare) / GNU diff:\n");
  for (const char* pair : pairs) {
    const std::string name(pair);
    if (bench.Best.count("korvan " + name) && bench.Best.count("diff " + name))
      std::printf("  %-9s %.2f  (korvan %.3f s)\n", pair,
                  bench.Best["korvan " + name] / bench.Best["diff " + name],
                  bench.Best["korvan " + name]);
  }
  benchmark::Shutdown();
  return 0;
}
