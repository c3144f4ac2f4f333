#include "vdb_native/CTableExportPeerNative.h"

#include "tdb/CDatabase.h"
#include "vcm/Endian.h"
#include "vcm/Assert.h"
#include "vcm/Exceptions.h"
#include "vdb/RevisionStreamFactory.h"
#include "vdb_native/CBinReadPeerNative.h"
#include "vdb_native/NativeRecordLayout.h"

namespace KORVAN::VDB {

CTableExportPeerNative::CTableExportPeerNative(std::unique_ptr<TDB::CBTreeTable> table)
    : m_table(std::move(table)), m_position(*m_table, nullptr) {}

// The position releases its page before the table object goes (members in reverse order).
CTableExportPeerNative::~CTableExportPeerNative() = default;

bool CTableExportPeerNative::Seek(int mode, VCM::CRecordBuffer& data) {
  return m_table->Find(mode, &m_position, m_position.page, m_key, data, false);
}

bool CTableExportPeerNative::GetFirstRow(VCM::CRecordBuffer& row) {
  return Seek(TDB::CBTreeTable::kSeekFirst, row);
}

bool CTableExportPeerNative::GetNextRow(VCM::CRecordBuffer& row) {
  return Seek(TDB::CBTreeTable::kSeekNext, row);
}

bool CTableExportPeerNative::GetFirstRevision(std::uint32_t& fileId, std::uint32_t& streamId,
                                              std::uint32_t& revision,
                                              VFH::CReadStream*& stream) {
  return SeekRevision(TDB::CBTreeTable::kSeekFirst, fileId, streamId, revision, stream);
}

bool CTableExportPeerNative::GetNextRevision(std::uint32_t& fileId, std::uint32_t& streamId,
                                             std::uint32_t& revision,
                                             VFH::CReadStream*& stream) {
  return SeekRevision(TDB::CBTreeTable::kSeekNext, fileId, streamId, revision, stream);
}

bool CTableExportPeerNative::SeekRevision(int mode, std::uint32_t& fileId,
                                          std::uint32_t& streamId, std::uint32_t& revision,
                                          VFH::CReadStream*& stream) {
  if (!Seek(mode, m_revisionData)) return false;
  if (m_key.GetLength() < kRevisionKeySize) throw VCM::EDataCorruption();
  const CBinReadPeerNative::TRow row = CBinReadPeerNative::DecodeRow(m_revisionData);
  const std::uint8_t* key = m_key.GetData();
  fileId = VCM::Load32BE(key + kRevisionKeyFileOffset);
  streamId = VCM::Load32BE(key + kRevisionKeyStreamOffset);
  revision = VCM::Load32BE(key + kRevisionKeyRevisionOffset);
  stream = nullptr;
  // Without the binary file no chain can be read: the row is reported without a stream.
  if (m_table->GetDatabase().GetBinaryFile() == nullptr) return true;
  IRevisionStreamFactory* factory = GetRevisionStreamFactory();
  VCM_ASSERT(factory != nullptr);  // the dump installs it before it asks for tables
  // The factory takes the reader over, and releases it when the stream does not open.
  stream = factory->OpenReadStream(new CBinReadPeerNative(*m_table, row.firstPage, row.length));
  return true;
}

bool CTableExportPeerNative::UsesAutoInc() {
  return (m_table->GetOptions() & TDB::CBTreeTable::kAutoNumber) != 0;
}

std::uint32_t CTableExportPeerNative::GetNextAutoIncValue() {
  // A position of its own: the walk's position stays on its row.
  TDB::CTablePosition position(*m_table, nullptr);
  TDB::CPageRef root;
  m_table->GetPageRef(&position, root, m_table->GetRootPage(), false, false);
  return root.GetParent();
}

}  // namespace KORVAN::VDB
