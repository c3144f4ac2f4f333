// Project item queries on built repositories, SQLite and native: the statistics rows of a
// project and of one version, the task plug-in cross references, and the repository view's
// requests for the merge descendants of a change and for a project item by path.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "repository/ProjectItemValues.h"
#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/lists/CTaskPluginXRefEnum.h"
#include "serverobjects/streams/CStreamDataStatsEnum.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VSO::Test {
namespace {

const char* const kProjectQueriesScript =
    "user alice\n"
    "stream Main\n"
    "stream Release base Main\n"
    "change Main alice 2024-01-01T00:00:00Z q1\n  add a \"a\"\nend\n";

// Counter k (1 to 24) of a statistics row holds bit k-1, so that every sum shows which
// counters went into it.
constexpr std::uint32_t StatBit(int counter) { return 1u << (counter - 1); }
// Counters by name, in the row's order.
enum EStatCounter : int {
  kStatOpenF = 1,
  kStatAssignedF,
  kStatRejectedF,
  kStatCompletedF,
  kStatClosedF,
  kStatMovedOutF,
  kStatOpenFHere,
  kStatAssignedFHere,
  kStatRejectedFHere,
  kStatCompletedFHere,
  kStatClosedFHere,
  kStatMovedOutFHere,
  kStatOpenT,
  kStatAssignedT,
  kStatRejectedT,
  kStatCompletedT,
  kStatClosedT,
  kStatMovedOutT,
  kStatOpenTHere,
  kStatAssignedTHere,
  kStatRejectedTHere,
  kStatCompletedTHere,
  kStatClosedTHere,
  kStatMovedOutTHere,
};

class StreamDataStatsTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kProjectQueriesScript);
    // A project on Main with a version on Release, and a feature (no stream) below it.
    VDB::TStreamDataRecord project;
    project.Name = "Apollo";
    project.Type = VDB::TStreamDataRecord::kTypeProject;
    project.StreamID = Stream("Main").ID;
    m_project = AddItem(project);
    VDB::TStreamDataRecord version;
    version.Name = "1.0";
    version.Type = VDB::TStreamDataRecord::kTypeVersion;
    version.StreamID = Stream("Release").ID;
    version.ParentID = version.ProjectID = m_project;
    version.SetTimeProp2(wxDateTime(static_cast<time_t>(1700000000)));
    m_version = AddItem(version);
    VDB::TStreamDataRecord feature;
    feature.Name = "Landing";
    feature.Type = VDB::TStreamDataRecord::kTypeFeature;
    feature.ParentID = m_version;
    feature.ProjectID = m_project;
    m_feature = AddItem(feature);
  }

  std::uint32_t AddItem(VDB::TStreamDataRecord item) {
    Add(m_repository->GetStreamDataTable(), item);
    return item.ID;
  }
  // A statistics row of the item and day; counter k holds `scale` times bit k-1.
  void AddRow(std::uint32_t item, const std::string& date, std::uint32_t scale) {
    VDB::TStreamDataStatsRecord row;
    row.ProjectOrVersionID = item;
    row.Date = date;
    for (int k = 1; k <= VDB::TStreamDataStatsRecord::kCounterCount; ++k)
      *row.Counter(static_cast<std::uint32_t>(k)) = scale * StatBit(k);
    Add(m_repository->GetStreamDataStatsTable(), row);
  }

  CStreamDataStatsEnum* NewStats() {
    Output();
    auto* stats = new CStreamDataStatsEnum(m_connection.get(), *m_view);
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (!frames.empty()) {
      EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(stats->GetTargetId()), {53}})));
    }
    return stats;
  }
  std::vector<VRO::TStreamDataStats> Rows() {
    std::vector<VRO::TStreamDataStats> rows;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      EXPECT_EQ(frame.Message, EnumMessage::kItem);
      VCM::CBuffer body = frame.AsBuffer();
      VRO::TStreamDataStats row;
      row.Read(body);
      EXPECT_EQ(body.GetReadPosition(), body.GetLength());
      rows.push_back(row);
    }
    return rows;
  }
  static std::string Day(const wxDateTime& date) {
    return date.IsValid()
               ? std::string(date.Format("%Y-%m-%d %H:%M:%S", wxDateTime::UTC).utf8_str())
               : "none";
  }

  // The ten sums of a row whose counters are `scale` times their bits; the fifth (of a row of
  // scale 1) as given.
  static std::array<std::uint32_t, 10> Sums(std::uint32_t scale, std::uint32_t fifth) {
    const std::uint32_t finished = StatBit(kStatCompletedF) + StatBit(kStatClosedF) +
                                   StatBit(kStatCompletedT) + StatBit(kStatClosedT);
    const std::uint32_t outstanding = StatBit(kStatOpenF) + StatBit(kStatAssignedF) +
                                      StatBit(kStatOpenT) + StatBit(kStatAssignedT);
    std::array<std::uint32_t, 10> sums = {
        finished,
        StatBit(kStatCompletedFHere) + StatBit(kStatClosedFHere) + StatBit(kStatCompletedTHere) +
            StatBit(kStatClosedTHere),
        StatBit(kStatOpenFHere) + StatBit(kStatAssignedFHere) + StatBit(kStatOpenTHere) +
            StatBit(kStatAssignedTHere),
        outstanding,
        fifth,
        StatBit(kStatOpenF) + StatBit(kStatOpenFHere) + StatBit(kStatOpenT) +
            StatBit(kStatOpenTHere),
        StatBit(kStatAssignedF) + StatBit(kStatAssignedFHere) + StatBit(kStatAssignedT) +
            StatBit(kStatAssignedTHere),
        StatBit(kStatRejectedF) + StatBit(kStatRejectedFHere) + StatBit(kStatRejectedT) +
            StatBit(kStatRejectedTHere),
        StatBit(kStatCompletedF) + StatBit(kStatCompletedFHere) + StatBit(kStatCompletedT) +
            StatBit(kStatCompletedTHere),
        StatBit(kStatClosedF) + StatBit(kStatClosedFHere) + StatBit(kStatClosedT) +
            StatBit(kStatClosedTHere),
    };
    for (std::uint32_t& sum : sums) sum *= scale;
    return sums;
  }
  static std::uint32_t MovedOut() { return StatBit(kStatMovedOutF) + StatBit(kStatMovedOutT); }
  static std::uint32_t FinishedAndOutstanding() {
    return StatBit(kStatCompletedF) + StatBit(kStatClosedF) + StatBit(kStatCompletedT) +
           StatBit(kStatClosedT) + StatBit(kStatOpenF) + StatBit(kStatAssignedF) +
           StatBit(kStatOpenT) + StatBit(kStatAssignedT);
  }

  std::uint32_t m_project = 0;
  std::uint32_t m_version = 0;
  std::uint32_t m_feature = 0;
};

