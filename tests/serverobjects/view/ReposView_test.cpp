// The repository view: announcement, the stream list at construction, destruction, Initialise
// (client identity, messages 4, 3 and 5), the pending data transfer, events and policies, and
// the inherited access lists.

#include "serverobjects/view/CReposView.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "server/EventRows.h"
#include "serverobjects/ViewTestSupport.h"
#include "serverobjects/streams/CStreamEnum.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "streams/CMemReadStream.h"
#include "vcm/Exceptions.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/ReposConfigTables.h"

namespace KORVAN::VSO::Test {
namespace {

// The view and the repository report catalogue rows only: an event id or a plain number where
// a row belongs does not compile.
template <typename Reporter, typename T>
concept ReportsEvent = requires(Reporter& reporter, T event) {
  reporter.ReportEvent(event);
};
// The positive assertions keep the negative ones meaningful: were ReportEvent gone, every check
// would yield false and the refusals would pass for the wrong reason. The negative ones also break
// the build when an implicit conversion from an id or an integer to a row appears.
static_assert(ReportsEvent<CReposView, VSM::TEventRow>);
static_assert(!ReportsEvent<CReposView, VSM::TEventId>);
static_assert(!ReportsEvent<CReposView, std::uint32_t>);
static_assert(ReportsEvent<VSM::CRepository, VSM::TEventRow>);
static_assert(!ReportsEvent<VSM::CRepository, VSM::TEventId>);
static_assert(!ReportsEvent<VSM::CRepository, std::uint32_t>);

// Fixture of the view tests. Output and FrameBytes hand over what was sent since the last such
// call, so a test calls Output() to drop earlier frames before the step whose frames it compares
// in full.
class ReposViewTest : public ViewTest {
 protected:
  // A view of a user without policy 13, with its announcement read.
  CReposView* ViewWithoutList() {
    // The policy has to be off before NewView: the constructor is what decides whether the stream
    // list is made, and its frames would otherwise stand in front of those under test.
    SetDeveloperUser(false);
    CReposView* view = NewView();
    Output();
    return view;
  }
  std::vector<VDB::TClientIdentityRecord> Identities() {
    return VSM::Test::ReadAll<VDB::TClientIdentityRecord>(m_repository->GetClientIdentityTable());
  }
};

// Message 6 to target 0 announces a new target: its u16 id, then a kind byte, 1 for the view and
// 10 for the stream list. The view's announcement comes first, and the list's own messages 0 and 2
// follow only after the list's announcement.
TEST_F(ReposViewTest, ConstructionAnnouncesTheViewThenTheStreamListWithItsList) {
  Hello(2011, 1);
  Output();
  CReposView* view = NewView();
  ASSERT_NE(view->GetTargetId(), 0);
  ASSERT_NE(view->GetStreamList(), nullptr);
  const std::uint16_t list = view->GetStreamList()->GetTargetId();
  // A new repository has no stream that the list would show.
  EXPECT_EQ(FrameBytes(), (std::vector<Bytes>{
                              ExpectedFrame(0, 6, Cat({U16(view->GetTargetId()), {1}})),
                              ExpectedFrame(0, 6, Cat({U16(list), {10}})),
                              ExpectedFrame(list, 0),
                              ExpectedFrame(list, 2),
                          }));
}

TEST_F(ReposViewTest, WithoutDeveloperPolicyTheListWaitsForRequest0) {
  Hello(2011, 1);
  SetDeveloperUser(false);
  Output();
  CReposView* view = NewView();
  EXPECT_EQ(view->GetStreamList(), nullptr);
  EXPECT_EQ(FrameBytes(), (std::vector<Bytes>{
                              ExpectedFrame(0, 6, Cat({U16(view->GetTargetId()), {1}})),
                          }));

  // A reply carries the request's code with the top bit set, so request 0 is answered by 0x8000,
  // just as the connection's request 4 is answered by 0x8004.
  Request(0, {}, view->GetTargetId(), 0x11223344);
  ASSERT_NE(view->GetStreamList(), nullptr);
  const std::uint16_t list = view->GetStreamList()->GetTargetId();
  std::vector<Bytes> frames = FrameBytes();
  // The size must hold before the frames are indexed. The order matters too: the list is announced
  // and filled before the reply names its id, so a client knows the target by the time it reads
  // the reply.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], ExpectedFrame(0, 6, Cat({U16(list), {10}})));
  EXPECT_EQ(frames[1], ExpectedFrame(list, 0));
  EXPECT_EQ(frames[2], ExpectedFrame(list, 2));
  // The reply: {0, the list's id} under 0x8000.
  EXPECT_EQ(frames[3], ExpectedFrame(view->GetTargetId(), 0x8000, Cat({{0}, U16(list)})));

  // A second request answers the same target and sends no list.
  Request(0, {}, view->GetTargetId());
  EXPECT_EQ(
      FrameBytes(),
      (std::vector<Bytes>{ExpectedFrame(view->GetTargetId(), 0x8000, Cat({{0}, U16(list)}))}));
}

TEST_F(ReposViewTest, DestructionSendsMessage7AndLeavesTheConnection) {
  Hello(2011, 1);
  CReposView* view = ViewWithoutList();
  // The id is taken before the delete, since the view cannot be asked afterwards. Message 7 is the
  // counterpart of message 6 and carries the bare u16 id without a kind byte.
  const std::uint16_t id = view->GetTargetId();
  delete view;
  EXPECT_EQ(FrameBytes(), (std::vector<Bytes>{ExpectedFrame(0, 7, U16(id))}));
  EXPECT_EQ(m_connection->FindTarget(id), nullptr);
}

TEST_F(ReposViewTest, WithoutConnectionNothingIsSentAndEventsCarryNoUserNorClient) {
  Hello(2011, 1);
  Output();
  {
    // The view lives in its own block so that its destructor has also run when the output is
    // checked: neither construction, the event nor destruction may send anything. Without a
    // connection the target id stays 0.
    CReposView view(nullptr, *m_repository);
    EXPECT_EQ(view.GetTargetId(), 0);
    EXPECT_EQ(view.GetStreamList(), nullptr);
    EXPECT_EQ(view.GetUser().ID, 0u);
    view.ReportEvent(VSM::Event::E0084);
  }
  EXPECT_TRUE(Output().empty());
  const std::vector<TEventCall>& events = ReportedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Row, VSM::Event::E0084);
  EXPECT_EQ(events[0].User, 0u);
  EXPECT_EQ(events[0].Repository, kRepositoryId);
  EXPECT_EQ(events[0].ClientID, 0u);
  EXPECT_EQ(TextOf("E0084"), "Unable to read repository config table.");
}

// The exporter's use: an in-process connection without a user and without a client, a view that
// is never initialised.
TEST_F(ReposViewTest, ExporterViewWorksWithoutInitialiseAndWithoutUser) {
  CReposView* view = NewView();
  EXPECT_EQ(view->GetClientID(), 0u);
  // Policy 13 holds by default: the list went into the output queue, which nobody reads.
  ASSERT_NE(view->GetStreamList(), nullptr);
  view->ReportEvent(VSM::Event::E0357, "x");
  EXPECT_TRUE(view->HasPolicy(13, 0));
  const std::vector<TEventCall>& events = ReportedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].User, 0u);
  EXPECT_EQ(events[0].ClientID, 0u);
  EXPECT_EQ(events[0].P1, "x");
  const std::uint16_t id = view->GetTargetId();
  // Drops the announcements of the view and of its list, so that only what the destruction sends
  // is compared.
  Output();
  delete view;
  EXPECT_EQ(FrameBytes(), (std::vector<Bytes>{ExpectedFrame(0, 7, U16(id))}));
}

