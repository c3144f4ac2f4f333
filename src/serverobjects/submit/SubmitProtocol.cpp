// The submit target's requests (the table in CSubmitState.h): init, the items, commit and
// finish of a client's submit, and the copy of a folder of one stream into another.
//
// Failure rule: whenever an operation of the sequence answers failure, OnSubmitFailed runs
// (message 3, or in mode 2 the failure text's last line) and the sequence's Failed stays set,
// so that the later Commit fails; the target itself ends only after commit failure, finish or
// the copy request. A request that cannot be read (too short, a text that is not UTF-8) or a
// database failure is reported (E0136) and fails the submit the same way, without a reply.

#include <string>

#include "repository/CRepository.h"
#include "repository/CVisitedChanges.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/Messages.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/submit/CSubmitState.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vcm/TIdentity.h"
#include "vcm/TextUtils.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

namespace {

// Client versions from which requests carry more fields or get more answers.
struct TVersion {
  std::uint16_t Major;
  std::uint8_t Minor;
  std::uint8_t Build;
};
// Requests hold their fields by position, without tags, so a gate decides how every later field is
// read: open it for a client that does not send the field, and the reads after it take the wrong
// bytes.
constexpr TVersion kInitTimeAndClient = {2005, 1, 0};
constexpr TVersion kEditFlags = {2005, 1, 0};
constexpr TVersion kInitIdentity = {2006, 4, 2};
constexpr TVersion kNotAllowedMessage = {2007, 1, 0};
constexpr TVersion kIssueTextAsString = {2007, 3, 0};
constexpr TVersion kAddEndHash = {2009, 1, 1};
constexpr TVersion kInitTasks = {2009, 2, 0};
constexpr TVersion kFinishReply = {2009, 2, 3};
constexpr TVersion kCopyTasks = {2010, 1, 4};

// Turns the out parameter of ReadFilePath into a value, so that a path can be read in a
// declaration. Keep such reads in statements of their own, in wire order: C++ does not fix the
// order in which the arguments of one call are evaluated.
VCM::CFilePath ReadPath(VCM::CBuffer& request) {
  VCM::CFilePath path;
  request.ReadFilePath(path);
  return path;
}

}  // namespace

// Without a connection every gate counts as open, so a request is then read in its newest form,
// with all the optional fields.
bool CSubmitState::ClientAtLeast(std::uint16_t major, std::uint8_t minor,
                                 std::uint8_t build) const {
  const VSM::CConnection* connection = m_sequence->Connection;
  return connection == nullptr || connection->ClientVersionAtLeast(major, minor, build);
}

// Catches what Dispatch lets through. HandleInit and CopyStreamFolders catch their own errors so
// that they can still answer; an error while the copy request's fields are being read is thrown
// before that and ends here, with no reply.
void CSubmitState::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const std::uint16_t code = request.GetMessageId();
  try {
    Dispatch(code, request, reply);
  } catch (const EBaseException& error) {
    // Dispatch deletes the target only after its last read and write.
    m_sequence->View->ReportEvent(VSM::Event::E0136, error.GetMessageText());
    OnSubmitFailed();
  }
}

// Tells whether a request fits the state of the submit. Init and the folder copy each start a
// submit, so they share one condition and exclude each other. Finish is accepted in any state,
// which lets a client close a submit that failed or was never begun.
bool CSubmitState::InOrder(std::uint16_t code) const {
  const CSubmitSequence& sequence = *m_sequence;
  switch (code) {
    case SubmitRequest::kInit:
    case SubmitRequest::kCopyStreamFolders: return !m_initTaken && !sequence.HasBegun();
    case SubmitRequest::kCommit: return sequence.AcceptsItems();
    case SubmitRequest::kFinish: return true;
    default:
      // A code outside the item range counts as in order, so that Dispatch can ignore it;
      // answering false here would fail the whole submit for it.
      return code < SubmitRequest::kAddFileStart || code > SubmitRequest::kDeleteFolder ||
             sequence.AcceptsItems();
  }
}

