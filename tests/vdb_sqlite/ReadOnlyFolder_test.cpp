// A read-only database (the exporter's) reads a folder as it finds it and changes nothing in
// it: whatever a writer left beside the main and blob files (its log and wal-index, a log
// without its wal-index, an empty log), no file is made, written or removed there, and what is
// read is what was committed. A writer that is closing the database as the open begins is
// waited for; a file that cannot be read is named, with the cause.
//
// The states are made by the sqlite3 shell, as a server that was killed, or a copy taken while
// it ran, leaves them.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SQLiteBinaryTable.h"
#include "support/Files.h"
#include "support/FragmentTestData.h"
#include "support/ProgramRuns.h"
#include "support/TempDir.h"
#include "vcm/EBaseException.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseTypes.h"
#include "vdb_sqlite/CBinWritePeerSQLite.h"

namespace KORVAN::VDB {
namespace {

namespace fs = std::filesystem;

using KORVAN::Test::RunIn;
using KORVAN::Test::ShellQuote;
using KORVAN::Test::TFolderState;
using Test::BinaryLayout;
using Test::Bytes;
using Test::CSQLiteBinaryTable;
using Test::RandomBytes;
using Test::TReadOnlyStore;

Bytes RevisionContent(std::uint32_t revision) {
  return RandomBytes(CBinWritePeerSQLite::kPieceSize / 8 + 3000 * revision, 200 + revision);
}

// How revision (1, 1, r) reads: "whole", "none" (no such revision), "other bytes", or the
// message of the error the read raised.
std::string Outcome(CTablePeer& table, std::uint32_t revision) {
  try {
    const std::unique_ptr<CBinReadPeer> reader(table.CreateBinReadPeer(nullptr, 1, 1, revision));
    if (reader == nullptr) return "none";
    Bytes read;
    std::uint8_t buffer[4096];
    while (const std::uint32_t n = reader->Read(buffer, sizeof buffer))
      read.insert(read.end(), buffer, buffer + n);
    return read == RevisionContent(revision) ? "whole" : "other bytes";
  } catch (const EBaseException& error) {
    return error.GetMessageText();
  }
}

// Revisions 1 and 2 committed in `folder`, the database closed: no side file.
void BuildClosed(const fs::path& folder) {
  fs::create_directories(folder);
  CSQLiteBinaryTable store(folder, BinaryLayout::Fragments);
  for (std::uint32_t revision = 1; revision <= 2; ++revision) {
    CTransaction transaction(store.Database(), CTransaction::kDefaultTimeoutMs);
    const std::unique_ptr<CBinWritePeer> writer(
        store.Peer().CreateBinWritePeer(&transaction, 1, 1, revision));
    const Bytes bytes = RevisionContent(revision);
    writer->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    writer->Finish();
    transaction.Commit();
  }
}

// The sqlite3 shell, as a server would, commits into both files' logs (checkpoints off): the
// rows of revision 1 go, and every fragment's data is written again; while it has the files
// open, `copy` is taken with cp -a. Its close then checkpoints and removes the logs in
// `folder`.
void CommitAndCopyWhileOpen(const fs::path& folder, const fs::path& copy) {
  const fs::path script = folder.parent_path() / "writer.sql";
  KORVAN::Test::WriteFileBytes(script,
                               "PRAGMA wal_autocheckpoint=0;\n"
                               "ATTACH 'x_blob.db' AS blob;\n"
                               "DELETE FROM main.revision WHERE revision=1;\n"
                               "INSERT OR REPLACE INTO blob.revision SELECT * FROM blob.revision;\n"
                               ".system cp -a . " +
                                   ShellQuote(copy.string()) + "\n");
  const auto run =
      RunIn(folder.parent_path(), "cd " + ShellQuote(folder.string()) + " && sqlite3 -bail x.db <" +
                                      ShellQuote(script.string()));
  ASSERT_EQ(run.Status, 0) << run.Err;
  ASSERT_TRUE(fs::exists(copy / "x.db-wal"));
  ASSERT_TRUE(fs::exists(copy / "x_blob.db-shm"));
  ASSERT_FALSE(fs::exists(folder / "x.db-wal"));
}

// Every state a writer leaves reads as committed (revision 1 removed, revision 2 whole), and the
// folder keeps its names, bytes and times.
TEST(ReadOnlyFolderTest, EveryStateAWriterLeavesReadsAsCommittedAndNothingInTheFolderChanges) {
  KORVAN::Test::TempDir temp;
  const fs::path closed = temp / "closed";
  BuildClosed(closed);
  const fs::path held = temp / "held";
  CommitAndCopyWhileOpen(closed, held);

  const fs::path noIndex = temp / "no-index";
  fs::copy(held, noIndex);
  for (const char* file : {"x.db-shm", "x_blob.db-shm"}) fs::remove(noIndex / file);
  const fs::path emptyLog = temp / "empty-log";
  fs::copy(closed, emptyLog);
  for (const char* file : {"x.db-wal", "x_blob.db-wal"})
    KORVAN::Test::WriteFileBytes(emptyLog / file, "");

  struct TCase {
    const char* Name;
    fs::path Folder;
  };
  const TCase cases[] = {
      {"closed by its writer", closed},
      {"logs and wal-indexes that no writer holds", held},
      {"logs without their wal-indexes", noIndex},
      {"empty logs", emptyLog},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TFolderState before(c.Folder);
    {
      TReadOnlyStore reader(c.Folder);
      ASSERT_EQ(reader.refusal, "");
      EXPECT_EQ(Outcome(*reader.table->GetPeer(), 1), "none");
      EXPECT_EQ(Outcome(*reader.table->GetPeer(), 2), "whole");
    }
    EXPECT_TRUE(TFolderState(c.Folder) == before) << "a file was made, changed or removed";
  }
}

// While it lives, the creator of "sqlite" databases makes them on the clock given.
class TOnClock {
 public:
  explicit TOnClock(Platform::IClock& clock) : m_before(GetDatabaseCreator("sqlite")) {
    s_clock = &clock;
    RegisterDatabaseType("sqlite", [] {
      return std::unique_ptr<CDatabase>(std::make_unique<CDatabaseSQLite>(*s_clock));
    });
  }
  ~TOnClock() {
    RegisterDatabaseType("sqlite", m_before);
    s_clock = nullptr;
  }
  TOnClock(const TOnClock&) = delete;
  TOnClock& operator=(const TOnClock&) = delete;

