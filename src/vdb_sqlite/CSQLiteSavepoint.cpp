/*
 * Brackets a group of statements with a named savepoint, set and released through the throwing
 * ExecuteSQLite but undone in the destructor by plain sqlite3_exec.
 */
#include "vdb_sqlite/CSQLiteSavepoint.h"

#include <sqlite3.h>

#include "vcm/CTrace.h"
#include "vdb_sqlite/CSQLiteStatement.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

namespace {

constexpr const char kSavepointBegin[] = "SAVEPOINT korvan_table_peer";
constexpr const char kSavepointRelease[] = "RELEASE korvan_table_peer";
// ROLLBACK TO leaves the savepoint open; the RELEASE after it removes it.
constexpr const char kSavepointUndo[] = "ROLLBACK TO korvan_table_peer; RELEASE korvan_table_peer";

}  // namespace

CSQLiteSavepoint::CSQLiteSavepoint(sqlite3* handle, const CTable* table, Platform::IClock& clock)
    : m_handle(handle), m_table(table), m_clock(clock) {
  ExecuteSQLite(m_handle, kSavepointBegin, m_table, m_clock);
}

CSQLiteSavepoint::~CSQLiteSavepoint() {
  if (m_released) return;
  // ExecuteSQLite would prepare only the first of the two statements, and could throw here.
  const int result = sqlite3_exec(m_handle, kSavepointUndo, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) {
    VCM::CTrace(VCM::traceDB)
        .Printf(SQLiteMessages::kSavepointUndoFailed, result, sqlite3_errmsg(m_handle));
  }
}

void CSQLiteSavepoint::Release() {
  ExecuteSQLite(m_handle, kSavepointRelease, m_table, m_clock);
  // Reached only if RELEASE succeeded; when it throws, the destructor still undoes the group.
  m_released = true;
}

}  // namespace KORVAN::VDB
