// The frame of the submit sequence: construction and destruction, the issue entries, the
// change reference and failure marking.

#include "serverobjects/submit/CSubmitSequence.h"

#include <string>

#include "serverobjects/components/CComponentProxy.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CWriteStream.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

// Ownership is settled here from the argument, before any transaction is begun, so the later
// assignment of an own one to Transaction does not change it. A null view leaves m_repository
// null.
CSubmitSequence::CSubmitSequence(CReposView* view, ISubmitProxyMsgHandler* handler,
                                 VDB::CTransaction* transaction, VSM::CConnection* connection,
                                 bool quiet, bool skipIssueCheck)
    : View(view),
      Handler(handler),
      Transaction(transaction),
      Connection(connection),
      OwnsTransaction(transaction == nullptr),
      Quiet(quiet),
      SkipIssueCheck(skipIssueCheck),
      m_repository(view != nullptr ? &view->GetRepository() : nullptr) {}

CSubmitSequence::~CSubmitSequence() {
  // Iterators and proxies first: they may hold the transaction's locks.
  CloseIterators();
  // Both lists hold raw pointers that this sequence owns; emptying them after the deletes leaves
  // no dangling entries.
  for (CArray<CComponentProxy*>* proxies : {&SourceFolderSubmits, &TargetFolderSubmits}) {
    for (CComponentProxy* proxy : *proxies) delete proxy;
    proxies->RemoveAll();
  }
  WriteStream.reset();
  // An own transaction that was never committed is discarded with it, and with it the
  // records Begin stored into the caches ahead of the commit.
  if (OwnsTransaction && Transaction != nullptr) AbandonTransaction();
}

// May be called more than once: LockProxy is nulled after its delete, so a second call deletes
// nothing.
void CSubmitSequence::CloseIterators() {
  for (VDB::CIterator* iterator :
       {&StreamIter, &ConfigIter, &ChangeIter, &ChangeItemIter, &FileIter, &FileRevIter,
        &FilePermIter, &FolderIter, &FolderRevIter, &FolderPermIter, &ComponentIter}) {
    iterator->Close();
  }
  delete LockProxy;
  LockProxy = nullptr;
}

// Issues and the four action and text arrays run in parallel: index i in each belongs to the same
// issue, so every call must add to all five. IssueTypes is a set with its own indexing: two issues
// of type 3 give two entries in Issues but one in IssueTypes.
void CSubmitSequence::AddIssue(std::uint32_t issueId, std::uint32_t actionId,
                               std::uint32_t actionValue, const std::string& text1,
                               const std::string& text2, const std::string& ref, std::uint32_t type,
                               std::uint32_t state, std::uint32_t user,
                               const VCM::CPropertyList& fieldValues) {
  VDB::TIssueRecord issue;
  issue.ID = issueId;
  issue.Ref = ref;
  issue.Type = type;
  issue.State = state;
  issue.User = user;
  issue.FieldValues = fieldValues;
  Issues.Add(std::move(issue));
  IssueActionIds.Add(actionId);
  IssueActionArgs.Add(actionValue);
  IssueTexts1.Add(text1);
  IssueTexts2.Add(text2);
  // Tests the parameter, since the record has been moved from by now.
  if (!IssueTypes.Contains(type)) IssueTypes.Add(type);
}

// A review with ID 57 gives "review/57"; a replayed stored change, being mode 2, gives its
// ChangeID as a direct submit does.
std::string CSubmitSequence::GetChangeReference() const {
  if (Mode == kModeReview) return "review/" + std::to_string(ReviewChange.ID);
  return Change.ChangeID;
}

void CSubmitSequence::SetProperty(VCM::CPropertyList& list, std::uint16_t id, const void* value,
                                  std::uint32_t n) {
  // Adding only after a refused replace keeps a repeated call from listing the id twice.
  if (!list.ReplaceProperty(id, value, n)) list.AddProperty(id, value, n);
}

// Quiet is not consulted, so mirrored submits report failures too. The handler runs before Failed
// is set and therefore still sees the old value during the call; repeated calls notify it again.
void CSubmitSequence::MarkFailed() {
  if (Handler != nullptr) Handler->OnSubmitFailed();
  Failed = true;
}

}  // namespace KORVAN::VSO
