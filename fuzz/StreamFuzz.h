#pragma once
// What the stream fuzz targets share: reading a stream to its end with Read sizes taken from
// the input's ops.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "FuzzInput.h"
#include "streams/CReadStream.h"

namespace KORVAN::Fuzz {

// Reads the stream to its end. The Reads take 4 * (op + 1) bytes (4 to 1024, whole units of
// every width) with the ops of `sizes` in turn, or `fallback` bytes each without ops. Every
// Read must give no more than asked, in whole units of `width` bytes (0: any), and the output
// must stay within `bound` bytes.
inline std::string ReadToEnd(VFH::CReadStream& stream, std::span<const std::uint8_t> sizes,
                             std::uint32_t fallback, int width, std::size_t bound) {
  std::string out;
  std::uint8_t buffer[4 * 256];
  FUZZ_CHECK(fallback <= sizeof buffer);
  for (std::size_t i = 0;; ++i) {
    const std::uint32_t size = sizes.empty() ? fallback : 4u * (sizes[i % sizes.size()] + 1u);
    const std::uint32_t n = stream.Read(buffer, size);
    FUZZ_CHECK(n <= size);
    if (n == 0) return out;
    if (width > 0) FUZZ_CHECK(n % static_cast<std::uint32_t>(width) == 0);
    out.append(reinterpret_cast<const char*>(buffer), n);
    FUZZ_CHECK(out.size() <= bound);
  }
}

}  // namespace KORVAN::Fuzz
