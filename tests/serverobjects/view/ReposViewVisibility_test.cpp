// The repository view's change visibility, stream paths and issue type permissions, on a built
// repository with change cross-references added record by record.

#include <gtest/gtest.h>

#include "repository/CVisitedChanges.h"
#include "repository/StreamPath.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Trunk: m1, m2; Main/Dev branches from Trunk at m2, gets d1; Main/Fix branches from Dev at d1;
// then Dev gets d2 and Trunk m3, s5 and t5 (five files each); Fix makes g3, g2, g6 (the merge
// changes of the tests, with 3, 2 and 1 file changes); x and y are changes of the unrelated
// stream Other.
const char* const kVisibilityHistory =
    "user alice\n"
    "stream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z m1\n  add a \"1\"\nend\n"
    "change Trunk alice 2024-01-02T00:00:00Z m2\n  add b \"1\"\nend\n"
    "stream Main/Dev base Trunk\n"
    "change Main/Dev alice 2024-01-03T00:00:00Z d1\n  add d \"1\"\nend\n"
    "stream Main/Fix base Main/Dev\n"
    "change Main/Dev alice 2024-01-04T00:00:00Z d2\n  add e \"1\"\nend\n"
    "change Trunk alice 2024-01-05T00:00:00Z m3\n  add c \"1\"\nend\n"
    "change Trunk alice 2024-01-06T00:00:00Z s5\n"
    "  add s/1 \"1\"\n  add s/2 \"2\"\n  add s/3 \"3\"\n  add s/4 \"4\"\n  add s/5 \"5\"\nend\n"
    "change Trunk alice 2024-01-06T00:00:01Z t5\n"
    "  add t/1 \"1\"\n  add t/2 \"2\"\n  add t/3 \"3\"\n  add t/4 \"4\"\n  add t/5 \"5\"\nend\n"
    "change Main/Fix alice 2024-01-07T00:00:00Z g3\n"
    "  add g/1 \"1\"\n  add g/2 \"2\"\n  add g/3 \"3\"\nend\n"
    "change Main/Fix alice 2024-01-08T00:00:00Z g2\n  add h/1 \"1\"\n  add h/2 \"2\"\nend\n"
    "change Main/Fix alice 2024-01-09T00:00:00Z g6\n  add k \"1\"\nend\n"
    "stream Other\n"
    "change Other alice 2024-01-10T00:00:00Z x\n  add x \"1\"\nend\n"
    "change Other alice 2024-01-11T00:00:00Z y\n  add y \"1\"\nend\n"
    "stream Spare\n";

class ReposViewVisibilityTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kVisibilityHistory);
  }

  struct TVisibility {
    const char* Change;
    const char* Stream;
    bool Present;
    bool Partial;
  };
  // The folder stream "Main" (the model finds streams, not folders).
  VDB::TStreamRecord MainFolder() {
    VDB::TStreamRecord folder;
    EXPECT_TRUE(m_repository->FindStream(Stream("Main/Dev").ParentID, folder));
    return folder;
  }

  void ExpectVisibility(std::initializer_list<TVisibility> cases, bool followMerges = true) {
    for (const TVisibility& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.Change << " in " << c.Stream);
      bool partial = !c.Partial;
      EXPECT_EQ(m_view->IsChangeInStream(Change(c.Change), Stream(c.Stream), partial, nullptr,
                                         followMerges),
                c.Present);
      EXPECT_EQ(partial, c.Partial);
    }
  }
};

TEST_P(ReposViewVisibilityTest, AncestorChangesArePresentUpToTheBranchPoint) {
  ExpectVisibility({
      {"m2", "Trunk", true, false},
      // Dev branched from Trunk at m2.
      {"m2", "Main/Dev", true, false},
      {"m3", "Main/Dev", false, false},
      // Fix branched from Dev at d1; Trunk's changes reach Fix up to Dev's branch point.
      {"d1", "Main/Fix", true, false},
      {"d2", "Main/Fix", false, false},
      {"m1", "Main/Fix", true, false},
      {"m2", "Main/Fix", true, false},
      {"m3", "Main/Fix", false, false},
      // Nothing flows up.
      {"d1", "Trunk", false, false},
      {"x", "Main/Fix", false, false},
  });
}

