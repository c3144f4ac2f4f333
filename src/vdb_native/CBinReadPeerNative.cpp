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

void CBinReadPeerNative::CopyRun(std::uint32_t bytes) {
  // The row promises more bytes than the chain holds.
  if (m_nextPage == 0) throw VCM::EDataCorruption();
  // Only the pages these bytes need: once every byte is out the chain is not followed
  // further, and a last page's next field is never needed.
  const std::size_t beyondFirst =
      bytes > TDB::kBinaryPageSize - m_offset ? bytes - (TDB::kBinaryPageSize - m_offset) : 0;
  const std::size_t wanted = std::min<std::size_t>(
      1 + (beyondFirst + TDB::kBinaryDataSize - 1) / TDB::kBinaryDataSize, kRunPages);
  if (m_pages.size() < wanted * TDB::kBinaryPageSize) m_pages.resize(wanted * TDB::kBinaryPageSize);
  m_held = m_database.CopyBinaryRun(m_nextPage, wanted, m_pages.data());
  m_runFirst = m_nextPage;
  m_current = 0;
  const std::uint8_t* last = m_pages.data() + (m_held - 1) * TDB::kBinaryPageSize;
  m_nextPage = VCM::Load64BE(last + TDB::kBinaryNextOffset);
}

std::uint32_t CBinReadPeerNative::Read(void* buffer, std::uint32_t maximum) {
  // A failure leaves the reader where this call found it: the bytes the call copied before it
  // are not counted, the pages are copied again by the next call (runs are adjacent pages, so
  // the current page's number is the run's first plus the index).
  struct TRollBack {
    CBinReadPeerNative& reader;
    const std::uint64_t page;
    const std::uint32_t offset;
    const std::uint32_t delivered;
    bool done = false;
    ~TRollBack() {
      if (done) return;
      reader.m_held = 0;
      reader.m_current = 0;
      reader.m_nextPage = page;
      reader.m_offset = offset;
      reader.m_delivered = delivered;
    }
  } rollBack{*this, m_current < m_held ? m_runFirst + m_current : m_nextPage, m_offset,
             m_delivered};
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint32_t done = 0;
  while (done < maximum && m_delivered < m_length) {
    const std::uint32_t wanted = std::min(maximum - done, m_length - m_delivered);
    // A run covers the rest of the row, not only this call's bytes (up to kRunPages): callers
    // read a revision in small pieces, and a chain written in one go then comes with one read
    // of the file instead of one per block.
    if (m_current == m_held) CopyRun(m_length - m_delivered);
    const std::uint32_t n =
        std::min(wanted, static_cast<std::uint32_t>(TDB::kBinaryPageSize - m_offset));
    std::memcpy(out + done, m_pages.data() + m_current * TDB::kBinaryPageSize + m_offset, n);
    done += n;
    m_delivered += n;
    m_offset += n;
    if (m_offset == TDB::kBinaryPageSize) {
      ++m_current;
      m_offset = TDB::kBinaryDataOffset;
    }
  }
  rollBack.done = true;
  CheckInvariants();
  return done;
}

void CBinReadPeerNative::CheckInvariants() const {
  VCM_DEBUG_ASSERT(m_delivered <= m_length);
  VCM_DEBUG_ASSERT(m_current <= m_held);
  VCM_DEBUG_ASSERT(m_offset >= TDB::kBinaryDataOffset && m_offset < TDB::kBinaryPageSize);
}

void CBinReadPeerNative::Rewind() {
  m_held = 0;
  m_current = 0;
  m_nextPage = m_firstPage;
  m_delivered = 0;
  m_offset = TDB::kBinaryDataOffset;
}

}  // namespace KORVAN::VDB
