// The server administration targets of a connection, on a started server (SQLite and native
// server databases) and the in-process connection: the connected-client list, the event log,
// custom actions and policy sets. The event log's clear also runs on MariaDB when the test
// server is there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ServerObjectsTestSupport.h"
#include "server/ConnectionTestSupport.h"
#include "server/EventCatalogue.h"
#include "server/EventRows.h"
#include "server/ServerTestSupport.h"
#include "serverobjects/ConnectionTargets.h"
#include "serverobjects/admin/CEventEnum.h"
#include "vcm/CBuffer.h"
#include "vcm/CPropertyList.h"
#include "vcm/DateTime.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"

// MariaDB Connector/ODBC keeps 1 KiB of every connection's parsed settings after the connection
// is freed; only leaks allocated inside the driver are suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaodbc.so\n"; }

namespace KORVAN::VSO::Test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using KORVAN::Test::TFrame;

// The fixture's parameter: it decides in SetUp whether a native database is put in place before
// the start, so that the parameterised tests run once against each kind of server database.
enum class ServerDatabase { kSQLite, kNative };

// Becomes the suffix of the generated test names, which googletest requires to be unique and made
// of plain identifier characters.
std::string Name(const ::testing::TestParamInfo<ServerDatabase>& info) {
  return info.param == ServerDatabase::kSQLite ? "SQLite" : "Native";
}

// The body of a message built in a buffer: the bytes after its header.
Bytes BodyOf(const VCM::CBuffer& buffer) {
  // The buffer must already hold a whole header, since the copy starts at that offset; with
  // nothing after it the result is empty.
  return Bytes(buffer.GetData() + VCM::MessageHeader::kSize, buffer.GetData() + buffer.GetLength());
}

// A query body: the property list with the u32 items given.
Bytes Criteria(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& items) {
  // With no items the body is still an encoded, empty property list rather than zero bytes; the
  // event list tests send that to ask without a limit.
  VCM::CPropertyList list;
  for (const auto& [id, value] : items) list.SetUInt32(id, value);
  VCM::CBuffer buffer;
  buffer.WritePropertyList(list);
  return BodyOf(buffer);
}

