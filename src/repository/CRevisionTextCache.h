#pragma once
// CRevisionTextCache: texts of reverse-delta chains made on the way down to an older revision,
// kept for the reads of the newer revisions that follow.
//
// A delta revision is rebuilt from the nearest text above it, either a text kept here or the
// full text that heads its chain, through every revision in between. Reading a file's
// revisions oldest first (as an export does) would rebuild the same texts again and again; the
// texts kept on the way down turn the later reads into lookups, or into short walks from a
// kept text just above them.
//
// Which texts of a walk down to revision r are kept (Keeps): those of the kSpan revisions right
// above r, then every kSpan-th up to kSpan^2 above r, every kSpan^2-th up to kSpan^3, and so on.
// A chain of n revisions read oldest first then costs about log_kSpan(n) deltas a revision,
// with about kSpan texts kept per level, instead of the whole way down from its full text
// whenever the room no longer holds the texts right above. A chain of at most kSpan deltas
// keeps every text of its walk, as before.
//
// A walk down also learns which revisions above the one requested are stored as deltas (all up to
// the text it starts from). That is noted per chain, apart from the texts and for longer: a file
// edited seldom is read again long after its texts have made room for others, and its next walk
// then reads the record of none of those revisions again, only that of the text it starts from.
// One stretch of revisions is noted per chain, for at most kNotedChains chains (all are forgotten
// when one more would go beyond), so that this stays small beside the texts: about 40 bytes a
// chain, 2.5 MiB at most. The bound holds a history whose changes edit a few files at random
// among tens of thousands: there every chain is walked again only long after its texts have
// gone, and a bound below its number of chains forgot the notes before their next walk.
//
// Only texts of a chain whose full text passed its hash check are kept, and a text taken out is
// checked against its own revision's hash by the reader like any other. The cache is bounded by
// its capacity in bytes, not by the history: a text larger than a third of it is not kept. Room
// for three texts of a chain of large texts is what an oldest-first reader needs to find the next
// revisions kept (a walk keeps those right above the one read, room being made from the newest)
// instead of rebuilding each of them from the full text again.
// Texts are kept in chunks of one size, taken from the cache's own stock and given back to it,
// never to the heap: a block of its own for every text, of every length, came and went with
// the texts and left the heap holding about half as much again as the texts it kept. The
// capacity counts the chunks a text takes (its length rounded up to whole chunks), so what the
// cache holds never goes beyond it. A cache made to count entries counts beside them what keeping
// the text takes besides (EntryBytes): texts of a few hundred bytes in small chunks would
// otherwise hold about as much again in their entries as the room allows for their bytes.
// When room is needed, the texts of the chain used longest ago go first, its newest revision
// first (the one an oldest-first reader needs last). A text is taken out (moved, not copied)
// by the read it serves; a walk that starts from a kept text copies it and leaves it kept.
// The texts of a chain are kept together, by revision, under one entry of a hash table of
// chains, which also holds the chain's place in the order of use: a lookup is one hash lookup
// and a search among a chain's few texts.
//
// Spill. The room of a long history of many files cannot hold the texts its first walks make:
// a text that goes from the room would be rebuilt from its chain's full text and deltas when its
// revision is read. A cache given a spill file (SetSpill) writes the texts of the chain it makes
// room from there instead, all of them in one write, and a Take or Copy that finds no text in the
// room reads it from there: copied straight from a read-only map of the file (CSpillFile), or,
// where no map can be made, with one read of a small run whole, else one of its run's table and
// one of its bytes. A chain's texts are written as runs of at most kMostRunTexts texts and
// kMostRunBytes bytes (a larger text makes a run of its own); each run notes which of its texts are
// still to be taken, and its space is reused by a later run of its size class once all are. The
// space of the file is handed out in size classes (256 bytes, then every power of two and one and a
// half times it), so what the file grows to follows the texts it holds at once, and never goes
// beyond the limit given: a run that does not fit, or a write that fails (a full disk), leaves the
// texts to be dropped as without a spill, and after a failed write nothing more is written. A run's
// entry counts in the room like a text's (RunEntryBytes) when entries are counted: what the heap
// holds stays within the capacity, the texts themselves being pages of the file. Texts of the spill
// are checked by their readers as those of the room are.
//
// The chunks of the room that runs of the spill take the place of go back to the heap.
//
//   run in the spill file (host byte order: the file lives and dies with the process)
//   OFFSET    SIZE   DESCRIPTION
//      0      8*n    per text, by ascending revision: revision (4), length in bytes (4)
//    8*n       ...   the texts, one after the other, in the same order
//
// What it keeps and notes holds for as long as it lives: it serves a reader of revision data
// that does not change meanwhile (the exporter, on a database no writer has open).
//
// Not thread-safe: it belongs to one reader's buffers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/CHeapBuffer.h"
#include "platform/CSpillFile.h"

