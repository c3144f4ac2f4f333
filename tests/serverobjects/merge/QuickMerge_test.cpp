// The quick merge on built repositories (SQLite and native): the proxy that merges one change
// through a submit sequence, its target on the in-process connection, and the automatic merge
// of a submit along a merge path that merges automatically.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/merge/CQuickMergeProxy.h"
#include "serverobjects/merge/CQuickMergeState.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "streams/CReadStream.h"
#include "support/CFrameReader.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Dev branches from Trunk after t1 and changes m.txt (last line), c.txt (first line) and x.bin
// and deletes d.txt. Each later Trunk change is one case of a quick merge into Dev. The lines
// of m.txt are long enough for the lines between two changes to keep them apart.
const char* const kQuickMergeHistory =
    "user alice\n"
    "stream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z t1\n"
    "  add src/a.txt \"a1\\na2\\na3\\n\"\n"
    "  add src/m.txt \"line one of m\\nline two of m\\nline three of m\\nline four of m\\n"
    "line five of m\\nline six of m\\nline seven of m\\n\"\n"
    "  add src/c.txt \"c1\\nc2\\nc3\\n\"\n"
    "  add src/x.bin \"\\0x1\"\n"
    "  add src/d.txt \"d\\n\"\n"
    "end\n"
    "stream Dev base Trunk\n"
    "change Dev alice 2024-01-02T00:00:00Z d1\n"
    "  edit src/m.txt \"line one of m\\nline two of m\\nline three of m\\nline four of m\\n"
    "line five of m\\nline six of m\\nLINE SEVEN OF M\\n\"\n"
    "  edit src/c.txt \"dev\\nc2\\nc3\\n\"\n"
    "  edit src/x.bin \"\\0dev\"\n"
    "  delete src/d.txt\n"
    "end\n"
    "change Trunk alice 2024-01-03T00:00:00Z ta\n  edit src/a.txt \"A1\\na2\\na3\\n\"\nend\n"
    "change Trunk alice 2024-01-04T00:00:00Z tm\n"
    "  edit src/m.txt \"LINE ONE OF M\\nline two of m\\nline three of m\\nline four of m\\n"
    "line five of m\\nline six of m\\nline seven of m\\n\"\nend\n"
    "change Trunk alice 2024-01-05T00:00:00Z tc\n  edit src/c.txt \"trunk\\nc2\\nc3\\n\"\nend\n"
    "change Trunk alice 2024-01-06T00:00:00Z tx\n  edit src/x.bin \"\\0trunk\"\nend\n"
    "change Trunk alice 2024-01-07T00:00:00Z td\n  delete src/d.txt\nend\n";

constexpr const char* kQuickMergeText = "text/plain";
// m.txt in Dev after tm is merged: Trunk's first line, Dev's last. The merged file is written
// with CR LF (the text type has no "L" flag) and read back as text, which submits LF.
constexpr const char* kQuickMergedM =
    "LINE ONE OF M\nline two of m\nline three of m\nline four of m\nline five of m\n"
    "line six of m\nLINE SEVEN OF M\n";

