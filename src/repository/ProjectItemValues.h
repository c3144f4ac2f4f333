#pragma once
// The value records of project items: what the server sends to clients, and reads back from
// them, for a row of "streamdata" (TStreamData), of "streamdatahistory" (TStreamDataHistory)
// and of the project statistics (TStreamDataStats); the logged-on user as the rights rule of
// project items sees him (TStreamDataUser); the constant table of item types; and the making
// of history records.
//
// Item wire form at client format level L (GetStreamDataFormatLevel), fields appended to a
// message buffer (vcm/CBuffer.h: integers big-endian, text = u16 byte count + UTF-8, bool one
// byte 1/0, date = 14-byte PackedDateTime):
//
//   #  SIZE  FIELD                   PRESENT
//   1    4   ID                      always
//   2    4   StreamID                always
//   3    4   CreateFromID            always
//   4    1   CreateNewStream         always
//   5    4   ParentID                always
//   6  2+n   Name                    always
//   7  2+n   Description             always
//   8    1   Type (low byte)         always
//   9    4   ProjectID               always
//  10    4   VersionID               always
//  11    1   IsActive                always
//  12    4   OwnerID                 always
//  13    1   Units                   always
//  14    1   Priority                always
//  15    1   zero (read and ignored) L < 2
//  16    1   State (low byte)        always
//  17    4   ChangeRef               always
//  18  2+n   UserName                L >= 1
//  19   14   Date                    L >= 1
//  20    4   Number                  L >= 1
//  21    4   VersionFolderStreamID   L >= 1
//  22    4   ReleaseFolderStreamID   L >= 1
//  23    4   FeatureFolderStreamID   L >= 1
//  24    4   TaskFolderStreamID      L >= 1
//  25  2+n   ExtraText               L >= 4
// An item message may end after field 20 (older clients stop there): fields 21 to 25 then keep
// their values. At level 4 ExtraText is read only when bytes remain.
//
// History wire form: the item form at the same level, complete (it is never cut short), then
//    4   HistoryID
//    4   UserID
//   L 0:   14  Date (the item part carries none at this level)
//   L 1:    3  zero bytes, 4 ChangeFlags
//   L 2:    4  ChangeFlags
//   L 3-4:  4  ChangeFlags, 4 LinkedItemID, 4 StreamItemID
//
// Statistics row wire form: 4 ID, 1 Type, 2+n Name, 14 Date, 14 ItemDate, 10 × 4 counters,
// 2+n property list.
//
// History records: every entry carries the fixed Timestamp 2 January 2011, 00:00 local time
// (StreamDataHistoryDate), not the time of the change: the statistics count the live entries
// by that date. Property 3 of an entry holds its change flags (kChange*), property 4 the item
// linked by the change (SetLinkedItem).

#include <array>
#include <cstdint>
#include <string>

#include "vcm/CArray.h"
#include "vcm/CPropertyList.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VCM {
class CBuffer;
}

namespace KORVAN::VDB {
class CIterator;
}

