#pragma once
// CTableOpList: the table operations (record added, updated or deleted) a transaction has not
// logged yet, when its database logs table operations (option 0x40). At most 16 entries; a
// later operation on the same table and key is merged into the pending one, so an add followed
// by updates logs one add with the final data. A full list logs the half of its entries with
// the fewest merges; pre-commit logs the rest.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vcm/CRecordBuffer.h"

namespace KORVAN::TDB {

struct TableOpEntry {
  std::string tableName;  // the first 17 characters; empty = a free entry
  std::uint32_t type = 0;  // 17 added or deleted (a delete carries empty data), 18 updated
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  std::uint32_t hits = 0;
  std::uint8_t flag = 0;

  bool IsFree() const { return tableName.empty(); }
};

class CTableOpList {
 public:
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kNameCharacters = 17;
  using Writer = std::function<void(const TableOpEntry&)>;

  // False only when the list is full.
  bool AddOperation(const std::string& tableName, std::uint32_t type, std::uint8_t flag,
                    const VCM::CRecordBuffer& key, const VCM::CRecordBuffer& data);
  // Sorts by hits when appended to since the last sort, then hands the entries from
  // count / 2 on to `write` and frees them.
  void WriteHalf(const Writer& write);
  // Hands every pending entry to `write` in list order and frees them all.
  void WriteAll(const Writer& write);
  std::size_t GetPendingCount() const;

  // The first 17 characters of a UTF-8 name.
  static std::string ShortName(const std::string& name);

 private:
  static void Free(TableOpEntry& entry);

  std::vector<std::unique_ptr<TableOpEntry>> m_entries;
  bool m_appended = false;
};

}  // namespace KORVAN::TDB
