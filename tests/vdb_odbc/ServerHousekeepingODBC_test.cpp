// The server's housekeeping pass on MariaDB: a server whose databases are on the test server,
// in a database of the test's own, on the test's clock. A pass more than a minute after the
// statement cache of its connection pool last rotated rotates it: what the start left cached
// becomes the older generation, which the next rotation frees.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "server/ServerTestSupport.h"
#include "vdb/DatabaseTypes.h"
#include "vdb_odbc/CDatabaseMySQL.h"
#include "vdb_odbc/CODBCStatement.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VSM::Test {
namespace {

// The clock the MySQL databases the application makes run on (the creator is a plain
// function).
KORVAN::Test::CManualClock* g_odbcHousekeepingClock = nullptr;

// One value of the test server's settings ("server=…;port=…;database=…;uid=…;pwd=…").
std::string TestServerSetting(const std::string& key) {
  const std::string settings = VDB::ODBCTest::ServerSettings();
  const std::size_t at = settings.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size() + 1;
  return settings.substr(begin, settings.find(';', begin) - begin);
}

class ServerHousekeepingODBCTest : public ApplicationTest {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    std::random_device device;
    m_mySqlDatabase = "korvan_hk_" + std::to_string(device() % 1000000000u);
    RunOnTestServer("CREATE DATABASE " + m_mySqlDatabase +
                    " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    m_created = true;
    g_odbcHousekeepingClock = &m_clock;
    VDB::RegisterDatabaseType("mysql", []() -> std::unique_ptr<VDB::CDatabase> {
      return std::make_unique<VDB::CDatabaseMySQL>(*g_odbcHousekeepingClock);
    });
    ApplicationTest::SetUp();
    std::filesystem::create_directories(m_base / "data");
    std::filesystem::create_directories(m_base / "log");
    m_application->SetEventEcho(false);
    m_application->SetMySQLSettings(TestServerSetting("server") + ":" + TestServerSetting("port"),
                                    m_mySqlDatabase, TestServerSetting("uid"),
                                    TestServerSetting("pwd"));
    ASSERT_TRUE(m_application->OnStart()) << (m_events.empty() ? "" : m_events.back().Text);
  }
  void TearDown() override {
    if (m_application && m_application->IsStarted()) EXPECT_TRUE(m_application->OnStop());
    m_application.reset();
    VDB::RegisterDatabaseType("mysql", []() -> std::unique_ptr<VDB::CDatabase> {
      return std::make_unique<VDB::CDatabaseMySQL>();
    });
    g_odbcHousekeepingClock = nullptr;
    if (m_created) RunOnTestServer("DROP DATABASE " + m_mySqlDatabase);
  }

  // Runs a statement on the test server through a database of its test database.
  static void RunOnTestServer(const std::string& sql) {
    const std::unique_ptr<VDB::CDatabaseMySQL> database = VDB::ODBCTest::OpenMySQL("keep_");
    ASSERT_NE(database, nullptr);
    VDB::CODBCStatement statement;
    statement.ExecuteDirect(nullptr, database->GetConnection(), sql);
  }

  std::string m_mySqlDatabase;
  bool m_created = false;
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
