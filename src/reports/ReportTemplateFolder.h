#pragma once
// The report-template folder: one file per template, named after the template with ".ini".
// The listing takes every regular file whose name ends in ".ini" in any case, sorted by name
// (byte order), so that of two files with one id the same one always wins.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vcm/EBaseException.h"

namespace KORVAN::VSO {

// The folder could not be listed.
class EReportTemplateFolder : public EBaseException {
 public:
  EReportTemplateFolder(std::string folder, std::string reason)
      : m_folder(std::move(folder)), m_reason(std::move(reason)) {}
  std::string GetMessageText() const override;

 private:
  std::string m_folder;
  std::string m_reason;
};

// "<folder>/<name>.ini".
std::string ReportTemplatePath(std::string_view folder, std::string_view name);

// The full paths of the folder's template files, sorted by file name. No folder (an empty name,
// nothing there, or no directory) lists nothing; one that cannot be read throws
// EReportTemplateFolder.
std::vector<std::string> ListReportTemplates(const std::string& folder);

// The id for a new template: one more than the largest positive "ID" among the files, or 1.
std::uint32_t NewReportTemplateId(const std::vector<std::string>& files);

}  // namespace KORVAN::VSO
