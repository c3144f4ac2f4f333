#pragma once
// A binary table opened on the MariaDB test server under a prefix of its own, for the tests of
// the ODBC revision-data peers and of the database streams over them. Inspection runs plain
// statements on the calling owner's connection, outside any transaction: it sees what is
// committed.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vdb/CBinaryTable.h"
#include "vdb_odbc/CDatabaseMySQL.h"
#include "vdb_odbc/CTablePeerODBC.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB::ODBCTest {

class CMariaDBBinaryTable {
 public:
  static constexpr const char* kTableName = "revision";

  // `extra` is appended to the connection settings (";compatbinaries=1").
  explicit CMariaDBBinaryTable(const std::string& extra = "")
      : m_prefix(UniquePrefix()), m_database(Open(m_prefix, extra)), m_table(*m_database) {
    EXPECT_TRUE(m_table.Open(kTableName));
  }

  CDatabaseMySQL& Database() { return *m_database; }
  CTablePeerODBC& Peer() { return *static_cast<CTablePeerODBC*>(m_table.GetPeer()); }
  // The prefixed names of the row and fragment tables.
  std::string Rows() const { return m_prefix + kTableName; }
  std::string Frags() const { return Rows() + "_frags"; }

  void Execute(const std::string& sql) {
    CODBCStatement statement;
    statement.ExecuteDirect(nullptr, m_database->GetConnection(), sql);
  }
  // Column 1 of every row, as text.
  std::vector<std::string> Rows(const std::string& sql) {
    CODBCStatement statement;
    statement.Prepare(nullptr, m_database->GetConnection(), true, sql, 0);
    std::vector<std::string> texts;
    while (statement.Fetch()) texts.push_back(statement.GetText(1));
    return texts;
  }
  std::int64_t QueryInt(const std::string& sql) {
    const std::string text = QueryText(m_database->GetConnection(), sql);
    return text.empty() ? -1 : std::stoll(text);
  }

 private:
  static std::unique_ptr<CDatabaseMySQL> Open(const std::string& prefix,
                                              const std::string& extra) {
    CConnectionSettings settings;
    EXPECT_EQ(ParseConnectionString(ConnectionText(prefix) + extra, settings),
              ConnectionStringResult::Parsed);
    auto database = std::make_unique<CDatabaseMySQL>();
    EXPECT_TRUE(database->Open(settings));
    return database;
  }

  std::string m_prefix;
  std::unique_ptr<CDatabaseMySQL> m_database;
  CBinaryTable m_table;
};

}  // namespace KORVAN::VDB::ODBCTest
