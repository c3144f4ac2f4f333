/*
 * Runs the helpers that shape paths, identities and ref names for a git fast-import stream against
 * fixed inputs. Tables pair an input with the exact bytes expected, and the input is printed on
 * failure to show which row broke. The expected texts are written out rather than computed, so a
 * change in a replacement rule shows up here.
 */
#include "tools/fastexport/FastImportText.h"

#include <gtest/gtest.h>

#include <string>

namespace KORVAN::FastExport {
namespace {

struct TTextCase {
  std::string Input;
  std::string Expected;
};

TEST(FastImportTextTest, PathsAreQuotedAsFastImportUnquotesThem) {
  // Apart from newline and tab, control bytes become three octal digits, so 0x1f gives \037, while
  // bytes from 0x80 up pass unchanged. The last input is split into two literals because the b
  // would otherwise be read as another hex digit of \x7f.
  const TTextCase cases[] = {
      {"src/main.c", "\"src/main.c\""},
      {"", "\"\""},
      {"a \"b\"/c", "\"a \\\"b\\\"/c\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("cr\r\x01\x1f\x7f", 6), "\"cr\\015\\001\\037\\177\""},
      {"caf\xc3\xa9/\xe6\x97\xa5.txt", "\"caf\xc3\xa9/\xe6\x97\xa5.txt\""},
      {"\"quoted\"", "\"\\\"quoted\\\"\""},
      {"\n\t\\", "\"\\n\\t\\\\\""},
      {"a\x7f" "b\x01", "\"a\\177b\\001\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotePath(c.Input), c.Expected) << c.Input;
    // Appended, it follows what the text held.
    std::string line = "M 644 inline ";
    AppendQuotedPath(line, c.Input);
    EXPECT_EQ(line, "M 644 inline " + c.Expected) << c.Input;
  }
}

TEST(FastImportTextTest, IdentTextsLoseAngleBracketsAndControlBytes) {
  const TTextCase cases[] = {
      {"ann@example.com", "ann@example.com"},
      {"<ann@example.com>", "ann@example.com"},
      {"a>b<c", "abc"},
      {"x\ny\r\tz\x7f", "xyz"},
      {"J\xc3\xb6rg <j@x>", "J\xc3\xb6rg j@x"},
      {"<>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanIdentText(c.Input), c.Expected) << c.Input;
}

TEST(FastImportTextTest, RefNamesFollowGitRules) {
  // In a run of dots the third one of "a...b" stays, since an underscore stands before it once the
  // second is replaced.
  const TTextCase cases[] = {
      {"Team_One_Main", "Team_One_Main"},
      {"a b", "a_b"},
      {"x~y^z:w?v*u[t\\s/r", "x_y_z_w_v_u_t_s_r"},
      {"a..b", "a._b"},
      {"a...b", "a._.b"},
      {".hidden", "_hidden"},
      {"ends.", "ends_"},
      {"branch.lock", "branch_lock"},
      {"at@{now}", "at@_now}"},
      {"@", "@_"},
      {"", "_"},
      {std::string("c\x01t\x7f", 4), "c_t_"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeRefName(c.Input), c.Expected) << c.Input;
}

TEST(FastImportTextTest, CutsCountCharactersNotBytes) {
  EXPECT_EQ(CutCharacters("abcdef", 4), "abcd");
  EXPECT_EQ(CutCharacters("ab", 4), "ab");
  EXPECT_EQ(CutCharacters("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  // 0xff begins no UTF-8 sequence, yet it counts as one character.
  EXPECT_EQ(CutCharacters("a\xff"
                          "bc",
                          2),
            "a\xff");
}

}  // namespace
}  // namespace KORVAN::FastExport
