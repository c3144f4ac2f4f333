// Stream administration through the stream list target, on a built repository (SQLite and
// native): deleting a stream (what it keeps and loses), moving and renaming, deleting a folder
// with what it holds, description and properties per client version, and locks; and the
// refusals, which change nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/EventCatalogue.h"
#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/streams/CStreamEnum.h"
#include "serverobjects/streams/StreamListEntry.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Sends stream administration requests to the stream list target and checks the reply byte, the
// reported events, and the stored and cached records afterwards. SetUp builds this history, ties
// Main, Dev and Other together with links and merge paths, opens the target and drops whatever
// output that caused, so a test starts with empty captures. Requests go through Send, while Read,
// Links, MergePaths and MergePathChanges look straight into the tables. Expectations have to hold
// for both back ends, except where a test branches on GetParam().
const char* const kStreamAdminHistory =
    "user alice\n"
    "stream Projects/Main\n"
    "change Projects/Main alice 2024-01-01T00:00:00Z c1\n  add f \"1\"\nend\n"
    "stream Projects/Dev base Projects/Main\n"
    "change Projects/Dev alice 2024-01-02T00:00:00Z d1\n  edit f \"2\"\nend\n"
    "stream Other\n"
    "stream Projects/Sub/Leaf\n";

// Events are captured twice: Codes and the texts come from m_events, EventIds from the recorder's
// calls. Both pile up over a test, so the one that is compared has to be emptied before the
// request it is meant to judge.
class StreamAdminTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kStreamAdminHistory);
    m_main = Stream("Projects/Main").ID;
    m_dev = Stream("Projects/Dev").ID;
    m_other = Stream("Other").ID;
    // Dev shows a folder of Main and lends one to Other; Main lends one to Other.
    AddLink(m_main, m_dev);
    // With this link Dev is the target of one link and the source of another, so deleting it has
    // to clear both directions. Main to Other does not touch Dev and must survive.
    AddLink(m_dev, m_other);
    AddLink(m_main, m_other);
    // Merge paths both ways between Main and Dev, each with changes, and one Main to Other.
    for (const auto& [src, dst] : {std::pair{m_main, m_dev}, {m_dev, m_main}, {m_main, m_other}}) {
      VDB::TMergePathRecord path;
      path.SrcStreamID = src;
      path.DstStreamID = dst;
      path.Name = "p";
      Add(m_repository->GetMergePathTable(), path);
      // Two changes for each of three paths make six rows. Once Dev is deleted only the two of
      // Main to Other remain, which is why that pair is then expected twice.
      for (std::uint32_t ref : {1U, 2U}) {
        VDB::TMergePathChangeRecord change;
        change.SrcStreamID = src;
        change.DstStreamID = dst;
        change.ChangeRef = ref;
        change.State = VDB::kMergePathChangePending;
        Add(m_repository->GetMergePathChangeTable(), change);
      }
    }
    Request(0, {}, m_view->GetTargetId());  // opens the stream list target
    // A failed ASSERT leaves SetUp and the test body is not run, so the next line never follows a
    // null list.
    ASSERT_NE(m_view->GetStreamList(), nullptr);
    m_list = m_view->GetStreamList()->GetTargetId();
    Output();
    m_events.clear();
    m_recorder->Calls.clear();
  }

  // All links use the same two paths, so tests tell them apart by their stream ids alone.
  void AddLink(std::uint32_t src, std::uint32_t dst) {
    VDB::TStreamComponentRecord link;
    link.SrcStreamID = src;
    link.SrcStreamPath = Path("lib");
    link.DstStreamID = dst;
    link.DstStreamPath = Path("ext/lib");
    Add(m_repository->GetStreamComponentTable(), link);
  }

  // Sends the request and answers the reply's result byte (-1 without a reply).
  int Send(std::uint16_t code, const std::vector<std::uint8_t>& body) {
    // Drops frames left by earlier requests; otherwise they would be counted together with this
    // reply.
    Output();
    Request(code, body, m_list);
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    EXPECT_EQ(frames.size(), 1U);
    // EXPECT does not leave the function, so this return guards the indexing below. No test
    // expects -1, so the caller's comparison fails too.
    if (frames.size() != 1) return -1;
    const std::uint8_t result = frames[0].AsBuffer().ReadUInt8();
    // The reply code is the request code with the top bit set, so request 1 is answered as 0x8001.
    // Comparing the whole frame also rejects bytes behind the result.
    EXPECT_EQ(frames[0].Bytes,
              ExpectedFrame(m_list, static_cast<std::uint16_t>(0x8000 | code), {result}));
    return result;
  }
  int Delete(std::uint32_t streamId) {
    return Send(StreamListRequest::kDeleteStream, U32(streamId));
  }
  // Parent 0 is the top level. A rename is a move that names the parent the stream already has.
  int Move(std::uint32_t streamId, std::uint32_t parentId, const std::string& name) {
    return Send(StreamListRequest::kMoveStream, Cat({U32(streamId), U32(parentId), Text(name)}));
  }
  // A hello of that client version; the session keeps its user.
  void Client(std::uint16_t major, std::uint8_t minor) {
    // The hello carries a default identity, so the id is taken before it and put back after it.
    // The permission lists and locks the tests write name this id.
    const std::uint32_t user = m_connection->GetUserContext().GetRecord().ID;
    Request(7, HelloBody(major, minor, 0, VCM::TIdentity()));
    m_connection->GetUserContext().GetRecord().ID = user;
    Output();
  }
  // Writes the stream's lock holder and merge-path options (0: absent).
  void SetStreamProps(std::uint32_t streamId, std::uint32_t lockUser, std::uint32_t options) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator streams(m_repository->GetStreamTable(), 0, &transaction);
    VDB::TStreamRecord stream;
    stream.ID = streamId;
    // Update writes a whole record, so the stored one is read first and only the two properties
    // are changed in it.
    ASSERT_TRUE(streams.GetEqual(stream, true));
    // Zero skips the write, so a value the stream already has stays: this helper cannot take a
    // lock away.
    if (lockUser != 0) stream.Props.SetUInt32(VDB::TStreamRecord::kPropLockUserID, lockUser);
    if (options != 0) stream.Props.SetUInt32(kStreamPropMergePathOptions, options);
    streams.Update(stream);
    streams.Close();
    transaction.Commit();
    // The write went around the stream list target, so the cache knows nothing of it. Clearing
    // comes after the commit, so that the next lookup loads the new properties and not the old
    // ones.
    m_repository->ClearStreamCache();
  }
  // Answers 0xDEAD when the property is absent, which keeps "never set" apart from a stored 0. An
  // unlocked stream reads 0, one that was never locked reads 0xDEAD.
  static std::uint32_t Prop(const VDB::TStreamRecord& stream, std::uint16_t id) {
    std::uint32_t value = 0;
    return stream.Props.GetUInt32(id, value) ? value : 0xDEAD;
  }
  std::uint32_t User() const { return m_connection->GetUserContext().GetRecord().ID; }
  // A 16-bit byte count and then the bytes without a terminator: "Dev" becomes five bytes, the
  // count 3 and three characters.
  static Bytes Text(const std::string& text) {
    return Cat({U16(static_cast<std::uint32_t>(text.size())), Bytes(text.begin(), text.end())});
  }

  // Reads the table and not the cache, so that a test can hold the result against FindStream. A
  // missing stream fails the test, but the caller still gets a record and goes on.
  VDB::TStreamRecord Read(std::uint32_t id) {
    VDB::CIterator streams(m_repository->GetStreamTable(), 0);
    VDB::TStreamRecord stream;
    stream.ID = id;
    EXPECT_TRUE(streams.GetEqual(stream)) << id;
    return stream;
  }
  // The pairs keep the order of the table, and the vectors are compared element by element, so a
  // snapshot taken before a refusal must match the later one in order as well.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Links() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    for (const auto& link :
         VSM::Test::ReadAll<VDB::TStreamComponentRecord>(m_repository->GetStreamComponentTable()))
      links.emplace_back(link.SrcStreamID, link.DstStreamID);
    return links;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> MergePaths() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> paths;
    for (const auto& path :
         VSM::Test::ReadAll<VDB::TMergePathRecord>(m_repository->GetMergePathTable()))
      paths.emplace_back(path.SrcStreamID, path.DstStreamID);
    return paths;
  }
  // One pair for each change, not for each path: the change reference is dropped, so a path with
  // two changes shows up twice.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> MergePathChanges() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;
    for (const auto& change :
         VSM::Test::ReadAll<VDB::TMergePathChangeRecord>(m_repository->GetMergePathChangeTable()))
      changes.emplace_back(change.SrcStreamID, change.DstStreamID);
    return changes;
  }
  // The catalogue ids of the events reported through the view.
  std::vector<std::uint32_t> EventIds() const {
    // A reported call carries a catalogue row, which is not the id, so each row is looked up for
    // its id.
    std::vector<std::uint32_t> ids;
    for (const TEventCall& call : ReportedEvents())
      ids.push_back(VSM::GetEventCatalogueRow(call.Row).Id.Value());
    return ids;
  }
  std::vector<std::uint32_t> Listed() {
    Output();
    Request(0, {}, m_list);
    std::vector<std::uint32_t> ids;
    // Other frames may arrive with the list. Those of this target with message 1 count as entries,
    // and an entry starts with the stream id.
    for (const KORVAN::Test::TFrame& frame : Output())
      if (frame.Target == m_list && frame.Message == 1)
        ids.push_back(frame.AsBuffer().ReadUInt32());
    return ids;
  }

  std::uint32_t m_main = 0;
  std::uint32_t m_dev = 0;
  std::uint32_t m_other = 0;
  std::uint16_t m_list = 0;
};

