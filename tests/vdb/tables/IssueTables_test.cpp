/*
 * Checks the issue tables: their catalogue entries, the defaults of new records, the byte layout
 * of items in property lists, the different kinds of copy, and round trips. Two constant tables
 * drive much of it, one naming each table's classes and database, the other naming the field that
 * each record's ordinary copy leaves out. Both must follow the catalogue's order, since entries
 * are paired by position. The accessor tests work on raw bytes in both directions: setters are
 * compared with the exact bytes they write, and readers are given hand-made bytes, including items
 * of the wrong length.
 */
#include "vdb/tables/IssueTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vdb/tables/CatalogueChecks.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB::Test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

Bytes BytesOf(const VCM::CPropertyList& list) {
  // An empty list returns early, so no pointer arithmetic is done on the data of a list that holds
  // nothing.
  if (list.GetLength() == 0) return {};
  return Bytes(list.GetData(), list.GetData() + list.GetLength());
}

// The reverse of BytesOf. The bytes go in unchecked, which lets a test build items that no setter
// here would write, such as a number of 2 bytes where readers expect 4.
VCM::CPropertyList ListOf(const Bytes& bytes) {
  VCM::CPropertyList list;
  std::uint8_t* data = list.Resize(static_cast<std::int32_t>(bytes.size()));
  // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
  // even for zero bytes.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return list;
}

// ---- catalogue ------------------------------------------------------------------------------

// An issue table's expected entry: its names, its database and its exact classes. The table
// flags are compared with the schema file by RecordCatalogue_test and are not checked here.
template <typename Table, typename Record>
TExpectedCatalogueEntry IssueTable(const char* storedName, const char* tableClass,
                                   const char* recordClass, CatalogueDatabase database) {
  // The two empty optionals stand for the table flags that are left unchecked. The class checks
  // ask for the exact class.
  return {storedName,   tableClass,   recordClass,           database, &IsExactRecordOf<Record>,
          std::nullopt, std::nullopt, &IsExactTableOf<Table>};
}

// The sixteen issue tables in the order of their design, with the database that holds each.
// Three of them ("xrc_table", "issue_history", "issue_view") are declared and listed with the
// issue history group; the record catalogue holds each table once.
struct CatalogueCase {
  TExpectedCatalogueEntry expected;
  // False for the tables listed by the issue history group. They are still looked for in the
  // record catalogue, but GroupCases leaves them out.
  bool inThisGroup;
};

constexpr auto kServer = CatalogueDatabase::Server;
constexpr auto kRepository = CatalogueDatabase::Repository;

// The order matters: GroupCases keeps it, and the result is matched with the group's catalogue.
// The first seven tables belong to the server database and the other nine to the repository
// database. A new issue table needs a row here and, if this group lists it, one at the same place
// in kCopyCases.
const CatalogueCase kCatalogueCases[] = {
    {IssueTable<CIssueTypeTable, TIssueTypeRecord>("issue_type", "CIssueTypeTable",
                                                   "TIssueTypeRecord", kServer),
     true},
    {IssueTable<CIssueFieldTable, TIssueFieldRecord>("issue_field", "CIssueFieldTable",
                                                     "TIssueFieldRecord", kServer),
     true},
    {IssueTable<CIssueStateTable, TIssueStateRecord>("issue_state", "CIssueStateTable",
                                                     "TIssueStateRecord", kServer),
     true},
    {IssueTable<CIssueActionTable, TIssueActionRecord>("issue_action", "CIssueActionTable",
                                                       "TIssueActionRecord", kServer),
     true},
    {IssueTable<CIssueFormTable, TIssueFormRecord>("issue_form", "CIssueFormTable",
                                                   "TIssueFormRecord", kServer),
     true},
    {IssueTable<CIssueFormCtrlTable, TIssueFormCtrlRecord>("issue_form_ctrl", "CIssueFormCtrlTable",
                                                           "TIssueFormCtrlRecord", kServer),
     true},
    {IssueTable<CXRCIssueTable, TXRCIssueRecord>("xrc_table", "CXRCIssueTable", "TXRCIssueRecord",
                                                 kServer),
     false},
    {IssueTable<CIssueTable, TIssueRecord>("issue", "CIssueTable", "TIssueRecord", kRepository),
     true},
    {IssueTable<CIssueHistoryTable, TIssueHistoryRecord>("issue_history", "CIssueHistoryTable",
                                                         "TIssueHistoryRecord", kRepository),
     false},
    {IssueTable<CIssueFileTable, TIssueFileRecord>("issue_files", "CIssueFileTable",
                                                   "TIssueFileRecord", kRepository),
     true},
    {IssueTable<CIssueChildTable, TIssueChildRecord>("issue_child", "CIssueChildTable",
                                                     "TIssueChildRecord", kRepository),
     true},
    {IssueTable<CIssueXRefTable, TIssueXRefRecord>("ixref", "CIssueXRefTable", "TIssueXRefRecord",
                                                   kRepository),
     true},
    {IssueTable<CIssueViewTable, TIssueViewRecord>("issue_view", "CIssueViewTable",
                                                   "TIssueViewRecord", kRepository),
     false},
    {IssueTable<CIssueViewPermissionsTable, TIssueViewPermissionsRecord>(
         "issue_view_permissions", "CIssueViewPermissionsTable", "TIssueViewPermissionsRecord",
         kRepository),
     true},
    {IssueTable<CIssuePermissionTable, TIssuePermissionRecord>(
         "issue_permission", "CIssuePermissionTable", "TIssuePermissionRecord", kRepository),
     true},
    {IssueTable<CIssueTypeReposTable, TIssueTypeReposRecord>(
         "issue_type_repos", "CIssueTypeReposTable", "TIssueTypeReposRecord", kRepository),
     true},
};

