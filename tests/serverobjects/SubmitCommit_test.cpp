// The submit's begin, commit and finish on built repositories, SQLite and native, and the
// clearing of the stream and configuration caches around the transactions that wrote them.

#include <gtest/gtest.h>

#include <string>

#include "BuiltRepositoryTest.h"
#include "serverobjects/CStreamCacheInvalidator.h"
#include "vdb/tables/ReposConfigTables.h"

namespace KORVAN::VSO::Test {
namespace {

const char* const kHistory =
    "user alice\n"
    "stream A\n"
    "change A alice 2024-01-01T00:00:00Z one\n"
    "  add a.txt \"a\"\nend\n";

class CacheClearingTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kHistory);
    m_a = Stream("A").ID;
  }

  // What a writer does ahead of its commit: the stream record renamed and the configuration's
  // change counter advanced, both in the table (in the transaction) and in the caches.
  void WriteAheadIntoCaches(VDB::CTransaction& transaction) {
    VDB::CIterator streams(m_repository->GetStreamTable(), 0, &transaction);
    VDB::TStreamRecord stream;
    stream.ID = m_a;
    ASSERT_TRUE(streams.GetEqual(stream, true));
    stream.Name = "Renamed";
    streams.Update(stream);
    streams.Close();
    m_repository->UpdateCachedStream(stream);
    VDB::CIterator configs(m_repository->GetConfigTable(), 0, &transaction);
    VDB::TReposConfigRecord config;
    ASSERT_TRUE(configs.GetFirst(config, true));
    config.NextChangeRef += 5;
    configs.Update(config);
    configs.Close();
    m_repository->SetConfigRecord(config);
  }

  // The cached stream name and change counter, then the stored ones.
  std::pair<std::string, std::uint32_t> Cached() {
    VDB::TStreamRecord stream;
    EXPECT_TRUE(m_repository->FindStream(m_a, stream));
    VDB::TReposConfigRecord config;
    m_repository->GetConfigRecord(config);
    return {stream.Name, config.NextChangeRef};
  }
  std::pair<std::string, std::uint32_t> Stored() {
    VDB::CIterator streams(m_repository->GetStreamTable(), 0);
    VDB::TStreamRecord stream;
    stream.ID = m_a;
    EXPECT_TRUE(streams.GetEqual(stream));
    VDB::CIterator configs(m_repository->GetConfigTable(), 0);
    VDB::TReposConfigRecord config;
    EXPECT_TRUE(configs.GetFirst(config));
    return {stream.Name, config.NextChangeRef};
  }

  std::uint32_t m_a = 0;
};

TEST_P(CacheClearingTest, InvalidatorOfACommitLeavesTheCachesAsStored) {
  const auto before = Cached();
  VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
  WriteAheadIntoCaches(transaction);
  CStreamCacheInvalidator::CommitWith(transaction, *m_repository);
  EXPECT_EQ(Stored().first, "Renamed");
  EXPECT_EQ(Stored().second, before.second + 5);
  EXPECT_EQ(Cached(), Stored());
}

TEST_P(CacheClearingTest, ClearingAfterAnAbortDropsWhatWasWrittenAhead) {
  const auto before = Cached();
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    WriteAheadIntoCaches(transaction);
    EXPECT_EQ(Cached().first, "Renamed");
    transaction.Abort();
  }
  ClearRepositoryCaches(*m_repository);
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Cached(), before);
}

// A commit that returns without running the functor (nothing left to commit here; an SQL
// server's phase 2) still clears the caches, and frees the functor (the sanitizer checks).
TEST_P(CacheClearingTest, AFunctorTheCommitDidNotRunIsRunAfterIt) {
  VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
  WriteAheadIntoCaches(transaction);
  transaction.Commit();
  // Caches out of step with the committed records.
  VDB::TStreamRecord stale;
  ASSERT_TRUE(m_repository->FindStream(m_a, stale));
  stale.Name = "Stale";
  m_repository->UpdateCachedStream(stale);
  VDB::TReposConfigRecord config;
  m_repository->GetConfigRecord(config);
  config.NextChangeRef = 999;
  m_repository->SetConfigRecord(config);
  ASSERT_EQ(Cached(), std::make_pair(std::string("Stale"), 999u));
  CStreamCacheInvalidator::CommitWith(transaction, *m_repository);
  EXPECT_EQ(Cached(), Stored());
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(CacheClearingTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
