// CListener: listening sockets, accepts, workers, socket sessions and discovery on Asio.

#include "server/CListener.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>

#include "platform/TlsSession.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/CTLSChannel.h"
#include "server/EventRows.h"
#include "server/ServerTrace.h"
#include "vcm/CTrace.h"
#include "vcm/EBaseException.h"
#include "vcm/RequestOwner.h"
#include "vcm/SystemUtils.h"

namespace KORVAN::VSM {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr unsigned kMaxProcessors = 1999;
constexpr int kAcceptsPerSocket = 2;
constexpr auto kExhaustionBackOff = std::chrono::milliseconds(100);
constexpr std::size_t kReadSize = 65536;
constexpr std::uint8_t kTlsHandshakeRecord = 0x16;
constexpr char kWorkerThreadName[] = "Korvan Connection Worker";
constexpr char kNoTlsText[] = "TLS is not enabled on this server";
// Datagrams taken per call of AnswerDiscovery.
constexpr std::size_t kDiscoveryBatch = 64;

// Errors that mean the peer went away, not a failure worth an event.
bool IsOrderlyEnd(const std::error_code& error) {
  return error == asio::error::eof || error == asio::error::connection_reset ||
         error == asio::error::broken_pipe || error == asio::error::operation_aborted ||
         error == asio::error::bad_descriptor || error == asio::error::shut_down;
}

// Descriptor or buffer exhaustion: accepting again at once would fail again at once.
bool IsExhaustion(const std::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory ||
         error == std::error_code(ENFILE, asio::error::get_system_category());
}

// The IPv4 address the lists judge a peer by: an IPv4 peer's, or an IPv4-mapped IPv6 one's.
std::optional<VCM::CIPRangeList::Address> IPv4Of(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
  return std::nullopt;
}

// The key a peer's connections not yet logged on are counted under: its IPv4 address (an
// IPv4-mapped one's too), or the /64 network of an IPv6 address, which one host usually has to
// itself.
std::string PendingKey(const asio::ip::address& address) {
  if (const std::optional<VCM::CIPRangeList::Address> ipv4 = IPv4Of(address))
    return std::string(ipv4->begin(), ipv4->end());
  const asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  return std::string(bytes.begin(), bytes.begin() + 8);
}

// IPv6 switched off on this host is no failure of a loopback-only listener.
bool IsFamilyUnavailable(const std::error_code& error) {
  return error == asio::error::address_family_not_supported ||
         error == std::error_code(EADDRNOTAVAIL, asio::error::get_system_category());
}

std::string AddressText(const tcp::endpoint& peer) {
  const std::string host = peer.address().to_string();
  if (peer.address().is_v6()) return "[" + host + "]:" + std::to_string(peer.port());
  return host + ":" + std::to_string(peer.port());
}

}  // namespace

// ---- session --------------------------------------------------------------------------------

class CSocketSession : public IOutputSink, public std::enable_shared_from_this<CSocketSession> {
 public:
  CSocketSession(CListener& listener, tcp::socket socket, std::string pendingKey)
      : m_listener(listener),
        m_application(listener.GetApplication()),
        m_socket(std::move(socket)),
        m_strand(asio::make_strand(m_socket.get_executor())),
        m_deadlineTimer(m_strand),
        m_stallTimer(m_strand),
        m_logonHoldTimer(m_strand),
        m_targetTimer(m_strand),
        m_pendingKey(std::move(pendingKey)),
        m_maxUnsent(std::size_t{listener.GetLimits().MaxUnsentOutputKB} * 1024) {
    const auto now = std::chrono::steady_clock::now();
    m_handshakeDeadline = now + std::chrono::seconds(listener.GetLimits().HandshakeTimeoutSeconds);
    m_logonDeadline = now + std::chrono::seconds(listener.GetLimits().IdleTimeoutSeconds);
  }

