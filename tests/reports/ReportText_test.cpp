/*
 * Checks the editing of XSLT variables inside report stylesheets and the ini files that hold
 * report templates. Values pass through WriteTemplate into a CReportTemplate and through WriteFile
 * to disk; another object on the same path then reads them back. The two halves meet in the
 * stylesheets: variable contents are stripped when a template is written and filled in, escaped,
 * when its stylesheet is fetched. The file tests share a fixture with a temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reports/CReportTemplate.h"
#include "reports/ReportTemplateFolder.h"
#include "reports/XsltVariables.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VSO {
namespace {

namespace X = XsltVariable;

// These opening tags are spelled out for building texts and are not the constants of the same
// style in X, such as X::kParams, which are passed to the functions. A changed spelling there
// makes the tests fail.
const std::string kName = "<xsl:variable name=\"gReportName\">";
const std::string kParams = "<xsl:variable name=\"gParams\">";
const std::string kInter = "<xsl:variable name=\"gIntermediaryParams\">";
const std::string kProject = "<xsl:variable name=\"gReportProjectName\">";
const std::string kEnd = "</xsl:variable>";

TEST(XsltVariables, StripEmptiesTheNameAndTheFirstParametersAfterIt) {
  // Intermediary selects which parameters are emptied after the name. In the fourth case it is
  // true, so "q" in gIntermediaryParams goes while "p" in gParams stays. A parameters variable
  // without its closing tag, as in the last case, counts as not found.
  struct Case {
    std::string Text;
    bool Intermediary;
    bool Stripped;
    std::string Expected;
  } cases[] = {
      {"<a>" + kName + "Old" + kEnd + "x" + kParams + "2020-01-01" + kEnd + "<b/>", false, true,
       "<a>" + kName + kEnd + "x" + kParams + kEnd + "<b/>"},
      // No parameters variable: stored as it is, the name's content included.
      {kName + "Old" + kEnd, false, false, ""},
      // Parameters before the name are not sought.
      {kParams + "p" + kEnd + kName + "Old" + kEnd, false, false, ""},
      {kName + "N" + kEnd + kParams + "p" + kEnd + kInter + "q" + kEnd, true, true,
       kName + kEnd + kParams + "p" + kEnd + kInter + kEnd},
      {kName + "N" + kEnd + kParams + "p", false, false, ""},
  };
  for (const Case& c : cases) {
    // The marker shows that the output is left alone when nothing was stripped, so a caller must
    // look at the result before using it.
    std::string stripped = "untouched";
    EXPECT_EQ(X::StripVariables(c.Text, c.Intermediary, stripped), c.Stripped) << c.Text;
    EXPECT_EQ(stripped, c.Stripped ? c.Expected : "untouched") << c.Text;
  }
}

TEST(XsltVariables, ClearEmptiesOneVariableOrLeavesTheText) {
  // Only the first occurrence is emptied: "value" goes and "second" stays. A closing tag counts
  // only after the opening one, so in the third case nothing is removed.
  struct Case {
    std::string Text;
    std::string Expected;
  } cases[] = {
      {"a" + kParams + "value" + kEnd + "b" + kParams + "second" + kEnd,
       "a" + kParams + kEnd + "b" + kParams + "second" + kEnd},
      {"a" + kParams + "no end", "a" + kParams + "no end"},
      {"a" + kEnd + kParams + "x", "a" + kEnd + kParams + "x"},
      {"no variable", "no variable"},
  };
  for (const Case& c : cases) {
    std::string text = c.Text;
    X::ClearVariable(text, X::kParams);
    EXPECT_EQ(text, c.Expected);
  }
}

TEST(XsltVariables, FilledValuesAreEscapedCharacterData) {
  std::string text = kName + kEnd + kParams + "kept" + kEnd;
  // Ampersands and angle brackets are escaped, since they would otherwise be read as markup;
  // double quotes may stand as they are in character data.
  EXPECT_TRUE(X::FillEmptyVariable(text, X::kReportName, "R&D <b>\"x\"</b>"));
  // A variable that already has content is not overwritten, and the result says so.
  EXPECT_FALSE(X::FillEmptyVariable(text, X::kParams, "new"));
  EXPECT_EQ(text, kName + "R&amp;D &lt;b&gt;\"x\"&lt;/b&gt;" + kEnd + kParams + "kept" + kEnd);

  std::string inserted = "x" + kProject + kEnd;
  EXPECT_TRUE(X::InsertIntoVariable(inserted, X::kProjectName, "A&B/<C>"));
  // This text has no gParams variable, so the call returns false and the text stays as it was.
  EXPECT_FALSE(X::InsertIntoVariable(inserted, X::kParams, "v"));
  EXPECT_EQ(inserted, "x" + kProject + "A&amp;B/&lt;C&gt;" + kEnd);
}

TEST(XsltVariables, Utf16UnitsOfUtf8Texts) {
  // The text has seven bytes and three characters. The four-byte one lies outside the basic plane
  // and takes two UTF-16 units.
  EXPECT_EQ(X::Utf16Units("a\xF0\x9F\x98\x80\xC3\xA9"), 4u);  // 1 + a surrogate pair + 1
  EXPECT_EQ(X::Utf16Units(""), 0u);
  // A lead byte without its continuation is an error, not a unit to be counted.
  EXPECT_THROW(X::Utf16Units("\xC3"), VCM::EBufferEncodingError);
}

class ReportTemplateFile : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) {
    return ReportTemplatePath(m_dir.Path().string(), name);
  }
  // Writes the raw text past CReportTemplate, so a test can use files with keys missing or
  // combined as its writer would not leave them.
  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(m_dir / name, std::ios::binary) << text;
  }
  KORVAN::Test::TempDir m_dir;
};

TEST_F(ReportTemplateFile, WrittenKeysReadBackUnchanged) {
  TReportTemplateValues values;
  values.ID = 8;
  values.Type = 3;
  values.Name = "Weekly";
  values.Description = "  padded  \"quoted\" text ";
  values.Filters = 0xFFFFFFFF;
  values.ParamType = 5;
  values.ParamFlags = 6;
  values.ExportType = 2;
  // The text mixes real line breaks and tabs with a backslash followed by a letter. The stored
  // form has to keep the two apart while holding the value on one line, and $gParams and $HOME
  // must not be expanded.
  values.XSLT =
      "<xsl:stylesheet>\n\t<xsl:value-of select=\"concat($gParams, $HOME)\"/>\\n \\t\r\n" + kName +
      "Old" + kEnd + kParams + "p" + kEnd + "\n</xsl:stylesheet>\n";
  {
    // The block ends the writing object before a second one opens the path, so the values below
    // come from the file and not from memory.
    CReportTemplate file(PathOf("Weekly"));
    ASSERT_TRUE(file.WriteTemplate(values));
    ASSERT_TRUE(file.WriteFile());
  }
  CReportTemplate file(PathOf("Weekly"));
  namespace Key = ReportTemplateKey;
  EXPECT_EQ(file.ReadNumber(Key::kID), 8);
  EXPECT_EQ(file.ReadNumber(Key::kType), 3);
  EXPECT_EQ(file.ReadNumber(Key::kFilters), 0xFFFFFFFF);
  EXPECT_EQ(file.ReadNumber(Key::kParamType), 5);
  EXPECT_EQ(file.ReadNumber(Key::kParamFlags), 6);
  // The version numbers are not among the values set above; WriteTemplate adds them.
  EXPECT_EQ(file.ReadNumber(Key::kMajorVersion), 2016);
  EXPECT_EQ(file.ReadNumber(Key::kMinorVersion), 1);
  EXPECT_EQ(file.GetName(), "Weekly");
  EXPECT_EQ(file.GetDescription(), values.Description);
  EXPECT_EQ(file.GetExportType(), 2);
  // Stored empty, so the default filter reads back.
  EXPECT_EQ(file.GetFileExtension(), "HTML Files (*.html)|*.html");
  // The stylesheet is the value that does change: "Old" and "p" were stripped on writing, and
  // everything around them is kept byte for byte.
  EXPECT_EQ(file.ReadText(Key::kXSLT),
            "<xsl:stylesheet>\n\t<xsl:value-of select=\"concat($gParams, $HOME)\"/>\\n \\t\r\n" +
                kName + kEnd + kParams + kEnd + "\n</xsl:stylesheet>\n");
  // An intermediary stylesheet that was not set gets no key at all, unlike the file extension.
  EXPECT_FALSE(file.HasEntry(Key::kIntermediaryXSLT));
  // One line per key, keys in their written order.
  const std::string text = KORVAN::Test::ReadFileText(PathOf("Weekly"));
  EXPECT_EQ(text.rfind("ID=8\nType=3\nName=Weekly\n", 0), 0u) << text;
}

TEST_F(ReportTemplateFile, ExportTypeAndTextsOfFilesWrittenElsewhere) {
  WriteFile("two.ini", "ID=4\nIntermediaryXSLT=" + kName + kEnd + kInter + kEnd +
                           "\nFileExtension=CSV (*.csv)|*.csv\nXSLT=" + kName + kEnd + kParams +
                           "saved" + kEnd + "\n");
  WriteFile("one.ini", "ID=5\n");
  CReportTemplate two(PathOf("two"));
  // Neither file states an export type, so it follows from the content: 1 with an intermediary
  // stylesheet, 0 without one.
  EXPECT_EQ(two.GetExportType(), 1);
  EXPECT_EQ(two.GetFileExtension(), "CSV (*.csv)|*.csv");
  // The empty name variable takes the escaped "Q&A", but the parameters hold "saved" already and
  // so "p" is not used.
  EXPECT_EQ(two.GetXSLT("Q&A", "p"), kName + "Q&amp;A" + kEnd + kParams + "saved" + kEnd);
  EXPECT_EQ(two.GetIntermediaryXSLT("N", "a<b"), kName + "N" + kEnd + kInter + "a&lt;b" + kEnd);
  CReportTemplate one(PathOf("one"));
  EXPECT_EQ(one.GetExportType(), 0);
  EXPECT_EQ(one.GetXSLT("N", "p"), "");
}

TEST_F(ReportTemplateFile, ListingIsSortedAndNewIdsFollowTheLargest) {
  // An empty folder gives 1 as the first ID.
  EXPECT_EQ(NewReportTemplateId(ListReportTemplates(m_dir.Path().string())), 1u);
  // The largest ID that counts is 7, so the next is 8. The extension matches in either case, e.txt
  // with its 50 is passed over, and so is the folder named f.ini. The -9 must not be taken as
  // unsigned, where it would be 4294967287 and exceed them all.
  WriteFile("b.INI", "ID=7\n");
  WriteFile("a.ini", "ID=3\n");
  WriteFile("c.ini", "ID=-9\n");
  WriteFile("d.ini", "ID=0\n");
  WriteFile("e.txt", "ID=50\n");
  std::filesystem::create_directory(m_dir / "f.ini");
  const std::string folder = m_dir.Path().string();
  EXPECT_EQ(ListReportTemplates(folder),
            (std::vector<std::string>{folder + "/a.ini", folder + "/b.INI", folder + "/c.ini",
                                      folder + "/d.ini"}));
  EXPECT_EQ(NewReportTemplateId(ListReportTemplates(folder)), 8u);
  // A missing folder lists as empty instead of throwing.
  EXPECT_TRUE(ListReportTemplates(folder + "/missing").empty());
}

TEST_F(ReportTemplateFile, WriteFileReportsAFolderThatCannotBeWritten) {
  // A regular file where the folder should be: no file can be made below it, root or not.
  WriteFile("blocked", "");
  CReportTemplate file(ReportTemplatePath((m_dir / "blocked").string(), "Weekly"));
  TReportTemplateValues values;
  values.ID = 1;
  // Setting the values succeeds even with an unusable path; the disk error shows only in
  // WriteFile's result, which callers therefore have to check.
  ASSERT_TRUE(file.WriteTemplate(values));
  EXPECT_FALSE(file.WriteFile());
}

}  // namespace
}  // namespace KORVAN::VSO
