/*
 * Feeds stored bytes through a read stream over memory and checks the text that comes out, for
 * combinations of mode bits, source and target encoding. Reading first settles the source
 * encoding, from a mark, the setting or detection, then converts, normalises line ends and
 * collapses keywords; raw access skips these steps. Read, ReadLine, ReadChar16 and ReadRaw are
 * different ways to take the result. Facts found on the way, such as the detected encoding or the
 * first line end, are asked for after reading.
 */
#include "streams/CReadStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StreamTestSupport.h"
#include "streams/StreamExceptions.h"
#include "streams/StreamFlags.h"
#include "vcm/Utf8.h"

namespace KORVAN::VFH {
namespace {

using TestSupport::MemStream;
using TestSupport::ReadAll;
using TestSupport::Sha1;
using TestSupport::Utf16;
using TestSupport::Utf32;
using namespace std::string_literals;

// One row of a table. The stored and expected strings are plain byte sequences in the source and
// target encodings, so UTF-16 and UTF-32 expectations contain zeros.
struct TextCase {
  const char* name;
  std::string stored;
  StreamFlags mode;
  int source;
  int target;
  std::string expected;
};

TEST(ReadStreamTest, LineEndTable) {
  const std::string crlf = "a\r\nb";
  // When converting to 16-bit or 32-bit units without 0x0004, a CR becomes LF at once and the LF
  // after it stays, so CR LF gives two line ends. With the bit, the pair becomes one. In CR CR LF
  // the first CR stands alone and the second belongs to the LF, which makes two in either form.
  const TextCase cases[] = {
      // Converted into 16-bit units: a CR is held only where the text has CR LF line ends.
      {"utf16 crlf mode", crlf, 0x0005, 0, 1, Utf16(u"a\nb")},
      {"utf16 plain mode", crlf, 0x0001, 0, 1, Utf16(u"a\n\nb")},
      {"utf32 crlf mode", crlf, 0x0005, 0, 2, Utf32(U"a\nb")},
      {"utf32 plain mode", crlf, 0x0001, 0, 2, Utf32(U"a\n\nb")},
      {"utf16 lone CR", "a\rb", 0x0001, 0, 1, Utf16(u"a\nb")},
      {"utf16 CR CR LF", "a\r\r\nb", 0x0005, 0, 1, Utf16(u"a\n\nb")},
      // Byte form: every CR is held, whatever the mode says.
      {"bytes crlf mode", crlf, 0x0005, 0, 0, "a\nb"},
      {"bytes plain mode", crlf, 0x0001, 0, 0, "a\nb"},
      {"bytes lone CR", "a\rb", 0x0001, 0, 0, "a\nb"},
      {"bytes CR CR LF", "a\r\r\nb", 0x0001, 0, 0, "a\n\nb"},
      {"bytes CR at the end", "a\r", 0x0001, 0, 0, "a\n"},
      {"bytes CR LF at the end", "a\r\n", 0x0001, 0, 0, "a\n"},
      {"utf16 CR at the end", "a\r", 0x0005, 0, 1, Utf16(u"a\n")},
      // Line-end detection passes line ends unchanged.
      {"detection", crlf, 0x1001, 0, 0, crlf},
      {"detection utf16", crlf, 0x1001, 0, 1, Utf16(u"a\r\nb")},
      // Raw access wins over the text bit; 0x0080 changes nothing.
      {"raw", crlf, 0x0041, 0, 1, crlf},
      {"delta bit", crlf, 0x0085, 0, 1, Utf16(u"a\nb")},
  };
  for (const auto& c : cases) {
    auto stream = MemStream(c.stored, c.mode, c.source, c.target);
    EXPECT_EQ(ReadAll(*stream), c.expected) << c.name;
    // One unit per call gives the same text.
    stream->Rewind();
    // Two, four or one byte is the smallest buffer that holds a unit of the target. At this size a
    // CR and its LF can never be settled within the room of one call, so the held state has to
    // survive between calls.
    EXPECT_EQ(ReadAll(*stream, c.target == 1 ? 2 : c.target == 2 ? 4 : 1), c.expected) << c.name;
  }
}

TEST(ReadStreamTest, RawAccessIsExactlyRaw) {
  // Mark, keyword, line ends and a NUL: none is touched.
  const std::string stored = "\xEF\xBB\xBF$Revision: 4 $\r\nx\0y\r"s;
  // The second mode sets the thirteen lowest bits except 0x0080, so raw access has to win over
  // each of the other features at once.
  for (const StreamFlags mode : {StreamFlags{0x0041}, StreamFlags{0x1F7F}}) {
    auto stream = MemStream(stored, mode, kEncodingUtf8, kEncodingUtf16LE);
    EXPECT_EQ(ReadAll(*stream), stored) << mode;
    EXPECT_FALSE(stream->GetKeywords().WasFound());
  }
}

TEST(ReadStreamTest, LineEndDetectionRecordsTheFirstLineEnd) {
  const struct {
    std::string text;
    bool lfOnly;
    bool seen;
  } cases[] = {
      {"a\nb\r\n", true, true},
      {"a\r\nb\n", false, true},
      {"ab", false, false},
  };
  for (const auto& c : cases) {
    auto stream = MemStream(c.text, 0x1001, kEncodingUtf8, kEncodingUtf8);
    ReadAll(*stream);
    // False has two meanings here: CR LF came first, or there was no line end at all. LineEndSeen
    // tells them apart, as the last row shows.
    EXPECT_EQ(stream->UsesLFLineEnds(), c.lfOnly) << c.text;
    EXPECT_EQ(stream->LineEndSeen(), c.seen) << c.text;
  }
}

TEST(ReadStreamTest, UsesLFLineEndsFollowsTheModeOutsideDetection) {
  const struct {
    StreamFlags mode;
    bool expected;
  } cases[] = {{0x0008, true}, {0x000C, false}, {0x0004, false}, {0x0000, false}, {0x0009, true}};
  for (const auto& c : cases) {
    auto stream = MemStream("a\nb", c.mode, kEncodingUtf8, kEncodingUtf8);
    // Nothing has been read, so the answer comes from the mode alone: 0x0008 says LF, unless
    // 0x0004 is set as well.
    EXPECT_EQ(stream->UsesLFLineEnds(), c.expected) << c.mode;
  }
}

// Conversion needs the text bit and two different encodings. 0x0800 forces it for equal ones too,
// which is how UTF-8 delivered as UTF-8 gets validated; with detection on both sides it still
// stays off.
TEST(ReadStreamTest, NeedsConversionTable) {
  const struct {
    StreamFlags mode;
    int source;
    int target;
    bool expected;
  } cases[] = {
      {0x0000, 0, 1, false}, {0x0001, 0, 0, false}, {0x0001, 0, 1, true}, {0x0801, 0, 0, true},
      {0x0801, 6, 6, false}, {0x0801, 0, 6, true},  {0x0041, 0, 1, true},  // the raw bit is the
                                                                           // stream's business, not
                                                                           // the conversion's
  };
  for (const auto& c : cases) {
    auto stream = MemStream("", c.mode, c.source, c.target);
    EXPECT_EQ(stream->NeedsConversion(), c.expected) << c.mode << " " << c.source << c.target;
  }
}

TEST(ReadStreamTest, HeldCRBeforeAFullBufferWaits) {
  // The LF of the held CR fills the one-byte buffer; "b" comes with the next call.
  auto stream = MemStream("a\rb", 0x0001, kEncodingUtf8, kEncodingUtf8);
  // One byte of room per call: the second call returns the LF that stands for the CR, and b must
  // not be lost although it was needed to settle that CR.
  char c = 0;
  std::string got;
  while (stream->Read(&c, 1) == 1) got.push_back(c);
  EXPECT_EQ(got, "a\nb");
}

TEST(ReadStreamTest, BufferTooSmallForAUnitDeliversNothingAndLosesNothing) {
  auto stream = MemStream("ab", 0x0001, kEncodingUtf8, kEncodingUtf16LE);
  char buffer[4];
  // A result of 0 is not always the end of the text: one byte cannot hold a UTF-16 unit. The next
  // call still delivers both characters.
  EXPECT_EQ(stream->Read(buffer, 1), 0u);
  ASSERT_EQ(stream->Read(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), Utf16(u"ab"));
}

TEST(ReadStreamTest, ByteOrderMarksSetTheSourceAndAreNotDelivered) {
  // The UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so the longer one has to be
  // tried first; otherwise the text would be taken for UTF-16 starting with a NUL. In the fourth
  // row the mark overrides the Latin-1 setting.
  const TextCase cases[] = {
      {"utf-8 mark",
       "\xEF\xBB\xBF"
       "ab",
       0x0001, 6, 1, Utf16(u"ab")},
      {"utf-32 mark", std::string("\xFF\xFE\x00\x00", 4) + Utf32(U"ab"), 0x0001, 6, 0, "ab"},
      {"utf-16 mark", "\xFF\xFE" + Utf16(u"ab"), 0x0001, 6, 0, "ab"},
      {"mark over a set source", "\xFF\xFE" + Utf16(u"ab"), 0x0001, 5, 0, "ab"},
      {"no mark, detected", "ab\xE2\x82\xAC", 0x0001, 6, 1, Utf16(u"ab\u20AC")},
  };
  for (const auto& c : cases) {
    auto stream = MemStream(c.stored, c.mode, c.source, c.target);
    EXPECT_EQ(ReadAll(*stream), c.expected) << c.name;
    // A second pass finds the mark again.
    stream->Rewind();
    EXPECT_EQ(ReadAll(*stream), c.expected) << c.name;
  }
  auto stream = MemStream(std::string("\xFF\xFE\x00\x00", 4) + Utf32(U"x"), 0x0001, 6, 0);
  // The mark is looked at while reading, so the encodings are asked for afterwards.
  ReadAll(*stream);
  EXPECT_EQ(stream->GetSourceEncoding(), kEncodingUtf32LE);
  EXPECT_EQ(stream->GetDetectedEncoding(), kEncodingUtf32LE);
}

TEST(ReadStreamTest, BigEndianTextIsUnsupported) {
  const struct {
    std::string stored;
    int source;
    int target;
    int code;
  } cases[] = {
      {std::string("\xFE\xFF\x00"
                   "a",
                   4),
       6, 0, 8},
      {std::string("\x00\x00\xFE\xFF\x00\x00\x00"
                   "a",
                   8),
       6, 1, 9},
      {"ab", 8, 0, 8},
  };
  // The first two rows are recognised by their marks, the third is set by the caller.
  for (const auto& c : cases) {
    auto stream = MemStream(c.stored, 0x0001, c.source, c.target);
    try {
      ReadAll(*stream);
      ADD_FAILURE() << "no exception for " << c.code;
    } catch (const EEncodingException& e) {
      // The exception carries the encoding that was found, 8 or 9, not the 6 for detection that
      // was configured.
      EXPECT_EQ(e.GetSource(), c.code);
      EXPECT_EQ(e.GetTarget(), c.target);
    }
  }
}

TEST(ReadStreamTest, UnsupportedTargetsOfDelivery) {
  // Source and target are equal, so no conversion is called for; the refusal concerns the delivery
  // in these forms itself.
  for (const int target : {4, 7, 8, 9}) {
    auto stream = MemStream("ab", 0x0001, target, target);
    EXPECT_THROW(ReadAll(*stream), EEncodingException) << target;
  }
}

TEST(ReadStreamTest, InvalidTextRaisesConversionError) {
  const struct {
    const char* name;
    std::string stored;
    int source;
    int target;
  } cases[] = {
      {"invalid utf-8",
       "ab\xFF"
       "cd",
       0, 1},
      {"utf-8 cut at the end", "ab\xE2\x82", 0, 1},
      {"utf-8 cut at the end, forced", "ab\xE2\x82", 0, 0},
      {"odd utf-16",
       std::string("a\x00"
                   "b",
                   3),
       1, 0},
      {"lone surrogate", std::string("\x00\xDC", 2), 1, 0},
      {"latin-1 NUL", std::string("a\0b", 3), 5, 0},
      {"not latin-1", "\xE2\x82\xAC", 0, 5},
  };
  for (const auto& c : cases) {
    // 0x0801 forces the conversion, without which the row from UTF-8 to UTF-8 would not be
    // checked. A cut character can be told from an unfinished one at the end of the text and not
    // before. The lone surrogate is DC00, a second half without its first.
    auto stream = MemStream(c.stored, 0x0801, c.source, c.target);
    EXPECT_THROW(ReadAll(*stream), EConversionException) << c.name;
  }
  // E2 announces two continuation bytes and 28 is not one, so this fails in the middle of the
  // text. The message names both encodings.
  auto stream = MemStream("ab\xE2\x28", 0x0001, kEncodingUtf8, kEncodingUtf16LE);
  try {
    ReadAll(*stream);
    ADD_FAILURE();
  } catch (const EConversionException& e) {
    EXPECT_EQ(e.GetMessageText(), "Text conversion error - invalid data (UTF-8 to UTF-16)");
  }
}

TEST(ReadStreamTest, FourByteUtf8PassesForcedValidation) {
  const std::string text =
      "a\xF0\x9F\x98\x80"
      "b";
  // Equal encodings with 0x0800 go through the check and must come out byte for byte, including
  // the character beyond U+FFFF.
  auto stream = MemStream(text, 0x0801, kEncodingUtf8, kEncodingUtf8);
  EXPECT_EQ(ReadAll(*stream), text);
}

TEST(ReadStreamTest, CharactersCutByBlockBoundariesConvertWhole) {
  // Memory blocks are 1024 bytes: put a character across the boundary in each way.
  for (std::size_t lead = 1019; lead <= 1023; ++lead) {
    // From 1021 to 1023 the four-byte character is cut after three, two or one of its bytes. At
    // 1020 it ends exactly at the boundary, and at 1019 the euro sign behind it is cut after its
    // first byte.
    const std::string text = std::string(lead, 'a') + "\xF0\x9F\x98\x80\xE2\x82\xAC" + "z";
    auto stream = MemStream(text, 0x0001, kEncodingUtf8, kEncodingUtf16LE);
    const auto expected = VCM::ToUtf16(text);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(ReadAll(*stream), Utf16(*expected)) << lead;
  }
  // A UTF-16 surrogate pair across the boundary.
  const std::string pairAcross = Utf16(std::u16string(511, u'a')) + Utf16(u"\xD83D\xDE00");
  // 511 units take 1022 bytes, so the first half of the pair fills the block and the second half
  // opens the next one.
  auto stream = MemStream(pairAcross, 0x0001, kEncodingUtf16LE, kEncodingUtf8);
  EXPECT_EQ(ReadAll(*stream), std::string(511, 'a') + "\xF0\x9F\x98\x80");
}

TEST(ReadStreamTest, SystemCodePageReadsThroughItsCodec) {
  TestSupport::CodePageSystem codePage;
  const std::string stored = "a\x80\xFF";  // a, U+0400, U+047F
  auto stream = MemStream(stored, 0x0001, kEncodingCodePage, kEncodingUtf8);
  EXPECT_EQ(ReadAll(*stream), "a\xD0\x80\xD1\xBF");

  // A NUL is invalid in code page text unless the stream is lenient; then a full stop takes its
  // place and reading goes on.
  auto withNul = MemStream(std::string("a\0b", 3), 0x0001, kEncodingCodePage, kEncodingUtf16LE);
  try {
    ReadAll(*withNul);
    ADD_FAILURE();
  } catch (const EConversionException& e) {
    EXPECT_EQ(e.GetMessageText(), "Text conversion error - invalid data (system to UTF-16)");
  }
  auto lenient = MemStream(std::string("a\0b", 3), 0x0001, kEncodingCodePage, kEncodingUtf16LE);
  lenient->SetLenient(true);
  EXPECT_EQ(ReadAll(*lenient), Utf16(u"a.b"));
}

TEST(ReadStreamTest, SystemTargetResolvesThroughTheSystemEncoding) {
  {
    // On Linux the system encoding is UTF-8: target 3 becomes 0.
    auto stream = MemStream("ab", 0x0001, kEncodingUtf16LE, kEncodingCodePage);
    EXPECT_EQ(stream->GetTargetEncoding(), kEncodingUtf8);
  }
  // Created after the first stream is gone. With a code page as the system encoding, target 3 is
  // no longer resolved to UTF-8 and stays as it is.
  TestSupport::CodePageSystem codePage;
  auto stream = MemStream("a\xD0\x80", 0x0001, kEncodingUtf8, kEncodingCodePage);
  EXPECT_EQ(stream->GetTargetEncoding(), kEncodingCodePage);
  EXPECT_EQ(ReadAll(*stream), "a\x80");
}

TEST(ReadStreamTest, BinaryConvertsOnlyWhenLenient) {
  // The NUL makes detection treat the data as binary, which has no text encoding to convert from.
  // That is why this is an encoding error, while a NUL under a set code page is a conversion
  // error.
  auto strict = MemStream(std::string("a\0b", 3), 0x0001, kEncodingDetect, kEncodingUtf8);
  EXPECT_THROW(ReadAll(*strict), EEncodingException);
  auto lenient = MemStream(std::string("a\0b", 3), 0x0001, kEncodingDetect, kEncodingUtf8);
  lenient->SetLenient(true);
  EXPECT_EQ(ReadAll(*lenient), "a.b");
}

TEST(ReadStreamTest, DetectedTargetKeepsTheStoredForm) {
  // With target 6 the text comes out in the encoding it is stored in. The mark then stays in
  // front, unlike with a fixed target, but line ends are still normalised in the first two rows.
  const TextCase cases[] = {
      {"utf-16 stays", "\xFF\xFE" + Utf16(u"a\r\nb"), 0x0005, 6, 6, "\xFF\xFE" + Utf16(u"a\nb")},
      {"utf-8 stays", "a\r\nb", 0x0001, 0, 6, "a\nb"},
      {"byte by byte in detection", Utf16(u"a\nb"), 0x1001, 1, 6, Utf16(u"a\nb")},
  };
  for (const auto& c : cases) {
    auto stream = MemStream(c.stored, c.mode, c.source, c.target);
    EXPECT_EQ(ReadAll(*stream), c.expected) << c.name;
  }
}

TEST(ReadStreamTest, ReadLineTable) {
  // An empty line gives true with ended set; the end of the text gives false with both cleared. A
  // last line without a line end gives true and ended false.
  struct Line {
    bool result;
    std::string text;
    bool ended;
  };
  const struct {
    const char* name;
    std::string stored;
    StreamFlags mode;
    std::vector<Line> lines;
  } cases[] = {
      {"crlf", "x\r\ny", 0x0001, {{true, "x", true}, {true, "y", false}, {false, "", false}}},
      {"tab", "\tA\n", 0x0011, {{true, "    A", true}, {false, "", false}}},
      {"tab kept", "\tA", 0x0001, {{true, "\tA", false}, {false, "", false}}},
      {"lone CR kept",
       "a\rb\n\n",
       0x0001,
       {{true, "a\rb", true}, {true, "", true}, {false, "", false}}},
      {"keywords", "$Revision: 3 $\n", 0x0101, {{true, "$Revision:$", true}, {false, "", false}}},
      {"keyword at end", "a $Date: x", 0x0101, {{true, "a $Date: x", false}, {false, "", false}}},
      {"unknown name",
       "$A: $Date: x $",
       0x0101,
       {{true, "$A: $Date:$", false}, {false, "", false}}},
      {"non-ascii",
       "\xC3\xA9t\xC3\xA9\n",
       0x0001,
       {{true, "\xC3\xA9t\xC3\xA9", true}, {false, "", false}}},
  };
  for (const auto& c : cases) {
    // ReadLine works on a stream that delivers UTF-16, yet hands out its lines in UTF-8. Unlike
    // Read, it keeps a lone CR as a character of the line.
    auto stream = MemStream(c.stored, c.mode, kEncodingUtf8, kEncodingUtf16LE);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // Stale values that ReadLine has to overwrite, even when it returns false.
      std::string line = "junk";
      bool ended = true;
      EXPECT_EQ(stream->ReadLine(line, ended), c.lines[i].result) << c.name << " line " << i;
      EXPECT_EQ(line, c.lines[i].text) << c.name << " line " << i;
      EXPECT_EQ(ended, c.lines[i].ended) << c.name << " line " << i;
    }
  }
}

TEST(ReadStreamTest, ReadLineRecordsTheFirstLineEnd) {
  const struct {
    std::string stored;
    bool lfOnly;
  } cases[] = {{"a\nb\r\n", true}, {"a\r\nb\n", false}, {"\nb\r\n", true}};
  // In the last row the very first unit is a line end, so the line before it is empty but must be
  // recorded all the same.
  for (const auto& c : cases) {
    auto stream = MemStream(c.stored, 0x1001, kEncodingUtf8, kEncodingUtf16LE);
    std::string line;
    bool ended = false;
    while (stream->ReadLine(line, ended)) {
    }
    EXPECT_TRUE(stream->LineEndSeen()) << c.stored;
    EXPECT_EQ(stream->UsesLFLineEnds(), c.lfOnly) << c.stored;
  }
}

TEST(ReadStreamTest, ReadLineNeedsUtf16TextMode) {
  const struct {
    StreamFlags mode;
    int target;
  } cases[] = {{0x0001, 0}, {0x0000, 1}, {0x0041, 1}};
  // One reason to refuse per row: a UTF-8 target, no text mode, and raw access, which cancels the
  // text bit.
  for (const auto& c : cases) {
    auto stream = MemStream("a\n", c.mode, kEncodingUtf8, c.target);
    std::string line;
    bool ended = false;
    EXPECT_THROW(stream->ReadLine(line, ended), EEncodingException) << c.mode;
  }
}

TEST(ReadStreamTest, ReadChar16DeliversUnitsThenTheEnd) {
  auto stream = MemStream("a\xE2\x82\xAC", 0x0001, kEncodingUtf8, kEncodingUtf16LE);
  stream->SetHashOn(true);
  EXPECT_EQ(stream->ReadChar16(), u'a');
  EXPECT_EQ(stream->ReadChar16(), 0x20AC);
  EXPECT_EQ(stream->ReadChar16(), CReadStream::kEndOfText);
  // The hash covers the units as little-endian bytes, here 61 00 AC 20; the end marker adds
  // nothing.
  EXPECT_EQ(stream->FinishHash(), Sha1(Utf16(u"a\u20AC")));
}

TEST(ReadStreamTest, HashingCoversWhatIsDelivered) {
  // Raw: the stored bytes.
  auto raw = MemStream("a\r\nb", 0x0000, kEncodingUtf8, kEncodingUtf8);
  raw->SetHashOn(true);
  // Small reads show that the digest does not depend on how the calls divide the data.
  ReadAll(*raw, 3);
  raw->Close();
  EXPECT_EQ(raw->FinishHash(), Sha1("a\r\nb"));
  // Text: the delivered, converted bytes.
  auto text = MemStream("a\r\nb", 0x0005, kEncodingUtf8, kEncodingUtf16LE);
  text->SetHashOn(true);
  ReadAll(*text, 2);
  // The CR LF of the source counts as a single LF here. FinishHash does not need a Close first.
  EXPECT_EQ(text->FinishHash(), Sha1(Utf16(u"a\nb")));
  // Hashing off: the digest stays zero.
  auto off = MemStream("abc", 0x0000, kEncodingUtf8, kEncodingUtf8);
  ReadAll(*off);
  EXPECT_EQ(off->FinishHash(), VCM::CSHA1Hash::Digest{});
}

TEST(ReadStreamTest, ReadRawReturnsWhatIsLeftThenZero) {
  auto stream = MemStream(std::string(1500, 'q'), 0x0000, kEncodingUtf8, kEncodingUtf8);
  std::string buffer(4000, '\0');
  // 1500 bytes span two memory blocks, so a single call has to gather from both and return short
  // when the data runs out.
  EXPECT_EQ(stream->ReadRaw(buffer.data(), 4000), 1500u);
  EXPECT_EQ(buffer.substr(0, 1500), std::string(1500, 'q'));
  EXPECT_EQ(stream->ReadRaw(buffer.data(), 4000), 0u);
  const std::uint8_t* chunk = nullptr;
  std::uint32_t length = 0;
  // At the end GetChunk returns false, in step with the 0 from ReadRaw.
  EXPECT_FALSE(stream->GetChunk(chunk, length));
}

}  // namespace
}  // namespace KORVAN::VFH
