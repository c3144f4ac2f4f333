#pragma once
// CWaitEvent: a wake-all signal that threads wait on with a time limit measured on the
// engine's clock (Platform::IClock), so tests move time instead of sleeping. A waiter notes the
// generation under the lock that guards its state, lets that lock go, and waits until the
// generation moves on; a signal given in between is never lost.
//
// CReentrantLock: the recursive lock of a page cache. Unlike a plain recursive mutex it can be
// let go whole (every level) around a wait or a file read and retaken after it, and it can be
// tried without waiting. Only the first level takes the mutex; a further level by its holder
// (every call of a cache inside another) counts up without an atomic operation: a thread reads
// its own id in the owner only when it stored it there itself, so a relaxed load is enough to
// tell.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/Clock.h"

namespace KORVAN::TDB {

class CWaitEvent {
 public:
  static constexpr std::int64_t kNoLimit = -1;

  std::uint64_t GetGeneration();
  void Signal();
  // True when signalled after `generation`; false when the stopwatch reached `limit` ms first.
  bool WaitAfter(std::uint64_t generation, const Platform::CStopwatch& stopwatch,
                 std::int64_t limit);

  // Waits on this event while `waiting()` holds, letting `lock` (which guards the state
  // `waiting` reads) go during each wait. False when the stopwatch reached `limit` ms (kNoLimit:
  // never) and `waiting()` still holds; `lock` is held again either way.
  template <typename Lock, typename Predicate>
  bool WaitWhile(Lock& lock, const Platform::CStopwatch& stopwatch, std::int64_t limit,
                 Predicate waiting) {
    while (waiting()) {
      const std::uint64_t generation = GetGeneration();
      lock.unlock();
      const bool signalled = WaitAfter(generation, stopwatch, limit);
      lock.lock();
      if (!signalled && waiting()) return false;
    }
    return true;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::uint64_t m_generation = 0;
};

class CReentrantLock {
 public:
  void lock();
  void unlock();
  bool try_lock();
  bool IsHeldByMe() const;
  // Lets go of every level the caller holds; returns the count for Retake.
  int ReleaseAll();
  void Retake(int depth);

 private:
  std::mutex m_mutex;
  std::atomic<std::thread::id> m_owner{};
  int m_depth = 0;  // levels held; read and written by the holder only
};

// Lets go of a CReentrantLock for a scope (a wait, a file read) and retakes it after.
class CUnlockedScope {
 public:
  explicit CUnlockedScope(CReentrantLock& lock) : m_lock(lock), m_depth(lock.ReleaseAll()) {}
  ~CUnlockedScope() { m_lock.Retake(m_depth); }
  CUnlockedScope(const CUnlockedScope&) = delete;
  CUnlockedScope& operator=(const CUnlockedScope&) = delete;

 private:
  CReentrantLock& m_lock;
  int m_depth;
};

}  // namespace KORVAN::TDB
