// The issue target's lists through the repository view's requests, SQLite and native: the list
// messages and their items per client version, limits, owners with groups, references, field
// text, parent/child links, merged issues, and the view's own and pooled targets.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "server/ServerTestSupport.h"
#include "serverobjects/ViewTestSupport.h"
#include "serverobjects/issue/CIssueEnum.h"
#include "vcm/CPropertyList.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ReposConfigTables.h"

namespace KORVAN::VSO::Test {
namespace {

// SetUp replaces the repository only for kNative; kSQLite keeps the one ViewTest::SetUp made.
enum class IssueEnumDatabase { kSQLite, kNative };

// Becomes the suffix of each test's name, so a failure names its database. Every value but kSQLite
// maps to "Native", so a third database needs a branch of its own here, as the suffixes in a suite
// must differ.
std::string IssueEnumDatabaseName(const ::testing::TestParamInfo<IssueEnumDatabase>& info) {
  return info.param == IssueEnumDatabase::kSQLite ? "SQLite" : "Native";
}

// Type ids written straight into issue records. Tests that depend on the rules of a type add type
// records instead and use the ID the table gives.
constexpr std::uint32_t kIssueEnumBug = 1;
constexpr std::uint32_t kIssueEnumTask = 2;
// The field that holds the title in FieldValues. The field-change test expects this number inside
// an event text ("issue field 5"), so the two change together.
constexpr std::uint16_t kIssueEnumTitle = 5;
// Owners other than the session user: the two groups are put into the user's group map by the test
// that needs them, while kIssueEnumOther stays outside it.
constexpr std::uint32_t kIssueEnumGroupA = 20;
constexpr std::uint32_t kIssueEnumGroupB = 21;
constexpr std::uint32_t kIssueEnumOther = 30;

// "Type equals t" in the condition text of the issue queries.
std::string TypeIs(std::uint32_t type) {
  return "<COND><LHS><DB><FIELD>131072</FIELD><TYPE>1</TYPE></DB></LHS><RHS><INT>" +
         std::to_string(type) +
         "</INT></RHS><OPERATOR><OPERATOR_EQUALS></OPERATOR_EQUALS></OPERATOR></COND>";
}

// Builds an issue that is not stored yet, so its ID is only valid in the copy AddIssues returns.
// The state is fixed at 4, the value the field-change test must send back as the current state.
VDB::TIssueRecord IssueOf(const std::string& ref, std::uint32_t type, std::uint32_t user,
                          const std::string& title) {
  VDB::TIssueRecord issue;
  issue.Ref = ref;
  issue.Type = type;
  issue.State = 4;
  issue.User = user;
  // The size counts the terminating zero, so "t" takes 2 bytes. Items are compared byte for byte,
  // so a title written without the zero would no longer match.
  issue.FieldValues.AddProperty(kIssueEnumTitle, title.c_str(),
                                static_cast<std::uint32_t>(title.size() + 1));
  return issue;
}

// Nothing checks that either id exists; one test uses this to link a parent to an issue that was
// never added.
VDB::TIssueChildRecord LinkOf(std::uint32_t parent, std::uint32_t child) {
  VDB::TIssueChildRecord link;
  link.ParentID = parent;
  link.ChildID = child;
  return link;
}

// A server record written in a transaction of its own; the table gives its ID.
template <typename Record>
void AddServerRecord(VSM::CApplication& application, VDB::CTable* table, Record& record) {
  // The iterator works inside this transaction, so it is closed before the commit. The record is
  // taken by reference because callers read its ID afterwards.
  VDB::CTransaction transaction(*application.GetDatabase(), 60000);
  VDB::CIterator iterator(table, 0, &transaction);
  iterator.Add(record);
  iterator.Close();
  transaction.Commit();
}

// A request body: text, properties {0: u32 limit}, then the given bytes.
Bytes QueryBody(const std::string& text, std::uint32_t limit, const Bytes& tail) {
  VCM::CBuffer buffer;
  buffer.WriteString(text);
  VCM::CPropertyList properties;
  // A limit of 0 leaves the property out altogether instead of sending a zero, so 0 here stands
  // for a client that sets no limit.
  if (limit != 0) properties.AddProperty(0, U32(limit).data(), 4);
  buffer.WritePropertyList(properties);
  Bytes body = BodyOf(buffer);
  // The tail holds the flag bytes that follow the properties: up to two for request 1 (review,
  // then links) and four for request 51.
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

// Request 54 is the text alone; request 42 passes its case flag as the tail and the caller appends
// the type list.
Bytes TextBody(const std::string& text, const Bytes& tail = {}) {
  VCM::CBuffer buffer;
  buffer.WriteString(text);
  Bytes body = BodyOf(buffer);
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

// What a list carried: the ids of its items in order; fails unless the frames on the target
// are exactly message 0, the items, message 2.
struct TIssueList {
  // Ids repeats the first four bytes of each entry in Items. An item shorter than that is kept in
  // Items but adds no id, so the two line up only while every item has at least four bytes.
  std::vector<std::uint32_t> Ids;
  std::vector<Bytes> Items;
};

// Runs each test once per database. Start must come before the first Ask or AskList, since m_view
// is null until then. Requests go to the view, which sends a list on a separate target and then a
// reply naming that target; later requests can address the target directly.
class IssueEnumTest : public ViewTest, public ::testing::WithParamInterface<IssueEnumDatabase> {
 protected:
  // The swap comes before Start makes a view and before a test adds records, so both work on the
  // native repository.
  void SetUp() override {
    ViewTest::SetUp();
    if (GetParam() == IssueEnumDatabase::kNative) ReplaceWithNativeRepository();
  }

  // The hello of a client of the version, the policies and a new view.
  void Start(std::uint16_t major, std::uint8_t minor, bool issueUse = true) {
    // The hello goes first, so the session has its client version before the view and its requests
    // exist.
    Hello(major, minor);
    // Issue Administration (8) implies Issue Use (9); the tests grant it where they need it.
    SetServerPolicy(8, false);
    // With issueUse false both policies are off, so nothing grants Issue Use by implication.
    SetServerPolicy(9, issueUse);
    m_view = NewView();
    // Drops the frames sent during the set-up; otherwise the first Ask would take them for part of
    // its own answer.
    Output();
  }

  // Use the returned records, not the ones passed in: they carry the IDs from the table, in the
  // same order.
  std::vector<VDB::TIssueRecord> AddIssues(std::vector<VDB::TIssueRecord> issues) {
    return AddRecords(m_repository->GetIssueTable(), std::move(issues));
  }

  // Sends a request to the view; answers the frames sent on other targets and checks that the
  // last frame is the reply.
  std::vector<KORVAN::Test::TFrame> Ask(std::uint16_t code, const Bytes& body, Bytes& reply) {
    Request(code, body, m_view->GetTargetId(), 0);
    std::vector<KORVAN::Test::TFrame> frames = Output();
    EXPECT_FALSE(frames.empty());
    // An EXPECT does not stop the test, and back() on an empty vector is undefined, so this leaves
    // early with `reply` as the caller passed it.
    if (frames.empty()) return frames;
    EXPECT_EQ(frames.back().Target, m_view->GetTargetId());
    // A reply carries the request's code with the top bit set: request 42 (0x2A) is answered by
    // 0x802A.
    EXPECT_EQ(frames.back().Message, code | 0x8000);
    reply = frames.back().Body();
    // The reply comes last, after the list it refers to, so the frames left are the list and
    // perhaps the announcement of a target.
    frames.pop_back();
    return frames;
  }
  // The list a request sent; `target` receives the id its reply named.
  TIssueList AskList(std::uint16_t code, const Bytes& body, std::uint16_t& target,
                     std::uint8_t status = 0) {
    Bytes reply;
    std::vector<KORVAN::Test::TFrame> frames = Ask(code, body, reply);
    TIssueList list;
    // The reply is a status byte and the target id, high byte first: {0, 1, 2} means status 0 and
    // target 258.
    EXPECT_EQ(reply.size(), 3u);
    if (reply.size() != 3u) return list;
    EXPECT_EQ(reply[0], status);
    target = static_cast<std::uint16_t>(reply[1] << 8 | reply[2]);
    // A new target announces itself first.
    if (!frames.empty() && frames[0].Message == 6 && frames[0].Target == 0)
      frames.erase(frames.begin());
    // Even an empty list has its start and end frames. A request that sends no list at all would
    // fail here, so tests of that case call Ask.
    EXPECT_GE(frames.size(), 2u);
    if (frames.size() < 2u) return list;
    EXPECT_EQ(frames.front().Message, 0);
    EXPECT_TRUE(frames.front().Body().empty());
    EXPECT_EQ(frames.back().Message, 2);
    EXPECT_TRUE(frames.back().Body().empty());
    // The target is checked on every frame, the first and last included; only then are those two
    // skipped, as they carry no item.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Target, target);
      if (i == 0 || i + 1 == frames.size()) continue;
      EXPECT_EQ(frames[i].Message, 1);
      // An item starts with the issue's ID, high byte first, so {0, 0, 1, 2} gives 258.
      const Bytes item = frames[i].Body();
      list.Items.push_back(item);
      if (item.size() >= 4)
        list.Ids.push_back(
            static_cast<std::uint32_t>(item[0] << 24 | item[1] << 16 | item[2] << 8 | item[3]));
    }
    return list;
  }
  // For tests that do not need the target id; it still expects status 0.
  TIssueList AskList(std::uint16_t code, const Bytes& body) {
    std::uint16_t target = 0;
    return AskList(code, body, target);
  }

  // The item of an issue as sent; the link bytes are appended by the caller.
  static Bytes ItemOf(const VDB::TIssueRecord& issue) {
    // Repeats the byte order of an item: the ID, the reference, three numbers, a fixed 0 and the
    // field values. Whole bodies are compared with it, so a change to the message has to be made
    // here too.
    VCM::CBuffer buffer;
    buffer.WriteUInt32(issue.ID);
    buffer.WriteString(issue.Ref);
    buffer.WriteUInt32(issue.Type);
    buffer.WriteUInt32(issue.State);
    buffer.WriteUInt32(issue.User);
    buffer.WriteUInt32(0);
    buffer.WritePropertyList(issue.FieldValues);
    return BodyOf(buffer);
  }

  // Set by Start, which makes a new view on each call; this class does not delete it.
  CReposView* m_view = nullptr;
};

// Issue 1 is a task, so the bugs are issues 0, 2, 3, 4 and 5. The only link makes issue 0 the
// parent of issue 2.
TEST_P(IssueEnumTest, AConditionWithALimitSendsThatManyItemsWithLinksForNewClients) {
  Start(2011, 1);
  std::vector<VDB::TIssueRecord> issues;
  for (int i = 0; i < 6; ++i)
    issues.push_back(
        IssueOf("B" + std::to_string(i), i == 1 ? kIssueEnumTask : kIssueEnumBug, kUserId, "t"));
  issues = AddIssues(issues);
  AddRecords(m_repository->GetIssueChildTable(), std::vector{LinkOf(issues[0].ID, issues[2].ID)});

  // Five bugs match; the limit stops the walk after two.
  std::uint16_t target = 0;
  // The tail is the review byte, off, and the links flag, on.
  TIssueList list = AskList(1, QueryBody(TypeIs(kIssueEnumBug), 2, {0, 1}), target);
  EXPECT_EQ(list.Ids, (std::vector<std::uint32_t>{issues[0].ID, issues[2].ID}));
  ASSERT_EQ(list.Items.size(), 2u);
  // The two bytes after the item say whether the issue has children and whether it has a parent:
  // issue 0 is a parent only, issue 2 a child only.
  EXPECT_EQ(list.Items[0], Cat({ItemOf(issues[0]), {1, 0}}));
  EXPECT_EQ(list.Items[1], Cat({ItemOf(issues[2]), {0, 1}}));

  // Without the links flag both bytes are 0; no limit sends all five; the view's own target
  // answers again.
  std::uint16_t again = 0;
  // The body ends after the review byte, so the links flag is not sent at all and has to count as
  // off, even for a new client.
  list = AskList(1, QueryBody(TypeIs(kIssueEnumBug), 0, {0}), again);
  EXPECT_EQ(again, target);
  ASSERT_EQ(list.Items.size(), 5u);
  EXPECT_EQ(list.Items[0], Cat({ItemOf(issues[0]), {0, 0}}));

  // A text that does not parse, and an empty one, send empty lists.
  EXPECT_TRUE(AskList(1, QueryBody("<COND>", 0, {0, 1})).Items.empty());
  // AskList has already checked status 0 and both frames around the list, so a bad condition is an
  // empty result here and not a failure.
  EXPECT_TRUE(AskList(1, QueryBody("", 0, {0, 1})).Items.empty());
}

TEST_P(IssueEnumTest, OldClientsGetItemsWithoutLinkBytesAndSendNoLinkFlag) {
  Start(2006, 1);
  const std::vector<VDB::TIssueRecord> issues =
      AddIssues({IssueOf("BUG-1", kIssueEnumBug, kUserId, "x")});
  // Request 1 ends after the review byte for a client older than 2007.1.
  const TIssueList list = AskList(1, QueryBody(TypeIs(kIssueEnumBug), 0, {0}));
  ASSERT_EQ(list.Items.size(), 1u);
  // The comparison is exact, so two trailing zero bytes would fail it as well.
  EXPECT_EQ(list.Items[0], ItemOf(issues[0]));
}

TEST_P(IssueEnumTest, WithoutIssueUseEveryQuerySendsAnEmptyList) {
  Start(2011, 1, false);
  const std::vector<VDB::TIssueRecord> issues =
      AddIssues({IssueOf("BUG-1", kIssueEnumBug, kUserId, "x")});
  // The issue is its own parent and child, so the children and parents requests both have
  // something to find and only the policy can empty them.
  AddRecords(m_repository->GetIssueChildTable(), std::vector{LinkOf(issues[0].ID, issues[0].ID)});
  const Bytes id = U32(issues[0].ID);
  // Each body would match the issue if the policy were on; for example "x" is its title. Request
  // 50 is left out because it answers a lack of the policy with status 4, while AskList expects 0
  // here.
  const struct {
    std::uint16_t Code;
    Bytes Body;
  } requests[] = {
      {1, QueryBody(TypeIs(kIssueEnumBug), 0, {0, 0})},
      {2, id},
      {42, Cat({TextBody("x", {1}), U32(0)})},
      {51, QueryBody("", 0, {0, 1, 0, 0})},
      {51, QueryBody("", 0, {0, 0, 1, 0})},
      {54, TextBody("BUG-1")},
      {65, Cat({id, {0}})},
      {67, id},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.Code);
    EXPECT_TRUE(AskList(request.Code, request.Body).Items.empty());
  }
}

TEST_P(IssueEnumTest, IssuesByIdAndByExactReference) {
  Start(2011, 1);
  const std::vector<VDB::TIssueRecord> issues =
      AddIssues({IssueOf("BUG-1", kIssueEnumBug, kUserId, "x"),
                 IssueOf("BUG-2", kIssueEnumBug, kUserId, "y")});
  EXPECT_EQ(AskList(2, U32(issues[1].ID)).Ids, std::vector<std::uint32_t>{issues[1].ID});
  // Ten past the last issue added, so no issue has this id. Unlike id 0, an unknown id still gets
  // a list, an empty one.
  EXPECT_TRUE(AskList(2, U32(issues[1].ID + 10)).Ids.empty());
  // Id 0 sends no list at all, only the reply naming the target.
  Bytes reply;
  EXPECT_TRUE(Ask(2, U32(0), reply).empty());
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0], 0);

