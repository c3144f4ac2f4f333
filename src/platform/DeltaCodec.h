#pragma once
// The delta kit: one call makes a delta that rebuilds a target from a reference, one call applies
// it. Revision chains store reverse deltas made here; the submit code stores forward deltas.
//
// A delta is one zstd frame (RFC 8878) of the target, compressed with the reference loaded as
// the frame's prefix, so that matches reach back into the reference:
//
//   OFFSET SIZE DESCRIPTION
//      0     4  zstd magic number 0xFD2FB528, little-endian
//      4   2-6  frame header: window descriptor covering reference plus target (at least 1 KiB),
//               no content size, no dictionary id, the content-checksum flag set
//      *     *  blocks (3-byte header each, at most 128 KiB of target per block)
//    end-4   4  low 32 bits of the XXH64 of the target, little-endian
//
// The target size is left out of the header on purpose: the decoder sizes its output from the
// block headers it walks, so that a damaged size field cannot make it allocate more than the
// blocks can produce. The checksum catches most damage inside the blocks. A delta is only
// meaningful together with the exact reference it was made from; applied to any other
// reference, it gives an error or (rarely) a wrong text, which the revision hash catches.
//
// Buffers handed out are allocated on the general heap (malloc); the caller releases them with
// zd_free. zd_uncompress_into writes into a buffer the caller keeps instead, so that a chain of
// deltas applied one after the other allocates nothing once the buffers are large enough. Each
// thread keeps one decompression context, made at its first call and reused by every later one.

#include <cstddef>
#include <cstdint>

#include "platform/CHeapBuffer.h"

namespace KORVAN::Platform {

// Result codes of the two calls. The decoder never faults on damaged input, so the code a
// fault-catching wrapper would use (-4) never occurs here.
inline constexpr int kDeltaOk = 0;
inline constexpr int kDeltaMemoryError = -1;     // an allocation failed
inline constexpr int kDeltaParameterError = -2;  // a null pointer where bytes or a result belong
inline constexpr int kDeltaDataError = -3;       // the delta is damaged or not for this reference
inline constexpr int kDeltaLimitError = -5;      // a length beyond kMaxDeltaText
inline constexpr int kDeltaInternalError = -6;   // the codec failed on input it should accept

// The longest reference or target the kit takes (texts travel in buffers with 32-bit lengths).
inline constexpr std::size_t kMaxDeltaText = 0xFFFFFFFFu;

// Makes the delta that rebuilds `target` from `reference`. Either text may be empty (a null
// pointer is allowed with length 0). On success *delta is a heap block of *deltaLength bytes;
// on failure *delta is null and *deltaLength 0.
int zd_compress1(const std::uint8_t* reference, std::size_t referenceLength,
                 const std::uint8_t* target, std::size_t targetLength, std::uint8_t** delta,
                 std::size_t* deltaLength);

// Applies `delta` to `reference`. On success *target is a heap block (never null, also for an
// empty text) of *targetLength bytes; on failure *target is null and *targetLength 0. Any byte
// sequence is accepted as a delta: damage gives kDeltaDataError (or kDeltaLimitError), never a
// fault or a read outside the given bytes.
int zd_uncompress1(const std::uint8_t* reference, std::size_t referenceLength,
                   std::uint8_t** target, std::size_t* targetLength, const std::uint8_t* delta,
                   std::size_t deltaLength);

// zd_uncompress1 into `target`, whose block is reused (grown when the text needs more room than
// it has). `target` must not hold `reference` or `delta`. On failure its length is 0.
int zd_uncompress_into(const std::uint8_t* reference, std::size_t referenceLength,
                       CHeapBuffer& target, const std::uint8_t* delta, std::size_t deltaLength);

// Releases a block that zd_compress1 or zd_uncompress1 handed out; null is allowed.
void zd_free(void* block);

}  // namespace KORVAN::Platform
