#pragma once
// The fixture of the database and transaction-peer tests: a database "x" in a private folder
// with every wait on a manual clock, opening from connection texts, and a connection of its
// own to look at the files as another process would.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/CManualClock.h"
#include "support/TempDir.h"
#include "vdb/ConnectionString.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CSQLiteStatement.h"

namespace KORVAN::VDB::SQLiteTest {

// The connection string of a database named "x" in the folder, with further settings.
inline std::string ConnectionText(const std::filesystem::path& folder,
                                  const std::string& extra = ";create=1") {
  return "type=sqlite;path='" + (folder / "x").string() + "'" + extra;
}

// A new database on the clock, opened from the connection text; null when Open answers false.
inline std::unique_ptr<CDatabaseSQLite> OpenDatabase(Platform::IClock& clock,
                                                     const std::string& text) {
  CConnectionSettings settings;
  EXPECT_EQ(ParseConnectionString(text, settings), ConnectionStringResult::Parsed);
  auto database = std::make_unique<CDatabaseSQLite>(clock);
  if (!database->Open(settings)) return nullptr;
  return database;
}

// A plain connection of its own to a file (no shared cache), closed with the object.
class CPlainConnection {
 public:
  explicit CPlainConnection(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &m_handle, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
  }
  ~CPlainConnection() { sqlite3_close_v2(m_handle); }
  CPlainConnection(const CPlainConnection&) = delete;
  CPlainConnection& operator=(const CPlainConnection&) = delete;

  sqlite3* Get() const { return m_handle; }
  // Runs every statement of the text.
  void Execute(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(m_handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(m_handle);
  }
  // The first column of the first row as an integer (0 without a row).
  std::int64_t QueryInt(const std::string& sql) { return QueryIntOn(m_handle, sql); }

  static std::int64_t QueryIntOn(sqlite3* handle, const std::string& sql) {
    CSQLiteStatement statement;
    statement.Prepare(nullptr, handle, sql);
    return statement.Step() ? statement.ColumnInt64(0) : 0;
  }

 private:
  sqlite3* m_handle = nullptr;
};

// A database "x" created in a private folder on a manual clock.
class SQLiteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_database = OpenDatabase(m_clock, ConnectionText(m_folder.Path()));
    ASSERT_NE(m_database, nullptr);
  }

  CDatabaseSQLite& Database() { return *m_database; }
  std::filesystem::path MainFile() const { return m_folder / "x.db"; }
  std::filesystem::path BlobFile() const { return m_folder / "x_blob.db"; }

  KORVAN::Test::TempDir m_folder;
  KORVAN::Test::CManualClock m_clock;
  std::unique_ptr<CDatabaseSQLite> m_database;
};

}  // namespace KORVAN::VDB::SQLiteTest
