// The submit sequence: editing a file (with rename, move or reinstate) and completing the
// edit with its reverse delta.
//
// Per item: EditFileStart checks the item and opens WriteStream for the upload (the new full
// text, or a forward delta from the current revision); EditFileData writes chunks to it and
// keeps a copy in UploadCopy; EditFileEnd stores the new revision and turns the previous
// revision's full text into a reverse delta against the new text.
//
// Revision chain of a file in a stream after an edit (Options of the file revisions):
//   newest           0x2 full text (or 0x10 when its content was fast-copied by reference)
//   older            0x4 reverse delta that rebuilds it from the next newer text, except:
//   revisions 1, 9, 17, ... (Revision % 8 == 1) keep their full text, and so does a revision
//   whose delta would not be below 100/75 of its text, or whose successor came as an upload
//   of 2,000,000 bytes or more (no copy to make the delta from);
//   a file type that keeps only its head content ('H', on a shared-fragment store) drops the
//   previous revision's content instead.
//
// Item state: 0 idle -> 2 (start) -> 0 (end). Check failures of the direct start return to 0;
// failures after records were read for update, and every failure of the review start, set 3.
// A start never leaves state 2 without a write stream, so an end always has something to
// store: an edit is never counted without its records.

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
#include "vcm/CSHA1Hash.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

namespace {

using namespace SubmitItem;

constexpr std::uint32_t kRightRename = 0x100;
// Uploads of full texts are copied for the reverse delta only below this size.
constexpr std::uint32_t kUploadCopyLimit = 2000000;
// Buffers this large give their storage back when emptied.
constexpr std::int32_t kKeepCapacity = 262144;
// A revision whose number modulo this is 1 keeps its full text.
constexpr std::uint32_t kCheckpointEvery = 8;

void EmptyBuffer(VCM::CByteBuffer& buffer) {
  if (buffer.GetCapacity() >= kKeepCapacity) {
    std::destroy_at(&buffer);
    std::construct_at(&buffer);
  } else {
    buffer.SetLength(0);
  }
}

void ClearCompression(VFH::CWriteStream& stream) {
  stream.SetMode(static_cast<VFH::StreamFlags>(stream.GetMode() & ~VFH::StreamFlag::kCompressed));
}

}  // namespace

// ---- direct start ----

bool CSubmitSequence::EditFileStart(std::uint32_t clientRevision, const VCM::CFilePath& path,
                                    const VCM::CFilePath& renamePath, const TSha1* hash,
                                    const wxDateTime& time, const std::string& fileType,
                                    const CArray<VCM::TIntegration>& integrations, bool reinstate,
                                    bool alreadyCompressed, bool isFwdDelta, bool* touched) {
  bool written = false;
  if (touched != nullptr) *touched = false;
  if (ItemState != kItemIdle) return false;
  if (renamePath.GetCount() > 0 && !CheckNewName(renamePath)) return false;
  IsFwdDelta = isFwdDelta;
  ItemState = kItemFileEditOpen;
  try {
    const bool done = EditFileStartItem(clientRevision, path, renamePath, hash, time, fileType,
                                        integrations, reinstate, alreadyCompressed, written);
    if (touched != nullptr) *touched = written;
    return done;
  } catch (const EBaseException& error) {
    View->ReportEvent(VSM::Event::E0032, path.ToWindowsString(), StreamName,
                      error.GetMessageText());
    ItemState = kItemFailed;
    if (touched != nullptr) *touched = true;
    return false;
  }
}

