// The project item target's queries on a built repository with a small item tree, SQLite and
// native: the query kinds, the stream timeline with its merged changes and the items of each
// change, and the project item history target.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "repository/ProjectItemValues.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "serverobjects/streams/CStreamDataHistoryEnum.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Main holds the project; Release (the version's stream) branches from Main after m1, Feature
// and Rel1 (a release) branch from Release after r1; Side (no item) and Deep from Release and
// Side at the end.
const char* const kItemQueriesScript =
    "user alice\n"
    "user bob\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z m1\n  add a \"1\"\nend\n"
    "stream Release base Main\n"
    "change Release alice 2024-01-02T00:00:00Z r1\n  add b \"1\"\nend\n"
    "stream Feature base Release\n"
    "stream Rel1 base Release\n"
    "change Release alice 2024-01-03T00:00:00Z r2\n  edit b \"2\"\nend\n"
    "change Feature alice 2024-01-04T00:00:00Z f1\n  add c \"1\"\nend\n"
    "change Release alice 2024-01-05T00:00:00Z r3\n  edit b \"3\"\nend\n"
    "change Release alice 2024-01-06T00:00:00Z r4\n  edit b \"4\"\nend\n"
    "stream Side base Release\n"
    "stream Deep base Side\n";

class StreamDataQueriesTest : public BuiltRepositoryTest {
 protected:
  using Item = VDB::TStreamDataRecord;

  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kItemQueriesScript);
    m_alice = m_model.GetUsers().front().UserID;
    m_project = AddItem("Apollo", Item::kTypeProject, 0, Stream("Main").ID);
    m_version = AddItem("1.0", Item::kTypeVersion, m_project, Stream("Release").ID);
    m_feature = AddItem("Landing", Item::kTypeFeature, m_version, Stream("Feature").ID, m_alice);
    m_task = AddItem("fix", Item::kTypeTask, m_version, 0, m_alice);
    m_otherTask = AddItem("Fix", Item::kTypeTask, m_version, 0, m_alice);
    m_doneTask = AddItem("Done", Item::kTypeTask, m_feature, 0, 0, Item::kStateCompleted);
    m_release = AddItem("R1", Item::kTypeRelease, m_version, Stream("Rel1").ID);
    m_job = AddItem("Job", Item::kTypeFeature, m_version, Stream("Deep").ID);
  }

  std::uint32_t AddItem(const std::string& name, std::uint8_t type, std::uint32_t parent,
                        std::uint32_t stream, std::uint32_t owner = 0,
                        std::uint32_t state = Item::kStateOpen) {
    Item item;
    item.Name = name;
    item.Type = type;
    item.ParentID = parent;
    item.StreamID = stream;
    item.OwnerID = owner;
    item.State = state;
    if (parent != 0) {
      const Item& above = m_items.at(parent);
      item.ProjectID = above.Type == Item::kTypeProject ? above.ID : above.ProjectID;
      item.VersionID = above.Type == Item::kTypeVersion ? above.ID : above.VersionID;
    }
    Add(m_repository->GetStreamDataTable(), item);
    m_items[item.ID] = item;
    m_names[item.ID] = name;
    if (stream != 0) {
      VDB::TStreamXRefRecord link;
      link.StreamDataID = item.ID;
      link.StreamID = stream;
      Add(m_repository->GetStreamXRefTable(), link);
    }
    return item.ID;
  }
  // A history entry of the item; with a change description, the entry links that change.
  void AddHistory(std::uint32_t item, const std::string& change = {}) {
    const Item& record = m_items.at(item);
    VDB::TStreamDataHistoryRecord entry =
        change.empty()
            ? VRO::MakeStreamDataHistory(record, m_alice, Item())
            : VRO::MakeStreamDataChangesetHistory(Change(change).RefNo, Change(change).StreamID,
                                                  m_alice, VRO::kChangeChangeset, record);
    Add(m_repository->GetStreamDataHistoryTable(), entry);
  }

  // A target for a client of the version; the frame of its creation is checked and read past.
  CStreamDataEnum* NewTarget(std::uint16_t major = 2011, std::uint8_t minor = 1) {
    Request(7, HelloBody(major, minor, 0, VCM::TIdentity()));
    Output();
    auto* target = new CStreamDataEnum(m_connection.get(), *m_view);
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (!frames.empty()) {
      EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(target->GetTargetId()), {49}})));
    }
    m_recorder->Calls.clear();
    return target;
  }

  // Runs a query and answers its frames as lines: "Name" or "Name@change" for items (ChangeRef
  // by description), "change d" for changes, "merged d<p c" for merged changes (p the change it
  // went into, c the complete flag), "summary f", "notice <text>", then "end" or "failed".
  std::vector<std::string> Query(CStreamDataEnum& target, const VCM::CPropertyList& criteria,
                                 std::uint32_t level = 4) {
    VCM::CBuffer body;
    body.WritePropertyList(criteria);
    Request(EnumRequest::kQuery, BodyOf(body), target.GetTargetId());
    std::map<std::uint32_t, std::string> byId;
    std::map<std::uint32_t, std::string> byNumber;
    for (const VDB::TChangeRecord& change : m_model.GetChanges()) {
      byId[change.ID] = change.Description;
      byNumber[change.RefNo] = change.Description;
    }
    std::vector<std::string> lines;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      VCM::CBuffer message = frame.AsBuffer();
      switch (frame.Message) {
        case EnumMessage::kItem: {
          VRO::TStreamData item;
          item.Read(message, level);
          std::string line =
              item.Name.empty() ? "NONE:" + std::to_string(item.StreamID) : item.Name;
          if (item.ChangeRef != 0) line += "@" + byNumber[item.ChangeRef];
          lines.push_back(line);
          break;
        }
        case StreamDataMessage::kChange: {
          message.ReadUInt32();
          message.ReadString();
          message.ReadUInt32();
          lines.push_back("change " + byNumber[message.ReadUInt32()]);
          break;
        }
        case StreamDataMessage::kMergedChange: {
          const std::uint32_t id = message.ReadUInt32();
          const std::uint32_t parent = message.ReadUInt32();
          message.ReadUInt32();
          message.ReadString();
          const std::uint8_t complete = message.ReadUInt8();
          lines.push_back("merged " + byId[id] + "<" + (parent == 0 ? "0" : byId[parent]) + " " +
                          std::to_string(complete));
          break;
        }
        case StreamDataMessage::kMergeSummary:
          lines.push_back("summary " + std::to_string(message.ReadUInt8()));
          break;
        case StreamDataMessage::kFailureNotice:
          lines.push_back("notice " + message.ReadString());
          break;
        case EnumMessage::kComplete: lines.push_back("end"); break;
        case EnumMessage::kFailed: lines.push_back("failed"); break;
        default: lines.push_back("message " + std::to_string(frame.Message));
      }
    }
    return lines;
  }
  static VCM::CPropertyList Criteria(
      std::uint16_t kind,
      std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> values = {}) {
    VCM::CPropertyList criteria;
    criteria.SetUInt16(1, kind);
    // The item type (15) is the one 16-bit argument.
    for (const auto& [id, value] : values) {
      if (id == 15) {
        criteria.SetUInt16(id, static_cast<std::uint16_t>(value));
      } else {
        criteria.SetUInt32(id, value);
      }
    }
    return criteria;
  }
  std::vector<std::uint32_t> ReportedRows() const {
    return RowsOf(ReportedEvents());
  }

  std::uint32_t m_alice = 0;
  std::uint32_t m_project = 0;
  std::uint32_t m_version = 0;
  std::uint32_t m_feature = 0;
  std::uint32_t m_task = 0;
  std::uint32_t m_otherTask = 0;
  std::uint32_t m_doneTask = 0;
  std::uint32_t m_release = 0;
  std::uint32_t m_job = 0;
  std::map<std::uint32_t, Item> m_items;
  std::map<std::uint32_t, std::string> m_names;
};

