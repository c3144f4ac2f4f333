/*
 * Checks the byte buffer through its public calls: what it holds, how big its block gets, and
 * which pointer it hands out. Capacity starts at 16 with no storage and doubles at least once on
 * the first allocation, so the expected sizes are powers of two from 32 up. Many tests run a table
 * of cases on fresh buffers and stream the case value into the failure message. Pointer
 * comparisons tell whether a block was kept, replaced or merely attached from outside. A small
 * in-memory source stands in for a stream.
 */
#include "vcm/CByteBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace KORVAN::VCM {
namespace {

// Copies by length, so zero bytes inside the content survive the comparison. The empty case is
// split off because a buffer without storage returns a null pointer.
std::string Content(const CByteBuffer& b) {
  return b.GetLength() == 0
             ? std::string()
             : std::string(reinterpret_cast<const char*>(b.GetData()), b.GetLength());
}

void SetText(CByteBuffer& b, const std::string& text) {
  b.SetData(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Delivers its bytes in chunks of at most 1024 and records whether the end was reported.
class ChunkStream {
 public:
  explicit ChunkStream(std::uint32_t size) : m_bytes(size) {
    for (std::uint32_t i = 0; i < size; ++i) m_bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  // Returning 0 is the end signal, and it takes one more call after the last byte: 5000 bytes come
  // as four chunks of 1024, one of 904, then 0. A reader that stops as soon as it has enough
  // therefore leaves m_sawEnd false.
  std::uint32_t Read(void* buffer, std::uint32_t maximum) {
    const auto left = static_cast<std::uint32_t>(m_bytes.size() - m_position);
    const std::uint32_t n = std::min({maximum, std::uint32_t{1024}, left});
    if (n > 0) std::memcpy(buffer, m_bytes.data() + m_position, n);
    m_position += n;
    if (n == 0) m_sawEnd = true;
    return n;
  }
  bool SawEnd() const { return m_sawEnd; }
  const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }

 private:
  std::vector<std::uint8_t> m_bytes;
  std::size_t m_position = 0;
  bool m_sawEnd = false;
};

TEST(CByteBufferTest, NewBufferHasNoStorageAndFirstAppendOfFiveAllocates32) {
  CByteBuffer b;
  EXPECT_EQ(b.GetData(), nullptr);
  EXPECT_EQ(b.GetLength(), 0u);
  EXPECT_EQ(b.GetCapacity(), 16);
  b.Append("hello", 5);
  EXPECT_EQ(b.GetCapacity(), 32);
  EXPECT_EQ(Content(b), "hello");
}

// 32 bytes fit the first block exactly, while 33 need 64. Setting, appending and assigning must
// agree on the capacity; the source of the assignment is only attached, so the copy has to
// allocate for itself.
TEST(CByteBufferTest, GrowthDoublesAtLeastOnceUntilTheBytesFit) {
  struct Case {
    std::uint32_t size;
    std::int32_t capacity;
  } const cases[] = {{1, 32}, {32, 32}, {33, 64}, {100, 128}, {5000, 8192}};
  for (const auto& c : cases) {
    const std::string bytes(c.size, 'q');
    CByteBuffer set;
    SetText(set, bytes);
    CByteBuffer appended;
    appended.Append(bytes.data(), c.size);
    CByteBuffer source;
    source.Attach(reinterpret_cast<const std::uint8_t*>(bytes.data()), c.size);
    CByteBuffer assigned;
    assigned = source;
    for (const CByteBuffer* b : {&set, &appended, &assigned}) {
      EXPECT_EQ(b->GetCapacity(), c.capacity) << c.size;
      EXPECT_EQ(Content(*b), bytes) << c.size;
    }
  }
}

TEST(CByteBufferTest, AppendsGrowByDoublingAndKeepTheContent) {
  CByteBuffer b;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const std::string piece = std::to_string(i) + ",";
    b.Append(piece.data(), static_cast<std::uint32_t>(piece.size()));
    expected += piece;
  }
  EXPECT_EQ(Content(b), expected);
  // Ten pieces of 2 bytes and ninety of 3 make 290, which passes 256 and so lands in a block of
  // 512.
  EXPECT_EQ(b.GetCapacity(), 512);  // 290 bytes
}

TEST(CByteBufferTest, AppendAndPrependOfItsOwnBytes) {
  CByteBuffer grows;
  SetText(grows, std::string(20, 'a') + "b");
  // The source lies in the block being replaced, so its bytes must be copied before that block is
  // released. 21 + 21 = 42 exceeds 32.
  grows.Append(grows.GetData(), grows.GetLength());  // 42 bytes: a new block
  EXPECT_EQ(Content(grows), std::string(20, 'a') + "b" + std::string(20, 'a') + "b");
  EXPECT_EQ(grows.GetCapacity(), 64);

  CByteBuffer inPlace;
  SetText(inPlace, "xyz");
  // No new block is needed for 5 bytes, but making room in front moves the very bytes being
  // inserted. The result is wrong if the source is read from its old place after the move.
  inPlace.Prepend(inPlace.GetData() + 1, 2);
  EXPECT_EQ(Content(inPlace), "yzxyz");
  EXPECT_EQ(inPlace.GetCapacity(), 32);
}

TEST(CByteBufferTest, PrependInsertsInFront) {
  CByteBuffer b;
  b.Prepend("cd", 2);
  EXPECT_EQ(b.GetCapacity(), 32);
  b.Prepend("ab", 2);
  EXPECT_EQ(Content(b), "abcd");
  const std::string big(40, 'z');
  b.Prepend(big.data(), 40);
  EXPECT_EQ(Content(b), big + "abcd");
  EXPECT_EQ(b.GetCapacity(), 64);
}

// Removing exactly the length empties the buffer; asking for more than it holds, 6 of 5, changes
// nothing.
TEST(CByteBufferTest, RemoveFront) {
  struct Case {
    std::uint32_t n;
    const char* left;
  } const cases[] = {{0, "12345"}, {3, "45"}, {5, ""}, {6, "12345"}};
  for (const auto& c : cases) {
    CByteBuffer b;
    SetText(b, "12345");
    b.RemoveFront(c.n);
    EXPECT_EQ(Content(b), c.left) << c.n;
  }
}

// With length 0 and a block of 32768, a request of up to 16 bytes drops the block and starts over
// from 16, which doubles to 32. From 17 on the block is reused, until 40000 no longer fits and it
// doubles to 65536.
TEST(CByteBufferTest, ResizeOfAnEmptyBufferGivesBackAHugeBlock) {
  struct Case {
    std::uint32_t n;
    bool freed;
  } const cases[] = {{10, true}, {16, true}, {17, false}, {20, false}, {40000, false}};
  for (const auto& c : cases) {
    CByteBuffer b;
    b.Resize(20000, false);
    ASSERT_EQ(b.GetCapacity(), 32768);
    b.SetLength(0);
    const std::uint8_t* block = b.GetData();
    std::uint8_t* data = b.Resize(c.n, false);
    EXPECT_EQ(b.GetLength(), c.n);
    EXPECT_EQ(data, b.GetData());
    if (c.freed) {
      EXPECT_EQ(b.GetCapacity(), 32) << c.n;
    } else if (c.n <= 32768) {
      EXPECT_EQ(b.GetCapacity(), 32768) << c.n;
      EXPECT_EQ(data, block) << c.n;
    } else {
      EXPECT_EQ(b.GetCapacity(), 65536) << c.n;
    }
  }
}

// One remaining byte is enough to keep the large block, although the same request for 10 bytes on
// an empty buffer would replace it.
TEST(CByteBufferTest, ResizeOfANonEmptyBufferKeepsItsBlock) {
  CByteBuffer b;
  b.Resize(20000, false);
  b.SetLength(1);
  b.Resize(10, true);
  EXPECT_EQ(b.GetCapacity(), 32768);
}

TEST(CByteBufferTest, ResizeWithKeepCopiesTheOldBytesIntoTheNewBlock) {
  CByteBuffer b;
  SetText(b, "abc");
  std::uint8_t* data = b.Resize(100, true);
  EXPECT_EQ(b.GetLength(), 100u);
  EXPECT_EQ(b.GetCapacity(), 128);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), "abc");
  b.Resize(2, true);
  EXPECT_EQ(Content(b), "ab");
}

