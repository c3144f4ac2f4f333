#pragma once
// The rights an access list grants a user, and who may change the lists that hold for a whole
// server or a whole repository.
//
// An access list is two equally long arrays: user or group ids (0 = everyone) and the right
// bits granted to the id at the same position. A list whose arrays differ in length (a damaged
// record) grants nothing.
//
// The lists that hold for a whole server (server records (0, 0) and (0, 0xFFFFFFFF), changed by
// connection messages 33 and 34) and for a whole repository (its records (0, 0) and
// (0, 0xFFFFFFFF), changed by view requests 27 and 43 with stream 0) decide what everybody
// may do wherever no stream or folder has a list of its own; a fresh server's default gives
// everyone every right, the right to change the list included. So besides the list's change
// right, changing one needs policy 6 "Repository Administration" (at server level for the
// server's lists, at the repository's level for a repository's), and no such list is stored
// that would leave no administrator (an enabled user, not a group nor the scripts user, who holds
// that policy there) with the change right under it: somebody must always be able to change it
// back.

#include <cstdint>

#include "server/PolicyTable.h"
#include "vcm/CArray.h"

namespace KORVAN::VDB {
struct TUserRecord;
}

namespace KORVAN::VSM {

class CApplication;

// The right under a list to change that list.
inline constexpr std::uint32_t kRightChangeList = 0x20;
// The policy that guards the lists of a whole server or repository.
inline constexpr std::uint32_t kListAdministrationPolicy = Policy::kRepositoryAdministration;

// The OR of the rights of every entry for everyone, the user or one of the user's groups. A
// session without a user (ID 0, the server's own) holds every right.
std::uint32_t RightsUnderList(const VDB::TUserRecord& user, const CArray<std::uint32_t>& ids,
                              const CArray<std::uint32_t>& rights);

enum class EListChange {
  kAllowed,
  kNotAdministrator,   // the user lacks the administration policy
  kNoChangeRight,      // the list in force does not give the user the change right
  kNoAdministratorLeft  // the new list would leave no administrator the change right
};

// Whether the user may change the list in force of a whole server (repository 0) or
// repository: kAllowed, kNotAdministrator or kNoChangeRight. Asked before the new list is read.
EListChange MayChangeList(CApplication& application, const VDB::TUserRecord& user,
                          std::uint32_t repositoryId, const CArray<std::uint32_t>& currentIds,
                          const CArray<std::uint32_t>& currentRights);
// Whether the list that will hold after the change (the new list, or what holds once the list
// is removed) leaves an administrator the change right: kAllowed or kNoAdministratorLeft. The
// users' records are read from the server's user table.
EListChange CheckNextList(CApplication& application, std::uint32_t repositoryId,
                          const CArray<std::uint32_t>& nextIds,
                          const CArray<std::uint32_t>& nextRights);

}  // namespace KORVAN::VSM
