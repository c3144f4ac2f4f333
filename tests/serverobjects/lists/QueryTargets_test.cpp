// Query targets on built repositories. File history: revisions newest first, the branch-base
// item of a file a child stream never changed, the parent's history and the child streams as
// options, the failure notice, and the item form of old clients. File hashes: the walk of a
// tree now and at a change, folders the user may not read, failed starts and the pool. File
// search: matches, their lines and revisions, patterns, unreadable folders and the bounds of a
// batch. Access lists with their paths, and the plug-in task list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/lists/CFileHashEnum.h"
#include "serverobjects/lists/CFileHistoryEnum.h"
#include "serverobjects/lists/CFileSearchEnum.h"
#include "serverobjects/lists/CFolderPermissionsEnum.h"
#include "serverobjects/lists/CPluginEnum.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "support/CManualClock.h"
#include "vcm/DateTime.h"

namespace KORVAN::VSO::Test {
namespace {

// Trunk changes "a" three times; Dev branches from Trunk between the second and third.
const char* const kFileHistoryScript =
    "user alice\n"
    "stream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z h1\n  add a \"1\"\nend\n"
    "change Trunk alice 2024-01-02T00:00:00Z h2\n  edit a \"2\"\nend\n"
    "stream Dev base Trunk\n"
    "change Trunk alice 2024-01-03T00:00:00Z h3\n  edit a \"3\"\nend\n";

struct THistoryLine {
  std::uint8_t Kind = 0;
  std::string Name;  // change id, or stream path
  std::uint32_t Revision = 0;
  std::uint32_t Stream = 0;
  std::uint32_t File = 0;
  bool operator==(const THistoryLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const THistoryLine& line) {
  return out << "{" << int(line.Kind) << " " << line.Name << " r" << line.Revision << " s"
             << line.Stream << " f" << line.File << "}";
}

VRO::THistoryItem ReadHistoryItem(VCM::CBuffer& body) {
  VRO::THistoryItem item;
  item.Kind = body.ReadUInt8();
  item.ChangeID = body.ReadString();
  item.Description = body.ReadString();
  item.Revision = body.ReadUInt32();
  item.Time = VCM::ReadDateTimeFromBuffer(body);
  item.FileType = body.ReadString();
  item.Client = body.ReadString();
  item.ItemType = body.ReadUInt16();
  body.ReadFilePath(item.Path);
  body.ReadIntegrations(item.Integrations);
  item.StreamID = body.ReadUInt32();
  item.FileID = body.ReadUInt32();
  return item;
}

class FileHistoryTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kFileHistoryScript);
    m_fileA = m_model.FindFile(Stream("Trunk"), {"a"});
    ASSERT_NE(m_fileA, 0u);
  }

  CFileHistoryEnum* NewHistory(const std::string& stream, std::uint32_t options) {
    Output();
    auto* history =
        new CFileHistoryEnum(m_connection.get(), *m_view, Stream(stream).ID, m_fileA, options);
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (!frames.empty()) {
      EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(history->GetTargetId()), {43}})));
    }
    return history;
  }

  // Sends the query; the items, with the message ids that are not items after them.
  std::vector<VRO::THistoryItem> Query(CFileHistoryEnum& history,
                                       std::vector<std::uint16_t>& rest) {
    Request(0, U16(0), history.GetTargetId());
    std::vector<VRO::THistoryItem> items;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      if (frame.Message != 0) {
        rest.push_back(frame.Message);
        continue;
      }
      EXPECT_TRUE(rest.empty()) << "an item after message " << rest.front();
      VCM::CBuffer body = frame.AsBuffer();
      items.push_back(ReadHistoryItem(body));
    }
    return items;
  }
  std::vector<THistoryLine> Lines(const std::vector<VRO::THistoryItem>& items) {
    std::vector<THistoryLine> lines;
    for (const VRO::THistoryItem& item : items)
      lines.push_back({item.Kind, item.ChangeID, item.Revision, item.StreamID, item.FileID});
    return lines;
  }
  THistoryLine Revision(const std::string& change, std::uint32_t revision) {
    return {1, Change(change).ChangeID, revision, Stream("Trunk").ID, m_fileA};
  }

  std::uint32_t m_fileA = 0;
};

TEST_P(FileHistoryTest, RevisionsComeNewestFirst) {
  CFileHistoryEnum* history = NewHistory("Trunk", 0);
  std::vector<std::uint16_t> rest;
  const auto items = Query(*history, rest);
  EXPECT_EQ(Lines(items),
            (std::vector<THistoryLine>{Revision("h3", 3), Revision("h2", 2), Revision("h1", 1)}));
  EXPECT_EQ(rest, std::vector<std::uint16_t>{1});
  ASSERT_EQ(items.size(), 3u);
  const VDB::TChangeRecord& h3 = Change("h3");
  EXPECT_EQ(items[0].Description, "h3");
  EXPECT_EQ(items[0].Time, h3.Timestamp);
  EXPECT_EQ(items[0].Client, h3.Client);
  EXPECT_EQ(items[2].ItemType, 0);  // the add
  EXPECT_NE(items[0].ItemType, 0);  // an edit
  EXPECT_TRUE(m_events.empty());

  // Each query starts over from the stored file and stream.
  rest.clear();
  EXPECT_EQ(Query(*history, rest).size(), 3u);
  EXPECT_EQ(rest, std::vector<std::uint16_t>{1});
}

