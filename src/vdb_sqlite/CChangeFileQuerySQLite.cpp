#include "vdb_sqlite/CChangeFileQuerySQLite.h"

#include <sqlite3.h>

#include <cstring>
#include <new>
#include <string>

#include "vcm/CPropertyList.h"
#include "vcm/EBaseException.h"
#include "vdb/CTable.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/TableSchema.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"
#include "vdb_sqlite/CachedStatements.h"

namespace KORVAN::VDB {

namespace {

constexpr const char* kItemRevisionFunction = "korvan_item_revision";

// korvan_item_revision(props): the item's revision property as the revision column holds it
// (ids are stored as signed 32-bit integers), NULL when the list has none.
void ItemRevision(sqlite3_context* context, int /*count*/, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) != SQLITE_BLOB) {
    sqlite3_result_null(context);
    return;
  }
  const int size = sqlite3_value_bytes(values[0]);
  const void* bytes = sqlite3_value_blob(values[0]);
  std::uint32_t revision = 0;
  try {
    VCM::CPropertyList props;
    std::uint8_t* list = props.Resize(size);
    if (size > 0) std::memcpy(list, bytes, static_cast<std::size_t>(size));
    if (!props.GetUInt32(ChangeItemProperty::kRevision, revision)) {
      sqlite3_result_null(context);
      return;
    }
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
    return;
  } catch (...) {
    // No exception may pass through SQLite's own frames: the step of the query fails with this
    // text instead.
    sqlite3_result_error(context, "korvan_item_revision: the item's property list cannot be read",
                         -1);
    return;
  }
  sqlite3_result_int(context, static_cast<std::int32_t>(revision));
}

CTablePeerSQLite* PeerOf(CTable& table) {
  return table.IsOpen() ? dynamic_cast<CTablePeerSQLite*>(table.GetPeer()) : nullptr;
}

// ",[t].[c1],[t].[c2],..." for every field of the table.
void AppendColumns(std::string& sql, const CTablePeerSQLite& peer) {
  const std::string table = peer.QuoteName(peer.GetTableName());
  const std::int32_t fields = CountFields(peer.GetTable().GetFields());
  for (std::int32_t field = 0; field < fields; ++field)
    sql += ',' + table + '.' + peer.QuoteName(peer.GetFieldName(field));
}

std::string BuildQuery(const CTablePeerSQLite& items, const CTablePeerSQLite& files,
                       const CTablePeerSQLite& revisions) {
  const auto column = [](const CTablePeerSQLite& peer, std::int32_t field) {
    return peer.QuoteName(peer.GetTableName()) + '.' + peer.QuoteName(peer.GetFieldName(field));
  };
  std::string columns;
  AppendColumns(columns, items);
  AppendColumns(columns, files);
  AppendColumns(columns, revisions);
  std::string sql =
      "SELECT " + columns.substr(1) + " FROM " + items.QuoteName(items.GetTableName());
  const std::string fileItem = column(items, TChangeItemRecord::kType) + " IN (0,1) AND ";
  sql += " LEFT JOIN " + files.QuoteName(files.GetTableName()) + " ON " + fileItem +
         column(files, TFileRecord::kID) + '=' + column(items, TChangeItemRecord::kFileID);
  sql += " LEFT JOIN " + revisions.QuoteName(revisions.GetTableName()) + " ON " + fileItem +
         column(revisions, TFileRevRecord::kID) + '=' + column(items, TChangeItemRecord::kFileID) +
         " AND " + column(revisions, TFileRevRecord::kStreamID) + "=?2 AND " +
         column(revisions, TFileRevRecord::kRevision) + '=' + kItemRevisionFunction + '(' +
         column(items, TChangeItemRecord::kProps) + ')';
  sql += " WHERE " + column(items, TChangeItemRecord::kChangeID) + "=?1 ORDER BY " +
         column(items, TChangeItemRecord::kItem);
  return sql;
}

