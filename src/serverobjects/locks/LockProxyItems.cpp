// CLockProxy: workspace change items, their actions, and the mirroring of changes and items
// into the streams linked by shared folders.
//
// Which shared folders are followed:
//   - a workspace change: every shared folder of its stream (the whole stream is linked);
//   - an item: the shared folders whose folder on the item's side contains the item's path.
// The shared folder a proxy was reached through is never followed back. Mirrored rows are
// marked with the shared folder they came through (workspace change property 10, item
// property 1), which is what tells a mirror from a row of the stream itself.

#include <vector>

#include "repository/CRepository.h"
#include "serverobjects/components/CComponentList.h"
#include "serverobjects/components/TComponent.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/locks/LockProxyRows.h"
#include "serverobjects/view/CReposView.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

namespace {

using LockRows::ChangesOfStream;
using LockRows::ItemsOfChange;
using LockRows::ItemsOfFile;
using LockRows::Locate;

bool DeletesItem(std::uint16_t action) {
  return action == ItemAction::kDelete || action == ItemAction::kCurrentDeleted;
}

// Runs the counted use of a visited set: the caller's set, or one of its own for an outermost
// call; the proxy's own shared folder is marked crossed.
class CVisitedScope {
 public:
  CVisitedScope(CVisitedComponents* given, std::uint32_t reachedThroughId)
      : m_set(given != nullptr ? *given : m_own) {
    m_set.Add(reachedThroughId);
  }
  CVisitedComponents& Set() { return m_set; }

 private:
  CVisitedComponents m_own;
  CVisitedComponents& m_set;
};

}  // namespace

// ---- mirrors of workspace changes ----------------------------------------------------------

void CLockProxy::ForEachMirror(const VDB::TWSChangeRecord& record, bool byId,
                               bool lookUpInTransaction, CVisitedComponents* visited,
                               const MirrorVisitor& visit) {
  CVisitedScope scope(visited, m_reachedThroughId);
  CComponentList linked(m_view.GetRepository());
  linked.Find(record.StreamID, VCM::CFilePath(), kMatchAll, false, m_reachedThroughId,
              lookUpInTransaction ? m_transaction : nullptr);
  VRO::TComponent component;
  for (std::int32_t position = 0; linked.GetNext(component, position);) {
    if (scope.Set().Contains(component.ID)) continue;
    CLockProxy proxy(m_view, component.SecondStreamID, m_transaction, component.ID);
    VDB::TWSChangeRecord mirror;
    bool found = proxy.FindMirroredWSChange(mirror, !byId, component, record);
    if (found && byId) found = proxy.ReadWSChangeById(mirror, true);
    if (found) visit(proxy, mirror, scope.Set());
  }
}

void CLockProxy::UpdateMirrors(const VDB::TWSChangeRecord& record, bool byId, bool lock,
                               CVisitedComponents* visited) {
  ForEachMirror(record, byId, !byId, visited,
                [&](CLockProxy& proxy, VDB::TWSChangeRecord& mirror, CVisitedComponents& set) {
                  // Only a mirror is brought in line; a change of the linked stream itself (the
                  // one a mirror was made from) is left as its owner wrote it.
                  const std::uint32_t madeThrough = mirror.GetComponentId();
                  if (madeThrough == 0) return;
                  mirror.Description = record.Description;
                  mirror.Path = record.Path;
                  mirror.Timestamp = record.Timestamp;
                  mirror.Props = record.Props;
                  mirror.SetFlags(record.GetFlags() & ~VDB::kWSChangeShelveset);
                  mirror.SetReviewState(VDB::kNoReview);
                  mirror.SetComponentId(madeThrough);
                  if (byId) {
                    proxy.UpdateWSChangeById(mirror, &set);
                  } else {
                    proxy.UpdateWSChange(mirror, lock, &set);
                  }
                });
}

void CLockProxy::DeleteMirrors(const VDB::TWSChangeRecord& record, bool byId,
                               CVisitedComponents* visited) {
  ForEachMirror(record, byId, false, visited,
                [&](CLockProxy& proxy, VDB::TWSChangeRecord& mirror, CVisitedComponents& set) {
                  if (byId) {
                    proxy.DeleteWSChangeById(mirror, &set);
                  } else {
                    proxy.DeleteWSChange(mirror, &set);
                  }
                });
}

// ---- items ---------------------------------------------------------------------------------

