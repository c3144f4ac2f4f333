// What the merge processor hands its driver for the file and folder work of a merge: adds,
// edits and deletes checked against the destination, renames followed, folders asked for, and
// the content of adds and edits, text-merged across skipped revisions (SQLite and native).

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/ServerObjectsTestSupport.h"
#include "serverobjects/merge/CMergeProcessor.h"
#include "serverobjects/merge/CMergeState.h"
#include "streams/CMemReadStream.h"
#include "vcm/CSHA1Hash.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Trunk: f and k are edited three times after Dev branched (f's edits touch separate lines,
// k's the same line); r is edited where Dev renamed it; u is added in both streams apart; bin
// turns from binary into text; newdir is made and filled later; x comes and goes; old goes;
// gone is deleted in Trunk, dd deleted in Dev and then edited in Trunk.
const char* const kMergeActionsHistory =
    "user alice\n"
    "stream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z t1\n"
    "  add f \"first line of f\\nsecond line of f\\nthird line of f\\nfourth line of f\\n"
    "fifth line of f\\n\"\n"
    "  add k \"a\\nb\\nc\\n\"\n"
    "  add r \"r\\n\"\n"
    "  add bin \"\\x00\\x01\\x02\"\n"
    "  folder old\n"
    "  add gone \"g\\n\"\n"
    "  add dd \"d\\n\"\n"
    "  folder lib\n"
    "  add lib/a \"a\\n\"\n"
    "  add lib/b \"b\\n\"\n"
    "end\n"
    "stream Dev base Trunk\n"
    "change Dev alice 2024-01-02T00:00:00Z d1\n"
    "  rename r r2\n"
    "  delete dd\n"
    "  add u \"dev u\\n\"\n"
    "end\n"
    "change Trunk alice 2024-01-03T00:00:00Z t2\n"
    "  edit f \"FIRST LINE OF F\\nsecond line of f\\nthird line of f\\nfourth line of f\\n"
    "fifth line of f\\n\"\n"
    "  edit k \"a\\nB2\\nc\\n\"\n"
    "end\n"
    "change Trunk alice 2024-01-04T00:00:00Z t3\n"
    "  edit f \"FIRST LINE OF F\\nsecond line of f\\nTHIRD LINE OF F\\nfourth line of f\\n"
    "fifth line of f\\n\"\n"
    "  edit k \"a\\nB3\\nc\\n\"\n"
    "end\n"
    "change Trunk alice 2024-01-05T00:00:00Z t4\n"
    "  edit f \"FIRST LINE OF F\\nsecond line of f\\nTHIRD LINE OF F\\nfourth line of f\\n"
    "FIFTH LINE OF F\\n\"\n"
    "  edit k \"a\\nB4\\nc\\n\"\n"
    "end\n"
    "change Trunk alice 2024-01-06T00:00:00Z t5\n  edit r \"r changed\\n\"\nend\n"
    "change Trunk alice 2024-01-07T00:00:00Z t6\n  add u \"trunk u\\n\"\nend\n"
    "change Trunk alice 2024-01-08T00:00:00Z t7\n  edit bin \"text now\\n\"\nend\n"
    "change Trunk alice 2024-01-09T00:00:00Z t8\n  folder newdir\n  add newdir/n \"n\\n\"\nend\n"
    "change Trunk alice 2024-01-10T00:00:00Z t9\n  add newdir/m \"m\\n\"\nend\n"
    "change Trunk alice 2024-01-11T00:00:00Z t10\n  add x \"x\\n\"\nend\n"
    "change Trunk alice 2024-01-12T00:00:00Z t11\n  delete x\nend\n"
    "change Trunk alice 2024-01-13T00:00:00Z t12\n  rmfolder old\nend\n"
    "change Trunk alice 2024-01-14T00:00:00Z t13\n  add big random:2500:7\n  add empty \"\"\nend\n"
    "change Trunk alice 2024-01-15T00:00:00Z t14\n  delete gone\nend\n"
    "change Trunk alice 2024-01-16T00:00:00Z t15\n  edit dd \"d2\\n\"\nend\n";

// What the driver sees of one action.
struct TSeen {
  std::int32_t Type = 0;
  std::string Source;
  std::string Target;
  // Revision numbers of the source file that the action brings over, in ascending order; a gap
  // such as {2, 4} means that the change which made revision 3 was not listed.
  std::vector<std::uint32_t> Revisions;
  // Not the same as a non-empty Base: a text edit of a formerly binary file has HasBase 1 and an
  // empty Base, an unrelated file merged anyway has HasBase 0.
  std::uint8_t HasBase = 0;
  std::string Base;
  std::string Content;
  // Stays all zero when the base is empty. That differs from the SHA-1 of an empty text, which is
  // not zero.
  VCM::CSHA1Hash::Digest BaseHash{};
  VCM::CSHA1Hash::Digest ContentHash{};
};
std::ostream& operator<<(std::ostream& out, const TSeen& s) {
  out << "{" << s.Type << " " << s.Source << " -> " << s.Target << " revs";
  for (const std::uint32_t r : s.Revisions) out << " " << r;
  return out << "}";
}

