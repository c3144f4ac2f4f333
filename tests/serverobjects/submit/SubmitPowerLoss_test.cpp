// A change the submit answered as committed survives a power loss, on SQLite.
//
// A repository is built from an empty data folder through the recording VFS (the server
// database, the repository's main file and its blob file all go through it), one submit per
// change. Each crash point from the first change on (right before every sync, and right after
// each submit answered) is then materialised under the POSIX-minimum model (CPowerLossVfs.h),
// the data folder opened as the server opens it, and checked: every change whose submit had
// answered is there, and every file revision it made reads back with the content the history
// gave it.
//
// KORVAN_POWERLOSS_SEEDS sets the number of power losses drawn at each crash point (default 1),
// for longer runs by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CPowerLossVfs.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"

namespace KORVAN::VSO::Test {
namespace {

using VDB::SQLiteTest::CPowerLossVfs;

// Text and binary contents, an edit of each (stored as deltas), a delete and a new folder.
constexpr char kSubmitPowerLossHistory[] =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z first\n"
    "  add readme.txt \"the first line\\n\"\n"
    "  add data.bin random:3000:1\n"
    "end\n"
    "change Main alice 2024-01-02T00:00:00Z second\n"
    "  edit readme.txt \"the first line\\nthe second line\\n\"\n"
    "  edit data.bin random:3100:2\n"
    "end\n"
    "change Main alice 2024-01-03T00:00:00Z third\n"
    "  delete readme.txt\n"
    "  add notes/todo.txt \"nothing\\n\"\n"
    "end\n"
    "change Main alice 2024-01-04T00:00:00Z fourth\n"
    "  edit notes/todo.txt \"something\\n\"\n"
    "  edit data.bin random:3100:3\n"
    "end\n";
// The messages of its changes, in order.
const char* const kChanges[] = {"first", "second", "third", "fourth"};

std::uint32_t Seeds() {
  const char* value = std::getenv("KORVAN_POWERLOSS_SEEDS");
  return value != nullptr && std::atoi(value) > 0 ? static_cast<std::uint32_t>(std::atoi(value))
                                                  : 1;
}

class SubmitPowerLossTest : public BuiltRepositoryTest {
 protected:
  // "" when the revision reads back with the content the history gave it, else what is wrong.
  std::string CheckRevision(const VDB::TFileRevRecord& revision) {
    const std::string name = "file " + std::to_string(revision.ID) + " revision " +
                             std::to_string(revision.Revision) + ": ";
    const auto content = m_model.GetContents().find(
        KORVAN::Test::RevisionKey{revision.ID, revision.StreamID, revision.Revision});
    if (content == m_model.GetContents().end()) return "";  // a delete: no content
    VDB::TFileRecord file;
    file.ID = revision.ID;
    VDB::CIterator files(m_repository->GetFileTable(), 0);
    if (!files.GetEqual(file, true)) return name + "no file record";
    VDB::TStreamRecord stream;
    if (!m_repository->FindStream(revision.StreamID, stream)) return name + "no stream";
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    std::unique_ptr<VFH::CReadStream> text =
        m_repository->OpenRevisionStream(file, stream, revision.Revision, revisions);
    if (!text) return name + "unreadable";
    std::string bytes;
    char block[4096];
    for (std::uint32_t n; (n = text->Read(block, sizeof block)) != 0;) bytes.append(block, n);
    return bytes == content->second ? "" : name + "read back with other content";
  }

  // What is wrong with the data folder after a power loss at which `committed` changes had
  // been answered; empty when all is well.
  std::vector<std::string> ProblemsOf(const std::filesystem::path& data, std::size_t committed) {
    OpenDataFolder(data);
    if (HasFatalFailure()) return {"the data folder did not open"};
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < committed; ++i) {
      const VDB::TChangeRecord& change = Change(kChanges[i]);
      VDB::TChangeRecord stored;
      stored.ID = change.ID;
      VDB::CIterator changes(m_repository->GetChangeTable(), 0);
      if (!changes.GetEqual(stored, true) || stored.RefNo != change.RefNo)
        problems.push_back("change " + change.Description + " missing");
      for (const auto& [key, revision] : m_model.GetFileRevisions()) {
        if (revision.ChangeRef != change.RefNo) continue;
        const std::string problem = CheckRevision(revision);
        if (!problem.empty()) problems.push_back(change.Description + ": " + problem);
      }
    }
    return problems;
  }

  // Builds the history through the recording VFS and checks every crash point from the first
  // change's answer on (the server database, the repository, its stream and the first change
  // are made before it): right before every sync of the later submits, and after each answer.
  // The crash points with problems, each with its first problem.
  std::vector<std::string> CrashPointsWithProblems() {
    const std::filesystem::path run = m_temp.Path() / "run";
    std::filesystem::create_directories(run);
    std::vector<std::size_t> points;
    std::vector<std::size_t> answeredAt;
    std::unique_ptr<CPowerLossVfs::CReplay> replay;
    {
      CPowerLossVfs vfs;
      CRepositoryBuilder builder(run / "data", "Alpha", GetParam());
      builder.SetAfterSubmit([&] { answeredAt.push_back(vfs.EventCount()); });
      m_model = builder.Build(KORVAN::Test::ParseBuildScript(kSubmitPowerLossHistory, "."));
      points = vfs.CrashPointsFrom(answeredAt);
      replay = std::make_unique<CPowerLossVfs::CReplay>(vfs);
    }
    EXPECT_EQ(answeredAt.size(), std::size(kChanges));
    if (answeredAt.size() != std::size(kChanges)) return {"the build did not answer every change"};
    // Several syncs a change (both files commit).
    EXPECT_GT(points.size(), 2 * answeredAt.size());
    RecordProperty("crash_points", static_cast<int>(points.size()));

    // The checks write no real syncs: their files are thrown away.
    const CPowerLossVfs noSyncs(true);
    std::vector<std::string> failures;
    const std::uint32_t seeds = Seeds();
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::size_t committed = static_cast<std::size_t>(
          std::upper_bound(answeredAt.begin(), answeredAt.end(), points[i]) - answeredAt.begin());
      for (std::uint32_t seed = 0; seed < seeds; ++seed) {
        const std::filesystem::path crash =
            m_temp.Path() / ("crash" + std::to_string(i) + "-" + std::to_string(seed));
        replay->Materialise(points[i], static_cast<std::uint32_t>(i * 7919 + seed), crash);
        std::vector<std::string> problems;
        try {
          problems = ProblemsOf(crash, committed);
        } catch (const EBaseException& error) {
          problems = {error.GetMessageText()};
        }
        if (!problems.empty())
          failures.push_back("point " + std::to_string(points[i]) + " seed " +
                             std::to_string(seed) + " (" + std::to_string(committed) +
                             " answered): " + problems.front());
        std::filesystem::remove_all(crash);
      }
    }
    // What the checks opened is closed while their VFS is there.
    CloseDataFolder();
    return failures;
  }
};

TEST_P(SubmitPowerLossTest, EveryAnsweredChangeSurvivesEveryCrashPoint) {
  const std::vector<std::string> failures = CrashPointsWithProblems();
  EXPECT_TRUE(failures.empty()) << failures.size() << " crash points lost data:\n"
                                << KORVAN::Test::JoinLines(failures);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, SubmitPowerLossTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite), BackEndName);

}  // namespace
}  // namespace KORVAN::VSO::Test
