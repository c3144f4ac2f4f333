// The server's housekeeping pass gives the server database and every open repository's
// database their periodic work: on SQLite, with the databases on the test's clock, a record
// cached by primary key leaves the record cache after two passes more than an hour apart, and a
// record cache that an incomplete checkpoint switched off is switched on again once a
// checkpoint completes. Nothing but the pass does either. Passes that age the caches and
// rotate the handles leave another thread's commits, reads and walks of the same database
// whole.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "repository/CRepository.h"
#include "server/ServerTestSupport.h"
#include "vdb/CDatabaseAbstractCached.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTableStatistics.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseTypes.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"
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
    if (m_application) {
      EXPECT_TRUE(m_application->OnStop());
    }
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

// Commits a change of the repository's first stream in a transaction of its own.
void CommitStreamChange(CRepository& repository, const std::string& description) {
  VDB::CTransaction transaction(*repository.GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
  VDB::CIterator streams(repository.GetStreamTable(), 0, &transaction);
  VDB::TStreamRecord stream;
  ASSERT_TRUE(streams.GetFirst(stream, true));
  stream.Description = description;
  streams.Update(stream);
  streams.Close();
  transaction.Commit();
}

TEST_F(DatabaseHousekeepingTest, APassSwitchesOnARecordCacheThatAnIncompleteCheckpointSwitchedOff) {
  const struct {
    const char* Name;
    VDB::CDatabaseSQLite* Database;
    std::function<void()> Commit;
  } cases[] = {
      {"the server database", &ServerDatabase(),
       [this] { SetOnlyPolicySet(*m_application, VDB::TPolicySetRecord()); }},
      {"the repository's database", &RepositoryDatabase(),
       [this] { CommitStreamChange(*m_repository, "changed"); }},
  };
  m_events.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A connection of its own that reads from before the commit keeps the checkpoint after it
    // from completing.
    sqlite3* reader = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(c.Database->GetPath().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM korvan_schema_tables;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    c.Commit();
    EXPECT_FALSE(c.Database->IsRecordCacheOn());
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(reader);

    m_application->RunHousekeeping();
    EXPECT_TRUE(c.Database->IsRecordCacheOn());
  }
  EXPECT_EQ(Codes(), std::vector<std::string>());
}

// The steps of a thread that works on a database beside the housekeeping passes, and the
// turns the passes take: a pass begins only once a step has begun since the last pass ended.
// Passes come minutes apart and steps take milliseconds: no step sees two passes, while work
// that spans steps (a transaction, a walk of a table) sees many.
class CHousekeepingTurns {
 public:
  void BeginStep() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_steps;
    m_changed.notify_all();
  }
  void EndSteps() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ended = true;
    m_changed.notify_all();
  }
  // Waits for a step begun after the last pass ended; false once the steps have ended.
  bool WaitForNextStep() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [this] { return m_ended || m_steps != m_seen; });
    return !m_ended;
  }
  void EndPass() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_seen = m_steps;
    ++m_passes;
    m_changed.notify_all();
  }
  // Begins a step and waits until a pass has ended since the last call: every piece of work
  // that begins so sees at least one pass.
  void BeginStepAfterAPass() {
    BeginStep();
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [this] { return m_passes != m_passesSeen; });
    m_passesSeen = m_passes;
  }
  std::uint64_t GetPasses() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_passes;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::uint64_t m_steps = 0;
  std::uint64_t m_seen = 0;  // the steps begun when the last pass ended
  std::uint64_t m_passes = 0;
  std::uint64_t m_passesSeen = 0;
  bool m_ended = false;
};

// A thread commits transactions that update a stream record several times (the updates wait
// in the transaction's record cache) and add a workspace change, reads the stream by key
// outside a transaction (the shared record cache answers), and walks the workspace changes,
// in an order of a fixed seed; passes a day apart (each ages the record caches and rotates the
// handles) run beside it, so that transactions and walks span several passes. Every read finds
// what was committed last, no pass reports a failure, and the sanitizers find nothing.
TEST_F(DatabaseHousekeepingTest, PassesBesideCommitsAndReadsOfTheSameDatabaseLeaveThemWhole) {
  const std::uint32_t streamId =
      ReadAll<VDB::TStreamRecord>(m_repository->GetStreamTable()).at(0).ID;
  const std::size_t changesBefore =
      ReadAll<VDB::TWSChangeRecord>(m_repository->GetWSChangeTable()).size();
  m_events.clear();
  CHousekeepingTurns turns;
  std::vector<std::string> failures;
  std::thread worker([&] {
    std::mt19937 random(97);
    std::string description;  // the stream's as last committed; empty before the first
    std::size_t changes = changesBefore;
    try {
      for (int i = 0; i < 200; ++i) {
        turns.BeginStepAfterAPass();
        switch (random() % 3) {
          case 0: {
            VDB::CTransaction transaction(RepositoryDatabase(),
                                          VDB::CTransaction::kDefaultTimeoutMs);
            VDB::CIterator streams(m_repository->GetStreamTable(), 0, &transaction);
            VDB::TStreamRecord stream;
            std::string written;
            for (std::uint32_t n = 1 + random() % 4; n > 0; --n) {
              turns.BeginStep();
              stream.ID = streamId;
              if (!streams.GetEqual(stream, true)) throw std::runtime_error("no stream");
              written = "update " + std::to_string(i) + "." + std::to_string(n);
              stream.Description = written;
              streams.Update(stream);
            }
            streams.Close();
            turns.BeginStep();
            VDB::CIterator wsChanges(m_repository->GetWSChangeTable(), 0, &transaction);
            VDB::TWSChangeRecord change;
            change.StreamID = streamId;
            change.Change = "change " + std::to_string(i);
            wsChanges.Add(change);
            wsChanges.Close();
            turns.BeginStep();
            transaction.Commit();
            description = written;
            ++changes;
            break;
          }
          case 1: {
            VDB::TStreamRecord stream;
            stream.ID = streamId;
            VDB::CIterator streams(m_repository->GetStreamTable(), 0);
            if (!streams.GetEqual(stream)) throw std::runtime_error("no stream");
            if (!description.empty() && stream.Description != description)
              failures.push_back("read " + std::to_string(i) + ": " + stream.Description);
            break;
          }
          default: {
            VDB::CIterator wsChanges(m_repository->GetWSChangeTable(), 0);
            VDB::TWSChangeRecord change;
            std::size_t found = 0;
            for (bool more = wsChanges.GetFirst(change); more; more = wsChanges.GetNext(change)) {
              ++found;
              if (found % 16 == 0) turns.BeginStep();
            }
            if (found != changes)
              failures.push_back("walk " + std::to_string(i) + ": " + std::to_string(found));
          }
        }
      }
    } catch (const EBaseException& error) {
      failures.push_back(error.GetMessageText());
    } catch (const std::exception& error) {
      failures.push_back(error.what());
    }
    turns.EndSteps();
  });
  while (turns.WaitForNextStep()) {
    // A day keeps the hour of the planner's statistics away: its transaction would wait for
    // the worker's on this clock, which moves only when told.
    m_clock.Advance(24 * 3600 * 1000);
    m_application->RunHousekeeping();
    turns.EndPass();
  }
  worker.join();
  EXPECT_EQ(failures, std::vector<std::string>());
  for (const TReportedEvent& event : m_events) ADD_FAILURE() << event.Code << ": " << event.Text;
  EXPECT_GE(turns.GetPasses(), 200u);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
