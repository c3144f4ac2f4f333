// Requests that told bob (RightsTest.h: nothing in deny/ and open/inner/, read-only in ro/, no
// sight of Hidden, a fresh server's default policies) of places he may not see, or let him write
// there, each driven as the client sends it, alice's session beside his, on SQLite and native:
// the unshelve of another workspace's shelveset in a denied folder, the latest-change question
// and the merged issues of a hidden stream, the link of a hidden change to an item, the issue
// history of a hidden change and its late link, and the exclusion of paths where he may not add
// files (with the exclusion that failed on native whatever the rights).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "repository/ProjectItemValues.h"
#include "server/PolicyTable.h"
#include "serverobjects/RightsTest.h"
#include "serverobjects/issue/CIssueEnum.h"
#include "serverobjects/issue/CIssueHistoryEnum.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VSO::Test {
namespace {

using Frames = std::vector<KORVAN::Test::TFrame>;

class SightFaultsTest : public RightsTest {
 protected:
  // The reply the view sends to the request (its message id with bit 15 set), read after the
  // header; fails the test when there is none.
  VCM::CBuffer ReplyTo(std::uint16_t code, const VCM::CBuffer& fields) {
    for (const auto& frame : Ask(m_view->GetTargetId(), code, fields))
      if (frame.Target == m_view->GetTargetId() && frame.Message == (0x8000 | code))
        return frame.AsBuffer();
    ADD_FAILURE() << "no reply to request " << code;
    return VCM::CBuffer();
  }
  // Request 66: whether the number is the stream's last change.
  bool IsLatest(std::uint32_t stream, std::uint32_t number) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    fields.WriteUInt32(number);
    VCM::CBuffer reply = ReplyTo(66, fields);
    EXPECT_EQ(reply.ReadUInt8(), 0);
    return reply.ReadBool();
  }
  // Request 79: the reply's status.
  int Exclude(std::uint32_t stream, const std::string& path) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    fields.WriteFilePath(Path(path));
    return AskStatus(m_view->GetTargetId(), 79, fields);
  }
  // The "Ignore File Paths" value of the stream's own policy set ("" without one).
  std::string Excluded(std::uint32_t stream) {
    for (const auto& set :
         VSM::Test::ReadAll<VDB::TPolicySetRecord>(m_application->GetPolicySetTable())) {
      if (set.Repos != m_repository->GetId() || set.Stream != stream || set.User != 0) continue;
      std::string value;
      set.PolicySet.GetString(static_cast<std::uint16_t>(VSM::Policy::kIgnoreFilePaths), value);
      return value;
    }
    return "";
  }
  // An issue of alice's, linked to the change as a submit there links it, with the history entry
  // of that change's action (its description) and a later entry of no change.
  std::uint32_t LinkedIssue(const VDB::TChangeRecord& change, const std::string& description) {
    VDB::TIssueRecord issue;
    issue.Ref = "BUG-" + description;
    issue.User = Alice();
    Add(m_repository->GetIssueTable(), issue);
    VDB::TIssueHistoryRecord entry;
    entry.IssueID = issue.ID;
    entry.ChangeRef = change.RefNo;
    entry.OperatorID = Alice();
    entry.Description = description;
    Add(m_repository->GetIssueHistoryTable(), entry);
    VDB::TIssueXRefRecord link;
    link.IssueID = issue.ID;
    link.ChangeID = change.ID;
    link.IssueHistoryID = entry.ID;
    Add(m_repository->GetIssueXRefTable(), link);
    VDB::TIssueHistoryRecord later;
    later.IssueID = issue.ID;
    later.Description = "afterwards";
    Add(m_repository->GetIssueHistoryTable(), later);
    return issue.ID;
  }
  std::vector<VDB::TIssueHistoryRecord> IssueHistory() {
    return VSM::Test::ReadAll<VDB::TIssueHistoryRecord>(m_repository->GetIssueHistoryTable());
  }
};