bool CSubmitSequence::EditFileStartItem(std::uint32_t clientRevision, const VCM::CFilePath& path,
                                        const VCM::CFilePath& renamePath, const TSha1* hash,
                                        const wxDateTime& time, const std::string& fileType,
                                        const CArray<VCM::TIntegration>& integrations,
                                        bool reinstate, bool alreadyCompressed, bool& touched) {
  const std::string where = path.ToWindowsString();
  const bool renames = renamePath.GetCount() > 0;
  StartSharedFolderSubmits(path, renamePath);
  CountMergePathItem(path);
  VSM::CRepository& repository = View->GetRepository();
  // Check failures before any write return the item to idle.
  const auto refuse = [this]() {
    ItemState = kItemIdle;
    return false;
  };

  if (fileType.empty() || repository.GetMIMERecord(fileType).Type.empty()) {
    View->ReportEvent(VSM::Event::E0458, where, fileType);
    return refuse();
  }
  VDB::TFolderRecord folder;
  VDB::TFolderRevRecord folderRevision;
  TAccessList access;
  const std::uint32_t folderId =
      View->GetFolderRevision(FolderIter, FolderRevIter, folder, folderRevision, path, Stream.ID, 0,
                              false, false, reinstate, false, &access, FolderPermIter);
  if (folderId == 0) {
    NotifyFailure(SubmitFailureKind::ParentFolderMissing, path, 0, false);
    View->ReportEvent(VSM::Event::E0405, where, StreamName);
    return refuse();
  }
  const std::string name = path.GetName();
  std::uint32_t fileId = 0;
  if (!(reinstate ? folderRevision.DeletedFiles : folderRevision.Files).Find(name, fileId)) {
    NotifyFailure(SubmitFailureKind::FileMissing, path);
    View->ReportEvent(VSM::Event::E0404, where, StreamName);
    return refuse();
  }
  VDB::TFileRecord file;
  file.ID = fileId;
  if (!FileIter.GetEqual(file)) {
    View->ReportEvent(VSM::Event::E0027, Decimal(fileId), where);
    return refuse();
  }
  const std::uint32_t rights = FileRights(fileId, access);
  if ((rights & CReposView::kEditRight) == 0) {
    NotifyFailure(SubmitFailureKind::EditDenied, path);
    View->ReportEvent(VSM::Event::W0140, where, StreamName, ClientUserName());
    return refuse();
  }
  if (renames && (rights & kRightRename) == 0) {
    NotifyFailure(SubmitFailureKind::RenameDenied, path);
    View->ReportEvent(VSM::Event::W0164, where, ClientUserName());
    return refuse();
  }
  if (renames && !MayRenameInto(renamePath, path)) return refuse();
  std::string holder;
  if (FindOtherLock(fileId, path, holder)) {
    View->ReportEvent(VSM::Event::E0402, where, StreamName, holder);
    return refuse();
  }
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (file.FindStreamHead(Stream, headStream, headRevision) < 0) {
    View->ReportEvent(VSM::Event::E0028, where, Decimal(fileId), StreamName);
    return refuse();
  }
  const bool ownHead = headStream == Stream.ID;
  // A head inherited from a base stream is not tested.
  if (ownHead && clientRevision != 0 && clientRevision != headRevision) {
    NotifyOutOfDate(path, clientRevision, headRevision);
    View->ReportEvent(VSM::Event::E0403, where, StreamName);
    return refuse();
  }
  const std::uint32_t base = clientRevision != 0 ? clientRevision : headRevision;
  // A rename never lists a second entry of one name in its destination (the file's own entry,
  // renamed only in letter case, is no other).
  if (renames && RenameTargetTaken(renamePath, fileId, folderRevision, path)) {
    NotifyFailure(SubmitFailureKind::FileExists, renamePath, Stream.ID);
    View->ReportEvent(VSM::Event::E0398, renamePath.ToWindowsString(), StreamName);
    return refuse();
  }

  touched = true;
  View->UpdateFileInChildStreams(Stream, file, FileIter, FileRevIter, true);
  FileRev = VDB::TFileRevRecord();
  FileRev.ID = fileId;
  FileRev.StreamID = headStream;
  FileRev.Revision = headRevision;
  if (!FileRevIter.GetEqual(FileRev, true)) {
    return FailItem(VSM::Event::E0029, Decimal(headRevision), Decimal(fileId), where, StreamName);
  }

  if (renames || reinstate) {
    PrepareFolderRevision(folder, folderRevision, Change.RefNo);
    if (reinstate && FolderRevIter.GetEqual(folderRevision, true)) {
      folderRevision.DeletedFiles.Remove(fileId);
      folderRevision.Files.Add(name, fileId);
      FolderRevIter.Update(folderRevision);
    }
    if (renames && !MoveFileEntry(fileId, path, renamePath, folderRevision)) return false;
  }

  NewChangeItem(kFileEdited, folderId, fileId, path);
  ChangeItem.RenamePath = renamePath;
  ChangeItem.PartialIntegs = integrations;
  ChangeItem.SetBoolProp0(reinstate);
  // The file type is recorded only when it changes.
  if (fileType != FileRev.MIMEType) ChangeItem.MIMEType = fileType;

  if (ownHead) {
    ChangeItem.Props.SetUInt32(kPropBaseRevision, base);
    ChangeItem.Props.SetUInt32(kPropNewRevision, headRevision + 1);
  } else {
    // The stream's revision 1: the base stream's content at the branch point.
    FileRev.Integrations.RemoveAll();
    VCM::TIntegration branchPoint;
    branchPoint.Stream = headStream;
    branchPoint.File = fileId;
    branchPoint.BaseRevision = headRevision;
    FileRev.Integrations.Add(branchPoint);
    VCM::MergeIntegrationLists(FileRev.Integrations, integrations);
    const VDB::TFileRevRecord source = FileRev;
    FileRev.StreamID = Stream.ID;
    FileRev.Revision = 1;
    // The fast copy reports its own event; the item stays open as it failed before a write.
    if (!FastCopyRevision(source)) return false;
    FileRev.ChangeRef = Stream.GetCreateChangeRefNo();
    FileRev.ChangeItem = 0;
    FileRevIter.Add(FileRev);
    ChangeItem.Props.SetUInt32(kPropBaseRevision, 1);
    ChangeItem.Props.SetUInt32(kPropNewRevision, 2);
  }
  FileRev.Revision += 1;
  if (IsFwdDelta) {
    FileRev.Options = (FileRev.Options & (kRevReverseDelta | kRevByReference)) |
                      repository.GetRevisionStoreOptions() | kRevForwardDelta | kRevFullText;
  } else {
    FileRev.Options = kRevFullText;
    if (!alreadyCompressed) FileRev.Options |= repository.GetRevisionStoreOptions();
  }
  FileRev.Integrations.RemoveAll();
  VCM::MergeIntegrationLists(FileRev.Integrations, integrations);
  FileRev.Timestamp = time;
  FileRev.MIMEType = fileType;
  if (hash != nullptr) FileRev.RevHash = *hash;

  WriteStream.reset();
  WriteStream = repository.CreateRevisionWriteStream(Transaction, FileRev, IsFwdDelta, IsFwdDelta);
  if (!WriteStream) {
    return FailItem(VSM::Event::E0023, where, StreamName);
  }
  if (!IsFwdDelta) {
    WriteStream->SetHashOn(true);
    if (alreadyCompressed) ClearCompression(*WriteStream);
  }
  EmptyBuffer(UploadCopy);
  return true;
}

