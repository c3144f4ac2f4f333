// Field codec of the record buffer; the byte table of every field kind is in CRecordBuffer.h.

#include "vcm/CRecordBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryDataCmn.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/Endian.h"
#include "vcm/FieldReading.h"
#include "vcm/TIntegration.h"
#include "vcm/Utf8.h"

namespace KORVAN::VCM {

using namespace RecordField;

CRecordBuffer::CRecordBuffer() : m_storage(m_inline) {}

CRecordBuffer::CRecordBuffer(const CRecordBuffer& other) : m_storage(m_inline) { *this = other; }

CRecordBuffer& CRecordBuffer::operator=(const CRecordBuffer& other) {
  if (this == &other) return *this;
  SetOwnData(other.GetData(), other.GetLength());
  m_readPosition = 4;
  return *this;
}

void CRecordBuffer::SetData(const void* data, std::uint32_t n) {
  if (m_attachMode) {
    m_attached = static_cast<const std::uint8_t*>(data);
    m_length = n;
    return;
  }
  SetOwnData(data, n);
}

void CRecordBuffer::SetOwnData(const void* data, std::uint32_t n) {
  // The source may lie inside the own storage: the replaced block lives until the copy is done.
  const auto old = Grow(n + 1ull, false);
  if (n > 0) std::memmove(m_storage, data, n);
  m_attached = nullptr;
  m_length = n;
}

std::uint8_t* CRecordBuffer::Allocate(std::uint32_t n) {
  Grow(n + 1ull, false);
  m_attached = nullptr;
  m_length = n;
  return m_storage;
}

void CRecordBuffer::Append(const void* data, std::uint32_t n) {
  // Source bytes inside the own storage stay valid: the replaced block lives until the copy is
  // done, and attached bytes are never freed here.
  const auto old = Reserve(n);
  if (n > 0) std::memmove(m_storage + m_length, data, n);
  m_length += n;
}

std::unique_ptr<std::uint8_t[]> CRecordBuffer::Reserve(std::uint64_t needed) {
  if (m_attached == nullptr) return Grow(m_length + needed + 1, true);
  // Carry the shown bytes into own storage so the field lands behind them.
  const std::uint8_t* shown = m_attached;
  auto old = Grow(m_length + needed + 1, false);
  if (m_length > 0) std::memmove(m_storage, shown, m_length);
  m_attached = nullptr;
  return old;
}

std::unique_ptr<std::uint8_t[]> CRecordBuffer::Grow(std::uint64_t total, bool keep) {
  if (total <= static_cast<std::uint64_t>(m_capacity)) return nullptr;
  if (total > static_cast<std::uint64_t>(kMaxCapacity)) throw EBufferSizeError();
  std::uint64_t capacity = static_cast<std::uint64_t>(m_capacity);
  do {
    capacity *= 2;
  } while (capacity < total);
  capacity = std::min<std::uint64_t>(capacity, kMaxCapacity);
  // Value-initialised: zero-filled beyond the copied bytes.
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[capacity]());
  if (keep && m_length > 0) std::memcpy(block.get(), m_storage, m_length);
  std::unique_ptr<std::uint8_t[]> old = std::move(m_heap);
  m_heap = std::move(block);
  m_storage = m_heap.get();
  m_capacity = static_cast<std::int32_t>(capacity);
  return old;
}

// ---- writers ----

void CRecordBuffer::WriteBigEndian(std::uint64_t value, std::uint32_t size) {
  Reserve(size);
  StoreBE(m_storage + m_length, value, size);
  m_length += size;
}

void CRecordBuffer::WriteUInt8(std::uint8_t value) { WriteBigEndian(value, kUInt8Size); }
void CRecordBuffer::WriteUInt16(std::uint16_t value) { WriteBigEndian(value, kUInt16Size); }
void CRecordBuffer::WriteUInt32(std::uint32_t value) { WriteBigEndian(value, kUInt32Size); }
void CRecordBuffer::WriteUInt64(std::uint64_t value) { WriteBigEndian(value, kUInt64Size); }

void CRecordBuffer::WritePrefixed(const void* data, std::uint64_t n, std::uint32_t prefixSize) {
  // The prefix must hold the exact count: a value it cannot express is refused, not shortened.
  if (n > MaxPrefixedLength(prefixSize)) throw EBufferSizeError();
  // Room for the whole field first, so that a failure leaves the buffer as it was. The data may
  // show bytes of the replaced block: it lives until the field is written.
  const auto old = Reserve(prefixSize + n);
  WriteBigEndian(n, prefixSize);
  Append(data, static_cast<std::uint32_t>(n));
}

void CRecordBuffer::WriteText(std::string_view text, std::uint32_t prefixSize) {
  if (!IsValidUtf8(text)) throw EBufferEncodingError();
  WritePrefixed(text.data(), text.size(), prefixSize);
}

