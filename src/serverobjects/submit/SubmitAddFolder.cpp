// The submit sequence: adding a folder, and the folder bookkeeping the adds share.
//
// A folder add is one call (no data phase). It classifies the name in the parent's revision:
//   exists     SubFolders holds it: the existing id is the answer (or FolderExists)
//   reinstate  DeletedSubFolders holds it: the same folder id moves back to SubFolders; no new
//              folder record and no new folder revision
//   new        otherwise: a new folder record (mode 2: the review made it, its id is clientRef)
//              and the folder's revision 1, which lists the pending adds that wait for it
// A parent that does not exist yet (a folder added later in the same change) leaves the folder
// pending: its change item has FolderID 0 until the parent is added.
//
// Folder revisions of a change: a folder gets at most one revision per change. The first add
// into it writes the next revision of the stream's line; a folder the stream still sees
// through a base stream first gets this stream's revision 1 (the inherited content, as of the
// stream's creation, deleted lists emptied) and then revision 2. Later adds of the same change
// update that revision.

#include <string>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/submit/SubmitItemFormat.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"

namespace KORVAN::VSO {

namespace {

// Folder access right of adding a folder.
constexpr std::uint32_t kRightAddFolder = 0x40;
// Property 0 of a review item: the client's reference, u32.
constexpr std::uint16_t kReviewItemPropClientRef = 0;

}  // namespace

void CSubmitSequence::NotifyFailure(SubmitFailureKind kind, const VCM::CFilePath& path,
                                    std::uint32_t value, bool isAdd) {
  if (Handler == nullptr) return;
  TSubmitFailure failure;
  failure.Kind = kind;
  failure.Path = path;
  failure.Value = value;
  failure.IsAdd = isAdd;
  Handler->OnFailure(failure);
}

bool CSubmitSequence::CheckNewName(const VCM::CFilePath& path) {
  if (path.IsValidItemPath()) return true;
  // The parent-folder answer: the client learns which path could not be made.
  NotifyFailure(SubmitFailureKind::ParentFolderMissing, path);
  return FailItem(VSM::Event::E0399, path.ToWindowsString(), StreamName);
}

std::uint32_t CSubmitSequence::FindParentFolder(const VCM::CFilePath& path,
                                                VDB::TFolderRecord& folder,
                                                VDB::TFolderRevRecord& revision,
                                                TAccessList* access, bool lock) {
  return View->GetFolderRevision(FolderIter, FolderRevIter, folder, revision, path, Stream.ID, 0,
                                 false, lock, false, false, access, FolderPermIter);
}

bool CSubmitSequence::HasFolderRight(const TAccessList& access, std::uint32_t right) const {
  return (GetAccessRights(View->GetUser(), access, Stream) & right) != 0;
}

void CSubmitSequence::NewChangeItem(std::uint16_t type, std::uint32_t folderId,
                                    std::uint32_t fileId, const VCM::CFilePath& path) {
  ChangeItem = VDB::TChangeItemRecord();
  ChangeItem.ChangeID = Change.ID;
  ChangeItem.Item = Change.NextItem++;
  ChangeItem.Type = type;
  ChangeItem.FolderID = folderId;
  ChangeItem.FileID = fileId;
  ChangeItem.Path = path;
}

void CSubmitSequence::NewReviewItem(std::uint16_t type, std::uint32_t folderId,
                                    std::uint32_t fileId, const VCM::CFilePath& path) {
  ReviewItem = VDB::TWSChangeItemRecord();
  ReviewItem.WSChange = ReviewChange.ID;
  ReviewItem.Item = NextReviewItem++;
  ReviewItem.Type = type;
  ReviewItem.LockFlags = SubmitItem::kReviewLockFlags;
  ReviewItem.Stream = ReviewChange.StreamID;
  ReviewItem.Folder = folderId;
  ReviewItem.File = fileId;
  ReviewItem.Path = path;
}

CSubmitSequence::EParentRevision CSubmitSequence::ReviseParentFolder(
    VDB::TFolderRecord& folder, VDB::TFolderRevRecord& revision) {
  if (revision.Stream == Stream.ID && revision.ChangeRef == Change.RefNo) {
    // Already revised in this change: the stored revision takes the listing changed in memory
    // (an assignment keeps the stored record's properties).
    VDB::TFolderRevRecord stored;
    stored.ID = revision.ID;
    stored.Stream = revision.Stream;
    stored.Revision = revision.Revision;
    if (FolderRevIter.GetEqual(stored, true)) {
      stored = revision;
      FolderRevIter.Update(stored);
    }
    return EParentRevision::kRevised;
  }

  View->UpdateFolderInChildStreams(Stream, folder, FolderIter, FolderRevIter);
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  const std::int32_t index = folder.FindStreamHead(Stream, headStream, headRevision);
  VDB::TFolderRecord stored;
  stored.ID = folder.ID;
  if (index < 0 || headStream != Stream.ID) {
    // Inherited: the content the stream saw at its creation becomes its revision 1.
    VDB::TFolderRevRecord base;
    base.ID = revision.ID;
    base.Stream = revision.Stream;
    base.Revision = revision.Revision;
    if (!FolderRevIter.GetEqual(base)) return EParentRevision::kInheritedMissing;
    base.Stream = Stream.ID;
    base.Revision = 1;
    base.DeletedFiles.Clear();
    base.DeletedSubFolders.Clear();
    base.ChangeRef = Stream.GetCreateChangeRefNo();
    base.ChangeItem = 0;
    FolderRevIter.Add(base);
    revision.Stream = Stream.ID;
    revision.Revision = 2;
    revision.DeletedFiles.Clear();
    revision.DeletedSubFolders.Clear();
    revision.ChangeRef = Change.RefNo;
    revision.ChangeItem = 0;
    FolderRevIter.Add(revision);
    if (!FolderIter.GetEqual(stored, true)) return EParentRevision::kInheritedMissing;
    stored.Streams.Add(Stream.ID);
    stored.HeadRevisions.Add(2);
  } else {
    revision.Revision = headRevision + 1;
    revision.ChangeRef = Change.RefNo;
    revision.ChangeItem = 0;
    FolderRevIter.Add(revision);
    if (!FolderIter.GetEqual(stored, true)) return EParentRevision::kOwnMissing;
    stored.HeadRevisions[index] = headRevision + 1;
  }
  FolderIter.Update(stored);
  folder.Streams = stored.Streams;
  folder.HeadRevisions = stored.HeadRevisions;
  return EParentRevision::kRevised;
}

void CSubmitSequence::CompletePendingChildren(const VCM::CFilePath& path, std::uint32_t folderId,
                                              VDB::TFolderRevRecord& revision) {
  const auto complete = [&](CArray<VCM::CFilePath>& paths, CArray<std::uint32_t>& ids,
                            CArray<std::uint32_t>& items, VCM::CDirectoryData& listing) {
    for (std::int32_t i = 0; i < paths.GetCount();) {
      const VCM::CFilePath& pending = paths[i];
      if (pending.GetCount() != path.GetCount() + 1 || !pending.StartsWith(path)) {
        ++i;
        continue;
      }
      listing.Add(pending.GetName(), ids[i]);
      VDB::TChangeItemRecord item;
      item.ChangeID = Change.ID;
      item.Item = items[i];
      if (ChangeItemIter.GetEqual(item, true)) {
        item.FolderID = folderId;
        ChangeItemIter.Update(item);
      }
      paths.RemoveAt(i);
      ids.RemoveAt(i);
      items.RemoveAt(i);
    }
  };
  complete(PendingFilePaths, PendingFileIds, PendingFileItems, revision.Files);
  complete(PendingFolderPaths, PendingFolderIds, PendingFolderItems, revision.SubFolders);
}

bool CSubmitSequence::AddFolder(std::uint32_t clientRef, const VCM::CFilePath& path,
                                std::uint32_t* folderId, bool failIfExists, bool* touched) {
  if (touched != nullptr) *touched = false;
  if (ItemState != kItemIdle) return false;
  if (!CheckNewName(path)) return false;
  try {
    CountMergePathItem(path);
    VDB::TFolderRecord parentFolder;
    VDB::TFolderRevRecord parentRevision;
    TAccessList access;
    const std::uint32_t parent = FindParentFolder(path, parentFolder, parentRevision, &access);
    const std::string name = path.GetName();
    std::uint32_t id = 0;
    const bool reinstate = parent != 0 && parentRevision.DeletedSubFolders.Find(name, id);
    if (!reinstate && parent != 0 && parentRevision.SubFolders.Find(name, id)) {
      if (failIfExists) {
        NotifyFailure(SubmitFailureKind::FolderExists, path);
        View->ReportEvent(VSM::Event::E0400, path.ToWindowsString(), GetStreamName());
        return false;
      }
      if (folderId != nullptr) *folderId = id;
      return true;
    }

    StartSharedFolderSubmits(path, VCM::CFilePath());
    if (touched != nullptr) *touched = true;
    if (reinstate) {
      parentRevision.DeletedSubFolders.Remove(id);
    } else if (Mode == kModeStoredChange) {
      id = clientRef;
    } else {
      VDB::TFolderRecord folder;
      folder.Streams.Add(Stream.ID);
      folder.HeadRevisions.Add(1);
      FolderIter.Add(folder);
      id = folder.ID;
      if (clientRef != 0 && ShouldNotifyHandler()) Handler->OnFolderAdded(clientRef, id);
    }
    if (parent != 0) parentRevision.SubFolders.Add(name, id);
    if (folderId != nullptr) *folderId = id;

    if (parent != 0 && !HasFolderRight(access, kRightAddFolder)) {
      NotifyFailure(SubmitFailureKind::AddFolderDenied, path);
      View->ReportEvent(VSM::Event::W0139, path.ToWindowsString(), StreamName,
                        Connection != nullptr ? Connection->GetClientUserName() : "");
      return false;
    }

    if (parent != 0) {
      const EParentRevision revised = ReviseParentFolder(parentFolder, parentRevision);
      if (revised != EParentRevision::kRevised) {
        return FailItem(
            revised == EParentRevision::kInheritedMissing ? VSM::Event::E0605 : VSM::Event::E0606,
            path.ToWindowsString(), GetStreamName());
      }
    }

    NewChangeItem(SubmitItem::kFolderAdded, parent, id, path);
    if (!reinstate) {
      VDB::TFolderRevRecord revision;
      revision.ID = id;
      revision.Stream = Stream.ID;
      revision.Revision = 1;
      revision.ChangeRef = Change.RefNo;
      revision.ChangeItem = ChangeItem.Item;
      CompletePendingChildren(path, id, revision);
      FolderRevIter.Add(revision);
    }
    ChangeItem.SetBoolProp0(reinstate);
    ChangeItemIter.Add(ChangeItem);
    if (parent == 0) {
      PendingFolderPaths.Add(path);
      PendingFolderIds.Add(id);
      PendingFolderItems.Add(ChangeItem.Item);
    }
    return true;
  } catch (const EBaseException& error) {
    View->ReportEvent(VSM::Event::E0026, path.ToWindowsString(), StreamName,
                      error.GetMessageText());
    ItemState = kItemFailed;
    if (touched != nullptr) *touched = true;
    return false;
  }
}

bool CSubmitSequence::ReviewAddFolder(std::uint32_t clientRef, const VCM::CFilePath& path,
                                      bool reinstate) {
  if (ItemState != kItemIdle) return false;
  if (!CheckNewName(path)) return false;
  try {
    VDB::TFolderRecord parentFolder;
    VDB::TFolderRevRecord parentRevision;
    TAccessList access;
    const std::uint32_t parent = FindParentFolder(path, parentFolder, parentRevision, &access);
    if (parent != 0 && !HasFolderRight(access, kRightAddFolder)) {
      NotifyFailure(SubmitFailureKind::AddFolderDenied, path);
      return FailItem(VSM::Event::W0110, path.ToWindowsString(),
                        Connection != nullptr ? Connection->GetClientUserName() : "");
    }
    VDB::CIterator folders(View->GetRepository().GetFolderTable(), 0, Transaction);
    VDB::TFolderRecord folder;
    folder.Streams.Add(Stream.ID);
    folder.HeadRevisions.Add(1);
    folders.Add(folder);
    if (clientRef != 0 && ShouldNotifyHandler()) Handler->OnFolderAdded(clientRef, folder.ID);

    NewReviewItem(SubmitItem::kFolderAdded, parent, folder.ID, path);
    ReviewItem.IsReinstate = reinstate;
    ReviewItem.Props.SetUInt32(kReviewItemPropClientRef, clientRef);
    LockProxy->ApplyItemAction(ReviewChange, ReviewItem, ItemAction::kAdd, false, false);
    return true;
  } catch (const EBaseException& error) {
    return FailItem(VSM::Event::E0026, path.ToWindowsString(), StreamName,
                      error.GetMessageText());
  }
}

}  // namespace KORVAN::VSO
