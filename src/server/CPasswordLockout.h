#pragma once
// CPasswordLockout: the failed logons of the server, shared by every connection: each account's
// failed password checks per source network with the time-limited locks they lead to, the checks
// under way, and which logon refusals are worth an event.
//
// A source is the network of the client's address (TLogonSource, made by the transport: an IPv4
// address's /24, an IPv6 address's /64); loopback is a network of its own, and an in-process
// connection has the empty network.
//
// Per account and network:
//   counting --failure, the count reaches the limit--> locked for that network (count back to 0)
//   locked   --the lock's time passed--> counting
// Per account:
//   failures from kNetworksForAccountLock networks other than loopback, each since the account's
//   last lock began and within kAccountWindowMs --> locked for every network but loopback
//   any --Clear (an administrator's change, a certificate logon, the unlock the server's
//         account asks for with "korvan-server --unlock")--> nothing kept
// A successful password logon forgets its own network's failures and locks (ClearSource),
// nobody else's. So an outsider's guesses lock the account for the outsider's network only;
// guesses from many networks lock it for every network but loopback; a logon from loopback is
// held only by loopback's own failures (which any account of the machine can cause), and a
// certificate logon, which checks no password, by none.
//
// The n-th lock of a network (of the account) since the last clear lasts kFirstLockMs *
// 2^(n-1), at most kLongestLockMs: no lock is for good. Accounts under policy 29 ("Nonlockable
// Account", which the default policy set gives everyone) are locked as well: the lock ends by
// itself, and without it their passwords could be guessed without end.
//
// A password proof takes no time to check: it is checked and counted in one step (Settle), so
// that proofs side by side never wait for, nor refuse, each other. A check that takes its time
// (PAM, on the pool of slow checks) is reserved before it is made (ReserveAside) and released
// with its result (ReleaseAside): it takes the account's attempt and its network's share of
// that pool (one check at a time per network, across all accounts). A network whose share is
// taken is refused at once, never queued, so that however many checks one network starts, the
// checks of another wait for none of them; and all networks but loopback together have at
// most limit * kNetworksForAccountLock such checks under way. A check is never made while its
// network or account is locked; one whose network or account was locked while it ran (by
// proofs meanwhile) has its outcome withheld: it counts nothing and is answered as locked, so
// that no more than the limit of guesses from a network are answered between its locks, and
// an honest proof never waits for a slow check.
//
// Reports: an account's failures are worth one event a minute (the first, and then the first
// after a minute without a report); each lock is reported once, when it begins. Other refusals
// go through a CReportThrottle (TakeRefusalReport).
//
// Invariants:
//   1. Only accounts with a failure, a lock or a check under way since their last Clear have an
//      entry, so the table holds no more accounts than the user table has users; an account
//      holds at most kNetworksPerAccount networks.
//   2. A network's failures stay below the limit they were counted against: the failure that
//      reaches it locks the network and starts the count again. An outcome is answered only
//      while neither the network nor the account is locked for the source.
//   3. A network has at most kChecksAsidePerNetwork checks aside under way; only networks with
//      one have an entry in the table of shares, so it holds no more entries than checks run.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "server/CReportThrottle.h"
#include "vcm/CCriticalSection.h"

namespace KORVAN::Platform {
class IClock;
}

namespace KORVAN::VSM {

// Where a logon attempt comes from, as the lockout tells sources apart.
struct TLogonSource {
  std::string Network;
  bool Loopback = false;
};

class CPasswordLockout {
 public:
  static constexpr std::int64_t kFirstLockMs = 60 * 1000;
  static constexpr std::int64_t kLongestLockMs = 60 * 60 * 1000;
  // Failures of one account reported at most once in this time.
  static constexpr std::int64_t kReportIntervalMs = 60 * 1000;
  // Networks whose failures within the window lock the account for all but loopback.
  static constexpr std::size_t kNetworksForAccountLock = 4;
  static constexpr std::int64_t kAccountWindowMs = kLongestLockMs;
  // Networks kept per account; a new one makes room by forgetting the one whose last failure is
  // oldest (never one with a check under way).
  static constexpr std::size_t kNetworksPerAccount = 64;
  // Checks on the pool of slow checks one network may have under way at once.
  static constexpr std::uint32_t kChecksAsidePerNetwork = 1;

  explicit CPasswordLockout(Platform::IClock& clock);
  CPasswordLockout(const CPasswordLockout&) = delete;
  CPasswordLockout& operator=(const CPasswordLockout&) = delete;

  // Milliseconds the account stays locked for the source; 0 when it is not locked for it.
  std::int64_t GetRemainingLockMs(std::uint32_t userId, const TLogonSource& source) {
    return GetLock(userId, source).RemainingMs;
  }
  // Where the account is locked for the source, and for how long still.
  struct TLock {
    std::int64_t RemainingMs = 0;  // 0: not locked for the source
    bool AccountWide = false;      // the account's own lock (guesses from many networks)
  };
  TLock GetLock(std::uint32_t userId, const TLogonSource& source);

