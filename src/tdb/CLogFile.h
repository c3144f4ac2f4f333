#pragma once
// CLogFile: the redo log of one native database, "<base>.tlf", and its pre-image file
// "<base>.tpf". The page and record layouts are in CLogPage.h; the narrative (write order,
// transaction marks, recovery, barriers) is docs/formats/native-log-file.md.
//
// Log file header (bytes 0..511), all integers big-endian:
//   OFFSET SIZE DESCRIPTION
//      0     4  CRC-32 (zlib, initial 0) of bytes 4..511
//      4     4  log serial; the data file's page 2 keeps the same number; at least 1
//      8     4  start position, low 32 bits: offset of the first page recovery reads
//     12     4  start position, high 32 bits (a start below 512 reads as 512)
//     16     4  commit count, +1 at every commit
//     20     4  backup number: the number of the next database backup
//     24     1  1 in every header written here; 0 means "holds no log content"
//     28     4  change counter, +1 at every pre-commit and abort
//     32     4  synced end, low 32 bits: every log page below this offset was durable before
//                 this header was written; 0 = not known (old headers)
//     36     4  synced end, high 32 bits
//     40     4  generation: new with every log that starts afresh (created, emptied, or
//                 recovered without a page to replay), never 0; its pages' CRCs cover it.
//                 0 in logs of earlier versions, whose pages' CRCs do not
//     44   468  zero
// Log page i lies at 512 + 4096 x i. A page whose CRC word is 0, or that lies at or past the
// end of the file, ends the log: every appended page is written together with 4 zero bytes
// after it.
//
// Pre-image file: 4096-byte slots addressed by byte offset (a multiple of 4096, never 0), each
// one data page image exactly as it goes to the data file, where the page cache keeps the
// versions it has no room for. Recovery reads a slot only for a kind-10 record that names one,
// as logs of earlier versions did; the image records written here name slot 0 and carry the
// image in the log itself (CLogPage.h), so the pre-image file is never synced.
//
// States of a transaction (the kind byte of its kind-1 record, rewritten in place, but for the
// committing mark, a kind-27 record appended after the transaction's records):
//   1 started --MarkPreCommitted--> 2 --MarkCommitting--> 2 and kind 27 (3 in logs of earlier
//   versions) --MarkCommitted--> 4
//   1 or 2 --MarkAborted--> 5
//
// Durability barriers (unless turned off for tests; a file written since its last sync only,
// CDatabaseFile::Sync): every record recovery needs to complete a transaction is in the log,
// before its committing mark: the data page images (kind 10 with the image after it) and the
// bytes of every binary page the transaction wrote (kind 26). MarkCommitting's log sync makes
// them durable with the mark, and the binary file is synced before it only when pages were
// written without their bytes logged (a repairing read's restamp), so every image is durable
// before the data file is touched. The byte becomes 4 only after a sync of the
// data and binary files, which one sync does for a run of commits: MarkCommitted keeps the
// transaction's mark at 3 (recovery would replay its images, the bytes the data file already
// holds) until kCommitsPerDataSync commits wait, or the log is closed, detached or retired;
// WriteCommittedMarks then syncs and writes their marks. Recovery writes back, of every data
// and binary page, only the newest image a transaction at 3 or 4 logged: a transaction whose
// mark 4 was lost in a power loss while a
// later one's, made over the same page, was not, must not put its older image back; UpdateHeader
// syncs the data and binary files before it empties the log or moves its start, and the log
// after. Recovery retires what it replayed the same way, so a second recovery never writes old
// images over newer pages.
//
// The synced end and the generation: a log sync (SyncLog) writes the current page and syncs the
// pages written so far; only then is the header written with the synced end set to the page
// position they reach, and it reaches the disk with the next sync. A header therefore never
// names a page that the disk may not hold, and recovery reads the pages from the start position
// to the synced end strictly: one of them that is missing (1086) or fails its checks (1084) is
// damage. Past the synced end it reads on while the pages are whole under the log's generation:
// every page there was written once since the log last started afresh (pages are appended; a
// mark rewritten in place is at worst a torn mark, below), and every page left from an earlier
// run fails its CRC, which covers the generation; so the first page a power loss tore or took
// ends the log, and every page a sync made durable lies before it. The committing mark is a
// record appended after the records it stands for: one sync makes them durable together, and
// recovery finds the mark only with all of them. A log of an earlier version (generation 0) is
// read as it was written, nothing past its synced end; the log takes a generation before this
// version writes a page to it (emptied by recovery, or StoreNewGeneration).
//
// Torn marks: a mark rewrites one kind byte of a page already written, and a power loss during
// that write may leave the page with sectors of both versions, the CRC of one beside the kind
// byte of the other. A page holds at most one mark rewritten since the log's last sync (a second
// one syncs first), so recovery, finding a page whose CRC fails, tries its marks at the other
// states: a version that matches is one the disk could hold, and is read as such.
//
// Write-ahead order of the allocation bitsets (IWriteAheadLog): the records logged so far are
// counted; a log sync makes the count it covers durable, and a bitset page is written only
// when every record logged before it is (MakeDurable syncs when one is not).
//
// Locks: the log's lock comes after the database's lock, its page cache's lock (a page's first
// write lock counts its transaction active here), the binary file's bitset lock (a transaction
// logs the pages it allocates, and a bitset flush asks the log, under that lock) and the log
// worker's lock (the worker flushes under it); the binary file's block lock and the files' own
// locks come after it (a committing mark syncs the data and binary files under it). Recovery,
// inside Open, walks the log with its lock let go: the walk restores allocations through the
// page cache and the binary file.
//
// Invariants (CheckInvariants, debug builds):
//   1. The page position is 512 plus a multiple of 4096.
//   2. The next pre-image slot is a multiple of 4096.
//   3. The current page's used length is between 6 and 4096.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tdb/CDatabaseFile.h"
#include "tdb/CLogPage.h"
#include "tdb/CRecoveredPages.h"
#include "tdb/EDatabaseError.h"
#include "tdb/IWriteAheadLog.h"
#include "tdb/TEnvironment.h"

