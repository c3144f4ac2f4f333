#pragma once
// CTransactionPeerSQLite: the SQLite side of one transaction. It owns a main-file handle from
// the database's transaction pool (private cache) for its whole life and runs an immediate
// SQLite transaction on it, so a second writer waits for SQLite's write lock (retried up to
// this transaction's timeout).
//
// States:
//   (creation: BeginShared, BEGIN IMMEDIATE, counted open) --> begun
//   begun --Commit / CommitPhase2--> finished     (EndCommitted, COMMIT, checkpoint, cache end,
//                                                  then the commit functor)
//   begun --CommitPhase2 throws--> begun          (the owner aborts or deletes the peer)
//   begun --Abort / destruction--> finished       (EndAborted, ROLLBACK)
//   destruction: the handle goes back to the transaction pool (or is closed beyond 2 idle).
// Invariants:
//   1. The transaction is counted into the database's open transactions once, after its BEGIN
//      succeeded, and counted out once (EndCommitted, or EndAborted when still counted).
//   2. The blob-file side commits or rolls back before the main handle's COMMIT or ROLLBACK.
//   3. The commit functor runs only after COMMIT succeeded, and with none of the commit's locks
//      held.

#include <cstdint>

#include "vdb/CTransactionPeer.h"

struct sqlite3;

namespace KORVAN::VDB {

class CDatabaseSQLite;

class CTransactionPeerSQLite : public CTransactionPeer {
 public:
  // The statements that end a transaction.
  static constexpr char kCommit[] = "COMMIT TRANSACTION";
  static constexpr char kRollback[] = "ROLLBACK TRANSACTION";

  // Begins: waits for the transaction lock (timeout), BEGIN IMMEDIATE TRANSACTION on `handle`
  // retried up to the timeout, counts the transaction open. On failure the handle goes back to
  // the pool and the exception passes on.
  CTransactionPeerSQLite(CDatabaseSQLite& database, sqlite3* handle, std::uint32_t timeoutMs);
  // Aborts when not finished (swallowing errors), then returns the handle to the pool.
  ~CTransactionPeerSQLite() override;

  CTransaction* GetOwner() const override { return m_transaction; }
  void SetOwner(CTransaction* owner) override { m_transaction = owner; }
  CEngineTransaction* GetEngineTransaction() const override { return nullptr; }
  // On: UpgradeToExclusive of the database with the timeout (released with the last open
  // transaction). Off: nothing, true.
  bool SetExclusive(bool on, std::uint32_t timeoutMs) override;
  void Commit(bool deferWrites, CCommitFunctor* functor) override;
  // Nothing: SQLite commits in the second phase.
  void PreCommit(CCommitFunctor* functor) override;
  void CommitPhase2(bool deferWrites, CCommitFunctor* functor) override;
  void Abort() override;

  sqlite3* GetHandle() const { return m_handle; }
  CDatabaseSQLite& GetDatabase() const { return m_database; }
  bool IsFinished() const { return m_finished; }
  std::uint32_t GetTimeout() const { return m_timeoutMs; }
  // The request owner it began for (VCM::CurrentRequestOwner; 0 outside a request).
  std::uint64_t GetRequestOwner() const { return m_requestOwner; }

 private:
  CTransaction* m_transaction = nullptr;
  CDatabaseSQLite& m_database;
  sqlite3* m_handle;
  std::uint32_t m_timeoutMs;
  std::uint64_t m_requestOwner;
  bool m_finished = false;
  bool m_counted = false;  // still in the database's open-transaction count
};

}  // namespace KORVAN::VDB
