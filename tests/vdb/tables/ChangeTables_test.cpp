/*
 * Checks the change group of record tables: its catalogue entries, the defaults and copying of its
 * records, the accessors that read typed values out of a record's property list, and the indexes
 * its tables are read through. The first tests loop over GetChangeTableCatalogue(), so an entry
 * added there is covered by them without new code, except for the expected list, which is written
 * out by hand. The accessor tests work on records alone, with no database. The later tests open
 * tables over a CFakeBackEnd, write inside a transaction and read back through iterators.
 */
#include "vdb/tables/ChangeTables.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/CFakeBackEnd.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/CatalogueChecks.h"

namespace KORVAN::VDB::Test {
namespace {

using Names = std::vector<std::string>;

TEST(ChangeTablesTest, CatalogueListsTheGroupInOrder) {
  constexpr auto kRepository = CatalogueDatabase::Repository;
  const TExpectedCatalogueEntry expected[] = {
      {"change", "CChangeTable", "TChangeRecord", kRepository, &IsRecordOf<TChangeRecord>, true,
       false},
      {"citems", "CChangeItemTable", "TChangeItemRecord", kRepository,
       &IsRecordOf<TChangeItemRecord>, false, false},
      {"citems_fileidvw", "CChangeItemFileIDView", "TChangeItemFileIDRec", kRepository,
       &IsRecordOf<TChangeItemFileIDRec>, false, true},
      {"cxref", "CChangeXRefTable", "TChangeXRefRecord", kRepository,
       &IsRecordOf<TChangeXRefRecord>, false, false},
      {"prechange", "CPreChangeTable", "TPreChangeRecord", kRepository,
       &IsRecordOf<TPreChangeRecord>, true, false},
      {"precitems", "CPreChangeItemTable", "TPreChangeItemRecord", kRepository,
       &IsRecordOf<TPreChangeItemRecord>, false, false},
  };
  ExpectCatalogueEntries(GetChangeTableCatalogue(), expected);
}

// One entry is an exception to the rule that new records are empty: "change" must report exactly
// NextItem as differing. A new default elsewhere in the group, or a second one on the change
// record, fails here by field name.
TEST(ChangeTablesTest, NewRecordsAreEmptyButAChangeStartsItsItemsAtOne) {
  for (const TCatalogueEntry& entry : GetChangeTableCatalogue()) {
    const Names differing = FieldsDifferingFromEmpty(entry);
    EXPECT_EQ(differing, std::string(entry.StoredName) == "change" ? Names{"NextItem"} : Names{})
        << entry.StoredName;
  }
  const TChangeRecord change;
  EXPECT_EQ(change.NextItem, 1u);
  // The cast to unsigned lets the sign bit be compared as a plain bit pattern.
  const auto stamp = static_cast<std::uint64_t>(DateToMilliseconds(change.Timestamp));
  EXPECT_EQ(stamp, 0x8000000000000000u);  // the unset time: high word 0x80000000, low word 0
  const TPreChangeItemRecord item;
  EXPECT_EQ(item.RevHash, VCM::CSHA1Hash::Digest{});
  EXPECT_FALSE(item.Timestamp.IsValid());
}

// Both ways of cloning are checked for each entry, and the answer is a list of field names, so a
// failure says which field was lost.
TEST(ChangeTablesTest, CopiesCarryEveryField) {
  for (const TCatalogueEntry& entry : GetChangeTableCatalogue()) {
    EXPECT_EQ(FieldsLostByClone(entry), Names{}) << entry.StoredName;
    EXPECT_EQ(FieldsLostByCompleteClone(entry), Names{}) << entry.StoredName;
  }
  TChangeRecord change;
  change.Description = "kept";
  change.Props.SetUInt32(5, 1);
  // Going through a reference makes the next line a self-assignment. The text and the property
  // list must survive it, which would fail if assignment cleared the target before reading the
  // source.
  TChangeRecord& alias = change;
  change = alias;
  EXPECT_EQ(change.Description, "kept");
  // One property takes a four-byte header and its four-byte value, hence 8.
  EXPECT_EQ(change.Props.GetLength(), 8);
}

// The value is read high byte first and only when it is exactly four bytes long, so 00 01 02 03
// gives 0x010203. Any other length counts as absent and gives 0: the eight-byte case must yield
// neither its first word, 1, nor its second, 2.
TEST(ChangeTablesTest, ItemRevisionReadsOnlyAFourByteProperty2) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> value;  // empty: no property 2
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"absent", {}, 0},
      {"four bytes", {0x00, 0x01, 0x02, 0x03}, 0x010203},
      {"two bytes", {0x00, 0x07}, 0},
      {"eight bytes", {0, 0, 0, 1, 0, 0, 0, 2}, 0},
  };
  for (const Case& c : cases) {
    TChangeItemRecord item;
    item.Props.SetUInt32(1, 99);  // a neighbour that must not be taken for it
    if (!c.value.empty())
      item.Props.AddProperty(2, c.value.data(), static_cast<std::uint32_t>(c.value.size()));
    EXPECT_EQ(item.GetUIntProp2(), c.expected) << c.what;
  }
}

