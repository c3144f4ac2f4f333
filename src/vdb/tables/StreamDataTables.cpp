/*
 * Defines the schema of a repository's project-item data: the items, their history, daily
 * statistics, task plug-in links and two read-only views that join them. Each table gets a
 * descriptor, a field list binding columns to record members and an index list, which the table
 * classes near the end hand out. An index entry with a procedure name carries SQL text as well as
 * a C++ body that walks the tables through CStoredQuery and yields the rows, so a change to one
 * must be made in the other. The record methods read and write values kept in the property lists.
 * GetStatsCategory turns an item into a counter number that AdjustStatsCounter accepts, and the
 * statistics view later reports those counters next to the item's columns.
 */
#include "vdb/tables/StreamDataTables.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vcm/DateTime.h"
#include "vdb/CStoredQuery.h"
#include "vdb/SchemaEntries.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

namespace {

// ---- schemas ---------------------------------------------------------------------------------

// Fields StreamID to Props of a project item: in the item's own record, in each history entry
// (after the entry's own fields) and in the history view (through the item's list).
template <typename Record>
constexpr auto kItemFields = FieldGroup<Record>(
    Field<&Record::StreamID>(Record::kStreamID, "StreamID", FieldType::UInt32),
    Field<&Record::CreateFromID>(Record::kCreateFromID, "CreateFromID", FieldType::UInt32),
    Field<&Record::ParentID>(Record::kParentID, "ParentID", FieldType::UInt32),
    Field<&Record::Name>(Record::kName, "Name", FieldType::String1),
    Field<&Record::Description>(Record::kDescription, "Description", FieldType::String2),
    Field<&Record::Type>(Record::kType, "Type", FieldType::UInt8),
    Field<&Record::ProjectID>(Record::kProjectID, "ProjectID", FieldType::UInt32),
    Field<&Record::VersionID>(Record::kVersionID, "VersionID", FieldType::UInt32),
    Field<&Record::IsActive>(Record::kIsActive, "IsActive", FieldType::UInt8),
    Field<&Record::XXXFree>(Record::kXXXFree, "XXXFree", FieldType::UInt8),
    Field<&Record::CreateNewStream>(Record::kCreateNewStream, "CreateNewStream", FieldType::UInt8),
    Field<&Record::OwnerID>(Record::kOwnerID, "OwnerID", FieldType::UInt32),
    Field<&Record::Units>(Record::kUnits, "Units", FieldType::UInt8),
    Field<&Record::Priority>(Record::kPriority, "Priority", FieldType::UInt8),
    Field<&Record::State>(Record::kState, "State", FieldType::UInt32),
    Field<&Record::Props>(Record::kProps, "Props", FieldType::Properties));

// Of the two flags, the first is true for the three stored tables here that are keyed by a single
// ID, and the second is true for the two views. The plug-in link table has neither.
constexpr TTableDescriptor kStreamDataDescriptor{CStreamDataTable::kName, true, false};

// ID is field 0 and the 16 shared item fields follow as 1 to 16. The field number is passed to
// each entry explicitly, so the order here and the record's enum have to be changed together.
constexpr auto kStreamDataFields = MakeFieldList<TStreamDataRecord>(
    Field<&TStreamDataRecord::ID>(TStreamDataRecord::kID, "ID", FieldType::UInt32),
    kItemFields<TStreamDataRecord>);
// Props is the last field, so the list must hold one entry more than its number: 17 entries for
// field numbers 0 to 16. A field added to the enum before Props but forgotten in the list stops
// the build here.
static_assert(kStreamDataFields.kCount == TStreamDataRecord::kProps + 1);

// ---- the procedures in C++ (CStoredQuery.h), each beside its bodies below ----

// The items under a parent that `match` accepts, in the order SQLite's plan reads them through
// the index on ParentID, Priority: by priority, then id.
template <typename Match>
std::vector<TStreamDataRecord> ItemsUnder(CStoredQuery& query, std::uint32_t parent,
                                          Match&& match) {
  // Only ParentID is set in the key because the walk below compares just the first key field of
  // the index. The Priority of this record plays no part.
  TStreamDataRecord key;
  key.ParentID = parent;
  std::vector<TStreamDataRecord> items;
  auto keep = [&](const TStreamDataRecord& item) {
    if (match(item)) items.push_back(item);
  };
  // The 1 is the number of leading key fields that must match, so the walk covers the parent's
  // items of every priority.
  query.WalkPrefix<CStreamDataTable, TStreamDataRecord>(CStreamDataTable::kIndexParentPriority,
                                                        key, 1, keep);
  // The index itself ends at Priority, so the id is added as a second sort key to give items of
  // equal priority a fixed order. Ids are compared as signed numbers, so one with the top bit set
  // comes before the small ones.
  std::sort(items.begin(), items.end(), [](const TStreamDataRecord& a, const TStreamDataRecord& b) {
    return std::pair(a.Priority, CStoredQuery::Signed(a.ID)) <
           std::pair(b.Priority, CStoredQuery::Signed(b.ID));
  });
  return items;
}

// [parentid]=@p1 AND lower([name])=lower(@p2).
void QueryParentName(CStoredQuery& query, const TRecordBase& parameters) {
  // The parameters arrive in a record of the table's own type, @p1 in ParentID and @p2 in Name. A
  // record of another type makes the cast throw std::bad_cast.
  const auto& key = dynamic_cast<const TStreamDataRecord&>(parameters);
  for (const TStreamDataRecord& item : ItemsUnder(query, key.ParentID, [&](const auto& item) {
         // SQLite's built-in lower() folds only the letters A to Z, and this comparison does the
         // same: "Main" matches "MAIN", while accented letters must agree exactly.
         return CStoredQuery::EqualsIgnoringAsciiCase(item.Name, key.Name);
       })) {
    // Several items may match, since nothing here makes a name unique under its parent. Each match
    // is yielded, in the priority and id order of ItemsUnder.
    query.Yield(item);
  }
}

// [streamid]=@p1 AND Type<>3; a plain scan.
void QueryStreamItems(CStoredQuery& query, const TRecordBase& parameters) {
  const auto& key = dynamic_cast<const TStreamDataRecord&>(parameters);
  // Index 0 is the index on ID, and the walk has no key, so it reads the whole table. The SQL asks
  // for no order, which is why rows can be yielded during the walk instead of being collected and
  // sorted first.
  query.Walk<CStreamDataTable, TStreamDataRecord>(0, [&](const TStreamDataRecord& item) {
    if (item.StreamID == key.StreamID && item.Type != TStreamDataRecord::kTypeTask)
      query.Yield(item);
  });
}

// An entry's position is its index number, so the order must follow the table's Index enum: four
// ordinary indexes first, then the procedures. For a procedure the listed fields say which record
// members supply @p1, @p2 and so on, in that order.
constexpr TIndexEntry kStreamDataIndexes[] = {
    {0, 1, {TStreamDataRecord::kID}, nullptr, nullptr, nullptr},
    {1, 2, {TStreamDataRecord::kParentID, TStreamDataRecord::kPriority}, nullptr, nullptr, nullptr},
    {1,
     4,
     {TStreamDataRecord::kType, TStreamDataRecord::kOwnerID, TStreamDataRecord::kPriority,
      TStreamDataRecord::kID},
     nullptr,
     nullptr,
     nullptr},
    {1,
     4,
     {TStreamDataRecord::kProjectID, TStreamDataRecord::kVersionID, TStreamDataRecord::kIsActive,
      TStreamDataRecord::kPriority},
     nullptr,
     nullptr,
     nullptr},
    // Items under a parent whose name matches without regard to case.
    {1,
     2,
     {TStreamDataRecord::kParentID, TStreamDataRecord::kName},
     "_parentname",
     "SELECT * FROM @prefixstreamdata\n"
     "WHERE [parentid]=@p1 AND lower([name])=lower(@p2)\n",
     nullptr,
     &QueryParentName},
    // Items of a stream other than tasks.
    {1,
     1,
     {TStreamDataRecord::kStreamID},
     "_streamid1",
     "SELECT * FROM @prefixstreamdata WHERE [streamid]=@p1 AND Type<>3\n",
     nullptr,
     &QueryStreamItems},
    kIndexListEnd,
};
// Ordinary indexes are the entries without a procedure. Together with the next check this catches
// an entry added to the list but not to the enum, which would shift the numbers of those behind
// it.
static_assert(CountOrdinaryIndexes(kStreamDataIndexes) == CStreamDataTable::kIndexCount);
// The stream procedure is the last entry, at position 5, so the list holds six entries before its
// end marker.
static_assert(CountIndexEntries(kStreamDataIndexes) == CStreamDataTable::kProcedureStreamID + 1);

constexpr TTableDescriptor kStreamDataHistoryDescriptor{CStreamDataHistoryTable::kName, true,
                                                        false};

// An entry has five fields of its own, followed by a full copy of the 16 item fields as 5 to 20.
// ID identifies the history entry here; the item it belongs to is named by StreamDataID.
constexpr auto kStreamDataHistoryFields = MakeFieldList<TStreamDataHistoryRecord>(
    Field<&TStreamDataHistoryRecord::ID>(TStreamDataHistoryRecord::kID, "ID", FieldType::UInt32),
    Field<&TStreamDataHistoryRecord::UserID>(TStreamDataHistoryRecord::kUserID, "UserID",
                                             FieldType::UInt32),
    Field<&TStreamDataHistoryRecord::Timestamp>(TStreamDataHistoryRecord::kTimestamp, "Timestamp",
                                                FieldType::Timestamp),
    Field<&TStreamDataHistoryRecord::ChangeRef>(TStreamDataHistoryRecord::kChangeRef, "ChangeRef",
                                                FieldType::UInt32),
    Field<&TStreamDataHistoryRecord::StreamDataID>(TStreamDataHistoryRecord::kStreamDataID,
                                                   "StreamDataID", FieldType::UInt32),
    kItemFields<TStreamDataHistoryRecord>);
static_assert(kStreamDataHistoryFields.kCount == TStreamDataHistoryRecord::kProps + 1);

// [Timestamp]>=@p1 ORDER BY Timestamp, dates compared as their stored texts; ties in id order.
void QueryHistoryFrom(CStoredQuery& query, const TRecordBase& parameters) {
  // The start time is turned into text once, before the walk, because the comparison is made
  // between texts and not between wxDateTime values.
  const std::string from =
      CStoredQuery::DateText(dynamic_cast<const TStreamDataHistoryRecord&>(parameters).Timestamp);
  std::vector<std::pair<std::string, TStreamDataHistoryRecord>> entries;
  // The entries are read through the ID index and not by time. That supplies the id order which
  // the stable sort below keeps for equal times.
  query.Walk<CStreamDataHistoryTable, TStreamDataHistoryRecord>(
      0, [&](const TStreamDataHistoryRecord& entry) {
        // The text is kept beside the entry so that the sort need not build it again for every
        // comparison.
        std::string text = CStoredQuery::DateText(entry.Timestamp);
        // The comparison includes the start time itself. The text is moved only after it has been
        // compared, so this order of use matters.
        if (text >= from) entries.emplace_back(std::move(text), entry);
      });
  // The sort has to be stable: two entries with the same time text keep the id order in which the
  // walk delivered them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : entries) query.Yield(entry.second);
}

// The second index puts the entries of one item together in id order, and QueryHistView depends on
// it to find an item's history. The third serves lookups that start from a change reference. The
// procedure comes last, behind the ordinary indexes.
constexpr TIndexEntry kStreamDataHistoryIndexes[] = {
    {0, 1, {TStreamDataHistoryRecord::kID}, nullptr, nullptr, nullptr},
    {0,
     2,
     {TStreamDataHistoryRecord::kStreamDataID, TStreamDataHistoryRecord::kID},
     nullptr,
     nullptr,
     nullptr},
    {0,
     3,
     {TStreamDataHistoryRecord::kChangeRef, TStreamDataHistoryRecord::kStreamDataID,
      TStreamDataHistoryRecord::kID},
     nullptr,
     nullptr,
     nullptr},
    // Entries from a time on, oldest first.
    {1,
     1,
     {TStreamDataHistoryRecord::kTimestamp},
     "_timestamp_v2",
     "SELECT * FROM @prefixstreamdatahistory \n"
     "WHERE [Timestamp]>=@p1\n"
     "ORDER BY Timestamp ASC",
     nullptr,
     &QueryHistoryFrom},
    kIndexListEnd,
};
// These two checks tie the list to the enum: three ordinary indexes, then the procedure at
// position 3.
static_assert(CountOrdinaryIndexes(kStreamDataHistoryIndexes) ==
              CStreamDataHistoryTable::kIndexCount);
static_assert(CountIndexEntries(kStreamDataHistoryIndexes) ==
              CStreamDataHistoryTable::kProcedureFromTime + 1);

// The view stores nothing of its own. Its rows come from the one procedure in kHistViewIndexes,
// which joins the item and history tables.
constexpr TTableDescriptor kHistViewDescriptor{CStreamDataHistViewTable::kName, false, true};

// The order follows the SELECT of the view's procedure: sd.* supplies the 17 item columns, then
// come ChangeRef and Timestamp, and the two constant zeros fill the filter fields. The filters are
// fields only so that a key record can carry them as @p2 and @p3; they tell nothing about a
// returned row.
constexpr auto kHistViewFields = MakeFieldList<TStreamDataHistView>(
    kStreamDataFields,
    Field<&TStreamDataHistView::ChangeRef>(TStreamDataHistView::kChangeRef, "ChangeRef",
                                           FieldType::UInt32),
    Field<&TStreamDataHistView::Timestamp>(TStreamDataHistView::kTimestamp, "Timestamp",
                                           FieldType::Timestamp),
    Field<&TStreamDataHistView::FilterOwnerID>(TStreamDataHistView::kFilterOwnerID, "FilterOwnerID",
                                               FieldType::UInt32),
    Field<&TStreamDataHistView::FilterType>(TStreamDataHistView::kFilterType, "FilterType",
                                            FieldType::UInt32));
static_assert(kHistViewFields.kCount == TStreamDataHistView::kFilterType + 1);

// Whether @p3 selects the item: one of the type bits for its type and one of the state bits for
// its state.
bool HistViewSelects(std::uint32_t bits, const TStreamDataRecord& item) {
  // True when at least one bit of the mask is set. For a single-bit mask this equals the SQL test
  // "@p3 & 8 = 8"; for 960, which has four bits, it equals "@p3 & 960 > 0".
  auto has = [bits](std::uint32_t mask) { return (bits & mask) != 0; };
  const std::uint8_t type = item.Type;
  // The type bits do not run in the order of the type numbers, so they cannot be replaced by a
  // shift. Type 2 is selected by either of the bits 2 and 4, and a type above 5 is selected by
  // none.
  const bool typeMatches = (has(1) && type == 3) || (has(2) && type == 2) ||
                           (has(4) && type == 2) || (has(8) && type == 4) ||
                           (has(16) && type == 1) || (has(32) && type == 0) ||
                           (has(32768) && type == 5);
  const std::uint32_t state = item.State;
  // 960 is 64 + 128 + 256 + 512, and any one of these bits is enough for state 0. The states 1 to
  // 3 have one bit each, and a higher state never matches.
  const bool stateMatches = (state == 0 && has(960)) || (state == 1 && has(1024)) ||
                            (state == 2 && has(2048)) || (state == 3 && has(4096));
  // Both groups must match, so type bits without a state bit select nothing. For example, 1026 is
  // 2 + 1024 and selects the items of type 2 in state 1.
  return typeMatches && stateMatches;
}

// The items under @p1 (owned by @p2 unless 0) that @p3 selects, by priority and id; each once
// per history entry with a change of a feature or task (ChangeRef above 0 as SQLite holds it;
// 0 when none) times once per history entry of the item (its Timestamp; unset when none), the
// entries in id order.
void QueryHistView(CStoredQuery& query, const TRecordBase& parameters) {
  // ParentID, FilterOwnerID and FilterType of the key record are @p1, @p2 and @p3. The key must be
  // a view record, because a plain item record has no filter fields and the cast would throw.
  const auto& key = dynamic_cast<const TStreamDataHistView&>(parameters);
  // The items are collected and sorted before any history is read, so the order of the rows
  // depends on the items alone and then on the loops below.
  const std::vector<TStreamDataRecord> items =
      ItemsUnder(query, key.ParentID, [&](const TStreamDataRecord& item) {
        return (key.FilterOwnerID == 0 || key.FilterOwnerID == item.OwnerID) &&
               HistViewSelects(key.FilterType, item);
      });
  // One row is reused for all results. Its two filter fields are not assigned below and keep their
  // initial values, as the SQL returns constants for them.
  TStreamDataHistView row;
  for (const TStreamDataRecord& item : items) {
    // The two lists stand for the two LEFT JOINs on the history table. They are filled in one pass
    // over the item's entries, but they are independent of each other and may differ in length.
    std::vector<std::uint32_t> changes;
    std::vector<wxDateTime> times;
    TStreamDataHistoryRecord entryKey;
    entryKey.StreamDataID = item.ID;
    // Matching one key field of the (StreamDataID, ID) index gives the entries of this item alone,
    // in id order.
    query.WalkPrefix<CStreamDataHistoryTable, TStreamDataHistoryRecord>(
        CStreamDataHistoryTable::kIndexItem, entryKey, 1,
        [&](const TStreamDataHistoryRecord& entry) {
          const bool featureOrTask = item.Type == TStreamDataRecord::kTypeFeature ||
                                     item.Type == TStreamDataRecord::kTypeTask;
          // The signed comparison drops 0 and also a reference with the top bit set, which counts
          // as negative. For other item types no change is collected, whatever their entries hold.
          if (featureOrTask && CStoredQuery::Signed(entry.ChangeRef) > 0)
            changes.push_back(entry.ChangeRef);
          // The time is taken from every entry, including those whose ChangeRef was passed over
          // above, because the second join has no condition besides the item.
          times.push_back(entry.Timestamp);
        });
    // A LEFT JOIN returns a row even without a match. Placeholders in both lists give an item with
    // no history exactly one row, with ChangeRef 0 and an unset Timestamp; without them the loops
    // below would drop the item.
    if (changes.empty()) changes.push_back(0);
    if (times.empty()) times.emplace_back();
    // Assigns only the item part of the row, which leaves the view's own four fields alone.
    static_cast<TStreamDataRecord&>(row) = item;
    // Every change is combined with every time, as two joins on the same item do. A feature with
    // three history entries, two of them with a ChangeRef, gives 2 x 3 = 6 rows. ChangeRef and
    // Timestamp of one row therefore need not come from the same entry.
    for (const std::uint32_t change : changes) {
      for (const wxDateTime& time : times) {
        row.ChangeRef = change;
        row.Timestamp = time;
        query.Yield(row);
      }
    }
  }
}

constexpr TIndexEntry kHistViewIndexes[] = {
    // @p1 the parent item, @p2 the owner filter (0: all), @p3 the type and state bits.
    {1,
     3,
     {TStreamDataHistView::kParentID, TStreamDataHistView::kFilterOwnerID,
      TStreamDataHistView::kFilterType},
     "streamdatahistview_v5",
     "SELECT sd.*,hist.ChangeRef,hist2.Timestamp,0,0 FROM @prefixstreamdata AS sd   LEFT "
     "JOIN @prefixstreamdatahistory AS hist ON (((sd.Type = 2) OR (sd.Type = 3)) AND "
     "hist.StreamDataID = sd.ID AND hist.ChangeRef > 0)   LEFT JOIN @prefixstreamdatahistory "
     "AS hist2 ON (hist2.StreamDataID = sd.ID) WHERE sd.ParentID = @p1 AND   (@p2 = 0 OR "
     "@p2 = sd.OwnerID) AND   ( (@p3 & 1 = 1 AND sd.Type = 3) OR     (@p3 & 2 = 2 AND "
     "sd.Type = 2) OR     (@p3 & 4 = 4 AND sd.Type = 2) OR     (@p3 & 8 = 8 AND sd.Type = "
     "4) OR     (@p3 & 16 = 16 AND sd.Type = 1) OR     (@p3 & 32 = 32 AND sd.Type = 0) OR "
     "    (@p3 & 32768 = 32768 AND sd.Type = 5) ) AND   ( (sd.State = 0 AND (@p3 & 960 > "
     "0)) OR     (sd.State = 1 AND (@p3 & 1024 = 1024)) OR     (sd.State = 2 AND (@p3 & "
     "2048 = 2048)) OR     (sd.State = 3 AND (@p3 & 4096 = 4096)) );",
     nullptr,
     &QueryHistView},
    kIndexListEnd,
};
// A view has no ordinary index, so it is read through its procedures alone and their numbers start
// at 0.
static_assert(CountOrdinaryIndexes(kHistViewIndexes) == 0);
static_assert(CountIndexEntries(kHistViewIndexes) == CStreamDataHistViewTable::kProcedureItems + 1);

constexpr TTableDescriptor kStatsDescriptor{CStreamDataStatsTable::kName, true, false};

// The 24 counters of the statistics row and of the child view, in category order: counter
// k - 1 is category k, at field number kFirstCounter + k - 1 of either record.
template <typename Record>
constexpr auto kCounterFields = FieldGroup<Record>(
    Field<&Record::nOpenFeatures>(Record::kFirstCounter, "nOpenFeatures", FieldType::UInt32),
    Field<&Record::nAssignedFeatures>(Record::kFirstCounter + 1, "nAssignedFeatures",
                                      FieldType::UInt32),
    Field<&Record::nRejectedFeatures>(Record::kFirstCounter + 2, "nRejectedFeatures",
                                      FieldType::UInt32),
    Field<&Record::nCompletedFeatures>(Record::kFirstCounter + 3, "nCompletedFeatures",
                                       FieldType::UInt32),
    Field<&Record::nClosedFeatures>(Record::kFirstCounter + 4, "nClosedFeatures",
                                    FieldType::UInt32),
    Field<&Record::nMovedOutFeatures>(Record::kFirstCounter + 5, "nMovedOutFeatures",
                                      FieldType::UInt32),
    Field<&Record::nOpenFeaturesFromHere>(Record::kFirstCounter + 6, "nOpenFeaturesFromHere",
                                          FieldType::UInt32),
    Field<&Record::nAssignedFeaturesFromHere>(Record::kFirstCounter + 7,
                                              "nAssignedFeaturesFromHere", FieldType::UInt32),
    Field<&Record::nRejectedFeaturesFromHere>(Record::kFirstCounter + 8,
                                              "nRejectedFeaturesFromHere", FieldType::UInt32),
    Field<&Record::nCompletedFeaturesFromHere>(Record::kFirstCounter + 9,
                                               "nCompletedFeaturesFromHere", FieldType::UInt32),
    Field<&Record::nClosedFeaturesFromHere>(Record::kFirstCounter + 10, "nClosedFeaturesFromHere",
                                            FieldType::UInt32),
    Field<&Record::nMovedOutFeaturesFromHere>(Record::kFirstCounter + 11,
                                              "nMovedOutFeaturesFromHere", FieldType::UInt32),
    Field<&Record::nOpenTasks>(Record::kFirstCounter + 12, "nOpenTasks", FieldType::UInt32),
    Field<&Record::nAssignedTasks>(Record::kFirstCounter + 13, "nAssignedTasks", FieldType::UInt32),
    Field<&Record::nRejectedTasks>(Record::kFirstCounter + 14, "nRejectedTasks", FieldType::UInt32),
    Field<&Record::nCompletedTasks>(Record::kFirstCounter + 15, "nCompletedTasks",
                                    FieldType::UInt32),
    Field<&Record::nClosedTasks>(Record::kFirstCounter + 16, "nClosedTasks", FieldType::UInt32),
    Field<&Record::nMovedOutTasks>(Record::kFirstCounter + 17, "nMovedOutTasks", FieldType::UInt32),
    Field<&Record::nOpenTasksFromHere>(Record::kFirstCounter + 18, "nOpenTasksFromHere",
                                       FieldType::UInt32),
    Field<&Record::nAssignedTasksFromHere>(Record::kFirstCounter + 19, "nAssignedTasksFromHere",
                                           FieldType::UInt32),
    Field<&Record::nRejectedTasksFromHere>(Record::kFirstCounter + 20, "nRejectedTasksFromHere",
                                           FieldType::UInt32),
    Field<&Record::nCompletedTasksFromHere>(Record::kFirstCounter + 21, "nCompletedTasksFromHere",
                                            FieldType::UInt32),
    Field<&Record::nClosedTasksFromHere>(Record::kFirstCounter + 22, "nClosedTasksFromHere",
                                         FieldType::UInt32),
    Field<&Record::nMovedOutTasksFromHere>(Record::kFirstCounter + 23, "nMovedOutTasksFromHere",
                                           FieldType::UInt32));

// Date is text here, while the child view shows it as a timestamp. The 24 counters sit between
// Date and Props as one unbroken run, on which the code that steps through them by field number
// relies.
constexpr auto kStatsFields = MakeFieldList<TStreamDataStatsRecord>(
    Field<&TStreamDataStatsRecord::ID>(TStreamDataStatsRecord::kID, "ID", FieldType::UInt32),
    Field<&TStreamDataStatsRecord::ProjectOrVersionID>(TStreamDataStatsRecord::kProjectOrVersionID,
                                                       "ProjectOrVersionID", FieldType::UInt32),
    Field<&TStreamDataStatsRecord::Date>(TStreamDataStatsRecord::kDate, "Date", FieldType::String1),
    kCounterFields<TStreamDataStatsRecord>,
    Field<&TStreamDataStatsRecord::Props>(TStreamDataStatsRecord::kProps, "Props",
                                          FieldType::Properties));
static_assert(kStatsFields.kCount == TStreamDataStatsRecord::kProps + 1);
// Counter, IsEqual and StatsChildRow rely on the record's count or range of counters, so a counter
// added to the list must be added to the record's constants too.
static_assert(TStreamDataStatsRecord::kCounterCount ==
              kCounterFields<TStreamDataStatsRecord>.kCount);

// The second index keeps an item's rows together in the order of their date text. StatsOf reads
// through it.
constexpr TIndexEntry kStatsIndexes[] = {
    {0, 1, {TStreamDataStatsRecord::kID}, nullptr, nullptr, nullptr},
    {0,
     2,
     {TStreamDataStatsRecord::kProjectOrVersionID, TStreamDataStatsRecord::kDate},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kStatsIndexes) == CStreamDataStatsTable::kIndexCount);

constexpr TTableDescriptor kStatsChildDescriptor{CStreamDataStatsChildView::kName, false, true};

// The order matches the column list of both SELECTs below. Props comes from the statistics row and
// SDProps from the item, two lists that share one column name in their tables and are told apart
// here.
constexpr auto kStatsChildFields = MakeFieldList<TStreamDataStatsChildView>(
    Field<&TStreamDataStatsChildView::ParentID>(TStreamDataStatsChildView::kParentID, "ParentID",
                                                FieldType::UInt32),
    Field<&TStreamDataStatsChildView::ProjectOrVersionID>(
        TStreamDataStatsChildView::kProjectOrVersionID, "ProjectOrVersionID", FieldType::UInt32),
    Field<&TStreamDataStatsChildView::Type>(TStreamDataStatsChildView::kType, "Type",
                                            FieldType::UInt8),
    Field<&TStreamDataStatsChildView::Date>(TStreamDataStatsChildView::kDate, "Date",
                                            FieldType::Timestamp),
    Field<&TStreamDataStatsChildView::Name>(TStreamDataStatsChildView::kName, "Name",
                                            FieldType::String1),
    kCounterFields<TStreamDataStatsChildView>,
    Field<&TStreamDataStatsChildView::Props>(TStreamDataStatsChildView::kProps, "Props",
                                             FieldType::Properties),
    Field<&TStreamDataStatsChildView::SDProps>(TStreamDataStatsChildView::kSDProps, "SDProps",
                                               FieldType::Properties));
static_assert(kStatsChildFields.kCount == TStreamDataStatsChildView::kSDProps + 1);

// A row of the child view: the item's columns and the statistics row's.
TStreamDataStatsChildView StatsChildRow(const TStreamDataRecord& item,
                                        const TStreamDataStatsRecord& stats) {
  // ParentID, Type, Name and SDProps come from the item, the rest from the statistics row. Both
  // SELECTs draw their columns from the same two tables.
  TStreamDataStatsChildView row;
  row.ParentID = item.ParentID;
  row.ProjectOrVersionID = stats.ProjectOrVersionID;
  row.Type = item.Type;
  // The table keeps the date as text, so it is converted for the view's timestamp field. Sorting
  // by date is done on the text, before this conversion.
  row.Date = CStoredQuery::DateOfText(stats.Date);
  row.Name = item.Name;
  // The counters are copied by their offset from each record's first counter. The offset is needed
  // because the run starts behind three fields in the statistics row but behind five in the view.
  for (std::int32_t k = 0; k < TStreamDataStatsRecord::kCounterCount; ++k) {
    GetFieldMember<FieldType::UInt32>(row, TStreamDataStatsChildView::kFirstCounter + k) =
        GetFieldMember<FieldType::UInt32>(stats, TStreamDataStatsRecord::kFirstCounter + k);
  }
  row.Props = stats.Props;
  row.SDProps = item.Props;
  return row;
}

// The statistics rows of an item, in the order of the index on ProjectOrVersionID, Date.
std::vector<TStreamDataStatsRecord> StatsOf(CStoredQuery& query, std::uint32_t item) {
  // The key leaves Date empty, since only the first key field has to match. An item without
  // statistics gives an empty list, which both callers handle without a special case.
  TStreamDataStatsRecord key;
  key.ProjectOrVersionID = item;
  std::vector<TStreamDataStatsRecord> rows;
  query.WalkPrefix<CStreamDataStatsTable, TStreamDataStatsRecord>(
      CStreamDataStatsTable::kIndexItemDate, key, 1,
      [&](const TStreamDataStatsRecord& stats) { rows.push_back(stats); });
  return rows;
}

// The open projects and versions with a stream that are @p1 or of project @p1, each with its
// latest statistics row (greatest Date text) and only when it has one, by Type and then id.
void QueryStatsLatest(CStoredQuery& query, const TRecordBase& parameters) {
  // @p1 travels in the ParentID field of the key, but it is compared with the item's ProjectID and
  // ID and not with its parent.
  const std::uint32_t project = dynamic_cast<const TStreamDataStatsChildView&>(parameters).ParentID;
  std::vector<TStreamDataStatsChildView> rows;
  query.Walk<CStreamDataTable, TStreamDataRecord>(0, [&](const TStreamDataRecord& item) {
    // This is the WHERE clause turned round: an item is skipped unless it is, or belongs to, the
    // project, is in state 0, has a stream and is a project or version. These cheap tests come
    // first, so statistics are looked up only for items that pass.
    if ((item.ProjectID != project && item.ID != project) || item.State != 0 ||
        item.StreamID == 0 ||
        (item.Type != TStreamDataRecord::kTypeProject &&
         item.Type != TStreamDataRecord::kTypeVersion))
      return;
    // This lookup runs while the walk over the items is still open, so walks of two tables are
    // nested here.
    const std::vector<TStreamDataStatsRecord> stats = StatsOf(query, item.ID);
    // Dates are compared as text, like MAX([Date]) on the text column. Were two rows to share the
    // greatest text, the first one in index order would be taken.
    const auto latest = std::max_element(
        stats.begin(), stats.end(), [](const auto& a, const auto& b) { return a.Date < b.Date; });
    // An item without statistics is left out, as the INNER JOIN does.
    if (latest != stats.end()) rows.push_back(StatsChildRow(item, *latest));
  });
  // The walk delivered the rows by id, and the stable sort keeps that order within a type.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.Type < b.Type; });
  for (const TStreamDataStatsChildView& row : rows) query.Yield(row);
}

// The statistics rows of item @p1 (when the item exists), newest Date text first, at most @p2
// (the Type key field) of them.
void QueryStatsRows(CStoredQuery& query, const TRecordBase& parameters) {
  // The item id travels in ProjectOrVersionID and the row limit in Type. Type is an 8-bit field,
  // so one call can ask for at most 255 rows, and a limit of 0 yields none.
  const auto& key = dynamic_cast<const TStreamDataStatsChildView&>(parameters);
  TStreamDataRecord itemKey(key.ProjectOrVersionID);
  // The item is looked up first because each row needs its columns. If it does not exist, the
  // callback does not run and nothing is yielded, even if statistics rows with that id remain.
  query.WalkPrefix<CStreamDataTable, TStreamDataRecord>(
      CStreamDataTable::kIndexID, itemKey, 1, [&](const TStreamDataRecord& item) {
        std::vector<TStreamDataStatsRecord> stats = StatsOf(query, item.ID);
        // StatsOf returns the oldest date first, so the order is turned round before the cut
        // below. Cutting first would keep the oldest rows instead of the newest.
        std::stable_sort(stats.begin(), stats.end(),
                         [](const auto& a, const auto& b) { return a.Date > b.Date; });
        // The limit only shortens the list. With 10 rows and a limit of 7 the seven newest remain;
        // with 5 rows and a limit of 7 all five do.
        if (stats.size() > key.Type) stats.resize(key.Type);
        for (const TStreamDataStatsRecord& row : stats) query.Yield(StatsChildRow(item, row));
      });
}

// Both procedures return the same columns in the same order, since they fill the same record. The
// second has two SQL texts because SQLite has no TOP: its own text puts LIMIT @p2 at the end
// instead. A change to the columns has to reach all three texts, the field list and StatsChildRow.
constexpr TIndexEntry kStatsChildIndexes[] = {
    {0,
     1,
     {TStreamDataStatsChildView::kParentID},
     "streamdata_stats_cv1_v5",
     "SELECT [ParentID],[ProjectOrVersionID],[Type],[Date],[Name],[nOpenFeatures],"
     "[nAssignedFeatures],[nRejectedFeatures],[nCompletedFeatures],[nClosedFeatures],"
     "[nMovedOutFeatures],[nOpenFeaturesFromHere],[nAssignedFeaturesFromHere],"
     "[nRejectedFeaturesFromHere],[nCompletedFeaturesFromHere],[nClosedFeaturesFromHere],"
     "[nMovedOutFeaturesFromHere],[nOpenTasks],[nAssignedTasks],[nRejectedTasks],"
     "[nCompletedTasks],[nClosedTasks],[nMovedOutTasks],[nOpenTasksFromHere],"
     "[nAssignedTasksFromHere],[nRejectedTasksFromHere],[nCompletedTasksFromHere],"
     "[nClosedTasksFromHere],[nMovedOutTasksFromHere],[@prefixstreamdata_stats2].[Props],"
     "[@prefixstreamdata].[Props] AS SDProps\n"
     "FROM @prefixstreamdata INNER JOIN  [@prefixstreamdata_stats2]\n"
     "  ON [@prefixstreamdata].id = [@prefixstreamdata_stats2].ProjectOrVersionID\n"
     "  INNER JOIN\n"
     "  (SELECT [ProjectOrVersionID] AS id,MAX ([Date]) AS max_date FROM "
     "[@prefixstreamdata_stats2] GROUP BY [ProjectOrVersionID]) smd\n"
     "  ON [@prefixstreamdata_stats2].date = smd.max_date AND "
     "[@prefixstreamdata_stats2].ProjectOrVersionID = smd.id\n"
     "WHERE ([ProjectID] = @p1 OR [@prefixstreamdata].[id] = @p1) AND [State] = 0 AND "
     "[StreamID] <> 0 AND (type=1 or type=0)\n"
     "ORDER BY [type]\n",
     nullptr,
     &QueryStatsLatest},
    // The row limit travels in the Type key field (@p2).
    {0,
     2,
     {TStreamDataStatsChildView::kProjectOrVersionID, TStreamDataStatsChildView::kType},
     "streamdata_stats_cv2_v5",
     "SELECT TOP (@p2) [ParentID],[ProjectOrVersionID],[Type],[Date],[Name],[nOpenFeatures],"
     "[nAssignedFeatures],[nRejectedFeatures],[nCompletedFeatures],[nClosedFeatures],"
     "[nMovedOutFeatures],[nOpenFeaturesFromHere],[nAssignedFeaturesFromHere],"
     "[nRejectedFeaturesFromHere],[nCompletedFeaturesFromHere],[nClosedFeaturesFromHere],"
     "[nMovedOutFeaturesFromHere],[nOpenTasks],[nAssignedTasks],[nRejectedTasks],"
     "[nCompletedTasks],[nClosedTasks],[nMovedOutTasks],[nOpenTasksFromHere],"
     "[nAssignedTasksFromHere],[nRejectedTasksFromHere],[nCompletedTasksFromHere],"
     "[nClosedTasksFromHere],[nMovedOutTasksFromHere],[@prefixstreamdata_stats2].[Props],"
     "[@prefixstreamdata].[Props] AS SDProps\n"
     "FROM @prefixstreamdata INNER JOIN  [@prefixstreamdata_stats2]\n"
     "  ON [@prefixstreamdata].id = [@prefixstreamdata_stats2].ProjectOrVersionID\n"
     "WHERE ([ProjectOrVersionID] = @p1)\n"
     "ORDER BY [Date] DESC\n",
     "SELECT [ParentID],[ProjectOrVersionID],[Type],[Date],[Name],[nOpenFeatures],"
     "[nAssignedFeatures],[nRejectedFeatures],[nCompletedFeatures],[nClosedFeatures],"
     "[nMovedOutFeatures],[nOpenFeaturesFromHere],[nAssignedFeaturesFromHere],"
     "[nRejectedFeaturesFromHere],[nCompletedFeaturesFromHere],[nClosedFeaturesFromHere],"
     "[nMovedOutFeaturesFromHere],[nOpenTasks],[nAssignedTasks],[nRejectedTasks],"
     "[nCompletedTasks],[nClosedTasks],[nMovedOutTasks],[nOpenTasksFromHere],"
     "[nAssignedTasksFromHere],[nRejectedTasksFromHere],[nCompletedTasksFromHere],"
     "[nClosedTasksFromHere],[nMovedOutTasksFromHere],[streamdata_stats2].[Props],"
     "[streamdata].[Props] AS SDProps\n"
     "FROM streamdata INNER JOIN  [streamdata_stats2]\n"
     "  ON [streamdata].id = [streamdata_stats2].ProjectOrVersionID\n"
     "WHERE ([ProjectOrVersionID] = @p1)\n"
     "ORDER BY [Date] DESC LIMIT @p2\n",
     &QueryStatsRows},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kStatsChildIndexes) == 0);
