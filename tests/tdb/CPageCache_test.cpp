#include "tdb/CPageCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include "support/CManualClock.h"
#include "tdb/CPageRef.h"
#include "tdb/EDatabaseError.h"
#include "tdb/EngineTestSupport.h"
#include "tdb/PageCacheFakes.h"

namespace KORVAN::TDB {
namespace {

using Fakes::ErrorCodeOf;

using Fakes::CFakePosition;
using Fakes::CFakeStore;
using Fakes::CFakeTransaction;
using Fakes::MakePage;

class PageCacheTest : public ::testing::Test {
 protected:
  PageCacheTest() : pool([] { return 0; }), cache(store, clock, pool) {}
  ~PageCacheTest() override { cache.CheckInvariants(); }

  // Blocks until a thread waits for the write lock of `page`.
  void AwaitWaiter(std::uint32_t page) {
    while (cache.GetWaiterCount(page) == 0) std::this_thread::yield();
  }

  KORVAN::Test::CManualClock clock;
  CFakeStore store;
  CPagePool pool;
  CPageCache cache;
};

// A page of the kind `flags` with `used` bytes in use whose body is the given entries, each a
// key length and a length word (leaf) or a separator key length (index, after child 0); the
// rest of each entry is filler. The CRC is stamped.
Fakes::TPageImage Entries(std::uint16_t flags, std::uint16_t used,
                          std::initializer_list<std::pair<std::uint8_t, std::uint16_t>> entries) {
  Fakes::TPageImage page = MakePage(used, 0x4);
  Store16BE(page.data() + kPageFlagsOffset, flags);
  const bool leaf = (flags & kPageFlagLeaf) != 0;
  std::size_t at = leaf ? kPageHeaderSize : kFirstSeparatorOffset;
  for (const auto& [k, word] : entries) {
    page[at] = k;
    if (leaf) {
      Store16BE(page.data() + at + 1 + k, word);
      at += k + 3u + (word & kEntryLengthMask);
    } else {
      at += k + 1u + kChildSize;
    }
  }
  Store32BE(page.data(), ComputePageCrc(page.data(), used));
  return page;
}

TEST_F(PageCacheTest, ReadChecksHeaderAndCrc) {
  struct Case {
    const char* what;
    Fakes::TPageImage page;
    std::int32_t code;
  } cases[] = {
      {"used 19", MakePage(19, 0x1), 1009},
      {"used 4097", MakePage(4097, 0x1), 1009},
      {"bitset page, any used", MakePage(19, 0x8, 0x5a, 4096), 0},
      {"CRC over the used part", MakePage(100, 0x1), 0},
      {"CRC over the whole page", MakePage(100, 0x1, 0x5a, 4096), 0},
      {"zero page beyond the end", Fakes::TPageImage{}, 1009},
      // The entries must fill the body up to the used length: every reader walks them so.
      {"leaf entries filling the body", Entries(0x1, 100, {{5, 72}}), 0},
      {"leaf entry running past used", Entries(0x1, 100, {{5, 73}}), 1026},
      {"leaf entry cut in its key", Entries(0x1, 100, {{5, 40}, {60, 0}}), 1026},
      {"long entry of 4 bytes", Entries(0x3, 100, {{5, 0x8004}, {5, 60}}), 0},
      {"long entry of 5 bytes", Entries(0x3, 100, {{5, 0x8005}, {5, 59}}), 1026},
      {"index separators filling the body", Entries(0x2, 100, {{71, 0}}), 0},
      {"index separator past used", Entries(0x2, 100, {{72, 0}}), 1026},
      {"index page shorter than its child", MakePage(22, 0x0), 1026},
      {"continuation page of raw bytes", MakePage(100, 0x4), 0},
  };
  std::uint32_t number = 10;
  for (Case& c : cases) {
    store.pages[number] = c.page;
    const auto fetch = [&] { cache.Unpin(cache.FetchPage(number, nullptr, false, false)); };
    EXPECT_EQ(ErrorCodeOf(fetch), c.code) << c.what;
    ++number;
  }
  auto bad = MakePage(100, 0x1);
  bad[50] ^= 1;
  store.pages[number] = bad;
  EXPECT_EQ(ErrorCodeOf([&] { cache.FetchPage(number, nullptr, false, false); }), 1010);
  // A failed fetch leaves no version behind: the next one reads the file again.
  const int reads = store.reads;
  EXPECT_EQ(ErrorCodeOf([&] { cache.FetchPage(number, nullptr, false, false); }), 1010);
  EXPECT_EQ(store.reads, reads + 1);
  // A sound page is read once and then served from the cache.
  store.pages[3] = MakePage(100, 0x1);
  cache.Unpin(cache.FetchPage(3, nullptr, false, false));
  const int after = store.reads;
  cache.Unpin(cache.FetchPage(3, nullptr, false, false));
  EXPECT_EQ(store.reads, after);
}

// A write request whose page cannot be read leaves the transaction holding nothing of it, so
// the commit never fetches that page; a page the transaction changed before stays held.
TEST_F(PageCacheTest, FailedWriteFetchDropsTheTransactionsHold) {
  auto bad = MakePage(100, 0x1);
  bad[50] ^= 1;
  store.pages[6] = bad;
  store.pages[7] = MakePage(100, 0x1);
  CFakeTransaction transaction(cache);
  CFakePosition position(&transaction, "files");
  CCachePage* changed = cache.GetPage(&position, 7, true);
  changed->dirty = true;
  cache.Unpin(changed);
  cache.ReleaseLock(7);
  EXPECT_EQ(ErrorCodeOf([&] { cache.GetPage(&position, 6, true); }), 1010);
  EXPECT_EQ(transaction.pageLocks, (std::set<std::uint32_t>{7}));
  EXPECT_EQ(cache.GetLockCount(6), 0u);
  EXPECT_EQ(cache.GetLockCount(7), 1u);
  transaction.Commit();
  EXPECT_EQ(cache.GetLockCount(7), 0u);
}

// A second thread asking for a page that the first is still reading waits for that read and
// shares its outcome: the loaded buffer, or 1073 when the read failed. Also in the cache of a
// database opened for reading only, where readers hold their pages without lock entries.
TEST_F(PageCacheTest, ConcurrentReadersShareOneRead) {
  for (const bool readersOnly : {false, true}) {
    SCOPED_TRACE(readersOnly ? "readers only" : "readers and writers");
    CPageCache subject(store, clock, pool);
    if (readersOnly) subject.ServeReadersOnly();
    for (const bool sound : {true, false}) {
      const std::uint32_t number = sound ? 20 : 21;
      store.pages[number] = MakePage(sound ? 100 : 19, 0x1);
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      std::atomic<bool> reading{false};
      store.onRead = [&](std::uint32_t) {
        reading = true;
        released.wait();
      };
      CCachePage* first = nullptr;
      std::int32_t firstCode = 0;
      std::thread loader([&] {
        firstCode = ErrorCodeOf([&] { first = subject.GetPage(nullptr, number, false); });
      });
      while (!reading) std::this_thread::yield();
      store.onRead = nullptr;
      CCachePage* second = nullptr;
      std::int32_t secondCode = 0;
      std::thread waiter([&] {
        secondCode = ErrorCodeOf([&] { second = subject.GetPage(nullptr, number, false); });
      });
      while (subject.GetReadWaiterCount(number) == 0) std::this_thread::yield();
      release.set_value();
      loader.join();
      waiter.join();
      EXPECT_EQ(store.reads, 1);  // the waiter never reads itself
      if (sound) {
        EXPECT_EQ(firstCode, 0);
        EXPECT_EQ(secondCode, 0);
        EXPECT_EQ(first, second);
        subject.Unpin(first);
        subject.Unpin(second);
        subject.ReleaseInterest(number);
        subject.ReleaseInterest(number);
      } else {
        EXPECT_EQ(firstCode, 1009);
        EXPECT_EQ(secondCode, 1073);
        // The failed read left nothing behind: the next fetch reads the file again.
        EXPECT_EQ(ErrorCodeOf([&] { subject.FetchPage(number, nullptr, false, false); }), 1009);
        EXPECT_EQ(store.reads, 2);
      }
      store.reads = 0;
    }
    subject.CheckInvariants();
  }
}

TEST_F(PageCacheTest, PrintedPageErrorsNameTheFileAndPage) {
  store.pages[5] = MakePage(19, 0x1);
  store.pages[6] = MakePage(40, 0x1);
  store.pages[6][30] ^= 1;
  const struct {
    std::uint32_t page;
    const char* text;
  } cases[] = {
      {5, "[TDB1009] Invalid database page header detected (db.tdf:page 5)"},
      {6, "[TDB1010] Invalid CRC for database page (db.tdf:page 6)"},
  };
  for (const auto& c : cases) {
    try {
      cache.FetchPage(c.page, nullptr, false, false);
      ADD_FAILURE() << c.page;
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(error.GetMessageText(), c.text);
    }
  }
}

TEST_F(PageCacheTest, PositionsOfOneTransactionShareTheLockOthersWait) {
  store.pages[4] = MakePage(20, 0x3);
  CFakeTransaction transaction(cache);
  CFakePosition first(&transaction, "files");
  CFakePosition second(&transaction, "files");
  CCachePage* firstBuffer = cache.GetPage(&first, 4, true);
  cache.Unpin(cache.GetPage(&first, 4, true));
  EXPECT_EQ(cache.GetLockCount(4), 3u);  // 1 for the transaction, 2 for the position
  // Another position of the same transaction is granted the page at once, in the same write
  // version.
  CCachePage* secondBuffer = cache.GetPage(&second, 4, true);
  EXPECT_EQ(secondBuffer, firstBuffer);
  EXPECT_EQ(cache.GetLockCount(4), 4u);

  // Another transaction still waits for it, until its wait times out.
  CFakeTransaction other(cache);
  CFakePosition otherPosition(&other, "files");
  std::int32_t code = 0;
  std::thread waiter(
      [&] { code = ErrorCodeOf([&] { cache.GetPage(&otherPosition, 4, true); }); });
  AwaitWaiter(4);
  clock.Advance(CPageCache::kWriteLockTimeoutMilliseconds);
  waiter.join();
  EXPECT_EQ(code, 1000);

  cache.Unpin(secondBuffer);
  cache.Unpin(firstBuffer);
  for (std::uint32_t held = 3; held >= 1; --held) {
    cache.ReleaseLock(4);
    EXPECT_EQ(cache.GetLockCount(4), held);
  }
  transaction.Commit();
  EXPECT_EQ(cache.GetLockCount(4), 0u);
}

TEST_F(PageCacheTest, CrossingRequestsRaiseDeadlockAtOnce) {
  store.pages[4] = MakePage(20, 0x3);
  store.pages[5] = MakePage(20, 0x3);
  CFakeTransaction one(cache);
  CFakeTransaction two(cache);
  CFakePosition onePosition(&one, "a");
  CFakePosition twoPosition(&two, "b");
  // Changed pages: an unchanged write version could be handed back early.
  for (auto [position, page] : {std::pair{&onePosition, 4u}, std::pair{&twoPosition, 5u}}) {
    CCachePage* buffer = cache.GetPage(position, page, true);
    buffer->dirty = true;
    cache.Unpin(buffer);
  }

  std::thread waiter([&] { cache.Unpin(cache.GetPage(&onePosition, 5, true)); });
  AwaitWaiter(5);
  EXPECT_EQ(one.GetWaitingFor(), &two);
  const std::int64_t before = clock.MonotonicMilliseconds();
  try {
    cache.GetPage(&twoPosition, 4, true);
    ADD_FAILURE() << "no deadlock";
  } catch (const EDeadlock& error) {
    EXPECT_EQ(error.GetMessageText(), "[TDB1095] Locking deadlock encountered (db.tdf:b)");
  }
  EXPECT_EQ(clock.MonotonicMilliseconds(), before);  // at once, no wait
  // The loser gives up its page; the waiter is woken and granted it.
  two.ReleasePageLock(5);
  waiter.join();
  EXPECT_EQ(one.GetWaitingFor(), nullptr);
  EXPECT_TRUE(one.pageLocks.count(5));
  one.Commit();
}

TEST_F(PageCacheTest, HeldLockTimesOutAfterSixtySeconds) {
  store.pages[4] = MakePage(20, 0x3);
  CFakeTransaction holder(cache);
  CFakeTransaction requester(cache);
  CFakePosition holderPosition(&holder, "a");
  CFakePosition requesterPosition(&requester, "b");
  CCachePage* held = cache.GetPage(&holderPosition, 4, true);
  held->dirty = true;
  cache.Unpin(held);

  std::int32_t code = 0;
  std::thread waiter(
      [&] { code = ErrorCodeOf([&] { cache.GetPage(&requesterPosition, 4, true); }); });
  AwaitWaiter(4);
  clock.Advance(59999);
  EXPECT_EQ(cache.GetWaiterCount(4), 1);  // still waiting one millisecond short
  clock.Advance(1);
  waiter.join();
  EXPECT_EQ(code, 1000);
  EXPECT_EQ(requester.GetWaitingFor(), nullptr);
  EXPECT_EQ(cache.GetWaiterCount(4), 0);
  EXPECT_EQ(cache.GetLockCount(4), 2u);  // the holder keeps its lock
  holder.Commit();
}

TEST_F(PageCacheTest, ReaderWithoutTransactionSeesCommittedVersion) {
  store.pages[6] = MakePage(100, 0x1, 0x11);
  CFakeTransaction writer(cache);
  CFakePosition position(&writer, "t");
  CCachePage* write = cache.GetPage(&position, 6, true);
  write->data[50] = 0x22;
  write->dirty = true;

  CCachePage* read = cache.GetPage(nullptr, 6, false);
  EXPECT_NE(read, write);
  EXPECT_EQ(read->data[50], 0x11);
  // The writing transaction reads its own version.
  CCachePage* own = cache.FetchPage(6, &writer, false, false);
  EXPECT_EQ(own, write);
  cache.Unpin(own);
  cache.Unpin(write);
  cache.ReleaseLock(6);

  // Commit while the old version is still pinned: the reader keeps it, later readers get the
  // new one.
  writer.Commit();
  EXPECT_EQ(read->data[50], 0x11);
  EXPECT_TRUE(read->superseded);
  CCachePage* after = cache.GetPage(nullptr, 6, false);
  EXPECT_EQ(after->data[50], 0x22);
  cache.Unpin(after);
  cache.Unpin(read);
  cache.ReleaseInterest(6);
  cache.ReleaseInterest(6);
}

TEST_F(PageCacheTest, EvictedWriteVersionLivesInThePreImageFile) {
  store.preImageFile = true;
  store.pages[6] = MakePage(100, 0x1, 0x11);
  for (std::uint32_t page = 100; page < 140; ++page) store.pages[page] = MakePage(20, 0x1);
  CFakeTransaction writer(cache);
  CFakePosition position(&writer, "t");
  CCachePage* write = cache.GetPage(&position, 6, true);
  write->data[50] = 0x22;
  write->dirty = true;
  cache.Unpin(write);
  cache.ReleaseLock(6);
  // Trimming to nothing pushes the dirty write version out to the pre-image file.
  cache.Trim(0, true);
  EXPECT_NE(cache.GetPreImageSlot(6), 0u);
  EXPECT_EQ(cache.GetVersionCount(), 0u);

  CCachePage* read = cache.GetPage(nullptr, 6, false);
  EXPECT_EQ(read->data[50], 0x11);
  cache.Unpin(read);
  cache.ReleaseInterest(6);
  CCachePage* own = cache.FetchPage(6, &writer, false, false);
  EXPECT_EQ(own->data[50], 0x22);
  EXPECT_TRUE(own->writeCopy);
  cache.Unpin(own);
  writer.ReleasePageLock(6);
}

// A commit whose write version lives only in the pre-image file (its buffer was given back)
// leaves no older committed version behind: the page's new image is in the file, and a read
// version kept from before would show the old one to every later reader, and be the base of
// the next transaction's change.
TEST_F(PageCacheTest, CommitOfAGivenBackWriteVersionLeavesNoOlderReadVersion) {
  store.preImageFile = true;
  store.pages[6] = MakePage(100, 0x1, 0x11);
  // A reader holds the committed version while the transaction changes the page.
  CCachePage* read = cache.GetPage(nullptr, 6, false);
  CFakeTransaction writer(cache);
  CFakePosition position(&writer, "t");
  CCachePage* write = cache.GetPage(&position, 6, true);
  ASSERT_NE(read, write);
  write->data[50] = 0x22;
  write->dirty = true;
  cache.Unpin(write);
  cache.ReleaseLock(6);
  cache.Trim(0, true);  // the write version goes to the pre-image file
  ASSERT_NE(cache.GetPreImageSlot(6), 0u);
  cache.Unpin(read);
  cache.ReleaseInterest(6);

  // The commit writes the new image into the file and ends the hold.
  store.pages[6] = MakePage(100, 0x1, 0x22);
  writer.Commit();
  CCachePage* after = cache.GetPage(nullptr, 6, false);
  EXPECT_EQ(after->data[50], 0x22);
  cache.Unpin(after);
  cache.ReleaseInterest(6);
  // Nor does the next writer start from the old image.
  CFakeTransaction next(cache);
  CFakePosition nextPosition(&next, "t");
  CCachePage* nextWrite = cache.GetPage(&nextPosition, 6, true);
  EXPECT_EQ(nextWrite->data[50], 0x22);
  cache.Unpin(nextWrite);
  cache.ReleaseLock(6);
  next.ReleasePageLock(6);
}

TEST_F(PageCacheTest, TrimGivesBackAtMostEightPagesAtATime) {
  // All pinned at once, so every page gets a buffer of its own.
  std::vector<CCachePage*> pinned;
  for (std::uint32_t page = 30; page < 50; ++page) {
    store.pages[page] = MakePage(20, 0x1);
    pinned.push_back(cache.FetchPage(page, nullptr, false, false));
  }
  for (CCachePage* buffer : pinned) cache.Unpin(buffer);
  ASSERT_EQ(cache.GetVersionCount(), 20u);
  const std::uint32_t freeBefore = pool.GetFreeCount();
  cache.Trim(5, true);
  EXPECT_EQ(cache.GetVersionCount(), 12u);
  EXPECT_EQ(pool.GetFreeCount(), freeBefore + 8);
  cache.Trim(5, true);
  EXPECT_EQ(cache.GetVersionCount(), 5u);
  cache.Trim(5, true);
  EXPECT_EQ(cache.GetVersionCount(), 5u);
}

// A walk over a hundred pages finds at least half of them again the second time (a new buffer
// is the first one reused, so every other page of a walk gives way), while what the cache keeps
// does not grow with the number of pages it has seen.
TEST_F(PageCacheTest, ASecondWalkFindsHalfOfAHundredPagesAndTheCacheStaysBounded) {
  const auto walk = [&](std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t page = first; page < first + count; ++page) {
      if (store.pages.find(page) == store.pages.end()) store.pages[page] = MakePage(20, 0x1);
      cache.Unpin(cache.FetchPage(page, nullptr, false, false));
    }
  };
  walk(10, 100);
  const int reads = store.reads;
  walk(10, 100);
  EXPECT_LE(store.reads - reads, 50);

