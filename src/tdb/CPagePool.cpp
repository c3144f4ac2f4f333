/*
 * Lends page buffers to caches and takes them back through one free list. A request tries the free
 * list, then growth, then a rebalance in which the registered caches trim themselves and so refill
 * the list. Grow and the methods ending in Locked expect the caller to hold m_mutex, which is not
 * recursive. A cache must be registered to count in the growth limit and the share.
 */
#include "tdb/CPagePool.h"

#include <algorithm>

#include "platform/MemoryLoad.h"

namespace KORVAN::TDB {

CPagePool::CPagePool(std::function<int()> memoryLoad) : m_memoryLoad(std::move(memoryLoad)) {}

CPagePool::~CPagePool() {
  while (CCachePage* page = m_free.Head()) {
    m_free.Remove(page);
    delete page;
  }
}

CPagePool& CPagePool::Instance() {
  static CPagePool pool(&Platform::GetMemoryLoadPercent);
  return pool;
}

CCachePage* CPagePool::TakeLocked(CCachePage* page, CPageCache* cache) {
  m_free.Remove(page);
  page->owner = cache;
  return page;
}

std::uint32_t CPagePool::ShareLocked() const {
  if (m_caches.empty()) return kMinimumShare;
  // With 1024 buffers made and 3 caches the share is 1020 / 3 = 340; with 16 made and 2 caches, 12
  // / 2 = 6 is raised to 8.
  const std::uint32_t made = m_made > 4 ? m_made - 4 : 0;
  return std::max<std::uint32_t>(kMinimumShare, made / static_cast<std::uint32_t>(m_caches.size()));
}

CCachePage* CPagePool::GetPage(CPageCache* cache, IPagePoolClient* client) {
  std::vector<IPagePoolClient*> caches;
  std::uint32_t share = 0;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_free.Head()) return TakeLocked(m_free.Head(), cache);
    const auto limit = std::min<std::uint32_t>(
        kBuffersPerCache * static_cast<std::uint32_t>(m_caches.size()), kMaximumBeforeLoad);
    // Two caches give a limit of 512. The load source is asked only once the limit is reached, and
    // under m_mutex, so it must not call back into the pool.
    if (m_made < limit || m_memoryLoad() < kMemoryLoadLimit) {
      Grow();
      return TakeLocked(m_free.Head(), cache);
    }
    share = ShareLocked();
    caches = m_caches;
  }
  {
    // Taken before m_mutex, as in UnregisterCache. m_mutex is free again during the trims, because
    // returning a buffer needs it.
    std::lock_guard<std::mutex> trimGuard(m_trimMutex);
    std::vector<IPagePoolClient*> current;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      current = m_caches;
    }
    for (IPagePoolClient* other : caches) {
      // A cache unregistered meanwhile is gone; only the asking cache is trimmed while its
      // own lock may be held by this thread, the others only when free.
      if (std::find(current.begin(), current.end(), other) == current.end()) continue;
      other->Trim(share, other == client);
    }
  }
  std::lock_guard<std::mutex> guard(m_mutex);
  // Another thread may have taken what the trims freed, so the list can be empty again.
  if (!m_free.Tail()) return nullptr;
  return TakeLocked(m_free.Tail(), cache);
}

void CPagePool::ReleasePage(CCachePage* page) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_free.Contains(page)) return;
  // A cache must unlink the page from its own list before it returns it.
  VCM_ASSERT(page->list == PageListId::kNone);
  page->owner = nullptr;
  page->pageNumber = 0;
  m_free.Append(page);
}

void CPagePool::RegisterCache(IPagePoolClient* client) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_caches.push_back(client);
}

void CPagePool::UnregisterCache(IPagePoolClient* client) {
  // A call from inside Trim would deadlock, since the rebalancing thread already holds this mutex.
  std::lock_guard<std::mutex> trimGuard(m_trimMutex);
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto it = std::find(m_caches.begin(), m_caches.end(), client);
  if (it != m_caches.end()) m_caches.erase(it);
}

std::uint32_t CPagePool::Tick() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return ++m_clock;
}

std::uint32_t CPagePool::GetClock() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_clock;
}

std::uint32_t CPagePool::GetBuffersMade() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_made;
}

std::uint32_t CPagePool::GetFreeCount() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_free.Count();
}

std::uint32_t CPagePool::GetShare() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return ShareLocked();
}

void CPagePool::SetMemoryLoadSource(std::function<int()> memoryLoad) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_memoryLoad = std::move(memoryLoad);
}

void CPagePool::Grow() {
  for (std::uint32_t i = 0; i < kGrowBatch; ++i) m_free.Append(new CCachePage());
  m_made += kGrowBatch;
}

}  // namespace KORVAN::TDB
