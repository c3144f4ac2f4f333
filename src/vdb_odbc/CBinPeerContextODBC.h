#pragma once
// CBinPeerContextODBC: what the ODBC revision-data reader and writer share: their table peer
// and its database and fragment store, the transaction or none, the key triple, the stopwatch
// their statistics are timed with, their statements' trip through the database's statement
// cache, and their place among the calling owner's live ODBC peers, held for the context's
// whole life.

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb_odbc/CDatabaseODBC.h"
#include "vdb_odbc/CFragmentStoreODBC.h"
#include "vdb_odbc/CODBCStatement.h"
#include "vdb_odbc/CTablePeerODBC.h"
#include "vdb_odbc/CTransactionPeerODBC.h"

namespace KORVAN::VDB {

class CBinPeerContextODBC {
 protected:
  // Statement-cache kinds of the binary peers.
  static constexpr std::uint32_t kCacheQuery = 1;
  static constexpr std::uint32_t kCacheInsert = 2;
  static constexpr std::uint32_t kCacheRefsIncrement = 3;
  static constexpr std::uint32_t kCacheFragmentInsert = 4;

  CBinPeerContextODBC(CTablePeerODBC& table, CTransaction* transaction, std::uint32_t fileId,
                      std::uint32_t streamId, std::uint32_t revision)
      : m_table(table),
        m_database(table.GetDatabase()),
        m_store(table.GetFragmentStore()),
        m_transaction(transaction),
        m_fileId(fileId),
        m_streamId(streamId),
        m_revision(revision),
        m_stopwatch(m_database.GetClock()) {
    AddThreadPeerRef();
  }
  ~CBinPeerContextODBC() { ReleaseThreadPeerRef(); }
  CBinPeerContextODBC(const CBinPeerContextODBC&) = delete;
  CBinPeerContextODBC& operator=(const CBinPeerContextODBC&) = delete;

  void Count(std::int32_t code, std::uint32_t value = 1) {
    m_database.AddTableStatistic(m_table, code, value);
  }
  std::uint32_t Elapsed() const {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(0, m_stopwatch.ElapsedMilliseconds()));
  }
  [[noreturn]] void Fail(const std::string& message) const {
    throw EDatabaseError(&m_table.GetTable(), message);
  }
  OdbcHandle Connection() { return m_database.GetHandle(m_transaction); }

  // Takes the cached statement of the kind, or prepares `sql`; true when prepared.
  bool Acquire(CODBCStatement& statement, std::uint32_t kind, const std::string& sql,
               bool readOnly = false) {
    if (statement.HasHandle()) return false;
    OdbcHandle connection = Connection();
    if (OdbcHandle cached = m_database.FindCachedStatement(connection, Key(kind))) {
      statement.TakeCachedStatement(&m_table.GetTable(), connection, cached,
                                    static_cast<std::int32_t>(std::count(sql.begin(), sql.end(), '?')),
                                    readOnly);
      return false;
    }
    statement.Prepare(&m_table.GetTable(), connection, readOnly, sql);
    return true;
  }
  // Hands the statement's handle back to the cache; one whose connection went with its
  // transaction is forgotten. Never throws.
  void Return(CODBCStatement& statement, std::uint32_t kind) noexcept {
    if (!statement.HasHandle()) return;
    if (m_transaction != nullptr) {
      const auto* peer = dynamic_cast<const CTransactionPeerODBC*>(m_transaction->GetPeer());
      if (peer == nullptr || peer->GetHandle() == nullptr) {
        statement.Forget();
        return;
      }
    }
    OdbcHandle connection = statement.GetConnection();
    m_database.ReleaseStatement(connection, statement.ReleaseStatement(), Key(kind));
  }
  void BindTriple(CODBCStatement& statement) {
    statement.BindInt(1, static_cast<std::int32_t>(m_fileId));
    statement.BindInt(2, static_cast<std::int32_t>(m_streamId));
    statement.BindInt(3, static_cast<std::int32_t>(m_revision));
  }

  CTablePeerODBC& m_table;
  CDatabaseODBC& m_database;
  CFragmentStoreODBC& m_store;
  CTransaction* m_transaction;
  std::uint32_t m_fileId;
  std::uint32_t m_streamId;
  std::uint32_t m_revision;
  Platform::CStopwatch m_stopwatch;

 private:
  TStatementKey Key(std::uint32_t kind) const { return TStatementKey{kind, 0, 0, 0, &m_table, 0}; }
};

}  // namespace KORVAN::VDB
