#include "streams/CDBReadStream.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "streams/Messages.h"
#include "streams/StreamExceptions.h"
#include "vcm/Assert.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VFH {
namespace {
// Output room offered to the inflater per run; a block grows by this much at a time. Large
// enough that a 512-byte input chunk of ordinary text inflates in one or two runs.
constexpr std::uint32_t kInflateRoom = 16384;
// The least room offered for a whole inflate, as a multiple of the stored bytes (a buffer that
// held a larger text before is used as it is); data that needs more is inflated again into
// twice the room. Texts rarely grow beyond the largest one before them, and stored data that
// does not compress (binaries) fits at once without a block much larger than itself.
constexpr std::size_t kWholeRoomFactor = 2;
// Stored data up to this size is always inflated whole.
constexpr std::uint32_t kWholeStoredLimit = std::uint32_t{256} << 10;
// Larger stored data is inflated whole up to this size when its first deflate block is coded
// (dynamic or fixed Huffman codes), which libdeflate decodes several times faster than zlib.
// Data whose first block is a stored one is mostly what does not compress (binaries), whose
// stored blocks zlib copies as fast; it, and data beyond this size, is left to the inflate by
// blocks, which holds no more than a block of it at a time.
constexpr std::uint32_t kWholeCodedLimit = std::uint32_t{16} << 20;

// Whether the first deflate block of zlib data begins with codes rather than stored bytes: the
// block type is in bits 1 and 2 of the byte after the two-byte zlib header (data with a preset
// dictionary, which the whole inflate does not take, has that byte elsewhere and is let through
// here to be refused there).
bool FirstBlockIsCoded(const std::uint8_t* data, std::size_t length) {
  return length > 2 && ((data[2] >> 1) & 0x03) != 0;
}

// One decompressor per thread, made at first use (it holds no state between calls).
libdeflate_decompressor* Decompressor() {
  struct TFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, TFree> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) throw std::bad_alloc();
  return decompressor.get();
}
}  // namespace

bool CDBReadStream::Open(std::unique_ptr<VDB::CBinReadPeer> peer, StreamFlags mode) {
  if (!peer) return false;
  if (mode & StreamFlag::kPreparePeer) peer->Prepare();
  m_peer.reset(peer.release());
  m_hashOn = false;
  m_hashStarted = false;
  m_mode = mode;
  m_detectedEncoding = kEncodingNotSet;
  m_keywords.Enable();
  m_dataBuffer.SetLength(0);
  m_inputBuffer.SetLength(0);
  m_compressedBuffer.SetLength(0);
  m_readWhole = false;
  StartPass();
  m_inflater.reset();
  if (mode & StreamFlag::kCompressed) m_inflater.reset(AcquireInflater());
  return true;
}

void CDBReadStream::Close() {
  m_peer.reset();
  EndHashPass();
  m_keywords.Enable();
}

void CDBReadStream::Rewind() {
  if (!m_peer) throw EReadException(Messages::kNotOpenName);
  m_peer->Rewind();
  StartPass();
  m_hashStarted = false;
  m_compressedBuffer.SetLength(0);
  m_readWhole = false;
  if (m_inflater) m_inflater->context.Reset();
  m_keywords.Enable();
}

bool CDBReadStream::GetChunk(const std::uint8_t*& data, std::uint32_t& length) {
  if ((m_mode & StreamFlag::kCompressed) != 0 || !m_peer) return false;
  if (!m_peer->GetChunk(data, length)) return false;
  HashBytes(data, length);
  return true;
}

std::uint32_t CDBReadStream::ReadPeer(VCM::CByteBuffer& into) {
  std::uint8_t* p = into.Resize(kPeerChunk, false);
  const std::uint32_t n = m_peer->Read(p, kPeerChunk);
  VCM_ASSERT(n <= kPeerChunk);
  into.SetLength(n);
  m_sourceBytes += n;
  return n;
}

