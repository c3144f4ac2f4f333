#pragma once
// CStreamSight: which streams the session user may see, each asked once, for a walk over many
// changes of few streams (a search, the links of a change). Only a stream the repository holds
// and he may not see (IsHiddenStream) is hidden: the changes of a stream that is gone show as
// they always did.

#include <cstdint>
#include <map>

#include "serverobjects/view/ReadRights.h"

namespace KORVAN::VSO {

class CStreamSight {
 public:
  explicit CStreamSight(CReposView& view) : m_view(view) {}

  bool MaySee(std::uint32_t streamId) {
    const auto known = m_seen.find(streamId);
    if (known != m_seen.end()) return known->second;
    const bool visible = !IsHiddenStream(m_view, streamId);
    m_seen.emplace(streamId, visible);
    return visible;
  }
  // Asks every stream again: lists may have changed since (a new request).
  void Forget() { m_seen.clear(); }

 private:
  CReposView& m_view;
  std::map<std::uint32_t, bool> m_seen;
};

}  // namespace KORVAN::VSO
