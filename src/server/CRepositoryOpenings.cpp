#include "server/CRepositoryOpenings.h"

#include <iterator>
#include <system_error>
#include <utility>

#include "server/IRepository.h"

namespace KORVAN::VSM {

CRepositoryOpenings::CRepositoryOpenings(OpenFunction open) : m_open(std::move(open)) {}

CRepositoryOpenings::~CRepositoryOpenings() {
  // Nobody begins an opening any more; the threads take the lock to end, so it is not held.
  for (TThread& thread : m_threads)
    if (thread.Thread.joinable()) thread.Thread.join();
}

namespace {

thread_local CRepositoryOpenings::IWaitNotice* t_waitNotice = nullptr;

// Tells the thread's notice of one wait, outside the openings lock.
class CWaitNoticeScope {
 public:
  CWaitNoticeScope() : m_notice(t_waitNotice) {
    if (m_notice != nullptr) m_notice->OnWaitBegins();
  }
  ~CWaitNoticeScope() {
    if (m_notice != nullptr) m_notice->OnWaitEnds();
  }
  CWaitNoticeScope(const CWaitNoticeScope&) = delete;
  CWaitNoticeScope& operator=(const CWaitNoticeScope&) = delete;

 private:
  CRepositoryOpenings::IWaitNotice* m_notice;
};

}  // namespace

void CRepositoryOpenings::SetThreadWaitNotice(IWaitNotice* notice) { t_waitNotice = notice; }

bool CRepositoryOpenings::WaitUntilOpen(IRepository& repository) {
  const CWaitNoticeScope notice;
  std::unique_lock<std::mutex> lock(m_lock);
  TEntry& entry = m_entries[&repository];
  ++entry.Waiters;
  std::uint32_t awaited = 0;  // the attempt this request waits for; 0 before it saw one
  bool open = false;
  while (!m_stopping) {
    if (entry.Running) {
      awaited = entry.Attempt;
      m_changed.wait(lock);
      continue;
    }
    if (repository.IsOpen()) {
      open = true;
      break;
    }
    // The opening this request waited for left the repository unopened: the request fails,
    // and a later one begins the next attempt.
    if (awaited != 0 && entry.Attempt == awaited) break;
    JoinFinished(lock);
    TThread& thread = m_threads.emplace_back();
    try {
      thread.Thread = std::thread([this, &repository, &thread] { Run(repository, thread); });
    } catch (const std::system_error&) {
      m_threads.pop_back();  // no thread: the request fails, the repository stays as it was
      break;
    }
    entry.Running = true;
    awaited = ++entry.Attempt;
  }
  if (--entry.Waiters == 0 && !entry.Running) m_entries.erase(&repository);
  return open;
}

bool CRepositoryOpenings::OpenAside(IRepository& repository, std::function<void()> wakeUp) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_stopping || repository.IsOpen()) return false;
  TEntry& entry = m_entries[&repository];
  if (!entry.Running) {
    JoinFinished(lock);
    TThread& thread = m_threads.emplace_back();
    try {
      thread.Thread = std::thread([this, &repository, &thread] { Run(repository, thread); });
    } catch (const std::system_error&) {
      m_threads.pop_back();
      if (entry.Waiters == 0) m_entries.erase(&repository);
      return false;
    }
    entry.Running = true;
    ++entry.Attempt;
  }
  entry.WakeUps.push_back(std::move(wakeUp));
  return true;
}

void CRepositoryOpenings::Run(IRepository& repository, TThread& thread) {
  m_open(repository, m_stopping);
  bool abandoned = false;
  std::vector<std::function<void()>> wakeUps;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    TEntry& entry = m_entries[&repository];
    entry.Running = false;
    abandoned = entry.Abandoned;
    wakeUps.swap(entry.WakeUps);
    if (entry.Waiters == 0) m_entries.erase(&repository);
    // An abandoned thread still deletes its repository: it is not done before that.
    thread.Done = !abandoned;
    m_changed.notify_all();
  }
  for (const auto& wakeUp : wakeUps) wakeUp();
  if (!abandoned) return;
  // The stop left the repository to this thread (it is in no registry any more).
  delete &repository;
  std::lock_guard<std::mutex> lock(m_lock);
  thread.Done = true;
}

void CRepositoryOpenings::JoinFinished(std::unique_lock<std::mutex>& /*lock*/) {
  // A finished thread only returns after setting Done: joining it needs nothing of the lock.
  for (auto it = m_threads.begin(); it != m_threads.end();) {
    if (!it->Done) {
      ++it;
      continue;
    }
    it->Thread.join();
    it = m_threads.erase(it);
  }
}

void CRepositoryOpenings::BeginStop() {
  std::vector<std::function<void()>> wakeUps;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopping = true;
    for (auto& [repository, entry] : m_entries) {
      wakeUps.insert(wakeUps.end(), std::make_move_iterator(entry.WakeUps.begin()),
                     std::make_move_iterator(entry.WakeUps.end()));
      entry.WakeUps.clear();
    }
    m_changed.notify_all();
  }
  for (const auto& wakeUp : wakeUps) wakeUp();
}

void CRepositoryOpenings::EndStop() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_stopping = false;
}

std::vector<IRepository*> CRepositoryOpenings::WaitForOpenings(Platform::IClock& clock,
                                                               std::int64_t boundMs) {
  const Platform::CStopwatch stopwatch(clock);
  std::unique_lock<std::mutex> lock(m_lock);
  const auto running = [this] {
    for (const auto& [repository, entry] : m_entries)
      if (entry.Running && !entry.Abandoned) return true;
    return false;
  };
  // Slept on the clock (not waited on the condition), so that the bound is the clock's.
  while (running() && stopwatch.ElapsedMilliseconds() < boundMs) {
    lock.unlock();
    clock.Sleep(kStopPollMs);
    lock.lock();
  }
  std::vector<IRepository*> abandoned;
  for (auto& [repository, entry] : m_entries) {
    if (!entry.Running) continue;
    entry.Abandoned = true;
    abandoned.push_back(repository);
  }
  JoinFinished(lock);
  return abandoned;
}

std::size_t CRepositoryOpenings::CountWaits() {
  std::lock_guard<std::mutex> lock(m_lock);
  std::size_t waits = 0;
  for (const auto& [repository, entry] : m_entries)
    waits += static_cast<std::size_t>(entry.Waiters) + entry.WakeUps.size();
  return waits;
}

bool CRepositoryOpenings::HasRunningOpenings() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const TThread& thread : m_threads)
    if (!thread.Done) return true;
  return false;
}

}  // namespace KORVAN::VSM
