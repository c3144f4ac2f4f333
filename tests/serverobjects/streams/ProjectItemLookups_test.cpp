// The lookups between project items and streams, over items written into a built repository
// (SQLite and native).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/streams/ProjectItemLookups.h"
#include "serverobjects/view/CSight.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO::Test {
namespace {

using Item = VDB::TStreamDataRecord;

struct TItemSpec {
  const char* Name;
  std::uint8_t Type;
  const char* Parent;      // nullptr: top level
  const char* CreateFrom;  // nullptr: none
  std::uint32_t StreamID;
  bool CreateNewStream;
  std::uint32_t State;
  std::uint8_t Priority;
};

// P
// ├─ V1 (no stream)
// │  ├─ F (stream 12) ── T1, T4 (made from F, moved under V7)
// │  ├─ T2
// │  └─ FC (stream 13, completed) ── T3
// ├─ V7 (stream 7)
// │  ├─ VN (no stream, to get one)
// │  └─ F2 (stream 14)
// └─ D (a Folder item, linked to stream folders)
// The items of the primary-item cases hang under P too; streamxref links them (see kLinks).
const std::vector<TItemSpec> kItems = {
    {"P", Item::kTypeProject, nullptr, nullptr, 0, false, Item::kStateOpen, 3},
    {"V1", Item::kTypeVersion, "P", nullptr, 0, false, Item::kStateOpen, 3},
    {"F", Item::kTypeFeature, "V1", nullptr, 12, false, Item::kStateOpen, 3},
    {"T1", Item::kTypeTask, "F", nullptr, 0, false, Item::kStateOpen, 3},
    {"T2", Item::kTypeTask, "V1", nullptr, 0, false, Item::kStateOpen, 3},
    {"FC", Item::kTypeFeature, "V1", nullptr, 13, false, Item::kStateCompleted, 3},
    {"T3", Item::kTypeTask, "FC", nullptr, 0, false, Item::kStateOpen, 3},
    {"V7", Item::kTypeVersion, "P", nullptr, 7, false, Item::kStateOpen, 3},
    {"VN", Item::kTypeVersion, "V7", nullptr, 0, true, Item::kStateOpen, 3},
    {"F2", Item::kTypeFeature, "V7", nullptr, 14, false, Item::kStateOpen, 3},
    {"T4", Item::kTypeTask, "V7", "F", 0, false, Item::kStateOpen, 3},
    {"D", Item::kTypeFolder, "P", nullptr, 0, false, Item::kStateOpen, 3},
    // primary-item cases
    {"ver", Item::kTypeVersion, "P", nullptr, 20, false, Item::kStateOpen, 3},
    {"feat2", Item::kTypeFeature, "P", nullptr, 0, false, Item::kStateOpen, 2},
    {"feat1", Item::kTypeFeature, "P", nullptr, 0, false, Item::kStateOpen, 1},
    {"f21b", Item::kTypeFeature, "P", nullptr, 0, false, Item::kStateOpen, 2},
    {"f21a", Item::kTypeFeature, "P", nullptr, 0, false, Item::kStateOpen, 1},
    {"low", Item::kTypeFeature, "P", nullptr, 0, false, Item::kStateOpen, 2},
    {"high", Item::kTypeFeature, "P", nullptr, 0, false, Item::kStateOpen, 2},
    {"done", Item::kTypeFeature, "P", nullptr, 0, false, Item::kStateCompleted, 1},
    {"task", Item::kTypeTask, "P", nullptr, 0, false, Item::kStateOpen, 3},
    {"closed", Item::kTypeRelease, "P", nullptr, 0, false, Item::kStateClosed, 1},
};

// Stream, linked item (an item is linked to one stream at most; "gone1" and "gone2" are item
// ids no record has).
const std::vector<std::pair<std::uint32_t, const char*>> kLinks = {
    {20, "feat2"}, {20, "ver"},  {20, "feat1"}, {21, "f21b"},  {21, "f21a"},   {22, "high"},
    {22, "low"},   {23, "done"}, {23, "task"},  {23, "gone1"}, {24, "closed"}, {24, "gone2"},
};

class ProjectItemLookupsTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build("user alice\nstream Main\n");
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator items(m_repository->GetStreamDataTable(), 0, &transaction);
    for (const TItemSpec& spec : kItems) {
      Item record;
      record.Name = spec.Name;
      record.Type = spec.Type;
      record.ParentID = spec.Parent ? m_ids.at(spec.Parent) : 0;
      record.CreateFromID = spec.CreateFrom ? m_ids.at(spec.CreateFrom) : 0;
      record.StreamID = spec.StreamID;
      record.CreateNewStream = spec.CreateNewStream ? 1 : 0;
      record.State = spec.State;
      record.Priority = spec.Priority;
      items.Add(record);
      ASSERT_NE(record.ID, 0U);
      m_ids[spec.Name] = record.ID;
    }
    m_ids["gone1"] = 9998;
    m_ids["gone2"] = 9999;
    VDB::CIterator links(m_repository->GetStreamXRefTable(), 0, &transaction);
    for (const auto& [stream, name] : kLinks) {
      VDB::TStreamXRefRecord link;
      link.StreamID = stream;
      link.StreamDataID = m_ids.at(name);
      links.Add(link);
    }
    items.Close();
    links.Close();
    transaction.Commit();
    m_items.Open(m_repository->GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
    m_links.Open(m_repository->GetStreamXRefTable(),
                 VDB::CStreamXRefTable::kIndexStreamIDStreamDataID);
  }
  void TearDown() override {
    m_items.Close();
    m_links.Close();
    BuiltRepositoryTest::TearDown();
  }

