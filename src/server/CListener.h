#pragma once
// CListener: the server's network side on Asio. It listens on every passive address of the TCP
// port, keeps two accepts outstanding per listening socket, turns each accepted socket into a
// client connection (CConnection) carried by a socket session, runs all socket I/O on one
// io_context served by a pool of worker threads, and answers discovery datagrams on UDP.
//
// Accept (per listening socket, two slots): accepted --peer refused (deny list, or outside a
// non-empty allow list; IPv4-mapped IPv6 peers count as IPv4, other IPv6 peers are in no IPv4
// list)--> event 345, socket closed; accepted --admitted--> session started (once a stop began:
// its connection released at once, never served). Every completion, refused or failed, re-arms
// its slot at once; after descriptor exhaustion (EMFILE, ENFILE, ENOBUFS, ENOMEM) after a
// back-off of kExhaustionBackOffMs, having closed the oldest connection not yet logged on (the
// failure reported once a minute), so a listening socket never runs out of accepts and never
// spins on a failing one.
//
// Connections in all are bounded below the descriptor limit (GetConnectionBound): the
// descriptors the process may open (the soft RLIMIT_NOFILE at Start) less those open at Start
// (databases, logs, the listening sockets), halved, so that the other half stays for the
// database, log and repository files opened later; MaxConnections may lower it. At the bound,
// an accepted connection takes the place of the oldest one not yet logged on, which is closed:
// connections that never log on cannot keep an honest logon out. When all are logged on, it takes
// the place of the logged-on connection of an ordinary account (not an administrator's: the
// backup user's or one of a holder of the server's policy administration right) that holds
// nothing across requests and went on least lately; when there is none, the accepted one is
// closed at once (event 345, once a minute). The last GetReservedConnections places of the bound
// are the administrators': a logon of an ordinary account while the logged-on connections hold
// all other places is refused (AdmitAccount), so the administrator always finds a place.
//
// Session (one per connection; all its handlers run on its strand, so it has one outstanding
// read and at most one outstanding write):
//   started --post--> reading --bytes--> frames dispatched under the connection's lock
//   (CApplication::AcquireConnection), output flushed into the session when no write is in
//   flight --> writing --written--> idle target served (fill level at most 1), next write
//   held (a refused logon holds the connection's input, CConnection::GetInputHoldMs) --hold
//   timer--> the frames that came meanwhile dispatched, as after a read
//   a target's deadline (CConnectBase::SetDeadline) --target timer--> the targets due woken
//   under the connection's lock and their output flushed, whatever the peer does
//   logged on, a pass due and no worker of its account free (TakeWorker) --> parked: nothing
//   read, the pass waits --a worker given back to it (Resume)--> the pass: the requests that
//   came, the output, a target's deadline
//   a request for a repository not yet open (CConnection::OnOpenRepository) --> its opening
//   runs aside, the pass ends and gives its worker back, no request of it is served --the
//   opening ended (MakeOpeningWakeUp)--> a pass with a worker: that request, then the others
//   the client resets the connection (an error wait always outstanding, and before each
//   request IsPeerGone) --> closing: the requests still waiting are not served
//   closing (close requested, read or write failure, stop) --writes done--> shutdown, the
//   connection released (ReleaseHandleAndRegistry), session removed.
// An exception escaping a pass reports event 791 and closes that connection; the worker goes on.
//
// Workers: one connection occupies at most one (its passes run on its strand). The passes of
// logged-on connections take a worker of their account first: an account has at most a quarter
// of the workers at once, and the logged-on connections together all but a quarter (at least
// one), which is kept for connections not yet logged on, whose passes never wait. So however
// long one account's requests take (reading the largest records, one after the other on many
// connections), other accounts are served, and a logon always finds a worker. A pass of a
// connection that holds work across requests (a submit's transaction) may be what the
// account's other passes wait for: it may take a second share of the account, never more and
// never one of the workers kept for logons, so that one account holding many transactions,
// each pass of them blocked on the next one's hold, still leaves the others and the logons
// theirs. A request waiting for a repository's opening holds no worker (it is served again
// once the opening ended); one that waits for it on its worker (a lookup inside another
// request) lends its place in the account's share (LendWorker). While places are kept for
// administrators, an administrator's pass may take the workers kept back from the logged-on
// connections: it waits only for its own account's share, never for ordinary accounts' passes.
//
// With a server TLS context, a connection whose first byte is 0x16 (a TLS handshake record; a
// client hello message starts with 0x00) runs through its TLS channel for life; without one,
// such a connection is closed at once (event 892).
//
// Bounds of a session (TConnectionLimits, from the application at Start). Time-outs are kept on
// the application's clock (tests move it); a sweep every kSweepMs looks for sessions whose
// earliest deadline has passed and lets them check it on their strand.
//   - it must complete its first frame, or its TLS handshake, within the handshake time-out,
//     and log on within the idle time-out; otherwise it is closed;
//   - once logged on, while it holds something across requests (a submit's transaction,
//     CConnection::HoldsWorkAcrossRequests), it is closed when no whole request of it was
//     served for the idle time-out (the bytes of a frame not yet whole, and the answers written
//     to it, are no progress), when, the idle time-out after the hold began, the bytes of its
//     whole requests fall behind kHeldWorkLeastRate, and when the hold has lasted the hold
//     time-out whatever its rate: closing it gives the hold back (event 1267 names the peer,
//     the user and the cause);
//   - while its unsent output (the connection's output queue and the bytes handed to the
//     socket) is above its bound, no request of it is served and its input is not read; once
//     below, both go on; when none of that output is read for the idle time-out, it is closed.
//     The bound is kUnsentOutputBeforeLogon before the logon (a logon needs a few hundred
//     bytes) and while the memory held for all sessions (unsent output, unread input, read
//     buffers, answers being built) is above MaxConnectionMemory, MaxUnsentOutput otherwise;
//   - an answer is counted while a request builds it (every 64 KB it grows,
//     IOutputSink::OnOutputGrown), and a request that builds a large one whole first reserves
//     it (IOutputSink::ReserveOutput), which is refused when it would pass MaxConnectionMemory;
//   - its input is read only while less than two frames of it wait unserved (a frame is served
//     as soon as it is whole unless the session's requests are held back, and then the further
//     ones wait in the socket);
//   - the sessions of a peer address (an IPv4 address, or the /64 network of an IPv6 one) are
//     counted, all of them and those not yet logged on; a peer at either bound has further
//     connections closed at accept (event 345, once a minute per peer);
//   - the logged-on sessions of an account are counted; a logon beyond MaxConnectionsPerUser
//     is refused (AdmitAccount).
// A logon check that may take seconds (PAM) runs on a pool of its own (RunAside), never on a
// worker; the session serves nothing of that connection until it ended.
//
// In loopback-only mode (a local server) the listening sockets are 127.0.0.1 and ::1.
//
// Discovery answers each source address at most kRepliesPerWindow times per window; the
// sources answered within the window are kept in a table of kSources entries, and a datagram
// from a new source when the table is full takes the place of the source whose window began
// first. All sources together get at most kRepliesPerWindowTotal replies per window, so the
// replies of one window are bounded however many sources a sender claims.
//
// Invariants:
//   1. Every registered socket connection belongs to exactly one session, which is in the set
//      from its connection's making until it released it, but for the accept handler's step
//      between the two: an accept that finds the stop begun releases the connection there.
//   2. After Stop: no worker runs, no socket is open, the set is empty, no socket connection is
//      registered.
//   3. The held-bytes count is the sum of what the sessions of the set last accounted and of
//      the answers their passes are building.
//   4. Workers taken by logged-on passes: at most GetWorkersPerAccount per account (twice that
//      with passes of sessions holding work across requests) and GetWorkersForLoggedOn in all;
//      a parked session is in the waiting line until it is resumed or ends.
//   5. Connections counted against GetConnectionBound: the sessions of the set but those
//      closed to make room, and an accepted one not yet joined; never more than the bound.
//
// Discovery reply (to the sender of any datagram; 264 bytes):
//   OFFSET SIZE DESCRIPTION
//      0     4  0
//      4     4  the TCP port, little-endian
//      8   256  the host name in UTF-8, zero-padded; byte 263 is always 0

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/CAppBase.h"
#include "server/CConnectBase.h"
#include "server/CReportThrottle.h"
#include "vcm/CIPRangeList.h"