// The two procedures have the numbers 0 and 1, and the list has no other entries.
static_assert(CountIndexEntries(kStatsChildIndexes) ==
              CStreamDataStatsChildView::kProcedureRows + 1);

constexpr TTableDescriptor kTaskPluginDescriptor{CTaskPluginXRefTable::kName, false, false};

// A link has no ID of its own. It is identified by plug-in type, task and plug-in together, and
// Props holds further data of the link.
constexpr auto kTaskPluginFields = MakeFieldList<TTaskPluginXRefRecord>(
    Field<&TTaskPluginXRefRecord::PluginType>(TTaskPluginXRefRecord::kPluginType, "PluginType",
                                              FieldType::UInt32),
    Field<&TTaskPluginXRefRecord::TaskID>(TTaskPluginXRefRecord::kTaskID, "TaskID",
                                          FieldType::UInt32),
    Field<&TTaskPluginXRefRecord::PluginID>(TTaskPluginXRefRecord::kPluginID, "PluginID",
                                            FieldType::UInt32),
    Field<&TTaskPluginXRefRecord::Props>(TTaskPluginXRefRecord::kProps, "Props",
                                         FieldType::Properties));
static_assert(kTaskPluginFields.kCount == TTaskPluginXRefRecord::kProps + 1);

// Both indexes hold the same three key fields in a different order. With the type and the task
// known, the first finds the plug-ins; with the type and the plug-in known, the second finds the
// tasks.
constexpr TIndexEntry kTaskPluginIndexes[] = {
    {0,
     3,
     {TTaskPluginXRefRecord::kPluginType, TTaskPluginXRefRecord::kTaskID,
      TTaskPluginXRefRecord::kPluginID},
     nullptr,
     nullptr,
     nullptr},
    {0,
     3,
     {TTaskPluginXRefRecord::kPluginType, TTaskPluginXRefRecord::kPluginID,
      TTaskPluginXRefRecord::kTaskID},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kTaskPluginIndexes) == CTaskPluginXRefTable::kIndexCount);

