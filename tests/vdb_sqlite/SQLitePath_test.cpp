// The connection string's "path" always names files: never a URI of SQLite's, never a name cut
// short at a NUL byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "SQLiteDatabaseFixture.h"
#include "support/CManualClock.h"
#include "support/TempDir.h"
#include "vdb/ConnectionString.h"
#include "vdb_sqlite/CDatabaseSQLite.h"

namespace KORVAN::VDB {
namespace {

using SQLiteTest::Execute;
using SQLiteTest::QueryInt;

// Runs each test with the process's working directory moved into the private folder, so a relative
// path creates its files there. Open fills the settings directly instead of parsing a connection
// text, so the path reaches the database byte for byte, with no quoting in between.
class SQLitePathTest : public ::testing::Test {
 protected:
  // Relative paths are resolved in the test's own folder.
  void SetUp() override {
    m_previous = std::filesystem::current_path();
    std::filesystem::current_path(m_folder.Path());
  }
  // Runs before the members are destroyed, so the folder is no longer the working directory when
  // m_folder goes.
  void TearDown() override { std::filesystem::current_path(m_previous); }

  std::unique_ptr<CDatabaseSQLite> Open(const std::string& path) {
    CConnectionSettings settings;
    settings.SetAt("path", path);
    settings.SetAt("create", "1");
    auto database = std::make_unique<CDatabaseSQLite>(m_clock);
    if (!database->Open(settings)) return nullptr;
    return database;
  }

  KORVAN::Test::TempDir m_folder;
  KORVAN::Test::CManualClock m_clock;
  std::filesystem::path m_previous;
};

TEST_F(SQLitePathTest, APathThatLooksLikeAUriNamesFilesAndKeepsWhatWasWritten) {
  // Read as a URI, the first would be an in-memory database, lost on close, and the second a file
  // "named"; in both, the trailing "x=" would swallow the ".db" suffix.
  for (const std::string path : {"file:kept?mode=memory&x=", "file:named?x="}) {
    SCOPED_TRACE(path);
    {
      std::unique_ptr<CDatabaseSQLite> database = Open(path);
      ASSERT_NE(database, nullptr);
      EXPECT_EQ(database->GetPath(), path + ".db");
      Execute(database->GetConnection(), "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1);");
    }
    EXPECT_TRUE(std::filesystem::exists(m_folder / (path + ".db")));
    // The first database was closed with its scope, so the row counted below can only come from
    // the file.
    std::unique_ptr<CDatabaseSQLite> reopened = Open(path);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(QueryInt(reopened->GetConnection(), "SELECT COUNT(*) FROM t"), 1);
  }
}

TEST_F(SQLitePathTest, APathWithANulByteIsRefusedAndCreatesNothing) {
  // Cut at the NUL, the name would end in "cut" and files would appear in the folder.
  const std::string path = (m_folder / "cut").string() + std::string(1, '\0') + "rest";
  EXPECT_EQ(Open(path), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(m_folder.Path()));
}

}  // namespace
}  // namespace KORVAN::VDB