// Emptying releases the block at a capacity of 262144 and returns to the initial state: null data
// and capacity 16. A block of 131072 stays for reuse.
TEST(CByteBufferTest, SetLengthToZeroFreesA256KBlock) {
  struct Case {
    std::uint32_t size;
    std::int32_t capacity;
    bool freed;
  } const cases[] = {{200000, 262144, true}, {100000, 131072, false}};
  for (const auto& c : cases) {
    CByteBuffer b;
    b.Resize(c.size, false);
    ASSERT_EQ(b.GetCapacity(), c.capacity);
    b.SetLength(0);
    EXPECT_EQ(b.GetLength(), 0u);
    EXPECT_EQ(b.GetData() == nullptr, c.freed) << c.size;
    EXPECT_EQ(b.GetCapacity(), c.freed ? 16 : c.capacity) << c.size;
  }
}

TEST(CByteBufferTest, SetLengthLeavesTheBytesAndZeroFillsBeyondTheBlock) {
  CByteBuffer b;
  SetText(b, "abcdef");
  b.SetLength(3);
  EXPECT_EQ(Content(b), "abc");
  // Shortening only moved the length, so growing again within the block brings "def" back.
  b.SetLength(6);
  EXPECT_EQ(Content(b), "abcdef");
  // 40 exceeds the block of 32, so the six bytes move to a larger one and the other 34 read as
  // zero.
  b.SetLength(40);
  ASSERT_EQ(b.GetLength(), 40u);
  EXPECT_EQ(Content(b), std::string("abcdef") + std::string(34, '\0'));
}

