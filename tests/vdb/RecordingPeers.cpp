/*
 * Implements peers that do no database work and append events to a log owned by the recording
 * database. That database creates the peers and passes them the log by reference, so it must
 * outlive them. Whether a table peer opens or a commit fails is decided by settings handed over at
 * creation. A transaction peer also remembers whether it was finished, and its destructor reports
 * the difference.
 */
#include "vdb/RecordingPeers.h"

#include "vdb/CCommitFunctor.h"
#include "vdb/CTable.h"
#include "vdb/DatabaseExceptions.h"

namespace KORVAN::VDB::Test {

CRecordingTransactionPeer::CRecordingTransactionPeer(EventLog& log, CommitFailure failure)
    : m_log(log), m_failure(failure) {}

// A peer that was neither committed nor aborted logs the longer text, which lets tests see an
// implicit abort without an "Abort" event.
CRecordingTransactionPeer::~CRecordingTransactionPeer() {
  m_log.push_back(m_finished ? "destroyed" : "destroyed: abort");
}

void CRecordingTransactionPeer::SetOwner(CTransaction* owner) {
  m_owner = owner;
  m_log.push_back("SetOwner");
}

// Logs nothing of its own, so the log looks the same as when a caller runs the two phases itself.
// If PreCommit throws, phase 2 is not reached.
void CRecordingTransactionPeer::Commit(bool deferWrites, CCommitFunctor* functor) {
  PreCommit(functor);
  CommitPhase2(deferWrites, functor);
}

void CRecordingTransactionPeer::PreCommit(CCommitFunctor*) {
  m_log.push_back("PreCommit");
  // The event is logged before the throw, so a failed attempt is still visible.
  if (m_failure == CommitFailure::PreCommit) throw EDatabaseError(nullptr, "pre-commit failed");
}

void CRecordingTransactionPeer::CommitPhase2(bool deferWrites, CCommitFunctor* functor) {
  m_log.push_back("CommitPhase2 " + std::to_string(deferWrites));
  if (m_failure == CommitFailure::CommitPhase2) throw EDatabaseError(nullptr, "phase 2 failed");
  // Set only after the possible failure, so a failed phase 2 still ends as "destroyed: abort", and
  // set before the functor runs, so the commit already counts as done by then.
  m_finished = true;
  if (functor) functor->Run();
}

void CRecordingTransactionPeer::Abort() {
  m_log.push_back("Abort");
  m_finished = true;
}

CRecordingIteratorPeer::CRecordingIteratorPeer(EventLog& log, CTable& table, int serial,
                                               std::int32_t index, CTransaction* transaction)
    : m_log(log), m_table(table), m_serial(serial), m_index(index), m_transaction(transaction) {
  m_log.push_back("iterator " + std::to_string(serial) + " created on " + std::to_string(index));
}

CRecordingIteratorPeer::~CRecordingIteratorPeer() {
  m_log.push_back("iterator " + std::to_string(m_serial) + " destroyed");
}

void CRecordingIteratorPeer::Add(TRecordBase&, bool) {
  m_log.push_back("iterator " + std::to_string(m_serial) + " Add");
}

CRecordingTablePeer::CRecordingTablePeer(EventLog& log, CTable& table, bool opens,
                                         int& iteratorSerial)
    : CStubTablePeer(table), m_log(log), m_opens(opens), m_iteratorSerial(iteratorSerial) {}

CRecordingTablePeer::~CRecordingTablePeer() { m_log.push_back("table destroyed"); }

bool CRecordingTablePeer::Open(std::string_view name, CTransaction*, bool keepSuppliedIds,
                               bool unlogged) {
  m_log.push_back("table open " + (name.empty() ? std::string("-") : std::string(name)) + " keep=" +
                  std::to_string(keepSuppliedIds) + " unlogged=" + std::to_string(unlogged));
  // The name is stored whatever the result, so a peer that reports failure has one too.
  m_name = name.empty() ? std::string(GetTable().GetDescriptor().Name) : std::string(name);
  return m_opens;
}

CIteratorPeer* CRecordingTablePeer::CreateIteratorPeer(std::int32_t index,
                                                       CTransaction* transaction) {
  // The counter comes from the database by reference and is raised before use, so serials continue
  // across its tables. The caller receives a raw pointer to a new object.
  return new CRecordingIteratorPeer(m_log, GetTable(), ++m_iteratorSerial, index, transaction);
}

CTablePeer* CRecordingDatabase::CreateTablePeer(CTable& table) {
  // The flag is read at this point, so changing it affects only peers created later.
  return new CRecordingTablePeer(log, table, tablePeersOpen, iteratorSerial);
}

CTransactionPeer* CRecordingDatabase::CreateTransactionPeer(std::uint32_t timeoutMs) {
  // Logged before the peer exists, so "begin" precedes the peer's own events.
  log.push_back("begin " + std::to_string(timeoutMs));
  return new CRecordingTransactionPeer(log, commitFailure);
}

}  // namespace KORVAN::VDB::Test
