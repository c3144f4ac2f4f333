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
#include "vdb/IIntegReport.h"
#include "vdb/TRecordBase.h"
#include "vdb_sqlite/CBinReadPeerSQLite.h"
#include "vdb_sqlite/CBinWritePeerSQLite.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CIteratorPeerSQLite.h"
#include "vdb_sqlite/CSQLiteStatement.h"
#include "vdb_sqlite/CachedStatements.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

namespace {

// SetCacheMode flags.
constexpr std::uint32_t kCacheByKey = 0x1;       // cache records by a 32-bit primary key
constexpr std::uint32_t kCacheWholeTable = 0x2;  // load the table whole; it may be marked complete
// A primary key of at most this many 32-bit fields keys the record cache.
constexpr std::int32_t kMaxCacheKeyFields = 3;

// Column counts of the two binary-table layouts.
constexpr std::int32_t kLegacyLayoutColumns = 5;
constexpr std::int32_t kFragmentLayoutColumns = 6;

// The savepoint that makes a group of statements all-or-nothing.
constexpr const char kSavepointBegin[] = "SAVEPOINT korvan_table_peer";
constexpr const char kSavepointRelease[] = "RELEASE korvan_table_peer";
constexpr const char kSavepointUndo[] = "ROLLBACK TO korvan_table_peer; RELEASE korvan_table_peer";

using THash = std::array<std::uint8_t, CTablePeerSQLite::kHashSize>;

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

std::string HashText(const THash& hash) { return VCM::ToHexString(hash.data(), hash.size()); }

// Binds `hash` as parameter 1, steps once and resets the statement. True when a row came; its
// column 0 as an integer goes to `column0` when given.
bool StepWithHash(CSQLiteStatement& statement, const THash& hash, std::int64_t* column0 = nullptr) {
  statement.BindBlob(1, hash.data(), hash.size());
  const bool row = statement.Step();
  if (row && column0 != nullptr) *column0 = statement.ColumnInt64(0);
  statement.Reset();
  return row;
}

// A savepoint on one handle: released by Release, rolled back to and released when it goes
// without Release (an exception or a failed step left the group incomplete).
class CSavepoint {
 public:
  CSavepoint(sqlite3* handle, const CTable* table, Platform::IClock& clock)
      : m_handle(handle), m_table(table), m_clock(clock) {
    ExecuteSQLite(m_handle, kSavepointBegin, m_table, m_clock);
  }
  CSavepoint(const CSavepoint&) = delete;
  CSavepoint& operator=(const CSavepoint&) = delete;
  ~CSavepoint() {
    if (m_released) return;
    const int result = sqlite3_exec(m_handle, kSavepointUndo, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
      VCM::CTrace(VCM::traceDB)
          .Printf(SQLiteMessages::kSavepointUndoFailed, result, sqlite3_errmsg(m_handle));
    }
  }
  void Release() {
    ExecuteSQLite(m_handle, kSavepointRelease, m_table, m_clock);
    m_released = true;
  }

 private:
  sqlite3* m_handle;
  const CTable* m_table;
  Platform::IClock& m_clock;
  bool m_released = false;
};

}  // namespace

CTransactionPeer* CacheOwnerOf(CTransaction* transaction) {
  return transaction != nullptr ? transaction->GetPeer() : nullptr;
}

