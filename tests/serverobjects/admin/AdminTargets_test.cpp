// The server administration targets of a connection, on a started server (SQLite and native
// server databases) and the in-process connection: the connected-client list, the event log,
// custom actions and policy sets. The event log's clear also runs on MariaDB when the test
// server is there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "server/ConnectionTestSupport.h"
#include "server/EventCatalogue.h"
#include "server/EventRows.h"
#include "server/ServerTestSupport.h"
#include "serverobjects/ServerObjectsTestSupport.h"
#include "serverobjects/admin/CEventEnum.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "vcm/CBuffer.h"
#include "vcm/CPropertyList.h"
#include "vcm/DateTime.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"

// MariaDB Connector/ODBC keeps 1 KiB of every connection's parsed settings after the connection
// is freed; only leaks allocated inside the driver are suppressed.
// The Python interpreter of the script tests keeps memory until the process ends, too.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer calls this hook by its fixed name and reads one suppression per line of the
  // returned text, so another entry needs its own "leak:" prefix and its own newline.
  return "leak:libmaodbc.so\nleak:libpython3\n";
}

namespace KORVAN::VSO::Test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using KORVAN::Test::TFrame;

// The value chooses the kind of server database: SetUp creates a native one before the start for
// kNative and leaves the folder without one for kSQLite.
enum class ServerDatabase { kSQLite, kNative };

// GoogleTest puts this text at the end of each test's name. The names must be unique within the
// suite and made of letters, digits and underscores.
std::string ServerDatabaseName(const ::testing::TestParamInfo<ServerDatabase>& info) {
  return info.param == ServerDatabase::kSQLite ? "SQLite" : "Native";
}

// A body of one u32.
Bytes U32Body(std::uint32_t value) {
  // Big-endian, the order the requests use for numbers: 999 is 0x000003E7 and becomes 00 00 03 E7,
  // the same bytes the missing-id test below writes by hand.
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A query body: the property list with the u32 items given.
Bytes Criteria(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& items) {
  // With no items the body still holds a written, empty property list. It is not the same as a
  // request with no body.
  VCM::CPropertyList list;
  for (const auto& [id, value] : items) list.SetUInt32(id, value);
  VCM::CBuffer buffer;
  buffer.WritePropertyList(list);
  return BodyOf(buffer);
}

// SetUp starts a server on the database kind of the parameter and brings one connection to the
// state after alice's logon. Tests then open a target with OpenTarget, talk to it with Ask or
// Request, and compare the frames, the captured events and the stored records. The suites further
// down derive from this class and fill their own table first.
class AdminTargetsTest : public VSM::Test::ConnectionTest,
                         public ::testing::WithParamInterface<ServerDatabase> {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    // The closing slash matters, because file names are appended straight to these strings: data +
    // "server" is the path of the native database and data + "server.tdf" the file looked for
    // after the start.
    const std::string data = (m_base / "data").string() + "/";
    const std::string log = (m_base / "log").string() + "/";
    if (GetParam() == ServerDatabase::kNative) {
      // A native server database in place makes the start open it instead of a new SQLite one.
      std::filesystem::create_directories(data);
      std::filesystem::create_directories(log);
      ASSERT_NE(VDB::CDatabase::CreateFromConnectionString(
                    "type=native;path=" + VDB::QuoteConnectionValue(data + "server") +
                    ";logpath=" + VDB::QuoteConnectionValue(log + "server") +
                    ";nobinaries=1;create=1;logtableops=1"),
                nullptr);
    }
    // The handlers must be in place before the first request, as the connection reaches the
    // administration targets through them.
    InstallConnectionTargets(*m_application);
    ASSERT_TRUE(m_application->OnStart());
    // Checks both ways that the parameter took effect: the native run has the file and the SQLite
    // run does not. Without this, both runs could silently test the same kind of database.
    ASSERT_EQ(std::filesystem::exists(data + "server.tdf"), GetParam() == ServerDatabase::kNative);
    // alice has to be stored first, since HelloAs copies m_alice into the connection's user
    // record.
    m_alice = AddUser("alice");
    HelloAs(2016, 1);
    // The start and the hello may have logged something. Tests compare the complete list of
    // captured codes, so they need to begin with an empty one.
    m_events.clear();
  }

  // The hello of a client of the version, then alice's logon.
  void HelloAs(std::uint16_t major, std::uint8_t minor) {
    // The logon is not played through messages: the user record and the client's user name are set
    // directly on the connection. A test may call this again to go on as a client of another
    // version, as the older-client policy set test does.
    Request(7, HelloBody(major, minor, 0, {}));
    VDB::TUserRecord user;
    user.ID = m_alice;
    user.UserName = "alice";
    m_connection->GetUserContext().GetRecord() = user;
    m_connection->SetClientUserName("alice");
  }

  std::uint32_t AddUser(const std::string& name) {
    VDB::TUserRecord user;
    user.UserName = name;
    return AddServerRecord(m_application->GetUserTable(), user).ID;
  }

  // Stores one record in a transaction of its own and returns it with the id it got on adding. The
  // record is taken by value, so the caller's object keeps its old id and the returned copy is the
  // one to use.
  template <typename Record>
  Record AddServerRecord(VDB::CTable* table, Record record) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(table, 0, &transaction);
    iterator.Add(record);
    // The iterator works inside the transaction, so it is closed before the commit.
    iterator.Close();
    transaction.Commit();
    return record;
  }

  // Sends the connection's creating request; answers the new (or kept) target's id after
  // checking the reply and, for a new target, its announcement with the kind.
  std::uint16_t OpenTarget(std::uint16_t message, VSM::ObjectKind kind) {
    // The reply is the last frame and holds a status byte and the target id in two bytes. The
    // result is 0 when there is no reply or its size is wrong; 0 is the connection's own target,
    // so it cannot be mistaken for a new one.
    Request(message);
    const std::vector<TFrame> frames = Output();
    EXPECT_FALSE(frames.empty());
    if (frames.empty()) return 0;
    const Bytes reply = frames.back().Body();
    // A reply carries the request's number with the top bit set, so request 17 (0x0011) is
    // answered by 0x8011.
    EXPECT_EQ(frames.back().Message, 0x8000 | message);
    EXPECT_EQ(reply.size(), 3u);
    if (reply.size() != 3u) return 0;
    EXPECT_EQ(reply[0], 0);
    // The id arrives high byte first: the bytes 01 02 give 0x0102, which is 258.
    const auto id = static_cast<std::uint16_t>(reply[1] << 8 | reply[2]);
    // Two frames mean a new target, announced before the reply. When the target already exists the
    // reply comes alone and there is no kind to compare.
    if (frames.size() == 2) {
      EXPECT_EQ(frames[0].Message, VSM::TargetMessage::kTargetCreated);
      EXPECT_EQ(frames[0].Body(), (Bytes{reply[1], reply[2], static_cast<std::uint8_t>(kind)}));
    }
    return id;
  }

  // A request to a target whose reply is one status byte; the frames before the reply are kept
  // in m_before.
  std::uint8_t Ask(std::uint16_t target, std::uint16_t message, const Bytes& body = {}) {
    Request(message, body, target);
    std::vector<TFrame> frames = Output();
    EXPECT_FALSE(frames.empty());
    // 0xFF stands for a missing or empty reply. No test expects it as a status, so the caller's
    // comparison fails as well. On this early return m_reply and m_before still hold the values of
    // the previous request.
    if (frames.empty()) return 0xFF;
    EXPECT_EQ(frames.back().Message, 0x8000 | message);
    // The whole body is kept, status byte included, so what follows the status starts at index 1.
    m_reply = frames.back().Body();
    frames.pop_back();
    m_before = frames;
    return m_reply.empty() ? 0xFF : m_reply[0];
  }

  // Logs an event as the server's event table holds them, timed by the fixture's clock.
  VDB::TEventRecord AddEvent(std::uint32_t row, std::uint32_t user, std::string p1 = {},
                             std::uint32_t repository = 0, std::uint32_t client = 0) {
    VDB::TEventRecord event;
    // MsgID holds the row in the event catalogue, not the printed code; the list request turns it
    // into a code such as W0325.
    event.MsgID = row;
    event.User = user;
    event.Repos = repository;
    event.ClientID = client;
    event.Timestamp = m_clock.Now();
    // Whole seconds let the tests compare a time that was stored or sent with the expected one for
    // equality. The clear test cuts its own expected time in the same way.
    event.Timestamp.SetMillisecond(0);
    event.Param1 = std::move(p1);
    return AddServerRecord(m_application->GetEventTable(), event);
  }

  // A request each that must be refused: status 4, only its event with the text, and no
  // message before the reply.
  struct TRefusal {
    // Code serves twice: it must be the single code captured for the request, and it is the key
    // under which the event's text is looked up.
    std::uint16_t Message;
    Bytes Body;
    const char* Code;
    std::string Text;
  };
  void ExpectRefused(std::uint16_t target, const std::vector<TRefusal>& cases) {
    for (const TRefusal& c : cases) {
      // Cleared for each case, so that an event of the previous request cannot satisfy or spoil
      // the check of this one.
      m_events.clear();
      EXPECT_EQ(Ask(target, c.Message, c.Body), 4) << c.Code;
      EXPECT_EQ(Codes(), std::vector<std::string>{c.Code});
      EXPECT_EQ(TextOf(c.Code), c.Text);
      EXPECT_TRUE(m_before.empty()) << c.Code;
    }
  }

  // Reads the table afresh on each call. Callers rely on the order being oldest first: the list
  // test takes stored[24] as the newest of 25, and the clear test takes back() as the highest id.
  std::vector<VDB::TEventRecord> StoredEvents() {
    return VSM::Test::ReadAll<VDB::TEventRecord>(m_application->GetEventTable());
  }

  std::uint32_t m_alice = 0;
  // Both are overwritten by each Ask that gets a reply, so a test must look at them before it
  // sends the next request that way.
  Bytes m_reply;
  std::vector<TFrame> m_before;
};