// Runs a started server application behind the in-process connection, with alice as the session's
// user. Tests send requests through OpenTarget and Ask, then compare the frames that come back
// with the rows read straight from the server's tables.
class AdminTargetsTest : public VSM::Test::ConnectionTest,
                         public ::testing::WithParamInterface<ServerDatabase> {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    // The trailing slash matters because file names are appended directly, as in data + "server".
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
    // The order below is fixed: the native database has to exist before OnStart looks for one, and
    // alice can only be added once the start has opened the user table.
    InstallConnectionTargets(*m_application);
    ASSERT_TRUE(m_application->OnStart());
    // Proves which back end the start really opened. Without it a native run that fell back to
    // SQLite would pass unnoticed.
    ASSERT_EQ(std::filesystem::exists(data + "server.tdf"), GetParam() == ServerDatabase::kNative);
    m_alice = AddUser("alice");
    HelloAs(2016, 1);
    // Drops what the start and the hello reported, so that Codes() in a test shows only events the
    // test itself caused.
    m_events.clear();
  }

  // The hello of a client of the version, then alice's logon.
  void HelloAs(std::uint16_t major, std::uint8_t minor) {
    Request(7, HelloBody(major, minor, 0, {}));
    VDB::TUserRecord user;
    user.ID = m_alice;
    user.UserName = "alice";
    // The user is put into the connection's context directly, without a logon request, so no
    // password or logon reply is involved. Later permission checks and event records take the user
    // id from here.
    m_connection->GetUserContext().GetRecord() = user;
    m_connection->SetClientUserName("alice");
  }

  // Returns the id the table gave the new record, which is why AddServerRecord hands its record
  // back after the insert.
  std::uint32_t AddUser(const std::string& name) {
    VDB::TUserRecord user;
    user.UserName = name;
    return AddServerRecord(m_application->GetUserTable(), user).ID;
  }

  template <typename Record>
  Record AddServerRecord(VDB::CTable* table, Record record) {
    // The iterator is closed before the commit, and the record is committed before the return, so
    // a request sent next already sees it. The record is a copy; callers get assigned values such
    // as the ID only through the return value.
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(table, 0, &transaction);
    iterator.Add(record);
    iterator.Close();
    transaction.Commit();
    return record;
  }

  // Sends the connection's creating request; answers the new (or kept) target's id after
  // checking the reply and, for a new target, its announcement with the kind.
  std::uint16_t OpenTarget(std::uint16_t message, VSM::ObjectKind kind) {
    // The reply is the last frame. A new target puts its announcement in front of it, while a kept
    // target gives the reply alone, so one or two frames are both accepted. Returns 0 when there
    // is no usable reply.
    Request(message);
    const std::vector<TFrame> frames = Output();
    EXPECT_FALSE(frames.empty());
    if (frames.empty()) return 0;
    const Bytes reply = frames.back().Body();
    // A reply carries the request's code with the top bit set: request 17 is answered by 0x8011.
    EXPECT_EQ(frames.back().Message, 0x8000 | message);
    EXPECT_EQ(reply.size(), 3u);
    if (reply.size() != 3u) return 0;
    EXPECT_EQ(reply[0], 0);
    // After the status byte the id follows with its high byte first: a reply of {0, 1, 2} means
    // target 258.
    const auto id = static_cast<std::uint16_t>(reply[1] << 8 | reply[2]);
    if (frames.size() == 2) {
      EXPECT_EQ(frames[0].Message, VSM::TargetMessage::kTargetCreated);
      EXPECT_EQ(frames[0].Body(), (Bytes{reply[1], reply[2], static_cast<std::uint8_t>(kind)}));
    }
    return id;
  }

  // A request to a target whose reply is one status byte; the frames before the reply are kept
  // in m_before.
  std::uint8_t Ask(std::uint16_t target, std::uint16_t message, const Bytes& body = {}) {
    // Returns the status byte, or 0xFF when there is no reply or an empty one. Without any frame
    // m_reply and m_before keep the values of the previous call, so check the status before
    // relying on them.
    Request(message, body, target);
    std::vector<TFrame> frames = Output();
    EXPECT_FALSE(frames.empty());
    if (frames.empty()) return 0xFF;
    EXPECT_EQ(frames.back().Message, 0x8000 | message);
    m_reply = frames.back().Body();
    // Takes the reply off, leaving in m_before just the messages the target sent while it handled
    // the request.
    frames.pop_back();
    m_before = frames;
    return m_reply.empty() ? 0xFF : m_reply[0];
  }

  // Logs an event as the server's event table holds them, timed by the fixture's clock.
  VDB::TEventRecord AddEvent(std::uint32_t row, std::uint32_t user, std::string p1 = {},
                             std::uint32_t repository = 0, std::uint32_t client = 0) {
    // The row is an index into the event catalogue, not a code such as "W0325", and p1 fills the
    // parameter in that row's text. The time is cut to whole seconds, so comparisons with it must
    // drop the milliseconds too.
    VDB::TEventRecord event;
    event.MsgID = row;
    event.User = user;
    event.Repos = repository;
    event.ClientID = client;
    event.Timestamp = m_clock.Now();
    event.Timestamp.SetMillisecond(0);
    event.Param1 = std::move(p1);
    return AddServerRecord(m_application->GetEventTable(), event);
  }

  // Reads the table itself, independent of the list requests under test. The tests rely on the
  // oldest event coming first.
  std::vector<VDB::TEventRecord> StoredEvents() {
    return VSM::Test::ReadAll<VDB::TEventRecord>(m_application->GetEventTable());
  }

  std::uint32_t m_alice = 0;
  // The whole body of the last reply, status byte included, so a reply of status alone has size 1.
  Bytes m_reply;
  std::vector<TFrame> m_before;
};

INSTANTIATE_TEST_SUITE_P(ServerDatabases, AdminTargetsTest,
                         ::testing::Values(ServerDatabase::kSQLite, ServerDatabase::kNative), Name);

// ---- the connection's requests ----------------------------------------------------------------

TEST_P(AdminTargetsTest, ConnectionRequestsMakeEachTargetOnceWithItsKind) {
  struct Case {
    std::uint16_t Message;
    VSM::ObjectKind Kind;
  };
  const Case cases[] = {
      {1, VSM::ObjectKind::kEventEnum},
      {17, VSM::ObjectKind::kConnectionEnum},
  };
  for (const Case& c : cases) {
    const std::uint16_t id = OpenTarget(c.Message, c.Kind);
    EXPECT_NE(id, 0) << c.Message;
    Request(c.Message);
    // The second request must give the same id with no announcement: a single frame shows that the
    // existing target was reused.
    const std::vector<TFrame> again = Output();
    ASSERT_EQ(again.size(), 1u) << c.Message;
    EXPECT_EQ(again[0].Body(),
              (Bytes{0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}));
  }
}

// ---- connected clients ------------------------------------------------------------------------

