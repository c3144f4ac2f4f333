// Shared folders: the value record, the component list's match rules and path mapping, and the
// shared-folder list target with the checks before a create, on records written directly into a
// SQLite repository.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/ViewTestSupport.h"
#include "serverobjects/components/CComponentChecker.h"
#include "serverobjects/components/CComponentEnum.h"
#include "serverobjects/components/CComponentList.h"
#include "serverobjects/components/CComponentProxy.h"
#include "serverobjects/components/TComponent.h"
#include "serverobjects/view/AccessList.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO::Test {
namespace {

VDB::TStreamComponentRecord SharedFolder(std::uint32_t dst, const std::string& dstPath,
                                         std::uint32_t src, const std::string& srcPath) {
  VDB::TStreamComponentRecord record;
  record.DstStreamID = dst;
  record.DstStreamPath = PathOf(dstPath);
  record.SrcStreamID = src;
  record.SrcStreamPath = PathOf(srcPath);
  return record;
}

// A property list as a query carries it: u16 length, then {u16 id, u16 length, value} items.
Bytes PropertyList(const std::vector<std::pair<std::uint16_t, Bytes>>& items) {
  Bytes list;
  for (const auto& [id, value] : items) list = Cat({list, U16(id), U16(value.size()), value});
  return Cat({U16(list.size()), list});
}

// A path in its wire form: u16 byte count, then each component followed by a zero byte.
Bytes WirePath(const std::vector<std::string>& components) {
  Bytes bytes;
  for (const std::string& component : components) {
    bytes.insert(bytes.end(), component.begin(), component.end());
    bytes.push_back(0);
  }
  return Cat({U16(bytes.size()), bytes});
}

class ComponentTest : public ViewTest {
 protected:
  // The view and the shared-folder target on a logged-on connection; the frames of their
  // creation are read away.
  void OpenTarget() {
    Hello(2011, 1);
    m_view = NewView();
    m_target = new CComponentEnum(m_connection.get(), *m_view);
    Output();
  }
  void Query(const std::vector<std::pair<std::uint16_t, Bytes>>& items) {
    Request(EnumRequest::kQuery, PropertyList(items), m_target->GetTargetId());
  }
  // The frames since the last call as (message, component) pairs; a message 0 is decoded as a
  // shared folder, the others keep an empty component.
  std::vector<std::pair<std::uint16_t, std::string>> Messages() {
    std::vector<std::pair<std::uint16_t, std::string>> messages;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      EXPECT_EQ(frame.Target, m_target->GetTargetId());
      std::string text;
      VCM::CBuffer body = frame.AsBuffer();
      if (frame.Message == EnumMessage::kItem) {
        VRO::TComponent c;
        c.ID = body.ReadUInt32();
        c.FirstStreamID = body.ReadUInt32();
        body.ReadFilePath(c.FirstPath);
        c.SecondStreamID = body.ReadUInt32();
        body.ReadFilePath(c.SecondPath);
        c.CopyRefNo = body.ReadUInt32();
        c.Flags = body.ReadUInt32();
        text = std::to_string(c.ID) + " " + std::to_string(c.FirstStreamID) + ":" +
               c.GetFirstPath() + " " + std::to_string(c.SecondStreamID) + ":" + c.GetSecondPath() +
               " flags " + std::to_string(c.Flags);
      } else if (frame.Message == kComponentQueryFailedMessage) {
        text = body.ReadString();
      }
      messages.emplace_back(frame.Message, text);
    }
    return messages;
  }

  // Adds the shared folders in order and answers their ids.
  std::vector<std::uint32_t> AddSharedFolders(std::vector<VDB::TStreamComponentRecord> records) {
    std::vector<std::uint32_t> ids;
    for (const auto& record : AddRecords(m_repository->GetStreamComponentTable(), records))
      ids.push_back(record.ID);
    return ids;
  }

