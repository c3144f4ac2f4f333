#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "server/EventRows.h"
#include "server/ServerTestSupport.h"

namespace KORVAN::VSM::Test {
namespace {

class EScriptFailed : public EBaseException {
 public:
  std::string GetMessageText() const override { return "script broke"; }
};

// Records the calls; defines OnEvent and OnStop.
class CRecordingScript : public IServerScript {
 public:
  explicit CRecordingScript(std::vector<std::string>& calls, bool failOnStop = false)
      : m_calls(calls), m_failOnStop(failOnStop) {}
  bool HasFunction(const std::string& name) override {
    return name == "OnEvent" || name == "OnStop";
  }
  std::string ExecuteFunction(const std::string& name, const std::string& format,
                              const std::vector<std::string>& arguments) override {
    std::string call = name + format;
    for (const std::string& argument : arguments) call += "|" + argument;
    m_calls.push_back(call);
    if (m_failOnStop && name == "OnStop") throw EScriptFailed();
    return {};
  }

 private:
  std::vector<std::string>& m_calls;
  bool m_failOnStop;
};

// A connect gate answering one text; a held gate holds each call until released. It notes its
// destruction.
class CGate : public IServerScript {
 public:
  CGate(std::string answer, std::atomic<bool>* destroyed = nullptr, bool held = false)
      : m_answer(std::move(answer)), m_destroyed(destroyed), m_held(held) {}
  ~CGate() override {
    if (m_destroyed != nullptr) *m_destroyed = true;
  }
  bool HasFunction(const std::string& name) override { return name == "OnClientConnect"; }
  std::string ExecuteFunction(const std::string&, const std::string&,
                              const std::vector<std::string>&) override {
    if (m_held) {
      m_entered.set_value();
      m_released.wait();
    }
    return m_answer;
  }
  void WaitUntilEntered() { m_entered.get_future().wait(); }
  void Release() { m_release.set_value(); }

 private:
  std::string m_answer;
  std::atomic<bool>* m_destroyed;
  bool m_held;
  std::promise<void> m_entered;
  std::promise<void> m_release;
  std::shared_future<void> m_released = m_release.get_future().share();
};

class ServerScriptTest : public ApplicationTest {
 protected:
  // The gate's answer to a logon over a secure channel: "admitted", or the refusal's reason.
  std::string Logon() {
    std::string reason;
    VDB::TUserRecord bob;
    bob.ID = 7;
    bob.UserName = "bob";
    return m_application->OnClientConnect(bob, "ws1", "10.0.0.1", reason, true) ? "admitted"
                                                                                : reason;
  }
};

TEST_F(ServerScriptTest, EventsReachTheScriptOnlyWithAnOpenDatabaseAndNoBackup) {
  std::vector<std::string> calls;
  m_application->SetServerScript(std::make_unique<CRecordingScript>(calls));
  m_application->ReportEvent(0, 0, 0, Event::I0013);
  EXPECT_TRUE(calls.empty());  // no server database yet; the log still has the event
  EXPECT_EQ(CountCode("I0013"), 1);

  ASSERT_TRUE(m_application->OnStart());
  calls.clear();
  m_application->ReportEvent(1, 2, 3, Event::I0028, "lib", "main");
  EXPECT_EQ(calls, std::vector<std::string>{
                       "OnEvent(ss)|I0028|Shared folder 'lib' in stream 'main' has been deleted."});

  VDB::TUserRecord backup;
  backup.ID = 5;
  m_application->SetBackupUser(backup);
  calls.clear();
  m_events.clear();
  m_application->ReportEvent(0, 0, 0, Event::I0031);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(TextOf("I0031"), "Database is locked - ready for backup.");
  m_application->SetBackupUser(VDB::TUserRecord());

  EXPECT_TRUE(m_application->OnStop());
  EXPECT_EQ(calls, std::vector<std::string>{"OnStop()"});
}

TEST_F(ServerScriptTest, AFailingStopIsReportedAndStopEnds) {
  std::vector<std::string> calls;
  m_application->SetServerScript(std::make_unique<CRecordingScript>(calls, true));
  ASSERT_TRUE(m_application->OnStart());
  EXPECT_FALSE(m_application->OnStop());
  EXPECT_EQ(TextOf("E0079"),
            "Handled exception whilst calling Server OnStop script function (script broke).");
  // Stop waited one pass for plug-in tasks (there are none) before the script.
  EXPECT_EQ(m_clock.GetSleepCount(), 1);
}

// A logon runs the copy of the script it took: a script replaced meanwhile lives until that call
// returned, and the logon gets its answer; the next logon meets the new script.
TEST_F(ServerScriptTest, AScriptReplacedDuringACallLivesUntilTheCallReturned) {
  std::atomic<bool> destroyed{false};
  auto held = std::make_shared<CGate>("closed", &destroyed, true);
  CGate& gate = *held;
  m_application->SetServerScript(std::move(held));
  auto logon = std::async(std::launch::async, [this] { return Logon(); });
  gate.WaitUntilEntered();
  m_application->SetServerScript(std::make_shared<CGate>("replaced"));
  EXPECT_FALSE(destroyed);
  gate.Release();
  EXPECT_EQ(logon.get(), "closed");
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(Logon(), "replaced");
}

// A source that does not load (or no bridge to load it) is answered with the reason and keeps
// the script in force: the gate stays shut.
TEST_F(ServerScriptTest, ASourceThatDoesNotLoadKeepsTheScriptInForce) {
  m_application->SetServerScript(std::make_shared<CGate>("closed"));
  std::string error;
  EXPECT_FALSE(m_application->LoadServerScript("def OnClientConnect(:\n", error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Logon(), "closed");
}

// Stores that commit in one order and publish in another: the script of the later commit stays.
TEST_F(ServerScriptTest, AStoreThatCommittedEarlierNeverReplacesALaterOne) {
  const std::uint64_t earlier = m_application->TakeServerScriptStoreNumber();
  const std::uint64_t later = m_application->TakeServerScriptStoreNumber();
  m_application->PublishStoredServerScript(std::make_shared<CGate>("later"), later);
  m_application->PublishStoredServerScript(std::make_shared<CGate>("earlier"), earlier);
  EXPECT_EQ(Logon(), "later");
}

// Logons and events read the script and the backup user while other requests replace them:
// every logon meets a shut gate, and every read of the backup user is a whole record.
TEST_F(ServerScriptTest, ScriptAndBackupUserAreReadWholeWhileReplaced) {
  ASSERT_TRUE(m_application->OnStart());
  m_application->SetServerScript(std::make_shared<CGate>("closed"));
  VDB::TUserRecord backup;
  backup.ID = 5;
  backup.UserName = "backup operator";
  std::atomic<bool> done{false};
  std::atomic<int> admitted{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!done) {
        if (Logon() != "closed") ++admitted;
        const VDB::TUserRecord user = m_application->GetBackupUser();
        if ((user.ID == 0) != user.UserName.empty()) ++torn;
      }
    });
  std::string error;
  for (int i = 0; i < 200; ++i) {
    m_application->LoadServerScript("def OnClientConnect(:\n", error);
    m_application->SetServerScript(std::make_shared<CGate>("closed"));
    m_application->SetBackupUser(i % 2 == 0 ? backup : VDB::TUserRecord());
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(admitted, 0);
  EXPECT_EQ(torn, 0);
  m_application->SetBackupUser(VDB::TUserRecord());
  EXPECT_TRUE(m_application->OnStop());
}

}  // namespace
}  // namespace KORVAN::VSM::Test
