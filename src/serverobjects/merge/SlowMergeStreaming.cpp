// The server-side merge target's two halves of the file work: Continue, which sends the merge
// header and then every action of the processor with the texts the client needs, and the
// item requests, by which the client accepts actions by their ActionIndex and the submit
// sequence carries them out.
//
// Steps of an action (Step counts 1 to 4 inside the current action; a text is an opening
// message, message 10 chunks and a closing message with the text's SHA-1, and its end
// advances the Step):
//   1 add      Step 1: message 4, the new text, message 5; Step 2: the next action
//   7 edit     Step 1: text 0 (new) with message 6 ... 7; Step 2: text 1 (base); Step 3: text 2
//              (the destination's head), or, when its hash equals text 1's, message 6 with
//              last field 2 and message 7 at once; Step 4: the next action
//   8 delete   Step 1: advance; Step 2: message 8, the destination's text, message 9; Step 3:
//              advance; Step 4: the next action
// Every action taken from the processor consumes one ActionIndex (also those sent without an
// index and those not sent at all); a taken action is kept under its index for the item
// requests, without the texts it sent.

#include <wx/datetime.h>

#include <string>
#include <utility>

#include "platform/Clock.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/merge/CMergeProcessor.h"
#include "serverobjects/merge/CSlowMergeState.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CReadStream.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/FileTables.h"

namespace KORVAN::VSO {

namespace {

// File rights the item lookups require.
constexpr std::uint32_t kRightRead = 0x2;

// The notice messages of the path notices that end the merge (types 13 to 17).
std::uint16_t EndingNoticeMessage(std::int32_t type) {
  switch (type) {
    case TMergeAction::kSourceMissing: return 15;
    case TMergeAction::kNoPermission: return 16;
    case TMergeAction::kTextMergeFailed: return 17;
    case TMergeAction::kNoBase: return 13;
    default: return 14;  // kNoContent
  }
}

// The next at most `size` bytes of the stream into the buffer; its length becomes the count.
std::uint32_t ReadChunk(VFH::CReadStream& stream, VCM::CByteBuffer& buffer, std::uint32_t size) {
  buffer.SetLength(0);
  std::uint8_t* block = buffer.Resize(size, false);
  const std::uint32_t n = stream.Read(block, size);
  buffer.SetLength(n);
  return n;
}

}  // namespace

// ---- Continue ---------------------------------------------------------------------------------

bool CSlowMergeState::Continue() {
  if (m_completed || m_failed || !m_processor) return false;
  // The output is moving: a changeset opened meanwhile is not waiting on the client.
  if (m_transaction) m_hold.Renew();
  try {
    if (m_step == 0) {
      SendMergeHeader();
      if (m_failed) return false;
      m_step = 1;
    }
    if (!m_currentAction && !m_dataStream) {
      if (m_processor->GetQueues().GetCount() == 0) {
        Send(SlowMergeMessage::kComplete, EmptyMessage());
        m_completed = true;
        m_processor->Close();
        // A transaction that a submit sequence writes in stays with it: the client opened
        // the changeset before the last action went out.
        if (!m_submitSequence && m_transaction) ReleaseSubmit();
        return false;
      }
      TakeNextAction();
    }
    if (!m_currentAction) return true;
    DispatchAction();
    return !m_failed;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0467, exception.GetMessageText());
    OnAbort();
    return false;
  }
}

void CSlowMergeState::SendMergeHeader() {
  VDB::CIterator changes(m_view.GetRepository().GetChangeTable(), VDB::CChangeTable::kIndexChangeID,
                         m_transaction.get());
  m_mergedChange = VDB::TChangeRecord();
  m_mergedChange.ChangeID = m_changeId;
  if (!changes.GetEqual(m_mergedChange)) {
    OnAbort();
    return;
  }
  changes.Close();
  std::string description;
  m_processor->BuildChangeText(description, m_sourceStreamId);
  VCM::CBuffer& message = EmptyMessage();
  message.WriteString(m_changeId);
  message.WriteUInt32(m_mergedChange.ParentRefNo != 0 ? m_mergedChange.ParentRefNo
                                                      : m_mergedChange.RefNo);
  message.WriteUInt32(m_mergedChange.StreamID);
  message.WriteString(m_mergedChange.Client);
  message.WriteString(description);
  VCM::WriteDateTimeToBuffer(m_mergedChange.Timestamp, message);
  Send(SlowMergeMessage::kHeader, message);
}