  // Makes the connection and hands the session its first event on its strand.
  void Start(const std::optional<VCM::CIPRangeList::Address>& address, const std::string& text) {
    auto* connection = new CConnection(m_application, this, address, text);
    m_connectionId = connection->GetConnectionId();
    m_addressText = text;
    asio::post(m_strand, [self = shared_from_this()] {
      self->ArmDeadline(std::min(self->m_handshakeDeadline, self->m_logonDeadline));
      self->Serve([](CConnection& c) { c.FlushOutput(); });
      self->Continue();
    });
  }

  // From the stop: ends the connection whatever it is doing.
  void Close() {
    asio::post(m_strand, [self = shared_from_this()] {
      self->CloseSocket();
      self->Continue();
    });
  }

  // After the workers ended: releases the connection of a session that never finished.
  void FinishNow() { Finish(); }

  // The connection's output, taken while the session holds the connection.
  void OnOutputBlock(const std::uint8_t* bytes, std::uint32_t size) override {
    if (m_tls && m_tls->GetSession().IsEstablished()) {
      m_tls->GetSession().Write(bytes, size);
      const std::vector<std::uint8_t> sealed = m_tls->GetSession().TakeOutgoing();
      m_pending.insert(m_pending.end(), sealed.begin(), sealed.end());
      return;
    }
    m_pending.insert(m_pending.end(), bytes, bytes + size);
  }
  bool IsEncrypted() const override { return m_tls && m_tls->IsEstablished(); }
  const CTLSChannel* GetTLSChannel() const override { return m_tls.get(); }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Runs one pass on the connection under its lock. An exception that escapes the pass ends
  // this connection only.
  template <typename Pass>
  void Serve(Pass pass) {
    CConnection* connection = nullptr;
    if (!m_application.AcquireConnection(m_connectionId, connection)) {
      m_closing = true;
      return;
    }
    // Output served while no request runs (an idle target's next block) is the connection's
    // work too.
    const VCM::CRequestOwnerScope owner(connection->GetConnectionId());
    try {
      pass(*connection);
      if (connection->IsCloseRequested()) m_closing = true;
      Observe(*connection);
    } catch (const EBaseException& error) {
      Fail(*connection, error.GetMessageText());
    } catch (const std::exception& error) {
      Fail(*connection, error.what());
    }
    CConnection::ReleaseHandle(&connection);
  }

  // What a pass changed that the bounds look at: the first whole frame (the connection took
  // bytes out of its input), the logon, and the output still queued in the connection.
  void Observe(CConnection& connection) {
    if (!m_greeted && !m_tls && connection.GetInputQueue().GetUnreadCount() < m_plainBytesIn)
      m_greeted = true;
    if (!m_loggedOn && connection.IsLoggedOn()) {
      m_loggedOn = true;
      LeavePending();
      m_deadlineTimer.cancel();
    }
    m_queuedOutput = 0;
    for (const VCM::CDataQueue* queue = &connection.GetOutputQueue(); queue != nullptr;
         queue = queue->GetChainedQueue())
      m_queuedOutput += queue->GetUnreadCount();
    m_targetDeadline = connection.GetNextDeadline();
  }

  void Fail(CConnection& connection, const std::string& text) {
    m_application.ReportEvent(0, 0, 0, Event::E0145, text);
    connection.RequestClose();
    m_closing = true;
  }

  // What comes next after any event: a write when output waits, a read while open and the
  // output has room, the end once closing and nothing is in flight.
  void Continue() {
    if (!m_writeInFlight && !m_pending.empty() && m_socket.is_open()) {
      m_writing.swap(m_pending);
      m_pending.clear();
      m_writeInFlight = true;
      asio::async_write(m_socket, asio::buffer(m_writing),
                        asio::bind_executor(m_strand, [self = shared_from_this()](
                                                          std::error_code error, std::size_t) {
                          self->OnWritten(error);
                        }));
    }
    if (m_closing) {
      if (!m_writeInFlight && !m_readInFlight) Finish();
      return;
    }
    ArmTargetTimer();
    // A peer that does not read what it asked for gets nothing more read: the requests it sends
    // meanwhile wait in the socket, and the server holds no more than the bound (and the answers
    // to one read) for it.
    if (m_pending.size() + m_writing.size() + m_queuedOutput > m_maxUnsent) {
      HoldInput();
      return;
    }
    ReleaseInput();
    // While a refused logon holds the connection, what the peer sends meanwhile waits in the
    // socket, not in the connection's input queue.
    if (m_logonHoldArmed) return;
    if (!m_readInFlight) {
      m_readInFlight = true;
      m_socket.async_read_some(
          asio::buffer(m_readBuffer),
          asio::bind_executor(m_strand,
                              [self = shared_from_this()](std::error_code error, std::size_t n) {
                                self->OnRead(error, n);
                              }));
    }
  }

