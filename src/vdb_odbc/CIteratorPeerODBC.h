#pragma once
// CIteratorPeerODBC: the ODBC cursor on one index of one table, in a transaction or without
// one. Query kinds, query state, key filter, row limit and the record-cache rules are
// CIteratorPeerSQL's (the SQLite cursor's too, so that both SQL back ends answer alike); this
// class runs them as ODBC statements. A stored-procedure index runs its procedure call.
//
// Statement cache keys (kind, index, value count, row limit, table peer, lock flag):
//   0 exact lookup (kind 3)   1 whole scan (kind 1) or procedure   2 insert   3 update
//   4, 5, 6 filter = / >= / <= (kind 8)   7, 8, 9 the same filters reversed (kind 10)
//   10 delete
// Queries of kinds 2, 5 and 7 stay with the peer until replaced. The insert, update and delete
// statements are taken from the cache when first needed and given back when the peer ends, so
// that a transaction's connection, kept from one transaction to the next, prepares them once.
// After the transaction ended, the peer holds no handle on its connection any more (the
// transaction took back what its peers held: CODBCStatement, held handles). A finished query's
// cursor is closed at once.
//
// Record cache: Update in a transaction is deferred into the transaction's cache; before a
// query in a transaction the transaction's dirty records of the table are written (always
// before a query on a secondary index or a position).
//
// Outside a transaction a query whose connection is lost before its first row is prepared and
// run once more on a new connection (the database replaces the lost one); in a transaction the
// loss fails the read, and the transaction with it.
//
// Used by one thread at a time: its owner's or its transaction's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vdb/CIteratorPeerSQL.h"
#include "vdb_odbc/CODBCConnectionPool.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB {

class CDatabaseODBC;
class CTablePeerODBC;
class CTransaction;
struct TIndexEntry;

class CIteratorPeerODBC : public CIteratorPeerSQL {
 public:
  static constexpr std::uint32_t kInsertTimeoutSeconds = 300;
  // A type-4 text whose field options give no limit holds at most this many UTF-8 bytes.
  static constexpr std::int32_t kDefaultTextLimit = 256;

  CIteratorPeerODBC(CTablePeerODBC& table, std::int32_t index, CTransaction* transaction,
                    bool keepIdentities);
  ~CIteratorPeerODBC() override;

  bool GetFirst(TRecordBase& record, bool lock) override;
  bool GetEqual(TRecordBase& record, bool lock, bool orGreater) override;
  // Runs the procedure index; a non-zero `parameters` is the query timeout in seconds.
  bool Execute(TRecordBase& record, std::int32_t parameters) override;
  void Add(TRecordBase& record, bool lock) override;
  void Delete(const TRecordBase& record) override;
  void Update(TRecordBase& record, bool lock, bool fromCache) override;

 protected:
  void EndQuery() noexcept override;
  void PrepareQuery(std::int32_t kind, const TRecordBase* record, bool lock) override;
  bool ReadNextRow(TRecordBase& record) override { return FetchRow(record); }
  bool ReadNextCounted(TRecordBase& record) override { return FetchCounted(record); }
  VCM::CCriticalSection& WriteBackLock() override;
  bool BeginsOwnSnapshot() override;
  std::int64_t CountTableRows() override;
  void ReadWholeTable(TRecordBase& row, const std::function<void()>& eachRow) override;

 private:
  CDatabaseODBC& Database() const;
  OdbcHandle Connection();
  // False once the iterator's transaction has ended: its statements went with its connection.
  bool ConnectionAlive() const;

  std::optional<TStatementKey> QueryCacheKey(std::int32_t kind, bool lock) const;
  // PrepareQuery's work, once.
  void PrepareQueryOnce(std::int32_t kind, const TRecordBase* record, bool lock);
  // Fetches the query's next row; the first fetch of a query outside a transaction that fails
  // because the connection is lost prepares the query again on a new connection and fetches
  // once more.
  bool FetchQuery();
  void FinishQuery();
  bool FetchRow(TRecordBase& record);
  bool FetchCounted(TRecordBase& record);
  // Gives a statement of the peer back to the cache (or forgets it after the transaction).
  void ReturnStatement(CODBCStatement& statement, const TStatementKey& key) noexcept;
  // The cache key of the peer's insert, update or delete statement.
  TStatementKey WriteKey(std::uint32_t kind) const;
  // Gives the write statement a handle when it holds none: the cached one of the kind for the
  // connection, or the text `build` makes prepared; true when prepared.
  bool AcquireWrite(CODBCStatement& statement, std::uint32_t kind, std::int32_t parameters,
                    const std::function<std::string()>& build);

  void ReadRecord(CODBCStatement& statement, TRecordBase& record);
  std::int32_t BindRecordFields(CODBCStatement& statement, const TRecordBase& record,
                                bool skipKeyFields, bool skipId);
  // Binds the index's key fields of the record after `bound` parameters, in the order the
  // query of `mode` asks for them.
  void BindKeyFields(std::int32_t index, CODBCStatement& statement, const TRecordBase& record,
                     std::int32_t bound, SeekMode mode = SeekMode::Equal);
  void BindKeyFilter(CODBCStatement& statement);
  // The key fields a procedure index's query binds, in parameter order: the index's fields
  // once each, or on MySQL (which runs the query text) those of its last statement.
  std::vector<std::int32_t> ProcedureParameterFields() const;
  void BindProcedureParameters(CODBCStatement& statement, const std::vector<std::int32_t>& fields,
                               const TRecordBase& record);
  // On MySQL: runs every statement of the procedure's text but the last, which gives the rows;
  // true when there was any.
  bool RunLeadingProcedureStatements(const TRecordBase& record);
  // Refuses a type-4 text longer than its field's limit, in UTF-8 bytes.
  void CheckTextLength(const TRecordBase& record, std::int32_t field) const;

  CTablePeerODBC& m_tablePeer;
  CODBCStatement m_query;
  bool m_preparedLock = false;
  CODBCStatement m_insert;
  CODBCStatement m_update;
  CODBCStatement m_delete;
  bool m_rowInHand = false;
  // How the current query was asked for, while it may still run again (PrepareQuery's
  // arguments; the record is the caller's, valid until the call that prepared the query ends,
  // which is also when its first row is fetched).
  struct TRetry {
    bool Allowed = false;
    std::int32_t Kind = 0;
    const TRecordBase* Record = nullptr;
    bool Lock = false;
  };
  TRetry m_retry;
};

}  // namespace KORVAN::VDB
