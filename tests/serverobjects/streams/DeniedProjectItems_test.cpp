// The project item target (the view's request 76) as bob drives it (RightsTest.h: no sight of
// Hidden, read-only on NoWrite), on SQLite and native with a fresh server's default policies,
// which make him a projects administrator: the queries tell him nothing of a stream he may not
// see, nor of an item whose every stream is such a one (by any request that sends items, their
// history, statistics or paths), and an item is no way round the stream list's rights, neither
// to link to such a stream nor to rename, re-file or replace a stream or drop its merge paths.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repository/ProjectItemValues.h"
#include "serverobjects/CEnumBase.h"
#include "serverobjects/RightsTest.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO::Test {
namespace {

using Frames = std::vector<KORVAN::Test::TFrame>;
using Item = VDB::TStreamDataRecord;

// The item format level of the fixture's clients (2011.1).
constexpr std::uint32_t kItemLevel = 4;

class DeniedProjectItemsTest : public RightsTest {
 protected:
  // An item as alice made it, straight into the tables, with its stream link.
  std::uint32_t AddItem(const std::string& name, std::uint8_t type, std::uint32_t parent,
                        std::uint32_t stream) {
    Item item;
    item.Name = name;
    item.Type = type;
    item.ParentID = parent;
    item.StreamID = stream;
    if (parent != 0) {
      const Item above = Stored(parent);
      item.ProjectID = above.Type == Item::kTypeProject ? above.ID : above.ProjectID;
      item.VersionID = above.Type == Item::kTypeVersion ? above.ID : above.VersionID;
    }
    Add(m_repository->GetStreamDataTable(), item);
    if (stream != 0) {
      VDB::TStreamXRefRecord link;
      link.StreamDataID = item.ID;
      link.StreamID = stream;
      Add(m_repository->GetStreamXRefTable(), link);
    }
    return item.ID;
  }
  Item Stored(std::uint32_t id) {
    VDB::CIterator items(m_repository->GetStreamDataTable(), 0);
    Item item(id);
    EXPECT_TRUE(items.GetEqual(item)) << id;
    return item;
  }
  std::size_t ItemCount() {
    return VSM::Test::ReadAll<Item>(m_repository->GetStreamDataTable()).size();
  }
  VDB::TStreamRecord StoredStream(std::uint32_t id) {
    m_repository->ClearStreamCache();
    VDB::TStreamRecord stream;
    EXPECT_TRUE(m_repository->FindStream(id, stream)) << id;
    return stream;
  }
  std::size_t StreamCount() {
    return VSM::Test::ReadAll<VDB::TStreamRecord>(m_repository->GetStreamTable()).size();
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> MergePaths() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const auto& path :
         VSM::Test::ReadAll<VDB::TMergePathRecord>(m_repository->GetMergePathTable()))
      pairs.emplace_back(path.SrcStreamID, path.DstStreamID);
    return pairs;
  }
  void AddMergePath(std::uint32_t source, std::uint32_t destination) {
    VDB::TMergePathRecord path;
    path.SrcStreamID = source;
    path.DstStreamID = destination;
    path.Type = 1;
    Add(m_repository->GetMergePathTable(), path);
  }

  // Code 0 of the item target with the query's properties {1: kind, then id/value pairs}.
  Frames Query(std::uint16_t target, std::uint16_t kind,
               const std::vector<std::pair<std::uint16_t, std::uint32_t>>& values) {
    VCM::CPropertyList criteria;
    criteria.SetUInt16(1, kind);
    for (const auto& [id, value] : values) criteria.SetUInt32(id, value);
    VCM::CBuffer fields;
    fields.WritePropertyList(criteria);
    return Ask(target, EnumRequest::kQuery, fields);
  }
  // The items the target sent (message 0), by name ("" for the empty item of a change).
  static std::vector<std::string> ItemsOf(const Frames& frames, std::uint16_t target) {
    std::vector<std::string> names;
    for (const auto& frame : frames) {
      if (frame.Target != target || frame.Message != EnumMessage::kItem) continue;
      VCM::CBuffer message = frame.AsBuffer();
      VRO::TStreamData item;
      item.Read(message, kItemLevel);
      names.push_back(item.Name);
    }
    return names;
  }
  // Whether a frame holds the text (names and texts travel as UTF-8).
  static bool Shows(const Frames& frames, std::string_view text) {
    for (const auto& frame : frames)
      if (std::string_view(reinterpret_cast<const char*>(frame.Bytes.data()), frame.Bytes.size())
              .find(text) != std::string_view::npos)
        return true;
    return false;
  }
  static std::size_t CountOf(const Frames& frames, std::uint16_t target, std::uint16_t message) {
    std::size_t count = 0;
    for (const auto& frame : frames)
      if (frame.Target == target && frame.Message == message) ++count;
    return count;
  }
  // Code 1 (add) or 3 (modify) with the item; the reply's status.
  int Send(std::uint16_t target, std::uint16_t code, const VRO::TStreamData& item) {
    VCM::CBuffer fields;
    item.Write(fields, kItemLevel);
    return AskStatus(target, code, fields);
  }
  // A request of the item target that names an item (and a second number).
  int AskItem(std::uint16_t target, std::uint16_t code, std::uint32_t item,
              std::optional<std::uint32_t> second = std::nullopt) {
    VCM::CBuffer fields;
    fields.WriteUInt32(item);
    if (second) fields.WriteUInt32(*second);
    return AskStatus(target, code, fields);
  }
  void HideFromBob(std::uint32_t stream) {
    SetList(stream, kStreamLevelFolderID, {{Alice(), kAllRights}});
    m_repository->ClearStreamCache();
  }
};

