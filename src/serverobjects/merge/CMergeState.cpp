/*
 * Serves one client's merge of changes from one stream into another: requests fill in the settings
 * of a merge processor, and after a successful start repeated calls of Continue turn its queued
 * actions into messages. m_current holds the one action in hand; a file stays there for several
 * steps, because a step sends at most one chunk of content. All messages are built in the single
 * buffer m_message, so each must be sent before the next is begun. When the queues are empty and
 * no action is in hand, the end report and the completion message go out; an abort ends the run
 * without them.
 */
#include "serverobjects/merge/CMergeState.h"

#include <string>
#include <utility>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VSO {

namespace {

namespace Request {
// Codes 5 and 6 have no constant here: like any other unknown code they reach the default case of
// Dispatch and are reported as E0101.
constexpr std::uint16_t kStart = 0;
constexpr std::uint16_t kDelete = 1;
constexpr std::uint16_t kClose = 2;
constexpr std::uint16_t kSourceStream = 3;
constexpr std::uint16_t kFolderPair = 4;
constexpr std::uint16_t kAllChanges = 7;
constexpr std::uint16_t kUpToChange = 8;
constexpr std::uint16_t kListedChanges = 9;
constexpr std::uint16_t kListChange = 10;
constexpr std::uint16_t kOptions = 11;
constexpr std::uint16_t kIntegrations = 12;
constexpr std::uint16_t kIssues = 13;
constexpr std::uint16_t kListIssue = 14;
constexpr std::uint16_t kChangeText = 15;
}  // namespace Request

// The change property with the number of the change's file changes.
constexpr std::uint16_t kPropFileCount = 6;

}  // namespace

CMergeState::CMergeState(VSM::CConnection* connection, CReposView& view, std::uint32_t clientValue,
                         std::uint32_t destinationStreamId)
    : CMsgTarget(connection, VSM::ObjectKind::kMergeState),
      m_view(view),
      m_destinationStreamId(destinationStreamId) {
  VCM::CBuffer& created = EmptyMessage();
  created.WriteUInt16(view.GetTargetId());
  created.WriteUInt32(clientValue);
  created.WriteUInt32(destinationStreamId);
  Send(MergeStateMessage::kCreated, created);
  // Made last, after the creation message has gone out. The null pointer stands in the place of a
  // transaction; CQuickMergeProxy passes the one of its changeset there.
  m_processor = std::make_unique<CMergeProcessor>(view, connection, destinationStreamId, nullptr);
}

CMergeState::~CMergeState() {
  // The connection must let go of this target first, or it could call Continue on a destroyed
  // object. The action then goes before the processor that handed it out.
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
  m_current.reset();
  m_processor.reset();
}

// The pointer is dereferenced without a test, so this is only for code that runs while the target
// has a connection, such as the steps of Continue.
VSM::CConnection& CMergeState::GetClient() const {
  return *static_cast<VSM::CConnection*>(GetConnection());
}

// Each call replaces the content of the one shared buffer. A reference from an earlier call then
// shows the new, empty message, so a message has to be filled and sent before this is called
// again.
VCM::CBuffer& CMergeState::EmptyMessage() {
  m_message = VCM::CBuffer();
  return m_message;
}

// ---- requests -------------------------------------------------------------------------------

void CMergeState::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const std::uint16_t code = request.GetMessageId();
  try {
    // Dispatch may have deleted this object. It answers true in those cases, so no member, m_view
    // included, is touched afterwards.
    if (!Dispatch(code, request, reply))
      m_view.ReportEvent(VSM::Event::E0101, std::to_string(code));
  } catch (const EBaseException& exception) {
    // An exception ends only the request that raised it: it becomes an event, and the target stays
    // in use with the settings made so far.
    m_view.ReportEvent(VSM::Event::E0100, exception.GetMessageText());
  }
}

