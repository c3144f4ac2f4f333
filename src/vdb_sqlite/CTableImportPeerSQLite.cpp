/*
 * Rebuilds one dumped table in SQLite. The constructor drops the old table, creates the new one
 * and, for a record table, prepares the row insert; each row is then StartRow, the Bind calls and
 * InsertRow on that one statement. Catalogue rows, revision rows and fragments have statements of
 * their own, prepared when first needed and kept for the following rows. Each insert ends in
 * StepOnce, which leaves its statement reset for the next.
 */
#include "vdb_sqlite/CTableImportPeerSQLite.h"

#include <string_view>
#include <vector>

#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/DateTime.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

namespace {

// Both fragment inserts bind the hash with this length, since a hash column of another size counts
// as corrupt when read.
constexpr std::size_t kHashSize = VCM::CSHA256Hash::kDigestSize;

// Steps an INSERT once and resets it, also when the step throws, so that the next row starts
// from a statement ready to run.
void StepOnce(CSQLiteStatement& statement) {
  try {
    statement.Step();
  } catch (...) {
    statement.Reset();
    throw;
  }
  // SQLite's own reset leaves bound values in place, so a row should bind each of its parameters,
  // NULL ones through BindNull, or it may repeat a value of the row before.
  statement.Reset();
}

}  // namespace

CTableImportPeerSQLite::CTableImportPeerSQLite(CDatabaseSQLite& database,
                                               CTransaction* transaction,
                                               const std::string& tableName, bool binary,
                                               const CArray<TSchemaField>& fields,
                                               const CArray<TSchemaIndex>& indexes,
                                               bool usesAutoInc)
    : CTableImportPeerSQL(database.GetDialect(), database, transaction, tableName, binary, fields,
                          indexes, usesAutoInc),
      m_database(database),
      m_handle(nullptr),
      m_insert(database.GetClock()),
      m_catalogueInsert(database.GetClock()),
      m_fragmentRowInsert(database.GetClock()),
      m_fragmentInsert(database.GetClock()) {
  // The name comes from the dump: building a catalogue statement refuses any name outside
  // [A-Za-z0-9_$] before a statement is built from it or anything is changed.
  BuildSelectSchemaTable(GetTableName(), {});
  // Fetched only after the name has passed; the statements prepared later all use this handle, so
  // it must stay valid as long as this object is in use.
  m_handle = m_database.GetHandle(transaction);

  DropTableIfPresent(GetTableName());
  if (binary) {
    // Both tables must be gone before the binary table is opened, because the table peer creates
    // only what is missing: a table left behind would keep its rows, and one with five columns
    // would be taken for the legacy layout.
    DropTableIfPresent(GetTableName() + "_frags");
    OpenBinaryTable();
    // A binary table leaves m_insert unprepared, so StartRow, the Bind methods and InsertRow serve
    // record tables only.
    return;
  }

  std::vector<std::string> indexStatements;
  const std::string create = BuildCreateTableFromSchema(GetTableName(), Fields(), GetIndexes(),
                                                        usesAutoInc, indexStatements);
  Platform::IClock& clock = m_database.GetClock();
  ExecuteSQLite(m_handle, create, nullptr, clock);
  // The indexes exist before the first row, so a row that breaks a unique index fails at its own
  // insert and not in a later index build.
  for (const std::string& statement : indexStatements) {
    ExecuteSQLite(m_handle, statement, nullptr, clock);
  }
  // Comes last because SQLite compiles an INSERT against the existing table and would refuse it
  // before the CREATE has run.
  m_insert.Prepare(nullptr, m_handle, BuildImportInsert(GetTableName(), GetFields()));
}

CTableImportPeerSQLite::~CTableImportPeerSQLite() = default;

// The test comes first because DROP TABLE on a missing table is an error in SQLite. Dropping is
// transactional there, so rolling back the restore brings the old table back.
void CTableImportPeerSQLite::DropTableIfPresent(const std::string& name) {
  if (m_database.DoesTableExist(GetTransaction(), name)) {
    ExecuteSQLite(m_handle, "DROP TABLE " + QuoteName(name), nullptr, m_database.GetClock());
  }
}

// A null peer stays null through the cast, and callers must test for it. The cast itself is
// unchecked and relies on the peer having been made for an SQLite database.
CTablePeerSQLite* CTableImportPeerSQLite::SQLitePeer() const {
  return static_cast<CTablePeerSQLite*>(BinaryPeer());
}

// ---- catalogue ----------------------------------------------------------------------------

void CTableImportPeerSQLite::ExecuteCatalogue(const std::string& sql) {
  ExecuteSQLite(m_handle, sql, nullptr, m_database.GetClock());
}

