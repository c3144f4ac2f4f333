// The listener and the socket data path over loopback: logons over IPv4 and IPv6, refused peers
// that leave the listening socket accepting, an allow list against IPv6 peers, unknown targets,
// a throwing target, a stream through a slow reader, a target woken at its deadline, many short
// connections, discovery and its limit per source, the local server on loopback only, and the
// bounds of a connection (time-outs, connections not logged on per peer, a TLS hello without a
// certificate, unread output, held work that does not go on), and the bound of all connections
// below the descriptor limit.

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>

#include <asio.hpp>
#include <openssl/ssl.h>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/SettingsWriter.h"
#include "server/CConnection.h"
#include "server/CListener.h"
#include "server/CUserContext.h"
#include "server/ConnectionTestSupport.h"
#include "server/EventRows.h"
#include "server/IRepository.h"
#include "server/PolicyTable.h"
#include "support/LogonProof.h"
#include "support/PamTestService.h"
#include "support/TestCertificates.h"
#include "vcm/CByteBuffer.h"
#include "vcm/SystemUtils.h"
#include "vcm/EBaseException.h"
#include "vcm/RequestOwner.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ServerTables.h"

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
  // Opened, not yet connected: its descriptor is taken before a test limits the descriptors.
  explicit CSocketClient(const tcp::endpoint& endpoint) : m_socket(m_io), m_endpoint(endpoint) {
    m_socket.open(endpoint.protocol());
  }
  void Connect() { m_socket.connect(m_endpoint); }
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
  bool IsEndedByServer(int timeoutMs = kClientTimeoutMs) {
    pollfd polled{m_socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&polled, 1, timeoutMs) == 1 &&
           (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // Writes the bytes; false when the server ended the connection meanwhile.
  bool TryWrite(const Bytes& bytes) {
    std::error_code error;
    asio::write(m_socket, asio::buffer(bytes), error);
    return !error;
  }
  // True when the server ends the connection (within the time-out) without sending more.
  bool IsClosedByServer(int timeoutMs = kClientTimeoutMs) {
    if (!Readable(timeoutMs)) return false;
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
  bool Readable(int timeoutMs = kClientTimeoutMs) {
    pollfd polled{m_socket.native_handle(), POLLIN, 0};
    return ::poll(&polled, 1, timeoutMs) == 1;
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
  tcp::endpoint m_endpoint;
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

// Holds the worker that serves its request until the test lets all requests go, and counts the
// requests it began.
class CBlockingTarget : public CMsgTarget {
 public:
  explicit CBlockingTarget(CConnectBase* connection)
      : CMsgTarget(connection, ObjectKind::kIssueFieldEnum) {}
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override {
    std::unique_lock<std::mutex> lock(Lock);
    ++Began;
    Changed.notify_all();
    Changed.wait(lock, [] { return Released; });
    reply.WriteUInt8(0);
    SendReply(request, reply);
  }
  static void Reset() {
    std::lock_guard<std::mutex> guard(Lock);
    Began = 0;
    Released = false;
  }
  static void ReleaseAll() {
    std::lock_guard<std::mutex> guard(Lock);
    Released = true;
    Changed.notify_all();
  }
  static int GetBegan() {
    std::lock_guard<std::mutex> guard(Lock);
    return Began;
  }
  // Waits until `count` requests began; false after the listener test's wait.
  static bool WaitForBegan(int count);

 private:
  static inline std::mutex Lock;
  static inline std::condition_variable Changed;
  static inline int Began = 0;
  static inline bool Released = false;
};

bool CBlockingTarget::WaitForBegan(int count) {
  std::unique_lock<std::mutex> lock(Lock);
  return Changed.wait_for(lock, kListenerTestWait, [count] { return Began >= count; });
}

// Builds an answer of kAnswerPieces messages of kFloodBytes in one request, and notes the
// memory the listener counts for all connections right after (through Sample, set by the test).
class CBigAnswerTarget : public CMsgTarget {
 public:
  explicit CBigAnswerTarget(CConnectBase* connection)
      : CMsgTarget(connection, ObjectKind::kIssueActionEnum) {}
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override {
    for (std::size_t i = 0; i < kAnswerPieces; ++i) {
      VCM::CBuffer message;
      message.AppendText(std::string(kFloodBytes, 'a'));
      Send(kFloodMessage, message);
    }
    if (Sample) HeldWhileBuilt = Sample();
    SendReply(request, reply);
  }
  static constexpr std::size_t kAnswerPieces = 50;
  static inline std::function<std::int64_t()> Sample;
  static inline std::atomic<std::int64_t> HeldWhileBuilt{0};
};

// Refuses every request with status 4, as a target does for a user without the right, and
// notes the largest storage the connection's input took meanwhile.
class CRefusingTarget : public CMsgTarget {
 public:
  explicit CRefusingTarget(CConnectBase* connection)
      : CMsgTarget(connection, ObjectKind::kIssueStateEnum) {}
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override {
    const std::uint32_t capacity = GetConnection()->GetInputQueue().GetCapacity();
    if (capacity > LargestInput.load()) LargestInput = capacity;
    ++Refused;
    reply.WriteUInt8(4);
    SendReply(request, reply);
  }
  static inline std::atomic<std::uint32_t> LargestInput{0};
  static inline std::atomic<std::uint32_t> Refused{0};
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

// Asked anything, registers a custom action waiting for one answer and replies with its key,
// as a target that offers an action to listening clients does.
class CCustomActionTarget : public CMsgTarget {
 public:
  explicit CCustomActionTarget(CConnection& connection)
      : CMsgTarget(&connection, ObjectKind::kIssueFormEnum),
        m_application(connection.GetApplication()) {}
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override {
    reply.WriteUInt16(m_application.AddPendingCustomAction(this, 1, "Deploy"));
    SendReply(request, reply);
  }

 private:
  CApplication& m_application;
};

// A registered repository whose opening waits until the test releases it (as a long recovery
// does); Released opens at once.
class CHeldOpeningRepository : public IRepository {
 public:
  CHeldOpeningRepository(std::uint32_t id, std::string name, std::shared_future<void> released)
      : m_id(id), m_name(std::move(name)), m_released(std::move(released)) {}
  std::uint32_t GetId() const override { return m_id; }
  void SetId(std::uint32_t id) override { m_id = id; }
  std::string GetName() const override { return m_name; }
  bool IsOpen() const override { return m_open; }
  bool OpenDatabase() override {
    Entered = true;
    m_released.wait();
    return true;
  }
  bool Initialise(VDB::CTransaction*) override { return m_open = true; }
  void CreateDefaults(const TRepositoryDefaults&) override {}
  VDB::CDatabase* GetDatabase() const override { return nullptr; }
  void ReloadFileTypes() override {}
  std::atomic<bool> Entered{false};

 private:
  std::uint32_t m_id;
  std::string m_name;
  std::shared_future<void> m_released;
  std::atomic<bool> m_open{false};
};

// Message N asks for the repository of id N: {0} once it is open, {1} when there is none.
class CRepositoryLookupTarget : public CMsgTarget {
 public:
  explicit CRepositoryLookupTarget(CConnection& connection)
      : CMsgTarget(&connection, ObjectKind::kIssueTypeEnum),
        m_application(connection.GetApplication()) {}
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override {
    reply.WriteUInt8(m_application.FindRepositoryById(request.GetMessageId()) != nullptr ? 0 : 1);
    SendReply(request, reply);
  }

 private:
  CApplication& m_application;
};

// Keeps a transaction of the server database open from one request to the next, as a submit
// does: message 1 begins it (reply {0}, or {1} when it cannot begin), message 2 commits it,
// message 3 is a piece of the work, and message 5 a small look at it that draws kFloodBytes.
// Message 4 keeps a hold of the connection's without a transaction (many connections may keep
// one at once), which message 2 ends.
class CHoldingTarget : public CMsgTarget {
 public:
  explicit CHoldingTarget(CConnection& connection)
      : CMsgTarget(&connection, ObjectKind::kCustomActionEnum),
        m_application(connection.GetApplication()) {}
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override {
    std::uint8_t status = 0;
    try {
      if (request.GetMessageId() == 1) {
        m_transaction = std::make_unique<VDB::CTransaction>(*m_application.GetDatabase(), 1000);
      } else if (request.GetMessageId() == 3) {
        // A piece of the held work (a chunk of an upload): the transaction stays.
      } else if (request.GetMessageId() == 4) {
        m_hold = std::make_unique<VCM::COwnerHold>();
      } else if (request.GetMessageId() == 5) {
        VCM::CBuffer message;
        message.AppendText(std::string(kFloodBytes, 'h'));
        Send(kFloodMessage, message);
      } else {
        m_hold.reset();
        if (m_transaction) m_transaction->Commit();
        m_transaction.reset();
      }
    } catch (const EBaseException&) {
      status = 1;
    }
    reply.WriteUInt8(status);
    SendReply(request, reply);
  }

 private:
  CApplication& m_application;
  std::unique_ptr<VDB::CTransaction> m_transaction;
  std::unique_ptr<VCM::COwnerHold> m_hold;
};

// The descriptor limit that leaves the process exactly `free` more descriptors: a new one takes
// the lowest free number, which must lie below the limit.
rlim_t LimitLeavingDescriptors(int free) {
  int seen = 0;
  for (int number = 0;; ++number) {
    if (::fcntl(number, F_GETFD) == -1 && errno == EBADF && seen++ == free)
      return static_cast<rlim_t>(number);
  }
}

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
          if (kind == ObjectKind::kCustomActionEnum)
            return std::make_unique<CHoldingTarget>(connection);
          if (kind == ObjectKind::kIssueFormEnum)
            return std::make_unique<CCustomActionTarget>(connection);
          if (kind == ObjectKind::kIssueFieldEnum)
            return std::make_unique<CBlockingTarget>(&connection);
          if (kind == ObjectKind::kIssueActionEnum)
            return std::make_unique<CBigAnswerTarget>(&connection);
          if (kind == ObjectKind::kIssueStateEnum)
            return std::make_unique<CRefusingTarget>(&connection);
          if (kind == ObjectKind::kIssueTypeEnum)
            return std::make_unique<CRepositoryLookupTarget>(connection);
          return std::make_unique<CTestTarget>(&connection, kind);
        });
    ASSERT_TRUE(m_application->OnStart());
    AddBob();
    CBlockingTarget::Reset();
    m_listener = std::make_unique<CListener>(*m_application);
    m_listener->SetWorkerCount(2);
    ASSERT_TRUE(StartOnFreePort());
  }
  void TearDown() override {
    // Requests a test left blocked end, so that the stop can join the workers.
    CBlockingTarget::ReleaseAll();
    m_listener->Stop();
    EXPECT_EQ(m_application->GetConnectionCount(), 0);
    m_listener.reset();
  }

  // A port free on both families at the moment of asking; a few tries against a race. Each
  // listener made anew gets `prepare` too.
  bool StartOnFreePort(const std::function<void(CListener&)>& prepare = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      asio::io_context io;
      tcp::acceptor probe(io, tcp::endpoint(tcp::v6(), 0));
      m_port = probe.local_endpoint().port();
      probe.close();
      if (m_listener->Start(m_port)) return true;
      m_listener = std::make_unique<CListener>(*m_application);
      m_listener->SetWorkerCount(2);
      if (prepare) prepare(*m_listener);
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
    ListenAnew();
  }
  // Listens anew with `count` workers.
  void UseWorkers(unsigned count) {
    ListenAnew([count](CListener& listener) { listener.SetWorkerCount(count); });
  }
  // Stops the listener and listens with a new one (two workers), `prepare` applied to it before
  // its start: what a listener takes only before Start (workers, a TLS context) goes there.
  void ListenAnew(const std::function<void(CListener&)>& prepare = {}) {
    m_listener->Stop();
    m_listener = std::make_unique<CListener>(*m_application);
    m_listener->SetWorkerCount(2);
    if (prepare) prepare(*m_listener);
    ASSERT_TRUE(StartOnFreePort(prepare));
  }

  void AddBob() { m_bobId = AddUser("bob"); }
  // A user whose password is "s3cret", as bob's (one the server made, such as "admin", gets
  // that password); his id.
  std::uint32_t AddUser(const std::string& name) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName,
                         &transaction);
    VDB::TUserRecord user;
    user.UserName = name;
    const bool made = users.GetEqual(user, true);
    const CUserContext::Digest digest = CUserContext::ComputeDigest(name, "s3cret");
    user.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
    if (made)
      users.Update(user);
    else
      users.Add(user);
    users.Close();
    transaction.Commit();
    return user.ID;
  }
  // Gives the user a policy set of his own at the server level with the flag set or cleared.
  void SetOwnPolicy(std::uint32_t userId, std::uint16_t policy, bool on) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator sets(m_application->GetPolicySetTable(), 0, &transaction);
    VDB::TPolicySetRecord set;
    set.User = userId;
    set.Name = "own " + std::to_string(userId);
    const std::uint8_t value = on ? 1 : 0;
    set.PolicySet.AddProperty(policy, &value, 1);
    sets.Add(set);
    sets.Close();
    transaction.Commit();
    m_application->InvalidatePolicySets();
  }

  // Hello, message 9 and message 10 with the password proof; the code of message 2 (-1 when
  // message 9 was refused or nothing came).
  static int LogOnCode(CSocketClient& client, const std::string& user = "bob") {
    if (!SendLogon(client, user)) return -1;
    if (!client.ReadUntil(0, ConnectionMessage::kLogonCompleteReply)) return -1;
    return client.Last().Body().at(0);
  }
  // Hello, message 9 and message 10 with the password proof; true when messages 10 and 11 came.
  static bool LogOn(CSocketClient& client, const std::string& user = "bob") {
    if (!SendLogon(client, user)) return false;
    if (!client.ReadUntil(0, ConnectionMessage::kUserPolicies)) return false;
    for (const auto& frame : client.Frames())
      if (frame.Target == 0 && frame.Message == ConnectionMessage::kRepositoryList) return true;
    return false;
  }
  // Hello, message 9 and, once the salt came, message 10 with the password proof.
  // `after`: frames sent in the same write as message 10.
  static bool SendLogon(CSocketClient& client, const std::string& user = "bob",
                        const Bytes& after = {}) {
    Bytes hello(8, 0);
    hello.insert(hello.end(), {0x07, 0xD7, 0, 3, 0, 1, 0, 0, 0, 0});
    hello.insert(hello.end(), 20, 0);
    hello.insert(hello.end(), {0, 0});
    client.Send(0, ConnectionMessage::kHello, hello);
    VCM::CBuffer logon;
    logon.WriteString("ws1");
    logon.WriteString(user);
    logon.WriteUInt8(0);
    client.Send(0, ConnectionMessage::kPasswordLogon, BodyOfBuffer(logon));
    if (!client.ReadUntil(0, ConnectionMessage::kPasswordLogonReply)) return false;
    VCM::CBuffer reply = client.Last().AsBuffer();
    if (reply.ReadUInt8() != 0) return false;
    VCM::CByteBuffer salt;
    reply.ReadCompressedBytes(salt);
    Bytes proof = KORVAN::Test::MakeFrame(
        0, 0, ConnectionMessage::kLogonComplete,
        BodyOfBuffer(KORVAN::Test::LogonProofFields(user, "s3cret", salt)));
    proof.insert(proof.end(), after.begin(), after.end());
    return client.TryWrite(proof);
  }

  // Logs on, opens the target of the request and sends it message 0; the target, once its
  // reply came (0 when something failed).
  std::uint16_t LogOnAndAsk(CSocketClient& client, std::uint16_t request) {
    if (!LogOn(client)) return 0;
    const std::uint16_t target = OpenSlot(client, request);
    if (target == 0) return 0;
    client.Send(target, 0);
    return client.ReadUntil(target, 0x8000) ? target : 0;
  }
  // Opens the target that holds a transaction across requests and has it begin one; the target,
  // 0 when something failed.
  static std::uint16_t BeginHeldTransaction(CSocketClient& client) {
    const std::uint16_t target = OpenSlot(client, ConnectionMessage::kCustomActions);
    if (target == 0) return 0;
    client.Send(target, 1);
    if (!client.ReadUntil(target, 0x8001) || client.Last().Body() != Bytes{0}) return 0;
    return target;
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
  // The text of the last event with the code ("" when none came).
  std::string LastEventText(const std::string& code) {
    std::lock_guard<std::mutex> guard(m_eventLock);
    std::string text;
    for (const auto& event : m_events)
      if (event.Code == code) text = event.Text;
    return text;
  }
  int CountEvents(const std::string& code) {
    std::lock_guard<std::mutex> guard(m_eventLock);
    int seen = 0;
    for (const auto& event : m_events) seen += event.Code == code ? 1 : 0;
    return seen;
  }
  // Waits for a condition the workers bring about.
  template <typename Condition>
  static bool WaitUntil(Condition condition,
                        steady_clock::duration bound = kListenerTestWait) {
    const auto deadline = steady_clock::now() + bound;
    while (!condition()) {
      if (steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Moves the application's clock on by `step` at a time, letting the sessions check their
  // deadlines after each step, until the condition holds; false when it does not within a
  // bound. A deadline set while the clock moves is met by a later step.
  template <typename Condition>
  bool AdvanceUntil(std::int64_t step, Condition condition) {
    for (int i = 0; i < 50; ++i) {
      m_clock.Advance(step);
      m_listener->CheckDeadlines();
      if (WaitUntil(condition, std::chrono::milliseconds(400))) return true;
    }
    return false;
  }
  // The server closed the client's connection once the clock passed `step` and more.
  bool ClosedAfter(CSocketClient& client, std::int64_t step) {
    return AdvanceUntil(step, [&] { return client.IsClosedByServer(0); });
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
  std::uint32_t m_bobId = 0;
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
  // Reported once a minute per peer.
  EXPECT_TRUE(WaitForEvents("W0211", 1));
  EXPECT_EQ(CountEvents("W0211"), 1);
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
  const std::uint16_t target = LogOnAndAsk(client, ConnectionMessage::kIssueTemplates);
  ASSERT_NE(target, 0);
  m_clock.Advance(CDeadlineTarget::kDeadlineDelayMs);
  EXPECT_TRUE(client.ReadUntil(target, CDeadlineTarget::kWokenMessage));
}

// A custom action's result comes from another thread (the answer of a listening client, a
// plug-in): it reaches the waiting client at once, whatever that client does meanwhile.
TEST_F(ListenerTest, ACustomActionResultFromAnotherThreadReachesTheIdleClient) {
  CSocketClient client("127.0.0.1", m_port);
  const std::uint16_t target = LogOnAndAsk(client, ConnectionMessage::kIssueForms);
  ASSERT_NE(target, 0);
  const std::uint16_t key = client.Last().AsBuffer().ReadUInt16();
  std::thread([&] { m_application->CompletePendingCustomAction("done", key, true, false); })
      .join();
  ASSERT_TRUE(client.ReadUntil(0, ConnectionMessage::kCustomActionResult));
  VCM::CBuffer result = client.Last().AsBuffer();
  EXPECT_EQ(result.ReadString(), "done");
  EXPECT_EQ(result.ReadString(), "Deploy");
}

// Also while the account's other requests hold every worker it may have (as requests waiting
// for a repository's recovery do): the result is done work and waits for none of them.
TEST_F(ListenerTest, ACustomActionResultReachesItsClientWhileItsAccountsWorkersAreHeld) {
  ASSERT_EQ(m_listener->GetWorkersPerAccount(), 1u);
  CSocketClient client("127.0.0.1", m_port);
  const std::uint16_t target = LogOnAndAsk(client, ConnectionMessage::kIssueForms);
  ASSERT_NE(target, 0);
  const std::uint16_t key = client.Last().AsBuffer().ReadUInt16();
  CSocketClient holder("127.0.0.1", m_port);
  ASSERT_TRUE(LogOn(holder));
  const std::uint16_t holding = OpenSlot(holder, ConnectionMessage::kIssueFields);
  ASSERT_NE(holding, 0);
  holder.Send(holding, 1);
  ASSERT_TRUE(CBlockingTarget::WaitForBegan(1));

  std::thread([&] { m_application->CompletePendingCustomAction("done", key, true, false); })
      .join();
  ASSERT_TRUE(client.ReadUntil(0, ConnectionMessage::kCustomActionResult));
  EXPECT_EQ(client.Last().AsBuffer().ReadString(), "done");
  EXPECT_EQ(CBlockingTarget::GetBegan(), 1);
  CBlockingTarget::ReleaseAll();
  EXPECT_TRUE(holder.ReadUntil(holding, 0x8001));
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

// A stop that begins while a connection is being accepted, held at each step of the accept
// until the stop asked the sessions it knows to close and those ended: the accepted connection
// ends with the stop too. Its client stays connected, so a session the stop missed would keep
// the stop waiting for it.
TEST_F(ListenerTest, AStopDuringAnAcceptEndsThatConnection) {
  struct TOrder {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Accepting = false;
    bool StopClosedSessions = false;
  } order;
  for (const CListener::TStep held :
       {CListener::TStep::kAcceptJoining, CListener::TStep::kAcceptJoined}) {
    SCOPED_TRACE(held == CListener::TStep::kAcceptJoining ? "joining" : "joined");
    order.Accepting = false;
    order.StopClosedSessions = false;
    const auto prepare = [&](CListener& listener) {
      listener.SetStepHookForTesting([&, held](CListener::TStep step) {
        std::unique_lock<std::mutex> guard(order.Lock);
        if (step == CListener::TStep::kStopClosedSessions) {
          order.StopClosedSessions = true;
          order.Changed.notify_all();
          return;
        }
        if (step != held) return;
        order.Accepting = true;
        order.Changed.notify_all();
        order.Changed.wait_for(guard, kListenerTestWait, [&] { return order.StopClosedSessions; });
        guard.unlock();
        WaitUntil([&] { return m_listener->GetSessionCount() == 0; });
      });
    };
    ListenAnew(prepare);
    CSocketClient client("127.0.0.1", m_port);
    {
      std::unique_lock<std::mutex> guard(order.Lock);
      ASSERT_TRUE(order.Changed.wait_for(guard, kListenerTestWait, [&] { return order.Accepting; }));
    }
    std::future<void> stopped = std::async(std::launch::async, [&] { m_listener->Stop(); });
    const bool stoppedInTime = stopped.wait_for(kListenerTestWait) == std::future_status::ready;
    EXPECT_TRUE(stoppedInTime);
    if (stoppedInTime) {
      EXPECT_TRUE(client.IsEndedByServer());
    }
    // A missed session ends with its client, and the stop with it.
    client.Close();
    stopped.get();
    EXPECT_EQ(m_application->GetConnectionCount(), 0);
    EXPECT_EQ(m_listener->GetSessionCount(), 0u);
  }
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

  // A table full of sources answered within the window makes room for a new one: busy sources
  // do not keep a new client from being answered.
  std::size_t sources = 2;
  for (int host = 3; sources < Discovery::kSources; ++host, ++sources) {
    asio::ip::udp::socket other = client("127.0.0." + std::to_string(host));
    ASSERT_EQ(ask(other), 1u) << host;
  }
  asio::ip::udp::socket newcomer = client("127.0.1.1");
  EXPECT_EQ(ask(newcomer), 1u);
  EXPECT_EQ(ask(newcomer), 1u);

  // A window later every source is answered again.
  m_clock.Advance(Discovery::kWindowMilliseconds);
  EXPECT_EQ(ask(first), 1u);
  EXPECT_EQ(ask(newcomer), 1u);

  // However many sources a sender forges, the replies of one window to all of them together
  // are bounded.
  m_clock.Advance(Discovery::kWindowMilliseconds);
  std::size_t total = 0;
  for (int host = 0; host * Discovery::kRepliesPerWindow <= Discovery::kRepliesPerWindowTotal;
       ++host) {
    asio::ip::udp::socket forged = client("127.0.2." + std::to_string(host + 1));
    for (std::uint32_t i = 0; i < Discovery::kRepliesPerWindow; ++i) total += ask(forged);
  }
  EXPECT_EQ(total, Discovery::kRepliesPerWindowTotal);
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
  EXPECT_EQ(defaults.HoldTimeoutSeconds, 1800u);
  EXPECT_EQ(defaults.MaxUnsentOutputKB, 8192u);
  EXPECT_EQ(defaults.MaxPendingPerAddress, 64u);
  const std::string file = (m_temp / "limits.ini").string();
  ASSERT_TRUE(Platform::WriteSettingNumber(file, "Server", "HandshakeTimeout", 7));
  ASSERT_TRUE(Platform::WriteSettingNumber(file, "Server", "IdleTimeout", 0));
  ASSERT_TRUE(Platform::WriteSettingNumber(file, "Server", "HoldTimeout", 90));
  ASSERT_TRUE(Platform::WriteSettingNumber(file, "LocalMode", "MaxUnsentOutput", 9));
  ASSERT_TRUE(Platform::WriteSettingNumber(file, "Server", "MaxPendingConnectionsPerAddress", 5));
  m_application->LoadConnectionSettings(file);
  const TConnectionLimits limits = m_application->GetConnectionLimits();
  EXPECT_EQ(limits.HandshakeTimeoutSeconds, 7u);
  EXPECT_EQ(limits.IdleTimeoutSeconds, 120u);
  EXPECT_EQ(limits.HoldTimeoutSeconds, 90u);
  EXPECT_EQ(limits.MaxUnsentOutputKB, 8192u);
  EXPECT_EQ(limits.MaxPendingPerAddress, 5u);
}

TEST_F(ListenerTest, ConnectionsThatDoNotGreetOrLogOnInTimeAreClosed) {
  UseSettings({{"HandshakeTimeout", 10}, {"IdleTimeout", 20}});
  CSocketClient silent("127.0.0.1", m_port);
  CSocketClient halfFrame("::1", m_port);
  asio::write(halfFrame.Socket(), asio::buffer(Bytes{0x00, 0x20, 0, 0, 0}));
  CSocketClient greeted("127.0.0.1", m_port);
  greeted.Send(0, ConnectionMessage::kHello, Bytes(40, 0));
  CSocketClient loggedOn("127.0.0.1", m_port);
  ASSERT_TRUE(LogOn(loggedOn));
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 4; }));

  // Nothing is closed before its time.
  m_clock.Advance(10 * 1000 - 1);
  m_listener->CheckDeadlines();
  EXPECT_FALSE(silent.IsClosedByServer(200));
  // The handshake time-out ends those without a whole frame; the greeted one waits for the
  // logon time-out.
  EXPECT_TRUE(ClosedAfter(silent, 1));
  EXPECT_TRUE(halfFrame.IsClosedByServer());
  EXPECT_FALSE(greeted.IsClosedByServer(200));
  EXPECT_TRUE(ClosedAfter(greeted, 10 * 1000));
  // The logged-on one outlived both time-outs and is served as before.
  m_clock.Advance(60 * 60 * 1000);
  m_listener->CheckDeadlines();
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

// The refusals of a peer at its bound are reported once a minute, however often its pending
// connections come and go.
TEST_F(ListenerTest, RefusalsAtTheBoundAreReportedOnceAMinute) {
  UseSettings({{"MaxPendingConnectionsPerAddress", 1}});
  for (int round = 0; round < 5; ++round) {
    auto pending = std::make_unique<CSocketClient>("127.0.0.1", m_port);
    ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 1; }));
    CSocketClient refused("127.0.0.1", m_port);
    EXPECT_TRUE(refused.IsClosedByServer());
    pending.reset();
    ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 0; }));
  }
  EXPECT_EQ(CountEvents("W0211"), 1);
  m_clock.Advance(60 * 1000);
  CSocketClient pending("127.0.0.1", m_port);
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 1; }));
  CSocketClient refused("127.0.0.1", m_port);
  EXPECT_TRUE(refused.IsClosedByServer());
  EXPECT_TRUE(WaitForEvents("W0211", 2));
}

