// The server's housekeeping pass on MariaDB: a server whose databases are on the test server,
// in a database of the test's own, on the test's clock. A pass more than a minute after the
// statement cache of its connection pool last rotated rotates it: what the start left cached
// becomes the older generation, which the next rotation frees.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "server/ServerTestSupport.h"
#include "vdb/DatabaseTypes.h"
#include "vdb_odbc/CDatabaseMySQL.h"
#include "vdb_odbc/CODBCStatement.h"
#include "vdb_odbc/MariaDBTestServer.h"
#include "vdb_odbc/ServerOnMariaDB.h"

namespace KORVAN::VSM::Test {
namespace {

// The clock the MySQL databases the application makes run on (the creator is a plain
// function).
KORVAN::Test::CManualClock* g_odbcHousekeepingClock = nullptr;

class ServerHousekeepingODBCTest : public ServerOnMariaDBTest {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    g_odbcHousekeepingClock = &m_clock;
    VDB::RegisterDatabaseType("mysql", []() -> std::unique_ptr<VDB::CDatabase> {
      return std::make_unique<VDB::CDatabaseMySQL>(*g_odbcHousekeepingClock);
    });
    StartOnOwnDatabase("korvan_hk_");
  }
  void TearDown() override {
    ServerOnMariaDBTest::TearDown();
    VDB::RegisterDatabaseType("mysql", []() -> std::unique_ptr<VDB::CDatabase> {
      return std::make_unique<VDB::CDatabaseMySQL>();
    });
    g_odbcHousekeepingClock = nullptr;
  }
};

TEST_F(ServerHousekeepingODBCTest, APassAfterAMinuteRotatesTheStatementCache) {
  auto* database = dynamic_cast<VDB::CDatabaseMySQL*>(m_application->GetDatabase());
  ASSERT_NE(database, nullptr);
  VDB::CODBCConnectionPool& pool = *database->GetPool();
  const std::size_t cached = pool.Newer.size();
  m_events.clear();
  ASSERT_GT(cached, 0u);  // the start's reads left their statements

  m_clock.Advance(61000);
  m_application->RunHousekeeping();
  EXPECT_TRUE(pool.Newer.empty());
  EXPECT_EQ(pool.Older.size(), cached);
  EXPECT_EQ(Codes(), std::vector<std::string>());
}

}  // namespace
}  // namespace KORVAN::VSM::Test