TEST_P(FileHistoryTest, OptionsAddTheParentsHistoryAndTheChildStreams) {
  const std::uint32_t trunk = Stream("Trunk").ID;
  const std::uint32_t dev = Stream("Dev").ID;
  const THistoryLine branchBase{1, Change("Created stream Dev").ChangeID, 1, dev, 0};
  struct TCase {
    const char* Stream;
    std::uint32_t Options;
    std::vector<THistoryLine> Lines;
  };
  const std::vector<TCase> cases = {
      // Never changed in Dev: revision 1, named by the change that made Dev.
      {"Dev", 0, {branchBase}},
      {"Dev", FileHistory::kShowChildren, {branchBase}},
      // Trunk's revisions up to the branch point follow a stream item for Trunk.
      {"Dev",
       FileHistory::kFollowBase,
       {{2, "Trunk", 0, trunk, 0}, Revision("h2", 2), Revision("h1", 1)}},
      // Dev was made between revisions 2 and 3.
      {"Trunk",
       FileHistory::kShowChildren,
       {Revision("h3", 3), {4, "Dev", 0, dev, 0}, Revision("h2", 2), Revision("h1", 1)}},
      {"Trunk",
       FileHistory::kFollowBase,
       {Revision("h3", 3), Revision("h2", 2), Revision("h1", 1)}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Stream) + " options " + std::to_string(c.Options));
    CFileHistoryEnum* history = NewHistory(c.Stream, c.Options);
    std::vector<std::uint16_t> rest;
    const auto items = Query(*history, rest);
    EXPECT_EQ(Lines(items), c.Lines);
    EXPECT_EQ(rest, std::vector<std::uint16_t>{1});
    for (const VRO::THistoryItem& item : items)
      if (item.Kind != 1) {
        EXPECT_FALSE(item.Time.IsValid());
      }
    if (c.Lines.front() == branchBase) {
      // Its origin is Trunk's revision at the branch point.
      ASSERT_EQ(items.front().Integrations.GetCount(), 1);
      const VCM::TIntegration& origin = items.front().Integrations[0];
      EXPECT_EQ(origin.Stream, trunk);
      EXPECT_EQ(origin.File, m_fileA);
      EXPECT_EQ(origin.BaseRevision, 2u);
      EXPECT_TRUE(origin.Revisions.IsEmpty());
      EXPECT_EQ(items.front().Time, Change("Created stream Dev").Timestamp);
    }
    Request(EnumRequest::kClose, {}, history->GetTargetId());
    Output();
  }
  EXPECT_TRUE(m_events.empty());
}

TEST_P(FileHistoryTest, FailuresAreNoticedOnce) {
  // Revision 2 loses its change item, revision 3 its record.
  for (const VDB::TChangeItemRecord& item : m_model.GetChangeItems())
    if (item.ChangeID == Change("h2").ID) Remove(m_repository->GetChangeItemTable(), item);
  VDB::TFileRevRecord third;
  third.ID = m_fileA;
  third.StreamID = Stream("Trunk").ID;
  third.Revision = 3;
  Remove(m_repository->GetFileRevTable(), third);

  CFileHistoryEnum* history = NewHistory("Trunk", 0);
  Request(0, U16(0), history->GetTargetId());
  const auto frames = Output();
  std::vector<std::uint16_t> messages;
  for (const auto& frame : frames) messages.push_back(frame.Message);
  // The notice comes with the first failure; the list still ends as complete.
  EXPECT_EQ(messages, (std::vector<std::uint16_t>{200, 0, 0, 1}));
  VCM::CBuffer notice = frames.at(0).AsBuffer();
  EXPECT_EQ(notice.ReadString(),
            "Failed to get complete file history. Please consult the event log.");
  ASSERT_EQ(m_events.size(), 2u);
  EXPECT_EQ(m_events[0].Text, "Failed to display revision '3' while viewing history for file '" +
                                  std::to_string(m_fileA) + "' in stream 'Trunk'.");
  std::vector<std::uint32_t> rows;
  for (const TEventCall& call : ReportedEvents()) rows.push_back(call.Row);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{VSM::Event::E0388, VSM::Event::E0391}));

  // A second query does not repeat the notice.
  Request(0, U16(0), history->GetTargetId());
  messages.clear();
  for (const auto& frame : Output()) messages.push_back(frame.Message);
  EXPECT_EQ(messages, (std::vector<std::uint16_t>{0, 0, 1}));

  // A missing file is reported by its id.
  auto* missing = new CFileHistoryEnum(m_connection.get(), *m_view, Stream("Trunk").ID, 999, 0);
  Output();
  Request(0, U16(0), missing->GetTargetId());
  messages.clear();
  for (const auto& frame : Output()) messages.push_back(frame.Message);
  EXPECT_EQ(messages, (std::vector<std::uint16_t>{200, 1}));
  EXPECT_EQ(ReportedEvents().back().Row, VSM::Event::E0384);
}

