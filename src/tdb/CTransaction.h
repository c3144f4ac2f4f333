#pragma once
// CTransaction: the native engine's unit of change. Every page it writes stays write-locked in
// the page cache as a write version only it sees; pre-commit saves the image of every changed
// page in the pre-image file with a kind-10 log record, commit writes them to the data file.
//
// States (GetState; the function that moves it):
//
//   0 active --PreCommit--> 1 pre-committing --> 2 pre-committed --CommitPhase2--> 3 committing
//        --> ended (id 0)
//   0 --PreCommit with nothing done--> 5 nothing to commit --CommitPhase2--> ended
//   0..2 --Abort--> 4 aborting (allocations undone) --> ended
//   3 --Abort--> ended (holds discarded; the database is offline until recovered)
//   0..2 --AbortIfIdle (database's idle scan)--> as Abort, and marked aborted-idle; the
//        object stays with its owner, which learns of it through WasAbortedIdle
//
// The log marks of the start record follow: 1 started, 2 pre-committed (MarkPreCommitted),
// 3 committing (MarkCommitting), 4 committed (written once a sync of the data file covers the
// transaction's pages: MarkCommitted, or the log's WriteCommittedMarks for a run of commits),
// 5 aborted (MarkAborted). Recovery completes a transaction whose mark is 3 from its kind-10
// images (of every page the newest image) and undoes the allocations of one whose mark is 1, 2
// or 5.
//
// Order of writes: the binary blocks the transaction wrote are in the binary file before the
// committing mark; a changed page reaches the data file only after its image and kind-10
// record are in the pre-image file and the log and the committing mark is written; page
// releases are carried out after the committing mark; the transaction's page locks are given
// up once its data pages are written, and its committed mark follows their sync. A failure after
// the second phase has begun takes the database offline (it refuses transactions and page reads)
// until it is opened again and recovered.
//
// Invariants (CheckInvariants, debug builds):
//   1. Every page of the page-lock list appears there once.
//   2. An ended transaction holds no page.
//
// Threads: the owner calls in on its own thread; the database's idle scan (under the
// database's lock) may roll the transaction back from another. The owner holds LockUse across
// each commit or abort call, the scan only tries that lock (a transaction in use is not idle),
// and the destructor runs under the database's lock, so the scan never sees a dying object.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"
#include "tdb/CLogFile.h"
#include "tdb/CTableOpList.h"
#include "tdb/ITransaction.h"
#include "vcm/CRecordBuffer.h"

#include <wx/datetime.h>

namespace KORVAN::TDB {

class CDatabase;

class CTransaction final : public ITransaction {
 public:
  static constexpr int kNothingToCommit = 5;

  // Admits a new transaction to the database (its transaction gate may refuse or time out).
  static std::unique_ptr<CTransaction> Begin(CDatabase& database);
  ~CTransaction() override;
  CTransaction(const CTransaction&) = delete;
  CTransaction& operator=(const CTransaction&) = delete;

  CDatabase& GetDatabase() const { return m_database; }
  std::uint32_t GetId() const { return m_id; }
  bool HasEnded() const { return m_ended; }
  const TLogPosition& GetStartPosition() const { return m_start; }
  bool HasStartRecord() const { return m_hasStart; }
  std::size_t GetPageLockCount() const { return m_pageIndex.size(); }
  bool HoldsPage(std::uint32_t page) const { return m_pageIndex.count(page) != 0; }

  // PreCommit, then CommitPhase2. Deferred writes are not supported: a commit that marked a
  // transaction committed without writing its pages could never be replayed.
  void Commit(bool deferWrites = false);
  void PreCommit();
  void CommitPhase2(bool deferWrites = false);
  void Abort();

