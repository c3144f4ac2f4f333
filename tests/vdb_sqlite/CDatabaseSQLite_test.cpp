#include "vdb_sqlite/CDatabaseSQLite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Files.h"
#include "vcm/CTrace.h"
#include "vcm/EBaseException.h"
#include "vcm/RequestOwner.h"
#include "vdb/CDatabase.h"
#include "vdb/CRevisionReadHold.h"
#include "vdb/CTableExportPeer.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb/TableSchema.h"
#include "vdb_sqlite/CTransactionPeerSQLite.h"
#include "vdb_sqlite/Messages.h"
#include "vdb_sqlite/SQLiteDatabaseFixture.h"

namespace KORVAN::VDB {
namespace {

using SQLiteTest::ConnectionText;
using SQLiteTest::CPlainConnection;
using SQLiteTest::OpenDatabase;
using SQLiteTest::SQLiteDatabaseTest;
namespace fs = std::filesystem;

using SQLiteTest::Shell;

// The message of the EDatabaseError that `call` throws, with its table; "" when none. A time-out
// is marked "(timeout)" in front.
template <typename Call>
std::string ErrorOf(Call&& call) {
  try {
    call();
  } catch (const ETimoutError& error) {
    return "(timeout) [" + error.GetTableName() + "] " + error.GetMessage();
  } catch (const EDatabaseError& error) {
    return "[" + error.GetTableName() + "] " + error.GetMessage();
  }
  return "";
}

// ---- opening ------------------------------------------------------------------------------

TEST(SQLiteOpenTest, CreatesTheMainFileInWalModeWithTheCatalogueTables) {
  KORVAN::Test::TempDir folder;
  std::unique_ptr<CDatabase> database =
      CDatabase::CreateFromConnectionString(ConnectionText(folder.Path()));
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(wxString(database->GetClassInfo()->GetClassName()), "CDatabaseSQLite");
  EXPECT_TRUE(database->IsOpen());
  EXPECT_EQ(database->GetPath(), (folder / "x.db").string());
  EXPECT_FALSE(database->IsClient());

  const fs::path main = folder / "x.db";
  EXPECT_EQ(Shell(main, ".schema"),
            "CREATE TABLE [korvan_schema_tables] ([name] VARCHAR(32),[isbinary] TINYINT,"
            "[isautoinc] TINYINT,CONSTRAINT [PK_korvan_schema_table] PRIMARY KEY ([name]));\n"
            "CREATE TABLE [korvan_schema_fields] ([tbname] VARCHAR(32),[fieldno] TINYINT,"
            "[name] VARCHAR(32),[type] TINYINT,[options] INT,CONSTRAINT "
            "[PK_korvan_schema_fields] PRIMARY KEY ([tbname],[fieldno]));\n"
            "CREATE TABLE [korvan_schema_indexes] ([tbname] VARCHAR(32),[indexno] TINYINT,"
            "[duplicates] TINYINT,[fldcount] TINYINT,[fld0] TINYINT,[fld1] TINYINT,[fld2] "
            "TINYINT,[fld3] TINYINT,[fld4] TINYINT,[fld5] TINYINT,[fld6] TINYINT,[fld7] "
            "TINYINT,CONSTRAINT [PK_korvan_schema_indexes] PRIMARY KEY ([tbname],[indexno]));\n");
  EXPECT_EQ(Shell(main, "PRAGMA journal_mode"), "wal\n");
  // Database files are the creating account's alone, the WAL files taking the database's mode.
  for (const char* name : {"x.db", "x.db-wal", "x.db-shm"})
    EXPECT_EQ(KORVAN::Test::FileMode(folder / name), 0600u) << name;

  // The blob file comes with the first blob handle, in write-ahead-log mode too.
  EXPECT_FALSE(fs::exists(folder / "x_blob.db"));
  auto& sqlite = static_cast<CDatabaseSQLite&>(*database);
  EXPECT_EQ(sqlite.GetBlobPath(), (folder / "x_blob.db").string());
  ASSERT_NE(sqlite.GetBlobConnection(nullptr), nullptr);
  EXPECT_FALSE(sqlite.DoesBlobTableExist(nullptr, "nothing"));
  EXPECT_TRUE(fs::exists(folder / "x_blob.db"));
  EXPECT_EQ(Shell(folder / "x_blob.db", "PRAGMA journal_mode"), "wal\n");
  for (const char* name : {"x_blob.db", "x_blob.db-wal", "x_blob.db-shm"})
    EXPECT_EQ(KORVAN::Test::FileMode(folder / name), 0600u) << name;

  // Opening again finds the same file and leaves the catalogue as it is.
  database.reset();
  database = CDatabase::CreateFromConnectionString(ConnectionText(folder.Path(), ""));
  ASSERT_NE(database, nullptr);
  EXPECT_TRUE(
      static_cast<CDatabaseSQLite&>(*database).DoesTableExist(nullptr, "korvan_schema_tables"));
}

TEST(SQLiteOpenTest, FailsWithoutAPathOrWithoutCreateForAMissingFile) {
  KORVAN::Test::TempDir folder;
  const std::string withoutPath = "type=sqlite;create=1";
  const std::string emptyPath = "type=sqlite;path='';create=1";
  const std::string withoutCreate = ConnectionText(folder.Path(), "");
  for (const std::string& text : {withoutPath, emptyPath, withoutCreate}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CDatabase::CreateFromConnectionString(text), nullptr);
  }
  EXPECT_TRUE(fs::is_empty(folder.Path()));
  // The object itself, without the factory: not open.
  KORVAN::Test::CManualClock clock;
  EXPECT_EQ(OpenDatabase(clock, withoutCreate), nullptr);
  CDatabaseSQLite unopened(clock);
  EXPECT_FALSE(unopened.IsOpen());
  EXPECT_TRUE(fs::is_empty(folder.Path()));
}

// "client" keys every context's handle under one key; "proxy" is a client with a handle per
// context.
TEST(SQLiteOpenTest, ClientSharesOneHandleAndProxyKeepsOnePerContext) {
  const struct {
    const char* flags;
    bool shared;
  } cases[] = {{";client=1", true}, {";proxy=1", false}, {";client=0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    KORVAN::Test::TempDir folder;
    KORVAN::Test::CManualClock clock;
    auto database =
        OpenDatabase(clock, ConnectionText(folder.Path(), std::string(";create=1") + c.flags));
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(database->IsClient(), std::string(c.flags) != ";client=0");
    EXPECT_EQ(database->IsProxy(), std::string(c.flags) == ";proxy=1");
    sqlite3* mine = database->GetConnection();
    sqlite3* other = nullptr;
    std::thread([&] { other = database->GetConnection(); }).join();
    EXPECT_EQ(mine == other, c.shared);
    // Every handle may be reached from any thread (serialised mode).
    EXPECT_NE(sqlite3_db_mutex(mine), nullptr);
  }
}

// A database opened for reading only gives every handle, main file and blob file, first and
// later ones, a small page cache of a fixed size (in KiB, negative) and a memory map that holds
// the whole file as it was at the open, and opens it without SQLite's mutex (the exporter reads
// from one thread at a time); a writable one keeps its pages (a small cache for each of a
// context's blob handles), reads without a map and keeps the mutex.
TEST(SQLiteOpenTest, ReadOnlyHandlesHaveASmallPageCacheAndAMapOfTheFile) {
  KORVAN::Test::TempDir folder;
  KORVAN::Test::CManualClock clock;
  {
    auto writable = OpenDatabase(clock, ConnectionText(folder.Path()));
    ASSERT_NE(writable, nullptr);
    EXPECT_EQ(SQLiteTest::QueryInt(writable->GetConnection(), "PRAGMA cache_size"), 4000);
    EXPECT_EQ(SQLiteTest::QueryInt(writable->GetConnection(), "PRAGMA mmap_size"), 0);
    EXPECT_NE(sqlite3_db_mutex(writable->GetConnection()), nullptr);
    // A context's blob handles have caches of their own, each a small one.
    ASSERT_NE(writable->GetBlobConnection(nullptr), nullptr);
    EXPECT_EQ(SQLiteTest::QueryInt(writable->GetBlobConnection(nullptr), "PRAGMA cache_size"),
              -256);
  }
  // The flag is the factory's to read.
  std::unique_ptr<CDatabase> opened =
      CDatabase::CreateFromConnectionString(ConnectionText(folder.Path(), ";readonly=1"));
  auto* readOnly = dynamic_cast<CDatabaseSQLite*>(opened.get());
  ASSERT_NE(readOnly, nullptr);
  ASSERT_TRUE(readOnly->IsReadOnly());
  sqlite3* later = nullptr;
  std::thread([&] { later = readOnly->GetConnection(); }).join();
  // The main file's records are looked up for every revision; the blob file holds mostly data
  // read once.
  const struct {
    sqlite3* handle;
    int cacheSize;
  } handles[] = {{readOnly->GetConnection(), -2048},
                 {later, -2048},
                 {readOnly->GetBlobConnection(nullptr), -1024}};
  for (const auto& h : handles) {
    EXPECT_EQ(SQLiteTest::QueryInt(h.handle, "PRAGMA cache_size"), h.cacheSize);
    const auto fileSize = std::filesystem::file_size(sqlite3_db_filename(h.handle, "main"));
    ASSERT_GT(fileSize, 0u);
    EXPECT_GE(SQLiteTest::QueryInt(h.handle, "PRAGMA mmap_size"),
              static_cast<std::int64_t>(fileSize));
    EXPECT_EQ(sqlite3_db_mutex(h.handle), nullptr);
  }
}

// The programs' start (here the test main's RegisterBackEnds) sets SQLite up before its first
// use: it keeps no memory statistics, whose mutex would be taken on every allocation.
TEST(SQLiteOpenTest, TheLibraryKeepsNoMemoryStatistics) {
  KORVAN::Test::TempDir folder;
  KORVAN::Test::CManualClock clock;
  auto database = OpenDatabase(clock, ConnectionText(folder.Path()));
  ASSERT_NE(database, nullptr);
  ASSERT_GT(SQLiteTest::QueryInt(database->GetConnection(), "SELECT count(*) FROM sqlite_master"),
            0);
  sqlite3_int64 current = -1;
  sqlite3_int64 highest = -1;
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 0), SQLITE_OK);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(highest, 0);
}

