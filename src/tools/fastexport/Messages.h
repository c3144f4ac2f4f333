#pragma once
// Fixed texts of the exporter: its diagnostics on standard error (each begins with "** " and
// ends with a line end) and the fixed parts of the fast-import stream. Tests compare them
// exactly.

namespace KORVAN::FastExport::Messages {

// Start-up.
inline constexpr char kUnableToInitialiseServer[] =
    "** Unable to initialise server with data path of %s\n";
// The line after it when the data folder holds no server to start: the folder, the cause (the
// system's text) and what to do. A server kept on MySQL or MariaDB has its databases on the
// database server, which the exporter reads when given the server's MySQL settings instead.
inline constexpr char kDataFolderNotFound[] =
    "** Data folder '%s' cannot be found (%s): give the server's data folder (its DataPath), "
    "which holds server.db or server.tdf; a server kept on MySQL or MariaDB is exported from its "
    "database with --mysqlserver, --mysqldatabase and --mysqluser (see --help)\n";
inline constexpr char kDataFolderUnreadable[] =
    "** Data folder '%s' cannot be read (%s): run the export as a user who may read the data "
    "folder and its files\n";
inline constexpr char kNoServerDatabase[] =
    "** Data folder '%s' holds no server database (server.db or server.tdf): give the server's "
    "data folder (its DataPath); a server kept on MySQL or MariaDB is exported from its database "
    "with --mysqlserver, --mysqldatabase and --mysqluser (see --help)\n";
inline constexpr char kUnableToLoadStream[] = "** Unable to load stream '%s'\n";
// The line after it: why the trunk path names no stream to export.
inline constexpr char kStreamPathInvalid[] =
    "** '%s' is not a stream path (folder streams and stream joined by \"/\")\n";
inline constexpr char kStreamNotFound[] = "** There is no stream or stream folder '%s' in %s\n";
inline constexpr char kTopLevel[] = "the repository's top level";
inline constexpr char kStreamIsFolder[] =
    "** '%s' is a stream folder: give a stream in it (folder and stream joined by \"/\")\n";
inline constexpr char kStreamIsNoFolder[] = "** '%s' is a stream, not a stream folder\n";
inline constexpr char kStreamExcluded[] =
    "** Streams below a folder named 'release', 'releases', 'archive' or 'features' are not "
    "exported\n";
// A stream id that changes, file revisions or a parent's list of children name while no stream
// record has it: that history cannot be placed in the tree and is not exported.
inline constexpr char kLostStream[] =
    "** Stream %u has no stream record: its %u changes and %u file revisions are not exported\n";
// A native database whose log is in none of the folders looked in (the data file, then the
// folders, joined by ", "): read without it the export could miss committed changes.
inline constexpr char kNoNativeLog[] =
    "** No log of native database '%s' was found in %s: the export could miss changes that "
    "only its log holds (name the server's log folder with --logpath)\n";
// The repository database is missing, or cannot be read without changing it.
inline constexpr char kUnableToOpenRepository[] = "** Unable to open repository '%s'\n";
// The line after it when the data folder holds no database of that name.
inline constexpr char kNoRepositoryDatabase[] =
    "** Data folder '%s' holds no database of repository '%s' (r_%s.db or r_%s.tdf): give the "
    "repository's database name\n";

// Change walk.
inline constexpr char kUnableToLoadFileRecord[] = "** Unable to load file record %u\n";
inline constexpr char kGeneratingEmptyRevision[] = "** Generating empty revision for (%u,%u)\n";
inline constexpr char kGeneratingEmptyBaseRevision[] =
    "** Generating empty revision for (%u,%u,%u)\n";
inline constexpr char kUnableToLoadFolderRecord[] = "** Unable to load folder record %u\n";
inline constexpr char kNoBaseFolderStream[] =
    "** Unable to find base folder stream info for folder %u\n";
inline constexpr char kUnableToLoadFolderRevision[] =
    "** Unable to load folder revision (%u,%u,%u)\n";
inline constexpr char kNoBaseFileStream[] =
    "** Unable to find base folder stream info for file %u\n";
inline constexpr char kUnableToLoadFileRevision[] = "** Unable to load file revision (%u,%u,%u)\n";
// A change dated before 1970: fast-import takes no negative time.
inline constexpr char kDateBefore1970[] =
    "** Change %u is dated before 1970; its time is written as 0\n";
// Two exported streams with one branch name: the later one gets a numbered name.
inline constexpr char kBranchNameTaken[] =
    "** Branch name '%s' is taken; stream %u is exported as '%s'\n";
// A mainline child took the mainline over: the stream's later changes are not written.
inline constexpr char kChangesNotExported[] =
    "** %u changes of stream '%s' are not exported: the mainline passed to '%s'\n";
// A path with a name no form of which git takes: the export ends before it.
inline constexpr char kPathUnwritable[] =
    "Path '%s' holds a name git cannot take (empty, \".\", \"..\" or with '/'); the export "
    "ends here";
// Names git refuses, and what is written in their place.
inline constexpr char kPathRenamed[] = "** Path '%s' is written as '%s': git refuses the name\n";
inline constexpr char kBranchRenamed[] =
    "** Stream '%s' is written as branch '%s': git refuses the name\n";
// git refuses a commit message holding NUL bytes.
inline constexpr char kNulDropped[] = "** Change %u: NUL bytes are dropped from its message\n";
// Standard output could not take the stream: the system's reason (a full disk: "No space left
// on device").
inline constexpr char kOutputFailed[] = "** Unable to write the fast-import stream (%s)\n";

// Preview lines (after the indentation).
inline constexpr char kPreviewProcessed[] = "Processed %d changes from stream '%s'\n";
inline constexpr char kPreviewBranchCreate[] = "Branch create '%s' from '%s'\n";
inline constexpr char kPreviewTag[] = "Tag '%s' from '%s'\n";

// The message of the root stream's first commit.
inline constexpr char kInitialCommitMessage[] = "Initial Commit";
// The branch of the mainline.
inline constexpr char kMasterBranch[] = "master";
// The committer address used when a change has no user address; the setting overrides it.
inline constexpr char kDefaultPlaceholderAddress[] = "unknown@korvan.invalid";

}  // namespace KORVAN::FastExport::Messages
