// The functions the server offers its trigger script, called by a script through the real
// scripting bridge: the database check, the recent warnings and the clearing of the event log.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/CPythonServerScript.h"
#include "server/EventRows.h"
#include "server/ServerTestSupport.h"
#include "tdb/CIntegrityCheck.h"
#include "vcm/PythonBridge.h"
#include "vdb/ConnectionString.h"
#include "vdb_native/CDatabaseNative.h"

#ifndef KORVAN_PYTHON_BRIDGE
#define KORVAN_PYTHON_BRIDGE ""
#endif

namespace KORVAN::VSM::Test {
namespace {

// Each function folds its result into one string, because ExecuteFunction returns only text: a
// pair such as (2, "") comes back as "2|". Clear converts its argument with int() because Call
// passes arguments as strings.
constexpr char kFunctionsScript[] =
    "def Checks():\n"
    "    count, text = PerformDatabaseChecks()\n"
    "    return '%d|%s' % (count, text)\n"
    "def Warnings():\n"
    "    return GetRecentWarnings()\n"
    "def Clear(days):\n"
    "    count, error = ClearEventLog(int(days))\n"
    "    return '%d|%s' % (count, error)\n"
    "def ClearAll():\n"
    "    count, error = ClearEventLog()\n"
    "    return '%d|%s' % (count, error)\n";

// Runs a Python script against a started server: a test calls Start once, then Call, and reads the
// outcome from the returned text, the event table or the noted events.
class ServerScriptFunctionsTest : public ApplicationTest {
 protected:
  void SetUp() override {
    if (std::string(KORVAN_PYTHON_BRIDGE).empty()) GTEST_SKIP() << "built without Python";
    // An instance left by an earlier test is released first, so that the library named next is the
    // one that gets loaded.
    VCM::ReleasePythonInstance();
    VCM::SetPythonLibraryNames({KORVAN_PYTHON_BRIDGE});
    ApplicationTest::SetUp();
    m_application->SetEventEcho(false);
  }
  void TearDown() override {
    // The script goes first, while the application its functions call into and the Python instance
    // it runs in still exist.
    m_script.reset();
    // TearDown also runs after a skipped SetUp, which returns before ApplicationTest::SetUp, so
    // the application may be missing here.
    if (m_application) {
      EXPECT_TRUE(m_application->OnStop());
    }
    m_application.reset();
    VCM::ReleasePythonInstance();
    // The library names outlive the fixture, so the default is put back for later tests in the
    // same process.
    VCM::SetPythonLibraryNames({VCM::kPythonBridgeLibrary});
  }

  // Starts the server and loads the script with the server's functions.
  void Start() {
    ASSERT_TRUE(m_application->OnStart());
    // Load gets only the source and an error string, no application, so this one is made the
    // process's instance beforehand.
    m_application->MakeProcessInstance();
    std::string error;
    m_script = CPythonServerScript::Load(kFunctionsScript, error);
    ASSERT_NE(m_script, nullptr) << error;
    // Drops what the start reported, so that a test can compare Codes() with exactly the events
    // its own calls cause.
    m_events.clear();
  }
  std::string Call(const std::string& function, const std::vector<std::string>& arguments = {}) {
    // The format describes either no argument or one string, so a call may pass at most one
    // argument.
    return m_script->ExecuteFunction(function, arguments.empty() ? "()" : "(s)", arguments);
  }

  // Adds an event `age` seconds before the clock's now; its id.
  std::uint32_t AddEvent(std::uint32_t row, std::int64_t age, std::uint32_t user = 0,
                         const std::string& p1 = {}) {
    VDB::TEventRecord event;
    event.MsgID = row;
    event.User = user;
    // A negative age puts the event after the clock's now: -5 means five seconds ahead.
    event.Timestamp = m_clock.Now() - wxTimeSpan::Seconds(age);
    event.Param1 = p1;
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator events(m_application->GetEventTable(), 0, &transaction);
    events.Add(event);
    // The iterator works inside the transaction and is closed before the commit.
    events.Close();
    transaction.Commit();
    return event.ID;
  }
  // Adds a user with nothing but a name set; the returned id goes into an event's User field, from
  // which the warnings list shows the name.
  std::uint32_t AddUser(const std::string& name) {
    VDB::TUserRecord user;
    user.UserName = name;
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), 0, &transaction);
    users.Add(user);
    users.Close();
    transaction.Commit();
    return user.ID;
  }
  // The age in seconds of each row left in the event table, in the order ReadAll returns them.
  std::vector<std::int64_t> EventAges() {
    std::vector<std::int64_t> ages;
    for (const auto& event : ReadAll<VDB::TEventRecord>(m_application->GetEventTable()))
      ages.push_back((m_clock.Now() - event.Timestamp).GetSeconds().GetValue());
    return ages;
  }

