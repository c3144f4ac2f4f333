#pragma once
// CRevisionTextCache: texts of a reverse-delta chain made on the way down to an older revision,
// kept for the reads of the newer revisions that follow.
//
// A delta revision is rebuilt from the full text above it through every revision in between,
// so reading a file's revisions oldest first (as an export does) rebuilds the same texts again
// and again: the fourth revision below a full text costs four deltas, the third three, ...
// Keeping the texts made in between turns every later read of that chain into a lookup; the
// full text itself is kept as well, for the read of the newest revision that comes last.
//
// Only texts of a chain whose full text passed its hash check are kept, and a text taken out is
// checked against its own revision's hash by the reader like any other. The cache is bounded by
// its capacity in bytes, not by the history: a text larger than an eighth of it is not kept,
// and the texts kept longest go first when room is needed. A text is taken out (not copied) by
// the read it serves: each is needed once.
//
// Not thread-safe: it belongs to one reader's buffers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "platform/CHeapBuffer.h"

namespace KORVAN::VSM {

class CRevisionTextCache {
 public:
  // file id, stream id, revision
  using Key = std::array<std::uint32_t, 3>;

  explicit CRevisionTextCache(std::size_t capacity) : m_capacity(capacity) {}
  CRevisionTextCache(const CRevisionTextCache&) = delete;
  CRevisionTextCache& operator=(const CRevisionTextCache&) = delete;

  // Keeps a copy of the text (replacing one kept under the key).
  void Put(const Key& key, const std::uint8_t* data, std::size_t length);
  // Moves the text kept under the key into `text`; false, `text` untouched, when none is.
  bool Take(const Key& key, Platform::CHeapBuffer& text);

  std::size_t GetBytes() const { return m_bytes; }
  std::size_t GetCount() const { return m_entries.size(); }

 private:
  // The order texts were put in, oldest first: the first goes first when room is needed.
  using Order = std::list<Key>;
  struct Entry {
    std::vector<std::uint8_t> Bytes;
    Order::iterator Place;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  using Entries = std::unordered_map<Key, Entry, KeyHash>;

  void Erase(Entries::iterator entry);

  std::size_t m_capacity;
  std::size_t m_bytes = 0;
  // Looked up by key on every read of an export pass: hashed, not ordered.
  Entries m_entries;
  Order m_order;
};

}  // namespace KORVAN::VSM
