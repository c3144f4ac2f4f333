#pragma once
// CTableStatistics: the per-table counters of a cached back end and their printable report.
//
// Each open table peer gets a block of 23 unsigned 32-bit counters on its first event, all 0
// when made. Event code n adds 1 to counter n, except the time codes (2, 6, 10, 14, 18, 21),
// which add the event's value in milliseconds. Other codes change nothing. Counters wrap at
// 2^32. Blocks are kept in table-peer order (by the peer's address), which is the order of the
// report's rows.
//
// Not thread-safe: the owning database serialises every call under its own lock.
//
// Report lines, each cut to kMaxReportLineUnits UTF-16 units:
//   the rule line, "Database: <path> (clients: <owners with a cache>)", the rule line,
//   the header line, one row per table, the rule line.
// A row is the table's name right-aligned in 27 places, then the counters in the order of the
// header: 0, 1, 3, 2, 4, then 5 to 22, each right-aligned in 7 places. The name is the peer's
// GetName; when it is longer than the database's path (the ODBC table prefix), the part after
// that many characters, at most 25 of them, is shown instead, so a prefixed name shows as its
// base name.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vcm/CArray.h"
#include "vcm/CMap.h"

namespace KORVAN::VDB {

class CTablePeer;

// The event codes, which are also the counter numbers.
enum TableStatistic : std::int32_t {
  kStatGetEqualReads = 0,
  kStatGetEqualCacheHits = 1,
  kStatGetEqualTime = 2,  // ms
  kStatGetEqualRows = 3,
  kStatGetEqualPrepares = 4,
  kStatScans = 5,
  kStatScanTime = 6,  // ms
  kStatScanRows = 7,
  kStatScanPrepares = 8,
  kStatFilters = 9,      // filtered scans
  kStatFilterTime = 10,  // ms
  kStatFilterRows = 11,
  kStatFilterPrepares = 12,
  kStatInserts = 13,
  kStatInsertTime = 14,  // ms
  kStatInsertPrepares = 15,
  kStatUpdates = 16,
  kStatUpdateCacheHits = 17,
  kStatUpdateTime = 18,  // ms
  kStatUpdatePrepares = 19,
  kStatDeletes = 20,
  kStatDeleteTime = 21,  // ms
  kStatDeletePrepares = 22,
  kTableStatisticCount = 23,
};

class CTableStatistics {
 public:
  using Counters = std::array<std::uint32_t, kTableStatisticCount>;

  // A report line is formatted into 1024 characters: at most 1023 UTF-16 units are kept.
  static constexpr std::size_t kMaxReportLineUnits = 1023;
  // At most this many characters of a prefixed table name are shown.
  static constexpr std::size_t kMaxShownNameUnits = 25;

  // Adds the event to the table's block, making the block on the first valid event. A code
  // outside 0..22 changes nothing. `events` events of a counting code are added at once.
  void Add(const CTablePeer& table, std::int32_t code, std::uint32_t value,
           std::uint32_t events = 1);
  // Frees the table's block; nothing when it has none.
  void Remove(const CTablePeer& table);
  // Frees every block.
  void Reset();

  // The table's counters, or null when it has no block.
  const Counters* Find(const CTablePeer& table) const;

  // The report's lines for a database with this path and this many owners with a cache.
  CArray<std::string> FormatReport(std::string_view path, std::int32_t clients) const;

  // The name a row shows for a table named `name` in a database whose path is `path`.
  static std::string ShownTableName(std::string_view name, std::string_view path);

 private:
  struct Block {
    const CTablePeer* table = nullptr;
    Counters counters{};
  };

  CMap<std::uint64_t, Block> m_blocks;  // by the peer's address
};

}  // namespace KORVAN::VDB
