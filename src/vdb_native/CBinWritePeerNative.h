#pragma once
// CBinWritePeerNative: writer of one revision's data in a native binary table. The bytes go
// into a chain of pages of the database's binary file, 500 to a page, and Finish adds the
// triple's row naming the chain (row and page layouts in CBinReadPeerNative.h). Pages are
// allocated, freed and the row added or deleted inside the writer's transaction, so nothing of
// it is durable, and no freed page reusable, before that transaction commits; an abort gives
// every allocated page back.
//
// With the database option kOpenLogBinaryData (0x20) and a log, the written bytes are logged
// as well: LogBinaryRecordStart (table name, file id, stream id, revision) when the first page
// is allocated, LogBinaryData for every piece copied into a page, LogBinaryRecordEnd when the
// row is added.
//
// States (the function that moves it):
//   fresh (no page, first page 0) --Write--> writing (a page pinned, filled from offset 12)
//   writing --Write filling a page--> the page written out with the next one's number, the
//   next one pinned
//   fresh / writing --Finish--> row added (first page 0 and length 0 for a fresh writer); the
//   writer is fresh again
//   writing --DeleteRevision--> the writer's own pages freed, then the stored row's: fresh
//   any --delete--> a pinned page released unwritten; the pages stay allocated
// Invariants:
//   1. A pinned page holds at least one byte: 12 < offset <= 512.
//   2. The first page is 0 exactly when no bytes were written since the writer was last
//      fresh; otherwise the chain from it holds ceil(bytes written / 500) pages, every one
//      written out but a pinned last one.
// CheckInvariants (debug builds) asserts 1 and the first half of 2 after every Write.

#include <cstdint>
#include <memory>

#include "tdb/CBinaryFile.h"
#include "vdb/CBinWritePeer.h"

namespace KORVAN::TDB {
class CBTreeTable;
class CLogFile;
class CTransaction;
}  // namespace KORVAN::TDB

namespace KORVAN::VDB {

class CBinWritePeerNative : public CBinWritePeer {
 public:
  // Nothing is read, allocated or locked until the first Write. A database without a binary
  // file throws VDB::EDatabaseError.
  CBinWritePeerNative(TDB::CBTreeTable& table, TDB::CTransaction& transaction,
                      std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision);
  ~CBinWritePeerNative() override;

  // Data that would take the revision past 4 GiB - 1 bytes (its row's length field) throws
  // VCM::EBufferSizeError before anything is written.
  void Write(const void* data, std::uint32_t length) override;
  // Adds the row; a triple that has one already throws the engine's duplicate-key error
  // (1003). The writer is fresh afterwards.
  void Finish() override;
  bool Exists() override;
  // Frees the pages the writer has written since its last Finish, then the stored row's chain,
  // and deletes the row. A row whose chain runs on past the pages its length needs throws
  // VCM::EDataCorruption (the chain may loop or run into another revision's pages).
  void DeleteRevision() override;
  void DeleteAllRevisions() override;

 private:
  // Allocates the next page and pins it; the pinned page, if any, is written out before.
  void NextPage();
  // Zero-fills the pinned page after the offset, links it to `next` and writes it out.
  void WritePinned(std::uint64_t next);
  // The log, when binary data is logged.
  TDB::CLogFile* BinaryDataLog() const;
  // Frees the written chain page `page` (given back at commit); answers the next page.
  std::uint64_t FreeChainPage(std::uint64_t page);
  // Frees the chain of a stored row holding `length` bytes.
  void FreeChain(std::uint64_t firstPage, std::uint32_t length);
  // Frees the pages written since the last Finish; the writer is fresh afterwards.
  void FreeOwnPages();
  void CheckInvariants() const;

  TDB::CBTreeTable& m_table;
  TDB::CTransaction& m_transaction;
  TDB::CBinaryFile& m_file;
  const std::uint32_t m_fileId;
  const std::uint32_t m_streamId;
  const std::uint32_t m_revision;
  std::uint64_t m_firstPage = 0;
  std::unique_ptr<TDB::CBinaryPage> m_page;
  std::uint32_t m_written = 0;
  std::uint32_t m_offset = TDB::kBinaryDataOffset;
  std::uint32_t m_logEntry = 0;
};

}  // namespace KORVAN::VDB