  EXPECT_EQ(AskList(54, TextBody("BUG-2")).Ids, std::vector<std::uint32_t>{issues[1].ID});
  // The reference is compared with case, and both databases have to agree on that.
  EXPECT_TRUE(AskList(54, TextBody("bug-2")).Ids.empty());
  EXPECT_TRUE(AskList(54, TextBody("BUG-3")).Ids.empty());
}

TEST_P(IssueEnumTest, OwnIssuesIncludeThoseOfTheUsersGroupsAndAllIssuesNeedAdministration) {
  Start(2011, 1);
  // The groups go straight into the session's user context; no group records are needed for this
  // query.
  m_connection->GetUserContext().GetRecord().UserGroupMap.Add(kIssueEnumGroupA);
  m_connection->GetUserContext().GetRecord().UserGroupMap.Add(kIssueEnumGroupB);
  // A belongs to group B, C to the user and D to group A; B belongs to someone else. A is also the
  // only task, so finding it among the own issues under a "bugs only" condition shows that the
  // condition is ignored.
  const std::vector<VDB::TIssueRecord> issues = AddIssues(
      {IssueOf("A", kIssueEnumTask, kIssueEnumGroupB, "a"),
       IssueOf("B", kIssueEnumBug, kIssueEnumOther, "b"), IssueOf("C", kIssueEnumBug, kUserId, "c"),
       IssueOf("D", kIssueEnumBug, kIssueEnumGroupA, "d")});
  // own issues (the condition is not read for them)
  EXPECT_EQ(AskList(51, QueryBody(TypeIs(kIssueEnumBug), 0, {0, 1, 0, 0})).Ids,
            (std::vector<std::uint32_t>{issues[0].ID, issues[2].ID, issues[3].ID}));
  // all issues by type: policy 9 alone is not enough
  EXPECT_TRUE(AskList(51, QueryBody("", 0, {0, 0, 1, 0})).Ids.empty());
  // Granted only now, so that the request before it shows policy 9 failing on its own.
  SetServerPolicy(8, true);
  // With a limit of 1 the first item in order shows. It is issue 1, a bug (type 1), ahead of issue
  // 0, a task (type 2), so the walk goes by type and not by ID.
  EXPECT_EQ(AskList(51, QueryBody("", 1, {0, 0, 1, 0})).Ids,
            std::vector<std::uint32_t>{issues[1].ID});
  EXPECT_EQ(AskList(51, QueryBody("", 0, {0, 0, 1, 0})).Ids.size(), 4u);
  // neither: the condition
  EXPECT_EQ(AskList(51, QueryBody(TypeIs(kIssueEnumTask), 0, {0, 0, 0, 0})).Ids,
            std::vector<std::uint32_t>{issues[0].ID});
}

