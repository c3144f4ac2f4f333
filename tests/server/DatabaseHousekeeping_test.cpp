// The server's housekeeping pass gives the server database and every open repository's
// database their periodic work: on SQLite, with the databases on the test's clock, a record
// cached by primary key leaves the record cache after two passes more than an hour apart, and a
// record cache that an incomplete checkpoint switched off is switched on again once a
// checkpoint completes. Nothing but the pass does either.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "repository/BackEndRepositoryTest.h"
#include "repository/CRepository.h"
#include "vdb/CDatabaseAbstractCached.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTableStatistics.h"
#include "vdb/DatabaseTypes.h"
#include "vdb/tables/ServerTables.h"
#include "vdb_sqlite/CDatabaseSQLite.h"

namespace KORVAN::VSM::Test {
namespace {

constexpr char kHousekeptRepository[] = "rh";
// More than the hour after which a cached back end ages its record cache.
constexpr std::int64_t kPastAnHourMs =
    (VDB::CDatabaseAbstractCached::kAgeingIntervalSeconds + 1) * 1000;

// The clock the SQLite databases the application makes run on (the creator is a plain
// function).
KORVAN::Test::CManualClock* g_housekeptDatabaseClock = nullptr;

class DatabaseHousekeepingTest : public ApplicationTest {
 protected:
  void SetUp() override {
    g_housekeptDatabaseClock = &m_clock;
    VDB::RegisterDatabaseType("sqlite", []() -> std::unique_ptr<VDB::CDatabase> {
      return std::make_unique<VDB::CDatabaseSQLite>(*g_housekeptDatabaseClock);
    });
    ApplicationTest::SetUp();
    std::filesystem::create_directories(m_base / "data");
    std::filesystem::create_directories(m_base / "log");
    m_application->SetEventEcho(false);
    ASSERT_TRUE(m_application->OnStart());
    InstallRepositoryFactory(*m_application);
    TRepositoryDefaults defaults;
    defaults.FirstStreamName = "main";
    ASSERT_TRUE(m_application->CreateRepository(kHousekeptRepository, defaults));
    m_repository =
        dynamic_cast<CRepository*>(m_application->FindRepositoryByName(kHousekeptRepository));
    ASSERT_NE(m_repository, nullptr);
  }
  void TearDown() override {
    if (m_application) EXPECT_TRUE(m_application->OnStop());
    m_application.reset();
    VDB::RegisterDatabaseType("sqlite", []() -> std::unique_ptr<VDB::CDatabase> {
      return std::make_unique<VDB::CDatabaseSQLite>();
    });
    g_housekeptDatabaseClock = nullptr;
  }

  VDB::CDatabaseSQLite& ServerDatabase() {
    return dynamic_cast<VDB::CDatabaseSQLite&>(*m_application->GetDatabase());
  }
  VDB::CDatabaseSQLite& RepositoryDatabase() {
    return dynamic_cast<VDB::CDatabaseSQLite&>(*m_repository->GetDatabase());
  }

  CRepository* m_repository = nullptr;
};

// A table of one of the server's databases whose records are cached by primary key, and the
// lookup of a record it holds on its primary index.
struct THousekeptTable {
  const char* Name;
  VDB::CDatabaseSQLite* Database;
  VDB::CTable* Table;
  std::function<bool(VDB::CIterator&)> Lookup;
};

// Looks the record up outside a transaction: whether the record cache answered (its hit count
// moved) rather than the database.
bool AnsweredByTheRecordCache(const THousekeptTable& cached) {
  VDB::CTableStatistics::Counters before{};
  cached.Database->GetTableStatistics(*cached.Table->GetPeer(), before);
  VDB::CIterator iterator(cached.Table, 0);
  EXPECT_TRUE(cached.Lookup(iterator));
  iterator.Close();
  VDB::CTableStatistics::Counters after{};
  EXPECT_TRUE(cached.Database->GetTableStatistics(*cached.Table->GetPeer(), after));
  return after[VDB::kStatGetEqualCacheHits] > before[VDB::kStatGetEqualCacheHits];
}

TEST_F(DatabaseHousekeepingTest, PassesMoreThanAnHourApartAgeTheRecordCachesOfEveryDatabase) {
  // The server database caches its "repos" records whole, which ageing leaves; a table object
  // of the test's own on it caches them by key.
  VDB::CRepositoryTable repositories(ServerDatabase());
  ASSERT_TRUE(repositories.Open());
  repositories.GetPeer()->SetCacheMode(1);
  const std::uint32_t repositoryId = m_repository->GetId();
  const std::uint32_t streamId =
      ReadAll<VDB::TStreamRecord>(m_repository->GetStreamTable()).at(0).ID;
  const THousekeptTable cases[] = {
      {"the server database", &ServerDatabase(), &repositories,
       [repositoryId](VDB::CIterator& iterator) {
         VDB::TRepositoryRecord record;
         record.ID = repositoryId;
         return iterator.GetEqual(record);
       }},
      {"the repository's database", &RepositoryDatabase(), m_repository->GetStreamTable(),
       [streamId](VDB::CIterator& iterator) {
         VDB::TStreamRecord record;
         record.ID = streamId;
         return iterator.GetEqual(record);
       }},
  };
  for (const THousekeptTable& cached : cases) {
    SCOPED_TRACE(cached.Name);
    AnsweredByTheRecordCache(cached);  // read into the cache, unless it is there already
    EXPECT_TRUE(AnsweredByTheRecordCache(cached));
  }
  m_events.clear();

  // The first pass moves the records into the older generation, the second drops them.
  for (int pass = 0; pass < 2; ++pass) {
    m_clock.Advance(kPastAnHourMs);
    m_application->RunHousekeeping();
  }
  for (const THousekeptTable& cached : cases) {
    SCOPED_TRACE(cached.Name);
    EXPECT_FALSE(AnsweredByTheRecordCache(cached));
    EXPECT_TRUE(AnsweredByTheRecordCache(cached));  // read into the cache again
  }
  EXPECT_EQ(Codes(), std::vector<std::string>());
}

}  // namespace
}  // namespace KORVAN::VSM::Test