TEST_P(AdminTargetsTest, ConnectionListSendsOneEntryPerUserAndHost) {
  // The first two differ only in letter case and address, so they count as one client. The entry
  // keeps the spelling and address of the first and has a count of 2.
  m_application->AddConnectedClient("bob", "10.0.0.1", "ws1");
  m_application->AddConnectedClient("BOB", "10.0.0.9", "WS1");
  m_application->AddConnectedClient("carol", "10.0.0.2", "ws2");
  const auto clients = m_application->GetConnectedClients();
  ASSERT_EQ(clients.size(), 2u);
  const std::uint16_t target = OpenTarget(17, VSM::ObjectKind::kConnectionEnum);

  EXPECT_EQ(Ask(target, 0), 0);
  EXPECT_EQ(m_reply, Bytes{0});
  // One opening message, one per entry and one closing message: 1 + 2 + 1 for the two clients.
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
  const Expected expected[] = {{"bob", "10.0.0.1", "ws1", clients[0].LogonTime, 2},
                               {"carol", "10.0.0.2", "ws2", clients[1].LogonTime, 1}};
  for (int i = 0; i < 2; ++i) {
    // Index 0 is the opening message, so entry i is at 1 + i. The reads must follow the order of
    // the fields in the message.
    VCM::CBuffer entry = m_before[1 + i].AsBuffer();
    EXPECT_EQ(entry.ReadString(), expected[i].User);
    EXPECT_EQ(entry.ReadString(), expected[i].Address);
    EXPECT_EQ(entry.ReadString(), expected[i].Host);
    EXPECT_EQ(entry.ReadUInt32(), expected[i].Time);
    EXPECT_EQ(entry.ReadUInt16(), expected[i].Count);
    // Nothing may be left over, which catches a field added to the message or one written wider
    // than expected.
    EXPECT_EQ(entry.GetReadPosition(), entry.GetLength());
  }
}

// ---- event log ---------------------------------------------------------------------------------

struct TSentEvent {
  // The members stand in the order in which SentEvents reads them from the message.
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
  EXPECT_EQ(frames.back().Message, 1);
  // The last frame is the closing message and is left out. Writing i + 1 < size avoids subtracting
  // from an unsigned size.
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
    // Gives each event its own second, so the expected order by time is unambiguous.
    m_clock.Advance(1000);
    AddEvent(VSM::Event::W0325, m_alice, std::to_string(i), 3, 12);
  }
  const std::vector<VDB::TEventRecord> stored = StoredEvents();
  ASSERT_EQ(stored.size(), 25u);
  const std::uint16_t target = OpenTarget(1, VSM::ObjectKind::kEventEnum);

  // Property 0 of the criteria is the limit, here 10 of the 25 events.
  Request(0, Criteria({{0, 10}}), target);
  const std::vector<TSentEvent> events = SentEvents(Output());
  ASSERT_EQ(events.size(), 10u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The list runs from the newest backwards: entry 0 is stored[24] and entry 9 is stored[15].
    const VDB::TEventRecord& record = stored[24 - i];
    EXPECT_EQ(events[i].Id, record.ID);
    // The stored row holds just the parameter; the sentence around it comes from the catalogue
    // when the list is sent.
    EXPECT_EQ(events[i].Text, "Failed to delete custom action with id '" + std::to_string(24 - i) +
                                  "'. The record does not exist.");
    EXPECT_EQ(events[i].Time, record.Timestamp);
  }
  EXPECT_EQ(events[0].Severity, 1);
  EXPECT_EQ(events[0].Code, "W0325");
  EXPECT_EQ(events[0].UserName, "alice");
  EXPECT_EQ(events[0].User, m_alice);
  EXPECT_EQ(events[0].Repository, 3u);
  // The client id is stored as the number 12 but travels as text.
  EXPECT_EQ(events[0].Client, "12");

  // No limit: all of them.
  Request(0, Criteria({}), target);
  EXPECT_EQ(SentEvents(Output()).size(), 25u);
}

