/*
 * Checks the process-wide pools of deflate and inflate contexts: how many entries they keep, which
 * entry is handed out next, that threads can share them, and that a used context starts its next
 * stream clean. Two adapter types give both pools the same static interface, so the typed tests
 * run once for each pool. The later tests feed real data to the contexts, first on entries taken
 * directly, then through database streams over an in-memory store. The counts are global state, so
 * the exact numbers expected here hold only while nothing else in the process uses the pools.
 */
#include "streams/CompressionPools.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "StreamTestSupport.h"
#include "streams/CDBReadStream.h"
#include "streams/CDBWriteStream.h"
#include "support/CMemoryBinaryStore.h"

namespace KORVAN::VFH {
namespace {

using VDB::Test::CMemoryBinaryStore;

// The two pools differ only in their context; every test runs over both.
struct InflatePool {
  using Entry = TInflaterEntry;
  static Entry* Acquire() { return AcquireInflater(); }
  static void Release(Entry* entry) { ReleaseInflater(entry); }
  static void Free() { FreeInflaterPool(); }
  static std::size_t Count() { return GetInflaterPoolCount(); }
  // Sets the context up, as its first use does.
  static void SetUp(Entry& entry) { entry.context.SetInput(nullptr, 0); }
};

struct DeflatePool {
  using Entry = TDeflaterEntry;
  static Entry* Acquire() { return AcquireDeflater(); }
  static void Release(Entry* entry) { ReleaseDeflater(entry); }
  static void Free() { FreeDeflaterPool(); }
  static std::size_t Count() { return GetDeflaterPoolCount(); }
  // A deflate call with no input, not marked as the last, is enough to initialise the context. The
  // sink drops whatever comes out, as only the context's state matters here.
  static void SetUp(Entry& entry) {
    VCM::CByteBuffer area;
    entry.context.Deflate(nullptr, 0, false, area, 256, [](const std::uint8_t*, std::uint32_t) {});
  }
};

// The pools are process-wide: each test starts and ends with them empty.
class PooledContextTest : public ::testing::Test {
 protected:
  void SetUp() override { FreeBoth(); }
  void TearDown() override { FreeBoth(); }
  static void FreeBoth() {
    FreeDeflaterPool();
    FreeInflaterPool();
  }
};

template <typename Pool>
class CompressionPoolTest : public PooledContextTest {};

using PoolKinds = ::testing::Types<InflatePool, DeflatePool>;
TYPED_TEST_SUITE(CompressionPoolTest, PoolKinds);

// Twenty entries are out at the same time, so the pool has to serve more than it can later keep,
// and its count stays 0 until the releases begin.
TYPED_TEST(CompressionPoolTest, KeepsAtMostSixteenSetUpContextsUntilFreed) {
  using Pool = TypeParam;
  std::vector<typename Pool::Entry*> entries;
  for (int i = 0; i < 20; ++i) {
    entries.push_back(Pool::Acquire());
    Pool::SetUp(*entries.back());
  }
  EXPECT_EQ(Pool::Count(), 0u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Pool::Release(entries[i]);
    // The count follows the releases up to the limit: i = 15 gives 16, and i = 16 to 19 still give
    // 16, so the last four entries are not kept.
    EXPECT_EQ(Pool::Count(), std::min<std::size_t>(i + 1, kMaxPooledContexts));
  }
  EXPECT_EQ(kMaxPooledContexts, 16u);
  Pool::Free();
  EXPECT_EQ(Pool::Count(), 0u);
  // The pool works on after being freed.
  auto* entry = Pool::Acquire();
  Pool::SetUp(*entry);
  Pool::Release(entry);
  EXPECT_EQ(Pool::Count(), 1u);
}

// An unused context leaves the count at 0 on release, which is why the other tests call SetUp
// before they expect a release to count.
TYPED_TEST(CompressionPoolTest, ContextNeverSetUpIsNotKept) {
  using Pool = TypeParam;
  Pool::Release(Pool::Acquire());
  EXPECT_EQ(Pool::Count(), 0u);
}

TYPED_TEST(CompressionPoolTest, AcquireTakesTheEntryReleasedLast) {
  using Pool = TypeParam;
  auto* first = Pool::Acquire();
  auto* second = Pool::Acquire();
  Pool::SetUp(*first);
  Pool::SetUp(*second);
  Pool::Release(first);
  Pool::Release(second);
  EXPECT_EQ(Pool::Count(), 2u);
  // The pool is last in, first out: second went back after first, so it comes out before it. Its
  // list links must be null once it has left the pool, while its context stays initialised for
  // reuse.
  auto* again = Pool::Acquire();
  EXPECT_EQ(again, second);
  EXPECT_EQ(again->next, nullptr);
  EXPECT_EQ(again->previous, nullptr);
  EXPECT_TRUE(again->context.IsInitialised());
  EXPECT_EQ(Pool::Acquire(), first);
  EXPECT_EQ(Pool::Count(), 0u);
  // Entries in use are not in the pool, so both go back for TearDown to free them with the rest.
  Pool::Release(first);
  Pool::Release(second);
}

// Each thread holds two set-up entries at once, so even threads that happen to run one after
// another leave at least two in the pool. With four threads no more than eight are out together.
TYPED_TEST(CompressionPoolTest, ThreadsShareThePoolWithoutExceedingIt) {
  using Pool = TypeParam;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        auto* a = Pool::Acquire();
        auto* b = Pool::Acquire();
        Pool::SetUp(*a);
        Pool::SetUp(*b);
        Pool::Release(a);
        Pool::Release(b);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(Pool::Count(), 2u);
  EXPECT_LE(Pool::Count(), kMaxPooledContexts);
}

// Compresses in one zlib call, as a reference that does not depend on the pooled contexts.
// compressBound gives the worst-case size, and length goes in as the room available and comes out
// as the bytes used.
std::string Compress(const std::string& text, int level) {
  std::string out(compressBound(static_cast<uLong>(text.size())), '\0');
  uLongf length = static_cast<uLongf>(out.size());
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                      reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                      level),
            Z_OK);
  out.resize(length);
  return out;
}