  // A stream with an empty root folder (its record and first revision).
  std::uint32_t AddStreamWithRoot(const std::string& name) {
    VDB::TFolderRecord folder =
        AddRecords(m_repository->GetFolderTable(), std::vector{VDB::TFolderRecord()})[0];
    const std::uint32_t stream = AddStream(0, folder.ID, name);
    folder.Streams.Add(stream);
    folder.HeadRevisions.Add(1);
    UpdateRecord(m_repository->GetFolderTable(), folder);
    VDB::TFolderRevRecord revision;
    revision.ID = folder.ID;
    revision.Stream = stream;
    revision.Revision = 1;
    AddRecords(m_repository->GetFolderRevTable(), std::vector{revision});
    return stream;
  }
  // Streams with empty root folders up to the id: the lists send only shared folders whose
  // places the user sees, and a stream without a root folder has no place to see.
  void AddStreamsUpTo(std::uint32_t last) {
    for (std::uint32_t id = 0; id < last;) id = AddStreamWithRoot("S" + std::to_string(id + 1));
  }
  // Every shared-folder record as "id dst:/path src:/path props-length".
  std::vector<std::string> Stored() {
    std::vector<std::string> rows;
    VDB::CIterator records(m_repository->GetStreamComponentTable(), 0);
    VDB::TStreamComponentRecord r;
    for (bool found = records.GetFirst(r); found; found = records.GetNext(r))
      rows.push_back(std::to_string(r.ID) + " " + std::to_string(r.DstStreamID) + ":" +
                     VRO::PathTextOrRoot(r.DstStreamPath) + " " + std::to_string(r.SrcStreamID) +
                     ":" + VRO::PathTextOrRoot(r.SrcStreamPath));
    return rows;
  }
  // Sends a request to the target and answers its result byte (0xFF without a reply).
  std::uint8_t Answer(std::uint16_t code, const Bytes& body) {
    Request(code, body, m_target->GetTargetId());
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    if (frames.size() != 1 || frames[0].Message != (0x8000 | code)) return 0xFF;
    const std::vector<std::uint8_t> reply = frames[0].Body();
    return reply.size() == 1 ? reply[0] : 0xFF;
  }

  CReposView* m_view = nullptr;
  CComponentEnum* m_target = nullptr;
};

TEST(TComponentTest, AssignOrdersTheSidesAndReadsTheCopyRefNo) {
  VDB::TStreamComponentRecord record = SharedFolder(4, "dst/f", 9, "src");
  record.ID = 12;
  record.Props.SetUInt32(VRO::kComponentPropCopyRefNo, 0x01020304);

  VRO::TComponent destinationFirst;
  ASSERT_TRUE(destinationFirst.Assign(record, 0));
  EXPECT_EQ(destinationFirst.ID, 12u);
  EXPECT_EQ(destinationFirst.FirstStreamID, 4u);
  EXPECT_EQ(destinationFirst.GetFirstPath(), "/dst/f");
  EXPECT_EQ(destinationFirst.SecondStreamID, 9u);
  EXPECT_EQ(destinationFirst.GetSecondPath(), "/src");
  EXPECT_EQ(destinationFirst.CopyRefNo, 0x01020304u);

  const VRO::TComponent sourceFirst(record, VRO::kComponentSourceFirst | VRO::kComponentBelowPath);
  EXPECT_EQ(sourceFirst.FirstStreamID, 9u);
  EXPECT_EQ(sourceFirst.SecondStreamID, 4u);
  EXPECT_EQ(sourceFirst.Flags, VRO::kComponentSourceFirst | VRO::kComponentBelowPath);

  // An item 0 of another width is no RefNo; a record without a stream is no component.
  record.Props = VCM::CPropertyList();
  record.Props.SetUInt16(VRO::kComponentPropCopyRefNo, 7);
  record.SrcStreamID = 0;
  VRO::TComponent invalid;
  EXPECT_FALSE(invalid.Assign(record, 0));
  EXPECT_EQ(invalid.CopyRefNo, 0u);
  EXPECT_EQ(VRO::PathTextOrRoot(VCM::CFilePath()), "/");
}

TEST(ComponentListPathTest, MapPathThroughComponent) {
  VRO::TComponent component;
  component.FirstPath = PathOf("a/B");
  component.SecondPath = PathOf("x/y");
  struct TCase {
    const char* Path;
    const char* Expected;
  } cases[] = {{"a/b", "/x/y"}, {"A/b/c/d.txt", "/x/y/c/d.txt"}, {"a", "/"}, {"a/bc", "/"}};
  for (const TCase& c : cases) {
    const VCM::CFilePath mapped = MapPathThroughComponent(component, PathOf(c.Path));
    // The empty path (outside) shows as "/", as does a mapping onto an empty SecondPath.
    EXPECT_EQ(VRO::PathTextOrRoot(mapped), c.Expected) << c.Path;
  }
  EXPECT_EQ(MapPathThroughComponent(component, PathOf("q")).GetCount(), 0u);
}

