/*
 * Lets a logged-on client list and administer the users in the server's user table and change
 * passwords. OnMessage decodes a request, calls the method for its code and puts the status into
 * the reply; codes it does not know go to CEnumBase. Each change runs in a transaction of its own
 * and closes its iterators before the commit, so an early return or an exception leaves the table
 * as it was. Users and groups share the table, and each link between them is stored on both sides,
 * which is why several methods test for groups or edit two records.
 */
#include "serverobjects/lists/CUserEnum.h"

#include <string>

#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/CUserContext.h"
#include "server/CUserNameRule.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/lists/UserTableEdits.h"
#include "vcm/EBaseException.h"
#include "vcm/TextUtils.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

using UserTable::IsGroup;
using UserTable::kTimeoutMs;
using UserTable::ReadById;
using UserTable::Report;

namespace {

// These ids are stored inside the user records: with another number, values already stored would
// no longer be found.
constexpr std::uint16_t kPropPasswordTime = 2;
constexpr std::uint16_t kPropUnixLogon = 3;
constexpr char kRenameNeedsPassword[] = "a renamed user needs a new password";

// A property that is absent counts as false, the same as a stored 0.
bool ByteProperty(const VDB::TUserRecord& record, std::uint16_t id) {
  std::uint8_t flag = 0;
  return record.Properties.GetProperty(id, &flag, sizeof flag) && flag != 0;
}

void SetByteProperty(VDB::TUserRecord& record, std::uint16_t id, std::uint8_t value) {
  // The old item goes first, so that the append does not leave two items with one id.
  record.Properties.RemoveProperty(id);
  record.Properties.AppendItem(id, &value, sizeof value);
}

// The name goes into the digest, so UserName must hold its final value before this is called.
void SetDigest(VDB::TUserRecord& record, const std::string& password) {
  const VSM::CUserContext::Digest digest =
      VSM::CUserContext::ComputeDigest(record.UserName, password);
  record.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
}

// The low 32 bits of the seconds since 1970 UTC.
std::uint32_t PasswordTime(VSM::CApplication& application) {
  // The clock counts milliseconds: 1700000000500 gives 1700000000 seconds. The cast then keeps the
  // value modulo 2^32, so 4294967296 seconds would be stored as 0.
  const std::int64_t seconds = application.GetClock().Now().GetValue().GetValue() / 1000;
  return static_cast<std::uint32_t>(seconds);
}

}  // namespace

// The connection is kept as a reference and must outlive this object.
CUserEnum::CUserEnum(VSM::CConnection& connection)
    : CEnumBase(&connection, VSM::ObjectKind::kUserEnum), m_owner(connection) {}

void CUserEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case UserRequest::kCreate: {
      TUserRequest user;
      ReadUserRequest(request, user);
      const std::uint8_t status = CreateUser(user);
      reply.WriteUInt8(status);
      // Written after the create because CreateUser fills in the id and the digest that WriteItem
      // reports. Any other status is sent as a single byte.
      if (status == EnumStatus::kDone) WriteItem(reply, user.Record);
      return SendReply(request, reply);
    }
    case UserRequest::kUpdate: {
      TUserRequest user;
      ReadUserRequest(request, user);
      reply.WriteUInt8(UpdateUser(user));
      return SendReply(request, reply);
    }
    case UserRequest::kAddToGroup:
    case UserRequest::kRemoveFromGroup: {
      const std::uint32_t userId = request.ReadUInt32();
      const std::uint32_t groupId = request.ReadUInt32();
      reply.WriteUInt8(request.GetMessageId() == UserRequest::kAddToGroup
                           ? AddUserToGroup(userId, groupId)
                           : RemoveUserFromGroup(userId, groupId));
      return SendReply(request, reply);
    }
    case UserRequest::kChangePassword: {
      // Each text is read in a statement of its own: as arguments of the call, the reads could run
      // in any order and mix up the passwords and the name.
      const std::string oldPassword = request.ReadString();
      const std::string newPassword = request.ReadString();
      std::string userName = request.ReadString();
      reply.WriteUInt8(ChangePassword(oldPassword, newPassword, std::move(userName)));
      return SendReply(request, reply);
    }
    default: return CEnumBase::OnMessage(request, reply);
  }
}

// One test decides both whether the logon byte is read and whether it is written, so requests and
// replies agree on the layout for a given client.
bool CUserEnum::FromUnixLogonClients() const { return m_owner.ClientVersionAtLeast(2006, 4, 2); }

