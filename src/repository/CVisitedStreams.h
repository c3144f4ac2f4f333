#pragma once
// CVisitedStreams: the streams a walk up the stream tree (through ParentID) has passed. A
// ParentID chain that comes back to a stream (a damaged table) ends the walk as a missing
// stream would.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace KORVAN::VSO {

class CVisitedStreams {
 public:
  // False when the walk has passed the stream before; otherwise records it.
  bool Enter(std::uint32_t streamId) {
    if (std::find(m_ids.begin(), m_ids.end(), streamId) != m_ids.end()) return false;
    m_ids.push_back(streamId);
    return true;
  }

 private:
  std::vector<std::uint32_t> m_ids;
};

}  // namespace KORVAN::VSO
