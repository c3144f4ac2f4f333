/*
 * Runs transactions against a real SQLite database and checks each ending from three sides: the
 * rows another connection can see, the number of open transactions the lock counts, and the
 * handles waiting in the pool. Waits are measured on the fixture's manual clock, and a sleep hook
 * lets a test act in the middle of a wait without a second thread. A transaction can end by
 * commit, by abort or by plain destruction, and the lock's count must drop once in each case. The
 * last tests add the blob file, whose connection is begun, committed and rolled back along with
 * the main one.
 */
#include "vdb_sqlite/CTransactionPeerSQLite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>

#include "vdb/CCommitFunctor.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"
#include "vdb_sqlite/SQLiteDatabaseFixture.h"

namespace KORVAN::VDB {
namespace {

using SQLiteTest::CPlainConnection;

// Counts its runs and looks at the database when run.
struct TCheckingFunctor : CCommitFunctor {
  // Starts as an empty lambda because Run calls it unconditionally, and calling an empty
  // std::function throws.
  std::function<void()> check = [] {};
  int runs = 0;
  void Run() override {
    ++runs;
    check();
  }
};

class TransactionPeerSQLiteTest : public SQLiteTest::SQLiteDatabaseTest {
 protected:
  void SetUp() override {
    SQLiteDatabaseTest::SetUp();
    // Runs outside any transaction, so the table is committed before a test opens its own. The
    // primary key matters: a row left behind by a failed rollback makes a second insert of the
    // same value fail.
    ExecuteSQLite(Database().GetConnection(), "CREATE TABLE t (x PRIMARY KEY)");
  }
  static CTransactionPeerSQLite& PeerOf(const CTransaction& transaction) {
    // Valid only while the transaction still has its peer. After a successful commit GetPeer() is
    // null, so this must not be called then.
    return *static_cast<CTransactionPeerSQLite*>(transaction.GetPeer());
  }
  void Insert(CTransaction& transaction, int value) {
    ExecuteSQLite(Database().GetHandle(&transaction),
                  "INSERT INTO t VALUES (" + std::to_string(value) + ")");
  }
  // Rows of t as a connection of its own sees them (committed data only).
  std::int64_t CommittedRows() {
    // Opened anew for each call and separate from the database's own handles, so it cannot see a
    // transaction's uncommitted rows.
    CPlainConnection inspect(MainFile());
    return inspect.QueryInt("SELECT COUNT(*) FROM t");
  }
};

TEST_F(TransactionPeerSQLiteTest, CommitMakesTheWorkVisibleAndCountsOut) {
  CTransaction transaction(Database(), 60000);
  EXPECT_EQ(PeerOf(transaction).GetOwner(), &transaction);
  EXPECT_EQ(PeerOf(transaction).GetTimeout(), 60000u);
  EXPECT_EQ(PeerOf(transaction).GetEngineTransaction(), nullptr);
  EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 1);
  Insert(transaction, 1);
  EXPECT_EQ(CommittedRows(), 0);
  transaction.Commit();
  EXPECT_EQ(CommittedRows(), 1);
  EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 0);
  EXPECT_EQ(Database().GetTransactionPoolCount(), 1u);
}

TEST_F(TransactionPeerSQLiteTest, AReadOnlyTransactionCommitsAndCountsOut) {
  CTransaction transaction(Database(), 60000);
  EXPECT_EQ(SQLiteTest::QueryInt(Database().GetHandle(&transaction), "SELECT COUNT(*) FROM t"), 0);
  transaction.Commit();
  EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 0);
  EXPECT_EQ(transaction.GetPeer(), nullptr);
}

