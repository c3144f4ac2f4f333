#pragma once
// The owner of the request the current thread serves: an opaque non-zero id per client
// connection, 0 outside a request (background threads, tools). A connection serves its
// requests one at a time, but not always on the same thread, so a lock that a request's work
// holds across requests records this id rather than the thread: a later request of the same
// owner that would wait for that lock fails at once instead, because only the owner's own later
// requests could ever end the hold.

#include <cstdint>

namespace KORVAN::VCM {

std::uint64_t CurrentRequestOwner();

// Makes `owner` the current thread's request owner for the scope's lifetime.
class CRequestOwnerScope {
 public:
  explicit CRequestOwnerScope(std::uint64_t owner);
  ~CRequestOwnerScope();
  CRequestOwnerScope(const CRequestOwnerScope&) = delete;
  CRequestOwnerScope& operator=(const CRequestOwnerScope&) = delete;

 private:
  std::uint64_t m_previous;
};

// Whether a wait for a hold taken by `holder` is one the current request could only wait out
// by itself: both are the same request owner, and not 0.
inline bool IsOwnHold(std::uint64_t holder) {
  return holder != 0 && holder == CurrentRequestOwner();
}

// Something a request of the current owner took and may keep across requests (a transaction
// left open for the next request), counted from construction until Release or destruction, so
// that the transport can bound how long a silent client keeps it from everybody else. Nothing
// is counted outside a request (owner 0).
class COwnerHold {
 public:
  COwnerHold();
  ~COwnerHold() { Release(); }
  COwnerHold(const COwnerHold&) = delete;
  COwnerHold& operator=(const COwnerHold&) = delete;
  void Release();

 private:
  std::uint64_t m_owner;
};

// The holds of the owner now.
std::uint32_t CountOwnerHolds(std::uint64_t owner);

}  // namespace KORVAN::VCM
