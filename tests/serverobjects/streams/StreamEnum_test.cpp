// The stream list target: which streams the list holds, the bytes of their messages, and the
// requests the target answers.

#include "serverobjects/streams/CStreamEnum.h"

#include <gtest/gtest.h>

#include "serverobjects/ViewTestSupport.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

Bytes Text(const std::string& text) {
  return Cat({U16(static_cast<std::uint32_t>(text.size())), Bytes(text.begin(), text.end())});
}

class StreamEnumTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    Hello(2011, 1);
  }
  // A project item of a stream; the table gives its id.
  std::uint32_t AddItem(std::uint32_t stream, std::uint32_t parent, const std::string& name) {
    VDB::TStreamDataRecord item;
    item.StreamID = stream;
    item.ParentID = parent;
    item.Name = name;
    return AddRecords(m_repository->GetStreamDataTable(), std::vector{item})[0].ID;
  }
  // The ids of the streams in the list messages of the output.
  std::vector<std::uint32_t> ListedIds(std::uint16_t list) {
    std::vector<std::uint32_t> ids;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      if (frame.Target != list || frame.Message != 1) continue;
      VCM::CBuffer message = frame.AsBuffer();
      ids.push_back(message.ReadUInt32());
    }
    return ids;
  }
};

TEST_F(StreamEnumTest, ListShowsVisibleStreamsWithTheirFields) {
  const std::uint32_t folder = AddStream(0, 0, "Projects");
  VDB::TStreamRecord main;
  main.ParentID = folder;
  main.RootFolderID = 20;
  main.Name = "Main";
  main.BaseStreams.Add(folder);
  main.BaseChangeRefNo = 5;
  main.LastChangeRefNo = 9;
  const std::uint32_t stream = AddRecords(m_repository->GetStreamTable(), std::vector{main})[0].ID;
  m_repository->ClearStreamCache();
  const std::uint32_t project = AddItem(0, 0, "Proj");
  const std::uint32_t task = AddItem(stream, project, "Task");
  VDB::TMergePathChangeRecord merge;
  merge.DstStreamID = stream;
  merge.State = 1;
  AddRecords(m_repository->GetMergePathChangeTable(), std::vector{merge});
  AddRecords(m_repository->GetFolderPermissionsTable(),
             std::vector{ViewTest::Permissions(stream, 20, {kUserId}, {0x6}),
                         ViewTest::Permissions(folder, 0xFFFFFFFF, {0}, {0x2})});
  Output();

  CReposView* view = NewView();
  ASSERT_NE(view->GetStreamList(), nullptr);
  const std::uint16_t list = view->GetStreamList()->GetTargetId();
  const Bytes everyone = Cat({U32(1), U32(0), U32(0xFFFFFFFF)});
  // clang-format off
  const Bytes folderBody = Cat({
      U32(folder), U32(0), Text("Projects"), Text(""), U32(0), {1},
      U32(0),                   // own root-folder entry: none
      everyone,                 // the top level's root-folder list: the server default
      U32(1), U32(0), U32(2),   // own stream-level entry
      everyone,                 // the top level's stream-level list: the server default
      U32(0), U32(0),           // base and child streams
      U32(0), U32(0), U32(0),   // parent change, reserved, lock user
      U32(1),                   // merge-path options
      {0}, U16(0), U32(0),      // no pending merge, no project item
      U32(0)});                 // LastChangeRefNo
  const Bytes streamBody = Cat({
      U32(stream), U32(folder), Text("Main"), Text(""), U32(20), {0},
      U32(1), U32(kUserId), U32(6),  // own root-folder entry
      everyone,                      // the folder's root-folder list: the default
      U32(0),                        // own stream-level entry: none
      U32(1), U32(0), U32(2),        // the folder's stream-level list
      U32(1), U32(folder), U32(0),   // base and child streams
      U32(5), U32(0), U32(0),        // BaseChangeRefNo, reserved, lock user
      U32(1),                        // merge-path options
      {1},                           // a merge into the stream is pending
      U16(10), {'P', 'r', 'o', 'j', 0, 'T', 'a', 's', 'k', 0},
      U32(task), U32(9)});
  // clang-format on
  EXPECT_EQ(FrameBytes(), (std::vector<Bytes>{
                              ExpectedFrame(0, 6, Cat({U16(view->GetTargetId()), {1}})),
                              ExpectedFrame(0, 6, Cat({U16(list), {10}})),
                              ExpectedFrame(list, 0),
                              ExpectedFrame(list, 1, folderBody),
                              ExpectedFrame(list, 1, streamBody),
                              ExpectedFrame(list, 2),
                          }));
  EXPECT_TRUE(m_events.empty());
}

