#pragma once
// CPageCache: the pages of one database's data file, in buffers borrowed from the page pool,
// with page write locks. A page has a committed version every reader sees (the read version)
// and at most one write version, private to the transaction holding the page's write lock.
// Uncommitted write versions never reach the data file: a write version whose buffer must be
// reused goes to the pre-image file instead.
//
// Buffer states (the function that moves a buffer):
//
//   pool free --FetchPage--> pinned read/write version --Unpin--> a list of unpinned buffers
//        ^                        ^    |                              |
//        |                        |    +--UnlockPage(commit), CommitPages: write version
//        |                        |       becomes the read version; the old read version is
//        |                        |       freed or, still pinned, superseded (also when the
//        |                        |       write version was given back: the file has the image)
//        |                        +------ FetchPage finds it in a map (leaves its list)
//        +-- UnlockPage(discard), DiscardPage, Trim, FetchPage reuse (page retired) --+
//
// Replacement (TakeBuffer) costs the same whatever the cache holds. A buffer the cache reused
// is passed over until the pool's clock has gone kAgeTicks reuses further; until then it is in
// the age queue (in the order of reuse, so the first in it is the first to come of age) and, when
// unpinned, in a young list. Unpinned buffers are listed by what they hold and their age:
//   m_clean         clean, of age when listed, in the order they were listed (least recent first)
//   m_cleanMatured  clean, came of age while listed (moved from m_cleanYoung), in that order
//   m_cleanYoung    clean, young
//   m_dirty         dirty, of age (listed, or came of age while listed)
//   m_dirtyYoung    dirty, young
// A buffer for a page is the least recently listed of the heads of m_clean and m_cleanMatured
// (the oldest listing of all clean buffers of age but for the order within m_cleanMatured,
// which is that of their reuse), else a new one from the pool, else the first dirty buffer of age
// that may be evicted, else a private one. Buffers come of age at the front of the age queue,
// at the next replacement (or at their unpin), each once.
//
// Page lock entry (TPageLock): created by LockForWrite or AddInterest; lock count 0 = free;
// the holder transaction's own hold counts 1 and every hold by one of its positions 1 more
// (any number of its positions may hold the page at once; other transactions wait);
// UnlockPage resets it and wakes every waiter; removed when idle.
//
// Invariants (CheckInvariants, debug builds):
//   1. Buffers in the lists of unpinned buffers are unpinned and owned by this cache; dirty
//      ones sit in a dirty list, clean ones in a clean list; a buffer in a young list is in the
//      age queue, one in another list is not.
//   2. A read version maps its page number to a buffer that is no write copy and not
//      superseded; a write version maps its page number to a write copy.
//   3. A lock entry with a lock count has a holder transaction.
//   4. An idle lock entry (no interest, count, holder or waiters) does not stay in the table,
//      except while its owner runs the operation that created it.
//   5. A read version is the page's newest committed image: a commit replaces or drops it, so
//      neither a reader nor the next writer of the page starts from an older one (not checked).
//
// Lock order: this cache's lock, then the pool's lock, then the data file's lock. The lock is
// let go only while waiting for a page lock (at most 60000 ms on the engine's clock), waiting
// for another thread's read, reading the data file, and in the 100 ms polls of UnlockPage and
// CommitPages (before its writes); each wait ends by taking it again and finding the entry
// afresh. CommitPages holds it while it writes the committed pages to the data file.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"
#include "tdb/CCachePage.h"
#include "tdb/CPagePool.h"
#include "tdb/CWaitEvent.h"
#include "tdb/IPageStore.h"
#include "tdb/ITransaction.h"
#include "tdb/TPageMap.h"

namespace KORVAN::TDB {

struct TPageLock {
  ITransaction* holder = nullptr;
  std::uint32_t lockCount = 0;
  std::int32_t interest = 0;
  std::uint64_t preImageSlot = 0;
  std::unique_ptr<CWaitEvent> writeEvent;
  std::int32_t waiters = 0;
  std::unique_ptr<CWaitEvent> readEvent;
  std::int32_t readWaiters = 0;
  bool reusable = true;