TEST_P(FileHistoryTest, OldClientsSendNoFileId) {
  struct TCase {
    std::uint16_t Major;
    std::uint8_t Minor;
    bool WithFileId;
  };
  for (const TCase c : {TCase{2007, 3, false}, TCase{2008, 1, true}}) {
    SCOPED_TRACE(c.Major);
    Request(7, HelloBody(c.Major, c.Minor, 0, VCM::TIdentity()));
    Output();
    CFileHistoryEnum* history = NewHistory("Trunk", 0);
    VCM::CBuffer item;
    item.WriteUInt8(1);
    item.WriteString("x");
    item.WriteString("d");
    item.WriteUInt32(5);
    VCM::WriteDateTimeToBuffer(wxDateTime(), item);
    item.WriteString("text");
    item.WriteString("c");
    item.WriteUInt16(2);
    item.WriteFilePath(Path("p"));
    item.WriteIntegrations({});
    item.WriteUInt32(7);
    if (c.WithFileId) item.WriteUInt32(9);
    const Bytes body = BodyOf(item);
    Request(EnumRequest::kAdd, body, history->GetTargetId());
    const auto frames = Output();
    ASSERT_EQ(frames.size(), 1u);
    VCM::CBuffer reply = frames[0].AsBuffer();
    EXPECT_EQ(reply.ReadUInt8(), EnumStatus::kFailed);
    const VRO::THistoryItem echoed = ReadHistoryItem(reply);
    EXPECT_EQ(echoed.Revision, 5u);
    EXPECT_EQ(echoed.StreamID, 7u);
    EXPECT_EQ(echoed.FileID, c.WithFileId ? 9u : m_fileA);
  }
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(FileHistoryTest);

// ---- the file hash target ----

// Main holds "top" and "d/x"; Side branches after k2 and adds "d/y"; Empty has no files.
const char* const kFileHashScript =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z k1\n  add top \"1\"\n  add d/x \"x\"\nend\n"
    "change Main alice 2024-01-02T00:00:00Z k2\n  edit top \"2\"\nend\n"
    "stream Side base Main\n"
    "change Side alice 2024-01-03T00:00:00Z k3\n  add d/y \"y\"\n  edit top \"3\"\nend\n"
    "change Side alice 2024-01-04T00:00:00Z k4\n  edit d/y \"z\"\nend\n"
    "stream Empty\n";

// The id of the subfolder with the name in any listing of the model.
std::uint32_t SubFolderId(const KORVAN::Test::CHistoryModel& model, const std::string& name) {
  for (const auto& [key, revision] : model.GetFolderRevisions()) {
    VCM::CDirectoryData listing = revision.SubFolders;
    std::uint32_t id = 0;
    if (listing.Find(name, id)) return id;
  }
  ADD_FAILURE() << "no folder " << name;
  return 0;
}

class FileHashTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kFileHashScript);
  }

  std::uint32_t FileId(const std::string& stream, const std::string& name) {
    const std::uint32_t id =
        m_model.FindFile(Stream(stream), KORVAN::Test::SplitScriptPath(name, 0));
    EXPECT_NE(id, 0u) << name;
    return id;
  }
  std::uint32_t SubFolder(const std::string& name) { return SubFolderId(m_model, name); }
  // "folder ID PARENT rREVISION NAME" or "file ID PARENT rREVISION NAME" per entry, "end" for
  // message 2; the files' hashes are checked against the stored revisions of the stream.
  std::vector<std::string> Walk(CFileHashEnum& hashes, const std::string& stream,
                                std::uint32_t folder, const std::string& change) {
    VCM::CBuffer start;
    start.WriteUInt32(Stream(stream).ID);
    start.WriteUInt32(folder);
    start.WriteString(change);
    Request(FileHashRequest::kStart, BodyOf(start), hashes.GetTargetId());
    for (int step = 0; step < 100 && m_connection->GetIdleTarget() == &hashes; ++step)
      hashes.Continue();
    EXPECT_NE(m_connection->GetIdleTarget(), &hashes);
    std::vector<std::string> lines;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      if (frame.Message != FileHashMessage::kEntry) {
        lines.push_back(
            frame.Message == FileHashMessage::kComplete ? "end" : std::to_string(frame.Message));
        continue;
      }
      VCM::CBuffer body = frame.AsBuffer();
      const bool isFolder = body.ReadUInt8() == 1;
      const std::uint32_t id = body.ReadUInt32();
      const std::uint32_t parent = body.ReadUInt32();
      const std::uint32_t revision = body.ReadUInt32();
      const std::string name = body.ReadString();
      lines.push_back(std::string(isFolder ? "folder " : "file ") + std::to_string(id) + " " +
                      std::to_string(parent) + " r" + std::to_string(revision) + " " + name);
      if (isFolder) continue;
      const Bytes all = frame.Body();
      const Bytes hash(all.end() - 20, all.end());
      bool matched = false;
      for (const auto& [key, stored] : m_model.GetFileRevisions())
        matched = matched || (std::get<0>(key) == id &&
                              Bytes(stored.RevHash.begin(), stored.RevHash.end()) == hash);
      EXPECT_TRUE(matched) << lines.back();
    }
    return lines;
  }
  std::string Line(const char* kind, std::uint32_t id, std::uint32_t parent, std::uint32_t revision,
                   const std::string& name) {
    return std::string(kind) + " " + std::to_string(id) + " " + std::to_string(parent) + " r" +
           std::to_string(revision) + " " + name;
  }
  std::vector<std::uint32_t> EventRows() {
    return RowsOf(ReportedEvents());
  }
};

