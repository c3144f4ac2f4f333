/*
 * Checks the workspace table group: its catalogue entries, its index and uniqueness rules over a
 * fake back end, the copying of its records and the property helpers on them. The two lock tables
 * have a null CreateRecord, so tests that create records skip them, use the filtered list of
 * RecordEntries, or put TLockRow in their place. TWSChangeItemActionRecord is the exception to
 * plain copying: its copies leave Properties out, and only the complete copy carries them. Each
 * test that needs a database builds its own, so no rows pass from one test to another.
 */
#include "vdb/tables/WorkspaceTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/CFakeBackEnd.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/tables/CatalogueChecks.h"

namespace KORVAN::VDB::Test {
namespace {

using Names = std::vector<std::string>;

// A row of the obsolete lock tables, which have no record class of their own.
struct TLockRow : TRecord<TLockRow> {
  // Generic code reaches these members only through the untyped pointers handed out below, so each
  // member's type has to match the type its field has in the lock tables' list.
  std::uint32_t StreamID = 0;
  std::uint32_t FileID = 0;
  std::uint32_t ClientID = 0;
  std::uint32_t MappingID = 0;
  std::uint32_t LockType = 0;
  std::string ChangeID;
  std::uint32_t ConflictStream = 0;
  std::uint32_t ConflictFile = 0;
  std::uint32_t ConflictRev = 0;
  VCM::CFilePath Path;