bool CSubmitSequence::RenameTargetTaken(const VCM::CFilePath& renamePath, std::uint32_t fileId,
                                        VDB::TFolderRevRecord& folderRevision,
                                        const VCM::CFilePath& path) {
  std::uint32_t listed = 0;
  if (renamePath.IsSameFolder(path))
    return folderRevision.Files.Find(renamePath.GetName(), listed) && listed != fileId;
  VDB::TFolderRecord destination;
  VDB::TFolderRevRecord destinationRevision;
  // A destination that cannot be found is reported where the move needs it.
  if (FindParentFolder(renamePath, destination, destinationRevision, nullptr) == 0) return false;
  return destinationRevision.Files.Find(renamePath.GetName(), listed) && listed != fileId;
}

bool CSubmitSequence::MoveFileEntry(std::uint32_t fileId, const VCM::CFilePath& path,
                                    const VCM::CFilePath& renamePath,
                                    VDB::TFolderRevRecord& folderRevision) {
  if (!FolderRevIter.GetEqual(folderRevision, true)) return true;
  folderRevision.Files.Remove(fileId);
  if (renamePath.IsSameFolder(path)) {
    folderRevision.Files.Add(renamePath.GetName(), fileId);
    FolderRevIter.Update(folderRevision);
    return true;
  }
  FolderRevIter.Update(folderRevision);
  VDB::TFolderRecord destination;
  VDB::TFolderRevRecord destinationRevision;
  if (FindParentFolder(renamePath, destination, destinationRevision, nullptr) == 0) {
    return FailItem(VSM::Event::E0607, renamePath.ToWindowsString(), StreamName);
  }
  PrepareFolderRevision(destination, destinationRevision, Change.RefNo);
  if (FolderRevIter.GetEqual(destinationRevision, true)) {
    destinationRevision.Files.Add(renamePath.GetName(), fileId);
    FolderRevIter.Update(destinationRevision);
  }
  return true;
}

