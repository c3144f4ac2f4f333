#include "repository/CRevisionTextCache.h"

#include <cstring>
#include <new>

namespace KORVAN::VSM {

void CRevisionTextCache::Erase(std::map<Key, Entry>::iterator entry) {
  m_bytes -= entry->second.Bytes.size();
  m_byAge.erase(entry->second.Age);
  m_entries.erase(entry);
}

void CRevisionTextCache::Put(const Key& key, const std::uint8_t* data, std::size_t length) {
  if (auto found = m_entries.find(key); found != m_entries.end()) Erase(found);
  if (length > m_capacity / 8) return;
  while (m_bytes + length > m_capacity && !m_byAge.empty())
    Erase(m_entries.find(m_byAge.begin()->second));
  Entry& entry = m_entries[key];
  entry.Bytes.assign(data, data + length);
  entry.Age = ++m_clock;
  m_byAge.emplace(entry.Age, key);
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
