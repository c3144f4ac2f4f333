#pragma once
// CBinReadPeerNative: reader of one revision's data in a native binary table. The data is a
// chain of pages of the database's binary file (TDB::CBinaryFile, layout in CBinaryFile.h),
// found through the table's row for the triple (layout in NativeRecordLayout.h):
//
//   row key   OFFSET SIZE DESCRIPTION         row data  OFFSET SIZE DESCRIPTION
//                0     4  file id                          0     8  first page (0: no data)
//                4     4  stream id                        8     4  byte length
//                8     4  revision
//
//   chain page OFFSET SIZE DESCRIPTION
//                 0     4  CRC (stamped and checked by the binary file)
//                 4     8  next page of the chain; 0 on the last page
//                12   500  data; the last page is zero-filled after the revision's end
//
// Pages are read without a transaction and without page locks: a committed chain changes only
// when its revision is deleted, and the pages of a deleted chain go back to the file only when
// the delete commits. Pages are copied out of the binary file a run at a time (runs of pages
// that follow each other in the file, CDatabase::CopyBinaryRun: a chain written in one go is
// mostly one run) and nothing of the file is held between calls: taking the database offline
// for a backup closes and replaces the binary file, and a reader may live across that.
//
// States:
//   made (positioned at byte 0, no pages held) --Read--> copies of the pages the call needs
//   held while bytes of them are left --used up--> the next run copied by the Read that needs
//   it --all bytes delivered--> exhausted (Read answers 0); any --Rewind--> made;
//   any --Release / delete--> gone.
// Invariants:
//   1. Bytes delivered never pass the row's length.
//   2. Copies are held only while bytes of them are left: the current one is below the count
//      held and 12 <= offset < 512 in it.
// CheckInvariants (debug builds) asserts both after every Read.

#include <cstdint>
#include <memory>
#include <vector>

#include "tdb/CBinaryFile.h"
#include "vcm/CRecordBuffer.h"
#include "vdb/CBinReadPeer.h"

namespace KORVAN::TDB {
class CBTreeTable;
class CDatabase;
class CTransaction;
}  // namespace KORVAN::TDB

namespace KORVAN::VDB {

class CBinReadPeerNative : public CBinReadPeer {
 public:
  // Looks the triple's row up in `table` (an exact-key search inside `transaction`, or
  // outside any, without write locks). Null when the table holds no row for it; a row whose
  // data is shorter than 12 bytes throws VCM::EDataCorruption, a database without a binary
  // file VDB::EDatabaseError.
  static std::unique_ptr<CBinReadPeerNative> Open(TDB::CBTreeTable& table,
                                                  TDB::CTransaction* transaction,
                                                  std::uint32_t fileId, std::uint32_t streamId,
                                                  std::uint32_t revision);

  // A reader of the chain that starts at `firstPage` and holds `length` bytes, positioned at
  // byte 0. A database without a binary file throws VDB::EDatabaseError.
  CBinReadPeerNative(TDB::CBTreeTable& table, std::uint64_t firstPage, std::uint32_t length);
  ~CBinReadPeerNative() override;

  // Fills the buffer up to `maximum` or the row's end, across as many pages as that takes; a
  // call that fails delivers nothing and leaves the reader where it was. A chain that ends
  // before the row's length throws VCM::EDataCorruption; an unreadable page throws
  // the binary file's error (1055 missing, 1056 checksum); while the database is offline the
  // read waits (TDB 1007 after 60000 ms).
  std::uint32_t Read(void* buffer, std::uint32_t maximum) override;
  void Rewind() override;

  std::uint32_t GetLength() const { return m_length; }

  // The parts of a row, shared with the writer.
  struct TRow {
    std::uint64_t firstPage = 0;
    std::uint32_t length = 0;
  };
  // The row key of the triple.
  static void BuildKey(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                       VCM::CRecordBuffer& key);
  // The row's data decoded; VCM::EDataCorruption when it is shorter than 12 bytes.
  static TRow DecodeRow(const VCM::CRecordBuffer& data);
  // The binary file of the table's database; VDB::EDatabaseError when it has none.
  static TDB::CBinaryFile& BinaryFileOf(TDB::CBTreeTable& table);
  // Releases a pinned page unwritten, for destructors: never throws (a failed write-back of
  // other cached blocks is logged).
  static void ReleaseQuietly(TDB::CBinaryFile& file, std::unique_ptr<TDB::CBinaryPage>& page);

 private:
  void CheckInvariants() const;

  // The most pages one run copies: 64 KiB of buffer. A run reaches ahead to the row's end
  // within that, whatever the call asks for.
  static constexpr std::size_t kRunPages = 128;

  // Copies the next run of pages from m_nextPage, as many as `bytes` more bytes from the
  // current offset need.
  void CopyRun(std::uint32_t bytes);

  TDB::CDatabase& m_database;
  const std::uint64_t m_firstPage;
  std::uint64_t m_nextPage;
  std::vector<std::uint8_t> m_pages;  // copies of the run's pages, 512 bytes each
  std::size_t m_held = 0;             // pages of the run held
  std::size_t m_current = 0;          // the page bytes are delivered from
  std::uint64_t m_runFirst = 0;       // the page number of the run's first page
  const std::uint32_t m_length;
  std::uint32_t m_delivered = 0;
  std::uint32_t m_offset = TDB::kBinaryDataOffset;
};

}  // namespace KORVAN::VDB
