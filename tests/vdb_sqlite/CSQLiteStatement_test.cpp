/*
 * Checks the wrapper around a prepared SQLite statement on a real database file: binding record
 * fields, stepping, reading columns back and turning SQLite errors into exceptions. Most tests
 * write a record through Insert and then either read it back as a record or look at the raw column
 * values, so a mistake made the same way in both directions still shows. Others select literals to
 * feed the reader damaged or odd values without touching the table. The last group holds a write
 * lock on a second connection and follows the retries on a manual clock, so no real time has to
 * pass.
 */
#include "vdb_sqlite/CSQLiteStatement.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "support/CManualClock.h"
#include "support/CStubDatabase.h"
#include "support/CStubTablePeer.h"
#include "support/ContractTable.h"
#include "support/TempDir.h"
#include "vcm/CTrace.h"
#include "vcm/DateTime.h"
#include "vcm/Exceptions.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"
#include "vdb/tables/CatalogueChecks.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {
namespace {

namespace KT = KORVAN::Test;
namespace VT = KORVAN::VDB::Test;
using VT::CContractTable;
using VT::TContractRecord;

// One column per contract field, without declared types, so that each value keeps the storage
// class it was bound with; column i is field i.
std::string CreateContractTableSql() {
  std::string sql = "CREATE TABLE t (";
  for (int i = 0; i < VT::kContractFieldCount; ++i) {
    sql += (i ? ",c" : "c") + std::to_string(i);
  }
  // The key on c0, the record's Id, makes a second insert of the same Id fail. As the column is
  // not declared INTEGER, SQLite does not turn it into the rowid and accepts NULL in it, which the
  // insert of a null record needs.
  return sql + ", PRIMARY KEY (c0))";
}

std::string InsertSql() {
  std::string sql = "INSERT INTO t VALUES (";
  for (int i = 0; i < VT::kContractFieldCount; ++i) sql += i ? ",?" : "?";
  return sql + ")";
}

std::vector<std::uint8_t> BlobBytes(std::span<const std::uint8_t> blob) {
  return {blob.begin(), blob.end()};
}

// The accessors are called on a copy, so the caller's listing can be const and stays as it is.
template <typename Listing>
std::vector<std::uint8_t> ListingBytes(const Listing& listing) {
  Listing copy(listing);
  return std::vector<std::uint8_t>(copy.GetData(), copy.GetData() + copy.GetLength());
}

// Tables open on it get a peer that names them, as errors report the table's name.
class CNamingDatabase : public VT::CStubDatabase {
 public:
  class CNamedPeer : public VT::CStubTablePeer {
   public:
    using CStubTablePeer::CStubTablePeer;
    std::string GetName() const override { return CContractTable::kName; }
  };
  CTablePeer* CreateTablePeer(CTable& table) override { return new CNamedPeer(table); }
};

// Gives each test a fresh database file with an empty table t. It is a file and not an in-memory
// database, so that the locking tests can open a second connection to the same data.
class SQLiteStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_table.Open());
    ASSERT_EQ(sqlite3_open_v2((m_folder / "s.db").c_str(), &m_handle,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    ExecuteSQLite(m_handle, CreateContractTableSql(), nullptr, m_clock);
  }
  // sqlite3_close refuses a handle that still has unfinalised statements, so this also checks that
  // each CSQLiteStatement of the test released its statement when it went out of scope, after an
  // exception too.
  void TearDown() override { EXPECT_EQ(sqlite3_close(m_handle), SQLITE_OK); }

  FieldType TypeOf(int field) const { return m_table.GetFields()[field].Type; }

  // A null `record` binds NULL to every column. SQLite numbers parameters from 1 and fields count
  // from 0, so field i goes to parameter i + 1. An INSERT yields no row, so its one Step answers
  // false and leaves the statement done.
  void Insert(const TContractRecord* record) {
    CSQLiteStatement insert(m_clock);
    insert.Prepare(&m_table, m_handle, InsertSql());
    for (int i = 0; i < VT::kContractFieldCount; ++i) {
      insert.BindParameter(i + 1, TypeOf(i), record, i);
    }
    EXPECT_FALSE(insert.Step());
    EXPECT_TRUE(insert.IsDone());
  }

  // Reads the single row's columns into `record`, field by field.
  void ReadBack(TContractRecord& record) {
    CSQLiteStatement select(m_clock);
    select.Prepare(&m_table, m_handle, "SELECT * FROM t");
    ASSERT_TRUE(select.Step());
    // SELECT * gives the columns in the order of the table, which is the order of the fields, so
    // `i` serves as both column and field number.
    for (int i = 0; i < VT::kContractFieldCount; ++i) select.GetColumn(i, TypeOf(i), record, i);
  }

  // Runs `sql` (which yields one row of one value) and reads it as field `field`.
  void ReadValue(const std::string& sql, int field, TContractRecord& record) {
    CSQLiteStatement select(m_clock);
    select.Prepare(&m_table, m_handle, sql);
    ASSERT_TRUE(select.Step());
    select.GetColumn(0, TypeOf(field), record, field);
  }

  KT::TempDir m_folder;
  KT::CManualClock m_clock;
  CNamingDatabase m_database;
  // Refers to m_database, so it has to be declared after it: members are constructed in this order
  // and destroyed in the reverse one.
  CContractTable m_table{m_database};
  sqlite3* m_handle = nullptr;
};

