// Issue actions of the repository view on a built repository, SQLite and native: the refusals
// and their events, a new issue's reference from the counters, the history entry with its
// reverse delta and change link, and the review an action rejects or accepts.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/DeltaCodec.h"
#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/view/CReposView.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Runs issue actions directly on a repository view and checks what each leaves behind in the
// tables and the event log. The fixture builds a repository from this small history, swaps in one
// that counts a trigger, and adds an issue type with three states and three actions. Tests put
// issues and reviews straight into the tables, call the view through Perform, which commits only a
// finished action, and then read the rows back. Issue types, states, actions and users belong to
// the application's tables; issues, reviews, history and change links belong to the repository's.
// Setup order matters, because later records carry the IDs that earlier inserts produced.
const char* const kIssueActionHistory =
    "user alice\nuser bob\nstream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z issue-action-m1\n  add a \"x\"\nend\n";

// A repository that counts the review-rejected triggers it is asked to run.
class CTriggerCountingRepository : public VSM::CRepository {
 public:
  using CRepository::CRepository;
  // Counts the call first and then hands it to the base class, so the repository still does its
  // own work for a rejection and only the count is added.
  void RunReviewRejectedTrigger(VDB::CTransaction& transaction,
                                const VDB::TWSChangeRecord& wsChange) override {
    ++Rejected;
    CRepository::RunReviewRejectedTrigger(transaction, wsChange);
  }
  int Rejected = 0;
};

// Key of the title in an issue's FieldValues. The expected text of the UTF-8 refusal contains this
// number ("issue field 5"), so the two must change together.
constexpr std::uint16_t kTitleField = 5;

