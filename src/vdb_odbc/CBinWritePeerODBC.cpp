/*
 * Stores a revision's bytes as numbered rows and removes revisions again. Write and Finish feed
 * the piece cutter, whose callback Flush picks the layout; StoreFragment or FlushLegacy then runs
 * the SQL and advances m_nextFragment, the number of the next row. The first flush acquires the
 * insert, which the writer holds for later pieces until its destruction. Deleting sets m_deleted,
 * after which Finish stores nothing.
 */
#include "vdb_odbc/CBinWritePeerODBC.h"

#include <algorithm>
#include <vector>

#include "vdb/CTableStatistics.h"
#include "vdb_odbc/Messages.h"
#include "vdb_odbc/ODBCCalls.h"

namespace KORVAN::VDB {

namespace {

// Parameters of the procedure call: fileid, streamid, revision, fragment, type, sha256,
// stored bytes, length.
constexpr std::int32_t kCallFragment = 4;
constexpr std::int32_t kCallType = 5;
constexpr std::int32_t kCallHash = 6;
constexpr std::int32_t kCallData = 7;
constexpr std::int32_t kCallLength = 8;
// ... of the plain row insert: fileid, streamid, revision, fragment, sha256 (or, legacy, data),
// length.
constexpr std::int32_t kRowFragment = 4;
constexpr std::int32_t kRowHashOrData = 5;
constexpr std::int32_t kRowLength = 6;

std::int32_t Length(std::span<const std::uint8_t> bytes) {
  return static_cast<std::int32_t>(bytes.size());
}

}  // namespace

CBinWritePeerODBC::CBinWritePeerODBC(CTablePeerODBC& table, CTransaction* transaction,
                                     std::uint32_t fileId, std::uint32_t streamId,
                                     std::uint32_t revision)
    : CBinPeerContextODBC(table, transaction, fileId, streamId, revision),
      m_pieces([this](std::span<const std::uint8_t> bytes) { Flush(bytes); }) {}

// Return skips a statement that never got a handle. The kinds must match those given to Acquire,
// or a later writer would take a handle prepared for other SQL.
CBinWritePeerODBC::~CBinWritePeerODBC() {
  Return(m_insert, kCacheInsert);
  Return(m_refsIncrement, kCacheRefsIncrement);
  Return(m_fragmentInsert, kCacheFragmentInsert);
}

std::uint32_t CBinWritePeerODBC::PieceSize() const {
  return m_store.IsLegacyLayout() ? m_store.GetRowDataSize() : kPieceSize;
}

void CBinWritePeerODBC::Write(const void* data, std::uint32_t length) {
  // The legacy layout's rows are all of the row size: whole blocks are not handed on.
  m_pieces.Write(data, length, PieceSize(), !m_store.IsLegacyLayout());
}

void CBinWritePeerODBC::Finish() {
  // The argument is true while no row is stored yet, which lets an empty revision still get its
  // row of length 0; after two stored pieces m_nextFragment is 2 and it is false.
  if (!m_deleted) m_pieces.Finish(m_nextFragment == 0);
}

void CBinWritePeerODBC::Flush(std::span<const std::uint8_t> bytes) {
  if (m_store.IsLegacyLayout())
    FlushLegacy(bytes);
  else
    FlushFragments(bytes);
}

void CBinWritePeerODBC::AcquireInsert() {
  if (m_insert.HasHandle()) return;
  // A handle allocated for the insert gets the longer time-out; a cached one keeps its own.
  m_insert.SetQueryTimeout(kInsertTimeoutSeconds);
  if (Acquire(m_insert, kCacheInsert, m_store.BuildInsert())) Count(kStatInsertPrepares);
}

void CBinWritePeerODBC::FlushFragments(std::span<const std::uint8_t> bytes) {
  // Without a procedure SQL Server would fall into the plain-SQL branch of StoreFragment; it fails
  // here, before any piece is stored.
  if (m_table.GetDialect() == SqlDialect::SQLServer && m_store.GetProcedures().Insert.empty())
    Fail(ODBCMessages::kExpectedStoredProcedure);
  CPieceCutter::ForEachPiece(bytes, kPieceSize,
                             [this](std::span<const std::uint8_t> piece) { StoreFragment(piece); });
}

void CBinWritePeerODBC::StoreFragment(std::span<const std::uint8_t> piece) {
  m_stopwatch.Restart();
  const RevisionFragments::TEncodedPiece encoded = RevisionFragments::Encode(piece);
  const auto hashLength = static_cast<std::int32_t>(encoded.Hash.size());
  AcquireInsert();
  // The handle may have run for the previous piece; that execution is closed before new values are
  // bound.
  m_insert.Close();
  BindTriple(m_insert);
  if (!m_store.GetProcedures().Insert.empty()) {
    // The procedure inserts the row and counts the reference.
    m_insert.BindInt(kCallFragment, static_cast<std::int32_t>(m_nextFragment));
    m_insert.BindInt(kCallType, encoded.Type);
    m_insert.BindBinary(kCallHash, encoded.Hash.data(), hashLength);
    m_insert.BindBinary(kCallData, encoded.Stored.data(), Length(encoded.Stored));
    m_insert.BindInt(kCallLength, Length(piece));
    m_insert.Execute();
  } else {
    // The row first: a duplicate triple fails here, before any count has changed.
    m_insert.BindInt(kRowFragment, static_cast<std::int32_t>(m_nextFragment));
    m_insert.BindBinary(kRowHashOrData, encoded.Hash.data(), hashLength);
    m_insert.BindInt(kRowLength, Length(piece));
    m_insert.Execute();

    // Zero means that no fragment took the reference, and is also what a skipped increment leaves,
    // so the insert below follows. On MySQL a piece of 8192 stored bytes goes straight to that
    // insert; one of 8193 tries the increment first.
    SQLLEN changed = 0;
    if (m_table.GetDialect() != SqlDialect::MySQL || encoded.Stored.size() > kSentAtOnceBytes) {
      if (Acquire(m_refsIncrement, kCacheRefsIncrement, m_store.BuildRefsIncrement()))
        Count(kStatInsertPrepares);
      m_refsIncrement.Close();
      m_refsIncrement.BindBinary(1, encoded.Hash.data(), hashLength);
      m_refsIncrement.Execute();
      if (!SQL_SUCCEEDED(SQLRowCount(m_refsIncrement.GetHandle(), &changed))) changed = 0;
    }
    if (changed == 0) {
      if (Acquire(m_fragmentInsert, kCacheFragmentInsert, m_store.BuildFragmentInsert()))
        Count(kStatInsertPrepares);
      m_fragmentInsert.Close();
      m_fragmentInsert.BindBinary(1, encoded.Hash.data(), hashLength);
      m_fragmentInsert.BindBinary(2, encoded.Stored.data(), Length(encoded.Stored));
      m_fragmentInsert.BindInt(3, encoded.Type);
      m_fragmentInsert.Execute();
    }
  }
  Count(kStatInserts);
  Count(kStatInsertTime, Elapsed());
  // A throw above skips this, so the number advances only past a piece whose statements all
  // succeeded.
  ++m_nextFragment;
}

// Stores the bytes as one row without cutting them, so it relies on the cutter to hand over pieces
// that fit the row size. Parameter 5 takes the data itself here, and no length is bound.
void CBinWritePeerODBC::FlushLegacy(std::span<const std::uint8_t> bytes) {
  m_stopwatch.Restart();
  AcquireInsert();
  m_insert.Close();
  BindTriple(m_insert);
  m_insert.BindInt(kRowFragment, static_cast<std::int32_t>(m_nextFragment));
  m_insert.BindBinary(kRowHashOrData, bytes.data(), Length(bytes));
  m_insert.Execute();
  Count(kStatInserts);
  Count(kStatInsertTime, Elapsed());
  ++m_nextFragment;
}

bool CBinWritePeerODBC::Exists() {
  // The triple goes into BuildExists and nothing is bound here, so the statement is made for this
  // call and stays out of the cache.
  CODBCStatement statement;
  statement.Prepare(&m_table.GetTable(), Connection(), true,
                    m_store.BuildExists(m_fileId, m_streamId, m_revision), 0);
  Count(kStatGetEqualReads);
  Count(kStatGetEqualPrepares);
  return statement.Fetch();
}

void CBinWritePeerODBC::DeleteRevision() {
  m_stopwatch.Restart();
  m_store.RemoveRevision(Connection(), m_fileId, m_streamId, m_revision);
  Count(kStatDeletes);
  Count(kStatDeletePrepares);
  Count(kStatDeleteTime, Elapsed());
  // Set after the removal has returned: if RemoveRevision throws, a later Finish still stores the
  // pending bytes.
  m_deleted = true;
}

void CBinWritePeerODBC::DeleteAllRevisions() {
  // A stopwatch of its own, because DeleteRevision restarts m_stopwatch for each revision.
  Platform::CStopwatch stopwatch(m_database.GetClock());
  // The revisions are gathered before anything is deleted, each visited once.
  std::vector<std::uint32_t> revisions;
  {
    CODBCStatement statement;
    statement.Prepare(&m_table.GetTable(), Connection(), true,
                      "SELECT revision FROM " + m_store.RowTable() +
                          " WHERE fileid=? AND streamid=?");
    Count(kStatDeletePrepares);
    statement.BindInt(1, static_cast<std::int32_t>(m_fileId));
    statement.BindInt(2, static_cast<std::int32_t>(m_streamId));
    while (statement.Fetch()) revisions.push_back(static_cast<std::uint32_t>(statement.GetInt(1)));
  }
  // A revision has one row per fragment, so rows 7, 7, 5, 7 must become 5, 7; unique drops only
  // adjacent repeats, hence the sort first.
  std::sort(revisions.begin(), revisions.end());
  revisions.erase(std::unique(revisions.begin(), revisions.end()), revisions.end());
  for (const std::uint32_t revision : revisions) {
    // DeleteRevision works on m_revision, so the loop overwrites it; afterwards it holds the
    // highest revision deleted.
    m_revision = revision;
    DeleteRevision();
  }
  Count(kStatDeletes);
  Count(kStatDeleteTime,
        static_cast<std::uint32_t>(std::max<std::int64_t>(0, stopwatch.ElapsedMilliseconds())));
  // Needed when no revision was found, since DeleteRevision then never ran.
  m_deleted = true;
}

}  // namespace KORVAN::VDB
