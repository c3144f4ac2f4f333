#pragma once
// CBinWritePeer: a back end's writer of one revision's data in a binary table (CBinaryTable).
// The table's peer makes it for a key triple (file id, stream id, revision) and a transaction
// (CTablePeer::CreateBinWritePeer), always; nothing is read or locked until the first Write.
// Write, Finish, DeleteRevision and DeleteAllRevisions act within that transaction, so what
// they do becomes durable only when it commits. The caller owns the writer, or hands it to a
// database write stream (VFH::CDBWriteStream), which then owns it.
//
// Calling order used by the streams:
//   made --Prepare (stream mode 0x2000 only)--> fresh --Write (one per stream block, or per
//   256-byte piece of deflated output)--> writing --Finish--> finished --delete
//   any state --DeleteRevision (the stream is aborted)--> delete
// Exists and DeleteAllRevisions are for other callers, on a writer made for the triple
// concerned (DeleteAllRevisions looks at its file id and stream id only).

#include <cstdint>

namespace KORVAN::VDB {

class CBinWritePeer {
 public:
  // Frees the writer without storing anything still pending; never throws.
  virtual ~CBinWritePeer() = default;

  // Appends `length` bytes to the revision's data.
  virtual void Write(const void* data, std::uint32_t length) = 0;
  // Stores what is pending and completes the revision's data. A writer given only empty
  // writes stores an empty revision; one never written to stores nothing on the SQL back ends
  // and an empty revision on the native one (the database streams always write at least once).
  virtual void Finish() = 0;
  // Whether the table already holds data for the writer's key triple.
  virtual bool Exists() = 0;
  // Removes all data stored under the writer's key triple; a triple without data is left as
  // it is.
  virtual void DeleteRevision() = 0;
  // Removes the data of every revision stored under the writer's file id and stream id.
  virtual void DeleteAllRevisions() = 0;
  // Called once right after creation when the stream's mode holds 0x2000; does nothing by
  // default.
  virtual void Prepare() {}

 protected:
  CBinWritePeer() = default;
  CBinWritePeer(const CBinWritePeer&) = delete;
  CBinWritePeer& operator=(const CBinWritePeer&) = delete;
};

}  // namespace KORVAN::VDB
