// The read right on a folder's place, through every request of the repository view that names a
// file or a folder: two users on a built repository, one of them denied a folder (and, in one
// test, the whole repository), in the stream that holds the folder's list and in a child stream
// that sees the folder through it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/CEnumBase.h"
#include "serverobjects/annotate/CAnnotateState.h"
#include "serverobjects/issue/CIssueEnum.h"
#include "serverobjects/lists/CFileHashEnum.h"
#include "serverobjects/lists/CFileSearchEnum.h"
#include "serverobjects/view/AccessList.h"
#include "vcm/CBuffer.h"
#include "vcm/TIntegration.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace rights_test {

// Main: readme.txt and the folder "hushfolder" with plan.txt and "innerhush/deepfile.txt"; Dev
// branches from Main after c2 and sees hushfolder through it; c3 then edits plan.txt in Main (so
// Dev keeps a copy of its own of the revision it branched from).
const char* const kRightsScript =
    "user alice\n"
    "user bob\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z c1\n"
    "  add readme.txt \"open text\\n\"\n"
    "  add hushfolder/plan.txt \"SECRET PLAN one\\n\"\n"
    "  add hushfolder/innerhush/deepfile.txt \"DEEP SECRET password=hunter2\\n\"\n"
    "end\n"
    "change Main alice 2024-01-02T00:00:00Z c2\n"
    "  edit hushfolder/innerhush/deepfile.txt \"DEEP SECRET password=hunter2\\nhunter2 again\\n\"\n"
    "end\n"
    "stream Dev base Main\n"
    "change Main alice 2024-01-03T00:00:00Z c3\n"
    "  edit hushfolder/plan.txt \"SECRET PLAN two\\n\"\n"
    "end\n"
    "change Dev alice 2024-01-04T00:00:00Z d1\n"
    "  edit readme.txt \"open text in Dev\\n\"\n"
    "end\n";

// What no answer to the denied user may hold: the restricted texts and names.
const char* const kRestrictedTexts[] = {"hunter2", "SECRET PLAN", "hushfolder", "innerhush",
                                        "deepfile", "plan.txt"};

constexpr std::uint32_t kAllRights = 0xFFFFFFFF;
constexpr std::uint32_t kReadRight = 0x2;

// A request to the view or to a target, and the frames it brought.
struct TExchange {
  std::vector<KORVAN::Test::TFrame> Frames;
  // The reply of the view, after the header.
  VCM::CBuffer Reply() const {
    for (const KORVAN::Test::TFrame& frame : Frames)
      if ((frame.Message & 0x8000) != 0) return frame.AsBuffer();
    ADD_FAILURE() << "no reply";
    return VCM::CBuffer();
  }
};

class ReposViewRightsTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kRightsScript);
    m_main = Stream("Main").ID;
    m_dev = Stream("Dev").ID;
    m_alice = m_model.GetUsers()[0].UserID;
    m_bob = m_model.GetUsers()[1].UserID;
    m_hush = SubFolder("hushfolder");
    m_inner = SubFolder("innerhush");
    m_deep = m_model.FindFile(Stream("Main"), {"hushfolder", "innerhush", "deepfile.txt"});
    m_plan = m_model.FindFile(Stream("Main"), {"hushfolder", "plan.txt"});
    m_readme = m_model.FindFile(Stream("Main"), {"readme.txt"});
    ASSERT_NE(m_hush, 0u);
    ASSERT_NE(m_inner, 0u);
    ASSERT_NE(m_deep, 0u);
    ASSERT_NE(m_plan, 0u);
  }

  std::uint32_t SubFolder(const std::string& name) {
    for (const auto& [key, revision] : m_model.GetFolderRevisions()) {
      VCM::CDirectoryData listing = revision.SubFolders;
      std::uint32_t id = 0;
      if (listing.Find(name, id)) return id;
    }
    return 0;
  }
  // A list on the folder of the stream that gives alice every right and nobody else any.
  void AliceOnly(std::uint32_t stream, std::uint32_t folder) {
    Add(m_repository->GetFolderPermissionsTable(),
        FolderPermissions(stream, folder, {m_alice}, {kAllRights}));
  }
  void SessionUser(std::uint32_t user) { m_connection->GetUserContext().GetRecord().ID = user; }

  // Runs the connection's idle target until it is done.
  void RunIdle() {
    for (int step = 0; step < 10000; ++step) {
      VSM::CMsgTarget* target = m_connection->GetIdleTarget();
      if (target == nullptr || !target->Continue()) break;
    }
  }
  TExchange Send(std::uint16_t target, std::uint16_t code, const VCM::CBuffer& body) {
    Output();
    Request(code, BodyOf(body), target);
    RunIdle();
    return {Output()};
  }
  TExchange ToView(std::uint16_t code, const VCM::CBuffer& body) {
    return Send(m_view->GetTargetId(), code, body);
  }
  // The target a view request opened: reply {u8 0, u16 id}.
  static std::uint16_t OpenedTarget(const TExchange& exchange) {
    VCM::CBuffer reply = exchange.Reply();
    EXPECT_EQ(reply.ReadUInt8(), 0);
    return reply.ReadUInt16();
  }
  // The frames of one target with the message id.
  static std::size_t CountOf(const TExchange& exchange, std::uint16_t target,
                             std::uint16_t message) {
    return static_cast<std::size_t>(std::count_if(
        exchange.Frames.begin(), exchange.Frames.end(),
        [&](const KORVAN::Test::TFrame& f) { return f.Target == target && f.Message == message; }));
  }

  static VCM::CBuffer Body(const std::function<void(VCM::CBuffer&)>& fill) {
    VCM::CBuffer body;
    fill(body);
    return body;
  }

  // ---- the requests ----
  TExchange Search(std::uint32_t stream, const std::string& start) {
    const std::uint16_t id = OpenedTarget(ToView(86, VCM::CBuffer()));
    TExchange all = Send(id, FileSearch::kStart, Body([&](VCM::CBuffer& b) {
                           b.WriteUInt32(stream);
                           b.WriteFilePath(Path(start));
                           b.WriteString("hunter2|SECRET|open");
                           b.WriteString("");
                           b.WriteUInt32(0);
                         }));
    for (int batch = 0; batch < 20 && CountOf(all, id, FileSearch::kCompleteMessage) == 0;
         ++batch) {
      const TExchange more = Send(id, FileSearch::kSteps, VCM::CBuffer());
      all.Frames.insert(all.Frames.end(), more.Frames.begin(), more.Frames.end());
    }
    return all;
  }
  TExchange Hashes(std::uint32_t stream, std::uint32_t folder) {
    const std::uint16_t id = OpenedTarget(ToView(68, VCM::CBuffer()));
    TExchange walk = Send(id, FileHashRequest::kStart, Body([&](VCM::CBuffer& b) {
                            b.WriteUInt32(stream);
                            b.WriteUInt32(folder);
                            b.WriteString("");
                          }));
    Send(id, FileHashRequest::kRelease, VCM::CBuffer());
    return walk;
  }
  TExchange Listing(std::uint32_t stream, const std::string& path) {
    return ToView(22, Body([&](VCM::CBuffer& b) {
                    b.WriteUInt32(stream);
                    b.WriteFilePath(Path(path));
                    b.WriteUInt8(0);
                  }));
  }
  TExchange DataByPath(std::uint32_t stream, const std::string& path) {
    return ToView(23, Body([&](VCM::CBuffer& b) {
                    b.WriteUInt32(stream);
                    b.WriteFilePath(Path(path));
                    b.WriteUInt32(1);
                  }));
  }
  TExchange DataById(std::uint32_t stream, std::uint32_t file, std::uint32_t revision) {
    return ToView(24, Body([&](VCM::CBuffer& b) {
                    b.WriteUInt32(stream);
                    b.WriteUInt32(file);
                    b.WriteUInt32(revision);
                  }));
  }
  TExchange History(std::uint32_t stream, std::uint32_t file) {
    const std::uint16_t id = OpenedTarget(ToView(70, Body([&](VCM::CBuffer& b) {
                                                   b.WriteUInt32(stream);
                                                   b.WriteUInt32(file);
                                                   b.WriteUInt32(0x2 | 0x4);
                                                 })));
    return Send(id, EnumRequest::kQuery, Body([](VCM::CBuffer& b) { b.WriteUInt16(0); }));
  }
  TExchange Annotation(std::uint32_t stream, std::uint32_t file, std::uint32_t revision) {
    const std::uint16_t id = OpenedTarget(ToView(63, VCM::CBuffer()));
    return Send(id, AnnotateRequest::kStart, Body([&](VCM::CBuffer& b) {
                  b.WriteUInt32(file);
                  b.WriteUInt32(stream);
                  b.WriteUInt32(revision);
                  b.WriteUInt8(1);
                  b.WriteUInt8(0);
                  b.WriteUInt8(0);
                }));
  }
  TExchange Revisions(std::uint32_t stream, std::uint32_t file) {
    return ToView(18, Body([&](VCM::CBuffer& b) {
                    b.WriteUInt32(stream);
                    b.WriteUInt32(file);
                  }));
  }
  TExchange RevisionsByPath(std::uint32_t stream, const std::string& path) {
    return ToView(19, Body([&](VCM::CBuffer& b) {
                    b.WriteUInt32(stream);
                    b.WriteFilePath(Path(path));
                  }));
  }
  TExchange ChangeItems(const std::string& change) {
    return ToView(17, Body([&](VCM::CBuffer& b) {
                    b.WriteString(Change(change).ChangeID);
                    b.WriteUInt16(0);
                  }));
  }
  TExchange IntegrationRanges(std::uint32_t stream, std::uint32_t file) {
    return ToView(37, Body([&](VCM::CBuffer& b) {
                    CArray<VCM::TIntegration> entries;
                    VCM::TIntegration entry;
                    entry.Stream = stream;
                    entry.File = file;
                    entry.BaseRevision = 1;
                    entries.Add(entry);
                    b.WriteIntegrations(entries);
                  }));
  }
  TExchange FolderByPath(std::uint32_t stream, const std::string& path) {
    return ToView(69, Body([&](VCM::CBuffer& b) {
                    b.WriteUInt32(stream);
                    b.WriteFilePath(Path(path));
                  }));
  }

  // The restricted texts and names one of the frames holds, and the content hashes of the
  // restricted files' revisions.
  std::vector<std::string> RestrictedIn(const std::vector<KORVAN::Test::TFrame>& frames) const {
    std::vector<std::string> found;
    for (const KORVAN::Test::TFrame& frame : frames) {
      const std::string bytes(frame.Bytes.begin(), frame.Bytes.end());
      for (const char* text : kRestrictedTexts)
        if (bytes.find(text) != std::string::npos) found.push_back(text);
      for (const auto& [key, revision] : m_model.GetFileRevisions()) {
        if (std::get<0>(key) != m_deep && std::get<0>(key) != m_plan) continue;
        const std::string hash(revision.RevHash.begin(), revision.RevHash.end());
        if (bytes.find(hash) != std::string::npos) found.push_back("hash");
      }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  }

  std::uint32_t m_main = 0;
  std::uint32_t m_dev = 0;
  std::uint32_t m_alice = 0;
  std::uint32_t m_bob = 0;
  std::uint32_t m_hush = 0;
  std::uint32_t m_inner = 0;
  std::uint32_t m_deep = 0;
  std::uint32_t m_plan = 0;
  std::uint32_t m_readme = 0;
};