// ---- Initialise -----------------------------------------------------------------------------

TEST_F(ReposViewTest, InitialiseAddsAClientIdentityAndSendsFormatsAndPermissions) {
  Hello(2011, 1, IdentityOf(1));
  m_connection->SetClientHost("host1");
  m_connection->SetClientUserName("fred");
  SetDeveloperUser(false);
  CReposView* view = NewView();
  // Leaves the record added below as the only one in the table, so the formats in message 4 can
  // come from nowhere else.
  DeleteAll<VDB::TReposConfigRecord>(m_repository->GetConfigTable());
  VDB::TReposConfigRecord config;
  config.ChangeRefFormat = "%c";
  config.Props.SetString(18, "I%n");
  AddRecords(m_repository->GetConfigTable(), std::vector{config});
  Output();

  view->Initialise();

  const std::vector<VDB::TClientIdentityRecord> identities = Identities();
  ASSERT_EQ(identities.size(), 1u);
  EXPECT_EQ(identities[0].Identity, IdentityOf(1));
  EXPECT_EQ(identities[0].HostName, "host1");
  EXPECT_EQ(identities[0].UserName, "fred");
  EXPECT_EQ(identities[0].UserID, kUserId);
  EXPECT_NE(identities[0].ID, 0u);
  EXPECT_EQ(view->GetClientID(), identities[0].ID);

  const std::uint16_t id = view->GetTargetId();
  // Message 4 holds two strings, each behind a u16 length with the high byte first: 0, 2 and "%c"
  // from ChangeRefFormat, then 0, 3 and "I%n" from property 18. The eight zero bytes of message 5
  // are two u32 counts of 0, as no permission records are stored.
  EXPECT_EQ(FrameBytes(), (std::vector<Bytes>{
                              ExpectedFrame(id, 4, {0, 2, '%', 'c', 0, 3, 'I', '%', 'n'}),
                              ExpectedFrame(id, 5, {0, 0, 0, 0, 0, 0, 0, 0}),
                          }));
  EXPECT_TRUE(m_events.empty());
}