TEST_P(ReposViewVisibilityTest, MergedFileChangesDecideBetweenPartialAndFull) {
  AddXRef("g3", "s5", 3);
  ExpectVisibility({
      {"s5", "Main/Fix", true, true},
      // g3 holds what it took from s5 only: the rest of s5 is not in Fix.
      {"g3", "Trunk", true, true},
  });
  // Without following merges only the sources s5 merged in count, and it merged none.
  ExpectVisibility({{"s5", "Main/Fix", false, false}}, false);

  AddXRef("g2", "s5", 2);
  ExpectVisibility({
      {"s5", "Main/Fix", true, false},
      {"g3", "Trunk", true, false},
      {"t5", "Main/Fix", false, false},
  });

  // A merge that takes at least every file change of its source is full.
  AddXRef("g6", "t5", 6);
  ExpectVisibility({{"t5", "Main/Fix", true, false}});
}

TEST_P(ReposViewVisibilityTest, ACycleOfCrossReferencesEnds) {
  AddXRef("x", "y", 1);
  AddXRef("y", "x", 1);
  ExpectVisibility({
      {"x", "Main/Fix", false, false},
      {"y", "Main/Fix", false, false},
      {"x", "Other", true, false},
  });
  // Each change is tested once per test.
  CVisitedChanges visited;
  VDB::CIterator streams(m_repository->GetStreamTable(), 0);
  bool partial = false;
  EXPECT_FALSE(m_view->IsChangeInStreamEx(Change("x"), Stream("Main/Fix"), partial, streams,
                                          visited, nullptr, true, true));
  EXPECT_EQ(visited.GetCount(), 2);
  EXPECT_FALSE(m_view->IsChangeInStreamEx(Change("x"), Stream("Other"), partial, streams, visited,
                                          nullptr, true, true));
}

TEST_P(ReposViewVisibilityTest, StreamPathsRunFromTheRootDown) {
  const VDB::TStreamRecord main = MainFolder();
  VDB::TStreamRecord lost;
  lost.ParentID = 77;
  lost.Name = "Lost";
  struct TCase {
    const VDB::TStreamRecord* Stream;
    const char* Path;
  };
  const TCase cases[] = {
      {&Stream("Main/Dev"), "Main/Dev"},
      {&Stream("Trunk"), "Trunk"},
      {&main, "Main"},
      // A missing parent ends the path.
      {&lost, "Lost"},
  };
  VDB::CIterator streams(m_repository->GetStreamTable(), 0);
  for (const TCase& c : cases) {
    std::string path = "old";
    EXPECT_EQ(m_view->GetStreamPath(path, *c.Stream), c.Path);
    EXPECT_EQ(path, c.Path);
    path = "old";
    EXPECT_EQ(BuildStreamPath(path, *c.Stream, &streams), c.Path);
  }
  std::string path;
  EXPECT_EQ(BuildStreamPath(path, Stream("Main/Dev"), nullptr), "Dev");
}

// Two streams that are each other's parent (a damaged table): the walks up the tree end.
TEST_P(ReposViewVisibilityTest, AParentLoopEndsTheWalksUpTheTree) {
  VDB::TStreamRecord a;
  a.Name = "A";
  a.RootFolderID = 1;
  Add(m_repository->GetStreamTable(), a);
  VDB::TStreamRecord b;
  b.Name = "B";
  b.RootFolderID = 1;
  b.ParentID = a.ID;
  Add(m_repository->GetStreamTable(), b);
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator streams(m_repository->GetStreamTable(), 0, &transaction);
    ASSERT_TRUE(streams.GetEqual(a, true));
    a.ParentID = b.ID;
    streams.Update(a);
    streams.Close();
    transaction.Commit();
  }
  m_repository->ClearStreamCache();

  std::string path;
  EXPECT_EQ(m_view->GetStreamPath(path, a), "B/A");
  VDB::CIterator streams(m_repository->GetStreamTable(), 0);
  EXPECT_EQ(BuildStreamPath(path, a, &streams), "B/A");
  CArray<std::uint32_t> types;
  bool flag0 = false;
  bool flag1 = false;
  EXPECT_FALSE(m_view->GetPermittedIssueTypes(a.ID, types, flag0, flag1, nullptr));
}

