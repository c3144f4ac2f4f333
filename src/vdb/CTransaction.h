#pragma once
// CTransaction: a unit of work on a database with a two-phase commit. The handle owns the back
// end's transaction peer; iterators and table operations receive the handle as "transaction".
//
// States and transitions:
//   active (peer held) --Commit succeeds-------------> done (no peer)
//   active             --Commit throws---------------> active (peer kept)
//   active             --Abort-----------------------> done
//   active             --destruction-----------------> peer deleted, which aborts its work
// Invariants:
//   1. After Commit or Abort the handle holds no peer; Commit and Abort then do nothing.
//   2. A failed commit leaves the peer with the handle, so the handle's destruction (or an
//      explicit Abort) rolls the work back.
//   3. The destructor never throws.

#include <cstdint>
#include <memory>

#include "vcm/RequestOwner.h"

namespace KORVAN::VDB {

class CCommitFunctor;
class CDatabase;
class CTransactionPeer;

class CTransaction {
 public:
  // Callers wait 60000 ms, except the change-item synchronisation (15000 or 1000).
  static constexpr std::uint32_t kDefaultTimeoutMs = 60000;

  // Begins a transaction: asks the database for a transaction peer (waiting at most the
  // timeout; a back end that cannot begin one throws) and registers this handle as its owner.
  CTransaction(CDatabase& database, std::uint32_t timeoutMs);
  CTransaction(const CTransaction&) = delete;
  CTransaction& operator=(const CTransaction&) = delete;
  // Deletes a peer still held; the back end takes that as an abort.
  ~CTransaction();

  // PreCommit, then CommitPhase2 (defer-writes off), each given the functor; then deletes the peer.
  // The back end runs the functor once after the work is durable. When either phase throws,
  // the exception passes on and the peer stays with the handle.
  void Commit(CCommitFunctor* functor = nullptr);
  // The peer's Abort, then the peer is deleted (also when Abort throws).
  void Abort();

  // The back end's transaction, null once committed or aborted.
  CTransactionPeer* GetPeer() const { return m_peer.get(); }
  CDatabase& GetDatabase() const { return m_database; }

 private:
  CDatabase& m_database;
  std::unique_ptr<CTransactionPeer> m_peer;
  // While the peer is held the transaction counts as held by the request that began it (a
  // submit keeps its transaction from one request to the next).
  VCM::COwnerHold m_hold;
};

}  // namespace KORVAN::VDB