// Runs every test of the suite once per database kind. Parameters belong to a suite and are not
// inherited, which is why each derived fixture has an instantiation of its own.
INSTANTIATE_TEST_SUITE_P(ServerDatabases, AdminTargetsTest,
                         ::testing::Values(ServerDatabase::kSQLite, ServerDatabase::kNative),
                         ServerDatabaseName);

// ---- the connection's requests ----------------------------------------------------------------

TEST_P(AdminTargetsTest, ConnectionRequestsMakeEachTargetOnceWithItsKind) {
  struct Case {
    std::uint16_t Message;
    VSM::ObjectKind Kind;
  };
  // Pairs the number of the creating request with the kind byte expected in the announcement.
  const Case cases[] = {
      {1, VSM::ObjectKind::kEventEnum},         {3, VSM::ObjectKind::kPolicySetEnum},
      {17, VSM::ObjectKind::kConnectionEnum},   {29, VSM::ObjectKind::kMIMEEnum},
      {31, VSM::ObjectKind::kCustomActionEnum},
  };
  for (const Case& c : cases) {
    const std::uint16_t id = OpenTarget(c.Message, c.Kind);
    EXPECT_NE(id, 0) << c.Message;
    // The same request again must give one frame, the reply with the id from before. A second
    // frame would be an announcement, meaning that the target had been made twice.
    Request(c.Message);
    const std::vector<TFrame> again = Output();
    ASSERT_EQ(again.size(), 1u) << c.Message;
    EXPECT_EQ(again[0].Body(),
              (Bytes{0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}));
  }
}

// ---- connected clients ------------------------------------------------------------------------