// The cases of the tables this group lists, in order.
std::vector<TExpectedCatalogueEntry> GroupCases() {
  // Of the sixteen rows, three belong to the other group, so thirteen are returned.
  std::vector<TExpectedCatalogueEntry> cases;
  for (const CatalogueCase& c : kCatalogueCases)
    if (c.inThisGroup) cases.push_back(c.expected);
  return cases;
}

TEST(IssueTablesTest, GroupCatalogueListsItsTablesInOrderWithTheirDatabase) {
  // This pass compares names and databases; the classes made by the factories are checked by a
  // test of their own, so a failure shows which of the two is wrong.
  ExpectEachCatalogueEntry(GetIssueTableCatalogue(), GroupCases(), &ExpectCatalogueEntryNames);
}

TEST(IssueTablesTest, RecordCatalogueHoldsAllSixteenIssueTablesOnce) {
  const std::vector<TCatalogueEntry> catalogue = GetRecordTableCatalogue();
  for (const CatalogueCase& c : kCatalogueCases) {
    SCOPED_TRACE(c.expected.StoredName);
    // The search goes on after a match so that the count can tell a missing table (0) from one
    // listed twice (2).
    int found = 0;
    for (const TCatalogueEntry& entry : catalogue) {
      // A null name has to be ruled out first, because strcmp must not be given a null pointer.
      if (entry.StoredName == nullptr || std::strcmp(entry.StoredName, c.expected.StoredName) != 0)
        continue;
      ++found;
      ExpectCatalogueEntryNames(entry, c.expected);
    }
    EXPECT_EQ(found, 1);
  }
}

// The factories make the named classes, and each table answers its own stored name.
TEST(IssueTablesTest, CatalogueFactoriesMakeTheNamedClasses) {
  ExpectEachCatalogueEntry(GetIssueTableCatalogue(), GroupCases(), &ExpectCatalogueEntryFactories);
}

// ---- record defaults ------------------------------------------------------------------------

TEST(IssueTablesTest, NewRecordsHoldEmptyValues) {
  for (const TCatalogueEntry& entry : GetIssueTableCatalogue())
    EXPECT_EQ(FieldsDifferingFromEmpty(entry), Names{}) << entry.StoredName;
}

TEST(IssueTablesTest, PropertyReadersOfNewRecordsGiveTheirDefaults) {
  // The records hold no items, so these values come from the readers themselves. They are not all
  // zero or false: issue numbers start at 1, a type's dialog resource counts as out of date, and a
  // state counts as active and accepting changes.
  const TIssueTypeRecord type;
  EXPECT_EQ(type.GetDefaultSubmissionAction(), 0u);
  EXPECT_EQ(type.GetNextIssueNo(), 1u);
  EXPECT_TRUE(type.IsXRCOutOfDate());
  const TIssueStateRecord state;
  EXPECT_TRUE(state.IsActiveState());
  EXPECT_TRUE(state.IsChangeAcceptState());
  const TIssueActionRecord action;
  EXPECT_FALSE(action.IsChangeRejectAction());
  EXPECT_FALSE(action.RequiresChangeset());
  EXPECT_FALSE(action.RequiresTime());
  const TIssueFieldRecord field;
  EXPECT_EQ(field.GetTextProperty0(), "");
  EXPECT_EQ(field.GetTextProperty1(), "");
  EXPECT_EQ(TIssueRecord().GetReviewChange(), 0u);
  EXPECT_EQ(GetCompletionTime(TIssueHistoryRecord()), "");
  EXPECT_EQ(GetFilter(TIssueViewRecord(), 1), "");
}

