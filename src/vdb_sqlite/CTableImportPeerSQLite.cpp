#include "vdb_sqlite/CTableImportPeerSQLite.h"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "vcm/Assert.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/DateTime.h"
#include "vcm/MessageHeader.h"
#include "vcm/TIntegration.h"
#include "vdb/CBinaryTable.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/RevisionStreamFactory.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

namespace {

// The empty message header that leads the blobs of lists and listings.
constexpr std::int32_t kBlobHeaderSize = VCM::MessageHeader::kSize;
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
  statement.Reset();
}

}  // namespace

CTableImportPeerSQLite::CTableImportPeerSQLite(CDatabaseSQLite& database,
                                               CTransaction* transaction,
                                               const std::string& tableName, bool binary,
                                               const CArray<TSchemaField>& fields,
                                               const CArray<TSchemaIndex>& indexes,
                                               bool usesAutoInc)
    : CSQLGenerator(database.GetDialect()),
      m_database(database),
      m_transaction(transaction),
      m_handle(nullptr),
      m_tableName(tableName),
      m_binary(binary),
      m_fields(fields),
      m_indexes(indexes),
      m_usesAutoInc(usesAutoInc),
      m_insert(database.GetClock()),
      m_fragmentRowInsert(database.GetClock()),
      m_fragmentInsert(database.GetClock()) {
  // The name comes from the dump: building a catalogue statement refuses any name outside
  // [A-Za-z0-9_$] before a statement is built from it or anything is changed.
  BuildSelectSchemaTable(m_tableName, {});
  m_handle = m_database.GetHandle(m_transaction);

  DropTableIfPresent(m_tableName);
  if (m_binary) {
    DropTableIfPresent(m_tableName + "_frags");
    m_binaryTable = std::make_unique<CBinaryTable>(m_database);
    if (!m_binaryTable->Open(m_tableName, m_transaction)) m_binaryTable.reset();
    return;
  }

  std::vector<std::string> indexStatements;
  const std::string create = BuildCreateTableFromSchema(m_tableName, m_fields, m_indexes,
                                                        m_usesAutoInc, indexStatements);
  Platform::IClock& clock = m_database.GetClock();
  ExecuteSQLite(m_handle, create, nullptr, clock);
  for (const std::string& statement : indexStatements) {
    ExecuteSQLite(m_handle, statement, nullptr, clock);
  }
  m_insert.Prepare(nullptr, m_handle, BuildImportInsert(m_tableName, m_fields));
}

CTableImportPeerSQLite::~CTableImportPeerSQLite() = default;

void CTableImportPeerSQLite::DropTableIfPresent(const std::string& name) {
  if (m_database.DoesTableExist(m_transaction, name)) {
    ExecuteSQLite(m_handle, "DROP TABLE " + QuoteName(name), nullptr, m_database.GetClock());
  }
}

CTablePeerSQLite* CTableImportPeerSQLite::BinaryPeer() const {
  return m_binaryTable ? static_cast<CTablePeerSQLite*>(m_binaryTable->GetPeer()) : nullptr;
}

// ---- schema -------------------------------------------------------------------------------

void CTableImportPeerSQLite::WriteSchema() {
  if (m_binary) {
    m_binaryTable.reset();  // its catalogue row was written when it opened
    return;
  }
  WriteCatalogue();
}

