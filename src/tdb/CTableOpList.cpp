/*
 * Gathers table operations so that repeated changes to one record can reach the log as one entry.
 * AddOperation merges into a pending match, else fills a free entry, else grows the list up to its
 * limit; after a false result the caller runs WriteHalf and tries again. Freed entries stay in the
 * vector for reuse, so it never shrinks.
 */
#include "tdb/CTableOpList.h"

#include <algorithm>

namespace KORVAN::TDB {

std::string CTableOpList::ShortName(const std::string& name) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // A byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80 && characters++ == kNameCharacters) {
      // Reached at the first byte of character 18, so no sequence is cut: 17 two-byte characters
      // give i = 34.
      return name.substr(0, i);
    }
  }
  return name;
}

// The empty name marks the entry free; key and data keep their old bytes until fill overwrites
// them.
void CTableOpList::Free(TableOpEntry& entry) {
  entry.tableName.clear();
  entry.type = 0;
  entry.hits = 0;
  entry.flag = 0;
}

bool CTableOpList::AddOperation(const std::string& tableName, std::uint32_t type,
                                std::uint8_t flag, const VCM::CRecordBuffer& key,
                                const VCM::CRecordBuffer& data) {
  const std::string name = ShortName(tableName);
  for (auto& entry : m_entries) {
    if (entry->IsFree() || entry->tableName != name) continue;
    // Matches: the same bytes, or either key empty.
    if (!(entry->key.Matches(key) || entry->key.GetLength() == 0 || key.GetLength() == 0)) {
      continue;
    }
    // An update (18) merged into a pending add leaves it at 17.
    if (type == 17) entry->type = 17;
    entry->data.SetData(data.GetData(), data.GetLength());
    ++entry->hits;
    return true;
  }
  const auto fill = [&](TableOpEntry& entry) {
    entry.tableName = name;
    entry.type = type;
    entry.key.SetData(key.GetData(), key.GetLength());
    entry.data.SetData(data.GetData(), data.GetLength());
    entry.hits = 0;
    entry.flag = flag;
  };
  for (auto& entry : m_entries) {
    if (!entry->IsFree()) continue;
    fill(*entry);
    return true;
  }
  if (m_entries.size() >= kMaxEntries) return false;
  m_entries.push_back(std::make_unique<TableOpEntry>());
  fill(*m_entries.back());
  m_appended = true;
  return true;
}

void CTableOpList::WriteHalf(const Writer& write) {
  if (m_appended) {
    std::sort(m_entries.begin(), m_entries.end(),
              [](const auto& a, const auto& b) { return a->hits < b->hits; });
    m_appended = false;
  }
  // With 16 entries, indexes 8 to 15 are handed on.
  for (std::size_t i = m_entries.size() / 2; i < m_entries.size(); ++i) {
    TableOpEntry& entry = *m_entries[i];
    if (entry.IsFree()) continue;
    // Freed only after write returns, so the entry stays pending if write throws.
    write(entry);
    Free(entry);
  }
}

void CTableOpList::WriteAll(const Writer& write) {
  for (auto& entry : m_entries) {
    if (entry->IsFree()) continue;
    write(*entry);
    Free(*entry);
  }
}

std::size_t CTableOpList::GetPendingCount() const {
  return static_cast<std::size_t>(std::count_if(
      m_entries.begin(), m_entries.end(), [](const auto& entry) { return !entry->IsFree(); }));
}

}  // namespace KORVAN::TDB
