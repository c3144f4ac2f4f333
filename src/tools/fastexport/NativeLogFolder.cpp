/*
 * Works out which folder holds the logs (.tlf) of the native databases (.tdf) in a data folder.
 * The given names are first narrowed to native databases, then candidate folders are gathered in
 * order of preference and stripped of repeats. The list of folders looked in must be complete
 * before the rest runs, since both the chosen folder and the list of databases without a log are
 * worked out from it.
 */
#include "tools/fastexport/NativeLogFolder.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/Settings.h"

namespace KORVAN::FastExport {

namespace {

namespace fs = std::filesystem;

// The server's settings of its folders (group [Server]).
constexpr char kBasePathSetting[] = "BasePath";
constexpr char kDataPathSetting[] = "DataPath";
constexpr char kLogPathSetting[] = "LogPath";
// The folders below the base path where the server keeps them by default.
constexpr char kDataFolderName[] = "data";
constexpr char kLogFolderName[] = "log";

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool IsFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Compares what the paths lead to, not their spelling, so a symbolic link matches its target; a
// folder that does not exist gives false.
bool SameFolder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

std::optional<std::string> Setting(const std::string& file, const char* name) {
  if (file.empty()) return std::nullopt;
  std::optional<std::string> value =
      Platform::ReadSettingText(file, Platform::kServerSettingsGroup, name);
  // An empty value counts as unset, so callers go on to their defaults.
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The log folder of the settings file's server, when its data folder is `dataFolder`.
std::optional<std::string> ServerLogFolder(const fs::path& dataFolder, const std::string& file) {
  const std::optional<std::string> base = Setting(file, kBasePathSetting);
  std::optional<std::string> data = Setting(file, kDataPathSetting);
  if (!data && base) data = (fs::path(*base) / kDataFolderName).string();
  // The settings may belong to a server with another data folder, whose logs would not fit these
  // databases.
  if (!data || !SameFolder(*data, dataFolder)) return std::nullopt;
  if (std::optional<std::string> log = Setting(file, kLogPathSetting)) return log;
  if (base) return (fs::path(*base) / kLogFolderName).string();
  return std::nullopt;
}

// BASE/log for a data folder BASE/data.
std::optional<std::string> DefaultLogFolder(const fs::path& dataFolder) {
  std::error_code error;
  // Resolving the path first gives "." a real last name: run inside /srv/k/data it yields
  // /srv/k/log.
  const fs::path data = fs::weakly_canonical(dataFolder, error);
  if (error || data.filename() != kDataFolderName) return std::nullopt;
  return (data.parent_path() / kLogFolderName).string();
}

}  // namespace

TNativeLogChoice FindNativeLogFolder(const std::string& dataFolder,
                                     const std::vector<std::string>& names,
                                     const std::string& logPathOption,
                                     const std::string& settingsFile) {
  TNativeLogChoice choice;
  const fs::path data(dataFolder);
  std::vector<std::string> natives;
  for (const std::string& name : names) {
    if (name.find('/') != std::string::npos) continue;  // no database of this folder
    // A .db file beside the .tdf takes the name out of the native ones.
    if (IsFile(data / (name + ".tdf")) && !IsFile(data / (name + ".db"))) natives.push_back(name);
  }
  if (natives.empty()) return choice;

  std::vector<std::optional<std::string>> candidates;
  if (!logPathOption.empty()) {
    // A given option is the sole candidate, with no fallback to the others.
    candidates.push_back(logPathOption);
  } else {
    candidates = {ServerLogFolder(data, settingsFile), DefaultLogFolder(data), dataFolder};
  }
  for (const std::optional<std::string>& candidate : candidates) {
    if (!candidate) continue;
    const bool seen =
        std::any_of(choice.Looked.begin(), choice.Looked.end(), [&](const std::string& folder) {
          // The text comparison catches a repeated folder that does not exist, which SameFolder
          // never matches.
          return folder == *candidate || SameFolder(folder, *candidate);
        });
    if (!seen) choice.Looked.push_back(*candidate);
  }

  const auto holds = [](const std::string& folder, const std::string& name) {
    return IsFile(fs::path(folder) / (name + ".tlf"));
  };
  const auto firstFolder = [&](auto holdsWhat) -> std::string {
    for (const std::string& folder : choice.Looked)
      if (holdsWhat(folder)) return folder;
    return {};
  };
  // A folder with every log beats an earlier one with only some: if the first holds a.tlf and the
  // second a.tlf and b.tlf, the second is chosen.
  choice.Folder = firstFolder([&](const std::string& folder) {
    return std::all_of(natives.begin(), natives.end(),
                       [&](const std::string& name) { return holds(folder, name); });
  });
  if (choice.Folder.empty()) {
    choice.Folder = firstFolder([&](const std::string& folder) {
      return std::any_of(natives.begin(), natives.end(),
                         [&](const std::string& name) { return holds(folder, name); });
    });
  }
  for (const std::string& name : natives) {
    if (std::none_of(choice.Looked.begin(), choice.Looked.end(),
                     [&](const std::string& folder) { return holds(folder, name); })) {
      choice.Missing.push_back((data / (name + ".tdf")).string());
    }
  }
  return choice;
}

}  // namespace KORVAN::FastExport
