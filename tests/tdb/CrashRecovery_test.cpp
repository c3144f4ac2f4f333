// Crash tests of native transactions: a writer process (CrashWriter.cpp) ends itself at a
// stage of a commit, with or without losing its unsynced writes; the database it leaves is
// reopened here (which recovers it) and must hold the victim transaction exactly when the
// writer had reached the committing mark, with a sound tree either way.
//
// KORVAN_CRASH_RUNS=<n> runs n randomized stop points instead of the brief set;
// KORVAN_CRASH_SEED=<seed> repeats the points of a seed a failure reported.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "tdb/BTreeTestSupport.h"
#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CrashWriterLayout.h"

namespace KORVAN::TDB {
namespace {

constexpr int kStopped = 10;
constexpr int kStoppedAfterSpill = 11;
constexpr int kCompleted = 12;

int RunWriter(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {TDB_CRASH_WRITER};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using Fakes::Buffer;

// Reopens the database and checks it; answers whether it holds the victim.
bool CheckRecoveredDatabase(const std::string& folder, bool large) {
  CDatabase database;
  EXPECT_TRUE(database.Init(folder + "/db", kOpenNoBinaryFile));
  if (!database.IsInitialised()) return false;
  CBTreeTable table(database, CrashLayout::kTable, 0);
  EXPECT_NE(0u, table.Open(nullptr));
  CTablePosition position(table, nullptr);
  std::uint64_t records = 0;
  EXPECT_EQ("", table.CheckStructure(&position, records));
  const auto find = [&](std::uint32_t n, std::string& data) {
    VCM::CRecordBuffer key = Buffer(CrashLayout::Key(n));
    VCM::CRecordBuffer found;
    const bool ok =
        table.Find(CBTreeTable::kSeekEqual, &position, position.page, key, found, false);
    data.assign(reinterpret_cast<const char*>(found.GetData()), found.GetLength());
    return ok;
  };
  const std::uint32_t victims = large ? CrashLayout::kLargeVictims : CrashLayout::kSmallVictims;
  std::uint32_t present = 0;
  std::string data;
  for (std::uint32_t i = 0; i < victims; ++i) {
    const std::uint32_t n = CrashLayout::kFirstVictim + i;
    if (!find(n, data)) continue;
    ++present;
    EXPECT_EQ(CrashLayout::VictimData(n, large), data) << n;
  }
  EXPECT_TRUE(present == 0 || present == victims) << present << " of " << victims;
  const bool committed = present == victims;
  for (std::uint32_t n = 0; n < CrashLayout::kBaseRecords; ++n) {
    const bool deleted = committed && n < CrashLayout::kDeletedBase;
    EXPECT_EQ(!deleted, find(n, data)) << n;
    if (!deleted) {
      EXPECT_EQ(CrashLayout::BaseData(n), data);
    }
  }
  EXPECT_EQ(committed ? CrashLayout::kBaseRecords - CrashLayout::kDeletedBase + victims
                      : CrashLayout::kBaseRecords,
            records);
  return committed;
}

bool CheckRecovered(const std::string& folder, bool large) {
  try {
    return CheckRecoveredDatabase(folder, large);
  } catch (const EBaseException& error) {
    ADD_FAILURE() << error.GetMessageText();
    return false;
  }
}

struct TStage {
  const char* name;
  bool committed;  // the writer had reached the committing mark
};

constexpr TStage kStages[] = {
    {"before-precommit", false}, {"after-precommit", false}, {"committing-mark", false},
    {"after-committing", true},  {"mid-data", true},         {"after-committed", true},
};

class CrashStageTest
    : public ::testing::TestWithParam<std::tuple<TStage, const char*, const char*>> {};

TEST_P(CrashStageTest, VictimIsThereExactlyFromTheCommittingMark) {
  const auto& [stage, size, mode] = GetParam();
  const bool large = std::string(size) == "large";
  KORVAN::Test::TempDir dir;
  const int code = RunWriter({dir.Path().string(), stage.name, size, mode});
  // A large victim has had write versions saved by the cache before its pre-commit.
  ASSERT_EQ(large ? kStoppedAfterSpill : kStopped, code);
  EXPECT_EQ(stage.committed, CheckRecovered(dir.Path().string(), large));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, CrashStageTest,
    ::testing::Combine(::testing::ValuesIn(kStages), ::testing::Values("small", "large"),
                       ::testing::Values("exit", "powerloss")),
    [](const auto& param) {
      std::string name = std::string(std::get<0>(param.param).name) + "_" +
                         std::get<1>(param.param) + "_" + std::get<2>(param.param);
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// Stop points drawn at random over every write from the start of the victim.
TEST(CrashRandomTest, RandomStopPointsLeaveTheVictimWholeOrAbsent) {
  const char* runs = std::getenv("KORVAN_CRASH_RUNS");
  const char* seed = std::getenv("KORVAN_CRASH_SEED");
  const int count = runs ? std::atoi(runs) : 6;
  const std::uint32_t first =
      seed ? static_cast<std::uint32_t>(std::atol(seed)) : runs ? std::random_device{}() : 20261214u;
  SCOPED_TRACE("seed " + std::to_string(first));
  std::mt19937 generator(first);
  for (int run = 0; run < count; ++run) {
    const bool large = generator() % 3 == 0;
    const bool powerLoss = generator() % 2 == 0;
    const long write = static_cast<long>(generator() % (large ? 1400 : 120));
    SCOPED_TRACE("run " + std::to_string(run) + ": write " + std::to_string(write) +
                 (large ? " large" : " small") + (powerLoss ? " powerloss" : " exit"));
    KORVAN::Test::TempDir dir;
    const int code = RunWriter({dir.Path().string(), "random", large ? "large" : "small",
                                powerLoss ? "powerloss" : "exit", std::to_string(write)});
    ASSERT_TRUE(code == kStopped || code == kCompleted) << code;
    const bool committed = CheckRecovered(dir.Path().string(), large);
    if (code == kCompleted) {
      EXPECT_TRUE(committed);
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace KORVAN::TDB