// The revision data's read hold is taken by a read-only database where the blob file has locks:
// one whose log lies beside it, or one of the rollback-journal mode; without a log a
// write-ahead-log file is read without locks (immutable), and nothing is held. A writable
// database holds nothing across revisions: its readers keep no writer waiting anyway.
TEST(SQLiteOpenTest, ARevisionReadHoldIsTakenWhereTheBlobFileHasALock) {
  struct TCase {
    const char* name;
    const char* flags;
    bool logBeside;        // a write-ahead log beside the blob file
    bool rollbackJournal;  // the blob file is in the rollback-journal mode of earlier versions
    bool held;
  };
  const TCase cases[] = {
      {"writable", "", false, false, false},
      {"read-only, no log", ";readonly=1", false, false, false},
      {"read-only, with a log", ";readonly=1", true, false, true},
      {"read-only, rollback journal", ";readonly=1", false, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    KORVAN::Test::TempDir folder;
    KORVAN::Test::CManualClock clock;
    {
      auto writable = OpenDatabase(clock, ConnectionText(folder.Path()));
      ASSERT_NE(writable, nullptr);
      ASSERT_NE(writable->GetBlobConnection(nullptr), nullptr);
    }
    if (c.rollbackJournal)
      SQLiteTest::CPlainConnection(folder / "x_blob.db").Execute("PRAGMA journal_mode=DELETE");
    if (c.logBeside) std::fclose(std::fopen((folder / "x_blob.db-wal").c_str(), "w"));
    std::unique_ptr<CDatabase> database =
        CDatabase::CreateFromConnectionString(ConnectionText(folder.Path(), c.flags));
    ASSERT_NE(database, nullptr);
    {
      const CRevisionReadHold hold(*database);
      EXPECT_EQ(hold.IsHeld(), c.held);
      const CRevisionReadHold inner(*database);
      EXPECT_EQ(inner.IsHeld(), c.held);
    }
  }
}

// ---- handles ------------------------------------------------------------------------------

TEST_F(SQLiteDatabaseTest, AFifthIdleReadHandleAndAThirdIdleTransactionHandleAreClosed) {
  for (bool forTransaction : {false, true}) {
    std::vector<sqlite3*> handles;
    for (int i = 0; i < 5; ++i) handles.push_back(Database().AcquireHandle(forTransaction));
    for (sqlite3* handle : handles) Database().ReleaseHandle(handle, forTransaction);
  }
  EXPECT_EQ(Database().GetReadPoolCount(), CDatabaseSQLite::kReadPoolSize);
  EXPECT_EQ(Database().GetTransactionPoolCount(), CDatabaseSQLite::kTransactionPoolSize);
  // The pool gives back the handle released last.
  sqlite3* handle = Database().AcquireHandle(false);
  EXPECT_EQ(Database().GetReadPoolCount(), CDatabaseSQLite::kReadPoolSize - 1);
  Database().ReleaseHandle(handle, false);
  EXPECT_EQ(Database().AcquireHandle(false), handle);
  Database().ReleaseHandle(handle, false);
}

TEST_F(SQLiteDatabaseTest, TransactionHandlesHaveAPrivateCache) {
  // Two transaction handles in their own read transactions see only committed data, which a
  // shared cache would not guarantee; more directly, neither blocks the other's reads.
  sqlite3* first = Database().AcquireHandle(true);
  sqlite3* second = Database().AcquireHandle(true);
  ExecuteSQLite(first, "BEGIN IMMEDIATE");
  ExecuteSQLite(first, "CREATE TABLE t (x)");
  EXPECT_EQ(SQLiteTest::QueryInt(second, "SELECT COUNT(*) FROM sqlite_master WHERE name='t'"), 0);
  ExecuteSQLite(first, "COMMIT");
  EXPECT_EQ(SQLiteTest::QueryInt(second, "SELECT COUNT(*) FROM sqlite_master WHERE name='t'"), 1);
  Database().ReleaseHandle(first, true);
  Database().ReleaseHandle(second, true);
}

// A temporary table lives as long as its connection: it shows whether a context still has the
// same handle.
bool HasMarker(sqlite3* handle) {
  return SQLiteTest::QueryInt(handle,
                              "SELECT COUNT(*) FROM sqlite_temp_master WHERE name='marker'") == 1;
}

TEST_F(SQLiteDatabaseTest, HandlesSurviveOneRotationAndCloseAfterTwoWithoutUse) {
  auto rotate = [this] {
    m_clock.Advance(CDatabaseSQLite::kGenerationMs);
    Database().Housekeeping();
  };
  ExecuteSQLite(Database().GetConnection(), "CREATE TEMP TABLE marker (x)");
  ASSERT_TRUE(HasMarker(Database().GetConnection()));

  rotate();
  EXPECT_TRUE(Database().IsOpen());                    // open, although no context has asked since
  EXPECT_TRUE(HasMarker(Database().GetConnection()));  // asked again: the same handle

  rotate();  // used since the last rotation: kept
  rotate();  // not used since: closed
  EXPECT_FALSE(HasMarker(Database().GetConnection()));
  EXPECT_TRUE(Database().IsOpen());

  // Less than five minutes do not rotate.
  ExecuteSQLite(Database().GetConnection(), "CREATE TEMP TABLE marker (x)");
  m_clock.Advance(CDatabaseSQLite::kGenerationMs - 1);
  Database().Housekeeping();
  m_clock.Advance(1);
  Database().Housekeeping();
  EXPECT_TRUE(HasMarker(Database().GetConnection()));
}

// A context that works on its handle across rotations without asking for it again (a walk of
// rows, a check that reads for minutes on the handle it took once) keeps it open until that
// work ends; then it is closed like any handle left unused.
TEST_F(SQLiteDatabaseTest, AHandleStillWorkedOnOutlivesTheRotationsThatWouldCloseIt) {
  auto rotate = [this] {
    m_clock.Advance(CDatabaseSQLite::kGenerationMs);
    Database().Housekeeping();
  };
  sqlite3* handle = Database().GetConnection();
  SQLiteTest::Execute(handle, "CREATE TEMP TABLE marker (x); INSERT INTO marker VALUES (1), (2)");
  CSQLiteStatement walk(m_clock);
  walk.Prepare(nullptr, handle, "SELECT x FROM marker ORDER BY x");
  ASSERT_TRUE(walk.Step());

  for (int i = 0; i < 3; ++i) rotate();
  EXPECT_TRUE(HasMarker(handle));  // open, and nobody asked for it
  ASSERT_TRUE(walk.Step());
  EXPECT_EQ(walk.ColumnInt(0), 2);
  walk.Finalize();

  rotate();
  rotate();
  EXPECT_FALSE(HasMarker(Database().GetConnection()));
}

TEST_F(SQLiteDatabaseTest, ReleasingAnOwnerPoolsItsHandleAndClosesItsBlobHandle) {
  ExecuteSQLite(Database().GetConnection(), "CREATE TEMP TABLE marker (x)");
  sqlite3* blob = Database().GetBlobConnection(nullptr);
  ExecuteSQLite(blob, "CREATE TEMP TABLE marker (x)");
  const std::uint32_t pooled = Database().GetReadPoolCount();

  CDatabase::ReleaseConnectionOwner(GetOwnerThreadId());
  EXPECT_EQ(Database().GetReadPoolCount(), pooled + 1);
  EXPECT_FALSE(HasMarker(Database().GetBlobConnection(nullptr)));
  // The context's next handle is the pooled one.
  EXPECT_TRUE(HasMarker(Database().GetConnection()));
  // An owner without handles changes nothing.
  Database().ReleaseOwner(GetOwnerThreadId() + 1);
  EXPECT_TRUE(HasMarker(Database().GetConnection()));
}

TEST_F(SQLiteDatabaseTest, BlobHandlesOfEndedTransactionsServeTheNextOnes) {
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    ExecuteSQLite(Database().GetBlobConnection(&transaction), "CREATE TEMP TABLE marker (x)");
    transaction.Commit();
  }
  EXPECT_EQ(Database().GetTransactionBlobPoolCount(), 1u);
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    sqlite3* blob = Database().GetBlobConnection(&transaction);
    EXPECT_TRUE(HasMarker(blob));  // the committed transaction's handle
    EXPECT_EQ(Database().GetTransactionBlobPoolCount(), 0u);
    EXPECT_EQ(sqlite3_get_autocommit(blob), 0);  // its blob transaction begun anew
    // The transaction ends here without a commit: aborted.
  }
  EXPECT_EQ(Database().GetTransactionBlobPoolCount(), 1u);
  // The context's own blob handle is another.
  EXPECT_FALSE(HasMarker(Database().GetBlobConnection(nullptr)));
}

