/*
 * Checks the table of server events and the ways one event is turned into text. The table tests
 * compare the compiled rows with a golden file and pin the fixed distance between an event's id
 * and its row, while compile-time assertions keep ids and rows from being mixed. The formatting
 * tests cover how parameters are put into a message. The reporting tests build an application,
 * choose where its entries go (a sink or a socket path) before the first event, and compare the
 * exact text on standard error.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>

#include "server/CApplication.h"
#include "server/EventCatalogue.h"
#include "server/EventRows.h"
#include "support/CManualClock.h"
#include "support/TempDir.h"

namespace KORVAN::VSM {
namespace {

// The golden file is written from the event list by scripts/gen_event_catalogue.py, apart from
// the compiled table: one line per row, "id<TAB>code<TAB>severity<TAB>message" with "\n" for a
// line break and "\\" for a backslash.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape, so it falls to the other branch and is
    // kept. Otherwise the character after it is consumed too: the two characters "\n" give one
    // line break, and "\\" gives one backslash that cannot start another escape.
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out.push_back(text[i] == 'n' ? '\n' : text[i] == 't' ? '\t' : text[i]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Walks the golden file and the table in step, so the first inserted or dropped row shows up as
// mismatches from that row on.
TEST(EventCatalogueTest, EveryRowMatchesTheEventList) {
  std::ifstream golden(KORVAN_SERVER_TEST_DATA "/EventCatalogue.golden");
  ASSERT_TRUE(golden.is_open());
  std::string line;
  std::uint32_t row = 0;
  while (std::getline(golden, line)) {
    // Stops the test before a golden file longer than the table makes the lookup below read past
    // its end.
    ASSERT_LT(row, kEventCatalogueRowCount);
    std::istringstream fields(line);
    std::string id, code, severity, message;
    std::getline(fields, id, '\t');
    std::getline(fields, code, '\t');
    std::getline(fields, severity, '\t');
    // Without a delimiter the last field takes the rest of the line.
    std::getline(fields, message);
    const TEventCatalogueRow& entry = EventCatalogue[row];
    EXPECT_EQ(entry.Id, std::stoul(id)) << "row " << row;
    // Ids run without gaps from 100, so id 797 is row 697; the tests below rely on this when they
    // index with the id minus 100.
    EXPECT_EQ(entry.Id, row + 100);
    EXPECT_STREQ(entry.Code, code.c_str()) << "row " << row;
    EXPECT_EQ(entry.Severity, std::stoul(severity)) << "row " << row;
    EXPECT_EQ(entry.Message, Unescape(message)) << "row " << row;
    ++row;
  }
  // Catches a golden file that is shorter than the table, which the loop alone would accept.
  EXPECT_EQ(row, kEventCatalogueRowCount);
}

TEST(EventCatalogueTest, SeverityFollowsTheCodeLetter) {
  for (const TEventCatalogueRow& entry : EventCatalogue) {
    const std::uint32_t expected = entry.Code[0] == 'I' ? 0 : entry.Code[0] == 'W' ? 1 : 2;
    EXPECT_EQ(entry.Severity, expected) << entry.Code;
  }
}

// An id without a message still takes up a row. If the row of id 102 were removed, id 103 would
// move from row 3 to row 2 and each later lookup by id minus 100 would be off by one.
TEST(EventCatalogueTest, MissingIdsArePlaceholdersKeepingRowsAligned) {
  struct Case {
    std::uint32_t Id;
    const char* Code;
  };
  const Case cases[] = {{102, "I0003"}, {327, "W0193"}, {378, "W0244"}, {379, "W0245"},
                        {380, "W0246"}, {756, "E0109"}, {759, "E0112"}, {862, "E0240"},
                        {864, "E0242"}, {866, "E0244"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(EventCatalogue[c.Id - 100].Code, c.Code);
    EXPECT_STREQ(EventCatalogue[c.Id - 100].Message, "xxx.");
  }
  // Neighbours keep their ids.
  EXPECT_STREQ(EventCatalogue[381 - 100].Code, "W0248");
  EXPECT_STREQ(EventCatalogue[867 - 100].Code, "E0245");
  // The constant holds the row, 697, and not the id, 797.
  EXPECT_EQ(Event::E0151, 797u - 100u);
}

// An event id never stands for a catalogue row: the two do not convert into each other, and
// reporting takes neither an id nor a plain number, only a row (the constants are rows).
template <typename T>
concept ReportableEvent = requires(CApplication& application, T event) {
  // A call that does not compile makes the concept false instead of breaking the build, which lets
  // the assertions below state what must be refused.
  application.ReportEvent(0u, 0u, 0u, event);
};
static_assert(std::is_same_v<decltype(Event::E0151), const TEventRow>);
static_assert(ReportableEvent<TEventRow>);
static_assert(!ReportableEvent<TEventId>);
static_assert(!ReportableEvent<std::uint32_t>);
// Checked apart from the unsigned type because a plain literal such as 797 is an int.
static_assert(!ReportableEvent<int>);
static_assert(!std::is_convertible_v<TEventId, TEventRow>);
// Stricter than the convertibility check above it: this also rules out an explicit conversion.
static_assert(!std::is_constructible_v<TEventRow, TEventId>);
static_assert(!std::is_convertible_v<std::uint32_t, TEventRow>);
static_assert(!std::is_convertible_v<TEventRow, TEventId>);

TEST(FormatEventTextTest, RowZeroKeepsItsLineBreaks) {
  EXPECT_EQ(FormatEventText(Event::I0001, "alice", "client-1", "", ""),
            "User alice has successfully logged on.\n\nUsing password authentication on client "
            "client-1.");
}

TEST(FormatEventTextTest, AParameterIsNeverScannedAgain) {
  // Row 0: "User %1 ... on client %2."
  EXPECT_EQ(FormatEventText(Event::I0001, "%2", "x", "", ""),
            "User %2 has successfully logged on.\n\nUsing password authentication on client x.");
  // The substituting variant does scan again: %1 first becomes "%2", which is then replaced by
  // "x", so the user name is lost.
  EXPECT_EQ(SubstituteEventText(Event::I0001, "%2", "x", "", ""),
            "User x has successfully logged on.\n\nUsing password authentication on client x.");
}

// A percent sign followed by 1 to 4 gives that parameter; with any other character both vanish. So
// "100%% sure" loses both signs, "%5" leaves nothing, and a percent sign at the very end is
// dropped alone.
TEST(FormatEventTextTest, EachPercentConsumesTheCharacterAfterIt) {
  struct Case {
    const char* Message;
    const char* Expected;
  };
  const Case cases[] = {
      {"a %1 b %2 c", "a P1 b P2 c"},
      {"100%% sure", "100 sure"},
      {"%5 and %4", " and P4"},
      {"%3%1", "P3P1"},
      {"ends with %", "ends with "},
      {"%d left", " left"},
      {"no placeholder", "no placeholder"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatEventMessage(c.Message, "P1", "P2", "P3", "P4"), c.Expected) << c.Message;
}

TEST(ReportEventTest, WritesTheLineOnStandardErrorAndOneLogEntry) {
  KORVAN::Test::CManualClock clock;
  CApplication application(clock);
  std::vector<std::string> entries;
  // The sink receives the finished text with its line breaks intact, while standard error gets the
  // code and the raw parameters.
  application.SetEventLogSink([&](const TEventCatalogueRow& row, const std::string& text) {
    entries.push_back(std::string(row.Code) + "|" + text);
  });
  ::testing::internal::CaptureStderr();
  application.ReportEvent(0, 0, 0, Event::I0001, "alice", "client-1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "CApplication::ReportEvent(id='I0001',p1='alice',p2='client-1',p3='',p4='')\n");
  // Fatal on failure, because the next check reads the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0],
            "I0001|User alice has successfully logged on.\n\nUsing password authentication on "
            "client client-1.");
}

// A user name with a line break (or an escape sequence) cannot forge a line of the console.
TEST(ReportEventTest, ControlCharactersOfTheTextsAreEscapedOnStandardError) {
  KORVAN::Test::CManualClock clock;
  CApplication application(clock);
  application.SetEventLogSink([](const TEventCatalogueRow&, const std::string&) {});
  ::testing::internal::CaptureStderr();
  // The line break, the escape character and the carriage return must come out as visible text, so
  // that the output stays a single line.
  application.ReportEvent(0, 0, 0, Event::I0001,
                          "x')\nCApplication::ReportEvent(id='I0001',p1='admin", "\x1b[2Jws1\r");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "CApplication::ReportEvent(id='I0001',p1='x')\\nCApplication::ReportEvent(id='I0001',"
            "p1='admin',p2='\\x1b[2Jws1\\r',p3='',p4='')\n");
}

// In the console (debug or local mode) an event shows its severity, code and text; the texts a
// client can choose are escaped, the message's own line breaks become blanks.
TEST(ReportEventTest, TheConsoleShowsSeverityCodeAndText) {
  KORVAN::Test::CManualClock clock;
  CApplication application(clock);
  application.SetEventLogSink([](const TEventCatalogueRow&, const std::string&) {});
  application.SetConsoleMode(true);
  struct Case {
    TEventRow Row;
    const char* P1;
    const char* P2;
    const char* Line;
  };
  // The two kinds of line break are treated differently: the message of I0001 has two in a row,
  // which shrink to one blank, while the one inside the first parameter of W0501 is shown as a
  // backslash and an n.
  const Case cases[] = {
      {Event::E0137, "", "", "Error E0137: Base path service parameter is not configured.\n"},
      {Event::I0001, "alice", "client-1",
       "Information I0001: User alice has successfully logged on. Using password authentication "
       "on client client-1.\n"},
      {Event::W0501, "a\nError E0137: forged", "b",
       "Warning W0501: Unable to add repository with name 'a\\nError E0137: forged' - too similar "
       "to 'b'.\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    application.ReportEvent(0, 0, 0, c.Row, c.P1, c.P2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.Line);
  }
}

// syslog(3) drops entries silently where nothing listens: the first event says so, once, and
// every event then shows its words on standard error, the service's own entries too.
TEST(ReportEventTest, AnUnreachableSystemLogIsSaidOnceAndEventsShowTheirWords) {
  KORVAN::Test::TempDir temp;
  KORVAN::Test::CManualClock clock;
  CApplication application(clock);
  // Nothing creates this path in the fresh directory, hence the "No such file or directory" in the
  // expected notice.
  const std::string socket = (temp / "no-log").string();
  application.SetSystemLogSocket(socket);
  ::testing::internal::CaptureStderr();
  application.ReportEvent(0, 0, 0, Event::E0137);
  application.ReportEvent(0, 0, 0, Event::E0151, "/srv/k/data/");
  // Takes another route than the two calls before it, and must show its words without repeating
  // the notice.
  application.LogEvent(Event::E0619);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "The system log cannot be reached (" + socket +
                ": No such file or directory); events are written to standard error only.\n"
                "Error E0137: Base path service parameter is not configured.\n"
                "Error E0151: Unable to create folder '/srv/k/data/'.\n"
                "Error E0619: Failed to start the Korvan service. The service is already "
                "running.\n");
}

// Where the system log takes the entries, a service's standard error keeps the line of codes.
TEST(ReportEventTest, AReachableSystemLogLeavesTheLineOfCodesOutsideTheConsole) {
  KORVAN::Test::TempDir temp;
  const std::string path = (temp / "log").string();
  // A datagram socket needs neither listen nor accept: once bound, it can be sent to, and the test
  // never has to read from it.
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, since the copy below also writes the terminating zero.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Binding creates the socket file, so it has to happen before the first event is reported.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  KORVAN::Test::CManualClock clock;
  CApplication application(clock);
  application.SetSystemLogSocket(path);
  ::testing::internal::CaptureStderr();
  application.ReportEvent(0, 0, 0, Event::E0137);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "CApplication::ReportEvent(id='E0137',p1='',p2='',p3='',p4='')\n");
  ::close(listener);
}

TEST(ReportEventTest, TheSystemLogEntryCarriesCodeAndId) {
  // The table is indexed by row 697, yet the entry shows the id, 797.
  EXPECT_EQ(MakeSystemLogMessage(EventCatalogue[Event::E0151], "Unable to create folder '/x/'."),
            "E0151 (event 797): Unable to create folder '/x/'.");
}

TEST(ApplicationTest, PluginLogonSecretIsRandomDecimalText) {
  KORVAN::Test::CManualClock clock;
  CApplication first(clock);
  CApplication second(clock);
  const std::string& text = first.GetPluginLogonText();
  // An empty text would pass the digit check below, as it holds no character that is not a digit.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
  // 128 random bits: fewer than 20 digits would take a value below 10^19 (odds about 2^-64).
  EXPECT_GE(text.size(), 20u);
  // The largest 128-bit value, about 3.4 times 10^38, has 39 digits.
  EXPECT_LE(text.size(), 39u);
  EXPECT_NE(text, second.GetPluginLogonText());
}

}  // namespace
}  // namespace KORVAN::VSM