CTablePeerSQLite::CTablePeerSQLite(CDatabaseSQLite& database, CTable& table)
    : CSQLGenerator(database.GetDialect()), m_database(database), m_table(table) {}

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
  if (!descriptor.IsView && transaction != nullptr) UpdateCatalogue(transaction, unlogged);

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

  if (!view) {
    std::vector<std::string> indexStatements;
    const std::string create = BuildCreateTable(m_table, m_name, {}, indexStatements);
    // The table and its indexes come together or not at all: an existing table's indexes are
    // never created later, so a table left without one would stay without it.
    CSavepoint savepoint(handle, &m_table, clock);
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

  if (!m_database.DoesTableExist(transaction, m_name)) {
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
    ExecuteSQLite(handle, BuildCreateFragmentTable(m_name), &m_table, clock);
  }
  if (!m_database.DoesBlobTableExist(transaction, m_name)) {
    ExecuteSQLite(m_database.GetBlobConnection(transaction), BuildCreateBlobTable(m_name), &m_table,
                  clock);
  }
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
  CSavepoint savepoint(handle, &m_table, clock);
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

void CTablePeerSQLite::SetCacheMode(std::uint32_t flags) {
  std::int32_t keyFields = 0;
  if ((flags & kCacheByKey) != 0) {
    const TIndexEntry& primary = m_table.GetIndexes()[0];
    const TFieldEntry* fields = m_table.GetFields();
    const bool allUInt32 =
        std::all_of(primary.Fields,
                    primary.Fields + std::min<std::int32_t>(primary.FieldCount, kMaxIndexFields),
                    [&](std::uint16_t field) { return fields[field].Type == FieldType::UInt32; });
    if (!IsStoredProcedureIndex(primary) && primary.FieldCount >= 1 &&
        primary.FieldCount <= kMaxCacheKeyFields && allUInt32) {
      keyFields = primary.FieldCount;
    }
  }
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  m_cacheFlags = flags;
  m_cacheKeyFields = keyFields;
  m_cacheLoadRequested = (flags & kCacheWholeTable) != 0;
  m_cacheComplete = false;
}

bool CTablePeerSQLite::NeedsCacheLoad() {
  const std::uint32_t counter = m_database.GetChangeCounter();
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  if (m_cacheKeyFields == 0) return false;
  if (m_cacheLoadRequested) {
    m_cacheLoadRequested = false;
    m_reattachSnapshot = counter;
    return true;
  }
  if (counter == m_reattachSnapshot) return false;
  m_reattachSnapshot = counter;
  return true;
}

void CTablePeerSQLite::SetCacheComplete(bool complete) {
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  m_cacheComplete = (m_cacheFlags & kCacheWholeTable) != 0 && complete;
}

bool CTablePeerSQLite::IsCacheCurrent() const {
  const std::uint32_t counter = m_database.GetChangeCounter();
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  return m_cacheComplete && m_reattachSnapshot == counter;
}

std::int32_t CTablePeerSQLite::CacheKeyFields() const {
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  return m_cacheKeyFields;
}

CacheKey CTablePeerSQLite::GetCacheKey(const TRecordBase& record, std::int32_t keyFields) const {
  const TIndexEntry& primary = m_table.GetIndexes()[0];
  CacheKey key{};
  for (std::int32_t k = 0; k < keyFields; ++k) {
    key[static_cast<std::size_t>(k)] = GetFieldMember<FieldType::UInt32>(record, primary.Fields[k]);
  }
  return key;
}

CacheAnswer CTablePeerSQLite::FindCachedRecord(CTransaction* transaction, TRecordBase& record,
                                               bool dirtyOnly) {
  const std::int32_t keyFields = CacheKeyFields();
  if (keyFields == 0) return CacheAnswer::None;
  const CacheKey key = GetCacheKey(record, keyFields);
  CTransactionPeer* owner = CacheOwnerOf(transaction);
  // Database lock before the record-cache lock: a store or lookup may age the table and write
  // a transaction's records back through this database's statements.
  VCM::CCriticalSectionGuard databaseLock(m_database.GetLock());
  switch (keyFields) {
    case 1: return m_database.FindCachedRecord1(owner, *this, key[0], record, dirtyOnly);
    case 2: return m_database.FindCachedRecord2(owner, *this, key[0], key[1], record, dirtyOnly);
    default:
      return m_database.FindCachedRecord3(owner, *this, key[0], key[1], key[2], record, dirtyOnly);
  }
}

void CTablePeerSQLite::StoreInCache(CTransaction* transaction, const TRecordBase& keyRecord,
                                    const TRecordBase* stored, bool dirty) {
  const std::int32_t keyFields = CacheKeyFields();
  if (keyFields == 0) return;
  const CacheKey key = GetCacheKey(keyRecord, keyFields);
  CTransactionPeer* owner = CacheOwnerOf(transaction);
  // Database lock before the record-cache lock: a store or lookup may age the table and write
  // a transaction's records back through this database's statements.
  VCM::CCriticalSectionGuard databaseLock(m_database.GetLock());
  m_database.CacheRecord(owner, *this,
                         std::span(key).first(static_cast<std::size_t>(keyFields)), stored,
                         dirty);
}

void CTablePeerSQLite::CacheRecord(CTransaction* transaction, const TRecordBase& record,
                                   bool dirty) {
  StoreInCache(transaction, record, &record, dirty);
}

void CTablePeerSQLite::RemoveCachedRecord(CTransaction* transaction, const TRecordBase& record) {
  StoreInCache(transaction, record, kAbsentRecord, false);
}

// ---- fragment data ----------------------------------------------------------------------------

void CTablePeerSQLite::WriteFragment(CTransaction* transaction, const std::uint8_t* sha256,
                                     std::span<const std::uint8_t> data, bool nullData) {
  sqlite3* handle = m_database.GetBlobConnection(transaction);
  CSQLiteStatement insert(m_database.GetClock());
  // Data is addressed by its hash: a leftover row of the same hash (a blob commit whose main
  // commit failed) is replaced, never a reason to refuse the piece.
  AcquireCachedStatement(*this, handle, insert, StatementKind::FragmentDataWrite,
                         "INSERT OR REPLACE INTO " + QuoteName(m_name) + " VALUES(?,?)");
  if (sha256 != nullptr) {
    insert.BindBlob(1, sha256, kHashSize);
  } else {
    insert.BindNull(1);
  }
  if (nullData) {
    insert.BindNull(2);
  } else {
    insert.BindBlob(2, data.data(), data.size());
  }
  insert.Step();
  ReturnCachedStatement(*this, insert, StatementKind::FragmentDataWrite);
}

void CTablePeerSQLite::ReadFragment(CTransaction* transaction, const std::uint8_t* sha256,
                                    VCM::CByteBuffer& data) {
  VCM_ASSERT(sha256 != nullptr);
  sqlite3* handle = m_database.GetBlobConnection(transaction);
  CSQLiteStatement select(m_database.GetClock());
  AcquireCachedStatement(*this, handle, select, StatementKind::FragmentDataRead,
                         "SELECT data FROM " + QuoteName(m_name) + " WHERE sha256 = ?");
  select.BindBlob(1, sha256, kHashSize);
  const bool found = select.Step();
  if (found) {
    const std::span<const std::uint8_t> stored = select.ColumnBlob(0);
    data.SetData(stored.data(), static_cast<std::uint32_t>(stored.size()));
  }
  ReturnCachedStatement(*this, select, StatementKind::FragmentDataRead);
  if (!found) Fail(SQLiteMessages::kDataFragmentMissing);
}

// ---- fragment-store maintenance ---------------------------------------------------------------

CTablePeerSQLite::THashList CTablePeerSQLite::ReadHashes(sqlite3* handle, const std::string& sql,
                                                         CArray<std::int32_t>* column1) {
  CSQLiteStatement select(m_database.GetClock());
  select.Prepare(&m_table, handle, sql);
  THashList hashes;
  while (select.Step()) {
    const std::span<const std::uint8_t> blob = select.ColumnBlob(0);
    if (blob.size() != kHashSize) Fail(SQLiteMessages::kInvalidSHA256Size);
    THash& hash = hashes.emplace_back();
    std::copy(blob.begin(), blob.end(), hash.begin());
    if (column1 != nullptr) column1->Add(select.ColumnInt(1));
  }
  return hashes;
}

void CTablePeerSQLite::CheckFragments(IIntegReport& report, CTransaction* transaction) {
  if (!HasFragments()) return;
  sqlite3* handle = m_database.GetHandle(transaction);
  sqlite3* blobHandle = m_database.GetBlobConnection(transaction);
  Platform::IClock& clock = m_database.GetClock();
  const bool repair = transaction != nullptr;
  const std::string frags = QuoteName(GetFragmentTableName());
  const std::string rows = QuoteName(m_name);  // the fragment rows, and the data in the blob file
  std::string line;

  // 1. Reference counts against the fragment rows that name each hash. A count written under
  //    an older rule can be lower than the rows, and a removal would then take it to 0 while
  //    rows still name the hash; repair sets every count to its number of rows. The list is
  //    read whole before anything is changed.
  {
    struct TWrongCount {
      THash Hash;
      std::int32_t Refs;
      std::int32_t Rows;
    };
    std::vector<TWrongCount> wrong;
    CSQLiteStatement select(clock);
    select.Prepare(&m_table, handle,
                   "SELECT f.sha256, f.refs, COALESCE(c.n, 0) FROM " + frags +
                       " AS f LEFT JOIN (SELECT sha256, COUNT(*) AS n FROM " + rows +
                       " GROUP BY sha256) AS c ON c.sha256 = f.sha256"
                       " WHERE f.refs <> COALESCE(c.n, 0);");
    while (select.Step()) {
      const std::span<const std::uint8_t> blob = select.ColumnBlob(0);
      if (blob.size() != kHashSize) Fail(SQLiteMessages::kInvalidSHA256Size);
      TWrongCount& entry = wrong.emplace_back();
      std::copy(blob.begin(), blob.end(), entry.Hash.begin());
      entry.Refs = select.ColumnInt(1);
      entry.Rows = select.ColumnInt(2);
    }
    CSQLiteStatement update(clock);
    for (const TWrongCount& entry : wrong) {
      VCM::Printf(line, SQLiteMessages::kFragmentRefCountWrong, HashText(entry.Hash), entry.Refs,
                  entry.Rows);
      if (repair) {
        if (!update.IsPrepared()) {
          update.Prepare(&m_table, handle, "UPDATE " + frags + " SET refs = ?2 WHERE sha256 = ?1;");
        }
        update.BindInt(2, entry.Rows);
        StepWithHash(update, entry.Hash);
        line += SQLiteMessages::kFixedSuffix;
      }
      report.Error(line);
    }
  }

  // 2. Reference rows whose data is missing. Each list is read whole before anything is
  //    deleted, so no scan runs over rows being deleted.
  {
    CArray<std::int32_t> refs;
    const THashList hashes = ReadHashes(handle, "SELECT sha256, refs FROM " + frags + ";", &refs);
    CSQLiteStatement lookup(clock);
    lookup.Prepare(&m_table, blobHandle, "SELECT sha256 FROM " + rows + " WHERE sha256 = ?;");
    CSQLiteStatement remove(clock);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (StepWithHash(lookup, hashes[i])) continue;
      const std::int32_t count = refs[static_cast<std::int32_t>(i)];
      VCM::Printf(line, SQLiteMessages::kFragmentDataMissing, HashText(hashes[i]), count);
      if (repair && count == 0) {
        if (!remove.IsPrepared()) {
          remove.Prepare(&m_table, handle, "DELETE FROM " + frags + " WHERE sha256 = ?;");
        }
        StepWithHash(remove, hashes[i]);
        line += SQLiteMessages::kFixedSuffix;
      }
      report.Error(line);
    }
  }

  // 3. Data rows without a reference row. Their data is deleted only when no fragment row
  //    names the hash either: data that a row still names is never thrown away.
  {
    const THashList hashes = ReadHashes(blobHandle, "SELECT sha256 FROM " + rows + ";", nullptr);
    CSQLiteStatement lookup(clock);
    lookup.Prepare(&m_table, handle, "SELECT sha256 FROM " + frags + " WHERE sha256 = ?;");
    CSQLiteStatement named(clock);
    CSQLiteStatement remove(clock);
    for (const THash& hash : hashes) {
      if (StepWithHash(lookup, hash)) continue;
      VCM::Printf(line, SQLiteMessages::kFragmentRefMissing, HashText(hash));
      if (repair) {
        if (!named.IsPrepared()) {
          named.Prepare(&m_table, handle, "SELECT COUNT(*) FROM " + rows + " WHERE sha256=?;");
          remove.Prepare(&m_table, blobHandle, "DELETE FROM " + rows + " WHERE sha256 = ?;");
        }
        std::int64_t namingRows = 0;
        StepWithHash(named, hash, &namingRows);
        if (namingRows == 0) {
          StepWithHash(remove, hash);
          line += SQLiteMessages::kFixedSuffix;
        }
      }
      report.Error(line);
    }
  }
}

