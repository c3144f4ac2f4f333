#pragma once
// CVisitedChanges: the changes one top-level change visibility test of the repository view
// (CReposView::IsChangeInStreamEx) has tested. Each change is tested once per test: a second
// visit answers "not present" at once, which ends cycles of cross-references.
//
// The ids are kept in a plain array: a test visits at most a few thousand changes, and each
// visit costs database reads that outweigh the scan (bench/serverobjects measures it).

#include <cstdint>

#include "vcm/CArray.h"

namespace KORVAN::VSO {

class CVisitedChanges {
 public:
  // False when the change was entered before; otherwise records it.
  bool Enter(std::uint32_t changeId) {
    if (m_ids.Contains(changeId)) return false;
    m_ids.Add(changeId);
    return true;
  }
  std::int32_t GetCount() const { return m_ids.GetCount(); }

 private:
  CArray<std::uint32_t> m_ids;
};

}  // namespace KORVAN::VSO
