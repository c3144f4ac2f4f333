/*
 * Checks a three-way merge of texts: Merge compares base, theirs and mine, leaves a list of
 * regions and returns whether it found no conflict; Write then follows those regions and puts out
 * the merged text with conflict markers. The regions give line positions, so Write has to get the
 * same three texts as the Merge before it. The tests compare regions as strings and output as
 * bytes, against fixed results, against git merge-file and, for random texts, against the side
 * whose changes must come through.
 */
#include "merge/CTextMerge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "merge/MergeTestSupport.h"
#include "streams/CFileWriteStream.h"
#include "streams/StreamTestSupport.h"
#include "support/ProgramRuns.h"
#include "support/TempDir.h"
#include "vcm/Utf8.h"

namespace KORVAN::VCM {
namespace {

using namespace VFH;  // the encoding codes

using TestSupport::ReadLines;
using TestSupport::WithCRLF;
using TestSupport::WriteMerged;

// One group per region: the type, then start and count in base, theirs and mine. {2,-1,0,2,1,-1,0}
// is a region of type 2 with one line at index 2 of theirs and none in the other two, whose start
// is then -1.
std::string Show(const CArray<TMergeRegion>& regions) {
  std::string out;
  for (const auto& r : regions) {
    out += "{" + std::to_string(r.Type);
    for (const std::int32_t v :
         {r.BaseStart, r.BaseCount, r.TheirsStart, r.TheirsCount, r.MineStart, r.MineCount})
      out += "," + std::to_string(v);
    out += "}";
  }
  return out;
}

// The file a merge writes through a file stream opened for text without byte-order mark.
std::string WriteToFile(CTextMerge& merge, const CTextLines& base, const CTextLines& theirs,
                        const CTextLines& mine, const std::filesystem::path& path, int encoding,
                        bool useLF) {
  VFH::CFileWriteStream stream;
  EXPECT_TRUE(stream.Open(path.string(), 0x405));
  EXPECT_TRUE(merge.Write(base, theirs, mine, stream, u"label", 7, encoding, useLF));
  // Closed before the file is read back, so that nothing the stream may still hold is missing from
  // the result.
  stream.Close();
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lets the golden merges be spelt once in UTF-8 and serve for the UTF-16 file as well.
std::string Utf16Bytes(const std::string& utf8) { return VFH::TestSupport::Utf16(*ToUtf16(utf8)); }

// The line lengths matter: the second line starts at offset 15 and the third at 29, and the substr
// calls further down cut there. Read as text this is four lines, the last one empty.
const std::string kBase = "alpha line one\nbeta line two\ngamma line three\n";

TEST(TextMergeTest, GoldenMerges) {
  const struct {
    const char* name;
    std::string base;
    std::string theirs;
    std::string mine;
    bool clean;
    std::string regions;
    std::string merged;
  } cases[] = {
      {"unchanged", kBase, kBase, kBase, true, "{0,0,4,0,4,0,4}", kBase},
      {"theirs adds a line", kBase,
       "alpha line one\nbeta line two\nnew line from theirs\ngamma line three\n", kBase, true,
       "{0,0,2,0,2,0,2}{2,-1,0,2,1,-1,0}{0,2,2,3,2,2,2}",
       "alpha line one\nbeta line two\nnew line from theirs\ngamma line three\n"},
      {"mine adds a line", kBase, kBase,
       "alpha line one\nnew line from mine\nbeta line two\ngamma line three\n", true,
       "{0,0,1,0,1,0,1}{3,-1,0,-1,0,1,1}{0,1,3,1,3,2,3}",
       "alpha line one\nnew line from mine\nbeta line two\ngamma line three\n"},
      {"changed alike", kBase, "alpha line one\ncommon new line\ngamma line three\n",
       "alpha line one\ncommon new line\ngamma line three\n", true,
       "{0,0,1,0,1,0,1}{4,1,1,1,1,1,1}{0,2,2,2,2,2,2}",
       "alpha line one\ncommon new line\ngamma line three\n"},
      {"conflict", kBase, "alpha line one\ntheirs version of beta\ngamma line three\n",
       "alpha line one\nmine version of beta\ngamma line three\n", false,
       "{0,0,1,0,1,0,1}{5,1,1,1,1,1,1}{0,2,2,2,2,2,2}",
       "alpha line one\n<<<<<<< label\ntheirs version of beta\n=======\nmine version of beta\n"
       ">>>>>>> 7\ngamma line three\n"},
      {"both delete", kBase, "alpha line one\ngamma line three\n",
       "alpha line one\ngamma line three\n", true,
       "{0,0,1,0,1,0,1}{4,1,1,-1,0,-1,0}{0,2,2,1,2,1,2}", "alpha line one\ngamma line three\n"},
      {"edits on lines 2 and 3", kBase + "delta line four\n",
       "alpha line one\nbeta changed by theirs\ngamma line three\ndelta line four\n",
       "alpha line one\nbeta line two\ngamma changed by mine\ndelta line four\n", false,
       "{0,0,1,0,1,0,1}{5,1,2,1,2,1,2}{0,3,2,3,2,3,2}",
       "alpha line one\n<<<<<<< label\nbeta changed by theirs\ngamma line three\n=======\n"
       "beta line two\ngamma changed by mine\n>>>>>>> 7\ndelta line four\n"},
      {"three light lines", "a\nb\nc", "a\nb\nc", "a\nb\nc", true, "{0,0,3,0,3,0,3}", "a\nb\nc"},
      {"light lines before an edit", "a\nb\nalpha line one\nbeta line two\n",
       "a\nb\nalpha line one\nbeta from theirs\n", "a\nb\nalpha line one\nbeta line two\n", true,
       "{0,0,3,0,3,0,3}{2,3,2,3,2,3,2}", "a\nb\nalpha line one\nbeta from theirs\n"},
      {"mine drops the last line", "alpha line one\nbeta line two", "alpha line one\nbeta line two",
       "alpha line one", true, "{0,0,1,0,1,0,1}{3,1,1,1,1,-1,0}", "alpha line one"},
  };
  KORVAN::Test::TempDir dir;
  CTextMerge merge;
  int file = 0;
  for (const auto& c : cases) {
    const auto base = ReadLines(c.base);
    const auto theirs = ReadLines(c.theirs);
    const auto mine = ReadLines(c.mine);
    EXPECT_EQ(merge.Merge(*base, *theirs, *mine), c.clean) << c.name;
    EXPECT_EQ(Show(merge.GetRegions()), c.regions) << c.name;
    // One Merge serves four writes, so Write must leave the regions as they are and start from the
    // first one again.
    for (const bool useLF : {true, false}) {
      const std::string text = useLF ? c.merged : WithCRLF(c.merged);
      const auto path = dir / ("merged" + std::to_string(file++));
      EXPECT_EQ(WriteToFile(merge, *base, *theirs, *mine, path, kEncodingUtf8, useLF), text)
          << c.name << (useLF ? " LF" : " CR LF");
      EXPECT_EQ(WriteToFile(merge, *base, *theirs, *mine, path, kEncodingUtf16LE, useLF),
                Utf16Bytes(text))
          << c.name << (useLF ? " LF" : " CR LF") << " UTF-16";
    }
  }
}

// Two changes to one stretch where the new lines of one side begin with all of the other's
// ("A" against "A", "B"): the sides differ, so the stretch is a conflict, whichever side has
// the longer lines and also at the end of the text.
TEST(TextMergeTest, NewLinesThatArePrefixOfTheOthersConflict) {
  // The first 15 characters of kBase are its first line and offset 29 starts the third, so a and b
  // take the place of the beta line. In the last case the new lines replace the empty line at the
  // end; their last line has no break of its own, and the writer adds one so that the marker
  // starts on a new line.
  const std::string a = "added line number one\n";
  const std::string b = "added line number two\n";
  const struct {
    const char* name;
    std::string theirs, mine, merged;
  } cases[] = {
      {"mine longer", kBase.substr(0, 15) + a + kBase.substr(29),
       kBase.substr(0, 15) + a + b + kBase.substr(29),
       "alpha line one\n<<<<<<< label\n" + a + "=======\n" + a + b +
           ">>>>>>> 7\ngamma line three\n"},
      {"theirs longer", kBase.substr(0, 15) + a + b + kBase.substr(29),
       kBase.substr(0, 15) + a + kBase.substr(29),
       "alpha line one\n<<<<<<< label\n" + a + b + "=======\n" + a +
           ">>>>>>> 7\ngamma line three\n"},
      {"at the end, without a final line break", kBase + "added line number one",
       kBase + a + "added line number two",
       kBase + "<<<<<<< label\n" + a + "=======\n" + a + b + ">>>>>>> 7\n"},
  };
  CTextMerge merge;
  for (const auto& c : cases) {
    const auto base = ReadLines(kBase);
    const auto theirs = ReadLines(c.theirs);
    const auto mine = ReadLines(c.mine);
    EXPECT_FALSE(merge.Merge(*base, *theirs, *mine)) << c.name;
    // The shared line is not taken out of the conflict: it is written on both sides of the =======
    // line.
    EXPECT_EQ(WriteMerged(merge, *base, *theirs, *mine), c.merged) << c.name;
  }
}

// Merges of texts with LF line breaks whose lines hold lone CRs, against git merge-file on the
// same three files: every CR that is no part of a line break stays where it was, in lines that
// a side changed and in lines that none did, also when nothing was merged.
TEST(TextMergeTest, LoneCarriageReturnsStayAsGitMergeFileKeepsThem) {
  const struct {
    const char* name;
    std::string base, theirs, mine;
  } cases[] = {
      {"nothing merged", "alpha\rone\nbeta line two\r\rx\ngamma\n",
       "alpha\rone\nbeta line two\r\rx\ngamma\n", "alpha\rone\nbeta line two\r\rx\ngamma\n"},
      {"theirs changes another line", "alpha\rone\nbeta line two\ngamma line three\n",
       "alpha\rone\nbeta line two\ngamma changed by theirs\n",
       "alpha\rone\nbeta line two\ngamma line three\n"},
      {"theirs adds a line with a CR", "alpha line one\nbeta line two\n",
       "alpha line one\nnew\rline from theirs\nbeta line two\n", "alpha line one\nbeta line two\n"},
      {"both change, mine with a CR", "alpha line one\nbeta line two\ngamma line three\n",
       "alpha line one\nbeta line two\ngamma from theirs\n",
       "alpha\rline one from mine\nbeta line two\ngamma line three\n"},
      {"a CR ends the text", "alpha line one\nbeta line two\nend\r",
       "alpha line one\nbeta from theirs\nend\r", "alpha line one\nbeta line two\nend\r"},
  };
  KORVAN::Test::TempDir dir;
  CTextMerge merge;
  for (const auto& c : cases) {
    KORVAN::Test::WriteFileBytes(dir / "base", c.base);
    KORVAN::Test::WriteFileBytes(dir / "theirs", c.theirs);
    KORVAN::Test::WriteFileBytes(dir / "mine", c.mine);
    // The file order is current, base, other, while Merge takes base, theirs, mine. With -p the
    // result goes to standard output and the file "mine" is left alone.
    const KORVAN::Test::TProgramRun git =
        KORVAN::Test::RunIn(dir.Path(), "git merge-file -p mine base theirs");
    // Git returns the number of conflicts as the exit status, so 0 means a clean merge, and the
    // merge below has to be clean too.
    ASSERT_EQ(git.Status, 0) << c.name << ": " << git.Err;
    // Read as the merge's callers read: line ends pass as they are.
    constexpr VFH::StreamFlags kAsMerged = StreamFlag::kTextMode | StreamFlag::kDetectLineEnds;
    const auto base = ReadLines(c.base, kEncodingUtf8, false, false, false, kAsMerged);
    const auto theirs = ReadLines(c.theirs, kEncodingUtf8, false, false, false, kAsMerged);
    const auto mine = ReadLines(c.mine, kEncodingUtf8, false, false, false, kAsMerged);
    ASSERT_TRUE(merge.Merge(*base, *theirs, *mine)) << c.name;
    EXPECT_EQ(WriteMerged(merge, *base, *theirs, *mine), git.Out) << c.name;
  }
}

// Both sides replace the whole base, so the output is a single conflict block. Neither side ends
// with a line break, yet t and m are each followed by CR LF.
TEST(TextMergeTest, ConflictBlockBytesInUtf16) {
  const auto base = ReadLines("x\n");
  const auto theirs = ReadLines("t");
  const auto mine = ReadLines("m");
  CTextMerge merge;
  EXPECT_FALSE(merge.Merge(*base, *theirs, *mine));
  const std::string bytes = WriteMerged(merge, *base, *theirs, *mine, kEncodingUtf16LE, false);
  // The literal is split before the 7 because \0 followed by 7 would be read as one octal escape.
  // The bytes hold NULs, so the length comes from sizeof, less the terminator that ends the
  // literal.
  const char expected[] =
      "<\0<\0<\0<\0<\0<\0<\0 \0l\0a\0b\0e\0l\0\r\0\n\0"
      "t\0\r\0\n\0"
      "=\0=\0=\0=\0=\0=\0=\0\r\0\n\0"
      "m\0\r\0\n\0"
      ">\0>\0>\0>\0>\0>\0>\0 \0"
      "7\0\r\0\n\0";
  EXPECT_EQ(bytes, std::string(expected, sizeof expected - 1));
}

TEST(TextMergeTest, UnknownRegionTypeStopsWriting) {
  const auto text = ReadLines(kBase);
  CTextMerge merge;
  ASSERT_TRUE(merge.Merge(*text, *text, *text));
  TMergeRegion unknown;
  unknown.Type = 6;
  merge.GetRegions().Add(unknown);
  bool written = true;
  // The expected text equals kBase: the real region ahead of the added one of type 6 is written in
  // full before the write stops. The flag starts as true, so the false below must come from
  // WriteMerged.
  EXPECT_EQ(WriteMerged(merge, *text, *text, *text, kEncodingUtf8, true, &written),
            kBase.substr(0, kBase.size() - 1) + "\n");
  EXPECT_FALSE(written);
}

// Random texts over a few lines of different weights; theirs and mine are edits of base.
class CRandomTexts {
 public:
  // A given seed yields the same texts in each run, so a failing round can be repeated from its
  // number.
  explicit CRandomTexts(unsigned seed) : m_random(seed) {}

  // Gives 0 to bound - 1, so bound must be above 0. Plain modulo keeps the sequence the same with
  // any standard library, which the standard distributions do not promise.
  int Pick(int bound) { return static_cast<int>(m_random() % static_cast<unsigned>(bound)); }

  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    const int n = Pick(12);
    for (int i = 0; i < n; ++i) lines.push_back(Line());
    return lines;
  }
  std::vector<std::string> Edit(std::vector<std::string> lines) {
    const int edits = Pick(4);
    for (int e = 0; e < edits; ++e) {
      // The extra 1 keeps the bound above 0 for an empty list and lets an insert go at the end.
      // Erase and replace skip that position, so a text may get fewer changes than edits.
      const int at = Pick(static_cast<int>(lines.size()) + 1);
      const bool inside = at < static_cast<int>(lines.size());
      switch (Pick(3)) {
        case 0: lines.insert(lines.begin() + at, Line()); break;
        case 1:
          if (inside) lines.erase(lines.begin() + at);
          break;
        default:
          if (inside) lines[static_cast<std::size_t>(at)] = Line();
      }
    }
    return lines;
  }
  // The final break is drawn at random, so the same lines can give two texts. An empty list draws
  // no number, and it joins to the same empty text as one empty line without a break.
  std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    if (!lines.empty() && Pick(2) == 0) text += "\n";
    return text;
  }