TEST_F(SQLiteDatabaseTest, FreeingAHandleFinalisesItsCachedStatements) {
  sqlite3* handle = Database().AcquireHandle(false);
  sqlite3* other = Database().GetConnection();
  const int owner = 0;
  for (sqlite3* h : {handle, other}) {
    CSQLiteStatement statement;
    statement.Prepare(nullptr, h, "SELECT 1");
    Database().CacheStatement(statement.Detach(), StatementKind::IteratorScan, 0, 0, 0, &owner);
  }
  ASSERT_TRUE(Database().DoesTableExist(nullptr, "korvan_schema_fields"));
  EXPECT_EQ(Database().GetCachedStatementCount(), 2u);
  Database().FreeDBHandle(handle);
  EXPECT_EQ(Database().GetCachedStatementCount(), 1u);
  constexpr StatementKind scanKind = StatementKind::IteratorScan;
  EXPECT_EQ(Database().FindCachedStatement(handle, scanKind, 0, 0, 0, &owner), nullptr);
  sqlite3_stmt* kept = Database().FindCachedStatement(other, scanKind, 0, 0, 0, &owner);
  ASSERT_NE(kept, nullptr);
  Database().CacheStatement(kept, StatementKind::IteratorScan, 0, 0, 0, &owner);
  Database().DropCachedStatements(&owner);
  EXPECT_EQ(Database().GetCachedStatementCount(), 0u);
}