TEST_P(AdminTargetsTest, ConnectionListSendsOneEntryPerUserAndHost) {
  // The first two calls differ in letter case and address yet count as one client, so user and
  // host are matched without regard to case and the address is no part of the match. Three calls
  // thus give two entries, with counts 2 and 1.
  m_application->AddConnectedClient("bob", "10.0.0.1", "ws1");
  m_application->AddConnectedClient("BOB", "10.0.0.9", "WS1");
  m_application->AddConnectedClient("carol", "10.0.0.2", "ws2");
  const auto clients = m_application->GetConnectedClients();
  ASSERT_EQ(clients.size(), 2u);
  const std::uint16_t target = OpenTarget(17, VSM::ObjectKind::kConnectionEnum);

  EXPECT_EQ(Ask(target, 0), 0);
  EXPECT_EQ(m_reply, Bytes{0});
  // Two entries between an opening message 0 and a closing message 2 make four frames. The status
  // reply comes after them and is no longer in m_before.
  ASSERT_EQ(m_before.size(), 4u);
  std::vector<std::uint16_t> messages;
  for (const TFrame& frame : m_before) messages.push_back(frame.Message);
  EXPECT_EQ(messages, (std::vector<std::uint16_t>{0, 1, 1, 2}));
  struct Expected {
    const char* User;
    const char* Address;
    const char* Host;
    std::uint32_t Time;
    std::uint16_t Count;
  };
  // The merged entry keeps the spelling and address of bob's first call. The logon times depend on
  // the clock, so they are taken from the application's own list, which also fixes the order of
  // the entries.
  const Expected expected[] = {{"bob", "10.0.0.1", "ws1", clients[0].LogonTime, 2},
                               {"carol", "10.0.0.2", "ws2", clients[1].LogonTime, 1}};
  for (int i = 0; i < 2; ++i) {
    // Index 0 is the opening frame, so the entries start at 1.
    VCM::CBuffer entry = m_before[1 + i].AsBuffer();
    EXPECT_EQ(entry.ReadString(), expected[i].User);
    EXPECT_EQ(entry.ReadString(), expected[i].Address);
    EXPECT_EQ(entry.ReadString(), expected[i].Host);
    EXPECT_EQ(entry.ReadUInt32(), expected[i].Time);
    EXPECT_EQ(entry.ReadUInt16(), expected[i].Count);
    // Reading must end exactly at the end of the message; a field added to the entry or left out
    // of the reads shows up here. The other readers in these tests do the same.
    EXPECT_EQ(entry.GetReadPosition(), entry.GetLength());
  }
}

// ---- event log ---------------------------------------------------------------------------------

struct TSentEvent {
  // The fields stand in the order they are read from the message. Client is a text here although
  // the record holds a number: a stored ClientID of 12 arrives as "12".
  std::uint32_t Id = 0;
  std::uint8_t Severity = 0;
  std::string Code;
  std::string UserName;
  std::uint32_t User = 0;
  std::uint32_t Repository = 0;
  std::string Client;
  wxDateTime Time;
  std::string Text;
};

// The events of a list reply (messages 0), checking that message 1 closes it.
std::vector<TSentEvent> SentEvents(const std::vector<TFrame>& frames) {
  std::vector<TSentEvent> events;
  EXPECT_FALSE(frames.empty());
  if (frames.empty()) return events;
  // The list has no status reply. Message 1 is its last frame, so callers pass the raw output here
  // instead of using Ask.
  EXPECT_EQ(frames.back().Message, 1);
  // Stops before the closing frame. Writing the bound as i + 1 keeps the unsigned arithmetic from
  // going below zero.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].Message, 0);
    VCM::CBuffer message = frames[i].AsBuffer();
    TSentEvent event;
    event.Id = message.ReadUInt32();
    event.Severity = message.ReadUInt8();
    event.Code = message.ReadString();
    event.UserName = message.ReadString();
    event.User = message.ReadUInt32();
    event.Repository = message.ReadUInt32();
    event.Client = message.ReadString();
    event.Time = VCM::ReadDateTimeFromBuffer(message);
    event.Text = message.ReadString();
    EXPECT_EQ(message.GetReadPosition(), message.GetLength());
    events.push_back(event);
  }
  return events;
}

TEST_P(AdminTargetsTest, EventListSendsTheNewestUpToTheLimit) {
  for (int i = 0; i < 25; ++i) {
    // The clock moves before each event, so that the times compared below tell the records apart.
    m_clock.Advance(1000);
    AddEvent(VSM::Event::W0325, m_alice, std::to_string(i), 3, 12);
  }
  const std::vector<VDB::TEventRecord> stored = StoredEvents();
  ASSERT_EQ(stored.size(), 25u);
  const std::uint16_t target = OpenTarget(1, VSM::ObjectKind::kEventEnum);

  // Item 0 of the criteria is the limit. With 25 stored events and a limit of 10, the events with
  // the texts 24 down to 15 are expected.
  Request(0, Criteria({{0, 10}}), target);
  const std::vector<TSentEvent> events = SentEvents(Output());
  ASSERT_EQ(events.size(), 10u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The list runs newest first while the table is read oldest first, so entry 0 is compared with
    // stored[24] and entry 9 with stored[15].
    const VDB::TEventRecord& record = stored[24 - i];
    EXPECT_EQ(events[i].Id, record.ID);
    EXPECT_EQ(events[i].Text, "Failed to delete custom action with id '" + std::to_string(24 - i) +
                                  "'. The record does not exist.");
    EXPECT_EQ(events[i].Time, record.Timestamp);
  }
  EXPECT_EQ(events[0].Severity, 1);
  EXPECT_EQ(events[0].Code, "W0325");
  EXPECT_EQ(events[0].UserName, "alice");
  EXPECT_EQ(events[0].User, m_alice);
  EXPECT_EQ(events[0].Repository, 3u);
  EXPECT_EQ(events[0].Client, "12");

  // No limit: all of them.
  Request(0, Criteria({}), target);
  EXPECT_EQ(SentEvents(Output()).size(), 25u);
}

TEST_P(AdminTargetsTest, EventListNamesUsersAndPassesOverRowsOutsideTheCatalogue) {
  AddEvent(VSM::Event::W0325, m_alice, "a");
  // The row count used as a row number lies outside the catalogue, so there is no code or text to
  // send. The list leaves this event out and goes on: four are stored and three are sent.
  AddEvent(VSM::kEventCatalogueRowCount, m_alice, "from a longer catalogue");
  AddEvent(VSM::Event::I0013, 0);
  AddEvent(VSM::Event::E0225, 99);
  const std::uint16_t target = OpenTarget(1, VSM::ObjectKind::kEventEnum);

  Request(0, Criteria({}), target);
  const std::vector<TSentEvent> events = SentEvents(Output());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Code, "E0225");
  EXPECT_EQ(events[0].Severity, 2);
  // User 99 has no record, so a placeholder takes the place of the name while the id is still
  // sent. The text is compared character by character, brackets included. User 0, in the next
  // entry, gives an empty name instead.
  EXPECT_EQ(events[0].UserName, "[UNKNOWN}");
  EXPECT_EQ(events[0].User, 99u);
  EXPECT_EQ(events[1].Code, "I0013");
  EXPECT_EQ(events[1].Severity, 0);
  EXPECT_EQ(events[1].UserName, "");
  EXPECT_EQ(events[1].Text, "Event log cleared.");
  EXPECT_EQ(events[2].Code, "W0325");
  EXPECT_EQ(events[2].UserName, "alice");
}