namespace KORVAN::VRO {

// ---- item types ------------------------------------------------------------------------------

// One row of the type table; the row index is the type id.
struct TStreamDataTypeEntry {
  std::uint32_t TypeId;
  const char* Name;
  std::uint32_t Flags;     // kType* bits
  std::uint32_t LinkMask;  // kLink* bits
};

// Flag word bits.
inline constexpr std::uint32_t kTypeAtRoot = 0x001;
inline constexpr std::uint32_t kTypeUnderProject = 0x002;
inline constexpr std::uint32_t kTypeUnderVersion = 0x004;
inline constexpr std::uint32_t kTypeUnderFeature = 0x008;
inline constexpr std::uint32_t kTypeUnderTask = 0x010;  // no type has it
inline constexpr std::uint32_t kTypeProjectRule = 0x020;
inline constexpr std::uint32_t kTypeTaskRule = 0x040;
inline constexpr std::uint32_t kTypeNoSubtreeTest = 0x080;
inline constexpr std::uint32_t kTypeUnderFolder = 0x100;
inline constexpr std::uint32_t kTypeUnderRelease = 0x200;

// Link mask bits (0x0004 and 0x8000 are carried and never examined).
inline constexpr std::uint32_t kLinkOwnStream = 0x0001;
inline constexpr std::uint32_t kLinkStreamFolder = 0x0002;
inline constexpr std::uint32_t kLinkAccess1 = 0x0010;
inline constexpr std::uint32_t kLinkAccess12 = 0x0020;
inline constexpr std::uint32_t kLinkAccessA = 0x0040;
inline constexpr std::uint32_t kLinkAccess84 = 0x0080;
inline constexpr std::uint32_t kLinkAccess4 = 0x0100;
inline constexpr std::uint32_t kLinkExplicitPermissions = 0x0200;
inline constexpr std::uint32_t kLinkWorkThroughChangesets = 0x1000;
inline constexpr std::uint32_t kLinkVersionTypeFolder = 0x2000;
inline constexpr std::uint32_t kLinkFeatureChangeStream = 0x4000;

// Rows 0 to 5 are the item types; row 6 ("NONE") marks an empty value and ends lookups.
inline constexpr std::int32_t kStreamDataTypeCount = 6;
extern const std::array<TStreamDataTypeEntry, 7> StreamDataTypeTable;
// The row of a type; the "NONE" row for 6 and for any value outside the table.
const TStreamDataTypeEntry& GetStreamDataType(std::uint32_t type);

// Type bits of query filters.
inline constexpr std::uint32_t kTypeBitTask = 0x1;
inline constexpr std::uint32_t kTypeBitFeature = 0x2;
inline constexpr std::uint32_t kTypeBitFolderFeature = 0x4;  // a Feature without a stream
inline constexpr std::uint32_t kTypeBitRelease = 0x8;
inline constexpr std::uint32_t kTypeBitVersion = 0x10;
inline constexpr std::uint32_t kTypeBitProject = 0x20;
inline constexpr std::uint32_t kTypeBitFolder = 0x8000;
// Filter bits beside the type and state bits.
inline constexpr std::uint32_t kFilterOwnItems = 0x2000;
inline constexpr std::uint32_t kFilterGroupItems = 0x4000;

// State bits (GetStateFlag).
inline constexpr std::uint32_t kStateCreated = 0x040;
inline constexpr std::uint32_t kStateOpen = 0x080;
inline constexpr std::uint32_t kStateAssigned = 0x100;
inline constexpr std::uint32_t kStateInProgress = 0x200;
inline constexpr std::uint32_t kStateCompleted = 0x400;
inline constexpr std::uint32_t kStateClosed = 0x800;
inline constexpr std::uint32_t kStateRejected = 0x1000;
inline constexpr std::uint32_t kStatesOpen = 0x3C0;
inline constexpr std::uint32_t kStatesFinished = 0x1C00;

// Change flags of a history record (property 3).
inline constexpr std::uint32_t kChangeStreamID = 0x0001;
inline constexpr std::uint32_t kChangeCreateFromID = 0x0002;
inline constexpr std::uint32_t kChangeName = 0x0004;
inline constexpr std::uint32_t kChangeDescription = 0x0008;
inline constexpr std::uint32_t kChangeType = 0x0010;
inline constexpr std::uint32_t kChangeCreateNewStream = 0x0020;
inline constexpr std::uint32_t kChangePriority = 0x0040;
inline constexpr std::uint32_t kChangeState = 0x0080;
inline constexpr std::uint32_t kChangeLinkedItem = 0x0100;
inline constexpr std::uint32_t kChangeIsActive = 0x0200;
inline constexpr std::uint32_t kChangeCreated = 0x0400;
inline constexpr std::uint32_t kChangeParent = 0x0800;  // ParentID, ProjectID or VersionID
inline constexpr std::uint32_t kChangeOwnerID = 0x1000;
inline constexpr std::uint32_t kChangeChangeset = 0x8000;  // set by the changeset link

// History record properties.
inline constexpr std::uint16_t kHistoryPropChangeFlags = 3;
inline constexpr std::uint16_t kHistoryPropLinkedItem = 4;

// Item record properties beside those of VDB::TStreamDataRecord: 1000 + kind is the stream
// folder of a Version for the items of type kind under it.
inline constexpr std::uint8_t kFolderKeyVersion = 1;
inline constexpr std::uint8_t kFolderKeyFeature = 2;
inline constexpr std::uint8_t kFolderKeyTask = 3;
inline constexpr std::uint8_t kFolderKeyRelease = 4;

// Action bits of TStreamDataUser::IsAllowed.
inline constexpr std::uint32_t kActionCreate = 0x01;
inline constexpr std::uint32_t kActionModify = 0x02;
inline constexpr std::uint32_t kActionMove = 0x04;
inline constexpr std::uint32_t kActionAssign = 0x08;
inline constexpr std::uint32_t kActionSubmit = 0x40;

// ---- format levels ---------------------------------------------------------------------------

// 4 from client 2010.2, 3 from 2010.1.4, 2 from 2010.1, 1 from 2009.2.3, else 0.
std::uint32_t GetStreamDataFormatLevel(std::uint32_t major, std::uint32_t minor,
                                       std::uint32_t build);

// ---- the user ---------------------------------------------------------------------------------

class TStreamDataUser {
 public:
  // Role bits.
  static constexpr std::uint32_t kRoleProjectsUser = 0x01;
  static constexpr std::uint32_t kRoleProjectsAdministrator = 0x02;
  static constexpr std::uint32_t kRoleTaskUser = 0x04;
  static constexpr std::uint32_t kRoleTaskAdministrator = 0x08;
  static constexpr std::uint32_t kRoleTaskCreator = 0x10;