TEST_F(ComponentTest, FindAppliesEveryMatchRule) {
  // Stream 1 holds shared folders at a, a/b, a/b/c, A/B/E/F and q, and is the source of one at
  // a/b/c/d. One record at a/b names no source stream and is never a component.
  const std::vector<std::uint32_t> ids = AddSharedFolders({
      SharedFolder(1, "a/b", 2, "x"),       // b
      SharedFolder(1, "a/b/c", 3, "y"),     // c
      SharedFolder(1, "a", 4, "z"),         // a
      SharedFolder(1, "q", 5, "w"),         // q
      SharedFolder(6, "m", 1, "a/b/c/d"),   // d, stream 1 is its source
      SharedFolder(1, "A/B/E/F", 7, "v"),   // f
      SharedFolder(1, "a/b", 0, "broken"),  // never valid
  });
  const std::uint32_t b = ids[0], c = ids[1], a = ids[2], q = ids[3], d = ids[4], f = ids[5];
  constexpr std::uint32_t kBelow = VRO::kComponentBelowPath;
  constexpr std::uint32_t kContains = VRO::kComponentContainsPath;

  struct TCase {
    const char* Name;
    const char* Path;
    std::uint32_t Flags;
    std::uint32_t Excluded;
    bool OtherFirst;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Expected;  // id, relation
    bool Inside;
  };
  const TCase cases[] = {
      {"all", "a/b", kMatchAll, 0, false, {{b, 0}, {c, 0}, {a, 0}, {q, 0}, {f, 0}, {d, 0}}, false},
      {"exact", "A/b", kMatchExact, 0, false, {{b, 0}}, false},
      {"inside",
       "a/b",
       kMatchInside,
       0,
       false,
       {{b, 0}, {c, kBelow}, {f, kBelow}, {d, kBelow}},
       false},
      {"overlap",
       "a/b",
       kMatchOverlap,
       0,
       false,
       {{b, 0}, {c, kBelow}, {a, kContains}, {f, kBelow}, {d, kBelow}},
       false},
      {"containing", "a/b", kMatchContaining, 0, false, {{b, kContains}, {a, kContains}}, false},
      {"child", "a/b", kMatchChild, 0, false, {{b, 0}, {c, kBelow}}, true},
      {"child at a deeper folder", "a/b/c", kMatchChild, 0, false, {{c, 0}, {d, kBelow}}, true},
      {"child below nothing", "a/b/e", kMatchChild, 0, false, {{f, kBelow}}, false},
      {"note containing", "a/b/zz", kMatchNoteContaining, 0, false, {}, true},
      {"note containing outside", "zz", kMatchNoteContaining, 0, false, {}, false},
      {"first only", "a/b", kMatchOverlap | kMatchFirstOnly, 0, false, {{b, 0}}, false},
      {"first only, later records matching too",
       "a/b/c/d/e",
       kMatchContaining | kMatchFirstOnly,
       0,
       false,
       {{b, kContains}},
       false},
      {"excluded",
       "a/b",
       kMatchOverlap,
       b,
       false,
       {{c, kBelow}, {a, kContains}, {f, kBelow}, {d, kBelow}},
       false},
      {"excluded source", "a/b/c/d", kMatchExact, d, false, {}, false},
      {"other stream first",
       "a/b/c/d",
       kMatchContaining,
       0,
       true,
       {{b, kContains}, {c, kContains}, {a, kContains}, {d, kContains}},
       false},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    CComponentList list(*m_repository);
    const bool found = list.Find(1, PathOf(tc.Path), tc.Flags, tc.OtherFirst, tc.Excluded, nullptr);
    EXPECT_EQ(found, !tc.Expected.empty());
    EXPECT_EQ(list.IsInside(), tc.Inside);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    VRO::TComponent component;
    for (std::int32_t position = 0; list.GetNext(component, position);) {
      got.emplace_back(component.ID, component.Flags & ~VRO::kComponentSourceFirst);
      // The searched stream is the first side unless the other one is asked for; the source-
      // first bit says which side of the record that is.
      const bool streamIsSource = component.ID == d;
      EXPECT_EQ(component.FirstStreamID == 1, !tc.OtherFirst) << component.ID;
      EXPECT_EQ((component.Flags & VRO::kComponentSourceFirst) != 0,
                streamIsSource != tc.OtherFirst)
          << component.ID;
    }
    EXPECT_EQ(got, tc.Expected);
  }
}

