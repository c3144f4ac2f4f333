#include "serverobjects/streams/ProjectItemLookups.h"

#include "serverobjects/view/CSight.h"

#include <array>
#include <set>
#include <utility>
#include <vector>

#include "vdb/CIterator.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

using Item = VDB::TStreamDataRecord;

std::uint32_t LinkMask(const VRO::TStreamData& item) {
  return VRO::GetStreamDataType(item.Type).LinkMask;
}

// Reads the item `id` into `value`; false when the id is 0, the record is missing, or the walk
// has passed it already.
bool ReadItem(std::uint32_t id, VDB::CIterator& items, std::set<std::uint32_t>& passed,
              VRO::TStreamData& value) {
  if (id == 0 || !passed.insert(id).second) return false;
  Item record(id);
  if (!items.GetEqual(record)) return false;
  value = VRO::TStreamData(record);
  return true;
}

// Rank among the items of one stream, lower first, indexed by type id; NONE ranks with Project.
std::uint32_t TypeRank(std::uint32_t type) {
  static constexpr std::array<std::uint32_t, 7> kRanks = {
      0,  // Project
      1,  // Version
      2,  // Feature
      4,  // Task
      3,  // Release
      5,  // Folder
      0,  // NONE
  };
  return type < kRanks.size() ? kRanks[type] : 5;
}

bool IsEmpty(const VRO::TStreamData& value) { return value.ID == 0 || value.Name.empty(); }

// Priority and ID decide only between items of one type; two types of one rank (a type number
// above the table beside Folder) leave the earlier item in place.
bool RanksBefore(const VRO::TStreamData& a, const VRO::TStreamData& b) {
  const std::uint32_t rankA = TypeRank(a.Type);
  const std::uint32_t rankB = TypeRank(b.Type);
  if (rankA != rankB) return rankA < rankB;
  if (a.Type != b.Type) return false;
  if (a.Priority != b.Priority) return a.Priority < b.Priority;
  return a.ID < b.ID;
}

}  // namespace

std::uint32_t GetItemStream(const VRO::TStreamData& item, VDB::CIterator& items) {
  std::set<std::uint32_t> passed{item.ID};
  VRO::TStreamData current = item;
  for (;;) {
    const std::uint32_t mask = LinkMask(current);
    if ((mask & VRO::kLinkStreamFolder) != 0) return 0;
    if ((mask & VRO::kLinkOwnStream) != 0) {
      if (current.StreamID != 0) return current.StreamID;
      if (current.CreateNewStream) return 0;
    }
    const std::uint32_t next = current.CreateFromID != 0 ? current.CreateFromID : current.ParentID;
    VRO::TStreamData above;
    if (!ReadItem(next, items, passed, above)) return 0;
    current = above;
  }
}

std::uint32_t GetChangeStreamOfItem(const VRO::TStreamData& item, VDB::CIterator& items,
                                    std::uint32_t& bits) {
  const std::uint32_t mask = LinkMask(item);
  if ((mask & VRO::kLinkFeatureChangeStream) != 0) {
    std::set<std::uint32_t> passed{item.ID};
    VRO::TStreamData parent;
    if (!ReadItem(item.ParentID, items, passed, parent)) return 0;
    return GetChangeStreamWalk(parent, items, bits);
  }
  if ((mask & VRO::kLinkWorkThroughChangesets) != 0) return GetChangeStreamWalk(item, items, bits);
  return 0;
}

std::uint32_t GetChangeStreamWalk(const VRO::TStreamData& item, VDB::CIterator& items,
                                  std::uint32_t& bits) {
  // The chain from the start up to the top, then the answer from the top down: each item's own
  // type decides whether the answer from above stands.
  std::vector<VRO::TStreamData> chain{item};
  std::set<std::uint32_t> passed{item.ID};
  for (;;) {
    const VRO::TStreamData& current = chain.back();
    const std::uint32_t next = current.CreateFromID == 0 || current.CreateNewStream
                                   ? current.ParentID
                                   : current.CreateFromID;
    VRO::TStreamData above;
    if (!ReadItem(next, items, passed, above)) break;
    bits |= above.GetStateFlag();
    chain.push_back(std::move(above));
  }
  std::uint32_t stream = 0;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::uint32_t mask = LinkMask(*it);
    if ((mask & VRO::kLinkStreamFolder) != 0)
      stream = 0;
    else if ((mask & VRO::kLinkOwnStream) != 0 && (it->StreamID != 0 || it->CreateNewStream))
      stream = it->StreamID;
  }
  return stream;
}

void FindPrimaryItemOfStream(VRO::TStreamData& out, std::uint32_t stream, VDB::CIterator& items,
                             VDB::CIterator& links) {
  out = VRO::TStreamData();
  VDB::TStreamXRefRecord link;
  link.StreamID = stream;
  links.SetKeyFilter(link, 1, VDB::KeyFilterMode::Prefix);
  for (bool found = links.GetFirst(link); found; found = links.GetNext(link)) {
    Item record(link.StreamDataID);
    if (!items.GetEqual(record)) continue;
    VRO::TStreamData candidate(record);
    if (IsEmpty(candidate) || (candidate.GetStateFlag() & VRO::kStatesOpen) == 0) continue;
    if (IsEmpty(out) || RanksBefore(candidate, out)) out = candidate;
  }
}

std::string GetItemPath(const VRO::TStreamData& item, VDB::CIterator& items, CSight& sight) {
  std::string path = item.Name;
  std::set<std::uint32_t> passed{item.ID};
  VRO::TStreamData current = item;
  VRO::TStreamData parent;
  while (ReadItem(current.ParentID, items, passed, parent) && sight.MaySeeItem(parent.ID)) {
    path = parent.Name + "/" + path;
    current = parent;
  }
  return path;
}

}  // namespace KORVAN::VSO
