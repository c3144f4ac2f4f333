#pragma once
// The page of a native data file (".tdf"): 4096 bytes, page n at byte (n - 1) x 4096, page
// numbers from 1 (0 = no page). Every page starts with this header, big-endian:
//
//   OFFSET SIZE DESCRIPTION
//      0     4  CRC: zlib crc32 (initial 0) of bytes 4..used-1 as written; a reader also
//               accepts crc32 of bytes 4..4095 (pages restored whole)
//      4     4  next page (B-tree sibling or continuation); 0 in bitset pages
//      8     4  previous page; 0 in bitset pages
//     12     4  parent page; a root's sequence counter; page 2's log serial; 0 in bitset pages
//     16     2  flags: 0x1 leaf, 0x2 root, 0x4 continuation, 0x8 allocation bitset page
//     18     2  used: bytes in use counting the header (20 = empty); 4096 in bitset pages
//     20     -  body: B-tree entries, or the allocation bitset
//
// Allocation bitset page k is page k x 32608 + 1; its bytes 20..4095 hold one bit per page of
// its group (pages k x 32608 + 1 .. (k + 1) x 32608), bit b in byte 20 + b / 8 under
// 1 << (b mod 8), 1 = in use; bit 0 is the bitset page itself. See
// docs/formats/native-data-file.md.

#include <cstddef>
#include <cstdint>

namespace KORVAN::TDB {

inline constexpr std::size_t kPageSize = 4096;
inline constexpr std::size_t kPageCrcOffset = 0;
inline constexpr std::size_t kPageNextOffset = 4;
inline constexpr std::size_t kPagePreviousOffset = 8;
inline constexpr std::size_t kPageParentOffset = 12;
inline constexpr std::size_t kPageFlagsOffset = 16;
inline constexpr std::size_t kPageUsedOffset = 18;
inline constexpr std::size_t kPageHeaderSize = 20;
static_assert(kPageUsedOffset + 2 == kPageHeaderSize);

inline constexpr std::uint16_t kPageFlagLeaf = 0x1;
inline constexpr std::uint16_t kPageFlagRoot = 0x2;
inline constexpr std::uint16_t kPageFlagContinuation = 0x4;
inline constexpr std::uint16_t kPageFlagBitset = 0x8;

inline constexpr std::size_t kBitsetBytes = kPageSize - kPageHeaderSize;
inline constexpr std::uint32_t kPagesPerBitset = kBitsetBytes * 8;
static_assert(kPagesPerBitset == 32608);

// Pages with fixed roles.
inline constexpr std::uint32_t kFirstBitsetPage = 1;
inline constexpr std::uint32_t kDirectoryRootPage = 2;

// crc32 (initial 0) of bytes 4..length-1 of a page.
std::uint32_t ComputePageCrc(const std::uint8_t* page, std::size_t length);
// Stores the CRC of bytes 4..length-1 at offset 0.
void StampPageCrc(std::uint8_t* page, std::size_t length);
// The check of a page read from the file: 0 when sound, else the error code (1009 for a used
// length outside 20-4096 on a page that is not a bitset page, 1010 when neither CRC matches,
// 1026 when the entries of a leaf or index page do not fill its body exactly up to the used
// length; see CPageRef.h for the entries).
std::int32_t CheckPage(const std::uint8_t* page);
// Fills `page` as a new bitset page whose only set bit is its own.
void FormatBitsetPage(std::uint8_t* page);

}  // namespace KORVAN::TDB
