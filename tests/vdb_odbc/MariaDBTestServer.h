#pragma once
// What every ODBC test shares: the MariaDB server the test script started
// (scripts/mariadb-test-server.sh sets KORVAN_TEST_MYSQL and ODBCSYSINI), databases opened on it
// under prefixes of their own, and plain statements to look at the server from outside.
//
// Run by hand without the script, the tests that need the server are skipped with a message
// saying how to start one.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "platform/Clock.h"
#include "vdb/ConnectionString.h"
#include "vdb_odbc/CDatabaseMySQL.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB::ODBCTest {

inline constexpr const char kNoServer[] =
    "no MariaDB test server (KORVAN_TEST_MYSQL is not set): run the tests through "
    "scripts/mariadb-test-server.sh, e.g. scripts/mariadb-test-server.sh "
    "build/ci/tests/vdb_odbc/vdb_odbc_tests";

// The settings of the test database ("server=…;port=…;database=…;uid=…;pwd=…"), or empty.
inline std::string ServerSettings() {
  const char* settings = std::getenv("KORVAN_TEST_MYSQL");
  return settings != nullptr ? settings : "";
}

// One value of the test server's settings ("server", "port", "database", "uid", "pwd"), or
// empty.
inline std::string ServerSetting(const std::string& key) {
  const std::string settings = ServerSettings();
  const std::size_t at = settings.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size() + 1;
  return settings.substr(begin, settings.find(';', begin) - begin);
}

// Stops ("stop"), starts ("start", back when it answers) or restarts ("restart") the test
// server through the script's control program; false when it failed or there is none.
inline bool ControlServer(const std::string& action) {
  const char* control = std::getenv("KORVAN_TEST_MARIADB_CONTROL");
  if (control == nullptr) return false;
  return std::system(("'" + std::string(control) + "' " + action + " >/dev/null").c_str()) == 0;
}

// The reason the server tests cannot run, or null.
inline const char* ServerUnavailable() { return ServerSettings().empty() ? kNoServer : nullptr; }

#define KORVAN_REQUIRE_MARIADB() \
  if (::KORVAN::VDB::ODBCTest::ServerSettings().empty()) GTEST_SKIP() << ::KORVAN::VDB::ODBCTest::kNoServer

// A table-name prefix no other database of this run (or of an earlier run against the same
// server) uses: "k<random hex>_<n>_".
inline std::string UniquePrefix() {
  static const std::string run = [] {
    std::random_device device;
    char text[16];
    std::snprintf(text, sizeof text, "k%08x", static_cast<unsigned>(device()));
    return std::string(text);
  }();
  static int next = 0;
  return run + "_" + std::to_string(next++) + "_";
}

inline std::string ConnectionText(const std::string& prefix) {
  return "type=mysql;" + ServerSettings() + ";prefix=" + prefix;
}

// A MySQL database on the test server under the prefix, with every wait on `clock`.
inline std::unique_ptr<CDatabaseMySQL> OpenMySQL(
    const std::string& prefix, Platform::IClock& clock = Platform::GetSystemClock()) {
  CConnectionSettings settings;
  EXPECT_EQ(ParseConnectionString(ConnectionText(prefix), settings),
            ConnectionStringResult::Parsed);
  auto database = std::make_unique<CDatabaseMySQL>(clock);
  if (!database->Open(settings)) return nullptr;
  return database;
}

// Runs a statement on the test server, through a database of its test database.
inline void RunOnServer(const std::string& sql) {
  const std::unique_ptr<CDatabaseMySQL> database = OpenMySQL("keep_");
  ASSERT_NE(database, nullptr);
  CODBCStatement statement;
  statement.ExecuteDirect(nullptr, database->GetConnection(), sql);
}

// Runs a query on the connection and answers column 1 of its first row as text ("" for none).
inline std::string QueryText(OdbcHandle connection, const std::string& sql) {
  CODBCStatement statement;
  statement.Prepare(nullptr, connection, true, sql, 0);
  return statement.Fetch() ? statement.GetText(1) : std::string();
}

}  // namespace KORVAN::VDB::ODBCTest
