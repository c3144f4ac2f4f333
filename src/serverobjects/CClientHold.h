#pragma once
// CClientHold: the bound on a write transaction that a target keeps open for its client between
// requests (a quick merge waiting for its finish, a server-side merge's changeset). While such
// a transaction is open every other session's write to the repository waits for it, and gives
// up after its own wait (60 s for submits and administration, 15 s or 1 s for a sync). So the
// target holds it only while its client keeps it busy: each request of the client (or step of
// the target's own work) renews the hold for kBoundMs, and when kBoundMs pass without one the
// connection wakes the target (CMsgTarget::OnDeadline), which ends the transaction and tells
// its client that the work was abandoned.
//
// The bound lies well below the 60 s others wait: a client's round trip takes far less, and a
// client that stops sending keeps the repository's writers waiting at most this long.
//
// States: idle --Renew--> held (the connection holds a deadline for the target) --Renew-->
// held, a later deadline --End, or the deadline served--> idle. The destructor ends a hold.

#include <cstdint>

#include "platform/Clock.h"
#include "server/CConnectBase.h"
#include "server/CMsgTarget.h"

namespace KORVAN::VSO {

class CClientHold {
 public:
  // How long a transaction may wait for the client's next request.
  static constexpr std::int64_t kBoundMs = 10000;

  CClientHold(VSM::CMsgTarget& target, Platform::IClock& clock) : m_target(target), m_clock(clock) {}
  CClientHold(const CClientHold&) = delete;
  CClientHold& operator=(const CClientHold&) = delete;
  ~CClientHold() { End(); }

  // The hold starts, or goes on for kBoundMs from now.
  void Renew() {
    m_held = true;
    if (VSM::CConnectBase* connection = m_target.GetConnection())
      connection->SetDeadline(&m_target, m_clock.MonotonicMilliseconds() + kBoundMs);
  }
  // The transaction is gone: no deadline any more.
  void End() {
    if (!m_held) return;
    m_held = false;
    if (VSM::CConnectBase* connection = m_target.GetConnection()) connection->ClearDeadline(&m_target);
  }
  // The connection served the deadline (and cleared it).
  void Expired() { m_held = false; }
  bool IsHeld() const { return m_held; }

 private:
  VSM::CMsgTarget& m_target;
  Platform::IClock& m_clock;
  bool m_held = false;
};

}  // namespace KORVAN::VSO
