#include "tdb/CTransaction.h"

#include <wx/log.h>

#include <algorithm>

#include "tdb/CDatabase.h"
#include "tdb/EDatabaseError.h"
#include "tdb/TdbEndian.h"
#include "vcm/Assert.h"

namespace KORVAN::TDB {

namespace {

// The requester of the pages pre-commit and commit fetch: the transaction on the table
// directory (read references only, so no position lock is taken).
class CCommitRequester final : public IPageRequester {
 public:
  explicit CCommitRequester(ITransaction* transaction) : m_transaction(transaction) {}
  ITransaction* GetTransaction() const override { return m_transaction; }
  const std::string& GetTableName() const override { return m_name; }

 private:
  ITransaction* m_transaction;
  std::string m_name;
};

// A page fetched for reading, given back on every path out: through the database, or straight
// from the cache where the database's lock (the idle clock's) must not be taken.
class CReadPin {
 public:
  CReadPin(CDatabase& database, const IPageRequester& requester, std::uint32_t page)
      : CReadPin(*database.GetPageCache(), page, database.GetPage(&requester, page, false)) {}
  CReadPin(CPageCache& cache, const IPageRequester& requester, std::uint32_t page)
      : CReadPin(cache, page, cache.GetPage(&requester, page, false)) {}
  ~CReadPin() {
    m_cache.ReleaseInterest(m_page);
    m_cache.Unpin(m_buffer);
  }
  CReadPin(const CReadPin&) = delete;
  CReadPin& operator=(const CReadPin&) = delete;
  CCachePage* operator->() const { return m_buffer; }
  CCachePage* Get() const { return m_buffer; }

 private:
  CReadPin(CPageCache& cache, std::uint32_t page, CCachePage* buffer)
      : m_cache(cache), m_page(page), m_buffer(buffer) {}

