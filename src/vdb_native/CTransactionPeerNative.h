#pragma once
// CTransactionPeerNative: the native back end's side of one transaction. It owns one engine
// transaction (TDB::CTransaction) and turns the handle's commit, two-phase commit and abort into
// the engine's calls; table and iterator peers reach the engine transaction through
// GetEngineTransaction / EngineTransactionOf.
//
// States (the function that moves it):
//
//   open (engine transaction held) --Commit / CommitPhase2 / Abort--> ended (nothing held)
//   open --PreCommit--> open (CommitPhase2 or Abort must follow)
//
// A failed engine call leaves the engine transaction held; the destructor then destroys it,
// which aborts it. The database's idle scan may roll the engine transaction back meanwhile
// (TDB::CTransaction::AbortIfIdle); it stays held here, commits then raise EDatabaseError
// "Transaction was aborted after being idle", and an abort or destruction is harmless. Each
// engine call runs under the engine transaction's use lock, so the scan never runs inside one.
// Exclusive use of the database taken through SetExclusive is given up when
// the transaction ends, whichever way.
//
// Invariants:
//   1. m_exclusive implies an engine transaction is held.

#include <cstdint>
#include <memory>

#include "tdb/CTransaction.h"
#include "vdb/CTransactionPeer.h"

namespace KORVAN::TDB {
class CDatabase;
}

namespace KORVAN::VDB {

class CTransactionPeerNative : public CTransactionPeer {
 public:
  // Begins an engine transaction (TDB ELockTimeout 1006 while another holds exclusive use
  // past 60000 ms; TDB EDatabaseError 1050 on a closed or detached database).
  explicit CTransactionPeerNative(TDB::CDatabase& database);
  ~CTransactionPeerNative() override;

  CTransaction* GetOwner() const override { return m_owner; }
  void SetOwner(CTransaction* owner) override { m_owner = owner; }
  CEngineTransaction* GetEngineTransaction() const override;
  bool SetExclusive(bool on, std::uint32_t timeoutMs) override;
  void Commit(bool deferWrites, CCommitFunctor* functor) override;
  void PreCommit(CCommitFunctor* functor) override;
  void CommitPhase2(bool deferWrites, CCommitFunctor* functor) override;
  void Abort() override;

  bool IsExclusive() const { return m_exclusive; }

 private:
  // Gives up exclusive use, if held, and drops the ended engine transaction.
  void End();
  // Raises the idle-abort error when the database rolled the engine transaction back; called
  // with its use lock held.
  void CheckNotAbortedIdle() const;

  TDB::CDatabase& m_database;
  CTransaction* m_owner = nullptr;
  std::unique_ptr<TDB::CTransaction> m_transaction;
  bool m_exclusive = false;
};

// The engine transaction behind the opaque object a native transaction peer hands out; null
// for null.
TDB::CTransaction* EngineTransactionOf(CEngineTransaction* transaction);

}  // namespace KORVAN::VDB
