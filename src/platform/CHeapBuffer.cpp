#include "platform/CHeapBuffer.h"

#include <utility>

namespace KORVAN::Platform {

std::uint8_t* CHeapBuffer::Reserve(std::size_t n) {
  if (n <= m_capacity) return m_data;
  std::size_t capacity = m_capacity < 64 ? 64 : m_capacity;
  while (capacity < n) capacity = capacity > SIZE_MAX / 2 ? n : capacity * 2;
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
