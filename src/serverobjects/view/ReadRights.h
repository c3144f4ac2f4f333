#pragma once
// What the session user may learn of the streams, changes and paths of a repository, for the
// requests that name them rather than hand out content: lists of changes, the export, merges.
//
// A user denied a stream (no Access::kSeeStream under its stream-level list) or a folder (no
// read right 0x2 where the folder sits) may learn that the place exists, nothing more: not its
// name, not the names inside it, not what its changes say. So
//   - a stream he may not see is treated as one that is not there;
//   - a change item he may not read (its path, or its new path after a rename) is left out;
//   - a change's description goes out only when its stream is visible and the change has no
//     items or at least one he may read (the rule of a version-control log);
//   - where a request must tell him that part of its work needs rights he lacks, it names the
//     deepest place on the way that he may read, never a place he may not.

#include <cstdint>

#include "serverobjects/submit/SubmitItemFormat.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CFilePath.h"

namespace KORVAN::VDB {
struct TChangeRecord;
struct TStreamRecord;
struct TWSChangeRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSO {

// Whether the user holds Access::kSeeStream under the stream's effective stream-level list.
bool MaySeeStream(CReposView& view, const VDB::TStreamRecord& stream);
// The same for a stream named by its id; false when the repository has no such stream.
bool MaySeeStream(CReposView& view, std::uint32_t streamId);
// Whether the repository holds the stream and the user may not see it (a request that names a
// missing stream fails as it always did).
bool IsHiddenStream(CReposView& view, std::uint32_t streamId);

// Whether the user may read the item of a change or workspace change of the stream: right 0x2
// on the file (its own list first) or the folder at the item's path, deleted folders on the
// way included, and at its new path after a rename.
template <typename Item>
bool MayReadChangeItem(CReposView& view, std::uint32_t streamId, const Item& item,
                       std::uint32_t fileId) {
  const bool folder =
      item.Type == SubmitItem::kFolderAdded || item.Type == SubmitItem::kFolderDeleted;
  const auto readable = [&](const VCM::CFilePath& path) {
    return (view.GetItemRights(streamId, path, folder ? 0 : fileId, folder, true) &
            CReposView::kReadRight) != 0;
  };
  return readable(item.Path) && (item.RenamePath.GetCount() == 0 || readable(item.RenamePath));
}

// Whether the user may read at least one item of the change (MayReadChangeItem), or of the
// workspace change (a review, shelveset or current changeset: CReposView::MayReadWorkspaceItem,
// where an item's id lends it no other file's list); true for one without items.
bool MayReadSomeItem(CReposView& view, const VDB::TChangeRecord& change);
bool MayReadSomeItem(CReposView& view, const VDB::TWSChangeRecord& change);
// Whether the change's description may go to the user: its stream is visible and
// MayReadSomeItem holds.
bool MayReadChangeText(CReposView& view, const VDB::TChangeRecord& change);

// Whether the user holds the read right on the path in the stream: the path names a folder
// (pathNamesFolder) or a file; places that do not exist inherit from the last one that does.
bool MayReadPath(CReposView& view, std::uint32_t streamId, const VCM::CFilePath& path,
                 bool pathNamesFolder);
// The longest leading part of the path that the user may read in the stream: the path itself
// when he may read it, else the folder above the first level he may not (the root at worst).
VCM::CFilePath ReadablePart(CReposView& view, std::uint32_t streamId, const VCM::CFilePath& path,
                            bool pathNamesFolder);

}  // namespace KORVAN::VSO
