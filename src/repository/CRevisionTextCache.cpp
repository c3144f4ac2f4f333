#include "repository/CRevisionTextCache.h"

#include <cstring>
#include <iterator>
#include <new>

namespace KORVAN::VSM {

std::size_t CRevisionTextCache::KeyHash::operator()(const Key& key) const noexcept {
  // The file id in the high half, stream and revision mixed into the low half.
  const std::uint64_t value =
      (std::uint64_t{key[0]} << 32) ^ (std::uint64_t{key[1]} << 20) ^ key[2];
  return static_cast<std::size_t>(value * 0x9E3779B97F4A7C15ULL >> 16);
}

void CRevisionTextCache::Erase(Entries::iterator entry) {
  m_bytes -= entry->second.Bytes.size();
  m_order.erase(entry->second.Place);
  m_entries.erase(entry);
}

void CRevisionTextCache::Put(const Key& key, const std::uint8_t* data, std::size_t length) {
  if (auto found = m_entries.find(key); found != m_entries.end()) Erase(found);
  if (length > m_capacity / 8) return;
  while (m_bytes + length > m_capacity && !m_order.empty()) Erase(m_entries.find(m_order.front()));
  m_order.push_back(key);
  Entry& entry = m_entries[key];
  entry.Bytes.assign(data, data + length);
  entry.Place = std::prev(m_order.end());
  m_bytes += length;
}

bool CRevisionTextCache::Take(const Key& key, Platform::CHeapBuffer& text) {
  const auto found = m_entries.find(key);
  if (found == m_entries.end()) return false;
  const std::vector<std::uint8_t>& bytes = found->second.Bytes;
  // At least one byte of room, so that an empty text has a block as every other.
  if (text.Reserve(bytes.empty() ? 1 : bytes.size()) == nullptr) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(text.GetData(), bytes.data(), bytes.size());
  text.SetLength(bytes.size());
  Erase(found);
  return true;
}

}  // namespace KORVAN::VSM
