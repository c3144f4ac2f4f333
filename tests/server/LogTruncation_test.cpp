// The server's truncation of native database logs, with the engine's bound lowered so that a
// log crosses it in a few hundred changes: the housekeeping pass and the stop archive a log past
// its bound and start it anew, as policies 32 and 3 say, while a transaction runs on that
// database (waited for, never dropped) and without holding a lock that the other databases or
// the logons need; every committed change is there afterwards, and after a restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "repository/BackEndRepositoryTest.h"
#include "repository/CRepository.h"
#include "server/CHousekeepingThread.h"
#include "server/PolicyTable.h"
#include "tdb/CLogFile.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/WorkspaceTables.h"
#include "vdb_native/CDatabaseNative.h"

namespace KORVAN::VSM::Test {
namespace {

constexpr std::uint64_t kBound = 256 * 1024;
constexpr char kRepository[] = "rs";

class LogTruncationTest : public ApplicationTest {
 protected:
  void SetUp() override {
    TDB::CLogFile::SetTruncationSizeForTesting(kBound);
    ApplicationTest::SetUp();
    std::filesystem::create_directories(m_base / "data");
    std::filesystem::create_directories(m_base / "log");
    MakeNativeDatabaseIn(m_base, "server", "nobinaries=1;logtableops=1");
    MakeNativeDatabaseIn(m_base, std::string("r_") + kRepository, "logtableops=1;logbindata=1");
    m_application = Started();
    TRepositoryDefaults defaults;
    defaults.FirstStreamName = "main";
    ASSERT_TRUE(m_application->CreateRepository(kRepository, defaults));
    Repository().CreateDefaults(defaults);
    // What the start and the creation wrote is truncated where it is due: the cases begin with
    // logs below the bound.
    m_application->RunHousekeeping();
    m_events.clear();
    m_archivesBefore = Archives("r_rs");
  }
  void TearDown() override {
    if (m_application) {
      EXPECT_TRUE(m_application->OnStop());
    }
    m_application.reset();
    TDB::CLogFile::SetTruncationSizeForTesting(TDB::CLogFile::kTruncationSize);
  }

  std::unique_ptr<CApplication> Started() {
    auto application = MakeApplication();
    application->SetEventEcho(false);
    InstallRepositoryFactory(*application);
    EXPECT_TRUE(application->OnStart());
    return application;
  }
  void Restart() {
    ASSERT_TRUE(m_application->OnStop());
    m_application.reset();
    m_application = Started();
  }

  CRepository& Repository() {
    auto* repository = dynamic_cast<CRepository*>(m_application->FindRepositoryByName(kRepository));
    EXPECT_NE(repository, nullptr);
    return *repository;
  }
  VDB::CDatabase& RepositoryDatabase() { return *Repository().GetDatabase(); }

  std::uintmax_t LogSize(const std::string& name) const {
    return std::filesystem::file_size(m_base / "log" / (name + ".tlf"));
  }
  // The archived logs of a database, "<name>_<serial>.tlf", by name.
  std::vector<std::string> Archives(const std::string& name) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_base / "log")) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(name + "_", 0) == 0) names.push_back(file);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> NewArchives() const {
    std::vector<std::string> added;
    for (const std::string& archive : Archives("r_rs"))
      if (std::find(m_archivesBefore.begin(), m_archivesBefore.end(), archive) ==
          m_archivesBefore.end())
        added.push_back(archive);
    return added;
  }

  static VDB::TWSChangeRecord Change(std::size_t n) {
    VDB::TWSChangeRecord change;
    change.StreamID = 1;
    change.Change = "change " + std::to_string(n);
    change.Description = std::string(1500, static_cast<char>('a' + n % 26));
    return change;
  }
  // Commits workspace changes to the repository, one transaction each, until its log is due;
  // their ids.
  std::vector<std::uint32_t> FillRepositoryLog() {
    std::vector<std::uint32_t> ids;
    while (!RepositoryDatabase().IsLogTruncationDue() && ids.size() < 2000)
      ids.push_back(CommitChange());
    EXPECT_TRUE(RepositoryDatabase().IsLogTruncationDue());
    EXPECT_GT(LogSize("r_rs"), kBound);
    return ids;
  }
  // Adds the next change (numbered across the test) in the transaction; its id.
  std::uint32_t AddChange(VDB::CTransaction& transaction) {
    const std::size_t n = m_nextChange++;
    VDB::TWSChangeRecord change = Change(n);
    VDB::CIterator changes(Repository().GetWSChangeTable(), VDB::CWSChangeTable::kIndexID,
                           &transaction);
    changes.Add(change);
    m_numbers[change.ID] = n;
    return change.ID;
  }
  // Commits the next change in a transaction of its own; its id.
  std::uint32_t CommitChange() {
    VDB::CTransaction transaction(RepositoryDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
    const std::uint32_t id = AddChange(transaction);
    transaction.Commit();
    return id;
  }
  // Every change committed is there, as committed.
  void ExpectChanges(const std::vector<std::uint32_t>& ids) {
    VDB::CIterator changes(Repository().GetWSChangeTable(), VDB::CWSChangeTable::kIndexID);
    for (const std::uint32_t id : ids) {
      const std::size_t n = m_numbers.at(id);
      VDB::TWSChangeRecord stored;
      stored.ID = id;
      ASSERT_TRUE(changes.GetEqual(stored)) << "change " << n;
      EXPECT_EQ(stored.Change, Change(n).Change);
      EXPECT_EQ(stored.Description, Change(n).Description);
    }
  }

  std::vector<std::string> m_archivesBefore;
  std::size_t m_nextChange = 0;
  std::map<std::uint32_t, std::size_t> m_numbers;  // id -> number of each change committed
};