// The query's text, with its function defined on the connection first.
std::string PrepareFor(sqlite3* handle, const CTablePeerSQLite& items,
                       const CTablePeerSQLite& files, const CTablePeerSQLite& revisions) {
  if (sqlite3_create_function_v2(handle, kItemRevisionFunction, 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, ItemRevision, nullptr,
                                 nullptr, nullptr) != SQLITE_OK)
    CSQLiteStatement::ThrowError(&items.GetTable(), handle);
  return BuildQuery(items, files, revisions);
}

// Reads the table's fields from the columns starting at `first`.
void ReadFields(CSQLiteStatement& statement, int first, const CTable& table, TRecordBase& record) {
  const TFieldEntry* fields = table.GetFields();
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field)
    statement.GetColumn(first + field, fields[field].Type, record, field);
}

}  // namespace

bool CChangeFileQuerySQLite::IsAvailable(CTable& items, CTable& files, CTable& revisions) {
  CTablePeerSQLite* itemPeer = PeerOf(items);
  CTablePeerSQLite* filePeer = PeerOf(files);
  CTablePeerSQLite* revisionPeer = PeerOf(revisions);
  if (itemPeer == nullptr || filePeer == nullptr || revisionPeer == nullptr) return false;
  CDatabaseSQLite& database = itemPeer->GetDatabase();
  if (&filePeer->GetDatabase() != &database || &revisionPeer->GetDatabase() != &database ||
      !database.IsReadOnly())
    return false;
  try {
    CChangeFileQuerySQLite probe(items, files, revisions, 0, 0);
  } catch (const EDatabaseError&) {
    return false;
  }
  return true;
}

CChangeFileQuerySQLite::CChangeFileQuerySQLite(CTable& items, CTable& files, CTable& revisions,
                                               std::uint32_t changeId, std::uint32_t streamId)
    : m_items(*PeerOf(items)),
      m_files(files),
      m_revisions(revisions),
      m_database(m_items.GetDatabase()),
      m_statement(m_database.GetClock()) {
  sqlite3* handle = m_database.GetHandle(nullptr);
  CTablePeerSQLite& filePeer = *PeerOf(files);
  CTablePeerSQLite& revisionPeer = *PeerOf(revisions);
  AcquireCachedStatement(m_items, handle, m_statement, StatementKind::ChangeFilesQuery,
                         [&] { return PrepareFor(handle, m_items, filePeer, revisionPeer); });
  // Ids are stored as signed 32-bit integers, as every integer key column of the back end.
  m_statement.BindInt(1, static_cast<std::int32_t>(changeId));
  m_statement.BindInt(2, static_cast<std::int32_t>(streamId));
}

CChangeFileQuerySQLite::~CChangeFileQuerySQLite() {
  ReturnCachedStatement(m_items, m_statement, StatementKind::ChangeFilesQuery);
}

std::optional<CChangeFileQuerySQLite::TFound> CChangeFileQuerySQLite::Next(
    TChangeItemRecord& item, TFileRecord& file, TFileRevRecord& revision) {
  if (m_ended) return std::nullopt;
  if (!m_statement.Step()) {
    m_statement.Reset();
    m_ended = true;
    // As every walk of a read-only database: its end is told only while the files read without
    // locks are as they were, unless a revision read hold checks for all its reads.
    if (!m_database.AreReadChecksDeferred()) m_database.CheckImmutableFiles();
    return std::nullopt;
  }
  const CTable& itemTable = m_items.GetTable();
  const int fileColumn = CountFields(itemTable.GetFields());
  const int revisionColumn = fileColumn + CountFields(m_files.GetFields());
  ReadFields(m_statement, 0, itemTable, item);
  // A file or revision record that does not decode is left to the caller's lookup by key,
  // which meets it as a reader of that table does and fails the same way.
  const auto read = [this](int first, const CTable& table, TRecordBase& record) {
    if (m_statement.ColumnIsNull(first)) return false;
    try {
      ReadFields(m_statement, first, table, record);
      return true;
    } catch (const EBaseException&) {
      return false;
    }
  };
  TFound found;
  found.File = read(fileColumn, m_files, file);
  found.Revision = read(revisionColumn, m_revisions, revision);
  return found;
}

}  // namespace KORVAN::VDB
