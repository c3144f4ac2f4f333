/*
 * Turns a run of bytes into a linked chain of binary-file pages plus one table row naming it, and
 * takes such chains apart again. Write copies into a pinned page and calls NextPage for room;
 * NextPage links the full page to the new one, and Finish closes the last page and adds the row.
 * Until Finish succeeds only m_firstPage leads to the chain, so FreeOwnPages starts there, while
 * stored revisions are freed from their row through FreeChain. Key and row encoding are shared
 * with CBinReadPeerNative and must change together.
 */
#include "vdb_native/CBinWritePeerNative.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CLogFile.h"
#include "tdb/CTablePosition.h"
#include "tdb/CTransaction.h"
#include "vcm/Assert.h"
#include "vcm/Endian.h"
#include "vcm/Exceptions.h"
#include "vdb_native/CBinReadPeerNative.h"
#include "vdb_native/NativeRecordLayout.h"

namespace KORVAN::VDB {
namespace {

// The pages a chain of `length` bytes takes.
std::uint64_t PagesFor(std::uint32_t length) {
  // Widened to 64 bits first, so a length near 4 GiB cannot wrap in the rounding up: 0 bytes take
  // 0 pages, 500 take 1, 501 take 2.
  return (std::uint64_t{length} + TDB::kBinaryDataSize - 1) / TDB::kBinaryDataSize;
}

}  // namespace

CBinWritePeerNative::CBinWritePeerNative(TDB::CBTreeTable& table, TDB::CTransaction& transaction,
                                         std::uint32_t fileId, std::uint32_t streamId,
                                         std::uint32_t revision)
    : m_table(table),
      m_transaction(transaction),
      m_file(CBinReadPeerNative::BinaryFileOf(table)),
      m_fileId(fileId),
      m_streamId(streamId),
      m_revision(revision) {}

CBinWritePeerNative::~CBinWritePeerNative() { CBinReadPeerNative::ReleaseQuietly(m_file, m_page); }

TDB::CLogFile* CBinWritePeerNative::BinaryDataLog() const {
  TDB::CDatabase& database = m_table.GetDatabase();
  return (database.GetOptions() & TDB::kOpenLogBinaryData) ? database.GetLog() : nullptr;
}

void CBinWritePeerNative::Write(const void* data, std::uint32_t length) {
  // Compared by subtraction because m_written + length could wrap: with 4294967290 bytes written,
  // 5 more pass and 6 throw.
  if (length > std::numeric_limits<std::uint32_t>::max() - m_written) {
    throw VCM::EBufferSizeError();
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    // A page is fetched only when a byte is waiting for it, so a page filled exactly stays pinned
    // at offset 512 until more data or Finish decides its next field. On a fresh writer 1200 bytes
    // go out as 500, 500 and 200, ending at offset 212.
    if (!m_page || m_offset == TDB::kBinaryPageSize) NextPage();
    const std::uint32_t n =
        std::min(static_cast<std::uint32_t>(TDB::kBinaryPageSize - m_offset), length);
    std::memcpy(m_page->Data() + m_offset, bytes, n);
    // Nonzero only once NextPage has started a log record. A piece never exceeds 500 bytes, so the
    // 16-bit length holds it.
    if (m_logEntry != 0) {
      if (TDB::CLogFile* log = BinaryDataLog()) {
        log->LogBinaryData(m_transaction.GetId(), m_logEntry, bytes,
                           static_cast<std::uint16_t>(n));
      }
    }
    m_written += n;
    m_offset += n;
    bytes += n;
    length -= n;
  }
  CheckInvariants();
}

void CBinWritePeerNative::CheckInvariants() const {
  VCM_DEBUG_ASSERT(!m_page || (m_offset > TDB::kBinaryDataOffset &&
                               m_offset <= TDB::kBinaryPageSize));
  VCM_DEBUG_ASSERT((m_firstPage == 0) == (m_written == 0));
}

void CBinWritePeerNative::NextPage() {
  // The allocation also gives the transaction its log entry, before any binary-data record.
  std::unique_ptr<TDB::CBinaryPage> next = m_file.NewPage(&m_transaction);
  if (m_firstPage == 0) {
    if (TDB::CLogFile* log = BinaryDataLog()) {
      m_logEntry = log->LogBinaryRecordStart(m_transaction.GetId(), m_table.GetName(), m_fileId,
                                             m_streamId, m_revision);
    }
    m_firstPage = next->GetPageNumber();
  }
  // The old page can be written only now, as its next field needs the number of the page just
  // allocated. If the allocation throws, the old page is still pinned and full.
  if (m_page) WritePinned(next->GetPageNumber());
  m_page = std::move(next);
  TDB::CBinaryFile::SetNextPage(*m_page, 0);
  m_offset = TDB::kBinaryDataOffset;
}

void CBinWritePeerNative::WritePinned(std::uint64_t next) {
  // After 1200 bytes this clears the 300 bytes from offset 212; for a full page the count is 0.
  std::memset(m_page->Data() + m_offset, 0, TDB::kBinaryPageSize - m_offset);
  TDB::CBinaryFile::SetNextPage(*m_page, next);
  m_file.WritePage(std::move(m_page));
}

void CBinWritePeerNative::Finish() {
  if (m_page) {
    WritePinned(0);
    m_offset = TDB::kBinaryDataOffset;
  }
  VCM::CRecordBuffer key;
  CBinReadPeerNative::BuildKey(m_fileId, m_streamId, m_revision, key);
  std::uint8_t bytes[kRevisionDataSize];
  VCM::Store64BE(bytes + kRevisionDataFirstPageOffset, m_firstPage);
  VCM::Store32BE(bytes + kRevisionDataLengthOffset, m_written);
  VCM::CRecordBuffer data;
  data.SetData(bytes, kRevisionDataSize);
  {
    TDB::CTablePosition position(m_table, &m_transaction);
    // If this throws, for instance on a duplicate key, the resets below are skipped and
    // m_firstPage still leads to the written pages.
    m_table.AddRecord(&position, position.page, key, data, false);
  }
  if (m_logEntry != 0) {
    if (TDB::CLogFile* log = BinaryDataLog()) {
      log->LogBinaryRecordEnd(m_transaction.GetId(), m_logEntry);
    }
    m_logEntry = 0;
  }
  // The chain belongs to the row now.
  m_firstPage = 0;
  // With both fields at 0 a later DeleteRevision finds no pages of its own and frees this chain
  // once, through the row.
  m_written = 0;
}

// Looks only at stored rows, so bytes written but not yet finished do not count.
bool CBinWritePeerNative::Exists() {
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  CBinReadPeerNative::BuildKey(m_fileId, m_streamId, m_revision, key);
  TDB::CTablePosition position(m_table, &m_transaction);
  return m_table.Find(TDB::CBTreeTable::kSeekEqual, &position, position.page, key, data, false);
}

std::uint64_t CBinWritePeerNative::FreeChainPage(std::uint64_t page) {
  std::unique_ptr<TDB::CBinaryPage> handle = m_file.ReadPage(page, false);
  // Read out before the release, because the handle is given away there and the walk needs the
  // link to go on.
  const std::uint64_t next = TDB::CBinaryFile::GetNextPage(*handle);
  m_file.ReleasePage(std::move(handle));
  m_transaction.FreeBinaryPage(page);
  return next;
}

void CBinWritePeerNative::FreeChain(std::uint64_t firstPage, std::uint32_t length) {
  const std::uint64_t pages = PagesFor(length);
  std::uint64_t page = firstPage;
  // A chain shorter than its length (damage the reader reports) has nothing more to free.
  for (std::uint64_t freed = 0; page != 0; ++freed) {
    // For 1200 bytes the limit is 3 pages: a third page linking to a fourth throws before that one
    // is touched.
    if (freed == pages) throw VCM::EDataCorruption();
    page = FreeChainPage(page);
  }
}

void CBinWritePeerNative::FreeOwnPages() {
  // The pinned last page was never written out (its CRC is not stamped): it is freed without
  // being read, and the walk over the written ones stops there.
  std::uint64_t pinned = 0;
  if (m_page) {
    // With pages 7, 8 and 9 and 9 pinned, 7 and 8 are read for their links and freed, then 9 is
    // freed by number alone. With nothing pinned the value stays 0, which the loop never reaches.
    pinned = m_page->GetPageNumber();
    m_file.ReleasePage(std::move(m_page));
  }
  for (std::uint64_t page = m_firstPage; page != 0;) {
    if (page == pinned) {
      m_transaction.FreeBinaryPage(page);
      break;
    }
    page = FreeChainPage(page);
  }
  m_firstPage = 0;
  m_written = 0;
  m_offset = TDB::kBinaryDataOffset;
  m_logEntry = 0;
}

void CBinWritePeerNative::DeleteRevision() {
  FreeOwnPages();
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  CBinReadPeerNative::BuildKey(m_fileId, m_streamId, m_revision, key);
  TDB::CTablePosition position(m_table, &m_transaction);
  if (!m_table.Find(TDB::CBTreeTable::kSeekEqual, &position, position.page, key, data, true)) {
    return;
  }
  const CBinReadPeerNative::TRow row = CBinReadPeerNative::DecodeRow(data);
  // The chain is freed while the decoded row still gives its start and length; a triple without a
  // row has returned above.
  FreeChain(row.firstPage, row.length);
  m_table.DeleteRecord(&position, position.page, false);
}

void CBinWritePeerNative::DeleteAllRevisions() {
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  // Revision 0 is the lowest key of the file and stream, so the search lands on their first stored
  // revision. Stopping at the first foreign pair relies on keys sorting by file, stream, then
  // revision.
  CBinReadPeerNative::BuildKey(m_fileId, m_streamId, 0, key);
  TDB::CTablePosition position(m_table, &m_transaction);
  for (bool found = m_table.Find(TDB::CBTreeTable::kSeekGreaterEqual, &position, position.page,
                                 key, data, true);
       found;
       found = m_table.Find(TDB::CBTreeTable::kSeekNext, &position, position.page, key, data,
                            true)) {
    // Eight bytes are enough here, since only the two ids are compared and the revision is not
    // read.
    if (key.GetLength() < kRevisionKeyRevisionOffset) throw VCM::EDataCorruption();
    const std::uint8_t* stored = key.GetData();
    if (VCM::Load32BE(stored + kRevisionKeyFileOffset) != m_fileId ||
        VCM::Load32BE(stored + kRevisionKeyStreamOffset) != m_streamId) {
      break;
    }
    const CBinReadPeerNative::TRow row = CBinReadPeerNative::DecodeRow(data);
    FreeChain(row.firstPage, row.length);
    m_table.DeleteRecord(&position, position.page, true);
  }
}

}  // namespace KORVAN::VDB
