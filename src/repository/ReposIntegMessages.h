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
// A stream whose record is gone while changes or a parent's list of children name it: its
// history (changes, items, revisions, the entries of files and folders) is left as it is, so
// that the record put back, or made again, finds it whole.
inline constexpr const char* kStreamLost =
    "Stream %d has no stream record: %d changes name it (its history is left as it is)";

// File types.
inline constexpr const char* kMIMEConfigFailed = "Error loading MIME config (%s)";

// The exception line of the change item, workspace change, shared folder, merge rule and
// project item steps.
inline constexpr const char* kStepException = "** Handled exception '%s'";

// Change items. Where a line names an item the values are change id and item number, in the
// order the text gives them.
inline constexpr const char* kItemChangeMissing = "Failed to find change ID %d";
inline constexpr const char* kItemInvalidStream = "Change %d has an invalid stream id %d";
inline constexpr const char* kItemRenameIdentical =
    "  Change %d item %d has rename path '%s' identical to current path";
inline constexpr const char* kItemRenameIdenticalFixed =
    "  Change %d item %d has rename path '%s' identical to current path (fixed)";
inline constexpr const char* kItemInvalidType = "  Invalid change item type for change %d item %d";
inline constexpr const char* kItemFolderMissing =
    "Failed to find folder %d for change item %d of change %d";
inline constexpr const char* kItemFolderMissingDeleted =
    "Failed to find folder %d for change item %d of change %d (deleted)";
inline constexpr const char* kItemFileFolderMissingDeleted =
    "  Failed to find folder %d for change item %d of change %d (deleted)";
inline constexpr const char* kItemRevisionMismatch =
    "  File %d stream %d rev %d doesn't match change %d item %d";
inline constexpr const char* kItemRevisionMismatchFixed =
    "  File %d stream %d rev %d doesn't match change %d item %d (fixed)";
inline constexpr const char* kItemRevisionMissing =
    "  Unable to find file revision for change %d item %d file %d stream %d rev %d";
inline constexpr const char* kItemRevisionMissingDeleted =
    "  Unable to find file revision for change %d item %d file %d stream %d rev %d (deleted)";
inline constexpr const char* kItemInvalidRename =
    "Invalid rename path for change item %d of change %d";
inline constexpr const char* kItemInvalidRenameFixed =
    "Invalid rename path for change item %d of change %d (fixed)";
inline constexpr const char* kItemFileMissing =
    "Failed to find file %d for change item %d of change %d";
inline constexpr const char* kItemFileMissingRepair =
    "  Failed to find file %d for change item %d of change %d";
inline constexpr const char* kItemFileMissingFixed =
    "  Failed to find file %d for change item %d of change %d (fixed)";
inline constexpr const char* kItemFileMissingDeleted =
    "  Failed to find file %d for change item %d of change %d (deleted)";
inline constexpr const char* kItemAboveHead =
    "Change %d item %d for file %d has a revision greater than head";
inline constexpr const char* kItemAboveHeadFixed =
    "  Change %d item %d for file %d has a revision greater than head (fixed)";
inline constexpr const char* kRevisionAboveHead = "  File %d has a revision (%d) greater than head";
inline constexpr const char* kRevisionAboveHeadFixed =
    "  File %d has a revision (%d) greater than head (fixed)";

// Workspace changes. Both values of the unrepaired client identity line are the workspace
// change id (the identity itself is no number).
inline constexpr const char* kCheckingWSChangeItems = "Checking WS change items...";
inline constexpr const char* kWSChangeStreamMissing =
    "Missing Stream Record (%d) referenced by WS change record (%d)";
inline constexpr const char* kWSChangeStreamMissingFixed =
    "Missing Stream Record (%d) referenced by WS change record (%d) (fixed)";
inline constexpr const char* kWSChangeClientMissing =
    "Missing Client Idenetity Record (%d) referenced by WS change record (%d)";
inline constexpr const char* kWSChangeClientMissingFixed =
    "Missing Client Identity record referenced by WS change record (%d) (fixed)";
inline constexpr const char* kWSItemChangeMissing =
    "Missing WS Change Record (%d) referenced by WS change item";
inline constexpr const char* kWSItemChangeMissingFixed =
    "Missing WS Change Record (%d) referenced by WS change item (fixed)";

// Shared folders.
inline constexpr const char* kSharedSourceMissing =
    "Source stream %d does not exist within shared folder %d";
inline constexpr const char* kSharedSourceMissingFixed =
    "Source stream %d does not exist within shared folder %d (fixed)";