void CSlowMergeState::TakeNextAction() {
  if (m_currentAction) m_actionsByIndex[m_nextActionIndex++] = std::move(m_currentAction);
  m_currentAction.reset(m_processor->NextAction());
  m_step = 1;
}

void CSlowMergeState::DispatchAction() {
  TMergeAction& action = *m_currentAction;
  switch (action.Type) {
    case TMergeAction::kAddFile: SendAddAction(); return;
    case TMergeAction::kEditFile: SendEditAction(); return;
    case TMergeAction::kDeleteFile: SendRevisionAction(); return;
    case TMergeAction::kDeleteFolder:
      SendPathMessage(SlowMergeMessage::kDeleteFolder, true, action.TargetPath);
      TakeNextAction();
      return;
    case TMergeAction::kCreateFolder:
      SendPathMessage(SlowMergeMessage::kCreateFolder, true, action.TargetPath);
      TakeNextAction();
      return;
    case TMergeAction::kSourceMissing:
    case TMergeAction::kNoPermission:
    case TMergeAction::kTextMergeFailed:
    case TMergeAction::kNoBase:
    case TMergeAction::kNoContent:
      SendPathMessage(EndingNoticeMessage(action.Type), false, action.SourcePath);
      OnAbort();
      return;
    case TMergeAction::kAddEditNotMerged:
    case TMergeAction::kEditOfDeleted:
      SendPathMessage(SlowMergeMessage::kNotMerged, false, action.SourcePath);
      TakeNextAction();
      return;
    case TMergeAction::kDeleteNotMerged:
    case TMergeAction::kAlreadyDeleted:
      SendPathMessage(SlowMergeMessage::kDeleteNotMerged, false, action.SourcePath);
      TakeNextAction();
      return;
    case TMergeAction::kEnd: OnAbort(); return;
    default: TakeNextAction(); return;
  }
}

void CSlowMergeState::SendPathMessage(std::uint16_t messageId, bool withIndex,
                                      const VCM::CFilePath& path) {
  VCM::CBuffer& message = EmptyMessage();
  if (withIndex) message.WriteUInt32(m_nextActionIndex);
  message.WriteFilePath(path);
  Send(messageId, message);
}

void CSlowMergeState::OpenText(std::unique_ptr<VFH::CReadStream> text, std::uint16_t closing) {
  text->SetHashOn(true);
  m_dataStream = std::move(text);
  m_closingMessage = closing;
}

void CSlowMergeState::SendNextChunk() {
  if (ReadChunk(*m_dataStream, m_chunkBuffer, kChunkSize) != 0) {
    VCM::CBuffer& message = EmptyMessage();
    message.WriteCompressedBytes(m_chunkBuffer, m_compressData);
    Send(SlowMergeMessage::kChunk, message);
    return;
  }
  m_dataStream->Close();
  m_lastDigest = m_dataStream->FinishHash();
  m_dataStream.reset();
  SendTextEnd(m_closingMessage);
}

void CSlowMergeState::SendTextEnd(std::uint16_t closing) {
  VCM::CBuffer& message = EmptyMessage();
  message.WriteSHA1(m_lastDigest);
  Send(closing, message);
  AdvanceStep();
}

void CSlowMergeState::SendAddAction() {
  if (m_dataStream) {
    SendNextChunk();
    return;
  }
  TMergeAction& action = *m_currentAction;
  if (m_step != 1) {
    TakeNextAction();
    return;
  }
  if (!action.ContentStream) {
    OnAbort();
    return;
  }
  OpenText(std::move(action.ContentStream), SlowMergeMessage::kAddEnd);
  VCM::CBuffer& message = EmptyMessage();
  message.WriteUInt32(m_nextActionIndex);
  message.WriteFilePath(action.TargetPath);
  message.WriteString(action.SourceMIMEType);
  message.WriteUInt32(0);
  message.WriteUInt32(0);
  Send(SlowMergeMessage::kAddOpen, message);
}

