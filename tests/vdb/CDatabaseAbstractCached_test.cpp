/*
 * Checks the record cache that the database keeps for each owner: a transaction's peer, or null
 * for the shared cache. Entries of a table lie in a current and an older generation; ageing turns
 * the current one into the older one and drops what was older, writing its dirty records first.
 * The tests store and look up records through the fixture, move the generations by count, by call
 * or by clock, and read the write-backs from a log. A transaction's entries stay apart from the
 * shared cache until its end passes them on or discards them.
 */
#include "vdb/CDatabaseAbstractCached.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "vdb/CCachedTestDatabase.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VDB {
namespace {

using Test::CCachedTestDatabase;
using Test::CCacheTablePeer;
using Test::TWriteBack;
using Test::WriteBackLog;

// Builds a record whose Description can be told apart, since that field is the one ordinary copies
// lose. The e-mail address stays unset, which a later test relies on.
TUserRecord User(std::uint32_t id, std::string description) {
  TUserRecord user;
  user.ID = id;
  user.UserName = "user" + std::to_string(id);
  user.Description = std::move(description);
  user.nAccess = 0x1;
  user.UserGroupMap.Add(7);
  return user;
}

// The counting helpers return -1 when the owner has no such generation for the table and 0 when it
// exists but is empty; several tests depend on that difference.
class DatabaseAbstractCachedTest : public ::testing::Test {
 protected:
  std::int32_t Current(CTransactionPeer* owner, const CCacheTablePeer& table) {
    return m_db.CountCachedEntries(owner, CDatabaseAbstractCached::CurrentSubCacheKey(table));
  }
  std::int32_t Older(CTransactionPeer* owner, const CCacheTablePeer& table) {
    return m_db.CountCachedEntries(owner, CDatabaseAbstractCached::OlderSubCacheKey(table));
  }
  // A null owner means the shared cache. Passing kAbsentRecord as the record stores a marker that
  // the key is known not to exist.
  void Store(CTransactionPeer* owner, std::uint32_t id, const TRecordBase* record,
             bool dirty = false) {
    m_db.CacheRecord(owner, m_table, std::array{id}, record, dirty);
  }
  // With dirtyOnly set, only entries still waiting to be written back can answer.
  CacheAnswer Find(CTransactionPeer* owner, std::uint32_t id, TUserRecord& out,
                   bool dirtyOnly = false) {
    return m_db.FindCachedRecord1(owner, m_table, id, out, dirtyOnly);
  }
  CacheAnswer Find(CTransactionPeer* owner, std::uint32_t id) {
    TUserRecord out;
    return Find(owner, id, out);
  }