TEST_P(FileHashTest, WalksTheTreeNowAndAtAChange) {
  Output();
  auto* hashes = new CFileHashEnum(m_connection.get(), *m_view);
  const auto created = Output();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Bytes, ExpectedFrame(0, 6, Cat({U16(hashes->GetTargetId()), {42}})));

  // An empty root: its folder message, then the end.
  const std::uint32_t emptyRoot = Stream("Empty").RootFolderID;
  EXPECT_EQ(Walk(*hashes, "Empty", 0, ""),
            (std::vector<std::string>{Line("folder", emptyRoot, 0, 1, ""), "end"}));

  const std::uint32_t top = FileId("Side", "top");
  const std::uint32_t x = FileId("Side", "d/x");
  const std::uint32_t y = FileId("Side", "d/y");
  const std::uint32_t d = SubFolder("d");
  const std::uint32_t mainRoot = Stream("Main").RootFolderID;
  const std::uint32_t sideRoot = Stream("Side").RootFolderID;
  // Subfolders first, each with its files, then the folder's own files.
  const std::vector<std::string> mainNow = Walk(*hashes, "Main", 0, "");
  ASSERT_EQ(mainNow.size(), 5u);
  EXPECT_EQ(mainNow[0], Line("folder", mainRoot, 0, 2, ""));
  EXPECT_EQ(mainNow[1], Line("folder", d, mainRoot, 1, "d"));
  EXPECT_EQ(mainNow[2], Line("file", x, d, 1, "x"));
  EXPECT_EQ(mainNow[3], Line("file", top, mainRoot, 2, "top"));
  EXPECT_EQ(mainNow.back(), "end");
  EXPECT_TRUE(ReportedEvents().empty());

  // Side now: its own revisions of d, top and y (each first change there copies the parent's
  // revision as revision 1), x inherited and sent as revision 1.
  const std::vector<std::string> sideNow = Walk(*hashes, "Side", 0, "");
  ASSERT_EQ(sideNow.size(), 6u);
  EXPECT_EQ(sideNow[0], Line("folder", sideRoot, 0, 1, ""));
  EXPECT_EQ(sideNow[1], Line("folder", d, sideRoot, 2, "d"));
  EXPECT_EQ(sideNow[2], Line("file", x, d, 1, "x"));
  EXPECT_EQ(sideNow[3], Line("file", y, d, 2, "y"));
  EXPECT_EQ(sideNow[4], Line("file", top, sideRoot, 2, "top"));

  // At k3: y's first revision. At k2 (before Side changed anything): Main's tree, sent as
  // inherited revisions, without y.
  const std::vector<std::string> atK3 = Walk(*hashes, "Side", 0, Change("k3").ChangeID);
  ASSERT_EQ(atK3.size(), 6u);
  EXPECT_EQ(atK3[3], Line("file", y, d, 1, "y"));
  const std::vector<std::string> atK2 = Walk(*hashes, "Side", 0, Change("k2").ChangeID);
  ASSERT_EQ(atK2.size(), 5u);
  EXPECT_EQ(atK2[2], Line("file", x, d, 1, "x"));
  EXPECT_EQ(atK2[3], Line("file", top, sideRoot, 1, "top"));
  EXPECT_TRUE(ReportedEvents().empty());

  // A listed file whose revisions all came after the change is left out and reported.
  VDB::TFileRevRecord first = m_model.GetFileRevisions().at({y, Stream("Side").ID, 1});
  Remove(m_repository->GetFileRevTable(), first);
  first.ChangeRef = Change("k4").RefNo;
  Add(m_repository->GetFileRevTable(), first);
  const std::vector<std::string> late = Walk(*hashes, "Side", 0, Change("k3").ChangeID);
  EXPECT_EQ(late.size(), 5u);
  EXPECT_EQ(EventRows(), (std::vector<std::uint32_t>{VSM::Event::W0375, VSM::Event::W0372}));
  ASSERT_EQ(m_events.size(), 2u);
  EXPECT_EQ(m_events[1].Text,
            "Failed to get file hashes. In stream 'Side' failed to get file record (" +
                std::to_string(y) + ").");
}

TEST_P(FileHashTest, UnreadableFoldersAndFailedStarts) {
  auto* hashes = new CFileHashEnum(m_connection.get(), *m_view);
  Output();
  VDB::TFolderPermissionsRecord denied;
  denied.StreamID = Stream("Main").ID;
  denied.FolderID = SubFolder("d");
  denied.AccessUsers.Add(0);
  denied.AccessPermissions.Add(0);
  Add(m_repository->GetFolderPermissionsTable(), denied);
  // d and x are left out without any event.
  const std::uint32_t mainRoot = Stream("Main").RootFolderID;
  EXPECT_EQ(
      Walk(*hashes, "Main", 0, ""),
      (std::vector<std::string>{Line("folder", mainRoot, 0, 2, ""),
                                Line("file", FileId("Main", "top"), mainRoot, 2, "top"), "end"}));
  EXPECT_TRUE(ReportedEvents().empty());

  struct TCase {
    std::uint32_t Stream;
    std::string Change;
    std::uint32_t Event;
    std::string Text;
  };
  const std::vector<TCase> cases = {
      {Stream("Main").ID, "Alpha/nope", VSM::Event::W0379,
       "Failed to get file hashes. In record for change 'Alpha/nope' does not exist."},
      {999, "", VSM::Event::W0368,
       "Failed to get file hashes. A stream with id '999' does not exist."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    m_events.clear();
    m_recorder->Calls.clear();
    VCM::CBuffer start;
    start.WriteUInt32(c.Stream);
    start.WriteUInt32(0);
    start.WriteString(c.Change);
    Request(FileHashRequest::kStart, BodyOf(start), hashes->GetTargetId());
    EXPECT_EQ(Output()[0].Bytes, ExpectedFrame(hashes->GetTargetId(), 3, {}));
    EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{c.Event});
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].Text, c.Text);
  }
}

