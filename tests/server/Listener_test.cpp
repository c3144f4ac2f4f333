// The listener and the socket data path over loopback: logons over IPv4 and IPv6, refused peers
// that leave the listening socket accepting, an allow list against IPv6 peers, unknown targets,
// a throwing target, a stream through a slow reader, a target woken at its deadline, many short
// connections, discovery and its limit per source, the local server on loopback only, and the
// bounds of a connection (time-outs, connections not logged on per peer, a TLS hello without a
// certificate, unread output).

#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>

#include <asio.hpp>
#include <openssl/ssl.h>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/SettingsWriter.h"
#include "server/CConnection.h"
#include "server/CListener.h"
#include "server/CUserContext.h"
#include "server/ConnectionTestSupport.h"
#include "server/EventRows.h"
#include "support/TestCertificates.h"
#include "vcm/CByteBuffer.h"
#include "vcm/SystemUtils.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM::Test {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::steady_clock;

constexpr auto kListenerTestWait = std::chrono::seconds(20);
constexpr int kClientTimeoutMs = 20000;
constexpr std::uint16_t kThrowingMessage = 66;
constexpr std::uint16_t kStreamMessage = 67;
constexpr std::uint16_t kFloodMessage = 68;
constexpr std::size_t kFloodBytes = 60000;
constexpr std::size_t kStreamChunk = 8000;
// At least 8 MB in whole chunks.
constexpr std::size_t kStreamTotal = ((8u << 20) + kStreamChunk - 1) / kStreamChunk * kStreamChunk;

// The body of a request built with the message buffer, without its header.
Bytes BodyOfBuffer(const VCM::CBuffer& buffer) {
  return Bytes(buffer.GetData() + VCM::MessageHeader::kSize, buffer.GetData() + buffer.GetLength());
}

