/*
 * Tests the SQLite table peer against real database files in a temporary folder, covering record
 * tables and the hash-keyed fragment store of binary tables. The base fixture opens a database and
 * owns the tables it hands out; a test drives the peer behind a table, then inspects the result
 * with plain SQL or with the sqlite3 shell. Tables refer to the open database, so they are
 * released before it. The fragment-store tests start from deliberately inconsistent rows in the
 * main and blob files and compare reports, reference counts and data after a check, a collection
 * or a copy.
 */
#include "vdb_sqlite/CTablePeerSQLite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SQLiteDatabaseFixture.h"
#include "support/CListTable.h"
#include "support/CManualClock.h"
#include "support/TempDir.h"
#include "vcm/EBaseException.h"
#include "vcm/TextUtils.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CTable.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/IIntegReport.h"
#include "vdb/Messages.h"
#include "vdb/TRecordBase.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {
namespace {

// The check's report lines.
constexpr char kDataMissingText[] = "Failed to find binary data for hash '%s' (refcount=%d)";
// Both formats are the bare report line; a check that repairs the entry appends " (fixed)" to it,
// which the tests add by hand.
constexpr char kRefMissingText[] = "Failed to find binary data ref for hash '%s'";

// ---- tables -------------------------------------------------------------------------------------

// "items": Id (key), Name (unique), Count, Label; a stored-procedure index after the two
// ordinary ones. The last two fields are NOT NULL columns.
struct TItemRecord : TRecord<TItemRecord> {
  // The members follow the field numbers of kItemFields. The "pairs" and "named" tables reuse them
  // by number, so reordering the cases below would change the key fields of those tables too.
  std::uint32_t Id = 0;
  std::string Name;
  std::uint32_t Count = 0;
  std::string Label;
  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override {
    switch (field) {
      case 0: return &Id;
      case 1: return &Name;
      case 2: return &Count;
      case 3: return &Label;
      // Numbers outside 0 to 3 have no member behind them.
      default: return nullptr;
    }
  }
};

constexpr TTableDescriptor kItems{"items", true, false};
// Same shape as "items" but with the last flag set, which is what keeps Open from creating or
// cataloguing it.
constexpr TTableDescriptor kItemsView{"items_view", false, true};
// The options of Label need more than 16 bits: 0x200001 is 2097153, and the catalogue test expects
// exactly that number. Cut to 16 bits it would read back as 1. The entry with a null name ends the
// list.
constexpr TFieldEntry kItemFields[] = {
    {"Id", FieldType::UInt32, 0},    {"Name", FieldType::String1, 0},
    {"Count", FieldType::UInt32, 0}, {"Label", FieldType::String1, 0x200001},
    {nullptr, FieldType::Bool, 0},
};
// An entry starts with its type and its number of key fields, followed by the field numbers. Type
// 1 is the stored-procedure index, which carries a name and two SQL texts and gets no index in the
// database. A field count of 0 ends the list.
constexpr TIndexEntry kItemIndexes[] = {
    {0, 1, {0}, nullptr, nullptr, nullptr},
    {0, 1, {1}, nullptr, nullptr, nullptr},
    {1,
     1,
     {2},
     "ByCount",
     "SELECT * FROM @prefixitems WHERE Count = @p1",
     "SELECT * FROM items WHERE Count = @p1"},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

// "pairs": a primary key of two 32-bit fields (records are TItemRecord: A is Id, Text is Name,
// B is Count).
constexpr TTableDescriptor kPairs{"pairs", false, false};
// Field numbers 0, 1 and 2 land on Id, Name and Count of TItemRecord. Text sits between the two
// key fields on purpose, so the key {0, 2} is not simply the first two fields.
constexpr TFieldEntry kPairFields[] = {
    {"A", FieldType::UInt32, 0},
    {"Text", FieldType::String1, 0},
    {"B", FieldType::UInt32, 0},
    {nullptr, FieldType::Bool, 0},
};
constexpr TIndexEntry kPairIndexes[] = {
    {0, 2, {0, 2}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
// "named": the same fields keyed by the text, which the record cache cannot key.
constexpr TTableDescriptor kNamed{"named", false, false};
constexpr TIndexEntry kNamedIndexes[] = {
    {0, 1, {1}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

// ---- helpers ------------------------------------------------------------------------------------

class CRecordingReport : public IIntegReport {
 public:
  void Info(const std::string& line) override { Infos.push_back(line); }
  void Error(const std::string& line) override { Errors.push_back(line); }
  // Sorting makes the comparison independent of the order in which the check visits rows. Expected
  // lists must be sorted as well: "data for" lines come before "data ref" lines because 'f'
  // precedes 'r', and within one format the lines follow the hash text.
  std::vector<std::string> SortedErrors() const {
    std::vector<std::string> sorted = Errors;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  std::vector<std::string> Infos;
  std::vector<std::string> Errors;
};

// The SQL hexadecimal text of a test hash: 32 bytes of `byte`.
std::string HashHex(std::uint8_t byte) {
  // Lower case matters, since the results are compared with lower(hex(...)) from SQL and with the
  // hashes in report lines. High nibble first: 0x42 gives "42" repeated 32 times, 64 characters.
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < CTablePeerSQLite::kHashSize; ++i) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}
// The X'...' form makes SQLite store a 32-byte blob; a plain quoted string would be stored as 64
// characters of text and fail the size check on hashes.
std::string HashLiteral(std::uint8_t byte) { return "X'" + HashHex(byte) + "'"; }
// Returned by value, so a caller may pass HashBytes(x).data() directly: the temporary lives until
// the end of the full call expression.
std::array<std::uint8_t, CTablePeerSQLite::kHashSize> HashBytes(std::uint8_t byte) {
  std::array<std::uint8_t, CTablePeerSQLite::kHashSize> hash;
  hash.fill(byte);
  return hash;
}

// Printf writes into the string given first; returning by value keeps the text alive after that
// local is gone.
std::string Formatted(const char* format, const std::string& text) {
  std::string line;
  return VCM::Printf(line, format, text);
}
std::string Formatted(const char* format, const std::string& text, int number) {
  std::string line;
  return VCM::Printf(line, format, text, number);
}

// What the action throws as EDatabaseError: "<table>: <message>", or "no error".
template <typename Action>
std::string DatabaseErrorOf(Action action) {
  // Other exception types pass through and fail the test in GoogleTest. A missing exception yields
  // "no error", so a failed comparison shows what happened instead of stopping at a bare false.
  try {
    action();
  } catch (const EDatabaseError& error) {
    return error.GetTableName() + ": " + error.GetMessage();
  }
  return "no error";
}

using SQLiteTest::Execute;
using SQLiteTest::QueryInt;
using SQLiteTest::Rows;
using SQLiteTest::Shell;

// ---- fixture ------------------------------------------------------------------------------------

class TablePeerSQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenDatabase({}); }
  // The tables hold a reference to the database and must go first; resetting the database before
  // them would leave their peers pointing at a destroyed object.
  void TearDown() override {
    m_tables.clear();
    m_database.reset();
  }

  // (Re)opens the database in the folder with "create" and the extra flag keys set to 1.
  void OpenDatabase(const std::vector<const char*>& flags) {
    // Same order as in TearDown. Table and peer references taken before this call are dangling
    // afterwards, so a test that reopens the database has to fetch its tables again.
    m_tables.clear();
    m_database.reset();
    m_database = std::make_unique<CDatabaseSQLite>(m_clock);
    CConnectionSettings settings;
    // The path is a stem, not a file name: "db" becomes db.db for the main file and db_blob.db for
    // the fragment data, which MainFile and BlobFile rely on.
    settings.SetAt("path", (m_folder / "db").string());
    settings.SetAt("create", "1");
    for (const char* flag : flags) settings.SetAt(flag, "1");
    // ASSERT_TRUE leaves the function with a plain return, which is why this helper returns void.
    ASSERT_TRUE(m_database->Open(settings));
  }

  CDatabaseSQLite& Database() { return *m_database; }
  sqlite3* Main() { return m_database->GetConnection(); }
  // The null argument asks for the blob connection outside any transaction.
  sqlite3* Blob() { return m_database->GetBlobConnection(nullptr); }
  std::filesystem::path MainFile() const { return m_folder / "db.db"; }
  std::filesystem::path BlobFile() const { return m_folder / "db_blob.db"; }

  CListTable& MakeTable(const TTableDescriptor& descriptor, const TFieldEntry* fields,
                        const TIndexEntry* indexes) {
    // The vector stores pointers, so references handed out earlier stay valid when it grows. The
    // table is returned closed; the caller opens it, with or without a transaction.
    m_tables.push_back(std::make_unique<CListTable>(*m_database, descriptor, fields, indexes));
    return static_cast<CListTable&>(*m_tables.back());
  }
  CListTable& Items() { return MakeTable(kItems, kItemFields, kItemIndexes); }
  CBinaryTable& Binary() {
    m_tables.push_back(std::make_unique<CBinaryTable>(*m_database));
    return static_cast<CBinaryTable&>(*m_tables.back());
  }
  // The "revision" binary table, opened.
  CTablePeerSQLite& OpenRevisions(CTransaction* transaction = nullptr) {
    // EXPECT_TRUE is used because a function returning a reference cannot leave through
    // ASSERT_TRUE.
    CBinaryTable& table = Binary();
    EXPECT_TRUE(table.Open("revision", transaction));
    return Peer(table);
  }
  static CTablePeerSQLite& Peer(const CTable& table) {
    // The cast holds because the tables are built on a CDatabaseSQLite. The tests ask for the peer
    // after opening the table.
    return *static_cast<CTablePeerSQLite*>(table.GetPeer());
  }

  std::vector<std::string> CatalogueRows(const std::string& table) {
    // The order is fixed: the table row, the field rows by number, then the index rows by number.
    // Tests depend on it, for example by reading rows[1] as the row of field 0. A table that is
    // not catalogued gives an empty list.
    std::vector<std::string> rows =
        Rows(Main(), "SELECT * FROM korvan_schema_tables WHERE name='" + table + "'");
    for (const char* sql :
         {"SELECT * FROM korvan_schema_fields WHERE tbname='%s' ORDER BY fieldno",
          "SELECT * FROM korvan_schema_indexes WHERE tbname='%s' ORDER BY indexno"}) {
      for (const std::string& row : Rows(Main(), Formatted(sql, table))) rows.push_back(row);
    }
    return rows;
  }

  // Members are destroyed in reverse order: tables, database, clock, folder. The clock is handed
  // to the database and so has to outlive it, and the folder goes last, after the files in it have
  // been closed.
  KORVAN::Test::TempDir m_folder;
  KORVAN::Test::CManualClock m_clock;
  std::unique_ptr<CDatabaseSQLite> m_database;
  std::vector<std::unique_ptr<CTable>> m_tables;
};

// ---- record tables ------------------------------------------------------------------------------

TEST_F(TablePeerSQLiteTest, NewRecordTableGetsItsOrdinaryIndexesAndFieldNames) {
  // Opening a table that does not exist creates it. The index name IX_items_1 ends in the number
  // of its entry in kItemIndexes; entry 0 is the primary key and entry 2 the stored-procedure
  // index.
  CListTable& table = Items();
  ASSERT_TRUE(table.Open());
  EXPECT_EQ(table.GetName(), "items");
  EXPECT_EQ(Peer(table).GetSchemaPrefix(), "");
  EXPECT_TRUE(Peer(table).Exists(nullptr, {}));
  EXPECT_FALSE(Peer(table).Exists(nullptr, "other"));
  // The unique index on Name; none for the stored-procedure index.
  EXPECT_EQ(Shell(MainFile(), ".indexes items"), "IX_items_1\n");
  for (std::int32_t field = 0; field < 4; ++field) {
    EXPECT_EQ(Peer(table).GetFieldName(field), kItemFields[field].Name);
  }
  // One past the last field must throw rather than return an empty name.
  EXPECT_THROW(Peer(table).GetFieldName(4), EArrayIndexOutOfRange);
  EXPECT_FALSE(Peer(table).HasFragments());
}

TEST_F(TablePeerSQLiteTest, ExistingTableLackingTheLastTwoFieldsGetsBothInOneOpen) {
  // The first column has another name: columns are matched by position.
  Execute(Main(),
          "CREATE TABLE items (ident INTEGER NOT NULL, Name VARCHAR(256) NOT NULL,"
          "CONSTRAINT PK_items PRIMARY KEY (ident));"
          "INSERT INTO items VALUES (7, 'seven');");
  // The table was made by hand with two of the four fields and one row in it, so Open has to add
  // two columns to a table that already holds data. SQLite accepts a new NOT NULL column only with
  // a non-null default, hence the defaults 0 and '' in the listing below.
  CListTable& table = Items();
  ASSERT_TRUE(table.Open());

  // Field 0 keeps the column name found in the database, "ident", while the added columns take
  // their names from kItemFields.
  const char* expected[] = {"ident", "Name", "Count", "Label"};
  for (std::int32_t field = 0; field < 4; ++field) {
    EXPECT_EQ(Peer(table).GetFieldName(field), expected[field]);
  }
  // Both added NOT NULL, the existing row holding the fields' empty values.
  EXPECT_EQ(Shell(MainFile(), "PRAGMA table_info(items)"),
            "0|ident|INTEGER|1||1\n"
            "1|Name|VARCHAR(256)|1||0\n"
            "2|Count|INTEGER|1|0|0\n"
            "3|Label|VARCHAR(256)|1|''|0\n");
  // The row ends in a bar because Label is an empty string: 7, seven, 0, then nothing.
  EXPECT_EQ(Rows(Main(), "SELECT * FROM items"), std::vector<std::string>{"7|seven|0|"});

  // A second open finds every column and adds nothing.
  table.Close();
  ASSERT_TRUE(table.Open());
  EXPECT_EQ(QueryInt(Main(), "SELECT COUNT(*) FROM pragma_table_info('items')"), 4);
}

TEST_F(TablePeerSQLiteTest, FailedIndexCreationLeavesNoTableBehind) {
  // An index of the name the table's unique index needs already exists elsewhere.
  Execute(Main(), "CREATE TABLE other (x INTEGER); CREATE INDEX IX_items_1 ON other (x);");
  // SQLite keeps index names in one namespace per database, so creating IX_items_1 for "items"
  // fails although the existing index belongs to another table. By then the table itself has been
  // created and must be taken back.
  CListTable& table = Items();
  // This failure is answered with false, not with an exception.
  EXPECT_FALSE(table.Open());
  EXPECT_FALSE(table.IsOpen());
  EXPECT_EQ(QueryInt(Main(), "SELECT COUNT(*) FROM sqlite_master WHERE name='items'"), 0);
}

TEST_F(TablePeerSQLiteTest, OpenPeerAnswersFalseAndReopensAfterClose) {
  CListTable& table = Items();
  ASSERT_TRUE(table.Open());
  CTablePeerSQLite& peer = Peer(table);
  // An open peer refuses a second Open and stays as it was; it is not closed and reopened
  // implicitly.
  EXPECT_FALSE(peer.Open({}, nullptr, false, false));
  EXPECT_TRUE(peer.IsOpen());
  peer.Close();
  EXPECT_FALSE(peer.IsOpen());
  // After Close the same peer object can be opened again. The third argument is the one read back
  // through GetKeepIdentities.
  EXPECT_TRUE(peer.Open("items", nullptr, true, false));
  EXPECT_TRUE(peer.GetKeepIdentities());
}

TEST_F(TablePeerSQLiteTest, NameOutsideTheAllowedSetIsRefused) {
  CListTable& table = Items();
  // The names cover a quote, a dot, a closing bracket and a space. Table names are put into the
  // SQL text between brackets, where a "]" would end the name early. The same table object serves
  // for each attempt, so a refused name must not leave it open.
  for (const char* name : {"it'ems", "a.b", "x]y", "sp ace"}) {
    EXPECT_EQ(
        DatabaseErrorOf([&] { table.Open(name); }),
        std::string("<none>: ") + Formatted("Name not allowed in an SQL statement: '%s'", name));
  }
}

TEST_F(TablePeerSQLiteTest, ViewIsNeitherCreatedNorCatalogued) {
  CListTable& view = MakeTable(kItemsView, kItemFields, kItemIndexes);
  {
    // The transaction is essential here: without one no catalogue rows are written for an ordinary
    // table either, and the empty catalogue below would prove nothing about views.
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(view.Open({}, &transaction));
    transaction.Commit();
  }
  EXPECT_EQ(QueryInt(Main(), "SELECT COUNT(*) FROM sqlite_master WHERE name='items_view'"), 0);
  EXPECT_TRUE(CatalogueRows("items_view").empty());
  // No such view exists in the database, so this name can come only from the field list given to
  // the table.
  EXPECT_EQ(Peer(view).GetFieldName(3), "Label");
}

// ---- schema catalogue ---------------------------------------------------------------------------

TEST_F(TablePeerSQLiteTest, CatalogueRowsAreWrittenOnlyInATransaction) {
  // The first open has no transaction: it creates the table but leaves the catalogue alone. The
  // second open finds the existing table and still writes the rows, so cataloguing does not depend
  // on the table being new.
  CListTable& table = Items();
  ASSERT_TRUE(table.Open());
  EXPECT_TRUE(CatalogueRows("items").empty());
  // Needed before the next Open, which an open peer would answer with false.
  table.Close();
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(table.Open({}, &transaction));
    transaction.Commit();
  }
  // Options keep all 32 bits; index rows stop before the stored-procedure index.
  EXPECT_EQ(CatalogueRows("items"), (std::vector<std::string>{
                                        "items|0|1",
                                        "items|0|Id|3|0",
                                        "items|1|Name|4|0",
                                        "items|2|Count|3|0",
                                        "items|3|Label|4|2097153",
                                        "items|0|0|1|0|0|0|0|0|0|0|0",
                                        "items|1|0|1|1|0|0|0|0|0|0|0",
                                    }));
}

struct TCatalogueCase {
  // Becomes part of the GoogleTest test name, so it may contain only letters and digits.
  const char* name;
  const char* change;  // SQL run on the catalogue after it was written
  // True when the next open in a transaction is expected to restore the original rows, false when
  // it must leave them untouched.
  bool rewritten;
};

class CatalogueRewriteTest : public TablePeerSQLiteTest,
                             public ::testing::WithParamInterface<TCatalogueCase> {};

// The table is catalogued once, its rows are altered behind its back, and it is opened again in a
// transaction. The decision to rewrite rests on the table row and on the number of field and index
// rows, not on their contents.
TEST_P(CatalogueRewriteTest, RewritesWhenTheRowIsMissingOrACountDiffers) {
  CListTable& table = Items();
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(table.Open({}, &transaction));
    transaction.Commit();
  }
  // The baseline is taken before the marker is set, so equality with it later proves both that the
  // marker was replaced and that missing or surplus rows were put right.
  const std::vector<std::string> written = CatalogueRows("items");
  table.Close();
  // A marker shows whether the rows were written again.
  Execute(Main(),
          "UPDATE korvan_schema_fields SET name='marker' WHERE tbname='items' AND fieldno=0;");
  // The marker changes a name but no count, so by itself it must not cause a rewrite. The
  // "CountsRight" case runs a harmless SELECT here to show exactly that.
  Execute(Main(), GetParam().change);
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(table.Open({}, &transaction));
    transaction.Commit();
  }
  const std::vector<std::string> rows = CatalogueRows("items");
  if (GetParam().rewritten) {
    EXPECT_EQ(rows, written);
  } else {
    ASSERT_EQ(rows.size(), written.size());
    // rows[1] is the row of field 0. It still says "marker" instead of "Id", so nothing was
    // written again even though the contents differ.
    EXPECT_EQ(rows[1], "items|0|marker|3|0");
  }
}

// The deleted field row is number 3, not the marked number 0, so the marker is still there to show
// the rewrite. The surplus index row has number 2, the place of the stored-procedure index, which
// is not catalogued.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogueRewriteTest,
    ::testing::Values(
        TCatalogueCase{"CountsRight", "SELECT 1;", false},
        TCatalogueCase{"TableRowMissing", "DELETE FROM korvan_schema_tables WHERE name='items';",
                       true},
        TCatalogueCase{"OneFieldRowLess",
                       "DELETE FROM korvan_schema_fields WHERE tbname='items' AND fieldno=3;",
                       true},
        TCatalogueCase{"ExtraIndexRow",
                       "INSERT INTO korvan_schema_indexes VALUES ('items',2,1,1,2,0,0,0,0,0,0,0);",
                       true}),
    [](const ::testing::TestParamInfo<TCatalogueCase>& param) { return param.param.name; });

