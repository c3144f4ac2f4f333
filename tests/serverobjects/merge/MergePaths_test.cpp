// Merge paths and their pending changes on built repositories, SQLite and native: the merge
// path target's list, add, modify and delete with their policies, rights and item forms; the
// pending change target's counts, change entries and policy.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/merge/CMergePathChangeEnum.h"
#include "serverobjects/merge/CMergePathEnum.h"
#include "vcm/DateTime.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Sends merge path and pending change requests through a client connection to targets on a
// repository built from this script, then checks the replies, the stored rows and the reported
// events. The fixture's helpers encode an item, send it and decode the answer in the form the
// client's version calls for, so the version has to be set before an item is built or read.
// Pending change tests inherit the same helpers, because their requests also move the count stored
// on a merge path. Rows put straight into the tables stand for state that no request produced.
const char* const kMergePathScript =
    "user alice\n"
    "stream Main\n"
    "stream Other\n"
    "change Main alice 2024-01-01T00:00:00Z c1\n  add a \"1\"\nend\n"
    "stream Feature base Main\n"
    "change Main alice 2024-01-02T00:00:00Z c2\n  edit a \"2\"\nend\n"
    "change Main alice 2024-01-03T00:00:00Z c3\n  edit a \"3\"\nend\n";

// One merge path as a reply carries it. Equality compares all five fields, so a wrong pending
// count fails a comparison just as a wrong stream does; the property list is not kept.
struct TPathItem {
  std::uint32_t ID = 0;
  std::uint32_t Src = 0;
  std::uint32_t Dst = 0;
  std::uint16_t Type = 0;
  std::uint32_t Pending = 0;
  bool operator==(const TPathItem&) const = default;
};

// Lets a failed comparison print the items readably, for example "{5 1->2 t1 p0}", instead of as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const TPathItem& item) {
  return out << "{" << item.ID << " " << item.Src << "->" << item.Dst << " t" << item.Type << " p"
             << item.Pending << "}";
}

class MergePathTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kMergePathScript);
    m_main = Stream("Main").ID;
    m_feature = Stream("Feature").ID;
    m_other = Stream("Other").ID;
    // Tests start as a 2014.1 client, whose items have no name field; those that need another form
    // call Client again.
    Client(2014, 1);
  }

  // The client's hello with the version, keeping the session's user.
  void Client(std::uint16_t major, std::uint8_t minor) {
    // The hello carries an empty identity, so the user number is saved before it and put back
    // after it.
    const std::uint32_t user = m_connection->GetUserContext().GetRecord().ID;
    Request(7, HelloBody(major, minor, 0, VCM::TIdentity()));
    m_connection->GetUserContext().GetRecord().ID = user;
    // Drops the answer to the hello, so that it is not taken for the answer to a later request.
    Output();
  }
  // Policy 42 is the one add, modify and delete need; with 45 alone a client can list but not
  // change.
  void AllowAdministration() { SetPolicies({{45, true}, {42, true}}); }

  // Clients below 2009.1 have a name string between the ID and the source stream. Writer and
  // reader both ask here, so they follow the connection's current version: 2008.4 has the string,
  // 2013.1 and 2014.1 do not.
  bool WithName() const { return !m_connection->ClientVersionAtLeast(2009, 1, 0); }
  Bytes PathItem(std::uint32_t id, std::uint32_t src, std::uint32_t dst, std::uint16_t type,
                 const VCM::CPropertyList& props = {}) {
    VCM::CBuffer item;
    item.WriteUInt32(id);
    if (WithName()) item.WriteString("");
    item.WriteUInt32(src);
    item.WriteUInt32(dst);
    item.WriteUInt16(type);
    item.WritePropertyList(props);
    return BodyOf(item);
  }
  // Reads from the current position, so a caller can take a status byte first. A reply item is the
  // request's form with the pending count added at the end, and the final check fails on bytes
  // left over.
  TPathItem ReadPathItem(VCM::CBuffer& body) {
    TPathItem item;
    item.ID = body.ReadUInt32();
    if (WithName()) {
      EXPECT_EQ(body.ReadString(), "");
    }
    item.Src = body.ReadUInt32();
    item.Dst = body.ReadUInt32();
    item.Type = body.ReadUInt16();
    // The list is dropped, but it must be read to reach the count behind it.
    VCM::CPropertyList props;
    body.ReadPropertyList(props);
    item.Pending = body.ReadUInt32();
    EXPECT_EQ(body.GetReadPosition(), body.GetLength());
    return item;
  }
  // Sends a request that is answered; the reply's body.
  VCM::CBuffer Ask(VSM::CMsgTarget& target, std::uint16_t code, const Bytes& body) {
    // Empties what earlier requests left, so that the single frame expected below can only be this
    // request's answer.
    Output();
    Request(code, body, target.GetTargetId());
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    // The check above does not stop the test, and back() on an empty vector would be undefined.
    if (frames.empty()) return VCM::CBuffer();
    // A reply's code is the request's code with the top bit set: 0x0001 is answered as 0x8001.
    EXPECT_EQ(frames.back().Message, code | 0x8000);
    return frames.back().AsBuffer();
  }
  // Adds a merge path: the status and the item the reply carries.
  std::pair<std::uint8_t, TPathItem> AddPath(CMergePathEnum& paths, std::uint32_t src,
                                             std::uint32_t dst) {
    // Sends ID 0 and type 1. The item is read whatever the status, so this target's replies to a
    // refused add must carry a full item too.
    VCM::CBuffer reply = Ask(paths, EnumRequest::kAdd, PathItem(0, src, dst, 1));
    const std::uint8_t status = reply.ReadUInt8();
    return {status, ReadPathItem(reply)};
  }
  // The query's items, then "end" or "failed".
  std::vector<TPathItem> QueryPaths(CMergePathEnum& paths, const VCM::CPropertyList& filter,
                                    std::string& end) {
    Output();
    VCM::CBuffer body;
    body.WritePropertyList(filter);
    Request(EnumRequest::kQuery, BodyOf(body), paths.GetTargetId());
    std::vector<TPathItem> items;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      VCM::CBuffer message = frame.AsBuffer();
      if (frame.Message == EnumMessage::kItem) {
        items.push_back(ReadPathItem(message));
      } else {
        // If no closing frame comes, the caller's text stays as it was, and a comparison with
        // "end" fails for an empty one.
        end = frame.Message == EnumMessage::kComplete ? "end" : "failed";
      }
    }
    return items;
  }
  VDB::TMergePathRecord StoredPath(std::uint32_t id) {
    // Looks the row up afresh by its ID, so tests check what was stored and not only what the
    // reply claimed.
    VDB::CIterator iterator(m_repository->GetMergePathTable(), 0);
    VDB::TMergePathRecord path;
    path.ID = id;
    EXPECT_TRUE(iterator.GetEqual(path)) << id;
    return path;
  }
  // Writes the row without a request, so the count on an existing merge path does not follow.
  // Added before the path, such rows are what the add has to count.
  void AddPathChange(const std::string& change, std::uint32_t src, std::uint32_t dst,
                     std::uint16_t state) {
    VDB::TMergePathChangeRecord row;
    row.ChangeRef = Change(change).RefNo;
    row.SrcStreamID = src;
    row.DstStreamID = dst;
    row.State = state;
    Add(m_repository->GetMergePathChangeTable(), row);
  }
  // Gives the event rows in the order reported. Asking again returns the same events, so a test
  // can check the rows first and then the parameters of single events.
  std::vector<std::uint32_t> EventRows() {
    return RowsOf(ReportedEvents());
  }

  std::uint32_t m_main = 0;
  std::uint32_t m_feature = 0;
  std::uint32_t m_other = 0;
};

