// The handler half of the submit target: what the client receives for the sequence's progress
// and failures, the failure text of a stored workspace change, and the requests made while a
// stored change is replayed.
//
// Failure messages by kind (fields after the message header; path = u16 count + serialised
// path, string = u16 count + UTF-8):
//
//   KIND  MESSAGE  FIELDS
//   0       4      u32 stream id, path
//   1..9  10,12,15,13,11,14,8,9,5   path
//   10     16      path, string lock holder, string lock detail
//   11      6      path, u32 client revision, u32 head revision
//   12      7      path
//   13     17      string issue text
//   14     18      string task text
//   15     21      (nothing)
//   24     25      path
//   16..23, 25 and above: nothing is sent or written

#include "serverobjects/submit/CSubmitState.h"

#include <wx/string.h>

#include "server/CConnection.h"
#include "serverobjects/Messages.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/DateTime.h"

namespace KORVAN::VSO {

namespace {

// How a failure kind reaches the client and, for a stored change, the failure text.
using FailureFields = SubmitFailureFields;

struct TFailureForm {
  std::uint16_t Message;
  FailureFields Fields;
  // The failure text's line (null: none, the message is sent also for a stored change).
  const char* Text;
  // The text names the folder part of the path instead of the whole path.
  bool FolderPart;
};

// Indexed by kind; kinds 16 to 23 have no form.
std::optional<TFailureForm> FormOf(const TSubmitFailure& failure) {
  using K = SubmitFailureKind;
  switch (failure.Kind) {
    case K::FileExists: return TFailureForm{4, FailureFields::kStreamAndPath, nullptr, false};
    case K::AddFileDenied:
      return TFailureForm{10, FailureFields::kPath, Messages::kCannotAddDenied, false};
    case K::EditDenied:
      return TFailureForm{12, FailureFields::kPath, Messages::kCannotEditDenied, false};
    case K::RenameDenied:
      return TFailureForm{15, FailureFields::kPath, Messages::kCannotRenameDenied, false};
    case K::DeleteFileDenied:
      return TFailureForm{13, FailureFields::kPath, Messages::kCannotDeleteDenied, false};
    case K::AddFolderDenied:
      return TFailureForm{11, FailureFields::kPath, Messages::kCannotAddDenied, true};
    case K::DeleteFolderDenied:
      return TFailureForm{14, FailureFields::kPath, Messages::kCannotDeleteDenied, false};
    case K::ParentFolderMissing:
      return failure.IsAdd
                 ? TFailureForm{8, FailureFields::kPath, Messages::kCannotAddNoParent, false}
                 : TFailureForm{8, FailureFields::kPath, Messages::kCannotEditNoParent, true};
    case K::FolderMissing:
      return TFailureForm{9, FailureFields::kPath, Messages::kCannotAddFolderMissing, false};
    case K::FolderExists:
      return TFailureForm{5, FailureFields::kPath, Messages::kCannotAddFolderExists, false};
    case K::FileLocked:
      return TFailureForm{16, FailureFields::kLock, Messages::kCannotEditLocked, false};
    case K::OutOfDate:
      return TFailureForm{6, FailureFields::kRevisions, Messages::kCannotEditOutOfDate, false};
    case K::FileMissing:
      return TFailureForm{7, FailureFields::kPath, Messages::kCannotEditMissing, false};
    case K::IssueActionFailed: return TFailureForm{17, FailureFields::kIssueText, nullptr, false};
    case K::TaskRequired: return TFailureForm{18, FailureFields::kTaskText, nullptr, false};
    case K::NoItems: return TFailureForm{21, FailureFields::kNone, nullptr, false};
    case K::FolderNotEmpty:
      return TFailureForm{25, FailureFields::kPath, Messages::kCannotAddNotEmpty, false};
    default: return std::nullopt;  // the quick merge's kinds, 16, and unknown values
  }
}

wxString Utf8(const std::string& text) { return wxString::FromUTF8(text); }

// The folder part of a path in the same Windows form as the whole path: everything up to and
// including the last '\' ("\a\b\" for a/b/c, "C:\x\" for C:/x/y.txt), a single '\' when
// there is no folder. Components never hold a '\', so the last one ends the folder part.
std::string FolderPartWindows(const VCM::CFilePath& path) {
  const std::string whole = path.ToWindowsString();
  const std::size_t last = whole.rfind('\\');
  return last == std::string::npos ? std::string("\\") : whole.substr(0, last + 1);
}

}  // namespace

CSubmitState::CSubmitState(VSM::CConnection* connection, CReposView& view,
                           VDB::CTransaction* transaction)
    : CMsgTarget(connection, VSM::ObjectKind::kSubmitState),
      m_sequence(
          std::make_unique<CSubmitSequence>(&view, this, transaction, connection, false, false)) {}

CSubmitState::~CSubmitState() = default;

bool CSubmitState::InStoredChangeMode() const {
  return m_sequence->Mode == CSubmitSequence::kModeStoredChange;
}

void CSubmitState::OnFileAdded(std::uint32_t clientRef, std::uint32_t fileId) {
  VCM::CBuffer message;
  message.WriteUInt32(clientRef);
  message.WriteUInt32(fileId);
  Send(SubmitMessage::kFileAdded, message);
}

void CSubmitState::OnFolderAdded(std::uint32_t clientRef, std::uint32_t folderId) {
  VCM::CBuffer message;
  message.WriteUInt32(clientRef);
  message.WriteUInt32(folderId);
  Send(SubmitMessage::kFolderAdded, message);
}

void CSubmitState::OnSubmitFailed() {
  if (InStoredChangeMode()) {
    m_failureText +=
        wxString::Format(Utf8(Messages::kUnableToSubmit), Utf8(m_sequence->GetChangeReference()))
            .utf8_string();
  } else {
    VCM::CBuffer message;
    Send(SubmitMessage::kSubmitFailed, message);
  }
  m_sequence->Failed = true;
}

void CSubmitState::OnFailure(const TSubmitFailure& failure) {
  const std::optional<TFailureForm> form = FormOf(failure);
  if (!form) return;
  if (InStoredChangeMode() && form->Text != nullptr) {
    const wxString path =
        Utf8(form->FolderPart ? FolderPartWindows(failure.Path) : failure.Path.ToWindowsString());
    const wxString format = Utf8(form->Text);
    const wxString line =
        form->Fields == FailureFields::kLock
            ? wxString::Format(format, path, Utf8(failure.LockHolder), Utf8(failure.LockDetail))
            : wxString::Format(format, path);
    m_failureText += line.utf8_string();
    m_failureText += '\n';
    return;
  }
  VCM::CBuffer message;
  WriteSubmitFailureFields(message, failure, form->Fields);
  Send(form->Message, message);
}

void CSubmitState::OnTriggerRejected(const std::string& text) {
  VCM::CBuffer message;
  message.WriteString(text);
  Send(SubmitMessage::kTriggerRejected, message);
}

void CSubmitState::OnCommitted(bool failed) {
  VCM::CBuffer message;
  message.WriteUInt8(failed ? 0 : 1);
  message.WriteUInt8(m_sequence->Mode != CSubmitSequence::kModeReview ? 1 : 0);
  message.WriteString(m_sequence->GetChangeReference());
  Send(SubmitMessage::kCommitted, message);
}

void CSubmitState::OnStreamRootCreated(std::uint32_t folderId) {
  VCM::CBuffer message;
  message.WriteUInt32(folderId);
  Send(SubmitMessage::kStreamRootCreated, message);
}

// ---- requests made while a stored workspace change is replayed ----

void CSubmitState::Deliver(std::uint16_t code, VCM::CBuffer& request) {
  request.SetMessageId(code);
  VCM::CBuffer reply;
  OnMessage(request, reply);
}

void CSubmitState::RequestAddFileStart(std::uint32_t clientRef, const VCM::CFilePath& path,
                                       const TSha1& hash, const wxDateTime& time,
                                       const std::string& fileType,
                                       const CArray<VCM::TIntegration>& integrations) {
  VCM::CBuffer request;
  request.WriteUInt32(clientRef);
  request.WriteFilePath(path);
  request.WriteSHA1(hash);
  VCM::WriteDateTimeToBuffer(time, request);
  request.WriteString(fileType);
  request.WriteIntegrations(integrations);
  request.WriteUInt8(0);  // not already compressed
  Deliver(SubmitRequest::kAddFileStart, request);
}

void CSubmitState::RequestAddFileData(const VCM::CByteBuffer& data) {
  VCM::CBuffer request;
  request.WriteCompressedBytes(data, false);
  Deliver(SubmitRequest::kAddFileData, request);
}

void CSubmitState::RequestAddFileEnd(const std::optional<TSha1>& hash) {
  VCM::CBuffer request;
  if (hash) request.WriteSHA1(*hash);
  Deliver(SubmitRequest::kAddFileEnd, request);
}

void CSubmitState::RequestEditFileStart(std::uint32_t revision, const VCM::CFilePath& path,
                                        const VCM::CFilePath& renamePath, const TSha1& hash,
                                        const wxDateTime& time, const std::string& fileType,
                                        const CArray<VCM::TIntegration>& integrations,
                                        std::uint8_t isReinstate, std::uint8_t forwardDelta,
                                        std::uint8_t alreadyCompressed) {
  VCM::CBuffer request;
  request.WriteUInt32(revision);
  request.WriteFilePath(path);
  request.WriteFilePath(renamePath);
  request.WriteSHA1(hash);
  VCM::WriteDateTimeToBuffer(time, request);
  request.WriteString(fileType);
  request.WriteIntegrations(integrations);
  request.WriteUInt8(isReinstate);
  request.WriteUInt8(forwardDelta);
  request.WriteUInt8(alreadyCompressed);
  Deliver(SubmitRequest::kEditFileStart, request);
}

void CSubmitState::RequestEditFileData(const VCM::CByteBuffer& data) {
  VCM::CBuffer request;
  request.WriteCompressedBytes(data, false);
  Deliver(SubmitRequest::kEditFileData, request);
}

void CSubmitState::RequestEditFileEnd() {
  VCM::CBuffer request;
  Deliver(SubmitRequest::kEditFileEnd, request);
}

void CSubmitState::RequestAddFolder(std::uint32_t clientRef, const VCM::CFilePath& path,
                                    std::uint8_t isReinstate) {
  VCM::CBuffer request;
  request.WriteUInt32(clientRef);
  request.WriteFilePath(path);
  request.WriteUInt8(isReinstate);
  Deliver(SubmitRequest::kAddFolder, request);
}

void CSubmitState::RequestDeleteFile(std::uint32_t revision, const VCM::CFilePath& path,
                                     const CArray<VCM::TIntegration>& integrations) {
  VCM::CBuffer request;
  request.WriteUInt32(revision);
  request.WriteFilePath(path);
  request.WriteIntegrations(integrations);
  Deliver(SubmitRequest::kDeleteFile, request);
}

void CSubmitState::RequestDeleteFolder(const VCM::CFilePath& path) {
  VCM::CBuffer request;
  request.WriteFilePath(path);
  Deliver(SubmitRequest::kDeleteFolder, request);
}

}  // namespace KORVAN::VSO