  // Input held: the stall timer runs for the idle time-out; the output draining below the bound
  // stops it (ReleaseInput), and a stall of the whole time ends the connection.
  void HoldInput() {
    if (m_inputHeld) return;
    m_inputHeld = true;
    const std::uint32_t generation = ++m_holdGeneration;
    m_stallTimer.expires_after(std::chrono::seconds(m_listener.GetLimits().IdleTimeoutSeconds));
    m_stallTimer.async_wait([self = shared_from_this(), generation](std::error_code error) {
      // A hold released and taken again arms a new generation; this one is over.
      if (error || generation != self->m_holdGeneration || !self->m_inputHeld || self->m_closing)
        return;
      self->Expire("its output was not read");
    });
  }

  void ReleaseInput() {
    if (!m_inputHeld) return;
    m_inputHeld = false;
    m_stallTimer.cancel();
  }

  // A target's deadline (CConnectBase::SetDeadline, on the application's clock): one timer
  // armed for the earliest; when it fires, the targets due are woken under the connection's
  // lock whatever the peer does meanwhile, and what they send goes out.
  void ArmTargetTimer() {
    if (m_targetDeadline == m_armedTargetDeadline) return;
    m_armedTargetDeadline = m_targetDeadline;
    // A deadline changed or gone ends the wait armed for the old one.
    const std::uint32_t generation = ++m_targetGeneration;
    if (!m_targetDeadline) {
      m_targetTimer.cancel();
      return;
    }
    const std::int64_t delay =
        std::max<std::int64_t>(0, *m_targetDeadline - m_application.GetClock().MonotonicMilliseconds());
    m_targetTimer.expires_after(std::chrono::milliseconds(delay));
    m_targetTimer.async_wait(asio::bind_executor(
        m_strand, [self = shared_from_this(), generation](std::error_code error) {
          if (error || generation != self->m_targetGeneration || self->m_closing) return;
          self->m_armedTargetDeadline.reset();
          self->Serve([&self](CConnection& connection) {
            connection.ServeDeadlines(self->m_application.GetClock().MonotonicMilliseconds());
            if (!self->m_writeInFlight) connection.FlushOutput();
          });
          self->Continue();
        }));
  }

  // One timer serves the handshake time-out and the logon time-out: it fires at the earlier
  // deadline still to be met, and again at the logon deadline after a first frame came.
  void ArmDeadline(TimePoint at) {
    m_deadlineTimer.expires_at(at);
    m_deadlineTimer.async_wait(
        [self = shared_from_this()](std::error_code error) { self->OnDeadline(error); });
  }

  void OnDeadline(const std::error_code& error) {
    if (error || m_closing || m_loggedOn) return;
    const TimePoint now = std::chrono::steady_clock::now();
    if (!m_greeted && now >= m_handshakeDeadline) return Expire("no frame or TLS handshake came");
    if (now >= m_logonDeadline) return Expire("it did not log on");
    ArmDeadline(m_greeted ? m_logonDeadline : std::min(m_handshakeDeadline, m_logonDeadline));
  }

  void Expire(const char* reason) {
    kServerTrace.Printf("Connection from %s closed: %s in time\n", m_addressText.c_str(), reason);
    CloseSocket();
    Continue();
  }

