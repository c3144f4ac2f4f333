#include "vdb_sqlite/CTableExportPeerSQLite.h"

#include <algorithm>
#include <utility>

#include "vcm/Assert.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/CRecordBuffer.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vcm/TIntegration.h"
#include "vdb/CBinaryTable.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/RevisionStreamFactory.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

namespace {

constexpr std::size_t kHashSize = VCM::CSHA256Hash::kDigestSize;
constexpr std::uint32_t kHash20Size = VCM::RecordField::kSha1Size;

// The 32-bit list of the record form: count, then the values.
void WriteUInt32List(VCM::CRecordBuffer& row, const CArray<std::uint32_t>& values) {
  row.WriteUInt32(static_cast<std::uint32_t>(values.GetCount()));
  for (const std::uint32_t value : values) row.WriteUInt32(value);
}

}  // namespace

CTableExportPeerSQLite::CTableExportPeerSQLite(CDatabaseSQLite& database, std::string tableName,
                                               bool binary, const CArray<TSchemaField>& fields,
                                               const CArray<std::uint16_t>& keyFields,
                                               bool usesAutoInc, std::uint32_t highestKey)
    : m_database(database),
      m_tableName(std::move(tableName)),
      m_binary(binary),
      m_fields(fields),
      m_keyFields(keyFields),
      m_usesAutoInc(usesAutoInc),
      m_highestKey(highestKey),
      m_rowQuery(database.GetClock()),
      m_fragmentRowQuery(database.GetClock()),
      m_fragmentQuery(database.GetClock()) {}

CTableExportPeerSQLite::~CTableExportPeerSQLite() = default;

// ---- record tables ------------------------------------------------------------------------

bool CTableExportPeerSQLite::GetNextRow(VCM::CRecordBuffer& row) {
  if (!m_rowQuery.IsPrepared()) {
    // GetAt: a table without key fields, or a key naming a missing field, is refused with
    // EArrayIndexOutOfRange before anything runs.
    std::string order = m_database.QuoteName(m_fields.GetAt(m_keyFields.GetAt(0)).Name);
    for (std::int32_t i = 1; i < m_keyFields.GetCount(); ++i) {
      order += "," + m_database.QuoteName(m_fields.GetAt(m_keyFields[i]).Name);
    }
    m_rowQuery.Prepare(nullptr, m_database.GetConnection(),
                       "SELECT * FROM " + m_database.QuoteName(m_tableName) + " ORDER BY " + order);
  }
  if (!m_rowQuery.Step()) return false;
  row.Allocate(0);
  row.SetReadPosition(0);
  for (std::int32_t field = 0; field < m_fields.GetCount(); ++field) AppendField(field, row);
  return true;
}

bool CTableExportPeerSQLite::LoadScratch(std::int32_t column) {
  if (m_rowQuery.ColumnIsNull(column)) return false;
  const std::span<const std::uint8_t> blob = m_rowQuery.ColumnBlob(column);
  std::uint8_t* bytes = m_scratch.Allocate(static_cast<std::int32_t>(blob.size()));
  std::copy(blob.begin(), blob.end(), bytes);
  return true;
}

