#pragma once
// Fixed message texts of the native database engine. Tests compare them exactly. The texts of
// file failures carry one "%s" for the system's error text.

namespace KORVAN::TDB::Messages {

inline constexpr const char kUnknown[] = "unknown";
// Printed form of every engine error: code, message, first and second context.
inline constexpr const char kErrorFormat[] = "[TDB%04d] %s (%s:%s)";

inline constexpr const char kPageLockTimeout[] = "Page lock timeout";
inline constexpr const char kDuplicateKey[] = "Duplicate key value not allowed";
inline constexpr const char kPreCommitLockCheck[] = "Pre commit lock check failed";
inline constexpr const char kTransactionCreateTimeout[] = "Timeout within transaction create";
inline constexpr const char kReadPageTimeout[] = "Timeout within read page";
inline constexpr const char kCachePageAllocation[] = "Failed to allocate cache page";
inline constexpr const char kInvalidPageHeader[] = "Invalid database page header detected";
inline constexpr const char kInvalidPageCrc[] = "Invalid CRC for database page";
inline constexpr const char kFormatWithoutTransaction[] =
    "Cannot initialise database without a transaction";
inline constexpr const char kCorruptBitsetPage[] = "Corrupt bitset page detected";
inline constexpr const char kWriteWithoutLock[] = "Attempting to write page without a lock";
inline constexpr const char kCorruptLogHeader[] = "Corrupt log file header detected";
inline constexpr const char kInvalidPagePosition[] = "Invalid page position detected";
inline constexpr const char kCreateTableWithoutTransaction[] =
    "Unable to create table without transaction";
inline constexpr const char kAddRecord[] = "Unable to add record";
inline constexpr const char kUpdateWithoutLock[] = "Updating record without a lock";
inline constexpr const char kUpdateRecord[] = "Unable to update record";
inline constexpr const char kInvalidPositionUpdate[] = "Invalid page position";
inline constexpr const char kDeleteWithoutLock[] = "Deleting record without a lock";
inline constexpr const char kInvalidPositionPriorToDelete[] = "Invalid position prior to delete";
inline constexpr const char kInvalidPositionDelete[] = "Invalid position when deleting";
inline constexpr const char kUnexpectedLeafAdd[] = "Unexpected return when adding to leaf";
inline constexpr const char kCorruptIndexTree[] = "Corrupt index tree detected";
inline constexpr const char kUnexpectedSplitRequest[] = "Not expecting page split request";
inline constexpr const char kLostRecordAfterSplit[] =
    "Unable to locate current record after splitting";
inline constexpr const char kPageSplitFailed[] = "Failed to handle page split";
inline constexpr const char kUnexpectedLeafSplit[] = "Unexpected return when splitting leaf";
inline constexpr const char kCurrentKeyUnavailable[] = "Unable to obtain current key information";
inline constexpr const char kIndexSplitFailed[] = "Failed to split index page";
inline constexpr const char kDatabaseNotInitialised[] = "Database is not initialised";
inline constexpr const char kUnlockFailed[] = "Failed to unlock file: %s";
inline constexpr const char kSetPositionFailed[] = "Failed to set file position: %s";
inline constexpr const char kWriteFailed[] = "Failed to write to file: %s";
inline constexpr const char kExtentMissing[] = "Requested file extent does not exist";
inline constexpr const char kDataPageChecksum[] = "Data page checksum doesn't match";
inline constexpr const char kReadFailed[] = "Failed to read from file: %s";
inline constexpr const char kGetSizeFailed[] = "Failed to get file size: %s";
inline constexpr const char kTruncateFailed[] = "Failed to truncate file: %s";
inline constexpr const char kIncorrectBitsetPage[] = "Incorrect bitset page referenced";
inline constexpr const char kModifyWithoutWriteLock[] = "Modifying page without write lock";
inline constexpr const char kPageReadFailure[] = "Failure reading database page";
inline constexpr const char kAlreadyInitialised[] = "Database is already initialised";
inline constexpr const char kLockConflict[] = "Lock conflict detected";
inline constexpr const char kAlreadyDetached[] = "Database is already detached";
inline constexpr const char kLogNewerThanDatabase[] = "Logfile newer than database";
inline constexpr const char kPreImageCrc[] = "Invalid preimage file data CRC";
inline constexpr const char kLogPagePreCommit[] = "Unable to read log page for precommit";
inline constexpr const char kLogPageCommit[] = "Unable to read log page for commit";
inline constexpr const char kLogPageAbort[] = "Unable to read log page for abort";
inline constexpr const char kInvalidLogPageCrc[] = "Invalid log page CRC";
inline constexpr const char kExpectedContinuation[] =
    "Expected continuation data in logfile during reapply";
inline constexpr const char kInvalidLogContent[] = "Invalid logfile content during recovery";
inline constexpr const char kDeadlock[] = "Locking deadlock encountered";
inline constexpr const char kNoPageCache[] = "Database not initialised";

}  // namespace KORVAN::TDB::Messages
