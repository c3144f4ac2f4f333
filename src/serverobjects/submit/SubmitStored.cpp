// The submit sequence: the submit of a stored workspace change (an accepted review).
//
// InitFromWSChange does Begin's work for the stored change (the new change record with its
// reference, made as the review's client), switches to mode 2 and replays the stored items
// through the handler's request operations, so the driver's submit state processes them as if
// a client had sent them. Then it completes the change, commits an own transaction, links the
// review's issues to the change and runs the post-submit trigger.
//
// Stored items by Type, and the requests they become:
//   0 file add     start (File as clientRef, Path, RevHash, Timestamp, MIME, Integrations),
//                  the stored data in pieces, end without a hash
//   1 file edit    start (IntegratedRev, Path, RenamePath, RevHash, Timestamp, MIME,
//                  Integrations, IsReinstate, whole text, not compressed), the data, end
//   2 folder add   (File, Path, IsReinstate)
//   3 file delete  (IntegratedRev, Path, Integrations)
//   4 folder delete (Path)
//   other Types are skipped. The replay ends at the first item of another workspace change,
//   and after the item during which the submit failed.
//
// Transactions: with a borrowed transaction (the repository worker's) nothing is committed
// here; the driver clears the caches after its commit. An own transaction is committed in one
// step after the items and again after the issues.

#include <string>

#include "platform/Clock.h"
#include "repository/CRepository.h"
#include "repository/StreamPath.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/streams/CStreamCacheInvalidator.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CReadStream.h"
#include "streams/CWriteStream.h"
#include "vcm/CByteBuffer.h"
#include "vcm/EBaseException.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/IssueHistoryTables.h"