TEST_P(StreamDataStatsTest, ChildRowsCarryTheTenSums) {
  // Nothing counted yet: no row, and success.
  CStreamDataStatsEnum* stats = NewStats();
  EXPECT_EQ(stats->SendChildStats(m_project, {}), EnumStatus::kDone);
  EXPECT_TRUE(Output().empty());

  AddRow(m_project, "2024-03-01", 1);
  AddRow(m_version, "2024-03-01", 3);
  AddRow(m_version, "2024-03-02", 2);
  AddRow(m_feature, "2024-03-02", 5);
  EXPECT_EQ(stats->SendChildStats(m_project, {}), EnumStatus::kDone);
  const auto rows = Rows();
  // The project, then its version with its latest row; every row with all ten sums.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, m_project);
  EXPECT_EQ(rows[0].Type, VDB::TStreamDataRecord::kTypeProject);
  EXPECT_EQ(rows[0].Name, "Apollo");
  EXPECT_EQ(Day(rows[0].Date), "2024-03-01 00:00:00");
  EXPECT_EQ(Day(rows[0].ItemDate), "none");
  EXPECT_EQ(rows[0].Counters, Sums(1, MovedOut()));
  EXPECT_EQ(rows[1].ID, m_version);
  EXPECT_EQ(rows[1].Type, VDB::TStreamDataRecord::kTypeVersion);
  EXPECT_EQ(rows[1].Name, "1.0");
  EXPECT_EQ(Day(rows[1].Date), "2024-03-02 00:00:00");
  EXPECT_EQ(Day(rows[1].ItemDate), "2023-11-14 22:13:20");
  EXPECT_EQ(rows[1].Counters, Sums(2, MovedOut()));
  EXPECT_EQ(rows[1].Props.GetLength(), 0);

  // A parent without children, and an unknown one: no rows, success.
  for (const std::uint32_t parent : {m_feature, 999u}) {
    EXPECT_EQ(stats->SendChildStats(parent, {}), EnumStatus::kDone);
    EXPECT_TRUE(Output().empty());
  }
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(StreamDataStatsTest, ItemRowsComeNewestFirstUpToTheLimit) {
  AddRow(m_version, "2024-03-01", 3);
  AddRow(m_version, "2024-03-03", 1);
  AddRow(m_version, "2024-03-02", 2);
  CStreamDataStatsEnum* stats = NewStats();
  struct TCase {
    std::uint8_t Limit;
    std::vector<std::string> Days;
  };
  const TCase cases[] = {
      {10, {"2024-03-03 00:00:00", "2024-03-02 00:00:00", "2024-03-01 00:00:00"}},
      {1, {"2024-03-03 00:00:00"}},
      {0, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Limit));
    EXPECT_EQ(stats->SendItemStats(m_version, c.Limit, {}), EnumStatus::kDone);
    const auto rows = Rows();
    std::vector<std::string> days;
    for (const VRO::TStreamDataStats& row : rows) days.push_back(Day(row.Date));
    EXPECT_EQ(days, c.Days);
    if (rows.empty()) continue;
    // The fifth sum of an item's rows: finished plus outstanding.
    EXPECT_EQ(rows[0].Counters, Sums(1, FinishedAndOutstanding()));
    EXPECT_EQ(rows[0].ID, m_version);
  }
  // The list protocol's query has nothing to list.
  VCM::CBuffer criteria;
  criteria.WritePropertyList(VCM::CPropertyList());
  Request(EnumRequest::kQuery, BodyOf(criteria), stats->GetTargetId());
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Message, EnumMessage::kComplete);
  EXPECT_TRUE(ReportedEvents().empty());
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(StreamDataStatsTest);

