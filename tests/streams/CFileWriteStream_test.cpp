/*
 * Drives a write stream against real files in a temporary directory and compares the bytes on disk
 * with literal expectations. WriteThrough covers the plain round: open, set encodings, write the
 * chunks, close, read the file back. Tests that look at the stream between those steps, reuse it
 * or expect it to fail hold a stream of their own. Part blocks, unfinished keywords and cut
 * characters can stay inside the stream until Close, so file contents are compared after it, while
 * the block tests check the file size before it.
 */
#include "streams/CFileWriteStream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "StreamTestSupport.h"
#include "streams/CFileReadStream.h"
#include "streams/StreamExceptions.h"
#include "streams/StreamFlags.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "vcm/DateTime.h"
#include "vcm/Utf8.h"

namespace KORVAN::VFH {
namespace {

namespace fs = std::filesystem;
using KORVAN::Test::ReadFileText;
using KORVAN::Test::TempDir;
using TestSupport::Sha1;
using TestSupport::Utf16;
using TestSupport::Utf32;
using TestSupport::WriteFileBytes;
using namespace std::string_literals;

// Writes the chunks through a file write stream and returns what the file holds.
std::string WriteThrough(const fs::path& path, StreamFlags mode, int source, int target,
                         const std::vector<std::string>& chunks) {
  // EXPECT rather than ASSERT on Open, because a gtest ASSERT returns without a value and cannot
  // stand in a function that has a result. Exceptions from Write or Close leave through here,
  // which the EXPECT_THROW tests depend on.
  CFileWriteStream stream;
  EXPECT_TRUE(stream.Open(path.string(), mode));
  stream.SetEncodings(source, target);
  for (const auto& chunk : chunks)
    stream.Write(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
  stream.Close();
  return ReadFileText(path);
}

TEST(FileWriteStreamTest, TextTable) {
  TempDir dir;
  // Rows with neighbouring modes show what a bit does. 0x0005 and 0x0405 both turn LF into CR LF,
  // but the first also puts the mark EF BB BF in front. 0x0401 keeps LF and drops CR, so a CR LF b
  // CR c is stored as a LF b c. The raw row names target 1 and still stores its three bytes
  // unchanged.
  const struct {
    const char* name;
    std::string written;
    StreamFlags mode;
    int source;
    int target;
    // Expected bytes of the whole file, mark included. Literals with an embedded zero carry the s
    // suffix, since a plain literal would end at that zero when it becomes a string.
    std::string stored;
  } cases[] = {
      {"LF to CR LF", "a\nb", 0x0405, 0, 0, "a\r\nb"},
      {"CR LF kept", "a\r\nb", 0x0405, 0, 0, "a\r\nb"},
      {"CR dropped", "a\r\nb\rc", 0x0401, 0, 0, "a\nbc"},
      {"raw", "a\nb", 0x0045, 0, 1, "a\nb"},
      {"delta bit changes nothing", "a\nb", 0x0485, 0, 0, "a\r\nb"},
      {"utf-8 mark", "a\nb", 0x0005, 0, 0,
       "\xEF\xBB\xBF"
       "a\r\nb"},
      {"utf-16 mark", "a", 0x0001, 0, 1,
       "\xFF\xFE"
       "a\x00"s},
      {"utf-32 has no mark", "a", 0x0001, 0, 2, Utf32(U"a")},
      {"latin-1", "\xC3\xA9", 0x0001, 0, 5, "\xE9"},
      {"from latin-1", "\xE9", 0x0001, 5, 0, "\xEF\xBB\xBF\xC3\xA9"},
      {"from utf-16", Utf16(u"a\nb"), 0x0405, 1, 0, "a\r\nb"},
      {"utf-16 line ends", Utf16(u"a\nb"), 0x0405, 1, 1, Utf16(u"a\r\nb")},
      {"system target on a UTF-8 system", "a\xC3\xA9", 0x0001, 0, 3, "a\xC3\xA9"},
      {"detected source", "\xC3\xA9", 0x0001, 6, 1, "\xFF\xFE\xE9\x00"s},
      {"line-end detection", "a\r\nb\n", 0x1401, 0, 0, "a\r\nb\n"},
      {"keywords expand without values", "$Revision: 4 $", 0x0501, 0, 0, "$Revision: 4 $"},
  };
  // The same file is written twice for each row, so the comparison also depends on Open discarding
  // what the round before left.
  for (const auto& c : cases) {
    EXPECT_EQ(WriteThrough(dir / "t", c.mode, c.source, c.target, {c.written}), c.stored) << c.name;
    // Written one byte at a time, the same.
    std::vector<std::string> bytes;
    // Single-byte chunks put the CR and LF of a pair, the halves of a UTF-16 unit and the two
    // bytes of C3 A9 into separate calls. The stream therefore has to carry unfinished input from
    // one Write to the next.
    for (const char b : c.written) bytes.emplace_back(1, b);
    EXPECT_EQ(WriteThrough(dir / "t", c.mode, c.source, c.target, bytes), c.stored) << c.name;
  }
}

// One stream object serves two files. The first is recognised as UTF-16 by its mark; nothing of
// that finding may reach the second, which has no mark.
TEST(FileWriteStreamTest, DetectionStartsAgainWithEachOpen) {
  TempDir dir;
  CFileWriteStream stream;
  const std::string utf16 = "\xFF\xFE"s + Utf16(u"ab");
  ASSERT_TRUE(stream.Open((dir / "1").string(), 0x0401));
  stream.SetEncodings(kEncodingDetect, kEncodingUtf8);
  stream.Write(utf16.data(), static_cast<std::uint32_t>(utf16.size()));
  stream.Close();
  // The mark is a character of the text and converts with it.
  EXPECT_EQ(ReadFileText(dir / "1"),
            "\xEF\xBB\xBF"
            "ab");
  ASSERT_TRUE(stream.Open((dir / "2").string(), 0x0401));
  stream.SetEncodings(kEncodingDetect, kEncodingUtf16LE);
  // Detected afresh, these are two characters, stored as 61 00 62 00. If UTF-16LE were kept from
  // the first file, the two bytes would be one unit and the file would hold just 61 62.
  stream.Write("ab", 2);
  stream.Close();
  EXPECT_EQ(ReadFileText(dir / "2"), Utf16(u"ab"));
}

TEST(FileWriteStreamTest, KeywordsExpandWithValuesAndCandidatesAtCloseAreKept) {
  TempDir dir;
  CFileWriteStream stream;
  ASSERT_TRUE(stream.Open((dir / "k").string(), 0x0501));
  stream.SetEncodings(kEncodingUtf8, kEncodingUtf8);
  stream.GetKeywords().SetValues("f.c", "", 12);
  // Three candidates: an empty value is filled in, an old value is replaced, and the last has no
  // closing $. That one is still undecided when the input ends, so Close has to write it out as it
  // came instead of dropping or expanding it.
  const std::string text = "$Revision:$ and $Id: old $ then $Revision: 3";
  stream.Write(text.data(), static_cast<std::uint32_t>(text.size()));
  stream.Close();
  EXPECT_EQ(ReadFileText(dir / "k"), "$revision: 12$ and $id: f.c #12$ then $Revision: 3");
}

TEST(FileWriteStreamTest, LineEndDetectionRecordsTheFirstLineEnd) {
  TempDir dir;
  const struct {
    std::string text;
    bool lfOnly;
  } cases[] = {{"a\nb\r\n", true}, {"a\r\nb\n", false}};
  // The two texts hold both kinds of line end in opposite order, so a stream that went by the last
  // one, or by a mixture, would fail a row.
  for (const auto& c : cases) {
    CFileWriteStream stream;
    ASSERT_TRUE(stream.Open((dir / "d").string(), 0x1001));
    stream.SetEncodings(kEncodingUtf8, kEncodingUtf8);
    stream.Write(c.text.data(), static_cast<std::uint32_t>(c.text.size()));
    // Asked before Close: the answer is available as soon as the text has been written.
    EXPECT_TRUE(stream.LineEndSeen());
    EXPECT_EQ(stream.UsesLFLineEnds(), c.lfOnly) << c.text;
    stream.Close();
  }
}

TEST(FileWriteStreamTest, BlocksOf4096BytesAreFlushedAtOnce) {
  TempDir dir;
  const struct {
    std::uint32_t length;
    std::uintmax_t sizeBeforeClose;
  } cases[] = {{4095, 0}, {4096, 4096}, {5000, 5000}};
  // 4095 bytes stay in memory and the file is still empty. One byte more fills a block and it goes
  // out. With 5000 bytes the 904 beyond the first block are on disk too, not kept back for the
  // next one.
  for (const auto& c : cases) {
    CFileWriteStream stream;
    ASSERT_TRUE(stream.Open((dir / "b").string(), 0));
    const std::string bytes(c.length, 'x');
    stream.WriteRaw(bytes.data(), c.length);
    EXPECT_EQ(fs::file_size(dir / "b"), c.sizeBeforeClose) << c.length;
    stream.Close();
    // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of bytes.
    EXPECT_TRUE(ReadFileText(dir / "b") == bytes);
  }
}

TEST(FileWriteStreamTest, CrLfPairIsNotSplitBetweenBlocks) {
  TempDir dir;
  CFileWriteStream stream;
  ASSERT_TRUE(stream.Open((dir / "p").string(), 0x0405));
  stream.SetEncodings(kEncodingUtf8, kEncodingUtf8);
  // The LF grows to two bytes on the way out, and after 4095 bytes a 4096-byte block has room for
  // one.
  const std::string text = std::string(4095, 'x') + "\n";
  stream.Write(text.data(), static_cast<std::uint32_t>(text.size()));
  // The block with 4095 bytes went out before the pair.
  EXPECT_EQ(fs::file_size(dir / "p"), 4095u);
  stream.Close();
  EXPECT_TRUE(ReadFileText(dir / "p") == std::string(4095, 'x') + "\r\n");
}

TEST(FileWriteStreamTest, CharacterCutByTheBlockBoundaryConvertsWhole) {
  TempDir dir;
  // Moves the three-byte euro sign over offset 4096. At 4093 it ends exactly there, at 4094 two of
  // its bytes lie before the boundary, at 4095 one, and at 4096 it starts a new block. The
  // four-byte character after it must become a surrogate pair in each case.
  for (std::size_t lead = 4093; lead <= 4096; ++lead) {
    const std::string text = std::string(lead, 'a') + "\xE2\x82\xAC\xF0\x9F\x98\x80" + "z";
    const auto units = VCM::ToUtf16(text);
    ASSERT_TRUE(units.has_value());
    EXPECT_TRUE(WriteThrough(dir / "c", 0x0401, 0, 1, {text}) == Utf16(*units)) << lead;
  }
}

TEST(FileWriteStreamTest, UnsupportedAndInvalidText) {
  TempDir dir;
  // The first three pairs fail as combinations, whatever the text is: "a" is valid in itself.
  // Latin-1 can be written as UTF-8, as the text table shows, but not as UTF-16. The fourth pair
  // is supported and fails on the byte FF, hence the other exception type.
  EXPECT_THROW(WriteThrough(dir / "u", 0x0001, 5, 1, {"a"}), EEncodingException);
  EXPECT_THROW(WriteThrough(dir / "u", 0x0001, 4, 0, {"a"}), EEncodingException);
  EXPECT_THROW(WriteThrough(dir / "u", 0x0001, 8, 0, {"a"}), EEncodingException);
  EXPECT_THROW(WriteThrough(dir / "u", 0x0001, 0, 1, {"a\xFF"}), EConversionException);
  // Text that ends inside a character or unit.
  EXPECT_THROW(WriteThrough(dir / "u", 0x0001, 0, 1, {"a\xE2\x82"}), EConversionException);
  // Three bytes of UTF-16 are one unit and a half. Because a Write may end in the middle of a
  // unit, the missing half can be noticed no earlier than Close. The literal is split so that b is
  // not read as part of the hex escape.
  EXPECT_THROW(WriteThrough(dir / "u", 0x0001, 1, 0,
                            {"a\x00"
                             "b"s}),
               EConversionException);
  // The conversion to Latin-1 exists, but U+20AC lies above its last character, U+00FF.
  EXPECT_THROW(WriteThrough(dir / "u", 0x0001, 0, 5, {"\xE2\x82\xAC"}), EConversionException);
}

TEST(FileWriteStreamTest, SystemCodePageTarget) {
  TempDir dir;
  TestSupport::CodePageSystem codePage;
  // With the test code page in force, U+0400 (D0 80 in UTF-8) is stored as the single byte 80. The
  // euro sign has no place in that page and raises instead of being replaced.
  EXPECT_EQ(WriteThrough(dir / "s", 0x0001, 0, 3, {"a\xD0\x80"}), "a\x80");
  EXPECT_THROW(WriteThrough(dir / "s", 0x0001, 0, 3, {"\xE2\x82\xAC"}), EConversionException);
  EXPECT_EQ(WriteThrough(dir / "s", 0x0001, 3, 0, {"a\xFF"}),
            "\xEF\xBB\xBF"
            "a\xD1\xBF");
}

TEST(FileWriteStreamTest, LongerFileIsCutAndEmptyCloseLeavesAnEmptyFile) {
  TempDir dir;
  WriteFileBytes(dir / "f", std::string(10000, 'o'));
  // Three new bytes over 10000 old ones: without the cut, 9997 of the old ones would remain behind
  // them.
  EXPECT_EQ(WriteThrough(dir / "f", 0, 0, 0, {"new"}), "new");
  // 0x0005 puts a mark before text, as in the table, yet a file that receives no text gets no mark
  // either.
  EXPECT_EQ(WriteThrough(dir / "f", 0x0005, 0, 0, {}), "");
}

TEST(FileWriteStreamTest, WriteAfterCloseNamesNotOpen) {
  TempDir dir;
  CFileWriteStream stream;
  ASSERT_TRUE(stream.Open((dir / "w").string(), 0));
  stream.Close();
  // Covers raw and text writing. In text mode too the single byte must be refused at once, not
  // collected and lost.
  for (const StreamFlags mode : {StreamFlags{0}, StreamFlags{0x0001}}) {
    stream.SetMode(mode);
    try {
      stream.Write("x", 1);
      // Reached if Write returns normally; without it a missing exception would let the test pass.
      ADD_FAILURE() << "no exception";
    } catch (const EWriteException& e) {
      EXPECT_EQ(e.GetFileName(), "<not open>");
      EXPECT_EQ(e.GetMessageText(), "Failed to write to file '<not open>'");
    }
  }
  EXPECT_FALSE(stream.IsOpen());
}

TEST(FileWriteStreamTest, OpenFailsForAnUnwritablePath) {
  TempDir dir;
  CFileWriteStream stream;
  // The parent directory does not exist. Open reports this by its result instead of throwing, and
  // does not create the directory.
  EXPECT_FALSE(stream.Open((dir / "missing" / "f").string(), 0));
  EXPECT_FALSE(stream.IsOpen());
}

TEST(FileWriteStreamTest, WriteFailureRaisesWithThePathAndClosesTheFile) {
  // This Linux device can be opened for writing but fails writes with "no space left", which gives
  // a real system error without filling a disk.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  CFileWriteStream stream;
  ASSERT_TRUE(stream.Open("/dev/full", 0));
  // More than one 4096-byte block, so the failing write happens inside WriteRaw and not later in
  // Close.
  const std::string bytes(5000, 'x');
  try {
    stream.WriteRaw(bytes.data(), 5000);
    ADD_FAILURE() << "no exception";
  } catch (const EWriteException& e) {
    EXPECT_EQ(e.GetFileName(), "/dev/full");
    EXPECT_FALSE(e.GetSystemError().empty());
  }
  EXPECT_FALSE(stream.IsOpen());
}

TEST(FileWriteStreamTest, CompressedGoldenBytes) {
  // Exact bytes fix the compression level as well as the content: a different deflate encoding of
  // the same text would be valid zlib data and still fail here.
  TempDir dir;
  // zlib level 1: header 78 01, the deflate data, the Adler-32 of the text.
  EXPECT_EQ(WriteThrough(dir / "z", 0x0002, 0, 0, {"hello"}),
            "\x78\x01\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15"s);
  // Without input the file is a complete zlib stream, not an empty file: the header, an empty
  // final block 03 00 and the checksum 1.
  EXPECT_EQ(WriteThrough(dir / "z", 0x0002, 0, 0, {}), "\x78\x01\x03\x00\x00\x00\x00\x01"s);
}

TEST(FileWriteStreamTest, HashIsOfTheStoredTextBeforeCompression) {
  TempDir dir;
  CFileWriteStream stream;
  ASSERT_TRUE(stream.Open((dir / "h").string(), 0x0007));
  stream.SetEncodings(kEncodingUtf8, kEncodingUtf16LE);
  // Switched on before the first Write, so that the mark, which goes out ahead of the text, is
  // part of the digest.
  stream.SetHashOn(true);
  stream.Write("a\nb", 3);
  stream.Close();
  EXPECT_EQ(stream.FinishHash(), Sha1("\xFF\xFE"s + Utf16(u"a\r\nb")));

  // Closed without data: the digest stays all zero.
  CFileWriteStream empty;
  ASSERT_TRUE(empty.Open((dir / "e").string(), 0));
  empty.SetHashOn(true);
  empty.Close();
  // A zero digest means that nothing was hashed. It differs from the SHA-1 of empty input, which
  // is not zero.
  EXPECT_EQ(empty.FinishHash(), VCM::CSHA1Hash::Digest{});
}

TEST(FileWriteStreamTest, ModificationTimeRoundTrip) {
  TempDir dir;
  const wxDateTime when = VCM::MakeDateTimeUTC(2021, 3, 4, 5, 6, 7, 0);
  CFileWriteStream stream;
  ASSERT_TRUE(stream.Open((dir / "m").string(), 0));
  stream.Write("x", 1);
  stream.Close();
  // Closed: nothing happens.
  stream.SetModificationTime(when);
  // The time can be set while the stream is open, so the file is opened again.
  ASSERT_TRUE(stream.Open((dir / "m").string(), 0));
  stream.SetModificationTime(when);
  // A second stream reads the time while the writer is still open, so it has to reach the file at
  // once and not at Close.
  CFileReadStream reader;
  reader.Open((dir / "m").string(), 0);
  wxDateTime got;
  reader.GetModificationTime(got);
  EXPECT_TRUE(got.IsValid());
  EXPECT_EQ(got.GetValue(), when.GetValue());
  stream.Close();
}

}  // namespace
}  // namespace KORVAN::VFH
