/*
 * Policy questions are settled by searching stored policy sets level by level, then falling back
 * to the defaults in the policy table. The fixture's helpers rewrite the stored sets in one
 * transaction and drop the application's cache, after which a test asks about one user at a given
 * repository and stream. ResolvePolicyFlag answers from sets and defaults alone, HasPolicy also
 * follows implications between policies, and GetPolicyValue returns texts. The last tests cover
 * proxy referrals, which are parsed from such a text, and the table's indexing.
 */
#include <gtest/gtest.h>

#include "server/PolicyTable.h"
#include "server/ServerTestSupport.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM::Test {
namespace {

// On by default in the table, so a stored "off" can be told from no set at all.
constexpr std::uint32_t kStreamLocking = 34;

class PoliciesTest : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    ASSERT_TRUE(m_application->OnStart());
    // The user is never stored; sets reach him by carrying 42, or his group's 7, in their User
    // field.
    m_user.ID = 42;
    m_user.UserGroupMap.Add(7);
  }

  // Replaces every policy set by the given ones.
  void SetPolicySets(std::vector<VDB::TPolicySetRecord> sets) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(m_application->GetPolicySetTable(), 0, &transaction);
    // Each pass fetches the first record afresh, so deleting it cannot upset a running position;
    // the loop ends once the table is empty.
    VDB::TPolicySetRecord old;
    while (iterator.GetFirst(old, true)) iterator.Delete(old);
    for (auto& set : sets) iterator.Add(set);
    iterator.Close();
    transaction.Commit();
    // Needed after the commit: the application goes on answering from its cached sets until told
    // otherwise.
    m_application->InvalidatePolicySets();
  }

  // User holds a user's or a group's ID, with 0 for a default set. Stream 0 means repository
  // level, and repository 0 as well means server level: Set(42, 1, 0) is user 42's set for
  // repository 1.
  static VDB::TPolicySetRecord Set(std::uint32_t user, std::uint32_t repository,
                                   std::uint32_t stream) {
    VDB::TPolicySetRecord set;
    set.User = user;
    set.Repos = repository;
    set.Stream = stream;
    return set;
  }
  // A flag is a property of exactly one byte under the policy's id; with another length it would
  // be ignored.
  static void Flag(VDB::TPolicySetRecord& set, std::uint32_t policy, bool on) {
    const std::uint8_t value = on ? 1 : 0;
    set.PolicySet.AddProperty(static_cast<std::uint16_t>(policy), &value, 1);
  }

  VDB::TUserRecord m_user;
};

TEST_F(PoliciesTest, WithoutSetsTheTableDefaultsApply) {
  SetPolicySets({});
  EXPECT_TRUE(m_application->HasPolicy(Policy::kMultipleCheckout, m_user, 1, 2));
  EXPECT_FALSE(m_application->HasPolicy(Policy::kUserAdministration, m_user, 1, 2));
  EXPECT_EQ(m_application->GetPolicyValue(Policy::kIgnoreFilePaths, m_user, 0, 0),
            "*CVS/*;*.cvsignore;*.vsscc;*.scc");
  EXPECT_EQ(m_application->GetPolicyValue(27, m_user, 0, 0), "10");
  // Ids the table does not hold: false and empty.
  EXPECT_FALSE(m_application->ResolvePolicyFlag(31, m_user, 0, 0));
  EXPECT_EQ(m_application->GetPolicyValue(99, m_user, 0, 0), "");
}

// Runs on the sets that OnStart leaves, without SetPolicySets; on an emptied table the same
// administration flag is off.
TEST_F(PoliciesTest, TheDefaultPolicySetOfANewServerGrantsAdministration) {
  EXPECT_TRUE(m_application->HasPolicy(Policy::kUserAdministration, m_user, 0, 0));
  EXPECT_EQ(m_application->GetPolicyValue(Policy::kPasswordExpiryDays, m_user, 0, 0), "0");
}

TEST_F(PoliciesTest, LevelsAreVisitedInOrder) {
  auto own = Set(42, 1, 0);  // the user's own set at repository level
  Flag(own, Policy::kViewLocalChangesets, false);
  auto defaultStream = Set(0, 1, 2);  // a default set at stream level of the same repository
  Flag(defaultStream, Policy::kViewLocalChangesets, true);
  Flag(defaultStream, kStreamLocking, false);
  auto group = Set(7, 0, 0);
  Flag(group, Policy::kMultipleCheckout, false);
  Flag(group, Policy::kUserAdministration, true);
  auto ownServer = Set(42, 0, 0);
  Flag(ownServer, Policy::kUserAdministration, false);
  SetPolicySets({own, defaultStream, group, ownServer});

  // The user's own set at repository level beats the default set at stream level.
  EXPECT_FALSE(m_application->ResolvePolicyFlag(Policy::kViewLocalChangesets, m_user, 1, 2));
  // A group's set counts only where the user's own set at that level is silent.
  EXPECT_FALSE(m_application->ResolvePolicyFlag(Policy::kUserAdministration, m_user, 1, 2));
  // Nothing is stored for repository 3, and the user's own server set is silent here, so group 7's
  // "off" wins over the table's "on".
  EXPECT_FALSE(m_application->ResolvePolicyFlag(Policy::kMultipleCheckout, m_user, 3, 0));
  // The default set at stream level applies where no user level defines the policy.
  EXPECT_FALSE(m_application->ResolvePolicyFlag(kStreamLocking, m_user, 1, 2));
  // The default set belongs to stream 2, so stream 3 falls through to the table default.
  EXPECT_TRUE(m_application->ResolvePolicyFlag(kStreamLocking, m_user, 1, 3));
}