// A stream bob may not see is, for every query of the item target, a stream that is not there:
// its changes (and the change that made it, "Created stream Hidden"), the items linked to it or
// to its changes, its merge flags on an item. Alice is told all of it by the same requests.
TEST_P(DeniedProjectItemsTest, QueriesTellNothingOfAHiddenStream) {
  const std::uint32_t project = AddItem("Apollo", Item::kTypeProject, 0, 0);
  const std::uint32_t veiled = AddItem("Veiled", Item::kTypeVersion, project, m_hidden.ID);
  VDB::TStreamDataHistoryRecord link = VRO::MakeStreamDataChangesetHistory(
      Change("h1").RefNo, m_hidden.ID, Alice(), VRO::kChangeChangeset, Stored(veiled));
  Add(m_repository->GetStreamDataHistoryTable(), link);
  // A change of Main waiting to be merged into Hidden: the item's pending-merge flag.
  VDB::TMergePathChangeRecord pending;
  pending.ChangeRef = Change("m1").RefNo;
  pending.SrcStreamID = m_main.ID;
  pending.DstStreamID = m_hidden.ID;
  pending.State = VDB::kMergePathChangePending;
  Add(m_repository->GetMergePathChangeTable(), pending);

  struct TCase {
    std::uint16_t Kind;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> Values;
  };
  const TCase cases[] = {
      {8, {{5, m_hidden.ID}}},            // the stream's timeline
      {6, {{5, m_hidden.ID}}},            // the items linked to the stream
      {6, {{5, m_hidden.ID}, {16, 1}}},   // the tasks one may take in it
      {2, {{13, Change("h1").RefNo}}},    // the items linked to its change
  };
  for (const std::string user : {"alice", "bob"}) {
    As(user);
    const std::uint16_t target = OpenTarget(76);
    for (const TCase& c : cases) {
      SCOPED_TRACE(user + " kind " + std::to_string(c.Kind));
      const Frames frames = Query(target, c.Kind, c.Values);
      EXPECT_EQ(CountOf(frames, target, EnumMessage::kComplete), 1u);
      const bool tasks = c.Values.size() == 2;
      if (user == "alice" && !tasks) {
        EXPECT_FALSE(ItemsOf(frames, target).empty());
        if (c.Kind == 8) {
          EXPECT_EQ(CountOf(frames, target, StreamDataMessage::kChange), 2u);
          EXPECT_TRUE(Shows(frames, "Created stream Hidden"));
        }
      } else if (user == "bob") {
        EXPECT_EQ(ItemsOf(frames, target), std::vector<std::string>{});
        EXPECT_EQ(CountOf(frames, target, StreamDataMessage::kChange), 0u);
        EXPECT_FALSE(Shows(frames, "Hidden"));
      }
    }
    // Code 10, the item linked to the stream.
    VCM::CBuffer stream;
    stream.WriteUInt32(m_hidden.ID);
    const Frames linked = Ask(target, StreamDataRequest::kStreamItem, stream);
    const auto replies = FramesOf(linked, target, StreamDataRequest::kStreamItem | 0x8000);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].AsBuffer().ReadUInt32(), user == "alice" ? veiled : 0u) << user;
    // The item, whose one stream is Hidden, is out of bob's sight too; alice has it with its
    // pending-merge flag (the byte after the item for these clients), which is its stream's.
    const Frames item = Query(target, 6, {{12, veiled}});
    const auto sent = FramesOf(item, target, EnumMessage::kItem);
    ASSERT_EQ(sent.size(), user == "alice" ? 1u : 0u) << user;
    if (user == "alice") {
      EXPECT_EQ(sent[0].Bytes.back(), 1);
    }
  }
}