void CTablePeerSQLite::CollectFragments(CTransaction* transaction) {
  if (!HasFragments()) return;
  sqlite3* handle = m_database.GetHandle(transaction);
  const std::string frags = QuoteName(GetFragmentTableName());
  const std::string rows = QuoteName(m_name);
  const THashList garbage =
      ReadHashes(handle, "SELECT sha256 FROM " + frags + " WHERE refs <= 0;", nullptr);
  if (garbage.empty()) return;

  Platform::IClock& clock = m_database.GetClock();
  sqlite3* blobHandle = m_database.GetBlobConnection(transaction);
  CSQLiteStatement named(clock);
  named.Prepare(&m_table, handle, "SELECT COUNT(*) FROM " + rows + " WHERE sha256=?;");
  CSQLiteStatement removeData(clock);
  removeData.Prepare(&m_table, blobHandle, "DELETE FROM " + rows + " WHERE sha256 = ?;");
  CSQLiteStatement removeReference(clock);
  removeReference.Prepare(&m_table, handle, "DELETE FROM " + frags + " WHERE sha256 = ?;");
  for (const THash& hash : garbage) {
    std::int64_t namingRows = 0;
    StepWithHash(named, hash, &namingRows);
    if (namingRows != 0) {
      // A count written under an older rule: the hash is still in use, so it stays (a check
      // in repair mode recounts it), and the rest of the garbage is still collected.
      VCM::CTrace(VCM::traceDB)
          .Printf(SQLiteMessages::kZeroRefFragmentNamed, HashText(hash).c_str(),
                  static_cast<unsigned>(namingRows));
      continue;
    }
    StepWithHash(removeData, hash);
    StepWithHash(removeReference, hash);
  }
}

