#include "vdb_native/CBinReadPeerNative.h"

#include <algorithm>
#include <cstring>

#include <wx/log.h>

#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CTablePosition.h"
#include "vcm/Assert.h"
#include "vcm/Endian.h"
#include "vcm/Exceptions.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_native/Messages.h"
#include "vdb_native/NativeRecordLayout.h"

namespace KORVAN::VDB {

void CBinReadPeerNative::BuildKey(std::uint32_t fileId, std::uint32_t streamId,
                                  std::uint32_t revision, VCM::CRecordBuffer& key) {
  std::uint8_t bytes[kRevisionKeySize];
  VCM::Store32BE(bytes + kRevisionKeyFileOffset, fileId);
  VCM::Store32BE(bytes + kRevisionKeyStreamOffset, streamId);
  VCM::Store32BE(bytes + kRevisionKeyRevisionOffset, revision);
  key.SetData(bytes, kRevisionKeySize);
}

CBinReadPeerNative::TRow CBinReadPeerNative::DecodeRow(const VCM::CRecordBuffer& data) {
  if (data.GetLength() < kRevisionDataSize) throw VCM::EDataCorruption();
  const std::uint8_t* bytes = data.GetData();
  return TRow{VCM::Load64BE(bytes + kRevisionDataFirstPageOffset),
              VCM::Load32BE(bytes + kRevisionDataLengthOffset)};
}

TDB::CBinaryFile& CBinReadPeerNative::BinaryFileOf(TDB::CBTreeTable& table) {
  TDB::CBinaryFile* file = table.GetDatabase().GetBinaryFile();
  if (!file) throw EDatabaseError(table.GetName(), NativeMessages::kNoBinaryFile);
  return *file;
}

std::unique_ptr<CBinReadPeerNative> CBinReadPeerNative::Open(TDB::CBTreeTable& table,
                                                             TDB::CTransaction* transaction,
                                                             std::uint32_t fileId,
                                                             std::uint32_t streamId,
                                                             std::uint32_t revision) {
  BinaryFileOf(table);
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  BuildKey(fileId, streamId, revision, key);
  TRow row;
  {
    TDB::CTablePosition position(table, transaction);
    if (!table.Find(TDB::CBTreeTable::kSeekEqual, &position, position.page, key, data, false)) {
      return nullptr;
    }
    row = DecodeRow(data);
  }
  return std::make_unique<CBinReadPeerNative>(table, row.firstPage, row.length);
}

CBinReadPeerNative::CBinReadPeerNative(TDB::CBTreeTable& table, std::uint64_t firstPage,
                                       std::uint32_t length)
    : m_database(table.GetDatabase()),
      m_firstPage(firstPage),
      m_nextPage(firstPage),
      m_length(length) {
  BinaryFileOf(table);
}

void CBinReadPeerNative::ReleaseQuietly(TDB::CBinaryFile& file,
                                        std::unique_ptr<TDB::CBinaryPage>& page) {
  if (!page) return;
  try {
    file.ReleasePage(std::move(page));
  } catch (const EBaseException& error) {
    // The pin is gone already; only writing back other cached blocks failed, and the next
    // flush of the binary file tries again.
    wxLogError("Cannot flush the binary file '%s' (%s)", file.GetFileName().c_str(),
               error.GetMessageText().c_str());
  }
}

CBinReadPeerNative::~CBinReadPeerNative() = default;

std::uint32_t CBinReadPeerNative::Read(void* buffer, std::uint32_t maximum) {
  // Once every byte is out the chain is not followed further: a last page's next field is
  // never needed.
  if (m_delivered == m_length) return 0;
  if (!m_hasPage) {
    // The row promises more bytes than the chain holds.
    if (m_nextPage == 0) throw VCM::EDataCorruption();
    m_database.CopyBinaryPage(m_nextPage, m_page.data());
    m_hasPage = true;
    m_offset = TDB::kBinaryDataOffset;
  }
  const std::uint32_t n = std::min({m_length - m_delivered,
                                    static_cast<std::uint32_t>(TDB::kBinaryPageSize - m_offset),
                                    maximum});
  std::memcpy(buffer, m_page.data() + m_offset, n);
  m_delivered += n;
  m_offset += n;
  if (m_offset == TDB::kBinaryPageSize) {
    m_nextPage = VCM::Load64BE(m_page.data() + TDB::kBinaryNextOffset);
    m_hasPage = false;
    m_offset = TDB::kBinaryDataOffset;
  }
  CheckInvariants();
  return n;
}

void CBinReadPeerNative::CheckInvariants() const {
  VCM_DEBUG_ASSERT(m_delivered <= m_length);
  VCM_DEBUG_ASSERT(!m_hasPage ||
                   (m_offset >= TDB::kBinaryDataOffset && m_offset < TDB::kBinaryPageSize));
}

void CBinReadPeerNative::Rewind() {
  m_hasPage = false;
  m_nextPage = m_firstPage;
  m_delivered = 0;
  m_offset = TDB::kBinaryDataOffset;
}

}  // namespace KORVAN::VDB