// A blocking loopback client with a receive time-out, so a test fails instead of hanging.
class CSocketClient {
 public:
  CSocketClient(const std::string& address, std::uint16_t port, int receiveBuffer = 0)
      : m_socket(m_io) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    m_socket.open(endpoint.protocol());
    if (receiveBuffer > 0)
      m_socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    m_socket.connect(endpoint);
  }
  void Send(std::uint16_t target, std::uint16_t message, const Bytes& body = {}) {
    asio::write(m_socket, asio::buffer(KORVAN::Test::MakeFrame(0, target, message, body)));
  }
  // Reads until a frame from `target` with `message` arrived; every frame read on the way is
  // kept. False at the end of the connection or the time-out.
  bool ReadUntil(std::uint16_t target, std::uint16_t message, std::size_t readSize = 65536) {
    for (;;) {
      for (std::size_t i = m_checked; i < m_frames.size(); ++i) {
        m_checked = i + 1;
        if (m_frames[i].Target == target && m_frames[i].Message == message) return true;
      }
      if (!ReadSome(readSize)) return false;
    }
  }
  // True when the server ends the connection (within the time-out), whatever it sent before and
  // the client did not read.
  bool IsEndedByServer() {
    pollfd polled{m_socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&polled, 1, kClientTimeoutMs) == 1 &&
           (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // Writes the bytes; false when the server ended the connection meanwhile.
  bool TryWrite(const Bytes& bytes) {
    std::error_code error;
    asio::write(m_socket, asio::buffer(bytes), error);
    return !error;
  }
  // True when the server ends the connection (within the time-out) without sending more.
  bool IsClosedByServer() {
    if (!Readable()) return false;
    std::uint8_t byte = 0;
    std::error_code error;
    const std::size_t n = m_socket.read_some(asio::buffer(&byte, 1), error);
    return n == 0 && (error == asio::error::eof || error == asio::error::connection_reset);
  }
  const KORVAN::Test::TFrame& Last() const { return m_frames.at(m_checked - 1); }
  const std::vector<KORVAN::Test::TFrame>& Frames() const { return m_frames; }
  // Drops the frames read so far (a long stream need not keep them).
  void ForgetFrames() {
    m_frames.clear();
    m_checked = 0;
  }
  void Close() { m_socket.close(); }
  tcp::socket& Socket() { return m_socket; }

 private:
  // Whether bytes (or the end) arrive within the time-out.
  bool Readable() {
    pollfd polled{m_socket.native_handle(), POLLIN, 0};
    return ::poll(&polled, 1, kClientTimeoutMs) == 1;
  }
  bool ReadSome(std::size_t readSize) {
    if (!Readable()) return false;
    Bytes block(readSize);
    std::error_code error;
    const std::size_t n = m_socket.read_some(asio::buffer(block), error);
    if (error || n == 0) return false;
    m_queue.Write(block.data(), static_cast<std::uint32_t>(n));
    for (auto& frame : m_reader.Read(m_queue)) m_frames.push_back(std::move(frame));
    return true;
  }

  asio::io_context m_io;
  tcp::socket m_socket;
  VCM::CDataQueue m_queue;
  KORVAN::Test::CFrameReader m_reader;
  std::vector<KORVAN::Test::TFrame> m_frames;
  std::size_t m_checked = 0;
};

// Fails the connection's worker pass: an exception the dispatch does not take.
class CThrowingTarget : public CMsgTarget {
 public:
  explicit CThrowingTarget(CConnectBase* connection)
      : CMsgTarget(connection, ObjectKind::kEventEnum) {}
  void OnMessage(VCM::CBuffer&, VCM::CBuffer&) override {
    throw std::runtime_error("target failure");
  }
};

// Streams kStreamTotal bytes in numbered chunks through Continue once asked, and records the
// highest output-queue fill it saw.
class CStreamingTarget : public CMsgTarget {
 public:
  explicit CStreamingTarget(CConnectBase* connection)
      : CMsgTarget(connection, ObjectKind::kPolicySetEnum) {}
  void OnMessage(VCM::CBuffer&, VCM::CBuffer&) override { GetConnection()->SetIdleTarget(this); }
  bool Continue() override {
    VCM::CDataQueue& output = GetConnection()->GetOutputQueue();
    if (output.GetUnreadCount() > MaxUnread.load()) MaxUnread = output.GetUnreadCount();
    if (m_sent >= kStreamTotal) return false;
    VCM::CBuffer message;
    std::string chunk(kStreamChunk, ' ');
    for (std::size_t i = 0; i < kStreamChunk; ++i)
      chunk[i] = static_cast<char>('a' + (m_sent + i) * 7 % 26);
    message.AppendText(chunk);
    Send(kStreamMessage, message);
    m_sent += kStreamChunk;
    return true;
  }
  static inline std::atomic<std::uint32_t> MaxUnread{0};

 private:
  std::size_t m_sent = 0;
};

// Answers every message with kFloodBytes bytes, and counts the messages it answered.
class CFloodTarget : public CMsgTarget {
 public:
  explicit CFloodTarget(CConnectBase* connection)
      : CMsgTarget(connection, ObjectKind::kScriptEnum) {}
  void OnMessage(VCM::CBuffer&, VCM::CBuffer&) override {
    VCM::CBuffer message;
    message.AppendText(std::string(kFloodBytes, 'f'));
    Send(kFloodMessage, message);
    ++Answered;
  }
  static inline std::atomic<std::uint32_t> Answered{0};
};

// Asked anything, asks to be woken kDeadlineDelayMs later on the application's clock; woken,
// sends kWokenMessage.
class CDeadlineTarget : public CMsgTarget {
 public:
  CDeadlineTarget(CConnectBase* connection, Platform::IClock& clock)
      : CMsgTarget(connection, ObjectKind::kIssueTemplateEnum), m_clock(clock) {}
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override {
    GetConnection()->SetDeadline(this, m_clock.MonotonicMilliseconds() + kDeadlineDelayMs);
    SendReply(request, reply);
  }
  void OnDeadline() override {
    VCM::CBuffer message;
    Send(kWokenMessage, message);
  }
  static constexpr std::int64_t kDeadlineDelayMs = 100;
  static constexpr std::uint16_t kWokenMessage = 69;

 private:
  Platform::IClock& m_clock;
};

// A port nobody listens on at the moment of asking.
template <typename Protocol>
std::uint16_t FreePort(const Protocol& protocol) {
  asio::io_context io;
  typename Protocol::socket probe(io, typename Protocol::endpoint(protocol, 0));
  return probe.local_endpoint().port();
}

// The machine's addresses other than loopback and link-local ones.
std::vector<asio::ip::address> OtherLocalAddresses() {
  std::vector<asio::ip::address> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    asio::ip::address address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin6_addr, bytes.size());
      const asio::ip::address_v6 v6(bytes);
      if (v6.is_link_local()) continue;
      address = v6;
    } else {
      continue;
    }
    if (!address.is_loopback()) addresses.push_back(address);
  }
  ::freeifaddrs(list);
  return addresses;
}

