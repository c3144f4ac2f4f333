#pragma once
// CIteratorPeerSQL: what the cursors of the SQL back ends (SQLite, ODBC) share, so that both
// answer alike: the query kinds and the query state, the key filter and the row limit, walking
// on in either direction, the record-cache rules of an exact lookup, the statistics. A back end
// supplies its statements: starting and ending a query, reading its next row, writing the
// transaction's dirty records, and the operations whose statements differ (GetFirst, GetEqual,
// Execute, Add, Delete, Update).
//
// Query kinds (SeekMode values given to the generator):
//   1  whole index ascending            2  whole index descending
//   3  every key field equal            5  every key field at or above, ascending
//   7  the key at or below, descending
//   8  the key filter: the first n key fields, the last with the filter's operator
//      (=, >= or <=; the upward and downward filters compare their n fields as a whole)
//   10 the key filter read in reverse: kind 8's conditions, the order reversed, so its first
//      row is the last record the filter admits (GetLast, and GetPrev starting under a filter)
//   11 after Add: no query; GetNext and GetPrev refuse until a call starts a fresh one
// A stored-procedure index always runs its procedure, whatever the kind, as kind 1.
//
// Query state (the current kind):
//   0 --GetFirst / GetNext (kind 1 or 8), GetPrev / GetLast (2 or 10), GetEqual (3 or 5),
//       GetLessEqual (7), Execute (procedure)--> kind k
//   k --GetNext / GetPrev--> k (stepped further; a step without a row ends the statement's
//       pass, so the call after it starts the same query again)
//   any --EndQuery (SetKeyFilter, ClearKeyFilter, SetMaxRecords, SetAddOnUpdate, and every
//       call that starts a fresh query)--> 0
//   any --Add--> 11
// The key filter lasts until SetKeyFilter, ClearKeyFilter, SetAddOnUpdate, or a GetEqual that
// replaces a query with a row in hand (a walk in progress); GetFirst always reads under it. The
// row limit lasts until SetKeyFilter, ClearKeyFilter or SetMaxRecords.
// Finished: a query that has given every row it can (a unique exact lookup, a lookup answered
// by the record cache, a first row under a limit of one) lets go of its statement at once; the
// next GetNext or GetPrev answers false.
//
// Record cache (tables whose table peer enables it): exact primary-key lookups outside a lock
// ask the cache first, and a small table is loaded whole; a peer whose lookups outside
// transactions keep missing stops asking; every row a query reads in a transaction is replaced
// by the transaction's dirty copy when it has one.
//
// Used by one thread at a time: its owner's or its transaction's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Clock.h"
#include "vdb/CIteratorPeer.h"
#include "vdb/CRecordCache.h"
#include "vdb/CSQLGenerator.h"

namespace KORVAN::VCM {
class CCriticalSection;
}

namespace KORVAN::VDB {

class CDatabaseAbstractCached;
class CTablePeer;
class CTransaction;
class ICachedTablePeer;
struct TIndexEntry;

class CIteratorPeerSQL : public CIteratorPeer, public CSQLGenerator {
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

  ~CIteratorPeerSQL() override;

  CTable& GetTable() const override;
  void SetAddOnUpdate() override;
  bool GetLast(TRecordBase& record, bool lock) override;
  bool GetNext(TRecordBase& record, bool lock) override { return StepOn(record, lock, true); }
  bool GetPrev(TRecordBase& record, bool lock) override { return StepOn(record, lock, false); }
  void SetKeyFilter(const TRecordBase& record, std::int32_t fieldCount,
                    KeyFilterMode mode) override;
  void ClearKeyFilter() override;
  void SetMaxRecords(std::uint32_t n) override;
  bool GetLessEqual(TRecordBase& record, bool lock) override;
  void ClearRecord(TRecordBase& record) override;

  // State, for tests and diagnostics.
  std::int32_t GetCurrentKind() const { return m_currentKind; }
  bool IsUsingRecordCache() const { return m_useRecordCache; }

 protected:
  static constexpr std::int32_t kKindAllUpward = static_cast<std::int32_t>(SeekMode::AllUpward);
  static constexpr std::int32_t kKindAllDownward =
      static_cast<std::int32_t>(SeekMode::AllDownward);
  static constexpr std::int32_t kKindEqual = static_cast<std::int32_t>(SeekMode::Equal);
  static constexpr std::int32_t kKindAtOrAbove = static_cast<std::int32_t>(SeekMode::AtOrAbove);
  static constexpr std::int32_t kKindAtOrBelow = static_cast<std::int32_t>(SeekMode::AtOrBelow);
  static constexpr std::int32_t kKindKeyFilter = static_cast<std::int32_t>(SeekMode::KeyFilter);
  // Query kinds beyond the seek modes.
  static constexpr std::int32_t kKindDefaultForward = 9;  // 8 with a filter, else 1
  static constexpr std::int32_t kKindKeyFilterReversed = 10;
  static constexpr std::int32_t kKindAfterInsert = 11;
  // The key-filter query in either order (kinds 8 and 10).
  static bool IsFilterKind(std::int32_t kind) {
    return kind == kKindKeyFilter || kind == kKindKeyFilterReversed;
  }