// Deleting a stream does not remove its row. It is renamed and taken out of the tree, while its
// root folder and change numbers stay as they were.
TEST_P(StreamAdminTest, DeletedStreamKeepsItsRecordAndLosesLinksAndMergePaths) {
  const VDB::TStreamRecord before = Read(m_dev);
  // Finding Dev in the list first gives its later absence a meaning. That streams are listed at
  // all is asserted for SQLite only; that Dev is gone afterwards, for both back ends.
  if (GetParam() == CRepositoryBuilder::EBackEnd::kSQLite) {
    const std::vector<std::uint32_t> listed = Listed();
    ASSERT_NE(std::find(listed.begin(), listed.end(), m_dev), listed.end());
  }
  ASSERT_EQ(Delete(m_dev), 0);
  EXPECT_TRUE(m_events.empty());

  const VDB::TStreamRecord after = Read(m_dev);
  // A stream with id 7 becomes \pendingdeletion$$7. The id keeps the names apart, since deleted
  // streams all get the same parent, 0xFFFFFFFF.
  EXPECT_EQ(after.Name, "\\pendingdeletion$$" + std::to_string(m_dev));
  EXPECT_EQ(after.ParentID, 0xFFFFFFFFU);
  // Name and parent no longer tell where the stream was, so the description takes over its full
  // former path.
  EXPECT_EQ(after.Description, "Projects/Dev");
  EXPECT_EQ(after.RootFolderID, before.RootFolderID);
  EXPECT_EQ(after.LastChangeRefNo, before.LastChangeRefNo);
  EXPECT_EQ(after.BaseChangeRefNo, before.BaseChangeRefNo);
  // The stream cache holds the deleted form.
  VDB::TStreamRecord cached;
  ASSERT_TRUE(m_repository->FindStream(m_dev, cached));
  EXPECT_EQ(cached.Name, after.Name);

  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(Links(), (Pairs{{m_main, m_other}}));
  EXPECT_EQ(MergePaths(), (Pairs{{m_main, m_other}}));
  EXPECT_EQ(MergePathChanges(), (Pairs{{m_main, m_other}, {m_main, m_other}}));
  const std::vector<std::uint32_t> listed = Listed();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), m_dev), listed.end());
  if (GetParam() == CRepositoryBuilder::EBackEnd::kSQLite) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), m_main), listed.end());
  }
}

