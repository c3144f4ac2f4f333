#pragma once
// CUserEnum: the user list target of a logged-on connection (ObjectKind 4). Users are the
// records of the server's user table with bit 0x1 of nAccess clear; the target lists them and
// administers them, and every user changes his own password through it.
//
// User record as sent (list items, the reply to a create):
//   SIZE  DESCRIPTION
//     4   id
//   2+n   user name
//   2+n   description
//   2+n   e-mail address
//     1   has password: 1 when PwdHash is not empty
//   2+n   NT credentials
//   2+n   certificate common name
//     2   group count
//   4*c   group ids
//     1   disabled: property 1 present and non-zero
//     1   unix password logon allowed: property 3 (clients from 2006.4.2 on)
//
// User request record (body of requests 1 and 3):
//   SIZE  DESCRIPTION
//     4   id (ignored by a create)
//   2+n   user name
//   2+n   description
//   2+n   e-mail address
//     1   has password: non-zero = the user is to have one
//   2+n   password: empty = keep the stored digest (update) or none (create)
//   2+n   NT credentials
//   2+n   certificate common name
//     2   group count
//   4*c   group ids (a create stores them; an update keeps the stored ones)
//     1   disabled (stored as 0 for a user under policy 29, "Nonlockable Account")
//     1   unix password logon allowed (clients from 2006.4.2 on)
//
// Requests (reply: u8 status 0 done, 1 failed, 4 refused):
//   0    list (CEnumBase)                   the users in name order
//   1    user request record                status, then the new record after status 0
//   2    u32 user id                        status
//   3    user request record                status
//   4    Clear (CEnumBase)                  1
//   6    u32 user id, u32 group id          add the user to the group (both records)
//   7    u32 user id, u32 group id          remove the user from the group (both records)
//   8    old password, new password,        status; an empty name is the connection's user
//        user name (texts)
//   200  close (CEnumBase)
//
// The password digest covers the user name (CUserContext.h), so a stored digest belongs to
// the name it was made with: an update that renames a user must set a new password or none.
// Update and delete act only on users: an id that names a group answers 1 as a missing user
// would. Every change but a user's own password needs policy 4 (User Administration) at
// server level. An update or a password change opens an account that wrong passwords locked
// (CPasswordLockout).

#include <cstdint>
#include <string>

#include "serverobjects/CEnumBase.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

namespace UserRequest {
inline constexpr std::uint16_t kCreate = 1;
inline constexpr std::uint16_t kUpdate = 3;
inline constexpr std::uint16_t kAddToGroup = 6;
inline constexpr std::uint16_t kRemoveFromGroup = 7;
inline constexpr std::uint16_t kChangePassword = 8;
}  // namespace UserRequest

class CUserEnum : public CEnumBase<VDB::TUserRecord> {
 public:
  explicit CUserEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // A request record as read: the record to write and what it says about the password.
  struct TUserRequest {
    VDB::TUserRecord Record;
    bool HasPassword = false;
    std::string Password;
  };

  // The status byte; a create's new record (with its id) is left in the request.
  std::uint8_t CreateUser(TUserRequest& request);
  std::uint8_t UpdateUser(TUserRequest& request);
  std::uint8_t AddUserToGroup(std::uint32_t userId, std::uint32_t groupId);
  std::uint8_t RemoveUserFromGroup(std::uint32_t userId, std::uint32_t groupId);
  std::uint8_t ChangePassword(const std::string& oldPassword, const std::string& newPassword,
                              std::string userName);

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  std::uint8_t Delete(std::uint32_t id) override;
  void WriteItem(VCM::CBuffer& message, const VDB::TUserRecord& record) override;

 private:
  // Reads a request record and sets the record's properties 1 and 3 from it.
  void ReadUserRequest(VCM::CBuffer& request, TUserRequest& user);
  bool FromUnixLogonClients() const;
  // Adds the user to the group (or removes it) on both records; a missing record is skipped.
  std::uint8_t ChangeMembership(std::uint32_t userId, std::uint32_t groupId, bool add);

  VSM::CConnection& m_owner;
};

}  // namespace KORVAN::VSO
