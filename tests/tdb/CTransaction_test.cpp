/*
 * Drives transactions through pre-commit, second phase and abort, and checks what each step leaves
 * in the log, the data file and the page allocation. PreCommit logs an image of each changed page,
 * CommitPhase2 adds the committing record and writes the pages, and WriteCommittedMarks later
 * turns the start record into a committed one. Reopening the database shows what is durable or
 * what recovery completes. The last tests cover the list that merges table operations before they
 * are logged. Positions must release their pages before PreCommit, and transactions are destroyed
 * before the database they refer to.
 */
#include "tdb/CTransaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "tdb/BTreeTestSupport.h"
#include "tdb/CLogPage.h"
#include "tdb/ForwardingFileSystem.h"
#include "tdb/RawFile.h"
#include "tdb/TLogRecord.h"

namespace KORVAN::TDB {
namespace {

using Fakes::Buffer;
using Fakes::ErrorCodeOf;
using Fakes::LogRecords;
using Fakes::NumberKey;
using Fakes::Text;
using Fakes::TTableInTransaction;

// Only the binary file is left out; the log is on because kOpenNoLog is not set.
constexpr std::uint32_t kWithLog = kOpenNoBinaryFile;

std::size_t CountKind(const std::vector<TLogRecord>& records, std::uint32_t kind,
                      std::uint32_t transaction) {
  std::size_t n = 0;
  for (const TLogRecord& record : records) {
    if (record.kind == kind && record.transaction == transaction) ++n;
  }
  return n;
}

// The kind byte of a transaction's start record: its state in the log.
std::uint8_t StartKind(CLogFile& log, const TLogPosition& start) {
  CLogPage page;
  EXPECT_TRUE(log.ReadLogPage(start.page, page));
  return page.Data()[start.offset];
}

class TransactionTest : public Fakes::CBTreeTest {
 protected:
  // Reads the file itself, past the page cache, so a changed page that is still only in memory
  // does not show. Comparing two results also notices a change in the file's length.
  std::vector<std::uint8_t> DataFileBytes() {
    return Fakes::ReadRaw(dir / "db.tdf", 0, std::filesystem::file_size(dir / "db.tdf"));
  }
};

TEST_F(TransactionTest, CommitMarksTheStartRecordAndWritesPagesOnlyInThePhaseTwo) {
  auto database = OpenDatabase(kWithLog);
  ASSERT_TRUE(database);
  CLogFile& log = *database->GetLog();
  // Taken after the open, so that the writes which create the database are not mistaken for the
  // transaction's.
  const std::vector<std::uint8_t> before = DataFileBytes();
  auto t = std::make_unique<TTableInTransaction>(*database, "orders");
  for (std::uint32_t i = 0; i < 400; ++i) t->Add(NumberKey(i), std::string(30, 'o'));
  t->position->page.Release();
  CTransaction& transaction = *t->transaction;
  const std::uint32_t id = transaction.GetId();
  const TLogPosition start = transaction.GetStartPosition();
  EXPECT_EQ(kLogTransactionStarted, StartKind(log, start));

  transaction.PreCommit();
  EXPECT_EQ(kLogPreCommitted, StartKind(log, start));
  EXPECT_EQ(before, DataFileBytes());
  // One image record for every page the transaction changed.
  EXPECT_EQ(transaction.GetPageLockCount(), CountKind(LogRecords(log), kLogPageImage, id));
  // Keeps the count above from being satisfied by a transaction that changed only a page or two.
  EXPECT_GT(transaction.GetPageLockCount(), 3u);

  transaction.CommitPhase2();
  EXPECT_NE(before, DataFileBytes());
  // The pages are written; the committing mark is a record after the transaction's records, and
  // the committed mark waits for the data file's sync.
  EXPECT_EQ(kLogPreCommitted, StartKind(log, start));
  EXPECT_EQ(1u, CountKind(LogRecords(log), kLogCommittingRecord, id));
  log.WriteCommittedMarks();
  EXPECT_EQ(kLogCommitted, StartKind(log, start));
  t.reset();
  database.reset();

  database = OpenDatabase(kWithLog);
  ASSERT_TRUE(database);
  TTableInTransaction reopened(*database, "orders");
  // The table was found, not made anew by this object, so the 400 records counted below come from
  // the commit.
  EXPECT_FALSE(reopened.table.WasCreated());
  std::uint64_t records = 0;
  EXPECT_EQ("", reopened.Check(&records));
  EXPECT_EQ(400u, records);
}

TEST_F(TransactionTest, EmptyTransactionWritesNothing) {
  auto database = OpenDatabase(kWithLog);
  ASSERT_TRUE(database);
  // Writes out what opening the database left in the log's buffers; otherwise it could be counted
  // against the empty transaction.
  database->GetLog()->Flush(true);
  const std::uint64_t writes = fs.GetWriteCount();
  auto transaction = CTransaction::Begin(*database);
  transaction->PreCommit();
  EXPECT_EQ(CTransaction::kNothingToCommit, transaction->GetState());
  // Still needed with nothing to commit: this call ends the transaction and takes it off the
  // database's count.
  transaction->CommitPhase2();
  EXPECT_TRUE(transaction->HasEnded());
  EXPECT_EQ(writes, fs.GetWriteCount());
  EXPECT_EQ(0u, database->GetTransactionCount());
}

TEST_F(TransactionTest, HeldPositionFailsPreCommitAndAbortFreesAllocatedPages) {
  auto database = OpenDatabase(kWithLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "held");
  for (std::uint32_t i = 0; i < 300; ++i) t.Add(NumberKey(i), std::string(40, 'h'));
  VCM::CRecordBuffer key = Buffer("last");
  // Unlike the adds above, this one is followed by no release, so the position still holds its
  // page when PreCommit checks.
  t.table.AddRecord(t.position.get(), t.position->page, key, Buffer("x"), true);
  std::vector<std::uint32_t> allocated;
  // Nothing else was committed here, so each used page from 3 on is taken to be this transaction's
  // own and must be free after the abort.
  for (std::uint32_t page = 3; page < database->GetPageCount(); ++page) {
    if (database->IsPageUsed(page)) allocated.push_back(page);
  }
  ASSERT_GT(allocated.size(), 3u);
  try {
    t.transaction->PreCommit();
    FAIL() << "pre-commit passed with a held position";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(1004, error.GetCode());
    EXPECT_EQ("Pre commit lock check failed", error.GetMessage());
  }
  // A failed pre-commit leaves the transaction open: once the page is let go, it can still be
  // aborted.
  t.position->page.Release();
  t.transaction->Abort();
  for (const std::uint32_t page : allocated) EXPECT_FALSE(database->IsPageUsed(page)) << page;
}

TEST_F(TransactionTest, AbortFreesAllocatedPagesAndKeepsTheCommittedTree) {
  auto database = OpenDatabase(kWithLog);
  ASSERT_TRUE(database);
  {
    TTableInTransaction t(*database, "kept");
    for (std::uint32_t i = 0; i < 50; ++i) t.Add(NumberKey(i), "committed");
    t.Commit();
  }
  std::vector<bool> usedBefore;
  // Entry i stands for page i + 1. The whole map is compared later, so both a page the abort
  // failed to free and a committed page it freed by mistake would show.
  for (std::uint32_t page = 1; page < 200; ++page) usedBefore.push_back(database->IsPageUsed(page));
  {
    TTableInTransaction t(*database, "kept");
    for (std::uint32_t i = 50; i < 600; ++i) t.Add(NumberKey(i), std::string(40, 'a'));
    // Removes a committed record as well, so the final count of 50 proves that the abort undoes
    // deletions and not only the 550 adds.
    ASSERT_TRUE(t.Delete(NumberKey(3)));
    t.position->page.Release();
    t.transaction->Abort();
  }
  std::vector<bool> usedAfter;
  for (std::uint32_t page = 1; page < 200; ++page) usedAfter.push_back(database->IsPageUsed(page));
  EXPECT_EQ(usedBefore, usedAfter);
  TTableInTransaction t(*database, "kept");
  std::uint64_t records = 0;
  EXPECT_EQ("", t.Check(&records));
  EXPECT_EQ(50u, records);
}

// A failure while the data file is being written leaves the transaction at the committing
// mark: the database refuses work until it is reopened, and recovery completes it.
class CDataFileFaults final : public Fakes::CForwardingFileSystem {
 public:
  using CForwardingFileSystem::CForwardingFileSystem;
  // From now on `allowed` data-file writes pass, then every one fails; -1 = no fault.
  std::atomic<int> allowed{-1};