// An item whose every stream bob may not see is out of his sight too: its own stream bears its
// name ("Hidden" here, as an item's stream does), so the item is the stream's name. No request
// sends it or an entry of its history: the queries of the item target by id, by change (0 too:
// the entries of no change), by parent and subtree, its ancestors, the item's stream (code 9), its
// history (request 78, by item and the recent ones), its statistics (82, 83), its path (84, and the
// path in an update's start reply); and an entry linking a visible item to a change of Hidden gives
// bob no change number. Alice is told all of it.
TEST_P(DeniedProjectItemsTest, AnItemOutOfSightIsNotThere) {
  const std::uint32_t dev = Stream("Dev").ID;
  const std::uint32_t project = AddItem("Apollo", Item::kTypeProject, 0, 0);
  const std::uint32_t veiled = AddItem("Hidden", Item::kTypeVersion, project, m_hidden.ID);
  const std::uint32_t shade = AddItem("Shadeline", Item::kTypeFeature, veiled, m_hidden.ID);
  const std::uint32_t open = AddItem("Openline", Item::kTypeFeature, veiled, dev);
  const std::uint32_t chore = AddItem("Chore", Item::kTypeTask, veiled, 0);
  for (const std::uint32_t id : {project, veiled, shade, open, chore})
    Add(m_repository->GetStreamDataHistoryTable(),
        VRO::MakeStreamDataHistory(Stored(id), Alice(), Item()));
  const std::uint32_t h1 = Change("h1").RefNo;
  Add(m_repository->GetStreamDataHistoryTable(),
      VRO::MakeStreamDataChangesetHistory(h1, m_hidden.ID, Alice(), VRO::kChangeChangeset,
                                          Stored(project)));
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    ASSERT_TRUE(m_repository->RebuildStreamDataStats(transaction));
    transaction.Commit();
  }
  // A subtree query that sends features and tasks and descends through versions, whatever their
  // state.
  const std::uint32_t leaves = VRO::kTypeBitTask | VRO::kTypeBitFeature | 0x1FC0;
  const std::uint32_t through = VRO::kTypeBitVersion | 0x1FC0;
  struct TCase {
    const char* What;
    std::uint16_t Kind;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> Values;
  };
  const TCase queries[] = {
      {"the version by id", 6, {{12, veiled}}},
      {"the feature by id", 6, {{12, shade}}},
      {"the items of no change", 2, {{13, 0}}},
      {"the task's ancestors", 5, {{12, chore}}},
      {"the project's subtree", 3, {{12, project}, {16, leaves}, {17, through}}},
  };
  const auto shows = [](const Frames& frames) {
    return Shows(frames, "Hidden") || Shows(frames, "Shadeline");
  };
  for (const std::string user : {"alice", "bob"}) {
    As(user);
    const bool bob = user == "bob";
    const std::uint16_t items = OpenTarget(76);
    for (const TCase& query : queries) {
      SCOPED_TRACE(user + ": " + query.What);
      const Frames frames = Query(items, query.Kind, query.Values);
      EXPECT_EQ(shows(frames), !bob);
      if (bob) {
        EXPECT_FALSE(Mentions(frames, "Hidden"));
      }
    }
    // Below the hidden version bob sees the items that are his to see.
    const Frames subtree = Query(items, 3, {{12, project}, {16, leaves}, {17, through}});
    EXPECT_TRUE(Shows(subtree, "Openline")) << user;
    EXPECT_TRUE(Shows(subtree, "Chore")) << user;
    // The project's latest change is Hidden's h1 for alice only.
    const auto sent =
        FramesOf(Query(items, 6, {{12, project}, {16, 1}}), items, EnumMessage::kItem);
    ASSERT_EQ(sent.size(), 1u) << user;
    VCM::CBuffer message = sent[0].AsBuffer();
    VRO::TStreamData value;
    value.Read(message, kItemLevel);
    EXPECT_EQ(value.ChangeRef, bob ? 0u : h1) << user;
    // Code 9: where the version lives.
    VCM::CBuffer id;
    id.WriteUInt32(veiled);
    const auto lives = FramesOf(Ask(items, StreamDataRequest::kItemStream, id), items,
                                StreamDataRequest::kItemStream | 0x8000);
    ASSERT_EQ(lives.size(), 1u);
    EXPECT_EQ(lives[0].AsBuffer().ReadUInt32(), bob ? 0u : m_hidden.ID) << user;

    // Request 78: the version's history, and the newest entries of the repository.
    const std::uint16_t history = OpenTarget(78);
    for (const auto& values : {std::vector<std::pair<std::uint16_t, std::uint32_t>>{{12, veiled}},
                               std::vector<std::pair<std::uint16_t, std::uint32_t>>{}}) {
      const Frames frames = Query(history, values.empty() ? 0 : 6, values);
      EXPECT_EQ(shows(frames), !bob) << user << " history";
    }
    // Requests 82 and 83: the statistics rows name their items.
    VCM::CBuffer children;
    children.WriteUInt32(project);
    children.WritePropertyList(VCM::CPropertyList());
    EXPECT_EQ(shows(Ask(m_view->GetTargetId(), 82, children)), !bob) << user << " statistics";
    VCM::CBuffer rows;
    rows.WriteUInt32(veiled);
    rows.WriteUInt8(5);
    rows.WritePropertyList(VCM::CPropertyList());
    EXPECT_EQ(shows(Ask(m_view->GetTargetId(), 83, rows)), !bob) << user << " statistics";
    // Request 84: the path resolves to the version for alice alone.
    VCM::CBuffer path;
    path.WriteFilePath(Path("Apollo/Hidden"));
    const Frames resolved = Ask(m_view->GetTargetId(), 84, path);
    const auto replies = FramesOf(resolved, m_view->GetTargetId(), 84 | 0x8000);
    ASSERT_EQ(replies.size(), 1u);
    VCM::CBuffer answer = replies[0].AsBuffer();
    EXPECT_EQ(answer.ReadUInt8(), bob ? 5 : 0) << user;
    EXPECT_EQ(answer.ReadUInt32(), bob ? 0u : veiled) << user;
    // An update of Dev names its item by its path, which passes no item out of sight.
    VCM::CBuffer update;
    update.WriteUInt32(0);
    update.WriteUInt32(dev);
    update.WriteSHA1(IdentityOf(77).GetBytes());
    const std::uint16_t updating = OpenTarget(20, update);
    VCM::CBuffer start;
    start.WriteFilePath(VCM::CFilePath());
    start.WriteUInt8(0);
    start.WriteUInt32(0);
    const Frames started = Ask(updating, 0, start);
    EXPECT_EQ(Status(started, updating, 0), 0) << user;
    EXPECT_TRUE(Shows(started, "Openline")) << user;
    EXPECT_EQ(Shows(started, "Apollo/Hidden/Openline"), !bob) << user;
  }
}