TEST_F(ComponentTest, FindAccumulatesAndIsSharedNameReadsTheFirstSide) {
  AddSharedFolders({SharedFolder(1, "a/Lib", 2, "x"), SharedFolder(3, "m", 1, "a/tools")});
  CComponentList list(*m_repository);
  EXPECT_FALSE(list.IsSharedName("Lib"));  // an empty list
  EXPECT_TRUE(list.Find(1, PathOf("a"), kMatchChild, false, 0, nullptr));
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_FALSE(list.IsInside());
  EXPECT_TRUE(list.IsSharedName("Lib"));
  EXPECT_TRUE(list.IsSharedName("tools"));
  EXPECT_FALSE(list.IsSharedName("lib"));  // names compare exactly
  EXPECT_FALSE(list.IsSharedName("m"));    // the other side's name

  // A second search appends; at a shared folder itself the inside flag answers for any name.
  EXPECT_TRUE(list.Find(1, PathOf("a/lib"), kMatchChild, false, 0, nullptr));
  EXPECT_EQ(list.GetCount(), 3);
  EXPECT_TRUE(list.IsInside());
  EXPECT_TRUE(list.IsSharedName("anything at all"));
}

TEST_F(ComponentTest, QueriesSendOneMessagePerComponentThenTheEnd) {
  OpenTarget();
  AddStreamsUpTo(9);
  Query({});
  EXPECT_EQ(FrameBytes(), std::vector<Bytes>{ExpectedFrame(m_target->GetTargetId(), 1)});

  VDB::TStreamComponentRecord copied = SharedFolder(4, "d/x", 9, "s");
  copied.Props.SetUInt32(VRO::kComponentPropCopyRefNo, 0x11223344);
  const std::vector<std::uint32_t> ids = AddSharedFolders({
      copied,
      SharedFolder(2, "a", 4, "q"),
      SharedFolder(5, "b", 0, "nowhere"),  // no source stream: never sent
      SharedFolder(7, "m", 4, "d/x/y"),
  });
  const std::string r1 = std::to_string(ids[0]), r2 = std::to_string(ids[1]),
                    r4 = std::to_string(ids[3]);

  // The whole list in destination order, destination side first; one record as golden bytes.
  Query({});
  const std::vector<Bytes> frames = FrameBytes();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1], ExpectedFrame(m_target->GetTargetId(), 0,
                                     Cat({U32(ids[0]), U32(4), WirePath({"d", "x"}), U32(9),
                                          WirePath({"s"}), U32(0x11223344), U32(0)})));
  Query({});
  using M = std::vector<std::pair<std::uint16_t, std::string>>;
  EXPECT_EQ(Messages(), (M{{0, r2 + " 2:/a 4:/q flags 0"},
                           {0, r1 + " 4:/d/x 9:/s flags 0"},
                           {0, r4 + " 7:/m 4:/d/x/y flags 0"},
                           {1, ""}}));

  // A record read from a request is written back as it came (add changes nothing and answers
  // 1).
  const Bytes item =
      Cat({U32(3), U32(4), WirePath({"p", "q"}), U32(5), WirePath({}), U32(6), U32(7)});
  Request(EnumRequest::kAdd, item, m_target->GetTargetId());
  EXPECT_EQ(FrameBytes(),
            std::vector<Bytes>{ExpectedFrame(m_target->GetTargetId(), 0x8000 | EnumRequest::kAdd,
                                             Cat({{1}, item}))});

  // One stream: its destinations, then its sources, the stream first.
  Query({{ComponentQuery::kStream, U32(4)}});
  EXPECT_EQ(Messages(), (M{{0, r1 + " 4:/d/x 9:/s flags 0"},
                           {0, r2 + " 4:/q 2:/a flags 1"},
                           {0, r4 + " 4:/d/x/y 7:/m flags 1"},
                           {1, ""}}));
  // Property 8 without 9 is no shared-folder query.
  Query({{ComponentQuery::kComponent, U32(ids[0])}, {ComponentQuery::kStream, U32(2)}});
  EXPECT_EQ(Messages(), (M{{0, r2 + " 2:/a 4:/q flags 0"}, {1, ""}}));

  // One side of a shared folder: the record with that side second, then what overlaps that
  // side with the other stream first.
  Query({{ComponentQuery::kComponent, U32(ids[0])}, {ComponentQuery::kSide, {0}}});
  EXPECT_EQ(Messages(),
            (M{{0, r1 + " 9:/s 4:/d/x flags 1"}, {0, r4 + " 7:/m 4:/d/x/y flags 4"}, {1, ""}}));
  Query({{ComponentQuery::kComponent, U32(ids[1])}, {ComponentQuery::kSide, {1}}});
  EXPECT_EQ(Messages(), (M{{0, r2 + " 2:/a 4:/q flags 0"}, {1, ""}}));

  // A path without a stream fails without the text.
  Query({{ComponentQuery::kPath, {'d', 0}}});
  EXPECT_EQ(Messages(), (M{{2, ""}}));

  // A missing shared folder: the failure text once, then only the failed end.
  Query({{ComponentQuery::kComponent, U32(999)}, {ComponentQuery::kSide, {1}}});
  EXPECT_EQ(Messages(),
            (M{{200, "Failed to get all shared folders. Please consult the event log."}, {2, ""}}));
  EXPECT_EQ(ReportedEvents().back().Row, VSM::Event::E0436);
  EXPECT_EQ(TextOf("E0436"),
            "Failed to initialise shared folder enum. Cannot find shared folder with id '999'");
  Query({{ComponentQuery::kComponent, U32(998)}, {ComponentQuery::kSide, {1}}});
  EXPECT_EQ(Messages(), (M{{2, ""}}));

  // A record cut short is corrupt input: no answer, and the connection is closed.
  m_events.clear();
  Request(EnumRequest::kAdd, Bytes(item.begin(), item.end() - 1), m_target->GetTargetId());
  EXPECT_TRUE(FrameBytes().empty());
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0011"});
}