// The connection's open-repository request (message 4) makes the view through the installed
// target row and runs its start-up step; a name and id that do not match make nothing.
TEST_F(ReposViewTest, OpenRepositoryRequestMakesAnInitialisedView) {
  InstallConnectionTargets(*m_application);
  // The application gets the raw pointer out of the fixture's smart pointer, so the test takes the
  // repository out again at its end, before the fixture goes.
  m_application->AddRepository(m_repository.get());
  Hello(2011, 1);
  SetDeveloperUser(false);
  VDB::TReposConfigRecord config;
  config.ChangeRefFormat = "%c";
  AddRecords(m_repository->GetConfigTable(), std::vector{config});
  Output();
  // Sends the request to target 0, the connection itself, with the u32 repository id and then the
  // name as its body, and returns the frames it caused.
  auto request = [&](std::uint32_t id, const std::string& name) {
    Bytes body = U32(id);
    VSM::Test::AppendString(body, name);
    Request(4, body, 0, 0x01020304);
    return Output();
  };
  // Each pair is wrong in one half only: the right name under the next id, then the right id with
  // another name. Both must get a lone reply with status 1, with no announcement before it.
  for (const auto& [id, name] : {std::pair<std::uint32_t, std::string>{kRepositoryId + 1, "Alpha"},
                                 {kRepositoryId, "Beta"}}) {
    const auto frames = request(id, name);
    ASSERT_EQ(frames.size(), 1u) << name;
    EXPECT_EQ(frames[0].Message, 0x8004);
    EXPECT_EQ(frames[0].Body(), Bytes{1});
  }
  const auto frames = request(kRepositoryId, "Alpha");
  ASSERT_GE(frames.size(), 4u);
  // The test has no pointer to this view, because the connection made it. Its id is therefore read
  // from the announcement's first two bytes, high byte first: 0x01, 0x02 would give 0x0102.
  const std::uint16_t id =
      static_cast<std::uint16_t>((frames[0].Body()[0] << 8) | frames[0].Body()[1]);
  // Announced as kind 1, its start-up messages 4 and 5, then the reply under the request's tag.
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(id), {1}})));
  EXPECT_EQ(frames.back().Message, 0x8004);
  EXPECT_EQ(frames.back().Tag, 0x01020304u);
  EXPECT_EQ(frames.back().Body(), Cat({{0}, U16(id)}));
  // Only frames addressed to the view are collected, which leaves out the announcement and the
  // reply on target 0. Message 3 is absent because a 2011.1 client does not get it.
  std::vector<std::uint16_t> viewMessages;
  for (const KORVAN::Test::TFrame& frame : frames)
    if (frame.Target == id) viewMessages.push_back(frame.Message);
  EXPECT_EQ(viewMessages, (std::vector<std::uint16_t>{4, 5}));
  EXPECT_NE(dynamic_cast<CReposView*>(m_connection->FindTarget(id)), nullptr);
  EXPECT_EQ(Identities().size(), 1u);
  m_application->RemoveRepository(kRepositoryId);
}