TEST_P(AdminTargetsTest, EventListNamesUsersAndPassesOverRowsOutsideTheCatalogue) {
  AddEvent(VSM::Event::W0325, m_alice, "a");
  // The row count is one past the last valid index, so this event has no catalogue row. It is
  // skipped without ending the list: four events are stored and three are sent.
  AddEvent(VSM::kEventCatalogueRowCount, m_alice, "from a longer catalogue");
  AddEvent(VSM::Event::I0013, 0);
  // No user has id 99, whereas the 0 above stands for no user at all; the first gets a placeholder
  // name and the second an empty one.
  AddEvent(VSM::Event::E0225, 99);
  const std::uint16_t target = OpenTarget(1, VSM::ObjectKind::kEventEnum);

  Request(0, Criteria({}), target);
  const std::vector<TSentEvent> events = SentEvents(Output());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Code, "E0225");
  EXPECT_EQ(events[0].Severity, 2);
  EXPECT_EQ(events[0].UserName, "[UNKNOWN}");
  EXPECT_EQ(events[0].User, 99u);
  EXPECT_EQ(events[1].Code, "I0013");
  EXPECT_EQ(events[1].Severity, 0);
  EXPECT_EQ(events[1].UserName, "");
  EXPECT_EQ(events[1].Text, "Event log cleared.");
  EXPECT_EQ(events[2].Code, "W0325");
  EXPECT_EQ(events[2].UserName, "alice");
}

// The refused pass runs first and leaves its three events, so the granted pass starts with six and
// must reduce them to one.
TEST_P(AdminTargetsTest, ClearNeedsEventAdministrationAndLeavesOnlyItsOwnEvent) {
  for (const bool granted : {false, true}) {
    SCOPED_TRACE(granted);
    // Flag 7 is the policy the clear request checks; it is the single difference between the two
    // passes.
    VSM::Test::SetOnlyPolicySet(*m_application, {{7, granted}});
    for (int i = 0; i < 3; ++i) AddEvent(VSM::Event::W0325, m_alice, "x");
    const std::vector<VDB::TEventRecord> before = StoredEvents();
    // Separates the clear from the events before it, so the new event's time can only come from
    // the moment of the clear.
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
      // Clearing must not restart the ids: the new event's id lies above those of the deleted
      // ones.
      EXPECT_GT(after[0].ID, before.back().ID);
      wxDateTime now = m_clock.Now();
      now.SetMillisecond(0);
      EXPECT_EQ(after[0].Timestamp, now);
      EXPECT_EQ(Codes(), std::vector<std::string>{"I0013"});
      EXPECT_EQ(TextOf("I0013"), "Event log cleared.");
    } else {
      // The refusal is reported to the event sink but adds no row to the table, so the same ids
      // must remain.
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
  // The delete request takes the id as four bytes, high byte first: 258 would be {0, 0, 1, 2}. A
  // real id is sent so that the refusal is not just a record that was not found.
  const Bytes idBody = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  for (const std::uint16_t message : {1, 2, 3}) {
    EXPECT_EQ(Ask(target, message, message == 2 ? idBody : Bytes{}), 1) << message;
    EXPECT_EQ(m_reply, Bytes{1});
  }
  ASSERT_EQ(StoredEvents().size(), 1u);
  EXPECT_EQ(StoredEvents()[0].Param1, "kept");
}

// The delete procedure of the event table on the MariaDB test server, which
// scripts/mariadb-test-server.sh starts; skipped without it.
TEST(AdminEventLogMariaDBTest, ResetLeavesOnlyTheOpeningEvent) {
  // Holds the server's part of the connection string, which is placed between the type and the
  // prefix below.
  const char* settings = std::getenv("KORVAN_TEST_MYSQL");
  if (settings == nullptr) GTEST_SKIP() << "no MariaDB test server (KORVAN_TEST_MYSQL)";
  char prefix[32];
  // A random table prefix keeps runs that share the server apart. It takes 10 characters, "a",
  // eight hex digits and "_", and so fits the array with its terminator.
  std::snprintf(prefix, sizeof prefix, "a%08x_", static_cast<unsigned>(std::random_device()()));
  auto database = VDB::CDatabase::CreateFromConnectionString(std::string("type=mysql;") + settings +
                                                             ";prefix=" + prefix);
  ASSERT_NE(database, nullptr);
  VDB::CEventTable table(*database);
  {
    // The scope ends the filling transaction before the reset, which gets the database itself and
    // not this transaction.
    VDB::CTransaction transaction(*database, 60000);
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
  // Called directly with the database and the table, without a connection or target, so no policy
  // is checked here. The record passed in becomes the first row of the emptied log.
  CEventEnum::ResetEventLog(*database, table, opening);
  const auto after = VSM::Test::ReadAll<VDB::TEventRecord>(&table);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].MsgID, VSM::Event::I0013);
  // The user comes from the record passed in, which shows that the row is that record and not one
  // made by the reset.
  EXPECT_EQ(after[0].User, 7u);
}

}  // namespace
}  // namespace KORVAN::VSO::Test
