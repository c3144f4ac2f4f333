// The dump and the restore over the ODBC back end on the MariaDB test server: an SQLite database
// holding every record table of the catalogue and revisions is dumped, restored into MariaDB and
// dumped again; the catalogue walk's prefix rules; dropping every table before a restore; names
// from a dump that must not reach SQL.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "support/CListTable.h"
#include "support/TempDir.h"
#include "vdb/CTableExportPeer.h"
#include "vdb/CTableImportPeer.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_odbc/MariaDBTestServer.h"
#include "vdb_xml/CXMLExport.h"
#include "vdb_xml/CXMLImport.h"
#include "vdb_xml/DumpTestSupport.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

using KORVAN::Test::TempDir;

// "citems": Id (auto-increment key), Name. The walk lists only the system's table names, so the
// fixtures borrow two of them.
constexpr TTableDescriptor kItems{"citems", true, false};
constexpr TFieldEntry kItemFields[] = {
    {"Id", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {nullptr, FieldType::Bool, 0},
};
constexpr TIndexEntry kItemIndexes[] = {
    {0, 1, {0}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
constexpr TTableDescriptor kStream{"stream", false, false};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class DumpRestoreODBCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    m_prefix = UniquePrefix();
    m_database = OpenMySQL(m_prefix);
    ASSERT_NE(m_database, nullptr);
  }
  void Execute(const std::string& sql) {
    CODBCStatement statement;
    statement.ExecuteDirect(nullptr, m_database->GetConnection(), sql);
  }
  std::string Query(const std::string& sql) {
    return QueryText(m_database->GetConnection(), sql);
  }
  std::string Count(const std::string& sql) { return Query("SELECT COUNT(*) FROM " + sql); }
  bool Exists(const std::string& table) { return m_database->DoesTableExist(nullptr, table); }

  // One catalogue walk to its end: the peers it hands out are given to `visit` (short name,
  // peer or null) and then deleted. An error ends the walk as the dump ends it: by running the
  // walk out. Answers the error, or null.
  template <typename Visit>
  std::unique_ptr<EDatabaseError> WalkCatalogue(CDatabase& database, Visit visit) {
    std::unique_ptr<EDatabaseError> failure;
    void* state = nullptr;
    std::string name;
    bool binary = false;
    CArray<TSchemaField> fields;
    CArray<TSchemaIndex> indexes;
    for (;;) {
      CTableExportPeer* peer = nullptr;
      try {
        if (!database.GetNextExportTable(state, name, binary, peer, fields, indexes)) break;
      } catch (const EDatabaseError& error) {
        if (!failure) failure = std::make_unique<EDatabaseError>(error);
        EXPECT_EQ(peer, nullptr);
        if (state == nullptr) break;
        continue;
      }
      const std::unique_ptr<CTableExportPeer> owned(peer);
      visit(name, owned.get());
    }
    return failure;
  }
  // The short names the walk answers, comma-separated, with "*" after a table without a peer.
  std::string Walk(CDatabase& database) {
    std::string names;
    EXPECT_EQ(WalkCatalogue(database, [&](const std::string& name, CTableExportPeer* peer) {
                names += (names.empty() ? "" : ",") + name + (peer != nullptr ? "" : "*");
              }),
              nullptr);
    return names;
  }

  TempDir m_folder;
  std::string m_prefix;
  std::unique_ptr<CDatabaseMySQL> m_database;
};

TEST_F(DumpRestoreODBCTest, SQLiteDumpRestoredIntoMariaDBDumpsTheSame) {
  {
    const std::unique_ptr<CDatabase> source = DumpTest::OpenSQLite(m_folder / "a");
    ASSERT_NE(source, nullptr);
    DumpTest::FillDatabase(*source);
    CXMLExport dump(*source);
    ASSERT_TRUE(dump.Run((m_folder / "a.xml").string(), ""));
  }
  CXMLImport restore;
  ASSERT_TRUE(restore.ImportFile((m_folder / "a.xml.gz").string(), ConnectionText(m_prefix)));
  EXPECT_EQ(restore.GetSkippedCount(), 0u);

  ASSERT_TRUE(CXMLExport(*m_database).Run((m_folder / "b.xml.gz").string(), ""));
  const std::string first = DumpTest::ReadGzip(m_folder / "a.xml.gz");
  const std::string second = DumpTest::ReadGzip(m_folder / "b.xml.gz");
  ASSERT_FALSE(first.empty());
  // The system's tables that are missing from the walk's list of names are carried all the same.
  for (const char* name :
       {"client", "prechange", "precitems", "streamdata_stats2", "workspace_changeitem"}) {
    EXPECT_NE(second.find(std::string("<Table Name=\"") + name + "\" "), std::string::npos) << name;
  }
  // Rows, fragment rows, fragments and their reference counts are all in the dump.
  EXPECT_TRUE(first == second) << "the second dump differs from the first";
  EXPECT_NE(second.find("<FragRef "), std::string::npos);
  // A full fragment keeps its length of 65536 through the restore.
  EXPECT_NE(second.find("Len=\"65536\""), std::string::npos);
  EXPECT_EQ(Count("`" + m_prefix + "revision` WHERE len=65536"), "2");

  // The restore replaces what is there: a second restore gives the same dump again.
  ASSERT_TRUE(restore.ImportFile((m_folder / "a.xml.gz").string(), ConnectionText(m_prefix)));
  EXPECT_EQ(restore.GetSkippedCount(), 0u);
  ASSERT_TRUE(CXMLExport(*m_database).Run((m_folder / "c.xml.gz").string(), ""));
  EXPECT_TRUE(DumpTest::ReadGzip(m_folder / "c.xml.gz") == second);
}

// MySQL commits every CREATE and DROP TABLE at once: a restore that fails part-way still
// leaves the target exactly as it was, and one that succeeds replaces the target as a whole and
// leaves none of its staged tables.
TEST_F(DumpRestoreODBCTest, AFailedRestoreLeavesTheTargetAsItWas) {
  using DumpTest::Dump;
  using DumpTest::Row;
  using DumpTest::TableXml;
  const auto stagedTables = [&] {
    return Count(
        "information_schema.tables WHERE table_schema = DATABASE() AND "
        "LEFT(table_name, " +
        std::to_string(m_prefix.size() + 1) + ") = '" + m_prefix + "$'");
  };
  const auto target = [&] {
    EXPECT_TRUE(CXMLExport(*m_database).Run((m_folder / "target.xml").string(), ""));
    return DumpTest::ReadGzip(m_folder / "target.xml.gz");
  };
  const auto restore = [&](const std::string& document) {
    DumpTest::WriteFile(m_folder / "dump.xml", document);
    CXMLImport import;
    return import.ImportFile((m_folder / "dump.xml").string(), ConnectionText(m_prefix));
  };
  ASSERT_TRUE(restore(Dump(TableXml("change", Row(1, "old") + Row(7, "seven")) +
                           TableXml("stream", Row(5, "five")) +
                           DumpTest::RevTableXml("revision", 1, std::string(64, 'b'), "T0xE"))));
  EXPECT_EQ(stagedTables(), "0");
  const std::string before = target();
  ASSERT_NE(before.find("<FragRef "), std::string::npos);
  ASSERT_NE(before.find("<Table Name=\"stream\""), std::string::npos);

  // A first table restored, then the damage.
  const std::string fresh = TableXml("change", Row(1, "one")) +
                            DumpTest::RevTableXml("revision", 2, std::string(64, 'c'), "TkVX");
  const std::pair<const char*, std::string> damages[] = {
      {"a row too long for its field", TableXml("citems", Row(1, std::string(300, 'n')))},
      {"a table inside the data",
       "<Table Name=\"citems\" UsesAutoInc=\"false\" NextAutoIncValue=\"0\"><Schema/><Data>"
       "<Table Name=\"v\"/></Data></Table>"},
  };
  for (const auto& [label, damage] : damages) {
    SCOPED_TRACE(label);
    DumpTest::CLogCapture log;
    EXPECT_FALSE(restore(Dump(fresh + damage)));
    EXPECT_EQ(stagedTables(), "0");
    EXPECT_TRUE(target() == before) << "the target changed";
  }

  // A restore that succeeds: the target holds the dump's tables, and only them.
  ASSERT_TRUE(restore(Dump(fresh)));
  EXPECT_EQ(stagedTables(), "0");
  const std::string after = target();
  EXPECT_EQ(after.find("<Table Name=\"stream\""), std::string::npos);
  EXPECT_NE(after.find("<String1Data FieldID=\"change-Field-1\">one</String1Data>"),
            std::string::npos)
      << after;
  EXPECT_EQ(Count("`" + m_prefix + "revision`"), "1");
}

TEST_F(DumpRestoreODBCTest, WalkListsThePrefixedTablesWithoutRegardToCase) {
  CListTable stream(*m_database, kStream, kItemFields, kItemIndexes);
  ASSERT_TRUE(stream.Open(Upper(m_prefix) + "stream"));
  CListTable items(*m_database, kItems, kItemFields, kItemIndexes);
  ASSERT_TRUE(items.Open());
  // A row of another database, one of this prefix whose "_" would match any character in a
  // LIKE pattern, and one of this prefix whose name is none of the system's tables.
  const std::string other = "x" + m_prefix.substr(1) + "stream";
  const std::string lookalike = m_prefix.substr(0, m_prefix.size() - 1) + "Xstream";
  const std::string unknown = m_prefix + "foo";
  for (const std::string& name : {other, lookalike, unknown}) {
    Execute("INSERT INTO korvan_schema_tables VALUES ('" + name + "',0,0)");
  }
  // The upper-case prefixed row answers the short name "stream".
  EXPECT_EQ(Walk(*m_database), "citems,stream");
}

TEST_F(DumpRestoreODBCTest, CatalogueNamesOutsideTheAllowedSetReachNoStatement) {
  // Rows a hand or another program put into the catalogue: a table name and a field name that
  // would end their quotes, each of an auto-increment table whose highest key is asked for. The
  // table name is none of the system's tables: the walk skips its row before any statement.
  const struct {
    std::string Table;
    std::string Field;
    bool Skipped;
  } cases[] = {
      {m_prefix + "x`; DROP TABLE korvan_schema_fields; --", "Id", true},
      {m_prefix + "citems", "Id`) FROM t; --", false},
  };
  for (const auto& c : cases) {
    Execute("DELETE FROM korvan_schema_tables WHERE name LIKE '" + m_prefix + "%'");
    Execute("DELETE FROM korvan_schema_fields WHERE tbname LIKE '" + m_prefix + "%'");
    CODBCStatement insert;
    insert.Prepare(nullptr, m_database->GetConnection(), false,
                   "INSERT INTO korvan_schema_tables VALUES (?,0,1)");
    insert.BindText(1, c.Table);
    insert.Execute();
    insert.Prepare(nullptr, m_database->GetConnection(), false,
                   "INSERT INTO korvan_schema_fields VALUES (?,0,?,3,0)");
    insert.BindText(1, c.Table);
    insert.BindText(2, c.Field);
    insert.Execute();
    if (c.Skipped) {
      EXPECT_EQ(Walk(*m_database), "") << c.Table;
      continue;
    }
    // Refused by the name check, not by the server.
    const std::unique_ptr<EDatabaseError> failure =
        WalkCatalogue(*m_database, [](const std::string&, CTableExportPeer*) {});
    ASSERT_NE(failure, nullptr) << c.Table;
    EXPECT_NE(failure->GetMessageText().find("Name not allowed in an SQL statement: '"),
              std::string::npos)
        << failure->GetMessageText();
  }
  EXPECT_TRUE(Exists("korvan_schema_fields"));
}

TEST_F(DumpRestoreODBCTest, AutoIncrementTableHandsOnItsHighestKey) {
  CListTable items(*m_database, kItems, kItemFields, kItemIndexes);
  ASSERT_TRUE(items.Open());
  const std::string name = m_prefix + "citems";
  const auto highest = [&] {
    std::uint32_t value = 0;
    EXPECT_EQ(WalkCatalogue(*m_database,
                            [&](const std::string&, CTableExportPeer* peer) {
                              ASSERT_TRUE(peer != nullptr && peer->UsesAutoInc());
                              value = peer->GetNextAutoIncValue();
                            }),
              nullptr);
    return value;
  };
  EXPECT_EQ(highest(), 0u);
  Execute("INSERT INTO `" + name + "` VALUES (41,'a'),(7,'b')");
  EXPECT_EQ(highest(), 41u);
  Execute("DELETE FROM `" + name + "`");
  EXPECT_EQ(highest(), 0u);
}

TEST_F(DumpRestoreODBCTest, DropBeforeRestoreTakesThePrefixedTablesInItsCaseOnly) {
  const std::string name = m_prefix + "stream";
  const std::string upperName = Upper(m_prefix) + "stream";
  for (const std::string& table : {name, upperName}) {
    CListTable stream(*m_database, kStream, kItemFields, kItemIndexes);
    // Open keeps a name that begins with the prefix in any case.
    ASSERT_TRUE(stream.Open(table));
  }
  // The catalogue's lookups ignore case, so both opens share one set of rows: a row of the other
  // name is written by hand.
  Execute("INSERT INTO korvan_schema_tables VALUES ('" + upperName + "',0,0)");
  // A table without the prefix.
  const std::string otherName = "x" + m_prefix + "stream";
  Execute("CREATE TABLE `" + otherName + "` (Id INT NOT NULL)");

  {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    m_database->DropTable(&transaction);
    transaction.Commit();
  }
  EXPECT_FALSE(Exists(name));
  EXPECT_EQ(Count("korvan_schema_tables WHERE name='" + name + "'"), "0");
  EXPECT_EQ(Count("korvan_schema_fields WHERE tbname='" + name + "'"), "0");
  EXPECT_EQ(Count("korvan_schema_indexes WHERE tbname='" + name + "'"), "0");
  // The comparison respects case, unlike the walk's.
  EXPECT_TRUE(Exists(upperName));
  EXPECT_EQ(Count("korvan_schema_tables WHERE name='" + upperName + "'"), "1");
  EXPECT_TRUE(Exists(otherName));
  EXPECT_TRUE(Exists("korvan_schema_tables"));
  Execute("DROP TABLE `" + otherName + "`");
}

TEST_F(DumpRestoreODBCTest, DropBeforeRestoreLeavesLongerPrefixesAndUnknownTablesAlone) {
  // The prefix of another database that begins with this one's ("r_a_" and "r_a_b_"), and a
  // table of this prefix that is none of the system's.
  const std::unique_ptr<CDatabaseMySQL> longer = OpenMySQL(m_prefix + "b_");
  ASSERT_NE(longer, nullptr);
  CListTable theirs(*longer, kStream, kItemFields, kItemIndexes);
  ASSERT_TRUE(theirs.Open());
  CListTable ours(*m_database, kStream, kItemFields, kItemIndexes);
  ASSERT_TRUE(ours.Open());
  const std::string unknown = m_prefix + "notes";
  Execute("CREATE TABLE `" + unknown + "` (Id INT NOT NULL)");
  Execute("CREATE TABLE `" + m_prefix + "revision_frags` (Id INT NOT NULL)");

  {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    m_database->DropTable(&transaction);
    transaction.Commit();
  }
  EXPECT_FALSE(Exists(m_prefix + "stream"));
  EXPECT_FALSE(Exists(m_prefix + "revision_frags"));
  EXPECT_TRUE(Exists(m_prefix + "b_stream"));
  EXPECT_EQ(Count("korvan_schema_tables WHERE name='" + m_prefix + "b_stream'"), "1");
  EXPECT_TRUE(Exists(unknown));
  Execute("DROP TABLE `" + unknown + "`");
}

TEST_F(DumpRestoreODBCTest, NamesFromADumpOutsideTheAllowedSetAreRefusedBeforeAnythingIsMade) {
  CArray<TSchemaField> fields;
  fields.Add(TSchemaField{"ID", FieldType::UInt32, 0});
  CArray<TSchemaIndex> indexes;
  TSchemaIndex key;
  key.Fields.Add(0);
  indexes.Add(key);
  CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
  for (const char* name : {"t`; DROP TABLE korvan_schema_tables; --", "a.b", "x'y", "sp ace", ""}) {
    EXPECT_THROW(std::unique_ptr<CTableImportPeer>(m_database->CreateImportPeer(
                     &transaction, name, false, fields, indexes, false, 0)),
                 EDatabaseError)
        << name;
  }
  CArray<TSchemaField> badFields;
  badFields.Add(TSchemaField{"I`D", FieldType::UInt32, 0});
  EXPECT_THROW(std::unique_ptr<CTableImportPeer>(m_database->CreateImportPeer(
                   &transaction, "t", false, badFields, indexes, false, 0)),
               EDatabaseError);
  transaction.Abort();
  EXPECT_TRUE(Exists("korvan_schema_tables"));
  EXPECT_EQ(Count("information_schema.tables WHERE table_schema=DATABASE() AND table_name LIKE '" +
                  m_prefix + "%'"),
            "0");
}

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
