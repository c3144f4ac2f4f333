#include "vdb_odbc/CTransactionPeerODBC.h"

#include <sql.h>
#include <sqlext.h>

#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CTrace.h"
#include "vdb/CCommitFunctor.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb/Messages.h"
#include "vdb_odbc/CDatabaseODBC.h"
#include "vdb_odbc/Messages.h"
#include "vdb_odbc/ODBCCalls.h"

namespace KORVAN::VDB {

namespace {

using ODBC::Succeeded;

}  // namespace

CTransactionPeerODBC::CTransactionPeerODBC(CDatabaseODBC& database) : m_database(database) {
  m_connection = m_database.TakeTransactionConnection();
  try {
    m_database.BeginShared();
  } catch (const EDatabaseError&) {
    // Nothing ran on it: it goes back as it came.
    m_database.GiveBackTransactionConnection(m_connection);
    m_connection = nullptr;
    throw;
  }
}

CTransactionPeerODBC::~CTransactionPeerODBC() {
  if (m_connection == nullptr) return;
  if (!m_finished) {
    m_database.EndAborted(*this);
    const SQLRETURN result = SQLEndTran(SQL_HANDLE_DBC, m_connection, SQL_ROLLBACK);
    VCM::CTrace(VCM::traceDB)
        .Printf(ODBCMessages::kTraceEndTran, TraceThreadId(), m_connection, SQL_ROLLBACK, result,
                __LINE__);
    // A connection whose rollback failed is in no known state: it is not used again.
    if (!Succeeded(result)) {
      ReleaseConnection();
      return;
    }
  }
  GiveBackConnection();
}

void CTransactionPeerODBC::ReleaseConnection() {
  if (m_connection == nullptr) return;
  m_database.FreeDBHandle(m_connection);
  m_connection = nullptr;
}

void CTransactionPeerODBC::GiveBackConnection() {
  if (m_connection == nullptr) return;
  OdbcHandle connection = m_connection;
  m_connection = nullptr;
  m_database.GiveBackTransactionConnection(connection);
}

void CTransactionPeerODBC::EndTransaction(bool commit, const char* label) {
  const SQLSMALLINT completion = commit ? SQL_COMMIT : SQL_ROLLBACK;
  const SQLRETURN result = SQLEndTran(SQL_HANDLE_DBC, m_connection, completion);
  VCM::CTrace(VCM::traceDB)
      .Printf(ODBCMessages::kTraceEndTran, TraceThreadId(), m_connection, completion, result,
              __LINE__);
  if (Succeeded(result)) return;
  const std::string error = GetODBCErrorText(label, SQL_HANDLE_DBC, m_connection);
  // The connection is in no known state: it is freed, never used again.
  ReleaseConnection();
  throw EDatabaseError(VDB::Messages::kNoTableName, error);
}

bool CTransactionPeerODBC::SetExclusive(bool on, std::uint32_t timeoutMs) {
  if (!on) return true;
  return m_database.UpgradeToExclusive(timeoutMs);
}

void CTransactionPeerODBC::Commit(bool deferWrites, CCommitFunctor* functor) {
  PreCommit(functor);
  CommitPhase2(deferWrites, functor);
}

void CTransactionPeerODBC::PreCommit(CCommitFunctor* functor) {
  if (m_finished || m_connection == nullptr) return;
  {
    VCM::CCriticalSectionGuard registry(GetRegistryLock());
    VCM::CCriticalSectionGuard pool(m_database.GetPoolLock());
    VCM::CCriticalSectionGuard cache(m_database.GetRecordCacheLock());
    // Counted out first: a failing commit leaves the transaction ended all the same.
    m_database.EndCommitted(*this);
    m_finished = true;
    try {
      EndTransaction(true, ODBCMessages::kLabelCommit);
    } catch (const EDatabaseError&) {
      // The server rolled the transaction back (or the connection went with it): its records
      // must not reach the shared cache, and no cache may stay keyed by this peer's address.
      m_database.DiscardTransactionCache(*this);
      throw;
    }
    m_database.EndTransactionCache(*this);
  }
  // The connection's next transaction may take it once the three locks are let go.
  GiveBackConnection();
  // Only once the three locks are let go: a functor takes the locks of the caches it clears,
  // and their holders may be waiting for this database (a reader loading a cache).
  if (functor != nullptr) functor->Run();
}

void CTransactionPeerODBC::CommitPhase2(bool /*deferWrites*/, CCommitFunctor* /*functor*/) {}

void CTransactionPeerODBC::Abort() {
  if (m_finished || m_connection == nullptr) return;
  m_database.EndAborted(*this);
  m_finished = true;
  EndTransaction(false, ODBCMessages::kLabelAbort);
  GiveBackConnection();
}

}  // namespace KORVAN::VDB
