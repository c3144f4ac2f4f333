// Keeps one database on the test server open for the whole run of the binary. Every database the
// tests open on the server joins its connection pool, and the owner's connection stays made:
// without it, each test would connect anew and the driver manager would load and unload the
// driver every time the last connection closed.

#include <gtest/gtest.h>

#include <memory>

#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

class CServerConnection : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!ServerSettings().empty()) m_database = OpenMySQL("keep_");
  }
  void TearDown() override { m_database.reset(); }

 private:
  std::unique_ptr<CDatabaseMySQL> m_database;
};

[[maybe_unused]] ::testing::Environment* const kServerConnection =
    ::testing::AddGlobalTestEnvironment(new CServerConnection);

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
