// Merge-path filters: the patterns read from a merge path's properties and the path test, and
// the removal of one element from the submit's arrays.

#include "serverobjects/submit/TMergePathFilter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vcm/CFilePath.h"

namespace KORVAN::VSO {
namespace {

TMergePathFilter Filter(std::optional<std::string> include, std::optional<std::string> exclude) {
  TMergePathFilter filter;
  if (include) filter.Record.Props.SetString(VDB::MergePathProperty::kIncludePatterns, *include);
  if (exclude) filter.Record.Props.SetString(VDB::MergePathProperty::kExcludePatterns, *exclude);
  filter.MatchCount = 5;
  filter.ParsePatterns();
  return filter;
}

std::vector<std::string> Patterns(const CArray<std::string>& patterns) {
  return std::vector<std::string>(patterns.begin(), patterns.end());
}

VCM::CFilePath Path(std::string_view text) {
  VCM::CFilePath path;
  EXPECT_TRUE(path.SetPath(text));
  return path;
}

TEST(TMergePathFilterTest, ParsingSplitsUpperCasesAndAddsTheFolderOfAFolderPattern) {
  struct Case {
    std::string List;
    std::vector<std::string> Patterns;
  };
  const std::vector<Case> cases = {
      {"/src/*", {"/SRC/*", "/SRC"}},
      {"\\Src\\*,docs", {"/SRC/*", "/SRC", "DOCS"}},
      {"A;;B", {"A", "", "B"}},  // the empty piece between two separators is a pattern
      {"A;", {"A"}},             // a trailing empty piece is not
      {"/*", {"/*"}},            // too short to have a folder of its own
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.List);
    const TMergePathFilter include = Filter(c.List, std::nullopt);
    EXPECT_EQ(Patterns(include.IncludePatterns), c.Patterns);
    EXPECT_TRUE(include.ExcludePatterns.IsEmpty());
    EXPECT_EQ(include.MatchCount, 0u);
    const TMergePathFilter exclude = Filter(std::nullopt, c.List);
    EXPECT_EQ(Patterns(exclude.ExcludePatterns), c.Patterns);
    EXPECT_TRUE(exclude.IncludePatterns.IsEmpty());
  }
}

TEST(TMergePathFilterTest, Matches) {
  struct Case {
    std::optional<std::string> Include;
    std::optional<std::string> Exclude;
    std::string Path;
    bool Matches;
  };
  const std::vector<Case> cases = {
      {"/SRC/*", std::nullopt, "SRC/A.CPP", true},
      {"/SRC/*", std::nullopt, "SRC", true},
      {"/SRC/*", std::nullopt, "SRCX", false},
      {"/SRC/*", std::nullopt, "SRCX/A.CPP", false},
      // case and separator form do not matter, on either side
      {"\\src\\*", std::nullopt, "Src/Deep/a.cpp", true},
      {"/Src/A?.cpp", std::nullopt, "SRC\\AB.CPP", true},
      // the empty pattern matches only an empty text, which no path gives
      {"A;;B", std::nullopt, "C", false},
      {"/A;;/B", std::nullopt, "B", true},
      // an exclusion wins over an inclusion
      {"/SRC/*", "*.TMP", "src/x.tmp", false},
      {"/SRC/*", "*.TMP", "src/x.cpp", true},
      // no include list: everything not excluded
      {std::nullopt, std::nullopt, "any/thing", true},
      {std::nullopt, "/DOCS/*", "docs", false},
      {std::nullopt, "/DOCS/*", "docs/a.txt", false},
      {std::nullopt, "/DOCS/*", "src/docs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Include.value_or("<none>") + " / " + c.Exclude.value_or("<none>") + " / " +
                 c.Path);
    EXPECT_EQ(Filter(c.Include, c.Exclude).Matches(Path(c.Path)), c.Matches);
  }
}

TEST(TMergePathFilterTest, RemoveAtOutsideTheArrayChangesNothing) {
  CArray<VCM::CFilePath> paths;
  paths.RemoveAt(0);  // no storage at all
  EXPECT_EQ(paths.GetCount(), 0);
  for (const char* text : {"a", "b", "c"}) paths.Add(Path(text));
  for (std::int32_t index : {-1, 3}) {
    paths.RemoveAt(index);
    ASSERT_EQ(paths.GetCount(), 3);
  }
  paths.RemoveAt(1);
  ASSERT_EQ(paths.GetCount(), 2);
  EXPECT_EQ(paths[0].GetPath(false), "a");
  EXPECT_EQ(paths[1].GetPath(false), "c");

  CArray<VDB::TStreamComponentRecord> folders;
  EXPECT_EQ(RemoveAt(folders, 0), 0);
  for (std::uint32_t id : {10u, 11u, 12u}) {
    VDB::TStreamComponentRecord record;
    record.ID = id;
    folders.Add(record);
  }
  EXPECT_EQ(RemoveAt(folders, -1), 0);
  EXPECT_EQ(RemoveAt(folders, 3), 0);
  ASSERT_EQ(folders.GetCount(), 3);
  EXPECT_EQ(RemoveAt(folders, 0), 2);
  ASSERT_EQ(folders.GetCount(), 2);
  EXPECT_EQ(folders[0].ID, 11u);
  EXPECT_EQ(folders[1].ID, 12u);
}

}  // namespace
}  // namespace KORVAN::VSO
