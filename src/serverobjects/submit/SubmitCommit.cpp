// The submit sequence: Commit and Finish.
//
// Commit checks that nothing is left unresolved, performs the issue actions and the task
// history, writes the cross-references and the final change properties, asks the pre-submit
// trigger, commits the mirrored shared-folder submits and then commits an own transaction
// whole and records the change on its merge paths, all before the handler hears that the change
// is committed (message 2 to a client, which may be the client's last word on it: a
// connection that ends before the finish must not take the change with it). Finish is left
// with discarding a transaction that a failed Commit did not end.
//
// Caches: the stream record (new change counter and last change) and the configuration record
// (next change number) are written in the transaction only. Every way an own transaction ends
// clears both caches: a commit through a CStreamCacheInvalidator, an abort or a discard through
// AbandonTransaction; so the new head is published once it is committed, and only then.

#include <string>

#include "repository/CRepository.h"
#include "repository/ProjectItemValues.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/streams/CStreamCacheInvalidator.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CWriteStream.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VSO {

namespace {

// Flag words of the task history entries: the tasks Begin completed, and those reached
// through merged changes.
constexpr std::uint32_t kTaskHistoryCompleted = 0x2000;
constexpr std::uint32_t kTaskHistoryMerged = 0x6000;

// A review whose next item number is below this holds no item.
constexpr std::uint32_t kReviewItemsWhenEmpty = 2;

std::string ClientUser(const VSM::CConnection* connection) {
  return connection == nullptr ? std::string() : connection->GetClientUserName();
}
std::string ClientHost(const VSM::CConnection* connection) {
  return connection == nullptr ? std::string() : connection->GetClientHost();
}

}  // namespace

void CSubmitSequence::AbandonTransaction() {
  if (!OwnsTransaction || Transaction == nullptr) return;
  VDB::CTransaction* transaction = Transaction;
  Transaction = nullptr;
  try {
    transaction->Abort();
  } catch (const EBaseException& error) {
    // The peer is gone either way (Abort drops it), and its work with it.
    m_repository->ReportEvent(VSM::Event::E0047, error.GetMessageText());
  }
  delete transaction;
  ClearRepositoryCaches(*m_repository);
}

bool CSubmitSequence::Commit(bool proceed, bool* empty) {
  // Committed already: the iterators and the lock proxy are gone, and an own transaction too.
  if (m_committed) return false;
  if (Transaction == nullptr) return true;
  try {
    return CommitSteps(proceed, empty);
  } catch (const EBaseException& error) {
    View->ReportEvent(VSM::Event::E0047, error.GetMessageText());
    MarkFailed();
    CloseIterators();
    WriteStream.reset();
    AbandonTransaction();
    return false;
  }
}

bool CSubmitSequence::FailPendingAdds() {
  const bool files = PendingFilePaths.GetCount() > 0;
  const bool folders = PendingFolderPaths.GetCount() > 0;
  if (!files && !folders) return false;
  const VCM::CFilePath& path = files ? PendingFilePaths[0] : PendingFolderPaths[0];
  if (Handler != nullptr) {
    TSubmitFailure failure;
    failure.Kind = SubmitFailureKind::ParentFolderMissing;
    failure.Path = path;
    failure.IsAdd = true;
    Handler->OnFailure(failure);
    Handler->OnSubmitFailed();
  }
  Failed = true;
  View->ReportEvent(files ? VSM::Event::E0399 : VSM::Event::E0401, path.ToWindowsString(),
                    StreamName);
  return true;
}

bool CSubmitSequence::PerformIssueActions() {
  const std::uint32_t refNo = Mode == kModeReview ? 0 : Change.RefNo;
  const std::uint32_t reviewId = Mode == kModeReview ? ReviewChange.ID : 0;
  for (std::uint16_t i = 0; i < IssueCount && i < Issues.GetCount(); ++i) {
    CurrentIssue = Issues[i];
    bool wake = false;
    std::uint32_t result = 0;
    if (View->PerformIssueAction(Transaction, CurrentIssue, IssueActionIds[i], IssueActionArgs[i],
                                 IssueTexts2[i], IssueTexts1[i], wake, refNo, reviewId,
                                 &result) != CReposView::kDone) {
      if (Handler != nullptr) {
        TSubmitFailure failure;
        failure.Kind = SubmitFailureKind::IssueActionFailed;
        failure.IssueText = CurrentIssue.Ref;
        Handler->OnFailure(failure);
      }
      MarkFailed();
      View->ReportEvent(VSM::Event::E0419, CurrentIssue.Ref);
      return false;
    }
    if (Mode == kModeReview && LockProxy->ReadWSChangeById(ReviewChange, true))
      ReviewChange.Props.SetUInt32(
          static_cast<std::uint16_t>(VDB::WSChangeProperty::kFirstConvertedValue + i), result);
  }
  return true;
}

bool CSubmitSequence::WriteTaskHistory() {
  if (TaskIds.GetCount() == 0) return true;
  VSM::CRepository& repository = View->GetRepository();
  VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID,
                       Transaction);
  VDB::CIterator history(repository.GetStreamDataHistoryTable(), 0, Transaction);
  for (std::int32_t i = 0; i < TaskIds.GetCount(); ++i) {
    VDB::TStreamDataRecord task(TaskIds[i]);
    if (!items.GetEqual(task)) return false;
    VDB::TStreamDataHistoryRecord entry = VRO::MakeStreamDataChangesetHistory(
        Change.RefNo, Stream.ID, View->GetUser().ID,
        i < TaskCount ? kTaskHistoryCompleted : kTaskHistoryMerged, task);
    history.Add(entry);
  }
  return true;
}

