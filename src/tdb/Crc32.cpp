/*
 * Computes checksums through libdeflate, either from a fresh start at 0 or continuing a running
 * CRC.
 */
#include "tdb/Crc32.h"

#include <libdeflate.h>

namespace KORVAN::TDB {

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count) {
  return libdeflate_crc32(0, bytes, count);
}

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count) {
  return libdeflate_crc32(crc, bytes, count);
}

}  // namespace KORVAN::TDB