// Ties each table class to its record class and gives the names of both as text. All six entries
// belong to the repository database; a new table in this group needs an entry here as well as its
// lists above.
constexpr TCatalogueEntry kStreamDataCatalogue[] = {
    Entry<CStreamDataTable, TStreamDataRecord>("streamdata", "CStreamDataTable",
                                               "TStreamDataRecord", CatalogueDatabase::Repository),
    Entry<CStreamDataHistoryTable, TStreamDataHistoryRecord>(
        "streamdatahistory", "CStreamDataHistoryTable", "TStreamDataHistoryRecord",
        CatalogueDatabase::Repository),
    Entry<CStreamDataHistViewTable, TStreamDataHistView>(
        "streamdatahistview", "CStreamDataHistViewTable", "TStreamDataHistView",
        CatalogueDatabase::Repository),
    Entry<CStreamDataStatsTable, TStreamDataStatsRecord>(
        "streamdata_stats2", "CStreamDataStatsTable", "TStreamDataStatsRecord",
        CatalogueDatabase::Repository),
    Entry<CStreamDataStatsChildView, TStreamDataStatsChildView>(
        "streamdata_statsschildview", "CStreamDataStatsChildView", "TStreamDataStatsChildView",
        CatalogueDatabase::Repository),
    Entry<CTaskPluginXRefTable, TTaskPluginXRefRecord>("task_plugin_xref", "CTaskPluginXRefTable",
                                                       "TTaskPluginXRefRecord",
                                                       CatalogueDatabase::Repository),
};