  void OnRead(const std::error_code& error, std::size_t n) {
    m_readInFlight = false;
    if (error) {
      if (!IsOrderlyEnd(error) && !m_closing)
        m_application.ReportEvent(0, 0, 0, Event::E0314, error.message());
      CloseSocket();
      Continue();
      return;
    }
    std::int64_t hold = 0;
    Serve([&](CConnection& connection) {
      Receive(connection, m_readBuffer.data(), n);
      connection.ProcessInput();
      if (!m_writeInFlight) connection.FlushOutput();
      hold = connection.GetInputHoldMs();
    });
    WaitOutHold(hold);
    Continue();
  }

  // A refused logon holds the connection's input for a while: the requests that came meanwhile
  // are served once it has passed.
  void WaitOutHold(std::int64_t holdMs) {
    if (holdMs <= 0 || m_logonHoldArmed || m_closing) return;
    m_logonHoldArmed = true;
    m_logonHoldTimer.expires_after(std::chrono::milliseconds(holdMs));
    m_logonHoldTimer.async_wait(
        asio::bind_executor(m_strand, [self = shared_from_this()](std::error_code error) {
          self->m_logonHoldArmed = false;
          if (!error && !self->m_closing) {
            std::int64_t again = 0;
            self->Serve([&](CConnection& connection) {
              connection.ProcessInput();
              if (!self->m_writeInFlight) connection.FlushOutput();
              again = connection.GetInputHoldMs();
            });
            self->WaitOutHold(again);
          }
          self->Continue();
        }));
  }

  // The bytes as the connection takes them: plain, or through the TLS channel once the first
  // byte asked for one.
  void Receive(CConnection& connection, const std::uint8_t* bytes, std::size_t n) {
    if (!m_firstByteSeen && n > 0) {
      m_firstByteSeen = true;
      if (bytes[0] == kTlsHandshakeRecord) {
        // A TLS client on a server without a certificate: its hello is no frame, and waiting for
        // the length its first bytes would claim only keeps the connection open.
        if (!m_listener.GetTlsContext()) {
          m_application.ReportEvent(0, 0, 0, Event::E0272, connection.GetAddressText(), kNoTlsText);
          connection.RequestClose();
          return;
        }
        m_tls = std::make_unique<CTLSChannel>(m_listener.GetTlsContext());
      }
    }
    if (!m_tls) {
      m_plainBytesIn += n;
      connection.ReceiveBytes(bytes, static_cast<std::uint32_t>(n));
      return;
    }
    try {
      Platform::CTlsSession& session = m_tls->GetSession();
      session.PutIncoming(bytes, n);
      if (!session.IsEstablished()) {
        session.Handshake();
        const std::vector<std::uint8_t> reply = session.TakeOutgoing();
        m_pending.insert(m_pending.end(), reply.begin(), reply.end());
        if (!session.IsEstablished()) return;
        m_greeted = true;
      }
      const std::vector<std::uint8_t> plain = session.Read();
      const std::vector<std::uint8_t> alerts = session.TakeOutgoing();
      m_pending.insert(m_pending.end(), alerts.begin(), alerts.end());
      if (!plain.empty())
        connection.ReceiveBytes(plain.data(), static_cast<std::uint32_t>(plain.size()));
    } catch (const Platform::ETlsError& failure) {
      // The alert of the failure (protocol_version for a client of TLS 1.0 or 1.1) goes out
      // before the close, so that the client learns why.
      const std::vector<std::uint8_t> alert = m_tls->GetSession().TakeOutgoing();
      m_pending.insert(m_pending.end(), alert.begin(), alert.end());
      m_application.ReportEvent(0, 0, 0, Event::E0575, failure.what());
      connection.RequestClose();
    }
  }

  void OnWritten(const std::error_code& error) {
    m_writeInFlight = false;
    m_writing.clear();
    if (error) {
      if (!IsOrderlyEnd(error) && !m_closing)
        m_application.ReportEvent(0, 0, 0, Event::E0315, error.message());
      m_closing = true;
      m_pending.clear();
      CloseSocket();
      Continue();
      return;
    }
    // The written bytes made room: the idle target may go on.
    if (m_pending.empty() && !m_closing)
      Serve([](CConnection& connection) { connection.FlushOutput(); });
    Continue();
  }

