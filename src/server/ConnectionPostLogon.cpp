// CConnection: what a completed logon sends the client, in this order (server to client,
// target id 0, big-endian):
//
//   8   uint16 id of the user list target (announced before by its message 6, kind 4)
//   9   uint16 id of the group list target (message 6, kind 5)
//   11  repository list: uint16 count, per repository {uint32 ID, string name, uint32 flags}
//   10  user policies: uint32 user ID, uint32 nAccess, uint32 policy mask, and from client
//       2009.2.3 on: uint32 count, count x uint32 group ids
//   20  global permissions: uint32 n, n x {uint32 user or group id, uint32 rights}
//   21  global stream permissions: the same shape
//
// The user holding the backup gets no lists (8, 9, 11; nor 20, 21); 20 and 21 go to clients
// from 2006.2 on.

#include <utility>

#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/CMsgTarget.h"
#include "server/EventRows.h"
#include "server/FolderPermissionKeys.h"
#include "server/Messages.h"
#include "server/PolicyTable.h"
#include "vcm/CBuffer.h"
#include "vdb/CIterator.h"
#include "vdb/tables/FileTables.h"

namespace KORVAN::VSM {

namespace {

namespace Msg = ConnectionMessage;

struct TPolicyBit {
  std::uint32_t Bit;
  std::uint32_t Policy;
};

// The server-level policy mask of message 10.
constexpr TPolicyBit kUserPolicyBits[] = {
    {0x1, 4},      // User Administration
    {0x2, 5},      // Policy Administration
    {0x4, 7},      // Event Administration
    {0x8, 6},      // Repository Administration
    {0x20, 23},    // Connection Administration
    {0x40, 24},    // Script Administration
    {0x100, 8},    // Issue Administration
    {0x200, 14},   // File Type Administration
    {0x400, 35},   // Custom Action Administration
    {0x800, 36},   // Custom Action User
    {0x1000, 37},  // Issue Field Value Administration
    {0x2000, 39},  // File Lock Administration
    {0x4000, 51},  // Plugin Administration
};

// Repository flags of message 11 that every client gets from the policy resolved without
// implications.
constexpr TPolicyBit kRepositoryResolvedBits[] = {
    {0x20, 12},    {0x80, 13},    {0x100, 1},    {0x200, 14},   {0x400, 0},
    {0x800, 15},   {0x1000, 16},  {0x2000, 24},  {0x4000, 33},  {0x8000, 34},
    {0x10000, 35}, {0x20000, 36}, {0x40000, 38}, {0x80000, 42}, {0x400000, 46},
};
// The same for clients from 2010.1.0 on.
constexpr TPolicyBit kRepositoryResolvedBits2010[] = {
    {0x800000, 47},   // Task Administrator
    {0x1000000, 48},  // Projects Administrator
    {0x8000000, 50},  // Show Repository View
};
constexpr std::uint32_t kFlagIssueUse = 0x2;                // has 9
constexpr std::uint32_t kFlagProjectsUser = 0x100000;       // has 44, 2010.1.0 on
constexpr std::uint32_t kFlagEnableMergeRules = 0x200000;   // has 45
constexpr std::uint32_t kFlagNoAdministration = 0x2000000;  // no group 1 or 2 flag policy
constexpr std::uint32_t kFlagTaskUser = 0x4000000;          // resolves 49 or has 47
constexpr std::uint32_t kFlagTaskCreator = 0x10000000;      // with kFlagTaskUser
constexpr std::uint32_t kFlagTaskReports = 0x20000000;      // resolves 53, 2011.1.0 on

class ETargetNotAvailable : public EBaseException {
 public:
  std::string GetMessageText() const override { return Text::kListTargetNotAvailable; }
};

}  // namespace

void CConnection::OnLoggedOn() {
  try {
    MeasureLinkAfterLogon();
    if (!m_backupLogon) {
      CreateListTarget(Slot::kUsers, ObjectKind::kUserEnum, Msg::kUserListTarget);
      CreateListTarget(Slot::kGroups, ObjectKind::kGroupEnum, Msg::kGroupListTarget);
      SendRepositoryList();
    }
    SendUserPolicies();
    if (ClientVersionAtLeast(2006, 2, 0)) SendGlobalPermissions();
  } catch (const EBaseException& error) {
    m_application.ReportEvent(GetUserContext().GetRecord().ID, 0, 0, Event::E0222, m_clientHost,
                              GetAddressText(), error.GetMessageText());
  }
}

void CConnection::CreateListTarget(Slot slot, ObjectKind kind, std::uint16_t messageId) {
  std::unique_ptr<CMsgTarget>& target = m_slots[static_cast<std::size_t>(slot)];
  if (!target) target = m_application.MakeConnectionTarget(*this, kind);
  if (!target) throw ETargetNotAvailable();
  VCM::CBuffer message;
  message.WriteUInt16(target->GetTargetId());
  Send(messageId, message);
}

void CConnection::SendUserPolicies() {
  const VDB::TUserRecord& user = GetUserContext().GetRecord();
  std::uint32_t mask = 0;
  for (const TPolicyBit& entry : kUserPolicyBits)
    if (m_application.ResolvePolicyFlag(entry.Policy, user, 0, 0)) mask |= entry.Bit;
  VCM::CBuffer message;
  message.WriteUInt32(user.ID);
  message.WriteUInt32(user.nAccess);
  message.WriteUInt32(mask);
  if (ClientVersionAtLeast(2009, 2, 3)) message.WriteUInt32Array(user.UserGroupMap);
  Send(Msg::kUserPolicies, message);
}

std::uint32_t CConnection::RepositoryFlags(std::uint32_t repositoryId) {
  const VDB::TUserRecord& user = GetUserContext().GetRecord();
  auto has = [&](std::uint32_t policy) {
    return m_application.HasPolicy(policy, user, repositoryId, 0);
  };
  auto resolves = [&](std::uint32_t policy) {
    return m_application.ResolvePolicyFlag(policy, user, repositoryId, 0);
  };
  const bool from2010 = ClientVersionAtLeast(2010, 1, 0);
  std::uint32_t flags = 0;
  if (has(Policy::kIssueUse)) flags |= kFlagIssueUse;
  for (const TPolicyBit& entry : kRepositoryResolvedBits)
    if (resolves(entry.Policy)) flags |= entry.Bit;
  if (has(Policy::kEnableMergeRules)) flags |= kFlagEnableMergeRules;
  if (!m_application.HasAnyAdministrationPolicy(user, repositoryId)) flags |= kFlagNoAdministration;
  if (from2010) {
    for (const TPolicyBit& entry : kRepositoryResolvedBits2010)
      if (resolves(entry.Policy)) flags |= entry.Bit;
    if (has(Policy::kProjectsUser)) flags |= kFlagProjectsUser;
    const bool taskAdministrator = has(Policy::kTaskAdministrator);
    if (resolves(Policy::kTaskUser) || taskAdministrator) {
      flags |= kFlagTaskUser;
      if (resolves(Policy::kTaskCreator) || taskAdministrator) flags |= kFlagTaskCreator;
    }
  }
  if (ClientVersionAtLeast(2011, 1, 0) && resolves(Policy::kTaskReports)) flags |= kFlagTaskReports;
  return flags;
}

void CConnection::SendRepositoryList() {
  // Every record is read before any policy is resolved: no table iterator stays open while the
  // application lock is taken.
  CArray<VDB::TRepositoryRecord> repositories;
  if (VDB::CRepositoryTable* table = m_application.GetRepositoryTable()) {
    VDB::CIterator iterator(table, VDB::CRepositoryTable::kIndexID);
    VDB::TRepositoryRecord record;
    for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
      repositories.Add(record);
  }
  VCM::CBuffer message;
  message.WriteUInt16(static_cast<std::uint16_t>(repositories.GetCount()));
  for (const VDB::TRepositoryRecord& repository : repositories) {
    message.WriteUInt32(repository.ID);
    message.WriteString(repository.GetReposName());
    message.WriteUInt32(RepositoryFlags(repository.ID));
  }
  Send(Msg::kRepositoryList, message);
}

void CConnection::ReadFolderPermissions(std::uint32_t folderId, CArray<std::uint32_t>& users,
                                        CArray<std::uint32_t>& rights) {
  users.RemoveAll(false);
  rights.RemoveAll(false);
  if (VDB::CFolderPermissionsTable* table = m_application.GetFolderPermissionsTable()) {
    VDB::CIterator iterator(table, VDB::CFolderPermissionsTable::kIndexStreamFolder);
    VDB::TFolderPermissionsRecord record;
    record.StreamID = 0;
    record.FolderID = folderId;
    if (iterator.GetEqual(record)) {
      users = record.AccessUsers;
      rights = record.AccessPermissions;
      return;
    }
  }
  users.Add(kEveryone);
  rights.Add(kAllRights);
}

void CConnection::ReadGlobalPermissions(CArray<std::uint32_t>& users,
                                        CArray<std::uint32_t>& rights) {
  ReadFolderPermissions(kGlobalFolder, users, rights);
}

void CConnection::ReadGlobalStreamPermissions(CArray<std::uint32_t>& users,
                                              CArray<std::uint32_t>& rights) {
  ReadFolderPermissions(kGlobalStreamFolder, users, rights);
}

void CConnection::SendGlobalPermissions() {
  if (m_backupLogon) return;
  CArray<std::uint32_t> users;
  CArray<std::uint32_t> rights;
  auto send = [&](std::uint16_t messageId) {
    // A record whose arrays differ in length pairs only the entries both have.
    const std::int32_t n = std::min(users.GetCount(), rights.GetCount());
    VCM::CBuffer message;
    message.WriteUInt32(static_cast<std::uint32_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
      message.WriteUInt32(users[i]);
      message.WriteUInt32(rights[i]);
    }
    Send(messageId, message);
  };
  ReadGlobalPermissions(users, rights);
  send(Msg::kGlobalPermissionList);
  ReadGlobalStreamPermissions(users, rights);
  send(Msg::kGlobalStreamPermissionList);
}

}  // namespace KORVAN::VSM
