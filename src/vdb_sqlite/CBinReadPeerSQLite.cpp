#include "vdb_sqlite/CBinReadPeerSQLite.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vcm/CSHA256Hash.h"
#include "vcm/TextUtils.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb/RevisionFragments.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CFragmentStoreSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"
#include "vdb_sqlite/CachedStatements.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

namespace {

// Result columns of the fragment-layout query.
constexpr int kHashColumn = 0;
constexpr int kTypeColumn = 1;
constexpr int kFragmentColumn = 2;
constexpr int kRefsColumn = 3;
// ... and of the legacy-layout query.
constexpr int kDataColumn = 0;
// ... and of the rows-only query (hash in column 0, fragment in column 1).
constexpr int kRowsFragmentColumn = 1;

// The rows of the revision alone, for a reader that finds their fragments in a directory.
std::string BuildRowsQuery(const CTablePeerSQLite& table) {
  std::string sql;
  return VCM::Printf(sql,
                     "SELECT sha256,fragment FROM %s WHERE [fileid]=? AND [streamid]=? AND "
                     "[revision]=? ORDER BY [fragment]",
                     table.QuoteName(table.GetName()));
}

std::string BuildQuery(const CTablePeerSQLite& table) {
  const std::string rows = table.QuoteName(table.GetName());
  std::string sql;
  if (table.IsLegacyLayout())
    return VCM::Printf(sql,
                       "SELECT [data] FROM %s WHERE [fileid]=? AND [streamid]=? AND "
                       "[revision]=? ORDER BY [fragment]",
                       rows);
  // Every row of the revision comes, also one whose hash has no fragment (type and refs are
  // NULL then): an inner join would drop it, and a revision missing its last fragments would
  // read as shorter data without an error.
  const std::string frags = table.QuoteName(table.GetName() + "_frags");
  return VCM::Printf(sql,
                     "SELECT %s.sha256,%s.[type],fragment,refs FROM %s LEFT JOIN %s ON "
                     "%s.sha256=%s.sha256 WHERE [fileid]=? AND [streamid]=? AND [revision]=? "
                     "ORDER BY [fragment]",
                     rows, frags, rows, frags, frags, rows);
}

}  // namespace

CBinReadPeerSQLite::CBinReadPeerSQLite(CTablePeerSQLite& table, CTransaction* transaction,
                                       std::uint32_t fileId, std::uint32_t streamId,
                                       std::uint32_t revision)
    : CBinPeerContextSQLite(table, transaction, fileId, streamId, revision),
      m_statement(m_database.GetClock()) {
  // A read-only database's reader outside a transaction finds the fragments of the rows in the
  // store's directory, and looks up by hash only what that cannot tell.
  if (transaction == nullptr && !m_table.IsLegacyLayout()) {
    m_directory = m_table.GetFragmentStore().GetDirectory();
    // Of a database that no writer can change, the rows come from the table's row directory,
    // without a query.
    if (const CRevisionRowDirectory* rows = m_table.GetFragmentStore().GetRowDirectory()) {
      m_rows = rows->Find(m_fileId, m_streamId, m_revision);
      m_byRowDirectory = true;
      Count(kStatGetEqualReads);
      return;
    }
  }
  // A connection reads one state of the file from the first step of a statement until none of
  // its statements is stepping. A reader of a writable database outside a transaction may stay
  // between its rows for as long as its caller pleases (data sent to a client piece by piece,
  // across requests), so it reads on a handle of its own: on its context's handle it would hold
  // every other read of that context (of any client served on the thread) to the state it
  // began with, older than commits acknowledged since.
  const bool ownHandle =
      (transaction == nullptr || transaction->GetPeer() == nullptr) && !m_database.IsReadOnly();
  sqlite3* handle = ownHandle ? m_database.AcquireHandle(false) : m_database.GetHandle(transaction);
  if (ownHandle) m_ownHandle = handle;
  bool prepared = false;
  try {
    prepared = m_directory != nullptr
                   ? AcquireCachedStatement(m_table, handle, m_statement, QueryKind(),
                                            [this] { return BuildRowsQuery(m_table); })
                   : AcquireCachedStatement(m_table, handle, m_statement, QueryKind(),
                                            [this] { return BuildQuery(m_table); });
  } catch (...) {
    if (m_ownHandle != nullptr) m_database.ReleaseHandle(m_ownHandle, false);
    throw;
  }
  Count(prepared ? kStatGetEqualPrepares : kStatGetEqualReads);
  // Ids are stored as signed 32-bit integers, as every integer key column of the back end.
  m_statement.BindInt(1, static_cast<std::int32_t>(m_fileId));
  m_statement.BindInt(2, static_cast<std::int32_t>(m_streamId));
  m_statement.BindInt(3, static_cast<std::int32_t>(m_revision));
}

