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
  for (auto& [id, chain] : m_chains)
    for (std::uint8_t* chunk : chain.Chunks) delete[] chunk;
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

std::vector<CRevisionTextCache::TText>::iterator CRevisionTextCache::LowerBound(
    TChain& chain, std::uint32_t revision) {
  return std::lower_bound(chain.Texts.begin(), chain.Texts.end(), revision,
                          [](const TText& text, std::uint32_t r) { return text.Revision < r; });
}

void CRevisionTextCache::LeaveOrder(TChain& chain) {
  if (!chain.InOrder) return;
  (chain.Newer != nullptr ? chain.Newer->Older : m_newest) = chain.Older;
  (chain.Older != nullptr ? chain.Older->Newer : m_oldest) = chain.Newer;
  chain.Newer = chain.Older = nullptr;
  chain.InOrder = false;
}

void CRevisionTextCache::Touch(TChain& chain) {
  if (m_newest == &chain) return;
  LeaveOrder(chain);
  chain.Older = m_newest;
  (m_newest != nullptr ? m_newest->Newer : m_oldest) = &chain;
  m_newest = &chain;
  chain.InOrder = true;
}

template <typename T>
void CRevisionTextCache::Shrink(std::vector<T>& list) {
  // Room for at most twice what it holds: what EntryBytes counts. (An empty list gives its block
  // back without taking one; a smaller block that cannot be had leaves the list as it is rather
  // than fail what let go of its entries.)
  if (2 * list.size() >= list.capacity()) return;
  try {
    std::vector<T>(list.begin(), list.end()).swap(list);
  } catch (const std::bad_alloc&) {
  }
}

void CRevisionTextCache::EraseTexts(Chains::iterator entry, std::size_t first, std::size_t last) {
  if (first == last) return;
  TChain& chain = entry->second;
  const std::size_t firstChunk = chain.Texts[first].FirstChunk;
  const std::size_t lastChunk =
      last < chain.Texts.size() ? chain.Texts[last].FirstChunk : chain.Chunks.size();
  for (std::size_t i = first; i < last; ++i)
    m_bytes -= CountedBytes(ChunksFor(chain.Texts[i].Length));
  m_count -= last - first;
  // Room for every chunk there is was reserved when it was taken (Put): this cannot fail.
  m_freeChunks.insert(m_freeChunks.end(), chain.Chunks.begin() + firstChunk,
                      chain.Chunks.begin() + lastChunk);
  chain.Chunks.erase(chain.Chunks.begin() + firstChunk, chain.Chunks.begin() + lastChunk);
  chain.Texts.erase(chain.Texts.begin() + first, chain.Texts.begin() + last);
  for (std::size_t i = first; i < chain.Texts.size(); ++i)
    chain.Texts[i].FirstChunk -= static_cast<std::uint32_t>(lastChunk - firstChunk);
  Shrink(chain.Texts);
  Shrink(chain.Chunks);
  // A chain without texts leaves the order and the table.
  if (!chain.Texts.empty()) return;
  LeaveOrder(chain);
  m_chains.erase(entry);
}

void CRevisionTextCache::EvictOne() {
  const auto entry = m_chains.find(m_oldest->Id);
  // A chain the spill took leaves the room whole; else (no spill, or one that takes no more)
  // its newest text is dropped.
  if (m_spill && !m_spillFailed && SpillChain(entry)) return;
  const std::size_t count = entry->second.Texts.size();
  EraseTexts(entry, count - 1, count);
}