void CSlowMergeState::SendEditOpen(std::uint32_t textNumber, std::uint32_t noData) {
  const TMergeAction& action = *m_currentAction;
  VCM::CBuffer& message = EmptyMessage();
  message.WriteUInt32(m_nextActionIndex);
  message.WriteFilePath(action.TargetPath);
  message.WriteString(textNumber == 2 && !action.MIMETypeChanged ? action.TargetMIMEType
                                                                 : action.SourceMIMEType);
  message.WriteUInt32(textNumber);
  message.WriteUInt32(noData);
  if (textNumber == 0) message.WriteFilePath(action.RenamePath);
  Send(SlowMergeMessage::kEditOpen, message);
}

void CSlowMergeState::SendEditAction() {
  if (m_dataStream) {
    SendNextChunk();
    return;
  }
  TMergeAction& action = *m_currentAction;
  switch (m_step) {
    case 1:
    case 2: {
      std::unique_ptr<VFH::CReadStream>& text =
          m_step == 1 ? action.ContentStream : action.BaseStream;
      if (!text) {
        OnAbort();
        return;
      }
      const std::uint32_t textNumber = m_step == 1 ? 0 : 1;
      OpenText(std::move(text), SlowMergeMessage::kEditEnd);
      SendEditOpen(textNumber, 0);
      return;
    }
    case 3: SendDestinationText(); return;
    default: TakeNextAction(); return;
  }
}

void CSlowMergeState::SendDestinationText() {
  TMergeAction& action = *m_currentAction;
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CTransaction* transaction = m_transaction.get();
  VDB::CIterator folders(repository.GetFolderTable(), 0, transaction);
  VDB::CIterator folderRevisions(repository.GetFolderRevTable(), 0, transaction);
  VDB::TFileRecord file;
  VDB::TFileRevRecord revision;
  bool permitted = true;
  // The destination's text goes to the client: editing it takes the read right as well.
  constexpr std::uint32_t kRights = CReposView::kEditRight | CReposView::kReadRight;
  std::uint32_t id = m_view.GetFileRevision(folders, folderRevisions, file, revision,
                                            action.TargetPath, m_targetStreamId, 0, kRights, false,
                                            permitted, false);
  action.TargetFoundBySecondLookup = 0;
  if (id == 0) {
    id = m_view.GetFileRevision(folders, folderRevisions, file, revision, action.TargetPath,
                                m_targetStreamId, 0, kRights, true, permitted, false);
    action.TargetFoundBySecondLookup = id != 0 ? 1 : 0;
  }
  TSubmitFailure failure;
  failure.Path = action.TargetPath;
  if (id == 0 || !permitted) {
    failure.Kind = id == 0 ? SubmitFailureKind::FileMissing : SubmitFailureKind::EditDenied;
    OnFailure(failure);
    OnAbort();
    return;
  }
  VDB::TStreamRecord target;
  VDB::CIterator fileRevisions(repository.GetFileRevTable(), 0, transaction);
  std::unique_ptr<VFH::CReadStream> text =
      repository.FindStream(m_targetStreamId, target)
          ? repository.OpenRevisionStream(file, target, revision.Revision, fileRevisions)
          : nullptr;
  if (!text) {
    OnAbort();
    return;
  }
  if (revision.RevHash != m_lastDigest) {
    OpenText(std::move(text), SlowMergeMessage::kEditEnd);
    SendEditOpen(2, 0);
    return;
  }
  // The destination still holds the base: the client has that text already.
  text->Close();
  SendEditOpen(2, 2);
  SendTextEnd(SlowMergeMessage::kEditEnd);
}