TEST_F(SQLiteDatabaseTest, TellsWhichTablesExistInEitherFile) {
  EXPECT_TRUE(Database().DoesTableExist(nullptr, "korvan_schema_indexes"));
  EXPECT_FALSE(Database().DoesTableExist(nullptr, "t"));
  EXPECT_FALSE(Database().DoesTableExist(nullptr, ""));
  ExecuteSQLite(Database().GetConnection(), "CREATE TABLE t (x)");
  EXPECT_TRUE(Database().DoesTableExist(nullptr, "t"));
  EXPECT_FALSE(Database().DoesBlobTableExist(nullptr, "t"));
  ExecuteSQLite(Database().GetBlobConnection(nullptr), "CREATE TABLE b (x)");
  EXPECT_TRUE(Database().DoesBlobTableExist(nullptr, "b"));
  EXPECT_FALSE(Database().DoesTableExist(nullptr, "b"));
  // Inside a transaction: its own handle sees its own tables.
  CTransaction transaction(Database(), 60000);
  ExecuteSQLite(Database().GetHandle(&transaction), "CREATE TABLE u (x)");
  EXPECT_TRUE(Database().DoesTableExist(&transaction, "u"));
  EXPECT_FALSE(Database().DoesTableExist(nullptr, "u"));
  ExecuteSQLite(Database().GetBlobConnection(&transaction), "CREATE TABLE c (x)");
  EXPECT_TRUE(Database().DoesBlobTableExist(&transaction, "c"));
}

