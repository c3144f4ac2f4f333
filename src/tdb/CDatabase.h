#pragma once
// CDatabase: one open native database. It is its data file "<path>.tdf" (the CDatabaseFile
// base), owns the page cache of that file, the optional binary file "<path>.tbf", the
// allocation bitset pages and the read gate.
//
// States (the function that moves it):
//
//   constructed --Init--> initialised (files locked) --RequestDetach--> detach requested
//        --DoDetach--> detached (header locks released) --Attach / Init--> initialised
//   initialised --TakeOffline--> offline (files closed, transactions and reads blocked)
//        --BringOnline--> initialised
//   Init on an initialised database that is not detached raises 1074.
//
// Unless opened with the no-log option (0x4) it owns its log ("<log base>.tlf" with the
// pre-image file "<log base>.tpf", CLogFile.h), opened (and recovered) by Init, stored by
// detach, close and offline, and archived by log rotation. The transaction gate admits and
// counts transactions through AddTransaction / RemoveTransaction.
//
// A reader (kOpenReadOnly) holds every file shared and writes none: its log is recovered in
// memory (CRecoveredPages, read by ReadPage and the binary file), never stored or detached. Its
// page cache keeps the wide window of a reader (CPageCache::kReaderAgeTicks). It reads the data
// file and the binary file through read-only maps of them (CDatabaseFile::MapForReading), every
// page still checked as it is copied into the cache.
//
// Allocation (guarded by the database's lock): bitset pages are private buffers kept for as
// long as the database is open, entry k holding bitset page k x 32608 + 1; the allocation hint
// is the first entry that may have a clear bit. They reach the file only once the log holds the
// records of their changes durably (FlushBitsetPages), the binary file's bitset pages likewise. The
// file grows in steps of 512 pages, doubling up to 4096 while extensions come within 30 s of each
// other, never past the end of a bitset group.
//
// Invariants (CheckInvariants, debug builds):
//   1. Bitset entry k holds page k x 32608 + 1.
//   2. The allocation hint is at most the number of bitset entries.
//   3. Active page reads are never negative.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <wx/datetime.h>

#include "tdb/CBinaryFile.h"
#include "tdb/CCachePage.h"
#include "tdb/CDatabaseFile.h"
#include "tdb/CLogFile.h"
#include "tdb/CPageCache.h"
#include "tdb/CRecoveredPages.h"
#include "tdb/CWaitEvent.h"
#include "tdb/IPageStore.h"
#include "tdb/ITransaction.h"

namespace KORVAN::TDB {

class CBTreeTable;
class CTransaction;

// Options of a native database.
enum OpenFlags : std::uint32_t {
  kOpenCreate = 0x1,
  kOpenResetLog = 0x2,
  kOpenNoLog = 0x4,
  kOpenNoBinaryFile = 0x8,
  kOpenLogBinaryData = 0x20,
  kOpenLogTableOperations = 0x40,
  // For reading only, beside other readers and never beside the writer: every file is opened
  // for reading only under a shared header lock and nothing is created or written. The log is
  // recovered in memory: the pages recovery would write back are read from the log (or the
  // pre-image file) in place of the files' bytes, so the database reads as its writer's next
  // open would leave it. Init raises the cause when a file cannot be opened (1063), when a
  // writer holds the database (1077), when the log is missing (1087: the data file may lack
  // what only the log holds) or when recovery needs the writer (1088).
  kOpenReadOnly = 0x80,
};

class CDatabase : public CDatabaseFile, public IPageStore {
 public:
  static constexpr std::uint32_t kFirstGrowthStep = 512;
  static constexpr std::uint32_t kLargestGrowthStep = 4096;
  static constexpr std::int64_t kGrowthWindowMilliseconds = 30000;
  static constexpr std::int64_t kGateTimeoutMilliseconds = 60000;
  static constexpr std::int64_t kIdleAbortMilliseconds = 3600000;

  explicit CDatabase(const TEnvironment& environment = {});
  ~CDatabase() override;

