// CListener: listening sockets, accepts, workers, socket sessions and discovery on Asio.

#include "server/CListener.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "platform/System.h"
#include "platform/TlsSession.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/CRepositoryOpenings.h"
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
constexpr std::size_t kReadSize = 65536;
// A session reads no more while this much of its input waits unserved: two whole frames of the
// longest kind. Its requests are served frame by frame as they complete, so only a connection
// whose requests are held back (unread output, a refused logon's hold, a wait for a worker)
// has more waiting, and its further requests wait in the socket instead.
constexpr std::size_t kInputAhead = 2 * (Frame::kLengthSize + Frame::kMaxMessageLength);
// Threads of the logon checks that run aside (PAM), each for one check at a time.
constexpr std::size_t kAsideThreads = 8;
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

// The key a peer's connections are counted under: its IPv4 address (an IPv4-mapped one's too),
// or the /64 network of an IPv6 address, which one host usually has to itself.
std::string PeerKey(const asio::ip::address& address) {
  if (const std::optional<VCM::CIPRangeList::Address> ipv4 = IPv4Of(address))
    return asio::ip::address_v4(*ipv4).to_string();
  asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// The source a peer's logons are judged by (CPasswordLockout): loopback, or the network of its
// address: an IPv4 address's /24, an IPv6 address's /64.
TLogonSource LogonSourceOf(const asio::ip::address& address) {
  TLogonSource source;
  if (const std::optional<VCM::CIPRangeList::Address> ipv4 = IPv4Of(address)) {
    source.Loopback = (*ipv4)[0] == 127;
    VCM::CIPRangeList::Address network = *ipv4;
    network[3] = 0;
    source.Network = asio::ip::address_v4(network).to_string() + "/24";
  } else {
    source.Loopback = address.is_loopback();
    asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    source.Network = asio::ip::address_v6(bytes).to_string() + "/64";
  }
  if (source.Loopback) source.Network = "loopback";
  return source;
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

// The wait notice of the thread for one pass.
class CWaitNoticeOfPass {
 public:
  explicit CWaitNoticeOfPass(CRepositoryOpenings::IWaitNotice* notice) {
    CRepositoryOpenings::SetThreadWaitNotice(notice);
  }
  ~CWaitNoticeOfPass() { CRepositoryOpenings::SetThreadWaitNotice(nullptr); }
  CWaitNoticeOfPass(const CWaitNoticeOfPass&) = delete;
  CWaitNoticeOfPass& operator=(const CWaitNoticeOfPass&) = delete;
};

class CSocketSession : public IOutputSink,
                       public CRepositoryOpenings::IWaitNotice,
                       public std::enable_shared_from_this<CSocketSession> {
 public:
  CSocketSession(CListener& listener, tcp::socket socket, std::string peerKey,
                 TLogonSource source)
      : m_listener(listener),
        m_application(listener.GetApplication()),
        m_socket(std::move(socket)),
        m_strand(asio::make_strand(m_socket.get_executor())),
        m_logonHoldTimer(m_strand),
        m_peerKey(std::move(peerKey)),
        m_source(std::move(source)),
        m_sequence(listener.NextSessionSequence()),
        m_maxUnsent(std::size_t{listener.GetLimits().MaxUnsentOutputKB} * 1024),
        m_idleMs(std::int64_t{listener.GetLimits().IdleTimeoutSeconds} * 1000),
        m_holdMs(std::int64_t{listener.GetLimits().HoldTimeoutSeconds} * 1000),
        m_readBuffer(kReadSizeBeforeLogon) {
    const std::int64_t now = Now();
    m_handshakeDeadline = now + std::int64_t{listener.GetLimits().HandshakeTimeoutSeconds} * 1000;
    m_logonDeadline = now + m_idleMs;
    m_lastRequest = now;
    m_lastActivityNow = now;
  }

  // Makes the connection (registered with the application from here on). It comes before the
  // session joins the listener's set: a stop closes only sessions of the set, and a close
  // releases the session's connection by its id.
  void Open(const std::optional<VCM::CIPRangeList::Address>& address, const std::string& text) {
    auto* connection = new CConnection(m_application, this, address, text);
    connection->SetLogonSource(m_source);
    m_connectionId = connection->GetConnectionId();
    m_addressText = text;
  }

  // The listener gave the session, which waited for one, a worker of the account: its pass runs
  // as its next event.
  void Resume(std::uint32_t account) {
    asio::post(m_strand, [self = shared_from_this(), account] { self->OnResumed(account); });
  }

  // Hands the session its first event on its strand.
  void Start() {
    asio::post(m_strand, [self = shared_from_this()] {
      self->WatchForReset();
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

  // After the workers ended, or for a session that never joined the set: releases the
  // connection of a session that never finished.
  void FinishNow() { Finish(); }

  std::uint64_t GetSequence() const { return m_sequence; }
  // Whether the logged-on session may be closed to make room for another: it holds nothing
  // across requests; and when it last went on (application clock, ms). Read off the strand.
  bool MayMakeRoom() const { return !m_holdsWorkNow.load(); }
  // An administrator's passes take workers that the logged-on sessions' share keeps back while
  // the listener keeps places for administrators: they wait for no ordinary account's passes.
  bool TakesKeptWorkers() const {
    return m_administrator.load() && m_listener.GetReservedConnections() > 0;
  }
  std::int64_t GetLastActivity() const { return m_lastActivityNow.load(); }

  // The earliest deadline on the application's clock (INT64_MAX: none); the sweep reads it.
  std::int64_t GetNextDeadline() const { return m_nextDeadline.load(); }
  void CheckDeadlines() {
    asio::post(m_strand, [self = shared_from_this()] { self->OnDeadlines(); });
  }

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

  bool RequestFlush() override {
    asio::post(m_strand, [self = shared_from_this()] {
      if (!self->m_closing) {
        if (self->TakeWorker()) {
          self->Serve([&self](CConnection& connection) {
            if (!self->m_writeInFlight) connection.FlushOutput();
          });
          self->GiveWorkerBack();
        } else {
          self->DrainBuiltOutput();
        }
      }
      self->Continue();
    });
    return true;
  }
  bool RunAside(std::function<void()> work, std::function<void(CConnectBase&)> done) override {
    // A session already closing takes no result: both are dropped, and with them what the
    // check reserved.
    if (m_closing) return true;
    m_asideInFlight = true;
    m_listener.RunAside([self = shared_from_this(), work = std::move(work),
                         done = std::move(done)]() mutable {
      work();
      asio::post(self->m_strand, [self, done = std::move(done)]() mutable {
        self->m_asideInFlight = false;
        if (!self->m_closing) self->ServeInput([&](CConnection& connection) { done(connection); });
        self->Continue();
      });
    });
    return true;
  }
  std::function<void()> MakeOpeningWakeUp() override {
    // Called on the opening's thread (or the stop's): the session may have ended by then.
    return [weak = weak_from_this()] {
      const std::shared_ptr<CSocketSession> self = weak.lock();
      if (!self) return;
      asio::post(self->m_strand, [self] {
        self->m_openingEnded = true;
        if (!self->m_closing && self->TakeWorker()) {
          self->ServeInput([](CConnection&) {});
          self->GiveWorkerBack();
        }
        self->Continue();
      });
    };
  }
  bool HasRoomForOutput(std::size_t queued, bool loggedOn) override {
    // The listener learns at each request what the session holds, so that sessions serving
    // requests side by side see each other's output against the memory bound; the answers of
    // the requests before count as queued output now.
    SettleAnswer(queued, false);
    ReportHeld(queued);
    // A pass that began before the logon (the logon's own) serves no request after it: those
    // wait for a pass with a worker of the account.
    if (loggedOn && m_workerAccount == 0 && m_accountId != 0 && !m_closing) {
      m_needsWorkerPass = true;
      return false;
    }
    return m_pending.size() + m_writing.size() + queued <= OutputBound(loggedOn);
  }
  EAdmission AdmitAccount(std::uint32_t userId, bool administrator) override {
    ReleaseAccount();
    const EAdmission admission = m_listener.AdmitAccount(userId, administrator);
    if (admission != EAdmission::kAdmitted) return admission;
    m_accountId = userId;
    m_administrator = administrator;
    return admission;
  }
  void ReleaseAccount() override {
    if (m_accountId == 0) return;
    m_listener.LeaveAccount(m_accountId);
    m_accountId = 0;
    m_administrator = false;
  }
  bool IsPeerGone() override {
    if (!m_peerGone) m_peerGone = Platform::IsSocketPeerGone(m_socket.native_handle());
    return m_peerGone;
  }
  bool ReserveOutput(std::size_t bytes) override {
    std::lock_guard<std::mutex> guard(m_answerLock);
    if (m_answerSettled || !m_listener.TryAddHeldBytes(bytes)) return false;
    m_answerCounted += bytes;
    return true;
  }
  void OnOutputGrown(std::size_t queued) override {
    std::lock_guard<std::mutex> guard(m_answerLock);
    // What the queue held at the last pass is counted already.
    const std::size_t grown = queued > m_queuedOutput ? queued - m_queuedOutput : 0;
    if (m_answerSettled || grown <= m_answerCounted) return;
    m_listener.ChangeHeldBytes(static_cast<std::int64_t>(grown - m_answerCounted));
    m_answerCounted = grown;
  }

 private:
  std::int64_t Now() const { return m_application.GetClock().MonotonicMilliseconds(); }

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
    // A wait of the pass for a repository's opening lends its place in the account's share.
    const CWaitNoticeOfPass notice(m_workerAccount != 0 ? this : nullptr);
    try {
      pass(*connection);
      if (connection->IsCloseRequested()) m_closing = true;
      Observe(*connection);
    } catch (const EBaseException& error) {
      Fail(*connection, error.GetMessageText());
    } catch (const std::exception& error) {
      Fail(*connection, error.what());
    }
    // The answers the pass built are counted as queued output from here on.
    SettleAnswer(connection->GetQueuedOutput(), false);
    ReportHeld(m_queuedOutput);
    CConnection::ReleaseHandle(&connection);
  }

  void OnWaitBegins() override {
    m_lent = m_workerAccount != 0 && m_listener.LendWorker(m_workerAccount);
  }
  void OnWaitEnds() override {
    if (std::exchange(m_lent, false)) m_listener.TakeLentWorkerBack(m_workerAccount);
  }

  // Ends the counting of the answers built so far (ReserveOutput, OnOutputGrown): from here on
  // they count as the `queued` bytes of the connection's output. `last`: for good, the
  // connection is gone and builds nothing more.
  void SettleAnswer(std::size_t queued, bool last) {
    std::lock_guard<std::mutex> guard(m_answerLock);
    m_listener.ChangeHeldBytes(-static_cast<std::int64_t>(m_answerCounted));
    m_answerCounted = 0;
    m_queuedOutput = queued;
    if (last) m_answerSettled = true;
  }

  // Whether a pass of the session may run on a worker now. The passes of a connection not yet
  // logged on (a logon, its hello) never wait: the listener keeps workers that logged-on work
  // cannot take. A logged-on session takes one of the workers its account may have at once
  // (one holding work across requests may take one of a second share);
  // when none is free it waits (parked, reading nothing more), and the listener resumes it
  // with a worker once one is given back (OnResumed). One session holds at most one worker:
  // all its passes run on its strand.
  bool TakeWorker() {
    if (m_workerAccount != 0) return true;
    if (m_parked) return false;
    if (!m_loggedOn || m_accountId == 0 || m_closing) return true;
    // A session that holds work across requests (a submit's transaction) may be what the
    // account's busy workers wait for: it may take a worker beyond the account's share, or
    // neither would end; a second share at most, and none kept for logons.
    if (m_listener.TakeWorker(shared_from_this(), m_accountId, m_holdsWork)) {
      m_workerAccount = m_accountId;
      return true;
    }
    m_parked = true;
    return false;
  }
  void GiveWorkerBack() {
    if (m_workerAccount == 0) return;
    const std::uint32_t account = m_workerAccount;
    m_workerAccount = 0;
    m_listener.GiveWorkerBack(account);
  }
  // The pass a parked session waited for: everything that may be pending (requests that came,
  // output to let the idle target make, a target's deadline).
  void OnResumed(std::uint32_t account) {
    m_parked = false;
    m_workerAccount = account;
    if (!m_closing && !m_finished) {
      const std::int64_t now = Now();
      if (m_targetDeadline && now >= *m_targetDeadline) {
        m_targetDeadline.reset();
        Serve([&](CConnection& connection) { connection.ServeDeadlines(now); });
      }
      if (!m_closing) ServeInput([](CConnection&) {});
    }
    GiveWorkerBack();
    Continue();
  }

  // A pass that serves the requests waiting in the connection's input (after `first`), flushes
  // its output unless a write is in flight, and waits out a refused logon's hold.
  template <typename First>
  void ServeInput(First first) {
    std::int64_t hold = 0;
    bool served = false;
    Serve([&](CConnection& connection) {
      if (std::exchange(m_openingEnded, false)) connection.OnOpeningEnded();
      first(connection);
      const std::size_t before = connection.GetQueuedInput();
      connection.ProcessInput();
      served = connection.GetQueuedInput() < before;
      if (!m_writeInFlight) connection.FlushOutput();
      hold = connection.GetInputHoldMs();
    });
    // Work held across requests goes on by whole requests only: the bytes of a frame that never
    // ends are no progress, however slowly they come. A pass that met no byte of the peer's (the
    // one that serves what waited for a worker after the logon, say) is none either: it would
    // make a connection that went quiet first look busier than those that spoke after it.
    if (served || (!m_holdsWork && m_receivedSinceRequest > 0)) {
      NoteProgress(m_receivedSinceRequest);
      m_receivedSinceRequest = 0;
    }
    WaitOutHold(hold);
  }

  // What a pass changed that the bounds look at: the first whole frame (the connection took
  // bytes out of its input), the logon, a hold across requests, and the input and output still
  // queued in the connection.
  void Observe(CConnection& connection) {
    if (!m_greeted && !m_tls && connection.GetInputQueue().GetUnreadCount() < m_plainBytesIn)
      m_greeted = true;
    const bool holds = connection.HoldsWorkAcrossRequests();
    if (holds && !m_holdsWork) {
      m_holdStart = Now();
      m_heldProgress = 0;
      m_userName = connection.GetUserContext().GetRecord().UserName;
    }
    m_holdsWork = holds;
    m_holdsWorkNow = holds;
    if (!m_loggedOn && connection.IsLoggedOn()) {
      m_loggedOn = true;
      LeavePending();
      // An ordinary account's connection may make room for an administrator's at the bound.
      if (!m_administrator) m_listener.JoinLoggedOn(shared_from_this());
    }
    m_queuedInput = connection.GetQueuedInput();
    m_targetDeadline = connection.GetNextDeadline();
  }

  // An event the peer's bytes (or its end) caused: before the logon anybody may cause it as
  // often as he likes, so it is reported once a minute per peer address then.
  void ReportPeerEvent(TEventRow row, const std::string& p1, const std::string& p2 = {}) {
    if (!m_loggedOn && !m_listener.TakeReport(std::to_string(row.Index()) + " " + m_peerKey))
      return;
    m_application.ReportEvent(0, 0, 0, row, p1, p2);
  }

  void Fail(CConnection& connection, const std::string& text) {
    m_application.ReportEvent(0, 0, 0, Event::E0145, text);
    connection.RequestClose();
    m_closing = true;
  }

  // What the session holds, with `queued` bytes in the connection's output queue.
  std::size_t Held(std::size_t queued) const {
    return m_finished ? 0
                      : m_readBuffer.size() + m_queuedInput + m_pending.size() + m_writing.size() +
                            queued;
  }

  // The most unsent output the session holds for its connection: small before the logon and
  // while all sessions together hold more than the memory bound.
  std::size_t OutputBound(bool loggedOn) const {
    if (loggedOn && !m_listener.IsOverMemoryBound()) return m_maxUnsent;
    return std::min(m_maxUnsent, kUnsentOutputBeforeLogon);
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
      ReportHeld(m_queuedOutput);
      return;
    }
    if (m_needsWorkerPass) {
      m_needsWorkerPass = false;
      asio::post(m_strand, [self = shared_from_this()] {
        if (!self->m_closing && self->TakeWorker()) {
          self->ServeInput([](CConnection&) {});
          self->GiveWorkerBack();
        }
        self->Continue();
      });
    }
    // A peer that does not read what it asked for gets nothing more read: the requests it sends
    // meanwhile wait in the socket, and the server holds no more than the bound (and the answer
    // to one request) for it.
    ReportHeld(m_queuedOutput);
    if (m_pending.size() + m_writing.size() + m_queuedOutput > OutputBound(m_loggedOn)) {
      HoldInput();
    } else {
      ReleaseInput();
      // While a refused logon holds the connection, a logon check runs aside or the session
      // waits for a worker, what the peer sends meanwhile waits in the socket, not in the
      // connection's input queue.
      if (!m_logonHoldArmed && !m_asideInFlight && !m_readInFlight && !m_parked &&
          m_queuedInput < kInputAhead)
        Read();
    }
    UpdateNextDeadline();
  }

  // A client that resets the connection (or closes it both ways) ends it at once, whatever the
  // session does: also while no read is in flight (its output unread, its input held, waiting
  // for a worker), so that nothing more is served for it and what it held is given back.
  void WatchForReset() {
    m_socket.async_wait(tcp::socket::wait_error,
                        asio::bind_executor(m_strand, [self = shared_from_this()](
                                                          std::error_code error) {
                          // Cancelled by the session's own close: nothing to do.
                          if (error || self->m_closing) return;
                          // The reactor may wake a wait for a descriptor's error that a socket
                          // closed before this one left behind (its number was taken again):
                          // only a socket whose peer is gone ends the session.
                          if (!Platform::IsSocketPeerGone(self->m_socket.native_handle())) {
                            self->WatchForReset();
                            return;
                          }
                          self->m_peerGone = true;
                          self->CloseSocket();
                          self->Continue();
                        }));
  }

  void Read() {
    // A logged-on connection reads in large blocks; before that, a logon needs little.
    if (m_loggedOn && m_readBuffer.size() < kReadSize) m_readBuffer.resize(kReadSize);
    m_readInFlight = true;
    m_socket.async_read_some(
        asio::buffer(m_readBuffer),
        asio::bind_executor(m_strand,
                            [self = shared_from_this()](std::error_code error, std::size_t n) {
                              self->OnRead(error, n);
                            }));
  }

  // Input held for unread output: the stall deadline runs for the idle time-out; each write
  // that completes starts it again, and output drained below the bound ends the hold.
  void HoldInput() {
    if (m_inputHeld) return;
    m_inputHeld = true;
    m_listener.ChangeSessionsHoldingInput(1);
    m_stallDeadline = Now() + m_idleMs;
  }

  void ReleaseInput() {
    if (!m_inputHeld) return;
    m_inputHeld = false;
    m_listener.ChangeSessionsHoldingInput(-1);
  }

  // Tells the listener what the session holds now, with `queued` bytes in the connection's
  // output queue.
  void ReportHeld(std::size_t queued) {
    const std::size_t held = Held(queued);
    m_listener.ChangeHeldBytes(static_cast<std::int64_t>(held) -
                               static_cast<std::int64_t>(m_accounted));
    m_accounted = held;
  }

  // The peer went on: a whole request of it was served (its `bytes` on the wire). Its silence
  // counts from here. Answers written to it are no progress: a small request that draws a large
  // answer would otherwise keep a hold for as long as the peer likes.
  void NoteProgress(std::size_t bytes) {
    m_lastRequest = Now();
    m_lastActivityNow = m_lastRequest;
    if (m_holdsWork) m_heldProgress += bytes;
  }

  // Work held across requests must go on at kHeldWorkLeastRate on average once the idle
  // time-out has passed since it began: each byte of its whole requests buys
  // 1/kHeldWorkLeastRate s. A large upload in many chunks, however slow its line, goes on; a
  // peer that keeps the hold with a small request now and then does not. Whatever the rate, the
  // hold ends HoldTimeout after it began.
  std::int64_t HeldWorkRateDeadline() const {
    const std::uint64_t earned = m_heldProgress * 1000 / kHeldWorkLeastRate;
    return m_holdStart + m_idleMs +
           static_cast<std::int64_t>(std::min<std::uint64_t>(earned, INT64_MAX / 2));
  }

  void UpdateNextDeadline() {
    std::int64_t next = INT64_MAX;
    if (!m_loggedOn) next = m_greeted ? m_logonDeadline : std::min(m_handshakeDeadline, m_logonDeadline);
    if (m_inputHeld) next = std::min(next, m_stallDeadline);
    if (m_loggedOn && m_holdsWork)
      next = std::min(
          {next, m_lastRequest + m_idleMs, HeldWorkRateDeadline(), m_holdStart + m_holdMs});
    if (m_targetDeadline) next = std::min(next, *m_targetDeadline);
    if (m_closing) next = INT64_MAX;
    m_nextDeadline = next;
  }

  void OnDeadlines() {
    if (m_closing) return;
    const std::int64_t now = Now();
    if (!m_loggedOn && !m_greeted && now >= m_handshakeDeadline)
      return Expire("no frame or TLS handshake came");
    if (!m_loggedOn && now >= m_logonDeadline) return Expire("it did not log on");
    if (m_inputHeld && now >= m_stallDeadline) return Expire("its output was not read");
    if (m_loggedOn && m_holdsWork && now >= m_holdStart + m_holdMs)
      return ExpireHold("it held its transaction longer than HoldTimeout");
    if (m_loggedOn && m_holdsWork && now >= m_lastRequest + m_idleMs)
      return ExpireHold("it sent no whole request for IdleTimeout while holding its transaction");
    if (m_loggedOn && m_holdsWork && now >= HeldWorkRateDeadline())
      return ExpireHold("its requests came too slowly while holding its transaction");
    // A target's deadline (CConnectBase::SetDeadline): the targets due are woken under the
    // connection's lock whatever the peer does meanwhile, and what they send goes out.
    if (m_targetDeadline && now >= *m_targetDeadline) {
      // A parked session serves the deadline once it has a worker again.
      if (!TakeWorker()) return Continue();
      m_targetDeadline.reset();
      Serve([&](CConnection& connection) {
        connection.ServeDeadlines(now);
        if (!m_writeInFlight) connection.FlushOutput();
      });
      GiveWorkerBack();
      return Continue();
    }
    UpdateNextDeadline();
  }

  // Closing the connection gives its hold back; the event names who held it and why it ended.
  void ExpireHold(const char* reason) {
    m_application.ReportEvent(0, 0, 0, Event::E0662,
                              "connection of user " + m_userName + " from " + m_addressText +
                                  " closed: " + reason);
    Expire(reason);
  }

  void Expire(const char* reason) {
    kServerTrace.Printf("Connection from %s closed: %s in time\n", m_addressText.c_str(), reason);
    CloseSocket();
    Continue();
  }

  void OnRead(const std::error_code& error, std::size_t n) {
    m_readInFlight = false;
    m_receivedSinceRequest += n;
    if (error) {
      if (!IsOrderlyEnd(error) && !m_closing)
        ReportPeerEvent(Event::E0314, error.message());
      CloseSocket();
      Continue();
      return;
    }
    if (TakeWorker()) {
      ServeInput([&](CConnection& connection) { Receive(connection, m_readBuffer.data(), n); });
      GiveWorkerBack();
    } else {
      // Waiting for a worker: the bytes are kept, the requests served once it comes.
      Serve([&](CConnection& connection) { Receive(connection, m_readBuffer.data(), n); });
    }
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
          if (!error && !self->m_closing && self->TakeWorker()) {
            self->ServeInput([](CConnection&) {});
            self->GiveWorkerBack();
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
          ReportPeerEvent(Event::E0272, connection.GetAddressText(), kNoTlsText);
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
      ReportPeerEvent(Event::E0575, failure.what());
      connection.RequestClose();
    }
  }

  void OnWritten(const std::error_code& error) {
    m_writeInFlight = false;
    m_writing.clear();
    if (error) {
      if (!IsOrderlyEnd(error) && !m_closing)
        ReportPeerEvent(Event::E0315, error.message());
      m_closing = true;
      m_pending.clear();
      CloseSocket();
      Continue();
      return;
    }
    // The peer read: a stall starts again from here.
    if (m_inputHeld) m_stallDeadline = Now() + m_idleMs;
    // The written bytes made room: the requests that waited for it are served, the idle target
    // may go on.
    if (m_pending.empty() && !m_closing) {
      if (TakeWorker()) {
        ServeInput([](CConnection&) {});
        GiveWorkerBack();
      } else {
        DrainBuiltOutput();
      }
    }
    Continue();
  }

  // Answers a pass built while a write was in flight (the logon's, when its pass came before
  // the completion of the write before it), or that another thread built (a custom action's
  // result), go out without a worker: they are done work, and waiting for one of the account's
  // workers would hold them as long as its other requests take (a repository's recovery). Only
  // serving requests and the idle target's next blocks wait for a worker.
  void DrainBuiltOutput() {
    if (m_writeInFlight) return;
    Serve([](CConnection& connection) { connection.DrainOutput(); });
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
    m_listener.LeavePending(m_peerKey);
    m_listener.ForgetPendingSession(m_sequence);
  }

  void Finish() {
    if (m_finished) return;
    m_finished = true;
    m_nextDeadline = INT64_MAX;
    m_logonHoldTimer.cancel();
    CloseSocket();
    ReleaseInput();
    LeavePending();
    ReleaseAccount();
    // Waiting for a worker no more; one granted meanwhile is given back when its pass comes.
    if (m_parked) m_listener.ForgetWaiting(this);
    m_listener.LeavePeer(m_peerKey);
    CConnection* connection = nullptr;
    // The registry's reference and ours: the connection goes.
    if (m_application.AcquireConnection(m_connectionId, connection))
      CConnection::ReleaseHandleAndRegistry(&connection);
    SettleAnswer(0, true);
    ReportHeld(0);
    m_listener.RemoveSession(this);
  }

  CListener& m_listener;
  CApplication& m_application;
  tcp::socket m_socket;
  asio::strand<tcp::socket::executor_type> m_strand;
  // Its handler runs on the strand.
  asio::steady_timer m_logonHoldTimer;
  const std::string m_peerKey;
  const TLogonSource m_source;
  // The order of the accepts: the oldest sessions not yet logged on go first at the bound.
  const std::uint64_t m_sequence;
  const std::size_t m_maxUnsent;
  const std::int64_t m_idleMs;
  const std::int64_t m_holdMs;
  // Deadlines and the last whole request served, on the application's clock (ms).
  std::int64_t m_handshakeDeadline = 0;
  std::int64_t m_logonDeadline = 0;
  std::int64_t m_stallDeadline = 0;
  std::int64_t m_lastRequest = 0;
  // Work held across requests: when it began, by which user, the bytes of whole requests since
  // then, and the bytes read since the last whole request.
  std::string m_userName;
  std::int64_t m_holdStart = 0;
  std::uint64_t m_heldProgress = 0;
  std::uint64_t m_receivedSinceRequest = 0;
  std::atomic<std::int64_t> m_nextDeadline{INT64_MAX};
  // The earliest deadline of the connection's targets after the last pass.
  std::optional<std::int64_t> m_targetDeadline;
  std::string m_addressText;
  std::uint32_t m_connectionId = 0;
  // The account the session counts for (0: none).
  std::uint32_t m_accountId = 0;
  std::vector<std::uint8_t> m_readBuffer;
  std::vector<std::uint8_t> m_pending;
  std::vector<std::uint8_t> m_writing;
  // Output and input the connection still queues (after the last pass).
  std::size_t m_queuedOutput = 0;
  std::size_t m_queuedInput = 0;
  // What the session last told the listener it holds.
  std::size_t m_accounted = 0;
  // Bytes handed to the connection unencrypted, while no frame has come yet.
  std::uint64_t m_plainBytesIn = 0;
  std::unique_ptr<CTLSChannel> m_tls;
  // An answer under construction: the bytes counted for it beyond m_accounted (ReserveOutput,
  // OnOutputGrown), taken off when its pass ends; none is counted once the session finished.
  // The lock also guards m_queuedOutput, which OnOutputGrown reads from any thread that holds
  // the connection.
  std::mutex m_answerLock;
  std::size_t m_answerCounted = 0;
  bool m_answerSettled = false;
  // The account whose worker the current pass holds (0: none), and whether the session waits
  // for one (TakeWorker).
  std::uint32_t m_workerAccount = 0;
  bool m_parked = false;
  // A pass without a worker (begun before the logon) left requests of the logged-on
  // connection: a pass with one follows.
  bool m_needsWorkerPass = false;
  // The pass running now waits for an opening, its place in the account's share lent.
  bool m_lent = false;
  // The opening a request of the connection waited for aside ended: the next pass that serves
  // its input tells it (CConnection::OnOpeningEnded).
  bool m_openingEnded = false;
  // The client reset the connection or closed it both ways (IsPeerGone).
  bool m_peerGone = false;
  bool m_logonHoldArmed = false;
  bool m_asideInFlight = false;
  bool m_firstByteSeen = false;
  bool m_greeted = false;
  bool m_loggedOn = false;
  bool m_holdsWork = false;
  // The logged-on account is an administrator's (AdmitAccount); read by the listener's line of
  // sessions waiting for a worker.
  std::atomic<bool> m_administrator{false};
  // m_holdsWork and m_lastRequest for the accept strand, which picks a session to close.
  std::atomic<bool> m_holdsWorkNow{false};
  std::atomic<std::int64_t> m_lastActivityNow{0};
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
      : Owner(owner),
        Work(asio::make_work_guard(Io)),
        AcceptStrand(asio::make_strand(Io)),
        SweepTimer(AcceptStrand),
        Aside(kAsideThreads) {}

  // Every kSweepMs on the accept strand until the stop.
  void ArmSweep() {
    if (Owner.m_stopping) return;
    SweepTimer.expires_after(std::chrono::milliseconds(kSweepMs));
    SweepTimer.async_wait([this](std::error_code error) {
      if (error || Owner.m_stopping) return;
      Owner.CheckDeadlines();
      ArmSweep();
    });
  }

  void Arm(std::size_t index) {
    if (Owner.m_stopping) return;
    Acceptors[index]->async_accept(
        asio::bind_executor(AcceptStrand, [this, index](std::error_code error, tcp::socket peer) {
          OnAccepted(index, error, std::move(peer));
        }));
  }

  // Re-arms a slot of the listening socket after kExhaustionBackOffMs; the slots resting
  // together wait for one timer of the socket.
  void RestAndArm(std::size_t index) {
    TBackOff& backOff = *BackOffs[index];
    if (backOff.Resting++ > 0) return;
    backOff.Timer.expires_after(std::chrono::milliseconds(kExhaustionBackOffMs));
    backOff.Timer.async_wait(asio::bind_executor(AcceptStrand, [this, index](std::error_code) {
      TBackOff& rested = *BackOffs[index];
      for (; rested.Resting > 0; --rested.Resting) Arm(index);
    }));
  }

  void OnAccepted(std::size_t index, const std::error_code& error, tcp::socket peer) {
    if (Owner.m_stopping || error == asio::error::operation_aborted) return;
    if (error) {
      if (IsExhaustion(error)) {
        // The connection waits in the backlog: make room, give the system a moment to free the
        // descriptor, then accept again.
        Owner.OnDescriptorsExhausted(error.message());
        RestAndArm(index);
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
    const std::shared_ptr<const CAppBase::TAddressLists> lists =
        Owner.m_application.GetAddressLists();
    const VCM::CIPRangeList& deny = lists->Deny;
    const VCM::CIPRangeList& allow = lists->Allow;
    // An empty deny list refuses nobody, an empty allow list admits everybody; a peer with no
    // IPv4 address lies in no list.
    const bool refused =
        ipv4 ? deny.Contains(*ipv4, false) || !allow.Contains(*ipv4, true) : allow.GetCount() > 0;
    // Refusals are reported once a minute per peer: a peer that connects again and again
    // must not write the system log as often.
    const std::string key = PeerKey(remote.address());
    if (refused) {
      if (Owner.TakeReport("refused " + key))
        Owner.m_application.ReportEvent(0, 0, 0, Event::W0211, text);
      peer.close(error);
      return;
    }
    // Connections cost the server, those that have not logged on yet without anyone having
    // shown who they are: one peer gets only so many.
    if (!Owner.AdmitPeer(key)) {
      if (Owner.TakeReport("bound " + key))
        Owner.m_application.ReportEvent(0, 0, 0, Event::W0211, text);
      peer.close(error);
      return;
    }
    // The descriptors of all connections are bounded: at the bound the oldest connection not yet
    // logged on makes room; when all are logged on, this one is refused.
    if (!Owner.TakeConnectionSlot()) {
      Owner.LeavePending(key);
      Owner.LeavePeer(key);
      if (Owner.TakeReport("bound of all"))
        Owner.m_application.ReportEvent(0, 0, 0, Event::W0211, text);
      peer.close(error);
      return;
    }
    if (ipv4) RaiseBuffers(peer);
    auto session = std::make_shared<CSocketSession>(Owner, std::move(peer), key,
                                                    LogonSourceOf(remote.address()));
    try {
      session->Open(ipv4, text);
    } catch (...) {
      Owner.GiveConnectionSlotBack();
      Owner.LeavePending(key);
      Owner.LeavePeer(key);
      throw;
    }
    Owner.Step(CListener::TStep::kAcceptJoining);
    // The stop sets m_stopping before it closes the sessions of the set under the same lock:
    // a session joins while the stop will still close it, or not at all.
    bool joined = false;
    {
      std::lock_guard<std::mutex> guard(Owner.m_sessionsLock);
      if (!Owner.m_stopping) {
        Owner.m_sessions.insert(session);
        Owner.m_pendingSessions.emplace(session->GetSequence(), session);
        joined = true;
      }
    }
    if (!joined) {
      Owner.GiveConnectionSlotBack();
      // Accepted while the server stops: it is never served, its connection goes now.
      session->FinishNow();
      return;
    }
    Owner.Step(CListener::TStep::kAcceptJoined);
    session->Start();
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
    if (now - WindowStart >= Discovery::kWindowMilliseconds) {
      WindowStart = now;
      WindowReplies = 0;
    }
    TDiscoverySource* free = nullptr;
    TDiscoverySource* oldest = nullptr;
    for (TDiscoverySource& entry : Sources) {
      const bool expired = now - entry.WindowStart >= Discovery::kWindowMilliseconds;
      if (entry.Replies > 0 && entry.Address == source) {
        if (expired) {
          entry.WindowStart = now;
          entry.Replies = 0;
        }
        if (entry.Replies >= Discovery::kRepliesPerWindow ||
            WindowReplies >= Discovery::kRepliesPerWindowTotal)
          return false;
        ++entry.Replies;
        ++WindowReplies;
        return true;
      }
      if (free == nullptr && (entry.Replies == 0 || expired)) free = &entry;
      if (oldest == nullptr || entry.WindowStart < oldest->WindowStart) oldest = &entry;
    }
    if (WindowReplies >= Discovery::kRepliesPerWindowTotal) return false;
    // A full table makes room: busy sources must not keep a new one from being answered.
    if (free == nullptr) free = oldest;
    *free = TDiscoverySource{source, now, 1};
    ++WindowReplies;
    return true;
  }

  CListener& Owner;
  asio::io_context Io;
  asio::executor_work_guard<asio::io_context::executor_type> Work;
  asio::strand<asio::io_context::executor_type> AcceptStrand;
  asio::steady_timer SweepTimer;
  std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
  // Per listening socket: the back-off after descriptor exhaustion and the slots it holds.
  struct TBackOff {
    explicit TBackOff(asio::io_context& io) : Timer(io) {}
    asio::steady_timer Timer;
    int Resting = 0;
  };
  std::vector<std::unique_ptr<TBackOff>> BackOffs;
  std::unique_ptr<udp::socket> DiscoverySocket;
  std::uint16_t Port = 0;
  // The sources answered lately (an entry without replies is free), and the replies of the
  // current window to all of them; only the run loop's thread answers discovery.
  struct TDiscoverySource {
    std::uint32_t Address = 0;
    std::int64_t WindowStart = 0;
    std::uint32_t Replies = 0;
  };
  std::array<TDiscoverySource, Discovery::kSources> Sources{};
  std::int64_t WindowStart = 0;
  std::uint32_t WindowReplies = 0;
  // The logon checks that may take seconds (PAM). Declared after the io_context: its jobs hold
  // sessions, whose sockets must go before the io_context does.
  asio::thread_pool Aside;
};

std::size_t CListener::DescriptorBound(std::uint64_t limit, std::uint64_t open) {
  // Each connection holds one descriptor; the half beyond the bound is for the files the
  // server opens while it runs (repository databases, their journals and logs, exports).
  const std::uint64_t free = limit > open ? limit - open : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, free / 2));
}

unsigned CListener::DefaultWorkerCount(unsigned processors) {
  if (processors == 0 || processors > kMaxProcessors) return 1;
  return 2 * processors + 2;
}

CListener::CListener(CApplication& application)
    : m_application(application),
      m_impl(std::make_unique<TImpl>(*this)),
      m_workerCount(DefaultWorkerCount(std::thread::hardware_concurrency())),
      m_reports(application.GetClock()) {}

CListener::~CListener() { Stop(); }

bool CListener::Start(std::uint16_t port) {
  m_impl->Port = port;
  m_limits = m_application.GetConnectionLimits();
  m_memoryBound = std::int64_t{m_limits.MaxConnectionMemoryMB} * 1024 * 1024;
  m_connectionBound =
      DescriptorBound(Platform::GetDescriptorLimit(), Platform::CountOpenDescriptors());
  if (m_limits.MaxConnections != 0)
    m_connectionBound = std::min<std::size_t>(m_connectionBound, m_limits.MaxConnections);
  // Ordinary accounts keep at least half the bound.
  m_reservedConnections =
      std::min<std::size_t>(m_limits.ReservedConnections, m_connectionBound / 2);
  // A quarter of the workers at most for one account, and a quarter (at least one) kept for
  // connections that have not logged on: however long the requests of logged-on users take, a
  // logon finds a worker, and one account's requests leave the others most of them.
  const unsigned quarter = std::max(1u, m_workerCount / 4);
  m_workersPerAccount = quarter;
  m_workersForLoggedOn = m_workerCount > quarter ? m_workerCount - quarter : 1;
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
    m_impl->BackOffs.push_back(std::make_unique<TImpl::TBackOff>(m_impl->Io));
  }
  if (m_impl->Acceptors.empty()) return false;
  for (std::size_t i = 0; i < m_impl->Acceptors.size(); ++i) {
    for (int slot = 0; slot < kAcceptsPerSocket; ++slot) m_impl->Arm(i);
  }
  asio::post(m_impl->AcceptStrand, [this] { m_impl->ArmSweep(); });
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
    m_impl->SweepTimer.cancel();
    for (auto& backOff : m_impl->BackOffs) backOff->Timer.cancel();
  });
  {
    std::lock_guard<std::mutex> guard(m_sessionsLock);
    for (const auto& session : m_sessions) session->Close();
  }
  Step(TStep::kStopClosedSessions);
  // Checks under way end (their sessions are closing and take no result); those not begun are
  // dropped, their reservations given back.
  m_impl->Aside.stop();
  m_impl->Aside.join();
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
  {
    std::lock_guard<std::mutex> guard(m_workLock);
    m_waiting.clear();
  }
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

void CListener::CheckDeadlines() {
  const std::int64_t now = m_application.GetClock().MonotonicMilliseconds();
  std::lock_guard<std::mutex> guard(m_sessionsLock);
  for (const auto& session : m_sessions)
    if (session->GetNextDeadline() <= now) session->CheckDeadlines();
}

bool CListener::AdmitPeer(const std::string& key) {
  std::lock_guard<std::mutex> guard(m_countsLock);
  TPeer& peer = m_peers[key];
  if (peer.Sessions >= m_limits.MaxConnectionsPerAddress ||
      peer.Pending >= m_limits.MaxPendingPerAddress) {
    if (peer.Sessions == 0) m_peers.erase(key);
    return false;
  }
  ++peer.Sessions;
  ++peer.Pending;
  return true;
}

void CListener::LeavePending(const std::string& key) {
  std::lock_guard<std::mutex> guard(m_countsLock);
  const auto found = m_peers.find(key);
  if (found != m_peers.end() && found->second.Pending > 0) --found->second.Pending;
}

void CListener::LeavePeer(const std::string& key) {
  std::lock_guard<std::mutex> guard(m_countsLock);
  const auto found = m_peers.find(key);
  if (found == m_peers.end()) return;
  if (found->second.Sessions <= 1)
    m_peers.erase(found);
  else
    --found->second.Sessions;
}

IOutputSink::EAdmission CListener::AdmitAccount(std::uint32_t userId, bool administrator) {
  std::lock_guard<std::mutex> guard(m_countsLock);
  if (!administrator && m_loggedOnCount + m_reservedConnections >= m_connectionBound)
    return IOutputSink::EAdmission::kReservedPlace;
  std::uint32_t& count = m_accounts[userId];
  if (count >= m_limits.MaxConnectionsPerUser) {
    if (count == 0) m_accounts.erase(userId);
    return IOutputSink::EAdmission::kAccountBound;
  }
  ++count;
  ++m_loggedOnCount;
  return IOutputSink::EAdmission::kAdmitted;
}

void CListener::LeaveAccount(std::uint32_t userId) {
  std::lock_guard<std::mutex> guard(m_countsLock);
  const auto found = m_accounts.find(userId);
  if (found == m_accounts.end()) return;
  if (m_loggedOnCount > 0) --m_loggedOnCount;
  if (found->second <= 1)
    m_accounts.erase(found);
  else
    --found->second;
}

void CListener::ChangeHeldBytes(std::int64_t change) {
  const std::int64_t held = m_heldBytes.fetch_add(change) + change;
  std::int64_t peak = m_peakHeldBytes.load();
  while (held > peak && !m_peakHeldBytes.compare_exchange_weak(peak, held)) {
  }
}

bool CListener::TryAddHeldBytes(std::size_t bytes) {
  const auto change = static_cast<std::int64_t>(bytes);
  std::int64_t held = m_heldBytes.load();
  do {
    if (held + change > m_memoryBound) return false;
  } while (!m_heldBytes.compare_exchange_weak(held, held + change));
  ChangeHeldBytes(0);  // the peak
  return true;
}

bool CListener::TakeWorker(const std::shared_ptr<CSocketSession>& session, std::uint32_t account,
                           bool beyondShare) {
  std::lock_guard<std::mutex> guard(m_workLock);
  unsigned& taken = m_accountWorkers[account];
  if (taken < AccountBoundLocked(beyondShare) &&
      (m_loggedOnWorkers < m_workersForLoggedOn || session->TakesKeptWorkers())) {
    ++taken;
    ++m_loggedOnWorkers;
    return true;
  }
  if (taken == 0) m_accountWorkers.erase(account);
  m_waiting.push_back({session, account, beyondShare});
  return false;
}

std::shared_ptr<CSocketSession> CListener::TakeNextWaitingLocked(std::uint32_t& account) {
  for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
    if (m_loggedOnWorkers >= m_workersForLoggedOn && !it->Session->TakesKeptWorkers()) continue;
    const auto busy = m_accountWorkers.find(it->Account);
    if (busy != m_accountWorkers.end() && busy->second >= AccountBoundLocked(it->BeyondShare))
      continue;
    std::shared_ptr<CSocketSession> next = std::move(it->Session);
    account = it->Account;
    m_waiting.erase(it);
    ++m_accountWorkers[account];
    ++m_loggedOnWorkers;
    return next;
  }
  return nullptr;
}

