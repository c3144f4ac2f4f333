// The submit sequence: adding a file, direct (modes 0 and 2) and as a review item (mode 1).
//
// Per item: a start, any number of data calls, an end.
//
//   ItemState 0 --start--> 1 --data...--> 1 --end--> 0
//   a failed check of the start leaves 4, whose data and end are dropped (type check: 0); a
//   failed write, folder read or an exception leaves 3; a SHA-1 mismatch at the end leaves 1
//   with the write stream held. Only state 0 lets the next item start, so after any failure
//   the driver fails the submit.
//
// The direct start writes the file record, the change item's fields, the parent folder's
// revision of this change (or puts the file on the pending list when its folder comes later in
// the change) and opens the revision's write stream; the end checks the content's SHA-1 and
// writes the change item and the file revision. Content identical to the revision the first
// integration entry names is not uploaded: the revision fast-copy gives FileRev that content.
//
// The review start records a review item and streams the content into the change-item data
// store; the checks it skips run when the accepted review is submitted in mode 2.

#include <wx/filefn.h>
#include <wx/string.h>

#include <string>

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
#include "vcm/CSHA1Hash.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ClientTables.h"

namespace KORVAN::VSO {

namespace {

// Folder access right of adding a file.
constexpr std::uint32_t kRightAddFile = 0x8;
constexpr std::uint32_t kRevisionStoreLayout = 0x180;
// The latest integrated revision a review item gives a new file.
constexpr std::uint32_t kReviewItemLatestRevision = 1;
// The block in which stored content is read back for its SHA-1.
constexpr std::uint32_t kHashBlockSize = 512;

// Whether an ignore pattern (upper case, "/" separators) matches the path: its Windows form,
// "/" separators, upper case.
bool IsIgnored(const CArray<std::string>& patterns, const VCM::CFilePath& path) {
  if (patterns.IsEmpty()) return false;
  wxString text = wxString::FromUTF8(path.ToWindowsString());
  text.Replace("\\", "/");
  text = text.Upper();
  for (const std::string& pattern : patterns) {
    if (wxMatchWild(wxString::FromUTF8(pattern), text, false)) return true;
  }
  return false;
}

std::string UserName(const VSM::CConnection* connection) {
  return connection != nullptr ? connection->GetClientUserName() : std::string();
}

}  // namespace

bool CSubmitSequence::AddFileStart(std::uint32_t clientRef, const VCM::CFilePath& path,
                                   const TSha1* hash, const wxDateTime& time,
                                   const std::string& fileType,
                                   const CArray<VCM::TIntegration>& integrations,
                                   bool alreadyCompressed, bool* wantData, bool* touched) {
  if (touched != nullptr) *touched = false;
  if (ItemState != kItemIdle) return false;
  if (!CheckNewName(path)) return false;
  if (wantData != nullptr) *wantData = true;
  ItemState = kItemFileAddOpen;
  VSM::CRepository& repository = View->GetRepository();
  try {
    StartSharedFolderSubmits(path, VCM::CFilePath());
    FileRev = VDB::TFileRevRecord();
    if (hash != nullptr) FileRev.RevHash = *hash;
    FileRev.Timestamp = time;
    FileRev.MIMEType = fileType;
    FileRev.Integrations = integrations;
    const VDB::TMIMERecord mime = repository.GetMIMERecord(fileType);
    CountMergePathItem(path);
    if (fileType.empty() || mime.Type.empty()) {
      View->ReportEvent(VSM::Event::E0457, path.ToWindowsString(), fileType);
      ItemState = kItemIdle;
      return false;
    }

    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord folderRevision;
    TAccessList access;
    const std::uint32_t parent = FindParentFolder(path, folder, folderRevision, &access);
    const std::string name = path.GetName();
    if (parent != 0) {
      std::uint32_t id = 0;
      // A name deleted in this stream's own revision still blocks the add (the delete keeps
      // the file's history under that name); one deleted only in a base stream does not.
      if (folderRevision.Files.Find(name, id) ||
          (folderRevision.Stream == Stream.ID && folderRevision.DeletedFiles.Find(name, id))) {
        NotifyFailure(SubmitFailureKind::FileExists, path, Stream.ID);
        View->ReportEvent(VSM::Event::E0398, path.ToWindowsString(), StreamName);
        ItemState = kItemAddRefused;
        return false;
      }
      if (!HasFolderRight(access, kRightAddFile)) {
        NotifyFailure(SubmitFailureKind::AddFileDenied, path);
        View->ReportEvent(VSM::Event::W0138, path.ToWindowsString(), StreamName,
                          Connection != nullptr ? Connection->GetClientName() : std::string());
        ItemState = kItemAddRefused;
        return false;
      }
    }
    if (IsIgnored(IgnorePatterns, path)) {
      NotifyFailure(SubmitFailureKind::AddFileDenied, path);
      View->ReportEvent(VSM::Event::W0461, path.ToWindowsString(), StreamName,
                        UserName(Connection));
      ItemState = kItemAddRefused;
      return false;
    }

    if (touched != nullptr) *touched = true;
    VDB::TFileRecord file;
    file.Streams.Add(Stream.ID);
    file.HeadRevisions.Add(1);
    FileIter.Add(file);

    NewChangeItem(SubmitItem::kFileAdded, parent, file.ID, path);
    ChangeItem.MIMEType = fileType;
    ChangeItem.PartialIntegs = integrations;
    ChangeItem.Props.SetUInt32(SubmitItem::kPropBaseRevision, 0);
    ChangeItem.Props.SetUInt32(SubmitItem::kPropNewRevision, 1);
    if (parent == 0) {
      PendingFilePaths.Add(path);
      PendingFileIds.Add(file.ID);
      PendingFileItems.Add(ChangeItem.Item);
    } else {
      folderRevision.Files.Add(name, file.ID);
      if (ReviseParentFolder(folder, folderRevision) != EParentRevision::kRevised) {
        return FailItem(VSM::Event::E0022, path.ToWindowsString(), StreamName,
                          std::to_string(parent));
      }
    }

    FileRev.ID = file.ID;
    FileRev.StreamID = Stream.ID;
    FileRev.Revision = 1;
    FileRev.ChangeRef = Change.RefNo;
    FileRev.ChangeItem = ChangeItem.Item;
    FileRev.Options = SubmitItem::kRevFullText;
    if (!alreadyCompressed) FileRev.Options |= repository.GetRevisionStoreOptions() & 0xFFFF;

    VDB::TFileRevRecord identical;
    const bool compare =
        !FileRev.Integrations.IsEmpty() && FileRev.Integrations[0].BaseRevision != 0;
    if (compare) {
      const VCM::TIntegration& entry = FileRev.Integrations[0];
      identical.ID = entry.File;
      identical.StreamID = entry.Stream;
      identical.Revision = entry.BaseRevision;
    }
    if (compare && FileRevIter.GetEqual(identical) && identical.RevHash == FileRev.RevHash) {
      // The file record and its folder entry are written, but no content can be: the item
      // fails as when no write stream is had, so that no end records a revision without it.
      if (!FastCopyRevision(identical)) {
        ItemState = kItemFailed;
        return false;
      }
      if (mime.PreservesFileTime()) FileRev.Timestamp = identical.Timestamp;
      if (wantData != nullptr) *wantData = false;
      WriteStream.reset();
    } else {
      WriteStream = repository.CreateRevisionWriteStream(Transaction, FileRev, false, false);
      if (!WriteStream) {
        return FailItem(VSM::Event::E0023, path.ToWindowsString(), StreamName);
      }
      WriteStream->SetHashOn(true);
      if (alreadyCompressed)
        WriteStream->SetMode(
            static_cast<VFH::StreamFlags>(WriteStream->GetMode() & ~VFH::StreamFlag::kCompressed));
    }
    if (ShouldNotifyHandler()) Handler->OnFileAdded(clientRef, file.ID);
    return true;
  } catch (const EBaseException& error) {
    View->ReportEvent(VSM::Event::E0024, error.GetMessageText());
    ItemState = kItemFailed;
    if (touched != nullptr) *touched = true;
    return false;
  }
}

bool CSubmitSequence::MayRenameInto(const VCM::CFilePath& renamePath,
                                    const VCM::CFilePath& path) {
  if (renamePath.IsSameFolder(path)) return true;
  VDB::TFolderRecord folder;
  VDB::TFolderRevRecord revision;
  TAccessList access;
  if (FindParentFolder(renamePath, folder, revision, &access) == 0 ||
      HasFolderRight(access, kRightAddFile))
    return true;
  NotifyFailure(SubmitFailureKind::AddFileDenied, renamePath);
  View->ReportEvent(VSM::Event::W0138, renamePath.ToWindowsString(), StreamName,
                    Connection != nullptr ? Connection->GetClientName() : std::string());
  return false;
}

bool CSubmitSequence::WriteItemData(const VCM::CByteBuffer& chunk, VSM::TEventRow failureRow,
                                    const VCM::CFilePath& path) {
  if (!WriteStream) return true;
  try {
    WriteStream->Write(chunk.GetData(), chunk.GetLength());
    return true;
  } catch (const EBaseException& error) {
    View->ReportEvent(failureRow, path.ToWindowsString(), StreamName, error.GetMessageText());
    return false;
  }
}

bool CSubmitSequence::AddFileData(const VCM::CByteBuffer& chunk) {
  if (ItemState == kItemAddRefused) return true;
  if (ItemState != kItemFileAddOpen) return false;
  return WriteItemData(chunk, VSM::Event::E0014, ChangeItem.Path);
}

bool CSubmitSequence::AddFileEnd(const TSha1* hash) {
  if (ItemState == kItemAddRefused) return true;
  if (ItemState != kItemFileAddOpen) return false;
  if (hash != nullptr) FileRev.RevHash = *hash;
  const std::string path = ChangeItem.Path.ToWindowsString();
  try {
    if (WriteStream) {
      WriteStream->Close();
      if ((WriteStream->GetMode() & VFH::StreamFlag::kCompressed) != 0 ||
          (FileRev.Options & kRevisionStoreLayout) != 0) {
        if (WriteStream->FinishHash() != FileRev.RevHash) {
          View->ReportEvent(VSM::Event::E0015, path, StreamName);
          return false;
        }
      } else {
        // Stored as the client compressed it: the stored revision is read back (inflated).
        try {
          std::unique_ptr<VFH::CReadStream> stored =
              View->GetRepository().OpenRevisionDataStream(Transaction, FileRev, false, false);
          bool same = false;
          if (stored) {
            stored->SetMode(
                static_cast<VFH::StreamFlags>(stored->GetMode() | VFH::StreamFlag::kRawAccess));
            VCM::CSHA1Hash sha1;
            sha1.Reset();
            std::uint8_t block[kHashBlockSize];
            for (std::uint32_t n; (n = stored->Read(block, kHashBlockSize)) != 0;)
              sha1.Update(block, n);
            same = sha1.Finish() == FileRev.RevHash;
          }
          if (!same) {
            View->ReportEvent(VSM::Event::E0016, path, StreamName);
            return false;
          }
        } catch (const EBaseException& error) {
          return FailItem(VSM::Event::E0017, path, StreamName, error.GetMessageText());
        }
      }
    }
    RecordIntegrations(ChangeItem.PartialIntegs);
    ChangeItemIter.Add(ChangeItem);
    FileRevIter.Add(FileRev);
    ItemState = kItemIdle;
    WriteStream.reset();
    ++FileItemCount;
    return true;
  } catch (const EBaseException& error) {
    View->ReportEvent(VSM::Event::E0018, path, StreamName, error.GetMessageText());
    return false;
  }
}

bool CSubmitSequence::ReviewAddFileStart(std::uint32_t clientRef, const VCM::CFilePath& path,
                                         const TSha1* hash, const wxDateTime& time,
                                         const std::string& fileType,
                                         const CArray<VCM::TIntegration>& integrations,
                                         bool alreadyCompressed) {
  if (ItemState != kItemIdle) return false;
  if (!CheckNewName(path)) return false;
  ItemState = kItemFileAddOpen;
  try {
    if (fileType.empty() || View->GetRepository().GetMIMERecord(fileType).Type.empty()) {
      View->ReportEvent(VSM::Event::E0456, path.ToWindowsString(), fileType);
      ItemState = kItemIdle;
      return false;
    }
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord folderRevision;
    TAccessList access;
    const std::uint32_t parent = FindParentFolder(path, folder, folderRevision, &access, true);
    if (parent != 0 && !HasFolderRight(access, kRightAddFile)) {
      NotifyFailure(SubmitFailureKind::AddFileDenied, path);
      return FailItem(VSM::Event::W0100, path.ToWindowsString(), StreamName,
                        UserName(Connection));
    }
    NewReviewItem(SubmitItem::kFileAdded, parent, clientRef, path);
    ReviewItem.MIME = fileType;
    ReviewItem.LatestIntegratedRev = kReviewItemLatestRevision;
    ReviewItem.Integrations = integrations;
    ReviewItem.Timestamp = time;
    if (hash != nullptr) ReviewItem.RevHash = *hash;
    LockProxy->ApplyItemAction(ReviewChange, ReviewItem, ItemAction::kAdd, false, false);
    WriteStream = View->GetRepository().CreateChangeItemWriteStream(Transaction, ReviewItem);
    if (!WriteStream) {
      return FailItem(VSM::Event::E0227, path.ToWindowsString(), StreamName);
    }
    if (alreadyCompressed)
      WriteStream->SetMode(
          static_cast<VFH::StreamFlags>(WriteStream->GetMode() & ~VFH::StreamFlag::kCompressed));
    return true;
  } catch (const EBaseException& error) {
    return FailItem(VSM::Event::E0061, error.GetMessageText());
  }
}

bool CSubmitSequence::ReviewAddFileData(const VCM::CByteBuffer& chunk) {
  if (ItemState != kItemFileAddOpen) return false;
  return WriteItemData(chunk, VSM::Event::E0068, ReviewItem.Path);
}

bool CSubmitSequence::ReviewAddFileEnd(const TSha1* hash) {
  if (ItemState != kItemFileAddOpen) return false;
  try {
    VDB::CIterator items(View->GetRepository().GetWSChangeItemTable(),
                         VDB::CWSChangeItemTable::kIndexWSChangeItem, Transaction);
    VDB::TWSChangeItemRecord stored;
    stored.WSChange = ReviewItem.WSChange;
    stored.Item = ReviewItem.Item;
    if (items.GetEqual(stored, true)) ReviewItem = stored;
    items.Close();
    if (hash != nullptr) ReviewItem.RevHash = *hash;
    LockProxy->ApplyItemAction(ReviewChange, ReviewItem, ItemAction::kUpdate, false, false);
    if (WriteStream) WriteStream->Close();
    WriteStream.reset();
    ++FileItemCount;
    ItemState = kItemIdle;
    return true;
  } catch (const EBaseException& error) {
    return FailItem(VSM::Event::E0206, ReviewItem.Path.ToWindowsString(), StreamName,
                      error.GetMessageText());
  }
}

}  // namespace KORVAN::VSO
