// The client connection: dispatch of connection messages, refusal before logon, the hello,
// destruction and the link timing that switches output compression.

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "server/ConnectionTestSupport.h"
#include "vcm/CDataQueue.h"

namespace KORVAN::VSM::Test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Installs a factory that makes a recording target for whatever kind the connection asks for and
// notes the kind in m_made. The tests can thus tell whether a request got as far as making a
// target, and how often.
class DispatchTest : public ConnectionTest {
 protected:
  void SetUp() override {
    // Has to come first, since it sets up the application that the factory is given to. The
    // connection exists by then too, so the factory must be looked up when a request needs it and
    // not when the connection is made.
    ConnectionTest::SetUp();
    m_application->SetConnectionTargetFactory([this](CConnection& connection, ObjectKind kind) {
      m_made.push_back(kind);
      return std::make_unique<CTestTarget>(&connection, kind);
    });
  }
  std::vector<ObjectKind> m_made;
};

TEST_F(DispatchTest, UnknownMessageIdsCloseWithEvent659AndNoReply) {
  // The logon in each round makes the id itself the reason for the refusal. The event prints it in
  // decimal, so 0x8001 appears as 32769.
  for (const std::uint16_t id : {2, 19, 43, 0x8001}) {
    // The round before left its connection closing, so each id needs a new one.
    Fresh();
    LogOn();
    m_events.clear();
    Request(id);
    EXPECT_TRUE(m_connection->IsCloseRequested()) << id;
    EXPECT_TRUE(Output().empty()) << id;
    ASSERT_EQ(Codes(), std::vector<std::string>{"E0012"}) << id;
    EXPECT_EQ(TextOf("E0012"),
              "Received invalid message code (address Fast Import) (" + std::to_string(id) + ").");
  }
}