CBinReadPeerSQLite::~CBinReadPeerSQLite() {
  EndBlobReadHold();
  ReturnCachedStatement(m_table, m_statement, QueryKind());
  if (m_ownHandle != nullptr) m_database.ReleaseHandle(m_ownHandle, false);
}

StatementKind CBinReadPeerSQLite::QueryKind() const {
  return m_directory != nullptr ? StatementKind::RevisionRowsQuery : StatementKind::RevisionQuery;
}

bool CBinReadPeerSQLite::ExecuteQuery() {
  m_stopwatch.Restart();
  m_rowFetched = StepRow();
  Count(kStatGetEqualReads);
  if (m_rowFetched) Count(kStatGetEqualRows);
  Count(kStatGetEqualTime, Elapsed());
  return m_rowFetched;
}

std::uint32_t CBinReadPeerSQLite::Read(void* buffer, std::uint32_t maximum) {
  // An empty fragment delivers nothing; only the end of the rows ends the data.
  while (m_decodedOffset >= m_decoded.GetLength() && !AreRowsDone()) {
    m_stopwatch.Restart();
    if (!FetchRow()) {
      EmptyDecoded();
      break;
    }
    DecodeRow();
  }
  const std::uint32_t n = std::min(m_decoded.GetLength() - m_decodedOffset, maximum);
  if (n > 0) std::memcpy(buffer, m_decoded.GetData() + m_decodedOffset, n);
  m_decodedOffset += n;
  return n;
}

bool CBinReadPeerSQLite::GetChunk(const std::uint8_t*& data, std::uint32_t& length) {
  if (m_decodedOffset < m_decoded.GetLength()) {
    // What a Read left of the current fragment.
    data = m_decoded.GetData() + m_decodedOffset;
    length = m_decoded.GetLength() - m_decodedOffset;
    m_decodedOffset = m_decoded.GetLength();
    return true;
  }
  if (AreRowsDone()) return false;
  m_stopwatch.Restart();
  if (!FetchRow()) {
    EmptyDecoded();
    return false;
  }
  if (m_table.IsLegacyLayout() && !m_prepared) {
    // The row's own bytes, valid until the next fetch.
    const std::span<const std::uint8_t> row = m_statement.ColumnBlob(kDataColumn);
    m_rowFetched = false;
    data = row.data();
    length = static_cast<std::uint32_t>(row.size());
  } else {
    DecodeRow();
    data = m_decoded.GetData();
    length = m_decoded.GetLength();
    m_decodedOffset = length;
  }
  Count(kStatFilterRows);
  Count(kStatFilterTime, Elapsed());
  return true;
}

void CBinReadPeerSQLite::EndBlobReadHold() {
  if (m_blobReadHold) m_database.EndBlobReadHold(*m_blobReadHold);
  m_blobReadHold.reset();
}

void CBinReadPeerSQLite::Rewind() {
  // Read again from the first fragment, the file is held again, from there: the rows read again
  // may come from a newer state of the main file than the one the hold began after.
  EndBlobReadHold();
  m_blobReadHoldAsked = false;
  if (m_byRowDirectory) {
    m_rowsStepped = 0;
    m_rowsDone = false;
  } else {
    m_statement.Reset();
  }
  EmptyDecoded();
  m_expectedFragment = 0;
  m_rowFetched = false;
}

bool CBinReadPeerSQLite::FetchRow() {
  // A row not yet decoded: the first query's, or one whose decoding failed (it fails again
  // rather than being skipped).
  if (m_rowFetched) return true;
  if (!StepRow()) {
    // Every fragment is read: the blob file is not held while the caller uses the data.
    EndBlobReadHold();
    // A file read without locks that a writer opened meanwhile may have mixed its states into
    // the data: it is not handed out as whole. A context that defers the check (a revision read
    // hold) checks once for all the revisions it reads (CheckRevisionReads).
    if (m_database.IsReadOnly() && !m_database.AreReadChecksDeferred())
      m_database.CheckImmutableFiles();
    return false;
  }
  m_rowFetched = true;
  Count(kStatGetEqualRows);
  Count(kStatGetEqualTime, Elapsed());
  return true;
}

void CBinReadPeerSQLite::DecodeRow() {
  try {
    if (!m_table.IsLegacyLayout()) {
      DecodeFragmentRow();
    } else {
      const std::span<const std::uint8_t> row = m_statement.ColumnBlob(kDataColumn);
      const auto length = static_cast<std::uint32_t>(row.size());
      if (m_prepared)
        Uncompress(row.data(), length, m_decoded);
      else
        m_decoded.SetData(row.data(), length);
    }
  } catch (...) {
    // Bytes that failed their checks are never delivered.
    EmptyDecoded();
    throw;
  }
  m_decodedOffset = 0;
  m_rowFetched = false;
}