TEST_F(ComponentTest, LinkedLocationsAreTopmostPerStreamInKeyTextOrder) {
  OpenTarget();
  AddStreamsUpTo(12);
  // lib of stream 5 is shared into stream 12 at ext/lib and into stream 3 at y; Y of stream 3
  // is shared into stream 12 at Ext/Lib, the same folder written in other case. Stream 12 is
  // reached twice and stream 3 twice, under keys that differ in case only.
  AddSharedFolders({SharedFolder(12, "ext/lib", 5, "lib"), SharedFolder(3, "y", 5, "lib"),
                    SharedFolder(12, "Ext/Lib", 3, "Y")});
  Query({{ComponentQuery::kStream, U32(5)},
         {ComponentQuery::kPath, {'l', 'i', 'b', '/', 's', 'u', 'b', 0}}});
  using M = std::vector<std::pair<std::uint16_t, std::string>>;
  // Keys in text order: "12-/Ext/Lib/sub", "12-/ext/lib/sub", "3-/Y/sub", "3-/y/sub",
  // "5-/lib/sub". The start goes; a location at or below a later one of its stream goes.
  EXPECT_EQ(Messages(),
            (M{{0, "0 12:/ext/lib/sub 0:/ flags 0"}, {0, "0 3:/y/sub 0:/ flags 0"}, {1, ""}}));
}

TEST_F(ComponentTest, LinkedLocationsOfAFolderNestedInItsOwnSourceEnd) {
  OpenTarget();
  // a of stream 1 shows a/b of the same stream: every turn maps a/b/x one level deeper
  // (a/b/b/x, a/b/b/b/x, ...), so only the bound of the walk ends it.
  AddSharedFolders({SharedFolder(1, "a", 1, "a/b")});
  Query({{ComponentQuery::kStream, U32(1)}, {ComponentQuery::kPath, {'a', '/', 'b', '/', 'x', 0}}});
  const auto messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().first, EnumMessage::kComplete);
  EXPECT_LE(messages.size(), kMaxLinkVisits + 2);
}

// Shared folders and permissions that one case of the creation check starts from.
struct TCheckCase {
  const char* Name;
  std::vector<VDB::TStreamComponentRecord> Records;
  std::uint32_t DeniedOnDst;  // right bits taken from the destination stream's list
  std::uint32_t DeniedOnSrc;
  const char* DstPath;
  std::uint8_t Expected;
  const char* Event;  // "" for none
  const char* Text;
};

