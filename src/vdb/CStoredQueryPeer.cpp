/*
 * Serves the rows of a stored procedure from memory. Execute fetches the whole result at once, and
 * the following reads copy out one row at a time by advancing m_next. Writes bypass the buffer and
 * go to an ordinary peer on index 0, created when first needed.
 */
#include "vdb/CStoredQueryPeer.h"

#include "vcm/Assert.h"
#include "vdb/CTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

CStoredQueryPeer::CStoredQueryPeer(CTable& table, std::int32_t index, CTransaction* transaction)
    : m_table(table), m_index(index), m_transaction(transaction) {
  VCM_ASSERT(index >= 0 && index < CountIndexEntries(table.GetIndexes()) &&
             IsStoredProcedureIndex(table.GetIndexes()[index]));
}

CStoredQueryPeer::~CStoredQueryPeer() = default;

bool CStoredQueryPeer::ReadNext(TRecordBase& record) {
  // Clearing at the end makes the state final: with no rows and position 0, further reads answer
  // false until the next Execute.
  if (m_next >= m_rows.size()) {
    m_rows.clear();
    m_next = 0;
    return false;
  }
  CopyRecordFields(m_table.GetFields(), *m_rows[m_next++], record);
  return true;
}

CIteratorPeer& CStoredQueryPeer::PrimaryPeer() {
  if (m_primary == nullptr) {
    // A closed table has no peer to create the primary one from, so writes on it throw.
    if (m_table.GetPeer() == nullptr) throw EIteratorError();
    m_primary.reset(m_table.GetPeer()->CreateIteratorPeer(0, m_transaction));
  }
  return *m_primary;
}

bool CStoredQueryPeer::Execute(TRecordBase& record, std::int32_t /*parameters*/) {
  // The record is both input and output: Run has finished with the parameters before ReadNext
  // overwrites them. If Run throws, the earlier rows and position stay as they were.
  m_rows = CStoredQuery::Run(m_table, m_index, record, m_transaction);
  m_next = 0;
  return ReadNext(record);
}

bool CStoredQueryPeer::GetNext(TRecordBase& record, bool /*lock*/) { return ReadNext(record); }

bool CStoredQueryPeer::GetPrev(TRecordBase& record, bool /*lock*/) { return ReadNext(record); }

bool CStoredQueryPeer::GetFirst(TRecordBase& /*record*/, bool /*lock*/) { return false; }

bool CStoredQueryPeer::GetEqual(TRecordBase& /*record*/, bool /*lock*/, bool /*orGreater*/) {
  return false;
}

bool CStoredQueryPeer::GetLast(TRecordBase& /*record*/, bool /*lock*/) { return false; }

bool CStoredQueryPeer::GetLessEqual(TRecordBase& /*record*/, bool /*lock*/) { return false; }

void CStoredQueryPeer::SetAddOnUpdate() {
  m_rows.clear();
  PrimaryPeer().SetAddOnUpdate();
}

void CStoredQueryPeer::SetKeyFilter(const TRecordBase& /*record*/, std::int32_t /*fieldCount*/,
                                    KeyFilterMode /*mode*/) {
  // Emptying the list is enough. Whatever m_next holds, it is not below a size of 0, so the next
  // read answers false and resets it.
  m_rows.clear();
}

void CStoredQueryPeer::ClearKeyFilter() { m_rows.clear(); }

void CStoredQueryPeer::SetMaxRecords(std::uint32_t /*n*/) { m_rows.clear(); }

void CStoredQueryPeer::Add(TRecordBase& record, bool lock) { PrimaryPeer().Add(record, lock); }

// The buffered copies stay untouched, so a caller can delete the row just read and go on with
// GetNext.
void CStoredQueryPeer::Delete(const TRecordBase& record) { PrimaryPeer().Delete(record); }

void CStoredQueryPeer::Update(TRecordBase& record, bool lock, bool fromCache) {
  PrimaryPeer().Update(record, lock, fromCache);
}

void CStoredQueryPeer::ClearRecord(TRecordBase& record) {
  ClearRecordFields(m_table.GetFields(), record);
}

}  // namespace KORVAN::VDB
