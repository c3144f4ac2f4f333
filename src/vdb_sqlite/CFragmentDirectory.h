#pragma once
// CFragmentDirectory: where the fragments of one binary table lie, held in memory for a reader
// of a read-only database (the exporter), so that a revision's fragments are found without a
// lookup by hash in the files.
//
// Fragments are stored and counted under their SHA-256, which spreads them evenly over the hash
// indexes of both files: every fragment read descends those indexes at a random place. Once the
// indexes of a long history no longer fit the page cache, nearly every such lookup reads pages
// from the files again, and the cost of a revision grows with the history. The directory reads
// both indexes once, in order, and keeps per fragment what a reader needs of them: the row of
// its bytes in the blob file and its stored type. A fragment's bytes are then read by row,
// which follows the order the history was written in (as the export does).
//
// Per fragment 16 bytes: the first 8 bytes of the hash and, packed, the blob row, the type and
// whether a counted reference was seen. Only an answer that nothing can make wrong is given:
//   - a prefix that two hashes share answers nothing (for either);
//   - a fragment without a count, with a count of 0 or less, or with a type beyond a byte answers
//     nothing;
// and the reader checks that the row it reads holds the full hash it looks for. Wherever no
// answer comes, the reader looks the hash up as before and reports what it finds.
//
// Built once (Add for the blob rows in hash order, then Count for the counts, then Seal), then
// only read: reads from several threads need no lock. Seal drops the entries that answer nothing:
// a long history's blob file holds many fragments no revision refers to any more, rows that
// would otherwise take room for as long as the export runs.

#include <cstdint>
#include <optional>
#include <vector>

namespace KORVAN::VDB {

class CFragmentDirectory {
 public:
  // The highest blob row the packing holds.
  static constexpr std::int64_t kMaxRow = (std::int64_t{1} << 48) - 1;

  struct TPlace {
    std::int64_t Row = 0;
    std::int32_t Type = 0;
  };

  // Room for `count` fragments, taken before the rows come.
  void Reserve(std::size_t count) { m_entries.reserve(count); }
  // A blob row that holds the bytes of `sha256` (32 bytes). Rows come in ascending order of
  // their hash; one out of order, or a row beyond kMaxRow, is left out.
  void Add(const std::uint8_t* sha256, std::int64_t row);
  // The count and stored type of `sha256`, from the reference counts.
  void Count(const std::uint8_t* sha256, std::int32_t type, std::int64_t refs);
  // Ends the building: keeps only the entries that answer, in room of their size. Find answers
  // as before it.
  void Seal();

  // Where the bytes of `sha256` lie and how they are stored; nothing when the directory cannot
  // tell for certain (see above).
  std::optional<TPlace> Find(const std::uint8_t* sha256) const;

  std::size_t GetCount() const { return m_entries.size(); }

 private:
  struct TEntry {
    std::uint64_t Prefix;
    // bits 0..47 row, 48..55 type, 56 counted, 57 shared prefix
    std::uint64_t Packed;
  };
  static constexpr std::uint64_t kRowMask = (std::uint64_t{1} << 48) - 1;
  static constexpr int kTypeShift = 48;
  static constexpr std::uint64_t kCounted = std::uint64_t{1} << 56;
  static constexpr std::uint64_t kShared = std::uint64_t{1} << 57;

  static std::uint64_t PrefixOf(const std::uint8_t* sha256);
  // Whether Find answers with the entry: counted with references, and its prefix its own.
  static bool Answers(const TEntry& entry);
  // The entry of the prefix, or null.
  TEntry* Lookup(std::uint64_t prefix);
  const TEntry* Lookup(std::uint64_t prefix) const;

  std::vector<TEntry> m_entries;
};

}  // namespace KORVAN::VDB