namespace KORVAN::TDB {

class CDatabase;

// Where a transaction's kind-1 record lies: the page's file offset and the offset inside it.
struct TLogPosition {
  std::uint64_t page = 0;
  std::uint16_t offset = 0;
};

class CLogFile : public CDatabaseFile, public IWriteAheadLog {
 public:
  class CWorkerThread;

  static constexpr std::size_t kHeaderSize = 512;
  static constexpr std::size_t kCrcOffset = 0;
  static constexpr std::size_t kSerialOffset = 4;
  static constexpr std::size_t kStartLowOffset = 8;
  static constexpr std::size_t kStartHighOffset = 12;
  static constexpr std::size_t kCommitCountOffset = 16;
  static constexpr std::size_t kBackupNumberOffset = 20;
  static constexpr std::size_t kHasContentOffset = 24;
  static constexpr std::size_t kChangeCounterOffset = 28;
  static constexpr std::size_t kSyncedEndLowOffset = 32;
  static constexpr std::size_t kSyncedEndHighOffset = 36;
  static constexpr std::size_t kGenerationOffset = 40;
  static_assert(kGenerationOffset + 4 <= kHeaderSize);
  static constexpr std::uint64_t kPageSize = CLogPage::kPageSize;
  static constexpr std::uint64_t kFirstStep = 65536;
  static constexpr std::uint64_t kLargestPreImageStep = 1048576;
  static constexpr std::int64_t kGrowthWindowMilliseconds = 30000;
  static constexpr std::uint16_t kFlushThreshold = 3072;
  static constexpr std::uint64_t kTruncationSize = 67108864;
  // The stretch of zeros written ahead of the pages at a time.
  static constexpr std::uint64_t kZerosAhead = 1048576;
  // Commits whose marks may wait for one sync of the data and binary files.
  static constexpr std::size_t kCommitsPerDataSync = 32;

  // Whether the CRC word of a 512-byte header matches bytes 4..511.
  static bool HeaderCrcHolds(const std::uint8_t* header);

  explicit CLogFile(const TEnvironment& environment = {});
  ~CLogFile() override;

  // Opens or creates both files, checks or writes the header, recovers and registers with the
  // log worker. False when a file cannot be opened or locked, or the worker cannot start.
  bool Open(CDatabase& database, const std::string& basePath, std::uint32_t minimumSerial,
            std::uint32_t minimumBackupNumber);
  // For a reader (CDatabase opened with kOpenReadOnly): opens the log, and its pre-image file
  // when there is one, for reading only under shared header locks, creating neither; checks the
  // header as Open does (1017, 1078) and works out what Recover would write back, writing
  // nothing: the images stay where they lie and the result names them (null when recovery would
  // write none back). Raises 1087 when the log is missing, 1088 when recovery would have to
  // complete a file operation, and the causes of CDatabaseFile::OpenShared. Such a log is never
  // registered with the log worker and never written.
  std::unique_ptr<CRecoveredPages> OpenForReading(CDatabase& database, const std::string& basePath);
  void Close();
  std::uint32_t GetLogSerial();
  std::uint32_t GetBackupNumber();
  void UpdateHeader(bool reset, bool storePosition, bool writeNow);
  bool Flush(bool force);
  // Due when the log holds pages past the truncation size, or at night when it has not grown
  // for a day; never for an empty log. The database's owner truncates (CDatabase::RotateLog).
  bool IsTruncationDue();
  // The size past which truncation is due: kTruncationSize unless a test lowered it for the
  // process, so that a log crosses it without writing 64 MiB.
  static std::uint64_t GetTruncationSize();
  static void SetTruncationSizeForTesting(std::uint64_t bytes);
  bool ReadLogPage(std::uint64_t position, CLogPage& page);
  bool NextLogPage(std::uint64_t& position, CLogPage& page);
  void WritePreImage(std::uint64_t& slot, const std::uint8_t* image);
  void ReadPreImage(std::uint64_t slot, std::uint8_t* buffer);
  bool HasHeaderChanged();
  void Relock();
  void FlushAndUnlock();