  // Opens (with option 0x1 creates) the database at `path`; false when the data file is
  // missing without 0x1, cannot be locked, or the binary file cannot be opened (unless 0x8).
  // With kOpenReadOnly it answers false only for a missing data file and raises the rest.
  bool Init(const std::string& path, std::uint32_t options,
            const std::optional<std::string>& logPath = std::nullopt);
  bool IsInitialised() const { return m_initialised; }
  std::uint32_t GetOptions() const { return m_options; }
  CBinaryFile* GetBinaryFile() { return m_binaryFile.get(); }
  CPageCache* GetPageCache() { return m_cache.get(); }
  CLogFile* GetLog() { return m_log.get(); }

  // Pages through the cache (1096 without one).
  CCachePage* GetPage(const IPageRequester* requester, std::uint32_t page, bool write);
  CCachePage* GetNewPage(const IPageRequester* requester, std::uint32_t page);
  void AddPageReference(std::uint32_t page, bool transactionHold);
  bool IsSingleLocked(const CCachePage* buffer);

  // Page transfer: no checks on reading (the cache checks), the CRC stamped on writing.
  void ReadPage(std::uint32_t page, std::uint8_t* buffer) override;
  // Copies the 512 bytes of a checked binary page; nothing of the binary file is held after
  // the call, so a reader that keeps the copy outlives taking the database offline (which
  // replaces the binary file). Waits while page reads are blocked (1007 after 60000 ms).
  void CopyBinaryPage(std::uint64_t page, std::uint8_t* out);
  // Copies a run of chain pages from `first` on (CBinaryFile::ReadRun) under the same gate.
  std::size_t CopyBinaryRun(std::uint64_t first, std::size_t maximum, std::uint8_t* out);
  void WritePage(CCachePage* buffer, std::size_t length);
  void WritePageAt(std::uint32_t page, std::uint8_t* data, std::size_t length);
  std::uint32_t GetLogSerial();
  void SetLogSerial(std::uint32_t serial);

  // Saves the pre-image slot a transaction stored a page's image in (not reusable any more).
  void SetPreImageSlot(std::uint32_t page, std::uint64_t slot);

  // Table directory: the B-tree at page 2, one record per table, name -> {u32 root, u16
  // options without 0x10}. FindTable answers 0 for an unknown name.
  std::uint32_t FindTable(const std::string& name, CTransaction* transaction);
  void AddTable(CTransaction* transaction, const CBTreeTable& table);

  // A failure in the second commit phase may have left part of a transaction in the data
  // file: from then on the database refuses transactions (1050) and page reads (1052), and
  // stores nothing more of its log, until it is opened again and recovery completes it.
  void TakeOfflineAfterFailure();
  bool HasFailedCommit();
  // Raises 1050 while a failed commit waits for recovery: the log may then be neither archived
  // (rotation, backup) nor stored as by a clean close (taking the database offline).
  void RefuseAfterFailedCommit();

  // Allocation and growth.
  std::uint32_t AllocatePage(ITransaction* transaction);
  void FreePage(std::uint32_t page);
  void MarkPageUsed(std::uint32_t page);
  bool IsPageUsed(std::uint32_t page);
  // Writes the dirty bitset pages of the data file and of the binary file once every record
  // the log holds is durable (write-ahead order, IWriteAheadLog.h): a bit on disk whose record
  // a power loss took could never be cleared. With `makeDurable` the log is synced when it must
  // be; without, pages whose records are not durable yet stay dirty for a later call (each
  // commit's, and the one before the log is retired or replaced). After a failed commit nothing
  // is written: recovery rebuilds the bitsets from the log.
  void FlushBitsetPages(bool makeDurable = true);
  void ExtendFile(std::uint32_t page);
  std::uint32_t GetPageCount();
  // The highest page number a page in use can have: the file's pages, and the pages that the
  // allocation bitsets read so far describe (a page allocated by an open transaction may lie
  // beyond the file until it is written). A walk along links that takes more steps loops.
  std::uint32_t GetPageLimit();
  std::uint32_t GetGrowthStep();