// Fails the submit without reading the request's fields. Of the codes that can be refused, just
// init and the folder copy normally get a reply, so they get their failure value here too; finish
// also replies but is never out of order. The target stays alive.
void CSubmitState::RefuseOutOfOrder(std::uint16_t code, VCM::CBuffer& request,
                                    VCM::CBuffer& reply) {
  std::string text;
  m_sequence->View->ReportEvent(VSM::Event::E0136,
                                VCM::Printf(text, Messages::kSubmitRequestOutOfOrder, code));
  // Runs before the reply is sent, as for a failed init in Dispatch, so the client gets the
  // failure message ahead of the reply.
  OnSubmitFailed();
  if (code != SubmitRequest::kInit && code != SubmitRequest::kCopyStreamFolders) return;
  reply.WriteUInt8(code == SubmitRequest::kInit ? 1 : CopyFoldersResult::kFailed);
  SendReply(request, reply);
}

// Routes one request. The branches that end the target use "delete this" and must return at once:
// after it neither m_sequence nor the local reference to it may be used.
void CSubmitState::Dispatch(std::uint16_t code, VCM::CBuffer& request, VCM::CBuffer& reply) {
  CSubmitSequence& sequence = *m_sequence;
  if (!InOrder(code)) {
    RefuseOutOfOrder(code, request, reply);
    return;
  }
  switch (code) {
    case SubmitRequest::kInit: {
      // Set before the work, so an init that fails is used up as well: InOrder refuses a second
      // init or a folder copy on the same target.
      m_initTaken = true;
      const bool failed = HandleInit(request);
      reply.WriteUInt8(failed ? 1 : 0);
      if (failed) OnSubmitFailed();
      SendReply(request, reply);
      return;
    }
    case SubmitRequest::kCommit: {
      // A successful commit sends no reply here and keeps the target, because finish comes next
      // and asks the sequence whether it has committed.
      const bool proceed = request.ReadUInt8() != 0;
      if (sequence.Commit(proceed, nullptr)) return;
      // The client sees the target close; an own transaction is discarded with the sequence.
      delete this;
      return;
    }
    case SubmitRequest::kFinish: {
      // Success only for a change that was committed: not after a failed or missing init, nor
      // without a commit.
      const bool committed = sequence.HasCommitted();
      // Also runs for a submit that failed or never began, since InOrder lets finish through in
      // any state. The result byte is 0 for a committed change and 1 otherwise; clients below the
      // gate get no reply, but their target is deleted all the same.
      sequence.Finish();
      if (ClientAtLeast(kFinishReply.Major, kFinishReply.Minor, kFinishReply.Build)) {
        reply.WriteUInt8(committed ? 0 : 1);
        SendReply(request, reply);
      }
      delete this;
      return;
    }
    // A whole submit in one request: begin, copy, commit and finish all happen inside
    // CopyStreamFolders, and the target ends whatever the result.
    case SubmitRequest::kCopyStreamFolders: {
      const std::string description = request.ReadString();
      const std::uint32_t sourceStreamId = request.ReadUInt32();
      const std::uint32_t sourceFolderId = request.ReadUInt32();
      const VCM::CFilePath sourcePath = ReadPath(request);
      const std::uint32_t targetStreamId = request.ReadUInt32();
      const VCM::CFilePath targetPath = ReadPath(request);
      const bool force = request.ReadUInt8() != 0;
      const std::string changeId = request.ReadString();
      CArray<std::uint32_t> taskIds;
      if (ClientAtLeast(kCopyTasks.Major, kCopyTasks.Minor, kCopyTasks.Build))
        request.ReadUInt32Array(taskIds);
      const std::uint8_t result =
          CopyStreamFolders(description, sourceStreamId, sourceFolderId, sourcePath, targetStreamId,
                            targetPath, force, changeId, taskIds);
      reply.WriteUInt8(result);
      // The change number follows the result byte just for kCopied, so a reader must look at the
      // result before it expects four more bytes. It is read from the sequence, which must
      // therefore still exist here.
      if (result == CopyFoldersResult::kCopied) reply.WriteUInt32(sequence.Change.RefNo);
      SendReply(request, reply);
      delete this;
      return;
    }
    default:
      // Codes above 12 are ignored without a reply.
      if (code >= SubmitRequest::kAddFileStart && code <= SubmitRequest::kDeleteFolder &&
          !HandleItem(code, request))
        OnSubmitFailed();
      return;
  }
}