// Every request of the view that names a file or a folder, in Main (whose list denies bob the
// folder) and in Dev (which sees the folder through Main): alice's answers show the folder's
// texts, names, hashes or ids; bob's hold none of them.
TEST_P(ReposViewRightsTest, TheDeniedUserFindsNothingOfTheFolderInAnyAnswer) {
  AliceOnly(m_main, m_hush);
  struct TRequest {
    std::string Name;
    std::function<TExchange()> Run;
    // Whether the answer carries an id of the folder's items, or entries about them, that the
    // texts do not show.
    std::function<bool(const TExchange&)> CarriesItems;
  };
  const auto none = [](const TExchange&) { return false; };
  // Messages of a target (not replies, not the view's or the connection's own).
  const auto entries = [](std::uint16_t message) {
    return [message](const TExchange& exchange) {
      return std::any_of(exchange.Frames.begin(), exchange.Frames.end(),
                         [&](const KORVAN::Test::TFrame& f) {
                           return f.Message == message && f.Target != 0;
                         });
    };
  };
  const auto folderId = [this](const TExchange& exchange) {
    VCM::CBuffer reply = exchange.Reply();
    const std::uint8_t status = reply.ReadUInt8();
    return status == 0 && reply.ReadUInt32() == m_inner;
  };
  const auto hashIds = [this](const TExchange& exchange) {
    for (const KORVAN::Test::TFrame& frame : exchange.Frames) {
      if (frame.Target == 0 || frame.Message != FileHashMessage::kEntry) continue;
      VCM::CBuffer entry = frame.AsBuffer();
      entry.ReadUInt8();
      const std::uint32_t id = entry.ReadUInt32();
      if (id == m_hush || id == m_inner || id == m_deep || id == m_plan) return true;
    }
    return false;
  };
  std::vector<TRequest> requests;
  for (const std::uint32_t stream : {m_main, m_dev}) {
    const std::string in = stream == m_main ? " in Main" : " in Dev";
    // Dev has its own revision 1 of plan.txt (the copy it kept) and sees deepfile.txt through
    // Main.
    const std::uint32_t planRevision = stream == m_main ? 2 : 1;
    const std::uint32_t deepRevision = stream == m_main ? 2 : 1;
    const std::vector<TRequest> forStream = {
        {"86 search from the root", [=, this] { return Search(stream, ""); }, none},
        {"86 search from innerhush", [=, this] { return Search(stream, "hushfolder/innerhush"); },
         none},
        {"68 hashes from the root", [=, this] { return Hashes(stream, 0); }, hashIds},
        {"68 hashes from hushfolder", [=, this] { return Hashes(stream, m_hush); }, hashIds},
        {"68 hashes from innerhush", [=, this] { return Hashes(stream, m_inner); }, hashIds},
        {"22 root listing", [=, this] { return Listing(stream, ""); }, none},
        {"22 innerhush listing", [=, this] { return Listing(stream, "hushfolder/innerhush"); },
         none},
        {"23 data by path",
         [=, this] { return DataByPath(stream, "hushfolder/innerhush/deepfile.txt"); }, none},
        {"24 data by id", [=, this] { return DataById(stream, m_deep, deepRevision); }, none},
        {"70 history", [=, this] { return History(stream, m_deep); }, entries(EnumMessage::kItem)},
        {"70 history of plan.txt", [=, this] { return History(stream, m_plan); },
         entries(EnumMessage::kItem)},
        {"63 annotation", [=, this] { return Annotation(stream, m_deep, 2); },
         entries(AnnotateMessage::kRevision)},
        {"63 annotation of plan.txt",
         [=, this] { return Annotation(stream, m_plan, planRevision); },
         entries(AnnotateMessage::kRevision)},
        {"18 revisions", [=, this] { return Revisions(stream, m_deep); }, entries(1)},
        {"19 revisions by path",
         [=, this] { return RevisionsByPath(stream, "hushfolder/innerhush/deepfile.txt"); },
         entries(1)},
        {"69 folder by path", [=, this] { return FolderByPath(stream, "hushfolder/innerhush"); },
         folderId},
        {"37 integration ranges", [=, this] { return IntegrationRanges(stream, m_deep); }, none},
    };
    for (const TRequest& request : forStream)
      requests.push_back({request.Name + in, request.Run, request.CarriesItems});
  }
  requests.push_back({"17 items of c1", [this] { return ChangeItems("c1"); }, none});
  requests.push_back({"17 items of c2", [this] { return ChangeItems("c2"); }, none});

  for (const TRequest& request : requests) {
    SCOPED_TRACE(request.Name);
    SessionUser(m_alice);
    const TExchange allowed = request.Run();
    EXPECT_TRUE(!RestrictedIn(allowed.Frames).empty() || request.CarriesItems(allowed));
    SessionUser(m_bob);
    const TExchange denied = request.Run();
    EXPECT_EQ(RestrictedIn(denied.Frames), std::vector<std::string>{});
    EXPECT_FALSE(request.CarriesItems(denied));
  }
}

