// The submit sequence: deleting files and folders, and the folder revision of a change.
//
// A deleted file keeps its history. The deletion is a new revision of the file that holds the
// last content as a full text; the previous head becomes the reverse delta that rebuilds it
// from that revision (an identical text, so the delta is small), and the folder revision of
// the change moves the name from Files to DeletedFiles. A folder is deleted only when empty
// (deleted files and deleted sub-folders do not count) and moves from SubFolders to
// DeletedSubFolders.
//
// Item state: the checks before the first write leave ItemState at 0, so the driver may go on
// with the next item (the submit still fails through OnSubmitFailed). Once a write has begun
// (`touched`), a failure sets ItemState 3 and every later item fails at once.
//
// Stored content rule: no revision is recorded with 0x2 (full text) or 0x4 (reverse delta)
// unless that content was written. Both write streams are therefore taken before the previous
// head's full text is given up; a store that gives none fails the item with nothing removed.

#include <algorithm>
#include <memory>
#include <string>

#include "platform/DeltaCodec.h"
#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/submit/SubmitItemFormat.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CReadStream.h"
#include "streams/CWriteStream.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

namespace {

using namespace SubmitItem;

// Right bits of file and folder access lists.
constexpr std::uint32_t kRightDeleteFolder = 0x80;
// The previous content is held in memory up to this many bytes; only content shorter than
// this gets a delete delta. Larger files are copied store to store.
constexpr std::uint32_t kDeleteDeltaLimit = 500000;
constexpr std::uint32_t kCopyPiece = 1024;

}  // namespace

// ---- helpers shared by the per-item operations of this file and of the file edit ----

void CSubmitSequence::NotifyOutOfDate(const VCM::CFilePath& path, std::uint32_t clientRevision,
                                      std::uint32_t headRevision) {
  if (Handler == nullptr) return;
  TSubmitFailure failure;
  failure.Kind = SubmitFailureKind::OutOfDate;
  failure.Path = path;
  failure.ClientRevision = clientRevision;
  failure.HeadRevision = headRevision;
  Handler->OnFailure(failure);
}

std::string CSubmitSequence::ClientUserName() const {
  return Connection != nullptr ? Connection->GetClientName() : std::string();
}

std::uint32_t CSubmitSequence::FileRights(std::uint32_t fileId, TAccessList& access) {
  // The file's own list as the stream sees it: the stream's, else its nearest base's.
  ReadOwnFileList(FilePermIter, Stream, fileId, access);
  return GetAccessRights(View->GetUser(), access, Stream);
}

bool CSubmitSequence::MayReadItem(const VCM::CFilePath& path, std::uint32_t fileId) {
  VDB::TFolderRecord folder;
  VDB::TFolderRevRecord revision;
  TAccessList access;
  if (View->GetFolderRevision(FolderIter, FolderRevIter, folder, revision, path, Stream.ID, 0,
                              fileId == 0, false, false, false, &access, FolderPermIter) == 0)
    return false;
  const std::uint32_t rights =
      fileId != 0 ? FileRights(fileId, access) : GetAccessRights(View->GetUser(), access, Stream);
  return (rights & CReposView::kReadRight) != 0;
}

std::uint32_t CSubmitSequence::FolderRights(std::uint32_t folderId, TAccessList& access) {
  ReadFolderPermissions(FolderPermIter, Stream.ID, folderId, access);
  return GetAccessRights(View->GetUser(), access, Stream);
}

bool CSubmitSequence::FindOtherLock(std::uint32_t fileId, const VCM::CFilePath& path,
                                    std::string& holder) {
  const VCM::TIdentity client =
      Connection != nullptr ? Connection->GetClientIdentity() : VCM::TIdentity();
  std::string detail;
  if (LockProxy == nullptr ||
      !LockProxy->FindConflictingLock(fileId, holder, detail, client, WorkspaceIdentity))
    return false;
  if (Handler != nullptr) {
    TSubmitFailure failure;
    failure.Kind = SubmitFailureKind::FileLocked;
    failure.Path = path;
    failure.IsAdd = false;
    failure.LockHolder = holder;
    failure.LockDetail = detail;
    Handler->OnFailure(failure);
  }
  return true;
}

