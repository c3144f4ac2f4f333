#include "vcm/CByteBuffer.h"

#include <cstring>
#include <functional>
#include <limits>
#include <new>

namespace KORVAN::VCM {

namespace {

// An empty buffer whose block is at least this many times larger than a resize asks for
// gives the block back first.
constexpr std::uint64_t kShrinkRatio = 2048;
// Setting the length to 0 frees a block of this size or more.
constexpr std::int32_t kReleaseOnEmpty = 256 * 1024;
constexpr std::int32_t kInitialCapacity = 16;

// Whether p lies inside the n bytes at block.
bool PointsInto(const void* p, const std::uint8_t* block, std::uint32_t n) {
  const auto* q = static_cast<const std::uint8_t*>(p);
  const std::less<const std::uint8_t*> before;
  return block && !before(q, block) && before(q, block + n);
}

}  // namespace

CByteBuffer::CByteBuffer(const CByteBuffer& other) { SetData(other.GetData(), other.GetLength()); }

CByteBuffer& CByteBuffer::operator=(const CByteBuffer& other) {
  if (this != &other) SetData(other.GetData(), other.GetLength());
  return *this;
}

bool CByteBuffer::IsEqual(const CByteBuffer& other) const {
  return m_length == other.m_length &&
         (m_length == 0 || std::memcmp(GetData(), other.GetData(), m_length) == 0);
}

std::unique_ptr<std::uint8_t[]> CByteBuffer::NewBlock(std::uint64_t needed,
                                                      std::int32_t& capacity) const {
  std::uint64_t size = static_cast<std::uint64_t>(m_capacity);
  do {
    size *= 2;
  } while (size < needed);
  // The capacity is a signed 32-bit count; a block it cannot describe is an allocation failure.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::bad_alloc();
  capacity = static_cast<std::int32_t>(size);
  // Not zero-filled: every caller copies into the block or fills it (SetLength zeroes the bytes
  // it adds itself).
  return std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size));
}

void CByteBuffer::MakeOwn() {
  if (!m_attached) return;
  const std::uint8_t* attached = m_attached;
  SetData(attached, m_length);
}

void CByteBuffer::SetData(const void* bytes, std::uint32_t n) {
  m_attached = nullptr;
  if (n > 0 && (!m_data || static_cast<std::uint32_t>(m_capacity) < n)) {
    std::int32_t capacity = 0;
    auto block = NewBlock(n, capacity);
    std::memcpy(block.get(), bytes, n);
    m_data = std::move(block);
    m_capacity = capacity;
  } else if (n > 0) {
    std::memmove(m_data.get(), bytes, n);
  }
  m_length = n;
}

void CByteBuffer::Attach(const std::uint8_t* bytes, std::uint32_t n) {
  m_attached = bytes;
  m_length = n;
}

std::uint8_t* CByteBuffer::Resize(std::uint32_t n, bool keep) {
  if (keep)
    MakeOwn();
  else
    m_attached = nullptr;
  if (m_length == 0 && n > 0 && m_data &&
      static_cast<std::uint64_t>(m_capacity) >= kShrinkRatio * n) {
    m_data.reset();
    m_capacity = kInitialCapacity;
  }
  if (n > 0 && (!m_data || static_cast<std::uint32_t>(m_capacity) < n)) {
    std::int32_t capacity = 0;
    auto block = NewBlock(n, capacity);
    if (keep && m_length > 0) std::memcpy(block.get(), m_data.get(), m_length);
    m_data = std::move(block);
    m_capacity = capacity;
  }
  m_length = n;
  return m_data.get();
}

void CByteBuffer::Append(const void* bytes, std::uint32_t n) { Insert(m_length, bytes, n); }

void CByteBuffer::Prepend(const void* bytes, std::uint32_t n) { Insert(0, bytes, n); }

void CByteBuffer::Insert(std::uint32_t at, const void* bytes, std::uint32_t n) {
  MakeOwn();
  if (n == 0) return;
  const std::uint64_t total = static_cast<std::uint64_t>(m_length) + n;
  if (total > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  const auto* source = static_cast<const std::uint8_t*>(bytes);
  const std::uint32_t tail = m_length - at;
  if (!m_data || static_cast<std::uint32_t>(m_capacity) < total) {
    // The new block is filled before the old one goes, so the source may lie in the old one.
    std::int32_t capacity = 0;
    auto block = NewBlock(total, capacity);
    if (at > 0) std::memcpy(block.get(), m_data.get(), at);
    std::memcpy(block.get() + at, source, n);
    if (tail > 0) std::memcpy(block.get() + at + n, m_data.get() + at, tail);
    m_data = std::move(block);
    m_capacity = capacity;
  } else {
    // A source inside the bytes that move up moves with them.
    if (PointsInto(source, m_data.get() + at, tail)) source += n;
    std::memmove(m_data.get() + at + n, m_data.get() + at, tail);
    std::memmove(m_data.get() + at, source, n);
  }
  m_length = static_cast<std::uint32_t>(total);
}

void CByteBuffer::RemoveFront(std::uint32_t n) {
  if (n > m_length) return;
  if (m_attached) {
    // Dropping bytes from a view needs no copy.
    m_attached += n;
  } else if (n < m_length) {
    std::memmove(m_data.get(), m_data.get() + n, m_length - n);
  }
  m_length -= n;
}

void CByteBuffer::SetLength(std::uint32_t n) {
  if (n == 0) {
    m_attached = nullptr;
    if (m_data && m_capacity >= kReleaseOnEmpty) {
      m_data.reset();
      m_capacity = kInitialCapacity;
    }
    m_length = 0;
    return;
  }
  MakeOwn();
  if (!m_data || static_cast<std::uint32_t>(m_capacity) < n) {
    const std::uint32_t kept = m_length;
    std::uint8_t* block = Resize(n, true);
    if (n > kept) std::memset(block + kept, 0, n - kept);
    return;
  }
  m_length = n;
}

}  // namespace KORVAN::VCM
