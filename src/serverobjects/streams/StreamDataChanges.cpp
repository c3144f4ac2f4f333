// Adding, modifying and deleting project items (the item target's codes 1, 3 and 2). Each runs
// in one repository transaction of its own; the stored record is read with an update lock
// before it changes, and nothing of a refused or failed request stays (the transaction is
// rolled back when its handle goes). Project items are never deleted through the protocol: the
// delete request always answers 1.
//
// Plug-in notification of an item change (property list, values big-endian):
//   id 0   u16   kind: 16 item added, 17 owner changed, 18 state changed, 20 item updated
//   id 1   text  the repository's name
//   id 6   u32   current time, seconds since 1970 UTC
//   id 16  u32   the item's ProjectID
//   id 17  u32   the item's VersionID
//   id 18  u32   the item's ID
//   id 19  u32   old owner or state
//   id 20  u32   new owner or state
// One list serves all notifications of one request, so they carry the same ids 1, 6, 16-18.
//
// Beside the project roles, an item's stream is judged by the stream rights: an item links only
// to a stream the user sees, and a modify that renames streams or drops merge paths (closing the
// item) needs what the stream list's move and the merge path list's delete need.

#include <optional>
#include <string>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/streams/CStreamCacheInvalidator.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "serverobjects/streams/CStreamProxy.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/EBaseException.h"
#include "vcm/Utf8.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace Event = VSM::Event;
using Item = VDB::TStreamDataRecord;

namespace {

constexpr std::uint32_t kItemTransactionTimeout = 60000;
// Longest item name, in characters.
constexpr std::size_t kMaxItemNameChars = 256;

constexpr std::uint16_t kNotifyItemAdded = 16;
constexpr std::uint16_t kNotifyOwnerChanged = 17;
constexpr std::uint16_t kNotifyStateChanged = 18;
constexpr std::uint16_t kNotifyItemUpdated = 20;
constexpr std::uint16_t kNotifyProject = 16;
constexpr std::uint16_t kNotifyVersion = 17;
constexpr std::uint16_t kNotifyItem = 18;
constexpr std::uint16_t kNotifyOldValue = 19;
constexpr std::uint16_t kNotifyNewValue = 20;

// The date every added item stores: 1 January 2011, 00:00 local time.
wxDateTime ItemAddedDate() { return wxDateTime(1, wxDateTime::Jan, 2011, 0, 0, 0); }

bool NameTooLong(const std::string& name) {
  const char* p = name.data();
  const char* const end = p + name.size();
  std::size_t count = 0;
  while (p < end) {
    if (!VCM::DecodeUtf8(p, end)) return name.size() > kMaxItemNameChars;
    if (++count > kMaxItemNameChars) return true;
  }
  return false;
}

// The list of properties 0, 1, 6 and 16 to 18 of the item.
VCM::CPropertyList ItemNotification(CReposView& view, std::uint16_t kind,
                                    const VDB::TStreamDataRecord& item) {
  VCM::CPropertyList notification;
  notification.SetUInt16Prop0(kind);
  notification.SetString(CReposView::kNotifyRepository, view.GetRepository().GetRepositoryName());
  notification.SetUInt32(kNotifyProject, item.ProjectID);
  notification.SetUInt32(kNotifyVersion, item.VersionID);
  notification.SetUInt32(kNotifyItem, item.ID);
  notification.SetTimeProp6(view.GetApplication().GetClock().Now());
  return notification;
}

void NotifyChange(CReposView& view, VCM::CPropertyList& notification, std::uint16_t kind,
                  std::uint32_t oldValue, std::uint32_t newValue) {
  notification.SetUInt16Prop0(kind);
  notification.SetUInt32(kNotifyOldValue, oldValue);
  notification.SetUInt32(kNotifyNewValue, newValue);
  view.GetApplication().QueuePluginNotification(notification, false);
}

void AddHistory(VDB::CIterator& history, const VDB::TStreamDataRecord& record, std::uint32_t userId,
                const VDB::TStreamDataRecord& old) {
  VDB::TStreamDataHistoryRecord entry = VRO::MakeStreamDataHistory(record, userId, old);
  history.Add(entry);
}

}  // namespace