// A path without elements becomes an empty string, so the expected target of a notice that has
// none is written "". The root has no elements either and cannot be told apart from it here.
std::string Text(const VCM::CFilePath& path) {
  return path.GetCount() == 0 ? std::string() : path.GetPath(true);
}

// Hashes the bytes that were read out, so a test can compare the action's own hash with one
// computed independently of the processor.
VCM::CSHA1Hash::Digest Sha1(const std::string& bytes) {
  VCM::CSHA1Hash hash;
  hash.Update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return hash.Finish();
}

// Builds the history above for a test and offers a configured processor and a way to read its
// actions out. MergeStateTest derives from it and works on the same streams and changes.
class MergeActionsTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kMergeActionsHistory);
  }

  // A processor merging the listed changes of Trunk into Dev over the whole tree.
  std::unique_ptr<CMergeProcessor> Listed(const std::vector<const char*>& changes,
                                          std::uint32_t options = 0, const char* source = "Trunk",
                                          const char* target = "Dev") {
    // The destination is fixed by the constructor, while the source stream is set as a field
    // afterwards. Init is left to the caller, so that a test can still change Mode, Rollback or
    // the issue list; those settings have to be in place before Init runs.
    auto processor =
        std::make_unique<CMergeProcessor>(*m_view, m_connection.get(), Stream(target).ID, nullptr);
    processor->CurrentStreamID = Stream(source).ID;
    processor->Mode = CMergeProcessor::kListedChanges;
    processor->Options = options;
    // The script's short names such as t2 are looked up here; the processor is given the ChangeID
    // of the change record, not the script name.
    for (const char* change : changes) processor->ChangeRefs.Add(Change(change).ChangeID);
    // Root onto root, so paths carry over unchanged. With false as the last argument the pair is
    // not walked, and what comes out stems from the listed changes alone.
    processor->AddFolderPair(Path(""), Path(""), 0, false);
    return processor;
  }

  // Every action NextAction returns, with its streams read out (the actions are deleted).
  static std::vector<TSeen> Drain(CMergeProcessor& processor) {
    std::vector<TSeen> seen;
    // NextAction hands the action over, so it has to be deleted here once read. A null ends the
    // loop but need not mean that the processor has nothing more: after a failed step a further
    // call can still return an action.
    while (TMergeAction* action = processor.NextAction()) {
      TSeen s;
      s.Type = action->Type;
      s.Source = Text(action->SourcePath);
      s.Target = Text(action->TargetPath);
      for (const std::uint32_t r : action->Revisions) s.Revisions.push_back(r);
      s.HasBase = action->HasBase;
      VCM::CByteBuffer chunk;
      // Both streams are read for notices and deletes too; a return of 0 ends the loop, so an
      // action without content simply leaves the string empty.
      while (action->ReadBaseChunk(chunk) != 0)
        s.Base.append(reinterpret_cast<const char*>(chunk.GetData()), chunk.GetLength());
      while (action->ReadContentChunk(chunk) != 0)
        s.Content.append(reinterpret_cast<const char*>(chunk.GetData()), chunk.GetLength());
      // The hashes are copied after both streams were read to their end, so the checks on them
      // hold for that moment and say nothing about their value before.
      s.BaseHash = action->BaseHash;
      s.ContentHash = action->ContentHash;
      seen.push_back(s);
      delete action;
    }
    return seen;
  }
  static std::vector<std::int32_t> Types(const std::vector<TSeen>& seen) {
    std::vector<std::int32_t> types;
    for (const TSeen& s : seen) types.push_back(s.Type);
    return types;
  }
  // Has to name the folder the processor writes merged texts to. The test that uses it first
  // asserts that the folder exists, so a wrong name fails there and does not pass as an empty
  // folder.
  std::filesystem::path TempFolder() const {
    return std::filesystem::path(m_application->GetDataPath()) / "merge-temp";
  }
};

using T = TMergeAction;

