#pragma once
// CBuffer: the message buffer of the client protocol. Every request and every reply is one
// buffer: the 8-byte MessageHeader (vcm/MessageHeader.h) followed by the message's fields,
// written at the end and read back in the same order from a read position.
//
// Field encodings after the header (integers big-endian, no padding; offsets within the field):
//
//   KIND                      OFFSET SIZE DESCRIPTION
//   bool                         0     1  1 or 0 when written; any non-zero byte reads as true
//   8/16/32-bit integer          0   1/2/4  value
//   text                         0     2  byte count n (0-65535)
//                                2     n  UTF-8; a zero byte inside ends the text on reading
//   property list                0     2  byte count n
//                                2     n  the list's items
//   20-byte value (SHA-1, id)    0    20  the bytes as they are
//   byte field (CByteBuffer)     0     2  word w: bit 15 set = snappy-compressed,
//                                         bits 0-14 = number of stored bytes s
//                                2     s  the stored bytes
//   directory data               0     4  byte count n
//                                4     n  serialised listing
//   path (CFilePath)             0     2  byte count n
//                                2     n  serialised components
//   32-bit array                 0     4  count c
//                                4  4×c  values
//   integration list             0     4  count c
//                                4     …  c entries, laid out as in a record (vcm/CRecordBuffer.h):
//                                         Stream, File, BaseRevision, then a 32-bit array
//   date and time                0    14  PackedDateTime (vcm/DateTime.h)
//
// Directory data, paths, property lists, 32-bit arrays and integration lists have the same
// bytes as in a record buffer; texts and byte fields differ (16-bit prefixes here).
// A prefix always states exactly what follows: a value too long for its prefix is refused with
// EBufferSizeError and nothing is written. A failed write leaves the length as it was.
//
// Reading never passes the length: a missing prefix, count or announced bytes throws
// EBufferCorruption, leaving the read position where the failing check found it (after a
// prefix that was read). Counts and texts follow the record buffer's rules
// (vcm/FieldReading.h): a count is checked against the bytes that remain, at 4 bytes per value
// and 16 per integration entry, before the target is touched (the counts of a request's own
// lists are read alike, ReadUInt32Count and its kin); a text field must be valid UTF-8
// as a whole, also behind a zero byte (EBufferEncodingError). Compressed byte fields are
// validated, and their uncompressed size checked against kMaxUncompressedBytes, before
// anything is allocated for them.
//
// Storage: a message of at most 16 bytes lives in the object's inline store. Larger messages
// use a block {capacity, owner count, bytes} that copies of the buffer share; every writer and
// header setter first takes a private copy when the block has other owners (copy on write),
// so writing to a copy never changes the original. The owner count is atomic, so copies may
// be released on different threads; one buffer object is used by one thread at a time. Growth
// doubles the capacity (16 for the inline store) until the bytes fit; new blocks are zeroed.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "vcm/CArray.h"
#include "vcm/Endian.h"
#include "vcm/MessageHeader.h"

namespace KORVAN::VCM {

class CByteBuffer;
class CPropertyList;
class CFilePath;
class CDirectoryDataCmn;
struct TIntegration;

namespace MessageField {
inline constexpr std::int32_t kUInt8Size = 1;
inline constexpr std::int32_t kUInt16Size = 2;
inline constexpr std::int32_t kUInt32Size = 4;
inline constexpr std::int32_t kSha1Size = 20;
inline constexpr std::int32_t kTextPrefixSize = 2;
inline constexpr std::int32_t kPropertyListPrefixSize = 2;
inline constexpr std::int32_t kFilePathPrefixSize = 2;
inline constexpr std::int32_t kDirectoryDataPrefixSize = 4;
inline constexpr std::int32_t kArrayCountSize = 4;
inline constexpr std::int32_t kByteFieldWordSize = 2;
// Largest byte count a 16-bit prefix states.
inline constexpr std::uint32_t kMaxPrefixedLength = 0xFFFF;
// The byte field's word: compression flag and stored size.
inline constexpr std::uint16_t kCompressedFlag = 0x8000;
inline constexpr std::uint32_t kMaxStoredBytes = 0x7FFF;
// Uncompressed size accepted for a compressed byte field. A snappy stream of at most
// kMaxStoredBytes bytes cannot expand to more than about 700 KB (its densest element, a 3-byte
// copy, yields 64 bytes), so no valid field is refused and a lying size cannot make a reader
// allocate more than this.
inline constexpr std::uint32_t kMaxUncompressedBytes = 1u << 20;
}  // namespace MessageField

class CBuffer {
 public:
  static constexpr std::int32_t kInlineSize = 16;
  // Capacities are 16 doubled; a message buffer never grows beyond this.
  static constexpr std::int32_t kMaxCapacity = 1 << 30;
  using SHA1 = std::array<std::uint8_t, MessageField::kSha1Size>;

