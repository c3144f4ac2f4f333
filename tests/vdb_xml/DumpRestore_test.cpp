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

// A table of an ID key and a String1 name, with the given RecordData elements.
std::string TableXml(const std::string& name, const std::string& records) {
  return "<Table Name=\"" + name +
         "\" UsesAutoInc=\"false\" NextAutoIncValue=\"0\"><Schema>"
         "<SchemaField ID=\"x-Field-0\" Name=\"ID\" Type=\"UInt32\" Options=\"0\"/>"
         "<SchemaField ID=\"x-Field-1\" Name=\"Name\" Type=\"String1\" Options=\"0\"/>"
         "</Schema><Indexes><Index FieldCount=\"1\" AllowDuplicates=\"false\">"
         "<IndexField FieldIndex=\"0\" FieldID=\"x-Field-0\"/></Index></Indexes><Data>" +
         records + "</Data></Table>";
}

std::string Row(int id, const std::string& name) {
  return "<RecordData><UInt32Data FieldID=\"x-Field-0\">" + std::to_string(id) +
         "</UInt32Data><String1Data FieldID=\"x-Field-1\">" + name + "</String1Data></RecordData>";
}

std::string Dump(const std::string& tables) {
  return "<?xml version=\"1.0\"?>\n<Korvan><Database LogSerialNo=\"3\">" + tables +
         "</Database></Korvan>\n";
}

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

TEST_F(DumpRestoreTest, ATableInsideDataFailsTheImportAndKeepsTheTablesBefore) {
  const std::string bad = "<Table Name=\"u\" UsesAutoInc=\"false\" NextAutoIncValue=\"0\">"
                          "<Schema/><Data><Table Name=\"v\" UsesAutoInc=\"false\" "
                          "NextAutoIncValue=\"0\"/></Data></Table>";
  EXPECT_FALSE(Restore(Dump(TableXml("t", Row(1, "one") + Row(2, "two")) + bad)));
  EXPECT_EQ(Rows("SELECT * FROM t ORDER BY ID"), (std::vector<std::string>{"1|one", "2|two"}));
  EXPECT_TRUE(Rows("SELECT name FROM sqlite_master WHERE name IN ('u','v')").empty());
}

TEST_F(DumpRestoreTest, ATooLongString1SkipsItsRecordAndTheRestIsImported) {
  CLogCapture log;
  const std::string longName(300, 'n');
  EXPECT_FALSE(Restore(Dump(TableXml("t", Row(1, "one") + Row(2, longName) + Row(3, "three")))));
  EXPECT_EQ(m_restore.GetSkippedCount(), 1u);
  EXPECT_EQ(Rows("SELECT * FROM t ORDER BY ID"), (std::vector<std::string>{"1|one", "3|three"}));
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
  EXPECT_EQ(Rows("SELECT * FROM t ORDER BY ID"), (std::vector<std::string>{"1|one", "2|two"}));
  ASSERT_GE(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[1].rfind("Handled exception during add (continuing but record skipped): ",
                                 0),
            0u);
}

TEST_F(DumpRestoreTest, AHostileTableNameIsRefusedBeforeAnySqlIsBuiltFromIt) {
  // Each would change the database if its name reached a statement unchecked.
  const char* const names[] = {"victim]; DROP TABLE [victim", "x' OR name='victim",
                               "victim_frags] ; DELETE FROM [victim"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    CLogCapture log;
    EXPECT_FALSE(Restore(Dump(TableXml("victim", Row(1, "one")) + TableXml(name, Row(2, "two")))));
    EXPECT_EQ(Rows("SELECT * FROM victim"), std::vector<std::string>{"1|one"});
    EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                   "'korvan_schema_%'"),
              std::vector<std::string>{"victim"});
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back().rfind("XML Import stopped: ", 0), 0u) << log.Lines().back();
  }
  const std::string revTable = "<RevTable Name=\"victim]; DROP TABLE [victim\"/>";
  EXPECT_FALSE(Restore(Dump(TableXml("victim", Row(1, "one")) + revTable)));
  EXPECT_EQ(Rows("SELECT * FROM victim"), std::vector<std::string>{"1|one"});
}

// A fragment hash that is not 64 hexadecimal digits: the fragment is skipped, never stored under
// the previous fragment's hash.
TEST_F(DumpRestoreTest, AFragmentWithABadHashIsSkipped) {
  const std::string hashA(64, 'a');
  const std::string document = Dump(
      "<RevTable Name=\"revision\">"
      "<FragRef ID=\"1\" StreamID=\"1\" Revision=\"1\" Fragment=\"0\" Hash=\"" + hashA +
      "\" Len=\"3\"/>"
      "<Fragment Hash=\"" + hashA + "\" Type=\"0\" Refs=\"1\">QUJD</Fragment>"
      "<Fragment Hash=\"abc\" Type=\"0\" Refs=\"1\">WFla</Fragment></RevTable>" +
      // The next table's commit keeps what the revision table wrote.
      TableXml("t", Row(1, "one")));
  EXPECT_FALSE(Restore(document));
  EXPECT_EQ(m_restore.GetSkippedCount(), 1u);
  EXPECT_EQ(Rows("SELECT hex(sha256), refs FROM revision_frags"),
            std::vector<std::string>{std::string(64, 'A') + "|1"});
  SQLiteTest::CPlainConnection blob(m_folder / "b_blob.db");
  EXPECT_EQ(SQLiteTest::Rows(blob.Get(), "SELECT data FROM revision"),
            std::vector<std::string>{"ABC"});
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
