#include "vdb/CTransaction.h"

#include <utility>

#include "vcm/Assert.h"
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
  if (m_peer) {
    m_peer->PreCommit(functor);
    m_peer->CommitPhase2(false, functor);
    m_peer.reset();
    m_hold.Release();
  }
  // Taken out first, so that a layer is published once even if publishing commits again.
  const auto layers = std::move(m_layers);
  m_layers.clear();
  for (const auto& entry : layers) entry.second->Publish();
}

void CTransaction::Abort() {
  m_layers.clear();
  // Taken out first: after an attempted abort the handle holds no peer, whatever Abort did.
  std::unique_ptr<CTransactionPeer> peer = std::move(m_peer);
  m_hold.Release();
  if (peer) peer->Abort();
}

CTransactionLayer* CTransaction::FindLayer(const void* owner) const {
  for (const auto& [holder, layer] : m_layers)
    if (holder == owner) return layer.get();
  return nullptr;
}

CTransactionLayer& CTransaction::AddLayer(const void* owner,
                                          std::unique_ptr<CTransactionLayer> layer) {
  VCM_ASSERT(layer != nullptr && FindLayer(owner) == nullptr);
  m_layers.emplace_back(owner, std::move(layer));
  return *m_layers.back().second;
}

}  // namespace KORVAN::VDB
