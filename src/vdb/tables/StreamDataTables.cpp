#include "vdb/tables/StreamDataTables.h"

#include <array>
#include <limits>
#include <optional>
#include <span>

#include "vcm/DateTime.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

namespace {

// ---- schemas ---------------------------------------------------------------------------------

constexpr TTableDescriptor kStreamDataDescriptor{CStreamDataTable::kName, true, false};

constexpr TFieldEntry kStreamDataFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"StreamID", FieldType::UInt32, 0},
    {"CreateFromID", FieldType::UInt32, 0},
    {"ParentID", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"Description", FieldType::String2, 0},
    {"Type", FieldType::UInt8, 0},
    {"ProjectID", FieldType::UInt32, 0},
    {"VersionID", FieldType::UInt32, 0},
    {"IsActive", FieldType::UInt8, 0},
    {"XXXFree", FieldType::UInt8, 0},
    {"CreateNewStream", FieldType::UInt8, 0},
    {"OwnerID", FieldType::UInt32, 0},
    {"Units", FieldType::UInt8, 0},
    {"Priority", FieldType::UInt8, 0},
    {"State", FieldType::UInt32, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kStreamDataFields) == TStreamDataRecord::kProps + 1);

using SD = TStreamDataRecord;
constexpr TIndexEntry kStreamDataIndexes[] = {
    {0, 1, {SD::kID}, nullptr, nullptr, nullptr},
    {1, 2, {SD::kParentID, SD::kPriority}, nullptr, nullptr, nullptr},
    {1, 4, {SD::kType, SD::kOwnerID, SD::kPriority, SD::kID}, nullptr, nullptr, nullptr},
    {1, 4, {SD::kProjectID, SD::kVersionID, SD::kIsActive, SD::kPriority}, nullptr, nullptr,
     nullptr},
    // Items under a parent whose name matches without regard to case.
    {1, 2, {SD::kParentID, SD::kName}, "_parentname",
     "SELECT * FROM @prefixstreamdata\n"
     "WHERE [parentid]=@p1 AND lower([name])=lower(@p2)\n",
     nullptr},
    // Items of a stream other than tasks.
    {1, 1, {SD::kStreamID}, "_streamid1",
     "SELECT * FROM @prefixstreamdata WHERE [streamid]=@p1 AND Type<>3\n", nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kStreamDataIndexes) == CStreamDataTable::kIndexCount);
static_assert(CountIndexEntries(kStreamDataIndexes) == CStreamDataTable::kProcedureStreamID + 1);

constexpr TTableDescriptor kHistoryDescriptor{CStreamDataHistoryTable::kName, true, false};

constexpr TFieldEntry kHistoryFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"UserID", FieldType::UInt32, 0},
    {"Timestamp", FieldType::Timestamp, 0},
    {"ChangeRef", FieldType::UInt32, 0},
    {"StreamDataID", FieldType::UInt32, 0},
    {"StreamID", FieldType::UInt32, 0},
    {"CreateFromID", FieldType::UInt32, 0},
    {"ParentID", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"Description", FieldType::String2, 0},
    {"Type", FieldType::UInt8, 0},
    {"ProjectID", FieldType::UInt32, 0},
    {"VersionID", FieldType::UInt32, 0},
    {"IsActive", FieldType::UInt8, 0},
    {"XXXFree", FieldType::UInt8, 0},
    {"CreateNewStream", FieldType::UInt8, 0},
    {"OwnerID", FieldType::UInt32, 0},
    {"Units", FieldType::UInt8, 0},
    {"Priority", FieldType::UInt8, 0},
    {"State", FieldType::UInt32, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kHistoryFields) == TStreamDataHistoryRecord::kProps + 1);

using SH = TStreamDataHistoryRecord;
constexpr TIndexEntry kHistoryIndexes[] = {
    {0, 1, {SH::kID}, nullptr, nullptr, nullptr},
    {0, 2, {SH::kStreamDataID, SH::kID}, nullptr, nullptr, nullptr},
    {0, 3, {SH::kChangeRef, SH::kStreamDataID, SH::kID}, nullptr, nullptr, nullptr},
    // Entries from a time on, oldest first.
    {1, 1, {SH::kTimestamp}, "_timestamp_v2",
     "SELECT * FROM @prefixstreamdatahistory \n"
     "WHERE [Timestamp]>=@p1\n"
     "ORDER BY Timestamp ASC",
     nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kHistoryIndexes) == CStreamDataHistoryTable::kIndexCount);