bool CMergeState::Dispatch(std::uint16_t code, VCM::CBuffer& request, VCM::CBuffer& reply) {
  CMergeProcessor& processor = *m_processor;
  switch (code) {
    case Request::kStart: {
      // The connection is asked to call Continue only after Init has succeeded. A refused start
      // answers 1 and leaves the target idle, so the client can still delete or close it.
      const bool started = processor.Init();
      if (started && GetConnection() != nullptr) GetConnection()->SetIdleTarget(this);
      reply.WriteUInt8(started ? 0 : 1);
      SendReply(request, reply);
      return true;
    }
    // After the delete nothing of the object may be used, the local processor reference included;
    // the case has to return at once.
    case Request::kDelete: delete this; return true;
    case Request::kClose: {
      // The order matters: the processor is closed while it still exists, and the message needs
      // m_message and the connection, so the delete comes last.
      processor.Close();
      Send(MergeStateMessage::kClosed, EmptyMessage());
      delete this;
      return true;
    }
    case Request::kSourceStream: processor.CurrentStreamID = request.ReadUInt32(); return true;
    // The fields are read in the order the client wrote them: both paths, the limit, then the copy
    // flag, of which any nonzero value counts as true.
    case Request::kFolderPair: {
      VCM::CFilePath source;
      VCM::CFilePath target;
      request.ReadFilePath(source);
      request.ReadFilePath(target);
      const std::uint32_t limit = request.ReadUInt32();
      const bool copy = request.ReadUInt8() != 0;
      processor.AddFolderPair(source, target, limit, copy);
      return true;
    }
    case Request::kAllChanges: processor.Mode = CMergeProcessor::kAllChanges; return true;
    case Request::kUpToChange:
      // This request sets the reference as well as the mode. The listed modes take their entries
      // from separate requests, one change reference or issue id in each.
      processor.ChangeRef = request.ReadString();
      processor.Mode = CMergeProcessor::kUpToChange;
      return true;
    case Request::kListedChanges: processor.Mode = CMergeProcessor::kListedChanges; return true;
    case Request::kListChange: processor.ChangeRefs.Add(request.ReadString()); return true;
    case Request::kOptions: processor.Options = request.ReadUInt32(); return true;
    case Request::kIntegrations: {
      TFileIntegrations entry;
      entry.FileID = request.ReadUInt32();
      request.ReadIntegrations(entry.Integrations);
      // The entry is moved into the map, so it must not be read after this line.
      processor.IntegrationMap.Insert(std::move(entry));
      return true;
    }
    case Request::kIssues: processor.Mode = CMergeProcessor::kIssues; return true;
    case Request::kListIssue: processor.IssueIDs.Add(request.ReadUInt32()); return true;
    case Request::kChangeText: {
      const std::uint32_t stream = request.ReadUInt32();
      std::string text;
      // The text is complete before the reply is begun; if building it throws, no half-written
      // reply is sent from here.
      processor.BuildChangeText(text, stream);
      reply.WriteUInt8(0);
      reply.WriteString(text);
      SendReply(request, reply);
      return true;
    }
    default: return false;
  }
}

// ---- stepping -------------------------------------------------------------------------------

bool CMergeState::Continue() {
  // Keeps the end report and the completion message from being sent a second time, should the
  // target be called once more.
  if (m_finished) return false;
  CMergeQueues& queues = m_processor->GetQueues();
  for (int step = 0; step < kStepsPerContinue; ++step) {
    if (!m_current && !m_stopped) {
      // The end is tested only when no action is in hand. DropAction may already have taken the
      // last one from the queues, and that one must still be carried out although the count is
      // zero.
      if (queues.GetCount() == 0) {
        SendEndReport();
        Send(MergeStateMessage::kComplete, EmptyMessage());
        m_finished = true;
        return false;
      }
      m_current.reset(m_processor->NextAction());
    }
    // NextAction may give nothing although the queues were not empty; that uses up one step, and
    // the next step asks again. After an abort the remaining steps do nothing.
    if (m_stopped || !m_current) continue;
    HandleAction();
  }
  const auto remaining = static_cast<std::int32_t>(queues.GetCount());
  // The count is sent only when it differs from the last one sent, so a large file that takes many
  // calls does not repeat it. m_lastRemaining starts at 0, so a count of zero is not announced
  // before a larger one has been.
  if (remaining != m_lastRemaining) {
    VCM::CBuffer& message = EmptyMessage();
    message.WriteUInt32(static_cast<std::uint32_t>(remaining));
    Send(MergeStateMessage::kRemaining, message);
    m_lastRemaining = remaining;
  }
  // A stopped merge has nothing more to send: asking to be called again would keep the
  // connection's pump spinning until the client closes the target.
  return !m_stopped;
}

