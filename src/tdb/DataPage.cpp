#include "tdb/DataPage.h"

#include <zlib.h>

#include <cstring>

#include "tdb/TdbEndian.h"

namespace KORVAN::TDB {

std::uint32_t ComputePageCrc(const std::uint8_t* page, std::size_t length) {
  const std::size_t from = kPageCrcOffset + 4;
  if (length <= from) return 0;
  return static_cast<std::uint32_t>(crc32(0, page + from, static_cast<uInt>(length - from)));
}

void StampPageCrc(std::uint8_t* page, std::size_t length) {
  Store32BE(page + kPageCrcOffset, ComputePageCrc(page, length));
}

std::int32_t CheckPage(const std::uint8_t* page) {
  const std::uint16_t flags = Load16BE(page + kPageFlagsOffset);
  std::size_t used = Load16BE(page + kPageUsedOffset);
  if (flags & kPageFlagBitset) {
    used = kPageSize;
  } else if (used < kPageHeaderSize || used > kPageSize) {
    return 1009;
  }
  const std::uint32_t stored = Load32BE(page + kPageCrcOffset);
  if (stored == ComputePageCrc(page, used)) return 0;
  if (stored == ComputePageCrc(page, kPageSize)) return 0;
  return 1010;
}

void FormatBitsetPage(std::uint8_t* page) {
  std::memset(page, 0, kPageSize);
  Store16BE(page + kPageFlagsOffset, kPageFlagBitset);
  Store16BE(page + kPageUsedOffset, static_cast<std::uint16_t>(kPageSize));
  page[kPageHeaderSize] = 0x01;
}

}  // namespace KORVAN::TDB