  bool IsIdle() const {
    return interest == 0 && lockCount == 0 && holder == nullptr && waiters == 0 && readWaiters == 0;
  }
};

class CPageCache final : public IPagePoolClient {
 public:
  static constexpr std::int64_t kWriteLockTimeoutMilliseconds = 60000;
  static constexpr std::uint32_t kPollMilliseconds = 100;
  // A buffer the cache reused is passed over until the pool's clock has gone this many reuses
  // further. The window is what the cache keeps of the pages it reads: with a few ticks only a
  // dozen pages stayed, and a walk over a table read its inner pages from the file again and
  // again (a page of the tree up to 119 times in one export, 37 reads of the data file per
  // submitted change). At 256 a cache settles near 256 buffers (1 MiB) beside what is pinned
  // or dirty.
  static constexpr std::uint32_t kAgeTicks = 256;
  // The window of a reader's cache (a database opened for reading only, such as the exporter's):
  // it holds no write versions and walks the tables of a whole history, whose inner pages and
  // leaves it comes back to again and again, so it keeps the pages of the last 1024 reuses
  // (4 MiB of buffers) before it reads them from the file again. A wider window reads less
  // (16384 cut the CPU of a wide export of 8,000 changes by a quarter) but makes the reader's
  // memory follow the history up to that room, where it should follow the largest file; 1024
  // cut it by a tenth. The pool's trim still shares the buffers out when memory runs short.
  static constexpr std::uint32_t kReaderAgeTicks = 1024;
  static constexpr std::uint32_t kTrimBatch = 8;
  static constexpr std::size_t kSpareEvents = 4;

  CPageCache(IPageStore& store, Platform::IClock& clock, CPagePool& pool = CPagePool::Instance());
  ~CPageCache() override;
  CPageCache(const CPageCache&) = delete;
  CPageCache& operator=(const CPageCache&) = delete;

  // A pinned page for a table position: a write request takes the write lock first, a read
  // request an interest; both are given back when the fetch fails, and so is the
  // transaction's own hold when it has nothing of its own on the page. 1008 when no buffer.
  CCachePage* GetPage(const IPageRequester* requester, std::uint32_t page, bool write);
  // A new page (nothing read), write-locked, dirty.
  CCachePage* GetNewPage(const IPageRequester* requester, std::uint32_t page);
  // With `transactionHold` AddHoldIfHeld, else AddInterest.
  void AddPageReference(std::uint32_t page, bool transactionHold);
  bool IsSingleLocked(const CCachePage* buffer);
  // True while `transaction` holds the page's write lock (a read by it gets its write version).
  bool IsHeldBy(std::uint32_t page, const ITransaction* transaction);
  // The transactions now waiting for another one's page write lock (for tests that must know a
  // session has come to a wait before they let the holder go on).
  std::int32_t CountLockWaiters();

  CCachePage* FetchPage(std::uint32_t page, ITransaction* transaction, bool write, bool isNew);
  void Unpin(CCachePage* buffer);
  void LockForWrite(const IPageRequester* requester, std::uint32_t page);
  void AddInterest(std::uint32_t page);
  void AddHoldIfHeld(std::uint32_t page);
  void ReleaseInterest(std::uint32_t page);
  void ReleaseLock(std::uint32_t page);
  // Ends a transaction's hold of a page: with `discard` its write version is dropped; without,
  // the page is committed (its new image is in the data file) and the write version, when still
  // in memory, becomes the read version. Either way waiters for the lock wake.
  void UnlockPage(std::uint32_t page, bool discard);
  // The commit of a transaction's pages as one step for every other thread: once no version of
  // the pages is being loaded, holds the cache's lock while `write` puts each page into the data
  // file (its write version fetched by the holder) and every page is committed as by
  // UnlockPage. A reader, or a transaction waiting for a page's lock, thus finds all of the
  // pages committed or none, in the cache and in the file. When `write` fails nothing is
  // committed and the holds stay. `write` must not take the database's lock (taken before this
  // cache's, never after).
  void CommitPages(const std::vector<std::uint32_t>& pages,
                   const std::function<void(std::uint32_t page)>& write);
  void DiscardPage(std::uint32_t page);
  std::uint64_t GetPreImageSlot(std::uint32_t page);
  // Keeps the slot a transaction saved the page's write version in at pre-commit; the entry
  // is no longer reusable, so the buffer is not evicted again.
  void SetPreImageSlot(std::uint32_t page, std::uint64_t slot);
  // Stores `count` bytes at `offset` in every loaded version of `page`: for a field the database
  // keeps outside transactions (the log serial of page 2), so that no cached copy writes the
  // old value back when a transaction commits the page.
  void PatchPage(std::uint32_t page, std::size_t offset, const std::uint8_t* bytes,
                 std::size_t count);
  // One more pin on a buffer a handle already holds (a copied page handle).
  void Pin(CCachePage* buffer);
  void Trim(std::uint32_t share, bool mayWait) override;
  // Sets the window (in reuses of the pool's clock) a reused buffer is passed over for: what
  // the cache keeps of the pages it reads. kAgeTicks unless set. A cache given a window of its
  // own also passes over a buffer new from the pool for the window (one that never had a page
  // is otherwise of age at once, and the first to be reused).
  void SetAgeTicks(std::uint32_t ticks);
  std::uint32_t GetAgeTicks();
  // For the cache of a database opened for reading only, before its first use: no transaction
  // takes a page's write lock there, so a reader's hold of a page needs no lock entry to keep,
  // and AddInterest and ReleaseInterest do nothing (a lock entry of such a cache lives only while
  // threads wait for another one's read of its page).
  void ServeReadersOnly();