void CTableImportPeerSQLite::InsertCatalogueRow(const std::string& sql,
                                                const std::vector<TCatalogueValue>& values) {
  // Consecutive rows with the same SQL share one prepared statement: three field rows followed by
  // two index rows cost two prepares, not five.
  if (!m_catalogueInsert.IsPrepared() || m_catalogueSql != sql) {
    m_catalogueInsert.Prepare(nullptr, m_handle, sql);
    // Noted only once Prepare has returned, so it does not name a text the statement failed to
    // take.
    m_catalogueSql = sql;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
    const int parameter = static_cast<int>(i + 1);
    if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
      m_catalogueInsert.BindInt64(parameter, *number);
    } else {
      m_catalogueInsert.BindText(parameter, std::get<std::string>(values[i]));
    }
  }
  StepOnce(m_catalogueInsert);
}

// ---- rows ---------------------------------------------------------------------------------

void CTableImportPeerSQLite::StartRow() {
  // InsertRow already resets after its step; this covers a statement still left stepped, on which
  // SQLite refuses new bindings.
  if (m_insert.IsStepped()) m_insert.Reset();
}

void CTableImportPeerSQLite::InsertRow() { StepOnce(m_insert); }

void CTableImportPeerSQLite::BindString(int parameter, std::string_view text) {
  m_insert.BindText(parameter, std::string(text));
}

void CTableImportPeerSQLite::BindBytes(int parameter, const std::uint8_t* data,
                                       std::size_t length) {
  // SQLite stores NULL for a null pointer but an empty blob for a non-null pointer with length 0,
  // so the pointer is dropped when there are no bytes.
  m_insert.BindBlob(parameter, length > 0 ? data : nullptr, length);
}

void CTableImportPeerSQLite::BindHash20(int parameter, const std::uint8_t* data) {
  // No length is passed in, so the caller must supply at least kHash20Size readable bytes.
  m_insert.BindBlob(parameter, data, kHash20Size);
}

void CTableImportPeerSQLite::BindTimestamp(int parameter, const wxDateTime& value) {
  m_insert.BindText(parameter, VCM::FormatISODateTimeUTC(value));
}

void CTableImportPeerSQLite::BindEncoded(int parameter, const VCM::CBuffer& buffer) {
  // The stored form keeps the empty header.
  m_insert.BindBlob(parameter, buffer.GetData(), static_cast<std::size_t>(buffer.GetLength()));
}

// ---- revision data ------------------------------------------------------------------------

void CTableImportPeerSQLite::AddRevisionRow(std::uint32_t fileId, std::uint32_t streamId,
                                            std::uint32_t revision, std::uint32_t fragment,
                                            const VCM::CSHA256Hash::Digest& hash,
                                            std::uint32_t length) {
  CTablePeerSQLite* peer = SQLitePeer();
  if (peer == nullptr) throw EDatabaseError(GetTableName(), SQLiteMessages::kBinaryTableNotOpen);
  if (!m_fragmentRowInsert.IsPrepared()) {
    // The values go in by position: fileid, streamid, revision, fragment, sha256, len. SQLite
    // refuses this at prepare time if the table does not have six columns.
    m_fragmentRowInsert.Prepare(&peer->GetTable(), m_handle,
                                "INSERT INTO " + QuoteName(peer->GetName()) +
                                    " VALUES (?,?,?,?,?,?)");
  }
  // The numbers keep their 32 bits but are stored signed: 0xFFFFFFFF becomes -1, and casting back
  // to unsigned restores it.
  m_fragmentRowInsert.BindInt(1, static_cast<std::int32_t>(fileId));
  m_fragmentRowInsert.BindInt(2, static_cast<std::int32_t>(streamId));
  m_fragmentRowInsert.BindInt(3, static_cast<std::int32_t>(revision));
  m_fragmentRowInsert.BindInt(4, static_cast<std::int32_t>(fragment));
  m_fragmentRowInsert.BindBlob(5, hash.data(), kHashSize);
  // All 32 bits: a full fragment holds 65536 bytes.
  m_fragmentRowInsert.BindInt64(6, length);
  StepOnce(m_fragmentRowInsert);
}

void CTableImportPeerSQLite::AddFragment(const VCM::CSHA256Hash::Digest& hash,
                                         const VCM::CByteBuffer& data, std::uint16_t type,
                                         std::int32_t referenceCount) {
  CTablePeerSQLite* peer = SQLitePeer();
  if (peer == nullptr) throw EDatabaseError(GetTableName(), SQLiteMessages::kBinaryTableNotOpen);
  if (!m_fragmentInsert.IsPrepared()) {
    // Prepared before the data is written, so a missing fragment table fails before the blob file
    // is touched.
    m_fragmentInsert.Prepare(&peer->GetTable(), m_handle,
                             "INSERT INTO " + QuoteName(peer->GetName() + "_frags") +
                                 " VALUES (?,?,?)");
  }
  // The data first: a fragment row never names a hash whose data is not stored.
  peer->GetFragmentStore().WriteFragment(GetTransaction(), hash.data(),
                                         {data.GetData(), data.GetLength()});
  // Must be the digest the data was just stored under, as it is the only link between this row and
  // the blob file.
  m_fragmentInsert.BindBlob(1, hash.data(), kHashSize);
  m_fragmentInsert.BindInt(2, type);
  m_fragmentInsert.BindInt(3, referenceCount);
  StepOnce(m_fragmentInsert);
}

}  // namespace KORVAN::VDB