// Alice's shelvesets in Main: one whose only item adds deny/parked.txt (or open/inner/...), one
// with an item in open/ and another in deny/. Bob's unshelve of the first is answered as that of
// a missing shelveset, with nothing of its path; of the second he is sent the open item alone,
// counted alone. Alice is sent every item.
TEST_P(SightFaultsTest, UnshelveSendsNothingOfADeniedFolder) {
  const std::uint32_t denied = AliceShelves(m_main.ID, "deny/parked.txt");
  const std::uint32_t inner = AliceShelves(m_main.ID, "open/inner/parked.txt");
  const std::uint32_t mixed = AliceShelves(m_main.ID, "open/shared.txt");
  {
    VDB::TWSChangeItemRecord item;
    item.WSChange = mixed;
    item.Item = 2;
    item.Stream = m_main.ID;
    item.LockFlags = VDB::kItemShelved;
    item.Path = Path("deny/secret.txt");
    item.MIME = kRightsFileType;
    Add(m_repository->GetWSChangeItemTable(), item);
    WriteItemContent(item, "secret text");
  }
  // The start's reply and every message the unshelve sends, to the end.
  const auto unshelve = [this](std::uint32_t shelveset) {
    const std::uint16_t target = OpenTarget(62);
    VCM::CBuffer fields;
    fields.WriteUInt32(shelveset);
    Frames frames = Ask(target, UnshelveRequest::kStart, fields);
    for (int round = 0; round < 100 && m_connection->GetIdleTarget() != nullptr; ++round) {
      m_connection->GetOutputQueue().Compact();
      m_connection->ServeIdleTarget();
      for (auto& frame : Output()) frames.push_back(std::move(frame));
    }
    return std::pair{target, frames};
  };
  for (const std::string user : {"alice", "bob"}) {
    As(user);
    const bool bob = user == "bob";
    for (const std::uint32_t shelveset : {denied, inner}) {
      const auto [target, frames] = unshelve(shelveset);
      EXPECT_EQ(Status(frames, target, UnshelveRequest::kStart), bob ? 1 : 0) << user;
      EXPECT_EQ(Mentions(frames, "parked"), !bob) << user;
      if (bob) {
        EXPECT_TRUE(FramesOf(frames, target, UnshelveMessage::kNotReadable).empty());
      }
    }
    const auto [target, frames] = unshelve(mixed);
    EXPECT_EQ(Status(frames, target, UnshelveRequest::kStart), 0) << user;
    const auto replies = FramesOf(frames, target, UnshelveRequest::kStart | 0x8000);
    ASSERT_EQ(replies.size(), 1u);
    VCM::CBuffer reply = replies[0].AsBuffer();
    reply.ReadUInt8();
    EXPECT_EQ(reply.ReadUInt32(), bob ? 1u : 2u) << user;
    EXPECT_EQ(FramesOf(frames, target, UnshelveMessage::kFileAdd).size(), bob ? 1u : 2u) << user;
    EXPECT_TRUE(Mentions(frames, "shared.txt")) << user;
    EXPECT_EQ(Mentions(frames, "secret"), !bob) << user;
    EXPECT_TRUE(FramesOf(frames, target, UnshelveMessage::kNotReadable).empty()) << user;
  }
}

// Request 66 on Hidden: bob is answered as for a missing stream (every number is the last), so
// that no bisection finds its newest change; alice is told where its changes are.
TEST_P(SightFaultsTest, TheLatestChangeOfAHiddenStreamIsAMissingStreamsAnswer) {
  const std::uint32_t h1 = Change("h1").RefNo;
  const std::uint32_t missing = 999;
  for (const std::string user : {"alice", "bob"}) {
    As(user);
    const bool bob = user == "bob";
    for (const std::uint32_t number : {0u, h1 - 1, h1, h1 + 1}) {
      SCOPED_TRACE(user + " " + std::to_string(number));
      EXPECT_TRUE(IsLatest(missing, number));
      EXPECT_EQ(IsLatest(m_hidden.ID, number), bob || number >= h1);
    }
  }
}

