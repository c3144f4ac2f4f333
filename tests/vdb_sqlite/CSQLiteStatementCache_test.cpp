/*
 * Checks a cache that keeps prepared SQLite statements for reuse, against two in-memory databases.
 * A statement goes in with its kind, index, key count, limit and owner, and a lookup must match
 * all of these and the database handle. A hit hands the statement over and takes it out of the
 * cache, so the test then has to finalise it. Statements that leave by overflow, by owner or by
 * handle are finalised by the cache, which shows when the handles close without error.
 */
#include "vdb_sqlite/CSQLiteStatementCache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

namespace KORVAN::VDB {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open_v2(":memory:", &m_first, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_open_v2(":memory:", &m_second, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    m_cache.Clear();
    // A handle with unfinalised statements refuses sqlite3_close: every statement the cache
    // dropped must have been finalised.
    EXPECT_EQ(sqlite3_close(m_first), SQLITE_OK);
    EXPECT_EQ(sqlite3_close(m_second), SQLITE_OK);
  }
  sqlite3_stmt* NewStatement(sqlite3* handle) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, "SELECT 1", -1, &statement, nullptr), SQLITE_OK);
    return statement;
  }

  CSQLiteStatementCache m_cache;
  sqlite3* m_first = nullptr;
  sqlite3* m_second = nullptr;
  // Only the address counts: an owner is matched by pointer, so this and a test's `otherOwner` are
  // two owners although both hold 0.
  const int m_owner = 0;
};

constexpr StatementKind kScan = StatementKind::IteratorScan;
constexpr StatementKind kUpdate = StatementKind::IteratorUpdate;

TEST_F(StatementCacheTest, FindsOnlyAnExactKeyAndTakesTheStatementOut) {
  sqlite3_stmt* statement = NewStatement(m_first);
  m_cache.Cache(statement, kScan, 2, 0, 10, &m_owner);
  const int otherOwner = 0;
  const CSQLiteStatementCache::TKey misses[] = {
      {m_second, kScan, 2, 0, 10, &m_owner},   // another handle
      {m_first, kUpdate, 2, 0, 10, &m_owner},  // another kind
      {m_first, kScan, 1, 0, 10, &m_owner},    // another index
      {m_first, kScan, 2, 1, 10, &m_owner},    // another key count
      {m_first, kScan, 2, 0, 0, &m_owner},     // another limit
      {m_first, kScan, 2, 0, 10, &otherOwner},
  };
  // Each key differs from the cached one in a single field, so a hit here would mean that the
  // field is left out of the comparison.
  for (const auto& key : misses) EXPECT_EQ(m_cache.Find(key), nullptr);
  const CSQLiteStatementCache::TKey exact{m_first, kScan, 2, 0, 10, &m_owner};
  EXPECT_EQ(m_cache.Find(exact), statement);
  EXPECT_EQ(m_cache.GetCount(), 0u);
  EXPECT_EQ(m_cache.Find(exact), nullptr);
  // Find gave the statement away, so Clear no longer reaches it; left unfinalised, it would make
  // the close in TearDown fail.
  sqlite3_finalize(statement);
}

TEST_F(StatementCacheTest, The65thStatementPushesOutTheFirstCached) {
  std::vector<sqlite3_stmt*> statements;
  // The bound is inclusive, so one statement more than the capacity goes in. The index `i` keeps
  // the keys distinct, and the last insert pushes out index 0.
  for (int i = 0; i <= static_cast<int>(CSQLiteStatementCache::kCapacity); ++i) {
    statements.push_back(NewStatement(m_first));
    m_cache.Cache(statements.back(), kScan, i, 0, 0, &m_owner);
  }
  EXPECT_EQ(m_cache.GetCount(), CSQLiteStatementCache::kCapacity);
  EXPECT_EQ(m_cache.Find({m_first, kScan, 0, 0, 0, &m_owner}), nullptr);
  sqlite3_stmt* second = m_cache.Find({m_first, kScan, 1, 0, 0, &m_owner});
  EXPECT_EQ(second, statements[1]);
  sqlite3_finalize(second);
}

TEST_F(StatementCacheTest, DropsByOwnerAndByHandle) {
  const int otherOwner = 0;
  m_cache.Cache(NewStatement(m_first), kScan, 0, 0, 0, &m_owner);
  m_cache.Cache(NewStatement(m_first), kScan, 0, 0, 0, &otherOwner);
  m_cache.Cache(NewStatement(m_second), kScan, 0, 0, 0, &m_owner);
  m_cache.DropOwner(&otherOwner);
  EXPECT_EQ(m_cache.GetCount(), 2u);
  m_cache.DropHandle(m_second);
  EXPECT_EQ(m_cache.GetCount(), 1u);
  // The second handle closes: its statement was finalised.
  EXPECT_EQ(sqlite3_close(m_second), SQLITE_OK);
  ASSERT_EQ(sqlite3_open_v2(":memory:", &m_second, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* kept = m_cache.Find({m_first, kScan, 0, 0, 0, &m_owner});
  EXPECT_NE(kept, nullptr);
  sqlite3_finalize(kept);
}

}  // namespace
}  // namespace KORVAN::VDB