// The connections of one address are bounded, logged on or not; another address has its own.
TEST_F(ListenerTest, PeerAtTheBoundOfConnectionsIsRefusedLoggedOnOrNot) {
  UseSettings({{"MaxConnectionsPerAddress", 3}});
  std::vector<std::unique_ptr<CSocketClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<CSocketClient>("127.0.0.1", m_port));
    ASSERT_TRUE(LogOn(*clients.back()));
  }
  CSocketClient refused("127.0.0.1", m_port);
  EXPECT_TRUE(refused.IsClosedByServer());
  CSocketClient other("::1", m_port);
  EXPECT_TRUE(LogOn(other));
  // A connection that ends leaves the count.
  clients.front()->Close();
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 3; }));
  CSocketClient later("127.0.0.1", m_port);
  EXPECT_TRUE(LogOn(later));
}

// Reported once a minute per peer: a peer that sends such hellos again and again must not write
// the system log as often.
TEST_F(ListenerTest, TlsHelloToAServerWithoutCertificateIsClosedAtOnce) {
  for (int i = 0; i < 3; ++i) {
    CSocketClient client("127.0.0.1", m_port);
    // A TLS record header claiming 512 bytes of handshake, and the first of them.
    asio::write(client.Socket(), asio::buffer(Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00}));
    EXPECT_TRUE(client.IsClosedByServer());
  }
  ASSERT_TRUE(WaitForEvents("E0272", 1));
  EXPECT_EQ(CountEvents("E0272"), 1);
  std::string text;
  {
    std::lock_guard<std::mutex> guard(m_eventLock);
    text = TextOf("E0272");
  }
  EXPECT_EQ(text.rfind("Invalid SSL data received from client IP 127.0.0.1:", 0), 0u) << text;
  EXPECT_NE(text.find(" (TLS is not enabled on this server)."), std::string::npos) << text;
}