// The file search and the file hash walk take the lists a folder inherits, as file data does:
// a start below a folder whose list denies the user, and a repository list that denies the user
// everything, leave the user nothing to search or hash.
TEST_P(ReposViewRightsTest, SearchAndHashesTakeTheListsAFolderInherits) {
  struct TCase {
    const char* Name;
    VDB::TFolderPermissionsRecord Denying;
    const char* StartPath;
    std::uint32_t StartFolder;
  };
  const std::vector<TCase> cases = {
      {"a list on a folder above the start",
       FolderPermissions(m_main, m_hush, {m_alice}, {kAllRights}), "hushfolder/innerhush",
       m_inner},
      {"the repository's list", FolderPermissions(0, 0, {m_alice}, {kAllRights}), "", 0},
  };
  const auto entries = [](const TExchange& exchange, std::uint16_t message) {
    return std::count_if(
        exchange.Frames.begin(), exchange.Frames.end(),
        [&](const KORVAN::Test::TFrame& f) { return f.Target != 0 && f.Message == message; });
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    VDB::TFolderPermissionsRecord denying = c.Denying;
    Add(m_repository->GetFolderPermissionsTable(), denying);
    for (const std::uint32_t user : {m_alice, m_bob}) {
      SessionUser(user);
      const bool readable = user == m_alice;
      const TExchange search = Search(m_main, c.StartPath);
      EXPECT_EQ(search.Reply().ReadUInt8(), readable ? FileSearch::kStarted
                                                     : FileSearch::kNoStartFolder);
      EXPECT_EQ(entries(search, FileSearch::kMatchMessage) != 0, readable);
      const TExchange hashes = Hashes(m_main, c.StartFolder);
      EXPECT_EQ(entries(hashes, FileHashMessage::kEntry) != 0, readable);
      EXPECT_EQ(entries(hashes, FileHashMessage::kComplete), 1);
    }
    Remove(m_repository->GetFolderPermissionsTable(), c.Denying);
  }
}