// ---- helpers ---------------------------------------------------------------------------------

// Seconds since 1970 UTC read from a 32-bit property: absent gives nullopt.
std::optional<wxDateTime> ReadTimeProperty(const VCM::CPropertyList& props, std::uint16_t id) {
  // Absent and zero are different results: a stored 0 is converted like any other number, and only
  // a missing value gives nullopt. This lets each caller choose its own default.
  std::uint32_t seconds = 0;
  if (!props.GetUInt32(id, seconds)) return std::nullopt;
  return VCM::MakeDateTime(seconds);
}

std::uint32_t ReadUInt32Property(const VCM::CPropertyList& props, std::uint16_t id) {
  std::uint32_t value = 0;
  // Setting the value again makes the result 0 on failure whatever GetUInt32 left in it. Callers
  // cannot tell an absent property from a stored 0.
  if (!props.GetUInt32(id, value)) value = 0;
  return value;
}

// Midnight at the start of 1 January 1980 in the zone.
wxDateTime StartOf1980(const wxDateTime::TimeZone& zone) {
  // This constructor already takes its arguments as local time, so no offset is needed for the
  // local zone.
  if (zone.IsLocal()) return wxDateTime(1, wxDateTime::Jan, 1980, 0, 0, 0, 0);
  const wxDateTime utcMidnight = VCM::MakeDateTimeUTC(1980, 1, 1, 0, 0, 0, 0);
  // The offset is in seconds east of UTC, so midnight comes earlier in UTC for an eastern zone. At
  // +3600 the result is 23:00 UTC on 31 December 1979.
  return utcMidnight - wxTimeSpan::Seconds(zone.GetOffset());
}

}  // namespace