class ListenerTest : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    m_application->SetEventLogSink([this](const TEventCatalogueRow& row, const std::string& text) {
      std::lock_guard<std::mutex> guard(m_eventLock);
      m_events.push_back({row.Code, text});
      m_eventArrived.notify_all();
    });
    m_application->SetEventEcho(false);
    m_application->SetConnectionTargetFactory(
        [&clock = m_clock](CConnection& connection, ObjectKind kind) -> std::unique_ptr<CMsgTarget> {
          if (kind == ObjectKind::kEventEnum) return std::make_unique<CThrowingTarget>(&connection);
          if (kind == ObjectKind::kPolicySetEnum)
            return std::make_unique<CStreamingTarget>(&connection);
          if (kind == ObjectKind::kScriptEnum) return std::make_unique<CFloodTarget>(&connection);
          if (kind == ObjectKind::kIssueTemplateEnum)
            return std::make_unique<CDeadlineTarget>(&connection, clock);
          return std::make_unique<CTestTarget>(&connection, kind);
        });
    ASSERT_TRUE(m_application->OnStart());
    AddBob();
    m_listener = std::make_unique<CListener>(*m_application);
    m_listener->SetWorkerCount(2);
    ASSERT_TRUE(StartOnFreePort());
  }
  void TearDown() override {
    m_listener->Stop();
    EXPECT_EQ(m_application->GetConnectionCount(), 0);
    m_listener.reset();
  }

  // A port free on both families at the moment of asking; a few tries against a race.
  bool StartOnFreePort() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      asio::io_context io;
      tcp::acceptor probe(io, tcp::endpoint(tcp::v6(), 0));
      m_port = probe.local_endpoint().port();
      probe.close();
      if (m_listener->Start(m_port)) return true;
      m_listener = std::make_unique<CListener>(*m_application);
      m_listener->SetWorkerCount(2);
    }
    return false;
  }

  // Takes the connection limits from [Server] of a settings file holding the values, and
  // listens anew with them.
  void UseSettings(const std::vector<std::pair<std::string, std::uint32_t>>& values) {
    const std::string file = (m_temp / "limits.ini").string();
    for (const auto& [name, value] : values)
      ASSERT_TRUE(Platform::WriteSettingNumber(file, "Server", name, value));
    m_application->LoadConnectionSettings(file);
    m_listener->Stop();
    m_listener = std::make_unique<CListener>(*m_application);
    m_listener->SetWorkerCount(2);
    ASSERT_TRUE(StartOnFreePort());
  }

  void AddBob() {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName,
                         &transaction);
    VDB::TUserRecord user;
    user.UserName = "bob";
    const CUserContext::Digest digest = CUserContext::ComputeDigest("bob", "s3cret");
    user.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
    users.Add(user);
    users.Close();
    transaction.Commit();
  }

  // Hello, message 9 and message 10 with the password proof; true when messages 10 and 11 came.
  static bool LogOn(CSocketClient& client) {
    Bytes hello(8, 0);
    hello.insert(hello.end(), {0x07, 0xD7, 0, 3, 0, 1, 0, 0, 0, 0});
    hello.insert(hello.end(), 20, 0);
    hello.insert(hello.end(), {0, 0});
    client.Send(0, ConnectionMessage::kHello, hello);
    VCM::CBuffer logon;
    logon.WriteString("ws1");
    logon.WriteString("bob");
    logon.WriteUInt8(0);
    client.Send(0, ConnectionMessage::kPasswordLogon, BodyOfBuffer(logon));
    if (!client.ReadUntil(0, ConnectionMessage::kPasswordLogonReply)) return false;
    VCM::CBuffer reply = client.Last().AsBuffer();
    if (reply.ReadUInt8() != 0) return false;
    VCM::CByteBuffer salt;
    reply.ReadCompressedBytes(salt);
    const CUserContext::Digest digest = CUserContext::ComputeDigest("bob", "s3cret");
    VCM::CByteBuffer key;
    key.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
    const auto proof = CUserContext::ComputeProof(key, salt);
    VCM::CByteBuffer proofBytes;
    proofBytes.SetData(proof.data(), static_cast<std::uint32_t>(proof.size()));
    VCM::CBuffer complete;
    complete.WriteCompressedBytes(proofBytes, false);
    client.Send(0, ConnectionMessage::kLogonComplete, BodyOfBuffer(complete));
    if (!client.ReadUntil(0, ConnectionMessage::kUserPolicies)) return false;
    for (const auto& frame : client.Frames())
      if (frame.Target == 0 && frame.Message == ConnectionMessage::kRepositoryList) return true;
    return false;
  }

  // The id of the slot target a connection request made; 0 when refused.
  static std::uint16_t OpenSlot(CSocketClient& client, std::uint16_t request) {
    client.Send(0, request);
    if (!client.ReadUntil(0, request | 0x8000)) return 0;
    VCM::CBuffer reply = client.Last().AsBuffer();
    if (reply.ReadUInt8() != 0) return 0;
    return reply.ReadUInt16();
  }

  // Waits until `count` events with the code were reported.
  bool WaitForEvents(const std::string& code, int count) {
    std::unique_lock<std::mutex> lock(m_eventLock);
    return m_eventArrived.wait_for(lock, kListenerTestWait, [&] {
      int seen = 0;
      for (const auto& event : m_events) seen += event.Code == code ? 1 : 0;
      return seen >= count;
    });
  }
  int CountEvents(const std::string& code) {
    std::lock_guard<std::mutex> guard(m_eventLock);
    int seen = 0;
    for (const auto& event : m_events) seen += event.Code == code ? 1 : 0;
    return seen;
  }
  // Waits for a condition the workers bring about.
  template <typename Condition>
  static bool WaitUntil(Condition condition) {
    const auto deadline = steady_clock::now() + kListenerTestWait;
    while (!condition()) {
      if (steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  void SetLists(const std::string& deny, const std::string& allow) {
    VCM::CIPRangeList denyList;
    VCM::CIPRangeList allowList;
    ASSERT_TRUE(denyList.Parse(deny));
    ASSERT_TRUE(allowList.Parse(allow));
    m_application->SetAddressLists(denyList, allowList);
  }

  std::mutex m_eventLock;
  std::condition_variable m_eventArrived;
  std::unique_ptr<CListener> m_listener;
  std::uint16_t m_port = 0;
};

TEST_F(ListenerTest, ClientsLogOnOverIPv4AndIPv6) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    CSocketClient client(address, m_port);
    EXPECT_TRUE(LogOn(client));
  }
}

