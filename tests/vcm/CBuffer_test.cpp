/*
 * Pins down the byte format and the failure behaviour of CBuffer, a message made of an 8-byte
 * header and a body of consecutive fields. Fields are appended by the writers and consumed by the
 * readers in the same order through a read position that starts at 8. Bodies for the failure tests
 * are mostly spelled out by hand and wrapped by Received, so the readers are tested on input that
 * the writers would not produce. Those tests check the exception and usually the read position
 * too, since a refused length or count leaves the position just after its prefix. Further tests
 * cover copies that share storage, including across threads, and targets that already hold data.
 */
#include "vcm/CBuffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/Exceptions.h"
#include "vcm/Messages.h"
#include "vcm/TIntegration.h"

namespace KORVAN::VCM {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes after the header.
Bytes Body(const CBuffer& buffer) {
  // Starts at the header size, so the expected bytes in the tests list only the fields and do not
  // depend on the ids in the header.
  return Bytes(buffer.GetData() + MessageHeader::kSize, buffer.GetData() + buffer.GetLength());
}

Bytes Content(const CBuffer& buffer) {
  return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

// A received message: a zero header and the given body, read position at the body.
CBuffer Received(const Bytes& body) {
  CBuffer buffer;
  // Allocate sets the length and puts the read position back at 8, so the readers start at the
  // body without any further call.
  std::uint8_t* p = buffer.Allocate(MessageHeader::kSize + static_cast<std::int32_t>(body.size()));
  std::memset(p, 0, MessageHeader::kSize);
  // The data pointer of an empty vector may be null, which memcpy does not accept even for zero
  // bytes.
  if (!body.empty()) std::memcpy(p + MessageHeader::kSize, body.data(), body.size());
  return buffer;
}

CByteBuffer ByteBufferOf(const Bytes& bytes) {
  CByteBuffer out;
  out.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return out;
}

Bytes BytesOf(const CByteBuffer& buffer) {
  return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

Bytes RandomBytes(std::size_t n) {
  // The fixed seed gives the same bytes on every call and run, so a size limit that depends on how
  // badly they compress gives a stable result.
  std::mt19937 random(12345);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// Runs the action and requires an exception of type E with exactly this text. An exception that is
// not an E is not caught here and reaches the test framework, which reports the test as failed;
// the name tells which table row went wrong.
template <typename E>
void ExpectThrowsWithText(const std::function<void()>& action, const char* text,
                          const std::string& name) {
  try {
    action();
    ADD_FAILURE() << name << ": nothing thrown";
  } catch (const E& e) {
    EXPECT_EQ(e.GetMessageText(), text) << name;
  }
}

// All twenty bytes differ, so a swapped, shifted or dropped byte cannot compare equal by chance.
const std::array<std::uint8_t, 20> kBufferSha1 = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                                  0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                                                  0x0E, 0x0F, 0x10, 0x11, 0x12, 0xFF};

struct ReaderCase {
  const char* name;
  std::function<void(CBuffer&)> read;
};

// One of every reader, each on a fresh target.
std::vector<ReaderCase> AllReaders() {
  // Each lambda declares its target locally, so nothing carries over from one call to the next and
  // a row can be run on its own.
  return {
      {"bool", [](CBuffer& b) { b.ReadBool(); }},
      {"uint8", [](CBuffer& b) { b.ReadUInt8(); }},
      {"uint16", [](CBuffer& b) { b.ReadUInt16(); }},
      {"uint32", [](CBuffer& b) { b.ReadUInt32(); }},
      {"sha1", [](CBuffer& b) { b.ReadSHA1(); }},
      {"string", [](CBuffer& b) { b.ReadString(); }},
      {"property list",
       [](CBuffer& b) {
         CPropertyList l;
         b.ReadPropertyList(l);
       }},
      {"path",
       [](CBuffer& b) {
         CFilePath p;
         b.ReadFilePath(p);
       }},
      {"directory data",
       [](CBuffer& b) {
         CDirectoryData d;
         b.ReadDirectoryData(d);
       }},
      {"uint32 array",
       [](CBuffer& b) {
         CArray<std::uint32_t> a;
         b.ReadUInt32Array(a);
       }},
      {"integration",
       [](CBuffer& b) {
         TIntegration e;
         b.ReadIntegration(e);
       }},
      {"integrations",
       [](CBuffer& b) {
         CArray<TIntegration> l;
         b.ReadIntegrations(l);
       }},
      {"byte field",
       [](CBuffer& b) {
         CByteBuffer c;
         b.ReadCompressedBytes(c);
       }},
  };
}

TEST(CBufferTest, NewBufferIsAZeroHeaderAndEveryReadThrows) {
  for (const auto& reader : AllReaders()) {
    CBuffer buffer;
    EXPECT_EQ(buffer.GetLength(), 8) << reader.name;
    EXPECT_EQ(buffer.GetReadPosition(), 8) << reader.name;
    EXPECT_EQ(Content(buffer), Bytes(8, 0)) << reader.name;
    // With no body even the smallest field is missing, so a reader must fail on its first byte or
    // prefix. The position check after it shows that the failed read consumed nothing.
    ExpectThrowsWithText<EBufferCorruption>([&] { reader.read(buffer); },
                                            "Message buffer corruption detected", reader.name);
    EXPECT_EQ(buffer.GetReadPosition(), 8) << reader.name;
  }
}

TEST(CBufferTest, HeaderFieldsAreBigEndianAtTheirOffsets) {
  CBuffer buffer;
  // The message id is set first and alone, which shows that it occupies bytes 6 and 7 and leaves
  // the other six at zero. The ids set next must fill bytes 4 to 5 and 0 to 3 without disturbing
  // it, and the length stays 8 because header fields are not appended.
  buffer.SetMessageId(0x1234);
  EXPECT_EQ(buffer.GetLength(), 8);
  EXPECT_EQ(Content(buffer), (Bytes{0, 0, 0, 0, 0, 0, 0x12, 0x34}));

  buffer.SetTargetId(0xABCD);
  buffer.SetRequestId(0x01020304);
  EXPECT_EQ(Content(buffer), (Bytes{0x01, 0x02, 0x03, 0x04, 0xAB, 0xCD, 0x12, 0x34}));
  EXPECT_EQ(buffer.GetRequestId(), 0x01020304u);
  EXPECT_EQ(buffer.GetMessageId(), 0x1234);
}

// One row of the format table: the writer, the exact body bytes it must produce, and a check that
// reads the same buffer back. Comparing the bytes as well as the round trip matters, because a
// writer and a reader that share the same mistake would still agree with each other.
struct WriterCase {
  const char* name;
  std::function<void(CBuffer&)> write;
  Bytes body;
  // Reads the field back and checks it against what was written.
  std::function<void(CBuffer&)> check;
};

TEST(CBufferTest, FieldsHaveTheirGoldenBytesAndReadBack) {
  CPropertyList list;
  list.SetUInt32(1, 0x01020304);
  CFilePath path;
  path.SetPath("src/main.c");
  TIntegration entry;
  entry.Stream = 1;
  entry.File = 2;
  entry.BaseRevision = 3;
  entry.Revisions.Add(5);
  entry.Value = 9;  // memory only: not sent
  CArray<TIntegration> integrations;
  integrations.Add(entry);
  CArray<std::uint32_t> values;
  values.Add(1);
  values.Add(0xA0B0C0D0);

  // Prefix widths differ by kind: texts, property lists, paths and byte fields have a 2-byte
  // length, directory data a 4-byte length, and the arrays a 4-byte element count. The uint32 row
  // also checks the writer's return value, the offset at which the field was placed: 8 in a fresh
  // buffer.
  const std::vector<WriterCase> cases = {
      {"bool true",
       [](CBuffer& b) { b.WriteBool(true); },
       {0x01},
       [](CBuffer& b) { EXPECT_TRUE(b.ReadBool()); }},
      {"bool false",
       [](CBuffer& b) { b.WriteBool(false); },
       {0x00},
       [](CBuffer& b) { EXPECT_FALSE(b.ReadBool()); }},
      {"uint8",
       [](CBuffer& b) { b.WriteUInt8(0xFE); },
       {0xFE},
       [](CBuffer& b) { EXPECT_EQ(b.ReadUInt8(), 0xFE); }},
      {"uint16",
       [](CBuffer& b) { b.WriteUInt16(0x1234); },
       {0x12, 0x34},
       [](CBuffer& b) { EXPECT_EQ(b.ReadUInt16(), 0x1234); }},
      {"uint32",
       [](CBuffer& b) { EXPECT_EQ(b.WriteUInt32(0x89ABCDEF), 8); },
       {0x89, 0xAB, 0xCD, 0xEF},
       [](CBuffer& b) { EXPECT_EQ(b.ReadUInt32(), 0x89ABCDEFu); }},
      {"sha1", [](CBuffer& b) { b.WriteSHA1(kBufferSha1); },
       Bytes(kBufferSha1.begin(), kBufferSha1.end()),
       [](CBuffer& b) { EXPECT_EQ(b.ReadSHA1(), kBufferSha1); }},
      {"empty string",
       [](CBuffer& b) { b.WriteString(""); },
       {0x00, 0x00},
       [](CBuffer& b) { EXPECT_EQ(b.ReadString(), ""); }},
      {"three-byte character",
       [](CBuffer& b) { b.WriteString("\xE2\x82\xAC"); },
       {0x00, 0x03, 0xE2, 0x82, 0xAC},
       [](CBuffer& b) { EXPECT_EQ(b.ReadString(), "\xE2\x82\xAC"); }},
      {"chars with count",
       [](CBuffer& b) { b.WriteChars("abcdef", 3); },
       {0x00, 0x03, 'a', 'b', 'c'},
       [](CBuffer& b) { EXPECT_EQ(b.ReadString(), "abc"); }},
      {"chars to the terminator",
       [](CBuffer& b) { b.WriteChars("ab", -1); },
       {0x00, 0x02, 'a', 'b'},
       [](CBuffer& b) { EXPECT_EQ(b.ReadString(), "ab"); }},
      {"null chars",
       [](CBuffer& b) { b.WriteChars(nullptr, 5); },
       {0x00, 0x00},
       [](CBuffer& b) { EXPECT_EQ(b.ReadString(), ""); }},
      {"property list",
       [&](CBuffer& b) { b.WritePropertyList(list); },
       {0x00, 0x08, 0x00, 0x01, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04},
       [](CBuffer& b) {
         // The length 8 covers one property: two bytes of id 1, two bytes of value size 4, and the
         // four value bytes.
         CPropertyList read;
         b.ReadPropertyList(read);
         std::uint32_t value = 0;
         EXPECT_TRUE(read.GetUInt32(1, value));
         EXPECT_EQ(value, 0x01020304u);
       }},
      {"empty property list",
       [](CBuffer& b) { b.WritePropertyList(CPropertyList()); },
       {0x00, 0x00},
       [&](CBuffer& b) {
         // The target begins as a copy of the filled list, so a reader that simply returned on
         // length 0 would leave the old property behind and fail the check.
         CPropertyList read = list;
         b.ReadPropertyList(read);
         EXPECT_EQ(read.GetLength(), 0);
       }},
      {"path",
       [&](CBuffer& b) { b.WriteFilePath(path); },
       {0x00, 0x0B, 's', 'r', 'c', 0, 'm', 'a', 'i', 'n', '.', 'c', 0},
       [&](CBuffer& b) {
         // On the wire each path component ends in a zero byte in place of the slash: 3 + 1 for
         // src and 6 + 1 for main.c make the length 0x0B.
         CFilePath read;
         b.ReadFilePath(read);
         EXPECT_TRUE(read.IsEqual(path, true));
       }},
      {"directory data",
       [](CBuffer& b) {
         // Each entry takes a 4-byte id, a 1-byte name length and the name, here 6 bytes, so two
         // entries give the length 12.
         CDirectoryData data;
         data.Add("A", 7);
         data.Add("b", 2);
         b.WriteDirectoryData(data);
       },
       {0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x07, 0x01, 'A', 0x00, 0x00, 0x00, 0x02, 0x01,
        'b'},
       [](CBuffer& b) {
         CDirectoryData read;
         b.ReadDirectoryData(read);
         std::uint32_t id = 0;
         EXPECT_TRUE(read.Find("b", id));
         EXPECT_EQ(id, 2u);
       }},
      {"uint32 array",
       [&](CBuffer& b) { b.WriteUInt32Array(values); },
       {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0xA0, 0xB0, 0xC0, 0xD0},
       [](CBuffer& b) {
         CArray<std::uint32_t> read;
         // A leftover element: reading has to replace the contents, not append to them, or the
         // count would be 3.
         read.Add(77);
         b.ReadUInt32Array(read);
         ASSERT_EQ(read.GetCount(), 2);
         EXPECT_EQ(read[0], 1u);
         EXPECT_EQ(read[1], 0xA0B0C0D0u);
       }},
      {"integrations",
       [&](CBuffer& b) { b.WriteIntegrations(integrations); },
       {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 5},
       [](CBuffer& b) {
         CArray<TIntegration> read;
         // Two stale entries against one in the message show that the surplus is dropped. The
         // message itself is the count followed by five 32-bit words: stream, file, base revision,
         // revision count 1 and revision 5.
         read.Add(TIntegration{});
         read.Add(TIntegration{});
         b.ReadIntegrations(read);
         ASSERT_EQ(read.GetCount(), 1);
         EXPECT_EQ(read[0].Stream, 1u);
         EXPECT_EQ(read[0].File, 2u);
         EXPECT_EQ(read[0].BaseRevision, 3u);
         ASSERT_EQ(read[0].Revisions.GetCount(), 1);
         EXPECT_EQ(read[0].Revisions[0], 5u);
         EXPECT_EQ(read[0].Value, 0u);
       }},
      {"uncompressed byte field",
       [](CBuffer& b) {
         b.WriteCompressedBytes(ByteBufferOf({1, 2, 3, 4, 5}), false);
       },
       {0x00, 0x05, 1, 2, 3, 4, 5},
       [](CBuffer& b) {
         CByteBuffer read;
         EXPECT_EQ(b.ReadCompressedBytes(read), 5u);
         EXPECT_EQ(BytesOf(read), (Bytes{1, 2, 3, 4, 5}));
       }},
      // Compression is used when asked even though it makes the data longer: the snappy form
      // is the length 5 and one literal of 5 bytes.
      {"compressed byte field",
       [](CBuffer& b) {
         // Bit 15 of the prefix marks the compressed form and the low 15 bits hold the stored
         // size, so 0x8007 announces 7 bytes. In them 0x05 is the uncompressed length and 0x10 is
         // the snappy tag of a 5-byte literal, (5 - 1) << 2.
         b.WriteCompressedBytes(ByteBufferOf({'h', 'e', 'l', 'l', 'o'}), true);
       },
       {0x80, 0x07, 0x05, 0x10, 'h', 'e', 'l', 'l', 'o'},
       [](CBuffer& b) {
         CByteBuffer read;
         // The result is the stored size from the prefix, 7, and not the 5 bytes that end up in
         // the target.
         EXPECT_EQ(b.ReadCompressedBytes(read), 7u);
         EXPECT_EQ(BytesOf(read), (Bytes{'h', 'e', 'l', 'l', 'o'}));
       }},
      {"appended text",
       [](CBuffer& b) { b.AppendText("<a>\xC3\xA9"); },
       {'<', 'a', '>', 0xC3, 0xA9},
       [](CBuffer& b) {
         // Appended text has no length prefix, so it is read back byte by byte; ReadString would
         // take the first two characters for a length.
         for (const std::uint8_t expected : Bytes{'<', 'a', '>', 0xC3, 0xA9})
           EXPECT_EQ(b.ReadUInt8(), expected);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CBuffer buffer;
    c.write(buffer);
    EXPECT_EQ(Body(buffer), c.body);
    c.check(buffer);
    // A reader that returns the right value but stops short of the field's end, or runs past it,
    // would misplace whatever follows; this catches it for every row.
    EXPECT_EQ(buffer.GetReadPosition(), buffer.GetLength());
  }
}

TEST(CBufferTest, AnyNonZeroByteReadsAsTrue) {
  // A reader that tested for exactly 1, or looked only at the lowest bit, would get 0x02 wrong.
  CBuffer buffer = Received({0x02, 0xFF, 0x00});
  EXPECT_TRUE(buffer.ReadBool());
  EXPECT_TRUE(buffer.ReadBool());
  EXPECT_FALSE(buffer.ReadBool());
}

TEST(CBufferTest, FieldsSpanningManyGrowthsKeepTheirBytes) {
  CBuffer buffer;
  // The multiplication wraps modulo 2^32 and spreads the values over all four bytes, so a block
  // lost or moved while the buffer grows shows up as a wrong word.
  for (std::uint32_t i = 0; i < 1000; ++i) buffer.WriteUInt32(i * 2654435761u);
  buffer.WriteString("tail");
  // The header takes 8 bytes, the thousand words 4000, and the string 6: its 2-byte prefix and
  // four characters.
  EXPECT_EQ(buffer.GetLength(), 8 + 4000 + 6);
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(buffer.ReadUInt32(), i * 2654435761u);
  EXPECT_EQ(buffer.ReadString(), "tail");
}

TEST(CBufferTest, WritingToACopyLeavesTheOriginalUnchanged) {
  // 4 body bytes stay in the inline store; 40 need a shared block.
  for (const std::size_t size : {std::size_t{4}, std::size_t{40}}) {
    SCOPED_TRACE(size);
    CBuffer original;
    // A request id other than zero makes the comparisons cover the header as well as the body.
    original.SetRequestId(7);
    for (std::size_t i = 0; i < size; ++i) original.WriteUInt8(static_cast<std::uint8_t>(i));
    const Bytes before = Content(original);

    CBuffer copy = original;
    EXPECT_EQ(Content(copy), before);
    // Appending and changing a header field are both writes, and either one must give the copy its
    // own bytes before it touches storage that the original still uses.
    copy.WriteUInt32(0xDEADBEEF);
    copy.SetMessageId(99);
    EXPECT_EQ(Content(original), before);
    EXPECT_EQ(copy.GetLength(), original.GetLength() + 4);
    EXPECT_EQ(copy.GetMessageId(), 99);
    EXPECT_EQ(original.GetMessageId(), 0);

    CBuffer assigned;
    assigned = original;
    // The opposite direction to the block above: this time the source is written after an
    // assignment, and the assigned buffer must keep the old bytes.
    original.WriteUInt8(0xAA);
    EXPECT_EQ(Content(assigned), before);
  }
}

TEST(CBufferTest, CopiesMayBeReleasedOnOtherThreads) {
  CBuffer original;
  // At 64 body bytes the content is beyond the inline store, so the copies below share one block
  // and its owner count is what the threads contend for.
  for (int i = 0; i < 64; ++i) original.WriteUInt8(static_cast<std::uint8_t>(i));
  const Bytes before = Content(original);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread owns a copy through its capture and makes and drops another a thousand times. A
    // lost update of the owner count could free the block too early or leave it marked as shared.
    threads.emplace_back([copy = original]() mutable {
      for (int i = 0; i < 1000; ++i) {
        CBuffer again = copy;
        (void)again;
      }
    });
  }
  // A finished thread has destroyed its captured copy, so after the joins the original holds the
  // only reference left.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Content(original), before);
  original.WriteUInt8(1);  // now the only owner: writes in place
  EXPECT_EQ(original.GetLength(), static_cast<std::int32_t>(before.size()) + 1);
}

TEST(CBufferTest, AllocateGivesPrivateStorageForAMessage) {
  CBuffer shared;
  for (int i = 0; i < 30; ++i) shared.WriteUInt8(0x11);
  const Bytes before = Content(shared);
  // The shared buffer is 38 bytes long, so the two sizes ask for less and for more than it holds.
  for (const std::int32_t n : {12, 100}) {
    SCOPED_TRACE(n);
    CBuffer buffer = shared;
    // Moves the read position to 9, so that finding it at 8 afterwards proves that Allocate resets
    // it.
    buffer.ReadUInt8();
    std::uint8_t* p = buffer.Allocate(n);
    // Writes through the raw pointer, which no later copy-on-write step could intercept. Allocate
    // must therefore already have separated this buffer from the shared one, or the last check of
    // the loop would see 0x22 there.
    std::memset(p, 0x22, static_cast<std::size_t>(n));
    EXPECT_EQ(buffer.GetLength(), n);
    EXPECT_EQ(buffer.GetReadPosition(), 8);
    EXPECT_EQ(Content(buffer), Bytes(static_cast<std::size_t>(n), 0x22));
    EXPECT_EQ(Content(shared), before);
  }
  CBuffer buffer;
  // A negative size is refused before anything changes, and the buffer remains a bare header.
  EXPECT_THROW(buffer.Allocate(-1), EBufferSizeError);
  EXPECT_EQ(buffer.GetLength(), 8);
}

TEST(CBufferTest, ByteFieldsRoundTripCompressedAndNot) {
  // One input shrinks a great deal and the other hardly at all. Both stay under 32767 bytes, so
  // the plain form fits its 15-bit size too.
  const Bytes repetitive(20000, 'x');
  const Bytes random = RandomBytes(3000);
  for (const Bytes* data : {&repetitive, &random}) {
    for (const bool compress : {false, true}) {
      SCOPED_TRACE(testing::Message() << data->size() << (compress ? " compressed" : " plain"));
      CBuffer buffer;
      buffer.WriteCompressedBytes(ByteBufferOf(*data), compress);
      const std::uint16_t word =
          static_cast<std::uint16_t>((buffer.GetData()[8] << 8) | buffer.GetData()[9]);
      // The flag follows the caller's request and not the outcome, so the random bytes are marked
      // compressed even if that made them longer.
      EXPECT_EQ((word & 0x8000) != 0, compress);
      // The total length less 8 header bytes and the 2-byte prefix must equal the size stated in
      // the low 15 bits.
      EXPECT_EQ(word & 0x7FFF, buffer.GetLength() - 10);
      // Only the body is carried over into a new buffer, so the read cannot rely on any state left
      // in the writing one.
      CBuffer received = Received(Body(buffer));
      CByteBuffer read;
      EXPECT_EQ(received.ReadCompressedBytes(read), static_cast<std::uint32_t>(word & 0x7FFF));
      EXPECT_EQ(BytesOf(read), *data);
      EXPECT_EQ(received.GetReadPosition(), received.GetLength());
    }
  }
}

TEST(CBufferTest, ValuesTooLongForTheirPrefixAreRefusedAndLeaveTheLength) {
  // A text length has 16 bits, so 65536 is the first size that does not fit. A byte field has 15,
  // since bit 15 is the compression flag: a plain size of 32768, or 0x8000, would read back as an
  // empty compressed field.
  const std::vector<std::pair<const char*, std::function<void(CBuffer&)>>> cases = {
      {"text of 65536 bytes", [](CBuffer& b) { b.WriteString(std::string(65536, 'a')); }},
      {"plain byte field of 32768 bytes",
       [](CBuffer& b) { b.WriteCompressedBytes(ByteBufferOf(Bytes(32768, 1)), false); }},
      {"compressed byte field that stays above 32767 bytes",
       [](CBuffer& b) { b.WriteCompressedBytes(ByteBufferOf(RandomBytes(40000)), true); }},
      {"compressed byte field beyond the uncompressed maximum",
       [](CBuffer& b) { b.WriteCompressedBytes(ByteBufferOf(Bytes((1u << 20) + 1, 0)), true); }},
  };
  for (const auto& [name, write] : cases) {
    CBuffer buffer;
    // One valid byte in front brings the length to 9. Finding 9 again after the failure shows that
    // the refused write left neither a prefix nor part of its data behind.
    buffer.WriteUInt8(5);
    ExpectThrowsWithText<EBufferSizeError>([&buffer, &writer = write] { writer(buffer); },
                                           "Message buffer has exceeded max size", name);
    EXPECT_EQ(buffer.GetLength(), 9) << name;
  }
  // The largest of each still fits.
  CBuffer buffer;
  // Both limits are written to the same buffer and read back in order, so a wrong size for the
  // text would also spoil the field after it.
  buffer.WriteString(std::string(65535, 'a'));
  buffer.WriteCompressedBytes(ByteBufferOf(Bytes(32767, 1)), false);
  EXPECT_EQ(buffer.ReadString().size(), 65535u);
  CByteBuffer read;
  EXPECT_EQ(buffer.ReadCompressedBytes(read), 32767u);
}

TEST(CBufferTest, InvalidUtf8IsAnEncodingErrorBothWays) {
  CBuffer buffer;
  buffer.WriteUInt8(1);
  // 0xFF occurs nowhere in valid UTF-8, and 0xC0 0xAF is an overlong form of the slash. Neither
  // writer may append anything: the length stays 9, with no prefix left over from WriteString.
  ExpectThrowsWithText<EBufferEncodingError>([&] { buffer.WriteString("a\xFF"); },
                                             "Message buffer encoding error detected", "write");
  ExpectThrowsWithText<EBufferEncodingError>([&] { buffer.AppendText("\xC0\xAF"); },
                                             "Message buffer encoding error detected", "append");
  EXPECT_EQ(buffer.GetLength(), 9);

  CBuffer received = Received({0x00, 0x02, 'a', 0xFF});
  ExpectThrowsWithText<EBufferEncodingError>([&] { received.ReadString(); },
                                             "Message buffer encoding error detected", "read");
  // Unlike a write, a refused read does move: the 2-byte prefix is consumed, so the position is 8
  // + 2.
  EXPECT_EQ(received.GetReadPosition(), 10);  // after the prefix
}

TEST(CBufferTest, AZeroByteEndsATextAndTheFieldIsSkipped) {
  // The prefix covers a, the zero and b. The text stops at the zero, but all three bytes are
  // consumed, otherwise the next read would return the zero or b in place of 0x42.
  CBuffer buffer = Received({0x00, 0x03, 'a', 0x00, 'b', 0x42});
  EXPECT_EQ(buffer.ReadString(), "a");
  EXPECT_EQ(buffer.ReadUInt8(), 0x42);
}

// As in a record: the whole field is checked, also the bytes behind the zero that ends the text.
TEST(CBufferTest, InvalidUtf8BehindAZeroIsAnEncodingError) {
  // In each body the text before the zero is valid, so a check that stopped at the zero would
  // accept all three. The second case ends in 0xC3, a lead byte whose continuation byte lies
  // beyond the field.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"stray continuation byte", {0x00, 0x03, 'a', 0x00, 0x80}},
      {"cut sequence", {0x00, 0x04, 'a', 0x00, 'b', 0xC3}},
      {"overlong form", {0x00, 0x04, 0x00, 0xC0, 0xAF, 'c'}},
  };
  for (const auto& [name, body] : cases) {
    CBuffer buffer = Received(body);
    ExpectThrowsWithText<EBufferEncodingError>([&] { buffer.ReadString(); },
                                               "Message buffer encoding error detected", name);
    EXPECT_EQ(buffer.GetReadPosition(), 10) << name;  // after the prefix
  }
}

// Reading a text into the caller's storage gives what the reader by value gives, reuses the
// target's storage, and leaves the target as it was when the field is refused.
TEST(CBufferTest, TextsReadIntoTheCallersStringAsByValue) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0x00, 0x00}, ""},
      {{0x00, 0x03, 0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
      {{0x00, 0x03, 'a', 0x00, 'b'}, "a"},
      {{0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}, "hello"},
  };
  for (const auto& [body, text] : cases) {
    // The field is placed twice in a row so that one buffer serves both readers, and the second
    // read also proves that the first consumed exactly one field.
    Bytes twice = body;
    twice.insert(twice.end(), body.begin(), body.end());
    CBuffer buffer = Received(twice);
    // A hundred characters give more capacity than any case needs, so a change of the data pointer
    // can only mean that the storage was replaced.
    std::string into(100, 'x');
    const char* const storage = into.data();
    buffer.ReadString(into);
    EXPECT_EQ(into, text);
    EXPECT_EQ(into.data(), storage) << text;  // no new allocation for a shorter text
    EXPECT_EQ(buffer.ReadString(), text);
    EXPECT_EQ(buffer.GetReadPosition(), buffer.GetLength());
  }

  // The a is valid and the bad byte comes after the zero, so a reader that filled the target while
  // still checking would already have overwritten kept.
  CBuffer refused = Received({0x00, 0x03, 'a', 0x00, 0x80});
  std::string kept = "kept";
  ExpectThrowsWithText<EBufferEncodingError>([&] { refused.ReadString(kept); },
                                             "Message buffer encoding error detected", "into");
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(refused.GetReadPosition(), 10);  // after the prefix
  // Four bytes are announced and two are present, which is corruption and not an encoding error;
  // the target must survive this failure as well.
  CBuffer cut = Received({0x00, 0x04, 'a', 'b'});
  EXPECT_THROW(cut.ReadString(kept), EBufferCorruption);
  EXPECT_EQ(kept, "kept");
}

// A list that holds entries already reads as an emptied one would: every entry fresh (Value 0,
// no revision of the old entry left), entries past those read dropped; when an entry fails, the
// entries read before it remain.
TEST(CBufferTest, IntegrationsReadOverHeldEntriesAsIntoAnEmptyList) {
  // Builds three entries whose numbers appear nowhere in the messages below, each with five
  // revisions, more than any entry read here has. Any value that survives from the old list is
  // therefore recognisable.
  const auto held = [] {
    CArray<TIntegration> list;
    for (std::uint32_t i = 0; i < 3; ++i) {
      TIntegration entry;
      entry.Stream = 90 + i;
      entry.File = 80 + i;
      entry.BaseRevision = 70 + i;
      entry.Value = 60 + i;
      for (std::uint32_t r = 0; r < 5; ++r) entry.Revisions.Add(100 + r);
      list.Add(std::move(entry));
    }
    return list;
  };
  // Two entries: (1, 2, base 3, revisions 5 6) and (4, 5, base 6, no revisions).
  const Bytes two = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0,
                     0, 5, 0, 0, 0, 6, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 0};
  // Both starting points go through the same checks, so reusing held entries must give the same
  // result as creating new ones, including the answers of IsUnsorted.
  for (const bool startEmpty : {true, false}) {
    CBuffer buffer = Received(two);
    CArray<TIntegration> list = startEmpty ? CArray<TIntegration>() : held();
    buffer.ReadIntegrations(list);
    ASSERT_EQ(list.GetCount(), 2) << startEmpty;
    EXPECT_EQ(list[0].Stream, 1u);
    EXPECT_EQ(list[0].File, 2u);
    EXPECT_EQ(list[0].BaseRevision, 3u);
    // Value is not part of the message, so a reused entry must have it reset explicitly; left
    // alone, it would still be 60 here.
    EXPECT_EQ(list[0].Value, 0u);
    ASSERT_EQ(list[0].Revisions.GetCount(), 2);
    EXPECT_EQ(list[0].Revisions[0], 5u);
    EXPECT_EQ(list[0].Revisions[1], 6u);
    EXPECT_EQ(list[1].Stream, 4u);
    EXPECT_EQ(list[1].BaseRevision, 6u);
    EXPECT_EQ(list[1].Value, 0u);
    EXPECT_TRUE(list[1].Revisions.IsEmpty());
    EXPECT_FALSE(list[1].Revisions.IsUnsorted());
    EXPECT_TRUE(list.IsUnsorted());
  }
  {
    // A count of zero must still empty the list, although there is no entry to read.
    CBuffer buffer = Received({0, 0, 0, 0});
    CArray<TIntegration> list = held();
    buffer.ReadIntegrations(list);
    EXPECT_TRUE(list.IsEmpty());
  }
  {
    // The second entry's revision count asks for more bytes than remain.
    Bytes lying(two.begin(), two.end() - 4);
    // The second entry's revision count becomes 9, which needs 36 bytes where none follow. The
    // entry count itself passes, since 40 bytes remain and two entries need at least 32, so the
    // failure comes only after the first entry is complete.
    lying.insert(lying.end(), {0, 0, 0, 9});
    CBuffer buffer = Received(lying);
    CArray<TIntegration> list = held();
    EXPECT_THROW(buffer.ReadIntegrations(list), EBufferCorruption);
    // The half-read second entry and the old third one are both gone; what remains is the entry
    // read in full, with its own two revisions.
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(list[0].Stream, 1u);
    EXPECT_EQ(list[0].Value, 0u);
    EXPECT_EQ(list[0].Revisions.GetCount(), 2);
  }
}

