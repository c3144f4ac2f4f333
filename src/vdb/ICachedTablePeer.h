#pragma once
// ICachedTablePeer: the record cache of one open table as the SQL back ends' table peers keep it
// (in the database's shared cache, or the transaction's), seen by their iterator peers. Owner:
// the transaction's peer, or the shared cache without a transaction.

#include <cstdint>

#include "vdb/CRecordCache.h"

namespace KORVAN::VDB {

class CTransaction;
class TRecordBase;

class ICachedTablePeer {
 public:
  // True once after the table asked to be loaded whole (SetCacheMode).
  virtual bool NeedsCacheLoad() = 0;
  // Marks the shared cache as holding every row of the table, or not.
  virtual void SetCacheComplete(bool complete) = 0;
  virtual CacheAnswer FindCachedRecord(CTransaction* transaction, TRecordBase& record,
                                       bool dirtyOnly) = 0;
  virtual void CacheRecord(CTransaction* transaction, const TRecordBase& record, bool dirty) = 0;
  // A record read outside a transaction, from a read that began when the database had published
  // `publications` transactions (CDatabaseAbstractCached::GetPublications): it enters the shared
  // cache only while no transaction has been published since, so that a read of the state
  // before a commit never overwrites what the commit published. Answers whether it entered.
  virtual bool CacheReadRecord(const TRecordBase& record, std::uint64_t publications) = 0;
  virtual void RemoveCachedRecord(CTransaction* transaction, const TRecordBase& record) = 0;
  // The number of key fields that key the cache; 0 when the table is not cached.
  virtual std::int32_t GetCacheKeyFields() const = 0;

 protected:
  ~ICachedTablePeer() = default;
};

}  // namespace KORVAN::VDB