// Items linked to changes, merges between the streams, and a pending merge into the feature's
// stream (its owner is the session's user).
class StreamDataTimelineTest : public StreamDataQueriesTest {
 protected:
  void SetUp() override {
    StreamDataQueriesTest::SetUp();
    SetPolicies({{VSM::Policy::kProjectsUser, true}});
    for (const char* change : {"r2", "r4", "r3"}) AddHistory(m_task, change);
    AddHistory(m_otherTask, "r4");
    AddHistory(m_feature, "r3");
    AddHistory(m_project, "r2");
    AddHistory(m_doneTask, "r1");
    AddXRef("r3", "f1", 1);
    AddXRef("f1", "m1", 1);
    AddXRef("f1", "Created stream Main", 0);
    VDB::TMergePathChangeRecord pending;
    pending.ChangeRef = Change("r2").RefNo;
    pending.SrcStreamID = Stream("Release").ID;
    pending.DstStreamID = Stream("Feature").ID;
    pending.State = VDB::kMergePathChangePending;
    Add(m_repository->GetMergePathChangeTable(), pending);
  }
};

TEST_P(StreamDataTimelineTest, QueryKindsOverTheItemTree) {
  const std::string notice = std::string("notice ") + CStreamDataEnum::kFailureNoticeText;
  constexpr std::uint32_t kTasks = VRO::kTypeBitTask;
  constexpr std::uint32_t kAllStates = 0x1FC0;
  constexpr std::uint32_t kOpen = VRO::kStatesOpen;
  const std::uint32_t version = m_version;
  struct TCase {
    TCase(const char* name, VCM::CPropertyList criteria, std::vector<std::string> lines,
          std::vector<std::uint32_t> events = {})
        : Name(name), Query(std::move(criteria)), Lines(std::move(lines)), Events(events) {}
    const char* Name;
    VCM::CPropertyList Query;
    std::vector<std::string> Lines;
    std::vector<std::uint32_t> Events;
  };
  const auto named = [](std::uint32_t parent, const char* name) {
    VCM::CPropertyList criteria = Criteria(9, {{12, parent}});
    criteria.SetString(14, name);
    return criteria;
  };
  const TCase cases[] = {
      {"items of a change", Criteria(2, {{13, Change("r4").RefNo}}), {"fix@r4", "Fix@r4", "end"}},
      // Tasks in any state are sent; versions and features are walked through.
      {"subtree, every state",
       Criteria(3, {{12, m_project},
                    {16, kTasks | kAllStates},
                    {17, VRO::kTypeBitVersion | VRO::kTypeBitFeature | kOpen}}),
       {"fix", "Fix", "Done", "end"}},
      {"subtree, open tasks",
       Criteria(3, {{12, m_project},
                    {16, kTasks | kOpen},
                    {17, VRO::kTypeBitVersion | VRO::kTypeBitFeature | kOpen}}),
       {"fix", "Fix", "end"}},
      {"subtree, own items",
       Criteria(3, {{12, version},
                    {16, kTasks | kAllStates | VRO::kFilterOwnItems},
                    {17, VRO::kTypeBitFeature | kOpen}}),
       {"fix", "Fix", "end"}},
      {"subtree of a missing item",
       Criteria(3, {{12, 999}, {16, kTasks | kAllStates}}),
       {"failed"},
       {VSM::Event::E0508}},
      {"pending merges", Criteria(4), {"Landing", "end"}},
      {"parents, nearest first",
       Criteria(5, {{12, m_doneTask}}),
       {"Landing", "1.0", "Apollo", "end"}},
      {"parents of a root item", Criteria(5, {{12, m_project}}), {"end"}},
      {"one item", Criteria(6, {{12, m_task}}), {"fix", "end"}},
      {"one item with its latest change", Criteria(6, {{12, m_task}, {16, 1}}), {"fix@r3", "end"}},
      {"items of a stream", Criteria(6, {{5, Stream("Rel1").ID}}), {"R1", "end"}},
      {"own tasks", Criteria(7, {{16, VRO::kFilterOwnItems}}), {"fix", "Fix", "end"}},
      {"children by name", named(version, "fix"), {"fix", "end"}},
      {"children by name, case counts", named(version, "FIX"), {"end"}},
      {"children without a name", Criteria(9, {{12, version}}), {"failed"}, {VSM::Event::E0609}},
      {"tasks of every owner",
       Criteria(10, {{15, 3}, {16, kTasks | kAllStates}}),
       {"Done", "fix", "Fix", "end"}},
      {"releases of an item", Criteria(11, {{12, m_doneTask}}), {"R1", "end"}},
      {"updated items", Criteria(12, {{12, 0}, {18, 0}}), {"fix", "Fix", "Landing", "Done", "end"}},
      {"updated items of another project", Criteria(12, {{12, 999}, {18, 0}}), {"end"}},
      {"updated items without a time", Criteria(12), {"failed"}, {VSM::Event::E0608}},
      // Feature's stream comes from Release (the version's item) and Main (the project's).
      {"creation history", Criteria(14, {{12, m_feature}}), {"1.0", "Apollo", "end"}},
      // Deep comes from Side, which has no item, then Release and Main.
      {"creation history with a placeholder",
       Criteria(14, {{12, m_job}}),
       {"NONE:" + std::to_string(Stream("Side").ID), "1.0", "Apollo", "end"}},
      {"kind 13", Criteria(13), {"failed"}},
      {"kind 15", Criteria(15), {"failed"}},
  };
  CStreamDataEnum* target = NewTarget();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    m_recorder->Calls.clear();
    EXPECT_EQ(Query(*target, c.Query), c.Lines);
    EXPECT_EQ(ReportedRows(), c.Events);
  }
}
// The changes of the version's stream, newest first: each with its merged changes (clients from
// 2010.1.4), the merge summary (from 2011.1) and its items; the release made from the stream
// before the change it branched at; nothing from the stream's own creation change on.
TEST_P(StreamDataTimelineTest, StreamTimelineByClientAndLimit) {
  const std::string notice = std::string("notice ") + CStreamDataEnum::kFailureNoticeText;
  struct TTimelineCase {
    std::uint16_t Major;
    std::uint8_t Minor;
    std::uint32_t Level;
    std::uint32_t Limit;
    std::vector<std::string> Lines;
  };
  const std::vector<std::string> all2011 = {"change r4",
                                            "summary 0",
                                            "fix@r4",
                                            "Fix@r4",
                                            "change r3",
                                            "merged f1<0 1",
                                            "merged Created stream Main<f1 1",
                                            "summary 1",
                                            "Landing@r3",
                                            "change r2",
                                            "summary 0",
                                            notice,
                                            "fix@r2",
                                            "R1",
                                            "change r1",
                                            "summary 0",
                                            "Done@r1",
                                            "end"};
  const TTimelineCase cases[] = {
      {2011, 1, 4, 0, all2011},
      {2010,
       2,
       4,
       0,
       {"change r4", "fix@r4", "Fix@r4", "change r3", "merged f1<0 1",
        "merged Created stream Main<f1 1", "Landing@r3", "change r2", notice, "fix@r2", "R1",
        "change r1", "Done@r1", "end"}},
      {2010,
       1,
       2,
       0,
       {"change r4", "fix@r4", "Fix@r4", "change r3", "Landing@r3", "change r2", notice, "fix@r2",
        "R1", "change r1", "Done@r1", "end"}},
      // The walk stops after the change during which the limit was passed.
      {2011, 1, 4, 2, {"change r4", "summary 0", "fix@r4", "Fix@r4", "R1", "end"}},
      {2011,
       1,
       4,
       3,
       {"change r4", "summary 0", "fix@r4", "Fix@r4", "change r3", "merged f1<0 1",
        "merged Created stream Main<f1 1", "summary 1", "Landing@r3", "R1", "end"}},
  };
  for (const TTimelineCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Major) + "." + std::to_string(c.Minor) + " limit " +
                 std::to_string(c.Limit));
    CStreamDataEnum* target = NewTarget(c.Major, c.Minor);
    EXPECT_EQ(Query(*target, Criteria(8, {{5, Stream("Release").ID}, {0, c.Limit}}), c.Level),
              c.Lines);
    EXPECT_TRUE(ReportedEvents().empty());
  }
  // The project item linked to r2 raised the notice once per target.
  CStreamDataEnum* target = NewTarget();
  EXPECT_EQ(Query(*target, Criteria(8, {{5, Stream("Release").ID}})), all2011);
  std::vector<std::string> again = all2011;
  again.erase(std::find(again.begin(), again.end(), notice));
  EXPECT_EQ(Query(*target, Criteria(8, {{5, Stream("Release").ID}})), again);
}