void CSubmitSequence::PrepareFolderRevision(VDB::TFolderRecord& folder,
                                            VDB::TFolderRevRecord& revision,
                                            std::uint32_t changeRef) {
  // The change already has its own revision of this folder.
  if (revision.ChangeRef == changeRef) return;
  View->UpdateFolderInChildStreams(Stream, folder, FolderIter, FolderRevIter);
  FolderIter.GetEqual(folder, true);
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  const std::int32_t index = folder.FindStreamHead(Stream, headStream, headRevision);
  if (index >= 0 && headStream == Stream.ID) {
    revision.Revision += 1;
    revision.ChangeRef = changeRef;
    revision.ChangeItem = 0;
    folder.HeadRevisions[index] = revision.Revision;
  } else {
    // Inherited from a base stream: the stream first gets its own copy of the listing it saw
    // (revision 1, dated at the stream's creation), then the change's revision 2.
    revision.Stream = Stream.ID;
    revision.Revision = 1;
    revision.DeletedSubFolders.Clear();
    revision.DeletedFiles.Clear();
    revision.ChangeRef = Stream.GetCreateChangeRefNo();
    revision.ChangeItem = 0;
    FolderRevIter.Add(revision);
    revision.Revision = 2;
    folder.Streams.Add(Stream.ID);
    folder.HeadRevisions.Add(2);
  }
  FolderIter.Update(folder);
  revision.ChangeRef = changeRef;
  FolderRevIter.Add(revision);
}

// ---- files ----

bool CSubmitSequence::DeleteFile(const VCM::CFilePath& path, std::uint32_t clientRevision,
                                 const CArray<VCM::TIntegration>& integrations, bool* touched) {
  bool written = false;
  if (touched != nullptr) *touched = false;
  if (ItemState != kItemIdle) return false;
  try {
    const bool done = DeleteFileItem(path, clientRevision, integrations, written);
    if (touched != nullptr) *touched = written;
    return done;
  } catch (const EBaseException& error) {
    View->ReportEvent(VSM::Event::E0044, path.ToWindowsString(), StreamName,
                      error.GetMessageText());
    ItemState = kItemFailed;
    if (touched != nullptr) *touched = true;
    return false;
  }
}