  // An all-zero header and no fields: length 8, read position 8, no allocation.
  CBuffer();
  // Copies share the other's block (or copy its inline store), length and read position.
  CBuffer(const CBuffer& other);
  CBuffer& operator=(const CBuffer& other);
  // The source becomes a new, empty buffer.
  CBuffer(CBuffer&& other) noexcept;
  CBuffer& operator=(CBuffer&& other) noexcept;
  ~CBuffer();

  const std::uint8_t* GetData() const { return m_block ? BlockBytes(m_block) : m_inline; }
  // Bytes in use, the header included.
  std::int32_t GetLength() const { return m_length; }
  // Offset of the next read; callers compare it with the length before optional fields.
  std::int32_t GetReadPosition() const { return m_readPosition; }

  // Writable storage for receiving a message of n bytes: the length becomes n and the read
  // position 8. A block this buffer alone owns is kept when it holds n bytes and otherwise
  // replaced (old bytes not kept); a shared block is released; up to 16 bytes use the inline
  // store. n outside 0..kMaxCapacity throws EBufferSizeError.
  std::uint8_t* Allocate(std::int32_t n);
  // Takes a private copy of a shared block (same capacity, the bytes in use copied, the rest
  // zero).
  void MakeUnique();

  // Header fields; the setters first make the storage private.
  void SetRequestId(std::uint32_t tag);
  void SetTargetId(std::uint16_t id);
  void SetMessageId(std::uint16_t id);
  std::uint32_t GetRequestId() const;
  std::uint16_t GetMessageId() const;

  // Writers: each appends one field at the end.
  void WriteBool(bool value);
  void WriteUInt8(std::uint8_t value);
  void WriteUInt16(std::uint16_t value);
  // Returns the offset at which the value was written, so that it can be filled in later.
  std::int32_t WriteUInt32(std::uint32_t value);
  void WriteSHA1(std::span<const std::uint8_t, MessageField::kSha1Size> value);
  // Text must be valid UTF-8 (EBufferEncodingError) of at most 65535 bytes (EBufferSizeError).
  void WriteString(std::string_view text);
  // The first count bytes of a text, or all of it up to its zero byte for a negative count;
  // a null text writes the empty text.
  void WriteChars(const char* text, std::int32_t count);
  void WritePropertyList(const CPropertyList& list);
  void WriteFilePath(const CFilePath& path);
  // Takes the bytes through the object's GetLength and GetData, which serialise pending
  // changes.
  void WriteDirectoryData(CDirectoryDataCmn& data);
  template <typename T>
  requires(std::is_integral_v<T> && sizeof(T) == 4) void WriteUInt32Array(const CArray<T>& values) {
    WriteUInt32(static_cast<std::uint32_t>(values.GetCount()));
    for (const T& value : values) WriteUInt32(static_cast<std::uint32_t>(value));
  }
  // Per entry Stream, File, BaseRevision and the revisions; Value is not sent.
  void WriteIntegrations(const CArray<TIntegration>& list);
  // Without compress the stored bytes are the buffer's bytes; with compress they are its snappy
  // form, used whenever asked even when it is not smaller. A stored size above
  // kMaxStoredBytes throws EBufferSizeError.
  void WriteCompressedBytes(const CByteBuffer& bytes, bool compress);
  // Appends valid UTF-8 with no prefix (the XML builder's primitive).
  void AppendText(std::string_view text);