inline constexpr const char* kSharedDestinationMissing =
    "Destination stream %d does not exist within shared folder %d";
inline constexpr const char* kSharedDestinationMissingFixed =
    "Destination stream %d does not exist within shared folder %d (fixed)";
inline constexpr const char* kSharedMultipleDestinations =
    "Stream %d has multiple shared folder destinations for path %s (%d,%d)";
inline constexpr const char* kSharedLoop =
    "Shared folder record %d (%d,%d) has potential infinite loop";

// Merge rules: rule id, source, destination, stored count, counted number; merge changes:
// change reference, source, destination.
inline constexpr const char* kCheckingMergeRuleChanges = "Checking merge rules changes...";
inline constexpr const char* kMergeRuleCount =
    "Merge rule has incorrect pending changes count (%d,%d,%d,%d,%d)";
inline constexpr const char* kMergeRuleCountFixed =
    "Merge rule has incorrect pending changes count (%d,%d,%d,%d,%d) (fixed)";
inline constexpr const char* kMergeChangeZeroID = "Merge rule change found with id 0 (%d,%d,%d)";
inline constexpr const char* kMergeChangeZeroIDFixed =
    "Merge rule change found with id 0 (%d,%d,%d) (fixed)";
inline constexpr const char* kMergeChangeReAddFailed =
    "Failed to re-add merge rule change found with id 0 (%d,%d,%d)";

// Project items.
inline constexpr const char* kItemWrongCreationVersion =
    "The stream data record '%d' has incorrect creation version id. Please recreate the project "
    "item stats.";
inline constexpr const char* kItemNoCreationVersion =
    "The stream data record '%d' does not have a creation version id. Please recreate the "
    "project item stats.";
inline constexpr const char* kItemStateMismatch =
    "The stream data record '%d' has state '%d' but the last history record has state '%d'";
inline constexpr const char* kItemStateMismatchFixed =
    "The stream data record '%d' has state '%d' but the last history record '%d' has state "
    "'%d' (fixed)";
inline constexpr const char* kItemStateMismatchUnfixed =
    "The stream data record '%d' has state '%d' but the last history record '%d' has state "
    "'%d' (Failed to fix)";

// Revision hash checks (the first heading is the step's first line).
inline constexpr const char* kCheckingReverseDeltaHashes = "Checking reverse delta hashes...";
inline constexpr const char* kCheckingForwardDeltaHashes = "Checking forward delta hashes...";

// Issue actions; the last argument is "(fixed)" in repair mode, with no blank before it.
inline constexpr const char* kOrphanedMandatoryField =
    "Issue Action(%s) has orphaned mandatory field(%d)%s";
inline constexpr const char* kFixed = "(fixed)";

// Attachments.
inline constexpr const char* kIssueFileDataMissing =
    "The issue '%s' file attachment '%s' data does not exist.%s";
inline constexpr const char* kIssueFileDataDeleted = " The issue attachment has been deleted.";
inline constexpr const char* kIssueFileIssueMissing =
    "The issue '%d' for issue file '%d' does not exist.%s";
inline constexpr const char* kTaskFileDataMissing =
    "The task '%s' file attachment '%s' data does not exist.%s";
inline constexpr const char* kTaskFileDataDeleted = " The task attachment has been deleted.";
inline constexpr const char* kTaskFileTaskMissing =
    "The task '%d' for task file '%d' does not exist.%s";
inline constexpr const char* kBlankFixed = " (fixed)";
inline constexpr const char* kTaskFilesException =
    "** Handled exception when checking task files - '%s'";
inline constexpr const char* kIssueFileDataException =
    "** Handled exception when checking issue file data (file=%d) - '%s'";
inline constexpr const char* kTaskFileDataException =
    "** Handled exception when checking task file data (file=%d) - '%s'";
inline constexpr const char* kIssueFileRemoveException =
    "** Handled exception when removing issue file stream (file=%d) - '%s'";
inline constexpr const char* kTaskFileRemoveException =
    "** Handled exception when removing task file stream (file=%d) - '%s'";

// Rebuilding revision content.
inline constexpr const char* kInfiniteRecursion =
    "Infinite recursion for file revision data (file=%d, stream=%d, rev=%d)";
inline constexpr const char* kGenerateException =
    "** Handled exception when generating file revision (file=%d, stream=%d, rev=%d) - '%s'";

// Recovery of missing revision records.
inline constexpr const char* kRecoverFromDataException =
    "** Handled exception when recovering file revision from data (file=%d, stream=%d, rev=%d) - "
    "'%s'";
