#include "vdb_sqlite/CRevisionRowDirectory.h"

#include <algorithm>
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

}  // namespace

std::optional<CFragmentDirectory::TPlace> TRow::GetPlace() const {
  if ((Place & kKnown) == 0) return std::nullopt;
  return CFragmentDirectory::TPlace{static_cast<std::int64_t>(Place & kRowMask),
                                    static_cast<std::int32_t>((Place >> kTypeShift) & 0xff)};
}

std::unique_ptr<CRevisionRowDirectory> CRevisionRowDirectory::Create(const std::string& folder,
                                                                     std::uint64_t count) {
  if (count == 0 || count > UINT64_MAX / kRowSize) return nullptr;
  std::unique_ptr<Platform::CSpillFile> file = Platform::CSpillFile::Create(folder);
  if (file == nullptr) return nullptr;
  std::uint8_t* map = file->ReserveAndMap(count * kRowSize);
  if (map == nullptr) return nullptr;
  return std::unique_ptr<CRevisionRowDirectory>(
      new CRevisionRowDirectory(std::move(file), reinterpret_cast<TRow*>(map), count));
}

CRevisionRowDirectory::CRevisionRowDirectory(std::unique_ptr<Platform::CSpillFile> file,
                                             TRow* rows, std::uint64_t capacity)
    : m_file(std::move(file)), m_rows(rows), m_capacity(capacity) {}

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
  return true;
}

std::span<const TRow> CRevisionRowDirectory::Find(std::uint32_t fileId, std::uint32_t streamId,
                                                  std::uint32_t revision) const {
  const auto key = std::make_tuple(fileId, streamId, revision);
  const auto revisionOf = [](const TRow& row) {
    return std::make_tuple(row.FileId, row.StreamId, row.Revision);
  };
  const TRow* begin = m_rows;
  const TRow* end = m_rows + m_count;
  const TRow* first = std::lower_bound(
      begin, end, key, [&](const TRow& row, const auto& k) { return revisionOf(row) < k; });
  const TRow* last = first;
  while (last != end && revisionOf(*last) == key) ++last;
  return {first, static_cast<std::size_t>(last - first)};
}

}  // namespace KORVAN::VDB
