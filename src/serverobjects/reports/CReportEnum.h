#pragma once
// CReportEnum: the target (ObjectKind 33) through which a client keeps the saved reports of the
// view's repository: the reports and report folders of "reports", their access lists in
// "report_permissions", and the two XSLT texts of each report, which go out with their header
// variables filled and are stored with them emptied (reports/XsltVariables.h).
//
// Requests (message id; integers big-endian; text = u16 byte count + UTF-8):
//
//   ID   BODY                                     ANSWER
//   0-4  as CEnumBase (list, add, delete,          as CEnumBase; 4 answers 1
//        modify, clear)
//   5    none                                      reply: u32 rights on the root
//   6    u32 report id                             reply: u8 status; when 0: u8 inherited,
//                                                  u16 n, n × {u32 user or group, u32 rights}
//   7    u32 report id, u16 n, n pairs             reply: u8 status; when 0: u32 rights after
//   8    fetch (below)                             messages 3 to 7, no reply
//   9    u32 report id, u32 announced units,       reply, empty
//        u8 intermediary (clients from 2005.1)
//   10   text: the next upload piece               reply, empty
//   11   none                                      reply: u8 status
//   200  none                                      the target deletes itself
//
// The report record on the wire (ReadItem / WriteItem):
//
//   FIELD            SIZE  DESCRIPTION
//   ID                 4
//   IsFolder           1
//   ParentID           4   0 = top level
//   Name             2+n
//   Description      2+n
//   (unused)           4   clients before 2005.4 only: ignored on reading, 0 on writing
//   IssueViewID        4
//   Flags              4   bit 0x1000000: parameters built from dates
//   FileExtension    2+n
//   Params           2+n
//   ParamType          2
//   ParamFlags         4
//   rights             4   written only: the session's rights on the record (all bits when
//                          no list applies)
//   option byte        1   stored as property 1 (u16); read from property 1, else property
//                          0 (1 byte, as 0/1), else 2
//   Props            2+n   read from clients from 2005.4 on (before the option byte is
//                          stored, so the byte wins); written to every client
//
// Fetch (request 8): u32 report id, u8 fill, u8 given values, text name, text parameters,
// u8 intermediary (clients from 2005.1), then from 2010.1 while bytes remain: two
// PackedDateTime (from, to) with u16 interval, then u32 project item id. Messages: 3 {u32
// length in UTF-16 units}, 4 {text: a piece of at most kPieceUnits units}, 5 complete, 6 missing
// or failed, 7 refused.
//
// Access lists: a report's own list, else its parent's, up the chain of ParentID; the root
// list (ReportID 0) is consulted last. A chain that breaks (a ParentID naming no report) or
// loops falls back to the root list. Without any list every right is granted.
//
// Upload state (requests 9 to 11): report id, target flag, the text so far and its length in
// UTF-16 units. Without policy 46 at request 9 the pieces are not kept; a text that grows past
// kMaxUploadUnits is dropped. Request 11 then refuses (4) or fails (1) and stores nothing.

#include <wx/datetime.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "serverobjects/CEnumBase.h"
#include "vdb/tables/ClientTables.h"

namespace KORVAN::VDB {
class CTransaction;
}

