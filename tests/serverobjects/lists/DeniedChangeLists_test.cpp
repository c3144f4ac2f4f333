// What the change lists tell a user of places he may not read or see (SQLite and native),
// through the view's requests 15, 16, 17, 52 and 70 on the connection: nothing of a stream he
// may not see (its changes, their descriptions, the branch entries and links into it, the merges
// into it, its place among a file's streams), and no description or item of a change that
// touches only a folder he may not read.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "serverobjects/DeniedPlacesTest.h"
#include "serverobjects/lists/CChangeEnum.h"
#include "serverobjects/lists/CFileHistoryEnum.h"
#include "serverobjects/merge/CMergePathChangeEnum.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "vcm/DateTime.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

using KORVAN::Test::TFrame;

class DeniedChangeListsTest : public DeniedPlacesTest {
 protected:
  // The change's reference (its ChangeID).
  std::string Reference(const std::string& description) { return Change(description).ChangeID; }

  // The change entries (message 1) of a list: {ChangeID, description}.
  static std::vector<std::pair<std::string, std::string>> Entries(const std::vector<TFrame>& frames) {
    return Entries(frames, [](const TFrame& frame) {
      return frame.Target != 0 && frame.Message == ChangeListMessage::kEntry;
    });
  }
  // The same of the frames `wanted` names, each a change as the lists write it.
  static std::vector<std::pair<std::string, std::string>> Entries(
      const std::vector<TFrame>& frames, const std::function<bool(const TFrame&)>& wanted) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const TFrame& frame : frames) {
      if (!wanted(frame)) continue;
      VCM::CBuffer entry = frame.AsBuffer();
      entry.ReadUInt32();
      const std::string name = entry.ReadString();
      for (int i = 0; i < 4; ++i) entry.ReadUInt32();  // client id, number, stream, mapping
      for (int i = 0; i < 7; ++i) entry.ReadUInt16();  // the time
      entries.emplace_back(name, entry.ReadString());
    }
    return entries;
  }
};

struct TListRequest {
  const char* Name;
  std::uint16_t Code;
  std::function<Bytes()> Body;
};

// Each list as alice sees it shows the denied places; as bob sees it, nothing of them.
TEST_P(DeniedChangeListsTest, NoListNamesOrDescribesWhatTheUserMayNotRead) {
  const VCM::CPropertyList none;
  VCM::CPropertyList branches;  // filter kind 3 collects the branch entries of child streams
  branches.SetUInt16(1, 3);
  VCM::CPropertyList search;
  search.SetString(14, "work");
  const TListRequest requests[] = {
      {"the changes of Main", 15,
       [&]() { return CRequestBody().U32(m_main).Properties(none); }},
      {"the changes of Main with branch entries", 15,
       [&]() { return CRequestBody().U32(m_main).Properties(branches); }},
      {"the changes of Shadow", 15,
       [&]() { return CRequestBody().U32(m_shadow).Properties(none); }},
      {"every change (a search without text)", 15,
       [&]() { return CRequestBody().U32(0).Properties(none); }},
      {"a search for \"work\"", 15,
       [&]() { return CRequestBody().U32(0).Properties(search); }},
      {"vault-work by reference", 16,
       [&]() {
         return CRequestBody().U32(0).U32(0).Text(Reference("vault-work"));
       }},
      {"shadow-work by number", 16,
       [&]() {
         return CRequestBody().U32(Change("shadow-work").RefNo).U32(0);
       }},
      {"the items of mixed-work", 17,
       [&]() {
         return CRequestBody().Text(Reference("mixed-work")).Properties();
       }},
      {"where mixed-work has gone (merged into Shadow)", 52,
       [&]() { return CRequestBody().U32(Change("mixed-work").RefNo); }},
      {"the items of shadow-work", 17,
       [&]() {
         return CRequestBody().Text(Reference("shadow-work")).Properties();
       }},
  };
  for (const TListRequest& request : requests) {
    As(m_alice);
    EXPECT_TRUE(ShowsDenied(Ask(m_view->GetTargetId(), request.Code, request.Body())))
        << "alice: " << request.Name;
    As(m_bob);
    const std::vector<TFrame> bob = Ask(m_view->GetTargetId(), request.Code, request.Body());
    EXPECT_FALSE(ShowsDenied(bob)) << "bob: " << request.Name;
    EXPECT_FALSE(bob.empty()) << "bob: " << request.Name;
  }
}

