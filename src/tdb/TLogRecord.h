#pragma once
// TLogRecord: one record decoded from a log page (CLogPage::ReadRecord). A kind fills only the
// fields its layout has; see CLogPage.h for the layouts.

#include <cstdint>
#include <string>
#include <vector>

namespace KORVAN::TDB {

enum LogRecordKind : std::uint8_t {
  kLogTransactionStarted = 1,
  kLogPreCommitted = 2,
  kLogCommitting = 3,
  kLogCommitted = 4,
  kLogAborted = 5,
  kLogPageAllocated = 6,
  kLogPageFreed = 7,
  kLogBinaryPageAllocated = 8,
  kLogBinaryPageFreed = 9,
  kLogPageImage = 10,
  kLogFileCreated = 11,
  kLogFileReplaced = 12,
  kLogFileRenamed = 13,
  kLogFileDeleted = 14,
  kLogReadOnlySet = 15,
  kLogReadOnlyCleared = 16,
  kLogRecordAddedOrDeleted = 17,
  kLogRecordUpdated = 18,
  kLogTableOperation = 19,
  kLogContinuation = 20,
  kLogBinaryRecordStarted = 21,
  kLogBinaryData = 22,
  kLogBinaryRecordEnded = 23,
  kLogFolderCreated = 24,
  kLogFolderRemoved = 25,
  kLogBinaryPageWritten = 26,
  kLogCommittingRecord = 27,
};

struct TLogRecord {
  std::uint32_t transaction = 0;
  std::uint32_t kind = 0;
  std::string tableName;
  std::vector<std::uint8_t> key;
  // Kinds 17-19: the first min(L, 256) bytes, with `dataLength` = L; kind 20: the record's
  // bytes, with `dataLength` their count.
  std::vector<std::uint8_t> data;
  std::uint32_t dataLength = 0;
  std::string path1;
  std::string path2;
  std::uint32_t page = 0;
  std::uint64_t binaryPage = 0;
  std::uint64_t slot = 0;
  std::uint32_t crc = 0;
  std::uint32_t sequence = 0;
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  std::uint32_t value3 = 0;
  // Kind 22: the data; kind 26: the page.
  std::vector<std::uint8_t> bytes;
  bool flag = false;
};

}  // namespace KORVAN::TDB
