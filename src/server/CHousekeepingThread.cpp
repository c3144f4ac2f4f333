/*
 * Runs a callback periodically on its own thread: Entry holds m_lock except while it sleeps on
 * m_changed or runs the callback, and both Stop and finished passes signal m_changed.
 */
#include "server/CHousekeepingThread.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "vcm/SystemUtils.h"

namespace KORVAN::VSM {

CHousekeepingThread::CHousekeepingThread(Platform::IClock& clock, std::function<void()> pass,
                                         std::int64_t intervalMs, std::int64_t pollMs)
    : m_clock(clock),
      m_pass(std::move(pass)),
      m_intervalMs(intervalMs),
      m_pollMs(pollMs),
      m_waitFrom(clock.MonotonicMilliseconds()) {
  m_thread = std::thread([this] { Entry(); });
}

CHousekeepingThread::~CHousekeepingThread() { Stop(); }

void CHousekeepingThread::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Set under the lock, so the thread cannot test the flag, miss the notification and then sleep
    // on for a slice.
    m_stop = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

std::uint64_t CHousekeepingThread::GetPassCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_passes;
}

bool CHousekeepingThread::WaitForPasses(std::uint64_t count, std::uint32_t realMs) {
  std::unique_lock<std::mutex> guard(m_lock);
  // A total already reached returns true at once; a time-out returns false.
  return m_changed.wait_for(guard, std::chrono::milliseconds(realMs),
                            [&] { return m_passes >= count; });
}

void CHousekeepingThread::Entry() {
  VCM::SetThreadName("Korvan housekeeping");
  std::unique_lock<std::mutex> guard(m_lock);
  while (!m_stop) {
    // Recomputed after every wake-up: with an interval of 60000 and 59600 gone, left is 400, so
    // the sleep is 400, not a 1000 slice.
    for (std::int64_t left = m_intervalMs - (m_clock.MonotonicMilliseconds() - m_waitFrom);
         !m_stop && left > 0;
         left = m_intervalMs - (m_clock.MonotonicMilliseconds() - m_waitFrom)) {
      m_changed.wait_for(guard, std::chrono::milliseconds(std::min(left, m_pollMs)));
    }
    if (m_stop) break;
    // Released so that Stop can set its flag and GetPassCount can answer during a long pass.
    guard.unlock();
    m_pass();
    guard.lock();
    m_waitFrom = m_clock.MonotonicMilliseconds();
    ++m_passes;
    m_changed.notify_all();
  }
}

}  // namespace KORVAN::VSM