  // Readers: each reads at the read position and advances it. The fixed-size reads are inline:
  // they run for every integer field of every message.
  bool ReadBool() { return ReadUInt8() != 0; }
  std::uint8_t ReadUInt8() {
    Need(MessageField::kUInt8Size);
    const std::uint8_t value = *ReadPosition();
    m_readPosition += MessageField::kUInt8Size;
    return value;
  }
  std::uint16_t ReadUInt16() {
    Need(MessageField::kUInt16Size);
    const std::uint16_t value = Load16BE(ReadPosition());
    m_readPosition += MessageField::kUInt16Size;
    return value;
  }
  std::uint32_t ReadUInt32() {
    Need(MessageField::kUInt32Size);
    const std::uint32_t value = Load32BE(ReadPosition());
    m_readPosition += MessageField::kUInt32Size;
    return value;
  }
  SHA1 ReadSHA1();
  void ReadSHA1Into(std::span<std::uint8_t, MessageField::kSha1Size> value);
  std::string ReadString();
  // The same text into storage the caller owns (its capacity is reused); on a failure `into`
  // is left as it was.
  void ReadString(std::string& into);
  // Replaces the list's bytes; an empty field empties it.
  void ReadPropertyList(CPropertyList& list);
  void ReadFilePath(CFilePath& path);
  void ReadDirectoryData(CDirectoryDataCmn& data);
  // Empties the array (storage kept) and reads the counted values. A count that asks for more
  // bytes than remain throws before the array is touched.
  template <typename T>
  requires(std::is_integral_v<T> && sizeof(T) == 4) void ReadUInt32Array(CArray<T>& values) {
    const std::uint32_t count = ReadUInt32Count(MessageField::kUInt32Size);
    values.RemoveAll(false);
    for (std::uint32_t i = 0; i < count; ++i) values.Add(static_cast<T>(ReadUInt32()));
  }
  void ReadIntegration(TIntegration& entry);
  // Empties the list (storage kept) and appends each entry read into a fresh one. A count whose
  // fixed entry parts alone need more bytes than remain throws before the list is touched; a
  // failure in an entry leaves the entries read before it. Entries the list holds already are
  // read over in place, each first made a fresh entry, so that their revision arrays keep their
  // storage.
  void ReadIntegrations(CArray<TIntegration>& list);
  // Fills the byte buffer from a byte field and returns the field's stored size.
  std::uint32_t ReadCompressedBytes(CByteBuffer& bytes);
  // A 32-, 16- or 8-bit count of the elements that follow, each at least minElementSize bytes
  // long. A count whose elements cannot fit in the bytes that remain throws EBufferCorruption
  // before the caller sizes, reserves or loops over anything for them: every count a message
  // carries is read through one of these.
  std::uint32_t ReadUInt32Count(std::uint32_t minElementSize);
  std::uint16_t ReadUInt16Count(std::uint32_t minElementSize);
  std::uint8_t ReadUInt8Count(std::uint32_t minElementSize);

 private:
  // The shared storage: this header, then `capacity` bytes in the same allocation.
  struct Block {
    std::int32_t capacity;
    std::atomic<std::int32_t> owners;
  };
  static Block* NewBlock(std::int32_t capacity);
  static void Release(Block* block);
  static std::uint8_t* BlockBytes(Block* block) { return reinterpret_cast<std::uint8_t*>(block + 1); }
  static std::int32_t GrownCapacity(std::int32_t capacity, std::int64_t needed);

  std::uint8_t* Storage() { return m_block ? BlockBytes(m_block) : m_inline; }
  std::int32_t Capacity() const;
  // Private storage with room for n more bytes behind the length; returns where they go.
  std::uint8_t* Reserve(std::int64_t n);
  void SetHeaderField(std::int32_t offset, std::uint32_t value, std::int32_t size);
  // Appends a prefix holding n and then n bytes.
  void WritePrefixed(const std::uint8_t* bytes, std::uint64_t n, std::int32_t prefixSize,
                     std::uint64_t maxLength);
  void WriteBigEndian(std::uint32_t value, std::int32_t size);

  // Throws EBufferCorruption unless n bytes remain at the read position.
  void Need(std::uint64_t n) const {
    const std::int64_t remaining = static_cast<std::int64_t>(m_length) - m_readPosition;
    if (remaining < 0 || n > static_cast<std::uint64_t>(remaining)) ThrowCorruption();
  }
  [[noreturn]] static void ThrowCorruption();
  std::uint32_t ReadBigEndian(std::int32_t size);
  // Reads a prefix and checks that the bytes it announces remain.
  std::uint32_t ReadPrefix(std::int32_t prefixSize);
  // Throws EBufferCorruption unless count × minElementSize bytes remain.
  void CheckCount(std::uint32_t count, std::uint32_t minElementSize) const;
  const std::uint8_t* ReadPosition() const { return GetData() + m_readPosition; }

  Block* m_block = nullptr;
  std::uint8_t m_inline[kInlineSize] = {};
  std::int32_t m_length = MessageHeader::kSize;
  std::int32_t m_readPosition = MessageHeader::kSize;
};

}  // namespace KORVAN::VCM
