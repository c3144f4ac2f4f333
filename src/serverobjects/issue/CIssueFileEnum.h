#pragma once
// CIssueFileEnum (ObjectKind 36): the attachments of issues, or with the task flag of tasks: a
// record list (CEnumBase) over "issue_files" / "task_files", and the upload and download of an
// attachment's contents in "issfiledata" / "taskfiledata". Every request needs policy 9 "Issue
// Use", the gate of the issue target; without it a query ends with message 2, a change answers
// 4, an upload stores nothing and answers 4 at its end, a download ends with message 5.
//
// Record (both directions; integers big-endian): u32 ID; u32 IssueID; string Name; string
// Name_. Properties do not travel.
//
// Codes of this target:
//   CODE  BODY                                           ANSWER
//   5     u32 attachment id                              none; opens the upload
//   6     compressed bytes (u16: bit 15 snappy, low 15   none; one chunk of the upload, ignored
//         bits the stored size; then the bytes)          without an open upload
//   7     none                                           u8: 0 stored, 1 not, 4 refused
//   8     u32 attachment id                              messages 3 (≤1024 bytes of contents, as
//                                                        compressed bytes never compressed), then
//                                                        4 (end) or 5 (failed)
//
// Upload states: idle --5--> open --6*--> open --7--> idle. An open upload holds no transaction:
// its chunks go to a private temporary file (mode 0600, in <data path>/upload-temp), and request
// 7 copies that file into the attachment's contents in one transaction of its own, so a client
// that pauses or never ends an upload keeps no other session from writing. An upload left idle
// (no request 6 or 7) for longer than the connections' idle time-out is discarded at its next request (W0304
// or W0305); a target deleted while an upload is open drops the file. Either way the stored
// contents stay as they were. Download: 8 makes the target the connection's idle target;
// Continue sends one chunk per call until message 4 or 5.

#include <cstdint>
#include <memory>
#include <string>

#include "server/EventRow.h"
#include "serverobjects/CEnumBase.h"
#include "vcm/CByteBuffer.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VFH {
class CReadStream;
class CWriteStream;
}  // namespace KORVAN::VFH

namespace KORVAN::VSO {

class CReposView;

namespace IssueFileRequest {
inline constexpr std::uint16_t kUploadStart = 5;
inline constexpr std::uint16_t kUploadChunk = 6;
inline constexpr std::uint16_t kUploadEnd = 7;
inline constexpr std::uint16_t kDownload = 8;
}  // namespace IssueFileRequest

namespace IssueFileMessage {
inline constexpr std::uint16_t kData = 3;
inline constexpr std::uint16_t kDataEnd = 4;
inline constexpr std::uint16_t kDataFailed = 5;
}  // namespace IssueFileMessage

class CIssueFileEnum : public CEnumBase<VDB::TIssueFileRecord> {
 public:
  CIssueFileEnum(VSM::CConnectBase* connection, CReposView& view, bool taskFiles);
  ~CIssueFileEnum() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  bool Continue() override;

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  std::uint8_t Add(VDB::TIssueFileRecord& record) override;
  std::uint8_t Modify(VDB::TIssueFileRecord& record) override;
  std::uint8_t Delete(std::uint32_t id) override;
  void ReadItem(VCM::CBuffer& request, VDB::TIssueFileRecord& record) override;
  void WriteItem(VCM::CBuffer& message, const VDB::TIssueFileRecord& record) override;

 private:
  VDB::CTable* Table() const;
  // Policy 9 for the session; false after reporting `row` with the id text (when given) and the
  // policy's name.
  bool MayUse(VSM::TEventRow row, const std::string& first);
  void StartUpload(std::uint32_t id);
  void WriteChunk(VCM::CBuffer& request);
  std::uint8_t EndUpload();
  // Copies the staged file into the attachment's contents in one transaction.
  std::uint8_t StoreUpload(const std::string& idText);
  void StartDownload(std::uint32_t id);
  // Whether the open upload waited longer than the idle time-out for this request; the wait
  // starts again.
  bool UploadWentIdle();
  // Drops an open upload and its staged file.
  void AbandonUpload();
  void EndDownload(std::uint16_t messageId);

  CReposView& m_view;
  bool m_taskFiles;
  // The staged file of the open upload and the stream that writes it; both empty when idle.
  std::string m_uploadPath;
  std::unique_ptr<VFH::CWriteStream> m_uploadStream;
  VCM::CByteBuffer m_uploadBuffer;
  // The monotonic time of the open upload's last request.
  std::int64_t m_uploadActivityMs = 0;
  std::uint32_t m_fileId = 0;
  bool m_downloading = false;
  std::unique_ptr<VFH::CReadStream> m_downloadStream;
  VCM::CByteBuffer m_downloadBuffer;
  VCM::CBuffer m_messageBuffer;
};

}  // namespace KORVAN::VSO