TEST_F(StreamEnumTest, StreamsTheListLeavesOut) {
  const std::uint32_t shown = AddStream(0, 10, "Shown");
  const std::uint32_t folder = AddStream(0, 0, "Folder");
  // Neither a folder nor a stream with a root folder.
  VDB::TStreamRecord noRoot;
  noRoot.Name = "NoRoot";
  AddRecords(m_repository->GetStreamTable(), std::vector{noRoot});
  VDB::TStreamRecord deletedByParent;
  deletedByParent.ParentID = 0xFFFFFFFF;
  deletedByParent.RootFolderID = 40;
  deletedByParent.Name = "Gone";
  VDB::TStreamRecord deletedByName;
  deletedByName.RootFolderID = 50;
  deletedByName.Name = "\\pendingdeletion$$5";
  AddRecords(m_repository->GetStreamTable(), std::vector{deletedByParent, deletedByName});
  const std::uint32_t hidden = AddStream(0, 60, "Hidden");
  // Locked by another user: the lock withholds write rights, never the right to see.
  VDB::TStreamRecord locked;
  locked.RootFolderID = 70;
  locked.Name = "Locked";
  locked.Props.SetUInt32(VDB::TStreamRecord::kPropLockUserID, 99);
  const std::uint32_t lockedId =
      AddRecords(m_repository->GetStreamTable(), std::vector{locked})[0].ID;
  // Only user 99 may see "Hidden".
  AddRecords(m_repository->GetFolderPermissionsTable(),
             std::vector{ViewTest::Permissions(hidden, 0xFFFFFFFF, {99}, {0x2}),
                         ViewTest::Permissions(lockedId, 0xFFFFFFFF, {0}, {0x2})});
  m_repository->ClearStreamCache();
  SetDeveloperUser(false);
  CReposView* view = NewView();
  Request(0, {}, view->GetTargetId());
  const std::uint16_t list = view->GetStreamList()->GetTargetId();
  EXPECT_EQ(ListedIds(list), (std::vector<std::uint32_t>{shown, folder, lockedId}));
}

TEST_F(StreamEnumTest, AStreamWithSeveralRowsInTheViewIsSentOnce) {
  const std::uint32_t stream = AddStream(0, 10, "Main");
  AddItem(stream, 0, "one");
  AddItem(stream, 0, "two");
  SetDeveloperUser(false);
  CReposView* view = NewView();
  Request(0, {}, view->GetTargetId());
  EXPECT_EQ(ListedIds(view->GetStreamList()->GetTargetId()), std::vector<std::uint32_t>{stream});
}