class IssueActionTest : public BuiltRepositoryTest {
 protected:
  // Replaces the view and repository the base fixture made, then fills the tables from the type
  // downwards: states need the type's ID, and actions need both the type's ID and that of their
  // end state.
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kIssueActionHistory);
    // The same repository, opened again as one that counts its triggers.
    delete m_view;
    // The view was built on this repository, so it goes first; the repository is then released
    // before the same one is opened a second time.
    m_repository.reset();
    VDB::TRepositoryRecord record;
    record.ID = 1;
    record.SetReposName("Alpha", "Alpha");
    auto counting = std::make_unique<CTriggerCountingRepository>(*m_application, record);
    ASSERT_TRUE(counting->OpenDatabase());
    ASSERT_TRUE(counting->Initialise(nullptr));
    // The plain pointer is taken before ownership moves to m_repository, whose type does not show
    // the Rejected counter.
    m_triggers = counting.get();
    m_repository = std::move(counting);
    m_view = new CReposView(m_connection.get(), *m_repository);
    // Relies on the order of the user lines in the history: alice is first, bob second.
    m_alice = m_model.GetUsers()[0].UserID;
    m_bob = m_model.GetUsers()[1].UserID;
    SetPolicies({{9, true}});  // Issue Use

    VDB::TIssueTypeRecord type;
    type.Name = "Bug";
    // The placeholders take their numbers from counters that advance together here, so the first
    // new issue becomes BUG-1-1-1 and the second BUG-2-2-2.
    type.IssueRefFormat = "BUG-$n-$g-$G";
    Add(m_application->GetIssueTypeTable(), type, true);
    m_type = type.ID;
    // The three states cover the combinations the tests need: active without accepting changes,
    // active and accepting, and inactive.
    m_open = AddState("Open", true, false);
    m_fixed = AddState("Fixed", true, true);
    m_closed = AddState("Closed", false, false);
    m_create = AddAction("Create", m_open);
    m_fix = AddAction("Fix", m_fixed);
    m_reject = AddAction("Reject", m_open,
                         [](VDB::TIssueActionRecord& a) { a.SetChangeRejectAction(true); });
    // Drops whatever was recorded during setup, so a test sees only the events of its own actions.
    m_recorder->Calls.clear();
  }

  std::uint32_t AddState(const std::string& name, bool active, bool accepts) {
    VDB::TIssueStateRecord state;
    state.IssueTypeID = m_type;
    state.Name = name;
    state.SetActiveState(active);
    state.SetChangeAcceptState(accepts);
    Add(m_application->GetIssueStateTable(), state, true);
    return state.ID;
  }
  // The edit runs on the record before it is stored, so a test can change any default. The default
  // template argument lets callers leave the edit out, since a lambda without captures converts to
  // that function pointer.
  template <typename Edit = void (*)(VDB::TIssueActionRecord&)>
  std::uint32_t AddAction(
      const std::string& name, std::uint32_t endState,
      Edit edit = [](VDB::TIssueActionRecord&) {}) {
    VDB::TIssueActionRecord action;
    action.Type = m_type;
    action.Name = name;
    action.EndState = endState;
    // Despite the name, the list holds those who are admitted, and the entry 0 lets in any
    // existing user or group. A test narrows it by replacing the entry, as the "Bob's" action
    // does.
    action.InvalidEndUsers.Add(0);
    action.InvalidOperators.Add(0);
    edit(action);
    Add(m_application->GetIssueActionTable(), action, true);
    return action.ID;
  }
  // An issue stored as it is (its ID given by the table).
  VDB::TIssueRecord StoredIssue(const std::string& ref, std::uint32_t state, std::uint32_t review,
                                const std::string& title = "t") {
    // Goes around the view, so no reference is drawn from the counters and no history entry is
    // written. The previous values start equal to the current ones, and a review of 0 leaves the
    // issue unlinked.
    VDB::TIssueRecord issue;
    issue.Ref = ref;
    issue.Type = m_type;
    issue.State = state;
    issue.User = m_alice;
    issue.FieldValues.SetString(kTitleField, title);
    issue.PrevFieldValues = issue.FieldValues;
    if (review != 0) issue.SetReviewChange(review);
    Add(m_repository->GetIssueTable(), issue);
    return issue;
  }
  // Overwrites the stored row with the given record. The iterator must first be positioned on the
  // row with the same ID, and it is closed before the transaction commits.
  void UpdateIssue(const VDB::TIssueRecord& issue) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator issues(m_repository->GetIssueTable(), 0, &transaction);
    VDB::TIssueRecord current;
    current.ID = issue.ID;
    ASSERT_TRUE(issues.GetEqual(current, true));
    VDB::TIssueRecord changed = issue;
    issues.Update(changed);
    issues.Close();
    transaction.Commit();
  }
  VDB::TIssueRecord Read(std::uint32_t id) {
    VDB::TIssueRecord issue;
    issue.ID = id;
    EXPECT_TRUE(VDB::CIterator(m_repository->GetIssueTable(), 0).GetEqual(issue));
    return issue;
  }
  // A workspace change under review linked to the issues.
  std::uint32_t AddReview(const std::vector<std::uint32_t>& issues) {
    // The list must not be empty, since its first ID goes into the change text.
    VDB::TWSChangeRecord review;
    review.StreamID = Stream("Trunk").ID;
    review.SetReviewState(VDB::kReviewAwaiting);
    review.Change = "review of " + std::to_string(issues.front());
    // Linked issues take consecutive property keys: for three issues these are kFirstIssue,
    // kFirstIssue + 1 and kFirstIssue + 2.
    for (std::size_t i = 0; i < issues.size(); ++i)
      review.Props.SetUInt32(static_cast<std::uint16_t>(VDB::WSChangeProperty::kFirstIssue + i),
                             issues[i]);
    Add(m_repository->GetWSChangeTable(), review);
    return review.ID;
  }
  VDB::TWSChangeRecord ReadReview(std::uint32_t id) {
    VDB::TWSChangeRecord review;
    review.ID = id;
    EXPECT_TRUE(VDB::CIterator(m_repository->GetWSChangeTable(), 0).GetEqual(review));
    return review;
  }
  // Reads the whole table, so tests compare sizes before and after an action, or take the last
  // entry as the newest.
  std::vector<VDB::TIssueHistoryRecord> History() {
    return VSM::Test::ReadAll<VDB::TIssueHistoryRecord>(m_repository->GetIssueHistoryTable());
  }

  // One action in a transaction of its own, committed when it is done.
  std::uint8_t Perform(VDB::TIssueRecord& issue, std::uint32_t action, std::uint32_t endUser,
                       std::uint32_t refNo = 0, std::uint32_t review = 0, bool* accepted = nullptr,
                       std::uint32_t* historyId = nullptr) {
    // Any result other than kDone leaves the transaction uncommitted when it goes out of scope,
    // which is why a refused action leaves no rows. The issue is passed by reference, and a new
    // one comes back with its ID and reference filled in. The fixed texts "2h" and "because" are
    // what tests later look for in the history entry and the review.
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    bool reviewAccepted = true;
    const std::uint8_t result =
        m_view->PerformIssueAction(&transaction, issue, action, endUser, "2h", "because",
                                   reviewAccepted, refNo, review, historyId);
    if (result == CReposView::kDone) transaction.Commit();
    if (accepted != nullptr) *accepted = reviewAccepted;
    return result;
  }

  // Not owned: it points at the object m_repository holds and is valid only as long as that is.
  CTriggerCountingRepository* m_triggers = nullptr;
  std::uint32_t m_alice = 0;
  std::uint32_t m_bob = 0;
  std::uint32_t m_type = 0;
  std::uint32_t m_open = 0;
  std::uint32_t m_fixed = 0;
  std::uint32_t m_closed = 0;
  std::uint32_t m_create = 0;
  std::uint32_t m_fix = 0;
  std::uint32_t m_reject = 0;
};

