// The deletion of a repository beside the other users of the server database, on SQLite and on
// the native engine: while another transaction holds the server database's write lock, the
// deletion waits for it under no lock of the application, so that logon checks, policy reads,
// lookups and other requests are served meanwhile; its name stays reserved until it ended; the
// repository leaves the registry only with its record, and a failed deletion changes nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "repository/BackEndRepositoryTest.h"
#include "server/ConnectionTestSupport.h"
#include "server/IServerScript.h"
#include "server/PolicyTable.h"
#include "vcm/CTrace.h"
#include "vcm/RequestOwner.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb_native/CDatabaseNative.h"

// A namespace of its own: the other tests of a unity batch name their helpers alike.
namespace KORVAN::VSM::Test::RepositoryDeletion {
namespace {

// Holds the server database's write lock on a thread of its own, as another writer of it (a
// policy change, a user's record) would: a transaction that has updated the record of the
// repository `id` and stays open until released, then ends without a commit.
class CServerWriteHold {
 public:
  CServerWriteHold(CApplication& application, std::uint32_t id) {
    m_thread = std::thread([this, &application, id] {
      try {
        VDB::CTransaction transaction(*application.GetDatabase(),
                                      VDB::CTransaction::kDefaultTimeoutMs);
        {
          VDB::CIterator records(application.GetRepositoryTable(),
                                 VDB::CRepositoryTable::kIndexID, &transaction);
          VDB::TRepositoryRecord record;
          record.ID = id;
          if (records.GetEqual(record, true)) records.Update(record);
        }
        m_held.set_value(true);
        m_release.get_future().wait();
      } catch (const EBaseException&) {
        m_held.set_value(false);
      }
    });
  }
  CServerWriteHold(const CServerWriteHold&) = delete;
  CServerWriteHold& operator=(const CServerWriteHold&) = delete;
  ~CServerWriteHold() {
    Release();
    m_thread.join();
  }

  bool WaitUntilHeld() { return m_held.get_future().get(); }
  void Release() {
    if (!m_released.exchange(true)) m_release.set_value();
  }

 private:
  std::promise<bool> m_held;
  std::promise<void> m_release;
  std::atomic<bool> m_released{false};
  std::thread m_thread;
};

// A server script whose OnEvent tells, for each refusal of the registry, whether another thread could take the
// application lock and write the server database meanwhile (each bounded, so that a failure
// ends the test instead of hanging it).
class CEventWatchScript : public IServerScript {
 public:
  explicit CEventWatchScript(CApplication& application) : m_application(application) {}
  ~CEventWatchScript() override {
    for (std::future<bool>& other : m_others) other.wait();
  }

  bool HasFunction(const std::string& name) override { return name == "OnEvent"; }
  std::string ExecuteFunction(const std::string& name, const std::string&,
                              const std::vector<std::string>& arguments) override {
    if (name != "OnEvent" || arguments.empty()) return {};
    // The registry's refusals; the repository's own events are its initialisation's to time.
    const std::string& code = arguments[0];
    if (code != "W0501" && code != "E0172" && code != "E0171" && code != "E0515") return {};
    auto other = std::async(std::launch::async, [this] {
      m_application.GetRepositoryNames();
      VDB::CTransaction transaction(*m_application.GetDatabase(),
                                    VDB::CTransaction::kDefaultTimeoutMs);
      transaction.Commit();
      return true;
    });
    const bool free = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    m_heard.push_back(arguments[0] + (free ? "" : " (held up the others)"));
    m_others.push_back(std::move(other));  // one still waiting ends before the script goes
    return {};
  }

  std::vector<std::string> m_heard;

 private:
  CApplication& m_application;
  std::vector<std::future<bool>> m_others;
};

class RepositoryDeletionTest : public BackEndRepositoryTest {
 protected:
  void SetUp() override {
    BackEndRepositoryTest::SetUp();
    // On SQLite a transaction's BEGIN that meets another writer is retried, and each retry is
    // traced: the first one tells that a transaction waits for the server database.
    VCM::CTrace::SetTraceMask(VCM::traceDB);
    VCM::CTrace::SetDebugOutput([this](std::string_view line) {
      if (line.find("from sqlite3_step") != std::string_view::npos) m_sqliteRetried = true;
    });
  }
  void TearDown() override {
    VCM::CTrace::ResetForTesting();
    BackEndRepositoryTest::TearDown();
  }