// An item links only to a stream bob sees, and renaming or closing an item renames the stream
// or drops its merge paths only where the stream list and the merge path list would let him:
// not for Hidden (no sight) nor NoWrite (no move right). Each refusal stores nothing; in Dev, which
// he may administer, the same requests go through.
TEST_P(DeniedProjectItemsTest, ItemsChangeNoStreamTheUserMayNotChange) {
  const std::uint32_t project = AddItem("Apollo", Item::kTypeProject, 0, 0);
  const std::uint32_t dev = Stream("Dev").ID;
  const std::uint16_t target = OpenTarget(76);

  // A Version named as the hidden stream and linked to it is not added.
  VRO::TStreamData added;
  added.Name = "Hidden";
  added.Type = Item::kTypeVersion;
  added.ParentID = project;
  added.StreamID = m_hidden.ID;
  const std::size_t before = ItemCount();
  EXPECT_EQ(Send(target, EnumRequest::kAdd, added), 1);
  EXPECT_EQ(ItemCount(), before);

  // alice's items: renamed by bob, their streams are not.
  for (const VDB::TStreamRecord* stream : {&m_hidden, &m_noWrite}) {
    SCOPED_TRACE(stream->Name);
    const std::uint32_t id = AddItem(stream->Name, Item::kTypeVersion, project, stream->ID);
    VRO::TStreamData renamed(Stored(id));
    renamed.Name = "Renamed";
    EXPECT_EQ(Send(target, EnumRequest::kModify, renamed), 1);
    EXPECT_EQ(StoredStream(stream->ID).Name, stream->Name);
    EXPECT_EQ(Stored(id).Name, stream->Name);
    // Linking his own item to it afterwards is no way round either.
    const std::uint32_t own = AddItem("Own " + stream->Name, Item::kTypeVersion, project, 0);
    VRO::TStreamData relinked(Stored(own));
    relinked.StreamID = stream->ID;
    EXPECT_EQ(Send(target, EnumRequest::kModify, relinked), stream == &m_hidden ? 1 : 0);
  }
  const std::uint32_t devItem = AddItem("Dev", Item::kTypeVersion, project, dev);
  VRO::TStreamData devRenamed(Stored(devItem));
  devRenamed.Name = "Dev2";
  EXPECT_EQ(Send(target, EnumRequest::kModify, devRenamed), 0);
  EXPECT_EQ(StoredStream(dev).Name, "Dev2");

  // Closing alice's item of Hidden would drop her merge path Hidden -> Main.
  AddMergePath(m_hidden.ID, m_main.ID);
  AddMergePath(dev, m_main.ID);
  const std::uint32_t hiddenItem = AddItem("Closing", Item::kTypeVersion, project, m_hidden.ID);
  VRO::TStreamData closed(Stored(hiddenItem));
  closed.State = Item::kStateCompleted;
  EXPECT_EQ(Send(target, EnumRequest::kModify, closed), 1);
  EXPECT_EQ(Stored(hiddenItem).State, Item::kStateOpen);
  VRO::TStreamData devClosed(Stored(devItem));
  devClosed.State = Item::kStateCompleted;
  EXPECT_EQ(Send(target, EnumRequest::kModify, devClosed), 0);
  EXPECT_EQ(MergePaths(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                              {m_hidden.ID, m_main.ID}}));
}

