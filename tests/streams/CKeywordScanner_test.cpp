/*
 * Checks how $Name: value$ keywords are collapsed or expanded, mainly by reading short texts
 * through a memory stream and comparing what comes out. The scanner holds a candidate back from
 * its opening $ until a closing $, a line end, too great a length or the end of the text settles
 * it. A candidate that is no keyword must come out unchanged. For expansion, the values have to be
 * set after the stream is made and before the first read. The last test feeds a scanner directly.
 */
#include "streams/CKeywordScanner.h"

#include <gtest/gtest.h>

#include <string>

#include "StreamTestSupport.h"
#include "streams/StreamFlags.h"

namespace KORVAN::VFH {
namespace {

using TestSupport::MemStream;
using TestSupport::ReadAll;
using TestSupport::Utf16;

constexpr StreamFlags kCollapse = StreamFlag::kTextMode | StreamFlag::kKeywords;
constexpr StreamFlags kExpand = kCollapse | StreamFlag::kExpandKeywords;

// Both texts are UTF-8 as stored and as delivered; the name labels a failing row.
struct KeywordCase {
  const char* name;
  std::string text;
  std::string expected;
};

// Collapsing on read, byte form (UTF-8 delivered as it is stored).
TEST(KeywordScannerTest, CollapseTable) {
  // A double colon marks a field of fixed width: " 41   " is six characters, so six spaces replace
  // it. The closing $ of an unknown name may open the next keyword, whereas that of a known one is
  // used up. In the CR row the LF in the result comes from the line-end conversion of text mode.
  const KeywordCase cases[] = {
      {"revision", "x $Revision: 41 $ y", "x $Revision:$ y"},
      {"keeps length", "$Revision:: 41   $", "$Revision::" + std::string(6, ' ') + "$"},
      {"date", "$Date: 2020-01-01 $", "$Date:$"},
      {"id ignoring case", "$id: f.c #3 $", "$id:$"},
      {"already collapsed", "$Revision:$", "$Revision:$"},
      {"no colon", "$Revision$", "$Revision$"},
      {"name too short", "$:x$ $a:$", "$:x$ $a:$"},
      {"unknown name gives its $ back", "$Foo: x $Revision: 4 $", "$Foo: x $Revision:$"},
      {"line end ends a candidate", "$Revision: 4\n$Date: x $", "$Revision: 4\n$Date:$"},
      {"CR ends a candidate", "$Revision: 4\r$Date: x $", "$Revision: 4\n$Date:$"},
      {"long candidate passes", "$" + std::string(200, 'x'), "$" + std::string(200, 'x')},
      {"candidate at the end", "a $Revision: 4", "a $Revision: 4"},
      {"no keywords switches off", "$NoKeywords:$ $Revision: 4 $", "$NoKeywords:$ $Revision: 4 $"},
      {"no keywords needs a colon", "$NoKeywords$ $Revision: 4 $", "$NoKeywords$ $Revision:$"},
      {"two keywords", "$Date: a $$Revision: 4 $", "$Date:$$Revision:$"},
  };
  for (const auto& c : cases) {
    // A fresh stream per row, because a $NoKeywords:$ in one text switches the scanner off for
    // what follows.
    auto stream = MemStream(c.text, kCollapse, kEncodingUtf8, kEncodingUtf8);
    EXPECT_EQ(ReadAll(*stream), c.expected) << c.name;
  }
}

TEST(KeywordScannerTest, CollapseRecordsFoundAndWorksInSixteenBitForm) {
  auto stream = MemStream("a $Revision:: 41   $ b", kCollapse, kEncodingUtf8, kEncodingUtf16LE);
  // The width is kept in characters, not bytes: the six spaces are six 16-bit units.
  EXPECT_EQ(ReadAll(*stream), Utf16(u"a $Revision::") + Utf16(u"      ") + Utf16(u"$ b"));
  EXPECT_TRUE(stream->GetKeywords().WasFound());

  auto plain = MemStream("a $Other: 1 $", kCollapse, kEncodingUtf8, kEncodingUtf8);
  // Read for its effect on the scanner. A well-formed candidate with an unknown name does not
  // count as found.
  ReadAll(*plain);
  EXPECT_FALSE(plain->GetKeywords().WasFound());
}

TEST(KeywordScannerTest, ExpansionWithoutValuesLeavesTheText) {
  const std::string text = "$Revision: 4 $ $Date:$ $ID:$";
  auto stream = MemStream(text, kExpand, kEncodingUtf8, kEncodingUtf8);
  EXPECT_EQ(ReadAll(*stream), text);
}

TEST(KeywordScannerTest, ExpansionTable) {
  // A rebuilt keyword has its name in lower case. In a fixed field of eight, " 12" takes three
  // characters and five spaces fill the rest; in a field of one, the value is cut down to its
  // leading space.
  const KeywordCase cases[] = {
      {"revision", "$Revision:$", "$revision: 12$"},
      {"old value replaced", "$Revision: 41 $", "$revision: 12$"},
      {"keeps length", "$Revision::" + std::string(8, ' ') + "$",
       "$revision:: 12" + std::string(5, ' ') + "$"},
      {"cut to length", "$Revision:: $", "$revision:: $"},
      {"date", "$Date:$", "$date: 2024-05-06$"},
      {"id", "$Id:$", "$id: src/a.c #12$"},
      {"unknown", "$Foo:$", "$Foo:$"},
      {"no keywords", "$NoKeywords:$ $Revision:$", "$NoKeywords:$ $Revision:$"},
      {"LF ends", "$Revision:\n$", "$Revision:\n$"},
  };
  for (const auto& c : cases) {
    auto stream = MemStream(c.text, kExpand, kEncodingUtf8, kEncodingUtf8);
    stream->GetKeywords().SetValues("src/a.c", "2024-05-06", 12);
    EXPECT_EQ(ReadAll(*stream), c.expected) << c.name;
  }
}

TEST(KeywordScannerTest, RebuiltKeywordWithoutEightBitFormIsAnError) {
  // The date cannot be written in ISO-8859-1.
  auto stream = MemStream("$Date:$", kExpand, kEncodingUtf8, kEncodingIso8859_1);
  // The euro sign is not in Latin-1. The whole keyword is replaced by an error marker and reading
  // goes on, unlike ordinary text, where such a character raises an exception.
  stream->GetKeywords().SetValues("", "\xE2\x82\xAC", 0);
  EXPECT_EQ(ReadAll(*stream), "$error:$");
}

TEST(KeywordScannerTest, ExpansionInSixteenBitFormWritesSurrogatePairs) {
  auto stream = MemStream("$Date:$", kExpand, kEncodingUtf8, kEncodingUtf16LE);
  // Worked out: 1F600 less 10000 is F600; its upper ten bits give D83D and its lower ten DE00.
  stream->GetKeywords().SetValues("", "\xF0\x9F\x98\x80", 0);  // U+1F600
  EXPECT_EQ(ReadAll(*stream), Utf16(u"$date: \xD83D\xDE00$"));
}

TEST(KeywordScannerTest, EnableClearsTheStateOfAnEarlierUse) {
  CKeywordScanner scanner;
  scanner.Start(CKeywordScanner::Form::kBytes, kEncodingUtf8);
  // Starts after the opening $, which is not passed to Collapse here. The cast keeps bytes above
  // 7F from turning negative where char is signed.
  for (const char c : std::string("NoKeywords:")) scanner.Collapse(static_cast<std::uint8_t>(c));
  // The closing $ completes the candidate, and that is when NoKeywords takes effect.
  EXPECT_TRUE(scanner.Collapse('$'));
  EXPECT_FALSE(scanner.IsEnabled());
  scanner.Enable();
  EXPECT_TRUE(scanner.IsEnabled());
  EXPECT_FALSE(scanner.WasFound());
}

}  // namespace
}  // namespace KORVAN::VFH