TEST_P(ReposViewVisibilityTest, IssueTypesComeFromTheNearestLevelWithRecords) {
  const std::uint32_t alice = m_model.GetUsers()[0].UserID;
  constexpr std::uint32_t kGroup1 = 50;
  constexpr std::uint32_t kGroup2 = 51;
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), 0, &transaction);
    VDB::TUserRecord user;
    user.ID = alice;
    ASSERT_TRUE(users.GetEqual(user, true));
    user.UserGroupMap.Add(kGroup1);
    user.UserGroupMap.Add(kGroup2);
    users.Update(user);
    users.Close();
    transaction.Commit();
  }
  CArray<std::uint32_t> types;
  bool flag0 = false;
  bool flag1 = true;
  // Stream 0 is no stream of the cache: without repository-level records the walk fails.
  EXPECT_FALSE(m_view->GetPermittedIssueTypes(0, types, flag0, flag1, nullptr));

  auto permission = [this](std::uint32_t stream, std::uint32_t user,
                           std::vector<std::uint32_t> typeIds, int flag0Value, int flag1Value) {
    VDB::TIssuePermissionRecord record;
    record.StreamID = stream;
    record.UserID = user;
    for (std::uint32_t id : typeIds) record.TypeIDs.Add(id);
    const std::uint8_t values[] = {static_cast<std::uint8_t>(flag0Value),
                                   static_cast<std::uint8_t>(flag1Value)};
    if (flag0Value >= 0) record.Properties.AddProperty(0, &values[0], 1);
    if (flag1Value >= 0) record.Properties.AddProperty(1, &values[1], 1);
    Add(m_repository->GetIssuePermissionTable(), record);
  };
  const std::uint32_t trunk = Stream("Trunk").ID;
  const std::uint32_t main = MainFolder().ID;
  const std::uint32_t other = Stream("Other").ID;
  permission(0, 0, {1}, -1, -1);
  permission(trunk, alice, {2, 3}, 0, 0);
  permission(trunk, 0, {9}, 1, 1);
  permission(main, kGroup1, {4, 5}, 0, 1);
  permission(main, kGroup2, {5, 6}, 1, 0);
  permission(other, kGroup1, {7}, 0, 1);
  permission(other, kGroup2, {}, 1, 1);

  struct TCase {
    const char* Stream;  // none: stream 0
    bool Result;
    std::vector<std::uint32_t> Types;
    bool Flag0;
    bool Flag1;
  };
  const TCase cases[] = {
      // The user's own record wins over the one for everyone.
      {"Trunk", true, {2, 3}, false, false},
      // Dev has no records: its parent, the folder Main, has the groups' (types united,
      // flag 0 OR-ed, flag 1 AND-ed into what was passed in).
      {"Main/Dev", true, {4, 5, 6}, true, false},
      // A group record without types ends the search with an empty list.
      {"Other", true, {}, true, true},
      // No stream up the tree has records: the repository's, for everyone.
      {"Spare", true, {1}, true, true},
      {nullptr, true, {1}, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Stream ? c.Stream : "0");
    types.RemoveAll();
    types.Add(99);
    flag0 = false;
    flag1 = true;
    EXPECT_EQ(m_view->GetPermittedIssueTypes(c.Stream ? Stream(c.Stream).ID : 0, types, flag0,
                                             flag1, nullptr),
              c.Result);
    EXPECT_EQ(std::vector<std::uint32_t>(types.begin(), types.end()), c.Types);
    EXPECT_EQ(flag0, c.Flag0);
    EXPECT_EQ(flag1, c.Flag1);
  }
  // A stream that is missing on the way up.
  EXPECT_FALSE(m_view->GetPermittedIssueTypes(99, types, flag0, flag1, nullptr));
}

TEST_P(ReposViewVisibilityTest, AnActionAcceptsChangesWhenItsEndStateDoes) {
  VDB::TIssueStateRecord accepting;
  accepting.Name = "Open";
  Add(m_application->GetIssueStateTable(), accepting, true);
  VDB::TIssueStateRecord closed;
  closed.Name = "Closed";
  closed.SetChangeAcceptState(false);
  Add(m_application->GetIssueStateTable(), closed, true);
  auto action = [this](std::uint32_t endState) {
    VDB::TIssueActionRecord record;
    record.Type = 1;
    record.Name = "act";
    record.EndState = endState;
    Add(m_application->GetIssueActionTable(), record, true);
    return record.ID;
  };
  const std::uint32_t open = action(accepting.ID);
  const std::uint32_t close = action(closed.ID);
  const std::uint32_t dangling = action(999);
  EXPECT_TRUE(m_view->IsChangeAcceptAction(1, open));
  EXPECT_FALSE(m_view->IsChangeAcceptAction(1, close));
  EXPECT_FALSE(m_view->IsChangeAcceptAction(1, dangling));
  EXPECT_FALSE(m_view->IsChangeAcceptAction(1, 999));
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReposViewVisibilityTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
