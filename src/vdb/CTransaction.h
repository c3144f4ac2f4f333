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
//   4. Layers (CTransactionLayer) are published once, after a Commit that succeeded and with
//      no lock of the back end held; every other end of the transaction drops them unpublished.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vcm/RequestOwner.h"

namespace KORVAN::VDB {

class CCommitFunctor;
class CDatabase;
class CTransactionPeer;

// What a layer above the database keeps for one transaction alone: records the transaction
// wrote that the owner's shared caches must not show other readers before the commit. The
// transaction owns it and publishes it once its work is durable; a transaction that ends any
// other way destroys it unpublished, which is all a rollback has to do to it.
class CTransactionLayer {
 public:
  virtual ~CTransactionLayer() = default;
  // The transaction committed. Called once, on the committing thread, after the back end has
  // let go of every lock of its commit: a layer may take locks that readers hold while they
  // wait for the database. Must not throw.
  virtual void Publish() noexcept = 0;

 protected:
  CTransactionLayer() = default;
  CTransactionLayer(const CTransactionLayer&) = delete;
  CTransactionLayer& operator=(const CTransactionLayer&) = delete;
};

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

  // PreCommit, then CommitPhase2 (defer-writes off), each given the functor; then deletes the peer
  // and publishes the layers. The back end runs the functor once after the work is durable.
  // When either phase throws, the exception passes on and the peer and the layers stay with the
  // handle.
  void Commit(CCommitFunctor* functor = nullptr);
  // The peer's Abort, then the peer is deleted (also when Abort throws); the layers are dropped.
  void Abort();

  // The layer `owner` keeps in this transaction; null when it has none.
  CTransactionLayer* FindLayer(const void* owner) const;
  // Gives the transaction `owner`'s layer, which it must not have yet; answers it.
  CTransactionLayer& AddLayer(const void* owner, std::unique_ptr<CTransactionLayer> layer);

  // The back end's transaction, null once committed or aborted.
  CTransactionPeer* GetPeer() const { return m_peer.get(); }
  CDatabase& GetDatabase() const { return m_database; }

 private:
  CDatabase& m_database;
  std::unique_ptr<CTransactionPeer> m_peer;
  // While the peer is held the transaction counts as held by the request that began it (a
  // submit keeps its transaction from one request to the next).
  VCM::COwnerHold m_hold;
  // In the order they were added; published in that order.
  std::vector<std::pair<const void*, std::unique_ptr<CTransactionLayer>>> m_layers;
};

}  // namespace KORVAN::VDB
