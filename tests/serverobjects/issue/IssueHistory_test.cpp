// The issue history target through the repository view's request 10, SQLite and native: lists by
// issue, by change and by review, the completion time per client version, linking an entry to
// a change, the entry an issue action pushes at once, and the wake of the review worker that an
// accepting action gives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repository/CReviewWorkerThread.h"
#include "server/EventRows.h"
#include "server/ServerTestSupport.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/issue/CIssueEnum.h"
#include "serverobjects/issue/CIssueHistoryEnum.h"
#include "vcm/DateTime.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ReposConfigTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// The order matters here: IssueHistoryActionTest takes the first user of the model as alice, and
// the tests look both changes up by the IDs history-c1 and history-c2.
const char* const kIssueHistoryScript =
    "user alice\nuser bob\nstream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z history-c1\n  add a \"x\"\nend\n"
    "change Trunk bob 2024-01-02T00:00:00Z history-c2\n  edit a \"y\"\nend\n";

// The four bytes differ, so a tag that comes back shortened or with its bytes swapped does not
// compare equal in List.
constexpr std::uint32_t kHistoryTag = 0x01020304;
// Key under which ActionBody puts its one field value into the property list of an action request.
constexpr std::uint16_t kHistoryTitleField = 5;
// Long enough for a worker pass on a loaded machine; a missing wake waits for ever.
constexpr std::uint32_t kHistoryWorkerWaitMs = 30000;

// An entry as stored; the table gives its ID.
VDB::TIssueHistoryRecord HistoryEntry(std::uint32_t issue, std::uint32_t changeRef,
                                      const std::string& completion) {
  // The numbers 3, 4 and 6 differ from one another, so two fields swapped in a message show up
  // when the frame is compared with EntryBody. A changeRef of 0 makes an entry that belongs to no
  // change.
  VDB::TIssueHistoryRecord entry;
  entry.IssueID = issue;
  entry.ChangeRef = changeRef;
  entry.ActionID = 3;
  entry.OperatorID = 4;
  entry.UserID = 6;
  const std::uint8_t delta[] = {9, 8, 7};
  entry.RevDelta.SetData(delta, sizeof delta);
  entry.Description = "why " + std::to_string(issue);
  // Property 1 holds the completion time as text. VDB::GetCompletionTime reads it back, and an
  // empty string here stands for an entry without one.
  entry.Properties.SetString(1, completion);
  // Whole seconds: what every engine keeps of a time.
  entry.TimeStamp = VCM::MakeDateTimeUTC(2024, 3, 4, 5, 6, 7, 0);
  return entry;
}

// A time as the seven words year, month, day, hour, minute, second, millisecond (UTC).
Bytes TimeWords(const wxDateTime& time) {
  // The conversion names UTC because GetTm would otherwise use the local zone, and the expected
  // words would then depend on the machine that runs the test.
  const wxDateTime::Tm tm = time.GetTm(wxDateTime::UTC);
  // wxDateTime counts months from 0, so 1 is added. The time of HistoryEntry becomes the words
  // 2024, 3, 4, 5, 6, 7, 0.
  return Cat({U16(static_cast<std::uint32_t>(tm.year)), U16(tm.mon + 1u), U16(tm.mday),
              U16(tm.hour), U16(tm.min), U16(tm.sec), U16(tm.msec)});
}

// Message 0 of an entry: its numbers, the delta unpacked, the texts, the time as seven words.
Bytes EntryBody(const VDB::TIssueHistoryRecord& entry, const Bytes& completion) {
  // The description goes through a CBuffer so that its length and encoding come from the same
  // writer that the protocol uses, not from a second copy of the format in the test.
  VCM::CBuffer text;
  text.WriteString(entry.Description);
  // The completion time comes in ready made, since its form depends on the client: a string for
  // newer clients, a 32-bit number for older ones. The delta is preceded by its length in 16 bits,
  // so the three bytes 9, 8, 7 go out as 0, 3, 9, 8, 7.
  return Cat(
      {U32(entry.ID), U32(entry.IssueID), U32(entry.ChangeRef), U32(entry.ActionID),
       U32(entry.OperatorID), U32(entry.UserID), U16(entry.RevDelta.GetLength()),
       Bytes(entry.RevDelta.GetData(), entry.RevDelta.GetData() + entry.RevDelta.GetLength()),
       BodyOf(text), completion, TimeWords(entry.TimeStamp)});
}
Bytes CompletionText(const std::string& text) {
  VCM::CBuffer buffer;
  buffer.WriteString(text);
  return BodyOf(buffer);
}

