/*
 * Checks the tables for stream data items, their history and their statistics, first across the
 * whole catalogue and then record by record. An item's type, state, stream and properties are
 * turned into a category number by GetStatsCategory, and that number fixes the position of a
 * counter in the statistics rows, so the category and counter tests have to change together. Other
 * tests cover the property list behind the keyed, text, number and time accessors, including
 * absent and odd-sized items. The remaining ones use a CFakeBackEnd to check the views' procedures
 * and the reading of rows in index order.
 */
#include "vdb/tables/StreamDataTables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/CFakeBackEnd.h"
#include "vcm/DateTime.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/CatalogueChecks.h"

namespace KORVAN::VDB::Test {
namespace {

using Names = std::vector<std::string>;

// 1 January 1980 00:00 UTC as seconds since 1970.
constexpr std::int64_t k1980 = 315532800;

TEST(StreamDataTablesTest, CatalogueListsTheGroupInOrder) {
  constexpr auto kRepository = CatalogueDatabase::Repository;
  // In this list the last flag is true for the two views alone.
  const TExpectedCatalogueEntry expected[] = {
      {"streamdata", "CStreamDataTable", "TStreamDataRecord", kRepository,
       &IsRecordOf<TStreamDataRecord>, true, false},
      {"streamdatahistory", "CStreamDataHistoryTable", "TStreamDataHistoryRecord", kRepository,
       &IsRecordOf<TStreamDataHistoryRecord>, true, false},
      {"streamdatahistview", "CStreamDataHistViewTable", "TStreamDataHistView", kRepository,
       &IsRecordOf<TStreamDataHistView>, false, true},
      {"streamdata_stats2", "CStreamDataStatsTable", "TStreamDataStatsRecord", kRepository,
       &IsRecordOf<TStreamDataStatsRecord>, true, false},
      {"streamdata_statsschildview", "CStreamDataStatsChildView", "TStreamDataStatsChildView",
       kRepository, &IsRecordOf<TStreamDataStatsChildView>, false, true},
      {"task_plugin_xref", "CTaskPluginXRefTable", "TTaskPluginXRefRecord", kRepository,
       &IsRecordOf<TTaskPluginXRefRecord>, false, false},
  };
  ExpectCatalogueEntries(GetStreamDataTableCatalogue(), expected);
}

TEST(StreamDataTablesTest, NewItemRecordsHaveTypeNoneAndEverythingElseEmpty) {
  for (const TCatalogueEntry& entry : GetStreamDataTableCatalogue()) {
    const std::string name = entry.StoredName;
    const bool itemFields =
        name == "streamdata" || name == "streamdatahistory" || name == "streamdatahistview";
    // The three item records share the default Type of 6, which is not zero and so counts as
    // differing from empty; the statistics and cross-reference records must have no such field.
    EXPECT_EQ(FieldsDifferingFromEmpty(entry), itemFields ? Names{"Type"} : Names{}) << name;
  }
  const TStreamDataRecord item;
  EXPECT_EQ(item.Type, TStreamDataRecord::kTypeNone);
  EXPECT_EQ(item.Type, 6);
  const TStreamDataRecord withId(42);
  EXPECT_EQ(withId.ID, 42u);
  EXPECT_EQ(withId.Type, 6);
  EXPECT_EQ(withId.Props.GetLength(), 0);
  const TStreamDataHistoryRecord history;
  EXPECT_EQ(history.Type, 6);
  EXPECT_EQ(static_cast<std::uint64_t>(DateToMilliseconds(history.Timestamp)), 0x8000000000000000u);
}

TEST(StreamDataTablesTest, CopiesCarryEveryFieldExceptTheHistoryViewsEntryAndFilters) {
  for (const TCatalogueEntry& entry : GetStreamDataTableCatalogue()) {
    const bool view = std::string(entry.StoredName) == "streamdatahistview";
    // These three fields are lost by the ordinary clone only. The complete clone must keep them,
    // as for every other record in the group.
    const Names lost = view ? Names{"Timestamp", "FilterOwnerID", "FilterType"} : Names{};
    EXPECT_EQ(FieldsLostByClone(entry), lost) << entry.StoredName;
    EXPECT_EQ(FieldsLostByCompleteClone(entry), Names{}) << entry.StoredName;
  }

  TStreamDataHistView row;
  row.ID = 5;
  row.Name = "feature";
  row.ChangeRef = 17;
  row.Timestamp = VCM::MakeDateTimeUTC(2020, 1, 2, 3, 4, 5, 0);
  row.FilterOwnerID = 3;
  row.FilterType = 0x401;
  // The copy constructor resets the three fields instead of carrying them: the time becomes
  // invalid and both filters become 0.
  const TStreamDataHistView copy(row);
  EXPECT_EQ(copy.Name, "feature");
  EXPECT_EQ(copy.ChangeRef, 17u);
  EXPECT_FALSE(copy.Timestamp.IsValid());
  EXPECT_EQ(copy.FilterOwnerID, 0u);
  EXPECT_EQ(copy.FilterType, 0u);

  TStreamDataHistView assigned;
  // Unlike the copy constructor, Assign carries the time and the filters too, so the two are not
  // interchangeable for this record.
  assigned.Assign(row);
  EXPECT_EQ(assigned.ID, 5u);
  EXPECT_EQ(DateToMilliseconds(assigned.Timestamp), DateToMilliseconds(row.Timestamp));
  EXPECT_EQ(assigned.FilterOwnerID, 3u);
  EXPECT_EQ(assigned.FilterType, 0x401u);
  TStreamDataRecord item;
  // Assign accepts other record types at compile time and checks the type at run time: a plain
  // item is not a history view row, so it throws.
  EXPECT_THROW(assigned.Assign(item), std::bad_cast);
}

TEST(StreamDataTablesTest, ItemNames) {
  // A name needs at least one character that is not white space, and a slash, backslash, caret or
  // backquote makes it invalid. Blanks at either end and non-ASCII letters are accepted.
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"Release 2", true},
      {"  leading blanks", true},
      {"trailing blanks  ", true},
      {"", false},
      {"   ", false},
      {" \t\r\n", false},
      {"a/b", false},
      {"a\\b", false},
      {"up^", false},
      {"back`quote", false},
      {"Größe", true},
  };
  for (const Case& c : cases) EXPECT_EQ(TStreamDataRecord::IsValidName(c.name), c.valid) << c.name;
}

