#pragma once
// Reuse of prepared statements through the SQLite database's statement cache, for peers that
// keep a statement for their lifetime: take it out of the cache (or prepare it), use it, and
// hand it back reset when done. The cache key is the handle, the statement's kind (index,
// key-filter count and row limit 0), and the table peer as owner.

#include <cstdint>
#include <string>

#include "vdb_sqlite/StatementKind.h"

struct sqlite3;

namespace KORVAN::VDB {

class CDatabaseSQLite;
class CSQLiteStatement;
class CTablePeerSQLite;

// Puts the cached statement of (handle, kind, table) into `statement`; false when none is cached.
bool AttachCachedStatement(CTablePeerSQLite& table, sqlite3* handle, CSQLiteStatement& statement,
                           StatementKind kind);
// Prepares `sql` on the handle into `statement`, for the table.
void PrepareStatementFor(CTablePeerSQLite& table, sqlite3* handle, CSQLiteStatement& statement,
                         const std::string& sql);

// Puts the cached statement of (handle, kind, table) into `statement`, or prepares the SQL that
// `makeSql()` gives (built only then) on the handle when none is cached. True when it was
// prepared.
template <typename MakeSql>
bool AcquireCachedStatement(CTablePeerSQLite& table, sqlite3* handle, CSQLiteStatement& statement,
                            StatementKind kind, MakeSql&& makeSql) {
  if (AttachCachedStatement(table, handle, statement, kind)) return false;
  PrepareStatementFor(table, handle, statement, makeSql());
  return true;
}
// Resets the statement and gives it back to the cache under (kind, table); nothing when the
// statement holds none. Never throws.
void ReturnCachedStatement(CTablePeerSQLite& table, CSQLiteStatement& statement,
                           StatementKind kind) noexcept;

}  // namespace KORVAN::VDB
