// Access lists: the rights a user holds under a list, the wire form and the server defaults.

#include "serverobjects/view/AccessList.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/ServerTestSupport.h"
#include "serverobjects/ServerObjectsTestSupport.h"
#include "vcm/CBuffer.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Entry i pairs users[i] with permissions[i]. Lengths may differ on purpose, which is how the
// tests build damaged lists.
TAccessList List(const std::vector<std::uint32_t>& users,
                 const std::vector<std::uint32_t>& permissions) {
  return AccessListOf(users, permissions);
}

// An entry counts when its ID is 0, the user's own ID or one of the user's groups, and the rights
// of matching entries are ORed. For user 42 in group 7, the entries 0, 42 and 7 give 0x1 | 0x2 |
// 0x4 = 0x7, while the 0x8 of 99 is left out.
TEST(AccessRightsTest, EntriesForEveryoneTheUserAndItsGroupsCount) {
  VDB::TUserRecord user;
  user.ID = 42;
  user.UserGroupMap.Add(7);
  const VDB::TStreamRecord unlocked;
  struct Case {
    TAccessList List;
    std::uint32_t Rights;
  };
  const Case cases[] = {
      {List({}, {}), 0},
      {List({0}, {0x2}), 0x2},
      {List({42}, {0x8}), 0x8},
      {List({7}, {0x400}), 0x400},
      {List({43, 8}, {0x2, 0x4}), 0},
      {List({0, 42, 7, 99}, {0x1, 0x2, 0x4, 0x8}), 0x7},
      // Arrays of different length: no entry can be formed.
      {List({0, 42}, {0x2}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GetAccessRights(user, c.List, unlocked), c.Rights);
}

// A default user record stands for a session without a user. It gets all 32 bits even from an
// empty list, yet a lock still applies, because such a session can't be the holder.
TEST(AccessRightsTest, SessionWithoutUserHoldsEveryRightButALocksWithheldOnes) {
  const VDB::TUserRecord nobody;
  EXPECT_EQ(GetAccessRights(nobody, List({}, {}), VDB::TStreamRecord()), 0xFFFFFFFFu);
  VDB::TStreamRecord locked;
  locked.Props.SetUInt32(VDB::TStreamRecord::kPropLockUserID, 5);
  EXPECT_EQ(GetAccessRights(nobody, List({}, {}), locked), 0xFFFFE823u);
}

// The list grants everything, so any missing bit comes from the lock. 0xFFFFE823 is all bits
// except 0x17DC.
TEST(AccessRightsTest, StreamLockedBySomebodyElseWithholdsTheWriteRights) {
  VDB::TUserRecord user;
  user.ID = 42;
  user.UserGroupMap.Add(7);
  const TAccessList everything = List({0}, {0xFFFFFFFF});
  auto lockedBy = [](std::uint32_t lockUser) {
    VDB::TStreamRecord stream;
    stream.Props.SetUInt32(VDB::TStreamRecord::kPropLockUserID, lockUser);
    return stream;
  };
  EXPECT_EQ(GetAccessRights(user, everything, lockedBy(0)), 0xFFFFFFFFu);
  EXPECT_EQ(GetAccessRights(user, everything, lockedBy(42)), 0xFFFFFFFFu);
  // A lock held by a group the user belongs to counts as the user's own.
  EXPECT_EQ(GetAccessRights(user, everything, lockedBy(7)), 0xFFFFFFFFu);
  EXPECT_EQ(GetAccessRights(user, everything, lockedBy(5)), 0xFFFFE823u);
}

// Three lists are written back to back into one buffer, so the expected bytes also show that
// nothing separates them. Numbers go out as four bytes, high byte first.
TEST(AccessListTest, WireFormIsCountThenPairs) {
  VCM::CBuffer message;
  WriteAccessList(message, List({0, 0x01020304}, {0xFFFFFFFF, 0x12}));
  WriteAccessList(message, List({}, {}));
  // A damaged list goes out empty.
  WriteAccessList(message, List({5, 6}, {1}));
  EXPECT_EQ(BodyOf(message), (Bytes{0, 0, 0, 2,                          //
                                    0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,  //
                                    1, 2, 3, 4, 0,    0,    0,    0x12,  //
                                    0, 0, 0, 0,                          //
                                    0, 0, 0, 0}));
}

class ServerPermissionsTest : public VSM::Test::ApplicationTest {};

TEST_F(ServerPermissionsTest, DefaultsWithoutRecordsGiveEveryoneEverything) {
  ASSERT_TRUE(m_application->OnStart());
  // Filled beforehand to show that the call replaces the caller's list rather than adding to it.
  TAccessList streamLevel = List({9}, {9});
  TAccessList rootFolder;
  GetServerStreamPermissions(*m_application, streamLevel);
  GetServerRootFolderPermissions(*m_application, rootFolder);
  EXPECT_EQ(streamLevel, List({0}, {0xFFFFFFFF}));
  EXPECT_EQ(rootFolder, List({0}, {0xFFFFFFFF}));
}

TEST_F(ServerPermissionsTest, ServerRecordsGiveTheDefaults) {
  ASSERT_TRUE(m_application->OnStart());
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(m_application->GetFolderPermissionsTable(), 0, &transaction);
    VDB::TFolderPermissionsRecord stream;
    // This ID marks the record that supplies the stream-level default; the root folder's record
    // below keeps the default FolderID.
    stream.FolderID = 0xFFFFFFFF;
    stream.AccessUsers.Add(3);
    stream.AccessPermissions.Add(0x2);
    iterator.Add(stream);
    VDB::TFolderPermissionsRecord root;
    root.AccessUsers.Add(4);
    root.AccessPermissions.Add(0x6);
    iterator.Add(root);
    // The iterator works inside the transaction, so it is closed before the commit.
    iterator.Close();
    transaction.Commit();
  }
  TAccessList streamLevel;
  TAccessList rootFolder;
  GetServerStreamPermissions(*m_application, streamLevel);
  GetServerRootFolderPermissions(*m_application, rootFolder);
  EXPECT_EQ(streamLevel, List({3}, {0x2}));
  EXPECT_EQ(rootFolder, List({4}, {0x6}));
}

}  // namespace
}  // namespace KORVAN::VSO::Test
