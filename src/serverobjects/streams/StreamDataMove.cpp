// The item target's requests that change items. Add, modify and delete run the operations of
// StreamDataChanges.cpp on the target's view; they live apart from those operations so that
// code using the operations alone does not link the target.
//
// A move (request 5) re-parents an item with its subtree in one transaction (m_transaction):
// every moved record takes ProjectID and VersionID from its new parent, gets a history entry
// and moves its statistics. When the stream the items live in changes, an item stream that was
// branched from the old parent's stream is replaced by one branched from the new parent's, with
// a merge path (type 1) from the replaced stream to the new one; the old parent-to-item path is
// deleted. Each replacement is remembered (m_movedFromParentStreams, m_movedOldStreams,
// m_movedNewStreams, index by index) so that after the commit the changes made in the replaced
// streams are handed to the new ones as merge-path changes (CarryOverChanges).
//
// A replaced stream must be in the user's sight, and its old merge path his to drop (W0456
// refuses the move otherwise): its changes go into a stream he sees.
//
// An item whose subtree holds a closed item that would have to follow a stream change cannot
// move: it is copied under the new parent instead, its open children follow the copy, and the
// item stays behind, completed.
//
// Invariant: the parent chain has no cycle. A new parent inside the moved item's own subtree is
// refused, because every upward walk (the stream lookups, the item paths, the parent checks)
// relies on the chain ending at the root.

#include <algorithm>
#include <set>
#include <vector>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "serverobjects/streams/ProjectItemLookups.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/EBaseException.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace Event = VSM::Event;
using MoveRecord = VDB::TStreamDataRecord;

namespace {

constexpr std::uint32_t kMoveTransactionTimeout = 60000;
constexpr std::uint16_t kMergePathTypeMoved = 1;
// Statistics counters of items moved out of a version: features and tasks, each once more for
// items still in the version they were raised in.
constexpr std::uint32_t kStatsFeatureMovedOut = 12;
constexpr std::uint32_t kStatsFeatureMovedOutRaised = 6;
constexpr std::uint32_t kStatsTaskMovedOut = 24;
constexpr std::uint32_t kStatsTaskMovedOutRaised = 18;

bool TypeFlag(std::uint32_t type, std::uint32_t flag) {
  return (VRO::GetStreamDataType(type).Flags & flag) != 0;
}
bool TypeLink(std::uint32_t type, std::uint32_t link) {
  return (VRO::GetStreamDataType(type).LinkMask & link) != 0;
}

std::vector<MoveRecord> ChildrenOf(VDB::CIterator& children, std::uint32_t parent) {
  MoveRecord child;
  child.ParentID = parent;
  children.SetKeyFilter(child, 1, VDB::KeyFilterMode::Prefix);
  std::vector<MoveRecord> rows;
  for (bool found = children.GetFirst(child); found && child.ParentID == parent;
       found = children.GetNext(child))
    rows.push_back(child);
  return rows;
}

// Whether `candidate` is `item` or lies below it: the walk up from the candidate meets the item.
// A chain that already loops (damaged data) counts as inside, so it is never extended.
bool IsInSubtree(std::uint32_t candidate, std::uint32_t item, VDB::CIterator& items) {
  std::set<std::uint32_t> seen;
  for (std::uint32_t id = candidate; id != 0;) {
    if (id == item || !seen.insert(id).second) return true;
    MoveRecord record(id);
    if (!items.GetEqual(record)) return false;
    id = record.ParentID;
  }
  return false;
}

}  // namespace

std::uint8_t CStreamDataEnum::Add(VRO::TStreamData& item) { return AddProjectItem(m_view, item); }

std::uint8_t CStreamDataEnum::Modify(VRO::TStreamData& item) {
  return ModifyProjectItem(m_view, item);
}

std::uint8_t CStreamDataEnum::Delete(std::uint32_t id) { return DeleteProjectItem(m_view, id); }

void CStreamDataEnum::EndMoveTransaction() {
  m_itemIterator.Close();
  // Rolls back what was not committed; the streams a failed move made (and the configuration
  // it advanced) go with the transaction's layer of the caches.
  m_transaction.reset();
}