// ---- drop ---------------------------------------------------------------------------------------

TEST_F(TablePeerSQLiteTest, DropRemovesTableCatalogueAndCachedRecords) {
  CListTable& table = Items();
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(table.Open({}, &transaction));
    transaction.Commit();
  }
  CTablePeerSQLite& peer = Peer(table);
  // Mode 0x1 turns on caching of single records; without it CacheRecord would store nothing and
  // the test would have no entry to lose.
  peer.SetCacheMode(0x1);
  TItemRecord record;
  record.Id = 5;
  // The key is taken while the peer is still open, so that the same sub-cache can be looked up
  // after Drop has closed it.
  const std::uint64_t subCache = CDatabaseAbstractCached::CurrentSubCacheKey(peer);
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    // Records cached inside a transaction are counted under that transaction's owner, not under
    // the null owner used outside one.
    CTransactionPeer* owner = CacheOwnerOf(&transaction);
    ASSERT_NE(owner, nullptr);
    peer.CacheRecord(&transaction, record, true);
    ASSERT_EQ(Database().CountCachedEntries(owner, subCache), 1);
    peer.Drop(&transaction);
    // No cache entry keeps naming the peer of a dropped table, and none is written back.
    EXPECT_EQ(Database().CountCachedEntries(owner, subCache), -1);
    transaction.Commit();
  }
  // Drop closes the peer as well; the table object has no separate Close call here.
  EXPECT_FALSE(peer.IsOpen());
  EXPECT_EQ(QueryInt(Main(), "SELECT COUNT(*) FROM sqlite_master WHERE name='items'"), 0);
  EXPECT_TRUE(CatalogueRows("items").empty());
}

