/*
 * Builds and parses one message: a fixed header, then fields appended at m_length and read back at
 * m_readPosition. The bytes lie in a small inline array or, once they outgrow it, in a heap block
 * with an owner count that copies share until one of them is about to change it. Writers get their
 * space from Reserve, which makes the storage private and large enough, and advance m_length only
 * after the bytes are in place. Readers call Need before they touch a field and move the cursor
 * past it afterwards. Read methods must therefore be called in the order the fields were written.
 */
#include "vcm/CBuffer.h"

#include <snappy.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryDataCmn.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/CRecordBuffer.h"
#include "vcm/Endian.h"
#include "vcm/Exceptions.h"
#include "vcm/FieldReading.h"
#include "vcm/TIntegration.h"
#include "vcm/Utf8.h"

namespace KORVAN::VCM {

using namespace MessageField;

namespace {
// An address for empty byte ranges handed to routines that want a non-null pointer.
const std::uint8_t kNoBytes[1] = {};
}  // namespace

// The block's header and its bytes are one allocation, and the owner count starts at 1 for the
// caller, who must pass the block to Release in the end.
CBuffer::Block* CBuffer::NewBlock(std::int32_t capacity) {
  void* raw = ::operator new(sizeof(Block) + static_cast<std::size_t>(capacity));
  auto* block = new (raw) Block{capacity, 1};
  // A new block reads as zeros, not as old heap contents; a block that Allocate reuses is not
  // cleared again.
  std::memset(BlockBytes(block), 0, static_cast<std::size_t>(capacity));
  return block;
}

// Gives up one ownership; null stands for inline storage and needs nothing.
void CBuffer::Release(Block* block) {
  if (block == nullptr) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last owner. The
  // acquire-release order makes the other owners' accesses to the bytes complete before the block
  // is destroyed.
  if (block->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The block was built with placement new in raw memory, so it is destroyed and freed in two
    // steps; a plain delete would not match its allocation.
    block->~Block();
    ::operator delete(static_cast<void*>(block));
  }
}

// The capacity doubled until `needed` bytes fit; needed never exceeds kMaxCapacity, and all
// capacities are 16 times a power of two, so this cannot overflow.
std::int32_t CBuffer::GrownCapacity(std::int32_t capacity, std::int64_t needed) {
  // From 64 with 200 needed this goes to 128, then 256. A capacity that already suffices comes
  // back unchanged, which Reserve uses when it only has to unshare a block.
  std::int64_t grown = capacity;
  while (grown < needed) grown *= 2;
  return static_cast<std::int32_t>(grown);
}

CBuffer::CBuffer() = default;

// A copy of a buffer with a block costs one count increment, not a copy of the bytes; they part
// when either side next writes.
CBuffer::CBuffer(const CBuffer& other)
    : m_block(other.m_block), m_length(other.m_length), m_readPosition(other.m_readPosition) {
  if (m_block) {
    // Relaxed order is enough: the source holds an ownership itself, so the count cannot reach
    // zero meanwhile.
    m_block->owners.fetch_add(1, std::memory_order_relaxed);
  } else {
    std::memcpy(m_inline, other.m_inline, sizeof m_inline);
  }
}

CBuffer& CBuffer::operator=(const CBuffer& other) {
  if (this == &other) return *this;
  // Both buffers may already share one block: with two owners its count goes to 3 here and back to
  // 2 in Release, and the block stays.
  if (other.m_block) other.m_block->owners.fetch_add(1, std::memory_order_relaxed);
  Release(m_block);
  m_block = other.m_block;
  if (!m_block) std::memcpy(m_inline, other.m_inline, sizeof m_inline);
  m_length = other.m_length;
  m_readPosition = other.m_readPosition;
  return *this;
}

// Takes over the ownership without touching the count. The source is left as a message of a zeroed
// header and no fields, so it can be written to again.
CBuffer::CBuffer(CBuffer&& other) noexcept
    : m_block(other.m_block), m_length(other.m_length), m_readPosition(other.m_readPosition) {
  std::memcpy(m_inline, other.m_inline, sizeof m_inline);
  other.m_block = nullptr;
  std::memset(other.m_inline, 0, sizeof other.m_inline);
  other.m_length = MessageHeader::kSize;
  other.m_readPosition = MessageHeader::kSize;
}

CBuffer& CBuffer::operator=(CBuffer&& other) noexcept {
  if (this == &other) return *this;
  // Our own block goes first, since its pointer is overwritten next; nothing here allocates, so
  // the move cannot fail.
  Release(m_block);
  m_block = other.m_block;
  std::memcpy(m_inline, other.m_inline, sizeof m_inline);
  m_length = other.m_length;
  m_readPosition = other.m_readPosition;
  other.m_block = nullptr;
  std::memset(other.m_inline, 0, sizeof other.m_inline);
  other.m_length = MessageHeader::kSize;
  other.m_readPosition = MessageHeader::kSize;
  return *this;
}

CBuffer::~CBuffer() { Release(m_block); }

// Counted from the start of the message, header included, as m_length is.
std::int32_t CBuffer::Capacity() const { return m_block ? m_block->capacity : kInlineSize; }

// Makes the message exactly n bytes long and returns its start for the caller to fill, header
// included. Old contents are not preserved: a reused block still shows old bytes, a new one zeros.
std::uint8_t* CBuffer::Allocate(std::int32_t n) {
  if (n < 0 || n > kMaxCapacity) throw EBufferSizeError();
  // The acquire load pairs with the decrement in Release: once the count is seen as 1, former
  // owners have finished with the bytes and they may be overwritten.
  if (m_block && m_block->owners.load(std::memory_order_acquire) == 1) {
    if (m_block->capacity < n) {
      // Allocated before the old block is released, so a failed allocation leaves the buffer as it
      // was.
      Block* block = NewBlock(GrownCapacity(m_block->capacity, n));
      Release(m_block);
      m_block = block;
    }
  } else if (m_block) {
    // The other owners keep the shared block; its bytes need no copy because the contents are
    // being replaced.
    Release(m_block);
    m_block = nullptr;
  }
  // Growth starts from the inline size, so the new block is sized by n and not by the shared block
  // just given up.
  if (!m_block && n > kInlineSize) m_block = NewBlock(GrownCapacity(kInlineSize, n));
  m_length = n;
  m_readPosition = MessageHeader::kSize;
  return Storage();
}

void CBuffer::MakeUnique() { Reserve(0); }

// A shared block is replaced by a private one and a full one by a larger one, in one step:
// the capacity doubled until the bytes fit, the bytes in use copied.
std::uint8_t* CBuffer::Reserve(std::int64_t n) {
  // Added in 64 bits, so that a large n meets the limit check instead of wrapping around.
  const std::int64_t needed = static_cast<std::int64_t>(m_length) + n;
  if (needed > kMaxCapacity) throw EBufferSizeError();
  const bool shared = m_block && m_block->owners.load(std::memory_order_acquire) > 1;
  const std::int32_t capacity = Capacity();
  if (shared || needed > capacity) {
    Block* block = NewBlock(GrownCapacity(capacity, needed));
    // GetData still points to the old storage, inline or block, so the copy must come before
    // Release and the change of m_block.
    if (m_length > 0) std::memcpy(BlockBytes(block), GetData(), static_cast<std::size_t>(m_length));
    Release(m_block);
    m_block = block;
  }
  // Points to the first free byte. m_length is left to the caller, so a writer that throws before
  // advancing it leaves the message unchanged; the pointer is stale once the storage is replaced.
  return Storage() + m_length;
}

// --- header ---

void CBuffer::SetHeaderField(std::int32_t offset, std::uint32_t value, std::int32_t size) {
  // Adds no room, but unshares the block; without it the new header value would show up in every
  // copy that shares the bytes.
  Reserve(0);
  StoreBE(Storage() + offset, value, static_cast<std::size_t>(size));
}

void CBuffer::SetRequestId(std::uint32_t tag) {
  SetHeaderField(MessageHeader::kRequestTagOffset, tag, kUInt32Size);
}

void CBuffer::SetTargetId(std::uint16_t id) {
  SetHeaderField(MessageHeader::kTargetIdOffset, id, kUInt16Size);
}

void CBuffer::SetMessageId(std::uint16_t id) {
  SetHeaderField(MessageHeader::kMessageIdOffset, id, kUInt16Size);
}

std::uint32_t CBuffer::GetRequestId() const {
  return Load32BE(GetData() + MessageHeader::kRequestTagOffset);
}

std::uint16_t CBuffer::GetMessageId() const {
  return Load16BE(GetData() + MessageHeader::kMessageIdOffset);
}

// --- writers ---

void CBuffer::WriteBigEndian(std::uint32_t value, std::int32_t size) {
  // Most significant byte first: 0x1234 in two bytes is stored as 12 34.
  StoreBE(Reserve(size), value, static_cast<std::size_t>(size));
  m_length += size;
}

void CBuffer::WriteBool(bool value) { WriteBigEndian(value ? 1 : 0, kUInt8Size); }
void CBuffer::WriteUInt8(std::uint8_t value) { WriteBigEndian(value, kUInt8Size); }
void CBuffer::WriteUInt16(std::uint16_t value) { WriteBigEndian(value, kUInt16Size); }

// Returns where the value was put, as an offset from the start of the message; unlike a pointer it
// stays right when later writes move the storage.
std::int32_t CBuffer::WriteUInt32(std::uint32_t value) {
  const std::int32_t offset = m_length;
  WriteBigEndian(value, kUInt32Size);
  return offset;
}

void CBuffer::WriteSHA1(std::span<const std::uint8_t, kSha1Size> value) {
  std::memcpy(Reserve(kSha1Size), value.data(), kSha1Size);
  m_length += kSha1Size;
}

void CBuffer::WritePrefixed(const std::uint8_t* bytes, std::uint64_t n, std::int32_t prefixSize,
                            std::uint64_t maxLength) {
  if (n > maxLength) throw EBufferSizeError();
  // Prefix and bytes are reserved together, so a full buffer fails before either is written. Three
  // bytes behind a 2-byte prefix are stored as 00 03 and the bytes, and m_length grows by 5.
  std::uint8_t* p = Reserve(prefixSize + static_cast<std::int64_t>(n));
  StoreBE(p, n, static_cast<std::size_t>(prefixSize));
  // An empty range may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(p + prefixSize, bytes, n);
  m_length += prefixSize + static_cast<std::int32_t>(n);
}

void CBuffer::WriteString(std::string_view text) {
  // Checked before anything is reserved, so a rejected text leaves the message as it was.
  if (!IsValidUtf8(text)) throw EBufferEncodingError();
  WritePrefixed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), kTextPrefixSize,
                kMaxPrefixedLength);
}