void CTablePeerSQLite::FastCopyRevision(CTransaction* transaction, std::uint32_t sourceFileId,
                                        std::uint32_t sourceStreamId, std::uint32_t sourceRevision,
                                        std::uint32_t destinationFileId,
                                        std::uint32_t destinationStreamId,
                                        std::uint32_t destinationRevision) {
  if (!HasFragments()) return;
  sqlite3* handle = m_database.GetHandle(transaction);
  Platform::IClock& clock = m_database.GetClock();
  const std::string frags = QuoteName(GetFragmentTableName());
  const std::string rows = QuoteName(m_name);
  // Key values are bound as signed 32-bit integers, as every statement of this back end binds
  // them.
  const auto bindKey = [](CSQLiteStatement& statement, int first, std::uint32_t fileId,
                          std::uint32_t streamId, std::uint32_t revision) {
    statement.BindInt(first, static_cast<std::int32_t>(fileId));
    statement.BindInt(first + 1, static_cast<std::int32_t>(streamId));
    statement.BindInt(first + 2, static_cast<std::int32_t>(revision));
  };

  // The copied rows and their references come together: without the references the copy's
  // fragments could be collected while it still names them.
  CSavepoint savepoint(handle, &m_table, clock);
  CSQLiteStatement copy(clock);
  copy.Prepare(&m_table, handle,
               "INSERT INTO " + rows + " SELECT ?,?,?,fragment,sha256,len FROM " + rows +
                   " WHERE fileid=? AND streamid=? AND revision=?;");
  bindKey(copy, 1, destinationFileId, destinationStreamId, destinationRevision);
  bindKey(copy, 4, sourceFileId, sourceStreamId, sourceRevision);
  copy.Step();
  if (sqlite3_changes(handle) == 0) Fail(SQLiteMessages::kFastCopyError);

  // Each hash gains one reference per copied row that names it, so a hash repeated within the
  // revision is counted as often as it repeats.
  CSQLiteStatement reference(clock);
  reference.Prepare(&m_table, handle,
                    "UPDATE " + frags + " SET refs = refs + (SELECT COUNT(*) FROM " + rows +
                        " WHERE " + rows + ".sha256=" + frags +
                        ".sha256 AND fileid=?1 AND streamid=?2 AND revision=?3) WHERE sha256 IN "
                        "(SELECT sha256 FROM " +
                        rows + " WHERE fileid=?1 AND streamid=?2 AND revision=?3);");
  bindKey(reference, 1, sourceFileId, sourceStreamId, sourceRevision);
  reference.Step();
  if (sqlite3_changes(handle) == 0) Fail(SQLiteMessages::kFastCopyError);
  savepoint.Release();
}

}  // namespace KORVAN::VDB
