#include "vcm/CDataQueue.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KORVAN::VCM {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Text-like bytes that compress (as messages do) but do not repeat exactly.
Bytes SampleBytes(std::size_t count, std::uint32_t seed = 1) {
  Bytes bytes(count);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<std::uint8_t>('a' + (state >> 16) % 8);
  }
  return bytes;
}

void WriteAll(CDataQueue& queue, const Bytes& bytes) {
  ASSERT_TRUE(queue.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
}

// Takes every readable byte, block by block.
Bytes ReadAll(CDataQueue& queue) {
  Bytes out;
  const std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  while (queue.GetReadBlock(block, size)) {
    out.insert(out.end(), block, block + size);
    queue.CommitRead(size);
  }
  return out;
}

// What a compressing send queue (a complete stream per flush) puts on the wire for the data.
Bytes Compressed(const Bytes& data) {
  CDataQueue sender;
  sender.EnableCompression(false);
  WriteAll(sender, data);
  return ReadAll(sender);
}

// Inflates a sequence of complete zlib streams; the count of streams it held.
int InflateStreams(const Bytes& compressed, Bytes& out) {
  int streams = 0;
  std::size_t offset = 0;
  while (offset < compressed.size()) {
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = const_cast<std::uint8_t*>(compressed.data() + offset);
    z.avail_in = static_cast<uInt>(compressed.size() - offset);
    int result;
    do {
      std::uint8_t chunk[4096];
      z.next_out = chunk;
      z.avail_out = sizeof chunk;
      result = inflate(&z, Z_NO_FLUSH);
      out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (result == Z_OK);
    EXPECT_EQ(result, Z_STREAM_END) << "stream " << streams << " is not complete";
    offset = compressed.size() - z.avail_in;
    inflateEnd(&z);
    if (result != Z_STREAM_END) break;
    ++streams;
  }
  return streams;
}

TEST(CDataQueueTest, NewQueueIsEmpty) {
  CDataQueue queue;
  const std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  EXPECT_FALSE(queue.GetReadBlock(block, size));
  EXPECT_EQ(queue.GetFillLevel(), 0);
  EXPECT_EQ(queue.GetCapacity(), CDataQueue::kInitialCapacity);
}

TEST(CDataQueueTest, TenThousandBytesGiveLevelTwoAndAFullReadWithCompactGivesZero) {
  CDataQueue queue;
  const Bytes data = SampleBytes(10000);
  WriteAll(queue, data);
  EXPECT_EQ(queue.GetFillLevel(), 2);
  EXPECT_EQ(ReadAll(queue), data);
  queue.Compact();
  EXPECT_EQ(queue.GetFillLevel(), 0);
  EXPECT_EQ(queue.GetReadPosition(), 0u);
  EXPECT_EQ(queue.GetWritePosition(), 0u);
}

TEST(CDataQueueTest, FillLevelFollowsTheWritePosition) {
  struct Case {
    std::uint32_t written, read;
    int level;
  };
  const Case cases[] = {
      {0, 0, 0},     {1, 0, 1},     {8191, 0, 1},    {8192, 0, 2},      {12287, 0, 2},
      {12288, 0, 3}, {100, 100, 0}, {9000, 9000, 2}, {13000, 13000, 3},
  };
  for (const Case& c : cases) {
    CDataQueue queue;
    WriteAll(queue, SampleBytes(c.written));
    if (c.read > 0) {
      const std::uint8_t* block = nullptr;
      std::uint32_t size = 0;
      ASSERT_TRUE(queue.GetReadBlock(block, size));
      queue.CommitRead(c.read);
    }
    EXPECT_EQ(queue.GetFillLevel(), c.level) << c.written << " written, " << c.read << " read";
  }
}

TEST(CDataQueueTest, StorageDoublesWhenMuchIsUnreadAndKeepsTheBytes) {
  CDataQueue queue;
  const Bytes data = SampleBytes(300000);
  WriteAll(queue, data);
  EXPECT_EQ(queue.GetCapacity(), 4 * CDataQueue::kInitialCapacity);
  EXPECT_EQ(ReadAll(queue), data);
}

TEST(CDataQueueTest, LittleUnreadMovesToTheFrontInsteadOfGrowing) {
  CDataQueue queue;
  const Bytes first = SampleBytes(CDataQueue::kInitialCapacity - 100, 1);
  WriteAll(queue, first);
  const std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  ASSERT_TRUE(queue.GetReadBlock(block, size));
  queue.CommitRead(size - 1000);  // 1000 bytes stay unread, 100 free behind them
  const Bytes second = SampleBytes(500, 2);
  WriteAll(queue, second);
  EXPECT_EQ(queue.GetCapacity(), CDataQueue::kInitialCapacity);
  EXPECT_EQ(queue.GetReadPosition(), 0u);
  EXPECT_EQ(queue.GetWritePosition(), 1500u);
  Bytes expected(first.end() - 1000, first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(ReadAll(queue), expected);
}

// A connection's input: bytes arrive in reads of 64 KB and are consumed in frames of 65,000
// bytes, so the tail of a frame always waits when the storage runs out. The storage keeps its
// size however much passes through.
TEST(CDataQueueTest, QueueWhoseReaderKeepsUpKeepsItsSize) {
  CDataQueue queue;
  constexpr std::uint32_t kRead = 65536;
  constexpr std::uint32_t kFrame = 65000;
  const Bytes block = SampleBytes(kRead);
  std::uint64_t consumed = 0;
  for (int reads = 0; reads < 512; ++reads) {
    WriteAll(queue, block);
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    while (queue.GetReadBlock(bytes, size)) {
      // The frame's first byte is where the stream of blocks has it.
      ASSERT_EQ(bytes[0], block[consumed % kRead]);
      const bool whole = size >= kFrame;
      queue.CommitRead(whole ? kFrame : 0);
      if (!whole) break;
      consumed += kFrame;
    }
  }
  EXPECT_EQ(consumed, std::uint64_t{512} * kRead / kFrame * kFrame);
  EXPECT_LE(queue.GetCapacity(), 2 * CDataQueue::kInitialCapacity);
}

TEST(CDataQueueTest, WriteBlockCommittedWithZeroChangesNothing) {
  CDataQueue queue;
  std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  ASSERT_TRUE(queue.GetWriteBlock(block, size));
  EXPECT_EQ(size, CDataQueue::kInitialCapacity);
  queue.CommitWrite(0);
  EXPECT_EQ(queue.GetWritePosition(), 0u);
  EXPECT_EQ(queue.GetFillLevel(), 0);
}

TEST(CDataQueueTest, CompactShrinksAnEmptyGrownQueue) {
  CDataQueue queue;
  WriteAll(queue, SampleBytes(2 * CDataQueue::kShrinkAbove));
  EXPECT_GT(queue.GetCapacity(), CDataQueue::kShrinkAbove);
  ReadAll(queue);
  queue.Compact();
  EXPECT_EQ(queue.GetCapacity(), CDataQueue::kInitialCapacity);
  const Bytes again = SampleBytes(100, 3);
  WriteAll(queue, again);
  EXPECT_EQ(ReadAll(queue), again);
}

TEST(CDataQueueTest, CompactMovesUnreadBytesDownOnlyPastBothMarks) {
  struct Case {
    std::uint32_t written, read;
    bool moved;
  };
  const Case cases[] = {
      {100000, 70000, true},   // read > 65535, write > 98303
      {100000, 65535, false},  // read position not above 65535
      {98303, 70000, false},   // write position not above 98303
  };
  for (const Case& c : cases) {
    CDataQueue queue;
    const Bytes data = SampleBytes(c.written);
    WriteAll(queue, data);
    const std::uint8_t* block = nullptr;
    std::uint32_t size = 0;
    ASSERT_TRUE(queue.GetReadBlock(block, size));
    queue.CommitRead(c.read);
    queue.Compact();
    EXPECT_EQ(queue.GetReadPosition(), c.moved ? 0u : c.read) << c.written << "/" << c.read;
    EXPECT_EQ(ReadAll(queue), Bytes(data.begin() + c.read, data.end()));
  }
}

TEST(CDataQueueTest, CompactLeavesPositionsAloneWhileABlockIsOpen) {
  CDataQueue queue;
  std::uint8_t* writeBlock = nullptr;
  std::uint32_t size = 0;
  WriteAll(queue, SampleBytes(100));
  ReadAll(queue);
  // An empty queue with a write block open: resetting it would make the committed bytes land
  // behind the write position.
  ASSERT_TRUE(queue.GetWriteBlock(writeBlock, size));
  queue.Compact();
  writeBlock[0] = 'x';
  queue.CommitWrite(1);
  EXPECT_EQ(ReadAll(queue), Bytes{'x'});

  // Past both marks with a read block open: the block's bytes must stay where it points.
  CDataQueue other;
  WriteAll(other, SampleBytes(100000));
  const std::uint8_t* readBlock = nullptr;
  ASSERT_TRUE(other.GetReadBlock(readBlock, size));
  other.CommitRead(70000);
  ASSERT_TRUE(other.GetReadBlock(readBlock, size));
  other.Compact();
  EXPECT_EQ(other.GetReadPosition(), 70000u);
  other.CommitRead(size);
}

// --- compression ---

TEST(CDataQueueTest, SendSideDeflatesFrom512PendingBytesAndWhenAReaderAsks) {
  CDataQueue queue;
  ASSERT_TRUE(queue.EnableCompression(false));
  WriteAll(queue, SampleBytes(511));
  EXPECT_EQ(queue.GetUnreadCount(), 511u);
  EXPECT_EQ(queue.GetChainedQueue()->GetUnreadCount(), 0u);
  WriteAll(queue, SampleBytes(1, 2));
  EXPECT_EQ(queue.GetUnreadCount(), 0u);
  EXPECT_GT(queue.GetChainedQueue()->GetUnreadCount(), 0u);

  // A reader flushes whatever is pending, however little.
  WriteAll(queue, SampleBytes(10, 3));
  EXPECT_EQ(queue.GetUnreadCount(), 10u);
  const Bytes compressed = ReadAll(queue);
  EXPECT_EQ(queue.GetUnreadCount(), 0u);

  Bytes plain;
  EXPECT_EQ(InflateStreams(compressed, plain), 2);  // one complete stream per flush
  Bytes expected = SampleBytes(511);
  expected.push_back(SampleBytes(1, 2)[0]);
  const Bytes tail = SampleBytes(10, 3);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(plain, expected);
}

TEST(CDataQueueTest, BytesQueuedBeforeTheSwitchAreSentAsTheyAre) {
  CDataQueue queue;
  const std::string notice = "notice";
  ASSERT_TRUE(queue.Write(notice.data(), static_cast<std::uint32_t>(notice.size())));
  ASSERT_TRUE(queue.EnableCompression(true));
  WriteAll(queue, SampleBytes(1000));
  const Bytes sent = ReadAll(queue);
  ASSERT_GT(sent.size(), notice.size());
  EXPECT_EQ(std::string(sent.begin(), sent.begin() + 6), notice);
  // The rest is one zlib stream that starts with the usual header (deflate, 32K window).
  EXPECT_EQ(sent[6], 0x78);
}

TEST(CDataQueueTest, SyncFlushesKeepOneStreamWithSyncPoints) {
  CDataQueue queue;
  ASSERT_TRUE(queue.EnableCompression(true));
  WriteAll(queue, SampleBytes(600, 1));
  const Bytes first = ReadAll(queue);
  WriteAll(queue, SampleBytes(600, 2));
  const Bytes second = ReadAll(queue);
  // Each flush ends on a sync point: an empty stored block 00 00 FF FF.
  const Bytes syncMark{0x00, 0x00, 0xFF, 0xFF};
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(Bytes(first.end() - 4, first.end()), syncMark);
  EXPECT_EQ(Bytes(second.end() - 4, second.end()), syncMark);
  // Only the first flush carries a zlib header.
  EXPECT_EQ(first[0], 0x78);
  EXPECT_NE(second[0], 0x78);
}

// Sends data through a compressing queue and receives it through a decompressing one, moving
// the bytes in uneven pieces and reading in between, as a connection does.
Bytes RoundTrip(bool syncFlush, const Bytes& data) {
  CDataQueue sender, receiver;
  sender.EnableCompression(syncFlush);
  receiver.EnableDecompression();
  Bytes received;
  std::size_t offset = 0;
  std::size_t piece = 1;
  while (offset < data.size()) {
    const std::size_t count = std::min(piece, data.size() - offset);
    EXPECT_TRUE(sender.Write(data.data() + offset, static_cast<std::uint32_t>(count)));
    offset += count;
    piece = piece * 3 + 7;
    if (piece > 70000) piece = 5;
    const Bytes wire = ReadAll(sender);
    // The wire delivers in pieces of at most 1000 bytes.
    for (std::size_t at = 0; at < wire.size(); at += 1000) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(1000, wire.size() - at));
      EXPECT_TRUE(receiver.Write(wire.data() + at, n));
    }
    const Bytes got = ReadAll(receiver);
    received.insert(received.end(), got.begin(), got.end());
    sender.Compact();
    receiver.Compact();
  }
  return received;
}

TEST(CDataQueueTest, CompressedSendAndReceiveRoundTrip) {
  const Bytes data = SampleBytes(400000);
  EXPECT_EQ(RoundTrip(false, data), data);
  EXPECT_EQ(RoundTrip(true, data), data);
}

TEST(CDataQueueTest, ReceiveSideInflatesWhatArrivedBeforeTheSwitch) {
  const Bytes data = SampleBytes(3000);
  const Bytes wire = Compressed(data);

  CDataQueue receiver;
  WriteAll(receiver, wire);
  ASSERT_TRUE(receiver.EnableDecompression());
  EXPECT_EQ(ReadAll(receiver), data);
}

TEST(CDataQueueTest, ReceiveSideWaitsWhileTheReaderIsBehindAndResumesWhenItAsks) {
  // Much data in few bytes: the inflated form passes level 3 long before the input is used up.
  const Bytes data(200000, 'z');
  const Bytes wire = Compressed(data);

  CDataQueue receiver;
  receiver.EnableDecompression();
  WriteAll(receiver, wire);
  EXPECT_GT(receiver.GetUnreadCount(), 0u) << "raw bytes wait while the reader is behind";
  EXPECT_EQ(receiver.GetFillLevel(), 3);

  // No more bytes arrive; draining the reader's side lets the rest through all the same.
  EXPECT_EQ(ReadAll(receiver), data);
  EXPECT_EQ(receiver.GetUnreadCount(), 0u);
}

TEST(CDataQueueTest, TruncatedCompressedInputWaitsForTheRest) {
  const Bytes data = SampleBytes(5000);
  const Bytes wire = Compressed(data);

  CDataQueue receiver;
  receiver.EnableDecompression();
  receiver.Write(wire.data(), static_cast<std::uint32_t>(wire.size() / 2));
  const Bytes part = ReadAll(receiver);
  EXPECT_LT(part.size(), data.size());
  receiver.Write(wire.data() + wire.size() / 2,
                 static_cast<std::uint32_t>(wire.size() - wire.size() / 2));
  Bytes all = part;
  const Bytes rest = ReadAll(receiver);
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, data);
}

