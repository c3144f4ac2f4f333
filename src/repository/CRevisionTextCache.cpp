#include "repository/CRevisionTextCache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

namespace KORVAN::VSM {

namespace {

// A text above this share of the capacity is not kept (CRevisionTextCache.h).
constexpr std::size_t kLargestTextShare = 3;

}  // namespace

CRevisionTextCache::CRevisionTextCache(std::size_t capacity, std::size_t chunkSize,
                                       bool countEntries)
    : m_capacity(capacity),
      m_chunkSize(std::max<std::size_t>(chunkSize, 1)),
      m_countEntries(countEntries) {}

CRevisionTextCache::~CRevisionTextCache() {
  for (auto& [key, text] : m_entries)
    for (std::uint8_t* chunk : text.Chunks) delete[] chunk;
  for (std::uint8_t* chunk : m_freeChunks) delete[] chunk;
}

bool CRevisionTextCache::Keeps(std::uint32_t requested, std::uint32_t revision) {
  if (revision <= requested) return false;
  const std::uint64_t above = revision - requested;
  // Level by level: within kSpan steps of the level's spacing above the revision requested,
  // every text on that spacing.
  for (std::uint64_t spacing = 1; spacing <= above; spacing *= kSpan)
    if (above % spacing == 0 && above <= kSpan * spacing) return true;
  return false;
}

void CRevisionTextCache::Touch(const Key& key) {
  const Chain chain = ChainOf(key);
  if (const auto place = m_chainPlaces.find(chain); place != m_chainPlaces.end()) {
    m_chains.splice(m_chains.begin(), m_chains, place->second);
    return;
  }
  m_chains.push_front(chain);
  m_chainPlaces.emplace(chain, m_chains.begin());
}

void CRevisionTextCache::Erase(Entries::iterator entry) {
  const Key key = entry->first;
  m_bytes -= CountedBytes(entry->second.Chunks.size());
  m_freeChunks.insert(m_freeChunks.end(), entry->second.Chunks.begin(), entry->second.Chunks.end());
  // A chain without texts leaves the order. Its texts lie together: it has others when a
  // neighbour of the one erased is of the chain.
  const auto next = m_entries.erase(entry);
  if (next != m_entries.end() && ChainOf(next->first) == ChainOf(key)) return;
  if (next != m_entries.begin() && ChainOf(std::prev(next)->first) == ChainOf(key)) return;
  if (const auto place = m_chainPlaces.find(ChainOf(key)); place != m_chainPlaces.end()) {
    m_chains.erase(place->second);
    m_chainPlaces.erase(place);
  }
}

void CRevisionTextCache::EvictOne() {
  const Chain chain = m_chains.back();
  // A chain the spill took leaves the room whole; else (no spill, or one that takes no more)
  // its newest text is dropped.
  if (m_spill && !m_spillFailed && SpillChain(chain)) return;
  const auto file = static_cast<std::uint32_t>(chain >> 32);
  const auto stream = static_cast<std::uint32_t>(chain);
  // The chain's newest text: the last of its keys.
  auto newest = m_entries.upper_bound({file, stream, std::numeric_limits<std::uint32_t>::max()});
  Erase(std::prev(newest));
}

void CRevisionTextCache::Put(const Key& key, const std::uint8_t* data, std::size_t length) {
  if (auto found = m_entries.find(key); found != m_entries.end()) Erase(found);
  // The room's text is the one to take: the spill's, when there is one, is no more needed.
  if (!m_runs.empty()) FromSpill(key, nullptr, true);
  if (length > m_capacity / kLargestTextShare) return;
  const std::size_t chunks = ChunksFor(length);
  const std::size_t bytes = CountedBytes(chunks);
  while (m_bytes + bytes > m_capacity && !m_entries.empty()) EvictOne();
  // A room smaller than one chunk keeps no text that needs one.
  if (m_bytes + bytes > m_capacity) return;
  // Every chunk in use counts in m_bytes, so a new one is taken only while the capacity's
  // worth have not all been taken yet.
  if (m_freeChunks.size() < chunks) {
    // Both lists get room for every chunk there will be first (growing as vectors do), so that
    // the pushes below cannot fail, and neither can giving a text's chunks back in Erase.
    const std::size_t total = m_heldChunks + chunks - m_freeChunks.size();
    if (total > m_freeChunks.capacity())
      m_freeChunks.reserve(std::max(total, 2 * m_freeChunks.capacity()));
    while (m_freeChunks.size() < chunks) {
      m_freeChunks.push_back(new std::uint8_t[m_chunkSize]);
      ++m_heldChunks;
    }
  }
  // The entry stands before any chunk leaves the stock: an allocation that fails on the way
  // loses no chunk.
  TText text;
  text.Length = length;
  text.Chunks.reserve(chunks);
  TText& kept = m_entries.emplace(key, std::move(text)).first->second;
  for (std::size_t i = 0; i < chunks; ++i) {
    std::uint8_t* chunk = m_freeChunks.back();
    m_freeChunks.pop_back();
    const std::size_t offset = i * m_chunkSize;
    std::memcpy(chunk, data + offset, std::min(m_chunkSize, length - offset));
    kept.Chunks.push_back(chunk);
  }
  m_bytes += bytes;
  Touch(key);
}

bool CRevisionTextCache::CopyOut(const TText& kept, Platform::CHeapBuffer& text) const {
  // At least one byte of room, so that an empty text has a block as every other.
  if (text.Reserve(kept.Length == 0 ? 1 : kept.Length) == nullptr) return false;
  for (std::size_t i = 0; i < kept.Chunks.size(); ++i) {
    const std::size_t offset = i * m_chunkSize;
    std::memcpy(text.GetData() + offset, kept.Chunks[i],
                std::min(m_chunkSize, kept.Length - offset));
  }
  text.SetLength(kept.Length);
  return true;
}

CRevisionTextCache::Entries::iterator CRevisionTextCache::Find(const Key& key) {
  // Most reads find no text of their chain at all: a hash lookup tells, without the walk down
  // the ordered entries.
  if (m_chainPlaces.find(ChainOf(key)) == m_chainPlaces.end()) return m_entries.end();
  return m_entries.find(key);
}

void CRevisionTextCache::CopyEntry(Entries::iterator entry, Platform::CHeapBuffer& text) {
  if (!CopyOut(entry->second, text)) throw std::bad_alloc();
  Touch(entry->first);
}

bool CRevisionTextCache::Copy(const Key& key, Platform::CHeapBuffer& text) {
  const auto found = Find(key);
  if (found == m_entries.end()) return !m_runs.empty() && FromSpill(key, &text, false);
  CopyEntry(found, text);
  return true;
}

bool CRevisionTextCache::Take(const Key& key, Platform::CHeapBuffer& text) {
  const auto found = Find(key);
  if (found == m_entries.end()) return !m_runs.empty() && FromSpill(key, &text, true);
  CopyEntry(found, text);
  Erase(found);
  return true;
}

// ---- spill ----------------------------------------------------------------------------------

void CRevisionTextCache::SetSpill(std::unique_ptr<Platform::CSpillFile> spill,
                                  std::uint64_t limit) {
  while (!m_runs.empty()) FreeRun(m_runs.begin());
  m_spill = std::move(spill);
  m_spillLimit = limit;
  m_spillEnd = 0;
  m_spillFailed = false;
  m_freeRuns.clear();
}

bool CRevisionTextCache::AllocateRun(std::size_t bytes, std::uint64_t& offset,
                                     std::uint8_t& sizeClass) {
  sizeClass = 0;
  while (ClassSize(sizeClass) < bytes) ++sizeClass;
  if (sizeClass < m_freeRuns.size() && !m_freeRuns[sizeClass].empty()) {
    offset = m_freeRuns[sizeClass].back();
    m_freeRuns[sizeClass].pop_back();
    return true;
  }
  const std::uint64_t size = ClassSize(sizeClass);
  if (m_spillEnd > m_spillLimit || size > m_spillLimit - m_spillEnd) return false;
  if (sizeClass >= m_freeRuns.size()) m_freeRuns.resize(sizeClass + 1);
  offset = m_spillEnd;
  m_spillEnd += size;
  return true;
}

void CRevisionTextCache::TrimChunks() {
  while (!m_freeChunks.empty() && m_bytes + m_freeChunks.size() * m_chunkSize > m_capacity) {
    delete[] m_freeChunks.back();
    m_freeChunks.pop_back();
    --m_heldChunks;
  }
}

void CRevisionTextCache::FreeRun(Runs::iterator run) {
  // First what may fail (an allocation): the run stays as it was then.
  m_freeRuns[run->second.SizeClass].push_back(run->second.Offset);
  m_spilledTexts -= static_cast<std::size_t>(std::popcount(run->second.Live));
  if (m_countEntries) m_bytes -= RunEntryBytes();
  m_runs.erase(run);
}

bool CRevisionTextCache::SpillChain(Chain chain) {
  const auto file = static_cast<std::uint32_t>(chain >> 32);
  const auto stream = static_cast<std::uint32_t>(chain);
  auto first = m_entries.lower_bound({file, stream, 0});
  const auto end = m_entries.upper_bound({file, stream, std::numeric_limits<std::uint32_t>::max()});
  // Runs of at most kMostRunTexts texts and kMostRunBytes bytes, a larger text alone.
  while (first != end) {
    auto last = first;
    std::size_t count = 0;
    std::size_t bytes = 0;
    while (last != end && count < kMostRunTexts) {
      const std::size_t more = 8 + last->second.Length;
      if (count > 0 && bytes + more > kMostRunBytes) break;
      bytes += more;
      ++count;
      ++last;
    }
    // The entries written leave the room (Erase may take the chain out of the order with the
    // last of them).
    const auto next = last;
    if (!WriteRun(chain, first, last, bytes)) return false;
    for (auto entry = first; entry != next;) Erase(entry++);
    TrimChunks();
    first = next;
  }
  return true;
}

bool CRevisionTextCache::WriteRun(Chain chain, Entries::iterator first, Entries::iterator last,
                                  std::size_t bytes) {
  TRun run;
  if (!AllocateRun(bytes, run.Offset, run.SizeClass)) return false;
  std::array<std::uint32_t, 2 * kMostRunTexts> table{};
  run.Low = first->first[2];
  for (auto entry = first; entry != last; ++entry) {
    table[2 * run.Count] = entry->first[2];
    table[2 * run.Count + 1] = static_cast<std::uint32_t>(entry->second.Length);
    run.High = entry->first[2];
    ++run.Count;
  }
  run.Live = run.Count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << run.Count) - 1;
  run.Bytes = static_cast<std::uint32_t>(bytes);
  // The table, then the chunks of every text, written in pieces of a bounded list.
  constexpr std::size_t kPieces = 256;
  std::array<Platform::CSpillFile::TPiece, kPieces> pieces;
  std::size_t count = 0;
  std::uint64_t at = run.Offset;
  bool written = true;
  const auto add = [&](const void* data, std::size_t size) {
    if (count == kPieces) {
      written = written && m_spill->WriteAt(at, pieces);
      for (const auto& piece : pieces) at += piece.Size;
      count = 0;
    }
    pieces[count++] = {data, size};
  };
  add(table.data(), 8 * std::size_t{run.Count});
  for (auto entry = first; entry != last; ++entry) {
    const TText& text = entry->second;
    for (std::size_t i = 0; i < text.Chunks.size(); ++i)
      add(text.Chunks[i], std::min(m_chunkSize, text.Length - i * m_chunkSize));
  }
  written = written && m_spill->WriteAt(at, std::span(pieces.data(), count));
  if (!written) {
    // Nothing more is written: a full disk would refuse every run after this one too.
    m_spillFailed = true;
    m_freeRuns[run.SizeClass].push_back(run.Offset);
    return false;
  }
  m_runs.emplace(chain, run);
  m_spilledTexts += run.Count;
  if (m_countEntries) m_bytes += RunEntryBytes();
  return true;
}