void SetItemStreamLink(VDB::CIterator& links, std::uint32_t itemId, std::uint32_t streamId) {
  VDB::TStreamXRefRecord link;
  link.StreamDataID = itemId;
  if (links.GetEqual(link, true)) {
    // The row is deleted as it is stored: its fields name the index entries that go with it.
    if (streamId == 0) {
      links.Delete(link);
      return;
    }
    link.StreamID = streamId;
    links.Update(link);
  } else if (streamId != 0) {
    link.StreamDataID = itemId;
    link.StreamID = streamId;
    links.Add(link);
  }
}

VRO::TStreamDataUser GetSessionItemUser(CReposView& view) {
  VSM::CConnection* connection = view.GetClientConnection();
  if (connection == nullptr) return VRO::TStreamDataUser();
  return connection->GetStreamDataUser<VRO::TStreamDataUser>();
}

bool CheckItemParent(CReposView& view, const VRO::TStreamData& item, VRO::TStreamData& parent,
                     VDB::CIterator& items) {
  parent = VRO::TStreamData();
  if (item.ParentID == 0) return item.CanBeChildOf(parent);
  Item record(item.ParentID);
  // A parent out of the user's sight is one that is not there.
  if (!items.GetEqual(record) || !CSight(view).MaySeeItem(record)) {
    view.ReportEvent(Event::W0406, item.Name, std::to_string(item.ParentID));
    return false;
  }
  if (!parent.Assign(record)) return false;
  return item.CanBeChildOf(parent);
}

std::uint8_t AddProjectItem(CReposView& view, VRO::TStreamData& item) {
  const std::string typeName = item.GetTypeName();
  try {
    const VRO::TStreamDataUser user = GetSessionItemUser(view);
    if (!user.IsAllowed(item.Type, item.OwnerID, VRO::kActionCreate)) {
      view.ReportEvent(Event::W0450, item.Name, typeName);
      return 1;
    }
    if (!Item::IsValidName(item.Name)) {
      view.ReportEvent(Event::W0411, typeName, item.Name);
      return 1;
    }
    if (NameTooLong(item.Name)) {
      view.ReportEvent(Event::W0410, typeName, item.Name);
      return 1;
    }
    // An item links only to a stream in the user's sight: through the item he would rename it,
    // list its changes and drop its merge paths. A stream out of sight is one that is not there.
    if (item.StreamID != 0 && IsHiddenStream(view, item.StreamID)) {
      view.ReportEvent(Event::W0521, typeName, item.Name, std::to_string(item.StreamID));
      return 1;
    }
    // Nor is an item out of his sight one to make a new item from (its stream would be the
    // new item's base).
    if (item.CreateFromID != 0 && !CSight(view).MaySeeItem(item.CreateFromID)) {
      view.ReportEvent(Event::W0406, item.Name, std::to_string(item.CreateFromID));
      return 1;
    }
    VSM::CRepository& repository = view.GetRepository();
    VDB::CTransaction transaction(*repository.GetDatabase(), kItemTransactionTimeout);
    VDB::CIterator items(repository.GetStreamDataTable(), 0, &transaction);
    VRO::TStreamData parent;
    if (!CheckItemParent(view, item, parent, items)) {
      view.ReportEvent(Event::W0409, typeName, item.Name, parent.Name);
      return 1;
    }
    if ((parent.GetStateFlag() & VRO::kStatesOpen) == 0) {
      view.ReportEvent(Event::W0465, typeName, item.Name, parent.Name);
      return 1;
    }
    item.SetParent(parent, items);
    VDB::CIterator history(repository.GetStreamDataHistoryTable(), 0, &transaction);
    VDB::CIterator links(repository.GetStreamXRefTable(), 0, &transaction);
    Item record;
    item.ToRecord(record, item.VersionID);
    record.ID = 0;
    record.SetTimeProp2(ItemAddedDate());
    items.Add(record);
    repository.UpdateStreamDataStats(transaction,
                                     static_cast<std::uint32_t>(record.GetStatsCategory()),
                                     record.ProjectID, record.VersionID, +1);
    AddHistory(history, record, view.GetUser().ID, Item());
    item.ID = record.ID;
    if (record.StreamID != 0) SetItemStreamLink(links, record.ID, record.StreamID);
    items.Close();
    history.Close();
    links.Close();
    transaction.Commit();

    VCM::CPropertyList notification = ItemNotification(view, kNotifyItemAdded, record);
    view.GetApplication().QueuePluginNotification(notification, false);
    if (record.OwnerID != 0)
      NotifyChange(view, notification, kNotifyOwnerChanged, 0, record.OwnerID);
    return 0;
  } catch (const EBaseException& e) {
    // The text names the item twice: clients match the event's code, not its text.
    view.ReportEvent(Event::E0478, typeName, item.Name, e.GetMessageText());
    return 1;
  }
}

