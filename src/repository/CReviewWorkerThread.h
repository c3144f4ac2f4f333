#pragma once
// CReviewWorkerThread: the background thread of a repository with reviews enabled. It submits
// accepted reviews (workspace changes whose review state, property 3, is 1) one per pass, through
// the repository's review submitter, on an in-process connection the repository owns.
//
// States (the function that moves it):
//   created --Start--> passing --end of pass, no stop--> waiting --Wake or time-out--> passing
//   passing --end of pass, stop set--> ended (after one more pass, see Entry)
//   Stop (owner): sets the stop flag under the worker's lock, which the thread holds for a
//   whole pass, wakes the thread and joins it. A pass that runs is never interrupted.
//
// Waits after a pass (on the application's clock): none (no limit) after a pass that handled
// no review, 100 ms after a handled review, 60000 ms when exclusive use of the database was
// refused. Wakes are remembered, not counted: any number of them during a pass gives one more
// pass.
//
// Stopping: the thread ends after a pass that reached its scan once the stop flag is set; a
// pass that fails before its scan is retried at once, at most until 5 passes in a row failed.
//
// The connection: its user is the review author's for the review's submit (and the work after
// its commit) and cleared after it; its client version is 2016.1.0 and its identity all zeros.
// No client's connection is touched.
//
// Invariants:
//   1. Only the worker's thread uses the connection while the thread runs.
//   2. The stop flag changes only under m_lock; the thread reads it only under m_lock.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "repository/CRepository.h"
#include "tdb/CWaitEvent.h"

namespace KORVAN::VDB {
class CIterator;
class CTransaction;
}  // namespace KORVAN::VDB

namespace KORVAN::VSM {

class CConnection;
class IReviewSubmitter;

class CReviewWorkerThread final : public CRepository::CWorkerThread {
 public:
  static constexpr std::uint32_t kExclusiveWaitMs = 100;
  static constexpr std::uint32_t kAfterReviewWaitMs = 100;
  static constexpr std::uint32_t kRefusedWaitMs = 60000;
  static constexpr std::uint32_t kTransactionTimeoutMs = 60000;
  static constexpr int kStopRetries = 5;

  // Neither is owned; both outlive the worker. Without a submitter accepted reviews stay in
  // state 1.
  CReviewWorkerThread(CRepository& repository, CConnection& connection,
                      IReviewSubmitter* submitter);
  // Stops the thread when it runs.
  ~CReviewWorkerThread() override;

  // Starts the thread; false, with the system's reason, when the system refuses a thread.
  bool Start(std::error_code& error);
  void Stop() override;
  void Wake() override;

  // Passes ended so far, and the wait chosen after the last one (0: no limit).
  std::uint64_t GetPassCount();
  std::uint32_t GetLastWaitMs();
  // Blocks until at least `count` passes ended or `realMs` milliseconds of real time went by;
  // whether the count was reached. For tests, which must not sleep.
  bool WaitForPasses(std::uint64_t count, std::uint32_t realMs);

 private:
  // The thread's body.
  void Entry();
  // One pass. `waitMs` is the wait to use after it (0: no limit) as it stands, also when the
  // pass throws; `reachedScan` tells whether exclusive use was asked for and answered.
  void RunPass(bool& reachedScan, std::uint32_t& waitMs);
  // Submits the accepted review (read locked by `changes` in `transaction`). True when it was
  // submitted; false after the transaction was aborted and the review marked failed.
  bool HandleReview(VDB::CTransaction& transaction, VDB::CIterator& changes,
                    VDB::TWSChangeRecord& review, std::function<void()>& afterCommit);
  // Marks the review failed (state 3) in a transaction of its own, with event and trigger.
  void MarkFailed(std::uint32_t reviewId, const std::string& failure);
  void ClearConnectionUser();
  void EndPass(std::uint32_t waitMs);

  CRepository& m_repository;
  CConnection& m_connection;
  IReviewSubmitter* m_submitter;

  std::mutex m_lock;  // held by the thread during a pass; guards m_stop
  bool m_stop = false;
  TDB::CWaitEvent m_wakeEvent;
  std::uint64_t m_seenWakes = 0;  // the wake event's generation the thread has acted on

  std::mutex m_progressLock;  // guards the two counters below
  std::condition_variable m_progress;
  std::uint64_t m_passes = 0;
  std::uint32_t m_lastWaitMs = 0;

  std::thread m_thread;
};

}  // namespace KORVAN::VSM
