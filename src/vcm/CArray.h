#pragma once
// CArray<T>: the growable array that holds most in-memory collections.
//
// Storage is one block of exactly `capacity` constructed elements: 0 in a new array, 16 on
// the first growth, then doubling. Elements are values. The unsorted flag is set by every
// operation that adds or replaces elements and cleared only by code that sorts the array,
// which may then search it by bisection.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "vcm/EBaseException.h"

namespace KORVAN {

// std::stable_sort of [first, last), cheap for a range that was in order before elements were
// appended (a listing with new names): the ordered prefix is kept, the rest sorted and merged
// into it, equal elements keeping their order as in one sort of the whole.
template <typename It, typename Less>
void StableSortAfterOrderedPrefix(It first, It last, Less less) {
  if (first == last) return;
  It ordered = std::next(first);
  while (ordered != last && !less(*ordered, *std::prev(ordered))) ++ordered;
  if (ordered == last) return;
  std::stable_sort(ordered, last, less);
  std::inplace_merge(first, ordered, last, less);
}

template <typename T>
class CArray {
 public:
  CArray() = default;
  ~CArray() = default;

  // The target gives up its block, takes the source's capacity and copies its elements; it is
  // marked unsorted, also when the source is empty.
  CArray(const CArray& other) { CopyFrom(other); }
  CArray& operator=(const CArray& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  CArray(CArray&& other) noexcept { Swap(other); }
  CArray& operator=(CArray&& other) noexcept {
    if (this != &other) {
      CArray empty;
      Swap(empty);
      Swap(other);
    }
    return *this;
  }

  std::int32_t GetCount() const { return m_count; }
  std::int32_t GetSize() const { return m_count; }
  std::int32_t GetCapacity() const { return m_capacity; }
  bool IsEmpty() const { return m_count == 0; }
  bool HasStorage() const { return m_data != nullptr; }

  bool IsUnsorted() const { return m_unsorted; }
  // Called by code that has put the elements in order.
  void MarkSorted() { m_unsorted = false; }
  void MarkUnsorted() { m_unsorted = true; }

  // Appends a copy; returns the new element's index.
  std::int32_t Add(const T& value) {
    if (m_count >= m_capacity || !m_data) Grow(m_count + 1);
    m_data[m_count] = value;
    m_unsorted = true;
    return m_count++;
  }
  std::int32_t Add(T&& value) {
    if (m_count >= m_capacity || !m_data) Grow(m_count + 1);
    m_data[m_count] = std::move(value);
    m_unsorted = true;
    return m_count++;
  }

  // Stores at an index, growing and filling the gap with zero elements.
  void SetAtGrow(std::int32_t index, const T& value) {
    if (index < 0) throw EArrayIndexOutOfRange(index);
    if (index >= m_capacity || !m_data) Grow(index + 1);
    for (std::int32_t i = m_count; i < index; ++i) m_data[i] = T{};
    m_data[index] = value;
    if (index >= m_count) m_count = index + 1;
    m_unsorted = true;
  }

  // Replaces the element at a valid index.
  void SetAt(std::int32_t index, const T& value) {
    Check(index);
    m_data[index] = value;
    m_unsorted = true;
  }

  T& GetAt(std::int32_t index) {
    Check(index);
    return m_data[index];
  }
  const T& GetAt(std::int32_t index) const {
    Check(index);
    return m_data[index];
  }
  T& operator[](std::int32_t index) { return GetAt(index); }
  const T& operator[](std::int32_t index) const { return GetAt(index); }

  // Removes one element; later ones move down. An index outside the array does nothing.
  void RemoveAt(std::int32_t index) {
    if (index < 0 || index >= m_count) return;
    for (std::int32_t i = index; i + 1 < m_count; ++i) m_data[i] = std::move(m_data[i + 1]);
    m_data[m_count - 1] = T{};
    --m_count;
  }

  // With freeStorage the block goes (capacity 0); without it every element is reset to its
  // empty value and the block is kept.
  void RemoveAll(bool freeStorage = true) {
    if (freeStorage) {
      m_data.reset();
      m_capacity = 0;
    } else {
      for (std::int32_t i = 0; i < m_count; ++i) m_data[i] = T{};
    }
    m_count = 0;
  }

  bool Contains(const T& value) const {
    for (std::int32_t i = 0; i < m_count; ++i)
      if (m_data[i] == value) return true;
    return false;
  }

  // Sorts the elements in use, equal ones keeping their order, and clears the unsorted flag.
  template <typename Less>
  void Sort(Less less) {
    if (m_count > 1) StableSortAfterOrderedPrefix(m_data.get(), m_data.get() + m_count, less);
    m_unsorted = false;
  }

  // Treats an array of 32-bit words as a bit set (bit n is bit n % 32 of word n / 32) and
  // returns the next set bit after `bit`; 0 means there is none.
  std::uint32_t FindNextSetBit(std::uint32_t bit) const
      requires(std::is_integral_v<T> && sizeof(T) == 4) {
    std::uint64_t next = static_cast<std::uint64_t>(bit) + 1;
    const std::uint64_t total = static_cast<std::uint64_t>(m_count) * 32;
    while (next < total) {
      const auto word = static_cast<std::uint32_t>(m_data[next / 32]) >> (next % 32);
      if (word != 0)
        return static_cast<std::uint32_t>(next + static_cast<unsigned>(__builtin_ctz(word)));
      next = (next / 32 + 1) * 32;
    }
    return 0;
  }

  T* GetData() { return m_data.get(); }
  const T* GetData() const { return m_data.get(); }
  T* begin() { return m_data.get(); }
  T* end() { return m_data.get() + m_count; }
  const T* begin() const { return m_data.get(); }
  const T* end() const { return m_data.get() + m_count; }

 private:
  void Check(std::int32_t index) const {
    if (index < 0 || index >= m_count) throw EArrayIndexOutOfRange(index);
  }

  // Capacity 16 when it was 0, else doubling until `needed` slots fit; elements move over.
  // A failed allocation leaves the old block and contents in place.
  void Grow(std::int32_t needed) {
    if (m_data && m_capacity >= needed) return;
    std::int32_t capacity = m_capacity == 0 ? 16 : m_capacity * 2;
    while (capacity < needed) capacity *= 2;
    std::unique_ptr<T[]> block(new T[static_cast<std::size_t>(capacity)]());
    for (std::int32_t i = 0; i < m_count; ++i) block[i] = std::move(m_data[i]);
    m_data = std::move(block);
    m_capacity = capacity;
  }

  void CopyFrom(const CArray& other) {
    std::unique_ptr<T[]> block;
    if (other.m_capacity > 0) block.reset(new T[static_cast<std::size_t>(other.m_capacity)]());
    for (std::int32_t i = 0; i < other.m_count; ++i) block[i] = other.m_data[i];
    m_data = std::move(block);
    m_capacity = other.m_capacity;
    m_count = other.m_count;
    m_unsorted = true;
  }

  void Swap(CArray& other) noexcept {
    std::swap(m_data, other.m_data);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_count, other.m_count);
    std::swap(m_unsorted, other.m_unsorted);
  }

  std::unique_ptr<T[]> m_data;
  std::int32_t m_capacity = 0;
  std::int32_t m_count = 0;
  bool m_unsorted = false;
};

}  // namespace KORVAN