void CRevisionTextCache::Put(const Key& key, const std::uint8_t* data, std::size_t length) {
  const Chain id = ChainOf(key);
  if (const auto entry = m_chains.find(id); entry != m_chains.end()) {
    const auto at = LowerBound(entry->second, key[2]);
    if (at != entry->second.Texts.end() && at->Revision == key[2]) {
      const auto index = static_cast<std::size_t>(at - entry->second.Texts.begin());
      EraseTexts(entry, index, index + 1);
    }
  }
  // The room's text is the one to take: the spill's, when there is one, is no more needed.
  if (!m_runs.empty()) FromSpill(key, nullptr, true);
  if (length > m_capacity / kLargestTextShare || length > std::numeric_limits<std::uint32_t>::max())
    return;
  const std::size_t chunks = ChunksFor(length);
  const std::size_t bytes = CountedBytes(chunks);
  while (m_bytes + bytes > m_capacity && m_oldest != nullptr) EvictOne();
  // A room smaller than one chunk keeps no text that needs one.
  if (m_bytes + bytes > m_capacity) return;
  // Every chunk in use counts in m_bytes, so a new one is taken only while the capacity's
  // worth have not all been taken yet.
  if (m_freeChunks.size() < chunks) {
    // The stock gets room for every chunk there will be first (growing as vectors do), so that
    // the pushes below cannot fail, and neither can giving a text's chunks back in EraseTexts.
    const std::size_t total = m_heldChunks + chunks - m_freeChunks.size();
    if (total > m_freeChunks.capacity())
      m_freeChunks.reserve(std::max(total, 2 * m_freeChunks.capacity()));
    while (m_freeChunks.size() < chunks) {
      m_freeChunks.push_back(new std::uint8_t[m_chunkSize]);
      ++m_heldChunks;
    }
  }
  // The entry and its place in the lists stand before any chunk leaves the stock: an
  // allocation that fails on the way loses no chunk and leaves no entry behind.
  const auto entry = m_chains.try_emplace(id).first;
  TChain& chain = entry->second;
  chain.Id = id;
  const auto index = static_cast<std::size_t>(LowerBound(chain, key[2]) - chain.Texts.begin());
  const std::size_t firstChunk =
      index < chain.Texts.size() ? chain.Texts[index].FirstChunk : chain.Chunks.size();
  try {
    chain.Chunks.insert(chain.Chunks.begin() + firstChunk, chunks, nullptr);
    try {
      chain.Texts.insert(chain.Texts.begin() + index, {key[2], static_cast<std::uint32_t>(length),
                                                       static_cast<std::uint32_t>(firstChunk)});
    } catch (...) {
      chain.Chunks.erase(chain.Chunks.begin() + firstChunk,
                         chain.Chunks.begin() + firstChunk + chunks);
      throw;
    }
  } catch (...) {
    if (chain.Texts.empty()) m_chains.erase(entry);
    throw;
  }
  for (std::size_t i = index + 1; i < chain.Texts.size(); ++i)
    chain.Texts[i].FirstChunk += static_cast<std::uint32_t>(chunks);
  for (std::size_t i = 0; i < chunks; ++i) {
    std::uint8_t* chunk = m_freeChunks.back();
    m_freeChunks.pop_back();
    const std::size_t offset = i * m_chunkSize;
    std::memcpy(chunk, data + offset, std::min(m_chunkSize, length - offset));
    chain.Chunks[firstChunk + i] = chunk;
  }
  m_bytes += bytes;
  ++m_count;
  Touch(chain);
}

bool CRevisionTextCache::CopyOut(const TChain& chain, const TText& kept,
                                 Platform::CHeapBuffer& text) const {
  // At least one byte of room, so that an empty text has a block as every other.
  if (text.Reserve(kept.Length == 0 ? 1 : kept.Length) == nullptr) return false;
  const std::size_t chunks = ChunksFor(kept.Length);
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t offset = i * m_chunkSize;
    std::memcpy(text.GetData() + offset, chain.Chunks[kept.FirstChunk + i],
                std::min(m_chunkSize, kept.Length - offset));
  }
  text.SetLength(kept.Length);
  return true;
}

bool CRevisionTextCache::Serve(const Key& key, Platform::CHeapBuffer& text, bool take) {
  // Most reads find no text of their chain in the room at all: one hash lookup tells.
  const auto entry = m_chains.find(ChainOf(key));
  if (entry == m_chains.end()) return !m_runs.empty() && FromSpill(key, &text, take);
  TChain& chain = entry->second;
  const auto at = LowerBound(chain, key[2]);
  if (at == chain.Texts.end() || at->Revision != key[2])
    return !m_runs.empty() && FromSpill(key, &text, take);
  if (!CopyOut(chain, *at, text)) throw std::bad_alloc();
  Touch(chain);
  if (take) {
    const auto index = static_cast<std::size_t>(at - chain.Texts.begin());
    EraseTexts(entry, index, index + 1);
  }
  return true;
}

bool CRevisionTextCache::Copy(const Key& key, Platform::CHeapBuffer& text) {
  return Serve(key, text, false);
}

