#pragma once
// The project-item tables of a repository database. Projects, versions, features, tasks,
// releases and folders live in "streamdata"; "streamdatahistory" keeps a snapshot of an item for
// every recorded change to it; "streamdata_stats2" holds per project or version the counters of
// open, assigned, rejected, completed, closed and moved-out features and tasks; and
// "task_plugin_xref" links tasks to objects of plug-ins. The two views "streamdatahistview" and
// "streamdata_statsschildview" exist only as SQL procedures; back ends without procedures answer
// them with nothing.
//
// Properties of a project item (Props, big-endian values):
//   id 0         u32   a number carried into the item value sent to clients
//   id 1         text  a text carried into the item value sent to clients
//   id 2         u32   seconds since 1970 UTC; absent reads as 1 January 1980 00:00 local time
//   id 3         u32   id of the version the item is counted from (statistics)
//   id 1000 + k  u32   a value under the one-byte key k

#include <cstdint>
#include <string>
#include <string_view>

#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

// ---- project items ("streamdata") ------------------------------------------------------------

struct TStreamDataRecord : TRecord<TStreamDataRecord> {
  enum Field : std::int32_t {
    kID,
    kStreamID,
    kCreateFromID,
    kParentID,
    kName,
    kDescription,
    kType,
    kProjectID,
    kVersionID,
    kIsActive,
    kXXXFree,
    kCreateNewStream,
    kOwnerID,
    kUnits,
    kPriority,
    kState,
    kProps,
  };

  // Values of Type.
  enum ItemType : std::uint8_t {
    kTypeProject = 0,
    kTypeVersion = 1,
    kTypeFeature = 2,
    kTypeTask = 3,
    kTypeRelease = 4,
    kTypeFolder = 5,
    kTypeNone = 6,
  };
  // Values of State.
  enum ItemState : std::uint32_t {
    kStateOpen = 0,
    kStateCompleted = 1,
    kStateClosed = 2,
    kStateRejected = 3,
  };
  // Property ids of Props.
  static constexpr std::uint16_t kPropNumber = 0;
  static constexpr std::uint16_t kPropText = 1;
  static constexpr std::uint16_t kPropTime = 2;
  static constexpr std::uint16_t kPropCountedFromVersion = 3;
  static constexpr std::uint16_t kPropKeyedBase = 1000;

  std::uint32_t ID = 0;
  std::uint32_t StreamID = 0;
  std::uint32_t CreateFromID = 0;
  std::uint32_t ParentID = 0;
  std::string Name;
  std::string Description;
  std::uint8_t Type = kTypeNone;
  std::uint32_t ProjectID = 0;
  std::uint32_t VersionID = 0;
  std::uint8_t IsActive = 0;
  std::uint8_t XXXFree = 0;
  std::uint8_t CreateNewStream = 0;
  std::uint32_t OwnerID = 0;
  std::uint8_t Units = 0;
  std::uint8_t Priority = 0;
  std::uint32_t State = kStateOpen;
  VCM::CPropertyList Props;

  TStreamDataRecord() = default;
  // A new item record with its id; every other member as in a default record.
  explicit TStreamDataRecord(std::uint32_t id) : ID(id) {}

  // False when the name without its trailing white space is empty, or when it holds "/", "\",
  // "^" or "`"; blanks anywhere else are allowed.
  static bool IsValidName(std::string_view name);

  // The statistics category (1 to 23) the item is counted under, 0 when it is not counted.
  // Category k is the counter field k + 2 of "streamdata_stats2". Features (1 to 12) count only
  // once they have or are to get a stream; tasks (13 to 24) always. Within each, 1 to 5 are
  // open, assigned, rejected, completed and closed items, 7 to 11 the same for items counted
  // from here (property 3 set and equal to VersionID). 6, 12, 18 and 24 count items moved out
  // of a version; the move counts those, never this function.
  std::int32_t GetStatsCategory() const;

  // Property 1000 + key. The reader answers true only for a present, non-zero value; it sets
  // the value to 0 first.
  void SetKeyedValue(std::uint8_t key, std::uint32_t value);
  bool GetKeyedValue(std::uint8_t key, std::uint32_t& value) const;