// Reads the fields of one item and hands them to the review or the direct form of the operation,
// as the mode set during init demands. False means the item failed, and Dispatch then fails the
// submit. The two forms do not take their arguments in the same order: the direct edit starts with
// the revision, the review edit with the path.
bool CSubmitState::HandleItem(std::uint16_t code, VCM::CBuffer& request) {
  CSubmitSequence& sequence = *m_sequence;
  const bool review = sequence.Mode == CSubmitSequence::kModeReview;
  switch (code) {
    case SubmitRequest::kAddFileStart: {
      const std::uint32_t clientRef = request.ReadUInt32();
      const VCM::CFilePath path = ReadPath(request);
      const TSha1 hash = request.ReadSHA1();
      const wxDateTime time = VCM::ReadDateTimeFromBuffer(request);
      const std::string fileType = request.ReadString();
      CArray<VCM::TIntegration> integrations;
      request.ReadIntegrations(integrations);
      const bool alreadyCompressed = request.ReadUInt8() != 0;
      return review ? sequence.ReviewAddFileStart(clientRef, path, &hash, time, fileType,
                                                  integrations, alreadyCompressed)
                    : sequence.AddFileStart(clientRef, path, &hash, time, fileType, integrations,
                                            alreadyCompressed, nullptr, nullptr);
    }
    case SubmitRequest::kAddFileData:
      request.ReadCompressedBytes(sequence.RequestData);
      return review ? sequence.ReviewAddFileData(sequence.RequestData)
                    : sequence.AddFileData(sequence.RequestData);
    case SubmitRequest::kAddFileEnd: {
      // The hash is optional twice over: older clients never send it, and a newer one may end the
      // request without it. In both cases the operation gets a null pointer instead of a hash.
      std::optional<TSha1> hash;
      if (ClientAtLeast(kAddEndHash.Major, kAddEndHash.Minor, kAddEndHash.Build) &&
          request.GetReadPosition() < request.GetLength())
        hash = request.ReadSHA1();
      const TSha1* given = hash ? &*hash : nullptr;
      return review ? sequence.ReviewAddFileEnd(given) : sequence.AddFileEnd(given);
    }
    case SubmitRequest::kAddFolder: {
      const std::uint32_t clientRef = request.ReadUInt32();
      const VCM::CFilePath path = ReadPath(request);
      const bool reinstate = request.ReadUInt8() != 0;
      return review ? sequence.ReviewAddFolder(clientRef, path, reinstate)
                    : sequence.AddFolder(clientRef, path, nullptr, true, nullptr);
    }
    case SubmitRequest::kEditFileStart: {
      const std::uint32_t revision = request.ReadUInt32();
      const VCM::CFilePath path = ReadPath(request);
      const VCM::CFilePath renamePath = ReadPath(request);
      const TSha1 hash = request.ReadSHA1();
      const wxDateTime time = VCM::ReadDateTimeFromBuffer(request);
      const std::string fileType = request.ReadString();
      CArray<VCM::TIntegration> integrations;
      request.ReadIntegrations(integrations);
      const bool reinstate = request.ReadUInt8() != 0;
      // These values stand for clients too old to send the flags: a forward delta, not yet
      // compressed.
      bool forwardDelta = true;
      bool alreadyCompressed = false;
      if (ClientAtLeast(kEditFlags.Major, kEditFlags.Minor, kEditFlags.Build)) {
        forwardDelta = request.ReadUInt8() != 0;
        alreadyCompressed = request.ReadUInt8() != 0;
      }
      if (!review)
        return sequence.EditFileStart(revision, path, renamePath, &hash, time, fileType,
                                      integrations, reinstate, alreadyCompressed, forwardDelta,
                                      nullptr);
      // ReviewEditFileStart has no parameter for the delta direction, so it is left in the
      // sequence before the call; the direct form gets it as an argument.
      sequence.IsFwdDelta = forwardDelta;
      return sequence.ReviewEditFileStart(path, renamePath, revision, &hash, time, fileType,
                                          integrations, reinstate, alreadyCompressed);
    }
    case SubmitRequest::kEditFileData:
      request.ReadCompressedBytes(sequence.RequestData);
      return review ? sequence.ReviewEditFileData(sequence.RequestData)
                    : sequence.EditFileData(sequence.RequestData);
    case SubmitRequest::kEditFileEnd:
      return review ? sequence.ReviewEditFileEnd() : sequence.EditFileEnd(nullptr);
    case SubmitRequest::kDeleteFile: {
      const std::uint32_t revision = request.ReadUInt32();
      const VCM::CFilePath path = ReadPath(request);
      CArray<VCM::TIntegration> integrations;
      request.ReadIntegrations(integrations);
      return review ? sequence.ReviewDeleteFile(path, revision, integrations)
                    : sequence.DeleteFile(path, revision, integrations, nullptr);
    }
    case SubmitRequest::kDeleteFolder: {
      const VCM::CFilePath path = ReadPath(request);
      std::uint32_t excludedSharedFolder = 0;
      return review ? sequence.ReviewDeleteFolder(path)
                    : sequence.DeleteFolder(path, excludedSharedFolder, nullptr);
    }
    // True, so that a code without a case here does not fail the submit.
    default: return true;
  }
}

