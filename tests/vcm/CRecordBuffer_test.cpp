#include "vcm/CRecordBuffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/Messages.h"
#include "vcm/TIntegration.h"

namespace KORVAN::VCM {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Content(const CRecordBuffer& buffer) {
  return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

CRecordBuffer RecordFromBytes(const Bytes& bytes) {
  CRecordBuffer buffer;
  buffer.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return buffer;
}

std::string Repeat(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

const std::array<std::uint8_t, 20> kSha1 = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                            0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                                            0x0E, 0x0F, 0x10, 0x11, 0x12, 0xFF};

template <typename E>
void ExpectThrowsWithText(const std::function<void()>& action, const char* text, const char* name) {
  try {
    action();
    ADD_FAILURE() << name << ": nothing thrown";
  } catch (const E& e) {
    EXPECT_EQ(e.GetMessageText(), text) << name;
  }
}

TEST(CRecordBufferTest, NewBufferIsEmptyWithInlineStorage) {
  CRecordBuffer buffer;
  EXPECT_EQ(buffer.GetLength(), 0u);
  EXPECT_EQ(buffer.GetReadPosition(), 0u);
  EXPECT_EQ(buffer.GetCapacity(), 8);
  EXPECT_FALSE(buffer.GetAttachMode());
  ASSERT_NE(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetData()[0], 0);
}

struct WriteCase {
  const char* name;
  std::function<void(CRecordBuffer&)> write;
  Bytes bytes;
};

// Each field is written behind a marker byte so that it is seen to append.
template <std::size_t N>
void ExpectWrites(const WriteCase (&cases)[N]) {
  for (const auto& c : cases) {
    CRecordBuffer buffer;
    buffer.WriteUInt8(0x7E);
    c.write(buffer);
    Bytes expected{0x7E};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(Content(buffer), expected) << c.name;
  }
}

TEST(CRecordBufferTest, WritersProduceGoldenBytes) {
  const WriteCase cases[] = {
      {"uint8", [](CRecordBuffer& b) { b.WriteUInt8(0xA5); }, {0xA5}},
      {"uint16", [](CRecordBuffer& b) { b.WriteUInt16(0x1234); }, {0x12, 0x34}},
      {"uint32", [](CRecordBuffer& b) { b.WriteUInt32(0x89ABCDEF); }, {0x89, 0xAB, 0xCD, 0xEF}},
      {"uint64 high word first",
       [](CRecordBuffer& b) { b.WriteUInt64(0x0102030405060708ull); },
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {"uint64 max",
       [](CRecordBuffer& b) { b.WriteUInt64(~0ull); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"string1", [](CRecordBuffer& b) { b.WriteString1("ab"); }, {0x02, 'a', 'b'}},
      {"string1 empty", [](CRecordBuffer& b) { b.WriteString1(""); }, {0x00}},
      {"string1 counts bytes",
       [](CRecordBuffer& b) { b.WriteString1("\xC3\xA9"); },
       {0x02, 0xC3, 0xA9}},
      {"string2", [](CRecordBuffer& b) { b.WriteString2("abc"); }, {0x00, 0x03, 'a', 'b', 'c'}},
      {"string2 empty", [](CRecordBuffer& b) { b.WriteString2(""); }, {0x00, 0x00}},
      {"string4",
       [](CRecordBuffer& b) { b.WriteString4("\xE2\x82\xAC"); },
       {0x00, 0x00, 0x00, 0x03, 0xE2, 0x82, 0xAC}},
      {"string4 empty", [](CRecordBuffer& b) { b.WriteString4(""); }, {0x00, 0x00, 0x00, 0x00}},
      {"key text",
       [](CRecordBuffer& b) { b.WriteKeyString("Ab\xC3\xA9"); },
       {'A', 'b', 0xC3, 0xA9}},
      {"key text empty", [](CRecordBuffer& b) { b.WriteKeyString(""); }, {0x00}},
      {"sha1", [](CRecordBuffer& b) { b.WriteSHA1(kSha1); }, Bytes(kSha1.begin(), kSha1.end())},
  };
  ExpectWrites(cases);
}

struct ReadCase {
  const char* name;
  Bytes bytes;
  std::function<void(CRecordBuffer&)> read;  // reads and checks the value
  std::uint32_t position;                    // read position afterwards
};

TEST(CRecordBufferTest, ReadersDecodeGoldenBytes) {
  const ReadCase cases[] = {
      {"uint32",
       {0x89, 0xAB, 0xCD, 0xEF, 0x00},
       [](CRecordBuffer& b) { EXPECT_EQ(b.ReadUInt32(), 0x89ABCDEFu); },
       4},
      {"uint64",
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
       [](CRecordBuffer& b) { EXPECT_EQ(b.ReadUInt64(), 0x0102030405060708ull); },
       8},
      {"string1",
       {0x02, 'h', 'i', 'x'},
       [](CRecordBuffer& b) { EXPECT_EQ(b.ReadString1(), "hi"); },
       3},
      {"string1 empty", {0x00, 'x'}, [](CRecordBuffer& b) { EXPECT_EQ(b.ReadString1(), ""); }, 1},
      {"string2",
       {0x00, 0x02, 0xC3, 0xA9},
       [](CRecordBuffer& b) { EXPECT_EQ(b.ReadString2(), "\xC3\xA9"); },
       4},
      {"string2 empty", {0x00, 0x00}, [](CRecordBuffer& b) { EXPECT_EQ(b.ReadString2(), ""); }, 2},
      {"string4",
       {0x00, 0x00, 0x00, 0x01, 'z'},
       [](CRecordBuffer& b) { EXPECT_EQ(b.ReadString4(), "z"); },
       5},
      {"string1 zero ends text",
       {0x03, 'a', 0x00, 'b', 'x'},
       [](CRecordBuffer& b) { EXPECT_EQ(b.ReadString1(), "a"); },
       4},
      {"string2 zero ends text",
       {0x00, 0x03, 'a', 0x00, 'b'},
       [](CRecordBuffer& b) { EXPECT_EQ(b.ReadString2(), "a"); },
       5},
      {"string4 leading zero",
       {0x00, 0x00, 0x00, 0x02, 0x00, 'b'},
       [](CRecordBuffer& b) { EXPECT_EQ(b.ReadString4(), ""); },
       6},
  };
  for (const auto& c : cases) {
    CRecordBuffer buffer = RecordFromBytes(c.bytes);
    buffer.SetReadPosition(0);
    SCOPED_TRACE(c.name);
    c.read(buffer);
    EXPECT_EQ(buffer.GetReadPosition(), c.position);
  }
}

TEST(CRecordBufferTest, FieldsRoundTripInOrder) {
  const std::string longText = Repeat("\xE2\x82\xAC", 30000);  // 90000 bytes
  CRecordBuffer buffer;
  buffer.WriteUInt32(7);
  buffer.WriteString1("short");
  buffer.WriteUInt64(0xFEDCBA9876543210ull);
  buffer.WriteString2("\xF0\x9F\x98\x80 text");
  buffer.WriteString4(longText);
  buffer.WriteString1("");
  EXPECT_EQ(buffer.ReadUInt32(), 7u);
  EXPECT_EQ(buffer.ReadString1(), "short");
  EXPECT_EQ(buffer.ReadUInt64(), 0xFEDCBA9876543210ull);
  EXPECT_EQ(buffer.ReadString2(), "\xF0\x9F\x98\x80 text");
  EXPECT_EQ(buffer.ReadString4(), longText);
  EXPECT_EQ(buffer.ReadString1(), "");
  EXPECT_EQ(buffer.GetReadPosition(), buffer.GetLength());
}

TEST(CRecordBufferTest, ShortTextLimitIs255Bytes) {
  CRecordBuffer buffer;
  const std::string text(255, 'x');
  buffer.WriteString1(text);
  ASSERT_EQ(buffer.GetLength(), 256u);
  EXPECT_EQ(buffer.GetData()[0], 0xFF);
  EXPECT_EQ(buffer.ReadString1(), text);

  // 100 characters of three bytes each: 300 bytes do not fit the length byte.
  ExpectThrowsWithText<EBufferSizeError>([&] { buffer.WriteString1(Repeat("\xE2\x82\xAC", 100)); },
                                         Messages::kBufferSizeError, "300 bytes");
  EXPECT_EQ(buffer.GetLength(), 256u);
}

// A length word that does not match the bytes is never written: values too long for their
// prefix are rejected and the buffer keeps what it had.
TEST(CRecordBufferTest, TextLongerThanItsPrefixIsRejected) {
  struct Case {
    const char* name;
    std::function<void(CRecordBuffer&, const std::string&)> write;
    std::size_t fits;
  };
  const Case cases[] = {
      {"string1", [](CRecordBuffer& b, const std::string& t) { b.WriteString1(t); }, 255},
      {"string2", [](CRecordBuffer& b, const std::string& t) { b.WriteString2(t); }, 65535},
  };
  for (const auto& c : cases) {
    CRecordBuffer buffer;
    buffer.WriteUInt8(1);
    c.write(buffer, std::string(c.fits, 'q'));
    const Bytes before = Content(buffer);
    ExpectThrowsWithText<EBufferSizeError>([&] { c.write(buffer, std::string(c.fits + 1, 'q')); },
                                           Messages::kBufferSizeError, c.name);
    EXPECT_EQ(Content(buffer), before) << c.name;
    buffer.WriteUInt8(2);  // still usable
    EXPECT_EQ(buffer.GetLength(), before.size() + 1) << c.name;
  }
}

TEST(CRecordBufferTest, InvalidTextIsRejectedAndLeavesTheBuffer) {
  struct Case {
    const char* name;
    std::function<void(CRecordBuffer&)> write;
  };
  const std::string bad = "ok\xC0\xAF";  // overlong slash
  const Case cases[] = {
      {"string1", [&](CRecordBuffer& b) { b.WriteString1(bad); }},
      {"string2", [&](CRecordBuffer& b) { b.WriteString2(bad); }},
      {"string4", [&](CRecordBuffer& b) { b.WriteString4(bad); }},
      {"key text", [&](CRecordBuffer& b) { b.WriteKeyString(bad); }},
      {"string1 surrogate", [](CRecordBuffer& b) { b.WriteString1("\xED\xA0\x80"); }},
      {"string2 truncated", [](CRecordBuffer& b) { b.WriteString2("a\xE2\x82"); }},
  };
  for (const auto& c : cases) {
    CRecordBuffer buffer;
    buffer.WriteUInt32(0x01020304);
    ExpectThrowsWithText<EBufferEncodingError>([&] { c.write(buffer); },
                                               Messages::kBufferEncodingError, c.name);
    EXPECT_EQ(Content(buffer), (Bytes{1, 2, 3, 4})) << c.name;
  }
}

TEST(CRecordBufferTest, KeyTextHoldsAtMost254Bytes) {
  struct Case {
    const char* name;
    std::string text;
    bool fits;
  };
  const Case cases[] = {
      {"254 ascii", std::string(254, 'k'), true},
      {"255 ascii", std::string(255, 'k'), false},
      {"84 three-byte characters (252 bytes)", Repeat("\xE2\x82\xAC", 84), true},
      {"85 three-byte characters (255 bytes)", Repeat("\xE2\x82\xAC", 85), false},
      {"one byte", "k", true},
  };
  for (const auto& c : cases) {
    CRecordBuffer buffer;
    if (c.fits) {
      buffer.WriteKeyString(c.text);
      EXPECT_EQ(Content(buffer), Bytes(c.text.begin(), c.text.end())) << c.name;
    } else {
      ExpectThrowsWithText<EBufferEncodingError>([&] { buffer.WriteKeyString(c.text); },
                                                 Messages::kBufferEncodingError, c.name);
      EXPECT_EQ(buffer.GetLength(), 0u) << c.name;
    }
  }
}

// Key texts carry no length, so keys of texts sort like the texts' bytes.
TEST(CRecordBufferTest, KeyTextsCompareLikeTheirBytes) {
  CRecordBuffer a, b;
  a.WriteKeyString("abc");
  a.WriteUInt32(2);
  b.WriteKeyString("abd");
  b.WriteUInt32(1);
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
}

TEST(CRecordBufferTest, InvalidUtf8FieldThrowsAfterThePrefix) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(CRecordBuffer&)> read;
    std::uint32_t position;
  };
  const Case cases[] = {
      {"string1", {0x02, 0xC0, 0xAF}, [](CRecordBuffer& b) { b.ReadString1(); }, 1},
      {"string2", {0x00, 0x01, 0xFF}, [](CRecordBuffer& b) { b.ReadString2(); }, 2},
      {"string4",
       {0x00, 0x00, 0x00, 0x02, 0xE2, 0x82},
       [](CRecordBuffer& b) { b.ReadString4(); },
       4},
      // The whole field is checked, also the bytes behind a zero.
      {"after zero", {0x03, 'a', 0x00, 0x80}, [](CRecordBuffer& b) { b.ReadString1(); }, 1},
  };
  for (const auto& c : cases) {
    CRecordBuffer buffer = RecordFromBytes(c.bytes);
    buffer.SetReadPosition(0);
    ExpectThrowsWithText<EBufferEncodingError>([&] { c.read(buffer); },
                                               Messages::kBufferEncodingError, c.name);
    EXPECT_EQ(buffer.GetReadPosition(), c.position) << c.name;
  }
}

struct CorruptCase {
  const char* name;
  Bytes bytes;
  std::function<void(CRecordBuffer&)> read;
  std::uint32_t position;  // where the failing check leaves the read position
};

void ExpectCorruption(const CorruptCase& c) {
  CRecordBuffer buffer = RecordFromBytes(c.bytes);
  buffer.SetReadPosition(0);
  ExpectThrowsWithText<EDataCorruption>([&] { c.read(buffer); }, Messages::kDataCorruption, c.name);
  EXPECT_EQ(buffer.GetReadPosition(), c.position) << c.name;
}

TEST(CRecordBufferTest, ReadsPastTheEndAreCorruption) {
  const CorruptCase cases[] = {
      {"uint32 with 3 bytes left", {1, 2, 3}, [](CRecordBuffer& b) { b.ReadUInt32(); }, 0},
      {"uint32 on empty", {}, [](CRecordBuffer& b) { b.ReadUInt32(); }, 0},
      {"uint64 with 7 bytes left",
       {1, 2, 3, 4, 5, 6, 7},
       [](CRecordBuffer& b) { b.ReadUInt64(); },
       0},
      {"second uint32 with 3 bytes left",
       {0, 0, 0, 1, 9, 9, 9},
       [](CRecordBuffer& b) {
         EXPECT_EQ(b.ReadUInt32(), 1u);
         b.ReadUInt32();
       },
       4},
      {"string1 prefix missing", {}, [](CRecordBuffer& b) { b.ReadString1(); }, 0},
      {"string2 prefix truncated", {0x00}, [](CRecordBuffer& b) { b.ReadString2(); }, 0},
      {"string4 prefix truncated",
       {0x00, 0x00, 0x00},
       [](CRecordBuffer& b) { b.ReadString4(); },
       0},
      {"string1 length lies", {0x05, 'a', 'b'}, [](CRecordBuffer& b) { b.ReadString1(); }, 1},
      {"string2 length lies by one",
       {0x00, 0x03, 'a', 'b'},
       [](CRecordBuffer& b) { b.ReadString2(); },
       2},
      {"string4 huge length",
       {0xFF, 0xFF, 0xFF, 0xFF, 'a'},
       [](CRecordBuffer& b) { b.ReadString4(); },
       4},
      {"read position beyond the end",
       {1, 2},
       [](CRecordBuffer& b) {
         b.SetReadPosition(0xFFFFFFFF);
         b.ReadUInt32();
       },
       0xFFFFFFFF},
  };
  for (const auto& c : cases) ExpectCorruption(c);
}

TEST(CRecordBufferTest, ArrayCountsThatLieAreCorruption) {
  const CorruptCase cases[] = {
      {"count prefix truncated",
       {0x00, 0x00},
       [](CRecordBuffer& b) {
         CArray<std::uint32_t> values;
         b.ReadUInt32Array(values);
       },
       0},
      {"count one too many",
       {0, 0, 0, 2, 0, 0, 0, 1},
       [](CRecordBuffer& b) {
         CArray<std::uint32_t> values;
         b.ReadUInt32Array(values);
       },
       4},
      // A huge count over a few bytes fails before anything is allocated for it.
      {"huge count",
       {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1},
       [](CRecordBuffer& b) {
         CArray<std::uint32_t> values;
         try {
           b.ReadUInt32Array(values);
         } catch (const EDataCorruption&) {
           EXPECT_FALSE(values.HasStorage());
           throw;
         }
       },
       4},
  };
  for (const auto& c : cases) ExpectCorruption(c);
}

TEST(CRecordBufferTest, ReadUInt32ArrayReplacesTheContent) {
  CRecordBuffer buffer =
      RecordFromBytes({0, 0, 0, 3, 0, 0, 0, 1, 0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  buffer.SetReadPosition(0);
  CArray<std::uint32_t> values;
  values.Add(42);
  buffer.ReadUInt32Array(values);
  ASSERT_EQ(values.GetCount(), 3);
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(values[1], 0x80000000u);
  EXPECT_EQ(values[2], 0xFFFFFFFFu);
  EXPECT_EQ(buffer.GetReadPosition(), 16u);

  CArray<std::int32_t> empty;
  empty.Add(5);
  buffer.ReadUInt32Array(empty);  // count 0
  EXPECT_EQ(empty.GetCount(), 0);
  EXPECT_EQ(buffer.GetReadPosition(), 20u);
}

TEST(CRecordBufferTest, CompareOrdersUnsignedBytesPrefixFirst) {
  struct Case {
    const char* name;
    Bytes a;
    Bytes b;
    int order;
  };
  const Case cases[] = {
      {"prefix sorts first", {'a', 'b'}, {'a', 'b', 'c'}, -1},
      {"longer sorts after", {'a', 'b', 'c'}, {'a', 'b'}, 1},
      {"unsigned bytes", {0x80}, {0x7F}, 1},
      {"both empty", {}, {}, 0},
      {"empty before anything", {}, {0x00}, -1},
      {"equal", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {"first difference decides", {1, 2, 3, 4, 5, 0xFF}, {1, 2, 3, 4, 6, 0x00}, -1},
      {"difference in last single byte",
       {1, 2, 3, 4, 5, 6, 7, 8, 0x90},
       {1, 2, 3, 4, 5, 6, 7, 8, 0x10},
       1},
  };
  for (const auto& c : cases) {
    const CRecordBuffer a = RecordFromBytes(c.a);
    const CRecordBuffer b = RecordFromBytes(c.b);
    EXPECT_EQ(a.Compare(b), c.order) << c.name;
    EXPECT_EQ(b.Compare(a), -c.order) << c.name;
    EXPECT_EQ(a.Matches(b), c.order == 0) << c.name;
    EXPECT_EQ(a.Differs(b), c.order != 0) << c.name;
  }
}

TEST(CRecordBufferTest, AssignmentCopiesBytesAndSetsReadPositionToFour) {
  CRecordBuffer source;
  for (std::uint32_t i = 0; i < 10; ++i) source.WriteUInt32(i);
  source.SetReadPosition(12);

  CRecordBuffer target;
  target.WriteUInt8(9);
  target = source;
  EXPECT_EQ(Content(target), Content(source));
  EXPECT_NE(target.GetData(), source.GetData());
  EXPECT_EQ(target.GetReadPosition(), 4u);
  EXPECT_EQ(target.ReadUInt32(), 1u);

  const CRecordBuffer copy(source);
  EXPECT_TRUE(copy.Matches(source));
  EXPECT_EQ(copy.GetReadPosition(), 4u);

  CRecordBuffer& self = target;
  target.SetReadPosition(8);
  target = self;
  EXPECT_EQ(target.GetReadPosition(), 8u);
  EXPECT_TRUE(target.Matches(source));
}

TEST(CRecordBufferTest, StorageStartsInlineAndGrowsByDoubling) {
  CRecordBuffer buffer;
  const std::uint8_t* inlineStore = buffer.GetData();
  for (int i = 0; i < 7; ++i) buffer.WriteUInt8(static_cast<std::uint8_t>(i + 1));
  EXPECT_EQ(buffer.GetCapacity(), 8);  // length + 1 still fits inline
  EXPECT_EQ(buffer.GetData(), inlineStore);
  buffer.WriteUInt8(8);
  EXPECT_EQ(buffer.GetCapacity(), 16);
  EXPECT_NE(buffer.GetData(), inlineStore);
  EXPECT_EQ(Content(buffer), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(buffer.GetData()[8], 0);           // new storage is zero-filled
  buffer.WriteString4(std::string(100, 'x'));  // 112 + 1 bytes: 16 doubles to 128
  EXPECT_EQ(buffer.GetCapacity(), 128);
}

TEST(CRecordBufferTest, AllocateAndAppend) {
  CRecordBuffer buffer;
  buffer.WriteUInt32(0xDEADBEEF);
  std::uint8_t* storage = buffer.Allocate(40);
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(buffer.GetLength(), 40u);
  EXPECT_GE(buffer.GetCapacity(), 41);
  std::memset(storage, 0xAB, 40);
  EXPECT_EQ(buffer.GetData()[39], 0xAB);

  const std::uint8_t tail[] = {1, 2, 3};
  buffer.Append(tail, 3);
  EXPECT_EQ(buffer.GetLength(), 43u);
  EXPECT_EQ(buffer.GetData()[40], 1);
  EXPECT_EQ(buffer.GetData()[42], 3);

  // Appending the buffer's own bytes while it grows.
  CRecordBuffer twice;
  twice.WriteUInt32(0x01020304);
  twice.WriteUInt16(0x0506);
  twice.Append(twice.GetData(), twice.GetLength());
  EXPECT_EQ(Content(twice), (Bytes{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}));
}

TEST(CRecordBufferTest, SizesBeyondTheLargestCapacityAreRejected) {
  CRecordBuffer buffer;
  buffer.WriteUInt16(0x0102);
  ExpectThrowsWithText<EBufferSizeError>([&] { buffer.Allocate(0xFFFFFFFF); },
                                         Messages::kBufferSizeError, "allocate");
  EXPECT_EQ(Content(buffer), (Bytes{1, 2}));
  EXPECT_EQ(buffer.GetCapacity(), 8);
}

TEST(CRecordBufferTest, AttachModeShowsBytesWithoutCopying) {
  const std::uint8_t page[] = {0x00, 0x00, 0x00, 0x2A, 0x02, 'h',  'i', 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  CRecordBuffer buffer;
  buffer.SetAttachMode(true);
  buffer.SetData(page, sizeof page);
  EXPECT_EQ(buffer.GetData(), page);
  EXPECT_EQ(buffer.GetLength(), sizeof page);
  EXPECT_EQ(buffer.ReadUInt32(), 42u);
  EXPECT_EQ(buffer.ReadString1(), "hi");
  EXPECT_EQ(buffer.ReadUInt64(), 1u);
  EXPECT_THROW(buffer.ReadUInt32(), EDataCorruption);

  CRecordBuffer copied = RecordFromBytes(Bytes(page, page + sizeof page));
  EXPECT_TRUE(buffer.Matches(copied));
  EXPECT_EQ(buffer.Compare(copied), 0);

  // Assignment copies the shown bytes.
  CRecordBuffer target;
  target = buffer;
  EXPECT_NE(target.GetData(), page);
  EXPECT_TRUE(target.Matches(copied));

  // Writing behind attached bytes carries them into own storage; the page is not touched.
  buffer.WriteUInt8(0x77);
  EXPECT_NE(buffer.GetData(), page);
  Bytes expected(page, page + sizeof page);
  expected.push_back(0x77);
  EXPECT_EQ(Content(buffer), expected);
  EXPECT_EQ(page[0], 0x00);

  // Out of attach mode, SetData copies.
  buffer.SetAttachMode(false);
  buffer.SetData(page, 4);
  EXPECT_NE(buffer.GetData(), page);
  EXPECT_EQ(Content(buffer), (Bytes{0, 0, 0, 0x2A}));
}

TEST(CRecordBufferTest, AllocateDropsAttachedBytes) {
  const std::uint8_t shown[] = {9, 9, 9};
  CRecordBuffer buffer;
  buffer.SetAttachMode(true);
  buffer.SetData(shown, 3);
  std::uint8_t* storage = buffer.Allocate(2);
  EXPECT_EQ(buffer.GetData(), storage);
  EXPECT_EQ(buffer.GetLength(), 2u);
}

// ---- composite fields ----

TEST(CRecordBufferTest, CompositeWritersProduceGoldenBytes) {
  CByteBuffer binary;
  const std::uint8_t raw[] = {0x00, 0xFF, 0x10};
  binary.SetData(raw, sizeof raw);
  CPropertyList props;
  props.AddProperty(0x0102, "ab", 2);
  CFilePath path;
  ASSERT_TRUE(path.SetPath("src/main.c"));

  const WriteCase cases[] = {
      {"binary",
       [&](CRecordBuffer& b) { b.WriteByteBuffer(binary); },
       {0, 0, 0, 3, 0x00, 0xFF, 0x10}},
      {"binary empty", [](CRecordBuffer& b) { b.WriteByteBuffer(CByteBuffer()); }, {0, 0, 0, 0}},
      {"property list",
       [&](CRecordBuffer& b) { b.WritePropertyList(props); },
       {0x00, 0x06, 0x01, 0x02, 0x00, 0x02, 'a', 'b'}},
      {"property list empty",
       [](CRecordBuffer& b) { b.WritePropertyList(CPropertyList()); },
       {0, 0}},
      {"path",
       [&](CRecordBuffer& b) { b.WriteFilePath(path); },
       {0x00, 0x0B, 's', 'r', 'c', 0, 'm', 'a', 'i', 'n', '.', 'c', 0}},
      {"path empty", [](CRecordBuffer& b) { b.WriteFilePath(CFilePath()); }, {0, 0}},
  };
  ExpectWrites(cases);
}

// The listing is serialised (in name order) at the moment it is written.
TEST(CRecordBufferTest, DirectoryDataIsWrittenFromItsSerialisedBytes) {
  CDirectoryData folders;
  folders.Add("b", 2);
  folders.Add("A", 7);
  CDirectoryData2 files;
  files.Add("x", 1, 3, 5);
  CDirectoryData empty;

  CRecordBuffer buffer;
  buffer.WriteDirectoryData(folders);
  buffer.WriteDirectoryData(files);
  buffer.WriteDirectoryData(empty);
  const Bytes expected = {
      0, 0, 0, 12,                                                     // byte count
      0, 0, 0, 7,  1, 'A', 0, 0, 0,    2, 1, 'b',                      // {A, 7} {b, 2}
      0, 0, 0, 18,                                                     // byte count
      0, 0, 0, 1,  0, 0,   0, 3, 0x80, 0, 0, 5,   1, 'x', 0, 0, 0, 0,  // {x, 1, rev 3, level 5}
      0, 0, 0, 0,                                                      // empty listing
  };
  EXPECT_EQ(Content(buffer), expected);
}

TEST(CRecordBufferTest, LargeBinaryKeepsItsFullLength) {
  Bytes raw(70000);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7);
  CByteBuffer binary;
  binary.SetData(raw.data(), static_cast<std::uint32_t>(raw.size()));
  CRecordBuffer buffer;
  buffer.WriteByteBuffer(binary);
  ASSERT_EQ(buffer.GetLength(), 70004u);
  EXPECT_EQ(Bytes(buffer.GetData(), buffer.GetData() + 4), (Bytes{0x00, 0x01, 0x11, 0x70}));
  // The record layout code reads binary fields straight from the bytes behind the length.
  const std::uint32_t n = buffer.ReadUInt32();
  ASSERT_EQ(n, 70000u);
  EXPECT_EQ(Bytes(buffer.GetData() + buffer.GetReadPosition(),
                  buffer.GetData() + buffer.GetReadPosition() + n),
            raw);
}

TEST(CRecordBufferTest, AttachedBinaryIsWrittenFromTheAttachedBytes) {
  const std::uint8_t shown[] = {1, 2, 3, 4, 5};
  CByteBuffer binary;
  binary.SetData("xy", 2);
  binary.Attach(shown, sizeof shown);
  CRecordBuffer buffer;
  buffer.WriteByteBuffer(binary);
  EXPECT_EQ(Content(buffer), (Bytes{0, 0, 0, 5, 1, 2, 3, 4, 5}));
}

// A value that shows the buffer's own bytes stays readable while the buffer grows for it.
TEST(CRecordBufferTest, WritingItsOwnBytesSurvivesGrowth) {
  CRecordBuffer buffer;
  for (std::uint8_t i = 0; i < 20; ++i) buffer.WriteUInt8(i);
  ASSERT_EQ(buffer.GetCapacity(), 32);
  CByteBuffer view;
  view.Attach(buffer.GetData(), buffer.GetLength());
  buffer.WriteByteBuffer(view);
  ASSERT_EQ(buffer.GetLength(), 44u);
  EXPECT_EQ(Bytes(buffer.GetData() + 20, buffer.GetData() + 24), (Bytes{0, 0, 0, 20}));
  EXPECT_EQ(Bytes(buffer.GetData() + 24, buffer.GetData() + 44),
            Bytes(buffer.GetData(), buffer.GetData() + 20));
}

TEST(CRecordBufferTest, PropertyListAndPathRoundTrip) {
  CPropertyList props;
  props.SetUInt32(3, 0xCAFEBABE);
  props.SetString(4, "text \xC3\xA9");
  CFilePath path;
  ASSERT_TRUE(path.SetPath("/a/\xC3\xA9t\xC3\xA9/file.txt"));

  CRecordBuffer buffer;
  buffer.WritePropertyList(props);
  buffer.WriteFilePath(path);
  buffer.WritePropertyList(CPropertyList());
  buffer.WriteFilePath(CFilePath());

  CPropertyList readProps;
  buffer.ReadPropertyList(readProps);
  EXPECT_FALSE(readProps.Differs(props));
  std::uint32_t number = 0;
  EXPECT_TRUE(readProps.GetUInt32(3, number));
  EXPECT_EQ(number, 0xCAFEBABEu);

  CFilePath readPath;
  buffer.ReadFilePath(readPath);
  EXPECT_TRUE(readPath.IsEqual(path, true));
  EXPECT_EQ(readPath.GetCount(), 3u);

  // Empty fields empty the values read into.
  buffer.ReadPropertyList(readProps);
  EXPECT_EQ(readProps.GetLength(), 0);
  buffer.ReadFilePath(readPath);
  EXPECT_EQ(readPath.GetCount(), 0u);
  EXPECT_EQ(buffer.GetReadPosition(), buffer.GetLength());
}

TEST(CRecordBufferTest, PropertyListOrPathLongerThanItsPrefixIsRejected) {
  CPropertyList bigProps;
  const std::string value(65532, 'v');  // item of 65536 bytes with its 4-byte header
  bigProps.AddProperty(1, value.data(), static_cast<std::uint32_t>(value.size()));
  CPropertyList fullProps;
  const std::string fits(65531, 'v');  // exactly 65535 bytes
  fullProps.AddProperty(1, fits.data(), static_cast<std::uint32_t>(fits.size()));
  CFilePath bigPath;
  for (int i = 0; i < 700; ++i) bigPath.AppendComponent(std::string(100, 'p'));  // 70700 bytes

  CRecordBuffer buffer;
  buffer.WritePropertyList(fullProps);
  ASSERT_EQ(buffer.GetLength(), 65537u);
  EXPECT_EQ(buffer.GetData()[0], 0xFF);
  EXPECT_EQ(buffer.GetData()[1], 0xFF);

  const Bytes before = Content(buffer);
  ExpectThrowsWithText<EBufferSizeError>([&] { buffer.WritePropertyList(bigProps); },
                                         Messages::kBufferSizeError, "property list");
  ExpectThrowsWithText<EBufferSizeError>([&] { buffer.WriteFilePath(bigPath); },
                                         Messages::kBufferSizeError, "path");
  EXPECT_EQ(Content(buffer), before);
}

TEST(CRecordBufferTest, ReadIntegrationsDecodesGoldenBytes) {
  CRecordBuffer buffer = RecordFromBytes({
      0,    0, 0, 2,                                // two entries
      0,    0, 0, 1,    0, 0, 0, 2,    0, 0, 0, 3,  // Stream 1, File 2, BaseRevision 3
      0,    0, 0, 2,    0, 0, 0, 5,    0, 0, 0, 7,  // revisions 5, 7
      0,    0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0,  // Stream 16, File 32, BaseRevision 0
      0,    0, 0, 0,                                // no revisions
      0xEE,                                         // next field
  });
  buffer.SetReadPosition(0);
  CArray<TIntegration> list;
  TIntegration stale;
  stale.Stream = 99;
  stale.Value = 5;
  list.Add(stale);
  list.Add(stale);
  list.Add(stale);

  buffer.ReadIntegrations(list);
  ASSERT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list[0].Stream, 1u);
  EXPECT_EQ(list[0].File, 2u);
  EXPECT_EQ(list[0].BaseRevision, 3u);
  ASSERT_EQ(list[0].Revisions.GetCount(), 2);
  EXPECT_EQ(list[0].Revisions[0], 5u);
  EXPECT_EQ(list[0].Revisions[1], 7u);
  EXPECT_EQ(list[0].Value, 0u);
  EXPECT_EQ(list[1].Stream, 0x10u);
  EXPECT_EQ(list[1].File, 0x20u);
  EXPECT_EQ(list[1].BaseRevision, 0u);
  EXPECT_EQ(list[1].Revisions.GetCount(), 0);
  EXPECT_EQ(buffer.GetReadPosition(), 44u);

  // One entry alone.
  buffer.SetReadPosition(4);
  TIntegration entry;
  buffer.ReadIntegration(entry);
  EXPECT_EQ(entry.BaseRevision, 3u);
  EXPECT_EQ(entry.Revisions.GetCount(), 2);
  EXPECT_EQ(buffer.GetReadPosition(), 28u);
}

TEST(CRecordBufferTest, CompositeFieldsThatLieAreCorruption) {
  const auto readIntegrations = [](CRecordBuffer& b) {
    CArray<TIntegration> list;
    try {
      b.ReadIntegrations(list);
    } catch (const EDataCorruption&) {
      EXPECT_LE(list.GetCapacity(), 16);
      throw;
    }
  };
  const auto readIntegration = [](CRecordBuffer& b) {
    TIntegration entry;
    b.ReadIntegration(entry);
  };
  const auto readProps = [](CRecordBuffer& b) {
    CPropertyList props;
    b.ReadPropertyList(props);
  };
  const auto readPath = [](CRecordBuffer& b) {
    CFilePath path;
    b.ReadFilePath(path);
  };
  const CorruptCase cases[] = {
      {"property list prefix truncated", {0x00}, readProps, 0},
      {"property list length lies", {0x00, 0x05, 0x00, 0x01, 0x00}, readProps, 2},
      {"path prefix missing", {}, readPath, 0},
      {"path length lies", {0xFF, 0xFF, 'a', 0}, readPath, 2},
      {"integrations count truncated", {0, 0, 0}, readIntegrations, 0},
      {"integrations count lies",
       {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0},
       readIntegrations,
       4},
      {"integrations huge count",
       {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0},
       readIntegrations,
       4},
      {"entry cut inside",
       {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0},
       readIntegrations,
       4},
      {"revision count lies",
       {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 9},
       readIntegrations,
       20},
      {"revision count huge",
       {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF},
       readIntegrations,
       20},
      {"second entry missing its revisions",
       {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0,
        0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1},
       readIntegrations,
       36},
      {"entry after stream", {0, 0, 0, 1, 0, 0}, readIntegration, 4},
      {"entry without revision count", {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, readIntegration, 12},
  };
  for (const auto& c : cases) ExpectCorruption(c);
}

}  // namespace
}  // namespace KORVAN::VCM
