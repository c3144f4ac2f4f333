/*
 * Moves prepared statements between a peer's CSQLiteStatement and the database's statement cache,
 * with the table peer as part of the key, so a statement is found again only for the same table
 * peer.
 */
#include "vdb_sqlite/CachedStatements.h"

#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CSQLiteStatement.h"
#include "vdb_sqlite/CTablePeerSQLite.h"

namespace KORVAN::VDB {

bool AttachCachedStatement(CTablePeerSQLite& table, sqlite3* handle, CSQLiteStatement& statement,
                           StatementKind kind) {
  sqlite3_stmt* cached = table.GetDatabase().FindCachedStatement(handle, kind, 0, 0, 0, &table);
  if (cached == nullptr) return false;
  statement.Attach(&table.GetTable(), cached);
  return true;
}

void PrepareStatementFor(CTablePeerSQLite& table, sqlite3* handle, CSQLiteStatement& statement,
                         const std::string& sql) {
  statement.Prepare(&table.GetTable(), handle, sql);
}

void ReturnCachedStatement(CTablePeerSQLite& table, CSQLiteStatement& statement,
                           StatementKind kind) noexcept {
  if (!statement.IsPrepared()) return;
  // Reset comes before the hand-over, because an SQLite statement left in mid-step would keep its
  // read transaction open while idle in the cache.
  statement.Reset();
  table.GetDatabase().CacheStatement(statement.Detach(), kind, 0, 0, 0, &table);
}

}  // namespace KORVAN::VDB
