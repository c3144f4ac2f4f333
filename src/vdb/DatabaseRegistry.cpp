#include "vdb/DatabaseRegistry.h"

#include "platform/Thread.h"
#include "vcm/CArray.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CMap.h"
#include "vdb/CDatabase.h"

namespace KORVAN::VDB {

namespace {

struct Registry {
  VCM::CCriticalSection lock;
  CMap<std::uint64_t, std::int32_t> peerCounts KORVAN_GUARDED_BY(lock);  // owner id -> live peers
  CArray<CDatabase*> cachedDatabases KORVAN_GUARDED_BY(lock);  // registration order, not owned
};

// Made on first use (thread-safe), destroyed at process exit after every static object
// constructed later, which includes any database that registers during its construction.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

VCM::CCriticalSection& GetRegistryLock() { return TheRegistry().lock; }

std::uint64_t GetOwnerThreadId() { return Platform::CurrentThreadId(); }

void AddThreadPeerRef() {
  Registry& registry = TheRegistry();
  const std::uint64_t owner = GetOwnerThreadId();
  VCM::CCriticalSectionGuard guard(registry.lock);
  if (std::int32_t* count = registry.peerCounts.Find(owner))
    ++*count;
  else
    registry.peerCounts.SetAt(owner, 1);
}

void ReleaseThreadPeerRef() {
  Registry& registry = TheRegistry();
  const std::uint64_t owner = GetOwnerThreadId();
  VCM::CCriticalSectionGuard guard(registry.lock);
  std::int32_t* count = registry.peerCounts.Find(owner);
  if (count && *count > 0) --*count;
}

std::optional<std::int32_t> GetThreadPeerRefCount(std::uint64_t ownerId) {
  Registry& registry = TheRegistry();
  VCM::CCriticalSectionGuard guard(registry.lock);
  const std::int32_t* count = registry.peerCounts.Find(ownerId);
  return count ? std::optional<std::int32_t>(*count) : std::nullopt;
}

void ClearThreadPeerRefsForTesting() {
  Registry& registry = TheRegistry();
  VCM::CCriticalSectionGuard guard(registry.lock);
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