namespace KORVAN::Platform {
class CTlsContext;
}

namespace KORVAN::VSM {

class CApplication;
class CSocketSession;

namespace Discovery {
inline constexpr std::uint16_t kPort = 2010;
inline constexpr std::size_t kReplySize = 264;
inline constexpr std::size_t kPortOffset = 4;
inline constexpr std::size_t kHostNameOffset = 8;
inline constexpr std::size_t kHostNameSize = 256;
static_assert(kHostNameOffset + kHostNameSize == kReplySize);
inline constexpr std::int64_t kWindowMilliseconds = 1000;
inline constexpr std::uint32_t kRepliesPerWindow = 4;
inline constexpr std::size_t kSources = 64;
inline constexpr std::uint32_t kRepliesPerWindowTotal = 512;
}  // namespace Discovery

// The bound of unsent output of a session not yet logged on (and of every session while the
// memory of all is above MaxConnectionMemory), and the size of its reads.
inline constexpr std::size_t kUnsentOutputBeforeLogon = 8 * 1024;
inline constexpr std::size_t kReadSizeBeforeLogon = 4 * 1024;
// The least rate (bytes a second, averaged from its start) at which a connection's work held
// across requests (a submit's transaction) must go on once the idle time-out has passed since
// it began; counted in the bytes of the whole requests the client sent.
inline constexpr std::uint64_t kHeldWorkLeastRate = 1024;
// How long accepting rests after the system ran out of descriptors.
inline constexpr std::int64_t kExhaustionBackOffMs = 100;
// How often the sessions' deadlines are looked at.
inline constexpr std::int64_t kSweepMs = 250;

class CListener {
 public:
  explicit CListener(CApplication& application);
  ~CListener();
  CListener(const CListener&) = delete;
  CListener& operator=(const CListener&) = delete;