TEST_F(TransactionPeerSQLiteTest, APeerDeletedWithoutCommitRollsBackAndPoolsItsHandle) {
  sqlite3* handle = nullptr;
  {
    CTransaction transaction(Database(), 60000);
    handle = PeerOf(transaction).GetHandle();
    // Neither Commit nor Abort follows: leaving the scope is what has to roll this row back.
    Insert(transaction, 1);
  }
  EXPECT_EQ(CommittedRows(), 0);
  EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 0);
  EXPECT_EQ(Database().GetTransactionPoolCount(), 1u);
  CTransaction next(Database(), 60000);
  EXPECT_EQ(PeerOf(next).GetHandle(), handle);  // the pooled handle again
  Insert(next, 1);                              // no leftover of the rolled-back row
  next.Abort();
  EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 0);
  EXPECT_EQ(CommittedRows(), 0);
}

// The second transaction's BEGIN waits for SQLite's write lock, retrying on the database's
// clock, until the first commits.
TEST_F(TransactionPeerSQLiteTest, TwoTransactionsSerialise) {
  auto first = std::make_unique<CTransaction>(Database(), 60000);
  Insert(*first, 1);
  int retries = 0;
  // The hook runs inside the constructor of the second transaction, while it sleeps between
  // attempts. Everything is on one thread, so this is where the first one can still commit.
  m_clock.SetSleepHook([&](std::uint32_t milliseconds) {
    EXPECT_EQ(milliseconds, CSQLiteStatement::kRetrySleepMs);
    if (++retries == 10) first->Commit();
  });
  const std::int64_t start = m_clock.MonotonicMilliseconds();
  CTransaction second(Database(), 60000);
  // The hook holds references to locals and would count any later sleep as a retry.
  m_clock.SetSleepHook(nullptr);
  EXPECT_EQ(retries, 10);
  // Ten sleeps add up to 1000 ms, so each takes 100 ms; the attempt after the tenth sleep
  // succeeds.
  EXPECT_EQ(m_clock.MonotonicMilliseconds() - start, 1000);
  EXPECT_EQ(first->GetPeer(), nullptr);
  EXPECT_EQ(SQLiteTest::QueryInt(Database().GetHandle(&second), "SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 1);
}

TEST_F(TransactionPeerSQLiteTest, ABeginThatWaitsLongerThanTheTimeoutFails) {
  CTransaction first(Database(), 60000);
  Insert(first, 1);
  const std::int64_t start = m_clock.MonotonicMilliseconds();
  try {
    CTransaction second(Database(), 2000);
    ADD_FAILURE() << "no exception";
  } catch (const ETimoutError& error) {
    // A time-out, which callers report as one and may retry.
    EXPECT_EQ(error.GetMessage(), "database is locked");
  }
  const std::int64_t waited = m_clock.MonotonicMilliseconds() - start;
  EXPECT_GE(waited, 2000);
  // The wait may reach the limit but must not go a whole further 100 ms sleep beyond it.
  EXPECT_LT(waited, 2100);
  // The failed constructor leaves no count behind; the 1 is the first transaction.
  EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 1);
  EXPECT_EQ(Database().GetTransactionPoolCount(), 1u);  // the failed one's handle
  EXPECT_FALSE(Database().BeginBackup());               // the first still counts
}

TEST_F(TransactionPeerSQLiteTest, UpgradeFromTheOnlyTransactionEndsWithIt) {
  // Both endings must release the exclusive state. The second pass also shows that the first left
  // the lock free to be taken again.
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    CTransaction transaction(Database(), 60000);
    const std::int64_t start = m_clock.MonotonicMilliseconds();
    EXPECT_TRUE(PeerOf(transaction).SetExclusive(true, 1000));
    EXPECT_EQ(m_clock.MonotonicMilliseconds(), start);  // at once
    EXPECT_TRUE(Database().IsBackupActive());
    EXPECT_FALSE(PeerOf(transaction).SetExclusive(true, 1000));  // held already
    EXPECT_TRUE(PeerOf(transaction).SetExclusive(false, 0));     // nothing to give up
    // SetExclusive(false) reported success, yet the exclusive state lasts until the transaction
    // ends.
    EXPECT_TRUE(Database().IsBackupActive());
    if (commit)
      transaction.Commit();
    else
      transaction.Abort();
    EXPECT_FALSE(Database().IsBackupActive());
  }
}