// Null is written as an empty string, and a negative count means the text ends at its NUL.
// Otherwise exactly `count` bytes are taken; a count that cuts a multi-byte character in two makes
// WriteString throw.
void CBuffer::WriteChars(const char* text, std::int32_t count) {
  if (text == nullptr) {
    WriteString({});
  } else if (count < 0) {
    WriteString(std::string_view(text));
  } else {
    WriteString(std::string_view(text, static_cast<std::size_t>(count)));
  }
}

void CBuffer::WritePropertyList(const CPropertyList& list) {
  WritePrefixed(list.GetData(), static_cast<std::uint64_t>(list.GetLength()),
                kPropertyListPrefixSize, kMaxPrefixedLength);
}

void CBuffer::WriteFilePath(const CFilePath& path) {
  WritePrefixed(path.GetData(), path.GetLength(), kFilePathPrefixSize, kMaxPrefixedLength);
}

void CBuffer::WriteDirectoryData(CDirectoryDataCmn& data) {
  const auto n = static_cast<std::uint64_t>(data.GetLength());
  // The limit is that of the whole buffer; data within it can still be refused by Reserve, which
  // adds the prefix and what is already written.
  WritePrefixed(data.GetData(), n, kDirectoryDataPrefixSize, kMaxCapacity);
}

