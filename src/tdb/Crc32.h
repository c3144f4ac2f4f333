#pragma once
// The CRC-32 every checksum of the native engine's files uses: the zlib crc32 (the CRC of gzip
// and PNG, reflected polynomial 0xEDB88320) with initial value 0, so crc32("123456789") is
// 0xCBF43926. Computed with libdeflate, which folds with carry-less multiplies where the
// processor has them: five to seven times zlib's speed on the 508-byte binary pages and
// 4096-byte data pages read back. The values are zlib's, bit for bit.

#include <cstddef>
#include <cstdint>

namespace KORVAN::TDB {

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count);
// The CRC of bytes that follow those whose CRC is `crc`: Crc32(Crc32(a, n), b, m) is the CRC of
// a's n bytes followed by b's m.
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count);

}  // namespace KORVAN::TDB