TEST_F(ListenerTest, RefusedPeersLeaveTheSocketAccepting) {
  SetLists("127.0.0.1/32", "");
  for (int i = 0; i < 3; ++i) {
    CSocketClient refused("127.0.0.1", m_port);
    EXPECT_TRUE(refused.IsClosedByServer());
  }
  EXPECT_TRUE(WaitForEvents("W0211", 3));
  SetLists("", "");
  CSocketClient client("127.0.0.1", m_port);
  EXPECT_TRUE(LogOn(client));
}

TEST_F(ListenerTest, AllowListRefusesIPv6Peers) {
  SetLists("", "127.0.0.1/32");
  CSocketClient ipv6("::1", m_port);
  EXPECT_TRUE(ipv6.IsClosedByServer());
  EXPECT_TRUE(WaitForEvents("W0211", 1));
  CSocketClient ipv4("127.0.0.1", m_port);
  EXPECT_TRUE(LogOn(ipv4));
}

// A refused logon holds the connection's input: a request sent meanwhile waits, and the
// session serves it once the hold (half a second) has passed, without more bytes arriving.
TEST_F(ListenerTest, RequestHeldAfterARefusedLogonIsServedLater) {
  CSocketClient client("127.0.0.1", m_port);
  VCM::CBuffer nobody;
  nobody.WriteString("ws1");
  nobody.WriteString("nobody");
  nobody.WriteUInt8(0);
  client.Send(0, ConnectionMessage::kPasswordLogon, BodyOfBuffer(nobody));
  client.Send(0, ConnectionMessage::kPasswordLogon, BodyOfBuffer(nobody));
  ASSERT_TRUE(client.ReadUntil(0, ConnectionMessage::kPasswordLogonReply));
  EXPECT_EQ(client.Last().Body(), Bytes{9});
  m_clock.Advance(CConnection::kFirstLogonHoldMs);
  ASSERT_TRUE(client.ReadUntil(0, ConnectionMessage::kPasswordLogonReply));
  EXPECT_EQ(client.Last().Body(), Bytes{9});
  m_clock.Advance(2 * CConnection::kFirstLogonHoldMs);
  EXPECT_TRUE(LogOn(client));
}

TEST_F(ListenerTest, UnknownTargetIsReportedAndTheConnectionGoesOn) {
  CSocketClient client("127.0.0.1", m_port);
  client.Send(4242, 1);
  EXPECT_TRUE(WaitForEvents("E0010", 1));
  EXPECT_TRUE(LogOn(client));
}

TEST_F(ListenerTest, ThrowingTargetClosesItsConnectionOnly) {
  // More connections than workers: each failure costs its connection, never a worker.
  constexpr int kClients = 3;
  for (int i = 0; i < kClients; ++i) {
    CSocketClient client("127.0.0.1", m_port);
    ASSERT_TRUE(LogOn(client));
    const std::uint16_t target = OpenSlot(client, ConnectionMessage::kEventList);
    ASSERT_NE(target, 0);
    client.Send(target, kThrowingMessage);
    EXPECT_TRUE(client.IsClosedByServer());
  }
  EXPECT_TRUE(WaitForEvents("E0145", kClients));
  CSocketClient later("127.0.0.1", m_port);
  EXPECT_TRUE(LogOn(later));
}

TEST_F(ListenerTest, StreamReachesASlowReaderWholeAndInOrder) {
  CSocketClient client("127.0.0.1", m_port, 4096);
  ASSERT_TRUE(LogOn(client));
  const std::uint16_t target = OpenSlot(client, ConnectionMessage::kPolicySets);
  ASSERT_NE(target, 0);
  client.Send(target, 1);
  std::size_t received = 0;
  while (received < kStreamTotal) {
    ASSERT_TRUE(client.ReadUntil(target, kStreamMessage, 4096)) << received;
    const Bytes body = client.Last().Body();
    ASSERT_EQ(body.size(), kStreamChunk);
    for (std::size_t i = 0; i < kStreamChunk; i += 997)
      ASSERT_EQ(body[i], static_cast<std::uint8_t>('a' + (received + i) * 7 % 26)) << received + i;
    received += body.size();
    client.ForgetFrames();
  }
  EXPECT_EQ(received, kStreamTotal);
  // The idle target works only while the queue is at fill level 1 or below: its content stays
  // under twice the level mark and one chunk.
  EXPECT_LT(CStreamingTarget::MaxUnread.load(),
            2 * VCM::CDataQueue::kThreshold + kStreamChunk + 64);
}

