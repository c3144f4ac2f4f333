#pragma once
// CIssueStateEnum: the issue state target (ObjectKind 16) of the schema protocol
// (CIssueSchemaEnum.h). It lists and edits the workflow states of every issue type.
//
// State item (the body of add, and of modify after the ID; a list item is u32 ID and the item):
//   SIZE  DESCRIPTION
//     4   IssueTypeID
//   2+n   Name
//   2+n   Label
//     1   Image
//     1   IsActiveState (Properties item 0; listed as 1 when absent)
//     1   IsChangeAcceptState (Properties item 1; listed as 1 when absent)
//     4   ActivationActionRef (Properties item 3; listed as 0 when absent)
//   4+4n  ModifiableFields (issue field ids)
//   4+4n  ValidActions (issue action ids)
//
// Requests (reply: status byte, then what the table says after status 0; right: policy 8):
//   CODE  BODY                           REPLY             EVENTS
//   0     none                           list, empty
//   1     u32 ID                         status            W0056, W0057
//   2     state item                     status, u32 ID    W0058
//   3     u32 ID, state item             status            W0179, W0180
//   4     u32 ID, u32 field, byte flag   status            W0059, W0060 (member of
//   ModifiableFields) 5     u32 ID, u32 action, byte flag  status            W0061, W0062 (member
//   of ValidActions) 6     u32 ID, u32 list of actions    status            W0063, W0064 (replaces
//   ValidActions)
//
// Add and modify always store the three properties. Deleting a state changes no issue, action
// or other state that refers to it.

#include <cstdint>

#include "serverobjects/issue/CIssueSchemaRecordEnum.h"

namespace KORVAN::VDB {
struct TIssueStateRecord;
}

namespace KORVAN::VSO {

namespace IssueStateRequest {
inline constexpr std::uint16_t kDelete = 1;
inline constexpr std::uint16_t kAdd = 2;
inline constexpr std::uint16_t kModify = 3;
inline constexpr std::uint16_t kFieldAccess = 4;
inline constexpr std::uint16_t kActionAccess = 5;
inline constexpr std::uint16_t kValidActions = 6;
}  // namespace IssueStateRequest

class CIssueStateEnum : public CIssueSchemaRecordEnum {
 public:
  explicit CIssueStateEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  void SendList() override;

 private:
  void OnAdd(VCM::CBuffer& request, VCM::CBuffer& reply);
  std::uint8_t OnValidActions(VCM::CBuffer& request);

  static void ReadItem(VCM::CBuffer& request, VDB::TIssueStateRecord& state);
  static void WriteItem(VCM::CBuffer& item, const VDB::TIssueStateRecord& state);
};

}  // namespace KORVAN::VSO