// A change that touches only the denied folder is listed to bob, without its description; one
// that touches it beside an open file keeps it. The stream's own changes are his.
TEST_P(DeniedChangeListsTest, AChangeOfTheDeniedFolderAloneIsListedWithoutItsDescription) {
  As(m_bob);
  const std::vector<std::pair<std::string, std::string>> entries =
      Entries(Ask(m_view->GetTargetId(), 15, CRequestBody().U32(m_main).Properties()));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {Reference("mixed-work"), "mixed-work"},
      {Reference("vault-work"), ""},
      {Reference("start"), "start"},
      {Change("Created stream Main").ChangeID, "Created stream Main"},
  };
  EXPECT_EQ(entries, expected);
  // The search by a text leaves out what bob may not read of: that it matched would say it.
  VCM::CPropertyList search;
  search.SetString(14, "work");
  const std::vector<std::pair<std::string, std::string>> found =
      Entries(Ask(m_view->GetTargetId(), 15, CRequestBody().U32(0).Properties(search)));
  const std::vector<std::pair<std::string, std::string>> expectedFound = {
      {Reference("dev-work"), "dev-work"},
      {Reference("mixed-work"), "mixed-work"},
  };
  EXPECT_EQ(found, expectedFound);
}

// The other lists of a stream's changes say no more of them than the change list: the project
// item target's timeline of a stream (request 76, query kind 8, message 3) and the changes
// waiting on a merge path (request 75) list the change of the denied folder to bob without its
// description, and to alice with it; the changes bob may read keep theirs.
TEST_P(DeniedChangeListsTest, EveryListOfChangesHoldsBackTheDescriptionOfTheDeniedFolder) {
  for (const char* change : {"vault-work", "mixed-work"}) {
    VDB::TMergePathChangeRecord waiting;
    waiting.ChangeRef = Change(change).RefNo;
    waiting.SrcStreamID = m_main;
    waiting.DstStreamID = m_dev;
    waiting.State = VDB::kMergePathChangePending;
    Add(m_repository->GetMergePathChangeTable(), waiting);
  }
  VCM::CPropertyList timeline;
  timeline.SetUInt16(1, 8);
  timeline.SetUInt32(5, m_main);
  VCM::CPropertyList queue;
  queue.SetUInt32(MergePathChangeFilter::kSource, m_main);
  queue.SetUInt32(MergePathChangeFilter::kDestination, m_dev);
  queue.SetUInt16(MergePathChangeFilter::kState, VDB::kMergePathChangePending);
  struct TList {
    const char* Name;
    std::uint16_t Request;
    const VCM::CPropertyList& Query;
    std::uint16_t Message;
  };
  const TList lists[] = {
      {"the timeline of Main", 76, timeline, StreamDataMessage::kChange},
      {"the changes from Main waiting for Dev", 75, queue, EnumMessage::kItem},
  };
  for (const TList& list : lists) {
    for (const std::uint32_t user : {m_alice, m_bob}) {
      SCOPED_TRACE(std::string(list.Name) + (user == m_alice ? " as alice" : " as bob"));
      As(user);
      const std::uint16_t target = Open(list.Request);
      const std::vector<TFrame> frames =
          Ask(target, EnumRequest::kQuery, CRequestBody().Properties(list.Query));
      const auto entries = Entries(frames, [&](const TFrame& frame) {
        return frame.Target == target && frame.Message == list.Message;
      });
      const std::pair<std::string, std::string> vault{Reference("vault-work"),
                                                      user == m_alice ? "vault-work" : ""};
      const std::pair<std::string, std::string> mixed{Reference("mixed-work"), "mixed-work"};
      EXPECT_NE(std::find(entries.begin(), entries.end(), vault), entries.end());
      EXPECT_NE(std::find(entries.begin(), entries.end(), mixed), entries.end());
      EXPECT_EQ(ShowsDenied(frames), user == m_alice);
    }
  }
}

// The links of a change into a stream bob may not see (message 3) are left out, and those that
// lead on from there.
TEST_P(DeniedChangeListsTest, LinksIntoAStreamTheUserMayNotSeeAreLeftOut) {
  const Bytes devChanges = CRequestBody().U32(m_dev).Properties();
  As(m_alice);
  std::vector<TFrame> frames = Ask(m_view->GetTargetId(), 15, devChanges);
  std::vector<std::uint32_t> linkedStreams;
  for (const TFrame& frame : frames) {
    if (frame.Target == 0 || frame.Message != ChangeListMessage::kLinkedChange) continue;
    VCM::CBuffer link = frame.AsBuffer();
    link.ReadUInt32();
    link.ReadUInt32();
    linkedStreams.push_back(link.ReadUInt32());
  }
  // dev-work merged shadow-work, which merged mixed-work of Main.
  EXPECT_EQ(linkedStreams, (std::vector<std::uint32_t>{m_shadow, m_main}));
  As(m_bob);
  frames = Ask(m_view->GetTargetId(), 15, devChanges);
  for (const TFrame& frame : frames)
    EXPECT_FALSE(frame.Target != 0 && frame.Message == ChangeListMessage::kLinkedChange);
  EXPECT_EQ(Entries(frames).size(), 2u);  // dev-work and the stream's creation
}