bool CBinReadPeerSQLite::StepRow() {
  if (!m_byRowDirectory) return m_statement.Step();
  if (m_rowsStepped == m_rows.size()) {
    m_rowsDone = true;
    return false;
  }
  ++m_rowsStepped;
  return true;
}

bool CBinReadPeerSQLite::AreRowsDone() const {
  return m_byRowDirectory ? m_rowsDone : m_statement.IsDone();
}

void CBinReadPeerSQLite::DecodeFragmentRow() {
  VCM::CSHA256Hash::Digest hash;
  std::int64_t fragment = 0;
  // The row directory's row names where its fragment lies, when the fragment directory knew.
  const CRevisionRowDirectory::TRow* row = nullptr;
  if (m_byRowDirectory) {
    row = &m_rows[m_rowsStepped - 1];
    std::copy(std::begin(row->Sha256), std::end(row->Sha256), hash.begin());
    fragment = row->Fragment;
  } else {
    const std::span<const std::uint8_t> column = m_statement.ColumnBlob(kHashColumn);
    if (column.size() != VCM::CSHA256Hash::kDigestSize) Fail(SQLiteMessages::kInvalidSHA256Size);
    std::copy(column.begin(), column.end(), hash.begin());
    fragment =
        m_statement.ColumnInt64(m_directory != nullptr ? kRowsFragmentColumn : kFragmentColumn);
  }
  if (fragment != m_expectedFragment) Fail(SQLiteMessages::kFragmentPossiblyMissing);

  CFragmentStoreSQLite& store = m_table.GetFragmentStore();
  // The stored type and count: from the joined row, or from the directory (which knows only
  // hashes it counted with references), or else from the count table by hash.
  std::optional<CFragmentDirectory::TPlace> place;
  std::optional<CFragmentStoreSQLite::TFragmentCount> count;
  if (m_directory == nullptr) {
    if (!m_statement.ColumnIsNull(kTypeColumn))
      count = CFragmentStoreSQLite::TFragmentCount{m_statement.ColumnInt(kTypeColumn),
                                                   m_statement.ColumnInt64(kRefsColumn)};
  } else if ((place = row != nullptr ? row->GetPlace() : m_directory->Find(hash.data()))) {
    count = CFragmentStoreSQLite::TFragmentCount{place->Type, 1};
  } else {
    count = store.ReadFragmentCount(m_transaction, hash.data());
  }
  // A row naming a hash without a fragment: neither the stored type nor the bytes are known.
  if (!count) Fail(SQLiteMessages::kDataFragmentMissing);
  // A fragment without references may be collected at any moment: its bytes cannot be trusted
  // to be there. A negative count is as wrong as 0.
  if (count->Refs <= 0) {
    std::string message;
    Fail(VCM::Printf(message, SQLiteMessages::kZeroRefFragment,
                     VCM::ToHexString(hash.data(), hash.size())));
  }
  const std::int32_t type = count->Type;
  RevisionFragments::CheckType(m_table.GetName(), type);
  // The blob file is held from the first fragment until the reader goes, rather than read in a
  // transaction of each fragment's own: the fragments come from one state of the file, which
  // began after the rows that name them were read.
  if (!m_blobReadHoldAsked) {
    m_blobReadHoldAsked = true;
    m_blobReadHold = m_database.BeginBlobReadHold(m_transaction);
  }
  // Decoded straight from the stored bytes, without a copy of them first; by the row the
  // directory names when that row still holds the hash, else by the hash.
  const auto decode = [this, type, &hash](std::span<const std::uint8_t> stored) {
    RevisionFragments::Decode(m_table.GetName(), type, stored, hash, m_decoded);
  };
  // The context's hold is read only while it is this reader's own: a reader that goes on on
  // another thread, or one whose context was held already by another reader since an older
  // state, reads the file as it is rather than a state older than its rows.
  const bool throughHold = m_blobReadHold && *m_blobReadHold == GetOwnerThreadId();
  if (!place ||
      !store.ReadFragmentAt(m_transaction, place->Row, hash.data(), decode, throughHold))
    store.ReadFragment(m_transaction, hash.data(), decode, throughHold);
  m_expectedFragment = fragment + 1;
}

void CBinReadPeerSQLite::Uncompress(const std::uint8_t* data, std::uint32_t length,
                                    VCM::CByteBuffer& into) const {
  RevisionFragments::Uncompress(m_table.GetName(), {data, length}, into);
}

void CBinReadPeerSQLite::EmptyDecoded() {
  // Setting the length to 0 frees a block of kKeepBufferLimit or more, keeps smaller ones.
  static_assert(kKeepBufferLimit == 256 * 1024);
  m_decoded.SetLength(0);
  m_decodedOffset = 0;
}

}  // namespace KORVAN::VDB
