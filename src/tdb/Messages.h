/*
 * Holds the wording of engine errors and of the integrity check's report as constants, so that the
 * code which throws or prints refers to a text by name. The first part is tied to error codes by
 * the table in EDatabaseError.cpp, where several codes can share one text; two entries near its
 * end serve as second contexts instead. The second part is printf formats and plain lines for the
 * report, whose arguments must match in number, order and width. The compiler cannot notice two
 * swapped page numbers, so the order in each text is the contract with its caller.
 */
#pragma once
// Fixed message texts of the native database engine. Tests compare them exactly. The texts of
// file failures carry one "%s" for the system's error text.

#include <cinttypes>

namespace KORVAN::TDB::Messages {

// Default of both contexts in ThrowError, which is why an error thrown with the code alone ends in
// "(unknown:unknown)".
inline constexpr const char kUnknown[] = "unknown";
// Printed form of every engine error: code, message, first and second context.
inline constexpr const char kErrorFormat[] = "[TDB%04d] %s (%s:%s)";

// Code 1000, thrown as ELockTimeout. The transaction create and read page timeouts below (1006 and
// 1007) use the same class, so one handler catches all three.
inline constexpr const char kPageLockTimeout[] = "Page lock timeout";
// Shared by 1002 and 1003, both thrown as EDuplicateKey; only the code tells them apart.
inline constexpr const char kDuplicateKey[] = "Duplicate key value not allowed";
// Code 1004 is a plain EDatabaseError, so a handler for the lock subclasses does not see it.
inline constexpr const char kPreCommitLockCheck[] = "Pre commit lock check failed";
inline constexpr const char kTransactionCreateTimeout[] = "Timeout within transaction create";
inline constexpr const char kReadPageTimeout[] = "Timeout within read page";
inline constexpr const char kCachePageAllocation[] = "Failed to allocate cache page";
inline constexpr const char kInvalidPageHeader[] = "Invalid database page header detected";
inline constexpr const char kInvalidPageCrc[] = "Invalid CRC for database page";
inline constexpr const char kFormatWithoutTransaction[] =
    "Cannot initialise database without a transaction";
// Codes 1014 and 1015, thrown as the base class. The similar kIncorrectBitsetPage belongs to 1064
// and 1070, which are thrown as EBinaryFileError.
inline constexpr const char kCorruptBitsetPage[] = "Corrupt bitset page detected";
inline constexpr const char kWriteWithoutLock[] = "Attempting to write page without a lock";
// Shared by 1017 and 1094.
inline constexpr const char kCorruptLogHeader[] = "Corrupt log file header detected";
inline constexpr const char kInvalidPagePosition[] = "Invalid page position detected";
inline constexpr const char kCreateTableWithoutTransaction[] =
    "Unable to create table without transaction";
inline constexpr const char kAddRecord[] = "Unable to add record";
inline constexpr const char kUpdateWithoutLock[] = "Updating record without a lock";
inline constexpr const char kUpdateRecord[] = "Unable to update record";
// Code 1031; a different text from kInvalidPagePosition, which 1025 and 1026 share, so the two
// cannot be merged while texts are compared exactly.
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
// Shared by 1050 and 1052. kNoPageCache, for 1096, reads almost the same but lacks the "is".
inline constexpr const char kDatabaseNotInitialised[] = "Database is not initialised";
// ThrowFileError replaces the "%s" in this and the other file texts, and asserts that it is there.
// Thrown through ThrowError instead, the text would keep a literal "%s".
inline constexpr const char kUnlockFailed[] = "Failed to unlock file: %s";
// Shared by 1053, 1057, 1059 and 1062, so the printed code is what separates one failed
// positioning from another.
inline constexpr const char kSetPositionFailed[] = "Failed to set file position: %s";
inline constexpr const char kWriteFailed[] = "Failed to write to file: %s";
// Has no "%s", so 1055 can only be raised through ThrowError, without a system error text; the
// same holds for the checksum text of 1056.
inline constexpr const char kExtentMissing[] = "Requested file extent does not exist";
// Of the checksum and CRC texts this is the one thrown as EBinaryFileError; the CRC failures 1010,
// 1079 and 1084 are plain EDatabaseError.
inline constexpr const char kDataPageChecksum[] = "Data page checksum doesn't match";
inline constexpr const char kReadFailed[] = "Failed to read from file: %s";
inline constexpr const char kGetSizeFailed[] = "Failed to get file size: %s";
inline constexpr const char kTruncateFailed[] = "Failed to truncate file: %s";
inline constexpr const char kOpenForReadingFailed[] = "Failed to open file for reading: %s";
inline constexpr const char kIncorrectBitsetPage[] = "Incorrect bitset page referenced";
inline constexpr const char kModifyWithoutWriteLock[] = "Modifying page without write lock";
// Code 1073 carries no system text, unlike kReadFailed for 1058.
inline constexpr const char kPageReadFailure[] = "Failure reading database page";
inline constexpr const char kAlreadyInitialised[] = "Database is already initialised";
// Thrown as ELockConflict, a class separate from ELockTimeout and EDeadlock; none of the three
// derives from another, so each needs its own handler.
inline constexpr const char kLockConflict[] = "Lock conflict detected";
inline constexpr const char kAlreadyDetached[] = "Database is already detached";
inline constexpr const char kInUseByWriter[] =
    "Database is in use by a process that writes it (a running server)";
inline constexpr const char kLogNewerThanDatabase[] = "Logfile newer than database";
inline constexpr const char kPreImageCrc[] = "Invalid preimage file data CRC";
// Shared by 1080 and 1081, while commit and abort have one code each, 1082 and 1083.
inline constexpr const char kLogPagePreCommit[] = "Unable to read log page for precommit";
inline constexpr const char kLogPageCommit[] = "Unable to read log page for commit";
inline constexpr const char kLogPageAbort[] = "Unable to read log page for abort";
inline constexpr const char kInvalidLogPageCrc[] = "Invalid log page CRC";
inline constexpr const char kExpectedContinuation[] =
    "Expected continuation data in logfile during reapply";
inline constexpr const char kInvalidLogContent[] = "Invalid logfile content during recovery";
// A reader finds no log beside the data file: whether the data file holds every committed
// transaction cannot be known without it.
inline constexpr const char kLogMissing[] =
    "Log file not found: the database may hold committed changes only there";
// A reader's recovery would have to change files outside the database, which only its writer
// may do.
inline constexpr const char kRecoveryNeedsWriter[] =
    "The log holds file operations that only the database's writer can complete: start the "
    "server once";
inline constexpr const char kDeadlock[] = "Locking deadlock encountered";
inline constexpr const char kNoPageCache[] = "Database not initialised";
// Second context of 1050 while a failed commit waits for the next open to recover it.
inline constexpr const char kFailedCommitPending[] = "failed commit awaits recovery";
// Second context of 1086 when the log lacks a page that its header names durable.
inline constexpr const char kLogCutShort[] = "log ends before its synced end";

// Integrity check and repair (CIntegrityCheck). Page numbers of the data file are u32 ("%d");
// binary page numbers and revision keys are passed as u64, so the 64-bit conversions below
// print the value whatever the width of long.
inline constexpr const char kIntegProcessingTable[] =
    "-- Processing Table [%s] with root page of %d --";
inline constexpr const char kIntegTableRecords[] = "\tTable %s has %d records";
// Takes three integers and then six strings, so the last six values must already be text. The "%%"
// prints one percent sign: 2, 10 and 75 start the line as "level:2 pc:10 ff:75%".
inline constexpr const char kIntegStatistics[] =
    "\tlevel:%d pc:%d ff:%d%% ic:%s is:%s dc:%s ds:%s\n\tcc:%s cs:%s";
// The same nine arguments in the same order, followed by two more strings for bc and bs.
inline constexpr const char kIntegStatisticsBinary[] =
    "\tlevel:%d pc:%d ff:%d%% ic:%s is:%s dc:%s ds:%s\n\tcc:%s cs:%s bc:%s bs:%s";
// The trailing space is part of the text.
inline constexpr const char kIntegCompleted[] = "-- Completed (%d errors) -- ";
// Goes in front of a finding. kIntegNotContinuation and the two revision data texts already
// contain their own "[Error]: " and would be marked twice with it.
inline constexpr const char kIntegErrorPrefix[] = "\t[Error]: ";
inline constexpr const char kIntegRootNotInUse[] = "Root page not marked as being in use!";
inline constexpr const char kIntegRootInUseElsewhere[] = "Root page already in use elsewhere!";
inline constexpr const char kIntegRootNotRoot[] = "Root page not marked as root node!";
inline constexpr const char kIntegRootLoadFailed[] = "Handled exception whilst loading root page %d!";
inline constexpr const char kIntegNoSchema[] = "No schema information for table!";
inline constexpr const char kIntegMarkedRoot[] = "Page %d is marked as root but shouldn't be";
// The order is the page, the parent found, then the parent it is compared with: 12, 7, 9 prints
// "Page 12's actual parent page of 7 differs from 9".
inline constexpr const char kIntegParentDiffers[] =
    "Page %d's actual parent page of %d differs from %d";
inline constexpr const char kIntegPreviousDiffers[] =
    "Page %d's actual previous page of %d differs from %d";
inline constexpr const char kIntegEmptyIndexPage[] = "Empty page %d found in index";
// Two pairs, each a page and its link: 5, 8, 8, 6 says that page 5 points forward to 8 while page
// 8 points back to 6.
inline constexpr const char kIntegIndexNextContradicts[] =
    "Index page %d's next page of %d contradicts page %d's previous page of %d";
// The page that failed to load comes first and the page that links to it second, the reverse of
// the leaf text kIntegLeafNextLoadFailed.
inline constexpr const char kIntegIndexNextLoadFailed[] =
    "Handled exception loading page %d, next page for %d";
inline constexpr const char kIntegIndexPreviousContradicts[] =
    "Index page %d's previous page of %d contradicts page %d's next page of %d";
inline constexpr const char kIntegIndexPreviousLoadFailed[] =
    "Handled exception loading page %d, previous page for %d";
// The first two numbers are the page and its own next link; the third is the next page according
// to the index.
inline constexpr const char kIntegChildNextContradicts[] =
    "Page %d's actual next page of %d contradicts index next page of %d";
inline constexpr const char kIntegIndexOutOfOrder[] = "Index page %d contains an out-of-order entry";
// The first number is the index page that holds the entries, the second the child of the wrong
// kind; kIntegLeafExpected uses the same order.
inline constexpr const char kIntegIndexExpected[] =
    "In page %d, index nodes were expected but page %d is a leaf node";
inline constexpr const char kIntegLeafExpected[] =
    "In page %d, leaf nodes were expected but page %d is an index page";
inline constexpr const char kIntegChildLoadFailed[] = "Handled exception whilst loading page %d";
// Ends with its own newline, unlike the neighbouring texts, so a caller that adds one prints an
// empty line after it.
inline constexpr const char kIntegNotLeaf[] = "Page %d is supposed to be a leaf page!\n";
inline constexpr const char kIntegEmptyLeafPage[] = "Empty leaf page %d found in index";
inline constexpr const char kIntegLeafNextContradicts[] =
    "Page %d's next page of %d contradicts page %d's previous page of %d";
// Here the linking page comes first: 5, 8 prints "page 5's next page of 8".
inline constexpr const char kIntegLeafNextLoadFailed[] =
    "Handled exception trying to load page %d's next page of %d";
inline constexpr const char kIntegLeafPreviousContradicts[] =
    "Page %d's previous page of %d contradicts page %d's next page of %d";
inline constexpr const char kIntegLeafPreviousLoadFailed[] =
    "Handled exception trying to load page %d's previous page of %d";
inline constexpr const char kIntegKeyBelowMinimum[] =
    "Leaf page %d contains at least one key value less than it's minimum value";
inline constexpr const char kIntegKeyAboveMaximum[] =
    "Leaf page %d contains at least one key value greater than it's maximum value";
inline constexpr const char kIntegLeafOutOfOrder[] = "Leaf page %d contains an out-of-order entry";
// PRIu64 is a string literal macro that the compiler joins with the pieces around it. The five u64
// values are the three parts of the key, the start page and the leaf: 1, 2, 3, 40, 7 prints
// "(1,2,3) starting at page 40 (index leaf 7)".
inline constexpr const char kIntegWillRemoveRevision[] =
    "Will remove invalid revision (%" PRIu64 ",%" PRIu64 ",%" PRIu64 ") starting at page %" PRIu64
    " (index leaf %" PRIu64 ")";
// Takes the same five arguments in the same order as kIntegWillRemoveRevision, so the two can be
// exchanged without touching the argument list.
inline constexpr const char kIntegInvalidRevision[] =
    "Invalid revision (%" PRIu64 ",%" PRIu64 ",%" PRIu64 ") starting at page %" PRIu64
    " (index leaf %" PRIu64 ")";
inline constexpr const char kIntegInvalidString[] = "Invalid string value";
inline constexpr const char kIntegRecordDataException[] =
    "Handled exception whilst checking record data: %s";
inline constexpr const char kIntegNotContinuation[] =
    "  [Error]: Page %d is supposed to be marked as continuation!";
inline constexpr const char kIntegExtraBinaryPage[] = "Extra binary page found - %" PRIu64;
inline constexpr const char kIntegTruncatedRevision[] =
    "Truncated revision starting at page %" PRIu64;
inline constexpr const char kIntegInvalidNextBinaryPage[] =
    "Invalid next page pointer in binary page %" PRIu64;
inline constexpr const char kIntegRevisionDataException[] =
    "  [Error]: Handled exception whilst processing revision data (%s)";
// Same single argument as kIntegRevisionDataException; the added sentence reports a changed
// checksum, so it fits only where the page was really updated.
inline constexpr const char kIntegRevisionDataRestamped[] =
    "  [Error]: Handled exception whilst processing revision data (%s). Updated page checksum.";
// Data file pages use "%d" here and binary pages use PRIu64 below. The two sets are not
// interchangeable, since a variadic call does not convert a 64-bit argument to the width the
// format expects.
inline constexpr const char kIntegPageNotInUse[] = "Page %d referenced but not marked in use!";
inline constexpr const char kIntegPageReferencedTwice[] = "Page %d has already been referenced!";
inline constexpr const char kIntegBinaryPageNotInUse[] =
    "Binary page %" PRIu64 " referenced but not marked in use!";
inline constexpr const char kIntegBinaryPageReferencedTwice[] =
    "Binary page %" PRIu64 " has already been referenced!";
inline constexpr const char kIntegOrphanedPages[] = "-- Orphaned Pages --";
inline constexpr const char kIntegOrphanedBinaryPages[] = "-- Orphaned Binary Pages --";
// Expects a u64, so a 32-bit data file page number must be widened before it is passed.
inline constexpr const char kIntegOrphan[] = "  Page %" PRIu64;
// The 100 is part of the wording, not an argument; a different limit in the listing code needs a
// change to this text and the binary one.
inline constexpr const char kIntegOrphansTruncated[] = "[Truncated list at 100 orphan pages]";
inline constexpr const char kIntegBinaryOrphansTruncated[] =
    "[Truncated list at 100 orphan binary pages]";
// The leading space lets it be appended directly to the line of the finding it refers to.
inline constexpr const char kIntegFixed[] = " (fixed)";
// Under an orphan header of a repair during which some page could not be read.
inline constexpr const char kIntegOrphansKept[] =
    "  Not repaired: pages that could not be read may refer to these";
inline constexpr const char kIntegRemovingRevisions[] = "-- Attempting to remove invalid revisions!";
inline constexpr const char kIntegRevisionNotFound[] = "Failed to find invalid revision!";
inline constexpr const char kIntegRevisionsRemoved[] = "-- Finished removing invalid revisions!";

}  // namespace KORVAN::TDB::Messages
