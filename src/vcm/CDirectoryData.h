#pragma once
// CDirectoryData: a folder revision's listing of sub-folders or files, name -> id. See
// CDirectoryListing for the two forms it is kept in.
//
// Serialised record (records follow each other without gaps, in name order):
//
//   OFFSET SIZE DESCRIPTION
//      0     4  id, big-endian
//      4     1  name length n in bytes (0-255)
//      5     n  name, UTF-8, no terminator
//
// Example: {A, 7} then {b, 2} serialise as 00 00 00 07 01 41 00 00 00 02 01 62.

#include <cstdint>
#include <string>
#include <string_view>

#include "vcm/CDirectoryListing.h"
#include "vcm/CStringPool.h"

namespace KORVAN::VCM {

struct TDirectoryEntry {
  static constexpr std::size_t kIdOffset = 0;
  static constexpr std::size_t kNameLengthOffset = 4;
  static constexpr std::size_t kHeadSize = 5;  // the name follows
  static constexpr std::size_t kTrailerSize = 0;

  TPooledString Name;
  std::uint32_t Id = 0;

  // Reads the fixed fields (kHeadSize bytes at p); answers the trailer size after the name.
  std::size_t ReadHead(const std::uint8_t* p);
  void ReadTrailer(const std::uint8_t*) {}
  // Writes the fixed fields but the name length.
  void WriteHead(std::uint8_t* p) const;
  void WriteTrailer(std::uint8_t*) const {}
};
static_assert(TDirectoryEntry::kNameLengthOffset + 1 == TDirectoryEntry::kHeadSize);

class CDirectoryData : public CDirectoryListing<TDirectoryEntry> {
 public:
  CDirectoryData() = default;
  CDirectoryData(const CDirectoryData&) = default;
  CDirectoryData& operator=(const CDirectoryData&) = default;

  // Appends an entry. A name that is not valid UTF-8 or longer than 255 bytes throws
  // EFilePathEncodingError and changes nothing.
  void Add(std::string_view name, std::uint32_t id);
  // Removes the first entry with the id; an absent id changes nothing.
  void Remove(std::uint32_t id);
  // Empties the listing.
  void Clear();
  // Looks a name up without regard to case.
  bool Find(std::string_view name, std::uint32_t& id);
  // The entry at a position from GetFirst or an earlier GetNext; see NextEntry.
  bool GetNext(std::uint32_t& position, std::string& name, std::uint32_t& id);
};

}  // namespace KORVAN::VCM
