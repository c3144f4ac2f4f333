#pragma once
// CTransactionPeer: a back end's side of one transaction, owned by its CTransaction handle.
//
// Commit runs in two phases, PreCommit then CommitPhase2, each given the commit functor; the
// back end calls the functor's Run exactly once, right after the work has become durable, in the
// phase in which it commits (native and SQLite: CommitPhase2; ODBC: PreCommit). Deleting a peer
// that has neither committed nor aborted aborts its work; the destructor never throws.

#include <cstdint>

namespace KORVAN::TDB {
class CTransaction;
}

namespace KORVAN::VDB {

class CCommitFunctor;
class CTransaction;

class CTransactionPeer {
 public:
  virtual ~CTransactionPeer() = default;

  // The registered handle.
  virtual CTransaction* GetOwner() const = 0;
  virtual void SetOwner(CTransaction* owner) = 0;
  // The back end's own transaction object: the native engine transaction (none after commit or
  // abort); null for the other back ends.
  virtual TDB::CTransaction* GetEngineTransaction() const = 0;
  // With `on`, takes exclusive use of the database for this transaction, waiting at most the
  // timeout; with off gives it up. Answers success.
  virtual bool SetExclusive(bool on, std::uint32_t timeoutMs) = 0;
  // One-step commit: PreCommit, CommitPhase2, and the functor's Run once. `reserved` is read by
  // no back end.
  virtual void Commit(bool deferWrites, std::int32_t reserved, CCommitFunctor* functor) = 0;
  // First phase. Neither integer is read by any back end.
  virtual void PreCommit(std::int32_t reserved1, std::int32_t reserved2,
                         CCommitFunctor* functor) = 0;
  // Second phase. `deferWrites` reaches the native engine's second phase only.
  virtual void CommitPhase2(bool deferWrites, std::int32_t reserved, CCommitFunctor* functor) = 0;
  // Rolls the work back.
  virtual void Abort() = 0;

 protected:
  CTransactionPeer() = default;
  CTransactionPeer(const CTransactionPeer&) = delete;
  CTransactionPeer& operator=(const CTransactionPeer&) = delete;
};

}  // namespace KORVAN::VDB
