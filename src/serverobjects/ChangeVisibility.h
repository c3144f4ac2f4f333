#pragma once
// What the change visibility test of the repository view (CReposView::IsChangeInStreamEx)
// carries through its recursion, and the stream path built through a stream iterator.

#include <cstdint>
#include <string>

#include "vcm/CArray.h"

namespace KORVAN::VDB {
class CIterator;
struct TStreamRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSO {

// The changes one top-level visibility test has tested. Each change is tested once per test:
// a second visit answers "not present" at once, which ends cycles of cross-references.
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

// "Root/Child/.../Stream", each parent read by key through the iterator on the "stream" table;
// a missing parent (or an iterator without a table) ends the path there.
std::string& BuildStreamPath(std::string& path, const VDB::TStreamRecord& stream,
                             VDB::CIterator* streams);

}  // namespace KORVAN::VSO