void CTableExportPeerSQLite::AppendField(std::int32_t field, VCM::CRecordBuffer& row) {
  CSQLiteStatement& query = m_rowQuery;
  const int column = field;
  switch (m_fields[field].Type) {
    case FieldType::Bool:
    case FieldType::UInt8:
      row.WriteUInt8(static_cast<std::uint8_t>(query.ColumnInt(column)));
      break;
    case FieldType::UInt16: row.WriteUInt16(static_cast<std::uint16_t>(query.ColumnInt(column))); break;
    case FieldType::UInt32: row.WriteUInt32(static_cast<std::uint32_t>(query.ColumnInt(column))); break;
    case FieldType::String1: row.WriteString1(query.ColumnText(column)); break;
    case FieldType::String2: row.WriteString2(query.ColumnText(column)); break;
    case FieldType::String4: row.WriteString4(query.ColumnText(column)); break;
    case FieldType::UInt32Array: {
      CArray<std::uint32_t> values;
      if (LoadScratch(column)) m_scratch.ReadUInt32Array(values);
      WriteUInt32List(row, values);
      break;
    }
    case FieldType::Binary: {
      const std::span<const std::uint8_t> blob = query.ColumnBlob(column);
      VCM::CByteBuffer bytes;
      bytes.SetData(blob.data(), static_cast<std::uint32_t>(blob.size()));
      row.WriteByteBuffer(bytes);
      break;
    }
    case FieldType::SHA1:
    case FieldType::Identity: {
      const std::span<const std::uint8_t> blob = query.ColumnBlob(column);
      if (blob.size() != kHash20Size) {
        throw EDatabaseError(m_tableName, m_fields[field].Type == FieldType::SHA1
                                              ? SQLiteMessages::kInvalidSHA1Size
                                              : SQLiteMessages::kInvalidIdentitySize);
      }
      row.Append(blob.data(), kHash20Size);
      break;
    }
    case FieldType::Directory: {
      VCM::CDirectoryData directory;
      if (LoadScratch(column)) m_scratch.ReadDirectoryData(directory);
      row.WriteDirectoryData(directory);
      break;
    }
    case FieldType::Directory2: {
      VCM::CDirectoryData2 directory;
      if (LoadScratch(column)) m_scratch.ReadDirectoryData(directory);
      row.WriteDirectoryData(directory);
      break;
    }
    case FieldType::Timestamp: {
      wxDateTime date;
      VCM::SetInvalidDateTime(date);
      // A text that does not parse stays the invalid time.
      wxDateTime parsed;
      if (VCM::ParseISODateTime(query.ColumnText(column), true, parsed)) date = parsed;
      VCM::WriteDateTimeToRecord(date, row);
      break;
    }
    case FieldType::FilePath: {
      VCM::CFilePath path;
      path.SetPath(query.ColumnText(column));
      row.WriteFilePath(path);
      break;
    }
    case FieldType::Properties: {
      const std::span<const std::uint8_t> blob = query.ColumnBlob(column);
      VCM::CPropertyList properties;
      std::uint8_t* bytes = properties.Resize(static_cast<std::int32_t>(blob.size()));
      std::copy(blob.begin(), blob.end(), bytes);
      row.WritePropertyList(properties);
      break;
    }
    case FieldType::Integrations: {
      CArray<VCM::TIntegration> list;
      if (LoadScratch(column)) m_scratch.ReadIntegrations(list);
      row.WriteUInt32(static_cast<std::uint32_t>(list.GetCount()));
      for (const VCM::TIntegration& entry : list) {
        row.WriteUInt32(entry.Stream);
        row.WriteUInt32(entry.File);
        row.WriteUInt32(entry.BaseRevision);
        WriteUInt32List(row, entry.Revisions);
      }
      break;
    }
    default: break;  // 17, 18 and unknown codes carry no value
  }
}

// ---- binary tables ------------------------------------------------------------------------

CTablePeerSQLite* CTableExportPeerSQLite::BinaryPeer() {
  if (!m_binaryTableTried) {
    m_binaryTableTried = true;
    m_binaryTable = std::make_unique<CBinaryTable>(m_database);
    if (!m_binaryTable->Open(m_tableName)) m_binaryTable.reset();
  }
  return m_binaryTable ? static_cast<CTablePeerSQLite*>(m_binaryTable->GetPeer()) : nullptr;
}

bool CTableExportPeerSQLite::HasFragments() {
  CTablePeerSQLite* peer = BinaryPeer();
  return peer != nullptr && peer->HasFragments();
}