// ---- property accessors ---------------------------------------------------------------------

// Setters write these exact items, and readers take an item of another length as absent.
TEST(IssueTablesTest, SettersWriteBigEndianAndOneByteItems) {
  struct Case {
    const char* what;
    // Each case builds its own record inside the function, so nothing written by one case can
    // reach another.
    std::function<Bytes()> write;
    Bytes expected;
  };
  // An item is a 2-byte id, a 2-byte length and the value, with the most significant byte first.
  // Setting the submission action to 0x01020304 therefore gives 0, 6 for the id, 0, 4 for the
  // length, and then 1, 2, 3, 4.
  const Case cases[] = {
      {"type default submission action",
       [] {
         TIssueTypeRecord r;
         r.SetDefaultSubmissionAction(0x01020304);
         return BytesOf(r.Props);
       },
       {0, 6, 0, 4, 1, 2, 3, 4}},
      {"type next issue number",
       [] {
         TIssueTypeRecord r;
         r.SetNextIssueNo(0xA0B0C0D0);
         return BytesOf(r.Props);
       },
       {0, 7, 0, 4, 0xA0, 0xB0, 0xC0, 0xD0}},
      {"type XRC flag cleared",
       [] {
         TIssueTypeRecord r;
         r.SetXRCOutOfDate(false);
         return BytesOf(r.Props);
       },
       {0, 8, 0, 1, 0}},
      {"state inactive, not accepting",
       [] {
         TIssueStateRecord r;
         // False is stored as an explicit zero byte. The readers of both state flags default to
         // true, so leaving the item out would turn the flag back on.
         r.SetActiveState(false);
         r.SetChangeAcceptState(false);
         return BytesOf(r.Properties);
       },
       {0, 0, 0, 1, 0, 0, 1, 0, 1, 0}},
      {"state active set over inactive",
       [] {
         TIssueStateRecord r;
         r.SetActiveState(false);
         // The second call must overwrite the item in place. Appending would give ten bytes with
         // id 0 twice; the expected result is one item of five bytes.
         r.SetActiveState(true);
         return BytesOf(r.Properties);
       },
       {0, 0, 0, 1, 1}},
      {"state activation action",
       [] {
         TIssueStateRecord r;
         r.SetActivationAction(77);
         return BytesOf(r.Properties);
       },
       {0, 3, 0, 4, 0, 0, 0, 77}},
      {"action flags set",
       [] {
         TIssueActionRecord r;
         // The flags are set out of id order on purpose. The expected bytes show ids 2, 0, 1, so
         // the list keeps the order of writing and does not sort by id.
         r.SetRequiresTime(true);
         r.SetChangeRejectAction(true);
         r.SetRequiresChangeset(true);
         return BytesOf(r.Properties);
       },
       {0, 2, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1}},
      {"action flag cleared between others",
       [] {
         TIssueActionRecord r;
         r.SetChangeRejectAction(true);
         r.SetRequiresChangeset(true);
         r.SetRequiresTime(true);
         // Clearing an action flag removes its item, unlike a state flag. Three items of five
         // bytes shrink to two, and the neighbours on both sides of the removed one must stay
         // intact.
         r.SetRequiresChangeset(false);
         return BytesOf(r.Properties);
       },
       {0, 0, 0, 1, 1, 0, 2, 0, 1, 1}},
      {"action flags all cleared",
       [] {
         TIssueActionRecord r;
         r.SetChangeRejectAction(true);
         r.SetRequiresChangeset(true);
         r.SetRequiresTime(true);
         // With the last flag cleared the list is empty again, just like that of a new record, and
         // the readers fall back to false.
         r.SetChangeRejectAction(false);
         r.SetRequiresChangeset(false);
         r.SetRequiresTime(false);
         return BytesOf(r.Properties);
       },
       {}},
      {"action flag cleared on an empty list",
       [] {
         TIssueActionRecord r;
         // Clearing a flag that was never set must not leave a zero item behind.
         r.SetRequiresTime(false);
         return BytesOf(r.Properties);
       },
       {}},
      {"control client flag set",
       [] {
         TIssueFormCtrlRecord r;
         r.SetClientFlag(true);
         return BytesOf(r.Properties);
       },
       {0, 0, 0, 1, 1}},
      {"control client flag cleared",
       [] {
         TIssueFormCtrlRecord r;
         r.SetClientFlag(true);
         // The control's flag is cleared by storing 0, not by removing the item as an action flag
         // is, so five bytes remain.
         r.SetClientFlag(false);
         return BytesOf(r.Properties);
       },
       {0, 0, 0, 1, 0}},
      {"issue review change",
       [] {
         TIssueRecord r;
         // The leading zero byte of the value must be written too: the item has its full length of
         // 4 whatever the size of the number.
         r.SetReviewChange(0x00010203);
         return BytesOf(r.Properties);
       },
       {0, 0, 0, 4, 0, 1, 2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.write(), c.expected) << c.what;
}

// A new record whose accessors' property list (Props of a type, Properties of the others) holds
// the given items.
template <typename Record>
Record Holding(const VCM::CPropertyList& items) {
  Record record;
  // The choice is made at compile time and the other branch is not instantiated, so a record class
  // needs just the list that its own branch names.
  if constexpr (std::is_same_v<Record, TIssueTypeRecord>)
    record.Props = items;
  else
    record.Properties = items;
  // Returning the local object moves it or builds it in place. A copy would not do: for several of
  // these classes it leaves Properties out, and the readers would see an empty list.
  return record;
}

// Numbers and flags are turned into text so that readers with different result types fit into one
// table of cases.
std::string Number(std::uint32_t n) { return std::to_string(n); }
std::string Flag(bool b) { return b ? "true" : "false"; }

using List = VCM::CPropertyList;
using Reader = std::string (*)(const List&);
// A lambda without captures converts to the plain function pointer that Reader names. Each one
// puts the items into a new record and calls a single reader.
const Reader kSubmission = [](const List& l) {
  return Number(Holding<TIssueTypeRecord>(l).GetDefaultSubmissionAction());
};
const Reader kNextNo = [](const List& l) {
  return Number(Holding<TIssueTypeRecord>(l).GetNextIssueNo());
};
const Reader kXRC = [](const List& l) {
  return Flag(Holding<TIssueTypeRecord>(l).IsXRCOutOfDate());
};
const Reader kActive = [](const List& l) {
  return Flag(Holding<TIssueStateRecord>(l).IsActiveState());
};
const Reader kAccepts = [](const List& l) {
  return Flag(Holding<TIssueStateRecord>(l).IsChangeAcceptState());
};
const Reader kReject = [](const List& l) {
  return Flag(Holding<TIssueActionRecord>(l).IsChangeRejectAction());
};
const Reader kChangeset = [](const List& l) {
  return Flag(Holding<TIssueActionRecord>(l).RequiresChangeset());
};
const Reader kTime = [](const List& l) {
  return Flag(Holding<TIssueActionRecord>(l).RequiresTime());
};
const Reader kText0 = [](const List& l) {
  return Holding<TIssueFieldRecord>(l).GetTextProperty0();
};
const Reader kText1 = [](const List& l) {
  return Holding<TIssueFieldRecord>(l).GetTextProperty1();
};
const Reader kReview = [](const List& l) {
  return Number(Holding<TIssueRecord>(l).GetReviewChange());
};
// The completion time is read by a free function from a history record, a class of the other
// group, so it is wrapped like the member functions above.
const Reader kCompletion = [](const List& l) {
  return GetCompletionTime(Holding<TIssueHistoryRecord>(l));
};

TEST(IssueTablesTest, ReadersTakeTheStoredItemOrTheirDefault) {
  struct Case {
    const char* what;
    // The complete raw content of the property list, headers included, so that a case can give an
    // item a wrong length.
    Bytes items;
    Reader read;
    std::string expected;
  };
  // The length decides before the value does: next issue number 42 in four bytes reads as 42, in
  // two bytes as the default 1, while a stored 0 is returned as 0. A text item counts its closing
  // zero, so "ab" has length 3. Negative numbers depend on the reader: 0x80000001 as a review
  // change gives 0, but 0xFFFFFFFF as a completion time gives "-1". With both completion items
  // present, the text in item 1 wins over the number 90 in item 0.
  const Case cases[] = {
      {"submission action stored", {0, 6, 0, 4, 0, 0, 1, 0}, kSubmission, "256"},
      {"submission action of another length", {0, 6, 0, 2, 0, 5}, kSubmission, "0"},
      {"next issue number stored", {0, 7, 0, 4, 0, 0, 0, 42}, kNextNo, "42"},
      {"next issue number 0 stored", {0, 7, 0, 4, 0, 0, 0, 0}, kNextNo, "0"},
      {"next issue number of another length", {0, 7, 0, 2, 0, 42}, kNextNo, "1"},
      {"XRC flag 0", {0, 8, 0, 1, 0}, kXRC, "false"},
      {"XRC flag 2", {0, 8, 0, 1, 2}, kXRC, "true"},
      {"XRC flag of another length", {0, 8, 0, 2, 0, 0}, kXRC, "true"},
      {"state inactive", {0, 0, 0, 1, 0}, kActive, "false"},
      {"state active item of another length", {0, 0, 0, 2, 0, 0}, kActive, "true"},
      {"state not accepting", {0, 1, 0, 1, 0}, kAccepts, "false"},
      {"state accepting, other item present", {0, 0, 0, 1, 0}, kAccepts, "true"},
      {"action reject", {0, 0, 0, 1, 1}, kReject, "true"},
      {"action reject byte 0", {0, 0, 0, 1, 0}, kReject, "false"},
      {"action changeset", {0, 1, 0, 1, 1}, kChangeset, "true"},
      {"action changeset absent", {0, 0, 0, 1, 1}, kChangeset, "false"},
      {"action time", {0, 2, 0, 1, 1}, kTime, "true"},
      {"field text 0", {0, 0, 0, 3, 'a', 'b', 0, 0, 1, 0, 2, 'c', 0}, kText0, "ab"},
      {"field text 1", {0, 0, 0, 3, 'a', 'b', 0, 0, 1, 0, 2, 'c', 0}, kText1, "c"},
      {"field text 1 absent", {0, 0, 0, 3, 'a', 'b', 0}, kText1, ""},
      {"review change", {0, 0, 0, 4, 0, 0, 0, 90}, kReview, "90"},
      {"review change negative", {0, 0, 0, 4, 0x80, 0, 0, 1}, kReview, "0"},
      {"review change of another length", {0, 0, 0, 2, 0, 90}, kReview, "0"},
      {"completion from item 0", {0, 0, 0, 4, 0, 0, 0, 90}, kCompletion, "90"},
      {"completion from item 0, negative", {0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}, kCompletion, "-1"},
      {"completion from item 1 first",
       {0, 0, 0, 4, 0, 0, 0, 90, 0, 1, 0, 6, '1', '2', ':', '0', '5', 0},
       kCompletion,
       "12:05"},
      {"completion item 0 of another length", {0, 0, 0, 2, 0, 90}, kCompletion, ""},
  };
  // The case names the reader as well as the bytes, so the same bytes can be tried on several
  // readers, as with the two texts of a field.
  for (const Case& c : cases) EXPECT_EQ(c.read(ListOf(c.items)), c.expected) << c.what;
}

TEST(IssueTablesTest, ViewFilterIsTheItemOfTheTypeOrEmpty) {
  TIssueViewRecord view;
  // Item 3 is used because 0x10003 cut down to 16 bits is 3; a lookup that narrowed the type
  // without checking it would return this filter by mistake.
  view.Filters.SetString(3, "<Cond/>");
  view.Filters.SetString(0, "\x01");
  EXPECT_EQ(GetFilter(view, 3), "<Cond/>");
  EXPECT_EQ(GetFilter(view, 4), "");
  // Item ids are 16 bits wide: type 0x10003 has no item, not item 3's.
  EXPECT_EQ(GetFilter(view, 0x10003), "");
}

// ---- copies ---------------------------------------------------------------------------------

// The fields each record class's ordinary copy leaves out.
struct CopyCase {
  const char* storedName;
  // The name as it appears in the table's field list, since it is compared with the names found
  // there.
  const char* notCarried;  // null: the copy carries every field
};

// Rows are paired with the group's catalogue by position, so they must stay in its order. For
// issue_type the field left out is a plain number; for the other rows that name one it is the
// property list.
const CopyCase kCopyCases[] = {
    {"issue_type", "xxxNextIssueNo"},
    {"issue_field", "Properties"},
    {"issue_state", "Properties"},
    {"issue_action", "Properties"},
    {"issue_form", "Properties"},
    {"issue_form_ctrl", "Properties"},
    {"issue", nullptr},
    {"issue_files", nullptr},
    {"issue_child", nullptr},
    {"ixref", nullptr},
    {"issue_view_permissions", nullptr},
    {"issue_permission", "Properties"},
    {"issue_type_repos", "Properties"},
};

// Turns the null case into an empty list, which is the result expected when a clone loses nothing.
Names NotCarried(const CopyCase& c) { return c.notCarried ? Names{c.notCarried} : Names{}; }

TEST(IssueTablesTest, ClonesCarryEveryFieldButTheOneTheirClassLeavesOut) {
  const std::span<const TCatalogueEntry> catalogue = GetIssueTableCatalogue();
  // The sizes must agree before the loop, because the same index reads both sequences. A failed
  // ASSERT ends the test here, before anything is read past the end of the shorter one.
  ASSERT_EQ(catalogue.size(), std::size(kCopyCases));
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    // Stops at the first row out of step; otherwise all later rows would be compared with the
    // wrong table and report misleading failures.
    ASSERT_STREQ(catalogue[i].StoredName, kCopyCases[i].storedName);
    EXPECT_EQ(FieldsLostByClone(catalogue[i]), NotCarried(kCopyCases[i]))
        << catalogue[i].StoredName;
  }
}

// Assign carries the same fields as the clone and leaves the target's value of the field it
// does not carry as it was.
TEST(IssueTablesTest, AssignLeavesTheFieldItDoesNotCarryAsItWas) {
  CFakeBackEnd database;
  const std::span<const TCatalogueEntry> catalogue = GetIssueTableCatalogue();
  ASSERT_EQ(catalogue.size(), std::size(kCopyCases));
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    SCOPED_TRACE(catalogue[i].StoredName);
    const TFieldEntry* fields = catalogue[i].CreateTable(database)->GetFields();
    const std::unique_ptr<TRecordBase> source = catalogue[i].CreateRecord();
    const std::unique_ptr<TRecordBase> target = catalogue[i].CreateRecord();
    // Source and target are filled from different seeds, 1 and 2, so that a field taken from the
    // source can be told from one the target kept.
    FillEveryField(fields, *source, 1);
    FillEveryField(fields, *target, 2);
    // The snapshot needs the complete clone. An ordinary one would lack the very field that has to
    // be compared with its earlier value.
    const std::unique_ptr<TRecordBase> before = CloneRecordComplete(fields, *target);
    target->Assign(*source);
    // The field list has no count; an entry with a null name ends it.
    for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
      // Decides where the field's value must come from. For issue_state, Properties is compared
      // with the snapshot and the other fields with the source; for issue, which leaves nothing
      // out, each field is compared with the source.
      const bool carried = kCopyCases[i].notCarried == nullptr ||
                           std::strcmp(fields[field].Name, kCopyCases[i].notCarried) != 0;
      EXPECT_TRUE(SameField(fields, field, *target, carried ? *source : *before))
          << fields[field].Name;
    }
  }
}

