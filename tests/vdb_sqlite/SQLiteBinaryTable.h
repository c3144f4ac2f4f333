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
#include "vcm/EBaseException.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CDatabase.h"
#include "vdb/DatabaseRegistry.h"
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

 private:
  std::filesystem::path m_folder;
  KORVAN::Test::CManualClock m_clock;
  std::unique_ptr<CDatabaseSQLite> m_database;
  CBinaryTable m_table;
  std::unique_ptr<SQLiteTest::CPlainConnection> m_main;
  std::unique_ptr<SQLiteTest::CPlainConnection> m_blob;
};

// The same folder's database opened read-only, as the exporter opens one, with its binary table;
// `refusal` says why the open failed ("" when it did not).
struct TReadOnlyStore {
  explicit TReadOnlyStore(const std::filesystem::path& folder) {
    try {
      database =
          CDatabase::CreateFromConnectionString(SQLiteTest::ConnectionText(folder, ";readonly=1"));
    } catch (const EBaseException& error) {
      refusal = error.GetMessageText();
      return;
    }
    if (database == nullptr) {
      refusal = "the database did not open";
      return;
    }
    table = std::make_unique<CBinaryTable>(*database);
    if (!table->Open(CSQLiteBinaryTable::kTableName)) refusal = "the table did not open";
  }
  std::unique_ptr<CDatabase> database;
  std::unique_ptr<CBinaryTable> table;
  std::string refusal;
};

}  // namespace KORVAN::VDB::Test