  // Active transactions: pre-image slots are numbered from the start again only when none is
  // active. A transaction counts from its first page write lock (the cache may save its write
  // versions into slots before it logs anything) or its start record, whichever comes first,
  // until its committed or aborted mark; one that ends without a mark says so here.
  void NoteTransactionActive();
  void NoteTransactionInactive();

  // Record writers; each does nothing while recovery runs. The start record counts the
  // transaction as active unless `alreadyActive` says it is counted.
  TLogPosition LogTransactionStart(std::uint32_t transaction, bool alreadyActive = false);
  void LogPageAllocated(std::uint32_t transaction, std::uint32_t page);
  void LogPageFreed(std::uint32_t transaction, std::uint32_t page);
  void LogBinaryPageAllocated(std::uint32_t transaction, std::uint64_t page);
  void LogBinaryPageFreed(std::uint32_t transaction, std::uint64_t page);
  // The image of a data page as the transaction leaves it: into `slot` of the pre-image file
  // (one reserved when 0) for the page cache, and whole into the log for recovery.
  void LogPreImage(std::uint64_t& slot, std::uint32_t transaction, std::uint32_t page,
                   const std::uint8_t* image);
  // The 512 bytes a transaction wrote to a binary-file page (kind 26).
  void LogBinaryPageWritten(std::uint32_t transaction, std::uint64_t page,
                            const std::uint8_t* bytes);
  void LogTableOperation(std::uint32_t transaction, std::uint8_t kind, const std::string& name,
                         bool flag, const std::string& key, const std::string& data);
  std::uint32_t LogBinaryRecordStart(std::uint32_t transaction, const std::string& name,
                                     std::uint32_t value1, std::uint32_t value2,
                                     std::uint32_t value3);
  void LogBinaryData(std::uint32_t transaction, std::uint32_t sequence, const std::uint8_t* bytes,
                     std::uint16_t length);
  void LogBinaryRecordEnd(std::uint32_t transaction, std::uint32_t sequence);

  // Transaction marks. Each first raises a failure the log worker met on this log, if any.
  void MarkPreCommitted(const TLogPosition& start);
  void MarkCommitting(const TLogPosition& start);
  void MarkCommitted(const TLogPosition& start);
  void MarkAborted(const TLogPosition& start);
  // Syncs the data and binary files, then writes the committed mark of every transaction that
  // MarkCommitted left waiting for that sync.
  void WriteCommittedMarks();

  // IWriteAheadLog: marks count the records appended.
  std::uint64_t GetLogMark() override;
  bool IsDurable(std::uint64_t mark) override;
  void MakeDurable(std::uint64_t mark) override;

  // Writes a page image back to the data file once its CRC matches the record's (1079
  // otherwise); the image is taken from the slot the record names, or is `carried` (slot 0).
  void RestorePreImage(CDatabase& database, const TLogRecord& record,
                       const std::vector<std::uint8_t>* carried = nullptr);
  bool ValidateLog(std::uint64_t start);
  bool Recover(CDatabase& database);

  // The log worker keeps a failure of its Flush here; the next mark raises it once.
  void RecordFailure(const EDatabaseError& error);
  bool HasRecordedFailure();
  // After a failure of unknown kind while writing the log: the database refuses transactions
  // until it is opened again (CDatabase::TakeOfflineAfterFailure).
  void TakeDatabaseOffline();
  // Turns the durability barriers off (tests only: they never survive a power loss).
  void SetSyncBarriers(bool on) { m_syncBarriers = on; }
  // Before Open: keeps this log away from the log worker, so only the caller flushes it (tests
  // of the flush rules, which a worker flushing at the same time would make undecidable).
  void KeepFromWorkerForTesting() { m_useWorker = false; }
  const std::string& GetLogName() const { return m_logName; }
  const std::string& GetPreImageName() const { return m_preImageName; }
  std::uint64_t GetPagePosition();
  std::uint64_t GetLogSize();
  std::uint64_t GetPreImageSize();
  std::uint16_t GetCurrentPageUsed();
  void CheckInvariants();