// A target's deadline wakes it whatever the client does: the client sends nothing after its
// request, the application's clock passes the deadline, and the target's message arrives.
TEST_F(ListenerTest, ATargetIsWokenAtItsDeadlineWithoutTheClientSendingAnything) {
  CSocketClient client("127.0.0.1", m_port);
  ASSERT_TRUE(LogOn(client));
  const std::uint16_t target = OpenSlot(client, ConnectionMessage::kIssueTemplates);
  ASSERT_NE(target, 0);
  client.Send(target, 0);
  ASSERT_TRUE(client.ReadUntil(target, 0x8000));
  m_clock.Advance(CDeadlineTarget::kDeadlineDelayMs);
  EXPECT_TRUE(client.ReadUntil(target, CDeadlineTarget::kWokenMessage));
}

TEST_F(ListenerTest, ManyShortConnectionsLeaveTheRegistryEmpty) {
  for (int i = 0; i < 200; ++i) {
    CSocketClient client(i % 2 == 0 ? "127.0.0.1" : "::1", m_port);
    client.Close();
  }
  EXPECT_TRUE(WaitUntil([&] {
    return m_application->GetConnectionCount() == 0 && m_listener->GetSessionCount() == 0;
  }));
}

TEST_F(ListenerTest, DiscoveryAnswersEveryQueuedDatagram) {
  asio::io_context io;
  asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const std::uint16_t port = probe.local_endpoint().port();
  probe.close();
  ASSERT_GE(m_listener->StartDiscovery(port), 0);
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  client.send_to(asio::buffer(std::string("anything")), server);
  client.send_to(asio::buffer(std::string("x")), server);
  m_listener->AnswerDiscovery();
  const std::string host = VCM::GetHostName();
  for (int i = 0; i < 2; ++i) {
    std::array<std::uint8_t, 512> reply{};
    const std::size_t n = client.receive(asio::buffer(reply));
    ASSERT_EQ(n, Discovery::kReplySize);
    EXPECT_EQ(reply[0] | reply[1] | reply[2] | reply[3], 0);
    EXPECT_EQ(reply[4] | (reply[5] << 8) | (reply[6] << 16) | (reply[7] << 24), m_port);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 8)), host);
    EXPECT_EQ(reply[263], 0);
  }
}

TEST_F(ListenerTest, DiscoveryAnswersASourceOnlyAFewTimesPerWindow) {
  asio::io_context io;
  const std::uint16_t port = FreePort(asio::ip::udp::v4());
  const int descriptor = m_listener->StartDiscovery(port);
  ASSERT_GE(descriptor, 0);
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  // A client on its own loopback address (all of 127/8 is this machine's).
  auto client = [&io](const std::string& address) {
    return asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::make_address(address), 0));
  };
  // One datagram from the client, answered once it has arrived: the number of replies.
  auto ask = [&](asio::ip::udp::socket& from) -> std::size_t {
    from.send_to(asio::buffer(std::string("?")), server);
    pollfd polled{descriptor, POLLIN, 0};
    if (::poll(&polled, 1, kClientTimeoutMs) != 1) return 99;
    return m_listener->AnswerDiscovery();
  };
  asio::ip::udp::socket first = client("127.0.0.1");
  std::size_t answered = 0;
  for (int i = 0; i < 10; ++i) answered += ask(first);
  EXPECT_GT(answered, 0u);
  EXPECT_LT(answered, 10u);
  EXPECT_EQ(answered, Discovery::kRepliesPerWindow);
  for (std::size_t i = 0; i < answered; ++i) {
    std::array<std::uint8_t, 512> reply{};
    EXPECT_EQ(first.receive(asio::buffer(reply)), Discovery::kReplySize);
  }

  // Another port of the same address is the same source; another address is another.
  asio::ip::udp::socket samePlace = client("127.0.0.1");
  EXPECT_EQ(ask(samePlace), 0u);
  asio::ip::udp::socket second = client("127.0.0.2");
  EXPECT_EQ(ask(second), 1u);

  // A table full of sources answered within the window drops every new source: the replies of
  // a window are bounded however many sources a sender forges.
  std::size_t sources = 2;
  for (int host = 3; sources < Discovery::kSources; ++host, ++sources) {
    asio::ip::udp::socket other = client("127.0.0." + std::to_string(host));
    ASSERT_EQ(ask(other), 1u) << host;
  }
  asio::ip::udp::socket oneTooMany = client("127.0.1.1");
  EXPECT_EQ(ask(oneTooMany), 0u);

  // A window later every source is answered again.
  m_clock.Advance(Discovery::kWindowMilliseconds);
  EXPECT_EQ(ask(first), 1u);
  EXPECT_EQ(ask(oneTooMany), 1u);
}