  // Property 0; 0 when absent.
  std::uint32_t GetUInt32Prop0() const;
  void SetUInt32Prop0(std::uint32_t value);
  // Property 1; empty when absent.
  std::string GetTextProp1() const;
  // Property 2 as seconds since 1970 UTC. The invalid date, and a date the 32-bit count cannot
  // hold (before 1970, after 2106), store 0.
  void SetTimeProp2(const wxDateTime& time);
  // Property 2; when absent, 1 January 1980 00:00 in the zone (the local zone by default). A
  // stored 0 reads as 1 January 1970 00:00 UTC.
  wxDateTime GetTimeProp2(
      const wxDateTime::TimeZone& zone = wxDateTime::TimeZone(wxDateTime::Local)) const;
  // Property 3, the version the item is counted from; 0 when absent.
  std::uint32_t GetUInt32Prop3() const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CStreamDataTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexID,
    kIndexParentPriority,
    kIndexTypeOwnerPriority,     // Type, OwnerID, Priority, ID
    kIndexProjectVersionActive,  // ProjectID, VersionID, IsActive, Priority
    kIndexCount,                 // ordinary indexes; the two stored procedures follow
  };
  // Items under ParentID whose name equals Name without regard to case.
  static constexpr std::int32_t kProcedureParentName = kIndexCount;
  // Items of StreamID other than tasks.
  static constexpr std::int32_t kProcedureStreamID = kIndexCount + 1;

  static constexpr const char* kName = "streamdata";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- project item history ("streamdatahistory") ----------------------------------------------

// Fields 5 to 20 hold the values of fields 1 to 16 of the item at the time of the entry.
struct TStreamDataHistoryRecord : TRecord<TStreamDataHistoryRecord> {
  enum Field : std::int32_t {
    kID,
    kUserID,
    kTimestamp,
    kChangeRef,
    kStreamDataID,
    kStreamID,
    kCreateFromID,
    kParentID,
    kName,
    kDescription,
    kType,
    kProjectID,
    kVersionID,
    kIsActive,
    kXXXFree,
    kCreateNewStream,
    kOwnerID,
    kUnits,
    kPriority,
    kState,
    kProps,
  };

  std::uint32_t ID = 0;
  std::uint32_t UserID = 0;
  wxDateTime Timestamp;
  std::uint32_t ChangeRef = 0;  // RefNo of the change, 0 when none
  std::uint32_t StreamDataID = 0;
  std::uint32_t StreamID = 0;
  std::uint32_t CreateFromID = 0;
  std::uint32_t ParentID = 0;
  std::string Name;
  std::string Description;
  std::uint8_t Type = TStreamDataRecord::kTypeNone;
  std::uint32_t ProjectID = 0;
  std::uint32_t VersionID = 0;
  std::uint8_t IsActive = 0;
  std::uint8_t XXXFree = 0;
  std::uint8_t CreateNewStream = 0;
  std::uint32_t OwnerID = 0;
  std::uint8_t Units = 0;
  std::uint8_t Priority = 0;
  std::uint32_t State = TStreamDataRecord::kStateOpen;
  VCM::CPropertyList Props;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CStreamDataHistoryTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexID,
    kIndexItem,    // StreamDataID, ID
    kIndexChange,  // ChangeRef, StreamDataID, ID
    kIndexCount,   // ordinary indexes; the stored procedure follows
  };
  // Entries from Timestamp on, oldest first.
  static constexpr std::int32_t kProcedureFromTime = kIndexCount;

  static constexpr const char* kName = "streamdatahistory";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- history view ("streamdatahistview", SQL procedure only) ---------------------------------

// The items under a parent, each with the change and time of its history entries, filtered by
// owner (0: every owner) and by a word of type and state bits:
//   types:  1 tasks, 2 and 4 features, 8 releases, 16 versions, 32 projects, 32768 folders
//   states: any of 64, 128, 256, 512 open, 1024 completed, 2048 closed, 4096 rejected
// The filters travel in the key fields FilterOwnerID and FilterType; rows hold 0 there.
struct TStreamDataHistView : TStreamDataRecord {
  enum ViewField : std::int32_t {
    kChangeRef = kProps + 1,
    kTimestamp,
    kFilterOwnerID,
    kFilterType,
  };

