#pragma once
// CDatabaseAbstractCached: the common base of the SQL back ends (SQLite, and ODBC with its SQL
// Server and MySQL variants). It adds what a database reached through SQL needs to stay fast:
//   - a record cache keyed by primary key (CRecordCache): private to each open transaction,
//     shared between readers outside transactions, aged in two generations and written back
//     lazily;
//   - per-table counters with a printable report (CTableStatistics).
// The SQL table and iterator peers call the operations below; the rest of the system sees only
// Housekeeping, ResetStatistics and the statistics report.
//
// How the SQL peers use the cache, for tables whose SetCacheMode enabled it (a primary key of
// one to three 32-bit fields, passed here as the key values in key order):
//   - GetEqual on index 0, without lock and without or-greater, asks FindCachedRecord first: a
//     record is a hit, Absent answers that no such row exists, and so does None on a table
//     loaded whole (its peer's IsCacheCurrent true), without a query;
//   - Add stores the inserted record, not dirty; Delete stores the absent marker, not dirty;
//   - Update inside a transaction stores the changed record dirty in the transaction's cache
//     instead of writing it. The write happens at write-back (before commit, on ageing, at
//     table close) through Update with its from-cache flag set, which writes and does not
//     cache again; an Update that does write stores the record afterwards, not dirty;
//   - reads of rows a transaction may have changed ask with dirty-only and prefer its copy;
//   - a row read outside a transaction enters the shared cache through CacheReadRecord, with
//     the count of publications noted before the read's snapshot began: a read that saw the
//     database as it was before a commit must not overwrite what that commit published, so it
//     enters only while the count is unchanged;
//   - before a query on a secondary index inside a transaction, the peer flushes the table's
//     sub-cache without promotion, so the query sees the transaction's changes.
// The owner of cached records is the transaction's peer, or null for the shared cache.
// Transaction peers: FlushTransactionCache before the commit, EndTransactionCache right after
// it succeeded (only then does the shared cache learn the transaction's records, and the count
// of publications grows),
// DiscardTransactionCache on rollback and when the commit failed. Table peers: ReleaseTableCache,
// then RemoveTableStatistics, at close.
//
// Locking: one re-entrant lock per database guards the cache and the statistics; every cache
// and statistics operation holds it for its whole duration, write-backs (the back end's
// Update) included. The statistics report is sent after the lock is released. The
// registry lock (DatabaseRegistry.h) is taken before this lock, never after it.
//
// Time: Housekeeping ages the cache when more than an hour has passed since the last ageing, by
// an injectable clock of whole seconds (monotonic by default), so that a record untouched for
// between one and two hours leaves the cache.
//
// The concrete back end registers the database in the process registry; this class does not.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "vcm/CArray.h"
#include "vcm/CCriticalSection.h"
#include "vdb/CDatabase.h"
#include "vdb/CRecordCache.h"
#include "vdb/CTableStatistics.h"
#include "vdb/DatabaseRegistry.h"

namespace KORVAN::VCM {
class CBuffer;
}

namespace KORVAN::VDB {

class CTable;
class CTablePeer;
class CTransactionPeer;
class TRecordBase;

// The absent marker, where a record is stored.
inline constexpr const TRecordBase* kAbsentRecord = nullptr;

class CDatabaseAbstractCached : public CDatabase {
 public:
  // Seconds on a clock that does not go backwards in production.
  using Clock = std::function<std::int64_t()>;
  // The cache is aged when more than this many seconds have passed since it last was.
  static constexpr std::int64_t kAgeingIntervalSeconds = 3600;

  // Frees every cache without writing anything, and the statistics.
  ~CDatabaseAbstractCached() override;

  // The SQL database's 32-bit change counter, supplied by each back end; the SQLite table
  // peers compare it with the value noted when a table was loaded whole.
  virtual std::uint32_t GetChangeCounter() = 0;

  // Ages the cache when more than kAgeingIntervalSeconds have passed since the last ageing
  // (a clock that went backwards does nothing). The back ends call it from their own
  // housekeeping.
  void Housekeeping() override;
  // Frees every statistics block.
  void ResetStatistics() override;
  // Formats the report lines (Messages::kStatistics*) under the lock, then hands each to
  // `send` as one message with this message id, outside the lock.
  void ReportStatistics(const StatisticsMessageSink& send, std::int32_t messageId) override;

  // Storing: a copy of the record, or the absent marker (kAbsentRecord), under the table's
  // current generation for the owner (null: the shared cache, ignored while caching is
  // disabled), keyed by `key`: the one to three primary-key values in key order. The 256th
  // store into a generation ages the table (EvictTableCache).
  void CacheRecord(CTransactionPeer* owner, CTablePeer& table, std::span<const std::uint32_t> key,
                   const TRecordBase* record, bool dirty);
  // A row read outside a transaction, stored in the shared cache only while the count of
  // publications is still `publications`; answers whether it was stored.
  bool CacheReadRecord(CTablePeer& table, std::span<const std::uint32_t> key,
                       const TRecordBase* record, std::uint64_t publications);
  // How many transactions have published their records into the shared cache (each
  // EndTransactionCache); a read notes it before its snapshot begins.
  std::uint64_t GetPublications();

