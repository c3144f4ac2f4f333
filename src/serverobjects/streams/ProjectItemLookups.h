#pragma once
// Lookups across the tie between project items and streams: the stream an item lives in, the
// stream a changeset given with an item goes to (with the states of the items above it), the
// item that stands for a stream, and an item's path of names. They only read, by key and
// without an update lock, through iterators the caller opens (in a transaction or not):
// `items` on "streamdata" index 0 (ID), `links` on "streamxref" index 1 (StreamID,
// StreamDataID). A missing record ends a walk; iterator exceptions pass to the caller. A walk
// that meets an item it has already passed (a damaged parent chain) stops there as at a missing
// record.

#include <cstdint>
#include <string>

#include "repository/ProjectItemValues.h"

namespace KORVAN::VDB {
class CIterator;
}

namespace KORVAN::VSO {

class CSight;

// The stream the item lives in: its own stream when its type may own one, else that of the item
// it was created from or of its parent; 0 for none (and for items linked to stream folders).
std::uint32_t GetItemStream(const VRO::TStreamData& item, VDB::CIterator& items);

// The stream a changeset given with the item goes to: found from the item itself for a type that
// works through changesets (Task), from its parent for a Feature, 0 for any other type (`bits`
// then unchanged). The state bits (VRO::TStreamData::GetStateFlag) of every item above the start
// are ORed into `bits`; any of VRO::kStatesFinished there means an item above is finished.
std::uint32_t GetChangeStreamOfItem(const VRO::TStreamData& item, VDB::CIterator& items,
                                    std::uint32_t& bits);
// The walk of GetChangeStreamOfItem from `item` upward (the start's own state not included).
std::uint32_t GetChangeStreamWalk(const VRO::TStreamData& item, VDB::CIterator& items,
                                  std::uint32_t& bits);

// The open item linked to the stream that ranks first: by type (Project, Version, Feature,
// Release, Task, Folder), then lower Priority, then lower ID. `out` is cleared first and stays
// empty (Type NONE, ID 0) when no linked item qualifies.
void FindPrimaryItemOfStream(VRO::TStreamData& out, std::uint32_t stream, VDB::CIterator& items,
                             VDB::CIterator& links);

// "Top/.../Parent/Name": the names from the topmost parent found down to the item, without a
// leading or trailing separator. The path names no item out of the user's sight: it starts
// below the nearest parent out of it.
std::string GetItemPath(const VRO::TStreamData& item, VDB::CIterator& items, CSight& sight);

}  // namespace KORVAN::VSO
