#include "platform/CHeapBuffer.h"

#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace KORVAN::Platform {

namespace {
// The huge page size of x86-64 and of ARM64 with 4 KiB pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

std::uint8_t* CHeapBuffer::Reserve(std::size_t n) {
  if (n <= m_capacity) return m_data;
  std::size_t capacity = m_capacity < 64 ? 64 : m_capacity;
  while (capacity < n) capacity = capacity > SIZE_MAX / 2 ? n : capacity * 2;
  if (capacity >= kHugePage && capacity <= SIZE_MAX - kHugePage) {
    capacity = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, capacity) != 0) return nullptr;
    // Advice only: without huge pages (or with them switched off) the block is an ordinary one.
    (void)madvise(block, capacity, MADV_HUGEPAGE);
    if (m_length > 0) std::memcpy(block, m_data, m_length);
    std::free(m_data);
    m_data = static_cast<std::uint8_t*>(block);
    m_capacity = capacity;
    return m_data;
  }
  // realloc moves a large block without copying it page by page and keeps the bytes in front.
  auto* grown = static_cast<std::uint8_t*>(std::realloc(m_data, capacity));
  if (grown == nullptr) return nullptr;
  m_data = grown;
  m_capacity = capacity;
  return m_data;
}

void CHeapBuffer::SetLength(std::size_t n) {
  // A length beyond the block is a bug in the caller: it would hand out bytes nobody owns.
  if (n > m_capacity) std::abort();
  m_length = n;
}

std::uint8_t* CHeapBuffer::Release() {
  if (Reserve(1) == nullptr) return nullptr;
  std::uint8_t* block = std::exchange(m_data, nullptr);
  m_length = 0;
  m_capacity = 0;
  return block;
}

void CHeapBuffer::Swap(CHeapBuffer& other) noexcept {
  std::swap(m_data, other.m_data);
  std::swap(m_length, other.m_length);
  std::swap(m_capacity, other.m_capacity);
}

}  // namespace KORVAN::Platform