// ---- task plug-in cross references ----

class TaskPluginXRefTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kProjectQueriesScript);
    Output();
    m_xrefs = new CTaskPluginXRefEnum(m_connection.get(), *m_view);
    const auto frames = Output();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(m_xrefs->GetTargetId()), {52}})));
  }

  static Bytes Record(std::uint32_t type, std::uint32_t task, std::uint32_t plugin) {
    return Cat({U32(type), U32(task), U32(plugin)});
  }
  // The reply body of an add or a delete.
  Bytes Send(std::uint16_t code, const Bytes& record) {
    Request(code, record, m_xrefs->GetTargetId());
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return {};
    EXPECT_EQ(frames[0].Message, 0x8000 | code);
    return frames[0].Body();
  }
  // The records a query lists, as {type, task, plug-in} triples, and its closing message.
  std::vector<std::array<std::uint32_t, 3>> Query(
      const std::vector<std::pair<std::uint16_t, std::uint32_t>>& criteria,
      std::uint16_t& closing) {
    VCM::CPropertyList list;
    for (const auto& [id, value] : criteria) list.SetUInt32(id, value);
    VCM::CBuffer body;
    body.WritePropertyList(list);
    Request(EnumRequest::kQuery, BodyOf(body), m_xrefs->GetTargetId());
    std::vector<std::array<std::uint32_t, 3>> records;
    const auto frames = Output();
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Message, EnumMessage::kItem);
      VCM::CBuffer item = frames[i].AsBuffer();
      records.push_back({item.ReadUInt32(), item.ReadUInt32(), item.ReadUInt32()});
    }
    closing = frames.empty() ? 0xFFFF : frames.back().Message;
    return records;
  }

  CTaskPluginXRefEnum* m_xrefs = nullptr;  // owned by the connection
};