void CListener::GiveWorkerBack(std::uint32_t account) {
  std::shared_ptr<CSocketSession> next;
  std::uint32_t nextAccount = 0;
  {
    std::lock_guard<std::mutex> guard(m_workLock);
    const auto found = m_accountWorkers.find(account);
    if (found != m_accountWorkers.end() && --found->second == 0) m_accountWorkers.erase(found);
    if (m_loggedOnWorkers > 0) --m_loggedOnWorkers;
    // The first in line whose account has room gets the worker given back.
    next = TakeNextWaitingLocked(nextAccount);
  }
  if (next) next->Resume(nextAccount);
}

bool CListener::LendWorker(std::uint32_t account) {
  std::shared_ptr<CSocketSession> next;
  std::uint32_t nextAccount = 0;
  {
    std::lock_guard<std::mutex> guard(m_workLock);
    const auto taken = m_accountWorkers.find(account);
    const auto lent = m_lentWorkers.find(account);
    if (taken == m_accountWorkers.end() ||
        (lent != m_lentWorkers.end() && lent->second >= m_workersPerAccount))
      return false;
    ++m_lentWorkers[account];
    if (--taken->second == 0) m_accountWorkers.erase(taken);
    // The place lent may be what a session of the account waits for.
    next = TakeNextWaitingLocked(nextAccount);
  }
  if (next) next->Resume(nextAccount);
  return true;
}