// Request 50 on Hidden: the issues merged into it (one is linked to its change h1) are answered
// for bob as for a missing stream (status 1, no issue); alice gets them. Main answers both alike.
TEST_P(SightFaultsTest, TheIssuesMergedIntoAHiddenStreamAreAMissingStreamsAnswer) {
  const std::uint32_t hidden = LinkedIssue(Change("h1"), "hiddenfix");
  const std::uint32_t open = LinkedIssue(Change("m1"), "openfix");
  // Status and the issue ids the list sent.
  const auto merged = [this](std::uint32_t stream) {
    VCM::CPropertyList query;
    query.SetUInt16(1, 1);
    query.SetUInt32(2, stream);
    VCM::CBuffer fields;
    fields.WriteUInt32(0);
    fields.WritePropertyList(query);
    const Frames frames = Ask(m_view->GetTargetId(), 50, fields);
    std::pair<int, std::vector<std::uint32_t>> answer{Status(frames, m_view->GetTargetId(), 50),
                                                      {}};
    for (const auto& frame : frames)
      if (frame.Target != m_view->GetTargetId() && frame.Target != 0 && frame.Message == 1)
        answer.second.push_back(frame.AsBuffer().ReadUInt32());
    return answer;
  };
  for (const std::string user : {"alice", "bob"}) {
    As(user);
    const bool bob = user == "bob";
    const auto [status, issues] = merged(m_hidden.ID);
    EXPECT_EQ(status, bob ? 1 : 0) << user;
    EXPECT_EQ(issues, bob ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{hidden})
        << user;
    EXPECT_EQ(merged(999).first, 1) << user;
    EXPECT_EQ(merged(m_main.ID), (std::pair{0, std::vector<std::uint32_t>{open}})) << user;
  }
}

// Code 8 of the item target: bob may not link a change of Hidden to alice's item (refused as a
// missing change, nothing stored); a change of Main he may. Alice links either.
TEST_P(SightFaultsTest, AChangeOutOfSightIsLinkedToNoItem) {
  VDB::TStreamDataRecord project;
  project.Name = "Apollo";
  project.Type = VDB::TStreamDataRecord::kTypeProject;
  project.OwnerID = Alice();
  Add(m_repository->GetStreamDataTable(), project);
  const auto entries = [this] {
    return VSM::Test::ReadAll<VDB::TStreamDataHistoryRecord>(
               m_repository->GetStreamDataHistoryTable())
        .size();
  };
  const auto link = [this, &project](const VDB::TChangeRecord& change) {
    const std::uint16_t target = OpenTarget(76);
    VCM::CBuffer fields;
    fields.WriteUInt32(project.ID);
    fields.WriteUInt32(change.RefNo);
    return AskStatus(target, StreamDataRequest::kLinkChangeset, fields);
  };
  As("bob");
  EXPECT_EQ(link(Change("h1")), 1);
  EXPECT_EQ(entries(), 0u);
  EXPECT_EQ(link(Change("m1")), 0);
  EXPECT_EQ(entries(), 1u);
  As("alice");
  EXPECT_EQ(link(Change("h1")), 0);
  EXPECT_EQ(entries(), 2u);
}

// Request 10: the entries of an issue's history that name a change of Hidden are not sent to
// bob, by change, by issue; and his late link of an entry to such a change (he holds policy 8 by
// the fresh server's default set) fails as one to a missing change, with nothing stored.
TEST_P(SightFaultsTest, IssueHistoryOfAHiddenChangeIsOutOfSight) {
  const std::uint32_t issue = LinkedIssue(Change("h1"), "hiddenfix");
  const auto listed = [this](std::uint16_t code, std::uint32_t key) {
    const std::uint16_t target = OpenTarget(10);
    VCM::CBuffer fields;
    fields.WriteUInt32(key);
    return Ask(target, code, fields);
  };
  for (const std::string user : {"alice", "bob"}) {
    As(user);
    const bool bob = user == "bob";
    EXPECT_EQ(Mentions(listed(IssueHistoryRequest::kByChange, Change("h1").RefNo), "hiddenfix"),
              !bob)
        << user;
    const Frames byIssue = listed(IssueHistoryRequest::kByIssue, issue);
    EXPECT_EQ(Mentions(byIssue, "hiddenfix"), !bob) << user;
    EXPECT_TRUE(Mentions(byIssue, "afterwards")) << user;
  }
  const std::uint32_t later = IssueHistory().back().ID;
  const auto linkLater = [this, later] {
    const std::uint16_t target = OpenTarget(10);
    VCM::CBuffer fields;
    fields.WriteUInt32(later);
    fields.WriteString(Change("h1").ChangeID);
    return AskStatus(target, IssueHistoryRequest::kLinkChange, fields);
  };
  As("bob");
  EXPECT_EQ(linkLater(), 1);
  EXPECT_EQ(IssueHistory().back().ChangeRef, 0u);
  As("alice");
  EXPECT_EQ(linkLater(), 0);
  EXPECT_EQ(IssueHistory().back().ChangeRef, Change("h1").RefNo);
}