class IssueHistoryTest : public BuiltRepositoryTest {
 protected:
  // The base fixture is set up first, then the script is built into a repository. Policy 9 is
  // switched on last, as without it the lists come back empty.
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kIssueHistoryScript);
    SetPolicies({{9, true}});
  }

  // The hello of a client of the version, then request 10: the history target's id.
  std::uint16_t OpenHistory(std::uint16_t major, std::uint8_t minor) {
    // The hello has to come before request 10, because the version it gives decides how entries
    // are written. Its answer is drained at once, so that the frames read below belong to request
    // 10 alone.
    Request(7, HelloBody(major, minor, 0, VCM::TIdentity()));
    Output();
    Request(10, {}, m_view->GetTargetId());
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    // ASSERT macros cannot be used in a function that returns a value. Failures are therefore
    // recorded with EXPECT and the function returns 0, which the callers can test for as no
    // target.
    EXPECT_FALSE(frames.empty());
    if (frames.empty()) return 0;
    const Bytes reply = frames.back().Body();
    EXPECT_EQ(reply.size(), 3u);
    if (reply.size() != 3u) return 0;
    EXPECT_EQ(reply[0], 0);
    // The reply is a status byte followed by the target ID, high byte first: {0, 1, 2} gives
    // 0x0102.
    return static_cast<std::uint16_t>(reply[1] << 8 | reply[2]);
  }

  std::vector<VDB::TIssueHistoryRecord> AddEntries(std::vector<VDB::TIssueHistoryRecord> entries) {
    // The loop works on references, so the ID that the table gives to a record lands in the vector
    // that is returned. The vector came in by value and the caller's own records stay without IDs.
    for (VDB::TIssueHistoryRecord& entry : entries)
      Add(m_repository->GetIssueHistoryTable(), entry);
    return entries;
  }

  // A list request (codes 0 to 2) with the tag: the bodies of its entries. Fails unless the
  // entries and message 1 carry the tag and an empty reply follows.
  std::vector<Bytes> List(std::uint16_t target, std::uint16_t code, std::uint32_t key) {
    // The same tag goes out with each list request, and the loop below expects it on the entries
    // and on the end message as well as on the request's own target.
    Request(code, U32(key), target, kHistoryTag);
    std::vector<KORVAN::Test::TFrame> frames = Output();
    std::vector<Bytes> entries;
    // The shortest correct answer has two frames, the end message and the reply. Stopping below
    // that keeps the two back() calls from reading an empty vector.
    EXPECT_GE(frames.size(), 2u);
    if (frames.size() < 2u) return entries;
    // A reply repeats the request code with the top bit set, so a list by change, code 1, is
    // answered as 0x8001.
    EXPECT_EQ(frames.back().Message, code | 0x8000);
    EXPECT_TRUE(frames.back().Body().empty());
    // With the reply taken off, the end message becomes the last frame and can be checked in the
    // same way.
    frames.pop_back();
    EXPECT_EQ(frames.back().Message, IssueHistoryMessage::kListEnd);
    EXPECT_TRUE(frames.back().Body().empty());
    for (const KORVAN::Test::TFrame& frame : frames) {
      EXPECT_EQ(frame.Target, target);
      EXPECT_EQ(frame.Tag, kHistoryTag);
      if (frame.Message == IssueHistoryMessage::kEntry) entries.push_back(frame.Body());
    }
    // The frames left are the entries and one end message. Two entries need three frames, and a
    // message of some other kind between them would break the sum.
    EXPECT_EQ(entries.size() + 1, frames.size());
    return entries;
  }

  VDB::TIssueHistoryRecord ReadEntry(std::uint32_t id) {
    VDB::TIssueHistoryRecord entry;
    entry.ID = id;
    // Only the ID is filled in before the search: GetEqual finds the record by that key and
    // overwrites the rest with what is stored.
    EXPECT_TRUE(VDB::CIterator(m_repository->GetIssueHistoryTable(), 0).GetEqual(entry));
    return entry;
  }
};