TEST(StreamDataTablesTest, StatisticsCategory) {
  using SD = TStreamDataRecord;
  // Features start at 1 and tasks at 13, in the order open, assigned, rejected, completed, closed.
  // Being counted from here adds 6, so a closed task from here is 13 + 4 + 6 = 23. That needs
  // property 3 to equal VersionID and not be zero. IsActive turns open into assigned but does not
  // affect a closed item. A feature with neither a stream nor a request for one gets 0, while a
  // task needs no stream. Unknown states and other types also get 0.
  struct Case {
    const char* what;
    std::uint8_t type;
    std::uint32_t state;
    std::uint8_t isActive;
    std::uint32_t streamID;
    std::uint8_t createNewStream;
    std::uint32_t versionID;
    // The type is wider than the property, so -1 cannot clash with a stored value; 0 still means
    // that the property is present and holds zero.
    std::int64_t countedFrom;  // -1: no property 3
    std::int32_t category;
  };
  const Case cases[] = {
      {"open feature", SD::kTypeFeature, SD::kStateOpen, 0, 9, 0, 4, -1, 1},
      {"open feature from here", SD::kTypeFeature, SD::kStateOpen, 0, 9, 0, 4, 4, 7},
      {"open feature of another version", SD::kTypeFeature, SD::kStateOpen, 0, 9, 0, 4, 5, 1},
      {"property 3 zero is not from here", SD::kTypeFeature, SD::kStateOpen, 0, 9, 0, 0, 0, 1},
      {"assigned feature", SD::kTypeFeature, SD::kStateOpen, 1, 9, 0, 4, -1, 2},
      {"rejected feature", SD::kTypeFeature, SD::kStateRejected, 0, 9, 0, 4, -1, 3},
      {"completed feature", SD::kTypeFeature, SD::kStateCompleted, 0, 9, 0, 4, -1, 4},
      {"closed feature from here", SD::kTypeFeature, SD::kStateClosed, 0, 9, 0, 4, 4, 11},
      {"feature to get a stream", SD::kTypeFeature, SD::kStateOpen, 0, 0, 1, 4, -1, 1},
      {"feature without a stream", SD::kTypeFeature, SD::kStateOpen, 0, 0, 0, 4, -1, 0},
      {"closed feature without a stream", SD::kTypeFeature, SD::kStateClosed, 0, 0, 0, 4, 4, 0},
      {"open task", SD::kTypeTask, SD::kStateOpen, 0, 0, 0, 4, -1, 13},
      {"open task from here", SD::kTypeTask, SD::kStateOpen, 0, 0, 0, 4, 4, 19},
      {"assigned task", SD::kTypeTask, SD::kStateOpen, 1, 0, 0, 4, -1, 14},
      {"rejected task from here", SD::kTypeTask, SD::kStateRejected, 0, 0, 0, 4, 4, 21},
      {"closed task from here", SD::kTypeTask, SD::kStateClosed, 1, 0, 0, 4, 4, 23},
      {"task of unknown state", SD::kTypeTask, 4, 0, 0, 0, 4, 4, 0},
      {"project", SD::kTypeProject, SD::kStateOpen, 0, 9, 1, 4, -1, 0},
      {"version", SD::kTypeVersion, SD::kStateOpen, 0, 9, 1, 4, 4, 0},
      {"release", SD::kTypeRelease, SD::kStateOpen, 0, 9, 1, 4, -1, 0},
      {"folder", SD::kTypeFolder, SD::kStateOpen, 0, 9, 1, 4, -1, 0},
      {"none", SD::kTypeNone, SD::kStateOpen, 0, 9, 1, 4, -1, 0},
  };
  for (const Case& c : cases) {
    TStreamDataRecord item;
    item.Type = c.type;
    item.State = c.state;
    item.IsActive = c.isActive;
    item.StreamID = c.streamID;
    item.CreateNewStream = c.createNewStream;
    item.VersionID = c.versionID;
    if (c.countedFrom >= 0)
      item.Props.SetUInt32(TStreamDataRecord::kPropCountedFromVersion,
                           static_cast<std::uint32_t>(c.countedFrom));
    EXPECT_EQ(item.GetStatsCategory(), c.category) << c.what;
  }
}