// Each branch either keeps the action for another step or replaces it through DropAction or Abort.
// After such a call the local reference points to a destroyed action and must not be used.
void CMergeState::HandleAction() {
  TMergeAction& action = *m_current;
  switch (action.Type) {
    case TMergeAction::kAddFile: StepAdd(); return;
    case TMergeAction::kEditFile: StepEdit(); return;
    case TMergeAction::kDeleteFile:
      SendDelete();
      DropAction();
      return;
    case TMergeAction::kDeleteFolder: SendFolder(MergeStateMessage::kDeleteFolder); return;
    case TMergeAction::kCreateFolder: SendFolder(MergeStateMessage::kCreateFolder); return;
    case TMergeAction::kEnd: Abort(); return;
    case TMergeAction::kChangeNotFound:
      // Clients before 2008.1 get no message; the action is dropped without a word to them.
      if (GetClient().ClientVersionAtLeast(2008, 1, 0)) {
        VCM::CBuffer& message = EmptyMessage();
        // For this action type TargetMIMEType carries the change reference, not a file type.
        message.WriteString(action.TargetMIMEType);
        Send(MergeStateMessage::kChangeNotFound, message);
      }
      DropAction();
      return;
    default: break;
  }
  // A type without a notice gives 0 and is dropped silently. A notice does not stop the merge; the
  // next action follows.
  if (const std::uint16_t notice = NoticeMessage(action.Type)) {
    VCM::CBuffer& message = EmptyMessage();
    message.WriteFilePath(action.SourcePath);
    Send(notice, message);
  }
  DropAction();
}

std::uint16_t CMergeState::NoticeMessage(std::int32_t type) const {
  // Clients before 2006.4.2 do not get the separate notices 23 and 24. An edit of a deleted file
  // reaches them as 18 and a delete already done as 19, the codes of the more general cases.
  const bool split = GetClient().ClientVersionAtLeast(2006, 4, 2);
  switch (type) {
    case TMergeAction::kSourceMissing: return 17;
    case TMergeAction::kNoPermission: return 16;
    case TMergeAction::kTextMergeFailed: return 22;
    case TMergeAction::kNoBase: return 14;
    case TMergeAction::kNoContent: return 15;
    case TMergeAction::kAddEditNotMerged: return 18;
    case TMergeAction::kEditOfDeleted: return split ? 23 : 18;
    case TMergeAction::kDeleteNotMerged: return 19;
    case TMergeAction::kAlreadyDeleted: return split ? 24 : 19;
    case TMergeAction::kBinaryBase: return 25;
    default: return 0;
  }
}

void CMergeState::DropAction() {
  // The old action is destroyed before the next one is requested. With the second reset alone
  // NextAction would run first, while the old action's streams were still open.
  m_current.reset();
  m_current.reset(m_processor->NextAction());
}

void CMergeState::Abort() {
  // m_stopped is tested before it is set, so the client gets the abort message once at most.
  if (!m_stopped) Send(MergeStateMessage::kAborted, EmptyMessage());
  m_current.reset();
  m_stopped = true;
}

bool CMergeState::SendChunk(bool base) {
  TMergeAction& action = *m_current;
  // Base and content go out under the same message id. The client tells them apart by position: in
  // an edit, chunks before message 8 belong to the base and those after it to the content.
  const std::uint32_t n = base ? action.ReadBaseChunk(m_chunk) : action.ReadContentChunk(m_chunk);
  if (n == 0) return false;
  VCM::CBuffer& message = EmptyMessage();
  message.WriteCompressedBytes(m_chunk, false);
  Send(MergeStateMessage::kChunk, message);
  return true;
}

void CMergeState::StepAdd() {
  TMergeAction& action = *m_current;
  // The first pass announces the file and goes straight on to its first chunk. With full chunks,
  // 2500 bytes take four steps: message 5 with 1024 bytes, then 1024, then 452, then message 6. An
  // empty file gets messages 5 and 6 in one step.
  if (action.FirstPass) {
    action.FirstPass = 0;
    if (!action.ContentStream) {
      m_view.ReportEvent(VSM::Event::E0108);
      DropAction();
      return;
    }
    // Hashing has to be on before the first read, because the hash is gathered while the chunks
    // are sent and goes out behind them in message 6.
    if (action.HashContent) action.ContentStream->SetHashOn(true);
    VCM::CBuffer& message = EmptyMessage();
    message.WriteFilePath(action.TargetPath);
    message.WriteString(action.SourceMIMEType);
    message.WriteIntegrations(action.Integrations);
    Send(MergeStateMessage::kAddStart, message);
  }
  if (SendChunk(false)) return;
  if (action.HashContent && action.ContentStream)
    action.ContentHash = action.ContentStream->FinishHash();
  VCM::CBuffer& message = EmptyMessage();
  message.WriteSHA1(action.ContentHash);
  Send(MergeStateMessage::kAddEnd, message);
  action.ContentStream.reset();
  DropAction();
}

