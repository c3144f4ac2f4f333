// The dump and the restore together: a database holding every record table of the catalogue
// and revisions is dumped, restored into a new SQLite database and dumped again.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "vdb_sqlite/SQLiteDatabaseFixture.h"
#include "vdb_xml/CXMLExport.h"
#include "vdb_xml/CXMLImport.h"
#include "vdb_xml/DumpTestSupport.h"

namespace KORVAN::VDB::DumpTest {
namespace {

using KORVAN::Test::TempDir;

// The base64 lines of a text: each line of the document between ">" and "<" of one element.
std::vector<std::string> Base64LinesOf(const std::string& document, const std::string& start) {
  const std::size_t open = document.find(start);
  if (open == std::string::npos) return {};
  const std::size_t from = document.find('>', open) + 1;
  const std::string text = document.substr(from, document.find('<', from) - from);
  std::vector<std::string> lines;
  for (std::size_t begin = 0;;) {
    const std::size_t end = text.find("\r\n", begin);
    lines.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 2;
  }
  return lines;
}

void ExpectRevisionsEqual(CDatabase& database) {
  CBinaryTable table(database);
  ASSERT_TRUE(table.Open("revision"));
  for (const TRevision& revision : SampleRevisions()) {
    const auto read = ReadRevision(table, revision.FileId, revision.StreamId, revision.Revision);
    // An empty revision may be stored without a row: then it reads as no data at all.
    if (revision.Bytes.empty() && !read) continue;
    ASSERT_TRUE(read.has_value()) << revision.FileId << "/" << revision.Revision;
    EXPECT_TRUE(*read == revision.Bytes) << revision.FileId << "/" << revision.Revision;
  }
}

class DumpRoundTripTest : public ::testing::TestWithParam<bool> {
 protected:
  TempDir m_folder;
};

// Parameter: the source database keeps its revisions in the legacy layout (dumped as Record
// elements) instead of fragments (FragRef and Fragment elements).
TEST_P(DumpRoundTripTest, ADumpRestoredAndDumpedAgainIsTheSame) {
  const bool legacy = GetParam();
  {
    const std::unique_ptr<CDatabase> source = OpenSQLite(m_folder / "a", legacy);
    ASSERT_NE(source, nullptr);
    FillDatabase(*source);
    CXMLExport dump(*source);
    ASSERT_TRUE(dump.Run((m_folder / "a.xml").string(), ""));
    EXPECT_EQ(dump.GetSkippedCount(), 0u);
  }
  ASSERT_TRUE(std::filesystem::exists(m_folder / "a.xml.gz"));

  // The target text holds no "type=": an SQLite database at that path.
  CXMLImport restore;
  ASSERT_TRUE(restore.ImportFile((m_folder / "a.xml.gz").string(), (m_folder / "b").string()));
  EXPECT_EQ(restore.GetSkippedCount(), 0u);

  const std::unique_ptr<CDatabase> restored = OpenSQLite(m_folder / "b");
  ASSERT_NE(restored, nullptr);
  ExpectRevisionsEqual(*restored);
  ASSERT_TRUE(CXMLExport(*restored).Run((m_folder / "b.xml.gz").string(), ""));

  const std::string first = ReadGzip(m_folder / "a.xml.gz");
  const std::string second = ReadGzip(m_folder / "b.xml.gz");
  ASSERT_FALSE(first.empty());
  if (legacy) {
    // Restored into the fragment layout: the revisions come back as fragments, the tables the same.
    EXPECT_NE(first.find("<Record ID=\"7\" StreamID=\"1\" Revision=\"1\">"), std::string::npos);
    EXPECT_EQ(first.substr(0, first.find("<RevTable")), second.substr(0, second.find("<RevTable")));
    EXPECT_NE(second.find("<FragRef "), std::string::npos);
  } else {
    EXPECT_TRUE(first == second) << "the second dump differs from the first";
    // A full fragment keeps its length of 65536 through the restore.
    EXPECT_NE(first.find("Len=\"65536\""), std::string::npos);
    SQLiteTest::CPlainConnection restoredMain(m_folder / "b.db");
    EXPECT_EQ(restoredMain.QueryInt("SELECT COUNT(*) FROM revision WHERE len=65536"), 2);
  }
}

std::string LayoutName(const ::testing::TestParamInfo<bool>& layout) {
  return layout.param ? "Legacy" : "Fragments";
}

INSTANTIATE_TEST_SUITE_P(Layouts, DumpRoundTripTest, ::testing::Values(false, true), LayoutName);

TEST(DumpFormatTest, TheDumpHasTheFixedFormAndXmllintAcceptsIt) {
  TempDir folder;
  {
    const std::unique_ptr<CDatabase> source = OpenSQLite(folder / "a", true);
    ASSERT_NE(source, nullptr);
    FillDatabase(*source);
    ASSERT_TRUE(CXMLExport(*source).Run((folder / "a.xml").string(), ""));
  }
  const std::string document = ReadGzip(folder / "a.xml.gz");
  EXPECT_EQ(document.rfind("<?xml version=\"1.0\"?>\n<Korvan xmlns:xsi=\"http://www.w3.org/2001/"
                           "XMLSchema-instance\" xsi:noNamespaceSchemaLocation=\"C:\\Korvan\\"
                           "database.xsd\"><Database LogSerialNo=\"1\">",
                           0),
            0u);
  EXPECT_NE(document.find("<Table Name=\"change\" UsesAutoInc=\"true\" NextAutoIncValue=\""),
            std::string::npos);
  EXPECT_NE(document.find("<SchemaField ID=\"change-Field-0\" Name=\""), std::string::npos);
  EXPECT_NE(document.find("<IndexField FieldIndex=\"0\" FieldID=\"change-Field-0\"/>"),
            std::string::npos);
  EXPECT_NE(document.find(">0070-01-01T00:00:00</TimestampData>"), std::string::npos);
  EXPECT_NE(document.find("<RevTable Name=\"revision\"><Record ID=\"7\" StreamID=\"1\""),
            std::string::npos);
  EXPECT_TRUE(document.ends_with("</Data></Table></Database></Korvan>\n"))
      << document.substr(document.size() - 80);

  // The 150 KiB revision: 204800 base64 characters in lines of 72, the last one of 32.
  const std::vector<std::string> lines =
      Base64LinesOf(document, "<Record ID=\"7\" StreamID=\"1\" Revision=\"1\"");
  ASSERT_EQ(lines.size(), 2845u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i].size(), 72u) << i;
  EXPECT_EQ(lines.back().size(), 32u);

  const std::string check = "xmllint --noout '" + (folder / "a.xml.gz").string() + "' 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
}  // namespace KORVAN::VDB::DumpTest