std::uint8_t CStreamDataEnum::Move(std::uint32_t itemId, std::uint32_t newParentId) {
  m_movedFromParentStreams.RemoveAll();
  m_movedOldStreams.RemoveAll();
  m_movedNewStreams.RemoveAll();
  std::uint8_t result = 1;
  try {
    result = MoveInTransaction(itemId, newParentId);
  } catch (const EBaseException& e) {
    m_view.ReportEvent(Event::E0492, std::to_string(itemId), e.GetMessageText());
    result = 1;
  }
  if (m_transaction) EndMoveTransaction();
  return result == 0 ? CarryOverChanges() : result;
}

std::uint8_t CStreamDataEnum::MoveInTransaction(std::uint32_t itemId, std::uint32_t newParentId) {
  VSM::CRepository& repository = m_view.GetRepository();
  m_transaction =
      std::make_unique<VDB::CTransaction>(*repository.GetDatabase(), kMoveTransactionTimeout);
  m_itemIterator.Open(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID,
                      m_transaction.get());
  VDB::CIterator children(repository.GetStreamDataTable(),
                          VDB::CStreamDataTable::kIndexParentPriority, m_transaction.get());
  VDB::CIterator history(repository.GetStreamDataHistoryTable(), 0, m_transaction.get());
  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID,
                         m_transaction.get());

  MoveRecord record(itemId);
  // An item out of the user's sight is one that is not there (a new parent out of it is
  // refused as a missing one by CheckItemParent).
  if (!m_itemIterator.GetEqual(record) || !m_sight.MaySeeItem(record)) {
    m_view.ReportEvent(Event::E0491, std::to_string(itemId));
    return 1;
  }
  VRO::TStreamData item(record);
  if (record.ParentID == newParentId) {
    m_view.ReportEvent(Event::W0460, item.GetTypeName(), item.Name);
    return 1;
  }
  const std::uint32_t oldParentId = record.ParentID;
  record.ParentID = newParentId;
  if (!item.Assign(record)) {
    m_view.ReportEvent(Event::E0548, std::to_string(itemId));
    return 1;
  }
  if (!GetSessionItemUser(m_view).IsAllowed(item.Type, item.OwnerID, VRO::kActionMove)) {
    m_view.ReportEvent(Event::W0456, item.GetTypeName(), item.Name);
    return 1;
  }
  VRO::TStreamData parent;
  if (!CheckItemParent(m_view, item, parent, m_itemIterator) ||
      IsInSubtree(newParentId, itemId, m_itemIterator)) {
    m_view.ReportEvent(Event::W0418, item.Name, parent.GetTypeName());
    return 1;
  }
  if (!parent.IsOpenState()) {
    m_view.ReportEvent(Event::W0467, item.Name, parent.GetTypeName(), parent.Name,
                       parent.GetStateName());
    return 1;
  }
  std::uint32_t oldStream = 0;
  MoveRecord oldParent(oldParentId);
  if (oldParentId != 0 && m_itemIterator.GetEqual(oldParent))
    oldStream = GetItemStream(VRO::TStreamData(oldParent), m_itemIterator);
  const std::uint32_t newStream = parent.ID != 0 ? GetItemStream(parent, m_itemIterator) : 0;

  const bool moved = MoveItem(history, children, streams, item, parent, oldStream, newStream);
  children.Close();
  history.Close();
  streams.Close();
  if (!moved) return 1;
  m_itemIterator.Close();
  m_transaction->Commit();
  m_transaction.reset();
  return 0;
}

bool CStreamDataEnum::CanMoveSubtree(VDB::CIterator& children, VDB::CIterator& streams,
                                     const VRO::TStreamData& item, std::uint32_t oldStream,
                                     std::uint32_t newStream) {
  if (oldStream != newStream && !item.IsOpenState()) return false;
  if (TypeFlag(item.Type, VRO::kTypeNoSubtreeTest) ||
      (TypeLink(item.Type, VRO::kLinkOwnStream) && item.StreamID != 0))
    return true;
  for (const MoveRecord& child : ChildrenOf(children, item.ID))
    if (!CanMoveSubtree(children, streams, VRO::TStreamData(child), oldStream, newStream))
      return false;
  return true;
}