TEST_F(ListenerTest, PeerThatDoesNotReadIsNotReadEitherAndIsClosedAfterTheIdleTime) {
  UseSettings({{"MaxUnsentOutput", 256}, {"IdleTimeout", 20}});
  CSocketClient client("127.0.0.1", m_port, 4096);
  ASSERT_TRUE(LogOn(client));
  const std::uint16_t target = OpenSlot(client, ConnectionMessage::kScriptList);
  ASSERT_NE(target, 0);
  CFloodTarget::Answered = 0;
  // Each request is answered with kFloodBytes; the client never reads. Its requests are large,
  // so that one read of the server takes only a few; their answers (24 MB) are far more than
  // the sockets' buffers take (a few MB). The client writes until the server ends the
  // connection.
  constexpr std::uint32_t kRequests = 400;
  std::thread writer([&client, target] {
    const Bytes request = KORVAN::Test::MakeFrame(0, target, 1, Bytes(16000, 0));
    for (std::uint32_t written = 0; written < kRequests && client.TryWrite(request);) ++written;
  });
  EXPECT_TRUE(AdvanceUntil(5000, [&] { return client.IsEndedByServer(0); }));
  writer.join();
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

// A logged-on connection that holds a transaction across requests (as a submit does) and then
// falls silent is closed after the idle time-out, which gives the transaction back; one that
// holds nothing is never timed out.
TEST_F(ListenerTest, SilentConnectionThatHoldsATransactionIsClosedAfterTheIdleTime) {
  UseSettings({{"IdleTimeout", 20}});
  CSocketClient holder("127.0.0.1", m_port);
  CSocketClient waiter("127.0.0.1", m_port);
  CSocketClient idle("::1", m_port);
  for (CSocketClient* client : {&holder, &waiter, &idle}) ASSERT_TRUE(LogOn(*client));
  const std::uint16_t holding = OpenSlot(holder, ConnectionMessage::kCustomActions);
  const std::uint16_t waiting = OpenSlot(waiter, ConnectionMessage::kCustomActions);
  ASSERT_NE(holding, 0);
  ASSERT_NE(waiting, 0);
  holder.Send(holding, 1);
  ASSERT_TRUE(holder.ReadUntil(holding, 0x8001));
  ASSERT_EQ(holder.Last().Body(), Bytes{0});

  // The silence counts from the last whole request served.
  m_clock.Advance(20 * 1000 - 1);
  m_listener->CheckDeadlines();
  EXPECT_FALSE(holder.IsClosedByServer(200));
  EXPECT_TRUE(ClosedAfter(holder, 1000));
  // The transaction went with the connection: another one begins its own.
  waiter.Send(waiting, 1);
  ASSERT_TRUE(waiter.ReadUntil(waiting, 0x8001));
  EXPECT_EQ(waiter.Last().Body(), Bytes{0});
  waiter.Send(waiting, 2);
  ASSERT_TRUE(waiter.ReadUntil(waiting, 0x8002));
  EXPECT_EQ(waiter.Last().Body(), Bytes{0});
  // Holding nothing, silence is no fault.
  m_clock.Advance(60 * 60 * 1000);
  m_listener->CheckDeadlines();
  EXPECT_NE(OpenSlot(idle, ConnectionMessage::kConnectionList), 0);
  EXPECT_NE(OpenSlot(waiter, ConnectionMessage::kConnectionList), 0);
}

// Work held across requests goes on by whole requests: a peer that sends a byte of a frame that
// never ends now and then, each within the idle time-out, is closed the idle time-out after its
// last whole request, and the transaction goes with it.
TEST_F(ListenerTest, BytesOfAFrameThatNeverEndsDoNotKeepAHeldTransaction) {
  UseSettings({{"IdleTimeout", 20}});
  CSocketClient holder("127.0.0.1", m_port);
  CSocketClient waiter("::1", m_port);
  for (CSocketClient* client : {&holder, &waiter}) ASSERT_TRUE(LogOn(*client));
  ASSERT_NE(BeginHeldTransaction(holder), 0);
  const std::uint16_t waiting = OpenSlot(waiter, ConnectionMessage::kCustomActions);
  ASSERT_NE(waiting, 0);
  // A frame of 8 KB begun, then one byte of it every 19 s.
  ASSERT_TRUE(holder.TryWrite(Bytes{0x20, 0x00}));
  for (int i = 0; i < 3; ++i) {
    const std::int64_t held = m_listener->GetHeldBytes();
    if (!holder.TryWrite(Bytes{0})) break;
    // Mostly the byte is taken before the clock moves on (other changes of what the sessions
    // hold may hide it; the clock moves on all the same).
    WaitUntil([&] { return m_listener->GetHeldBytes() > held; }, std::chrono::seconds(1));
    m_clock.Advance(19 * 1000);
    m_listener->CheckDeadlines();
  }
  EXPECT_TRUE(holder.IsClosedByServer());
  // Its connection released, the transaction went with it.
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 1; }));
  waiter.Send(waiting, 1);
  ASSERT_TRUE(waiter.ReadUntil(waiting, 0x8001));
  EXPECT_EQ(waiter.Last().Body(), Bytes{0});
}