// One row of damaged input. The position shows which check refused it: 8 when the fixed-size value
// or prefix is itself incomplete, 10 after a 2-byte prefix, 12 after a 4-byte one.
struct TBufferCorruptCase {
  const char* name;
  Bytes body;
  std::function<void(CBuffer&)> read;
  // Where the read position is left by the failing check.
  std::int32_t position;
};

TEST(CBufferTest, TruncatedAndLyingFieldsThrowCorruption) {
  auto readString = [](CBuffer& b) { b.ReadString(); };
  auto readBytes = [](CBuffer& b) {
    CByteBuffer c;
    b.ReadCompressedBytes(c);
  };
  auto readList = [](CBuffer& b) {
    CPropertyList l;
    b.ReadPropertyList(l);
  };
  auto readPath = [](CBuffer& b) {
    CFilePath p;
    b.ReadFilePath(p);
  };
  auto readDirectory = [](CBuffer& b) {
    CDirectoryData d;
    b.ReadDirectoryData(d);
  };
  auto readIntegrations = [](CBuffer& b) {
    CArray<TIntegration> l;
    b.ReadIntegrations(l);
  };
  // The directory length 0x7FFFFFFF is chosen so that adding it to the read position would
  // overflow a signed 32-bit integer. Position 28 in the integration case is 8 + 4 for the entry
  // count + 16 for the entry's four words, the last of which asks for two revisions that are not
  // there.
  const std::vector<TBufferCorruptCase> cases = {
      {"uint32 with 3 bytes", {1, 2, 3}, [](CBuffer& b) { b.ReadUInt32(); }, 8},
      {"sha1 with 19 bytes", Bytes(19, 0), [](CBuffer& b) { b.ReadSHA1(); }, 8},
      {"half a text prefix", {0x00}, readString, 8},
      {"text longer than the rest", {0x00, 0x05, 'a', 'b'}, readString, 10},
      {"text of 65535 announced", {0xFF, 0xFF}, readString, 10},
      {"property list longer than the rest", {0x00, 0x09, 1, 2}, readList, 10},
      {"path longer than the rest", {0x00, 0x04, 'a', 0}, readPath, 10},
      {"directory data longer than the rest", {0x7F, 0xFF, 0xFF, 0xFF, 0}, readDirectory, 12},
      {"byte field longer than the rest", {0x00, 0x06, 1, 2, 3}, readBytes, 10},
      {"compressed byte field longer than the rest", {0x80, 0x06, 0x05, 0x10}, readBytes, 10},
      {"integration missing its revisions",
       {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 2},
       readIntegrations,
       28},
      // The count is checked at 16 bytes per entry before the first entry is read.
      {"integration missing its revision count",
       {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3},
       readIntegrations,
       12},
      {"integration count with no entries", {0xFF, 0xFF, 0xFF, 0xFF}, readIntegrations, 12},
  };
  for (const auto& c : cases) {
    CBuffer buffer = Received(c.body);
    ExpectThrowsWithText<EBufferCorruption>([&] { c.read(buffer); },
                                            "Message buffer corruption detected", c.name);
    EXPECT_EQ(buffer.GetReadPosition(), c.position) << c.name;
  }
}