TEST_F(TransactionPeerSQLiteTest, UpgradeWaitsForOtherOpenTransactionsThenGivesUp) {
  CTransaction transaction(Database(), 60000);
  // A second open transaction, as the lock counts it.
  Database().GetTransactionLock().BeginShared(0);
  // Raises the count to 2 with no second CTransaction behind it, so the upgrade is not alone and
  // has to wait.
  Database().GetTransactionLock().AddOpenTransaction(0);
  const std::int64_t start = m_clock.MonotonicMilliseconds();
  EXPECT_FALSE(PeerOf(transaction).SetExclusive(true, 3000));
  // With a limit of 3000 ms the clock moves 4000 ms: the wait ends beyond its limit, so the
  // timeout is not an upper bound.
  EXPECT_EQ(m_clock.MonotonicMilliseconds() - start, 4000);
  EXPECT_FALSE(Database().IsBackupActive());
  // The other one ends during the wait (counted out; it has no blob side or cache of its
  // own to end): the upgrade gets in.
  m_clock.SetSleepHook([&](std::uint32_t) { Database().EndAborted(PeerOf(transaction), true); });
  EXPECT_TRUE(PeerOf(transaction).SetExclusive(true, 3000));
  // Must go before the commit: another sleep with the hook set would count a transaction out
  // again.
  m_clock.SetSleepHook(nullptr);
  transaction.Commit();
  EXPECT_FALSE(Database().IsBackupActive());
  // From 2, the hook took one away and the commit the other.
  EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 0);
}

TEST_F(TransactionPeerSQLiteTest, TheCommitFunctorRunsOnceAfterTheCommit) {
  // Neither 0 nor 1, so a functor that never ran differs from one that ran too early and saw no
  // row.
  std::int64_t seen = -1;
  TCheckingFunctor functor;
  functor.check = [&] { seen = CommittedRows(); };
  CTransaction transaction(Database(), 60000);
  Insert(transaction, 1);
  transaction.Commit(&functor);
  EXPECT_EQ(functor.runs, 1);
  EXPECT_EQ(seen, 1);
}

// A deferred constraint makes COMMIT itself fail: no functor, the transaction stays with its
// owner, and the abort that follows counts it out only once.
TEST_F(TransactionPeerSQLiteTest, AFailedCommitRunsNoFunctorAndTheAbortRollsBack) {
  ExecuteSQLite(Database().GetConnection(),
                "CREATE TABLE child (p REFERENCES t(x) DEFERRABLE INITIALLY DEFERRED)");
  sqlite3* handle = Database().AcquireHandle(true);
  ExecuteSQLite(handle, "PRAGMA foreign_keys=ON");
  Database().ReleaseHandle(handle, true);

  TCheckingFunctor functor;
  CTransaction transaction(Database(), 60000);
  ASSERT_EQ(PeerOf(transaction).GetHandle(), handle);
  Insert(transaction, 1);
  // No row of t has the value 42. The deferred check lets this insert pass and fails at COMMIT.
  ExecuteSQLite(handle, "INSERT INTO child VALUES (42)");
  try {
    transaction.Commit(&functor);
    ADD_FAILURE() << "no exception";
  } catch (const EDuplicateKey& error) {
    // A foreign key violation arrives as the same exception type as a duplicate key.
    EXPECT_EQ(error.GetMessage(), "Constraint violation (duplicate key?)");
  }
  EXPECT_EQ(functor.runs, 0);
  ASSERT_NE(transaction.GetPeer(), nullptr);
  EXPECT_FALSE(PeerOf(transaction).IsFinished());
  transaction.Abort();
  EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 0);
  EXPECT_EQ(CommittedRows(), 0);
}

