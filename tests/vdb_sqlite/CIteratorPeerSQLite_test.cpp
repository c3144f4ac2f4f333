/*
 * Exercises the SQLite peer behind CIterator: walks, key lookups, filters, procedures, writes, the
 * record cache, statement reuse and reads beside commits. The fixture opens the contract table in
 * a committed transaction, and its helpers fill tables, fetch counters and read rows with plain
 * SQL past the cache. A test moves an iterator and compares what comes back with expected names,
 * ids, messages or counter changes. Cached changes belong to a transaction until its commit, so
 * several tests read through the transaction, through a second iterator and through a separate
 * connection to tell these views apart. Where a test commits writes made with its own iterator, it
 * closes that iterator first.
 */
#include "vdb_sqlite/CIteratorPeerSQLite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ContractTable.h"
#include "vcm/DateTime.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"
#include "vdb_sqlite/Messages.h"
#include "vdb_sqlite/SQLiteDatabaseFixture.h"

namespace KORVAN::VDB::Test {
namespace {

namespace Msg = SQLiteMessages;
using Names = std::vector<std::string>;

// These bits go to SetCacheMode and combine with |. The first caches single records; with the
// second added, the first lookup may load a small table whole. A mode of 0 switches both off.
constexpr std::uint32_t kCacheRecords = 0x1;
constexpr std::uint32_t kCacheWholeTable = 0x2;
// The procedure is numbered one past the indexes that kContractIndexCount counts, so it moves
// along when that constant changes.
constexpr std::int32_t kIndexProcedureByGroup = kContractIndexCount;

// ---- a table with one index per key type --------------------------------------------------------

enum TypedField : std::int32_t {
  // The values are positions: they select the case in GetFieldAddress and the entry in
  // kTypedFields, and 1 to 6 are index numbers as well. Moving one means moving the others with
  // it.
  kTypedId,
  kTypedFlag,
  kTypedSmall,
  kTypedMedium,
  kTypedStamp,
  kTypedOwner,
  kTypedHash,
  kTypedName,
};

struct TTypedRecord : TRecord<TTypedRecord> {
  std::uint32_t Id = 0;
  bool Flag = false;
  // The default of 0 matters: a procedure row without this column leaves it untouched, and a test
  // tells a partial row from a whole one by it.
  std::uint8_t Small = 0;
  std::uint16_t Medium = 0;
  wxDateTime Stamp;
  VCM::TIdentity Owner;
  VCM::CSHA1Hash::Digest Hash{};
  std::string Name;