  // Declaration order matters: the table is built on the database, and the peers on the table and
  // the log, so each must come after what it refers to.
  CCachedTestDatabase m_db;
  CUserTable m_users{m_db};
  WriteBackLog m_log;
  CCacheTablePeer m_table{m_users, m_log};
  // Uses the same table object and log as m_table, yet has cache entries of its own, because the
  // sub-cache keys are made from the peer.
  CCacheTablePeer m_other{m_users, m_log, "other"};
};

// The fixture record would lose its Description through its own copies: only the complete
// copy keeps it.
TEST(UserRecordCopyTest, OrdinaryCopiesDropTheDescription) {
  const TUserRecord user = User(1, "kept");
  EXPECT_EQ(TUserRecord(user).Description, "");
  EXPECT_EQ(dynamic_cast<TUserRecord&>(*user.Clone()).Description, "");
  TUserRecord assigned = User(1, "stale");
  assigned.Assign(user);
  // Assign leaves the target's own Description alone, so "stale" remains: neither cleared nor
  // replaced by "kept".
  EXPECT_EQ(assigned.Description, "stale");
}

TEST_F(DatabaseAbstractCachedTest, ALookupCopiesEveryStoredFieldOverTheCallersRecord) {
  const TUserRecord user = User(5, "Build engineer");
  Store(nullptr, 5, &user);
  // The output starts with wrong values in several fields, so a field the lookup failed to copy
  // would show up below.
  TUserRecord out = User(99, "stale");
  out.EMailAddress = "stale@example.org";
  ASSERT_EQ(Find(nullptr, 5, out), CacheAnswer::Record);
  EXPECT_EQ(out.ID, 5u);
  EXPECT_EQ(out.UserName, "user5");
  EXPECT_EQ(out.Description, "Build engineer");
  // An empty stored value also overwrites the caller's; a lookup does not merge the two records.
  EXPECT_EQ(out.EMailAddress, "");
  EXPECT_EQ(out.UserGroupMap.GetCount(), 1);
  // Storing over an existing entry keeps every field too.
  const TUserRecord changed = User(5, "Release manager");
  Store(nullptr, 5, &changed);
  ASSERT_EQ(Find(nullptr, 5, out), CacheAnswer::Record);
  EXPECT_EQ(out.Description, "Release manager");
  EXPECT_EQ(Current(nullptr, m_table), 1);
}

TEST_F(DatabaseAbstractCachedTest, KeysOfOneTwoAndThreeValuesAreDistinct) {
  const TUserRecord a = User(1, "a"), b = User(2, "b"), c = User(3, "c");
  m_db.CacheRecord(nullptr, m_table, std::array{1u, 2u}, &a, false);
  m_db.CacheRecord(nullptr, m_table, std::array{1u, 3u}, &b, false);
  m_db.CacheRecord(nullptr, m_other, std::array{1u, 2u, 3u}, &c, false);
  TUserRecord out;
  ASSERT_EQ(m_db.FindCachedRecord2(nullptr, m_table, 1, 3, out, false), CacheAnswer::Record);
  EXPECT_EQ(out.Description, "b");
  ASSERT_EQ(m_db.FindCachedRecord3(nullptr, m_other, 1, 2, 3, out, false), CacheAnswer::Record);
  EXPECT_EQ(out.Description, "c");
  // The order of the values is part of the key: 1, 2 was stored, but 2, 1 was not.
  EXPECT_EQ(m_db.FindCachedRecord2(nullptr, m_table, 2, 1, out, false), CacheAnswer::None);
  EXPECT_EQ(m_db.FindCachedRecord3(nullptr, m_other, 1, 2, 4, out, false), CacheAnswer::None);

  m_db.RemoveCachedRecord2(nullptr, CDatabaseAbstractCached::CurrentSubCacheKey(m_table), 1, 2);
  EXPECT_EQ(m_db.FindCachedRecord2(nullptr, m_table, 1, 2, out, false), CacheAnswer::None);
  m_db.RemoveCachedRecord3(nullptr, CDatabaseAbstractCached::CurrentSubCacheKey(m_other), 1, 2, 3);
  // Removing the last entry leaves an empty generation, hence 0 and not -1. In m_table the entry
  // 1, 3 is still there.
  EXPECT_EQ(Current(nullptr, m_other), 0);
  EXPECT_EQ(Current(nullptr, m_table), 1);
}

TEST_F(DatabaseAbstractCachedTest, The256thStoreMovesTheGenerationAndALookupMovesAnEntryBack) {
  // One store short of a full generation, so nothing has moved yet.
  for (std::uint32_t id = 1; id <= 255; ++id) {
    const TUserRecord user = User(id, "d" + std::to_string(id));
    Store(nullptr, id, &user);
  }
  EXPECT_EQ(Current(nullptr, m_table), 255);
  EXPECT_EQ(Older(nullptr, m_table), -1);

  // The 256th entry fills the current generation, which becomes the older one at once. No new
  // current generation exists until something is put in it.
  const TUserRecord last = User(256, "d256");
  Store(nullptr, 256, &last);
  EXPECT_EQ(Current(nullptr, m_table), -1);
  EXPECT_EQ(Older(nullptr, m_table), 256);

  TUserRecord out;
  // A hit in the older generation moves the entry instead of copying it, so the counts become 1
  // and 255.
  ASSERT_EQ(Find(nullptr, 7, out), CacheAnswer::Record);
  EXPECT_EQ(out.Description, "d7");
  EXPECT_EQ(Current(nullptr, m_table), 1);
  EXPECT_EQ(Older(nullptr, m_table), 255);

  // The next 255 new keys fill the new generation; its 256th drops the old one.
  for (std::uint32_t id = 1001; id <= 1255; ++id) {
    // Key 7 already occupies one place, so these 255 keys bring the generation to 256. It then
    // replaces the older one, which still held key 8.
    const TUserRecord user = User(id, "n");
    Store(nullptr, id, &user);
  }
  EXPECT_EQ(Current(nullptr, m_table), -1);
  EXPECT_EQ(Older(nullptr, m_table), 256);
  EXPECT_EQ(Find(nullptr, 7), CacheAnswer::Record);  // used again, so it stayed
  EXPECT_EQ(Find(nullptr, 8), CacheAnswer::None);
}

TEST_F(DatabaseAbstractCachedTest, ATableLoadedWholeIsNotAged) {
  // 600 stores pass the limit of 256 twice, and AgeCache is called as well, yet everything stays
  // in the current generation. Dropping entries would make a table that counts as loaded whole
  // incomplete.
  m_table.cacheCurrent = true;
  for (std::uint32_t id = 1; id <= 600; ++id) {
    const TUserRecord user = User(id, "x");
    Store(nullptr, id, &user);
  }
  m_db.AgeCache();
  EXPECT_EQ(Current(nullptr, m_table), 600);
  EXPECT_EQ(Older(nullptr, m_table), -1);
}

TEST_F(DatabaseAbstractCachedTest, TheAbsentMarkerSurvivesAgeing) {
  CTransaction transaction(m_db, CTransaction::kDefaultTimeoutMs);
  // The peer serves as the owner key of the transaction's own cache.
  CTransactionPeer* owner = transaction.GetPeer();
  const TUserRecord user = User(3, "x");
  Store(owner, 3, &user);
  Store(owner, 3, kAbsentRecord);  // deleted in the transaction
  // Absent is an answer without a record, so the output must keep what the caller had in it.
  TUserRecord out = User(3, "untouched");
  EXPECT_EQ(Find(owner, 3, out), CacheAnswer::Absent);
  EXPECT_EQ(out.Description, "untouched");

  // The single entry for key 3, now a marker, moves to the older generation. The lookup below
  // brings it back and leaves that generation empty but present, so its count is 0.
  m_db.AgeCache();
  EXPECT_EQ(Older(owner, m_table), 1);
  EXPECT_EQ(Find(owner, 3, out), CacheAnswer::Absent);  // found in the older generation ...
  EXPECT_EQ(Current(owner, m_table), 1);                // ... and moved back, still a marker
  EXPECT_EQ(Older(owner, m_table), 0);

  Store(owner, 4, &user);
  m_db.AgeCache();  // the marker and key 4 go to the older generation
  EXPECT_EQ(Older(owner, m_table), 2);
  // A key may be in one generation only. If the old marker stayed behind, the same key would have
  // two conflicting answers.
  Store(owner, 3, &user);  // a new store replaces it: the key leaves the older generation
  EXPECT_EQ(Find(owner, 3, out), CacheAnswer::Record);
  EXPECT_EQ(Older(owner, m_table), 1);  // only key 4
  EXPECT_TRUE(m_log.writes.empty());    // nothing was dirty
}

TEST_F(DatabaseAbstractCachedTest, ACachedUserRecordKeepsItsDescriptionThroughAgeingAndWriteBack) {
  CTransaction transaction(m_db, CTransaction::kDefaultTimeoutMs);
  CTransactionPeer* owner = transaction.GetPeer();
  const TUserRecord changed = User(42, "Changed in the transaction");
  // Stored dirty: the record exists only in the cache until it is written back.
  Store(owner, 42, &changed, true);

  m_db.AgeCache();  // into the older generation, still dirty
  EXPECT_TRUE(m_log.writes.empty());
  TUserRecord out = User(42, "stale");
  // This dirty-only lookup finds the entry in the older generation and moves it to the current one
  // with its dirty state kept. That is why two more ageings are needed before it is dropped.
  ASSERT_EQ(Find(owner, 42, out, true), CacheAnswer::Record);
  EXPECT_EQ(out.Description, "Changed in the transaction");

  m_db.AgeCache();  // back into the older generation
  m_db.AgeCache();  // dropped: written back first
  ASSERT_EQ(m_log.writes.size(), 1u);
  const TWriteBack& write = m_log.writes[0];
  EXPECT_EQ(write.id, 42u);
  EXPECT_EQ(write.description, "Changed in the transaction");
  EXPECT_FALSE(write.lock);
  EXPECT_TRUE(write.fromCache);
  // The write runs in the transaction that owns the entry, not outside of it.
  EXPECT_EQ(write.transaction, &transaction);
  EXPECT_EQ(Find(owner, 42), CacheAnswer::None);
}

TEST_F(DatabaseAbstractCachedTest, WriteBackWritesDirtyRecordsInKeyOrderThroughOneIterator) {
  CTransaction transaction(m_db, CTransaction::kDefaultTimeoutMs);
  CTransactionPeer* owner = transaction.GetPeer();
  const TUserRecord u9 = User(9, "nine"), u2 = User(2, "two"), u5 = User(5, "five");
  // Stored in the order 9, 2, 5, 7 so that writing in key order, 2 and then 9, differs from the
  // order of storing.
  Store(owner, 9, &u9, true);
  Store(owner, 2, &u2, true);
  Store(owner, 5, &u5, false);           // clean: not written
  Store(owner, 7, kAbsentRecord, true);  // a marker is never written
  m_db.FlushTableCache(owner, CDatabaseAbstractCached::CurrentSubCacheKey(m_table), false);

  ASSERT_EQ(m_log.writes.size(), 2u);
  EXPECT_EQ(m_log.writes[0].id, 2u);
  EXPECT_EQ(m_log.writes[1].id, 9u);
  EXPECT_EQ(m_log.writes[0].iterator, m_log.writes[1].iterator);
  // Two writes share one iterator on index 0, and it is gone when the flush returns. The name
  // needs VDB:: because inside a fixture test plain Test means the base class testing::Test.
  EXPECT_EQ(m_log.events, (VDB::Test::EventLog{"iterator 1 created on 0", "iterator 1 destroyed"}));
  // Written entries are clean: they no longer answer a dirty-only lookup, and stay cached.
  TUserRecord out;
  EXPECT_EQ(Find(owner, 9, out, true), CacheAnswer::None);
  EXPECT_EQ(Find(owner, 9, out), CacheAnswer::Record);
  // A second flush finds nothing dirty, so the count of writes stays at 2.
  m_db.FlushTableCache(owner, CDatabaseAbstractCached::CurrentSubCacheKey(m_table), false);
  EXPECT_EQ(m_log.writes.size(), 2u);
}

TEST_F(DatabaseAbstractCachedTest, AFailedWriteBackLeavesTheUnwrittenEntriesDirty) {
  CTransaction transaction(m_db, CTransaction::kDefaultTimeoutMs);
  CTransactionPeer* owner = transaction.GetPeer();
  for (std::uint32_t id = 1; id <= 3; ++id) {
    const TUserRecord user = User(id, "d");
    Store(owner, id, &user, true);
  }
  // The log counts update attempts: the first writes key 1, the second throws at key 2, and key 3
  // is not reached.
  m_log.failAt = 2;
  const std::uint64_t current = CDatabaseAbstractCached::CurrentSubCacheKey(m_table);
  EXPECT_THROW(m_db.FlushTableCache(owner, current, false), EDatabaseError);
  ASSERT_EQ(m_log.writes.size(), 1u);
  EXPECT_EQ(m_log.writes[0].id, 1u);
  // The iterator is released even though the exception leaves the flush early.
  EXPECT_EQ(m_log.events.back(), "iterator 1 destroyed");

  // The retry makes attempts 3 and 4, which are past the failing number. It writes keys 2 and 3
  // only, because key 1 became clean when its own write succeeded, not at the end of the flush.
  m_db.FlushTableCache(owner, current, false);
  ASSERT_EQ(m_log.writes.size(), 3u);
  EXPECT_EQ(m_log.writes[1].id, 2u);
  EXPECT_EQ(m_log.writes[2].id, 3u);
}

TEST_F(DatabaseAbstractCachedTest, ATransactionFallsBackToTheSharedCacheOnlyForATableLoadedWhole) {
  const TUserRecord shared = User(11, "shared");
  Store(nullptr, 11, &shared);
  CTransaction transaction(m_db, CTransaction::kDefaultTimeoutMs);
  CTransactionPeer* owner = transaction.GetPeer();
  TUserRecord out;
  // The record is in the shared cache, but for a table not loaded whole the transaction gets no
  // answer from there.
  EXPECT_EQ(Find(owner, 11, out), CacheAnswer::None);
  m_table.cacheCurrent = true;
  ASSERT_EQ(Find(owner, 11, out), CacheAnswer::Record);
  EXPECT_EQ(out.Description, "shared");
  EXPECT_EQ(Find(owner, 11, out, true), CacheAnswer::None);  // dirty-only: never shared
}

TEST_F(DatabaseAbstractCachedTest, DisablingIgnoresSharedStoresAndEmptiesAgedGenerations) {
  CTransaction transaction(m_db, CTransaction::kDefaultTimeoutMs);
  CTransactionPeer* owner = transaction.GetPeer();
  const TUserRecord user = User(1, "d");
  Store(nullptr, 1, &user);
  // Sets up three cases: a shared entry of an ageing table, a shared entry of a table loaded
  // whole, and a dirty entry of a transaction.
  m_db.CacheRecord(nullptr, m_other, std::array{1u}, &user, false);
  m_other.cacheCurrent = true;
  Store(owner, 1, &user, true);

  m_db.DisableCache();
  EXPECT_EQ(Find(nullptr, 1), CacheAnswer::None);
  TUserRecord out;
  // The table loaded whole keeps its shared entries while the cache is disabled.
  EXPECT_EQ(m_db.FindCachedRecord1(nullptr, m_other, 1, out, false), CacheAnswer::Record);
  ASSERT_EQ(m_log.writes.size(), 1u);  // the transaction's dirty entry was written back

  Store(nullptr, 2, &user);
  EXPECT_EQ(Find(nullptr, 2), CacheAnswer::None);
  // Disabling stops only stores to the shared cache; a transaction can still cache its own
  // records.
  Store(owner, 2, &user);
  EXPECT_EQ(Find(owner, 2), CacheAnswer::Record);

  m_db.EnableCache();
  Store(nullptr, 2, &user);
  EXPECT_EQ(Find(nullptr, 2), CacheAnswer::Record);
}

// Flushing before the commit writes; the shared cache learns the transaction's records of tables
// loaded whole only when the commit succeeded (EndTransactionCache), never when it failed
// (DiscardTransactionCache).
TEST_F(DatabaseAbstractCachedTest, TablesLoadedWholeLearnATransactionsRecordsOnlyAfterItsCommit) {
  m_table.cacheCurrent = true;
  const TUserRecord before = User(1, "before"), gone = User(2, "gone");
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed);
    // Cleared in each pass so that the count of writes below belongs to this pass alone.
    m_log.writes.clear();
    // Stored again in each pass, so both start from the same shared state whatever the previous
    // one left behind.
    Store(nullptr, 1, &before);
    Store(nullptr, 2, &gone);
    m_db.CacheRecord(nullptr, m_other, std::array{1u}, &before, false);

