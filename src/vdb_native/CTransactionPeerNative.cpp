/*
 * Forwards commit, two-phase commit and abort to the held engine transaction, taking its use lock
 * around the engine calls of each step. A step that ends the transaction goes through End, which
 * destroys it and then gives back exclusive use. Once nothing is held, commits and aborts return
 * without effect and SetExclusive answers false. An engine call that throws skips End and leaves
 * the cleanup to the destructor.
 */
#include "vdb_native/CTransactionPeerNative.h"

#include "tdb/CDatabase.h"
#include "vdb/CCommitFunctor.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_native/Messages.h"

namespace KORVAN::VDB {

CTransactionPeerNative::CTransactionPeerNative(TDB::CDatabase& database)
    : m_database(database), m_transaction(TDB::CTransaction::Begin(database)) {}

// Destroying a held engine transaction aborts it (quietly: its destructor never throws).
CTransactionPeerNative::~CTransactionPeerNative() {
  m_transaction.reset();
  // Released after the reset, as in End, so exclusive use lasts until the rollback is over.
  if (m_exclusive) m_database.EndExclusive();
}

CEngineTransaction* CTransactionPeerNative::GetEngineTransaction() const {
  return reinterpret_cast<CEngineTransaction*>(m_transaction.get());
}

TDB::CTransaction* EngineTransactionOf(CEngineTransaction* transaction) {
  return reinterpret_cast<TDB::CTransaction*>(transaction);
}

bool CTransactionPeerNative::SetExclusive(bool on, std::uint32_t timeoutMs) {
  if (m_transaction == nullptr) return false;
  if (m_exclusive == on) return true;
  // The two states differ here, so exclusive use held means `on` is false and the second block is
  // skipped.
  if (m_exclusive) {
    m_database.EndExclusive();
    m_exclusive = false;
  }
  if (on) {
    // Widening to 64 bits keeps large timeouts positive: 0xFFFFFFFF arrives as 4294967295, not as
    // -1.
    if (!m_database.BeginExclusive(m_transaction.get(), static_cast<std::int64_t>(timeoutMs))) {
      return false;
    }
    m_exclusive = true;
  }
  return true;
}

void CTransactionPeerNative::CheckNotAbortedIdle() const {
  if (m_transaction->WasAbortedIdle()) {
    throw EDatabaseError(std::string(), NativeMessages::kAbortedIdle);
  }
}

void CTransactionPeerNative::Commit(bool deferWrites, CCommitFunctor* functor) {
  if (m_transaction == nullptr) return;
  {
    // The scope drops the lock before CommitPhase2 takes it anew. The idle scan may act in that
    // gap, which is why CommitPhase2 checks again.
    const auto use = m_transaction->LockUse();
    CheckNotAbortedIdle();
    m_transaction->PreCommit();
  }
  CommitPhase2(deferWrites, functor);
}

void CTransactionPeerNative::PreCommit(CCommitFunctor* /*functor*/) {
  if (m_transaction == nullptr) return;
  const auto use = m_transaction->LockUse();
  CheckNotAbortedIdle();
  m_transaction->PreCommit();
}

void CTransactionPeerNative::CommitPhase2(bool deferWrites, CCommitFunctor* functor) {
  if (m_transaction == nullptr) return;
  {
    // This lock belongs to the transaction that End destroys, so its scope has to close before End
    // is called.
    const auto use = m_transaction->LockUse();
    CheckNotAbortedIdle();
    m_transaction->CommitPhase2(deferWrites);
  }
  // Ending first means the functor runs with no engine transaction held and exclusive use given
  // back; if it throws, the commit still stands.
  End();
  // Only after the engine commit returned: a failed commit never runs the functor.
  if (functor != nullptr) functor->Run();
}

void CTransactionPeerNative::Abort() {
  if (m_transaction == nullptr) return;
  {
    const auto use = m_transaction->LockUse();
    m_transaction->Abort();  // returns at once when the idle scan already rolled it back
  }
  End();
}

void CTransactionPeerNative::End() {
  m_transaction.reset();
  if (m_exclusive) {
    m_database.EndExclusive();
    m_exclusive = false;
  }
}

}  // namespace KORVAN::VDB
