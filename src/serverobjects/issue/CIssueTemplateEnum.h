#pragma once
// CIssueTemplateEnum: the issue-type template target (ObjectKind 14) of the schema protocol
// (CIssueSchemaEnum.h). It lists the template archives of the templates folder
// (TemplateArchive.h) and exports an issue type as a new one; the issue type target makes types
// from them (CIssueTypeEnum::CreateFromTemplate).
//
// List item (message 1), per archive in name order:
//   SIZE  DESCRIPTION
//   2+n   template name (the file name without ".zip")
//     4   G: the number of groups.csv rows
//         G x {u32 ID, UserName, Description}
//     4   F: the number of fields.csv rows whose ValueType is 3 (enumeration)
//         F x {u32 ID, Name, Label, Values}
//
// Requests:
//   CODE  BODY             REPLY                      RIGHT  EVENTS
//   0     none             list, then an empty reply  none
//   1     u32 type ID      status 0, 1 or 4           8      W0192, W0194, W0195, W0196
//
// An export writes "<type name>.zip" into the templates folder (made when missing) and never
// replaces a file. A type name that is no plain file name (TemplateArchive::IsPlainName) is
// refused, like a refused right, with W0195.

#include <cstdint>
#include <string>

#include "serverobjects/issue/CIssueSchemaEnum.h"

namespace KORVAN::VSO {

namespace IssueTemplateRequest {
inline constexpr std::uint16_t kExport = 1;
}  // namespace IssueTemplateRequest

class CIssueTemplateEnum : public CIssueSchemaEnum {
 public:
  explicit CIssueTemplateEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  void SendList() override;
  // One list item for the archive.
  void SendTemplate(const std::string& archivePath);
  // The status byte.
  std::uint8_t ExportTemplate(std::uint32_t typeId);
};

}  // namespace KORVAN::VSO