// Request 79: bob holds the stream right "Exclude Files" on Main, so an exclusion of a path where
// he may add files is stored; one that reaches deny/, open/inner/ or ro/ (a file there, or a
// pattern that covers them) is refused with nothing stored, and alice's later add there still
// goes through. Alice may exclude anything. On native the first exclusion of a stream once
// failed whatever the rights ("[TDB1029] Updating record without a lock").
TEST_P(SightFaultsTest, AnExclusionReachesOnlyWhereTheUserMayAddFiles) {
  const struct {
    const char* Path;
    bool Allowed;
  } cases[] = {
      {"src/new.txt", true},   {"open/*.tmp", false}, {"src/*", true},
      {"deny/new.txt", false}, {"deny/*", false},     {"open/inner/x.txt", false},
      {"ro/new.txt", false},   {"*.bak", false},      {"newfolder/*", true},
      {"open/empty/*", true},
  };
  std::string stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(Exclude(m_main.ID, c.Path), c.Allowed ? 0 : 4);
    if (c.Allowed) stored += (stored.empty() ? "/" : ";/") + std::string(c.Path);
    EXPECT_EQ(Excluded(m_main.ID), stored);
  }
  EXPECT_EQ(Exclude(m_hidden.ID, "hiddenfile2.txt"), 4);
  EXPECT_EQ(Excluded(m_hidden.ID), "");

  As("alice");
  EXPECT_TRUE(Submit(m_main.ID, {TSubmitItem::Added("deny/new.txt")}).Committed);
  EXPECT_EQ(Exclude(m_main.ID, "deny/*"), 0);
  EXPECT_EQ(Exclude(m_hidden.ID, "hiddenfile2.txt"), 0);
  EXPECT_EQ(Excluded(m_hidden.ID), "/hiddenfile2.txt");
  EXPECT_FALSE(Submit(m_main.ID, {TSubmitItem::Added("deny/later.txt")}).Committed);
}

// Request 37 names the path of the item that made a file's revision: alice's rename of
// deny/d.txt to open/moved.txt names deny/ too, so bob (who may read the file where it is now)
// gets the entry without a path; alice gets the path. An entry of Hidden is no entry for bob.
TEST_P(SightFaultsTest, IntegrationRangesNameNoPathOutOfSight) {
  As("alice");
  ASSERT_TRUE(Submit(m_main.ID, {TSubmitItem::Edited("deny/d.txt", "open/moved.txt")}).Committed);
  VDB::TFileRecord moved;
  VDB::TFileRevRecord head;
  ASSERT_TRUE(FindFileAt(m_main.ID, "open/moved.txt", moved, head));
  VDB::TFileRecord hidden;
  ASSERT_TRUE(FindFileAt(m_hidden.ID, "hiddenfile.txt", hidden, head));
  for (const std::string user : {"alice", "bob"}) {
    As(user);
    const bool bob = user == "bob";
    VCM::CBuffer fields;
    fields.WriteUInt32(2);
    for (const auto& [stream, file] :
         {std::pair{m_main.ID, moved.ID}, std::pair{m_hidden.ID, hidden.ID}}) {
      fields.WriteUInt32(stream);
      fields.WriteUInt32(file);
      fields.WriteUInt32(1);
      fields.WriteUInt32(0);
    }
    VCM::CBuffer reply = ReplyTo(37, fields);
    EXPECT_EQ(reply.ReadUInt8(), 0);
    EXPECT_EQ(reply.ReadUInt32(), bob ? 1u : 2u) << user;
    EXPECT_EQ(reply.ReadUInt32(), m_main.ID);
    VCM::CFilePath path;
    reply.ReadFilePath(path);
    EXPECT_EQ(path.GetCount() == 0, bob) << user << ": " << path.ToWindowsString();
  }
}