inline constexpr const char* kRecoveredEmptyRevision =
    "  Recovered file %d stream %d revision %d to an empty revision";
// A record that does not decode; the first value names it by its key.
inline constexpr const char* kUnreadableRecord = "Unreadable %s - '%s'";
inline constexpr const char* kRevisionKey = "file revision {%d,%d(%s),%d}";
inline constexpr const char* kItemKey = "change item {%d,%d}";
inline constexpr const char* kFolderRevisionKey = "folder revision {%d,%d(%s),%d}";
inline constexpr const char* kFileKey = "file %d";
inline constexpr const char* kFolderKey = "folder %d";
inline constexpr const char* kStreamKey = "stream %d";
inline constexpr const char* kItemException =
    "** Handled exception when checking change item (change=%d, item=%d) - '%s'";
// A revision record whose options no longer described its stored data, rewritten from what the
// stores hold once its content rebuilt that way.
inline constexpr const char* kRestoredOptions =
    "  Restored the options of file %d stream %d revision %d from its stored data";
inline constexpr const char* kRecoverEmptyException =
    "** Handled exception when recovering revision to empty (file=%d, stream=%d, rev=%d) - '%s'";
inline constexpr const char* kRecoveredFolderRevision =
    "  Recovered missing folder %d stream %d revision %d from revision %d (potential missing "
    "files)";

// File revision data. Most end with the five values: file id, the revision's path, stream id,
// stream name, revision.
inline constexpr const char* kFileException =
    "** Handled exception when checking file (file=%d, stream=%d) - '%s'";
inline constexpr const char* kMissingRevision =
    "Missing revision rec, file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kFileRevisionException =
    "** Handled exception when checking file revision (file=%d, stream=%d) - '%s'";
inline constexpr const char* kNoRevisionData =
    "No revision data accessible, file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kChangeOfOtherStream =
    "Change for file %d stream %d rev %d is for stream %d";
inline constexpr const char* kRecoveredChangeItem =
    "  Recovered change item details for file %d stream %d revision %d";
inline constexpr const char* kResetChangeToCreation =
    "  Reset change details to stream creation for file %d stream %d revision %d";
inline constexpr const char* kChangeItemMismatch =
    "Change for file %d stream %d rev %d indicates file id %d and rev %d";
inline constexpr const char* kWorkspaceToCreation =
    "  Set file %d stream %d rev %d from workspace to stream creation change";
inline constexpr const char* kChangeItemNotFound =
    "Unable to find change item for file %d stream %d rev %d";
inline constexpr const char* kUnknownLocalChange =
    "Unknown local change id (%d) for file %d stream %d revision %d";
inline constexpr const char* kUnknownChange =
    "Unknown change id (%d) for file %d stream %d revision %d";
inline constexpr const char* kRevisionException =
    "** Handled exception when checking revision (file=%d, stream=%d, rev=%d) - '%s'";
inline constexpr const char* kIntegrationMissingStream =
    "Integration to missing stream (%d), file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kCorrectedHash = "  Corrected hash of file %d stream %d revision %d";
inline constexpr const char* kIncorrectHash =
    "Incorrect hash, file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kUnableToOpenRevision =
    "Unable to open revision data, file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kRecoveredFromForwardDeltas =
    "  Recovered file %d stream %d revision %d using forward deltas";
inline constexpr const char* kReverseDeltaException =
    "** Handled exception when checking reverse delta (file=%d, stream=%d, rev=%d) - '%s'";
inline constexpr const char* kMissingReverseDelta = "Missing reverse delta data";
inline constexpr const char* kInvalidReverseDelta = "Invalid reverse delta";
inline constexpr const char* kReverseDeltaMismatch = "Reverse delta doesn't match revision";
inline constexpr const char* kFailedToGenerate =
    "Failed to generate revision, file %d (%s), stream %d (%s), revision %d";
// The first argument is one of the three problem texts above.
inline constexpr const char* kDeltaProblem = "%s: file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kForwardDeltaException =
    "** Handled exception when checking forward delta (file=%d, stream=%d, rev=%d) - '%s'";
inline constexpr const char* kMissingForwardDelta =
    "Missing forward delta, file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kInvalidForwardDelta =
    "Invalid forward delta (%d), file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kForwardDeltaMismatch =
    "Forward delta doesn't match revision, file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kUnknownFileType =
    "Unknown file type (%s), file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kInvalidUtf8 =
    "Invalid UTF-8 data, file %d (%s), stream %d (%s), revision %d";