void CStreamDataEnum::CountMove(const MoveRecord& stored, const MoveRecord& moved) {
  VSM::CRepository& repository = m_view.GetRepository();
  repository.UpdateStreamDataStats(*m_transaction,
                                   static_cast<std::uint32_t>(stored.GetStatsCategory()),
                                   stored.ProjectID, stored.VersionID, -1);
  repository.UpdateStreamDataStats(*m_transaction,
                                   static_cast<std::uint32_t>(moved.GetStatsCategory()),
                                   moved.ProjectID, moved.VersionID, +1);
  if (stored.Type != MoveRecord::kTypeFeature && stored.Type != MoveRecord::kTypeTask) return;
  const bool raised = stored.VersionID != 0 && stored.VersionID == stored.GetUInt32Prop3();
  const bool feature = stored.Type == MoveRecord::kTypeFeature;
  const std::uint32_t counter = feature
                                    ? (raised ? kStatsFeatureMovedOutRaised : kStatsFeatureMovedOut)
                                    : (raised ? kStatsTaskMovedOutRaised : kStatsTaskMovedOut);
  repository.UpdateStreamDataStats(*m_transaction, counter, stored.ProjectID, stored.VersionID, +1);
}

bool CStreamDataEnum::MoveItem(VDB::CIterator& history, VDB::CIterator& children,
                               VDB::CIterator& streams, VRO::TStreamData& item,
                               const VRO::TStreamData& newParent, std::uint32_t oldStream,
                               std::uint32_t newStream) {
  if (!CanMoveSubtree(children, streams, item, oldStream, newStream)) {
    MoveRecord copy;
    item.ToRecord(copy, 0);
    return CopyMoveItem(history, children, streams, copy, newParent, oldStream, newStream);
  }
  item.SetParent(newParent, m_itemIterator);
  MoveRecord record;
  item.ToRecord(record, 0);
  MoveRecord stored(item.ID);
  if (!m_itemIterator.GetEqual(stored, true)) return false;
  // A task stays counted from the version it was raised in only while it stays in that version.
  item.ToRecord(record, record.VersionID == stored.VersionID ? stored.GetUInt32Prop3() : 0);
  m_itemIterator.Update(record);
  CountMove(stored, record);
  VDB::TStreamDataHistoryRecord entry =
      VRO::MakeStreamDataHistory(record, m_view.GetUser().ID, stored);
  history.Add(entry);
  std::uint32_t childOld = 0;
  std::uint32_t childNew = 0;
  if (!FollowStreamChange(streams, item, oldStream, newStream, childOld, childNew)) return false;
  if (TypeFlag(item.Type, VRO::kTypeNoSubtreeTest)) return true;
  return MoveChildren(children, history, streams, item, childOld, childNew);
}

bool CStreamDataEnum::FollowStreamChange(VDB::CIterator& streams, VRO::TStreamData& item,
                                         std::uint32_t oldStream, std::uint32_t newStream,
                                         std::uint32_t& childOld, std::uint32_t& childNew) {
  if (item.StreamID == 0) {
    childOld = item.CreateFromID != 0 ? item.CreateFromID : oldStream;
    childNew = item.CreateFromID != 0 ? item.CreateFromID : newStream;
    return true;
  }
  childOld = childNew = item.StreamID;
  if (oldStream == newStream) return true;
  VDB::TStreamRecord stream;
  stream.ID = item.StreamID;
  if (!streams.GetEqual(stream)) return false;
  // Not branched from the old parent's stream (or from no stream at all): it stays.
  if (stream.BaseStreams.GetCount() == 0 || stream.BaseStreams[0] != oldStream) return true;

  const std::uint32_t replaced = item.StreamID;
  VDB::CIterator paths(m_view.GetRepository().GetMergePathTable(),
                       VDB::CMergePathTable::kIndexSrcDst, m_transaction.get());
  VDB::TMergePathRecord old;
  old.SrcStreamID = oldStream;
  old.DstStreamID = replaced;
  const bool oldPath = paths.GetEqual(old, true);
  // The replaced stream's changes are carried into the new one, and its merge path from the old
  // parent's stream is dropped: the user must see it, and may drop that path only as the merge
  // path list would let him.
  if (!m_view.HoldsStreamRights(replaced, 0) ||
      (oldPath && !m_view.MayRouteMerges(oldStream, replaced))) {
    m_view.ReportEvent(Event::W0456, item.GetTypeName(), item.Name);
    return false;
  }
  item.CreateNewStream = true;
  item.StreamID = 0;
  m_workRecord = MoveRecord(item.ProjectID);
  if (!m_itemIterator.GetEqual(m_workRecord)) return false;
  std::uint32_t created = 0;
  if (CreateItemStream(item, m_itemIterator, m_view, m_streamProxy, *m_transaction, created, 0) !=
      0)
    return false;
  item.StreamID = created;
  childNew = created;

  VDB::TMergePathRecord path;
  path.SrcStreamID = replaced;
  path.DstStreamID = created;
  path.Type = kMergePathTypeMoved;
  paths.Add(path);
  old.SrcStreamID = oldStream;
  old.DstStreamID = replaced;
  if (oldPath && paths.GetEqual(old, true)) paths.Delete(old);
  m_movedFromParentStreams.Add(oldStream);
  m_movedOldStreams.Add(replaced);
  m_movedNewStreams.Add(created);
  return true;
}