// A folder's list protects the folder in a child stream that sees it through its base, with
// the lists the folder inherits there, unless the child stream has a record of its own for the
// folder.
TEST_P(ReposViewRightsTest, AFoldersListProtectsItInChildStreams) {
  struct TCase {
    const char* Name;
    std::vector<VDB::TFolderPermissionsRecord> Records;
    bool BobReads;
  };
  const std::vector<TCase> cases = {
      {"Main's list on the folder", {FolderPermissions(m_main, m_hush, {m_alice}, {kAllRights})},
       false},
      {"Main's list on the folder, Dev's own on it for bob",
       {FolderPermissions(m_main, m_hush, {m_alice}, {kAllRights}),
        FolderPermissions(m_dev, m_hush, {m_alice, m_bob}, {kAllRights, kReadRight})},
       true},
      {"Main's list on the subfolder, Dev's own on the folder for bob",
       {FolderPermissions(m_main, m_inner, {m_alice}, {kAllRights}),
        FolderPermissions(m_dev, m_hush, {m_alice, m_bob}, {kAllRights, kReadRight})},
       false},
  };
  SessionUser(m_bob);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (VDB::TFolderPermissionsRecord record : c.Records)
      Add(m_repository->GetFolderPermissionsTable(), record);
    const TExchange listing = Listing(m_dev, "hushfolder/innerhush");
    const auto files = std::count_if(
        listing.Frames.begin(), listing.Frames.end(), [&](const KORVAN::Test::TFrame& f) {
          return f.Target != 0 && f.Target != m_view->GetTargetId() && f.Message == 3;
        });
    EXPECT_EQ(files, c.BobReads ? 1 : 0);
    EXPECT_EQ(DataByPath(m_dev, "hushfolder/innerhush/deepfile.txt").Reply().ReadUInt8(),
              c.BobReads ? 0 : 1);
    // Main's list decides in Main whatever Dev's says.
    EXPECT_EQ(DataByPath(m_main, "hushfolder/innerhush/deepfile.txt").Reply().ReadUInt8(), 1);
    for (const VDB::TFolderPermissionsRecord& record : c.Records)
      Remove(m_repository->GetFolderPermissionsTable(), record);
  }
}

