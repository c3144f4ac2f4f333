#pragma once
// TFolderTreeReaders: the readers a walk over the folder tree of a stream keeps open between
// its steps, none in a transaction: the folder and file records and revisions, and the
// permission records of folders and files, each on its primary index.

#include <cstdint>

#include "vdb/CIterator.h"

namespace KORVAN::VDB {
struct TStreamRecord;
}  // namespace KORVAN::VDB
namespace KORVAN::VSM {
class CRepository;
}

namespace KORVAN::VSO {

class CReposView;
struct TAccessList;

struct TFolderTreeReaders {
  // Opens the readers that are not open.
  void Open(VSM::CRepository& repository);
  void Close();

  // One step of the rights walk down the tree: `list` holds the list the folder or file
  // inherits (that of the folder it is listed in) and takes the one that applies to it, its
  // own as the stream sees it (ReadOwnFolderList, ReadOwnFileList) or else the inherited one.
  // Whether that list grants the view's user the read right 0x2.
  bool MayRead(const CReposView& view, const VDB::TStreamRecord& stream, bool folder,
               std::uint32_t id, TAccessList& list);

  VDB::CIterator FolderRevisions;
  VDB::CIterator FileRevisions;
  VDB::CIterator Folders;
  VDB::CIterator Files;
  VDB::CIterator FolderPermissions;
  VDB::CIterator FilePermissions;
};

}  // namespace KORVAN::VSO