TEST_P(MergePathTest, AddRefusesADuplicatePairAndCountsThePendingChanges) {
  AllowAdministration();
  auto* paths = new CMergePathEnum(m_connection.get(), *m_view);
  const auto [status, added] = AddPath(*paths, m_main, m_feature);
  EXPECT_EQ(status, 0);
  EXPECT_NE(added.ID, 0u);
  EXPECT_EQ(added, (TPathItem{added.ID, m_main, m_feature, 1, 0}));

  EXPECT_EQ(AddPath(*paths, m_main, m_feature).first, MergePathStatus::kExists);
  EXPECT_EQ(EventRows(), (std::vector<std::uint32_t>{VSM::Event::W0405}));
  // The pair is ordered: Feature to Main is a different merge path from Main to Feature and is
  // accepted.
  EXPECT_EQ(AddPath(*paths, m_feature, m_main).first, 0);

  // Three pending changes of the pair and one in another state: the count is 3.
  for (const char* change : {"c1", "c2", "c3"}) AddPathChange(change, m_main, m_other, 1);
  // This row and the next must not count. Taking the two streams in either order would give 4, and
  // so would counting by source alone whatever the state.
  AddPathChange("c1", m_other, m_main, 1);
  AddPathChange("c1", m_main, m_feature, 2);
  const auto [counted, item] = AddPath(*paths, m_main, m_other);
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(item.Pending, 3u);
  EXPECT_EQ(StoredPath(item.ID).GetPendingChangeCount(), 3u);
}

TEST_P(MergePathTest, ModifyKeepsTheServersCountAndRefusesAnExistingPair) {
  AllowAdministration();
  auto* paths = new CMergePathEnum(m_connection.get(), *m_view);
  // These rows exist before the path does, so its add finds a count of 2, which the first modify
  // must keep.
  for (const char* change : {"c1", "c2"}) AddPathChange(change, m_main, m_other, 1);
  const TPathItem toOther = AddPath(*paths, m_main, m_other).second;
  const TPathItem toFeature = AddPath(*paths, m_main, m_feature).second;
  const TPathItem back = AddPath(*paths, m_feature, m_main).second;
  m_recorder->Calls.clear();

  // A count the client invents is not taken; the type and path lists are.
  VCM::CPropertyList props;
  props.SetUInt32(0, 99);
  props.SetString(1, "src/*");
  VCM::CBuffer reply =
      Ask(*paths, EnumRequest::kModify, PathItem(toOther.ID, m_main, m_other, 2, props));
  EXPECT_EQ(reply.ReadUInt8(), 0);
  VDB::TMergePathRecord stored = StoredPath(toOther.ID);
  EXPECT_EQ(stored.GetPendingChangeCount(), 2u);
  EXPECT_EQ(stored.Type, 2);
  EXPECT_EQ(stored.GetPathList1(), "src/*");

  // Onto a pair that has a merge path: refused, nothing changed.
  reply = Ask(*paths, EnumRequest::kModify, PathItem(toFeature.ID, m_feature, m_main, 1, props));
  EXPECT_EQ(reply.ReadUInt8(), MergePathStatus::kExists);
  EXPECT_EQ(EventRows(), (std::vector<std::uint32_t>{VSM::Event::W0405}));
  // Both rows are checked: the one to be modified keeps its source, and the one that already held
  // the pair is not overwritten.
  EXPECT_EQ(StoredPath(toFeature.ID).SrcStreamID, m_main);
  EXPECT_EQ(StoredPath(back.ID).DstStreamID, m_main);

  // Onto a new pair: that pair's count (none pending).
  reply = Ask(*paths, EnumRequest::kModify, PathItem(toOther.ID, m_other, m_feature, 2, props));
  EXPECT_EQ(reply.ReadUInt8(), 0);
  EXPECT_EQ(StoredPath(toOther.ID).DstStreamID, m_feature);
  // The count goes from 2 to 0 because it is taken anew for Other to Feature, which no pending row
  // names.
  EXPECT_EQ(StoredPath(toOther.ID).GetPendingChangeCount(), 0u);

  // The previous step freed the pair Main to Other, so this is not refused as a duplicate; status
  // 1 and W0390 come from the unknown ID.
  reply = Ask(*paths, EnumRequest::kModify, PathItem(4711, m_main, m_other, 2));
  EXPECT_EQ(reply.ReadUInt8(), 1);
  EXPECT_EQ(EventRows().back(), VSM::Event::W0390);
}

