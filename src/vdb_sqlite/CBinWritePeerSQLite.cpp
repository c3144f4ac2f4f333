/*
 * Stores the data of one revision as numbered rows of a SQLite table, and deletes revisions again.
 * Written bytes gather in a piece cutter, which hands them to Flush, and Finish must follow the
 * last Write. In the fragment layout a row names its piece by hash, a second table counts the
 * references to that hash, and the bytes go to the fragment store; in the legacy layout the row
 * carries the bytes itself. The insert statements are acquired at their first use, kept from piece
 * to piece and given back by the destructor.
 */
#include "vdb_sqlite/CBinWritePeerSQLite.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "vcm/CSHA256Hash.h"
#include "vcm/TextUtils.h"
#include "vdb/RevisionFragments.h"
#include "vdb_sqlite/CBinReadPeerSQLite.h"
#include "vdb_sqlite/CachedStatements.h"

namespace KORVAN::VDB {

namespace {

// Parameters of the row insert (both layouts); the fifth is the hash (fragment layout) or the
// data (legacy layout), the sixth the piece's length (fragment layout).
constexpr int kRowFragmentParameter = 4;
constexpr int kRowHashOrDataParameter = 5;
constexpr int kRowLengthParameter = 6;

std::string RowsName(const CTablePeerSQLite& table) { return table.QuoteName(table.GetName()); }

// The suffix is added before quoting, so that the whole name becomes one quoted identifier.
std::string FragmentsName(const CTablePeerSQLite& table) {
  return table.QuoteName(table.GetName() + "_frags");
}

}  // namespace

// Nothing is prepared here; Acquire does that when a statement is first needed. The cutter's
// callback captures this, so the writer must stay at its address, which the base's deleted copying
// ensures.
CBinWritePeerSQLite::CBinWritePeerSQLite(CTablePeerSQLite& table, CTransaction* transaction,
                                         std::uint32_t fileId, std::uint32_t streamId,
                                         std::uint32_t revision)
    : CBinPeerContextSQLite(table, transaction, fileId, streamId, revision),
      m_rowInsert(m_database.GetClock()),
      m_refsIncrement(m_database.GetClock()),
      m_fragmentInsert(m_database.GetClock()),
      m_pieces([this](std::span<const std::uint8_t> bytes) { Flush(bytes); }) {}

// Does not call Finish: bytes still in the cutter are not stored by destruction.
CBinWritePeerSQLite::~CBinWritePeerSQLite() {
  ReturnCachedStatement(m_table, m_rowInsert, StatementKind::RevisionRowInsert);
  ReturnCachedStatement(m_table, m_refsIncrement, StatementKind::FragmentRefsIncrement);
  ReturnCachedStatement(m_table, m_fragmentInsert, StatementKind::FragmentRefsInsert);
}

void CBinWritePeerSQLite::Write(const void* data, std::uint32_t length) {
  m_pieces.Write(data, length, kPieceSize, true);
}

// After a deletion nothing more is handed on, or leftover bytes could bring back rows of the
// deleted revision. The argument is true while no row has been stored yet.
void CBinWritePeerSQLite::Finish() {
  if (!m_deleted) m_pieces.Finish(m_nextFragment == 0);
}

void CBinWritePeerSQLite::Flush(std::span<const std::uint8_t> bytes) {
  if (m_table.IsLegacyLayout())
    FlushLegacy(bytes);
  else
    FlushFragments(bytes);
}

// One flush may span several pieces, and each gets a row and a hash of its own, whereas
// FlushLegacy makes one row of the whole flush.
void CBinWritePeerSQLite::FlushFragments(std::span<const std::uint8_t> bytes) {
  CPieceCutter::ForEachPiece(bytes, kPieceSize,
                             [this](std::span<const std::uint8_t> piece) { StoreFragment(piece); });
}

// Shares equal pieces by their hash. If a new piece occurs twice in a revision, the first finds no
// count to raise, so its bytes are written and a count of 1 is inserted; the second raises that
// count to 2. Rows 0 and 1 then name the same hash, and the bytes are stored once.
void CBinWritePeerSQLite::StoreFragment(std::span<const std::uint8_t> piece) {
  m_stopwatch.Restart();
  const RevisionFragments::TEncodedPiece encoded = RevisionFragments::Encode(piece);
  const RevisionFragments::THash& hash = encoded.Hash;
  const bool compressed = encoded.Type == RevisionFragments::kStoredSnappy;
  const std::span<const std::uint8_t> stored = encoded.Stored;

  // The row first: a duplicate triple fails here, before any count has changed.
  InsertRow(hash, {}, static_cast<std::uint32_t>(piece.size()));

  Acquire(m_refsIncrement, StatementKind::FragmentRefsIncrement,
          "UPDATE %s SET refs=refs+1 WHERE sha256=?", FragmentsName(m_table));
  // SQLite refuses to bind a statement that was stepped and not reset, and a Step that threw would
  // have skipped the Reset after it.
  m_refsIncrement.Reset();
  m_refsIncrement.BindBlob(1, hash.data(), hash.size());
  m_refsIncrement.Step();
  // Must be read before another insert, update or delete runs on this connection, since SQLite
  // reports the latest one. 0 means that the hash has no count row yet.
  const bool known = sqlite3_changes(m_refsIncrement.GetHandle()) > 0;
  m_refsIncrement.Reset();

  if (!known) {
    // The bytes go before the count row: if this throws, no count has been inserted for them.
    m_table.GetFragmentStore().WriteFragment(m_transaction, hash.data(), stored);
    // The literal 1 is the reference of the row just inserted. The values go by position: hash,
    // type, refs.
    Acquire(m_fragmentInsert, StatementKind::FragmentRefsInsert, "INSERT INTO %s VALUES (?,?,1)",
            FragmentsName(m_table));
    m_fragmentInsert.Reset();
    m_fragmentInsert.BindBlob(1, hash.data(), hash.size());
    m_fragmentInsert.BindInt(
        2, compressed ? CBinReadPeerSQLite::kStoredSnappy : CBinReadPeerSQLite::kStoredPlain);
    m_fragmentInsert.Step();
    m_fragmentInsert.Reset();
  } else if (!m_table.GetFragmentStore().HasFragmentData(m_transaction, hash.data())) {
    // A known fragment whose bytes are gone: a collection whose blob commit went through while
    // its main commit did not leaves its fragments with refs 0 and no bytes. The writer holds
    // the piece, so it stores it again (with the type of these bytes) instead of naming bytes
    // that no reader could find.
    m_table.GetFragmentStore().WriteFragment(m_transaction, hash.data(), stored);
    // The increment has already raised refs, so just the type is left to set; the reader chooses
    // its decoding by it.
    SetStoredType(hash, compressed);
  }

  Count(kStatInserts);
  Count(kStatInsertTime, Elapsed());
  // Advanced once the piece is stored completely, so that the numbers run 0, 1, 2 without the gaps
  // the reader rejects.
  ++m_nextFragment;
}

void CBinWritePeerSQLite::SetStoredType(std::span<const std::uint8_t> hash, bool compressed) {
  std::string sql;
  CSQLiteStatement update(m_database.GetClock());
  update.Prepare(&m_table.GetTable(), Handle(),
                 VCM::Printf(sql, "UPDATE %s SET type=? WHERE sha256=?", FragmentsName(m_table)));
  update.BindInt(1,
                 compressed ? CBinReadPeerSQLite::kStoredSnappy : CBinReadPeerSQLite::kStoredPlain);
  update.BindBlob(2, hash.data(), hash.size());
  update.Step();
}

void CBinWritePeerSQLite::FlushLegacy(std::span<const std::uint8_t> bytes) {
  m_stopwatch.Restart();
  std::span<const std::uint8_t> data = bytes;
  // The row does not record that it is compressed, so its reader must have had Prepare called too.
  if (m_prepared) data = Compress(bytes);
  InsertRow({}, data, 0);
  Count(kStatInserts);
  Count(kStatInsertTime, Elapsed());
  ++m_nextFragment;
}

std::span<const std::uint8_t> CBinWritePeerSQLite::Compress(std::span<const std::uint8_t> bytes) {
  return RevisionFragments::Compress(bytes);
}

// Uses either hash and length or data, by the layout, and ignores the rest. The inserts name no
// columns, so the number of placeholders must match the table: five in the legacy layout, six in
// the other.
void CBinWritePeerSQLite::InsertRow(std::span<const std::uint8_t> hash,
                                    std::span<const std::uint8_t> data, std::uint32_t length) {
  const bool legacy = m_table.IsLegacyLayout();
  Acquire(m_rowInsert, StatementKind::RevisionRowInsert,
          legacy ? "INSERT INTO %s VALUES (?,?,?,?,?)" : "INSERT INTO %s VALUES (?,?,?,?,?,?)",
          RowsName(m_table));
  m_rowInsert.Reset();
  BindTriple(m_rowInsert);
  m_rowInsert.BindInt(kRowFragmentParameter, static_cast<std::int32_t>(m_nextFragment));
  if (legacy) {
    m_rowInsert.BindBlob(kRowHashOrDataParameter, data.data(), data.size());
  } else {
    m_rowInsert.BindBlob(kRowHashOrDataParameter, hash.data(), hash.size());
    m_rowInsert.BindInt(kRowLengthParameter, static_cast<std::int32_t>(length));
  }
  m_rowInsert.Step();
  m_rowInsert.Reset();
}

// Sees rows already inserted, not bytes waiting in the cutter. The ids are part of the text, so
// the statement is prepared anew on each call and not cached.
bool CBinWritePeerSQLite::Exists() {
  // The ids go into the text as the signed values the integer columns hold.
  std::string sql;
  VCM::Printf(sql,
              "SELECT [fragment] FROM %s WHERE [fileid]=%d AND [streamid]=%d AND "
              "[revision]=%d LIMIT 1",
              RowsName(m_table), static_cast<std::int32_t>(m_fileId),
              static_cast<std::int32_t>(m_streamId), static_cast<std::int32_t>(m_revision));
  CSQLiteStatement statement(m_database.GetClock());
  statement.Prepare(&m_table.GetTable(), Handle(), sql);
  Count(kStatGetEqualReads);
  Count(kStatGetEqualPrepares);
  return statement.Step();
}

// Fragments whose count falls to 0 keep their count row and bytes here.
void CBinWritePeerSQLite::DeleteRevision() {
  m_stopwatch.Restart();
  const std::string rows = RowsName(m_table);
  std::string sql;
  if (!m_table.IsLegacyLayout()) {
    // Each fragment loses one reference per row of the revision that names it: a piece that
    // repeats within the revision was counted once per row when it was written.
    const std::string frags = FragmentsName(m_table);
    // For rows naming A, A and B, A loses 2 references and B loses 1. The outer WHERE keeps the
    // update off fragments this revision does not name. The numbered parameters let one binding of
    // the triple serve both subqueries.
    VCM::Printf(sql,
                "UPDATE %s SET refs=refs-(SELECT COUNT(*) FROM %s WHERE %s.sha256=%s.sha256 "
                "AND %s.[fileid]=?1 AND %s.[streamid]=?2 AND %s.[revision]=?3) WHERE sha256 IN "
                "(SELECT sha256 FROM %s WHERE [fileid]=?1 AND [streamid]=?2 AND [revision]=?3)",
                frags, rows, rows, frags, rows, rows, rows, rows);
    // Must run before the rows are deleted, because it counts them.
    RunForTriple(StatementKind::FragmentRefsDecrement, sql);
  }
  RunForTriple(
      StatementKind::RevisionRowDelete,
      VCM::Printf(sql, "DELETE FROM %s WHERE [fileid]=? AND [streamid]=? AND [revision]=?", rows));
  Count(kStatDeletes);
  Count(kStatDeleteTime, Elapsed());
  m_deleted = true;
}

void CBinWritePeerSQLite::DeleteAllRevisions() {
  // A stopwatch of its own, because DeleteRevision restarts the member one.
  Platform::CStopwatch stopwatch(m_database.GetClock());
  std::string sql;
  VCM::Printf(sql, "SELECT revision FROM %s WHERE [fileid]=? AND [streamid]=?", RowsName(m_table));
  // The revisions are gathered before anything is deleted: a query does not reliably visit
  // rows that its own connection deletes while it runs. Each revision is visited once.
  std::vector<std::uint32_t> revisions;
  {
    CSQLiteStatement statement(m_database.GetClock());
    statement.Prepare(&m_table.GetTable(), Handle(), sql);
    Count(kStatDeletePrepares);
    statement.BindInt(1, static_cast<std::int32_t>(m_fileId));
    statement.BindInt(2, static_cast<std::int32_t>(m_streamId));
    while (statement.Step())
      revisions.push_back(
          statement.ColumnIsNull(0) ? 0 : static_cast<std::uint32_t>(statement.ColumnInt(0)));
  }
  // A revision comes back once per row, so 7, 7, 3 becomes 3, 7. Sorting has to come first, as
  // unique drops adjacent repeats only.
  std::sort(revisions.begin(), revisions.end());
  revisions.erase(std::unique(revisions.begin(), revisions.end()), revisions.end());
  for (const std::uint32_t revision : revisions) {
    // DeleteRevision binds this member, which afterwards stays at the last revision deleted.
    m_revision = revision;
    DeleteRevision();
  }
  Count(kStatDeletes);
  Count(kStatDeleteTime,
        static_cast<std::uint32_t>(std::max<std::int64_t>(0, stopwatch.ElapsedMilliseconds())));
  // Needed when no revision was found, since DeleteRevision then never ran to set it.
  m_deleted = true;
}

// The cache goes by kind, so a kind must stand for one SQL text per table. That text must take the
// triple as its parameters 1 to 3.
void CBinWritePeerSQLite::RunForTriple(StatementKind kind, const std::string& sql) {
  CSQLiteStatement statement(m_database.GetClock());
  if (AcquireCachedStatement(m_table, Handle(), statement, kind, [&sql] { return sql; }))
    Count(kStatDeletePrepares);
  BindTriple(statement);
  statement.Step();
  // A statement that failed is finalised with the local instead.
  ReturnCachedStatement(m_table, statement, kind);
}

void CBinWritePeerSQLite::Acquire(CSQLiteStatement& statement, StatementKind kind,
                                  const char* format, const std::string& name) {
  if (statement.IsPrepared()) return;
  const auto makeSql = [format, &name] {
    std::string sql;
    return VCM::Printf(sql, format, name);
  };
  if (AcquireCachedStatement(m_table, Handle(), statement, kind, makeSql))
    Count(kStatInsertPrepares);
}

// Ids above the signed range wrap as they do in the reader: 3000000000 is stored as -1294967296,
// and DeleteAllRevisions casts it back.
void CBinWritePeerSQLite::BindTriple(CSQLiteStatement& statement) {
  statement.BindInt(1, static_cast<std::int32_t>(m_fileId));
  statement.BindInt(2, static_cast<std::int32_t>(m_streamId));
  statement.BindInt(3, static_cast<std::int32_t>(m_revision));
}

// Looked up once and kept, so that the statements this writer prepares share one connection.
sqlite3* CBinWritePeerSQLite::Handle() {
  if (m_handle == nullptr) m_handle = m_database.GetHandle(m_transaction);
  return m_handle;
}

}  // namespace KORVAN::VDB
