/*
 * Checks the tables for issue history, issue views and the dialog resources of issue types. Shared
 * checks walk the group's catalogue for names, empty defaults, copies and round trips, and
 * hand-written tests look closer at the dialog resource record. That record's ordinary copies
 * leave its property list out, while copies driven by the table's field list keep it. Its text
 * replacement is run over a table of small XML fragments that show which names change and which
 * stay.
 */
#include "vdb/tables/IssueHistoryTables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/CFakeBackEnd.h"
#include "vdb/tables/CatalogueChecks.h"

namespace KORVAN::VDB::Test {
namespace {

using Names = std::vector<std::string>;

TEST(IssueHistoryTablesTest, CatalogueListsTheGroupInOrder) {
  constexpr auto kRepository = CatalogueDatabase::Repository;
  // The dialog resource table is expected in the server database, the other two in the repository
  // database.
  const TExpectedCatalogueEntry expected[] = {
      {"issue_history", "CIssueHistoryTable", "TIssueHistoryRecord", kRepository,
       &IsRecordOf<TIssueHistoryRecord>, true, false},
      {"issue_view", "CIssueViewTable", "TIssueViewRecord", kRepository,
       &IsRecordOf<TIssueViewRecord>, true, false},
      {"xrc_table", "CXRCIssueTable", "TXRCIssueRecord", CatalogueDatabase::Server,
       &IsRecordOf<TXRCIssueRecord>, false, false},
  };
  ExpectCatalogueEntries(GetIssueHistoryTableCatalogue(), expected);
}

TEST(IssueHistoryTablesTest, NewRecordsAreEmpty) {
  for (const TCatalogueEntry& entry : GetIssueHistoryTableCatalogue())
    EXPECT_EQ(FieldsDifferingFromEmpty(entry), Names{}) << entry.StoredName;
  const TIssueHistoryRecord history;
  // A new history entry's date holds the smallest signed 64-bit value, compared here by its
  // unsigned bit pattern, and not 0 milliseconds.
  EXPECT_EQ(static_cast<std::uint64_t>(DateToMilliseconds(history.TimeStamp)), 0x8000000000000000u);
  EXPECT_EQ(history.RevDelta.GetLength(), 0u);
}

TEST(IssueHistoryTablesTest, DialogResourceCopiesLeavePropertiesBehindButTheCompleteCopyKeepsThem) {
  for (const TCatalogueEntry& entry : GetIssueHistoryTableCatalogue()) {
    const bool xrc = std::string(entry.StoredName) == "xrc_table";
    // Both kinds of copy are checked for each entry: the ordinary clone may lose Properties of
    // xrc_table and nothing else, the complete clone nothing at all.
    EXPECT_EQ(FieldsLostByClone(entry), xrc ? Names{"Properties"} : Names{}) << entry.StoredName;
    EXPECT_EQ(FieldsLostByCompleteClone(entry), Names{}) << entry.StoredName;
  }

  TXRCIssueRecord record;
  record.Type = 4;
  record.DialogType = 1;
  record.Language = 2;
  record.XRC = "<resource/>";
  record.Properties.SetString(1, "kept");

  const TXRCIssueRecord copy(record);
  EXPECT_EQ(copy.Type, 4u);
  EXPECT_EQ(copy.XRC, "<resource/>");
  // The copy constructor leaves the new record's list empty, although the source holds an item.
  EXPECT_EQ(copy.Properties.GetLength(), 0);

  TXRCIssueRecord target;
  target.Properties.SetUInt32(9, 9);
  // Copying the list by itself is complete; it is the record's own copy that leaves it out. This
  // snapshot therefore is a sound reference for the state before the assignment.
  const VCM::CPropertyList before = target.Properties;
  target = record;
  EXPECT_EQ(target.Language, 2u);
  EXPECT_EQ(target.XRC, "<resource/>");
  EXPECT_FALSE(target.Properties.Differs(before));  // assignment leaves the target's list

  CFakeBackEnd database;
  const CXRCIssueTable table(database);
  // The complete copy works from the table's field list and not from the record's copy
  // constructor, which is why the table has to be created first and why Properties survives.
  const std::unique_ptr<TRecordBase> complete = CloneRecordComplete(table.GetFields(), record);
  // A cast to a reference throws std::bad_cast when the clone is of another class, so a wrong type
  // fails the test.
  EXPECT_FALSE(
      dynamic_cast<const TXRCIssueRecord&>(*complete).Properties.Differs(record.Properties));
  TXRCIssueRecord written;
  CopyRecordFields(table.GetFields(), record, written);
  EXPECT_FALSE(written.Properties.Differs(record.Properties));
  EXPECT_EQ(written.XRC, record.XRC);

  TXRCIssueRecord& alias = record;
  // After self-assignment the list is compared with the one in written, which was filled before
  // this step and so still shows the original content.
  record = alias;
  EXPECT_EQ(record.XRC, "<resource/>");
  EXPECT_FALSE(record.Properties.Differs(written.Properties));
}

TEST(IssueHistoryTablesTest, ReplaceInXRC) {
  struct Case {
    const char* what;
    const char* xrc;
    const char* oldName;
    const char* newName;
    const char* expected;
  };
  // A name is replaced only as a complete quoted value made of ID_DIALOG_ or ID_NOTEBOOK_ and the
  // type name in upper case. For "Status" to "State", "ID_DIALOG_STATUS" becomes
  // "ID_DIALOG_STATE". With "All", "ID_DIALOG_ALLX" stays because the closing quote does not
  // follow the name. Opening and closing quotes must be of the same kind. Both names are escaped
  // as in XML, so "a&b" is looked for as "A&amp;B".
  const Case cases[] = {
      {"dialog and notebook",
       R"(<object class="wxPanel" name="ID_DIALOG_STATUS"><object class="wxNotebook" )"
       R"(name="ID_NOTEBOOK_STATUS"/></object>)",
       "Status", "State",
       R"(<object class="wxPanel" name="ID_DIALOG_STATE"><object class="wxNotebook" )"
       R"(name="ID_NOTEBOOK_STATE"/></object>)"},
      {"a style holding the name stays",
       R"(<object class="wxPanel" name="ID_DIALOG_ALL"><flag>wxGROW|wxALL</flag></object>)", "All",
       "All_2",
       R"(<object class="wxPanel" name="ID_DIALOG_ALL_2"><flag>wxGROW|wxALL</flag></object>)"},
      {"another object holding the name stays",
       R"(<object name="ID_NOTEBOOK_FILES"><object name="ID_FOREIGN_FILES"/></object>)", "Files",
       "Files_2",
       R"(<object name="ID_NOTEBOOK_FILES_2"><object name="ID_FOREIGN_FILES"/></object>)"},
      {"a longer name is another object", R"(<a name="ID_DIALOG_ALLX" b="ID_DIALOG_AL"/>)", "All",
       "B", R"(<a name="ID_DIALOG_ALLX" b="ID_DIALOG_AL"/>)"},
      {"single quotes", "<a name='ID_DIALOG_ALL'/>", "all", "b", "<a name='ID_DIALOG_B'/>"},
      {"mixed quotes stay", "<a name=\"ID_DIALOG_ALL'/>", "all", "b", "<a name=\"ID_DIALOG_ALL'/>"},
      {"label text stays", "<label>ID_DIALOG_ALL</label>", "all", "b",
       "<label>ID_DIALOG_ALL</label>"},
      {"names escaped as written", R"(<a name="ID_DIALOG_A&amp;B"/>)", "a&b", "c<d",
       R"(<a name="ID_DIALOG_C&lt;D"/>)"},
      {"beyond ASCII", R"(<a name="ID_DIALOG_PRIORITÄT"/>)", "Priorität", "rang",
       R"(<a name="ID_DIALOG_RANG"/>)"},
      {"new name holds the old", R"(<a name="ID_DIALOG_A"/><b name="ID_DIALOG_A"/>)", "a", "aa",
       R"(<a name="ID_DIALOG_AA"/><b name="ID_DIALOG_AA"/>)"},
      {"empty resource", "", "a", "b", ""},
      // Type names that are words of the resource's own vocabulary.
      {"date picker style", R"(<a name="ID_DIALOG_DEFAULT"><style>wxDP_DEFAULT</style></a>)",
       "Default", "Usual", R"(<a name="ID_DIALOG_USUAL"><style>wxDP_DEFAULT</style></a>)"},
      {"text style", R"(<a name="ID_NOTEBOOK_PROCESS"><style>wxTE_PROCESS_TAB</style></a>)",
       "Process", "Flow", R"(<a name="ID_NOTEBOOK_FLOW"><style>wxTE_PROCESS_TAB</style></a>)"},
      {"page names", R"(<a name="ID_DIALOG_PANEL"><b name="ID_PANEL_FILES"/></a>)", "Panel",
       "Sheet", R"(<a name="ID_DIALOG_SHEET"><b name="ID_PANEL_FILES"/></a>)"},
      {"page of the same name", R"(<a name="ID_DIALOG_FILES"><b name="ID_PANEL_FILES"/></a>)",
       "Files", "Docs", R"(<a name="ID_DIALOG_DOCS"><b name="ID_PANEL_FILES"/></a>)"},
  };
  for (const Case& c : cases) {
    // A new record for each case keeps the text of one replacement out of the next.
    TXRCIssueRecord record;
    record.XRC = c.xrc;
    // The names are passed as a user would write them, in mixed case and unescaped; the method
    // itself has to bring them into the resource's form. Each occurrence is replaced once, so "a"
    // to "aa" turns both "ID_DIALOG_A" values into "ID_DIALOG_AA".
    record.ReplaceInXRC(c.oldName, c.newName);
    EXPECT_EQ(record.XRC, c.expected) << c.what;
  }
}

TEST(IssueHistoryTablesTest, EveryStoredTableRoundTripsOverTheFakeBackEnd) {
  // The whole catalogue is passed, so a table added to this group is covered by the round trip
  // without a change here.
  ExpectCatalogueRoundTrips(GetIssueHistoryTableCatalogue());
}

}  // namespace
}  // namespace KORVAN::VDB::Test
