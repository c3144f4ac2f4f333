// Fuzz target of the log record reader (tdb/CLogPage.h, ReadRecord).
//
// Input: the layout of FuzzInput.h; the body is the start of a log page (the rest of the page
// is zero). Its used length is the page's own (bytes 4..5), brought into the range a log file
// accepts, 6..4096, when it lies outside (the file refuses such a page with 1084 before any
// record is read). The
// reader walks the records from offset 6 as recovery does.
//
// What must hold for any page: the walk ends (each record moves the offset on, never past the
// used length); a failure is the engine's 1086; and every record read re-encodes with the
// appender of its kind to the bytes it was read from, where the record keeps them all (paths
// of at most 260 bytes, a flag byte of 0 or 1).

#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "tdb/CLogPage.h"
#include "tdb/EDatabaseError.h"
#include "tdb/TdbEndian.h"

namespace KORVAN::Fuzz {
namespace {

using TDB::CLogPage;
using TDB::TLogRecord;

// Appends `record` with the appender of its kind; false when the record does not keep all of
// its bytes (so that no exact re-encoding exists).
bool Reencode(const TLogRecord& r, const std::uint8_t* source, CLogPage& out) {
  const auto kind = static_cast<std::uint8_t>(r.kind);
  const auto text = [](const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  if (kind <= TDB::kLogAborted || kind == TDB::kLogCommittingRecord)
    return out.AppendTransactionRecord(kind, r.transaction);
  if (kind == TDB::kLogPageAllocated || kind == TDB::kLogPageFreed)
    return out.AppendPageRecord(kind, r.transaction, r.page);
  if (kind == TDB::kLogBinaryPageAllocated || kind == TDB::kLogBinaryPageFreed)
    return out.AppendPageRecord64(kind, r.transaction, r.binaryPage);
  if (kind == TDB::kLogPageImage) return out.AppendPageImage(r.transaction, r.page, r.slot, r.crc);
  if (kind == TDB::kLogContinuation) {
    if (r.data.empty()) return false;  // the appender writes at least one byte
    return out.AppendContinuation(text(r.data), 0);
  }
  if (kind == TDB::kLogBinaryRecordStarted)
    return out.AppendBinaryRecordStart(r.transaction, r.tableName, r.value1, r.value2, r.value3,
                                       r.sequence);
  if (kind == TDB::kLogBinaryData)
    return out.AppendBinaryData(r.transaction, r.sequence, r.bytes.data(),
                                static_cast<std::uint16_t>(r.bytes.size()));
  if (kind == TDB::kLogBinaryPageWritten)
    return out.AppendBinaryPageWritten(r.transaction, r.binaryPage, r.bytes.data());
  if (kind == TDB::kLogBinaryRecordEnded)
    return out.AppendBinaryRecordEnd(r.transaction, r.sequence);
  if (kind >= TDB::kLogRecordAddedOrDeleted && kind <= TDB::kLogTableOperation) {
    // The flag byte follows the name.
    const std::uint8_t flag = source[6 + r.tableName.size()];
    if (flag > 1 || r.dataLength > 65536) return false;
    std::string data = text(r.data);
    data.resize(r.dataLength, '\0');  // only the first 256 bytes are in the record
    return out.AppendTableOperation(r.transaction, kind, r.tableName, r.flag, text(r.key), data);
  }
  // The file operations.
  if (r.path1.size() >= CLogPage::kMaxPathKept || r.path2.size() >= CLogPage::kMaxPathKept)
    return false;
  return out.AppendFileOperation(kind, r.transaction, r.path1, r.path2);
}

}  // namespace
}  // namespace KORVAN::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KORVAN;
  using namespace KORVAN::Fuzz;
  const Input input = SplitInput(data, size);
  TDB::CLogPage page;
  if (!input.body.empty())
    std::memcpy(page.Data(), input.body.data(), std::min(input.body.size(), CLogPage::kPageSize));
  const std::uint16_t stored = TDB::Load16BE(page.Data() + CLogPage::kUsedOffset);
  const bool accepted = stored >= CLogPage::kRecordsOffset && stored <= CLogPage::kPageSize;
  const auto used = accepted ? stored
                             : static_cast<std::uint16_t>(
                                   CLogPage::kRecordsOffset +
                                   stored % (CLogPage::kPageSize - CLogPage::kRecordsOffset + 1));
  page.SetUsed(used);

  std::size_t offset = CLogPage::kRecordsOffset;
  try {
    TLogRecord record;
    for (;;) {
      const std::size_t from = offset;
      if (!page.ReadRecord(offset, record, "fuzz.tlf")) {
        FUZZ_CHECK(offset == from);
        break;
      }
      FUZZ_CHECK(offset > from && offset <= used);
      FUZZ_CHECK(record.path1.size() <= CLogPage::kMaxPathKept);
      FUZZ_CHECK(record.path2.size() <= CLogPage::kMaxPathKept);
      FUZZ_CHECK(record.data.size() <= CLogPage::kInlineData);
      CLogPage again;
      if (Reencode(record, page.Data() + from, again)) {
        FUZZ_CHECK(again.GetUsed() - CLogPage::kRecordsOffset == offset - from);
        FUZZ_CHECK(std::memcmp(again.Data() + CLogPage::kRecordsOffset, page.Data() + from,
                               offset - from) == 0);
      }
    }
  } catch (const TDB::EDatabaseError& error) {
    FUZZ_CHECK(error.GetCode() == 1086);
    FUZZ_CHECK(offset >= CLogPage::kRecordsOffset && offset < used);
  }
  return 0;
}
