/*
 * Lists and edits the file records attached to issues or tasks, and moves the files' contents in
 * both directions. An upload is staged in a private temporary file by StartUpload and WriteChunk,
 * and EndUpload copies it into the attachment store in one transaction. A download is only
 * registered by StartDownload; the connection then drives it through Continue, one step per call.
 * Each operation checks the issue policy through MayUse, and EBaseException errors become an event
 * and a failure status or message.
 */
#include "serverobjects/issue/CIssueFileEnum.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/Clock.h"
#include "platform/PrivateFiles.h"
#include "platform/System.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnectBase.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/Messages.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CFileReadStream.h"
#include "streams/CFileWriteStream.h"
#include "streams/CReadStream.h"
#include "streams/CWriteStream.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vcm/TextUtils.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {
namespace {

using VDB::TIssueFileRecord;

constexpr std::uint32_t kIssueFileTimeoutMs = 60000;
// The text a refused request reports in place of an exception's.
constexpr const char* kIssueUsePolicyName = "Issue Use";
constexpr std::uint16_t kIssueFileIssueItem = 3;
constexpr std::uint32_t kIssueFileChunkSize = 1024;
// Staged uploads are the bytes as received, and are copied into the store in blocks this large.
constexpr VFH::StreamFlags kStagedMode = 0;
constexpr std::uint32_t kStagedCopyBlock = 65536;

// The private folder (mode 0700) beside the server's data that holds staged uploads; "" when
// there is none.
std::string UploadFolder(const CReposView& view) {
  // An empty result stands for both a missing data path and a folder that could not be prepared;
  // StartUpload handles the two alike.
  const std::string data = view.GetApplication().GetDataPath();
  if (data.empty()) return {};
  const std::string folder = data + "/upload-temp";
  return Platform::EnsurePrivateDirectory(folder) ? folder : std::string();
}

// An upload waits for its next request no longer than a connection may stay idle.
std::int64_t UploadIdleTimeoutMs(const CReposView& view) {
  // Widening to 64 bits before multiplying keeps a large number of seconds from overflowing.
  return std::int64_t{view.GetApplication().GetConnectionLimits().IdleTimeoutSeconds} * 1000;
}

std::string IdleUploadText(const CReposView& view) {
  std::string text;
  return VCM::Printf(text, Messages::kUploadIdle,
                     static_cast<unsigned>(UploadIdleTimeoutMs(view) / 1000));
}

}  // namespace

CIssueFileEnum::CIssueFileEnum(VSM::CConnectBase* connection, CReposView& view, bool taskFiles)
    : CEnumBase<TIssueFileRecord>(connection, VSM::ObjectKind::kIssueFileEnum),
      m_view(view),
      m_taskFiles(taskFiles) {}

// Deregisters first, so the connection no longer holds this object as its idle target while it is
// torn down. An unfinished upload is dropped together with its staged file.
CIssueFileEnum::~CIssueFileEnum() {
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
  AbandonUpload();
  if (m_downloadStream) m_downloadStream->Close();
}

// The taskFiles flag given to the constructor selects the table here; the same flag goes along
// with the attachment calls, so records and contents come from the same side.
VDB::CTable* CIssueFileEnum::Table() const {
  VSM::CRepository& repository = m_view.GetRepository();
  return m_taskFiles ? repository.GetTaskFileTable() : repository.GetIssueFileTable();
}

// Reports the refusal itself, so callers just return. `first` is the event's leading text, such as
// a name or ID; when it is empty the policy name takes its place.
bool CIssueFileEnum::MayUse(VSM::TEventRow row, const std::string& first) {
  if (m_view.HasPolicy(VSM::Policy::kIssueUse, 0)) return true;
  if (first.empty())
    m_view.ReportEvent(row, kIssueUsePolicyName);
  else
    m_view.ReportEvent(row, first, kIssueUsePolicyName);
  return false;
}

void CIssueFileEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // Upload start and chunks get no reply, so a client learns of a failed start or chunk from the
  // status of the upload end. A download is answered by the messages Continue sends.
  switch (request.GetMessageId()) {
    case IssueFileRequest::kUploadStart: return StartUpload(request.ReadUInt32());
    case IssueFileRequest::kUploadChunk: return WriteChunk(request);
    case IssueFileRequest::kUploadEnd:
      reply.WriteUInt8(EndUpload());
      return SendReply(request, reply);
    case IssueFileRequest::kDownload: return StartDownload(request.ReadUInt32());
    default: return CEnumBase<TIssueFileRecord>::OnMessage(request, reply);
  }
}

void CIssueFileEnum::ReadItem(VCM::CBuffer& request, TIssueFileRecord& record) {
  record.ID = request.ReadUInt32();
  record.IssueID = request.ReadUInt32();
  record.Name = request.ReadString();
  record.Name_ = request.ReadString();
}

void CIssueFileEnum::WriteItem(VCM::CBuffer& message, const TIssueFileRecord& record) {
  message.WriteUInt32(record.ID);
  message.WriteUInt32(record.IssueID);
  message.WriteString(record.Name);
  message.WriteString(record.Name_);
}

std::uint8_t CIssueFileEnum::Query(const VCM::CPropertyList& criteria) {
  try {
    if (!MayUse(VSM::Event::W0296, {})) return EnumStatus::kRefused;
    std::uint32_t issueId = 0;
    const std::uint8_t* value = nullptr;
    std::uint16_t length = 0;
    // The issue ID is a big-endian value of exactly four bytes: 00 00 01 02 gives 258. An absent
    // item or another length leaves 0, and the query then looks for records whose IssueID is 0.
    if (criteria.FindProperty(kIssueFileIssueItem, value, length) && length == 4)
      issueId = std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 |
                std::uint32_t{value[2]} << 8 | value[3];
    VDB::CIterator files(Table(), VDB::CIssueFileTable::kIndexIssueIDID);
    TIssueFileRecord record;
    record.IssueID = issueId;
    // The index groups records by issue, so the walk can stop at the first record of another
    // issue.
    for (bool more = files.GetEqual(record, false, true); more && record.IssueID == issueId;
         more = files.GetNext(record))
      SendItem(m_messageBuffer, record);
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0296, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CIssueFileEnum::Add(TIssueFileRecord& record) {
  try {
    if (!MayUse(VSM::Event::W0297, record.Name)) return EnumStatus::kRefused;
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kIssueFileTimeoutMs);
    VDB::CIterator files(Table(), 0, &transaction);
    files.Add(record);
    // The iterator is closed before the commit. An exception on the way skips the commit, and the
    // transaction rolls back when it is destroyed.
    files.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0297, record.Name, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CIssueFileEnum::Modify(TIssueFileRecord& record) {
  try {
    if (!MayUse(VSM::Event::W0299, record.Name)) return EnumStatus::kRefused;
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kIssueFileTimeoutMs);
    VDB::CIterator files(Table(), 0, &transaction);
    TIssueFileRecord stored;
    stored.ID = record.ID;
    // A record with a different ID counts as not found, so the update cannot land on a
    // neighbouring row.
    if (!files.GetEqual(stored, true) || stored.ID != record.ID) {
      m_view.ReportEvent(VSM::Event::W0298, record.Name, std::to_string(record.ID));
      return EnumStatus::kFailed;
    }
    // `stored` serves only to find the row. What gets written is the record from the request, with
    // an empty property list.
    record.Properties = VCM::CPropertyList();
    files.Update(record);
    files.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0299, record.Name, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CIssueFileEnum::Delete(std::uint32_t id) {
  const std::string idText = std::to_string(id);
  try {
    if (!MayUse(VSM::Event::W0300, idText)) return EnumStatus::kRefused;
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kIssueFileTimeoutMs);
    VDB::CIterator files(Table(), 0, &transaction);
    TIssueFileRecord stored;
    stored.ID = id;
    if (!files.GetEqual(stored, true) || stored.ID != id) {
      m_view.ReportEvent(VSM::Event::W0301, idText);
      return EnumStatus::kFailed;
    }
    files.Delete(stored);
    files.Close();
    // Row and contents are deleted in the same transaction. A false result here is only reported:
    // the row's deletion still commits and the answer is kDone. An exception undoes both.
    if (!m_view.GetRepository().DeleteAttachmentData(&transaction, id, m_taskFiles))
      m_view.ReportEvent(VSM::Event::W0444, idText);
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0300, idText, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

// Can be called at any time, also with no upload under way. The stream goes first so that the file
// is closed when it is removed. The error_code overload reports a failed removal without throwing,
// which matters because the destructor and the catch blocks call this.
void CIssueFileEnum::AbandonUpload() {
  // A file stream destroyed while open closes its file without writing what it holds.
  m_uploadStream.reset();
  if (m_uploadPath.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(m_uploadPath, ignored);
  m_uploadPath.clear();
}

// Asking also restarts the timer, so call it once per request. The limit itself still passes: with
// 300 seconds, a gap of 300000 ms is not idle and 300001 ms is.
bool CIssueFileEnum::UploadWentIdle() {
  const std::int64_t now = m_view.GetApplication().GetClock().MonotonicMilliseconds();
  const bool idle = now - m_uploadActivityMs > UploadIdleTimeoutMs(m_view);
  m_uploadActivityMs = now;
  return idle;
}

void CIssueFileEnum::StartUpload(std::uint32_t id) {
  // Chunks and the end request carry no ID, so it is kept here for them. An earlier upload is
  // dropped before the right is checked, so even a refused start ends it.
  m_fileId = id;
  AbandonUpload();
  const std::string idText = std::to_string(id);
  try {
    if (!MayUse(VSM::Event::W0302, idText)) return;
    const std::string folder = UploadFolder(m_view);
    // The trailing XXXXXX is replaced to make a unique name. Without a folder or a file the path
    // stays empty, and the test below treats that like a failed open.
    if (!folder.empty())
      m_uploadPath = Platform::CreateFileFromTemplate(folder + "/uploadXXXXXX").value_or("");
    auto stream = std::make_unique<VFH::CFileWriteStream>();
    if (m_uploadPath.empty() || !stream->Open(m_uploadPath, kStagedMode)) {
      m_view.ReportEvent(VSM::Event::W0303, idText);
      AbandonUpload();
      return;
    }
    // The member is set only once the stream is open, so a null m_uploadStream means no usable
    // upload: WriteChunk ignores chunks and EndUpload answers a failure.
    m_uploadStream = std::move(stream);
    // Called just to start the idle timer; the result has no meaning here.
    UploadWentIdle();
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0302, idText, error.GetMessageText());
    AbandonUpload();
  }
}

void CIssueFileEnum::WriteChunk(VCM::CBuffer& request) {
  if (!m_uploadStream) return;
  const std::string idText = std::to_string(m_fileId);
  // Later chunks are ignored and request 7 answers 1: nothing of this upload is stored.
  if (UploadWentIdle()) {
    m_view.ReportEvent(VSM::Event::W0304, idText, IdleUploadText(m_view));
    AbandonUpload();
    return;
  }
  try {
    // Chunks arrive compressed and are staged expanded. A chunk that fails to expand or write
    // abandons the whole upload, so a file with a gap cannot reach the store.
    request.ReadCompressedBytes(m_uploadBuffer);
    m_uploadStream->Write(m_uploadBuffer.GetData(), m_uploadBuffer.GetLength());
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0304, idText, error.GetMessageText());
    AbandonUpload();
  }
}

std::uint8_t CIssueFileEnum::EndUpload() {
  const std::string idText = std::to_string(m_fileId);
  // This value stands when there is no open upload, because it never started or was abandoned on
  // the way.
  std::uint8_t status = EnumStatus::kFailed;
  try {
    // The right is checked again because it may have changed since the upload started.
    if (!MayUse(VSM::Event::W0305, idText)) {
      status = EnumStatus::kRefused;
    } else if (m_uploadStream && UploadWentIdle()) {
      m_view.ReportEvent(VSM::Event::W0305, idText, IdleUploadText(m_view));
    } else if (m_uploadStream) {
      status = StoreUpload(idText);
    }
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0305, idText, error.GetMessageText());
    status = EnumStatus::kFailed;
  }
  // Runs for every outcome. After a successful store the stream is already gone and this just
  // removes the staged file.
  AbandonUpload();
  return status;
}

std::uint8_t CIssueFileEnum::StoreUpload(const std::string& idText) {
  // Close writes out what the stream still holds; destroying it open would lose that, and the copy
  // below would miss the end of the file.
  m_uploadStream->Close();
  m_uploadStream.reset();
  VFH::CFileReadStream staged;
  staged.Open(m_uploadPath, kStagedMode);
  VSM::CRepository& repository = m_view.GetRepository();
  // The transaction opens only now, with the upload complete, so none is held while the client is
  // still sending chunks.
  VDB::CTransaction transaction(*repository.GetDatabase(), kIssueFileTimeoutMs);
  // Destroyed before the transaction when the copy fails: the transaction's rollback then
  // drops whatever the stream wrote.
  const std::unique_ptr<VFH::CWriteStream> contents =
      repository.CreateAttachmentWriteStream(&transaction, m_fileId, m_taskFiles);
  if (!contents) {
    m_view.ReportEvent(VSM::Event::W0303, idText);
    return EnumStatus::kFailed;
  }
  // The chunk buffer is reused as the copy block, since its last chunk is already staged. With
  // full reads, 150000 bytes are copied as 65536, 65536 and 18928, and the next read returns 0 and
  // ends the loop.
  std::uint8_t* block = m_uploadBuffer.Resize(kStagedCopyBlock, false);
  for (std::uint32_t n; (n = staged.Read(block, kStagedCopyBlock)) != 0;) contents->Write(block, n);
  // The contents are finished before the commit so that they become part of it.
  contents->Close();
  transaction.Commit();
  staged.Close();
  return EnumStatus::kDone;
}

void CIssueFileEnum::StartDownload(std::uint32_t id) {
  m_fileId = id;
  // A new request replaces a download still in progress, which gets no end message.
  if (m_downloadStream) {
    m_downloadStream->Close();
    m_downloadStream.reset();
  }
  m_downloading = true;
  try {
    if (!MayUse(VSM::Event::W0306, std::to_string(id))) m_downloading = false;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0306, std::to_string(id), error.GetMessageText());
    m_downloading = false;
  }
  // Registered even after a refusal: Continue then finds m_downloading false and sends the failure
  // message, so the client still gets an answer.
  if (GetConnection() != nullptr) GetConnection()->SetIdleTarget(this);
}

void CIssueFileEnum::EndDownload(std::uint16_t messageId) {
  // A fresh buffer gives the closing message an empty body instead of the last chunk's bytes.
  m_messageBuffer = VCM::CBuffer();
  Send(messageId, m_messageBuffer);
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
}

// Does one step per call and returns true while another is due. A file of 2500 bytes takes five
// calls with full reads: one opens the stream, three send 1024, 1024 and 452 bytes, and the last
// reads 0 and sends kDataEnd. A failure only clears m_downloading and returns true, so the next
// call sends kDataFailed.
bool CIssueFileEnum::Continue() {
  if (!m_downloading) {
    EndDownload(IssueFileMessage::kDataFailed);
    return false;
  }
  const std::string idText = std::to_string(m_fileId);
  try {
    if (!m_downloadStream) {
      m_downloadStream = m_view.GetRepository().OpenAttachmentStream(m_fileId, m_taskFiles);
      if (!m_downloadStream) {
        m_view.ReportEvent(VSM::Event::W0441, idText);
        m_downloading = false;
      }
      return true;
    }
    std::uint8_t* chunk = m_downloadBuffer.Resize(kIssueFileChunkSize, false);
    const std::uint32_t length = m_downloadStream->Read(chunk, kIssueFileChunkSize);
    if (length != 0) {
      // Cuts the buffer to the bytes actually read, otherwise a short last chunk would go out
      // padded to the full chunk size.
      m_downloadBuffer.Resize(length, true);
      m_messageBuffer = VCM::CBuffer();
      m_messageBuffer.WriteCompressedBytes(m_downloadBuffer, false);
      Send(IssueFileMessage::kData, m_messageBuffer);
      return true;
    }
    m_downloadStream->Close();
    m_downloadStream.reset();
    EndDownload(IssueFileMessage::kDataEnd);
    return false;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0306, idText, error.GetMessageText());
    m_downloading = false;
    return true;
  }
}

}  // namespace KORVAN::VSO