bool CSubmitSequence::EditFileData(const VCM::CByteBuffer& chunk) {
  if (ItemState == kItemIdle) return true;
  if (ItemState != kItemFileEditOpen) return false;
  if (!WriteStream) return true;
  try {
    WriteStream->Write(chunk.GetData(), chunk.GetLength());
    if (IsFwdDelta || UploadCopy.GetLength() < kUploadCopyLimit)
      UploadCopy.Append(chunk.GetData(), chunk.GetLength());
    return true;
  } catch (const EBaseException& error) {
    return FailItem(VSM::Event::E0033, ChangeItem.Path.ToWindowsString(), StreamName,
                      error.GetMessageText());
  }
}

// ---- review start ----

bool CSubmitSequence::ReviewEditFileStart(const VCM::CFilePath& path,
                                          const VCM::CFilePath& renamePath,
                                          std::uint32_t clientRevision, const TSha1* hash,
                                          const wxDateTime& time, const std::string& fileType,
                                          const CArray<VCM::TIntegration>& integrations,
                                          bool reinstate, bool alreadyCompressed) {
  if (ItemState != kItemIdle) return false;
  if (renamePath.GetCount() > 0 && !CheckNewName(renamePath)) return false;
  ItemState = kItemFileEditOpen;
  const std::string where = path.ToWindowsString();
  const bool renames = renamePath.GetCount() > 0;
  try {
    VSM::CRepository& repository = View->GetRepository();
    if (fileType.empty() || repository.GetMIMERecord(fileType).Type.empty()) {
      View->ReportEvent(VSM::Event::E0455, where, fileType);
      ItemState = kItemIdle;
      return false;
    }
    const auto fail = [this]() {
      ItemState = kItemFailed;
      return false;
    };
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord folderRevision;
    TAccessList access;
    const std::uint32_t folderId =
        View->GetFolderRevision(FolderIter, FolderRevIter, folder, folderRevision, path, Stream.ID,
                                0, false, true, true, false, &access, FolderPermIter);
    // A missing folder or file fails the item as the direct start does; the next item would
    // otherwise fail without a word.
    if (folderId == 0) {
      NotifyFailure(SubmitFailureKind::ParentFolderMissing, path, 0, false);
      View->ReportEvent(VSM::Event::E0405, where, StreamName);
      return fail();
    }
    const std::string name = path.GetName();
    std::uint32_t fileId = 0;
    if (reinstate) {
      if (folderRevision.DeletedFiles.Find(name, fileId)) {
        // The listing held in memory only: nothing is written for a review.
        folderRevision.DeletedFiles.Remove(fileId);
        folderRevision.Files.Add(name, fileId);
        TAccessList own = access;
        const std::uint32_t rights = FileRights(fileId, own);
        if ((rights & CReposView::kEditRight) == 0) {
          NotifyFailure(SubmitFailureKind::EditDenied, path);
          View->ReportEvent(VSM::Event::W0111, where, ClientUserName());
          return fail();
        }
        if (renames && (rights & kRightRename) == 0) {
          NotifyFailure(SubmitFailureKind::RenameDenied, path);
          View->ReportEvent(VSM::Event::W0113, where, ClientUserName());
          return fail();
        }
      }
    } else {
      folderRevision.Files.Find(name, fileId);
    }
    if (fileId == 0) {
      NotifyFailure(SubmitFailureKind::FileMissing, path);
      View->ReportEvent(VSM::Event::E0404, where, StreamName);
      return fail();
    }
    VDB::TFileRecord file;
    file.ID = fileId;
    if (!FileIter.GetEqual(file, true)) {
      View->ReportEvent(VSM::Event::E0200, Decimal(fileId), where);
      return fail();
    }
    const std::uint32_t rights = FileRights(fileId, access);
    if ((rights & CReposView::kEditRight) == 0) {
      NotifyFailure(SubmitFailureKind::EditDenied, path);
      View->ReportEvent(VSM::Event::W0116, where, StreamName, ClientUserName());
      return fail();
    }
    if (renames && (rights & kRightRename) == 0) {
      NotifyFailure(SubmitFailureKind::RenameDenied, path);
      View->ReportEvent(VSM::Event::W0164, where, ClientUserName());
      return fail();
    }
    if (renames && !MayRenameInto(renamePath, path)) return fail();
    std::string holder;
    if (FindOtherLock(fileId, path, holder)) {
      View->ReportEvent(VSM::Event::E0406, where, StreamName, holder);
      return fail();
    }
    std::uint32_t headStream = 0;
    std::uint32_t headRevision = 0;
    if (file.FindStreamHead(Stream, headStream, headRevision) < 0) {
      View->ReportEvent(VSM::Event::E0201, where, Decimal(fileId), StreamName);
      return fail();
    }
    const bool ownHead = headStream == Stream.ID;
    if (ownHead && clientRevision != headRevision) {
      NotifyOutOfDate(path, clientRevision, headRevision);
      View->ReportEvent(VSM::Event::E0407, where, StreamName);
      return fail();
    }

    NewReviewItem(kFileEdited, folderId, fileId, path);
    ReviewItem.RenamePath = renamePath;
    ReviewItem.MIME = fileType;
    ReviewItem.Timestamp = time;
    if (hash != nullptr) ReviewItem.RevHash = *hash;
    ReviewItem.Integrations = integrations;
    ReviewItem.IsReinstate = reinstate ? 1 : 0;
    ReviewItem.IsFwdDelta = IsFwdDelta ? 1 : 0;
    ReviewItem.IntegratedRev = ownHead ? clientRevision : 1;
    ReviewItem.LatestIntegratedRev = ownHead ? headRevision + 1 : 2;
    LockProxy->ApplyItemAction(ReviewChange, ReviewItem, ItemAction::kAdd, false, false);

    WriteStream.reset();
    WriteStream = repository.CreateChangeItemWriteStream(Transaction, ReviewItem);
    if (!WriteStream) {
      View->ReportEvent(VSM::Event::E0227, where, StreamName);
      return fail();
    }
    if (alreadyCompressed) ClearCompression(*WriteStream);
    WriteStream->SetHashOn(true);
    EmptyBuffer(UploadCopy);
    return true;
  } catch (const EBaseException& error) {
    return FailItem(VSM::Event::E0202, where, StreamName, error.GetMessageText());
  }
}