  // Observers for tests and the integrity check.
  std::uint32_t GetLockCount(std::uint32_t page);
  std::int32_t GetWaiterCount(std::uint32_t page);
  std::int32_t GetReadWaiterCount(std::uint32_t page);
  std::size_t GetVersionCount();
  // The most buffers one replacement has looked at (list heads, buffers coming of age, dirty
  // buffers stepped over).
  std::uint32_t GetMostExaminedPerTake();
  void CheckInvariants();

 private:
  TPageLock* FindEntry(std::uint32_t page);
  void DropUnusedHold(std::uint32_t page, ITransaction* transaction);
  void RemoveIfIdle(std::uint32_t page);
  void DropWriteVersion(std::uint32_t page);
  void InstallCommittedVersion(std::uint32_t page);
  // Resets the page's lock entry and wakes every waiter for it.
  void EndHold(std::uint32_t page);
  // True while a version of the page is being read from the file.
  bool IsLoading(std::uint32_t page);
  CCachePage* TakeBuffer();
  bool IsOldEnough(const CCachePage* buffer);
  // Moves the buffers at the front of the age queue that have come of age out of it (and out of
  // the young lists); returns how many.
  std::uint32_t Mature();
  void Unlist(CCachePage* buffer);
  // Lists an unpinned buffer by its state; one already in the right list stays where it is.
  void List(CCachePage* buffer);
  bool CanEvictDirty(const CCachePage* buffer);
  void RetirePage(CCachePage* buffer);
  void LeaveMap(CCachePage* buffer);
  void SavePreImage(CCachePage* buffer, bool requireHolder);
  void GiveBack(CCachePage* buffer);
  void ReadAndCheck(CCachePage* buffer, bool readVersion);
  void WaitForRead(std::uint32_t page, CCachePage* buffer);
  void WakeReaders(std::uint32_t page);
  std::unique_ptr<CWaitEvent> TakeEvent();
  void ReturnEvent(std::unique_ptr<CWaitEvent> event);
  [[noreturn]] void ThrowForRequester(std::int32_t code, const IPageRequester* requester);

  IPageStore& m_store;
  Platform::IClock& m_clock;
  CPagePool& m_pool;
  CReentrantLock m_lock;
  TPageList m_clean{PageListId::kClean};
  TPageList m_cleanMatured{PageListId::kCleanMatured};
  TPageList m_cleanYoung{PageListId::kCleanYoung};
  TPageList m_dirty{PageListId::kDirty};
  TPageList m_dirtyYoung{PageListId::kDirtyYoung};
  TAgeQueue m_ageQueue;
  std::uint32_t m_ageTicks = kAgeTicks;
  bool m_windowOfItsOwn = false;
  bool m_readersOnly = false;  // set before the cache is shared, never changed after
  std::uint64_t m_listings = 0;
  std::uint32_t m_mostExamined = 0;
  TPageMap m_readVersions;
  TPageMap m_writeVersions;
  std::unordered_map<std::uint32_t, TPageLock> m_locks;
  std::vector<std::unique_ptr<CWaitEvent>> m_spareEvents;
};

}  // namespace KORVAN::TDB