TEST_F(StreamEnumTest, ProjectPathStopsAtAMissingOrRepeatedItem) {
  const std::uint32_t stream = AddStream(0, 10, "Main");
  const std::uint32_t first = AddItem(stream, 0, "A");
  // A's parent is itself, through B: the path holds each once.
  const std::uint32_t second = AddItem(0, first, "B");
  VDB::TStreamDataRecord a(first);
  a.StreamID = stream;
  a.ParentID = second;
  a.Name = "A";
  UpdateRecord(m_repository->GetStreamDataTable(), a);
  SetDeveloperUser(false);
  CReposView* view = NewView();
  Request(0, {}, view->GetTargetId());
  const std::uint16_t list = view->GetStreamList()->GetTargetId();
  std::vector<KORVAN::Test::TFrame> frames = Output();
  ASSERT_EQ(frames.size(), 6u);  // message 6, list 0, 1, 2, reply
  const Bytes body = frames[3].Body();
  ASSERT_EQ(frames[3].Target, list);
  const Bytes tail = Cat({{0}, U16(4), {'B', 0, 'A', 0}, U32(first), U32(0)});
  ASSERT_GE(body.size(), tail.size());
  EXPECT_EQ(Bytes(body.end() - static_cast<long>(tail.size()), body.end()), tail);
}

TEST_F(StreamEnumTest, Request0SendsTheListAgainThenAnEmptyReply) {
  const std::uint32_t stream = AddStream(0, 10, "Main");
  CReposView* view = NewView();
  const std::uint16_t list = view->GetStreamList()->GetTargetId();
  Output();
  Request(0, {}, list, 0x01020304);
  std::vector<KORVAN::Test::TFrame> frames = Output();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(list, 0));
  EXPECT_EQ(frames[1].Message, 1);
  EXPECT_EQ(frames[1].AsBuffer().ReadUInt32(), stream);
  EXPECT_EQ(frames[2].Bytes, ExpectedFrame(list, 2));
  EXPECT_EQ(frames[3].Bytes, ExpectedFrame(list, 0x8000));
}

// A stream whose message cannot be sent (its name is longer than a text field can carry).
TEST_F(StreamEnumTest, AFailingListLeavesNoTargetBehind) {
  AddStream(0, 10, std::string(70000, 'x'));
  SetDeveloperUser(false);
  CReposView* view = NewView();
  const std::uint16_t id = view->GetTargetId();
  Output();
  Request(0, {}, id);
  EXPECT_EQ(view->GetStreamList(), nullptr);
  const std::vector<KORVAN::Test::TFrame> frames = Output();
  ASSERT_EQ(frames.size(), 4u);
  // Announced, list begun, closed again; the reply {2, text}.
  ASSERT_EQ(frames[0].Message, 6);
  const std::uint16_t list = frames[0].AsBuffer().ReadUInt16();
  EXPECT_EQ(frames[1].Bytes, ExpectedFrame(list, 0));
  EXPECT_EQ(frames[2].Bytes, ExpectedFrame(0, 7, U16(list)));
  EXPECT_EQ(frames[3].Bytes,
            ExpectedFrame(id, 0x8000, Cat({{2}, Text("Message buffer has exceeded max size")})));
  EXPECT_EQ(m_connection->FindTarget(list), nullptr);
  EXPECT_EQ(TextOf("E0088"),
            "Handled exception whilst processing client messages (Message buffer has exceeded max "
            "size).");

  // With policy 13 the failure leaves the construction: no view and no list stay registered.
  SetDeveloperUser(true);
  const std::int32_t targets = m_connection->GetTargetCount();
  EXPECT_THROW(NewView(), EBaseException);
  EXPECT_EQ(m_connection->GetTargetCount(), targets);
}

TEST_F(StreamEnumTest, SharedFolderRequestsAreRefusedWithE0444) {
  CReposView* view = NewView();
  const std::uint16_t list = view->GetStreamList()->GetTargetId();
  for (const std::uint16_t code : {6, 7, 9}) {
    Output();
    m_events.clear();
    Request(code, {1, 2, 3}, list);
    EXPECT_EQ(
        FrameBytes(),
        (std::vector<Bytes>{ExpectedFrame(list, static_cast<std::uint16_t>(0x8000 | code), {1})}))
        << code;
    EXPECT_EQ(Codes(), std::vector<std::string>{"E0444"});
    EXPECT_EQ(TextOf("E0444"),
              "To work with shared folders on this server you will need to use a client of "
              "version 2008.3 or later.");
  }
}

}  // namespace
}  // namespace KORVAN::VSO::Test