// Held work must go on at the least rate once the idle time-out has passed since it began: a
// small request now and then, each within the idle time-out, does not keep the transaction;
// an upload in chunks of 16 KB every 10 s (1.6 KB/s) goes on for as long as it takes.
TEST_F(ListenerTest, HeldTransactionLastsWhileItsWorkGoesOnAtTheLeastRate) {
  UseSettings({{"IdleTimeout", 20}});
  CSocketClient trickle("127.0.0.1", m_port);
  CSocketClient upload("::1", m_port);
  for (CSocketClient* client : {&trickle, &upload}) ASSERT_TRUE(LogOn(*client));
  const std::uint16_t trickling = BeginHeldTransaction(trickle);
  ASSERT_NE(trickling, 0);
  for (int i = 0; i < 4; ++i) {
    if (!trickle.TryWrite(KORVAN::Test::MakeFrame(0, trickling, 3, {})) ||
        !trickle.ReadUntil(trickling, 0x8003))
      break;
    m_clock.Advance(19 * 1000);
    m_listener->CheckDeadlines();
  }
  EXPECT_TRUE(trickle.IsClosedByServer());

  const std::uint16_t uploading = BeginHeldTransaction(upload);
  ASSERT_NE(uploading, 0);
  const Bytes chunk(16 * 1024, 0x5A);
  for (int i = 0; i < 60; ++i) {
    m_clock.Advance(10 * 1000);
    m_listener->CheckDeadlines();
    upload.Send(uploading, 3, chunk);
    ASSERT_TRUE(upload.ReadUntil(uploading, 0x8003)) << "chunk " << i;
  }
  upload.Send(uploading, 2);
  ASSERT_TRUE(upload.ReadUntil(uploading, 0x8002));
  EXPECT_EQ(upload.Last().Body(), Bytes{0});
}

// Answers are no progress of held work: a client that keeps asking, each request within the
// idle time-out, with small requests that draw large answers, is closed once the idle
// time-out has passed since the hold began, as if it had asked nothing; the event names the
// user, the peer and the cause; a transaction begun afterwards by another client commits.
TEST_F(ListenerTest, SmallRequestsThatDrawLargeAnswersDoNotKeepAHeldTransaction) {
  UseSettings({{"IdleTimeout", 20}});
  CSocketClient asker("127.0.0.1", m_port);
  CSocketClient waiter("::1", m_port);
  for (CSocketClient* client : {&asker, &waiter}) ASSERT_TRUE(LogOn(*client));
  const std::uint16_t asking = BeginHeldTransaction(asker);
  ASSERT_NE(asking, 0);
  int answered = 0;
  for (int i = 0; i < 8; ++i) {
    if (!asker.TryWrite(KORVAN::Test::MakeFrame(0, asking, 5, {})) ||
        !asker.ReadUntil(asking, 0x8005))
      break;
    ASSERT_EQ(asker.Last().Body(), Bytes{0});
    ++answered;
    asker.ForgetFrames();
    m_clock.Advance(10 * 1000);
    m_listener->CheckDeadlines();
  }
  EXPECT_TRUE(asker.IsClosedByServer());
  // Those at 0, 10 and 20 s were answered (the requests' few bytes buy a few ms beyond the idle
  // time-out); the one at 30 s found the connection closed.
  EXPECT_EQ(answered, 3);
  ASSERT_TRUE(WaitForEvents("E0662", 1));
  {
    std::lock_guard<std::mutex> guard(m_eventLock);
    const auto event = std::find_if(m_events.begin(), m_events.end(),
                                    [](const auto& e) { return e.Code == "E0662"; });
    EXPECT_NE(event->Text.find("user bob from 127.0.0.1"), std::string::npos) << event->Text;
  }
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 1; }));
  const std::uint16_t waiting = BeginHeldTransaction(waiter);
  ASSERT_NE(waiting, 0);
  waiter.Send(waiting, 2);
  ASSERT_TRUE(waiter.ReadUntil(waiting, 0x8002));
  EXPECT_EQ(waiter.Last().Body(), Bytes{0});
}

