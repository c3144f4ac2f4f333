/*
 * Serves the groups kept in the server's user table: it lists them and carries out the client's
 * edits, with a status code as the result. OnMessage decodes the two membership requests, which
 * both end in ChangeMembership, and leaves the rest to CEnumBase, which works through the
 * overrides here. An edit opens a transaction, then an iterator on it, and closes the iterator and
 * commits as its last steps, so an early return leaves the commit undone. An EBaseException during
 * the table work becomes a reported event and kFailed.
 */
#include "serverobjects/lists/CGroupEnum.h"

#include <string>

#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/lists/UserTableEdits.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

using UserTable::IsGroup;
using UserTable::kGroupFlag;
using UserTable::kTimeoutMs;
using UserTable::ReadById;

CGroupEnum::CGroupEnum(VSM::CConnection& connection)
    : CEnumBase(&connection, VSM::ObjectKind::kGroupEnum), m_owner(connection) {}

void CGroupEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case GroupRequest::kAddMember: {
      const std::uint32_t groupId = request.ReadUInt32();
      const std::uint32_t userId = request.ReadUInt32();
      reply.WriteUInt8(AddGroupMember(groupId, userId));
      return SendReply(request, reply);
    }
    case GroupRequest::kRemoveMember: {
      // The ids arrive here in the opposite order to kAddMember. Both are plain 32-bit numbers, so
      // reading them the wrong way round would raise no error and would look up the wrong records.
      const std::uint32_t userId = request.ReadUInt32();
      const std::uint32_t groupId = request.ReadUInt32();
      reply.WriteUInt8(RemoveGroupMember(userId, groupId));
      return SendReply(request, reply);
    }
    default: return CEnumBase::OnMessage(request, reply);
  }
}

bool CGroupEnum::MayAdminister() const { return UserTable::MayAdminister(m_owner); }

void CGroupEnum::Report(VSM::TEventRow row, std::string_view p1, std::string_view p2) {
  UserTable::Report(m_owner, row, p1, p2);
}

void CGroupEnum::ReadItem(VCM::CBuffer& request, VDB::TUserRecord& record) {
  // Starts from an empty record, so fields that the message does not carry hold their defaults and
  // nothing from an earlier use.
  record = VDB::TUserRecord();
  record.ID = request.ReadUInt32();
  record.UserName = request.ReadString();
  record.Description = request.ReadString();
  // The flag is not on the wire: it is set here whatever the client sends, so a record read by
  // this method is a group.
  record.nAccess = kGroupFlag;
  const std::uint16_t count = request.ReadUInt16Count(VCM::MessageField::kUInt32Size);
  for (std::uint16_t i = 0; i < count; ++i) record.UserGroupMap.Add(request.ReadUInt32());
}

void CGroupEnum::WriteItem(VCM::CBuffer& message, const VDB::TUserRecord& record) {
  message.WriteUInt32(record.ID);
  message.WriteString(record.UserName);
  message.WriteString(record.Description);
  message.WriteUInt16(static_cast<std::uint16_t>(record.UserGroupMap.GetCount()));
  for (const std::uint32_t id : record.UserGroupMap) message.WriteUInt32(id);
}

