#include "backends/BackEnds.h"

#include <memory>

#include "vdb/DatabaseTypes.h"
#include "vdb_odbc/CDatabaseMySQL.h"
#include "vdb_odbc/CDatabaseSQLServer.h"
#include "vdb_native/CDatabaseNative.h"
#include "vdb_sqlite/CDatabaseSQLite.h"

namespace KORVAN::VDB {

void RegisterBackEnds() {
  CDatabaseSQLite::ConfigureLibrary();
  // Each back end this build contains registers its creator under its connection-string type;
  // the native and ODBC back ends add their lines here as they are built.
  RegisterDatabaseType(
      "native", []() -> std::unique_ptr<CDatabase> { return std::make_unique<CDatabaseNative>(); });
  RegisterDatabaseType(
      "sqlite", []() -> std::unique_ptr<CDatabase> { return std::make_unique<CDatabaseSQLite>(); });
  RegisterDatabaseType("sqlserver", []() -> std::unique_ptr<CDatabase> {
    return std::make_unique<CDatabaseSQLServer>();
  });
  RegisterDatabaseType(
      "mysql", []() -> std::unique_ptr<CDatabase> { return std::make_unique<CDatabaseMySQL>(); });
}

}  // namespace KORVAN::VDB
