// Readers of the blob file beside its writers: a transaction that has written fragments and not
// committed keeps no reader of committed revisions waiting, however many pages it wrote; a
// read-only database (the exporter's) reads one state of the main file for its whole life, and
// the blob file with SQLite's locks and its look for a hot journal, so that what a process
// killed inside a commit left behind reads back as it was committed, or is refused with the
// cause. Blob files of the rollback-journal mode of earlier versions among them.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CPowerLossVfs.h"
#include "SQLiteBinaryTable.h"
#include "support/FragmentTestData.h"
#include "support/TempDir.h"
#include "vcm/EBaseException.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CDatabase.h"
#include "vdb/CRevisionReadHold.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb_sqlite/CBinWritePeerSQLite.h"

namespace KORVAN::VDB {
namespace {

namespace fs = std::filesystem;

using Test::BinaryLayout;
using Test::Bytes;
using Test::CSQLiteBinaryTable;
using Test::RandomBytes;
using Test::TReadOnlyStore;

constexpr std::uint32_t kPiece = CBinWritePeerSQLite::kPieceSize;

// Revision r of the runs: incompressible bytes (stored as they are), one fragment.
Bytes Content(std::uint32_t revision) {
  return RandomBytes(kPiece / 8 + 3000 * revision, 100 + revision);
}

// Writes the bytes as revision (1, 1, r) of the table within the transaction, one Write.
void Write(CTablePeer& table, CTransaction& transaction, std::uint32_t revision,
           const Bytes& bytes) {
  const std::unique_ptr<CBinWritePeer> writer(
      table.CreateBinWritePeer(&transaction, 1, 1, revision));
  writer->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  writer->Finish();
}

// How revision (1, 1, r) reads: "whole" (the expected bytes), "none" (no such revision),
// "other bytes", or the message of the error the read raised.
std::string Outcome(CTablePeer& table, std::uint32_t revision, const Bytes& expected,
                    CTransaction* transaction = nullptr) {
  try {
    const std::unique_ptr<CBinReadPeer> reader(
        table.CreateBinReadPeer(transaction, 1, 1, revision));
    if (reader == nullptr) return "none";
    Bytes read;
    std::uint8_t buffer[4096];
    while (const std::uint32_t n = reader->Read(buffer, sizeof buffer))
      read.insert(read.end(), buffer, buffer + n);
    return read == expected ? "whole" : "other bytes";
  } catch (const EBaseException& error) {
    return error.GetMessageText();
  }
}

// The same, read by another connection context (a thread of its own).
std::string OutcomeElsewhere(CTablePeer& table, std::uint32_t revision, const Bytes& expected) {
  std::string outcome;
  std::thread([&] {
    outcome = Outcome(table, revision, expected);
    CDatabase::ReleaseConnectionOwner(GetOwnerThreadId());
  }).join();
  return outcome;
}

// ---- a writer's open transaction ----

// A transaction that has written fragments and not committed keeps no reader of committed
// revisions waiting, in the same connection context or another: each reads at once (nothing
// sleeps on the database's clock), also once the transaction's pages outgrow its page cache (a
// rollback-journal writer would then take the file for itself until it commits). The
// transaction's own revision is its own until it commits.
TEST(BlobFileReadersTest, ReadersOfCommittedRevisionsDoNotWaitForAnOpenTransaction) {
  KORVAN::Test::TempDir folder;
  CSQLiteBinaryTable store(folder.Path(), BinaryLayout::Fragments);
  CTablePeer& table = store.Peer();
  const Bytes committed = Content(1);
  {
    CTransaction transaction(store.Database(), CTransaction::kDefaultTimeoutMs);
    Write(table, transaction, 1, committed);
    transaction.Commit();
  }
  struct TCase {
    const char* name;
    std::size_t bytes;
  };
  // A handle's page cache holds about 2 MB (SQLite's default): 48 incompressible pieces take
  // three.
  const TCase cases[] = {{"a small revision", 1000},
                         {"more than the page cache holds", 48 * std::size_t{kPiece}}};
  std::uint32_t revision = 2;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes pending = RandomBytes(c.bytes, 40 + revision);
    CTransaction transaction(store.Database(), CTransaction::kDefaultTimeoutMs);
    Write(table, transaction, revision, pending);
    const std::int64_t sleeps = store.Clock().GetSleepCount();
    EXPECT_EQ(Outcome(table, 1, committed), "whole");
    EXPECT_EQ(OutcomeElsewhere(table, 1, committed), "whole");
    EXPECT_EQ(Outcome(table, revision, pending), "none");
    EXPECT_EQ(OutcomeElsewhere(table, revision, pending), "none");
    EXPECT_EQ(store.Clock().GetSleepCount(), sleeps) << "a reader waited";
    EXPECT_EQ(Outcome(table, revision, pending, &transaction), "whole");
    transaction.Commit();
    EXPECT_EQ(OutcomeElsewhere(table, revision, pending), "whole");
    ++revision;
  }
}

// ---- read-only databases ----

// A read-only database reads the main file as it was when it opened, through every handle and
// thread, in and out of transactions, while a writer commits; the revisions of that state read
// whole from the blob file the writer goes on writing. A database opened later sees the later
// state.
TEST(BlobFileReadersTest, AReadOnlyDatabaseReadsOneStateOfTheMainFileWhileAWriterCommits) {
  KORVAN::Test::TempDir folder;
  CSQLiteBinaryTable store(folder.Path(), BinaryLayout::Fragments);
  const auto commit = [&](std::uint32_t revision) {
    CTransaction transaction(store.Database(), CTransaction::kDefaultTimeoutMs);
    Write(store.Peer(), transaction, revision, Content(revision));
    transaction.Commit();
  };
  commit(1);
  TReadOnlyStore reader(folder.Path());
  ASSERT_EQ(reader.refusal, "");
  CTablePeer& table = *reader.table->GetPeer();
  commit(2);
  // The writer removes revision 1's rows too: its fragment data stays until a collection.
  {
    CTransaction transaction(store.Database(), CTransaction::kDefaultTimeoutMs);
    std::unique_ptr<CBinWritePeer>(store.Peer().CreateBinWritePeer(&transaction, 1, 1, 1))
        ->DeleteRevision();
    transaction.Commit();
  }
  commit(3);

  EXPECT_EQ(Outcome(table, 1, Content(1)), "whole");
  EXPECT_EQ(OutcomeElsewhere(table, 1, Content(1)), "whole");
  for (const std::uint32_t later : {2u, 3u}) {
    EXPECT_EQ(Outcome(table, later, Content(later)), "none") << later;
    EXPECT_EQ(OutcomeElsewhere(table, later, Content(later)), "none") << later;
  }
  {
    CTransaction transaction(*reader.database, CTransaction::kDefaultTimeoutMs);
    EXPECT_EQ(Outcome(table, 3, Content(3), &transaction), "none");
    EXPECT_EQ(Outcome(table, 1, Content(1), &transaction), "whole");
  }

  TReadOnlyStore later(folder.Path());
  ASSERT_EQ(later.refusal, "");
  EXPECT_EQ(Outcome(*later.table->GetPeer(), 1, Content(1)), "none");
  EXPECT_EQ(Outcome(*later.table->GetPeer(), 3, Content(3)), "whole");
}

// A read-only database opened while no writer had the files open reads them without locks
// (immutable): once a writer has opened them, a read that may have mixed their states is
// refused, at the end of a revision's data, rather than handed out as whole. Under a hold of the
// revision data, the holder checks once for all its reads, when they are done: the reads go on,
// and the check refuses them.
TEST(BlobFileReadersTest, AReadWithoutLocksIsRefusedOnceAWriterHasOpenedTheFiles) {
  KORVAN::Test::TempDir folder;
  {
    CSQLiteBinaryTable store(folder.Path(), BinaryLayout::Fragments);
    CTransaction transaction(store.Database(), CTransaction::kDefaultTimeoutMs);
    Write(store.Peer(), transaction, 1, Content(1));
    transaction.Commit();
  }
  ASSERT_FALSE(fs::exists(folder / "x.db-wal"));
  TReadOnlyStore reader(folder.Path());
  ASSERT_EQ(reader.refusal, "");
  CTablePeer& table = *reader.table->GetPeer();
  EXPECT_EQ(Outcome(table, 1, Content(1)), "whole");
  {
    CRevisionReadHold hold(*reader.database);
    EXPECT_EQ(Outcome(table, 1, Content(1)), "whole");
    EXPECT_NO_THROW(hold.Check());
  }

  CSQLiteBinaryTable writer(folder.Path(), BinaryLayout::Fragments);
  {
    CTransaction transaction(writer.Database(), CTransaction::kDefaultTimeoutMs);
    Write(writer.Peer(), transaction, 2, Content(2));
    transaction.Commit();
  }
  const char* const kMixed =
      "was opened by a writer while it was read as a file that no writer held, so what was "
      "read may mix its states: read it again";
  const std::string refusal = Outcome(table, 1, Content(1));
  EXPECT_NE(refusal.find(kMixed), std::string::npos) << refusal;
  std::string held;
  {
    CRevisionReadHold hold(*reader.database);
    // The writer's commit is in its log, which a read without locks does not look at: the
    // bytes read are the committed ones, but only the check can tell.
    EXPECT_EQ(Outcome(table, 1, Content(1)), "whole");
    try {
      hold.Check();
    } catch (const EBaseException& error) {
      held = error.GetMessageText();
    }
  }
  EXPECT_NE(held.find(kMixed), std::string::npos) << held;
  // Without the hold, each read checks again.
  EXPECT_NE(Outcome(table, 1, Content(1)).find(kMixed), std::string::npos);
}

// ---- what a process killed inside a commit leaves behind ----

// How the blob file of the killed writer is kept: as this version keeps it (write-ahead log,
// written by the store's own transaction), or in the rollback-journal mode of earlier versions
// (written by a plain connection, as they wrote it, with a small page cache, so that the
// transaction's pages reach the file itself before it commits).
enum class BlobMode { WriteAheadLog, RollbackJournal };

std::string ModeName(const ::testing::TestParamInfo<BlobMode>& info) {
  return info.param == BlobMode::WriteAheadLog ? "WriteAheadLog" : "RollbackJournal";
}

class KilledCommitTest : public ::testing::TestWithParam<BlobMode> {};

constexpr std::uint32_t kCommitted = 3;  // revisions 1 to 3 committed before the cut commit
constexpr const char* kRefusal =
    "holds a transaction that its writer did not finish (a hot journal), which cannot be rolled "
    "back when reading only: start the server on the data folder once, then read it again";

// A process killed at any write, sync or deletion of a commit that adds revision 4 (in the
// rollback-journal mode: of a transaction that rewrites the fragment data and adds more) leaves
// files that a read-only database reads with every committed revision whole and revision 4 whole
// or absent, or refuses to open because of the hot journal; a writable open of a
// rollback-journal file rolls such a journal back, keeps every committed revision, and switches
// the file to the write-ahead log.
TEST_P(KilledCommitTest, AReadOnlyOpenReadsEveryCommittedRevisionWholeOrRefuses) {
  KORVAN::Test::TempDir folder;
  const fs::path run = folder / "run";
  fs::create_directories(run);
  std::vector<fs::path> kills;
  {
    SQLiteTest::CPowerLossVfs vfs;
    CSQLiteBinaryTable store(run, BinaryLayout::Fragments);
    const bool rollbackJournal = GetParam() == BlobMode::RollbackJournal;
    // The file as an earlier version kept it: the store's only blob handle so far switches it
    // back, and the transactions' handles, opened after this store switched its file once,
    // leave the mode as they find it.
    if (rollbackJournal)
      SQLiteTest::Execute(store.Database().GetBlobConnection(nullptr),
                          "PRAGMA journal_mode=DELETE");
    for (std::uint32_t revision = 1; revision <= kCommitted; ++revision) {
      CTransaction transaction(store.Database(), CTransaction::kDefaultTimeoutMs);
      Write(store.Peer(), transaction, revision, Content(revision));
      transaction.Commit();
    }
    std::unique_ptr<SQLiteTest::CPlainConnection> writer;
    if (rollbackJournal) {
      writer = std::make_unique<SQLiteTest::CPlainConnection>(run / "x_blob.db");
      writer->Execute("PRAGMA synchronous=EXTRA;PRAGMA cache_size=4");
    }
    // Every change of a file of the run from here on is a point to be killed at: the files as
    // they are then are copied.
    vfs.SetBeforeChange([&](const std::string& file) {
      if (fs::path(file).parent_path() != run) return;
      const fs::path kill = folder / ("kill" + std::to_string(kills.size()));
      fs::copy(run, kill);
      kills.push_back(kill);
    });
    if (rollbackJournal) {
      // Every fragment's data replaced by the same bytes (each row deleted and inserted again,
      // as a write of a piece stored before replaces it), and rows that no fragment row names.
      writer->Execute(
          "BEGIN;INSERT OR REPLACE INTO revision SELECT * FROM revision;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4) "
          "INSERT INTO revision SELECT CAST(printf('%032d', i) AS BLOB), zeroblob(3000) FROM n;"
          "COMMIT");
    } else {
      CTransaction transaction(store.Database(), CTransaction::kDefaultTimeoutMs);
      Write(store.Peer(), transaction, kCommitted + 1, Content(kCommitted + 1));
      transaction.Commit();
    }
    vfs.SetBeforeChange({});
  }
  ASSERT_GT(kills.size(), 5u);

  // The checks' own writes are thrown away with their files: no real syncs.
  const SQLiteTest::CPowerLossVfs noSyncs(true);

  std::size_t refused = 0;
  for (const fs::path& kill : kills) {
    SCOPED_TRACE(kill.filename().string());
    {
      TReadOnlyStore reader(kill);
      if (!reader.refusal.empty()) {
        EXPECT_NE(reader.refusal.find(kRefusal), std::string::npos) << reader.refusal;
        EXPECT_EQ(GetParam(), BlobMode::RollbackJournal) << "a write-ahead log has no hot journal";
        ++refused;
      } else {
        for (std::uint32_t revision = 1; revision <= kCommitted; ++revision)
          EXPECT_EQ(Outcome(*reader.table->GetPeer(), revision, Content(revision)), "whole")
              << revision;
        const std::string last =
            Outcome(*reader.table->GetPeer(), kCommitted + 1, Content(kCommitted + 1));
        EXPECT_TRUE(last == "whole" || last == "none") << last;
      }
    }
    if (GetParam() == BlobMode::WriteAheadLog) continue;
    CSQLiteBinaryTable writable(kill, BinaryLayout::Fragments);
    for (std::uint32_t revision = 1; revision <= kCommitted; ++revision)
      EXPECT_EQ(Outcome(writable.Peer(), revision, Content(revision)), "whole") << revision;
    EXPECT_EQ(
        SQLiteTest::Rows(writable.Database().GetBlobConnection(nullptr), "PRAGMA journal_mode"),
        std::vector<std::string>{"wal"});
  }
  // The rollback-journal writer's transaction outgrows its cache: the file holds pages of it
  // behind a hot journal at most of the points.
  if (GetParam() == BlobMode::RollbackJournal) {
    EXPECT_GT(refused, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledCommitTest,
                         ::testing::Values(BlobMode::WriteAheadLog, BlobMode::RollbackJournal),
                         ModeName);

}  // namespace
}  // namespace KORVAN::VDB
