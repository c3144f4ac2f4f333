#include "vdb_sqlite/CTablePeerSQLite.h"

// States of the peer:
//   closed --Open (answers true)--> open --Close / Drop / destruction--> closed
// Open on an open peer answers false and changes nothing; a failed Open leaves it closed.
//
// Invariants:
//   1. While open, m_columnNames holds one name per field of the static field list (record
//      tables; binary tables have no fields).
//   2. When the peer stops being open, no statement, statistics block or cache entry of the
//      database still names it (Close releases all three; Drop drops them unwritten).
//   3. Groups of statements that must not half-happen (creating a table with its indexes,
//      dropping a table with its catalogue rows, the two statements of a fast copy) run
//      inside a savepoint, so they are all-or-nothing with or without a transaction.
//
// The fragment store (fragment layout of a binary table "<name>"):
//   main file  "<name>"        fileid, streamid, revision, fragment, sha256, len
//              "<name>_frags"  sha256, type, refs
//   blob file  "<name>"        sha256, data
// Hashes are SHA-256 digests of exactly kHashSize bytes; any other size in a hash column is
// corrupt data ("Invalid data size for SHA-256 column"). Maintenance never deletes a data row
// that a fragment row still names, whatever the reference count says.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "vcm/Assert.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CTrace.h"
#include "vcm/TextUtils.h"
#include "vdb/CTable.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"
#include "vdb/IIntegReport.h"
#include "vdb/TRecordBase.h"
#include "vdb_sqlite/CBinReadPeerSQLite.h"
#include "vdb_sqlite/CBinWritePeerSQLite.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CIteratorPeerSQLite.h"
#include "vdb_sqlite/CSQLiteSavepoint.h"
#include "vdb_sqlite/CSQLiteStatement.h"
#include "vdb_sqlite/CachedStatements.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

namespace {

// Column counts of the two binary-table layouts.
constexpr std::int32_t kLegacyLayoutColumns = 5;
constexpr std::int32_t kFragmentLayoutColumns = 6;

// SQLite refuses to add a NOT NULL column without a default value, even to an empty table. The
// rows already there get the field's empty value, which is what a new record holds. A SHA-1 or
// identity column holds exactly 20 bytes, so its rows get 20 zero bytes (no hash, no identity)
// rather than NULL.
const char* AddedColumnDefault(FieldType type) {
  switch (type) {
    case FieldType::Bool:
    case FieldType::UInt8:
    case FieldType::UInt16:
    case FieldType::UInt32: return " DEFAULT 0";
    case FieldType::String1:
    case FieldType::String2:
    case FieldType::String4:
    case FieldType::FilePath: return " DEFAULT ''";
    case FieldType::SHA1:
    case FieldType::Identity: return " DEFAULT x'0000000000000000000000000000000000000000'";
    default: return "";
  }
}

}  // namespace

CTablePeerSQLite::CTablePeerSQLite(CDatabaseSQLite& database, CTable& table)
    : CSQLGenerator(database.GetDialect()),
      CCachedTablePeerSQL(database, *this),
      m_database(database),
      m_table(table) {}

CTablePeerSQLite::~CTablePeerSQLite() {
  try {
    Close();
  } catch (const EBaseException& error) {
    // Close has released everything even so; only the write-back of cached changes failed.
    VCM::CTrace(VCM::traceDB)
        .Printf(SQLiteMessages::kTableCloseFailed, m_name.c_str(), error.GetMessageText().c_str());
  }
}

// ---- opening ----------------------------------------------------------------------------------

bool CTablePeerSQLite::Open(std::string_view name, CTransaction* transaction, bool keepSuppliedIds,
                            bool unlogged) {
  if (m_open) return false;
  const TTableDescriptor& descriptor = m_table.GetDescriptor();
  m_name = name.empty() ? std::string(descriptor.Name) : std::string(name);
  // The name goes into statement texts and the catalogue's string literals: building a
  // catalogue statement refuses, before anything is created, any name outside the generator's
  // allowed set ([A-Za-z0-9_$], at most 128 characters).
  BuildSelectSchemaTable(m_name, {});
  m_columnNames.RemoveAll();
  m_binary = unlogged;
  m_legacyLayout = false;

  if (unlogged) {
    OpenBinaryTable(transaction);
  } else if (!OpenRecordTable(transaction)) {
    return false;
  }
  if (!descriptor.IsView && transaction != nullptr && !m_database.IsReadOnly())
    UpdateCatalogue(transaction, unlogged);

  m_keepIdentities = keepSuppliedIds;
  m_open = true;
  return true;
}