 private:
  class CFile final : public Fakes::CForwardingFile {
   public:
    CFile(std::unique_ptr<Platform::IRandomAccessFile> inner, CDataFileFaults& owner)
        : CForwardingFile(std::move(inner)), m_owner(owner) {}
    // Counts down while `allowed` is positive and stays at 0 once there, so each later write fails
    // too. With 3, three writes pass and the fourth returns -1 with errno set to EIO; -1 is never
    // counted down.
    std::int64_t WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) override {
      const int left = m_owner.allowed.load();
      if (left == 0) {
        errno = EIO;
        return -1;
      }
      if (left > 0) m_owner.allowed = left - 1;
      return CForwardingFile::WriteAt(offset, bytes, count);
    }

   private:
    CDataFileFaults& m_owner;
  };
  std::unique_ptr<Platform::IRandomAccessFile> Wrap(
      const std::string& path, std::unique_ptr<Platform::IRandomAccessFile> file) override {
    // Other files stay unwrapped, so the log can still take the committing record while the data
    // file fails.
    if (!IsDataFile(path)) return file;
    return std::make_unique<CFile>(std::move(file), *this);
  }
};

TEST_F(TransactionTest, FailedSecondPhaseTakesTheDatabaseOfflineUntilRecovered) {
  CDataFileFaults faults(Platform::GetPosixFileSystem());
  const TEnvironment environment{&faults, &clock};
  auto database = std::make_unique<CDatabase>(environment);
  ASSERT_TRUE(database->Init(Base(), kWithLog | kOpenCreate));
  {
    TTableInTransaction t(*database, "offline");
    for (std::uint32_t i = 0; i < 100; ++i) t.Add(NumberKey(i), std::string(30, 'c'));
    t.Commit();
  }
  auto t = std::make_unique<TTableInTransaction>(*database, "offline");
  for (std::uint32_t i = 100; i < 500; ++i) t->Add(NumberKey(i), std::string(30, 'f'));
  t->position->page.Release();
  // Done before the fault is armed, so that the images are in the log and the failure falls in the
  // second phase.
  t->transaction->PreCommit();
  faults.allowed = 3;  // the bitset page and two data pages, then the disk fails
  EXPECT_NE(0, ErrorCodeOf([&] { t->transaction->CommitPhase2(); }));
  // The disk works again from here on, so the refusals below come from the failed commit the
  // database remembers, not from new write errors.
  faults.allowed = -1;
  EXPECT_EQ(1u, CountKind(LogRecords(*database->GetLog()), kLogCommittingRecord,
                          t->transaction->GetId()));
  EXPECT_TRUE(database->HasFailedCommit());
  EXPECT_EQ(1050, ErrorCodeOf([&] { CTransaction::Begin(*database); }));
  CBTreeTable reader(*database, "offline", 0);
  EXPECT_EQ(1052, ErrorCodeOf([&] { reader.Open(nullptr); }));
  // The log that holds the transaction stays for recovery: it is neither archived nor stored
  // as by a clean close.
  EXPECT_EQ(1050, ErrorCodeOf([&] { database->RotateLog(0); }));
  EXPECT_EQ(1050, ErrorCodeOf([&] { database->RenameLogFile(0); }));
  EXPECT_EQ(1050, ErrorCodeOf([&] { database->TakeOffline(); }));
  // The refused TakeOffline must not leave new transactions blocked behind it.
  EXPECT_FALSE(database->AreTransactionsBlocked());
  t.reset();
  database.reset();

  database = std::make_unique<CDatabase>(environment);
  // Init recovers from the log: the 100 records committed earlier and the 400 of the interrupted
  // commit make 500.
  ASSERT_TRUE(database->Init(Base(), kWithLog));
  TTableInTransaction reopened(*database, "offline");
  std::uint64_t records = 0;
  EXPECT_EQ("", reopened.Check(&records));
  EXPECT_EQ(500u, records);
  std::string data;
  // Key 499 was added last by the interrupted transaction, so finding it with its data shows that
  // recovery finished the whole commit.
  ASSERT_TRUE(reopened.Find(CBTreeTable::kSeekEqual, NumberKey(499), nullptr, &data));
  EXPECT_EQ(std::string(30, 'f'), data);
}

TEST_F(TransactionTest, DeferredWritesAreRefused) {
  auto database = OpenDatabase(kOpenNoLog | kOpenNoBinaryFile);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "deferred");
  t.Add("k", "v");
  t.position->page.Release();
  t.transaction->PreCommit();
  // The death test runs the call in a child process; here the transaction stays pre-committed and
  // is never carried further.
  EXPECT_DEATH(t.transaction->CommitPhase2(true), "deferWrites");
}

