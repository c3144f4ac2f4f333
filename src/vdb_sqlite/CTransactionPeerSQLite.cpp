#include "vdb_sqlite/CTransactionPeerSQLite.h"

#include <sqlite3.h>

#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CTrace.h"
#include "vcm/RequestOwner.h"
#include "vdb/CCommitFunctor.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb/DatabaseTrace.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CSQLiteStatement.h"

namespace KORVAN::VDB {

namespace {

constexpr char kBegin[] = "BEGIN IMMEDIATE TRANSACTION";
constexpr char kAbortFailedTrace[] = "SQLite transaction rollback failed: %s\n";

}  // namespace

CTransactionPeerSQLite::CTransactionPeerSQLite(CDatabaseSQLite& database, sqlite3* handle,
                                               std::uint32_t timeoutMs)
    : m_database(database),
      m_handle(handle),
      m_timeoutMs(timeoutMs),
      m_requestOwner(VCM::CurrentRequestOwner()) {
  bool beginning = false;
  try {
    database.GetTransactionLock().BeginShared(timeoutMs);
    beginning = true;
    // Prepared under the default retry bound; stepping waits for SQLite's write lock as long as
    // this transaction may wait.
    CSQLiteStatement begin(database.GetClock());
    begin.Prepare(nullptr, handle, kBegin);
    begin.SetRetryTimeout(timeoutMs);
    begin.Step();
  } catch (...) {
    if (beginning) {
      database.GetTransactionLock().CancelShared();
      database.EndAborted(*this, false);
    }
    database.ReleaseHandle(m_handle, true);
    throw;
  }
  database.GetTransactionLock().AddOpenTransaction(m_requestOwner);
  m_counted = true;
}

CTransactionPeerSQLite::~CTransactionPeerSQLite() {
  if (!m_finished) {
    try {
      Abort();
    } catch (const EBaseException& error) {
      // A destructor never throws; the handle is not pooled below while its transaction is
      // still open.
      DatabaseTrace().Printf(kAbortFailedTrace, error.GetMessageText().c_str());
    }
  }
  // A handle whose transaction could not be ended would hand the next transaction a BEGIN
  // inside a transaction: it is closed instead.
  if (sqlite3_get_autocommit(m_handle) == 0)
    m_database.FreeDBHandle(m_handle);
  else
    m_database.ReleaseHandle(m_handle, true);
}

bool CTransactionPeerSQLite::SetExclusive(bool on, std::uint32_t timeoutMs) {
  if (!on) return true;
  return m_database.GetTransactionLock().UpgradeToExclusive(timeoutMs);
}

void CTransactionPeerSQLite::Commit(bool deferWrites, CCommitFunctor* functor) {
  PreCommit(functor);
  CommitPhase2(deferWrites, functor);
}

void CTransactionPeerSQLite::PreCommit(CCommitFunctor* /*functor*/) {}

void CTransactionPeerSQLite::CommitPhase2(bool /*deferWrites*/, CCommitFunctor* functor) {
  if (m_finished) return;
  {
    // Registry lock, database lock, record-cache lock: the order every path takes them in.
    VCM::CCriticalSectionGuard registry(GetRegistryLock());
    VCM::CCriticalSectionGuard database(m_database.GetLock());
    VCM::CCriticalSectionGuard cache(m_database.GetRecordCacheLock());
    if (m_counted) {
      m_database.EndCommitted(*this);
      m_counted = false;
    }
    ExecuteSQLite(m_handle, kCommit, nullptr, m_database.GetClock());
    m_database.CheckpointAfterCommit();
    m_database.EndTransactionCache(*this);
    m_finished = true;
  }
  // Only once the three locks are let go: a functor takes the locks of the caches it clears,
  // and their holders may be waiting for this database (a reader loading a cache).
  if (functor != nullptr) functor->Run();
}

void CTransactionPeerSQLite::Abort() {
  if (m_finished) return;
  const bool counted = m_counted;
  m_counted = false;
  m_database.EndAborted(*this, counted);
  ExecuteSQLite(m_handle, kRollback, nullptr, m_database.GetClock());
  m_finished = true;
}

}  // namespace KORVAN::VDB