TEST_P(IssueHistoryTest, ListsByIssueByChangeAndByReview) {
  const std::uint16_t target = OpenHistory(2011, 1);
  ASSERT_NE(target, 0);
  const std::uint32_t c1 = Change("history-c1").RefNo;
  // Entries 0 and 2 share change c1 but have different issues, while entries 0 and 1 share issue 5
  // but not the change. A list that used the wrong key would therefore return a different pair.
  const std::vector<VDB::TIssueHistoryRecord> entries =
      AddEntries({HistoryEntry(5, c1, "1h"), HistoryEntry(5, 0, "2h"), HistoryEntry(6, c1, ""),
                  HistoryEntry(7, 0, "3h")});
  // Client 2011.1 gets the completion time as text, so the expected body takes the string as it is
  // stored.
  const auto body = [&](std::size_t i) {
    return EntryBody(entries[i], CompletionText(VDB::GetCompletionTime(entries[i])));
  };
  // The comparison is of whole vectors, so it also fixes the order: entries come in the order in
  // which they were added.
  EXPECT_EQ(List(target, IssueHistoryRequest::kByIssue, 5), (std::vector<Bytes>{body(0), body(1)}));
  EXPECT_TRUE(List(target, IssueHistoryRequest::kByIssue, 99).empty());
  EXPECT_EQ(List(target, IssueHistoryRequest::kByChange, c1),
            (std::vector<Bytes>{body(0), body(2)}));
  EXPECT_TRUE(List(target, IssueHistoryRequest::kByChange, Change("history-c2").RefNo).empty());

  // A review names its issues' entries: association 0 the entry of issue 5, association 1 an
  // entry that is gone, association 2 none; the walk ends at the first missing association.
  VDB::TWSChangeRecord review;
  review.StreamID = Stream("Trunk").ID;
  review.Change = "review";
  const std::uint16_t issue = VDB::WSChangeProperty::kFirstIssue;
  // Association n is a pair of properties: the issue at kFirstIssue + n and its history entry at
  // 10000 + n. Entry ID + 50 was given to no record, so association 1 is skipped without ending
  // the walk.
  review.Props.SetUInt32(issue, 5);
  review.Props.SetUInt32(10000, entries[0].ID);
  review.Props.SetUInt32(issue + 1, 6);
  review.Props.SetUInt32(10001, entries[3].ID + 50);
  review.Props.SetUInt32(issue + 2, 7);
  // Association 3 has an entry but no issue, which ends the walk. Association 4 is complete and
  // names an entry that exists, yet it must not be listed, and that proves the walk stopped at 3.
  review.Props.SetUInt32(10003, entries[3].ID);
  review.Props.SetUInt32(issue + 4, 7);
  review.Props.SetUInt32(10004, entries[2].ID);
  Add(m_repository->GetWSChangeTable(), review);
  EXPECT_EQ(List(target, IssueHistoryRequest::kByWorkspaceChange, review.ID),
            std::vector<Bytes>{body(0)});
  EXPECT_TRUE(List(target, IssueHistoryRequest::kByWorkspaceChange, review.ID + 9).empty());

  // An unknown code gets nothing.
  Request(9, U32(5), target);
  // Not even a reply frame comes back for code 9, and no event is reported.
  EXPECT_TRUE(Output().empty());
  EXPECT_TRUE(ReportedEvents().empty());
}