  void CloseSocket() {
    m_closing = true;
    std::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
  }

  void LeavePending() {
    if (m_pendingLeft) return;
    m_pendingLeft = true;
    m_listener.LeavePending(m_pendingKey);
  }

  void Finish() {
    if (m_finished) return;
    m_finished = true;
    m_logonHoldTimer.cancel();
    CloseSocket();
    // The timers hold the session: they must not keep it (or the workers) waiting.
    m_deadlineTimer.cancel();
    m_stallTimer.cancel();
    m_targetTimer.cancel();
    LeavePending();
    CConnection* connection = nullptr;
    // The registry's reference and ours: the connection goes.
    if (m_application.AcquireConnection(m_connectionId, connection))
      CConnection::ReleaseHandleAndRegistry(&connection);
    m_listener.RemoveSession(this);
  }

  CListener& m_listener;
  CApplication& m_application;
  tcp::socket m_socket;
  asio::strand<tcp::socket::executor_type> m_strand;
  // Their handlers run on the strand.
  asio::steady_timer m_deadlineTimer;
  asio::steady_timer m_stallTimer;
  asio::steady_timer m_logonHoldTimer;
  asio::steady_timer m_targetTimer;
  const std::string m_pendingKey;
  const std::size_t m_maxUnsent;
  TimePoint m_handshakeDeadline;
  TimePoint m_logonDeadline;
  std::string m_addressText;
  std::uint32_t m_connectionId = 0;
  std::array<std::uint8_t, kReadSize> m_readBuffer{};
  std::vector<std::uint8_t> m_pending;
  std::vector<std::uint8_t> m_writing;
  // Output the connection still queues (after the last pass), not yet handed to the session.
  std::size_t m_queuedOutput = 0;
  // Bytes handed to the connection unencrypted, while no frame has come yet.
  std::uint64_t m_plainBytesIn = 0;
  std::unique_ptr<CTLSChannel> m_tls;
  std::uint32_t m_holdGeneration = 0;
  // The earliest deadline of the connection's targets after the last pass, the one the target
  // timer waits for, and the generation of that wait.
  std::optional<std::int64_t> m_targetDeadline;
  std::optional<std::int64_t> m_armedTargetDeadline;
  std::uint32_t m_targetGeneration = 0;
  bool m_logonHoldArmed = false;
  bool m_firstByteSeen = false;
  bool m_greeted = false;
  bool m_loggedOn = false;
  bool m_pendingLeft = false;
  bool m_inputHeld = false;
  bool m_readInFlight = false;
  bool m_writeInFlight = false;
  bool m_closing = false;
  bool m_finished = false;
};

// ---- listener -------------------------------------------------------------------------------

struct CListener::TImpl {
  explicit TImpl(CListener& owner)
      : Owner(owner), Work(asio::make_work_guard(Io)), AcceptStrand(asio::make_strand(Io)) {}

  void Arm(std::size_t index) {
    if (Owner.m_stopping) return;
    Acceptors[index]->async_accept(
        asio::bind_executor(AcceptStrand, [this, index](std::error_code error, tcp::socket peer) {
          OnAccepted(index, error, std::move(peer));
        }));
  }

  void OnAccepted(std::size_t index, const std::error_code& error, tcp::socket peer) {
    if (Owner.m_stopping || error == asio::error::operation_aborted) return;
    if (error) {
      if (IsExhaustion(error)) {
        // Give the system a moment to free descriptors, then accept again.
        auto timer = std::make_shared<asio::steady_timer>(Io, kExhaustionBackOff);
        timer->async_wait(asio::bind_executor(
            AcceptStrand, [this, index, timer](std::error_code) { Arm(index); }));
        return;
      }
      Owner.m_application.ReportEvent(0, 0, 0, Event::E0144, error.message());
      Arm(index);
      return;
    }
    try {
      AcceptConnection(std::move(peer));
    } catch (const EBaseException& failure) {
      Owner.m_application.ReportEvent(0, 0, 0, Event::E0145, failure.GetMessageText());
    }
    Arm(index);
  }