TEST(StreamDataTablesTest, KeyedValuesLiveUnderPropertyThousandPlusKey) {
  TStreamDataRecord item;
  item.SetKeyedValue(4, 77);
  item.SetKeyedValue(255, 0xFFFFFFFF);
  // A zero is stored as an item like any other value, but GetKeyedValue reports it as not found.
  // The length check at the end counts this item.
  item.SetKeyedValue(9, 0);
  std::uint32_t raw = 0;
  // Key 4 lies under property 1000 + 4; the highest key, 255, lies under 1255.
  ASSERT_TRUE(item.Props.GetUInt32(1004, raw));
  EXPECT_EQ(raw, 77u);

  struct Case {
    std::uint8_t key;
    bool found;
    std::uint32_t value;
  };
  const Case cases[] = {{4, true, 77}, {255, true, 0xFFFFFFFF}, {9, false, 0}, {5, false, 0}};
  for (const Case& c : cases) {
    // The non-zero start value shows that a failed lookup leaves 0 behind, not the caller's old
    // value.
    std::uint32_t value = 1234;  // the reader clears it first
    EXPECT_EQ(item.GetKeyedValue(c.key, value), c.found) << int{c.key};
    EXPECT_EQ(value, c.value) << int{c.key};
  }
  item.SetKeyedValue(4, 78);
  std::uint32_t value = 0;
  EXPECT_TRUE(item.GetKeyedValue(4, value));
  EXPECT_EQ(value, 78u);
  // An item takes 8 bytes: a two-byte number, a two-byte length and four bytes of value. Keys 4,
  // 255 and 9 make 24; a second item for key 4 would make 32.
  EXPECT_EQ(item.Props.GetLength(), 3 * 8);  // replaced in place, one item per key
}

