#pragma once
// CDBReadStream: reads one revision's data through a binary-table reader (VDB::CBinReadPeer),
// optionally inflating it (kCompressed) and processing its text (text mode).
//
// The peer is asked for at most kPeerChunk bytes at a time; its data ends when it returns 0.
//
// Stored form of a compressed revision: one zlib stream and nothing after it (the byte table
// is in CDBWriteStream.h). Data that ends before its zlib stream does (a revision cut short,
// down to no bytes at all) raises EInflateException with Z_BUF_ERROR (-5), never reads as a
// shorter revision; bytes after the stream raise it with Z_DATA_ERROR (-3).
// Each refill inflates everything one chunk gives, so a block holds at most what 512 bytes of
// deflate data expand to (about 0.5 MB).
//
// States: closed (no peer) --Open--> open (peer held, position 0) --Read/GetChunk--> ...
//         --Rewind--> position 0; open --Close--> closed (peer released) --Open--> open.
// The inflater, taken from the process-wide pool at Open, stays with the stream until it is
// opened again or destroyed, and then goes back to the pool.

#include <cstdint>
#include <memory>

#include "streams/CReadStream.h"
#include "streams/CompressionPools.h"
#include "vdb/CBinReadPeer.h"

namespace KORVAN::VFH {

class CDBReadStream : public CReadStream {
 public:
  // Bytes asked of the peer per read.
  static constexpr std::uint32_t kPeerChunk = 512;

  CDBReadStream() = default;
  // Releases a peer still held and returns the inflater to its pool.
  ~CDBReadStream() override = default;

  // False when no peer is given. Otherwise the stream takes the peer over (releasing one it
  // held), calls its Prepare with kPreparePeer, and is ready to read from the first byte with
  // hashing off; true. An exception of Prepare deletes the peer.
  bool Open(std::unique_ptr<VDB::CBinReadPeer> peer, StreamFlags mode);

  // Releases the peer; ends the hash pass. The stream can be opened again.
  void Close() override;
  bool IsOpen() const override { return m_peer != nullptr; }
  // Back to the first byte; EReadException ("<not open>") without a peer.
  void Rewind() override;
  // Revision data has no time of its own: the value stays.
  void GetModificationTime(wxDateTime& /*time*/) override {}
  // The peer's next stored piece, hashed while hashing is on; false for compressed data (the
  // pieces are not what the caller reads) and without a peer.
  bool GetChunk(const std::uint8_t*& data, std::uint32_t& length) override;
  // Nothing without a peer. EInflateException for corrupt compressed data; the text
  // exceptions for text that does not convert; the peer's exceptions pass through.
  void Refill() override;
  // Compressed data read raw, from the first byte, with hashing off, of at most 256 KiB stored,
  // or of at most 16 MiB when its first deflate block is coded: the stored bytes are read whole
  // into `stored` and inflated in one run (libdeflate, several times faster than zlib's inflate
  // by blocks). Other data, and data that does not inflate whole and alone, is left to Read,
  // which reports a failure as it always did: the stream is rewound and the answer is false.
  // The peer's exceptions pass through.
  bool ReadWhole(Platform::CHeapBuffer& text, Platform::CHeapBuffer& stored) override;

 private:
  struct ReleasePeer {
    void operator()(VDB::CBinReadPeer* peer) const { peer->Release(); }
  };

  // Reads the peer's next chunk into `into`; the number read, 0 at the end of the data.
  std::uint32_t ReadPeer(VCM::CByteBuffer& into);
  // Inflates the next non-empty block into `into`; its length, 0 at the end of the data.
  std::uint32_t InflateBlock(VCM::CByteBuffer& into);
  // ReadWhole's way out for data it does not take: back to the first byte; false.
  bool LeaveToRead();

  VCM::CByteBuffer m_compressedBuffer;  // the compressed bytes of one read
  bool m_readWhole = false;             // ReadWhole took the data: Refill has nothing more
  PooledInflater m_inflater;            // held from Open with kCompressed
  std::unique_ptr<VDB::CBinReadPeer, ReleasePeer> m_peer;
};

}  // namespace KORVAN::VFH