TEST_P(AdminTargetsTest, ClearNeedsEventAdministrationAndLeavesOnlyItsOwnEvent) {
  // The refused round comes first and leaves its three events behind. The granted round therefore
  // starts with six, which the clear must bring down to one.
  for (const bool granted : {false, true}) {
    SCOPED_TRACE(granted);
    // Policy 7 alone decides: it is the one flag in the set, and the two rounds differ in its
    // value.
    VSM::Test::SetOnlyPolicySet(*m_application, {{7, granted}});
    for (int i = 0; i < 3; ++i) AddEvent(VSM::Event::W0325, m_alice, "x");
    const std::vector<VDB::TEventRecord> before = StoredEvents();
    // Moves the time on, so the timestamp of the clearing event cannot match merely because it
    // equals that of the events just added.
    m_clock.Advance(5000);
    m_events.clear();
    const std::uint16_t target = OpenTarget(1, VSM::ObjectKind::kEventEnum);

    EXPECT_EQ(Ask(target, 4), granted ? 0 : 1);
    EXPECT_EQ(m_reply.size(), 1u);
    const std::vector<VDB::TEventRecord> after = StoredEvents();
    if (granted) {
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0].MsgID, VSM::Event::I0013);
      EXPECT_EQ(after[0].User, m_alice);
      EXPECT_EQ(after[0].Repos, 0u);
      // Clearing must not restart the numbering: the new event's id is above that of the last
      // event removed.
      EXPECT_GT(after[0].ID, before.back().ID);
      wxDateTime now = m_clock.Now();
      now.SetMillisecond(0);
      EXPECT_EQ(after[0].Timestamp, now);
      EXPECT_EQ(Codes(), std::vector<std::string>{"I0013"});
      EXPECT_EQ(TextOf("I0013"), "Event log cleared.");
    } else {
      // The refusal itself appears among the captured events but adds no row to the table, so the
      // stored count stays the same.
      ASSERT_EQ(after.size(), before.size());
      for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].ID, before[i].ID);
      EXPECT_EQ(Codes(), std::vector<std::string>{"E0225"});
      EXPECT_EQ(TextOf("E0225"),
                "Failed to clear event log.  The user does not have the Event Log policy enabled.");
    }
  }
}

TEST_P(AdminTargetsTest, EventRequestsToAddDeleteOrModifyChangeNothing) {
  AddEvent(VSM::Event::W0325, m_alice, "kept");
  const std::uint16_t target = OpenTarget(1, VSM::ObjectKind::kEventEnum);
  const std::uint32_t id = StoredEvents().at(0).ID;
  const Bytes idBody = U32Body(id);
  for (const std::uint16_t message : {1, 2, 3}) {
    // Message 2 gets the id of an event that exists, so its failure cannot be put down to a
    // missing record.
    EXPECT_EQ(Ask(target, message, message == 2 ? idBody : Bytes{}), 1) << message;
    EXPECT_EQ(m_reply, Bytes{1});
  }
  ASSERT_EQ(StoredEvents().size(), 1u);
  EXPECT_EQ(StoredEvents()[0].Param1, "kept");
}

// ---- custom actions ----------------------------------------------------------------------------

struct TAction {
  // One type for both directions, with the fields in message order. The tests fill it by position,
  // as in {1, repo3, 0, 0, "renamed", "t", 1}, so reordering the fields would change what those
  // requests send.
  std::uint8_t IsAction = 1;
  std::uint32_t Id = 0;
  std::uint32_t Repository = 0;
  std::uint32_t Stream = 0;
  std::string Name;
  std::string Text;
  std::uint32_t Value = 0;
};

Bytes ActionBody(const TAction& action) {
  VCM::CBuffer buffer;
  // The order and widths here must match ReadAction, which reads back what the server sends in the
  // same layout.
  buffer.WriteUInt8(action.IsAction);
  buffer.WriteUInt32(action.Id);
  buffer.WriteUInt32(action.Repository);
  buffer.WriteUInt32(action.Stream);
  buffer.WriteString(action.Name);
  buffer.WriteString(action.Text);
  buffer.WriteUInt32(action.Value);
  return BodyOf(buffer);
}

TAction ReadAction(VCM::CBuffer& message) {
  TAction action;
  // The buffer must already stand at the action: in a list frame that is the start, in the reply
  // to an add it is behind the status byte.
  action.IsAction = message.ReadUInt8();
  action.Id = message.ReadUInt32();
  action.Repository = message.ReadUInt32();
  action.Stream = message.ReadUInt32();
  action.Name = message.ReadString();
  action.Text = message.ReadString();
  action.Value = message.ReadUInt32();
  EXPECT_EQ(message.GetReadPosition(), message.GetLength());
  return action;
}

class AdminCustomActionsTest : public AdminTargetsTest {
 protected:
  void SetUp() override {
    // The base comes first, because it starts the server whose table is filled here.
    AdminTargetsTest::SetUp();
    // {IsAction, Repos, Stream, Name}; "bare" has neither text nor value.
    const std::vector<std::tuple<std::uint8_t, std::uint32_t, std::uint32_t, std::string>> rows = {
        {1, 0, 0, "all"},        {1, 3, 0, "repo3"},     {1, 4, 0, "repo4"},
        {1, 3, 9, "repo3 main"}, {0, 3, 0, "listener3"}, {1, 0, 0, "bare"},
    };
    for (const auto& [isAction, repository, stream, name] : rows) {
      VDB::TCustomActionRecord record;
      record.IsAction = isAction;
      record.Repos = repository;
      record.Stream = stream;
      record.Name = name;
      // Property 0 is the text and property 1 the value. Leaving both out of "bare" lets the query
      // test check that they are sent as an empty text and 0.
      if (name != "bare") {
        record.Props.SetString(0, "run " + name);
        record.Props.SetUInt32(1, 5);
      }
      m_ids[name] = AddServerRecord(m_application->GetCustomActionTable(), record).ID;
    }
    m_target = OpenTarget(31, VSM::ObjectKind::kCustomActionEnum);
  }