  void AcceptConnection(tcp::socket peer) {
    std::error_code error;
    const tcp::endpoint remote = peer.remote_endpoint(error);
    std::string text;
    if (error) {
      Owner.m_application.ReportEvent(0, 0, 0, Event::W0528, std::to_string(error.value()));
      return;
    }
    text = AddressText(remote);
    kServerTrace.Printf("WSAAddressToString returned %s\n", text.c_str());

    const std::optional<VCM::CIPRangeList::Address> ipv4 = IPv4Of(remote.address());
    const VCM::CIPRangeList& deny = Owner.m_application.GetDenyList();
    const VCM::CIPRangeList& allow = Owner.m_application.GetAllowList();
    // An empty deny list refuses nobody, an empty allow list admits everybody; a peer with no
    // IPv4 address lies in no list.
    const bool refused =
        ipv4 ? deny.Contains(*ipv4, false) || !allow.Contains(*ipv4, true) : allow.GetCount() > 0;
    if (refused) {
      Owner.m_application.ReportEvent(0, 0, 0, Event::W0211, text);
      peer.close(error);
      return;
    }
    // Connections that have not logged on yet cost the server without anyone having shown who
    // they are: one peer gets only so many.
    const std::string key = PendingKey(remote.address());
    bool report = false;
    if (!Owner.AdmitPending(key, report)) {
      if (report) Owner.m_application.ReportEvent(0, 0, 0, Event::W0211, text);
      peer.close(error);
      return;
    }
    if (ipv4) RaiseBuffers(peer);
    auto session = std::make_shared<CSocketSession>(Owner, std::move(peer), key);
    {
      std::lock_guard<std::mutex> guard(Owner.m_sessionsLock);
      Owner.m_sessions.insert(session);
    }
    try {
      session->Start(ipv4, text);
    } catch (...) {
      Owner.RemoveSession(session.get());
      Owner.LeavePending(key);
      throw;
    }
  }

  // Socket buffers are only raised to the preferred sizes, never lowered.
  void RaiseBuffers(tcp::socket& peer) {
    std::error_code error;
    asio::socket_base::receive_buffer_size receive;
    asio::socket_base::send_buffer_size send;
    const int wantReceive = static_cast<int>(Owner.m_application.GetPreferredReadBuffer() * 1024);
    const int wantSend = static_cast<int>(Owner.m_application.GetPreferredWriteBuffer() * 1024);
    peer.get_option(receive, error);
    if (!error && receive.value() < wantReceive)
      peer.set_option(asio::socket_base::receive_buffer_size(wantReceive), error);
    peer.get_option(send, error);
    if (!error && send.value() < wantSend)
      peer.set_option(asio::socket_base::send_buffer_size(wantSend), error);
  }

  // Whether a discovery reply may go to the source; counts it when it may.
  bool AllowDiscoveryReply(std::uint32_t source, std::int64_t now) {
    TDiscoverySource* free = nullptr;
    for (TDiscoverySource& entry : Sources) {
      const bool expired = now - entry.WindowStart >= Discovery::kWindowMilliseconds;
      if (entry.Replies > 0 && entry.Address == source) {
        if (expired) {
          entry.WindowStart = now;
          entry.Replies = 0;
        }
        if (entry.Replies >= Discovery::kRepliesPerWindow) return false;
        ++entry.Replies;
        return true;
      }
      if (free == nullptr && (entry.Replies == 0 || expired)) free = &entry;
    }
    if (free == nullptr) return false;
    *free = TDiscoverySource{source, now, 1};
    return true;
  }

