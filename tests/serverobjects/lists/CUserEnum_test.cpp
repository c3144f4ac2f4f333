// The user list target on the in-process connection of a started server, made by the installed
// connection targets after each logon: the administrator creates and changes users that then
// log on through the password proof; users change their own passwords; a renamed user's digest
// and a group's id are refused.

#include "serverobjects/lists/CUserEnum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/CUserContext.h"
#include "server/ConnectionTestSupport.h"
#include "server/ServerTestSupport.h"
#include "serverobjects/ServerObjectsTestSupport.h"
#include "serverobjects/lists/CGroupEnum.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "support/LogonProof.h"
#include "vcm/CByteBuffer.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO::Test {
namespace {

void AppendText(Bytes& body, const std::string& text) {
  body.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(text.size()));
  body.insert(body.end(), text.begin(), text.end());
}

// A user request record of a client from 2006.4.2 on: no NT credentials or certificate name,
// not disabled, unix logon not allowed.
Bytes UserBody(std::uint32_t id, const std::string& name, bool hasPassword,
               const std::string& password, const std::vector<std::uint32_t>& groups = {}) {
  Bytes body;
  AppendU32(body, id);
  AppendText(body, name);
  AppendText(body, "desc");
  AppendText(body, name + "@example.com");
  body.push_back(hasPassword ? 1 : 0);
  AppendText(body, password);
  AppendText(body, "");
  AppendText(body, "");
  body.push_back(0);
  body.push_back(static_cast<std::uint8_t>(groups.size()));
  for (const std::uint32_t group : groups) AppendU32(body, group);
  body.insert(body.end(), {0, 0});
  return body;
}