TEST_F(ListenerTest, LocalServerListensOnLoopbackOnlyAndAnswersNoDiscovery) {
  m_application->SetLocalMode(true);
  m_application->SetTcpPort(FreePort(tcp::v6()));
  const std::uint16_t discoveryPort = FreePort(asio::ip::udp::v4());
  m_application->SetDiscoveryPort(discoveryPort);
  ASSERT_TRUE(m_application->StartListening());
  CListener& listener = *m_application->GetListener();
  const std::uint16_t port = listener.GetBoundPort();

  const std::vector<std::string> addresses = listener.GetListeningAddresses();
  EXPECT_FALSE(addresses.empty());
  for (const std::string& address : addresses)
    EXPECT_TRUE(asio::ip::make_address(address).is_loopback()) << address;
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    CSocketClient client(address, port);
    EXPECT_TRUE(LogOn(client));
  }
  // The machine's other addresses are refused by the system: nothing listens there.
  for (const asio::ip::address& address : OtherLocalAddresses()) {
    SCOPED_TRACE(address.to_string());
    asio::io_context io;
    tcp::socket socket(io);
    std::error_code error;
    socket.connect(tcp::endpoint(address, port), error);
    EXPECT_EQ(error, asio::error::connection_refused);
  }

  asio::io_context io;
  asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  probe.send_to(asio::buffer(std::string("?")),
                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), discoveryPort));
  EXPECT_EQ(listener.AnswerDiscovery(), 0u);
  m_application->StopListening();
}

// ---- bounds of a connection ---------------------------------------------------------------------

TEST_F(ListenerTest, ConnectionLimitsAreReadFromTheServerGroupAndDefaultWhenMissingOrZero) {
  const TConnectionLimits defaults = m_application->GetConnectionLimits();
  EXPECT_EQ(defaults.HandshakeTimeoutSeconds, 30u);
  EXPECT_EQ(defaults.IdleTimeoutSeconds, 120u);
  EXPECT_EQ(defaults.MaxUnsentOutputKB, 8192u);
  EXPECT_EQ(defaults.MaxPendingPerAddress, 64u);
  const std::string file = (m_temp / "limits.ini").string();
  ASSERT_TRUE(Platform::WriteSettingNumber(file, "Server", "HandshakeTimeout", 7));
  ASSERT_TRUE(Platform::WriteSettingNumber(file, "Server", "IdleTimeout", 0));
  ASSERT_TRUE(Platform::WriteSettingNumber(file, "LocalMode", "MaxUnsentOutput", 9));
  ASSERT_TRUE(Platform::WriteSettingNumber(file, "Server", "MaxPendingConnectionsPerAddress", 5));
  m_application->LoadConnectionSettings(file);
  const TConnectionLimits limits = m_application->GetConnectionLimits();
  EXPECT_EQ(limits.HandshakeTimeoutSeconds, 7u);
  EXPECT_EQ(limits.IdleTimeoutSeconds, 120u);
  EXPECT_EQ(limits.MaxUnsentOutputKB, 8192u);
  EXPECT_EQ(limits.MaxPendingPerAddress, 5u);
}

TEST_F(ListenerTest, ConnectionsThatDoNotGreetOrLogOnInTimeAreClosed) {
  UseSettings({{"HandshakeTimeout", 1}, {"IdleTimeout", 2}});
  CSocketClient silent("127.0.0.1", m_port);
  CSocketClient halfFrame("::1", m_port);
  asio::write(halfFrame.Socket(), asio::buffer(Bytes{0x00, 0x20, 0, 0, 0}));
  CSocketClient greeted("127.0.0.1", m_port);
  greeted.Send(0, ConnectionMessage::kHello, Bytes(40, 0));
  CSocketClient loggedOn("127.0.0.1", m_port);
  ASSERT_TRUE(LogOn(loggedOn));

  EXPECT_TRUE(silent.IsClosedByServer());
  EXPECT_TRUE(halfFrame.IsClosedByServer());
  EXPECT_TRUE(greeted.IsClosedByServer());
  // The logged-on one outlived both time-outs and is served as before.
  EXPECT_NE(OpenSlot(loggedOn, ConnectionMessage::kConnectionList), 0);
  EXPECT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 1; }));
}

TEST_F(ListenerTest, PeerAtTheBoundOfConnectionsNotLoggedOnIsRefused) {
  UseSettings({{"MaxPendingConnectionsPerAddress", 2}});
  CSocketClient first("127.0.0.1", m_port);
  CSocketClient second("127.0.0.1", m_port);
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 2; }));
  for (int i = 0; i < 2; ++i) {
    CSocketClient refused("127.0.0.1", m_port);
    EXPECT_TRUE(refused.IsClosedByServer());
  }
  // Reported once for the run of refusals.
  EXPECT_TRUE(WaitForEvents("W0211", 1));
  EXPECT_EQ(CountEvents("W0211"), 1);
  // Another address has its own count.
  CSocketClient other("::1", m_port);
  EXPECT_TRUE(LogOn(other));
  // A connection that logs on leaves the count.
  ASSERT_TRUE(LogOn(first));
  CSocketClient later("127.0.0.1", m_port);
  EXPECT_TRUE(LogOn(later));
}

TEST_F(ListenerTest, TlsHelloToAServerWithoutCertificateIsClosedAtOnce) {
  CSocketClient client("127.0.0.1", m_port);
  // A TLS record header claiming 512 bytes of handshake, and the first of them.
  asio::write(client.Socket(), asio::buffer(Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00}));
  EXPECT_TRUE(client.IsClosedByServer());
  ASSERT_TRUE(WaitForEvents("E0272", 1));
  std::string text;
  {
    std::lock_guard<std::mutex> guard(m_eventLock);
    text = TextOf("E0272");
  }
  EXPECT_EQ(text.rfind("Invalid SSL data received from client IP 127.0.0.1:", 0), 0u) << text;
  EXPECT_NE(text.find(" (TLS is not enabled on this server)."), std::string::npos) << text;
}

