/*
 * Submits accepted reviews from a loop on a thread of its own and records the result of each.
 * Entry repeats RunPass, which scans the workspace changes under exclusive use and hands a match
 * to HandleReview. A successful submit stays in the pass's transaction for RunPass to commit;
 * after a failed one HandleReview aborts that transaction and MarkFailed writes the state in a
 * second one. Start prepares the connection before the thread exists, and Stop and Wake reach the
 * thread through the wake event. The pass counters have their own lock, so watching them never
 * waits for a pass.
 */
#include "repository/CReviewWorkerThread.h"

#include <optional>
#include <string>
#include <system_error>

#include "repository/IReviewSubmitter.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "vcm/CBuffer.h"
#include "vcm/Endian.h"
#include "vcm/SystemUtils.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/CTransactionPeer.h"

namespace KORVAN::VSM {

namespace {

// Review states of a workspace change (property 3) the worker reads and writes.
constexpr std::uint32_t kStateAccepted = 1;
// Neither this state nor the failed one satisfies IsAccepted, so a review marked with either is
// passed over by later scans.
constexpr std::uint32_t kStateSubmitted = 2;
constexpr std::uint32_t kStateFailed = 3;
// Property 11: the RefNo of the changeset made for the review.
constexpr std::uint16_t kPropSubmittedRefNo = 11;

// The client version the submit code sees: its newest paths.
constexpr std::uint16_t kSubmitVersionMajor = 2016;
constexpr std::uint16_t kSubmitVersionMinor = 1;
constexpr std::uint16_t kSubmitVersionBuild = 0;

// Whether property 3 holds exactly the 32-bit value 1.
bool IsAccepted(const VDB::TWSChangeRecord& change) {
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  // The length is tested before the load, so a shorter value is never read past its end. The bytes
  // 00 00 00 01 count as accepted; a two-byte 00 01 does not.
  return change.Props.FindProperty(VDB::WSChangeProperty::kReviewState, value, length) &&
         length == 4 && VCM::Load32BE(value) == kStateAccepted;
}

// Gives the connection the client version of a hello: major, minor and build, no flags, an
// all-zero identity and no client text.
void SetSubmitVersion(CConnection& connection) {
  VCM::CBuffer hello;
  hello.SetMessageId(ConnectionMessage::kHello);
  hello.WriteUInt32(0);
  hello.WriteUInt32(0);
  hello.WriteUInt16(kSubmitVersionMajor);
  hello.WriteUInt16(kSubmitVersionMinor);
  hello.WriteUInt16(kSubmitVersionBuild);
  hello.WriteUInt32(0);
  hello.WriteSHA1(VCM::CBuffer::SHA1{});
  hello.WriteString("");
  VCM::CBuffer reply;
  connection.OnMessage(hello, reply);
}

// Drops what the connection's targets sent: nobody reads the worker's connection.
void DiscardOutput(CConnection& connection) {
  VCM::CDataQueue& output = connection.GetOutputQueue();
  const std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  while (output.GetReadBlock(block, size) && size > 0) output.CommitRead(size);
}

}  // namespace

CReviewWorkerThread::CReviewWorkerThread(CRepository& repository, CConnection& connection,
                                         IReviewSubmitter* submitter)
    : m_repository(repository), m_connection(connection), m_submitter(submitter) {}

CReviewWorkerThread::~CReviewWorkerThread() { Stop(); }

// Must not be called while the thread runs: assigning to a joinable std::thread terminates the
// process. The connection is set up first because afterwards it belongs to the thread.
bool CReviewWorkerThread::Start(std::error_code& error) {
  SetSubmitVersion(m_connection);
  DiscardOutput(m_connection);
  try {
    m_thread = std::thread([this] { Entry(); });
  } catch (const std::system_error& failure) {
    error = failure.code();
    return false;
  }
  return true;
}

void CReviewWorkerThread::Stop() {
  // Nothing to join when Start failed or was not called, or after an earlier Stop, so the
  // destructor may follow an explicit Stop.
  if (!m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  // Signalled after the flag is set: the other way round, the thread could use up the wake on a
  // pass that sees no stop, then sleep without limit while join waits. The lock is released by now
  // because the thread takes it again after its wait.
  m_wakeEvent.Signal();
  m_thread.join();
}

void CReviewWorkerThread::Wake() { m_wakeEvent.Signal(); }

std::uint64_t CReviewWorkerThread::GetPassCount() {
  std::lock_guard<std::mutex> guard(m_progressLock);
  return m_passes;
}

std::uint32_t CReviewWorkerThread::GetLastWaitMs() {
  std::lock_guard<std::mutex> guard(m_progressLock);
  return m_lastWaitMs;
}

bool CReviewWorkerThread::WaitForPasses(std::uint64_t count, std::uint32_t realMs) {
  std::unique_lock<std::mutex> guard(m_progressLock);
  return m_progress.wait_for(guard, std::chrono::milliseconds(realMs),
                             [&] { return m_passes >= count; });
}

void CReviewWorkerThread::EndPass(std::uint32_t waitMs) {
  {
    // Both values change under one lock, so a watcher never sees the new count with the previous
    // pass's wait.
    std::lock_guard<std::mutex> guard(m_progressLock);
    ++m_passes;
    m_lastWaitMs = waitMs;
  }
  m_progress.notify_all();
}

void CReviewWorkerThread::Entry() {
  VCM::SetThreadName("kvn-w-" + std::to_string(m_repository.GetId()));
  std::unique_lock<std::mutex> lock(m_lock);
  int failedPasses = 0;
  for (;;) {
    // Failures from before the stop count too: if the last 5 passes had failed when Stop wakes the
    // thread, it ends here without another pass.
    if (m_stop && failedPasses >= kStopRetries) break;
    bool reachedScan = false;
    std::uint32_t waitMs = 0;
    try {
      RunPass(reachedScan, waitMs);
      failedPasses = 0;
    } catch (const EBaseException& error) {
      // The wait stands as it was when the failure came.
      m_repository.ReportEvent(Event::E0229, error.GetMessageText());
      ++failedPasses;
    }
    DiscardOutput(m_connection);
    // The wait is measured from the end of the pass, as those who watch the passes see it.
    const Platform::CStopwatch stopwatch(m_repository.GetApplication().GetClock());
    EndPass(waitMs);
    if (m_stop) {
      if (reachedScan) break;
      continue;  // a pass that failed before its scan is tried again at once
    }
    // Released for the wait only, which is when Stop can get in to set the flag.
    lock.unlock();
    m_wakeEvent.WaitAfter(m_seenWakes, stopwatch,
                          waitMs == 0 ? TDB::CWaitEvent::kNoLimit : std::int64_t{waitMs});
    // Read before the next pass, not after it: a wake that arrives during that pass is then still
    // unseen, and the following wait returns at once.
    m_seenWakes = m_wakeEvent.GetGeneration();
    lock.lock();
  }
}

void CReviewWorkerThread::ClearConnectionUser() {
  m_connection.GetUserContext().GetRecord() = VDB::TUserRecord();
  m_connection.SetClientUserName(std::string());
}

void CReviewWorkerThread::RunPass(bool& reachedScan, std::uint32_t& waitMs) {
  waitMs = 0;
  // Whatever happens, the connection holds no user between reviews.
  struct TUserReset {
    // As the first local of RunPass this is destroyed last, after the iterator and the
    // transaction, so the triggers and the work after the commit still find the author on the
    // connection.
    CReviewWorkerThread& Worker;
    ~TUserReset() { Worker.ClearConnectionUser(); }
  } userReset{*this};

  VDB::CTransaction transaction(*m_repository.GetDatabase(), kTransactionTimeoutMs);
  VDB::CIterator changes(m_repository.GetWSChangeTable(), VDB::CWSChangeTable::kIndexID,
                         &transaction);
  bool handled = false;
  bool submitted = false;
  VDB::TWSChangeRecord review;
  std::function<void()> afterCommit;
  const bool exclusive = transaction.GetPeer()->SetExclusive(true, kExclusiveWaitMs);
  // Set before the answer is looked at, so a refusal also lets a stopping thread end. If
  // SetExclusive throws, it stays false and the pass is retried.
  reachedScan = true;
  if (!exclusive) {
    waitMs = kRefusedWaitMs;
  } else if (m_submitter != nullptr) {
    // Without a submitter accepted reviews wait in state 1 for one.
    for (bool found = changes.GetFirst(review, true); found && !handled;
         found = changes.GetNext(review, true)) {
      if (!IsAccepted(review)) continue;
      handled = true;
      submitted = HandleReview(transaction, changes, review, afterCommit);
    }
  }
  // Chosen before the trigger and the commit: if one of them throws, the next pass still comes
  // after 100 ms instead of waiting for a wake.
  if (handled) waitMs = kAfterReviewWaitMs;
  if (handled && !submitted) return;  // the pass's transaction is gone; the review is marked
  if (submitted) m_repository.RunReviewAcceptedTrigger(transaction, review);
  // Passes that found no review or were refused exclusive use also come through here, so they
  // commit and clear both caches as well.
  changes.Close();
  transaction.Commit();
  m_repository.ClearStreamCache();
  m_repository.ClearConfigCache();
  if (afterCommit) afterCommit();
}

bool CReviewWorkerThread::HandleReview(VDB::CTransaction& transaction, VDB::CIterator& changes,
                                       VDB::TWSChangeRecord& review,
                                       std::function<void()>& afterCommit) {
  std::uint32_t clientId = 0;
  review.Props.GetUInt32(VDB::WSChangeProperty::kClientID, clientId);
  bool submitted = false;
  std::string failure;
  try {
    // Read in the pass's transaction, which holds the database exclusively.
    VDB::TClientIdentityRecord client;
    client.ID = clientId;
    VDB::CIterator clients(m_repository.GetClientIdentityTable(),
                           VDB::CClientIdentityTable::kIndexID, &transaction);
    const bool known = clients.GetEqual(client);
    clients.Close();
    VDB::TUserRecord author;
    author.ID = client.UserID;
    VDB::CIterator users(m_repository.GetApplication().GetUserTable(), VDB::CUserTable::kIndexID);
    // With an unknown client or user nothing is submitted and the failure text stays empty; the
    // review is marked failed all the same.
    if (known && users.GetEqual(author)) {
      users.Close();
      // The submit runs with the author's rights.
      m_connection.SetClientUserName(author.UserName);
      // Moved only after the name was copied out, since the move may leave the author record
      // without it.
      m_connection.GetUserContext().GetRecord() = std::move(author);
      IReviewSubmitter::TOutcome outcome =
          m_submitter->SubmitReview(m_repository, m_connection, transaction, review, clientId);
      submitted = outcome.Submitted;
      if (submitted) {
        // State and RefNo are written in the transaction that holds the submit, so they are
        // committed or undone together with the changeset.
        review.SetReviewState(kStateSubmitted);
        review.Props.SetUInt32(kPropSubmittedRefNo, outcome.RefNo);
        changes.Update(review);
        afterCommit = std::move(outcome.AfterCommit);
      } else {
        failure = outcome.Failure;
      }
    }
  } catch (const EBaseException& error) {
    m_repository.ReportEvent(Event::E0230, std::to_string(review.ID), error.GetMessageText());
    // Needed because the update can throw after the flag was already set to true.
    submitted = false;
  }
  if (submitted) return true;
  changes.Close();
  // The abort undoes whatever the submit wrote. It comes before MarkFailed because this
  // transaction has the database exclusively, and the failure mark must outlive it.
  transaction.Abort();
  MarkFailed(review.ID, failure);
  return false;
}

void CReviewWorkerThread::MarkFailed(std::uint32_t reviewId, const std::string& failure) {
  VDB::CTransaction transaction(*m_repository.GetDatabase(), kTransactionTimeoutMs);
  VDB::CIterator changes(m_repository.GetWSChangeTable(), VDB::CWSChangeTable::kIndexID,
                         &transaction);
  VDB::TWSChangeRecord review;
  review.ID = reviewId;
  // Read afresh by ID, because the caller's record may already carry state 2 and a RefNo from the
  // aborted submit. A review no longer found gets neither event nor trigger.
  if (changes.GetEqual(review, true)) {
    m_repository.ReportEvent(Event::W0120, std::to_string(reviewId));
    review.SetReviewState(kStateFailed);
    // The trigger runs before the update, with state 3 set only in the record. If it throws, the
    // update is not reached and the exception ends the pass.
    m_repository.RunReviewFailureTrigger(review, failure);
    changes.Update(review);
  }
  changes.Close();
  transaction.Commit();
}

}  // namespace KORVAN::VSM