void CRecordBuffer::WriteString1(std::string_view text) { WriteText(text, kString1PrefixSize); }
void CRecordBuffer::WriteString2(std::string_view text) { WriteText(text, kString2PrefixSize); }
void CRecordBuffer::WriteString4(std::string_view text) { WriteText(text, kString4PrefixSize); }

void CRecordBuffer::WriteKeyString(std::string_view text) {
  if (text.empty()) {
    WriteUInt8(0);
    return;
  }
  if (text.size() > kKeyStringMaxLength || !IsValidUtf8(text)) throw EBufferEncodingError();
  Append(text.data(), static_cast<std::uint32_t>(text.size()));
}

void CRecordBuffer::WriteSHA1(std::span<const std::uint8_t, kSha1Size> value) {
  Append(value.data(), kSha1Size);
}

void CRecordBuffer::WriteByteBuffer(const CByteBuffer& value) {
  WritePrefixed(value.GetData(), value.GetLength(), kByteBufferPrefixSize);
}

void CRecordBuffer::WritePropertyList(const CPropertyList& value) {
  WritePrefixed(value.GetData(), static_cast<std::uint32_t>(value.GetLength()),
                kPropertyListPrefixSize);
}

void CRecordBuffer::WriteFilePath(const CFilePath& value) {
  WritePrefixed(value.GetData(), value.GetLength(), kFilePathPrefixSize);
}

void CRecordBuffer::WriteDirectoryData(CDirectoryDataCmn& value) {
  // GetData serialises pending changes; only then is the length known.
  const std::uint8_t* data = value.GetData();
  WritePrefixed(data, value.GetLength(), kDirectoryDataPrefixSize);
}

// ---- readers ----

void CRecordBuffer::ThrowDataCorruption() { throw EDataCorruption(); }

std::uint64_t CRecordBuffer::ReadBigEndian(std::uint32_t size) {
  Need(size);
  const std::uint64_t value = LoadBE(GetData() + m_readPosition, size);
  m_readPosition += size;
  return value;
}


std::uint32_t CRecordBuffer::ReadPrefix(std::uint32_t prefixSize) {
  const auto n = static_cast<std::uint32_t>(ReadBigEndian(prefixSize));
  Need(n);
  return n;
}

std::uint32_t CRecordBuffer::ReadCount(std::uint32_t elementSize) {
  const std::uint32_t count = ReadUInt32();
  if (!FieldReading::CountFits(count, elementSize, std::uint64_t{m_length} - m_readPosition))
    throw EDataCorruption();
  return count;
}

std::string CRecordBuffer::ReadText(std::uint32_t prefixSize) {
  std::string text;
  ReadText(prefixSize, text);
  return text;
}

void CRecordBuffer::ReadText(std::uint32_t prefixSize, std::string& into) {
  const std::uint32_t n = ReadPrefix(prefixSize);
  FieldReading::AssignTextOfField(GetData() + m_readPosition, n, into);
  m_readPosition += n;
}

void CRecordBuffer::ReadPropertyList(CPropertyList& value) {
  const std::uint32_t n = ReadPrefix(kPropertyListPrefixSize);
  std::uint8_t* storage = value.Resize(static_cast<std::int32_t>(n));
  if (n > 0) std::memcpy(storage, GetData() + m_readPosition, n);
  m_readPosition += n;
}

void CRecordBuffer::ReadFilePath(CFilePath& value) {
  const std::uint32_t n = ReadPrefix(kFilePathPrefixSize);
  value.SetData(GetData() + m_readPosition, n);
  m_readPosition += n;
}

void CRecordBuffer::ReadIntegration(TIntegration& entry) {
  entry.Stream = ReadUInt32();
  entry.File = ReadUInt32();
  entry.BaseRevision = ReadUInt32();
  ReadUInt32Array(entry.Revisions);
}

void CRecordBuffer::ReadIntegrations(CArray<TIntegration>& list) {
  const std::uint32_t count = ReadCount(kIntegrationFixedSize);
  list.RemoveAll(false);
  for (std::uint32_t i = 0; i < count; ++i) {
    TIntegration entry;
    ReadIntegration(entry);
    list.Add(std::move(entry));
  }
}

std::string CRecordBuffer::ReadString1() { return ReadText(kString1PrefixSize); }
std::string CRecordBuffer::ReadString2() { return ReadText(kString2PrefixSize); }
std::string CRecordBuffer::ReadString4() { return ReadText(kString4PrefixSize); }

// ---- comparison ----

bool CRecordBuffer::Matches(const CRecordBuffer& other) const {
  return m_length == other.m_length && std::memcmp(GetData(), other.GetData(), m_length) == 0;
}

int CRecordBuffer::Compare(const CRecordBuffer& other) const {
  // memcmp orders as unsigned bytes and compares word-wise; only the first difference counts.
  const int c = std::memcmp(GetData(), other.GetData(), std::min(m_length, other.m_length));
  if (c != 0) return c < 0 ? -1 : 1;
  if (m_length == other.m_length) return 0;
  return m_length < other.m_length ? -1 : 1;
}

}  // namespace KORVAN::VCM
