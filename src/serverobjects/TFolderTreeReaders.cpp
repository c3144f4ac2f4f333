/*
 * Manages the six table readers that a folder tree walk keeps between its steps, and decides from
 * the two permission readers whether a user may read one item. Open has to come before MayRead,
 * which looks records up through those readers.
 */
#include "serverobjects/TFolderTreeReaders.h"

#include "repository/CRepository.h"
#include "serverobjects/AccessList.h"
#include "serverobjects/CReposView.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

void TFolderTreeReaders::Open(VSM::CRepository& repository) {
  // A reader that is already open is left as it is, so calling Open again is harmless.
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

bool TFolderTreeReaders::MayRead(const VDB::TUserRecord& user, const VDB::TStreamRecord& stream,
                                 bool folder, std::uint32_t id) {
  TAccessList list;
  if (folder) {
    if (!ReadFolderPermissions(FolderPermissions, stream.ID, id, list)) return true;
  } else {
    VDB::TFilePermissionsRecord record;
    record.StreamID = stream.ID;
    record.FileID = id;
    // The key is compared again after the lookup, so only a record of exactly this stream and file
    // can restrict reading.
    if (!FilePermissions.GetEqual(record) || record.StreamID != stream.ID || record.FileID != id)
      return true;
    list.Users = record.AccessUsers;
    list.Permissions = record.AccessPermissions;
  }
  // Rights of 0x6 contain the read bit 0x2 and give true; 0x4 gives false.
  return (GetAccessRights(user, list, stream) & CReposView::kReadRight) != 0;
}

}  // namespace KORVAN::VSO
