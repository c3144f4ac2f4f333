// Committed revisions of the fragment store survive a power loss.
//
// A run writes revisions, one transaction each, through the recording VFS: into a new store, or
// first into a blob file kept in the rollback-journal mode of earlier versions and then, after
// the store was opened again (which switches the file to the write-ahead log), into the same
// file in its new mode. Each crash point of
// the run (before and after every sync, and right after every commit returned) is then
// materialised under the POSIX-minimum model (CPowerLossVfs.h), reopened with the default VFS,
// and checked: every revision whose commit had returned reads back whole with the SHA-256 of
// what was written, and the store accepts every revision's content again as new revisions.
//
// Every crash point costs a reopen; the run kept for every build has 100 transactions (about
// 900 crash points). KORVAN_POWERLOSS_TRANSACTIONS sets the number of transactions and
// KORVAN_POWERLOSS_SEEDS the number of power losses drawn at each crash point (default 1), for
// longer or shorter runs by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CPowerLossVfs.h"
#include "SQLiteDatabaseFixture.h"
#include "support/CManualClock.h"
#include "support/TempDir.h"
#include "vcm/CSHA256Hash.h"
#include "vcm/EBaseException.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CTransaction.h"
#include "vdb_sqlite/CTablePeerSQLite.h"
#include "vdb_sqlite/DurabilityPragmas.h"

namespace KORVAN::VDB::SQLiteTest {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFileId = 3;
constexpr std::uint32_t kStreamId = 1;
// Revision numbers of the rewrites after a reopen.
constexpr std::uint32_t kRewriteBase = 1000000;
constexpr std::uint32_t kBlock = 1000;

std::uint32_t Setting(const char* name, std::uint32_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? static_cast<std::uint32_t>(std::atoi(value))
                                                  : fallback;
}

// Small revisions (one fragment each, so that the files stay small): text that compresses and
// random bytes; every fifth repeats an earlier one, so that fragments are shared.
std::vector<Bytes> MakeRevisions(std::uint32_t count) {
  std::mt19937 random(29);
  std::vector<Bytes> revisions(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i >= 5 && i % 5 == 0) {
      revisions[i] = revisions[random() % i];
      continue;
    }
    revisions[i].resize(100 + random() % 3000);
    for (auto& byte : revisions[i])
      byte = i % 2 == 0 ? static_cast<std::uint8_t>('a' + random() % 4)
                        : static_cast<std::uint8_t>(random());
  }
  return revisions;
}

VCM::CSHA256Hash::Digest Digest(const Bytes& bytes) {
  VCM::CSHA256Hash hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.Finish();
}

// The database "x" in a folder with its binary table "revision" open.
struct TStore {
  explicit TStore(const std::filesystem::path& folder)
      : database(OpenDatabase(clock, ConnectionText(folder))) {
    if (database == nullptr) return;
    table = std::make_unique<CBinaryTable>(*database);
    if (!table->Open("revision")) table.reset();
  }
  bool IsOpen() const { return table != nullptr; }
  CTablePeerSQLite& Peer() { return *static_cast<CTablePeerSQLite*>(table->GetPeer()); }

  KORVAN::Test::CManualClock clock;
  std::unique_ptr<CDatabaseSQLite> database;
  std::unique_ptr<CBinaryTable> table;
};

void WriteRevision(TStore& store, CTransaction& transaction, std::uint32_t revision,
                   const Bytes& bytes) {
  const std::unique_ptr<CBinWritePeer> writer(
      store.Peer().CreateBinWritePeer(&transaction, kFileId, kStreamId, revision));
  for (std::size_t at = 0; at < bytes.size(); at += kBlock)
    writer->Write(bytes.data() + at,
                  static_cast<std::uint32_t>(std::min<std::size_t>(kBlock, bytes.size() - at)));
  writer->Finish();
}

// "" when the revision reads back whole with the digest of `bytes`, else what went wrong.
std::string CheckRevision(TStore& store, std::uint32_t revision, const Bytes& bytes) {
  const std::string name = "revision " + std::to_string(revision) + ": ";
  try {
    const std::unique_ptr<CBinReadPeer> reader(
        store.Peer().CreateBinReadPeer(nullptr, kFileId, kStreamId, revision));
    if (reader == nullptr) return name + "missing";
    Bytes read;
    std::uint8_t buffer[kBlock];
    while (const std::uint32_t n = reader->Read(buffer, kBlock))
      read.insert(read.end(), buffer, buffer + n);
    if (Digest(read) != Digest(bytes)) return name + "read back with another SHA-256";
    return "";
  } catch (const EBaseException& error) {
    return name + error.GetMessageText();
  }
}

// A recorded run: the revisions, the crash point at which each commit had returned, and the
// recording.
struct TRun {
  std::vector<Bytes> revisions;
  std::vector<std::size_t> committedAt;
  std::vector<std::size_t> points;
  std::unique_ptr<CPowerLossVfs::CReplay> replay;
};