void CUserEnum::ReadUserRequest(VCM::CBuffer& request, TUserRequest& user) {
  VDB::TUserRecord& record = user.Record;
  // Starts from a fresh record, so PwdHash is empty until a create or an update fills it.
  record = VDB::TUserRecord();
  record.ID = request.ReadUInt32();
  record.UserName = request.ReadString();
  record.Description = request.ReadString();
  record.EMailAddress = request.ReadString();
  user.HasPassword = request.ReadUInt8() != 0;
  user.Password = request.ReadString();
  record.NTCredentials = request.ReadString();
  record.CertCommonName = request.ReadString();
  const std::uint16_t count = request.ReadUInt16Count(VCM::MessageField::kUInt32Size);
  for (std::uint16_t i = 0; i < count; ++i) record.UserGroupMap.Add(request.ReadUInt32());
  std::uint8_t disabled = request.ReadUInt8();
  // The order of the operands matters: for an older client the second read does not happen, as its
  // record ends with the disabled byte.
  const bool unixLogon = FromUnixLogonClients() && request.ReadUInt8() != 0;
  // Asks about the account described in the request, not about the caller, so it has to follow the
  // reading of the name and the group ids. A match clears the flag with a warning, and the rest of
  // the request goes on.
  if (disabled != 0 &&
      m_owner.GetApplication().HasPolicy(VSM::Policy::kNonlockableAccount, record, 0, 0)) {
    Report(m_owner, VSM::Event::W0526, record.UserName);
    disabled = 0;
  }
  SetByteProperty(record, VDB::TUserRecord::kPropDisabled, disabled);
  if (FromUnixLogonClients()) SetByteProperty(record, kPropUnixLogon, unixLogon ? 1 : 0);
}

void CUserEnum::WriteItem(VCM::CBuffer& message, const VDB::TUserRecord& record) {
  message.WriteUInt32(record.ID);
  message.WriteString(record.UserName);
  message.WriteString(record.Description);
  message.WriteString(record.EMailAddress);
  // Tells the client whether a digest exists without sending its bytes.
  message.WriteUInt8(record.PwdHash.GetLength() != 0 ? 1 : 0);
  message.WriteString(record.NTCredentials);
  message.WriteString(record.CertCommonName);
  message.WriteUInt16(static_cast<std::uint16_t>(record.UserGroupMap.GetCount()));
  for (const std::uint32_t id : record.UserGroupMap) message.WriteUInt32(id);
  message.WriteUInt8(ByteProperty(record, VDB::TUserRecord::kPropDisabled) ? 1 : 0);
  if (FromUnixLogonClients()) message.WriteUInt8(ByteProperty(record, kPropUnixLogon) ? 1 : 0);
}