std::uint8_t CGroupEnum::Query(const VCM::CPropertyList& /*criteria*/) {
  try {
    VDB::CIterator byName(m_owner.GetApplication().GetUserTable(), VDB::CUserTable::kIndexUserName);
    VDB::TUserRecord record;
    VCM::CBuffer buffer;
    // Users share the table and are skipped. Groups go out one by one during the walk, so a
    // failure part-way can follow items already sent.
    for (bool found = byName.GetFirst(record); found; found = byName.GetNext(record))
      if (IsGroup(record)) SendItem(buffer, record);
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    Report(VSM::Event::W0221, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CGroupEnum::Add(VDB::TUserRecord& record) {
  if (!MayAdminister()) {
    Report(VSM::Event::W0022, record.UserName, m_owner.GetClientUserName());
    return EnumStatus::kRefused;
  }
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    VDB::CTransaction transaction(*application.GetDatabase(), kTimeoutMs);
    VDB::CIterator byName(application.GetUserTable(), VDB::CUserTable::kIndexUserName,
                          &transaction);
    // The id sent by the client is dropped: a request carrying id 17 still reaches the table's Add
    // with 0.
    record.ID = 0;
    byName.Add(record);
    byName.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    Report(VSM::Event::W0222, record.UserName, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

// Changes only the name and description. The lookup comes before the check of the right, so an id
// that is missing or names a user gives kFailed even to a caller who would be refused.
std::uint8_t CGroupEnum::Modify(VDB::TUserRecord& record) {
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    VDB::CTransaction transaction(*application.GetDatabase(), kTimeoutMs);
    VDB::CIterator byId(application.GetUserTable(), 0, &transaction);
    VDB::TUserRecord stored;
    // A user's id is no group: modifying it would turn the user into a group and drop its
    // password digest and e-mail address.
    if (!ReadById(byId, record.ID, stored) || !IsGroup(stored)) {
      Report(VSM::Event::W0024, record.UserName);
      return EnumStatus::kFailed;
    }
    if (!MayAdminister()) {
      // Names the group as stored, since the name in the request may be the new one.
      Report(VSM::Event::W0023, stored.UserName, m_owner.GetClientUserName());
      return EnumStatus::kRefused;
    }
    VDB::TUserRecord updated;
    updated.ID = stored.ID;
    updated.UserName = record.UserName;
    updated.Description = record.Description;
    updated.nAccess = kGroupFlag;
    // Membership comes from the stored record, not the request. With members 3 and 7 stored and
    // only 3 sent, the group keeps both; changing the list here would leave the users' own maps
    // out of step.
    updated.UserGroupMap = stored.UserGroupMap;
    byId.Update(updated);
    byId.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    Report(VSM::Event::W0223, record.UserName, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CGroupEnum::Delete(std::uint32_t id) {
  // Made outside the try block so that the handler can report it too.
  const std::string idText = std::to_string(id);
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    VDB::CTransaction transaction(*application.GetDatabase(), kTimeoutMs);
    VDB::CIterator byId(application.GetUserTable(), 0, &transaction);
    VDB::TUserRecord group;
    // Only a group is deleted here: a user's id would leave its groups' member lists unfixed.
    if (!ReadById(byId, id, group) || !IsGroup(group)) {
      Report(VSM::Event::W0233, idText);
      return EnumStatus::kFailed;
    }
    if (!MayAdminister()) {
      Report(VSM::Event::W0232, group.UserName, m_owner.GetClientUserName());
      return EnumStatus::kRefused;
    }
    byId.Delete(group);
    // The member list read before the delete is still held in group, and tells UnlinkDeleted which
    // records to visit. It works through the same iterator, so the delete and the unlinking commit
    // together or not at all.
    UserTable::UnlinkDeleted(byId, group.UserGroupMap, id);
    byId.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    Report(VSM::Event::W0234, idText, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CGroupEnum::AddGroupMember(std::uint32_t groupId, std::uint32_t userId) {
  return ChangeMembership(groupId, userId, true);
}

std::uint8_t CGroupEnum::RemoveGroupMember(std::uint32_t userId, std::uint32_t groupId) {
  // Takes the user first, as the request does, and swaps the ids into the group-first order of
  // ChangeMembership.
  return ChangeMembership(groupId, userId, false);
}

std::uint8_t CGroupEnum::ChangeMembership(std::uint32_t groupId, std::uint32_t userId, bool add) {
  const std::string groupText = std::to_string(groupId);
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    VDB::CTransaction transaction(*application.GetDatabase(), kTimeoutMs);
    VDB::CIterator byId(application.GetUserTable(), 0, &transaction);
    VDB::TUserRecord group;
    if (!ReadById(byId, groupId, group)) {
      Report(add ? VSM::Event::W0225 : VSM::Event::W0228, groupText);
      return EnumStatus::kFailed;
    }
    if (!MayAdminister()) {
      Report(add ? VSM::Event::W0025 : VSM::Event::W0026, groupText, m_owner.GetClientUserName());
      return EnumStatus::kRefused;
    }
    // Each side is written only when ChangeLink returns true for it, and the two sides are decided
    // separately. Adding user 7 to group 3 passes 7 for the group's map here and 3 for the user's
    // map below. When neither side needs a write, the result is still kDone.
    if (UserTable::ChangeLink(group.UserGroupMap, userId, add)) byId.Update(group);
    VDB::TUserRecord user;
    if (!ReadById(byId, userId, user)) {
      // Nothing is committed: the group keeps its list as it was.
      Report(add ? VSM::Event::W0224 : VSM::Event::W0227, std::to_string(userId));
      return EnumStatus::kFailed;
    }
    if (UserTable::ChangeLink(user.UserGroupMap, groupId, add)) byId.Update(user);
    byId.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    Report(add ? VSM::Event::W0226 : VSM::Event::W0229, groupText, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

}  // namespace KORVAN::VSO
