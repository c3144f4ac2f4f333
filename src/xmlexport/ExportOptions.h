#pragma once
// The options of one repository XML export: the flag word and the option bag of the request.
//
// Option bag items are big-endian u32 values of exactly 4 bytes; an item of any other length
// counts as absent. Absent and 0 mean the same for every option.

#include <cstdint>

#include "vcm/CPropertyList.h"

namespace KORVAN::VSX {

// Bits of the flag word (bits not named here have no effect).
namespace ExportFlag {
inline constexpr std::uint32_t kIssueView = 0x1;
inline constexpr std::uint32_t kUsersInFull = 0x2;
inline constexpr std::uint32_t kEvents = 0x4;
inline constexpr std::uint32_t kPolicies = 0x8;
inline constexpr std::uint32_t kChangesets = 0x40;
inline constexpr std::uint32_t kChangesetItems = 0x80;
inline constexpr std::uint32_t kAllFiles = 0x1000;
inline constexpr std::uint32_t kAllFolders = 0x2000;
inline constexpr std::uint32_t kFileTypes = 0x4000;
inline constexpr std::uint32_t kHeadRevisions = 0x8000;
inline constexpr std::uint32_t kIssueTypeDetails = 0x10000;
inline constexpr std::uint32_t kIssueHistory = 0x20000;
inline constexpr std::uint32_t kIssueFields = 0x40000;
inline constexpr std::uint32_t kStreamRelations = 0x80000;
inline constexpr std::uint32_t kMergedChanges = 0x100000;
inline constexpr std::uint32_t kMergedIssues = 0x200000;
inline constexpr std::uint32_t kProjects = 0x400000;
inline constexpr std::uint32_t kFeatures = 0x800000;
inline constexpr std::uint32_t kTasks = 0x1000000;
inline constexpr std::uint32_t kTaskHistory = 0x2000000;
inline constexpr std::uint32_t kInactiveItems = 0x4000000;
inline constexpr std::uint32_t kBacklog = 0x8000000;
}  // namespace ExportFlag

// Ids of the option bag.
namespace ExportOption {
inline constexpr std::uint16_t kFirstStream = 100;  // merged-change mode: the stream lacking
inline constexpr std::uint16_t kStream = 101;       // the one stream exported / second stream
inline constexpr std::uint16_t kTimeFrom = 102;     // seconds since 1970-01-01 UTC
inline constexpr std::uint16_t kTimeTo = 103;       // seconds since 1970-01-01 UTC
inline constexpr std::uint16_t kProjectItem = 106;  // with kProjects: the project of this item
}  // namespace ExportOption

// The option's value; 0 when absent or not exactly 4 bytes long.
inline std::uint32_t ReadOption(const VCM::CPropertyList& options, std::uint16_t id) {
  std::uint32_t value = 0;
  return options.GetUInt32(id, value) ? value : 0;
}

}  // namespace KORVAN::VSX