namespace KORVAN::VSO {

class CReposView;
struct TAccessList;

namespace ReportRequest {
inline constexpr std::uint16_t kRootRights = 5;
inline constexpr std::uint16_t kGetAccessList = 6;
inline constexpr std::uint16_t kSetAccessList = 7;
inline constexpr std::uint16_t kFetchXSLT = 8;
inline constexpr std::uint16_t kBeginUpload = 9;
inline constexpr std::uint16_t kUploadPiece = 10;
inline constexpr std::uint16_t kSaveXSLT = 11;
}  // namespace ReportRequest

namespace ReportMessage {
inline constexpr std::uint16_t kLength = 3;
inline constexpr std::uint16_t kPiece = 4;
inline constexpr std::uint16_t kComplete = 5;
inline constexpr std::uint16_t kFailed = 6;
inline constexpr std::uint16_t kRefused = 7;
}  // namespace ReportMessage

// Report right bits.
namespace ReportRight {
inline constexpr std::uint32_t kView = 0x02;
inline constexpr std::uint32_t kUpdate = 0x04;
inline constexpr std::uint32_t kAddReport = 0x08;
inline constexpr std::uint32_t kDeleteReport = 0x10;
inline constexpr std::uint32_t kChangePermissions = 0x20;
inline constexpr std::uint32_t kAddFolder = 0x40;
inline constexpr std::uint32_t kDeleteFolder = 0x80;
}  // namespace ReportRight

class CReportEnum : public CEnumBase<VDB::TReportRecord> {
 public:
  // "Reports Administration".
  static constexpr std::uint32_t kPolicyReports = 46;
  static constexpr std::uint32_t kTransactionTimeoutMs = 60000;
  static constexpr std::size_t kPieceUnits = 1024;
  // The longest XSLT text an upload keeps.
  static constexpr std::size_t kMaxUploadUnits = 16u * 1024 * 1024;
  // Flags bit of a report whose parameters are built from dates.
  static constexpr std::uint32_t kFlagDateParams = 0x1000000;

  // Registers with the view's connection and announces itself.
  explicit CReportEnum(CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // The list that applies to a report: its own, else the nearest parent's, else the root's;
  // `inherited` tells that the walk left the report's own id. False when there is none.
  bool FindReportPermissions(std::uint32_t id, TAccessList& list, bool& inherited,
                             VDB::CTransaction* transaction = nullptr);
  // The session's rights on a report (every bit when no list applies).
  std::uint32_t GetRights(std::uint32_t id, VDB::CTransaction* transaction = nullptr);
  bool HasReportPermission(std::uint32_t id, std::uint32_t bits,
                           VDB::CTransaction* transaction = nullptr);

  // The parameters of a report built from dates, "from,to,interval[states]".
  std::string BuildDefaultParams(const VDB::TReportRecord& record, std::uint32_t item,
                                 wxDateTime from, wxDateTime to, std::uint16_t interval);
  // "Top/.../Item" of a project item; empty when the item does not exist.
  std::string BuildProjectPath(std::uint32_t item);

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  std::uint8_t Add(VDB::TReportRecord& record) override;
  std::uint8_t Modify(VDB::TReportRecord& record) override;
  std::uint8_t Delete(std::uint32_t id) override;
  void ReadItem(VCM::CBuffer& request, VDB::TReportRecord& record) override;
  void WriteItem(VCM::CBuffer& message, const VDB::TReportRecord& record) override;

 private:
  bool ClientAtLeast(std::uint16_t major, std::uint8_t minor) const;
  bool HasReportsPolicy();
  // Whether `record` may move under `parent`: the add right there, and `parent` 0 or an
  // existing report that is neither the record nor below it.
  bool MayMove(const VDB::TReportRecord& record, std::uint32_t parent,
               VDB::CTransaction& transaction);

  void ReplyRootRights(VCM::CBuffer& reply);
  void ReplyAccessList(std::uint32_t id, VCM::CBuffer& reply);
  void SetAccessList(std::uint32_t id, VCM::CBuffer& request, VCM::CBuffer& reply);

  void SendXSLT(VCM::CBuffer& request);
  void SendText(const std::string& text);
  void SendEmpty(std::uint16_t message);
  void BeginUpload(VCM::CBuffer& request);
  void AppendUpload(VCM::CBuffer& request);
  std::uint8_t SaveXSLT();

  CReposView& m_view;
  // The upload in progress.
  std::uint32_t m_uploadId = 0;
  std::uint8_t m_uploadIntermediary = 0;
  std::string m_uploadText;
  std::size_t m_uploadUnits = 0;
  bool m_uploadRefused = false;
  bool m_uploadTooLong = false;
};

}  // namespace KORVAN::VSO
