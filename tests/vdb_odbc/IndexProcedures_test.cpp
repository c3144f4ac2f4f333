// The SQL Server stored procedures of procedure indexes: their names and CREATE PROCEDURE texts
// for real indexes of the catalogue, and that a MariaDB Open creates none.

#include "vdb_odbc/IndexProcedures.h"

#include <gtest/gtest.h>

#include <string>

#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb_odbc/CDatabaseSQLServer.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

// Compares generated SQL Server procedure names and texts, character by character, with literals
// written out in full. The first two tests need no server: the database object is never opened and
// the tables only supply their descriptor, fields and indexes. Each case's name is built first and
// then passed into the text builder, so a wrong name fails both checks. The last test works on a
// live MariaDB server and counts the routines left there.
struct TProcedureCase {
  const char* What;
  const CTable* Table;
  // Position in the array GetIndexes() returns, used without a range check.
  std::int32_t Index;
  const char* Name;
  // Blanks count: "INT " and "DATETIME " end in one and VARCHAR(256) does not, so a final INT
  // gives two blanks before AS.
  const char* Text;
};

TEST(IndexProceduresTest, TextsOfCatalogueProceduresUnderAPrefix) {
  // Declared before the tables, which are constructed on it, so that it outlives them.
  CDatabaseSQLServer database;
  const CEventTable events(database);
  const CStreamDataTable items(database);
  const CStreamDataHistoryTable history(database);
  const TProcedureCase cases[] = {
      {"no parameters, two @prefix", &events, CEventTable::kProcedureDeleteEvents,
       "S_r1_event_delevents",
       "CREATE PROCEDURE dbo.S_r1_event_delevents  AS\nBEGIN\nSET NOCOUNT ON;\n"
       "DELETE FROM r1_event;SELECT * FROM r1_event;\nEND\n"},
      {"INT and VARCHAR", &items, CStreamDataTable::kProcedureParentName,
       "S_r1_streamdata_parentname",
       "CREATE PROCEDURE dbo.S_r1_streamdata_parentname @p1 INT ,@p2 VARCHAR(256) AS\nBEGIN\n"
       "SET NOCOUNT ON;\nSELECT * FROM r1_streamdata\n"
       "WHERE [parentid]=@p1 AND lower([name])=lower(@p2)\n\nEND\n"},
      {"DATETIME", &history, CStreamDataHistoryTable::kProcedureFromTime,
       "S_r1_streamdatahistory_timestamp_v2",
       "CREATE PROCEDURE dbo.S_r1_streamdatahistory_timestamp_v2 @p1 DATETIME  AS\nBEGIN\n"
       "SET NOCOUNT ON;\nSELECT * FROM r1_streamdatahistory \nWHERE [Timestamp]>=@p1\n"
       "ORDER BY Timestamp ASC\nEND\n"},
  };
  for (const TProcedureCase& c : cases) {
    const TIndexEntry& index = c.Table->GetIndexes()[c.Index];
    // The table is not open, so its prefixed name is put together here, e.g. "r1_" and "event"
    // give r1_event.
    const std::string tableName = std::string("r1_") + c.Table->GetDescriptor().Name;
    const std::string name = BuildIndexProcedureName(tableName, "r1_", index);
    EXPECT_EQ(name, c.Name) << c.What;
    EXPECT_EQ(BuildIndexProcedureText("dbo", name, c.Table->GetFields(), index, "r1_"), c.Text)
        << c.What;
  }
}

TEST(IndexProceduresTest, WithoutATableNameTheProcedureIsNamedAfterThePrefix) {
  CDatabaseSQLServer database;
  const CStreamDataTable items(database);
  const TIndexEntry& index = items.GetIndexes()[CStreamDataTable::kProcedureStreamID];
  // The prefix stands in for the missing table name and the separator still follows: "S_" + "r1_"
  // + "_" + "streamid1", hence the double underscore.
  EXPECT_EQ(BuildIndexProcedureName("", "r1_", index), "S_r1__streamid1");
  // Without a prefix "@prefix" goes away.
  EXPECT_EQ(BuildIndexProcedureText("sales", "S__streamid1", items.GetFields(), index, ""),
            "CREATE PROCEDURE sales.S__streamid1 @p1 INT  AS\nBEGIN\nSET NOCOUNT ON;\n"
            "SELECT * FROM streamdata WHERE [streamid]=@p1 AND Type<>3\n\nEND\n");
}

TEST(IndexProceduresTest, MariaDBOpenCreatesNoProcedure) {
  KORVAN_REQUIRE_MARIADB();
  // A fresh prefix keeps routines of other runs out of the count below.
  const std::string prefix = UniquePrefix();
  const std::unique_ptr<CDatabaseMySQL> database = OpenMySQL(prefix);
  ASSERT_NE(database, nullptr);
  // Tables with procedure indexes open (a SQL Server probe would fail here) and leave no
  // routine behind; a second Open of a new peer does the same.
  for (int round = 0; round < 2; ++round) {
    CEventTable events(*database);
    EXPECT_TRUE(events.Open());
    CStreamDataHistoryTable history(*database);
    EXPECT_TRUE(history.Open());
  }
  // The escaped underscore matches only a literal one after the S. COUNT yields a row even when
  // nothing matches, so "0" cannot be confused with QueryText's empty answer for no row.
  EXPECT_EQ(QueryText(database->GetConnection(),
                      "SELECT COUNT(*) FROM information_schema.routines WHERE "
                      "routine_schema=DATABASE() AND routine_name LIKE 'S\\_" + prefix + "%'"),
            "0");
}

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