// Returns true on failure, like Begin and unlike HandleItem and Commit. The right to submit is
// checked before any field is read.
bool CSubmitState::HandleInit(VCM::CBuffer& request) {
  CSubmitSequence& sequence = *m_sequence;
  const VSM::CConnection* connection = sequence.Connection;
  if (connection == nullptr || !connection->CanSubmit()) {
    if (ClientAtLeast(kNotAllowedMessage.Major, kNotAllowedMessage.Minor, kNotAllowedMessage.Build))
      SendEmpty(SubmitMessage::kNotAllowed);
    sequence.View->ReportEvent(VSM::Event::W0363, "", "", "", "");
    return true;
  }
  // An unreadable request is caught here and not in OnMessage, so that Dispatch still sends the
  // reply with failure byte 1.
  try {
    const std::string description = request.ReadString();
    const std::uint32_t streamId = request.ReadUInt32();
    const std::uint32_t mappingId = request.ReadUInt32();
    const std::string streamName = request.ReadString();
    const VCM::CFilePath rootPath = ReadPath(request);
    sequence.StreamName = streamName;

    // An issue entry holds at least three u32, three texts, three u32 and a property list.
    sequence.IssueCount = request.ReadUInt16Count(32);
    const bool textAsString =
        ClientAtLeast(kIssueTextAsString.Major, kIssueTextAsString.Minor, kIssueTextAsString.Build);
    // Of the 32 bytes, the six u32 take 24, which leaves 8 for the three texts and the property
    // list. The loop runs before Begin, so the issues and the mode are settled when the change
    // starts. One issue is enough to make it a review, and no later issue sets the mode back.
    for (std::uint16_t i = 0; i < sequence.IssueCount; ++i) {
      const std::uint32_t issueId = request.ReadUInt32();
      const std::uint32_t actionId = request.ReadUInt32();
      const std::uint32_t actionValue = request.ReadUInt32();
      const std::string text1 = request.ReadString();
      // Older clients send a number here; it is turned into decimal text (17 becomes "17") so that
      // AddIssue gets one form.
      const std::string text2 =
          textAsString ? request.ReadString() : std::to_string(request.ReadUInt32());
      const std::string ref = request.ReadString();
      const std::uint32_t type = request.ReadUInt32();
      const std::uint32_t state = request.ReadUInt32();
      const std::uint32_t user = request.ReadUInt32();
      VCM::CPropertyList fieldValues;
      request.ReadPropertyList(fieldValues);
      sequence.AddIssue(issueId, actionId, actionValue, text1, text2, ref, type, state, user,
                        fieldValues);
      // An action that does not end where changes are accepted makes the submit a review.
      if (!sequence.View->IsChangeAcceptAction(type, actionId))
        sequence.Mode = CSubmitSequence::kModeReview;
    }

    wxDateTime time;
    // An invalid time tells Begin that the client sent none.
    VCM::SetInvalidDateTime(time);
    std::string clientName;
    if (ClientAtLeast(kInitTimeAndClient.Major, kInitTimeAndClient.Minor,
                      kInitTimeAndClient.Build)) {
      time = VCM::ReadDateTimeFromBuffer(request);
      clientName = request.ReadString();
    }
    VCM::TIdentity identity;
    if (ClientAtLeast(kInitIdentity.Major, kInitIdentity.Minor, kInitIdentity.Build)) {
      // Read as a SHA-1 because the field is a plain block of the same 20 bytes.
      const TSha1 bytes = request.ReadSHA1();
      identity = VCM::TIdentity(bytes.data());
    }
    CArray<std::uint32_t> taskIds;
    if (ClientAtLeast(kInitTasks.Major, kInitTasks.Minor, kInitTasks.Build))
      request.ReadUInt32Array(taskIds);

    const bool failed = sequence.Begin(description, streamId, mappingId, streamName, identity,
                                       rootPath, time, clientName, 0, taskIds);
    // Sent before Dispatch writes the reply, so the client knows of the review by the time it
    // learns that init succeeded.
    if (!failed && sequence.Mode == CSubmitSequence::kModeReview)
      SendEmpty(SubmitMessage::kGoesToReview);
    return failed;
  } catch (const EBaseException& error) {
    sequence.View->ReportEvent(VSM::Event::E0021, error.GetMessageText());
    return true;
  }
}

