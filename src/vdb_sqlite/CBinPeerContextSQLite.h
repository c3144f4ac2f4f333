#pragma once
// CBinPeerContextSQLite: what the SQLite revision-data reader and writer share: their table
// peer and its database, the transaction or none, the key triple, the stopwatch their statistics
// are timed with, and their place among the database's active readers (Detach refuses while any
// are), held for the context's whole life.

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/Clock.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"

namespace KORVAN::VDB {

class CTransaction;

class CBinPeerContextSQLite {
 protected:
  CBinPeerContextSQLite(CTablePeerSQLite& table, CTransaction* transaction, std::uint32_t fileId,
                        std::uint32_t streamId, std::uint32_t revision)
      : m_table(table),
        m_database(table.GetDatabase()),
        m_transaction(transaction),
        m_fileId(fileId),
        m_streamId(streamId),
        m_revision(revision),
        m_stopwatch(m_database.GetClock()) {
    m_database.AddActiveReader();
  }
  ~CBinPeerContextSQLite() { m_database.ReleaseActiveReader(); }
  CBinPeerContextSQLite(const CBinPeerContextSQLite&) = delete;
  CBinPeerContextSQLite& operator=(const CBinPeerContextSQLite&) = delete;

  // Adds an event (TableStatistic) to the table's statistics.
  void Count(std::int32_t code, std::uint32_t value = 1) {
    m_database.AddTableStatistic(m_table, code, value);
  }
  // Milliseconds on the stopwatch, for the time counters.
  std::uint32_t Elapsed() const {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(0, m_stopwatch.ElapsedMilliseconds()));
  }
  [[noreturn]] void Fail(const std::string& message) const {
    throw EDatabaseError(m_table.GetName(), message);
  }

  CTablePeerSQLite& m_table;
  CDatabaseSQLite& m_database;
  CTransaction* m_transaction;
  std::uint32_t m_fileId;
  std::uint32_t m_streamId;
  std::uint32_t m_revision;
  Platform::CStopwatch m_stopwatch;
};

}  // namespace KORVAN::VDB