// ---- project items ---------------------------------------------------------------------------

bool TStreamDataRecord::IsValidName(std::string_view name) {
  // Finds the end of the name without its trailing blanks and control characters from tab to
  // carriage return. This serves only the test for an empty name: the name is not changed, and
  // "abc " is accepted with its blank.
  std::size_t end = name.size();
  while (end > 0 && (name[end - 1] == ' ' || (name[end - 1] >= '\t' && name[end - 1] <= '\r')))
    --end;
  // Covers the empty name and one made up of white space alone.
  if (end == 0) return false;
  // None of these four characters may occur anywhere in the name, at the ends or inside.
  return name.find_first_of("/\\^`") == std::string_view::npos;
}

std::int32_t TStreamDataRecord::GetStatsCategory() const {
  // The item counts as "from here" when the version stored in property 3 is the version it is in
  // now. The test for 0 matters: without it, an item with neither a stored version nor a VersionID
  // would match as 0 == 0.
  const std::uint32_t countedFrom = GetUInt32Prop3();
  const std::int32_t fromHere = countedFrom != 0 && countedFrom == VersionID ? 6 : 0;

  // The category is a sum of three parts: the state from 1 to 5, plus 6 for "from here", plus 12
  // for a task. A closed task counted from here gives 5 + 6 + 12 = 23, which is
  // nClosedTasksFromHere. The moved-out categories 6, 12, 18 and 24 are not produced here.
  std::int32_t kindOffset = 0;
  if (Type == kTypeFeature) {
    // A feature is counted only once it has, or is to get, a stream of its own.
    if (CreateNewStream == 0 && StreamID == 0) return 0;
  } else if (Type == kTypeTask) {
    kindOffset = 12;
  } else {
    // 0 means that the item is not counted. Counter answers 0 with a null pointer and
    // AdjustStatsCounter then does nothing, so callers may pass the result on unchecked.
    return 0;
  }

  std::int32_t stateCategory = 0;
  switch (State) {
    // An open item falls into one of two categories: 2, assigned, when IsActive is set, and 1,
    // open, otherwise. IsActive has no effect in the other states.
    case kStateOpen: stateCategory = IsActive != 0 ? 2 : 1; break;
    case kStateRejected: stateCategory = 3; break;
    case kStateCompleted: stateCategory = 4; break;
    case kStateClosed: stateCategory = 5; break;
    default: return 0;
  }
  return stateCategory + fromHere + kindOffset;
}