  using TRecordBase::GetFieldAddress;
  // Declaring one overload hides the others of the base class; the using line above keeps them
  // callable on a TLockRow.
  void* GetFieldAddress(std::int32_t field) override {
    switch (field) {
      case LockField::kStreamID: return &StreamID;
      case LockField::kFileID: return &FileID;
      case LockField::kClientID: return &ClientID;
      case LockField::kMappingID: return &MappingID;
      case LockField::kLockType: return &LockType;
      case LockField::kChangeID: return &ChangeID;
      case LockField::kConflictStream: return &ConflictStream;
      case LockField::kConflictFile: return &ConflictFile;
      case LockField::kConflictRev: return &ConflictRev;
      case LockField::kPath: return &Path;
      // A number past the last field gives null, the same rule that the catalogue test checks for
      // the real record classes.
      default: return nullptr;
    }
  }
};

// ---- catalogue ----

TEST(WorkspaceTablesTest, CatalogueListsTheGroupsTablesInOrder) {
  constexpr auto kRepository = CatalogueDatabase::Repository;
  // Every table of the group is auto-increment except the two obsolete lock tables, which have
  // no record class.
  const TExpectedCatalogueEntry expected[] = {
      {"workspace_change", "CWSChangeTable", "TWSChangeRecord", kRepository,
       &IsExactRecordOf<TWSChangeRecord>, true, false, &IsExactTableOf<CWSChangeTable>},
      {"workspace_changeitem2", "CWSChangeItemTable", "TWSChangeItemRecord", kRepository,
       &IsExactRecordOf<TWSChangeItemRecord>, true, false, &IsExactTableOf<CWSChangeItemTable>},
      {"workspace_changeitemaction", "CWSChangeItemActionTable", "TWSChangeItemActionRecord",
       kRepository, &IsExactRecordOf<TWSChangeItemActionRecord>, true, false,
       &IsExactTableOf<CWSChangeItemActionTable>},
      {"workspace_changeitem", "CWSChangeItemTableOld", "TWSChangeItemRecordOld", kRepository,
       &IsExactRecordOf<TWSChangeItemRecordOld>, true, false,
       &IsExactTableOf<CWSChangeItemTableOld>},
      {"locks2", "CLockTable", nullptr, kRepository, nullptr, false, false,
       &IsExactTableOf<CLockTable>},
      {"locks", "CLockTableV1", nullptr, kRepository, nullptr, false, false,
       &IsExactTableOf<CLockTableV1>},
      {"mergepaths", "CMergePathTable", "TMergePathRecord", kRepository,
       &IsExactRecordOf<TMergePathRecord>, true, false, &IsExactTableOf<CMergePathTable>},
      {"mergepathchanges", "CMergePathChangeTable", "TMergePathChangeRecord", kRepository,
       &IsExactRecordOf<TMergePathChangeRecord>, true, false,
       &IsExactTableOf<CMergePathChangeTable>},
  };
  const std::span<const TCatalogueEntry> catalogue = GetWorkspaceTableCatalogue();
  ASSERT_NO_FATAL_FAILURE(ExpectCatalogueEntries(catalogue, expected));

  // Each record answers an address for every field of its table, and none past them.
  CFakeBackEnd database;
  for (const TCatalogueEntry& entry : catalogue) {
    // The lock tables have no record that could be asked for addresses.
    if (entry.CreateRecord == nullptr) continue;
    SCOPED_TRACE(entry.StoredName);
    const std::unique_ptr<CTable> table = entry.CreateTable(database);
    const std::unique_ptr<TRecordBase> record = entry.CreateRecord();
    // The count comes from the table's own list, so a field added to the table but forgotten in
    // its record shows up as a null address in the loop below.
    const std::int32_t count = CountFields(table->GetFields());
    for (std::int32_t field = 0; field < count; ++field)
      EXPECT_NE(record->GetFieldAddress(field), nullptr) << table->GetFields()[field].Name;
    EXPECT_EQ(record->GetFieldAddress(count), nullptr);
  }
}

TEST(WorkspaceTablesTest, ProcedureIndexesAreNotOpenedAsIndexes) {
  CFakeBackEnd database;
  // The first number counts the ordinary indexes, the second every entry of the list, procedures
  // included. Ordinary indexes come first, so their number is also the position of the first entry
  // after them.
  struct Case {
    std::unique_ptr<CTable> table;
    std::int32_t ordinary;
    std::int32_t entries;
  };
  Case cases[] = {
      {std::make_unique<CWSChangeItemActionTable>(database), 1, 3},
      {std::make_unique<CMergePathChangeTable>(database), 4, 7},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.table->GetDescriptor().Name);
    ASSERT_TRUE(c.table->Open());
    EXPECT_EQ(c.table->GetIndexCount(), c.ordinary);
    EXPECT_EQ(CountIndexEntries(c.table->GetIndexes()), c.entries);
    // For the action table this asks for index 1 of a list of 3, the first entry that was not
    // opened. The iterator is still constructed, but it has no peer.
    CIterator procedure(c.table.get(), c.ordinary);
    EXPECT_EQ(procedure.GetPeer(), nullptr);
  }
}

TEST(WorkspaceTablesTest, LockTablesDifferOnlyInWhetherIndex1IsUnique) {
  CFakeBackEnd database;
  CLockTable locks2(database);
  CLockTableV1 locks(database);
  // This compares pointers: both tables hand out the very same field list, which is why one
  // TLockRow serves for both.
  EXPECT_EQ(locks2.GetFields(), locks.GetFields());

  // Two locks of one client, mapping and file: "locks2" keeps both, "locks" refuses the second.
  struct Case {
    CTable* table;
    bool unique;
  };
  const Case cases[] = {{&locks2, false}, {&locks, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table->GetDescriptor().Name);
    ASSERT_TRUE(c.table->Open());
    CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
    CIterator iterator(c.table, 0, &transaction);
    TLockRow row;
    row.ClientID = 1;
    row.MappingID = 2;
    row.FileID = 3;
    row.StreamID = 4;
    iterator.Add(row);
    // Only the stream changes, so the second row is no full duplicate of the first, while client,
    // mapping and file stay 1, 2 and 3.
    row.StreamID = 5;
    if (c.unique) {
      // The refused Add must harm neither the first row nor the transaction: the commit below
      // still has to leave exactly one row in "locks".
      EXPECT_THROW(iterator.Add(row), EDuplicateKey);
    } else {
      iterator.Add(row);
    }
    iterator.Close();
    transaction.Commit();
    EXPECT_EQ(database.CountRows(c.table->GetDescriptor().Name), c.unique ? 1 : 2);
  }
}

// ---- record defaults ----

// The group's entries that have a record class.
std::vector<TCatalogueEntry> RecordEntries() {
  std::vector<TCatalogueEntry> entries;
  for (const TCatalogueEntry& entry : GetWorkspaceTableCatalogue())
    if (entry.CreateRecord != nullptr) entries.push_back(entry);
  return entries;
}

TEST(WorkspaceTablesTest, NewRecordsHoldTheEmptyValues) {
  for (const TCatalogueEntry& entry : RecordEntries())
    EXPECT_EQ(FieldsDifferingFromEmpty(entry), Names{}) << entry.StoredName;
  const TWSChangeItemRecord item;
  // 0x8000000000000000 is the bit pattern of the smallest signed 64-bit number, so an unset time
  // can be told from the time zero.
  EXPECT_EQ(static_cast<std::uint64_t>(DateToMilliseconds(item.Timestamp)), 0x8000000000000000u);
  EXPECT_EQ(item.RevHash, VCM::CSHA1Hash::Digest{});
  EXPECT_EQ(item.Path.GetCount(), 0u);
  EXPECT_EQ(item.RenamePath.GetCount(), 0u);
  EXPECT_EQ(TMergePathRecord().Type, 0);
}

TEST(WorkspaceTablesTest, OnlyTheActionCopyLeavesItsPropertiesBehind) {
  for (const TCatalogueEntry& entry : RecordEntries()) {
    // Going through std::string compares the text of the names; two character pointers would
    // compare addresses.
    const bool action = std::string(entry.StoredName) == CWSChangeItemActionTable::kName;
    EXPECT_EQ(FieldsLostByClone(entry), action ? Names{"Properties"} : Names{}) << entry.StoredName;
    EXPECT_EQ(FieldsLostByCompleteClone(entry), Names{}) << entry.StoredName;
  }
}

// The names of the fields that differ between two action records.
Names DifferingActionFields(const TRecordBase& a, const TRecordBase& b) {
  CFakeBackEnd database;
  const TFieldEntry* fields = CWSChangeItemActionTable(database).GetFields();
  Names names;
  // The list ends with an entry whose name is null, so no count is needed.
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field)
    if (!SameField(fields, field, a, b)) names.emplace_back(fields[field].Name);
  return names;
}