// Each case starts from a fresh copy of one stored issue, spoils one thing, and expects exactly
// one event with its first parameter. That parameter is the issue's reference in some events and
// its ID in others, so the expected values differ on purpose.
TEST_P(IssueActionTest, RefusalsReportTheirEventAndWriteNothing) {
  const std::uint32_t needsChange =
      AddAction("Needs change", m_fixed, [](auto& a) { a.SetRequiresChangeset(true); });
  const std::uint32_t groupsOnly = AddAction(
      "To a group", m_fixed, [](auto& a) { a.EndUserType = VDB::TIssueActionRecord::kGroup; });
  // Actions are carried out as alice, so a list holding only bob turns the operator away.
  const std::uint32_t bobOperates = AddAction("Bob's", m_fixed, [this](auto& a) {
    a.InvalidOperators.RemoveAll();
    a.InvalidOperators.Add(m_bob);
  });
  const std::uint32_t needsTitle =
      AddAction("Titled", m_fixed, [](auto& a) { a.MandatoryFields.Add(kTitleField); });
  const VDB::TIssueFieldRecord count =
      AddIntegerField(*m_application->GetDatabase(), m_type, "Count");
  const auto countId = static_cast<std::uint16_t>(count.ID);
  // The empty title is what makes the "Titled" action fail on its mandatory field; the other cases
  // are not affected by it.
  const VDB::TIssueRecord stored = StoredIssue("BUG-7", m_open, 0, "");
  const VDB::TIssueRecord inactive = StoredIssue("BUG-8", m_closed, 0);
  struct TCase {
    const char* Name;
    std::uint32_t Action;
    std::uint32_t RefNo;
    std::function<void(VDB::TIssueRecord&)> Edit;
    std::uint8_t Result;
    std::uint32_t Row;
    std::string P1;
  };
  const std::string id = std::to_string(stored.ID);
  const std::uint32_t refNo = Change("issue-action-m1").RefNo;
  // An empty Edit means the stored issue is used as it is. In the first case, byte C3 opens a
  // two-byte UTF-8 sequence that never gets its second byte.
  const std::vector<TCase> cases = {
      {"a value that is not UTF-8", m_fix, 0,
       [](auto& i) { i.FieldValues.SetString(kTitleField, "t\xC3"); }, 1, VSM::Event::W0294,
       "The value of issue field 5 is not valid UTF-8."},
      {"an integer field's value that is not a number", m_create, 0,
       [&](auto& i) {
         // ID 0 marks the issue as new. The value "12 " is refused for its trailing blank alone,
         // as an integer field must hold nothing but the number.
         i.ID = 0;
         i.FieldValues.SetString(countId, "12 ");
       },
       1, VSM::Event::W0294,
       "The value of integer issue field " + std::to_string(count.ID) + " is not a whole number."},
      {"action missing", 999, 0, {}, 1, VSM::Event::W0187, "BUG-7"},
      {"no change for an action that needs one", needsChange, 0, {}, 1, VSM::Event::W0242, "BUG-7"},
      {"a user where a group must be", groupsOnly, 0, {}, 1, VSM::Event::W0189, id},
      {"operator not admitted", bobOperates, 0, {}, 1, VSM::Event::W0188, id},
      {"mandatory field empty", needsTitle, 0, {}, 1, VSM::Event::W0204, "BUG-7"},
      {"issue missing", m_fix, 0, [](auto& i) { i.ID = 999999; }, 1, VSM::Event::W0077, "999999"},
      {"new issue of a missing type", m_create, 0,
       [](auto& i) {
         i.ID = 0;
         i.Type = 999;
       },
       1, VSM::Event::W0181, "0"},
      {"inactive state with a change", m_fix, refNo, [&](auto& i) { i = inactive; }, 1,
       VSM::Event::W0205, "BUG-8"},
      {"state and user both changed", m_fix, 0,
       [&](auto& i) {
         // The stored row is Open and belongs to alice, so here both state and user differ from
         // it. A difference in just one of them is accepted, as the action after the loop shows.
         i.State = m_fixed;
         i.User = m_bob;
       },
       1, VSM::Event::W0186, "BUG-7"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    m_recorder->Calls.clear();
    VDB::TIssueRecord issue = stored;
    if (c.Edit) c.Edit(issue);
    EXPECT_EQ(Perform(issue, c.Action, m_alice, c.RefNo), c.Result);
    ASSERT_EQ(RowsOf(ReportedEvents()), std::vector<std::uint32_t>{c.Row});
    EXPECT_EQ(ReportedEvents()[0].P1, c.P1);
  }
  // Only one of the two changed: the action runs. Then the policy is missing.
  VDB::TIssueRecord issue = stored;
  issue.State = m_fixed;
  EXPECT_EQ(Perform(issue, m_fix, m_alice), 0);
  SetPolicies({{8, false}, {9, false}});  // Issue Administration implies Issue Use
  m_recorder->Calls.clear();
  EXPECT_EQ(Perform(issue, m_fix, m_alice), CReposView::kRefused);
  EXPECT_EQ(RowsOf(ReportedEvents()), std::vector<std::uint32_t>{VSM::Event::W0078});
  // The single entry comes from the one action that ran; neither the table's cases nor the policy
  // refusal added another.
  EXPECT_EQ(History().size(), 1u);
  EXPECT_EQ(TextOf("W0078"), "Failed to perform action on issue '" + id +
                                 "'.  The user does not have the Issue Admin policy enabled.");
  // Two cases raised W0294, and the text expected is that of the later one, the integer field.
  EXPECT_EQ(TextOf("W0294"),
            "Failed to perform issue action. Unhandled exception 'The value of "
            "integer issue field " +
                std::to_string(count.ID) + " is not a whole number.'.");
  // Nothing of the refused values went in.
  for (const VDB::TIssueRecord& record :
       VSM::Test::ReadAll<VDB::TIssueRecord>(m_repository->GetIssueTable())) {
    std::string value;
    // One refused case was a new issue, so all rows are searched for the field and not just the
    // stored one.
    EXPECT_FALSE(record.FieldValues.GetString(countId, value)) << record.Ref;
  }
}

// Kind 0 admits users and groups, 1 groups only and 2 users only. The entry 0 stands for everyone,
// yet it matches neither the logical user 0xFFFFFFFD nor an ID that has no record.
TEST_P(IssueActionTest, EndUsersAndOperatorsByTheLists) {
  VDB::TUserRecord group;
  // A group is a row in the user table that lists its members. Membership works one way: bob
  // matches a list naming the group, but the group does not match a list naming bob.
  group.UserName = "reviewers";
  group.nAccess = 1;
  group.UserGroupMap.Add(m_bob);
  Add(m_application->GetUserTable(), group, true);
  auto list = [](std::initializer_list<std::uint32_t> ids) {
    CArray<std::uint32_t> entries;
    for (std::uint32_t id : ids) entries.Add(id);
    return entries;
  };
  struct TCase {
    std::uint32_t User;
    CArray<std::uint32_t> List;
    std::uint8_t Kind;
    bool In;
  };
  const TCase cases[] = {
      {0xFFFFFFFD, list({0}), 0, false},  // the logical user only by its own entry
      {0xFFFFFFFD, list({0xFFFFFFFD}), 0, true},
      {m_alice, list({0xFFFFFFFE}), 0, true},  // the session user
      {m_bob, list({0xFFFFFFFE}), 0, false},
      {m_bob, list({group.ID}), 0, true},  // through his group
      {m_alice, list({group.ID}), 0, false},
      {m_bob, list({0}), 2, true},
      {m_bob, list({0}), 1, false},  // groups only
      {group.ID, list({0}), 1, true},
      {group.ID, list({0}), 2, false},  // users only
      {group.ID, list({m_bob}), 0, false},
      {999999, list({0}), 0, false},  // no such user
  };
  for (const TCase& c : cases) {
    // The cast makes the kind print as a number, since a stream would write the 8-bit value as a
    // character.
    SCOPED_TRACE(::testing::Message() << c.User << " kind " << int(c.Kind));
    EXPECT_EQ(m_view->IsUserInList(c.User, c.List, c.Kind), c.In);
  }
}

TEST_P(IssueActionTest, ANewIssueTakesItsRefFromTheCountersAndGetsAHistoryEntry) {
  for (const std::string expected : {"BUG-1-1-1", "BUG-2-2-2"}) {
    // The ID stays 0, which makes the action create an issue; state and user are left unset
    // because the action's end state and the end user supply them.
    VDB::TIssueRecord issue;
    issue.Type = m_type;
    issue.FieldValues.SetString(kTitleField, "crash");
    std::uint32_t historyId = 0;
    ASSERT_EQ(Perform(issue, m_create, m_bob, 0, 0, nullptr, &historyId), 0);
    EXPECT_NE(issue.ID, 0u);
    EXPECT_EQ(issue.Ref, expected);
    EXPECT_EQ(issue.State, m_open);
    EXPECT_EQ(issue.User, m_bob);
    EXPECT_EQ(Read(issue.ID).Ref, expected);
    const VDB::TIssueHistoryRecord entry = History().back();
    EXPECT_EQ(entry.ID, historyId);
    EXPECT_EQ(entry.IssueID, issue.ID);
    EXPECT_EQ(entry.ActionID, m_create);
    // The operator is the session's user, alice, while UserID is the end user handed to the
    // action, bob.
    EXPECT_EQ(entry.OperatorID, m_alice);
    EXPECT_EQ(entry.UserID, m_bob);
    EXPECT_EQ(entry.Description, "because");
    // A new issue has no earlier values, so there is nothing for a reverse delta to restore.
    EXPECT_EQ(entry.RevDelta.GetLength(), 0u);
    std::string completion;
    EXPECT_TRUE(entry.Properties.GetString(1, completion));
    EXPECT_EQ(completion, "2h");
  }
  VDB::TIssueTypeRecord type;
  type.ID = m_type;
  ASSERT_TRUE(VDB::CIterator(m_application->GetIssueTypeTable(), 0).GetEqual(type));
  // Both the issue type and the repository's configuration keep a counter. Two issues took 1 and 2
  // from each, so both now stand at 3.
  EXPECT_EQ(type.GetNextIssueNo(), 3u);
  VDB::TReposConfigRecord config;
  m_repository->GetConfigRecord(config);
  EXPECT_EQ(config.GetNextIssueNo(), 3u);
}

TEST_P(IssueActionTest, AnUpdateKeepsAReverseDeltaAndLinksTheChange) {
  VDB::TIssueRecord issue = StoredIssue("BUG-9", m_open, 0, "old title");
  // Copied before the change, as the expected result of applying the delta later.
  const VCM::CPropertyList previous = issue.FieldValues;
  issue.FieldValues = VCM::CPropertyList();
  issue.FieldValues.SetString(kTitleField, "new title");
  const VDB::TChangeRecord& change = Change("issue-action-m1");
  std::uint32_t historyId = 0;
  ASSERT_EQ(Perform(issue, m_fix, m_bob, change.RefNo, 0, nullptr, &historyId), 0);
  const VDB::TIssueRecord stored = Read(issue.ID);
  EXPECT_EQ(stored.State, m_fixed);
  EXPECT_EQ(stored.User, m_bob);
  // After the action the stored previous values equal the new ones, so the old title survives only
  // through the history entry's delta.
  EXPECT_FALSE(stored.PrevFieldValues.Differs(issue.FieldValues));

  // The delta rebuilds the values before the action from the new ones.
  const VDB::TIssueHistoryRecord entry = History().back();
  EXPECT_EQ(entry.ChangeRef, change.RefNo);
  std::uint8_t* rebuilt = nullptr;
  std::size_t length = 0;
  // The new values serve as the base: "new title" plus the delta gives back the list holding "old
  // title". The call allocates the output buffer, which zd_free must release.
  ASSERT_EQ(
      Platform::zd_uncompress1(stored.FieldValues.GetData(),
                               static_cast<std::size_t>(stored.FieldValues.GetLength()), &rebuilt,
                               &length, entry.RevDelta.GetData(), entry.RevDelta.GetLength()),
      Platform::kDeltaOk);
  EXPECT_EQ(Bytes(rebuilt, rebuilt + length),
            Bytes(previous.GetData(), previous.GetData() + previous.GetLength()));
  Platform::zd_free(rebuilt);

  const auto links = VSM::Test::ReadAll<VDB::TIssueXRefRecord>(m_repository->GetIssueXRefTable());
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].IssueID, issue.ID);
  // The caller names the change by its reference number, and the history entry keeps that number,
  // but the link row stores the change's ID.
  EXPECT_EQ(links[0].ChangeID, change.ID);
  EXPECT_EQ(links[0].IssueHistoryID, historyId);
}