void TStreamDataRecord::SetKeyedValue(std::uint8_t key, std::uint32_t value) {
  // Each key has a property number of its own, kPropKeyedBase plus the key. The sum is computed as
  // int, so it is cast back to the 16-bit property id.
  Props.SetUInt32(static_cast<std::uint16_t>(kPropKeyedBase + key), value);
}

bool TStreamDataRecord::GetKeyedValue(std::uint8_t key, std::uint32_t& value) const {
  // A stored 0 and a missing property look the same here: value becomes 0 and the result is false.
  // Storing 0 with SetKeyedValue therefore makes a key read as unset.
  value = ReadUInt32Property(Props, static_cast<std::uint16_t>(kPropKeyedBase + key));
  return value != 0;
}

std::uint32_t TStreamDataRecord::GetUInt32Prop0() const {
  return ReadUInt32Property(Props, kPropNumber);
}

void TStreamDataRecord::SetUInt32Prop0(std::uint32_t value) { Props.SetUInt32(kPropNumber, value); }

std::string TStreamDataRecord::GetTextProp1() const {
  std::string text;
  Props.GetString(kPropText, text);
  return text;
}

void TStreamDataRecord::SetTimeProp2(const wxDateTime& time) {
  // 0 is what gets stored for a time that is unset or does not fit 32 bits.
  std::uint32_t seconds = 0;
  if (time.IsValid()) {
    // The property holds whole seconds, so the milliseconds are cut off. The range check admits
    // times from 1970 until early 2106; the cast below would otherwise wrap a later or negative
    // value into a wrong but plausible date.
    const std::int64_t value = DateToMilliseconds(time) / 1000;
    if (value >= 0 && value <= std::numeric_limits<std::uint32_t>::max())
      seconds = static_cast<std::uint32_t>(value);
  }
  // The property is written in every case, also for an unset time. It then exists with the value
  // 0, so GetTimeProp2 reads that 0 and does not fall back to 1980.
  Props.SetUInt32(kPropTime, seconds);
}

