#include "tdb/CPageCache.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "tdb/EDatabaseError.h"

namespace KORVAN::TDB {

using Guard = std::lock_guard<CReentrantLock>;

CPageCache::CPageCache(IPageStore& store, Platform::IClock& clock, CPagePool& pool)
    : m_store(store), m_clock(clock), m_pool(pool) {
  m_pool.RegisterCache(this);
}

CPageCache::~CPageCache() {
  {
    Guard guard(m_lock);
    for (TPageList* list : {&m_clean, &m_cleanMatured, &m_cleanYoung, &m_dirty, &m_dirtyYoung}) {
      while (CCachePage* buffer = list->Head()) {
        list->Remove(buffer);
        LeaveMap(buffer);
        GiveBack(buffer);
      }
    }
    // Private write versions kept for lack of a pre-image file, and buffers still pinned by a
    // caller that outlives the cache (a bug elsewhere) are dropped with the maps.
    for (TPageMap* map : {&m_readVersions, &m_writeVersions}) {
      map->ForEach([](std::uint32_t, CCachePage* buffer) {
        if (buffer->isPrivate && buffer->pinCount == 0) delete buffer;
      });
      map->Clear();
    }
  }
  m_pool.UnregisterCache(this);
}

// --- entry points of the database -------------------------------------------------------

CCachePage* CPageCache::GetPage(const IPageRequester* requester, std::uint32_t page, bool write) {
  Guard guard(m_lock);
  if (write) {
    LockForWrite(requester, page);
  } else {
    AddInterest(page);
  }
  CCachePage* buffer = nullptr;
  try {
    buffer = FetchPage(page, requester ? requester->GetTransaction() : nullptr, write, false);
  } catch (const EBaseException&) {
    if (write) {
      ReleaseLock(page);
      DropUnusedHold(page, requester->GetTransaction());
    } else {
      ReleaseInterest(page);
    }
    throw;
  }
  if (!buffer) ThrowForRequester(1008, requester);
  return buffer;
}

void CPageCache::DropUnusedHold(std::uint32_t page, ITransaction* transaction) {
  // A page the transaction holds only by its own hold, with no version of its own (none in
  // memory, none saved), was taken for a fetch that failed: nothing of it could be committed,
  // and keeping the hold would make the commit fetch the unreadable page again.
  const TPageLock* entry = FindEntry(page);
  if (entry && entry->holder == transaction && entry->lockCount == 1 && entry->preImageSlot == 0 &&
      !m_writeVersions.Find(page)) {
    transaction->ReleasePageLock(page);
  }
}

CCachePage* CPageCache::GetNewPage(const IPageRequester* requester, std::uint32_t page) {
  Guard guard(m_lock);
  LockForWrite(requester, page);
  CCachePage* buffer = FetchPage(page, requester->GetTransaction(), true, true);
  buffer->dirty = true;
  buffer->needsRead = false;
  return buffer;
}

void CPageCache::AddPageReference(std::uint32_t page, bool transactionHold) {
  if (transactionHold) {
    AddHoldIfHeld(page);
  } else {
    AddInterest(page);
  }
}

bool CPageCache::IsSingleLocked(const CCachePage* buffer) {
  Guard guard(m_lock);
  const TPageLock* entry = FindEntry(buffer->pageNumber);
  return entry && entry->lockCount == 1;
}

std::int32_t CPageCache::CountLockWaiters() {
  Guard guard(m_lock);
  std::int32_t waiters = 0;
  for (const auto& [page, entry] : m_locks) waiters += entry.waiters;
  return waiters;
}

bool CPageCache::IsHeldBy(std::uint32_t page, const ITransaction* transaction) {
  Guard guard(m_lock);
  const TPageLock* entry = FindEntry(page);
  return entry && transaction && entry->holder == transaction;
}

// --- fetching and unpinning -------------------------------------------------------------

CCachePage* CPageCache::FetchPage(std::uint32_t page, ITransaction* transaction, bool write,
                                  bool isNew) {
  Guard guard(m_lock);
  // 1. Choose the version.
  bool wantWrite = write;
  bool holderReads = false;
  if (!write && transaction) {
    // Only the holder sees its write version, also one saved to the pre-image file; every
    // other transaction reads the committed version.
    const TPageLock* entry = FindEntry(page);
    if (entry && entry->holder == transaction) {
      if (entry->preImageSlot != 0) {
        wantWrite = true;
      } else {
        holderReads = true;
      }
    }
  }
  // 2. Look it up.
  CCachePage* buffer = (wantWrite || holderReads) ? m_writeVersions.Find(page) : nullptr;
  if (!buffer && wantWrite) {
    // A write version saved to the pre-image file is newer than the read version: it is
    // restored into a buffer of its own (step 5), never replaced by the committed image.
    const TPageLock* entry = FindEntry(page);
    const bool savedVersion = entry && entry->preImageSlot != 0 && entry->holder;
    CCachePage* readVersion = savedVersion ? nullptr : m_readVersions.Find(page);
    if (readVersion && readVersion->pinCount == 0 && !readVersion->needsRead) {
      m_readVersions.Erase(page);
      m_writeVersions.Set(page, readVersion);
      readVersion->writeCopy = true;
      buffer = readVersion;
    }
  } else if (!buffer) {
    buffer = m_readVersions.Find(page);
  }
  if (buffer) {
    Unlist(buffer);
    ++buffer->pinCount;
  } else {
    // 3.-5. A buffer for the page.
    buffer = TakeBuffer();
    RetirePage(buffer);
    bool restored = false;
    if (wantWrite) {
      if (TPageLock* entry = FindEntry(page)) {
        if (entry->preImageSlot != 0 && !entry->holder) entry->preImageSlot = 0;
        if (entry->preImageSlot != 0) {
          m_store.ReadPreImage(entry->preImageSlot, buffer->data);
          restored = true;
        }
      }
    }
    buffer->pageNumber = page;
    buffer->layout = NewLayoutStamp();
    buffer->pinCount = 1;
    buffer->dirty = buffer->superseded = buffer->readFailed = false;
    buffer->isNew = isNew;
    buffer->writeCopy = wantWrite;
    buffer->needsRead = !isNew && !restored;
    (wantWrite ? m_writeVersions : m_readVersions).Set(page, buffer);
    // 6. Load it.
    if (buffer->needsRead) {
      try {
        CCachePage* readVersion = wantWrite ? m_readVersions.Find(page) : nullptr;
        while (readVersion && readVersion->needsRead && !readVersion->readFailed) {
          {
            CUnlockedScope unlocked(m_lock);
            m_clock.Sleep(kPollMilliseconds);
          }
          readVersion = m_readVersions.Find(page);
        }
        if (readVersion && !readVersion->readFailed) {
          std::memcpy(buffer->data, readVersion->data, kPageSize);
          buffer->layout = readVersion->layout;  // the same entries where they were
          buffer->needsRead = false;
        } else {
          ReadAndCheck(buffer, !wantWrite);
        }
      } catch (const EBaseException&) {
        TPageMap& map = wantWrite ? m_writeVersions : m_readVersions;
        if (map.Find(page) == buffer) map.Erase(page);
        buffer->readFailed = true;
        buffer->pageNumber = 0;  // in no map: the next fetch reads the page again
        buffer->writeCopy = false;
        WakeReaders(page);
        Unpin(buffer);
        throw;
      }
    }
  }
  // 7. Another thread may still be reading it.
  if (buffer->needsRead && !buffer->isNew) WaitForRead(page, buffer);
  return buffer;
}

void CPageCache::WaitForRead(std::uint32_t page, CCachePage* buffer) {
  TPageLock* entry = &m_locks[page];
  ++entry->readWaiters;
  if (!entry->readEvent) entry->readEvent = TakeEvent();
  while (buffer->needsRead && !buffer->readFailed) {
    CWaitEvent* event = entry->readEvent.get();
    const std::uint64_t generation = event->GetGeneration();
    {
      CUnlockedScope unlocked(m_lock);
      event->WaitAfter(generation, Platform::CStopwatch(m_clock), CWaitEvent::kNoLimit);
    }
    entry = &m_locks[page];
  }
  if (--entry->readWaiters == 0) {
    ReturnEvent(std::move(entry->readEvent));
  } else {
    entry->readEvent->Signal();  // others still wait: pass the wake-up on
  }
  RemoveIfIdle(page);
  if (buffer->readFailed) {
    Unpin(buffer);
    ThrowError(1073, m_store.GetDataFileName(), Messages::kUnknown);
  }
}

void CPageCache::WakeReaders(std::uint32_t page) {
  TPageLock* entry = FindEntry(page);
  if (entry && entry->readWaiters > 0 && entry->readEvent) entry->readEvent->Signal();
}

void CPageCache::ReadAndCheck(CCachePage* buffer, bool readVersion) {
  const std::uint32_t page = buffer->pageNumber;
  {
    CUnlockedScope unlocked(m_lock);
    m_store.ReadPage(page, buffer->data);
  }
  const std::int32_t problem = CheckPage(buffer->data);
  if (problem != 0) ThrowError(problem, m_store.GetDataFileName(), "page " + std::to_string(page));
  buffer->dirty = false;
  buffer->needsRead = false;
  if (readVersion) WakeReaders(page);
}

void CPageCache::Unpin(CCachePage* buffer) {
  Guard guard(m_lock);
  VCM_ASSERT(buffer->pinCount > 0);
  if (buffer->pinCount > 1) {
    --buffer->pinCount;
    return;
  }
  buffer->pinCount = 0;
  const std::uint32_t page = buffer->pageNumber;
  if (page != 0) {
    TPageLock* entry = FindEntry(page);
    if (entry && buffer->writeCopy && !buffer->dirty && entry->lockCount == 1 &&
        entry->preImageSlot == 0 && entry->holder &&
        (entry->holder->GetState() < ITransaction::kPreCommitting ||
         entry->holder->GetState() > ITransaction::kAborting)) {
      // An unchanged write version nobody holds beyond the transaction: give the lock back.
      // The pin held over the call keeps the discard from freeing the buffer under us; it
      // comes back without a page number and is given back below.
      buffer->pinCount = 1;
      entry->holder->ReleasePageLock(page);
      buffer->pinCount = 0;
    } else if (entry) {
      RemoveIfIdle(page);
    }
  }
  if (buffer->isPrivate) {
    if (buffer->dirty && buffer->writeCopy && !m_store.HasPreImageFile() &&
        buffer->pageNumber != 0) {
      return;  // nowhere to save it: it stays the write version until commit or abort
    }
    LeaveMap(buffer);
    Unlist(buffer);
    if (buffer->dirty && buffer->pageNumber != 0) SavePreImage(buffer, false);
    delete buffer;
    return;
  }
  if (!buffer->dirty && buffer->pageNumber == 0) {
    Unlist(buffer);
    GiveBack(buffer);
  } else {
    List(buffer);
  }
}

// --- buffers ----------------------------------------------------------------------------

bool CPageCache::IsOldEnough(const CCachePage* buffer) {
  // Unsigned difference: a clock that wrapped past the stamp still counts as far ahead.
  return buffer->ageStamp == 0 || m_pool.GetClock() - buffer->ageStamp >= m_ageTicks;
}

bool CPageCache::CanEvictDirty(const CCachePage* buffer) {
  const auto it = m_locks.find(buffer->pageNumber);
  if (it == m_locks.end() || !it->second.reusable) return false;
  // Without a pre-image file (or a holder to save for) the write version has nowhere to go.
  return !buffer->writeCopy || (m_store.HasPreImageFile() && it->second.holder);
}

std::uint32_t CPageCache::Mature() {
  std::uint32_t matured = 0;
  const std::uint32_t clock = m_pool.GetClock();
  while (CCachePage* buffer = m_ageQueue.Head()) {
    // Unsigned difference, as in IsOldEnough.
    if (buffer->ageStamp != 0 && clock - buffer->ageStamp < m_ageTicks) break;
    ++matured;
    m_ageQueue.Remove(buffer);
    if (buffer->list == PageListId::kCleanYoung) {
      m_cleanYoung.Remove(buffer);
      m_cleanMatured.Append(buffer);
    } else if (buffer->list == PageListId::kDirtyYoung) {
      m_dirtyYoung.Remove(buffer);
      m_dirty.Append(buffer);
    }
  }
  return matured;
}

void CPageCache::Unlist(CCachePage* buffer) {
  switch (buffer->list) {
    case PageListId::kClean: m_clean.Remove(buffer); break;
    case PageListId::kCleanMatured: m_cleanMatured.Remove(buffer); break;
    case PageListId::kCleanYoung: m_cleanYoung.Remove(buffer); break;
    case PageListId::kDirty: m_dirty.Remove(buffer); break;
    case PageListId::kDirtyYoung: m_dirtyYoung.Remove(buffer); break;
    case PageListId::kNone:
    case PageListId::kPoolFree: break;
  }
}

void CPageCache::List(CCachePage* buffer) {
  if (buffer->inAgeQueue && IsOldEnough(buffer)) m_ageQueue.Remove(buffer);
  const bool young = buffer->inAgeQueue;
  TPageList& target =
      buffer->dirty ? (young ? m_dirtyYoung : m_dirty) : (young ? m_cleanYoung : m_clean);
  // A clean buffer that came of age while listed keeps its place.
  if (buffer->list == PageListId::kCleanMatured && &target == &m_clean) return;
  if (target.Contains(buffer)) return;
  Unlist(buffer);
  buffer->listedAt = ++m_listings;
  target.Append(buffer);
}

CCachePage* CPageCache::TakeBuffer() {
  std::uint32_t examined = Mature();
  const auto take = [&](TPageList& list, CCachePage* buffer) {
    m_mostExamined = std::max(m_mostExamined, examined);
    list.Remove(buffer);
    buffer->ageStamp = m_pool.Tick();
    m_ageQueue.Append(buffer);
    return buffer;
  };
  // The least recently listed clean buffer of age: each list is in the order of listing.
  CCachePage* listed = m_clean.Head();
  CCachePage* matured = m_cleanMatured.Head();
  examined += (listed != nullptr) + (matured != nullptr);
  if (listed && (!matured || listed->listedAt < matured->listedAt)) return take(m_clean, listed);
  if (matured) return take(m_cleanMatured, matured);
  if (CCachePage* buffer = m_pool.GetPage(this, this)) {
    m_mostExamined = std::max(m_mostExamined, examined);
    if (m_windowOfItsOwn) {
      // Counted as reused: the page it takes is kept for the window like any other, instead of
      // giving way to the next page read (which would lose every other page of a walk).
      buffer->ageStamp = m_pool.Tick();
      m_ageQueue.Append(buffer);
    } else if (!IsOldEnough(buffer)) {
      // A buffer another cache (or this one) reused lately is still passed over here.
      m_ageQueue.Append(buffer);
    }
    return buffer;
  }
  // Dirty buffers of age that may not be evicted yet are those whose transaction holds them
  // without a pre-image file to save them to: stepped over, as many as it holds.
  for (CCachePage* buffer = m_dirty.Head(); buffer; buffer = buffer->next) {
    ++examined;
    if (CanEvictDirty(buffer)) return take(m_dirty, buffer);
  }
  m_mostExamined = std::max(m_mostExamined, examined);
  auto* buffer = new CCachePage();
  buffer->isPrivate = true;
  buffer->owner = this;
  return buffer;
}

void CPageCache::LeaveMap(CCachePage* buffer) {
  if (buffer->pageNumber == 0) return;
  if (buffer->writeCopy) {
    if (m_writeVersions.Find(buffer->pageNumber) == buffer)
      m_writeVersions.Erase(buffer->pageNumber);
  } else if (!buffer->superseded) {
    if (m_readVersions.Find(buffer->pageNumber) == buffer) m_readVersions.Erase(buffer->pageNumber);
  }
}

void CPageCache::SavePreImage(CCachePage* buffer, bool requireHolder) {
  TPageLock* entry = FindEntry(buffer->pageNumber);
  if (requireHolder && (!entry || !entry->holder)) ThrowError(1016);
  if (!entry || !m_store.HasPreImageFile()) return;
  m_store.WritePreImage(buffer->pageNumber, buffer->data, entry->preImageSlot);
  entry->reusable = true;
}

void CPageCache::RetirePage(CCachePage* buffer) {
  const std::uint32_t old = buffer->pageNumber;
  if (old == 0) return;
  LeaveMap(buffer);
  if (buffer->writeCopy && buffer->dirty) {
    SavePreImage(buffer, true);
  } else if (buffer->writeCopy) {
    TPageLock* entry = FindEntry(old);
    if (entry && entry->holder && entry->preImageSlot == 0) {
      buffer->pageNumber = 0;  // already out of the maps: the release finds no write version
      entry->holder->ReleasePageLock(old);
    }
  }
  buffer->pageNumber = 0;
  buffer->writeCopy = buffer->dirty = buffer->superseded = false;
}

void CPageCache::GiveBack(CCachePage* buffer) {
  m_ageQueue.Remove(buffer);
  buffer->pageNumber = 0;
  buffer->writeCopy = buffer->dirty = buffer->superseded = false;
  if (buffer->isPrivate) {
    delete buffer;
  } else {
    m_pool.ReleasePage(buffer);
  }
}

void CPageCache::SetAgeTicks(std::uint32_t ticks) {
  Guard guard(m_lock);
  m_ageTicks = ticks;
  m_windowOfItsOwn = true;
}

void CPageCache::ServeReadersOnly() {
  Guard guard(m_lock);
  m_readersOnly = true;
}

std::uint32_t CPageCache::GetAgeTicks() {
  Guard guard(m_lock);
  return m_ageTicks;
}

void CPageCache::Trim(std::uint32_t share, bool mayWait) {
  std::unique_lock<CReentrantLock> guard(m_lock, std::defer_lock);
  if (mayWait) {
    guard.lock();
  } else if (!guard.try_lock()) {
    return;
  }
  const std::size_t n = m_readVersions.Size() + m_writeVersions.Size();
  if (n <= share) return;
  const std::size_t batch = std::min<std::size_t>(n - share, kTrimBatch);
  for (std::size_t i = 0; i < batch; ++i) {
    CCachePage* buffer = nullptr;
    for (TPageList* list : {&m_clean, &m_cleanMatured, &m_cleanYoung}) {
      if (!buffer) buffer = list->Tail();
    }
    if (!buffer) {
      for (TPageList* list : {&m_dirty, &m_dirtyYoung}) {
        if (!buffer) buffer = list->Tail();
      }
      if (!buffer || !CanEvictDirty(buffer)) return;
    }
    Unlist(buffer);
    RetirePage(buffer);
    GiveBack(buffer);
  }
}

// --- page locks -------------------------------------------------------------------------

void CPageCache::LockForWrite(const IPageRequester* requester, std::uint32_t page) {
  Guard guard(m_lock);
  VCM_ASSERT(requester && requester->GetTransaction());
  ITransaction* transaction = requester->GetTransaction();
  for (;;) {
    TPageLock* entry = &m_locks[page];
    if (entry->lockCount == 0) {
      entry->holder = transaction;
      entry->lockCount = 1;
      transaction->AddPageLock(page);
      return;
    }
    if (entry->holder == transaction) {
      // Any number of the transaction's positions hold the page together: they share its one
      // write version, and a position finds its place again when another one changed the page
      // under it (CPageRef::HasMoved).
      ++entry->lockCount;
      return;
    }
    if (entry->holder && entry->holder->GetWaitingFor() == transaction) {
      ThrowForRequester(1095, requester);
    }
    const Platform::CStopwatch stopwatch(m_clock);
    transaction->SetWaitingFor(entry->holder);
    if (entry->waiters++ == 0) entry->writeEvent = TakeEvent();
    CWaitEvent* event = entry->writeEvent.get();
    const std::uint64_t generation = event->GetGeneration();
    bool signalled;
    {
      CUnlockedScope unlocked(m_lock);
      signalled = event->WaitAfter(generation, stopwatch, kWriteLockTimeoutMilliseconds);
    }
    transaction->SetWaitingFor(nullptr);
    entry = &m_locks[page];
    if (--entry->waiters == 0) ReturnEvent(std::move(entry->writeEvent));
    if (!signalled) {
      RemoveIfIdle(page);
      ThrowForRequester(1000, requester);
    }
  }
}

void CPageCache::AddInterest(std::uint32_t page) {
  if (m_readersOnly) return;
  Guard guard(m_lock);
  ++m_locks[page].interest;
}

void CPageCache::AddHoldIfHeld(std::uint32_t page) {
  Guard guard(m_lock);
  TPageLock* entry = FindEntry(page);
  if (entry && entry->holder) ++entry->lockCount;
}

void CPageCache::ReleaseInterest(std::uint32_t page) {
  if (m_readersOnly) return;
  Guard guard(m_lock);
  TPageLock* entry = FindEntry(page);
  if (!entry) return;
  if (entry->interest > 0) --entry->interest;
  RemoveIfIdle(page);
}

void CPageCache::ReleaseLock(std::uint32_t page) {
  Guard guard(m_lock);
  TPageLock* entry = FindEntry(page);
  if (!entry || entry->lockCount == 0) return;
  --entry->lockCount;
  RemoveIfIdle(page);
}

void CPageCache::UnlockPage(std::uint32_t page, bool discard) {
  Guard guard(m_lock);
  if (!FindEntry(page)) return;
  if (discard) {
    DropWriteVersion(page);
  } else {
    // A reader still loading the page's old image from the file, or waiting for that load, is
    // let finish before its buffer stops being the read version.
    for (;;) {
      const CCachePage* readVersion = m_readVersions.Find(page);
      const TPageLock* entry = FindEntry(page);
      const bool reading = readVersion != nullptr &&
                           ((readVersion->pinCount > 0 && readVersion->needsRead) ||
                            (entry != nullptr && entry->readWaiters > 0));
      if (!reading) break;
      ++m_locks[page].interest;
      {
        CUnlockedScope unlocked(m_lock);
        m_clock.Sleep(kPollMilliseconds);
      }
      --m_locks[page].interest;
    }
    InstallCommittedVersion(page);
  }
  EndHold(page);
}

void CPageCache::CommitPages(const std::vector<std::uint32_t>& pages,
                             const std::function<void(std::uint32_t page)>& write) {
  Guard guard(m_lock);
  // Readers loading one of the pages from the file finish first; from then on the lock is held
  // to the end, so no reader takes one of the pages from the file while it changes there, and
  // no reader or waiter finds some of them committed and others not.
  while (std::any_of(pages.begin(), pages.end(),
                     [this](std::uint32_t page) { return IsLoading(page); })) {
    CUnlockedScope unlocked(m_lock);
    m_clock.Sleep(kPollMilliseconds);
  }
  for (const std::uint32_t page : pages) write(page);
  for (const std::uint32_t page : pages) {
    if (!FindEntry(page)) continue;
    InstallCommittedVersion(page);
    EndHold(page);
  }
}

void CPageCache::DropWriteVersion(std::uint32_t page) {
  CCachePage* writeVersion = m_writeVersions.Find(page);
  if (!writeVersion) return;
  Unlist(writeVersion);
  m_writeVersions.Erase(page);
  writeVersion->pageNumber = 0;
  writeVersion->writeCopy = false;
  writeVersion->dirty = false;
  // A buffer still pinned goes back when its last holder unpins it (no page number).
  if (writeVersion->pinCount == 0) GiveBack(writeVersion);
}

void CPageCache::InstallCommittedVersion(std::uint32_t page) {
  // The data file holds the page's new image now, so a read version from before is older than
  // the file, whether or not the write version is still in memory: a write version given back
  // to the pre-image file leaves only the file's image, which the next reader loads. A pinned
  // read version stays with its readers.
  if (CCachePage* readVersion = m_readVersions.Find(page)) {
    m_readVersions.Erase(page);
    if (readVersion->pinCount > 0) {
      readVersion->superseded = true;
    } else {
      Unlist(readVersion);
      GiveBack(readVersion);
    }
  }
  CCachePage* writeVersion = m_writeVersions.Find(page);
  if (!writeVersion) return;
  Unlist(writeVersion);
  m_writeVersions.Erase(page);
  // The committed image is in the data file now: the buffer is the clean read version.
  writeVersion->writeCopy = false;
  writeVersion->dirty = false;
  m_readVersions.Set(page, writeVersion);
  if (!writeVersion->isPrivate && writeVersion->pinCount == 0) List(writeVersion);
}

void CPageCache::EndHold(std::uint32_t page) {
  TPageLock* entry = FindEntry(page);
  if (!entry) return;
  entry->lockCount = 0;
  entry->holder = nullptr;
  entry->preImageSlot = 0;
  entry->reusable = true;
  if (entry->writeEvent) entry->writeEvent->Signal();
  RemoveIfIdle(page);
}

bool CPageCache::IsLoading(std::uint32_t page) {
  const CCachePage* writeVersion = m_writeVersions.Find(page);
  const CCachePage* readVersion = m_readVersions.Find(page);
  return (writeVersion && writeVersion->needsRead && !writeVersion->isNew &&
          !writeVersion->readFailed) ||
         (readVersion && readVersion->needsRead && !readVersion->readFailed);
}

void CPageCache::PatchPage(std::uint32_t page, std::size_t offset, const std::uint8_t* bytes,
                           std::size_t count) {
  VCM_ASSERT(offset + count <= kPageSize);
  Guard guard(m_lock);
  for (TPageMap* map : {&m_readVersions, &m_writeVersions}) {
    CCachePage* buffer = map->Find(page);
    // A buffer still being read gets the new bytes from the file.
    if (buffer != nullptr && !buffer->needsRead) std::memcpy(buffer->data + offset, bytes, count);
  }
}

void CPageCache::DiscardPage(std::uint32_t page) {
  Guard guard(m_lock);
  CCachePage* writeVersion = m_writeVersions.Find(page);
  if (writeVersion) {
    TPageLock* entry = FindEntry(page);
    if (entry && entry->holder) entry->holder->ReleasePageLock(page);
    writeVersion = m_writeVersions.Find(page);
    if (writeVersion) {  // nobody held it: drop it here
      m_writeVersions.Erase(page);
      Unlist(writeVersion);
      writeVersion->pinCount = 0;
      GiveBack(writeVersion);
    }
    if (TPageLock* after = FindEntry(page)) {
      after->interest = 0;
      after->lockCount = 0;
      after->holder = nullptr;
      after->preImageSlot = 0;
      after->reusable = true;
      RemoveIfIdle(page);
    }
    return;
  }
  if (TPageLock* entry = FindEntry(page)) {
    entry->lockCount = 0;
    entry->holder = nullptr;
    entry->preImageSlot = 0;
    entry->reusable = false;
  }
}

std::uint64_t CPageCache::GetPreImageSlot(std::uint32_t page) {
  Guard guard(m_lock);
  const TPageLock* entry = FindEntry(page);
  return entry ? entry->preImageSlot : 0;
}

void CPageCache::SetPreImageSlot(std::uint32_t page, std::uint64_t slot) {
  Guard guard(m_lock);
  TPageLock* entry = FindEntry(page);
  if (!entry) return;
  entry->preImageSlot = slot;
  entry->reusable = false;
}

void CPageCache::Pin(CCachePage* buffer) {
  Guard guard(m_lock);
  VCM_ASSERT(buffer->pinCount > 0);
  ++buffer->pinCount;
}

// --- helpers ----------------------------------------------------------------------------

TPageLock* CPageCache::FindEntry(std::uint32_t page) {
  const auto it = m_locks.find(page);
  return it == m_locks.end() ? nullptr : &it->second;
}

void CPageCache::RemoveIfIdle(std::uint32_t page) {
  const auto it = m_locks.find(page);
  if (it != m_locks.end() && it->second.IsIdle()) m_locks.erase(it);
}

std::unique_ptr<CWaitEvent> CPageCache::TakeEvent() {
  if (m_spareEvents.empty()) return std::make_unique<CWaitEvent>();
  auto event = std::move(m_spareEvents.back());
  m_spareEvents.pop_back();
  return event;
}

void CPageCache::ReturnEvent(std::unique_ptr<CWaitEvent> event) {
  if (event && m_spareEvents.size() < kSpareEvents) m_spareEvents.push_back(std::move(event));
}

void CPageCache::ThrowForRequester(std::int32_t code, const IPageRequester* requester) {
  if (!requester) ThrowError(code);
  ThrowError(code, m_store.GetDataFileName(), requester->GetTableName());
}

std::uint32_t CPageCache::GetLockCount(std::uint32_t page) {
  Guard guard(m_lock);
  const TPageLock* entry = FindEntry(page);
  return entry ? entry->lockCount : 0;
}

std::int32_t CPageCache::GetWaiterCount(std::uint32_t page) {
  Guard guard(m_lock);
  const TPageLock* entry = FindEntry(page);
  return entry ? entry->waiters : 0;
}

std::int32_t CPageCache::GetReadWaiterCount(std::uint32_t page) {
  Guard guard(m_lock);
  const TPageLock* entry = FindEntry(page);
  return entry ? entry->readWaiters : 0;
}

std::uint32_t CPageCache::GetMostExaminedPerTake() {
  Guard guard(m_lock);
  return m_mostExamined;
}

std::size_t CPageCache::GetVersionCount() {
  Guard guard(m_lock);
  return m_readVersions.Size() + m_writeVersions.Size();
}

void CPageCache::CheckInvariants() {
#ifndef NDEBUG
  Guard guard(m_lock);
  for (const TPageList* list :
       {&m_clean, &m_cleanMatured, &m_cleanYoung, &m_dirty, &m_dirtyYoung}) {
    std::uint32_t count = 0;
    const bool young = list == &m_cleanYoung || list == &m_dirtyYoung;
    for (const CCachePage* buffer = list->Head(); buffer; buffer = buffer->next) {
      VCM_ASSERT(buffer->pinCount == 0);
      VCM_ASSERT(buffer->owner == this);
      VCM_ASSERT(buffer->dirty == (list == &m_dirty || list == &m_dirtyYoung));
      VCM_ASSERT(buffer->inAgeQueue == young);
      ++count;
    }
    VCM_ASSERT(count == list->Count());
  }
  std::uint32_t queued = 0;
  for (const CCachePage* buffer = m_ageQueue.Head(); buffer; buffer = buffer->ageNext) {
    VCM_ASSERT(buffer->inAgeQueue && buffer->owner == this && !buffer->isPrivate);
    ++queued;
  }
  VCM_ASSERT(queued == m_ageQueue.Count());
  m_readVersions.ForEach([](std::uint32_t page, const CCachePage* buffer) {
    VCM_ASSERT(buffer->pageNumber == page && !buffer->writeCopy && !buffer->superseded);
  });
  m_writeVersions.ForEach([](std::uint32_t page, const CCachePage* buffer) {
    VCM_ASSERT(buffer->pageNumber == page && buffer->writeCopy);
  });
  for (const auto& [page, entry] : m_locks) {
    VCM_ASSERT(entry.lockCount == 0 || entry.holder != nullptr);
  }
#endif
}

}  // namespace KORVAN::TDB