// A handle whose transaction is still open when its peer goes is not pooled.
TEST_F(TransactionPeerSQLiteTest, AHandleStillInATransactionIsNotPooled) {
  auto transaction = std::make_unique<CTransaction>(Database(), 60000);
  sqlite3* handle = PeerOf(*transaction).GetHandle();
  transaction->Commit();
  EXPECT_EQ(Database().GetTransactionPoolCount(), 1u);
  sqlite3* again = Database().AcquireHandle(true);
  ASSERT_EQ(again, handle);
  // Built without a CTransaction, so the test decides when the peer is deleted.
  auto* peer = new CTransactionPeerSQLite(Database(), again, 60000);
  // Finishes the peer's own transaction first; otherwise the BEGIN below would be nested, which
  // SQLite refuses.
  peer->Commit(false, nullptr);
  ExecuteSQLite(again, "BEGIN");  // left open behind the peer's back
  delete peer;
  // Acquiring the handle took the pool from 1 to 0, and deleting the peer must not put it back.
  EXPECT_EQ(Database().GetTransactionPoolCount(), 0u);
}

// ---- the blob file's side of a transaction -------------------------------------------------

class TransactionBlobTest : public TransactionPeerSQLiteTest {
 protected:
  void SetUp() override {
    TransactionPeerSQLiteTest::SetUp();
    // Passing nullptr selects the connection outside any transaction, so the table is committed at
    // once.
    ExecuteSQLite(Database().GetBlobConnection(nullptr), "CREATE TABLE b (x)");
  }
  std::int64_t CommittedBlobRows() {
    CPlainConnection inspect(BlobFile());
    return inspect.QueryInt("SELECT COUNT(*) FROM b");
  }
  void InsertBlob(CTransaction& transaction) {
    ExecuteSQLite(Database().GetBlobConnection(&transaction), "INSERT INTO b VALUES (1)");
  }
};

TEST_F(TransactionBlobTest, TheBlobSideCommitsAndRollsBackWithTheTransaction) {
  {
    CTransaction transaction(Database(), 60000);
    sqlite3* blob = Database().GetBlobConnection(&transaction);
    EXPECT_EQ(Database().GetBlobConnection(&transaction), blob);
    EXPECT_NE(Database().GetBlobConnection(nullptr), blob);
    // SQLite reports 0 here while a transaction is open on the connection.
    EXPECT_EQ(sqlite3_get_autocommit(blob), 0);  // begun
    InsertBlob(transaction);
    transaction.Abort();
  }
  EXPECT_EQ(CommittedBlobRows(), 0);
  {
    CTransaction transaction(Database(), 60000);
    InsertBlob(transaction);
    EXPECT_EQ(CommittedBlobRows(), 0);
    transaction.Commit();
  }
  EXPECT_EQ(CommittedBlobRows(), 1);
  {
    CTransaction dropped(Database(), 60000);
    InsertBlob(dropped);
  }
  // Still the one row of the committed block; the dropped transaction added nothing.
  EXPECT_EQ(CommittedBlobRows(), 1);
}

// The blob side holds uncommitted data: however long the transaction runs, handle rotation
// must not close it.
TEST_F(TransactionBlobTest, TheBlobSideOutlivesHandleRotation) {
  CTransaction transaction(Database(), 60000);
  InsertBlob(transaction);
  for (int i = 0; i < 3; ++i) {
    m_clock.Advance(CDatabaseSQLite::kGenerationMs);
    Database().Housekeeping();
  }
  // The row is uncommitted, so only the original connection can count it. A replacement handle
  // would give 0.
  EXPECT_EQ(
      SQLiteTest::QueryInt(Database().GetBlobConnection(&transaction), "SELECT COUNT(*) FROM b"),
      1);
  transaction.Commit();
  EXPECT_EQ(CommittedBlobRows(), 1);
}

}  // namespace
}  // namespace KORVAN::VDB
