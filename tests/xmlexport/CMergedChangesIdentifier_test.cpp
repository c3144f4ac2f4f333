// Merged-change identification on a built repository, with cross-references, issue links and
// damage added record by record.

#include "xmlexport/CMergedChangesIdentifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serverobjects/BuiltRepositoryTest.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Trunk: m1, m2; Dev branches from Trunk at m2 and gets d1, d2; then Trunk gets m3, m4; Fix
// branches from Dev at d2 and gets f1, f2; x and y are changes of the unrelated stream Other.
// Each stream also has its creation change ("Created stream NAME").
const char* const kMergedChangesHistory =
    "user alice\n"
    "stream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z m1\n  add a \"1\"\nend\n"
    "change Trunk alice 2024-01-02T00:00:00Z m2\n  add b \"1\"\nend\n"
    "stream Dev base Trunk\n"
    "change Dev alice 2024-01-03T00:00:00Z d1\n  add d \"1\"\nend\n"
    "change Dev alice 2024-01-04T00:00:00Z d2\n  add e \"1\"\nend\n"
    "change Trunk alice 2024-01-05T00:00:00Z m3\n  add c \"1\"\nend\n"
    "change Trunk alice 2024-01-06T00:00:00Z m4\n  add f \"1\"\nend\n"
    "stream Fix base Dev\n"
    "change Fix alice 2024-01-07T00:00:00Z f1\n  add g \"1\"\nend\n"
    "change Fix alice 2024-01-08T00:00:00Z f2\n  add h \"1\"\nend\n"
    "stream Other\n"
    "change Other alice 2024-01-09T00:00:00Z x\n  add x \"1\"\nend\n"
    "change Other alice 2024-01-10T00:00:00Z y\n  add y \"1\"\nend\n";

using TXRef = std::pair<const char*, const char*>;  // merging change, merged change

class MergedChangesIdentifierTest : public BuiltRepositoryTest {
 protected:
  void RemoveXRef(const std::string& merging, const std::string& merged) {
    VDB::TChangeXRefRecord key;
    key.ChangeID = Change(merging).ID;
    key.LinkChangeID = Change(merged).ID;
    Remove(m_repository->GetChangeXRefTable(), key);
  }

  std::uint32_t StreamId(const std::string& name) const {
    return name == "Missing" ? 999 : Stream(name).ID;
  }
  std::vector<std::uint32_t> RefNos(const std::vector<std::string>& changes) const {
    std::vector<std::uint32_t> numbers;
    for (const std::string& change : changes) numbers.push_back(Change(change).RefNo);
    return numbers;
  }
  std::vector<std::uint32_t> StreamIds(const std::vector<std::string>& streams) const {
    std::vector<std::uint32_t> ids;
    for (const std::string& stream : streams) ids.push_back(StreamId(stream));
    return ids;
  }
  static std::vector<std::uint32_t> Values(const CArray<std::uint32_t>& array) {
    return std::vector<std::uint32_t>(array.begin(), array.end());
  }

  CMergedChangesIdentifier MakeIdentifier() {
    return CMergedChangesIdentifier(m_repository->GetStreamTable(), m_repository->GetChangeTable(),
                                    m_repository->GetChangeXRefTable(),
                                    m_repository->GetIssueXRefTable());
  }

  void AddIssueLink(std::uint32_t issueId, const std::string& change) {
    VDB::TIssueXRefRecord link;
    link.IssueID = issueId;
    link.ChangeID = Change(change).ID;
    Add(m_repository->GetIssueXRefTable(), link);
  }

  // Stores property 3 with the value; without a value removes it.
  void SetExcluded(const std::string& description, std::optional<std::uint8_t> value) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator changes(m_repository->GetChangeTable(), 0, &transaction);
    VDB::TChangeRecord change;
    change.ID = Change(description).ID;
    ASSERT_TRUE(changes.GetEqual(change, true));
    change.Props.RemoveProperty(CMergedChangesIdentifier::kChangePropExcluded);
    if (value) change.Props.AppendItem(CMergedChangesIdentifier::kChangePropExcluded, &*value, 1);
    changes.Update(change);
    changes.Close();
    transaction.Commit();
  }
};

