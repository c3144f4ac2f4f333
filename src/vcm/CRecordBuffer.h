#pragma once
// CRecordBuffer: the byte form of every database record and index key. A record is written
// field by field in the order of its table's field list and read back in the same order from a
// read position. Index keys are compared as byte strings with Compare, so the encodings below
// are also the key order.
//
// Field encodings (all integers big-endian, no padding, no alignment; offsets are within the
// field):
//
//   KIND                      OFFSET SIZE DESCRIPTION
//   8-bit integer/bool/byte      0     1  value
//   16-bit integer               0     2  value
//   32-bit integer               0     4  value
//   64-bit integer               0     4  high 32-bit word
//                                4     4  low 32-bit word
//   short text (String1)         0     1  byte count n (0-255)
//                                1     n  UTF-8
//   text (String2)               0     2  byte count n (0-65535)
//                                2     n  UTF-8
//   long text (String4)          0     4  byte count n
//                                4     n  UTF-8
//   key text                     0     n  UTF-8, 1-254 bytes, no length, no terminator;
//                                         the empty text is the single byte 0
//   20-byte value (SHA-1, id)    0    20  the bytes as they are
//   binary (CByteBuffer)         0     4  byte count n
//                                4     n  bytes
//   property list                0     2  byte count n (0-65535)
//                                2     n  the list's items
//   path (CFilePath)             0     2  byte count n (0-65535)
//                                2     n  serialised components (UTF-8, each ended by 0)
//   directory data               0     4  byte count n
//                                4     n  serialised listing
//   32-bit array                 0     4  count c
//                                4  4×c  values
//   integration list             0     4  count c, then c entries of:
//     entry                      0     4  Stream
//                                4     4  File
//                                8     4  BaseRevision
//                               12     4  revision count r
//                               16  4×r  revisions
//
// A zero byte inside a text field ends the text; the rest of the field is skipped with it.
// A length prefix always holds the exact byte count that follows: a value too long for its
// prefix is rejected (EBufferSizeError), never shortened. Reads never pass the end of the
// data (EDataCorruption); counts read from the data are checked against the bytes that remain
// before anything is allocated for them. The count and text rules are shared with the message
// buffer (vcm/FieldReading.h).
//
// Storage: the first 8 bytes live inside the object, so short keys cost no allocation. A write
// grows the storage by doubling until length + needed + 1 bytes fit; new storage is zero-filled
// beyond the copied bytes.
//
// Attach mode: SetData points the buffer at bytes owned by the caller instead of copying them.
// Every reader, Compare, Differs, Matches and the source side of assignment go through
// GetData, so attached bytes read exactly like copied ones. An operation that writes into the
// buffer (Allocate, Append, the writers, assignment) leaves the attached bytes alone: the
// appending ones first copy the shown bytes into own storage, the replacing ones drop them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "vcm/CArray.h"
#include "vcm/Endian.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VCM {

class CByteBuffer;
class CPropertyList;
class CFilePath;
class CDirectoryDataCmn;
struct TIntegration;

namespace RecordField {
inline constexpr std::uint32_t kUInt8Size = 1;
inline constexpr std::uint32_t kUInt16Size = 2;
inline constexpr std::uint32_t kUInt32Size = 4;
inline constexpr std::uint32_t kUInt64Size = 8;
inline constexpr std::uint32_t kUInt64HighOffset = 0;
inline constexpr std::uint32_t kUInt64LowOffset = 4;
static_assert(kUInt64LowOffset + kUInt32Size == kUInt64Size);

inline constexpr std::uint32_t kString1PrefixSize = 1;
inline constexpr std::uint32_t kString2PrefixSize = 2;
inline constexpr std::uint32_t kString4PrefixSize = 4;
inline constexpr std::uint32_t kKeyStringMaxLength = 254;

inline constexpr std::uint32_t kSha1Size = 20;

inline constexpr std::uint32_t kByteBufferPrefixSize = 4;
inline constexpr std::uint32_t kPropertyListPrefixSize = 2;
inline constexpr std::uint32_t kFilePathPrefixSize = 2;
inline constexpr std::uint32_t kDirectoryDataPrefixSize = 4;
inline constexpr std::uint32_t kArrayCountSize = 4;

// The largest byte count a length prefix of 1, 2 or 4 bytes can hold.
constexpr std::uint64_t MaxPrefixedLength(std::uint32_t prefixSize) {
  return (std::uint64_t{1} << (8 * prefixSize)) - 1;
}
static_assert(MaxPrefixedLength(kString1PrefixSize) == 255);
static_assert(MaxPrefixedLength(kString2PrefixSize) == 65535);
static_assert(MaxPrefixedLength(kString4PrefixSize) == 0xFFFFFFFF);

inline constexpr std::uint32_t kIntegrationStreamOffset = 0;
inline constexpr std::uint32_t kIntegrationFileOffset = 4;
inline constexpr std::uint32_t kIntegrationBaseRevisionOffset = 8;
inline constexpr std::uint32_t kIntegrationRevisionCountOffset = 12;
// The fixed part of an entry; its revisions follow.
inline constexpr std::uint32_t kIntegrationFixedSize = 16;
static_assert(kIntegrationRevisionCountOffset + kArrayCountSize == kIntegrationFixedSize);
}  // namespace RecordField