  std::unique_ptr<CPythonServerScript> m_script;
};

TEST_F(ServerScriptFunctionsTest, RecentWarningsListEachWarningOnceInIndentedPieces) {
  Start();
  const std::uint32_t bob = AddUser("bob");
  // Older than the server: not recent.
  AddEvent(Event::W0170, 3600, bob, "old");
  // "Failed to begin backup on database '" and "'." around 92 characters: 130 in all.
  const std::string name(92, 'd');
  AddEvent(Event::W0170, -5, bob, name);
  AddEvent(Event::I0031, -6);  // information: never listed
  AddEvent(Event::E0221, -7, 0, "disk");
  const std::string text = "Failed to begin backup on database '" + name + "'.";
  ASSERT_EQ(text.size(), 130u);
  // The clock stands at 12:16:40, so the event five seconds ahead shows 12:16:45 and the one seven
  // ahead 12:16:47. The 130 characters are cut after every 56, giving pieces of 56, 56 and 18.
  EXPECT_EQ(Call("Warnings"),
            "2026-06-01 12:16:45 bob <no repository>\r\n"
            "    " +
                text.substr(0, 56) +
                "\r\n"
                "    " +
                text.substr(56, 56) +
                "\r\n"
                "    " +
                text.substr(112) +
                "\r\n"
                "2026-06-01 12:16:47 <no user> <no repository>\r\n"
                "    Handled exception attempting to begin backup (disk).\r\n");

  // A call that reads nothing keeps the position: the next event is listed by the next call.
  EXPECT_EQ(Call("Warnings"), "");
  AddEvent(Event::W0172, -8, 0, "server");
  AddEvent(Event::I0031, -9);
  EXPECT_EQ(Call("Warnings"),
            "2026-06-01 12:16:48 <no user> <no repository>\r\n"
            "    Failed to end backup on database 'server'.\r\n");
  EXPECT_EQ(Call("Warnings"), "");
}

TEST_F(ServerScriptFunctionsTest, ClearEventLogDeletesTheEventsOfTheDaysBefore) {
  Start();
  constexpr std::int64_t kWeek = 604800;
  for (const std::int64_t age :
       {std::int64_t{8 * 86400}, kWeek, kWeek - 1, std::int64_t{86400}, std::int64_t{0}})
    AddEvent(Event::W0170, age);
  // The limit is inclusive: the events aged 691200 and 604800 seconds go, while the one aged
  // 604799 stays.
  EXPECT_EQ(Call("Clear", {"7"}), "2|");
  EXPECT_EQ(EventAges(), (std::vector<std::int64_t>{kWeek - 1, 86400, 0}));
  // AddEvent writes straight to the table, so the noted events hold only the clearing's own two
  // reports.
  EXPECT_EQ(Codes(), (std::vector<std::string>{"I0020", "I0021"}));
  EXPECT_EQ(TextOf("I0021"), "Finished clearing event log.");

  // Without days: every event up to the current second.
  m_clock.Advance(1);  // one millisecond: the last event is still of the current second
  // The three are those the first call left.
  EXPECT_EQ(Call("ClearAll"), "3|");
  EXPECT_TRUE(EventAges().empty());
}

TEST_F(ServerScriptFunctionsTest, DatabaseChecksOfAnSqliteServerFindNothingToCheck) {
  Start();
  EXPECT_EQ(Call("Checks"), "0|");
}

TEST_F(ServerScriptFunctionsTest, DatabaseChecksOfANativeServerRunTheEnginesCheck) {
  const std::string data = m_application->GetDataPath();
  const std::string log = m_application->GetLogPath();
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(log);
  // The native database must exist before Start, so that the server opens it instead of using
  // SQLite.
  ASSERT_NE(VDB::CDatabase::CreateFromConnectionString(
                "type=native;path=" + VDB::QuoteConnectionValue(data + "server") + ";logpath=" +
                VDB::QuoteConnectionValue(log + "server") + ";nobinaries=1;create=1;logtableops=1"),
            nullptr);
  Start();
  auto* native = dynamic_cast<VDB::CDatabaseNative*>(m_application->GetDatabase());
  // Without a native database the script's check would have nothing to examine, and the comparison
  // below would lose its point.
  ASSERT_NE(native, nullptr);
  TDB::CIntegrityCheck check;
  check.SetOutputMode(0);
  // A check run directly on the server's own engine supplies the expected count and report, so no
  // fixed report text is needed.
  const std::int32_t errors = check.Run(*native->GetEngine());
  // Makes sure the report has at least one line, so that the comparison is not between two empty
  // texts.
  ASSERT_NE(check.GetReport().find("\r\n"), std::string::npos);
  EXPECT_EQ(Call("Checks"), std::to_string(errors) + "|" + check.GetReport());
}

}  // namespace
}  // namespace KORVAN::VSM::Test