struct TScenario {
  const char* Name;
  const char* First;
  const char* Second;
  std::vector<TXRef> XRefs;
  std::vector<std::string> Excluded;  // changes given property 3 = 1
  std::vector<std::string> Changes;   // expected, in order
  std::vector<std::string> Streams;   // expected, in order
};

TEST_P(MergedChangesIdentifierTest, ScenarioTable) {
  const TScenario scenarios[] = {
      // A child against its parent: the parent's changes the child sees are trimmed away.
      {"child of first", "Trunk", "Dev", {}, {}, {"Created stream Dev", "d1", "d2"}, {"Dev"}},
      // A parent against its child: the parent's changes after the branch point.
      {"parent of first", "Dev", "Trunk", {}, {}, {"m3", "m4"}, {"Trunk"}},
      {"grandparent of first", "Fix", "Trunk", {}, {}, {"m3", "m4"}, {"Trunk"}},
      // Ranges are walked from the common ancestor down; each stream listed once.
      {"grandchild of first",
       "Trunk",
       "Fix",
       {},
       {},
       {"Created stream Dev", "d1", "d2", "Created stream Fix", "f1", "f2"},
       {"Dev", "Fix"}},
      {"no common stream", "Trunk", "Other", {}, {}, {"Created stream Other", "x", "y"}, {"Other"}},
      {"unknown second stream", "Trunk", "Missing", {}, {}, {}, {}},
      // d1 was merged by m3, which Trunk sees; d2 merged m4, which Trunk sees.
      {"merged by or merging a visible change",
       "Trunk",
       "Dev",
       {{"m3", "d1"}, {"d2", "m4"}},
       {},
       {"Created stream Dev"},
       {"Dev"}},
      // d1 <- f1 -> m4 (backward, then forward); d2 -> x <- m3 (forward, then backward).
      {"chains in mixed directions",
       "Trunk",
       "Dev",
       {{"f1", "d1"}, {"f1", "m4"}, {"d2", "x"}, {"m3", "x"}},
       {},
       {"Created stream Dev"},
       {"Dev"}},
      // A chain that reaches no visible change hides nothing, and a cycle ends.
      {"cycle of cross-references",
       "Trunk",
       "Dev",
       {{"d1", "x"}, {"x", "d1"}, {"x", "y"}},
       {},
       {"Created stream Dev", "d1", "d2"},
       {"Dev"}},
      {"excluded changes", "Trunk", "Dev", {}, {"d1", "d2"}, {"Created stream Dev"}, {"Dev"}},
  };
  Build(kMergedChangesHistory);
  for (const TScenario& s : scenarios) {
    SCOPED_TRACE(s.Name);
    for (const auto& [merging, merged] : s.XRefs) AddXRef(merging, merged, 1);
    for (const std::string& change : s.Excluded) SetExcluded(change, 1);
    CMergedChangesIdentifier identifier = MakeIdentifier();
    identifier.Identify(StreamId(s.First), StreamId(s.Second), false);
    EXPECT_EQ(Values(identifier.GetChangeNumbers()), RefNos(s.Changes));
    EXPECT_EQ(Values(identifier.GetStreamIDs()), StreamIds(s.Streams));
    EXPECT_TRUE(identifier.GetIssueIDs().IsEmpty());
    // The next case starts from the built history.
    for (const auto& [merging, merged] : s.XRefs) RemoveXRef(merging, merged);
    for (const std::string& change : s.Excluded) SetExcluded(change, std::nullopt);
  }
}

// Property 3 decides by its value: a zero byte lists the change.
TEST_P(MergedChangesIdentifierTest, ExclusionNeedsANonZeroValue) {
  Build(kMergedChangesHistory);
  SetExcluded("d1", 0);
  CMergedChangesIdentifier identifier = MakeIdentifier();
  identifier.Identify(StreamId("Trunk"), StreamId("Dev"), false);
  EXPECT_EQ(Values(identifier.GetChangeNumbers()), RefNos({"Created stream Dev", "d1", "d2"}));
}