  std::uint32_t CreateNamed(const std::string& name) {
    TRepositoryDefaults defaults;
    defaults.FirstStreamName = "main";
    CRepository* repository = Create(name, defaults);
    return repository != nullptr ? repository->GetId() : 0;
  }
  std::vector<std::string> RegisteredNames() {
    std::vector<std::string> names;
    for (const std::string& name : m_application->GetRepositoryNames()) names.push_back(name);
    return names;
  }
  std::vector<std::string> StoredNames() {
    std::vector<std::string> names;
    for (const auto& record : ReadAll<VDB::TRepositoryRecord>(m_application->GetRepositoryTable()))
      names.push_back(record.GetReposName());
    return names;
  }

  // Whether a transaction waits for the server database's write lock: a page lock of the
  // native engine, SQLite's write lock (a traced retry of the BEGIN).
  bool SomeTransactionWaits() {
    auto* native = dynamic_cast<VDB::CDatabaseNative*>(m_application->GetDatabase());
    if (native != nullptr) return native->GetEngine()->GetPageCache()->CountLockWaiters() > 0;
    return m_sqliteRetried;
  }
  // Waits (at most 30 s) until a transaction waits; false when none did.
  bool WaitUntilATransactionWaits() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!SomeTransactionWaits()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::atomic<bool> m_sqliteRetried{false};
};

// While the deletion of "alpha" waits for another writer of the server database, a logon's
// policy read and the lookups are served; "alpha" stays registered, and a creation of a similar
// name and a second deletion are refused. Once the writer is done the deletion goes through: no
// record, nothing registered, the repository parked.
TEST_P(RepositoryDeletionTest, ADeletionWaitingForTheServerDatabaseHoldsUpNobody) {
  const std::uint32_t alpha = CreateNamed("alpha");
  const std::uint32_t beta = CreateNamed("beta");
  ASSERT_NE(alpha, 0u);
  ASSERT_NE(beta, 0u);
  m_events.clear();

  CServerWriteHold hold(*m_application, alpha);
  ASSERT_TRUE(hold.WaitUntilHeld());
  m_sqliteRetried = false;
  auto deletion =
      std::async(std::launch::async, [this, alpha] { return m_application->DeleteRepository(alpha, "alpha"); });
  const bool waits = WaitUntilATransactionWaits();
  auto others = std::async(std::launch::async, [this, alpha, beta] {
    // A logon's policy reads.
    m_application->GetPolicyValue(Policy::kAddressDenyMask, VDB::TUserRecord(), 0, 0);
    m_application->ResolvePolicyFlag(Policy::kSecureConnectionsOnly, VDB::TUserRecord(), 0, 0);
    IRepository* other = m_application->FindRepositoryById(beta);
    IRepository* deleting = m_application->FindRepositoryByName("alpha");
    const bool similarRefused = !m_application->CreateRepository("ALPHA", TRepositoryDefaults());
    const bool secondRefused = !m_application->DeleteRepository(alpha, "alpha");
    return other != nullptr && other->GetName() == "beta" &&
           deleting != nullptr && deleting->GetId() == alpha && similarRefused && secondRefused;
  });
  // Bounded, so that a failure ends the test instead of hanging it.
  const bool served = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  hold.Release();
  EXPECT_TRUE(waits) << "the deletion never waited for the server database";
  EXPECT_TRUE(served) << "the others waited for the deletion of 'alpha'";
  EXPECT_TRUE(others.get());
  EXPECT_TRUE(deletion.get());

  EXPECT_EQ(Codes(), (std::vector<std::string>{"W0501", "E0173"}));
  EXPECT_EQ(TextOf("W0501"), "Unable to add repository with name 'ALPHA' - too similar to 'alpha'.");
  EXPECT_EQ(TextOf("E0173"),
            "Failed to delete repository 'alpha'.  The repository does not exist!");
  EXPECT_EQ(StoredNames(), std::vector<std::string>{"beta"});
  EXPECT_EQ(RegisteredNames(), std::vector<std::string>{"beta"});
  EXPECT_EQ(m_application->FindRepositoryByName("alpha"), nullptr);
  EXPECT_EQ(m_application->FindRepositoryById(alpha), nullptr);
  EXPECT_EQ(m_application->GetClosedRepositoryCount(), 1);
}

// A deletion that fails leaves the record, the registration and the name as they were: the
// repository is found, a similar name is still refused because of it, and the next deletion
// goes through.
TEST_P(RepositoryDeletionTest, AFailedDeletionLeavesRecordAndRegistrationAsTheyWere) {
  const std::uint32_t alpha = CreateNamed("alpha");
  ASSERT_NE(alpha, 0u);
  struct TCase {
    const char* What;
    bool HoldBySameRequest;  // the server database held by a transaction of the same request
    std::vector<std::string> Codes;
  };
  const TCase cases[] = {
      {"a wrong id", false, {"E0172", "E0171"}},
      // SQLite fails a transaction at once that could only wait for its own request's; the
      // native engine's page locks have no such rule.
      {"a transaction of its own request", true, {"E0170"}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.What);
    if (test.HoldBySameRequest && Native()) continue;
    m_events.clear();
    if (test.HoldBySameRequest) {
      const VCM::CRequestOwnerScope owner(77);
      VDB::CTransaction held(*m_application->GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
      EXPECT_FALSE(m_application->DeleteRepository(alpha, "alpha"));
    } else {
      EXPECT_FALSE(m_application->DeleteRepository(alpha + 1, "alpha"));
    }
    EXPECT_EQ(Codes(), test.Codes);
    EXPECT_EQ(StoredNames(), std::vector<std::string>{"alpha"});
    EXPECT_EQ(RegisteredNames(), std::vector<std::string>{"alpha"});
    ASSERT_NE(m_application->FindRepositoryById(alpha), nullptr);
    EXPECT_EQ(m_application->FindRepositoryByName("alpha")->GetId(), alpha);
    EXPECT_EQ(m_application->GetClosedRepositoryCount(), 0);
  }
  EXPECT_EQ(TextOf("E0170"),
            Native() ? std::string()
                     : "Handled exception when deleting repository 'alpha' (Database error: "
                       "Table:[<none>] Error: Timeout waiting for transaction lock to finish).");
  m_events.clear();
  EXPECT_FALSE(m_application->CreateRepository("Alpha", TRepositoryDefaults()));
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0501"});
  EXPECT_TRUE(m_application->DeleteRepository(alpha, "alpha"));
  EXPECT_TRUE(StoredNames().empty());
  EXPECT_TRUE(RegisteredNames().empty());
}

// A rename that ends after the deletion of its repository (its view still open) finds no
// record and leaves the repository parked: it is registered under neither name and deleted
// once, at the stop.
TEST_P(RepositoryDeletionTest, ARenameAfterTheDeletionLeavesTheRepositoryDeleted) {
  const std::uint32_t alpha = CreateNamed("alpha");
  ASSERT_NE(alpha, 0u);
  auto* repository = dynamic_cast<CRepository*>(m_application->FindRepositoryById(alpha));
  ASSERT_NE(repository, nullptr);
  ASSERT_TRUE(m_application->DeleteRepository(alpha, "alpha"));
  m_events.clear();
  EXPECT_FALSE(repository->RenameRepository("gamma"));
  EXPECT_EQ(TextOf("E0515"),
            "Failed to rename repository database. The repository record does not exist!");
  EXPECT_TRUE(StoredNames().empty());
  EXPECT_TRUE(RegisteredNames().empty());
  EXPECT_EQ(m_application->FindRepositoryByName("alpha"), nullptr);
  EXPECT_EQ(m_application->FindRepositoryByName("gamma"), nullptr);
  EXPECT_EQ(m_application->FindRepositoryById(alpha), nullptr);
  EXPECT_EQ(m_application->GetClosedRepositoryCount(), 1);
  // The new name is free again.
  EXPECT_NE(CreateNamed("gamma"), 0u);
}

// A logon's check of a connection that is not encrypted judges the user's record (the one the
// logon read): it does not wait for another writer of the server database.
TEST_P(RepositoryDeletionTest, ALogonCheckDoesNotWaitForAWriterOfTheServerDatabase) {
  const std::uint32_t alpha = CreateNamed("alpha");
  ASSERT_NE(alpha, 0u);
  VDB::TUserRecord admin;
  admin.UserName = "admin";
  ASSERT_TRUE(VDB::CIterator(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName)
                  .GetEqual(admin));
  CServerWriteHold hold(*m_application, alpha);
  ASSERT_TRUE(hold.WaitUntilHeld());
  auto check = std::async(std::launch::async, [this, &admin] {
    std::string reason;
    return m_application->OnClientConnect(admin, "client", "127.0.0.1", reason, false);
  });
  // Bounded, so that a failure ends the test instead of hanging it.
  const bool answered = check.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  hold.Release();
  EXPECT_TRUE(answered) << "the logon check waited for the other writer";
  EXPECT_TRUE(check.get());
}

// A client's question whether the server database is new (message 38) is answered from the
// record once it was marked: it does not wait for another writer of the server database.
TEST_P(RepositoryDeletionTest, TheNewDatabaseQuestionDoesNotWaitForAWriterOfTheServerDatabase) {
  const std::uint32_t alpha = CreateNamed("alpha");
  ASSERT_NE(alpha, 0u);
  AddLogonUser(*m_application, "bob", "s3cret", false);
  TClient client(*m_application);
  client.LogOn("bob", "s3cret");
  const auto first = client.Ask(38);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().Body(), RequestBytes{0});
  CServerWriteHold hold(*m_application, alpha);
  ASSERT_TRUE(hold.WaitUntilHeld());
  auto again = std::async(std::launch::async, [&client] { return client.Ask(38); });
  // Bounded, so that a failure ends the test instead of hanging it.
  const bool answered = again.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  hold.Release();
  EXPECT_TRUE(answered) << "the question waited for the other writer";
  const auto frames = again.get();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().Body(), RequestBytes{1});
}

// The server script hears of the registry's refusals with no application lock held and no
// transaction of the server database open, so that it holds up no logon and no writer: a
// creation of a name too similar to a registered one, or to one stored while the creation ran;
// a deletion with a wrong id; a rename of a deleted repository.
TEST_P(RepositoryDeletionTest, TheServerScriptHearsOfRefusalsUnderNoLockAndNoTransaction) {
  const std::uint32_t alpha = CreateNamed("alpha");
  const std::uint32_t beta = CreateNamed("beta");
  ASSERT_NE(alpha, 0u);
  ASSERT_NE(beta, 0u);
  auto* deleted = dynamic_cast<CRepository*>(m_application->FindRepositoryById(beta));
  ASSERT_NE(deleted, nullptr);
  ASSERT_TRUE(m_application->DeleteRepository(beta, "beta"));
  // A similar name stored while a creation imports its template (as a rename may take one).
  std::filesystem::create_directories(m_base / "templates" / "repository");
  std::ofstream(m_base / "templates" / "repository" / "base.xml") << "<dump/>";
  m_application->SetTemplateImporter([this](const std::string&, const std::string&) {
    VDB::CTransaction transaction(*m_application->GetDatabase(),
                                  VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CIterator records(m_application->GetRepositoryTable(), VDB::CRepositoryTable::kIndexID,
                           &transaction);
    VDB::TRepositoryRecord record;
    record.SetReposName("FRESH", {});
    records.Add(record);
    records.Close();
    transaction.Commit();
    return true;
  });
  auto script = std::make_shared<CEventWatchScript>(*m_application);
  m_application->SetServerScript(script);
  m_events.clear();

  EXPECT_FALSE(m_application->CreateRepository("ALPHA", TRepositoryDefaults()));
  EXPECT_FALSE(m_application->CreateRepository("fresh", TRepositoryDefaults()));
  EXPECT_FALSE(m_application->DeleteRepository(alpha + 100, "alpha"));
  EXPECT_FALSE(deleted->RenameRepository("gamma"));
  m_application->SetServerScript(nullptr);

  EXPECT_EQ(script->m_heard,
            (std::vector<std::string>{"W0501", "W0501", "E0172", "E0171", "E0515"}));
  EXPECT_EQ(TextOf("W0501"), "Unable to add repository with name 'fresh' - too similar to 'FRESH'.");
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"alpha", "FRESH"}));
  EXPECT_EQ(RegisteredNames(), std::vector<std::string>{"alpha"});
}

INSTANTIATE_TEST_SUITE_P(BackEnds, RepositoryDeletionTest,
                         ::testing::Values(EBackEnd::kSQLite, EBackEnd::kNative), BackEndName);

}  // namespace
}  // namespace KORVAN::VSM::Test::RepositoryDeletion