namespace KORVAN::VSM {

class CRevisionTextCache {
 public:
  // file id, stream id, revision
  using Key = std::array<std::uint32_t, 3>;
  // The spacing of the kept texts, level by level (see above).
  static constexpr std::uint32_t kSpan = 8;

  // The bytes of a chunk (see above).
  static constexpr std::size_t kChunkSize = 1024;

  // `countEntries`: the capacity bounds the entries of the kept texts too (see above).
  explicit CRevisionTextCache(std::size_t capacity, std::size_t chunkSize = kChunkSize,
                              bool countEntries = false);
  ~CRevisionTextCache();
  CRevisionTextCache(const CRevisionTextCache&) = delete;
  CRevisionTextCache& operator=(const CRevisionTextCache&) = delete;

  // Whether the text of `revision`, made on the way down to `requested` (below it), is kept.
  static bool Keeps(std::uint32_t requested, std::uint32_t revision);

  // Keeps a copy of the text (replacing one kept under the key).
  void Put(const Key& key, const std::uint8_t* data, std::size_t length);
  // Moves the text kept under the key into `text`; false, `text` untouched, when none is.
  bool Take(const Key& key, Platform::CHeapBuffer& text);
  // Copies the text kept under the key into `text` and keeps it; false, `text` untouched, when
  // none is.
  bool Copy(const Key& key, Platform::CHeapBuffer& text);

  // The chains whose delta revisions are noted at most (see above).
  static constexpr std::size_t kNotedChains = 65536;
  // Notes that the revisions of the key's chain from the key's revision up to `last` are stored
  // as deltas. A stretch that meets or touches the one noted before joins it; else it replaces
  // it. Nothing is noted when `last` is below the key's revision.
  void NoteDeltaRevisions(const Key& first, std::uint32_t last);
  // Whether the revision is noted as stored as a delta.
  bool IsDeltaRevision(const Key& key) const;

  // Spill (see above): texts the room lets go of are written to `spill`, whose end goes no
  // further than `limit` bytes.
  static constexpr std::size_t kMostRunTexts = 64;
  static constexpr std::size_t kMostRunBytes = std::size_t{1} << 20;
  // A run of at most this many bytes is read whole, with one read for its table and the text.
  static constexpr std::size_t kWholeRunRead = 4096;
  void SetSpill(std::unique_ptr<Platform::CSpillFile> spill, std::uint64_t limit);
  // The end of the spill's space handed out so far (what the file has grown to), the texts it
  // holds that are still to be taken, and whether a write to it failed.
  std::uint64_t GetSpillEnd() const { return m_spillEnd; }
  std::size_t GetSpilledCount() const { return m_spilledTexts; }
  bool HasSpillFailed() const { return m_spillFailed; }
  // What a run of the spill takes in memory: its entry, with the heap's header of a block, its
  // link in the table's bucket, and a slot of the free lists.
  static constexpr std::size_t RunEntryBytes();

  // The bytes of the chunks the kept texts take, and of their entries when they are counted.
  std::size_t GetBytes() const { return m_bytes; }
  // What a kept text of `chunks` chunks takes beside them: its entry in its chain's list of texts,
  // its chunks' in the chain's list of chunks, and its chain's node in the table of chains, which
  // holds its place in the order of use (counted for every text: a bound), each with the heap's
  // header of a block.
  static constexpr std::size_t EntryBytes(std::size_t chunks);
  // The bytes of all chunks taken from the heap, those that hold no text included.
  std::size_t GetHeldBytes() const { return m_heldChunks * m_chunkSize; }
  std::size_t GetCount() const { return m_count; }

 private:
  // file id and stream id: the texts of one chain
  using Chain = std::uint64_t;
  // A kept text: its revision, its length, and where its chunks begin in its chain's list of
  // chunks (those of its texts one after the other, in the same order).
  struct TText {
    std::uint32_t Revision = 0;
    std::uint32_t Length = 0;
    std::uint32_t FirstChunk = 0;
  };
  // A run of a chain's texts in the spill (see above).
  struct TRun {
    std::uint64_t Offset = 0;
    std::uint64_t Live = 0;  // bit i: text i is still to be taken
    std::uint32_t Low = 0;   // its lowest and highest revision
    std::uint32_t High = 0;
    std::uint32_t Bytes = 0;  // table and texts
    std::uint8_t SizeClass = 0;
    std::uint8_t Count = 0;
  };
  // What the room holds of a chain: its kept texts by ascending revision with their chunks, and
  // its place in the order of use (links to the chains used just after and just before it; the
  // entries of the table stay where they are). The lists have room for no more than twice what
  // they hold (see Shrink).
  struct TChain {
    Chain Id = 0;
    std::vector<TText> Texts;
    std::vector<std::uint8_t*> Chunks;
    TChain* Newer = nullptr;
    TChain* Older = nullptr;
    bool InOrder = false;
  };
  using Chains = std::unordered_map<Chain, TChain>;
  using Runs = std::unordered_multimap<Chain, TRun>;

