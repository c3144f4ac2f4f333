/*
 * Runs the shared database stream contract over an in-memory store, once per reader shape, and
 * then checks how CDBReadStream and CDBWriteStream treat their peers. Where data is stored, it
 * goes in through a write stream, often by way of WriteInPieces, and the store's counters then
 * tell how often a peer was called, with what sizes, and which peers are still alive. The counters
 * belong to the store and add up over its life, so cases that compare counts start with a new
 * store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DBStreamContract.h"
#include "StreamTestSupport.h"
#include "streams/CDBReadStream.h"
#include "streams/CDBWriteStream.h"
#include "streams/StreamExceptions.h"
#include "support/CMemoryBinaryStore.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VFH {
namespace {

using Test::BinaryStoreUnderTest;
using Test::CBinaryStoreUnderTest;
using Test::DBStreamContractTest;
using VDB::Test::CMemoryBinaryStore;

// ---- the contract over the in-memory peers ----

class CMemoryStoreUnderTest : public CBinaryStoreUnderTest {
 public:
  explicit CMemoryStoreUnderTest(CMemoryBinaryStore::Options options) : m_store(options) {}

  std::unique_ptr<VDB::CBinWritePeer> NewWritePeer(std::uint32_t fileId, std::uint32_t streamId,
                                                   std::uint32_t revision) override {
    return m_store.NewWritePeer({fileId, streamId, revision});
  }
  // Empty because a closed writer needs no further step here: WriteInPieces followed by ReadBack
  // works on this store with no commit between them.
  void Commit() override {}
  std::unique_ptr<VDB::CBinReadPeer> NewReadPeer(std::uint32_t fileId, std::uint32_t streamId,
                                                 std::uint32_t revision) override {
    return m_store.NewReadPeer({fileId, streamId, revision});
  }

 private:
  CMemoryBinaryStore m_store;
};

// Readers that fill the buffer, and readers that stop at 500-byte pages and hand out
// 4000-byte chunks, as the native and the SQL fragment readers do.
template <std::uint32_t kPageSize, std::uint32_t kChunkSize>
std::unique_ptr<CBinaryStoreUnderTest> OpenMemoryStore(const std::filesystem::path&) {
  return std::make_unique<CMemoryStoreUnderTest>(
      CMemoryBinaryStore::Options{kPageSize, kChunkSize});
}

INSTANTIATE_TEST_SUITE_P(Memory, DBStreamContractTest,
                         ::testing::Values(BinaryStoreUnderTest{"Memory", &OpenMemoryStore<0, 0>},
                                           BinaryStoreUnderTest{"MemoryPagesAndChunks",
                                                                &OpenMemoryStore<500, 4000>}),
                         Test::DBStreamContractName);

// ---- what the streams ask of their peers ----

constexpr CMemoryBinaryStore::Key kKey{4, 5, 6};
constexpr StreamFlags kRaw = StreamFlag::kRawAccess;
constexpr StreamFlags kCompressed = StreamFlag::kRawAccess | StreamFlag::kCompressed;

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, while byte 256 is (1792
// + 1) & 0xFF = 1. A lost or swapped 256-byte stretch therefore shows up in a comparison.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// Writes the bytes in pieces through a write stream over the store and closes it.
void WriteInPieces(CMemoryBinaryStore& store, StreamFlags mode, const std::string& bytes,
                   std::size_t piece) {
  CDBWriteStream stream;
  // A failed ASSERT leaves only this helper, not the calling test, which goes on to its own
  // checks.
  ASSERT_TRUE(stream.Open(store.NewWritePeer(kKey), mode));
  // The piece size must not be zero, or the loop would never advance. The last piece is cut to
  // what is left: 50000 bytes in pieces of 333 end with one of 50.
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    stream.Write(bytes.data() + at, static_cast<std::uint32_t>(std::min(piece, bytes.size() - at)));
  // Close is what finishes the peer; without it the store would keep no revision.
  stream.Close();
}

// The mode has to match the one used for writing, since it decides whether the stored bytes are
// inflated.
std::string ReadBack(CMemoryBinaryStore& store, StreamFlags mode) {
  CDBReadStream stream;
  EXPECT_TRUE(stream.Open(store.NewReadPeer(kKey), mode));
  return TestSupport::ReadAll(stream, 4096);
}

TEST(DBStreamTest, ReadStreamAsksItsPeerForAtMost512Bytes) {
  for (const StreamFlags mode : {kRaw, kCompressed}) {
    CMemoryBinaryStore store;
    const std::string data = Pattern(100000);
    WriteInPieces(store, mode, data, 100000);
    EXPECT_EQ(ReadBack(store, mode), data);
    // Equality proves two things: no request was larger than the chunk, although ReadBack reads
    // 4096 bytes at a time, and at least one request used it in full. The next line pins the
    // constant itself.
    EXPECT_EQ(store.GetCounters().largestReadRequest, CDBReadStream::kPeerChunk);
    EXPECT_EQ(CDBReadStream::kPeerChunk, 512u);
  }
}

// Worked example for 100-byte pieces: 40 of them make 4000 bytes, still under 4096, so the 41st
// completes a block of 4100. Two such blocks take 8200 of the 10000 bytes, and Close sends the
// other 1800.
TEST(DBStreamTest, PeerGetsWholeBlocksOrDeflatedPiecesAndOneFinish) {
  const struct {
    const char* name;
    StreamFlags mode;
    std::size_t size;
    std::size_t piece;
    std::vector<std::uint32_t> writes;  // raw only: the Write sizes the peer sees
  } cases[] = {
      // A block goes out once it holds 4096 bytes or more; the rest at Close.
      {"raw in 100-byte pieces", kRaw, 10000, 100, {4100, 4100, 1800}},
      // The final flush hands its block over even when it is empty.
      {"raw in one piece", kRaw, 10000, 10000, {10000, 0}},
      // Closing stores a revision even with nothing written: the empty block goes out.
      {"raw nothing", kRaw, 0, 1, {0}},
      {"compressed", kCompressed, 50000, 333, {}},
      {"compressed nothing", kCompressed, 0, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMemoryBinaryStore store;
    WriteInPieces(store, c.mode, Pattern(c.size), c.piece);
    const auto& counters = store.GetCounters();
    EXPECT_EQ(counters.finishes, 1);
    EXPECT_EQ(counters.liveWriters, 0);
    ASSERT_NE(store.Find(kKey), nullptr);
    // Deflated sizes depend on zlib, so only their limits are checked: no piece is empty or larger
    // than the output area, and together they make up the stored revision. Even with no input
    // there must be a write, because an empty zlib stream still has a header and a trailer.
    if (c.mode & StreamFlag::kCompressed) {
      ASSERT_FALSE(counters.writeSizes.empty());
      std::uint32_t total = 0;
      for (const std::uint32_t size : counters.writeSizes) {
        EXPECT_LE(size, CDBWriteStream::kDeflateArea);
        EXPECT_GT(size, 0u);
        total += size;
      }
      EXPECT_EQ(total, store.Find(kKey)->size());
    } else {
      EXPECT_EQ(counters.writeSizes, c.writes);
    }
  }
}

TEST(DBStreamTest, PrepareIsCalledOnlyWithMode0x2000) {
  for (const StreamFlags extra : {StreamFlags{0}, StreamFlag::kPreparePeer}) {
    CMemoryBinaryStore store;
    WriteInPieces(store, kRaw | extra, "abc", 3);
    EXPECT_EQ(ReadBack(store, kRaw | extra), "abc");
    const int expected = extra ? 1 : 0;
    EXPECT_EQ(store.GetCounters().writerPrepares, expected);
    EXPECT_EQ(store.GetCounters().readerPrepares, expected);
  }
}

// Without a peer the calls fail in two ways: Read and GetChunk report that there is no data, while
// Rewind and Write throw. Callers that only read get no exception to warn them.
TEST(DBStreamTest, OpeningWithoutAPeerFailsAndTheStreamsStayUnusable) {
  CDBReadStream reader;
  EXPECT_FALSE(reader.Open(nullptr, kRaw));
  EXPECT_FALSE(reader.IsOpen());
  std::uint8_t buffer[16];
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 0u);
  const std::uint8_t* piece = nullptr;
  std::uint32_t length = 0;
  EXPECT_FALSE(reader.GetChunk(piece, length));
  try {
    reader.Rewind();
    ADD_FAILURE() << "Rewind without a peer succeeded";
  } catch (const EReadException& e) {
    EXPECT_EQ(e.GetMessageText(), "Failed to read from file '<not open>'");
  }

  CDBWriteStream writer;
  EXPECT_FALSE(writer.Open(nullptr, kRaw));
  EXPECT_FALSE(writer.IsOpen());
  EXPECT_THROW(writer.Write("x", 1), EWriteException);
}

TEST(DBStreamTest, WriteAfterCloseFailsForTheFileNameNotOpen) {
  for (const StreamFlags mode : {kRaw, kCompressed, StreamFlags{StreamFlag::kTextMode}}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    CMemoryBinaryStore store;
    CDBWriteStream stream;
    ASSERT_TRUE(stream.Open(store.NewWritePeer(kKey), mode));
    stream.SetEncodings(kEncodingUtf8, kEncodingUtf8);
    stream.Write("abc", 3);
    stream.Close();
    EXPECT_FALSE(stream.IsOpen());
    // A full block is the amount at which buffered data goes out to the peer, so this write cannot
    // simply rest in the buffer in any of the three modes.
    const std::string block(CWriteStream::kBlockSize, 'b');
    try {
      stream.Write(block.data(), static_cast<std::uint32_t>(block.size()));
      ADD_FAILURE() << "Write after Close succeeded";
    } catch (const EWriteException& e) {
      EXPECT_EQ(e.GetFileName(), "<not open>");
      EXPECT_EQ(e.GetMessageText(), "Failed to write to file '<not open>'");
    }
    // A second Close does nothing.
    stream.Close();
    EXPECT_EQ(store.GetCounters().finishes, 1);
  }
}

TEST(DBStreamTest, ReadersAreReleasedAtCloseReopenAndDestruction) {
  CMemoryBinaryStore store;
  WriteInPieces(store, kRaw, "data", 4);
  // Held by reference, so the checks below see the running totals: one release after Close, two
  // after the second of the back-to-back opens, three once the stream goes out of scope while
  // open.
  const auto& counters = store.GetCounters();
  {
    CDBReadStream stream;
    ASSERT_TRUE(stream.Open(store.NewReadPeer(kKey), kRaw));
    stream.Close();
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(counters.releases, 1);
    EXPECT_EQ(counters.liveReaders, 0);
    // Reading after Close gives nothing.
    std::uint8_t buffer[8];
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);

    ASSERT_TRUE(stream.Open(store.NewReadPeer(kKey), kRaw));
    ASSERT_TRUE(stream.Open(store.NewReadPeer(kKey), kRaw));  // the first reader goes
    EXPECT_EQ(counters.releases, 2);
    EXPECT_EQ(counters.liveReaders, 1);
  }
  EXPECT_EQ(counters.releases, 3);
  EXPECT_EQ(counters.liveReaders, 0);
}

TEST(DBStreamTest, WriterDroppedUnfinishedStoresNothing) {
  const struct {
    const char* name;
    bool reopen;  // else the stream is destroyed
  } cases[] = {{"destroyed", false}, {"opened again", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMemoryBinaryStore store;
    const std::string data = Pattern(10000);  // blocks were flushed before the writer goes
    {
      CDBWriteStream stream;
      ASSERT_TRUE(stream.Open(store.NewWritePeer(kKey), kRaw));
      stream.Write(data.data(), static_cast<std::uint32_t>(data.size()));
      if (c.reopen) {
        // The second writer has another key and is never closed either. One live writer shows that
        // the first was dropped at Open, and the zero revision count below covers both keys.
        ASSERT_TRUE(stream.Open(store.NewWritePeer({9, 9, 9}), kRaw));
        EXPECT_EQ(store.GetCounters().liveWriters, 1);
      }
    }
    EXPECT_EQ(store.GetCounters().liveWriters, 0);
    EXPECT_EQ(store.GetCounters().finishes, 0);
    EXPECT_EQ(store.GetRevisionCount(), 0u);
  }
}

TEST(DBStreamTest, ChunksAreHashedWhileHashingIsOn) {
  // Page size 0 and chunk size 1000, so 2500 bytes come out as chunks of 1000, 1000 and 500.
  CMemoryBinaryStore store({0, 1000});
  const std::string data = Pattern(2500);
  WriteInPieces(store, kRaw, data, 2500);
  CDBReadStream stream;
  ASSERT_TRUE(stream.Open(store.NewReadPeer(kKey), kRaw));
  stream.SetHashOn(true);
  const std::uint8_t* piece = nullptr;
  std::uint32_t length = 0;
  std::vector<std::uint32_t> lengths;
  while (stream.GetChunk(piece, length)) lengths.push_back(length);
  stream.Close();
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{1000, 1000, 500}));
  // No Read call was made, so the digest comes from the chunks alone. It can still be fetched
  // after Close.
  EXPECT_EQ(stream.FinishHash(), TestSupport::Sha1(data));
}

}  // namespace
}  // namespace KORVAN::VFH