  struct TFailure {
    bool Report = false;      // the failure is worth an event
    std::int64_t LockMs = 0;  // the lock this failure began; 0 when it began none
    // The part of that lock that holds every network but loopback (guesses from many
    // networks); 0 when the lock holds the failure's own network only.
    std::int64_t AccountLockMs = 0;
  };
  // What a check of a password showed, and what the lockout makes of it.
  enum class EOutcome {
    kNotMade,  // the check could not be made (a PAM service that did not start)
    kPassed,
    kFailed,
    kLocked,  // the account is locked for the source: the outcome is withheld, nothing counted
  };
  struct TCheck {
    EOutcome Outcome = EOutcome::kNotMade;
    TFailure Counted;  // of a failed check: what its failure began
  };

  // A password check made at once (a proof: `passed` is its result), checked against the lock
  // and counted in one step: kLocked, and nothing counted, when the account is locked for the
  // source; else kPassed, or kFailed counted against `limit` (at least 1) attempts.
  TCheck Settle(std::uint32_t userId, const TLogonSource& source, std::uint32_t limit, bool passed);

  enum class EAside {
    kReserved,
    kLocked,  // the account is locked for the source
    kBusy,    // the network's share of the pool of slow checks is taken, or the checks of all
              // networks under way for the account reach their bound
  };
  // Reserves a check on the pool of slow checks against `limit` attempts, with the network's
  // share of the pool; nothing is reserved unless the answer is kReserved. A lock answers
  // before the share.
  EAside ReserveAside(std::uint32_t userId, const TLogonSource& source, std::uint32_t limit);
  // Ends a check reserved by ReserveAside (`made`: kNotMade, kPassed or kFailed) and gives the
  // network's share back: as Settle, the outcome withheld (kLocked) when the account was locked
  // for the source while the check ran.
  TCheck ReleaseAside(std::uint32_t userId, const TLogonSource& source, std::uint32_t limit,
                      EOutcome made);

  // Whether a failed logon of the account that checked no password (nothing to count) is worth
  // an event, under the same rule of one a minute.
  bool TakeReport(std::uint32_t userId);
  // Whether another logon refusal of the key (an event and its source or account) is worth an
  // event: CReportThrottle's rule.
  bool TakeRefusalReport(const std::string& key) { return m_refusals.Take(key); }

  // Forgets the account's failures and locks, of every network (an administrator's change).
  void Clear(std::uint32_t userId);
  // Forgets the failures and locks of the source's network (a successful logon from it).
  void ClearSource(std::uint32_t userId, const TLogonSource& source);

 private:
  struct TNetwork {
    std::uint32_t Failures = 0;
    std::uint32_t Checking = 0;
    std::uint32_t Locks = 0;
    std::int64_t LockedUntil = 0;
    std::int64_t LastFailure = 0;
    bool Loopback = false;
  };
  struct TAccount {
    std::map<std::string, TNetwork> Networks;
    std::uint32_t Locks = 0;
    std::int64_t LockedUntil = 0;
    // Failures before this time do not count toward the next account lock.
    std::int64_t CountFrom = 0;
    bool Reported = false;
    std::int64_t LastReport = 0;
  };
  // The minute rule; the lock is held.
  static bool TakeReport(TAccount& account, std::int64_t now);
  // The lock of the account for the source, with the lock held.
  TLock LockLocked(std::uint32_t userId, const TLogonSource& source, std::int64_t now)
      KORVAN_REQUIRES(m_lock);
  // A check's result, counted with the lock held (Settle, ReleaseAside).
  TCheck SettleLocked(std::uint32_t userId, const TLogonSource& source, std::uint32_t limit,
                      EOutcome made, std::int64_t now) KORVAN_REQUIRES(m_lock);
  // The account's entry of the network, made when missing; null when the account has no room.
  static TNetwork* FindNetwork(TAccount& account, const std::string& network);
  static TLock LockOf(const TAccount& account, const TNetwork* network, const TLogonSource& source,
                      std::int64_t now);
  // Counts a failure of the network; the lock is held.
  static TFailure CountFailure(TAccount& account, TNetwork& network, const TLogonSource& source,
                               std::uint32_t limit, std::int64_t now);

  Platform::IClock& m_clock;
  VCM::CCriticalSection m_lock;
  std::unordered_map<std::uint32_t, TAccount> m_accounts KORVAN_GUARDED_BY(m_lock);
  // Network -> its checks aside under way (never 0).
  std::unordered_map<std::string, std::uint32_t> m_checksAside KORVAN_GUARDED_BY(m_lock);
  CReportThrottle m_refusals;
};

}  // namespace KORVAN::VSM
