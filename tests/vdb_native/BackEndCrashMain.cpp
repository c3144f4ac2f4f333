// korvan_backend_crash: the crash checks of BackEndCrash.h at any length, on demand (CTest runs
// a small version in vdb_native_tests, and this program as the writer its SIGKILL cases kill).
//
//   korvan_backend_crash run <sqlite|native> <steps> [kills] [seed] [power-loss seeds]
//       records <steps> steps of the workload <seed> (default 1) and checks every crash point of
//       a power loss, each with <power-loss seeds> ways (default 8) of keeping, dropping and
//       tearing the pending writes, then runs the workload <kills> times (default 8) in a
//       writer process killed after a random commit; exit 0 when every check passed, 1
//       otherwise.
//   korvan_backend_crash writer <sqlite|native> <folder> <steps> <seed> <largeEvery> <largeSize>
//       runs the workload, printing "committed <n>" after each commit.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "BackEndCrash.h"

namespace {

using namespace KORVAN::VDB::CrashTest;

constexpr std::uint32_t kLargeEvery = 16;
constexpr std::uint32_t kLargeSize = 3u << 20;

int Usage() {
  std::fprintf(stderr,
               "usage: korvan_backend_crash run <sqlite|native> <steps> [kills] [seed] "
               "[power-loss seeds]\n"
               "       korvan_backend_crash writer <sqlite|native> <folder> <steps> <seed> "
               "<largeEvery> <largeSize>\n");
  return 2;
}

std::uint32_t Number(const char* text) {
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

int Run(BackEnd backEnd, std::uint32_t steps, std::uint32_t kills, std::uint32_t seed,
        std::uint32_t powerLossSeeds, const std::string& self) {
  char pattern[] = "/tmp/korvan-crash-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  const std::filesystem::path folder(pattern);
  int failed = 0;
  const TWorkload workload = MakeWorkload(steps, seed, kLargeEvery, kLargeSize);
  const TPowerLossResult result =
      RunPowerLoss(backEnd, folder / "powerloss", workload, 0, powerLossSeeds);
  std::printf("%s: power loss: %zu of %zu crash points failed\n", NameOf(backEnd),
              result.failures.size(), result.checked);
  for (const std::string& failure : result.failures) std::printf("  %s\n", failure.c_str());
  failed += result.failures.empty() ? 0 : 1;
  std::mt19937 random(seed);
  std::uint32_t killsFailed = 0;
  for (std::uint32_t kill = 0; kill < kills; ++kill) {
    const std::filesystem::path run = folder / ("kill" + std::to_string(kill));
    const std::uint32_t killAfter = 1 + static_cast<std::uint32_t>(random() % steps);
    const auto problems = RunKilled(backEnd, self, run / "db", steps, seed + kill, kLargeEvery,
                                    kLargeSize, killAfter);
    std::filesystem::remove_all(run);
    if (problems.empty()) continue;
    ++killsFailed;
    std::printf("  %zu problems, first: %s\n", problems.size(), problems.front().c_str());
  }
  std::printf("%s: SIGKILL: %u of %u runs failed\n", NameOf(backEnd), killsFailed, kills);
  failed += killsFailed == 0 ? 0 : 1;
  std::filesystem::remove_all(folder);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  BackEnd backEnd;
  if (!ParseBackEnd(argv[2], backEnd)) return Usage();
  if (mode == "writer" && argc == 8)
    return RunWriter(backEnd, argv[3], Number(argv[4]), Number(argv[5]), Number(argv[6]),
                     Number(argv[7]));
  if (mode == "run" && argc >= 4 && argc <= 7) {
    const std::uint32_t steps = Number(argv[3]);
    if (steps == 0) return Usage();
    const std::uint32_t kills = argc > 4 ? Number(argv[4]) : 8;
    const std::uint32_t seed = argc > 5 ? Number(argv[5]) : 1;
    const std::uint32_t powerLossSeeds = argc > 6 ? Number(argv[6]) : 8;
    if (powerLossSeeds == 0) return Usage();
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    return Run(backEnd, steps, kills, seed, powerLossSeeds, self);
  }
  return Usage();
}