bool CRevisionTextCache::FromSpill(const Key& key, Platform::CHeapBuffer* text, bool take) {
  const auto [begin, end] = m_runs.equal_range(ChainOf(key));
  for (auto run = begin; run != end; ++run) {
    TRun& found = run->second;
    if (key[2] < found.Low || key[2] > found.High) continue;
    // Through the map of the file when one can be made, the bytes copied straight out of it;
    // else a small run is read whole at once, table and texts, and of a larger one the table,
    // then the text.
    const std::uint8_t* mapped = m_spill->MappedAt(found.Offset, found.Bytes);
    std::array<std::uint8_t, kWholeRunRead> whole;
    const bool small = mapped == nullptr && found.Bytes <= whole.size();
    std::array<std::uint32_t, 2 * kMostRunTexts> table;
    const std::size_t tableBytes = 8 * std::size_t{found.Count};
    if (mapped == nullptr && (small ? !m_spill->ReadAt(found.Offset, whole.data(), found.Bytes)
                                    : !m_spill->ReadAt(found.Offset, table.data(), tableBytes))) {
      // A spill that cannot be read back serves nothing more from this run: rebuilt instead.
      FreeRun(run);
      return false;
    }
    const std::uint8_t* const bytes = mapped != nullptr ? mapped : small ? whole.data() : nullptr;
    if (bytes != nullptr) std::memcpy(table.data(), bytes, tableBytes);
    std::uint64_t at = tableBytes;
    std::size_t i = 0;
    for (; i < found.Count && table[2 * i] != key[2]; ++i) at += table[2 * i + 1];
    if (i == found.Count) continue;
    const std::uint64_t bit = std::uint64_t{1} << i;
    // Taken already: a later run of the chain may hold it again.
    if ((found.Live & bit) == 0) continue;
    if (text != nullptr) {
      const std::size_t length = table[2 * i + 1];
      // The table is the run's own, but what a read gave back is not trusted beyond the run.
      if (at > found.Bytes || length > found.Bytes - at) {
        FreeRun(run);
        return false;
      }
      if (text->Reserve(length == 0 ? 1 : length) == nullptr) throw std::bad_alloc();
      if (bytes != nullptr) {
        if (length > 0) std::memcpy(text->GetData(), bytes + at, length);
      } else if (length > 0 && !m_spill->ReadAt(found.Offset + at, text->GetData(), length)) {
        text->SetLength(0);
        FreeRun(run);
        return false;
      }
      text->SetLength(length);
    }
    if (take) {
      found.Live &= ~bit;
      --m_spilledTexts;
      if (found.Live == 0) FreeRun(run);
    }
    return true;
  }
  return false;
}