TEST_F(DispatchTest, RequestsBeforeLogonAreRefused) {
  // Anything but the hello, the logon messages and close: the handlers would act for the
  // empty user, which every right check accepts.
  for (const std::uint16_t id : {1, 3, 4, 13, 17, 20, 22, 30, 33, 37, 41}) {
    Fresh();
    m_events.clear();
    // The eight zero bytes give a handler fields to read, so an unrefused request would not stop
    // at an empty body.
    Request(id, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(m_connection->IsCloseRequested()) << id;
    EXPECT_TRUE(Output().empty()) << id;
    EXPECT_EQ(Codes(), std::vector<std::string>{"E0012"}) << id;
    // The refusal has to come before the factory is asked: no target may exist for a client that
    // is not logged on.
    EXPECT_TRUE(m_made.empty()) << id;
    // The next refusal from the same source is reported a minute later.
    m_clock.Advance(60 * 1000);
  }
}

// Whoever has not logged on must not write the system log at will: refusals before a logon are
// reported once a minute per source, however many connections the source opens.
TEST_F(DispatchTest, RefusalsBeforeLogonAreReportedOnceAMinutePerSource) {
  // Twenty new connections alternate between messages 1 and 4 and yield a single event. The limit
  // must therefore be kept outside the connection and must not depend on the message id. Each
  // connection is still closed, reported or not.
  for (int i = 0; i < 20; ++i) {
    Fresh();
    m_connection->SetLogonSource({"192.0.2.0/24", false});
    Request(i % 2 == 0 ? 1 : 4, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(m_connection->IsCloseRequested());
  }
  EXPECT_EQ(CountCode("E0012"), 1);
  Fresh();
  // Another source has its own minute, so its first refusal is reported at once although the clock
  // has not moved.
  m_connection->SetLogonSource({"198.51.100.0/24", false});
  Request(1, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(CountCode("E0012"), 2);
  // Exactly 60 s are enough for the first source to be reported again, which takes the count from
  // 2 to 3.
  m_clock.Advance(60 * 1000);
  Fresh();
  m_connection->SetLogonSource({"192.0.2.0/24", false});
  Request(1, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(CountCode("E0012"), 3);
}

TEST_F(DispatchTest, HelloAndCloseAreServedBeforeLogon) {
  // Eight leading bytes, then version 2005.3.9 in three 16-bit fields (0x07D5 is 2005) and the
  // flags, 6. A version this old sends neither the identity nor the text, so the body may end
  // here.
  Request(7, {0, 0, 0, 1, 0, 0, 0, 2, 0x07, 0xD5, 0, 3, 0, 9, 0, 0, 0, 6});
  EXPECT_FALSE(m_connection->IsCloseRequested());
  EXPECT_TRUE(m_events.empty());
  EXPECT_EQ(m_connection->GetClientVersion().Major, 2005);
  // Message 8 is an orderly end: the connection closes with neither an event nor a reply.
  Request(8);
  EXPECT_TRUE(m_connection->IsCloseRequested());
  EXPECT_TRUE(m_events.empty());
  EXPECT_TRUE(Output().empty());
}

TEST_F(DispatchTest, SlotTargetIsCreatedOnceAndAnsweredTwice) {
  LogOn();
  Request(1, {}, 0, 0x11);
  Request(1, {}, 0, 0x12);
  const auto frames = Output();
  // Two requests give three frames: message 6, which announces the new target once, and the two
  // replies.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Message, 6);
  const Bytes created = frames[0].Body();
  // Bytes 0 and 1 of message 6 hold the target's id, high byte first, and byte 2 its kind.
  EXPECT_EQ(created[2], 24);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(frames[i].Target, 0);
    EXPECT_EQ(frames[i].Message, 0x8001);
    // The 0 is what the test target writes itself; the id from message 6 follows it, so the client
    // learns from either reply where to send later requests.
    EXPECT_EQ(frames[i].Body(), (Bytes{0, created[0], created[1]}));
  }
  EXPECT_EQ(m_made, std::vector<ObjectKind>{ObjectKind::kEventEnum});
}

TEST_F(DispatchTest, SlotMessagesMakeTheirKinds) {
  LogOn();
  // Pairs of request id and the kind that message 6 must announce. Each id has a target of its
  // own, so all of them can run on one connection and each still yields an announcement and a
  // reply.
  const std::pair<std::uint16_t, std::uint8_t> table[] = {
      {1, 24},  {3, 26},  {16, 30}, {17, 6},  {22, 15}, {23, 16}, {24, 17},
      {25, 19}, {26, 20}, {27, 18}, {28, 14}, {29, 28}, {31, 40}};
  for (const auto& [message, kind] : table) {
    Request(message);
    const auto frames = Output();
    ASSERT_EQ(frames.size(), 2u) << message;
    // A reply carries the request's id with the top bit set, so 31 is answered by 0x801F.
    EXPECT_EQ(frames[0].Body()[2], kind) << message;
    EXPECT_EQ(frames[1].Message, message | 0x8000) << message;
  }
  EXPECT_FALSE(m_connection->IsCloseRequested());
}

// Uses the plain fixture, which installs no factory. The lone reply with status 1 shows that no
// target was announced before the failure.
TEST_F(ConnectionTest, SlotTargetWithoutFactoryAnswersFailure) {
  LogOn();
  Request(1);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Message, 0x8001);
  EXPECT_EQ(frames[0].Body(), Bytes{1});
}

TEST_F(ConnectionTest, MessagesWithoutAServiceAnswerFailureNeverSuccess) {
  LogOn();
  for (const std::uint16_t message : {13, 18}) {
    // The tag is deliberately not zero, because the reply is expected to carry tag 0 and not to
    // echo it.
    Request(message, {}, 0, 0xA0B0C0D0);
    const auto frames = Output();
    ASSERT_EQ(frames.size(), 1u) << message;
    EXPECT_EQ(frames[0].Message, message | 0x8000) << message;
    EXPECT_EQ(frames[0].Body(), Bytes{1}) << message;
    EXPECT_EQ(frames[0].Tag, 0u) << message;
  }
  // A request without a service is no protocol error: unlike an unknown id it leaves the
  // connection open and reports nothing.
  EXPECT_FALSE(m_connection->IsCloseRequested());
  EXPECT_TRUE(m_events.empty());
}

// A target whose every request runs out of memory.
class CExhaustedTarget : public CMsgTarget {
 public:
  // Made with new and handed to no one in the test, since a target attaches itself to the
  // connection, which deletes it at its end.
  explicit CExhaustedTarget(CConnectBase* connection)
      : CMsgTarget(connection, ObjectKind::kFileEnum) {}
  void OnMessage(VCM::CBuffer& /*request*/, VCM::CBuffer& /*reply*/) override {
    throw std::bad_alloc();
  }
};

// An allocation that fails in a request, the connection's own or a target's, ends it as any
// failed request does (event 658, the connection closed); nothing escapes the connection.
TEST_F(ConnectionTest, ARequestThatRunsOutOfMemoryFailsAsAnyFailedRequest) {
  const std::string failure =
      "Handled an exception during message processing (address Fast Import) (Not enough memory "
      "to complete the request).";
  // The connection's own: its slot target cannot be made.
  m_application->SetConnectionTargetFactory(
      [](CConnection&, ObjectKind) -> std::unique_ptr<CMsgTarget> { throw std::bad_alloc(); });
  // Without the logon, message 1 would be refused with E0012 before the factory could throw.
  LogOn();
  // The exception must be caught inside ProcessInput, which Request calls directly; anything that
  // escaped would land here.
  EXPECT_NO_THROW(Request(1));
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0011"});
  EXPECT_EQ(TextOf("E0011"), failure);
  EXPECT_TRUE(m_connection->IsCloseRequested());
  // A target's.
  Fresh();
  LogOn();
  // The events belong to the fixture and not to the connection, so the E0011 of the first half
  // would otherwise be counted again.
  m_events.clear();
  auto* target = new CExhaustedTarget(m_connection.get());
  Output();
  // Addressed to the target's own id. Target 0, the default, would be handled by the connection
  // and not reach the throwing method.
  EXPECT_NO_THROW(Request(5, {}, target->GetTargetId()));
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0011"});
  EXPECT_EQ(TextOf("E0011"), failure);
  EXPECT_TRUE(m_connection->IsCloseRequested());
}

// A list target that deletes itself on the client's close request, as list targets do.
class CClosingTarget : public CMsgTarget {
 public:
  CClosingTarget(CConnectBase* connection, ObjectKind kind) : CMsgTarget(connection, kind) {}
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& /*reply*/) override {
    // Nothing may use the object after this, neither here nor in the code that called it. The id
    // 200 is simply what this class takes as its close request.
    if (request.GetMessageId() == 200) delete this;
  }
};

TEST_F(ConnectionTest, SlotTargetClosedByTheClientIsForgottenAndMadeAnew) {
  m_application->SetConnectionTargetFactory([](CConnection& connection, ObjectKind kind) {
    return std::make_unique<CClosingTarget>(&connection, kind);
  });
  LogOn();
  Request(1);
  CMsgTarget* first = m_connection->GetSlotTarget(CConnection::Slot::kEvents);
  ASSERT_NE(first, nullptr);
  // Goes through the connection's normal dispatch, so the target is deleted while its own message
  // is still being processed.
  Request(200, {}, first->GetTargetId());
  // The slot must be cleared by the deletion. A pointer left there would be used by the next
  // message 1 and deleted a second time at the connection's end.
  EXPECT_EQ(m_connection->GetSlotTarget(CConnection::Slot::kEvents), nullptr);
  // The next request makes a new one; the connection's end deletes that one once.
  Request(1);
  EXPECT_NE(m_connection->GetSlotTarget(CConnection::Slot::kEvents), nullptr);
  // Ends the connection inside the test body, so a double deletion would show up here and not in
  // the teardown.
  m_connection.reset();
}

TEST_F(ConnectionTest, LogonMessagesAnswerTheirFailureCodes) {
  // The second byte of each pair is the id of the answering message: 11 is answered by message 3,
  // 12 by message 4 and 36 by message 23. These answers do not follow the rule of setting the top
  // bit.
  const std::pair<std::uint16_t, Bytes> table[] = {{11, {0, 3}}, {12, {0, 4}}, {36, {0, 23}}};
  const std::uint8_t codes[] = {1, 4, 12};
  // Message 36's fields (host, user name, password, one byte) are read before it is refused
  // on this plain connection, which message 13 says before the answer.
  const Bytes bodies[] = {{}, {}, {0, 0, 0, 0, 0, 0, 0}};
  for (int i = 0; i < 3; ++i) {
    // Request first moves the clock past any hold that the refusal before left on the input, so
    // one connection can serve all three messages.
    Request(table[i].first, bodies[i]);
    const auto frames = Output();
    ASSERT_EQ(frames.size(), table[i].first == 36 ? 2u : 1u);
    if (table[i].first == 36) {
      EXPECT_EQ(frames[0].Message, 13);
    }
    EXPECT_EQ(frames.back().Message, table[i].second[1]);
    EXPECT_EQ(frames.back().Body(), Bytes{codes[i]});
  }
  EXPECT_FALSE(m_connection->IsLoggedOn());
}

TEST_F(ConnectionTest, ShortHelloReportsEvent658AndCloses) {
  // The body ends right after the major version (0x07D6, 2006), so reading the minor version runs
  // past its end.
  Request(7, {0, 0, 0, 1, 0, 0, 0, 2, 0x07, 0xD6});
  EXPECT_TRUE(m_connection->IsCloseRequested());
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0011"});
  EXPECT_EQ(TextOf("E0011"),
            "Handled an exception during message processing (address Fast Import) (Message buffer "
            "corruption detected).");
  // The major version was present in the message, yet it is not kept: a hello that fails part of
  // the way leaves the stored version at 0.
  EXPECT_EQ(m_connection->GetClientVersion().Major, 0);
  EXPECT_TRUE(Output().empty());
}

TEST_F(ConnectionTest, HelloFieldsDependOnVersion) {
  struct Case {
    std::uint16_t Major, Minor, Build;
    bool Identity, Text;
  };
  // The cases sit on both sides of two limits. The identity is sent from 2006.1.0 on and the text
  // from 2007.3.0 on, so 2006.0.9 has neither and 2007.2.0 has just the identity.
  const Case cases[] = {{2006, 0, 9, false, false},
                        {2006, 1, 0, true, false},
                        {2007, 2, 0, true, false},
                        {2007, 3, 0, true, true},
                        {2008, 0, 0, true, true}};
  for (const Case& c : cases) {
    Fresh();
    // The high bytes of minor and build are set to 1 and 2 on purpose. For 2007.3.0 the minor
    // field is 0x0103 and must be stored as 3.
    Bytes body = {0,
                  0,
                  0,
                  1,
                  0,
                  0,
                  0,
                  2,
                  static_cast<std::uint8_t>(c.Major >> 8),
                  static_cast<std::uint8_t>(c.Major),
                  0x01,
                  static_cast<std::uint8_t>(c.Minor),
                  0x02,
                  static_cast<std::uint8_t>(c.Build),
                  0,
                  0,
                  0,
                  6};
    // Twenty bytes counting up from 100. The first one is enough to tell a stored identity from an
    // absent one, which reads as 0.
    if (c.Identity)
      for (std::uint8_t i = 0; i < 20; ++i) body.push_back(static_cast<std::uint8_t>(100 + i));
    // A string field: the length 2 in two bytes, then the two characters.
    if (c.Text) body.insert(body.end(), {0, 2, 'h', 'i'});
    Request(7, body);
    EXPECT_FALSE(m_connection->IsCloseRequested()) << c.Major << "." << c.Minor;
    EXPECT_EQ(m_connection->GetClientVersion().Minor, c.Minor);  // low 8 bits only
    EXPECT_EQ(m_connection->GetClientVersion().Build, c.Build);
    EXPECT_EQ(m_connection->GetClientFlags(), 6u);
    EXPECT_EQ(m_connection->GetClientIdentity().GetBytes()[0], c.Identity ? 100 : 0);
  }
  // The connection here is the one of the last case, 2008.0.0. The major version decides first, so
  // 2007.255.255 counts as older despite its larger minor and build.
  EXPECT_TRUE(m_connection->ClientVersionAtLeast(2008, 0, 0));
  EXPECT_FALSE(m_connection->ClientVersionAtLeast(2008, 0, 1));
  EXPECT_TRUE(m_connection->ClientVersionAtLeast(2007, 255, 255));
  EXPECT_TRUE(m_events.empty());
}

TEST_F(DispatchTest, FrameForUnknownTargetIsDroppedWithEvent657) {
  LogOn();
  Bytes frames = KORVAN::Test::MakeFrame(0, 4242, 5);
  // Message 13 serves as a probe: it needs no target and gives a known answer, 0x800D.
  const Bytes close = KORVAN::Test::MakeFrame(0, 0, 13);
  frames.insert(frames.end(), close.begin(), close.end());
  // Both frames arrive in one piece, so the second is reached only if the first is skipped by its
  // exact length.
  Inject(frames);
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0010"});
  EXPECT_EQ(TextOf("E0010"), "Received a message with an invalid handle (address Fast Import).");
  EXPECT_FALSE(m_connection->IsCloseRequested());
  const auto out = Output();
  ASSERT_EQ(out.size(), 1u);  // the next frame was still served
  EXPECT_EQ(out[0].Message, 0x800D);
}

TEST_F(ConnectionTest, FramesAreDispatchedOnlyWhenWhole) {
  LogOn();
  const Bytes frame = KORVAN::Test::MakeFrame(0, 0, 13);
  // Five bytes are not yet a whole frame. They must stay queued without an answer or an error
  // until the rest arrives.
  m_connection->ReceiveBytes(frame.data(), 5);
  m_connection->ProcessInput();
  EXPECT_TRUE(Output().empty());
  m_connection->ReceiveBytes(frame.data() + 5, static_cast<std::uint32_t>(frame.size() - 5));
  m_connection->ProcessInput();
  EXPECT_EQ(Output().size(), 1u);
}

TEST_F(ConnectionTest, FrameShorterThanHeaderEndsTheConnection) {
  LogOn();
  // The first two bytes give the frame's length as 3, less than a header needs. With such a length
  // there is no telling where the next frame starts, so the connection ends and does not skip
  // ahead.
  Inject({0x00, 0x03, 0, 0, 0});
  EXPECT_TRUE(m_connection->IsCloseRequested());
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0011"});
}

TEST_F(ConnectionTest, InputDecompressionAppliesToEverythingAfterMessage20) {
  LogOn();
  // Sent uncompressed: the switch applies to the bytes that follow this message.
  Request(20);
  EXPECT_TRUE(m_connection->IsInputDecompressed());
  // The client's deflated bytes, made by a data queue's send side: a second message 20 (which
  // changes nothing) and message 13.
  VCM::CDataQueue client;
  // Turned on before the first write, because the connection expects the very next byte to belong
  // to the deflate stream.
  client.EnableCompression(true);
  for (const std::uint16_t message : {20, 13}) {
    const Bytes frame = KORVAN::Test::MakeFrame(0, 0, message);
    // Both frames go through the same queue and so form one continuous stream.
    client.Write(frame.data(), static_cast<std::uint32_t>(frame.size()));
  }
  const std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  ASSERT_TRUE(client.GetReadBlock(block, size));
  Inject(Bytes(block, block + size));
  const auto frames = Output();
  // The first frame answers the uncompressed message 20, the other two the deflated requests. The
  // repeated message 20 is answered as well and must not restart the decompression, or message 13
  // would be unreadable.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Message, 0x8014);
  EXPECT_TRUE(frames[0].Body().empty());
  EXPECT_EQ(frames[1].Message, 0x8014);
  EXPECT_EQ(frames[2].Message, 0x800D);
  EXPECT_FALSE(m_connection->IsCloseRequested());

  // Bytes that are no deflate stream end the connection.
  Request(13);
  // The plain frame just sent is read as deflated data and fails, so it ends the connection
  // without an answer.
  EXPECT_TRUE(m_connection->IsCloseRequested());
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0011"});
  EXPECT_TRUE(Output().empty());
}

// Message 0 is a known id: it closes the connection without the E0012 that an unknown id brings.
TEST_F(ConnectionTest, Message0ClosesAndDeletesTheUserList) {
  LogOn();
  Request(0);
  EXPECT_TRUE(m_connection->IsCloseRequested());
  EXPECT_TRUE(m_events.empty());
}

TEST_F(DispatchTest, DestructionSendsMessage7ForSlotsFirstThenLowestIdFirst) {
  CRecordingSink& sink = m_sink;
  // Lets the messages written during destruction be read afterwards, when the connection's own
  // queue is gone. The fixture declares the sink before the connection, so it is still alive then.
  m_connection->SetOutputSink(&sink);
  LogOn();
  // The order of the requests differs from the slot order, so an implementation that deleted in
  // order of creation would fail.
  Request(3);   // policy sets
  Request(1);   // events
  Request(29);  // file types
  m_connection->FlushOutput();
  // Filled in order of request: index 0 is the policy sets, 1 the events, 2 the file types.
  std::vector<std::uint16_t> slotIds;
  for (const auto& frame : sink.Frames())
    if (frame.Message == 6)
      slotIds.push_back(static_cast<std::uint16_t>(frame.Body()[0] << 8 | frame.Body()[1]));
  ASSERT_EQ(slotIds.size(), 3u);
  std::vector<std::uint16_t> extra;
  // Targets outside the slots, owned by the connection once made. Their ids are sorted below, so
  // the test does not rely on the order in which ids are handed out.
  for (int i = 0; i < 5; ++i) extra.push_back((new CTestTarget(m_connection.get()))->GetTargetId());
  std::sort(extra.begin(), extra.end());
  m_connection->FlushOutput();
  // Frames() decodes all bytes from the start, so this count marks where the frames of the
  // destruction begin.
  const std::size_t before = sink.Frames().size();

  m_connection.reset();
  const auto frames = sink.Frames();
  std::vector<std::uint16_t> destroyed;
  for (std::size_t i = before; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].Message, 7);
    EXPECT_EQ(frames[i].Target, 0);
    destroyed.push_back(static_cast<std::uint16_t>(frames[i].Body()[0] << 8 | frames[i].Body()[1]));
  }
  // Slot order: events before policy sets before file types.
  std::vector<std::uint16_t> expected = {slotIds[1], slotIds[0], slotIds[2]};
  expected.insert(expected.end(), extra.begin(), extra.end());
  EXPECT_EQ(destroyed, expected);
}