TEST_P(StreamAdminTest, RefusalsChangeNothing) {
  struct TCase {
    const char* Label;
    std::uint32_t Stream;
    std::uint32_t EventId;
    std::string Text;
  };
  const std::vector<TCase> cases = {
      {"unknown", 999, 466, "Failed to delete stream.  A stream with ID '999' doesn't exist."},
      {"folder", Stream("Projects/Main").ParentID, 467,
       "Failed to delete stream.  The stream 'Projects' is a stream folder."},
  };
  // The snapshots are compared once, after all cases, so a change made by either case would show.
  const auto links = Links();
  const auto paths = MergePaths();
  for (const TCase& c : cases) {
    m_events.clear();
    m_recorder->Calls.clear();
    EXPECT_EQ(Delete(c.Stream), 1) << c.Label;
    EXPECT_EQ(EventIds(), std::vector<std::uint32_t>{c.EventId}) << c.Label;
    ASSERT_EQ(m_events.size(), 1U) << c.Label;
    EXPECT_EQ(m_events[0].Text, c.Text) << c.Label;
  }
  EXPECT_EQ(Links(), links);
  EXPECT_EQ(MergePaths(), paths);

  // A stream already deleted.
  ASSERT_EQ(Delete(m_other), 0);
  m_events.clear();
  // The record can still be found by its id, so this is not the unknown-stream refusal: the event
  // calls the stream by its deletion name and no longer "Other".
  EXPECT_EQ(Delete(m_other), 1);
  ASSERT_EQ(m_events.size(), 1U);
  EXPECT_EQ(m_events[0].Code, "W0516");
  EXPECT_EQ(m_events[0].Text, "Unable to delete stream \\pendingdeletion$$" +
                                  std::to_string(m_other) +
                                  " - stream is already pending deletion.");
}