bool CSubmitSequence::DeleteFileItem(const VCM::CFilePath& path, std::uint32_t clientRevision,
                                     const CArray<VCM::TIntegration>& integrations, bool& touched) {
  const std::string where = path.ToWindowsString();
  StartSharedFolderSubmits(path, VCM::CFilePath());
  CountMergePathItem(path);

  VDB::TFolderRecord parent;
  VDB::TFolderRevRecord parentRevision;
  TAccessList access;
  const std::uint32_t parentId = FindParentFolder(path, parent, parentRevision, &access);
  if (parentId == 0) {
    NotifyFailure(SubmitFailureKind::ParentFolderMissing, path);
    View->ReportEvent(VSM::Event::E0411, where, StreamName);
    return false;
  }
  const std::string name = path.GetName();
  std::uint32_t fileId = 0;
  if (!parentRevision.Files.Find(name, fileId)) {
    NotifyFailure(SubmitFailureKind::FileMissing, path);
    View->ReportEvent(VSM::Event::E0410, where, StreamName);
    return false;
  }
  VDB::TFileRecord file;
  file.ID = fileId;
  if (!FileIter.GetEqual(file, true)) {
    View->ReportEvent(VSM::Event::E0027, Decimal(fileId), where);
    return false;
  }
  if ((FileRights(fileId, access) & CReposView::kDeleteRight) == 0) {
    NotifyFailure(SubmitFailureKind::DeleteFileDenied, path);
    View->ReportEvent(VSM::Event::W0141, where, StreamName, ClientUserName());
    return false;
  }
  std::string holder;
  if (FindOtherLock(fileId, path, holder)) {
    View->ReportEvent(VSM::Event::E0408, where, StreamName, holder);
    return false;
  }
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (file.FindStreamHead(Stream, headStream, headRevision) < 0) {
    View->ReportEvent(VSM::Event::E0028, where, Decimal(fileId), StreamName);
    return false;
  }
  // A head inherited from a base stream is never out of date here.
  if (clientRevision != 0 && headStream == Stream.ID && clientRevision != headRevision) {
    NotifyOutOfDate(path, clientRevision, headRevision);
    View->ReportEvent(VSM::Event::E0409, where, StreamName);
    return false;
  }

  touched = true;
  PrepareFolderRevision(parent, parentRevision, Change.RefNo);

  VSM::CRepository& repository = View->GetRepository();
  FileRev = VDB::TFileRevRecord();
  FileRev.ID = fileId;
  FileRev.StreamID = headStream;
  FileRev.Revision = headRevision;
  // Seen from a stream whose head is inherited, revision 1 names the inherited head.
  std::unique_ptr<VFH::CReadStream> read = repository.OpenRevisionStream(
      file, Stream, headStream == Stream.ID ? headRevision : 1, FileRevIter);
  if (!read) {
    return FailItem(VSM::Event::E0245, where);
  }
  ScratchData.SetLength(0);
  const bool complete = ScratchData.AppendFromStream(*read, kDeleteDeltaLimit);

  if (!FileRevIter.GetEqual(FileRev, true)) {
    return FailItem(VSM::Event::E0133, Decimal(headRevision), Decimal(fileId), where, StreamName);
  }
  if (headStream != Stream.ID) {
    // The stream first gets a revision 1 of its own: the content it saw at its branch point.
    FileRev.Integrations.RemoveAll();
    VCM::TIntegration base;
    base.Stream = headStream;
    base.File = fileId;
    base.BaseRevision = headRevision;
    FileRev.Integrations.Add(base);
    const VDB::TFileRevRecord source = FileRev;
    FileRev.StreamID = Stream.ID;
    FileRev.Revision = 1;
    if (!FastCopyRevision(source)) return false;
    FileRev.ChangeRef = Stream.GetCreateChangeRefNo();
    FileRev.ChangeItem = 0;
    FileRevIter.Add(FileRev);
    // Read back for update: the revision may turn into a delta below.
    VDB::TFileRevRecord added = FileRev;
    FileRevIter.GetEqual(added, true);
    file.Streams.Add(Stream.ID);
    file.HeadRevisions.Add(1);
  }
  View->UpdateFileInChildStreams(Stream, file, FileIter, FileRevIter, false);

  // The new revision, and the write streams of its text and of the delete delta, before the
  // previous head gives anything up.
  VDB::TFileRevRecord deleted = FileRev;
  deleted.Revision = FileRev.Revision + 1;
  deleted.Options = repository.GetRevisionStoreOptions() | kRevFullText;
  deleted.ChangeRef = Change.RefNo;
  deleted.ChangeItem = Change.NextItem;
  deleted.Integrations = integrations;

  const bool makeDelta = complete && ScratchData.GetLength() < kDeleteDeltaLimit;
  TKitBlock delta;
  if (makeDelta) {
    const int code = Platform::zd_compress1(ScratchData.GetData(), ScratchData.GetLength(),
                                            ScratchData.GetData(), ScratchData.GetLength(),
                                            &delta.Bytes, &delta.Length);
    if (code != Platform::kDeltaOk) {
      return FailItem(VSM::Event::E0246, where);
    }
  }
  std::unique_ptr<VFH::CWriteStream> text =
      repository.CreateRevisionWriteStream(Transaction, deleted, false, false);
  std::unique_ptr<VFH::CWriteStream> reverse;
  if (text && makeDelta)
    reverse = repository.CreateRevisionWriteStream(Transaction, FileRev, true, false);
  if (!text || (makeDelta && !reverse)) {
    return FailItem(VSM::Event::E0023, where, StreamName);
  }

  if (makeDelta) {
    read.reset();
    reverse->Write(delta.Bytes, static_cast<std::uint32_t>(delta.Length));
    reverse->Close();
    if ((FileRev.Options & kRevFullText) != 0) {
      // Opening the full-text store under the key and aborting removes the stored text.
      std::unique_ptr<VFH::CWriteStream> drop =
          repository.CreateRevisionWriteStream(Transaction, FileRev, false, false);
      if (drop) drop->Abort();
      FileRev.Options &= ~kRevFullText;
    }
    FileRev.Options |= kRevReverseDelta;
  }
  FileRevIter.Update(FileRev);

  if (complete) {
    text->Write(ScratchData.GetData(), ScratchData.GetLength());
  } else {
    read->Rewind();
    std::uint8_t piece[kCopyPiece];
    for (std::uint32_t n; (n = read->Read(piece, kCopyPiece)) > 0;) text->Write(piece, n);
    read.reset();
  }
  text->Close();
  FileRev = deleted;
  FileRevIter.Add(FileRev);
  ScratchData.SetLength(0);

  std::int32_t index = file.FindStreamHead(Stream, headStream, headRevision);
  if (index < 0 || headStream != Stream.ID) {
    return FailItem(VSM::Event::E0132, where, Decimal(fileId), StreamName);
  }
  file.HeadRevisions[index] = FileRev.Revision;
  FileIter.Update(file);

  if (FolderRevIter.GetEqual(parentRevision, true)) {
    parentRevision.Files.Remove(fileId);
    parentRevision.DeletedFiles.Add(name, fileId);
    FolderRevIter.Update(parentRevision);
  }

  NewChangeItem(kFileDeleted, parentId, fileId, path);
  ChangeItem.PartialIntegs = integrations;
  ChangeItem.Props.SetUInt32(kPropBaseRevision, FileRev.Revision - 1);
  ChangeItem.Props.SetUInt32(kPropNewRevision, FileRev.Revision);
  RecordIntegrations(ChangeItem.PartialIntegs);
  ChangeItemIter.Add(ChangeItem);
  ++FileItemCount;
  return true;
}

