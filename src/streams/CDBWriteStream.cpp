/*
 * Hands a revision's blocks, raw or deflated, to the held peer. Open takes the peer and, for
 * compressed data, a pooled deflater. FlushBlock is the one path by which data reaches the peer,
 * and its final call also finishes and drops it, so Close ends in a final flush while Abort
 * deletes the stored data instead.
 */
#include "streams/CDBWriteStream.h"

#include <utility>

#include "streams/Messages.h"
#include "streams/StreamExceptions.h"

namespace KORVAN::VFH {

bool CDBWriteStream::Open(std::unique_ptr<VDB::CBinWritePeer> peer, StreamFlags mode) {
  if (!peer) return false;
  m_peer = std::move(peer);
  if (mode & StreamFlag::kPreparePeer) m_peer->Prepare();
  StartWriting(mode);
  // The earlier deflater goes back before another is acquired, so an uncompressed open holds none.
  m_deflater.reset();
  if (mode & StreamFlag::kCompressed) m_deflater.reset(AcquireDeflater());
  return true;
}

void CDBWriteStream::FlushBlock(bool final) {
  if (!m_peer) throw EWriteException(Messages::kNotOpenName);
  const VCM::CByteBuffer& block = TakeBlockForStorage(final);
  if (m_mode & StreamFlag::kCompressed) {
    if (!m_deflater) m_deflater.reset(AcquireDeflater());
    m_deflater->context.Deflate(block.GetData(), block.GetLength(), final, m_deflateOutput,
                                kDeflateArea,
                                [this](const std::uint8_t* bytes, std::uint32_t count) {
                                  m_peer->Write(bytes, count);
                                  m_bytesWritten += count;
                                });
  } else {
    // An empty block is handed over too: the writer sees every flush.
    m_peer->Write(block.GetData(), block.GetLength());
    m_bytesWritten += block.GetLength();
  }
  EndBlock();
  if (final) {
    // Finish follows the final Deflate, whose sink still writes to the peer.
    m_peer->Finish();
    m_peer.reset();
  }
}

void CDBWriteStream::Close() {
  if (!m_peer) return;
  WritePendingKeyword();
  FlushBlock(true);
  EndHashPass();
  m_keywords.Enable();
}

void CDBWriteStream::Abort() {
  if (!m_peer) return;
  // The writer goes even when the delete fails.
  const std::unique_ptr<VDB::CBinWritePeer> peer = std::move(m_peer);
  peer->DeleteRevision();
}

}  // namespace KORVAN::VFH