class UserEnumTest : public VSM::Test::ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    InstallConnectionTargets(*m_application);
    ASSERT_TRUE(m_application->OnStart());
    m_staff = AddGroup("staff");
    m_devs = AddGroup("devs");
    SetAdministration(true);
    ASSERT_EQ(LogOnAs("admin", m_application->GetSetupPassword()), 0);
    m_events.clear();
  }

  // Everyone gets (or loses) policy 4 through the only policy set.
  void SetAdministration(bool on) { VSM::Test::SetOnlyPolicySet(*m_application, {{4, on}}); }

  std::uint32_t AddGroup(const std::string& name) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName,
                         &transaction);
    VDB::TUserRecord record;
    record.UserName = name;
    record.nAccess = 1;
    users.Add(record);
    users.Close();
    transaction.Commit();
    return Find(name).ID;
  }

  // The record of a name; an empty record when there is none.
  VDB::TUserRecord Find(const std::string& name) {
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName);
    VDB::TUserRecord record;
    record.UserName = name;
    if (!users.GetEqual(record)) return VDB::TUserRecord();
    return record;
  }

  static std::vector<std::uint32_t> Ids(const CArray<std::uint32_t>& ids) {
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
  }

  // A new connection of a 2010.1 client logs on through messages 9 and 10 and gets its own
  // user target; the code of message 2.
  std::uint8_t LogOnAs(const std::string& name, const std::string& password) {
    Fresh();
    m_target = nullptr;
    Request(7, HelloBody(2010, 1, 0, VCM::TIdentity()));
    Bytes logon;
    AppendText(logon, "ws1");
    AppendText(logon, name);
    logon.push_back(0);
    Request(9, logon);
    auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    VCM::CBuffer answer = frames.at(0).AsBuffer();
    if (answer.ReadUInt8() != 0) return 0xFF;
    VCM::CByteBuffer salt;
    answer.ReadCompressedBytes(salt);
    const VCM::CBuffer field = KORVAN::Test::LogonProofFields(name, password, salt);
    Request(10, Bytes(field.GetData() + VCM::MessageHeader::kSize,
                      field.GetData() + field.GetLength()));
    frames = Output();
    EXPECT_FALSE(frames.empty());
    if (frames.empty() || frames[0].Message != 2) return 0xFF;
    const std::uint8_t code = frames[0].Body().at(0);
    if (code == 0) m_target = ListTargetsAnnounced(frames);
    return code;
  }

  // The user target of a logged-on connection, once the frames after message 2 showed the
  // installed targets: message 6 (id, kind 4) and message 8 with the user target's id, then
  // message 6 (kind 5) and message 9 with the group target's id.
  CUserEnum* ListTargetsAnnounced(const std::vector<KORVAN::Test::TFrame>& frames) {
    EXPECT_GE(frames.size(), 5u);
    if (frames.size() < 5) return nullptr;
    std::vector<std::uint16_t> ids;
    for (std::size_t i = 1; i < 5; i += 2) {
      VCM::CBuffer created = frames[i].AsBuffer();
      VCM::CBuffer told = frames[i + 1].AsBuffer();
      EXPECT_EQ(frames[i].Message, 6);
      const std::uint16_t id = created.ReadUInt16();
      EXPECT_EQ(created.ReadUInt8(), i == 1 ? 4 : 5);
      EXPECT_EQ(frames[i + 1].Message, i == 1 ? 8 : 9);
      EXPECT_EQ(told.ReadUInt16(), id);
      ids.push_back(id);
    }
    auto* users =
        dynamic_cast<CUserEnum*>(m_connection->GetSlotTarget(VSM::CConnection::Slot::kUsers));
    auto* groups =
        dynamic_cast<CGroupEnum*>(m_connection->GetSlotTarget(VSM::CConnection::Slot::kGroups));
    EXPECT_TRUE(users != nullptr && users->GetTargetId() == ids[0]);
    EXPECT_TRUE(groups != nullptr && groups->GetTargetId() == ids[1]);
    return users;
  }

  // Sends a request to the user target; the reply as a buffer after its status byte, which
  // goes to `status`.
  VCM::CBuffer Ask(std::uint16_t message, const Bytes& body, std::uint8_t& status) {
    status = 0xFF;
    if (m_target == nullptr) {
      ADD_FAILURE() << "the connection is not logged on";
      return VCM::CBuffer();
    }
    Request(message, body, m_target->GetTargetId());
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return VCM::CBuffer();
    EXPECT_EQ(frames.back().Message, 0x8000 | message);
    VCM::CBuffer reply = frames.back().AsBuffer();
    status = reply.ReadUInt8();
    return reply;
  }
  std::uint8_t Ask(std::uint16_t message, const Bytes& body) {
    std::uint8_t status = 0;
    Ask(message, body, status);
    return status;
  }

  static Bytes PasswordBody(const std::string& oldPassword, const std::string& newPassword,
                            const std::string& name) {
    Bytes body;
    AppendText(body, oldPassword);
    AppendText(body, newPassword);
    AppendText(body, name);
    return body;
  }

  static Bytes IdBody(std::uint32_t first, std::uint32_t second = 0, bool two = false) {
    Bytes body;
    AppendU32(body, first);
    if (two) AppendU32(body, second);
    return body;
  }

  // The (name, has password) of every listed user, in list order.
  std::vector<std::pair<std::string, int>> List() {
    if (m_target == nullptr) return {};
    Request(0, {0, 0}, m_target->GetTargetId());
    const auto frames = Output();
    std::vector<std::pair<std::string, int>> users;
    for (const auto& frame : frames) {
      if (frame.Message != 0) continue;
      VCM::CBuffer item = frame.AsBuffer();
      item.ReadUInt32();
      const std::string name = item.ReadString();
      item.ReadString();
      item.ReadString();
      users.emplace_back(name, item.ReadUInt8());
    }
    EXPECT_TRUE(!frames.empty() && frames.back().Message == 1);
    return users;
  }

  std::uint32_t m_staff = 0;
  std::uint32_t m_devs = 0;
  CUserEnum* m_target = nullptr;  // owned by the connection
};

TEST_F(UserEnumTest, CreatedUserIsListedAndLogsOnWithItsPassword) {
  std::uint8_t status = 0;
  VCM::CBuffer reply = Ask(1, UserBody(0, "bob", true, "s3cret", {m_staff}), status);
  ASSERT_EQ(status, 0);
  const VDB::TUserRecord bob = Find("bob");
  EXPECT_EQ(reply.ReadUInt32(), bob.ID);
  EXPECT_EQ(reply.ReadString(), "bob");
  EXPECT_EQ(Ids(bob.UserGroupMap), std::vector<std::uint32_t>{m_staff});
  EXPECT_TRUE(Find("staff").UserGroupMap.IsEmpty());  // the group's own list is not changed
  // The has-password byte without a password makes a user without one.
  EXPECT_EQ(Ask(1, UserBody(0, "nopw", true, "")), 0);
  // A group's name is taken.
  EXPECT_EQ(Ask(1, UserBody(0, "devs", false, "")), 1);
  EXPECT_EQ(TextOf("W0448"),
            "Failed to add user 'devs'. There is already a user/group with this name.");
  const std::vector<std::pair<std::string, int>> expected = {
      {"admin", 1}, {"bob", 1}, {"nopw", 0}, {"scripts", 0}};
  EXPECT_EQ(List(), expected);

  EXPECT_EQ(LogOnAs("bob", "other"), 4);
  EXPECT_EQ(LogOnAs("bob", "s3cret"), 0);
}