  using TRecordBase::GetFieldAddress;
  // The address goes out as void*, so nothing checks its type: the member behind each number must
  // be of the kind that kTypedFields declares for it. A number outside the enum gives null.
  void* GetFieldAddress(std::int32_t field) override {
    switch (field) {
      case kTypedId: return &Id;
      case kTypedFlag: return &Flag;
      case kTypedSmall: return &Small;
      case kTypedMedium: return &Medium;
      case kTypedStamp: return &Stamp;
      case kTypedOwner: return &Owner;
      case kTypedHash: return &Hash;
      case kTypedName: return &Name;
      default: return nullptr;
    }
  }
};

constexpr TTableDescriptor kTypedDescriptor{"typed_keys", false, false};
// The entries stand in the order of TypedField. GetFields hands out a bare pointer without a
// length, so the entry with the null name marks the end, and its type has no meaning.
constexpr TFieldEntry kTypedFields[] = {
    {"ID", FieldType::UInt32, 0},       {"Flag", FieldType::Bool, 0},
    {"Small", FieldType::UInt8, 0},     {"Medium", FieldType::UInt16, 0},
    {"Stamp", FieldType::Timestamp, 0}, {"Owner", FieldType::Identity, 0},
    {"Hash", FieldType::SHA1, 0},       {"Name", FieldType::String1, 0},
    {nullptr, FieldType::Bool, 0},
};
// Index i (1 to 6) is on field i; index 7 is a procedure that answers two columns only.
constexpr std::int32_t kTypedIndexPartialRow = 7;
// The second number is how many key fields the braces list; it is 0 in the closing entry. The
// procedure takes ID as its parameter @p1 and selects ID and Name alone, which leaves the other
// members of a record as they were.
constexpr TIndexEntry kTypedIndexes[] = {
    {0, 1, {kTypedId}, nullptr, nullptr, nullptr},
    {1, 1, {kTypedFlag}, nullptr, nullptr, nullptr},
    {1, 1, {kTypedSmall}, nullptr, nullptr, nullptr},
    {1, 1, {kTypedMedium}, nullptr, nullptr, nullptr},
    {1, 1, {kTypedStamp}, nullptr, nullptr, nullptr},
    {1, 1, {kTypedOwner}, nullptr, nullptr, nullptr},
    {1, 1, {kTypedHash}, nullptr, nullptr, nullptr},
    {0, 1, {kTypedId}, "Partial", nullptr, "SELECT ID, Name FROM @prefixtyped_keys WHERE ID = @p1"},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

// Supplies the descriptor, fields and indexes and inherits everything else. The arrays are
// constants at namespace scope, so the pointers stay valid for as long as a table or its peer uses
// them.
class CTypedTable : public CTable {
 public:
  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override { return kTypedDescriptor; }
  const TFieldEntry* GetFields() const override { return kTypedFields; }
  const TIndexEntry* GetIndexes() const override { return kTypedIndexes; }
};

// ---- a table of texts of 32-bit length ----------------------------------------------------------

struct TNoteRecord : TRecord<TNoteRecord> {
  std::uint32_t Id = 0;
  std::string Text;

  using TRecordBase::GetFieldAddress;
  // Field 0 is the key and field 1 the text, in the order of kNoteFields; the numbers are plain
  // literals here, so both places change together.
  void* GetFieldAddress(std::int32_t field) override {
    switch (field) {
      case 0: return &Id;
      case 1: return &Text;
      default: return nullptr;
    }
  }
};

constexpr TTableDescriptor kNoteDescriptor{"notes", false, false};
// The text is a String4, the kind with a 32-bit length, unlike the String1 name of the typed
// table. The test of megabyte values needs this type.
constexpr TFieldEntry kNoteFields[] = {
    {"ID", FieldType::UInt32, 0}, {"Text", FieldType::String4, 0}, {nullptr, FieldType::Bool, 0}};
// The one index is on ID, so walks of the notes come in id order and can be compared with the
// texts in the order they were added.
constexpr TIndexEntry kNoteIndexes[] = {
    {0, 1, {0}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

class CNoteTable : public CTable {
 public:
  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override { return kNoteDescriptor; }
  const TFieldEntry* GetFields() const override { return kNoteFields; }
  const TIndexEntry* GetIndexes() const override { return kNoteIndexes; }
};

// Row n of the typed table: every key field grows with n.
TTypedRecord TypedRow(std::uint32_t n) {
  // For n = 2 this gives Flag false, Small 20, Medium 2000, the 2nd as the day, Owner and Hash
  // filled with bytes of 2, and the name "row-2". Flag is just the parity of n. Keep n small:
  // Small wraps from 26 on (260 becomes 4), Medium from 66 on, and n must be a valid day of the
  // month.
  TTypedRecord record;
  record.Id = n;
  record.Flag = n % 2 != 0;
  record.Small = static_cast<std::uint8_t>(n * 10);
  record.Medium = static_cast<std::uint16_t>(n * 1000);
  record.Stamp = VCM::MakeDateTimeUTC(2020, 1, static_cast<int>(n), 8, 0, 0, 0);
  std::uint8_t bytes[VCM::TIdentity::kLength];
  // Filling all bytes with n makes identities compare in the order of n, from whichever end the
  // bytes are compared.
  std::fill(std::begin(bytes), std::end(bytes), static_cast<std::uint8_t>(n));
  record.Owner = VCM::TIdentity(bytes);
  record.Hash.fill(static_cast<std::uint8_t>(n));
  record.Name = "row-" + std::to_string(n);
  return record;
}

// ---- fixture ------------------------------------------------------------------------------------

class IteratorPeerSQLiteTest : public SQLiteTest::SQLiteDatabaseTest {
 protected:
  void SetUp() override {
    SQLiteDatabaseTest::SetUp();
    // A fatal failure here makes GoogleTest skip the test body, so the tests use the database and
    // table without checking them again.
    ASSERT_NE(m_database, nullptr);
    m_table = std::make_unique<CContractTable>(*m_database);
    // The table is opened inside a transaction and committed, so that other connections, such as
    // the inspecting one, find it too.
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(m_table->Open({}, &transaction));
    transaction.Commit();
  }
  void TearDown() override {
    // The tables were built on a reference to the database, so they are released before it.
    m_inspect.reset();
    m_typed.reset();
    m_table.reset();
    m_database.reset();
  }

  CContractTable& Table() { return *m_table; }
  // The casts here and in PeerOf are unchecked. They hold because the fixture's tables live in an
  // SQLite database, whose table and iterator peers are of these classes.
  CTablePeerSQLite& Peer() { return *static_cast<CTablePeerSQLite*>(m_table->GetPeer()); }
  static CIteratorPeerSQLite& PeerOf(const CIterator& iterator) {
    return *static_cast<CIteratorPeerSQLite*>(iterator.GetPeer());
  }

  // Adds records with these groups and names in one committed transaction; answers their ids.
  std::vector<std::uint32_t> AddItems(
      std::initializer_list<std::pair<std::uint32_t, const char*>> items) {
    // The ids come back in the order of the items, so tests pick one by position: [1] is the id of
    // the second item.
    return AddContractItems(Database(), Table(), items);
  }
  // One record of this name, added with the table's record cache on; answers its id.
  std::uint32_t AddCachedItem(const char* name) {
    // The row is added while the cache is still off, so a test's first lookup has to fetch it from
    // the database before later ones can hit.
    const std::uint32_t id = AddItems({{1, name}})[0];
    Peer().SetCacheMode(kCacheRecords);
    return id;
  }
  // `count` records named "item-<n>".
  std::vector<std::uint32_t> AddNumberedItems(int count) {
    // The names are built at run time, so the pairs own their strings instead of pointing to text
    // as those of AddItems do.
    std::vector<std::pair<std::uint32_t, std::string>> items;
    for (int n = 0; n < count; ++n) items.emplace_back(1, "item-" + std::to_string(n));
    return AddContractItems(Database(), Table(), items);
  }

  // The typed table, opened, with rows 1 to 3.
  CTypedTable& TypedTable() {
    // A further call would replace the table and leave earlier references dangling, so a test
    // calls this once and keeps the reference.
    m_typed = std::make_unique<CTypedTable>(*m_database);
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    // An EXPECT is used since an ASSERT returns without a value, which a function returning a
    // reference cannot do.
    EXPECT_TRUE(m_typed->Open({}, &transaction));
    CIterator iterator(m_typed.get(), 0, &transaction);
    for (std::uint32_t n = 1; n <= 3; ++n) {
      TTypedRecord record = TypedRow(n);
      iterator.Add(record);
    }
    iterator.Close();
    transaction.Commit();
    return *m_typed;
  }

  // Fetches the current counters into a copy. Tests either compare absolute values or keep an
  // earlier copy and check the difference.
  CTableStatistics::Counters Statistics() {
    CTableStatistics::Counters counters{};
    Database().GetTableStatistics(Peer(), counters);
    return counters;
  }

  // The name of a contract record as a connection of its own sees it (committed data only),
  // or as the transaction's connection sees it; "" when there is no such row.
  std::string StoredName(std::uint32_t id, CTransaction* transaction = nullptr) {
    // The transaction's handle sees rows it wrote but has not committed. Neither handle sees a
    // change that still sits in the record cache, which is how a test can tell a cached update
    // from a written one.
    sqlite3* handle = transaction != nullptr ? Database().GetHandle(transaction) : Inspection();
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, "SELECT Name FROM contract_items WHERE ID = ?", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(statement, 1, id);
    std::string name;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      // The text belongs to the statement and is gone after finalize, so it is copied into the
      // string first.
      name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return name;
  }
  std::int64_t CountRows() {
    return SQLiteTest::QueryInt(Inspection(), "SELECT COUNT(*) FROM contract_items");
  }

  std::unique_ptr<CContractTable> m_table;
  std::unique_ptr<CTypedTable> m_typed;

 private:
  // A connection of its own to the main file: it sees committed data only.
  sqlite3* Inspection() {
    // Opened at the first use and kept until TearDown. StoredName finalizes its statement after
    // each query, so no old read state is held and the next query sees the latest commit.
    if (!m_inspect) m_inspect = std::make_unique<SQLiteTest::CPlainConnection>(MainFile());
    return m_inspect->Get();
  }
  std::unique_ptr<SQLiteTest::CPlainConnection> m_inspect;
};

// The message of the EDatabaseError that `call` throws; "<none>" when it throws nothing.
std::string ErrorOf(const std::function<void()>& call) {
  // An exception of another kind is not caught here and fails the test by itself. A call that
  // returns early also counts as one that threw nothing.
  try {
    call();
  } catch (const EDatabaseError& error) {
    return error.GetMessage();
  }
  return "<none>";
}

// ---- errors -------------------------------------------------------------------------------------

TEST_F(IteratorPeerSQLiteTest, DuplicateUniqueKeyOnAddOrUpdateRaisesEDuplicateKey) {
  // The first item occupies the name "taken"; the second gives the update below a row of its own
  // to rename.
  const std::uint32_t other = AddItems({{1, "taken"}, {1, "other"}})[1];
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&Table(), kIndexId, &transaction);
  TContractRecord copy = NamedRecord("taken");
  // Caught by hand rather than with EXPECT_THROW, because the message and the table name in the
  // exception are checked too.
  try {
    iterator.Add(copy);
    ADD_FAILURE() << "no exception";
  } catch (const EDuplicateKey& error) {
    EXPECT_EQ(error.GetMessage(), "Constraint violation (duplicate key?)");
    EXPECT_EQ(error.GetTableName(), CContractTable::kName);
  }
  TContractRecord renamed = NamedRecord("taken");
  // With the id of the existing row "other", the update finds its row, and the clash is on the
  // name alone. The same iterator and transaction are still usable after the failed Add.
  renamed.Id = other;
  EXPECT_THROW(iterator.Update(renamed), EDuplicateKey);
}

// A write and the message it is expected to fail with.
struct TWriteCase {
  const char* what;
  void (*write)(CIterator& iterator, TContractRecord& record);
  const char* message;
};
// The three wrappers give Add, Update and Delete one signature, so that a table of cases can hold
// them as plain function pointers. The record is not const because Add writes the assigned id into
// it.
void AddRecord(CIterator& iterator, TContractRecord& record) { iterator.Add(record); }
void UpdateRecord(CIterator& iterator, TContractRecord& record) { iterator.Update(record); }
void DeleteRecord(CIterator& iterator, TContractRecord& record) { iterator.Delete(record); }

TEST_F(IteratorPeerSQLiteTest, WritingARecordThatIsNotThereRaisesTheConcurrencyError) {
  const TWriteCase cases[] = {
      {"update", &UpdateRecord, Msg::kUpdateConcurrency},
      {"delete", &DeleteRecord, Msg::kDeleteConcurrency},
  };
  AddItems({{1, "present"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    CIterator iterator(&Table(), kIndexId, &transaction);
    TContractRecord ghost = NamedRecord("ghost");
    // The table holds a single row with a low id, so 4242 matches nothing and the write affects no
    // row. That must raise an error rather than pass as done.
    ghost.Id = 4242;
    EXPECT_EQ(ErrorOf([&] { c.write(iterator, ghost); }), c.message);
  }
  EXPECT_EQ(CountRows(), 1);
}

TEST_F(IteratorPeerSQLiteTest, WritesNeedATransaction) {
  const TWriteCase cases[] = {
      {"add", &AddRecord, Messages::kNeedTransactionAdd},
      {"update", &UpdateRecord, Messages::kNeedTransactionUpdate},
      {"delete", &DeleteRecord, Messages::kNeedTransactionDelete},
  };
  // Made without a transaction. Constructing it is allowed; the refusal comes from each write,
  // with a message of its own, and the same iterator serves all cases.
  CIterator iterator(&Table(), kIndexId);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TContractRecord record = NamedRecord("x");
    EXPECT_EQ(ErrorOf([&] { c.write(iterator, record); }), c.message);
  }
  EXPECT_EQ(CountRows(), 0);
}

TEST_F(IteratorPeerSQLiteTest, AfterAddOnlyAFreshQueryReads) {
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&Table(), kIndexId, &transaction);
  TContractRecord record = NamedRecord("added");
  iterator.Add(record);
  // Add leaves no query to step, so stepping on is refused, with one message for GetNext and
  // another for GetPrev and GetLast. GetFirst builds a query of its own and therefore works below,
  // seeing the uncommitted row.
  EXPECT_EQ(ErrorOf([&] { iterator.GetNext(record); }), Msg::kInvalidQueryState);
  EXPECT_EQ(ErrorOf([&] { iterator.GetPrev(record); }), Msg::kInvalidQueryState2);
  EXPECT_EQ(ErrorOf([&] { iterator.GetLast(record); }), Msg::kInvalidQueryState2);
  TContractRecord read;
  ASSERT_TRUE(iterator.GetFirst(read));
  EXPECT_EQ(read.Name, "added");
  EXPECT_FALSE(iterator.GetNext(read));
}

TEST_F(IteratorPeerSQLiteTest, KeyFilterTakesNumbersTextsDatesAndIdentitiesOnly) {
  CTypedTable& table = TypedTable();
  const struct {
    // Serves as index number and as field number at once, which works because index i is on field
    // i for these entries.
    std::int32_t index;
    KeyFilterMode mode;
    std::uint32_t from;
    // With rows 1 to 3, upward from 2 gives 2 and 3, downward from 2 gives 2 and 1, and a prefix
    // over the whole one-field key gives the equal row alone.
    std::vector<std::uint32_t> ids;  // empty: the filter is refused
  } cases[] = {
      {kTypedFlag, KeyFilterMode::Prefix, 1, {}},
      {kTypedHash, KeyFilterMode::Prefix, 1, {}},
      {kTypedSmall, KeyFilterMode::Upward, 2, {2, 3}},
      {kTypedMedium, KeyFilterMode::Downward, 2, {2, 1}},
      {kTypedStamp, KeyFilterMode::Prefix, 2, {2}},
      {kTypedOwner, KeyFilterMode::Upward, 3, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kTypedFields[c.index].Name);
    CIterator iterator(&table, c.index);
    const TTypedRecord filter = TypedRow(c.from);
    // Flags and hashes are refused by SetKeyFilter itself, before any query exists, so there is
    // nothing to walk.
    if (c.ids.empty()) {
      EXPECT_EQ(ErrorOf([&] { iterator.SetKeyFilter(filter, 1, c.mode); }),
                Msg::kInvalidKeyFilterType);
      continue;
    }
    iterator.SetKeyFilter(filter, 1, c.mode);
    std::vector<std::uint32_t> ids;
    TTypedRecord row;
    // Three rows exist at most, so the cap of 10 has no effect on a correct walk; it ends the loop
    // if a walk went round without reporting its end.
    for (bool found = iterator.GetFirst(row); found && ids.size() < 10;
         found = iterator.GetNext(row))
      ids.push_back(row.Id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(IteratorPeerSQLiteTest, UnknownFilterModeIsRefusedWhenTheQueryIsBuilt) {
  AddItems({{1, "a"}});
  CIterator iterator(&Table(), kIndexGroup);
  TContractRecord filter;
  // SetKeyFilter takes the unknown mode without complaint, as it checks the key's type; the error
  // comes from GetFirst. Clearing the filter is enough to make the same iterator read again.
  iterator.SetKeyFilter(filter, 1, static_cast<KeyFilterMode>(7));
  TContractRecord record;
  EXPECT_EQ(ErrorOf([&] { iterator.GetFirst(record); }), Msg::kInvalidFilterType);
  iterator.ClearKeyFilter();
  EXPECT_TRUE(iterator.GetFirst(record));
}

// ---- query state --------------------------------------------------------------------------------

TEST_F(IteratorPeerSQLiteTest, GetLastReadsTheLastRecordAndGetNextThenGoesDownwards) {
  // Added out of name order, so that the order of the index cannot be mistaken for the order of
  // insertion.
  AddItems({{1, "a"}, {1, "c"}, {1, "b"}});
  CIterator iterator(&Table(), kIndexName);
  TContractRecord record;
  // An ascending scan in progress does not make GetLast answer its first record.
  ASSERT_TRUE(iterator.GetFirst(record));
  EXPECT_EQ(record.Name, "a");
  ASSERT_TRUE(iterator.GetLast(record));
  EXPECT_EQ(record.Name, "c");
  // GetLast reads from the top, so the query runs downwards and GetNext follows it: from "c" to
  // "b" and "a". WalkNames takes the step to begin with and the step to repeat.
  EXPECT_EQ(WalkNames(iterator, &CIterator::GetNext, &CIterator::GetNext), (Names{"b", "a"}));
  // GetPrev after GetFirst goes on in the order of the query, upwards.
  EXPECT_EQ(WalkNames(iterator, &CIterator::GetFirst, &CIterator::GetPrev), (Names{"a", "b", "c"}));
}

TEST_F(IteratorPeerSQLiteTest, AWalkThatEndedStartsAgainOnTheNextCall) {
  AddItems({{1, "a"}, {1, "b"}});
  CIterator iterator(&Table(), kIndexName);
  EXPECT_EQ(WalkNames(iterator, &CIterator::GetFirst, &CIterator::GetNext), (Names{"a", "b"}));
  TContractRecord record;
  // The walk above ended with a GetNext that found nothing. That drops the position, so this call
  // builds the query anew and answers the first row instead of reporting the end once more.
  ASSERT_TRUE(iterator.GetNext(record));
  EXPECT_EQ(record.Name, "a");
}

// A read-only database opened while no writer had the main file open reads it without locks
// (immutable): the end of a walk is told while the file is as it was, and refused once a writer
// has opened it (its checkpoints may have cut the walk short) rather than passed off as whole.
TEST_F(IteratorPeerSQLiteTest, TheEndOfAWalkWithoutLocksIsRefusedOnceAWriterHasOpenedTheFile) {
  AddItems({{1, "a"}, {1, "b"}});
  // The tables go first, then the database. SQLite checkpoints and removes the -wal file when the
  // last connection closes, and the check below makes sure that no writer holds the file when the
  // reader opens it.
  m_table.reset();
  m_database.reset();
  ASSERT_FALSE(std::filesystem::exists(m_folder / "x.db-wal"));
  // Read-only as the exporter opens it: the flag is the factory's to read.
  const std::unique_ptr<CDatabase> reader = CDatabase::CreateFromConnectionString(
      SQLiteTest::ConnectionText(m_folder.Path(), ";readonly=1"));
  ASSERT_NE(reader, nullptr);
  CContractTable table(*reader);
  ASSERT_TRUE(table.Open());
  CIterator iterator(&table, kIndexName);
  EXPECT_EQ(WalkNames(iterator, &CIterator::GetFirst, &CIterator::GetNext), (Names{"a", "b"}));

  TContractRecord record;
  ASSERT_TRUE(iterator.GetFirst(record));
  // Opening is enough: the writer changes no row, yet its -wal file now exists, and that is what
  // the reader has to notice.
  const std::unique_ptr<CDatabaseSQLite> writer =
      SQLiteTest::OpenDatabase(m_clock, SQLiteTest::ConnectionText(m_folder.Path()));
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(std::filesystem::exists(m_folder / "x.db-wal"));
  // The second row is still handed out. The refusal comes with the next call, the one that would
  // otherwise report the end.
  ASSERT_TRUE(iterator.GetNext(record));
  const std::string refusal = ErrorOf([&] { iterator.GetNext(record); });
  EXPECT_NE(refusal.find("was opened by a writer while it was read as a file that no writer "
                         "held, so what was read may mix its states: read it again"),
            std::string::npos)
      << refusal;
}

TEST_F(IteratorPeerSQLiteTest, GetEqualAtOrAfterThenGetNextGivesTheFollowingRowsInKeyOrder) {
  AddItems({{1, "golf"}, {1, "bravo"}, {1, "foxtrot"}, {1, "delta"}});
  CIterator iterator(&Table(), kIndexName);
  TContractRecord record = NamedRecord("charlie");
  // With the third argument set, the lookup answers the first row at or above the key. There is no
  // "charlie", so it lands on "delta" and overwrites the name in the record.
  ASSERT_TRUE(iterator.GetEqual(record, false, true));
  EXPECT_EQ(record.Name, "delta");
  EXPECT_EQ(WalkNames(iterator, &CIterator::GetNext, &CIterator::GetNext),
            (Names{"foxtrot", "golf"}));
}

TEST_F(IteratorPeerSQLiteTest, ExactLookupThenGetNextStaysWithinTheKey) {
  AddItems({{1, "a"}, {2, "b"}, {2, "c"}, {3, "d"}});
  const struct {
    std::int32_t index;
    TContractRecord key;
    // Group 2 holds "b" and "c", so after "b" comes "c" and then the end, although "d" of group 3
    // follows in the index. The lookups by name and by id match one row and leave nothing.
    Names rest;  // what GetNext gives after the found record
  } cases[] = {
      {kIndexGroup,
       [] {
         TContractRecord r;
         r.Group = 2;
         return r;
       }(),
       {"c"}},
      {kIndexName, NamedRecord("b"), {}},
      {kIndexId,
       [] {
         TContractRecord r;
         // Ids are assigned from 1 in the order of adding, so 2 is "b".
         r.Id = 2;
         return r;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    CIterator iterator(&Table(), c.index);
    TContractRecord record = c.key;
    ASSERT_TRUE(iterator.GetEqual(record));
    EXPECT_EQ(record.Name, "b");
    EXPECT_EQ(WalkNames(iterator, &CIterator::GetNext, &CIterator::GetNext), c.rest);
  }
}

TEST_F(IteratorPeerSQLiteTest, GetLessEqualThenGetNextGoesDownwards) {
  AddItems({{1, "bravo"}, {1, "delta"}, {1, "foxtrot"}});
  CIterator iterator(&Table(), kIndexName);
  TContractRecord record = NamedRecord("echo");
  // The nearest name not above "echo" is "delta". The query runs downwards from there, so GetNext
  // goes to "bravo" and "foxtrot" does not appear.
  ASSERT_TRUE(iterator.GetLessEqual(record));
  EXPECT_EQ(record.Name, "delta");
  EXPECT_EQ(WalkNames(iterator, &CIterator::GetNext, &CIterator::GetNext), (Names{"bravo"}));
}

TEST_F(IteratorPeerSQLiteTest, ALimitOfOneGivesOneRecord) {
  AddItems({{1, "a"}, {1, "b"}, {1, "c"}});
  CIterator iterator(&Table(), kIndexName);
  // Three rows match, but the limit ends the walk after the first, so the GetNext that follows
  // finds nothing.
  iterator.SetMaxRecords(1);
  EXPECT_EQ(WalkNames(iterator, &CIterator::GetFirst, &CIterator::GetNext), (Names{"a"}));
}

TEST_F(IteratorPeerSQLiteTest, GetFirstInTheMiddleOfAFilteredWalkKeepsTheFilter) {
  AddItems({{1, "a"}, {2, "b"}, {2, "c"}, {3, "d"}});
  CIterator iterator(&Table(), kIndexGroupName);
  TContractRecord filter;
  filter.Group = 2;
  // One key field of this two-field index is fixed, the group. Groups 1 and 3 lie on either side,
  // so a filter lost on the restart would show as "a" or "d".
  iterator.SetKeyFilter(filter, 1, KeyFilterMode::Prefix);
  TContractRecord record;
  // Puts the iterator on "b" in the middle of the walk, so that the GetFirst inside WalkNames has
  // a running query to replace.
  ASSERT_TRUE(iterator.GetFirst(record));
  EXPECT_EQ(WalkNames(iterator, &CIterator::GetFirst, &CIterator::GetNext), (Names{"b", "c"}));
}

TEST_F(IteratorPeerSQLiteTest, SetAddOnUpdateEndsTheScanAndAddClearsIt) {
  AddItems({{1, "a"}, {1, "b"}});
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&Table(), kIndexName, &transaction);
  TContractRecord record;
  ASSERT_TRUE(iterator.GetFirst(record));
  ASSERT_TRUE(iterator.GetNext(record));
  // Called with the scan on "b", the second row. If the scan went on, the next call would report
  // the end; instead it gives "a".
  iterator.SetAddOnUpdate();
  // The scan it ended starts again instead of stepping a statement it gave away.
  ASSERT_TRUE(iterator.GetNext(record));
  EXPECT_EQ(record.Name, "a");

  // Add inserts the record; the Update after it changes that record, it does not insert again.
  TContractRecord added = NamedRecord("added");
  iterator.SetAddOnUpdate();
  // Add writes the new id into the record, and the Update below needs it to find its row.
  iterator.Add(added);
  added.Group = 9;
  iterator.Update(added);
  iterator.Close();
  transaction.Commit();
  // Two rows from the start and one added. Had the Update inserted as well, there would be a
  // fourth row or a duplicate key error.
  EXPECT_EQ(CountRows(), 3);
  TContractRecord read;
  read.Id = added.Id;
  ASSERT_TRUE(CIterator(&Table(), kIndexId).GetEqual(read));
  EXPECT_EQ(read.Group, 9u);
}

TEST_F(IteratorPeerSQLiteTest, AddOnAnAutoIncrementTableFillsTheKey) {
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&Table(), kIndexId, &transaction);
  TContractRecord first = NamedRecord("first");
  TContractRecord second = NamedRecord("second");
  first.Id = 77;  // not kept: the table assigns ids
  iterator.Add(first);
  iterator.Add(second);
  // The ids are in the callers' records as soon as Add returns, before the commit. The table is
  // new, so they begin at 1, and the 77 set above is overwritten.
  EXPECT_EQ(first.Id, 1u);
  EXPECT_EQ(second.Id, 2u);
  iterator.Close();
  transaction.Commit();
  EXPECT_EQ(StoredName(2), "second");
}

// ---- stored procedures --------------------------------------------------------------------------

TEST_F(IteratorPeerSQLiteTest, ExecuteRunsTheProcedureAndGetNextGivesItsFurtherRows) {
  AddItems({{1, "a"}, {2, "b"}, {2, "c"}, {3, "d"}});
  CIterator procedure(&Table(), kIndexProcedureByGroup);
  TContractRecord record;
  record.Group = 2;
  // Execute also delivers the first row into the record, so the list of names starts with it and
  // GetNext supplies the rest.
  ASSERT_TRUE(procedure.Execute(record, 0));
  Names names{record.Name};
  while (names.size() < 10 && procedure.GetNext(record)) names.push_back(record.Name);
  // The order in which the procedure gives its rows is not under test, so the names are sorted
  // before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{"b", "c"}));

  // On a procedure, GetFirst and GetEqual throw while GetLast and GetLessEqual merely answer
  // false, so a caller cannot rely on one kind of refusal. Execute on a plain index throws in
  // turn.
  EXPECT_EQ(ErrorOf([&] { procedure.GetFirst(record); }), Msg::kGetFirstOnProcedure);
  EXPECT_EQ(ErrorOf([&] { procedure.GetEqual(record); }), Msg::kGetByKeyOnProcedure);
  EXPECT_FALSE(procedure.GetLast(record));
  EXPECT_FALSE(procedure.GetLessEqual(record));
  CIterator plain(&Table(), kIndexGroup);
  EXPECT_EQ(ErrorOf([&] { plain.Execute(record, 0); }), Msg::kExecuteOnNormalIndex);
}

TEST_F(IteratorPeerSQLiteTest, AProcedureRowOfSomeColumnsStaysOutOfTheRecordCache) {
  CTypedTable& table = TypedTable();
  table.GetPeer()->SetCacheMode(kCacheRecords);
  CIterator procedure(&table, kTypedIndexPartialRow);
  TTypedRecord partial;
  partial.Id = 2;
  ASSERT_TRUE(procedure.Execute(partial, 0));
  EXPECT_EQ(partial.Id, 2u);
  EXPECT_EQ(partial.Small, 0);  // not among the procedure's columns

  TTypedRecord whole;
  whole.Id = 2;
  // Had the partial row entered the cache under id 2, this lookup would answer from there with
  // Small 0. The whole row has 2 * 10 = 20.
  ASSERT_TRUE(CIterator(&table, 0).GetEqual(whole));
  EXPECT_EQ(whole.Small, 20);
  EXPECT_EQ(whole.Name, "row-2");
}

// ---- record cache -------------------------------------------------------------------------------

TEST_F(IteratorPeerSQLiteTest, UpdateOnACachedTableWritesNothingUntilTheCommit) {
  const std::uint32_t id = AddCachedItem("before");
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&Table(), kIndexId, &transaction);
  TContractRecord record;
  record.Id = id;
  ASSERT_TRUE(iterator.GetEqual(record));
  record.Name = "after";
  iterator.Update(record);

  // Read on the transaction's own connection, which would show an update that had reached SQLite.
  // The old name means that the change is still in the cache.
  EXPECT_EQ(StoredName(id, &transaction), "before");
  EXPECT_EQ(Statistics()[kStatUpdateCacheHits], 1u);
  EXPECT_EQ(Statistics()[kStatUpdates], 0u);
  // The transaction itself reads its change from the cache.
  TContractRecord again;
  again.Id = id;
  ASSERT_TRUE(iterator.GetEqual(again));
  EXPECT_EQ(again.Name, "after");

  iterator.Close();
  transaction.Commit();
  EXPECT_EQ(StoredName(id), "after");
  // The commit wrote the cached change, so the counter that stood at 0 after Update is now 1.
  EXPECT_EQ(Statistics()[kStatUpdates], 1u);
}

TEST_F(IteratorPeerSQLiteTest, SecondaryLookupSeesAChangeStillInTheCacheOfEitherGeneration) {
  // With 0 later stores the change is still in the younger generation of the cache; the 300 adds
  // push it into the older one. The lookup has to look in both.
  for (const int laterStores : {0, 300}) {
    SCOPED_TRACE(laterStores);
    // Each round commits its target row and later rounds keep it. Names are unique, so the number
    // is part of the name.
    const std::uint32_t id =
        AddContractItems(Database(), Table(), {{1, "target-" + std::to_string(laterStores)}})[0];
    Peer().SetCacheMode(kCacheRecords);
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    CIterator iterator(&Table(), kIndexId, &transaction);
    TContractRecord record;
    record.Id = id;
    ASSERT_TRUE(iterator.GetEqual(record));
    record.Name = "renamed-" + std::to_string(laterStores);
    iterator.Update(record);
    // Enough further records pass through the transaction's cache to age the change into its
    // older generation.
    for (int n = 0; n < laterStores; ++n) {
      TContractRecord other;
      other.Name = "filler-" + std::to_string(n);
      iterator.Add(other);
    }
    if (laterStores > 0) {
      // Makes sure that the older generation really holds entries; otherwise the second round
      // would pass without testing what it is for.
      EXPECT_GT(Database().CountCachedEntries(transaction.GetPeer(),
                                              CDatabaseAbstractCached::OlderSubCacheKey(Peer())),
                0);
    }
    // The name index in the database may still list the old name while the rename is cached, so a
    // query that ignored the cache would miss the row under its new name.
    CIterator byName(&Table(), kIndexName, &transaction);
    TContractRecord found;
    found.Name = record.Name;
    ASSERT_TRUE(byName.GetEqual(found));
    EXPECT_EQ(found.Id, id);
    byName.Close();
    iterator.Close();
    // Drops the rename and the fillers, which lets the next round add the same kind of rows
    // without a clash.
    transaction.Abort();
  }
}

TEST_F(IteratorPeerSQLiteTest, ARowChangedInTheCacheDuringAWalkIsReadAsChanged) {
  const struct {
    IteratorStep first;
    IteratorStep next;
  } cases[] = {{&CIterator::GetFirst, &CIterator::GetNext},
               {&CIterator::GetLast, &CIterator::GetPrev}};
  // The middle row is the second one from either end, so the upward and the downward walk both
  // reach it with their next step.
  const std::uint32_t middle = AddItems({{1, "a"}, {1, "b"}, {1, "c"}})[1];
  Peer().SetCacheMode(kCacheRecords);
  for (const auto& c : cases) {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    CIterator walk(&Table(), kIndexId, &transaction);
    TContractRecord row;
    ASSERT_TRUE((walk.*c.first)(row, false));
    // A second iterator in the same transaction shares its cache with the walk. Its update stays
    // there, so the walk's running statement still yields "b", and the cached record has to take
    // precedence.
    CIterator editor(&Table(), kIndexId, &transaction);
    TContractRecord changed;
    changed.Id = middle;
    ASSERT_TRUE(editor.GetEqual(changed));
    changed.Name = "changed";
    editor.Update(changed);
    ASSERT_TRUE((walk.*c.next)(row, false));
    EXPECT_EQ(row.Name, "changed");
    editor.Close();
    walk.Close();
    // Aborting brings back the name "b", so the downward case begins with the same rows.
    transaction.Abort();
  }
}

TEST_F(IteratorPeerSQLiteTest, KeyDeletedInTheTransactionIsAbsentWithoutAQuery) {
  const std::uint32_t id = AddCachedItem("gone");
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&Table(), kIndexId, &transaction);
  TContractRecord record;
  record.Id = id;
  ASSERT_TRUE(iterator.GetEqual(record, true));
  iterator.Delete(record);
  // Taken after the delete, so that the differences below come from the one lookup of the deleted
  // key.
  const CTableStatistics::Counters before = Statistics();
  TContractRecord again;
  again.Id = id;
  EXPECT_FALSE(iterator.GetEqual(again));
  EXPECT_EQ(Statistics()[kStatGetEqualReads], before[kStatGetEqualReads]);
  // A key known to be deleted is an answer from the cache: it counts as a hit and no read is sent
  // to the database.
  EXPECT_EQ(Statistics()[kStatGetEqualCacheHits], before[kStatGetEqualCacheHits] + 1);
}

TEST_F(IteratorPeerSQLiteTest, ASmallTableIsLoadedWholeAndEveryRowOfALargerOneIsFound) {
  const struct {
    // The limit for loading a table whole lies somewhere between the two sizes. Rows of the larger
    // table are still found, by single lookups.
    int rows;
    bool loadedWhole;
  } cases[] = {{10, true}, {300, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    const std::vector<std::uint32_t> ids = AddNumberedItems(c.rows);
    Peer().SetCacheMode(kCacheRecords | kCacheWholeTable);
    CIterator iterator(&Table(), kIndexId);
    iterator.SetMaxRecords(1);  // the load reads the whole table all the same
    // The first and the last row, so a load that stopped early, for instance at the limit of one
    // record, would lose the second of them.
    for (const std::uint32_t id : {ids.front(), ids.back()}) {
      TContractRecord record;
      record.Id = id;
      ASSERT_TRUE(iterator.GetEqual(record));
      EXPECT_EQ(record.Id, id);
    }
    EXPECT_EQ(Peer().IsCacheCurrent(), c.loadedWhole);
    if (c.loadedWhole) {
      // Once the whole table is in the cache, a key that is not in it cannot exist, so the lookup
      // answers false without a query and the counter stays.
      const std::uint32_t queries = Statistics()[kStatGetEqualReads];
      TContractRecord missing;
      missing.Id = 99999;
      EXPECT_FALSE(iterator.GetEqual(missing));
      EXPECT_EQ(Statistics()[kStatGetEqualReads], queries);
    }
    iterator.Close();
    // Empty the table for the next case.
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    CIterator remover(&Table(), kIndexId, &transaction);
    for (const std::uint32_t id : ids) {
      TContractRecord record;
      record.Id = id;
      // The record carries nothing but its id; Delete finds the row by the key.
      remover.Delete(record);
    }
    remover.Close();
    transaction.Commit();
    // Switched off so that the next case adds its rows without the cache and the load starts
    // afresh.
    Peer().SetCacheMode(0);
  }
}

TEST_F(IteratorPeerSQLiteTest, APeerThatRarelyHitsTheCacheStopsAskingIt) {
  const struct {
    // Hits that come before the run of misses. Five are enough to keep the peer asking after
    // kMaxCacheMisses misses and four are not, so the two cases enclose the threshold.
    int hits;
    bool stillAsking;
  } cases[] = {{0, false}, {4, false}, {5, true}};
  const std::uint32_t id = AddItems({{1, "present"}})[0];
  Peer().SetCacheMode(kCacheRecords);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hits);
    CIterator iterator(&Table(), kIndexId);
    TContractRecord record;
    record.Id = id;
    // The first lookup misses (and caches the row), the next ones hit.
    for (int n = 0; n <= c.hits; ++n) ASSERT_TRUE(iterator.GetEqual(record));
    for (std::uint32_t n = 0; n < CIteratorPeerSQLite::kMaxCacheMisses; ++n) {
      TContractRecord missing;
      // The table holds a single row with a low id, so ids from 1000 on are absent and each lookup
      // misses.
      missing.Id = 1000 + n;
      ASSERT_FALSE(iterator.GetEqual(missing));
    }
    EXPECT_EQ(PeerOf(iterator).IsUsingRecordCache(), c.stillAsking);
    // The row has to leave the cache, or the first lookup of the next case would hit and its
    // number of hits would be one too high.
    Database().ClearTableCache(nullptr, Peer());
  }
}

// ---- statements ---------------------------------------------------------------------------------

TEST_F(IteratorPeerSQLiteTest, RepeatedScansReuseTheirStatementThroughTheCache) {
  AddItems({{1, "a"}});
  for (int n = 0; n < 2; ++n) {
    // The iterator ends with each round and gives its statement back, so the second round finds it
    // in the cache.
    CIterator iterator(&Table(), kIndexName);
    TContractRecord record;
    ASSERT_TRUE(iterator.GetFirst(record));
  }
  // Two scans but one prepare: the second reused the statement. The table has one row, so each
  // scan read one, which makes 2.
  EXPECT_EQ(Statistics()[kStatScans], 2u);
  EXPECT_EQ(Statistics()[kStatScanPrepares], 1u);
  EXPECT_EQ(Statistics()[kStatScanRows], 2u);
}

// A position at or above a key goes back to the statement cache when its walk ends, and the next
// one takes it from there with its own key bound: one statement kept for both, each walk from
// its own place.
TEST_F(IteratorPeerSQLiteTest, PositionsAtOrAboveAKeyReuseTheirStatement) {
  AddItems({{1, "a"}, {1, "b"}, {1, "c"}, {1, "e"}});
  // Opening the table and adding the rows may have cached statements already, so the count is
  // compared with this one and not with 0.
  const std::size_t cachedBefore = Database().GetCachedStatementCount();
  const struct {
    const char* from;
    std::vector<std::string> names;
  } cases[] = {{"b", {"b", "c", "e"}}, {"d", {"e"}}, {"f", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    CIterator iterator(&Table(), kIndexName);
    TContractRecord record;
    record.Name = c.from;
    std::vector<std::string> names;
    for (bool found = iterator.GetEqual(record, false, true); found;
         found = iterator.GetNext(record))
      names.push_back(record.Name);
    EXPECT_EQ(names, c.names);
    iterator.Close();
    // One more than before after every case, also after the one that found nothing. A key bound
    // written into the SQL text would add a statement for each case.
    EXPECT_EQ(Database().GetCachedStatementCount(), cachedBefore + 1);
  }
}

TEST_F(IteratorPeerSQLiteTest, ALookupPreparedUnderALimitDoesNotServeAPeerWithout) {
  AddItems({{2, "a"}, {2, "b"}, {2, "c"}});
  TContractRecord key;
  key.Group = 2;
  {
    // The block ends the limited iterator, so its statement is free for reuse when the unlimited
    // one looks up the same key.
    CIterator limited(&Table(), kIndexGroup);
    limited.SetMaxRecords(1);
    TContractRecord record = key;
    ASSERT_TRUE(limited.GetEqual(record));
    EXPECT_FALSE(limited.GetNext(record));
  }
  CIterator iterator(&Table(), kIndexGroup);
  TContractRecord record = key;
  ASSERT_TRUE(iterator.GetEqual(record));
  // Three rows match and the lookup took one, so two remain. A statement still bound to the limit
  // of one would leave none.
  EXPECT_EQ(WalkNames(iterator, &CIterator::GetNext, &CIterator::GetNext).size(), 2u);
}

TEST_F(IteratorPeerSQLiteTest, EachPeerCountsAsAnActiveReaderWhileItLives) {
  const std::int32_t before = Database().GetActiveReaders();
  {
    CIterator first(&Table(), kIndexId);
    CIterator second(&Table(), kIndexName);
    // Existing is enough to be counted: neither iterator has read anything. Leaving the block
    // takes both off again.
    EXPECT_EQ(Database().GetActiveReaders(), before + 2);
  }
  EXPECT_EQ(Database().GetActiveReaders(), before);
}

// Values of megabytes (text fields of 32-bit length) never pass through a step, which would hold
// the shared cache for the whole copy: they are read in pieces. A handle that lets a step load
// at most 1 MB still reads a value of 2 MB (of several-byte characters across the pieces), by
// a lookup, in a walk, in a transaction and in a walk of the whole table, and small and empty
// values beside it as they are.
TEST_F(IteratorPeerSQLiteTest, ValuesOfMegabytesAreReadWithoutAStepLoadingThem) {
  CNoteTable notes(Database());
  // Each line is 21 bytes, with a character of two bytes and one of three. As 21 is odd, the
  // characters shift against pieces of an even size, so some pieces end inside a character. The
  // text grows to 2,097,165 bytes, just over 2 MB.
  std::string large;
  while (large.size() < (std::size_t{2} << 20)) large += "line \xC3\xA9\xE2\x82\xAC of a note\n";
  const std::vector<std::string> texts = {large, "small", ""};
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(notes.Open({}, &transaction));
    CIterator writer(&notes, 0, &transaction);
    for (std::uint32_t id = 1; id <= texts.size(); ++id) {
      TNoteRecord record;
      record.Id = id;
      record.Text = texts[id - 1];
      writer.Add(record);
    }
    writer.Close();
    transaction.Commit();
  }
  constexpr int kStepLimit = 1 << 20;
  // Set after the rows are written, because SQLite also refuses to bind or store a value above
  // this limit.
  sqlite3_limit(Database().GetConnection(), SQLITE_LIMIT_LENGTH, kStepLimit);

  TNoteRecord record;
  record.Id = 1;
  CIterator lookup(&notes, 0);
  ASSERT_TRUE(lookup.GetEqual(record));
  // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of text.
  EXPECT_TRUE(record.Text == large) << record.Text.size();

  std::vector<std::string> walked;
  CIterator walk(&notes, 0);
  for (bool found = walk.GetFirst(record); found; found = walk.GetNext(record))
    walked.push_back(record.Text);
  EXPECT_TRUE(walked == texts);

  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    // The limit belongs to a connection, and the transaction reads on a handle of its own, so it
    // is set here again.
    sqlite3_limit(Database().GetHandle(&transaction), SQLITE_LIMIT_LENGTH, kStepLimit);
    CIterator inTransaction(&notes, 0, &transaction);
    // A fresh record, so that text left from an earlier read cannot pass for the value of this
    // lookup.
    record = TNoteRecord();
    record.Id = 1;
    ASSERT_TRUE(inTransaction.GetEqual(record, true));
    EXPECT_TRUE(record.Text == large);
  }

  // The record cache of a small table reads all of it at once.
  auto& peer = *static_cast<CTablePeerSQLite*>(notes.GetPeer());
  peer.SetCacheMode(kCacheRecords | kCacheWholeTable);
  CIterator cached(&notes, 0);
  record = TNoteRecord();
  // Looking up the small row is what loads the whole table, the large text included. The large row
  // is asked for after that, once the cache is known to be current.
  record.Id = 2;
  ASSERT_TRUE(cached.GetEqual(record));
  EXPECT_TRUE(peer.IsCacheCurrent());
  record.Id = 1;
  ASSERT_TRUE(cached.GetEqual(record));
  EXPECT_TRUE(record.Text == large);
}

// ---- reads beside commits -----------------------------------------------------------------------

// The name of contract record `id` as a lookup outside a transaction reads it.
std::string LookedUpName(CContractTable& table, std::uint32_t id) {
  // A new iterator for each call, so the read begins with the call. The "<absent>" answer keeps a
  // missing row apart from one with an empty name.
  CIterator lookup(&table, kIndexId, nullptr);
  TContractRecord record;
  record.Id = id;
  return lookup.GetEqual(record) ? record.Name : "<absent>";
}

// A commit that was answered is read by every lookup that begins after it, on any thread, while
// another thread is in the middle of a walk that began before it; and what that walk's
// connection still reads of the older state stays out of the shared record cache.
TEST_F(IteratorPeerSQLiteTest, ALookupAfterACommitReadsItWhileAnOlderWalkGoesOn) {
  const std::vector<std::uint32_t> ids = AddItems({{1, "first"}, {1, "second"}});
  Peer().SetCacheMode(kCacheRecords);
  // They fix the order of steps: the walker stands on a row, the main thread commits, the walker
  // looks up, a third thread looks up, and the walker ends its walk.
  std::binary_semaphore walking{0}, committed{0}, looked{0}, finish{0};
  std::string walkerSaw;
  std::thread walker([&] {
    CIterator walk(&Table(), kIndexId, nullptr);
    TContractRecord row;
    // This must not be an ASSERT: it would return before the release and leave the main thread
    // waiting for good.
    EXPECT_TRUE(walk.GetFirst(row));  // positioned on the first of two rows: still reading
    walking.release();
    committed.acquire();
    // The walk is still open on this thread, so the lookup reads through a connection that holds
    // the state from before the commit.
    walkerSaw = LookedUpName(Table(), ids[0]);
    looked.release();
    finish.acquire();
  });
  walking.acquire();
  // Catching the database error here lets the main thread go on to release and join the walker.
  // Leaving the test with the thread unjoined would end the program.
  const std::string renamed = ErrorOf([&] {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    CIterator iterator(&Table(), kIndexId, &transaction);
    TContractRecord record;
    record.Id = ids[0];
    if (!iterator.GetEqual(record)) return;
    record.Name = "renamed";
    iterator.Update(record);
    iterator.Close();
    transaction.Commit();
  });
  EXPECT_EQ(renamed, "<none>");
  // The commit's records leave the shared cache: the lookups below ask the database.
  Database().AgeCache();
  // One call moves the records to the older generation of the cache, and the second lets them go.
  Database().AgeCache();
  committed.release();
  // The walker's lookup comes before the one on the new thread, so an old row that it had put into
  // the shared cache would turn up there as "first".
  looked.acquire();
  std::string otherSaw;
  // Joined at once, so the result can be read without a lock, while the walker still holds its
  // walk open.
  std::thread([&] { otherSaw = LookedUpName(Table(), ids[0]); }).join();
  finish.release();
  walker.join();

  EXPECT_EQ(otherSaw, "renamed");
  EXPECT_EQ(LookedUpName(Table(), ids[0]), "renamed");
  // The walk's own connection goes on with the state it began with.
  EXPECT_EQ(walkerSaw, "first");
}

// A row read outside a transaction enters the shared cache only while no commit has published
// records since the read began: a read of the state before a commit must not replace what the
// commit published.
TEST_F(IteratorPeerSQLiteTest, ARowReadBeforeACommitPublishedStaysOutOfTheSharedCache) {
  const std::uint32_t id = AddCachedItem("before");
  // Built by hand as the row that a slow reader would have fetched before the commit below.
  TContractRecord stale;
  stale.Id = id;
  stale.Group = 1;
  stale.Name = "before";
  // Taken before the commit, as a read notes it at its start. The commit publishes its records and
  // moves the number on, so the stale row no longer fits it.
  const std::uint64_t readStart = Database().GetPublications();
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    CIterator iterator(&Table(), kIndexId, &transaction);
    TContractRecord record;
    record.Id = id;
    ASSERT_TRUE(iterator.GetEqual(record));
    record.Name = "after";
    iterator.Update(record);
    iterator.Close();
    transaction.Commit();
  }
  EXPECT_FALSE(Peer().CacheReadRecord(stale, readStart));
  // The refused row must have left no trace: the lookup still answers what the commit wrote.
  EXPECT_EQ(LookedUpName(Table(), id), "after");
  // A read that began after the commit is cached.
  TContractRecord fresh = stale;
  fresh.Name = "after";
  EXPECT_TRUE(Peer().CacheReadRecord(fresh, Database().GetPublications()));
}

}  // namespace
}  // namespace KORVAN::VDB::Test