void CListener::TakeLentWorkerBack(std::uint32_t account) {
  std::lock_guard<std::mutex> guard(m_workLock);
  const auto lent = m_lentWorkers.find(account);
  if (lent == m_lentWorkers.end()) return;
  if (--lent->second == 0) m_lentWorkers.erase(lent);
  ++m_accountWorkers[account];
}

void CListener::ForgetWaiting(const CSocketSession* session) {
  std::lock_guard<std::mutex> guard(m_workLock);
  std::erase_if(m_waiting, [session](const auto& entry) { return entry.Session.get() == session; });
}

std::size_t CListener::GetWaitingSessions() {
  std::lock_guard<std::mutex> guard(m_workLock);
  return m_waiting.size();
}

void CListener::RunAside(std::function<void()> job) { asio::post(m_impl->Aside, std::move(job)); }

void CListener::RemoveSession(CSocketSession* session) {
  std::lock_guard<std::mutex> guard(m_sessionsLock);
  for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
    if (it->get() == session) {
      m_pendingSessions.erase(session->GetSequence());
      m_loggedOnSessions.erase(session->GetSequence());
      // One closed to make room no longer counted already.
      if (m_evicted.erase(session) == 0 && m_counted > 0) --m_counted;
      m_sessions.erase(it);
      return;
    }
  }
}