// As in a record: a count that asks for more bytes than remain fails before the target is
// emptied or grown, so a lying count neither destroys the caller's list nor makes it allocate.
TEST(CBufferTest, ListsWithALyingCountFailBeforeTheTargetIsTouched) {
  {
    // Three values need 12 bytes and only 8 follow. The two that are present must not be delivered
    // either, because the count is judged as a whole.
    CBuffer buffer = Received({0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2});
    CArray<std::uint32_t> values;
    values.Add(42);
    EXPECT_THROW(buffer.ReadUInt32Array(values), EBufferCorruption);
    ASSERT_EQ(values.GetCount(), 1);
    EXPECT_EQ(values[0], 42u);
    EXPECT_EQ(buffer.GetReadPosition(), 12);  // after the count
  }
  {
    CBuffer buffer = Received({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1});
    CArray<std::uint32_t> values;
    EXPECT_THROW(buffer.ReadUInt32Array(values), EBufferCorruption);
    // Nothing may be reserved for the announced 4294967295 values; a list that was sized before
    // the check would have storage now.
    EXPECT_FALSE(values.HasStorage());
  }
  {
    // Two entries announced, one whole entry (no revisions) present.
    CBuffer buffer = Received({0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0});
    // At 16 bytes for the smallest entry, two entries need 32 and 16 follow. The refusal therefore
    // comes before the complete first entry is read, and the caller's entry with stream 7 stays.
    CArray<TIntegration> list;
    TIntegration kept;
    kept.Stream = 7;
    list.Add(kept);
    EXPECT_THROW(buffer.ReadIntegrations(list), EBufferCorruption);
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(list[0].Stream, 7u);
    EXPECT_EQ(buffer.GetReadPosition(), 12);
  }
}