// The record cache and write-back paths copy with CloneRecordComplete / CopyRecordFields:
// those keep the fields the ordinary copies leave out.
TEST(IssueTablesTest, CompleteCopiesKeepTheFieldsTheOrdinaryCopiesLeaveOut) {
  CFakeBackEnd database;
  for (const TCatalogueEntry& entry : GetIssueTableCatalogue()) {
    SCOPED_TRACE(entry.StoredName);
    EXPECT_EQ(FieldsLostByCompleteClone(entry), Names{});
    const TFieldEntry* fields = entry.CreateTable(database)->GetFields();
    const std::unique_ptr<TRecordBase> source = entry.CreateRecord();
    const std::unique_ptr<TRecordBase> target = entry.CreateRecord();
    FillEveryField(fields, *source, 1);
    // The target is a new record, so a field that the copy skipped would still hold its empty
    // value and differ from the filled source.
    CopyRecordFields(fields, *source, *target);
    ExpectSameFields(fields, *source, *target, entry.StoredName);
  }
}

TEST(IssueTablesTest, ClonedActionHasNoPropertiesAndClonedIssueKeepsItsLists) {
  TIssueActionRecord action;
  action.Name = "Resolve";
  action.SetRequiresChangeset(true);
  // The clone comes back as a pointer to the base class, so the cast below is needed to reach the
  // fields, and it throws if the clone is of another class.
  const std::unique_ptr<TRecordBase> actionClone = action.Clone();
  const auto& actionCopy = dynamic_cast<const TIssueActionRecord&>(*actionClone);
  EXPECT_EQ(actionCopy.Name, "Resolve");
  EXPECT_EQ(actionCopy.Properties.GetLength(), 0);
  // The original does require a changeset. The clone answers false because its list is empty and
  // the reader falls back to its default, which is why code that needs the flags must not work on
  // an ordinary clone.
  EXPECT_FALSE(actionCopy.RequiresChangeset());

  TIssueRecord issue;
  issue.FieldValues.SetString(4, "open");
  issue.PrevFieldValues.SetString(4, "new");
  // The issue's copy carries its three lists, Properties among them, so the review change stored
  // there is still readable from the clone.
  issue.SetReviewChange(12);
  const std::unique_ptr<TRecordBase> issueClone = issue.Clone();
  const auto& issueCopy = dynamic_cast<const TIssueRecord&>(*issueClone);
  EXPECT_EQ(BytesOf(issueCopy.FieldValues), BytesOf(issue.FieldValues));
  EXPECT_EQ(BytesOf(issueCopy.PrevFieldValues), BytesOf(issue.PrevFieldValues));
  EXPECT_EQ(issueCopy.GetReviewChange(), 12u);
}