  // Workers: 2p + 2 for p processors (1 when p is 0 or above 1999); tests may fix the count
  // before Start.
  static unsigned DefaultWorkerCount(unsigned processors);
  void SetWorkerCount(unsigned count) { m_workerCount = count; }
  // The TLS context of the server certificate; none: every connection stays plain. Set before
  // Start: the sessions read it on the workers without a lock.
  void SetTlsContext(std::shared_ptr<const Platform::CTlsContext> context) {
    m_tlsContext = std::move(context);
  }

  // Listening on the loopback addresses only (a local server), instead of every passive address.
  void SetLoopbackOnly(bool loopbackOnly) { m_loopbackOnly = loopbackOnly; }

  // Listens on every passive address of the port (or the loopback ones) and starts the workers;
  // the connection limits are the application's at this moment. Port 0: the kernel chooses one,
  // which every further address takes. False after event 805 (a socket, bind or listen failed)
  // or when the port resolves to no address.
  bool Start(std::uint16_t port);
  // The UDP socket of discovery on the port (Discovery::kPort, tests another), for the run
  // loop's poll; -1 when it cannot be bound (807 when it cannot be made).
  int StartDiscovery(std::uint16_t port);
  // Takes the datagrams queued on the discovery socket (at most a batch, so that a flood does
  // not hold the run loop) and answers those the source limit lets through; their number.
  std::size_t AnswerDiscovery();
  // Stops accepting, closes every connection and joins the workers.
  void Stop();

  std::size_t GetSessionCount();
  // The most connections at once: half of the descriptors the `limit` leaves beyond the `open`
  // ones (at least 1).
  static std::size_t DescriptorBound(std::uint64_t limit, std::uint64_t open);
  // The bound of connections in all, from Start on (DescriptorBound of the process, lowered by
  // MaxConnections).
  std::size_t GetConnectionBound() const { return m_connectionBound; }
  // The last places of the bound, which only administrators' logons take (ReservedConnections,
  // at most half the bound).
  std::size_t GetReservedConnections() const { return m_reservedConnections; }
  // The memory the sessions hold (unsent output, unread input, read buffers), in bytes, and the
  // most it held since Start.
  std::int64_t GetHeldBytes() const { return m_heldBytes.load(); }
  std::int64_t GetPeakHeldBytes() const { return m_peakHeldBytes.load(); }
  // The sessions whose input is not read now for their unsent output.
  std::int64_t GetSessionsHoldingInput() const { return m_holdingInput.load(); }
  // The workers one account's connections may occupy at once, and those the connections that
  // are logged on may occupy at once (the rest serve connections not yet logged on); from the
  // worker count at Start.
  unsigned GetWorkersPerAccount() const { return m_workersPerAccount; }
  unsigned GetWorkersForLoggedOn() const { return m_workersForLoggedOn; }
  // The logged-on sessions that wait for a worker now.
  std::size_t GetWaitingSessions();
  // The TCP port of the first listening socket (the one the kernel chose for port 0).
  std::uint16_t GetBoundPort() const { return m_boundPort; }
  // The addresses of the listening sockets, as text ("0.0.0.0", "::1").
  std::vector<std::string> GetListeningAddresses() const;
  // Lets every session whose earliest deadline has passed on the application's clock check it
  // now (the sweep does so every kSweepMs).
  void CheckDeadlines();