static_assert(CountIndexEntries(kHistoryIndexes) == CStreamDataHistoryTable::kProcedureFromTime + 1);

constexpr TTableDescriptor kHistViewDescriptor{CStreamDataHistViewTable::kName, false, true};

constexpr TFieldEntry kHistViewFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"StreamID", FieldType::UInt32, 0},
    {"CreateFromID", FieldType::UInt32, 0},
    {"ParentID", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"Description", FieldType::String2, 0},
    {"Type", FieldType::UInt8, 0},
    {"ProjectID", FieldType::UInt32, 0},
    {"VersionID", FieldType::UInt32, 0},
    {"IsActive", FieldType::UInt8, 0},
    {"XXXFree", FieldType::UInt8, 0},
    {"CreateNewStream", FieldType::UInt8, 0},
    {"OwnerID", FieldType::UInt32, 0},
    {"Units", FieldType::UInt8, 0},
    {"Priority", FieldType::UInt8, 0},
    {"State", FieldType::UInt32, 0},
    {"Props", FieldType::Properties, 0},
    {"ChangeRef", FieldType::UInt32, 0},
    {"Timestamp", FieldType::Timestamp, 0},
    {"FilterOwnerID", FieldType::UInt32, 0},
    {"FilterType", FieldType::UInt32, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kHistViewFields) == TStreamDataHistView::kFilterType + 1);

using HV = TStreamDataHistView;
constexpr TIndexEntry kHistViewIndexes[] = {
    // @p1 the parent item, @p2 the owner filter (0: all), @p3 the type and state bits.
    {1, 3, {HV::kParentID, HV::kFilterOwnerID, HV::kFilterType}, "streamdatahistview_v5",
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
     nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kHistViewIndexes) == 0);
static_assert(CountIndexEntries(kHistViewIndexes) == CStreamDataHistViewTable::kProcedureItems + 1);

constexpr TTableDescriptor kStatsDescriptor{CStreamDataStatsTable::kName, true, false};

constexpr TFieldEntry kStatsFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"ProjectOrVersionID", FieldType::UInt32, 0},
    {"Date", FieldType::String1, 0},
    {"nOpenFeatures", FieldType::UInt32, 0},
    {"nAssignedFeatures", FieldType::UInt32, 0},
    {"nRejectedFeatures", FieldType::UInt32, 0},
    {"nCompletedFeatures", FieldType::UInt32, 0},
    {"nClosedFeatures", FieldType::UInt32, 0},
    {"nMovedOutFeatures", FieldType::UInt32, 0},
    {"nOpenFeaturesFromHere", FieldType::UInt32, 0},
    {"nAssignedFeaturesFromHere", FieldType::UInt32, 0},
    {"nRejectedFeaturesFromHere", FieldType::UInt32, 0},
    {"nCompletedFeaturesFromHere", FieldType::UInt32, 0},
    {"nClosedFeaturesFromHere", FieldType::UInt32, 0},
    {"nMovedOutFeaturesFromHere", FieldType::UInt32, 0},
    {"nOpenTasks", FieldType::UInt32, 0},
    {"nAssignedTasks", FieldType::UInt32, 0},
    {"nRejectedTasks", FieldType::UInt32, 0},
    {"nCompletedTasks", FieldType::UInt32, 0},
    {"nClosedTasks", FieldType::UInt32, 0},
    {"nMovedOutTasks", FieldType::UInt32, 0},
    {"nOpenTasksFromHere", FieldType::UInt32, 0},
    {"nAssignedTasksFromHere", FieldType::UInt32, 0},
    {"nRejectedTasksFromHere", FieldType::UInt32, 0},
    {"nCompletedTasksFromHere", FieldType::UInt32, 0},
    {"nClosedTasksFromHere", FieldType::UInt32, 0},
    {"nMovedOutTasksFromHere", FieldType::UInt32, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kStatsFields) == TStreamDataStatsRecord::kProps + 1);

