#pragma once
// CPieceCutter: the buffering of a revision-data writer of the SQL back ends. Bytes written in
// blocks of any size leave it as pieces of the writer's piece size, in order:
//   - a block of at least one piece written while nothing is pending is handed on at once,
//     straight from the caller's memory, when the writer allows it (its flush cuts it into
//     pieces itself; a shorter tail becomes a piece of its own);
//   - otherwise the bytes are gathered in the pending buffer, and each time it holds a whole
//     piece that piece is handed on;
//   - Finish hands on what is pending, or an empty piece when nothing was handed on at all, so
//     that a revision written only with empty blocks is stored as one empty piece. Finish does
//     nothing when nothing was written.
// The pending buffer keeps its storage (one piece) between pieces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "vcm/CByteBuffer.h"

namespace KORVAN::VDB {

class CPieceCutter {
 public:
  using TFlush = std::function<void(std::span<const std::uint8_t>)>;

  explicit CPieceCutter(TFlush flush) : m_flush(std::move(flush)) {}

  void Write(const void* data, std::uint32_t length, std::uint32_t pieceSize,
             bool handOnWholeBlocks);
  // `nothingStored`: no piece has been stored for the revision yet.
  void Finish(bool nothingStored);

  // Hands `bytes` to `store` in pieces of `pieceSize` in order, the last one shorter; no bytes
  // make one empty piece. For a flush that is handed whole blocks.
  template <typename Store>
  static void ForEachPiece(std::span<const std::uint8_t> bytes, std::uint32_t pieceSize,
                           Store&& store) {
    std::size_t at = 0;
    do {
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, pieceSize);
      store(bytes.subspan(at, n));
      at += n;
    } while (at < bytes.size());
  }

 private:
  TFlush m_flush;
  // Bytes not yet handed on, less than one piece.
  VCM::CByteBuffer m_pending;
  bool m_written = false;
};

}  // namespace KORVAN::VDB
