#pragma once
// CCriticalSection: the one lock of the system. Recursive: the holder may enter again.
//
// Two modes, fixed per lock when it is constructed:
//   mutex mode    (always, in production)  a std::recursive_mutex
//   fallback mode (only behind the test switch) a spin lock on the owner thread id with an
//                 entry count; a waiter sleeps 5 ms between attempts.
// Release does not check the caller's identity in either mode: the guard pairs it with Lock.
//
// A capability for clang's thread-safety analysis (vcm/ThreadAnnotations.h): members guarded by
// a lock say so, and functions that need one held say so. The analysis does not know re-entry.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vcm/ThreadAnnotations.h"

namespace KORVAN::VCM {

class KORVAN_CAPABILITY("mutex") CCriticalSection {
 public:
  CCriticalSection();
  ~CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Lock() KORVAN_ACQUIRE();
  // Enters without waiting; false when another thread holds the lock.
  bool TryLock() KORVAN_TRY_ACQUIRE(true);
  void Unlock() KORVAN_RELEASE();

  bool IsFallbackMode() const { return m_fallback; }

  // Locks constructed while the switch is on use the owner-thread spin lock. Tests only.
  static void SetFallbackModeForTesting(bool on);

  // Fallback mode: how many times the owner has entered, and the owner (0 when free).
  std::int32_t GetEntryCountForTesting() const { return m_count.load(); }
  std::uint64_t GetOwnerForTesting() const { return m_owner.load(); }

 private:
  const bool m_fallback;
  std::recursive_mutex m_mutex;
  std::atomic<std::int32_t> m_count{0};
  std::atomic<std::uint64_t> m_owner{0};
};

}  // namespace KORVAN::VCM