constexpr TIndexEntry kStatsIndexes[] = {
    {0, 1, {TStreamDataStatsRecord::kID}, nullptr, nullptr, nullptr},
    {0, 2, {TStreamDataStatsRecord::kProjectOrVersionID, TStreamDataStatsRecord::kDate}, nullptr,
     nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kStatsIndexes) == CStreamDataStatsTable::kIndexCount);

constexpr TTableDescriptor kStatsChildDescriptor{CStreamDataStatsChildView::kName, false, true};

constexpr TFieldEntry kStatsChildFields[] = {
    {"ParentID", FieldType::UInt32, 0},
    {"ProjectOrVersionID", FieldType::UInt32, 0},
    {"Type", FieldType::UInt8, 0},
    {"Date", FieldType::Timestamp, 0},
    {"Name", FieldType::String1, 0},
    {"nOpenFeatures", FieldType::UInt32, 0},
    {"nAssignedFeatures", FieldType::UInt32, 0},
    {"nRejectedFeatures", FieldType::UInt32, 0},
    {"nCompletedFeatures", FieldType::UInt32, 0},
    {"nClosedFeatures", FieldType::UInt32, 0},
    {"nMovedOutFeatures", FieldType::UInt32, 0},
    {"nOpenFeaturesFromHere", FieldType::UInt32, 0},
    {"nAssignedFeaturesFromHere", FieldType::UInt32, 0},
    {"nRejectedFeaturesFromHere", FieldType::UInt32, 0},
    {"nCompletedFeaturesFromHere", FieldType::UInt32, 0},
    {"nClosedFeaturesFromHere", FieldType::UInt32, 0},
    {"nMovedOutFeaturesFromHere", FieldType::UInt32, 0},
    {"nOpenTasks", FieldType::UInt32, 0},
    {"nAssignedTasks", FieldType::UInt32, 0},
    {"nRejectedTasks", FieldType::UInt32, 0},
    {"nCompletedTasks", FieldType::UInt32, 0},
    {"nClosedTasks", FieldType::UInt32, 0},
    {"nMovedOutTasks", FieldType::UInt32, 0},
    {"nOpenTasksFromHere", FieldType::UInt32, 0},
    {"nAssignedTasksFromHere", FieldType::UInt32, 0},
    {"nRejectedTasksFromHere", FieldType::UInt32, 0},
    {"nCompletedTasksFromHere", FieldType::UInt32, 0},
    {"nClosedTasksFromHere", FieldType::UInt32, 0},
    {"nMovedOutTasksFromHere", FieldType::UInt32, 0},
    {"Props", FieldType::Properties, 0},
    {"SDProps", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kStatsChildFields) == TStreamDataStatsChildView::kSDProps + 1);

using SC = TStreamDataStatsChildView;
constexpr TIndexEntry kStatsChildIndexes[] = {
    {0, 1, {SC::kParentID}, "streamdata_stats_cv1_v5",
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
     nullptr},
    // The row limit travels in the Type key field (@p2).
    {0, 2, {SC::kProjectOrVersionID, SC::kType}, "streamdata_stats_cv2_v5",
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
     "ORDER BY [Date] DESC LIMIT @p2\n"},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kStatsChildIndexes) == 0);
static_assert(CountIndexEntries(kStatsChildIndexes) == CStreamDataStatsChildView::kProcedureRows + 1);

constexpr TTableDescriptor kTaskPluginDescriptor{CTaskPluginXRefTable::kName, false, false};

constexpr TFieldEntry kTaskPluginFields[] = {
    {"PluginType", FieldType::UInt32, 0},
    {"TaskID", FieldType::UInt32, 0},
    {"PluginID", FieldType::UInt32, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kTaskPluginFields) == TTaskPluginXRefRecord::kProps + 1);

using TP = TTaskPluginXRefRecord;
constexpr TIndexEntry kTaskPluginIndexes[] = {
    {0, 3, {TP::kPluginType, TP::kTaskID, TP::kPluginID}, nullptr, nullptr, nullptr},
    {0, 3, {TP::kPluginType, TP::kPluginID, TP::kTaskID}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kTaskPluginIndexes) == CTaskPluginXRefTable::kIndexCount);