TEST(WorkspaceTablesTest, ActionCopiesLeavePropertiesOutAndTheCompleteCopyKeepsThem) {
  CFakeBackEnd database;
  const TFieldEntry* fields = CWSChangeItemActionTable(database).GetFields();
  TWSChangeItemActionRecord action;
  FillEveryField(fields, action, 1);
  // With an empty list here, the checks below that copies leave Properties out would pass without
  // showing anything.
  ASSERT_GT(action.Properties.GetLength(), 0);

  // Copy construction and Clone start with an empty list; every other field is carried.
  const TWSChangeItemActionRecord copy(action);
  EXPECT_EQ(copy.Properties.GetLength(), 0);
  // Comparing with the exact list shows two things at once: Properties differs, and no other field
  // does.
  EXPECT_EQ(DifferingActionFields(action, copy), Names{"Properties"});
  const std::unique_ptr<TRecordBase> clone = action.Clone();
  // The cast to a reference throws if Clone made a record of another class, so the type is checked
  // along with the list.
  EXPECT_EQ(dynamic_cast<const TWSChangeItemActionRecord&>(*clone).Properties.GetLength(), 0);

  // Assignment leaves the target's own list as it was.
  TWSChangeItemActionRecord target;
  // Item 77 marks the target's own list. It would be gone if assignment cleared the list or
  // replaced it with the source's.
  target.Properties.SetUInt32(77, 7);
  const VCM::CPropertyList before = target.Properties;
  target = action;
  EXPECT_FALSE(target.Properties.Differs(before));
  EXPECT_EQ(DifferingActionFields(action, target), Names{"Properties"});
  // Assign has to follow the same rule as the assignment operator.
  target.Assign(action);
  EXPECT_FALSE(target.Properties.Differs(before));

  // Assignment to itself changes nothing.
  const TWSChangeItemActionRecord unchanged(action);
  // Going through a reference avoids the warning that some compilers give for a plain
  // self-assignment.
  TWSChangeItemActionRecord& self = action;
  action = self;
  // The reference copy was made by copy construction and so has no properties. That makes
  // Properties the one expected difference even though the record itself is unchanged; the next
  // check shows that its list survived.
  EXPECT_EQ(DifferingActionFields(action, unchanged), Names{"Properties"});
  EXPECT_GT(action.Properties.GetLength(), 0);

  // The complete copies, which the record cache and write-backs use, keep every stored field.
  const std::unique_ptr<TRecordBase> complete = CloneRecordComplete(fields, action);
  // typeid gives the dynamic type only for an expression that refers to the object, hence the
  // reference instead of the pointer.
  const TRecordBase& completeRecord = *complete;
  EXPECT_EQ(typeid(completeRecord), typeid(TWSChangeItemActionRecord));
  EXPECT_EQ(DifferingActionFields(action, *complete), Names{});
  TWSChangeItemActionRecord written;
  // Unlike assignment, CopyRecordFields must replace the target's list, so this item has to be
  // gone afterwards.
  written.Properties.SetUInt32(77, 7);
  CopyRecordFields(fields, action, written);
  EXPECT_EQ(DifferingActionFields(action, written), Names{});
}