TEST_P(StreamAdminTest, WithoutTheDeleteRightNothingChanges) {
  const std::uint32_t user = m_connection->GetUserContext().GetRecord().ID;
  // The list is set on Dev itself and names the session user. Its bits do not include deletion,
  // although the same pair gets past the move check in the move test.
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(m_dev, 0xFFFFFFFF, {user}, {0x2 | 0x400}));
  const VDB::TStreamRecord before = Read(m_dev);
  const auto links = Links();
  const auto paths = MergePaths();
  const auto changes = MergePathChanges();

  // A missing right answers 1 here, whereas moves and property changes refused for a right answer
  // 4.
  EXPECT_EQ(Delete(m_dev), 1);
  EXPECT_EQ(EventIds(), std::vector<std::uint32_t>{371});
  EXPECT_EQ(m_events.back().Text,
            "Failed to delete stream. The user does not have the required stream permissions.");
  const VDB::TStreamRecord after = Read(m_dev);
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.ParentID, before.ParentID);
  EXPECT_EQ(Links(), links);
  EXPECT_EQ(MergePaths(), paths);
  EXPECT_EQ(MergePathChanges(), changes);
}

// The cases share one repository and run in order: the refusals come first and must leave the
// streams in place for the three moves at the end. Projects has to stay where it is, because the
// last event text still names 'Projects/Sub'.
TEST_P(StreamAdminTest, MoveAndRename) {
  const std::uint32_t projects = Stream("Projects/Main").ParentID;
  const std::uint32_t sub = Stream("Projects/Sub/Leaf").ParentID;
  const std::string longest(128, 'n');
  struct TCase {
    const char* Label;
    std::uint32_t Stream;
    std::uint32_t Parent;
    std::string Name;
    int Result;
    const char* Code;  // the event reported; "" for none
  };
  // Putting Projects below Sub or below itself would make a loop that no longer hangs from the
  // top. Both are refused with the same code.
  const std::vector<TCase> cases = {
      {"129 characters", m_dev, projects, std::string(129, 'n'), 1, "W0382"},
      {"empty name", m_dev, projects, "", 1, "W0212"},
      {"invalid name", m_dev, projects, "a/b", 1, "W0212"},
      {"unknown stream", 999, projects, "x", 1, "W0337"},
      {"unknown parent", m_dev, 999, "x", 1, "W0338"},
      {"parent not a folder", m_dev, m_other, "x", 1, "W0339"},
      {"folder below its own sub-folder", projects, sub, "Projects", 1, "W0340"},
      {"folder into itself", projects, projects, "Projects", 1, "W0340"},
      {"128 characters", m_dev, projects, longest, 0, "I0050"},
      {"to the top", m_main, 0, "Top", 0, "I0050"},
      {"folder to the top", sub, 0, "Sub", 0, "I0050"},
  };
  // Keeps the last text for each code. I0050 is reported three times, so the text compared below
  // is that of Sub, the last case; for W0340 it is that of the folder moved into itself.
  std::map<std::string, std::string> texts;
  for (const TCase& c : cases) {
    m_events.clear();
    EXPECT_EQ(Move(c.Stream, c.Parent, c.Name), c.Result) << c.Label;
    EXPECT_EQ(Codes(), std::vector<std::string>{c.Code}) << c.Label;
    texts[c.Code] = TextOf(c.Code);
    // A refused case is judged by its result and event; the records are compared for moves that
    // succeeded.
    if (c.Result != 0) continue;
    const VDB::TStreamRecord moved = Read(c.Stream);
    EXPECT_EQ(moved.Name, c.Name) << c.Label;
    EXPECT_EQ(moved.ParentID, c.Parent) << c.Label;
    VDB::TStreamRecord cached;
    // The cached copy must follow the move, or lookups would go on using the old name.
    ASSERT_TRUE(m_repository->FindStream(c.Stream, cached));
    EXPECT_EQ(cached.Name, c.Name) << c.Label;
  }
  // The two refused moves of Projects left it at the top.
  EXPECT_EQ(Read(projects).ParentID, 0U);
  EXPECT_EQ(texts["W0382"], "Failed to rename stream to '" + std::string(129, 'n') +
                                "'. The stream name must be less than 128 characters long.");
  EXPECT_EQ(texts["W0340"],
            "Failed to move stream 'Projects'.  The parent stream 'Projects' is a subfolder of the "
            "stream you are trying to move!");
  EXPECT_EQ(texts["I0050"], "Stream 'Projects/Sub' has been moved to 'Sub'.");
}