  // Looking up: Record (copied into `record`, every stored field), Absent, or None when the
  // cache cannot answer. With `dirtyOnly` only the transaction's unwritten changes answer.
  CacheAnswer FindCachedRecord1(CTransactionPeer* owner, CTablePeer& table, std::uint32_t key1,
                                TRecordBase& record, bool dirtyOnly);
  CacheAnswer FindCachedRecord2(CTransactionPeer* owner, CTablePeer& table, std::uint32_t key1,
                                std::uint32_t key2, TRecordBase& record, bool dirtyOnly);
  CacheAnswer FindCachedRecord3(CTransactionPeer* owner, CTablePeer& table, std::uint32_t key1,
                                std::uint32_t key2, std::uint32_t key3, TRecordBase& record,
                                bool dirtyOnly);

  // The number of 32-bit primary-key fields that key a table's record cache under the flags of
  // CTablePeer::SetCacheMode: with bit 0x1, an ordinary primary key of one to three type-3
  // fields; otherwise 0 (not cached).
  static std::int32_t CacheKeyFieldCount(const CTable& table, std::uint32_t flags);
  // The record's cache key: the values of its first `keyFields` primary-key fields.
  static CacheKey MakeCacheKey(const CTable& table, const TRecordBase& record,
                               std::int32_t keyFields);
  // FindCachedRecord1, 2 or 3 by `keyFields` (1 to 3).
  CacheAnswer FindCachedRecordByKey(CTransactionPeer* owner, CTablePeer& table,
                                    const CacheKey& key, std::int32_t keyFields,
                                    TRecordBase& record, bool dirtyOnly);

  // Removing one entry of one sub-cache (CurrentSubCacheKey / OlderSubCacheKey).
  void RemoveCachedRecord1(CTransactionPeer* owner, std::uint64_t subCacheKey, std::uint32_t key1);
  void RemoveCachedRecord2(CTransactionPeer* owner, std::uint64_t subCacheKey, std::uint32_t key1,
                           std::uint32_t key2);
  void RemoveCachedRecord3(CTransactionPeer* owner, std::uint64_t subCacheKey, std::uint32_t key1,
                           std::uint32_t key2, std::uint32_t key3);

  // The sub-cache keys of a table's current and older generation.
  static std::uint64_t CurrentSubCacheKey(const CTablePeer& table) {
    return CRecordCache::CurrentKey(table);
  }
  static std::uint64_t OlderSubCacheKey(const CTablePeer& table) {
    return CRecordCache::OlderKey(table);
  }

  // Writes back the dirty entries of one sub-cache of a transaction; with `promote` also copies
  // every entry into the shared cache, not dirty.
  void FlushTableCache(CTransactionPeer* owner, std::uint64_t subCacheKey, bool promote);
  // Ages one table's cache of one owner.
  void EvictTableCache(CTransactionPeer* owner, CTablePeer& table);
  // Ages every table cache of every owner, also a table left with only its older generation.
  void AgeCache();
  // Drops both generations of one table for one owner without writing anything (before a back
  // end loads a whole table into the shared cache).
  void ClearTableCache(CTransactionPeer* owner, const CTablePeer& table);
  // At table-peer close: writes back and drops the table's entries of every owner.
  void ReleaseTableCache(CTablePeer& table);
  void FlushTransactionCache(CTransactionPeer& transaction);
  void EndTransactionCache(CTransactionPeer& transaction);
  void DiscardTransactionCache(CTransactionPeer& transaction);
  // Switches the shared cache off, then ages twice, which empties every generation of tables
  // not loaded whole (transactions' dirty entries written back); and on again.
  void DisableCache();
  void EnableCache();
  // Frees every cache of every owner without writing anything.
  void ClearAllCaches();

  // Adds a statistics event (TableStatistic) of the table: code n adds 1 to counter n, the
  // time codes add `value`; codes outside 0..22 change nothing. `events` events of a counting
  // code are added under one lock.
  void AddTableStatistic(const CTablePeer& table, std::int32_t code, std::uint32_t value,
                         std::uint32_t events = 1);
  // At table-peer close: frees the table's counters and drops any entries of the table still
  // left in any owner's cache, without writing.
  void RemoveTableStatistics(const CTablePeer& table);

  // Copies the table's counters; false when it has none. Tests and diagnostics.
  bool GetTableStatistics(const CTablePeer& table, CTableStatistics::Counters& counters);
  // Entries the owner holds in one sub-cache, -1 when it has no such table cache; owners with a
  // cache. Tests and diagnostics; both check the cache's invariants first.
  std::int32_t CountCachedEntries(CTransactionPeer* owner, std::uint64_t subCacheKey);
  std::int32_t CountCacheOwners();

 protected:
  // Empty caches, caching enabled, the ageing clock started now.
  explicit CDatabaseAbstractCached(Clock clock = MonotonicSeconds);
  // The record-cache lock, for a back end that holds it across several cache operations (its
  // commit); taken after the registry lock and the back end's own lock.
  VCM::CCriticalSection& GetCacheLock() KORVAN_RETURN_CAPABILITY(m_lock) { return m_lock; }

 private:
  static std::int64_t MonotonicSeconds();

  // The record-cache lock: after the registry lock and the back end's own lock.
  VCM::CCriticalSection m_lock KORVAN_ACQUIRED_AFTER(GetRegistryLock());
  CTableStatistics m_statistics KORVAN_GUARDED_BY(m_lock);
  CRecordCache m_cache KORVAN_GUARDED_BY(m_lock);
  std::uint64_t m_publications KORVAN_GUARDED_BY(m_lock) = 0;
  Clock m_clock;
  std::int64_t m_lastAgeing;
};

}  // namespace KORVAN::VDB