bool CStreamDataEnum::MoveChildren(VDB::CIterator& children, VDB::CIterator& history,
                                   VDB::CIterator& streams, const VRO::TStreamData& parent,
                                   std::uint32_t oldStream, std::uint32_t newStream) {
  struct TPending {
    VRO::TStreamData Child;
    std::uint32_t Old;
    std::uint32_t New;
  };
  std::vector<TPending> below;
  for (const MoveRecord& stored : ChildrenOf(children, parent.ID)) {
    VRO::TStreamData child(stored);
    child.SetParent(parent, m_itemIterator);
    MoveRecord record;
    child.ToRecord(record, 0);
    VDB::TStreamDataHistoryRecord entry =
        VRO::MakeStreamDataHistory(record, m_view.GetUser().ID, stored);
    std::uint32_t flags = 0;
    entry.Props.GetUInt32(VRO::kHistoryPropChangeFlags, flags);
    if (flags != 0) {
      MoveRecord locked(child.ID);
      if (m_itemIterator.GetEqual(locked, true)) {
        history.Add(entry);
        child.ToRecord(record, record.VersionID == locked.VersionID ? locked.GetUInt32Prop3() : 0);
        m_itemIterator.Update(record);
      }
    }
    std::uint32_t childOld = 0;
    std::uint32_t childNew = 0;
    if (!FollowStreamChange(streams, child, oldStream, newStream, childOld, childNew)) return false;
    CountMove(stored, record);
    if (!TypeFlag(child.Type, VRO::kTypeNoSubtreeTest))
      below.push_back({child, childOld, childNew});
  }
  for (const TPending& pending : below)
    if (!MoveChildren(children, history, streams, pending.Child, pending.Old, pending.New))
      return false;
  return true;
}