// The order of the fields must match ReadIntegration. An entry's Value is not sent, which is why
// the reader resets it.
void CBuffer::WriteIntegrations(const CArray<TIntegration>& list) {
  WriteUInt32(static_cast<std::uint32_t>(list.GetCount()));
  for (const TIntegration& entry : list) {
    WriteUInt32(entry.Stream);
    WriteUInt32(entry.File);
    WriteUInt32(entry.BaseRevision);
    WriteUInt32Array(entry.Revisions);
  }
}

// The field starts with a 16-bit word that holds the stored length and, for compressed data,
// kCompressedFlag. The caller's choice is final: data that compression makes larger is still
// stored compressed.
void CBuffer::WriteCompressedBytes(const CByteBuffer& bytes, bool compress) {
  const std::uint32_t n = bytes.GetLength();
  if (!compress) {
    WritePrefixed(bytes.GetData(), n, kByteFieldWordSize, kMaxStoredBytes);
    return;
  }
  // No input this large compresses into a field the reader accepts (see kMaxUncompressedBytes).
  if (n > kMaxUncompressedBytes) throw EBufferSizeError();
  // Snappy writes without a bounds check and can enlarge its input, so the worst case is reserved:
  // for 600 bytes the first term gives 600 + 100 + 34 = 734.
  const std::size_t room = std::max<std::size_t>(n + n / 6 + 34, snappy::MaxCompressedLength(n));
  std::uint8_t* p = Reserve(kByteFieldWordSize + static_cast<std::int64_t>(room));
  const auto* input = reinterpret_cast<const char*>(n > 0 ? bytes.GetData() : kNoBytes);
  std::size_t stored = 0;
  snappy::RawCompress(input, n, reinterpret_cast<char*>(p + kByteFieldWordSize), &stored);
  // The compressed bytes lie past m_length, so throwing here leaves the message unchanged.
  if (stored > kMaxStoredBytes) throw EBufferSizeError();
  // The word comes last because the stored length is known only after compressing; of the reserved
  // room, only the bytes used are then counted.
  Store16BE(p, static_cast<std::uint16_t>(kCompressedFlag | stored));
  m_length += kByteFieldWordSize + static_cast<std::int32_t>(stored);
}