// One name rule for new users: no control or invisible characters, nothing that reads as an
// existing user's or group's name once compatibility and case folded (and, with a character
// outside ASCII, once reduced to its confusable skeleton, before or after folding), and nothing
// ICU's spoof check refuses by itself (scripts or number systems mixed, hidden marks, letters
// that names do not use). The refusal names what was wrong.
TEST_F(UserEnumTest, NamesThatCannotLogOnOrReadAsAnotherAreRefused) {
  struct Case {
    std::string Name;
    std::string Shown;  // in the event
    std::string Fault;
  };
  ASSERT_EQ(Ask(1, UserBody(0, "bob", true, "pw")), 0);
  const std::string readsAsAdmin = "the name reads as the existing name 'admin'";
  const Case cases[] = {
      {"admin\t", "admin\\t", "the name holds the control character U+0009"},
      {"ad\nmin", "ad\\nmin", "the name holds the control character U+000A"},
      {"ad\u2028min", "ad\u2028min", "the name holds the control character U+2028"},
      {"\u202Enimda", "\u202Enimda", "the name holds the invisible character U+202E"},
      {"ad\u200Bmin", "ad\u200Bmin", "the name holds the invisible character U+200B"},
      {"admin\u00A0", "admin\u00A0", readsAsAdmin},  // a no-break space
      {"\u0430dmin", "\u0430dmin", readsAsAdmin},    // a Cyrillic a
      {"adm\u0131n", "adm\u0131n", readsAsAdmin},    // a dotless i
      {"\uFF21DMIN", "\uFF21DMIN", readsAsAdmin},    // a fullwidth A
      {"Admin", "Admin", readsAsAdmin},
      // A Cyrillic dze beside the group "staff".
      {"\u0455taff", "\u0455taff", "the name reads as the existing name 'staff'"},
      {"\u2003", "\u2003", "the name is empty but for white space"},  // an em space
      // A small capital A: no skeleton maps it to "a", and names do not use it.
      {"\u1D00dmin", "\u1D00dmin", "the name holds the character U+1D00, which names do not use"},
      // A Greek capital beta: folded it is β, whose skeleton is ß; as written it reads "Bob".
      {"\u0392ob", "\u0392ob", "the name reads as the existing name 'bob'"},
      {"\u0394elta", "\u0394elta", "the name mixes the letters of several scripts"},
      {"user\u06612", "user\u06612", "the name mixes the digits of several number systems"},
      {"i\u0307x", "i\u0307x", "the name holds combining marks that cannot be seen"},
      {"\U0001D41Aria", "\U0001D41Aria",
       "the name holds the character U+1D41A, which names do not use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Shown);
    m_events.clear();
    EXPECT_EQ(Ask(1, UserBody(0, c.Name, true, "pw")), 1);
    EXPECT_EQ(Codes(), std::vector<std::string>{"W0217"});
    EXPECT_EQ(TextOf("W0217"),
              "Failed to add user '" + c.Shown + "'. Unhandled exception '" + c.Fault + "'.");
    EXPECT_EQ(Find(c.Name).ID, 0u);
  }
  // Names of their own pass, whatever their script; two ASCII names are compared folded only.
  for (const char* name : {"zo\u00EB", "\u0438\u0432\u0430\u043D", "adminx", "barn", "bam",
                           "taro\u5C71\u7530", "o'brien", "j.smith@example.com", "ann lee"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Ask(1, UserBody(0, name, true, "pw")), 0);
  }
  // A rename keeps the rule; the user's own name is no look-alike of itself.
  const std::uint32_t bam = Find("bam").ID;
  EXPECT_EQ(Ask(3, UserBody(bam, "B\u0430rn", true, "pw2")), 1);
  EXPECT_EQ(TextOf("W0218"),
            "Failed to update user 'B\u0430rn'. Unhandled exception 'the name reads as the "
            "existing name 'barn''.");
  EXPECT_EQ(Ask(3, UserBody(bam, "Bam", true, "pw2")), 0);
  EXPECT_EQ(Find("Bam").ID, bam);
}

// A look-alike stored before the rule (by an older server, say) is no new name: its user goes on
// logging on and being changed under it, and it keeps newer look-alikes out as any name does.
TEST_F(UserEnumTest, StoredLookAlikesStayUsable) {
  const std::string stored = "\u0430dmin";  // a Cyrillic a
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName,
                         &transaction);
    VDB::TUserRecord record;
    record.UserName = stored;
    const VSM::CUserContext::Digest digest = VSM::CUserContext::ComputeDigest(stored, "pw");
    record.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
    users.Add(record);
    users.Close();
    transaction.Commit();
  }
  const std::uint32_t id = Find(stored).ID;
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Ask(3, UserBody(id, stored, true, "pw2")), 0);
  EXPECT_EQ(LogOnAs(stored, "pw2"), 0);
  ASSERT_EQ(LogOnAs("admin", m_application->GetSetupPassword()), 0);
  EXPECT_EQ(Ask(1, UserBody(0, "\u0430dm\u0131n", true, "pw")), 1);
}

