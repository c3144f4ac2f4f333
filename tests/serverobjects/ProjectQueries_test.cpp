// Project item queries on built repositories, SQLite and native: the statistics rows of a
// project and of one version, and the task plug-in cross references.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "BuiltRepositoryTest.h"
#include "repository/ProjectItemValues.h"
#include "server/EventRows.h"
#include "serverobjects/CStreamDataStatsEnum.h"
#include "serverobjects/CTaskPluginXRefEnum.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Checks two connection targets against a small built repository with the streams Main and
// Release: one sends statistics rows, the other keeps records that tie a task to a plug-in. Each
// fixture builds the repository, creates its target on the connection and checks the frame that
// announces it. The statistics tests then write table rows and call the target's send methods
// directly, while the cross reference tests mostly go through encoded requests. Results are read
// from the connection's output, so a test has to collect the frames of one step before it starts
// the next.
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
  // Starts at 1 because StatBit shifts by counter - 1. The names form four groups of six with the
  // same order of states, and their positions must match the numbers that Counter(k) takes in
  // AddRow; a name inserted in the middle would shift every expected sum after it.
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

// Plants a three-level tree (project, version, feature) and computes the expected sums from the
// same bit pattern that AddRow writes.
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
    // The items are added from the top down, since each one below needs the id of its parent.
    m_project = AddItem(project);
    VDB::TStreamDataRecord version;
    version.Name = "1.0";
    version.Type = VDB::TStreamDataRecord::kTypeVersion;
    version.StreamID = Stream("Release").ID;
    version.ParentID = version.ProjectID = m_project;
    // This is 2023-11-14 22:13:20 UTC, which the version's statistics row must return as its
    // ItemDate. The project sets no such time, so its ItemDate is expected to be invalid.
    version.SetTimeProp2(wxDateTime(static_cast<time_t>(1700000000)));
    m_version = AddItem(version);
    VDB::TStreamDataRecord feature;
    feature.Name = "Landing";
    feature.Type = VDB::TStreamDataRecord::kTypeFeature;
    // The parent is the version, not the project, so the feature is a grandchild of the project
    // and must stay out of the project's child rows.
    feature.ParentID = m_version;
    feature.ProjectID = m_project;
    m_feature = AddItem(feature);
  }

  // The record is taken by value, so the id read after Add is that of the local copy. Callers must
  // use the returned id; their own record does not change.
  std::uint32_t AddItem(VDB::TStreamDataRecord item) {
    Add(m_repository->GetStreamDataTable(), item);
    return item.ID;
  }
  // A statistics row of the item and day; counter k holds `scale` times bit k-1.
  void AddRow(std::uint32_t item, const std::string& date, std::uint32_t scale) {
    VDB::TStreamDataStatsRecord row;
    row.ProjectOrVersionID = item;
    row.Date = date;
    // With scale 2, counter 1 holds 2, counter 4 holds 16 and counter 24 holds 0x1000000. A
    // different scale for each row of a test shows which row an answer was made from.
    for (int k = 1; k <= VDB::TStreamDataStatsRecord::kCounterCount; ++k)
      *row.Counter(static_cast<std::uint32_t>(k)) = scale * StatBit(k);
    Add(m_repository->GetStreamDataStatsTable(), row);
  }

  CStreamDataStatsEnum* NewStats() {
    // Discards frames left from earlier steps, so that the count below covers the constructor's
    // announcement alone.
    Output();
    auto* stats = new CStreamDataStatsEnum(m_connection.get(), *m_view);
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (!frames.empty())
      EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(stats->GetTargetId()), {53}})));
    return stats;
  }
  // Takes all pending output and expects nothing but items in it: the send methods are called
  // directly and add no closing message, so one would fail the message check here.
  std::vector<VRO::TStreamDataStats> Rows() {
    std::vector<VRO::TStreamDataStats> rows;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      EXPECT_EQ(frame.Message, EnumMessage::kItem);
      VCM::CBuffer body = frame.AsBuffer();
      VRO::TStreamDataStats row;
      row.Read(body);
      // The row must use up the whole body; bytes left over would mean that writer and reader
      // disagree on the layout.
      EXPECT_EQ(body.GetReadPosition(), body.GetLength());
      rows.push_back(row);
    }
    return rows;
  }
  // Formats in UTC so that the expected texts hold in whatever time zone the test runs.
  static std::string Day(const wxDateTime& date) {
    return date.IsValid()
               ? std::string(date.Format("%Y-%m-%d %H:%M:%S", wxDateTime::UTC).utf8_str())
               : "none";
  }

  // The ten sums of a row whose counters are `scale` times their bits; the fifth (of a row of
  // scale 1) as given.
  static std::array<std::uint32_t, 10> Sums(std::uint32_t scale, std::uint32_t fifth) {
    // Counters 4, 5, 16 and 17, so 0x8 + 0x10 + 0x8000 + 0x10000 = 0x18018.
    const std::uint32_t finished = StatBit(kStatCompletedF) + StatBit(kStatClosedF) +
                                   StatBit(kStatCompletedT) + StatBit(kStatClosedT);
    // Counters 1, 2, 13 and 14, so 0x3003. It shares no bit with the finished sum.
    const std::uint32_t outstanding = StatBit(kStatOpenF) + StatBit(kStatAssignedF) +
                                      StatBit(kStatOpenT) + StatBit(kStatAssignedT);
    // The order is that of the row's Counters array. The second and third sums are the "Here"
    // forms of finished and outstanding. The last five each take one state across all four groups:
    // the sixth adds counters 1, 7, 13 and 19 to 0x41041. Rejected counters appear in the eighth
    // sum alone, and the "Here" moved-out counters in none.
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
    // Scaling after adding gives the same result as adding scaled counters. The fifth sum is
    // scaled too, so callers pass it for scale 1: MovedOut() is 0x20020 and becomes 0x40040 for
    // scale 2.
    for (std::uint32_t& sum : sums) sum *= scale;
    return sums;
  }
  // The fifth sum that SendChildStats is expected to give; SendItemStats puts
  // FinishedAndOutstanding() in the same place.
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

  // The scales 1, 3, 2 and 5 keep the sources apart. The version must show scale 2, its later day;
  // scale 3 would be the older row, and scale 5 either both days added up or the feature's row.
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
    // The feature has a statistics row of its own, yet asking for it as the parent sends nothing,
    // unlike the project, whose own row comes first.
    EXPECT_EQ(stats->SendChildStats(parent, {}), EnumStatus::kDone);
    EXPECT_TRUE(Output().empty());
  }
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(StreamDataStatsTest, ItemRowsComeNewestFirstUpToTheLimit) {
  // The days are added out of order, so neither insertion order nor its reverse can pass for
  // newest first.
  AddRow(m_version, "2024-03-01", 3);
  AddRow(m_version, "2024-03-03", 1);
  AddRow(m_version, "2024-03-02", 2);
  CStreamDataStatsEnum* stats = NewStats();
  struct TCase {
    // A limit of 0 means no rows, not an unlimited number.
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
    // With limit 0 there is no first row to look at. In the other cases it is the row of
    // 2024-03-03, which was written with scale 1.
    if (rows.empty()) continue;
    // The fifth sum of an item's rows: finished plus outstanding.
    EXPECT_EQ(rows[0].Counters, Sums(1, FinishedAndOutstanding()));
    EXPECT_EQ(rows[0].ID, m_version);
  }
  // The list protocol's query has nothing to list.
  VCM::CBuffer criteria;
  criteria.WritePropertyList(VCM::CPropertyList());
  // Sent as a client request through the connection, so here a closing message does follow, and it
  // is the only frame.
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

  // Three 32-bit values in this order make up the body of an add and of a delete; items in a
  // query's answer are read back in the same layout.
  static Bytes Record(std::uint32_t type, std::uint32_t task, std::uint32_t plugin) {
    return Cat({U32(type), U32(task), U32(plugin)});
  }
  // The reply body of an add or a delete.
  Bytes Send(std::uint16_t code, const Bytes& record) {
    Request(code, record, m_xrefs->GetTargetId());
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return {};
    // A reply carries the request code with the high bit set.
    EXPECT_EQ(frames[0].Message, 0x8000 | code);
    return frames[0].Body();
  }
  // The records a query lists, as {type, task, plug-in} triples, and its closing message.
  std::vector<std::array<std::uint32_t, 3>> Query(
      const std::vector<std::pair<std::uint16_t, std::uint32_t>>& criteria,
      std::uint16_t& closing) {
    // The cases below use id 4 for the type, 12 for the task and 5 for the plug-in.
    VCM::CPropertyList list;
    for (const auto& [id, value] : criteria) list.SetUInt32(id, value);
    VCM::CBuffer body;
    body.WritePropertyList(list);
    Request(EnumRequest::kQuery, BodyOf(body), m_xrefs->GetTargetId());
    std::vector<std::array<std::uint32_t, 3>> records;
    const auto frames = Output();
    // The last frame is the closing message, so three frames give two records. Writing i + 1 <
    // size rather than i < size - 1 keeps an empty answer from wrapping the unsigned size.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Message, EnumMessage::kItem);
      VCM::CBuffer item = frames[i].AsBuffer();
      // The reads advance the buffer and must run in field order; a braced list guarantees
      // evaluation from left to right, which function arguments would not.
      records.push_back({item.ReadUInt32(), item.ReadUInt32(), item.ReadUInt32()});
    }
    // 0xFFFF stands for no answer at all, so that a missing closing message fails the caller's
    // comparison.
    closing = frames.empty() ? 0xFFFF : frames.back().Message;
    return records;
  }

  CTaskPluginXRefEnum* m_xrefs = nullptr;  // owned by the connection
};