// A reader that waits for the rest of a frame of 60,000 bytes looks at the part inflated so far
// without taking it; the rest arrives later and is inflated all the same, however much of the
// frame already waits.
TEST(CDataQueueTest, ReaderWaitingForTheRestOfALongFrameGetsIt) {
  const Bytes data = SampleBytes(60000);
  const Bytes wire = Compressed(data);

  CDataQueue receiver;
  receiver.EnableDecompression();
  receiver.Write(wire.data(), static_cast<std::uint32_t>(wire.size() / 2));
  const std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  ASSERT_TRUE(receiver.GetReadBlock(block, size));
  ASSERT_LT(size, data.size());
  receiver.CommitRead(0);
  receiver.Write(wire.data() + wire.size() / 2,
                 static_cast<std::uint32_t>(wire.size() - wire.size() / 2));
  ASSERT_TRUE(receiver.GetReadBlock(block, size));
  EXPECT_EQ(Bytes(block, block + size), data);
  receiver.CommitRead(size);
}

TEST(CDataQueueTest, CorruptCompressedInputThrowsTheDataErrorAndStaysFailed) {
  Bytes wire = Compressed(SampleBytes(2000));
  wire[0] = 0x00;  // not a zlib header

  CDataQueue receiver;
  receiver.EnableDecompression();
  try {
    receiver.Write(wire.data(), static_cast<std::uint32_t>(wire.size()));
    FAIL() << "corrupt input was accepted";
  } catch (const EBufferCompressException& e) {
    EXPECT_EQ(e.GetCode(), Z_DATA_ERROR);
    EXPECT_EQ(e.GetMessageText(), "Buffer compression failure (-3)");
  }
  // The stream is broken for good: later input fails the same way.
  const Bytes more = SampleBytes(10);
  EXPECT_THROW(receiver.Write(more.data(), 10), EBufferCompressException);
  const std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  EXPECT_THROW(receiver.GetReadBlock(block, size), EBufferCompressException);
}