  // The names a query lists, sorted (records of one key come in no fixed order); the list must
  // end with message 1.
  std::vector<std::string> ListedNames(const Bytes& criteria) {
    Request(0, criteria, m_target);
    const std::vector<TFrame> frames = Output();
    std::vector<std::string> names;
    EXPECT_FALSE(frames.empty());
    if (frames.empty()) return names;
    // Kept for the caller instead of being checked here, since a refused query ends with message 2
    // and a successful one with 1.
    m_lastListEnd = frames.back().Message;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      VCM::CBuffer message = frames[i].AsBuffer();
      const TAction action = ReadAction(message);
      // Entries gather over several queries, and a later one replaces an earlier one of the same
      // name. The names in the fixture are unique, so a test can look up an action after its last
      // query.
      m_actions[action.Name] = action;
      names.push_back(action.Name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<VDB::TCustomActionRecord> Stored() {
    return VSM::Test::ReadAll<VDB::TCustomActionRecord>(m_application->GetCustomActionTable());
  }

  std::map<std::string, std::uint32_t> m_ids;
  std::map<std::string, TAction> m_actions;
  std::uint16_t m_target = 0;
  std::uint16_t m_lastListEnd = 0;
};

INSTANTIATE_TEST_SUITE_P(ServerDatabases, AdminCustomActionsTest,
                         ::testing::Values(ServerDatabase::kSQLite, ServerDatabase::kNative),
                         ServerDatabaseName);

TEST_P(AdminCustomActionsTest, QueryListsTheActionsBoundToTheRepositoryAndStreamOrToNone) {
  // Policy 36, the user policy, is enough to list; 35 is the administrator policy and stays off.
  VSM::Test::SetOnlyPolicySet(*m_application, {{35, false}, {36, true}});
  VCM::CPropertyList kind0;
  kind0.SetUInt32(4, 3);
  const std::uint8_t zero = 0;
  // The kind is a property of one byte, so Criteria, which writes u32 values, cannot build this
  // body.
  kind0.AddProperty(6, &zero, 1);
  VCM::CBuffer kind0Body;
  kind0Body.WritePropertyList(kind0);
  struct Case {
    const char* Label;
    Bytes Criteria;
    std::vector<std::string> Names;
  };
  // Item 4 is the repository and item 5 the stream. An action bound to 0 matches whatever is
  // asked, while "repo3 main", bound to stream 9, appears just when that stream is given too.
  // Without item 6 the query returns actions with IsAction 1, which is why "listener3" turns up in
  // the last case alone.
  const Case cases[] = {
      {"no parameters", Criteria({}), {"all", "bare"}},
      {"repository 3", Criteria({{4, 3}}), {"all", "bare", "repo3"}},
      {"repository 3, stream 9",
       Criteria({{4, 3}, {5, 9}}),
       {"all", "bare", "repo3", "repo3 main"}},
      {"repository 4", Criteria({{4, 4}}), {"all", "bare", "repo4"}},
      {"repository 3, the other kind", BodyOf(kind0Body), {"listener3"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListedNames(c.Criteria), c.Names) << c.Label;
    EXPECT_EQ(m_lastListEnd, 1) << c.Label;
  }
  const TAction all = m_actions.at("all");
  EXPECT_EQ(all.IsAction, 1);
  EXPECT_EQ(all.Id, m_ids.at("all"));
  EXPECT_EQ(all.Text, "run all");
  EXPECT_EQ(all.Value, 5u);
  const TAction bare = m_actions.at("bare");
  EXPECT_EQ(bare.Text, "");
  EXPECT_EQ(bare.Value, 0u);
  EXPECT_EQ(m_actions.at("listener3").IsAction, 0);
}

TEST_P(AdminCustomActionsTest, WithoutEitherPolicyTheQueryFailsAtOnce) {
  VSM::Test::SetOnlyPolicySet(*m_application, {{35, false}, {36, false}});
  EXPECT_TRUE(ListedNames(Criteria({})).empty());
  // End message 2 instead of 1 marks the failure, and no entry is sent before it.
  EXPECT_EQ(m_lastListEnd, 2);
}

TEST_P(AdminCustomActionsTest, TheUserPolicyAloneRefusesEveryChange) {
  VSM::Test::SetOnlyPolicySet(*m_application, {{35, false}, {36, true}});
  const std::uint32_t repo3 = m_ids.at("repo3");
  // A delete carries nothing but the id, yet the refusal names 'repo3'. The record is thus looked
  // up before the policy is judged, which also explains why a missing id is reported as such in
  // the next test.
  const Bytes idBody = U32Body(repo3);
  const auto before = Stored();
  ExpectRefused(
      m_target,
      {
          {1, ActionBody({1, 0, 0, 0, "new", "t", 1}), "W0327",
           "Failed to add custom action 'new'. The user does not have the Custom Action Admin "
           "policy enabled."},
          {3, ActionBody({1, repo3, 0, 0, "renamed", "t", 1}), "W0328",
           "Failed to update custom action 'renamed'. The user does not have the Custom Action "
           "Admin policy enabled."},
          {2, idBody, "W0329",
           "Failed to delete custom action 'repo3'. The user does not have the Custom Action Admin "
           "policy enabled."},
      });
  const auto after = Stored();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].Name, before[i].Name);
}

TEST_P(AdminCustomActionsTest, DeletingAMissingIdNamesTheIdWhateverThePolicies) {
  for (const bool administrator : {false, true}) {
    VSM::Test::SetOnlyPolicySet(*m_application, {{35, administrator}, {36, false}});
    m_events.clear();
    // The body is the id 999. The status is 1 for a failed request, not 4 for a refused one, even
    // in the round without the administrator policy.
    EXPECT_EQ(Ask(m_target, 2, {0, 0, 0x03, 0xE7}), 1);
    EXPECT_EQ(Codes(), std::vector<std::string>{"W0325"});
    EXPECT_EQ(TextOf("W0325"),
              "Failed to delete custom action with id '999'. The record does not "
              "exist.");
  }
}

TEST_P(AdminCustomActionsTest, TheAdministratorAddsChangesAndDeletes) {
  VSM::Test::SetOnlyPolicySet(*m_application, {{35, true}});
  EXPECT_EQ(Ask(m_target, 1, ActionBody({0, 77, 3, 9, "new", "run new", 8})), 0);
  VCM::CBuffer reply;
  // The body is placed 8 bytes into the allocated memory, and the reads below start there. The
  // size must count those 8 bytes too, or the end check in ReadAction would fail.
  std::memcpy(reply.Allocate(static_cast<std::int32_t>(m_reply.size() + 8)) + 8, m_reply.data(),
              m_reply.size());
  // Steps over the status byte, so that ReadAction starts at the action.
  reply.ReadUInt8();
  const TAction added = ReadAction(reply);
  EXPECT_NE(added.Id, 0u);
  EXPECT_EQ(added.Name, "new");
  EXPECT_EQ(added.IsAction, 0);

  // Each field differs from the added one, IsAction going from 0 to 1 and the repository from 3 to
  // 0, so a field the update leaves out would be noticed.
  EXPECT_EQ(Ask(m_target, 3, ActionBody({1, added.Id, 0, 0, "changed", "run changed", 9})), 0);
  VDB::TCustomActionRecord stored;
  // If the id is not found, stored stays an empty record and the name check below fails.
  for (const auto& record : Stored())
    if (record.ID == added.Id) stored = record;
  EXPECT_EQ(stored.Name, "changed");
  EXPECT_EQ(stored.IsAction, 1);
  EXPECT_EQ(stored.Repos, 0u);
  EXPECT_EQ(stored.GetStringProp0(), "run changed");
  std::uint32_t value = 0;
  EXPECT_TRUE(stored.Props.GetUInt32(1, value));
  EXPECT_EQ(value, 9u);

  EXPECT_EQ(Ask(m_target, 3, ActionBody({1, 999, 0, 0, "ghost", "", 0})), 1);
  EXPECT_EQ(TextOf("W0324"), "Failed to update custom action 'ghost'. The record does not exist.");

  const Bytes idBody = U32Body(added.Id);
  EXPECT_EQ(Ask(m_target, 2, idBody), 0);
  // The added action is gone, and neither the failed update of 'ghost' nor the delete changed the
  // number of the fixture's own rows.
  EXPECT_EQ(Stored().size(), m_ids.size());
  // Clear is not offered.
  EXPECT_EQ(Ask(m_target, 4), 1);
}

// ---- policy sets -------------------------------------------------------------------------------

class AdminPolicySetsTest : public AdminTargetsTest {
 protected:
  // Installs a set that grants policy 5 before opening the target. The refusal test later replaces
  // it with one that denies the same policy.
  void SetUp() override {
    AdminTargetsTest::SetUp();
    // Everyone administers policies, at server level.
    VSM::Test::SetOnlyPolicySet(*m_application, {{5, true}});
    m_target = OpenTarget(3, VSM::ObjectKind::kPolicySetEnum);
  }