constexpr TCatalogueEntry kCatalogue[] = {
    {"streamdata", "CStreamDataTable", "TStreamDataRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CStreamDataTable>, &MakeCatalogueRecord<TStreamDataRecord>},
    {"streamdatahistory", "CStreamDataHistoryTable", "TStreamDataHistoryRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CStreamDataHistoryTable>,
     &MakeCatalogueRecord<TStreamDataHistoryRecord>},
    {"streamdatahistview", "CStreamDataHistViewTable", "TStreamDataHistView",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CStreamDataHistViewTable>,
     &MakeCatalogueRecord<TStreamDataHistView>},
    {"streamdata_stats2", "CStreamDataStatsTable", "TStreamDataStatsRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CStreamDataStatsTable>,
     &MakeCatalogueRecord<TStreamDataStatsRecord>},
    {"streamdata_statsschildview", "CStreamDataStatsChildView", "TStreamDataStatsChildView",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CStreamDataStatsChildView>,
     &MakeCatalogueRecord<TStreamDataStatsChildView>},
    {"task_plugin_xref", "CTaskPluginXRefTable", "TTaskPluginXRefRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CTaskPluginXRefTable>,
     &MakeCatalogueRecord<TTaskPluginXRefRecord>},
};

// ---- helpers ---------------------------------------------------------------------------------

// The 24 counters of the statistics row and of the child view, in category order: counter
// k - 1 is category k, at field number kFirstCounter + k - 1 of either record.
template <typename Record>
constexpr std::array<std::uint32_t Record::*, 24> kCounters = {
    &Record::nOpenFeatures,
    &Record::nAssignedFeatures,
    &Record::nRejectedFeatures,
    &Record::nCompletedFeatures,
    &Record::nClosedFeatures,
    &Record::nMovedOutFeatures,
    &Record::nOpenFeaturesFromHere,
    &Record::nAssignedFeaturesFromHere,
    &Record::nRejectedFeaturesFromHere,
    &Record::nCompletedFeaturesFromHere,
    &Record::nClosedFeaturesFromHere,
    &Record::nMovedOutFeaturesFromHere,
    &Record::nOpenTasks,
    &Record::nAssignedTasks,
    &Record::nRejectedTasks,
    &Record::nCompletedTasks,
    &Record::nClosedTasks,
    &Record::nMovedOutTasks,
    &Record::nOpenTasksFromHere,
    &Record::nAssignedTasksFromHere,
    &Record::nRejectedTasksFromHere,
    &Record::nCompletedTasksFromHere,
    &Record::nClosedTasksFromHere,
    &Record::nMovedOutTasksFromHere,
};
static_assert(TStreamDataStatsRecord::kCounterCount == 24);
static_assert(TStreamDataStatsChildView::kLastCounter - TStreamDataStatsChildView::kFirstCounter ==
              23);

// The counter member of field `field`, null when the field is no counter.
template <typename Record>
std::uint32_t* CounterAddress(Record& record, std::int32_t field) {
  if (field < Record::kFirstCounter || field > Record::kLastCounter) return nullptr;
  return &(record.*kCounters<Record>[static_cast<std::size_t>(field - Record::kFirstCounter)]);
}

// Seconds since 1970 UTC read from a 32-bit property: absent gives nullopt.
std::optional<wxDateTime> ReadTimeProperty(const VCM::CPropertyList& props, std::uint16_t id) {
  std::uint32_t seconds = 0;
  if (!props.GetUInt32(id, seconds)) return std::nullopt;
  return VCM::MakeDateTime(seconds);
}

std::uint32_t ReadUInt32Property(const VCM::CPropertyList& props, std::uint16_t id) {
  std::uint32_t value = 0;
  if (!props.GetUInt32(id, value)) value = 0;
  return value;
}

// Midnight at the start of 1 January 1980 in the zone.
wxDateTime StartOf1980(const wxDateTime::TimeZone& zone) {
  if (zone.IsLocal()) return wxDateTime(1, wxDateTime::Jan, 1980, 0, 0, 0, 0);
  const wxDateTime utcMidnight = VCM::MakeDateTimeUTC(1980, 1, 1, 0, 0, 0, 0);
  return utcMidnight - wxTimeSpan::Seconds(zone.GetOffset());
}

}  // namespace