bool CSubmitSequence::ReviewDeleteFile(const VCM::CFilePath& path, std::uint32_t clientRevision,
                                       const CArray<VCM::TIntegration>& integrations) {
  if (ItemState != kItemIdle) return false;
  const std::string where = path.ToWindowsString();
  try {
    VDB::TFolderRecord parent;
    VDB::TFolderRevRecord parentRevision;
    TAccessList access;
    const std::uint32_t parentId = FindParentFolder(path, parent, parentRevision, &access, true);
    if (parentId == 0) {
      NotifyFailure(SubmitFailureKind::ParentFolderMissing, path);
      return FailItem(VSM::Event::E0414, where, StreamName);
    }
    std::uint32_t fileId = 0;
    if (!parentRevision.Files.Find(path.GetName(), fileId)) {
      NotifyFailure(SubmitFailureKind::FileMissing, path);
      return FailItem(VSM::Event::E0413, where, StreamName);
    }
    VDB::TFileRecord file;
    file.ID = fileId;
    if (!FileIter.GetEqual(file, true)) {
      return FailItem(VSM::Event::E0212, Decimal(fileId), where);
    }
    if ((FileRights(fileId, access) & CReposView::kDeleteRight) == 0) {
      NotifyFailure(SubmitFailureKind::DeleteFileDenied, path);
      View->ReportEvent(VSM::Event::W0119, where, ClientUserName());
      return false;
    }
    std::uint32_t headStream = 0;
    std::uint32_t headRevision = 0;
    if (file.FindStreamHead(Stream, headStream, headRevision) < 0) {
      return FailItem(VSM::Event::E0201, where, Decimal(fileId), StreamName);
    }
    std::string holder;
    if (FindOtherLock(fileId, path, holder)) {
      return FailItem(VSM::Event::E0412, where, StreamName, holder);
    }
    NewReviewItem(kFileDeleted, parentId, fileId, path);
    ReviewItem.Integrations = integrations;
    ReviewItem.IntegratedRev = clientRevision;
    ReviewItem.LatestIntegratedRev = headRevision + 1;
    LockProxy->ApplyItemAction(ReviewChange, ReviewItem, ItemAction::kAdd, false, false);
    ++FileItemCount;
    return true;
  } catch (const EBaseException& error) {
    return FailItem(VSM::Event::E0213, where, StreamName, error.GetMessageText());
  }
}

// ---- folders ----

bool CSubmitSequence::DeleteFolder(const VCM::CFilePath& path,
                                   std::uint32_t& excludedSharedFolderId, bool* touched) {
  bool written = false;
  if (touched != nullptr) *touched = false;
  if (ItemState != kItemIdle) return false;
  try {
    const bool done = DeleteFolderItem(path, excludedSharedFolderId, written);
    if (touched != nullptr) *touched = written;
    return done;
  } catch (const EBaseException& error) {
    View->ReportEvent(VSM::Event::E0046, path.ToWindowsString(), StreamName,
                      error.GetMessageText());
    ItemState = kItemFailed;
    if (touched != nullptr) *touched = true;
    return false;
  }
}

