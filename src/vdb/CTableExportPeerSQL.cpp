/*
 * Reads a table through SQL and turns its columns into the back-end-neutral form of a dump. Each
 * GetNext call prepares its statement on first use, then fetches one row and converts it, so the
 * position lives in the statement between calls. Record tables go through AppendField field by
 * field. Revision tables also need a CBinaryTable opened beside the statement, whose peer supplies
 * the read streams and tells whether fragments are used. Values whose size does not fit their type
 * end the export with an EDatabaseError.
 */
#include "vdb/CTableExportPeerSQL.h"

#include <algorithm>
#include <utility>

#include "vcm/Assert.h"
#include "vcm/CBuffer.h"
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
#include "vdb/CSQLGenerator.h"
#include "vdb/CTablePeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/RevisionStreamFactory.h"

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

// The two names have different uses: tableName opens the binary table and appears in errors, while
// queryName stands in the FROM clause. Each entry of keyFields is a zero-based position in fields.
CTableExportPeerSQL::CTableExportPeerSQL(CDatabase& database, const CSQLGenerator& names,
                                         std::string tableName, std::string queryName,
                                         [[maybe_unused]] bool binary,
                                         const CArray<TSchemaField>& fields,
                                         const CArray<std::uint16_t>& keyFields, bool usesAutoInc,
                                         std::uint32_t highestKey, const TSizeMessages& messages)
    : m_database(database),
      m_names(names),
      m_tableName(std::move(tableName)),
      m_queryName(std::move(queryName)),
      m_fields(fields),
      m_keyFields(keyFields),
      m_usesAutoInc(usesAutoInc),
      m_highestKey(highestKey),
      m_messages(messages),
      m_scratch(std::make_unique<VCM::CBuffer>()) {}

CTableExportPeerSQL::~CTableExportPeerSQL() = default;

std::string CTableExportPeerSQL::Quote(const std::string& name) const {
  return m_names.QuoteName(name);
}

// ---- record tables ------------------------------------------------------------------------

std::string CTableExportPeerSQL::BuildRowQuery() const {
  // GetAt: a table without key fields, or a key naming a missing field, is refused with
  // EArrayIndexOutOfRange before anything runs.
  std::string order = Quote(m_fields.GetAt(m_keyFields.GetAt(0)).Name);
  // The remaining key fields follow in key order, not in field order. With fields A, B, C and key
  // positions 2, 0 the rows are ordered by C, then A.
  for (std::int32_t i = 1; i < m_keyFields.GetCount(); ++i) {
    order += "," + Quote(m_fields.GetAt(m_keyFields[i]).Name);
  }
  // The columns arrive in the table's own order, and AppendField uses the field number as column
  // number, so m_fields must list the fields in that same order.
  return "SELECT * FROM " + Quote(m_queryName) + " ORDER BY " + order;
}

bool CTableExportPeerSQL::GetNextRow(VCM::CRecordBuffer& row) {
  if (!IsPrepared(Query::Rows)) Prepare(Query::Rows, nullptr, BuildRowQuery());
  if (!Fetch(Query::Rows)) return false;
  // AppendField only adds to the row, so the caller's buffer is reset first and can be reused for
  // each row.
  row.Allocate(0);
  row.SetReadPosition(0);
  for (std::int32_t field = 0; field < m_fields.GetCount(); ++field) AppendField(field, row);
  return true;
}