// Consolidating a project files the streams of its open versions into stream folders: a move of
// each stream, which bob may not make for Hidden or NoWrite. Refused, nothing of it is kept;
// a project whose stream is Dev is consolidated.
TEST_P(DeniedProjectItemsTest, ConsolidationMovesNoStreamTheUserMayNotMove) {
  const std::uint16_t target = OpenTarget(76);
  for (const VDB::TStreamRecord* stream : {&m_hidden, &m_noWrite}) {
    SCOPED_TRACE(stream->Name);
    const std::uint32_t project = AddItem("P" + stream->Name, Item::kTypeProject, 0, 0);
    AddItem("1.0", Item::kTypeVersion, project, stream->ID);
    const std::size_t streams = StreamCount();
    EXPECT_EQ(AskItem(target, StreamDataRequest::kConsolidate, project), 4);
    EXPECT_EQ(StoredStream(stream->ID).ParentID, 0u);
    EXPECT_EQ(StreamCount(), streams);
    EXPECT_EQ(Stored(project).StreamID, 0u);
  }
  const std::uint32_t project = AddItem("PDev", Item::kTypeProject, 0, 0);
  AddItem("1.0", Item::kTypeVersion, project, Stream("Dev").ID);
  EXPECT_EQ(AskItem(target, StreamDataRequest::kConsolidate, project), 0);
  EXPECT_NE(StoredStream(Stream("Dev").ID).ParentID, 0u);
}

// Moving a feature to another version replaces its stream, branched from the old version's, by
// one branched from the new version's, and carries the old stream's changes into it: a stream
// bob may not see is not replaced (its changes would come to him); one he sees is.
TEST_P(DeniedProjectItemsTest, AMoveReplacesNoStreamTheUserMayNotSee) {
  const std::uint32_t dev = Stream("Dev").ID;  // based on Main
  const std::uint32_t project = AddItem("Apollo", Item::kTypeProject, 0, 0);
  const std::uint32_t from = AddItem("1.0", Item::kTypeVersion, project, m_main.ID);
  const std::uint32_t to = AddItem("2.0", Item::kTypeVersion, project, Stream("Projects/Leaf").ID);
  const std::uint32_t feature = AddItem("Landing", Item::kTypeFeature, from, dev);
  const std::uint16_t target = OpenTarget(76);
  HideFromBob(dev);
  const std::size_t streams = StreamCount();
  EXPECT_EQ(AskItem(target, StreamDataRequest::kMove, feature, to), 1);
  EXPECT_EQ(Stored(feature).ParentID, from);
  EXPECT_EQ(Stored(feature).StreamID, dev);
  EXPECT_EQ(StreamCount(), streams);
  EXPECT_EQ(MergePaths().size(), 0u);

  SetList(dev, kStreamLevelFolderID, {{Alice(), kAllRights}, {Bob(), kAllRights}});
  m_repository->ClearStreamCache();
  EXPECT_EQ(AskItem(target, StreamDataRequest::kMove, feature, to), 0);
  EXPECT_EQ(Stored(feature).ParentID, to);
  EXPECT_NE(Stored(feature).StreamID, dev);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DeniedProjectItemsTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,
                                           CRepositoryBuilder::EBackEnd::kNative),
                         BackEndName);

}  // namespace
}  // namespace KORVAN::VSO::Test