  // Transactions and the transaction gate (exclusive use).
  std::uint32_t TakeTransactionId();
  // Recovery hands on the number after the highest transaction its log named.
  void SetNextTransactionId(std::uint32_t id);
  // Makes every write to the data file and the binary file durable (the log's barriers).
  void SyncFiles();
  // Makes the binary file's chain pages whose bytes the log does not hold durable (the
  // committing mark's barrier); logged pages and bitset pages wait for the next SyncFiles.
  void SyncBinaryFile();
  // Admits a new transaction (1050 when the data file is not open or the database detached;
  // waits up to 60000 ms while new transactions are blocked, then 1006; 1006 at once when the
  // current request owner blocked them).
  void AddTransaction(ITransaction* transaction);
  void RemoveTransaction(ITransaction* transaction);
  std::size_t GetTransactionCount();
  // Blocks new transactions and waits (`timeout` ms, 0 = no limit) until none but `self` runs.
  bool BeginExclusive(ITransaction* self, std::int64_t timeout);
  // Blocks new transactions at the first moment within `timeout` ms (on the engine's clock)
  // when none runs and nobody else holds exclusive use; new transactions are not held up while
  // it waits. False, nothing blocked, when no such moment came.
  bool BeginExclusiveWhenIdle(std::int64_t timeout);
  // How many BeginExclusiveWhenIdle wait now.
  std::size_t GetIdleWaiterCount();
  void EndExclusive();
  // Whether new transactions are blocked: exclusive use is held or being waited for.
  bool AreTransactionsBlocked();
  // Idle transactions: every page fetch and table operation restarts the stopwatch; the scan
  // rolls back (as Abort) each transaction idle for an hour or more and answers how many, with
  // the start time of the last one. The objects stay with their owners.
  void RestartIdleClock(CTransaction& transaction);
  std::int32_t AbortIdleTransactions(wxDateTime& startTime);
  // The database's lock (a transaction ends under it, so the idle scan never sees it dying).
  CReentrantLock& GetLock() { return m_lock; }

  // Whether the files are held shared, beside other readers (kOpenReadOnly).
  bool IsSharedReader() { return HasSharedLock(); }

  // Detach and attach: the files give up their header locks while the database is idle.
  bool IsDetached();
  void RequestDetach();
  bool DoDetach();
  bool Attach();

  // Offline for a backup.
  bool TakeOffline();
  bool BringOnline();

  // Log rotation: the log is archived as "<log base>_<serial>.tlf" and a new one started; with
  // `keep` above 0 only the `keep` newest archives are kept. Under exclusive use (waiting up to
  // 60000 ms for running transactions; false when they do not end): the transactions admitted
  // after it write to the new log. The gate opens again whatever fails; a failure once the old
  // log is being closed (raised, or a new log that cannot be opened: false) leaves the database
  // refusing transactions and page reads until it is opened again, never running without its
  // log.
  bool RotateLog(std::uint32_t keep);
  // The same at the first moment within `idleWaitMs` when no transaction runs (BeginExclusive
  // WhenIdle): new transactions go on meanwhile, and the rotation never waits for one. Nullopt,
  // nothing changed, when no such moment came; else RotateLog's answer.
  std::optional<bool> RotateLogWhenIdle(std::uint32_t keep, std::int64_t idleWaitMs);
  // Whether the log is due for rotation (CLogFile::IsTruncationDue); false without a log.
  bool IsLogTruncationDue();
  bool RenameLogFile(std::uint32_t keep);
  // The steps of a backup that rotates the log itself (the native back end's), run under
  // exclusive use: CloseLog stores and closes the log and drops it; ReopenLog opens a fresh log
  // object with these minimums and answers whether it opened (else the database has no log).
  void CloseLog();
  bool ReopenLog(std::uint32_t minimumSerial, std::uint32_t minimumBackupNumber);