TEST(StreamDataTablesTest, PropertyAccessorsReadAbsentAndOddWidthItemsAsEmpty) {
  TStreamDataRecord item;
  EXPECT_EQ(item.GetUInt32Prop0(), 0u);
  EXPECT_EQ(item.GetTextProp1(), "");
  EXPECT_EQ(item.GetUInt32Prop3(), 0u);

  item.SetUInt32Prop0(0xA1B2C3D4);
  item.Props.SetString(TStreamDataRecord::kPropText, "carried text");
  item.Props.SetUInt32(TStreamDataRecord::kPropCountedFromVersion, 12);
  EXPECT_EQ(item.GetUInt32Prop0(), 0xA1B2C3D4u);
  EXPECT_EQ(item.GetTextProp1(), "carried text");
  EXPECT_EQ(item.GetUInt32Prop3(), 12u);

  // A 16-bit item where a 32-bit one belongs reads as absent.
  TStreamDataRecord narrow;
  // Read as a number these bytes would be 5, the same as VersionID below. If the narrow item were
  // accepted, the task would count as from here and get category 19 instead of 13.
  const std::uint8_t twoBytes[] = {0x00, 0x05};
  narrow.Props.AddProperty(TStreamDataRecord::kPropCountedFromVersion, twoBytes, 2);
  narrow.Props.AddProperty(TStreamDataRecord::kPropNumber, twoBytes, 2);
  narrow.VersionID = 5;
  narrow.Type = TStreamDataRecord::kTypeTask;
  EXPECT_EQ(narrow.GetUInt32Prop3(), 0u);
  EXPECT_EQ(narrow.GetUInt32Prop0(), 0u);
  EXPECT_EQ(narrow.GetStatsCategory(), 13);
}

TEST(StreamDataTablesTest, TimeProperty) {
  // Absent: 1 January 1980 00:00 in the zone (the tests run with TZ=UTC).
  const TStreamDataRecord item;
  EXPECT_EQ(DateToMilliseconds(item.GetTimeProp2()), k1980 * 1000);
  // Midnight in a zone one hour ahead of UTC comes 3600 seconds earlier, so the default depends on
  // the zone passed in.
  EXPECT_EQ(DateToMilliseconds(item.GetTimeProp2(wxDateTime::TimeZone(wxDateTime::GMT1))),
            (k1980 - 3600) * 1000);

  struct Case {
    const char* what;
    wxDateTime stored;
    std::uint32_t seconds;  // the property's value
    std::int64_t readMilliseconds;
  };
  // The property holds whole seconds in 32 unsigned bits. The 500 milliseconds of the first time
  // are dropped, and a time that is invalid or outside the range is stored as 0 instead of
  // wrapping round. A stored 0 reads back as the start of 1970, not as the 1980 default for an
  // absent property.
  const Case cases[] = {
      {"a time", VCM::MakeDateTimeUTC(2021, 5, 6, 7, 8, 9, 500), 1620284889, 1620284889000},
      {"the epoch", VCM::MakeDateTime(0), 0, 0},
      {"the invalid date", wxDateTime(), 0, 0},
      {"before 1970", VCM::MakeDateTimeUTC(1969, 12, 31, 23, 0, 0, 0), 0, 0},
      {"after 2106", VCM::MakeDateTimeUTC(2200, 1, 1, 0, 0, 0, 0), 0, 0},
      {"last second", VCM::MakeDateTime(0xFFFFFFFF), 0xFFFFFFFF, 0xFFFFFFFFll * 1000},
  };
  for (const Case& c : cases) {
    TStreamDataRecord record;
    record.SetTimeProp2(c.stored);
    // Starting at 1 makes sure that an expected 0 was really read from the property.
    std::uint32_t seconds = 1;
    ASSERT_TRUE(record.Props.GetUInt32(TStreamDataRecord::kPropTime, seconds)) << c.what;
    EXPECT_EQ(seconds, c.seconds) << c.what;
    EXPECT_EQ(DateToMilliseconds(record.GetTimeProp2()), c.readMilliseconds) << c.what;
  }

  TStreamDataStatsChildView row;
  // With no time stored the child view gives an invalid date, not the 1980 default of an item. It
  // looks only in SDProps, so a time in Props changes nothing.
  EXPECT_FALSE(row.GetTimeProp2().IsValid());
  row.Props.SetUInt32(TStreamDataRecord::kPropTime, 99);  // the statistics row's own list
  EXPECT_FALSE(row.GetTimeProp2().IsValid());
  row.SDProps.SetUInt32(TStreamDataRecord::kPropTime, 1620284889);
  EXPECT_EQ(DateToMilliseconds(row.GetTimeProp2()), 1620284889000);
}

