#pragma once
// Issue-type template archives: the zip files in the server's templates folder that carry one
// issue type with its schema from one server to another. A template named N is the file
// "N.zip" directly in the templates folder. Its entries sit at the archive's root, in this
// order, each one table as lines of the table CSV format (vdb/TableCSV.h), columns in the
// table's field order, text UTF-8:
//
//   ENTRY        ROWS                                                  COLUMNS OF
//   types.csv    the issue type                                        issue_type
//   fields.csv   its fields, in issue_field index-1 order              issue_field
//   states.csv   its states, in issue_state index-1 order              issue_state
//   actions.csv  its actions, in issue_action index-1 order            issue_action
//   groups.csv   the groups its actions' user lists name, ID,          user
//                UserName and Description only
//   xrc.csv      its dialog resources, in key order                    xrc_table
//
// A missing entry reads as an empty one. Entries are read through the archive file system
// ("file:<archive>#zip:<entry>"), whose handler the program registers at start
// (RegisterTemplateArchiveHandler).

#include <string>
#include <string_view>
#include <vector>

class wxDateTime;

namespace KORVAN::VSO::TemplateArchive {

inline constexpr const char* kTypesEntry = "types.csv";
inline constexpr const char* kFieldsEntry = "fields.csv";
inline constexpr const char* kStatesEntry = "states.csv";
inline constexpr const char* kActionsEntry = "actions.csv";
inline constexpr const char* kGroupsEntry = "groups.csv";
inline constexpr const char* kXRCEntry = "xrc.csv";

// Registers the archive handler of the file system once per process.
void RegisterTemplateArchiveHandler();

// Whether a template name names a file directly in the templates folder: no "/", "\" or ":"
// and not "..".
bool IsPlainName(std::string_view name);
// The archive of a template: the folder, "/", the name and ".zip".
std::string ArchivePath(const std::string& folder, const std::string& name);

// The bytes of one entry; empty when the archive or the entry cannot be opened.
std::string ReadEntry(const std::string& archivePath, const std::string& entry);

// The archives of the folder: regular files whose names end in ".zip" in any case, sorted by
// name. Empty when the folder cannot be listed.
std::vector<std::string> ListArchives(const std::string& folder);
// The template name of an archive path: the file name without folder and extension.
std::string TemplateName(const std::string& archivePath);

struct TEntry {
  std::string Name;
  std::string Bytes;
};

// Writes the entries as a new archive at the path (which must not exist), each stamped with
// the time. False when any step fails; a partly written file is removed then.
bool WriteArchive(const std::string& archivePath, const std::vector<TEntry>& entries,
                  const wxDateTime& time);

}  // namespace KORVAN::VSO::TemplateArchive