void CMergeState::WriteFileHead(VCM::CBuffer& message, const TMergeAction& action) {
  message.WriteFilePath(action.TargetPath);
  // The change's file type is sent only if the change altered it; otherwise the file keeps the
  // type it has in the destination.
  message.WriteString(action.MIMETypeChanged ? action.SourceMIMEType : action.TargetMIMEType);
  message.WriteIntegrations(action.Integrations);
  message.WriteUInt32(action.TargetRevision);
}

bool CMergeState::SendEditStart() {
  TMergeAction& action = *m_current;
  // Clients from 2006.3 on get the rename as a path and have the new name checked here first. For
  // older ones the check is skipped and only a name is sent.
  const bool renameAsPath = GetClient().ClientVersionAtLeast(2006, 3, 0);
  // Where the user may not read in the destination nothing is looked up for him: the client
  // meets a name taken there when it renames.
  if (renameAsPath && action.RenamePath.GetCount() != 0 &&
      MayReadPath(m_view, m_destinationStreamId, action.RenamePath, false)) {
    // The new name must be free in the destination.
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CIterator folders(repository.GetFolderTable(), 0, nullptr);
    VDB::CIterator folderRevisions(repository.GetFolderRevTable(), 0, nullptr);
    VDB::CIterator folderPermissions(repository.GetFolderPermissionsTable(), 0, nullptr);
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord revision;
    std::uint32_t id = 0;
    // The name counts as taken only if the folder is found and its revision lists a file of that
    // name. A folder that is not found leaves the name free.
    if (m_view.GetFolderRevision(folders, folderRevisions, folder, revision, action.RenamePath,
                                 m_destinationStreamId, 0, false, false, false, false, nullptr,
                                 folderPermissions) != 0 &&
        revision.Files.Find(action.RenamePath.GetName(), id)) {
      m_view.ReportEvent(VSM::Event::E0347, action.RenamePath.ToWindowsString());
      // Nothing was announced for the file, so nothing of it may follow.
      DropAction();
      return false;
    }
  }
  // The hash goes out before the content.
  if (action.HashContent) action.HashContentStream(m_chunk);
  VCM::CBuffer& message = EmptyMessage();
  WriteFileHead(message, action);
  // The rename field is written in every case, empty when nothing is renamed, so the two hashes
  // behind it keep their place.
  if (!renameAsPath)
    message.WriteString(action.RenamePath.GetCount() != 0 ? action.RenamePath.GetName() : "");
  else
    message.WriteFilePath(action.RenamePath.GetCount() != 0 ? action.SourcePath : VCM::CFilePath());
  message.WriteSHA1(action.BaseHash);
  message.WriteSHA1(action.ContentHash);
  Send(MergeStateMessage::kEditStart, message);
  return true;
}

void CMergeState::StepEdit() {
  TMergeAction& action = *m_current;
  // The streams that are left mark the phase. With a base of 1500 bytes and a content of 300 the
  // steps send: message 7 and 1024 bytes; 476 bytes; message 8; 300 bytes; message 9. Resetting
  // BaseStream is what moves the edit on to its content.
  if (action.FirstPass) {
    action.FirstPass = 0;
    // On false the action has been replaced already, so the reference above is dead and the step
    // must end here.
    if (!SendEditStart()) return;
  }
  if (action.BaseStream) {
    if (SendChunk(true)) return;
    Send(MergeStateMessage::kBaseEnd, EmptyMessage());
    action.BaseStream.reset();
    return;
  }
  if (action.ContentStream) {
    if (SendChunk(false)) return;
    Send(MergeStateMessage::kEditEnd, EmptyMessage());
    action.ContentStream.reset();
    DropAction();
    return;
  }
  // Reached when no stream is left but the edit never got its end message, for instance if there
  // was a base but no content. The client cannot complete the file, so the whole merge is aborted.
  m_view.ReportEvent(VSM::Event::E0346, action.TargetPath.ToWindowsString());
  Abort();
}

void CMergeState::SendDelete() {
  const TMergeAction& action = *m_current;
  VCM::CBuffer& message = EmptyMessage();
  WriteFileHead(message, action);
  // Unlike in message 7 the new name is text for every client version.
  message.WriteString(action.RenamePath.GetCount() != 0 ? action.RenamePath.GetName() : "");
  Send(MergeStateMessage::kDelete, message);
}

void CMergeState::SendFolder(std::uint16_t messageId) {
  const TMergeAction& action = *m_current;
  VCM::CBuffer& message = EmptyMessage();
  message.WriteUInt32(action.FolderID);
  message.WriteFilePath(action.TargetPath);
  Send(messageId, message);
  // Drops the action itself, whereas SendDelete leaves that to HandleAction.
  DropAction();
}

// ---- end report -----------------------------------------------------------------------------

