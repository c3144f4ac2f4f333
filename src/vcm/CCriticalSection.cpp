/*
 * Enters and leaves a recursive lock, through the mutex or by claiming an owner word atomically.
 * The mode is read once at construction, so flipping the switch never changes an existing lock.
 */
#include "vcm/CCriticalSection.h"

#include "platform/Thread.h"

namespace KORVAN::VCM {

namespace {
std::atomic<bool> g_fallbackForTesting{false};
constexpr unsigned kFallbackSleepMs = 5;
}  // namespace

void CCriticalSection::SetFallbackModeForTesting(bool on) { g_fallbackForTesting.store(on); }

CCriticalSection::CCriticalSection() : m_fallback(g_fallbackForTesting.load()) {}

// The analysis cannot see through std::recursive_mutex or the spin lock.
void CCriticalSection::Lock() KORVAN_NO_THREAD_SAFETY_ANALYSIS {
  if (!m_fallback) {
    m_mutex.lock();
    return;
  }
  const std::uint64_t self = Platform::CurrentThreadId();
  for (;;) {
    std::uint64_t expected = 0;
    // A failed exchange loads the current owner into expected, so finding self there means
    // re-entry.
    if (m_owner.compare_exchange_strong(expected, self) || expected == self) break;
    Platform::SleepMs(kFallbackSleepMs);
  }
  m_count.fetch_add(1);
}

bool CCriticalSection::TryLock() KORVAN_NO_THREAD_SAFETY_ANALYSIS {
  if (!m_fallback) return m_mutex.try_lock();
  const std::uint64_t self = Platform::CurrentThreadId();
  std::uint64_t expected = 0;
  if (!m_owner.compare_exchange_strong(expected, self) && expected != self) return false;
  m_count.fetch_add(1);
  return true;
}

void CCriticalSection::Unlock() KORVAN_NO_THREAD_SAFETY_ANALYSIS {
  if (!m_fallback) {
    m_mutex.unlock();
    return;
  }
  // fetch_sub returns the old count: after two entries, the first Unlock sees 2 and keeps the
  // owner, the second sees 1 and frees the lock.
  if (m_count.fetch_sub(1) == 1) m_owner.exchange(0);
}

}  // namespace KORVAN::VCM