  // Points where a test may hold the listener to order a stop against an accept: an accepted
  // connection about to join the set of sessions, resp. joined and not yet served (both on the
  // accept strand), and a stop that asked every session of the set to close and has not yet
  // waited for the workers. Set before Start.
  enum class TStep { kAcceptJoining, kAcceptJoined, kStopClosedSessions };
  void SetStepHookForTesting(std::function<void(TStep)> hook) { m_stepHook = std::move(hook); }

  // ---- for the sessions ----
  CApplication& GetApplication() { return m_application; }
  const std::shared_ptr<const Platform::CTlsContext>& GetTlsContext() const { return m_tlsContext; }
  const TConnectionLimits& GetLimits() const { return m_limits; }
  void RemoveSession(CSocketSession* session);
  // The session logged on, or ended before it did: no longer among those that make room for a
  // new connection at the bound.
  void ForgetPendingSession(std::uint64_t sequence);
  // An ordinary account's session logged on: one of those that make room for a new connection
  // once all places of the bound are taken by logged-on sessions.
  void JoinLoggedOn(const std::shared_ptr<CSocketSession>& session);
  // The number the next session is known by: sessions are closed oldest first at the bound.
  std::uint64_t NextSessionSequence() { return ++m_sessionSequence; }
  // Counts a session of the peer's key; false (the caller refuses it) when the key has as many
  // sessions, or as many not yet logged on, as the limits allow.
  bool AdmitPeer(const std::string& key);
  // A session of the key logged on or ended before it did (once per session), resp. ended.
  void LeavePending(const std::string& key);
  void LeavePeer(const std::string& key);
  // Counts a logged-on session of the account: refused at MaxConnectionsPerUser, and for
  // somebody else than an administrator when the logged-on sessions hold all places of the
  // bound but the reserved ones.
  IOutputSink::EAdmission AdmitAccount(std::uint32_t userId, bool administrator);
  void LeaveAccount(std::uint32_t userId);
  // Adds to (or, negative, takes from) the memory the sessions hold, resp. the sessions whose
  // input is held.
  void ChangeHeldBytes(std::int64_t change);
  // Adds to the memory the sessions hold unless that passes MaxConnectionMemory; false then,
  // nothing added.
  bool TryAddHeldBytes(std::size_t bytes);
  // A worker for a pass of a logged-on session of the account: true when the account and the
  // logged-on sessions together are below their shares of the workers (the worker is counted);
  // false otherwise, and the session waits in line until GiveWorkerBack hands it one
  // (CSocketSession::Resume, counted for it) or it ends (ForgetWaiting). With `beyondShare`
  // (a session holding work across requests, which others of the account may wait for) the
  // account may hold up to a second share: its held work goes on while its other requests wait
  // for it, but however many transactions it holds (each pass blocked on the next one's hold),
  // it never takes the workers kept for logons nor more than two shares of the others'.
  bool TakeWorker(const std::shared_ptr<CSocketSession>& session, std::uint32_t account,
                  bool beyondShare = false);
  void GiveWorkerBack(std::uint32_t account);
  // A pass of the account waits for a repository's opening on its worker: the worker's place in
  // the account's share is lent to the account's other requests meanwhile (those for other
  // repositories go on), at most a share's worth at a time, so that an account holds at most
  // twice its share while requests of it wait; the worker still counts among the logged-on
  // ones. False when nothing was lent. TakeLentWorkerBack ends a loan when the wait ended (the
  // account may hold more than its share until its passes end).
  bool LendWorker(std::uint32_t account);
  void TakeLentWorkerBack(std::uint32_t account);
  void ForgetWaiting(const CSocketSession* session);
  void ChangeSessionsHoldingInput(std::int64_t change) { m_holdingInput += change; }
  bool IsOverMemoryBound() const { return m_heldBytes.load() > m_memoryBound; }
  // Runs the job on the pool of logon checks.
  void RunAside(std::function<void()> job);
  // Whether a refusal of the key is worth an event now (once a minute per key).
  bool TakeReport(const std::string& key) { return m_reports.Take(key); }