// A merge that brought in only part of a change's file changes marks its whole subtree
// incomplete; a change without cross-references sends no merged change.
TEST_P(StreamDataTimelineTest, IncompleteMergeMarksItsSubtree) {
  Remove(m_repository->GetChangeXRefTable(), [&] {
    VDB::TChangeXRefRecord key;
    key.ChangeID = Change("r3").ID;
    key.LinkChangeID = Change("f1").ID;
    return key;
  }());
  AddXRef("r3", "f1", 0);
  CStreamDataEnum* target = NewTarget();
  const std::vector<std::string> lines =
      Query(*target, Criteria(8, {{5, Stream("Release").ID}, {0, 3}}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "change r4", "summary 0", "fix@r4", "Fix@r4", "change r3", "merged f1<0 0",
                       "merged Created stream Main<f1 0", "summary 1", "Landing@r3", "R1", "end"}));
}

// Item replies carry no flag byte before 2010.2, the pending-merge flag from then on and the
// merge-source and merge-target flags from 2013.1.
TEST_P(StreamDataTimelineTest, ItemFlagBytesByClientVersion) {
  VDB::TMergePathRecord path;
  path.Name = "down";
  path.SrcStreamID = Stream("Release").ID;
  path.DstStreamID = Stream("Feature").ID;
  Add(m_repository->GetMergePathTable(), path);
  struct TFlagCase {
    std::uint16_t Major;
    std::uint8_t Minor;
    std::uint32_t Level;
    std::uint32_t Item;
    Bytes Flags;
  };
  const TFlagCase cases[] = {
      {2010, 1, 2, m_feature, {}},
      {2011, 1, 4, m_feature, {1}},
      {2013, 1, 4, m_feature, {1, 0, 1}},
      {2013, 1, 4, m_version, {0, 1, 0}},
  };
  for (const TFlagCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Major) + " " + std::to_string(c.Item));
    CStreamDataEnum* target = NewTarget(c.Major, c.Minor);
    VCM::CBuffer body;
    body.WritePropertyList(Criteria(6, {{12, c.Item}}));
    Request(EnumRequest::kQuery, BodyOf(body), target->GetTargetId());
    const auto frames = Output();
    ASSERT_EQ(frames.size(), 2u);
    VCM::CBuffer message = frames[0].AsBuffer();
    VRO::TStreamData item;
    item.Read(message, c.Level);
    const Bytes all = frames[0].Body();
    EXPECT_EQ(Bytes(all.begin() + (message.GetReadPosition() - 8), all.end()), c.Flags);
  }
}