TEST_P(FileHashTest, ThreeReleasedTargetsArePooled) {
  std::vector<CFileHashEnum*> targets;
  for (int i = 0; i < 4; ++i) targets.push_back(new CFileHashEnum(m_connection.get(), *m_view));
  Output();
  for (std::size_t i = 0; i < 3; ++i) {
    Request(FileHashRequest::kRelease, {}, targets[i]->GetTargetId());
    EXPECT_TRUE(Output().empty());
  }
  EXPECT_EQ(m_view->GetFileHashPool(),
            (std::vector<CFileHashEnum*>{targets[0], targets[1], targets[2]}));
  const std::uint16_t fourth = targets[3]->GetTargetId();
  Request(FileHashRequest::kRelease, {}, fourth);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 7, U16(fourth)));
  EXPECT_EQ(m_connection->FindTarget(fourth), nullptr);
  EXPECT_EQ(m_view->GetFileHashPool().size(), 3u);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(FileHashTest);

// ---- the file search target ----

// Main: "top.txt", "src/" with a plain match, a file without one, a binary file full of matches
// and a file of seven matches (the first longer than a line text goes), and "bulk/" with more
// files than one batch takes. Dev branches before a.txt's second revision and edits top.txt.
const std::string& FileSearchScript() {
  static const std::string script = [] {
    std::string text =
        "user alice\n"
        "stream Main\n"
        "change Main alice 2024-01-01T00:00:00Z f1\n"
        "  add top.txt \"needle top\\n\"\n"
        "  add src/a.txt \"alpha\\nneedle one\\n\"\n"
        "  add src/b.txt \"no match here\\n\"\n"
        "  add src/bin.dat \"needle\\0needle\\n\"\n"
        "  add src/many.txt \"Needle " +
        std::string(120, 'x') +
        "\\nx\\nneedle 2\\nneedle 3\\nneedle 4\\nneedle 5\\nneedle 6\\nneedle 7\\n\"\n";
    for (int i = 0; i < 105; ++i) text += "  add bulk/f" + std::to_string(i) + " \"-\"\n";
    text +=
        "end\n"
        "stream Dev base Main\n"
        "change Main alice 2024-01-02T00:00:00Z f2\n  edit src/a.txt \"needle two\\n\"\nend\n"
        "change Dev alice 2024-01-03T00:00:00Z f3\n  edit top.txt \"needle dev\\n\"\nend\n";
    return text;
  }();
  return script;
}

// One message 1 of a search.
struct TSearchMatch {
  std::string Path;
  std::uint32_t File = 0;
  std::uint32_t Revision = 0;
  std::uint32_t Count = 0;
  std::vector<std::string> Texts;
  std::vector<std::uint32_t> Lines;
  bool operator==(const TSearchMatch&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TSearchMatch& match) {
  out << "{" << match.Path << " f" << match.File << " r" << match.Revision << " n" << match.Count;
  for (std::size_t i = 0; i < match.Texts.size(); ++i)
    out << " [" << match.Lines.at(i) << ":" << match.Texts[i] << "]";
  return out << "}";
}

class FileSearchTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(FileSearchScript());
    Output();
    m_search = new CFileSearchEnum(m_connection.get(), *m_view);
    const auto frames = Output();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(m_search->GetTargetId()), {55}})));
  }

  // The reply byte of a start.
  std::uint8_t Start(const std::string& stream, const std::string& folder,
                     const std::string& content, const std::string& paths,
                     std::uint32_t options = 0) {
    VCM::CBuffer start;
    start.WriteUInt32(stream.empty() ? 999 : Stream(stream).ID);
    start.WriteFilePath(Path(folder));
    start.WriteString(content);
    start.WriteString(paths);
    start.WriteUInt32(options);
    Request(FileSearch::kStart, BodyOf(start), m_search->GetTargetId());
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1) return 0xFF;
    EXPECT_EQ(frames[0].Message, 0x8000 | FileSearch::kStart);
    return frames[0].Body().at(0);
  }
  // One step request: the matches it sent, and whether the search completed (message 2).
  std::vector<TSearchMatch> Steps(bool& complete) {
    Request(FileSearch::kSteps, {}, m_search->GetTargetId());
    std::vector<TSearchMatch> matches;
    complete = false;
    const auto frames = Output();
    EXPECT_FALSE(frames.empty());
    if (frames.empty()) return matches;
    EXPECT_EQ(frames.back().Bytes, ExpectedFrame(m_search->GetTargetId(), 0x8001, {0}));
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_FALSE(complete) << "a message after the end";
      if (frames[i].Message == FileSearch::kCompleteMessage) {
        EXPECT_TRUE(frames[i].Body().empty());
        complete = true;
        continue;
      }
      EXPECT_EQ(frames[i].Message, FileSearch::kMatchMessage);
      VCM::CBuffer body = frames[i].AsBuffer();
      TSearchMatch match;
      VCM::CFilePath path;
      body.ReadFilePath(path);
      match.Path = path.GetPath(false);
      match.File = body.ReadUInt32();
      match.Revision = body.ReadUInt32();
      match.Count = body.ReadUInt32();
      for (std::uint32_t k = 0; k < std::min<std::uint32_t>(match.Count, 3); ++k)
        match.Texts.push_back(body.ReadString());
      for (std::uint32_t k = 0; k < std::min<std::uint32_t>(match.Count, 3); ++k)
        match.Lines.push_back(body.ReadUInt32());
      EXPECT_EQ(body.GetReadPosition(), body.GetLength()) << match;
      matches.push_back(match);
    }
    return matches;
  }
  // Step requests until the search completes.
  std::vector<TSearchMatch> Search() {
    std::vector<TSearchMatch> all;
    bool complete = false;
    for (int request = 0; request < 20 && !complete; ++request) {
      const auto matches = Steps(complete);
      all.insert(all.end(), matches.begin(), matches.end());
    }
    EXPECT_TRUE(complete);
    return all;
  }
  std::uint32_t File(const std::string& path) {
    return m_model.FindFile(Stream("Main"), KORVAN::Test::SplitScriptPath(path, 0));
  }
  TSearchMatch Match(const std::string& path, std::uint32_t revision,
                     std::vector<std::string> texts, std::vector<std::uint32_t> lines) {
    const auto count = static_cast<std::uint32_t>(texts.size());
    return {path, File(path), revision, count, std::move(texts), std::move(lines)};
  }

  CFileSearchEnum* m_search = nullptr;  // owned by the connection
};

