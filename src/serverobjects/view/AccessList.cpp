// Access lists: counting, copying, the wire form, the rights of a user and the server defaults.

#include "serverobjects/view/AccessList.h"

#include "server/CApplication.h"
#include "server/ListAdministration.h"
#include "vcm/CBuffer.h"
#include "vdb/CIterator.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

std::int32_t TAccessList::GetEntryCount() const {
  // Equal lengths make every index below the count valid in both arrays, so callers can loop over
  // pairs without a check of their own. Three users with two permissions give 0, not 2.
  return Users.GetCount() == Permissions.GetCount() ? Users.GetCount() : 0;
}

void TAccessList::Clear() {
  Users.RemoveAll();
  Permissions.RemoveAll();
}

// The arrays are taken over without comparing their lengths, so a mismatch in the record survives
// here and shows up only through GetEntryCount.
void TAccessList::CopyFrom(const VDB::TFolderPermissionsRecord& record) {
  Users = record.AccessUsers;
  Permissions = record.AccessPermissions;
}

void TAccessList::CopyFrom(const VDB::TFilePermissionsRecord& record) {
  Users = record.AccessUsers;
  Permissions = record.AccessPermissions;
}

void TAccessList::SetEveryoneAll() {
  // Add appends, so without this the old entries would stay beside the new one.
  Clear();
  Users.Add(0);
  Permissions.Add(Access::kAll);
}

bool TAccessList::operator==(const TAccessList& other) const {
  // The raw lengths are compared rather than GetEntryCount, so a list with mismatched arrays
  // differs from an empty one although both count 0. Order matters too: the same pairs in another
  // order compare unequal.
  if (Users.GetCount() != other.Users.GetCount() ||
      Permissions.GetCount() != other.Permissions.GetCount())
    return false;
  for (std::int32_t i = 0; i < Users.GetCount(); ++i)
    if (Users[i] != other.Users[i]) return false;
  for (std::int32_t i = 0; i < Permissions.GetCount(); ++i)
    if (Permissions[i] != other.Permissions[i]) return false;
  return true;
}

void WriteAccessList(VCM::CBuffer& message, const TAccessList& list) {
  // One count drives both the prefix and the loop, so the number announced always matches the
  // pairs that follow.
  const std::int32_t n = list.GetEntryCount();
  message.WriteUInt32(static_cast<std::uint32_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    message.WriteUInt32(list.Users[i]);
    message.WriteUInt32(list.Permissions[i]);
  }
}

std::uint32_t GetAccessRights(const VDB::TUserRecord& user, const TAccessList& list,
                              const VDB::TStreamRecord& stream) {
  auto isUserOrGroup = [&user](std::uint32_t id) {
    return id == user.ID || user.UserGroupMap.Contains(id);
  };
  std::uint32_t rights = VSM::RightsUnderList(user, list.Users, list.Permissions);
  // Nobody but the lock's holder writes to a locked stream, a session without a user included.
  const std::uint32_t lockUser = stream.GetLockUserID();
  // The lock only takes bits away from what the list granted: 0xFFFFFFFF becomes 0xFFFFE823, which
  // still holds kSeeStream (0x2). A lock user of 0 means unlocked.
  if (lockUser != 0 && !isUserOrGroup(lockUser)) rights &= ~Access::kWithheldByLock;
  return rights;
}

bool ReadFolderPermissions(VDB::CIterator& iterator, std::uint32_t streamId, std::uint32_t folderId,
                           TAccessList& list) {
  VDB::TFolderPermissionsRecord record;
  record.StreamID = streamId;
  record.FolderID = folderId;
  if (!iterator.GetEqual(record)) return false;
  list.CopyFrom(record);
  return true;
}

namespace {

// Returns a reference because ReadOwnList both sets the key through it and compares it after the
// read.
std::uint32_t& ItemOf(VDB::TFolderPermissionsRecord& record) { return record.FolderID; }
std::uint32_t& ItemOf(VDB::TFilePermissionsRecord& record) { return record.FileID; }

template <typename Record>
bool ReadOwnList(VDB::CIterator& iterator, const VDB::TStreamRecord& stream, std::uint32_t id,
                 TAccessList& list) {
  const auto readFrom = [&](std::uint32_t streamId) {
    Record record;
    record.StreamID = streamId;
    ItemOf(record) = id;
    // The key is compared again after the read, so a record of another stream or item counts as
    // missing and its list is not copied.
    if (!iterator.GetEqual(record) || record.StreamID != streamId || ItemOf(record) != id)
      return false;
    list.CopyFrom(record);
    return true;
  };
  if (readFrom(stream.ID)) return true;
  // The first record found decides; lists are not merged. For stream 7 with bases {7, 5, 3} and
  // records in 5 and 3, 7 is read once, its repeat is skipped and 5 supplies the list.
  for (const std::uint32_t base : stream.BaseStreams)
    if (base != stream.ID && readFrom(base)) return true;
  return false;
}

void GetServerPermissions(VSM::CApplication& application, std::uint32_t folderId,
                          TAccessList& list) {
  VDB::CIterator iterator(application.GetFolderPermissionsTable(),
                          VDB::CFolderPermissionsTable::kIndexStreamFolder);
  // Only a missing record brings in the default; a stored record with an empty list is kept as it
  // is.
  if (!ReadFolderPermissions(iterator, 0, folderId, list)) list.SetEveryoneAll();
}

}  // namespace

bool ReadOwnFolderList(VDB::CIterator& folderPermissions, const VDB::TStreamRecord& stream,
                       std::uint32_t folderId, TAccessList& list) {
  return ReadOwnList<VDB::TFolderPermissionsRecord>(folderPermissions, stream, folderId, list);
}

bool ReadOwnFileList(VDB::CIterator& filePermissions, const VDB::TStreamRecord& stream,
                     std::uint32_t fileId, TAccessList& list) {
  return ReadOwnList<VDB::TFilePermissionsRecord>(filePermissions, stream, fileId, list);
}

void GetServerStreamPermissions(VSM::CApplication& application, TAccessList& list) {
  // Both server defaults lie under stream 0, so the folder id alone tells this list from the root
  // folder's.
  GetServerPermissions(application, kStreamLevelFolderID, list);
}

void GetServerRootFolderPermissions(VSM::CApplication& application, TAccessList& list) {
  GetServerPermissions(application, 0, list);
}

}  // namespace KORVAN::VSO