 private:
  // The Asio objects: io_context, listening sockets, accept strand and back-off timers, the
  // sweep timer, the discovery socket and the pool of logon checks.
  struct TImpl;
  friend struct TImpl;

  void Step(TStep step) {
    if (m_stepHook) m_stepHook(step);
  }
  // Counts a connection about to be made against the bound, closing the oldest session not yet
  // logged on to make room at the bound; false when none is left to close (nothing counted).
  bool TakeConnectionSlot();
  void GiveConnectionSlotBack();
  // Under m_sessionsLock: closes the oldest session not yet logged on, which no longer counts;
  // false when there is none.
  bool CloseOldestPendingLocked();
  // Under m_sessionsLock: closes the logged-on session of an ordinary account that holds
  // nothing across requests and went on least lately, which no longer counts; false when there
  // is none.
  bool CloseIdleLoggedOnLocked();
  // The workers an account may hold for a pass: its share, or two shares for a pass of a
  // session holding work across requests.
  unsigned AccountBoundLocked(bool beyondShare) const {
    return beyondShare ? 2 * m_workersPerAccount : m_workersPerAccount;
  }
  // Under m_workLock: takes the first session in line whose account has room, with a worker
  // counted for it (its account in `account`); null when none may have one now.
  std::shared_ptr<CSocketSession> TakeNextWaitingLocked(std::uint32_t& account);
  // The system has no descriptor for an accept: the oldest session not yet logged on makes room.
  void OnDescriptorsExhausted(const std::string& error);

  CApplication& m_application;
  std::unique_ptr<TImpl> m_impl;
  unsigned m_workerCount;
  std::uint16_t m_boundPort = 0;
  bool m_loopbackOnly = false;
  TConnectionLimits m_limits;
  std::int64_t m_memoryBound = 0;
  std::atomic<bool> m_stopping{false};
  std::shared_ptr<const Platform::CTlsContext> m_tlsContext;
  std::vector<std::thread> m_workers;
  std::mutex m_sessionsLock;
  std::set<std::shared_ptr<CSocketSession>> m_sessions;
  // Under m_sessionsLock: the sessions not yet logged on, oldest first; the connections
  // counted against the bound (those of the set but the ones closed to make room, and one being
  // made); the sessions closed to make room that have not ended yet.
  std::map<std::uint64_t, std::shared_ptr<CSocketSession>> m_pendingSessions;
  // Under m_sessionsLock: the logged-on sessions of ordinary accounts (JoinLoggedOn).
  std::map<std::uint64_t, std::shared_ptr<CSocketSession>> m_loggedOnSessions;
  std::size_t m_counted = 0;
  std::set<const CSocketSession*> m_evicted;
  // When descriptors last ran out and a session was closed for it (application clock, ms).
  std::optional<std::int64_t> m_lastExhaustionClose;
  std::size_t m_connectionBound = 1;
  std::size_t m_reservedConnections = 0;
  std::atomic<std::uint64_t> m_sessionSequence{0};
  // Sessions per peer key: all of them, and those not yet logged on.
  struct TPeer {
    std::uint32_t Sessions = 0;
    std::uint32_t Pending = 0;
  };
  std::mutex m_countsLock;
  std::map<std::string, TPeer> m_peers;
  // Logged-on sessions per account (user id), and of all accounts.
  std::map<std::uint32_t, std::uint32_t> m_accounts;
  std::size_t m_loggedOnCount = 0;
  // Workers occupied by passes of logged-on sessions, all and per account, and the sessions
  // waiting for one, first come first served among those whose account has room.
  std::mutex m_workLock;
  unsigned m_workersPerAccount = 1;
  unsigned m_workersForLoggedOn = 1;
  unsigned m_loggedOnWorkers = 0;
  std::map<std::uint32_t, unsigned> m_accountWorkers;
  // Per account: the workers waiting for an opening whose places are lent (LendWorker).
  std::map<std::uint32_t, unsigned> m_lentWorkers;
  struct TWaiting {
    std::shared_ptr<CSocketSession> Session;
    std::uint32_t Account = 0;
    bool BeyondShare = false;
  };
  std::deque<TWaiting> m_waiting;
  std::atomic<std::int64_t> m_heldBytes{0};
  std::atomic<std::int64_t> m_peakHeldBytes{0};
  std::atomic<std::int64_t> m_holdingInput{0};
  CReportThrottle m_reports;
  std::function<void(TStep)> m_stepHook;
};

}  // namespace KORVAN::VSM
