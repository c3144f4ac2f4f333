// The server-side merge target: construction, the request dispatcher, requests 0 to 2, 10 and 11,
// the rollback's merge-path bookkeeping, the abort and the failure messages. Continue and the
// item requests are in SlowMergeStreaming.cpp.
//
// Failure messages by submit failure kind (fields after the message header):
//
//   KIND  MESSAGE  FIELDS
//   0       20     u32 value, path
//   1..3  21..23   path
//   4       32     path
//   5..9  24..28   path
//   10      29     path, string lock holder, string lock detail
//   11      30     path, u32 client revision, u32 head revision
//   12      31     path
//   13      33     string issue text
//   14      34     string task text
//   15      35     (nothing)
//   16, 17  36, 37 path
//   24      44     path
//   25      45     (nothing)
//   any other kind sends nothing

#include "serverobjects/merge/CSlowMergeState.h"

#include <wx/string.h>

#include <string>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/merge/CMergeProcessor.h"
#include "serverobjects/merge/CQuickMergeProxy.h"
#include "serverobjects/streams/CStreamCacheInvalidator.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/ReadRights.h"
#include "streams/CReadStream.h"
#include "vcm/EBaseException.h"
#include "vcm/TIdentity.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

namespace {

// The tail a merged change's client text gets, and the text of a change that is not found.

using FailureFields = SubmitFailureFields;

// One row of the failure table: the kind, the message it is sent as, and the set of fields that
// WriteSubmitFailureFields puts into the body.
struct TFailureMessage {
  SubmitFailureKind Kind;
  std::uint16_t Message;
  FailureFields Fields;
};

// OnFailure searches these rows for the kind, so their order does not matter, but a kind may have
// only one row to count. The ids do not follow the kinds by a fixed offset (DeleteFileDenied is
// 32, between 23 and 24), which is why they are listed and not computed.
constexpr TFailureMessage kFailureMessages[] = {
    {SubmitFailureKind::FileExists, 20, FailureFields::kStreamAndPath},
    {SubmitFailureKind::AddFileDenied, 21, FailureFields::kPath},
    {SubmitFailureKind::EditDenied, 22, FailureFields::kPath},
    {SubmitFailureKind::RenameDenied, 23, FailureFields::kPath},
    {SubmitFailureKind::DeleteFileDenied, 32, FailureFields::kPath},
    {SubmitFailureKind::AddFolderDenied, 24, FailureFields::kPath},
    {SubmitFailureKind::DeleteFolderDenied, 25, FailureFields::kPath},
    {SubmitFailureKind::ParentFolderMissing, 26, FailureFields::kPath},
    {SubmitFailureKind::FolderMissing, 27, FailureFields::kPath},
    {SubmitFailureKind::FolderExists, 28, FailureFields::kPath},
    {SubmitFailureKind::FileLocked, 29, FailureFields::kLock},
    {SubmitFailureKind::OutOfDate, 30, FailureFields::kRevisions},
    {SubmitFailureKind::FileMissing, 31, FailureFields::kPath},
    {SubmitFailureKind::IssueActionFailed, 33, FailureFields::kIssueText},
    {SubmitFailureKind::TaskRequired, 34, FailureFields::kTaskText},
    {SubmitFailureKind::NoItems, 35, FailureFields::kNone},
    // The submit sequence itself never reports 16 (a file of a shared folder); the merge
    // client still knows it as message 36.
    {static_cast<SubmitFailureKind>(16), 36, FailureFields::kPath},
    {SubmitFailureKind::MergeBaseDiffers, 37, FailureFields::kPath},
    {SubmitFailureKind::FolderNotEmpty, 44, FailureFields::kPath},
    {SubmitFailureKind::MergeInvalidChange, 45, FailureFields::kNone},
};

// Prints the id as a signed number: 7 gives "7", while 4294967295 gives "-1".
std::string Decimal(std::uint32_t value) {
  return std::to_string(static_cast<std::int32_t>(value));
}

}  // namespace

CSlowMergeState::CSlowMergeState(VSM::CConnection* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kSlowMergeState),
      m_view(view),
      m_repository(view.GetRepository()),
      m_client(connection),
      m_compressData(connection != nullptr && connection->ClientVersionAtLeast(2012, 2, 0)),
      m_hold(*this, view.GetApplication().GetClock()) {}