void CTableImportPeerSQLite::WriteCatalogue() {
  Platform::IClock& clock = m_database.GetClock();
  ExecuteSQLite(m_handle, BuildDeleteSchemaTable(m_tableName, {}), nullptr, clock);
  ExecuteSQLite(m_handle, BuildDeleteSchemaFields(m_tableName, {}), nullptr, clock);
  ExecuteSQLite(m_handle, BuildDeleteSchemaIndexes(m_tableName, {}), nullptr, clock);

  CSQLiteStatement insert(clock);
  insert.Prepare(nullptr, m_handle, BuildInsertSchemaTable({}));
  insert.BindText(1, m_tableName);
  insert.BindInt(2, 0);
  insert.BindInt(3, m_usesAutoInc ? 1 : 0);
  insert.Step();

  insert.Prepare(nullptr, m_handle, BuildInsertSchemaField({}));
  for (std::int32_t field = 0; field < m_fields.GetCount(); ++field) {
    insert.Reset();
    insert.BindText(1, m_tableName);
    insert.BindInt(2, field);
    insert.BindText(3, m_fields[field].Name);
    insert.BindInt(4, static_cast<std::int32_t>(m_fields[field].Type));
    insert.BindInt64(5, m_fields[field].Options);
    insert.Step();
  }

  insert.Prepare(nullptr, m_handle, BuildInsertSchemaIndex({}));
  for (std::int32_t index = 0; index < m_indexes.GetCount(); ++index) {
    const TSchemaIndex& entry = m_indexes[index];
    // The catalogue row has room for kMaxIndexFields key fields.
    if (entry.Fields.GetCount() > kMaxIndexFields) {
      throw EArrayIndexOutOfRange(entry.Fields.GetCount());
    }
    insert.Reset();
    insert.BindText(1, m_tableName);
    insert.BindInt(2, index);
    insert.BindInt(3, entry.Duplicates != 0 ? 1 : 0);
    insert.BindInt(4, entry.Fields.GetCount());
    for (std::int32_t k = 0; k < kMaxIndexFields; ++k) {
      insert.BindInt(5 + k, k < entry.Fields.GetCount() ? entry.Fields[k] : 0);
    }
    insert.Step();
  }
}

// ---- rows ---------------------------------------------------------------------------------

void CTableImportPeerSQLite::BeginRecord() {
  if (m_insert.IsStepped()) m_insert.Reset();
  m_parameterCount = 0;
}

void CTableImportPeerSQLite::BindText(std::string_view text) {
  m_insert.BindText(NextParameter(), std::string(text));
}

void CTableImportPeerSQLite::CheckLength(std::string_view text, std::int32_t maximum) {
  if (text.size() <= static_cast<std::size_t>(maximum)) return;
  const std::int32_t field = m_parameterCount;  // the next field's number
  throw EStringFieldTooLong(m_tableName,
                            field < m_fields.GetCount() ? m_fields[field].Name : std::string(),
                            maximum, static_cast<std::int32_t>(text.size()));
}

void CTableImportPeerSQLite::PutString1(std::string_view text) {
  CheckLength(text, kMaxString1Bytes);
  BindText(text);
}

void CTableImportPeerSQLite::PutString2(std::string_view text) {
  CheckLength(text, kMaxString2Bytes);
  BindText(text);
}

void CTableImportPeerSQLite::PutString4(std::string_view text) { BindText(text); }

void CTableImportPeerSQLite::PutTimestamp(const wxDateTime& value) {
  BindText(VCM::FormatISODateTimeUTC(value));
}

void CTableImportPeerSQLite::PutFilePath(const VCM::CFilePath& value) {
  BindText(value.ToWindowsString());
}

void CTableImportPeerSQLite::PutBinary(const VCM::CByteBuffer& value) {
  m_insert.BindBlob(NextParameter(), value.GetLength() > 0 ? value.GetData() : nullptr,
                    value.GetLength());
}

void CTableImportPeerSQLite::PutHash20(std::span<const std::uint8_t, kHash20Size> value) {
  m_insert.BindBlob(NextParameter(), value.data(), value.size());
}

VCM::CBuffer& CTableImportPeerSQLite::StartScratch() {
  std::uint8_t* bytes = m_scratch.Allocate(kBlobHeaderSize);
  std::memset(bytes, 0, kBlobHeaderSize);
  return m_scratch;
}

void CTableImportPeerSQLite::BindScratch() {
  m_insert.BindBlob(NextParameter(), m_scratch.GetData(),
                    static_cast<std::size_t>(m_scratch.GetLength()));
}