// A record with the values the stored-form checks look at.
TContractRecord FullRecord() {
  TContractRecord full;
  full.Id = 0xFFFFFFFF;
  full.Flag = true;
  full.Numbers.Add(1);
  full.Numbers.Add(0xFFFFFFFF);
  // Bytes 1, 2, 3 and so on are all different, so a shifted or reversed hash would not compare
  // equal.
  for (std::size_t i = 0; i < full.Hash.size(); ++i)
    full.Hash[i] = static_cast<std::uint8_t>(i + 1);
  full.Listing.Add("alpha", 5);
  full.Listing.Add("Beta", 6);
  full.Stamp = VCM::MakeDateTimeUTC(2021, 5, 6, 12, 34, 56, 0);
  full.Path.SetPath("src/lib/main.c");
  return full;
}

TEST_F(SQLiteStatementTest, EveryFieldTypeBindsAndReadsBack) {
  const TFieldEntry* fields = m_table.GetFields();
  for (std::uint32_t seed : {1u, 0xFFFFFF00u}) {
    SCOPED_TRACE(seed);
    // ReadBack takes the first row it gets, so the row of the previous seed has to go before the
    // next one is written.
    ExecuteSQLite(m_handle, "DELETE FROM t", nullptr, m_clock);
    TContractRecord written;
    VT::FillEveryField(fields, written, seed);
    Insert(&written);
    TContractRecord read;
    ReadBack(read);
    VT::TruncateDatesToSeconds(fields, written);  // dates are kept to the second
    VT::ExpectSameFields(fields, written, read, "read back");
  }
}