// The history of issues is for those who may use them: without "Issue Use" (policy 9, which
// "Issue Administration" implies) every list is empty and no entry is linked.
TEST_P(IssueHistoryTest, EveryCodeNeedsIssueUse) {
  const std::uint16_t target = OpenHistory(2011, 1);
  const std::uint32_t c1 = Change("history-c1").RefNo;
  const VDB::TIssueHistoryRecord entry = AddEntries({HistoryEntry(5, c1, "1h")})[0];
  VDB::TWSChangeRecord review;
  review.StreamID = Stream("Trunk").ID;
  review.Change = "review";
  review.Props.SetUInt32(VDB::WSChangeProperty::kFirstIssue, 5);
  review.Props.SetUInt32(10000, entry.ID);
  Add(m_repository->GetWSChangeTable(), review);
  // Each key matches exactly one entry, so the expected count is 1 with the policy and 0 without
  // it.
  const std::pair<std::uint16_t, std::uint32_t> lists[] = {
      {IssueHistoryRequest::kByIssue, 5},
      {IssueHistoryRequest::kByChange, c1},
      {IssueHistoryRequest::kByWorkspaceChange, review.ID}};
  // The pass with the policy on comes first. It proves that the data would be found, so the empty
  // lists of the second pass can only come from the missing right.
  for (const bool use : {true, false}) {
    SCOPED_TRACE(use);
    // Policy 8 is set to false as well, because it implies policy 9 and would otherwise give the
    // right back.
    SetPolicies({{9, use}, {8, false}});
    for (const auto& [code, key] : lists)
      EXPECT_EQ(List(target, code, key).size(), use ? 1u : 0u) << code;
  }
  // Administration at server level, but no use of this repository's issues.
  SetPolicies({{9, false}, {8, true}});
  // This set belongs to one user in one repository and turns policy 8 off there. The request below
  // must follow it and not the server level set, which still allows administration.
  VDB::TPolicySetRecord repositoryLevel;
  repositoryLevel.Repos = m_repository->GetId();
  repositoryLevel.User = m_connection->GetUserContext().GetRecord().ID;
  const std::uint8_t off = 0;
  repositoryLevel.PolicySet.AddProperty(8, &off, 1);
  Add(m_application->GetPolicySetTable(), repositoryLevel, true);
  // The record was written straight into the table, so the application is told to drop the
  // policies it holds before the next request asks for them.
  m_application->InvalidatePolicySets();
  VCM::CBuffer body;
  body.WriteUInt32(entry.ID);
  body.WriteString(Change("history-c2").ChangeID);
  m_recorder->Calls.clear();
  Request(IssueHistoryRequest::kLinkChange, BodyOf(body), target);
  const std::vector<KORVAN::Test::TFrame> frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  // Status 4 means that the right is missing, unlike 1, which the link test gets for an unknown
  // change or entry.
  EXPECT_EQ(frames[0].Body(), Bytes{4});
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::W0352);
  // The entry still names c1, so the refused request for history-c2 wrote nothing.
  EXPECT_EQ(ReadEntry(entry.ID).ChangeRef, c1);
}

TEST_P(IssueHistoryTest, ClientsBefore2007Point3GetTheCompletionTimeAsANumber) {
  const struct {
    std::uint8_t Minor;
    std::string Stored;
    Bytes Sent;
  } cases[] = {
      {3, "12", CompletionText("12")},
      {2, "12", U32(12)},
      {2, "7 days", U32(7)},
      {2, "soon", U32(0)},
      {2, "", U32(0)},
  };
  // Each case takes the next issue number, 21 onwards, so a list by issue returns the entry of its
  // own case and none from the cases before it.
  std::uint32_t issue = 20;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Stored + " to 2007." + std::to_string(test.Minor));
    // A new hello for each case changes the version, and the boundary lies between 2007.2 and
    // 2007.3. Older clients get the leading number of the text: "7 days" becomes 7, while "soon"
    // and an empty text become 0.
    const std::uint16_t target = OpenHistory(2007, test.Minor);
    const VDB::TIssueHistoryRecord entry = AddEntries({HistoryEntry(++issue, 0, test.Stored)})[0];
    EXPECT_EQ(List(target, IssueHistoryRequest::kByIssue, issue),
              std::vector<Bytes>{EntryBody(entry, test.Sent)});
  }
}