TEST_F(PooledContextTest, ReleasedInflaterStartsTheNextStreamAfresh) {
  const std::string first = Compress(std::string(5000, 'a'), 3);
  const std::string second = Compress("the next stream", 3);
  TInflaterEntry* entry = AcquireInflater();
  std::string out(100, '\0');
  // Half of a stream is inflated, then the entry goes back.
  entry->context.SetInput(reinterpret_cast<const std::uint8_t*>(first.data()),
                          static_cast<std::uint32_t>(first.size() / 2));
  entry->context.Inflate(reinterpret_cast<std::uint8_t*>(out.data()), 100);
  ReleaseInflater(entry);
  // The test means something only if the same entry comes back, since a new one would start clean
  // anyway. It also makes the entry pointer usable again after its release.
  ASSERT_EQ(AcquireInflater(), entry);
  entry->context.SetInput(reinterpret_cast<const std::uint8_t*>(second.data()),
                          static_cast<std::uint32_t>(second.size()));
  const std::uint32_t n = entry->context.Inflate(reinterpret_cast<std::uint8_t*>(out.data()), 100);
  EXPECT_TRUE(entry->context.IsAtEnd());
  EXPECT_EQ(out.substr(0, n), "the next stream");
  ReleaseInflater(entry);
}

TEST_F(PooledContextTest, ReleasedDeflaterStartsTheNextStreamAfreshAtLevelThree) {
  const std::string text = std::string(3000, 'q') + "end";
  TDeflaterEntry* entry = AcquireDeflater();
  VCM::CByteBuffer area;
  std::string produced;
  auto sink = [&](const std::uint8_t* bytes, std::uint32_t count) {
    produced.append(reinterpret_cast<const char*>(bytes), count);
  };
  // Only 1000 of the 3003 bytes go in and the stream is left unfinished, so the context goes back
  // in the middle of its work.
  entry->context.Deflate(reinterpret_cast<const std::uint8_t*>(text.data()), 1000, false, area, 256,
                         sink);
  ReleaseDeflater(entry);
  ASSERT_EQ(AcquireDeflater(), entry);
  produced.clear();
  entry->context.Deflate(reinterpret_cast<const std::uint8_t*>(text.data()),
                         static_cast<std::uint32_t>(text.size()), true, area, 256, sink);
  // Equal bytes show two things at once: nothing of the abandoned stream is left, and the context
  // compresses at kRevisionDeflateLevel.
  EXPECT_EQ(produced, Compress(text, kRevisionDeflateLevel));
  ReleaseDeflater(entry);
}

TEST_F(PooledContextTest, DatabaseStreamsTakeTheirContextsFromThePoolsAndGiveThemBack) {
  CMemoryBinaryStore store;
  constexpr CMemoryBinaryStore::Key kKey{1, 2, 3};
  constexpr StreamFlags kCompressed = StreamFlag::kRawAccess | StreamFlag::kCompressed;
  // The second round starts with one entry in each pool, so the counts of 0 after Open show that
  // the streams take the pooled entry, and the counts of 1 at the end that they return it.
  for (int round = 0; round < 2; ++round) {
    {
      CDBWriteStream writer;
      ASSERT_TRUE(writer.Open(store.NewWritePeer(kKey), kCompressed));
      EXPECT_EQ(GetDeflaterPoolCount(), 0u);
      writer.Write("pooled", 6);
      writer.Close();
      // The deflater stays with the stream until it goes.
      EXPECT_EQ(GetDeflaterPoolCount(), 0u);
    }
    EXPECT_EQ(GetDeflaterPoolCount(), 1u);
    {
      CDBReadStream reader;
      ASSERT_TRUE(reader.Open(store.NewReadPeer(kKey), kCompressed));
      EXPECT_EQ(GetInflaterPoolCount(), 0u);
      EXPECT_EQ(TestSupport::ReadAll(reader), "pooled");
      reader.Close();
      EXPECT_EQ(GetInflaterPoolCount(), 0u);
    }
    EXPECT_EQ(GetInflaterPoolCount(), 1u);
  }
  // A stream opened without compression holds no context.
  CDBReadStream raw;
  ASSERT_TRUE(raw.Open(store.NewReadPeer(kKey), StreamFlag::kRawAccess));
  EXPECT_EQ(GetInflaterPoolCount(), 1u);
}

}  // namespace
}  // namespace KORVAN::VFH
