#pragma once
// TPageMap: the buffers of a page cache's versions by page number (one map for read versions,
// one for write versions). A page cache looks a page up on every fetch, so the map is an open
// addressing table in one array: a lookup is a multiplication, a shift and, as a rule, one
// cache line, where a node-based hash map divides by a prime and follows two pointers.
//
// Slots (TSlot): a page number and its buffer; a slot without a buffer is free (buffers are
// never null, and any page number, 0 too, may be a key). Linear probing from the slot the
// number hashes to; a removal moves the later slots of its run back (no tombstones), so a
// lookup ends at the first free slot.
//
// Invariants:
//   1. Between a key's home slot and its slot (cyclically) no slot is free.
//   2. At most half of the slots are in use (the table doubles before it would hold more).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KORVAN::TDB {

struct CCachePage;

class TPageMap {
 public:
  static constexpr std::size_t kFirstCapacity = 64;

  // The buffer of `page`, or null.
  CCachePage* Find(std::uint32_t page) const {
    if (m_slots.empty()) return nullptr;
    for (std::size_t i = Home(page);; i = (i + 1) & m_mask) {
      const TSlot& slot = m_slots[i];
      if (slot.buffer == nullptr) return nullptr;
      if (slot.page == page) return slot.buffer;
    }
  }

  // Maps `page` to `buffer` (not null), in place of any buffer it had.
  void Set(std::uint32_t page, CCachePage* buffer) {
    if ((m_size + 1) * 2 > m_slots.size()) Grow();
    std::size_t i = Home(page);
    while (m_slots[i].buffer != nullptr && m_slots[i].page != page) i = (i + 1) & m_mask;
    if (m_slots[i].buffer == nullptr) ++m_size;
    m_slots[i] = TSlot{page, buffer};
  }

  // Removes `page`; false when it was not there.
  bool Erase(std::uint32_t page) {
    if (m_slots.empty()) return false;
    std::size_t hole = Home(page);
    for (;; hole = (hole + 1) & m_mask) {
      if (m_slots[hole].buffer == nullptr) return false;
      if (m_slots[hole].page == page) break;
    }
    // Every later slot of the run whose home does not lie cyclically in (hole, slot] moves
    // into the hole, which moves on to where it was.
    for (std::size_t i = (hole + 1) & m_mask; m_slots[i].buffer != nullptr; i = (i + 1) & m_mask) {
      const std::size_t home = Home(m_slots[i].page);
      const bool staysAfterHole =
          hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (staysAfterHole) continue;
      m_slots[hole] = m_slots[i];
      hole = i;
    }
    m_slots[hole] = TSlot{};
    --m_size;
    return true;
  }

  std::size_t Size() const { return m_size; }

  void Clear() {
    m_slots.clear();
    m_slots.shrink_to_fit();
    m_mask = 0;
    m_size = 0;
  }

  // Calls `visit(page, buffer)` for every entry; the map must not change meanwhile.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const TSlot& slot : m_slots) {
      if (slot.buffer != nullptr) visit(slot.page, slot.buffer);
    }
  }

 private:
  struct TSlot {
    std::uint32_t page = 0;
    CCachePage* buffer = nullptr;
  };

  std::size_t Home(std::uint32_t page) const {
    // Fibonacci hashing: the high bits of the product, as many as the table has.
    return static_cast<std::size_t>((std::uint64_t{page} * 0x9E3779B97F4A7C15u) >> 32) & m_mask;
  }

  void Grow() {
    std::vector<TSlot> old = std::move(m_slots);
    const std::size_t capacity = old.empty() ? kFirstCapacity : old.size() * 2;
    m_slots.assign(capacity, TSlot{});
    m_mask = capacity - 1;
    m_size = 0;
    for (const TSlot& slot : old) {
      if (slot.buffer != nullptr) Set(slot.page, slot.buffer);
    }
  }

  std::vector<TSlot> m_slots;
  std::size_t m_mask = 0;
  std::size_t m_size = 0;
};

}  // namespace KORVAN::TDB