// The issues of each candidate and of the changes reachable from it in one direction, each
// issue once, in the order first seen.
TEST_P(MergedChangesIdentifierTest, CollectsIssuesAlongCrossReferences) {
  Build(kMergedChangesHistory);
  AddXRef("f1", "d1", 1);  // backward from d1
  AddXRef("d2", "x", 1);   // forward from d2
  AddXRef("x", "y", 1);    // forward from x
  AddXRef("f2", "x", 1);   // backward from x: not followed from d2
  AddIssueLink(101, "d1");
  AddIssueLink(104, "f1");
  AddIssueLink(102, "d2");
  AddIssueLink(101, "d2");
  AddIssueLink(103, "x");
  AddIssueLink(105, "y");
  AddIssueLink(106, "f2");
  CMergedChangesIdentifier identifier = MakeIdentifier();
  identifier.Identify(StreamId("Trunk"), StreamId("Dev"), true);
  EXPECT_EQ(Values(identifier.GetChangeNumbers()), RefNos({"Created stream Dev", "d1", "d2"}));
  EXPECT_EQ(Values(identifier.GetIssueIDs()),
            (std::vector<std::uint32_t>{101, 104, 102, 103, 105}));
}

// Damaged data may link changes in a cycle: collecting their issues ends.
TEST_P(MergedChangesIdentifierTest, IssueCollectionEndsOnACycle) {
  Build(kMergedChangesHistory);
  AddXRef("d1", "x", 1);
  AddXRef("x", "d1", 1);
  AddXRef("y", "x", 1);
  AddXRef("x", "y", 1);
  AddIssueLink(7, "x");
  AddIssueLink(8, "y");
  CMergedChangesIdentifier identifier = MakeIdentifier();
  identifier.Identify(StreamId("Trunk"), StreamId("Dev"), true);
  EXPECT_EQ(Values(identifier.GetChangeNumbers()), RefNos({"Created stream Dev", "d1", "d2"}));
  EXPECT_EQ(Values(identifier.GetIssueIDs()), (std::vector<std::uint32_t>{7, 8}));
}

// Two streams that name each other as base (a damaged table): the walk up ends.
TEST_P(MergedChangesIdentifierTest, ABaseStreamLoopEndsTheRanges) {
  Build(kMergedChangesHistory);
  VDB::TStreamRecord trunk = Stream("Trunk");
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator streams(m_repository->GetStreamTable(), 0, &transaction);
    ASSERT_TRUE(streams.GetEqual(trunk, true));
    trunk.BaseStreams.Add(Stream("Dev").ID);
    streams.Update(trunk);
    streams.Close();
    transaction.Commit();
  }
  CMergedChangesIdentifier identifier = MakeIdentifier();
  CArray<TStreamRange> ranges;
  identifier.StreamRanges(StreamId("Dev"), ranges);
  const std::vector<TStreamRange> expected = {
      {StreamId("Dev"), Stream("Dev").BaseChangeRefNo, Stream("Dev").LastChangeRefNo},
      {StreamId("Trunk"), 0, Stream("Dev").BaseChangeRefNo},
  };
  EXPECT_EQ(std::vector<TStreamRange>(ranges.begin(), ranges.end()), expected);
}

TEST(MergedChangesIdentifierRanges, TrimStopsAtTheFirstCommonStream) {
  struct TCase {
    const char* Name;
    std::vector<TStreamRange> Second, First, TrimmedSecond, TrimmedFirst;
  };
  const TCase cases[] = {
      {"common third",
       {{3, 20, 30}, {2, 10, 20}, {1, 0, 10}, {9, 0, 5}},
       {{4, 15, 40}, {1, 0, 15}, {9, 0, 9}},
       {{3, 20, 30}, {2, 10, 20}, {1, 11, 10}},
       {{4, 15, 40}, {1, 0, 15}}},
      {"first end earlier",
       {{1, 0, 50}},
       {{2, 7, 9}, {1, 0, 7}},
       {{1, 8, 50}},
       {{2, 7, 9}, {1, 0, 7}}},
      {"nothing shared", {{1, 0, 5}}, {{2, 0, 5}}, {{1, 0, 5}}, {{2, 0, 5}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CArray<TStreamRange> second;
    CArray<TStreamRange> first;
    for (const TStreamRange& r : c.Second) second.Add(r);
    for (const TStreamRange& r : c.First) first.Add(r);
    CMergedChangesIdentifier::TrimRanges(second, first);
    EXPECT_EQ(std::vector<TStreamRange>(second.begin(), second.end()), c.TrimmedSecond);
    EXPECT_EQ(std::vector<TStreamRange>(first.begin(), first.end()), c.TrimmedFirst);
  }
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(MergedChangesIdentifierTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
