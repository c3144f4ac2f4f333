#include "platform/DeltaCodec.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_decompressBound, window limits
#include <zstd.h>
#include <zstd_errors.h>

#include <bit>
#include <cstdlib>
#include <memory>

namespace KORVAN::Platform {
namespace {

// A non-null source for empty texts: zstd takes (pointer, 0), but a null pointer is not
// promised to be accepted everywhere.
constexpr std::uint8_t kNoBytes[1] = {0};

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The window (as a power of two) that lets the last target byte reach the first reference byte.
int WindowLogFor(std::size_t span) {
  const int needed = span <= 1 ? 0 : std::bit_width(span - 1);
  if (needed < ZSTD_WINDOWLOG_MIN) {
    return ZSTD_WINDOWLOG_MIN;
  }
  return needed > ZSTD_WINDOWLOG_MAX_64 ? ZSTD_WINDOWLOG_MAX_64 : needed;
}

// Compression contexts are kept, one per thread, from one delta to the next: making one costs
// more than compressing a small text. Each use starts from a reset of its session and
// parameters, so that a delta is byte for byte what a fresh context makes of the same texts.
// A context that made a delta with a window above kKeptWindowLog is not kept, so that a thread
// holds no more memory between deltas than a modest window's tables.
constexpr int kKeptWindowLog = 24;

class CCompressionContext {
 public:
  // A context ready for a delta with the window, or null when none could be made.
  ZSTD_CCtx* Take(int windowLog) {
    if (windowLog > kKeptWindowLog) {
      m_once.reset(ZSTD_createCCtx());
      return m_once.get();
    }
    static thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> kept;
    if (!kept) {
      kept.reset(ZSTD_createCCtx());
      return kept.get();
    }
    if (ZSTD_isError(ZSTD_CCtx_reset(kept.get(), ZSTD_reset_session_and_parameters))) {
      kept.reset();
      return nullptr;
    }
    return kept.get();
  }

 private:
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> m_once;
};

int CompressError(std::size_t code) {
  return ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation ? kDeltaMemoryError
                                                                  : kDeltaInternalError;
}

int DecompressError(std::size_t code) {
  return ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation ? kDeltaMemoryError
                                                                  : kDeltaDataError;
}

}  // namespace

int zd_compress1(const std::uint8_t* reference, std::size_t referenceLength,
                 const std::uint8_t* target, std::size_t targetLength, std::uint8_t** delta,
                 std::size_t* deltaLength) {
  if (delta == nullptr || deltaLength == nullptr) {
    return kDeltaParameterError;
  }
  *delta = nullptr;
  *deltaLength = 0;
  if ((reference == nullptr && referenceLength != 0) || (target == nullptr && targetLength != 0)) {
    return kDeltaParameterError;
  }
  if (referenceLength > kMaxDeltaText || targetLength > kMaxDeltaText) {
    return kDeltaLimitError;
  }

  const int windowLog = WindowLogFor(referenceLength + targetLength);
  CCompressionContext context;
  ZSTD_CCtx* cctx = context.Take(windowLog);
  if (cctx == nullptr) {
    return kDeltaMemoryError;
  }
  const std::size_t settings[] = {
      ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog),
      ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0),
      ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1),
      ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0),
  };
  for (std::size_t code : settings) {
    if (ZSTD_isError(code)) {
      return CompressError(code);
    }
  }
  if (referenceLength != 0) {
    // The prefix is referenced, not copied: `reference` must stay valid until the call ends.
    const std::size_t code = ZSTD_CCtx_refPrefix(cctx, reference, referenceLength);
    if (ZSTD_isError(code)) {
      return CompressError(code);
    }
  }

  const std::size_t capacity = ZSTD_compressBound(targetLength);
  if (ZSTD_isError(capacity)) {
    return kDeltaLimitError;
  }
  auto* out = static_cast<std::uint8_t*>(std::malloc(capacity));
  if (out == nullptr) {
    return kDeltaMemoryError;
  }
  const std::size_t written =
      ZSTD_compress2(cctx, out, capacity, targetLength == 0 ? kNoBytes : target, targetLength);
  if (ZSTD_isError(written)) {
    std::free(out);
    return CompressError(written);
  }
  // Hand back only what the delta needs; a failed shrink leaves the larger block, still valid.
  if (auto* shrunk = static_cast<std::uint8_t*>(std::realloc(out, written))) {
    out = shrunk;
  }
  *delta = out;
  *deltaLength = written;
  return kDeltaOk;
}