TEST_F(ComponentTest, CheckCreateRefusesExistingLoopsAndMissingRights) {
  OpenTarget();
  const std::uint32_t dst = AddStreamWithRoot("Dst");
  const std::uint32_t src = AddStreamWithRoot("Src");
  // A chain of n shared folders from the source folder through streams 1000, 1001, ... that
  // never reaches the destination.
  auto chain = [&](std::uint32_t n) {
    std::vector<VDB::TStreamComponentRecord> records{SharedFolder(1000, "f", src, "out")};
    for (std::uint32_t i = 1; i < n; ++i)
      records.push_back(SharedFolder(1000 + i, "f", 1000 + i - 1, "f"));
    return records;
  };
  const TCheckCase cases[] = {
      {"allowed", {}, 0, 0, "in", 0, "", ""},
      {"a shared folder at the destination",
       {SharedFolder(dst, "IN/Q", 99, "z")},
       0,
       0,
       "in/q",
       1,
       "E0437",
       "Failed to create shared folder '\\in\\q' in stream 'Dst'. A shared folder already "
       "exists in this folder."},
      {"the source already reaches the destination",
       {SharedFolder(src, "out/sub", dst, "in")},
       0,
       0,
       "in",
       1,
       "E0445",
       "Failed to create shared folder '\\in' in stream 'Dst'. The source folder is linked to "
       "other shared folders which are linked to the destination folder."},
      {"the destination already reaches the source",
       {SharedFolder(dst, "in", src, "out/z")},
       0,
       0,
       "in/q",
       1,
       "E0445",
       nullptr},
      {"through a third stream",
       {SharedFolder(30, "c", src, "out"), SharedFolder(dst, "in/q", 30, "c")},
       0,
       0,
       "in/q/r",
       1,
       "E0445",
       nullptr},
      {"250 visits", chain(250), 0, 0, "in", 0, "", ""},
      {"more than 250 visits", chain(251), 0, 0, "in", 1, "E0445", nullptr},
      {"no right to modify shared folders in the destination",
       {},
       Access::kModifySharedFolders,
       0,
       "in/q",
       4,
       "W0383",
       "Failed to create shared folder '/in/q'. You do not have permission to modify shared "
       "folders in stream 'Dst'."},
      {"no right to share from the source",
       {},
       0,
       Access::kShareFrom,
       "in",
       4,
       "W0384",
       "Failed to create shared folder '/in' in stream 'Dst'. You do not have permission to "
       "create a shared folder from stream 'Src'."},
  };
  for (const TCheckCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    DeleteAll<VDB::TStreamComponentRecord>(m_repository->GetStreamComponentTable());
    DeleteAll<VDB::TFolderPermissionsRecord>(m_repository->GetFolderPermissionsTable());
    if (!tc.Records.empty()) AddSharedFolders(tc.Records);
    AddRecords(m_repository->GetFolderPermissionsTable(),
               std::vector{Permissions(dst, kStreamLevelFolderID, {0}, {~tc.DeniedOnDst}),
                           Permissions(src, kStreamLevelFolderID, {0}, {~tc.DeniedOnSrc})});
    m_events.clear();
    CComponentChecker checker(*m_view);
    EXPECT_EQ(checker.CheckCreate(dst, PathOf(tc.DstPath), src, PathOf("out")), tc.Expected);
    EXPECT_EQ(Codes(),
              tc.Event[0] == 0 ? std::vector<std::string>{} : std::vector<std::string>{tc.Event});
    if (tc.Text != nullptr && tc.Text[0] != 0) {
      EXPECT_EQ(TextOf(tc.Event), tc.Text);
    }
  }
  // A stream that does not exist fails without an event.
  m_events.clear();
  CComponentChecker checker(*m_view);
  EXPECT_EQ(checker.CheckCreate(dst, PathOf("in"), 4242, PathOf("out")), 1);
  EXPECT_TRUE(m_events.empty());
}

TEST_F(ComponentTest, CanModifySharedFoldersAnswersPerStream) {
  OpenTarget();
  const std::uint32_t open = AddStream(0, 0, "Open");
  const std::uint32_t closed = AddStream(0, 0, "Closed");
  AddRecords(
      m_repository->GetFolderPermissionsTable(),
      std::vector{Permissions(closed, kStreamLevelFolderID, {0}, {~Access::kModifySharedFolders})});
  const struct {
    std::uint32_t Stream;
    std::uint8_t Expected;
  } cases[] = {{open, 0}, {closed, 4}, {4242, 1}};
  for (const auto& c : cases) {
    Request(ComponentRequest::kCanModify, U32(c.Stream), m_target->GetTargetId());
    EXPECT_EQ(FrameBytes(),
              std::vector<Bytes>{ExpectedFrame(
                  m_target->GetTargetId(), 0x8000 | ComponentRequest::kCanModify, {c.Expected})})
        << c.Stream;
  }
}

// One request of the create, update and delete table: the shared folders besides the fixture's
// one (which is E, Dst's "shared" from Src's "lib"), the rights taken away, and the request.
struct TChangeCase {
  const char* Name;
  std::function<std::vector<VDB::TStreamComponentRecord>(std::uint32_t dst, std::uint32_t src)>
      Extra;
  std::uint32_t DeniedOnDst;
  std::uint32_t DeniedOnSrc;
  std::uint16_t Code;
  std::function<Bytes(std::uint32_t e, std::uint32_t dst, std::uint32_t src)> Body;
  std::uint8_t Expected;
  const char* Event;
  const char* Text;  // null: not compared
};