// Writes one column of the current row in the record form of its field type. The calls must run in
// field-list order, because the values carry no field number.
void CTableExportPeerSQL::AppendField(std::int32_t field, VCM::CRecordBuffer& row) {
  const Query query = Query::Rows;
  const int column = field;
  VCM::CBuffer& scratch = *m_scratch;
  const FieldType type = m_fields[field].Type;
  switch (type) {
    case FieldType::Bool:
    case FieldType::UInt8:
      row.WriteUInt8(static_cast<std::uint8_t>(ColumnInt(query, column)));
      break;
    case FieldType::UInt16:
      row.WriteUInt16(static_cast<std::uint16_t>(ColumnInt(query, column)));
      break;
    case FieldType::UInt32:
      // The cast restores the unsigned value from a signed column: a stored -1 becomes 4294967295.
      row.WriteUInt32(static_cast<std::uint32_t>(ColumnInt(query, column)));
      break;
    case FieldType::String1: row.WriteString1(ColumnText(query, column)); break;
    case FieldType::String2: row.WriteString2(ColumnText(query, column)); break;
    case FieldType::String4: row.WriteString4(ColumnText(query, column)); break;
    case FieldType::UInt32Array: {
      CArray<std::uint32_t> values;
      // When nothing is loaded the list stays empty and a count of 0 is written, so the field
      // still takes its place in the record. A list of 7 and 9 is written as 2, 7, 9.
      if (LoadEncoded(column, scratch)) scratch.ReadUInt32Array(values);
      WriteUInt32List(row, values);
      break;
    }
    case FieldType::Binary: {
      std::span<const std::uint8_t> bytes;
      // The result is not tested: bytes starts empty, and an empty span gives an empty buffer.
      ColumnBytes(query, column, bytes);
      VCM::CByteBuffer buffer;
      buffer.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
      row.WriteByteBuffer(buffer);
      break;
    }
    case FieldType::SHA1:
    case FieldType::Identity: {
      std::span<const std::uint8_t> bytes;
      const bool present = ColumnBytes(query, column, bytes);
      // Only a SHA1 column may be null, and only where NullHashReadsZero allows it; it is then
      // written as zero bytes of full length. An Identity column without a value goes on to the
      // size check.
      if (!present && type == FieldType::SHA1 && NullHashReadsZero()) {
        const std::uint8_t zero[kHash20Size] = {};
        row.Append(zero, kHash20Size);
        break;
      }
      // The hash is appended without a length in front, so a value of another size would shift
      // every field behind it. The error text names the type that failed.
      if (bytes.size() != kHash20Size) {
        throw EDatabaseError(m_tableName,
                             type == FieldType::SHA1 ? m_messages.Sha1 : m_messages.Identity);
      }
      row.Append(bytes.data(), kHash20Size);
      break;
    }
    case FieldType::Directory: {
      VCM::CDirectoryData directory;
      if (LoadEncoded(column, scratch)) scratch.ReadDirectoryData(directory);
      row.WriteDirectoryData(directory);
      break;
    }
    case FieldType::Directory2: {
      VCM::CDirectoryData2 directory;
      if (LoadEncoded(column, scratch)) scratch.ReadDirectoryData(directory);
      row.WriteDirectoryData(directory);
      break;
    }
    case FieldType::Timestamp: VCM::WriteDateTimeToRecord(ColumnTimestamp(column), row); break;
    case FieldType::FilePath: {
      VCM::CFilePath path;
      path.SetPath(ColumnText(query, column));
      row.WriteFilePath(path);
      break;
    }
    case FieldType::Properties: {
      std::span<const std::uint8_t> bytes;
      ColumnBytes(query, column, bytes);
      VCM::CPropertyList properties;
      // Resize makes room for the stored bytes and returns where to put them; the property list is
      // taken over as it is, without being decoded.
      std::uint8_t* target = properties.Resize(static_cast<std::int32_t>(bytes.size()));
      std::copy(bytes.begin(), bytes.end(), target);
      row.WritePropertyList(properties);
      break;
    }
    case FieldType::Integrations: {
      CArray<VCM::TIntegration> list;
      if (LoadEncoded(column, scratch)) scratch.ReadIntegrations(list);
      // The list is flattened: the count, then for each entry three numbers and its revisions. One
      // entry with stream 5, file 8, base revision 2 and revisions 3 and 4 is written as 1, 5, 8,
      // 2, 2, 3, 4.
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

CTablePeer* CTableExportPeerSQL::BinaryPeer() {
  if (!m_binaryTableTried) {
    // Set before the attempt, so the table is opened at most once per export. A failed open is
    // remembered as a null table, and later calls answer null without asking the database again.
    m_binaryTableTried = true;
    m_binaryTable = std::make_unique<CBinaryTable>(m_database);
    if (!m_binaryTable->Open(m_tableName)) m_binaryTable.reset();
  }
  return m_binaryTable ? m_binaryTable->GetPeer() : nullptr;
}

bool CTableExportPeerSQL::HasFragments() {
  CTablePeer* peer = BinaryPeer();
  // A binary table that did not open counts as having no fragments.
  return peer != nullptr && peer->HasFragments();
}

bool CTableExportPeerSQL::GetNextRevision(std::uint32_t& fileId, std::uint32_t& streamId,
                                          std::uint32_t& revision, VFH::CReadStream*& stream) {
  // Cleared first, so the caller never sees an old pointer when the call answers false.
  stream = nullptr;
  CTablePeer* peer = BinaryPeer();
  // Without the binary table nothing can be read: the revision list ends.
  if (peer == nullptr) return false;
  // This shares the Rows statement with GetNextRow. Whichever runs first fixes the query, so one
  // object must serve either record rows or revisions, not both.
  if (!IsPrepared(Query::Rows)) {
    const std::string key = Quote("fileid") + "," + Quote("streamid") + "," + Quote("revision");
    // DISTINCT reports a revision once even when it is stored as several rows.
    Prepare(Query::Rows, nullptr,
            "SELECT DISTINCT " + key + " FROM " + Quote(m_queryName) + " ORDER BY " + key);
  }
  if (!Fetch(Query::Rows)) return false;
  fileId = static_cast<std::uint32_t>(ColumnInt(Query::Rows, 0));
  streamId = static_cast<std::uint32_t>(ColumnInt(Query::Rows, 1));
  revision = static_cast<std::uint32_t>(ColumnInt(Query::Rows, 2));
  IRevisionStreamFactory* factory = GetRevisionStreamFactory();
  VCM_ASSERT(factory != nullptr);  // the dump installs it before it asks for tables
  CBinReadPeer* reader = peer->CreateBinReadPeer(nullptr, fileId, streamId, revision);
  // The revision is reported even when the peer gives no reader; stream is then null while the
  // result is true.
  if (reader != nullptr) stream = factory->OpenReadStream(reader);
  return true;
}

void CTableExportPeerSQL::ReadHash(Query query, int column, VCM::CSHA256Hash::Digest& hash) {
  std::span<const std::uint8_t> bytes;
  ColumnBytes(query, column, bytes);
  // The digest has a fixed size, so the length is checked before copying; a longer value would
  // write past its end.
  if (bytes.size() != kHashSize) throw EDatabaseError(m_tableName, m_messages.Sha256);
  std::copy(bytes.begin(), bytes.end(), hash.begin());
}

bool CTableExportPeerSQL::GetNextFragmentRow(std::uint32_t& fileId, std::uint32_t& streamId,
                                             std::uint32_t& revision, std::uint32_t& fragment,
                                             VCM::CSHA256Hash::Digest& hash,
                                             std::uint32_t& length) {
  CTablePeer* peer = BinaryPeer();
  if (peer == nullptr) return false;
  // Fragment rows have a statement of their own, so reading them does not disturb the position in
  // Rows.
  if (!IsPrepared(Query::FragmentRows)) {
    const std::string key = Quote("fileid") + "," + Quote("streamid") + "," + Quote("revision") +
                            "," + Quote("fragment");
    // This query names the table as the opened peer does, not by m_queryName. The column numbers
    // read below follow this select list: the four keys are 0 to 3, the hash 4 and the length 5.
    Prepare(Query::FragmentRows, &peer->GetTable(),
            "SELECT " + key + "," + Quote("sha256") + "," + Quote("len") + " FROM " +
                Quote(peer->GetName()) + " ORDER BY " + key);
  }
  // After the last row the output arguments keep their earlier values, so only the result tells
  // the end.
  if (!Fetch(Query::FragmentRows)) return false;
  fileId = static_cast<std::uint32_t>(ColumnInt(Query::FragmentRows, 0));
  streamId = static_cast<std::uint32_t>(ColumnInt(Query::FragmentRows, 1));
  revision = static_cast<std::uint32_t>(ColumnInt(Query::FragmentRows, 2));
  fragment = static_cast<std::uint32_t>(ColumnInt(Query::FragmentRows, 3));
  ReadHash(Query::FragmentRows, 4, hash);
  length = static_cast<std::uint32_t>(ColumnInt(Query::FragmentRows, 5));
  return true;
}

}  // namespace KORVAN::VDB