TEST_F(ListenerTest, PeerThatDoesNotReadIsNotReadEitherAndIsClosedAfterTheIdleTime) {
  UseSettings({{"MaxUnsentOutput", 256}, {"IdleTimeout", 2}});
  CSocketClient client("127.0.0.1", m_port, 4096);
  ASSERT_TRUE(LogOn(client));
  const std::uint16_t target = OpenSlot(client, ConnectionMessage::kScriptList);
  ASSERT_NE(target, 0);
  CFloodTarget::Answered = 0;
  // Each request is answered with kFloodBytes; the client never reads. Its requests are large,
  // so that one read of the server takes only a few; their answers (24 MB) are far more than
  // the sockets' buffers take (a few MB).
  constexpr std::uint32_t kRequests = 400;
  const Bytes request = KORVAN::Test::MakeFrame(0, target, 1, Bytes(16000, 0));
  for (std::uint32_t written = 0; written < kRequests && client.TryWrite(request);) ++written;
  EXPECT_TRUE(client.IsEndedByServer());
  // Held: the server answered what it had read while its unsent output was below the bound, and
  // never read the rest.
  EXPECT_LT(CFloodTarget::Answered, kRequests);
}

TEST_F(ListenerTest, HeldPeerIsReadAgainOnceItReadsItsOutput) {
  UseSettings({{"MaxUnsentOutput", 256}});
  CSocketClient client("127.0.0.1", m_port);
  ASSERT_TRUE(LogOn(client));
  const std::uint16_t target = OpenSlot(client, ConnectionMessage::kScriptList);
  ASSERT_NE(target, 0);
  // Two batches of small requests: the first, taken in one read, puts the output far above the
  // bound; the second waits until the client has read enough.
  constexpr std::uint32_t kBatch = 50;
  Bytes batch;
  for (std::uint32_t i = 0; i < kBatch; ++i) {
    const Bytes frame = KORVAN::Test::MakeFrame(0, target, 1);
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  CFloodTarget::Answered = 0;
  ASSERT_TRUE(client.TryWrite(batch));
  ASSERT_TRUE(client.ReadUntil(target, kFloodMessage));
  ASSERT_TRUE(client.TryWrite(batch));
  for (std::uint32_t answered = 1; answered < 2 * kBatch; ++answered)
    ASSERT_TRUE(client.ReadUntil(target, kFloodMessage)) << answered;
  EXPECT_EQ(CFloodTarget::Answered, 2 * kBatch);
}

// ---- TLS --------------------------------------------------------------------------------------

using KORVAN::Test::CTestCa;

class ListenerTlsTest : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    const KORVAN::Test::TPemIdentity server = m_ca.Issue(CTestCa::Named("server.test"));
    WriteText("server.pem", server.CertificatePem);
    WriteText("server.key", server.KeyPem);
    WriteText("ca.pem", m_ca.CertificatePem());
    m_settings = (m_temp / "korvan.ini").string();
    m_application->SetSettingsFile(m_settings);
    Set("CertFile", (m_temp / "server.pem").string());
    Set("KeyFile", (m_temp / "server.key").string());
    Set("CAFile", (m_temp / "ca.pem").string());
    ASSERT_TRUE(m_application->OpenParametersKey());
  }
  void WriteText(const std::string& name, const std::string& text) {
    std::FILE* file = std::fopen((m_temp / name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  void Set(const std::string& name, const std::string& value) {
    ASSERT_TRUE(Platform::WriteSettingText(m_settings, "Server", name, value));
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> guard(m_eventLock);
    m_events.clear();
  }

  CTestCa m_ca{"Listener CA"};
  std::string m_settings;
};

TEST_F(ListenerTlsTest, ServerCertificateIsTakenWhenItsSubjectHoldsTheName) {
  struct TCase {
    const char* CommonName;
    const char* KeyFile;
    bool Loaded;
    const char* Code;
    const char* Text;
  };
  const TCase cases[] = {
      {"SERVER.test", nullptr, true, "I0007",
       "Successfully loaded Server Certificate with common name 'SERVER.test'."},
      {"other.test", nullptr, false, "I0035",
       "Unable to load Server Certificate with common name 'other.test'. SSL/TLS authentication "
       "will be disabled."},
      {"server.test", "missing.key", false, "W0109", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.CommonName);
    ClearEvents();
    Set("CertCommonName", c.CommonName);
    Set("KeyFile", (m_temp / (c.KeyFile != nullptr ? c.KeyFile : "server.key")).string());
    EXPECT_EQ(m_application->LoadServerCertificate() != nullptr, c.Loaded);
    EXPECT_EQ(Codes(), std::vector<std::string>{c.Code});
    if (c.Text != nullptr) EXPECT_EQ(TextOf(c.Code), c.Text);
  }
}

TEST_F(ListenerTlsTest, TlsClientsShareThePortWithPlainOnes) {
  Set("CertCommonName", "server.test");
  m_listener->SetTlsContext(m_application->LoadServerCertificate());

  // A real TLS client completes its handshake, the server's certificate checked by the CA.
  const std::string command =
      "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(m_port) + " -CAfile " +
      (m_temp / "ca.pem").string() + " -verify_return_error -brief </dev/null >" +
      (m_temp / "s_client.txt").string() + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);

  // A client certificate logs its user on over the same port.
  VDB::TUserRecord alice;
  alice.UserName = "alice";
  alice.CertCommonName = "Alice";
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), 0, &transaction);
    users.Add(alice);
    users.Close();
    transaction.Commit();
  }
  const KORVAN::Test::TPemIdentity identity = m_ca.Issue(CTestCa::Named("Alice"));
  Platform::CTlsSession tls(std::make_shared<Platform::CTlsContext>(
      Platform::CTlsContext::Role::kClient,
      Platform::TTlsCredentials{identity.CertificatePem, identity.KeyPem, m_ca.CertificatePem(),
                                ""}));
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port));
  Bytes block(65536);
  auto pump = [&] {
    const Bytes out = tls.TakeOutgoing();
    if (!out.empty()) asio::write(socket, asio::buffer(out));
    pollfd polled{socket.native_handle(), POLLIN, 0};
    if (::poll(&polled, 1, kClientTimeoutMs) != 1) return false;
    const std::size_t n = socket.read_some(asio::buffer(block));
    tls.PutIncoming(block.data(), n);
    return true;
  };
  while (!tls.Handshake()) ASSERT_TRUE(pump());
  const Bytes request = KORVAN::Test::MakeFrame(0, 0, ConnectionMessage::kCertificateLogon);
  tls.Write(request.data(), request.size());
  VCM::CDataQueue plain;
  KORVAN::Test::CFrameReader reader;
  std::vector<KORVAN::Test::TFrame> frames;
  while (frames.empty() || frames.back().Message != ConnectionMessage::kCertificateLogonReply) {
    ASSERT_TRUE(pump());
    const Bytes text = tls.Read();
    plain.Write(text.data(), static_cast<std::uint32_t>(text.size()));
    for (auto& frame : reader.Read(plain)) frames.push_back(std::move(frame));
  }
  EXPECT_EQ(frames.back().Body(), Bytes{0});

  // A plain client on the same port is served as before.
  CSocketClient plainClient("127.0.0.1", m_port);
  EXPECT_TRUE(LogOn(plainClient));
}

