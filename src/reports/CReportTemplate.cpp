#include "reports/CReportTemplate.h"

#include <wx/convauto.h>
#include <wx/log.h>
#include <wx/sstream.h>
#include <wx/wfstream.h>

#include <memory>

#include "reports/XsltVariables.h"

namespace KORVAN::VSO {

namespace {

wxString Wide(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }

std::string Narrow(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return std::string(utf8.data(), utf8.length());
}

// The file's bytes as a stream; an empty one when the file is missing or cannot be read (its
// keys then read as their defaults, and a template without an id is refused by its readers).
std::unique_ptr<wxInputStream> OpenForReading(const std::string& path) {
  wxLogNull quiet;
  auto file = std::make_unique<wxFileInputStream>(Wide(path));
  if (file->IsOk()) return file;
  return std::make_unique<wxStringInputStream>(wxString());
}

}  // namespace

CReportTemplate::CReportTemplate(const std::string& path)
    : wxFileConfig(*OpenForReading(path), wxConvAuto()), m_path(path) {
  // "$name" in an XSLT is a variable reference, not an environment variable.
  SetExpandEnvVars(false);
}

CReportTemplate::~CReportTemplate() = default;

std::int64_t CReportTemplate::ReadNumber(const char* key, std::int64_t fallback) const {
  long value = 0;
  if (!Read(key, &value)) return fallback;
  return value;
}

std::string CReportTemplate::ReadText(const char* key) const {
  wxString value;
  if (!Read(key, &value)) return {};
  return Narrow(value);
}

std::string CReportTemplate::GetFileExtension() const {
  std::string extension = ReadText(ReportTemplateKey::kFileExtension);
  if (extension.empty()) extension = kDefaultFileExtension;
  return extension;
}

std::uint8_t CReportTemplate::GetExportType() const {
  const std::int64_t fallback = HasEntry(ReportTemplateKey::kIntermediaryXSLT) ? 1 : 0;
  return static_cast<std::uint8_t>(ReadNumber(ReportTemplateKey::kExportType, fallback));
}

std::string CReportTemplate::GetXSLT(std::string_view name, std::string_view params) const {
  std::string text = ReadText(ReportTemplateKey::kXSLT);
  XsltVariable::FillEmptyVariable(text, XsltVariable::kReportName, name);
  XsltVariable::FillEmptyVariable(text, XsltVariable::kParams, params);
  return text;
}

std::string CReportTemplate::GetIntermediaryXSLT(std::string_view name,
                                                 std::string_view params) const {
  std::string text = ReadText(ReportTemplateKey::kIntermediaryXSLT);
  XsltVariable::FillEmptyVariable(text, XsltVariable::kReportName, name);
  XsltVariable::FillEmptyVariable(text, XsltVariable::kIntermediaryParams, params);
  return text;
}

bool CReportTemplate::WriteText(const char* key, std::string_view value) {
  return Write(key, Wide(value));
}

bool CReportTemplate::WriteNumber(const char* key, std::int64_t value) {
  return Write(key, static_cast<long>(value));
}

bool CReportTemplate::WriteStripped(const char* key, const std::string& text, bool intermediary) {
  std::string stripped;
  return WriteText(key,
                   XsltVariable::StripVariables(text, intermediary, stripped) ? stripped : text);
}

bool CReportTemplate::WriteTemplate(const TReportTemplateValues& values) {
  namespace Key = ReportTemplateKey;
  const bool written = WriteNumber(Key::kID, values.ID) && WriteNumber(Key::kType, values.Type) &&
                       WriteText(Key::kName, values.Name) &&
                       WriteText(Key::kDescription, values.Description) &&
                       WriteNumber(Key::kFilters, values.Filters) &&
                       WriteNumber(Key::kParamType, values.ParamType) &&
                       WriteNumber(Key::kParamFlags, values.ParamFlags) &&
                       WriteText(Key::kFileExtension, values.FileExtension) &&
                       WriteNumber(Key::kExportType, values.ExportType) &&
                       WriteNumber(Key::kMajorVersion, kMajorVersion) &&
                       WriteNumber(Key::kMinorVersion, kMinorVersion) &&
                       WriteStripped(Key::kXSLT, values.XSLT, false);
  if (!written) return false;
  if (!values.IntermediaryXSLT.empty())
    return WriteStripped(Key::kIntermediaryXSLT, values.IntermediaryXSLT, true);
  return true;
}

bool CReportTemplate::WriteFile() {
  // The caller reports the failure as its own event; wx's own message would only duplicate it.
  wxLogNull quiet;
  // Written beside the file and renamed over it once complete: a failure leaves the file as it
  // was (or absent).
  wxTempFileOutputStream output(Wide(m_path));
  return output.IsOk() && Save(output, wxConvUTF8) && output.Commit();
}

}  // namespace KORVAN::VSO