  VRO::TStreamData Value(const std::string& name) {
    Item record(m_ids.at(name));
    EXPECT_TRUE(m_items.GetEqual(record)) << name;
    return VRO::TStreamData(record);
  }

  std::map<std::string, std::uint32_t> m_ids;
  VDB::CIterator m_items;
  VDB::CIterator m_links;
};

TEST_P(ProjectItemLookupsTest, ItemStream) {
  const std::vector<std::pair<const char*, std::uint32_t>> cases = {
      {"T1", 12},  // a Task under a Feature that owns stream 12
      {"T2", 0},   // a Task under a Version without stream whose project has none
      {"F", 12},  {"V7", 7}, {"VN", 0},  // to get a stream, so it does not inherit its parent's
      {"T4", 12},                        // the item it was made from counts before its parent
      {"P", 0},                          // linked to stream folders
      {"D", 0},
  };
  for (const auto& [name, stream] : cases)
    EXPECT_EQ(GetItemStream(Value(name), m_items), stream) << name;
}

TEST_P(ProjectItemLookupsTest, ChangeStream) {
  struct TCase {
    const char* Name;
    std::uint32_t Stream;
    std::uint32_t Bits;  // the bits collected from 0x1
  };
  const std::vector<TCase> cases = {
      // the Task's own chain; P and V1 are open, F in progress
      {"T1", 12,
       0x1 | Value("F").GetStateFlag() | Value("V1").GetStateFlag() | Value("P").GetStateFlag()},
      {"T3", 13,
       0x1 | VRO::kStateCompleted | Value("V1").GetStateFlag() | Value("P").GetStateFlag()},
      {"T2", 0, 0x1 | Value("V1").GetStateFlag() | Value("P").GetStateFlag()},
      // a Feature's changeset goes to its parent's stream, not to its own
      {"F2", 7, 0x1 | Value("P").GetStateFlag()},
      // other types take no changesets; the bits stay
      {"V7", 0, 0x1},
      {"P", 0, 0x1},
  };
  for (const TCase& c : cases) {
    std::uint32_t bits = 0x1;
    EXPECT_EQ(GetChangeStreamOfItem(Value(c.Name), m_items, bits), c.Stream) << c.Name;
    EXPECT_EQ(bits, c.Bits) << c.Name;
  }
  std::uint32_t bits = 0;
  GetChangeStreamOfItem(Value("T3"), m_items, bits);
  EXPECT_NE(bits & VRO::kStatesFinished, 0U);
  bits = 0;
  GetChangeStreamOfItem(Value("T1"), m_items, bits);
  EXPECT_EQ(bits & VRO::kStatesFinished, 0U);
}

TEST_P(ProjectItemLookupsTest, PrimaryItemOfStream) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {20, "ver"},   // a Version before Features, whatever their Priority
      {21, "f21a"},  // among Features the lower Priority
      {22, "low"},   // equal Priorities: the lower ID
      {23, "task"},  // a completed item and a missing one are no candidates
      {99, ""},      // no link
  };
  for (const auto& [stream, name] : cases) {
    VRO::TStreamData out;
    out.ID = 77;
    out.Name = "stale";
    FindPrimaryItemOfStream(out, stream, m_items, m_links);
    EXPECT_EQ(out.Name, name) << stream;
    EXPECT_EQ(out.ID, name.empty() ? 0U : m_ids.at(name)) << stream;
  }
  VRO::TStreamData out;
  FindPrimaryItemOfStream(out, 24, m_items, m_links);  // only a closed item and a missing one
  EXPECT_EQ(out.ID, 0U);
  EXPECT_EQ(out.Type, Item::kTypeNone);
}

TEST_P(ProjectItemLookupsTest, ItemPath) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"T1", "P/V1/F/T1"},
      {"P", "P"},
      {"VN", "P/V7/VN"},
  };
  CSight sight(*m_view);
  for (const auto& [name, path] : cases) EXPECT_EQ(GetItemPath(Value(name), m_items, sight), path);
  // A parent that is gone ends the path there.
  VRO::TStreamData orphan = Value("T1");
  orphan.ParentID = 9999;
  EXPECT_EQ(GetItemPath(orphan, m_items, sight), "T1");
}

// A damaged chain that leads back to an item already passed ends the walks there.
TEST_P(ProjectItemLookupsTest, ChainBackToItself) {
  VRO::TStreamData loop = Value("P");
  loop.ParentID = loop.ID;
  CSight sight(*m_view);
  EXPECT_EQ(GetItemPath(loop, m_items, sight), "P");
  VRO::TStreamData task = Value("T2");
  task.CreateFromID = task.ID;
  EXPECT_EQ(GetItemStream(task, m_items), 0U);
  std::uint32_t bits = 0;
  EXPECT_EQ(GetChangeStreamOfItem(task, m_items, bits), 0U);
  EXPECT_EQ(bits, 0U);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ProjectItemLookupsTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
