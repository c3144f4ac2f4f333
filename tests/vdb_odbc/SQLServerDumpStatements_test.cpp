// The SQL Server dialect's statements of the dump, the restore and the binary tables, as text:
// the stored procedures of a binary table, the export's record query, the identity setting of
// a restore.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/ContractTable.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_odbc/CDatabaseSQLServer.h"
#include "vdb_odbc/CTableExportPeerODBC.h"
#include "vdb_odbc/CTableImportPeerODBC.h"
#include "vdb_odbc/CTablePeerODBC.h"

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

TEST_F(SQLServerDumpStatementsTest, FragmentProceduresAreCreatedOncePerTable) {
  VDB::Test::CContractTable table(m_database);
  CTablePeerODBC peer(m_database, table);
  std::set<std::string> created;
  std::vector<std::string> asked;
  const auto exists = [&](const std::string& name) {
    asked.push_back(name);
    return created.count(name) != 0;
  };
  const std::vector<std::string> texts = peer.BuildFragmentProcedures("repo1_revision", exists);
  EXPECT_EQ(asked, (std::vector<std::string>{"S_repo1_revision_ins2", "S_repo1_revision_read2",
                                             "S_repo1_revision_rmdata2",
                                             "S_repo1_revision_fastcopy2"}));
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0],
            "CREATE PROCEDURE [dbo].[S_repo1_revision_ins2] (@fileid int, @streamid int, "
            "@revision int, @fragment int, @type int, @sha256 BINARY(32), @fragdata "
            "varbinary(MAX),@fraglen int) AS BEGIN\n"
            "  UPDATE [dbo].[repo1_revision_frags] SET refs=refs+1 WHERE sha256=@sha256; DECLARE "
            "@rc INTEGER; SELECT @rc = @@ROWCOUNT;\n"
            "  IF @rc = 0\n"
            "  BEGIN\n"
            "    INSERT INTO [dbo].[repo1_revision_frags] VALUES (@sha256,@fragdata,@type,1)\n"
            "  END\n"
            "  INSERT INTO [dbo].[repo1_revision] VALUES "
            "(@fileid,@streamid,@revision,@fragment,@sha256,@fraglen)\n"
            "END");
  EXPECT_EQ(texts[1],
            "CREATE PROCEDURE [dbo].[S_repo1_revision_read2] (@fileid int, @streamid int, "
            "@revision int) AS BEGIN SELECT [dbo].[repo1_revision].sha256,"
            "[dbo].[repo1_revision_frags].[data],[dbo].[repo1_revision_frags].type,fragment FROM "
            "[dbo].[repo1_revision] INNER JOIN [dbo].[repo1_revision_frags] ON "
            "[dbo].[repo1_revision].sha256=[dbo].[repo1_revision_frags].sha256 WHERE "
            "[fileid]=@fileid AND [streamid]=@streamid AND [revision]=@revision ORDER BY "
            "[fragment]; END");
  EXPECT_EQ(texts[2],
            "CREATE PROCEDURE [dbo].[S_repo1_revision_rmdata2] (@fileid int, @streamid int, "
            "@revision int) AS BEGIN\n"
            "  UPDATE [dbo].[repo1_revision_frags] SET refs=refs - 1 WHERE sha256 IN (SELECT "
            "sha256 FROM [dbo].[repo1_revision] WHERE fileid=@fileid AND streamid=@streamid AND "
            "revision=@revision);\n"
            "  DELETE FROM [dbo].[repo1_revision] WHERE fileid=@fileid AND streamid=@streamid AND "
            "revision=@revision;\n"
            "END");
  EXPECT_EQ(texts[3],
            "CREATE PROCEDURE [dbo].[S_repo1_revision_fastcopy2] (@srcfileid int, @srcstreamid "
            "int, @srcrevision int, @destfileid int, @deststreamid int, @destrevision int) AS "
            "BEGIN\n"
            "  INSERT INTO [dbo].[repo1_revision] SELECT "
            "@destfileid,@deststreamid,@destrevision,fragment,sha256,len FROM "
            "[dbo].[repo1_revision] WHERE fileid=@srcfileid AND streamid=@srcstreamid AND "
            "revision=@srcrevision;\n"
            "  UPDATE [dbo].[repo1_revision_frags] SET refs = refs + 1 WHERE sha256 IN (SELECT "
            "sha256 FROM [dbo].[repo1_revision] WHERE fileid=@srcfileid AND "
            "streamid=@srcstreamid AND revision=@srcrevision);\n"
            "END");

  // Once made, none is made again; one that is missing alone is made alone.
  created = {"S_repo1_revision_ins2", "S_repo1_revision_read2", "S_repo1_revision_rmdata2",
             "S_repo1_revision_fastcopy2"};
  EXPECT_TRUE(peer.BuildFragmentProcedures("repo1_revision", exists).empty());
  created.erase("S_repo1_revision_rmdata2");
  const std::vector<std::string> missing = peer.BuildFragmentProcedures("repo1_revision", exists);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0], texts[2]);

  // A name outside the allowed set reaches no text.
  EXPECT_THROW(peer.BuildFragmentProcedures("x];DROP TABLE y;--", exists), EDatabaseError);
}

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
