// The SQL Server dialect, which cannot run here, as text: the ODBC connection strings its open
// builds from the system's settings, the driver it chooses, and the statements it sends.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/ContractTable.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_odbc/CDatabaseMySQL.h"
#include "vdb_odbc/CDatabaseSQLServer.h"
#include "vdb_odbc/CTablePeerODBC.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

// Checks the text the SQL Server and MySQL back ends produce, mostly without a connection. A
// settings string goes through Parse, then through PrepareSettings for a connection string or
// ApplySettings for a database object, and the result is compared literally with the expected
// text. ApplySettings comes before the Build calls, because schema, prefix and database name are
// taken from it. Two tests do try to open a database and expect the attempt to throw. Parse only
// records a failure when the text is not parsed; it still returns the settings, so the calling
// test runs on.
CConnectionSettings Parse(const std::string& text) {
  CConnectionSettings settings;
  EXPECT_EQ(ParseConnectionString(text, settings), ConnectionStringResult::Parsed);
  return settings;
}

// The comparison is exact, so order counts: the driver and MARS_Connection come first, then
// Trusted_Connection when no user name is given, then the remaining keys in alphabetical order.
// The keys type and prefix do not reach the driver. In the first case srv1 and inst become
// server=srv1\inst.
TEST(CDatabaseSQLServerTest, ConnectionStringsFromTheSystemSettings) {
  const struct {
    const char* Settings;
    const char* Expected;
  } cases[] = {
      // Windows authentication; the instance joins the server and goes.
      {"type=sqlserver;server=srv1;instance=inst;database=repo;prefix=Repo1_",
       "Driver={SQL Server Native Client 10.0};MARS_Connection=Yes;Trusted_Connection=Yes;"
       "database=repo;server=srv1\\inst;"},
      // A user name and password become uid and pwd; other keys pass through.
      {"type=sqlserver;server=srv1;database=repo;username=sa;password=secret;schema=kv;"
       "compatbinaries=1",
       "Driver={SQL Server Native Client 10.0};MARS_Connection=Yes;compatbinaries=1;"
       "database=repo;pwd=secret;schema=kv;server=srv1;uid=sa;"},
      // An instance without a server is dropped.
      {"type=sqlserver;instance=inst;database=repo",
       "Driver={SQL Server Native Client 10.0};MARS_Connection=Yes;Trusted_Connection=Yes;"
       "database=repo;"},
      // A value holding ";" cannot end its pair and start a key of its own.
      {"type=sqlserver;server=srv1;username=sa;password='a;Trusted_Connection=Yes'",
       "Driver={SQL Server Native Client 10.0};MARS_Connection=Yes;"
       "pwd={a;Trusted_Connection=Yes};server=srv1;uid=sa;"},
      // So does a value holding "," (and a "}" in a braced value is doubled).
      {"type=sqlserver;server=srv1;username=sa;password='a,b}c'",
       "Driver={SQL Server Native Client 10.0};MARS_Connection=Yes;"
       "pwd={a,b}}c};server=srv1;uid=sa;"},
  };
  for (const auto& c : cases) {
    // The driver is passed in, so the expected strings do not depend on what is installed on the
    // machine.
    const CConnectionSettings prepared = CDatabaseSQLServer::PrepareSettings(
        Parse(c.Settings), "{SQL Server Native Client 10.0}");
    EXPECT_EQ(CDatabaseODBC::BuildConnectionString(prepared), c.Expected) << c.Settings;
  }
}

TEST(CDatabaseSQLServerTest, AMissingDriverIsUnavailableNotARefusedConnection) {
  // No SQL Server driver is installed here: only the driver manager answers, and no wait
  // mends that, so the open says so at once with the driver manager's text.
  try {
    // The returned database is not kept: only the type and text of the exception matter here.
    CDatabase::CreateFromConnectionString(
        "type=sqlserver;server='127.0.0.1';schema='dbo';Database='korvan';prefix='server_'");
    FAIL() << "opened without a driver";
  } catch (const EBackEndUnavailable& error) {
    EXPECT_NE(error.GetMessage().find("SQLDriverConnect: ["), std::string::npos)
        << error.GetMessage();
  } catch (const EDatabaseError& error) {
    // Handlers are tried in order, so this one gets the database errors that are not
    // EBackEndUnavailable. Keep the specific handler first.
    FAIL() << "not told apart from a refused connection: " << error.GetMessage();
  }
}

TEST(CDatabaseSQLServerTest, ARefusedConnectionIsNoMissingDriver) {
  // With the MariaDB driver installed (the test server's driver list), a server that is not
  // there is a fault that may pass.
  if (std::getenv("KORVAN_TEST_MYSQL") == nullptr) GTEST_SKIP() << "needs the MariaDB driver list";
  try {
    // Port 1 on the local machine is expected to have no listener, so the driver loads and its
    // connection attempt is what fails.
    CDatabase::CreateFromConnectionString(
        "type=mysql;server='127.0.0.1';port=1;Database='korvan';User='u';Password='p';"
        "prefix='server_'");
    FAIL() << "opened a server that is not there";
  } catch (const EBackEndUnavailable& error) {
    FAIL() << "a refused connection taken for a missing driver: " << error.GetMessage();
  } catch (const EDatabaseError& error) {
    // The driver manager marks its own messages with this tag. Its absence shows that the text
    // came from the driver, which was therefore found and loaded.
    EXPECT_EQ(error.GetMessage().find("[Driver Manager]"), std::string::npos)
        << error.GetMessage();
  }
}