// The column values themselves, as other programs reading the file see them.
TEST_F(SQLiteStatementTest, ColumnsHoldTheStoredForms) {
  const TContractRecord full = FullRecord();
  Insert(&full);
  CSQLiteStatement select(m_clock);
  // The numbers passed to the Column calls below count within this list, not within the table: 2
  // is c12, the stamp, and 5 is c11, the listing.
  select.Prepare(nullptr, m_handle, "SELECT c0, c3, c12, c13, c8, c11, c10, c15 FROM t");
  ASSERT_TRUE(select.Step());
  EXPECT_EQ(select.ColumnInt64(0), -1);  // 32-bit unsigned stored as the signed value
  EXPECT_EQ(select.ColumnInt64(1), 1);
  EXPECT_EQ(select.ColumnText(2), "2021-05-06T12:34:56");
  EXPECT_EQ(select.ColumnText(3), "\\src\\lib\\main.c");
  // Array: empty 8-byte header, big-endian count and values.
  EXPECT_EQ(BlobBytes(select.ColumnBlob(4)),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0,    0,    0,    0,
                                       0, 2, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Directory data: empty header, 32-bit big-endian length, the listing's bytes.
  std::vector<std::uint8_t> listing{0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> listingBytes = ListingBytes(full.Listing);
  const auto n = static_cast<std::uint32_t>(listingBytes.size());
  // Highest byte first: the shifts are 24, 16, 8 and 0, and each cast keeps the low 8 bits. A
  // length of 300 (0x12C) would give 0, 0, 1, 0x2C.
  for (int shift = 24; shift >= 0; shift -= 8)
    listing.push_back(static_cast<std::uint8_t>(n >> shift));
  listing.insert(listing.end(), listingBytes.begin(), listingBytes.end());
  EXPECT_EQ(BlobBytes(select.ColumnBlob(5)), listing);
  EXPECT_EQ(BlobBytes(select.ColumnBlob(6)),
            std::vector<std::uint8_t>(full.Hash.begin(), full.Hash.end()));
  // FullRecord does not set the field behind c15; it is still stored at its full size of 20 bytes.
  EXPECT_EQ(select.ColumnBlob(7).size(), 20u);
}

TEST_F(SQLiteStatementTest, NullRecordBindsNullForEveryType) {
  Insert(nullptr);
  CSQLiteStatement select(m_clock);
  // The raw columns are checked because ReadBack would throw here: a NULL in the hash column is
  // refused as a blob of the wrong size.
  select.Prepare(nullptr, m_handle, "SELECT * FROM t");
  ASSERT_TRUE(select.Step());
  for (int i = 0; i < VT::kContractFieldCount; ++i) {
    EXPECT_TRUE(select.ColumnIsNull(i)) << "field " << i;
  }
}

// Empty values bind as empty values, not as NULL, and read back empty.
TEST_F(SQLiteStatementTest, EmptyRecordReadsBackEmpty) {
  TContractRecord empty;
  Insert(&empty);
  CSQLiteStatement select(m_clock);
  // typeof tells an empty blob from NULL. The two are easily mixed up, since sqlite3_bind_blob
  // binds NULL when it is given a null pointer, even with a length of 0.
  select.Prepare(nullptr, m_handle, "SELECT typeof(c9), typeof(c14) FROM t");
  ASSERT_TRUE(select.Step());
  EXPECT_EQ(select.ColumnText(0), "blob");
  EXPECT_EQ(select.ColumnText(1), "blob");
  // Numbers, Path and Stamp hold values before the read, so a read that skipped empty columns
  // would leave them behind and fail below.
  TContractRecord read = FullRecord();
  ReadBack(read);
  EXPECT_EQ(read.Numbers.GetCount(), 0);
  EXPECT_EQ(read.Data.GetLength(), 0u);
  EXPECT_EQ(read.Properties.GetLength(), 0);
  EXPECT_EQ(read.Integrations.GetCount(), 0);
  EXPECT_EQ(read.Path.GetCount(), 0u);
  EXPECT_FALSE(read.Stamp.IsValid());
}

TEST_F(SQLiteStatementTest, DateRoundTripsToTheSecond) {
  TContractRecord record;
  // The last day of February in a leap year, with 999 ms: the fraction has to be cut off, as
  // rounding would give 23:59:59.
  record.Stamp = VCM::MakeDateTimeUTC(2024, 2, 29, 23, 59, 58, 999);
  Insert(&record);
  TContractRecord read;
  ReadBack(read);
  EXPECT_EQ(DateToMilliseconds(read.Stamp),
            DateToMilliseconds(VCM::MakeDateTimeUTC(2024, 2, 29, 23, 59, 58, 0)));
}

// A date column that holds no date leaves no earlier value in the member: the unset date's own
// text, garbage, NULL, a day that does not exist, and a date a second outside the years a record
// holds (the first and last second of those years read as they are). A date alone, or one
// written without leading zeros, reads as the date it is.
TEST_F(SQLiteStatementTest, DateTextsThatAreNoDateReadAsUnset) {
  const struct {
    const char* sql;
    std::int64_t expected;
  } cases[] = {
      {"SELECT '0070-01-01T00:00:00'", kUnsetDate},
      {"SELECT 'not a date'", kUnsetDate},
      {"SELECT NULL", kUnsetDate},
      {"SELECT '2020-03-04'", DateToMilliseconds(VCM::MakeDateTimeUTC(2020, 3, 4, 0, 0, 0, 0))},
      {"SELECT '1899-12-31T23:59:59'", kUnsetDate},
      {"SELECT '1900-01-01T00:00:00'",
       DateToMilliseconds(VCM::MakeDateTimeUTC(1900, 1, 1, 0, 0, 0, 0))},
      {"SELECT '2200-12-31T23:59:59'",
       DateToMilliseconds(VCM::MakeDateTimeUTC(2200, 12, 31, 23, 59, 59, 0))},
      {"SELECT '2201-01-01T00:00:00'", kUnsetDate},
      // A day or month that does not exist, in the written form; a form without leading zeros.
      {"SELECT '2021-02-29T12:00:00'", kUnsetDate},
      {"SELECT '2021-13-01T00:00:00'", kUnsetDate},
      {"SELECT '2021-1-5T1:2:3'", DateToMilliseconds(VCM::MakeDateTimeUTC(2021, 1, 5, 1, 2, 3, 0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TContractRecord record;
    // A valid date beforehand, so that a case expecting kUnsetDate passes only if the read really
    // overwrites the member.
    record.Stamp = VCM::MakeDateTimeUTC(2000, 1, 1, 0, 0, 0, 0);
    ReadValue(c.sql, VT::kFieldStamp, record);
    EXPECT_EQ(DateToMilliseconds(record.Stamp), c.expected);
  }
  // The unset date written and read back.
  TContractRecord unset;
  // The cases above select literals and leave t empty, so this is the row that ReadBack finds.
  Insert(&unset);
  TContractRecord read;
  read.Stamp = VCM::MakeDateTimeUTC(2000, 1, 1, 0, 0, 0, 0);
  ReadBack(read);
  EXPECT_FALSE(read.Stamp.IsValid());
}

TEST_F(SQLiteStatementTest, FixedSizeBlobsOfAnotherSizeAreRefused) {
  const struct {
    const char* sql;
    int field;
    const char* message;
  } cases[] = {
      {"SELECT zeroblob(19)", VT::kFieldHash, "Invalid data size for SHA1 column"},
      {"SELECT zeroblob(21)", VT::kFieldHash, "Invalid data size for SHA1 column"},
      {"SELECT NULL", VT::kFieldHash, "Invalid data size for SHA1 column"},
      {"SELECT zeroblob(19)", VT::kFieldOwner, "Invalid data size for identity column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TContractRecord record;
    try {
      ReadValue(c.sql, c.field, record);
      ADD_FAILURE() << "no exception";
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(error.GetMessage(), c.message);
      // The name comes from CNamedPeer, by way of the table handed to Prepare.
      EXPECT_EQ(error.GetTableName(), CContractTable::kName);
    }
  }
}

// Blob-encoded values from a damaged file: too short for the header, a count that lies, a
// length that lies.
TEST_F(SQLiteStatementTest, DamagedEncodedBlobsThrowCorruption) {
  // In order: 3 bytes where the header takes 8; a header without a count; a count of 5 followed by
  // one value; a count of 0xFFFFFFFF followed by nothing; a listing length of 0x40 (64) followed
  // by 2 bytes; a count of 3 followed by only 8 bytes. Each has to end in an exception before
  // anything past the blob is read.
  const struct {
    const char* sql;
    int field;
  } cases[] = {
      {"SELECT x'000000'", VT::kFieldNumbers},
      {"SELECT x'0000000000000000'", VT::kFieldNumbers},
      {"SELECT x'00000000000000000000000500000001'", VT::kFieldNumbers},
      {"SELECT x'0000000000000000FFFFFFFF'", VT::kFieldNumbers},
      {"SELECT x'0000000000000000000000400102'", VT::kFieldListing},
      {"SELECT x'0000000000000000000000030000000100000002'", VT::kFieldIntegrations},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    TContractRecord record;
    EXPECT_THROW(ReadValue(c.sql, c.field, record), VCM::EBufferCorruption);
  }
}

TEST_F(SQLiteStatementTest, TypesWithoutMemberAreRefused) {
  TContractRecord record;
  CSQLiteStatement select(m_clock);
  select.Prepare(&m_table, m_handle, "SELECT 1");
  ASSERT_TRUE(select.Step());
  // The row holds a plain 1 and field 0 exists, so only the type can be the reason for the error.
  for (FieldType type : {FieldType::Reserved17, FieldType::Reserved18, FieldType{19}}) {
    try {
      select.GetColumn(0, type, record, 0);
      ADD_FAILURE() << "no exception";
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(error.GetMessage(), "Invalid column type");
    }
  }
  CSQLiteStatement insert(m_clock);
  // One placeholder makes parameter 1 valid, so here too the type alone is at fault.
  insert.Prepare(&m_table, m_handle, "SELECT ?");
  for (FieldType type : {FieldType::Reserved17, FieldType::Reserved18, FieldType{19}}) {
    try {
      insert.BindParameter(1, type, &record, 0);
      ADD_FAILURE() << "no exception";
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(error.GetMessage(), "Invalid column type for parameter");
    }
  }
}

TEST_F(SQLiteStatementTest, DuplicateKeyThrowsDuplicateKeyNamingTheTable) {
  TContractRecord record;
  record.Id = 5;
  Insert(&record);
  try {
    // The same Id gives the same c0, so the primary key rejects the row when Insert steps. The
    // exception leaves Insert and destroys its local statement on the way.
    Insert(&record);
    ADD_FAILURE() << "no exception";
  } catch (const EDuplicateKey& error) {
    EXPECT_EQ(error.GetMessage(), "Constraint violation (duplicate key?)");
    EXPECT_EQ(error.GetTableName(), CContractTable::kName);
  }
}

TEST_F(SQLiteStatementTest, ErrorsCarrySQLiteMessageAndTable) {
  CSQLiteStatement statement(m_clock);
  try {
    statement.Prepare(&m_table, m_handle, "SELECT * FROM missing_table");
    ADD_FAILURE() << "no exception";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetMessage(), "no such table: missing_table");
    EXPECT_EQ(error.GetTableName(), CContractTable::kName);
  }
  // The failure came while compiling the SQL, so the object holds no statement and can be prepared
  // again below.
  EXPECT_FALSE(statement.IsPrepared());
  try {
    statement.Prepare(nullptr, m_handle, "SELECT abs(-9223372036854775808)");
    statement.Step();
    ADD_FAILURE() << "no exception";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetMessage(), "integer overflow");
    EXPECT_EQ(error.GetTableName(), "<none>");
  }
}

TEST_F(SQLiteStatementTest, StepAnswersRowsThenDoneAndResetStartsOver) {
  ExecuteSQLite(m_handle, "INSERT INTO t (c0) VALUES (1), (2)", nullptr, m_clock);
  CSQLiteStatement select(m_clock);
  select.Prepare(nullptr, m_handle, "SELECT c0 FROM t ORDER BY c0");
  EXPECT_FALSE(select.IsStepped());
  ASSERT_TRUE(select.Step());
  EXPECT_EQ(select.ColumnInt(0), 1);
  ASSERT_TRUE(select.Step());
  // Both rows are used up, so the third step answers false; only now is the statement done.
  EXPECT_FALSE(select.Step());
  EXPECT_TRUE(select.IsDone());
  // Rewinds the prepared statement without compiling it again; the next Step starts at the first
  // row.
  select.Reset();
  EXPECT_FALSE(select.IsStepped());
  EXPECT_FALSE(select.IsDone());
  ASSERT_TRUE(select.Step());
  EXPECT_EQ(select.ColumnInt(0), 1);
}

// A second connection holds the write lock; an insert retries every 100 ms on the statement's
// clock until the retry timeout has passed, then fails with SQLite's message.
class LockedStatementTest : public SQLiteStatementTest {
 protected:
  void SetUp() override {
    SQLiteStatementTest::SetUp();
    ASSERT_EQ(
        sqlite3_open_v2((m_folder / "s.db").c_str(), &m_writer, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    // IMMEDIATE takes the write lock at once, without waiting for a first write, so an insert
    // through m_handle gets SQLITE_BUSY (5) until this transaction ends.
    ExecuteSQLite(m_writer, "BEGIN IMMEDIATE", nullptr, m_clock);
    VCM::CTrace::SetTraceMask(VCM::traceDB);
    VCM::CTrace::SetDebugOutput([this](std::string_view line) { m_trace.emplace_back(line); });
  }
  void TearDown() override {
    // The debug output captures this fixture, so it has to be removed before the fixture is
    // destroyed.
    VCM::CTrace::ResetForTesting();
    // Closing rolls back a transaction that is still open, which also gives up the lock.
    EXPECT_EQ(sqlite3_close(m_writer), SQLITE_OK);
    SQLiteStatementTest::TearDown();
  }
  // Looks for part of a line, so whatever the trace puts before the message does not matter.
  bool Traced(const std::string& text) const {
    for (const std::string& line : m_trace) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  sqlite3* m_writer = nullptr;
  std::vector<std::string> m_trace;
};

TEST_F(LockedStatementTest, FailsAfterALittleMoreThanTheRetryTimeoutNotSooner) {
  for (std::uint32_t timeout : {CSQLiteStatement::kDefaultRetryTimeoutMs, 250u}) {
    SCOPED_TRACE(timeout);
    CSQLiteStatement insert(m_clock);
    EXPECT_EQ(insert.GetRetryTimeout(), CSQLiteStatement::kDefaultRetryTimeoutMs);
    insert.SetRetryTimeout(timeout);
    insert.Prepare(&m_table, m_handle, "INSERT INTO t (c0) VALUES (1)");
    const std::int64_t start = m_clock.MonotonicMilliseconds();
    try {
      insert.Step();
      ADD_FAILURE() << "no exception";
    } catch (const ETimoutError& error) {
      // A time-out, which callers report as one and may retry.
      EXPECT_EQ(error.GetMessage(), "database is locked");
    }
    const std::int64_t waited = m_clock.MonotonicMilliseconds() - start;
    // The wait is made of whole 100 ms sleeps, so a timeout of 250 ends at 300: not below 250, and
    // less than one sleep beyond it.
    EXPECT_GE(waited, static_cast<std::int64_t>(timeout));
    EXPECT_LT(waited, static_cast<std::int64_t>(timeout) + CSQLiteStatement::kRetrySleepMs);
    // A step that failed still counts as a step.
    EXPECT_TRUE(insert.IsStepped());
  }
  EXPECT_TRUE(Traced("Retryable error (5) from sqlite3_step\n"));
  EXPECT_TRUE(Traced("Exceeded max retries for error (5) from sqlite3_step\n"));
  EXPECT_TRUE(Traced("** sqlite3_step locking error: (5) database is locked\n"));
}

TEST_F(LockedStatementTest, SucceedsOnceTheLockIsGivenUpDuringTheWait) {
  CSQLiteStatement insert(m_clock);
  insert.Prepare(&m_table, m_handle, "INSERT INTO t (c0) VALUES (1)");
  int sleeps = 0;
  // The hook runs inside the wait, on the same thread, and plays the other connection: attempts 1
  // to 3 find the lock, the commit comes during the third sleep, and attempt 4 succeeds.
  m_clock.SetSleepHook([&](std::uint32_t milliseconds) {
    EXPECT_EQ(milliseconds, CSQLiteStatement::kRetrySleepMs);
    if (++sleeps == 3) ExecuteSQLite(m_writer, "COMMIT", nullptr, m_clock);
  });
  EXPECT_FALSE(insert.Step());
  // The hook refers to the local `sleeps`, while the clock belongs to the fixture and outlives
  // this function, so the hook has to be taken off here.
  m_clock.SetSleepHook(nullptr);
  EXPECT_EQ(sleeps, 3);
}

}  // namespace
}  // namespace KORVAN::VDB