TEST_P(StreamAdminTest, MoveNeedsTheMoveRightAndTheCreateRightOnTheParent) {
  const std::uint32_t projects = Stream("Projects/Main").ParentID;
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(m_other, 0xFFFFFFFF, {User()}, {0x2}));
  // Projects has no list of its own yet, so the refusal comes from the list on Other: W0238 is the
  // missing move right.
  EXPECT_EQ(Move(m_other, projects, "Other"), 4);
  EXPECT_EQ(EventIds(),
            std::vector<std::uint32_t>{VSM::EventCatalogue[VSM::Event::W0238].Id.Value()});
  m_recorder->Calls.clear();
  // Dev inherits this list, which gets it past the move check, but Projects as the parent does not
  // grant creation. Result 4 stays the same and only the event tells the two apart. A rename in
  // place asks for the create right too.
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(projects, 0xFFFFFFFF, {User()}, {0x2 | 0x400}));
  EXPECT_EQ(Move(m_dev, projects, "Renamed"), 4);  // Dev inherits Projects' list: no create
  EXPECT_EQ(EventIds(),
            std::vector<std::uint32_t>{VSM::EventCatalogue[VSM::Event::W0239].Id.Value()});
  EXPECT_EQ(Read(m_dev).Name, "Dev");
  EXPECT_EQ(Read(m_other).ParentID, 0U);
}

TEST_P(StreamAdminTest, DeleteFolderDeletesEverythingBelowIt) {
  const std::uint32_t projects = Stream("Projects/Main").ParentID;
  const std::uint32_t sub = Stream("Projects/Sub/Leaf").ParentID;
  const std::uint32_t leaf = Stream("Projects/Sub/Leaf").ID;
  // The folder request takes neither a plain stream nor an unknown id, and reports a different
  // event for each.
  EXPECT_EQ(Send(StreamListRequest::kDeleteFolder, U32(m_dev)), 1);
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0336"});
  m_events.clear();
  EXPECT_EQ(Send(StreamListRequest::kDeleteFolder, U32(999)), 1);
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0153"});
  m_events.clear();

  ASSERT_EQ(Send(StreamListRequest::kDeleteFolder, U32(projects)), 0);
  EXPECT_TRUE(m_events.empty());
  // Streams at any depth below the folder take the same deleted form as after a single deletion,
  // Leaf two levels down included.
  for (const std::uint32_t stream : {m_main, m_dev, leaf}) {
    const VDB::TStreamRecord deleted = Read(stream);
    EXPECT_EQ(deleted.ParentID, 0xFFFFFFFFU) << stream;
    EXPECT_EQ(deleted.Name, "\\pendingdeletion$$" + std::to_string(stream));
  }
  // The path still names both folders although their rows are gone, so it has to be worked out
  // before they are removed.
  EXPECT_EQ(Read(leaf).Description, "Projects/Sub/Leaf");
  VDB::CIterator streams(m_repository->GetStreamTable(), 0);
  // Folders are not kept under a deletion name: their rows disappear from the table and from the
  // cache.
  for (const std::uint32_t folder : {projects, sub}) {
    VDB::TStreamRecord gone;
    gone.ID = folder;
    EXPECT_FALSE(streams.GetEqual(gone)) << folder;
    EXPECT_FALSE(m_repository->FindStream(folder, gone)) << folder;
  }
  EXPECT_EQ(Read(m_other).Name, "Other");
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Each link and merge path had Main or Dev on one side, so none is left, although Other itself
  // is untouched.
  EXPECT_EQ(MergePaths(), Pairs{});
  EXPECT_EQ(Links(), Pairs{});
}