wxDateTime TStreamDataRecord::GetTimeProp2(const wxDateTime::TimeZone& zone) const {
  // The zone affects only the default for a missing property; a stored time is returned as the
  // instant it is. The default is worked out on each call, even when it is not used.
  return ReadTimeProperty(Props, kPropTime).value_or(StartOf1980(zone));
}

std::uint32_t TStreamDataRecord::GetUInt32Prop3() const {
  // 0 when the property is missing, which GetStatsCategory takes as "no version stored".
  return ReadUInt32Property(Props, kPropCountedFromVersion);
}

void* TStreamDataRecord::GetFieldAddress(std::int32_t field) {
  // The address comes from the same list that the table hands out in GetFields, so the type
  // described for a field and the member behind it stay in step. The pointer leads into this
  // record and is valid only as long as the record is.
  return kStreamDataFields.GetAddress(*this, field);
}

const TTableDescriptor& CStreamDataTable::GetDescriptor() const { return kStreamDataDescriptor; }
const TFieldEntry* CStreamDataTable::GetFields() const { return kStreamDataFields.GetEntries(); }
const TIndexEntry* CStreamDataTable::GetIndexes() const { return kStreamDataIndexes; }

// ---- project item history --------------------------------------------------------------------

void* TStreamDataHistoryRecord::GetFieldAddress(std::int32_t field) {
  return kStreamDataHistoryFields.GetAddress(*this, field);
}