// A request body string: u16 byte count, UTF-8.
Bytes QuickMergeString(const std::string& text) {
  Bytes bytes = U16(static_cast<std::uint32_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

class QuickMergeTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kQuickMergeHistory);
    Request(7, HelloBody(2014, 1, 0, VCM::TIdentity()));
    Output();
    m_trunk = Stream("Trunk").ID;
    m_dev = Stream("Dev").ID;
  }

  // A proxy with the test's handler, set up for the merge of the change into Dev.
  std::unique_ptr<CQuickMergeProxy> SetUpMerge(const std::string& changeRef, bool& ready,
                                               std::string& newRef) {
    auto proxy = std::make_unique<CQuickMergeProxy>(m_connection.get(), m_view, &m_handler, false);
    ready = proxy->Setup(m_trunk, changeRef, m_dev, "merged", newRef, 0);
    return proxy;
  }
  static void RunToEnd(CQuickMergeProxy& proxy) {
    for (int calls = 0; calls < 1000 && proxy.Run(); ++calls) {
    }
    EXPECT_TRUE(proxy.IsDone());
  }

  // The change with the reference, read back; the test fails when there is none.
  VDB::TChangeRecord ChangeByRef(const std::string& reference) {
    VDB::CIterator changes(m_repository->GetChangeTable(), VDB::CChangeTable::kIndexChangeID);
    VDB::TChangeRecord change;
    change.ChangeID = reference;
    EXPECT_TRUE(changes.GetEqual(change)) << reference;
    return change;
  }
  std::uint32_t LastChangeOf(std::uint32_t streamId) {
    m_repository->ClearStreamCache();
    VDB::TStreamRecord stream;
    EXPECT_TRUE(m_repository->FindStream(streamId, stream));
    return stream.LastChangeRefNo;
  }
  static std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::uint32_t m_trunk = 0;
  std::uint32_t m_dev = 0;
  CRecordingHandler m_handler;
};

TEST_P(QuickMergeTest, AnEditTheDestinationDidNotTouchGoesInAsItIs) {
  bool ready = false;
  std::string newRef;
  auto proxy = SetUpMerge(Change("ta").ChangeID, ready, newRef);
  ASSERT_TRUE(ready);
  const std::string folder = proxy->GetTempFolder();
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(std::filesystem::path(folder).filename().string().rfind("QMerge", 0), 0u);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  RunToEnd(*proxy);
  EXPECT_TRUE(FilesIn(folder).empty());
  EXPECT_EQ(proxy->Finish(), CQuickMergeProxy::kCommitted);
  proxy.reset();
  EXPECT_FALSE(std::filesystem::exists(folder));

  EXPECT_EQ(m_handler.Ends, std::vector<bool>{false});
  EXPECT_TRUE(m_handler.Failures.empty());
  EXPECT_EQ(HeadContent(m_dev, "src/a.txt"), "A1\na2\na3\n");
  const VDB::TChangeRecord merged = ChangeByRef(newRef);
  EXPECT_EQ(merged.StreamID, m_dev);
  EXPECT_EQ(merged.Description, "merged");
  EXPECT_EQ(merged.Client, "alice@" + std::string(KORVAN::Test::CHistoryModel::kHostName) +
                               " [Merged by " + m_connection->GetClientName() + "]");
}

TEST_P(QuickMergeTest, AnEditOfOtherLinesIsMergedIntoTheDestinationsText) {
  bool ready = false;
  std::string newRef;
  auto proxy = SetUpMerge(Change("tm").ChangeID, ready, newRef);
  ASSERT_TRUE(ready);
  const std::string folder = proxy->GetTempFolder();
  RunToEnd(*proxy);
  // The merged text went through one file of the private folder.
  EXPECT_EQ(FilesIn(folder).size(), 1u);
  EXPECT_EQ(proxy->Finish(), CQuickMergeProxy::kCommitted);
  proxy.reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(m_handler.Ends, std::vector<bool>{false});
  // Without the "L" flag the merged text has CR LF line breaks.
  EXPECT_EQ(HeadContent(m_dev, "src/m.txt"), kQuickMergedM);
  EXPECT_EQ(ChangeByRef(newRef).StreamID, m_dev);
}