// A hold ends at HoldTimeout however fast its work goes on: an upload of 16 KB every 10 s
// (above the least rate) is closed when the hold has lasted 120 s, not a millisecond before,
// and another client's transaction then begins.
TEST_F(ListenerTest, HeldTransactionEndsAtTheHoldTimeoutWhateverItsRate) {
  UseSettings({{"IdleTimeout", 20}, {"HoldTimeout", 120}});
  CSocketClient upload("127.0.0.1", m_port);
  CSocketClient waiter("::1", m_port);
  for (CSocketClient* client : {&upload, &waiter}) ASSERT_TRUE(LogOn(*client));
  const std::uint16_t uploading = BeginHeldTransaction(upload);
  ASSERT_NE(uploading, 0);
  const std::uint16_t waiting = OpenSlot(waiter, ConnectionMessage::kCustomActions);
  ASSERT_NE(waiting, 0);
  const Bytes chunk(16 * 1024, 0x5A);
  for (int i = 0; i < 11; ++i) {
    m_clock.Advance(10 * 1000);
    m_listener->CheckDeadlines();
    upload.Send(uploading, 3, chunk);
    ASSERT_TRUE(upload.ReadUntil(uploading, 0x8003)) << "chunk " << i;
  }
  m_clock.Advance(10 * 1000 - 1);
  m_listener->CheckDeadlines();
  EXPECT_FALSE(upload.IsClosedByServer(200));
  EXPECT_EQ(CountEvents("E0662"), 0);
  EXPECT_TRUE(ClosedAfter(upload, 1));
  ASSERT_TRUE(WaitForEvents("E0662", 1));
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 1; }));
  waiter.Send(waiting, 1);
  ASSERT_TRUE(waiter.ReadUntil(waiting, 0x8001));
  EXPECT_EQ(waiter.Last().Body(), Bytes{0});
}

// Half of the descriptors beyond those open at the start, at least one.
TEST_F(ListenerTest, ConnectionBoundLeavesHalfOfTheFreeDescriptorsToFiles) {
  const struct {
    std::uint64_t Limit, Open;
    std::size_t Bound;
  } cases[] = {{1024, 30, 497}, {128, 40, 44}, {65536, 0, 32768}, {64, 63, 1}, {50, 80, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(CListener::DescriptorBound(c.Limit, c.Open), c.Bound) << c.Limit << " " << c.Open;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_LT(m_listener->GetConnectionBound(), limit.rlim_cur);
  UseSettings({{"MaxConnections", 3}});
  EXPECT_EQ(m_listener->GetConnectionBound(), 3u);
}

// At the bound of all connections, a new one takes the place of the oldest one not yet logged
// on: connections that never log on cannot keep honest logons out. Once all are logged on, a
// further connection is closed at once. bob is an administrator here, so that the places kept
// for administrators are his to take and every place of the bound can be logged on.
TEST_F(ListenerTest, AtTheBoundOfAllConnectionsTheOldestNotLoggedOnMakesRoom) {
  UseSettings({{"MaxConnections", 3}});
  SetOwnPolicy(m_bobId, Policy::kPolicyAdministration, true);
  std::vector<std::unique_ptr<CSocketClient>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<CSocketClient>("127.0.0.1", m_port));
    ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == silent.size(); }));
  }
  std::vector<std::unique_ptr<CSocketClient>> honest;
  for (std::size_t i = 0; i < 3; ++i) {
    honest.push_back(std::make_unique<CSocketClient>("::1", m_port));
    EXPECT_TRUE(LogOn(*honest.back())) << i;
    EXPECT_TRUE(silent[i]->IsClosedByServer()) << i;
    if (i + 1 < silent.size()) {
      EXPECT_FALSE(silent[i + 1]->IsClosedByServer(200)) << i;
    }
  }
  CSocketClient refused("127.0.0.1", m_port);
  EXPECT_TRUE(refused.IsClosedByServer());
  EXPECT_TRUE(WaitForEvents("W0211", 1));
  for (const auto& client : honest)
    EXPECT_NE(OpenSlot(*client, ConnectionMessage::kConnectionList), 0);
  // A connection that ends makes room.
  honest.front()->Close();
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 2; }));
  CSocketClient later("127.0.0.1", m_port);
  EXPECT_TRUE(LogOn(later));
}

// Out of descriptors, accepting closes the oldest connection not yet logged on, one at a time,
// and takes the waiting connection after a back-off; the failure is reported once. The limit
// leaves no descriptor free only once both earlier connections are in: the process's own threads
// take descriptors now and then (the C library reads the processor count from a file when a
// thread first allocates, the sanitizers probe memory through a pipe), so a limit counted to
// leave room for exactly two accepts could fail the second one.
TEST_F(ListenerTest, AcceptOutOfDescriptorsClosesTheOldestNotLoggedOnAndGoesOn) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), m_port);
  CSocketClient oldest(endpoint);
  CSocketClient second(endpoint);
  CSocketClient waiting(endpoint);
  // A connection the server has served and ended: the undefined-behaviour sanitizer has then met
  // the types of that path already and need not probe memory through a pipe while no descriptor
  // is free.
  {
    CSocketClient ended("127.0.0.1", m_port);
    ASSERT_TRUE(LogOn(ended));
    ended.Close();
    ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 0; }));
  }
  oldest.Connect();
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 1; }));
  second.Connect();
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 2; }));
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = LimitLeavingDescriptors(0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  waiting.Connect();
  const bool roomMade = oldest.IsClosedByServer() && WaitForEvents("E0144", 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  EXPECT_TRUE(roomMade);
  EXPECT_TRUE(LogOn(waiting));
  EXPECT_FALSE(second.IsClosedByServer(200));
  EXPECT_EQ(CountEvents("E0144"), 1);
}

// The logged-on connections of one account are bounded: a further logon gets the reason
// (message 13) and the refusal; once one of them ends, the account logs on again.
TEST_F(ListenerTest, LogonsOfAnAccountBeyondItsBoundAreRefused) {
  UseSettings({{"MaxConnectionsPerUser", 2}});
  auto first = std::make_unique<CSocketClient>("127.0.0.1", m_port);
  CSocketClient second("::1", m_port);
  ASSERT_TRUE(LogOn(*first));
  ASSERT_TRUE(LogOn(second));
  CSocketClient third("127.0.0.1", m_port);
  EXPECT_EQ(LogOnCode(third), 4);
  bool reason = false;
  for (const auto& frame : third.Frames()) {
    if (frame.Target == 0 && frame.Message == ConnectionMessage::kConnectRefused) {
      VCM::CBuffer body = frame.AsBuffer();
      EXPECT_EQ(body.ReadString(), "The account has as many connections as the server allows");
      reason = true;
    }
  }
  EXPECT_TRUE(reason);
  EXPECT_TRUE(WaitForEvents("W0211", 1));
  first.reset();
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 2; }));
  CSocketClient later("127.0.0.1", m_port);
  EXPECT_TRUE(LogOn(later));
}

// The last places of the bound of all connections are kept for administrators (here bob, who
// may administer the server's policies): a logon of an ordinary account that would take one is
// refused with the reason (message 13) and an event naming the peer, while the administrator
// logs on. Once logged-on connections take every place, a further one closes the ordinary
// account's connection that went on least lately and holds nothing across requests, never an
// administrator's, and the administrator logs on there too.
TEST_F(ListenerTest, TheLastConnectionsAreKeptForAdministrators) {
  UseSettings({{"MaxConnections", 6}, {"ReservedConnections", 2}});
  ASSERT_EQ(m_listener->GetReservedConnections(), 2u);
  // bob is an administrator through a policy set of his own; alice and carol hold Policy
  // Administration only through the default policy set, as every user does, which makes them
  // no administrators.
  SetOwnPolicy(m_bobId, Policy::kPolicyAdministration, true);
  for (const char* user : {"alice", "carol", "admin"}) AddUser(user);
  std::vector<std::unique_ptr<CSocketClient>> ordinary;
  for (const char* user : {"alice", "carol", "alice", "carol"}) {
    ordinary.push_back(std::make_unique<CSocketClient>("127.0.0.1", m_port));
    ASSERT_TRUE(LogOn(*ordinary.back(), user)) << user;
  }
  // The oldest holds a transaction across requests.
  ASSERT_NE(BeginHeldTransaction(*ordinary.front()), 0);
  {
    CSocketClient refused("::1", m_port);
    EXPECT_EQ(LogOnCode(refused, "carol"), 4);
    bool reason = false;
    for (const auto& frame : refused.Frames()) {
      if (frame.Target == 0 && frame.Message == ConnectionMessage::kConnectRefused) {
        VCM::CBuffer body = frame.AsBuffer();
        EXPECT_EQ(body.ReadString(), "The server keeps its last connections for administrators");
        reason = true;
      }
    }
    EXPECT_TRUE(reason);
    ASSERT_TRUE(WaitForEvents("W0211", 1));
    EXPECT_NE(LastEventText("W0211").find("[::1]"), std::string::npos);
    EXPECT_NE(LastEventText("W0211").find("administrators"), std::string::npos);
  }
  // The refused connection, not logged on, is the first to make room.
  std::vector<std::unique_ptr<CSocketClient>> administrators;
  // The server's default administrator "admin" is one whatever the policy sets say.
  for (const char* user : {"bob", "admin", "bob"}) {
    administrators.push_back(std::make_unique<CSocketClient>("127.0.0.1", m_port));
    EXPECT_TRUE(LogOn(*administrators.back(), user)) << administrators.size();
  }
  // The third took the place of the second ordinary connection; the first holds its work.
  EXPECT_TRUE(ordinary[1]->IsEndedByServer());
  for (const std::size_t kept : {std::size_t{0}, std::size_t{2}, std::size_t{3}})
    EXPECT_FALSE(ordinary[kept]->IsEndedByServer(200)) << kept;
  for (const auto& client : administrators) EXPECT_FALSE(client->IsEndedByServer(200));
  EXPECT_EQ(m_listener->GetSessionCount(), 6u);
}