TEST(CByteBufferTest, AttachedBytesAreShownUntilTheContentChanges) {
  const std::string outside = "attached";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(outside.data());

  CByteBuffer shown;
  SetText(shown, "own");
  // Attaching shows the outside memory itself, without a copy, so that memory must outlive its use
  // here.
  shown.Attach(bytes, 8);
  EXPECT_EQ(shown.GetData(), bytes);
  EXPECT_EQ(shown.GetLength(), 8u);

  CByteBuffer copy;
  copy = shown;
  EXPECT_NE(copy.GetData(), bytes);
  EXPECT_EQ(Content(copy), "attached");
  EXPECT_TRUE(copy.IsEqual(shown));
  EXPECT_TRUE(shown.IsEqual(copy));

  struct Case {
    const char* name;
    void (*change)(CByteBuffer&);
    const char* content;
  } const cases[] = {
      {"append", [](CByteBuffer& b) { b.Append("!", 1); }, "attached!"},
      {"prepend", [](CByteBuffer& b) { b.Prepend(">", 1); }, ">attached"},
      {"remove front", [](CByteBuffer& b) { b.RemoveFront(3); }, "ached"},
      {"set length", [](CByteBuffer& b) { b.SetLength(3); }, "att"},
      {"resize keep", [](CByteBuffer& b) { b.Resize(4, true); }, "atta"},
      {"set data", [](CByteBuffer& b) { b.SetData("new", 3); }, "new"},
      {"set length 0", [](CByteBuffer& b) { b.SetLength(0); }, ""},
  };
  for (const auto& c : cases) {
    CByteBuffer b;
    // The buffer already has a block holding "own" when the outside bytes are attached. A change
    // must start from the attached bytes, not from this older content, and must leave the outside
    // memory untouched.
    SetText(b, "own");
    b.Attach(bytes, 8);
    c.change(b);
    EXPECT_EQ(Content(b), c.content) << c.name;
    EXPECT_EQ(outside, "attached") << c.name;
  }

  // Without keep the caller fills the own block.
  std::uint8_t* writable = shown.Resize(3, false);
  EXPECT_EQ(shown.GetData(), writable);
  EXPECT_NE(shown.GetData(), bytes);
}