TEST_F(TablePeerSQLiteTest, CloseReleasesCachedRecordsStatisticsAndStatements) {
  CTablePeerSQLite& peer = OpenRevisions();
  peer.SetCacheMode(0x1);
  // Counted before the fragment calls, since the connection may already keep statements of its
  // own. Closing must bring the number back to this value, not to zero.
  const std::size_t cachedBefore = Database().GetCachedStatementCount();
  VCM::CByteBuffer data;
  // One write and one read leave an insert and a select statement cached for this table, which
  // gives Close something to release.
  peer.GetFragmentStore().WriteFragment(nullptr, HashBytes(1).data(), {});
  peer.GetFragmentStore().ReadFragment(nullptr, HashBytes(1).data(), data);
  Database().AddTableStatistic(peer, kStatInserts, 1);
  // The second peer is a record table, because the record cache needs UInt32 key fields. Together
  // the two peers cover statements, statistics and cached records.
  CListTable& items = Items();
  ASSERT_TRUE(items.Open());
  CTablePeerSQLite& itemPeer = Peer(items);
  itemPeer.SetCacheMode(0x1);
  TItemRecord record;
  record.Id = 3;
  itemPeer.CacheRecord(nullptr, record, false);
  Database().AddTableStatistic(itemPeer, kStatInserts, 1);
  const std::uint64_t subCache = CDatabaseAbstractCached::CurrentSubCacheKey(itemPeer);
  ASSERT_EQ(Database().CountCachedEntries(nullptr, subCache), 1);

  CTableStatistics::Counters counters;
  peer.Close();
  itemPeer.Close();
  EXPECT_EQ(Database().GetCachedStatementCount(), cachedBefore);
  EXPECT_FALSE(Database().GetTableStatistics(peer, counters));
  EXPECT_FALSE(Database().GetTableStatistics(itemPeer, counters));
  // The answer is -1 rather than 0: the sub-cache itself is gone, not merely empty.
  EXPECT_EQ(Database().CountCachedEntries(nullptr, subCache), -1);
  // Closing a closed peer does nothing.
  itemPeer.Close();
  EXPECT_FALSE(itemPeer.IsOpen());
}