// The connection must forget the target before its members go. The sequence holds a plain pointer
// to the transaction and is therefore destroyed before it; a transaction still open here was never
// committed, and ReleaseSubmit aborts it.
CSlowMergeState::~CSlowMergeState() {
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
  m_submitSequence.reset();
  m_processor.reset();
  m_actionsByIndex.clear();
  m_currentAction.reset();
  m_dataStream.reset();
  if (m_transaction) ReleaseSubmit();
}

// Hands out the one shared message buffer, emptied. The reference is good for one message at a
// time: the next call wipes what was written, so a message has to be sent before another is begun.
VCM::CBuffer& CSlowMergeState::EmptyMessage() {
  m_messageBuffer = VCM::CBuffer();
  return m_messageBuffer;
}

// ---- requests -------------------------------------------------------------------------------

void CSlowMergeState::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const std::uint16_t code = request.GetMessageId();
  if (m_failed) {
    if (code == SlowMergeRequest::kInit || code == SlowMergeRequest::kBegin ||
        code == SlowMergeRequest::kCommit) {
      reply.WriteUInt8(1);
      SendReply(request, reply);
    }
    return;
  }
  try {
    if (!Dispatch(code, request, reply)) return;  // the target is gone
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0462, exception.GetMessageText());
  }
  // OnSubmitFailed only sets this flag, because the submit sequence that reports to this handler
  // may still be on the call stack. Once Dispatch has returned, destroying the sequence is
  // possible.
  if (m_releasePending) {
    m_releasePending = false;
    ReleaseSubmit();
  }
  // The client is busy with the changeset: its transaction may wait for the next request.
  if (m_transaction) m_hold.Renew();
}

// Without an open transaction an expired hold changes nothing for the merge. With one, the client
// is told of the abort and the changeset is dropped.
void CSlowMergeState::OnDeadline() {
  m_hold.Expired();
  if (m_transaction) OnAbort();
}

// False means that the object has been deleted and the caller must not touch it again. Every other
// code answers true, an unknown one after its event.
bool CSlowMergeState::Dispatch(std::uint16_t code, VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (code) {
    case SlowMergeRequest::kInit: {
      const std::uint32_t source = request.ReadUInt32();
      const std::string changeId = request.ReadString();
      const std::uint32_t target = request.ReadUInt32();
      // The two flags are optional and positional. Each is read only when the client's version
      // knows it and bytes remain: a 2009.2.0 client can set rollback, while force stays false for
      // it.
      const auto more = [&request] { return request.GetReadPosition() < request.GetLength(); };
      bool rollback = false;
      bool force = false;
      if (m_client != nullptr && m_client->ClientVersionAtLeast(2009, 2, 0) && more())
        rollback = request.ReadBool();
      if (m_client != nullptr && m_client->ClientVersionAtLeast(2010, 1, 0) && more())
        force = request.ReadBool();
      reply.WriteUInt8(Init(source, changeId, target, rollback, force) ? 0 : 1);
      SendReply(request, reply);
      return true;
    }
    case SlowMergeRequest::kBegin: {
      const std::string comment = request.ReadString();
      reply.WriteUInt8(Begin(comment));
      SendReply(request, reply);
      return true;
    }
    // Commit writes and sends its own reply, since the body depends on the outcome.
    case SlowMergeRequest::kCommit: Commit(request, reply); return true;
    case SlowMergeRequest::kAddFile: AddFile(request.ReadUInt32()); return true;
    case SlowMergeRequest::kEditFileStart: EditFileStart(request.ReadUInt32()); return true;
    case SlowMergeRequest::kEditFileData: EditFileData(request); return true;
    case SlowMergeRequest::kEditFileEnd: EditFileEnd(request); return true;
    case SlowMergeRequest::kEditFileFromSource:
      EditFileFromSource(request.ReadUInt32());
      return true;
    case SlowMergeRequest::kDeleteFile: DeleteFile(request.ReadUInt32()); return true;
    case SlowMergeRequest::kAddFolder: AddFolder(request.ReadUInt32()); return true;
    case SlowMergeRequest::kClose: delete this; return false;
    // Collects references for a merge of several changes. They must arrive before kInit, which
    // copies the list into the processor.
    case SlowMergeRequest::kAddChange: m_changeIds.Add(request.ReadString()); return true;
    case SlowMergeRequest::kDeleteFolder: DeleteFolder(request.ReadUInt32()); return true;
    default: m_view.ReportEvent(VSM::Event::E0461, std::to_string(code)); return true;
  }
}