    CTransaction transaction(m_db, CTransaction::kDefaultTimeoutMs);
    CTransactionPeer* owner = transaction.GetPeer();
    const TUserRecord after = User(1, "after");
    Store(owner, 1, &after, true);
    // The transaction has deleted key 2. The marker is not written back, but it must later remove
    // the shared copy.
    Store(owner, 2, kAbsentRecord);
    m_db.CacheRecord(owner, m_other, std::array{1u}, &after, true);

    m_db.FlushTransactionCache(*owner);
    // One write for key 1 in each of the two tables. The flushed entries turn clean but stay in
    // the transaction's cache, since EndTransactionCache still needs them.
    EXPECT_EQ(m_log.writes.size(), 2u);
    TUserRecord out;
    ASSERT_EQ(Find(nullptr, 1, out), CacheAnswer::Record);
    EXPECT_EQ(out.Description, "before");  // not before the commit has succeeded
    EXPECT_EQ(Find(nullptr, 2), CacheAnswer::Record);

    if (!committed) {
      m_db.DiscardTransactionCache(*owner);
      ASSERT_EQ(Find(nullptr, 1, out), CacheAnswer::Record);
      EXPECT_EQ(out.Description, "before");
      EXPECT_EQ(Find(nullptr, 2), CacheAnswer::Record);
      ASSERT_EQ(m_db.FindCachedRecord1(nullptr, m_other, 1, out, false), CacheAnswer::Record);
      EXPECT_EQ(out.Description, "before");
    } else {
      m_db.EndTransactionCache(*owner);
      ASSERT_EQ(Find(nullptr, 1, out), CacheAnswer::Record);
      EXPECT_EQ(out.Description, "after");             // promoted, complete
      EXPECT_EQ(Find(nullptr, 2), CacheAnswer::None);  // the marker removed the shared copy
      // Not loaded whole: not promoted, and the stale shared copy is gone.
      EXPECT_EQ(m_db.FindCachedRecord1(nullptr, m_other, 1, out, false), CacheAnswer::None);
    }
    // Either way the transaction's cache is gone, and the one owner left is the shared cache.
    EXPECT_EQ(Current(owner, m_table), -1);
    EXPECT_EQ(m_db.CountCacheOwners(), 1);
    // The outcome was played by calling the cache methods directly, so the transaction itself is
    // simply aborted in both passes.
    transaction.Abort();
  }
}

