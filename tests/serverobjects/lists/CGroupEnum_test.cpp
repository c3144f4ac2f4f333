// The group list target on the in-process connection of a started server: group records, the
// member lists kept on both sides, and the refusal to treat a user's id as a group.

#include "serverobjects/lists/CGroupEnum.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/ConnectionTestSupport.h"
#include "server/EventRows.h"
#include "server/ServerTestSupport.h"
#include "serverobjects/ServerObjectsTestSupport.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO::Test {
namespace {

// Users and groups are rows of one table, told apart by nAccess: 0 for a user such as bob, 1 for a
// group such as staff. An ID alone therefore does not say which kind it names, and membership is a
// list of IDs on each of the two records.
class GroupEnumTest : public VSM::Test::ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    ASSERT_TRUE(m_application->OnStart());
    m_bob = AddRecord("bob", 0, "bob@example.com", {});
    m_staff = AddRecord("staff", 1, "", {});
    SetAdministration(true);
    LogOn();
    m_target = new CGroupEnum(*m_connection);
    // Drops the frames the new target sends, so the first Output after a request holds just its
    // reply.
    Output();
    m_events.clear();
  }

  // The connection's user gets (or loses) policy 4 through the only policy set.
  void SetAdministration(bool on) { VSM::Test::SetOnlyPolicySet(*m_application, {{4, on}}); }

  std::uint32_t AddRecord(const std::string& name, std::uint32_t access, const std::string& mail,
                          const std::vector<std::uint32_t>& map) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName,
                         &transaction);
    VDB::TUserRecord record;
    record.UserName = name;
    record.nAccess = access;
    record.EMailAddress = mail;
    // Twenty fixed bytes are enough: the tests check only that the length is still 20 after a
    // refused request.
    if (access == 0) record.PwdHash.SetData("01234567890123456789", 20);
    for (std::uint32_t id : map) record.UserGroupMap.Add(id);
    users.Add(record);
    users.Close();
    transaction.Commit();
    return Find(name).ID;
  }

  // A missing name fails the test, so a check that a record is gone has to use an iterator of its
  // own.
  VDB::TUserRecord Find(const std::string& name) {
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName);
    VDB::TUserRecord record;
    record.UserName = name;
    EXPECT_TRUE(users.GetEqual(record)) << name;
    return record;
  }

  static std::vector<std::uint32_t> Ids(const CArray<std::uint32_t>& ids) {
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
  }

  // Sends a request to the target and answers the status byte of its reply.
  std::uint8_t Ask(std::uint16_t message, const Bytes& body) {
    Request(message, body, m_target->GetTargetId());
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    // 0xFF is none of the status codes expected here, so a missing reply cannot pass for one.
    if (frames.empty()) return 0xFF;
    EXPECT_EQ(frames.back().Message, 0x8000 | message);
    return frames.back().Body().at(0);
  }

  // Each text is sent after a two-byte length, high byte first: "devs" gives 0, 4 and the four
  // letters. The high byte is fixed at 0, so a text may have at most 255 bytes.
  static Bytes GroupBody(std::uint32_t id, const std::string& name) {
    Bytes body;
    AppendU32(body, id);
    for (const std::string& text : {name, std::string("desc")}) {
      body.push_back(0);
      body.push_back(static_cast<std::uint8_t>(text.size()));
      body.insert(body.end(), text.begin(), text.end());
    }
    body.insert(body.end(), {0, 1, 0, 0, 0, 99});  // one member, ignored by modify
    return body;
  }

  std::uint32_t m_bob = 0;
  std::uint32_t m_staff = 0;
  CGroupEnum* m_target = nullptr;  // owned by the connection
};