TEST_P(IssueHistoryTest, LinkingAnEntryToAChangeNeedsAdministrationAndKnownRecords) {
  const std::uint16_t target = OpenHistory(2011, 1);
  const VDB::TIssueHistoryRecord entry = AddEntries({HistoryEntry(5, 0, "1h")})[0];
  const VDB::TChangeRecord& change = Change("history-c2");
  // Sends one link request and returns the body of its reply, which is a single status byte. An
  // empty result means that the number of frames was wrong, and it matches none of the expected
  // statuses.
  const auto link = [&](std::uint32_t id, const std::string& changeId) {
    VCM::CBuffer body;
    body.WriteUInt32(id);
    body.WriteString(changeId);
    Request(IssueHistoryRequest::kLinkChange, BodyOf(body), target);
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1u) return Bytes{};
    EXPECT_EQ(frames[0].Message, IssueHistoryRequest::kLinkChange | 0x8000);
    return frames[0].Body();
  };
  const struct {
    const char* Name;
    bool Administration;
    std::uint32_t Entry;
    std::string ChangeID;
    std::uint8_t Status;
    std::uint32_t Event;
  } cases[] = {
      {"without the policy", false, entry.ID, change.ChangeID, 4, VSM::Event::W0352},
      {"an unknown change", true, entry.ID, "no-such-change", 1, VSM::Event::W0350},
      {"an unknown entry", true, entry.ID + 1, change.ChangeID, 1, VSM::Event::W0351},
  };
  // Only one entry exists, so its ID + 1 is certain to be unknown. In each of the three failures
  // the event names the requested change as its first parameter and the stored entry keeps change
  // reference 0.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    SetPolicies({{8, test.Administration}});
    m_recorder->Calls.clear();
    EXPECT_EQ(link(test.Entry, test.ChangeID), Bytes{test.Status});
    ASSERT_EQ(ReportedEvents().size(), 1u);
    EXPECT_EQ(ReportedEvents()[0].Row, test.Event);
    EXPECT_EQ(ReportedEvents()[0].P1, test.ChangeID);
    EXPECT_EQ(ReadEntry(entry.ID).ChangeRef, 0u);
  }
  EXPECT_EQ(TextOf("W0352"),
            "Failed to associate change '" + change.ChangeID +
                "' to issue. The 'Issue Administration' policy is not enabled for this user.");

  SetPolicies({{8, true}});
  m_recorder->Calls.clear();
  EXPECT_EQ(link(entry.ID, change.ChangeID), Bytes{0});
  EXPECT_TRUE(ReportedEvents().empty());
  EXPECT_EQ(ReadEntry(entry.ID).ChangeRef, change.RefNo);
  // The entry is now found under the change as well, so the link was stored in a way that the list
  // by change can follow.
  EXPECT_EQ(List(target, IssueHistoryRequest::kByChange, change.RefNo).size(), 1u);
}

// An issue schema with an action into a state that accepts changes, and the issue counters.
class IssueHistoryActionTest : public IssueHistoryTest {
 protected:
  void SetUp() override {
    IssueHistoryTest::SetUp();
    VDB::TIssueTypeRecord type;
    type.Name = "Bug";
    type.IssueRefFormat = "BUG-$n";
    Add(m_application->GetIssueTypeTable(), type, true);
    m_type = type.ID;
    // The first pass makes the state Open with the action Create, the second the state Fixed with
    // the action Fix. Each state is stored before its action, because the action needs the state's
    // ID as its end state.
    for (const bool accepts : {false, true}) {
      VDB::TIssueStateRecord state;
      state.IssueTypeID = m_type;
      state.Name = accepts ? "Fixed" : "Open";
      state.SetActiveState(true);
      state.SetChangeAcceptState(accepts);
      Add(m_application->GetIssueStateTable(), state, true);
      VDB::TIssueActionRecord action;
      action.Type = m_type;
      action.Name = accepts ? "Fix" : "Create";
      action.EndState = state.ID;
      action.InvalidEndUsers.Add(0);
      action.InvalidOperators.Add(0);
      Add(m_application->GetIssueActionTable(), action, true);
      (accepts ? m_fixed : m_open) = state.ID;
      (accepts ? m_fix : m_create) = action.ID;
    }
    Add(m_repository->GetConfigTable(), VDB::TReposConfigRecord());
    m_alice = m_model.GetUsers()[0].UserID;
  }

