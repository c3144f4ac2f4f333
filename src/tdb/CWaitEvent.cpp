/*
 * Waiters and signallers meet on one counter: Signal advances it, and WaitAfter sleeps until it
 * differs from the value its caller read earlier. The lock adds an owner id and a depth to a plain
 * mutex, both written only while that mutex is held. ReleaseAll hands its caller the depth, and
 * Retake locks that many times again.
 */
#include "tdb/CWaitEvent.h"

#include <algorithm>
#include <chrono>

#include "vcm/Assert.h"

namespace KORVAN::TDB {
namespace {
// Longest real pause between two looks at the engine's clock while a limited wait runs: a
// manual clock moved by a test is seen this quickly.
constexpr std::int64_t kClockPollMilliseconds = 10;
}  // namespace

std::uint64_t CWaitEvent::GetGeneration() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_generation;
}

void CWaitEvent::Signal() {
  std::lock_guard<std::mutex> guard(m_mutex);
  ++m_generation;
  m_changed.notify_all();
}

bool CWaitEvent::WaitAfter(std::uint64_t generation, const Platform::CStopwatch& stopwatch,
                           std::int64_t limit) {
  std::unique_lock<std::mutex> guard(m_mutex);
  while (m_generation == generation) {
    if (limit == kNoLimit) {
      m_changed.wait(guard);
      continue;
    }
    const std::int64_t elapsed = stopwatch.ElapsedMilliseconds();
    // The loop condition is tested first, so a signal that has already come wins over a limit that
    // has run out.
    if (elapsed >= limit) return false;
    // With a limit of 25, 3 ms elapsed gives a pause of 10 and 18 ms elapsed gives 7.
    const std::int64_t pause = std::min(limit - elapsed, kClockPollMilliseconds);
    m_changed.wait_for(guard, std::chrono::milliseconds(pause));
  }
  return true;
}

void CReentrantLock::lock() {
  if (IsHeldByMe()) {
    ++m_depth;
    return;
  }
  m_mutex.lock();
  m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  m_depth = 1;
}

bool CReentrantLock::try_lock() {
  if (IsHeldByMe()) {
    ++m_depth;
    return true;
  }
  if (!m_mutex.try_lock()) return false;
  m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  m_depth = 1;
  return true;
}

void CReentrantLock::unlock() {
  VCM_ASSERT(IsHeldByMe() && m_depth > 0);
  if (--m_depth > 0) return;
  // Cleared before the mutex is let go; afterwards it could wipe the id of the next holder.
  m_owner.store(std::thread::id(), std::memory_order_relaxed);
  m_mutex.unlock();
}

bool CReentrantLock::IsHeldByMe() const {
  return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

int CReentrantLock::ReleaseAll() {
  VCM_ASSERT(IsHeldByMe());
  const int depth = m_depth;
  for (int i = 0; i < depth; ++i) unlock();
  return depth;
}

void CReentrantLock::Retake(int depth) {
  for (int i = 0; i < depth; ++i) lock();
}

}  // namespace KORVAN::TDB
