// The repository's stream and configuration caches beside commits, on SQLite and on the native
// engine: a load reads the database without the repository lock, so that a commit whose functor
// clears the caches never waits for a reader that waits for the database; a load overtaken by an
// invalidation does not publish what it read; and records a transaction stores in the caches
// are seen inside it only, and by everybody once it commits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "repository/BackEndRepositoryTest.h"
#include "vdb/CCommitFunctor.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM::Test {
namespace {

// How long a thread may take before the test counts it as stuck. Only a failing run waits it out.
constexpr auto kCacheLoadBound = std::chrono::seconds(30);

// An event set once, waited for within the bound.
class CCacheLoadEvent {
 public:
  void Set() { m_promise.set_value(); }
  // False when the bound passed first.
  bool Wait() const { return m_set.wait_for(kCacheLoadBound) == std::future_status::ready; }

 private:
  std::promise<void> m_promise;
  std::shared_future<void> m_set = m_promise.get_future().share();
};

// Joins a thread that sets `done` as its last step. A thread that does not get there within the
// bound waits for one that waits for it: nothing can end either, so the binary stops here.
void JoinCacheLoadThread(std::thread& thread, const CCacheLoadEvent& done, const char* what) {
  if (!done.Wait()) {
    ADD_FAILURE() << what << " did not finish: two threads wait for each other";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  thread.join();
}

class CCacheClearingFunctor : public VDB::CCommitFunctor {
 public:
  explicit CCacheClearingFunctor(std::function<void()> run) : m_run(std::move(run)) {}
  void Run() override { m_run(); }

 private:
  std::function<void()> m_run;
};

class RepositoryCacheLoadsTest : public BackEndRepositoryTest {
 protected:
  void SetUp() override {
    BackEndRepositoryTest::SetUp();
    TRepositoryDefaults defaults;
    defaults.FirstStreamName = "Main";
    m_repository = Create("alpha", defaults);
    ASSERT_NE(m_repository, nullptr);
    m_main = Streams(*m_repository).back().ID;
  }
  void TearDown() override {
    if (m_repository != nullptr) m_repository->SetCacheLoadHookForTesting(nullptr);
    BackEndRepositoryTest::TearDown();
  }

  // Runs `action` once, on the loading thread, at that step of the next load of either cache.
  void HookNextLoad(CRepository::ECacheLoadStep step, std::function<void()> action) {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    m_repository->SetCacheLoadHookForTesting([=](CRepository::ECacheLoadStep at) {
      if (at == step && armed->exchange(false)) action();
    });
  }

  // Renames Main in the table, committed; `functor` runs at the commit.
  void RenameMain(const std::string& name, VDB::CCommitFunctor* functor = nullptr) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator streams(m_repository->GetStreamTable(), 0, &transaction);
    VDB::TStreamRecord stream;
    stream.ID = m_main;
    ASSERT_TRUE(streams.GetEqual(stream, true));
    stream.Name = name;
    streams.Update(stream);
    streams.Close();
    transaction.Commit(functor);
  }
  // Gives the stored configuration record that change reference format, committed.
  void SetFormat(const std::string& format) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator configs(m_repository->GetConfigTable(), 0, &transaction);
    VDB::TReposConfigRecord config;
    ASSERT_TRUE(configs.GetFirst(config, true));
    config.ChangeRefFormat = format;
    configs.Update(config);
    configs.Close();
    transaction.Commit();
  }

  // What the caches answer.
  std::string CachedName(std::uint32_t id) {
    VDB::TStreamRecord stream;
    return m_repository->FindStream(id, stream) ? stream.Name : "<none>";
  }
  std::string CachedFormat() {
    VDB::TReposConfigRecord config;
    m_repository->GetConfigRecord(config);
    return config.ChangeRefFormat;
  }

  CRepository* m_repository = nullptr;
  std::uint32_t m_main = 0;
};