// Prepares the merge without opening a transaction; that is left to Begin, so no changeset is held
// while the processor is set up. The order is: rights, reset of the previous run's state,
// processor settings, then the processor's own Init, which needs all the settings in place.
bool CSlowMergeState::Init(std::uint32_t sourceId, const std::string& changeId,
                           std::uint32_t targetId, bool rollback, bool forceMerge) {
  m_completed = false;
  m_failed = false;
  m_step = 0;
  m_changeId = changeId;
  // The right to roll back is looked up for the destination, the stream that would receive the new
  // change.
  if (rollback && !m_view.HasPolicy(VSM::Policy::kServerRollback, targetId)) {
    m_view.ReportEvent(VSM::Event::W0530);
    return false;
  }
  try {
    // A merge or rollback from or into a stream the user may not see is refused before
    // anything of it is sent; so is one that names a change of such a stream (the header
    // would carry that change's reference, client, description and time).
    if (IsHiddenStream(m_view, sourceId) || IsHiddenStream(m_view, targetId)) return false;
    VDB::CIterator changes(m_view.GetRepository().GetChangeTable(),
                           VDB::CChangeTable::kIndexChangeID, nullptr);
    // changeId is checked along with the listed references even though a list replaces it further
    // down, because GetChangeClientText may still read that change.
    CArray<std::string> named = m_changeIds;
    named.Add(changeId);
    for (const std::string& reference : named) {
      VDB::TChangeRecord change;
      change.ChangeID = reference;
      if (changes.GetEqual(change) && change.ChangeID == reference &&
          IsHiddenStream(m_view, change.StreamID))
        return false;
    }
    changes.Close();
    // A merge started again numbers its actions afresh.
    m_dataStream.reset();
    m_currentAction.reset();
    m_actionsByIndex.clear();
    m_nextActionIndex = 0;
    m_sourceStreamId = sourceId;
    m_targetStreamId = targetId;
    m_rollback = rollback;
    m_forceMerge = forceMerge;
    m_processor = std::make_unique<CMergeProcessor>(m_view, m_client, targetId, nullptr);

    VDB::CIterator paths(m_view.GetRepository().GetMergePathTable(),
                         VDB::CMergePathTable::kIndexSrcDst, nullptr);
    VDB::TMergePathRecord path;
    path.SrcStreamID = sourceId;
    path.DstStreamID = targetId;
    // The filter covers the first two key fields, source and destination, so GetFirst finds a
    // merge path of exactly this pair and direction. Without such a path the merge runs with no
    // path filters.
    paths.SetKeyFilter(path, 2, VDB::KeyFilterMode::Prefix);
    if (paths.GetFirst(path)) {
      m_processor->SetPathFilters(wxString::FromUTF8(path.GetPathList1()),
                                  wxString::FromUTF8(path.GetPathList2()));
    }
    paths.Close();

    CMergeProcessor& processor = *m_processor;
    processor.CurrentStreamID = sourceId;
    processor.Rollback = rollback;
    if (forceMerge) processor.Options = kForceMergeOptions;
    processor.Mode = CMergeProcessor::kListedChanges;
    // One folder pair covering the whole tree.
    processor.AddFolderPair(VCM::CFilePath(), VCM::CFilePath(), 0, false);
    // The list takes the place of changeId and is not added to it: with A and B listed and
    // changeId C, only A and B are merged.
    if (m_changeIds.IsEmpty()) {
      processor.ChangeRefs.Add(changeId);
    } else {
      for (const std::string& listed : m_changeIds) processor.ChangeRefs.Add(listed);
    }
    // Only a processor that is ready makes the target eligible for Continue.
    if (processor.Init()) {
      if (GetConnection() != nullptr) GetConnection()->SetIdleTarget(this);
      return true;
    }
    m_view.ReportEvent(VSM::Event::E0463, changeId, Decimal(sourceId), Decimal(targetId));
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0464, exception.GetMessageText());
    return false;
  }
}

