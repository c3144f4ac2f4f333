// The ODBC table peer on the MariaDB test server: names and the prefix rules, an existing table
// brought up to the static schema, the catalogue rows, dropping.

#include "vdb_odbc/CTablePeerODBC.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "support/CListTable.h"
#include "vcm/EBaseException.h"
#include "vdb/CTable.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB {
namespace {

// "items": Id (key), Name (unique), Count, Label.
constexpr TTableDescriptor kItems{"items", false, false};
constexpr TFieldEntry kItemFields[] = {
    {"Id", FieldType::UInt32, 0},    {"Name", FieldType::String1, 0},
    {"Count", FieldType::UInt32, 0}, {"Label", FieldType::String1, 0x200001},
    {nullptr, FieldType::Bool, 0},
};
constexpr TIndexEntry kItemIndexes[] = {
    {0, 1, {0}, nullptr, nullptr, nullptr},
    {0, 1, {1}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
constexpr TTableDescriptor kStreamTable{"stream", false, false};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class TablePeerODBCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    m_prefix = ODBCTest::UniquePrefix();
    m_database = ODBCTest::OpenMySQL(m_prefix);
    ASSERT_NE(m_database, nullptr);
  }

  CListTable MakeItems(const TTableDescriptor& descriptor = kItems) {
    return CListTable(*m_database, descriptor, kItemFields, kItemIndexes);
  }
  static CTablePeerODBC& Peer(const CTable& table) {
    return *static_cast<CTablePeerODBC*>(table.GetPeer());
  }
  void Execute(const std::string& sql) {
    CODBCStatement statement;
    statement.ExecuteDirect(nullptr, m_database->GetConnection(), sql);
  }
  std::string Query(const std::string& sql) {
    return ODBCTest::QueryText(m_database->GetConnection(), sql);
  }
  // The table's columns in position order, comma-separated.
  std::string Columns(const std::string& table) {
    return Query(
        "SELECT GROUP_CONCAT(column_name ORDER BY ordinal_position) FROM information_schema.columns "
        "WHERE table_schema=DATABASE() AND table_name='" + table + "'");
  }
  // The table's field rows of the catalogue as "fieldno:name:type:options", comma-separated.
  std::string FieldRows(const std::string& table) {
    return Query(
        "SELECT GROUP_CONCAT(CONCAT_WS(':',fieldno,name,type,options) ORDER BY fieldno) "
        "FROM korvan_schema_fields WHERE tbname='" + table + "'");
  }
  std::string Count(const std::string& sql) { return Query("SELECT COUNT(*) FROM " + sql); }

  std::string m_prefix;
  std::unique_ptr<CDatabaseMySQL> m_database;
};

TEST_F(TablePeerODBCTest, NewTableGetsItsCatalogueRows) {
  CListTable table = MakeItems();
  ASSERT_TRUE(table.Open());
  const std::string name = m_prefix + "items";
  EXPECT_EQ(table.GetTableName(), name);
  EXPECT_EQ(Columns(name), "Id,Name,Count,Label");
  EXPECT_EQ(Query("SELECT CONCAT_WS(':',isbinary,isautoinc) FROM korvan_schema_tables WHERE name='" +
                  name + "'"),
            "0:0");
  EXPECT_EQ(FieldRows(name), "0:Id:3:0,1:Name:4:0,2:Count:3:0,3:Label:4:2097153");
  EXPECT_EQ(Query("SELECT GROUP_CONCAT(CONCAT_WS(':',indexno,duplicates,fldcount,fld0) ORDER BY "
                  "indexno) FROM korvan_schema_indexes WHERE tbname='" + name + "'"),
            "0:0:1:0,1:0:1:1");
  EXPECT_THROW(Peer(table).GetFieldName(4), EArrayIndexOutOfRange);
}

TEST_F(TablePeerODBCTest, ExistingTableGainsItsLastColumnAndCatalogueRowsOnce) {
  const std::string name = m_prefix + "items";
  // An earlier schema: three columns, the first of another name (columns are matched by
  // position), and catalogue rows that count three fields.
  Execute("CREATE TABLE `" + name + "` (ident INT NOT NULL, Name VARCHAR(256) NOT NULL, "
          "`Count` INT NOT NULL, PRIMARY KEY (ident))");
  Execute("INSERT INTO `" + name + "` VALUES (7,'seven',3)");
  Execute("INSERT INTO korvan_schema_tables VALUES ('" + name + "',0,0)");
  for (int field = 0; field < 3; ++field) {
    Execute("INSERT INTO korvan_schema_fields VALUES ('" + name + "'," + std::to_string(field) +
            ",'old',3,0)");
  }

  CListTable table = MakeItems();
  ASSERT_TRUE(table.Open());
  EXPECT_EQ(Columns(name), "ident,Name,Count,Label");
  EXPECT_EQ(Query("SELECT CONCAT_WS('|',ident,Name,`Count`,Label) FROM `" + name + "`"),
            "7|seven|3|");
  EXPECT_EQ(Peer(table).GetFieldName(0), "ident");
  EXPECT_EQ(Peer(table).GetFieldName(3), "Label");
  EXPECT_EQ(FieldRows(name), "0:ident:3:0,1:Name:4:0,2:Count:3:0,3:Label:4:2097153");
  EXPECT_EQ(Count("korvan_schema_indexes WHERE tbname='" + name + "'"), "2");

  // A second open finds the columns and the counts as they should be and changes nothing: a
  // marker put into a field row stays.
  table.Close();
  Execute("UPDATE korvan_schema_fields SET options=99 WHERE tbname='" + name + "' AND fieldno=0");
  ASSERT_TRUE(table.Open());
  EXPECT_EQ(Columns(name), "ident,Name,Count,Label");
  EXPECT_EQ(FieldRows(name), "0:ident:3:99,1:Name:4:0,2:Count:3:0,3:Label:4:2097153");
}

TEST_F(TablePeerODBCTest, AReadOnlyDatabaseIsReadAsItStands) {
  const std::string name = m_prefix + "items";
  // An earlier schema without the last column, and no catalogue rows.
  Execute("CREATE TABLE `" + name + "` (Id INT NOT NULL, Name VARCHAR(256) NOT NULL, "
          "`Count` INT NOT NULL, PRIMARY KEY (Id))");
  auto readOnly =
      CDatabase::CreateFromConnectionString(ODBCTest::ConnectionText(m_prefix) + ";readonly=1");
  ASSERT_NE(readOnly, nullptr);
  const auto openFails = [](CTable& table) {
    try {
      table.Open();
    } catch (const EDatabaseError& error) {
      return error.GetMessage();
    }
    return std::string("opened");
  };
  // A missing column and a missing table are refused; nothing is altered or made.
  CListTable items(*readOnly, kItems, kItemFields, kItemIndexes);
  EXPECT_EQ(openFails(items), "Column Label of table " + name +
                                  " is missing: the database needs upgrade; open it with the "
                                  "server first");
  CListTable stream(*readOnly, kStreamTable, kItemFields, kItemIndexes);
  EXPECT_EQ(openFails(stream), "Table " + m_prefix +
                                   "stream is missing: the database needs upgrade; open it with "
                                   "the server first");
  EXPECT_EQ(Columns(name), "Id,Name,Count");
  EXPECT_EQ(Count("information_schema.tables WHERE table_schema=DATABASE() AND table_name LIKE '" +
                  m_prefix + "%'"),
            "1");
  // Complete, it opens and reads, and no catalogue row is written for it.
  Execute("ALTER TABLE `" + name + "` ADD Label VARCHAR(8) NULL");
  Execute("INSERT INTO `" + name + "` VALUES (7,'seven',3,'x')");
  CListTable complete(*readOnly, kItems, kItemFields, kItemIndexes);
  ASSERT_TRUE(complete.Open());
  EXPECT_EQ(Columns(name), "Id,Name,Count,Label");
  EXPECT_EQ(Count("korvan_schema_fields WHERE tbname='" + name + "'"), "0");
}

TEST_F(TablePeerODBCTest, TextColumnNarrowerThanItsFieldIsWidenedAndKeepsItsIndex) {
  const std::string name = m_prefix + "items";
  // Label (maximum length 32) in a VARCHAR(8) column with an index over it; Name (no maximum
  // length) in a VARCHAR(4) one.
  Execute("CREATE TABLE `" + name + "` (Id INT NOT NULL, Name VARCHAR(4) NOT NULL, "
          "`Count` INT NOT NULL, Label VARCHAR(8) NOT NULL, PRIMARY KEY (Id))");
  Execute("CREATE INDEX IX_by_label ON `" + name + "` (Label)");
  Execute("INSERT INTO `" + name + "` VALUES (1,'one',1,'first')");

  CListTable table = MakeItems();
  ASSERT_TRUE(table.Open());
  const std::string columnTypes =
      "SELECT GROUP_CONCAT(column_type ORDER BY ordinal_position) FROM information_schema.columns "
      "WHERE table_schema=DATABASE() AND table_name='" + name + "'";
  EXPECT_EQ(Query(columnTypes), "int(11),varchar(4),int(11),varchar(256)");
  EXPECT_EQ(Query("SELECT Label FROM `" + name + "`"), "first");
  EXPECT_EQ(Count("information_schema.statistics WHERE table_schema=DATABASE() AND table_name='" +
                  name + "' AND index_name='IX_by_label'"),
            "1");
}

TEST_F(TablePeerODBCTest, PrefixTestIgnoresCaseOnOpenAndRespectsItOnExistsAndDrop) {
  const std::string upperName = Upper(m_prefix) + "stream";
  const std::string name = m_prefix + "stream";
  // A table whose name differs from the prefixed one only in case.
  Execute("CREATE TABLE `" + upperName + "` (Id INT NOT NULL, PRIMARY KEY (Id))");

  CListTable stream(*m_database, kStreamTable, kItemFields, kItemIndexes);
  ASSERT_TRUE(stream.Open());
  EXPECT_EQ(stream.GetTableName(), name);
  // Open keeps a name that begins with the prefix in another case; Exists puts the prefix in
  // front of it.
  CListTable upper(*m_database, kStreamTable, kItemFields, kItemIndexes);
  ASSERT_TRUE(upper.Open(upperName));
  EXPECT_EQ(upper.GetTableName(), upperName);
  EXPECT_FALSE(Peer(stream).Exists(nullptr, upperName));
  EXPECT_TRUE(Peer(stream).Exists(nullptr, name));
  EXPECT_TRUE(Peer(stream).Exists(nullptr, "stream"));
  upper.Close();

  // The catalogue's lookups ignore case, so both opens share one set of rows; a row of the
  // other name written by hand shows that Drop removes the rows of exactly its own name.
  Execute("INSERT INTO korvan_schema_tables VALUES ('" + upperName + "',0,0)");
  ASSERT_EQ(Count("korvan_schema_tables WHERE name='" + name + "'"), "1");
  Peer(stream).Drop(nullptr);
  EXPECT_FALSE(Peer(stream).IsOpen());
  EXPECT_FALSE(m_database->DoesTableExist(nullptr, name));
  EXPECT_TRUE(m_database->DoesTableExist(nullptr, upperName));
  EXPECT_EQ(Count("korvan_schema_tables WHERE name='" + name + "'"), "0");
  EXPECT_EQ(Count("korvan_schema_fields WHERE tbname='" + name + "'"), "0");
  EXPECT_EQ(Count("korvan_schema_indexes WHERE tbname='" + name + "'"), "0");
  EXPECT_EQ(Count("korvan_schema_tables WHERE name='" + upperName + "'"), "1");
}

TEST_F(TablePeerODBCTest, NameOutsideTheAllowedSetIsRefusedBeforeAnythingIsMade) {
  for (const char* name : {"it'ems", "a.b", "x`y", "sp ace"}) {
    CListTable table = MakeItems();
    EXPECT_THROW(table.Open(name), EDatabaseError) << name;
    EXPECT_FALSE(table.IsOpen());
  }
  EXPECT_EQ(Count("information_schema.tables WHERE table_schema=DATABASE() AND table_name LIKE '" +
                  m_prefix + "%'"),
            "0");
}

}  // namespace
}  // namespace KORVAN::VDB