// One table row is one merge with a processor of its own. The actions are read out but nothing is
// committed to Dev, so the rows do not influence one another and may be reordered.
TEST_P(MergeActionsTest, ListedChangesBecomeTheFileWorkTheDestinationNeeds) {
  struct Case {
    const char* name;
    std::vector<const char*> changes;
    std::uint32_t options;
    std::vector<std::int32_t> types;
    std::vector<std::string> targets;
  };
  // Types and targets run in parallel, one entry for one action. Several edits of a file fold into
  // one action: t2 and t3 hold four edits, two of f and two of k, and yield two. t10 and t11 add
  // and delete x, so nothing is left to do. The u of t6 shares its path with the u that d1 added
  // in Dev, but not its history.
  const Case cases[] = {
      // The folder came in an unlisted change: it is asked for before the file.
      {"add into a missing folder",
       {"t9"},
       0,
       {T::kCreateFolder, T::kAddFile},
       {"/newdir", "/newdir/m"}},
      {"folder and file of one change",
       {"t8"},
       0,
       {T::kCreateFolder, T::kAddFile},
       {"/newdir", "/newdir/n"}},
      {"two edits of one file", {"t2", "t3"}, 0, {T::kEditFile, T::kEditFile}, {"/f", "/k"}},
      {"add and delete within the list", {"t10", "t11"}, 0, {}, {}},
      // Dev renamed r to r2: the edit goes there.
      {"edit of a file the destination renamed", {"t5"}, 0, {T::kEditFile}, {"/r2"}},
      {"unrelated file at the path", {"t6"}, 0, {T::kAddEditNotMerged}, {""}},
      {"unrelated file, merged anyway",
       {"t6"},
       CMergeProcessor::kMergeUnrelated,
       {T::kEditFile},
       {"/u"}},
      {"delete", {"t14"}, 0, {T::kDeleteFile}, {"/gone"}},
      {"edit of a file the destination deleted", {"t15"}, 0, {T::kEditOfDeleted}, {""}},
      // A gap without the text merge: nothing is sent for the files.
      {"skipped revision", {"t2", "t4"}, 0, {T::kTextMergeFailed, T::kTextMergeFailed}, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh processor for each row, since the listed changes and options are set before Init and
    // the queues are used up by Drain.
    auto processor = Listed(c.changes, c.options);
    ASSERT_TRUE(processor->Init());
    const std::vector<TSeen> seen = Drain(*processor);
    EXPECT_EQ(Types(seen), c.types);
    std::vector<std::string> targets;
    for (const TSeen& s : seen) targets.push_back(s.Target);
    EXPECT_EQ(targets, c.targets);
    processor->Close();
  }
}

// Follows f through a run without a gap: t1 made revision 1, t2 revision 2, t3 revision 3. The
// base is the revision before the first one merged, the content that of the last one.
TEST_P(MergeActionsTest, EditsCarryTheirRevisionsBaseAndContent) {
  auto processor = Listed({"t2", "t3"});
  ASSERT_TRUE(processor->Init());
  const std::vector<TSeen> seen = Drain(*processor);
  ASSERT_EQ(seen.size(), 2u);
  // Index 0 is f because its edit precedes k's in both changes; the table above expects the same
  // order.
  const TSeen& f = seen[0];
  EXPECT_EQ(f.Revisions, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(f.HasBase, 1);
  // Revision 2 - 1 = 1, the text as t1 added it.
  EXPECT_EQ(f.Base,
            "first line of f\nsecond line of f\nthird line of f\nfourth line of f\n"
            "fifth line of f\n");
  // The text of revision 3, which holds t2's change of line one as well as t3's of line three. No
  // text merge is needed as no revision was skipped.
  EXPECT_EQ(f.Content,
            "FIRST LINE OF F\nsecond line of f\nTHIRD LINE OF F\nfourth line of f\n"
            "fifth line of f\n");
  EXPECT_EQ(f.BaseHash, Sha1(f.Base));
  EXPECT_EQ(f.ContentHash, Sha1(f.Content));
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(MergeActionsTest, AnUnrelatedFileMergedAnywayHasAnEmptyBase) {
  auto processor = Listed({"t6"}, CMergeProcessor::kMergeUnrelated);
  ASSERT_TRUE(processor->Init());
  const std::vector<TSeen> seen = Drain(*processor);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].HasBase, 0);
  EXPECT_EQ(seen[0].Base, "");
  // A zero digest stands for "no base"; the SHA-1 of an empty string would not compare equal to
  // it.
  EXPECT_EQ(seen[0].BaseHash, VCM::CSHA1Hash::Digest{});
  EXPECT_EQ(seen[0].Content, "trunk u\n");
}

TEST_P(MergeActionsTest, SkippedRevisionsAreTextMerged) {
  // Line one comes from t2 and line five from t4. Line three stays in lower case, because t3,
  // which changed it, is not in the list.
  const std::string kMergedF =
      "FIRST LINE OF F\nsecond line of f\nthird line of f\nfourth line of f\nFIFTH LINE OF F\n";
  struct Case {
    const char* name;
    std::uint32_t options;
    std::vector<std::int32_t> types;
    // Content of the edits of f and (when sent) k.
    std::vector<std::string> contents;
  };
  // The contents have one entry per action, notices included, hence the closing "". For k the
  // three texts differ in the same line: B2 in revision 2, B3 in the base, B4 in revision 4. The
  // merge therefore fails, and with kUseLastOnFailedMerge the whole of revision 4 is sent, still
  // followed by the failure notice.
  const Case cases[] = {
      // t4's change of f (line five) lands on t2's text, without t3's (line three); k's t4
      // change meets t3's on the same line.
      {"text merge",
       CMergeProcessor::kTextMergeGaps,
       {T::kEditFile, T::kTextMergeFailed},
       {kMergedF, ""}},
      {"text merge, else the last revision",
       CMergeProcessor::kTextMergeGaps | CMergeProcessor::kUseLastOnFailedMerge,
       {T::kEditFile, T::kEditFile, T::kTextMergeFailed},
       {kMergedF, "a\nB4\nc\n", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto processor = Listed({"t2", "t4"}, c.options);
    ASSERT_TRUE(processor->Init());
    const std::vector<TSeen> seen = Drain(*processor);
    EXPECT_EQ(Types(seen), c.types);
    std::vector<std::string> contents;
    for (const TSeen& s : seen) contents.push_back(s.Content);
    EXPECT_EQ(contents, c.contents);
    for (const TSeen& s : seen) {
      if (s.Type != T::kEditFile) continue;
      // The skipped revision 3 does not appear, neither for the merged f nor for the k that fell
      // back to its last revision.
      EXPECT_EQ(s.Revisions, (std::vector<std::uint32_t>{2, 4}));
      EXPECT_EQ(s.ContentHash, Sha1(s.Content));
    }
    // The merged text's file went as soon as it was open.
    ASSERT_TRUE(std::filesystem::is_directory(TempFolder()));
    // The processor has not been closed or destroyed at this point, so it is not its end that
    // emptied the folder.
    EXPECT_TRUE(std::filesystem::is_empty(TempFolder()));
  }
}

TEST_P(MergeActionsTest, AnEditWithABaseBeforeRevisionOneIsNoticed) {
  // With no change listed the queues hold no work of their own, and the action pushed by hand is
  // the one being tested. The other tests that push actions start the same way.
  auto processor = Listed({});
  ASSERT_TRUE(processor->Init());
  auto* edit = new TMergeAction(T::kEditFile, Stream("Trunk").ID, Path("/f"), Path("/f"));
  // The base would be revision 1 - 1 = 0, which no file has. HasBase has to be set as well, since
  // it is what asks for a base at all.
  edit->Revisions.Add(1);
  edit->HasBase = 1;
  processor->GetQueues().PushBack(edit);
  const std::vector<TSeen> seen = Drain(*processor);
  // The notice takes the place of the edit: the edit itself does not come out of NextAction.
  ASSERT_EQ(Types(seen), std::vector<std::int32_t>{T::kNoBase});
  EXPECT_EQ(seen[0].Source, "/f");
}

TEST_P(MergeActionsTest, ATextEditOfABinaryFileHasAnEmptyBase) {
  // t7 makes revision 2 of bin out of a revision 1 that holds the bytes 0, 1 and 2. That revision
  // exists, so HasBase stays 1, but its bytes are not handed out as the base of a text.
  auto processor = Listed({"t7"});
  ASSERT_TRUE(processor->Init());
  const std::vector<TSeen> seen = Drain(*processor);
  // The notice is posted while the edit is prepared, and comes right after it.
  ASSERT_EQ(Types(seen), (std::vector<std::int32_t>{T::kEditFile, T::kBinaryBase}));
  EXPECT_EQ(seen[1].Source, "/bin");
  EXPECT_EQ(seen[0].HasBase, 1);
  EXPECT_EQ(seen[0].Base, "");
  EXPECT_EQ(seen[0].BaseHash, VCM::CSHA1Hash::Digest{});
  EXPECT_EQ(seen[0].Content, "text now\n");
}

TEST_P(MergeActionsTest, RollbackOfAFolderDeleteDoesNothing) {
  // A rollback works within one stream, so Trunk is source and destination here. Rollback has to
  // be set before Init.
  auto processor = Listed({"t12"}, 0, "Trunk", "Trunk");
  processor->Rollback = true;
  ASSERT_TRUE(processor->Init());
  EXPECT_TRUE(Drain(*processor).empty());
  // Merged forward, the same change deletes the folder, after everything else.
  auto forward = Listed({"t12"});
  // Dev branched after t1, which made the folder, and has not removed it, so the delete has
  // something to act on.
  ASSERT_TRUE(forward->Init());
  const std::vector<TSeen> seen = Drain(*forward);
  ASSERT_EQ(Types(seen), std::vector<std::int32_t>{T::kDeleteFolder});
  EXPECT_EQ(seen[0].Target, "/old");
}

TEST_P(MergeActionsTest, IssuesSharingAChangeMergeItOnce) {
  std::uint32_t id = 1;
  // Two history rows with different ids, one for issue 4 and one for issue 5, both pointing at t6.
  for (const std::uint32_t issue : {4u, 5u}) {
    VDB::TIssueHistoryRecord record;
    record.ID = id++;
    record.IssueID = issue;
    // The history row refers to the change by its RefNo, unlike ChangeRefs, which takes the
    // ChangeID.
    record.ChangeRef = Change("t6").RefNo;
    Add(m_repository->GetIssueHistoryTable(), record);
  }
  auto processor = Listed({});
  // Replaces the listed-changes mode that Listed set; it has to happen before Init, as do the two
  // issue ids.
  processor->Mode = CMergeProcessor::kIssues;
  processor->IssueIDs.Add(4);
  processor->IssueIDs.Add(5);
  ASSERT_TRUE(processor->Init());
  // Merged twice, the unrelated add would be noticed twice.
  EXPECT_EQ(Types(Drain(*processor)), std::vector<std::int32_t>{T::kAddEditNotMerged});
}

TEST_P(MergeActionsTest, AStreamThatIsGoneEndsTheMerge) {
  auto processor = Listed({});
  ASSERT_TRUE(processor->Init());
  // No stream of this history has the id 999. The action is queued after Init, so the lookup fails
  // in the middle of a merge and not at its start.
  processor->GetQueues().PushBack(new TMergeAction(T::kItemAdd, 999, Path("/a"), Path("/a")));
  // The failed step gives null first. The end action is already queued and comes with the next
  // call, which is why the Drain below still finds one.
  EXPECT_EQ(processor->NextAction(), nullptr);
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0263);
  EXPECT_EQ(ReportedEvents()[0].P1, "999");
  EXPECT_EQ(Types(Drain(*processor)), std::vector<std::int32_t>{T::kEnd});
}

TEST_P(MergeActionsTest, WalkingAPairIntoAMissingFolderAsksForItThenAddsTheFiles) {
  auto processor =
      std::make_unique<CMergeProcessor>(*m_view, m_connection.get(), Stream("Dev").ID, nullptr);
  processor->CurrentStreamID = Stream("Trunk").ID;
  // Up to the branch point: no change to merge, only the walk.
  processor->Mode = CMergeProcessor::kUpToChange;
  processor->ChangeRef = Change("t1").ChangeID;
  // Paths below the source folder are moved over to the target folder: /lib/a arrives as /lib2/a.
  // Dev's own /lib, there since the branch, does not keep the files from being added.
  processor->AddFolderPair(Path("/lib"), Path("/lib2"), 0, true);
  ASSERT_TRUE(processor->Init());
  const std::vector<TSeen> seen = Drain(*processor);
  // The order matters to a driver that works the actions off one by one: the folder has to exist
  // before the files are put into it.
  ASSERT_EQ(Types(seen), (std::vector<std::int32_t>{T::kFolderPair, T::kCreateFolder, T::kAddFile,
                                                    T::kAddFile}));
  EXPECT_EQ(seen[1].Target, "/lib2");
  EXPECT_EQ(seen[2].Target, "/lib2/a");
  EXPECT_EQ(seen[2].Content, "a\n");
  EXPECT_EQ(seen[3].Target, "/lib2/b");
  EXPECT_TRUE(ReportedEvents().empty());
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(MergeActionsTest);

// ---- the client-driven merge target ----

class MergeStateTest : public MergeActionsTest {
 protected:
  // A merge target of a client of the version, with the fixture's output read past.
  CMergeState* NewState(std::uint16_t major = 2011, std::uint8_t minor = 1,
                        std::uint8_t build = 0) {
    // The hello sets the client version that decides which notices are sent and under which id.
    Request(7, HelloBody(major, minor, build, VCM::TIdentity()));
    // The caller ends the target's life: either by delete, or by a request 1 or 2, which destroys
    // it. Doing both would destroy it twice.
    auto* state = new CMergeState(m_connection.get(), *m_view, 0x0A0B0C0D, Stream("Dev").ID);
    // Drops the two frames that announce the target, and the next line the events reported so far,
    // so that a test counts just what it causes itself.
    Output();
    m_recorder->Calls.clear();
    return state;
  }
  // Configures a merge of the listed Trunk changes into Dev over the whole tree and starts it.
  void Start(CMergeState& state, const std::vector<const char*>& changes,
             std::uint32_t options = 0) {
    CMergeProcessor& processor = state.GetProcessor();
    processor.CurrentStreamID = Stream("Trunk").ID;
    processor.Mode = CMergeProcessor::kListedChanges;
    processor.Options = options;
    for (const char* change : changes) processor.ChangeRefs.Add(Change(change).ChangeID);
    processor.AddFolderPair(Path(""), Path(""), 0, false);
    // Called directly: the connection would drive the merge at once after the request.
    VCM::CBuffer request;
    // Message id 0 is the start request. The source, mode, changes and folder pair have to be set
    // before it.
    request.SetMessageId(0);
    VCM::CBuffer reply;
    state.OnMessage(request, reply);
    const auto frames = Output();
    // A failed ASSERT leaves Start but not the test that called it; the test goes on with a merge
    // that may not have started.
    ASSERT_EQ(frames.size(), 1u);
    // The reply carries the request code with the top bit set, 0x8000 | 0, and its single byte 0
    // means success.
    EXPECT_EQ(frames[0].Message, 0x8000);
    EXPECT_EQ(frames[0].Body(), Bytes{0});
    // Being the idle target is what lets the connection drive the merge. The tests call Continue
    // themselves and so see where one call ends.
    EXPECT_EQ(m_connection->GetIdleTarget(), &state);
  }
  // The message ids the target sent, each Continue's separated by a 0xFFFF.
  std::vector<std::uint16_t> Run(CMergeState& state,
                                 std::vector<KORVAN::Test::TFrame>* all = nullptr) {
    std::vector<std::uint16_t> ids;
    // The bound keeps a merge that never finishes from hanging the test. The merges here need far
    // fewer calls.
    for (int calls = 0; calls < 100; ++calls) {
      const bool more = state.Continue();
      for (const KORVAN::Test::TFrame& frame : Output()) {
        EXPECT_EQ(frame.Target, state.GetTargetId());
        ids.push_back(frame.Message);
        // The frames keep the count messages that Actions drops, so an index into them matches an
        // index into the filtered ids as long as no count message came before.
        if (all) all->push_back(frame);
      }
      // Pushed after the last call as well, before the loop is left, so a full id list ends with
      // 0xFFFF.
      ids.push_back(0xFFFF);
      if (!more) break;
    }
    return ids;
  }
  // Without the Continue separators and the count messages.
  static std::vector<std::uint16_t> Actions(const std::vector<std::uint16_t>& ids) {
    std::vector<std::uint16_t> out;
    for (const std::uint16_t id : ids)
      if (id != 0xFFFF && id != MergeStateMessage::kRemaining) out.push_back(id);
    return out;
  }
};

TEST_P(MergeStateTest, CreationAnnouncesTheTargetAndEchoesTheClientValue) {
  Request(7, HelloBody(2011, 1, 0, VCM::TIdentity()));
  Output();
  auto* state = new CMergeState(m_connection.get(), *m_view, 0x0A0B0C0D, Stream("Dev").ID);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Target, 0);
  EXPECT_EQ(frames[0].Message, VSM::TargetMessage::kTargetCreated);
  // Sent on target 0, as the client does not know the new target yet: the id it is to use from now
  // on and a byte 31. What follows goes out on the new id.
  EXPECT_EQ(frames[0].Body(), Cat({U16(state->GetTargetId()), {31}}));
  EXPECT_EQ(frames[1].Target, state->GetTargetId());
  EXPECT_EQ(frames[1].Message, MergeStateMessage::kCreated);
  EXPECT_EQ(frames[1].Body(),
            Cat({U16(m_view->GetTargetId()), U32(0x0A0B0C0D), U32(Stream("Dev").ID)}));
  // Request 1 destroys the target without a closing message of its own, whereas request 2 sends
  // kClosed first. The state must not be deleted afterwards.
  Request(1, {}, state->GetTargetId());
  const auto closed = Output();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Message, VSM::TargetMessage::kTargetDestroyed);
}

TEST_P(MergeStateTest, FileContentGoesOutInChunks) {
  CMergeState* state = NewState();
  // t13 adds big with 2500 bytes and empty with none, which covers several chunks and no chunk at
  // all.
  Start(*state, {"t13"});
  std::vector<KORVAN::Test::TFrame> frames;
  const auto ids = Actions(Run(*state, &frames));
  // big, then empty (in the change's item order); then the change, complete.
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{5, 10, 10, 10, 6, 5, 6, 20, 2}));
  std::vector<std::size_t> chunks;
  // A chunk's body is two bytes longer than its data. The 2500 bytes split into 1024 + 1024 + 452,
  // in bodies of 1026, 1026 and 454 bytes.
  for (const auto& frame : frames)
    if (frame.Message == MergeStateMessage::kChunk) chunks.push_back(frame.Body().size() - 2);
  EXPECT_EQ(chunks, (std::vector<std::size_t>{1024, 1024, 452}));
  EXPECT_TRUE(ReportedEvents().empty());
  Request(2, {}, state->GetTargetId());
  const auto closed = Output();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].Message, MergeStateMessage::kClosed);
  EXPECT_EQ(closed[1].Message, VSM::TargetMessage::kTargetDestroyed);
}

