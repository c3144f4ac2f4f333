#pragma once
// CIteratorPeerSQLite: the SQLite cursor on one index of one table, in a transaction or without
// one. Reads run SELECTs built by the SQL generator; one query at a time is active and GetNext
// and GetPrev both step it further in its own order (after GetLast, GetNext goes on downwards).
// Writes run INSERT, UPDATE and DELETE by primary key and need a transaction.
//
// Query kinds (SeekMode values given to the generator):
//   1  whole index ascending            2  whole index descending
//   3  every key field equal            5  every key field at or above, ascending
//   7  leading key fields equal, last at or below, descending
//   8  the key filter: the first n key fields, the last with the filter's operator
//      (=, >= or <=; descending for <=)
//   10 the key filter read in reverse: kind 8's conditions, the order reversed, so its first
//      row is the last record the filter admits (GetLast, and GetPrev starting under a filter)
//   11 after Add: no query; GetNext and GetPrev refuse until a call starts a fresh one
// A stored-procedure index always runs its SQLite body, whatever the kind, as kind 1.
//
// Query state (the current kind):
//   0 --GetFirst / GetNext (kind 1 or 8), GetPrev / GetLast (2 or 10), GetEqual (3 or 5),
//       GetLessEqual (7), Execute (procedure)--> kind k
//   k --GetNext / GetPrev--> k (stepped further; a step without a row resets the statement,
//       so the call after it starts the same query again)
//   any --EndQuery (SetKeyFilter, ClearKeyFilter, SetMaxRecords, SetAddOnUpdate, and every
//       call that starts a fresh query)--> 0
//   any --Add--> 11
// The key filter lasts until SetKeyFilter, ClearKeyFilter, SetAddOnUpdate, or a GetEqual that
// replaces a stepped query (one with a row in hand: a walk in progress); GetFirst always reads
// under it. The row limit lasts until SetKeyFilter, ClearKeyFilter or SetMaxRecords.
// Finished: a query that has given every row it can (a unique exact lookup, a lookup answered
// by the record cache, a first row under a limit of one) is reset at once, so it holds no read
// snapshot on the connection; the next GetNext or GetPrev answers false.
//
// Statements: the query statement goes back to the database's statement cache when it ends
// (kinds 1, 3, 8 and 10, keyed by kind code, index, filter fields and row limit); queries of
// kinds 2, 5 and 7 stay with the peer until replaced. The insert and update statements are taken
// from the cache on first use and given back at destruction; the delete statement is the peer's
// own.
//
// Record cache (tables whose table peer enables it): exact primary-key lookups outside a lock
// ask the cache first, and a small table is loaded whole; Update in a transaction is deferred
// into the transaction's cache as a dirty record; before a fresh query in a transaction the
// transaction's dirty records of the table are written (always before a query on a secondary
// index; a lookup on the primary index needs no write, as the cache never changes a primary
// key), and every row a query reads is replaced by the transaction's dirty copy when it has one.
//
// Invariants (CheckInvariants, debug builds):
//   1. The filter record exists exactly while a filter type is set.
//   2. A finished query is not stepped.
//   3. The current kind is 0, 11, or the kind its query statement was prepared under (1 for a
//      procedure), so an active query always has its statement.
//
// Used by one thread at a time: its connection context's or its transaction's.

#include <cstdint>
#include <memory>
#include <optional>

#include "vdb/CIteratorPeer.h"
#include "vdb/CRecordCache.h"
#include "vdb/CSQLGenerator.h"
#include "vdb_sqlite/CSQLiteStatement.h"
#include "vdb_sqlite/StatementKind.h"

struct sqlite3;

namespace KORVAN::VDB {

class CDatabaseSQLite;
class CTablePeerSQLite;
class CTransaction;
struct TIndexEntry;

class CIteratorPeerSQLite : public CIteratorPeer, public CSQLGenerator {
 public:
  // A table of fewer rows is loaded whole into the shared record cache on the first exact
  // lookup the table peer asks a load for. The bound is the record cache's generation size:
  // the cache ages a table at that many stores, so a larger load would push its own first rows
  // out and the table would then pass for complete without them.
  static constexpr std::int64_t kWholeTableRows = CRecordCache::kGenerationSize;
  // A peer whose lookups outside transactions miss the record cache more than this many times
  // with at most kMinCacheHits hits stops asking the cache.
  static constexpr std::uint32_t kMaxCacheMisses = 100;
  static constexpr std::uint32_t kMinCacheHits = 5;

  // On index `index` of the peer's table, in the transaction or without one; with
  // `keepIdentities` an auto-increment table writes the id the record carries.
  CIteratorPeerSQLite(CTablePeerSQLite& table, std::int32_t index, CTransaction* transaction,
                      bool keepIdentities);
  // Gives the insert and update statements and the query back to the statement cache.
  ~CIteratorPeerSQLite() override;

  // CIteratorPeer.
  CTable& GetTable() const override;
  void SetAddOnUpdate() override;
  bool GetFirst(TRecordBase& record, bool lock) override;
  bool GetLast(TRecordBase& record, bool lock) override;
  bool GetNext(TRecordBase& record, bool lock) override;
  bool GetPrev(TRecordBase& record, bool lock) override;
  bool GetEqual(TRecordBase& record, bool lock, bool orGreater) override;
  // Runs the stored-procedure index with the record's key fields as its parameters and reads
  // the first row; GetNext gives the further rows. `parameters` is not used by SQLite.
  bool Execute(TRecordBase& record, std::int32_t parameters) override;
  void SetKeyFilter(const TRecordBase& record, std::int32_t fieldCount,
                    KeyFilterMode mode) override;
  void ClearKeyFilter() override;
  void SetMaxRecords(std::uint32_t n) override;
  bool GetLessEqual(TRecordBase& record, bool lock) override;
  void Add(TRecordBase& record, bool lock) override;
  void Delete(const TRecordBase& record) override;
  void Update(TRecordBase& record, bool lock, bool fromCache) override;
  void ClearRecord(TRecordBase& record) override;