TEST_F(DatabaseAbstractCachedTest, DiscardingATransactionWritesNothing) {
  CTransaction transaction(m_db, CTransaction::kDefaultTimeoutMs);
  CTransactionPeer* owner = transaction.GetPeer();
  const TUserRecord user = User(1, "d");
  Store(owner, 1, &user, true);
  EXPECT_EQ(m_db.CountCacheOwners(), 1);
  m_db.DiscardTransactionCache(*owner);
  EXPECT_EQ(m_db.CountCacheOwners(), 0);
  // Two ageings would push a leftover entry through the older generation and out, writing it if
  // dirty. An empty log therefore shows that nothing was left.
  m_db.AgeCache();
  m_db.AgeCache();
  EXPECT_TRUE(m_log.writes.empty());
  // Operations on an owner without a cache find and change nothing.
  m_db.FlushTransactionCache(*owner);
  m_db.EvictTableCache(owner, m_table);
  m_db.RemoveCachedRecord1(owner, CDatabaseAbstractCached::CurrentSubCacheKey(m_table), 1);
  EXPECT_EQ(Find(owner, 1), CacheAnswer::None);
  // A flush, an eviction, a removal or a lookup must not create a cache for an owner that has
  // none.
  EXPECT_EQ(m_db.CountCacheOwners(), 0);
}