TEST_F(ListenerTlsTest, HandshakeThatDoesNotEndInTimeIsClosed) {
  Set("CertCommonName", "server.test");
  Set("HandshakeTimeout", "1");
  m_application->LoadConnectionSettings(m_settings);
  m_listener->Stop();
  m_listener = std::make_unique<CListener>(*m_application);
  m_listener->SetWorkerCount(2);
  m_listener->SetTlsContext(m_application->LoadServerCertificate());
  ASSERT_TRUE(StartOnFreePort());
  CSocketClient client("127.0.0.1", m_port);
  // The start of a client hello, and nothing more.
  asio::write(client.Socket(), asio::buffer(Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00}));
  EXPECT_TRUE(client.IsClosedByServer());
}

// A client of TLS 1.0 or 1.1 is refused with the protocol_version alert before the close, not
// by a close alone.
TEST_F(ListenerTlsTest, OldTlsVersionsGetTheProtocolVersionAlert) {
  Set("CertCommonName", "server.test");
  m_listener->SetTlsContext(m_application->LoadServerCertificate());
  for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    SCOPED_TRACE(version);
    const auto context = std::make_shared<Platform::CTlsContext>(
        Platform::CTlsContext::Role::kClient, Platform::TTlsCredentials{});
    auto* native = static_cast<SSL_CTX*>(context->Native());
    SSL_CTX_set_security_level(native, 0);
    ASSERT_EQ(SSL_CTX_set_min_proto_version(native, version), 1);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(native, version), 1);
    ASSERT_EQ(SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0"), 1);
    Platform::CTlsSession tls(context);
    ASSERT_FALSE(tls.Handshake());
    const Bytes hello = tls.TakeOutgoing();
    ASSERT_FALSE(hello.empty());

    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port));
    asio::write(socket, asio::buffer(hello));
    Bytes received;
    for (;;) {
      pollfd polled{socket.native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&polled, 1, kClientTimeoutMs), 1);
      Bytes block(4096);
      std::error_code error;
      const std::size_t n = socket.read_some(asio::buffer(block), error);
      if (error || n == 0) break;
      received.insert(received.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // One alert record: type 21, a version, length 2, fatal (2), protocol_version (70).
    ASSERT_EQ(received.size(), 7u);
    EXPECT_EQ(received[0], 21);
    EXPECT_EQ(received[3], 0);
    EXPECT_EQ(received[4], 2);
    EXPECT_EQ(received[5], 2);
    EXPECT_EQ(received[6], 70);
  }
  EXPECT_TRUE(WaitForEvents("E0575", 2));
}

}  // namespace
}  // namespace KORVAN::VSM::Test
