#include "vdb/CTransaction.h"

#include <utility>

#include "vdb/CDatabase.h"
#include "vdb/CTransactionPeer.h"

namespace KORVAN::VDB {

CTransaction::CTransaction(CDatabase& database, std::uint32_t timeoutMs)
    : m_database(database), m_peer(database.CreateTransactionPeer(timeoutMs)) {
  if (m_peer)
    m_peer->SetOwner(this);
  else
    m_hold.Release();
}

CTransaction::~CTransaction() = default;

void CTransaction::Commit(CCommitFunctor* functor) {
  if (!m_peer) return;
  m_peer->PreCommit(functor);
  m_peer->CommitPhase2(false, functor);
  m_peer.reset();
  m_hold.Release();
}

void CTransaction::Abort() {
  // Taken out first: after an attempted abort the handle holds no peer, whatever Abort did.
  std::unique_ptr<CTransactionPeer> peer = std::move(m_peer);
  m_hold.Release();
  if (peer) peer->Abort();
}

}  // namespace KORVAN::VDB
