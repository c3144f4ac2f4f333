#pragma once
// CBinWritePeerODBC: writer of one revision's data in an ODBC binary table.
//
// The data is cut into pieces (tables and layouts in CFragmentStoreODBC.h). Fragment layout:
// pieces of at most 65536 bytes, each encoded by RevisionFragments (its SHA-256, and its
// stored form, snappy when strictly shorter), then per piece:
//   SQL Server   one call of the insert procedure (fileid, streamid, revision, fragment, type,
//                sha256, stored bytes, length), which inserts the row and counts the reference;
//   plain SQL    the row (fileid, streamid, revision, fragment, sha256, length) first, so that
//                a second write of a triple fails with EDuplicateKey before any count changed;
//                then refs + 1 on the hash, and when no fragment has it yet the fragment
//                (sha256, stored bytes, type, refs 1). On MySQL a piece of at most
//                kSentAtOnceBytes stored bytes skips the increment: the fragment's insert
//                counts the reference of a fragment already there (ON DUPLICATE KEY UPDATE),
//                one round trip to the server for the two, and sending so few bytes for
//                nothing costs less than asking first.
// Legacy layout: one row (fileid, streamid, revision, fragment, data) per piece of the table's
// row-data size, the data as it is.
// Removing a revision lowers each fragment's refs by the number of the revision's rows that
// name it; fragments reaching 0 stay until the table peer's CollectFragments.
//
// States:  fresh --Write--> writing (pieces stored as they fill) --Finish--> finished
//          any --DeleteRevision / DeleteAllRevisions--> deleted (Finish then stores nothing)
// Invariants:
//   1. Fragments of a revision are numbered 0, 1, 2, ... in the order of their bytes.
//   2. A Finish after at least one Write stores at least one row (an empty revision: one row
//      of length 0).
//   3. refs of every fragment equals the number of rows naming its hash, whenever the
//      writer's statements have run to completion.
//   4. The writer counts among the calling owner's live ODBC peers for its whole life.

#include <cstdint>
#include <span>

#include "vdb/CBinWritePeer.h"
#include "vdb/CPieceCutter.h"
#include "vdb/RevisionFragments.h"
#include "vdb_odbc/CBinPeerContextODBC.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB {

class CBinWritePeerODBC : public CBinWritePeer, private CBinPeerContextODBC {
 public:
  static constexpr std::uint32_t kPieceSize = RevisionFragments::kPieceSize;
  static constexpr std::uint32_t kInsertTimeoutSeconds = 300;
  static constexpr std::size_t kSentAtOnceBytes = 8192;

  // Nothing is prepared or run until the first Write.
  CBinWritePeerODBC(CTablePeerODBC& table, CTransaction* transaction, std::uint32_t fileId,
                    std::uint32_t streamId, std::uint32_t revision);
  // Pending bytes are dropped; statements go back to the database's cache.
  ~CBinWritePeerODBC() override;

  void Write(const void* data, std::uint32_t length) override;
  void Finish() override;
  bool Exists() override;
  void DeleteRevision() override;
  void DeleteAllRevisions() override;

 private:
  std::uint32_t PieceSize() const;
  void Flush(std::span<const std::uint8_t> bytes);
  // Stores the bytes as the next fragments (at least one, also for no bytes).
  void FlushFragments(std::span<const std::uint8_t> bytes);
  void StoreFragment(std::span<const std::uint8_t> piece);
  // Stores the bytes as the next legacy row.
  void FlushLegacy(std::span<const std::uint8_t> bytes);
  void AcquireInsert();

  std::uint32_t m_nextFragment = 0;
  CODBCStatement m_insert;
  CODBCStatement m_refsIncrement;
  CODBCStatement m_fragmentInsert;
  // Cuts the written bytes into pieces; bytes not yet stored wait in it.
  CPieceCutter m_pieces;
  bool m_deleted = false;
};

}  // namespace KORVAN::VDB