TEST_P(IssueEnumTest, FieldTextWithAndWithoutCaseAndByType) {
  Start(2011, 1);
  const std::vector<VDB::TIssueRecord> issues =
      AddIssues({IssueOf("A", kIssueEnumBug, kUserId, "Crash on start"),
                 IssueOf("B", kIssueEnumTask, kUserId, "crash report"),
                 IssueOf("C", kIssueEnumBug, kUserId, "slow")});
  // Case 1 finds only "crash report"; without case "Crash on start" joins it. The type list then
  // narrows the matches: "CRASH" among bugs drops B. "Crash" with case among tasks finds nothing,
  // since A has the text but is a bug and B is a task with a small c.
  const struct {
    const char* Text;
    std::uint8_t CaseSensitive;
    std::vector<std::uint32_t> Types;
    std::vector<std::uint32_t> Expected;
  } cases[] = {
      {"crash", 1, {}, {issues[1].ID}},
      {"crash", 0, {}, {issues[0].ID, issues[1].ID}},
      {"CRASH", 0, {kIssueEnumBug}, {issues[0].ID}},
      {"Crash", 1, {kIssueEnumTask}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.Text) + " " + std::to_string(test.CaseSensitive));
    // The body is the text, the case byte, a u32 count and that many u32 types. A count of 0 means
    // every type, not none.
    Bytes body = Cat({TextBody(test.Text, {test.CaseSensitive}),
                      U32(static_cast<std::uint32_t>(test.Types.size()))});
    for (std::uint32_t type : test.Types) body = Cat({body, U32(type)});
    EXPECT_EQ(AskList(42, body).Ids, test.Expected);
  }
}