TEST_P(MergeStateTest, AnEditSendsItsBaseThenItsContent) {
  CMergeState* state = NewState();
  Start(*state, {"t5"});
  std::vector<KORVAN::Test::TFrame> frames;
  // Base and content both travel as message 10, so the client can tell them apart just by the 8
  // between them: 7 opens the edit, 10 is the base, 8 the switch, 10 the content, 9 the end. Then
  // the change is reported and the merge completed.
  EXPECT_EQ(Actions(Run(*state, &frames)), (std::vector<std::uint16_t>{7, 10, 8, 10, 9, 20, 2}));
  VCM::CBuffer start = frames[0].AsBuffer();
  VCM::CFilePath target;
  start.ReadFilePath(target);
  // The opening message begins with the destination's name for the file, not the source's /r.
  EXPECT_EQ(target.GetPath(true), "/r2");
  // Continue by Continue: at most ten steps each, the count only when it changed.
  delete state;
}

TEST_P(MergeStateTest, ADeleteIsOneMessage) {
  CMergeState* state = NewState();
  Start(*state, {"t14"});
  std::vector<KORVAN::Test::TFrame> frames;
  EXPECT_EQ(Actions(Run(*state, &frames)), (std::vector<std::uint16_t>{11, 20, 2}));
  VCM::CBuffer body = frames[0].AsBuffer();
  VCM::CFilePath target;
  body.ReadFilePath(target);
  EXPECT_EQ(target.GetPath(true), "/gone");
  delete state;
}