// Opens the transaction and the changeset in it; answers 0 on success and 1 on failure. The hold
// is not started here: OnMessage renews it after the request because m_transaction is then set.
std::uint8_t CSlowMergeState::Begin(const std::string& comment) {
  // Without a merge there is no destination: nothing is written.
  if (!m_processor) return 1;
  // A repeated Begin drops the earlier uncommitted changeset first. Otherwise the assignment below
  // would destroy a transaction that the old sequence still points to.
  ReleaseSubmit();
  VSM::CRepository& repository = m_view.GetRepository();
  m_transaction =
      std::make_unique<VDB::CTransaction>(*repository.GetDatabase(), kTransactionTimeoutMs);
  // The sequence borrows the transaction and does not own it, so this target has to keep
  // m_transaction alive for as long as the sequence may use it.
  m_submitSequence =
      std::make_unique<CSubmitSequence>(&m_view, this, m_transaction.get(), m_client, false, false);
  m_submitSequence->AlwaysLinkIntegrations = m_forceMerge;

  const std::string clientName =
      m_client != nullptr ? m_client->GetClientName() : std::string(VSM::kServerClientName);
  // With at most one listed change, the original change's client text is carried on. Several
  // changes have no single original, so the text is only the tail: three changes merged by client
  // build give "[Merged by build]".
  const std::string clientText = m_changeIds.GetCount() < 2 ? CQuickMergeProxy::MergedClientText(
                                                                  GetChangeClientText(), clientName)
                                                            : "[Merged by " + clientName + "]";
  // This Begin answers true on failure, the reverse of what Init does.
  const bool failed = m_submitSequence->Begin(comment, m_targetStreamId, 0, std::string(),
                                              VCM::TIdentity(), VCM::CFilePath(), wxDateTime(),
                                              clientText, 0, CArray<std::uint32_t>());
  if (!failed) return 0;
  m_view.ReportEvent(VSM::Event::E0466);
  m_failed = true;
  // Nothing can be committed any more: the records Begin wrote go, and with them the locks.
  ReleaseSubmit();
  return 1;
}

// Reads through the open transaction, so Begin has to create that first. A change that is not
// found yields the placeholder, and the resulting text is "[Unknown] [Merged by build]" for a
// client named build.
std::string CSlowMergeState::GetChangeClientText() {
  VDB::CIterator changes(m_view.GetRepository().GetChangeTable(), VDB::CChangeTable::kIndexChangeID,
                         m_transaction.get());
  VDB::TChangeRecord change;
  change.ChangeID = m_changeId;
  return changes.GetEqual(change) ? change.Client : std::string(CQuickMergeProxy::kUnknownClient);
}

void CSlowMergeState::Commit(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // Leaves the slot first, so that Continue is not called for a changeset that is being closed.
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
  try {
    bool empty = false;
    // Without a sequence, as when Begin was never called, committed is false and empty stays
    // false, which leads to answer 1 below.
    const bool committed = m_submitSequence && m_submitSequence->Commit(!m_failed, &empty);
    if (committed) {
      VSM::CRepository& repository = m_view.GetRepository();
      m_submitSequence->Finish();
      // Runs before the commit and in the same transaction, so the restored pending state becomes
      // durable together with the rollback or not at all.
      if (m_rollback) RecordRolledBackMerge();
      CStreamCacheInvalidator::CommitWith(*m_transaction, repository);
      m_transaction.reset();
      m_hold.End();
      // The sequence outlives the transaction because its change reference is still needed for the
      // reply; its borrowed pointer is cleared so that it cannot reach the destroyed object.
      m_submitSequence->Transaction = nullptr;
      CArray<TMergePathChangeEntry> entries;
      CollectMergePathChanges(entries);
      RecordMergePathChanges(m_view, entries, nullptr);
      reply.WriteUInt8(0);
      reply.WriteString(m_submitSequence->GetChangeReference());
    } else {
      // The sequence's Commit has returned, so the release can happen right here; clearing the
      // flag keeps OnMessage from doing it a second time.
      m_releasePending = false;
      ReleaseSubmit();
      m_failed = true;
      // 5 tells the client that the changeset was empty, 1 stands for any other failure.
      reply.WriteUInt8(empty ? 5 : 1);
    }
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0465, exception.GetMessageText());
    // The work is not durable; the transaction must not keep its locks.
    m_releasePending = false;
    ReleaseSubmit();
    m_failed = true;
    // Drops whatever was written before the throw, so the client reads a single 1 and not a
    // success code followed by more bytes.
    reply = VCM::CBuffer();
    reply.WriteUInt8(1);
  }
  SendReply(request, reply);
}