TEST_P(TaskPluginXRefTest, AddListAndDeleteByTask) {
  SetPolicies({{47, true}});
  for (const auto& record : {Record(1, 7, 3), Record(1, 7, 9), Record(2, 7, 3), Record(1, 8, 3)})
    EXPECT_EQ(Send(EnumRequest::kAdd, record), Cat({{0}, record}));
  EXPECT_TRUE(ReportedEvents().empty());
  // An existing record is refused.
  EXPECT_EQ(Send(EnumRequest::kAdd, Record(1, 7, 3)), Cat({{4}, Record(1, 7, 3)}));
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::W0483);

  using TRecords = std::vector<std::array<std::uint32_t, 3>>;
  struct TCase {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> Criteria;
    TRecords Records;
    std::uint16_t Closing;
  };
  const std::vector<TCase> cases = {
      {{{4, 1}, {12, 7}}, {{1, 7, 3}, {1, 7, 9}}, EnumMessage::kComplete},
      // The task decides over the plug-in id.
      {{{4, 1}, {12, 7}, {5, 3}}, {{1, 7, 3}, {1, 7, 9}}, EnumMessage::kComplete},
      {{{4, 1}, {5, 3}}, {{1, 7, 3}, {1, 8, 3}}, EnumMessage::kComplete},
      {{{4, 1}, {12, 0}, {5, 3}}, {{1, 7, 3}, {1, 8, 3}}, EnumMessage::kComplete},
      // Without a type: type 0.
      {{{12, 7}}, {}, EnumMessage::kComplete},
      // Neither a task nor a plug-in object.
      {{{4, 1}}, {}, EnumMessage::kFailed},
      {{}, {}, EnumMessage::kFailed},
  };
  for (const TCase& c : cases) {
    std::uint16_t closing = 0;
    EXPECT_EQ(Query(c.Criteria, closing), c.Records);
    EXPECT_EQ(closing, c.Closing);
  }

  // Deleting (1, 7) removes both of its records, whatever plug-in id the request names.
  EXPECT_EQ(Send(EnumRequest::kDelete, Record(1, 7, 42)), Bytes{0});
  std::uint16_t closing = 0;
  EXPECT_TRUE(Query({{4, 1}, {12, 7}}, closing).empty());
  EXPECT_EQ(Query({{4, 2}, {12, 7}}, closing), (TRecords{{2, 7, 3}}));
  EXPECT_EQ(Query({{4, 1}, {12, 8}}, closing), (TRecords{{1, 8, 3}}));
  // Nothing left to delete.
  m_events.clear();
  EXPECT_EQ(Send(EnumRequest::kDelete, Record(1, 7, 3)), Bytes{1});
  ASSERT_EQ(m_events.size(), 1u);
  EXPECT_EQ(m_events[0].Text,
            "Failed to delete task plugin xref with id '1:7'. The record does not exist.");
  EXPECT_EQ(ReportedEvents().back().Row, VSM::Event::W0471);
}

TEST_P(TaskPluginXRefTest, ChangesNeedTheTaskAdministratorPolicy) {
  Add(m_repository->GetTaskPluginXRefTable(), [] {
    VDB::TTaskPluginXRefRecord record;
    record.PluginType = 1;
    record.TaskID = 7;
    record.PluginID = 3;
    return record;
  }());
  SetPolicies({{47, false}});
  EXPECT_EQ(Send(EnumRequest::kAdd, Record(1, 7, 4)), Cat({{4}, Record(1, 7, 4)}));
  EXPECT_EQ(Send(EnumRequest::kDelete, Record(1, 7, 3)), Bytes{4});
  std::vector<std::uint32_t> rows;
  for (const TEventCall& call : ReportedEvents()) rows.push_back(call.Row);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{VSM::Event::W0469, VSM::Event::W0470}));
  std::uint16_t closing = 0;
  EXPECT_EQ(Query({{4, 1}, {12, 7}}, closing),
            (std::vector<std::array<std::uint32_t, 3>>{{1, 7, 3}}));
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(TaskPluginXRefTest);

// ---- merge descendants and project paths ----

// c1 (two file changes) in A is merged into B by mB and, in part, into C by mC; mA merges mB
// back into A, mC2 merges mB on into C. Rel holds "docs/api/x" for the project paths.
const char* const kDescendantsScript =
    "user alice\n"
    "stream A\n"
    "stream Rel\n"
    "change A alice 2024-01-01T00:00:00Z c1\n  add f1 \"1\"\n  add f2 \"2\"\nend\n"
    "stream B base A\n"
    "stream C base A\n"
    "change B alice 2024-01-02T00:00:00Z mB\n  edit f1 \"b\"\nend\n"
    "change C alice 2024-01-03T00:00:00Z mC\n  edit f2 \"c\"\nend\n"
    "change A alice 2024-01-04T00:00:00Z mA\n  edit f1 \"a\"\nend\n"
    "change C alice 2024-01-05T00:00:00Z mC2\n  edit f1 \"c2\"\nend\n"
    "change Rel alice 2024-01-06T00:00:00Z r1\n  add docs/api/x \"x\"\nend\n";

class MergeDescendantsTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kDescendantsScript);
  }

  // Request 52's messages: "9 id parent stream-name stream change-id full",
  // "10 issue change ref full", "11 status".
  std::vector<std::string> Descendants(std::uint32_t refNo) {
    Output();
    m_view->SendMergeDescendants(refNo);
    std::vector<std::string> lines;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      EXPECT_EQ(frame.Target, m_view->GetTargetId());
      VCM::CBuffer body = frame.AsBuffer();
      std::string line = std::to_string(frame.Message);
      if (frame.Message == 9) {
        line += " " + Name(body.ReadUInt32());
        line += " " + Name(body.ReadUInt32());
        line += " " + body.ReadString();
        line += " " + std::to_string(body.ReadUInt32());
        line += " " + body.ReadString();
      } else if (frame.Message == 10) {
        line += " " + std::to_string(body.ReadUInt32());
        line += " " + Name(body.ReadUInt32());
        line += " " + body.ReadString();
      }
      line += " " + std::to_string(body.ReadUInt8());
      EXPECT_EQ(body.GetReadPosition(), body.GetLength()) << line;
      lines.push_back(line);
    }
    return lines;
  }
  // The description of a change by ID (0 stays "0").
  std::string Name(std::uint32_t id) {
    for (const VDB::TChangeRecord& change : m_model.GetChanges())
      if (change.ID == id) return change.Description;
    return std::to_string(id);
  }
  std::string Id(const std::string& description) { return Change(description).ChangeID; }
  std::string StreamId(const std::string& name) { return std::to_string(Stream(name).ID); }
};

TEST_P(MergeDescendantsTest, ATreeOfMergesDepthFirst) {
  AddXRef("mB", "c1", 2);
  AddXRef("mC", "c1", 1);
  AddXRef("mA", "mB", 1);
  AddXRef("mC2", "mB", 1);
  // A merge by a change whose stream is unknown, and a row naming a missing change.
  VDB::TChangeRecord orphan = Change("mC2");
  orphan.ID = 0;
  orphan.RefNo = 9000;
  orphan.ChangeID = "Alpha/9000";
  orphan.StreamID = 4242;
  Add(m_repository->GetChangeTable(), orphan);
  for (const std::uint32_t merging : {orphan.ID, 8000u}) {
    VDB::TChangeXRefRecord xref;
    xref.ChangeID = merging;
    xref.LinkChangeID = Change("c1").ID;
    xref.IntegFileChanges = 5;
    Add(m_repository->GetChangeXRefTable(), xref);
  }
  // mB is linked to an issue and to a missing one.
  VDB::TIssueRecord issue;
  issue.Ref = "ISS-1";
  Add(m_repository->GetIssueTable(), issue);
  for (const std::uint32_t id : {issue.ID, 7000u}) {
    VDB::TIssueXRefRecord link;
    link.IssueID = id;
    link.ChangeID = Change("mB").ID;
    Add(m_repository->GetIssueXRefTable(), link);
  }

  // mA is not listed below mB: A is on the way down. mC took one of two file changes.
  const std::string issueId = std::to_string(issue.ID);
  EXPECT_EQ(Descendants(Change("c1").RefNo),
            (std::vector<std::string>{
                "9 mB 0 B " + StreamId("B") + " " + Id("mB") + " 1",
                "10 " + issueId + " mB ISS-1 1",
                "9 mC2 mB C " + StreamId("C") + " " + Id("mC2") + " 1",
                "9 mC 0 C " + StreamId("C") + " " + Id("mC") + " 0",
                "9 " + std::to_string(orphan.ID) + " 0 [UNKNOWN] 4242 Alpha/9000 1",
                "11 0",
            }));
  EXPECT_TRUE(ReportedEvents().empty());

  // From mB: the merge back into A is listed now, A is not on the way down from mB.
  EXPECT_EQ(Descendants(Change("mB").RefNo),
            (std::vector<std::string>{
                "9 mA 0 A " + StreamId("A") + " " + Id("mA") + " 1",
                "9 mC2 0 C " + StreamId("C") + " " + Id("mC2") + " 1",
                "11 0",
            }));
  // No merges; an unknown number.
  EXPECT_EQ(Descendants(Change("r1").RefNo), std::vector<std::string>{"11 0"});
  EXPECT_EQ(Descendants(12345), std::vector<std::string>{"11 1"});

  // Without property 6 every merge of the change is full.
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator changes(m_repository->GetChangeTable(), 0, &transaction);
    VDB::TChangeRecord c1 = Change("c1");
    ASSERT_TRUE(changes.GetEqual(c1, true));
    ASSERT_TRUE(c1.Props.RemoveProperty(6));
    changes.Update(c1);
    changes.Close();
    transaction.Commit();
  }
  const auto lines = Descendants(Change("c1").RefNo);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "9 mC 0 C " + StreamId("C") + " " + Id("mC") + " 1");
}

