#pragma once
// CLogFile::CWorkerThread: the one background thread of the process that writes log pages for
// every open log and performs deferred detaches, so committing threads never wait for a partly
// filled page and idle databases give up their file locks.
//
// States (the function that moves it):
//   none --Register (first log)--> running --Unregister (last log)--> stopping --> none
//   A later Register creates a new worker.
//
// Lock order: the worker's lock, then a log's lock (the thread calls Flush under its lock).
// Callers of Wake release their log lock first; they may hold a database's lock or its binary
// file's bitset lock (a transaction logs the pages it allocates under them), so the detach,
// which runs under the worker's lock, only tries those two (CDatabase::DoDetach).
//
// Failures: an exception from Flush or DoDetach never leaves the thread. A log's failure is
// kept on that log (CLogFile::RecordFailure) and raised by its next transaction mark; a failed
// detach is reported and dropped. Unregister of the last log always joins the thread.
//
// Invariants (CheckInvariants, debug builds):
//   1. Each log and each database is pending at most once.
//   2. The registered count is never negative.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tdb/CLogFile.h"

namespace KORVAN::TDB {

class CLogFile::CWorkerThread {
 public:
  static constexpr std::uint32_t kRetryMilliseconds = 100;
  // The pause between retry rounds is slept in slices of this length, so that the stop at the
  // end of every program (the last log closing) waits a slice at most, not the whole pause.
  static constexpr std::uint32_t kRetrySliceMilliseconds = 10;
  static constexpr int kRoundsBeforeForcedFlush = 10;
  static constexpr int kRoundsBeforeDetach = 5;

  // Counts a log, creating and starting the worker when there is none; false when the thread
  // cannot be created.
  static bool Register(CLogFile* log, const TEnvironment& environment);
  // Flushes the log when pending and stops and joins the worker when it was the last one.
  static void Unregister(CLogFile* log);
  static void Wake(CLogFile* log);
  // Queues the database for DoDetach; false (nothing queued) when the process has no worker.
  static bool QueueDetach(CDatabase* database);
  static void CancelDetach(CDatabase* database);
  // Whether a worker exists, and how many were created so far (tests).
  static bool Exists();
  static std::uint64_t GetCreatedCount();

  ~CWorkerThread();
  void CheckInvariants();

 private:
  explicit CWorkerThread(const TEnvironment& environment);
  void Entry();
  void SignalLocked();
  // Flush of one log under the worker's lock; a failure is recorded on the log.
  bool FlushLog(CLogFile* log, bool force);

  TEnvironment m_environment;
  std::mutex m_lock;
  std::condition_variable m_wakeEvent;
  bool m_woken = false;
  std::vector<CLogFile*> m_pendingLogs;
  std::vector<CDatabase*> m_pendingDetaches;
  std::int32_t m_registered = 0;
  std::atomic<bool> m_stopping{false};  // written under m_lock, read without it while pausing
  std::thread m_thread;
};

}  // namespace KORVAN::TDB