class DeniedFileHistoryTest : public DeniedChangeListsTest {
 protected:
  // The history of the file in the stream, followed into its base and with its child streams:
  // {kind, stream} of every item, and whether it shows anything of the denied places.
  std::pair<std::vector<std::pair<std::uint8_t, std::uint32_t>>, bool> History(
      std::uint32_t stream, std::uint32_t file) {
    const std::uint16_t target =
        Open(70, CRequestBody().U32(stream).U32(file).U32(FileHistory::kShowChildren |
                                                          FileHistory::kFollowBase));
    const std::vector<TFrame> frames = Ask(target, 0, CRequestBody().Properties());
    EXPECT_EQ(MessagesOf(frames, target).back(), 1) << "the list ends well";
    std::vector<std::pair<std::uint8_t, std::uint32_t>> items;
    for (const TFrame& frame : FramesOf(frames, target, 0)) {
      VCM::CBuffer item = frame.AsBuffer();
      const std::uint8_t kind = item.ReadUInt8();
      item.ReadString();
      item.ReadString();
      item.ReadUInt32();
      VCM::ReadDateTimeFromBuffer(item);
      item.ReadString();
      item.ReadString();
      item.ReadUInt16();
      VCM::CFilePath path;
      item.ReadFilePath(path);
      CArray<VCM::TIntegration> integrations;
      item.ReadIntegrations(integrations);
      items.emplace_back(kind, item.ReadUInt32());
    }
    return {items, ShowsDenied(frames)};
  }
  // The streams of the items of the kind.
  static std::vector<std::uint32_t> StreamsOf(
      const std::vector<std::pair<std::uint8_t, std::uint32_t>>& items, std::uint8_t kind) {
    std::vector<std::uint32_t> streams;
    for (const auto& [itemKind, stream] : items)
      if (itemKind == kind) streams.push_back(stream);
    std::sort(streams.begin(), streams.end());
    return streams;
  }
};

// The history of open/o.txt in Main with its child streams: alice's names Dev and Shadow, bob's
// names Dev alone.
TEST_P(DeniedFileHistoryTest, AFileHistoryNamesNoChildStreamTheUserMayNotSee) {
  const std::uint32_t file = m_model.FindFile(Stream("Main"), {"open", "o.txt"});
  ASSERT_NE(file, 0u);
  As(m_alice);
  const auto [alice, aliceShown] = History(m_main, file);
  EXPECT_EQ(StreamsOf(alice, FileHistory::kChildStreamItem),
            (std::vector<std::uint32_t>{std::min(m_dev, m_shadow), std::max(m_dev, m_shadow)}));
  EXPECT_TRUE(aliceShown);
  As(m_bob);
  const auto [bob, bobShown] = History(m_main, file);
  EXPECT_EQ(StreamsOf(bob, FileHistory::kChildStreamItem), std::vector<std::uint32_t>{m_dev});
  EXPECT_FALSE(bobShown);
}

// A stream based on Shadow whose own lists let bob in: the history of its file, followed into
// the base, goes on into Shadow for alice and ends at the stream for bob, Shadow unnamed.
TEST_P(DeniedFileHistoryTest, AFileHistoryEndsAtABaseTheUserMayNotSee) {
  Restart("stream Below base Shadow\n"
          "change Below alice 2024-01-06T00:00:00Z below-work\n"
          "  edit shade.txt \"below one\\n\"\n"
          "end\n");
  const VDB::TStreamRecord below = Stream("Below");
  for (const std::uint32_t folder : {0xFFFFFFFFu, below.RootFolderID})
    Add(m_repository->GetFolderPermissionsTable(),
        FolderPermissions(below.ID, folder, {m_alice, m_bob}, {kAll, kAll}));
  m_repository->ClearStreamCache();
  const std::uint32_t file = m_model.FindFile(below, {"shade.txt"});
  ASSERT_NE(file, 0u);
  const auto streams = [](const std::vector<std::pair<std::uint8_t, std::uint32_t>>& items) {
    std::vector<std::uint32_t> all;
    for (const auto& item : items) all.push_back(item.second);
    return all;
  };
  As(m_alice);
  const std::vector<std::uint32_t> alice = streams(History(below.ID, file).first);
  EXPECT_NE(std::find(alice.begin(), alice.end(), m_shadow), alice.end());
  As(m_bob);
  const std::vector<std::uint32_t> bob = streams(History(below.ID, file).first);
  EXPECT_EQ(std::find(bob.begin(), bob.end(), m_shadow), bob.end());
  EXPECT_NE(std::find(bob.begin(), bob.end(), below.ID), bob.end());
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(DeniedFileHistoryTest);

KORVAN_BUILT_REPOSITORY_BACK_ENDS(DeniedChangeListsTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
