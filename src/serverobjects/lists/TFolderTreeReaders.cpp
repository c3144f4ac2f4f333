/*
 * Keeps six table iterators together for a walk down a folder tree and uses the two permission
 * iterators to decide read rights. Open has to come before MayRead.
 */
#include "serverobjects/lists/TFolderTreeReaders.h"

#include "repository/CRepository.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

void TFolderTreeReaders::Open(VSM::CRepository& repository) {
  // Each reader is tested by itself, so calling Open again does not reopen those in use.
  if (!FolderRevisions.IsOpen()) FolderRevisions.Open(repository.GetFolderRevTable(), 0);
  if (!FileRevisions.IsOpen()) FileRevisions.Open(repository.GetFileRevTable(), 0);
  if (!Folders.IsOpen()) Folders.Open(repository.GetFolderTable(), 0);
  if (!Files.IsOpen()) Files.Open(repository.GetFileTable(), 0);
  if (!FolderPermissions.IsOpen())
    FolderPermissions.Open(repository.GetFolderPermissionsTable(), 0);
  if (!FilePermissions.IsOpen()) FilePermissions.Open(repository.GetFilePermissionsTable(), 0);
}

void TFolderTreeReaders::Close() {
  FolderRevisions.Close();
  FileRevisions.Close();
  Folders.Close();
  Files.Close();
  FolderPermissions.Close();
  FilePermissions.Close();
}

bool TFolderTreeReaders::MayRead(const CReposView& view, const VDB::TStreamRecord& stream,
                                 bool folder, std::uint32_t id, TAccessList& list) {
  if (folder) {
    ReadOwnFolderList(FolderPermissions, stream, id, list);
  } else {
    ReadOwnFileList(FilePermissions, stream, id, list);
  }
  // `list` has changed by now, even when the answer is false, so a caller needs a fresh copy of
  // the parent's list for each sibling.
  return view.MayRead(list, stream);
}

}  // namespace KORVAN::VSO
