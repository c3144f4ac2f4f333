// The merge processor's expansion of the chosen changes into file and folder work: the change
// list of the change modes, the issue list of the issue mode, and each change's items.
//
// Change item properties read here:
//   0  u8   the item is to be taken as an add (an edit that brought a file back)
//   1  u32  big-endian: the file revision the item replaced (rollback brings it back)
//   2  u32  big-endian: the file revision the item made

#include <vector>

#include "repository/CRepository.h"
#include "serverobjects/merge/CMergeProcessor.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/ReadRights.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/IssueHistoryTables.h"

namespace KORVAN::VSO {

namespace {

enum ItemType : std::uint16_t {
  kItemFileAdded = 0,
  kItemFileEdited = 1,
  kItemFolderAdded = 2,
  kItemFileDeleted = 3,
  kItemFolderDeleted = 4,
};

constexpr std::uint16_t kPropTakeAsAdd = 0;
constexpr std::uint16_t kPropReplacedRevision = 1;

bool IsTakenAsAdd(const VDB::TChangeItemRecord& item) {
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  return item.Props.FindProperty(kPropTakeAsAdd, value, length) && length >= 1 && value[0] != 0;
}

}  // namespace

void CMergeProcessor::ListChanges() {
  const std::vector<VDB::TChangeRecord> changes = SelectedChanges(m_sourceStream.ID);
  // Last-first to the front, so that they come out in ascending order.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    auto* action = new TMergeAction(TMergeAction::kChange);
    action->StreamID = it->StreamID;
    action->Number = it->RefNo;
    m_queues.PushFront(action);
  }
}

void CMergeProcessor::ListIssues() {
  for (std::int32_t i = 0; i < IssueIDs.GetCount(); ++i) {
    auto* action = new TMergeAction(TMergeAction::kIssue);
    action->Number = IssueIDs[i];
    m_queues.PushFront(action);
  }
  m_postedChanges.RemoveAll();
}

void CMergeProcessor::IssueChanges(const TMergeAction& issue) {
  VDB::CIterator history(m_view.GetRepository().GetIssueHistoryTable(),
                         VDB::CIssueHistoryTable::kIndexIssueID, m_transaction);
  VDB::TIssueHistoryRecord record;
  record.IssueID = issue.Number;
  history.SetKeyFilter(record, 1, VDB::KeyFilterMode::Prefix);
  for (bool more = history.GetFirst(record); more; more = history.GetNext(record)) {
    if (record.ChangeRef == 0 || m_postedChanges.Contains(record.ChangeRef)) continue;
    auto* action = new TMergeAction(TMergeAction::kChange);
    action->Number = record.ChangeRef;
    m_queues.PushFront(action);
    m_postedChanges.Add(record.ChangeRef);
  }
}

VCM::CFilePath CMergeProcessor::ItemDestination(const VDB::TChangeItemRecord& item) {
  if (const TMergeAction* pending = PendingFor(item.FileID)) return pending->TargetPath;
  return MapToTarget(Rollback && item.RenamePath.GetCount() != 0 ? item.RenamePath : item.Path);
}

VCM::CFilePath CMergeProcessor::MapToTarget(const VCM::CFilePath& path) const {
  VCM::CFilePath destination;
  for (std::int32_t i = 0; i < m_sourcePaths.GetCount(); ++i) {
    VCM::CFilePath tail;
    if (!path.StartsWith(m_sourcePaths[i], &tail) || !PathPassesFilters(path)) continue;
    destination = m_targetPaths[i];
    destination.AppendPath(tail);
  }
  return destination;
}

void CMergeProcessor::MergeChange(const TMergeAction& action) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo,
                         m_transaction);
  VDB::TChangeRecord change;
  change.RefNo = action.Number;
  if (!changes.GetEqual(change)) return;
  // A change of a stream the user may not see (an issue's change may be anywhere): he is told
  // that part of the merge needs rights he lacks, and nothing of where.
  if (IsHiddenStream(m_view, change.StreamID)) {
    PostNoPermission(m_targetStreamId, VCM::CFilePath(), true);
    return;
  }
  VDB::CIterator items(repository.GetChangeItemTable(), 0, m_transaction);
  VDB::TChangeItemRecord item;
  item.ChangeID = change.ID;
  items.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
  for (bool more = items.GetFirst(item); more; more = items.GetNext(item)) {
    if (item.Type > kItemFolderDeleted) continue;
    const VCM::CFilePath destination = ItemDestination(item);
    if (destination.GetCount() == 0) continue;
    if (!MayMergeItem(change, item, destination)) continue;
    if (Rollback)
      ItemToRollbackAction(change, item, destination);
    else
      ItemToAction(change, item, destination);
  }
}