  walk(1000, 2000);
  const std::size_t kept = cache.GetVersionCount();
  walk(5000, 4000);
  EXPECT_EQ(cache.GetVersionCount(), kept);
  EXPECT_LT(kept, 2000u);
}

// Replacement looks at a few buffers whatever the cache holds, also where a cache of hundreds
// of buffers holds hundreds that came in lately (which a replacement must pass over) and pages
// read again and again among them; and a page it reused stays until kAgeTicks further reuses.
TEST_F(PageCacheTest, ReplacementLooksAtAFewBuffersHoweverManyTheCacheHolds) {
  constexpr std::uint32_t kHot = 5;
  const auto read = [&](std::uint32_t page) {
    if (store.pages.find(page) == store.pages.end()) store.pages[page] = MakePage(20, 0x1);
    cache.Unpin(cache.FetchPage(page, nullptr, false, false));
  };
  for (std::uint32_t page = 10; page < 6010; ++page) {
    read(page);
    if (page % 7 == 0) read(page % kHot + 1);
  }
  ASSERT_GT(cache.GetVersionCount(), static_cast<std::size_t>(CPageCache::kAgeTicks));
  EXPECT_LE(cache.GetMostExaminedPerTake(), 4u);

  // Each page of a walk over fresh pages comes into a reused buffer or a new one from the pool;
  // every page of the last kAgeTicks / 2 that came into a reused buffer is still there.
  const std::uint32_t madeBefore = pool.GetBuffersMade();
  std::vector<std::uint32_t> walked;
  for (std::uint32_t page = 10000; page < 10000 + CPageCache::kAgeTicks / 2; ++page) {
    read(page);
    walked.push_back(page);
  }
  const int reads = store.reads;
  for (const std::uint32_t page : walked) read(page);
  const std::uint32_t fresh = pool.GetBuffersMade() - madeBefore;
  EXPECT_LE(store.reads - reads, static_cast<int>(fresh));
  EXPECT_LE(cache.GetMostExaminedPerTake(), 4u);
}

// The window a cache is given is what it keeps of a walk: a walk over more pages than the
// default window keeps finds none of them again the second time, a wider window finds every one
// with the bytes the file holds, and what a cache keeps stays near its window however many pages
// it has seen.
TEST_F(PageCacheTest, AWiderWindowKeepsAWalkItComesBackToAndStaysBounded) {
  struct Case {
    std::uint32_t window;
    int mostRereads;  // of the second walk over 800 pages
    int leastRereads;
  } cases[] = {
      {CPageCache::kAgeTicks, 800, 700},
      {1024, 0, 0},
  };
  std::uint32_t first = 10;
  for (const Case& c : cases) {
    CPagePool casePool([] { return 0; });
    CPageCache wide(store, clock, casePool);
    wide.SetAgeTicks(c.window);
    const auto walk = [&](std::uint32_t from, std::uint32_t count) {
      for (std::uint32_t page = from; page < from + count; ++page) {
        if (store.pages.find(page) == store.pages.end()) {
          store.pages[page] = MakePage(20, 0x1, static_cast<std::uint8_t>(page));
        }
        CCachePage* buffer = wide.FetchPage(page, nullptr, false, false);
        EXPECT_EQ(std::memcmp(buffer->data, store.pages[page].data(), kPageSize), 0) << page;
        wide.Unpin(buffer);
      }
    };
    walk(first, 800);
    const int reads = store.reads;
    walk(first, 800);
    EXPECT_LE(store.reads - reads, c.mostRereads) << c.window;
    EXPECT_GE(store.reads - reads, c.leastRereads) << c.window;

    walk(first + 2000, 3 * c.window);
    const std::size_t kept = wide.GetVersionCount();
    walk(first + 2000 + 3 * c.window, 3 * c.window);
    EXPECT_EQ(wide.GetVersionCount(), kept) << c.window;
    EXPECT_LE(kept, std::size_t{c.window} + c.window / 8) << c.window;
    EXPECT_LE(wide.GetMostExaminedPerTake(), 4u) << c.window;
    wide.CheckInvariants();
    first += 2000 + 6 * c.window;
  }
}

TEST_F(PageCacheTest, UnchangedWriteVersionReleasesItsLockEarly) {
  store.pages[7] = MakePage(20, 0x3);
  CFakeTransaction transaction(cache);
  CFakePosition position(&transaction, "t");
  CCachePage* page = cache.GetPage(&position, 7, true);
  cache.ReleaseLock(7);
  cache.Unpin(page);  // clean, held only by the transaction itself
  EXPECT_EQ(cache.GetLockCount(7), 0u);
  EXPECT_FALSE(transaction.pageLocks.count(7));

  // A transaction that is committing keeps it.
  transaction.state = ITransaction::kCommitting;
  page = cache.GetPage(&position, 7, true);
  cache.ReleaseLock(7);
  cache.Unpin(page);
  EXPECT_EQ(cache.GetLockCount(7), 1u);
  transaction.Commit();
}

}  // namespace
}  // namespace KORVAN::TDB
