/*
 * Feeds one restored table into a back end through the virtual bind and execute calls that a
 * derived class implements. For rows, m_parameterCount ties the calls together: BeginRecord zeroes
 * it, the Put methods advance it through NextParameter, and EndRecord fills whatever lies beyond
 * it before running the INSERT. Encoded values pass through the shared m_scratch on their way to
 * BindEncoded. Revision data bypasses the INSERT and goes through the binary table object, so its
 * streams have to be created between OpenBinaryTable and WriteSchema.
 */
#include "vdb/CTableImportPeerSQL.h"

#include <cstring>
#include <utility>

#include "vcm/Assert.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/EBaseException.h"
#include "vcm/MessageHeader.h"
#include "vcm/TIntegration.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/RevisionStreamFactory.h"

namespace KORVAN::VDB {

namespace {

// The empty message header that leads an encoded value in the scratch buffer.
constexpr std::int32_t kHeaderSize = VCM::MessageHeader::kSize;

}  // namespace

// Only stores its arguments. Virtual calls made here would not reach the derived class, and no
// table is opened, so a back end has to call OpenBinaryTable itself. The database is held by
// reference and must outlive the peer.
CTableImportPeerSQL::CTableImportPeerSQL(SqlDialect dialect, CDatabase& database,
                                         CTransaction* transaction, std::string tableName,
                                         bool binary, const CArray<TSchemaField>& fields,
                                         const CArray<TSchemaIndex>& indexes, bool usesAutoInc)
    : CSQLGenerator(dialect),
      m_database(database),
      m_transaction(transaction),
      m_tableName(std::move(tableName)),
      m_binary(binary),
      m_fields(fields),
      m_indexes(indexes),
      m_usesAutoInc(usesAutoInc),
      m_scratch(std::make_unique<VCM::CBuffer>()) {}

// Defined here because the header only forward-declares CBinaryTable and CBuffer, and unique_ptr
// needs the complete types to delete them.
CTableImportPeerSQL::~CTableImportPeerSQL() = default;

// A failed Open discards the object again, so a non-null m_binaryTable always stands for an opened
// table.
bool CTableImportPeerSQL::OpenBinaryTable() {
  m_binaryTable = std::make_unique<CBinaryTable>(m_database);
  if (!m_binaryTable->Open(m_tableName, m_transaction)) m_binaryTable.reset();
  return m_binaryTable != nullptr;
}

// The peer belongs to the table object, so the pointer must not be kept past WriteSchema, which
// destroys that object.
CTablePeer* CTableImportPeerSQL::BinaryPeer() const {
  return m_binaryTable ? m_binaryTable->GetPeer() : nullptr;
}

// ---- schema -------------------------------------------------------------------------------

void CTableImportPeerSQL::WriteSchema() {
  if (m_binary) {
    m_binaryTable.reset();  // its catalogue row was written when it opened
    return;
  }
  WriteCatalogue();
}

// The deletes come first so that a table already listed under this name does not end up with two
// sets of rows. Field and index numbers are the zero-based positions in m_fields and m_indexes.
void CTableImportPeerSQL::WriteCatalogue() {
  const std::string schema = CatalogueSchema();
  ExecuteCatalogue(BuildDeleteSchemaTable(m_tableName, schema));
  ExecuteCatalogue(BuildDeleteSchemaFields(m_tableName, schema));
  ExecuteCatalogue(BuildDeleteSchemaIndexes(m_tableName, schema));

  InsertCatalogueRow(BuildInsertSchemaTable(schema),
                     {m_tableName, std::int64_t{0}, std::int64_t{m_usesAutoInc ? 1 : 0}});
  const std::string insertField = BuildInsertSchemaField(schema);
  for (std::int32_t field = 0; field < m_fields.GetCount(); ++field) {
    InsertCatalogueRow(insertField, {m_tableName, std::int64_t{field}, m_fields[field].Name,
                                     static_cast<std::int64_t>(m_fields[field].Type),
                                     std::int64_t{m_fields[field].Options}});
  }
  const std::string insertIndex = BuildInsertSchemaIndex(schema);
  for (std::int32_t index = 0; index < m_indexes.GetCount(); ++index) {
    const TSchemaIndex& entry = m_indexes[index];
    // The catalogue row has room for kMaxIndexFields key fields.
    if (entry.Fields.GetCount() > kMaxIndexFields) {
      // By now the deletes and the table, field and earlier index rows have been executed; only
      // rolling back the restore's transaction undoes them.
      throw EArrayIndexOutOfRange(entry.Fields.GetCount());
    }
    std::vector<TCatalogueValue> values{m_tableName, std::int64_t{index},
                                        std::int64_t{entry.Duplicates != 0 ? 1 : 0},
                                        std::int64_t{entry.Fields.GetCount()}};
    // The statement takes a fixed number of key columns, so unused ones are padded with 0. Since 0
    // is also a valid field number, readers must go by the count: keys 2 and 5 give count 2, then
    // 2, 5, 0 and so on.
    for (std::int32_t k = 0; k < kMaxIndexFields; ++k) {
      values.emplace_back(std::int64_t{k < entry.Fields.GetCount() ? entry.Fields[k] : 0});
    }
    InsertCatalogueRow(insertIndex, values);
  }
}

// ---- rows ---------------------------------------------------------------------------------

void CTableImportPeerSQL::BeginRecord() {
  StartRow();
  m_parameterCount = 0;
}

void CTableImportPeerSQL::CheckLength(std::string_view text, std::int32_t maximum) {
  // The maximum itself passes: for a String1, 255 bytes are accepted and 256 throw.
  if (text.size() <= static_cast<std::size_t>(maximum)) return;
  // Holds only because the check runs before NextParameter. After two Puts the count is 2, which
  // names m_fields[2], the field that parameter 3 would fill. A Put beyond the last field reports
  // an empty name.
  const std::int32_t field = m_parameterCount;  // the next field's number
  throw EStringFieldTooLong(m_tableName,
                            field < m_fields.GetCount() ? m_fields[field].Name : std::string(),
                            maximum, static_cast<std::int32_t>(text.size()));
}

void CTableImportPeerSQL::PutString1(std::string_view text) {
  CheckLength(text, kMaxString1Bytes);
  BindString(NextParameter(), text);
}

void CTableImportPeerSQL::PutString2(std::string_view text) {
  CheckLength(text, kMaxString2Bytes);
  BindString(NextParameter(), text);
}

void CTableImportPeerSQL::PutFilePath(const VCM::CFilePath& value) {
  BindString(NextParameter(), value.ToWindowsString());
}

void CTableImportPeerSQL::PutBinary(const VCM::CByteBuffer& value) {
  BindBytes(NextParameter(), value.GetData(), value.GetLength());
}

void CTableImportPeerSQL::PutHash20(std::span<const std::uint8_t, kHash20Size> value) {
  // No length is passed, as the span's type already fixes it at 20 bytes.
  BindHash20(NextParameter(), value.data());
}

void CTableImportPeerSQL::PutProperties(const VCM::CPropertyList& value) {
  BindBytes(NextParameter(), value.GetData(), static_cast<std::size_t>(value.GetLength()));
}

VCM::CBuffer& CTableImportPeerSQL::StartScratch() {
  std::uint8_t* bytes = m_scratch->Allocate(kHeaderSize);
  // The buffer is reused, and a back end that binds it whole would otherwise store stale header
  // bytes.
  std::memset(bytes, 0, kHeaderSize);
  return *m_scratch;
}

void CTableImportPeerSQL::PutUInt32Array(const CArray<std::uint32_t>& values) {
  StartScratch().WriteUInt32Array(values);
  BindEncoded(NextParameter(), *m_scratch);
}

void CTableImportPeerSQL::PutDirectoryData(VCM::CDirectoryData& value) {
  StartScratch().WriteDirectoryData(value);
  BindEncoded(NextParameter(), *m_scratch);
}

void CTableImportPeerSQL::PutDirectoryData2(VCM::CDirectoryData2& value) {
  StartScratch().WriteDirectoryData(value);
  BindEncoded(NextParameter(), *m_scratch);
}

void CTableImportPeerSQL::PutIntegrations(const CArray<VCM::TIntegration>& value) {
  StartScratch().WriteIntegrations(value);
  BindEncoded(NextParameter(), *m_scratch);
}

// Parameters count from 1, so with five fields and three Puts, 4 and 5 become NULL. Only trailing
// values can be left out this way; skipping a Put in the middle would shift the later values into
// the wrong columns.
void CTableImportPeerSQL::EndRecord() {
  // Values the dump did not give are NULL, never the previous row's.
  for (std::int32_t parameter = m_parameterCount + 1; parameter <= m_fields.GetCount();
       ++parameter) {
    BindNull(parameter);
  }
  // A refused row (a key already there, a NOT NULL column without a value) throws: the row is
  // not stored, and the restore counts it as skipped.
  InsertRow();
}

// ---- revision data ------------------------------------------------------------------------

VFH::CWriteStream* CTableImportPeerSQL::CreateRevisionStream(std::uint32_t fileId,
                                                             std::uint32_t streamId,
                                                             std::uint32_t revision) {
  CTablePeer* peer = BinaryPeer();
  // Reached when the table never opened or WriteSchema has already ended it, so callers must be
  // ready for a null stream.
  if (peer == nullptr) return nullptr;
  IRevisionStreamFactory* factory = GetRevisionStreamFactory();
  VCM_ASSERT(factory != nullptr);  // the restore installs it before it makes peers
  // Uses the same transaction the table was opened on, so the data can see a table created there.
  CBinWritePeer* writer = peer->CreateBinWritePeer(m_transaction, fileId, streamId, revision);
  if (writer == nullptr) return nullptr;
  return factory->OpenWriteStream(writer);
}

}  // namespace KORVAN::VDB