// Adds the bare bytes without a length prefix, so ReadString cannot read them back as a field of
// their own.
void CBuffer::AppendText(std::string_view text) {
  if (!IsValidUtf8(text)) throw EBufferEncodingError();
  if (text.empty()) return;
  std::memcpy(Reserve(static_cast<std::int64_t>(text.size())), text.data(), text.size());
  m_length += static_cast<std::int32_t>(text.size());
}

// --- readers ---

void CBuffer::ThrowCorruption() { throw EBufferCorruption(); }

std::uint32_t CBuffer::ReadBigEndian(std::int32_t size) {
  Need(static_cast<std::uint64_t>(size));
  const auto value =
      static_cast<std::uint32_t>(LoadBE(ReadPosition(), static_cast<std::size_t>(size)));
  // Moved only after Need has passed, so a value cut short leaves the cursor where it was.
  m_readPosition += size;
  return value;
}

std::uint32_t CBuffer::ReadPrefix(std::int32_t prefixSize) {
  // Prefixes are 16 or 32 bits wide: the inline readers serve both.
  const std::uint32_t n = prefixSize == kUInt16Size ? ReadUInt16() : ReadUInt32();
  // Callers copy or allocate n bytes without a check of their own, so a false length has to be
  // caught here. The cursor then stands on the first byte of the field.
  Need(n);
  return n;
}

// Stops a corrupt count before a caller loops or allocates by it: 1000 elements of at least 4
// bytes cannot be in the 100 bytes that remain.
void CBuffer::CheckCount(std::uint32_t count, std::uint32_t minElementSize) const {
  // Relies on the cursor never being past m_length; a negative difference would turn into a huge
  // unsigned one.
  const auto remaining = static_cast<std::uint64_t>(m_length - m_readPosition);
  if (!FieldReading::CountFits(count, minElementSize, remaining)) ThrowCorruption();
}

std::uint32_t CBuffer::ReadUInt32Count(std::uint32_t minElementSize) {
  const std::uint32_t count = ReadUInt32();
  CheckCount(count, minElementSize);
  return count;
}

std::uint16_t CBuffer::ReadUInt16Count(std::uint32_t minElementSize) {
  const std::uint16_t count = ReadUInt16();
  CheckCount(count, minElementSize);
  return count;
}

std::uint8_t CBuffer::ReadUInt8Count(std::uint32_t minElementSize) {
  const std::uint8_t count = ReadUInt8();
  CheckCount(count, minElementSize);
  return count;
}

CBuffer::SHA1 CBuffer::ReadSHA1() {
  SHA1 value;
  ReadSHA1Into(value);
  return value;
}

void CBuffer::ReadSHA1Into(std::span<std::uint8_t, kSha1Size> value) {
  Need(kSha1Size);
  std::memcpy(value.data(), ReadPosition(), kSha1Size);
  m_readPosition += kSha1Size;
}

std::string CBuffer::ReadString() {
  std::string text;
  ReadString(text);
  return text;
}

void CBuffer::ReadString(std::string& into) {
  const std::uint32_t n = ReadPrefix(kTextPrefixSize);
  FieldReading::AssignTextOfField(ReadPosition(), n, into);
  m_readPosition += static_cast<std::int32_t>(n);
}

