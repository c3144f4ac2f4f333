/*
 * Answers a client's requests about report templates kept as files in one folder. OnMessage
 * decodes the request in wire order, with the client's version deciding which fields are present
 * and how wide they are, and passes plain values to the list, create or generate step. Listing
 * pushes separate messages before the reply, while the other two return a status that goes into
 * the reply. Library exceptions of type EBaseException are turned into view events inside those
 * steps, so the client still gets its closing message or status.
 */
#include "serverobjects/reports/CReportTemplateEnum.h"

#include <filesystem>
#include <system_error>

#include "reports/CReportTemplate.h"
#include "reports/ReportTemplateFolder.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/ObjectKind.h"
#include "serverobjects/CEnumBase.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"

namespace KORVAN::VSO {

namespace Event = VSM::Event;
namespace Key = ReportTemplateKey;

namespace {

// From 2005.1 the parameter type travels as a u32 and the intermediary XSLT is sent.
constexpr std::uint16_t kWideMajor = 2005;
constexpr std::uint8_t kWideMinor = 1;
// From 2010.1 a create may carry the export type.
constexpr std::uint16_t kExportTypeMajor = 2010;
constexpr std::uint8_t kExportTypeMinor = 1;
// The export type stored for clients that do not send one.
constexpr std::uint8_t kOldClientExportType = 2;

// Strictly above, with the major number deciding first: 2010.1 is above 2005.9, 2005.2 is above
// 2005.1, and 2005.1 is not above itself.
bool VersionAbove(std::uint16_t major, std::uint8_t minor, std::uint16_t otherMajor,
                  std::uint8_t otherMinor) {
  return major > otherMajor || (major == otherMajor && minor > otherMinor);
}

}  // namespace

// The view is held by reference, so it must outlive this target.
CReportTemplateEnum::CReportTemplateEnum(CReposView& view)
    : CMsgTarget(view.GetClientConnection(), VSM::ObjectKind::kReportTemplateEnum), m_view(view) {}

// Without a connection the answer is true for every version, so such a caller gets the newest
// format.
bool CReportTemplateEnum::ClientAtLeast(std::uint16_t major, std::uint8_t minor) const {
  const VSM::CConnection* connection = m_view.GetClientConnection();
  return connection == nullptr || connection->ClientVersionAtLeast(major, minor, 0);
}

const std::string& CReportTemplateEnum::Folder() const {
  return m_view.GetApplication().GetReportsFolder();
}

void CReportTemplateEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const bool wide = ClientAtLeast(kWideMajor, kWideMinor);
  switch (request.GetMessageId()) {
    case ReportTemplateRequest::kList: SendList(); break;
    case ReportTemplateRequest::kCreate: {
      TReportTemplateValues values;
      values.Type = request.ReadUInt8();
      values.Name = request.ReadString();
      values.Description = request.ReadString();
      values.Filters = request.ReadUInt32();
      // The fields carry no tags, so a wrong width here would shift every later read, starting
      // with the flags.
      values.ParamType = wide ? request.ReadUInt32() : request.ReadUInt8();
      values.ParamFlags = request.ReadUInt32();
      values.FileExtension = request.ReadString();
      values.XSLT = request.ReadString();
      if (wide) values.IntermediaryXSLT = request.ReadString();
      values.ExportType = kOldClientExportType;
      // The version alone is not enough: a 2010.1 client may end its request after the XSLT texts,
      // and the default set above then stays.
      if (ClientAtLeast(kExportTypeMajor, kExportTypeMinor) &&
          request.GetReadPosition() < request.GetLength())
        values.ExportType = request.ReadUInt8();
      reply.WriteUInt8(CreateTemplate(values));
      break;
    }
    case ReportTemplateRequest::kGenerateXSLT: {
      const std::uint32_t id = request.ReadUInt32();
      const std::string name = request.ReadString();
      const std::string params = request.ReadString();
      // The short circuit matters: for an older client the byte is not read at all and the flag is
      // false.
      const bool intermediary = wide && request.ReadUInt8() != 0;
      std::string xslt;
      // The call fills xslt, so it has to run before the text is written behind the status.
      reply.WriteUInt8(GenerateXSLT(id, name, params, intermediary, xslt));
      reply.WriteString(xslt);
      break;
    }
    default: return;
  }
  SendReply(request, reply);
}

void CReportTemplateEnum::SendList() {
  VCM::CBuffer begin;
  Send(ReportTemplateMessage::kBegin, begin);
  // The try surrounds the whole loop, so an EBaseException from one template also ends the sending
  // of those after it.
  try {
    for (const std::string& path : ListReportTemplates(Folder())) SendTemplate(path);
  } catch (const EBaseException& error) {
    // The list closes all the same; what could be read went out.
    m_view.ReportEvent(Event::W0258, Folder() + ": " + error.GetMessageText());
  }
  VCM::CBuffer end;
  Send(ReportTemplateMessage::kEnd, end);
}

