/*
 * Encodes log records into one in-memory page and decodes them again. An appender asks Reserve for
 * room at m_used, fills in the bytes and passes the same size to Commit, so a record that does not
 * fit leaves the page as it was. Appending moves only m_used: the length and CRC stored in the
 * page bytes stay stale until Stamp runs, which must therefore follow the last append. ReadRecord
 * parses the same layouts through CRecordReader, so a change to a record's fields has to be made
 * in its appender and in ReadRecord together.
 */
#include "tdb/CLogPage.h"

#include <algorithm>
#include <cstring>

#include "tdb/Crc32.h"
#include "tdb/EDatabaseError.h"
#include "tdb/TdbEndian.h"
#include "vcm/Assert.h"

namespace KORVAN::TDB {

namespace {

// ReadRecord takes a larger kind byte for the end of the records, so a new highest kind stays
// unreadable until this is raised.
constexpr std::uint8_t kHighestKind = kLogCommittingRecord;

// Bounds-checked reading of one record: every field is checked against the page's used length.
class CRecordReader {
 public:
  // `offset` must not exceed `limit`, because Has subtracts them unsigned. ReadRecord meets this
  // by passing offset + 1 only after checking offset < m_used.
  CRecordReader(const std::uint8_t* page, std::size_t offset, std::size_t limit)
      : m_page(page), m_offset(offset), m_limit(limit) {}
  // Subtracting cannot wrap, since Take never moves m_offset past m_limit. At offset 4090 with
  // limit 4096 six bytes are left: U32 succeeds, U64 fails.
  bool Has(std::size_t count) const { return m_limit - m_offset >= count; }
  bool U8(std::uint8_t& v) {
    return Take(1, [&](const std::uint8_t* p) { v = *p; });
  }
  bool U16(std::uint16_t& v) {
    return Take(2, [&](const std::uint8_t* p) { v = Load16BE(p); });
  }
  bool U32(std::uint32_t& v) {
    return Take(4, [&](const std::uint8_t* p) { v = Load32BE(p); });
  }
  bool U64(std::uint64_t& v) {
    return Take(8, [&](const std::uint8_t* p) { v = Load64BE(p); });
  }
  // `count` bytes, of which the first `keep` are stored.
  bool Bytes(std::size_t count, std::size_t keep, std::vector<std::uint8_t>& out) {
    return Take(count, [&](const std::uint8_t* p) { out.assign(p, p + std::min(count, keep)); });
  }
  bool Text(std::size_t count, std::size_t keep, std::string& out) {
    // The offset moves by `count` even when less is stored. A 300-byte path read with `keep` 260
    // stores 260 bytes and skips 300, so the next field is still found.
    return Take(count, [&](const std::uint8_t* p) {
      out.assign(reinterpret_cast<const char*>(p), std::min(count, keep));
    });
  }
  std::size_t Offset() const { return m_offset; }

