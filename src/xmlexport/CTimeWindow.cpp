/*
 * Turns the two time options into optional bounds and places record times against them; a time
 * equal to either bound is inside.
 */
#include "xmlexport/CTimeWindow.h"

#include "vcm/DateTime.h"
#include "xmlexport/ExportOptions.h"

namespace KORVAN::VSX {

namespace {

int LocalYear(std::int64_t seconds) {
  return VCM::MakeDateTime(seconds).GetYear(wxDateTime::Local);
}

}  // namespace

CTimeWindow::CTimeWindow(std::uint32_t fromSeconds, std::uint32_t toSeconds) {
  if (LocalYear(fromSeconds) != 1970) m_from = fromSeconds;
  if (LocalYear(toSeconds) > 1970) m_to = toSeconds;
}

CTimeWindow CTimeWindow::FromOptions(const VCM::CPropertyList& options) {
  return CTimeWindow(ReadOption(options, ExportOption::kTimeFrom),
                     ReadOption(options, ExportOption::kTimeTo));
}

CTimeWindow::EPlace CTimeWindow::Place(const wxDateTime& time) const {
  const std::int64_t seconds = time.IsValid() ? static_cast<std::int64_t>(time.GetTicks()) : 0;
  // The end is tested first, so when the start is later than the end, a time between the two comes
  // out as kAfter.
  if (m_to && seconds > *m_to) return EPlace::kAfter;
  if (m_from && seconds < *m_from) return EPlace::kBefore;
  return EPlace::kInside;
}

}  // namespace KORVAN::VSX
