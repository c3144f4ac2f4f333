#pragma once
// CInflater: one zlib inflate context, set up at first use and reusable through Reset.
// The data is zlib's own stream format (header, deflate data, Adler-32 trailer).
//
// States: fresh --first Inflate--> inflating --Z_STREAM_END--> at end
//         inflating/at end --Reset--> inflating (empty input); any --End--> fresh

#include <cstdint>

#include <zlib.h>

namespace KORVAN::VFH {

class CInflater {
 public:
  CInflater() = default;
  // Ends the context without a check.
  ~CInflater();
  CInflater(const CInflater&) = delete;
  CInflater& operator=(const CInflater&) = delete;

  bool IsInitialised() const { return m_initialised; }
  // Starts a new stream on the same context; EInflateException when zlib refuses.
  void Reset();
  // Frees the context; EInflateException when zlib reports an inconsistent state.
  void End();

  // Offers the next compressed bytes; they must stay valid while HasInput holds.
  void SetInput(const std::uint8_t* bytes, std::uint32_t count);
  bool HasInput() const { return m_stream.avail_in > 0; }
  // The last run filled its output area, so zlib may have more output without new input.
  bool MayHaveOutput() const { return m_outputFull; }
  // The end of the compressed stream has been reached.
  bool IsAtEnd() const { return m_atEnd; }

  // Inflates into `room` bytes at `out` and returns the number produced. A run that cannot
  // progress for want of input or room is no error; any other result of zlib but success
  // and stream end raises EInflateException with it.
  std::uint32_t Inflate(std::uint8_t* out, std::uint32_t room);

 private:
  void EnsureInitialised();

  z_stream m_stream{};
  bool m_initialised = false;
  bool m_outputFull = false;
  bool m_atEnd = false;
};

}  // namespace KORVAN::VFH
