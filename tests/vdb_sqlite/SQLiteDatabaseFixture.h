#pragma once
// What every SQLite test shares: a database "x" in a private folder with every wait on a manual
// clock, opening from connection texts, and the means to look at the files from outside (plain
// SQLite calls on any handle, a connection of its own, the sqlite3 shell).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/CManualClock.h"
#include "support/TempDir.h"
#include "vdb/ConnectionString.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CSQLiteStatement.h"

namespace KORVAN::VDB::SQLiteTest {

// The connection string of a database named "x" in the folder, with further settings.
inline std::string ConnectionText(const std::filesystem::path& folder,
                                  const std::string& extra = ";create=1") {
  return "type=sqlite;path=" + QuoteConnectionValue((folder / "x").string()) + extra;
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

// ---- looking at the files from outside ----------------------------------------------------------
// Plain SQLite calls on any handle (an inspection connection, or one of the database's own), so
// that what the tests see does not depend on the code under test.

using Blobs = std::initializer_list<std::span<const std::uint8_t>>;

// The statement prepared with the blobs bound as ?1, ?2, ...
inline sqlite3_stmt* PrepareInspection(sqlite3* handle, const std::string& sql, Blobs blobs) {
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle) << " in " << sql;
  int parameter = 1;
  for (const auto& blob : blobs)
    sqlite3_bind_blob(statement, parameter++, blob.data(), static_cast<int>(blob.size()),
                      SQLITE_TRANSIENT);
  return statement;
}

// Runs every statement of the text; with blobs, the one statement they bind to.
inline void Execute(sqlite3* handle, const std::string& sql, Blobs blobs = {}) {
  if (blobs.size() == 0) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
    return;
  }
  sqlite3_stmt* statement = PrepareInspection(handle, sql, blobs);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(handle) << " in " << sql;
  sqlite3_finalize(statement);
}

// The first column of the first row as an integer; -1 without a row.
inline std::int64_t QueryInt(sqlite3* handle, const std::string& sql, Blobs blobs = {}) {
  sqlite3_stmt* statement = PrepareInspection(handle, sql, blobs);
  const std::int64_t value =
      sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  return value;
}

// Every row of the query, its columns joined by "|" (NULL as "NULL").
inline std::vector<std::string> Rows(sqlite3* handle, const std::string& sql) {
  sqlite3_stmt* statement = PrepareInspection(handle, sql, {});
  std::vector<std::string> rows;
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      if (column > 0) row += "|";
      const unsigned char* text = sqlite3_column_text(statement, column);
      row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  return rows;
}

// What the sqlite3 shell prints (output and errors) for `command` on the file, opened read-only
// so that the shell never checkpoints or changes it.
inline std::string Shell(const std::filesystem::path& file, const std::string& command) {
  const std::string line =
      "sqlite3 -readonly -batch '" + file.string() + "' \"" + command + "\" 2>&1";
  std::string output;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// A plain connection of its own to a file (no shared cache), closed with the object.
class CPlainConnection {
 public:
  explicit CPlainConnection(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &m_handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~CPlainConnection() { sqlite3_close_v2(m_handle); }
  CPlainConnection(const CPlainConnection&) = delete;
  CPlainConnection& operator=(const CPlainConnection&) = delete;

  sqlite3* Get() const { return m_handle; }
  void Execute(const std::string& sql) { SQLiteTest::Execute(m_handle, sql); }
  std::int64_t QueryInt(const std::string& sql) { return SQLiteTest::QueryInt(m_handle, sql); }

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