  // Writes repository, stream 0, user 42, path, name and description. The id of the set to copy
  // goes last and is left out entirely without a value, which is the shorter body of an older
  // client; a value of 0 is still written.
  static Bytes CreateBody(std::uint32_t repository, const std::string& name,
                          std::optional<std::uint32_t> copyFrom) {
    VCM::CBuffer buffer;
    buffer.WriteUInt32(repository);
    buffer.WriteUInt32(0);
    buffer.WriteUInt32(42);
    buffer.WriteString("/path");
    buffer.WriteString(name);
    buffer.WriteString("about " + name);
    if (copyFrom) buffer.WriteUInt32(*copyFrom);
    return BodyOf(buffer);
  }
  // The level is fixed at repository 3, stream 9, user 42, so tests can tell it from the level of
  // a set made by AddSet, which has no repository or stream.
  static Bytes UpdateBody(std::uint32_t id, const std::string& name,
                          const VCM::CPropertyList& policies) {
    VCM::CBuffer buffer;
    buffer.WriteUInt32(id);
    buffer.WriteUInt32(3);
    buffer.WriteUInt32(9);
    buffer.WriteUInt32(42);
    buffer.WriteString("/p");
    buffer.WriteString(name);
    buffer.WriteString("d");
    buffer.WritePropertyList(policies);
    return BodyOf(buffer);
  }

  // Writes straight to the table, past the target and its checks, so no request is sent and no
  // message reaches the client.
  VDB::TPolicySetRecord AddSet(const std::string& name, std::uint32_t precedence,
                               const std::vector<std::pair<std::uint16_t, std::uint8_t>>& flags) {
    VDB::TPolicySetRecord set;
    set.Name = name;
    set.Precedence = precedence;
    set.User = 42;
    // A flag policy is stored as a property of one byte.
    for (const auto& [policy, value] : flags) set.PolicySet.AddProperty(policy, &value, 1);
    return AddServerRecord(m_application->GetPolicySetTable(), set);
  }

  // Reads the table itself, so it shows what was committed and not what the application has
  // cached.
  std::optional<VDB::TPolicySetRecord> FindSet(std::uint32_t id) {
    for (auto& set : VSM::Test::ReadAll<VDB::TPolicySetRecord>(m_application->GetPolicySetTable()))
      if (set.ID == id) return set;
    return std::nullopt;
  }

  // The messages of the connection (target 0) before the reply.
  std::vector<std::uint16_t> ConnectionMessages() const {
    std::vector<std::uint16_t> messages;
    for (const TFrame& frame : m_before)
      if (frame.Target == 0) messages.push_back(frame.Message);
    return messages;
  }