  // Read gate.
  void BeginPageRead();
  void EndPageRead();
  // BeginPageRead for the lifetime of the object, EndPageRead on every way out.
  class CPageReadScope {
   public:
    explicit CPageReadScope(CDatabase& database) : m_database(database) {
      m_database.BeginPageRead();
    }
    ~CPageReadScope() { m_database.EndPageRead(); }
    CPageReadScope(const CPageReadScope&) = delete;
    CPageReadScope& operator=(const CPageReadScope&) = delete;

   private:
    CDatabase& m_database;
  };
  bool BlockReads();
  void UnblockReads();

  // IPageStore.
  const std::string& GetDataFileName() const override { return m_dataFileName; }
  bool HasPreImageFile() const override { return m_log != nullptr; }
  void WritePreImage(std::uint32_t page, const std::uint8_t* data, std::uint64_t& slot) override;
  void ReadPreImage(std::uint64_t slot, std::uint8_t* data) override;

  void CheckInvariants();

 private:
  void Format();
  // Makes the data file with its first two pages; false when another process holds the file
  // being built.
  bool CreateDataFile();
  // The read-only open (kOpenReadOnly) of an existing data file.
  void InitForReading(const std::string& path);
  void WaitTransactionsAllowed(std::unique_lock<std::mutex>& gate, std::int64_t timeout);
  // The bitset page of entry `index`, loaded (or made) when missing; entries before it too.
  CCachePage* GetBitsetPage(std::size_t index);
  // The bitset buffer covering `page` (flag 0x8 checked, else `code`) and the page's bit.
  CCachePage* BitsetFor(std::uint32_t page, std::int32_t code, std::uint32_t& bit);
  void ReleaseBitsetPages();
  // Before the log is closed for good (rotation, backup): the bitset pages written and synced.
  void WriteBitsetsForLogSwitch();
  // The rotation's steps once exclusive use is held; gives exclusive use back.
  bool RotateLogExclusive(std::uint32_t keep);
  // A fresh log object on the log base name; false (and no log) when it cannot be opened.
  bool OpenLog(std::uint32_t minimumSerial, std::uint32_t minimumBackupNumber);
  // Stores the log's header as detach, close and offline do (reset with option 0x2).
  void StoreLogHeader(bool writeNow);

  bool m_initialised = false;
  std::uint32_t m_options = 0;
  std::string m_dataFileName;
  std::string m_logBaseName;
  std::string m_binaryBaseName;
  std::unique_ptr<CBinaryFile> m_binaryFile;
  std::unique_ptr<CPageCache> m_cache;
  std::unique_ptr<CLogFile> m_log;
  // A reader's recovered pages, read from the log's files: released before the log.
  std::unique_ptr<CRecoveredPages> m_recovered;
  // false once opening the log failed or a commit failed; both set without the lock by
  // TakeOfflineAfterFailure.
  std::atomic<bool> m_logging{true};
  std::atomic<bool> m_failedCommit{false};
  CReentrantLock m_lock;  // tried without waiting by DoDetach
  bool m_detachRequested = false;
  std::uint32_t m_nextTransactionId = 1;
  std::vector<CCachePage*> m_bitsetPages;
  std::size_t m_allocationHint = 0;
  std::uint32_t m_pageCount = 0;
  std::uint32_t m_growthStep = 0;
  std::int64_t m_lastExtension;

  // Read gate, under its own mutex so that waiting readers never hold the database's lock.
  std::mutex m_gateMutex;
  std::int32_t m_activeReads = 0;
  bool m_readsActive = false;
  bool m_readsBlocked = false;
  CWaitEvent m_readsDrained;
  CWaitEvent m_readsAllowed;
  // Transaction gate, under the same mutex.
  std::vector<ITransaction*> m_transactions;
  bool m_transactionsBlocked = false;
  // The request owner that blocked them (VCM::CurrentRequestOwner; 0 outside a request).
  std::uint64_t m_exclusiveOwner = 0;
  CWaitEvent m_noTransactions;
  std::size_t m_idleWaiters = 0;
  CWaitEvent m_transactionsAllowed;
};

}  // namespace KORVAN::TDB
