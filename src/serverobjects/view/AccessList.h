#pragma once
// Access lists: who may do what with a stream or a folder. A list is two equally long arrays:
// Users[i] is a user or group id (0 = everyone) and Permissions[i] the right bits granted to it.
// Lists are stored in the "folder_permissions" records of a repository (and of the server for
// the defaults): FolderID 0xFFFFFFFF holds a stream's stream-level list, FolderID = the stream's
// RootFolderID the list of its root folder.
//
// On the wire a list is:
//
//   OFFSET SIZE DESCRIPTION
//      0     4  n, the number of entries
//      4   8×n  n pairs {u32 user or group id, u32 right bits}, big-endian
//
// A list whose two arrays differ in length (a damaged record) goes out, and counts, as empty:
// the pairs cannot be formed from it.

#include <cstdint>

#include "vcm/CArray.h"

namespace KORVAN::VCM {
class CBuffer;
}
namespace KORVAN::VDB {
class CIterator;
struct TFilePermissionsRecord;
struct TFolderPermissionsRecord;
struct TStreamRecord;
struct TUserRecord;
}  // namespace KORVAN::VDB
namespace KORVAN::VSM {
class CApplication;
}

namespace KORVAN::VSO {

// Stream-level right bits.
namespace Access {
inline constexpr std::uint32_t kSeeStream = 0x2;
inline constexpr std::uint32_t kCreateStream = 0x8;
inline constexpr std::uint32_t kDeleteStream = 0x10;
inline constexpr std::uint32_t kCreateFolder = 0x40;
inline constexpr std::uint32_t kDeleteFolder = 0x80;
inline constexpr std::uint32_t kMoveStream = 0x400;
inline constexpr std::uint32_t kShareFrom = 0x800;
inline constexpr std::uint32_t kModifySharedFolders = 0x1000;
// What a stream locked by somebody else withholds from everyone else.
inline constexpr std::uint32_t kWithheldByLock = 0x17DC;
// Every right: the grant of a user-less session and of the built-in defaults.
inline constexpr std::uint32_t kAll = 0xFFFFFFFF;
}  // namespace Access

// FolderID of a stream's stream-level entry.
inline constexpr std::uint32_t kStreamLevelFolderID = 0xFFFFFFFF;

struct TAccessList {
  CArray<std::uint32_t> Users;
  CArray<std::uint32_t> Permissions;

  // The number of entries; 0 when the arrays differ in length.
  std::int32_t GetEntryCount() const;
  void Clear();
  void CopyFrom(const VDB::TFolderPermissionsRecord& record);
  void CopyFrom(const VDB::TFilePermissionsRecord& record);
  // One entry: everyone holds every right.
  void SetEveryoneAll();

  bool operator==(const TAccessList& other) const;
};

// Appends the list in its wire form.
void WriteAccessList(VCM::CBuffer& message, const TAccessList& list);

// The right bits of a user under a list: every right for a session without a user (ID 0);
// otherwise the OR of the bits of the entries for everyone, the user and the user's groups.
// When the stream is locked (stream property 4) by somebody who is neither the user nor one of
// the user's groups, the bits Access::kWithheldByLock are removed, also for a session without
// a user.
std::uint32_t GetAccessRights(const VDB::TUserRecord& user, const TAccessList& list,
                              const VDB::TStreamRecord& stream);

// The server's defaults, read from the server database's "folder_permissions": the stream-level
// list of record (0, 0xFFFFFFFF) and the root-folder list of record (0, 0). Without the record
// (or without a started server) everyone holds every right.
void GetServerStreamPermissions(VSM::CApplication& application, TAccessList& list);
void GetServerRootFolderPermissions(VSM::CApplication& application, TAccessList& list);

// Reads the record (stream, folder) through an iterator on the primary index of a
// "folder_permissions" table (a repository's or the server's) into the list; false, with the
// list untouched, when there is none.
bool ReadFolderPermissions(VDB::CIterator& iterator, std::uint32_t streamId, std::uint32_t folderId,
                           TAccessList& list);

// The list of a folder's or a file's own record as a stream sees it: the stream's record for
// the item, else the record of the nearest of its base streams (BaseStreams order) that has one.
// A child stream sees the folders and files of its bases, and a list that protects one of them
// there protects it in the child too, until the child gives the item a record of its own. False,
// with the list untouched, when none has a record. The iterator is on the primary index of the
// repository's "folder_permissions" or "file_permissions" table.
bool ReadOwnFolderList(VDB::CIterator& folderPermissions, const VDB::TStreamRecord& stream,
                       std::uint32_t folderId, TAccessList& list);
bool ReadOwnFileList(VDB::CIterator& filePermissions, const VDB::TStreamRecord& stream,
                     std::uint32_t fileId, TAccessList& list);

}  // namespace KORVAN::VSO
