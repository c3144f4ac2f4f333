#pragma once
// CCachedTablePeerSQL: the record-cache state of one open table of an SQL back end (SQLite,
// ODBC) and the cache operations its table peer offers its iterator peers (ICachedTablePeer).
// The records themselves are in the database's cache (CDatabaseAbstractCached), keyed by a
// primary key of one to three 32-bit fields; this class keeps what SetCacheMode asked for and
// whether the shared cache holds the table whole.
//
// A back end supplies the lock a cache store or lookup takes before the record-cache lock
// (GetCacheOuterLock). Its database supplies the change counter (GetChangeCounter), which says
// whether the table may have changed behind the cache since it was loaded; a back end whose
// counter never moves (ODBC) loads a table once per SetCacheMode.
//
// The state, under m_cacheStateLock:
//   SetCacheState(flags)  the key fields the flags give (0: not cached); a load requested
//                         with flag 0x2; not complete
//   NeedsCacheLoad        true, noting the change counter, when the table is cached and a
//                         load is requested (the request is then taken) or the counter has
//                         moved since it was last noted
//   SetCacheComplete(c)   complete when c and flag 0x2
//   IsCacheLoadComplete   complete, and the counter is still the one noted

#include <cstdint>

#include "vcm/CCriticalSection.h"
#include "vdb/CRecordCache.h"
#include "vdb/ICachedTablePeer.h"

namespace KORVAN::VDB {

class CDatabaseAbstractCached;
class CTablePeer;
class CTransaction;
class CTransactionPeer;
class TRecordBase;

class CCachedTablePeerSQL : public ICachedTablePeer {
 public:
  // ICachedTablePeer. The owner of cached records is the transaction's peer, or the shared
  // cache without a transaction.
  bool NeedsCacheLoad() override;
  void SetCacheComplete(bool complete) override;
  CacheAnswer FindCachedRecord(CTransaction* transaction, TRecordBase& record,
                               bool dirtyOnly) override;
  void CacheRecord(CTransaction* transaction, const TRecordBase& record, bool dirty) override;
  bool CacheReadRecord(const TRecordBase& record, std::uint64_t publications) override;
  void RemoveCachedRecord(CTransaction* transaction, const TRecordBase& record) override;
  // The number of 32-bit primary-key fields that key the cache; 0 when not cached.
  std::int32_t GetCacheKeyFields() const override { return CacheKeyFields(); }

 protected:
  // `tablePeer` is the table peer this object is part of; the cache files records under it.
  CCachedTablePeerSQL(CDatabaseAbstractCached& database, CTablePeer& tablePeer);
  ~CCachedTablePeerSQL() = default;

  // The table peer's CTablePeer::SetCacheMode: the key fields the flags give, a whole-table
  // load requested with flag 0x2, not complete.
  void SetCacheState(std::uint32_t flags);
  // The table peer's CTablePeer::IsCacheCurrent: loaded whole, and the change counter has not
  // moved since.
  bool IsCacheLoadComplete() const;

  // The back end's lock a store or lookup holds around the record-cache lock (taken first): a
  // store or lookup may age the table and write a transaction's records back through the back
  // end's statements.
  virtual VCM::CCriticalSection& GetCacheOuterLock() = 0;

 private:
  // The cache key fields, read under the cache-state lock (an iterator may ask while the table
  // peer's SetCacheMode runs on another thread).
  std::int32_t CacheKeyFields() const;
  // Stores `stored` (a record, or kAbsentRecord) under the key of `keyRecord`; nothing when the
  // table is not cached.
  void StoreInCache(CTransaction* transaction, const TRecordBase& keyRecord,
                    const TRecordBase* stored, bool dirty);

  CDatabaseAbstractCached& m_cacheDatabase;
  CTablePeer& m_cacheTablePeer;
  std::int32_t m_cacheKeyFields = 0;
  std::uint32_t m_cacheFlags = 0;
  // The database's change counter when the table was last asked to be loaded.
  std::uint32_t m_reattachSnapshot = 0;
  bool m_cacheLoadRequested = false;
  bool m_cacheComplete = false;
  // Guards the cache flags and the snapshot (the record cache has its own lock).
  mutable VCM::CCriticalSection m_cacheStateLock;
};

// The transaction's peer as the record cache's owner: null without a transaction.
CTransactionPeer* CacheOwnerOf(CTransaction* transaction);

}  // namespace KORVAN::VDB