TEST_P(MergeStateTest, NoticesFollowTheClientsVersion) {
  struct Case {
    std::uint16_t major;
    std::uint8_t minor;
    std::uint8_t build;
    std::int32_t type;
    std::vector<std::uint16_t> sent;
  };
  // The pairs sit on both sides of a version limit. From 2006.4.2 on the two "deleted" notices
  // have ids of their own; 2006.4.1 gets 18 and 19, the ids of the general "not merged" notices. A
  // missing change is reported to 2008.1 and left out for 2007.3.
  const Case cases[] = {
      {2006, 4, 2, T::kEditOfDeleted, {23}},   {2006, 4, 1, T::kEditOfDeleted, {18}},
      {2006, 4, 2, T::kAlreadyDeleted, {24}},  {2006, 4, 1, T::kAlreadyDeleted, {19}},
      {2011, 1, 0, T::kSourceMissing, {17}},   {2011, 1, 0, T::kNoPermission, {16}},
      {2011, 1, 0, T::kTextMergeFailed, {22}}, {2011, 1, 0, T::kNoBase, {14}},
      {2011, 1, 0, T::kNoContent, {15}},       {2011, 1, 0, T::kAddEditNotMerged, {18}},
      {2011, 1, 0, T::kDeleteNotMerged, {19}}, {2011, 1, 0, T::kBinaryBase, {25}},
      {2008, 1, 0, T::kChangeNotFound, {26}},  {2007, 3, 0, T::kChangeNotFound, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.major << "." << int(c.minor) << "." << int(c.build) << " type " << c.type);
    CMergeState* state = NewState(c.major, c.minor, c.build);
    Start(*state, {});
    // This notice carries the id of the change as a string, the others a path, so it is posted and
    // read back differently.
    if (c.type == T::kChangeNotFound)
      state->GetProcessor().GetQueues().PostChangeNotFound("Missing.1");
    else
      state->GetProcessor().GetQueues().PostNotice(c.type, Path("/a/b"));
    std::vector<KORVAN::Test::TFrame> frames;
    std::vector<std::uint16_t> expected = c.sent;
    // The merge completes even when the client is too old for the notice and nothing is sent for
    // it.
    expected.push_back(MergeStateMessage::kComplete);
    EXPECT_EQ(Actions(Run(*state, &frames)), expected);
    // Without a notice the first frame would be the completion message, which has no path to read.
    if (!c.sent.empty()) {
      VCM::CBuffer body = frames[0].AsBuffer();
      if (c.type == T::kChangeNotFound) {
        EXPECT_EQ(body.ReadString(), "Missing.1");
      } else {
        VCM::CFilePath path;
        body.ReadFilePath(path);
        EXPECT_EQ(path.GetPath(true), "/a/b");
      }
    }
    delete state;
  }
}