void CSlowMergeState::SendRevisionAction() {
  if (m_dataStream) {
    SendNextChunk();
    return;
  }
  TMergeAction& action = *m_currentAction;
  if (m_step == 4) {
    TakeNextAction();
    return;
  }
  if (m_step != 2) {
    AdvanceStep();
    return;
  }
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator files(repository.GetFileTable(), 0, m_transaction.get());
  VDB::CIterator fileRevisions(repository.GetFileRevTable(), 0, m_transaction.get());
  VDB::TFileRecord file;
  file.ID = action.TargetFileID;
  VDB::TStreamRecord target;
  if (!files.GetEqual(file) || !repository.FindStream(m_targetStreamId, target)) {
    OnAbort();
    return;
  }
  // The text of the destination's file goes to the client, who must be allowed to read it
  // where the destination holds it.
  if (!m_view.MayReadFile(file, target)) {
    TSubmitFailure failure;
    failure.Kind = SubmitFailureKind::DeleteFileDenied;
    failure.Path = action.TargetPath;
    OnFailure(failure);
    OnAbort();
    return;
  }
  std::unique_ptr<VFH::CReadStream> text =
      repository.OpenRevisionStream(file, target, action.Revision, fileRevisions);
  if (!text) {
    OnAbort();
    return;
  }
  OpenText(std::move(text), SlowMergeMessage::kDeleteEnd);
  VCM::CBuffer& message = EmptyMessage();
  message.WriteUInt32(m_nextActionIndex);
  message.WriteFilePath(action.TargetPath);
  message.WriteString(action.SourceMIMEType);
  message.WriteUInt32(1);
  message.WriteUInt32(0);
  Send(SlowMergeMessage::kDeleteOpen, message);
}

// ---- item requests --------------------------------------------------------------------------

TMergeAction* CSlowMergeState::ItemAction(std::uint32_t index) {
  const auto found = m_actionsByIndex.find(index);
  if (found == m_actionsByIndex.end() || !m_processor || !m_submitSequence) {
    OnAbort();
    return nullptr;
  }
  return found->second.get();
}

void CSlowMergeState::OnRefusedItem(bool touched) {
  if (touched || !m_view.HasPolicy(VSM::Policy::kAutomaticMerge, m_targetStreamId)) {
    OnAbort();
    return;
  }
  // Nothing of the item was written: the sequence takes the next one.
  m_submitSequence->ItemState = CSubmitSequence::kItemIdle;
}

template <typename Write, typename End>
bool CSlowMergeState::CopySourceRevision(const VCM::CFilePath& path, std::uint32_t streamId,
                                         std::uint32_t changeLimit, std::uint32_t right,
                                         Write write, End end) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CTransaction* transaction = m_transaction.get();
  VDB::CIterator folders(repository.GetFolderTable(), 0, transaction);
  VDB::CIterator folderRevisions(repository.GetFolderRevTable(), 0, transaction);
  VDB::CIterator fileRevisions(repository.GetFileRevTable(), 0, transaction);
  VDB::TFileRecord file;
  VDB::TFileRevRecord revision;
  VDB::TStreamRecord stream;
  bool permitted = true;
  std::unique_ptr<VFH::CReadStream> text;
  if (m_view.GetFileRevision(folders, folderRevisions, file, revision, path, streamId, changeLimit,
                             right, false, permitted, false) != 0 &&
      repository.FindStream(streamId, stream)) {
    text = repository.OpenRevisionStream(file, stream, revision.Revision, fileRevisions);
  }
  if (!text) {
    OnAbort();
    return false;
  }
  text->SetHashOn(true);
  while (ReadChunk(*text, m_chunkBuffer, kChunkSize) != 0) {
    if (!write(m_chunkBuffer)) {
      OnAbort();
      return false;
    }
  }
  text->Close();
  const TSha1 hash = text->FinishHash();
  if (!end(hash)) {
    OnAbort();
    return false;
  }
  return true;
}

void CSlowMergeState::AddFile(std::uint32_t index) {
  TMergeAction* action = ItemAction(index);
  if (action == nullptr) return;
  CSubmitSequence& sequence = *m_submitSequence;
  bool wantData = true;
  bool touched = false;
  if (!sequence.AddFileStart(0, action->TargetPath, nullptr,
                             m_view.GetApplication().GetClock().Now(), action->SourceMIMEType,
                             action->Integrations, false, &wantData, &touched)) {
    OnRefusedItem(touched);
    return;
  }
  if (!wantData) {
    if (!sequence.AddFileEnd(nullptr)) OnAbort();
    return;
  }
  CopySourceRevision(
      action->SourcePath, action->StreamID != 0 ? action->StreamID : m_sourceStreamId,
      m_mergedChange.RefNo, kRightRead,
      [&sequence](const VCM::CByteBuffer& chunk) { return sequence.AddFileData(chunk); },
      [&sequence](const TSha1& hash) { return sequence.AddFileEnd(&hash); });
}

