/*
 * Works out read rights from the stored tables for the user of a view, remembering nothing between
 * calls. A stream is judged by a bit in the rights its permission list gives, a path by the read
 * bit of its item rights. A change or workspace change is judged by walking its items until one is
 * readable, and the longest readable part of a path by asking about one folder level after
 * another.
 */
#include "serverobjects/view/ReadRights.h"

#include "repository/CRepository.h"
#include "serverobjects/view/AccessList.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

bool MaySeeStream(CReposView& view, const VDB::TStreamRecord& stream) {
  VSM::CRepository& repository = view.GetRepository();
  VDB::CIterator permissions(repository.GetFolderPermissionsTable(),
                             VDB::CFolderPermissionsTable::kIndexStreamFolder);
  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID);
  TAccessList list;
  // The list is gathered from the permissions table with the help of the stream table, then
  // reduced to the user's rights, of which only the kSeeStream bit counts here.
  view.GetFolderPermissions(stream.ID, list, permissions, streams);
  return (GetAccessRights(view.GetUser(), list, stream) & Access::kSeeStream) != 0;
}

bool MaySeeStream(CReposView& view, std::uint32_t streamId) {
  VDB::TStreamRecord stream;
  return view.GetRepository().FindStream(streamId, stream) && MaySeeStream(view, stream);
}

// Not the plain opposite of MaySeeStream by id: for a stream that is not found both return false,
// so neither visible nor hidden may be inferred from the other.
bool IsHiddenStream(CReposView& view, std::uint32_t streamId) {
  VDB::TStreamRecord stream;
  return view.GetRepository().FindStream(streamId, stream) && !MaySeeStream(view, stream);
}

namespace {

// Whether the user may read one of the items an index lists under the key's owner (the
// change or workspace change the key names); true when it lists none.
template <typename Item, typename SameOwner, typename Readable>
bool SomeItemReadable(VDB::CTable* table, std::int32_t index, Item item, SameOwner sameOwner,
                      Readable readable) {
  VDB::CIterator items(table, index);
  // The walk overwrites item with each record it finds, so the key is kept apart to compare owners
  // with.
  const Item owner = item;
  // The filter covers the first key field only, the owner; sameOwner checks each record as well
  // and ends the walk at the first foreign one.
  items.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
  bool any = false;
  for (bool found = items.GetFirst(item); found && sameOwner(owner, item);
       found = items.GetNext(item)) {
    // One readable item settles it. With three unreadable items any ends true and the result is
    // false; with no items it stays false and the result is true.
    if (readable(item)) return true;
    any = true;
  }
  return !any;
}

// Index 1 of "workspace_changeitem2": WSChange, Item.
constexpr std::int32_t kWSItemsByChange = 1;

}  // namespace

bool MayReadSomeItem(CReposView& view, const VDB::TChangeRecord& change) {
  VDB::TChangeItemRecord key;
  key.ChangeID = change.ID;
  return SomeItemReadable(
      view.GetRepository().GetChangeItemTable(), VDB::CChangeItemTable::kIndexChangeItem, key,
      [](const auto& a, const auto& b) { return a.ChangeID == b.ChangeID; },
      [&](const VDB::TChangeItemRecord& item) {
        return MayReadChangeItem(view, change.StreamID, item, item.FileID);
      });
}

bool MayReadSomeItem(CReposView& view, const VDB::TWSChangeRecord& change) {
  VDB::TWSChangeItemRecord key;
  key.WSChange = change.ID;
  return SomeItemReadable(
      view.GetRepository().GetWSChangeItemTable(), kWSItemsByChange, key,
      [](const auto& a, const auto& b) { return a.WSChange == b.WSChange; },
      [&](const VDB::TWSChangeItemRecord& item) {
        return view.MayReadWorkspaceItem(change.StreamID, item);
      });
}

bool MayReadChangeText(CReposView& view, const VDB::TChangeRecord& change) {
  // A change whose stream is not found gets false here, before its items are looked at.
  return MaySeeStream(view, change.StreamID) && MayReadSomeItem(view, change);
}

bool MayReadPath(CReposView& view, std::uint32_t streamId, const VCM::CFilePath& path,
                 bool pathNamesFolder) {
  return (view.GetItemRights(streamId, path, 0, pathNamesFolder, true) & CReposView::kReadRight) !=
         0;
}

VCM::CFilePath ReadablePart(CReposView& view, std::uint32_t streamId, const VCM::CFilePath& path,
                            bool pathNamesFolder) {
  if (MayReadPath(view, streamId, path, pathNamesFolder)) return path;
  // Level by level from the root: the first folder the user may not read ends the part.
  VCM::CFilePath part;
  const std::uint32_t count = path.GetCount();
  // The last component of a file path is the file, so it is not tried as a folder: three
  // components give two levels. Testing count for 0 first keeps the unsigned count - 1 from
  // wrapping on an empty path.
  const std::uint32_t folders = pathNamesFolder || count == 0 ? count : count - 1;
  for (std::uint32_t level = 0; level < folders; ++level) {
    VCM::CFilePath next = part;
    next.AppendComponent(path.GetComponent(level));
    // Stopping at the first refusal means a readable folder below an unreadable one is not
    // reached; if the first level is refused, the result is the empty path.
    if (!MayReadPath(view, streamId, next, true)) break;
    part = next;
  }
  return part;
}

}  // namespace KORVAN::VSO
