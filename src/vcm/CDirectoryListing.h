#pragma once
// CDirectoryListing<TEntry>: the machinery CDirectoryData and CDirectoryData2 share. A listing
// is held in two forms at once, the serialised bytes (stored in records, sent in messages) and
// an array of entries for lookups; each is rebuilt from the other only when needed.
//
// States:
//   bytes current, entries stale (m_needsParse)  -- SetData, assignment
//   both current                                 -- Parse, Serialise
//   entries current, bytes stale (m_modified)    -- Add, Remove, Clear
// Invariant: m_needsParse and m_modified are never both set.
//
// Records follow each other without gaps, in name order (CompareNoCase; names that differ only
// in case are equal for lookups). TEntry supplies the record layout: kHeadSize fixed bytes
// whose last is the name length n, then n bytes of UTF-8 name, then a trailer whose size
// ReadHead reports (the writer always writes kTrailerSize bytes). A record that would reach
// past the end of the bytes ends the walk; a name that is not valid UTF-8 throws
// EFilePathEncodingError. Names longer than 255 bytes cannot be stored and are refused by Add.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vcm/CArray.h"
#include "vcm/CDirectoryDataCmn.h"
#include "vcm/CStringPool.h"
#include "vcm/Exceptions.h"
#include "vcm/Utf8.h"

namespace KORVAN::VCM {

template <typename TEntry>
class CDirectoryListing : public CDirectoryDataCmn {
 public:
  // The length byte bounds every stored name.
  static constexpr std::size_t kMaxNameBytes = 255;
  static constexpr std::size_t kPoolCapacity = 8192;

  void SetData(const void* bytes, std::uint32_t n) override {
    CDirectoryDataCmn::SetData(bytes, n);
    m_needsParse = true;
    m_modified = false;
  }
  const std::uint8_t* GetData() override {
    if (m_modified) Serialise();
    return Bytes();
  }
  std::uint32_t GetLength() override {
    if (m_modified) Serialise();
    return ByteCount();
  }

  // 1 when there are entries, else 0.
  std::uint32_t GetFirst() {
    Prepare();
    return m_entries.GetCount() > 0 ? 1 : 0;
  }

 protected:
  CDirectoryListing() : m_pool(kPoolCapacity) {}
  CDirectoryListing(const CDirectoryListing& other) : CDirectoryListing() { *this = other; }
  // Takes the other's bytes (serialised first when its entries changed); the entries are
  // rebuilt from them when next needed.
  CDirectoryListing& operator=(const CDirectoryListing& other) {
    if (this == &other) return *this;
    std::vector<std::uint8_t> bytes;
    if (other.m_modified)
      other.Encode(bytes);
    else
      bytes = other.m_bytes;
    m_bytes.swap(bytes);
    m_entries.RemoveAll(false);
    m_pool.Reset();
    m_needsParse = true;
    m_modified = false;
    return *this;
  }

  // Stores a name (checked: valid UTF-8, at most kMaxNameBytes bytes) and appends the entry.
  void AddEntry(std::string_view name, TEntry entry) {
    if (name.size() > kMaxNameBytes || !IsValidUtf8(name)) throw EFilePathEncodingError();
    ParseIfNeeded();
    entry.Name = m_pool.AddString(name);
    m_entries.Add(entry);
    m_modified = true;
  }

  // The entry at a 1-based position, advancing the position (0 after the last entry); null
  // with the position set to 0 when it is outside the entries.
  const TEntry* NextEntry(std::uint32_t& position) {
    Prepare();
    const auto count = static_cast<std::uint32_t>(m_entries.GetCount());
    if (position == 0 || position > count) {
      position = 0;
      return nullptr;
    }
    const TEntry* entry = &m_entries[static_cast<std::int32_t>(position - 1)];
    position = position < count ? position + 1 : 0;
    return entry;
  }

  void ParseIfNeeded() {
    if (m_needsParse) Parse();
  }
  // Parses when needed and sorts when unsorted.
  void Prepare() {
    ParseIfNeeded();
    if (m_entries.IsUnsorted()) m_entries.Sort(NameLess);
  }

  static bool NameLess(const TEntry& a, const TEntry& b) {
    return CompareNoCase(a.Name.GetView(), b.Name.GetView()) < 0;
  }

  CStringPool m_pool;
  CArray<TEntry> m_entries;
  bool m_needsParse = false;
  bool m_modified = false;

 private:
  void Parse() {
    m_entries.RemoveAll(false);
    m_pool.Reset();
    const std::uint8_t* p = Bytes();
    const std::uint8_t* const end = p + ByteCount();
    bool ordered = true;
    while (static_cast<std::size_t>(end - p) >= TEntry::kHeadSize) {
      TEntry entry;
      const std::size_t trailer = entry.ReadHead(p);
      const std::size_t n = p[TEntry::kNameLengthOffset];
      if (static_cast<std::size_t>(end - p) - TEntry::kHeadSize < n + trailer) break;
      const std::string_view name(reinterpret_cast<const char*>(p + TEntry::kHeadSize), n);
      if (!IsValidUtf8(name)) throw EFilePathEncodingError();
      if (trailer > 0) entry.ReadTrailer(p + TEntry::kHeadSize + n);
      entry.Name = m_pool.AddString(name);
      // Stored listings are in name order, but bytes from elsewhere (another system's case
      // order, damage) may not be; such a listing is sorted before its first lookup.
      if (ordered && !m_entries.IsEmpty() && NameLess(entry, m_entries[m_entries.GetCount() - 1]))
        ordered = false;
      m_entries.Add(entry);
      p += TEntry::kHeadSize + n + trailer;
    }
    if (ordered)
      m_entries.MarkSorted();
    else
      m_entries.MarkUnsorted();
    m_needsParse = false;
    m_modified = false;
  }

  void Serialise() {
    if (m_entries.IsUnsorted()) m_entries.Sort(NameLess);
    std::vector<std::uint8_t> bytes;
    Encode(bytes);
    m_bytes.swap(bytes);
    m_modified = false;
  }

  // Writes the records of the entries in name order.
  void Encode(std::vector<std::uint8_t>& out) const {
    std::vector<const TEntry*> order;
    order.reserve(static_cast<std::size_t>(m_entries.GetCount()));
    for (const TEntry& entry : m_entries) order.push_back(&entry);
    if (m_entries.IsUnsorted())
      StableSortAfterOrderedPrefix(
          order.begin(), order.end(),
          [](const TEntry* a, const TEntry* b) { return NameLess(*a, *b); });
    out.clear();
    out.reserve(kInitialCapacity);
    for (const TEntry* entry : order) {
      const std::string_view name = entry->Name.GetView();
      // Add has checked both; a length byte that does not match its name is never written.
      if (name.size() > kMaxNameBytes || !IsValidUtf8(name)) throw EFilePathEncodingError();
      const std::size_t at = out.size();
      out.resize(at + TEntry::kHeadSize + name.size() + TEntry::kTrailerSize);
      std::uint8_t* p = out.data() + at;
      entry->WriteHead(p);
      p[TEntry::kNameLengthOffset] = static_cast<std::uint8_t>(name.size());
      if (!name.empty()) std::memcpy(p + TEntry::kHeadSize, name.data(), name.size());
      entry->WriteTrailer(p + TEntry::kHeadSize + name.size());
    }
  }
};

}  // namespace KORVAN::VCM