bool CRevisionTextCache::Take(const Key& key, Platform::CHeapBuffer& text) {
  return Serve(key, text, true);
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

bool CRevisionTextCache::SpillChain(Chains::iterator entry) {
  TChain& chain = entry->second;
  const std::size_t count = chain.Texts.size();
  // Runs of at most kMostRunTexts texts and kMostRunBytes bytes, a larger text alone.
  std::size_t first = 0;
  bool all = true;
  while (first < count) {
    std::size_t last = first;
    std::size_t bytes = 0;
    while (last < count && last - first < kMostRunTexts) {
      const std::size_t more = 8 + std::size_t{chain.Texts[last].Length};
      if (last > first && bytes + more > kMostRunBytes) break;
      bytes += more;
      ++last;
    }
    if (!WriteRun(chain, first, last, bytes)) {
      all = false;
      break;
    }
    first = last;
  }
  // The texts written leave the room (with the last of them, the chain leaves the table).
  EraseTexts(entry, 0, first);
  TrimChunks();
  return all;
}

bool CRevisionTextCache::WriteRun(const TChain& chain, std::size_t first, std::size_t last,
                                  std::size_t bytes) {
  TRun run;
  if (!AllocateRun(bytes, run.Offset, run.SizeClass)) return false;
  std::array<std::uint32_t, 2 * kMostRunTexts> table{};
  run.Low = chain.Texts[first].Revision;
  run.High = chain.Texts[last - 1].Revision;
  for (std::size_t i = first; i < last; ++i) {
    table[2 * run.Count] = chain.Texts[i].Revision;
    table[2 * run.Count + 1] = chain.Texts[i].Length;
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
  for (std::size_t t = first; t < last; ++t) {
    const TText& text = chain.Texts[t];
    const std::size_t chunks = ChunksFor(text.Length);
    for (std::size_t i = 0; i < chunks; ++i)
      add(chain.Chunks[text.FirstChunk + i], std::min(m_chunkSize, text.Length - i * m_chunkSize));
  }
  written = written && m_spill->WriteAt(at, std::span(pieces.data(), count));
  if (!written) {
    // Nothing more is written: a full disk would refuse every run after this one too.
    m_spillFailed = true;
    m_freeRuns[run.SizeClass].push_back(run.Offset);
    return false;
  }
  m_runs.emplace(chain.Id, run);
  m_spilledTexts += run.Count;
  if (m_countEntries) m_bytes += RunEntryBytes();
  return true;
}

bool CRevisionTextCache::FromSpill(const Key& key, Platform::CHeapBuffer* text, bool take) {
  const std::uint32_t revision = key[2];
  const auto [begin, end] = m_runs.equal_range(ChainOf(key));
  // A run that cannot serve its texts leaves with them: they are rebuilt instead.
  const auto drop = [&](Runs::iterator run) {
    FreeRun(run);
    return false;
  };
  for (auto r = begin; r != end; ++r) {
    TRun& found = r->second;
    if (revision < found.Low || revision > found.High) continue;
    // Through the map of the file when one can be made, the bytes copied straight out of it;
    // else a small run is read whole at once, table and texts, and of a larger one the table,
    // then the text.
    const std::uint8_t* mapped = m_spill->MappedAt(found.Offset, found.Bytes);
    std::array<std::uint8_t, kWholeRunRead> whole;
    const bool small = mapped == nullptr && found.Bytes <= whole.size();
    std::array<std::uint32_t, 2 * kMostRunTexts> table;
    const std::size_t tableBytes = 8 * std::size_t{found.Count};
    if (mapped == nullptr && (small ? !m_spill->ReadAt(found.Offset, whole.data(), found.Bytes)
                                    : !m_spill->ReadAt(found.Offset, table.data(), tableBytes)))
      return drop(r);
    const std::uint8_t* const bytes = mapped != nullptr ? mapped : small ? whole.data() : nullptr;
    if (bytes != nullptr) std::memcpy(table.data(), bytes, tableBytes);
    std::uint64_t at = tableBytes;
    std::size_t i = 0;
    for (; i < found.Count && table[2 * i] != revision; ++i) at += table[2 * i + 1];
    if (i == found.Count) continue;
    const std::uint64_t bit = std::uint64_t{1} << i;
    // Taken already: a later run of the chain may hold it again.
    if ((found.Live & bit) == 0) continue;
    if (text != nullptr) {
      const std::size_t length = table[2 * i + 1];
      // The table is the run's own, but what a read gave back is not trusted beyond the run.
      if (at > found.Bytes || length > found.Bytes - at) return drop(r);
      if (text->Reserve(length == 0 ? 1 : length) == nullptr) throw std::bad_alloc();
      if (bytes != nullptr) {
        if (length > 0) std::memcpy(text->GetData(), bytes + at, length);
      } else if (length > 0 && !m_spill->ReadAt(found.Offset + at, text->GetData(), length)) {
        text->SetLength(0);
        return drop(r);
      }
      text->SetLength(length);
    }
    if (take) {
      found.Live &= ~bit;
      --m_spilledTexts;
      if (found.Live == 0) FreeRun(r);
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