  // The view's own issue target (request 2 with id 0 sends no list).
  std::uint16_t OpenIssues() {
    // The history target and this one are separate targets of the same view, which lets a test
    // open either of them without the other.
    Request(2, U32(0), m_view->GetTargetId());
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    EXPECT_FALSE(frames.empty());
    if (frames.empty()) return 0;
    const Bytes reply = frames.back().Body();
    EXPECT_EQ(reply.size(), 3u);
    return reply.size() == 3u ? static_cast<std::uint16_t>(reply[1] << 8 | reply[2]) : 0;
  }
  // Sub-code 2 for a client from 2007.3 on.
  static Bytes ActionBody(std::uint32_t id, std::uint32_t type, std::uint32_t state,
                          std::uint32_t user, std::uint32_t action) {
    // The order of the writes is the wire format. "because" ends up as the description of the
    // history entry and "2h" as its completion time, which the push test checks.
    VCM::CBuffer buffer;
    for (std::uint32_t value : {id, type, state, user}) buffer.WriteUInt32(value);
    VCM::CPropertyList values;
    values.SetString(kHistoryTitleField, "t");
    buffer.WritePropertyList(values);
    buffer.WriteUInt32(action);
    buffer.WriteUInt32(0);
    buffer.WriteString("because");
    buffer.WriteString("2h");
    return BodyOf(buffer);
  }

  std::uint32_t m_type = 0;
  std::uint32_t m_open = 0;
  std::uint32_t m_fixed = 0;
  std::uint32_t m_create = 0;
  std::uint32_t m_fix = 0;
  std::uint32_t m_alice = 0;
};

TEST_P(IssueHistoryActionTest, AnActionPushesItsEntryToTheOpenHistoryTarget) {
  const std::uint16_t history = OpenHistory(2011, 1);
  const std::uint16_t issues = OpenIssues();
  // Issue ID 0 with state 0 and the action Create asks for a new issue. The tag is sent so that
  // the test can tell the tagged reply from the pushed entry.
  Request(IssueEnumRequest::kPerformAction, ActionBody(0, m_type, 0, m_alice, m_create), issues,
          kHistoryTag);
  const std::vector<KORVAN::Test::TFrame> frames = Output();
  ASSERT_EQ(frames.size(), 2u);
  const std::vector<VDB::TIssueHistoryRecord> stored =
      VSM::Test::ReadAll<VDB::TIssueHistoryRecord>(m_repository->GetIssueHistoryTable());
  ASSERT_EQ(stored.size(), 1u);
  // The entry goes out untagged before the action's reply.
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(history, IssueHistoryMessage::kEntry,
                                           EntryBody(stored[0], CompletionText("2h"))));
  EXPECT_EQ(frames[1].Target, issues);
  EXPECT_EQ(frames[1].Body().front(), 0);
  EXPECT_EQ(stored[0].Description, "because");

  // Without a history target the action sends only its reply.
  Fresh();
  // The fresh connection has no view and no logged on user of its own here, so the user ID is set
  // by hand and a new view is made before the issue target is opened.
  m_connection->GetUserContext().GetRecord().ID = m_alice;
  m_view = new CReposView(m_connection.get(), *m_repository);
  const std::uint16_t again = OpenIssues();
  Request(IssueEnumRequest::kPerformAction, ActionBody(0, m_type, 0, m_alice, m_create), again);
  const std::vector<KORVAN::Test::TFrame> alone = Output();
  // One frame fewer than before: the action still succeeds, but with no open history target there
  // is nobody to push the entry to.
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].Target, again);
}