// No driver is passed in here, unlike for SQL Server: PrepareSettings adds both Driver and Option
// itself. The uid and pwd keys are kept as given, and type and prefix are left out.
TEST(CDatabaseSQLServerTest, MySQLConnectionStringNamesItsDriverAndOptions) {
  const CConnectionSettings prepared = CDatabaseMySQL::PrepareSettings(
      Parse("type=mysql;server=db1;database=korvan;uid=k;pwd=p;prefix=r_"));
  EXPECT_EQ(CDatabaseODBC::BuildConnectionString(prepared),
            "Driver={MySQL ODBC 5.1 Driver};Option=67108867;database=korvan;pwd=p;server=db1;"
            "uid=k;");
}

// Version 10.0 wins even when 11.0 is registered too. With neither, the answer is still a driver
// name, so a missing driver shows up only when the connection is tried.
TEST(CDatabaseSQLServerTest, DriverPreference) {
  const struct {
    std::set<std::string> Registered;
    const char* Expected;
  } cases[] = {
      {{"SQL Server Native Client 10.0", "SQL Server Native Client 11.0"},
       "{SQL Server Native Client 10.0}"},
      {{"SQL Server Native Client 11.0"}, "{SQL Server Native Client 11.0}"},
      {{}, "{SQL Native Client}"},
  };
  for (const auto& c : cases) {
    // The lambda takes the place of the system's driver list. It is asked for names without
    // braces, while the chosen name comes back in braces, ready to be the Driver value.
    EXPECT_EQ(CDatabaseSQLServer::ChooseDriver(
                  [&](const std::string& name) { return c.Registered.count(name) != 0; }),
              c.Expected);
  }
}

TEST(CDatabaseSQLServerTest, SettingsGiveSchemaPrefixAndCompatBinaries) {
  CDatabaseSQLServer database;
  database.ApplySettings(Parse("type=sqlserver;server=srv1;database=repo;prefix=Repo1_"));
  // No schema was given, so this is the default.
  EXPECT_EQ(database.GetSchema(), "dbo");
  EXPECT_EQ(database.GetPrefix(), "repo1_");
  EXPECT_EQ(database.GetPath(), "repo1_");
  EXPECT_FALSE(database.IsCompatBinaries());
  // The same object takes settings again and the schema changes from dbo to kv. The value 2x still
  // turns the flag on, so it need not be exactly 1.
  database.ApplySettings(Parse("type=sqlserver;schema=kv;compatbinaries=2x"));
  EXPECT_EQ(database.GetSchema(), "kv");
  EXPECT_TRUE(database.IsCompatBinaries());
  // The schema and the prefix go into statements: anything outside the allowed names is
  // refused before a statement is built.
  EXPECT_THROW(database.ApplySettings(Parse("type=sqlserver;prefix='x];DROP TABLE y;--'")),
               EDatabaseError);
  // The schema is written between brackets in statements, so this value would become [a].[b], a
  // name of two parts.
  EXPECT_THROW(database.ApplySettings(Parse("type=sqlserver;schema='a].[b'")), EDatabaseError);
}

TEST(CDatabaseSQLServerTest, MySQLPrefixIsCheckedAndLowerCasedAsTheSQLServerOne) {
  CDatabaseMySQL database;
  database.ApplySettings(Parse("type=mysql;database=korvan;prefix=Repo1_"));
  EXPECT_EQ(database.GetPrefix(), "repo1_");
  // The values bring in a backtick, a dot, a space and a hyphen, none of which a prefix may hold.
  for (const char* prefix : {"x`;DROP TABLE y;--", "a.b_", "sp ace_", "r-1_"}) {
    EXPECT_THROW(database.ApplySettings(Parse(std::string("type=mysql;database=korvan;prefix=") +
                                              prefix)),
                 EDatabaseError)
        << prefix;
  }
}