// The other linked issues of the type get the same action once each, and the review is
// rejected once, also when the caller passes the review in.
TEST_P(IssueActionTest, RejectingAReviewRejectsItOnceForAllItsIssues) {
  for (const bool reviewPassed : {false, true}) {
    SCOPED_TRACE(reviewPassed);
    m_triggers->Rejected = 0;
    // The second round runs on the same tables, so its entries are counted from here and not from
    // zero.
    const std::size_t historyBefore = History().size();
    VDB::TIssueRecord a = StoredIssue("A", m_fixed, 0);
    const VDB::TIssueRecord b = StoredIssue("B", m_fixed, 0);
    const VDB::TIssueRecord c = StoredIssue("C", m_fixed, 0);
    // Issues and review refer to each other by ID, so the issues are stored unlinked, the review
    // is created from their IDs, and only then is each issue updated with the review's ID.
    const std::uint32_t review = AddReview({a.ID, b.ID, c.ID});
    for (VDB::TIssueRecord issue : {a, b, c}) {
      issue.SetReviewChange(review);
      UpdateIssue(issue);
    }
    // The loop changed copies, so the record handed to the action needs the link set as well to
    // match its stored row.
    a.SetReviewChange(review);

    ASSERT_EQ(Perform(a, m_reject, m_alice, 0, reviewPassed ? review : 0), 0);
    EXPECT_EQ(m_triggers->Rejected, 1);
    const std::vector<VDB::TIssueHistoryRecord> history = History();
    ASSERT_EQ(history.size(), historyBefore + 3);
    std::vector<std::uint32_t> issues;
    for (std::size_t i = historyBefore; i < history.size(); ++i) {
      EXPECT_EQ(history[i].ActionID, m_reject);
      issues.push_back(history[i].IssueID);
    }
    // The linked issues are handled before the one the action was called on, so its own entry
    // comes last.
    EXPECT_EQ(issues, (std::vector<std::uint32_t>{b.ID, c.ID, a.ID}));
    const VDB::TWSChangeRecord stored = ReadReview(review);
    EXPECT_EQ(stored.GetReviewState(), VDB::kReviewRejected);
    std::string text;
    stored.Props.GetString(VDB::WSChangeProperty::kReviewIssueRef, text);
    // The review records the reference of the issue the caller acted on, not those of the issues
    // that followed it.
    EXPECT_EQ(text, "A");
    stored.Props.GetString(VDB::WSChangeProperty::kActionDescription, text);
    EXPECT_EQ(text, "because");
    for (const std::uint32_t id : {a.ID, b.ID, c.ID}) {
      EXPECT_EQ(Read(id).GetReviewChange(), 0u);
      EXPECT_EQ(Read(id).State, m_open);
    }
  }
}

