#pragma once
// CTimeWindow: the time bounds of an export, from options 102 (from) and 103 (to).
//
// A bound is the option's seconds since 1970 as a local time. The end bound applies only when
// its local year is after 1970, the start bound unless its local year is 1970: 0 (the absent
// option) is no bound for both. Record times are compared at whole seconds; an unset record
// time counts as 0.

#include <cstdint>
#include <optional>

#include <wx/datetime.h>

#include "vcm/CPropertyList.h"

namespace KORVAN::VSX {

class CTimeWindow {
 public:
  // Where a record time lies. Lists in time order end at the first kAfter.
  enum class EPlace { kInside, kBefore, kAfter };

  CTimeWindow() = default;
  CTimeWindow(std::uint32_t fromSeconds, std::uint32_t toSeconds);
  static CTimeWindow FromOptions(const VCM::CPropertyList& options);

  EPlace Place(const wxDateTime& time) const;
  bool Contains(const wxDateTime& time) const { return Place(time) == EPlace::kInside; }

  const std::optional<std::int64_t>& GetFrom() const { return m_from; }
  const std::optional<std::int64_t>& GetTo() const { return m_to; }

 private:
  std::optional<std::int64_t> m_from;  // seconds since 1970; none: no lower bound
  std::optional<std::int64_t> m_to;    // seconds since 1970; none: no upper bound
};

}  // namespace KORVAN::VSX