  std::uint16_t m_target = 0;
};

INSTANTIATE_TEST_SUITE_P(ServerDatabases, AdminPolicySetsTest,
                         ::testing::Values(ServerDatabase::kSQLite, ServerDatabase::kNative),
                         ServerDatabaseName);

TEST_P(AdminPolicySetsTest, ACreateCopiesThePoliciesOfTheSetNamedAndTheClientHearsOfIt) {
  const VDB::TPolicySetRecord source = AddSet("source", 3, {{13, 1}, {14, 0}, {36, 1}});
  EXPECT_EQ(Ask(m_target, 1, CreateBody(3, "copy", source.ID)), 0);
  ASSERT_EQ(m_reply.size(), 5u);
  // The new id follows the status byte, high byte first. The bytes are widened before shifting,
  // because a byte of 0x80 or more moved up by 24 would not fit a signed int.
  const std::uint32_t id = static_cast<std::uint32_t>(m_reply[1]) << 24 |
                           static_cast<std::uint32_t>(m_reply[2]) << 16 |
                           static_cast<std::uint32_t>(m_reply[3]) << 8 | m_reply[4];
  const auto created = FindSet(id);
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(created->PolicySet.Differs(source.PolicySet));
  EXPECT_EQ(created->Repos, 3u);
  EXPECT_EQ(created->User, 42u);
  EXPECT_EQ(created->Name, "copy");
  EXPECT_EQ(created->Description, "about copy");
  // Precedence is not among the things copied: the source has 3 and the new set starts at 0.
  EXPECT_EQ(created->Precedence, 0u);
  // The connection itself sends messages 11 and 10, in this order, before the target's reply. The
  // policy set tests use this pair as the sign that the client was told of a change.
  EXPECT_EQ(ConnectionMessages(), (std::vector<std::uint16_t>{11, 10}));

  // A set to copy that does not exist: nothing is made, and the client hears nothing.
  const std::size_t sets =
      VSM::Test::ReadAll<VDB::TPolicySetRecord>(m_application->GetPolicySetTable()).size();
  EXPECT_EQ(Ask(m_target, 1, CreateBody(3, "orphan", 999)), 1);
  EXPECT_EQ(m_reply, Bytes{1});
  EXPECT_EQ(TextOf("E0335"), "Unable to copy policyset with id 999. The record does not exist.");
  EXPECT_TRUE(ConnectionMessages().empty());
  EXPECT_EQ(VSM::Test::ReadAll<VDB::TPolicySetRecord>(m_application->GetPolicySetTable()).size(),
            sets);
}

TEST_P(AdminPolicySetsTest, AnOlderClientSendsNoCopyIdAndGetsAnEmptySet) {
  // The target was opened under the newer version and stays in use; the second hello changes which
  // body the server expects.
  HelloAs(2006, 3);
  EXPECT_EQ(Ask(m_target, 1, CreateBody(0, "plain", std::nullopt)), 0);
  ASSERT_EQ(m_reply.size(), 5u);
  // Two of the four id bytes are enough here, as the ids in a fresh database are far below 65536.
  const auto created = FindSet(static_cast<std::uint32_t>(m_reply[3]) << 8 | m_reply[4]);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->Name, "plain");
  EXPECT_EQ(created->PolicySet.GetLength(), 0);
}

TEST_P(AdminPolicySetsTest, AnUpdateReplacesEverythingAndResetsPrecedence) {
  const VDB::TPolicySetRecord stored = AddSet("old", 7, {{13, 1}});
  VCM::CPropertyList policies;
  const std::uint8_t on = 1;
  policies.AddProperty(14, &on, 1);
  // The set starts with policy 13 and precedence 7. Afterwards it holds policy 14 alone and
  // precedence 0, so the update replaces the list instead of merging into it.
  EXPECT_EQ(Ask(m_target, 2, UpdateBody(stored.ID, "new", policies)), 0);
  const auto updated = FindSet(stored.ID);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->Name, "new");
  EXPECT_EQ(updated->Repos, 3u);
  EXPECT_EQ(updated->Stream, 9u);
  EXPECT_EQ(updated->Path, "/p");
  EXPECT_EQ(updated->Precedence, 0u);
  EXPECT_FALSE(updated->PolicySet.Differs(policies));
  EXPECT_EQ(ConnectionMessages(), (std::vector<std::uint16_t>{11, 10}));
}

// A value policy is a text: one that is not UTF-8 fails the update (status 1) and nothing of it
// is stored; a flag policy's byte is no text and stays free.
TEST_P(AdminPolicySetsTest, AnUpdateWithAValueTextThatIsNotUtf8Fails) {
  const VDB::TPolicySetRecord stored = AddSet("old", 7, {{13, 1}});
  VCM::CPropertyList policies;
  const std::uint8_t flag = 0xFF;
  policies.AddProperty(14, &flag, 1);
  // The byte 0xFF cannot occur in UTF-8. The slash ends the hex escape; a hexadecimal digit in its
  // place would be taken into the escape.
  policies.SetString(21, "10.0.0.\xFF/8");
  EXPECT_EQ(Ask(m_target, 2, UpdateBody(stored.ID, "new", policies)), 1);
  const auto kept = FindSet(stored.ID);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Name, "old");
  EXPECT_FALSE(kept->PolicySet.Differs(stored.PolicySet));
  EXPECT_TRUE(ConnectionMessages().empty());

  // The flag byte 0xFF stays in the list and the text alone is corrected. That this request
  // succeeds shows the text was the cause of the failure.
  policies.SetString(21, "10.0.0.0/8");
  EXPECT_EQ(Ask(m_target, 2, UpdateBody(stored.ID, "new", policies)), 0);
  EXPECT_FALSE(FindSet(stored.ID)->PolicySet.Differs(policies));
}

TEST_P(AdminPolicySetsTest, AFailedUpdateStillDropsTheCachedSets) {
  const VDB::TUserRecord& user = m_connection->GetUserContext().GetRecord();
  // This call matters beyond its result: it makes the application load and keep the sets, without
  // which there would be no outdated cache to test.
  EXPECT_FALSE(m_application->HasPolicy(14, user, 0, 0));
  // The set for everyone gains policy 14 behind the application's back: the cache does not know.
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator sets(m_application->GetPolicySetTable(), 0, &transaction);
    VDB::TPolicySetRecord everyone;
    // The set installed by SetUp is expected as the first record of the table.
    ASSERT_TRUE(sets.GetFirst(everyone, true));
    const std::uint8_t on = 1;
    everyone.PolicySet.AddProperty(14, &on, 1);
    sets.Update(everyone);
    sets.Close();
    transaction.Commit();
  }
  // Still false although the table now grants the policy, which proves that the answer comes from
  // the cache.
  EXPECT_FALSE(m_application->HasPolicy(14, user, 0, 0));

  EXPECT_EQ(Ask(m_target, 2, UpdateBody(999, "ghost", {})), 1);
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0012"});
  EXPECT_EQ(TextOf("W0012"),
            "Failed to update policy set '999'.\n\nThe policy set does not exist!");
  EXPECT_TRUE(ConnectionMessages().empty());
  // The failed update changed no set, so the new answer can come just from reading the table
  // again.
  EXPECT_TRUE(m_application->HasPolicy(14, user, 0, 0));
}

