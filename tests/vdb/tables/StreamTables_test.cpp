/*
 * Checks the table group behind GetStreamTableCatalogue: what the catalogue lists, how its records
 * map and copy their fields, and how a stream record judges names, deletion and properties. The
 * catalogue tests pass the whole list to shared checkers that name the offending table or field.
 * Tests of a table's layout build it over a fresh CFakeBackEnd and read its description without
 * opening it. The remaining tests need no database; they run a list of cases against a record
 * alone and print the case that failed.
 */
#include "vdb/tables/StreamTables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/CFakeBackEnd.h"
#include "vdb/tables/CatalogueChecks.h"

namespace KORVAN::VDB::Test {
namespace {

using Names = std::vector<std::string>;

TEST(StreamTablesTest, CatalogueListsTheGroupInOrder) {
  constexpr auto kRepository = CatalogueDatabase::Repository;
  // The view has to stay the second row, because the last check of this test picks it out as
  // catalogue[1].
  const TExpectedCatalogueEntry expected[] = {
      {"stream", "CStreamTable", "TStreamRecord", kRepository, &IsRecordOf<TStreamRecord>, true,
       false},
      {"streamview", "CStreamViewTable", "TStreamViewRecord", kRepository,
       &IsRecordOf<TStreamViewRecord>, true, true},
      {"streamxref", "CStreamXRefTable", "TStreamXRefRecord", kRepository,
       &IsRecordOf<TStreamXRefRecord>, false, false},
      {"streamcomponents", "CStreamComponentTable", "TStreamComponentRecord", kRepository,
       &IsRecordOf<TStreamComponentRecord>, true, false},
  };
  const auto catalogue = GetStreamTableCatalogue();
  // A fatal failure inside a helper only leaves the helper. The macro ends this test as well, so
  // catalogue[1] is not read from a list that has just failed.
  ASSERT_NO_FATAL_FAILURE(ExpectCatalogueEntries(catalogue, expected));
  // The stream view's record is its own class, not a stream record.
  EXPECT_FALSE(IsRecordOf<TStreamRecord>(*catalogue[1].CreateRecord()));
}

TEST(StreamTablesTest, NewRecordsAreEmptyAndCopiesKeepEveryField) {
  for (const TCatalogueEntry& entry : GetStreamTableCatalogue()) {
    // The helpers return field names, so comparing with an empty list makes a failure print
    // exactly which fields are wrong.
    EXPECT_EQ(FieldsDifferingFromEmpty(entry), Names{}) << entry.StoredName;
    EXPECT_EQ(FieldsLostByClone(entry), Names{}) << entry.StoredName;
    EXPECT_EQ(FieldsLostByCompleteClone(entry), Names{}) << entry.StoredName;
  }
  const TStreamRecord stream;
  EXPECT_EQ(stream.IsFolder, 0);
  EXPECT_FALSE(stream.IsPendingDeletion());
  const TStreamComponentRecord component;
  EXPECT_EQ(component.SrcStreamPath.GetCount(), 0u);
  EXPECT_EQ(component.DstStreamPath.GetCount(), 0u);
}

TEST(StreamTablesTest, EveryTableButTheViewRoundTripsThroughAddAndEachIndex) {
  ExpectCatalogueRoundTrips(GetStreamTableCatalogue());
}

TEST(StreamTablesTest, TheViewHasTheStreamFieldsThenTwoIdsAndOnlyAProcedure) {
  CFakeBackEnd database;
  const CStreamTable stream(database);
  const CStreamViewTable view(database);
  const TFieldEntry* streamFields = stream.GetFields();
  const TFieldEntry* viewFields = view.GetFields();
  // Asserted rather than expected, because entries 12 and 13 are read below. The 14 are the
  // stream's own fields followed by the two ids.
  ASSERT_EQ(CountFields(viewFields), 14);
  for (std::int32_t field = 0; field < CStreamTable::kFieldCount; ++field) {
    EXPECT_STREQ(viewFields[field].Name, streamFields[field].Name);
    EXPECT_EQ(viewFields[field].Type, streamFields[field].Type);
    EXPECT_EQ(viewFields[field].Options, streamFields[field].Options);
  }
  EXPECT_STREQ(viewFields[12].Name, "StreamDataID");
  EXPECT_STREQ(viewFields[13].Name, "MergePathChangeID");
  EXPECT_EQ(CountOrdinaryIndexes(view.GetIndexes()), 0);
  EXPECT_STREQ(view.GetIndexes()[0].ProcedureSuffix, "streamview_show");
  // With the end mark in entry 1, the procedure in entry 0 is the whole index list.
  EXPECT_TRUE(IsIndexListEnd(view.GetIndexes()[1]));

  TStreamViewRecord record;
  // Comparing addresses shows that a field number leads to the member itself. The view's record
  // must accept the stream table's numbers for the shared fields and answer null from kFieldCount
  // on.
  EXPECT_EQ(record.GetFieldAddress(CStreamTable::kFieldIsFolder), &record.IsFolder);
  EXPECT_EQ(record.GetFieldAddress(CStreamViewTable::kFieldStreamDataID), &record.StreamDataID);
  EXPECT_EQ(record.GetFieldAddress(CStreamViewTable::kFieldMergePathChangeID),
            &record.MergePathChangeID);
  EXPECT_EQ(record.GetFieldAddress(CStreamViewTable::kFieldCount), nullptr);
}

TEST(StreamTablesTest, PendingDeletionProcedureBodyKeepsItsBackslash) {
  CFakeBackEnd database;
  // The table is a temporary that is gone after this statement, so the reference relies on the
  // index list outliving the table object.
  const TIndexEntry& procedure =
      CStreamTable(database).GetIndexes()[CStreamTable::kProcedureFindPendingDeletion];
  EXPECT_STREQ(procedure.ProcedureSuffix, "_findpendingdel");
  // Each doubled backslash in the source is one character, so the text looked for is LIKE
  // '\pendingdeletion$$%', the same prefix that IsPendingDeletion is tested with below.
  EXPECT_NE(std::strstr(procedure.SqlServerBody, "LIKE '\\pendingdeletion$$%'"), nullptr);
  EXPECT_EQ(procedure.SqliteBody, nullptr);
}

TEST(StreamTablesTest, StreamNameCheck) {
  // Twelve characters are refused wherever they stand, and so is a blank at either end. A tab is
  // accepted inside or at an end, as in "\tMain", but a name of white space alone is not. Bytes
  // above 127 pass, as the UTF-8 letter in the accented case shows.
  struct Case {
    const char* name;
    bool valid;
  } const cases[] = {
      {"Main", true},
      {" Main", false},
      {"Main ", false},
      {"Release 1.0", true},
      {"Ma:in", false},
      {"", false},
      {"   ", false},
      {"\t", false},
      {"Main\t", true},  // only a blank counts at the ends
      {"\tMain", true},
      {"Ma\tin", true},
      {"caf\xC3\xA9", true},
      {"Ma\"in", false},
      {"Ma#in", false},
      {"Ma*in", false},
      {"Ma/in", false},
      {"Ma<in", false},
      {"Ma>in", false},
      {"Ma?in", false},
      {"Ma\\in", false},
      {"Ma^in", false},
      {"Ma`in", false},
      {"Ma|in", false},
      {"Ma-in_(1)~!@$%&", true},
  };
  for (const auto& c : cases) EXPECT_EQ(TStreamRecord::IsValidName(c.name), c.valid) << c.name;
}

TEST(StreamTablesTest, MakeValidName) {
  // The text is changed in place, and "made" is what it holds afterwards. A false result goes with
  // an empty text, since nothing was left to make a name of.
  struct Case {
    const char* text;
    bool result;
    const char* made;
  } const cases[] = {
      {"Main", true, "Main"},
      {"a/b\\c", true, "a_b_c"},
      {"\"#*/:<>?\\^`|", true, "____________"},
      {" Main ", true, "Main"},
      {"Main\t", true, "Main"},    // trailing white space always goes
      {"\tMain", true, "\tMain"},  // neither end is a blank: the leading tab stays
      {"\tMain ", true, "Main"},   // a blank at the end: leading white space goes too
      {" \tMain", true, "Main"},
      {"Rel ease", true, "Rel ease"},
      {"", false, ""},
      {" \t \n", false, ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(TStreamRecord::MakeValidName(text), c.result) << c.text;
    EXPECT_EQ(text, c.made) << c.text;
    // Whatever is made must pass the checker too, which ties the two functions to the same rules.
    // The failed cases are left out because an empty name is not valid.
    if (c.result) {
      EXPECT_TRUE(TStreamRecord::IsValidName(text)) << c.text;
    }
  }
}

TEST(StreamTablesTest, PendingDeletion) {
  // Either condition is enough: the parent 0xFFFFFFFF with whatever name, or a name that begins
  // with the prefix. The prefix needs both dollar signs, is case-sensitive and counts only at the
  // start.
  struct Case {
    std::uint32_t parentID;
    const char* name;
    bool pending;
  } const cases[] = {
      {0xFFFFFFFF, "Main", true},           {0xFFFFFFFF, "", true},
      {1, "\\pendingdeletion$$", true},     {1, "\\pendingdeletion$$17", true},
      {1, "\\pendingdeletion$", false},     {1, "\\PendingDeletion$$17", false},
      {1, "x\\pendingdeletion$$17", false}, {1, "Main", false},
      {0xFFFFFFFE, "Main", false},
  };
  for (const auto& c : cases) {
    TStreamRecord record;
    record.ParentID = c.parentID;
    record.Name = c.name;
    EXPECT_EQ(record.IsPendingDeletion(), c.pending) << c.parentID << " " << c.name;
  }
}

TEST(StreamTablesTest, PropertyReadersAndTheirDefaults) {
  struct Case {
    const char* name;
    bool is16;  // items of another width read as absent
    bool present;
    std::uint32_t counter;
    std::uint32_t created;
    std::uint32_t lockUser;
  } const cases[] = {
      {"absent", false, false, 1, 40, 0},
      {"16-bit items", true, true, 1, 40, 0},
      {"32-bit items", false, true, 0, 33, 12},
  };
  for (const auto& c : cases) {
    TStreamRecord stream;
    // The fallback for the creation number: without a usable item GetCreateChangeRefNo gives this
    // 40, with one it gives the stored 33.
    stream.BaseChangeRefNo = 40;
    // The counter is stored as 0 so that it can be told from its default of 1.
    const std::pair<std::uint16_t, std::uint32_t> items[] = {
        {TStreamRecord::kPropChangeCounter, 0},
        {TStreamRecord::kPropCreateChangeRefNo, 33},
        {TStreamRecord::kPropLockUserID, 12},
    };
    for (const auto& [id, value] : items) {
      if (!c.present) continue;
      // For the last two items the 16-bit values are 34 and 13, so a reader that ignored the width
      // would return those instead of 40 and 0.
      if (c.is16)
        stream.Props.SetUInt16(id, static_cast<std::uint16_t>(value + 1));
      else
        stream.Props.SetUInt32(id, value);
    }
    EXPECT_EQ(stream.GetChangeCounter(), c.counter) << c.name;
    EXPECT_EQ(stream.GetCreateChangeRefNo(), c.created) << c.name;
    EXPECT_EQ(stream.GetLockUserID(), c.lockUser) << c.name;
  }
}

}  // namespace
}  // namespace KORVAN::VDB::Test