  // The back end's texts of the refusals.
  struct TMessages {
    const char* InvalidQueryState;   // GetNext after Add
    const char* InvalidQueryState2;  // GetPrev or GetLast after Add
    const char* InvalidKeyFilterType;
  };

  // On index `index` of the table peer's table (whose record cache `cache` is), in the
  // transaction or without one; with `keepIdentities` an auto-increment table writes the id the
  // record carries.
  CIteratorPeerSQL(SqlDialect dialect, CTablePeer& tablePeer, ICachedTablePeer& cache,
                   CDatabaseAbstractCached& database, Platform::IClock& clock,
                   CTransaction* transaction, std::int32_t index, bool keepIdentities,
                   const TMessages& messages);

  // Ends the active query (its statement back to the cache or kept); the current kind becomes 0.
  virtual void EndQuery() noexcept = 0;
  // Ends the active query and starts one of `kind` (kKindDefaultForward allowed), its
  // parameters bound from `record` (kinds 3, 5, 7) or the filter (8, 10).
  virtual void PrepareQuery(std::int32_t kind, const TRecordBase* record, bool lock) = 0;
  // The active query's next row into the record (the transaction's dirty copy when there is
  // one); false when its rows have run out.
  virtual bool ReadNextRow(TRecordBase& record) = 0;
  // The same, counted as a scan or filter row and timed (GetFirst's and GetNext's reading).
  virtual bool ReadNextCounted(TRecordBase& record) = 0;
  // The lock taken before the record-cache lock on every path that writes records back: a
  // write-back runs the back end's statements.
  virtual VCM::CCriticalSection& WriteBackLock() = 0;
  // The number of rows of the table.
  virtual std::int64_t CountTableRows() = 0;
  // Reads every row of the table in key order into `row`, calling `eachRow` after each (a
  // query of its own: the peer's filter and row limit do not apply to it).
  virtual void ReadWholeTable(TRecordBase& row, const std::function<void()>& eachRow) = 0;
  // Debug checks at the entry of the operations.
  virtual void CheckInvariants() const {}

  const TIndexEntry& Index() const;
  bool IsProcedureIndex() const;
  bool HasFilter() const { return m_filterType != KeyFilterMode::None; }
  // Forgets the key filter (not the row limit).
  void DropKeyFilter();
  bool IsCachedTable() const;
  // Writes the transaction's dirty cached records of the table (both generations: a dirty
  // record stays dirty when its generation is aged), so a query sees them; nothing without a
  // transaction or when the table is not cached.
  void FlushDirtyRecords();
  // Fills the shared cache with the whole table when it has fewer than kWholeTableRows rows;
  // the cache is marked complete only then.
  void LoadTableCache(const TRecordBase& record);
  // The record cache's part of GetEqual, before any query: the answer when the cache (or a
  // cache that holds the whole table) gives one; then the lookup is finished.
  std::optional<bool> LookUpInCache(TRecordBase& record, bool lock, bool exact);
  // The transaction's dirty copy of the record replaces it when there is one.
  bool UseDirtyCopy(TRecordBase& record);
  // After a lookup: a dirty copy of the transaction replaces the record, else the record is
  // cached clean: in the transaction's cache, or outside a transaction in the shared cache when
  // the lookup noted SharedReadStart before its query and no commit has published since.
  void ReconcileWithCache(TRecordBase& record);
  // Before a query outside a transaction whose rows may enter the shared cache: the database's
  // count of publications when the query's snapshot begins with it (BeginsOwnSnapshot), else
  // none, and then nothing it reads is cached. Inside a transaction: none.
  std::optional<std::uint64_t> SharedReadStart();
  // Whether the next query's snapshot begins when it first steps: no other statement of its
  // connection is reading (a walk in progress keeps the older snapshot it began with).
  virtual bool BeginsOwnSnapshot() = 0;

  void CountStatistic(std::int32_t code, std::uint32_t value = 1);
  void StartTimer();
  std::uint32_t ElapsedMilliseconds() const;

  CTablePeer& m_tablePeerBase;
  ICachedTablePeer& m_cache;
  CDatabaseAbstractCached& m_cachedDatabase;
  Platform::IClock& m_clock;
  CTransaction* m_transaction;
  std::int32_t m_index;
  // The key values of the filter, as the record held them when the filter was set.
  std::unique_ptr<TRecordBase> m_filterRecord;
  KeyFilterMode m_filterType = KeyFilterMode::None;
  std::int32_t m_filterFields = 0;
  std::int32_t m_currentKind = 0;
  std::int32_t m_preparedKind = 0;
  std::uint32_t m_rowLimit = 0;
  std::uint32_t m_cacheHits = 0;
  std::uint32_t m_cacheMisses = 0;
  std::int64_t m_startTime = 0;
  bool m_queryFinished = false;
  bool m_newRecord = false;
  bool m_autoIncrement;
  bool m_keepIdentities;
  bool m_useRecordCache = true;
  // SharedReadStart of the lookup in progress.
  std::optional<std::uint64_t> m_readStart;

 private:
  // GetNext (`next`) and GetPrev: the active query stepped on in its own order, or the default
  // query (forward: 8 or 1, backward: 10 or 2) started when none is active.
  bool StepOn(TRecordBase& record, bool lock, bool next);

  TMessages m_messages;
};

}  // namespace KORVAN::VDB
