/*
 * Pins the byte layout of directory listings, the lookup by name and the walk over entries, for a
 * short record form and for a longer one with revision, sync level and extra value. Input is built
 * by hand with RecordBuilder and loaded through SetData, or made with Add, and is then read back
 * as bytes or as a list of entries. Parsing waits until entries are asked for, so loaded bytes
 * come back as they were, malformed ones included, until a change has them rebuilt in name order.
 */
#include "vcm/CDirectoryData.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vcm/CDirectoryData2.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VCM {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the bytes of a record piece by piece.
struct RecordBuilder {
  Bytes bytes;
  // Writes the most significant byte first: shifts of 24, 16, 8 and 0 turn 0x01020304 into 1, 2,
  // 3, 4. The shift is signed because the loop ends when it reaches -8.
  RecordBuilder& U32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  // A length byte, then the name without a terminator. The cast keeps only the low 8 bits of the
  // size, so names given here must not exceed 255 bytes.
  RecordBuilder& Name(const std::string& name) {
    bytes.push_back(static_cast<std::uint8_t>(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
    return *this;
  }
  // Adds bytes with no length in front, which lets a case claim more bytes than it supplies.
  RecordBuilder& Raw(std::initializer_list<std::uint8_t> raw) {
    bytes.insert(bytes.end(), raw);
    return *this;
  }
};

Bytes Serialised(CDirectoryDataCmn& data) {
  const std::uint8_t* p = data.GetData();
  return Bytes(p, p + data.GetLength());
}

// Positions count from 1 and 0 means the end; GetNext moves the position on and sets it to 0 after
// the last entry, which ends the loop.
std::vector<std::pair<std::string, std::uint32_t>> Listing(CDirectoryData& data) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  std::uint32_t position = data.GetFirst();
  std::string name;
  std::uint32_t id = 0;
  while (position != 0 && data.GetNext(position, name, id)) out.emplace_back(name, id);
  return out;
}

using Entries = std::vector<std::pair<std::string, std::uint32_t>>;

TEST(DirectoryDataTest, SerialisesInNameOrderWithoutCase) {
  CDirectoryData data;
  data.Add("b", 2);
  data.Add("A", 7);
  // Each record is a 4-byte id, a length byte and the name, and the order of the two Add calls
  // does not show.
  EXPECT_EQ(Serialised(data), (Bytes{0, 0, 0, 7, 1, 'A', 0, 0, 0, 2, 1, 'b'}));

  std::uint32_t id = 0;
  EXPECT_TRUE(data.Find("a", id));
  EXPECT_EQ(id, 7u);
  EXPECT_TRUE(data.Find("B", id));
  EXPECT_EQ(id, 2u);
  EXPECT_FALSE(data.Find("c", id));
  EXPECT_FALSE(data.Find("", id));

  CDirectoryData empty;
  EXPECT_EQ(empty.GetLength(), 0u);
  EXPECT_EQ(empty.GetFirst(), 0u);
  EXPECT_FALSE(empty.Find("a", id));
}

TEST(DirectoryDataTest, LoadedBytesComeBackUnchangedAndParseOnDemand) {
  // A well-formed record, then a record whose length byte lies (10 bytes claimed, 2 present).
  const Bytes bytes =
      RecordBuilder().U32(0x01020304).Name("x\xC3\xA9").U32(9).Raw({10, 'a', 'b'}).bytes;
  CDirectoryData data;
  data.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  EXPECT_EQ(Serialised(data), bytes);  // not rebuilt: no change was made

  EXPECT_EQ(Listing(data), (Entries{{"x\xC3\xA9", 0x01020304u}}));
  // Walking the entries parses the bytes but must not count as a change, or the malformed tail
  // would be lost here.
  EXPECT_EQ(Serialised(data), bytes);
}

TEST(DirectoryDataTest, ReaderStopsAtRecordsPastTheEnd) {
  const Bytes good = RecordBuilder().U32(1).Name("a").bytes;
  struct Case {
    const char* name;
    Bytes tail;
  };
  // After the control row, the tails break off the second record at later and later points: inside
  // the id, before the length byte, inside the name. The first entry must survive in each case.
  const Case cases[] = {
      {"nothing more", {}},
      {"truncated id", {0, 0}},
      {"id without length byte", {0, 0, 0, 2}},
      {"length past the end", {0, 0, 0, 2, 5, 'b', 'c'}},
      {"length 255 on an empty tail", {0, 0, 0, 2, 255}},
  };
  for (const auto& c : cases) {
    Bytes bytes = good;
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    CDirectoryData data;
    data.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    EXPECT_EQ(Listing(data), (Entries{{"a", 1u}})) << c.name;
  }
}

TEST(DirectoryDataTest, InvalidNameBytesThrowEncodingError) {
  // 0xC3 opens a two-byte UTF-8 sequence and '(' cannot continue it.
  const Bytes bytes = RecordBuilder().U32(1).Name("a").U32(2).Name("\xC3(").bytes;
  CDirectoryData data;
  data.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  std::uint32_t id = 0;
  // The name looked up is valid and comes first, yet the call throws: the whole listing is decoded
  // before the search.
  EXPECT_THROW(data.Find("a", id), EFilePathEncodingError);
  EXPECT_THROW(data.GetFirst(), EFilePathEncodingError);
  EXPECT_EQ(Serialised(data), bytes);
}

TEST(DirectoryDataTest, StoredBytesOutOfOrderAreSortedBeforeLookup) {
  // The ids tell the entries apart, so a search that trusted the stored order and landed on the
  // wrong record would show.
  const Bytes bytes = RecordBuilder().U32(2).Name("b").U32(1).Name("a").bytes;
  CDirectoryData data;
  data.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  std::uint32_t id = 0;
  EXPECT_TRUE(data.Find("a", id));
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(data.Find("b", id));
  EXPECT_EQ(id, 2u);
}

TEST(DirectoryDataTest, NamesMustFitTheLengthByte) {
  CDirectoryData data;
  data.Add("z", 1);
  const std::string longest(255, 'n');
  data.Add(longest, 2);
  EXPECT_THROW(data.Add(std::string(256, 'n'), 3), EFilePathEncodingError);
  // The limit counts UTF-8 bytes, not characters: 128 characters of two bytes make 256, one more
  // than a length byte can hold.
  std::string tooLongUtf8;  // 128 characters, 256 bytes
  for (int i = 0; i < 128; ++i) tooLongUtf8 += "\xC3\xA9";
  EXPECT_THROW(data.Add(tooLongUtf8, 4), EFilePathEncodingError);
  EXPECT_THROW(data.Add("\xFF", 5), EFilePathEncodingError);

  const Bytes bytes = Serialised(data);
  // Two records of 4 id bytes, a length byte and the name, 255 and 1 bytes long. The total also
  // shows that the three refused names left nothing behind.
  ASSERT_EQ(bytes.size(), 5u + 255u + 5u + 1u);
  // Offset 4 is the length byte of the first record, which is the long name because 'n' sorts
  // before 'z'.
  EXPECT_EQ(bytes[4], 255);
  EXPECT_EQ(Listing(data), (Entries{{longest, 2u}, {"z", 1u}}));
}

TEST(DirectoryDataTest, GetNextWalksByOneBasedPosition) {
  CDirectoryData data;
  data.Add("second", 2);
  data.Add("first", 1);
  std::uint32_t position = data.GetFirst();
  ASSERT_EQ(position, 1u);
  std::string name;
  std::uint32_t id = 0;
  ASSERT_TRUE(data.GetNext(position, name, id));
  EXPECT_EQ(name, "first");
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(position, 2u);
  ASSERT_TRUE(data.GetNext(position, name, id));
  EXPECT_EQ(name, "second");
  EXPECT_EQ(position, 0u);

  // With two entries, 3 lies past the end: the call fails and resets the position to 0, and asking
  // again at 0 fails too.
  position = 3;
  EXPECT_FALSE(data.GetNext(position, name, id));
  EXPECT_EQ(position, 0u);
  EXPECT_FALSE(data.GetNext(position, name, id));
}

TEST(DirectoryDataTest, RemoveTakesTheFirstEntryWithTheIdAndClearEmpties) {
  const Bytes bytes = RecordBuilder().U32(5).Name("a").U32(6).Name("b").U32(5).Name("c").bytes;
  CDirectoryData data;
  data.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  // Both "a" and "c" carry id 5; only the earlier one goes.
  data.Remove(5);
  EXPECT_EQ(Listing(data), (Entries{{"b", 6u}, {"c", 5u}}));
  // An id that is not in the listing is ignored.
  data.Remove(99);
  EXPECT_EQ(Serialised(data), RecordBuilder().U32(6).Name("b").U32(5).Name("c").bytes);

  data.Clear();
  EXPECT_EQ(data.GetLength(), 0u);
  EXPECT_EQ(data.GetFirst(), 0u);
  data.Add("n", 1);
  EXPECT_EQ(Serialised(data), RecordBuilder().U32(1).Name("n").bytes);
}

TEST(DirectoryDataTest, CopiesTakeTheSerialisedBytes) {
  CDirectoryData source;
  source.Add("y", 2);
  source.Add("x", 1);
  CDirectoryData copy(source);
  CDirectoryData assigned;
  assigned.Add("old", 9);
  assigned = source;
  const Bytes expected = RecordBuilder().U32(1).Name("x").U32(2).Name("y").bytes;
  EXPECT_EQ(Serialised(copy), expected);
  EXPECT_EQ(Serialised(assigned), expected);

  // The copy has its own entries, so adding to it must not show in the source.
  copy.Add("z", 3);
  EXPECT_EQ(Listing(source), (Entries{{"x", 1u}, {"y", 2u}}));
  EXPECT_EQ(Listing(copy), (Entries{{"x", 1u}, {"y", 2u}, {"z", 3u}}));
  const CDirectoryData& same = assigned;
  // Assigning through a reference to the same object must keep the entries, so the target may not
  // be emptied before the source is read.
  assigned = same;
  EXPECT_EQ(Listing(assigned), (Entries{{"x", 1u}, {"y", 2u}}));
}

TEST(DirectoryDataTest, ManyNamesGrowThePoolAndStayReadable) {
  CDirectoryData data;
  for (std::uint32_t i = 0; i < 2000; ++i) data.Add("entry-" + std::to_string(i), i);
  std::uint32_t id = 0;
  // The name was added in lower case, so this also covers the caseless search among many entries.
  EXPECT_TRUE(data.Find("ENTRY-1234", id));
  EXPECT_EQ(id, 1234u);
  CDirectoryData reread;
  reread.SetData(data.GetData(), data.GetLength());
  EXPECT_TRUE(reread.Find("entry-0", id));
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(Listing(reread).size(), 2000u);
}

struct Entry2 {
  std::string name;
  std::uint32_t id, revision, syncLevel;
  std::uint64_t extra;
  // Compares all the fields, so one EXPECT_EQ on two lists checks name, id, revision, level and
  // extra value together.
  bool operator==(const Entry2&) const = default;
};

std::vector<Entry2> Listing2(CDirectoryData2& data) {
  std::vector<Entry2> out;
  std::uint32_t position = data.GetFirst();
  Entry2 e;
  while (position != 0 && data.GetNext(position, e.name, e.id, e.revision, e.syncLevel, e.extra))
    out.push_back(e);
  return out;
}

// Bit 31 of the third word tells the shapes apart. With 0x80000005 the level is 5 and a 4-byte
// extra value follows the name; with plain 5 the record ends at the name and the extra value reads
// as 0.
TEST(DirectoryData2Test, ReadsBothRecordShapesAndWritesTheLongOne) {
  const Bytes bytes = RecordBuilder()
                          .U32(1)
                          .U32(2)
                          .U32(0x80000005)
                          .Name("a")
                          .U32(0x11223344)
                          .U32(3)
                          .U32(4)
                          .U32(5)
                          .Name("b")
                          .bytes;
  CDirectoryData2 data;
  data.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  EXPECT_EQ(Listing2(data), (std::vector<Entry2>{{"a", 1, 2, 5, 0x11223344}, {"b", 3, 4, 5, 0}}));
  EXPECT_EQ(Serialised(data), bytes);

  // The change has the listing rewritten, and "b" then gets bit 31 and an extra value of 0 as
  // well.
  data.Add("c", 6, 7, 8);
  const Bytes written = Serialised(data);
  EXPECT_EQ(written, RecordBuilder()
                         .U32(1)
                         .U32(2)
                         .U32(0x80000005)
                         .Name("a")
                         .U32(0x11223344)
                         .U32(3)
                         .U32(4)
                         .U32(0x80000005)
                         .Name("b")
                         .U32(0)
                         .U32(6)
                         .U32(7)
                         .U32(0x80000008)
                         .Name("c")
                         .U32(0)
                         .bytes);
  // "b" grows by its 4-byte extra value, and "c" adds one name byte to 17 fixed ones: three words,
  // the length byte and the extra value. That makes 32 + 4 + 18 = 54.
  EXPECT_EQ(written.size(), bytes.size() + 4 + (1 + 17));
}

TEST(DirectoryData2Test, GoldenRecordAndSyncLevelBits) {
  CDirectoryData2 data;
  // 0x00FFFFFF is cut to 0x7FFFFF, and with bit 31 set it is written as 80 7F FF FF. "a" still
  // comes out before "B", although 'B' is the smaller byte, because the order ignores case.
  data.Add("B", 0x0A0B0C0D, 0x01020304, 0x00FFFFFF);  // only 23 bits are stored
  data.Add("a", 1, 2, 3);
  // clang-format off
  const Bytes golden = {
      0, 0, 0, 1,  0, 0, 0, 2,  0x80, 0x00, 0x00, 0x03,  1, 'a',  0, 0, 0, 0,
      0x0A, 0x0B, 0x0C, 0x0D,  1, 2, 3, 4,  0x80, 0x7F, 0xFF, 0xFF,  1, 'B',  0, 0, 0, 0,
  };
  // clang-format on
  EXPECT_EQ(Serialised(data), golden);
  CDirectoryData2 reread;
  reread.SetData(data.GetData(), data.GetLength());
  EXPECT_EQ(Listing2(reread),
            (std::vector<Entry2>{{"a", 1, 2, 3, 0}, {"B", 0x0A0B0C0D, 0x01020304, 0x7FFFFF, 0}}));
}

TEST(DirectoryData2Test, SyncLevelIsBits0To22OfALongRecordAndTheWholeWordOfAShortOne) {
  struct Case {
    std::uint32_t levelWord;
    std::uint32_t syncLevel;
    std::uint64_t extra;
  };
  const Case cases[] = {
      // bit 31 set: bits 23-30 are not part of the level, whatever they hold
      {0x80000005, 5, 0x11223344},
      {0xFF800005, 5, 0x11223344},
      {0x81000005, 5, 0x11223344},
      {0xC07FFFFF, 0x7FFFFF, 0x11223344},
      // bit 31 clear: no extra value, the word is the level
      {0x7F800005, 0x7F800005, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.levelWord);
    RecordBuilder record;
    record.U32(1).U32(2).U32(c.levelWord).Name("a");
    // The extra value may follow only when bit 31 is set; after a short record these four bytes
    // would be read as the start of another one.
    if (c.levelWord & 0x80000000u) record.U32(0x11223344);
    CDirectoryData2 data;
    data.SetData(record.bytes.data(), static_cast<std::uint32_t>(record.bytes.size()));
    EXPECT_EQ(Listing2(data), (std::vector<Entry2>{{"a", 1, 2, c.syncLevel, c.extra}}));
  }
}

TEST(DirectoryData2Test, ReaderStopsAtRecordsPastTheEnd) {
  const Bytes good = RecordBuilder().U32(1).U32(1).U32(1).Name("a").bytes;
  struct Case {
    const char* name;
    Bytes tail;
  };
  // A record counts only when it is complete. "b" with bit 31 set is dropped although its id and
  // name are there, because its extra value has 0 or 2 of the 4 bytes; the first tail has 9 of the
  // 12 head bytes.
  const Case cases[] = {
      {"head cut", {0, 0, 0, 2, 0, 0, 0, 2, 0x80}},
      {"extra value missing", RecordBuilder().U32(2).U32(2).U32(0x80000001).Name("b").bytes},
      {"extra value cut",
       RecordBuilder().U32(2).U32(2).U32(0x80000001).Name("b").Raw({0, 0}).bytes},
      {"name length lies", RecordBuilder().U32(2).U32(2).U32(1).Raw({200, 'b'}).bytes},
  };
  for (const auto& c : cases) {
    Bytes bytes = good;
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    CDirectoryData2 data;
    data.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    EXPECT_EQ(Listing2(data), (std::vector<Entry2>{{"a", 1, 1, 1, 0}})) << c.name;
  }
}

TEST(DirectoryData2Test, UsableThroughTheCommonInterface) {
  CDirectoryData2 data;
  data.Add("n", 1, 2, 3);
  CDirectoryDataCmn& common = data;
  // Three words, the length byte, one name byte and the extra value: 12 + 1 + 1 + 4.
  EXPECT_EQ(common.GetLength(), 18u);
  CDirectoryData2 other;
  CDirectoryDataCmn& target = other;
  target.SetData(common.GetData(), common.GetLength());
  EXPECT_EQ(Listing2(other), (std::vector<Entry2>{{"n", 1, 2, 3, 0}}));
}

}  // namespace
}  // namespace KORVAN::VCM