bool CSlowMergeState::StartEdit(const TMergeAction& action) {
  bool touched = false;
  if (m_submitSequence->EditFileStart(
          action.Revision, action.TargetPath, action.RenamePath, nullptr,
          m_view.GetApplication().GetClock().Now(),
          action.MIMETypeChanged ? action.SourceMIMEType : action.TargetMIMEType,
          action.Integrations, action.TargetFoundBySecondLookup != 0, false, false, &touched))
    return true;
  OnRefusedItem(touched);
  return false;
}

void CSlowMergeState::EditFileStart(std::uint32_t index) {
  if (TMergeAction* action = ItemAction(index)) StartEdit(*action);
}

void CSlowMergeState::EditFileData(VCM::CBuffer& request) {
  VCM::CByteBuffer chunk;
  request.ReadCompressedBytes(chunk);
  if (!m_submitSequence || !m_submitSequence->EditFileData(chunk)) OnAbort();
}

void CSlowMergeState::EditFileEnd(VCM::CBuffer& request) {
  const TSha1 hash = request.ReadSHA1();
  if (!m_submitSequence || !m_submitSequence->EditFileEnd(&hash)) OnAbort();
}

void CSlowMergeState::EditFileFromSource(std::uint32_t index) {
  TMergeAction* action = ItemAction(index);
  if (action == nullptr || !StartEdit(*action)) return;
  CSubmitSequence& sequence = *m_submitSequence;
  // A rollback restores the text as it was before the rolled-back change.
  const std::uint32_t asOf = m_rollback ? m_mergedChange.RefNo - 1 : m_mergedChange.RefNo;
  CopySourceRevision(
      action->SourcePath, m_sourceStreamId, asOf, CReposView::kEditRight,
      [&sequence](const VCM::CByteBuffer& chunk) { return sequence.EditFileData(chunk); },
      [&sequence](const TSha1& hash) { return sequence.EditFileEnd(&hash); });
}

void CSlowMergeState::DeleteFile(std::uint32_t index) {
  TMergeAction* action = ItemAction(index);
  if (action == nullptr) return;
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator folders(repository.GetFolderTable(), 0, m_transaction.get());
  VDB::CIterator folderRevisions(repository.GetFolderRevTable(), 0, m_transaction.get());
  VDB::TFileRecord file;
  VDB::TFileRevRecord revision;
  bool permitted = true;
  const std::uint32_t id = m_view.GetFileRevision(
      folders, folderRevisions, file, revision, action->TargetPath, m_targetStreamId,
      m_mergedChange.RefNo, CReposView::kDeleteRight, false, permitted, false);
  if (id == 0 || !permitted) {
    // Already gone, or not the user's to delete: the client hears of it, the merge goes on.
    TSubmitFailure failure;
    failure.Kind = id == 0 ? SubmitFailureKind::FileMissing : SubmitFailureKind::DeleteFileDenied;
    failure.Path = action->TargetPath;
    OnFailure(failure);
    return;
  }
  bool touched = false;
  if (!m_submitSequence->DeleteFile(action->TargetPath, 0, action->Integrations, &touched))
    OnRefusedItem(touched);
}

void CSlowMergeState::AddFolder(std::uint32_t index) {
  TMergeAction* action = ItemAction(index);
  if (action == nullptr) return;
  bool touched = false;
  std::uint32_t folderId = 0;
  if (!m_submitSequence->AddFolder(0, action->TargetPath, &folderId, false, &touched))
    OnRefusedItem(touched);
}

void CSlowMergeState::DeleteFolder(std::uint32_t index) {
  TMergeAction* action = ItemAction(index);
  if (action == nullptr) return;
  bool touched = false;
  std::uint32_t excluded = 0;
  if (!m_submitSequence->DeleteFolder(action->TargetPath, excluded, &touched))
    OnRefusedItem(touched);
}

}  // namespace KORVAN::VSO
