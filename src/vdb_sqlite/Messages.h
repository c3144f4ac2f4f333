/*
 * Supplies the SQLite back end's message texts as compile-time constants, most of them
 * printf-style formats that callers fill in. The number, order and types of a format's
 * placeholders are a contract with the code that passes the arguments, so a change to one has to
 * be made at its callers too. Being inline constexpr arrays, they can be included in several
 * source files without duplicate definitions. Some texts end in a line feed and others do not, and
 * because tests compare them exactly, that difference is part of the text.
 */
#pragma once
// Fixed message texts of the SQLite back end. Tests compare them exactly.

namespace KORVAN::VDB::SQLiteMessages {

// Database and handles.
inline constexpr const char kUnableToOpenHandle[] = "Unable to open database handle: %d";
// The path comes first and the SQLite result code second; swapping them would hand a number to %s.
inline constexpr const char kFailedToOpenDatabase[] = "Failed to open database '%s' (%d)";
// Rolling back a hot journal writes the old pages back into the database file, which a read-only
// opening may not do. That is why the text asks for one start of the server, which opens the file
// for writing.
inline constexpr const char kHotJournal[] =
    "Database '%s' holds a transaction that its writer did not finish (a hot journal), which "
    "cannot be rolled back when reading only: start the server on the data folder once, then "
    "read it again";
// Pages read before and after a writer's commit can belong to different states of the database, so
// the data already read has to be dropped, not only the last read repeated.
inline constexpr const char kChangedWhileRead[] =
    "Database '%s' was opened by a writer while it was read as a file that no writer held, so "
    "what was read may mix its states: read it again";
// A read-only database (the exporter's) whose file cannot be read: the file, then the cause and
// what to do.
inline constexpr const char kUnableToRead[] = "Unable to read database '%s': %s";
// Takes two strings, the file and then the reason. Like the causes below, it starts in lower case
// so that it can follow the colon of kUnableToRead.
inline constexpr const char kFileUnreadable[] =
    "file '%s' cannot be opened for reading (%s): read it as a user who may read the "
    "database's files and their folder";
// The placeholder takes the detail as text, not as a result code number.
inline constexpr const char kNotADatabase[] = "it is not an SQLite database (%s)";
// A copy taken while the server runs could catch the files in the middle of a transaction, hence
// the condition on when to copy.
inline constexpr const char kKeptLocked[] =
    "a writer kept it locked (%s): stop the server, or read a copy of its folder taken while "
    "the server was stopped";
// The cause comes first here, so the finished text reads as the cause, a colon and the advice.
inline constexpr const char kReadFailed[] =
    "%s: stop the server, or read a copy of its folder taken while the server was stopped";
// A database file without any table, read-only.
inline constexpr const char kEmptyDatabase[] =
    "it holds no tables: it is an empty file, not a database a server made";
// A database whose binary tables keep their bytes in the blob file, without that file.
inline constexpr const char kBlobFileMissing[] =
    "its revision data file '%s' is missing: copy it with the database, or give the folder "
    "that holds both";
// "unix" is the name SQLite gives its standard VFS on Unix systems; other platforms register
// theirs under other names.
inline constexpr const char kNoReadOnlyVfs[] = "SQLite has no \"unix\" VFS to read it through";
inline constexpr const char kLockTimeout[] = "Timeout waiting for transaction lock to finish";
inline constexpr const char kDetachQueriesActive[] =
    "Unable to detach from database - queries still active";
// %ld expects a long, so a time value of another width has to be cast by the caller.
inline constexpr const char kSignallingDetach[] =
    "Signalling database '%s' to detach (detach time is %ld)\n";

// Statements.
inline constexpr const char kRetryPrepare[] = "Retryable error (%d) from sqlite3_prepare_v2";
// Retry texts come in pairs: one for an attempt that will be repeated, one for giving up. This
// prepare pair has no line feed, while the step and blob-open pairs below end in one.
inline constexpr const char kRetriesExceededPrepare[] =
    "Exceeded max retries for error (%d) from sqlite3_prepare_v2";
inline constexpr const char kPrepareError[] = "** sqlite3_prepare_v2 error: (%d): %s\n";
inline constexpr const char kRetryStep[] = "Retryable error (%d) from sqlite3_step\n";
inline constexpr const char kRetriesExceededStep[] =
    "Exceeded max retries for error (%d) from sqlite3_step\n";
inline constexpr const char kRetryBlobOpen[] = "Retryable error (%d) from sqlite3_blob_open\n";
inline constexpr const char kRetriesExceededBlobOpen[] =
    "Exceeded max retries for error (%d) from sqlite3_blob_open\n";
inline constexpr const char kStepLockingError[] = "** sqlite3_step locking error: (%d) %s\n";
inline constexpr const char kStepError[] = "** sqlite3_step error: (%d) %s\n";
inline constexpr const char kInvalidSHA1Size[] = "Invalid data size for SHA1 column";
inline constexpr const char kInvalidIdentitySize[] = "Invalid data size for identity column";
// A SHA-256 digest is 32 bytes and a SHA-1 digest 20, so the two columns cannot share a size
// check.
inline constexpr const char kInvalidSHA256Size[] = "Invalid data size for SHA-256 column";
inline constexpr const char kInvalidColumnType[] = "Invalid column type";
inline constexpr const char kInvalidParameterType[] = "Invalid column type for parameter";

// Revision-data peers.
inline constexpr const char kFragmentPossiblyMissing[] = "Data fragment possibly missing";
// The hash is passed as text, so a binary digest has to be turned into a string first.
inline constexpr const char kZeroRefFragment[] = "Zero ref fragment encountered for hash (%s)";

// Table peer: binary-table layout, fragment data and fragment-store maintenance.
inline constexpr const char kUnexpectedBinaryColumns[] =
    "Unexpected number of fields in binary table";
inline constexpr const char kDataFragmentMissing[] = "Data fragment missing";
// The hash is followed by a signed count, as in kFragmentRefCountWrong below.
inline constexpr const char kFragmentDataMissing[] =
    "Failed to find binary data for hash '%s' (refcount=%d)";
inline constexpr const char kFragmentRefMissing[] = "Failed to find binary data ref for hash '%s'";
// The leading space lets this be appended directly to one of the other texts.
inline constexpr const char kFixedSuffix[] = " (fixed)";
// Shows the recorded count before the number of rows: refcount=3, rows=2 means that one more
// reference is recorded than there are rows.
inline constexpr const char kFragmentRefCountWrong[] =
    "Wrong ref count for hash '%s' (refcount=%d, rows=%d)";
// The count is printed unsigned here, so a 32-bit value of -1 would appear as 4294967295.
inline constexpr const char kZeroRefFragmentNamed[] =
    "Zero ref fragment (%s) found with an apparent ref count of %u";
inline constexpr const char kFastCopyError[] = "Fast copy error";
inline constexpr const char kSavepointUndoFailed[] = "Undoing a table change failed: (%d) %s\n";
inline constexpr const char kTableCloseFailed[] = "Closing table '%s' failed: %s\n";

// Database: restore and catalogue walk.
inline constexpr const char kBinaryTableNotOpen[] = "Binary table could not be opened";
inline constexpr const char kBadCatalogueKeyCount[] =
    "Invalid key field count %d in the schema catalogue";

// Iterator peer.
inline constexpr const char kGetFirstOnProcedure[] =
    "Trying to GetFirst on a Stored Procedure index";
inline constexpr const char kGetByKeyOnProcedure[] =
    "Trying to GetByKey on a Stored Procedure index";
inline constexpr const char kExecuteOnNormalIndex[] =
    "Trying to Execute a Stored Procedure on a normal index";
inline constexpr const char kInvalidQueryState[] = "Invalid query state";
inline constexpr const char kInvalidQueryState2[] = "Invalid query state(2)";
inline constexpr const char kInvalidFilterType[] = "Invalid db filter type";
inline constexpr const char kInvalidKeyFilterType[] = "Invalid column type for key filter";
inline constexpr const char kInvalidRecordFieldType[] =
    "Invalid column type when copying data to record";
inline constexpr const char kUpdateConcurrency[] = "Update concurrency problem";
inline constexpr const char kDeleteConcurrency[] = "Delete concurrency problem";
// This is SQL and not a message. SQLite cannot bind a table name as a parameter, so the name is
// put into the text, without quotes, and has to be valid as a bare identifier.
inline constexpr const char kCountRows[] = "SELECT COUNT(*) FROM %s";

}  // namespace KORVAN::VDB::SQLiteMessages