TEST(StreamDataTablesTest, CounterFieldsFollowTheCategories) {
  CFakeBackEnd database;
  const CStreamDataStatsTable stats(database);
  const CStreamDataStatsChildView child(database);
  TStreamDataStatsRecord row;
  TStreamDataStatsChildView childRow;
  // Filling by field number gives every counter a different value, so a member mapped to the wrong
  // column is noticed.
  FillEveryField(stats.GetFields(), row, 0);  // field n holds n + 1
  FillEveryField(child.GetFields(), childRow, 0);
  // Category k is field k + 2 of the statistics row and field k + 4 of the child view.
  EXPECT_EQ(row.nOpenFeatures, 1u + 3);
  EXPECT_EQ(row.nMovedOutFeatures, 6u + 3);
  EXPECT_EQ(row.nOpenFeaturesFromHere, 7u + 3);
  // An open task has category 13, which is field 15 of the statistics row and therefore holds 16.
  // In the child view the same category would be field 17 and hold 18.
  EXPECT_EQ(row.nOpenTasks, 13u + 3);
  EXPECT_EQ(row.nMovedOutTasksFromHere, 24u + 3);
  EXPECT_EQ(childRow.nOpenFeatures, 1u + 5);
  EXPECT_EQ(childRow.nClosedTasks, 17u + 5);
  EXPECT_EQ(childRow.nMovedOutTasksFromHere, 24u + 5);
  // The property list is the last field of each record, and a field number past it gives a null
  // address.
  EXPECT_EQ(row.GetFieldAddress(TStreamDataStatsRecord::kProps + 1), nullptr);
  EXPECT_EQ(childRow.GetFieldAddress(TStreamDataStatsChildView::kSDProps + 1), nullptr);
}

TEST(StreamDataTablesTest, StatisticsRowsCompareCountersAndPropertiesButNotIdOrDate) {
  CFakeBackEnd database;
  const CStreamDataStatsTable table(database);
  TStreamDataStatsRecord row;
  FillEveryField(table.GetFields(), row, 2);
  TStreamDataStatsRecord other = row;
  other.ID = row.ID + 1;
  other.Date = "2011-01-03";
  EXPECT_TRUE(row.IsEqual(other));

  // The ID and Date still differ here, but they have just been shown not to count, so the result
  // comes from this field alone.
  other.ProjectOrVersionID++;
  EXPECT_FALSE(row.IsEqual(other));
  for (std::int32_t field = TStreamDataStatsRecord::kFirstCounter;
       field <= TStreamDataStatsRecord::kLastCounter; ++field) {
    // Each round starts from a fresh copy, so exactly one counter differs and a counter left out
    // of IsEqual is named in the failure.
    TStreamDataStatsRecord changed = row;
    GetFieldMember<FieldType::UInt32>(changed, field)++;
    EXPECT_FALSE(row.IsEqual(changed)) << table.GetFields()[field].Name;
  }
  TStreamDataStatsRecord props = row;
  props.Props.SetUInt32(1, 1);
  EXPECT_FALSE(row.IsEqual(props));
}

