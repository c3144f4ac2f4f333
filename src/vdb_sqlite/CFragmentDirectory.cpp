#include "vdb_sqlite/CFragmentDirectory.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace KORVAN::VDB {

std::uint64_t CFragmentDirectory::PrefixOf(const std::uint8_t* sha256) {
  // Big-endian: the prefixes sort as the hashes do.
  std::uint64_t prefix = 0;
  for (int i = 0; i < 8; ++i) prefix = (prefix << 8) | sha256[i];
  return prefix;
}

void CFragmentDirectory::Add(const std::uint8_t* sha256, std::int64_t row) {
  if (row < 0 || row > kMaxRow) return;
  const std::uint64_t prefix = PrefixOf(sha256);
  if (!m_entries.empty()) {
    TEntry& last = m_entries.back();
    if (prefix < last.Prefix) return;
    if (prefix == last.Prefix) {
      last.Packed |= kShared;
      return;
    }
  }
  m_entries.push_back({prefix, static_cast<std::uint64_t>(row)});
}

void CFragmentDirectory::Count(const std::uint8_t* sha256, std::int32_t type, std::int64_t refs) {
  TEntry* entry = Lookup(PrefixOf(sha256));
  if (entry == nullptr) return;
  // A second count under the prefix is another hash that shares it.
  if ((entry->Packed & kCounted) != 0) {
    entry->Packed |= kShared;
    return;
  }
  entry->Packed |= kCounted;
  if (refs <= 0 || type < 0 || type > 0xFF) {
    // Counted, so that another hash under the prefix still shows, but never answered.
    entry->Packed |= kShared;
    return;
  }
  entry->Packed |= static_cast<std::uint64_t>(type) << kTypeShift;
}

bool CFragmentDirectory::Answers(const TEntry& entry) {
  return (entry.Packed & kShared) == 0 && (entry.Packed & kCounted) != 0;
}

void CFragmentDirectory::Seal() {
  // An entry that answers nothing has a prefix no kept entry shares: without it, a lookup of
  // that prefix finds nothing, which answers nothing as well.
  std::vector<TEntry> kept;
  kept.reserve(
      static_cast<std::size_t>(std::count_if(m_entries.begin(), m_entries.end(), Answers)));
  std::copy_if(m_entries.begin(), m_entries.end(), std::back_inserter(kept), Answers);
  m_entries = std::move(kept);
}

std::optional<CFragmentDirectory::TPlace> CFragmentDirectory::Find(
    const std::uint8_t* sha256) const {
  const TEntry* entry = Lookup(PrefixOf(sha256));
  if (entry == nullptr || !Answers(*entry)) return std::nullopt;
  return TPlace{static_cast<std::int64_t>(entry->Packed & kRowMask),
                static_cast<std::int32_t>((entry->Packed >> kTypeShift) & 0xFF)};
}

CFragmentDirectory::TEntry* CFragmentDirectory::Lookup(std::uint64_t prefix) {
  return const_cast<TEntry*>(std::as_const(*this).Lookup(prefix));
}

const CFragmentDirectory::TEntry* CFragmentDirectory::Lookup(std::uint64_t prefix) const {
  const std::size_t count = m_entries.size();
  if (count == 0) return nullptr;
  // Hashes spread evenly over their range: an entry lies close to its prefix's share of the
  // entries. From there the search widens step by step until it holds the place, so that a
  // lookup touches a few neighbouring entries rather than the whole directory's levels.
  const auto guess =
      static_cast<std::size_t>((static_cast<unsigned __int128>(prefix) * count) >> 64);
  std::size_t low = 0;   // entries before it are below the prefix
  std::size_t high = 0;  // the place is before it
  if (m_entries[guess].Prefix < prefix) {
    low = guess + 1;
    std::size_t step = 1;
    while (low + step - 1 < count && m_entries[low + step - 1].Prefix < prefix) {
      low += step;
      step *= 2;
    }
    high = std::min(count, low + step);
  } else {
    high = guess + 1;
    std::size_t step = 1;
    while (high > step && m_entries[high - 1 - step].Prefix >= prefix) {
      high -= step;
      step *= 2;
    }
    low = high > step ? high - step : 0;
  }
  const auto found =
      std::lower_bound(m_entries.begin() + static_cast<std::ptrdiff_t>(low),
                       m_entries.begin() + static_cast<std::ptrdiff_t>(high), prefix,
                       [](const TEntry& entry, std::uint64_t key) { return entry.Prefix < key; });
  if (found == m_entries.end() || found->Prefix != prefix) return nullptr;
  return &*found;
}

}  // namespace KORVAN::VDB
