/*
 * Tables are changed behind the caches' back, so that the name or number a lookup returns tells
 * whether it came from memory or from the database. The helpers write through a transaction of
 * their own and read through the repository's lookups, which load a cache on first use. From there
 * the tests step through the states of a cache: empty, loaded, updated in memory only, and
 * cleared. The last two tests leave the caches and check where excluded paths are stored and which
 * revision store options are reported.
 */
#include <gtest/gtest.h>

#include "repository/RepositoryTestSupport.h"
#include "vcm/CFilePath.h"
#include "vcm/EBaseException.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VSM::Test {
namespace {

class RepositoryCachesTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    m_repository = MakeNew("alpha");
    m_events.clear();  // the new database's statistics rebuild
  }
  void TearDown() override {
    // Released here because a member would otherwise outlive the base fixture's TearDown, being
    // destroyed only with the fixture object.
    m_repository.reset();
    RepositoryTest::TearDown();
  }

  // Adds streams of the names to the table (not through the cache); their ids in order.
  std::vector<std::uint32_t> AddStreams(const std::vector<std::string>& names) {
    std::vector<VDB::TStreamRecord> streams(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) streams[i].Name = names[i];
    AddRecords(m_repository->GetStreamTable(), streams);
    std::vector<std::uint32_t> ids;
    // AddRecords has written the assigned ids back into the vector; the records went in with only
    // their names set.
    for (const auto& stream : streams) ids.push_back(stream.ID);
    return ids;
  }
  // Renames a stream in the table only.
  void RenameInTable(std::uint32_t id, const std::string& name) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator iterator(m_repository->GetStreamTable(), 0, &transaction);
    VDB::TStreamRecord record;
    record.ID = id;
    ASSERT_TRUE(iterator.GetEqual(record, true));
    record.Name = name;
    iterator.Update(record);
    iterator.Close();
    transaction.Commit();
  }
  std::string NameOf(std::uint32_t id) {
    VDB::TStreamRecord record;
    return m_repository->FindStream(id, record) ? record.Name : "<none>";
  }
  // The names of a whole walk of the cache.
  std::vector<std::string> Walk() {
    std::vector<std::string> names;
    VDB::TStreamRecord record;
    // The cursor counts from 1, and 0 means both an empty cache and the end of a walk. With three
    // streams the load returns 1 and the calls leave 2, 3 and then 0.
    for (std::uint32_t cursor = m_repository->LoadStreamCache(); cursor != 0;) {
      m_repository->GetNextCachedStream(cursor, record);
      names.push_back(record.Name);
    }
    return names;
  }

  std::unique_ptr<CRepository> m_repository;
};

TEST_F(RepositoryCachesTest, WithoutStreamsTheCacheStaysEmptyAndEveryLookupReadsTheTable) {
  EXPECT_EQ(m_repository->LoadStreamCache(), 0u);
  VDB::TStreamRecord record;
  record.Name = "untouched";
  EXPECT_FALSE(m_repository->FindStream(1, record));
  EXPECT_EQ(record.Name, "untouched");
  EXPECT_TRUE(Walk().empty());
  // Nothing clears the cache between the failed lookups and this insert, so finding the stream
  // shows that an empty table is not remembered as loaded.
  const auto ids = AddStreams({"Main"});
  EXPECT_EQ(NameOf(ids[0]), "Main");
}