TEST_F(PoliciesTest, ImplicationsChain) {
  auto own = Set(42, 0, 0);
  Flag(own, Policy::kTaskAdministrator, true);
  SetPolicySets({own});
  // Only Task Administrator is stored, so the plain lookup finds no Task User; the implication
  // appears in HasPolicy alone.
  EXPECT_FALSE(m_application->ResolvePolicyFlag(Policy::kTaskUser, m_user, 0, 0));
  EXPECT_TRUE(m_application->HasPolicy(Policy::kTaskUser, m_user, 0, 0));
  EXPECT_TRUE(m_application->HasPolicy(Policy::kTaskCreator, m_user, 0, 0));
  // Task Administrator -> Task User -> Projects User.
  EXPECT_TRUE(m_application->HasPolicy(Policy::kProjectsUser, m_user, 0, 0));
  EXPECT_FALSE(m_application->HasPolicy(Policy::kIssueUse, m_user, 0, 0));
}

TEST_F(PoliciesTest, IgnoreFilePathsJoinsEveryDefiningLevel) {
  auto own = Set(42, 1, 0);
  own.PolicySet.SetString(Policy::kIgnoreFilePaths, "A");
  auto defaults = Set(0, 0, 0);
  defaults.PolicySet.SetString(Policy::kIgnoreFilePaths, "B");
  defaults.PolicySet.SetString(Policy::kAddressDenyMask, "10.0.0.0/8");
  auto ownMask = Set(42, 0, 0);
  ownMask.PolicySet.SetString(Policy::kAddressDenyMask, "11.0.0.0/8");
  SetPolicySets({own, defaults, ownMask});
  // Levels are joined in search order: the user's repository set gives A, the server default B. At
  // repository 0 the first is not visited, leaving B.
  EXPECT_EQ(m_application->GetPolicyValue(Policy::kIgnoreFilePaths, m_user, 1, 5), "A;B");
  EXPECT_EQ(m_application->GetPolicyValue(Policy::kIgnoreFilePaths, m_user, 0, 0), "B");
  // Other value policies take the first level that defines them.
  EXPECT_EQ(m_application->GetPolicyValue(Policy::kAddressDenyMask, m_user, 0, 0), "11.0.0.0/8");
}

TEST_F(PoliciesTest, TheCacheHoldsUntilInvalidated) {
  SetPolicySets({});
  // This first question also fills the cache, with no sets in it.
  EXPECT_FALSE(m_application->HasPolicy(Policy::kUserAdministration, m_user, 0, 0));
  {
    // Written directly, not through SetPolicySets, which would invalidate the cache and hide what
    // is being tested.
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(m_application->GetPolicySetTable(), 0, &transaction);
    auto own = Set(42, 0, 0);
    Flag(own, Policy::kUserAdministration, true);
    iterator.Add(own);
    iterator.Close();
    transaction.Commit();
  }
  EXPECT_FALSE(m_application->HasPolicy(Policy::kUserAdministration, m_user, 0, 0));
  m_application->InvalidatePolicySets();
  EXPECT_TRUE(m_application->HasPolicy(Policy::kUserAdministration, m_user, 0, 0));
  EXPECT_TRUE(m_application->HasAnyAdministrationPolicy(m_user, 0));
}

TEST_F(PoliciesTest, AFlagOfAnotherLengthCountsAsAbsent) {
  auto own = Set(42, 0, 0);
  own.PolicySet.SetString(Policy::kMultipleCheckout, "0");  // two bytes
  SetPolicySets({own});
  // The two-byte property is passed over, so the table default, on, applies.
  EXPECT_TRUE(m_application->ResolvePolicyFlag(Policy::kMultipleCheckout, m_user, 0, 0));
}

TEST_F(PoliciesTest, ProxyReferralsStopAtAComment) {
  auto defaults = Set(0, 0, 0);
  defaults.PolicySet.SetString(Policy::kProxyReferralConfiguration,
                               "10.1.0.0/16:proxy1:2010;#note;10.2.0.0/16:proxy2:2011");
  SetPolicySets({defaults});
  std::string host;
  std::uint16_t port = 0;
  EXPECT_TRUE(m_application->GetProxyReferral({10, 1, 4, 5}, host, port));
  EXPECT_EQ(host, "proxy1");
  EXPECT_EQ(port, 2010);
  EXPECT_FALSE(m_application->GetProxyReferral({10, 2, 4, 5}, host, port));
}

TEST_F(PoliciesTest, TheDefaultReferralIsOnlyAComment) {
  SetPolicySets({});
  std::string host;
  std::uint16_t port = 0;
  EXPECT_FALSE(m_application->GetProxyReferral({10, 0, 1, 1}, host, port));
}

TEST(PolicyTableTest, RowsAreIndexedById) {
  for (std::uint32_t id = 0; id < kPolicyEndMarker; ++id) EXPECT_EQ(PolicyTable[id].Id, id);
  EXPECT_EQ(PolicyTable[kPolicyEndMarker].Id, 57u);
  EXPECT_STREQ(FindPolicy(26)->Name, "Ignore File Paths");
  EXPECT_STREQ(FindPolicy(43)->Name, "Enable Python Scripting");
  // An id below the end marker can still name no policy, as 31 shows; the end row's own id, 57, is
  // not found either.
  EXPECT_EQ(FindPolicy(31), nullptr);
  EXPECT_EQ(FindPolicy(57), nullptr);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
