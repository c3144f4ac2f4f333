/*
 * Checks how CTextLines splits a decoded stream into UTF-16 lines, hashes them and counts their
 * non-blank units. ReadLines and MemStream supply the input from byte strings, AllLines copies the
 * lines out for comparison, and Utf16Crc works out the expected hash with zlib. Other tests leave
 * the stream out and use HashLine, AddLine and ComputeLineHashes directly. Some objects are read
 * into twice or refilled after Reset, to show that nothing of the earlier text carries over.
 */
#include "merge/CTextLines.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "merge/MergeTestSupport.h"
#include "streams/StreamTestSupport.h"
#include "vcm/EBaseException.h"

namespace KORVAN::VCM {
namespace {

using namespace VFH;  // the encoding codes

using TestSupport::ReadLines;
using VFH::TestSupport::Utf16;

std::vector<std::u16string> AllLines(const CTextLines& text) {
  std::vector<std::u16string> lines;
  for (std::int32_t i = 0; i < text.GetCount(); ++i) lines.emplace_back(text.GetLine(i));
  return lines;
}

// zlib's CRC-32 of the units as little-endian byte pairs.
std::uint32_t Utf16Crc(std::u16string_view units) {
  // The hash is over bytes, low byte first, so the units become bytes before zlib sees them; "a"
  // goes in as 61 00.
  const std::string bytes = Utf16(units);
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// n lines, each ended by a LF when `ended`, the last one too; the lines from 99990 on hold
// their number, the others are empty (short texts keep the test cheap).
std::string NumberedLines(int n, bool ended) {
  // Line numbers count from 0, and a final LF opens one more, empty line: n = 100000 with ended
  // set reads as 100001 lines, the last numbered one being 99999.
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += '\n';
    if (i >= 99990) text += std::to_string(i);
  }
  if (ended) text += '\n';
  return text;
}

TEST(TextLinesTest, ReadTable) {
  // A line break separates lines, so text that ends with one has an empty last line and a lone LF
  // gives two lines, while empty text gives none. The string with a NUL is built with an explicit
  // length, as the constructor from a literal alone would stop at the NUL.
  const struct {
    const char* name;
    std::string stored;
    int source;
    std::vector<std::u16string> lines;
  } cases[] = {
      {"one character", "x", kEncodingUtf8, {u"x"}},
      {"ended by LF", "x\n", kEncodingUtf8, {u"x", u""}},
      {"ended by CR LF", "x\r\n", kEncodingUtf8, {u"x", u""}},
      {"lone LF", "\n", kEncodingUtf8, {u"", u""}},
      {"empty", "", kEncodingUtf8, {}},
      {"two lines", "a\nb", kEncodingUtf8, {u"a", u"b"}},
      {"lone CR stays in the line", "a\rb\n", kEncodingUtf8, {u"a\rb", u""}},
      {"non-BMP as two units", "\xF0\x9F\x98\x80", kEncodingUtf8, {u"\U0001F600"}},
      // A lone surrogate from UTF-16 text stays the unit it is.
      {"lone surrogate", Utf16(u"a\xD800\n"), kEncodingUtf16LE, {u"a\xD800", u""}},
      // Lenient conversion while reading: a NUL byte of 8-bit text reads as ".".
      {"lenient", std::string("a\0b", 3), kEncodingCodePage, {u"a.b"}},
  };
  for (const auto& c : cases) {
    const auto text = ReadLines(c.stored, c.source);
    EXPECT_EQ(AllLines(*text), c.lines) << c.name;
    EXPECT_FALSE(text->IsTruncated()) << c.name;
  }
}

TEST(TextLinesTest, ReadingLeavesTheStreamStrictAgain) {
  auto stream = VFH::TestSupport::MemStream(std::string("a\0b", 3), VFH::StreamFlag::kTextMode,
                                            kEncodingCodePage, kEncodingUtf16LE);
  CTextLines text;
  text.ReadFromStream(*stream, false);
  EXPECT_EQ(AllLines(text), std::vector<std::u16string>{u"a.b"});
  // The lenient setting belongs to the stream, not to the text object, so it has to be off again
  // for whoever uses the stream next.
  EXPECT_FALSE(stream->IsLenient());
}

TEST(TextLinesTest, LineLimit) {
  const std::u16string notice =
      u"Korvan will only show the first 100000 lines for performance reasons.";
  // 100000 ended lines fit, their empty last line making 100001. Once there is text after the
  // 100000th line break, that line is still kept and the notice follows it, so both longer cases
  // under the limit come to 100002 lines.
  const struct {
    const char* name;
    int lines;
    bool ended;
    bool limit;
    std::int32_t count;
    bool truncated;
  } cases[] = {
      {"100000 ended", 100000, true, true, 100001, false},
      {"100001 not ended", 100001, false, true, 100002, true},
      {"100003 ended", 100003, true, true, 100002, true},
      {"no limit", 100001, false, false, 100001, false},
  };
  for (const auto& c : cases) {
    const auto text =
        ReadLines(NumberedLines(c.lines, c.ended), kEncodingUtf8, false, false, c.limit);
    ASSERT_EQ(text->GetCount(), c.count) << c.name;
    EXPECT_EQ(text->IsTruncated(), c.truncated) << c.name;
    const std::u16string last(text->GetLine(c.count - 1));
    if (c.truncated) {
      EXPECT_EQ(last, notice) << c.name;
      // The line before the notice has index 100000, and NumberedLines filled it with that number.
      EXPECT_EQ(text->GetLine(c.count - 2), u"100000") << c.name;
    } else {
      EXPECT_NE(last, notice) << c.name;
    }
    EXPECT_EQ(text->GetHashes().size(), static_cast<std::size_t>(c.count)) << c.name;
  }
}

TEST(TextLinesTest, LongLinesCountUtf16Units) {
  // 1000 characters outside the BMP are 2000 units: not long; one unit more is.
  std::string line;
  // The 1000 characters are 4000 bytes of UTF-8 and 2000 UTF-16 units, so a limit measured in
  // bytes or characters would give other answers here.
  for (int i = 0; i < 1000; ++i) line += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(ReadLines("a\n" + line + "\nb")->HasLongLines());
  EXPECT_TRUE(ReadLines("a\n" + line + "x\nb")->HasLongLines());
  const auto text = ReadLines(line + "x");
  EXPECT_EQ(text->GetLine(0).size(), 2001u);
  // The next read starts clean.
  auto stream = VFH::TestSupport::MemStream("short", VFH::StreamFlag::kTextMode, kEncodingUtf8,
                                            kEncodingUtf16LE);
  CTextLines reused;
  reused.ReadFromStream(*VFH::TestSupport::MemStream(line + "x", VFH::StreamFlag::kTextMode,
                                                     kEncodingUtf8, kEncodingUtf16LE),
                        false);
  EXPECT_TRUE(reused.HasLongLines());
  reused.ReadFromStream(*stream, false);
  EXPECT_FALSE(reused.HasLongLines());
  EXPECT_EQ(AllLines(reused), std::vector<std::u16string>{u"short"});
}

TEST(TextLinesTest, HashIsCrc32OfTheUtf16LEBytes) {
  const auto text = ReadLines("a\n\nAb\n\xC3\xA9t\xC3\xA9\n\xF0\x9F\x98\x80 x\n" +
                              std::string(3000, 'q') + "\n\tz ");
  ASSERT_EQ(text->GetCount(), 7);
  for (std::int32_t i = 0; i < text->GetCount(); ++i)
    EXPECT_EQ(text->GetHashes()[static_cast<std::size_t>(i)], Utf16Crc(text->GetLine(i))) << i;
  // Fixed values, so that a mistake shared by the class and the Utf16Crc helper would still show.
  // The CRC-32 of no bytes is 0, which is the hash of an empty line.
  EXPECT_EQ(text->GetHashes()[0], 0x3d3f4819u);
  EXPECT_EQ(text->GetHashes()[1], 0u);
  EXPECT_EQ(text->GetHashes()[2], 0x5527e961u);
}

TEST(TextLinesTest, BlankAndCaseFolding) {
  const struct {
    std::u16string first;
    std::u16string second;
    bool ignoreBlanks;
    bool ignoreCase;
    bool alike;
  } cases[] = {
      {u"a b", u"ab", true, false, true},
      {u"a\tb", u"ab", true, false, true},
      {u"a b", u"a\tb", true, false, true},
      {u"a b", u"ab", false, false, false},
      {u"Ab", u"aB", false, true, true},
      {u"Ab", u"aB", false, false, false},
      {u"\u00E9", u"\u00C9", false, true, false},
      {u"a B", u"Ab", true, true, true},
      // Only 0x0020 and 0x0009 are blanks: units whose low byte is 0x20 or 0x09 are not.
      {u"\u0420", u"\u0409", true, false, false},
      {u"\u4E09", u"\u4E20", true, true, false},
      {u"a\u0420b", u"ab", true, false, false},
      // The whole line is hashed, also past a NUL unit.
      {std::u16string(u"a\0b", 3), std::u16string(u"a\0c", 3), false, false, false},
  };
  CTextLines text;
  for (const auto& c : cases) {
    // The strings streamed below go into the failure message alone, so cutting their units to char
    // has no effect on the result.
    EXPECT_EQ(text.HashLine(c.first, c.ignoreBlanks, c.ignoreCase) ==
                  text.HashLine(c.second, c.ignoreBlanks, c.ignoreCase),
              c.alike)
        << std::string(c.first.begin(), c.first.end()) << " / "
        << std::string(c.second.begin(), c.second.end());
  }
  // Folding keeps the units it does not drop, upper case: "a B" hashes as "AB".
  EXPECT_EQ(text.HashLine(u"a B", true, true), 0xc0a3cdc3u);
  // With blanks ignored nothing is left to hash, so a line of blanks gets the hash of an empty
  // one.
  EXPECT_EQ(text.HashLine(u" \t \t", true, false), 0u);
}

TEST(TextLinesTest, CountNonBlankChars) {
  CTextLines text;
  // The fourth line has four units with low byte 0x20 or 0x09, which count, and then a real space,
  // which does not. A NUL unit counts too, so the last line weighs 3.
  const std::u16string lines[] = {u"", u" \t", u"a b\tc", u"\u0420\u0409\u4E09\u4E20 ",
                                  std::u16string(u"x\0y", 3)};
  const std::int32_t weights[] = {0, 0, 3, 4, 3};
  for (const auto& line : lines) text.AddLine(line);
  for (std::int32_t i = 0; i < text.GetCount(); ++i)
    EXPECT_EQ(text.CountNonBlankChars(i), weights[i]) << i;
}

TEST(TextLinesTest, IndexOutsideTheLinesThrows) {
  const auto text = ReadLines("a\nb");
  const std::int32_t count = text->GetCount();
  // ADD_FAILURE is reached when the call returns without throwing. The two blocks take the nearest
  // bad index on either side, -1 and count, which is 2 here.
  try {
    text->GetLine(-1);
    ADD_FAILURE();
  } catch (const EArrayIndexOutOfRange& e) {
    EXPECT_EQ(e.GetIndex(), -1);
    EXPECT_EQ(e.GetMessageText(), "Array index (-1) out of range");
  }
  try {
    text->CountNonBlankChars(count);
    ADD_FAILURE();
  } catch (const EArrayIndexOutOfRange& e) {
    EXPECT_EQ(e.GetIndex(), count);
  }
}

TEST(TextLinesTest, ResetAndAddLine) {
  auto text = ReadLines("one\ntwo\n");
  text->Reset();
  EXPECT_EQ(text->GetCount(), 0);
  EXPECT_TRUE(text->GetHashes().empty());
  // Lines added keep their texts while the pool grows past its first block.
  const std::u16string big(20000, u'w');
  text->AddLine(u"first");
  text->AddLine(big);
  text->AddLine(u"last");
  text->ComputeLineHashes(false, false);
  // The line before the big one is checked as well, since growth that lost or moved the pool under
  // it would damage text added earlier.
  EXPECT_EQ(AllLines(*text), (std::vector<std::u16string>{u"first", big, u"last"}));
  EXPECT_EQ(text->GetHashes()[2], Utf16Crc(u"last"));
}

}  // namespace
}  // namespace KORVAN::VCM
