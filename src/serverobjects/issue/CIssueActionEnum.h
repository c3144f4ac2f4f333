#pragma once
// CIssueActionEnum: the issue action target (ObjectKind 17) of the schema protocol
// (CIssueSchemaEnum.h). It lists and edits the workflow actions of every issue type.
//
// Action item (the body of add, and of modify after the ID; a list item is u32 ID and the item):
//   SIZE  DESCRIPTION
//     4   Type (issue type ID)
//   2+n   Name
//   2+n   Label
//     1   NeedsDescription
//     4   EndState (issue state ID)
//     1   EndUserType
//     1   IsChangeRejectAction (Properties item 0)
//     1   RequiresChangeset (Properties item 1)
//     1   RequiresTime (Properties item 2)
//   4+4n  InvalidEndUsers (user or group ids, logical users 0, -1, -2, -3)
//   4+4n  InvalidOperators (likewise)
//   4+4n  MandatoryFields (issue field ids)
//   4+4n  NotifiedUsers (user or group ids)
// A flag property is stored as the byte 1 when its byte is non-zero and left out (removed on a
// modify) when it is 0; the list sends an absent one as 0.
//
// Requests (reply: status byte, then what the table says after status 0; right: policy 8):
//   CODE  BODY                        REPLY             EVENTS
//   0     none                        list, empty
//   1     u32 ID                      status            W0033, W0034
//   2     action item                 status, u32 ID    W0035
//   3     u32 ID, action item         status            W0182, W0183
//   4     u32 ID, u32 id, byte flag   status            W0037, W0036 (member of InvalidEndUsers)
//   5     u32 ID, u32 id, byte flag   status            W0039, W0038 (member of InvalidOperators)
//   6     u32 ID, u32 id, byte flag   status            W0041, W0040 (member of MandatoryFields)
//   7     u32 ID, u32 id, byte flag   status            W0043, W0042 (member of NotifiedUsers)
// (events: record missing, right missing). Deleting an action changes no type, state or issue
// history that refers to it.

#include <cstdint>

#include "serverobjects/issue/CIssueSchemaRecordEnum.h"

namespace KORVAN::VDB {
struct TIssueActionRecord;
}

namespace KORVAN::VSO {

namespace IssueActionRequest {
inline constexpr std::uint16_t kDelete = 1;
inline constexpr std::uint16_t kAdd = 2;
inline constexpr std::uint16_t kModify = 3;
inline constexpr std::uint16_t kEndUser = 4;
inline constexpr std::uint16_t kOperator = 5;
inline constexpr std::uint16_t kMandatoryField = 6;
inline constexpr std::uint16_t kNotifiedUser = 7;
}  // namespace IssueActionRequest

class CIssueActionEnum : public CIssueSchemaRecordEnum {
 public:
  explicit CIssueActionEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  void SendList() override;

 private:
  void OnAdd(VCM::CBuffer& request, VCM::CBuffer& reply);

  static void ReadItem(VCM::CBuffer& request, VDB::TIssueActionRecord& action);
  static void WriteItem(VCM::CBuffer& item, const VDB::TIssueActionRecord& action);
};

}  // namespace KORVAN::VSO