// ---- record cache -------------------------------------------------------------------------------

TEST_F(TablePeerSQLiteTest, CacheKeysOnOneToThreeUInt32KeyFieldsOnly) {
  // Mode 0x1 yields the number of key fields the cache uses: one for "items", two for "pairs", and
  // 0 for "named", whose key is text. Mode 0x2 without 0x1 caches no single records, so the number
  // is 0 for these tables.
  struct {
    const TTableDescriptor& descriptor;
    const TFieldEntry* fields;
    const TIndexEntry* indexes;
    std::int32_t keyFields;
  } const cases[] = {
      {kItems, kItemFields, kItemIndexes, 1},
      {kPairs, kPairFields, kPairIndexes, 2},
      {kNamed, kPairFields, kNamedIndexes, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor.Name);
    CListTable& table = MakeTable(c.descriptor, c.fields, c.indexes);
    ASSERT_TRUE(table.Open());
    CTablePeerSQLite& peer = Peer(table);
    peer.SetCacheMode(0x1);
    EXPECT_EQ(peer.GetCacheKeyFields(), c.keyFields);
    peer.SetCacheMode(0x2);
    EXPECT_EQ(peer.GetCacheKeyFields(), 0);
  }
}

TEST_F(TablePeerSQLiteTest, CachedRecordsAreFoundAndRemovedByTheirKeyFields) {
  CListTable& table = MakeTable(kPairs, kPairFields, kPairIndexes);
  ASSERT_TRUE(table.Open());
  CTablePeerSQLite& peer = Peer(table);
  TItemRecord stored;
  stored.Id = 1;
  stored.Count = 2;
  stored.Name = "one-two";

  // Not cached: nothing is stored and nothing answers.
  peer.CacheRecord(nullptr, stored, false);
  TItemRecord probe;
  probe.Id = 1;
  probe.Count = 2;
  // None means the cache cannot tell, so a caller would have to ask the database. With caching
  // off, the CacheRecord call above is accepted and has no effect.
  EXPECT_EQ(peer.FindCachedRecord(nullptr, probe, false), CacheAnswer::None);

  peer.SetCacheMode(0x1);
  peer.CacheRecord(nullptr, stored, false);
  // The probe holds only the two key fields; a hit fills in the rest of the record, which is why
  // Name is compared next.
  EXPECT_EQ(peer.FindCachedRecord(nullptr, probe, false), CacheAnswer::Record);
  EXPECT_EQ(probe.Name, "one-two");
  TItemRecord other;
  other.Id = 1;
  other.Count = 3;
  // Id matches the stored record but Count is 3 instead of 2. Both key fields take part, so this
  // is a different record.
  EXPECT_EQ(peer.FindCachedRecord(nullptr, other, false), CacheAnswer::None);

  peer.RemoveCachedRecord(nullptr, stored);
  // Absent differs from None: after a removal the cache remembers that the record is gone, so the
  // answer is definite and not merely a miss.
  EXPECT_EQ(peer.FindCachedRecord(nullptr, probe, false), CacheAnswer::Absent);
}

