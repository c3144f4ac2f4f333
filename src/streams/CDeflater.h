#pragma once
// CDeflater: one zlib deflate context at a fixed level, set up at first use and reusable
// through Reset. What it produces is zlib's own stream format (header, deflate data,
// Adler-32 trailer).

#include <cstdint>
#include <functional>

#include <zlib.h>

#include "vcm/CByteBuffer.h"

namespace KORVAN::VFH {

class CDeflater {
 public:
  // Where the compressed bytes go, piece by piece.
  using Sink = std::function<void(const std::uint8_t* bytes, std::uint32_t count)>;

  explicit CDeflater(int level) : m_level(level) {}
  // Ends the context without a check.
  ~CDeflater();
  CDeflater(const CDeflater&) = delete;
  CDeflater& operator=(const CDeflater&) = delete;

  bool IsInitialised() const { return m_initialised; }
  // Starts a new stream on the same context; EDeflateException when zlib refuses.
  void Reset();
  // Frees the context; EDeflateException when zlib reports that data was still pending.
  void End();

  // Compresses `count` bytes, each given to zlib exactly once, through an output area of
  // `areaSize` bytes held in `area`; each run's output goes to `sink`. With `final` the
  // compressed stream is completed. Results of zlib other than success and stream end raise
  // EDeflateException.
  void Deflate(const std::uint8_t* bytes, std::uint32_t count, bool final, VCM::CByteBuffer& area,
               std::uint32_t areaSize, const Sink& sink);

 private:
  void EnsureInitialised();

  z_stream m_stream{};
  int m_level;
  bool m_initialised = false;
};

}  // namespace KORVAN::VFH