bool CSubmitSequence::ReviewEditFileData(const VCM::CByteBuffer& chunk) {
  if (ItemState != kItemFileEditOpen) return false;
  if (!WriteStream) return true;
  try {
    WriteStream->Write(chunk.GetData(), chunk.GetLength());
    return true;
  } catch (const EBaseException& error) {
    return FailItem(VSM::Event::E0203, ReviewItem.Path.ToWindowsString(), StreamName,
                      error.GetMessageText());
  }
}

// ---- completion ----

bool CSubmitSequence::EditFileEnd(const TSha1* hash) {
  if (ItemState == kItemIdle) return true;
  if (ItemState != kItemFileEditOpen) return false;
  if (hash != nullptr) FileRev.RevHash = *hash;
  // Every start that leaves the item open holds a write stream; without one there is nothing
  // to store, and counting the item would report an edit that was never written.
  if (!WriteStream) {
    ItemState = kItemFailed;
    return false;
  }
  try {
    return EditFileEndItem();
  } catch (const EBaseException& error) {
    return FailItem(VSM::Event::E0042, ChangeItem.Path.ToWindowsString(), StreamName,
                      error.GetMessageText());
  }
}

bool CSubmitSequence::ContentOfIntegration(const VCM::TIntegration& entry, std::uint32_t revision,
                                           bool preservesTime, bool& needData) {
  VDB::TFileRevRecord integrated;
  integrated.ID = entry.File;
  integrated.StreamID = entry.Stream;
  integrated.Revision = revision;
  if (!FileRevIter.GetEqual(integrated) || integrated.RevHash != FileRev.RevHash) return true;
  // Content taken once is not copied again: a second copy under the same key would collide
  // with the first in a fragment store.
  if (needData) {
    if (WriteStream) WriteStream->Abort();
    if (!FastCopyRevision(integrated)) return false;
    needData = false;
  }
  if (preservesTime) FileRev.Timestamp = integrated.Timestamp;
  return true;
}