TEST_F(ConnectionTest, FastImportConnectionIsNotRegisteredAndEndsClean) {
  EXPECT_FALSE(m_connection->HasSocket());
  EXPECT_EQ(m_application->GetConnectionCount(), 0);
  CConnection* acquired = nullptr;
  // The id is valid but the connection is not in the application's list, so the lookup fails and
  // leaves the pointer null.
  EXPECT_FALSE(m_application->AcquireConnection(m_connection->GetConnectionId(), acquired));
  EXPECT_EQ(acquired, nullptr);
  // The results are not kept: the constructor attaches each target to the connection, as the count
  // of 2 shows.
  new CTestTarget(m_connection.get());
  new CTestTarget(m_connection.get());
  EXPECT_EQ(m_connection->GetTargetCount(), 2);
  m_connection->CheckInvariants();
  m_connection.reset();  // deletes both targets; the base checks that the map is empty
  EXPECT_EQ(m_application->GetConnectionCount(), 0);
}

// Link timing: latency, client version and flags decide the pending compression mode.
TEST_F(ConnectionTest, LinkTimingDecidesOutputCompression) {
  using Mode = CConnectBase::PendingCompression;
  struct Case {
    std::int64_t Elapsed;
    std::uint8_t Build;
    std::uint8_t Flags;
    Mode Expected;
  };
  // The limit lies between 30 and 31 ms, and flag 0x2 is required: without it even 500 ms changes
  // nothing. Above the limit, build 1 of version 2006.4 gets the sync flush and build 2 the full
  // flush.
  const Case cases[] = {{31, 1, 0x2, Mode::kSyncFlush},
                        {31, 2, 0x2, Mode::kFullFlush},
                        {30, 2, 0x2, Mode::kNone},
                        {500, 2, 0x0, Mode::kNone}};
  for (const Case& c : cases) {
    Fresh();
    // Version 2006.4 with the build and flags of the case, then twenty zero bytes for the identity
    // that this version must send. It is too old for the text field.
    Request(7, {0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0xD6, 0, 4, 0, c.Build, 0, 0, 0, c.Flags, 0,
                0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0,       0, 0, 0, 0,       0});
    // The time between the hello and the measurement is what counts as the latency here.
    m_clock.Advance(c.Elapsed);
    m_connection->MeasureLinkAfterLogon();
    EXPECT_EQ(m_connection->GetPendingCompression(), c.Expected)
        << c.Elapsed << " " << int(c.Build);
    // The decision is merely pending until now; the flush carries it out.
    m_connection->FlushOutput();
    const auto frames = Output();
    // Message 17 tells the client that compression starts, so it has to be the last frame that is
    // still readable as plain bytes.
    const bool started = !frames.empty() && frames.back().Message == 17;
    EXPECT_EQ(m_connection->IsOutputCompressed(), c.Expected != Mode::kNone);
    EXPECT_EQ(started, c.Expected != Mode::kNone);
  }
}

