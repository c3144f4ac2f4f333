#pragma once
// CMap<K,V>: a sorted array of key/value pairs searched by bisection.
//
// Capacity is 16 in a new map (allocated on first insert), doubling when full. Integer keys
// compare as unsigned numbers (1 sorts before 0x80000000); other keys with operator<.
// Iteration uses 1-based positions: 0 means "no more pairs".

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "vcm/EBaseException.h"

namespace KORVAN {

using POSITION = std::int32_t;

template <typename K, typename V>
class CMap {
 public:
  CMap() = default;
  ~CMap() = default;
  CMap(const CMap& other) { CopyFrom(other); }
  CMap& operator=(const CMap& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  CMap(CMap&& other) noexcept { Swap(other); }
  CMap& operator=(CMap&& other) noexcept {
    if (this != &other) {
      CMap empty;
      Swap(empty);
      Swap(other);
    }
    return *this;
  }

  std::int32_t GetCount() const { return m_count; }
  std::int32_t GetCapacity() const { return m_capacity; }
  bool IsEmpty() const { return m_count == 0; }

  bool Lookup(const K& key, V& value) const {
    const V* found = Find(key);
    if (!found) return false;
    value = *found;
    return true;
  }
  // The value stored under a key, or null.
  const V* Find(const K& key) const {
    if (!m_pairs) return nullptr;
    std::int32_t at = LowerBound(key);
    if (at < m_count && !Less(key, m_pairs[at].first)) return &m_pairs[at].second;
    return nullptr;
  }
  V* Find(const K& key) { return const_cast<V*>(std::as_const(*this).Find(key)); }

  // Replaces the value of a present key, or inserts the pair at its sorted place.
  void SetAt(const K& key, const V& value) {
    std::int32_t at = m_pairs ? LowerBound(key) : 0;
    if (m_pairs && at < m_count && !Less(key, m_pairs[at].first)) {
      m_pairs[at].second = value;
      return;
    }
    if (!m_pairs || m_count == m_capacity) Grow();
    for (std::int32_t i = m_count; i > at; --i) m_pairs[i] = std::move(m_pairs[i - 1]);
    m_pairs[at] = Pair(key, value);
    ++m_count;
  }

  bool RemoveKey(const K& key) {
    if (!m_pairs) return false;
    std::int32_t at = LowerBound(key);
    if (at >= m_count || Less(key, m_pairs[at].first)) return false;
    for (std::int32_t i = at; i + 1 < m_count; ++i) m_pairs[i] = std::move(m_pairs[i + 1]);
    m_pairs[m_count - 1] = Pair();
    --m_count;
    return true;
  }

  void RemoveAll() {
    m_pairs.reset();
    m_count = 0;
  }

  POSITION GetStartPosition() const { return m_count > 0 ? 1 : 0; }

  // Reads the pair at a position and advances it; a position whose index lies outside the
  // pairs in use throws EMapIndexOutOfRange with that index.
  void GetNextAssoc(POSITION& position, K& key, V& value) const {
    const std::int32_t index = position - 1;
    if (index < 0 || index >= m_count) throw EMapIndexOutOfRange(index);
    key = m_pairs[index].first;
    value = m_pairs[index].second;
    position = index < m_count - 1 ? index + 2 : 0;
  }

  // The pair at a 0-based index (bounds checked like a position).
  const K& GetKeyAt(std::int32_t index) const {
    if (index < 0 || index >= m_count) throw EMapIndexOutOfRange(index);
    return m_pairs[index].first;
  }
  const V& GetValueAt(std::int32_t index) const {
    if (index < 0 || index >= m_count) throw EMapIndexOutOfRange(index);
    return m_pairs[index].second;
  }

 private:
  using Pair = std::pair<K, V>;

  static bool Less(const K& a, const K& b) {
    if constexpr (std::is_integral_v<K>) {
      using U = std::make_unsigned_t<K>;
      return static_cast<U>(a) < static_cast<U>(b);
    } else {
      return a < b;
    }
  }

  std::int32_t LowerBound(const K& key) const {
    std::int32_t lo = 0, hi = m_count;
    while (lo < hi) {
      const std::int32_t mid = lo + (hi - lo) / 2;
      if (Less(m_pairs[mid].first, key))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  // A map without storage allocates its current capacity; a full one doubles it.
  void Grow() {
    const std::int32_t capacity = m_pairs ? m_capacity * 2 : m_capacity;
    std::unique_ptr<Pair[]> block(new Pair[static_cast<std::size_t>(capacity)]());
    for (std::int32_t i = 0; i < m_count; ++i) block[i] = std::move(m_pairs[i]);
    m_pairs = std::move(block);
    m_capacity = capacity;
  }

  void CopyFrom(const CMap& other) {
    std::unique_ptr<Pair[]> block;
    if (other.m_pairs) {
      block.reset(new Pair[static_cast<std::size_t>(other.m_capacity)]());
      for (std::int32_t i = 0; i < other.m_count; ++i) block[i] = other.m_pairs[i];
    }
    m_pairs = std::move(block);
    m_capacity = other.m_capacity;
    m_count = other.m_count;
  }

  void Swap(CMap& other) noexcept {
    std::swap(m_pairs, other.m_pairs);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_count, other.m_count);
  }

  std::unique_ptr<Pair[]> m_pairs;
  std::int32_t m_capacity = 16;
  std::int32_t m_count = 0;
};

}  // namespace KORVAN
