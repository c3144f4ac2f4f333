#pragma once
// CLogPage: one 4096-byte page of the native engine's log in memory, the appenders of every
// record kind and the record reader. The file side (header, page positions) is CLogFile.h;
// the whole story of the log is docs/formats/native-log-file.md.
//
// Log page:
//   OFFSET SIZE DESCRIPTION
//      0     4  CRC-32 (zlib, initial 0) of bytes 4..4095 followed by the log's generation as
//               4 big-endian bytes, the generation left out when it is 0 (logs of earlier
//               versions); big-endian
//      4     2  used length: 6 plus the bytes of the records
//      6     -  records, one after the other; zero after the used length
//   4096     4  (memory only) always zero: the end marker written after an appended page
//
// Records: a kind byte, then big-endian fields. tx = u32 transaction id.
//   KIND         FIELDS AFTER THE KIND BYTE                                      SIZE
//   1-5          tx                                                              5
//   6, 7         tx, u32 data-file page                                          9
//   8, 9         tx, u64 binary-file page                                        13
//   10           tx, u32 page, u64 pre-image slot, u32 CRC-32 of the image       21
//   11-16,24,25  tx, u16 n1, path 1, u16 n2, path 2                              9 + n1 + n2
//   17-19        tx, u8 m, name, u8 flag, u8 k, key, u32 L, min(L, 256) bytes    12 + m + k + ..
//   20           u16 n (<= 256), n bytes of the table operation before it       3 + n
//   21           tx, u8 m, name, u32 value 1, value 2, value 3, u32 sequence     22 + m
//   22           tx, u32 sequence, u16 n, n bytes                                11 + n
//   23           tx, u32 sequence                                                9
//   26           tx, u64 binary-file page, the 512 bytes written there           525
//   27           tx (the committing mark, appended)                              5
// A record never spans pages; data of a table operation beyond 256 bytes follows in kind-20
// records, and so does the image of a kind-10 record whose slot is 0: its 4096 bytes, in
// sixteen kind-20 records of 256 (logs of earlier versions name a slot of the pre-image file,
// never 0). Kinds 2-5 are never appended: they are the kind byte of a transaction's kind-1
// record rewritten in place (the transaction marks); the committing mark is appended as a
// kind-27 record after the transaction's records instead (logs of earlier versions rewrote the
// kind byte to 3).

#include <cstddef>
#include <cstdint>
#include <string>

#include "tdb/TLogRecord.h"

namespace KORVAN::TDB {

class CLogPage {
 public:
  static constexpr std::size_t kPageSize = 4096;
  static constexpr std::size_t kCrcOffset = 0;
  static constexpr std::size_t kUsedOffset = 4;
  static constexpr std::size_t kRecordsOffset = 6;
  static constexpr std::size_t kEndMarkerSize = 4;
  static constexpr std::size_t kInlineData = 256;   // data bytes in a table operation record
  static constexpr std::size_t kMaxPathKept = 260;  // a reader keeps this much of a path
  static constexpr std::size_t kBinaryPageBytes = 512;  // the page a kind-26 record carries
  // Where the bytes of a record lie, from its kind byte: a kind-20 record's data, the page a
  // kind-26 record carries.
  static constexpr std::size_t kContinuationDataOffset = 3;
  static constexpr std::size_t kBinaryPageBytesOffset = 13;
  static_assert(kRecordsOffset == kUsedOffset + 2);

  CLogPage() { Clear(); }

  // Kinds 11-16, 24 and 25: operations on files outside the database.
  static bool IsFileOperation(std::uint32_t kind);

  void Clear();
  std::uint8_t* Data() { return m_bytes; }
  const std::uint8_t* Data() const { return m_bytes; }
  std::uint16_t GetUsed() const { return m_used; }
  void SetUsed(std::uint16_t used) { m_used = used; }
  bool HasRecords() const { return m_used > kRecordsOffset; }
  // Stores the used length and the CRC (under the log's generation) in the page bytes.
  void Stamp(std::uint32_t generation = 0);
  std::uint32_t GetStoredCrc() const;
  // The CRC that bytes 4..4095 of `page` call for under `generation`.
  static std::uint32_t ComputeCrc(const std::uint8_t* page, std::uint32_t generation);

  // Appenders: false, with nothing written, when the record does not fit.
  bool AppendTransactionRecord(std::uint8_t kind, std::uint32_t transaction);
  bool AppendPageRecord(std::uint8_t kind, std::uint32_t transaction, std::uint32_t page);
  bool AppendPageRecord64(std::uint8_t kind, std::uint32_t transaction, std::uint64_t page);
  bool AppendPageImage(std::uint32_t transaction, std::uint32_t page, std::uint64_t slot,
                       std::uint32_t crc);
  bool AppendFileOperation(std::uint8_t kind, std::uint32_t transaction, const std::string& path1,
                           const std::string& path2);
  bool AppendTableOperation(std::uint32_t transaction, std::uint8_t kind, const std::string& name,
                            bool flag, const std::string& key, const std::string& data);
  // min(size - offset, 256) bytes of `data` from `offset`, as kind 20.
  bool AppendContinuation(const std::string& data, std::size_t offset);
  bool AppendContinuation(const std::uint8_t* bytes, std::size_t size, std::size_t offset);
  // Kind 26: the 512 bytes of a binary-file page as they were written.
  bool AppendBinaryPageWritten(std::uint32_t transaction, std::uint64_t page,
                               const std::uint8_t* bytes);
  bool AppendBinaryRecordStart(std::uint32_t transaction, const std::string& name,
                               std::uint32_t value1, std::uint32_t value2, std::uint32_t value3,
                               std::uint32_t sequence);
  bool AppendBinaryData(std::uint32_t transaction, std::uint32_t sequence,
                        const std::uint8_t* bytes, std::uint16_t length);
  bool AppendBinaryRecordEnd(std::uint32_t transaction, std::uint32_t sequence);

  // Decodes the record at `offset` and moves the offset past it. False at or past the used
  // length or at a kind byte of 0 or above 27. A record that runs past the used length is
  // corrupt: 1086 with `fileName` as first context.
  bool ReadRecord(std::size_t& offset, TLogRecord& record, const std::string& fileName) const;

 private:
  // Room for `count` bytes at the used length (nullptr when they do not fit); Commit raises
  // the used length once the record is complete.
  std::uint8_t* Reserve(std::size_t count);
  void Commit(std::size_t count) { m_used = static_cast<std::uint16_t>(m_used + count); }

  std::uint8_t m_bytes[kPageSize + kEndMarkerSize];
  std::uint16_t m_used;
};

}  // namespace KORVAN::TDB
