#pragma once
// CReportThrottle: which of a run of like events is worth a line of the system log. The events
// of one key (an event and the source or the account it concerns) are reported at most once per
// interval: the first, then the first after an interval without a report. Whoever can make the
// server refuse something as often as it likes (a client that has not logged on, a peer the
// listener turns away) must not be able to write the system log as often.
//
// The keys live in a table of bounded size. A full table first forgets the keys whose interval
// has passed (they would be reported anyway); when it is still full, the key reported longest ago
// makes room: that key is reported again at its next event, a line more, never a line lost.
//
// Invariant: the table holds at most the size given at construction.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "vcm/CCriticalSection.h"

namespace KORVAN::Platform {
class IClock;
}

namespace KORVAN::VSM {

class CReportThrottle {
 public:
  static constexpr std::int64_t kIntervalMs = 60 * 1000;
  static constexpr std::size_t kDefaultKeys = 1024;

  explicit CReportThrottle(Platform::IClock& clock, std::size_t keys = kDefaultKeys);
  CReportThrottle(const CReportThrottle&) = delete;
  CReportThrottle& operator=(const CReportThrottle&) = delete;

  // Whether an event of the key is to be reported now; counts it as reported when it is.
  bool Take(const std::string& key);

 private:
  // Makes room for one more key; the lock is held.
  void MakeRoom(std::int64_t now) KORVAN_REQUIRES(m_lock);

  Platform::IClock& m_clock;
  const std::size_t m_keys;
  VCM::CCriticalSection m_lock;
  // Key -> monotonic time (ms) of its last report.
  std::unordered_map<std::string, std::int64_t> m_lastReport KORVAN_GUARDED_BY(m_lock);
};

}  // namespace KORVAN::VSM
