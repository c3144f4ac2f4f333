#include <gtest/gtest.h>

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

using ServerScriptTest = ApplicationTest;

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

}  // namespace
}  // namespace KORVAN::VSM::Test