namespace {

// Whether the user may rename the streams a modify of the item renames: its stream and its
// version folder, each while it still has the item's old name (RenameItemStream's rule), as the
// stream list's move would let him rename it where it stands.
bool MayRenameItemStreams(CReposView& view, const VRO::TStreamData& item,
                          const std::string& oldName, VDB::CTransaction& transaction) {
  VSM::CRepository& repository = view.GetRepository();
  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID, &transaction);
  VDB::CIterator permissions(repository.GetFolderPermissionsTable(),
                             VDB::CFolderPermissionsTable::kIndexStreamFolder, &transaction);
  for (const std::uint32_t streamId : {item.StreamID, item.VersionFolderStreamID}) {
    VDB::TStreamRecord stream;
    stream.ID = streamId;
    if (streamId == 0 || !streams.GetEqual(stream) || stream.Name != oldName) continue;
    VDB::TStreamRecord parent;
    parent.ID = stream.ParentID;
    if (parent.ID != 0) streams.GetEqual(parent);
    parent.ID = stream.ParentID;
    VSM::TEventRow refusal = Event::W0238;
    if (!view.MayMoveStream(stream, parent, permissions, streams, refusal)) return false;
  }
  return true;
}

}  // namespace

bool RenameItemStream(CReposView& view, std::uint32_t streamId, const std::string& oldName,
                      const std::string& newName, VDB::CTransaction& transaction) {
  try {
    VDB::CIterator streams(view.GetRepository().GetStreamTable(), VDB::CStreamTable::kIndexID,
                           &transaction);
    VDB::TStreamRecord stream;
    stream.ID = streamId;
    if (!streams.GetEqual(stream, true) || stream.Name != oldName) return false;
    stream.Name = newName;
    streams.Update(stream);
    return true;
  } catch (const EBaseException&) {
    // A stream that cannot be renamed keeps its name; the item's update goes on.
    return false;
  }
}