// Setting the flag three times must leave a single item 0. The list is then 13 bytes: 8 for
// property 2, and 4 of header plus 1 of value for the flag. Appending instead of replacing would
// make it longer. Item 0 stands after property 2, so the list keeps the order of insertion, not of
// number.
TEST(ChangeTablesTest, EditFlagIsOneByteAndReplacedInPlace) {
  TChangeItemRecord item;
  item.Props.SetUInt32(2, 4);
  item.SetBoolProp0(true);
  item.SetBoolProp0(false);
  item.SetBoolProp0(true);
  // Property 2 (4 bytes) then a single item 0 holding one byte.
  const std::uint8_t expected[] = {0, 2, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 1};
  ASSERT_EQ(item.Props.GetLength(), static_cast<std::int32_t>(sizeof expected));
  EXPECT_EQ(std::vector<std::uint8_t>(item.Props.GetData(), item.Props.GetData() + sizeof expected),
            std::vector<std::uint8_t>(std::begin(expected), std::end(expected)));
  item.SetBoolProp0(false);
  // Starts at a value that is neither true nor false, so a read that left it alone could not pass
  // for a stored 0.
  std::uint8_t flag = 0xFF;
  ASSERT_TRUE(item.Props.GetProperty(0, &flag, 1));
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(item.GetUIntProp2(), 4u);
}

TEST(ChangeTablesTest, PreChangeTextsAreEmptyWhenAbsent) {
  TPreChangeRecord record;
  EXPECT_EQ(record.GetStringProp2(), "");
  EXPECT_EQ(record.GetStringProp3(), "");
  record.Props.SetString(2, "host");
  record.Props.SetString(3, "ünïcode");
  EXPECT_EQ(record.GetStringProp2(), "host");
  EXPECT_EQ(record.GetStringProp3(), "ünïcode");
}

// A length other than 20 gives a null identity, with no padding of shorter values and no cutting
// of longer ones; 19 and 21 pin the limit on both sides. The bytes start at 0xA0 and are all
// nonzero, so a partly filled identity could not be mistaken for a null one.
TEST(ChangeTablesTest, PreChangeIdentityNeedsExactlyTwentyBytes) {
  struct Case {
    std::uint32_t length;  // 0: no property 5
    bool read;
  };
  const Case cases[] = {{0, false}, {16, false}, {19, false}, {20, true}, {21, false}, {24, false}};
  for (const Case& c : cases) {
    TPreChangeRecord record;
    // Sized for the longest case, so the 21 and 24 byte properties are also taken from real data.
    std::array<std::uint8_t, 24> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    if (c.length != 0) record.Props.AddProperty(5, bytes.data(), c.length);
    const VCM::TIdentity identity = record.GetIdentityProp5();
    if (c.read) {
      EXPECT_EQ(identity, VCM::TIdentity(bytes.data())) << c.length;
    } else {
      EXPECT_TRUE(identity.IsNull()) << c.length;
    }
  }
}