// ---- project items ---------------------------------------------------------------------------

bool TStreamDataRecord::IsValidName(std::string_view name) {
  std::size_t end = name.size();
  while (end > 0 && (name[end - 1] == ' ' || (name[end - 1] >= '\t' && name[end - 1] <= '\r')))
    --end;
  if (end == 0) return false;
  return name.find_first_of("/\\^`") == std::string_view::npos;
}

std::int32_t TStreamDataRecord::GetStatsCategory() const {
  const std::uint32_t countedFrom = GetUInt32Prop3();
  const std::int32_t fromHere = countedFrom != 0 && countedFrom == VersionID ? 6 : 0;

  std::int32_t kindOffset = 0;
  if (Type == kTypeFeature) {
    // A feature is counted only once it has, or is to get, a stream of its own.
    if (CreateNewStream == 0 && StreamID == 0) return 0;
  } else if (Type == kTypeTask) {
    kindOffset = 12;
  } else {
    return 0;
  }

  std::int32_t stateCategory = 0;
  switch (State) {
    case kStateOpen: stateCategory = IsActive != 0 ? 2 : 1; break;
    case kStateRejected: stateCategory = 3; break;
    case kStateCompleted: stateCategory = 4; break;
    case kStateClosed: stateCategory = 5; break;
    default: return 0;
  }
  return stateCategory + fromHere + kindOffset;
}

void TStreamDataRecord::SetKeyedValue(std::uint8_t key, std::uint32_t value) {
  Props.SetUInt32(static_cast<std::uint16_t>(kPropKeyedBase + key), value);
}

bool TStreamDataRecord::GetKeyedValue(std::uint8_t key, std::uint32_t& value) const {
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
  std::uint32_t seconds = 0;
  if (time.IsValid()) {
    const std::int64_t value = DateToMilliseconds(time) / 1000;
    if (value >= 0 && value <= std::numeric_limits<std::uint32_t>::max())
      seconds = static_cast<std::uint32_t>(value);
  }
  Props.SetUInt32(kPropTime, seconds);
}

wxDateTime TStreamDataRecord::GetTimeProp2(const wxDateTime::TimeZone& zone) const {
  return ReadTimeProperty(Props, kPropTime).value_or(StartOf1980(zone));
}

std::uint32_t TStreamDataRecord::GetUInt32Prop3() const {
  return ReadUInt32Property(Props, kPropCountedFromVersion);
}

void* TStreamDataRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kStreamID: return &StreamID;
    case kCreateFromID: return &CreateFromID;
    case kParentID: return &ParentID;
    case kName: return &Name;
    case kDescription: return &Description;
    case kType: return &Type;
    case kProjectID: return &ProjectID;
    case kVersionID: return &VersionID;
    case kIsActive: return &IsActive;
    case kXXXFree: return &XXXFree;
    case kCreateNewStream: return &CreateNewStream;
    case kOwnerID: return &OwnerID;
    case kUnits: return &Units;
    case kPriority: return &Priority;
    case kState: return &State;
    case kProps: return &Props;
    default: return nullptr;
  }
}

const TTableDescriptor& CStreamDataTable::GetDescriptor() const { return kStreamDataDescriptor; }
const TFieldEntry* CStreamDataTable::GetFields() const { return kStreamDataFields; }
const TIndexEntry* CStreamDataTable::GetIndexes() const { return kStreamDataIndexes; }

// ---- project item history --------------------------------------------------------------------

void* TStreamDataHistoryRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kUserID: return &UserID;
    case kTimestamp: return &Timestamp;
    case kChangeRef: return &ChangeRef;
    case kStreamDataID: return &StreamDataID;
    case kStreamID: return &StreamID;
    case kCreateFromID: return &CreateFromID;
    case kParentID: return &ParentID;
    case kName: return &Name;
    case kDescription: return &Description;
    case kType: return &Type;
    case kProjectID: return &ProjectID;
    case kVersionID: return &VersionID;
    case kIsActive: return &IsActive;
    case kXXXFree: return &XXXFree;
    case kCreateNewStream: return &CreateNewStream;
    case kOwnerID: return &OwnerID;
    case kUnits: return &Units;
    case kPriority: return &Priority;
    case kState: return &State;
    case kProps: return &Props;
    default: return nullptr;
  }
}