TEST_P(FileSearchTest, ReportsTheMatchingLinesOfEveryTextFile) {
  ASSERT_EQ(Start("Main", "", "needle", ""), FileSearch::kStarted);
  TSearchMatch many = Match("src/many.txt", 1, {"needle 2", "needle 3", "needle 4"}, {3, 4, 5});
  many.Count = 6;
  // The root's files come before its subfolders; the binary file is never read.
  EXPECT_EQ(Search(),
            (std::vector<TSearchMatch>{Match("top.txt", 1, {"needle top"}, {1}),
                                       Match("src/a.txt", 2, {"needle two"}, {1}), many}));
  // Once complete, every step request says so again.
  bool complete = false;
  EXPECT_TRUE(Steps(complete).empty());
  EXPECT_TRUE(complete);

  // Seven matches without regard to case: three texts, the first cut to 100 characters.
  ASSERT_EQ(Start("Main", "src", "NEEDLE", "many", FileSearch::kIgnoreCase), FileSearch::kStarted);
  many.Count = 7;
  many.Texts = {"Needle " + std::string(93, 'x'), "needle 2", "needle 3"};
  many.Lines = {1, 3, 4};
  EXPECT_EQ(Search(), std::vector<TSearchMatch>{many});

  // Dev sees Main's a.txt at the branch point, as revision 1, and its own top.txt.
  ASSERT_EQ(Start("Dev", "", "needle", "\\.txt$"), FileSearch::kStarted);
  const auto dev = Search();
  ASSERT_EQ(dev.size(), 3u);
  EXPECT_EQ(dev[0], Match("top.txt", 2, {"needle dev"}, {1}));
  EXPECT_EQ(dev[1], Match("src/a.txt", 1, {"needle one"}, {2}));
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(FileSearchTest, FailedStartsAndUnreadableFolders) {
  struct TCase {
    const char* Stream;
    const char* Folder;
    const char* Content;
    const char* Paths;
    std::uint8_t Reply;
  };
  const TCase cases[] = {
      {"Main", "", "(", "", FileSearch::kFailed},
      {"Main", "", "x", "[", FileSearch::kFailed},
      {"Main", "nowhere", "x", "", FileSearch::kNoStartFolder},
      {"Main", "top.txt", "x", "", FileSearch::kNoStartFolder},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Folder) + " " + c.Content + " " + c.Paths);
    EXPECT_EQ(Start(c.Stream, c.Folder, c.Content, c.Paths), c.Reply);
    // The target stays idle: the first step request completes it.
    bool complete = false;
    EXPECT_TRUE(Steps(complete).empty());
    EXPECT_TRUE(complete);
  }
  EXPECT_TRUE(ReportedEvents().empty());
  EXPECT_EQ(Start("", "", "x", ""), FileSearch::kFailed);
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::W0368);
  ASSERT_EQ(m_events.size(), 1u);
  EXPECT_EQ(m_events[0].Text, "Failed to get file hashes. A stream with id '999' does not exist.");

  // A folder whose own record withholds read is left out with everything below it, and cannot
  // be a start folder.
  const std::uint32_t src = SubFolderId(m_model, "src");
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(Stream("Main").ID, src, {0}, {0x1}));
  EXPECT_EQ(Start("Main", "src", "needle", ""), FileSearch::kNoStartFolder);
  ASSERT_EQ(Start("Main", "", "needle", ""), FileSearch::kStarted);
  EXPECT_EQ(Search(), std::vector<TSearchMatch>{Match("top.txt", 1, {"needle top"}, {1})});

  // Unknown codes are ignored; code 2 ends the target.
  const std::uint16_t id = m_search->GetTargetId();
  Request(7, {}, id);
  EXPECT_TRUE(Output().empty());
  Request(FileSearch::kEnd, {}, id);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 7, U16(id)));
  EXPECT_EQ(m_connection->FindTarget(id), nullptr);
}