TEST_P(MergeStateTest, InvalidRequestsAreLoggedAndNotAnswered) {
  CMergeState* state = NewState();
  for (const std::uint16_t code : {5, 6, 16}) {
    // Clears the events of the round before, so that exactly one is expected for each code.
    m_recorder->Calls.clear();
    Request(code, {}, state->GetTargetId());
    EXPECT_TRUE(Output().empty());
    ASSERT_EQ(ReportedEvents().size(), 1u);
    EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0101);
    EXPECT_EQ(ReportedEvents()[0].P1, std::to_string(code));
  }
  // A body that ends early: E0100, no reply either.
  m_recorder->Calls.clear();
  // Request 3 takes a four-byte stream id; two bytes make the read fail.
  Request(3, {0, 1}, state->GetTargetId());
  EXPECT_TRUE(Output().empty());
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0100);
  delete state;
}

TEST_P(MergeStateTest, ARenameOntoATakenNameSendsNothingForTheFile) {
  CMergeState* state = NewState();
  Start(*state, {});
  // Starts as an edit of r at its own path, and RenamePath then asks for a name that d1 already
  // gave to another file in Dev.
  auto* edit = new TMergeAction(T::kEditFile, Stream("Trunk").ID, Path("/r"), Path("/r"));
  // Revision 2 of r belongs to t5, the change that the end report names although its file was not
  // sent.
  edit->Revisions.Add(2);
  edit->RenamePath = Path("/u");  // Dev has a u
  // Streams supplied by hand: an empty base and three bytes of content. There is something that
  // could be sent, so the missing chunks are due to the taken name.
  edit->BaseStream = std::make_unique<VFH::CMemReadStream>(std::unique_ptr<std::uint8_t[]>(), 0);
  auto bytes = std::make_unique<std::uint8_t[]>(3);
  edit->ContentStream = std::make_unique<VFH::CMemReadStream>(std::move(bytes), 3);
  state->GetProcessor().GetQueues().PushFront(edit);
  // No 7 and no chunk: only the end report of the change whose content was prepared.
  EXPECT_EQ(Actions(Run(*state)), (std::vector<std::uint16_t>{MergeStateMessage::kMergedChange,
                                                              MergeStateMessage::kComplete}));
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0347);
  // The event writes the path with a backslash, a single one once the literal is unescaped, where
  // GetPath(true) would give a forward slash.
  EXPECT_EQ(ReportedEvents()[0].P1, "\\u");
  delete state;
}

