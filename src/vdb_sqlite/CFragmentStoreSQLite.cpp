#include "vdb_sqlite/CFragmentStoreSQLite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "platform/System.h"
#include "vcm/Assert.h"
#include "vcm/CTrace.h"
#include "vcm/TextUtils.h"
#include "vdb/CTable.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/IIntegReport.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CSQLiteSavepoint.h"
#include "vdb_sqlite/CSQLiteStatement.h"
#include "vdb_sqlite/CTablePeerSQLite.h"
#include "vdb_sqlite/CachedStatements.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

namespace {

using THash = CFragmentStoreSQLite::THash;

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

}  // namespace

CFragmentStoreSQLite::CFragmentStoreSQLite(CTablePeerSQLite& peer) : m_peer(peer) {}

CDatabaseSQLite& CFragmentStoreSQLite::Database() const { return m_peer.GetDatabase(); }

CTable& CFragmentStoreSQLite::Table() const { return m_peer.GetTable(); }

std::string CFragmentStoreSQLite::QuotedRowTable() const {
  return m_peer.QuoteName(m_peer.GetName());
}

std::string CFragmentStoreSQLite::QuotedFragmentTable() const {
  return m_peer.QuoteName(m_peer.GetName() + "_frags");
}

void CFragmentStoreSQLite::Fail(std::string message) const {
  throw EDatabaseError(m_peer.GetName(), std::move(message));
}

// ---- fragment data ----------------------------------------------------------------------------

void CFragmentStoreSQLite::WriteFragment(CTransaction* transaction, const std::uint8_t* sha256,
                                         std::span<const std::uint8_t> data, bool nullData) {
  sqlite3* handle = Database().GetBlobConnection(transaction);
  CSQLiteStatement insert(Database().GetClock());
  // Data is addressed by its hash: a leftover row of the same hash (a blob commit whose main
  // commit failed) is replaced, never a reason to refuse the piece.
  AcquireCachedStatement(m_peer, handle, insert, StatementKind::FragmentDataWrite, [this] {
    return "INSERT OR REPLACE INTO " + QuotedRowTable() + " VALUES(?,?)";
  });
  if (sha256 != nullptr) {
    insert.BindBlob(1, sha256, kHashSize);
  } else {
    insert.BindNull(1);
  }
  if (nullData) {
    insert.BindNull(2);
  } else {
    // The stored bytes (up to 64 KB) are bound in place rather than copied by SQLite first: they
    // outlive the step, and the binding is dropped before the statement goes back to the cache.
    static const std::uint8_t kEmpty = 0;
    const int bound = sqlite3_bind_blob64(insert.GetStatement(), 2,
                                          data.empty() ? &kEmpty : data.data(), data.size(),
                                          SQLITE_STATIC);
    if (bound != SQLITE_OK) CSQLiteStatement::ThrowError(&Table(), handle);
  }
  // A failed step leaves the statement to the local, which finalises it.
  insert.Step();
  insert.Reset();
  insert.BindNull(2);
  ReturnCachedStatement(m_peer, insert, StatementKind::FragmentDataWrite);
}

void CFragmentStoreSQLite::ReadFragment(CTransaction* transaction, const std::uint8_t* sha256,
                                        VCM::CByteBuffer& data) {
  ReadFragment(transaction, sha256, [&data](std::span<const std::uint8_t> stored) {
    data.SetData(stored.data(), static_cast<std::uint32_t>(stored.size()));
  });
}

void CFragmentStoreSQLite::ReadFragment(
    CTransaction* transaction, const std::uint8_t* sha256,
    const std::function<void(std::span<const std::uint8_t>)>& use, bool throughHold) {
  VCM_ASSERT(sha256 != nullptr);
  sqlite3* handle = Database().GetBlobReadConnection(transaction, throughHold);
  CSQLiteStatement select(Database().GetClock());
  AcquireCachedStatement(m_peer, handle, select, StatementKind::FragmentDataRead, [this] {
    return "SELECT data FROM " + QuotedRowTable() + " WHERE sha256 = ?";
  });
  select.BindBlob(1, sha256, kHashSize);
  const bool found = select.Step();
  if (found) {
    try {
      use(select.ColumnBlob(0));
    } catch (...) {
      // The statement goes back to the cache also when the bytes were refused.
      ReturnCachedStatement(m_peer, select, StatementKind::FragmentDataRead);
      throw;
    }
  }
  ReturnCachedStatement(m_peer, select, StatementKind::FragmentDataRead);
  if (!found) Fail(SQLiteMessages::kDataFragmentMissing);
}