// A client is recognised by its identity alone: host, user name and user may each differ from the
// stored record, which is then updated in place under its old ID instead of a second record being
// added.
TEST_F(ReposViewTest, ReturningClientKeepsItsRecordAndAChangedOneIsUpdated) {
  struct Case {
    const char* Host;
    const char* UserName;
    std::uint32_t User;
  };
  const Case cases[] = {{"host1", "fred", kUserId},  // unchanged
                        {"host2", "fred", kUserId},
                        {"host1", "anne", kUserId},
                        {"host1", "fred", kUserId + 1}};
  for (const Case& c : cases) {
    DeleteAll<VDB::TClientIdentityRecord>(m_repository->GetClientIdentityTable());
    // A record of another identity is stored first, so an update that simply took the first row
    // would show: its host name must still be empty at the end.
    VDB::TClientIdentityRecord other;
    other.Identity = IdentityOf(50);
    VDB::TClientIdentityRecord stored;
    stored.Identity = IdentityOf(1);
    stored.HostName = "host1";
    stored.UserName = "fred";
    stored.UserID = kUserId;
    AddRecords(m_repository->GetClientIdentityTable(), std::vector{other, stored});
    const std::uint32_t storedId = Identities()[1].ID;

    Fresh();
    Hello(2011, 1, IdentityOf(1));
    // Set directly on the connection's user record after Hello, so that the last case can log on
    // as kUserId + 1 with the same identity, host and name.
    m_connection->GetUserContext().GetRecord().ID = c.User;
    m_connection->SetClientHost(c.Host);
    m_connection->SetClientUserName(c.UserName);
    CReposView* view = NewView();
    view->Initialise();

    const std::vector<VDB::TClientIdentityRecord> identities = Identities();
    ASSERT_EQ(identities.size(), 2u) << c.Host << c.UserName << c.User;
    EXPECT_EQ(view->GetClientID(), storedId);
    EXPECT_EQ(identities[1].ID, storedId);
    EXPECT_EQ(identities[1].HostName, c.Host);
    EXPECT_EQ(identities[1].UserName, c.UserName);
    EXPECT_EQ(identities[1].UserID, c.User);
    EXPECT_EQ(identities[0].HostName, "");
  }
}

// The view's opening does not wait for a write transaction another holds on the repository (a
// submit's, held across its requests): it writes the client identity at its first request
// after that transaction ended, and nothing fails meanwhile.
TEST_F(ReposViewTest, ClientIdentityIsWrittenOnceTheRepositorysWriterLetsGo) {
  Hello(2011, 1, IdentityOf(1));
  m_connection->SetClientHost("host1");
  m_connection->SetClientUserName("fred");
  SetDeveloperUser(false);
  VDB::TReposConfigRecord config;
  config.ChangeRefFormat = "%c";
  AddRecords(m_repository->GetConfigTable(), std::vector{config});
  // Held by pointer so that the test can end the transaction halfway through, between the two
  // requests below.
  auto writer = std::make_unique<VDB::CTransaction>(*m_repository->GetDatabase(), 60000);
  CReposView* view = NewView();
  Output();
  const std::int64_t before = m_clock.MonotonicMilliseconds();
  view->Initialise();
  // Measured on the fixture's own clock: no time may pass in Initialise while the writer holds the
  // repository.
  EXPECT_EQ(m_clock.MonotonicMilliseconds() - before, 0);
  EXPECT_TRUE(Identities().empty());
  // The client ID stays 0 until the identity record is written, so code that runs before then must
  // cope with 0. Messages 4 and 5 go out all the same.
  EXPECT_EQ(view->GetClientID(), 0u);
  std::vector<std::uint16_t> messages;
  for (const KORVAN::Test::TFrame& frame : Output()) messages.push_back(frame.Message);
  EXPECT_EQ(messages, (std::vector<std::uint16_t>{4, 5}));

  // Still held at the next request: nothing written, nothing reported but the unknown request.
  Request(0x7FF0, {}, view->GetTargetId());
  EXPECT_TRUE(Identities().empty());
  writer->Commit();
  writer.reset();
  // The code 0x7FF0 is unknown to the view, so the requests serve only to give it a chance to
  // write the identity. Each of the two reports E0089; a failed write that was reported would show
  // as a further code in the final comparison.
  Request(0x7FF0, {}, view->GetTargetId());
  const std::vector<VDB::TClientIdentityRecord> identities = Identities();
  ASSERT_EQ(identities.size(), 1u);
  EXPECT_EQ(identities[0].HostName, "host1");
  EXPECT_EQ(identities[0].UserName, "fred");
  EXPECT_EQ(identities[0].UserID, kUserId);
  EXPECT_EQ(view->GetClientID(), identities[0].ID);
  EXPECT_EQ(Codes(), (std::vector<std::string>{"E0089", "E0089"}));
}

