#pragma once
// Fixed message texts of the native back end. Tests compare them exactly.

namespace KORVAN::VDB::NativeMessages {

// Revision data asked of a database opened without its binary file (option "nobinaries", or
// the file could not be opened).
inline constexpr const char kNoBinaryFile[] = "The database has no binary file";

// Commit of a transaction the database rolled back after an hour without activity.
inline constexpr const char kAbortedIdle[] = "Transaction was aborted after being idle";

// The database dump finds no catalogue table.
inline constexpr const char kNoSchemaTable[] = "Database does not have a schema table";
inline constexpr const char kNoIndexTable[] = "Database does not have an index table";

}  // namespace KORVAN::VDB::NativeMessages