TEST_F(TablePeerSQLiteTest, WholeTableLoadIsRequestedOnceAndMarkedCurrent) {
  CListTable& table = Items();
  ASSERT_TRUE(table.Open());
  CTablePeerSQLite& peer = Peer(table);
  EXPECT_FALSE(peer.NeedsCacheLoad());

  peer.SetCacheMode(0x1 | 0x2);
  // Asking consumes the request: the first call answers true and the next one false, so one caller
  // does the load. Having been asked does not make the cache current; that takes
  // SetCacheComplete(true) once the load is done.
  EXPECT_TRUE(peer.NeedsCacheLoad());
  EXPECT_FALSE(peer.NeedsCacheLoad());
  EXPECT_FALSE(peer.IsCacheCurrent());
  peer.SetCacheComplete(true);
  EXPECT_TRUE(peer.IsCacheCurrent());
  peer.SetCacheComplete(false);
  EXPECT_FALSE(peer.IsCacheCurrent());

  // Without 0x2 the table is never marked complete.
  peer.SetCacheMode(0x1);
  EXPECT_FALSE(peer.NeedsCacheLoad());
  peer.SetCacheComplete(true);
  EXPECT_FALSE(peer.IsCacheCurrent());
}

// ---- binary tables ------------------------------------------------------------------------------

struct TLayoutCase {
  const char* name;
  // Connection settings that OpenDatabase sets to "1"; an empty list means the plain server
  // database.
  std::vector<const char*> flags;
  // True for the layout with hashes and a fragment store, false for the legacy layout with the
  // data in the row.
  bool fragments;
};

class BinaryLayoutTest : public TablePeerSQLiteTest,
                         public ::testing::WithParamInterface<TLayoutCase> {};

