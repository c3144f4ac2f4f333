#pragma once
// What the user and group targets share when they change the server's user table: the group
// bit, the id lists that link users and groups, and the administration policy they check.
//
// Users and groups are records of one table; a record is a group when bit 0x1 of nAccess is
// set. A user's UserGroupMap lists its groups' ids, a group's lists its members' ids; a change
// that links or unlinks the two keeps both lists in one transaction.

#include <cstdint>
#include <string_view>

#include "server/CApplication.h"
#include "server/CConnection.h"
#include "vcm/CArray.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VSO::UserTable {

inline constexpr std::uint32_t kPolicyUserAdministration = 4;
inline constexpr std::uint32_t kGroupFlag = 0x1;
inline constexpr std::uint32_t kTimeoutMs = 60000;

inline bool IsGroup(const VDB::TUserRecord& record) { return (record.nAccess & kGroupFlag) != 0; }

// Removes the first occurrence; false when the id is not there.
inline bool RemoveFirst(CArray<std::uint32_t>& ids, std::uint32_t id) {
  for (std::int32_t i = 0; i < ids.GetCount(); ++i) {
    if (ids[i] == id) {
      ids.RemoveAt(i);
      return true;
    }
  }
  return false;
}

// Appends the id unless present; false when it was there already.
inline bool AddOnce(CArray<std::uint32_t>& ids, std::uint32_t id) {
  if (ids.Contains(id)) return false;
  ids.Add(id);
  return true;
}

// AddOnce when adding, RemoveFirst otherwise; true when the list changed.
inline bool ChangeLink(CArray<std::uint32_t>& ids, std::uint32_t id, bool add) {
  return add ? AddOnce(ids, id) : RemoveFirst(ids, id);
}

// The record of an id through an iterator on the primary index.
inline bool ReadById(VDB::CIterator& byId, std::uint32_t id, VDB::TUserRecord& record) {
  record = VDB::TUserRecord();
  record.ID = id;
  return byId.GetEqual(record, true);
}

// After the record `id` was deleted: takes its id out of the list of every record it was
// linked with (a group's members, a user's groups); ids that name no record are skipped.
inline void UnlinkDeleted(VDB::CIterator& byId, const CArray<std::uint32_t>& linked,
                          std::uint32_t id) {
  for (const std::uint32_t other : linked) {
    VDB::TUserRecord record;
    if (ReadById(byId, other, record) && RemoveFirst(record.UserGroupMap, id)) byId.Update(record);
  }
}

// Whether the connection's user holds policy 4 (User Administration) at server level.
inline bool MayAdminister(VSM::CConnection& connection) {
  return connection.GetApplication().HasPolicy(kPolicyUserAdministration,
                                               connection.GetUserContext().GetRecord(), 0, 0);
}

// Reports a server-wide event for the connection's user.
inline void Report(VSM::CConnection& connection, VSM::TEventRow row, std::string_view p1,
                   std::string_view p2 = {}) {
  connection.GetApplication().ReportEvent(connection.GetUserContext().GetRecord().ID, 0, 0, row, p1,
                                          p2);
}

}  // namespace KORVAN::VSO::UserTable
