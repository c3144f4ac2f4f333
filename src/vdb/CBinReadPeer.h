#pragma once
// CBinReadPeer: a back end's reader of one revision's data in a binary table (CBinaryTable).
// The table's peer makes it for a key triple (file id, stream id, revision) and a transaction
// or none (CTablePeer::CreateBinReadPeer); there is no reader for a triple without data. The
// reader keeps the triple and the transaction for its whole life; the caller owns it, usually
// by handing it to a database read stream (VFH::CDBReadStream).
//
// Calling order used by the streams:
//   made --Prepare (stream mode 0x2000 only)--> positioned at byte 0
//   --Read until 0, or GetChunk until false--> exhausted --Rewind--> positioned at byte 0
//   any state --Release--> gone (the reader deletes itself)
//
// Readers are always made with new: Release and the owner's delete both end them.

#include <cstdint>

namespace KORVAN::VDB {

class CBinReadPeer {
 public:
  // Frees what the reader holds (pinned pages, statements); never throws.
  virtual ~CBinReadPeer() = default;

  // Copies up to `maximum` bytes of the data into `buffer`, continuing where the previous call
  // stopped, and returns the number copied; 0 once the data is exhausted. A back end may
  // return fewer bytes than are left (the native one stops at each page end).
  virtual std::uint32_t Read(void* buffer, std::uint32_t maximum) = 0;
  // Hands out the next stored piece by reference instead of copying it; the bytes stay valid
  // until the next call on the reader. False when the back end offers no such access (the
  // default) or when no piece is left.
  virtual bool GetChunk(const std::uint8_t*& /*data*/, std::uint32_t& /*length*/) { return false; }
  // Positions the reader at the first byte again.
  virtual void Rewind() = 0;
  // Called once right after creation when the stream's mode holds 0x2000; does nothing by
  // default.
  virtual void Prepare() {}
  // Ends the reader and deletes it; the reader must not be used afterwards. Never throws.
  virtual void Release() { delete this; }

 protected:
  CBinReadPeer() = default;
  CBinReadPeer(const CBinReadPeer&) = delete;
  CBinReadPeer& operator=(const CBinReadPeer&) = delete;
};

}  // namespace KORVAN::VDB