  std::uint32_t ChangeRef = 0;
  wxDateTime Timestamp;
  std::uint32_t FilterOwnerID = 0;
  std::uint32_t FilterType = 0;

  TStreamDataHistView() = default;
  // A copy (and Clone) carries the item fields and ChangeRef only: Timestamp stays unset and
  // both filters 0. This has always been the record's copy and callers may rely on it; the
  // complete copy (CloneRecordComplete) keeps every field.
  TStreamDataHistView(const TStreamDataHistView& other)
      : TStreamDataRecord(other), ChangeRef(other.ChangeRef) {}
  // Assignment copies every field.
  TStreamDataHistView& operator=(const TStreamDataHistView& other) = default;

  std::unique_ptr<TRecordBase> Clone() const override;
  void Assign(const TRecordBase& other) override;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CStreamDataHistViewTable : public CTable {
 public:
  // The only index: ParentID, FilterOwnerID, FilterType.
  static constexpr std::int32_t kProcedureItems = 0;

  static constexpr const char* kName = "streamdatahistview";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- project statistics ("streamdata_stats2") ------------------------------------------------

// Counters of one project or version item. Counter field k + 2 holds statistics category k
// (see TStreamDataRecord::GetStatsCategory): fields 3 to 14 features, 15 to 26 tasks.
struct TStreamDataStatsRecord : TRecord<TStreamDataStatsRecord> {
  enum Field : std::int32_t {
    kID,
    kProjectOrVersionID,
    kDate,
    kFirstCounter,                      // nOpenFeatures; category 1
    kLastCounter = kFirstCounter + 23,  // nMovedOutTasksFromHere; category 24
    kProps,
  };
  static constexpr std::int32_t kCounterCount = kLastCounter - kFirstCounter + 1;

  std::uint32_t ID = 0;
  std::uint32_t ProjectOrVersionID = 0;
  std::string Date;  // ISO date text of the row
  std::uint32_t nOpenFeatures = 0;
  std::uint32_t nAssignedFeatures = 0;
  std::uint32_t nRejectedFeatures = 0;
  std::uint32_t nCompletedFeatures = 0;
  std::uint32_t nClosedFeatures = 0;
  std::uint32_t nMovedOutFeatures = 0;
  std::uint32_t nOpenFeaturesFromHere = 0;
  std::uint32_t nAssignedFeaturesFromHere = 0;
  std::uint32_t nRejectedFeaturesFromHere = 0;
  std::uint32_t nCompletedFeaturesFromHere = 0;
  std::uint32_t nClosedFeaturesFromHere = 0;
  std::uint32_t nMovedOutFeaturesFromHere = 0;
  std::uint32_t nOpenTasks = 0;
  std::uint32_t nAssignedTasks = 0;
  std::uint32_t nRejectedTasks = 0;
  std::uint32_t nCompletedTasks = 0;
  std::uint32_t nClosedTasks = 0;
  std::uint32_t nMovedOutTasks = 0;
  std::uint32_t nOpenTasksFromHere = 0;
  std::uint32_t nAssignedTasksFromHere = 0;
  std::uint32_t nRejectedTasksFromHere = 0;
  std::uint32_t nCompletedTasksFromHere = 0;
  std::uint32_t nClosedTasksFromHere = 0;
  std::uint32_t nMovedOutTasksFromHere = 0;
  VCM::CPropertyList Props;

  // True when ProjectOrVersionID, the 24 counters and the property bytes are equal; ID and
  // Date are not compared.
  bool IsEqual(const TStreamDataStatsRecord& other) const;
  // Counter `counter` (1 to 24, the statistics category); null for any other number.
  std::uint32_t* Counter(std::uint32_t counter);

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// Changes counter `counter` (1 to 24) of the row: a positive amount is added; a zero or
// negative amount is taken away as its magnitude, and only from a counter holding at least that
// much, so that a counter never goes below 0 (a decrease it cannot take leaves it as it is).
// Other counter numbers change nothing.
void AdjustStatsCounter(TStreamDataStatsRecord& record, std::uint32_t counter, std::int32_t amount);

class CStreamDataStatsTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexID,
    kIndexItemDate,  // ProjectOrVersionID, Date
    kIndexCount,
  };

  static constexpr const char* kName = "streamdata_stats2";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- statistics child view ("streamdata_statsschildview", SQL procedure only) ----------------

// Index 0: for the project item given as ParentID, the latest statistics row (highest Date) of
// every project or version item that is that item or belongs to it, is open and has a stream,
// ordered by type. Index 1: the rows of ProjectOrVersionID, newest first, at most as many as
// the row limit the caller puts into the Type key field.
struct TStreamDataStatsChildView : TRecord<TStreamDataStatsChildView> {
  enum Field : std::int32_t {
    kParentID,
    kProjectOrVersionID,
    kType,
    kDate,
    kName,
    kFirstCounter,                      // nOpenFeatures
    kLastCounter = kFirstCounter + 23,  // nMovedOutTasksFromHere
    kProps,
    kSDProps,
  };

  std::uint32_t ParentID = 0;
  std::uint32_t ProjectOrVersionID = 0;
  std::uint8_t Type = 0;
  wxDateTime Date;
  std::string Name;
  std::uint32_t nOpenFeatures = 0;
  std::uint32_t nAssignedFeatures = 0;
  std::uint32_t nRejectedFeatures = 0;
  std::uint32_t nCompletedFeatures = 0;
  std::uint32_t nClosedFeatures = 0;
  std::uint32_t nMovedOutFeatures = 0;
  std::uint32_t nOpenFeaturesFromHere = 0;
  std::uint32_t nAssignedFeaturesFromHere = 0;
  std::uint32_t nRejectedFeaturesFromHere = 0;
  std::uint32_t nCompletedFeaturesFromHere = 0;
  std::uint32_t nClosedFeaturesFromHere = 0;
  std::uint32_t nMovedOutFeaturesFromHere = 0;
  std::uint32_t nOpenTasks = 0;
  std::uint32_t nAssignedTasks = 0;
  std::uint32_t nRejectedTasks = 0;
  std::uint32_t nCompletedTasks = 0;
  std::uint32_t nClosedTasks = 0;
  std::uint32_t nMovedOutTasks = 0;
  std::uint32_t nOpenTasksFromHere = 0;
  std::uint32_t nAssignedTasksFromHere = 0;
  std::uint32_t nRejectedTasksFromHere = 0;
  std::uint32_t nCompletedTasksFromHere = 0;
  std::uint32_t nClosedTasksFromHere = 0;
  std::uint32_t nMovedOutTasksFromHere = 0;
  VCM::CPropertyList Props;    // of the statistics row
  VCM::CPropertyList SDProps;  // of the project item

  // Property 2 of SDProps (the item's time) as seconds since 1970 UTC; the invalid date when
  // absent.
  wxDateTime GetTimeProp2() const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CStreamDataStatsChildView : public CTable {
 public:
  // ParentID: the latest row of the item and of its open versions with a stream.
  static constexpr std::int32_t kProcedureLatest = 0;
  // ProjectOrVersionID, Type (the row limit): the item's rows, newest first.
  static constexpr std::int32_t kProcedureRows = 1;

  static constexpr const char* kName = "streamdata_statsschildview";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- task plug-in links ("task_plugin_xref") -------------------------------------------------

struct TTaskPluginXRefRecord : TRecord<TTaskPluginXRefRecord> {
  enum Field : std::int32_t {
    kPluginType,
    kTaskID,
    kPluginID,
    kProps,
  };

  std::uint32_t PluginType = 0;
  std::uint32_t TaskID = 0;  // a project item of type Task
  std::uint32_t PluginID = 0;
  VCM::CPropertyList Props;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CTaskPluginXRefTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexTask,    // PluginType, TaskID, PluginID
    kIndexPlugin,  // PluginType, PluginID, TaskID
    kIndexCount,
  };

  static constexpr const char* kName = "task_plugin_xref";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

}  // namespace KORVAN::VDB