  // Page bookkeeping of the cache and the allocator.
  void AddPageLock(std::uint32_t page) override;
  void ReleasePageLock(std::uint32_t page) override;
  void LogPageAllocation(std::uint32_t page) override;
  void LogBinaryPageAllocation(std::uint64_t page) override;
  bool LogBinaryPageWrite(std::uint64_t page, const std::uint8_t* bytes) override;
  void FreePageAtCommit(std::uint32_t page);
  void FreeBinaryPage(std::uint64_t page);

  // Table operations (logged only with option 0x40).
  void RecordTableOperation(std::uint32_t type, const std::string& tableName, std::uint8_t flag,
                            const VCM::CRecordBuffer& key, const VCM::CRecordBuffer& data);
  void RecordDelete(const std::string& tableName, std::uint8_t flag,
                    const VCM::CRecordBuffer& key);
  void FlushTableOperations();

  ITransaction* GetWaitingFor() const override { return m_waitingFor; }
  void SetWaitingFor(ITransaction* holder) override { m_waitingFor = holder; }
  int GetState() const override { return m_state; }
  std::int64_t GetIdleMilliseconds() const { return m_idle.ElapsedMilliseconds(); }
  // Called under the database's lock only (CDatabase::RestartIdleClock).
  void RestartIdleClock() { m_idle.Restart(); }
  // Wall-clock time of creation.
  const wxDateTime& GetStartTime() const { return m_startTime; }

  // Held by the owner across a commit or abort call; the idle scan only tries it.
  std::unique_lock<std::recursive_mutex> LockUse() {
    return std::unique_lock<std::recursive_mutex>(m_use);
  }
  // Rolls the transaction back as Abort does when it has been idle for `limit` ms or more and
  // its owner is not inside a call; true when it did. Called under the database's lock.
  bool AbortIfIdle(std::int64_t limit);
  bool WasAbortedIdle() const { return m_abortedIdle; }
  void CheckInvariants() const;

 private:
  explicit CTransaction(CDatabase& database);
  void EnsureStartRecord();
  // The pages of the list in the order their locks were taken.
  std::vector<std::uint32_t> ListedPages() const;
  bool RemoveFromList(std::uint32_t page);
  void UpdateLogHeader();
  // Writes every page of the list into the data file and commits them in the cache in one step
  // (CPageCache::CommitPages), which ends their holds; the list is empty after.
  void WritePages();
  // Ends the hold of every page of the list, dropping the write versions.
  void DiscardAllPages();
  // Writes the binary file's changed blocks and its cached bitset page.
  void FlushBinaryFile();
  void End();
  // Tells the log this transaction no longer counts as active, when it still does.
  void EndActive();

  CDatabase& m_database;
  CLogFile* m_log;
  std::uint32_t m_id;
  TLogPosition m_start;
  bool m_hasStart = false;
  // Counted by the log as active (from the first page lock or the start record until the
  // committed or aborted mark, or the end).
  bool m_countedActive = false;
  std::uint32_t m_loggedOperations = 0;
  // Page-lock list: lock order -> page, and page -> its place.
  std::map<std::uint64_t, std::uint32_t> m_pageOrder;
  std::unordered_map<std::uint32_t, std::uint64_t> m_pageIndex;
  std::uint64_t m_nextOrder = 0;
  // What commit and abort carry out or undo (the log holds the same as kinds 6 to 9).
  std::vector<std::uint32_t> m_allocatedPages;
  std::vector<std::uint32_t> m_freedPages;
  std::vector<std::uint64_t> m_allocatedBinaryPages;
  std::vector<std::uint64_t> m_freedBinaryPages;
  CTableOpList m_tableOperations;
  std::atomic<int> m_state{kActive};  // read by other threads' page-cache calls
  ITransaction* m_waitingFor = nullptr;
  bool m_ending = false;
  bool m_ended = false;
  Platform::CStopwatch m_idle;
  wxDateTime m_startTime;
  std::recursive_mutex m_use;
  bool m_abortedIdle = false;
};

}  // namespace KORVAN::TDB
