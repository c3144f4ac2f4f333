#include "vdb/DatabaseRegistry.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/Thread.h"
#include "vcm/CArray.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CMap.h"
#include "vdb/CDatabase.h"

namespace KORVAN::VDB {

namespace {

struct Registry {
  VCM::CCriticalSection lock;
  CArray<CDatabase*> cachedDatabases KORVAN_GUARDED_BY(lock);  // registration order, not owned
  // A leaf apart from the registry lock: peers are made and destroyed under a database's own
  // locks (a record cache writes back through an iterator peer under the pool lock).
  VCM::CCriticalSection peerLock;
  CMap<std::uint64_t, std::int32_t> peerCounts KORVAN_GUARDED_BY(peerLock);  // owner -> peers
};

// Made on first use (thread-safe), destroyed at process exit after every static object
// constructed later, which includes any database that registers during its construction.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

VCM::CCriticalSection& GetRegistryLock() { return TheRegistry().lock; }

namespace {

// Apart from the registry lock: a listener may reach the databases, which take it.
struct TReachability {
  std::mutex lock;
  std::shared_ptr<const ReachabilityListener> listener;
};

TReachability& Reachability() {
  static TReachability reachability;
  return reachability;
}

}  // namespace

void SetReachabilityListener(ReachabilityListener listener) {
  TReachability& reachability = Reachability();
  const std::lock_guard<std::mutex> guard(reachability.lock);
  reachability.listener =
      listener ? std::make_shared<const ReachabilityListener>(std::move(listener)) : nullptr;
}

void ReportReachability(bool reachable, const std::string& text) {
  std::shared_ptr<const ReachabilityListener> listener;
  {
    TReachability& reachability = Reachability();
    const std::lock_guard<std::mutex> guard(reachability.lock);
    listener = reachability.listener;
  }
  if (listener) (*listener)(reachable, text);
}

std::uint64_t GetOwnerThreadId() { return Platform::CurrentThreadId(); }

void AddThreadPeerRef() {
  Registry& registry = TheRegistry();
  const std::uint64_t owner = GetOwnerThreadId();
  VCM::CCriticalSectionGuard guard(registry.peerLock);
  if (std::int32_t* count = registry.peerCounts.Find(owner))
    ++*count;
  else
    registry.peerCounts.SetAt(owner, 1);
}

void ReleaseThreadPeerRef() {
  Registry& registry = TheRegistry();
  const std::uint64_t owner = GetOwnerThreadId();
  VCM::CCriticalSectionGuard guard(registry.peerLock);
  std::int32_t* count = registry.peerCounts.Find(owner);
  if (count && *count > 0) --*count;
}

std::optional<std::int32_t> GetThreadPeerRefCount(std::uint64_t ownerId) {
  Registry& registry = TheRegistry();
  VCM::CCriticalSectionGuard guard(registry.peerLock);
  const std::int32_t* count = registry.peerCounts.Find(ownerId);
  return count ? std::optional<std::int32_t>(*count) : std::nullopt;
}

void ClearThreadPeerRefsForTesting() {
  Registry& registry = TheRegistry();
  VCM::CCriticalSectionGuard guard(registry.peerLock);
  registry.peerCounts.RemoveAll();
}

void RegisterCachedDatabase(CDatabase* database) {
  Registry& registry = TheRegistry();
  VCM::CCriticalSectionGuard guard(registry.lock);
  registry.cachedDatabases.Add(database);
}

void UnregisterCachedDatabase(CDatabase* database) {
  Registry& registry = TheRegistry();
  VCM::CCriticalSectionGuard guard(registry.lock);
  CArray<CDatabase*>& list = registry.cachedDatabases;
  for (std::int32_t i = 0; i < list.GetCount(); ++i) {
    if (list[i] == database) {
      list.RemoveAt(i);
      return;
    }
  }
}

void CDatabase::ReleaseConnectionOwner(std::uint64_t ownerId) {
  Registry& registry = TheRegistry();
  VCM::CCriticalSectionGuard guard(registry.lock);
  for (CDatabase* database : registry.cachedDatabases) database->ReleaseOwner(ownerId);
}

}  // namespace KORVAN::VDB
