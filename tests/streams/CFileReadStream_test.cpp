/*
 * Writes small files into a temporary directory and reads them back through CFileReadStream in
 * raw, text and compressed modes, checking content, digests, errors and deletion. ReadFileThrough
 * does the whole pass of open, set encodings, read to the end and close; tests about the stream's
 * state drive it step by step. Modes are given as numbers: here 0x0001 turns on text handling,
 * 0x0002 inflates and 0x0020 deletes the file at close.
 */
#include "streams/CFileReadStream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "StreamTestSupport.h"
#include "streams/CFileWriteStream.h"
#include "streams/StreamExceptions.h"
#include "streams/StreamFlags.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "vcm/Utf8.h"

namespace KORVAN::VFH {
namespace {

namespace fs = std::filesystem;
using KORVAN::Test::ReadFileText;
using KORVAN::Test::TempDir;
using TestSupport::ReadAll;
using TestSupport::Sha1;
using TestSupport::Utf16;
using TestSupport::Utf32;
using TestSupport::WriteFileBytes;
using namespace std::string_literals;

std::string Compress(const std::string& text) {
  // compressBound gives the largest size the result can have. compress2 then puts the real size
  // into the same variable, and the string is cut to it.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 6);
  out.resize(size);
  return out;
}

// A text that compresses only so much: lines of numbers from a fixed generator.
std::string SampleText(std::size_t lines) {
  std::string text;
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < lines; ++i) {
    // Unsigned arithmetic wraps, so every run gives the same text and the same packed size. The
    // low eight bits are shifted out below because they repeat quickly in such a generator.
    x = x * 1103515245u + 12345u;
    text += "line " + std::to_string(i) + " value " + std::to_string(x >> 8) + "\n";
  }
  return text;
}

std::string ReadFileThrough(const fs::path& path, StreamFlags mode, int source, int target,
                            std::uint32_t chunk = 777) {
  // An exception from ReadAll passes through to the caller and the stream's destructor cleans up;
  // the tests of damaged data rely on this. The default chunk of 777 does not divide the 4096-byte
  // text block, so reads cross block boundaries.
  CFileReadStream stream;
  EXPECT_TRUE(stream.Open(path.string(), mode));
  stream.SetEncodings(source, target);
  std::string text = ReadAll(stream, chunk);
  stream.Close();
  return text;
}

TEST(FileReadStreamTest, MissingFileFailsAtTheFirstRead) {
  TempDir dir;
  const std::string path = (dir / "missing").string();
  CFileReadStream stream;
  // Open succeeds without touching the file, so a missing one is noticed only at the first Read.
  // IsOpen therefore does not tell that the file exists.
  EXPECT_TRUE(stream.Open(path, 0));
  EXPECT_TRUE(stream.IsOpen());
  char buffer[8];
  try {
    stream.Read(buffer, sizeof buffer);
    ADD_FAILURE() << "no exception";
  } catch (const EReadException& e) {
    EXPECT_EQ(e.GetFileName(), path);
    EXPECT_EQ(e.GetMessageText(), "Failed to read from file '" + path + "'");
    EXPECT_EQ(e.GetSystemError(), "No such file or directory");
  }
  EXPECT_THROW(stream.Rewind(), EReadException);
  wxDateTime untouched = wxDateTime(static_cast<time_t>(1000));
  // With no file to ask, the argument keeps the value it came with.
  stream.GetModificationTime(untouched);
  EXPECT_EQ(untouched.GetTicks(), 1000);
}

TEST(FileReadStreamTest, ReadsRawAndRewinds) {
  TempDir dir;
  const std::string text = SampleText(500);  // several raw blocks
  WriteFileBytes(dir / "r", text);
  CFileReadStream stream;
  ASSERT_TRUE(stream.Open((dir / "r").string(), 0));
  stream.SetHashOn(true);
  EXPECT_TRUE(ReadAll(stream, 1000) == text);
  EXPECT_EQ(stream.GetSourceBytes(), text.size());
  stream.Rewind();
  EXPECT_TRUE(ReadAll(stream, 333) == text);
  stream.Close();
  // Rewind started a new pass, so the digest is of one pass.
  EXPECT_EQ(stream.FinishHash(), Sha1(text));
  EXPECT_FALSE(stream.IsOpen());
  char c;
  try {
    stream.Read(&c, 1);
    ADD_FAILURE() << "no exception";
  } catch (const EReadException& e) {
    EXPECT_EQ(e.GetFileName(), "<not open>");
  }
}

// Read delivers nothing here, yet the hash must have been started, or there would be no digest to
// return.
TEST(FileReadStreamTest, EmptyFileWithHashingGivesTheDigestOfNoData) {
  TempDir dir;
  WriteFileBytes(dir / "e", "");
  CFileReadStream stream;
  ASSERT_TRUE(stream.Open((dir / "e").string(), 0x0001));
  stream.SetEncodings(kEncodingUtf8, kEncodingUtf16LE);
  stream.SetHashOn(true);
  char buffer[4];
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
  stream.Close();
  EXPECT_EQ(stream.FinishHash(), Sha1(""));
}

TEST(FileReadStreamTest, Utf8CutAtBlockBoundariesReadsBackUnchanged) {
  TempDir dir;
  // Text is read 4096 bytes at a time; the three-byte character falls across each boundary in
  // every way within the first blocks.
  for (std::size_t lead = 0; lead < 3; ++lead) {
    // At the first boundary, 4096 = 3 * 1365 + 1, so with no lead the character is cut after one
    // byte. A lead of one puts the boundary between characters, and a lead of two cuts after two
    // bytes. The boundary at 8192 shifts the pattern by one more byte.
    std::string text(lead, 'a');
    while (text.size() < 13000) text += "\xE2\x82\xAC";
    WriteFileBytes(dir / "u", text);
    const auto units = VCM::ToUtf16(text);
    ASSERT_TRUE(units.has_value());
    EXPECT_TRUE(ReadFileThrough(dir / "u", 0x0001, 0, 1) == Utf16(*units)) << lead;
    EXPECT_TRUE(ReadFileThrough(dir / "u", 0x0801, 0, 0) == text) << lead;
  }
}

TEST(FileReadStreamTest, ByteOrderMarksOfFiles) {
  TempDir dir;
  // The mark in the file wins over the given source encoding: both wide cases pass source 0. The
  // UTF-32 mark begins with the same FF FE as the UTF-16 one, so the longer must be tried first.
  // Literals are split before "ab" because a hex escape would otherwise take in the letters as
  // digits.
  const struct {
    const char* name;
    std::string stored;
    int source;
    int target;
    std::string expected;
  } cases[] = {
      {"utf-32", "\xFF\xFE\x00\x00"s + Utf32(U"ab"), 0, 1, Utf16(u"ab")},
      {"utf-16", "\xFF\xFE"s + Utf16(u"ab"), 0, 0, "ab"},
      {"utf-8 mark without conversion",
       "\xEF\xBB\xBF"
       "ab",
       0, 0, "ab"},
      {"target 6 keeps the bytes",
       "\xEF\xBB\xBF"
       "ab",
       0, 6,
       "\xEF\xBB\xBF"
       "ab"},
  };
  for (const auto& c : cases) {
    WriteFileBytes(dir / "m", c.stored);
    EXPECT_EQ(ReadFileThrough(dir / "m", 0x0001, c.source, c.target), c.expected) << c.name;
  }
  // The s suffix keeps the zero byte, at which a plain literal would end. The caller names source
  // 1, but the error reports 8, the encoding found from the mark.
  WriteFileBytes(dir / "be",
                 "\xFE\xFF\x00"
                 "a"s);
  try {
    ReadFileThrough(dir / "be", 0x0001, kEncodingUtf16LE, kEncodingUtf16LE);
    ADD_FAILURE() << "no exception";
  } catch (const EEncodingException& e) {
    EXPECT_EQ(e.GetMessageText(), "Unsupported encoding conversion (8 1)");
  }
}

TEST(FileReadStreamTest, CompressedRoundTripWithText) {
  TempDir dir;
  const std::string text = SampleText(3000);
  {
    CFileWriteStream writer;
    ASSERT_TRUE(writer.Open((dir / "c").string(), 0x0407));
    writer.SetEncodings(kEncodingUtf8, kEncodingUtf16LE);
    // Uneven pieces so that blocks and pieces do not line up.
    for (std::size_t at = 0; at < text.size(); at += 997) {
      const std::string piece = text.substr(at, 997);
      writer.Write(piece.data(), static_cast<std::uint32_t>(piece.size()));
    }
    writer.Close();
  }
  // The writer stores each line feed as CR LF, so the expected file content is built the same way.
  // The sample text has no CR of its own, which makes the way back exact.
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  const auto units = VCM::ToUtf16(crlf);
  // Raw inflate gives the stored UTF-16 text.
  EXPECT_TRUE(ReadFileThrough(dir / "c", 0x0002, 0, 0) == Utf16(*units));
  // Text mode turns it back.
  EXPECT_TRUE(ReadFileThrough(dir / "c", 0x0007, kEncodingUtf16LE, kEncodingUtf8) == text);
}

TEST(FileReadStreamTest, HighlyCompressibleDataInflatesWhole) {
  TempDir dir;
  // A reader that fetched new input before draining the old would lose data here: the text takes
  // 48 reads of 65536 bytes but only a few input chunks.
  const std::string text(3 * 1024 * 1024, 'z');  // 1024 compressed bytes inflate to ~1 MB
  WriteFileBytes(dir / "zz", Compress(text));
  EXPECT_TRUE(ReadFileThrough(dir / "zz", 0x0002, 0, 0, 65536) == text);
}

TEST(FileReadStreamTest, TruncatedCompressedDataNeverReadsAsWhole) {
  TempDir dir;
  const std::string text = SampleText(2000);
  const std::string packed = Compress(text);
  // Makes sure that the cuts at 1024 and 2048 exist and that the subtractions below cannot wrap.
  ASSERT_GT(packed.size(), 3000u);
  // Cutting four bytes removes just the checksum at the end of a zlib stream: all the text has
  // been inflated by then, and still the read must fail. Cut 0 is an empty file, which is no valid
  // stream either.
  std::vector<std::size_t> cuts = {
      0, 1, 2, 3, 10, packed.size() / 2, packed.size() - 4, packed.size() - 1};
  // Cuts at the 1024-byte chunks of the reader: the file then ends with a full chunk.
  for (std::size_t at = 1024; at < packed.size(); at += 1024) cuts.push_back(at);
  for (const std::size_t cut : cuts) {
    WriteFileBytes(dir / "t", packed.substr(0, cut));
    EXPECT_THROW(ReadFileThrough(dir / "t", 0x0002, 0, 0), EInflateException) << cut;
  }
  try {
    WriteFileBytes(dir / "t", packed.substr(0, 2048));
    ReadFileThrough(dir / "t", 0x0002, 0, 0);
    ADD_FAILURE() << "no exception";
  } catch (const EInflateException& e) {
    // -5 is zlib's Z_BUF_ERROR, no progress possible. At 2048 the file ends exactly after two full
    // chunks, so the shortage shows only when the next read finds nothing.
    EXPECT_EQ(e.GetMessageText(), "Invalid inflate return code (-5)");
  }
  // Bytes after the end of the zlib stream.
  WriteFileBytes(dir / "t", packed + "xyz");
  EXPECT_THROW(ReadFileThrough(dir / "t", 0x0002, 0, 0), EInflateException);
  // The whole data reads back.
  WriteFileBytes(dir / "t", packed);
  EXPECT_TRUE(ReadFileThrough(dir / "t", 0x0002, 0, 0) == text);
}

TEST(FileReadStreamTest, BitFlippedCompressedDataIsReported) {
  TempDir dir;
  const std::string text = SampleText(4);
  const std::string packed = Compress(text);
  int reported = 0;
  for (std::size_t bit = 0; bit < packed.size() * 8; ++bit) {
    // Each round starts from an intact copy, so exactly one bit is wrong at a time. The sample has
    // just four lines because every bit costs a full write and read.
    std::string flipped = packed;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    WriteFileBytes(dir / "f", flipped);
    // Either the damage is reported, or it hit bits the format ignores (the padding after
    // the last block) and the text reads back exactly.
    try {
      EXPECT_EQ(ReadFileThrough(dir / "f", 0x0002, 0, 0), text) << bit;
    } catch (const EInflateException&) {
      ++reported;
    }
  }
  // At most the padding bits of one byte go unnoticed.
  EXPECT_GE(reported, static_cast<int>(packed.size() * 8) - 7);
}

TEST(FileReadStreamTest, DeleteOnCloseRemovesTheFileEvenWhenNeverRead) {
  TempDir dir;
  WriteFileBytes(dir / "a", "x");
  WriteFileBytes(dir / "b", "x");
  {
    // Never read and never closed, so the destructor alone has to remove the file.
    CFileReadStream unread;
    unread.Open((dir / "a").string(), 0x0020);
  }
  EXPECT_FALSE(fs::exists(dir / "a"));
  CFileReadStream stream;
  stream.Open((dir / "b").string(), 0x0020);
  char c;
  EXPECT_EQ(stream.Read(&c, 1), 1u);
  // Reading does not remove the file; only Close does.
  EXPECT_TRUE(fs::exists(dir / "b"));
  stream.Close();
  EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST(FileReadStreamTest, ReopeningStartsAFreshPass) {
  TempDir dir;
  WriteFileBytes(dir / "1", "$NoKeywords:$ $Revision: 1 $");
  WriteFileBytes(dir / "2", "$Revision: 2 $");
  CFileReadStream stream;
  stream.Open((dir / "1").string(), 0x0101);
  stream.SetEncodings(kEncodingUtf8, kEncodingUtf8);
  EXPECT_EQ(ReadAll(stream), "$NoKeywords:$ $Revision: 1 $");
  // Opened again with no Close between. The $NoKeywords:$ in the first file left its revision text
  // alone; if that state survived, the second file would come back unchanged instead of shortened
  // to "$Revision:$".
  stream.Open((dir / "2").string(), 0x0101);
  EXPECT_EQ(ReadAll(stream), "$Revision:$");
}

}  // namespace
}  // namespace KORVAN::VFH
