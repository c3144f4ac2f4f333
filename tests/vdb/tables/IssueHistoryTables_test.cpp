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
  EXPECT_EQ(static_cast<std::uint64_t>(DateToMilliseconds(history.TimeStamp)), 0x8000000000000000u);
  EXPECT_EQ(history.RevDelta.GetLength(), 0u);
}

TEST(IssueHistoryTablesTest, DialogResourceCopiesLeavePropertiesBehindButTheCompleteCopyKeepsThem) {
  for (const TCatalogueEntry& entry : GetIssueHistoryTableCatalogue()) {
    const bool xrc = std::string(entry.StoredName) == "xrc_table";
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
  EXPECT_EQ(copy.Properties.GetLength(), 0);

  TXRCIssueRecord target;
  target.Properties.SetUInt32(9, 9);
  const VCM::CPropertyList before = target.Properties;
  target = record;
  EXPECT_EQ(target.Language, 2u);
  EXPECT_EQ(target.XRC, "<resource/>");
  EXPECT_FALSE(target.Properties.Differs(before));  // assignment leaves the target's list

  CFakeBackEnd database;
  const CXRCIssueTable table(database);
  const std::unique_ptr<TRecordBase> complete = CloneRecordComplete(table.GetFields(), record);
  EXPECT_FALSE(
      dynamic_cast<const TXRCIssueRecord&>(*complete).Properties.Differs(record.Properties));
  TXRCIssueRecord written;
  CopyRecordFields(table.GetFields(), record, written);
  EXPECT_FALSE(written.Properties.Differs(record.Properties));
  EXPECT_EQ(written.XRC, record.XRC);

  TXRCIssueRecord& alias = record;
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
  const Case cases[] = {
      {"one occurrence", "<name>STATUS</name>", "Status", "State", "<name>STATE</name>"},
      {"no occurrence", "<name>OWNER</name>", "Status", "State", "<name>OWNER</name>"},
      {"several", "STATUS,STATUS;xSTATUSx", "status", "st", "ST,ST;xSTx"},
      {"lower case stays", "status STATUS Status", "status", "phase", "status PHASE Status"},
      {"new name holds the old", "AB", "a", "aa", "AAB"},
      {"to nothing", "-X-X-", "x", "", "---"},
      {"empty old name", "TEXT", "", "new", "TEXT"},
      {"beyond ASCII", "<label>PRIORITÄT</label>", "Priorität", "rang", "<label>RANG</label>"},
      {"empty resource", "", "a", "b", ""},
  };
  for (const Case& c : cases) {
    TXRCIssueRecord record;
    record.XRC = c.xrc;
    record.ReplaceInXRC(c.oldName, c.newName);
    EXPECT_EQ(record.XRC, c.expected) << c.what;
  }
}

TEST(IssueHistoryTablesTest, EveryStoredTableRoundTripsOverTheFakeBackEnd) {
  ExpectCatalogueRoundTrips(GetIssueHistoryTableCatalogue());
}

}  // namespace
}  // namespace KORVAN::VDB::Test