std::uint8_t ModifyProjectItem(CReposView& view, VRO::TStreamData& item) {
  const std::string typeName = item.GetTypeName();
  try {
    VSM::CRepository& repository = view.GetRepository();
    VDB::CTransaction transaction(*repository.GetDatabase(), kItemTransactionTimeout);
    VDB::CIterator items(repository.GetStreamDataTable(), 0, &transaction);
    VDB::CIterator history(repository.GetStreamDataHistoryTable(), 0, &transaction);
    VDB::CIterator links(repository.GetStreamXRefTable(), 0, &transaction);
    Item stored(item.ID);
    // An item out of the user's sight is one that is not there, and so is one out of his sight
    // that it would be made from anew.
    CSight sight(view);
    if (!items.GetEqual(stored, true) || !sight.MaySeeItem(stored) ||
        (item.CreateFromID != stored.CreateFromID && item.CreateFromID != 0 &&
         !sight.MaySeeItem(item.CreateFromID))) {
      view.ReportEvent(Event::E0485, item.Name, std::to_string(item.ID));
      return 1;
    }
    VRO::TStreamData old;
    if (!old.Assign(stored)) {
      view.ReportEvent(Event::E0545, typeName, item.Name);
      return 1;
    }
    const VRO::TStreamDataUser user = GetSessionItemUser(view);
    if (old.Type == Item::kTypeNone || user.UserID == 0 ||
        !user.IsAllowed(old.Type, old.OwnerID, VRO::kActionModify)) {
      view.ReportEvent(Event::W0453, typeName, item.Name);
      return 1;
    }
    if (item.ParentID != stored.ParentID) {
      view.ReportEvent(Event::E0484, item.Name);
      return 1;
    }
    if (!Item::IsValidName(item.Name)) {
      view.ReportEvent(Event::W0413, item.Name);
      return 1;
    }
    if (NameTooLong(item.Name)) {
      view.ReportEvent(Event::W0412, item.Name);
      return 1;
    }
    if (item.StreamID != 0) {
      const std::string streamText = std::to_string(item.StreamID);
      VDB::TStreamRecord stream;
      // A new link needs the sight of the stream, as an added item's does.
      if (!repository.FindStream(item.StreamID, stream) ||
          (item.StreamID != stored.StreamID && !view.HoldsStreamRights(item.StreamID, 0))) {
        view.ReportEvent(Event::W0521, typeName, item.Name, streamText);
        return 1;
      }
      const std::uint32_t mask = VRO::GetStreamDataType(item.Type).LinkMask;
      const bool wantsStream = (mask & VRO::kLinkOwnStream) != 0;
      const bool wantsFolder = (mask & VRO::kLinkStreamFolder) != 0;
      std::optional<VSM::TEventRow> refusal;
      if (!wantsStream && !wantsFolder)
        refusal = Event::W0525;
      else if (wantsStream && !wantsFolder && stream.IsFolder != 0)
        refusal = Event::W0522;
      else if (wantsFolder && !wantsStream && stream.IsFolder == 0)
        refusal = Event::W0524;
      if (refusal) {
        view.ReportEvent(*refusal, typeName, item.Name, streamText);
        return 1;
      }
    }
    std::string reason;
    if (!item.CanAssign(old, user, reason)) {
      view.ReportEvent(Event::W0452, typeName, item.Name, reason);
      return 1;
    }
    // The streams the item renames and the merge paths its closing drops are the user's to
    // change as the stream list's and the merge path list's own requests would let him;
    // judged before anything is written.
    const bool renames =
        item.Name != old.Name && item.StreamID != 0 && item.StreamID == old.StreamID;
    const bool closes =
        item.StreamID != 0 && old.State == Item::kStateOpen && item.State != Item::kStateOpen;
    if ((renames && !MayRenameItemStreams(view, item, old.Name, transaction)) ||
        (closes && !view.MayDropMergePaths(item.StreamID, &transaction))) {
      view.ReportEvent(Event::W0453, typeName, item.Name);
      return 1;
    }
    // A renamed stream reaches the repository's caches only with the commit (the cached
    // records are dropped then and read again), so no other session sees a name that may
    // never be committed.
    bool renamed = false;
    if (renames) {
      renamed = RenameItemStream(view, item.StreamID, old.Name, item.Name, transaction);
      if (item.VersionFolderStreamID != 0)
        renamed |=
            RenameItemStream(view, item.VersionFolderStreamID, old.Name, item.Name, transaction);
    }
    Item record;
    item.ToRecord(record, stored.GetUInt32Prop3());
    items.Update(record);
    repository.UpdateStreamDataStats(transaction,
                                     static_cast<std::uint32_t>(stored.GetStatsCategory()),
                                     old.ProjectID, old.VersionID, -1);
    repository.UpdateStreamDataStats(transaction,
                                     static_cast<std::uint32_t>(record.GetStatsCategory()),
                                     record.ProjectID, record.VersionID, +1);
    AddHistory(history, record, user.UserID, stored);
    if (closes) CStreamProxy(view).DeleteMergePaths(transaction, item.StreamID);
    SetItemStreamLink(links, item.ID, item.StreamID);
    items.Close();
    history.Close();
    links.Close();
    if (renamed) {
      CStreamCacheInvalidator::CommitWith(transaction, repository);
    } else {
      transaction.Commit();
    }

    VCM::CPropertyList notification = ItemNotification(view, kNotifyItemUpdated, record);
    view.GetApplication().QueuePluginNotification(notification, false);
    if (record.OwnerID != stored.OwnerID)
      NotifyChange(view, notification, kNotifyOwnerChanged, stored.OwnerID, record.OwnerID);
    if (record.State != stored.State)
      NotifyChange(view, notification, kNotifyStateChanged, stored.State, record.State);
    return 0;
  } catch (const EBaseException& e) {
    view.ReportEvent(Event::E0486, item.Name, e.GetMessageText());
    return 1;
  }
}

std::uint8_t DeleteProjectItem(CReposView& view, std::uint32_t itemId) {
  const std::string idText = std::to_string(itemId);
  try {
    VSM::CRepository& repository = view.GetRepository();
    VDB::CTransaction transaction(*repository.GetDatabase(), kItemTransactionTimeout);
    VDB::CIterator items(repository.GetStreamDataTable(), 0, &transaction);
    Item record(itemId);
    VRO::TStreamData value;
    if (!items.GetEqual(record, true))
      view.ReportEvent(Event::E0487, idText);
    else if (!value.Assign(record))
      view.ReportEvent(Event::E0547, idText);
    else
      view.ReportEvent(Event::W0454, value.GetTypeName(), value.Name);
    // Never committed: project items are not deleted through this request.
  } catch (const EBaseException& e) {
    view.ReportEvent(Event::E0488, idText, e.GetMessageText());
  }
  return 1;
}

}  // namespace KORVAN::VSO