TEST_F(DatabaseAbstractCachedTest, ReleasingATableWritesBackAndDropsItFromEveryOwner) {
  CTransaction first(m_db, CTransaction::kDefaultTimeoutMs);
  CTransaction second(m_db, CTransaction::kDefaultTimeoutMs);
  const TUserRecord user = User(1, "whole");
  Store(nullptr, 1, &user);
  Store(first.GetPeer(), 1, &user, true);
  // Ageing reaches every owner, so key 1 is now in the older generation both of the shared cache
  // and of the first transaction. The stores below go into current generations.
  m_db.AgeCache();
  Store(first.GetPeer(), 2, &user, true);
  Store(second.GetPeer(), 3, &user, true);
  m_db.CacheRecord(second.GetPeer(), m_other, std::array{3u}, &user, true);

  m_db.ReleaseTableCache(m_table);
  // The dirty records are keys 1 and 2 of the first transaction and key 3 of the second. The
  // shared entry is clean, and the dirty one in m_other belongs to a table that is not being
  // released.
  ASSERT_EQ(m_log.writes.size(), 3u);
  for (const TWriteBack& write : m_log.writes) EXPECT_EQ(write.description, "whole");
  for (CTransactionPeer* owner :
       {static_cast<CTransactionPeer*>(nullptr), first.GetPeer(), second.GetPeer()}) {
    EXPECT_EQ(Current(owner, m_table), -1);
    EXPECT_EQ(Older(owner, m_table), -1);
  }
  EXPECT_EQ(Current(second.GetPeer(), m_other), 1);
}

