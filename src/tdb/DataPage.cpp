#include "tdb/DataPage.h"

#include <cstring>

#include "tdb/CPageRef.h"
#include "tdb/Crc32.h"
#include "tdb/TdbEndian.h"

namespace KORVAN::TDB {

std::uint32_t ComputePageCrc(const std::uint8_t* page, std::size_t length) {
  const std::size_t from = kPageCrcOffset + 4;
  if (length <= from) return 0;
  return Crc32(page + from, length - from);
}

void StampPageCrc(std::uint8_t* page, std::size_t length) {
  Store32BE(page + kPageCrcOffset, ComputePageCrc(page, length));
}

namespace {

// Whether the entries of a B-tree page fill its body exactly up to `used`: leaf entries of
// k + 3 + n bytes (a long entry's data is the 4-byte first continuation page), or an index
// body of a 4-byte child followed by separators of k + 5 bytes. Every reader of the entries
// walks them up to `used` trusting these lengths. Continuation pages hold raw bytes.
bool EntriesFillBody(const std::uint8_t* page, std::size_t used, std::uint16_t flags) {
  if ((flags & kPageFlagLeaf) == 0 && (flags & kPageFlagContinuation) != 0) return true;
  if ((flags & kPageFlagLeaf) != 0) {
    std::size_t at = kPageHeaderSize;
    while (at < used) {
      if (used - at < 3) return false;
      const std::size_t k = page[at];
      if (used - at - 3 < k) return false;
      const std::uint16_t word = Load16BE(page + at + 1 + k);
      const std::size_t n = word & kEntryLengthMask;
      if ((word & kEntryLong) != 0 && n != 4) return false;
      if (used - at - 3 - k < n) return false;
      at += k + 3 + n;
    }
    return true;
  }
  if (used == kPageHeaderSize) return true;
  std::size_t at = kFirstSeparatorOffset;
  if (used < at) return false;
  while (at < used) {
    const std::size_t size = 1 + std::size_t{page[at]} + kChildSize;
    if (used - at < size) return false;
    at += size;
  }
  return true;
}

}  // namespace

std::int32_t CheckPage(const std::uint8_t* page) {
  const std::uint16_t flags = Load16BE(page + kPageFlagsOffset);
  std::size_t used = Load16BE(page + kPageUsedOffset);
  if (flags & kPageFlagBitset) {
    used = kPageSize;
  } else if (used < kPageHeaderSize || used > kPageSize) {
    return 1009;
  }
  const std::uint32_t stored = Load32BE(page + kPageCrcOffset);
  if (stored != ComputePageCrc(page, used) && stored != ComputePageCrc(page, kPageSize))
    return 1010;
  if ((flags & kPageFlagBitset) == 0 && !EntriesFillBody(page, used, flags)) return 1026;
  return 0;
}

void FormatBitsetPage(std::uint8_t* page) {
  std::memset(page, 0, kPageSize);
  Store16BE(page + kPageFlagsOffset, kPageFlagBitset);
  Store16BE(page + kPageUsedOffset, static_cast<std::uint16_t>(kPageSize));
  page[kPageHeaderSize] = 0x01;
}

}  // namespace KORVAN::TDB
