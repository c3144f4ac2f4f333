// Merge path filters: how include and exclude texts are split and which paths pass them.

#include "serverobjects/merge/CMergePathFilters.h"

#include <gtest/gtest.h>

#include <string>

namespace KORVAN::VSO::Test {
namespace {

struct FilterCase {
  const char* include;
  const char* exclude;
  const char* path;
  bool passes;
};

class MergePathFiltersTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(MergePathFiltersTest, PathPassesAsExpected) {
  const FilterCase& c = GetParam();
  CMergePathFilters filters;
  filters.Set(wxString::FromUTF8(c.include), wxString::FromUTF8(c.exclude));
  VCM::CFilePath path;
  path.SetPath(c.path);
  EXPECT_EQ(filters.Passes(path), c.passes)
      << "include '" << c.include << "' exclude '" << c.exclude << "' path " << c.path;
}

const FilterCase kCases[] = {
    {"", "", "/anything/at/all", true},
    // A folder pattern names the folder itself and what lies below it, not its namesakes.
    {"/SRC/*", "", "/SRC", true},
    {"/SRC/*", "", "/SRC/a", true},
    {"/SRC/*", "", "/src/deep/file.c", true},
    {"/SRC/*", "", "/SRCX", false},
    {"/SRC/*", "", "/DOC/a", false},
    // Excluding everything is not taken.
    {"", "*", "/SRC/a", true},
    {"", "/*", "/SRC/a", true},
    {"/SRC/*", "*", "/SRC/a", true},
    // A pattern without its leading slash matches nothing.
    {"SRC/*", "", "/SRC/a", false},
    {"SRC/*", "", "/SRC", false},
    // Backslashes separate like slashes; both separators split the list.
    {"\\DOC\\*", "", "/doc/a", true},
    {"/DOC/*;/SRC/*", "", "/SRC/a", true},
    {"/DOC/*,/SRC/*", "", "/SRC/a", true},
    {"/SRC/*;", "", "/SRC/a", true},
    // An empty pattern matches nothing.
    {";", "", "/SRC/a", false},
    {"/A?C", "", "/ABC", true},
    {"/A?C", "", "/AC", false},
    {"/SRC/*", "/SRC/OLD/*", "/SRC/OLD", false},
    {"/SRC/*", "/SRC/OLD/*", "/SRC/OLD/x", false},
    {"/SRC/*", "/SRC/OLD/*", "/SRC/OLDER", true},
    {"", "*.OBJ", "/SRC/main.obj", false},
    {"", "*.OBJ", "/SRC/main.c", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, MergePathFiltersTest, ::testing::ValuesIn(kCases));

TEST(MergePathFiltersListsTest, PatternsAreUpperCasedWithTheirFolderForms) {
  CMergePathFilters filters;
  filters.Set("/src/*;a\\b,,", "*;/*;/x/*");
  const auto& include = filters.GetIncludePatterns();
  ASSERT_EQ(include.GetCount(), 4);
  EXPECT_EQ(include[0], "/SRC/*");
  EXPECT_EQ(include[1], "/SRC");
  EXPECT_EQ(include[2], "A/B");
  EXPECT_EQ(include[3], "");
  const auto& exclude = filters.GetExcludePatterns();
  ASSERT_EQ(exclude.GetCount(), 2);
  EXPECT_EQ(exclude[0], "/X/*");
  EXPECT_EQ(exclude[1], "/X");

  filters.Set("", "");
  EXPECT_TRUE(filters.GetIncludePatterns().IsEmpty());
  EXPECT_TRUE(filters.GetExcludePatterns().IsEmpty());
}

}  // namespace
}  // namespace KORVAN::VSO::Test
