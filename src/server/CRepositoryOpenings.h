#pragma once
// CRepositoryOpenings: the openings of registered repositories. A repository registered
// unopened opens on its first use: its database (where the native engine replays its log after
// a crash, for as long as the log is long) and its initialisation. That work runs on a thread
// of its own, under no lock of the application, so that logons, policy reads and the other
// repositories never wait for it; the requests for that repository wait for it here, on this
// object's condition, and nothing else does. A request that would rather not hold its thread
// meanwhile (a connection's request on a worker the others need) asks for the opening aside
// (OpenAside) and is woken when it ended.
//
// Per repository (an entry exists while an opening runs or a request waits for one):
//   idle --a request finds it not open--> opening (attempt n, on its own thread)
//   opening --the opening function returned--> idle; the requests that waited for attempt n
//     answer whether the repository is open now (IRepository::IsOpen); when it is not, the
//     next request begins attempt n+1 (the opening function moves a repository that cannot be
//     opened out of the registry, so that no request finds it again); the wake-ups of attempt
//     n (OpenAside) are called, after the lock was let go
// A stop: every wait ends at once (not open), every wake-up is called, and no opening begins
// until EndStop; the stop
// waits for the openings under way up to a bound (WaitForOpenings) and abandons those still
// running then: their threads delete their repositories when the openings end.
//
// Lock: the openings lock guards the entries and the threads. It is taken under the
// application lock (never the other way round), and no opening function and no wake-up runs
// under it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace KORVAN::VSM {

class IRepository;

class CRepositoryOpenings {
 public:
  // One opening of the repository, run on the opening's thread. `stop` is set once a stop
  // began: the function then ends as soon as it can, leaving the repository unopened.
  using OpenFunction = std::function<void(IRepository& repository, const std::atomic<bool>& stop)>;

  explicit CRepositoryOpenings(OpenFunction open);
  // Waits for every opening thread, abandoned ones too.
  ~CRepositoryOpenings();
  CRepositoryOpenings(const CRepositoryOpenings&) = delete;
  CRepositoryOpenings& operator=(const CRepositoryOpenings&) = delete;

  // True once the repository is open. Begins its opening when none runs and waits for it;
  // false when that opening left it unopened or a stop began. The calling thread's wait notice
  // (SetThreadWaitNotice) is told when the wait begins and when it ends.
  bool WaitUntilOpen(IRepository& repository);
  // WaitUntilOpen without the wait: false when the repository is open, a stop began or no
  // thread could be made (nothing kept; WaitUntilOpen answers then). True otherwise: its opening
  // runs (begun now when none ran), and `wakeUp` is called once it ended, or once a stop began,
  // on another thread and under no lock; the request then answers whether it is open.
  bool OpenAside(IRepository& repository, std::function<void()> wakeUp);

  // Told on the waiting thread when a request begins and ends its wait for an opening: the
  // listener lends the waiting worker's place in its account's share meanwhile.
  class IWaitNotice {
   public:
    virtual ~IWaitNotice() = default;
    virtual void OnWaitBegins() = 0;
    virtual void OnWaitEnds() = 0;
  };
  // The notice of the calling thread's waits from now on (null: none).
  static void SetThreadWaitNotice(IWaitNotice* notice);

  // A stop began: waits end, no opening begins.
  void BeginStop();
  // The next start: openings may begin again.
  void EndStop();

  // Waits for the openings under way until they ended or `boundMs` passed on the clock (a
  // sleep of kStopPollMs on the clock between two looks). The repositories whose openings still run
  // then are abandoned and answered: the caller leaves them alone, and each is deleted by its
  // opening thread when the opening ends.
  std::vector<IRepository*> WaitForOpenings(Platform::IClock& clock, std::int64_t boundMs);
  // Whether an opening thread still runs (after a stop: an abandoned one).
  bool HasRunningOpenings();
  // The requests waiting for openings now, on their threads or aside.
  std::size_t CountWaits();

  static constexpr std::int64_t kStopPollMs = 100;

 private:
  struct TEntry {
    bool Running = false;
    bool Abandoned = false;
    std::uint32_t Attempt = 0;  // the openings begun
    std::int32_t Waiters = 0;
    // Called once the opening under way ended (OpenAside).
    std::vector<std::function<void()>> WakeUps;
  };
  struct TThread {
    std::thread Thread;
    bool Done = false;
  };

  void Run(IRepository& repository, TThread& thread);
  // Joins and forgets the threads whose openings ended; the caller holds the lock.
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  OpenFunction m_open;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<IRepository*, TEntry> m_entries;
  std::list<TThread> m_threads;
  std::atomic<bool> m_stopping{false};
};

}  // namespace KORVAN::VSM