 private:
  template <typename F>
  bool Take(std::size_t count, F store) {
    // A failed read changes neither the offset nor the output variable.
    if (!Has(count)) return false;
    store(m_page + m_offset);
    m_offset += count;
    return true;
  }
  const std::uint8_t* m_page;
  std::size_t m_offset;
  std::size_t m_limit;
};

std::uint8_t* PutBytes(std::uint8_t* p, const void* bytes, std::size_t count) {
  // memcpy must not be given a null pointer even for zero bytes, and an empty buffer may have one.
  if (count != 0) std::memcpy(p, bytes, count);
  // The end pointer is where the field after a variable-length one goes; appenders continue from
  // it.
  return p + count;
}

}  // namespace

bool CLogPage::IsFileOperation(std::uint32_t kind) {
  return (kind >= kLogFileCreated && kind <= kLogReadOnlyCleared) || kind == kLogFolderCreated ||
         kind == kLogFolderRemoved;
}

void CLogPage::Clear() {
  // sizeof covers the end marker too, 4100 bytes in all. The CRC runs over the unused tail as
  // well, so leftovers there would change it.
  std::memset(m_bytes, 0, sizeof(m_bytes));
  m_used = kRecordsOffset;
}

void CLogPage::Stamp(std::uint32_t generation) {
  // The length goes in first because the CRC covers it.
  Store16BE(m_bytes + kUsedOffset, m_used);
  Store32BE(m_bytes + kCrcOffset, ComputeCrc(m_bytes, generation));
}

std::uint32_t CLogPage::ComputeCrc(const std::uint8_t* page, std::uint32_t generation) {
  const std::uint32_t crc = Crc32(page + kUsedOffset, kPageSize - kUsedOffset);
  if (generation == 0) return crc;
  std::uint8_t word[4];
  Store32BE(word, generation);
  // Continues the first CRC over the generation word, as if those four bytes followed the page.
  return Crc32(crc, word, sizeof word);
}

std::uint32_t CLogPage::GetStoredCrc() const { return Load32BE(m_bytes + kCrcOffset); }

std::uint8_t* CLogPage::Reserve(std::size_t count) {
  // Needs m_used <= kPageSize, or the subtraction wraps; whoever calls SetUsed has to keep to
  // that. With 4090 used, a 5-byte record fits and a 9-byte one does not.
  if (kPageSize - m_used < count) return nullptr;
  return m_bytes + m_used;
}

bool CLogPage::AppendTransactionRecord(std::uint8_t kind, std::uint32_t transaction) {
  std::uint8_t* p = Reserve(5);
  if (p == nullptr) return false;
  p[0] = kind;
  Store32BE(p + 1, transaction);
  Commit(5);
  return true;
}

bool CLogPage::AppendPageRecord(std::uint8_t kind, std::uint32_t transaction, std::uint32_t page) {
  std::uint8_t* p = Reserve(9);
  if (p == nullptr) return false;
  p[0] = kind;
  Store32BE(p + 1, transaction);
  Store32BE(p + 5, page);
  Commit(9);
  return true;
}

bool CLogPage::AppendPageRecord64(std::uint8_t kind, std::uint32_t transaction,
                                  std::uint64_t page) {
  std::uint8_t* p = Reserve(13);
  if (p == nullptr) return false;
  p[0] = kind;
  Store32BE(p + 1, transaction);
  Store64BE(p + 5, page);
  Commit(13);
  return true;
}

bool CLogPage::AppendPageImage(std::uint32_t transaction, std::uint32_t page, std::uint64_t slot,
                               std::uint32_t crc) {
  std::uint8_t* p = Reserve(21);
  if (p == nullptr) return false;
  p[0] = kLogPageImage;
  Store32BE(p + 1, transaction);
  Store32BE(p + 5, page);
  Store64BE(p + 9, slot);
  Store32BE(p + 17, crc);
  Commit(21);
  return true;
}

bool CLogPage::AppendFileOperation(std::uint8_t kind, std::uint32_t transaction,
                                   const std::string& path1, const std::string& path2) {
  // Both lengths are stored in 16 bits, but the page is the tighter limit: an empty one has 4090
  // bytes for records, so paths totalling more than 4081 are refused even there, and retrying on a
  // fresh page cannot help.
  VCM_ASSERT(IsFileOperation(kind) && path1.size() <= 0xFFFF && path2.size() <= 0xFFFF);
  const std::size_t size = 9 + path1.size() + path2.size();
  std::uint8_t* p = Reserve(size);
  if (p == nullptr) return false;
  p[0] = kind;
  Store32BE(p + 1, transaction);
  Store16BE(p + 5, static_cast<std::uint16_t>(path1.size()));
  p = PutBytes(p + 7, path1.data(), path1.size());
  Store16BE(p, static_cast<std::uint16_t>(path2.size()));
  PutBytes(p + 2, path2.data(), path2.size());
  Commit(size);
  return true;
}

bool CLogPage::AppendTableOperation(std::uint32_t transaction, std::uint8_t kind,
                                    const std::string& name, bool flag, const std::string& key,
                                    const std::string& data) {
  VCM_ASSERT(kind >= kLogRecordAddedOrDeleted && kind <= kLogTableOperation);
  VCM_ASSERT(name.size() <= 255 && key.size() <= 255 && data.size() <= 0xFFFFFFFFu);
  const std::size_t inlineData = std::min(data.size(), kInlineData);
  // 12 is kind 1, transaction 4, name length 1, flag 1, key length 1 and data length 4. The
  // largest record is 12 + 255 + 255 + 256 = 778 bytes, so an empty page can take any of them.
  const std::size_t size = 12 + name.size() + key.size() + inlineData;
  std::uint8_t* p = Reserve(size);
  if (p == nullptr) return false;
  p[0] = kind;
  Store32BE(p + 1, transaction);
  p[5] = static_cast<std::uint8_t>(name.size());
  p = PutBytes(p + 6, name.data(), name.size());
  p[0] = flag ? 1 : 0;
  p[1] = static_cast<std::uint8_t>(key.size());
  p = PutBytes(p + 2, key.data(), key.size());
  // The full length is stored, not the inline part, which tells a reader how much follows. For 600
  // bytes, 256 are inline and continuations carry 256 and 88.
  Store32BE(p, static_cast<std::uint32_t>(data.size()));
  PutBytes(p + 4, data.data(), inlineData);
  Commit(size);
  return true;
}

bool CLogPage::AppendContinuation(const std::string& data, std::size_t offset) {
  return AppendContinuation(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                            offset);
}

bool CLogPage::AppendContinuation(const std::uint8_t* bytes, std::size_t size,
                                  std::size_t offset) {
  // Keeps size - offset from wrapping and rules out empty continuations.
  VCM_ASSERT(offset < size);
  // The count is not reported back, so a caller walking through the data must advance by the same
  // minimum.
  const std::size_t count = std::min(size - offset, kInlineData);
  std::uint8_t* p = Reserve(kContinuationDataOffset + count);
  if (p == nullptr) return false;
  p[0] = kLogContinuation;
  Store16BE(p + 1, static_cast<std::uint16_t>(count));
  PutBytes(p + kContinuationDataOffset, bytes + offset, count);
  Commit(kContinuationDataOffset + count);
  return true;
}

bool CLogPage::AppendBinaryPageWritten(std::uint32_t transaction, std::uint64_t page,
                                       const std::uint8_t* bytes) {
  // `bytes` must supply 512 readable bytes. At 525 bytes a record, an empty page holds seven.
  std::uint8_t* p = Reserve(kBinaryPageBytesOffset + kBinaryPageBytes);
  if (p == nullptr) return false;
  p[0] = kLogBinaryPageWritten;
  Store32BE(p + 1, transaction);
  Store64BE(p + 5, page);
  PutBytes(p + kBinaryPageBytesOffset, bytes, kBinaryPageBytes);
  Commit(kBinaryPageBytesOffset + kBinaryPageBytes);
  return true;
}

bool CLogPage::AppendBinaryRecordStart(std::uint32_t transaction, const std::string& name,
                                       std::uint32_t value1, std::uint32_t value2,
                                       std::uint32_t value3, std::uint32_t sequence) {
  VCM_ASSERT(name.size() <= 255);
  const std::size_t size = 22 + name.size();
  std::uint8_t* p = Reserve(size);
  if (p == nullptr) return false;
  p[0] = kLogBinaryRecordStarted;
  Store32BE(p + 1, transaction);
  p[5] = static_cast<std::uint8_t>(name.size());
  p = PutBytes(p + 6, name.data(), name.size());
  Store32BE(p, value1);
  Store32BE(p + 4, value2);
  Store32BE(p + 8, value3);
  Store32BE(p + 12, sequence);
  Commit(size);
  return true;
}

bool CLogPage::AppendBinaryData(std::uint32_t transaction, std::uint32_t sequence,
                                const std::uint8_t* bytes, std::uint16_t length) {
  // The largest `length` an empty page can take is 4079; longer data has to be split by the
  // caller.
  const std::size_t size = 11 + std::size_t{length};
  std::uint8_t* p = Reserve(size);
  if (p == nullptr) return false;
  p[0] = kLogBinaryData;
  Store32BE(p + 1, transaction);
  Store32BE(p + 5, sequence);
  Store16BE(p + 9, length);
  PutBytes(p + 11, bytes, length);
  Commit(size);
  return true;
}

bool CLogPage::AppendBinaryRecordEnd(std::uint32_t transaction, std::uint32_t sequence) {
  // Shares the 9-byte layout of a page record, but ReadRecord returns the last word in `sequence`,
  // not `page`.
  return AppendPageRecord(kLogBinaryRecordEnded, transaction, sequence);
}

// To walk a page, start at kRecordsOffset and call until false. The offset moves only on success.
bool CLogPage::ReadRecord(std::size_t& offset, TLogRecord& record,
                          const std::string& fileName) const {
  if (offset >= m_used || offset < kRecordsOffset) return false;
  const std::uint8_t kind = m_bytes[offset];
  if (kind == 0 || kind > kHighestKind) return false;
  // Fields this kind does not carry must not keep values from the previous record.
  record = TLogRecord{};
  record.kind = kind;
  // The limit is the used length, not the page size, so a truncated record fails instead of being
  // completed from the zero fill.
  CRecordReader in(m_bytes, offset + 1, m_used);
  bool ok = true;
  // A continuation carries no transaction id; it belongs to the record before it.
  if (kind != kLogContinuation) ok = in.U32(record.transaction);
  if (kind <= kLogAborted || kind == kLogCommittingRecord) {
    // transaction only
  } else if (kind == kLogPageAllocated || kind == kLogPageFreed) {
    ok = ok && in.U32(record.page);
  } else if (kind == kLogBinaryPageAllocated || kind == kLogBinaryPageFreed) {
    ok = ok && in.U64(record.binaryPage);
  } else if (kind == kLogPageImage) {
    ok = ok && in.U32(record.page) && in.U64(record.slot) && in.U32(record.crc);
  } else if (IsFileOperation(kind)) {
    std::uint16_t n1 = 0;
    std::uint16_t n2 = 0;
    ok = ok && in.U16(n1) && in.Text(n1, kMaxPathKept, record.path1) && in.U16(n2) &&
         in.Text(n2, kMaxPathKept, record.path2);
  } else if (kind >= kLogRecordAddedOrDeleted && kind <= kLogTableOperation) {
    std::uint8_t m = 0;
    std::uint8_t flag = 0;
    std::uint8_t k = 0;
    ok = ok && in.U8(m) && in.Text(m, m, record.tableName) && in.U8(flag) && in.U8(k) &&
         in.Bytes(k, k, record.key) && in.U32(record.dataLength);
    // Runs even after a failed read, without effect, as `ok` then stops the next line. dataLength
    // keeps the full length while `data` gets at most 256 bytes.
    const std::size_t inlineData = std::min<std::size_t>(record.dataLength, kInlineData);
    ok = ok && in.Bytes(inlineData, inlineData, record.data);
    record.flag = flag != 0;
  } else if (kind == kLogContinuation) {
    std::uint16_t n = 0;
    ok = in.U16(n) && n <= kInlineData && in.Bytes(n, n, record.data);
    // Here dataLength is the size of this piece, not of the whole data.
    record.dataLength = n;
  } else if (kind == kLogBinaryRecordStarted) {
    std::uint8_t m = 0;
    ok = ok && in.U8(m) && in.Text(m, m, record.tableName) && in.U32(record.value1) &&
         in.U32(record.value2) && in.U32(record.value3) && in.U32(record.sequence);
  } else if (kind == kLogBinaryData) {
    std::uint16_t n = 0;
    ok = ok && in.U32(record.sequence) && in.U16(n) && in.Bytes(n, n, record.bytes);
  } else if (kind == kLogBinaryPageWritten) {
    ok = ok && in.U64(record.binaryPage) &&
         in.Bytes(kBinaryPageBytes, kBinaryPageBytes, record.bytes);
  } else {  // kLogBinaryRecordEnded
    // Reached by elimination: a new kind without a branch of its own would be decoded as this one.
    ok = ok && in.U32(record.sequence);
  }
  if (!ok) ThrowError(1086, fileName);
  offset = in.Offset();
  return true;
}

}  // namespace KORVAN::TDB