 private:
  std::string Line() {
    static const char* const kLines[] = {"",
                                         "}",
                                         "x y",
                                         "return value;",
                                         "{",
                                         "\t",
                                         "a longer line here",
                                         "yet another line",
                                         "i++;",
                                         "\xC3\xA9t\xC3\xA9 long enough line"};
    // The bound has to match the ten entries of kLines.
    return kLines[Pick(10)];
  }

  std::mt19937 m_random;
};

TEST(TextMergeTest, RandomMergesWithOneSideUnchanged) {
  CRandomTexts random(20240612);
  CTextMerge merge;
  for (int round = 0; round < 600; ++round) {
    const auto baseLines = random.Lines();
    const std::string baseText = random.Join(baseLines);
    // Edit may make no change, but the final break is drawn anew, so the two texts can still
    // differ at the end.
    const std::string editText = random.Join(random.Edit(baseLines));
    const auto base = ReadLines(baseText);
    const auto edit = ReadLines(editText);
    const bool useLF = random.Pick(2) == 0;
    // With one side equal to base, the edited text is the whole answer, final break included.
    const std::string expected = useLF ? editText : WithCRLF(editText);
    // Theirs is base: mine comes out as it is.
    EXPECT_TRUE(merge.Merge(*base, *base, *edit)) << round;
    ASSERT_EQ(WriteMerged(merge, *base, *base, *edit, kEncodingUtf8, useLF), expected)
        << "mine, round " << round << "\n"
        << baseText << "\n--\n"
        << editText << "\n"
        << Show(merge.GetRegions());
    // Mine is base: theirs comes out as it is.
    EXPECT_TRUE(merge.Merge(*base, *edit, *base)) << round;
    ASSERT_EQ(WriteMerged(merge, *base, *edit, *base, kEncodingUtf8, useLF), expected)
        << "theirs, round " << round << "\n"
        << baseText << "\n--\n"
        << editText << "\n"
        << Show(merge.GetRegions());
  }
}

TEST(TextMergeTest, RandomMergesOfEqualSidesNeverConflict) {
  CRandomTexts random(20240613);
  CTextMerge merge;
  for (int round = 0; round < 600; ++round) {
    const auto baseLines = random.Lines();
    const std::string editText = random.Join(random.Edit(baseLines));
    const auto base = ReadLines(random.Join(baseLines));
    const auto edit = ReadLines(editText);
    // One object stands for both sides, so a changed stretch is alike in both and the merge must
    // be clean whatever base holds.
    ASSERT_TRUE(merge.Merge(*base, *edit, *edit)) << round << "\n" << editText;
    EXPECT_EQ(WriteMerged(merge, *base, *edit, *edit), editText) << round;
  }
}

}  // namespace
}  // namespace KORVAN::VCM