// Undoing a merge makes the change it had merged due for merging again. Suppose change 40 in
// stream 2 merged only change 12 of stream 1: rolling back 40 marks 12 as pending on the path from
// 1 to 2 and raises that path's count by one. Where a link, the linked change or the path is not
// found, nothing is recorded. An exception ends as an event here and does not reach Commit, so the
// rollback itself can still be committed.
void CSlowMergeState::RecordRolledBackMerge() {
  try {
    VSM::CRepository& repository = m_repository;
    VDB::CTransaction* transaction = m_transaction.get();
    VDB::CIterator xrefs(repository.GetChangeXRefTable(), 0, transaction);
    VDB::TChangeXRefRecord xref;
    xref.ChangeID = m_mergedChange.ID;
    // Filtering on the first key field alone walks all links of this one change.
    xrefs.SetKeyFilter(xref, 1, VDB::KeyFilterMode::Prefix);
    if (!xrefs.GetFirst(xref)) return;
    // Only a change that merged exactly one change gives that one back.
    VDB::TChangeXRefRecord second;
    // A second link means that several changes were merged, and the method gives none of them
    // back.
    if (xrefs.GetNext(second)) return;
    xrefs.Close();

    VDB::CIterator changes(repository.GetChangeTable(), 0, transaction);
    VDB::TChangeRecord linked;
    linked.ID = xref.LinkChangeID;
    if (!changes.GetEqual(linked)) return;

    // The direction is that of the original merge: from the linked change's stream into the stream
    // of the rolled-back change. Pending changes are kept per path, so a pair without a path has
    // no state to restore.
    VDB::CIterator paths(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexSrcDst,
                         transaction);
    VDB::TMergePathRecord path;
    path.SrcStreamID = linked.StreamID;
    path.DstStreamID = m_mergedChange.StreamID;
    paths.SetKeyFilter(path, 2, VDB::KeyFilterMode::Prefix);
    if (!paths.GetFirst(path)) return;
    paths.Close();

    VDB::CIterator records(repository.GetMergePathChangeTable(),
                           VDB::CMergePathChangeTable::kIndexChangeSrcDst, transaction);
    VDB::TMergePathChangeRecord record;
    record.ChangeRef = linked.RefNo;
    record.SrcStreamID = linked.StreamID;
    record.DstStreamID = m_mergedChange.StreamID;
    bool wasPending = false;
    if (records.GetEqual(record, true)) {
      // The old state has to be read before it is overwritten, since it decides whether the count
      // goes up.
      wasPending = record.State == MergePathChangeState::kPending;
      record.State = MergePathChangeState::kPending;
      records.Update(record);
    } else {
      record.State = MergePathChangeState::kPending;
      records.Add(record);
    }
    // The count holds the changes in state 1: a record that was pending already is counted.
    if (!wasPending)
      AdjustPendingChangeCount(repository, linked.StreamID, m_mergedChange.StreamID, true,
                               transaction);
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0460, exception.GetMessageText());
  }
}

// ---- abort and failures ---------------------------------------------------------------------

void CSlowMergeState::SendAbortOnce() {
  // m_failed doubles as the mark that the client already knows. When a failed submit is followed
  // by OnAbort, the abort message therefore goes out once.
  if (m_failed) return;
  Send(SlowMergeMessage::kAborted, EmptyMessage());
  m_failed = true;
}

// Releases at once and so destroys the submit sequence; it must not be called from within one of
// that sequence's own methods. OnSubmitFailed is the variant for that case.
void CSlowMergeState::OnAbort() {
  SendAbortOnce();
  if (m_processor) m_processor->Close();
  ReleaseSubmit();
}

void CSlowMergeState::OnSubmitFailed() {
  SendAbortOnce();
  if (m_processor) m_processor->Close();
  // Leaves the sequence and the transaction alive until the running request has unwound; OnMessage
  // or Commit then carries out the release.
  m_releasePending = true;
}

// Drops the changeset and everything tied to it, and may be called repeatedly: without a
// transaction it only ends the hold and clears the sequence. The sequence goes before the
// transaction it points to. A failing Abort is caught, so the reset and the cache clearing below
// happen in either case and the destructor can use this method too.
void CSlowMergeState::ReleaseSubmit() {
  m_hold.End();
  m_submitSequence.reset();
  if (!m_transaction) return;
  try {
    m_transaction->Abort();
  } catch (const EBaseException& exception) {
    // Abort drops the peer, and its work with it, either way.
    m_repository.ReportEvent(VSM::Event::E0047, exception.GetMessageText());
  }
  m_transaction.reset();
  // The caches are cleared after the abort, so that nothing they took from the dropped changeset
  // is served afterwards.
  ClearRepositoryCaches(m_repository);
}

// Sends the message of the first row that matches the kind. A kind without a row falls out of the
// loop and the client hears nothing of it.
void CSlowMergeState::OnFailure(const TSubmitFailure& failure) {
  for (const TFailureMessage& form : kFailureMessages) {
    if (form.Kind != failure.Kind) continue;
    VCM::CBuffer& message = EmptyMessage();
    WriteSubmitFailureFields(message, failure, form.Fields);
    Send(form.Message, message);
    return;
  }
}

}  // namespace KORVAN::VSO
