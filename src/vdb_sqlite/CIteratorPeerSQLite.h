#pragma once
// CIteratorPeerSQLite: the SQLite cursor on one index of one table, in a transaction or without
// one. Query kinds, query state, key filter, row limit and the record-cache rules are
// CIteratorPeerSQL's; this class runs them as SQLite statements. One query at a time is active
// and GetNext and GetPrev both step it further in its own order (after GetLast, GetNext goes on
// downwards). Writes run INSERT, UPDATE and DELETE by primary key and need a transaction.
// A stored-procedure index runs its SQLite body.
//
// Statements: the query statement goes back to the database's statement cache when it ends
// (kinds 1, 3, 5, 8 and 10, keyed by kind code, index, filter fields and row limit); queries of
// kinds 2 and 7 stay with the peer until replaced. The insert and update statements are taken
// from the cache on first use and given back at destruction; the delete statement is the peer's
// own. A finished query is reset at once, so it holds no read snapshot on the connection.
//
// Values of megabytes: a table with text fields of 32-bit length (String4) is queried with the
// type of each such value (typeof, which reads none of it) and the row's rowid in their place;
// ReadRecord then reads each value in pieces (CSQLiteStatement::ReadValueInPieces), so that no
// step holds the shared cache's lock for the copy of a whole value.
//
// Record cache: Update in a transaction is deferred into the transaction's cache as a dirty
// record; before a fresh query in a transaction the transaction's dirty records of the table
// are written (always before a query on a secondary index; a lookup on the primary index needs
// no write, as the cache never changes a primary key).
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

#include "vdb/CIteratorPeerSQL.h"
#include "vdb_sqlite/CSQLiteStatement.h"
#include "vdb_sqlite/StatementKind.h"

struct sqlite3;

namespace KORVAN::VDB {

class CDatabaseSQLite;
class CTablePeerSQLite;
class CTransaction;
struct TIndexEntry;

class CIteratorPeerSQLite : public CIteratorPeerSQL {
 public:
  // On index `index` of the peer's table, in the transaction or without one; with
  // `keepIdentities` an auto-increment table writes the id the record carries.
  CIteratorPeerSQLite(CTablePeerSQLite& table, std::int32_t index, CTransaction* transaction,
                      bool keepIdentities);
  // Gives the insert and update statements and the query back to the statement cache.
  ~CIteratorPeerSQLite() override;

  // CIteratorPeer.
  bool GetFirst(TRecordBase& record, bool lock) override;
  bool GetEqual(TRecordBase& record, bool lock, bool orGreater) override;
  // Runs the stored-procedure index with the record's key fields as its parameters and reads
  // the first row; GetNext gives the further rows. `parameters` is not used by SQLite.
  bool Execute(TRecordBase& record, std::int32_t parameters) override;
  void Add(TRecordBase& record, bool lock) override;
  void Delete(const TRecordBase& record) override;
  void Update(TRecordBase& record, bool lock, bool fromCache) override;

 protected:
  // Resets the active query and gives a statement of kind 1, 3, 5, 8 or 10 back to the cache.
  void EndQuery() noexcept override;
  void PrepareQuery(std::int32_t kind, const TRecordBase* record, bool lock) override;
  // Steps the query; a step without a row resets the statement.
  bool ReadNextRow(TRecordBase& record) override { return StepQuery(record); }
  // Rows and time are gathered per query and added to the statistics once, when its rows run
  // out or it ends (FlushQueryStatistics): no clock read or statistics lock per row.
  bool ReadNextCounted(TRecordBase& record) override { return StepCounted(record); }
  VCM::CCriticalSection& WriteBackLock() override;
  bool BeginsOwnSnapshot() override;
  std::int64_t CountTableRows() override;
  void ReadWholeTable(TRecordBase& row, const std::function<void()>& eachRow) override;
  void CheckInvariants() const override;

 private:
  // A statement-cache key without its handle and owner.
  struct TStatementKey {
    StatementKind Kind;
    std::int32_t KeyCount;
    std::int32_t Limit;
  };

  CDatabaseSQLite& Database() const;
  // The transaction's handle, or the connection context's without a transaction.
  sqlite3* Handle();

  // The cache key of a query of `kind`, none for the kinds that are not cached.
  std::optional<TStatementKey> QueryCacheKey(std::int32_t kind) const;
  // Marks the active query finished: reset now, the next GetNext or GetPrev answers false.
  void FinishQuery();

  // Steps the query; a row is read into the record, or the transaction's dirty copy of it when
  // the record cache holds one. A step without a row resets the statement.
  bool StepQuery(TRecordBase& record);
  bool StepCounted(TRecordBase& record);
  void FlushQueryStatistics();

  // Reads the current row into the record, field i from column i; false when the row has fewer
  // columns than the table has fields (the missing fields are left empty). A row of a query
  // text from QueryText has its String4 values read in pieces.
  bool ReadRecord(CSQLiteStatement& statement, TRecordBase& record);
  // The text of a query of the generator (SELECT * ...) as the iterator runs it: for a table
  // with String4 fields, their columns give the value's type and a last column the rowid.
  std::string QueryText(std::string select) const;
  // Binds the record's fields as parameters 1 onward (the primary key's fields left out when
  // asked); answers the number bound.
  std::int32_t BindRecordFields(CSQLiteStatement& statement, const TRecordBase& record,
                                bool skipKeyFields);
  // Binds the index's key fields of the record as parameters `bound` + 1 onward.
  void BindKeyFields(std::int32_t index, CSQLiteStatement& statement, const TRecordBase& record,
                     std::int32_t bound);
  void BindKeyFilter(CSQLiteStatement& statement);

  CTablePeerSQLite& m_tablePeer;
  CSQLiteStatement m_query;
  CSQLiteStatement m_insert;
  CSQLiteStatement m_update;
  CSQLiteStatement m_delete;
  // The counted query in progress: its first step's time, whether it is a scan (else a
  // filter), and its rows not yet added to the statistics.
  std::int64_t m_queryStartTime = 0;
  bool m_queryTimed = false;
  bool m_queryIsScan = false;
  std::uint32_t m_queryRows = 0;
};

}  // namespace KORVAN::VDB
