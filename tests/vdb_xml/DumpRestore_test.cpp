// The restore of hand-made dumps into SQLite databases: the reader's grammar as the restore
// sees it, what is skipped and counted, names from the dump that must not reach SQL, and a dump
// that leaves something out.

#include <gtest/gtest.h>

#include <string>

#include "support/TempDir.h"
#include "vdb_sqlite/SQLiteDatabaseFixture.h"
#include "vdb_xml/CXMLExport.h"
#include "vdb_xml/CXMLImport.h"
#include "vdb_xml/DumpTestSupport.h"

namespace KORVAN::VDB::DumpTest {
namespace {

using KORVAN::Test::TempDir;

class DumpRestoreTest : public ::testing::Test {
 protected:
  // Restores the document into the database "b" of the folder.
  bool Restore(const std::string& document) {
    WriteFile(m_folder / "dump.xml", document);
    return m_restore.ImportFile((m_folder / "dump.xml").string(), (m_folder / "b").string());
  }
  std::vector<std::string> Rows(const std::string& sql) {
    SQLiteTest::CPlainConnection main(m_folder / "b.db");
    return SQLiteTest::Rows(main.Get(), sql);
  }
  // The target as a whole: every table of both files with its rows, the catalogue's included.
  std::vector<std::string> Target() {
    std::vector<std::string> lines;
    for (const char* file : {"b.db", "b_blob.db"}) {
      SQLiteTest::CPlainConnection connection(m_folder / file);
      for (const std::string& table :
           SQLiteTest::Rows(connection.Get(),
                            "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
        lines.push_back(std::string(file) + " " + table + ":");
        for (const std::string& row :
             SQLiteTest::Rows(connection.Get(), "SELECT * FROM [" + table + "] ORDER BY 1")) {
          lines.push_back("  " + row);
        }
      }
    }
    return lines;
  }
  // Restores a dump of tables "t" and "w" and a revision table; answers the target then.
  std::vector<std::string> RestoreAFirstDump() {
    EXPECT_TRUE(Restore(Dump(TableXml("t", Row(1, "old") + Row(7, "seven")) +
                             TableXml("w", Row(5, "five")) +
                             RevTableXml("revision", 1, std::string(64, 'b'), "T0xE"))));
    const std::vector<std::string> target = Target();
    EXPECT_GT(target.size(), 10u);
    return target;
  }

  TempDir m_folder;
  CXMLImport m_restore;
};

TEST_F(DumpRestoreTest, ElementNamesMatchInAnyCase) {
  const std::string document =
      "<korvan><DATABASE><table Name=\"t\" usesautoinc=\"FALSE\" NEXTAUTOINCVALUE=\"0\"><schema>"
      "<schemafield id=\"t-Field-0\" name=\"ID\" type=\"uint32\" options=\"0\"/></schema>"
      "<INDEXES><index allowduplicates=\"false\"><indexfield fieldindex=\"0\"/></index></INDEXES>"
      "<data><RECORDDATA><uint32data>42</uint32data></RECORDDATA></data></table></DATABASE>"
      "</korvan>";
  ASSERT_TRUE(Restore(document));
  EXPECT_EQ(Rows("SELECT * FROM t"), std::vector<std::string>{"42"});
  // The restored table is in the schema catalogue, so the next dump lists it.
  EXPECT_EQ(Rows("SELECT name, isbinary, isautoinc FROM korvan_schema_tables"),
            std::vector<std::string>{"t|0|0"});
}

// A restore that fails, at the document's end or after skipping records, leaves the target
// exactly as it was: the tables it had completed are not kept.
TEST_F(DumpRestoreTest, AFailedRestoreLeavesTheTargetAsItWas) {
  const std::string bad = "<Table Name=\"u\" UsesAutoInc=\"false\" NextAutoIncValue=\"0\">"
                          "<Schema/><Data><Table Name=\"v\" UsesAutoInc=\"false\" "
                          "NextAutoIncValue=\"0\"/></Data></Table>";
  const std::string revision = RevTableXml("revision", 2, std::string(64, 'c'), "TkVX");
  const std::string fresh = TableXml("t", Row(1, "one") + Row(2, "two")) + revision;
  const std::vector<std::string> before = RestoreAFirstDump();
  const std::pair<const char*, std::string> dumps[] = {
      {"a table inside data, late", fresh + bad},
      {"a duplicate row, late", fresh + TableXml("x", Row(1, "one") + Row(1, "again"))},
      {"a corrupt row, late", fresh + TableXml("x", Row(1, std::string(300, 'n')))},
  };
  for (const auto& [label, document] : dumps) {
    SCOPED_TRACE(label);
    CLogCapture log;
    EXPECT_FALSE(Restore(Dump(document)));
    EXPECT_EQ(Target(), before);
  }
}

TEST_F(DumpRestoreTest, ATooLongString1SkipsItsRecordLogsItAndTheRestoreKeepsNothing) {
  const std::vector<std::string> before = RestoreAFirstDump();
  CLogCapture log;
  const std::string longName(300, 'n');
  EXPECT_FALSE(Restore(Dump(TableXml("t", Row(1, "one") + Row(2, longName) + Row(3, "three")))));
  EXPECT_EQ(m_restore.GetSkippedCount(), 1u);
  EXPECT_EQ(Target(), before);
  const std::vector<std::string> expected = {
      "--- Table Context: t ---",
      "Handled exception during field processing (continuing but record skipped): String data "
      "for field 'Name' in table 't' was 300 characters when a maximum of 255 applies",
      "XML Import incomplete: 1 records were skipped"};
  EXPECT_EQ(log.Lines(), expected);
}

TEST_F(DumpRestoreTest, DuplicateRowsAreCountedAsSkipped) {
  CLogCapture log;
  EXPECT_FALSE(Restore(Dump(TableXml("t", Row(1, "one") + Row(1, "again") + Row(2, "two")))));
  EXPECT_EQ(m_restore.GetSkippedCount(), 1u);
  ASSERT_GE(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[1].rfind("Handled exception during add (continuing but record skipped): ",
                                 0),
            0u);
}

TEST_F(DumpRestoreTest, AHostileTableNameIsRefusedBeforeAnySqlIsBuiltFromIt) {
  // Each would change the database if its name reached a statement unchecked.
  const char* const names[] = {"victim]; DROP TABLE [victim", "x' OR name='victim",
                               "victim_frags] ; DELETE FROM [victim"};
  ASSERT_TRUE(Restore(Dump(TableXml("victim", Row(1, "one")))));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    CLogCapture log;
    EXPECT_FALSE(Restore(Dump(TableXml("victim", Row(2, "new")) + TableXml(name, Row(2, "two")))));
    EXPECT_EQ(Rows("SELECT * FROM victim"), std::vector<std::string>{"1|one"});
    EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                   "'korvan_schema_%'"),
              std::vector<std::string>{"victim"});
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back().rfind("XML Import stopped: ", 0), 0u) << log.Lines().back();
  }
  const std::string revTable = "<RevTable Name=\"victim]; DROP TABLE [victim\"/>";
  EXPECT_FALSE(Restore(Dump(TableXml("victim", Row(3, "three")) + revTable)));
  EXPECT_EQ(Rows("SELECT * FROM victim"), std::vector<std::string>{"1|one"});
}

