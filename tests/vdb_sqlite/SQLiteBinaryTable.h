#pragma once
// A SQLite database in a test's folder with one binary table open, for the tests of the
// revision-data peers and of the database streams over them. The database runs on a manual
// clock, so a lock wait fails at once instead of after 15 s of real time.
//
// Inspection goes through plain connections of its own to the main file and the blob file, as
// the sqlite3 shell would: they see what is committed.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "SQLiteDatabaseFixture.h"
#include "support/CManualClock.h"
#include "vdb/CBinaryTable.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"

namespace KORVAN::VDB::Test {

enum class BinaryLayout { Fragments, Legacy };

class CSQLiteBinaryTable {
 public:
  static constexpr const char* kTableName = "revision";

  CSQLiteBinaryTable(const std::filesystem::path& folder, BinaryLayout layout)
      : m_folder(folder),
        m_database(SQLiteTest::OpenDatabase(
            m_clock, SQLiteTest::ConnectionText(folder, layout == BinaryLayout::Legacy
                                                            ? ";create=1;compatbinaries=1"
                                                            : ";create=1"))),
        m_table(*m_database) {
    EXPECT_TRUE(m_table.Open(kTableName));
    EXPECT_EQ(Peer().HasFragments(), layout == BinaryLayout::Fragments);
    m_main = std::make_unique<SQLiteTest::CPlainConnection>(folder / "x.db");
  }

  CDatabaseSQLite& Database() { return *m_database; }
  CTablePeerSQLite& Peer() { return *static_cast<CTablePeerSQLite*>(m_table.GetPeer()); }
  KORVAN::Test::CManualClock& Clock() { return m_clock; }

  // The inspection connections.
  sqlite3* Main() { return m_main->Get(); }
  // The blob file exists once a table of the fragment layout has been opened.
  sqlite3* Blob() {
    if (!m_blob) m_blob = std::make_unique<SQLiteTest::CPlainConnection>(m_folder / "x_blob.db");
    return m_blob->Get();
  }

  // Runs one statement on an inspection connection; the blobs bind as ?1, ?2, ...
  static void Execute(sqlite3* handle, const std::string& sql,
                      std::initializer_list<std::span<const std::uint8_t>> blobs = {}) {
    sqlite3_stmt* statement = Prepare(handle, sql, blobs);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(handle) << " in " << sql;
    sqlite3_finalize(statement);
  }
  // The first column of the single row a query answers (-1 when none).
  static std::int64_t QueryInt(sqlite3* handle, const std::string& sql,
                               std::initializer_list<std::span<const std::uint8_t>> blobs = {}) {
    sqlite3_stmt* statement = Prepare(handle, sql, blobs);
    const std::int64_t value =
        sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return value;
  }
  // The first column of each row, as text.
  static std::vector<std::string> QueryTexts(sqlite3* handle, const std::string& sql) {
    sqlite3_stmt* statement = Prepare(handle, sql, {});
    std::vector<std::string> texts;
    while (sqlite3_step(statement) == SQLITE_ROW)
      texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return texts;
  }

 private:
  static sqlite3_stmt* Prepare(sqlite3* handle, const std::string& sql,
                               std::initializer_list<std::span<const std::uint8_t>> blobs) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle) << " in " << sql;
    int parameter = 1;
    for (const auto& blob : blobs)
      sqlite3_bind_blob(statement, parameter++, blob.data(), static_cast<int>(blob.size()),
                        SQLITE_TRANSIENT);
    return statement;
  }

  std::filesystem::path m_folder;
  KORVAN::Test::CManualClock m_clock;
  std::unique_ptr<CDatabaseSQLite> m_database;
  CBinaryTable m_table;
  std::unique_ptr<SQLiteTest::CPlainConnection> m_main;
  std::unique_ptr<SQLiteTest::CPlainConnection> m_blob;
};

}  // namespace KORVAN::VDB::Test