TEST_P(StreamAdminTest, DeleteFolderRollsBackWhenOneStreamMayNotBeDeleted) {
  const std::uint32_t projects = Stream("Projects/Main").ParentID;
  const std::uint32_t leaf = Stream("Projects/Sub/Leaf").ID;
  // Leaf alone is protected. Main and Dev may be deleted, so whatever was done to them before Leaf
  // was refused has to be undone.
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(leaf, 0xFFFFFFFF, {User()}, {0x2}));
  const auto links = Links();
  const auto paths = MergePaths();
  EXPECT_EQ(Send(StreamListRequest::kDeleteFolder, U32(projects)), 1);
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0237"});
  EXPECT_EQ(Read(m_main).ParentID, projects);
  EXPECT_EQ(Read(m_main).Name, "Main");
  EXPECT_EQ(Read(m_dev).Name, "Dev");
  EXPECT_EQ(Read(leaf).Name, "Leaf");
  // The check is inside Read: the folder's row must still be there.
  Read(projects);
  EXPECT_EQ(Links(), links);
  EXPECT_EQ(MergePaths(), paths);

  // Without the folder right the deletion does not start.
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(projects, 0xFFFFFFFF, {User()}, {0x2 | 0x10}));
  m_events.clear();
  // Answers 4 when the folder itself lacks the right, against 1 above, where a stream below it
  // stopped the deletion.
  EXPECT_EQ(Send(StreamListRequest::kDeleteFolder, U32(projects)), 4);
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0176"});
  EXPECT_EQ(Read(m_main).Name, "Main");
}

// The session user holds neither policy 34 nor 42 here.
TEST_P(StreamAdminTest, PropertiesKeepWhatAnOlderClientDoesNotSend) {
  SetPolicies({{34, false}, {42, false}});
  // Locked by the user (a lock of somebody else's would withhold the move right).
  const std::uint32_t other = User();
  // Every case expects this lock and these options to be unchanged afterwards, so no case depends
  // on the one before it.
  SetStreamProps(m_dev, other, 4);
  struct TCase {
    const char* Label;
    std::uint16_t Major;
    std::uint8_t Minor;
    Bytes Tail;  // the fields after the description
    int Result;
    const char* Code;
    std::uint32_t Lock;     // property 4 afterwards
    std::uint32_t Options;  // property 6 afterwards
  };
  // The client version decides which fields follow the description: none for 2005.1, the lock user
  // for 2007.1, the lock user and the options for 2009.1. A policy is needed for a changed value
  // and not for a field that is sent: repeating 4 passes, while 2 is refused.
  const std::vector<TCase> cases = {
      // Without the lock user and options fields both stay, and no policy is asked for.
      {"2005 client", 2005, 1, {}, 0, "", other, 4},
      {"2007 client, same lock", 2007, 1, U32(other), 0, "", other, 4},
      {"2007 client unlocks without policy 34", 2007, 1, U32(0), 1, "W0319", other, 4},
      {"2009 client, options changed without policy 42", 2009, 1, Cat({U32(other), U32(2)}), 1,
       "W0404", other, 4},
      {"2009 client, same values", 2009, 1, Cat({U32(other), U32(4)}), 0, "", other, 4},
  };
  for (const TCase& c : cases) {
    Client(c.Major, c.Minor);
    m_events.clear();
    const std::string description = std::string("text of ") + c.Label;
    EXPECT_EQ(Send(StreamListRequest::kSetProperties, Cat({U32(m_dev), Text(description), c.Tail})),
              c.Result)
        << c.Label;
    // An empty code stands for no event, so it must become an empty vector and not one holding an
    // empty string.
    EXPECT_EQ(Codes(), c.Code[0] ? std::vector<std::string>{c.Code} : std::vector<std::string>{})
        << c.Label;
    const VDB::TStreamRecord stream = Read(m_dev);
    EXPECT_EQ(Prop(stream, VDB::TStreamRecord::kPropLockUserID), c.Lock) << c.Label;
    EXPECT_EQ(Prop(stream, kStreamPropMergePathOptions), c.Options) << c.Label;
    if (c.Result == 0) {
      EXPECT_EQ(stream.Description, description) << c.Label;
    }
    VDB::TStreamRecord cached;
    ASSERT_TRUE(m_repository->FindStream(m_dev, cached));
    // Holds after refusals too: the cache may not show a description that was not stored.
    EXPECT_EQ(cached.Description, stream.Description) << c.Label;
  }

  // Locking needs policy 34 too.
  m_events.clear();
  EXPECT_EQ(Send(StreamListRequest::kLockStream, Cat({U32(m_main), {1}})), 1);
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0319"});
  EXPECT_EQ(TextOf("W0319"),
            "Failed to update stream lock. The user does not have the stream lock policy enabled.");
  // The property is absent, not 0: the refused lock wrote nothing.
  EXPECT_EQ(Prop(Read(m_main), VDB::TStreamRecord::kPropLockUserID), 0xDEADU);
}