TEST_P(QuickMergeTest, FailuresAndEmptyMergesCommitNothing) {
  using K = SubmitFailureKind;
  struct Case {
    const char* change;  // a change's description, or a reference that does not exist
    std::uint8_t result;
    bool endFailed;
    std::vector<std::pair<K, std::string>> failures;  // kind, path
  };
  const Case cases[] = {
      // Both sides changed the first line.
      {"tc", CQuickMergeProxy::kFailed, true, {{K::MergeBaseDiffers, "src/c.txt"}}},
      // A binary file changed on both sides cannot be merged.
      {"tx", CQuickMergeProxy::kFailed, true, {{K::MergeBaseDiffers, "src/x.bin"}}},
      {"no-such-change", CQuickMergeProxy::kFailed, true, {{K::MergeInvalidChange, ""}}},
      // The destination deleted the file already: the run ends well, and the commit finds
      // nothing to submit (the sequence says so itself).
      {"td", CQuickMergeProxy::kNothingToCommit, false, {{K::NoItems, ""}}},
  };
  const std::uint32_t before = LastChangeOf(m_dev);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    m_handler = CRecordingHandler();
    const std::string reference =
        std::string(c.change) == "no-such-change" ? c.change : Change(c.change).ChangeID;
    bool ready = false;
    std::string newRef;
    auto proxy = SetUpMerge(reference, ready, newRef);
    ASSERT_TRUE(ready);
    RunToEnd(*proxy);
    EXPECT_EQ(proxy->Finish(), c.result);
    proxy.reset();
    std::vector<std::pair<K, std::string>> failures;
    for (const TSubmitFailure& failure : m_handler.Failures)
      failures.emplace_back(failure.Kind,
                            failure.Path.GetCount() == 0 ? "" : failure.Path.GetPath(false));
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(m_handler.Ends, std::vector<bool>{c.endFailed});
    EXPECT_EQ(LastChangeOf(m_dev), before);
  }
  EXPECT_EQ(HeadContent(m_dev, "src/c.txt"), "dev\nc2\nc3\n");
}

TEST_P(QuickMergeTest, WithoutAHandlerFailuresAreEventsUnlessQuiet) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    CQuickMergeProxy proxy(m_connection.get(), m_view, nullptr, quiet);
    std::string newRef;
    ASSERT_TRUE(proxy.Setup(m_trunk, Change("tc").ChangeID, m_dev, "merged", newRef, 0));
    m_recorder->Calls.clear();
    RunToEnd(proxy);
    EXPECT_EQ(proxy.Finish(), CQuickMergeProxy::kFailed);
    if (quiet) {
      EXPECT_TRUE(ReportedEvents().empty());
    } else {
      ASSERT_EQ(RowsOf(ReportedEvents()), std::vector<std::uint32_t>{VSM::Event::W0487});
      EXPECT_EQ(ReportedEvents()[0].P1, "\\src\\c.txt");
    }
  }
}

TEST_P(QuickMergeTest, TwoQuickMergesAtOnceHaveTwoPrivateFolders) {
  bool ready = false;
  std::string firstRef;
  auto first = SetUpMerge(Change("ta").ChangeID, ready, firstRef);
  ASSERT_TRUE(ready);
  RunToEnd(*first);
  ASSERT_EQ(first->Finish(), CQuickMergeProxy::kCommitted);
  std::string secondRef;
  auto second = SetUpMerge(Change("tm").ChangeID, ready, secondRef);
  ASSERT_TRUE(ready);
  const std::string one = first->GetTempFolder();
  const std::string two = second->GetTempFolder();
  EXPECT_NE(one, two);
  EXPECT_EQ(std::filesystem::path(one).parent_path(), std::filesystem::path(two).parent_path());
  EXPECT_TRUE(std::filesystem::is_directory(one));
  EXPECT_TRUE(std::filesystem::is_directory(two));
  RunToEnd(*second);
  EXPECT_EQ(second->Finish(), CQuickMergeProxy::kCommitted);
  // A link planted in a folder is removed, never followed.
  const std::filesystem::path outside = std::filesystem::path(one).parent_path() / "keep";
  std::filesystem::create_directory(outside);
  std::filesystem::create_directory_symlink(outside, std::filesystem::path(two) / "link");
  second.reset();
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(one));
  EXPECT_FALSE(std::filesystem::exists(two));
  EXPECT_TRUE(std::filesystem::is_directory(outside));
  EXPECT_NE(firstRef, secondRef);
}