TEST_F(DatabaseAbstractCachedTest, ATableReleasedWithAFailingWriteBackIsStillDropped) {
  CTransaction transaction(m_db, CTransaction::kDefaultTimeoutMs);
  CTransactionPeer* owner = transaction.GetPeer();
  {
    // This peer lives only in the inner block, while the database outlives it. An entry still
    // referring to it after the block would point to a destroyed object.
    CCacheTablePeer closing(m_users, m_log, "closing");
    const TUserRecord user = User(1, "d");
    m_db.CacheRecord(owner, closing, std::array{1u}, &user, true);
    m_db.CacheRecord(nullptr, closing, std::array{1u}, &user, false);
    // The very first write fails, so the release has to drop the entries although the dirty one
    // could not be saved. The caller learns of the loss through the exception.
    m_log.failAt = 1;
    EXPECT_THROW(m_db.ReleaseTableCache(closing), EDatabaseError);
    EXPECT_EQ(m_db.CountCachedEntries(owner, CDatabaseAbstractCached::CurrentSubCacheKey(closing)),
              -1);
  }
  // Nothing refers to the peer that is gone: ageing and flushing do not reach it.
  m_db.AgeCache();
  m_db.FlushTransactionCache(*owner);
  // Only the first attempt was set to fail, so another write of this entry would have been
  // recorded here.
  EXPECT_TRUE(m_log.writes.empty());
}

