/*
 * Forwards record operations to a peer that the table's own peer creates for one index and
 * transaction when the iterator is opened. Without such a peer, reads answer false, settings are
 * ignored, and Add, Delete and Update throw EIteratorError. Copies share no peer: each opens its
 * own from the same table, index and transaction.
 */
#include "vdb/CIterator.h"

#include "vdb/CTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

CIterator::CIterator() = default;

CIterator::CIterator(CTable* table, std::int32_t index, CTransaction* transaction) {
  Open(table, index, transaction);
}

// Position, key filter, record limit and add-on-update setting belong to the other iterator's peer
// and are not carried over.
CIterator::CIterator(const CIterator& other) {
  Open(other.m_table, other.m_index, other.m_transaction);
}

CIterator& CIterator::operator=(const CIterator& other) {
  if (this != &other) Open(other.m_table, other.m_index, other.m_transaction);
  return *this;
}

CIterator::~CIterator() = default;

void CIterator::Open(CTable* table, std::int32_t index, CTransaction* transaction) {
  // Released before anything else changes, so if creating the new peer throws, no peer for the
  // former table is left behind.
  m_peer.reset();
  m_table = table;
  m_transaction = transaction;
  m_index = index;
  // A table without a peer leaves the iterator without one, even if the table gains one later;
  // Open has to be called again.
  if (m_table && m_table->GetPeer())
    m_peer.reset(m_table->GetPeer()->CreateIteratorPeer(index, transaction));
}

void CIterator::Close() {
  m_peer.reset();
  m_table = nullptr;
  m_transaction = nullptr;
}

bool CIterator::IsOpen() const { return m_table && m_table->IsOpen(); }

// The writing calls return nothing, so a missing peer has to show as an exception or the lost
// write would go unnoticed.
CIteratorPeer& CIterator::WritePeer() const {
  if (!m_peer) throw EIteratorError();
  return *m_peer;
}

void CIterator::SetAddOnUpdate() {
  if (m_peer) m_peer->SetAddOnUpdate();
}

bool CIterator::GetFirst(TRecordBase& record, bool lock) {
  return m_peer && m_peer->GetFirst(record, lock);
}

bool CIterator::GetLast(TRecordBase& record, bool lock) {
  return m_peer && m_peer->GetLast(record, lock);
}

bool CIterator::GetNext(TRecordBase& record, bool lock) {
  return m_peer && m_peer->GetNext(record, lock);
}

bool CIterator::GetPrev(TRecordBase& record, bool lock) {
  return m_peer && m_peer->GetPrev(record, lock);
}

bool CIterator::GetEqual(TRecordBase& record, bool lock, bool orGreater) {
  return m_peer && m_peer->GetEqual(record, lock, orGreater);
}

bool CIterator::Execute(TRecordBase& record, std::int32_t parameters) {
  return m_peer && m_peer->Execute(record, parameters);
}

// Call this after Open: without a peer the filter is dropped, not remembered, and opening again
// discards it with the old peer.
void CIterator::SetKeyFilter(const TRecordBase& record, std::int32_t fieldCount,
                             KeyFilterMode mode) {
  if (m_peer) m_peer->SetKeyFilter(record, fieldCount, mode);
}

void CIterator::ClearKeyFilter() {
  if (m_peer) m_peer->ClearKeyFilter();
}

void CIterator::SetMaxRecords(std::uint32_t n) {
  if (m_peer) m_peer->SetMaxRecords(n);
}

bool CIterator::GetLessEqual(TRecordBase& record, bool lock) {
  return m_peer && m_peer->GetLessEqual(record, lock);
}

void CIterator::Add(TRecordBase& record, bool lock) { WritePeer().Add(record, lock); }

void CIterator::Delete(const TRecordBase& record) { WritePeer().Delete(record); }

void CIterator::Update(TRecordBase& record, bool lock, bool fromCache) {
  WritePeer().Update(record, lock, fromCache);
}

// With neither a peer nor a table the record keeps its contents.
void CIterator::ClearRecord(TRecordBase& record) {
  // Without a peer the table's field list still says what to clear.
  if (m_peer)
    m_peer->ClearRecord(record);
  else if (m_table)
    ClearRecordFields(m_table->GetFields(), record);
}

}  // namespace KORVAN::VDB