// A connection that has not logged on gets little of the server's memory: its requests are
// read a few KB at a time and served only while a few KB of answers wait for it. Here a client
// sends 3000 requests for a salt at once; the answers are twice as many bytes.
TEST_F(ListenerTest, ConnectionNotLoggedOnHoldsLittleOutput) {
  CSocketClient client("127.0.0.1", m_port);
  const Bytes frame =
      KORVAN::Test::MakeFrame(0, 0, ConnectionMessage::kPasswordLogon, LogonBody("ws1", "bob"));
  constexpr std::size_t kRequests = 3000;
  Bytes batch;
  for (std::size_t i = 0; i < kRequests; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
  ASSERT_TRUE(client.TryWrite(batch));
  // Every request is answered.
  for (std::size_t answered = 0; answered < kRequests; ++answered)
    ASSERT_TRUE(client.ReadUntil(0, ConnectionMessage::kPasswordLogonReply)) << answered;
  EXPECT_LT(m_listener->GetPeakHeldBytes(), 24 * 1024);
}

// The memory all connections hold together is bounded: above the bound every connection gets
// the small bound of unsent output, so that clients that do not read cannot each hold the
// bound of one connection.
TEST_F(ListenerTest, MemoryOfAllConnectionsIsBounded) {
  UseSettings({{"MaxConnectionMemory", 1}});
  std::vector<std::unique_ptr<CSocketClient>> clients;
  std::vector<std::uint16_t> targets;
  for (const char* address : {"127.0.0.1", "::1"}) {
    clients.push_back(std::make_unique<CSocketClient>(address, m_port, 4096));
    ASSERT_TRUE(LogOn(*clients.back()));
    targets.push_back(OpenSlot(*clients.back(), ConnectionMessage::kScriptList));
    ASSERT_NE(targets.back(), 0);
  }
  // Each request is answered with kFloodBytes; 8 MB of answers per client, the bound of one
  // connection, and neither reads.
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    writers.emplace_back([&client = *clients[i], target = targets[i]] {
      const Bytes request = KORVAN::Test::MakeFrame(0, target, 1, Bytes(1000, 0));
      for (std::size_t n = 0; n < (8u << 20) / kFloodBytes && client.TryWrite(request); ++n) {
      }
    });
  }
  // Either both connections' input is held with more than the bound held for them (and then
  // for good: nobody reads), or far more than the bound is held.
  const bool held = WaitUntil([&] {
    return (m_listener->GetSessionsHoldingInput() == 2 &&
            m_listener->GetHeldBytes() > (1 << 20)) ||
           m_listener->GetPeakHeldBytes() > (4 << 20);
  });
  for (auto& client : clients) client->Socket().shutdown(tcp::socket::shutdown_both);
  for (std::thread& writer : writers) writer.join();
  EXPECT_TRUE(held);
  // The bound, and for each connection the answer to one request and what it read.
  EXPECT_LT(m_listener->GetPeakHeldBytes(), (1 << 20) + 2 * (kFloodBytes + 3 * 65536));
}

// While places are kept for administrators, an administrator's request takes a worker the
// logged-on connections' share keeps back: with four workers, three ordinary accounts' requests
// hold the three of that share, and bob's request (he may administer policies) is served at once
// instead of waiting behind theirs.
TEST_F(ListenerTest, AnAdministratorsRequestWaitsForNoOrdinaryAccountsWorkers) {
  UseWorkers(4);
  ASSERT_GT(m_listener->GetReservedConnections(), 0u);
  ASSERT_EQ(m_listener->GetWorkersForLoggedOn(), 3u);
  SetOwnPolicy(m_bobId, Policy::kPolicyAdministration, true);
  std::vector<std::pair<std::unique_ptr<CSocketClient>, std::uint16_t>> clients;
  for (const char* user : {"alice", "carol", "dave", "bob"}) {
    if (std::string(user) != "bob")
      SetOwnPolicy(AddUser(user), Policy::kPolicyAdministration, false);
    auto client = std::make_unique<CSocketClient>("127.0.0.1", m_port);
    ASSERT_TRUE(LogOn(*client, user)) << user;
    const std::uint16_t target = OpenSlot(*client, ConnectionMessage::kIssueFields);
    ASSERT_NE(target, 0) << user;
    clients.emplace_back(std::move(client), target);
  }
  for (std::size_t i = 0; i < 3; ++i) clients[i].first->Send(clients[i].second, 1);
  ASSERT_TRUE(CBlockingTarget::WaitForBegan(3));
  clients[3].first->Send(clients[3].second, 1);
  EXPECT_TRUE(CBlockingTarget::WaitForBegan(4));
  EXPECT_EQ(m_listener->GetWaitingSessions(), 0u);
  CBlockingTarget::ReleaseAll();
  for (auto& [client, target] : clients) EXPECT_TRUE(client->ReadUntil(target, 0x8001));
}

// The requests of one account take at most its share of the workers at once (a quarter of
// them), those of all logged-on users together leave a quarter to connections not yet logged
// on: with four workers, bob's second request waits while his first holds a worker, alice's
// and carol's go on, and a logon is answered while three workers are held; once they are let
// go, bob's second request is served too.
TEST_F(ListenerTest, AnAccountOccupiesItsShareOfTheWorkersAndLogonsFindOne) {
  UseWorkers(4);
  ASSERT_EQ(m_listener->GetWorkersPerAccount(), 1u);
  ASSERT_EQ(m_listener->GetWorkersForLoggedOn(), 3u);
  AddUser("alice");
  AddUser("carol");
  struct TClient {
    const char* User;
    std::unique_ptr<CSocketClient> Client;
    std::uint16_t Target = 0;
  };
  std::vector<TClient> clients;
  for (const char* user : {"bob", "bob", "alice", "carol"}) {
    TClient client{user, std::make_unique<CSocketClient>("127.0.0.1", m_port)};
    ASSERT_TRUE(LogOn(*client.Client, user)) << user;
    client.Target = OpenSlot(*client.Client, ConnectionMessage::kIssueFields);
    ASSERT_NE(client.Target, 0) << user;
    clients.push_back(std::move(client));
  }
  for (TClient& client : clients) client.Client->Send(client.Target, 1);
  ASSERT_TRUE(CBlockingTarget::WaitForBegan(3));
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetWaitingSessions() == 1; }));
  EXPECT_EQ(CBlockingTarget::GetBegan(), 3);

  CSocketClient later("::1", m_port);
  EXPECT_TRUE(LogOn(later, "bob"));
  EXPECT_EQ(CBlockingTarget::GetBegan(), 3);

  CBlockingTarget::ReleaseAll();
  for (TClient& client : clients)
    EXPECT_TRUE(client.Client->ReadUntil(client.Target, 0x8001)) << client.User;
  EXPECT_EQ(CBlockingTarget::GetBegan(), 4);
  EXPECT_EQ(m_listener->GetWaitingSessions(), 0u);
}

// Repositories 1 and 2 of an opening test: whatever the test's end, the held opening is let go
// and both leave the registry before they go.
struct TRegisteredOpenings {
  CApplication& Application;
  std::promise<void>& Release;
  bool Released = false;
  ~TRegisteredOpenings() {
    if (!Released) Release.set_value();
    while (Application.HasRunningOpenings()) std::this_thread::yield();
    for (std::uint32_t id : {1u, 2u}) Application.RemoveRepository(id);
  }
};

// A request that waits for a repository's opening (a long recovery) lends its place in the
// account's share: with one worker per account, the same account's request for another
// repository is served meanwhile, and the waiting one is answered once the opening ends.
TEST_F(ListenerTest, ARequestWaitingForAnOpeningLetsItsAccountsOtherRequestsGoOn) {
  UseWorkers(4);
  ASSERT_EQ(m_listener->GetWorkersPerAccount(), 1u);
  std::promise<void> release;
  std::promise<void> open;
  open.set_value();
  CHeldOpeningRepository slow(1, "slow", release.get_future().share());
  CHeldOpeningRepository quick(2, "quick", open.get_future().share());
  TRegisteredOpenings registered{*m_application, release};
  m_application->AddRepository(&slow);
  m_application->AddRepository(&quick);

  CSocketClient waiter("127.0.0.1", m_port);
  CSocketClient other("127.0.0.1", m_port);
  for (CSocketClient* client : {&waiter, &other}) ASSERT_TRUE(LogOn(*client));
  const std::uint16_t waiting = OpenSlot(waiter, ConnectionMessage::kIssueTypes);
  const std::uint16_t asking = OpenSlot(other, ConnectionMessage::kIssueTypes);
  ASSERT_NE(waiting, 0);
  ASSERT_NE(asking, 0);
  waiter.Send(waiting, 1);
  ASSERT_TRUE(WaitUntil([&] { return slow.Entered.load(); }));

  other.Send(asking, 2);
  const bool served = other.ReadUntil(asking, 0x8002);
  release.set_value();
  registered.Released = true;
  ASSERT_TRUE(served) << "the account's request for another repository waited for the opening";
  EXPECT_EQ(other.Last().Body(), Bytes{0});
  ASSERT_TRUE(waiter.ReadUntil(waiting, 0x8001));
  EXPECT_EQ(waiter.Last().Body(), Bytes{0});
}