  CPageCache& m_cache;
  std::uint32_t m_page;
  CCachePage* m_buffer;
};

std::string ToString(const VCM::CRecordBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
}

}  // namespace

std::unique_ptr<CTransaction> CTransaction::Begin(CDatabase& database) {
  std::unique_ptr<CTransaction> transaction(new CTransaction(database));
  database.AddTransaction(transaction.get());
  // The log and the id are taken once the gate admitted the transaction: a log rotation or a
  // backup that held the gate meanwhile replaced the log (and its numbering starts again), and
  // neither can begin again until every admitted transaction has ended.
  transaction->m_log = database.GetLog();
  transaction->m_id = database.TakeTransactionId();
  return transaction;
}

CTransaction::CTransaction(CDatabase& database)
    : m_database(database),
      m_log(nullptr),
      m_id(0),
      m_idle(*database.GetEnvironment().clock),
      m_startTime(database.GetEnvironment().clock->Now()) {}

CTransaction::~CTransaction() {
  // The idle scan holds this lock while it looks at the transaction list.
  std::lock_guard<CReentrantLock> guard(m_database.GetLock());
  m_ending = true;
  if (!m_ended) {
    try {
      Abort();
    } catch (const EBaseException& error) {
      wxLogError("Cannot abort transaction %u of '%s' (%s)", m_id,
                 m_database.GetDataFileName().c_str(), error.GetMessageText().c_str());
    }
  }
  m_waitingFor = nullptr;
  m_database.RemoveTransaction(this);
}

void CTransaction::End() {
  CheckInvariants();
  EndActive();
  m_ended = true;
  m_id = 0;
  m_database.RemoveTransaction(this);
}

// --- page-lock list ---------------------------------------------------------------------

std::vector<std::uint32_t> CTransaction::ListedPages() const {
  std::vector<std::uint32_t> pages;
  pages.reserve(m_pageOrder.size());
  for (const auto& [order, page] : m_pageOrder) pages.push_back(page);
  return pages;
}

bool CTransaction::RemoveFromList(std::uint32_t page) {
  const auto it = m_pageIndex.find(page);
  if (it == m_pageIndex.end()) return false;
  m_pageOrder.erase(it->second);
  m_pageIndex.erase(it);
  return true;
}

void CTransaction::EndActive() {
  if (m_countedActive && m_log) m_log->NoteTransactionInactive();
  m_countedActive = false;
}

void CTransaction::AddPageLock(std::uint32_t page) {
  if (m_pageIndex.count(page)) return;
  // From now on the cache may save this page's write version into a pre-image slot.
  if (m_log && !m_countedActive) {
    m_log->NoteTransactionActive();
    m_countedActive = true;
  }
  m_database.AddPageReference(page, true);
  m_pageIndex[page] = m_nextOrder;
  m_pageOrder[m_nextOrder++] = page;
}

void CTransaction::ReleasePageLock(std::uint32_t page) {
  if (!RemoveFromList(page)) return;
  m_database.GetPageCache()->UnlockPage(page, true);
}

void CTransaction::EnsureStartRecord() {
  if (m_hasStart) return;
  if (m_log) {
    m_start = m_log->LogTransactionStart(m_id, m_countedActive);
    m_countedActive = true;
  }
  m_hasStart = true;
}

void CTransaction::LogPageAllocation(std::uint32_t page) {
  RemoveFromList(page);
  EnsureStartRecord();
  if (m_log) m_log->LogPageAllocated(m_id, page);
  m_allocatedPages.push_back(page);
}

void CTransaction::LogBinaryPageAllocation(std::uint64_t page) {
  EnsureStartRecord();
  // Recovery marks the page used for a transaction that reached its committing mark and frees
  // it for one that did not; without the record a later replayed free of the same page (by the
  // transaction that released it before) would free it under its new owner.
  if (m_log) m_log->LogBinaryPageAllocated(m_id, page);
  m_allocatedBinaryPages.push_back(page);
}

bool CTransaction::LogBinaryPageWrite(std::uint64_t page, const std::uint8_t* bytes) {
  if (!m_log) return false;
  // Recovery writes the page again from the log for a transaction it completes: the binary
  // file need not be synced before the committing mark.
  EnsureStartRecord();
  m_log->LogBinaryPageWritten(m_id, page, bytes);
  return true;
}

void CTransaction::FreePageAtCommit(std::uint32_t page) {
  RemoveFromList(page);
  EnsureStartRecord();
  if (m_log) m_log->LogPageFreed(m_id, page);
  m_freedPages.push_back(page);
  ++m_loggedOperations;
}

void CTransaction::FreeBinaryPage(std::uint64_t page) {
  EnsureStartRecord();
  if (m_log) m_log->LogBinaryPageFreed(m_id, page);
  m_freedBinaryPages.push_back(page);
  ++m_loggedOperations;
}

void CTransaction::UpdateLogHeader() {
  if (m_log) m_log->UpdateHeader(false, false, false);
}

// --- table operations -------------------------------------------------------------------

void CTransaction::RecordTableOperation(std::uint32_t type, const std::string& tableName,
                                        std::uint8_t flag, const VCM::CRecordBuffer& key,
                                        const VCM::CRecordBuffer& data) {
  // Every table operation counts as activity, logged or not.
  m_database.RestartIdleClock(*this);
  if (!(m_database.GetOptions() & kOpenLogTableOperations) || !m_log) return;
  const auto write = [&](const TableOpEntry& entry) {
    EnsureStartRecord();
    m_log->LogTableOperation(m_id, static_cast<std::uint8_t>(entry.type), entry.tableName,
                             entry.flag != 0, ToString(entry.key), ToString(entry.data));
  };
  while (!m_tableOperations.AddOperation(tableName, type, flag, key, data)) {
    m_tableOperations.WriteHalf(write);
  }
}

void CTransaction::RecordDelete(const std::string& tableName, std::uint8_t flag,
                                const VCM::CRecordBuffer& key) {
  RecordTableOperation(kLogRecordAddedOrDeleted, tableName, flag, key, VCM::CRecordBuffer());
}

void CTransaction::FlushTableOperations() {
  if (!m_log) return;
  m_tableOperations.WriteAll([&](const TableOpEntry& entry) {
    m_log->LogTableOperation(m_id, static_cast<std::uint8_t>(entry.type), entry.tableName,
                             entry.flag != 0, ToString(entry.key), ToString(entry.data));
  });
}

// --- commit -----------------------------------------------------------------------------

void CTransaction::Commit(bool deferWrites) {
  PreCommit();
  CommitPhase2(deferWrites);
}

void CTransaction::PreCommit() {
  VCM_ASSERT(!m_ended && m_state == kActive);
  if (!m_hasStart && m_pageIndex.empty() && m_loggedOperations == 0 &&
      m_tableOperations.GetPendingCount() == 0) {
    m_state = kNothingToCommit;
    return;
  }
  EnsureStartRecord();
  FlushTableOperations();
  UpdateLogHeader();
  m_state = kPreCommitting;
  const CCommitRequester requester(this);
  CPageCache* cache = m_database.GetPageCache();
  for (const std::uint32_t page : ListedPages()) {
    const CReadPin buffer(m_database, requester, page);
    // Only the transaction's own hold may remain: a position still holding the page could
    // change it after its image is saved.
    if (!m_database.IsSingleLocked(buffer.Get())) {
      ThrowError(1004, m_database.GetDataFileName(), Messages::kUnknown);
    }
    std::uint64_t slot = cache->GetPreImageSlot(page);
    if (!buffer->dirty && slot == 0) {
      RemoveFromList(page);
      cache->UnlockPage(page, false);
      continue;
    }
    if (!m_log) continue;  // without a log the write versions stay in the cache until commit
    // Every saved page gets its kind-10 record here, also one whose write version the cache
    // had already put into a slot: recovery replays only what the records name.
    m_log->LogPreImage(slot, m_id, page, buffer->data);
    m_database.SetPreImageSlot(page, slot);
    buffer->dirty = false;
  }
  if (m_log) {
    m_log->MarkPreCommitted(m_start);
    UpdateLogHeader();
  }
  m_state = kPreCommitted;
  CheckInvariants();
}

void CTransaction::CommitPhase2(bool deferWrites) {
  // Deferred writes would mark the transaction committed with its pages still unwritten,
  // and recovery never replays a committed transaction: no caller may ask for them.
  VCM_ASSERT(!deferWrites);
  VCM_ASSERT(!m_ended);
  if (m_state == kNothingToCommit) {
    End();
    return;
  }
  VCM_ASSERT(m_state == kPreCommitted);
  m_state = kCommitting;
  try {
    CBinaryFile* binary = m_database.GetBinaryFile();
    // The blocks this transaction wrote go to the file before the committing mark (the log
    // holds their bytes; the mark syncs the file first only for pages it does not). Not so the
    // bitset pages: they wait until the mark has made the records of their changes durable.
    FlushBinaryFile();
    if (m_log) {
      m_log->MarkCommitting(m_start);
      UpdateLogHeader();
    }
    // Releases wait for the committing mark: a page freed earlier could be taken and
    // committed by another transaction while recovery would still undo this one, and then
    // belong to both.
    for (const std::uint32_t page : m_freedPages) m_database.FreePage(page);
    if (binary) {
      for (const std::uint64_t page : m_freedBinaryPages) binary->FreePage(page);
    }
    m_database.FlushBitsetPages(true);
    FlushBinaryFile();
    WritePages();
    UpdateLogHeader();
    if (m_log) {
      m_log->MarkCommitted(m_start);
      m_countedActive = false;
      UpdateLogHeader();
    }
  } catch (const EBaseException&) {
    // Part of the transaction may be in the data file: only recovery can complete it.
    m_database.TakeOfflineAfterFailure();
    throw;
  }
  End();
}

void CTransaction::FlushBinaryFile() {
  if (CBinaryFile* binary = m_database.GetBinaryFile()) {
    binary->ReleaseCachedBitset();
    binary->Flush(true);
  }
}

void CTransaction::DiscardAllPages() {
  CPageCache* cache = m_database.GetPageCache();
  for (const std::uint32_t page : ListedPages()) {
    RemoveFromList(page);
    cache->UnlockPage(page, true);
  }
}

void CTransaction::WritePages() {
  const std::vector<std::uint32_t> pages = ListedPages();
  // The file grows under the database's lock, which is not taken under the cache's.
  for (const std::uint32_t page : pages) m_database.ExtendFile(page);
  const CCommitRequester requester(this);
  CPageCache* cache = m_database.GetPageCache();
  // Written and committed in one step of the cache: another transaction (a submit waiting for
  // the stream record this one changed, say) or a reader finds every page of this transaction
  // changed or none, never a folder's new head beside its old revisions. The pages' locks end
  // with it, and not before they are written: until then recovery could write this
  // transaction's images over a later change of the same page. From here on a later
  // transaction's image of a page is the newer one, which recovery prefers, even while this
  // transaction's mark still waits for the data file's sync.
  cache->CommitPages(pages, [&](std::uint32_t page) {
    const CReadPin buffer(*cache, requester, page);
    const std::uint16_t flags = Load16BE(buffer->data + kPageFlagsOffset);
    const std::size_t length =
        (flags & kPageFlagBitset) ? kPageSize : Load16BE(buffer->data + kPageUsedOffset);
    m_database.WritePageAt(page, buffer->data,
                           std::clamp<std::size_t>(length, kPageHeaderSize, kPageSize));
    buffer->dirty = false;
  });
  for (const std::uint32_t page : pages) RemoveFromList(page);
}

// --- abort ------------------------------------------------------------------------------

void CTransaction::Abort() {
  if (m_ended) return;
  if (!m_hasStart && m_pageIndex.empty() && m_loggedOperations == 0) {
    EndActive();
    m_ended = true;
    m_id = 0;
    if (!m_ending) m_database.RemoveTransaction(this);
    return;
  }
  CPageCache* cache = m_database.GetPageCache();
  // Until the committing mark nothing of the transaction is in the data file, so an abort
  // after a failed pre-commit undoes its allocations too (else they stay lost until the next
  // recovery, and the log counts the transaction as running).
  if (m_state == kActive || m_state == kPreCommitting || m_state == kPreCommitted) {
    EnsureStartRecord();
    if (m_log) m_log->MarkAborted(m_start);
    m_countedActive = false;
    m_state = kAborting;
    for (const std::uint32_t page : m_allocatedPages) m_database.FreePage(page);
    for (const std::uint32_t page : m_freedPages) cache->UnlockPage(page, true);
    if (CBinaryFile* binary = m_database.GetBinaryFile()) {
      for (const std::uint64_t page : m_allocatedBinaryPages) binary->FreePage(page);
    }
    // No log sync for an abort: pages whose records are not durable yet keep their bits in
    // memory, for the next commit (or the log's retirement) to write. On disk those bits are
    // still clear, or cleared by recovery, which undoes this transaction anyway.
    m_database.FlushBitsetPages(false);
    FlushBinaryFile();
  }
  DiscardAllPages();
  EndActive();
  m_id = 0;
  UpdateLogHeader();
  m_ended = true;
  if (!m_ending) m_database.RemoveTransaction(this);
}

bool CTransaction::AbortIfIdle(std::int64_t limit) {
  const std::unique_lock<std::recursive_mutex> use(m_use, std::try_to_lock);
  if (!use.owns_lock() || m_ended || m_ending || GetIdleMilliseconds() < limit) return false;
  m_abortedIdle = true;
  Abort();
  return true;
}

void CTransaction::CheckInvariants() const {
#ifndef NDEBUG
  VCM_ASSERT(m_pageOrder.size() == m_pageIndex.size());
  for (const auto& [page, order] : m_pageIndex) {
    const auto it = m_pageOrder.find(order);
    VCM_ASSERT(it != m_pageOrder.end() && it->second == page);
  }
  VCM_ASSERT(!m_ended || m_pageIndex.empty());
#endif
}

}  // namespace KORVAN::TDB