TEST_P(QuickMergeTest, OptionOneMergesWhatTheDestinationHoldsAlready) {
  const std::string ta = Change("ta").ChangeID;
  const std::uint8_t results[] = {CQuickMergeProxy::kCommitted, CQuickMergeProxy::kNothingToCommit,
                                  CQuickMergeProxy::kCommitted};
  const std::uint16_t options[] = {0, 0, CQuickMergeProxy::kOptionMergeIntegrated};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    CQuickMergeProxy proxy(m_connection.get(), m_view, &m_handler, false);
    std::string newRef;
    ASSERT_TRUE(proxy.Setup(m_trunk, ta, m_dev, "again", newRef, options[i]));
    RunToEnd(proxy);
    EXPECT_EQ(proxy.Finish(), results[i]);
  }
  EXPECT_EQ(HeadContent(m_dev, "src/a.txt"), "A1\na2\na3\n");
}

TEST(QuickMergeClientText, AnEarlierMergedByPartIsReplaced) {
  const std::tuple<const char*, const char*> cases[] = {
      {"bob@pc", "bob@pc [Merged by me@host]"},
      {"bob@pc [Merged by old@box]", "bob@pc [Merged by me@host]"},
      // At the very start it is the whole text, and stays.
      {" [Merged by old@box]", " [Merged by old@box] [Merged by me@host]"},
      {"", " [Merged by me@host]"},
  };
  for (const auto& [original, expected] : cases)
    EXPECT_EQ(CQuickMergeProxy::MergedClientText(original, "me@host"), expected) << original;
}

// ---- the target on the connection ---------------------------------------------------------

class QuickMergeStateTest : public QuickMergeTest {
 protected:
  // Request 64 of the view; the answer's target id.
  std::uint16_t Open() {
    Request(64, {}, m_view->GetTargetId());
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    EXPECT_EQ(frames.size(), 2u);
    if (frames.size() != 2) return 0;
    // Message 6 announces kind 41, then the reply names the target.
    EXPECT_EQ(frames[0].Message, 6);
    VCM::CBuffer created = frames[0].AsBuffer();
    const std::uint16_t id = created.ReadUInt16();
    EXPECT_EQ(created.ReadUInt8(), 41);
    EXPECT_EQ(frames[1].Message, 64 | 0x8000);
    EXPECT_EQ(frames[1].Body(), Cat({{0}, U16(id)}));
    EXPECT_NE(dynamic_cast<CQuickMergeState*>(m_connection->FindTarget(id)), nullptr);
    return id;
  }
  Bytes SetupBody(const std::string& change, bool withOptions) {
    Bytes body = Cat({U32(m_trunk), QuickMergeString(Change(change).ChangeID), U32(m_dev),
                      QuickMergeString("by the server")});
    if (withOptions) body = Cat({body, U16(0)});
    return body;
  }
  // (message id, body) of every frame written since the last call.
  std::vector<std::pair<std::uint16_t, Bytes>> Messages() {
    std::vector<std::pair<std::uint16_t, Bytes>> messages;
    for (const KORVAN::Test::TFrame& frame : Output())
      messages.emplace_back(frame.Message, frame.Body());
    return messages;
  }
};

TEST_P(QuickMergeStateTest, ACleanMergeEndsWithMessageOneAndCommits) {
  for (const bool withOptions : {false, true}) {
    SCOPED_TRACE(withOptions);
    const std::uint16_t id = Open();
    // The connection runs its continue target after the request: the reply, then the run.
    Request(0, SetupBody(withOptions ? "tm" : "ta", withOptions), id);
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Message, 0x8000);
    VCM::CBuffer reply = frames[0].AsBuffer();
    EXPECT_EQ(reply.ReadUInt8(), 0);
    const std::string newRef = reply.ReadString();
    EXPECT_EQ(frames[1].Message, 1);
    EXPECT_TRUE(frames[1].Body().empty());
    Request(1, {}, id);
    EXPECT_EQ(Messages(), (std::vector<std::pair<std::uint16_t, Bytes>>{{0x8001, {0}}}));
    EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
    EXPECT_EQ(ChangeByRef(newRef).StreamID, m_dev);
    Request(2, {}, id);
    EXPECT_EQ(Messages(), (std::vector<std::pair<std::uint16_t, Bytes>>{{7, U16(id)}}));
  }
  EXPECT_EQ(HeadContent(m_dev, "src/a.txt"), "A1\na2\na3\n");
  EXPECT_EQ(HeadContent(m_dev, "src/m.txt"), kQuickMergedM);
}