TEST_P(BinaryLayoutTest, NewBinaryTableGetsTheLayoutOfTheDatabase) {
  // SetUp has already opened the database without flags, but no binary table exists yet. The
  // layout is chosen when the table is created, so reopening with the flags in time is enough.
  OpenDatabase(GetParam().flags);
  CTablePeerSQLite& peer = OpenRevisions();
  EXPECT_EQ(peer.HasFragments(), GetParam().fragments);
  EXPECT_EQ(peer.IsLegacyLayout(), !GetParam().fragments);
  if (GetParam().fragments) {
    // In this layout the main file holds the fragment rows, naming the data by hash, and a second
    // table that counts references to the hashes. The bytes are in the blob file, in a table of
    // the same name keyed by hash, so identical fragments are stored once.
    EXPECT_EQ(Shell(MainFile(), ".schema revision%"),
              "CREATE TABLE [revision] (fileid INTEGER NOT NULL,streamid INTEGER NOT NULL,"
              "revision INTEGER NOT NULL,fragment INTEGER NOT NULL,sha256 BINARY(32) NOT NULL, "
              "len INTEGER NOT NULL,CONSTRAINT PK_revision PRIMARY KEY "
              "(fileid,streamid,revision,fragment));\n"
              "CREATE TABLE [revision_frags] (sha256 BINARY(32) NOT NULL, type INTEGER NOT NULL, "
              "refs INTEGER NOT NULL,CONSTRAINT PK_revision_frags PRIMARY KEY (sha256));\n");
    EXPECT_EQ(Shell(BlobFile(), ".schema"),
              "CREATE TABLE [revision] (sha256 BINARY(32) NOT NULL, data BLOB,"
              "CONSTRAINT PK_revision PRIMARY KEY (sha256));\n");
  } else {
    // The legacy layout keeps the bytes in the fragment row itself and has no reference table, so
    // the pattern finds a single table.
    EXPECT_EQ(Shell(MainFile(), ".schema revision%"),
              "CREATE TABLE [revision] (fileid INTEGER NOT NULL,streamid INTEGER NOT NULL,"
              "revision INTEGER NOT NULL,fragment INTEGER NOT NULL,data VARBINARY(1024),"
              "CONSTRAINT PK_revision PRIMARY KEY (fileid,streamid,revision,fragment));\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryLayoutTest,
    ::testing::Values(TLayoutCase{"Server", {}, true}, TLayoutCase{"Client", {"client"}, false},
                      TLayoutCase{"Proxy", {"proxy"}, false},
                      TLayoutCase{"CompatBinaries", {"compatbinaries"}, false}),
    [](const ::testing::TestParamInfo<TLayoutCase>& param) { return param.param.name; });

TEST_F(TablePeerSQLiteTest, ExistingLegacyTableKeepsItsLayoutAndGetsNoFragmentStore) {
  Execute(Main(),
          "CREATE TABLE revision (fileid INTEGER NOT NULL,streamid INTEGER NOT NULL,"
          "revision INTEGER NOT NULL,fragment INTEGER NOT NULL,data VARBINARY(1024));");
  // The database was opened without flags and would give a new table the fragment layout. The five
  // columns of the existing table decide instead; the fragment layout has six.
  CTablePeerSQLite& peer = OpenRevisions();
  EXPECT_TRUE(peer.IsLegacyLayout());
  EXPECT_FALSE(peer.HasFragments());
  EXPECT_EQ(QueryInt(Main(), "SELECT COUNT(*) FROM sqlite_master WHERE name='revision_frags'"), 0);
  EXPECT_EQ(QueryInt(Blob(), "SELECT COUNT(*) FROM sqlite_master"), 0);
  // The maintenance has nothing to do on a table without fragment store.
  CRecordingReport report;
  peer.CheckFragments(report, nullptr);
  peer.CollectFragments(nullptr);
  // With a fragment store, copying a revision that has no rows throws "Fast copy error". Here the
  // call must return quietly, although revision 1 does not exist.
  peer.FastCopyRevision(nullptr, 1, 1, 1, 1, 1, 2);
  EXPECT_TRUE(report.Errors.empty());
}

// The accepted layouts have five columns (legacy) and six (fragments). The two cases, four and
// seven columns, lie just outside that range on either side.
TEST_F(TablePeerSQLiteTest, BinaryTableOfAnotherColumnCountIsRefused) {
  for (const char* columns :
       {"a INTEGER, b INTEGER, c INTEGER, d INTEGER",
        "a INTEGER, b INTEGER, c INTEGER, d INTEGER, e INTEGER, f INTEGER, g INTEGER"}) {
    SCOPED_TRACE(columns);
    Execute(Main(),
            std::string("DROP TABLE IF EXISTS revision; CREATE TABLE revision (") + columns + ");");
    CBinaryTable& table = Binary();
    // Unlike the failed index creation of a record table, a wrong column count is raised as an
    // exception and carries the table's name.
    EXPECT_EQ(DatabaseErrorOf([&] { table.Open("revision"); }),
              std::string("revision: Unexpected number of fields in binary table"));
    EXPECT_FALSE(table.IsOpen());
  }
}

TEST_F(TablePeerSQLiteTest, BinaryTableCatalogueRowHasNoFieldsOrIndexes) {
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  OpenRevisions(&transaction);
  transaction.Commit();
  // CatalogueRows would append field and index rows to the list, so a single element proves that
  // there are none. The second column is 1 here and 0 for a record table.
  EXPECT_EQ(CatalogueRows("revision"), std::vector<std::string>{"revision|1|0"});
}

// ---- fragment data ------------------------------------------------------------------------------

TEST_F(TablePeerSQLiteTest, FragmentDataRoundTripsAndAnUnknownHashIsMissing) {
  CTablePeerSQLite& peer = OpenRevisions();
  const std::size_t cachedBefore = Database().GetCachedStatementCount();
  // The bytes include 0 and 255 to show that the data is bound as binary: handled as a C string it
  // would end after the third byte.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 0, 255};
  // The hash is not computed from the bytes. The store files the data under whatever key it is
  // given, which lets these tests pick readable hashes.
  const auto hash = HashBytes(0x42);
  peer.GetFragmentStore().WriteFragment(nullptr, hash.data(), bytes);
  peer.GetFragmentStore().WriteFragment(nullptr, HashBytes(0x43).data(), {});

  VCM::CByteBuffer read;
  peer.GetFragmentStore().ReadFragment(nullptr, hash.data(), read);
  EXPECT_EQ(std::vector<std::uint8_t>(read.GetData(), read.GetData() + read.GetLength()), bytes);
  peer.GetFragmentStore().ReadFragment(nullptr, HashBytes(0x43).data(), read);
  // An empty fragment is a real row with no bytes and reads back without an error. That keeps it
  // distinct from the unknown hash 0x44 below, which throws.
  EXPECT_EQ(read.GetLength(), 0u);
  EXPECT_EQ(Rows(Blob(), "SELECT lower(hex(sha256)), hex(data) FROM revision ORDER BY sha256"),
            (std::vector<std::string>{HashHex(0x42) + "|01020300FF", HashHex(0x43) + "|"}));

  EXPECT_EQ(DatabaseErrorOf([&] {
              peer.GetFragmentStore().ReadFragment(nullptr, HashBytes(0x44).data(), read);
            }),
            std::string("revision: Data fragment missing"));
  // One insert and one select kept for reuse; closing the table drops them.
  EXPECT_EQ(Database().GetCachedStatementCount(), cachedBefore + 2);
  peer.Close();
  EXPECT_EQ(Database().GetCachedStatementCount(), cachedBefore);
}

// ---- fragment-store maintenance -----------------------------------------------------------------

// The store after this setup:
//   A  reference row (refs 0), no data, no fragment row
//   B  reference row (refs 2), no data, two fragment rows
//   C  data, no reference row, no fragment row
//   D  data, no reference row, one fragment row
//   E  consistent: reference row (refs 1), data, one fragment row
class FragmentStoreTest : public TablePeerSQLiteTest {
 protected:
  // The values ascend, so ORDER BY sha256 lists the fragments from A to E, and the first byte
  // alone identifies one in the results.
  static constexpr std::uint8_t kA = 0xA1, kB = 0xB2, kC = 0xC3, kD = 0xD4, kE = 0xE5;

  void SetUp() override {
    // The base class opens the database that the rest of this setup writes to.
    TablePeerSQLiteTest::SetUp();
    // Opening the table first creates the three tables that the inserts fill. The peer belongs to
    // its table in m_tables; this pointer does not own it.
    m_peer = &OpenRevisions();
    // The columns are hash, type and reference count.
    Execute(Main(), "INSERT INTO revision_frags VALUES (" + HashLiteral(kA) + ",0,0),(" +
                        HashLiteral(kB) + ",0,2),(" + HashLiteral(kE) + ",0,1);");
    // The columns are file, stream, revision, fragment number, hash and length. Revision 1
    // consists of B twice, revision 2 of D and revision 3 of E; the copy tests pick their source
    // by these numbers.
    Execute(Main(), "INSERT INTO revision VALUES (1,1,1,0," + HashLiteral(kB) + ",3),(1,1,1,1," +
                        HashLiteral(kB) + ",3),(1,1,2,0," + HashLiteral(kD) + ",3),(1,1,3,0," +
                        HashLiteral(kE) + ",3);");
    Execute(Blob(), "INSERT INTO revision VALUES (" + HashLiteral(kC) + ",X'010203'),(" +
                        HashLiteral(kD) + ",X'010203'),(" + HashLiteral(kE) + ",X'010203');");
  }

  // Gives short entries such as "b2|2", the first hash byte and the count. One byte is enough
  // because a test hash repeats the same byte 32 times.
  std::vector<std::string> References() {
    return Rows(Main(),
                "SELECT lower(hex(substr(sha256,1,1))), refs FROM revision_frags ORDER BY sha256");
  }
  std::vector<std::string> DataRows() {
    return Rows(Blob(), "SELECT lower(hex(substr(sha256,1,1))) FROM revision ORDER BY sha256");
  }

  CTablePeerSQLite* m_peer = nullptr;
};

TEST_F(FragmentStoreTest, CheckWithoutTransactionOnlyReports) {
  CRecordingReport report;
  m_peer->CheckFragments(report, nullptr);
  // A and B have a reference row without data, C and D have data without a reference row. E is
  // consistent and must produce no line.
  EXPECT_EQ(report.SortedErrors(), (std::vector<std::string>{
                                       Formatted(kDataMissingText, HashHex(kA), 0),
                                       Formatted(kDataMissingText, HashHex(kB), 2),
                                       Formatted(kRefMissingText, HashHex(kC)),
                                       Formatted(kRefMissingText, HashHex(kD)),
                                   }));
  EXPECT_EQ(References(), (std::vector<std::string>{"a1|0", "b2|2", "e5|1"}));
  EXPECT_EQ(DataRows(), (std::vector<std::string>{"c3", "d4", "e5"}));
}

TEST_F(FragmentStoreTest, CheckInTransactionRepairsOnlyWhatNothingNames) {
  CRecordingReport report;
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    // With a transaction the same check also repairs. It deletes A's reference row and C's data,
    // which no fragment row names. B and D are reported but kept, because revisions still point at
    // them.
    m_peer->CheckFragments(report, &transaction);
    transaction.Commit();
  }
  const std::string fixed = " (fixed)";
  EXPECT_EQ(report.SortedErrors(),
            (std::vector<std::string>{
                Formatted(kDataMissingText, HashHex(kA), 0) + fixed,
                Formatted(kDataMissingText, HashHex(kB), 2),
                Formatted(kRefMissingText, HashHex(kC)) + fixed,
                // A fragment row names D: its data stays, whatever the references say.
                Formatted(kRefMissingText, HashHex(kD)),
            }));
  EXPECT_EQ(References(), (std::vector<std::string>{"b2|2", "e5|1"}));
  EXPECT_EQ(DataRows(), (std::vector<std::string>{"d4", "e5"}));

  // What is left cannot be repaired by deleting, so a second check finds the same two.
  CRecordingReport again;
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    m_peer->CheckFragments(again, &transaction);
    transaction.Commit();
  }
  EXPECT_EQ(again.SortedErrors(), (std::vector<std::string>{
                                      Formatted(kDataMissingText, HashHex(kB), 2),
                                      Formatted(kRefMissingText, HashHex(kD)),
                                  }));
}