TEST_F(ComponentTest, CreateUpdateAndDeleteWriteNothingWhenRefusedOrFailed) {
  OpenTarget();
  const std::uint32_t dst = AddStreamWithRoot("Dst");
  const std::uint32_t src = AddStreamWithRoot("Src");
  const std::uint32_t third = AddStreamWithRoot("Third");
  auto none = [](std::uint32_t, std::uint32_t) {
    return std::vector<VDB::TStreamComponentRecord>{};
  };
  auto create = [](std::uint32_t d, const std::string& dp, std::uint32_t s2,
                   const std::string& sp) {
    return Cat({U32(d), WirePath({dp}), U32(s2), WirePath({sp})});
  };
  const std::uint16_t kCreate = ComponentRequest::kCreate;
  const std::uint16_t kDelete = ComponentRequest::kDelete;
  const std::uint16_t kUpdate = ComponentRequest::kUpdate;
  const std::uint32_t kModify = Access::kModifySharedFolders;
  const std::uint32_t kShare = Access::kShareFrom;
  const TChangeCase cases[] = {
      {"create where one exists", none, 0, 0, kCreate,
       [&](std::uint32_t, std::uint32_t d, std::uint32_t s2) {
         return create(d, "SHARED", s2, "x");
       },
       1, "E0437", nullptr},
      {"create without the right in the destination", none, kModify, 0, kCreate,
       [&](std::uint32_t, std::uint32_t d, std::uint32_t s2) { return create(d, "new", s2, "x"); },
       4, "W0383", nullptr},
      {"create without sharing from the source", none, 0, kShare, kCreate,
       [&](std::uint32_t, std::uint32_t d, std::uint32_t s2) { return create(d, "new", s2, "x"); },
       4, "W0384", nullptr},
      {"create whose copy fails", none, 0, 0, kCreate,
       [&](std::uint32_t, std::uint32_t d, std::uint32_t s2) { return create(d, "new", s2, "x"); },
       1, "E0425", "Failed to create shared folder '\\new' in stream 'Dst'."},
      {"delete a missing one", none, 0, 0, kDelete,
       [](std::uint32_t, std::uint32_t, std::uint32_t) {
         return Cat({U32(999), {1}, {0}});
       },
       1, "E0422", nullptr},
      {"delete on the source side without the right there", none, 0, kModify, kDelete,
       [](std::uint32_t e, std::uint32_t, std::uint32_t) {
         return Cat({U32(e), {1}, {0}});
       },
       4, "W0385",
       "Failed to delete shared folder '/lib' in stream 'Src'. You do not have permission to "
       "modify this shared folder."},
      {"delete with a content deletion that fails", none, 0, 0, kDelete,
       [](std::uint32_t e, std::uint32_t, std::uint32_t) {
         return Cat({U32(e), {0}, {1}});
       },
       1, "E0424", nullptr},
      {"update a missing one", none, 0, 0, kUpdate,
       [](std::uint32_t, std::uint32_t, std::uint32_t s2) {
         return Cat({U32(999), {0}, U32(s2), WirePath({"x"})});
       },
       1, "E0440", nullptr},
      {"swap onto a source folder that holds one",
       [&](std::uint32_t, std::uint32_t s2) {
         return std::vector{SharedFolder(s2, "lib", third, "t")};
       },
       0, 0, kUpdate,
       [&](std::uint32_t e, std::uint32_t, std::uint32_t) {
         return Cat({U32(e), {1}, U32(third), WirePath({"t2"})});
       },
       1, "E0438", nullptr},
      {"re-base onto a folder linked back to the destination",
       [&](std::uint32_t d, std::uint32_t) {
         return std::vector{SharedFolder(third, "t/g", d, "shared")};
       },
       0, 0, kUpdate,
       [&](std::uint32_t e, std::uint32_t, std::uint32_t) {
         return Cat({U32(e), {0}, U32(third), WirePath({"t"})});
       },
       1, "E0446",
       "Failed to update shared folder '\\shared' in stream 'Dst'. The source folder is linked to "
       "other shared folders which are linked to the destination folder. "},
      {"update without the right in the destination", none, kModify, 0, kUpdate,
       [](std::uint32_t e, std::uint32_t, std::uint32_t s2) {
         return Cat({U32(e), {0}, U32(s2), WirePath({"x"})});
       },
       4, "W0386", nullptr},
      {"update without sharing from the new source", none, 0, kShare, kUpdate,
       [](std::uint32_t e, std::uint32_t, std::uint32_t s2) {
         return Cat({U32(e), {0}, U32(s2), WirePath({"x"})});
       },
       4, "W0387",
       "Failed to update shared folder '/shared' in stream 'Dst'. You do not have permission to "
       "create a shared folder from stream 'Src'."},
      {"update whose copy fails", none, 0, 0, kUpdate,
       [](std::uint32_t e, std::uint32_t, std::uint32_t s2) {
         return Cat({U32(e), {0}, U32(s2), WirePath({"x"})});
       },
       1, "E0439", nullptr},
  };
  for (const TChangeCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    DeleteAll<VDB::TStreamComponentRecord>(m_repository->GetStreamComponentTable());
    DeleteAll<VDB::TFolderPermissionsRecord>(m_repository->GetFolderPermissionsTable());
    std::vector<VDB::TStreamComponentRecord> records{SharedFolder(dst, "shared", src, "lib")};
    for (const auto& extra : tc.Extra(dst, src)) records.push_back(extra);
    const std::uint32_t e = AddSharedFolders(records)[0];
    AddRecords(m_repository->GetFolderPermissionsTable(),
               std::vector{Permissions(dst, kStreamLevelFolderID, {0}, {~tc.DeniedOnDst}),
                           Permissions(src, kStreamLevelFolderID, {0}, {~tc.DeniedOnSrc})});
    const std::vector<std::string> before = Stored();
    m_events.clear();
    EXPECT_EQ(Answer(tc.Code, tc.Body(e, dst, src)), tc.Expected);
    std::vector<std::string> codes = Codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), tc.Event);
    codes.pop_back();
    // A changeset the proxy began reports its own failures first: this repository has no
    // configuration record, so the begin fails and the stream is not read; the folder path
    // then finds no root folder (E0091) and its folders wait for a parent that never comes
    // (E0401); the changeset holds no item when it is abandoned.
    for (const std::string& code : codes) {
      EXPECT_TRUE(code == "E0020" || code == "W0484" || code == "E0091" || code == "E0401") << code;
    }
    if (tc.Text != nullptr) {
      EXPECT_EQ(TextOf(tc.Event), tc.Text);
    }
    EXPECT_EQ(Stored(), before);
  }

  // Deleting without the content removes the record alone.
  m_events.clear();
  const std::vector<std::string> before = Stored();
  ASSERT_EQ(before.size(), 1u);
  const std::uint32_t e = static_cast<std::uint32_t>(std::stoul(before[0]));
  EXPECT_EQ(Answer(kDelete, Cat({U32(e), {0}, {0}})), 0);
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0028"});
  EXPECT_EQ(TextOf("I0028"), "Shared folder '\\shared' in stream 'Dst' has been deleted.");
  EXPECT_TRUE(Stored().empty());
}