TEST_P(MergeStateTest, EachContinueDoesAtMostTenStepsAndReportsChangedCounts) {
  CMergeState* state = NewState();
  Start(*state, {});
  // 15 is more than one call's ten steps and less than two calls', so the test sees one full call
  // and one that runs out of work.
  for (int i = 0; i < 15; ++i)
    state->GetProcessor().GetQueues().PushBack(new TMergeAction(T::kAddEditNotMerged));
  const auto ids = Run(*state);
  // Ten notices and the count of five left; the five others, and with the queues empty the
  // end in the same call.
  std::vector<std::uint16_t> expected(10, 18);
  // The 4 is the count message. The second call sends none, as it ends with the completion.
  expected.insert(expected.end(), {4, 0xFFFF});
  expected.insert(expected.end(), 5, 18);
  expected.insert(expected.end(), {2, 0xFFFF});
  EXPECT_EQ(ids, expected);
  // A type 22 stops the merge once, and nothing more goes out.
  CMergeState* stopped = NewState();
  Start(*stopped, {});
  stopped->GetProcessor().GetQueues().PostEnd();
  // Queued behind the end on purpose: it would show up as an 18 if the merge went on past it.
  stopped->GetProcessor().GetQueues().PushBack(new TMergeAction(T::kAddEditNotMerged));
  // An end from the queue gives kAborted in place of kComplete, and no count or notice after it.
  EXPECT_EQ(Actions(Run(*stopped)), std::vector<std::uint16_t>{MergeStateMessage::kAborted});
  EXPECT_TRUE(stopped->IsStopped());
  EXPECT_FALSE(stopped->Continue());
  EXPECT_TRUE(Output().empty());
  delete stopped;
  delete state;
}