  virtual ~TStreamDataUser() = default;

  // Whether the user may do any of the actions (kAction* bits) to an item of the type owned
  // by `owner` (a user or a group; 0 for none).
  bool IsAllowed(std::uint32_t type, std::uint32_t owner, std::uint32_t actions) const;
  // Whether MemberOf holds the id.
  bool IsMember(std::uint32_t id) const;

  std::uint32_t UserID = 0;
  CArray<std::uint32_t> MemberOf;  // the user's groups
  std::uint32_t Roles = 0;
};

// ---- one item --------------------------------------------------------------------------------

class TStreamData {
 public:
  TStreamData() = default;
  explicit TStreamData(const VDB::TStreamDataRecord& record);
  // A placeholder item; every other field at its default.
  TStreamData(std::string name, std::string description, std::uint32_t type,
              std::uint32_t parentId);
  TStreamData(const TStreamData&) = default;
  TStreamData& operator=(const TStreamData&) = default;
  virtual ~TStreamData() = default;

  // Fills every field from the record (ChangeRef 0, UserName empty); returns IsValid().
  bool Assign(const VDB::TStreamDataRecord& record);
  // The record of this value; property 3 is `raisedInVersion`. Every property is written.
  void ToRecord(VDB::TStreamDataRecord& record, std::uint32_t raisedInVersion) const;

  // An ID and a name.
  virtual bool IsValid() const;
  virtual void Write(VCM::CBuffer& buffer, std::uint32_t level) const;
  // Throws EBufferCorruption when a field passes the end (the value is then partly filled).
  virtual void Read(VCM::CBuffer& buffer, std::uint32_t level);

  // The table name of Type; a Feature without a stream (and not to get one) is a "Folder".
  std::string GetTypeName() const;
  std::string GetTypeNamePlural() const;
  // The type bit of query filters.
  std::uint32_t GetTypeBit() const;
  std::uint32_t GetStateFlag() const;
  std::string GetStateName() const;
  bool IsOpenState() const { return (GetStateFlag() & kStatesOpen) != 0; }
  bool IsFinishedState() const { return (GetStateFlag() & kStatesFinished) != 0; }
  // "<prefix>/<Number>" for a numbered Task or Feature when a prefix is given, else
  // "<type name>/<ID>".
  std::string GetReference(const std::string& prefix) const;
  // ProjectID, or the own ID of a Project without one; likewise for versions.
  std::uint32_t GetProjectID() const;
  std::uint32_t GetVersionID() const;
  // 1 version, 2 feature, 3 task, 4 release folder stream; 0 for any other kind.
  std::uint32_t GetFolderStreamID(std::uint32_t kind) const;

  // Whether this item may stand under `parent` (an invalid parent or type 6: the root).
  bool CanBeChildOf(const TStreamData& parent) const;
  // Moves the item under `parent`. A Task that changes project draws the next number of the
  // new project, whose record `items` (on "streamdata" index 0) reads for update and writes
  // back; Number stays when that record cannot be read.
  void SetParent(const TStreamData& parent, VDB::CIterator& items);
  // Whether the change from `old` to this value may assign its owner. A refusal sets `error`.
  // A rejected item keeping its owner loses the OwnerID.
  bool CanAssign(const TStreamData& old, const TStreamDataUser& user, std::string& error);