// The count of a request's own list: accepted while its elements, at their least size, fit in
// what follows it; otherwise corruption right after the count, before anything is sized for it.
TEST(CBufferTest, ACountIsCheckedAgainstTheBytesThatFollowIt) {
  // Width of the count in the message; it selects the reader below and the expected read position.
  enum EWidth { k32, k16, k8 };
  struct TCase {
    const char* Name;
    EWidth Width;
    std::uint32_t ElementSize;
    Bytes Body;
    std::optional<std::uint32_t> Count;  // none: refused
  };
  // The cases sit on both sides of the exact fit: 2 elements of 8 bytes pass with 16 bytes
  // following and fail with 15. For 2^30 values of 4 bytes the product is 2^32, which is 0 in
  // 32-bit arithmetic and would pass although nothing follows, so the comparison must not wrap.
  const TCase cases[] = {
      {"2 pairs, 16 bytes follow",
       k32,
       8,
       {0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8},
       2},
      {"2 pairs, 15 bytes follow",
       k32,
       8,
       {0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7},
       std::nullopt},
      {"none, nothing follows", k32, 4, {0, 0, 0, 0}, 0},
      {"2^32-1 values", k32, 4, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}, std::nullopt},
      {"2^30 values", k32, 4, {0x40, 0, 0, 0}, std::nullopt},
      {"3 values, 12 bytes follow", k16, 4, {0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, 3},
      {"65535 values", k16, 4, {0xFF, 0xFF, 0, 0, 0, 1}, std::nullopt},
      {"2 filters, 12 bytes follow", k8, 6, {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0}, 2},
      {"2 filters, 11 bytes follow", k8, 6, {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0}, std::nullopt},
  };
  for (const TCase& c : cases) {
    CBuffer buffer = Received(c.Body);
    const auto read = [&]() -> std::uint32_t {
      if (c.Width == k32) return buffer.ReadUInt32Count(c.ElementSize);
      if (c.Width == k16) return buffer.ReadUInt16Count(c.ElementSize);
      return buffer.ReadUInt8Count(c.ElementSize);
    };
    if (c.Count) {
      EXPECT_EQ(read(), *c.Count) << c.Name;
    } else {
      ExpectThrowsWithText<EBufferCorruption>(read, "Message buffer corruption detected", c.Name);
    }
    const std::int32_t countSize = c.Width == k32 ? 4 : c.Width == k16 ? 2 : 1;
    // Accepted or refused, the count itself is consumed and nothing after it, so the position is
    // the same in both outcomes.
    EXPECT_EQ(buffer.GetReadPosition(), 8 + countSize) << c.Name;
  }
}