bool CSubmitSequence::EditFileEndItem() {
  VSM::CRepository& repository = View->GetRepository();
  const std::string& where = ChangeItem.Path.ToWindowsString();
  const VDB::TMIMERecord type = repository.GetMIMERecord(FileRev.MIMEType);
  const bool headOnly =
      type.HasFlagH() && (repository.GetRevisionStoreOptions() & kRevSharedFragments) != 0;
  VDB::TFileRecord file;
  file.ID = FileRev.ID;
  if (!FileIter.GetEqual(file, true)) {
    return FailItem(VSM::Event::E0034, Decimal(FileRev.ID), where, StreamName);
  }

  // Content already stored under an integrated revision is taken from there, not uploaded.
  bool needData = true;
  if (FileRev.Integrations.GetCount() > 0) {
    const VCM::TIntegration entry = FileRev.Integrations[0];
    if (entry.BaseRevision != 0 &&
        !ContentOfIntegration(entry, entry.BaseRevision, false, needData))
      return false;
    if (entry.Revisions.GetCount() == 1 &&
        !ContentOfIntegration(entry, entry.Revisions[0], type.PreservesFileTime(), needData))
      return false;
  }
  if (!needData) {
    WriteStream.reset();
  } else {
    WriteStream->Close();
    if (!IsFwdDelta && WriteStream->FinishHash() != FileRev.RevHash) {
      View->ReportEvent(VSM::Event::E0459, where);
      return false;
    }
  }

  // The reverse delta is made from the new full text. A fast-copied content was not uploaded:
  // the upload copy (if any) is not known to be that text, so no delta is made from it.
  const bool haveCopy = needData && !headOnly && UploadCopy.GetLength() < kUploadCopyLimit;
  const std::uint32_t previous = FileRev.Revision - 1;
  if (IsFwdDelta || haveCopy) {
    std::unique_ptr<VFH::CReadStream> read =
        repository.OpenRevisionStream(file, Stream, previous, FileRevIter);
    if (!read) {
      return FailItem(VSM::Event::E0035, Decimal(previous), where, StreamName);
    }
    EmptyBuffer(PreviousText);
    PreviousText.AppendFromStream(*read, 0);
  }

  TKitBlock delta;
  bool haveDelta = false;
  if (!IsFwdDelta) {
    if (haveCopy) {
      const int code = Platform::zd_compress1(UploadCopy.GetData(), UploadCopy.GetLength(),
                                              PreviousText.GetData(), PreviousText.GetLength(),
                                              &delta.Bytes, &delta.Length);
      if (code != Platform::kDeltaOk) {
        return FailItem(VSM::Event::E0468, std::to_string(code), where, StreamName);
      }
      haveDelta = true;
    }
  } else {
    TKitBlock newText;
    int code =
        Platform::zd_uncompress1(PreviousText.GetData(), PreviousText.GetLength(), &newText.Bytes,
                                 &newText.Length, UploadCopy.GetData(), UploadCopy.GetLength());
    if (code != Platform::kDeltaOk) {
      return FailItem(VSM::Event::E0036, std::to_string(code), where, StreamName);
    }
    if (needData && !StoreRebuiltText(newText.Bytes, newText.Length, where)) return false;
    code = Platform::zd_compress1(newText.Bytes, newText.Length, PreviousText.GetData(),
                                  PreviousText.GetLength(), &delta.Bytes, &delta.Length);
    if (code != Platform::kDeltaOk) {
      return FailItem(VSM::Event::E0039, std::to_string(code), where, StreamName);
    }
    haveDelta = true;
  }

  // A delta not below 100/75 of the text it rebuilds is not worth storing.
  const std::uint64_t worthBelow = static_cast<std::uint64_t>(PreviousText.GetLength()) * 100 / 75;
  if (headOnly ||
      (haveDelta && UploadCopy.GetLength() < kUploadCopyLimit && delta.Length < worthBelow)) {
    if (!ReplacePreviousText(headOnly, delta.Bytes, delta.Length, where)) return false;
  }

  FileRev.ChangeRef = Change.RefNo;
  FileRev.ChangeItem = ChangeItem.Item;
  FileRevIter.Add(FileRev);
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  const std::int32_t index = file.FindStreamHead(Stream, headStream, headRevision);
  if (index >= 0 && headStream == Stream.ID) {
    file.HeadRevisions[index] = FileRev.Revision;
  } else {
    file.Streams.Add(Stream.ID);
    file.HeadRevisions.Add(FileRev.Revision);
  }
  FileIter.Update(file);
  RecordIntegrations(ChangeItem.PartialIntegs);
  ChangeItemIter.Add(ChangeItem);
  WriteStream.reset();
  ItemState = kItemIdle;
  EmptyBuffer(PreviousText);
  ++FileItemCount;
  return true;
}

