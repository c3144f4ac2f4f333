/*
 * Gives the dump and the restore one set of printf-style texts. The placeholders are part of the
 * contract: a caller has to pass arguments of the same types in the same order, so changing a text
 * may mean changing its callers.
 */
#pragma once
// Fixed message texts of the database XML dump and restore. Tests compare them exactly.

namespace KORVAN::VDB::XMLMessages {

// Dump.
inline constexpr const char kExportException[] = "Caught Exception during XML Export : %s";
inline constexpr const char kFragmentIgnored[] =
    "Handled exception whilst writing fragment (ignoring): %s";
inline constexpr const char kFragmentBailingOut[] =
    "Handled exception whilst writing fragment (too many errors so bailing out): %s";
// Takes the revision, the file, the stream and then the table name. The three numbers have the
// same type, so swapped arguments would compile and log a wrong place.
inline constexpr const char kRevisionUnreadable[] =
    "Revision %u of file %u in stream %u of table '%s' could not be opened (left out)";
// One number covers revisions and fragments together.
inline constexpr const char kExportSkipped[] =
    "XML Export incomplete: %u revisions or fragments were left out";

// Restore.
inline constexpr const char kUnableToOpenDatabase[] = "Unable to open/create database '%s'";
inline constexpr const char kTableContext[] = "--- Table Context: %s ---";
inline constexpr const char kFieldProcessing[] =
    "Handled exception during field processing (continuing but record skipped): %s";
inline constexpr const char kRecordCorruption[] = "Handled record corruption exception (continuing)";
inline constexpr const char kAddFailed[] = "Handled exception during add (continuing but record skipped): %s";
inline constexpr const char kFragRefFailed[] =
    "Handled exception during ProcessFragRefRecord (continuing): %s";
inline constexpr const char kFragmentFailed[] =
    "Handled exception during ProcessFragment (continuing): %s";
// Same order of numbers as kRevisionUnreadable, but without a table name.
inline constexpr const char kRevisionDropped[] =
    "Revision %u of file %u in stream %u has nowhere to go (record skipped)";
inline constexpr const char kBadFragmentHash[] =
    "Fragment hash '%s' is not 64 hexadecimal digits (fragment skipped)";
inline constexpr const char kImportAborted[] = "XML Import stopped: %s";
inline constexpr const char kImportSkipped[] = "XML Import incomplete: %u records were skipped";

}  // namespace KORVAN::VDB::XMLMessages