void CRevisionTextCache::NoteDeltaRevisions(const Key& first, std::uint32_t last) {
  if (last < first[2]) return;
  const Chain chain = ChainOf(first);
  std::uint32_t low = first[2];
  std::uint32_t high = last;
  const auto noted = m_deltaRevisions.find(chain);
  if (noted != m_deltaRevisions.end()) {
    const auto notedLow = static_cast<std::uint32_t>(noted->second >> 32);
    const auto notedHigh = static_cast<std::uint32_t>(noted->second);
    // Joined when they meet or touch (computed in 64 bits: no wrap at the ends of the range).
    if (std::uint64_t{low} <= std::uint64_t{notedHigh} + 1 &&
        std::uint64_t{notedLow} <= std::uint64_t{high} + 1) {
      low = std::min(low, notedLow);
      high = std::max(high, notedHigh);
    }
  } else if (m_deltaRevisions.size() >= kNotedChains) {
    m_deltaRevisions.clear();
  }
  m_deltaRevisions[chain] = (std::uint64_t{low} << 32) | high;
}

bool CRevisionTextCache::IsDeltaRevision(const Key& key) const {
  const auto noted = m_deltaRevisions.find(ChainOf(key));
  if (noted == m_deltaRevisions.end()) return false;
  return key[2] >= static_cast<std::uint32_t>(noted->second >> 32) &&
         key[2] <= static_cast<std::uint32_t>(noted->second);
}

}  // namespace KORVAN::VSM