TEST_F(ReposViewTest, OldClientsGetTheMIMESyncLevel) {
  {
    // The server configuration is changed under a transaction of its own, with the iterator closed
    // before the commit, and all of it before the first view is made.
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(m_application->GetServerConfigTable(), 0, &transaction);
    VDB::TServerConfigRecord record;
    ASSERT_TRUE(iterator.GetFirst(record, true));
    // The two bytes differ so that their order shows: 0x0102 must go out as 1, 2.
    record.SetUInt16Prop0(0x0102);
    iterator.Update(record);
    iterator.Close();
    transaction.Commit();
  }
  struct Case {
    std::uint16_t Major;
    std::uint8_t Minor;
    bool SyncLevel;
  };
  // The limit lies between 2006.1, which still gets message 3, and 2006.2, which does not. 2005.9
  // guards against judging by the minor number alone: 9 is above 1, yet the older major number
  // decides.
  const Case cases[] = {{2005, 9, true}, {2006, 1, true}, {2006, 2, false}, {2011, 1, false}};
  SetDeveloperUser(false);
  for (const Case& c : cases) {
    Fresh();
    Hello(c.Major, c.Minor);
    CReposView* view = NewView();
    Output();
    view->Initialise();
    std::vector<KORVAN::Test::TFrame> frames = Output();
    bool sent = false;
    for (const KORVAN::Test::TFrame& frame : frames) {
      if (frame.Message != 3) continue;
      sent = true;
      EXPECT_EQ(frame.Bytes, ExpectedFrame(view->GetTargetId(), 3, {1, 2}));
    }
    EXPECT_EQ(sent, c.SyncLevel) << c.Major << "." << static_cast<int>(c.Minor);
    // Message 5 is always the last.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().Message, 5);
  }
}

TEST_F(ReposViewTest, EmptyConfigTableReportsE0084AndTheOtherStepsRun) {
  // A 2005 client is used so that message 3 is due as well: the missing record must cost message 4
  // only, leaving 3 and 5.
  Hello(2005, 1);
  SetDeveloperUser(false);
  DeleteAll<VDB::TReposConfigRecord>(m_repository->GetConfigTable());
  CReposView* view = NewView();
  Output();
  view->Initialise();
  std::vector<std::uint16_t> messages;
  for (const KORVAN::Test::TFrame& frame : Output()) messages.push_back(frame.Message);
  EXPECT_EQ(messages, (std::vector<std::uint16_t>{3, 5}));
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0084"});
  const std::vector<TEventCall>& events = ReportedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back().User, kUserId);
  EXPECT_EQ(events.back().Repository, kRepositoryId);
  // The event already carries the new client ID, which is not 0. Initialise must therefore settle
  // the client identity before it reads the configuration table.
  EXPECT_EQ(events.back().ClientID, view->GetClientID());
  EXPECT_NE(view->GetClientID(), 0u);
}

TEST_F(ReposViewTest, Message5CarriesTheRepositoryLists) {
  struct Case {
    std::vector<VDB::TFolderPermissionsRecord> Records;
    Bytes Body;
  };
  // The body is two lists, each a u32 count followed by pairs of user and rights. The record of
  // stream 0 and folder 0 fills the first, that of folder 0xFFFFFFFF the second. Users {0, 9} with
  // rights {2, 6} thus become 2, 0, 2, 9, 6.
  const Case cases[] = {
      {{}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{Permissions(0, 0, {0, 9}, {0x2, 0x6}), Permissions(0, 0xFFFFFFFF, {4}, {0x400})},
       Cat({U32(2), U32(0), U32(2), U32(9), U32(6), U32(1), U32(4), U32(0x400)})},
      // Without the stream-level record its list goes out empty, not as the root-folder list.
      {{Permissions(0, 0, {5}, {0x2})}, Cat({U32(1), U32(5), U32(2), U32(0)})},
      {{Permissions(0, 0xFFFFFFFF, {5}, {0x2})}, Cat({U32(0), U32(1), U32(5), U32(2)})},
      // Records of streams are not the repository's.
      {{Permissions(1, 0, {5}, {0x2})}, Cat({U32(0), U32(0)})},
  };
  SetDeveloperUser(false);
  for (const Case& c : cases) {
    // The repository outlives Fresh(), so the records of the previous case have to be removed by
    // hand, and the new ones stored before Initialise reads them.
    DeleteAll<VDB::TFolderPermissionsRecord>(m_repository->GetFolderPermissionsTable());
    AddRecords(m_repository->GetFolderPermissionsTable(), c.Records);
    Fresh();
    Hello(2011, 1);
    CReposView* view = NewView();
    Output();
    view->Initialise();
    std::vector<KORVAN::Test::TFrame> frames = Output();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().Bytes, ExpectedFrame(view->GetTargetId(), 5, c.Body));
  }
}

// ---- pending data ---------------------------------------------------------------------------

