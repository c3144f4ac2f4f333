#pragma once
// CRevisionRowDirectory: every fragment row of one binary table, sorted by revision, for the
// readers of a database that no writer can change (read-only, its main file read as immutable),
// so that a revision's rows are found by a search instead of a query of the rows table each (a
// descent of its key index and one of the table per revision read).
//
// Built once from one scan of the rows table in storage order (no descents), each row's hash
// resolved through the fragment directory (CFragmentDirectory), then sorted in place. It grows
// with the history, so it is kept in a spill file (Platform::CSpillFile: file pages, not the
// process's heap), mapped shared; the file's blocks are reserved before the first store through
// the map, so a full disk refuses the build instead of ending the process.
//
// Rows as kept in the file (native byte order; the file is the process's own and goes with it):
//   OFFSET SIZE DESCRIPTION
//      0     4  fileid    (the stored signed 32-bit integer's bits)
//      4     4  streamid  (likewise)
//      8     4  revision  (likewise)
//     12     4  fragment number (0 .. 2^32-1)
//     16    32  the SHA-256 the row names
//     48     8  where its bytes lie: bit 63 known, bits 48..55 stored type, bits 0..47 blob row;
//               0 when the fragment directory cannot tell (the reader looks the hash up)
// sorted by (fileid, streamid, revision, fragment) as unsigned numbers; then the revision table:
//   OFFSET SIZE DESCRIPTION
//      0     4  slot: 1 + the index of a revision's first row, 0 empty
// of a power of two slots, at least twice the rows, each revision in the first free slot from
// the one its ids hash to (open addressing, linear probing): a revision's rows are found by one
// or two looks, where a search of the sorted rows would touch pages all over the file.
//
// Only whole answers: a revision without rows here has none in the file, because the build read
// every row of a file nothing changes. The reader still checks everything it checks of a
// query's rows (fragment numbers without gaps, the bytes against the row's full hash).
//
// Built by Create, Add for each row, Seal; then only read (Find from several threads needs no
// lock).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vdb_sqlite/CFragmentDirectory.h"

namespace KORVAN::Platform {
class CSpillFile;
}

namespace KORVAN::VDB {

class CRevisionRowDirectory {
 public:
  struct TRow {
    std::uint32_t FileId;
    std::uint32_t StreamId;
    std::uint32_t Revision;
    std::uint32_t Fragment;
    std::uint8_t Sha256[32];
    std::uint64_t Place;

    // Where the row's bytes lie, when the fragment directory knew.
    std::optional<CFragmentDirectory::TPlace> GetPlace() const;
  };
  static constexpr std::size_t kFileIdOffset = 0;
  static constexpr std::size_t kStreamIdOffset = 4;
  static constexpr std::size_t kRevisionOffset = 8;
  static constexpr std::size_t kFragmentOffset = 12;
  static constexpr std::size_t kSha256Offset = 16;
  static constexpr std::size_t kPlaceOffset = 48;
  static constexpr std::size_t kRowSize = 56;
  static constexpr std::size_t kSlotSize = 4;
  // Create refuses this many rows or more (the slots number them in 32 bits).
  static constexpr std::uint64_t kMostRows = 0xffffffffu;

  // Room for `count` rows in a new spill file in `folder`; null when the file, its room or its
  // map cannot be had (readers then query the rows).
  static std::unique_ptr<CRevisionRowDirectory> Create(const std::string& folder,
                                                       std::uint64_t count);
  ~CRevisionRowDirectory();
  CRevisionRowDirectory(const CRevisionRowDirectory&) = delete;
  CRevisionRowDirectory& operator=(const CRevisionRowDirectory&) = delete;

  // One row, with where its fragment lies (none: not known). False when every row the room was
  // made for is added already.
  bool Add(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
           std::uint32_t fragment, const std::uint8_t* sha256,
           std::optional<CFragmentDirectory::TPlace> place);
  // Ends the building: sorts the rows. False when fewer rows came than the room was made for
  // (the count and the scan disagree: the directory cannot be trusted to be whole).
  bool Seal();

  // The revision's rows in fragment order; empty when it has none.
  std::span<const TRow> Find(std::uint32_t fileId, std::uint32_t streamId,
                             std::uint32_t revision) const;

  std::uint64_t GetCount() const { return m_count; }
  // The bytes of the spill file: the rows and the revision table.
  std::uint64_t GetFileSize() const {
    return m_capacity * kRowSize + (m_slotMask + 1) * kSlotSize;
  }

 private:
  CRevisionRowDirectory(std::unique_ptr<Platform::CSpillFile> file, std::uint8_t* map,
                        std::uint64_t capacity, std::uint64_t slots);

  std::unique_ptr<Platform::CSpillFile> m_file;
  TRow* m_rows;
  std::uint32_t* m_slots;
  std::uint64_t m_capacity;
  std::uint64_t m_slotMask;
  std::uint64_t m_count = 0;
};

}  // namespace KORVAN::VDB