TEST_P(FileSearchTest, ASecondStartKeepsTheFirstSearchInItsStream) {
  // Main's root is pushed, nothing of it searched yet; Dev's "src" goes on top of it, and its
  // patterns serve both from now on.
  ASSERT_EQ(Start("Main", "", "x", ""), FileSearch::kStarted);
  ASSERT_EQ(Start("Dev", "src", "needle", "a\\.txt$"), FileSearch::kStarted);
  // Dev sees Main's first revision of a.txt; the rest of Main's tree is still Main's, where
  // a.txt has its second revision.
  EXPECT_EQ(Search(), (std::vector<TSearchMatch>{Match("src/a.txt", 1, {"needle one"}, {2}),
                                                 Match("src/a.txt", 2, {"needle two"}, {1})}));
}

TEST_P(FileSearchTest, ABatchTakesAtMostAHundredSteps) {
  // No path below "bulk" matches: each step takes one file without reading it. The start
  // folder is pushed by the start; 105 files and the pop take two batches.
  ASSERT_EQ(Start("Main", "bulk", "-", "nothing"), FileSearch::kStarted);
  bool complete = false;
  EXPECT_TRUE(Steps(complete).empty());
  EXPECT_FALSE(complete);
  EXPECT_TRUE(Steps(complete).empty());
  EXPECT_TRUE(complete);

  // The time bound, on a clock each step moves on.
  KORVAN::Test::CManualClock clock;
  struct TCase {
    std::int64_t StepMs;
    int StopAfter;  // the step that answers false; 0 for none
    std::uint32_t Steps;
  };
  const TCase cases[] = {{0, 0, 100}, {30, 0, 4}, {99, 0, 2}, {100, 0, 1}, {0, 7, 7}};
  for (const TCase& c : cases) {
    int ran = 0;
    const std::uint32_t steps = FileSearch::RunBatch(clock, clock.MonotonicMilliseconds(), [&] {
      clock.Advance(c.StepMs);
      return ++ran != c.StopAfter;
    });
    EXPECT_EQ(steps, c.Steps) << c.StepMs << " " << c.StopAfter;
    EXPECT_EQ(ran, static_cast<int>(c.Steps));
  }
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(FileSearchTest);

// ---- the access list target ----

struct TPermissionLine {
  std::uint16_t Kind = 0;
  std::uint32_t Stream = 0;
  std::uint32_t Id = 0;
  std::vector<std::uint32_t> Users;
  std::vector<std::uint32_t> Rights;
  std::string Path;
  bool operator==(const TPermissionLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TPermissionLine& line) {
  return out << "{" << line.Kind << " s" << line.Stream << " " << line.Id << " "
             << line.Users.size() << " " << line.Path << "}";
}

class FolderPermissionsTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    // "b" renamed to "c" in a later change; "d/x" never changed.
    Build(
        "user alice\n"
        "stream Main\n"
        "change Main alice 2024-01-01T00:00:00Z p1\n  add d/x \"x\"\n  add b \"b\"\nend\n"
        "change Main alice 2024-01-02T00:00:00Z p2\n  rename b c\nend\n");
  }

  // Runs the query: the records, then the closing message.
  std::vector<TPermissionLine> Query(std::uint16_t& closing) {
    Output();
    auto* target = new CFolderPermissionsEnum(m_connection.get(), *m_view);
    const auto created = Output();
    EXPECT_EQ(created.at(0).Bytes, ExpectedFrame(0, 6, Cat({U16(target->GetTargetId()), {54}})));
    VCM::CBuffer criteria;
    criteria.WritePropertyList(VCM::CPropertyList());
    Request(EnumRequest::kQuery, BodyOf(criteria), target->GetTargetId());
    std::vector<TPermissionLine> lines;
    const auto frames = Output();
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Message, EnumMessage::kItem);
      VCM::CBuffer body = frames[i].AsBuffer();
      TPermissionLine line;
      line.Kind = body.ReadUInt16();
      line.Stream = body.ReadUInt32();
      line.Id = body.ReadUInt32();
      CArray<std::uint32_t> values;
      body.ReadUInt32Array(values);
      line.Users.assign(values.begin(), values.end());
      body.ReadUInt32Array(values);
      line.Rights.assign(values.begin(), values.end());
      VCM::CFilePath path;
      body.ReadFilePath(path);
      line.Path = path.GetPath(false);
      EXPECT_EQ(body.GetReadPosition(), body.GetLength());
      lines.push_back(line);
    }
    closing = frames.empty() ? 0xFFFF : frames.back().Message;
    Request(EnumRequest::kClose, {}, target->GetTargetId());
    Output();
    return lines;
  }
};

TEST_P(FolderPermissionsTest, RefusedWithoutUserAdministration) {
  SetPolicies({{4, false}});
  std::uint16_t closing = 0;
  EXPECT_TRUE(Query(closing).empty());
  EXPECT_EQ(closing, EnumMessage::kFailed);
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::W0520);
  EXPECT_EQ(m_events.at(0).Text,
            "Failed to initialise folder permissions. User does not have the user administration "
            "policy enabled.");
}