TEST_P(QuickMergeStateTest, AConflictIsMessageNineteenThenZeroAndFinishAnswersOne) {
  const std::uint16_t id = Open();
  Request(0, SetupBody("tc", true), id);
  std::vector<std::pair<std::uint16_t, Bytes>> messages = Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].first, 0x8000);
  VCM::CBuffer path;
  path.WriteFilePath(Path("src/c.txt"));
  messages.erase(messages.begin());
  EXPECT_EQ(messages, (std::vector<std::pair<std::uint16_t, Bytes>>{{19, BodyOf(path)}, {0, {}}}));
  Request(1, {}, id);
  EXPECT_EQ(Messages(), (std::vector<std::pair<std::uint16_t, Bytes>>{{0x8001, {1}}}));

  m_recorder->Calls.clear();
  Request(9, {}, id);
  ASSERT_EQ(RowsOf(ReportedEvents()), std::vector<std::uint32_t>{VSM::Event::E0329});
  EXPECT_EQ(ReportedEvents()[0].P1, "9");
  EXPECT_TRUE(Output().empty());

  // A request 0 cut short is caught and reported; no reply goes out.
  m_recorder->Calls.clear();
  Request(0, {0, 0}, id);
  EXPECT_EQ(RowsOf(ReportedEvents()), std::vector<std::uint32_t>{VSM::Event::E0328});
  EXPECT_TRUE(Output().empty());
}

TEST(QuickMergeStateMessages, FailureKindsMapToTheirMessages) {
  const std::pair<std::uint32_t, int> cases[] = {
      {0, 2},   {1, 3},   {3, 5},   {4, 14},  {5, 6},   {9, 10},  {10, 11}, {11, 12}, {12, 13},
      {13, 15}, {14, 16}, {15, 17}, {16, 18}, {17, 19}, {24, 26}, {25, 27}, {26, -1}};
  for (const auto& [kind, message] : cases) {
    const std::optional<std::uint16_t> id =
        CQuickMergeState::FailureMessage(static_cast<SubmitFailureKind>(kind));
    EXPECT_EQ(id ? int{*id} : -1, message) << kind;
  }
}

// ---- the automatic merge of a submit --------------------------------------------------------

// An edit of m.txt's fourth line in Trunk, whose m.txt has tm's first line, and m.txt in Dev
// after it is merged: Dev never merged tm and keeps its own first and last lines.
constexpr const char* kAutoMergedEdit =
    "LINE ONE OF M\nline two of m\nline three of m\nLINE FOUR OF M\nline five of m\n"
    "line six of m\nline seven of m\n";
constexpr const char* kAutoMergedM =
    "line one of m\nline two of m\nline three of m\nLINE FOUR OF M\nline five of m\n"
    "line six of m\nLINE SEVEN OF M\n";