TEST(IssueTablesTest, IssueSelfAssignmentChangesNothing) {
  TIssueRecord issue;
  issue.Ref = "BUG-1";
  issue.FieldValues.SetString(4, "open");
  // The reference hides the self-assignment from compiler warnings. The assignment must not clear
  // the target before reading the source, since both are the same record.
  TIssueRecord& same = issue;
  issue = same;
  EXPECT_EQ(issue.Ref, "BUG-1");
  std::string value;
  EXPECT_TRUE(issue.FieldValues.GetString(4, value));
  EXPECT_EQ(value, "open");
}

// Containers move their records when they grow; a move must not drop what a copy leaves out.
TEST(IssueTablesTest, RecordsKeepEveryFieldWhenContainersGrow) {
  TIssueStateRecord state;
  state.Name = "Open";
  // The flag is set to the opposite of its default. An active state would prove nothing, because a
  // lost list also reads as active; the action below is set to require time for the same reason.
  state.SetActiveState(false);
  std::vector<TIssueStateRecord> vector;
  // The record has to be moved in; pushing a copy would lose its property list before the
  // containers had grown at all.
  vector.push_back(std::move(state));
  CArray<TIssueActionRecord> array;
  TIssueActionRecord action;
  action.SetRequiresTime(true);
  array.Add(std::move(action));
  // Forty more elements make the containers outgrow their first storage, so element 0 has to be
  // carried over. When std::vector grows, it copies a copyable class whose move constructor may
  // throw, so that constructor must be noexcept as well as complete for the list to survive.
  for (int i = 0; i < 40; ++i) {
    vector.emplace_back();
    array.Add(TIssueActionRecord());
  }
  EXPECT_EQ(vector.front().Name, "Open");
  EXPECT_FALSE(vector.front().IsActiveState());
  EXPECT_TRUE(array[0].RequiresTime());

  TIssueTypeRecord type;
  type.xxxNextIssueNo = 9;
  // A type's ordinary copy leaves xxxNextIssueNo out, so the value 9 can arrive only through a
  // real move. Construction and assignment are tried in turn because each is a separate function
  // that could forget the field.
  TIssueTypeRecord moved = std::move(type);
  EXPECT_EQ(moved.xxxNextIssueNo, 9u);
  TIssueTypeRecord assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.xxxNextIssueNo, 9u);
}

// ---- round trip over the fake back end ------------------------------------------------------

TEST(IssueTablesTest, EveryTableRoundTripsThroughAddAndEachIndex) {
  // Works from the group's catalogue, so the tables declared with the issue history group are not
  // covered by this call; that group's own test passes its catalogue to the same check.
  ExpectCatalogueRoundTrips(GetIssueTableCatalogue());
}

}  // namespace
}  // namespace KORVAN::VDB::Test