// Repairs of revision data (deltas rebuilt, re-encoding, empty revisions, dropped deltas).
inline constexpr const char* kReverseDeltaRebuildException =
    "** Handled exception when reconstructing reverse delta (file=%d, stream=%d, rev=%d) - '%s'";
inline constexpr const char* kNoReverseDeltaTarget = "Unable to generate rev delta target";
// The first argument is one of the problem texts of a reverse delta.
inline constexpr const char* kDeltaProblemFixed =
    "%s: file %d (%s), stream %d (%s), revision %d (fixed)";
inline constexpr const char* kNoForwardDeltaTarget =
    "Unable to generate fwd delta target, file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kForwardDeltaMismatchFixed =
    "Forward delta doesn't match revision, file %d (%s), stream %d (%s), revision %d (fixed)";
inline constexpr const char* kMissingRevisionData =
    "Missing revision data, file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kUnableToReencode =
    "Unable to reencode revision, file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kUtf8FixesFailed =
    "UTF-8 fixes failed, file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kEmptyRevisionUnread =
    "Failed to create empty revison. Unable to read revision record file %d (%s), stream %d "
    "(%s), revision %d";
inline constexpr const char* kEmptyRevisionUnwritten =
    "Failed to create empty revison. Unable to create revision data for file %d (%s), stream %d "
    "(%s), revision %d";
inline constexpr const char* kDeltasUnread =
    "Failed to delete revision deltas. Unable to read revision record file %d (%s), stream %d "
    "(%s), revision %d";
// A revision whose content was rebuilt from a damaged revision through its delta, emptied with
// it: an error line, as its content is lost. The first value is the damaged revision.
inline constexpr const char* kEmptiedWithDamaged =
    "Emptied with damaged revision %d, file %d (%s), stream %d (%s), revision %d";
inline constexpr const char* kRemovedDeltas =
    "  Removed corrupt revision deltas for file %d stream %d revision %d";
// A rewrite that could not store its new data: the first argument is the cause.
inline constexpr const char* kRewriteFailed =
    "Unable to write revision data (%s), file %d (%s), stream %d (%s), revision %d; the repairs "
    "of this run are discarded";
inline constexpr const char* kWriterNotOpened = "no writer";

// File revision records: orphans and their chains of copies and reverse deltas. The four values
// of "{%d,%d(%s),%d}" are the record id, the stream id and name, and the revision.
inline constexpr const char* kFileRevInvalidFolder =
    "File rev {%d,%d(%s),%d} appears to be orphaned (invalid folder)";
inline constexpr const char* kFileRevInvalidFolderFixed =
    "File rev {%d,%d(%s),%d} appears to be orphaned (invalid folder) (fixed)";
inline constexpr const char* kFileRevInvalidStream =
    "File rev {%d,%d(%s),%d} appears to be orphaned (invalid stream)";
inline constexpr const char* kFileRevInvalidStreamFixed =
    "File rev {%d,%d(%s),%d} appears to be orphaned (invalid stream) (fixed)";
inline constexpr const char* kFileRevInvalidStreamRev =
    "File rev {%d,%d(%s),%d} appears to be orphaned (invalid stream/rev)";
inline constexpr const char* kFileRevInvalidStreamRevFixed =
    "File rev {%d,%d(%s),%d} appears to be orphaned (invalid stream/rev) (fixed)";
inline constexpr const char* kFileRevRecursive =
    "File rev {%d,%d(%s),%d} has recursive integrations.";
inline constexpr const char* kFileRevCopyWithoutIntegrations =
    "File rev {%d,%d(%s),%d} is a copy but has no integrations.";
inline constexpr const char* kFileRevNextMissing =
    "File rev {%d,%d(%s),%d} is a reverse delta but he next revision record does not exist.";
inline constexpr const char* kFileRevCopySourceMissing =
    "File rev {%d,%d(%s),%d} is a copy but integration record does not exist.";

// Folder revision records.
inline constexpr const char* kFolderRevInvalidFolder =
    "Folder rev {%d,%d(%s),%d} appears to be orphaned (invalid folder)";
inline constexpr const char* kFolderRevInvalidFolderFixed =
    "Folder rev {%d,%d(%s),%d} appears to be orphaned (invalid folder) (fixed)";
inline constexpr const char* kFolderRevInvalidStream =
    "Folder rev {%d,%d(%s),%d} appears to be orphaned (invalid stream)";
inline constexpr const char* kFolderRevInvalidStreamFixed =
    "Folder rev {%d,%d(%s),%d} appears to be orphaned (invalid stream) (fixed)";