TEST_P(StreamDataQueriesTest, WithoutTheProjectsPolicyEveryQueryFails) {
  // The policies that grant "Projects User" too are refused as well.
  SetPolicies({{VSM::Policy::kProjectsUser, false},
               {VSM::Policy::kProjectsAdministrator, false},
               {VSM::Policy::kTaskUser, false},
               {VSM::Policy::kTaskAdministrator, false}});
  CStreamDataEnum* target = NewTarget();
  const std::string notice = std::string("notice ") + CStreamDataEnum::kFailureNoticeText;
  EXPECT_EQ(Query(*target, Criteria(6, {{12, m_task}})),
            (std::vector<std::string>{"notice Failed to get all streams. Please consult the "
                                      "event log.",
                                      "failed"}));
  EXPECT_EQ(Query(*target, Criteria(5, {{12, m_task}})), (std::vector<std::string>{"failed"}));
  EXPECT_EQ(ReportedRows(), (std::vector<std::uint32_t>{VSM::Event::E0528, VSM::Event::E0528}));
}

// The item requests beyond the list protocol, through the target's own dispatch: lookups both
// ways, and the operations behind 5, 6, 8, 11 and 12.
TEST_P(StreamDataQueriesTest, ItemRequestsAnswerOnTheWire) {
  CStreamDataEnum* target = NewTarget();
  const std::uint32_t feature = Stream("Feature").ID;
  struct TCase {
    const char* Name;
    std::uint16_t Code;
    Bytes Body;
    Bytes Reply;
  };
  const TCase cases[] = {
      {"stream of an item that owns one", 9, U32(m_feature), U32(feature)},
      {"stream of an unknown item", 9, U32(9999), U32(0)},
      {"item of a stream", 10, U32(feature), U32(m_feature)},
      {"item of a stream without one", 10, U32(9999), U32(0)},
      {"data stream of an unknown item", 6, U32(9999), Cat({{1}, U32(0)})},
      {"link to an unknown change", 8, Cat({U32(m_task), U32(99999)}), Bytes{1}},
      {"source of an item with a stream", 11, U32(m_feature), Bytes{0}},
      {"move", 5, Cat({U32(m_task), U32(m_feature)}), Bytes{0}},
      {"consolidation of an unknown item", 12, U32(9999), Bytes{1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Request(c.Code, c.Body, target->GetTargetId());
    const auto replies = Output();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Body(), c.Reply);
  }
}

// Seven history entries, oldest first: the creation of Apollo, 1.0, Landing, fix and Fix, fix's
// link to r2, and the creation of a second project.
class StreamDataHistoryTest : public StreamDataQueriesTest {
 protected:
  void SetUp() override {
    StreamDataQueriesTest::SetUp();
    for (const std::uint32_t item : {m_project, m_version, m_feature, m_task, m_otherTask})
      AddHistory(item);
    AddHistory(m_task, "r2");
    m_gemini = AddItem("Gemini", Item::kTypeProject, 0, 0);
    AddHistory(m_gemini);
  }

  CStreamDataHistoryEnum* NewHistory() {
    Request(7, HelloBody(2011, 1, 0, VCM::TIdentity()));
    Output();
    auto* target = new CStreamDataHistoryEnum(m_connection.get(), *m_view);
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (!frames.empty()) {
      EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(target->GetTargetId()), {50}})));
    }
    return target;
  }
  // The entries a query sends as "item name" or "item name@change", then "end" or "failed".
  std::vector<std::string> History(CStreamDataHistoryEnum& target,
                                   const VCM::CPropertyList& criteria) {
    VCM::CBuffer body;
    body.WritePropertyList(criteria);
    Request(EnumRequest::kQuery, BodyOf(body), target.GetTargetId());
    std::vector<std::string> lines;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      if (frame.Message != EnumMessage::kItem) {
        lines.push_back(frame.Message == EnumMessage::kComplete ? "end" : "failed");
        continue;
      }
      VCM::CBuffer message = frame.AsBuffer();
      VRO::TStreamDataHistory entry;
      entry.Read(message, 4);
      EXPECT_EQ(message.GetReadPosition(), message.GetLength());
      std::string line = m_names[entry.ID];
      for (const VDB::TChangeRecord& change : m_model.GetChanges())
        if (entry.ChangeRef != 0 && change.RefNo == entry.ChangeRef)
          line += "@" + change.Description;
      lines.push_back(line);
    }
    return lines;
  }

  std::uint32_t m_gemini = 0;
};