// ---- detach -------------------------------------------------------------------------------

TEST_F(SQLiteDatabaseTest, DetachRefusesWhileReadersAreActiveAndHoldsUntilReattach) {
  Database().AddActiveReader();
  EXPECT_EQ(ErrorOf([&] { Database().Detach(); }),
            "[<none>] Unable to detach from database - queries still active");
  EXPECT_FALSE(Database().IsDetached());
  Database().ReleaseActiveReader();

  std::vector<std::string> trace;
  VCM::CTrace::SetTraceMask(VCM::traceDB);
  VCM::CTrace::SetDebugOutput([&](std::string_view line) { trace.emplace_back(line); });
  Database().Detach();
  VCM::CTrace::ResetForTesting();
  EXPECT_TRUE(Database().IsDetached());
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_NE(trace[0].find("Signalling database '" + MainFile().string() +
                          "' to detach (detach time is 0)\n"),
            std::string::npos);
  EXPECT_TRUE(Database().IsOpen());
  EXPECT_EQ(Database().GetChangeCounter(), 0u);
  EXPECT_TRUE(Database().ReAttach());
  EXPECT_FALSE(Database().IsDetached());
}

// ---- housekeeping: ANALYZE and the record cache --------------------------------------------

TEST_F(SQLiteDatabaseTest, AnalyzeRunsOncePerDayInTheFourOClockHour) {
  const wxDateTime start(2, wxDateTime::Mar, 2026, 3, 59, 0);
  m_clock.SetWallStart(start - wxTimeSpan::Milliseconds(m_clock.MonotonicMilliseconds()));
  CPlainConnection inspect(MainFile());
  // ANALYZE writes statistics of tables that have rows.
  inspect.Execute("CREATE TABLE t (x PRIMARY KEY); INSERT INTO t VALUES (1), (2)");
  auto statistics = [&] {
    return inspect.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE name='sqlite_stat1'") == 0
               ? -1
               : inspect.QueryInt("SELECT COUNT(*) FROM sqlite_stat1");
  };
  auto at = [&](int day, int hour, int minute) {
    const wxDateTime when(static_cast<wxDateTime::wxDateTime_t>(day), wxDateTime::Mar, 2026,
                          static_cast<wxDateTime::wxDateTime_t>(hour),
                          static_cast<wxDateTime::wxDateTime_t>(minute), 0);
    m_clock.Advance((when - m_clock.Now()).GetMilliseconds().GetValue());
    Database().Housekeeping();
  };

  at(2, 3, 59);
  EXPECT_EQ(statistics(), -1);  // not yet four o'clock
  at(2, 4, 0);
  ASSERT_GT(statistics(), 0);
  inspect.Execute("DELETE FROM sqlite_stat1");
  at(2, 4, 59);
  EXPECT_EQ(statistics(), 0);  // once a day
  at(3, 3, 0);
  at(3, 5, 0);
  EXPECT_EQ(statistics(), 0);  // only in the four o'clock hour
  at(4, 4, 30);
  EXPECT_GT(statistics(), 0);  // the next day's
  EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 0);
}

