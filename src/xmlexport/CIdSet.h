#pragma once
// CIdSet: ids referenced while one part of an export is written, resolved into the elements
// written later. Insertion appends; a membership test or an ordered walk first sorts the ids
// (only when an insertion came since the last sort) and then searches by bisection. The set
// only grows.

#include <algorithm>
#include <cstdint>

#include "vcm/CArray.h"

namespace KORVAN::VSX {

class CIdSet {
 public:
  bool Contains(std::uint32_t id) {
    Sort();
    return std::binary_search(m_ids.begin(), m_ids.end(), id);
  }
  // False when the id is there already.
  bool Add(std::uint32_t id) {
    if (Contains(id)) return false;
    m_ids.Add(id);
    return true;
  }
  std::int32_t GetCount() const { return m_ids.GetCount(); }
  // The ids in ascending order.
  const CArray<std::uint32_t>& Sorted() {
    Sort();
    return m_ids;
  }

 private:
  void Sort() {
    if (!m_ids.IsUnsorted()) return;
    std::sort(m_ids.begin(), m_ids.end());
    m_ids.MarkSorted();
  }

  CArray<std::uint32_t> m_ids;
};

}  // namespace KORVAN::VSX