TEST_F(ComponentTest, ProxyReportsWhatItCannotFindAndAnUncommittedReplayAsFailed) {
  OpenTarget();
  const std::uint32_t dst = AddStream(0, 0, "Dst");
  VDB::TChangeRecord change;
  change.ChangeID = "Dst.7";
  change.StreamID = dst;
  change.Description = "outside the shared folder";
  AddRecords(m_repository->GetChangeTable(), std::vector{change});
  VDB::TStreamComponentRecord record = SharedFolder(dst, "shared", 4242, "lib");
  record.ID = 17;

  VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
  {
    CComponentProxy proxy(*m_view, &transaction, record, nullptr, true);
    std::uint32_t refNo = 5;
    EXPECT_TRUE(proxy.Create(refNo));  // true: failed
    EXPECT_EQ(refNo, 5u);
    EXPECT_EQ(TextOf("E0426"),
              "Failed to create shared folder. Cannot find stream with id '4242'.");
  }
  {
    CComponentProxy proxy(*m_view, &transaction, record, nullptr, true);
    EXPECT_FALSE(proxy.SubmitChange("Dst.99", VCM::TIdentity{}));
    EXPECT_EQ(TextOf("E0474"),
              "Failed to submit to shared folder '17'. Cannot find changeset with id 'Dst.99'.");
  }
  {
    // A change without items in the folder still makes a changeset; one that is not committed
    // is no replay.
    CComponentProxy proxy(*m_view, &transaction, record, nullptr, false);
    EXPECT_FALSE(proxy.SubmitChange("Dst.7", VCM::TIdentity{}));
    EXPECT_EQ(TextOf("E0475"),
              "Failed to submit change 'Dst.7' to shared folder '17'. The submit found errors.");
  }
}

}  // namespace
}  // namespace KORVAN::VSO::Test
