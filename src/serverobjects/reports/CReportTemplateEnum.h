#pragma once
// CReportTemplateEnum: the target (ObjectKind 35) through which a client sees the server's report
// templates (reports/CReportTemplate.h), the files of the application's report-template folder:
// it lists them, writes a new one from a report the client designed, and builds the XSLT of a
// new report from one. It keeps no state besides its view; every request reads the folder anew.
//
// Requests (message id; integers big-endian; text = u16 byte count + UTF-8):
//
//   ID  BODY                                             ANSWER
//   0   none                                             message 0, one message 1 per template
//                                                        listed, message 2; then an empty reply
//   1   u8 type, text name, text description, u32        reply: u8 status (0 created, 1 failed,
//       filters, parameter type (u32 from 2005.1, else    4 refused)
//       u8), u32 parameter flags, text file extension,
//       text XSLT, text intermediary XSLT (from 2005.1),
//       u8 export type (from 2010.1 while bytes remain;
//       else 2)
//   2   u32 template id, text report name, text           reply: u8 status (0 found, 1 not),
//       parameters, u8 intermediary (from 2005.1)         text XSLT (empty unless found)
//   other                                                ignored
//
// Template record of message 1: u32 ID, u8 Type, text Name, text Description, u32 Filters,
// ParamType (u32 from 2005.1, else u8), u32 ParamFlags, text FileExtension, u8 ExportType.
// A template is listed when it has an id and its format version (when given) is at most both
// the server's and the client's.
//
// Creating a template writes a file on the server: it needs policy 46 "Reports
// Administration", and the file is written and flushed before the answer, which reports a
// failure to write it.

#include <cstdint>
#include <string>

#include "server/CMsgTarget.h"

namespace KORVAN::VSO {

class CReposView;
struct TReportTemplateValues;

namespace ReportTemplateRequest {
inline constexpr std::uint16_t kList = 0;
inline constexpr std::uint16_t kCreate = 1;
inline constexpr std::uint16_t kGenerateXSLT = 2;
}  // namespace ReportTemplateRequest

namespace ReportTemplateMessage {
inline constexpr std::uint16_t kBegin = 0;
inline constexpr std::uint16_t kTemplate = 1;
inline constexpr std::uint16_t kEnd = 2;
}  // namespace ReportTemplateMessage

class CReportTemplateEnum : public VSM::CMsgTarget {
 public:
  // "Reports Administration": needed to create a template.
  static constexpr std::uint32_t kPolicyReports = 46;

  // Registers with the view's connection and announces itself.
  explicit CReportTemplateEnum(CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // The list: message 0, the templates, message 2. The view sends it once on creation.
  void SendList();
  // One message 1, or nothing when the file is no valid template or too new for the client.
  void SendTemplate(const std::string& path);
  std::uint8_t CreateTemplate(const TReportTemplateValues& values);
  std::uint8_t GenerateXSLT(std::uint32_t id, const std::string& name, const std::string& params,
                            bool intermediary, std::string& xslt);

 private:
  bool ClientAtLeast(std::uint16_t major, std::uint8_t minor) const;
  const std::string& Folder() const;

  CReposView& m_view;
};

}  // namespace KORVAN::VSO