TEST_P(IssueEnumTest, ChildrenAndParentsOnPooledTargetsThatCloseIntoTheIdleList) {
  Start(2011, 1);
  const std::vector<VDB::TIssueRecord> issues = AddIssues(
      {IssueOf("P", kIssueEnumBug, kUserId, "p"), IssueOf("C1", kIssueEnumBug, kUserId, "c"),
       IssueOf("C2", kIssueEnumBug, kUserId, "c")});
  // No issue has this id, yet a link to it is stored below; the list of children must leave it
  // out.
  const std::uint32_t missing = issues[2].ID + 5;
  AddRecords(m_repository->GetIssueChildTable(),
             std::vector{LinkOf(issues[0].ID, issues[1].ID), LinkOf(issues[0].ID, issues[2].ID),
                         LinkOf(issues[0].ID, missing), LinkOf(issues[2].ID, issues[0].ID)});
  // One target id per request. None is closed until all four have answered, so no target can be
  // reused and the ids must differ.
  std::vector<std::uint16_t> pooled(4);
  TIssueList children = AskList(65, Cat({U32(issues[0].ID), {1}}), pooled[0]);
  EXPECT_EQ(children.Ids, (std::vector<std::uint32_t>{issues[1].ID, issues[2].ID}));
  ASSERT_EQ(children.Items.size(), 2u);
  // C2 is a child of P and, through the last link, also its parent, so both bytes are 1.
  EXPECT_EQ(children.Items[1], Cat({ItemOf(issues[2]), {1, 1}}));
  TIssueList parents = AskList(67, U32(issues[0].ID), pooled[1]);
  EXPECT_EQ(parents.Ids, std::vector<std::uint32_t>{issues[2].ID});
  ASSERT_EQ(parents.Items.size(), 1u);
  // The parents request carries no links flag, so both bytes are 0 although C2 has a child and a
  // parent.
  EXPECT_EQ(parents.Items[0], Cat({ItemOf(issues[2]), {0, 0}}));
  // This list and the next are not looked at; the requests only keep two more pooled targets open.
  AskList(67, U32(missing), pooled[2]);
  AskList(51, QueryBody("", 0, {0, 1, 0, 0}), pooled[3]);
  EXPECT_EQ(std::set<std::uint16_t>(pooled.begin(), pooled.end()).size(), 4u);

  // Closing the view's own target changes nothing; three closed targets are kept, the fourth
  // deletes itself.
  std::uint16_t own = 0;
  AskList(2, U32(issues[0].ID), own);
  Request(IssueEnumRequest::kClose, {}, own);
  // Closed in the order they were opened: the first three fill the idle list, so it is pooled[3]
  // that gets deleted.
  for (std::uint16_t id : pooled) Request(IssueEnumRequest::kClose, {}, id);
  const std::vector<KORVAN::Test::TFrame> closed = Output();
  ASSERT_EQ(closed.size(), 1u);
  // Message 7 carries the id of the deleted target. It is the only frame, so neither parking a
  // target nor closing the own one sends anything.
  EXPECT_EQ(closed[0].Message, 7);
  EXPECT_EQ(closed[0].Body(), U16(pooled[3]));
  EXPECT_EQ(AskList(2, U32(issues[0].ID)).Ids, std::vector<std::uint32_t>{issues[0].ID});

  // The next pooled request takes the last target parked, without announcing one.
  Bytes reply;
  const std::vector<KORVAN::Test::TFrame> frames = Ask(67, U32(issues[1].ID), reply);
  // Targets 0, 1 and 2 were parked in that order and the last one in is the first one out, hence
  // pooled[2].
  EXPECT_EQ(reply, Cat({{0}, U16(pooled[2])}));
  // The start, one item (P, the parent of C1) and the end; an announced target would add a fourth
  // frame.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Message, 0);
}