TEST_P(MergePathTest, DeleteRemovesThePairsChanges) {
  AllowAdministration();
  auto* paths = new CMergePathEnum(m_connection.get(), *m_view);
  const TPathItem path = AddPath(*paths, m_main, m_other).second;
  // The pair's rows are in states 1 and 2, and both must go with the path. The row of the reversed
  // pair has to stay.
  AddPathChange("c1", m_main, m_other, 1);
  AddPathChange("c2", m_main, m_other, 2);
  AddPathChange("c1", m_other, m_main, 1);
  VCM::CBuffer reply = Ask(*paths, EnumRequest::kDelete, U32(path.ID));
  EXPECT_EQ(reply.ReadUInt8(), 0);
  VDB::CIterator rows(m_repository->GetMergePathChangeTable(), 0);
  VDB::TMergePathChangeRecord row;
  std::vector<std::uint32_t> left;
  for (bool more = rows.GetFirst(row); more; more = rows.GetNext(row))
    left.push_back(row.SrcStreamID);
  // One source is left, Other, which only the reversed pair's row has.
  EXPECT_EQ(left, (std::vector<std::uint32_t>{m_other}));
  // The path is gone now, so the same request fails with status 1 and reports W0392.
  reply = Ask(*paths, EnumRequest::kDelete, U32(path.ID));
  EXPECT_EQ(reply.ReadUInt8(), 1);
  EXPECT_EQ(EventRows(), (std::vector<std::uint32_t>{VSM::Event::W0392}));
}

TEST_P(MergePathTest, ListingWithoutAdministrationRefusesChanges) {
  SetPolicies({{45, true}, {42, false}});
  auto* paths = new CMergePathEnum(m_connection.get(), *m_view);
  std::string end;
  EXPECT_TRUE(QueryPaths(*paths, {}, end).empty());
  EXPECT_EQ(end, "end");
  EXPECT_EQ(AddPath(*paths, m_main, m_feature).first, EnumStatus::kRefused);
  // The query above found no merge path, so ID 1 does not exist. The refusal with W0402, not the
  // W0390 of an unknown ID, shows that the policy is checked before the row is looked up.
  EXPECT_EQ(Ask(*paths, EnumRequest::kModify, PathItem(1, m_main, m_feature, 1)).ReadUInt8(),
            EnumStatus::kRefused);
  EXPECT_EQ(Ask(*paths, EnumRequest::kDelete, U32(1)).ReadUInt8(), EnumStatus::kRefused);
  EXPECT_EQ(EventRows(),
            (std::vector<std::uint32_t>{VSM::Event::W0401, VSM::Event::W0402, VSM::Event::W0403}));
  // Request 200 does not end the target.
  Request(EnumRequest::kClose, {}, paths->GetTargetId());
  // The target is still registered under its ID, and as the same object.
  EXPECT_EQ(m_connection->FindTarget(paths->GetTargetId()), paths);
}

TEST_P(MergePathTest, ListingNeedsTheMergeRulesPolicy) {
  // Neither the policy nor the administration that implies it.
  SetPolicies({{45, false}, {42, false}});
  auto* paths = new CMergePathEnum(m_connection.get(), *m_view);
  std::string end;
  EXPECT_TRUE(QueryPaths(*paths, {}, end).empty());
  // A refused query has no items and closes with a frame other than the completing one.
  EXPECT_EQ(end, "failed");
  EXPECT_EQ(EventRows(), (std::vector<std::uint32_t>{VSM::Event::W0430}));
}

