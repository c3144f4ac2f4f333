/*
 * Checks how the page pool grows, refuses, shares out and reuses cache buffers, with the memory
 * load supplied by a lambda so that no real memory pressure is needed. Buffers are made in batches
 * of 16 and handed out from a free list. Once that list is empty, the limit of 256 per registered
 * cache (1024 at most) and the load decide between another batch and asking the caches to trim.
 * Clients are unregistered before they go out of scope, because the pool outlives them and holds
 * their addresses.
 */
#include "tdb/CPagePool.h"

#include <gtest/gtest.h>

#include <vector>

namespace KORVAN::TDB {
namespace {

// A registered cache that records the share it was asked to trim to and gives nothing back.
class CRecordingClient final : public IPagePoolClient {
 public:
  void Trim(std::uint32_t share, bool) override { shares.push_back(share); }
  std::vector<std::uint32_t> shares;
};

// Takes buffers until `made` have been made (memory load 0 lets the pool grow freely).
std::vector<CCachePage*> TakeUntilMade(CPagePool& pool, std::uint32_t made) {
  std::vector<CCachePage*> taken;
  // Going on until the free list is empty takes the rest of the last batch too, so a fresh pool's
  // buffers all end up in `taken`. The pool must be free to grow: a refused buffer would change
  // neither condition and the loop would not end.
  while (pool.GetBuffersMade() < made || pool.GetFreeCount() > 0) {
    taken.push_back(pool.GetPage(nullptr, nullptr));
  }
  return taken;
}

TEST(PagePoolTest, GrowsInBatchesUpToTheLimitThenByMemoryLoad) {
  int load = 95;
  CPagePool pool([&] { return load; });
  CRecordingClient client;
  pool.RegisterCache(&client);
  std::vector<CCachePage*> taken;
  for (int i = 0; i < 256; ++i) taken.push_back(pool.GetPage(nullptr, &client));
  EXPECT_EQ(pool.GetBuffersMade(), 256u);
  EXPECT_EQ(pool.GetFreeCount(), 0u);
  // At the limit with memory scarce: a rebalance that frees nothing yields no buffer.
  EXPECT_EQ(pool.GetPage(nullptr, &client), nullptr);
  EXPECT_EQ(client.shares, std::vector<std::uint32_t>{252});
  // One point below the 90 % at which the pool trims instead of growing. The lambda reads `load`
  // by reference, so the same request now adds a batch: 256 + 16 = 272.
  load = 89;
  taken.push_back(pool.GetPage(nullptr, &client));
  EXPECT_NE(taken.back(), nullptr);
  EXPECT_EQ(pool.GetBuffersMade(), 272u);
  for (CCachePage* page : taken) pool.ReleasePage(page);
  pool.UnregisterCache(&client);
}

TEST(PagePoolTest, LimitIsCappedAt1024) {
  CPagePool pool([] { return 100; });
  CRecordingClient clients[5];
  for (auto& client : clients) pool.RegisterCache(&client);
  std::vector<CCachePage*> taken;
  for (int i = 0; i < 1024; ++i) taken.push_back(pool.GetPage(nullptr, &clients[0]));
  EXPECT_EQ(pool.GetBuffersMade(), 1024u);
  EXPECT_EQ(pool.GetPage(nullptr, &clients[0]), nullptr);  // not 5 x 256
  for (const auto& client : clients) EXPECT_EQ(client.shares, std::vector<std::uint32_t>{204});
  for (CCachePage* page : taken) pool.ReleasePage(page);
  for (auto& client : clients) pool.UnregisterCache(&client);
}

TEST(PagePoolTest, RebalanceShares) {
  // The expected shares fit (made - 4) / caches with a floor of 8: 1020 / 4 = 255, 252 / 1 = 252,
  // and 1020 / 200 = 5, raised to 8.
  struct Case {
    std::uint32_t made;
    std::size_t caches;
    std::uint32_t share;
  } cases[] = {{1024, 4, 255}, {256, 1, 252}, {1024, 200, 8}};
  for (const Case& c : cases) {
    CPagePool pool([] { return 0; });
    // Sized before registration, since a vector that grew later would move the clients away from
    // the addresses the pool was given.
    std::vector<CRecordingClient> clients(c.caches);
    for (auto& client : clients) pool.RegisterCache(&client);
    const auto taken = TakeUntilMade(pool, c.made);
    EXPECT_EQ(pool.GetBuffersMade(), c.made);
    EXPECT_EQ(pool.GetShare(), c.share) << c.made << " buffers, " << c.caches << " caches";
    for (CCachePage* page : taken) pool.ReleasePage(page);
    for (auto& client : clients) pool.UnregisterCache(&client);
  }
}

TEST(PagePoolTest, FreeListHandsOutOldestAndIgnoresDoubleRelease) {
  CPagePool pool([] { return 0; });
  CCachePage* first = pool.GetPage(nullptr, nullptr);
  CCachePage* second = pool.GetPage(nullptr, nullptr);
  const std::uint32_t freeBefore = pool.GetFreeCount();
  first->pageNumber = 7;
  pool.ReleasePage(first);
  pool.ReleasePage(second);
  // Already on the free list: linking it again would make the count freeBefore + 3 and hand one
  // buffer to two owners.
  pool.ReleasePage(first);
  EXPECT_EQ(pool.GetFreeCount(), freeBefore + 2);
  EXPECT_EQ(first->pageNumber, 0u);
  // The 14 never handed out come first, then the two in the order they came back.
  std::vector<CCachePage*> taken;
  for (std::uint32_t i = 0; i < freeBefore + 2; ++i)
    taken.push_back(pool.GetPage(nullptr, nullptr));
  EXPECT_EQ(taken[freeBefore], first);
  EXPECT_EQ(taken[freeBefore + 1], second);
  for (CCachePage* page : taken) pool.ReleasePage(page);
}

}  // namespace
}  // namespace KORVAN::TDB