// A reader starts loading the emptied stream cache; while it is about to read the table, a
// commit runs a functor that clears the caches (as the submit's does), and only then does the
// reader read. Were the load to hold the repository lock, the functor would wait for it; were
// the functor run under the commit's database locks, the reader would wait for those.
TEST_P(RepositoryCacheLoadsTest, ACommitWhoseFunctorClearsTheCachesFinishesBesideALoad) {
  m_repository->ClearStreamCache();
  CCacheLoadEvent loading;
  CCacheLoadEvent inFunctor;
  bool readerWaited = false;
  HookNextLoad(CRepository::ECacheLoadStep::kReading, [&] {
    loading.Set();
    readerWaited = inFunctor.Wait();
  });
  VDB::TStreamRecord found;
  bool readerFound = false;
  CCacheLoadEvent readerDone;
  std::thread reader([&] {
    readerFound = m_repository->FindStream(m_main, found);
    readerDone.Set();
  });
  EXPECT_TRUE(loading.Wait());

  CCacheLoadEvent committerDone;
  std::thread committer([&] {
    CCacheClearingFunctor functor([&] {
      inFunctor.Set();
      m_repository->ClearStreamCache();
      m_repository->ClearConfigCache();
    });
    RenameMain("renamed", &functor);
    committerDone.Set();
  });
  JoinCacheLoadThread(committer, committerDone, "The commit");
  JoinCacheLoadThread(reader, readerDone, "The load");

  EXPECT_TRUE(readerWaited);
  ASSERT_TRUE(readerFound);
  EXPECT_EQ(found.Name, "renamed");  // read once the commit was durable
  EXPECT_EQ(CachedName(m_main), "renamed");
}

// A load reads the table, then a commit changes it and empties the cache before the load
// publishes: the load answers what it read, the cache does not keep it, and the next reader
// finds the committed record.
TEST_P(RepositoryCacheLoadsTest, ALoadOvertakenByAnInvalidationLeavesTheCacheToTheNextReader) {
  struct TCase {
    const char* Cache;
    std::function<std::string()> Read;
    std::function<void(const std::string&)> Change;  // committed, then the cache emptied
  };
  const TCase cases[] = {
      {"stream", [&] { return CachedName(m_main); },
       [&](const std::string& name) {
         RenameMain(name);
         m_repository->ClearStreamCache();
       }},
      {"configuration", [&] { return CachedFormat(); },
       [&](const std::string& format) {
         SetFormat(format);
         m_repository->ClearConfigCache();
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Cache);
    c.Change("before");
    CCacheLoadEvent read;
    CCacheLoadEvent changed;
    bool readerWaited = false;
    HookNextLoad(CRepository::ECacheLoadStep::kRead, [&] {
      read.Set();
      readerWaited = changed.Wait();
    });
    std::string seen;
    CCacheLoadEvent readerDone;
    std::thread reader([&] {
      seen = c.Read();
      readerDone.Set();
    });
    EXPECT_TRUE(read.Wait());
    c.Change("after");
    changed.Set();
    JoinCacheLoadThread(reader, readerDone, "The load");

    EXPECT_TRUE(readerWaited);
    EXPECT_EQ(seen, "before");
    EXPECT_EQ(c.Read(), "after");
  }
}

// Stream and configuration records stored in a transaction's layer: its own work sees them
// under a scope, nobody sees them otherwise until the commit, and a rollback drops them.
TEST_P(RepositoryCacheLoadsTest, RecordsStoredInATransactionAreSeenOutsideItOnlyOnceCommitted) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    const std::string name = commit ? "Kept" : "Dropped";
    const std::string format = "$n " + name;
    ASSERT_EQ(CachedName(m_main), "Main");  // both caches loaded before the transaction
    const std::string formatBefore = CachedFormat();
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::TStreamRecord added;
    added.Name = name;
    {
      VDB::CIterator streams(m_repository->GetStreamTable(), 0, &transaction);
      streams.Add(added);
      VDB::CIterator configs(m_repository->GetConfigTable(), 0, &transaction);
      VDB::TReposConfigRecord config;
      ASSERT_TRUE(configs.GetFirst(config, true));
      config.ChangeRefFormat = format;
      configs.Update(config);
      m_repository->UpdateCachedStream(added, transaction);
      m_repository->SetConfigRecord(config, transaction);
    }
    {
      const CRepository::CTransactionScope own(*m_repository, transaction);
      EXPECT_EQ(CachedName(added.ID), name);
      EXPECT_EQ(CachedFormat(), format);
    }
    std::string otherName;
    std::string otherFormat;
    std::thread other([&] {
      otherName = CachedName(added.ID);
      otherFormat = CachedFormat();
    });
    other.join();
    EXPECT_EQ(otherName, "<none>");
    EXPECT_EQ(otherFormat, formatBefore);
    EXPECT_EQ(CachedName(added.ID), "<none>");

    if (commit)
      transaction.Commit();
    else
      transaction.Abort();
    EXPECT_EQ(CachedName(added.ID), commit ? name : "<none>");
    EXPECT_EQ(CachedFormat(), commit ? format : formatBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, RepositoryCacheLoadsTest,
                         ::testing::Values(EBackEnd::kSQLite, EBackEnd::kNative), BackEndName);

}  // namespace
}  // namespace KORVAN::VSM::Test
