#pragma once
// CIssueFieldEnum: the issue field target (ObjectKind 18) of the schema protocol
// (CIssueSchemaEnum.h). It lists and edits the field definitions of every issue type and reads
// and writes two texts of a field (Properties items 0 and 1, UTF-8 with a terminating zero).
//
// Field item (the body of add, and of modify after the ID; a list item is u32 ID and the item):
//   SIZE  DESCRIPTION
//     4   Type (issue type ID)
//   2+n   Name
//   2+n   Label
//   2+n   Default
//     1   ValueType (0 text, 1 integer, 2 bool, 3 and 5 enumeration, 4 date)
//     1   MultiLine
//     4   MaxChars
//     4   MinValue
//     4   MaxValue
//   2+n   Values
//
// Requests (reply: status byte, then what the table says after status 0):
//   CODE  BODY                  REPLY              RIGHT     EVENTS
//   0     none                  list, empty
//   1     u32 ID                status             8         W0051, W0052
//   2     field item            status, u32 ID     8         W0053
//   3     u32 ID, field item    status             8 or 37   W0054, W0055
//   4, 6  u32 ID                status, text 0/1
//   5, 7  u32 ID, text          status             8 or 37   W0055
//
// Policy 37 "Issue Field Value Administration" lets a user change existing fields (their
// columns and texts) but not add or delete one. A modify replaces every column of the item;
// the ID and the Properties stay. Deleting a field leaves the ids that refer to it alone.

#include <cstdint>
#include <string>

#include "serverobjects/issue/CIssueSchemaEnum.h"

namespace KORVAN::VDB {
struct TIssueFieldRecord;
}

namespace KORVAN::VSO {

namespace IssueFieldRequest {
inline constexpr std::uint16_t kDelete = 1;
inline constexpr std::uint16_t kAdd = 2;
inline constexpr std::uint16_t kModify = 3;
inline constexpr std::uint16_t kReadText0 = 4;
inline constexpr std::uint16_t kStoreText0 = 5;
inline constexpr std::uint16_t kReadText1 = 6;
inline constexpr std::uint16_t kStoreText1 = 7;
}  // namespace IssueFieldRequest

class CIssueFieldEnum : public CIssueSchemaEnum {
 public:
  static constexpr std::uint32_t kPolicyFieldValueAdministration = 37;

  explicit CIssueFieldEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  void SendList() override;
  // Text 0 or 1 of the field (empty when absent); false when the field does not exist.
  bool GetFieldText(std::uint32_t fieldId, std::uint16_t property, std::string& text);

 private:
  std::uint8_t DeleteField(std::uint32_t id);
  void OnAdd(VCM::CBuffer& request, VCM::CBuffer& reply);
  std::uint8_t OnModify(VCM::CBuffer& request);
  void OnReadText(VCM::CBuffer& request, VCM::CBuffer& reply, std::uint16_t property);
  std::uint8_t OnStoreText(VCM::CBuffer& request, std::uint16_t property);
  // Policy 8, or policy 37 for changes to existing fields.
  bool MayChangeFields() const;

  static void ReadItem(VCM::CBuffer& request, VDB::TIssueFieldRecord& field);
  static void WriteItem(VCM::CBuffer& item, const VDB::TIssueFieldRecord& field);
};

}  // namespace KORVAN::VSO
