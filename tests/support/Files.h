#pragma once
// Small file probes for tests: a file's whole content and its permission bits, and a folder's
// entries with their bytes, times, owners and permissions.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace KORVAN::Test {

// The file's bytes; "" when it cannot be read.
inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The permission bits (07777) of the entry itself, not of a link's target; 0xFFFFFFFF when it
// cannot be inspected.
inline unsigned FileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

// Every entry below the folder (sub-folders as names ending in "/"), with its bytes.
inline std::map<std::string, std::string> FolderContents(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = std::filesystem::relative(entry.path(), folder).string();
    if (entry.is_directory())
      files[name + "/"] = "";
    else
      files[name] = ReadFileText(entry.path());
  }
  return files;
}

// The last-write time of every entry below the folder.
inline std::map<std::string, std::filesystem::file_time_type> FolderTimes(
    const std::filesystem::path& folder) {
  std::map<std::string, std::filesystem::file_time_type> times;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    times[std::filesystem::relative(entry.path(), folder).string()] = entry.last_write_time();
  return times;
}

// The owner, group, permissions and status-change time (which a change of any of them, or of
// the bytes, moves) of every entry below the folder, as "uid:gid mode seconds.nanoseconds".
inline std::map<std::string, std::string> FolderOwnersAndStatus(
    const std::filesystem::path& folder) {
  std::map<std::string, std::string> status;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::ostringstream text;
    text << st.st_uid << ':' << st.st_gid << ' ' << std::oct << st.st_mode << std::dec << ' '
         << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
    status[std::filesystem::relative(entry.path(), folder).string()] = text.str();
  }
  return status;
}

// All of them: the folder's entries, their bytes, their times, owners and permissions (what a
// reader that changes nothing leaves as it found it).
struct TFolderState {
  std::map<std::string, std::string> Contents;
  std::map<std::string, std::filesystem::file_time_type> Times;
  std::map<std::string, std::string> Status;
  explicit TFolderState(const std::filesystem::path& folder)
      : Contents(FolderContents(folder)), Times(FolderTimes(folder)),
        Status(FolderOwnersAndStatus(folder)) {}
  bool operator==(const TFolderState&) const = default;
};

}  // namespace KORVAN::Test
