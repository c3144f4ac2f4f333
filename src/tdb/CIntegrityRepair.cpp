// The repairs of CIntegrityCheck: the repair transaction and exclusive use around a run, and
// the branches of the walk that mend what they find. B-tree pages change inside the repair
// transaction (the walk holds them write-locked); allocation bits change in the database's
// bitset pages, written after the commit.

#include <cstring>

#include "tdb/CBTreeTable.h"
#include "tdb/CBinaryFile.h"
#include "tdb/CDatabase.h"
#include "tdb/CIntegrityCheck.h"
#include "tdb/CTablePosition.h"
#include "tdb/CTransaction.h"
#include "tdb/EDatabaseError.h"
#include "tdb/Messages.h"

namespace KORVAN::TDB {

namespace {

std::string Fixed(const char* message) { return std::string(message) + Messages::kIntegFixed; }

}  // namespace

void CIntegrityCheck::BeginRepair() {
  m_repairTransaction = CTransaction::Begin(*m_database);
  // A page that a running transaction allocated but has not linked yet looks orphaned: the
  // repair waits until it runs alone and keeps new transactions out until it is done.
  if (!m_database->BeginExclusive(m_repairTransaction.get(),
                                  CDatabase::kGateTimeoutMilliseconds)) {
    m_repairTransaction.reset();
    ThrowError(1006, m_database->GetDataFileName(), Messages::kUnknown);
  }
  m_exclusive = true;
}

void CIntegrityCheck::CommitRepair() {
  m_repairTransaction->PreCommit();
  m_repairTransaction->CommitPhase2();
  m_repairTransaction.reset();
  m_database->FlushBitsetPages(true);
  if (CBinaryFile* binary = m_database->GetBinaryFile()) binary->Flush(true);
  EndRepair();
}

void CIntegrityCheck::EndRepair() noexcept {
  // Destroying an open transaction aborts it quietly and releases its page locks.
  m_repairTransaction.reset();
  if (m_exclusive) {
    m_exclusive = false;
    m_database->EndExclusive();
  }
}

void CIntegrityCheck::RepairRootNotInUse(std::uint32_t root) {
  m_database->MarkPageUsed(root);
  Error(Fixed(Messages::kIntegRootNotInUse));
}

void CIntegrityCheck::RepairRootFlag(CPageRef& root) {
  root.SetFlags(static_cast<std::uint16_t>(root.GetFlags() | kPageFlagRoot));
  Error(Fixed(Messages::kIntegRootNotRoot));
}

void CIntegrityCheck::RepairPageNotInUse(std::uint32_t page) {
  m_database->MarkPageUsed(page);
  ErrorF(Fixed(Messages::kIntegPageNotInUse).c_str(), page);
}

void CIntegrityCheck::RepairBinaryPageNotInUse(std::uint64_t page) {
  m_database->GetBinaryFile()->MarkPageUsed(page);
  ErrorF(Fixed(Messages::kIntegBinaryPageNotInUse).c_str(), page);
}

std::unique_ptr<CBinaryPage> CIntegrityCheck::RereadBinaryPage(std::uint64_t page,
                                                               const std::string& firstFailure) {
  try {
    auto handle = m_database->GetBinaryFile()->ReadPage(page, true);
    CountedLineF(Messages::kIntegRevisionDataRestamped, firstFailure);
    return handle;
  } catch (const EBaseException& error) {
    CountedLineF(Messages::kIntegRevisionDataException, error.GetMessageText());
    return nullptr;
  }
}

void CIntegrityCheck::FreeOrphanedPage(std::uint32_t page) {
  m_database->FreePage(page);
  std::uint8_t zero[kPageSize] = {};
  m_database->WritePageAt(page, zero, kPageSize);
}

void CIntegrityCheck::RemoveInvalidRevisions(TTableWalk& walk) {
  Line(Messages::kIntegRemovingRevisions);
  CTablePosition position(walk.table, m_repairTransaction.get());
  for (const TRevisionKey& revision : m_invalidRevisions) {
    VCM::CRecordBuffer key;
    VCM::CRecordBuffer data;
    key.WriteUInt32(revision.a);
    key.WriteUInt32(revision.b);
    key.WriteUInt32(revision.c);
    if (walk.table.Find(CBTreeTable::kSeekEqual, &position, position.page, key, data, true)) {
      walk.table.DeleteRecord(&position, position.page, true);
    } else {
      Error(Messages::kIntegRevisionNotFound);
    }
  }
  position.page.Release();
  Line(Messages::kIntegRevisionsRemoved);
}

}  // namespace KORVAN::TDB
