#include "vcm/CStringPool.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace KORVAN::VCM {

std::string_view TPooledString::GetView() const {
  return pool == nullptr ? std::string_view() : pool->GetText(offset, length);
}

TPooledString CStringPool::AddText(const char* text) {
  return AddString(text == nullptr ? std::string_view() : std::string_view(text));
}

TPooledString CStringPool::AddString(std::string_view text) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (text.size() > kMax - m_used - 1) throw std::bad_alloc();
  const std::size_t needed = m_used + text.size() + 1;
  if (!m_data || m_capacity < needed) {
    // Doubling; a pool created with capacity 0 starts at what the first text needs.
    std::size_t capacity = m_capacity == 0 ? needed : m_capacity;
    while (capacity < needed) capacity = capacity > kMax / 2 ? needed : capacity * 2;
    std::unique_ptr<char[]> block(new char[capacity]);
    if (m_used > 0) std::memcpy(block.get(), m_data.get(), m_used);
    m_data = std::move(block);
    m_capacity = capacity;
  }
  TPooledString ref{this, m_used, text.size()};
  if (!text.empty()) std::memcpy(m_data.get() + m_used, text.data(), text.size());
  m_data[m_used + text.size()] = '\0';
  m_used = needed;
  return ref;
}

std::string_view CStringPool::GetText(std::size_t offset, std::size_t length) const {
  // A reference kept past a Reset, or from another pool, is a bug in the caller.
  if (offset > m_used || length >= m_used - offset) std::abort();
  return std::string_view(m_data.get() + offset, length);
}

}  // namespace KORVAN::VCM
