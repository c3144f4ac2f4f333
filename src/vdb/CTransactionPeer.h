#pragma once
// CTransactionPeer: a back end's side of one transaction, owned by its CTransaction handle.
//
// Commit runs in two phases, PreCommit then CommitPhase2, each given the commit functor; the
// back end calls the functor's Run exactly once, right after the work has become durable, in the
// phase in which it commits (native and SQLite: CommitPhase2; ODBC: PreCommit), and only once it
// holds none of the locks its commit took. Deleting a peer that has neither committed nor
// aborted aborts its work; the destructor never throws.

#include <cstdint>

namespace KORVAN::VDB {

class CCommitFunctor;
class CTransaction;

// A back end's own transaction object, opaque to this layer: it is never defined here, and only
// the back end that hands one out knows what it points at (the native back end: its engine
// transaction, which its table and iterator peers take back through GetEngineTransaction).
class CEngineTransaction;

class CTransactionPeer {
 public:
  virtual ~CTransactionPeer() = default;

  // The registered handle.
  virtual CTransaction* GetOwner() const = 0;
  virtual void SetOwner(CTransaction* owner) = 0;
  // The back end's own transaction object (none after commit or abort); null for back ends
  // without one.
  virtual CEngineTransaction* GetEngineTransaction() const = 0;
  // With `on`, takes exclusive use of the database for this transaction, waiting at most the
  // timeout; with off gives it up. Answers success.
  virtual bool SetExclusive(bool on, std::uint32_t timeoutMs) = 0;
  // One-step commit: PreCommit, CommitPhase2, and the functor's Run once.
  virtual void Commit(bool deferWrites, CCommitFunctor* functor) = 0;
  // First phase.
  virtual void PreCommit(CCommitFunctor* functor) = 0;
  // Second phase. `deferWrites` matters to the native engine only: with it the changed pages
  // reach the data file through the log at the next open instead of at commit.
  virtual void CommitPhase2(bool deferWrites, CCommitFunctor* functor) = 0;
  // Rolls the work back.
  virtual void Abort() = 0;

 protected:
  CTransactionPeer() = default;
  CTransactionPeer(const CTransactionPeer&) = delete;
  CTransactionPeer& operator=(const CTransactionPeer&) = delete;
};

}  // namespace KORVAN::VDB
