#pragma once
// The process-wide registry that the cached SQL back ends share:
//   - the registry lock, made on first use and destroyed at process exit;
//   - the live ODBC peer count of each owner id (ODBC iterator and binary peers add one when
//     made and release one when destroyed);
//   - the open cached databases, in registration order (not owned: each registers from its
//     constructor and unregisters from its destructor);
//   - who hears that a database server cannot be reached any more, and when it can again (the
//     server reports both as events; without a listener nothing is said).
//
// Every operation holds the registry lock for its whole duration, but for the peer counts,
// which have a lock of their own. Lock order: the registry lock before any database's own lock;
// the SQL back ends take it in their opening, commit and destruction paths, always first. The
// peer counts' lock is a leaf: peers are made and destroyed under any of those locks (a record
// cache writes back through a new iterator peer under the ODBC pool lock), and nothing is
// taken under it.
//
// An owner id names for whom a back end holds a connection handle; for a thread it is the
// thread's id (64-bit here).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vcm/CCriticalSection.h"

namespace KORVAN::VDB {

class CDatabase;

// The first lock of the order: every other lock of a cached database (its own, then its record
// cache's) is taken after it (KORVAN_ACQUIRED_AFTER(GetRegistryLock()) on those locks).
VCM::CCriticalSection& GetRegistryLock();

// The owner id of the calling thread.
std::uint64_t GetOwnerThreadId();

// Adds one to the calling thread's live-peer count, inserting the owner with 1 when absent.
void AddThreadPeerRef();
// Takes one from the calling thread's count when the owner is present and the count is above
// 0; never removes the entry, never goes below 0.
void ReleaseThreadPeerRef();
// The live-peer count of an owner; nullopt when it has never added one.
std::optional<std::int32_t> GetThreadPeerRefCount(std::uint64_t ownerId);
// Forgets every owner's count. Tests only.
void ClearThreadPeerRefsForTesting();

// Hears of a database server's reachability: `reachable` false when connections to it are
// lost or refused after it was reached once, true when one is made again; `text` names the
// server and, when lost, the driver's reason. Called without any database lock held, once per
// change (a back end says each outage and each end of one once).
using ReachabilityListener = std::function<void(bool reachable, const std::string& text)>;
// Installs the listener (an empty one removes it).
void SetReachabilityListener(ReachabilityListener listener);
// Hands the change to the listener, if any.
void ReportReachability(bool reachable, const std::string& text);

// Appends the database to the cached-database list (duplicates are kept).
void RegisterCachedDatabase(CDatabase* database);
// Removes the first entry equal to the database, moving later ones down; nothing when absent.
void UnregisterCachedDatabase(CDatabase* database);

}  // namespace KORVAN::VDB
