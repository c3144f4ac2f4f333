#pragma once
// ObjectKind: the byte a target-created message (connection message 6) carries to tell the
// client what kind of object the new target id stands for. The values are part of the wire
// protocol; gaps are kinds no longer sent.

#include <cstdint>

namespace KORVAN::VSM {

enum class ObjectKind : std::uint8_t {
  kFileEnum = 0,
  kReposView = 1,
  kUserEnum = 4,
  kGroupEnum = 5,
  kConnectionEnum = 6,
  kChangeEnum = 7,
  kChangeItemEnum = 8,
  kFileRevnEnum = 9,
  kStreamEnum = 10,
  kSubmitState = 11,
  kIssueEnum = 13,
  kIssueTemplateEnum = 14,
  kIssueTypeEnum = 15,
  kIssueStateEnum = 16,
  kIssueActionEnum = 17,
  kIssueFieldEnum = 18,
  kIssueFormEnum = 19,
  kIssueFormCtrlEnum = 20,
  kIssueHistoryEnum = 21,
  kIssueViewEnum = 22,
  kIssuePermissionEnum = 23,
  kEventEnum = 24,
  kPolicySetEnum = 26,
  kUpdateState = 27,
  kMIMEEnum = 28,
  kScriptEnum = 30,
  kMergeState = 31,
  kReportEnum = 33,
  kXMLGenerator = 34,
  kReportTemplateEnum = 35,
  kIssueFileEnum = 36,
  kChangeItemSyncEnum = 37,
  kUnshelveState = 38,
  kAnnotateState = 39,
  kCustomActionEnum = 40,
  kQuickMergeState = 41,
  kFileHashEnum = 42,
  kFileHistoryEnum = 43,
  kComponentEnum = 44,
  kSyncProxy = 45,
  kSlowMergeState = 46,
  kMergePathEnum = 47,
  kMergePathChangeEnum = 48,
  kStreamDataEnum = 49,
  kStreamDataHistoryEnum = 50,
  kPluginEnum = 51,
  kTaskPluginXRefEnum = 52,
  kStreamDataStatsEnum = 53,
  kFolderPermissionsEnum = 54,
  kFileSearchEnum = 55,
};

}  // namespace KORVAN::VSM