TEST_F(DatabaseAbstractCachedTest, ClearingATableDropsBothGenerationsWithoutWriting) {
  CTransaction transaction(m_db, CTransaction::kDefaultTimeoutMs);
  CTransactionPeer* owner = transaction.GetPeer();
  const TUserRecord user = User(1, "d");
  // Key 1 ages into the older generation and key 2 stays in the current one, so there is a dirty
  // entry in both when the table is cleared. Unlike a release, clearing loses them on purpose.
  Store(owner, 1, &user, true);
  m_db.AgeCache();
  Store(owner, 2, &user, true);
  m_db.CacheRecord(owner, m_other, std::array{1u}, &user, false);
  m_db.ClearTableCache(owner, m_table);
  EXPECT_EQ(Current(owner, m_table), -1);
  EXPECT_EQ(Older(owner, m_table), -1);
  EXPECT_EQ(Current(owner, m_other), 1);
  EXPECT_TRUE(m_log.writes.empty());
}

TEST_F(DatabaseAbstractCachedTest, RemovingStatisticsDropsTheTablesLeftoverEntries) {
  const TUserRecord user = User(1, "d");
  Store(nullptr, 1, &user);
  m_db.AgeCache();
  Store(nullptr, 2, &user);
  m_db.CacheRecord(nullptr, m_other, std::array{1u}, &user, false);
  // Gives the table a statistics entry, so that the failed query below shows a removal and not a
  // table that never had one.
  m_db.AddTableStatistic(m_table, kStatInserts, 0);
  // Removing the statistics also drops both generations of this table's shared entries, while
  // other tables keep theirs.
  m_db.RemoveTableStatistics(m_table);
  CTableStatistics::Counters counters;
  EXPECT_FALSE(m_db.GetTableStatistics(m_table, counters));
  EXPECT_EQ(Current(nullptr, m_table), -1);
  EXPECT_EQ(Older(nullptr, m_table), -1);
  EXPECT_EQ(Current(nullptr, m_other), 1);
}