const CFragmentDirectory* CFragmentStoreSQLite::GetDirectory() {
  if (!Database().IsReadOnly() || m_peer.IsLegacyLayout()) return nullptr;
  std::call_once(m_directoryBuilt, [this] { m_directory = BuildDirectory(); });
  return m_directory.get();
}

std::unique_ptr<CFragmentDirectory> CFragmentStoreSQLite::BuildDirectory() {
  // Without a directory every read looks its hash up, as a writable database's readers do, and
  // reports what it finds: nothing is lost by doing without one.
  try {
    auto directory = std::make_unique<CFragmentDirectory>();
    Platform::IClock& clock = Database().GetClock();
    sqlite3* blob = Database().GetBlobReadConnection(nullptr);
    // Rows are numbered upwards from 1 as they are added: the highest number bounds the count,
    // and so does the file, whose every row holds a hash in the index. Deleted rows leave gaps,
    // which cost only room that is never touched; a number set far beyond them is bounded by
    // the file.
    CSQLiteStatement last(clock);
    last.Prepare(&Table(), blob,
                 "SELECT max(rowid), (SELECT page_count * page_size FROM pragma_page_count, "
                 "pragma_page_size) FROM " +
                     QuotedRowTable() + ";");
    if (last.Step()) {
      const std::int64_t bound =
          std::min(last.ColumnInt64(0), last.ColumnInt64(1) / std::int64_t{kHashSize});
      if (bound > 0) directory->Reserve(static_cast<std::size_t>(bound));
    }
    last.Reset();
    // In hash order: the hash index alone, read front to back.
    CSQLiteStatement rows(clock);
    rows.Prepare(&Table(), blob,
                 "SELECT sha256, rowid FROM " + QuotedRowTable() + " ORDER BY sha256;");
    while (rows.Step()) {
      const std::span<const std::uint8_t> hash = rows.ColumnBlob(0);
      if (hash.size() == kHashSize) directory->Add(hash.data(), rows.ColumnInt64(1));
    }
    CSQLiteStatement counts(clock);
    counts.Prepare(&Table(), Database().GetHandle(nullptr),
                   "SELECT sha256, type, refs FROM " + QuotedFragmentTable() + ";");
    while (counts.Step()) {
      const std::span<const std::uint8_t> hash = counts.ColumnBlob(0);
      if (hash.size() != kHashSize || counts.ColumnIsNull(1)) continue;
      directory->Count(hash.data(), counts.ColumnInt(1), counts.ColumnInt64(2));
    }
    directory->Seal();
    return directory;
  } catch (const EDatabaseError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

const CRevisionRowDirectory* CFragmentStoreSQLite::GetRowDirectory() {
  const CFragmentDirectory* fragments = GetDirectory();
  if (fragments == nullptr) return nullptr;
  std::call_once(m_rowDirectoryBuilt,
                 [this, fragments] { m_rowDirectory = BuildRowDirectory(*fragments); });
  return m_rowDirectory.get();
}

std::unique_ptr<CRevisionRowDirectory> CFragmentStoreSQLite::BuildRowDirectory(
    const CFragmentDirectory& fragments) {
  // Without it each reader queries its revision's rows: nothing is lost by doing without. It is
  // whole only because nothing changes the file: every row is read, or none is used.
  try {
    Platform::IClock& clock = Database().GetClock();
    sqlite3* handle = Database().GetHandle(nullptr);
    // Whether the file is read as immutable is a property of the handle the rows are read on.
    if (!CDatabaseSQLite::ReadsImmutable(handle)) return nullptr;
    CSQLiteStatement count(clock);
    count.Prepare(&Table(), handle, "SELECT count(*) FROM " + QuotedRowTable() + ";");
    if (!count.Step() || count.ColumnInt64(0) <= 0) return nullptr;
    std::unique_ptr<CRevisionRowDirectory> directory = CRevisionRowDirectory::Create(
        Platform::GetTempFolder(), static_cast<std::uint64_t>(count.ColumnInt64(0)));
    count.Reset();
    if (directory == nullptr) return nullptr;
    // In storage order: the table's pages front to back, no index.
    CSQLiteStatement rows(clock);
    rows.Prepare(&Table(), handle,
                 "SELECT fileid, streamid, revision, fragment, sha256 FROM " + QuotedRowTable() +
                     ";");
    // Keys as a query binds them: signed 32-bit integers; fragment numbers as readers expect
    // them, from 0. Anything else is left to the query, which reports it as it reads it.
    const auto integer = [&rows](int column, std::int64_t low, std::int64_t high,
                                 std::uint32_t& value) {
      if (sqlite3_column_type(rows.GetStatement(), column) != SQLITE_INTEGER) return false;
      const std::int64_t read = rows.ColumnInt64(column);
      value = static_cast<std::uint32_t>(read);
      return read >= low && read <= high;
    };
    constexpr std::int64_t kLowId = INT32_MIN;
    constexpr std::int64_t kHighId = INT32_MAX;
    while (rows.Step()) {
      std::uint32_t fileId = 0, streamId = 0, revision = 0, fragment = 0;
      if (!integer(0, kLowId, kHighId, fileId) || !integer(1, kLowId, kHighId, streamId) ||
          !integer(2, kLowId, kHighId, revision) || !integer(3, 0, UINT32_MAX, fragment))
        return nullptr;
      const std::span<const std::uint8_t> hash = rows.ColumnBlob(4);
      if (hash.size() != kHashSize) return nullptr;
      if (!directory->Add(fileId, streamId, revision, fragment, hash.data(),
                          fragments.Find(hash.data())))
        return nullptr;
    }
    if (!directory->Seal()) return nullptr;
    return directory;
  } catch (const EDatabaseError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::optional<CFragmentStoreSQLite::TFragmentCount> CFragmentStoreSQLite::ReadFragmentCount(
    CTransaction* transaction, const std::uint8_t* sha256) {
  sqlite3* handle = Database().GetHandle(transaction);
  CSQLiteStatement select(Database().GetClock());
  AcquireCachedStatement(m_peer, handle, select, StatementKind::FragmentCountRead, [this] {
    return "SELECT type, refs FROM " + QuotedFragmentTable() + " WHERE sha256 = ?";
  });
  select.BindBlob(1, sha256, kHashSize);
  std::optional<TFragmentCount> count;
  if (select.Step() && !select.ColumnIsNull(0))
    count = TFragmentCount{select.ColumnInt(0), select.ColumnInt64(1)};
  ReturnCachedStatement(m_peer, select, StatementKind::FragmentCountRead);
  return count;
}

bool CFragmentStoreSQLite::ReadFragmentAt(
    CTransaction* transaction, std::int64_t row, const std::uint8_t* sha256,
    const std::function<void(std::span<const std::uint8_t>)>& use, bool throughHold) {
  sqlite3* handle = Database().GetBlobReadConnection(transaction, throughHold);
  CSQLiteStatement select(Database().GetClock());
  AcquireCachedStatement(m_peer, handle, select, StatementKind::FragmentDataAtRow, [this] {
    return "SELECT sha256, data FROM " + QuotedRowTable() + " WHERE rowid = ?";
  });
  select.BindInt64(1, row);
  bool found = false;
  try {
    if (select.Step()) {
      const std::span<const std::uint8_t> hash = select.ColumnBlob(0);
      // A row without bytes is read by hash too, which reports it.
      found = hash.size() == kHashSize && std::equal(hash.begin(), hash.end(), sha256) &&
              !select.ColumnIsNull(1);
      if (found) use(select.ColumnBlob(1));
    }
  } catch (...) {
    ReturnCachedStatement(m_peer, select, StatementKind::FragmentDataAtRow);
    throw;
  }
  ReturnCachedStatement(m_peer, select, StatementKind::FragmentDataAtRow);
  return found;
}

bool CFragmentStoreSQLite::HasFragmentData(CTransaction* transaction, const std::uint8_t* sha256) {
  VCM_ASSERT(sha256 != nullptr);
  sqlite3* handle = Database().GetBlobReadConnection(transaction);
  CSQLiteStatement select(Database().GetClock());
  AcquireCachedStatement(m_peer, handle, select, StatementKind::FragmentDataFind, [this] {
    return "SELECT 1 FROM " + QuotedRowTable() + " WHERE sha256 = ? AND data IS NOT NULL";
  });
  select.BindBlob(1, sha256, kHashSize);
  const bool found = select.Step();
  ReturnCachedStatement(m_peer, select, StatementKind::FragmentDataFind);
  return found;
}

// ---- fragment-store maintenance ---------------------------------------------------------------

CFragmentStoreSQLite::THashList CFragmentStoreSQLite::ReadHashes(sqlite3* handle,
                                                                 const std::string& sql,
                                                                 CArray<std::int32_t>* column1) {
  CSQLiteStatement select(Database().GetClock());
  select.Prepare(&Table(), handle, sql);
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

void CFragmentStoreSQLite::Check(IIntegReport& report, CTransaction* transaction) {
  sqlite3* handle = Database().GetHandle(transaction);
  sqlite3* blobHandle = Database().GetBlobConnection(transaction);
  Platform::IClock& clock = Database().GetClock();
  const bool repair = transaction != nullptr;
  const std::string frags = QuotedFragmentTable();
  const std::string rows = QuotedRowTable();  // the fragment rows, and the data in the blob file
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
    select.Prepare(&Table(), handle,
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
          update.Prepare(&Table(), handle, "UPDATE " + frags + " SET refs = ?2 WHERE sha256 = ?1;");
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
    lookup.Prepare(&Table(), blobHandle, "SELECT sha256 FROM " + rows + " WHERE sha256 = ?;");
    CSQLiteStatement remove(clock);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (StepWithHash(lookup, hashes[i])) continue;
      const std::int32_t count = refs[static_cast<std::int32_t>(i)];
      VCM::Printf(line, SQLiteMessages::kFragmentDataMissing, HashText(hashes[i]), count);
      if (repair && count == 0) {
        if (!remove.IsPrepared()) {
          remove.Prepare(&Table(), handle, "DELETE FROM " + frags + " WHERE sha256 = ?;");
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
    lookup.Prepare(&Table(), handle, "SELECT sha256 FROM " + frags + " WHERE sha256 = ?;");
    CSQLiteStatement named(clock);
    CSQLiteStatement remove(clock);
    for (const THash& hash : hashes) {
      if (StepWithHash(lookup, hash)) continue;
      VCM::Printf(line, SQLiteMessages::kFragmentRefMissing, HashText(hash));
      if (repair) {
        if (!named.IsPrepared()) {
          named.Prepare(&Table(), handle, "SELECT COUNT(*) FROM " + rows + " WHERE sha256=?;");
          remove.Prepare(&Table(), blobHandle, "DELETE FROM " + rows + " WHERE sha256 = ?;");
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

void CFragmentStoreSQLite::Collect(CTransaction* transaction) {
  sqlite3* handle = Database().GetHandle(transaction);
  const std::string frags = QuotedFragmentTable();
  const std::string rows = QuotedRowTable();
  const THashList garbage =
      ReadHashes(handle, "SELECT sha256 FROM " + frags + " WHERE refs <= 0;", nullptr);
  if (garbage.empty()) return;

  Platform::IClock& clock = Database().GetClock();
  sqlite3* blobHandle = Database().GetBlobConnection(transaction);
  CSQLiteStatement named(clock);
  named.Prepare(&Table(), handle, "SELECT COUNT(*) FROM " + rows + " WHERE sha256=?;");
  CSQLiteStatement removeData(clock);
  removeData.Prepare(&Table(), blobHandle, "DELETE FROM " + rows + " WHERE sha256 = ?;");
  CSQLiteStatement removeReference(clock);
  removeReference.Prepare(&Table(), handle, "DELETE FROM " + frags + " WHERE sha256 = ?;");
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

void CFragmentStoreSQLite::FastCopyRevision(CTransaction* transaction, std::uint32_t sourceFileId,
                                            std::uint32_t sourceStreamId,
                                            std::uint32_t sourceRevision,
                                            std::uint32_t destinationFileId,
                                            std::uint32_t destinationStreamId,
                                            std::uint32_t destinationRevision) {
  sqlite3* handle = Database().GetHandle(transaction);
  Platform::IClock& clock = Database().GetClock();
  const std::string frags = QuotedFragmentTable();
  const std::string rows = QuotedRowTable();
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
  CSQLiteSavepoint savepoint(handle, &Table(), clock);
  CSQLiteStatement copy(clock);
  copy.Prepare(&Table(), handle,
               "INSERT INTO " + rows + " SELECT ?,?,?,fragment,sha256,len FROM " + rows +
                   " WHERE fileid=? AND streamid=? AND revision=?;");
  bindKey(copy, 1, destinationFileId, destinationStreamId, destinationRevision);
  bindKey(copy, 4, sourceFileId, sourceStreamId, sourceRevision);
  copy.Step();
  if (sqlite3_changes(handle) == 0) Fail(SQLiteMessages::kFastCopyError);

  // Each hash gains one reference per copied row that names it, so a hash repeated within the
  // revision is counted as often as it repeats.
  CSQLiteStatement reference(clock);
  reference.Prepare(&Table(), handle,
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