// ---- record helpers ----

TEST(WorkspaceTablesTest, WorkspaceChangeSettersStoreTheir32BitProperties) {
  struct Case {
    void (TWSChangeRecord::*set)(std::uint32_t);
    std::uint16_t id;
  };
  // The ids are written as plain numbers because they are part of the stored format; taking them
  // from the constants would let a changed id go unnoticed.
  const Case cases[] = {
      {&TWSChangeRecord::SetFlags, 1},
      {&TWSChangeRecord::SetReviewState, 3},
      {&TWSChangeRecord::SetMappingID, 7},
      {&TWSChangeRecord::SetClientID, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TWSChangeRecord change;
    (change.*c.set)(0x01020304);
    (change.*c.set)(0x0A0B0C0D);  // replaces, never adds a second item
    // An item is a two-byte id, a two-byte length and the value, high byte first. For id 3 this
    // gives 00 03 00 04 0A 0B 0C 0D.
    const std::uint8_t expected[] = {0,   static_cast<std::uint8_t>(c.id), 0, 4, 0x0A, 0x0B, 0x0C,
                                     0x0D};
    // A second item instead of a replaced one would make the length 16. The assertion also keeps
    // memcmp from reading past a shorter list.
    ASSERT_EQ(change.Props.GetLength(), static_cast<std::int32_t>(sizeof expected));
    EXPECT_EQ(std::memcmp(change.Props.GetData(), expected, sizeof expected), 0);
  }
}

TEST(WorkspaceTablesTest, ReviewStateIsNoReviewWhenAbsent) {
  TWSChangeRecord change;
  EXPECT_EQ(change.GetReviewState(), kNoReview);
  EXPECT_EQ(kNoReview, 4u);
  // An item of another width reads as absent.
  const std::uint8_t shortValue[] = {0, 1};
  // Read as a number these two bytes would be 1, a state of its own, so a reader that ignored the
  // width would not return 4.
  change.Props.AddProperty(WSChangeProperty::kReviewState, shortValue, sizeof shortValue);
  EXPECT_EQ(change.GetReviewState(), 4u);

  TWSChangeRecord review;
  // A stored 0 is a real state and must not be mistaken for a missing item.
  review.SetReviewState(0);
  EXPECT_EQ(review.GetReviewState(), 0u);
  review.SetReviewState(1);
  EXPECT_EQ(review.GetReviewState(), 1u);
}

TEST(WorkspaceTablesTest, MergePathPropertiesReadAsZeroOrEmptyWhenAbsent) {
  TMergePathRecord path;
  EXPECT_EQ(path.GetPendingChangeCount(), 0u);
  EXPECT_EQ(path.GetPathList1(), "");
  EXPECT_EQ(path.GetPathList2(), "");

  path.SetPendingChangeCount(12);
  // The second call replaces the first value, so the count read below is 3, neither 12 nor a sum.
  path.SetPendingChangeCount(3);
  // The lists are stored under the raw ids 1 and 2, which pins the item that each getter reads.
  path.Props.SetString(1, "SRC/*;DOCS/README");
  path.Props.SetString(2, "*.TMP");
  EXPECT_EQ(path.GetPendingChangeCount(), 3u);
  EXPECT_EQ(path.GetPathList1(), "SRC/*;DOCS/README");
  EXPECT_EQ(path.GetPathList2(), "*.TMP");
  std::uint32_t stored = 0;
  // The count is read back past its getter, which shows that it is kept as a 32-bit item with id
  // 0.
  EXPECT_TRUE(path.Props.GetUInt32(0, stored));
  EXPECT_EQ(stored, 3u);
}

// ---- round trip over the fake back end ----

TEST(WorkspaceTablesTest, EveryTableRoundTripsOverTheFakeBackEnd) {
  // The lock tables have no record class; a row struct of their layout stands in for one.
  std::vector<TCatalogueEntry> entries(GetWorkspaceTableCatalogue().begin(),
                                       GetWorkspaceTableCatalogue().end());
  // The loop changes the copies in the vector, so the catalogue that other tests read keeps its
  // null entries.
  for (TCatalogueEntry& entry : entries)
    if (entry.CreateRecord == nullptr) entry.CreateRecord = &MakeCatalogueRecord<TLockRow>;
  ExpectCatalogueRoundTrips(entries);
}

}  // namespace
}  // namespace KORVAN::VDB::Test