 private:
  std::uint64_t GetStartPosition() const;
  void SetStartPosition(std::uint64_t position);
  // The synced end of the header (0 = not known).
  std::uint64_t GetSyncedEnd() const;
  void SetSyncedEnd(std::uint64_t position);
  // The header's generation (0: a log of an earlier version).
  std::uint32_t GetGeneration() const;
  // The next generation, in the header in memory.
  void TakeNewGeneration();
  // A new generation in a header written and synced at once, its synced end the page position:
  // no page in the file before it was written belongs to the log from here on. Due after a
  // recovery that replayed nothing, before the first page is written.
  void StoreNewGeneration();
  // A log sync: writes the current page and makes every page written so far durable, then
  // writes the header naming them (durable with the next sync).
  void SyncLog();
  // A sync of the log file (unless the barriers are off).
  void SyncLogFile();
  // During recovery of a log whose header names its synced end: whether a page lies before it
  // (it must be there) or not.
  bool HasSyncedEnd() const;
  // During recovery: whether the log may end at `position`, a page at or past the synced end of
  // a log with a generation (a page there that is not whole ends the log).
  bool MayEndAt(std::uint64_t position) const;
  // During recovery, for a page that fails its CRC: whether it is a page torn while one of its
  // marks was rewritten, and if so, makes it the version its CRC belongs to.
  bool RecoverTornMark(CLogPage& page);
  // A page before the synced end that is not there.
  [[noreturn]] void ThrowLogCutShort() const;
  void StampHeader();
  void WriteLogPage(std::uint64_t position, CLogPage& page, bool withEndMarker);
  void EnsureLogSpace(std::uint64_t position, std::uint64_t length);
  // Writes zeros over the log's blocks from `end` on (within its size, past its content), so
  // that the pages appended there later overwrite blocks the file system already holds.
  void WriteZerosAhead(std::uint64_t end);
  std::uint64_t ReservePreImageSlot();
  // Appends with `append`, flushing (forced) while it does not fit.
  template <typename F>
  void AppendRecord(F append);
  // Under the lock and outside recovery: AppendRecord, then wake the worker.
  template <typename F>
  void WriteRecord(F append);
  void WakeWorker();
  void TransactionEnded();
  void ChangeKindByte(const TLogPosition& start, std::uint8_t from1, std::uint8_t from2,
                      std::uint8_t to, std::int32_t errorCode);
  void ThrowRecordedFailure();
  void SyncDataFiles();
  void ApplyFileOperation(const TLogRecord& record, bool completing);
  // Reads the records of every log page from `position` on, handing each to `visit` with the
  // file offset of its kind byte; leaves `position` after the last page read. False when no
  // page was read.
  template <typename F>
  bool ForEachLogRecord(std::uint64_t& position, F visit);
  struct TRecoveryPlan;
  // The states and newest images recovery works from, read from `position` on.
  TRecoveryPlan PlanRecovery(std::uint64_t position);
  struct TRecoverySink;
  // Reads every record from `position` on as recovery does, handing on what it would write back
  // and every other record; leaves `position` after the last page read. False when no page was
  // read.
  bool WalkRecovery(const TRecoveryPlan& plan, std::uint64_t& position, const TRecoverySink& sink);

  std::recursive_mutex m_lock;
  CDatabase* m_database = nullptr;
  std::string m_logName;
  std::string m_preImageName;
  std::uint8_t m_header[kHeaderSize] = {};
  CLogPage m_page;
  CDatabaseFile m_preImageFile;
  std::uint64_t m_logSize = 0;
  std::uint64_t m_preImageSize = 0;
  std::uint64_t m_pagePosition = kHeaderSize;
  std::uint64_t m_zerosEnd = 0;  // the log's blocks below this were written since Open
  std::uint64_t m_nextSlot = 0;
  std::int64_t m_logGrowthTime;
  std::int64_t m_preImageGrowthTime;
  std::optional<std::int64_t> m_openTime;
  std::uint64_t m_logStep = kFirstStep;
  std::uint64_t m_preImageStep = kFirstStep;
  std::uint32_t m_binarySequence = 1;
  std::uint32_t m_activeTransactions = 0;
  std::uint32_t m_changeCounter = 0;
  // Records appended since Open, and how many of them a header sync made durable.
  std::uint64_t m_loggedRecords = 0;
  std::uint64_t m_durableRecords = 0;
  bool m_recovering = false;
  // Pages rewritten in place since the log's last sync, with the offset of the mark rewritten.
  std::map<std::uint64_t, std::uint16_t> m_rewrittenMarks;
  // Where the start records lie of the committed transactions whose pages the data file holds
  // unsynced: their marks still read 3.
  std::vector<TLogPosition> m_unwrittenMarks;
  bool m_headerDirty = false;
  bool m_newGenerationDue = false;  // StoreNewGeneration before the next page is written
  bool m_headerWritePending = false;
  std::atomic<bool> m_registered{false};
  bool m_syncBarriers = true;
  bool m_useWorker = true;
  std::optional<EDatabaseError> m_failure;
};

}  // namespace KORVAN::TDB