TEST_P(MergePathTest, QueriesListOnlyPathsOfReadableStreams) {
  AllowAdministration();
  auto* paths = new CMergePathEnum(m_connection.get(), *m_view);
  const TPathItem toFeature = AddPath(*paths, m_main, m_feature).second;
  const TPathItem back = AddPath(*paths, m_feature, m_main).second;
  // Other is the destination of this path and the source of the next. Neither may be listed, so
  // both ends of a path have to be readable.
  AddPath(*paths, m_main, m_other);
  AddPath(*paths, m_other, m_feature);
  // Everyone may read Other's files but holds no right 0x1 on it.
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(m_other, 0xFFFFFFFF, {0}, {0x2}));

  struct TQueryCase {
    std::uint16_t Major;
    std::uint8_t Minor;
    std::uint32_t Src;
    std::uint32_t Dst;
    bool RightsOff;  // property 6 = 0
    std::vector<TPathItem> Expected;
  };
  // A stream of 0 leaves that filter out. With Main as source, two paths match, to Feature and to
  // Other, and only the first is expected because of the rights on Other.
  const TQueryCase cases[] = {
      {2013, 1, 0, 0, false, {toFeature, back}},        {2014, 1, 0, 0, true, {toFeature, back}},
      {2014, 1, m_main, 0, false, {toFeature}},         {2014, 1, 0, m_main, false, {back}},
      {2014, 1, m_main, m_feature, false, {toFeature}}, {2008, 4, m_feature, 0, false, {back}},
  };
  for (const TQueryCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Major) + " " + std::to_string(c.Src) + " " +
                 std::to_string(c.Dst));
    // The version changes while the target lives on, so the item form must be chosen for each
    // query and not when the target is made. The 2008.4 case reads its items with the name field.
    Client(c.Major, c.Minor);
    VCM::CPropertyList filter;
    if (c.Src != 0) filter.SetUInt32(MergePathFilter::kSource, c.Src);
    if (c.Dst != 0) filter.SetUInt32(MergePathFilter::kDestination, c.Dst);
    const std::uint8_t off = 0;
    // Sent as a single zero byte. The expected paths are the same as without it, so a client
    // cannot use it to see the hidden ones.
    if (c.RightsOff) filter.AddProperty(6, &off, 1);
    std::string end;
    EXPECT_EQ(QueryPaths(*paths, filter, end), c.Expected);
    EXPECT_EQ(end, "end");
  }
}

TEST_P(MergePathTest, OldClientsCarryAnEmptyName) {
  AllowAdministration();
  Client(2008, 4);
  auto* paths = new CMergePathEnum(m_connection.get(), *m_view);
  // Built by hand because PathItem writes an empty name. The text sent here must appear neither in
  // the reply nor in the stored row.
  VCM::CBuffer item;
  item.WriteUInt32(0);
  item.WriteString("ignored");
  item.WriteUInt32(m_main);
  item.WriteUInt32(m_feature);
  item.WriteUInt16(3);
  item.WritePropertyList(VCM::CPropertyList());
  VCM::CBuffer reply = Ask(*paths, EnumRequest::kAdd, BodyOf(item));
  EXPECT_EQ(reply.ReadUInt8(), 0);
  const TPathItem added = ReadPathItem(reply);
  EXPECT_EQ(added, (TPathItem{added.ID, m_main, m_feature, 3, 0}));
  EXPECT_EQ(StoredPath(added.ID).Name, "");
}

// ---- pending changes ----------------------------------------------------------------------

class MergePathChangeTest : public MergePathTest {
 protected:
  // The first number is 0 for modify and delete as well, so the target has to find the record by
  // its change and stream pair.
  Bytes ChangeItem(const std::string& change, std::uint16_t state) {
    VCM::CBuffer item;
    item.WriteUInt32(0);
    item.WriteUInt32(Change(change).RefNo);
    item.WriteUInt32(m_main);
    item.WriteUInt32(m_feature);
    item.WriteUInt16(state);
    item.WritePropertyList(VCM::CPropertyList());
    return BodyOf(item);
  }
  // The change entry: "RefNo Description [text kind]".
  std::string ReadEntry(VCM::CBuffer& body) {
    // Fields that are not compared are still read, in their order, to reach the ones behind them.
    body.ReadUInt32();
    body.ReadString();
    body.ReadUInt32();
    std::string entry = std::to_string(body.ReadUInt32());
    EXPECT_EQ(body.ReadUInt32(), m_main);
    body.ReadUInt32();
    VCM::ReadDateTimeFromBuffer(body);
    entry += " " + body.ReadString();
    body.ReadString();
    // Whether the text and kind are there is told by the bytes left, so one reader serves both
    // forms: "12 c1 [] 6" for a 2014.1 client and "12 c3" for a 2010.2 one.
    if (body.GetReadPosition() < body.GetLength()) {
      entry += " [" + body.ReadString() + "]";
      entry += " " + std::to_string(body.ReadUInt8());
    }
    EXPECT_EQ(body.GetReadPosition(), body.GetLength());
    return entry;
  }
  // Asks for Main to Feature in one state. The closing frame becomes the last line, so one
  // comparison covers the entries, their order and how the query ended.
  std::vector<std::string> QueryChanges(CMergePathChangeEnum& changes, std::uint16_t state) {
    Output();
    VCM::CPropertyList filter;
    filter.SetUInt32(MergePathChangeFilter::kSource, m_main);
    filter.SetUInt32(MergePathChangeFilter::kDestination, m_feature);
    filter.SetUInt16(MergePathChangeFilter::kState, state);
    VCM::CBuffer body;
    body.WritePropertyList(filter);
    Request(EnumRequest::kQuery, BodyOf(body), changes.GetTargetId());
    std::vector<std::string> lines;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      VCM::CBuffer message = frame.AsBuffer();
      if (frame.Message == EnumMessage::kItem) {
        lines.push_back(ReadEntry(message));
      } else {
        lines.push_back(frame.Message == EnumMessage::kComplete ? "end" : "failed");
      }
    }
    return lines;
  }
  std::string Ref(const std::string& change) { return std::to_string(Change(change).RefNo); }
};