TEST_P(MergeStateTest, TheEndReportFollowsCrossReferencesAndEndsAtACycle) {
  VDB::TChangeRecord counted = Change("t1");
  // The stored change is replaced by one that claims three file changes, so the two recorded below
  // leave it incomplete.
  Remove(m_repository->GetChangeTable(), counted);
  counted.Props.SetUInt32(CMergeProcessor::kPropFileCount, 3);
  Add(m_repository->GetChangeTable(), counted);
  for (const auto& [from, to] : {std::pair{counted.ID, Change("t2").ID},
                                 std::pair{Change("t2").ID, counted.ID}}) {  // damaged: a cycle
    VDB::TChangeXRefRecord xref;
    xref.ChangeID = from;
    xref.LinkChangeID = to;
    xref.IntegFileChanges = 1;
    Add(m_repository->GetChangeXRefTable(), xref);
  }
  VDB::TIssueRecord issue;
  issue.Ref = "BUG-9";
  // Has to come before the link is filled in, because the link needs the id that Add assigns.
  Add(m_repository->GetIssueTable(), issue);  // gets its id
  VDB::TIssueXRefRecord link;
  link.IssueID = issue.ID;
  // The issue hangs on t2, which is not merged itself, so it is reported just because the report
  // follows the cross reference from t1.
  link.ChangeID = Change("t2").ID;
  Add(m_repository->GetIssueXRefTable(), link);

  CMergeState* state = NewState();
  Start(*state, {});
  VDB::TFileRevRecord revision;
  revision.ChangeRef = counted.RefNo;
  // Recorded twice to count as two file changes of t1; the change still starts the report once.
  state->GetProcessor().RecordMergedChange(revision);
  state->GetProcessor().RecordMergedChange(revision);
  std::vector<KORVAN::Test::TFrame> frames;
  // The walk goes t1, then t2 with parent t1, then t1 again with parent t2. The repeated change is
  // reported but not followed further, or the cycle would never end. The issue of t2 comes after
  // that.
  EXPECT_EQ(Actions(Run(*state, &frames)), (std::vector<std::uint16_t>{20, 20, 20, 21, 2}));
  const std::uint32_t t1 = counted.ID;
  const std::uint32_t t2 = Change("t2").ID;
  const std::uint32_t trunk = Stream("Trunk").ID;
  const auto change = [](std::uint32_t id, std::uint32_t parent, std::uint32_t stream,
                         const std::string& ref) {
    Bytes body = Cat({U32(id), U32(parent), U32(stream), U16(ref.size())});
    body.insert(body.end(), ref.begin(), ref.end());
    body.push_back(0);  // not complete: two of three file changes arrived
    return body;
  };
  // Has to stop the test on a wrong count, since the checks below index up to frame 3.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].Body(), change(t1, 0, trunk, counted.ChangeID));
  EXPECT_EQ(frames[1].Body(), change(t2, t1, trunk, Change("t2").ChangeID));
  // The 5 is the length of "BUG-9", written before its characters. After them come the id of the
  // change that led to the issue and a closing 0 byte.
  Bytes issueBody = Cat({U32(issue.ID), U16(5)});
  for (const char ch : std::string("BUG-9")) issueBody.push_back(static_cast<std::uint8_t>(ch));
  issueBody = Cat({issueBody, U32(t2), {0}});
  EXPECT_EQ(frames[2].Body(), Cat({change(t1, t2, trunk, counted.ChangeID)}));
  EXPECT_EQ(frames[3].Body(), issueBody);
  delete state;
}

// To gtest the derived fixture is a suite of its own, so the line for MergeActionsTest does not
// cover these tests.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(MergeStateTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
