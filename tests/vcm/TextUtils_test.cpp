/*
 * Checks the text helpers against literal results and then the string pool that stores texts in
 * one growing block. Most tests run a table of inputs through one function and stream the input or
 * case name, so that a failure tells which row broke. The pool tests depend on order: each added
 * text starts where the last one ended, so the expected offsets and capacities hold only for that
 * sequence of calls.
 */
#include "vcm/TextUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "vcm/CStringPool.h"

namespace KORVAN::VCM {
namespace {

TEST(TextUtilsTest, PrintfFormatsGrowsAndTakesStdStrings) {
  std::string out = "old";
  // The result is compared by address: Printf returns the very string it was given, not a copy.
  EXPECT_EQ(&Printf(out, "%d-%s-%04x", -7, "ab", 0xBEEFu), &out);
  EXPECT_EQ(out, "-7-ab-beef");

  const std::string name = "n\xC3\xA9";
  Printf(out, "[%s] %u", name, 3u);
  EXPECT_EQ(out, "[n\xC3\xA9] 3");

  // Longer than the first attempt's buffer.
  const std::string longText(1000, 'x');
  Printf(out, "<%s>", longText);
  EXPECT_EQ(out, "<" + longText + ">");

  // The output may be one of its own arguments.
  out = "ab";
  Printf(out, "%s|%s", out, out);
  EXPECT_EQ(out, "ab|ab");
  out = std::string(300, 'y');
  // 301 characters from an argument that is also the output, so the old content must stay readable
  // until the formatting is complete.
  Printf(out, "%s!", out);
  EXPECT_EQ(out, std::string(300, 'y') + "!");

  // A null format empties the output; the text of the previous call does not remain.
  Printf(out, nullptr);
  EXPECT_EQ(out, "");
}

TEST(TextUtilsTest, IntToStringAndToHexString) {
  EXPECT_EQ(IntToString(0), "0");
  EXPECT_EQ(IntToString(-42), "-42");
  // The magnitude of INT32_MIN does not fit in an int32, so a conversion that negates first would
  // fail here.
  EXPECT_EQ(IntToString(INT32_MIN), "-2147483648");
  EXPECT_EQ(IntToString(INT32_MAX), "2147483647");

  const std::uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x7C};
  EXPECT_EQ(ToHexString(bytes, 2), "0aff");
  EXPECT_EQ(ToHexString(bytes, 4), "0aff007c");
  EXPECT_EQ(ToHexString(bytes, 0), "");
  EXPECT_EQ(ToHexString(nullptr, 0), "");
}

TEST(TextUtilsTest, FindCharAndFindTextFromAPosition) {
  struct Case {
    const char* text;
    const char* sub;
    std::int64_t start;
    std::int64_t expected;
  };
  // A negative start searches from the beginning, and one at or past the end finds nothing. The
  // result counts from the start of the text, not from the start position: "a.b.c" from 2 gives 3.
  const Case cases[] = {
      {"a.b.c", ".", 2, 3},   {"a.b.c", ".", 0, 1},    {"a.b.c", ".", -5, 1},
      {"a.b.c", ".", 4, -1},  {"a.b.c", ".", 100, -1}, {"abc", "x", 0, -1},
      {"abcabc", "bc", 2, 4}, {"abcabc", "bc", 0, 1},  {"abcabc", "cab", 3, -1},
      {"", "a", 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindText(c.text, c.sub, c.start), c.expected)
        << c.text << " " << c.sub << " " << c.start;
    // FindChar takes a single character, so it shares only the rows whose search text is one
    // character long.
    if (std::string(c.sub).size() == 1) {
      EXPECT_EQ(FindChar(c.text, c.sub[0], c.start), c.expected) << c.text << " " << c.start;
    }
  }
  // An empty search text matches at the start position itself.
  EXPECT_EQ(FindText("abc", "", 1), 1);
}

TEST(TextUtilsTest, ControlCharactersAreEscapedForALine) {
  // The row with an embedded NUL passes its length, 15, because construction from a plain literal
  // would stop at the NUL. UTF-8 bytes above 0x7F and existing backslashes pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"bob", "bob"},
      {"bob\nCApplication::ReportEvent(id='I0001')", "bob\\nCApplication::ReportEvent(id='I0001')"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"caf\xc3\xa9 \\ back", "caf\xc3\xa9 \\ back"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(EscapeControlCharacters(text), expected);
}

TEST(TextUtilsTest, Predicates) {
  // One optional sign and then only digits. No digit is required, so an empty text and a lone sign
  // pass.
  const std::pair<const char*, bool> integers[] = {
      {"", true},     {"-", true},    {"+", true},    {"+12", true}, {"-0042", true},
      {"1 2", false}, {"12a", false}, {"--1", false}, {"1-", false}, {" 1", false},
  };
  for (const auto& [text, expected] : integers) EXPECT_EQ(IsIntegerText(text), expected) << text;

  // A dot may come first but not last: ".a" passes and "a." does not.
  const std::pair<const char*, bool> dots[] = {
      {"a.b", true}, {".a", true}, {"a.", false}, {"a.b.c", false},
      {"ab", true},  {"", true},   {".", false},  {"..a", false},
  };
  for (const auto& [text, expected] : dots) EXPECT_EQ(HasAtMostOneDot(text), expected) << text;
}

TEST(TextUtilsTest, ShortDescriptionStopsAtControlCharacterOrSixtyFourUnits) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The limit counts UTF-16 units: 63 letters and an emoji make 65, so the whole emoji is left
  // out, while 62 letters and an emoji make exactly 64.
  const Case cases[] = {
      {"long", std::string(100, 'q'), std::string(64, 'q')},
      {"line feed", "ab\ncd", "ab"},
      {"tab", "ab\tcd", "ab"},
      {"short", "abc", "abc"},
      {"empty", "", ""},
      {"two-byte character counts one", std::string(63, 'a') + "\xC3\xA9" + "z",
       std::string(63, 'a') + "\xC3\xA9"},
      {"pair not cut", std::string(63, 'a') + emoji, std::string(63, 'a')},
      {"pair fits", std::string(62, 'a') + emoji + "z", std::string(62, 'a') + emoji},
  };
  for (const auto& c : cases) EXPECT_EQ(GetShortDescription(c.text), c.expected) << c.name;
}

TEST(TextUtilsTest, SwapBytes64ReversesAllEightBytes) {
  EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(SwapBytes64(SwapBytes64(0xDEADBEEF00C0FFEEull)), 0xDEADBEEF00C0FFEEull);
  EXPECT_EQ(SwapBytes64(0xFFull), 0xFF00000000000000ull);
}

TEST(StringPoolTest, AppendsTextsBackToBackAndDoublesCapacity) {
  CStringPool pool(4);
  // Each text takes its length plus a NUL: "ab" uses 3 of 4 bytes, "cdef" brings the need to 8,
  // and the null text adds one NUL for 9, which doubles 8 to 16.
  const TPooledString a = pool.AddText("ab");
  EXPECT_EQ(pool.GetCapacity(), 4u);
  const TPooledString b = pool.AddString("cdef");  // needs 8
  EXPECT_EQ(pool.GetCapacity(), 8u);
  const TPooledString empty = pool.AddText(nullptr);  // needs 9 -> 16
  EXPECT_EQ(pool.GetCapacity(), 16u);
  EXPECT_EQ(pool.GetUsed(), 9u);

  // References survive the block moving.
  EXPECT_EQ(a.GetView(), "ab");
  EXPECT_EQ(b.GetView(), "cdef");
  EXPECT_EQ(empty.GetView(), "");
  EXPECT_EQ(a.offset, 0u);
  EXPECT_EQ(b.offset, 3u);
  EXPECT_EQ(b.length, 4u);
  EXPECT_EQ(pool.GetText(0, 2).data()[2], '\0');  // stored NUL-terminated

  EXPECT_EQ(TPooledString{}.GetView(), "");

  // Reset keeps the block and only restarts its use, so the next text lands at offset 0 again,
  // where a was stored.
  pool.Reset();
  EXPECT_EQ(pool.GetUsed(), 0u);
  EXPECT_EQ(pool.AddString("x").offset, 0u);
  EXPECT_EQ(pool.GetCapacity(), 16u);
}

TEST(StringPoolTest, PoolCreatedWithZeroCapacityStartsAtTheNeed) {
  // Doubling zero would never grow, so the first text sets the capacity: "hello" and its NUL make
  // 6. Adding "w" needs 8, and doubling gives 12.
  CStringPool pool(0);
  const TPooledString a = pool.AddString("hello");
  EXPECT_EQ(pool.GetCapacity(), 6u);
  const TPooledString b = pool.AddString("w");
  EXPECT_EQ(pool.GetCapacity(), 12u);
  EXPECT_EQ(a.GetView(), "hello");
  EXPECT_EQ(b.GetView(), "w");
}

}  // namespace
}  // namespace KORVAN::VCM