TEST_P(MergePathChangeTest, StateChangesAdjustThePendingCount) {
  AllowAdministration();
  auto* paths = new CMergePathEnum(m_connection.get(), *m_view);
  // The path has to exist before the steps, because its row holds the count they adjust.
  const std::uint32_t pathId = AddPath(*paths, m_main, m_feature).second.ID;
  auto* changes = new CMergePathChangeEnum(m_connection.get(), *m_view);

  struct TStep {
    const char* Name;
    std::uint16_t Code;
    const char* Change;
    std::uint16_t State;
    std::uint32_t Count;
  };
  // Each step builds on the one before, so the order matters. Only entering or leaving state 1
  // moves the count: 1 after c1 is added, still 1 with c2 in state 2, 0 when c1 leaves, 1 when c2
  // enters, 1 when it stays, 0 when it is deleted, and 0 after c1 goes in state 2.
  const TStep steps[] = {
      {"add pending", EnumRequest::kAdd, "c1", 1, 1},
      {"add state 2", EnumRequest::kAdd, "c2", 2, 1},
      {"1 to 2", EnumRequest::kModify, "c1", 2, 0},
      {"2 to 1", EnumRequest::kModify, "c2", 1, 1},
      {"1 to 1", EnumRequest::kModify, "c2", 1, 1},
      {"delete pending", MergePathChangeRequest::kDeleteRecord, "c2", 1, 0},
      {"delete state 2", MergePathChangeRequest::kDeleteRecord, "c1", 2, 0},
  };
  for (const TStep& step : steps) {
    VCM::CBuffer reply = Ask(*changes, step.Code, ChangeItem(step.Change, step.State));
    EXPECT_EQ(reply.ReadUInt8(), 0) << step.Name;
    if (step.Code == EnumRequest::kAdd) {
      // No project item names these changes, so the text is empty and the kind is 6.
      EXPECT_EQ(ReadEntry(reply), Ref(step.Change) + " " + step.Change + " [] 6") << step.Name;
    }
    EXPECT_EQ(StoredPath(pathId).GetPendingChangeCount(), step.Count) << step.Name;
  }
  // A pending record the count does not know of: the decrement stays at 0.
  AddPathChange("c3", m_main, m_feature, 1);
  EXPECT_EQ(Ask(*changes, MergePathChangeRequest::kDeleteRecord, ChangeItem("c3", 1)).ReadUInt8(),
            0);
  // The count is an unsigned 32-bit value; taking 1 from 0 would wrap to 4294967295.
  EXPECT_EQ(StoredPath(pathId).GetPendingChangeCount(), 0u);

  // The row went with the request before, so the repeat gives status 1 and an event naming the
  // change.
  EXPECT_EQ(Ask(*changes, MergePathChangeRequest::kDeleteRecord, ChangeItem("c3", 1)).ReadUInt8(),
            1);
  EXPECT_EQ(EventRows(), (std::vector<std::uint32_t>{VSM::Event::W0398}));
  EXPECT_EQ(ReportedEvents()[0].P1, Ref("c3"));
}