TEST_F(DatabaseAbstractCachedTest, HousekeepingAgesOnlyAfterMoreThanAnHour) {
  const TUserRecord user = User(1, "d");
  Store(nullptr, 1, &user);
  const std::int64_t start = m_db.now;
  // Each step sets the clock and then names the expected counts. Ageing needs strictly more than
  // 3600 seconds: start + 3600 does nothing and start + 3601 ages. The wait then counts from
  // there, so start + 7200 is too early and start + 7202 drops the older generation.
  const struct {
    std::int64_t at;
    std::int32_t current;
    std::int32_t older;
  } steps[] = {
      {start + 3599, 1, -1},         {start + 3600, 1, -1},
      {start + 3601, -1, 1},          // aged; the time is noted
      {start + 3601 + 3599, -1, 1},   // within the hour since then
      {start + 10, -1, 1},            // a clock that went backwards does nothing
      {start + 3601 + 3601, -1, -1},  // an older generation alone ages as well
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at - start);
    m_db.now = step.at;
    m_db.Housekeeping();
    EXPECT_EQ(Current(nullptr, m_table), step.current);
    EXPECT_EQ(Older(nullptr, m_table), step.older);
  }
}

TEST_F(DatabaseAbstractCachedTest, ClearingAllCachesFreesEveryOwnerWithoutWriting) {
  CTransaction transaction(m_db, CTransaction::kDefaultTimeoutMs);
  const TUserRecord user = User(1, "d");
  Store(nullptr, 1, &user);
  Store(transaction.GetPeer(), 1, &user, true);
  // The shared cache and the transaction's cache each count as one owner.
  EXPECT_EQ(m_db.CountCacheOwners(), 2);
  m_db.ClearAllCaches();
  EXPECT_EQ(m_db.CountCacheOwners(), 0);
  // The transaction's entry was dirty and is lost here, so this call suits only a state whose
  // pending changes may be thrown away.
  EXPECT_TRUE(m_log.writes.empty());
}

TEST_F(DatabaseAbstractCachedTest, ThreadsShareOneConsistentCache) {
  constexpr int kThreads = 4;
  constexpr std::uint32_t kKeys = 700;  // enough to age several times
  // The transactions begin and end on this thread: their peers log into one list.
  std::vector<std::unique_ptr<CTransaction>> transactions;
  for (int t = 0; t < kThreads; ++t) {
    transactions.push_back(std::make_unique<CTransaction>(m_db, CTransaction::kDefaultTimeoutMs));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &transaction = *transactions[t]] {
      // Even threads fill the cache of their own transaction, while the odd ones compete for the
      // shared cache, so both kinds of access run at once.
      CTransactionPeer* owner = t % 2 == 0 ? transaction.GetPeer() : nullptr;
      for (std::uint32_t id = 1; id <= kKeys; ++id) {
        const TUserRecord user = User(id, "t" + std::to_string(t));
        Store(owner, id, &user);
        TUserRecord out;
        // No thread stores a marker, so Absent would be a wrong answer. The check leaves None
        // open, as entries may age out.
        EXPECT_NE(Find(owner, id, out), CacheAnswer::Absent);
      }
      // Called by the odd threads too, whose transactions never stored anything; ending such an
      // owner must do no harm.
      m_db.EndTransactionCache(*transaction.GetPeer());
    });
  }
  // The threads hold references to the transactions and the fixture, so they must all finish
  // before the counts are read and those objects go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(m_db.CountCacheOwners(), 1);  // the shared cache; every transaction ended
  // Each generation holds at most kGenerationSize entries. A missing one counts as -1, which only
  // lowers the sum, so the bound holds in that case too.
  EXPECT_LE(Current(nullptr, m_table) + Older(nullptr, m_table),
            2 * static_cast<std::int32_t>(CRecordCache::kGenerationSize));
}

}  // namespace
}  // namespace KORVAN::VDB
