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

}  // namespace KORVAN::VCM