TEST_P(AdminPolicySetsTest, WithoutPolicyAdministrationEveryChangeIsRefused) {
  VSM::Test::SetOnlyPolicySet(*m_application, {{5, false}});
  const VDB::TPolicySetRecord kept = AddSet("kept", 2, {{13, 1}});
  const std::size_t sets =
      VSM::Test::ReadAll<VDB::TPolicySetRecord>(m_application->GetPolicySetTable()).size();
  // The level in the first two texts comes from the request: the update says 3:9:42, as UpdateBody
  // writes it, although the stored set has no repository or stream. The delete body has no level,
  // so its text names the id.
  ExpectRefused(m_target,
                {
                    {1, CreateBody(3, "x", 0), "W0027",
                     "Failed to create policyset '3:0:42'.  User 'alice' does not have the Policy "
                     "Admin policy enabled."},
                    {2, UpdateBody(kept.ID, "x", {}), "W0028",
                     "Failed to update policyset '3:9:42'.  User 'alice' does not have the Policy "
                     "Admin policy enabled."},
                    {3, U32Body(kept.ID), "W0029",
                     "Failed to delete policyset '" + std::to_string(kept.ID) +
                         "'.  User 'alice' does not have the Policy Admin policy enabled."},
                });
  EXPECT_EQ(VSM::Test::ReadAll<VDB::TPolicySetRecord>(m_application->GetPolicySetTable()).size(),
            sets);
  EXPECT_EQ(FindSet(kept.ID)->Name, "kept");
}

TEST_P(AdminPolicySetsTest, TheListFollowsLevelOrderAndHasNoReply) {
  const std::uint32_t deleted = AddSet("gone", 0, {}).ID;
  EXPECT_EQ(Ask(m_target, 3, U32Body(deleted)), 0);
  // The second delete of the same id finds no record and fails with status 1, which also proves
  // that the first one removed it.
  EXPECT_EQ(Ask(m_target, 3, U32Body(deleted)), 1);
  EXPECT_EQ(TextOf("W0013"), "Failed to delete policy set '" + std::to_string(deleted) +
                                 "'.\n\nThe policy set does not exist!");

  // Ask would look for a status reply, and this list has none, so the frames are read directly:
  // message 0 opens, one message 1 follows per set, and message 2 closes.
  Request(0, {}, m_target);
  const std::vector<TFrame> frames = Output();
  // Checked before front() and back() are used, as both need a list that is not empty. Three
  // frames are the opening, at least one set and the closing.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front().Message, 0);
  EXPECT_EQ(frames.back().Message, 2);
  const auto stored = VSM::Test::ReadAll<VDB::TPolicySetRecord>(m_application->GetPolicySetTable());
  ASSERT_EQ(frames.size(), stored.size() + 2);
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> levels;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].Message, 1);
    VCM::CBuffer message = frames[i].AsBuffer();
    // The id and the three texts are not compared but must still be read, because the later fields
    // are reached by reading in order.
    message.ReadUInt32();
    const std::uint32_t repository = message.ReadUInt32();
    const std::uint32_t stream = message.ReadUInt32();
    const std::uint32_t user = message.ReadUInt32();
    levels.emplace_back(repository, stream, user);
    message.ReadString();
    message.ReadString();
    message.ReadString();
    VCM::CPropertyList policies;
    message.ReadPropertyList(policies);
    EXPECT_EQ(message.GetReadPosition(), message.GetLength());
  }
  // Tuples compare by repository, then stream, then user, so (0, 0, 42) comes before (3, 0, 0).
  EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end()));
}

// The delete procedure of the event table on the MariaDB test server, which
// scripts/mariadb-test-server.sh starts. It runs only in its own CTest entry
// (KORVAN_MARIADB_TURN set), which takes its turn on the server with the ODBC tests; skipped
// elsewhere and without the server.
TEST(AdminEventLogMariaDBTest, ResetLeavesOnlyTheOpeningEvent) {
  // The variable holds the server's settings as a piece of a connection string; type and prefix
  // are put around it below.
  const char* settings = std::getenv("KORVAN_TEST_MYSQL");
  if (settings == nullptr) GTEST_SKIP() << "no MariaDB test server (KORVAN_TEST_MYSQL)";
  if (std::getenv("KORVAN_MARIADB_TURN") == nullptr)
    GTEST_SKIP() << "runs in the CTest entry serverobjects_tests.mariadb (KORVAN_MARIADB_TURN)";
  char prefix[32];
  // A random table prefix keeps this run apart from tables that other runs have on the same
  // server. "a", eight hexadecimal digits and "_" make ten characters, well within the buffer.
  std::snprintf(prefix, sizeof prefix, "a%08x_", static_cast<unsigned>(std::random_device()()));
  auto database = VDB::CDatabase::CreateFromConnectionString(std::string("type=mysql;") + settings +
                                                             ";prefix=" + prefix);
  ASSERT_NE(database, nullptr);
  VDB::CEventTable table(*database);
  {
    VDB::CTransaction transaction(*database, 60000);
    // The table is opened in the same transaction that adds the three events, and the block ends
    // that transaction before the table is read and reset.
    ASSERT_TRUE(table.Open({}, &transaction));
    VDB::CIterator events(&table, 0, &transaction);
    for (int i = 0; i < 3; ++i) {
      VDB::TEventRecord event;
      event.MsgID = VSM::Event::W0325;
      event.Param1 = std::to_string(i);
      events.Add(event);
    }
    events.Close();
    transaction.Commit();
  }
  ASSERT_EQ(VSM::Test::ReadAll<VDB::TEventRecord>(&table).size(), 3u);
  VDB::TEventRecord opening;
  opening.MsgID = VSM::Event::I0013;
  opening.User = 7;
  // Called directly, without a connection or target, so no policy is involved: the three events
  // must go and the opening event given here must be the one left.
  CEventEnum::ResetEventLog(*database, table, opening);
  const auto after = VSM::Test::ReadAll<VDB::TEventRecord>(&table);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].MsgID, VSM::Event::I0013);
  EXPECT_EQ(after[0].User, 7u);
}

}  // namespace
}  // namespace KORVAN::VSO::Test