TEST_F(RepositoryCachesTest, AWalkVisitsEveryStreamInIdOrderAndEndsAtZero) {
  // The names are out of alphabetical order, so a walk sorted by name would fail.
  AddStreams({"b", "a", "c"});
  EXPECT_EQ(Walk(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m_repository->LoadStreamCache(), 1u);
}

TEST_F(RepositoryCachesTest, ACursorOutsideTheEntriesThrows) {
  AddStreams({"a", "b", "c"});
  ASSERT_EQ(m_repository->LoadStreamCache(), 1u);
  VDB::TStreamRecord record;
  // With three entries the valid cursors are 1 to 3: 0 is the end mark and 4 is one past the last
  // entry.
  for (std::uint32_t cursor : {0u, 4u}) {
    std::uint32_t at = cursor;
    EXPECT_THROW(m_repository->GetNextCachedStream(at, record), EMapIndexOutOfRange) << cursor;
  }
}

TEST_F(RepositoryCachesTest, UpdatesReachOnlyALoadedCacheAndAClearReloads) {
  const auto ids = AddStreams({"Main"});
  RenameInTable(ids[0], "renamed");
  VDB::TStreamRecord cached;
  cached.ID = ids[0];
  cached.Name = "cache only";
  // Not loaded: the update is dropped and the next lookup loads the table's record.
  m_repository->UpdateCachedStream(cached);
  EXPECT_EQ(NameOf(ids[0]), "renamed");
  // Loaded: the update is what lookups see, until the cache is cleared.
  m_repository->UpdateCachedStream(cached);
  EXPECT_EQ(NameOf(ids[0]), "cache only");
  // No row has this id, so the update adds an entry to the loaded cache instead of replacing one.
  // It lives in memory only, and the clear below drops it.
  cached.ID = 99;
  m_repository->UpdateCachedStream(cached);
  EXPECT_EQ(NameOf(99), "cache only");
  m_repository->ClearStreamCache();
  EXPECT_EQ(NameOf(ids[0]), "renamed");
  EXPECT_EQ(NameOf(99), "<none>");
}

TEST_F(RepositoryCachesTest, AWalkThatMeetsAClearedCacheRestartsAtTheFirstEntry) {
  AddStreams({"a", "b", "c"});
  VDB::TStreamRecord record;
  std::uint32_t cursor = m_repository->LoadStreamCache();
  m_repository->GetNextCachedStream(cursor, record);
  m_repository->GetNextCachedStream(cursor, record);
  EXPECT_EQ(record.Name, "b");
  EXPECT_EQ(cursor, 3u);
  m_repository->ClearStreamCache();
  // Cursor 3 would have given "c". The call reloads the cleared cache and starts over, so it gives
  // "a" and leaves 2; a caller in mid-walk can therefore meet the same stream twice.
  m_repository->GetNextCachedStream(cursor, record);
  EXPECT_EQ(record.Name, "a");
  EXPECT_EQ(cursor, 2u);
}

TEST_F(RepositoryCachesTest, TheConfigurationRecordLoadsOnceUntilCleared) {
  VDB::TReposConfigRecord record;
  m_repository->GetConfigRecord(record);
  EXPECT_EQ(record.ID, 0u);  // no record: nothing is cached, the next call reads again

  std::vector<VDB::TReposConfigRecord> rows(1);
  rows[0].ID = 1;
  rows[0].NextChangeNo = 5;
  AddRecords(m_repository->GetConfigTable(), rows);
  m_repository->GetConfigRecord(record);
  EXPECT_EQ(record.NextChangeNo, 5u);

  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator iterator(m_repository->GetConfigTable(), 0, &transaction);
    VDB::TReposConfigRecord row;
    ASSERT_TRUE(iterator.GetFirst(row, true));
    row.NextChangeNo = 6;
    iterator.Update(row);
    iterator.Close();
    transaction.Commit();
  }
  // The table now holds 6 but the cached 5 still answers. SetConfigRecord then puts 9 in the cache
  // without writing it to the table, which is why clearing brings back 6 and not 9.
  m_repository->GetConfigRecord(record);
  EXPECT_EQ(record.NextChangeNo, 5u);
  record.NextChangeNo = 9;
  m_repository->SetConfigRecord(record);
  m_repository->GetConfigRecord(record);
  EXPECT_EQ(record.NextChangeNo, 9u);
  m_repository->ClearConfigCache();
  m_repository->GetConfigRecord(record);
  EXPECT_EQ(record.NextChangeNo, 6u);
}

TEST_F(RepositoryCachesTest, ExcludedPathsGoToTheStreamsOwnPolicySet) {
  VDB::TStreamRecord stream;
  stream.ID = 3;
  stream.Name = "Main";
  VDB::TStreamRecord other;
  other.ID = 4;
  other.Name = "Other";
  struct Case {
    const VDB::TStreamRecord& Stream;
    const char* Path;
  } const cases[] = {{stream, "a/b"}, {stream, "c\\d"}, {other, "C:/x/y"}};
  // The first two paths share a stream and must end up in one set, the second appended to the
  // first; the third needs a set of its own.
  for (const Case& c : cases) {
    VCM::CFilePath path;
    ASSERT_TRUE(path.SetPath(c.Path));
    EXPECT_EQ(m_repository->ExcludePathInStream(c.Stream, path), 0) << c.Path;
  }
  // SetUp emptied the list, so an entry here would come from the exclusions.
  EXPECT_TRUE(m_events.empty());

  std::vector<std::tuple<std::uint32_t, std::string, std::string>> sets;
  for (const auto& set : ReadAll<VDB::TPolicySetRecord>(m_application->GetPolicySetTable())) {
    if (set.Repos != 7) continue;
    EXPECT_EQ(set.User, 0u);
    std::string paths;
    set.PolicySet.GetString(26, paths);  // "Ignore File Paths"
    sets.emplace_back(set.Stream, set.Name, paths);
  }
  // Paths are stored with forward slashes, joined by semicolons. A relative path gains a leading
  // slash, so "c\d" becomes "/c/d", while one with a drive letter stays as it is.
  EXPECT_EQ(sets, (std::vector<std::tuple<std::uint32_t, std::string, std::string>>{
                      {3, "Main Policies", "/a/b;/c/d"}, {4, "Other Policies", "C:/x/y"}}));
}

TEST_F(RepositoryCachesTest, NewRevisionsOnSQLiteUseTheFragmentLayout) {
  EXPECT_EQ(m_repository->GetRevisionStoreOptions(), 0x100u);
  // This repository comes from Make, not from MakeNew as in SetUp, and asking it for the options
  // gives 0 instead of an error.
  auto unopened = Make("beta");
  EXPECT_EQ(unopened->GetRevisionStoreOptions(), 0u);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
