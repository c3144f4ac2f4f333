#include "vdb_sqlite/CachedStatements.h"

#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CSQLiteStatement.h"
#include "vdb_sqlite/CTablePeerSQLite.h"

namespace KORVAN::VDB {

bool AcquireCachedStatement(CTablePeerSQLite& table, sqlite3* handle, CSQLiteStatement& statement,
                            std::int32_t kind, std::int32_t index, const std::string& sql) {
  sqlite3_stmt* cached =
      table.GetDatabase().FindCachedStatement(handle, kind, index, 0, 0, &table);
  if (cached != nullptr) {
    statement.Attach(&table.GetTable(), cached);
    return false;
  }
  statement.Prepare(&table.GetTable(), handle, sql);
  return true;
}

void ReturnCachedStatement(CTablePeerSQLite& table, CSQLiteStatement& statement,
                           std::int32_t kind, std::int32_t index) noexcept {
  if (!statement.IsPrepared()) return;
  statement.Reset();
  table.GetDatabase().CacheStatement(statement.Detach(), kind, index, 0, 0, &table);
}

}  // namespace KORVAN::VDB