// The criteria are ignored: the walk covers the whole name index and passes over the groups. A
// table without users still answers kDone.
std::uint8_t CUserEnum::Query(const VCM::CPropertyList& /*criteria*/) {
  try {
    VDB::CIterator byName(m_owner.GetApplication().GetUserTable(), VDB::CUserTable::kIndexUserName);
    VDB::TUserRecord record;
    VCM::CBuffer buffer;
    for (bool found = byName.GetFirst(record); found; found = byName.GetNext(record))
      if (!IsGroup(record)) SendItem(buffer, record);
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    Report(m_owner, VSM::Event::W0215, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CUserEnum::CreateUser(TUserRequest& request) {
  VDB::TUserRecord& record = request.Record;
  // Comes before the name lookup, so a caller without the right gets the same answer whether or
  // not the name is taken.
  if (!UserTable::MayAdminister(m_owner)) {
    Report(m_owner, VSM::Event::W0016, record.UserName, m_owner.GetClientUserName());
    return EnumStatus::kRefused;
  }
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    VDB::CTransaction transaction(*application.GetDatabase(), kTimeoutMs);
    VDB::CIterator byName(application.GetUserTable(), VDB::CUserTable::kIndexUserName,
                          &transaction);
    // A separate record serves as the search key, so a hit does not overwrite the one to be added.
    // Groups are in the same index, so a group's name counts as taken too.
    VDB::TUserRecord existing;
    existing.UserName = record.UserName;
    if (byName.GetEqual(existing)) {
      Report(m_owner, VSM::Event::W0448, record.UserName);
      return EnumStatus::kFailed;
    }
    // No name that cannot log on or that reads as another's ("admin\t", "аdmin" beside
    // "admin").
    const std::string fault = VSM::CUserNameRule(record.UserName).CheckAmong(byName);
    if (!fault.empty()) {
      // The name may have been turned down for its control characters, so it is escaped for the
      // event text.
      Report(m_owner, VSM::Event::W0217, VCM::EscapeControlCharacters(record.UserName), fault);
      return EnumStatus::kFailed;
    }
    // Without a password text the digest stays empty and no password time is stored.
    if (request.HasPassword && !request.Password.empty()) {
      SetDigest(record, request.Password);
      record.Properties.SetUInt32(kPropPasswordTime, PasswordTime(application));
    }
    // Neither value is left to the client: the id sent is dropped so that the new record gets its
    // own, and nAccess 0 makes it a user and not a group.
    record.ID = 0;
    record.nAccess = 0;
    byName.Add(record);
    byName.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    Report(m_owner, VSM::Event::W0217, record.UserName, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CUserEnum::UpdateUser(TUserRequest& request) {
  VDB::TUserRecord& record = request.Record;
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    VDB::CTransaction transaction(*application.GetDatabase(), kTimeoutMs);
    VDB::CIterator byId(application.GetUserTable(), 0, &transaction);
    VDB::TUserRecord stored;
    // A group's id is no user: writing it as one would give the group's members to a user.
    if (!ReadById(byId, record.ID, stored) || IsGroup(stored)) {
      Report(m_owner, VSM::Event::W0213, record.UserName, std::to_string(record.ID));
      return EnumStatus::kFailed;
    }
    // The flag with an empty text means "leave the password alone"; without the flag the user is
    // to have none.
    const bool keepDigest = request.HasPassword && request.Password.empty();
    // Follows the read because the event names the user as stored.
    if (!UserTable::MayAdminister(m_owner)) {
      Report(m_owner, VSM::Event::W0021, stored.UserName, m_owner.GetClientUserName());
      return EnumStatus::kRefused;
    }
    // The stored digest covers the stored name: under a new name it would match no password.
    if (keepDigest && stored.PwdHash.GetLength() != 0 && record.UserName != stored.UserName) {
      Report(m_owner, VSM::Event::W0218, record.UserName, kRenameNeedsPassword);
      return EnumStatus::kFailed;
    }
    // A new name keeps the rule of a new user's; the stored one stays whatever it is.
    if (record.UserName != stored.UserName) {
      // Shares the transaction and ends with this block, before the update. The id goes along with
      // the check because the table still holds this user under the old name.
      VDB::CIterator byName(application.GetUserTable(), VDB::CUserTable::kIndexUserName,
                            &transaction);
      const std::string fault = VSM::CUserNameRule(record.UserName).CheckAmong(byName, record.ID);
      if (!fault.empty()) {
        Report(m_owner, VSM::Event::W0218, VCM::EscapeControlCharacters(record.UserName), fault);
        return EnumStatus::kFailed;
      }
    }
    // Three outcomes: a text makes a new digest and time; the flag alone copies the stored digest
    // together with its time; without the flag neither branch runs, and the empty digest from the
    // request takes the password away.
    if (request.HasPassword && !request.Password.empty()) {
      SetDigest(record, request.Password);
      record.Properties.SetUInt32(kPropPasswordTime, PasswordTime(application));
    } else if (keepDigest) {
      record.PwdHash = stored.PwdHash;
      std::uint32_t passwordTime = 0;
      if (stored.Properties.GetUInt32(kPropPasswordTime, passwordTime))
        record.Properties.SetUInt32(kPropPasswordTime, passwordTime);
    }
    record.nAccess = 0;
    // Update writes the record built from the request, so the stored group list is put back.
    // Taking the client's list would change the links on the user's side and leave the groups'
    // member lists behind.
    record.UserGroupMap = stored.UserGroupMap;
    byId.Update(record);
    byId.Close();
    transaction.Commit();
    // The administrator's change opens an account that wrong passwords locked.
    application.GetPasswordLockout().Clear(record.ID);
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    Report(m_owner, VSM::Event::W0218, record.UserName, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CUserEnum::Delete(std::uint32_t id) {
  // Made outside the try block because the handler needs it too.
  const std::string idText = std::to_string(id);
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    VDB::CTransaction transaction(*application.GetDatabase(), kTimeoutMs);
    VDB::CIterator byId(application.GetUserTable(), 0, &transaction);
    VDB::TUserRecord user;
    // Only a user is deleted here: a group's id would leave its members' lists unfixed.
    if (!ReadById(byId, id, user) || IsGroup(user)) {
      Report(m_owner, VSM::Event::W0214, idText);
      return EnumStatus::kFailed;
    }
    if (!UserTable::MayAdminister(m_owner)) {
      Report(m_owner, VSM::Event::W0017, user.UserName, m_owner.GetClientUserName());
      return EnumStatus::kRefused;
    }
    // `user` still holds the group list after its record is deleted, and the next call works from
    // it. Deleting user 12 of groups 3 and 5 takes 12 out of both member lists, in the same
    // transaction, so no commit can leave a group naming the deleted user.
    byId.Delete(user);
    UserTable::UnlinkDeleted(byId, user.UserGroupMap, id);
    byId.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    Report(m_owner, VSM::Event::W0216, idText, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CUserEnum::AddUserToGroup(std::uint32_t userId, std::uint32_t groupId) {
  return ChangeMembership(userId, groupId, true);
}

std::uint8_t CUserEnum::RemoveUserFromGroup(std::uint32_t userId, std::uint32_t groupId) {
  return ChangeMembership(userId, groupId, false);
}

std::uint8_t CUserEnum::ChangeMembership(std::uint32_t userId, std::uint32_t groupId, bool add) {
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    VDB::CTransaction transaction(*application.GetDatabase(), kTimeoutMs);
    VDB::CIterator byId(application.GetUserTable(), 0, &transaction);
    VDB::TUserRecord record;
    // The refusal comes before either list is touched; the read inside it serves the event text
    // alone.
    if (!UserTable::MayAdminister(m_owner)) {
      // The event names the user; an id without a record is named by the id.
      const std::string user =
          ReadById(byId, userId, record) ? record.UserName : std::to_string(userId);
      Report(m_owner, add ? VSM::Event::W0018 : VSM::Event::W0019, user,
             m_owner.GetClientUserName());
      return EnumStatus::kRefused;
    }
    // Each side is handled by itself and written if its list changed. Adding user 12 to group 3
    // puts 12 into the list of 3, then 3 into the list of 12. If one side already has the link,
    // the other is still completed; if both have it, nothing is written and the answer is kDone.
    if (ReadById(byId, groupId, record) && UserTable::ChangeLink(record.UserGroupMap, userId, add))
      byId.Update(record);
    if (ReadById(byId, userId, record) && UserTable::ChangeLink(record.UserGroupMap, groupId, add))
      byId.Update(record);
    byId.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    Report(m_owner, add ? VSM::Event::W0220 : VSM::Event::W0219, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CUserEnum::ChangePassword(const std::string& oldPassword,
                                       const std::string& newPassword, std::string userName) {
  // Must come before the test below, which compares the resolved name with the connection's.
  if (userName.empty()) userName = m_owner.GetClientUserName();
  // Changing one's own password without administration rights takes the old one: a user who leaves
  // it empty is refused even for his own name.
  const bool own = !oldPassword.empty() && userName == m_owner.GetClientUserName();
  if (!own && !UserTable::MayAdminister(m_owner)) {
    Report(m_owner, VSM::Event::W0343, userName, m_owner.GetClientUserName());
    return EnumStatus::kRefused;
  }
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    VDB::CTransaction transaction(*application.GetDatabase(), kTimeoutMs);
    VDB::CIterator byName(application.GetUserTable(), VDB::CUserTable::kIndexUserName,
                          &transaction);
    VDB::TUserRecord user;
    user.UserName = userName;
    if (!byName.GetEqual(user, true)) {
      Report(m_owner, VSM::Event::W0344, userName);
      return EnumStatus::kFailed;
    }
    // An administrator who gives no old password changes it unchecked.
    if (!oldPassword.empty() &&
        !VSM::CUserContext::MatchesPassword(user.PwdHash, user.UserName, oldPassword,
                                            application.IsLegacyDigestAccepted())) {
      Report(m_owner, VSM::Event::W0345, userName);
      return EnumStatus::kFailed;
    }
    // The digest is made with the name just read from the table. The rest of the record, groups
    // and flags included, goes back as it was read.
    SetDigest(user, newPassword);
    user.Properties.SetUInt32(kPropPasswordTime, PasswordTime(application));
    byName.Update(user);
    byName.Close();
    transaction.Commit();
    // Uses the id from the stored record, as the request carries a name only, and waits for the
    // commit.
    application.GetPasswordLockout().Clear(user.ID);
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    Report(m_owner, VSM::Event::W0342, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

}  // namespace KORVAN::VSO