void CTableImportPeerSQLite::PutUInt32Array(const CArray<std::uint32_t>& values) {
  StartScratch().WriteUInt32Array(values);
  BindScratch();
}

void CTableImportPeerSQLite::PutDirectoryData(VCM::CDirectoryData& value) {
  StartScratch().WriteDirectoryData(value);
  BindScratch();
}

void CTableImportPeerSQLite::PutDirectoryData2(VCM::CDirectoryData2& value) {
  StartScratch().WriteDirectoryData(value);
  BindScratch();
}

void CTableImportPeerSQLite::PutProperties(const VCM::CPropertyList& value) {
  m_insert.BindBlob(NextParameter(), value.GetLength() > 0 ? value.GetData() : nullptr,
                    static_cast<std::size_t>(value.GetLength()));
}

void CTableImportPeerSQLite::PutIntegrations(const CArray<VCM::TIntegration>& value) {
  StartScratch().WriteIntegrations(value);
  BindScratch();
}

void CTableImportPeerSQLite::EndRecord() {
  // Values the dump did not give are NULL, never the previous row's.
  for (std::int32_t parameter = m_parameterCount + 1; parameter <= m_fields.GetCount();
       ++parameter) {
    m_insert.BindNull(parameter);
  }
  // A refused row (a key already there, a NOT NULL column without a value) throws: the row is
  // not stored, and the restore counts it as skipped.
  StepOnce(m_insert);
}

// ---- revision data ------------------------------------------------------------------------

VFH::CWriteStream* CTableImportPeerSQLite::CreateRevisionStream(std::uint32_t fileId,
                                                                std::uint32_t streamId,
                                                                std::uint32_t revision) {
  CTablePeerSQLite* peer = BinaryPeer();
  if (peer == nullptr) return nullptr;
  IRevisionStreamFactory* factory = GetRevisionStreamFactory();
  VCM_ASSERT(factory != nullptr);  // the restore installs it before it makes peers
  CBinWritePeer* writer = peer->CreateBinWritePeer(m_transaction, fileId, streamId, revision);
  if (writer == nullptr) return nullptr;
  return factory->OpenWriteStream(writer);
}

void CTableImportPeerSQLite::AddRevisionRow(std::uint32_t fileId, std::uint32_t streamId,
                                            std::uint32_t revision, std::uint32_t fragment,
                                            const VCM::CSHA256Hash::Digest& hash,
                                            std::uint32_t length) {
  CTablePeerSQLite* peer = BinaryPeer();
  if (peer == nullptr) throw EDatabaseError(m_tableName, SQLiteMessages::kBinaryTableNotOpen);
  if (!m_fragmentRowInsert.IsPrepared()) {
    m_fragmentRowInsert.Prepare(&peer->GetTable(), m_handle,
                                "INSERT INTO " + QuoteName(peer->GetName()) +
                                    " VALUES (?,?,?,?,?,?)");
  }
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
  CTablePeerSQLite* peer = BinaryPeer();
  if (peer == nullptr) throw EDatabaseError(m_tableName, SQLiteMessages::kBinaryTableNotOpen);
  if (!m_fragmentInsert.IsPrepared()) {
    m_fragmentInsert.Prepare(&peer->GetTable(), m_handle,
                             "INSERT INTO " + QuoteName(peer->GetName() + "_frags") +
                                 " VALUES (?,?,?)");
  }
  // The data first: a fragment row never names a hash whose data is not stored.
  peer->GetFragmentStore().WriteFragment(m_transaction, hash.data(),
                                         {data.GetData(), data.GetLength()});
  m_fragmentInsert.BindBlob(1, hash.data(), kHashSize);
  m_fragmentInsert.BindInt(2, type);
  m_fragmentInsert.BindInt(3, referenceCount);
  StepOnce(m_fragmentInsert);
}

}  // namespace KORVAN::VDB