std::unique_ptr<VFH::CReadStream> DataOf(std::uint32_t n) {
  auto bytes = std::make_unique<std::uint8_t[]>(n);
  // The bytes count up and start again at 0 after every 256, the same sequence that the chunk test
  // builds with its running offset. The array then belongs to the stream.
  for (std::uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return std::make_unique<VFH::CMemReadStream>(std::move(bytes), n);
}

TEST_F(ReposViewTest, ContinueWithoutDataEndsAtOnce) {
  Hello(2011, 1);
  CReposView* view = ViewWithoutList();
  // False means that the transfer is over. The end message 2 is sent even when there was nothing
  // to send, so the receiver always gets an end.
  EXPECT_FALSE(view->Continue());
  EXPECT_EQ(FrameBytes(), (std::vector<Bytes>{ExpectedFrame(view->GetTargetId(), 2)}));
}

TEST_F(ReposViewTest, PendingDataGoesOutIn1024ByteChunksThenMessage2) {
  Hello(2011, 1);
  CReposView* view = ViewWithoutList();
  // Besides storing the stream, this makes the view the connection's idle target. The end of the
  // transfer has to undo both.
  view->SetPendingData(DataOf(2500), false);
  EXPECT_EQ(m_connection->GetIdleTarget(), view);
  int calls = 0;
  while (view->Continue()) ++calls;
  // Only calls that returned true are counted. 2500 bytes make chunks of 1024, 1024 and 452, one
  // for each of those calls; the fourth call returns false and ends the loop.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
  EXPECT_FALSE(view->HasPendingData());
  const std::vector<KORVAN::Test::TFrame> frames = Output();
  ASSERT_EQ(frames.size(), 4u);
  const std::uint16_t id = view->GetTargetId();
  const std::size_t sizes[] = {1024, 1024, 452};
  std::uint32_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    // Data message: the frame, then the u16 byte count and the bytes.
    Bytes body = U16(static_cast<std::uint32_t>(sizes[i]));
    for (std::size_t k = 0; k < sizes[i]; ++k) body.push_back(static_cast<std::uint8_t>(offset++));
    EXPECT_EQ(frames[i].Bytes, ExpectedFrame(id, 1, body)) << i;
  }
  EXPECT_EQ(frames[3].Bytes, ExpectedFrame(id, 2));
}

TEST_F(ReposViewTest, SingleBlockEndsAfterTheFirstSend) {
  Hello(2011, 1);
  CReposView* view = ViewWithoutList();
  view->SetPendingData(DataOf(2500), true);
  // With the second argument of SetPendingData true, one call sends the first data message and the
  // end message together and returns false, although 2500 bytes would fill three chunks.
  EXPECT_FALSE(view->Continue());
  std::vector<std::uint16_t> messages;
  for (const KORVAN::Test::TFrame& frame : Output()) messages.push_back(frame.Message);
  EXPECT_EQ(messages, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
}

// A stream whose data cannot be read.
class CUnreadableStream : public VFH::CMemReadStream {
 public:
  CUnreadableStream() : CMemReadStream(std::make_unique<std::uint8_t[]>(10), 10) {}
  // Throws as soon as the reader asks for data, so the transfer fails before its first chunk.
  void Refill() override { throw VCM::EDataCorruption(); }
};

TEST_F(ReposViewTest, AFailingTransferReportsE0357AndEndsWithMessage2) {
  Hello(2011, 1);
  CReposView* view = ViewWithoutList();
  view->SetPendingData(std::make_unique<CUnreadableStream>(), false);
  // The exception must not leave Continue: it becomes event E0357, with the exception's text in
  // the parentheses. No data message goes out, but message 2 still does, so the receiver is not
  // left waiting for an end.
  EXPECT_FALSE(view->Continue());
  EXPECT_EQ(FrameBytes(), (std::vector<Bytes>{ExpectedFrame(view->GetTargetId(), 2)}));
  EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
  EXPECT_EQ(TextOf("E0357"),
            "Handled exception whilst sending file data (Database record corruption detected).");
  // The stream stays as the failure left it; it goes with the view or the next transfer.
  EXPECT_TRUE(view->HasPendingData());
}

TEST_F(ReposViewTest, TheConnectionDrivesTheTransferAsItsIdleTarget) {
  Hello(2011, 1);
  CReposView* view = ViewWithoutList();
  view->SetPendingData(DataOf(3000), false);
  // One call carries the transfer through to its end, after which the view is no longer the idle
  // target. 3000 bytes make 1024, 1024 and 952, hence three data messages and the end.
  m_connection->ServeIdleTarget();
  EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
  std::vector<std::uint16_t> messages;
  for (const KORVAN::Test::TFrame& frame : Output()) messages.push_back(frame.Message);
  EXPECT_EQ(messages, (std::vector<std::uint16_t>{1, 1, 1, 2}));
}

// ---- events and policies --------------------------------------------------------------------

TEST_F(ReposViewTest, EventsCarryUserRepositoryAndClientIdentity) {
  Hello(2011, 1, IdentityOf(1));
  SetDeveloperUser(false);
  CReposView* view = NewView();
  view->Initialise();
  // A new repository has no configuration record: Initialise reported E0084.
  m_recorder->Calls.clear();
  // The four parameters differ so that a mix-up would show. All are recorded with the event,
  // though the text of E0357 uses only the first.
  view->ReportEvent(VSM::Event::E0357, "a", "b", "c", "d");
  const std::vector<TEventCall>& events = ReportedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Row, VSM::Event::E0357);
  EXPECT_EQ(events[0].User, kUserId);
  EXPECT_EQ(events[0].Repository, kRepositoryId);
  EXPECT_NE(events[0].ClientID, 0u);
  EXPECT_EQ(events[0].ClientID, view->GetClientID());
  EXPECT_EQ(events[0].P4, "d");
  EXPECT_EQ(TextOf("E0357"), "Handled exception whilst sending file data (a).");
}