void CReportTemplateEnum::SendTemplate(const std::string& path) {
  const CReportTemplate file(path);
  const std::int64_t id = file.ReadNumber(Key::kID);
  // A file without an id is reported and skipped by a plain return, so the loop in SendList goes
  // on with the next one.
  if (id == 0) {
    m_view.ReportEvent(Event::W0258, path);
    return;
  }
  const auto major = static_cast<std::uint16_t>(file.ReadNumber(Key::kMajorVersion));
  const auto minor = static_cast<std::uint8_t>(file.ReadNumber(Key::kMinorVersion));
  // Major 0 means the file gives no version, and it is then sent to every client. Otherwise a
  // 2010.1 template is left out for a 2005.1 client without an event.
  if (major != 0 &&
      (VersionAbove(major, minor, CReportTemplate::kMajorVersion, CReportTemplate::kMinorVersion) ||
       !ClientAtLeast(major, minor)))
    return;
  VCM::CBuffer message;
  message.WriteUInt32(static_cast<std::uint32_t>(id));
  message.WriteUInt8(static_cast<std::uint8_t>(file.ReadNumber(Key::kType)));
  message.WriteString(file.GetName());
  message.WriteString(file.GetDescription());
  message.WriteUInt32(static_cast<std::uint32_t>(file.ReadNumber(Key::kFilters)));
  const auto paramType = static_cast<std::uint32_t>(file.ReadNumber(Key::kParamType));
  if (ClientAtLeast(kWideMajor, kWideMinor))
    message.WriteUInt32(paramType);
  else
    message.WriteUInt8(static_cast<std::uint8_t>(paramType));
  message.WriteUInt32(static_cast<std::uint32_t>(file.ReadNumber(Key::kParamFlags)));
  message.WriteString(file.GetFileExtension());
  message.WriteUInt8(file.GetExportType());
  Send(ReportTemplateMessage::kTemplate, message);
}

// The policy is checked before the folder is touched, so a refused user learns nothing about which
// names exist. Each outcome other than kDone leaves an event.
std::uint8_t CReportTemplateEnum::CreateTemplate(const TReportTemplateValues& given) {
  if (!m_view.HasPolicy(kPolicyReports, 0)) {
    m_view.ReportEvent(Event::W0261, given.Name);
    return EnumStatus::kRefused;
  }
  // The name is the file's name in the folder: no path of its own. Without a folder (a local
  // server without templates) there is nowhere to write.
  if (Folder().empty() || given.Name.find_first_of("/\\") != std::string::npos) {
    m_view.ReportEvent(Event::W0261, given.Name);
    return EnumStatus::kFailed;
  }
  try {
    const std::string path = ReportTemplatePath(Folder(), given.Name);
    // The error_code overload keeps a file system error from being thrown as a standard exception,
    // which the handler below would not catch.
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
      m_view.ReportEvent(Event::W0256, given.Name, path);
      return EnumStatus::kFailed;
    }
    // The copy exists because the ID is chosen here, from the templates now in the folder, and
    // replaces whatever the caller's values held.
    TReportTemplateValues values = given;
    values.ID = NewReportTemplateId(ListReportTemplates(Folder()));
    CReportTemplate file(path);
    // WriteFile runs only after WriteTemplate has succeeded.
    if (!file.WriteTemplate(values) || !file.WriteFile()) {
      m_view.ReportEvent(Event::W0261, given.Name);
      return EnumStatus::kFailed;
    }
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(Event::W0255, given.Name, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CReportTemplateEnum::GenerateXSLT(std::uint32_t id, const std::string& name,
                                               const std::string& params, bool intermediary,
                                               std::string& xslt) {
  // Cleared first so that a failed search or an exception leaves an empty text for the reply.
  xslt.clear();
  try {
    for (const std::string& path : ListReportTemplates(Folder())) {
      const CReportTemplate file(path);
      const std::int64_t fileId = file.ReadNumber(Key::kID);
      // Id 0 never matches, even when the client asks for it. The comparison is made in 64 bits: a
      // file number of 4294967297 does not match id 1, as it would if cut to 32 bits. The first
      // match ends the search.
      if (fileId == 0 || fileId != static_cast<std::int64_t>(id)) continue;
      xslt = intermediary ? file.GetIntermediaryXSLT(name, params) : file.GetXSLT(name, params);
      return EnumStatus::kDone;
    }
    m_view.ReportEvent(Event::W0260, name, std::to_string(id));
    return EnumStatus::kFailed;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(Event::W0259, name, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

}  // namespace KORVAN::VSO