TEST_P(IssueEnumTest, MergedIssuesByKindAndTheirFailures) {
  Start(2011, 1);
  const std::uint32_t trunk = AddStream(0, 1, "Trunk");
  const std::uint32_t other = AddStream(0, 2, "Other");
  VDB::TChangeRecord change;
  change.ChangeID = "c1";
  change.RefNo = 1;
  change.StreamID = trunk;
  // The stored copy replaces the local one because the issue link below needs its ID.
  change = AddRecords(m_repository->GetChangeTable(), std::vector{change})[0];
  // Two changes of a stream of their own, the first merged into the trunk by a change there.
  const std::uint32_t dev = AddStream(0, 3, "Dev");
  std::vector<VDB::TChangeRecord> devChanges(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    devChanges[i].ChangeID = "d" + std::to_string(i);
    devChanges[i].RefNo = 2 + i;
    // d0 and d1 belong to Dev; d2 belongs to the trunk and is the change that carries the merge.
    devChanges[i].StreamID = i == 2 ? trunk : dev;
    devChanges[i].Props.SetUInt32(6, 1);  // one file change
  }
  devChanges = AddRecords(m_repository->GetChangeTable(), devChanges);
  VDB::TChangeXRefRecord merge;
  merge.ChangeID = devChanges[2].ID;
  merge.LinkChangeID = devChanges[0].ID;
  // Equal to the single file change that d0 was given, so d0 counts as merged; d1 has no such
  // record.
  merge.IntegFileChanges = 1;
  AddRecords(m_repository->GetChangeXRefTable(), std::vector{merge});
  // A: made in the trunk; B: merged into it; C: not merged; D: no change.
  const std::vector<VDB::TIssueRecord> issues = AddIssues(
      {IssueOf("A", kIssueEnumBug, kUserId, "a"), IssueOf("B", kIssueEnumBug, kUserId, "b"),
       IssueOf("C", kIssueEnumBug, kUserId, "c"), IssueOf("D", kIssueEnumBug, kUserId, "d")});
  std::vector<VDB::TIssueXRefRecord> links(3);
  for (std::size_t i = 0; i < links.size(); ++i) {
    links[i].IssueID = issues[i].ID;
    // Issue 0 gets the trunk change c1, issue 1 gets d0 and issue 2 gets d1. Issue 3 gets no link.
    links[i].ChangeID = i == 0 ? change.ID : devChanges[i - 1].ID;
  }
  AddRecords(m_repository->GetIssueXRefTable(), links);

  // Body: u32 issue view, properties {1: u16 kind, 2: u32 stream}.
  const auto body = [](std::uint32_t viewId, std::uint16_t kind, std::uint32_t stream) {
    VCM::CBuffer buffer;
    buffer.WriteUInt32(viewId);
    VCM::CPropertyList properties;
    properties.AddProperty(1, U16(kind).data(), 2);
    properties.AddProperty(2, U32(stream).data(), 4);
    buffer.WritePropertyList(properties);
    return BodyOf(buffer);
  };
  // Kind 1 depends on the stream: the trunk gives A (made there) and B (merged in), Dev gives B
  // and C where their changes were made, Other gives nothing. Kinds 2 and 3 give all four issues
  // in these cases, including D, which has no change.
  const struct {
    std::uint16_t Kind;
    std::uint32_t Stream;
    std::vector<std::uint32_t> Expected;
  } cases[] = {
      {1, trunk, {issues[0].ID, issues[1].ID}},
      {1, dev, {issues[1].ID, issues[2].ID}},
      {1, other, {}},
      {2, trunk, {issues[0].ID, issues[1].ID, issues[2].ID, issues[3].ID}},
      {2, other, {issues[0].ID, issues[1].ID, issues[2].ID, issues[3].ID}},
      {3, other, {issues[0].ID, issues[1].ID, issues[2].ID, issues[3].ID}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::to_string(test.Kind) + " " + std::to_string(test.Stream));
    // A view id of 0 means no issue view; the failing request below uses 9, which does not exist.
    EXPECT_EQ(AskList(50, body(0, test.Kind, test.Stream)).Ids, test.Expected);
  }

  // A missing stream and a missing issue view answer 1 with their events, the list still sent.
  std::uint16_t target = 0;
  // Cleared so that the event check below sees only the two failing requests, in their order: the
  // stream first, then the issue view.
  m_recorder->Calls.clear();
  EXPECT_TRUE(AskList(50, body(0, 1, other + 7), target, 1).Ids.empty());
  EXPECT_TRUE(AskList(50, body(9, 1, trunk), target, 1).Ids.empty());
  EXPECT_EQ(RowsOf(ReportedEvents()),
            (std::vector<std::uint32_t>{VSM::Event::W0288, VSM::Event::W0285}));
  SetServerPolicy(9, false);
  // Without the policy this request answers status 4, where the other list queries answer 0; the
  // empty list is still sent.
  EXPECT_TRUE(AskList(50, body(0, 1, trunk), target, 4).Ids.empty());
}

// The body of request 1 (change field values): the text of the field `field` (the title when
// not given).
Bytes FieldValuesBody(const VDB::TIssueRecord& issue, std::uint32_t state, const std::string& title,
                      std::uint16_t field = kIssueEnumTitle) {
  // The state is passed apart from the record because it stands for the state the client believes
  // the issue has; the server compares it with the stored one.
  VCM::CBuffer buffer;
  buffer.WriteUInt32(issue.ID);
  buffer.WriteUInt32(issue.Type);
  buffer.WriteUInt32(state);
  buffer.WriteUInt32(issue.User);
  VCM::CPropertyList values;
  values.AddProperty(field, title.c_str(), static_cast<std::uint32_t>(title.size() + 1));
  buffer.WritePropertyList(values);
  return BodyOf(buffer);
}

