#pragma once
// CSoakLog: what a soak run counts, times and finds, shared by its client threads and its
// controller. Every method may be called from any thread.
//
// Latencies are kept per request kind and per window of the run's time (a minute by default),
// so that the report shows how they move over the run: p50, p99 and the maximum of each
// window. Failures are printed the moment they are found (with the run's time) and kept for the
// summary; any failure makes the run fail.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KORVAN::Test {

// A logon, and the repository's view a connection opens after it (which waits for the
// repository's opening, a recovery after a kill included).
enum class ESoakRequest { kLogon, kView, kSubmit, kRead, kList };
inline constexpr std::size_t kSoakRequestKinds = 5;

enum class ESoakCount {
  kLogons,
  kSubmits,
  kReads,
  kListings,
  kLostAnswers,     // requests whose answer a stop or a kill took
  kResolvedWhole,   // submits whose answer was lost, found wholly in the server
  kResolvedAbsent,  // submits whose answer was lost, found wholly absent
  kRefusedLogons,   // logons the server refused while it started
  kRestarts,        // SIGTERM stops, each followed by a start
  kKills,           // SIGKILLs at a random moment, each followed by a start
  kStalls,          // requests (or stops) unanswered within the bound
  kEmptyReads,      // reads answered with nothing (past a head, a name a file left)
};
inline constexpr std::size_t kSoakCounts = 12;

class CSoakLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CSoakLog(std::chrono::seconds window);

  // Seconds since the log was made.
  double Elapsed() const;
  void Latency(ESoakRequest kind, Clock::duration took);
  void Count(ESoakCount what, std::uint64_t n = 1);
  std::uint64_t Get(ESoakCount what) const;
  // A failure of a kind ("stall", "mismatch", "half change", ...), printed at once.
  void Failure(const std::string& kind, const std::string& text);
  // A line of the run's course (starts, stops, kills), printed at once.
  void Note(const std::string& text);
  std::size_t GetFailureCount() const;

  // The counts, the latency table and the failures by kind.
  std::string Report() const;

 private:
  const Clock::time_point m_start;
  const std::chrono::seconds m_window;
  mutable std::mutex m_mutex;
  std::array<std::uint64_t, kSoakCounts> m_counts{};
  // (window, kind) -> microseconds of each request
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::uint32_t>> m_latencies;
  std::vector<std::pair<std::string, std::string>> m_failures;
};

}  // namespace KORVAN::Test
