// The SQL Server dialect's statements of the dump and the restore, as text: the export's record
// query, the identity setting of a restore.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_odbc/CDatabaseSQLServer.h"
#include "vdb_odbc/CTableExportPeerODBC.h"
#include "vdb_odbc/CTableImportPeerODBC.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

class SQLServerDumpStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CConnectionSettings settings;
    ASSERT_EQ(ParseConnectionString("type=sqlserver;database=repo;prefix=Repo1_", settings),
              ConnectionStringResult::Parsed);
    m_database.ApplySettings(settings);
  }

  CDatabaseSQLServer m_database;
};

TEST_F(SQLServerDumpStatementsTest, ExportQueriesAndIdentityInsertAddressTheQualifiedTable) {
  CArray<TSchemaField> fields;
  fields.Add(TSchemaField{"ChangeRef", FieldType::UInt32, 0});
  fields.Add(TSchemaField{"StreamID", FieldType::UInt32, 0});
  CArray<std::uint16_t> key;
  key.Add(1);
  key.Add(0);
  CTableExportPeerODBC peer(m_database, "repo1_change", false, fields, key, true, 12);
  EXPECT_EQ(peer.BuildRowQuery(),
            "SELECT * FROM [dbo].[repo1_change] ORDER BY [StreamID],[ChangeRef]");
  EXPECT_TRUE(peer.UsesAutoInc());
  EXPECT_EQ(peer.GetNextAutoIncValue(), 12u);

  // A catalogue without a key, or a key naming a missing field, gives no query.
  CTableExportPeerODBC noKey(m_database, "repo1_change", false, fields, {}, false, 0);
  EXPECT_THROW(noKey.BuildRowQuery(), EArrayIndexOutOfRange);
  key.Add(2);
  CTableExportPeerODBC badKey(m_database, "repo1_change", false, fields, key, false, 0);
  EXPECT_THROW(badKey.BuildRowQuery(), EArrayIndexOutOfRange);

  EXPECT_EQ(CTableImportPeerODBC::BuildIdentityInsert(m_database, "repo1_change", true),
            "SET IDENTITY_INSERT [dbo].[repo1_change] ON");
  EXPECT_EQ(CTableImportPeerODBC::BuildIdentityInsert(m_database, "repo1_change", false),
            "SET IDENTITY_INSERT [dbo].[repo1_change] OFF");
}

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
