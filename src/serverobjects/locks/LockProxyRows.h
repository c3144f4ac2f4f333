#pragma once
// Row walks shared by the lock proxy's sources. Every walk copies the rows out before the
// caller acts on them: a caller that adds, updates or deletes rows of the same table while an
// index walk is open would move the walk's position under it.

#include <cstdint>
#include <vector>

#include "vdb/CIterator.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::LockRows {

// Positions the iterator on the stored row with the record's key for update, so that the
// following Update or Delete writes that row and no other. False when it is gone.
template <typename Record>
bool Locate(VDB::CIterator& iterator, const Record& record) {
  Record stored = record;
  return iterator.GetEqual(stored, true);
}

// The rows whose first `fields` key fields equal those of `key`, in index order.
template <typename Record>
std::vector<Record> Matching(VDB::CIterator& iterator, const Record& key, std::int32_t fields,
                             bool forUpdate) {
  std::vector<Record> rows;
  Record row = key;
  iterator.SetKeyFilter(key, fields, VDB::KeyFilterMode::Prefix);
  for (bool more = iterator.GetFirst(row, forUpdate); more; more = iterator.GetNext(row, forUpdate))
    rows.push_back(row);
  iterator.ClearKeyFilter();
  return rows;
}

// The items of a workspace change (on "workspace_changeitem2" index 1).
inline std::vector<VDB::TWSChangeItemRecord> ItemsOfChange(VDB::CIterator& itemsByChange,
                                                           std::uint32_t wsChangeId,
                                                           bool forUpdate) {
  VDB::TWSChangeItemRecord key;
  key.WSChange = wsChangeId;
  return Matching(itemsByChange, key, 1, forUpdate);
}

// The items of a file in a stream (on "workspace_changeitem2" index 2).
inline std::vector<VDB::TWSChangeItemRecord> ItemsOfFile(VDB::CIterator& itemsByFile,
                                                         std::uint32_t streamId,
                                                         std::uint32_t fileId, bool forUpdate) {
  VDB::TWSChangeItemRecord key;
  key.Stream = streamId;
  key.File = fileId;
  return Matching(itemsByFile, key, 2, forUpdate);
}

// The workspace changes of a stream (on "workspace_change" index 1).
inline std::vector<VDB::TWSChangeRecord> ChangesOfStream(VDB::CIterator& changesByName,
                                                         std::uint32_t streamId, bool forUpdate) {
  VDB::TWSChangeRecord key;
  key.StreamID = streamId;
  return Matching(changesByName, key, 1, forUpdate);
}

}  // namespace KORVAN::VSO::LockRows
