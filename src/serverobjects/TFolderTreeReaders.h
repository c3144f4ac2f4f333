#pragma once
// TFolderTreeReaders: the readers a walk over the folder tree of a stream keeps open between
// its steps, none in a transaction: the folder and file records and revisions, and the
// permission records of folders and files, each on its primary index.

#include <cstdint>

#include "vdb/CIterator.h"

namespace KORVAN::VDB {
struct TStreamRecord;
struct TUserRecord;
}  // namespace KORVAN::VDB
namespace KORVAN::VSM {
class CRepository;
}

namespace KORVAN::VSO {

struct TFolderTreeReaders {
  // Opens the readers that are not open.
  void Open(VSM::CRepository& repository);
  void Close();

  // Whether the user may read the folder or file of the stream: yes without a permission record
  // of its own, else when the rights that record grants hold the read bit 0x2.
  bool MayRead(const VDB::TUserRecord& user, const VDB::TStreamRecord& stream, bool folder,
               std::uint32_t id);

  VDB::CIterator FolderRevisions;
  VDB::CIterator FileRevisions;
  VDB::CIterator Folders;
  VDB::CIterator Files;
  VDB::CIterator FolderPermissions;
  VDB::CIterator FilePermissions;
};

}  // namespace KORVAN::VSO