  // State, for tests and diagnostics.
  std::int32_t GetCurrentKind() const { return m_currentKind; }
  bool IsUsingRecordCache() const { return m_useRecordCache; }

 private:
  // Query kinds beyond the seek modes.
  static constexpr std::int32_t kKindDefaultForward = 9;  // 8 with a filter, else 1
  static constexpr std::int32_t kKindKeyFilterReversed = 10;
  // The key-filter query in either order (kinds 8 and 10).
  static bool IsFilterKind(std::int32_t kind) {
    return kind == static_cast<std::int32_t>(SeekMode::KeyFilter) || kind == kKindKeyFilterReversed;
  }
  static constexpr std::int32_t kKindAfterInsert = 11;

  // A statement-cache key without its handle and owner.
  struct TStatementKey {
    StatementKind Kind;
    std::int32_t KeyCount;
    std::int32_t Limit;
  };

  CDatabaseSQLite& Database() const;
  const TIndexEntry& Index() const;
  bool IsProcedureIndex() const;
  bool HasFilter() const { return m_filterType != KeyFilterMode::None; }
  // Forgets the key filter (not the row limit).
  void DropKeyFilter();
  bool IsCachedTable() const;
  // The transaction's handle, or the connection context's without a transaction.
  sqlite3* Handle();

  // Ends the active query: resets it, gives a statement of kind 1, 3, 8 or 10 back to the cache;
  // the current kind becomes 0.
  void EndQuery() noexcept;
  // Ends the active query and starts one of `kind` (kKindDefaultForward allowed): from the
  // cache or prepared, its parameters bound from `record` (kinds 3, 5, 7) or the filter (8, 10).
  void PrepareQuery(std::int32_t kind, const TRecordBase* record, bool lock);
  // The cache key of a query of `kind`, none for the kinds that are not cached.
  std::optional<TStatementKey> QueryCacheKey(std::int32_t kind) const;
  // Writes the transaction's dirty cached records of the table, so a query sees them; nothing
  // without a transaction or when the table is not cached.
  void FlushDirtyRecords();
  // Marks the active query finished: reset now, the next GetNext or GetPrev answers false.
  void FinishQuery();

  // GetNext (`next`) and GetPrev: the active query stepped on in its own order, or the default
  // query (forward: 8 or 1, backward: 10 or 2) started when none is active.
  bool StepOn(TRecordBase& record, bool lock, bool next);
  // Steps the query; a row is read into the record, or the transaction's dirty copy of it when
  // the record cache holds one. A step without a row resets the statement.
  bool StepQuery(TRecordBase& record);
  // GetFirst's and GetNext's reading: StepQuery counted as a scan or filter row and timed.
  // Rows and time are gathered per query and added to the statistics once, when its rows run
  // out or it ends (FlushQueryStatistics): no clock read or statistics lock per row.
  bool StepCounted(TRecordBase& record);
  void FlushQueryStatistics();
  // The transaction's dirty copy of the record replaces it when there is one.
  bool UseDirtyCopy(TRecordBase& record);
  // After a lookup: a dirty copy of the transaction replaces the record, else the record is
  // cached clean.
  void ReconcileWithCache(TRecordBase& record);
  void LoadTableCache(const TRecordBase& record);

  // Reads the current row into the record, field i from column i; false when the row has fewer
  // columns than the table has fields (the missing fields are left empty).
  bool ReadRecord(CSQLiteStatement& statement, TRecordBase& record);
  // Binds the record's fields as parameters 1 onward (the primary key's fields left out when
  // asked); answers the number bound.
  std::int32_t BindRecordFields(CSQLiteStatement& statement, const TRecordBase& record,
                                bool skipKeyFields);
  // Binds the index's key fields of the record as parameters `bound` + 1 onward.
  void BindKeyFields(std::int32_t index, CSQLiteStatement& statement, const TRecordBase& record,
                     std::int32_t bound);
  void BindKeyFilter(CSQLiteStatement& statement);

  void CountStatistic(std::int32_t code, std::uint32_t value = 1);
  void StartTimer();
  std::uint32_t ElapsedMilliseconds() const;
  void CheckInvariants() const;

  CTablePeerSQLite& m_tablePeer;
  CTransaction* m_transaction;
  std::int32_t m_index;
  // The key values of the filter, as the record held them when the filter was set.
  std::unique_ptr<TRecordBase> m_filterRecord;
  KeyFilterMode m_filterType = KeyFilterMode::None;
  std::int32_t m_filterFields = 0;
  CSQLiteStatement m_query;
  std::int32_t m_currentKind = 0;
  std::int32_t m_preparedKind = 0;
  CSQLiteStatement m_insert;
  CSQLiteStatement m_update;
  CSQLiteStatement m_delete;
  std::uint32_t m_rowLimit = 0;
  std::uint32_t m_cacheHits = 0;
  std::uint32_t m_cacheMisses = 0;
  std::int64_t m_startTime = 0;
  // The counted query in progress: its first step's time, whether it is a scan (else a
  // filter), and its rows not yet added to the statistics.
  std::int64_t m_queryStartTime = 0;
  bool m_queryTimed = false;
  bool m_queryIsScan = false;
  std::uint32_t m_queryRows = 0;
  bool m_queryFinished = false;
  bool m_newRecord = false;
  bool m_autoIncrement;
  bool m_keepIdentities;
  bool m_useRecordCache = true;
};

}  // namespace KORVAN::VDB
