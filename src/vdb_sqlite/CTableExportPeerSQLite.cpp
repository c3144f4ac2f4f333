/*
 * Serves a table dump by stepping SELECT statements and handing out the columns of the current
 * row. Prepare, Fetch and the column readers that take a Query value reach one of three statements
 * through Statement, while LoadEncoded and ColumnTimestamp read the row query directly.
 * GetNextFragment prepares and steps the fragment query itself and takes the data from the binary
 * table's peer. A column can be read only after a step that answered true.
 */
#include "vdb_sqlite/CTableExportPeerSQLite.h"

#include <algorithm>
#include <utility>

#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/DateTime.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

// The statements get only the clock here; their SQL text comes later, through Prepare or the first
// GetNextFragment call.
CTableExportPeerSQLite::CTableExportPeerSQLite(CDatabaseSQLite& database, std::string tableName,
                                               bool binary, const CArray<TSchemaField>& fields,
                                               const CArray<std::uint16_t>& keyFields,
                                               bool usesAutoInc, std::uint32_t highestKey)
    : CTableExportPeerSQL(database, database, tableName, tableName, binary, fields, keyFields,
                          usesAutoInc, highestKey,
                          {SQLiteMessages::kInvalidSHA1Size, SQLiteMessages::kInvalidIdentitySize,
                           SQLiteMessages::kInvalidSHA256Size}),
      m_database(database),
      m_rowQuery(database.GetClock()),
      m_fragmentRowQuery(database.GetClock()),
      m_fragmentQuery(database.GetClock()) {}

CTableExportPeerSQLite::~CTableExportPeerSQLite() = default;

CSQLiteStatement& CTableExportPeerSQLite::Statement(Query query) {
  switch (query) {
    case Query::Rows: return m_rowQuery;
    case Query::FragmentRows: return m_fragmentRowQuery;
    case Query::Fragments: break;
  }
  return m_fragmentQuery;
}

bool CTableExportPeerSQLite::IsPrepared(Query query) const {
  // The cast is needed because Statement hands out a mutable reference; only a question is asked
  // through it.
  return const_cast<CTableExportPeerSQLite*>(this)->Statement(query).IsPrepared();
}

void CTableExportPeerSQLite::Prepare(Query query, const CTable* table, const std::string& sql) {
  // The connection is asked for at this moment, so the statement stays tied to the handle it was
  // prepared on.
  Statement(query).Prepare(table, m_database.GetConnection(), sql);
}

bool CTableExportPeerSQLite::Fetch(Query query) { return Statement(query).Step(); }

std::int64_t CTableExportPeerSQLite::ColumnInt(Query query, int column) {
  return Statement(query).ColumnInt64(column);
}

std::string CTableExportPeerSQLite::ColumnText(Query query, int column) {
  return Statement(query).ColumnText(column);
}

bool CTableExportPeerSQLite::ColumnBytes(Query query, int column,
                                         std::span<const std::uint8_t>& bytes) {
  CSQLiteStatement& statement = Statement(query);
  bytes = statement.ColumnBlob(column);
  // An empty blob and NULL can both give an empty span, so the caller must go by this answer and
  // not by the size.
  return !statement.ColumnIsNull(column);
}

bool CTableExportPeerSQLite::LoadEncoded(int column, VCM::CBuffer& buffer) {
  // The blob is the message form whole, its empty header included.
  if (m_rowQuery.ColumnIsNull(column)) return false;
  const std::span<const std::uint8_t> blob = m_rowQuery.ColumnBlob(column);
  // The span does not own its bytes, so they are copied to outlive the row: 8 header bytes and 20
  // of list make a buffer of 28.
  std::uint8_t* bytes = buffer.Allocate(static_cast<std::int32_t>(blob.size()));
  std::copy(blob.begin(), blob.end(), bytes);
  return true;
}

wxDateTime CTableExportPeerSQLite::ColumnTimestamp(int column) {
  wxDateTime date;
  VCM::SetInvalidDateTime(date);
  // A text that does not parse stays the invalid time.
  wxDateTime parsed;
  if (VCM::ParseISODateTime(m_rowQuery.ColumnText(column), true, parsed)) date = parsed;
  return date;
}

// Each call yields one fragment in hash order. Nothing here remembers the end, so callers stop at
// the first false, which also comes when there is no binary peer.
bool CTableExportPeerSQLite::GetNextFragment(VCM::CSHA256Hash::Digest& hash,
                                             VCM::CByteBuffer& data, std::uint16_t& type,
                                             std::int32_t& referenceCount) {
  auto* peer = static_cast<CTablePeerSQLite*>(BinaryPeer());
  if (peer == nullptr) return false;
  if (!m_fragmentQuery.IsPrepared()) {
    m_fragmentQuery.Prepare(&peer->GetTable(), m_database.GetConnection(),
                            "SELECT [sha256],[type],[refs] FROM " +
                                Quote(peer->GetName() + "_frags") + " ORDER BY [sha256]");
  }
  if (!m_fragmentQuery.Step()) return false;
  ReadHash(Query::Fragments, 0, hash);
  type = static_cast<std::uint16_t>(m_fragmentQuery.ColumnInt(1));
  referenceCount = m_fragmentQuery.ColumnInt(2);
  // The hash just read is the key to the data, so it must be filled in before this call.
  peer->GetFragmentStore().ReadFragment(nullptr, hash.data(), data);
  return true;
}

}  // namespace KORVAN::VDB