  static Chain ChainOf(const Key& key) { return (Chain{key[0]} << 32) | key[1]; }
  // The first text of the chain at or above the revision.
  static std::vector<TText>::iterator LowerBound(TChain& chain, std::uint32_t revision);
  // Writes the chain's texts of the room to the spill and drops them from the room; false when
  // not all could be written (those not written stay in the room).
  bool SpillChain(Chains::iterator chain);
  // Writes one run of the texts [first, last) of a chain; false when it could not be.
  bool WriteRun(const TChain& chain, std::size_t first, std::size_t last, std::size_t bytes);
  // The text of the key from the spill into `text`; with `take` it is no more to be taken.
  bool FromSpill(const Key& key, Platform::CHeapBuffer* text, bool take);
  void FreeRun(Runs::iterator run);
  // Gives chunks that hold no text back to the heap while they and what is counted go beyond
  // the capacity (the runs of the spill take the room of texts).
  void TrimChunks();
  // Space for a run of `bytes` bytes; false when the limit does not allow it.
  bool AllocateRun(std::size_t bytes, std::uint64_t& offset, std::uint8_t& sizeClass);
  static std::uint64_t ClassSize(std::uint8_t sizeClass) {
    return (std::uint64_t{sizeClass & 1u ? 384u : 256u}) << (sizeClass >> 1);
  }
  // The chain becomes the most recently used.
  void Touch(TChain& chain);
  void LeaveOrder(TChain& chain);
  // Drops the texts [first, last) of the chain; a chain left without texts leaves the table.
  void EraseTexts(Chains::iterator chain, std::size_t first, std::size_t last);
  // A list that holds less than half of what it has room for gives the rest back.
  template <typename T>
  static void Shrink(std::vector<T>& list);
  // Drops the newest text of the chain used longest ago, or spills the chain.
  void EvictOne();
  // Puts the kept text into `text`; false when it could not be allocated.
  bool CopyOut(const TChain& chain, const TText& kept, Platform::CHeapBuffer& text) const;
  // The chunks a text of `length` bytes takes.
  std::size_t ChunksFor(std::size_t length) const {
    return (length + m_chunkSize - 1) / m_chunkSize;
  }
  // The bytes a text of `chunks` chunks counts against the capacity.
  std::size_t CountedBytes(std::size_t chunks) const {
    return chunks * m_chunkSize + (m_countEntries ? EntryBytes(chunks) : 0);
  }
  // Copy, or with `take` Take.
  bool Serve(const Key& key, Platform::CHeapBuffer& text, bool take);

  std::size_t m_capacity;
  std::size_t m_chunkSize;
  bool m_countEntries;
  std::size_t m_bytes = 0;
  std::size_t m_count = 0;
  // The chunks the cache holds from the heap (at most the capacity's worth, less what the runs
  // of the spill count), and those of them that hold no text.
  std::size_t m_heldChunks = 0;
  std::vector<std::uint8_t*> m_freeChunks;
  // Per chain, the first and last revision of its noted stretch (first in the high half).
  std::unordered_map<Chain, std::uint64_t> m_deltaRevisions;
  // The chains that hold texts, and the ends of their order of use.
  Chains m_chains;
  TChain* m_newest = nullptr;
  TChain* m_oldest = nullptr;
  // The spill (see above): the file, its limit and end, its runs by chain and the free space of
  // each size class.
  std::unique_ptr<Platform::CSpillFile> m_spill;
  std::uint64_t m_spillLimit = 0;
  std::uint64_t m_spillEnd = 0;
  bool m_spillFailed = false;
  std::size_t m_spilledTexts = 0;
  Runs m_runs;
  std::vector<std::vector<std::uint64_t>> m_freeRuns;
};

constexpr std::size_t CRevisionTextCache::EntryBytes(std::size_t chunks) {
  // A heap block's header; a node of the table of chains (its link, and its slot in the
  // buckets); the lists of a chain hold at most twice what they hold.
  constexpr std::size_t kBlockHeader = 16;
  constexpr std::size_t kHashLinks = 2 * sizeof(void*);
  return 2 * sizeof(TText) + kBlockHeader +                       // the text's entry
         2 * chunks * sizeof(std::uint8_t*) + kBlockHeader +      // its chunks' list
         kBlockHeader + kHashLinks + sizeof(Chains::value_type);  // its chain's node
}

constexpr std::size_t CRevisionTextCache::RunEntryBytes() {
  constexpr std::size_t kBlockHeader = 16;
  return kBlockHeader + sizeof(void*) + sizeof(Runs::value_type) + sizeof(void*) +
         sizeof(std::uint64_t);
}

}  // namespace KORVAN::VSM