bool CSubmitSequence::DeleteFolderItem(const VCM::CFilePath& path,
                                       std::uint32_t excludedSharedFolderId, bool& touched) {
  const std::string where = path.ToWindowsString();
  CountMergePathItem(path);
  std::string linkedPath;
  std::string linkedStream;
  if (FindSharedFolderAt(path, linkedPath, linkedStream, excludedSharedFolderId)) {
    View->ReportEvent(VSM::Event::E0442, where, linkedPath, linkedStream, "");
    return false;
  }
  StartSharedFolderSubmits(path, VCM::CFilePath());

  VDB::TFolderRecord parent;
  VDB::TFolderRevRecord parentRevision;
  TAccessList access;
  const std::uint32_t parentId = FindParentFolder(path, parent, parentRevision, &access);
  if (parentId == 0) {
    NotifyFailure(SubmitFailureKind::ParentFolderMissing, path);
    View->ReportEvent(VSM::Event::E0416, where, StreamName);
    return false;
  }
  const std::string name = path.GetName();
  std::uint32_t folderId = 0;
  if (!parentRevision.SubFolders.Find(name, folderId)) {
    NotifyFailure(SubmitFailureKind::FolderMissing, path);
    View->ReportEvent(VSM::Event::E0415, where, StreamName);
    return false;
  }
  if ((FolderRights(folderId, access) & kRightDeleteFolder) == 0) {
    NotifyFailure(SubmitFailureKind::DeleteFolderDenied, path);
    View->ReportEvent(VSM::Event::W0157, where, ClientUserName());
    return false;
  }

  VSM::CRepository& repository = View->GetRepository();
  VDB::CIterator folders(repository.GetFolderTable(), 0, Transaction);
  VDB::CIterator folderRevisions(repository.GetFolderRevTable(), 0, Transaction);
  VDB::TFolderRecord folder;
  folder.ID = folderId;
  if (!folders.GetEqual(folder)) {
    NotifyFailure(SubmitFailureKind::FolderMissing, path);
    View->ReportEvent(VSM::Event::E0635, where, StreamName, Decimal(folderId));
    return false;
  }
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (folder.FindStreamHead(Stream, headStream, headRevision) < 0) {
    NotifyFailure(SubmitFailureKind::FolderMissing, path);
    View->ReportEvent(VSM::Event::E0636, where, StreamName, Decimal(folderId));
    return false;
  }
  VDB::TFolderRevRecord head;
  head.ID = folderId;
  head.Stream = headStream;
  head.Revision = headRevision;
  if (!folderRevisions.GetEqual(head)) {
    NotifyFailure(SubmitFailureKind::FolderMissing, path);
    View->ReportEvent(VSM::Event::E0637, where, StreamName,
                      Decimal(headStream) + "," + Decimal(folderId) + "," + Decimal(headRevision));
    return false;
  }
  // Judged on the stored form of the listings: deleted entries are kept apart and do not count.
  if (head.Files.GetLength() != 0 || head.SubFolders.GetLength() != 0) {
    NotifyFailure(SubmitFailureKind::FolderNotEmpty, path);
    View->ReportEvent(head.Files.GetLength() != 0 ? VSM::Event::E0638 : VSM::Event::E0639, where,
                      StreamName);
    return false;
  }

  touched = true;
  PrepareFolderRevision(parent, parentRevision, Change.RefNo);
  if (FolderRevIter.GetEqual(parentRevision, true)) {
    parentRevision.SubFolders.Remove(folderId);
    parentRevision.DeletedSubFolders.Add(name, folderId);
    FolderRevIter.Update(parentRevision);
  }
  NewChangeItem(kFolderDeleted, parentId, folderId, path);
  ChangeItemIter.Add(ChangeItem);
  return true;
}

bool CSubmitSequence::ReviewDeleteFolder(const VCM::CFilePath& path) {
  if (ItemState != kItemIdle) return false;
  const std::string where = path.ToWindowsString();
  try {
    std::string linkedPath;
    std::string linkedStream;
    if (FindSharedFolderAt(path, linkedPath, linkedStream, 0)) {
      return FailItem(VSM::Event::E0443, where, linkedPath, linkedStream, "");
    }
    VDB::TFolderRecord parent;
    VDB::TFolderRevRecord parentRevision;
    TAccessList access;
    const std::uint32_t parentId = FindParentFolder(path, parent, parentRevision, &access, true);
    if (parentId == 0) {
      NotifyFailure(SubmitFailureKind::ParentFolderMissing, path);
      return FailItem(VSM::Event::E0418, where, StreamName);
    }
    std::uint32_t folderId = 0;
    if (!parentRevision.SubFolders.Find(path.GetName(), folderId)) {
      NotifyFailure(SubmitFailureKind::FolderMissing, path);
      return FailItem(VSM::Event::E0417, where, StreamName);
    }
    if ((FolderRights(folderId, access) & kRightDeleteFolder) == 0) {
      NotifyFailure(SubmitFailureKind::DeleteFolderDenied, path);
      return FailItem(VSM::Event::W0127, where, ClientUserName());
    }
    NewReviewItem(kFolderDeleted, parentId, folderId, path);
    LockProxy->ApplyItemAction(ReviewChange, ReviewItem, ItemAction::kAdd, false, false);
    return true;
  } catch (const EBaseException& error) {
    return FailItem(VSM::Event::E0214, where, StreamName, error.GetMessageText());
  }
}

}  // namespace KORVAN::VSO
