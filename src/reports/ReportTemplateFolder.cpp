/*
 * Finds template files in a folder, builds the path of a named one and picks the id for a new one.
 * The listing hands out full paths. The id search opens each path it is given and knows only the
 * ids in that list.
 */
#include "reports/ReportTemplateFolder.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "reports/CReportTemplate.h"
#include "reports/Messages.h"
#include "vcm/TextUtils.h"

namespace KORVAN::VSO {

namespace {

bool HasTemplateSuffix(std::string_view name) {
  constexpr std::string_view kSuffix = ".ini";
  if (name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  // Only the letters A to Z are folded, without regard to the locale.
  return std::equal(tail.begin(), tail.end(), kSuffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

std::string EReportTemplateFolder::GetMessageText() const {
  std::string text;
  return VCM::Printf(text, ReportMessages::kFolderUnreadable, m_folder, m_reason);
}

std::string ReportTemplatePath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  path += '/';
  path += name;
  path += ".ini";
  return path;
}

std::vector<std::string> ListReportTemplates(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (folder.empty() || !fs::is_directory(folder, error)) return {};
  std::vector<std::string> names;
  fs::directory_iterator entry(folder, error);
  // A failed open or step leaves the error set and ends the loop, so the throw below is reached
  // and no partial list is returned.
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::error_code typeError;
    // An entry whose type cannot be read is passed over; its separate error code keeps it from
    // ending the listing.
    if (!entry->is_regular_file(typeError)) continue;
    std::string name = entry->path().filename().string();
    if (HasTemplateSuffix(name)) names.push_back(std::move(name));
  }
  if (error) throw EReportTemplateFolder(folder, error.message());
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(folder + "/" + name);
  return paths;
}

std::uint32_t NewReportTemplateId(const std::vector<std::string>& files) {
  std::int64_t candidate = 1;
  for (const std::string& file : files) {
    // Ids 3 and 7 take the candidate from 1 to 4 and then to 8; a missing id reads as 0 and
    // changes nothing.
    const std::int64_t id = CReportTemplate(file).ReadNumber(ReportTemplateKey::kID);
    if (id > 0 && id >= candidate) candidate = id + 1;
  }
  return static_cast<std::uint32_t>(candidate);
}

}  // namespace KORVAN::VSO