TEST_P(FolderPermissionsTest, ListsEveryRecordWithItsPath) {
  std::uint16_t closing = 0;
  SetPolicies({{4, true}});
  const std::uint32_t main = Stream("Main").ID;
  const std::uint32_t d = SubFolderId(m_model, "d");
  const std::uint32_t b = m_model.FindFile(Stream("Main"), {"c"});
  const std::uint32_t x = m_model.FindFile(Stream("Main"), {"d", "x"});
  ASSERT_NE(b, 0u);
  Add(m_application->GetFolderPermissionsTable(), FolderPermissions(0, 77, {5}, {0x3}), true);
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(main, kStreamLevelFolderID, {0}, {1}));
  Add(m_repository->GetFolderPermissionsTable(), FolderPermissions(main, d, {1, 2}, {0x2, 0x6}));
  Add(m_repository->GetFolderPermissionsTable(), FolderPermissions(main, 4040, {0}, {0x2}));
  Add(m_repository->GetFolderPermissionsTable(), FolderPermissions(0, 0, {0}, {0x2}));
  for (const std::uint32_t file : {b, x}) {
    VDB::TFilePermissionsRecord record;
    record.StreamID = main;
    record.FileID = file;
    record.AccessUsers.Add(9);
    record.AccessPermissions.Add(0x20);
    Add(m_repository->GetFilePermissionsTable(), record);
  }

  const std::vector<TPermissionLine> lines = Query(closing);
  EXPECT_EQ(closing, EnumMessage::kComplete);
  // The server's records first, then the repository's folders, then its files.
  std::vector<TPermissionLine> server;
  std::vector<TPermissionLine> repository;
  for (const TPermissionLine& line : lines) {
    if (line.Kind == FolderPermissionsKind::kServerRecord ||
        (line.Kind == FolderPermissionsKind::kStreamLevelRecord && line.Stream == 0)) {
      EXPECT_TRUE(repository.empty()) << line;
      EXPECT_EQ(line.Path, "");
      server.push_back(line);
    } else {
      repository.push_back(line);
    }
  }
  EXPECT_NE(std::find(server.begin(), server.end(), TPermissionLine{0, 0, 77, {5}, {0x3}, ""}),
            server.end());
  // Folder records before file records; the order within each is the back end's key order.
  std::vector<TPermissionLine> folderLines;
  std::vector<TPermissionLine> fileLines;
  for (const TPermissionLine& line : repository) {
    EXPECT_TRUE(line.Kind == FolderPermissionsKind::kFileRecord || fileLines.empty()) << line;
    (line.Kind == FolderPermissionsKind::kFileRecord ? fileLines : folderLines).push_back(line);
  }
  auto byId = [](std::vector<TPermissionLine> sorted) {
    std::sort(sorted.begin(), sorted.end(), [](const auto& l, const auto& r) {
      return std::tie(l.Stream, l.Id) < std::tie(r.Stream, r.Id);
    });
    return sorted;
  };
  EXPECT_EQ(byId(folderLines), (std::vector<TPermissionLine>{
                                   {2, 0, 0, {0}, {0x2}, ""},
                                   {2, main, d, {1, 2}, {0x2, 0x6}, "d"},
                                   {2, main, 4040, {0}, {0x2}, ""},  // no such folder
                                   {4, main, kStreamLevelFolderID, {0}, {1}, ""},
                               }));
  // The renamed file by its new path.
  EXPECT_EQ(byId(fileLines),
            byId({{1, main, b, {9}, {0x20}, "c"}, {1, main, x, {9}, {0x20}, "d/x"}}));
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(FolderPermissionsTest);

// ---- the plug-in task list ----

class PluginListTest : public VSM::Test::ConnectionTest {};

TEST_F(PluginListTest, ListsTheRegisteredTasks) {
  InstallConnectionTargets(*m_application);
  // No task: message 0 alone.
  std::unique_ptr<VSM::CMsgTarget> empty =
      m_application->MakeConnectionTarget(*m_connection, VSM::ObjectKind::kPluginEnum);
  ASSERT_NE(empty, nullptr);
  const std::uint16_t emptyId = empty->GetTargetId();
  EXPECT_EQ(Output().size(), 2u);
  // The registry owns the target; code 0 deletes it.
  static_cast<void>(empty.release());
  Request(PluginList::kClose, {}, emptyId);
  const auto closed = Output();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Bytes, ExpectedFrame(0, 7, U16(emptyId)));
  EXPECT_EQ(m_connection->FindTarget(emptyId), nullptr);

  EXPECT_EQ(m_application->RegisterTask("Tracker", "tracker", "Issue tracker link"), 1);
  EXPECT_EQ(m_application->RegisterTask("Build", "", "b"), 2);
  m_application->SetTaskState(2, 0x10002);
  m_application->SetTaskValue(2, 0x30004);
  std::unique_ptr<VSM::CMsgTarget> list =
      m_application->MakeConnectionTarget(*m_connection, VSM::ObjectKind::kPluginEnum);
  const std::uint16_t id = list->GetTargetId();
  static_cast<void>(list.release());
  auto text = [](const char* value) {
    VCM::CBuffer buffer;
    buffer.WriteString(value);
    return BodyOf(buffer);
  };
  const std::vector<Bytes> expected = {
      ExpectedFrame(0, 6, Cat({U16(id), {51}})),
      ExpectedFrame(id, 0),
      ExpectedFrame(id, 1,
                    Cat({U32(1), text("Tracker"), text("tracker"), text("Issue tracker link"),
                         U16(1), U16(0)})),
      ExpectedFrame(id, 1, Cat({U32(2), text("Build"), text(""), text("b"), U16(2), U16(4)})),
  };
  std::vector<Bytes> frames;
  for (const KORVAN::Test::TFrame& frame : Output()) frames.push_back(frame.Bytes);
  EXPECT_EQ(frames, expected);
  // Other codes are ignored.
  Request(5, {}, id);
  EXPECT_TRUE(Output().empty());
  EXPECT_NE(m_connection->FindTarget(id), nullptr);
}

}  // namespace
}  // namespace KORVAN::VSO::Test
