#pragma once
// CDBWriteStream: writes one revision's data through a binary-table writer
// (VDB::CBinWritePeer), optionally deflating it (kCompressed, zlib level 3) and processing the
// text (text mode).
//
// The peer gets one Write per stream block (CWriteStream::kBlockSize bytes or more) when not
// compressed, or one per piece of deflated output of at most kDeflateArea bytes.
//
// Stored form of a compressed revision: one zlib stream, nothing before or after it.
//   OFFSET SIZE DESCRIPTION
//      0     1  CMF: 0x78 (deflate, 32 KB window)
//      1     1  FLG: 0x5E at level 3 (no dictionary; CMF * 256 + FLG is a multiple of 31)
//      2     n  deflate blocks; an empty revision has the one empty fixed block 03 00
//    2+n     4  Adler-32 of the revision's bytes, big-endian
//
// States: closed (no peer) --Open--> open (writer held) --Write--> blocks flushed at 4096
//         bytes --Close--> closed (last block flushed, writer finished and deleted)
//         open --Abort--> closed (the revision's stored data deleted, the writer deleted).
// Closing always stores a revision, even when nothing was written: an empty one, or, when
// compressed, the few bytes of an empty zlib stream. A stream destroyed while open deletes its
// writer unfinished: what was not flushed is lost, and nothing is completed.
// The deflater, taken from the process-wide pool at Open, stays with the stream until it is
// opened again or destroyed, and then goes back to the pool.

#include <cstdint>
#include <memory>

#include "streams/CWriteStream.h"
#include "streams/CompressionPools.h"
#include "vdb/CBinWritePeer.h"

namespace KORVAN::VFH {

// The zlib stream of a compressed revision (the table above).
namespace StoredZlib {
inline constexpr std::uint32_t kCmfOffset = 0;
inline constexpr std::uint32_t kFlgOffset = 1;
inline constexpr std::uint32_t kBlocksOffset = 2;
inline constexpr std::uint32_t kTrailerSize = 4;
// What an empty revision stores: the header, the empty block and the Adler-32 of nothing.
inline constexpr std::uint32_t kEmptyBlockSize = 2;
inline constexpr std::uint32_t kEmptyStreamSize = kBlocksOffset + kEmptyBlockSize + kTrailerSize;
static_assert(kEmptyStreamSize == 8);
}  // namespace StoredZlib

class CDBWriteStream : public CWriteStream {
 public:
  // The deflater's output area: each piece of deflated output handed to the peer.
  static constexpr std::uint32_t kDeflateArea = 256;

  CDBWriteStream() = default;
  // Deletes a writer still held, unfinished, and returns the deflater to its pool.
  ~CDBWriteStream() override = default;

  // False when no writer is given. Otherwise the stream takes the writer over (deleting one
  // it held, unfinished), calls its Prepare with kPreparePeer, and is ready to write with
  // hashing off; true.
  bool Open(std::unique_ptr<VDB::CBinWritePeer> peer, StreamFlags mode);

  // Writes a keyword candidate still open as it is, flushes the last block and finishes and
  // deletes the writer; ends the hash pass. Nothing without a writer.
  void Close() override;
  // Deletes what the writer stored for the revision (DeleteRevision) and the writer.
  // Nothing without a writer.
  void Abort() override;
  // Revision data has no time of its own: nothing happens.
  void SetModificationTime(const wxDateTime& /*time*/) override {}
  bool IsOpen() const override { return m_peer != nullptr; }

 protected:
  // EWriteException ("<not open>") without a writer; EDeflateException when zlib fails; the
  // writer's exceptions pass through, and the writer stays with the stream.
  void FlushBlock(bool final) override;

 private:
  std::unique_ptr<VDB::CBinWritePeer> m_peer;
  VCM::CByteBuffer m_deflateOutput;
  PooledDeflater m_deflater;  // held from Open with kCompressed
};

}  // namespace KORVAN::VFH