bool CTableExportPeerSQLite::GetNextRevision(std::uint32_t& fileId, std::uint32_t& streamId,
                                             std::uint32_t& revision, VFH::CReadStream*& stream) {
  stream = nullptr;
  CTablePeerSQLite* peer = BinaryPeer();
  // Without the binary table nothing can be read: the revision list ends.
  if (peer == nullptr) return false;
  if (!m_rowQuery.IsPrepared()) {
    m_rowQuery.Prepare(nullptr, m_database.GetConnection(),
                       "SELECT DISTINCT [fileid],[streamid],[revision] FROM " +
                           m_database.QuoteName(m_tableName) +
                           " ORDER BY [fileid],[streamid],[revision]");
  }
  if (!m_rowQuery.Step()) return false;
  fileId = static_cast<std::uint32_t>(m_rowQuery.ColumnInt(0));
  streamId = static_cast<std::uint32_t>(m_rowQuery.ColumnInt(1));
  revision = static_cast<std::uint32_t>(m_rowQuery.ColumnInt(2));
  IRevisionStreamFactory* factory = GetRevisionStreamFactory();
  VCM_ASSERT(factory != nullptr);  // the dump installs it before it asks for tables
  CBinReadPeer* reader = peer->CreateBinReadPeer(nullptr, fileId, streamId, revision);
  if (reader != nullptr) stream = factory->OpenReadStream(reader);
  return true;
}

void CTableExportPeerSQLite::ReadHash(CSQLiteStatement& statement, int column,
                                      VCM::CSHA256Hash::Digest& hash) {
  const std::span<const std::uint8_t> blob = statement.ColumnBlob(column);
  if (blob.size() != kHashSize) throw EDatabaseError(m_tableName, SQLiteMessages::kInvalidSHA256Size);
  std::copy(blob.begin(), blob.end(), hash.begin());
}

bool CTableExportPeerSQLite::GetNextFragmentRow(std::uint32_t& fileId, std::uint32_t& streamId,
                                                std::uint32_t& revision, std::uint32_t& fragment,
                                                VCM::CSHA256Hash::Digest& hash,
                                                std::uint32_t& length) {
  CTablePeerSQLite* peer = BinaryPeer();
  if (peer == nullptr) return false;
  if (!m_fragmentRowQuery.IsPrepared()) {
    m_fragmentRowQuery.Prepare(
        &peer->GetTable(), m_database.GetConnection(),
        "SELECT [fileid],[streamid],[revision],[fragment],[sha256],[len] FROM " +
            m_database.QuoteName(peer->GetName()) +
            " ORDER BY [fileid],[streamid],[revision],[fragment]");
  }
  if (!m_fragmentRowQuery.Step()) return false;
  fileId = static_cast<std::uint32_t>(m_fragmentRowQuery.ColumnInt(0));
  streamId = static_cast<std::uint32_t>(m_fragmentRowQuery.ColumnInt(1));
  revision = static_cast<std::uint32_t>(m_fragmentRowQuery.ColumnInt(2));
  fragment = static_cast<std::uint32_t>(m_fragmentRowQuery.ColumnInt(3));
  ReadHash(m_fragmentRowQuery, 4, hash);
  // All 32 bits: a full fragment holds 65536 bytes, one more than 16 bits carry.
  length = static_cast<std::uint32_t>(m_fragmentRowQuery.ColumnInt64(5));
  return true;
}

bool CTableExportPeerSQLite::GetNextFragment(VCM::CSHA256Hash::Digest& hash,
                                             VCM::CByteBuffer& data, std::uint16_t& type,
                                             std::int32_t& referenceCount) {
  CTablePeerSQLite* peer = BinaryPeer();
  if (peer == nullptr) return false;
  if (!m_fragmentQuery.IsPrepared()) {
    m_fragmentQuery.Prepare(&peer->GetTable(), m_database.GetConnection(),
                            "SELECT [sha256],[type],[refs] FROM " +
                                m_database.QuoteName(peer->GetName() + "_frags") +
                                " ORDER BY [sha256]");
  }
  if (!m_fragmentQuery.Step()) return false;
  ReadHash(m_fragmentQuery, 0, hash);
  type = static_cast<std::uint16_t>(m_fragmentQuery.ColumnInt(1));
  referenceCount = m_fragmentQuery.ColumnInt(2);
  peer->GetFragmentStore().ReadFragment(nullptr, hash.data(), data);
  return true;
}

}  // namespace KORVAN::VDB
