/*
 * Edits and searches a name-to-id listing held as an entry array beside its serialised bytes.
 * Removal parses pending bytes first and marks the array modified; Find calls Prepare because its
 * binary search needs entries in case-blind name order.
 */
#include "vcm/CDirectoryData.h"

#include <algorithm>

#include "vcm/Endian.h"

namespace KORVAN::VCM {

std::size_t TDirectoryEntry::ReadHead(const std::uint8_t* p) {
  Id = Load32BE(p + kIdOffset);
  return 0;
}

void TDirectoryEntry::WriteHead(std::uint8_t* p) const { Store32BE(p + kIdOffset, Id); }

void CDirectoryData::Add(std::string_view name, std::uint32_t id) {
  TDirectoryEntry entry;
  entry.Id = id;
  AddEntry(name, entry);
}

void CDirectoryData::Remove(std::uint32_t id) {
  ParseIfNeeded();
  for (std::int32_t i = 0; i < m_entries.GetCount(); ++i) {
    if (m_entries[i].Id != id) continue;
    m_entries.RemoveAt(i);
    m_modified = true;
    return;
  }
}

void CDirectoryData::Clear() {
  m_bytes.clear();
  m_entries.RemoveAll(false);
  m_pool.Reset();
  // The bytes are gone, so nothing is left to parse.
  m_needsParse = false;
  m_modified = true;
}

bool CDirectoryData::Find(std::string_view name, std::uint32_t& id) {
  Prepare();
  const auto* begin = m_entries.begin();
  const auto* end = m_entries.end();
  const auto* at =
      std::lower_bound(begin, end, name, [](const TDirectoryEntry& e, std::string_view n) {
        return CompareNoCase(e.Name.GetView(), n) < 0;
      });
  // lower_bound gives the first name not below the one sought: with A and b stored, both B and aa
  // land on b, and only B matches.
  if (at == end || CompareNoCase(at->Name.GetView(), name) != 0) return false;
  id = at->Id;
  return true;
}

bool CDirectoryData::GetNext(std::uint32_t& position, std::string& name, std::uint32_t& id) {
  const TDirectoryEntry* entry = NextEntry(position);
  if (entry == nullptr) return false;
  name.assign(entry->Name.GetView());
  id = entry->Id;
  return true;
}

}  // namespace KORVAN::VCM
