#pragma once
// CSystemCodec: the converter behind encoding code 3, the system's own multibyte encoding.
//
// The system encoding is UTF-8 on Linux, so the platform's codec is strict UTF-8. Tests put a
// single-byte code page in its place (together with VFH::SetSystemEncodingForTesting) so that
// the code-page paths of the streams run as they would on a code-page system.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace KORVAN::VFH {

class CSystemCodec {
 public:
  virtual ~CSystemCodec() = default;

  // Appends the characters of the bytes to `out`. An incomplete character at the very end
  // (at most 3 bytes) is left for the next block: `tail` says how many bytes that is. False
  // when the bytes are not valid in the encoding.
  virtual bool Decode(const std::uint8_t* bytes, std::size_t count, std::u32string& out,
                      std::size_t& tail) const = 0;

  // Appends the encoded characters to `out`; false when a character has no form in the
  // encoding.
  virtual bool Encode(std::u32string_view text, std::string& out) const = 0;
};

// The codec in use: the one set for testing, else the platform's.
const CSystemCodec& GetSystemCodec();

// Replaces the codec for the whole process; null restores the platform's. The caller keeps the
// codec alive while it is set. Tests only.
void SetSystemCodecForTesting(const CSystemCodec* codec);

}  // namespace KORVAN::VFH