TEST_F(FragmentStoreTest, CheckRefusesAHashOfAnotherSize) {
  struct {
    const char* name;
    bool blobFile;
    const char* sql;
  } const cases[] = {
      {"reference row", false, "INSERT INTO revision_frags VALUES (X'0102',0,1);"},
      {"data row", true, "INSERT INTO revision VALUES (X'0102',X'00');"},
  };
  // The two-byte hash is tried on either side, since the check reads the references from the main
  // file and the data from the blob file. The bad row is removed at the end of the round, so the
  // second case cannot fail because of the first one's row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Execute(c.blobFile ? Blob() : Main(), c.sql);
    CRecordingReport report;
    EXPECT_EQ(DatabaseErrorOf([&] { m_peer->CheckFragments(report, nullptr); }),
              std::string("revision: Invalid data size for SHA-256 column"));
    Execute(c.blobFile ? Blob() : Main(),
            c.blobFile ? "DELETE FROM revision WHERE length(sha256)=2;"
                       : "DELETE FROM revision_frags WHERE length(sha256)=2;");
  }
}

TEST_F(FragmentStoreTest, CollectRemovesUnnamedGarbageOfZeroOrLessReferences) {
  // Garbage: F (refs 0) and G (refs -1) with data, named by no row.
  Execute(Main(), "UPDATE revision_frags SET refs=1 WHERE sha256=" + HashLiteral(kA) + ";");
  // A was raised to 1 reference to take it out of the garbage. G has a count of -1 and another
  // type, so the collector must accept counts below zero and not look for exactly 0.
  Execute(Main(), "INSERT INTO revision_frags VALUES (" + HashLiteral(0xF6) + ",0,0),(" +
                      HashLiteral(0x07) + ",1,-1);");
  Execute(Blob(), "INSERT INTO revision VALUES (" + HashLiteral(0xF6) + ",X'00'),(" +
                      HashLiteral(0x07) + ",X'00');");
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    m_peer->CollectFragments(&transaction);
    transaction.Commit();
  }
  // A stays because its count is 1, even though no row names it: the collector picks its
  // candidates by count.
  EXPECT_EQ(References(), (std::vector<std::string>{"a1|1", "b2|2", "e5|1"}));
  // C's data has no reference row and stays too. The collector starts from the reference rows;
  // removing such data is the work of CheckFragments.
  EXPECT_EQ(DataRows(), (std::vector<std::string>{"c3", "d4", "e5"}));
}

TEST_F(FragmentStoreTest, CollectSkipsAZeroReferenceFragmentThatARowNames) {
  // A reads first (the oldest reference row) and is garbage; then B, named by two rows,
  // claims 0 references, a count written under an older rule.
  Execute(Blob(), "INSERT INTO revision VALUES (" + HashLiteral(kA) + ",X'00');");
  // B now looks like garbage by its count, while two rows of revision 1 still name it. The
  // collector therefore has to look at the fragment rows before deleting.
  Execute(Main(), "UPDATE revision_frags SET refs=0 WHERE sha256=" + HashLiteral(kB) + ";");
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    m_peer->CollectFragments(&transaction);
    transaction.Commit();
  }
  // A is gone; B and what its rows need stay, whatever its count says.
  EXPECT_EQ(References(), (std::vector<std::string>{"b2|0", "e5|1"}));
  // A's data, added above, is gone. B is not in the list because the setup gave it no data in the
  // first place.
  EXPECT_EQ(DataRows(), (std::vector<std::string>{"c3", "d4", "e5"}));
  EXPECT_EQ(QueryInt(Main(), "SELECT COUNT(*) FROM revision WHERE sha256=" + HashLiteral(kB)), 2);
}

TEST_F(FragmentStoreTest, CheckInTransactionRecountsEveryReferenceFromItsRows) {
  // Counts seeded wrong: B too low (1 for two rows), E too high (3 for one row), a hash F named
  // by no row below zero; A (0 for no row) is right.
  Execute(Main(), "UPDATE revision_frags SET refs=1 WHERE sha256=" + HashLiteral(kB) + ";");
  Execute(Main(), "UPDATE revision_frags SET refs=3 WHERE sha256=" + HashLiteral(kE) + ";");
  // F gets data as well, in the next statement. Without it the check would treat F like A, as a
  // reference row lacking its data, and delete it instead of recounting it.
  Execute(Main(), "INSERT INTO revision_frags VALUES (" + HashLiteral(0xF6) + ",0,-1);");
  Execute(Blob(), "INSERT INTO revision VALUES (" + HashLiteral(0xF6) + ",X'00');");
  const char* wrong = "Wrong ref count for hash '%s' (refcount=%d, rows=%d)";
  // Builds the expected line: line(kB, 1, 2) ends in "(refcount=1, rows=2)", the stored count
  // first and the counted rows second.
  const auto line = [&](std::uint8_t hash, int refs, int rows) {
    std::string text;
    return VCM::Printf(text, wrong, HashHex(hash), refs, rows);
  };
  {
    CRecordingReport report;
    m_peer->CheckFragments(report, nullptr);
    const std::vector<std::string>& errors = report.Errors;
    // Searched for one by one, because the report also holds the lines about missing data and
    // missing references from the setup.
    for (const std::string& expected : {line(kB, 1, 2), line(kE, 3, 1), line(0xF6, -1, 0)}) {
      EXPECT_NE(std::find(errors.begin(), errors.end(), expected), errors.end()) << expected;
    }
    // Without a transaction the wrong counts are reported but left as they are, including the
    // negative one.
    EXPECT_EQ(References(), (std::vector<std::string>{"a1|0", "b2|1", "e5|3", "f6|-1"}));
  }
  CRecordingReport report;
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    m_peer->CheckFragments(report, &transaction);
    transaction.Commit();
  }
  const std::vector<std::string>& errors = report.Errors;
  for (const std::string& expected :
       {line(kB, 1, 2) + " (fixed)", line(kE, 3, 1) + " (fixed)", line(0xF6, -1, 0) + " (fixed)"}) {
    EXPECT_NE(std::find(errors.begin(), errors.end(), expected), errors.end()) << expected;
  }
  // Counts the reference rows whose number differs from the fragment rows naming the same hash;
  // after the repair there must be none. B went from 1 to 2, E from 3 to 1 and F from -1 to 0.
  EXPECT_EQ(QueryInt(Main(),
                     "SELECT COUNT(*) FROM revision_frags AS f WHERE refs <> "
                     "(SELECT COUNT(*) FROM revision AS r WHERE r.sha256 = f.sha256)"),
            0);
  // F, now counted 0 and named by nothing, is garbage the collector removes.
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    m_peer->CollectFragments(&transaction);
    transaction.Commit();
  }
  // A is missing as well, but the check removed it, not the collector: it had a reference row
  // without data and nothing named it.
  EXPECT_EQ(References(), (std::vector<std::string>{"b2|2", "e5|1"}));
}