TEST_P(IssueActionTest, AReviewIsAcceptedOnlyWhenEveryLinkedIssueAcceptsChanges) {
  VDB::TIssueRecord a = StoredIssue("A", m_open, 0);
  VDB::TIssueRecord b = StoredIssue("B", m_open, 0);
  const std::uint32_t review = AddReview({a.ID, b.ID});
  // Iterates over pointers so that a and b themselves carry the link when they are passed to
  // Perform below.
  for (VDB::TIssueRecord* issue : {&a, &b}) {
    issue->SetReviewChange(review);
    UpdateIssue(*issue);
  }
  bool accepted = true;
  // Fixing a moves it to a state that accepts changes, but b is still Open, which does not. The
  // review therefore keeps waiting and b keeps its link.
  ASSERT_EQ(Perform(a, m_fix, m_alice, 0, 0, &accepted), 0);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(ReadReview(review).GetReviewState(), VDB::kReviewAwaiting);
  EXPECT_EQ(Read(b.ID).GetReviewChange(), review);

  // With b fixed too, both linked issues accept changes: the review is accepted and the link is
  // cleared on both, including a, which this action was not called on.
  ASSERT_EQ(Perform(b, m_fix, m_alice, 0, 0, &accepted), 0);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(ReadReview(review).GetReviewState(), VDB::kReviewAccepted);
  EXPECT_EQ(Read(a.ID).GetReviewChange(), 0u);
  EXPECT_EQ(Read(b.ID).GetReviewChange(), 0u);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(IssueActionTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
