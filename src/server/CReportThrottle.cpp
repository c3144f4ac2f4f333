/*
 * Lets one event per key through in each interval, with one table of report times under m_lock;
 * Take decides, and calls MakeRoom only when a new key meets a full table.
 */
#include "server/CReportThrottle.h"

#include <algorithm>

#include "platform/Clock.h"
#include "vcm/CCriticalSectionGuard.h"

namespace KORVAN::VSM {

// At least one key: with a size of 0, MakeRoom would search an empty table and erase its end
// iterator.
CReportThrottle::CReportThrottle(Platform::IClock& clock, std::size_t keys)
    : m_clock(clock), m_keys(std::max<std::size_t>(keys, 1)) {}

bool CReportThrottle::Take(const std::string& key) {
  const std::int64_t now = m_clock.MonotonicMilliseconds();
  VCM::CCriticalSectionGuard guard(m_lock);
  const auto found = m_lastReport.find(key);
  if (found != m_lastReport.end()) {
    // A refusal does not move the time: after a report at 10000, an event at 69999 is refused and
    // one at 70000 reported.
    if (now - found->second < kIntervalMs) return false;
    found->second = now;
    return true;
  }
  if (m_lastReport.size() >= m_keys) MakeRoom(now);
  m_lastReport.emplace(key, now);
  return true;
}

void CReportThrottle::MakeRoom(std::int64_t now) {
  for (auto it = m_lastReport.begin(); it != m_lastReport.end();) {
    if (now - it->second >= kIntervalMs)
      it = m_lastReport.erase(it);
    else
      ++it;
  }
  // Expired keys may have freed enough room; otherwise exactly one live key goes.
  if (m_lastReport.size() < m_keys) return;
  const auto oldest = std::min_element(
      m_lastReport.begin(), m_lastReport.end(),
      [](const auto& left, const auto& right) { return left.second < right.second; });
  m_lastReport.erase(oldest);
}

}  // namespace KORVAN::VSM