// A connection of its own reading from before a commit keeps the checkpoint from completing:
// the record cache goes off, and housekeeping switches it on once a checkpoint completes.
TEST_F(SQLiteDatabaseTest, IncompleteCheckpointSwitchesTheRecordCacheOffUntilHousekeeping) {
  ExecuteSQLite(Database().GetConnection(), "CREATE TABLE t (x)");
  EXPECT_TRUE(Database().IsRecordCacheOn());
  {
    CTransaction transaction(Database(), 60000);
    ExecuteSQLite(Database().GetHandle(&transaction), "INSERT INTO t VALUES (1)");
    transaction.Commit();
  }
  EXPECT_TRUE(Database().IsRecordCacheOn());  // the checkpoint completed

  CPlainConnection reader(MainFile());
  reader.Execute("BEGIN");
  EXPECT_EQ(reader.QueryInt("SELECT COUNT(*) FROM t"), 1);
  {
    CTransaction transaction(Database(), 60000);
    ExecuteSQLite(Database().GetHandle(&transaction), "INSERT INTO t VALUES (2)");
    transaction.Commit();
  }
  EXPECT_FALSE(Database().IsRecordCacheOn());
  Database().Housekeeping();
  EXPECT_FALSE(Database().IsRecordCacheOn());  // the reader still holds the old state
  reader.Execute("COMMIT");
  Database().Housekeeping();
  EXPECT_TRUE(Database().IsRecordCacheOn());
}

// ---- transaction lock ---------------------------------------------------------------------

TEST_F(SQLiteDatabaseTest, BackupWaitsAMinuteForAnOpenTransactionThenGivesUp) {
  CTransaction transaction(Database(), 60000);
  ASSERT_TRUE(Database().HasActiveTransactions());
  const std::int64_t start = m_clock.MonotonicMilliseconds();
  EXPECT_FALSE(Database().BeginBackup());
  const std::int64_t waited = m_clock.MonotonicMilliseconds() - start;
  EXPECT_GT(waited, 60000);
  EXPECT_LE(waited, 61000);
  EXPECT_FALSE(Database().IsBackupActive());
  EXPECT_FALSE(Database().EndBackup());
}

TEST_F(SQLiteDatabaseTest, BackupGetsInOnceTheLastTransactionEnds) {
  auto transaction = std::make_unique<CTransaction>(Database(), 60000);
  int sleeps = 0;
  m_clock.SetSleepHook([&](std::uint32_t milliseconds) {
    EXPECT_EQ(milliseconds, CTransactionLockSQLite::kLockSleepMs);
    if (++sleeps == 5) transaction->Commit();
  });
  EXPECT_TRUE(Database().BeginBackup());
  m_clock.SetSleepHook(nullptr);
  EXPECT_EQ(sleeps, 5);
  EXPECT_TRUE(Database().IsBackupActive());
  EXPECT_FALSE(Database().BeginBackup());  // held already: at once
  EXPECT_EQ(sleeps, 5);

  // No transaction begins while the backup holds the database.
  const std::int64_t start = m_clock.MonotonicMilliseconds();
  EXPECT_EQ(ErrorOf([&] { CTransaction blocked(Database(), 5000); }),
            "(timeout) [<none>] Timeout waiting for transaction lock to finish");
  EXPECT_GT(m_clock.MonotonicMilliseconds() - start, 5000);
  EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 0);
  EXPECT_EQ(Database().GetTransactionPoolCount(), 1u);  // the handle went back

  EXPECT_TRUE(Database().EndBackup());
  EXPECT_FALSE(Database().EndBackup());
  CTransaction free(Database(), 5000);
  EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 1);
}

