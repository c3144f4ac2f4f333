/*
 * Ties a table's constant lists to the back end's peer. Opening creates the peer, and the name
 * queries are forwarded to it while it exists.
 */
#include "vdb/CTable.h"

#include "vdb/CDatabase.h"
#include "vdb/CTablePeer.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

CTable::CTable(CDatabase& database) : m_database(database) {}

// Defined here, where CTablePeer is a complete type, as unique_ptr needs it to delete the peer.
CTable::~CTable() = default;

bool CTable::Open(std::string_view name, CTransaction* transaction, bool keepSuppliedIds) {
  return OpenPeer(name, transaction, keepSuppliedIds, false);
}

bool CTable::OpenPeer(std::string_view name, CTransaction* transaction, bool keepSuppliedIds,
                      bool unlogged) {
  // The arguments are ignored on an open table; a different name takes effect only after Close.
  if (m_peer) return true;
  // Counted before the peer is made: the peer reads them while it opens.
  m_indexCount = CountOrdinaryIndexes(GetIndexes());
  m_fieldCount = CountFields(GetFields());
  std::unique_ptr<CTablePeer> peer(m_database.CreateTablePeer(*this));
  if (!peer || !peer->Open(name, transaction, keepSuppliedIds, unlogged)) return false;
  // Stored only after a successful open, so IsOpen never reports a half-opened peer.
  m_peer = std::move(peer);
  return true;
}

void CTable::Close() { m_peer.reset(); }

CIterator CTable::OpenIterator3(CTransaction* transaction) {
  return CIterator(this, 3, transaction);
}

std::string CTable::GetName() const { return m_peer ? m_peer->GetName() : std::string(); }

std::string CTable::GetTableName() const { return m_peer ? m_peer->GetTableName() : std::string(); }

std::string CTable::GetSchemaPrefix() const {
  return m_peer ? m_peer->GetSchemaPrefix() : std::string();
}

std::uint32_t CTable::GetFieldSize(std::int32_t field) const {
  const TFieldEntry* fields = GetFields();
  // Counts the list itself because m_fieldCount is still 0 before the first Open.
  if (field < 0 || field >= CountFields(fields)) return 0;
  return GetFieldTypeSize(fields[field].Type);
}

}  // namespace KORVAN::VDB
