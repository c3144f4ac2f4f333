/*
 * Keeps one SQL table's record-cache state and passes its lookups and stores on to the database's
 * cache. Each lookup or store reads the key-field count, gives up when it is 0, builds the key,
 * and calls the database under the back end's outer lock. Loading is a handshake: SetCacheState
 * can request it, NeedsCacheLoad tells a caller to load, and SetCacheComplete records the outcome.
 * The state lock is released before the outer lock is taken, so the two are not nested here.
 */
#include "vdb/CCachedTablePeerSQL.h"

#include <cstddef>
#include <span>

#include "vcm/CCriticalSectionGuard.h"
#include "vdb/CDatabaseAbstractCached.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

namespace {

// SetCacheMode flags.
constexpr std::uint32_t kCacheWholeTable = 0x2;  // load the table whole; it may be marked complete

}  // namespace

CTransactionPeer* CacheOwnerOf(CTransaction* transaction) {
  return transaction != nullptr ? transaction->GetPeer() : nullptr;
}

CCachedTablePeerSQL::CCachedTablePeerSQL(CDatabaseAbstractCached& database, CTablePeer& tablePeer)
    : m_cacheDatabase(database), m_cacheTablePeer(tablePeer) {}

void CCachedTablePeerSQL::SetCacheState(std::uint32_t flags) {
  const std::int32_t keyFields =
      CDatabaseAbstractCached::CacheKeyFieldCount(m_cacheTablePeer.GetTable(), flags);
  // The four fields change under one lock, so no reader can pair the new flags with the old key
  // count.
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  m_cacheFlags = flags;
  m_cacheKeyFields = keyFields;
  m_cacheLoadRequested = (flags & kCacheWholeTable) != 0;
  m_cacheComplete = false;
}

bool CCachedTablePeerSQL::NeedsCacheLoad() {
  // Read before the load starts: if the counter moves during the load, it differs from the noted
  // value and the next call asks for another load.
  const std::uint32_t counter = m_cacheDatabase.GetChangeCounter();
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  if (m_cacheKeyFields == 0) return false;
  if (m_cacheLoadRequested) {
    // Taking the request under the lock means that only one of several simultaneous callers is
    // told to load because of it.
    m_cacheLoadRequested = false;
    m_reattachSnapshot = counter;
    return true;
  }
  // Only inequality matters, not order. With 4 noted and the counter at 5, this call notes 5 and
  // answers true; a second call at 5 answers false.
  if (counter == m_reattachSnapshot) return false;
  m_reattachSnapshot = counter;
  return true;
}

void CCachedTablePeerSQL::SetCacheComplete(bool complete) {
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  m_cacheComplete = (m_cacheFlags & kCacheWholeTable) != 0 && complete;
}

bool CCachedTablePeerSQL::IsCacheLoadComplete() const {
  const std::uint32_t counter = m_cacheDatabase.GetChangeCounter();
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  return m_cacheComplete && m_reattachSnapshot == counter;
}

std::int32_t CCachedTablePeerSQL::CacheKeyFields() const {
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  return m_cacheKeyFields;
}

CacheAnswer CCachedTablePeerSQL::FindCachedRecord(CTransaction* transaction, TRecordBase& record,
                                                  bool dirtyOnly) {
  const std::int32_t keyFields = CacheKeyFields();
  if (keyFields == 0) return CacheAnswer::None;
  const CacheKey key =
      CDatabaseAbstractCached::MakeCacheKey(m_cacheTablePeer.GetTable(), record, keyFields);
  CTransactionPeer* owner = CacheOwnerOf(transaction);
  VCM::CCriticalSectionGuard outer(GetCacheOuterLock());
  return m_cacheDatabase.FindCachedRecordByKey(owner, m_cacheTablePeer, key, keyFields, record,
                                               dirtyOnly);
}

void CCachedTablePeerSQL::StoreInCache(CTransaction* transaction, const TRecordBase& keyRecord,
                                       const TRecordBase* stored, bool dirty) {
  const std::int32_t keyFields = CacheKeyFields();
  if (keyFields == 0) return;
  const CacheKey key =
      CDatabaseAbstractCached::MakeCacheKey(m_cacheTablePeer.GetTable(), keyRecord, keyFields);
  CTransactionPeer* owner = CacheOwnerOf(transaction);
  VCM::CCriticalSectionGuard outer(GetCacheOuterLock());
  // Only the key elements in use are passed on: with keyFields 2, the span covers elements 0 and
  // 1.
  m_cacheDatabase.CacheRecord(owner, m_cacheTablePeer,
                              std::span(key).first(static_cast<std::size_t>(keyFields)), stored,
                              dirty);
}

void CCachedTablePeerSQL::CacheRecord(CTransaction* transaction, const TRecordBase& record,
                                      bool dirty) {
  StoreInCache(transaction, record, &record, dirty);
}

bool CCachedTablePeerSQL::CacheReadRecord(const TRecordBase& record, std::uint64_t publications) {
  const std::int32_t keyFields = CacheKeyFields();
  if (keyFields == 0) return false;
  const CacheKey key =
      CDatabaseAbstractCached::MakeCacheKey(m_cacheTablePeer.GetTable(), record, keyFields);
  VCM::CCriticalSectionGuard outer(GetCacheOuterLock());
  return m_cacheDatabase.CacheReadRecord(
      m_cacheTablePeer, std::span(key).first(static_cast<std::size_t>(keyFields)), &record,
      publications);
}

// A removal is itself a store: the marker goes in under the record's key, so only the key fields
// of `record` matter.
void CCachedTablePeerSQL::RemoveCachedRecord(CTransaction* transaction, const TRecordBase& record) {
  StoreInCache(transaction, record, kAbsentRecord, false);
}

}  // namespace KORVAN::VDB
