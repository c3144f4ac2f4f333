/*
 * Keeps event counters per table peer, in a map keyed by the peer's address, and prints them as
 * report lines. Add makes a block on demand and raises one counter in it; the other methods read
 * or empty the same map. A block also holds a plain pointer to its peer, which FormatReport
 * follows to get the name, so the block has to go, through Remove or Reset, before the peer is
 * destroyed.
 */
#include "vdb/CTableStatistics.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "vcm/CTrace.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vdb/CTablePeer.h"
#include "vdb/Messages.h"

namespace KORVAN::VDB {

namespace {

// The row shows the counters in the header's order: reads, hits, rows, time, prepares, then
// the rest in counter order.
constexpr std::array<std::int32_t, kTableStatisticCount> kRowOrder = {
    0, 1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

// Counts percent signs, so a literal %% in the row format would count as two and fail the
// assertion below, which wants 24: one name and 23 counters.
constexpr std::size_t CountConversions(const char* format) {
  std::size_t count = 0;
  for (; *format != '\0'; ++format) count += *format == '%' ? 1 : 0;
  return count;
}
static_assert(CountConversions(Messages::kStatisticsRow) == 1 + kTableStatisticCount,
              "a row formats the name and every counter");

bool IsTimeCode(std::int32_t code) {
  return code == kStatGetEqualTime || code == kStatScanTime || code == kStatFilterTime ||
         code == kStatInsertTime || code == kStatUpdateTime || code == kStatDeleteTime;
}

std::uint64_t Identity(const CTablePeer& table) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&table));
}

// The text's length in UTF-16 units; a text that is not valid UTF-8 counts its bytes.
std::size_t CountUtf16Units(std::string_view text) {
  return VCM::Utf16Length(text).value_or(text.size());
}

void AddLine(CArray<std::string>& lines, std::string line) {
  line.resize(VCM::CutToUtf16Units(line, CTableStatistics::kMaxReportLineUnits));
  lines.Add(std::move(line));
}

// The index pack turns the array into 23 separate Printf arguments, each looked up through
// kRowOrder: I = 2 prints counter 3 and I = 3 prints counter 2.
template <std::size_t... I>
std::string FormatRow(const std::string& name, const CTableStatistics::Counters& counters,
                      std::index_sequence<I...>) {
  std::string row;
  return VCM::Printf(row, Messages::kStatisticsRow, name.c_str(), counters[kRowOrder[I]]...);
}

}  // namespace

void CTableStatistics::Add(const CTablePeer& table, std::int32_t code, std::uint32_t value,
                           std::uint32_t events) {
  // Tested before the lookup, so that a bad code neither makes a block, which would show as a row
  // of zeros, nor indexes outside the array.
  if (code < 0 || code >= kTableStatisticCount) return;
  Block* block = m_blocks.Find(Identity(table));
  if (block == nullptr) {
    m_blocks.SetAt(Identity(table), Block{&table, {}});
    block = m_blocks.Find(Identity(table));
  }
  // Unsigned arithmetic: the counters wrap at 2^32.
  block->counters[static_cast<std::size_t>(code)] += IsTimeCode(code) ? value : events;
}

void CTableStatistics::Remove(const CTablePeer& table) { m_blocks.RemoveKey(Identity(table)); }

void CTableStatistics::Reset() { m_blocks.RemoveAll(); }

const CTableStatistics::Counters* CTableStatistics::Find(const CTablePeer& table) const {
  const Block* block = m_blocks.Find(Identity(table));
  return block ? &block->counters : nullptr;
}

// Only the path's length counts; its text is not compared with the name. With path "dsn1" the name
// "dsn1orders" shows as "orders". A name that fits in the path's length comes back whole, without
// the 25-unit limit.
std::string CTableStatistics::ShownTableName(std::string_view name, std::string_view path) {
  const std::size_t prefixBytes = VCM::CutToUtf16Units(name, CountUtf16Units(path));
  if (prefixBytes == name.size()) return std::string(name);
  const std::string_view rest = name.substr(prefixBytes);
  return std::string(rest.substr(0, VCM::CutToUtf16Units(rest, kMaxShownNameUnits)));
}

CArray<std::string> CTableStatistics::FormatReport(std::string_view path,
                                                   std::int32_t clients) const {
  CArray<std::string> lines;
  std::string line;
  AddLine(lines, Messages::kStatisticsRule);
  AddLine(lines, VCM::Printf(line, Messages::kStatisticsDatabase, std::string(path), clients));
  AddLine(lines, Messages::kStatisticsRule);
  AddLine(lines, Messages::kStatisticsHeader);
  for (std::int32_t i = 0; i < m_blocks.GetCount(); ++i) {
    const Block& block = m_blocks.GetValueAt(i);
    AddLine(lines, FormatRow(ShownTableName(block.table->GetName(), path), block.counters,
                             std::make_index_sequence<kTableStatisticCount>()));
  }
  AddLine(lines, Messages::kStatisticsRule);
  return lines;
}

}  // namespace KORVAN::VDB