TEST_P(StreamDataHistoryTest, KindsAndFilters) {
  CStreamDataHistoryEnum* target = NewHistory();
  using Lines = std::vector<std::string>;
  struct THistoryCase {
    const char* Name;
    VCM::CPropertyList Query;
    Lines Expected;
  };
  const THistoryCase cases[] = {
      {"newest first", Criteria(0),
       Lines{"Gemini", "fix@r2", "Fix", "fix", "Landing", "1.0", "Apollo", "end"}},
      // The project's own entry counts as the project's.
      {"of a project", Criteria(0, {{12, m_project}}),
       Lines{"fix@r2", "Fix", "fix", "Landing", "1.0", "Apollo", "end"}},
      {"of a version", Criteria(0, {{5, m_version}}),
       Lines{"fix@r2", "Fix", "fix", "Landing", "1.0", "end"}},
      {"of another project", Criteria(0, {{12, m_gemini}, {5, m_version}}), Lines{"end"}},
      {"of one item, oldest first", Criteria(6, {{12, m_task}}), Lines{"fix", "fix@r2", "end"}},
      {"of an item without entries", Criteria(6, {{12, m_release}}), Lines{"end"}},
      {"kind 3", Criteria(3, {{12, m_task}}), Lines{"failed"}},
  };
  for (const THistoryCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(History(*target, c.Query), c.Expected);
  }
  EXPECT_TRUE(ReportedEvents().empty());

  // Entries are changed only through the items: the record requests answer 1.
  Bytes id;
  AppendU32(id, 1);
  Request(EnumRequest::kDelete, id, target->GetTargetId());
  const auto replies = Output();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Body(), Bytes{1});

  // The failure notice goes out once per target.
  target->SendFailureNotice();
  target->SendFailureNotice();
  const auto notices = Output();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Message, 200);
  EXPECT_EQ(notices[0].AsBuffer().ReadString(),
            "Failed to get all stream history. Please consult the event log.");
}