  std::uint32_t ID = 0;
  std::uint32_t StreamID = 0;
  std::uint32_t CreateFromID = 0;
  bool CreateNewStream = false;
  std::uint32_t ParentID = 0;
  std::string Name;
  std::string Description;
  std::string ExtraText;
  std::uint32_t Type = VDB::TStreamDataRecord::kTypeNone;
  std::uint32_t ProjectID = 0;
  std::uint32_t VersionID = 0;
  std::uint32_t Number = 0;
  std::uint8_t Priority = 3;
  std::uint32_t State = VDB::TStreamDataRecord::kStateOpen;
  std::uint32_t ChangeRef = 0;  // set by readers that send the item in a change's frame
  wxDateTime Date;              // invalid for none
  std::uint32_t VersionFolderStreamID = 0;
  std::uint32_t ReleaseFolderStreamID = 0;
  std::uint32_t FeatureFolderStreamID = 0;
  std::uint32_t TaskFolderStreamID = 0;
  std::uint32_t OwnerID = 0;
  std::string UserName;  // set by readers to the user behind a history entry
  bool IsActive = false;
  std::uint8_t Units = 0;

 protected:
  // The fields an item record and a history record both hold, from either.
  template <typename Record>
  void CopyItemFields(const Record& record);
  // `complete`: every field of the level is present (the item part of a longer message).
  void ReadFields(VCM::CBuffer& buffer, std::uint32_t level, bool complete);
};

// ---- one history entry -----------------------------------------------------------------------

class TStreamDataHistory : public TStreamData {
 public:
  TStreamDataHistory() = default;

  // Item fields from the entry's copies, ChangeRef and Date from the entry; returns IsValid().
  bool Assign(const VDB::TStreamDataHistoryRecord& record);

  // A HistoryID and an item ID.
  bool IsValid() const override;
  void Write(VCM::CBuffer& buffer, std::uint32_t level) const override;
  void Read(VCM::CBuffer& buffer, std::uint32_t level) override;
  // Sets StreamItemID from the "streamxref" row of StreamID (`links` on index 1), then writes.
  virtual void WriteWithStreamItem(VCM::CBuffer& buffer, VDB::CIterator& links,
                                   std::uint32_t level);

  std::uint32_t HistoryID = 0;
  std::uint32_t UserID = 0;
  std::uint32_t ChangeFlags = 0;
  std::uint32_t LinkedItemID = 0;
  std::uint32_t StreamItemID = 0;
};

// ---- one statistics row ----------------------------------------------------------------------

struct TStreamDataStats {
  static constexpr std::int32_t kCounterCount = 10;

  void Write(VCM::CBuffer& buffer) const;
  void Read(VCM::CBuffer& buffer);

  std::uint32_t ID = 0;
  std::uint8_t Type = 0;
  std::string Name;
  wxDateTime Date;      // invalid for none
  wxDateTime ItemDate;  // invalid for none
  std::array<std::uint32_t, kCounterCount> Counters{};
  VCM::CPropertyList Props;
};

// ---- history records -------------------------------------------------------------------------

// 2 January 2011, 00:00 local time: the Timestamp of every history entry.
wxDateTime StreamDataHistoryDate();

// The history entry of item `record` changed by user `userId` from `old`: the item's fields,
// Description only when it changed, and the change flags against `old` (kChangeCreated when
// `old` has ID 0). An `old` of another item gives an empty record.
VDB::TStreamDataHistoryRecord MakeStreamDataHistory(const VDB::TStreamDataRecord& record,
                                                    std::uint32_t userId,
                                                    const VDB::TStreamDataRecord& old);
// The entry linking the item to change `changeRef` in `streamId`: no field changes, the
// caller's `extraFlags` ORed into the flags.
VDB::TStreamDataHistoryRecord MakeStreamDataChangesetHistory(std::uint32_t changeRef,
                                                             std::uint32_t streamId,
                                                             std::uint32_t userId,
                                                             std::uint32_t extraFlags,
                                                             const VDB::TStreamDataRecord& record);
// Stores the linked item as property 4 (also 0) and, for an item, sets kChangeLinkedItem.
void SetLinkedItem(VDB::TStreamDataHistoryRecord& record, std::uint32_t itemId);

}  // namespace KORVAN::VRO