TEST_F(ConnectionTest, LatencyProbeAnswerSwitchesCompressionOnSlowLink) {
  for (const std::int64_t delay : {31, 30}) {
    Fresh();
    // Flags 0x6 add 0x4 to the 0x2 of the test above. With it the connection sends a probe and
    // does not judge the link by the time since the hello.
    Request(7, {0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0xD6, 0, 4, 0, 2, 0, 0, 0, 0x6, 0,
                0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0,   0});
    // Far more than 30 ms, so a decision taken from the hello would switch compression on and fail
    // the check for no pending mode below.
    m_clock.Advance(1000);
    // The probe's answer, message 37, is refused before a logon.
    LogOn();
    m_connection->MeasureLinkAfterLogon();
    auto frames = Output();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Message, 24);  // the probe
    EXPECT_EQ(m_connection->GetPendingCompression(), CConnectBase::PendingCompression::kNone);
    // The round trip starts at the probe: 31 ms switches compression on and 30 ms does not, the
    // same limit as for the hello.
    m_clock.Advance(delay);
    Request(37);
    frames = Output();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Message, 0x8025);
    EXPECT_EQ(m_connection->GetPendingCompression(),
              delay > 30 ? CConnectBase::PendingCompression::kFullFlush
                         : CConnectBase::PendingCompression::kNone);
  }
}

}  // namespace
}  // namespace KORVAN::VSM::Test