// Code 1 of the change list target: bob (policy 15 "Changeset Administration" by the default
// set) may not rewrite the description of a change of Hidden, nor of one whose every item lies
// in deny/: both answer as missing changes, and stay as they were. One of Main he may read he
// rewrites.
TEST_P(SightFaultsTest, ADescriptionOutOfSightIsNotRewritten) {
  As("alice");
  ASSERT_TRUE(Submit(m_main.ID, {TSubmitItem::Edited("deny/d.txt")}).Committed);
  const auto changes = [this] {
    return VSM::Test::ReadAll<VDB::TChangeRecord>(m_repository->GetChangeTable());
  };
  const std::uint32_t denied = changes().back().RefNo;
  const auto description = [&](std::uint32_t number) {
    for (const auto& change : changes())
      if (change.RefNo == number) return change.Description;
    return std::string("<none>");
  };
  As("bob");
  VCM::CBuffer list;
  list.WriteUInt32(m_main.ID);
  list.WritePropertyList(VCM::CPropertyList());
  const std::uint16_t target = OpenTarget(15, list);
  const auto rewrite = [&](std::uint32_t number) {
    VCM::CBuffer fields;
    fields.WriteUInt32(number);
    fields.WriteString("rewritten");
    return AskStatus(target, 1, fields);
  };
  for (const std::uint32_t number : {Change("h1").RefNo, denied}) {
    const std::string before = description(number);
    EXPECT_EQ(rewrite(number), 1) << number;
    EXPECT_EQ(description(number), before);
  }
  EXPECT_EQ(rewrite(Change("m1").RefNo), 0);
  EXPECT_EQ(description(Change("m1").RefNo), "rewritten");
}

// Code 2 of the issue target: an action whose change number names a change of Hidden ties no
// issue to it for bob (failed, no history entry, no link); one of Main does.
TEST_P(SightFaultsTest, AnIssueActionTiesNoIssueToAChangeOutOfSight) {
  VDB::TIssueTypeRecord type;
  type.Name = "Bug";
  type.IssueRefFormat = "BUG-$n";
  Add(m_application->GetIssueTypeTable(), type, true);
  VDB::TIssueStateRecord state;
  state.IssueTypeID = type.ID;
  state.Name = "Open";
  state.SetActiveState(true);
  state.SetChangeAcceptState(true);
  Add(m_application->GetIssueStateTable(), state, true);
  VDB::TIssueActionRecord action;
  action.Type = type.ID;
  action.Name = "Fix";
  action.EndState = state.ID;
  action.InvalidEndUsers.Add(0);
  action.InvalidOperators.Add(0);
  Add(m_application->GetIssueActionTable(), action, true);
  VDB::TIssueRecord issue;
  issue.Ref = "BUG-1";
  issue.Type = type.ID;
  issue.State = state.ID;
  issue.User = Alice();
  Add(m_repository->GetIssueTable(), issue);

  As("bob");
  VCM::CBuffer byId;
  byId.WriteUInt32(issue.ID);
  const std::uint16_t target = OpenTarget(2, byId);
  const auto act = [&](const VDB::TChangeRecord& change) {
    VCM::CBuffer fields;
    fields.WriteUInt32(issue.ID);
    fields.WriteUInt32(type.ID);
    fields.WriteUInt32(state.ID);
    fields.WriteUInt32(Alice());
    fields.WritePropertyList(VCM::CPropertyList());
    fields.WriteUInt32(action.ID);
    fields.WriteUInt32(change.RefNo);
    fields.WriteString("fixed there");
    fields.WriteString("");
    return AskStatus(target, IssueEnumRequest::kPerformAction, fields);
  };
  const auto links = [this] {
    return VSM::Test::ReadAll<VDB::TIssueXRefRecord>(m_repository->GetIssueXRefTable()).size();
  };
  EXPECT_EQ(act(Change("h1")), 1);
  EXPECT_TRUE(IssueHistory().empty());
  EXPECT_EQ(links(), 0u);
  EXPECT_EQ(act(Change("m1")), 0);
  ASSERT_EQ(IssueHistory().size(), 1u);
  EXPECT_EQ(IssueHistory()[0].ChangeRef, Change("m1").RefNo);
  EXPECT_EQ(links(), 1u);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(SightFaultsTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
