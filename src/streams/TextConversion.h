#pragma once
// The text codecs of the streams: names of the encoding codes, byte-order marks, and the
// decoders and encoders between stored bytes and characters.
//
// Stored forms, by encoding code (VFH::Encoding):
//   0 UTF-8          strict: overlong forms, surrogates and values above U+10FFFF are invalid
//   1 UTF-16LE       two-byte little-endian units; surrogates must pair
//   2 UTF-32LE       four-byte little-endian units, each a scalar value
//   3 system         the system codec (CSystemCodec)
//   4 binary, 5 ISO-8859-1
//                    one byte per character, the byte's value being the code point
// Byte-order marks: EF BB BF (0), FF FE 00 00 (2), 00 00 FE FF (9), FF FE (1), FE FF (8).
//
// A block of stored text may end inside a character; the decoders then stop before it and
// report its bytes (at most 3) as the tail, which the streams carry to the next block.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace KORVAN::VFH {

// The text units that line-end and keyword processing look for, in every unit width.
namespace TextUnit {
inline constexpr std::uint32_t kTab = 0x09;
inline constexpr std::uint32_t kLF = 0x0A;
inline constexpr std::uint32_t kCR = 0x0D;
inline constexpr std::uint32_t kBlank = 0x20;
inline constexpr std::uint32_t kDollar = 0x24;
inline constexpr std::uint32_t kColon = 0x3A;
}  // namespace TextUnit

// The name of an encoding code in messages: "UTF-8", "UTF-16", ..., "unknown" for 6, 7 and any
// code without a name.
const char* EncodingName(int code);

// The encoding whose byte-order mark starts the bytes, the marks tested in the order
// EF BB BF, FF FE 00 00, 00 00 FE FF, FF FE, FE FF (a block shorter than a mark is not tested
// for it); -1 when none. `markLength` receives the mark's size.
int FindByteOrderMark(const std::uint8_t* bytes, std::size_t count, std::size_t& markLength);

// The mark put in front of stored text: EF BB BF for UTF-8, FF FE for UTF-16LE, FE FF for
// UTF-16BE; empty for every other encoding.
std::string_view ByteOrderMarkOf(int encoding);

// The pairs a read stream converts (lenient: binary data is taken as ISO-8859-1).
bool IsReadConversionSupported(int source, int target, bool lenient);
// The pairs a write stream converts.
bool IsWriteConversionSupported(int source, int target);

// Strict UTF-8: appends the characters; an incomplete but so far valid sequence at the end is
// left as the tail. False for invalid bytes.
bool DecodeUtf8Block(const std::uint8_t* bytes, std::size_t count, std::u32string& out,
                     std::size_t& tail);
// Appends the UTF-8 form of scalar values.
void EncodeUtf8(std::u32string_view text, std::string& out);

// Decodes with the decoder of `source` (0 to 5). Before an 8-bit source (3, 4, 5) is decoded,
// a NUL byte fails the decode, or reads as a full stop when `lenient` is set.
bool DecodeText(int source, bool lenient, const std::uint8_t* bytes, std::size_t count,
                std::u32string& out, std::size_t& tail);
// Encodes into `target` (0, 1, 2, 3 or 5), appending to `out`; false when a character has no
// form there.
bool EncodeText(int target, std::u32string_view text, std::string& out);

// Encodes in the 8-bit encoding that stands for a byte-form stream encoding: UTF-8 for 0, the
// system codec for 3, ISO-8859-1 for every other code.
bool EncodeEightBit(int encoding, std::u32string_view text, std::string& out);

}  // namespace KORVAN::VFH
