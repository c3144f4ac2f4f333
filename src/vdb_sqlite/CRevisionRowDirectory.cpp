#include "vdb_sqlite/CRevisionRowDirectory.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "platform/CSpillFile.h"

namespace KORVAN::VDB {

using TRow = CRevisionRowDirectory::TRow;
static_assert(std::is_trivially_copyable_v<TRow>);
static_assert(sizeof(TRow) == CRevisionRowDirectory::kRowSize);
static_assert(offsetof(TRow, FileId) == CRevisionRowDirectory::kFileIdOffset);
static_assert(offsetof(TRow, StreamId) == CRevisionRowDirectory::kStreamIdOffset);
static_assert(offsetof(TRow, Revision) == CRevisionRowDirectory::kRevisionOffset);
static_assert(offsetof(TRow, Fragment) == CRevisionRowDirectory::kFragmentOffset);
static_assert(offsetof(TRow, Sha256) == CRevisionRowDirectory::kSha256Offset);
static_assert(offsetof(TRow, Place) == CRevisionRowDirectory::kPlaceOffset);

namespace {

constexpr std::uint64_t kKnown = std::uint64_t{1} << 63;
constexpr int kTypeShift = 48;
constexpr std::uint64_t kRowMask = (std::uint64_t{1} << 48) - 1;

auto KeyOf(const TRow& row) {
  return std::tie(row.FileId, row.StreamId, row.Revision, row.Fragment);
}
auto RevisionOf(const TRow& row) { return std::tie(row.FileId, row.StreamId, row.Revision); }

// Slots of the revision table for `count` rows: a power of two, at least twice as many as there
// can be revisions, so that a search meets an empty slot soon.
std::uint64_t SlotsFor(std::uint64_t count) { return std::bit_ceil(2 * count); }

// The revision's first slot: the ids mixed (splitmix64's finaliser) so that the numbers of a
// history, dense and alike, spread over the table.
std::uint64_t SlotOf(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                     std::uint64_t mask) {
  std::uint64_t x = (std::uint64_t{fileId} << 32 | revision) ^
                    (std::uint64_t{streamId} * 0x9e3779b97f4a7c15u);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return (x ^ (x >> 31)) & mask;
}

}  // namespace

std::optional<CFragmentDirectory::TPlace> TRow::GetPlace() const {
  if ((Place & kKnown) == 0) return std::nullopt;
  return CFragmentDirectory::TPlace{static_cast<std::int64_t>(Place & kRowMask),
                                    static_cast<std::int32_t>((Place >> kTypeShift) & 0xff)};
}

std::unique_ptr<CRevisionRowDirectory> CRevisionRowDirectory::Create(const std::string& folder,
                                                                     std::uint64_t count) {
  // Slots number rows from 1 in 32 bits.
  if (count == 0 || count >= kMostRows) return nullptr;
  const std::uint64_t slots = SlotsFor(count);
  std::unique_ptr<Platform::CSpillFile> file = Platform::CSpillFile::Create(folder, "rows");
  if (file == nullptr) return nullptr;
  std::uint8_t* map = file->ReserveAndMap(count * kRowSize + slots * kSlotSize);
  if (map == nullptr) return nullptr;
  return std::unique_ptr<CRevisionRowDirectory>(
      new CRevisionRowDirectory(std::move(file), map, count, slots));
}

CRevisionRowDirectory::CRevisionRowDirectory(std::unique_ptr<Platform::CSpillFile> file,
                                             std::uint8_t* map, std::uint64_t capacity,
                                             std::uint64_t slots)
    : m_file(std::move(file)),
      m_rows(reinterpret_cast<TRow*>(map)),
      m_slots(reinterpret_cast<std::uint32_t*>(map + capacity * kRowSize)),
      m_capacity(capacity),
      m_slotMask(slots - 1) {}

CRevisionRowDirectory::~CRevisionRowDirectory() = default;

bool CRevisionRowDirectory::Add(std::uint32_t fileId, std::uint32_t streamId,
                                std::uint32_t revision, std::uint32_t fragment,
                                const std::uint8_t* sha256,
                                std::optional<CFragmentDirectory::TPlace> place) {
  if (m_count == m_capacity) return false;
  TRow& row = m_rows[m_count++];
  row.FileId = fileId;
  row.StreamId = streamId;
  row.Revision = revision;
  row.Fragment = fragment;
  std::memcpy(row.Sha256, sha256, sizeof row.Sha256);
  // The fragment directory gives rows up to kMaxRow and types of one byte only.
  row.Place = place && place->Row >= 0 && place->Row <= CFragmentDirectory::kMaxRow &&
                      place->Type >= 0 && place->Type <= 0xff
                  ? kKnown | (static_cast<std::uint64_t>(place->Type) << kTypeShift) |
                        static_cast<std::uint64_t>(place->Row)
                  : 0;
  return true;
}

bool CRevisionRowDirectory::Seal() {
  if (m_count != m_capacity) return false;
  // Rows come in storage order, mostly sorted already.
  std::sort(m_rows, m_rows + m_count,
            [](const TRow& a, const TRow& b) { return KeyOf(a) < KeyOf(b); });
  // Each revision's first row into the table (the reserved room reads as 0: empty slots).
  for (std::uint64_t i = 0; i < m_count; ++i) {
    const TRow& row = m_rows[i];
    if (i > 0 && RevisionOf(m_rows[i - 1]) == RevisionOf(row)) continue;
    std::uint64_t slot = SlotOf(row.FileId, row.StreamId, row.Revision, m_slotMask);
    while (m_slots[slot] != 0) slot = (slot + 1) & m_slotMask;
    m_slots[slot] = static_cast<std::uint32_t>(i + 1);
  }
  return true;
}

std::span<const TRow> CRevisionRowDirectory::Find(std::uint32_t fileId, std::uint32_t streamId,
                                                  std::uint32_t revision) const {
  if (m_count == 0) return {};
  const auto key = std::make_tuple(fileId, streamId, revision);
  // From the revision's slot on to the slot of its first row, or to an empty one: no rows.
  for (std::uint64_t slot = SlotOf(fileId, streamId, revision, m_slotMask);;
       slot = (slot + 1) & m_slotMask) {
    const std::uint32_t number = m_slots[slot];
    if (number == 0) return {};
    const TRow* first = m_rows + (number - 1);
    if (RevisionOf(*first) != key) continue;
    const TRow* end = m_rows + m_count;
    const TRow* last = first + 1;
    while (last != end && RevisionOf(*last) == key) ++last;
    return {first, static_cast<std::size_t>(last - first)};
  }
}

}  // namespace KORVAN::VDB
