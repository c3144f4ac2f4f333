#pragma once
// CDirectoryData2: a listing whose entries also carry a revision, a sync level and an extra
// value. See CDirectoryListing for the two forms it is kept in.
//
// Serialised record (records follow each other without gaps, in name order):
//
//   OFFSET SIZE DESCRIPTION
//      0     4  id, big-endian
//      4     4  revision, big-endian
//      8     4  level word, big-endian: bit 31 set = an extra value follows the name, and the
//               sync level is bits 0-22; bit 31 clear = no extra value, the sync level is the
//               whole word
//     12     1  name length n in bytes (0-255)
//     13     n  name, UTF-8, no terminator
//   13+n     4  extra value, big-endian (only with bit 31 of the level word)
//
// The writer always sets bit 31 and writes the extra value (its low 32 bits), so each record
// it writes is n + 17 bytes; the reader accepts both shapes. The extra value has no meaning
// here; it is carried and stored.

#include <cstdint>
#include <string>
#include <string_view>

#include "vcm/CDirectoryListing.h"
#include "vcm/CStringPool.h"

namespace KORVAN::VCM {

struct TDirectoryEntry2 {
  static constexpr std::size_t kIdOffset = 0;
  static constexpr std::size_t kRevisionOffset = 4;
  static constexpr std::size_t kLevelWordOffset = 8;
  static constexpr std::size_t kNameLengthOffset = 12;
  static constexpr std::size_t kHeadSize = 13;  // the name follows
  static constexpr std::size_t kTrailerSize = 4;
  static constexpr std::uint32_t kHasExtraBit = 0x80000000u;
  static constexpr std::uint32_t kSyncLevelMask = 0x007FFFFFu;

  TPooledString Name;
  std::uint32_t Id = 0;
  std::uint32_t Revision = 0;
  std::uint32_t SyncLevel = 0;  // 23 bits significant when written
  std::uint64_t Extra = 0;      // only the low 32 bits are stored

  // Reads the fixed fields (kHeadSize bytes at p); answers the trailer size after the name.
  std::size_t ReadHead(const std::uint8_t* p);
  void ReadTrailer(const std::uint8_t* p);
  // Writes the fixed fields but the name length.
  void WriteHead(std::uint8_t* p) const;
  void WriteTrailer(std::uint8_t* p) const;
};
static_assert(TDirectoryEntry2::kNameLengthOffset + 1 == TDirectoryEntry2::kHeadSize);

class CDirectoryData2 : public CDirectoryListing<TDirectoryEntry2> {
 public:
  CDirectoryData2() = default;
  CDirectoryData2(const CDirectoryData2&) = default;
  CDirectoryData2& operator=(const CDirectoryData2&) = default;

  // Appends an entry with extra value 0. A name that is not valid UTF-8 or longer than 255
  // bytes throws EFilePathEncodingError and changes nothing.
  void Add(std::string_view name, std::uint32_t id, std::uint32_t revision,
           std::uint32_t syncLevel);
  // The entry at a position from GetFirst or an earlier GetNext; see NextEntry.
  bool GetNext(std::uint32_t& position, std::string& name, std::uint32_t& id,
               std::uint32_t& revision, std::uint32_t& syncLevel, std::uint64_t& extra);
};

}  // namespace KORVAN::VCM