// ---- copy stream folders ----

std::uint8_t CSubmitState::CopyStreamFolders(
    const std::string& description, std::uint32_t sourceStreamId, std::uint32_t sourceFolderId,
    const VCM::CFilePath& sourcePath, std::uint32_t targetStreamId,
    const VCM::CFilePath& targetPath, bool force, const std::string& changeId,
    const CArray<std::uint32_t>& taskIds) {
  // The check comes before Begin, so a target that is ahead is answered with no change started. An
  // exception from either step becomes a result value, which lets Dispatch reply.
  try {
    if (!force && !TargetChangesVisibleInSource(targetStreamId, sourceStreamId))
      return CopyFoldersResult::kTargetAhead;
    return CopyStreamFoldersSteps(description, sourceStreamId, sourceFolderId, sourcePath,
                                  targetStreamId, targetPath, changeId, taskIds);
  } catch (const EBaseException& error) {
    // The sequence's own transaction stays uncommitted and goes with the target.
    m_sequence->View->ReportEvent(VSM::Event::E0567, error.GetMessageText());
    return CopyFoldersResult::kFailed;
  }
}

std::uint8_t CSubmitState::CopyStreamFoldersSteps(
    const std::string& description, std::uint32_t sourceStreamId, std::uint32_t sourceFolderId,
    const VCM::CFilePath& sourcePath, std::uint32_t targetStreamId,
    const VCM::CFilePath& targetPath, const std::string& changeId,
    const CArray<std::uint32_t>& taskIds) {
  CSubmitSequence& sequence = *m_sequence;
  CReposView& view = *sequence.View;
  VSM::CRepository& repository = view.GetRepository();
  // The texts are passed as views. A temporary such as std::to_string(id) lives until the end of
  // the full expression, so it is still there while the event is reported; do not keep the views
  // any longer.
  const auto fail = [&](VSM::TEventRow row, std::string_view p1 = {}, std::string_view p2 = {}) {
    view.ReportEvent(row, p1, p2);
    return CopyFoldersResult::kFailed;
  };

  wxDateTime unset;
  VCM::SetInvalidDateTime(unset);
  // No negation here, unlike the steps below: Begin answers true when it fails.
  if (sequence.Begin(description, targetStreamId, 0, std::string(), VCM::TIdentity(),
                     VCM::CFilePath(), unset, std::string(), 0, taskIds))
    return fail(VSM::Event::E0561);

  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID,
                         sequence.Transaction);
  VDB::TStreamRecord source;
  source.ID = sourceStreamId;
  if (!streams.GetEqual(source)) return fail(VSM::Event::E0562, std::to_string(sourceStreamId));
  VDB::TStreamRecord target;
  target.ID = targetStreamId;
  if (!streams.GetEqual(target)) return fail(VSM::Event::E0563, std::to_string(targetStreamId));
  streams.Close();

  // An empty target path means the root folder of the target stream. Otherwise AddFolder replaces
  // this ID with that of the folder at the path, whether it was there already or is made now.
  std::uint32_t targetFolderId = target.RootFolderID;
  if (targetPath.GetCount() > 0 &&
      !sequence.AddFolder(0, targetPath, &targetFolderId, false, nullptr))
    return fail(VSM::Event::E0564, targetPath.ToWindowsString(), target.Name);

  // 0 copies the source as it is at its head. With a change given, files go back to the revision
  // current at it: for asOf 40, a revision 3 made by change 55 is passed over for a revision 2
  // made by change 38.
  std::uint32_t asOf = 0;
  if (!changeId.empty()) {
    VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexChangeID,
                           sequence.Transaction);
    VDB::TChangeRecord change;
    change.ChangeID = changeId;
    if (!changes.GetEqual(change)) return fail(VSM::Event::E0569, changeId);
    asOf = change.RefNo;
  }

  // Folder ID 0 stands for the root of the source stream. When asOf is 0 the source path must lead
  // to this same folder, or CopyLinkedFolder refuses the copy.
  if (!sequence.CopyLinkedFolder(source, sourceFolderId != 0 ? sourceFolderId : source.RootFolderID,
                                 sourcePath, targetFolderId, targetPath, asOf))
    return fail(VSM::Event::E0565, source.Name, target.Name);
  if (!sequence.Commit(true, nullptr)) return fail(VSM::Event::E0566, source.Name, target.Name);
  sequence.Finish();
  return CopyFoldersResult::kCopied;
}

