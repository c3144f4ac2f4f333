#pragma once
// CPagePool: the process-wide store of 4096-byte page buffers that every page cache borrows
// from. Buffers nobody holds wait in a free list (oldest returned handed out first); when it is
// empty the pool makes 16 more while it is small (fewer than min(256 x caches, 1024) buffers)
// or memory is plentiful (load below 90 %), and otherwise asks every cache to trim itself to a
// fair share. Buffers are never given back to the system before the pool goes.
//
// Invariants:
//   1. A buffer is in the free list (owner and page number cleared) or held by one cache.
//   2. The free list holds no buffer twice.
//   3. Buffers made = buffers in the free list + buffers held by caches.
//
// Lock order: a cache's lock before the pool's lock. A rebalance releases the pool's lock
// before it trims, and trims another cache only when that cache's lock is free at once, so two
// caches rebalancing at the same time never wait for each other.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "tdb/CCachePage.h"

namespace KORVAN::TDB {

// What the pool asks of a registered cache.
class IPagePoolClient {
 public:
  virtual ~IPagePoolClient() = default;
  // Gives buffers back until the cache holds at most `share` pages (or cannot give more).
  // `mayWait` false: return at once when the cache is busy in another thread.
  virtual void Trim(std::uint32_t share, bool mayWait) = 0;
};

class CPagePool {
 public:
  static constexpr std::uint32_t kGrowBatch = 16;
  static constexpr std::uint32_t kBuffersPerCache = 256;
  static constexpr std::uint32_t kMaximumBeforeLoad = 1024;
  static constexpr int kMemoryLoadLimit = 90;
  static constexpr std::uint32_t kMinimumShare = 8;

  // `memoryLoad` answers the share of physical memory in use, in percent.
  explicit CPagePool(std::function<int()> memoryLoad);
  ~CPagePool();
  CPagePool(const CPagePool&) = delete;
  CPagePool& operator=(const CPagePool&) = delete;

  // The process's pool.
  static CPagePool& Instance();

  // A buffer for `cache`, or null when none can be had (the caller then makes its own).
  CCachePage* GetPage(CPageCache* cache, IPagePoolClient* client);
  void ReleasePage(CCachePage* page);
  void RegisterCache(IPagePoolClient* client);
  void UnregisterCache(IPagePoolClient* client);
  std::uint32_t Tick();
  std::uint32_t GetClock();

  std::uint32_t GetBuffersMade();
  std::uint32_t GetFreeCount();
  // The share a rebalance trims every cache to now.
  std::uint32_t GetShare();
  void SetMemoryLoadSource(std::function<int()> memoryLoad);

 private:
  void Grow();
  std::uint32_t ShareLocked() const;
  CCachePage* TakeLocked(CCachePage* page, CPageCache* cache);

  std::mutex m_mutex;
  // Held for a whole rebalance, and by UnregisterCache, so no cache goes while it is trimmed.
  std::mutex m_trimMutex;
  TPageList m_free{PageListId::kPoolFree};
  std::uint32_t m_made = 0;
  std::vector<IPagePoolClient*> m_caches;
  std::uint32_t m_clock = 0;
  std::function<int()> m_memoryLoad;
};

}  // namespace KORVAN::TDB