TEST(ChangeTablesTest, ChangeIndexesAndTheStreamViewProcedure) {
  CFakeBackEnd database;
  CChangeTable changes(database);
  ASSERT_TRUE(changes.Open());
  EXPECT_EQ(changes.GetIndexCount(), CChangeTable::kIndexCount);
  const TIndexEntry& allChanges = changes.GetIndexes()[CChangeTable::kProcedureAllChanges];
  EXPECT_STREQ(allChanges.ProcedureSuffix, "allchanges_v2");
  EXPECT_EQ(allChanges.Fields[0], TChangeRecord::kDescription);

  const CChangeItemFileIDView view(database);
  // The view offers no ordinary index, so it can be read only through its procedure, which has a
  // body for SQL Server and none for SQLite.
  EXPECT_EQ(CountOrdinaryIndexes(view.GetIndexes()), 0);
  const TIndexEntry& files = view.GetIndexes()[CChangeItemFileIDView::kProcedureStreamFiles];
  EXPECT_STREQ(files.ProcedureSuffix, "citems_fileidvw_1");
  EXPECT_EQ(files.SqliteBody, nullptr);
  // The line breaks on both sides require the condition to stand on a line of its own in the body,
  // with >= so that the starting number itself is included.
  EXPECT_NE(std::string(files.SqlServerBody).find("\nAND ct.RefNo >= @p2\n"), std::string::npos);
}

// A stream's changes come back in change-number order through index 3, as the exporter reads
// them, and items of a change by item number.
TEST(ChangeTablesTest, StreamChangesAndTheirItemsReadInOrder) {
  CFakeBackEnd database;
  CChangeTable changes(database);
  CChangeItemTable items(database);
  ASSERT_TRUE(changes.Open());
  ASSERT_TRUE(items.Open());
  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
  CIterator addChange(&changes, CChangeTable::kIndexID, &transaction);
  CIterator addItem(&items, CChangeItemTable::kIndexChangeItem, &transaction);
  // Deliberately unsorted: the changes are added as 31, 32, 11, 12, 21, 22, so the sorted result
  // below can come only from the index.
  const std::uint32_t refNos[] = {30, 10, 20};
  for (std::uint32_t refNo : refNos) {
    for (std::uint32_t stream : {1u, 2u}) {
      TChangeRecord change;
      change.StreamID = stream;
      change.RefNo = refNo + stream;
      change.ChangeID = "c" + std::to_string(change.RefNo);
      addChange.Add(change);
      for (std::uint32_t n = 0; n < 2; ++n) {
        TChangeItemRecord item;
        // Has to follow addChange.Add, which fills in the ID the items refer to.
        item.ChangeID = change.ID;
        // NextItem starts at 1, so the two items of each change are numbered 1 and 2.
        item.Item = change.NextItem++;
        addItem.Add(item);
      }
    }
  }
  transaction.Commit();

  CIterator byStream(&changes, CChangeTable::kIndexStreamRefNo);
  TChangeRecord change;
  change.StreamID = 2;
  // Only the first key field, the stream, is held fixed; the change number stays free and gives
  // the order. The record also receives the rows in the loop, so StreamID must be set before this
  // call.
  byStream.SetKeyFilter(change, 1, KeyFilterMode::Prefix);
  std::vector<std::uint32_t> seen;
  std::uint32_t lastID = 0;
  for (bool more = byStream.GetFirst(change); more; more = byStream.GetNext(change)) {
    seen.push_back(change.RefNo);
    // After the loop this is the ID of change 32, the last in order, whose items are read next.
    lastID = change.ID;
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{12, 22, 32}));

  CIterator itemsOf(&items, CChangeItemTable::kIndexChangeItem);
  TChangeItemRecord item;
  item.ChangeID = lastID;
  itemsOf.SetKeyFilter(item, 1, KeyFilterMode::Prefix);
  std::vector<std::uint32_t> numbers;
  for (bool more = itemsOf.GetFirst(item); more; more = itemsOf.GetNext(item))
    numbers.push_back(item.Item);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2}));
}

TEST(ChangeTablesTest, EveryStoredTableRoundTripsOverTheFakeBackEnd) {
  ExpectCatalogueRoundTrips(GetChangeTableCatalogue());
}

}  // namespace
}  // namespace KORVAN::VDB::Test