TEST(CBufferTest, BadOrOversizedSnappyDataIsCorruptionAndAllocatesNothing) {
  // Each field has bit 15 set and states its true stored size.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"not snappy at all", {0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"length varint never ends", {0x80, 0x03, 0x80, 0x80, 0x80}},
      {"literal longer than the data", {0x80, 0x04, 0x05, 0x10, 'h', 'e'}},
      {"copy before the start", {0x80, 0x03, 0x04, 0x01, 0x05}},
      {"claims 4 GB", {0x80, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 'x'}},
      // 1 MB + 1 in a valid varint, then a literal: too large before the data is even looked at.
      {"claims one byte more than the maximum", {0x80, 0x06, 0x81, 0x80, 0x40, 0x00, 'x', 0x00}},
      {"uncompresses to more than it claims", {0x80, 0x07, 0x01, 0x10, 'h', 'e', 'l', 'l', 'o'}},
      {"empty stored bytes", {0x80, 0x00}},
  };
  for (const auto& [name, body] : cases) {
    // The stated sizes match the bytes present, so the length check passes and the refusal has to
    // come from examining the snappy data. In the copy case the data asks for bytes 5 back when
    // nothing has been output yet; in the last case even the length varint is missing.
    CBuffer buffer = Received(body);
    CByteBuffer target = ByteBufferOf({9, 9, 9});
    ExpectThrowsWithText<EBufferCorruption>([&] { buffer.ReadCompressedBytes(target); },
                                            "Message buffer corruption detected", name);
    // The target keeps its three bytes, so a failed field cannot leave the caller with partly
    // uncompressed data. The position is again just behind the 2-byte prefix, not behind the
    // stored bytes.
    EXPECT_EQ(BytesOf(target), (Bytes{9, 9, 9})) << name;
    EXPECT_EQ(buffer.GetReadPosition(), 10) << name;
  }
}

}  // namespace
}  // namespace KORVAN::VCM
