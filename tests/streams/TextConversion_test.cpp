/*
 * Checks the text conversion layer on its own, without a stream: encoding names, exception texts,
 * byte-order marks, the permitted encoding pairs, the decoders and the encoders. Most tests run a
 * table of cases through one function. The decoders turn bytes into UTF-32 text and report through
 * `tail` how many bytes at the end belong to a character that is still incomplete; the encoders
 * turn UTF-32 text into bytes of a target encoding. Encodings are written as plain numbers in the
 * tables, so renumbering them breaks these tests.
 */
#include "streams/TextConversion.h"

#include <gtest/gtest.h>

#include <string>

#include "streams/StreamExceptions.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VFH {
namespace {

// The pointer refers to the string's own storage and carries no length, so the string must outlive
// the use and its size is passed separately.
const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The codes have a gap: 6 and 7 have no name although 8 and 9 do, so a range check up to the
// highest code would not be enough.
TEST(TextConversionTest, EncodingNamesByCode) {
  const struct {
    int code;
    const char* name;
  } cases[] = {
      {0, "UTF-8"},
      {1, "UTF-16"},
      {2, "UTF-32"},
      {3, "system"},
      {4, "binary"},
      {5, "ISO-8859"},
      {6, "unknown"},
      {7, "unknown"},
      {8, "UTF-16 (big endian)"},
      {9, "UTF-32 (big endian)"},
      {10, "unknown"},
      {-1, "unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(EncodingName(c.code), c.name) << c.code;
}

TEST(TextConversionTest, ExceptionTextsAreExact) {
  EXPECT_EQ(EReadException("a.txt").GetMessageText(), "Failed to read from file 'a.txt'");
  EXPECT_EQ(EWriteException("<not open>").GetMessageText(), "Failed to write to file '<not open>'");
  EXPECT_EQ(EInflateException(-3).GetMessageText(), "Invalid inflate return code (-3)");
  EXPECT_EQ(EDeflateException(-2).GetMessageText(), "Invalid deflate return code (-2)");
  // This exception prints the bare codes, while the conversion exception below turns its codes
  // into encoding names.
  EXPECT_EQ(EEncodingException(8, 1).GetMessageText(), "Unsupported encoding conversion (8 1)");
  EXPECT_EQ(EConversionException(0, 1).GetMessageText(),
            "Text conversion error - invalid data (UTF-8 to UTF-16)");
  EXPECT_EQ(EConversionException(3, 9).GetMessageText(),
            "Text conversion error - invalid data (system to UTF-32 (big endian))");
}

// The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so the longer one has to be
// tried first; otherwise four such bytes would give encoding 1 and length 2 instead of 2 and 4.
TEST(TextConversionTest, ByteOrderMarksInTheirOrder) {
  const struct {
    std::string bytes;
    int encoding;
    std::size_t length;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "a",
       0, 3},
      {std::string("\xFF\xFE\x00\x00", 4), 2, 4},
      {std::string("\x00\x00\xFE\xFF", 4), 9, 4},
      {std::string("\xFF\xFE"
                   "a\x00",
                   4),
       1, 2},
      {std::string("\xFF\xFE\x00", 3), 1, 2},  // too short for the UTF-32 mark
      {"\xFE\xFF", 8, 2},
      {"\xEF\xBB", -1, 0},  // shorter than the mark
      {"abc", -1, 0},
      {"", -1, 0},
  };
  for (const auto& c : cases) {
    // Starting from 99 shows that the length is set to 0 when no mark is found, not just left
    // alone.
    std::size_t length = 99;
    EXPECT_EQ(FindByteOrderMark(Bytes(c.bytes), c.bytes.size(), length), c.encoding);
    EXPECT_EQ(length, c.length);
  }
  EXPECT_EQ(ByteOrderMarkOf(kEncodingUtf8), "\xEF\xBB\xBF");
  EXPECT_EQ(ByteOrderMarkOf(kEncodingUtf16LE), "\xFF\xFE");
  EXPECT_EQ(ByteOrderMarkOf(kEncodingUtf16BE), "\xFE\xFF");
  // No mark is given for UTF-32LE, although FindByteOrderMark recognises one on input.
  EXPECT_TRUE(ByteOrderMarkOf(kEncodingUtf32LE).empty());
  EXPECT_TRUE(ByteOrderMarkOf(kEncodingIso8859_1).empty());
}

TEST(TextConversionTest, SupportedPairs) {
  // Read side: source -> targets.
  const int readTargets[][5] = {
      {0, 1, 2, 3, 5},  {0, 2, 3, -1, -1},    {0, 1, 3, -1, -1},
      {0, 1, 2, 3, -1}, {-1, -1, -1, -1, -1}, {0, 1, 2, 5, -1},
  };
  // The row is the source and -1 pads it, which no target in the loop can equal. Sources 6 to 9
  // have no row and must be refused for every target.
  for (int source = 0; source <= 9; ++source) {
    for (int target = 0; target <= 9; ++target) {
      bool expected = false;
      if (source <= 5) {
        for (int t : readTargets[source]) expected = expected || t == target;
      }
      EXPECT_EQ(IsReadConversionSupported(source, target, false), expected) << source << target;
    }
  }
  // Binary reads as ISO-8859-1 only when lenient.
  EXPECT_TRUE(IsReadConversionSupported(kEncodingBinary, kEncodingUtf8, true));
  EXPECT_FALSE(IsReadConversionSupported(kEncodingBinary, kEncodingCodePage, true));

  const int writeTargets[][4] = {
      {1, 2, 3, 5}, {0, 2, 3, 5}, {0, 1, 3, 5}, {0, 1, 2, 5}, {-1, -1, -1, -1}, {0, -1, -1, -1},
  };
  // Unlike the read side, no row holds its own source, so a write to the same encoding is not a
  // supported conversion.
  for (int source = 0; source <= 9; ++source) {
    for (int target = 0; target <= 9; ++target) {
      bool expected = false;
      if (source <= 5) {
        for (int t : writeTargets[source]) expected = expected || t == target;
      }
      EXPECT_EQ(IsWriteConversionSupported(source, target), expected) << source << target;
    }
  }
}

// A cut sequence succeeds with its bytes counted in `tail`, but one that no further byte could
// make valid fails at once: ED A0 can only continue into U+D800 or above, a surrogate.
TEST(TextConversionTest, Utf8DecoderCarriesOnlyIncompleteSequences) {
  const struct {
    std::string bytes;
    bool ok;
    std::size_t tail;
    std::u32string text;
  } cases[] = {
      {"a\xE2\x82\xAC", true, 0, U"a\u20AC"},
      {"a\xE2\x82", true, 2, U"a"},  // cut inside a three-byte character
      {"a\xE2", true, 1, U"a"},
      {"a\xF0\x9F\x98", true, 3, U"a"},  // cut inside a four-byte character
      {"a\xF0\x9F\x98\x80", true, 0, U"a\U0001F600"},
      {"a\xE2\x28", false, 0, U""},  // not a continuation byte
      {"a\xFF", false, 0, U""},
      {"a\xC0\x80", false, 0, U""},      // overlong
      {"a\xED\xA0\x80", false, 0, U""},  // surrogate
      {"a\xED\xA0", false, 0, U""},      // could only become a surrogate
      {"\xE2\x82\xAC\xE2\x82\xACxyz", true, 0, U"\u20AC\u20ACxyz"},
  };
  for (const auto& c : cases) {
    std::u32string out;
    std::size_t tail = 0;
    ASSERT_EQ(DecodeUtf8Block(Bytes(c.bytes), c.bytes.size(), out, tail), c.ok) << c.bytes;
    // After a refusal the text and tail are left unchecked; the table's values for them mean
    // nothing.
    if (!c.ok) continue;
    EXPECT_EQ(tail, c.tail) << c.bytes;
    EXPECT_EQ(out, c.text) << c.bytes;
  }
}

// A high surrogate waits for its partner in the tail: of 61 00 3D D8 00 only the first unit is
// decoded, leaving two surrogate bytes and one odd byte, 3 in all.
TEST(TextConversionTest, Utf16AndUtf32DecodersCarryPartialUnitsAndRejectBadValues) {
  const struct {
    int source;
    std::string bytes;
    bool ok;
    std::size_t tail;
  } cases[] = {
      {1,
       std::string("a\x00"
                   "b",
                   3),
       true, 1},
      {1, std::string("a\x00\x3D\xD8", 4), true, 2},  // high surrogate, pair continues
      {1, std::string("a\x00\x3D\xD8\x00", 5), true, 3},
      {1, std::string("\x3D\xD8\x00\xDE", 4), true, 0},  // U+1F600
      {1,
       std::string("\x00\xDE"
                   "a\x00",
                   4),
       false, 0},  // low surrogate first
      {1,
       std::string("\x3D\xD8"
                   "a\x00",
                   4),
       false, 0},  // high surrogate alone
      {2, std::string("a\x00\x00\x00\x00", 5), true, 1},
      {2, std::string("\x00\x00\x11\x00", 4), false, 0},  // above U+10FFFF
      {2, std::string("\x00\xD8\x00\x00", 4), false, 0},  // surrogate
  };
  for (const auto& c : cases) {
    std::u32string out;
    std::size_t tail = 0;
    EXPECT_EQ(DecodeText(c.source, false, Bytes(c.bytes), c.bytes.size(), out, tail), c.ok);
    if (c.ok) {
      EXPECT_EQ(tail, c.tail);
    }
  }
}

TEST(TextConversionTest, EightBitSourcesRefuseNulUnlessLenient) {
  const std::string text("a\0b", 3);
  for (const int source : {kEncodingCodePage, kEncodingBinary, kEncodingIso8859_1}) {
    std::u32string out;
    std::size_t tail = 0;
    EXPECT_FALSE(DecodeText(source, false, Bytes(text), text.size(), out, tail)) << source;
    // Empties the output so that nothing from the refused call can mix into the lenient result,
    // where NUL becomes a dot.
    out.clear();
    ASSERT_TRUE(DecodeText(source, true, Bytes(text), text.size(), out, tail)) << source;
    EXPECT_EQ(out, U"a.b");
  }
  // UTF-8 text may hold NUL characters.
  std::u32string out;
  std::size_t tail = 0;
  ASSERT_TRUE(DecodeText(kEncodingUtf8, false, Bytes(text), text.size(), out, tail));
  EXPECT_EQ(out, std::u32string(U"a\0b", 3));
}

TEST(TextConversionTest, EncodersGoldenBytes) {
  // The characters take 1, 2, 3 and 4 bytes in UTF-8. In UTF-16 the last needs a pair: 0x1F600 -
  // 0x10000 = 0xF600, giving D83D and DE00, stored as 3D D8 00 DE.
  const std::u32string text = U"A\u00E9\u20AC\U0001F600";
  const struct {
    int target;
    bool ok;
    std::string bytes;
  } cases[] = {
      {0, true, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {1, true, std::string("A\x00\xE9\x00\xAC\x20\x3D\xD8\x00\xDE", 10)},
      {2, true, std::string("A\x00\x00\x00\xE9\x00\x00\x00\xAC\x20\x00\x00\x00\xF6\x01\x00", 16)},
      {3, true, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // the system encoding is UTF-8
      {5, false, ""},                                      // U+20AC has no ISO-8859-1 form
      {8, false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(EncodeText(c.target, text, out), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.target;
    }
  }
  // Without the euro sign the same target succeeds, so one unencodable character is enough to
  // refuse a whole text.
  std::string latin;
  ASSERT_TRUE(EncodeText(kEncodingIso8859_1, U"A\u00E9", latin));
  EXPECT_EQ(latin, "A\xE9");
}

}  // namespace
}  // namespace KORVAN::VFH