 private:
  static inline Platform::IClock* s_clock = nullptr;
  DatabaseCreator m_before;
};

// A writer that holds the main file locked as the open begins (closing the database: it
// checkpoints and removes its log under an exclusive lock) is waited for: the open tries again
// after each wait on the clock, the writer closes during the first, and the open then reads
// the file as it was left, without its log.
TEST(ReadOnlyFolderTest, AnOpenWaitsForAWriterThatClosesTheDatabase) {
  KORVAN::Test::TempDir temp;
  BuildClosed(temp.Path());
  auto writer = std::make_unique<SQLiteTest::CPlainConnection>(temp / "x.db");
  // Exclusive locking: after its write the writer keeps the lock, as one that is closing does.
  SQLiteTest::Execute(writer->Get(),
                      "PRAGMA locking_mode=EXCLUSIVE;DELETE FROM revision WHERE revision=1");
  ASSERT_TRUE(fs::exists(temp / "x.db-wal"));

  KORVAN::Test::CManualClock clock;
  clock.SetSleepHook([&](std::uint32_t) { writer.reset(); });
  std::unique_ptr<CDatabase> database;
  {
    // The read-only open on the clock: "sqlite" databases are made on it meanwhile.
    const TOnClock onClock(clock);
    try {
      database = CDatabase::CreateFromConnectionString(
          SQLiteTest::ConnectionText(temp.Path(), ";readonly=1"));
    } catch (const EBaseException& error) {
      FAIL() << error.GetMessageText();
    }
  }
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(writer, nullptr) << "the open did not wait";
  EXPECT_FALSE(fs::exists(temp / "x.db-wal"));
  CBinaryTable table(*database);
  ASSERT_TRUE(table.Open(CSQLiteBinaryTable::kTableName));
  EXPECT_EQ(Outcome(*table.GetPeer(), 1), "none");
  EXPECT_EQ(Outcome(*table.GetPeer(), 2), "whole");
}

// A file that is no database is refused with its name and the cause.
TEST(ReadOnlyFolderTest, AFileThatIsNoDatabaseIsNamedWithTheCause) {
  KORVAN::Test::TempDir temp;
  BuildClosed(temp.Path());
  struct TCase {
    const char* File;
    std::string Expected;
  };
  const TCase cases[] = {
      {"x.db", "Database error: Table:[<none>] Error: Unable to read database '" +
                   (temp / "x.db").string() +
                   "': it is not an SQLite database (file is not a database)"},
      {"x_blob.db", "Database error: Table:[<none>] Error: Unable to read database '" +
                        (temp / "x_blob.db").string() +
                        "': it is not an SQLite database (file is not a database)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string bytes = KORVAN::Test::ReadFileText(temp / c.File);
    KORVAN::Test::WriteFileBytes(temp / c.File, std::string(4096, 'x'));
    const TFolderState before(temp.Path());
    {
      TReadOnlyStore reader(temp.Path());
      EXPECT_EQ(reader.refusal, c.Expected);
    }
    EXPECT_TRUE(TFolderState(temp.Path()) == before) << "a file was made, changed or removed";
    KORVAN::Test::WriteFileBytes(temp / c.File, bytes);
  }
}

}  // namespace
}  // namespace KORVAN::VDB
