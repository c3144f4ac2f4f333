#pragma once
// CGroupEnum: the group list target of a logged-on connection (ObjectKind 5). Groups are the
// records of the server's user table with bit 0x1 of nAccess set; a group's UserGroupMap holds
// its members' user ids and each member's UserGroupMap the group's id, and every change here
// keeps both sides in one transaction.
//
// Group record on the wire (WriteItem; ReadItem reads the same and makes a group):
//   SIZE  DESCRIPTION
//     4   id
//   2+n   group name (UserName)
//   2+n   description
//     2   member count
//   4*c   member user ids
//
// Requests besides those of CEnumBase (reply: u8 status 0 done, 1 failed, 4 refused):
//   5  u32 group id, u32 user id    add the user to the group
//   6  u32 user id, u32 group id    remove the user from the group (the ids in this order)
// Every change needs policy 4 (User Administration) at server level. Modify and delete act only
// on groups: an id that names a user answers 1 as a missing group would.

#include <cstdint>

#include "server/EventRow.h"
#include "serverobjects/CEnumBase.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

namespace GroupRequest {
inline constexpr std::uint16_t kAddMember = 5;
inline constexpr std::uint16_t kRemoveMember = 6;
}  // namespace GroupRequest

class CGroupEnum : public CEnumBase<VDB::TUserRecord> {
 public:
  explicit CGroupEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  std::uint8_t AddGroupMember(std::uint32_t groupId, std::uint32_t userId);
  std::uint8_t RemoveGroupMember(std::uint32_t userId, std::uint32_t groupId);

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  std::uint8_t Add(VDB::TUserRecord& record) override;
  std::uint8_t Modify(VDB::TUserRecord& record) override;
  std::uint8_t Delete(std::uint32_t id) override;
  void ReadItem(VCM::CBuffer& request, VDB::TUserRecord& record) override;
  void WriteItem(VCM::CBuffer& message, const VDB::TUserRecord& record) override;

 private:
  bool MayAdminister() const;
  // Adds the user to the group (or removes it) on both records in one transaction.
  std::uint8_t ChangeMembership(std::uint32_t groupId, std::uint32_t userId, bool add);
  void Report(VSM::TEventRow row, std::string_view p1, std::string_view p2 = {});

  VSM::CConnection& m_owner;
};

}  // namespace KORVAN::VSO