bool CMergeProcessor::MayMergeItem(const VDB::TChangeRecord& change,
                                   const VDB::TChangeItemRecord& item,
                                   const VCM::CFilePath& destination) {
  const bool folder = item.Type == kItemFolderAdded || item.Type == kItemFolderDeleted;
  if (!MayReadChangeItem(m_view, change.StreamID, item, item.FileID)) {
    const bool renameDenied =
        MayReadPath(m_view, change.StreamID, item.Path, folder) && item.RenamePath.GetCount() != 0;
    PostNoPermission(change.StreamID, renameDenied ? item.RenamePath : item.Path, folder);
    return false;
  }
  // The places the item takes in the destination: where the folder pairs put its path, and
  // its new path after a rename. The notice names the source path, which the user may read.
  VCM::CFilePath renamed;
  if (item.RenamePath.GetCount() != 0) renamed = MapToTarget(item.RenamePath);
  if (!MayReadPath(m_view, m_targetStreamId, destination, folder) ||
      (renamed.GetCount() != 0 && !MayReadPath(m_view, m_targetStreamId, renamed, folder))) {
    PostNoPermission(change.StreamID, item.Path, folder);
    return false;
  }
  return true;
}

void CMergeProcessor::ItemToAction(const VDB::TChangeRecord& change,
                                   const VDB::TChangeItemRecord& item,
                                   const VCM::CFilePath& destination) {
  std::int32_t type = TMergeAction::kItemAdd;
  switch (item.Type) {
    case kItemFileAdded: break;
    case kItemFileEdited:
      type = IsTakenAsAdd(item) ? TMergeAction::kItemAdd : TMergeAction::kItemEdit;
      break;
    case kItemFolderAdded: type = TMergeAction::kCreateFolder; break;
    case kItemFileDeleted: type = TMergeAction::kItemDelete; break;
    default: type = TMergeAction::kDeleteFolder; break;
  }
  const bool renamed = item.Type == kItemFileEdited && item.RenamePath.GetCount() != 0;
  auto* action =
      new TMergeAction(type, change.StreamID, renamed ? item.RenamePath : item.Path, destination);
  action->Revision = item.GetUIntProp2();
  action->Integrations = item.PartialIntegs;
  action->MIMETypeChanged = item.MIMEType.empty() ? 0 : 1;
  if (renamed) action->RenamePath = item.RenamePath;
  m_queues.PushBack(action);
}

void CMergeProcessor::ItemToRollbackAction(const VDB::TChangeRecord& change,
                                           const VDB::TChangeItemRecord& item,
                                           const VCM::CFilePath& destination) {
  std::int32_t type = TMergeAction::kItemDelete;
  switch (item.Type) {
    case kItemFileAdded: break;
    case kItemFileEdited:
      type = IsTakenAsAdd(item) ? TMergeAction::kItemDelete : TMergeAction::kItemEdit;
      break;
    case kItemFileDeleted: type = TMergeAction::kItemEdit; break;
    default:
      // Folders are neither re-created nor removed by a rollback.
      return;
  }
  auto* action = new TMergeAction(type, change.StreamID, item.Path, destination);
  std::uint32_t replaced = 0;
  action->Revision =
      item.Props.GetUInt32(kPropReplacedRevision, replaced) && replaced != 0 ? replaced : 1;
  action->MIMETypeChanged = item.MIMEType.empty() ? 0 : 1;
  // Undoing a rename brings the old name back.
  if (item.Type == kItemFileEdited && item.RenamePath.GetCount() != 0)
    action->RenamePath = item.Path;
  m_queues.PushBack(action);
}

}  // namespace KORVAN::VSO