class CRecordBuffer {
 public:
  static constexpr std::int32_t kInlineSize = 8;
  // Capacity is a signed 32-bit value; a buffer never needs more.
  static constexpr std::int32_t kMaxCapacity = 0x7FFFFFFF;

  CRecordBuffer();
  CRecordBuffer(const CRecordBuffer& other);
  // Copies the other's length and bytes and sets the read position to 4 (the record layout
  // code expects it there after a copy). Self-assignment does nothing.
  CRecordBuffer& operator=(const CRecordBuffer& other);
  ~CRecordBuffer() = default;

  // Replaces the content by a copy of n bytes; in attach mode shows the bytes instead, and the
  // caller keeps them alive while the buffer shows them. The read position is unchanged.
  void SetData(const void* data, std::uint32_t n);
  // Makes room for n + 1 bytes without keeping the old ones, sets the length to n and returns
  // the writable storage.
  std::uint8_t* Allocate(std::uint32_t n);
  void Append(const void* data, std::uint32_t n);

  // The attached bytes when set, else the own storage (never null).
  const std::uint8_t* GetData() const { return m_attached ? m_attached : m_storage; }
  std::uint32_t GetLength() const { return m_length; }
  std::int32_t GetCapacity() const { return m_capacity; }

  std::uint32_t GetReadPosition() const { return m_readPosition; }
  // Used by the record layout code, which reads some field kinds straight from the bytes.
  void SetReadPosition(std::uint32_t position) { m_readPosition = position; }

  void SetAttachMode(bool on) { m_attachMode = on; }
  bool GetAttachMode() const { return m_attachMode; }

  // Writers: each appends one field at the end.
  void WriteUInt8(std::uint8_t value);
  void WriteUInt16(std::uint16_t value);
  void WriteUInt32(std::uint32_t value);
  void WriteUInt64(std::uint64_t value);
  // Texts must be valid UTF-8 (EBufferEncodingError) and fit their prefix (EBufferSizeError);
  // on failure the buffer keeps the length it had before the field.
  void WriteString1(std::string_view text);
  void WriteString2(std::string_view text);
  void WriteString4(std::string_view text);
  // 1 to 254 bytes with no prefix; longer or invalid text throws EBufferEncodingError.
  void WriteKeyString(std::string_view text);
  void WriteSHA1(std::span<const std::uint8_t, RecordField::kSha1Size> value);
  void WriteByteBuffer(const CByteBuffer& value);
  void WritePropertyList(const CPropertyList& value);
  void WriteFilePath(const CFilePath& value);
  // Takes the bytes through the object's GetData/GetLength, which serialise pending changes.
  void WriteDirectoryData(CDirectoryDataCmn& value);