TEST_P(MergePathChangeTest, QueryNamesTheProjectItemsOfEachChange) {
  // Two tasks of one project name c1 in their history.
  VDB::TStreamDataRecord project;
  // Stored before the tasks, which take its ID as their project.
  project.Type = VDB::TStreamDataRecord::kTypeProject;
  project.Name = "Proj";
  Add(m_repository->GetStreamDataTable(), project);
  for (std::uint32_t number : {7u, 9u}) {
    VDB::TStreamDataRecord task;
    task.Type = VDB::TStreamDataRecord::kTypeTask;
    task.Name = "task " + std::to_string(number);
    task.ProjectID = project.ID;
    // This number, not the task's name, follows the project name in the entry: "Proj/7".
    task.SetUInt32Prop0(number);
    Add(m_repository->GetStreamDataTable(), task);
    VDB::TStreamDataHistoryRecord history;
    history.StreamDataID = task.ID;
    history.ChangeRef = Change("c1").RefNo;
    Add(m_repository->GetStreamDataHistoryTable(), history);
  }
  AddPathChange("c1", m_main, m_feature, 1);
  AddPathChange("c2", m_main, m_feature, 1);
  // Neither c3 row belongs in the first query: this one is in state 2, the next has another
  // destination.
  AddPathChange("c3", m_main, m_feature, 2);
  AddPathChange("c3", m_main, m_other, 1);

  auto* changes = new CMergePathChangeEnum(m_connection.get(), *m_view);
  // Two tasks naming c1 make one entry with both items joined, not two entries. The kind is 3
  // where items are named and 6 where none are.
  EXPECT_EQ(QueryChanges(*changes, 1),
            (std::vector<std::string>{Ref("c1") + " c1 [Proj/7, Proj/9] 3", Ref("c2") + " c2 [] 6",
                                      "end"}));
  // A 2010 client's entries end with the client text; request 200 leaves the target.
  Client(2010, 2);
  Request(EnumRequest::kClose, {}, changes->GetTargetId());
  EXPECT_EQ(QueryChanges(*changes, 2), (std::vector<std::string>{Ref("c3") + " c3", "end"}));
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(MergePathChangeTest, EveryRequestNeedsTheMergeRulesPolicy) {
  SetPolicies({{45, false}, {42, false}});
  auto* changes = new CMergePathChangeEnum(m_connection.get(), *m_view);
  // Put in directly, since a request would be refused. Modify and delete then have a real record
  // to act on, so only the policy can stop them.
  AddPathChange("c2", m_main, m_feature, 1);
  EXPECT_EQ(QueryChanges(*changes, 1), (std::vector<std::string>{"failed"}));
  VCM::CBuffer reply = Ask(*changes, EnumRequest::kAdd, ChangeItem("c1", 1));
  EXPECT_EQ(reply.ReadUInt8(), EnumStatus::kRefused);
  // Here a refused add is answered with the status alone, unlike the merge path target, which
  // sends its item back too.
  EXPECT_EQ(reply.GetReadPosition(), reply.GetLength());
  EXPECT_EQ(Ask(*changes, EnumRequest::kModify, ChangeItem("c2", 2)).ReadUInt8(),
            EnumStatus::kRefused);
  EXPECT_EQ(Ask(*changes, MergePathChangeRequest::kDeleteRecord, ChangeItem("c2", 1)).ReadUInt8(),
            EnumStatus::kRefused);
  // One row for each request, in the order sent: query, add, modify, delete.
  EXPECT_EQ(EventRows(), (std::vector<std::uint32_t>{VSM::Event::W0394, VSM::Event::W0395,
                                                     VSM::Event::W0397, VSM::Event::W0399}));
  // The query's event names the missing policy, while the add's names the change it was for.
  EXPECT_EQ(ReportedEvents()[0].P1, "Enable Merge Rules");
  EXPECT_EQ(ReportedEvents()[1].P1, Ref("c1"));
  // Nothing changed.
  VDB::CIterator rows(m_repository->GetMergePathChangeTable(), 0);
  VDB::TMergePathChangeRecord row;
  ASSERT_TRUE(rows.GetFirst(row));
  // State 1 shows that the modify did not take effect, and the single row that nothing was added
  // or deleted.
  EXPECT_EQ(row.State, 1);
  EXPECT_FALSE(rows.GetNext(row));
}

// Parameterised tests do not run until their suite is instantiated. The derived fixture is a suite
// of its own and needs its own line; it does not repeat the tests of its base.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(MergePathTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(MergePathChangeTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