class ProjectPathTest : public MergeDescendantsTest {
 protected:
  void SetUp() override {
    MergeDescendantsTest::SetUp();
    // Apollo (project) > 1.0 (version on Rel) > Fix (task), Landing (feature, no stream).
    m_project = AddItem("Apollo", VDB::TStreamDataRecord::kTypeProject, 0, Stream("A").ID);
    m_version = AddItem("1.0", VDB::TStreamDataRecord::kTypeVersion, m_project, Stream("Rel").ID);
    m_task = AddItem("Fix", VDB::TStreamDataRecord::kTypeTask, m_version, 0);
    m_feature = AddItem("Landing", VDB::TStreamDataRecord::kTypeFeature, m_version, 0);
  }
  std::uint32_t AddItem(const std::string& name, std::uint8_t type, std::uint32_t parent,
                        std::uint32_t stream) {
    VDB::TStreamDataRecord item;
    item.Name = name;
    item.Type = type;
    item.ParentID = parent;
    item.StreamID = stream;
    Add(m_repository->GetStreamDataTable(), item);
    return item.ID;
  }
  struct TResolved {
    std::uint8_t Status = 0;
    std::uint32_t Item = 0;
    std::uint32_t Complete = 0;
    bool Target = false;
    bool operator==(const TResolved&) const = default;
  };
  // Request 84; the listing's messages (their ids, and the names of its files) go to `listing`.
  TResolved Resolve(const VCM::CFilePath& path, std::vector<std::string>& listing) {
    Output();
    VCM::CBuffer request;
    request.WriteFilePath(path);
    VCM::CBuffer reply;
    m_view->ResolveProjectPath(request, reply);
    VCM::CBuffer body = reply;
    TResolved resolved;
    resolved.Status = body.ReadUInt8();
    if (resolved.Status == 2) return resolved;
    resolved.Item = body.ReadUInt32();
    resolved.Complete = body.ReadUInt32();
    const std::uint16_t target = body.ReadUInt16();
    EXPECT_EQ(body.GetReadPosition(), body.GetLength());
    resolved.Target = target != 0;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      if (frame.Target == 0) {
        EXPECT_EQ(frame.Bytes, ExpectedFrame(0, 6, Cat({U16(target), {0}})));
        continue;
      }
      EXPECT_EQ(frame.Target, target);
      listing.push_back(std::to_string(frame.Message));
      if (frame.Message == 2 || frame.Message == 3) {
        VCM::CBuffer entry = frame.AsBuffer();
        entry.ReadUInt32();
        listing.back() += " " + entry.ReadString();
      }
    }
    return resolved;
  }

  std::uint32_t m_project = 0;
  std::uint32_t m_version = 0;
  std::uint32_t m_task = 0;
  std::uint32_t m_feature = 0;
};

TEST_P(ProjectPathTest, ResolvesItemsAndListsTheRestInTheirStream) {
  struct TCase {
    const char* Path;
    TResolved Resolved;
    std::vector<std::string> Listing;
  };
  const std::vector<TCase> cases = {
      // Below a version with a stream: the rest is a folder of that stream.
      {"Apollo/1.0/docs/api", {0, m_version, 0, true}, {"0", "1", "3 x", "4"}},
      {"Apollo/1.0", {0, m_version, m_version, true}, {"0", "1", "2 docs", "4"}},
      {"apollo/1.0/FIX", {0, m_task, m_task, false}, {}},
      {"Apollo", {0, m_project, m_project, false}, {}},
      // Below a task, below the project's items: not resolved.
      {"Apollo/1.0/Fix/more", {5, 0, 0, false}, {}},
      {"Apollo/docs", {5, 0, 0, false}, {}},
      // Below a feature without a stream: the item, not complete.
      {"Apollo/1.0/Landing/x", {5, m_feature, 0, false}, {}},
      {"Nothing", {5, 0, 0, false}, {}},
      {"", {5, 0, 0, false}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    std::vector<std::string> listing;
    EXPECT_EQ(Resolve(Path(c.Path), listing), c.Resolved);
    EXPECT_EQ(listing, c.Listing);
  }
  EXPECT_TRUE(ReportedEvents().empty());

  // A name that is not UTF-8.
  VCM::CFilePath bad;
  const char bytes[] = {'A', 'p', 'o', 0, '\xff', 'x', 0};
  bad.SetData(bytes, sizeof bytes);
  std::vector<std::string> listing;
  EXPECT_EQ(Resolve(bad, listing).Status, 2);
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0634);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(MergeDescendantsTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(ProjectPathTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