// --- table operations -------------------------------------------------------------------

TEST_F(TransactionTest, TableOperationListMergesAndSpillsHalf) {
  auto database = OpenDatabase(kWithLog | kOpenLogTableOperations);
  ASSERT_TRUE(database);
  CLogFile& log = *database->GetLog();
  TTableInTransaction t(*database, "operations");
  const std::uint32_t id = t.transaction->GetId();
  for (std::uint32_t i = 0; i < 16; ++i) t.Add(NumberKey(i), "v");
  EXPECT_EQ(0u, CountKind(LogRecords(log), kLogRecordAddedOrDeleted, id));
  // The list holds 16 pending operations. The seventeenth first writes out half of them, 8, and
  // then joins the 8 that remain, which leaves 9 pending.
  t.Add(NumberKey(16), "v");
  EXPECT_EQ(8u, CountKind(LogRecords(log), kLogRecordAddedOrDeleted, id));
  // An add and three updates of one key: one pending add with the last data.
  t.Add("merged", "first");
  for (const char* data : {"second", "third", "fourth"}) {
    ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, "merged", nullptr, nullptr, true));
    t.table.UpdateRecord(t.position.get(), t.position->page, Buffer(data), false);
  }
  t.position->page.Release();
  t.transaction->PreCommit();
  const std::vector<TLogRecord> records = LogRecords(log);
  // The merged key makes 10 pending operations, which PreCommit writes: 8 + 10 = 18, one for each
  // of the 17 numbered keys and one for "merged".
  EXPECT_EQ(18u, CountKind(records, kLogRecordAddedOrDeleted, id));
  EXPECT_EQ(0u, CountKind(records, kLogRecordUpdated, id));
  std::vector<std::string> merged;
  for (const TLogRecord& record : records) {
    const std::string key(record.key.begin(), record.key.end());
    if (record.transaction == id && key == "merged") {
      merged.emplace_back(record.data.begin(), record.data.end());
      EXPECT_EQ("operations", record.tableName);
    }
  }
  EXPECT_EQ(std::vector<std::string>{"fourth"}, merged);
  t.transaction->CommitPhase2();
}