void CLockProxy::ApplyItemAction(const VDB::TWSChangeRecord& change, VDB::TWSChangeItemRecord& item,
                                 std::uint16_t action, bool log, bool lock) {
  bool update = false;
  bool remove = false;
  switch (action) {
    case ItemAction::kAdd:
      item.ID = 0;
      m_itemsByChange.Add(item, lock);
      break;
    case ItemAction::kUpdate: update = true; break;
    case ItemAction::kDelete:
    case ItemAction::kCurrentDeleted: remove = true; break;
    case ItemAction::kTakeOver:
      // An item that came in through a shared folder goes; the stream's own item stays.
      (item.GetComponentId() != 0 ? remove : update) = true;
      break;
    default: break;
  }
  if (update || remove) {
    VDB::TWSChangeItemRecord stored = item;
    if (m_itemsByChange.GetEqual(stored, true)) {
      item.ID = stored.ID;
      if (update) {
        m_itemsByChange.Update(item, lock);
      } else {
        m_itemsByChange.Delete(stored);
      }
    }
  }
  if (log) LogItemAction(change, item, action);
  MirrorItemAction(change, item, action, log, lock);
}

void CLockProxy::MirrorItemAction(const VDB::TWSChangeRecord& change,
                                  const VDB::TWSChangeItemRecord& item, std::uint16_t action,
                                  bool log, bool lock) {
  CComponentList linked(m_view.GetRepository());
  linked.Find(change.StreamID, item.Path, kMatchContaining, false, m_reachedThroughId,
              m_transaction);
  VRO::TComponent component;
  for (std::int32_t position = 0; linked.GetNext(component, position);) {
    CLockProxy proxy(m_view, component.SecondStreamID, m_transaction, component.ID);
    proxy.MirrorItem(component, change, item, action, log, lock);
  }
}

void CLockProxy::MirrorItem(const VRO::TComponent& component, const VDB::TWSChangeRecord& change,
                            const VDB::TWSChangeItemRecord& item, std::uint16_t action, bool log,
                            bool lock) {
  const VCM::CFilePath mapped = MapPathThroughComponent(component, item.Path);
  if (mapped.GetCount() == 0) return;
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator folders(repository.GetFolderTable(), VDB::CFolderTable::kIndexID, m_transaction);
  VDB::CIterator folderRevisions(repository.GetFolderRevTable(),
                                 VDB::CFolderRevTable::kIndexFolderStreamRevision, m_transaction);
  VDB::TFileRecord file;
  VDB::TFileRevRecord revision;
  bool permitted = false;
  if (m_view.GetFileRevision(folders, folderRevisions, file, revision, mapped,
                             component.SecondStreamID, 0, 0, false, permitted, false) == 0)
    return;
  folders.Close();
  folderRevisions.Close();

  VDB::TWSChangeRecord mirror;
  if (!FindMirroredWSChange(mirror, false, component, change)) {
    if (DeletesItem(action)) return;
    // Made under the last name the lookup tried, for the lookup's stream, client and workspace.
    mirror.Description = change.Description;
    mirror.Path = change.Path;
    mirror.Timestamp = change.Timestamp;
    mirror.Props = change.Props;
    std::uint32_t flags = change.GetFlags() & ~VDB::kWSChangeShelveset;
    if (change.GetReviewState() != VDB::kNoReview) flags |= VDB::kWSChangeCurrent;
    mirror.SetFlags(flags);
    mirror.SetReviewState(VDB::kNoReview);
    mirror.SetComponentId(component.ID);
    m_changesByName.Add(mirror);
  }

  VDB::TWSChangeItemRecord mirrorItem = item;
  mirrorItem.WSChange = mirror.ID;
  // Where the item lies on this side.
  auto placeOnThisSide = [&](VDB::TWSChangeItemRecord& target) {
    target.File = file.ID;
    target.Folder = file.ParentID;
    target.Path = mapped;
    target.RenamePath = item.RenamePath.GetCount() == 0
                            ? VCM::CFilePath()
                            : MapPathThroughComponent(component, item.RenamePath);
  };
  if (!m_itemsByChange.GetEqual(mirrorItem, true)) {
    if (DeletesItem(action)) return;
    mirrorItem = item;
    mirrorItem.WSChange = mirror.ID;
    mirrorItem.LockFlags &= ~VDB::kItemShelved;
    mirrorItem.Stream = mirror.StreamID;
    placeOnThisSide(mirrorItem);
    mirrorItem.SetComponentId(component.ID);
    ApplyItemAction(mirror, mirrorItem, action == ItemAction::kUpdate ? ItemAction::kAdd : action,
                    log, lock);
    return;
  }
  // A row of the same change and number outside the shared folder is not the item's mirror.
  if (!mirrorItem.Path.StartsWith(component.SecondPath)) return;
  if (action == ItemAction::kUpdate || action == ItemAction::kTakeOver) {
    const std::uint32_t madeThrough = mirrorItem.GetComponentId();
    mirrorItem.Type = item.Type;
    mirrorItem.LockFlags = item.LockFlags;
    if (madeThrough != 0) mirrorItem.LockFlags &= ~VDB::kItemShelved;
    mirrorItem.MIME = item.MIME;
    mirrorItem.IsFwdDelta = item.IsFwdDelta;
    mirrorItem.IntegratedRev = item.IntegratedRev;
    mirrorItem.LatestIntegratedRev = item.LatestIntegratedRev;
    mirrorItem.IsReinstate = item.IsReinstate;
    mirrorItem.Options = item.Options;
    mirrorItem.Integrations = item.Integrations;
    mirrorItem.Timestamp = item.Timestamp;
    mirrorItem.IsCompressed = item.IsCompressed;
    mirrorItem.Props = item.Props;
    placeOnThisSide(mirrorItem);
    if (madeThrough != 0) mirrorItem.SetComponentId(madeThrough);
  }
  ApplyItemAction(mirror, mirrorItem, action, log, lock);
}