TEST_P(TaskPluginXRefTest, AddListAndDeleteByTask) {
  // Adding and deleting need this policy; the next test shows both refused without it.
  SetPolicies({{47, true}});
  // The four records differ in one field at a time from the first, so a query or delete that
  // ignores a key field would catch a wrong one. Each reply is status 0 followed by the record
  // sent.
  for (const auto& record : {Record(1, 7, 3), Record(1, 7, 9), Record(2, 7, 3), Record(1, 8, 3)})
    EXPECT_EQ(Send(EnumRequest::kAdd, record), Cat({{0}, record}));
  EXPECT_TRUE(ReportedEvents().empty());
  // An existing record is refused.
  EXPECT_EQ(Send(EnumRequest::kAdd, Record(1, 7, 3)), Cat({{4}, Record(1, 7, 3)}));
  ASSERT_EQ(ReportedEvents().size(), 1u);
  // Status 4 also answers a change refused by policy, so the event row is what tells a duplicate
  // apart.
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::W0483);

  using TRecords = std::vector<std::array<std::uint32_t, 3>>;
  struct TCase {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> Criteria;
    TRecords Records;
    std::uint16_t Closing;
  };
  // A task of 0 counts as no task, which lets the plug-in id decide. A search without matches
  // still completes; it fails only when neither key is usable.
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
  // The delete matched type and task together: the record of type 2 with the same task and that of
  // type 1 with task 8 both remain.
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
  // Written straight into the table, since an add request would be refused under the policy set
  // below.
  Add(m_repository->GetTaskPluginXRefTable(), [] {
    VDB::TTaskPluginXRefRecord record;
    record.PluginType = 1;
    record.TaskID = 7;
    record.PluginID = 3;
    return record;
  }());
  SetPolicies({{47, false}});
  // Plug-in 4 is not in the table yet, so the refusal cannot be that of a duplicate.
  EXPECT_EQ(Send(EnumRequest::kAdd, Record(1, 7, 4)), Cat({{4}, Record(1, 7, 4)}));
  // The record exists, so status 4 here is the policy's answer and not the 1 given for a missing
  // record. A delete's reply does not repeat the record.
  EXPECT_EQ(Send(EnumRequest::kDelete, Record(1, 7, 3)), Bytes{4});
  std::vector<std::uint32_t> rows;
  for (const TEventCall& call : ReportedEvents()) rows.push_back(call.Row);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{VSM::Event::W0469, VSM::Event::W0470}));
  std::uint16_t closing = 0;
  // Listing works without the policy. The single record shows both that the delete left it in
  // place and that the refused add wrote nothing.
  EXPECT_EQ(Query({{4, 1}, {12, 7}}, closing),
            (std::vector<std::array<std::uint32_t, 3>>{{1, 7, 3}}));
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(TaskPluginXRefTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
