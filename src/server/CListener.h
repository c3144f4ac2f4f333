#pragma once
// CListener: the server's network side on Asio. It listens on every passive address of the TCP
// port, keeps two accepts outstanding per listening socket, turns each accepted socket into a
// client connection (CConnection) carried by a socket session, runs all socket I/O on one
// io_context served by a pool of worker threads, and answers discovery datagrams on UDP.
//
// Accept (per listening socket, two slots): accepted --peer refused (deny list, or outside a
// non-empty allow list; IPv4-mapped IPv6 peers count as IPv4, other IPv6 peers are in no IPv4
// list)--> event 345, socket closed; accepted --admitted--> session started. Every completion,
// refused or failed, re-arms its slot at once; after descriptor exhaustion (EMFILE, ENFILE,
// ENOBUFS, ENOMEM) after a short back-off, so a listening socket never runs out of accepts.
//
// Session (one per connection; all its handlers run on its strand, so it has one outstanding
// read and at most one outstanding write):
//   started --post--> reading --bytes--> frames dispatched under the connection's lock
//   (CApplication::AcquireConnection), output flushed into the session when no write is in
//   flight --> writing --written--> idle target served (fill level at most 1), next write
//   held (a refused logon holds the connection's input, CConnection::GetInputHoldMs) --hold
//   timer--> the frames that came meanwhile dispatched, as after a read
//   closing (close requested, read or write failure, stop) --writes done--> shutdown, the
//   connection released (ReleaseHandleAndRegistry), session removed.
// An exception escaping a pass reports event 791 and closes that connection; the worker goes on.
//
// With a server TLS context, a connection whose first byte is 0x16 (a TLS handshake record; a
// client hello message starts with 0x00) runs through its TLS channel for life.
//
// Invariants:
//   1. Every registered socket connection belongs to exactly one session of the set.
//   2. After Stop: no worker runs, no socket is open, the set is empty.
//
// Discovery reply (to the sender of any datagram; 264 bytes):
//   OFFSET SIZE DESCRIPTION
//      0     4  0
//      4     4  the TCP port, little-endian
//      8   256  the host name in UTF-8, zero-padded; byte 263 is always 0

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
}  // namespace Discovery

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
  // The TLS context of the server certificate; none: every connection stays plain.
  void SetTlsContext(std::shared_ptr<const Platform::CTlsContext> context) {
    m_tlsContext = std::move(context);
  }

  // Listens on every passive address of the port and starts the workers. False after event
  // 805 (a socket, bind or listen failed) or when the port resolves to no address.
  bool Start(std::uint16_t port);
  // The UDP socket of discovery on the port (Discovery::kPort, tests another), for the run
  // loop's poll; -1 when it cannot be bound (807 when it cannot be made).
  int StartDiscovery(std::uint16_t port);
  // Answers every datagram queued on the discovery socket.
  void AnswerDiscovery();
  // Stops accepting, closes every connection and joins the workers.
  void Stop();

  std::size_t GetSessionCount();
  // The TCP port of the first listening socket (the one the kernel chose for port 0).
  std::uint16_t GetBoundPort() const { return m_boundPort; }

  // ---- for the sessions ----
  CApplication& GetApplication() { return m_application; }
  const std::shared_ptr<const Platform::CTlsContext>& GetTlsContext() const { return m_tlsContext; }
  void RemoveSession(CSocketSession* session);

 private:
  // The Asio objects: io_context, listening sockets, accept strand and back-off timers, the
  // discovery socket.
  struct TImpl;
  friend struct TImpl;

  CApplication& m_application;
  std::unique_ptr<TImpl> m_impl;
  unsigned m_workerCount;
  std::uint16_t m_boundPort = 0;
  std::atomic<bool> m_stopping{false};
  std::shared_ptr<const Platform::CTlsContext> m_tlsContext;
  std::vector<std::thread> m_workers;
  std::mutex m_sessionsLock;
  std::set<std::shared_ptr<CSocketSession>> m_sessions;
};

}  // namespace KORVAN::VSM