TEST_P(IssueEnumTest, DeletesAndFieldChangesAnswerTheirStatusAndEvents) {
  Start(2011, 1);
  const VDB::TIssueFieldRecord count =
      AddIntegerField(*m_application->GetDatabase(), kIssueEnumBug, "Count");
  // Field ids are 16 bits wide in a property list, while the record's ID is wider.
  const auto countId = static_cast<std::uint16_t>(count.ID);
  const std::vector<VDB::TIssueRecord> issues =
      AddIssues({IssueOf("BUG-1", kIssueEnumBug, kUserId, "old"),
                 IssueOf("BUG-2", kIssueEnumBug, kUserId, "gone")});
  const std::uint32_t missing = issues[1].ID + 9;
  std::uint16_t target = 0;
  // Asked only to learn the target id. The requests below go to that target and not to the view,
  // so the same codes mean other things there: 0 deletes an issue and 1 changes its fields.
  AskList(2, U32(issues[0].ID), target);
  const auto status = [&](std::uint16_t code, const Bytes& body) {
    Request(code, body, target);
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    // Returns an empty body, which equals no expected status, so the caller's check fails too
    // instead of reading a frame that is not there.
    if (frames.size() != 1u) return Bytes{};
    EXPECT_EQ(frames[0].Target, target);
    EXPECT_EQ(frames[0].Message, code | 0x8000);
    return frames[0].Body();
  };
  // Reads the issue from the table itself and returns it in the form of an item, so one comparison
  // covers all the fields ItemOf writes. An empty result means the issue is gone.
  const auto stored = [&](std::uint32_t id) {
    VDB::TIssueRecord issue;
    issue.ID = id;
    const bool found = VDB::CIterator(m_repository->GetIssueTable(), 0).GetEqual(issue);
    return found ? ItemOf(issue) : Bytes{};
  };

  // Status 4 stands for a missing policy or a state that has moved on (5 is sent, 4 is stored);
  // status 1 for a missing issue, a body that ends early or a value that does not fit its field.
  const struct {
    const char* Name;
    bool IssueUse;
    std::uint16_t Code;
    Bytes Body;
    std::uint8_t Status;
    std::uint32_t Event;
    std::string P1;
  } cases[] = {
      {"state changed meanwhile", true, 1, FieldValuesBody(issues[0], 5, "new"), 4,
       VSM::Event::W0341, "BUG-1"},
      {"change without the policy", false, 1, FieldValuesBody(issues[0], 4, "new"), 4,
       VSM::Event::W0076, "BUG-1"},
      {"change of a missing issue", true, 1, U32(missing), 1, VSM::Event::W0075,
       std::to_string(missing)},
      {"change that ends early", true, 1, Cat({U32(issues[0].ID), U32(kIssueEnumBug)}), 1,
       VSM::Event::W0293, "Message buffer corruption detected"},
      // Values are UTF-8 texts, and an integer field's value is a whole number.
      {"change to a value that is not UTF-8", true, 1, FieldValuesBody(issues[0], 4, "new\xFF"), 1,
       VSM::Event::W0293, "The value of issue field 5 is not valid UTF-8."},
      {"change to an integer field's value that is not a number", true, 1,
       FieldValuesBody(issues[0], 4, "1<x/>", countId), 1, VSM::Event::W0293,
       "The value of integer issue field " + std::to_string(count.ID) + " is not a whole number."},
      {"delete without the policy", false, 0, U32(issues[1].ID), 4, VSM::Event::W0074,
       std::to_string(issues[1].ID)},
      {"delete of a missing issue", true, 0, U32(missing), 1, VSM::Event::W0073,
       std::to_string(missing)},
  };
  // Every case is refused and must leave both issues as they were, so the cases can share them and
  // run in any order.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    // Set anew for each case, because some cases turn the policy off.
    SetServerPolicy(9, test.IssueUse);
    m_recorder->Calls.clear();
    EXPECT_EQ(status(test.Code, test.Body), Bytes{test.Status});
    ASSERT_EQ(ReportedEvents().size(), 1u);
    EXPECT_EQ(ReportedEvents()[0].Row, test.Event);
    EXPECT_EQ(ReportedEvents()[0].P1, test.P1);
    // Nothing changed.
    EXPECT_EQ(stored(issues[0].ID), ItemOf(issues[0]));
    EXPECT_EQ(stored(issues[1].ID), ItemOf(issues[1]));
  }

  SetServerPolicy(9, true);
  m_recorder->Calls.clear();
  // A negative whole number is accepted for an integer field.
  EXPECT_EQ(status(1, FieldValuesBody(issues[0], 4, "-12", countId)), Bytes{0});
  EXPECT_EQ(status(1, FieldValuesBody(issues[0], 4, "new")), Bytes{0});
  VDB::TIssueRecord changed = IssueOf("BUG-1", kIssueEnumBug, kUserId, "new");
  changed.ID = issues[0].ID;
  // The expected record holds the title alone: the Count of -12 from the request before is gone,
  // so the values of a request replace the stored set and are not merged into it.
  EXPECT_EQ(stored(issues[0].ID), ItemOf(changed));
  EXPECT_EQ(status(0, U32(issues[1].ID)), Bytes{0});
  EXPECT_TRUE(stored(issues[1].ID).empty());
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(IssueEnumTest, AnActionCreatesAnIssueAndRepliesWhatWasStored) {
  // Passes the record on by reference, so its new ID is there for the records added after it.
  const auto addServer = [this](VDB::CTable* table, auto& record) {
    AddServerRecord(*m_application, table, record);
  };
  // The operator (the session user) and the end user must be users of the server.
  std::vector<std::uint32_t> userIds;
  for (const char* name : {"alice", "bob"}) {
    VDB::TUserRecord user;
    user.UserName = name;
    addServer(m_application->GetUserTable(), user);
    userIds.push_back(user.ID);
  }
  // The issue counters live in the repository's configuration record.
  AddRecords(m_repository->GetConfigTable(), std::vector{VDB::TReposConfigRecord()});
  VDB::TPolicySetRecord policies;
  // Gives the operator Issue Use; the session takes on this user's id further down.
  policies.User = userIds[0];
  const std::uint8_t on = 1;
  policies.PolicySet.AddProperty(9, &on, 1);
  addServer(m_application->GetPolicySetTable(), policies);
  // The record went straight into the table, so the application has to drop the policy sets it
  // already holds.
  m_application->InvalidatePolicySets();
  VDB::TIssueTypeRecord type;
  type.Name = "Bug";
  // "$n" becomes the next number of the issue counter, which gives BUG-1 in the first round and
  // BUG-2 in the second.
  type.IssueRefFormat = "BUG-$n";
  addServer(m_application->GetIssueTypeTable(), type);
  VDB::TIssueStateRecord open;
  open.IssueTypeID = type.ID;
  open.Name = "Open";
  open.SetActiveState(true);
  addServer(m_application->GetIssueStateTable(), open);
  VDB::TIssueActionRecord create;
  create.Type = type.ID;
  create.Name = "Create";
  // The new issue must end up in this state; the request sends state 0 and the reply is expected
  // to name open.ID.
  create.EndState = open.ID;
  create.InvalidEndUsers.Add(0);
  create.InvalidOperators.Add(0);
  addServer(m_application->GetIssueActionTable(), create);

  // A client older than 2007.3 sends the completion time as a number.
  for (const bool textTime : {true, false}) {
    SCOPED_TRACE(textTime);
    // Only the client side starts over. The repository keeps its issues and its counter, which is
    // why the second round expects BUG-2.
    if (!textTime) Fresh();
    Start(textTime ? 2011 : 2007, 1);
    m_connection->GetUserContext().GetRecord().ID = userIds[0];
    Bytes opened;
    // Id 0 sends no list, but the reply still names the view's own target, which is all this test
    // needs.
    Ask(2, U32(0), opened);
    ASSERT_EQ(opened.size(), 3u);
    const std::uint16_t target = static_cast<std::uint16_t>(opened[1] << 8 | opened[2]);
    VCM::CBuffer buffer;
    // The same order as in a field change: ID, type, state, user. The ID is 0 because the issue
    // does not exist yet, and the user is bob, the end user.
    for (std::uint32_t value : {0u, type.ID, 0u, userIds[1]}) buffer.WriteUInt32(value);
    VCM::CPropertyList values;
    values.AddProperty(kIssueEnumTitle, "t", 2);
    buffer.WritePropertyList(values);
    buffer.WriteUInt32(create.ID);
    buffer.WriteUInt32(0);
    buffer.WriteString("because");
    if (textTime) {
      buffer.WriteString("2h");
    } else {
      // The number is stored as text, so 90 has to come back as "90" from the history entry.
      buffer.WriteUInt32(90);
    }
    m_recorder->Calls.clear();
    Request(2, BodyOf(buffer), target);
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(ReportedEvents().empty());
    const std::string ref = textTime ? "BUG-1" : "BUG-2";
    VDB::TIssueRecord stored;
    // The issue just created has the highest ID, so the last record of the table is the one to
    // check; the history is read in the same way.
    ASSERT_TRUE(VDB::CIterator(m_repository->GetIssueTable(), 0).GetLast(stored));
    EXPECT_EQ(stored.Ref, ref);
    // The reply repeats what was stored, so the client learns the ID, reference and state it could
    // not know when it asked.
    EXPECT_EQ(frames[0].Body(),
              Cat({{0}, U32(stored.ID), TextBody(ref), U32(open.ID), U32(userIds[1]), {0}}));
    VDB::TIssueHistoryRecord entry;
    ASSERT_TRUE(VDB::CIterator(m_repository->GetIssueHistoryTable(), 0).GetLast(entry));
    std::string completion;
    EXPECT_TRUE(entry.Properties.GetString(1, completion));
    EXPECT_EQ(completion, textTime ? "2h" : "90");
  }
}