  CListener& Owner;
  asio::io_context Io;
  asio::executor_work_guard<asio::io_context::executor_type> Work;
  asio::strand<asio::io_context::executor_type> AcceptStrand;
  std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
  std::unique_ptr<udp::socket> DiscoverySocket;
  std::uint16_t Port = 0;
  // The sources answered lately (an entry without replies is free); only the run loop's thread
  // answers discovery.
  struct TDiscoverySource {
    std::uint32_t Address = 0;
    std::int64_t WindowStart = 0;
    std::uint32_t Replies = 0;
  };
  std::array<TDiscoverySource, Discovery::kSources> Sources{};
};

unsigned CListener::DefaultWorkerCount(unsigned processors) {
  if (processors == 0 || processors > kMaxProcessors) return 1;
  return 2 * processors + 2;
}

CListener::CListener(CApplication& application)
    : m_application(application),
      m_impl(std::make_unique<TImpl>(*this)),
      m_workerCount(DefaultWorkerCount(std::thread::hardware_concurrency())) {}

CListener::~CListener() { Stop(); }

bool CListener::Start(std::uint16_t port) {
  m_impl->Port = port;
  m_limits = m_application.GetConnectionLimits();
  std::error_code error;
  std::vector<tcp::endpoint> endpoints;
  if (m_loopbackOnly) {
    endpoints = {tcp::endpoint(asio::ip::address_v4::loopback(), port),
                 tcp::endpoint(asio::ip::address_v6::loopback(), port)};
  } else {
    tcp::resolver resolver(m_impl->Io);
    const auto results = resolver.resolve(
        "", std::to_string(port),
        tcp::resolver::passive | tcp::resolver::numeric_service | tcp::resolver::address_configured,
        error);
    if (error) return false;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  for (tcp::endpoint endpoint : endpoints) {
    // Port 0: every address takes the port the kernel chose for the first.
    if (endpoint.port() == 0) endpoint.port(m_boundPort);
    auto acceptor = std::make_unique<tcp::acceptor>(m_impl->Io);
    acceptor->open(endpoint.protocol(), error);
    // An IPv6 socket takes IPv6 only, so that the IPv4 socket of the same port can exist.
    if (!error && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error && m_loopbackOnly && endpoint.address().is_v6() && IsFamilyUnavailable(error))
      continue;
    if (error) {
      m_application.ReportEvent(0, 0, 0, Event::E0159, error.message());
      return false;
    }
    if (m_boundPort == 0) m_boundPort = acceptor->local_endpoint(error).port();
    m_impl->Acceptors.push_back(std::move(acceptor));
  }
  if (m_impl->Acceptors.empty()) return false;
  for (std::size_t i = 0; i < m_impl->Acceptors.size(); ++i) {
    for (int slot = 0; slot < kAcceptsPerSocket; ++slot) m_impl->Arm(i);
  }
  for (unsigned i = 0; i < m_workerCount; ++i) {
    m_workers.emplace_back([this] {
      VCM::SetThreadName(kWorkerThreadName);
      // A pass that throws ends neither the worker nor the others.
      for (;;) {
        try {
          m_impl->Io.run();
          return;
        } catch (const EBaseException& failure) {
          m_application.ReportEvent(0, 0, 0, Event::E0145, failure.GetMessageText());
        } catch (const std::exception& failure) {
          m_application.ReportEvent(0, 0, 0, Event::E0145, failure.what());
        }
      }
    });
  }
  return true;
}

int CListener::StartDiscovery(std::uint16_t port) {
  std::error_code error;
  auto socket = std::make_unique<udp::socket>(m_impl->Io);
  socket->open(udp::v4(), error);
  if (error) {
    m_application.ReportEvent(0, 0, 0, Event::E0161, error.message());
    return -1;
  }
  socket->set_option(udp::socket::reuse_address(true), error);
  socket->set_option(asio::socket_base::broadcast(true), error);
  socket->bind(udp::endpoint(udp::v4(), port), error);
  if (error) return -1;
  socket->non_blocking(true, error);
  m_impl->DiscoverySocket = std::move(socket);
  return m_impl->DiscoverySocket->native_handle();
}

std::size_t CListener::AnswerDiscovery() {
  if (!m_impl->DiscoverySocket) return 0;
  std::array<std::uint8_t, Discovery::kReplySize> reply{};
  const std::uint32_t port = m_boundPort != 0 ? m_boundPort : m_impl->Port;
  for (std::size_t i = 0; i < 4; ++i)
    reply[Discovery::kPortOffset + i] = static_cast<std::uint8_t>(port >> (8 * i));
  const std::string host = VCM::GetHostName();
  std::memcpy(reply.data() + Discovery::kHostNameOffset, host.data(),
              std::min(host.size(), Discovery::kHostNameSize - 1));
  // Any datagram may get the reply; its content is never looked at. Its source may be forged,
  // so that the reply would go to a stranger: each source gets only a few.
  std::array<std::uint8_t, 256> request{};
  std::size_t answered = 0;
  for (std::size_t taken = 0; taken < kDiscoveryBatch; ++taken) {
    udp::endpoint sender;
    std::error_code error;
    m_impl->DiscoverySocket->receive_from(asio::buffer(request), sender, 0, error);
    if (error == asio::error::would_block || error == asio::error::try_again) break;
    if (error && error != asio::error::message_size) break;
    if (!sender.address().is_v4() ||
        !m_impl->AllowDiscoveryReply(sender.address().to_v4().to_uint(),
                                     m_application.GetClock().MonotonicMilliseconds()))
      continue;
    m_impl->DiscoverySocket->send_to(asio::buffer(reply), sender, 0, error);
    if (!error) ++answered;
  }
  return answered;
}

void CListener::Stop() {
  if (m_stopping.exchange(true)) return;
  asio::post(m_impl->AcceptStrand, [this] {
    std::error_code ignored;
    for (auto& acceptor : m_impl->Acceptors) acceptor->close(ignored);
  });
  {
    std::lock_guard<std::mutex> guard(m_sessionsLock);
    for (const auto& session : m_sessions) session->Close();
  }
  m_impl->Work.reset();
  for (std::thread& worker : m_workers) worker.join();
  m_workers.clear();
  // Sessions the workers never reached (none were running) end here.
  std::vector<std::shared_ptr<CSocketSession>> left;
  {
    std::lock_guard<std::mutex> guard(m_sessionsLock);
    left.assign(m_sessions.begin(), m_sessions.end());
  }
  for (const auto& session : left) session->FinishNow();
  std::error_code ignored;
  for (auto& acceptor : m_impl->Acceptors) acceptor->close(ignored);
  m_impl->Acceptors.clear();
}

std::size_t CListener::GetSessionCount() {
  std::lock_guard<std::mutex> guard(m_sessionsLock);
  return m_sessions.size();
}

std::vector<std::string> CListener::GetListeningAddresses() const {
  std::vector<std::string> addresses;
  for (const auto& acceptor : m_impl->Acceptors) {
    std::error_code error;
    const tcp::endpoint local = acceptor->local_endpoint(error);
    if (!error) addresses.push_back(local.address().to_string());
  }
  return addresses;
}

bool CListener::AdmitPending(const std::string& key, bool& report) {
  std::lock_guard<std::mutex> guard(m_pendingLock);
  TPendingPeer& peer = m_pendingPeers[key];
  report = false;
  if (peer.Count >= m_limits.MaxPendingPerAddress) {
    report = !peer.Reported;
    peer.Reported = true;
    return false;
  }
  ++peer.Count;
  return true;
}

void CListener::LeavePending(const std::string& key) {
  std::lock_guard<std::mutex> guard(m_pendingLock);
  const auto found = m_pendingPeers.find(key);
  if (found == m_pendingPeers.end()) return;
  TPendingPeer& peer = found->second;
  peer.Reported = false;
  if (peer.Count <= 1)
    m_pendingPeers.erase(found);
  else
    --peer.Count;
}

void CListener::RemoveSession(CSocketSession* session) {
  std::lock_guard<std::mutex> guard(m_sessionsLock);
  for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
    if (it->get() == session) {
      m_sessions.erase(it);
      return;
    }
  }
}

}  // namespace KORVAN::VSM