// Exclusive use taken for a request owner (a client connection) ends only with that owner's
// later requests: a new transaction of the same owner fails at once, with the error its wait
// would end in. Other owners, and work outside a request (owner 0), wait as before.
TEST_F(SQLiteDatabaseTest, ATransactionOfTheExclusiveHoldersOwnerFailsAtOnce) {
  struct TCase {
    const char* name;
    bool byUpgrade;  // else a backup
    std::uint64_t holder;
    std::uint64_t caller;
    int sleeps;
  };
  const TCase cases[] = {
      {"same owner, upgrade", true, 7, 7, 0},
      {"same owner, backup", false, 7, 7, 0},
      {"other owner", true, 7, 8, 6},
      {"caller outside a request", true, 7, 0, 6},
      {"holder outside a request", false, 0, 7, 6},
      {"both outside a request", true, 0, 0, 6},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CTransaction> holder;
    {
      const VCM::CRequestOwnerScope owner(c.holder);
      if (c.byUpgrade) {
        holder = std::make_unique<CTransaction>(Database(), 60000);
        ASSERT_TRUE(holder->GetPeer()->SetExclusive(true, 1000));
      } else {
        ASSERT_TRUE(Database().BeginBackup());
      }
    }
    int sleeps = 0;
    m_clock.SetSleepHook([&](std::uint32_t) { ++sleeps; });
    {
      const VCM::CRequestOwnerScope owner(c.caller);
      EXPECT_EQ(ErrorOf([&] { CTransaction blocked(Database(), 5000); }),
                "(timeout) [<none>] Timeout waiting for transaction lock to finish");
    }
    m_clock.SetSleepHook(nullptr);
    EXPECT_EQ(sleeps, c.sleeps);
    if (c.byUpgrade)
      holder->Commit();
    else
      EXPECT_TRUE(Database().EndBackup());
    EXPECT_FALSE(Database().IsBackupActive());
    EXPECT_EQ(Database().GetTransactionLock().GetOpenTransactions(), 0);
  }
}

// A transaction that passed the lock and still waits for its BEGIN counts for a backup.
TEST_F(SQLiteDatabaseTest, BackupWaitsForATransactionStillBeginning) {
  Database().GetTransactionLock().BeginShared(1000);
  EXPECT_FALSE(Database().HasActiveTransactions());
  EXPECT_FALSE(Database().BeginBackup());
  Database().GetTransactionLock().CancelShared();
  EXPECT_TRUE(Database().BeginBackup());
  EXPECT_TRUE(Database().EndBackup());
}

// ---- the dump's catalogue walk ------------------------------------------------------------