TEST_P(IssueHistoryActionTest, AnAcceptingActionWakesTheReviewWorker) {
  // Reviews enabled for the repository (policy 54): opened again, it runs its worker.
  VDB::TPolicySetRecord reviews;
  reviews.Repos = m_repository->GetRecord().ID;
  const std::uint8_t on = 1;
  reviews.PolicySet.AddProperty(54, &on, 1);
  Add(m_application->GetPolicySetTable(), reviews, true);
  m_application->InvalidatePolicySets();
  // The connection goes before the repository, since the view made on it holds a reference to the
  // repository. OpenBuilt then opens the same repository with the new policy in force.
  m_connection.reset();
  m_repository.reset();
  OpenBuilt();
  // The cast gives null if the repository runs no worker or one of another kind, and the assertion
  // below then stops the test before the pointer is used.
  auto* worker = dynamic_cast<VSM::CReviewWorkerThread*>(m_repository->GetWorker());
  ASSERT_NE(worker, nullptr);
  // The first pass finds nothing to submit and waits without a limit.
  ASSERT_TRUE(worker->WaitForPasses(1, kHistoryWorkerWaitMs));
  // A last wait of 0 stands for waiting without a limit. It rules out that a timer causes the next
  // pass, so that pass must come from a wake.
  ASSERT_EQ(worker->GetLastWaitMs(), 0u);
  const std::uint64_t passes = worker->GetPassCount();

  // Review and issue name each other by ID. The review is stored first to get its ID, the issue
  // then takes it, and the review is written a second time with the issue's ID.
  VDB::TWSChangeRecord review;
  review.StreamID = Stream("Trunk").ID;
  review.Change = "review";
  review.SetReviewState(VDB::kReviewAwaiting);
  Add(m_repository->GetWSChangeTable(), review);
  VDB::TIssueRecord issue;
  issue.Ref = "BUG-9";
  issue.Type = m_type;
  issue.State = m_open;
  issue.User = m_alice;
  issue.SetReviewChange(review.ID);
  Add(m_repository->GetIssueTable(), issue);
  review.Props.SetUInt32(VDB::WSChangeProperty::kFirstIssue, issue.ID);
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator changes(m_repository->GetWSChangeTable(), 0, &transaction);
    VDB::TWSChangeRecord stored;
    stored.ID = review.ID;
    // Update writes over the record on which the iterator stands, so the search has to find the
    // review first. The iterator is closed before the transaction commits.
    ASSERT_TRUE(changes.GetEqual(stored, true));
    changes.Update(review);
    changes.Close();
    transaction.Commit();
  }

  const std::uint16_t issues = OpenIssues();
  Request(IssueEnumRequest::kPerformAction, ActionBody(issue.ID, m_type, m_open, m_alice, m_fix),
          issues);
  const std::vector<KORVAN::Test::TFrame> frames = Output();
  // No history target was opened on this connection, so the reply is the only frame.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Body().front(), 0);
  // The count was taken before the action, so one pass more than that shows that the worker woke
  // after it.
  EXPECT_TRUE(worker->WaitForPasses(passes + 1, kHistoryWorkerWaitMs));
  VDB::TWSChangeRecord accepted;
  accepted.ID = review.ID;
  ASSERT_TRUE(VDB::CIterator(m_repository->GetWSChangeTable(), 0).GetEqual(accepted));
  // The only issue of the review has moved into a state that accepts changes, and with it the
  // stored review went from awaiting to accepted.
  EXPECT_EQ(accepted.GetReviewState(), VDB::kReviewAccepted);
}

// Each fixture is instantiated on its own; without its line the TEST_P cases of that fixture would
// not run on any back end.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(IssueHistoryTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(IssueHistoryActionTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
