#pragma once
// The fixed texts of the repository integrity checker (CReposIntegTests): printf formats of its
// report lines. Clients and scripts compare the report, so these texts, their spelling
// included, are kept exactly as they are.

namespace KORVAN::VDB::IntegMessage {

// Banner, rule and closing lines of a run.
inline constexpr const char* kBanner = "Korvan Repository Checks";
inline constexpr int kRuleLength = 61;
inline constexpr const char* kCompleted = "Tests completed (%d errors)";
inline constexpr const char* kHandledException = "Handled exception '%s'.";

// The prefix of an error line, before the line itself.
inline constexpr const char* kErrorPrefix = "\t[Error]: ";

// First lines of the steps, in run order.
inline constexpr const char* kCheckingStreams = "Checking stream validity...";
inline constexpr const char* kCheckingRevisionHashes = "Checking revision hashes...";
inline constexpr const char* kCheckingIssueActions = "Checking Issue Actions...";
inline constexpr const char* kCheckingIssueFiles = "Checking Issue Files...";
inline constexpr const char* kCheckingTaskFiles = "Checking task files...";
inline constexpr const char* kCheckingChangeItems = "Checking change items...";
inline constexpr const char* kCheckingFiles = "Checking files...";
inline constexpr const char* kCheckingFileRevisions = "Checking file revisions...";
inline constexpr const char* kCheckingFolders = "Checking folders...";
inline constexpr const char* kCheckingFolderRevisions = "Checking folder revisions...";
inline constexpr const char* kCheckingReferenced = "Checking referenced files/folders...";
inline constexpr const char* kCheckingOrphanedFiles = "Checking orphaned files...";
inline constexpr const char* kCheckingOrphanedFolders = "Checking orphaned folders...";
inline constexpr const char* kCheckingWSChanges = "Checking WS changes...";
inline constexpr const char* kCheckingSharedFolders = "Checking shared folders...";
inline constexpr const char* kCheckingMergeRules = "Checking merge rules...";
inline constexpr const char* kCheckingStreamData = "Checking stream data...";

// Stream checks.
inline constexpr const char* kStreamInvalidParent = "Stream %d has an invalid parent ID %d";
inline constexpr const char* kStreamInvalidParentFixed =
    "Stream %d has an invalid parent ID %d (fixed)";
inline constexpr const char* kStreamMissingParent = "Stream %d has a missing parent stream %d";
inline constexpr const char* kStreamMissingParentFixed =
    "Stream %d has a missing parent stream %d (fixed)";
inline constexpr const char* kStreamInvalidInitialChange =
    "Stream %d has an invalid initial change reference";
inline constexpr const char* kStreamInvalidInitialChangeFixed =
    "Stream %d has an invalid initial change reference (fixed)";
inline constexpr const char* kStreamInvalidChild = "Stream %d has invalid child stream : %d";
inline constexpr const char* kStreamInvalidChildFixed =
    "Stream %d has invalid child stream : %d (removed) (fixed)";
inline constexpr const char* kStreamInvalidChildUnfixed =
    "Stream %d has invalid child stream : %d (unable to fix)";
inline constexpr const char* kStreamInvalidBase = "Stream %d has invalid base stream : %d";

}  // namespace KORVAN::VDB::IntegMessage