TEST_F(UserEnumTest, UsersChangeTheirOwnPasswordOnlyWithTheOldOne) {
  ASSERT_EQ(Ask(1, UserBody(0, "bob", true, "s3cret")), 0);
  SetAdministration(false);
  ASSERT_EQ(LogOnAs("bob", "s3cret"), 0);
  struct Case {
    std::string Old, New, Name;
    std::uint8_t Status;
    std::vector<std::string> Events;
    std::string Text;
  };
  const Case cases[] = {
      // Without an old password the change needs the policy.
      {"",
       "x",
       "bob",
       4,
       {"W0343"},
       "Failed to change user 'bob' password. The user 'bob' does not have the 'User "
       "Administration' policy enabled."},
      {"s3cret",
       "x",
       "admin",
       4,
       {"W0343"},
       "Failed to change user 'admin' password. The user 'bob' does not have the 'User "
       "Administration' policy enabled."},
      {"wrong",
       "x",
       "bob",
       1,
       {"W0345"},
       "Failed to change user 'bob' password. The supplied old password does not match the "
       "actual password."},
      {"s3cret", "n3w", "", 0, {}, ""},  // the own name by default
  };
  for (const Case& c : cases) {
    m_events.clear();
    EXPECT_EQ(Ask(8, PasswordBody(c.Old, c.New, c.Name)), c.Status) << c.Old << c.Name;
    EXPECT_EQ(Codes(), c.Events);
    EXPECT_EQ(c.Events.empty() ? "" : TextOf(c.Events[0]), c.Text);
  }
  EXPECT_EQ(LogOnAs("bob", "s3cret"), 4);
  EXPECT_EQ(LogOnAs("bob", "n3w"), 0);
}

// Wrong passwords lock an account for a while; an administrator's change of the user (its
// record, or a new password) opens it at once.
TEST_F(UserEnumTest, AdministratorsChangeOpensALockedAccount) {
  ASSERT_EQ(Ask(1, UserBody(0, "bob", true, "s3cret")), 0);
  const std::uint32_t id = Find("bob").ID;
  // Each case locks bob (policy 28 is 3 by default), then the administrator acts.
  const Bytes changes[][2] = {
      {Bytes{3}, UserBody(id, "bob", true, "")},
      {Bytes{8}, PasswordBody("", "s3cret", "bob")},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change[0][0]);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(LogOnAs("bob", "wrong"), 4);
    // Locked: message 9 answers 10, the disabled account's code, to the right password too.
    EXPECT_EQ(LogOnAs("bob", "s3cret"), 0xFF);
    ASSERT_EQ(LogOnAs("admin", m_application->GetSetupPassword()), 0);
    ASSERT_EQ(Ask(change[0][0], change[1]), 0);
    EXPECT_EQ(LogOnAs("bob", "s3cret"), 0);
  }
}