TEST_F(FragmentStoreTest, FastCopyOfARevisionWithoutRowsFailsAndCopiesNothing) {
  // The three numbers after the transaction are the source file, stream and revision, and the last
  // three are the target. No row matches 9, 9, 9, and an empty source is an error rather than an
  // empty copy.
  EXPECT_EQ(DatabaseErrorOf([&] { m_peer->FastCopyRevision(nullptr, 9, 9, 9, 1, 1, 8); }),
            std::string("revision: Fast copy error"));
  EXPECT_EQ(QueryInt(Main(), "SELECT COUNT(*) FROM revision"), 4);
}

TEST_F(FragmentStoreTest, FastCopyWithoutReferenceRowsLeavesNoUncountedCopy) {
  // D has no reference row: the copied rows could not be counted, so none stays.
  EXPECT_EQ(DatabaseErrorOf([&] { m_peer->FastCopyRevision(nullptr, 1, 1, 2, 1, 1, 9); }),
            std::string("revision: Fast copy error"));
  // No transaction was passed, so the peer itself has to undo the inserted rows when the counting
  // fails. Rows left behind would refer to data that no reference count protects.
  EXPECT_EQ(QueryInt(Main(), "SELECT COUNT(*) FROM revision WHERE revision=9"), 0);
}

TEST_F(FragmentStoreTest, FastCopyCountsEveryCopiedRow) {
  // B repeats within revision 1: the copy adds one reference per row, not per hash.
  m_peer->FastCopyRevision(nullptr, 1, 1, 1, 2, 5, 7);
  EXPECT_EQ(Rows(Main(),
                 "SELECT fragment, len FROM revision WHERE fileid=2 AND streamid=5 AND "
                 "revision=7 AND sha256=" +
                     HashLiteral(kB) + " ORDER BY fragment"),
            (std::vector<std::string>{"0|3", "1|3"}));
  // B goes from 2 to 4, one for each of the two copied rows. Counting the hash once would give 3
  // and leave the count below the four rows that now exist.
  EXPECT_EQ(References(), (std::vector<std::string>{"a1|0", "b2|4", "e5|1"}));
}

// ---- the fragment store through the revision-data peers ---------------------------------------

TEST_F(TablePeerSQLiteTest, FastCopyOfFourIdenticalPiecesKeepsCountsEqualToRows) {
  // The data is cut into fragments of this size. The pattern starts over at each multiple of it,
  // so the four pieces are byte for byte the same and share one hash.
  constexpr std::uint32_t kPiece = 65536;
  std::vector<std::uint8_t> data(4 * kPiece);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>((i % kPiece) * 7);

  CTablePeerSQLite& peer = OpenRevisions();
  // The writer works inside the transaction, so it is finished and released before the commit. The
  // same order holds for the removal below.
  const auto write = [&](std::uint32_t revision) {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    std::unique_ptr<CBinWritePeer> writer(peer.CreateBinWritePeer(&transaction, 1, 1, revision));
    writer->Write(data.data(), static_cast<std::uint32_t>(data.size()));
    writer->Finish();
    writer.reset();
    transaction.Commit();
  };
  const auto remove = [&](std::uint32_t revision) {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    std::unique_ptr<CBinWritePeer> writer(peer.CreateBinWritePeer(&transaction, 1, 1, revision));
    writer->DeleteRevision();
    writer.reset();
    transaction.Commit();
  };
  // Collecting first removes what has dropped to zero references; the check that follows must then
  // find nothing to report or repair.
  const auto collectAndCheck = [&] {
    CRecordingReport report;
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    peer.CollectFragments(&transaction);
    peer.CheckFragments(report, &transaction);
    transaction.Commit();
    // front() is safe to write here: GoogleTest evaluates the streamed message only when the
    // expectation fails, which means the list has at least one line.
    EXPECT_TRUE(report.Errors.empty()) << report.Errors.front();
  };
  // Gives "sum of references/number of fragment rows"; the two halves must agree at each step.
  // COALESCE is needed because SUM over an empty table is NULL.
  const auto refsAndRows = [&] {
    return std::to_string(QueryInt(Main(), "SELECT COALESCE(SUM(refs), 0) FROM revision_frags")) +
           "/" + std::to_string(QueryInt(Main(), "SELECT COUNT(*) FROM revision"));
  };

  write(1);
  // Four fragments but a single hash, so there is one reference row with a count of 4.
  ASSERT_EQ(QueryInt(Main(), "SELECT COUNT(*) FROM revision_frags"), 1);
  EXPECT_EQ(refsAndRows(), "4/4");
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    peer.FastCopyRevision(&transaction, 1, 1, 1, 1, 1, 2);
    transaction.Commit();
  }
  // The copy adds four rows and four references. Had it added one per hash, this would read "5/8",
  // and removing revision 1 would leave "1/4", with too few references for the surviving copy.
  EXPECT_EQ(refsAndRows(), "8/8");

  remove(1);
  EXPECT_EQ(refsAndRows(), "4/4");
  collectAndCheck();
  // The shared piece must survive the collection, because the four rows of revision 2 still use
  // it.
  EXPECT_EQ(QueryInt(Blob(), "SELECT COUNT(*) FROM revision"), 1);
  // The copy reads back whole; the source is gone.
  EXPECT_EQ(peer.CreateBinReadPeer(nullptr, 1, 1, 1), nullptr);
  std::unique_ptr<CBinReadPeer> reader(peer.CreateBinReadPeer(nullptr, 1, 1, 2));
  ASSERT_NE(reader, nullptr);
  // One byte more than expected, so that surplus data would show up as a wrong length, and so that
  // the last Read still gets room and can answer 0 for the end of the data.
  std::vector<std::uint8_t> read(data.size() + 1);
  std::size_t total = 0;
  // A Read may return less than asked for, so the pieces are appended until it returns 0.
  while (const std::uint32_t n =
             reader->Read(read.data() + total, static_cast<std::uint32_t>(read.size() - total))) {
    total += n;
  }
  read.resize(total);
  EXPECT_TRUE(read == data);
  // Released before revision 2 is deleted, so no reader is left on the rows being removed.
  reader.reset();

  remove(2);
  EXPECT_EQ(refsAndRows(), "0/0");
  collectAndCheck();
  // No orphan left in either file.
  EXPECT_EQ(QueryInt(Main(), "SELECT COUNT(*) FROM revision_frags"), 0);
  // With the last revision gone the shared piece falls to 0 references, and the collector removes
  // its data from the blob file along with the reference row in the main file.
  EXPECT_EQ(QueryInt(Blob(), "SELECT COUNT(*) FROM revision"), 0);
}

}  // namespace
}  // namespace KORVAN::VDB