// Walks the target stream's changes and stops at the first one the source stream does not see. A
// target without changes passes. An unknown source stream answers false, so without force the
// client gets kTargetAhead for it, and with force the copy reports the missing stream.
bool CSubmitState::TargetChangesVisibleInSource(std::uint32_t targetStreamId,
                                                std::uint32_t sourceStreamId) {
  CReposView& view = *m_sequence->View;
  VSM::CRepository& repository = view.GetRepository();
  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID);
  VDB::TStreamRecord source;
  source.ID = sourceStreamId;
  if (!streams.GetEqual(source)) return false;

  VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexStreamRefNo);
  VDB::TChangeRecord change;
  change.StreamID = targetStreamId;
  change.RefNo = 0;
  // The index runs on into the next stream, so the stream ID ends the walk: for target 7 and the
  // rows (7, 12), (7, 30), (9, 3), the third row stops it.
  for (bool found = changes.GetEqual(change, false, true);
       found && change.StreamID == targetStreamId; found = changes.GetNext(change)) {
    bool partial = false;
    // New for each change, so that what one test has visited cannot affect the next.
    CVisitedChanges visited;
    if (!view.IsChangeInStreamEx(change, source, partial, streams, visited, nullptr, true, false))
      return false;
  }
  return true;
}

}  // namespace KORVAN::VSO