inline constexpr const char* kFolderRevInvalidStreamRev =
    "Folder rev {%d,%d(%s),%d} appears to be orphaned (invalid stream/rev)";
inline constexpr const char* kFolderRevInvalidStreamRevFixed =
    "Folder rev {%d,%d(%s),%d} appears to be orphaned (invalid stream/rev) (fixed)";
inline constexpr const char* kFolderRevMissingSubfolder =
    "Folder rev {%d,%d(%s),%d} has a missing subfolder {%d(%s)}";
inline constexpr const char* kFolderRevMissingSubfolderFixed =
    "Folder rev {%d,%d(%s),%d} has a missing subfolder {%d(%s)} (fixed)";
inline constexpr const char* kFolderRevMissingFile =
    "Folder rev {%d,%d(%s),%d} has a missing file {%d(%s)}";
// Two live entries (subfolders or files) whose names are equal without regard to case.
inline constexpr const char* kFolderRevDuplicateName =
    "Folder rev {%d,%d(%s),%d} has a duplicate name {%d(%s)} and {%d(%s)}";

// Stream information of files and folders, and orphans.
inline constexpr const char* kFileNoStreams = "File %d has no stream information (orphaned file)";
inline constexpr const char* kFileNoStreamsFixed =
    "File %d has no stream information (orphaned file) (fixed)";
inline constexpr const char* kFileCountMismatch =
    "File %d stream count does not match revision count";
inline constexpr const char* kFileInvalidStream = "File %d has an invalid stream (%d)";
inline constexpr const char* kFileInvalidStreamFixed = "File %d has an invalid stream (%d) (fixed)";
// A stream listed twice in a file's (or folder's) streams: two heads, of which the stream's
// readers see only the first. The entry kept is the one whose head is the stream's newest
// revision record (the higher head when neither is).
inline constexpr const char* kFileStreamTwice = "File %d lists stream %d twice (heads %d and %d)";
inline constexpr const char* kFileStreamTwiceFixed =
    "File %d lists stream %d twice (heads %d and %d): head %d kept (fixed)";
inline constexpr const char* kFolderStreamTwice =
    "Folder %d lists stream %d twice (heads %d and %d)";
inline constexpr const char* kFolderStreamTwiceFixed =
    "Folder %d lists stream %d twice (heads %d and %d): head %d kept (fixed)";
inline constexpr const char* kFolderNoStreams =
    "Folder %d has no stream information (orphaned file)";
inline constexpr const char* kFolderNoStreamsFixed =
    "Folder %d has no stream information (orphaned file) (fixed)";
inline constexpr const char* kFolderCountMismatch =
    "Folder %d stream count does not match revision count";
inline constexpr const char* kFolderInvalidStream = "Folder %d has an invalid stream (%d)";
inline constexpr const char* kFolderInvalidStreamFixed =
    "Folder %d has an invalid stream (%d) (fixed)";
inline constexpr const char* kFolderLostLastStream =
    "Folder %d has an has no stream information and is orphaned (fixed)";
// The text ends with its own newline, so the report shows an empty line after it.
inline constexpr const char* kFolderRevisionMissing =
    "Folder %d, stream %d, revision %d cannot be found\n";
inline constexpr const char* kFileOrphaned = "File %d appears to be orphaned";
inline constexpr const char* kFileOrphanedFixed = "File %d appears to be orphaned (fixed)";
// An orphaned file that history still names, listed again in a folder (its id second).
inline constexpr const char* kFileOrphanedRelinked =
    "File %d appears to be orphaned (listed again in folder %d)";
// A stream whose root folder record does not exist: nothing of its tree is reached.
inline constexpr const char* kStreamMissingRootFolder = "Stream %d has a missing root folder %d";
// A stream (not a stream folder) whose root folder id is 0.
inline constexpr const char* kStreamNoRootFolder = "Stream %d has no root folder";
// A folder record that was missing, made again from the folder's revisions.
inline constexpr const char* kFolderRecreated =
    "  Folder %d was missing and has been recreated from its revisions (fixed)";
inline constexpr const char* kFolderOrphaned = "Folder %d appears to be orphaned";
inline constexpr const char* kFolderOrphanedFixed = "Folder %d appears to be orphaned (fixed)";
inline constexpr const char* kOrphanDataException =
    "** Handled exception when removing orphaned file data (file=%d, stream=%d, rev=%d) - '%s'";

// What a message prints for a stream or a path it cannot name.
inline constexpr const char* kUnknown = "<unknown>";

}  // namespace KORVAN::VDB::IntegMessage