int zd_uncompress_into(const std::uint8_t* reference, std::size_t referenceLength,
                       CHeapBuffer& target, const std::uint8_t* delta, std::size_t deltaLength) {
  target.SetLength(0);
  if ((reference == nullptr && referenceLength != 0) || (delta == nullptr && deltaLength != 0)) {
    return kDeltaParameterError;
  }
  if (referenceLength > kMaxDeltaText) {
    return kDeltaLimitError;
  }
  if (deltaLength == 0) {
    return kDeltaDataError;
  }

  // Only the frames zd_compress1 writes are accepted: one frame, exactly filling the delta, with
  // a checksum and without a content size (a damaged size field must not size the output).
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, delta, deltaLength) != 0 || header.frameType != ZSTD_frame ||
      header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN || !header.checksumFlag ||
      header.dictID != 0) {
    return kDeltaDataError;
  }
  const std::size_t frameLength = ZSTD_findFrameCompressedSize(delta, deltaLength);
  if (ZSTD_isError(frameLength) || frameLength != deltaLength) {
    return kDeltaDataError;
  }
  // With no content size, the bound comes from the block headers: at most one block size per
  // block, which the delta's own length limits.
  const unsigned long long bound = ZSTD_decompressBound(delta, deltaLength);
  if (bound == ZSTD_CONTENTSIZE_ERROR) {
    return kDeltaDataError;
  }
  if (bound > kMaxDeltaText) {
    return kDeltaLimitError;
  }

  // One context per thread: making one costs more than a small delta's whole decoding. A reset
  // drops the previous call's prefix and parameters.
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> t_context;
  if (!t_context) {
    t_context.reset(ZSTD_createDCtx());
    if (!t_context) {
      return kDeltaMemoryError;
    }
  }
  ZSTD_DCtx* dctx = t_context.get();
  std::size_t code = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  if (!ZSTD_isError(code)) {
    code = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX_64);
  }
  if (!ZSTD_isError(code) && referenceLength != 0) {
    code = ZSTD_DCtx_refPrefix(dctx, reference, referenceLength);
  }
  if (ZSTD_isError(code)) {
    return DecompressError(code);
  }

  const auto capacity = static_cast<std::size_t>(bound);
  // At least one byte, so that an empty text still has a block.
  std::uint8_t* out = target.Reserve(capacity == 0 ? 1 : capacity);
  if (out == nullptr) {
    return kDeltaMemoryError;
  }
  const std::size_t produced = ZSTD_decompressDCtx(dctx, out, capacity, delta, deltaLength);
  if (ZSTD_isError(produced)) {
    return DecompressError(produced);
  }
  target.SetLength(produced);
  return kDeltaOk;
}

int zd_uncompress1(const std::uint8_t* reference, std::size_t referenceLength,
                   std::uint8_t** target, std::size_t* targetLength, const std::uint8_t* delta,
                   std::size_t deltaLength) {
  if (target == nullptr || targetLength == nullptr) {
    return kDeltaParameterError;
  }
  *target = nullptr;
  *targetLength = 0;
  CHeapBuffer text;
  const int rc = zd_uncompress_into(reference, referenceLength, text, delta, deltaLength);
  if (rc != kDeltaOk) {
    return rc;
  }
  const std::size_t produced = text.GetLength();
  const std::size_t capacity = text.GetCapacity();
  std::uint8_t* out = text.Release();
  if (out == nullptr) {
    return kDeltaMemoryError;
  }
  // The bound overshoots by up to one block; give the slack back when it is worth a copy.
  if (capacity - produced >= 4096) {
    if (auto* shrunk = static_cast<std::uint8_t*>(std::realloc(out, produced == 0 ? 1 : produced))) {
      out = shrunk;
    }
  }
  *target = out;
  *targetLength = produced;
  return kDeltaOk;
}

void zd_free(void* block) { std::free(block); }

}  // namespace KORVAN::Platform
