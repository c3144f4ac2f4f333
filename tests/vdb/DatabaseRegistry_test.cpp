/*
 * Covers state shared by the whole process: peer counts kept per owner thread, the list of cached
 * databases and the registry lock. That state outlives a single test, so the counting tests clear
 * it before and after, and the fixture unregisters what its tests leave behind. The content and
 * order of the list are observed through ReleaseConnectionOwner, which calls the registered
 * databases in turn, while the fake databases record those calls in one common log.
 */
#include "vdb/DatabaseRegistry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vdb/CDatabase.h"
#include "vdb/CExportTableInfo.h"
#include "vdb/CFakeDatabase.h"

namespace KORVAN::VDB {
namespace {

using Test::CFakeDatabase;
using Test::FakeDatabaseLog;

TEST(ThreadPeerRefTest, CountsFloorAtZeroAndUnknownOwnersStayUnknown) {
  ClearThreadPeerRefsForTesting();
  const std::uint64_t owner = GetOwnerThreadId();
  enum Step { Add, Release };
  const struct {
    Step step;
    // An empty value means that the thread has no entry, which is different from an entry whose
    // count is 0.
    std::optional<std::int32_t> count;
  } steps[] = {
      {Release, std::nullopt},  // unknown owner: nothing changes, no entry appears
      {Add, 1},
      {Add, 2},
      {Release, 1},
      {Release, 0},
      {Release, 0},  // at 0 it stays 0, and the entry stays
      {Add, 1},
  };
  int index = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(index++);
    if (s.step == Add)
      AddThreadPeerRef();
    else
      ReleaseThreadPeerRef();
    EXPECT_EQ(GetThreadPeerRefCount(owner), s.count);
  }
  ClearThreadPeerRefsForTesting();
}

TEST(ThreadPeerRefTest, EachThreadCountsUnderItsOwnId) {
  ClearThreadPeerRefsForTesting();
  EXPECT_EQ(GetOwnerThreadId(), Platform::CurrentThreadId());
  constexpr int kThreads = 4;
  constexpr int kPeers = 500;
  // Sized before the threads start, so each one writes to its own element and nothing reallocates
  // under them.
  std::vector<std::uint64_t> owners(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&owners, t] {
      owners[t] = GetOwnerThreadId();
      for (int i = 0; i < kPeers; ++i) AddThreadPeerRef();
      ReleaseThreadPeerRef();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 500 adds and one release leave 499. The counts are read after the join, so an entry outlives
  // its thread; the main thread added nothing and has no entry.
  for (std::uint64_t owner : owners) EXPECT_EQ(GetThreadPeerRefCount(owner), kPeers - 1);
  EXPECT_EQ(GetThreadPeerRefCount(GetOwnerThreadId()), std::nullopt);
  ClearThreadPeerRefsForTesting();
}

// An ODBC record cache writes back through a new iterator peer under its database's pool lock,
// while a committing thread holds the registry lock and waits for that pool lock: a peer that
// waited for the registry lock would never come.
TEST(ThreadPeerRefTest, PeersComeAndGoWhileAnotherThreadHoldsTheRegistryLock) {
  ClearThreadPeerRefsForTesting();
  std::uint64_t owner = 0;
  {
    // The guard stays in force across the join below. If counting a peer needed this lock, the
    // other thread would block and the join would never return.
    VCM::CCriticalSectionGuard registry(GetRegistryLock());
    std::thread peer([&owner] {
      owner = GetOwnerThreadId();
      AddThreadPeerRef();
      AddThreadPeerRef();
      ReleaseThreadPeerRef();
    });
    peer.join();
  }
  EXPECT_EQ(GetThreadPeerRefCount(owner), 1);
  ClearThreadPeerRefsForTesting();
}

// Leaves the registry as it found it, whatever the test registered.
class CachedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { CFakeDatabase::Log() = FakeDatabaseLog(); }
  // Runs before the fixture's members are destroyed, so the pointers are still valid. A database
  // registered twice is listed twice and gets two calls.
  void TearDown() override {
    for (CDatabase* database : m_registered) UnregisterCachedDatabase(database);
  }
  void Register(CDatabase& database) {
    RegisterCachedDatabase(&database);
    m_registered.push_back(&database);
  }
  // Erases only the first matching record, because one call to the registry likewise takes back
  // one registration. Without a match the records stay as they are.
  void Unregister(CDatabase& database) {
    UnregisterCachedDatabase(&database);
    for (auto it = m_registered.begin(); it != m_registered.end(); ++it) {
      if (*it == &database) {
        m_registered.erase(it);
        break;
      }
    }
  }
  // The databases that ReleaseConnectionOwner reaches, in order.
  std::vector<const CDatabase*> Released(std::uint64_t owner) {
    // Clearing first limits the result to the releases caused by the next call.
    CFakeDatabase::Log().releases.clear();
    CDatabase::ReleaseConnectionOwner(owner);
    std::vector<const CDatabase*> reached;
    for (const auto& [database, id] : CFakeDatabase::Log().releases) {
      EXPECT_EQ(id, owner);
      reached.push_back(database);
    }
    return reached;
  }

  CFakeDatabase m_a, m_b, m_c;

 private:
  std::vector<CDatabase*> m_registered;
};

TEST_F(CachedDatabaseTest, ReleaseConnectionOwnerReachesEachDatabaseInRegistrationOrder) {
  Register(m_b);
  Register(m_a);
  Register(m_c);
  // The value does not fit in 32 bits: cut down to them it would be 2, and the id check in
  // Released would fail.
  const std::uint64_t owner = 0x1'0000'0002;  // owner ids are 64-bit
  EXPECT_EQ(Released(owner), (std::vector<const CDatabase*>{&m_b, &m_a, &m_c}));
}

TEST_F(CachedDatabaseTest, UnregisterRemovesOnlyTheFirstEqualEntry) {
  Register(m_a);
  Register(m_b);
  Register(m_a);
  // The list a, b, a loses its front entry and becomes b, a. Removing the last equal entry instead
  // would leave a, b.
  Unregister(m_a);
  EXPECT_EQ(Released(7), (std::vector<const CDatabase*>{&m_b, &m_a}));
  Unregister(m_c);  // absent: nothing changes
  EXPECT_EQ(Released(7), (std::vector<const CDatabase*>{&m_b, &m_a}));
  Unregister(m_a);
  Unregister(m_b);
  EXPECT_TRUE(Released(7).empty());
}

TEST_F(CachedDatabaseTest, TheListGrowsPastItsFirstCapacity) {
  std::vector<std::unique_ptr<CFakeDatabase>> many;
  std::vector<const CDatabase*> expected;
  for (int i = 0; i < 40; ++i) {
    many.push_back(std::make_unique<CFakeDatabase>());
    Register(*many.back());
    expected.push_back(many.back().get());
  }
  EXPECT_EQ(Released(1), expected);
  // These databases die with the test body, before TearDown runs, so they have to leave the
  // registry here or it would keep dangling pointers.
  for (auto& database : many) Unregister(*database);
}

TEST(RegistryLockTest, IsOneLockForTheProcess) {
  VCM::CCriticalSection* seen = nullptr;
  // The address is taken on another thread, so a lock kept per thread would show up as a different
  // pointer.
  std::thread other([&seen] { seen = &GetRegistryLock(); });
  other.join();
  EXPECT_EQ(seen, &GetRegistryLock());
}

TEST(ExportTableInfoTest, IsConstructedEmpty) {
  const CExportTableInfo info;
  EXPECT_EQ(info.name, "");
  EXPECT_FALSE(info.revisionData);
  EXPECT_FALSE(info.autoIncrement);
}

}  // namespace
}  // namespace KORVAN::VDB