TEST_F(LogTruncationTest, AHousekeepingPassTruncatesADueLogAndKeepsEveryChange) {
  const std::vector<std::uint32_t> ids = FillRepositoryLog();
  m_application->RunHousekeeping();
  EXPECT_FALSE(RepositoryDatabase().IsLogTruncationDue());
  EXPECT_LE(LogSize("r_rs"), 65536u);
  const std::vector<std::string> archives = NewArchives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_GT(std::filesystem::file_size(m_base / "log" / archives[0]), kBound);
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0025"});
  EXPECT_EQ(TextOf("I0025"), "Automatically truncated repository 'rs' database transaction log.");
  ExpectChanges(ids);
  // The log goes on: the changes after it are kept through a restart with the others.
  std::vector<std::uint32_t> all = ids;
  all.push_back(CommitChange());
  Restart();
  ExpectChanges(all);
}

TEST_F(LogTruncationTest, TheStopTruncatesADueLogAndTheRestartFindsEveryChange) {
  const std::vector<std::uint32_t> ids = FillRepositoryLog();
  ASSERT_TRUE(m_application->OnStop());
  m_application.reset();
  EXPECT_LE(LogSize("r_rs"), 65536u);
  EXPECT_EQ(NewArchives().size(), 1u);
  EXPECT_EQ(CountCode("I0025"), 1);
  m_application = Started();
  ExpectChanges(ids);
}