// Requests for a repository whose opening takes long hold no worker while they wait: with one
// worker per account, three of bob's connections wait for "slow" to open, and meanwhile bob's
// request for another repository, alice's request and a logon are served; once the opening
// ended, each waiting request gets its view.
TEST_F(ListenerTest, RequestsWaitingForAnOpeningLeaveTheWorkersToOthers) {
  UseWorkers(4);
  ASSERT_EQ(m_listener->GetWorkersPerAccount(), 1u);
  AddUser("alice");
  std::promise<void> release;
  std::promise<void> open;
  open.set_value();
  CHeldOpeningRepository slow(1, "slow", release.get_future().share());
  CHeldOpeningRepository quick(2, "quick", open.get_future().share());
  TRegisteredOpenings registered{*m_application, release};
  m_application->AddRepository(&slow);
  m_application->AddRepository(&quick);
  const auto openRepository = [](CSocketClient& client, std::uint32_t id, const std::string& name) {
    VCM::CBuffer body;
    body.WriteUInt32(id);
    body.WriteString(name);
    client.Send(0, ConnectionMessage::kOpenRepository, BodyOfBuffer(body));
  };
  const auto opened = [](CSocketClient& client) {
    return client.ReadUntil(0, ConnectionMessage::kOpenRepository | 0x8000) &&
           client.Last().Body().at(0) == 0;
  };

  std::vector<std::unique_ptr<CSocketClient>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<CSocketClient>("127.0.0.1", m_port));
    ASSERT_TRUE(LogOn(*waiters.back()));
  }
  CSocketClient other("127.0.0.1", m_port);
  CSocketClient alice("127.0.0.1", m_port);
  ASSERT_TRUE(LogOn(other));
  ASSERT_TRUE(LogOn(alice, "alice"));
  for (auto& waiter : waiters) openRepository(*waiter, 1, "slow");
  ASSERT_TRUE(WaitUntil([&] { return m_application->CountOpeningWaits() >= 2; }));

  openRepository(other, 2, "quick");
  const bool served = opened(other);
  const bool aliceServed = OpenSlot(alice, ConnectionMessage::kIssueTypes) != 0;
  CSocketClient later("::1", m_port);
  const bool loggedOn = LogOn(later, "bob");
  release.set_value();
  registered.Released = true;
  EXPECT_TRUE(served) << "the account's request for another repository waited for the opening";
  EXPECT_TRUE(aliceServed);
  EXPECT_TRUE(loggedOn);
  for (auto& waiter : waiters) EXPECT_TRUE(opened(*waiter));
  EXPECT_EQ(m_application->CountOpeningWaits(), 0u);
}

// A connection that holds a transaction across its requests (as a submit does) is what others
// may be waiting for, here in the account's own workers: its next request takes a worker
// beyond the account's share, so that it can end the transaction they wait for.
TEST_F(ListenerTest, AConnectionHoldingATransactionIsServedBeyondItsAccountsShare) {
  UseWorkers(4);
  ASSERT_EQ(m_listener->GetWorkersPerAccount(), 1u);
  CSocketClient holder("127.0.0.1", m_port);
  CSocketClient blocker("127.0.0.1", m_port);
  for (CSocketClient* client : {&holder, &blocker}) ASSERT_TRUE(LogOn(*client));
  const std::uint16_t holding = OpenSlot(holder, ConnectionMessage::kCustomActions);
  const std::uint16_t blocking = OpenSlot(blocker, ConnectionMessage::kIssueFields);
  ASSERT_NE(holding, 0);
  ASSERT_NE(blocking, 0);
  holder.Send(holding, 1);
  ASSERT_TRUE(holder.ReadUntil(holding, 0x8001));
  ASSERT_EQ(holder.Last().Body(), Bytes{0});
  // The account's one worker is taken, and stays taken.
  blocker.Send(blocking, 1);
  ASSERT_TRUE(CBlockingTarget::WaitForBegan(1));

  holder.Send(holding, 2);
  EXPECT_TRUE(holder.ReadUntil(holding, 0x8002));
  EXPECT_EQ(holder.Last().Body(), Bytes{0});
  EXPECT_EQ(CBlockingTarget::GetBegan(), 1);
  CBlockingTarget::ReleaseAll();
  EXPECT_TRUE(blocker.ReadUntil(blocking, 0x8001));
}

// However much work one account holds across requests (as submits do), the next pass of each
// connection blocked (as on the next one's hold), they take a second share of the workers at
// most: with four workers, two of
// bob's four holders are served, another account's request and a logon are answered, and the
// other two holders are served once the first ones end.
TEST_F(ListenerTest, HeldWorkOfOneAccountLeavesOtherAccountsAndLogonsTheirWorkers) {
  UseWorkers(4);
  ASSERT_EQ(m_listener->GetWorkersPerAccount(), 1u);
  ASSERT_EQ(m_listener->GetWorkersForLoggedOn(), 3u);
  AddUser("alice");
  struct THolder {
    std::unique_ptr<CSocketClient> Client;
    std::uint16_t Blocking = 0;
  };
  std::vector<THolder> holders;
  for (int i = 0; i < 4; ++i) {
    THolder holder{std::make_unique<CSocketClient>("127.0.0.1", m_port)};
    ASSERT_TRUE(LogOn(*holder.Client));
    const std::uint16_t holding = OpenSlot(*holder.Client, ConnectionMessage::kCustomActions);
    ASSERT_NE(holding, 0);
    holder.Client->Send(holding, 4);
    ASSERT_TRUE(holder.Client->ReadUntil(holding, 0x8004));
    holder.Blocking = OpenSlot(*holder.Client, ConnectionMessage::kIssueFields);
    ASSERT_NE(holder.Blocking, 0);
    holders.push_back(std::move(holder));
  }
  for (THolder& holder : holders) holder.Client->Send(holder.Blocking, 1);
  ASSERT_TRUE(CBlockingTarget::WaitForBegan(2));
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetWaitingSessions() == 2; }))
      << "the held transactions of one account took every worker";

  CSocketClient other("127.0.0.1", m_port);
  ASSERT_TRUE(LogOn(other, "alice")) << "a logon found no worker";
  EXPECT_NE(OpenSlot(other, ConnectionMessage::kIssueTypes), 0)
      << "another account's request found no worker";
  CSocketClient later("::1", m_port);
  EXPECT_TRUE(LogOn(later, "bob"));
  EXPECT_EQ(CBlockingTarget::GetBegan(), 2);

  CBlockingTarget::ReleaseAll();
  for (THolder& holder : holders) EXPECT_TRUE(holder.Client->ReadUntil(holder.Blocking, 0x8001));
  EXPECT_EQ(CBlockingTarget::GetBegan(), 4);
}

// Requests sent right behind the logon, in the same write, wait for a worker of the account as
// any later one: the pass that logged the connection on serves none of them.
TEST_F(ListenerTest, RequestsSentWithTheLogonWaitForAWorkerOfTheAccount) {
  CSocketClient holder("127.0.0.1", m_port);
  ASSERT_TRUE(LogOn(holder));
  const std::uint16_t holding = OpenSlot(holder, ConnectionMessage::kIssueFields);
  ASSERT_NE(holding, 0);
  holder.Send(holding, 1);
  ASSERT_TRUE(CBlockingTarget::WaitForBegan(1));

  CSocketClient eager("127.0.0.1", m_port);
  ASSERT_TRUE(SendLogon(eager, "bob",
                        KORVAN::Test::MakeFrame(0, 0, ConnectionMessage::kConnectionList, {})));
  ASSERT_TRUE(eager.ReadUntil(0, ConnectionMessage::kUserPolicies));
  EXPECT_TRUE(WaitUntil([&] { return m_listener->GetWaitingSessions() == 1; }));
  CBlockingTarget::ReleaseAll();
  EXPECT_TRUE(holder.ReadUntil(holding, 0x8001));
  EXPECT_TRUE(eager.ReadUntil(0, ConnectionMessage::kConnectionList | 0x8000));
}

// A client that resets its connection while its requests wait (here for a worker its account's
// other connection holds) is ended at once: none of them is served.
TEST_F(ListenerTest, RequestsOfAConnectionResetWhileTheyWaitAreDropped) {
  ASSERT_EQ(m_listener->GetWorkersPerAccount(), 1u);
  CSocketClient holder("127.0.0.1", m_port);
  CSocketClient waiter("127.0.0.1", m_port);
  for (CSocketClient* client : {&holder, &waiter}) ASSERT_TRUE(LogOn(*client));
  const std::uint16_t holding = OpenSlot(holder, ConnectionMessage::kIssueFields);
  const std::uint16_t waiting = OpenSlot(waiter, ConnectionMessage::kIssueFields);
  ASSERT_NE(holding, 0);
  ASSERT_NE(waiting, 0);
  holder.Send(holding, 1);
  ASSERT_TRUE(CBlockingTarget::WaitForBegan(1));
  Bytes requests;
  for (int i = 0; i < 3; ++i) {
    const Bytes frame = KORVAN::Test::MakeFrame(0, waiting, 1, {});
    requests.insert(requests.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(waiter.TryWrite(requests));
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetWaitingSessions() == 1; }));

  // A reset, not an orderly close: the client does not wait for what it asked.
  waiter.Socket().set_option(asio::socket_base::linger(true, 0));
  waiter.Close();
  ASSERT_TRUE(WaitUntil([&] { return m_listener->GetSessionCount() == 1; }));
  EXPECT_EQ(m_listener->GetWaitingSessions(), 0u);
  CBlockingTarget::ReleaseAll();
  EXPECT_TRUE(holder.ReadUntil(holding, 0x8001));
  // The holder's worker is free again and nobody else asked for it.
  holder.Send(holding, 1);
  EXPECT_TRUE(holder.ReadUntil(holding, 0x8001));
  EXPECT_EQ(CBlockingTarget::GetBegan(), 2);
}