const TTableDescriptor& CStreamDataHistoryTable::GetDescriptor() const { return kHistoryDescriptor; }
const TFieldEntry* CStreamDataHistoryTable::GetFields() const { return kHistoryFields; }
const TIndexEntry* CStreamDataHistoryTable::GetIndexes() const { return kHistoryIndexes; }

// ---- history view ----------------------------------------------------------------------------

std::unique_ptr<TRecordBase> TStreamDataHistView::Clone() const {
  return std::make_unique<TStreamDataHistView>(*this);
}

void TStreamDataHistView::Assign(const TRecordBase& other) {
  *this = dynamic_cast<const TStreamDataHistView&>(other);
}

void* TStreamDataHistView::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kChangeRef: return &ChangeRef;
    case kTimestamp: return &Timestamp;
    case kFilterOwnerID: return &FilterOwnerID;
    case kFilterType: return &FilterType;
    default: return TStreamDataRecord::GetFieldAddress(field);
  }
}

const TTableDescriptor& CStreamDataHistViewTable::GetDescriptor() const {
  return kHistViewDescriptor;
}
const TFieldEntry* CStreamDataHistViewTable::GetFields() const { return kHistViewFields; }
const TIndexEntry* CStreamDataHistViewTable::GetIndexes() const { return kHistViewIndexes; }

// ---- project statistics ----------------------------------------------------------------------

bool TStreamDataStatsRecord::IsEqual(const TStreamDataStatsRecord& other) const {
  if (ProjectOrVersionID != other.ProjectOrVersionID) return false;
  for (auto counter : kCounters<TStreamDataStatsRecord>)
    if (this->*counter != other.*counter) return false;
  return !Props.Differs(other.Props);
}

void* TStreamDataStatsRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kProjectOrVersionID: return &ProjectOrVersionID;
    case kDate: return &Date;
    case kProps: return &Props;
    default: return CounterAddress(*this, field);
  }
}

const TTableDescriptor& CStreamDataStatsTable::GetDescriptor() const { return kStatsDescriptor; }
const TFieldEntry* CStreamDataStatsTable::GetFields() const { return kStatsFields; }
const TIndexEntry* CStreamDataStatsTable::GetIndexes() const { return kStatsIndexes; }

// ---- statistics child view -------------------------------------------------------------------

wxDateTime TStreamDataStatsChildView::GetTimeProp2() const {
  return ReadTimeProperty(SDProps, TStreamDataRecord::kPropTime).value_or(wxDateTime());
}

void* TStreamDataStatsChildView::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kParentID: return &ParentID;
    case kProjectOrVersionID: return &ProjectOrVersionID;
    case kType: return &Type;
    case kDate: return &Date;
    case kName: return &Name;
    case kProps: return &Props;
    case kSDProps: return &SDProps;
    default: return CounterAddress(*this, field);
  }
}

const TTableDescriptor& CStreamDataStatsChildView::GetDescriptor() const {
  return kStatsChildDescriptor;
}
const TFieldEntry* CStreamDataStatsChildView::GetFields() const { return kStatsChildFields; }
const TIndexEntry* CStreamDataStatsChildView::GetIndexes() const { return kStatsChildIndexes; }

// ---- task plug-in links ----------------------------------------------------------------------

void* TTaskPluginXRefRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kPluginType: return &PluginType;
    case kTaskID: return &TaskID;
    case kPluginID: return &PluginID;
    case kProps: return &Props;
    default: return nullptr;
  }
}

const TTableDescriptor& CTaskPluginXRefTable::GetDescriptor() const { return kTaskPluginDescriptor; }
const TFieldEntry* CTaskPluginXRefTable::GetFields() const { return kTaskPluginFields; }
const TIndexEntry* CTaskPluginXRefTable::GetIndexes() const { return kTaskPluginIndexes; }

std::span<const TCatalogueEntry> GetStreamDataTableCatalogue() { return kCatalogue; }

}  // namespace KORVAN::VDB