// Policy 32 at the repository's level decides whether its log is truncated, policy 3 how many
// archives stay: the number it names (0: every one), 3 while it names none.
TEST_F(LogTruncationTest, PoliciesDecideWhetherAndWithHowManyArchivesTheLogIsTruncated) {
  struct TCase {
    const char* what;
    bool truncate;
    const char* keep;  // policy 3's value; null: none in the set
    int archives;      // the archives that stay; -1: every one made
  };
  const TCase cases[] = {
      {"off", false, nullptr, -1},
      {"on, every archive", true, "0", -1},
      {"on, no number of archives", true, nullptr, 3},
      {"on, an empty number of archives", true, "", 3},
      {"on, a number of archives that is none", true, "two", 3},
      {"on, 2 archives", true, "2", 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    VDB::TPolicySetRecord set;
    set.Repos = Repository().GetId();
    const std::uint8_t flag = c.truncate ? 1 : 0;
    set.PolicySet.AddProperty(Policy::kAutomaticLogTruncation, &flag, 1);
    if (c.keep != nullptr)
      set.PolicySet.AddProperty(Policy::kStoredLogBackups, c.keep,
                                static_cast<std::uint32_t>(std::strlen(c.keep)));
    SetOnlyPolicySet(*m_application, set);
    m_events.clear();
    const std::size_t before = Archives("r_rs").size();
    for (int round = 0; round < 3; ++round) {
      if (!RepositoryDatabase().IsLogTruncationDue()) FillRepositoryLog();
      m_application->RunHousekeeping();
    }
    EXPECT_EQ(RepositoryDatabase().IsLogTruncationDue(), !c.truncate);
    EXPECT_EQ(CountCode("I0025"), c.truncate ? 3 : 0);
    EXPECT_EQ(Archives("r_rs").size(), c.archives >= 0 ? static_cast<std::size_t>(c.archives)
                                                       : before + (c.truncate ? 3 : 0));
  }
}

// Steady load: a transaction runs when the pass comes, and others begin before it ends. The pass
// truncates at the first moment none runs, holding none of them up meanwhile.
TEST_F(LogTruncationTest, ADueLogUnderLoadIsTruncatedAtTheFirstMomentWithoutATransaction) {
  m_application->SetTruncationIdleWaitMs(600000);
  std::vector<std::uint32_t> ids = FillRepositoryLog();
  auto* native = dynamic_cast<VDB::CDatabaseNative*>(&RepositoryDatabase());
  ASSERT_NE(native, nullptr);
  auto first = std::make_unique<VDB::CTransaction>(RepositoryDatabase(),
                                                   VDB::CTransaction::kDefaultTimeoutMs);
  ids.push_back(AddChange(*first));
  std::atomic<bool> passed{false};
  std::thread pass([&] {
    m_application->RunHousekeeping();
    passed = true;
  });
  // The pass waits for a moment without a transaction (an earlier pass left the log at once).
  while (native->GetEngine()->GetIdleWaiterCount() == 0 && !passed) std::this_thread::yield();
  EXPECT_FALSE(passed) << "the pass left the log for a later one";
  // Meanwhile transactions begin and commit as ever: a second one (on a thread of its own)
  // begins before the first ends, and writes once the first has committed.
  std::promise<void> secondBegun;
  std::promise<void> firstCommitted;
  std::uint32_t secondId = 0;
  std::thread other([&] {
    VDB::CTransaction second(RepositoryDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
    secondBegun.set_value();
    firstCommitted.get_future().wait();
    secondId = AddChange(second);
    second.Commit();
  });
  secondBegun.get_future().wait();
  first->Commit();
  first.reset();
  firstCommitted.set_value();
  other.join();
  ids.push_back(secondId);
  ids.push_back(CommitChange());
  pass.join();
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0025"});
  EXPECT_FALSE(RepositoryDatabase().IsLogTruncationDue());
  EXPECT_LE(LogSize("r_rs"), 65536u);
  ExpectChanges(ids);
  Restart();
  ExpectChanges(ids);
}

// A due log whose database runs a transaction all through a pass's wait is left for later
// passes; the tenth pass in a row that finds it so waits for the transaction, keeps it, and
// holds no lock that the registry, the other databases or the logons need meanwhile.
TEST_F(LogTruncationTest, ABusyDatabaseIsLeftForLaterPassesThenWaitedForAndItsTransactionKept) {
  m_application->SetTruncationIdleWaitMs(1);
  std::vector<std::uint32_t> ids = FillRepositoryLog();
  VDB::CTransaction running(RepositoryDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
  ids.push_back(AddChange(running));
  for (int pass = 1; pass < 10; ++pass) {
    m_application->RunHousekeeping();
    ASSERT_TRUE(RepositoryDatabase().IsLogTruncationDue()) << pass;
  }
  EXPECT_TRUE(m_events.empty());
  std::thread tenth([&] { m_application->RunHousekeeping(); });
  while (!RepositoryDatabase().IsBackupActive()) std::this_thread::yield();
  EXPECT_EQ(m_application->GetRepositoryNames().GetCount(), 1);
  {
    VDB::CTransaction server(*m_application->GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CIterator users(m_application->GetUserTable(), 0, &server);
    VDB::TUserRecord user;
    EXPECT_TRUE(users.GetFirst(user));
    users.Close();
    server.Commit();
  }
  running.Commit();
  tenth.join();
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0025"});
  EXPECT_LE(LogSize("r_rs"), 65536u);
  ExpectChanges(ids);
  Restart();
  ExpectChanges(ids);
}

// A busy database whose transaction ends before the tenth pass is truncated by the first pass
// that finds it idle.
TEST_F(LogTruncationTest, ABusyDatabaseIsTruncatedByTheFirstPassThatFindsItIdle) {
  m_application->SetTruncationIdleWaitMs(1);
  std::vector<std::uint32_t> ids = FillRepositoryLog();
  {
    VDB::CTransaction running(RepositoryDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
    ids.push_back(AddChange(running));
    m_application->RunHousekeeping();
    EXPECT_TRUE(RepositoryDatabase().IsLogTruncationDue());
    running.Commit();
  }
  m_application->RunHousekeeping();
  EXPECT_FALSE(RepositoryDatabase().IsLogTruncationDue());
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0025"});
  ExpectChanges(ids);
}

// The thread the program starts runs a pass once the interval has passed on the application's
// clock.
TEST_F(LogTruncationTest, TheHousekeepingThreadTruncatesWhenTheIntervalHasPassed) {
  const std::vector<std::uint32_t> ids = FillRepositoryLog();
  m_application->StartHousekeeping();
  m_clock.Advance(CHousekeepingThread::kIntervalMs);
  ASSERT_TRUE(m_application->GetHousekeeping()->WaitForPasses(1, 30000));
  m_application->StopHousekeeping();
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0025"});
  EXPECT_LE(LogSize("r_rs"), 65536u);
  ExpectChanges(ids);
}

TEST(HousekeepingThreadTest, APassFollowsEachIntervalAndAStopEndsTheWait) {
  KORVAN::Test::CManualClock clock;
  std::atomic<int> passes{0};
  std::atomic<std::int64_t> lastPassAt{0};
  CHousekeepingThread thread(
      clock,
      [&] {
        lastPassAt = clock.MonotonicMilliseconds();
        ++passes;
      },
      60000, 1);
  const std::int64_t start = clock.MonotonicMilliseconds();
  clock.Advance(60000);
  ASSERT_TRUE(thread.WaitForPasses(1, 30000));
  EXPECT_EQ(lastPassAt, start + 60000);
  clock.Advance(60000);
  ASSERT_TRUE(thread.WaitForPasses(2, 30000));
  EXPECT_EQ(lastPassAt, start + 120000);
  thread.Stop();
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(thread.GetPassCount(), 2u);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