void CBuffer::ReadPropertyList(CPropertyList& list) {
  const std::uint32_t n = ReadPrefix(kPropertyListPrefixSize);
  // The cast cannot overflow: ReadPrefix has established that n bytes are in the buffer, whose
  // length is itself a 32-bit signed number.
  std::uint8_t* storage = list.Resize(static_cast<std::int32_t>(n));
  if (n > 0) std::memcpy(storage, ReadPosition(), n);
  m_readPosition += static_cast<std::int32_t>(n);
}

void CBuffer::ReadFilePath(CFilePath& path) {
  const std::uint32_t n = ReadPrefix(kFilePathPrefixSize);
  path.SetData(ReadPosition(), n);
  m_readPosition += static_cast<std::int32_t>(n);
}

void CBuffer::ReadDirectoryData(CDirectoryDataCmn& data) {
  const std::uint32_t n = ReadPrefix(kDirectoryDataPrefixSize);
  data.SetData(ReadPosition(), n);
  m_readPosition += static_cast<std::int32_t>(n);
}

void CBuffer::ReadIntegration(TIntegration& entry) {
  entry.Stream = ReadUInt32();
  entry.File = ReadUInt32();
  entry.BaseRevision = ReadUInt32();
  ReadUInt32Array(entry.Revisions);
}

void CBuffer::ReadIntegrations(CArray<TIntegration>& list) {
  // Entries have the record layout, so their least size is the record's.
  const std::uint32_t count = ReadUInt32Count(RecordField::kIntegrationFixedSize);
  // Entries past those read are dropped from the end (one at a time, nothing moves), also when
  // an entry fails: the list then holds what an emptied list with each entry appended would.
  const auto keep = [&list](std::int32_t read) {
    while (list.GetCount() > read) list.RemoveAt(list.GetCount() - 1);
    // Entries read in place do not set the flag as Add does, so it is set here for them.
    if (read > 0) list.MarkUnsorted();
  };
  // Entries the list already has are overwritten to reuse their Revisions storage. With 3 held and
  // 5 in the message, three are reused and two added; with 5 held and 3 in the message, the last
  // two are dropped.
  const std::int32_t held = list.GetCount();
  std::int32_t read = 0;
  try {
    for (; static_cast<std::uint32_t>(read) < count; ++read) {
      if (read < held) {
        TIntegration& entry = list[read];
        // Not part of the message, so a value from the entry's earlier use would otherwise
        // survive.
        entry.Value = 0;
        entry.Revisions.MarkSorted();  // as a fresh array, whose storage the read keeps
        ReadIntegration(entry);
      } else {
        TIntegration entry;
        ReadIntegration(entry);
        list.Add(std::move(entry));
      }
    }
  } catch (...) {
    // `read` counts completed entries only, so the one that failed half filled is dropped together
    // with the old ones after it.
    keep(read);
    throw;
  }
  keep(read);
}

// Returns the number of bytes the field takes in the message, not the uncompressed length, which
// the caller finds in `bytes`.
std::uint32_t CBuffer::ReadCompressedBytes(CByteBuffer& bytes) {
  const std::uint32_t word = ReadBigEndian(kByteFieldWordSize);
  const std::uint32_t stored = word & kMaxStoredBytes;
  Need(stored);
  const auto* field = reinterpret_cast<const char*>(ReadPosition());
  if (word & kCompressedFlag) {
    // The size comes from the sender: check it and the whole stream before allocating.
    std::size_t length = 0;
    // The claimed length is bounded first, then the stream is walked without output. A corrupt
    // field is thus refused before `bytes` is resized.
    if (!snappy::GetUncompressedLength(field, stored, &length) || length > kMaxUncompressedBytes ||
        !snappy::IsValidCompressedBuffer(field, stored)) {
      throw EBufferCorruption();
    }
    std::uint8_t* target = bytes.Resize(static_cast<std::uint32_t>(length), false);
    if (length > 0 && !snappy::RawUncompress(field, stored, reinterpret_cast<char*>(target))) {
      throw EBufferCorruption();
    }
  } else {
    bytes.SetData(field, stored);
  }
  // Advances by the stored size also for compressed data, since that is what lies between this
  // field and the next.
  m_readPosition += static_cast<std::int32_t>(stored);
  return stored;
}

}  // namespace KORVAN::VCM