class AutoMergeTest : public QuickMergeTest {
 protected:
  void SetUp() override {
    QuickMergeTest::SetUp();
    VDB::TMergePathRecord path;
    path.Name = "auto";
    path.SrcStreamID = m_trunk;
    path.DstStreamID = m_dev;
    path.Type = 1;
    Add(m_repository->GetMergePathTable(), path);
    m_path = path.ID;
  }
  // Submits an edit of the Trunk file through a whole submit sequence.
  std::uint32_t SubmitEdit(const std::string& file, const std::string& content) {
    CSubmitSequence sequence(m_view, nullptr, nullptr, m_connection.get(), false, false);
    EXPECT_FALSE(sequence.Begin("auto edit", m_trunk, 0, "", VCM::TIdentity(), Path(""),
                                VCM::MakeDateTime(1700000000), "", 0, CArray<std::uint32_t>()));
    VCM::CSHA1Hash hash;
    hash.Reset();
    hash.Update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    const TSha1 sha1 = hash.Finish();
    VCM::CByteBuffer data;
    data.Append(content.data(), static_cast<std::uint32_t>(content.size()));
    EXPECT_TRUE(sequence.EditFileStart(0, Path(file), VCM::CFilePath(), &sha1,
                                       VCM::MakeDateTime(1700000000), kQuickMergeText,
                                       CArray<VCM::TIntegration>(), false, false, false, nullptr));
    EXPECT_TRUE(sequence.EditFileData(data));
    EXPECT_TRUE(sequence.EditFileEnd(nullptr));
    bool empty = false;
    EXPECT_TRUE(sequence.Commit(true, &empty));
    sequence.Finish();
    return sequence.Change.RefNo;
  }
  std::vector<std::tuple<std::uint32_t, std::uint16_t>> Records() {
    std::vector<std::tuple<std::uint32_t, std::uint16_t>> rows;
    VDB::CIterator iterator(m_repository->GetMergePathChangeTable(), 0);
    VDB::TMergePathChangeRecord row;
    for (bool more = iterator.GetFirst(row); more; more = iterator.GetNext(row))
      rows.emplace_back(row.ChangeRef, row.State);
    return rows;
  }
  std::uint32_t PendingCount() {
    VDB::CIterator paths(m_repository->GetMergePathTable(), 0);
    VDB::TMergePathRecord path;
    path.ID = m_path;
    EXPECT_TRUE(paths.GetEqual(path));
    return path.GetPendingChangeCount();
  }
  std::uint32_t m_path = 0;
};

TEST_P(AutoMergeTest, ASubmitAlongAnAutomaticPathIsMergedIntoTheDestination) {
  const std::uint32_t refNo = SubmitEdit("src/m.txt", kAutoMergedEdit);
  // The merge is the change right after the submit's.
  EXPECT_EQ(LastChangeOf(m_dev), refNo + 1);
  EXPECT_EQ(HeadContent(m_dev, "src/m.txt"), kAutoMergedM);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(PendingCount(), 0u);
}

TEST_P(AutoMergeTest, AConflictingSubmitIsLeftPendingOnThePath) {
  const std::uint32_t before = LastChangeOf(m_dev);
  const std::uint32_t refNo = SubmitEdit("src/c.txt", "auto\nc2\nc3\n");
  EXPECT_EQ(LastChangeOf(m_dev), before);
  EXPECT_EQ(Records(), (std::vector<std::tuple<std::uint32_t, std::uint16_t>>{
                           {refNo, MergePathChangeState::kPending}}));
  EXPECT_EQ(PendingCount(), 1u);
  EXPECT_EQ(HeadContent(m_dev, "src/c.txt"), "dev\nc2\nc3\n");
}

TEST_P(AutoMergeTest, ACircleOfAutomaticPathsMergesOnce) {
  VDB::TMergePathRecord back;
  back.Name = "back";
  back.SrcStreamID = m_dev;
  back.DstStreamID = m_trunk;
  back.Type = 1;
  Add(m_repository->GetMergePathTable(), back);
  const std::uint32_t refNo = SubmitEdit("src/m.txt", kAutoMergedEdit);
  // Merged into Dev once; Trunk holds all the merge brought, so nothing goes back.
  EXPECT_EQ(LastChangeOf(m_dev), refNo + 1);
  EXPECT_EQ(LastChangeOf(m_trunk), refNo);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(HeadContent(m_dev, "src/m.txt"), kAutoMergedM);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(QuickMergeTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(QuickMergeStateTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(AutoMergeTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