bool CSubmitSequence::CommitSteps(bool proceed, bool* empty) {
  if (FailPendingAdds()) return false;

  if (!Failed) {
    if (!CheckRequiredIssues()) return false;
    if (Mode == kModeReview && LockProxy->ReadWSChangeById(ReviewChange, true)) {
      ReviewChange.Props.SetUInt32(VDB::WSChangeProperty::kNextItem, NextReviewItem);
      LockProxy->UpdateWSChangeById(ReviewChange);
    }
    if (!PerformIssueActions()) return false;
    if (!WriteTaskHistory()) {
      Failed = true;
      proceed = false;
    }
  }

  bool isEmpty = false;
  if (!Failed) {
    if (!WriteChangeXRefs()) {
      Failed = true;
    } else if (Mode == kModeReview) {
      isEmpty = NextReviewItem < kReviewItemsWhenEmpty;
    } else {
      // Begin took one item number for the first item: a change that handed out no further
      // number holds no item.
      isEmpty = Change.NextItem < VDB::TChangeRecord().NextItem + 2;
    }
  }
  if (empty != nullptr) *empty = isEmpty;

  if (isEmpty) {
    if (Handler != nullptr) {
      TSubmitFailure failure;
      failure.Kind = SubmitFailureKind::NoItems;
      Handler->OnFailure(failure);
    }
    View->ReportEvent(VSM::Event::W0484);
    proceed = false;
  } else if (!Failed) {
    if (Mode == kModeReview) {
      LockProxy->UpdateWSChangeById(ReviewChange);
    } else {
      const std::uint8_t quiet = Quiet ? 1 : 0;
      const std::uint8_t merges = ChangeXRefs.GetCount() > 0 ? 1 : 0;
      SetProperty(Change.Props, kChangePropSharedFolder, &quiet, 1);
      Change.Props.SetUInt32(kChangePropFileItemCount, FileItemCount);
      SetProperty(Change.Props, kChangePropMergesChanges, &merges, 1);
      VDB::CIterator changes(View->GetRepository().GetChangeTable(), 0, Transaction);
      VDB::TChangeRecord stored;
      stored.ID = Change.ID;
      if (changes.GetEqual(stored, true)) changes.Update(Change);
      QueueMergePathChanges();
    }
  }

  CloseIterators();

  VSM::CRepository& repository = View->GetRepository();
  if (proceed && !Failed) {
    try {
      std::string reason;
      if (!repository.RunPreSubmitTrigger(StreamName, Change.ChangeID, ClientUser(Connection),
                                          ClientHost(Connection), Change.Description, reason)) {
        if (Handler != nullptr) Handler->OnTriggerRejected(reason);
        proceed = false;
      }
    } catch (const EBaseException& error) {
      View->ReportEvent(VSM::Event::E0128, error.GetMessageText());
    }
  }
  if (!proceed) Failed = true;

  CommitSharedFolderSubmits();

  bool committed = false;
  if (Failed) {
    WriteStream.reset();
    AbandonTransaction();
  } else {
    if (WriteStream) WriteStream->Close();
    WriteStream.reset();
    View->ReportEvent(VSM::Event::I0012, GetChangeReference(), StreamName);
    if (OwnsTransaction) {
      // Whole, before anybody is told: a failure passes to Commit's handler, which aborts.
      CStreamCacheInvalidator::CommitWith(*Transaction, repository);
      delete Transaction;
      Transaction = nullptr;
    }
    committed = true;
    if (Mode != kModeReview) {
      RunPostSubmitTrigger(VSM::Event::E0129);
    } else if (CurrentIssue.ID != 0) {
      try {
        repository.RunReviewAssignedTrigger(ReviewChange.ID, CurrentIssue);
      } catch (const EBaseException& error) {
        View->ReportEvent(VSM::Event::E0243, error.GetMessageText());
      }
    }
  }
  // With an own transaction the change is recorded on its merge paths now; a borrowing driver
  // records them after its own commit.
  if (committed && OwnsTransaction) RecordMergePathChanges(*View, MergePathChanges, nullptr);
  m_committed = committed;
  if (ShouldNotifyHandler()) Handler->OnCommitted(Failed);
  return committed;
}

void CSubmitSequence::RunPostSubmitTrigger(VSM::TEventRow failureRow) {
  try {
    View->GetRepository().RunPostSubmitTrigger(StreamName, Change.ChangeID, ClientUser(Connection),
                                               ClientHost(Connection), Change.Description);
  } catch (const EBaseException& error) {
    View->ReportEvent(failureRow, error.GetMessageText());
  }
}

void CSubmitSequence::Finish() {
  // A Commit that failed before its own abort (work left unresolved, a required issue or an
  // issue action missing), or none at all, leaves the transaction open: it is discarded, never
  // completed. After a commit nothing is left: Commit completed it.
  if (OwnsTransaction && !m_committed) AbandonTransaction();
}

}  // namespace KORVAN::VSO
