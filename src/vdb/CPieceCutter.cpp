/*
 * Turns writes of arbitrary size into flushes through one pending buffer, which Write fills and
 * empties and Finish drains after the last Write.
 */
#include "vdb/CPieceCutter.h"

#include <algorithm>

namespace KORVAN::VDB {

void CPieceCutter::Write(const void* data, std::uint32_t length, std::uint32_t pieceSize,
                         bool handOnWholeBlocks) {
  m_written = true;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // With bytes pending, the shortcut would let this block overtake them.
  if (m_pending.GetLength() == 0 && length >= pieceSize && handOnWholeBlocks) {
    m_flush({bytes, length});
    return;
  }
  if (m_pending.GetCapacity() < static_cast<std::int32_t>(pieceSize)) {
    // One block for a whole piece at once, instead of a doubling from 16 bytes.
    const std::uint32_t kept = m_pending.GetLength();
    m_pending.Resize(pieceSize, true);
    m_pending.SetLength(kept);
  }
  while (length > 0) {
    // With pieces of 100 and 30 pending, a block of 200 goes in as 70, 100 and 30; pieceSize must
    // exceed the pending length, or the unsigned difference wraps.
    const std::uint32_t n = std::min(length, pieceSize - m_pending.GetLength());
    m_pending.Append(bytes, n);
    bytes += n;
    length -= n;
    if (m_pending.GetLength() == pieceSize) {
      m_flush({m_pending.GetData(), m_pending.GetLength()});
      m_pending.SetLength(0);
    }
  }
}

void CPieceCutter::Finish(bool nothingStored) {
  if (!m_written) return;
  if (m_pending.GetLength() > 0 || nothingStored) {
    m_flush({m_pending.GetData(), m_pending.GetLength()});
    m_pending.SetLength(0);  // frees a block of 256 KB or more
  }
}

}  // namespace KORVAN::VDB