TEST_F(GroupEnumTest, ModifyAndDeleteRefuseAUsersIdAndKeepTheUser) {
  struct Case {
    std::uint16_t Message;
    const char* Event;
    std::string Text;
  };
  // Message 3 modifies and message 2 deletes; both name bob's ID, which exists in the table but
  // belongs to a user.
  const Case cases[] = {
      {3, "W0024", "Failed to update group 'bob2'. The group does not exist!"},
      {2, "W0233",
       "Failed to delete group.  A group with ID '" + std::to_string(m_bob) + "' doesn't exist."},
  };
  for (const Case& c : cases) {
    m_events.clear();
    Bytes body;
    if (c.Message == 3) {
      body = GroupBody(m_bob, "bob2");
    } else {
      AppendU32(body, m_bob);
    }
    EXPECT_EQ(Ask(c.Message, body), 1) << c.Event;
    EXPECT_EQ(Codes(), std::vector<std::string>{c.Event});
    EXPECT_EQ(TextOf(c.Event), c.Text);
    // Finding the record under the old name also shows that the refused modify did not rename it
    // to bob2.
    const VDB::TUserRecord bob = Find("bob");
    EXPECT_EQ(bob.nAccess, 0u);
    EXPECT_EQ(bob.PwdHash.GetLength(), 20u);
    EXPECT_EQ(bob.EMailAddress, "bob@example.com");
  }
}

TEST_F(GroupEnumTest, MembershipRequestsUpdateBothRecords) {
  Bytes add;
  AppendU32(add, m_staff);
  AppendU32(add, m_bob);
  EXPECT_EQ(Ask(5, add), 0);
  EXPECT_EQ(Ask(5, add), 0);  // already a member: nothing doubles
  EXPECT_EQ(Ids(Find("staff").UserGroupMap), std::vector<std::uint32_t>{m_bob});
  EXPECT_EQ(Ids(Find("bob").UserGroupMap), std::vector<std::uint32_t>{m_staff});

  // Message 6 has the reverse order: the user's ID first, then the group's, unlike message 5
  // above.
  Bytes remove;
  AppendU32(remove, m_bob);
  AppendU32(remove, m_staff);
  EXPECT_EQ(Ask(6, remove), 0);
  EXPECT_TRUE(Find("staff").UserGroupMap.IsEmpty());
  EXPECT_TRUE(Find("bob").UserGroupMap.IsEmpty());
  EXPECT_TRUE(m_events.empty());
}

TEST_F(GroupEnumTest, DeletingAGroupTakesItOutOfItsMembersLists) {
  const std::uint32_t carol = AddRecord("carol", 0, "", {});
  // Two members, so that the delete has to clean more than one record.
  for (std::uint32_t user : {m_bob, carol}) {
    Bytes add;
    AppendU32(add, m_staff);
    AppendU32(add, user);
    ASSERT_EQ(Ask(5, add), 0);
  }
  Bytes body;
  AppendU32(body, m_staff);
  // The policy change counts at once for the logged-on connection. The refused delete, status 4,
  // leaves the group in place, so the same body succeeds after the policy is given back.
  SetAdministration(false);
  EXPECT_EQ(Ask(2, body), 4);
  EXPECT_EQ(
      TextOf("W0232"),
      "Failed to delete group 'staff'.  User '' does not have the User Admin policy enabled.");
  SetAdministration(true);
  EXPECT_EQ(Ask(2, body), 0);
  EXPECT_TRUE(Find("bob").UserGroupMap.IsEmpty());
  EXPECT_TRUE(Find("carol").UserGroupMap.IsEmpty());
  VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName);
  VDB::TUserRecord record;
  record.UserName = "staff";
  EXPECT_FALSE(users.GetEqual(record));
}

TEST_F(GroupEnumTest, AddedGroupComesBackWithItsIdAndIsListed) {
  // The request carries ID 0 and no access value; the server picks the ID, returns it after the
  // status byte and stores the record as a group.
  Request(1, GroupBody(0, "devs"), m_target->GetTargetId());
  auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  VCM::CBuffer reply = frames[0].AsBuffer();
  EXPECT_EQ(reply.ReadUInt8(), 0);
  const std::uint32_t id = reply.ReadUInt32();
  EXPECT_EQ(id, Find("devs").ID);
  EXPECT_EQ(Find("devs").nAccess, 1u);

  Request(0, {0, 0}, m_target->GetTargetId());
  frames = Output();
  // The groups in name order, then the end of the list; bob is no group.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].AsBuffer().ReadUInt32(), id);
  EXPECT_EQ(frames[1].AsBuffer().ReadUInt32(), m_staff);
  EXPECT_EQ(frames[2].Message, 1);
}

}  // namespace
}  // namespace KORVAN::VSO::Test