TEST_F(ReposViewTest, PoliciesAreThoseOfTheUserInTheRepositoryAndStream) {
  Hello(2011, 1);
  CReposView* view = NewView();
  // Policy 34 "Stream Locking" holds by default.
  EXPECT_TRUE(view->HasPolicy(34, 4));
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(m_application->GetPolicySetTable(), 0, &transaction);
    VDB::TPolicySetRecord set;
    // The set is keyed by user, repository and stream, so it speaks for stream 4 only. Stream 5
    // and stream 0 must keep the default, which the checks below confirm.
    set.User = kUserId;
    set.Repos = kRepositoryId;
    set.Stream = 4;
    const std::uint8_t off = 0;
    // Properties of a policy set are numbered by policy: 34 holds a single byte, where 0 switches
    // the policy off, while 26 holds a string that GetPolicyValue returns.
    set.PolicySet.AddProperty(34, &off, 1);
    set.PolicySet.SetString(26, "*.obj");
    iterator.Add(set);
    iterator.Close();
    transaction.Commit();
    // Comes after the commit, and is needed because the view has already asked for policy 34
    // above: sets the application still holds from then must not answer the checks below.
    m_application->InvalidatePolicySets();
  }
  EXPECT_FALSE(view->HasPolicy(34, 4));
  EXPECT_TRUE(view->HasPolicy(34, 5));
  EXPECT_TRUE(view->HasPolicy(34, 0));
  EXPECT_NE(view->GetPolicyValue(26, 4).find("*.obj"), std::string::npos);
  EXPECT_EQ(view->GetPolicyValue(26, 5).find("*.obj"), std::string::npos);
}

// ---- inherited access lists -----------------------------------------------------------------

class InheritedPermissionsTest : public ReposViewTest {
 protected:
  void SetUp() override {
    ReposViewTest::SetUp();
    // A folder at the top, a stream in it, a stream below that; two streams whose ParentIDs
    // form a loop (a damaged table).
    m_folder = AddStream(0, 0, "f");
    // The arguments are the parent's ID, the stream's root folder ID and its name. The root folder
    // IDs matter below, since a stream's root-folder list is stored under that ID and its
    // stream-level list under 0xFFFFFFFF.
    m_stream = AddStream(m_folder, 20, "s");
    m_child = AddStream(m_stream, 30, "c");
    m_loopA = AddStream(0, 80, "a");
    m_loopB = AddStream(m_loopA, 90, "b");
    // The loop needs two steps: b can only be added once a has an ID, so a starts at the top level
    // and is then rewritten to have b as its parent.
    VDB::TStreamRecord loop;
    loop.ID = m_loopA;
    loop.ParentID = m_loopB;
    loop.RootFolderID = 80;
    loop.Name = "a";
    UpdateRecord(m_repository->GetStreamTable(), loop);
    // The stream record was changed directly in its table, so cached streams have to go before the
    // view looks up parents; otherwise a could still appear at the top level.
    m_repository->ClearStreamCache();
    m_view = NewView();
    // The list the view sent met the loop.
    m_events.clear();
  }
  TAccessList StreamLevel(std::uint32_t stream) {
    VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
    VDB::CIterator streams(m_repository->GetStreamTable(), 0);
    TAccessList list;
    // User 77 is put in beforehand and appears in no expected list: the call must replace what the
    // caller passes in, not add to it, even when it fails.
    list.Users.Add(77);
    m_view->GetFolderPermissions(stream, list, permissions, streams);
    return list;
  }
  TAccessList RootFolder(std::uint32_t stream) {
    VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
    TAccessList list;
    list.Users.Add(77);
    // Unlike the stream-level call, this one takes no stream iterator from the caller, although it
    // too climbs through the parents.
    m_view->GetRootFolderPermissions(stream, list, permissions);
    return list;
  }
  static TAccessList List(const std::vector<std::uint32_t>& users,
                          const std::vector<std::uint32_t>& rights) {
    return AccessListOf(users, rights);
  }
  CReposView* m_view = nullptr;
  std::uint32_t m_folder = 0;
  std::uint32_t m_stream = 0;
  std::uint32_t m_child = 0;
  std::uint32_t m_loopA = 0;
  std::uint32_t m_loopB = 0;
};