TEST_F(UserEnumTest, RenameMustNotKeepTheOldNamesDigest) {
  ASSERT_EQ(Ask(1, UserBody(0, "bob", true, "s3cret", {})), 0);
  const std::uint32_t id = Find("bob").ID;
  // Same name, password kept: the digest stays.
  EXPECT_EQ(Ask(3, UserBody(id, "bob", true, "")), 0);
  EXPECT_EQ(Find("bob").PwdHash.GetLength(), 20u);
  // A new name with the kept digest could never log on again.
  EXPECT_EQ(Ask(3, UserBody(id, "robert", true, "")), 1);
  EXPECT_EQ(TextOf("W0218"),
            "Failed to update user 'robert'. Unhandled exception 'a renamed user needs a new "
            "password'.");
  EXPECT_EQ(Find("bob").ID, id);
  EXPECT_EQ(LogOnAs("bob", "s3cret"), 0);
  // With a new password the rename goes through and the new name logs on.
  EXPECT_EQ(Ask(3, UserBody(id, "robert", true, "pw2")), 0);
  EXPECT_EQ(Find("robert").ID, id);
  EXPECT_EQ(LogOnAs("robert", "pw2"), 0);
}

TEST_F(UserEnumTest, UpdateAndDeleteRefuseAGroupsIdAndKeepTheGroup) {
  ASSERT_EQ(Ask(1, UserBody(0, "bob", false, "")), 0);
  const std::uint32_t bob = Find("bob").ID;
  ASSERT_EQ(Ask(6, IdBody(bob, m_staff, true)), 0);
  struct Case {
    std::uint16_t Message;
    Bytes Body;
    const char* Event;
    std::string Text;
  };
  const std::string staff = std::to_string(m_staff);
  const Case cases[] = {
      {3, UserBody(m_staff, "staff2", false, ""), "W0213",
       "Failed to update user 'staff2'.  A user with ID '" + staff + "' doesn't exist."},
      {2, IdBody(m_staff), "W0214",
       "Failed to delete user.  A user with ID '" + staff + "' doesn't exist."},
  };
  for (const Case& c : cases) {
    m_events.clear();
    EXPECT_EQ(Ask(c.Message, c.Body), 1) << c.Event;
    EXPECT_EQ(Codes(), std::vector<std::string>{c.Event});
    EXPECT_EQ(TextOf(c.Event), c.Text);
    const VDB::TUserRecord group = Find("staff");
    EXPECT_EQ(group.nAccess, 1u);
    EXPECT_EQ(Ids(group.UserGroupMap), std::vector<std::uint32_t>{bob});
  }
}

TEST_F(UserEnumTest, GroupLinksAreKeptOnBothSidesAndDroppedWithTheUser) {
  ASSERT_EQ(Ask(1, UserBody(0, "bob", false, "")), 0);
  const std::uint32_t bob = Find("bob").ID;
  for (const std::uint32_t group : {m_staff, m_devs, m_devs})
    EXPECT_EQ(Ask(6, IdBody(bob, group, true)), 0);
  EXPECT_EQ(Ids(Find("bob").UserGroupMap), (std::vector<std::uint32_t>{m_staff, m_devs}));
  EXPECT_EQ(Ids(Find("devs").UserGroupMap), std::vector<std::uint32_t>{bob});
  // An update keeps the stored groups whatever the request lists.
  EXPECT_EQ(Ask(3, UserBody(bob, "bob", false, "", {m_devs + 100})), 0);
  EXPECT_EQ(Ids(Find("bob").UserGroupMap), (std::vector<std::uint32_t>{m_staff, m_devs}));
  EXPECT_EQ(Ask(7, IdBody(bob, m_staff, true)), 0);
  EXPECT_EQ(Ids(Find("bob").UserGroupMap), std::vector<std::uint32_t>{m_devs});
  EXPECT_TRUE(Find("staff").UserGroupMap.IsEmpty());
  ASSERT_EQ(Ask(6, IdBody(bob, m_staff, true)), 0);

  SetAdministration(false);
  EXPECT_EQ(Ask(2, IdBody(bob)), 4);
  EXPECT_EQ(TextOf("W0017"),
            "Failed to delete user 'bob'.  User 'admin' does not have the User Admin policy "
            "enabled.");
  SetAdministration(true);
  EXPECT_EQ(Ask(2, IdBody(bob)), 0);
  EXPECT_EQ(Find("bob").ID, 0u);
  EXPECT_TRUE(Find("staff").UserGroupMap.IsEmpty());
  EXPECT_TRUE(Find("devs").UserGroupMap.IsEmpty());
}

}  // namespace
}  // namespace KORVAN::VSO::Test