std::uint32_t CDBReadStream::InflateBlock(VCM::CByteBuffer& into) {
  if (!m_inflater) m_inflater.reset(AcquireInflater());
  CInflater& inflater = m_inflater->context;
  into.SetLength(0);
  for (;;) {
    if (inflater.IsAtEnd()) {
      // The zlib stream is complete; the revision's data must end with it.
      if (inflater.HasInput() || ReadPeer(m_compressedBuffer) > 0)
        throw EInflateException(Z_DATA_ERROR);
      return 0;
    }
    if (!inflater.HasInput() && !inflater.MayHaveOutput()) {
      // The data ends inside the zlib stream: the revision was cut short.
      if (ReadPeer(m_compressedBuffer) == 0) throw EInflateException(Z_BUF_ERROR);
      inflater.SetInput(m_compressedBuffer.GetData(), m_compressedBuffer.GetLength());
    }
    // Everything this chunk gives goes into the block.
    do {
      const std::uint32_t used = into.GetLength();
      std::uint8_t* out = into.Resize(used + kInflateRoom, true) + used;
      into.SetLength(used + inflater.Inflate(out, kInflateRoom));
    } while (!inflater.IsAtEnd() && (inflater.HasInput() || inflater.MayHaveOutput()));
    // A chunk may give nothing yet (a header, a trailer): the next one is read.
    if (into.GetLength() > 0) return into.GetLength();
  }
}

bool CDBReadStream::ReadWhole(Platform::CHeapBuffer& text, Platform::CHeapBuffer& stored) {
  if (!m_peer || (m_mode & StreamFlag::kCompressed) == 0 || IsTextMode(m_mode) || m_hashOn ||
      m_readWhole || m_sourceBytes != 0 || m_readPos < m_dataEnd)
    return false;
  // The stored bytes, asked of the peer as Read asks for them.
  stored.SetLength(0);
  for (;;) {
    const std::size_t used = stored.GetLength();
    if (used > kWholeStoredLimit &&
        (used > kWholeCodedLimit || !FirstBlockIsCoded(stored.GetData(), used)))
      return LeaveToRead();
    if (stored.Reserve(used + kPeerChunk) == nullptr) throw std::bad_alloc();
    const std::uint32_t n = m_peer->Read(stored.GetData() + used, kPeerChunk);
    VCM_ASSERT(n <= kPeerChunk);
    stored.SetLength(used + n);
    m_sourceBytes += n;
    if (n == 0) break;
  }
  const std::size_t storedLength = stored.GetLength();
  std::size_t room = std::max(text.GetCapacity(), kWholeRoomFactor * storedLength + 64);
  for (;;) {
    // Texts travel with 32-bit lengths (as the byte buffers that hold them elsewhere).
    room = std::min<std::size_t>(room, UINT32_MAX);
    text.SetLength(0);
    if (text.Reserve(room) == nullptr) throw std::bad_alloc();
    std::size_t used = 0;
    std::size_t length = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress_ex(Decompressor(), stored.GetData(), storedLength,
                                      text.GetData(), text.GetCapacity(), &used, &length);
    if (result == LIBDEFLATE_SUCCESS && used == storedLength) {
      text.SetLength(length);
      m_readWhole = true;
      return true;
    }
    // A large text that needs more room is left to the inflate by blocks rather than decoded
    // again from the start (a small one costs little to decode twice).
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE || text.GetCapacity() >= UINT32_MAX ||
        storedLength > kWholeStoredLimit)
      return LeaveToRead();
    room = text.GetCapacity() * 2;
  }
}

bool CDBReadStream::LeaveToRead() {
  Rewind();
  return false;
}

void CDBReadStream::Refill() {
  m_readPos = 0;
  m_dataEnd = 0;
  if (!m_peer || m_readWhole) {
    m_dataBuffer.SetLength(0);
    return;
  }
  const bool compressed = (m_mode & StreamFlag::kCompressed) != 0;
  // Text is converted when the encodings call for it; bytes of a character carried from the
  // block before always go through the conversion that carried them.
  const bool convert = IsTextMode(m_mode) && m_targetEncoding != kEncodingDetect &&
                       (NeedsConversion() || HasCarry());
  RefillFromBlocks(convert, [&](VCM::CByteBuffer& into) {
    return compressed ? InflateBlock(into) : ReadPeer(into);
  });
}

}  // namespace KORVAN::VFH
