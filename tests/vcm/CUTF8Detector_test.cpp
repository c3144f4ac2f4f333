/*
 * Checks how the encoding of a block of bytes is judged. A byte order mark settles it first;
 * without one, a detector scans the bytes for the structure of UTF-8 and for control bytes, and
 * the system encoding decides how text without multi-byte characters is reported. That encoding is
 * process-wide and can be injected, so the fixture removes the injected value after each of its
 * tests. The detector tests use the scanner alone, including data handed over in several blocks.
 */
#include "vcm/CUTF8Detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vcm/SystemEncoding.h"
#include "vcm/TextUtils.h"

namespace KORVAN::VCM {
namespace {

int Detect(const std::string& bytes) { return DetectTextEncoding(bytes.data(), bytes.size()); }

class DetectTextEncodingTest : public ::testing::Test {
 protected:
  void TearDown() override { VFH::SetSystemEncodingForTesting(-1); }
};

TEST_F(DetectTextEncodingTest, SystemEncodingIsUtf8UnlessInjected) {
  EXPECT_EQ(VFH::GetSystemEncoding(), VFH::kEncodingUtf8);
  VFH::SetSystemEncodingForTesting(VFH::kEncodingCodePage);
  EXPECT_EQ(VFH::GetSystemEncoding(), 3);
  VFH::SetSystemEncodingForTesting(-1);
  EXPECT_EQ(VFH::GetSystemEncoding(), 0);
}

TEST_F(DetectTextEncodingTest, MarksThenScanOnBothKindsOfSystem) {
  using std::string;
  struct Case {
    const char* name;
    string bytes;
    int onCodePage;
    int onUtf8;
  };
  // The UTF-32LE mark begins with the two bytes of the UTF-16LE mark, so the longer one must be
  // tested first. Strings holding a NUL are given a length, or they would end at it. A lone E9
  // among 6 bytes is 16% and gives 4; among 22 bytes it is about 4% and the text passes as code
  // page, 3.
  const Case cases[] = {
      {"UTF-32LE mark", string("\xFF\xFE\x00\x00\x41\x00\x00\x00", 8), 2, 2},
      {"UTF-32BE mark", string("\x00\x00\xFE\xFF\x00\x00\x00\x41", 8), 9, 9},
      {"UTF-16LE mark", string("\xFF\xFE\x41\x00", 4), 1, 1},
      {"UTF-16BE mark", string("\xFE\xFF\x00\x41", 4), 8, 8},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", 0, 0},
      {"partial mark scans as open sequence", "\xEF\xBB", 0, 0},
      {"ascii", "abc", 3, 0},
      {"empty", "", 3, 0},
      {"open sequence at end, 25% control", "\x63\x61\x66\xE9", 0, 0},
      {"broken sequence, 16% control", "\x63\x61\x66\xE9\x20\x78", 4, 4},
      {"latin-1 text", "The caf\xE9 is open today", 3, 3},
      {"UTF-8 text", "caf\xC3\xA9", 0, 0},
      {"NUL", string("ab\0c", 4), 4, 4},
      {"NUL after multi-byte", string("\xC3\xA9\0", 3), 4, 4},
      {"four-byte character", "\xF0\x9F\x98\x80", 4, 4},
  };
  for (const auto& c : cases) {
    VFH::SetSystemEncodingForTesting(VFH::kEncodingCodePage);
    EXPECT_EQ(Detect(c.bytes), c.onCodePage) << c.name << " (code page)";
    VFH::SetSystemEncodingForTesting(-1);
    EXPECT_EQ(Detect(c.bytes), c.onUtf8) << c.name << " (UTF-8)";
  }
}

TEST(UTF8DetectorTest, StructuralScan) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    bool plain;
  };
  // A sequence still open at the end counts as valid because the next block may complete it, but
  // the text is no longer plain. The literal with the stray lead byte is split, as the hex escape
  // would otherwise take the "a" as a digit.
  const Case cases[] = {
      {"ascii", "hello", true, true},
      {"two-byte", "\xC3\xA9", true, false},
      {"three-byte", "\xE2\x82\xAC", true, false},
      {"four-byte lead is invalid", "\xF0\x9F\x98\x80", false, false},
      {"stray continuation", "a\x80", false, false},
      {"lead without continuation",
       "\xC3"
       "a",
       false, false},
      {"open sequence at end", "ab\xE2\x82", true, false},
  };
  for (const auto& c : cases) {
    CUTF8Detector detector;
    detector.Scan(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(detector.IsValidUtf8(), c.valid) << c.name;
    EXPECT_EQ(detector.IsPlainText(), c.plain) << c.name;
  }
}

TEST(UTF8DetectorTest, ControlBytesAndTheSixPerCentRule) {
  CUTF8Detector detector;
  const std::string controls = "\t\n\f\r\v\x01\x1F\x7F";
  detector.Scan(controls.data(), controls.size());
  // TAB, LF, FF and CR are text; VT, 0x01 and 0x1F count; DEL is below 128 and does not.
  EXPECT_EQ(detector.GetControlCount(), 3u);
  EXPECT_EQ(detector.GetTotalCount(), 8u);

  // In 100 bytes the count is the percentage: 5 control bytes still pass as plain text, 6 do not.
  for (const auto& [controlCount, plain] : {std::pair{5, true}, std::pair{6, false}}) {
    std::string text(100, 'a');
    for (int i = 0; i < controlCount; ++i) text[static_cast<std::size_t>(i) * 10] = '\v';
    CUTF8Detector d;
    d.Scan(text.data(), text.size());
    EXPECT_EQ(d.IsPlainText(), plain) << controlCount;
  }

  // Nothing scanned means a total of 0, so the percentage must not be worked out by dividing by
  // it.
  CUTF8Detector empty;
  EXPECT_TRUE(empty.IsPlainText());
  EXPECT_TRUE(empty.IsValidUtf8());
}

TEST(UTF8DetectorTest, BlocksContinueTheScanAndNulSettlesIt) {
  CUTF8Detector split;
  // The lead byte C3 ends the first block and its continuation A9 opens the second, so the
  // detector has to remember the open sequence between calls.
  split.Scan("a\xC3", 2);
  split.Scan("\xA9z", 2);
  EXPECT_TRUE(split.IsValidUtf8());
  EXPECT_FALSE(split.IsPlainText());  // a multi-byte character was completed
  EXPECT_EQ(split.GetTotalCount(), 4u);

  CUTF8Detector nul;
  nul.Scan("ab\0cd", 5);
  EXPECT_EQ(nul.GetTotalCount(), 5u);
  EXPECT_EQ(nul.GetControlCount(), 0u);
  nul.Scan("\x01\x01", 2);  // not examined any more, only counted
  EXPECT_EQ(nul.GetControlCount(), 0u);
  EXPECT_EQ(nul.GetTotalCount(), 7u);
  EXPECT_FALSE(nul.IsValidUtf8());
  EXPECT_FALSE(nul.IsPlainText());
}

// 41 MiB of control bytes: control x 100 passes 2^32. The percentage must still be 100.
TEST(UTF8DetectorTest, PercentageDoesNotOverflowOnLargeData) {
  const std::vector<std::uint8_t> block(1 << 20, 0x01);
  CUTF8Detector detector;
  // 41 blocks make 42991616 bytes, and 100 times that is 4299161600, just above 2^32 = 4294967296.
  // Kept in 32 bits the product would wrap to 4194304, the percentage would come out as 0, and the
  // data would pass as plain text. With 40 blocks it would still fit.
  for (int i = 0; i < 41; ++i) detector.Scan(block.data(), block.size());
  EXPECT_EQ(detector.GetControlCount(), 41ull << 20);
  EXPECT_FALSE(detector.IsPlainText());
}

}  // namespace
}  // namespace KORVAN::VCM