const TTableDescriptor& CStreamDataHistoryTable::GetDescriptor() const {
  return kStreamDataHistoryDescriptor;
}
const TFieldEntry* CStreamDataHistoryTable::GetFields() const {
  return kStreamDataHistoryFields.GetEntries();
}
const TIndexEntry* CStreamDataHistoryTable::GetIndexes() const { return kStreamDataHistoryIndexes; }

// ---- history view ----------------------------------------------------------------------------

std::unique_ptr<TRecordBase> TStreamDataHistView::Clone() const {
  // The view record extends the item record, so it has to make the copy with its own type. A copy
  // made as a plain item would lose ChangeRef, Timestamp and the two filters.
  return std::make_unique<TStreamDataHistView>(*this);
}

// Copies the whole view row, its own four fields included. The source must be a view record too: a
// plain item record makes the cast throw std::bad_cast, and this row stays as it was.
void TStreamDataHistView::Assign(const TRecordBase& other) {
  *this = dynamic_cast<const TStreamDataHistView&>(other);
}

void* TStreamDataHistView::GetFieldAddress(std::int32_t field) {
  return kHistViewFields.GetAddress(*this, field);
}

const TTableDescriptor& CStreamDataHistViewTable::GetDescriptor() const {
  return kHistViewDescriptor;
}
const TFieldEntry* CStreamDataHistViewTable::GetFields() const {
  return kHistViewFields.GetEntries();
}
const TIndexEntry* CStreamDataHistViewTable::GetIndexes() const { return kHistViewIndexes; }

// ---- project statistics ----------------------------------------------------------------------

bool TStreamDataStatsRecord::IsEqual(const TStreamDataStatsRecord& other) const {
  // ID and Date are not compared, so two rows of the same item from different days are equal when
  // their counters and Props agree.
  if (ProjectOrVersionID != other.ProjectOrVersionID) return false;
  // Steps through the counters by field number. This works because they are one unbroken run of
  // 32-bit fields from the first to the last counter.
  for (std::int32_t field = kFirstCounter; field <= kLastCounter; ++field) {
    if (GetFieldMember<FieldType::UInt32>(*this, field) !=
        GetFieldMember<FieldType::UInt32>(other, field))
      return false;
  }
  return !Props.Differs(other.Props);
}

std::uint32_t* TStreamDataStatsRecord::Counter(std::uint32_t counter) {
  // Counter numbers start at 1, and 0 stands for an item that is not counted. Everything outside 1
  // to 24 gives null, so the caller must test the pointer before using it.
  if (counter < 1 || counter > static_cast<std::uint32_t>(kCounterCount)) return nullptr;
  // The - 1 turns the category into an offset: category 1 is the first counter, nOpenFeatures, and
  // category 24 the last. The pointer leads into this record and must not outlive it.
  return &GetFieldMember<FieldType::UInt32>(*this,
                                            kFirstCounter + static_cast<std::int32_t>(counter) - 1);
}

void AdjustStatsCounter(TStreamDataStatsRecord& record, std::uint32_t counter,
                        std::int32_t amount) {
  // The counter number can be taken straight from GetStatsCategory. For 0 the pointer is null and
  // the record is left unchanged.
  std::uint32_t* value = record.Counter(counter);
  if (value == nullptr) return;
  if (amount > 0) {
    *value += static_cast<std::uint32_t>(amount);
    return;
  }
  // The magnitude of INT32_MIN does not fit an int32.
  const std::uint32_t decrease = 0u - static_cast<std::uint32_t>(amount);
  // A decrease that would take the counter below 0 is left out altogether, not cut to fit: from 2,
  // an amount of -2 gives 0, while -3 leaves 2. Subtracting regardless would wrap to a number near
  // four billion. An amount of 0 also arrives here and changes nothing.
  if (*value >= decrease) *value -= decrease;
}

void* TStreamDataStatsRecord::GetFieldAddress(std::int32_t field) {
  return kStatsFields.GetAddress(*this, field);
}

const TTableDescriptor& CStreamDataStatsTable::GetDescriptor() const { return kStatsDescriptor; }
const TFieldEntry* CStreamDataStatsTable::GetFields() const { return kStatsFields.GetEntries(); }
const TIndexEntry* CStreamDataStatsTable::GetIndexes() const { return kStatsIndexes; }

// ---- statistics child view -------------------------------------------------------------------

wxDateTime TStreamDataStatsChildView::GetTimeProp2() const {
  // Reads the item's time from SDProps, because Props holds the list of the statistics row. A
  // missing property gives an invalid wxDateTime here, not the start of 1980 that the item record
  // returns, so callers should test IsValid.
  return ReadTimeProperty(SDProps, TStreamDataRecord::kPropTime).value_or(wxDateTime());
}

void* TStreamDataStatsChildView::GetFieldAddress(std::int32_t field) {
  return kStatsChildFields.GetAddress(*this, field);
}

const TTableDescriptor& CStreamDataStatsChildView::GetDescriptor() const {
  return kStatsChildDescriptor;
}
const TFieldEntry* CStreamDataStatsChildView::GetFields() const {
  return kStatsChildFields.GetEntries();
}
const TIndexEntry* CStreamDataStatsChildView::GetIndexes() const { return kStatsChildIndexes; }

// ---- task plug-in links ----------------------------------------------------------------------

void* TTaskPluginXRefRecord::GetFieldAddress(std::int32_t field) {
  return kTaskPluginFields.GetAddress(*this, field);
}

const TTableDescriptor& CTaskPluginXRefTable::GetDescriptor() const {
  return kTaskPluginDescriptor;
}
const TFieldEntry* CTaskPluginXRefTable::GetFields() const {
  return kTaskPluginFields.GetEntries();
}
const TIndexEntry* CTaskPluginXRefTable::GetIndexes() const { return kTaskPluginIndexes; }

// The span refers to a constant array that lives as long as the program, so callers may keep it.
std::span<const TCatalogueEntry> GetStreamDataTableCatalogue() { return kStreamDataCatalogue; }

}  // namespace KORVAN::VDB