TEST(CDataQueueTest, CorruptionInsideAStreamIsFound) {
  Bytes wire = Compressed(SampleBytes(20000));
  // Flip the bytes of the Adler-32 checksum at the end.
  for (std::size_t i = wire.size() - 4; i < wire.size(); ++i) wire[i] ^= 0xFF;
  CDataQueue receiver;
  receiver.EnableDecompression();
  EXPECT_THROW(
      {
        receiver.Write(wire.data(), static_cast<std::uint32_t>(wire.size()));
        ReadAll(receiver);
      },
      EBufferCompressException);
}

TEST(CDataQueueTest, SwitchingOnTwiceChangesNothing) {
  CDataQueue queue;
  ASSERT_TRUE(queue.EnableCompression(false));
  const CDataQueue* chained = queue.GetChainedQueue();
  ASSERT_TRUE(queue.EnableCompression(true));
  ASSERT_TRUE(queue.EnableDecompression());
  EXPECT_EQ(queue.GetChainedQueue(), chained);
  WriteAll(queue, SampleBytes(600));
  Bytes plain;
  EXPECT_EQ(InflateStreams(ReadAll(queue), plain), 1);  // still finishing each flush
  EXPECT_EQ(plain, SampleBytes(600));
}

}  // namespace
}  // namespace KORVAN::VCM
