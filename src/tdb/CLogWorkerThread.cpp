#include "tdb/CLogWorkerThread.h"

#include <wx/log.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "platform/Clock.h"
#include "platform/System.h"
#include "tdb/CDatabase.h"
#include "vcm/Assert.h"

namespace KORVAN::TDB {

namespace {

// The process's worker and the lock that guards the reference itself (never held by the
// worker's thread).
std::mutex g_workerLock;
std::unique_ptr<CLogFile::CWorkerThread> g_worker;
std::uint64_t g_createdCount = 0;
// The worker whose thread this is; set for the thread's whole run. Requests made on the worker's
// own thread (a detach that wakes it for its log header) are queued without taking any lock:
// the thread already holds the worker's lock, and taking the registry lock there would reverse
// the order every other thread uses.
thread_local CLogFile::CWorkerThread* t_currentWorker = nullptr;

template <typename T>
bool Contains(const std::vector<T*>& list, const T* item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

CLogFile::CWorkerThread::CWorkerThread(const TEnvironment& environment)
    : m_environment(environment) {}

CLogFile::CWorkerThread::~CWorkerThread() {
  if (m_thread.joinable()) m_thread.join();
}

bool CLogFile::CWorkerThread::Register(CLogFile* log, const TEnvironment& environment) {
  VCM_ASSERT(log != nullptr);
  std::lock_guard<std::mutex> registry(g_workerLock);
  if (g_worker) {
    std::lock_guard<std::mutex> guard(g_worker->m_lock);
    ++g_worker->m_registered;
    return true;
  }
  std::unique_ptr<CWorkerThread> worker(new CWorkerThread(environment));
  worker->m_registered = 1;
  try {
    worker->m_thread = std::thread([raw = worker.get()] { raw->Entry(); });
  } catch (const std::system_error& error) {
    wxLogError("Cannot start the log worker: %s", error.what());
    return false;
  }
  g_worker = std::move(worker);
  ++g_createdCount;
  return true;
}

void CLogFile::CWorkerThread::Unregister(CLogFile* log) {
  std::unique_ptr<CWorkerThread> retired;
  {
    std::lock_guard<std::mutex> registry(g_workerLock);
    if (!g_worker) return;
    CWorkerThread& worker = *g_worker;
    std::lock_guard<std::mutex> guard(worker.m_lock);
    const auto it = std::find(worker.m_pendingLogs.begin(), worker.m_pendingLogs.end(), log);
    if (it != worker.m_pendingLogs.end()) {
      worker.m_pendingLogs.erase(it);
      worker.FlushLog(log, true);
    }
    if (--worker.m_registered >= 1) return;
    worker.m_stopping = true;
    worker.SignalLocked();
    retired = std::move(g_worker);
  }
  // Joins the thread (the destructor) outside both locks: the thread needs the worker's lock
  // to see that it is to stop.
  retired.reset();
}

void CLogFile::CWorkerThread::Wake(CLogFile* log) {
  if (t_currentWorker != nullptr) {
    if (!Contains(t_currentWorker->m_pendingLogs, log)) {
      t_currentWorker->m_pendingLogs.push_back(log);
      t_currentWorker->m_woken = true;
    }
    return;
  }
  std::lock_guard<std::mutex> registry(g_workerLock);
  if (!g_worker) return;
  std::lock_guard<std::mutex> guard(g_worker->m_lock);
  if (Contains(g_worker->m_pendingLogs, log)) return;
  g_worker->m_pendingLogs.push_back(log);
  g_worker->SignalLocked();
}

bool CLogFile::CWorkerThread::QueueDetach(CDatabase* database) {
  if (t_currentWorker != nullptr) {
    if (!Contains(t_currentWorker->m_pendingDetaches, database)) {
      t_currentWorker->m_pendingDetaches.push_back(database);
      t_currentWorker->m_woken = true;
    }
    return true;
  }
  std::lock_guard<std::mutex> registry(g_workerLock);
  if (!g_worker) return false;
  std::lock_guard<std::mutex> guard(g_worker->m_lock);
  if (Contains(g_worker->m_pendingDetaches, database)) return true;
  g_worker->m_pendingDetaches.push_back(database);
  g_worker->SignalLocked();
  return true;
}

void CLogFile::CWorkerThread::CancelDetach(CDatabase* database) {
  if (t_currentWorker != nullptr) {
    // Only the detach loop runs on the worker's thread; it drops finished entries itself.
    return;
  }
  std::lock_guard<std::mutex> registry(g_workerLock);
  if (!g_worker) return;
  std::lock_guard<std::mutex> guard(g_worker->m_lock);
  auto& list = g_worker->m_pendingDetaches;
  list.erase(std::remove(list.begin(), list.end(), database), list.end());
}

bool CLogFile::CWorkerThread::Exists() {
  std::lock_guard<std::mutex> registry(g_workerLock);
  return g_worker != nullptr;
}

std::uint64_t CLogFile::CWorkerThread::GetCreatedCount() {
  std::lock_guard<std::mutex> registry(g_workerLock);
  return g_createdCount;
}

void CLogFile::CWorkerThread::SignalLocked() {
  m_woken = true;
  m_wakeEvent.notify_one();
}

bool CLogFile::CWorkerThread::FlushLog(CLogFile* log, bool force) {
  try {
    return log->Flush(force);
  } catch (const EDatabaseError& error) {
    // Kept for the log's next commit; the page stays in memory for the next forced flush.
    wxLogError("Log worker: %s", error.GetMessageText());
    log->RecordFailure(error);
    return true;
  } catch (const EBaseException& error) {
    wxLogError("Log worker: %s", error.GetMessageText());
  } catch (const std::exception& error) {
    wxLogError("Log worker: %s", error.what());
  } catch (...) {
    wxLogError("Log worker: unknown failure");
  }
  // Nobody knows what such a failure left in the log: the database stops taking transactions
  // until it is opened again and recovers.
  log->TakeDatabaseOffline();
  return true;
}

void CLogFile::CWorkerThread::Entry() {
  // "Korvan Logfile worker" in full; the kernel keeps at most 15 bytes.
  Platform::SetKernelThreadName("KorvanLogWorker");
  t_currentWorker = this;
  std::unique_lock<std::mutex> guard(m_lock);
  while (!m_stopping) {
    int rounds = 0;
    for (;;) {
      bool failed = false;
      for (std::size_t i = 0; i < m_pendingLogs.size();) {
        if (FlushLog(m_pendingLogs[i], rounds > kRoundsBeforeForcedFlush)) {
          m_pendingLogs.erase(m_pendingLogs.begin() + static_cast<std::ptrdiff_t>(i));
          rounds = 0;
        } else {
          failed = true;
          ++i;
        }
      }
      bool retry = failed;
      if (!m_pendingDetaches.empty()) {
        if (rounds < kRoundsBeforeDetach) {
          retry = true;
        } else {
          for (std::size_t i = 0; i < m_pendingDetaches.size();) {
            bool done = false;
            try {
              done = m_pendingDetaches[i]->DoDetach();
            } catch (const EDatabaseError& error) {
              wxLogError("Log worker detach: %s", error.GetMessageText());
              done = true;  // the database stays attached; its next request queues it again
            } catch (...) {
              wxLogError("Log worker detach: unknown failure");
              m_pendingDetaches[i]->TakeOfflineAfterFailure();
              done = true;
            }
            if (done) {
              m_pendingDetaches.erase(m_pendingDetaches.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
              retry = true;
              ++i;
            }
          }
        }
      }
      if (!retry || m_stopping) break;
      guard.unlock();
      Platform::SleepUnlessStopped(*m_environment.clock, kRetryMilliseconds,
                                   kRetrySliceMilliseconds, m_stopping);
      ++rounds;
      guard.lock();
    }
    if (m_stopping) break;
    m_wakeEvent.wait(guard, [this] { return m_woken; });
    m_woken = false;
  }
}

void CLogFile::CWorkerThread::CheckInvariants() {
#ifndef NDEBUG
  std::lock_guard<std::mutex> guard(m_lock);
  VCM_ASSERT(m_registered >= 0);
  for (CLogFile* log : m_pendingLogs) {
    VCM_ASSERT(std::count(m_pendingLogs.begin(), m_pendingLogs.end(), log) == 1);
  }
  for (CDatabase* database : m_pendingDetaches) {
    VCM_ASSERT(std::count(m_pendingDetaches.begin(), m_pendingDetaches.end(), database) == 1);
  }
#endif
}

}  // namespace KORVAN::TDB