TEST_F(InheritedPermissionsTest, StreamLevelListsComeFromTheNearestStreamWithARecord) {
  // Nothing stored: the server's default.
  EXPECT_EQ(StreamLevel(m_child), List({0}, {0xFFFFFFFF}));
  AddRecords(m_repository->GetFolderPermissionsTable(),
             std::vector{Permissions(m_folder, 0xFFFFFFFF, {5}, {0x2}),
                         Permissions(m_stream, 20, {6}, {0x4})});
  // The search climbs from c to s to f. The record of s is stored under its root folder 20, so it
  // does not count as a stream-level list, and the list {5} of f is the nearest.
  EXPECT_EQ(StreamLevel(m_child), List({5}, {0x2}));
  EXPECT_EQ(StreamLevel(m_folder), List({5}, {0x2}));
  AddRecords(m_repository->GetFolderPermissionsTable(),
             std::vector{Permissions(0, 0xFFFFFFFF, {4}, {0x8})});
  EXPECT_EQ(StreamLevel(0), List({4}, {0x8}));
  EXPECT_TRUE(m_events.empty());
}

TEST_F(InheritedPermissionsTest, RootFolderListsComeFromTheNearestStreamWithARecord) {
  EXPECT_EQ(RootFolder(m_child), List({0}, {0xFFFFFFFF}));
  AddRecords(
      m_repository->GetFolderPermissionsTable(),
      std::vector{Permissions(0, 0, {4}, {0x8}), Permissions(m_stream, 0xFFFFFFFF, {5}, {0x2})});
  // The mirror case: s has only a stream-level record, which does not count here, so the search
  // goes on to the repository's own record, stream 0 with folder 0. Once s gets a record under
  // folder 20, that one is nearer and wins.
  EXPECT_EQ(RootFolder(m_child), List({4}, {0x8}));
  AddRecords(m_repository->GetFolderPermissionsTable(),
             std::vector{Permissions(m_stream, 20, {6}, {0x4})});
  EXPECT_EQ(RootFolder(m_child), List({6}, {0x4}));
  EXPECT_EQ(RootFolder(m_stream), List({6}, {0x4}));
  EXPECT_TRUE(m_events.empty());
}

TEST_F(InheritedPermissionsTest, MissingStreamsEmptyTheListWithTheirEvent) {
  // A stream that does not exist gives an empty list, which grants nobody anything. That differs
  // from an existing stream without records, which gets the default of user 0 with all rights.
  EXPECT_EQ(StreamLevel(444), List({}, {}));
  EXPECT_EQ(TextOf("E0239"),
            "Failed to get permissions for stream with id 444. The stream record does not exist.");
  EXPECT_EQ(RootFolder(445), List({}, {}));
  EXPECT_EQ(TextOf("E0238"),
            "Failed to get file permissions for stream with id 445. The stream record does not "
            "exist.");
}

TEST_F(InheritedPermissionsTest, AParentLoopEndsLikeAMissingStream) {
  // With no permission record on either stream, the climb goes from a to b and back to a, and has
  // to stop by itself. The event names the stream that was asked for, not the one where the loop
  // was noticed.
  EXPECT_EQ(StreamLevel(m_loopA), List({}, {}));
  EXPECT_EQ(TextOf("E0239"), "Failed to get permissions for stream with id " +
                                 std::to_string(m_loopA) + ". The stream record does not exist.");
  EXPECT_EQ(RootFolder(m_loopB), List({}, {}));
  EXPECT_EQ(TextOf("E0238"), "Failed to get file permissions for stream with id " +
                                 std::to_string(m_loopB) + ". The stream record does not exist.");
}

}  // namespace
}  // namespace KORVAN::VSO::Test
