/*
 * Checks strict UTF-8 validation, conversion to and from UTF-16, and the case-insensitive
 * comparison. Inputs are written as raw bytes, so the results do not depend on the source file's
 * encoding. Malformed input gives an empty optional in the conversions, whereas folding and
 * comparison accept it and still give a defined result.
 */
#include "vcm/Utf8.h"

#include <gtest/gtest.h>

namespace KORVAN::VCM {
namespace {

struct ValidityCase {
  const char* name;
  std::string bytes;
  bool valid;
  // Compared only for valid rows; the zero in an invalid row is a filler.
  std::size_t utf16;
};

TEST(Utf8Test, StrictValidityAndUtf16Length) {
  // Some literals are split because a hex escape takes every hex digit that follows: "\xA9" "b" in
  // one piece would read as a single escape. In "ascii then four byte" the units are 2 + 2 + 1 =
  // 5.
  const ValidityCase cases[] = {
      {"ascii", "abc", true, 3},
      {"empty", "", true, 0},
      {"two byte", "\xC3\xA9", true, 1},
      {"three byte", "\xE2\x82\xAC", true, 1},
      {"four byte counts two units", "\xF0\x9F\x98\x80", true, 2},
      {"overlong slash", "\xC0\xAF", false, 0},
      {"overlong three byte", "\xE0\x80\x80", false, 0},
      {"surrogate", "\xED\xA0\x80", false, 0},
      {"above max", "\xF4\x90\x80\x80", false, 0},
      {"truncated", "\xE2\x82", false, 0},
      {"stray continuation", "\x80", false, 0},
      {"bad lead", "\xFF", false, 0},
      {"ascii around a two byte", "a\xC3\xA9" "b", true, 3},
      {"ascii then four byte", "ab\xF0\x9F\x98\x80" "c", true, 5},
      {"ascii then truncated", "ab\xE2\x82", false, 0},
      {"ascii then stray continuation", "abc\x80" "d", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.name;
    auto len = Utf16Length(c.bytes);
    EXPECT_EQ(len.has_value(), c.valid) << c.name;
    if (len) {
      EXPECT_EQ(*len, c.utf16) << c.name;
    }
  }
}

TEST(Utf8Test, Utf16RoundTripAndUnpairedSurrogates) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
  auto units = ToUtf16(text);
  ASSERT_TRUE(units);
  EXPECT_EQ(units->size(), 5u);
  EXPECT_EQ((*units)[2], 0xD83D);
  EXPECT_EQ(FromUtf16(*units), text);
  // A lead surrogate followed by a letter, and then a trail surrogate alone: neither has a UTF-8
  // form.
  EXPECT_FALSE(FromUtf16(u"\xD800x"));
  EXPECT_FALSE(FromUtf16(std::u16string(1, char16_t(0xDC00))));
}

TEST(Utf8Test, CaseFoldIsFixedAndCoversCommonScripts) {
  EXPECT_EQ(CompareNoCase("ABC", "abc"), 0);
  EXPECT_EQ(CompareNoCase("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"), 0);  // Été / éTÉ
  EXPECT_EQ(CompareNoCase("\xD0\x90\xD0\x91", "\xD0\xB0\xD0\xB1"), 0);    // АБ / аб
  EXPECT_EQ(CompareNoCase("\xCE\xA3", "\xCF\x83"), 0);                    // Σ / σ
  EXPECT_EQ(CompareNoCase("\xC5\x81", "\xC5\x82"), 0);                    // Ł / ł
  EXPECT_LT(CompareNoCase("a", "B"), 0);
  EXPECT_GT(CompareNoCase("b", "A"), 0);
  EXPECT_LT(CompareNoCase("ab", "abc"), 0);
  // The sharp s stays as it is, since upper-casing here does not expand one character into "SS".
  EXPECT_EQ(UpperCaseText("stra\xC3\x9F"
                          "e \xC3\xA9"),
            "STRA\xC3\x9F"
            "E \xC3\x89");
  // The invalid byte is kept in place while the letters before it still fold.
  EXPECT_EQ(FoldCaseText("ABC\xFF"), "abc\xFF");
}

TEST(Utf8Test, NoCaseOrderIsUtf16UnitOrder) {
  // U+FF21 (fullwidth A) is one unit 0xFF21; U+1F600 starts with the lead surrogate 0xD83D.
  EXPECT_GT(CompareNoCase("\xEF\xBC\xA1", "\xF0\x9F\x98\x80"), 0);
  // Letters fold to lower case: '_' (0x5F) comes before 'A' as 'a' (0x61).
  EXPECT_LT(CompareNoCase("_", "A"), 0);
  EXPECT_LT(CompareNoCase("Z", "\xC3\xA9"), 0);       // z (0x7A) before \u00E9
  EXPECT_GT(CompareNoCase("a\xFF", "a\xC3\xA9"), 0);  // an invalid byte after every character
  EXPECT_LT(CompareNoCase("a\xC3\x89"
                          "b",
                          "A\xC3\xA9"
                          "C"),
            0);  // \u00C9 folds to \u00E9, then b < c
}

}  // namespace
}  // namespace KORVAN::VCM
