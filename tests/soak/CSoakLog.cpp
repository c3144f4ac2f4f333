/*
 * Collects what the client threads and the controller measure and find, and turns it into a text
 * summary. One mutex guards the counts, latencies and failures; Failure and Note also print under
 * it, so their lines do not mix. Report computes percentiles from the raw times kept per window
 * and kind, so memory grows with the number of requests.
 */
#include "soak/CSoakLog.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace KORVAN::Test {

namespace {

// Indexed by the enum's value, so the order must follow ESoakRequest; kCountNames follows
// ESoakCount the same way.
constexpr std::array<const char*, kSoakRequestKinds> kRequestNames{"logon", "view", "submit",
                                                                   "read", "listing"};
constexpr std::array<const char*, kSoakCounts> kCountNames{
    "logons",           "submits",        "reads",           "listings",
    "lost answers",     "resolved whole", "resolved absent", "refused logons",
    "SIGTERM restarts", "SIGKILLs",       "stalls",          "reads answered nothing"};

std::string Milliseconds(std::uint32_t microseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", microseconds / 1000.0);
  return text;
}

}  // namespace

CSoakLog::CSoakLog(std::chrono::seconds window) : m_start(Clock::now()), m_window(window) {}

double CSoakLog::Elapsed() const {
  return std::chrono::duration<double>(Clock::now() - m_start).count();
}

void CSoakLog::Latency(ESoakRequest kind, Clock::duration took) {
  // A request is filed under the window in which it is logged: with 60 s windows, an answer at 125
  // s goes into window 2. A window of 0 would divide by zero.
  const auto window = static_cast<std::size_t>((Clock::now() - m_start) / m_window);
  const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  const std::lock_guard<std::mutex> lock(m_mutex);
  // A time beyond UINT32_MAX microseconds, about 71 minutes, is stored as that maximum.
  m_latencies[{window, static_cast<std::size_t>(kind)}].push_back(
      static_cast<std::uint32_t>(std::min<std::int64_t>(microseconds, UINT32_MAX)));
}

void CSoakLog::Count(ESoakCount what, std::uint64_t n) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_counts[static_cast<std::size_t>(what)] += n;
}

std::uint64_t CSoakLog::Get(ESoakCount what) const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_counts[static_cast<std::size_t>(what)];
}

void CSoakLog::Failure(const std::string& kind, const std::string& text) {
  char stamp[32];
  // The stamp is taken before the lock, so two threads' lines may print slightly out of time
  // order.
  std::snprintf(stamp, sizeof stamp, "[%8.1fs] ", Elapsed());
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_failures.emplace_back(kind, text);
  std::cout << stamp << "FAILURE (" << kind << "): " << text << std::endl;
}

void CSoakLog::Note(const std::string& text) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%8.1fs] ", Elapsed());
  const std::lock_guard<std::mutex> lock(m_mutex);
  std::cout << stamp << text << std::endl;
}

std::size_t CSoakLog::GetFailureCount() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_failures.size();
}

std::string CSoakLog::Report() const {
  // Held for the whole report, so nothing below may call Get or GetFailureCount, which would lock
  // the same mutex again.
  const std::lock_guard<std::mutex> lock(m_mutex);
  std::ostringstream out;
  out << "counts:";
  for (std::size_t i = 0; i < kSoakCounts; ++i)
    out << (i == 0 ? " " : ", ") << kCountNames[i] << " " << m_counts[i];
  out << "\n\nlatency in ms per window of " << m_window.count()
      << " s (requests, p50, p99, max):\n";
  char line[160];
  std::snprintf(line, sizeof line, "%8s", "window");
  out << line;
  for (const char* name : kRequestNames) {
    std::snprintf(line, sizeof line, " | %-27s", name);
    out << line;
  }
  out << "\n";
  // Rows run up to the last window with a request; an earlier one without requests still gets its
  // row, with blank cells.
  std::size_t windows = 0;
  for (const auto& [key, values] : m_latencies) windows = std::max(windows, key.first + 1);
  for (std::size_t window = 0; window < windows; ++window) {
    std::snprintf(line, sizeof line, "%7zus", window * static_cast<std::size_t>(m_window.count()));
    out << line;
    for (std::size_t kind = 0; kind < kSoakRequestKinds; ++kind) {
      const auto found = m_latencies.find({window, kind});
      std::string cell;
      if (found != m_latencies.end() && !found->second.empty()) {
        std::vector<std::uint32_t> sorted = found->second;
        std::sort(sorted.begin(), sorted.end());
        // Takes the value at share times the count, rounded down and capped at the last: of 10
        // values p50 is at index 5 and p99 at 9.
        const auto at = [&](double share) {
          return sorted[std::min(sorted.size() - 1,
                                 static_cast<std::size_t>(share * sorted.size()))];
        };
        cell = std::to_string(sorted.size()) + ", " + Milliseconds(at(0.5)) + ", " +
               Milliseconds(at(0.99)) + ", " + Milliseconds(sorted.back());
      }
      std::snprintf(line, sizeof line, " | %-27s", cell.c_str());
      out << line;
    }
    out << "\n";
  }
  std::map<std::string, std::size_t> kinds;
  for (const auto& [kind, text] : m_failures) ++kinds[kind];
  out << "\nfailures: " << m_failures.size();
  for (const auto& [kind, count] : kinds) out << "; " << kind << " " << count;
  out << "\n";
  return out.str();
}

}  // namespace KORVAN::Test