// The recent history stops at the hundredth entry sent.
TEST_P(StreamDataHistoryTest, RecentHistoryStopsAtOneHundred) {
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator history(m_repository->GetStreamDataHistoryTable(), 0, &transaction);
    for (std::uint32_t i = 0; i < CStreamDataHistoryEnum::kRecentLimit; ++i) {
      VDB::TStreamDataHistoryRecord entry =
          VRO::MakeStreamDataHistory(m_items.at(i % 2 == 0 ? m_task : m_gemini), m_alice, Item());
      history.Add(entry);
    }
    history.Close();
    transaction.Commit();
  }
  CStreamDataHistoryEnum* target = NewHistory();
  std::vector<std::string> lines = History(*target, Criteria(0));
  ASSERT_EQ(lines.size(), CStreamDataHistoryEnum::kRecentLimit + 1);
  EXPECT_EQ(lines[0], "Gemini");
  EXPECT_EQ(lines[1], "fix");
  EXPECT_EQ(lines.back(), "end");
  // Only the added entries of the project's task are the project's: 50 of them, then the 7
  // older ones without Gemini's.
  lines = History(*target, Criteria(0, {{12, m_project}}));
  EXPECT_EQ(lines.size(), 50u + 6u + 1u);
}

}  // namespace

KORVAN_BUILT_REPOSITORY_BACK_ENDS(StreamDataHistoryTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(StreamDataQueriesTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(StreamDataTimelineTest);

}  // namespace KORVAN::VSO::Test
