// The rights under an access list, and the rule for the lists of a whole server or repository.

#include "server/ListAdministration.h"

#include "server/CApplication.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VSM {

namespace {

// Bit 0 of a user record's nAccess: the record is a group.
constexpr std::uint32_t kUserIsGroup = 0x1;

// Whether somebody who administers at that level keeps the change right under the list. The
// scripts user runs the server's scripts and never logs on: it is nobody's way back.
bool LeavesAdministrator(CApplication& application, std::uint32_t repositoryId,
                         const CArray<std::uint32_t>& ids, const CArray<std::uint32_t>& rights) {
  VDB::CIterator users(application.GetUserTable(), VDB::CUserTable::kIndexID);
  VDB::TUserRecord user;
  for (bool found = users.GetFirst(user); found; found = users.GetNext(user)) {
    if ((user.nAccess & kUserIsGroup) != 0 || user.IsDisabled() || user.ID == 0 ||
        user.ID == application.GetScriptsUserId())
      continue;
    if ((RightsUnderList(user, ids, rights) & kRightChangeList) != 0 &&
        application.HasPolicy(kListAdministrationPolicy, user, repositoryId, 0))
      return true;
  }
  return false;
}

}  // namespace

std::uint32_t RightsUnderList(const VDB::TUserRecord& user, const CArray<std::uint32_t>& ids,
                              const CArray<std::uint32_t>& rights) {
  if (user.ID == 0) return 0xFFFFFFFF;
  if (ids.GetCount() != rights.GetCount()) return 0;
  std::uint32_t granted = 0;
  for (std::int32_t i = 0; i < ids.GetCount(); ++i)
    if (ids[i] == 0 || ids[i] == user.ID || user.UserGroupMap.Contains(ids[i]))
      granted |= rights[i];
  return granted;
}

EListChange MayChangeList(CApplication& application, const VDB::TUserRecord& user,
                          std::uint32_t repositoryId, const CArray<std::uint32_t>& currentIds,
                          const CArray<std::uint32_t>& currentRights) {
  if (!application.HasPolicy(kListAdministrationPolicy, user, repositoryId, 0))
    return EListChange::kNotAdministrator;
  if ((RightsUnderList(user, currentIds, currentRights) & kRightChangeList) == 0)
    return EListChange::kNoChangeRight;
  return EListChange::kAllowed;
}

EListChange CheckNextList(CApplication& application, std::uint32_t repositoryId,
                          const CArray<std::uint32_t>& nextIds,
                          const CArray<std::uint32_t>& nextRights) {
  return LeavesAdministrator(application, repositoryId, nextIds, nextRights)
             ? EListChange::kAllowed
             : EListChange::kNoAdministratorLeft;
}

}  // namespace KORVAN::VSM