// Requests 4 and 5: u32 parent, u32 n, n x u32 children.
Bytes ChildrenBody(std::uint32_t parent, const std::vector<std::uint32_t>& children) {
  // The count is taken from the list, so this always builds a complete body; the test of a
  // truncated request writes its own.
  Bytes body = Cat({U32(parent), U32(static_cast<std::uint32_t>(children.size()))});
  for (std::uint32_t child : children) body = Cat({body, U32(child)});
  return body;
}

TEST_P(IssueEnumTest, ChildLinksFollowTheRulesOfTheParentsType) {
  Start(2011, 1);
  VSM::CApplication& application = *m_application;
  std::vector<VDB::TUserRecord> users(3);
  users[1].nAccess = 1;  // a group
  for (std::size_t i = 0; i < users.size(); ++i) {
    users[i].UserName = "u" + std::to_string(i);
    AddServerRecord(application, application.GetUserTable(), users[i]);
  }
  const std::uint32_t me = users[0].ID;
  const std::uint32_t group = users[1].ID;
  const std::uint32_t other = users[2].ID;
  m_connection->GetUserContext().GetRecord().ID = me;
  // Only the session's map makes the user a member of the group; the user records do not link the
  // two.
  m_connection->GetUserContext().GetRecord().UserGroupMap.Add(group);

  // Types by who may change their children; each admits bugs as children, tasks none.
  VDB::TIssueTypeRecord task;
  task.Name = "Task";
  task.ValidChildIssueUsers.Add(0);
  AddServerRecord(application, application.GetIssueTypeTable(), task);
  // `who` lists who may change the children of issues of this type. The admitted child types are
  // added later, once the ID of the bug type is known.
  const auto addType = [&](const std::string& name, std::vector<std::uint32_t> who) {
    VDB::TIssueTypeRecord type;
    type.Name = name;
    for (std::uint32_t entry : who) type.ValidChildIssueUsers.Add(entry);
    AddServerRecord(application, application.GetIssueTypeTable(), type);
    return type.ID;
  };
  const std::uint32_t bug = addType("Bug", {0});
  // 0xFFFFFFFD stands for no one and wins over the entries after it, so naming the user as well
  // must not help.
  const std::uint32_t locked = addType("Locked", {0xFFFFFFFD, me});
  // 0xFFFFFFFE stands for the owner of the parent issue, so the answer differs between two issues
  // of this one type.
  const std::uint32_t owned = addType("Owned", {0xFFFFFFFE});
  const std::uint32_t grouped = addType("Grouped", {other, group});
  // Neither entry is the user or the user's group, so this type refuses the user.
  const std::uint32_t strangers = addType("Strangers", {other, other + 100});
  {
    VDB::CTransaction transaction(*application.GetDatabase(), 60000);
    VDB::CIterator types(application.GetIssueTypeTable(), 0, &transaction);
    for (std::uint32_t id : {bug, locked, owned, grouped, strangers}) {
      VDB::TIssueTypeRecord type;
      type.ID = id;
      // Reads the whole stored record first, so that the update adds to it and does not wipe the
      // name and the list of users.
      ASSERT_TRUE(types.GetEqual(type, true));
      type.ValidChildIssueTypes.Add(bug);
      types.Update(type);
    }
    types.Close();
    transaction.Commit();
  }

  // Positions in `records`, not IDs; the lambda `id` turns one into the other. kIssues is 15, one
  // past the last issue.
  enum { P, G, C, Q, K, X, A, B, Y, T, L, O1, O2, GR, S, kIssues };
  std::vector<VDB::TIssueRecord> records;
  for (int i = 0; i < kIssues; ++i) {
    const std::uint32_t type = i == T               ? task.ID
                               : i == L             ? locked
                               : i == GR            ? grouped
                               : i == S             ? strangers
                               : i == O1 || i == O2 ? owned
                                                    : bug;
    // O2 is the only issue that belongs to another user; with O1 it tests the owner rule both
    // ways.
    records.push_back(IssueOf("I" + std::to_string(i), type, i == O2 ? other : me, "x"));
  }
  records = AddIssues(records);
  const auto id = [&](int i) { return records[static_cast<std::size_t>(i)].ID; };
  // G is P's parent, Q C's; A and B are each other's parent, and A is Y's.
  AddRecords(m_repository->GetIssueChildTable(),
             std::vector{LinkOf(id(G), id(P)), LinkOf(id(Q), id(C)), LinkOf(id(P), id(K)),
                         LinkOf(id(A), id(B)), LinkOf(id(B), id(A)), LinkOf(id(A), id(Y))});
  const auto links = [&]() {
    // A set, so the order in which the table returns the links does not matter to the comparisons.
    std::set<std::pair<std::uint32_t, std::uint32_t>> all;
    for (const VDB::TIssueChildRecord& link :
         VSM::Test::ReadAll<VDB::TIssueChildRecord>(m_repository->GetIssueChildTable()))
      all.insert({link.ParentID, link.ChildID});
    return all;
  };
  std::uint16_t target = 0;
  AskList(2, U32(id(P)), target);
  const auto ask = [&](std::uint16_t code, int parent, const std::vector<int>& children) {
    std::vector<std::uint32_t> ids;
    for (int child : children) ids.push_back(id(child));
    // Cleared on each call, so the event checks after it concern this request alone.
    m_recorder->Calls.clear();
    Request(code, ChildrenBody(id(parent), ids), target);
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1u) return Bytes{};
    EXPECT_EQ(frames[0].Message, code | 0x8000);
    return frames[0].Body();
  };

  // The six links from above. Every refusal has to leave exactly these.
  const std::set<std::pair<std::uint32_t, std::uint32_t>> stored = links();
  // Several lists put a child that could be added before the one that cannot, such as {X, G}. The
  // links must not change even so, which shows that a request is refused as a whole. G is refused
  // because it is already the parent of P, so the link would close a circle.
  const struct {
    const char* Name;
    std::uint16_t Code;
    int Parent;
    std::vector<int> Children;
    std::uint8_t Status;
    std::uint32_t Event;
  } refusals[] = {
      {"the parent itself", 4, P, {K, P}, 1, VSM::Event::W0364},
      {"an ancestor of the parent", 4, P, {X, G}, 1, VSM::Event::W0355},
      {"a child of a type not admitted", 4, P, {X, L}, 1, VSM::Event::W0358},
      {"a parent type that admits no children", 4, T, {X}, 1, VSM::Event::W0358},
      {"a missing child", 4, P, {kIssues}, 1, VSM::Event::W0358},
      {"no one, though the user is listed later", 4, L, {X}, 4, VSM::Event::W0356},
      {"the owner, who is another user", 4, O2, {X}, 4, VSM::Event::W0356},
      {"only other users", 4, S, {X}, 4, VSM::Event::W0356},
      {"removal by no one", 5, L, {X}, 4, VSM::Event::W0357},
  };
  // Gives position 15 a record, so that id(kIssues) can be looked up; without it the index would
  // run past the end of the vector. The record is never stored, so its ID names no issue.
  records.push_back(VDB::TIssueRecord());
  records.back().ID = id(S) + 50;  // kIssues: no such issue
  for (const auto& test : refusals) {
    SCOPED_TRACE(test.Name);
    EXPECT_EQ(ask(test.Code, test.Parent, test.Children), (Bytes{test.Status, 1}));
    ASSERT_EQ(ReportedEvents().size(), 1u);
    EXPECT_EQ(ReportedEvents()[0].Row, test.Event);
    EXPECT_EQ(links(), stored);
  }
  EXPECT_EQ(TextOf("W0355"),
            "Failed to add issue children. The parent issue is a distant child of one of the "
            "child issues.");

  // Allowed: the owner (the user), a group of the user, and a parent above a stored loop. Each
  // addition moves X: a child keeps one parent.
  for (const int parent : {O1, GR, Y}) {
    SCOPED_TRACE(parent);
    EXPECT_EQ(ask(4, parent, {X}), (Bytes{0, 1}));
    EXPECT_TRUE(ReportedEvents().empty());
    // Starts from the original links in every round, so the link the round before gave X must be
    // gone: after GR, the one from O1 to X may not remain.
    std::set<std::pair<std::uint32_t, std::uint32_t>> expected = stored;
    expected.insert({id(parent), id(X)});
    EXPECT_EQ(links(), expected);
  }
  // C leaves Q for P; P keeps K.
  EXPECT_EQ(ask(4, P, {C}), (Bytes{0, 1}));
  // X is still under Y from the last round of the loop, so that link belongs to the expected set
  // as well.
  std::set<std::pair<std::uint32_t, std::uint32_t>> expected = stored;
  expected.erase({id(Q), id(C)});
  expected.insert({id(P), id(C)});
  expected.insert({id(Y), id(X)});
  EXPECT_EQ(links(), expected);
  // Removing a child that is not linked changes nothing; a linked one goes.
  EXPECT_EQ(ask(5, P, {X}), (Bytes{0, 1}));
  EXPECT_EQ(links(), expected);
  EXPECT_EQ(ask(5, P, {C, K}), (Bytes{0, 1}));
  expected.erase({id(P), id(C)});
  expected.erase({id(P), id(K)});
  EXPECT_EQ(links(), expected);
  EXPECT_TRUE(ReportedEvents().empty());

  // A request that ends inside its list fails as a whole.
  Request(4, Cat({U32(id(P)), U32(3), U32(id(X))}), target);
  const std::vector<KORVAN::Test::TFrame> frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Body(), (Bytes{1, 1}));
  EXPECT_EQ(RowsOf(ReportedEvents()), std::vector<std::uint32_t>{VSM::Event::W0353});
  EXPECT_EQ(links(), expected);
}

// Runs every test of the fixture on both databases. Another database needs a value here, a name in
// IssueEnumDatabaseName and its own step in SetUp.
INSTANTIATE_TEST_SUITE_P(RepositoryDatabases, IssueEnumTest,
                         ::testing::Values(IssueEnumDatabase::kSQLite, IssueEnumDatabase::kNative),
                         IssueEnumDatabaseName);

}  // namespace
}  // namespace KORVAN::VSO::Test