TEST(CDatabaseSQLServerTest, CatalogueTablesInTheSchema) {
  CDatabaseSQLServer sqlServer;
  sqlServer.ApplySettings(Parse("type=sqlserver;database=repo"));
  // The catalogue names carry no table prefix, so databases with different prefixes in one schema
  // share these tables, and the name and tbname columns tell their rows apart. An index row has
  // room for eight fields, fld0 to fld7.
  EXPECT_EQ(sqlServer.BuildCatalogueStatements(),
            (std::vector<std::string>{
                "CREATE TABLE [dbo].korvan_schema_tables (name VARCHAR(128),isbinary "
                "TINYINT,isautoinc TINYINT,CONSTRAINT PK_korvan_schema_table PRIMARY KEY (name));",
                "CREATE TABLE [dbo].korvan_schema_fields (tbname VARCHAR(128),fieldno "
                "TINYINT,name VARCHAR(32),type TINYINT,options INT,CONSTRAINT "
                "PK_korvan_schema_fields PRIMARY KEY (tbname,fieldno));",
                "CREATE TABLE [dbo].korvan_schema_indexes (tbname VARCHAR(128),indexno "
                "TINYINT,duplicates TINYINT,fldcount TINYINT,fld0 TINYINT,fld1 TINYINT,fld2 "
                "TINYINT,fld3 TINYINT,fld4 TINYINT,fld5 TINYINT,fld6 TINYINT,fld7 "
                "TINYINT,CONSTRAINT PK_korvan_schema_indexes PRIMARY KEY (tbname,indexno));",
            }));
  // MySQL: the schema is the configured database.
  CDatabaseMySQL mySql;
  // PrepareSettings runs first here, so the check covers the settings after that step as well.
  mySql.ApplySettings(CDatabaseMySQL::PrepareSettings(Parse("type=mysql;database=korvan")));
  EXPECT_EQ(mySql.GetSchema(), "korvan");
  // Searching backwards from position 0 can match only at the start: the result is 0 when the
  // statement begins with this text and npos otherwise.
  EXPECT_EQ(mySql.BuildCatalogueStatements()[0].rfind("CREATE TABLE `korvan`.korvan_schema_tables ", 0),
            0u);
}

TEST(CDatabaseSQLServerTest, SnapshotQueryNamesTheDatabaseAsALiteral) {
  CDatabaseSQLServer database;
  database.ApplySettings(Parse("type=sqlserver;database=repo"));
  EXPECT_EQ(database.BuildSnapshotQuery(),
            "select is_read_committed_snapshot_on from sys.databases where name='repo'");
  // A database name may hold a quote, unlike a prefix or schema, which is refused. In SQL the
  // doubled quote stands for one, so the literal names o'brien; a single quote would end it after
  // the o.
  database.ApplySettings(Parse("type=sqlserver;database='o''brien'"));
  EXPECT_EQ(database.BuildSnapshotQuery(),
            "select is_read_committed_snapshot_on from sys.databases where name='o''brien'");
}

TEST(CDatabaseSQLServerTest, TableCreationInTheSchema) {
  CDatabaseSQLServer database;
  database.ApplySettings(Parse("type=sqlserver;database=repo;prefix=Repo1_"));
  VDB::Test::CContractTable table(database);
  CTablePeerODBC peer(database, table);
  // The full name is passed in, prefix included, and the peer is never opened: building the
  // statements needs only the table's static description and the applied settings.
  const std::vector<std::string> statements = peer.BuildCreateStatements("repo1_contract_items");
  // One statement makes the table and three make its indexes. The assertion ends the test on
  // another count, so the indexing below stays in range.
  ASSERT_EQ(statements.size(), 4u);
  // Integer, text and flag columns are NOT NULL, while binary and date columns may be null. ID
  // says neither, but as the primary key it cannot be null.
  EXPECT_EQ(statements[0],
            "CREATE TABLE [dbo].[repo1_contract_items] ([ID] INTEGER IDENTITY(1,1),[GroupID] "
            "INTEGER NOT NULL,[Name] NVARCHAR(256) NOT NULL,[Flag] char(1) NOT NULL,[Small] "
            "TINYINT NOT NULL,[Medium] SMALLINT NOT NULL,[Text2] NVARCHAR(max) NOT NULL,[Text4] "
            "NVARCHAR(max) NOT NULL,[Numbers] VARBINARY(max),[Data] VARBINARY(max),[Hash] "
            "BINARY(20),[Listing] VARBINARY(max),[Stamp] DATETIME,[Path] NVARCHAR(256) NOT "
            "NULL,[Properties] VARBINARY(max),[Owner] BINARY(20),[Integrations] "
            "VARBINARY(max),[Listing2] VARBINARY(max),CONSTRAINT PK_repo1_contract_items PRIMARY "
            "KEY CLUSTERED ([ID] ))");
  // The primary key is made inside CREATE TABLE, so the separate indexes are numbered from 1.
  EXPECT_EQ(statements[1],
            "CREATE INDEX IX_repo1_contract_items_1 ON [dbo].[repo1_contract_items] ([GroupID] )");
  EXPECT_EQ(statements[2], "CREATE UNIQUE INDEX IX_repo1_contract_items_2 ON "
                           "[dbo].[repo1_contract_items] ([Name] )");
  EXPECT_EQ(statements[3], "CREATE INDEX IX_repo1_contract_items_3 ON "
                           "[dbo].[repo1_contract_items] ([GroupID] ,[Name] )");
  // This form has no brackets and ends in a dot, unlike the [dbo]. written in the statements
  // above.
  EXPECT_EQ(peer.GetSchemaPrefix(), "dbo.");
}

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