void CMergeState::SendEndReport() {
  const CArray<TXRefChange>& merged = m_processor->GetMergedChanges();
  CSight sight(m_view);
  for (const TXRefChange& change : merged) {
    // The try block lies inside the loop, so a change whose cross-references cannot be read costs
    // only the rest of its own report.
    try {
      // With 3 of 5 file changes merged the change is reported as incomplete, and so is everything
      // below it, because the flag is handed down.
      const bool complete = change.MergedFiles >= change.FileCount;
      VCM::CBuffer& message = EmptyMessage();
      message.WriteUInt32(change.ChangeID);
      // Parent 0 marks a change that was merged directly; the linked ones below name the change
      // that brought them.
      message.WriteUInt32(0);
      message.WriteUInt32(change.StreamID);
      message.WriteString(change.ChangeRef);
      message.WriteUInt8(complete ? 1 : 0);
      Send(MergeStateMessage::kMergedChange, message);
      std::set<std::uint32_t> path{change.ChangeID};
      SendLinkedChanges(change.ChangeID, complete, path, sight);
    } catch (const EBaseException& exception) {
      m_view.ReportEvent(VSM::Event::E0257, exception.GetMessageText());
    }
  }
}

void CMergeState::SendLinkedChanges(std::uint32_t changeId, bool complete,
                                    std::set<std::uint32_t>& path, CSight& sight) {
  VSM::CRepository& repository = m_view.GetRepository();
  // Each level of the recursion has iterators of its own, so the loop of the level above keeps its
  // position.
  VDB::CIterator xrefs(repository.GetChangeXRefTable(), 0, nullptr);
  VDB::CIterator changes(repository.GetChangeTable(), 0, nullptr);
  VDB::TChangeXRefRecord xref;
  xref.ChangeID = changeId;
  xrefs.SetKeyFilter(xref, 1, VDB::KeyFilterMode::Prefix);
  for (bool more = xrefs.GetFirst(xref); more; more = xrefs.GetNext(xref)) {
    VDB::TChangeRecord linked;
    linked.ID = xref.LinkChangeID;
    // A change of a stream the user may not see is left out, and what it merged with it.
    if (!changes.GetEqual(linked) || !sight.MaySeeStream(linked.StreamID)) continue;
    bool linkedComplete = false;
    // A linked change can be complete only if the change that carries it is. With 4 file changes
    // of its own, 3 integrated ones leave it incomplete and 4 complete it; without a stored file
    // count it is taken as complete.
    if (complete) {
      std::uint32_t fileCount = 0;
      linkedComplete =
          !linked.Props.GetUInt32(kPropFileCount, fileCount) || xref.IntegFileChanges >= fileCount;
    }
    VCM::CBuffer& message = EmptyMessage();
    message.WriteUInt32(xref.LinkChangeID);
    message.WriteUInt32(changeId);
    message.WriteUInt32(linked.StreamID);
    message.WriteString(linked.ChangeID);
    message.WriteUInt8(linkedComplete ? 1 : 0);
    Send(MergeStateMessage::kMergedChange, message);
    if (!path.insert(xref.LinkChangeID).second) continue;
    SendLinkedChanges(xref.LinkChangeID, linkedComplete, path, sight);
    // Only the way down is remembered. A change reached by two separate ways is therefore reported
    // and followed twice, and just a loop back into the current way is cut.
    path.erase(xref.LinkChangeID);
  }

  // The issues come after the whole loop above, so those of linked changes are sent before the
  // change's own. They take over the complete flag of the change they hang on.
  VDB::CIterator issueLinks(repository.GetIssueXRefTable(),
                            VDB::CIssueXRefTable::kIndexChangeIDIssueID, nullptr);
  VDB::CIterator issues(repository.GetIssueTable(), 0, nullptr);
  VDB::TIssueXRefRecord link;
  link.ChangeID = changeId;
  issueLinks.SetKeyFilter(link, 1, VDB::KeyFilterMode::Prefix);
  for (bool more = issueLinks.GetFirst(link); more; more = issueLinks.GetNext(link)) {
    VDB::TIssueRecord issue;
    issue.ID = link.IssueID;
    // A link whose issue record no longer exists is passed over.
    if (!issues.GetEqual(issue)) continue;
    VCM::CBuffer& message = EmptyMessage();
    message.WriteUInt32(link.IssueID);
    message.WriteString(issue.Ref);
    message.WriteUInt32(changeId);
    message.WriteUInt8(complete ? 1 : 0);
    Send(MergeStateMessage::kMergedIssue, message);
  }
}

}  // namespace KORVAN::VSO