  // Readers: each reads at the read position and advances it; a read past the end throws
  // EDataCorruption and leaves the position where the failing check found it.
  // The fixed-size reads are inline: they run once per integer field of every record.
  std::uint32_t ReadUInt32() {
    Need(RecordField::kUInt32Size);
    const std::uint32_t value = Load32BE(GetData() + m_readPosition);
    m_readPosition += RecordField::kUInt32Size;
    return value;
  }
  std::uint64_t ReadUInt64() {
    Need(RecordField::kUInt64Size);
    const std::uint64_t value = Load64BE(GetData() + m_readPosition);
    m_readPosition += RecordField::kUInt64Size;
    return value;
  }
  std::string ReadString1();
  std::string ReadString2();
  std::string ReadString4();
  // The same texts into storage the caller owns (its capacity is reused); on a failure `into`
  // is left as it was.
  void ReadString1(std::string& into) { ReadText(RecordField::kString1PrefixSize, into); }
  void ReadString2(std::string& into) { ReadText(RecordField::kString2PrefixSize, into); }
  void ReadString4(std::string& into) { ReadText(RecordField::kString4PrefixSize, into); }
  void ReadPropertyList(CPropertyList& value);
  void ReadFilePath(CFilePath& value);
  // Empties the array (keeping its storage) and reads a counted list of 32-bit values. A count
  // that asks for more bytes than remain throws before the array is touched.
  template <typename T>
  requires(std::is_integral_v<T> && sizeof(T) == 4) void ReadUInt32Array(CArray<T>& values) {
    const std::uint32_t count = ReadCount(RecordField::kUInt32Size);
    values.RemoveAll(false);
    for (std::uint32_t i = 0; i < count; ++i) values.Add(static_cast<T>(ReadUInt32()));
  }
  void ReadIntegration(TIntegration& entry);
  // Empties the list (keeping its storage) and reads a counted list of entries. A count whose
  // fixed entry parts alone need more bytes than remain throws before the list is touched.
  void ReadIntegrations(CArray<TIntegration>& list);

  // True when the lengths or the bytes differ.
  bool Differs(const CRecordBuffer& other) const { return !Matches(other); }
  // True when both hold the same length and bytes; two empty buffers match.
  bool Matches(const CRecordBuffer& other) const;
  // Byte-wise unsigned order, a prefix before its extensions: -1, 0 or 1.
  int Compare(const CRecordBuffer& other) const;

 private:
  // Replaces the content by a copy in own storage and drops attached bytes.
  void SetOwnData(const void* data, std::uint32_t n);
  // Makes room for `needed` more bytes behind the length (plus one spare byte), keeping the
  // content; attached bytes are first copied into own storage. Returns the replaced heap
  // block, if any, so that a caller copying from it can keep it alive until the copy is done.
  std::unique_ptr<std::uint8_t[]> Reserve(std::uint64_t needed);
  // Grows the own storage, doubling at least once, when it holds fewer than `total` bytes; with
  // `keep` the first m_length bytes move over. Throws EBufferSizeError, with nothing changed,
  // beyond the largest capacity. Returns the replaced heap block like Reserve.
  std::unique_ptr<std::uint8_t[]> Grow(std::uint64_t total, bool keep);
  void WriteBigEndian(std::uint64_t value, std::uint32_t size);
  // Appends a prefix of `prefixSize` bytes holding n, then the n bytes; EBufferSizeError, with
  // the buffer unchanged, when the prefix cannot hold n.
  void WritePrefixed(const void* data, std::uint64_t n, std::uint32_t prefixSize);
  void WriteText(std::string_view text, std::uint32_t prefixSize);

  // Throws EDataCorruption unless n bytes remain at the read position.
  void Need(std::uint64_t n) const {
    if (static_cast<std::uint64_t>(m_readPosition) + n > m_length) ThrowDataCorruption();
  }
  [[noreturn]] static void ThrowDataCorruption();
  std::uint64_t ReadBigEndian(std::uint32_t size);
  // Reads a length prefix and checks that the bytes it announces remain.
  std::uint32_t ReadPrefix(std::uint32_t prefixSize);
  // Reads a count and checks that count × minimum element size bytes remain.
  std::uint32_t ReadCount(std::uint32_t elementSize);
  std::string ReadText(std::uint32_t prefixSize);
  void ReadText(std::uint32_t prefixSize, std::string& into);

  std::uint8_t* m_storage;
  std::unique_ptr<std::uint8_t[]> m_heap;  // own storage once it outgrows the inline store
  std::uint8_t m_inline[kInlineSize] = {};
  std::int32_t m_capacity = kInlineSize;
  std::uint32_t m_length = 0;
  std::uint32_t m_readPosition = 0;
  const std::uint8_t* m_attached = nullptr;
  bool m_attachMode = false;
};

}  // namespace KORVAN::VCM