TEST_F(TransactionTest, WithoutTheOptionNoTableOperationIsLogged) {
  auto database = OpenDatabase(kWithLog);
  ASSERT_TRUE(database);
  TTableInTransaction t(*database, "quiet");
  const std::uint32_t id = t.transaction->GetId();
  // More than the 16 that fit in the list, so a spill would already have reached the log if
  // operations were being collected.
  for (std::uint32_t i = 0; i < 20; ++i) t.Add(NumberKey(i), "v");
  t.Commit();
  // Commit leaves the mark waiting for a data sync; without this call the start record would not
  // yet read as committed.
  database->GetLog()->WriteCommittedMarks();
  const std::vector<TLogRecord> records = LogRecords(*database->GetLog());
  EXPECT_EQ(0u, CountKind(records, kLogRecordAddedOrDeleted, id));
  EXPECT_EQ(1u, CountKind(records, kLogCommitted, id));
}

// Both names are cut to "abcdefghijklmnopq", so the second operation meets the first under the
// same key. The entry keeps the first type, 17, and takes the newer data, "2". WriteAll also
// empties the list.
TEST(TableOpListTest, NamesAgreeingInSeventeenCharactersShareEntries) {
  CTableOpList list;
  EXPECT_TRUE(list.AddOperation("abcdefghijklmnopq-one", 17, 0, Buffer("k"), Buffer("1")));
  EXPECT_TRUE(list.AddOperation("abcdefghijklmnopq-two", 18, 0, Buffer("k"), Buffer("2")));
  std::vector<std::string> written;
  list.WriteAll([&](const TableOpEntry& entry) {
    written.push_back(entry.tableName + ":" + std::to_string(entry.type) + ":" + Text(entry.data));
  });
  EXPECT_EQ(std::vector<std::string>{"abcdefghijklmnopq:17:2"}, written);
  EXPECT_EQ(0u, list.GetPendingCount());
  std::string umlauts;
  // Each of these characters takes two bytes in UTF-8. Keeping 34 of the 40 bytes shows that the
  // limit is 17 characters, not 17 bytes, which would cut the ninth character in half.
  for (int i = 0; i < 20; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(umlauts.substr(0, 34), CTableOpList::ShortName(umlauts));
}

}  // namespace
}  // namespace KORVAN::TDB