void CListener::ForgetPendingSession(std::uint64_t sequence) {
  std::lock_guard<std::mutex> guard(m_sessionsLock);
  m_pendingSessions.erase(sequence);
}

bool CListener::TakeConnectionSlot() {
  std::lock_guard<std::mutex> guard(m_sessionsLock);
  if (m_counted >= m_connectionBound && !CloseOldestPendingLocked() && !CloseIdleLoggedOnLocked())
    return false;
  ++m_counted;
  return true;
}

void CListener::JoinLoggedOn(const std::shared_ptr<CSocketSession>& session) {
  std::lock_guard<std::mutex> guard(m_sessionsLock);
  // A session closed meanwhile has left the set and must not be kept.
  if (m_sessions.count(session) != 0 && m_evicted.count(session.get()) == 0)
    m_loggedOnSessions.emplace(session->GetSequence(), session);
}

bool CListener::CloseIdleLoggedOnLocked() {
  auto idlest = m_loggedOnSessions.end();
  for (auto it = m_loggedOnSessions.begin(); it != m_loggedOnSessions.end(); ++it) {
    if (!it->second->MayMakeRoom()) continue;
    if (idlest == m_loggedOnSessions.end() ||
        it->second->GetLastActivity() < idlest->second->GetLastActivity())
      idlest = it;
  }
  if (idlest == m_loggedOnSessions.end()) return false;
  const std::shared_ptr<CSocketSession> closed = std::move(idlest->second);
  m_loggedOnSessions.erase(idlest);
  m_evicted.insert(closed.get());
  if (m_counted > 0) --m_counted;
  kServerTrace.Printf("Idle logged-on connection closed to make room for another\n");
  closed->Close();
  return true;
}