// A fragment hash that is not 64 hexadecimal digits: the fragment is skipped and counted,
// never stored under the previous fragment's hash, and the restore keeps nothing.
TEST_F(DumpRestoreTest, AFragmentWithABadHashIsSkipped) {
  const std::string hashA(64, 'a');
  const std::string document = Dump(
      "<RevTable Name=\"revision\">"
      "<FragRef ID=\"1\" StreamID=\"1\" Revision=\"1\" Fragment=\"0\" Hash=\"" +
      hashA +
      "\" Len=\"3\"/>"
      "<Fragment Hash=\"" +
      hashA +
      "\" Type=\"0\" Refs=\"1\">QUJD</Fragment>"
      "<Fragment Hash=\"abc\" Type=\"0\" Refs=\"1\">WFla</Fragment></RevTable>" +
      TableXml("t", Row(1, "one")));
  const std::vector<std::string> before = RestoreAFirstDump();
  EXPECT_FALSE(Restore(document));
  EXPECT_EQ(m_restore.GetSkippedCount(), 1u);
  EXPECT_EQ(Target(), before);
}

// A dump whose fragment data cannot be read reports failure and how much it left out.
TEST(DumpSkipTest, AFragmentThatCannotBeReadFailsTheDumpWithItsCount) {
  TempDir folder;
  const std::unique_ptr<CDatabase> source = OpenSQLite(folder / "a");
  ASSERT_NE(source, nullptr);
  FillDatabase(*source);
  {
    SQLiteTest::CPlainConnection blob(folder / "a_blob.db");
    blob.Execute("DELETE FROM revision WHERE rowid IN (SELECT rowid FROM revision LIMIT 1)");
  }
  CLogCapture log;
  CXMLExport dump(*source);
  EXPECT_FALSE(dump.Run((folder / "a.xml").string(), ""));
  EXPECT_EQ(dump.GetSkippedCount(), 1u);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0],
            "Handled exception whilst writing fragment (ignoring): Database error: "
            "Table:[revision] Error: Data fragment missing");
  EXPECT_EQ(log.Lines()[1], "XML Export incomplete: 1 revisions or fragments were left out");
}

// A row the record form cannot carry ends the dump with an error, and the dump fails.
TEST(DumpSkipTest, ACorruptRowFailsTheDump) {
  TempDir folder;
  const std::unique_ptr<CDatabase> source = OpenSQLite(folder / "a");
  ASSERT_NE(source, nullptr);
  FillDatabase(*source);
  {
    SQLiteTest::CPlainConnection main(folder / "a.db");
    main.Execute("UPDATE filerev SET RevHash = x'0102'");
  }
  CLogCapture log;
  EXPECT_FALSE(CXMLExport(*source).Run((folder / "a.xml").string(), ""));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "Caught Exception during XML Export : Database error: "
                            "Table:[filerev] Error: Invalid data size for SHA1 column");
}

TEST(DumpPatternTest, OnlyTablesMatchingAPatternAreWritten) {
  TempDir folder;
  const std::unique_ptr<CDatabase> source = OpenSQLite(folder / "a");
  ASSERT_NE(source, nullptr);
  FillDatabase(*source);
  ASSERT_TRUE(CXMLExport(*source).Run((folder / "a.xml").string(), "us?r;rev*"));
  const std::string document = ReadGzip(folder / "a.xml.gz");
  EXPECT_NE(document.find("<Table Name=\"user\""), std::string::npos);
  EXPECT_NE(document.find("<RevTable Name=\"revision\""), std::string::npos);
  EXPECT_EQ(document.find("<Table Name=\"change\""), std::string::npos);
}

}  // namespace
}  // namespace KORVAN::VDB::DumpTest