void CLockProxy::ReleaseFileItems(std::uint32_t fileId) {
  for (const VDB::TWSChangeItemRecord& listed :
       ItemsOfFile(m_itemsByFile, m_streamId, fileId, false)) {
    VDB::TWSChangeItemRecord item = listed;
    if (!m_itemsByChange.GetEqual(item, true)) continue;
    VDB::TWSChangeRecord change;
    change.ID = item.WSChange;
    if (!m_changesById.GetEqual(change)) continue;
    ApplyItemAction(change, item, ItemAction::kDelete, true, false);
  }
  // What is left belongs to no workspace change any more: removed here alone, still logged.
  for (const VDB::TWSChangeItemRecord& item :
       ItemsOfFile(m_itemsByFile, m_streamId, fileId, true)) {
    if (!Locate(m_itemsById, item)) continue;
    m_itemsById.Delete(item);
    VDB::TWSChangeRecord change;
    change.ID = item.WSChange;
    if (!m_changesById.GetEqual(change)) continue;
    VDB::TWSChangeItemActionRecord entry;
    entry.Stream = m_streamId;
    entry.Client = change.Client;
    entry.Workspace = change.Workspace;
    entry.File = fileId;
    entry.Flags = 0;
    entry.Action = ItemAction::kDelete;
    m_actions.Add(entry);
  }
}

void CLockProxy::MirrorComponentLocks(const VDB::TStreamComponentRecord& record) {
  const VRO::TComponent component(record, VRO::kComponentSourceFirst);
  CLockProxy destination(m_view, component.SecondStreamID, m_transaction, component.ID);
  for (const VDB::TWSChangeRecord& change :
       ChangesOfStream(m_changesByName, component.FirstStreamID, false)) {
    for (const VDB::TWSChangeItemRecord& item : ItemsOfChange(m_itemsByChange, change.ID, false)) {
      if ((item.LockFlags & VDB::kItemCurrent) == 0) continue;
      destination.MirrorItem(component, change, item, ItemAction::kAdd, true, false);
    }
  }
}

void CLockProxy::RemoveComponentLocks(const VRO::TComponent& component) {
  CLockProxy secondSide(m_view, component.SecondStreamID, m_transaction, component.ID);
  for (const VDB::TWSChangeRecord& change :
       ChangesOfStream(m_changesByName, component.FirstStreamID, false)) {
    for (VDB::TWSChangeItemRecord item : ItemsOfChange(m_itemsByChange, change.ID, false)) {
      if (!item.Path.StartsWith(component.FirstPath)) continue;
      if (item.GetComponentId() == component.ID) {
        if (!m_itemsByChange.GetEqual(item, true)) continue;
        ApplyItemAction(change, item, ItemAction::kDelete, true, false);
      } else {
        secondSide.MirrorItem(component, change, item, ItemAction::kDelete, true, false);
      }
    }
  }
}

}  // namespace KORVAN::VSO