// How a run's blob file begins: new, or in the rollback-journal mode for the first half of the
// transactions.
enum class BlobStart { New, RollbackJournalFirst };

TRun Record(const std::filesystem::path& folder, std::uint32_t transactions, bool swallowSyncs,
            BlobStart start = BlobStart::New) {
  TRun run;
  run.revisions = MakeRevisions(transactions);
  std::filesystem::create_directories(folder);
  CPowerLossVfs vfs(swallowSyncs);
  std::uint32_t revision = 0;
  const auto writeUpTo = [&](TStore& store, std::uint32_t end) {
    for (; revision < end; ++revision) {
      CTransaction transaction(*store.database, CTransaction::kDefaultTimeoutMs);
      WriteRevision(store, transaction, revision, run.revisions[revision]);
      transaction.Commit();
      run.committedAt.push_back(vfs.EventCount());
    }
  };
  if (start == BlobStart::RollbackJournalFirst) {
    TStore store(folder);
    EXPECT_TRUE(store.IsOpen());
    if (!store.IsOpen()) return run;
    // The file as an earlier version kept it: the store's only blob handle so far switches it
    // back, and the transactions' handles, opened after this store switched its file once, leave
    // the mode as they find it.
    sqlite3* blob = store.database->GetBlobConnection(nullptr);
    EXPECT_EQ(Rows(blob, "PRAGMA journal_mode=DELETE"), std::vector<std::string>{"delete"});
    writeUpTo(store, transactions / 2);
    EXPECT_EQ(Rows(blob, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  }
  {
    TStore store(folder);
    EXPECT_TRUE(store.IsOpen());
    if (!store.IsOpen()) return run;
    writeUpTo(store, transactions);
    EXPECT_EQ(Rows(store.database->GetBlobConnection(nullptr), "PRAGMA journal_mode"),
              std::vector<std::string>{"wal"});
  }
  run.points = vfs.SyncPoints();
  run.points.insert(run.points.end(), run.committedAt.begin(), run.committedAt.end());
  std::sort(run.points.begin(), run.points.end());
  run.points.erase(std::unique(run.points.begin(), run.points.end()), run.points.end());
  run.replay = std::make_unique<CPowerLossVfs::CReplay>(vfs);
  return run;
}

// What is wrong with the store in `folder` as left by a power loss at `point`; empty when all is
// well. Every committed revision is read; the revisions around the point (the last two committed
// and the one in flight, whose fragments may be half there) are written again as new revisions
// and read back: a fragment the main file names must still have its bytes, and bytes the blob
// file kept for a fragment the main file lost must not be in the way.
std::vector<std::string> ProblemsOf(const std::filesystem::path& folder, const TRun& run,
                                    std::size_t point) {
  std::vector<std::string> problems;
  TStore store(folder);
  if (!store.IsOpen()) return {"the store did not open"};
  std::uint32_t committed = 0;
  while (committed < run.revisions.size() && run.committedAt[committed] <= point) ++committed;
  for (std::uint32_t revision = 0; revision < committed; ++revision) {
    const std::string problem = CheckRevision(store, revision, run.revisions[revision]);
    if (!problem.empty()) problems.push_back(problem);
  }
  const std::uint32_t first = committed >= 2 ? committed - 2 : 0;
  const auto last = std::min<std::uint32_t>(committed + 1, run.revisions.size());
  {
    CTransaction transaction(*store.database, CTransaction::kDefaultTimeoutMs);
    for (std::uint32_t revision = first; revision < last; ++revision)
      WriteRevision(store, transaction, kRewriteBase + revision, run.revisions[revision]);
    transaction.Commit();
  }
  for (std::uint32_t revision = first; revision < last; ++revision) {
    const std::string problem =
        CheckRevision(store, kRewriteBase + revision, run.revisions[revision]);
    if (!problem.empty()) problems.push_back("rewritten " + problem);
  }
  return problems;
}

std::vector<std::string> CheckAfterPowerLoss(const std::filesystem::path& folder, const TRun& run,
                                             std::size_t point) {
  // The files are thrown away afterwards: no real syncs.
  const CPowerLossVfs noSyncs(true);
  try {
    return ProblemsOf(folder, run, point);
  } catch (const EBaseException& error) {
    return {error.GetMessageText()};
  }
}

// Every crash point of the run with `seeds` power losses each: the points with problems, each
// with its first problem.
std::vector<std::string> CrashPointsWithProblems(const KORVAN::Test::TempDir& folder, TRun& run,
                                                 std::uint32_t seeds) {
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < run.points.size(); ++i) {
    for (std::uint32_t seed = 0; seed < seeds; ++seed) {
      const std::filesystem::path crash = folder / ("crash" + std::to_string(seed));
      run.replay->Materialise(run.points[i], static_cast<std::uint32_t>(i * 7919 + seed), crash);
      const std::vector<std::string> problems = CheckAfterPowerLoss(crash, run, run.points[i]);
      if (!problems.empty())
        failures.push_back("point " + std::to_string(run.points[i]) + " seed " +
                           std::to_string(seed) + ": " + problems.front());
    }
  }
  return failures;
}

void ExpectEveryCrashPointKeepsTheCommittedRevisions(std::uint32_t transactions, BlobStart start) {
  const KORVAN::Test::TempDir folder;
  TRun run = Record(folder / "run", transactions, false, start);
  ASSERT_EQ(run.committedAt.size(), transactions);
  // Several syncs a transaction: every one of them is a crash point.
  ASSERT_GT(run.points.size(), 2 * transactions);
  ::testing::Test::RecordProperty("crash_points", static_cast<int>(run.points.size()));
  const std::vector<std::string> failures =
      CrashPointsWithProblems(folder, run, Setting("KORVAN_POWERLOSS_SEEDS", 1));
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << run.points.size()
                                << " crash points lost data:\n"
                                << KORVAN::Test::JoinLines(failures);
}

TEST(PowerLossTest, EveryCommittedRevisionSurvivesEveryCrashPoint) {
  ExpectEveryCrashPointKeepsTheCommittedRevisions(Setting("KORVAN_POWERLOSS_TRANSACTIONS", 100),
                                                  BlobStart::New);
}

// Revisions committed while the blob file was in the rollback-journal mode, and after the open
// that switched it to the write-ahead log, survive every crash point, those of the switch too.
TEST(PowerLossTest, EveryCommittedRevisionSurvivesTheSwitchFromTheRollbackJournal) {
  ExpectEveryCrashPointKeepsTheCommittedRevisions(Setting("KORVAN_POWERLOSS_TRANSACTIONS", 100) / 2,
                                                  BlobStart::RollbackJournalFirst);
}

// Every handle the back end opens, on the main file and on the blob file, in and out of
// transactions, syncs the folder after a rollback journal is deleted (synchronous=EXTRA, 3):
// both files are switched to the write-ahead log by such a transaction, and a blob file of
// earlier versions commits that way until it is switched.
TEST(PowerLossTest, EveryHandleSyncsTheFolderAfterAJournalIsDeleted) {
  const KORVAN::Test::TempDir folder;
  TStore store(folder.Path());
  ASSERT_TRUE(store.IsOpen());
  CTransaction transaction(*store.database, CTransaction::kDefaultTimeoutMs);
  const std::vector<std::pair<const char*, sqlite3*>> handles = {
      {"main file", store.database->GetConnection()},
      {"main file, transaction", store.database->GetHandle(&transaction)},
      {"blob file", store.database->GetBlobConnection(nullptr)},
      {"blob file, transaction", store.database->GetBlobConnection(&transaction)},
  };
  for (const auto& [name, handle] : handles)
    EXPECT_EQ(QueryInt(handle, "PRAGMA synchronous"), 3) << name;
  EXPECT_EQ(Rows(store.database->GetBlobConnection(nullptr), "PRAGMA journal_mode"),
            std::vector<std::string>{"wal"});
}

// Sets whether the durability settings are applied while it lives.
class CDurabilityPragmas {
 public:
  explicit CDurabilityPragmas(bool enabled) { SetDurabilityPragmasEnabled(enabled); }
  ~CDurabilityPragmas() { SetDurabilityPragmasEnabled(true); }
  CDurabilityPragmas(const CDurabilityPragmas&) = delete;
  CDurabilityPragmas& operator=(const CDurabilityPragmas&) = delete;
};

// The test sees the fault it guards against: without the settings, a power loss after a commit
// into a blob file still in the rollback-journal mode brings its journal back, and the next
// open rolls the committed fragments back.
TEST(PowerLossTest, WithoutTheDurabilitySettingsACommittedRevisionIsLost) {
  const KORVAN::Test::TempDir folder;
  const CDurabilityPragmas off(false);
  TRun run = Record(folder / "run", 20, false, BlobStart::RollbackJournalFirst);
  ASSERT_EQ(run.committedAt.size(), 20u);
  const std::vector<std::string> failures = CrashPointsWithProblems(folder, run, 1);
  ASSERT_FALSE(failures.empty());
  const std::string text = KORVAN::Test::JoinLines(failures);
  EXPECT_NE(text.find("Data fragment missing"), std::string::npos) << text;
}

TEST(PowerLossTest, SwallowedSyncsAreSeenAsLostRevisions) {
  const KORVAN::Test::TempDir folder;
  TRun run = Record(folder / "run", 20, true);
  ASSERT_EQ(run.committedAt.size(), 20u);
  const std::vector<std::string> failures = CrashPointsWithProblems(folder, run, 1);
  EXPECT_FALSE(failures.empty());
}

}  // namespace
}  // namespace KORVAN::VDB::SQLiteTest