// File history, annotation, revision lists, folder lookup by path and change items need the
// read right on the place of their file or folder. Without it they answer as for a missing one,
// and change items leave out the items the user may not read.
TEST_P(ReposViewRightsTest, ReadChecksAnswerAsForAMissingFileOrFolder) {
  AliceOnly(m_main, m_hush);
  SessionUser(m_bob);
  // The messages of the targets the requests opened, in order.
  const auto targetMessages = [this](const TExchange& exchange) {
    std::vector<std::uint16_t> messages;
    for (const KORVAN::Test::TFrame& frame : exchange.Frames)
      if (frame.Target != 0 && frame.Target != m_view->GetTargetId())
        messages.push_back(frame.Message);
    return messages;
  };
  EXPECT_EQ(targetMessages(History(m_main, m_deep)),
            std::vector<std::uint16_t>{EnumMessage::kFailed});
  EXPECT_EQ(targetMessages(Annotation(m_main, m_deep, 2)),
            std::vector<std::uint16_t>{AnnotateMessage::kFailed});
  const TExchange revisions = Revisions(m_main, m_deep);
  EXPECT_EQ(revisions.Reply().ReadUInt8(), 0);
  EXPECT_EQ(targetMessages(revisions), (std::vector<std::uint16_t>{0, 2}));
  EXPECT_EQ(BodyOf(RevisionsByPath(m_main, "hushfolder/innerhush/deepfile.txt").Reply()),
            Bytes{1});
  EXPECT_EQ(BodyOf(FolderByPath(m_main, "hushfolder/innerhush").Reply()),
            (Bytes{1, 0, 0, 0, 0}));

  // The paths of the items of c1 each user is shown.
  const auto itemPaths = [this](const TExchange& exchange) {
    std::vector<std::string> paths;
    for (const KORVAN::Test::TFrame& frame : exchange.Frames) {
      if (frame.Target == 0 || frame.Target == m_view->GetTargetId() || frame.Message != 1)
        continue;
      VCM::CBuffer entry = frame.AsBuffer();
      entry.ReadUInt32();
      entry.ReadString();
      entry.ReadUInt32();
      entry.ReadUInt16();
      entry.ReadUInt32();
      entry.ReadUInt32();
      VCM::CFilePath path;
      entry.ReadFilePath(path);
      paths.push_back(path.GetPath(false));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  EXPECT_EQ(itemPaths(ChangeItems("c1")), std::vector<std::string>{"readme.txt"});
  SessionUser(m_alice);
  const std::vector<std::string> all = itemPaths(ChangeItems("c1"));
  EXPECT_GT(all.size(), 3u);
  EXPECT_NE(std::find(all.begin(), all.end(), "hushfolder/innerhush/deepfile.txt"), all.end());
}

// A workspace change item's path is what its workspace reported. Its data (requests 41 and 61)
// is read where the stream holds the file it names: an edit of plan.txt reported under the
// path of readme.txt does not give bob plan.txt's revision.
TEST_P(ReposViewRightsTest, WorkspaceItemDataIsReadWhereTheStreamHoldsItsFile) {
  AliceOnly(m_main, m_hush);
  VDB::TWSChangeRecord change;
  change.StreamID = m_main;
  change.Change = "borrowed";
  Add(m_repository->GetWSChangeTable(), change);
  VDB::TWSChangeItemRecord item;
  item.WSChange = change.ID;
  item.Item = 1;
  item.Type = 1;  // an edit
  item.File = m_plan;
  item.Path = Path("readme.txt");
  item.IntegratedRev = 1;
  Add(m_repository->GetWSChangeItemTable(), item);
  for (const std::uint16_t code : {41, 61}) {
    for (const std::uint32_t user : {m_alice, m_bob}) {
      SCOPED_TRACE(std::to_string(code) + (user == m_alice ? " alice" : " bob"));
      SessionUser(user);
      const TExchange base = ToView(code, Body([&](VCM::CBuffer& b) {
                                      b.WriteUInt32(change.ID);
                                      b.WriteUInt32(1);
                                      b.WriteUInt8(1);  // the base revision's data
                                    }));
      EXPECT_EQ(base.Reply().ReadUInt8(), user == m_alice ? 0 : 1);
      EXPECT_EQ(RestrictedIn(base.Frames).empty(), user == m_bob);
    }
  }
}

// A copy of a folder into another place (a shared folder, request 5 of the view's shared folder
// target; the submit target's copy of stream folders, request 12) takes the content without
// the lists that protect it at its source: bob may copy nothing he may not read, neither the
// folder itself nor a folder that holds it. alice makes each copy.
TEST_P(ReposViewRightsTest, NoCopyTakesAFolderTheUserMayNotRead) {
  AliceOnly(m_main, m_hush);
  struct TCopy {
    std::string Name;
    std::function<std::uint8_t(const std::string& target)> Run;
    bool AliceCopies = true;
  };
  const auto sharedFolder = [this](const std::string& source) {
    return [this, source](const std::string& target) {
      const std::uint16_t id = OpenedTarget(ToView(71, VCM::CBuffer()));
      return Send(id, 5, Body([&](VCM::CBuffer& b) {
                    b.WriteUInt32(m_dev);
                    b.WriteFilePath(Path(target));
                    b.WriteUInt32(m_main);
                    b.WriteFilePath(Path(source));
                  }))
          .Reply()
          .ReadUInt8();
    };
  };
  const auto copy = [this](const std::string& source, std::uint32_t folder) {
    return [this, source, folder](const std::string& target) {
      const std::uint16_t id = OpenedTarget(ToView(21, VCM::CBuffer()));
      return Send(id, 12, Body([&](VCM::CBuffer& b) {
                    b.WriteString("copy");
                    b.WriteUInt32(m_main);
                    b.WriteUInt32(folder);
                    b.WriteFilePath(Path(source));
                    b.WriteUInt32(m_dev);
                    b.WriteFilePath(Path(target));
                    b.WriteUInt8(1);
                    b.WriteString("");
                    b.WriteUInt32(0);
                  }))
          .Reply()
          .ReadUInt8();
    };
  };
  const std::vector<TCopy> copies = {
      {"shared folder of hushfolder", sharedFolder("hushfolder")},
      {"shared folder of innerhush", sharedFolder("hushfolder/innerhush")},
      {"copy of hushfolder", copy("hushfolder", m_hush)},
      {"copy of the root", copy("", 0)},
      // The folder of the id is copied: a path that does not lead to it is refused to anyone.
      {"copy of innerhush named by the root's path", copy("", m_inner), false},
  };
  int n = 0;
  for (const TCopy& c : copies) {
    SCOPED_TRACE(c.Name);
    const std::string target = "copy" + std::to_string(++n);
    SessionUser(m_bob);
    EXPECT_NE(c.Run(target), 0);
    for (const char* file : {"/plan.txt", "/innerhush/deepfile.txt", "/deepfile.txt",
                             "/hushfolder/plan.txt"})
      EXPECT_EQ(HeadContent(m_dev, target + file), "<none>") << file;
    SessionUser(m_alice);
    EXPECT_EQ(c.Run(target) == 0, c.AliceCopies);
  }
  EXPECT_EQ(HeadContent(m_dev, "copy1/plan.txt"), "SECRET PLAN two\n");
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReposViewRightsTest);

}  // namespace rights_test
}  // namespace KORVAN::VSO::Test
