#pragma once
// CIssueFormEnum and CIssueFormCtrlEnum: the design of an issue type's dialog as pages (issue
// forms, ObjectKind 19) holding controls (ObjectKind 20), on the server database. Both follow the
// schema protocol (CIssueSchemaEnum.h) with policy 8 for every write; the form target sends its
// list when made, the control target sends none. Every change marks the dialog resource of the
// issue type out of date (CIssueTypeEnum::SetXRCOutOfDate) in a transaction of its own before the
// change is written, so the mark stays even when the change is then discarded.
//
// Form (a list item; add sends it without the ID):
//   SIZE  DESCRIPTION
//     4   ID
//     4   Type (issue type ID)
//   2+n   Title
//     2   PageNo
//     1   Creation
//     2   Width
//     2   Height
//     1   SetBgCol
//   1+1+1 BgColR, BgColG, BgColB
//
// Form requests (reply: status byte, then what the table says after status 0):
//   CODE  BODY                         REPLY             EVENTS
//   0     none                         list, empty
//   1     u32 ID                       status            W0065, W0066  (the controls stay)
//   2     form without the ID          status, u32 ID    W0067
//   3     u32 ID, Title, u16 PageNo    status            W0185, W0184  (only Title and PageNo)
//
// Control body (after the control's ID):
//   SIZE  DESCRIPTION
//     4   FormID
//     2   TabOrder
//     4   MappedField
//   2+n   Name
//   2+n   Label
//   2*4   X, Y, Width, Height (top bit: a flag of the resource builder)
//     1   Type
//   1+3   SetFgCol, FgR, FgG, FgB
//   1+3   SetBgCol, BgR, BgG, BgB
//     1   SetFont
//     1   FontSize
//   2+n   FontFamily
//     1   FontStyle
//     1   FontWeight
//     4   Styles
//     1   client flag (Properties item 0): clients of 2006.1 and later only
// A control whose client flag is set was placed in the units of the newer clients: older ones
// get each geometry pair divided by 10, the top bit kept on both values of a pair when either
// has it. A modify from an older client clears the flag.
//
// Control requests:
//   CODE  BODY                  MESSAGES AND REPLY
//   0     u32 FormID            message 0 {u32 ID, body} per control of the form in TabOrder
//                               order, message 1 {u32 FormID}, empty reply
//   1     u32 ID                status                 W0068, W0069
//   2     body                  status, u32 ID         W0070
//   3     u32 ID, body          status                 W0071, W0072 (the requested Name)
// A modify may move the control to another form; the dialogs of both forms' types are marked.

#include <cstdint>

#include "serverobjects/issue/CIssueSchemaRecordEnum.h"

namespace KORVAN::VDB {
struct TIssueFormRecord;
struct TIssueFormCtrlRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSO {

namespace IssueFormRequest {
inline constexpr std::uint16_t kDelete = 1;
inline constexpr std::uint16_t kAdd = 2;
inline constexpr std::uint16_t kModify = 3;
}  // namespace IssueFormRequest

class CIssueFormEnum : public CIssueSchemaRecordEnum {
 public:
  explicit CIssueFormEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  void SendList() override;

 private:
  void OnAdd(VCM::CBuffer& request, VCM::CBuffer& reply);
  void MarkType(std::uint32_t typeId) const;
  // Marks the type of the form of the ID before a change to the form.
  void MarkFormType(std::uint32_t formId);
};

class CIssueFormCtrlEnum : public CIssueSchemaRecordEnum {
 public:
  // The first client version that sends the client flag and reads geometry unconverted.
  static constexpr std::uint16_t kFlagMajor = 2006;
  static constexpr std::uint8_t kFlagMinor = 1;

  explicit CIssueFormCtrlEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  // The controls come per form (code 0); there is no list of all of them.
  void SendList() override {}

 private:
  void OnList(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OnAdd(VCM::CBuffer& request, VCM::CBuffer& reply);
  std::uint8_t OnModify(VCM::CBuffer& request);
  void MarkForm(std::uint32_t formId) const;
  // Client 2006.1 or later (the build is not compared).
  bool ClientSendsFlag() const;

  static void ReadBody(VCM::CBuffer& request, VDB::TIssueFormCtrlRecord& control, bool flag);
  static void WriteBody(VCM::CBuffer& item, const VDB::TIssueFormCtrlRecord& control, bool flag);
};

}  // namespace KORVAN::VSO