// An answer built in one request is counted in the memory of all connections while it is
// built, before the request ends: other connections serving requests meanwhile see it.
TEST_F(ListenerTest, AnswerIsCountedWhileItIsBuilt) {
  CSocketClient client("127.0.0.1", m_port);
  ASSERT_TRUE(LogOn(client));
  const std::uint16_t target = OpenSlot(client, ConnectionMessage::kIssueActions);
  ASSERT_NE(target, 0);
  CBigAnswerTarget::Sample = [listener = m_listener.get()] { return listener->GetHeldBytes(); };
  client.Send(target, 1);
  ASSERT_TRUE(client.ReadUntil(target, 0x8001));
  CBigAnswerTarget::Sample = nullptr;
  // All of it but the last step of the count (64 KB).
  EXPECT_GE(CBigAnswerTarget::HeldWhileBuilt.load(),
            static_cast<std::int64_t>((CBigAnswerTarget::kAnswerPieces - 2) * kFloodBytes));
}

// A client that streams long requests which are refused (as those of a user without the right)
// without reading the answers: the connection's input keeps the size of a few requests however
// much it streams, and an honest logon is answered meanwhile.
TEST_F(ListenerTest, StreamOfRefusedRequestsHoldsLittleInput) {
  CSocketClient client("127.0.0.1", m_port);
  ASSERT_TRUE(LogOn(client));
  const std::uint16_t target = OpenSlot(client, ConnectionMessage::kIssueStates);
  ASSERT_NE(target, 0);
  CRefusingTarget::LargestInput = 0;
  CRefusingTarget::Refused = 0;
  // 512 requests of 65,000 bytes (32 MB), written while the server reads them.
  constexpr std::uint32_t kRequests = 512;
  const Bytes request = KORVAN::Test::MakeFrame(0, target, 4, Bytes(65000 - 8, 'p'));
  std::thread writer([&] {
    for (std::uint32_t i = 0; i < kRequests && client.TryWrite(request); ++i) {
    }
  });
  CSocketClient honest("::1", m_port);
  EXPECT_TRUE(LogOn(honest));
  writer.join();
  ASSERT_TRUE(WaitUntil([&] { return CRefusingTarget::Refused.load() == kRequests; }));
  EXPECT_LE(CRefusingTarget::LargestInput.load(), 2 * VCM::CDataQueue::kInitialCapacity);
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
  // Listens anew with the context of the server certificate the settings name, given to the
  // listener before its start, as the server gives it: sessions read it without a lock.
  void ListenWithCertificate() {
    const std::shared_ptr<const Platform::CTlsContext> context =
        m_application->LoadServerCertificate();
    ListenAnew([context](CListener& listener) { listener.SetTlsContext(context); });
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
    if (c.Text != nullptr) {
      EXPECT_EQ(TextOf(c.Code), c.Text);
    }
  }
}

TEST_F(ListenerTlsTest, TlsClientsShareThePortWithPlainOnes) {
  Set("CertCommonName", "server.test");
  ListenWithCertificate();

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
  Set("HandshakeTimeout", "10");
  m_application->LoadConnectionSettings(m_settings);
  ListenWithCertificate();
  CSocketClient client("127.0.0.1", m_port);
  // The start of a client hello, and nothing more.
  asio::write(client.Socket(), asio::buffer(Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00}));
  EXPECT_FALSE(client.IsClosedByServer(200));
  EXPECT_TRUE(ClosedAfter(client, 10 * 1000));
}

// A TLS client that sends frames and collects the frames it receives; reads wait at most the
// time given.
class CTlsSocketClient {
 public:
  CTlsSocketClient(std::uint16_t port, const CTestCa& ca)
      : m_tls(std::make_shared<Platform::CTlsContext>(
            Platform::CTlsContext::Role::kClient,
            Platform::TTlsCredentials{"", "", ca.CertificatePem(), ""})),
        m_socket(m_io) {
    m_socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    while (!m_tls.Handshake()) {
      Flush();
      if (!Pump(kClientTimeoutMs)) throw std::runtime_error("no TLS handshake");
    }
    Flush();
  }
  void Send(std::uint16_t message, const Bytes& body) {
    const Bytes frame = KORVAN::Test::MakeFrame(0, 0, message, body);
    m_tls.Write(frame.data(), frame.size());
    Flush();
  }
  // The body of the first frame of the message that came; waits at most `timeoutMs`.
  std::optional<Bytes> Receive(std::uint16_t message, int timeoutMs) {
    for (;;) {
      for (const auto& frame : m_frames)
        if (frame.Target == 0 && frame.Message == message) return frame.Body();
      if (!Pump(timeoutMs)) return std::nullopt;
    }
  }

 private:
  void Flush() {
    const Bytes out = m_tls.TakeOutgoing();
    if (!out.empty()) asio::write(m_socket, asio::buffer(out));
  }
  bool Pump(int timeoutMs) {
    pollfd polled{m_socket.native_handle(), POLLIN, 0};
    if (::poll(&polled, 1, timeoutMs) != 1) return false;
    Bytes block(65536);
    std::error_code error;
    const std::size_t n = m_socket.read_some(asio::buffer(block), error);
    if (error || n == 0) return false;
    m_tls.PutIncoming(block.data(), n);
    if (m_tls.IsEstablished()) {
      const Bytes plain = m_tls.Read();
      m_plain.Write(plain.data(), static_cast<std::uint32_t>(plain.size()));
      for (auto& frame : m_reader.Read(m_plain)) m_frames.push_back(std::move(frame));
    }
    return true;
  }

  Platform::CTlsSession m_tls;
  asio::io_context m_io;
  tcp::socket m_socket;
  VCM::CDataQueue m_plain;
  KORVAN::Test::CFrameReader m_reader;
  std::vector<KORVAN::Test::TFrame> m_frames;
};

// A PAM check may take its time (a module that asks another machine): it runs away from the
// connection workers, so that it stalls only its own logon. Each network has one check at a
// time on the pool of checks: a further one from the same network is refused at once rather
// than queued for a thread. Here the checks wait at a gate that the test opens.
TEST_F(ListenerTlsTest, UnixPasswordChecksRunAsideOneAtATimePerNetwork) {
  Set("CertCommonName", "server.test");
  ListenWithCertificate();
  KORVAN::Test::CPamGate gate(m_temp.Path() / "pam-gate");
  KORVAN::Test::WritePamTestService(m_temp.Path(), "pw-ok", gate.Path());
  m_application->SetPamService(KORVAN::Test::kPamTestService, m_temp.Path().string());
  AddUnixLogonUser(*m_application, "ursula");
  auto unixLogon = [](const std::string& password) {
    VCM::CBuffer body;
    body.WriteString("ws1");
    body.WriteString("ursula");
    body.WriteString(password);
    body.WriteUInt8(0);
    return BodyOfBuffer(body);
  };
  ClearEvents();
  // Four checks from loopback at once: one waits at the gate, the others are refused at once.
  std::vector<std::unique_ptr<CTlsSocketClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<CTlsSocketClient>(m_port, m_ca));
    clients.back()->Send(ConnectionMessage::kUnixLogon, unixLogon("wrong"));
  }
  std::size_t waiting = clients.size();
  ASSERT_TRUE(WaitUntil([&] {
    std::size_t answered = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (clients[i]->Receive(ConnectionMessage::kUnixLogonReply, 0))
        ++answered;
      else
        waiting = i;
    }
    return answered == clients.size() - 1;
  }));
  // Refused at once is not the wrong password's answer (1): code 10, after the reason.
  for (std::size_t i = 0; i < clients.size(); ++i)
    if (i != waiting) {
      EXPECT_EQ(clients[i]->Receive(ConnectionMessage::kUnixLogonReply, 0), Bytes{10});
    }
  // The workers serve everybody else meanwhile.
  CSocketClient bob("127.0.0.1", m_port);
  EXPECT_TRUE(LogOn(bob));
  EXPECT_FALSE(clients[waiting]->Receive(ConnectionMessage::kUnixLogonReply, 0));

  gate.Open();
  EXPECT_EQ(clients[waiting]->Receive(ConnectionMessage::kUnixLogonReply, kClientTimeoutMs),
            Bytes{1});
  // The refusals at once checked nothing: two more failures lock the account (policy 28
  // gives three attempts), reported once, and the right password is not checked then.
  for (int i = 0; i < 2; ++i) {
    CTlsSocketClient again(m_port, m_ca);
    again.Send(ConnectionMessage::kUnixLogon, unixLogon("wrong"));
    EXPECT_EQ(again.Receive(ConnectionMessage::kUnixLogonReply, kClientTimeoutMs), Bytes{1});
  }
  EXPECT_TRUE(WaitForEvents("W0003", 1));
  CTlsSocketClient late(m_port, m_ca);
  late.Send(ConnectionMessage::kUnixLogon, unixLogon("pw-ok"));
  EXPECT_EQ(late.Receive(ConnectionMessage::kUnixLogonReply, kClientTimeoutMs), Bytes{10});
  EXPECT_EQ(CountEvents("W0003"), 1);
}

// A client of TLS 1.0 or 1.1 is refused with the protocol_version alert before the close, not
// by a close alone.
TEST_F(ListenerTlsTest, OldTlsVersionsGetTheProtocolVersionAlert) {
  Set("CertCommonName", "server.test");
  ListenWithCertificate();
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
  // Both failures came from one peer within the minute: reported once.
  EXPECT_TRUE(WaitForEvents("E0575", 1));
  EXPECT_EQ(CountEvents("E0575"), 1);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