bool CTablePeerSQLite::OpenRecordTable(CTransaction* transaction) {
  const TFieldEntry* fields = m_table.GetFields();
  const std::int32_t fieldCount = CountFields(fields);
  const bool view = m_table.GetDescriptor().IsView;
  sqlite3* handle = m_database.GetHandle(transaction);
  Platform::IClock& clock = m_database.GetClock();

  if (!view && m_database.DoesTableExist(transaction, m_name)) {
    // Columns are matched to fields by position alone; every field past the last column is
    // added. The PRAGMA is not stepped again once it has answered no row.
    CSQLiteStatement columns(clock);
    columns.Prepare(&m_table, handle, "PRAGMA table_info(" + QuoteName(m_name) + ")");
    bool more = true;
    for (std::int32_t field = 0; field < fieldCount; ++field) {
      more = more && columns.Step();
      if (more) {
        m_columnNames.Add(columns.ColumnText(1));
        continue;
      }
      if (m_database.IsReadOnly()) FailMissing(fields[field].Name);
      // An added column is never the auto-increment key: that is the table's first column.
      ExecuteSQLite(handle,
                    "ALTER TABLE " + QuoteName(m_name) + " ADD " +
                        BuildColumnDefinition(fields[field].Name, fields[field].Type, false) +
                        AddedColumnDefault(fields[field].Type),
                    &m_table, clock);
      m_columnNames.Add(fields[field].Name);
    }
    return true;
  }

  if (!view && m_database.IsReadOnly()) FailMissing({});
  if (!view) {
    std::vector<std::string> indexStatements;
    const std::string create = BuildCreateTable(m_table, m_name, {}, indexStatements);
    // The table and its indexes come together or not at all: an existing table's indexes are
    // never created later, so a table left without one would stay without it.
    CSQLiteSavepoint savepoint(handle, &m_table, clock);
    if (sqlite3_exec(handle, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    for (const std::string& statement : indexStatements) {
      if (sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
      }
    }
    savepoint.Release();
  }
  for (std::int32_t field = 0; field < fieldCount; ++field) m_columnNames.Add(fields[field].Name);
  return true;
}

void CTablePeerSQLite::OpenBinaryTable(CTransaction* transaction) {
  sqlite3* handle = m_database.GetHandle(transaction);
  Platform::IClock& clock = m_database.GetClock();

  const bool readOnly = m_database.IsReadOnly();
  if (!m_database.DoesTableExist(transaction, m_name)) {
    if (readOnly) FailMissing({});
    const bool fragments = !m_database.IsClient() && !m_database.IsCompatBinaries();
    ExecuteSQLite(handle, BuildCreateBinaryTable(m_name, fragments), &m_table, clock);
  }

  std::int32_t columnCount = 0;
  {
    CSQLiteStatement columns(clock);
    columns.Prepare(&m_table, handle, "PRAGMA table_info(" + QuoteName(m_name) + ")");
    while (columns.Step()) ++columnCount;
  }
  if (columnCount == kLegacyLayoutColumns) {
    m_legacyLayout = true;
    return;
  }
  if (columnCount != kFragmentLayoutColumns) Fail(SQLiteMessages::kUnexpectedBinaryColumns);

  if (!m_database.DoesTableExist(transaction, GetFragmentTableName())) {
    if (readOnly) FailMissing({}, GetFragmentTableName());
    ExecuteSQLite(handle, BuildCreateFragmentTable(m_name), &m_table, clock);
  }
  if (!m_database.DoesBlobTableExist(transaction, m_name)) {
    if (readOnly) FailMissing({});
    // A new table changes the blob file's schema: reads of this context that its hold's state
    // of the file serves would not find the table.
    m_database.GiveUpBlobReadHold();
    ExecuteSQLite(m_database.GetBlobConnection(transaction), BuildCreateBlobTable(m_name), &m_table,
                  clock);
  }
}

void CTablePeerSQLite::FailMissing(const std::string& column, const std::string& table) const {
  const std::string& name = table.empty() ? m_name : table;
  std::string text;
  if (column.empty())
    VCM::Printf(text, VDB::Messages::kMissingTable, name);
  else
    VCM::Printf(text, VDB::Messages::kMissingColumn, column, name);
  throw EDatabaseError(name, text);
}

// ---- schema catalogue -------------------------------------------------------------------------

void CTablePeerSQLite::UpdateCatalogue(CTransaction* transaction, bool binary) {
  sqlite3* handle = m_database.GetHandle(transaction);
  if (!IsCatalogueCurrent(handle, binary)) WriteCatalogue(handle, binary);
}

bool CTablePeerSQLite::IsCatalogueCurrent(sqlite3* handle, bool binary) {
  CSQLiteStatement statement(m_database.GetClock());
  statement.Prepare(&m_table, handle, BuildSelectSchemaTable(m_name, {}));
  if (!statement.Step()) return false;
  if (binary) return true;

  // Each count query answers one row.
  const auto count = [&](const std::string& sql) {
    statement.Prepare(&m_table, handle, sql);
    return statement.Step() ? statement.ColumnInt64(0) : -1;
  };
  return count(BuildCountSchemaFields(m_name, {})) == CountFields(m_table.GetFields()) &&
         count(BuildCountSchemaIndexes(m_name, {})) == CountOrdinaryIndexes(m_table.GetIndexes());
}

void CTablePeerSQLite::WriteCatalogue(sqlite3* handle, bool binary) {
  Platform::IClock& clock = m_database.GetClock();
  ExecuteSQLite(handle, BuildDeleteSchemaTable(m_name, {}), &m_table, clock);
  ExecuteSQLite(handle, BuildDeleteSchemaFields(m_name, {}), &m_table, clock);
  ExecuteSQLite(handle, BuildDeleteSchemaIndexes(m_name, {}), &m_table, clock);

  CSQLiteStatement insert(clock);
  insert.Prepare(&m_table, handle, BuildInsertSchemaTable({}));
  insert.BindText(1, m_name);
  insert.BindInt(2, binary ? 1 : 0);
  insert.BindInt(3, m_table.GetDescriptor().AutoIncrement ? 1 : 0);
  insert.Step();
  if (binary) return;

  const TFieldEntry* fields = m_table.GetFields();
  insert.Prepare(&m_table, handle, BuildInsertSchemaField({}));
  for (std::int32_t field = 0; field < m_columnNames.GetCount(); ++field) {
    insert.Reset();
    insert.BindText(1, m_name);
    insert.BindInt(2, static_cast<std::uint8_t>(field));
    insert.BindText(3, m_columnNames[field]);
    insert.BindInt(4, static_cast<std::uint8_t>(fields[field].Type));
    // All 32 bits: options beyond the low 16 (0x200000, 0x400000) are kept unchanged.
    insert.BindInt64(5, fields[field].Options);
    insert.Step();
  }

  const TIndexEntry* indexes = m_table.GetIndexes();
  insert.Prepare(&m_table, handle, BuildInsertSchemaIndex({}));
  for (std::int32_t index = 0; index < CountOrdinaryIndexes(indexes); ++index) {
    const TIndexEntry& entry = indexes[index];
    insert.Reset();
    insert.BindText(1, m_name);
    insert.BindInt(2, static_cast<std::uint8_t>(index));
    insert.BindInt(3, static_cast<std::uint8_t>(entry.Duplicates));
    insert.BindInt(4, static_cast<std::uint8_t>(entry.FieldCount));
    for (std::int32_t k = 0; k < kMaxIndexFields; ++k) insert.BindInt(5 + k, entry.Fields[k]);
    insert.Step();
  }
}

// ---- closing and dropping ---------------------------------------------------------------------

void CTablePeerSQLite::Close() {
  if (!m_open) return;
  m_open = false;
  VCM::CCriticalSectionGuard databaseLock(m_database.GetLock());
  // The cache goes first: writing back a transaction's dirty records uses this peer. Whatever
  // the write-back does, the statistics and statements go too, since the peer is going away.
  try {
    m_database.ReleaseTableCache(*this);
  } catch (...) {
    m_database.RemoveTableStatistics(*this);
    m_database.DropCachedStatements(this);
    throw;
  }
  m_database.RemoveTableStatistics(*this);
  m_database.DropCachedStatements(this);
}

void CTablePeerSQLite::Drop(CTransaction* transaction) {
  sqlite3* handle = m_database.GetHandle(transaction);
  Platform::IClock& clock = m_database.GetClock();
  if (m_open) {
    VCM::CCriticalSectionGuard databaseLock(m_database.GetLock());
    m_database.DropCachedStatements(this);
    // The rows are going: cached records and counters of the table are dropped unwritten.
    m_database.RemoveTableStatistics(*this);
  }
  CSQLiteSavepoint savepoint(handle, &m_table, clock);
  ExecuteSQLite(handle, "DROP TABLE " + QuoteName(m_name), &m_table, clock);
  ExecuteSQLite(handle, BuildDeleteSchemaTable(m_name, {}), &m_table, clock);
  ExecuteSQLite(handle, BuildDeleteSchemaIndexes(m_name, {}), &m_table, clock);
  ExecuteSQLite(handle, BuildDeleteSchemaFields(m_name, {}), &m_table, clock);
  savepoint.Release();
  m_open = false;
}

bool CTablePeerSQLite::Exists(CTransaction* transaction, std::string_view name) {
  return m_database.DoesTableExist(
      transaction, name.empty() ? std::string(m_table.GetDescriptor().Name) : std::string(name));
}

void CTablePeerSQLite::SetNextAutoIncValue(CTransaction* /*transaction*/, std::uint32_t /*value*/) {
}

// ---- peers made for the table -----------------------------------------------------------------

CIteratorPeer* CTablePeerSQLite::CreateIteratorPeer(std::int32_t index, CTransaction* transaction) {
  return new CIteratorPeerSQLite(*this, index, transaction, m_keepIdentities);
}

CBinReadPeer* CTablePeerSQLite::CreateBinReadPeer(CTransaction* transaction, std::uint32_t fileId,
                                                  std::uint32_t streamId, std::uint32_t revision) {
  auto reader =
      std::make_unique<CBinReadPeerSQLite>(*this, transaction, fileId, streamId, revision);
  if (!reader->ExecuteQuery()) {
    reader.release()->Release();
    return nullptr;
  }
  return reader.release();
}

CBinWritePeer* CTablePeerSQLite::CreateBinWritePeer(CTransaction* transaction, std::uint32_t fileId,
                                                    std::uint32_t streamId,
                                                    std::uint32_t revision) {
  return new CBinWritePeerSQLite(*this, transaction, fileId, streamId, revision);
}

// ---- names ------------------------------------------------------------------------------------

std::string CTablePeerSQLite::GetName() const { return m_name; }

std::string CTablePeerSQLite::GetTableName() const { return m_name; }

std::string CTablePeerSQLite::GetSchemaPrefix() const { return std::string(); }

std::string CTablePeerSQLite::GetFieldName(std::int32_t field) const {
  return m_columnNames[field];
}

CTable& CTablePeerSQLite::GetTable() const { return m_table; }

bool CTablePeerSQLite::HasFragments() const { return m_binary && !m_legacyLayout; }

void CTablePeerSQLite::Fail(std::string message) const {
  throw EDatabaseError(m_name, std::move(message));
}

// ---- record cache -----------------------------------------------------------------------------

void CTablePeerSQLite::SetCacheMode(std::uint32_t flags) { SetCacheState(flags); }

bool CTablePeerSQLite::IsCacheCurrent() const { return IsCacheLoadComplete(); }

// A store or lookup may age the table and write a transaction's records back through this
// database's statements, which the database lock guards.
VCM::CCriticalSection& CTablePeerSQLite::GetCacheOuterLock() { return m_database.GetLock(); }

// ---- fragment store ---------------------------------------------------------------------------

void CTablePeerSQLite::CheckFragments(IIntegReport& report, CTransaction* transaction) {
  if (HasFragments()) m_fragments.Check(report, transaction);
}

void CTablePeerSQLite::CollectFragments(CTransaction* transaction) {
  if (HasFragments()) m_fragments.Collect(transaction);
}

void CTablePeerSQLite::FastCopyRevision(CTransaction* transaction, std::uint32_t sourceFileId,
                                        std::uint32_t sourceStreamId, std::uint32_t sourceRevision,
                                        std::uint32_t destinationFileId,
                                        std::uint32_t destinationStreamId,
                                        std::uint32_t destinationRevision) {
  if (!HasFragments()) return;
  m_fragments.FastCopyRevision(transaction, sourceFileId, sourceStreamId, sourceRevision,
                               destinationFileId, destinationStreamId, destinationRevision);
}

}  // namespace KORVAN::VDB