bool CStreamDataEnum::CopyMoveItem(VDB::CIterator& history, VDB::CIterator& children,
                                   VDB::CIterator& streams, const MoveRecord& itemRecord,
                                   const VRO::TStreamData& newParent, std::uint32_t oldStream,
                                   std::uint32_t newStream) {
  VRO::TStreamData copy(itemRecord);
  copy.SetParent(newParent, m_itemIterator);
  copy.ID = 0;
  MoveRecord record;
  copy.ToRecord(record, copy.VersionID);
  record.SetTimeProp2(VRO::StreamDataHistoryDate());  // the fixed date of copies
  m_itemIterator.Add(record);
  copy.ID = record.ID;
  m_view.GetRepository().UpdateStreamDataStats(
      *m_transaction, static_cast<std::uint32_t>(record.GetStatsCategory()), record.ProjectID,
      record.VersionID, -1);
  VDB::TStreamDataHistoryRecord created =
      VRO::MakeStreamDataHistory(record, m_view.GetUser().ID, MoveRecord());
  VRO::SetLinkedItem(created, itemRecord.ID);
  history.Add(created);
  std::uint32_t childOld = 0;
  std::uint32_t childNew = 0;
  if (!FollowStreamChange(streams, copy, oldStream, newStream, childOld, childNew)) return false;

  std::vector<MoveRecord> follow;
  std::vector<MoveRecord> openTasks;
  for (const MoveRecord& child : ChildrenOf(children, itemRecord.ID)) {
    if (!TypeFlag(child.Type, VRO::kTypeNoSubtreeTest) || TypeLink(child.Type, VRO::kLinkOwnStream))
      follow.push_back(child);
    else if (VRO::TStreamData(child).IsOpenState())
      openTasks.push_back(child);
  }
  for (const MoveRecord& child : follow) {
    VRO::TStreamData value(child);
    if (!MoveItem(history, children, streams, value, copy, childOld, childNew)) return false;
  }
  for (const MoveRecord& child : openTasks) {
    VRO::TStreamData value(child);
    value.SetParent(copy, m_itemIterator);
    MoveRecord moved;
    MoveRecord stored(child.ID);
    if (!m_itemIterator.GetEqual(stored, true)) continue;
    value.ToRecord(moved, stored.GetUInt32Prop3());
    VDB::TStreamDataHistoryRecord entry =
        VRO::MakeStreamDataHistory(moved, m_view.GetUser().ID, stored);
    history.Add(entry);
    m_itemIterator.Update(moved);
  }
  MoveRecord left(itemRecord.ID);
  if (m_itemIterator.GetEqual(left, true)) {
    MoveRecord completed = left;
    completed.State = MoveRecord::kStateCompleted;
    VDB::TStreamDataHistoryRecord entry =
        VRO::MakeStreamDataHistory(completed, m_view.GetUser().ID, left);
    VRO::SetLinkedItem(entry, copy.ID);
    history.Add(entry);
    m_itemIterator.Update(completed);
  }
  return true;
}

std::uint8_t CStreamDataEnum::CarryOverChanges() {
  VSM::CRepository& repository = m_view.GetRepository();
  std::uint8_t result = 0;
  CArray<TMergePathChangeEntry> entries;
  for (std::int32_t i = 0; i < m_movedOldStreams.GetCount(); ++i) {
    try {
      VDB::TStreamRecord replaced;
      VDB::TStreamRecord fromParent;
      if (!repository.FindStream(m_movedOldStreams[i], replaced) ||
          !repository.FindStream(m_movedFromParentStreams[i], fromParent))
        continue;
      VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexStreamRefNo);
      VDB::TChangeRecord change;
      change.StreamID = replaced.ID;
      changes.SetKeyFilter(change, 1, VDB::KeyFilterMode::Prefix);
      for (bool found = changes.GetFirst(change); found && change.StreamID == replaced.ID;
           found = changes.GetNext(change)) {
        // The change that made the stream is in the new one from the start.
        if (change.RefNo == replaced.BaseChangeRefNo + 1) continue;
        bool partial = false;
        const bool visible = m_view.IsChangeInStream(change, fromParent, partial, nullptr, true);
        TMergePathChangeEntry entry;
        entry.SrcStreamID = replaced.ID;
        entry.DstStreamID = m_movedNewStreams[i];
        entry.ChangeID = change.ChangeID;
        entry.RefNo = change.RefNo;
        entry.Description = change.Description;
        entry.AutoMerge = !visible;
        entries.Add(entry);
      }
    } catch (const EBaseException&) {
      result = 3;
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const TMergePathChangeEntry& a, const TMergePathChangeEntry& b) {
              return a.RefNo < b.RefNo;
            });
  for (const TMergePathChangeEntry& entry : entries) {
    try {
      if (!entry.AutoMerge) {
        SetMergePathChangeState(entry, m_view, MergePathChangeState::kNotAffected, nullptr);
        continue;
      }
      if (HasPendingMergePathChange(repository, entry.SrcStreamID, entry.DstStreamID, nullptr)) {
        SetMergePathChangeState(entry, m_view, MergePathChangeState::kPending, nullptr);
        continue;
      }
      // The change is merged into the new stream at once; one the quick merge cannot bring is
      // left pending on the path, as any pending change, so the move stands with 0 either way.
      AutoMergeChange(m_view, m_view.GetClientConnection(), entry);
    } catch (const EBaseException&) {
      result = 3;
    }
  }
  return result;
}

}  // namespace KORVAN::VSO
