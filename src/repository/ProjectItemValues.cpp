// The project item values: type table, states, rights, placement rules and history records.
// The wire forms are in ProjectItemWire.cpp; the byte tables in ProjectItemValues.h.

#include "repository/ProjectItemValues.h"

#include "vdb/CIterator.h"

namespace KORVAN::VRO {

using Item = VDB::TStreamDataRecord;

// A row's position must be the numeric value of its type, because GetStreamDataType indexes the
// table with the type itself. A new type needs its row at its own value, and kStreamDataTypeCount
// must not go beyond the rows here.
const std::array<TStreamDataTypeEntry, 7> StreamDataTypeTable = {{
    {Item::kTypeProject, "Project", 0x121, 0x80A6},
    {Item::kTypeVersion, "Version", 0x322, 0x8029},
    {Item::kTypeFeature, "Feature", 0x02E, 0x6045},
    {Item::kTypeTask, "Task", 0x0CE, 0x1000},
    {Item::kTypeRelease, "Release", 0x0AC, 0xA205},
    {Item::kTypeFolder, "Folder", 0x123, 0x8006},
    {Item::kTypeNone, "NONE", 0x000, 0x0000},
}};

const TStreamDataTypeEntry& GetStreamDataType(std::uint32_t type) {
  // A type outside the table gets the row of kTypeNone, so callers can pass a stored type
  // unchecked, and the reference stays valid for the whole run.
  return StreamDataTypeTable[type < kStreamDataTypeCount ? type : std::uint32_t{Item::kTypeNone}];
}

// Maps a client version to a level from 0 to 4. The build matters only in 2009.2 and 2010.1:
// 2009.2 build 2 gives 0 and build 3 gives 1; 2010.1 build 3 gives 2 and build 4 gives 3. The
// tests run from newest to oldest, and each relies on those before it having returned.
std::uint32_t GetStreamDataFormatLevel(std::uint32_t major, std::uint32_t minor,
                                       std::uint32_t build) {
  if (major > 2010 || (major == 2010 && minor >= 2)) return 4;
  if (major == 2010 && minor == 1) return build >= 4 ? 3 : 2;
  // Only minor 0 is left here, the two tests above having taken minor 1 and everything from 2 up.
  if (major == 2010) return 1;
  if (major == 2009 && (minor > 2 || (minor == 2 && build >= 3))) return 1;
  return 0;
}

// ---- the user ---------------------------------------------------------------------------------

bool TStreamDataUser::IsMember(std::uint32_t id) const { return MemberOf.Contains(id); }

// The type's flags pick the task rule or the project rule, then the first role held, tested from
// the strongest down, decides alone: a weaker role held besides adds nothing. A type with neither
// flag allows nothing.
bool TStreamDataUser::IsAllowed(std::uint32_t type, std::uint32_t owner,
                                std::uint32_t actions) const {
  const std::uint32_t flags = GetStreamDataType(type).Flags;
  const std::uint32_t user = UserID;
  // One common bit is enough: a caller that passes several actions learns that at least one is
  // granted, not that all are. To require each, ask for each on its own.
  const auto any = [actions](std::uint32_t mask) { return (actions & mask) != 0; };
  if ((flags & kTypeTaskRule) != 0) {
    // The two masks differ in bit 0x200 alone, which an administrator gets only on a task they
    // own. With user 0 the smaller mask applies, even to a task without an owner.
    if ((Roles & kRoleTaskAdministrator) != 0)
      return user != 0 && owner == user ? any(0x3FF) : any(0x1FF);
    if ((Roles & kRoleTaskCreator) != 0) {
      if (user == 0) return false;
      // A task without an owner lacks bit 0x200 (0x5F against 0x25F for one owned by the user or
      // by a group the user is in).
      if (owner == 0) return any(0x5F);
      return (owner == user || IsMember(owner)) && any(0x25F);
    }
    if ((Roles & kRoleTaskUser) != 0) {
      // This role differs from the creator's only here: a task without an owner grants it nothing.
      if (user == 0 || owner == 0) return false;
      return (owner == user || IsMember(owner)) && any(0x25F);
    }
    return false;
  }
  if ((flags & kTypeProjectRule) != 0) {
    if ((Roles & kRoleProjectsAdministrator) != 0) return any(0x3FF);
    if ((Roles & kRoleProjectsUser) == 0) return false;
    if (user != 0) {
      if (owner == 0) return any(0x200);
      // The user's own item is tested before group membership, and the order matters: it grants
      // 0x24A, while an item owned by one of the user's groups grants the full 0x3FF.
      if (owner == user) return any(0x24A);
      if (IsMember(owner)) return any(0x3FF);
    }
    // Reached with user 0, or when the owner is somebody else. Only bit 0x200 is left then, and
    // for a feature not even that.
    return type != Item::kTypeFeature && any(0x200);
  }
  return false;
}

// ---- one item --------------------------------------------------------------------------------

TStreamData::TStreamData(const VDB::TStreamDataRecord& record) { Assign(record); }

TStreamData::TStreamData(std::string name, std::string description, std::uint32_t type,
                         std::uint32_t parentId)
    : ParentID(parentId), Name(std::move(name)), Description(std::move(description)), Type(type) {}

// Holds the fields that item records and history records name alike. ID, the dates and the
// properties differ between the two, so each Assign sets them itself after this call.
template <typename Record>
void TStreamData::CopyItemFields(const Record& record) {
  StreamID = record.StreamID;
  CreateFromID = record.CreateFromID;
  CreateNewStream = record.CreateNewStream != 0;
  ParentID = record.ParentID;
  Name = record.Name;
  Description = record.Description;
  Type = record.Type;
  ProjectID = record.ProjectID;
  VersionID = record.VersionID;
  Priority = record.Priority;
  State = record.State;
  OwnerID = record.OwnerID;
  IsActive = record.IsActive != 0;
  Units = record.Units;
}

// Every field is copied even when the result is false, so a false return does not mean that the
// object kept its former content.
bool TStreamData::Assign(const VDB::TStreamDataRecord& record) {
  CopyItemFields(record);
  ID = record.ID;
  ExtraText = record.GetTextProp1();
  Number = record.GetUInt32Prop0();
  // Only a history record supplies a change reference; see TStreamDataHistory::Assign.
  ChangeRef = 0;
  Date = record.GetTimeProp2();
  record.GetKeyedValue(kFolderKeyVersion, VersionFolderStreamID);
  record.GetKeyedValue(kFolderKeyRelease, ReleaseFolderStreamID);
  record.GetKeyedValue(kFolderKeyFeature, FeatureFolderStreamID);
  record.GetKeyedValue(kFolderKeyTask, TaskFolderStreamID);
  UserName.clear();
  return IsValid();
}

void TStreamData::ToRecord(VDB::TStreamDataRecord& record, std::uint32_t raisedInVersion) const {
  // Starting from a fresh record drops whatever the caller's record held, including properties
  // this method does not write.
  record = VDB::TStreamDataRecord();
  record.ID = ID;
  record.StreamID = StreamID;
  record.CreateFromID = CreateFromID;
  record.CreateNewStream = CreateNewStream ? 1 : 0;
  record.ParentID = ParentID;
  record.Name = Name;
  record.Description = Description;
  // The record keeps the type in 8 bits, so only values up to 255 come back unchanged.
  record.Type = static_cast<std::uint8_t>(Type);
  record.ProjectID = ProjectID;
  record.VersionID = VersionID;
  record.Priority = Priority;
  record.State = State;
  record.OwnerID = OwnerID;
  record.IsActive = IsActive ? 1 : 0;
  record.Units = Units;
  // The property order of the stored bytes: text, number, the four folders, date, version.
  record.Props.SetString(VDB::TStreamDataRecord::kPropText, ExtraText);
  record.SetUInt32Prop0(Number);
  record.SetKeyedValue(kFolderKeyVersion, VersionFolderStreamID);
  record.SetKeyedValue(kFolderKeyRelease, ReleaseFolderStreamID);
  record.SetKeyedValue(kFolderKeyFeature, FeatureFolderStreamID);
  record.SetKeyedValue(kFolderKeyTask, TaskFolderStreamID);
  record.SetTimeProp2(Date);
  // Assign does not read this value back, so a caller that loads and stores an item must supply it
  // again.
  record.Props.SetUInt32(VDB::TStreamDataRecord::kPropCountedFromVersion, raisedInVersion);
}

bool TStreamData::IsValid() const { return ID != 0 && !Name.empty(); }

std::string TStreamData::GetTypeName() const {
  // A feature that neither has a stream nor asks for one only groups other items, and is shown as
  // a folder. GetTypeBit makes the same distinction, so the two conditions must change together.
  if (Type == Item::kTypeFeature && StreamID == 0 && !CreateNewStream)
    return GetStreamDataType(Item::kTypeFolder).Name;
  return GetStreamDataType(Type).Name;
}

std::string TStreamData::GetTypeNamePlural() const {
  return std::string(GetStreamDataType(Type).Name) + "s";
}

std::uint32_t TStreamData::GetTypeBit() const {
  switch (Type) {
    case Item::kTypeProject: return kTypeBitProject;
    case Item::kTypeVersion: return kTypeBitVersion;
    case Item::kTypeFeature:
      return StreamID != 0 || CreateNewStream ? kTypeBitFeature : kTypeBitFolderFeature;
    case Item::kTypeTask: return kTypeBitTask;
    case Item::kTypeRelease: return kTypeBitRelease;
    case Item::kTypeFolder: return kTypeBitFolder;
    default: return 0;
  }
}

// A stored state other than open decides alone, and an unknown value counts as rejected. An open
// item is refined from its other fields: a task with VersionID 5, OwnerID 3 and IsActive false is
// assigned, and with IsActive true it is in progress.
std::uint32_t TStreamData::GetStateFlag() const {
  switch (State) {
    case Item::kStateOpen: break;
    case Item::kStateCompleted: return kStateCompleted;
    case Item::kStateClosed: return kStateClosed;
    default: return kStateRejected;
  }
  if (Type == Item::kTypeTask) {
    // Tested before the owner, so a task outside any version counts as created even when somebody
    // owns it.
    if (VersionID == 0) return kStateCreated;
    if (OwnerID == 0) return kStateOpen;
    return IsActive ? kStateInProgress : kStateAssigned;
  }
  // For the other types the stream tells the progress: an existing one means in progress, one
  // still to be made means created, none means open.
  if (StreamID != 0) return kStateInProgress;
  return CreateNewStream ? kStateCreated : kStateOpen;
}

std::string TStreamData::GetStateName() const {
  switch (GetStateFlag()) {
    case kStateCreated: return "Created";
    case kStateOpen: return "Open";
    case kStateAssigned: return "Assigned";
    case kStateInProgress: return "In Progress";
    case kStateCompleted: return "Completed";
    case kStateClosed: return "Closed";
    default: return "Rejected";
  }
}

// With prefix "ABC" a task numbered 12 gives "ABC/12". Without a prefix or a number the ID is
// used, as in "Task/57"; a feature without a stream then reads "Folder/57", since the name comes
// from GetTypeName.
std::string TStreamData::GetReference(const std::string& prefix) const {
  if ((Type == Item::kTypeTask || Type == Item::kTypeFeature) && Number != 0 && !prefix.empty())
    return prefix + "/" + std::to_string(Number);
  return GetTypeName() + "/" + std::to_string(ID);
}

// A project belongs to itself: its own ID stands in when its ProjectID is 0. GetVersionID does the
// same for versions.
std::uint32_t TStreamData::GetProjectID() const {
  return ProjectID == 0 && Type == Item::kTypeProject ? ID : ProjectID;
}

std::uint32_t TStreamData::GetVersionID() const {
  return VersionID == 0 && Type == Item::kTypeVersion ? ID : VersionID;
}

std::uint32_t TStreamData::GetFolderStreamID(std::uint32_t kind) const {
  switch (kind) {
    case kFolderKeyVersion: return VersionFolderStreamID;
    case kFolderKeyFeature: return FeatureFolderStreamID;
    case kFolderKeyTask: return TaskFolderStreamID;
    case kFolderKeyRelease: return ReleaseFolderStreamID;
    default: return 0;
  }
}

bool TStreamData::CanBeChildOf(const TStreamData& parent) const {
  const std::uint32_t flags = GetStreamDataType(Type).Flags;
  // A parent without an ID or a name, or of type none, stands for the root.
  if (!parent.IsValid() || parent.Type == Item::kTypeNone) return (flags & kTypeAtRoot) != 0;
  switch (parent.Type) {
    case Item::kTypeProject:
      if ((flags & kTypeUnderProject) == 0) return false;
      // An existing version or folder stays in its project; a new one (ID 0) has no project yet
      // and may go under any.
      if (ID != 0 && (Type == Item::kTypeVersion || Type == Item::kTypeFolder))
        return ProjectID == parent.ID;
      return true;
    case Item::kTypeVersion: return (flags & kTypeUnderVersion) != 0;
    case Item::kTypeFeature: return (flags & kTypeUnderFeature) != 0;
    case Item::kTypeTask: return (flags & kTypeUnderTask) != 0;
    case Item::kTypeRelease: return (flags & kTypeUnderRelease) != 0;
    case Item::kTypeFolder:
      if ((flags & kTypeUnderFolder) == 0) return false;
      switch (Type) {
        // Projects go only into folders that lie outside every project and version.
        case Item::kTypeProject: return parent.ProjectID == 0 && parent.VersionID == 0;
        case Item::kTypeVersion:
          if (parent.ProjectID == 0 || parent.VersionID != 0) return false;
          // A version without a project may join any. One of project 4 is refused by a folder of
          // project 7, while a new one is accepted.
          return ID == 0 || ProjectID == 0 || ProjectID == parent.ProjectID;
        case Item::kTypeFolder:
          if (parent.VersionID != 0) return false;
          // Unlike a version, an existing folder with ProjectID 0 gets no exception: it fits only
          // into folders whose ProjectID is 0 too.
          return ID == 0 || ProjectID == parent.ProjectID;
        default: return false;
      }
    default: return false;
  }
}

// Sets the parent and derives project and version from it. The placement is not tested here; that
// is the work of CanBeChildOf, to be asked beforehand. Items below this one are not touched.
void TStreamData::SetParent(const TStreamData& parent, VDB::CIterator& items) {
  ParentID = parent.ID;
  // Must be read before the switch overwrites ProjectID, as the numbering below compares the two.
  const std::uint32_t oldProject = ProjectID;
  const std::uint32_t newProject = parent.GetProjectID();
  switch (parent.Type) {
    case Item::kTypeProject:
      ProjectID = parent.ID;
      VersionID = 0;
      break;
    case Item::kTypeVersion:
      ProjectID = parent.ProjectID;
      VersionID = parent.ID;
      break;
    case Item::kTypeFeature:
    case Item::kTypeTask:
    case Item::kTypeRelease:
    case Item::kTypeFolder:
      ProjectID = parent.ProjectID;
      VersionID = parent.VersionID;
      break;
    default:  // the root
      ProjectID = parent.ID;
      VersionID = 0;
      break;
  }
  if (parent.IsValid() && Type == Item::kTypeTask && newProject != oldProject) {
    // Task numbers are given out per project: the project keeps the last one as its number.
    VDB::TStreamDataRecord project(newProject);
    if (items.GetEqual(project, true)) {
      // A project whose stored number is 41 gives the task 42 and keeps 42 itself. Without the
      // update the next task would get the same number. A move inside one project keeps the
      // number, and so does a project that is not found.
      Number = project.GetUInt32Prop0() + 1;
      project.SetUInt32Prop0(Number);
      items.Update(project);
    }
  }
  if (Type == Item::kTypeProject || Type == Item::kTypeFolder) CreateNewStream = true;
}

// Besides testing, this may clear OwnerID, so call it before the item is stored. The error text is
// set only when the result is false.
bool TStreamData::CanAssign(const TStreamData& old, const TStreamDataUser& user,
                            std::string& error) {
  if (State == Item::kStateRejected && OwnerID != 0) {
    if (OwnerID != old.OwnerID) {
      error = "You cannot assign a user to a rejected item.";
      return false;
    }
    // A rejected item loses its unchanged owner here. That counts as a change below: with old
    // owner 3, OwnerID becomes 0, differs from 3, and so needs the permission to assign.
    OwnerID = 0;
  }
  if (OwnerID == old.OwnerID) return true;
  // Tested on the old type and owner, so the new values in the request cannot widen the user's own
  // rights.
  if (!user.IsAllowed(old.Type, old.OwnerID, kActionAssign)) {
    error = "You do not have permission to assign this item.";
    return false;
  }
  return true;
}

// ---- one history entry -----------------------------------------------------------------------

bool TStreamDataHistory::Assign(const VDB::TStreamDataHistoryRecord& record) {
  // Clears what a history record does not supply, such as the number and the folder streams, so
  // nothing stays from an entry assigned before.
  static_cast<TStreamData&>(*this) = TStreamData();
  CopyItemFields(record);
  // The record's own ID is that of the history entry and goes to HistoryID; the item is named by
  // StreamDataID.
  ID = record.StreamDataID;
  ChangeRef = record.ChangeRef;
  Date = record.Timestamp;
  HistoryID = record.ID;
  UserID = record.UserID;
  ChangeFlags = 0;
  LinkedItemID = 0;
  StreamItemID = 0;
  record.Props.GetUInt32(kHistoryPropChangeFlags, ChangeFlags);
  record.Props.GetUInt32(kHistoryPropLinkedItem, LinkedItemID);
  return IsValid();
}

// Hides the item's own test: an entry needs both IDs, but no name.
bool TStreamDataHistory::IsValid() const { return HistoryID != 0 && ID != 0; }

// ---- history records -------------------------------------------------------------------------

wxDateTime StreamDataHistoryDate() { return wxDateTime(2, wxDateTime::Jan, 2011, 0, 0, 0, 0); }

// Records the state after a change, with flags for the fields that differ from `old`. An `old`
// with ID 0 means that the item was just created; its flags then also mark each field that differs
// from the empty record.
VDB::TStreamDataHistoryRecord MakeStreamDataHistory(const VDB::TStreamDataRecord& record,
                                                    std::uint32_t userId,
                                                    const VDB::TStreamDataRecord& old) {
  VDB::TStreamDataHistoryRecord history;
  // Two different items cannot be compared: the caller gets an empty entry, with no item ID filled
  // in.
  if (old.ID != record.ID && old.ID != 0) return history;
  history.StreamDataID = record.ID;
  history.UserID = userId;
  // Every entry gets the same fixed date, so the order of entries cannot be read from it.
  history.Timestamp = StreamDataHistoryDate();
  history.StreamID = record.StreamID;
  history.CreateFromID = record.CreateFromID;
  history.ParentID = record.ParentID;
  history.Name = record.Name;
  history.Type = record.Type;
  history.ProjectID = record.ProjectID;
  history.VersionID = record.VersionID;
  history.IsActive = record.IsActive;
  history.CreateNewStream = record.CreateNewStream;
  history.OwnerID = record.OwnerID;
  history.Priority = record.Priority;
  history.State = record.State;
  // The text is kept only when it changed. An empty description is therefore ambiguous by itself:
  // kChangeDescription tells a cleared text from an unchanged one.
  if (record.Description != old.Description) history.Description = record.Description;

  std::uint32_t flags = 0;
  const auto mark = [&flags](bool differs, std::uint32_t bit) {
    if (differs) flags |= bit;
  };
  mark(record.StreamID != old.StreamID, kChangeStreamID);
  mark(record.CreateFromID != old.CreateFromID, kChangeCreateFromID);
  mark(record.Name != old.Name, kChangeName);
  mark(record.Description != old.Description, kChangeDescription);
  mark(record.Type != old.Type, kChangeType);
  mark(record.CreateNewStream != old.CreateNewStream, kChangeCreateNewStream);
  mark(record.Priority != old.Priority, kChangePriority);
  mark(record.State != old.State, kChangeState);
  mark(record.IsActive != old.IsActive, kChangeIsActive);
  mark(old.ID == 0, kChangeCreated);
  // One bit covers all three, since a move can change the project or version along with the
  // parent.
  mark(record.ParentID != old.ParentID || record.ProjectID != old.ProjectID ||
           record.VersionID != old.VersionID,
       kChangeParent);
  mark(record.OwnerID != old.OwnerID, kChangeOwnerID);
  history.Props.SetUInt32(kHistoryPropChangeFlags, flags);
  return history;
}

VDB::TStreamDataHistoryRecord MakeStreamDataChangesetHistory(std::uint32_t changeRef,
                                                             std::uint32_t streamId,
                                                             std::uint32_t userId,
                                                             std::uint32_t extraFlags,
                                                             const VDB::TStreamDataRecord& record) {
  // Comparing the record with itself yields no difference flags and no description, so for a
  // stored item the flags come from `extraFlags` alone.
  VDB::TStreamDataHistoryRecord history = MakeStreamDataHistory(record, userId, record);
  history.ChangeRef = changeRef;
  // Replaces the item's own stream, copied by the call above, with the one passed in.
  history.StreamID = streamId;
  std::uint32_t flags = 0;
  history.Props.GetUInt32(kHistoryPropChangeFlags, flags);
  history.Props.SetUInt32(kHistoryPropChangeFlags, flags | extraFlags);
  return history;
}

void SetLinkedItem(VDB::TStreamDataHistoryRecord& record, std::uint32_t itemId) {
  // An ID of 0 is still written below but does not raise the flag. The flags are read first so
  // that those already set survive.
  if (itemId != 0) {
    std::uint32_t flags = 0;
    record.Props.GetUInt32(kHistoryPropChangeFlags, flags);
    record.Props.SetUInt32(kHistoryPropChangeFlags, flags | kChangeLinkedItem);
  }
  record.Props.SetUInt32(kHistoryPropLinkedItem, itemId);
}

}  // namespace KORVAN::VRO
