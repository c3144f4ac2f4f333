/*
 * Turns an engine error code into the exception that callers catch. Both throwing functions look
 * the code up in one constant table, which gives the message text and the class, and pass the row
 * to a shared helper that builds a complete base error and throws it as the chosen subclass. File
 * failures first have the system's error text put into their message. The printed form is
 * assembled only on request, from the parts the exception stores. A new code needs a row in the
 * table; a new subclass also needs a kind and a case in the helper.
 */
#include "tdb/EDatabaseError.h"

#include <cstdio>

#include "vcm/Assert.h"
#include "vcm/SystemUtils.h"

namespace KORVAN::TDB {
namespace {

// The exception class a code is thrown as; kBase stands for EDatabaseError itself. A value added
// here needs its own case in Throw, because a kind that no case handles leaves the switch and is
// thrown as the base class.
enum class Kind { kBase, kBinaryFile, kLockTimeout, kDeadlock, kLockConflict, kDuplicateKey };

// `message` points to a constant array in Messages, so a row owns nothing and stays valid for the
// whole run.
struct TErrorCode {
  std::int32_t code;
  Kind kind;
  const char* message;
};

// Every code in use, with its class and message. Numbers not listed are not used.
constexpr TErrorCode kCodes[] = {
    {1000, Kind::kLockTimeout, Messages::kPageLockTimeout},
    {1002, Kind::kDuplicateKey, Messages::kDuplicateKey},
    {1003, Kind::kDuplicateKey, Messages::kDuplicateKey},
    {1004, Kind::kBase, Messages::kPreCommitLockCheck},
    {1006, Kind::kLockTimeout, Messages::kTransactionCreateTimeout},
    {1007, Kind::kLockTimeout, Messages::kReadPageTimeout},
    {1008, Kind::kBase, Messages::kCachePageAllocation},
    {1009, Kind::kBase, Messages::kInvalidPageHeader},
    {1010, Kind::kBase, Messages::kInvalidPageCrc},
    {1013, Kind::kBase, Messages::kFormatWithoutTransaction},
    {1014, Kind::kBase, Messages::kCorruptBitsetPage},
    {1015, Kind::kBase, Messages::kCorruptBitsetPage},
    {1016, Kind::kBase, Messages::kWriteWithoutLock},
    {1017, Kind::kBase, Messages::kCorruptLogHeader},
    {1025, Kind::kBase, Messages::kInvalidPagePosition},
    {1026, Kind::kBase, Messages::kInvalidPagePosition},
    {1027, Kind::kBase, Messages::kCreateTableWithoutTransaction},
    {1028, Kind::kBase, Messages::kAddRecord},
    {1029, Kind::kBase, Messages::kUpdateWithoutLock},
    {1030, Kind::kBase, Messages::kUpdateRecord},
    {1031, Kind::kBase, Messages::kInvalidPositionUpdate},
    {1032, Kind::kBase, Messages::kDeleteWithoutLock},
    {1033, Kind::kBase, Messages::kInvalidPositionPriorToDelete},
    {1034, Kind::kBase, Messages::kInvalidPositionDelete},
    {1040, Kind::kBase, Messages::kUnexpectedLeafAdd},
    {1041, Kind::kBase, Messages::kCorruptIndexTree},
    {1042, Kind::kBase, Messages::kUnexpectedSplitRequest},
    {1045, Kind::kBase, Messages::kLostRecordAfterSplit},
    {1046, Kind::kBase, Messages::kPageSplitFailed},
    {1047, Kind::kBase, Messages::kUnexpectedLeafSplit},
    {1048, Kind::kBase, Messages::kCurrentKeyUnavailable},
    {1049, Kind::kBase, Messages::kIndexSplitFailed},
    {1050, Kind::kBase, Messages::kDatabaseNotInitialised},
    {1051, Kind::kBase, Messages::kUnlockFailed},
    {1052, Kind::kBase, Messages::kDatabaseNotInitialised},
    {1053, Kind::kBase, Messages::kSetPositionFailed},
    {1054, Kind::kBase, Messages::kWriteFailed},
    {1055, Kind::kBinaryFile, Messages::kExtentMissing},
    {1056, Kind::kBinaryFile, Messages::kDataPageChecksum},
    {1057, Kind::kBase, Messages::kSetPositionFailed},
    {1058, Kind::kBase, Messages::kReadFailed},
    {1059, Kind::kBase, Messages::kSetPositionFailed},
    {1060, Kind::kBase, Messages::kGetSizeFailed},
    {1061, Kind::kBase, Messages::kTruncateFailed},
    {1062, Kind::kBase, Messages::kSetPositionFailed},
    {1063, Kind::kBase, Messages::kOpenForReadingFailed},
    {1064, Kind::kBinaryFile, Messages::kIncorrectBitsetPage},
    {1070, Kind::kBinaryFile, Messages::kIncorrectBitsetPage},
    {1072, Kind::kBase, Messages::kModifyWithoutWriteLock},
    {1073, Kind::kBase, Messages::kPageReadFailure},
    {1074, Kind::kBase, Messages::kAlreadyInitialised},
    {1075, Kind::kLockConflict, Messages::kLockConflict},
    {1076, Kind::kBase, Messages::kAlreadyDetached},
    {1077, Kind::kBase, Messages::kInUseByWriter},
    {1078, Kind::kBase, Messages::kLogNewerThanDatabase},
    {1079, Kind::kBase, Messages::kPreImageCrc},
    {1080, Kind::kBase, Messages::kLogPagePreCommit},
    {1081, Kind::kBase, Messages::kLogPagePreCommit},
    {1082, Kind::kBase, Messages::kLogPageCommit},
    {1083, Kind::kBase, Messages::kLogPageAbort},
    {1084, Kind::kBase, Messages::kInvalidLogPageCrc},
    {1085, Kind::kBase, Messages::kExpectedContinuation},
    {1086, Kind::kBase, Messages::kInvalidLogContent},
    {1087, Kind::kBase, Messages::kLogMissing},
    {1088, Kind::kBase, Messages::kRecoveryNeedsWriter},
    {1094, Kind::kBase, Messages::kCorruptLogHeader},
    {1095, Kind::kDeadlock, Messages::kDeadlock},
    {1096, Kind::kBase, Messages::kNoPageCache},
};

// Scans the rows from the top, so their order does not matter, but of two rows with the same code
// only the first would be found. The reference is to the static table and does not expire.
const TErrorCode& FindCode(std::int32_t code) {
  for (const TErrorCode& entry : kCodes) {
    if (entry.code == code) return entry;
  }
  // Reached when no row matched, as for 1005, which lies between used codes but has no row. There
  // is no entry to return here, so control must not come back from this line.
  VCM_BUG("native engine error code not in use");
}

[[noreturn]] void Throw(const TErrorCode& entry, std::string message, const std::string& first,
                        const std::string& second) {
  // The subclasses are built from a finished EDatabaseError, so code, message and contexts are set
  // once here and copied into whichever class is thrown.
  const EDatabaseError error(entry.code, std::move(message), first, second);
  switch (entry.kind) {
    case Kind::kBinaryFile: throw EBinaryFileError(error);
    case Kind::kLockTimeout: throw ELockTimeout(error);
    case Kind::kDeadlock: throw EDeadlock(error);
    case Kind::kLockConflict: throw ELockConflict(error);
    case Kind::kDuplicateKey: throw EDuplicateKey(error);
    case Kind::kBase: break;
  }
  // Only kBase gets here; the thrown object is then exactly an EDatabaseError, which handlers for
  // the subclasses do not catch.
  throw error;
}

}  // namespace

std::string EDatabaseError::GetMessageText() const {
  // Room for the fixed parts; the three texts are added by length.
  std::string out(m_message.size() + m_first.size() + m_second.size() + 32, '\0');
  // The format adds 10 fixed characters and the code, at most 11 characters for a 32-bit value;
  // with the terminator that is 22, within the 32 spare. "Page lock timeout" with two "unknown"
  // contexts gives a 63-byte buffer and 45 characters of text.
  const int n = std::snprintf(out.data(), out.size(), Messages::kErrorFormat, m_code,
                              m_message.c_str(), m_first.c_str(), m_second.c_str());
  // snprintf returns the length without the terminator, so this cuts the unused tail; a negative
  // result, an encoding failure, gives an empty string.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

const char* GetErrorMessage(std::int32_t code) { return FindCode(code).message; }

void ThrowError(std::int32_t code, const std::string& firstContext,
                const std::string& secondContext) {
  const TErrorCode& entry = FindCode(code);
  Throw(entry, entry.message, firstContext, secondContext);
}

void ThrowFileError(std::int32_t code, const std::string& fileName, int errorCode) {
  const TErrorCode& entry = FindCode(code);
  // A copy, because the table's text is constant and shared by later errors with the same code.
  std::string message(entry.message);
  const auto at = message.find("%s");
  // Only codes whose message holds "%s" may come this way: 1058 passes, while 1073, "Failure
  // reading database page", stops here.
  VCM_ASSERT(at != std::string::npos);
  // Plain text replacement of the two characters, not printf formatting, so a percent sign in the
  // system's text stays as it is.
  message.replace(at, 2, VCM::GetSystemErrorText(errorCode));
  Throw(entry, std::move(message), fileName, std::string());
}

}  // namespace KORVAN::TDB