void CListener::GiveConnectionSlotBack() {
  std::lock_guard<std::mutex> guard(m_sessionsLock);
  if (m_counted > 0) --m_counted;
}

bool CListener::CloseOldestPendingLocked() {
  if (m_pendingSessions.empty()) return false;
  const std::shared_ptr<CSocketSession> oldest = std::move(m_pendingSessions.begin()->second);
  m_pendingSessions.erase(m_pendingSessions.begin());
  m_evicted.insert(oldest.get());
  if (m_counted > 0) --m_counted;
  kServerTrace.Printf("Oldest connection not logged on closed to make room for another\n");
  oldest->Close();
  return true;
}

void CListener::OnDescriptorsExhausted(const std::string& error) {
  if (TakeReport("descriptors exhausted"))
    m_application.ReportEvent(0, 0, 0, Event::E0144, error);
  // One session at a time: the accepts failing together, or again before the descriptor of the
  // one closed was freed, close no more.
  const std::int64_t now = m_application.GetClock().MonotonicMilliseconds();
  std::lock_guard<std::mutex> guard(m_sessionsLock);
  if (!m_evicted.empty() ||
      (m_lastExhaustionClose && now - *m_lastExhaustionClose < kExhaustionBackOffMs))
    return;
  if (CloseOldestPendingLocked()) m_lastExhaustionClose = now;
}

}  // namespace KORVAN::VSM