namespace KORVAN::VSO {

namespace {

// The stored item types the replay knows.
constexpr std::uint16_t kStoredFileAdd = 0;
constexpr std::uint16_t kStoredFileEdit = 1;
constexpr std::uint16_t kStoredFolderAdd = 2;
constexpr std::uint16_t kStoredFileDelete = 3;
constexpr std::uint16_t kStoredFolderDelete = 4;

// The piece size of stored data handed to the handler.
constexpr std::uint32_t kReplayPiece = 1024;

}  // namespace

bool CSubmitSequence::InitFromWSChange(const VDB::TWSChangeRecord& stored,
                                       VDB::TChangeRecord* change) {
  try {
    return InitFromWSChangeSteps(stored, change);
  } catch (const EBaseException& error) {
    View->ReportEvent(VSM::Event::E0207, error.GetMessageText());
    MarkFailed();
    return false;
  }
}

bool CSubmitSequence::InitFromWSChangeSteps(const VDB::TWSChangeRecord& stored,
                                            VDB::TChangeRecord* change) {
  VSM::CRepository& repository = View->GetRepository();
  if (Transaction == nullptr) {
    Transaction = new VDB::CTransaction(*repository.GetDatabase(), kTransactionTimeoutMs);
    OwnsTransaction = true;
  }
  OpenIterators(stored.StreamID);
  if (!WriteStoredChange(stored)) return false;

  std::string rootText;
  stored.Props.GetString(VCM::kPathPropertyId, rootText);
  VCM::CFilePath root;
  if (root.SetPath(rootText) && root.GetCount() > 0 && !EnsureStreamRoot(root)) {
    View->ReportEvent(VSM::Event::E0208);
    MarkFailed();
    CloseIterators();
    AbandonTransaction();
    return false;
  }

  Mode = kModeStoredChange;
  m_begun = true;
  if (!ReplayStoredItems(stored)) return false;

  if (!Failed && !WriteChangeXRefs()) Failed = true;
  const std::uint8_t merges = ChangeXRefs.GetCount() > 0 ? 1 : 0;
  Change.Props.SetUInt32(kChangePropFileItemCount, FileItemCount);
  SetProperty(Change.Props, kChangePropMergesChanges, &merges, 1);
  {
    VDB::CIterator changes(repository.GetChangeTable(), 0, Transaction);
    VDB::TChangeRecord current;
    current.ID = Change.ID;
    if (changes.GetEqual(current, true)) changes.Update(Change);
  }

  CloseIterators();
  QueueMergePathChanges();
  CommitSharedFolderSubmits();

  if (Failed) {
    WriteStream.reset();
    AbandonTransaction();
    return false;
  }
  if (WriteStream) WriteStream->Close();
  WriteStream.reset();
  if (OwnsTransaction) {
    CommitOwnTransaction();
    RecordMergePathChanges(*View, MergePathChanges, nullptr);
    Transaction = new VDB::CTransaction(*repository.GetDatabase(), kTransactionTimeoutMs);
  }

  MoveReviewIssues(stored);
  if (OwnsTransaction) CommitOwnTransaction();
  if (change != nullptr) *change = Change;
  RunPostSubmitTrigger(VSM::Event::E0323);
  return !Failed;
}

bool CSubmitSequence::WriteStoredChange(const VDB::TWSChangeRecord& stored) {
  VSM::CRepository& repository = View->GetRepository();
  ReviewChange = stored;
  Stream = VDB::TStreamRecord();
  Stream.ID = stored.StreamID;
  if (!StreamIter.GetEqual(Stream, true)) {
    View->ReportEvent(VSM::Event::E0210, std::to_string(stored.StreamID));
    MarkFailed();
    return false;
  }
  // Events and the post-submit trigger name the stream by its path.
  if (StreamName.empty()) BuildStreamPath(StreamName, Stream, &StreamIter);
  CollectSharedFolders(stored.StreamID, 0);
  if (!ConfigIter.GetFirst(Config, true)) {
    View->ReportEvent(VSM::Event::E0211);
    MarkFailed();
    return false;
  }

  std::uint32_t clientId = 0;
  stored.Props.GetUInt32(VDB::WSChangeProperty::kClientID, clientId);
  std::uint32_t mappingId = 0;
  stored.Props.GetUInt32(VDB::WSChangeProperty::kMappingID, mappingId);
  VDB::CIterator identities(repository.GetClientIdentityTable(), 0, Transaction);
  VDB::TClientIdentityRecord identity;
  identity.ID = clientId;
  const bool known = clientId != 0 && identities.GetEqual(identity);
  identities.Close();
  if (!known) identity = VDB::TClientIdentityRecord();

  std::string streamPath;
  if (Config.ChangeRefFormat.find("$S") != std::string::npos)
    View->GetStreamPath(streamPath, Stream);
  const std::uint32_t counter = Stream.GetChangeCounter();
  const std::string reference = Config.FormatChangeRef(
      identity.UserName, identity.HostName, identity.UserID, Stream.Name, streamPath, counter);
  Stream.Props.SetUInt32(VDB::TStreamRecord::kPropChangeCounter, counter + 1);

  Change = VDB::TChangeRecord();
  Change.ChangeID = UniqueChangeID(reference);
  Change.StreamID = stored.StreamID;
  Change.Description = stored.Description;
  Change.Client = known ? identity.UserName + "@" + identity.HostName : std::string();
  Change.Timestamp = View->GetApplication().GetClock().Now();
  Change.RefNo = Config.NextChangeRef++;
  Change.ClientID = clientId;
  Change.MappingID = mappingId;
  SetProperty(Change.Props, kChangePropWorkspace, stored.Workspace.GetData(),
              VCM::TIdentity::kLength);
  WorkspaceIdentity = stored.Workspace;

  StoreNewChange();
  return true;
}

bool CSubmitSequence::ReplayStoredItems(const VDB::TWSChangeRecord& stored) {
  VSM::CRepository& repository = View->GetRepository();
  ReviewItem = VDB::TWSChangeItemRecord();
  ReviewItem.WSChange = stored.ID;
  ReviewItem.Item = 0;
  VDB::CIterator items(repository.GetWSChangeItemTable(),
                       VDB::CWSChangeItemTable::kIndexWSChangeItem, Transaction);
  VDB::TWSChangeItemRecord item = ReviewItem;
  const bool requests = ShouldNotifyHandler();
  VCM::CByteBuffer piece;
  for (bool found = items.GetEqual(item, false, true);
       found && !Failed && item.WSChange == stored.ID; found = items.GetNext(item)) {
    const bool withData = item.Type == kStoredFileAdd || item.Type == kStoredFileEdit;
    if (requests) {
      switch (item.Type) {
        case kStoredFileAdd:
          Handler->RequestAddFileStart(item.File, item.Path, item.RevHash, item.Timestamp,
                                       item.MIME, item.Integrations);
          break;
        case kStoredFileEdit:
          Handler->RequestEditFileStart(item.IntegratedRev, item.Path, item.RenamePath,
                                        item.RevHash, item.Timestamp, item.MIME, item.Integrations,
                                        item.IsReinstate, 0, 0);
          break;
        case kStoredFolderAdd:
          Handler->RequestAddFolder(item.File, item.Path, item.IsReinstate);
          break;
        case kStoredFileDelete:
          Handler->RequestDeleteFile(item.IntegratedRev, item.Path, item.Integrations);
          break;
        case kStoredFolderDelete: Handler->RequestDeleteFolder(item.Path); break;
        default: break;
      }
    }
    std::unique_ptr<VFH::CReadStream> data;
    if (requests && withData) {
      data = repository.OpenChangeItemStream(Transaction, item);
      if (!data) {
        View->ReportEvent(item.Type == kStoredFileAdd ? VSM::Event::E0215 : VSM::Event::E0216,
                          std::to_string(item.File), item.Path.ToWindowsString());
        CloseIterators();
        return false;
      }
    }
    if (item.Type <= kStoredFolderDelete) CountMergePathItem(item.Path);
    if (!data) continue;
    std::uint8_t block[kReplayPiece];
    for (std::uint32_t n; (n = data->Read(block, kReplayPiece)) != 0;) {
      piece.SetData(block, n);
      if (item.Type == kStoredFileAdd)
        Handler->RequestAddFileData(piece);
      else
        Handler->RequestEditFileData(piece);
    }
    if (item.Type == kStoredFileAdd)
      Handler->RequestAddFileEnd(std::nullopt);
    else
      Handler->RequestEditFileEnd();
    data.reset();
  }
  return true;
}

void CSubmitSequence::MoveReviewIssues(const VDB::TWSChangeRecord& stored) {
  VSM::CRepository& repository = View->GetRepository();
  VDB::CIterator issues(repository.GetIssueTable(), 0, Transaction);
  VDB::CIterator history(repository.GetIssueHistoryTable(), VDB::CIssueHistoryTable::kIndexID,
                         Transaction);
  VDB::CIterator links(repository.GetIssueXRefTable(), 0, Transaction);
  for (std::uint16_t i = 0;; ++i) {
    VDB::TIssueRecord issue;
    if (!stored.Props.GetUInt32(static_cast<std::uint16_t>(VDB::WSChangeProperty::kFirstIssue + i),
                                issue.ID))
      break;
    if (!issues.GetEqual(issue, true)) continue;
    // The issue no longer waits on the review.
    issue.Properties.SetUInt32(VDB::TIssueRecord::kPropReviewChangeRef, 0);
    issues.Update(issue);

    VDB::TIssueHistoryRecord entry;
    bool found = history.GetLast(entry);
    while (found && entry.IssueID != issue.ID) found = history.GetPrev(entry);
    if (!found) continue;
    VDB::TIssueHistoryRecord newest = entry;
    newest.ChangeRef = Change.RefNo;
    history.GetEqual(entry, true);
    history.Update(newest);
    VDB::TIssueXRefRecord link;
    link.IssueID = issue.ID;
    link.ChangeID = Change.ID;
    link.IssueHistoryID = newest.ID;
    links.Add(link);
  }
}

void CSubmitSequence::CommitOwnTransaction() {
  VDB::CTransaction* transaction = Transaction;
  CStreamCacheInvalidator::CommitWith(*transaction, View->GetRepository());
  Transaction = nullptr;
  delete transaction;
}

}  // namespace KORVAN::VSO