class ExportWalkTest : public SQLiteDatabaseTest {
 protected:
  void SetUp() override {
    SQLiteDatabaseTest::SetUp();
    Execute(
        "INSERT INTO korvan_schema_tables VALUES ('items', 0, 1), ('blobs', 1, 0), "
        "('plain', 0, 0);"
        "INSERT INTO korvan_schema_fields VALUES ('items', 0, 'ID', 3, 0), "
        "('items', 2, 'Note', 4, 2097153), ('items', 1, 'Name', 5, 0), "
        "('plain', 0, 'Key', 3, 0);"
        "INSERT INTO korvan_schema_indexes (tbname, indexno, duplicates, fldcount, fld0, fld1) "
        "VALUES ('items', 1, 1, 2, 1, 0), ('items', 0, 0, 1, 0, NULL);"
        "CREATE TABLE items (ID INTEGER PRIMARY KEY, Name, Note);"
        "INSERT INTO items VALUES (5, 'a', ''), (9, 'b', '');");
  }
  void Execute(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(Database().GetConnection(), sql.c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // Every table listed comes with an export peer (all of these have fields); none after the last.
  bool Next() {
    CTableExportPeer* peer = reinterpret_cast<CTableExportPeer*>(1);
    const bool found =
        Database().GetNextExportTable(m_state, m_name, m_binary, peer, m_fields, m_indexes);
    const std::unique_ptr<CTableExportPeer> owned(found ? peer : nullptr);
    EXPECT_EQ(peer != nullptr, found);
    return found;
  }
  TExportCursor& Cursor() { return *static_cast<TExportCursor*>(m_state); }

  void* m_state = nullptr;
  std::string m_name;
  bool m_binary = false;
  CArray<TSchemaField> m_fields;
  CArray<TSchemaIndex> m_indexes;
};

TEST_F(ExportWalkTest, WalksTheCatalogueInNameOrder) {
  ASSERT_TRUE(Next());
  EXPECT_EQ(m_name, "blobs");
  EXPECT_TRUE(m_binary);
  EXPECT_EQ(m_fields.GetCount(), 0);
  EXPECT_EQ(m_indexes.GetCount(), 0);
  EXPECT_FALSE(Cursor().AutoIncrement);

  ASSERT_TRUE(Next());
  EXPECT_EQ(m_name, "items");
  EXPECT_FALSE(m_binary);
  ASSERT_EQ(m_fields.GetCount(), 3);
  EXPECT_EQ(m_fields[0].Name, "ID");
  EXPECT_EQ(m_fields[0].Type, FieldType::UInt32);
  EXPECT_EQ(m_fields[1].Name, "Name");
  EXPECT_EQ(m_fields[1].Type, FieldType::String2);
  EXPECT_EQ(m_fields[2].Name, "Note");
  EXPECT_EQ(m_fields[2].Options, 0x200001u);  // options above 16 bits kept
  ASSERT_EQ(m_indexes.GetCount(), 2);
  EXPECT_EQ(m_indexes[0].Duplicates, 0);
  ASSERT_EQ(m_indexes[0].Fields.GetCount(), 1);
  EXPECT_EQ(m_indexes[0].Fields[0], 0);
  EXPECT_EQ(m_indexes[1].Duplicates, 1);
  ASSERT_EQ(m_indexes[1].Fields.GetCount(), 2);
  EXPECT_EQ(m_indexes[1].Fields[0], 1);
  EXPECT_EQ(m_indexes[1].Fields[1], 0);
  EXPECT_TRUE(Cursor().AutoIncrement);
  EXPECT_EQ(Cursor().HighestKey, 9u);
  ASSERT_EQ(Cursor().KeyFields.GetCount(), 1);
  EXPECT_EQ(Cursor().KeyFields[0], 0);

  ASSERT_TRUE(Next());
  EXPECT_EQ(m_name, "plain");
  EXPECT_EQ(m_fields.GetCount(), 1);
  EXPECT_EQ(m_indexes.GetCount(), 0);
  EXPECT_EQ(Cursor().KeyFields.GetCount(), 0);
  EXPECT_EQ(Cursor().HighestKey, 0u);

  EXPECT_FALSE(Next());
  EXPECT_EQ(m_state, nullptr);
  // A new walk starts over.
  ASSERT_TRUE(Next());
  EXPECT_EQ(m_name, "blobs");
  delete static_cast<TExportCursor*>(m_state);
}

TEST_F(ExportWalkTest, EmptyAutoIncrementTableHasHighestKeyZero) {
  Execute("DELETE FROM items; DELETE FROM korvan_schema_tables WHERE name <> 'items'");
  ASSERT_TRUE(Next());
  EXPECT_EQ(Cursor().HighestKey, 0u);
  EXPECT_FALSE(Next());
}

TEST_F(ExportWalkTest, DamagedCatalogueRowsAreRefused) {
  Execute(
      "DELETE FROM korvan_schema_tables WHERE name <> 'items';"
      "UPDATE korvan_schema_indexes SET fldcount = 9 WHERE indexno = 1");
  EXPECT_EQ(ErrorOf([&] { Next(); }), "[items] Invalid key field count 9 in the schema catalogue");
  delete static_cast<TExportCursor*>(m_state);
  m_state = nullptr;

  Execute("UPDATE korvan_schema_indexes SET fldcount = 1; DELETE FROM korvan_schema_fields");
  EXPECT_THROW(Next(), EArrayIndexOutOfRange);  // auto-increment without fields
  delete static_cast<TExportCursor*>(m_state);
}

// ---- the remaining operations -------------------------------------------------------------

TEST_F(SQLiteDatabaseTest, FileTimeIsTheMainFilesInWholeSeconds) {
  timespec time{};
  ASSERT_TRUE(Database().GetFileTime(time));
  EXPECT_EQ(time.tv_nsec, 0);
  const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(MainFile()));
  EXPECT_EQ(time.tv_sec,
            std::chrono::duration_cast<std::chrono::seconds>(modified.time_since_epoch()).count());
  fs::remove(MainFile());
  timespec unchanged{12, 0};
  EXPECT_FALSE(Database().GetFileTime(unchanged));
  EXPECT_EQ(unchanged.tv_sec, 12);
}

TEST_F(SQLiteDatabaseTest, AnswersTheConstantsOfADatabaseWithoutLogOrBackup) {
  wxDateTime start;
  EXPECT_EQ(Database().AbortIdleTransactions(start), 0);
  EXPECT_FALSE(Database().IsLogTruncationDue());
  EXPECT_FALSE(Database().TruncateLog(1));
  EXPECT_FALSE(Database().IsLogDisabled());
  EXPECT_FALSE(Database().Backup("/nowhere", 1, 1));
  EXPECT_EQ(Database().GetLogSerialNo(), 1u);
  EXPECT_TRUE(Database().IsAvailable());
}

}  // namespace
}  // namespace KORVAN::VDB