TEST(CByteBufferTest, AssignmentCopiesAndSelfAssignmentKeepsTheContent) {
  CByteBuffer a;
  SetText(a, "content");
  CByteBuffer b(a);
  EXPECT_EQ(Content(b), "content");
  EXPECT_NE(b.GetData(), a.GetData());
  const std::uint8_t* data = a.GetData();
  CByteBuffer& self = a;
  // Assigning a buffer to itself must neither free nor replace its block, hence the check on the
  // pointer.
  a = self;
  EXPECT_EQ(a.GetData(), data);
  EXPECT_EQ(Content(a), "content");
}

TEST(CByteBufferTest, IsEqualComparesLengthAndBytes) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  } const cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
      {"", "", true},       {"", "a", false},
  };
  for (const auto& c : cases) {
    CByteBuffer a;
    CByteBuffer b;
    // Empty operands are left without storage, so the comparison also runs on buffers whose data
    // pointer is null.
    if (!c.a.empty()) SetText(a, c.a);
    if (!c.b.empty()) SetText(b, c.b);
    EXPECT_EQ(a.IsEqual(b), c.equal) << c.a << "/" << c.b;
  }
}

// The maximum is tested between chunks, not inside them: with 1500, the first 1024 bytes are below
// it, so a second chunk is kept whole and the length ends at 2048. Reaching the maximum gives
// false even when nothing was dropped, as with 2048 of 2048. A maximum of 0 means no limit.
TEST(CByteBufferTest, AppendFromStreamReadsToTheEndAndStopsKeepingAtTheMaximum) {
  struct Case {
    std::uint32_t size;
    std::uint32_t maximum;
    std::uint32_t kept;
    bool result;
  } const cases[] = {
      {5000, 1500, 2048, false}, {5000, 0, 5000, true},     {1000, 1500, 1000, true},
      {0, 0, 0, true},           {2048, 2048, 2048, false}, {5000, 1024, 1024, false},
      {5000, 1025, 2048, false},
  };
  for (const auto& c : cases) {
    ChunkStream stream(c.size);
    CByteBuffer b;
    EXPECT_EQ(b.AppendFromStream(stream, c.maximum), c.result) << c.size << "/" << c.maximum;
    // The rest is still read and discarded after the maximum is reached, so the stream is left at
    // its end.
    EXPECT_TRUE(stream.SawEnd()) << c.size << "/" << c.maximum;
    // Must stop the test on a mismatch, since the comparison below reads c.kept bytes from the
    // buffer.
    ASSERT_EQ(b.GetLength(), c.kept) << c.size << "/" << c.maximum;
    EXPECT_TRUE(c.kept == 0 || std::memcmp(b.GetData(), stream.Bytes().data(), c.kept) == 0);
  }
}

TEST(CByteBufferTest, AppendFromStreamAddsBehindTheContent) {
  ChunkStream stream(3000);
  CByteBuffer b;
  SetText(b, "head");
  EXPECT_TRUE(b.AppendFromStream(stream, 0));
  ASSERT_EQ(b.GetLength(), 3004u);
  EXPECT_EQ(std::memcmp(b.GetData(), "head", 4), 0);
  EXPECT_EQ(std::memcmp(b.GetData() + 4, stream.Bytes().data(), 3000), 0);
}

}  // namespace
}  // namespace KORVAN::VCM