TEST(StreamDataTablesTest, ViewsAreProceduresOnly) {
  struct Case {
    const char* storedName;
    std::vector<std::string> suffixes;
    std::vector<std::uint16_t> keyCounts;
    // Tells for each procedure whether it has a body for SQLite; a SQL Server body is expected for
    // all of them.
    std::vector<bool> sqliteBody;
  };
  const Case cases[] = {
      {"streamdatahistview", {"streamdatahistview_v5"}, {3}, {false}},
      {"streamdata_statsschildview",
       {"streamdata_stats_cv1_v5", "streamdata_stats_cv2_v5"},
       {1, 2},
       {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storedName);
    const TCatalogueEntry* entry = nullptr;
    // The pointer is used after the loop, so the catalogue entries must outlive the range they are
    // read from here.
    for (const TCatalogueEntry& e : GetStreamDataTableCatalogue())
      if (std::string(e.StoredName) == c.storedName) entry = &e;
    ASSERT_NE(entry, nullptr);
    CFakeBackEnd database;
    const auto view = entry->CreateTable(database);
    const TIndexEntry* indexes = view->GetIndexes();
    // This must stop the test on a mismatch, because the loop below indexes the entries by the
    // number of expected suffixes.
    ASSERT_EQ(CountIndexEntries(indexes), static_cast<std::int32_t>(c.suffixes.size()));
    EXPECT_EQ(CountOrdinaryIndexes(indexes), 0);
    for (std::size_t i = 0; i < c.suffixes.size(); ++i) {
      EXPECT_EQ(indexes[i].ProcedureSuffix, c.suffixes[i]);
      EXPECT_EQ(indexes[i].FieldCount, c.keyCounts[i]);
      EXPECT_NE(indexes[i].SqlServerBody, nullptr);
      EXPECT_EQ(indexes[i].SqliteBody != nullptr, c.sqliteBody[i]);
    }
    // A back end without procedures answers a view with nothing.
    ASSERT_TRUE(view->Open());
    EXPECT_EQ(view->GetIndexCount(), 0);
    CIterator iterator(view.get(), 0);
    const auto record = entry->CreateRecord();
    // With no procedure to run, Execute fails, and a read afterwards finds no row instead of
    // returning stale data.
    EXPECT_FALSE(iterator.Execute(*record, 1));
    EXPECT_FALSE(iterator.GetFirst(*record));
  }
}

TEST(StreamDataTablesTest, ItemsOfAParentReadInPriorityOrder) {
  CFakeBackEnd database;
  CStreamDataTable table(database);
  ASSERT_TRUE(table.Open());
  {
    CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
    CIterator add(&table, CStreamDataTable::kIndexID, &transaction);
    // The priorities are added out of order, so the sorted result below can only come from the
    // index.
    const std::uint8_t priorities[] = {3, 1, 2};
    for (std::uint8_t priority : priorities) {
      TStreamDataRecord item;
      item.ParentID = 7;
      item.Priority = priority;
      item.Name = "p" + std::to_string(priority);
      add.Add(item);
    }
    // The iterator that reads the items has no transaction, so the rows must be committed before
    // it looks for them.
    transaction.Commit();
  }
  CIterator byParent(&table, CStreamDataTable::kIndexParentPriority);
  TStreamDataRecord item;
  item.ParentID = 7;
  // The filter covers just the first key field, ParentID; Priority stays open and gives the order
  // of the rows. The same record supplies the key and then receives the rows.
  byParent.SetKeyFilter(item, 1, KeyFilterMode::Prefix);
  Names names;
  for (bool more = byParent.GetFirst(item); more; more = byParent.GetNext(item))
    names.push_back(item.Name);
  EXPECT_EQ(names, (Names{"p1", "p2", "p3"}));
}

TEST(StreamDataTablesTest, EveryStoredTableRoundTripsOverTheFakeBackEnd) {
  // The whole catalogue is passed in, the two views included.
  ExpectCatalogueRoundTrips(GetStreamDataTableCatalogue());
}

}  // namespace
}  // namespace KORVAN::VDB::Test
