#pragma once
// CIteratorPeerODBC: the ODBC cursor on one index of one table, in a transaction or without
// one. It follows the SQLite cursor's rules, so that both SQL back ends answer alike:
//
// Query kinds (SeekMode values given to the generator):
//   1  whole index ascending            2  whole index descending
//   3  every key field equal            5  the key at or above, as a whole, ascending
//   7  the key at or below, as a whole, descending
//   8  the key filter: the first n key fields, the last with the filter's operator (=, >= or
//      <=; the upward and downward filters compare their n fields as a whole)
//   10 the key filter read in reverse (GetLast, and GetPrev starting under a filter)
//   11 after Add: no query; GetNext and GetPrev refuse until a call starts a fresh one
// A stored-procedure index always runs its procedure call, as kind 1.
//
// Query state (the current kind): 0 --a read--> k --GetNext / GetPrev--> k; any --EndQuery--> 0;
// any --Add--> 11. The key filter lasts until SetKeyFilter, ClearKeyFilter, SetAddOnUpdate, or a
// GetEqual that replaces a query with a row in hand. A query that has given every row it can (a
// unique exact lookup, a lookup answered by the record cache, a first row under a limit of one)
// is finished: its cursor is closed and the next GetNext or GetPrev answers false.
//
// Statement cache keys (kind, index, value count, row limit, table peer, lock flag):
//   0 exact lookup (kind 3)   1 whole scan (kind 1) or procedure   2 insert   3 update
//   4, 5, 6 filter = / >= / <= (kind 8)   7, 8, 9 the same filters reversed (kind 10)
// Queries of kinds 2, 5 and 7 stay with the peer until replaced; the delete statement is the
// peer's own. After the transaction ended, the peer's handles went with its connection: they
// are forgotten, neither cached nor freed.
//
// Record cache (tables whose table peer enables it): exact primary-key lookups without lock ask
// the cache first, and a small table is loaded whole; Update in a transaction is deferred into
// the transaction's cache; before a query in a transaction the transaction's dirty records of
// the table are written (always before a query on a secondary index), and every row read is
// replaced by the transaction's dirty copy when it has one.
//
// Used by one thread at a time: its owner's or its transaction's.

#include <cstdint>
#include <memory>
#include <optional>

#include "vdb/CIteratorPeer.h"
#include "vdb/CRecordCache.h"
#include "vdb/CSQLGenerator.h"
#include "vdb_odbc/CODBCConnectionPool.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB {

class CDatabaseODBC;
class CTablePeerODBC;
class CTransaction;
struct TIndexEntry;

class CIteratorPeerODBC : public CIteratorPeer, public CSQLGenerator {
 public:
  // A table of fewer rows is loaded whole into the shared record cache when its table peer
  // asks for it (the record cache's generation size: a larger load would age its own rows).
  static constexpr std::int64_t kWholeTableRows = CRecordCache::kGenerationSize;
  static constexpr std::uint32_t kMaxCacheMisses = 100;
  static constexpr std::uint32_t kMinCacheHits = 5;
  static constexpr std::uint32_t kInsertTimeoutSeconds = 300;
  // A type-4 text whose field options give no limit holds at most this many UTF-8 bytes.
  static constexpr std::int32_t kDefaultTextLimit = 256;

  CIteratorPeerODBC(CTablePeerODBC& table, std::int32_t index, CTransaction* transaction,
                    bool keepIdentities);
  ~CIteratorPeerODBC() override;

  CTable& GetTable() const override;
  void SetAddOnUpdate() override;
  bool GetFirst(TRecordBase& record, bool lock) override;
  bool GetLast(TRecordBase& record, bool lock) override;
  bool GetNext(TRecordBase& record, bool lock) override;
  bool GetPrev(TRecordBase& record, bool lock) override;
  bool GetEqual(TRecordBase& record, bool lock, bool orGreater) override;
  // Runs the procedure index; a non-zero `parameters` is the query timeout in seconds.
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

  std::int32_t GetCurrentKind() const { return m_currentKind; }
  bool IsUsingRecordCache() const { return m_useRecordCache; }

 private:
  static constexpr std::int32_t kKindDefaultForward = 9;
  static constexpr std::int32_t kKindKeyFilterReversed = 10;
  static constexpr std::int32_t kKindAfterInsert = 11;
  static bool IsFilterKind(std::int32_t kind) {
    return kind == static_cast<std::int32_t>(SeekMode::KeyFilter) || kind == kKindKeyFilterReversed;
  }

  CDatabaseODBC& Database() const;
  const TIndexEntry& Index() const;
  bool IsProcedureIndex() const;
  bool HasFilter() const { return m_filterType != KeyFilterMode::None; }
  void DropKeyFilter();
  bool IsCachedTable() const;
  OdbcHandle Connection();
  // False once the iterator's transaction has ended: its statements went with its connection.
  bool ConnectionAlive() const;

  std::optional<TStatementKey> QueryCacheKey(std::int32_t kind, bool lock) const;
  void EndQuery() noexcept;
  void PrepareQuery(std::int32_t kind, const TRecordBase* record, bool lock);
  void FlushDirtyRecords();
  void FinishQuery();
  bool StepOn(TRecordBase& record, bool lock, bool next);
  bool FetchRow(TRecordBase& record);
  bool FetchCounted(TRecordBase& record);
  bool UseDirtyCopy(TRecordBase& record);
  void ReconcileWithCache(TRecordBase& record);
  void LoadTableCache(const TRecordBase& record);
  // Gives a statement of the peer back to the cache (or forgets it after the transaction).
  void ReturnStatement(CODBCStatement& statement, const TStatementKey& key) noexcept;

  void ReadRecord(CODBCStatement& statement, TRecordBase& record);
  std::int32_t BindRecordFields(CODBCStatement& statement, const TRecordBase& record,
                                bool skipKeyFields, bool skipId);
  // Binds the index's key fields of the record after `bound` parameters, in the order the
  // query of `mode` asks for them.
  void BindKeyFields(std::int32_t index, CODBCStatement& statement, const TRecordBase& record,
                     std::int32_t bound, SeekMode mode = SeekMode::Equal);
  void BindKeyFilter(CODBCStatement& statement);
  // Refuses a type-4 text longer than its field's limit, in UTF-8 bytes.
  void CheckTextLength(const TRecordBase& record, std::int32_t field) const;

  void CountStatistic(std::int32_t code, std::uint32_t value = 1);
  void StartTimer();
  std::uint32_t ElapsedMilliseconds() const;

  CTablePeerODBC& m_tablePeer;
  CTransaction* m_transaction;
  std::int32_t m_index;
  std::unique_ptr<TRecordBase> m_filterRecord;
  KeyFilterMode m_filterType = KeyFilterMode::None;
  std::int32_t m_filterFields = 0;
  CODBCStatement m_query;
  std::int32_t m_currentKind = 0;
  std::int32_t m_preparedKind = 0;
  bool m_preparedLock = false;
  CODBCStatement m_insert;
  CODBCStatement m_update;
  CODBCStatement m_delete;
  std::uint32_t m_rowLimit = 0;
  std::uint32_t m_cacheHits = 0;
  std::uint32_t m_cacheMisses = 0;
  std::int64_t m_startTime = 0;
  bool m_rowInHand = false;
  bool m_queryFinished = false;
  bool m_newRecord = false;
  bool m_autoIncrement;
  bool m_keepIdentities;
  bool m_useRecordCache = true;
};

}  // namespace KORVAN::VDB