bool CSubmitSequence::StoreRebuiltText(const std::uint8_t* text, std::size_t length,
                                       const std::string& where) {
  VSM::CRepository& repository = View->GetRepository();
  FileRev.Options =
      (FileRev.Options & ~kRevByReference) | repository.GetRevisionStoreOptions() | kRevFullText;
  std::unique_ptr<VFH::CWriteStream> stream =
      repository.CreateRevisionWriteStream(Transaction, FileRev, false, false);
  if (!stream) {
    return FailItem(VSM::Event::E0037, Decimal(FileRev.ID), Decimal(FileRev.Revision), where,
                      StreamName);
  }
  stream->SetHashOn(true);
  stream->Write(text, static_cast<std::uint32_t>(length));
  stream->Close();
  if (stream->FinishHash() != FileRev.RevHash) {
    return FailItem(VSM::Event::E0038, where, StreamName);
  }
  return true;
}

bool CSubmitSequence::ReplacePreviousText(bool headOnly, const std::uint8_t* delta,
                                          std::size_t length, const std::string& where) {
  VSM::CRepository& repository = View->GetRepository();
  VDB::TFileRevRecord prev;
  prev.ID = FileRev.ID;
  prev.StreamID = FileRev.StreamID;
  prev.Revision = FileRev.Revision - 1;
  if (!FileRevIter.GetEqual(prev, true)) {
    return FailItem(VSM::Event::E0469, where, StreamName);
  }
  if (headOnly) {
    // The type keeps only its head content: the previous revision keeps none.
    prev.Options &= ~kRevFullText;
  } else {
    if ((prev.Options & kRevFullText) == 0 || (FileRev.Options & kRevFullText) == 0 ||
        prev.Revision % kCheckpointEvery == 1)
      return true;
    std::unique_ptr<VFH::CWriteStream> reverse =
        repository.CreateRevisionWriteStream(Transaction, prev, true, false);
    if (!reverse) {
      return FailItem(VSM::Event::E0470, Decimal(prev.ID), Decimal(prev.Revision), where,
                        StreamName);
    }
    reverse->Write(delta, static_cast<std::uint32_t>(length));
    reverse->Close();
    prev.Options = (prev.Options & ~kRevFullText) | kRevReverseDelta;
  }
  // Opening the full-text store under the key and aborting removes the stored text.
  std::unique_ptr<VFH::CWriteStream> drop =
      repository.CreateRevisionWriteStream(Transaction, prev, false, false);
  if (drop) drop->Abort();
  FileRevIter.Update(prev);
  return true;
}

bool CSubmitSequence::ReviewEditFileEnd() {
  if (ItemState != kItemFileEditOpen) return false;
  try {
    if (WriteStream) {
      // The update reads the item again for update, by the ID its add gave it.
      LockProxy->ApplyItemAction(ReviewChange, ReviewItem, ItemAction::kUpdate, false, false);
      WriteStream->Close();
      if (!IsFwdDelta && WriteStream->FinishHash() != ReviewItem.RevHash) {
        View->ReportEvent(VSM::Event::E0454, ReviewItem.Path.ToWindowsString());
        return false;
      }
      WriteStream.reset();
      ItemState = kItemIdle;
    }
    ++FileItemCount;
    return true;
  } catch (const EBaseException& error) {
    return FailItem(VSM::Event::E0204, ReviewItem.Path.ToWindowsString(), StreamName,
                      error.GetMessageText());
  }
}

}  // namespace KORVAN::VSO
