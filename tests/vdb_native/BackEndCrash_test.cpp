// Committed revisions survive crashes on both back ends: one workload of revisions and their
// records (BackEndCrash.h) is cut by power losses at a sample of its crash points and by
// SIGKILL of a writer process, and every cut is reopened and checked.
//
// These runs are small, for every build, and fixed: the same sample of crash points, each
// materialised with the same seeds, so that a failure shows again on the next run.
// korvan_backend_crash runs the same checks as long as asked, at every crash point and with as
// many seeds ("korvan_backend_crash run <back end> <steps> [kills] [seed] [power-loss seeds]").

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BackEndCrash.h"
#include "support/TempDir.h"

namespace KORVAN::VDB::CrashTest {
namespace {

constexpr std::uint32_t kSteps = 12;
constexpr std::uint32_t kLargeEvery = 8;  // steps 2 and 10 write a large revision
constexpr std::uint32_t kLargeSize = 2u << 20;
constexpr std::size_t kSampledPoints = 24;
// Seeds per crash point: each keeps, drops and tears the writes pending there differently.
constexpr std::uint32_t kPowerLossSeeds = 3;

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class BackEndCheckTest : public ::testing::TestWithParam<BackEnd> {};

class BackEndCrashTest : public ::testing::TestWithParam<BackEnd> {};

TEST_P(BackEndCrashTest, EveryCommittedRevisionSurvivesAPowerLoss) {
  const KORVAN::Test::TempDir folder;
  const TWorkload workload = MakeWorkload(kSteps, 11, kLargeEvery, kLargeSize);
  const TPowerLossResult result =
      RunPowerLoss(GetParam(), folder.Path(), workload, kSampledPoints, kPowerLossSeeds);
  // Several syncs a commit: the sample spreads over the whole run.
  ASSERT_GT(result.points, 2 * kSteps);
  ASSERT_GE(result.checked, kSampledPoints / 2 * kPowerLossSeeds);
  EXPECT_TRUE(result.failures.empty()) << result.failures.size() << " of " << result.checked
                                       << " crash points (of " << result.points << ") failed:\n"
                                       << Join(result.failures);
}

TEST_P(BackEndCrashTest, EveryCommittedRevisionSurvivesASigkill) {
  // A kill while the first large revision is written, and one after it and more steps.
  for (const std::uint32_t killAfter : {2u, 9u}) {
    const KORVAN::Test::TempDir folder;
    const std::vector<std::string> problems =
        RunKilled(GetParam(), BACKEND_CRASH_PROGRAM, folder / "db", kSteps, 23 + killAfter,
                  kLargeEvery, kLargeSize, killAfter);
    EXPECT_TRUE(problems.empty()) << Join(problems);
  }
}

// The check sees what a crash must not do: a revision that a committed step wrote is missing
// when the store is checked as if one more step had committed than really did.
TEST_P(BackEndCheckTest, SeesALostCommittedStep) {
  const KORVAN::Test::TempDir folder;
  TWorkload workload = MakeWorkload(3, 11, 0, 0);
  ASSERT_EQ(workload.steps[0].kind, TStep::Write);
  RunWorkload(GetParam(), folder / "db", workload, [](std::size_t) {});
  // A fourth step, never run, that wrote a new revision.
  workload.steps.push_back({TStep::Write, 99, 10, 1});
  workload.revisions.push_back(99);
  const std::vector<std::string> problems = CheckAfterCrash(GetParam(), folder / "db", workload, 4);
  // The revision and its record, before and after the new revisions.
  ASSERT_EQ(problems.size(), 4u) << Join(problems);
  EXPECT_EQ(problems[0],
            "revision 99 (4 steps committed, expected the bytes of step 3 (write revision 99, 10 "
            "bytes)): missing");
  EXPECT_EQ(problems[1],
            "revision 99 (4 steps committed, expected the bytes of step 3 (write revision 99, 10 "
            "bytes)): its record is missing");
}

std::string BackEndName(const ::testing::TestParamInfo<BackEnd>& info) {
  return NameOf(info.param);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, BackEndCrashTest,
                         ::testing::Values(BackEnd::SQLite, BackEnd::Native), BackEndName);
INSTANTIATE_TEST_SUITE_P(BackEnds, BackEndCheckTest,
                         ::testing::Values(BackEnd::SQLite, BackEnd::Native), BackEndName);

}  // namespace
}  // namespace KORVAN::VDB::CrashTest
