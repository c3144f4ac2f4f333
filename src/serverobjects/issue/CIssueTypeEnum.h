#pragma once
// CIssueTypeEnum: the issue type target (ObjectKind 15) of the schema protocol
// (CIssueSchemaEnum.h). It lists and edits the issue types of the server database, copies a
// type, makes one from a template, and hands out and stores a type's dialog resource.
//
// List item (message 1), per type in ID order:
//   SIZE  DESCRIPTION
//     4   ID
//   2+n   Name
//   2+n   IssueRefFormat
//     4   CreationAction
//     4   DisplayField
//     4   default submission action (Props item 6; 0 when absent)
//   4+4c  ValidChildIssueUsers (u32 list)
//   4+4c  ValidChildIssueTypes (u32 list)
//
// Requests (reply: status byte, then what the table says after status 0):
//   CODE  BODY                                              REPLY            EVENTS
//   0     none                                              list, empty
//   1     u32 ID                                            status           W0044, W0045
//   2     Name, IssueRefFormat, u32 CreationAction,         status, u32 ID   W0046
//         u32 DisplayField
//   3     u32 ID, Name, IssueRefFormat, u32 CreationAction, status           W0047, W0048
//         u32 DisplayField, u32 default submission action;
//         from 2007.1.0 also the two child lists
//   4     Name, IssueRefFormat, template name, u16 N,       status           W0049, template
//         N x {u32 template user, u32 server user}, u16 M,                   import events
//         M x {u32 template field, values text}
//   5     Name, IssueRefFormat, before 2005.4 a u32 that is status, u32 ID   W0050
//         ignored, u32 source type ID
//   6     u32 type ID, u32 DialogType, u32 Language         status, text
//   7     u32 type ID, XRC text                             status           W0048
//
// Deleting a type removes its states, actions, fields, forms and their controls, and the
// issues of the type with their history in every repository the application can open (each
// in its own transaction, committed before the next); the dialog resources stay.
//
// Dialog resources: Props item 8 (XRCOutOfDate, one byte; absent counts as set) says that the
// stored resource no longer matches the forms. Reading a resource (code 6) rebuilds the type's
// resource first when the flag is set, and clears it once a resource was handed out. A rename
// renames the objects the resource derives from the type name in the row (type, 0, 0).

#include <cstdint>
#include <string>

#include "serverobjects/issue/CIssueSchemaEnum.h"
#include "vcm/CMap.h"

namespace KORVAN::VSO {

namespace IssueTypeRequest {
inline constexpr std::uint16_t kDelete = 1;
inline constexpr std::uint16_t kCreate = 2;
inline constexpr std::uint16_t kModify = 3;
inline constexpr std::uint16_t kCreateFromTemplate = 4;
inline constexpr std::uint16_t kCopy = 5;
inline constexpr std::uint16_t kReadXRC = 6;
inline constexpr std::uint16_t kStoreXRC = 7;
}  // namespace IssueTypeRequest

using UserIdMap = CMap<std::uint32_t, std::uint32_t>;
using FieldValuesMap = CMap<std::uint32_t, std::string>;

class CIssueTypeEnum : public CIssueSchemaEnum {
 public:
  explicit CIssueTypeEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  void SendList() override;

  // The resource (type, dialog type, language), rebuilt first when the type's flag is set.
  // False when there is no such row.
  bool GetIssueTypeXRC(std::uint32_t typeId, std::uint32_t dialogType, std::uint32_t language,
                       std::string& xrc);
  // Stores the type's XRCOutOfDate flag in a transaction of its own; false when the type does
  // not exist. Static so that the form targets mark types without a type target.
  static bool SetXRCOutOfDate(VDB::CDatabase& server, std::uint32_t typeId, bool outOfDate);
  // Sets the flag of the type of the form; false when the form or its type does not exist.
  static bool MarkFormXRCOutOfDate(VDB::CDatabase& server, std::uint32_t formId);
  // Copies a type with its schema under a name no type has; the new ID, 0 on failure.
  std::uint32_t CopyIssueType(const std::string& name, const std::string& issueRefFormat,
                              std::uint32_t sourceTypeId);
  // Makes a type from the template archive in the templates folder (IssueTemplates.h); status
  // 0 or 1.
  std::uint8_t CreateFromTemplate(const std::string& name, const std::string& issueRefFormat,
                                  const std::string& templateName, const UserIdMap& userMap,
                                  const FieldValuesMap& valuesMap);

 private:
  std::uint8_t DeleteType(std::uint32_t id);
  // Removes the type's issues and their history from every repository the application opens.
  void DeleteIssuesOfType(std::uint32_t id);
  void OnCreate(VCM::CBuffer& request, VCM::CBuffer& reply);
  std::uint8_t OnModify(VCM::CBuffer& request);
  std::uint8_t OnCreateFromTemplate(VCM::CBuffer& request);
  void OnCopy(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OnReadXRC(VCM::CBuffer& request, VCM::CBuffer& reply);
  std::uint8_t OnStoreXRC(VCM::CBuffer& request);
};

}  // namespace KORVAN::VSO
