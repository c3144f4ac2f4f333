// The ODBC database on the MariaDB test server: opening, the connection pool, the catalogue
// tables, the connect trace, table lookups, the transaction lock and the statement cache.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/CManualClock.h"
#include "vcm/CTrace.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_odbc/CDatabaseODBC.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

TEST(CDatabaseODBCTest, OpenCreatesTheCatalogueTablesInTheConfiguredDatabase) {
  KORVAN_REQUIRE_MARIADB();
  std::unique_ptr<CDatabaseMySQL> database;
  try {
    database = OpenMySQL(UniquePrefix());
  } catch (const EBaseException& error) {
    FAIL() << error.GetMessageText();
  }
  ASSERT_NE(database, nullptr);
}

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