TEST_P(StreamAdminTest, PropertiesWithThePolicies) {
  SetPolicies({{34, true}, {42, true}});
  Client(2009, 1);
  // Somebody else holds the lock, and the options stay absent because 0 is not written.
  SetStreamProps(m_dev, User() + 1, 0);
  // The description is sent as stored, so this request changes the lock and the options alone,
  // which the two policies cover.
  EXPECT_EQ(Send(StreamListRequest::kSetProperties,
                 Cat({U32(m_dev), Text(Read(m_dev).Description), U32(0), U32(6)})),
            0);
  // Unlocking stores 0 and does not remove the property; otherwise this would read 0xDEAD.
  EXPECT_EQ(Prop(Read(m_dev), VDB::TStreamRecord::kPropLockUserID), 0U);
  EXPECT_EQ(Prop(Read(m_dev), kStreamPropMergePathOptions), 6U);

  // A changed description needs the move right.
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(m_dev, 0xFFFFFFFF, {User()}, {0x2}));
  m_events.clear();
  // Lock 0 and options 6 repeat what is stored, so the refusal can only come from the new text.
  EXPECT_EQ(Send(StreamListRequest::kSetProperties, Cat({U32(m_dev), Text("e"), U32(0), U32(6)})),
            4);
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0313"});
  EXPECT_EQ(Read(m_dev).Description, "");
}

TEST_P(StreamAdminTest, Locks) {
  SetPolicies({{34, true}});
  const auto lock = [&](std::uint32_t stream, std::uint8_t on) {
    return Send(StreamListRequest::kLockStream, Cat({U32(stream), {on}}));
  };
  EXPECT_EQ(lock(m_dev, 1), 0);
  EXPECT_EQ(Prop(Read(m_dev), VDB::TStreamRecord::kPropLockUserID), User());
  VDB::TStreamRecord cached;
  ASSERT_TRUE(m_repository->FindStream(m_dev, cached));
  EXPECT_EQ(cached.GetLockUserID(), User());
  EXPECT_EQ(lock(m_dev, 1), 0);  // locking again by the holder

  const std::uint32_t other = User() + 1;
  SetStreamProps(m_main, other, 0);
  EXPECT_EQ(lock(m_main, 1), 1);
  // Nothing was cleared since SetUp, so this single code also shows that both locks of Dev
  // reported no event.
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0320"});
  EXPECT_EQ(Prop(Read(m_main), VDB::TStreamRecord::kPropLockUserID), other);
  m_events.clear();
  EXPECT_EQ(lock(m_main, 0), 0);  // any user with the policy unlocks
  EXPECT_EQ(Prop(Read(m_main), VDB::TStreamRecord::kPropLockUserID), 0U);
  EXPECT_EQ(lock(999, 1), 1);
  // The list was emptied before the unlock, so the unlock was silent as well.
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0317"});
}

// TEST_P bodies run only once the suite is instantiated; this supplies the back ends that
// GetParam() answers.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(StreamAdminTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
