// The merge processor's configuration and initialisation, its change texts and its counts of
// merged file changes, on a built repository of related streams (SQLite and native).

#include "serverobjects/merge/CMergeProcessor.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/IssueHistoryTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Trunk: m1, m2; Dev branches from Trunk at m2 and gets d1; Fix branches from Dev; then Trunk
// gets X (one file changed) and Y; Dev makes mx, which the tests may mark as merging X. Other
// shares no history with them; its changes o2 and o3 hold every kind of change item.
const char* const kMergeProcessorHistory =
    "user alice\n"
    "stream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z m1\n  add a \"1\"\nend\n"
    "change Trunk alice 2024-01-02T00:00:00Z m2\n  add b \"1\"\nend\n"
    "stream Dev base Trunk\n"
    "change Dev alice 2024-01-03T00:00:00Z d1\n  add d \"1\"\nend\n"
    "stream Fix base Dev\n"
    "change Trunk alice 2024-01-04T00:00:00Z X\n  edit a \"2\"\nend\n"
    "change Trunk alice 2024-01-05T00:00:00Z Y\n  add c \"1\"\n  add e \"1\"\nend\n"
    "change Dev alice 2024-01-06T00:00:00Z mx\n  edit a \"2\"\nend\n"
    "stream Other\n"
    "change Other alice 2024-01-07T00:00:00Z o1\n  add o \"1\"\nend\n"
    "change Other alice 2024-01-08T00:00:00Z o2\n"
    "  folder h\n  folder g\n  add g/x \"1\"\n  add c \"1\"\nend\n"
    "change Other alice 2024-01-09T00:00:00Z o3\n"
    "  folder f\n  edit o \"2\"\n  rename g/x g/y\n  delete c\n  rmfolder h\nend\n";

// What a test sees of a queued action.
struct TTaken {
  // Kept as a plain integer so that a failed comparison can print it; the expected values are the
  // TMergeAction constants.
  std::int32_t Type;
  // This path and the two below hold what Text() returns, so a path that the action leaves unset
  // compares as an empty string.
  std::string Source;
  std::string Target;
  std::string Rename;
  // Depends on the kind of action: a change's RefNo for kChange, an issue ID for kIssue, and 0 for
  // the item and folder actions expected in these tests.
  std::uint32_t Number;
};
// Lets EXPECT_EQ compare whole vectors of actions. StreamID and Revision are not part of TTaken,
// so a test that cares about them has to take the TMergeAction itself.
bool operator==(const TTaken& a, const TTaken& b) {
  return a.Type == b.Type && a.Source == b.Source && a.Target == b.Target && a.Rename == b.Rename &&
         a.Number == b.Number;
}
// GoogleTest prints values through this operator when a comparison fails. The rename is quoted so
// that an empty one stays visible.
std::ostream& operator<<(std::ostream& out, const TTaken& t) {
  return out << "{" << t.Type << " " << t.Source << " -> " << t.Target << " rename '" << t.Rename
             << "' #" << t.Number << "}";
}

// Every test starts from a freshly built history. Processor() makes a configured but not yet
// initialised processor; the test sets its mode, references or pairs, runs one step and then
// drains the queues with Take or TakeTypes. Draining empties the queues, so a second drain shows
// only what was queued in between.
class MergeProcessorTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kMergeProcessorHistory);
  }

  // The destination goes in through the constructor and the source through CurrentStreamID. Init
  // is left to the caller, because Mode, Rollback and the references must be set before it runs.
  std::unique_ptr<CMergeProcessor> Processor(const std::string& source, const std::string& target) {
    auto processor =
        std::make_unique<CMergeProcessor>(*m_view, m_connection.get(), Stream(target).ID, nullptr);
    // Set before the processor is handed out, since AddFolderPair can queue an action that already
    // carries the source stream's ID, without waiting for Init.
    processor->CurrentStreamID = Stream(source).ID;
    return processor;
  }

  // The types of the queued actions in the order they are taken (the actions are deleted).
  static std::vector<std::int32_t> TakeTypes(CMergeProcessor& processor) {
    std::vector<std::int32_t> types;
    // TakeNext hands the action over to the caller, who has to delete it; a null pointer means
    // that nothing is left.
    while (TMergeAction* action = processor.GetQueues().TakeNext()) {
      types.push_back(action->Type);
      delete action;
    }
    return types;
  }

  // Reduces the reported events to their row numbers for comparison with the VSM::Event constants.
  // Tests that check an event's parameter read ReportedEvents() directly.
  std::vector<std::uint32_t> EventRows() const {
    return RowsOf(ReportedEvents());
  }

  // "/a/b"; "" for the empty path.
  static std::string Text(const VCM::CFilePath& path) {
    // The empty path is handled apart, so that the expected text does not depend on how GetPath
    // renders a path without components.
    return path.GetCount() == 0 ? std::string() : path.GetPath(true);
  }
  // Every queued action in the order it is taken, with its fields (the actions are deleted).
  static std::vector<TTaken> Take(CMergeProcessor& processor) {
    std::vector<TTaken> taken;
    while (TMergeAction* action = processor.GetQueues().TakeNext()) {
      // The values fill TTaken by position and must keep the order of its fields. They are copies,
      // which is why the action can be deleted straight after.
      taken.push_back({action->Type, Text(action->SourcePath), Text(action->TargetPath),
                       Text(action->RenamePath), action->Number});
      delete action;
    }
    return taken;
  }
  // Expands the change into actions of a processor merging Other into Trunk with the pairs.
  std::vector<TTaken> ExpandChange(const std::string& name, bool rollback,
                                   std::initializer_list<std::pair<const char*, const char*>> pairs,
                                   CMergeProcessor* configured = nullptr) {
    // Created even when a configured processor is passed in, but used only when none is. A
    // configured one keeps its filters and pending files, while its Rollback flag is overwritten
    // and the pairs are added to those it has.
    auto own = Processor("Other", "Trunk");
    CMergeProcessor& processor = configured ? *configured : *own;
    // Has to be set before MergeChange, which decides by it whether the items are applied or
    // inverted.
    processor.Rollback = rollback;
    for (const auto& [source, target] : pairs)
      processor.AddFolderPair(Path(source), Path(target), 0, false);
    // This action lives on the stack and is only passed by reference. It never enters the queues,
    // so Take cannot delete it.
    TMergeAction change(TMergeAction::kChange);
    // MergeChange finds the change by its RefNo, not by its textual ChangeID.
    change.Number = Change(name).RefNo;
    processor.MergeChange(change);
    return Take(processor);
  }
};

// Dev branched off Trunk at m2 and so holds m1 and m2 already. The range therefore opens one
// number after m2 and closes at Trunk's last change, Y.
TEST_P(MergeProcessorTest, AllChangesOfAParentStartAfterTheChildsBranchPoint) {
  auto processor = Processor("Trunk", "Dev");
  ASSERT_TRUE(processor->Init());
  EXPECT_EQ(processor->GetFirstChangeFloor(), Change("m2").RefNo + 1);
  EXPECT_EQ(processor->GetFirstChange(), Change("m2").RefNo + 1);
  EXPECT_EQ(processor->GetLastChange(), Stream("Trunk").LastChangeRefNo);
  // Init queues a single kChangeList action and no changes; expanding it is the separate step that
  // ListChanges performs.
  EXPECT_EQ(TakeTypes(*processor), std::vector<std::int32_t>{TMergeAction::kChangeList});
  EXPECT_TRUE(ReportedEvents().empty());
  processor->Close();
}

// The floor is the lowest change number that can still be new to the destination. Each case
// derives it from the branch point of whichever stream separates the two, written as
// BaseChangeRefNo + 1 because the base change itself is shared.
TEST_P(MergeProcessorTest, SharedHistoryFloorFollowsTheRelationOfTheStreams) {
  struct Case {
    const char* source;
    const char* target;
    std::uint32_t floor;
  };
  const Case cases[] = {
      // A child destination: from its own branch point on.
      {"Trunk", "Dev", Stream("Dev").BaseChangeRefNo + 1},
      {"Dev", "Fix", Stream("Fix").BaseChangeRefNo + 1},
      // A grandchild: from where the stream between them branched off the source.
      {"Trunk", "Fix", Stream("Dev").BaseChangeRefNo + 1},
      // A parent destination: from the source's own branch point on.
      {"Dev", "Trunk", Stream("Dev").BaseChangeRefNo + 1},
      {"Fix", "Trunk", Stream("Fix").BaseChangeRefNo + 1},
      // No shared history: no floor.
      {"Other", "Trunk", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source << " into " << c.target);
    auto processor = Processor(c.source, c.target);
    ASSERT_TRUE(processor->Init());
    EXPECT_EQ(processor->GetFirstChangeFloor(), c.floor);
    // The range starts at the higher of the source's own base and the floor. For Dev into Trunk
    // the base is m2 and the floor m2 + 1, so the floor wins.
    EXPECT_EQ(processor->GetFirstChange(), std::max(Stream(c.source).BaseChangeRefNo, c.floor));
    processor->Close();
  }
}

// Source and destination may not contain each other within one stream. The first two pairs nest in
// either direction; the third names one folder in two spellings, so the check has to ignore case.
TEST_P(MergeProcessorTest, NestedFolderPairsWithinOneStreamEndTheMerge) {
  const std::pair<const char*, const char*> pairs[] = {
      {"/A", "/A/B"}, {"/A/B", "/A"}, {"/a", "/A"}};
  for (const auto& [source, target] : pairs) {
    SCOPED_TRACE(::testing::Message() << source << " to " << target);
    // The recorder gathers events across the whole test; without clearing it, the second pair
    // would also see the event of the first.
    m_recorder->Calls.clear();
    auto processor = Processor("Trunk", "Trunk");
    processor->AddFolderPair(Path(source), Path(target), 0, false);
    EXPECT_FALSE(processor->Init());
    // An assertion rather than an expectation, because the next line reads element 0.
    ASSERT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0226});
    EXPECT_EQ(ReportedEvents()[0].P1, source);
    // Only kEnd is queued after the failure: no change list may be left behind to be worked on.
    EXPECT_EQ(TakeTypes(*processor), std::vector<std::int32_t>{TMergeAction::kEnd});
  }
  // Sibling folders are a merge like any other, and so is a rollback of nested ones.
  m_recorder->Calls.clear();
  auto siblings = Processor("Trunk", "Trunk");
  // "/AB" starts with the text "/A" without lying inside it, so a comparison of plain string
  // prefixes would wrongly refuse this pair.
  siblings->AddFolderPair(Path("/A"), Path("/AB"), 0, false);
  EXPECT_TRUE(siblings->Init());
  auto rollback = Processor("Trunk", "Trunk");
  // Set before Init, which would otherwise reject the nested pair below just like those in the
  // loop.
  rollback->Rollback = true;
  rollback->AddFolderPair(Path("/A"), Path("/A/B"), 0, false);
  EXPECT_TRUE(rollback->Init());
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(MergeProcessorTest, MissingStreamsEndTheMergeWithTheirEvents) {
  // Built by hand because Processor() looks the destination up by name, and here its ID must
  // belong to no stream of the history.
  CMergeProcessor noTarget(*m_view, m_connection.get(), 999, nullptr);
  noTarget.CurrentStreamID = Stream("Trunk").ID;
  EXPECT_FALSE(noTarget.Init());
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0102});
  EXPECT_EQ(TakeTypes(noTarget), std::vector<std::int32_t>{TMergeAction::kEnd});

  // Cleared so that the check below sees the missing source's event alone.
  m_recorder->Calls.clear();
  auto noSource = Processor("Trunk", "Dev");
  // Replaces the valid ID that Processor() has set. The destination exists this time, so Init gets
  // as far as the source and reports E0103 instead of E0102.
  noSource->CurrentStreamID = 999;
  EXPECT_FALSE(noSource->Init());
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0103});
  EXPECT_EQ(TakeTypes(*noSource), std::vector<std::int32_t>{TMergeAction::kEnd});
}

TEST_P(MergeProcessorTest, UpToAChangeEndsAtItsNumberOrFailsWhenItIsMissing) {
  auto processor = Processor("Trunk", "Dev");
  processor->Mode = CMergeProcessor::kUpToChange;
  // The reference is the textual ChangeID; Init resolves it to the RefNo that becomes the end of
  // the range. Y, made after X, falls outside.
  processor->ChangeRef = Change("X").ChangeID;
  ASSERT_TRUE(processor->Init());
  EXPECT_EQ(processor->GetLastChange(), Change("X").RefNo);

  auto missing = Processor("Trunk", "Dev");
  missing->Mode = CMergeProcessor::kUpToChange;
  missing->ChangeRef = "NoSuchChange";
  EXPECT_FALSE(missing->Init());
  // Nothing is cleared between the two processors, so this also shows that the successful one
  // reported no event.
  ASSERT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0191});
  EXPECT_EQ(ReportedEvents()[0].P1, "NoSuchChange");
  EXPECT_EQ(TakeTypes(*missing), std::vector<std::int32_t>{TMergeAction::kEnd});
}

// The references are added out of order, with an unknown one in front. The range must still run
// from the smallest known number to the largest, here from m1 to Y.
TEST_P(MergeProcessorTest, ListedChangesSpanTheKnownOnesAndNoticeTheUnknown) {
  auto processor = Processor("Trunk", "Dev");
  processor->Mode = CMergeProcessor::kListedChanges;
  processor->ChangeRefs.Add("Unknown.1");
  processor->ChangeRefs.Add(Change("Y").ChangeID);
  processor->ChangeRefs.Add(Change("m1").ChangeID);
  ASSERT_TRUE(processor->Init());
  // Two of the three references are known; the unknown one gets no number.
  EXPECT_EQ(processor->GetChangeNumbers().GetCount(), 2);
  // m1 is older than Dev's branch point m2. An explicit list can thus reach below the floor that
  // bounds a merge of all changes.
  EXPECT_EQ(processor->GetFirstChange(), Change("m1").RefNo);
  EXPECT_EQ(processor->GetLastChange(), Change("Y").RefNo);
  // The change list is expanded first; the notice waits behind it.
  TMergeAction* list = processor->GetQueues().TakeNext();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Type, TMergeAction::kChangeList);
  EXPECT_EQ(list->StreamID, Stream("Trunk").ID);
  delete list;
  TMergeAction* notice = processor->GetQueues().TakeNext();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->Type, TMergeAction::kChangeNotFound);
  // The notice carries the unresolved reference in TargetMIMEType, so whoever handles
  // kChangeNotFound must read it from there.
  EXPECT_EQ(notice->TargetMIMEType, "Unknown.1");
  delete notice;
  // An unknown entry in a list costs only a notice and Init still succeeds, whereas in kUpToChange
  // mode it ends the merge with an event.
  EXPECT_TRUE(ReportedEvents().empty());
}

// Init is not called here, as AddFolderPair itself queues the walk. Its last argument marks the
// pair as copied, and the number before it comes back as the action's Number, 17 in this case.
TEST_P(MergeProcessorTest, FolderPairsAreWalkedOnlyWhenCopiedInTheRangeModes) {
  auto processor = Processor("Trunk", "Dev");
  processor->AddFolderPair(Path("/s"), Path("/t"), 17, true);
  processor->AddFolderPair(Path("/u"), Path("/v"), 0, false);
  // Both pairs are recorded for mapping paths, although only the copied one leads to a walk.
  EXPECT_EQ(processor->GetSourcePaths().GetCount(), 2);
  TMergeAction* walk = processor->GetQueues().TakeNext();
  ASSERT_NE(walk, nullptr);
  EXPECT_EQ(walk->Type, TMergeAction::kFolderPair);
  EXPECT_EQ(walk->StreamID, Stream("Trunk").ID);
  EXPECT_EQ(walk->SourcePath.GetPath(true), "/s");
  EXPECT_EQ(walk->TargetPath.GetPath(true), "/t");
  EXPECT_EQ(walk->Number, 17u);
  delete walk;
  EXPECT_EQ(processor->GetQueues().GetCount(), 0u);

  auto listed = Processor("Trunk", "Dev");
  // The mode must be in place before the pair is added, since AddFolderPair consults it on the
  // spot.
  listed->Mode = CMergeProcessor::kListedChanges;
  listed->AddFolderPair(Path("/s"), Path("/t"), 0, true);
  EXPECT_EQ(listed->GetQueues().GetCount(), 0u);
}

// No pair is added by the test, so Init has to supply one itself: the empty source path mapped to
// the empty target path, which takes in the whole tree.
TEST_P(MergeProcessorTest, IssueModeMergesTheWholeTreeThroughTheIssueList) {
  auto processor = Processor("Trunk", "Dev");
  processor->Mode = CMergeProcessor::kIssues;
  processor->IssueIDs.Add(4);
  ASSERT_TRUE(processor->Init());
  ASSERT_EQ(processor->GetSourcePaths().GetCount(), 1);
  EXPECT_EQ(processor->GetSourcePaths()[0].GetCount(), 0u);
  EXPECT_EQ(processor->GetTargetPaths()[0].GetCount(), 0u);
  // In this mode the issue list takes the place of the change list; the changes are found later,
  // by way of the issues.
  EXPECT_EQ(TakeTypes(*processor), std::vector<std::int32_t>{TMergeAction::kIssueList});
}

// m1 and m2 lie before the branch point and are left out. Each description ends in a line break,
// and one more stands between two of them, so there is no blank line at the end.
TEST_P(MergeProcessorTest, ChangeTextListsTheDescriptionsSeparatedByEmptyLines) {
  auto processor = Processor("Trunk", "Dev");
  ASSERT_TRUE(processor->Init());
  std::string text;
  processor->BuildChangeText(text, Stream("Trunk").ID);
  EXPECT_EQ(text, "X\r\n\r\nY\r\n");
}

TEST_P(MergeProcessorTest, ChangeTextLeavesOutWhatTheDestinationHolds) {
  // Marks mx, a change of Dev, as having merged X. X stays inside the number range and is left out
  // only because of this record.
  AddXRef("mx", "X", 1);
  auto processor = Processor("Trunk", "Dev");
  ASSERT_TRUE(processor->Init());
  std::string text;
  processor->BuildChangeText(text, Stream("Trunk").ID);
  // The text starts directly with Y: a skipped change must not leave its separator behind.
  EXPECT_EQ(text, "Y\r\n");
}

// A rollback merges a stream into itself. The heading names the lowest change number chosen, not
// the first one listed: the second part adds Y before m1 and still expects m1 in the heading.
TEST_P(MergeProcessorTest, RollbackTextNamesTheFirstChangeUndone) {
  auto processor = Processor("Trunk", "Trunk");
  processor->Mode = CMergeProcessor::kListedChanges;
  processor->Rollback = true;
  processor->ChangeRefs.Add(Change("X").ChangeID);
  ASSERT_TRUE(processor->Init());
  std::string text;
  processor->BuildChangeText(text, Stream("Trunk").ID);
  EXPECT_EQ(text, "Rollback '" + Change("X").ChangeID + "': X\r\n");

  auto two = Processor("Trunk", "Trunk");
  two->Mode = CMergeProcessor::kListedChanges;
  two->Rollback = true;
  two->ChangeRefs.Add(Change("Y").ChangeID);
  two->ChangeRefs.Add(Change("m1").ChangeID);
  ASSERT_TRUE(two->Init());
  // Emptied here so that the expectation does not depend on whether BuildChangeText replaces or
  // appends.
  text.clear();
  two->BuildChangeText(text, Stream("Trunk").ID);
  EXPECT_EQ(text, "Rollback '" + Change("m1").ChangeID + "': m1\r\n\r\nY\r\n");
}

TEST_P(MergeProcessorTest, MergedFileChangesAreCountedPerChangeWithAFileCount) {
  VDB::TChangeRecord counted = Change("Y");
  // The stored record is replaced: removed as it was read, then added again with the altered
  // property.
  Remove(m_repository->GetChangeTable(), counted);
  // Y adds two files, but the property says 3. The different number shows that the total comes
  // from the property and not from counting the change's items.
  counted.Props.SetUInt32(CMergeProcessor::kPropFileCount, 3);
  Add(m_repository->GetChangeTable(), counted);
  VDB::TChangeRecord uncounted = Change("X");
  Remove(m_repository->GetChangeTable(), uncounted);
  // Removed explicitly, so that the uncounted case holds whatever the repository builder stores
  // for X.
  uncounted.Props.RemoveProperty(CMergeProcessor::kPropFileCount);
  Add(m_repository->GetChangeTable(), uncounted);

  auto processor = Processor("Trunk", "Dev");
  ASSERT_TRUE(processor->Init());
  VDB::TFileRevRecord revision;
  revision.ChangeRef = counted.RefNo;
  // The same revision is recorded twice on purpose. Calls are counted rather than distinct files,
  // so MergedFiles becomes 2.
  processor->RecordMergedChange(revision);
  processor->RecordMergedChange(revision);
  // A change without a file count is not tracked.
  revision.ChangeRef = Change("X").RefNo;
  processor->RecordMergedChange(revision);

  const auto& merged = processor->GetMergedChanges();
  // One entry for three calls: both calls for Y share it, and X gets none.
  ASSERT_EQ(merged.GetCount(), 1);
  // Mind the names: ChangeRef holds the textual ChangeID of the record, ChangeID its numeric ID,
  // and Number its RefNo.
  EXPECT_EQ(merged[0].ChangeRef, counted.ChangeID);
  EXPECT_EQ(merged[0].ChangeID, counted.ID);
  EXPECT_EQ(merged[0].Number, counted.RefNo);
  EXPECT_EQ(merged[0].StreamID, Stream("Trunk").ID);
  EXPECT_EQ(merged[0].FileCount, 3u);
  EXPECT_EQ(merged[0].MergedFiles, 2u);
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(MergeProcessorTest, PathFiltersOfTheConfigurationApply) {
  auto processor = Processor("Trunk", "Dev");
  // The first pattern admits paths and the second excludes them. "/src/old/a" matches both, so
  // exclusion wins; the lower-case paths show that case is ignored, and "/srcx" fails because the
  // slash belongs to the pattern.
  processor->SetPathFilters("/SRC/*", "/SRC/OLD/*");
  EXPECT_TRUE(processor->PathPassesFilters(Path("/src/a")));
  EXPECT_FALSE(processor->PathPassesFilters(Path("/src/old/a")));
  EXPECT_FALSE(processor->PathPassesFilters(Path("/srcx")));
}

TEST_P(MergeProcessorTest, ChangeItemsBecomeFileAndFolderActionsBehindQueuedWork) {
  using T = TMergeAction;
  // The pair maps the root to /T, which puts /T in front of every path: /g/x goes to /T/g/x.
  EXPECT_EQ(ExpandChange("o2", false, {{"", "/T"}}),
            (std::vector<TTaken>{{T::kCreateFolder, "/h", "/T/h", "", 0},
                                 {T::kCreateFolder, "/g", "/T/g", "", 0},
                                 {T::kItemAdd, "/g/x", "/T/g/x", "", 0},
                                 {T::kItemAdd, "/c", "/T/c", "", 0}}));
  // The renamed file is read under its new name and goes where the old one is; the folder
  // delete waits for all file work.
  EXPECT_EQ(ExpandChange("o3", false, {{"", "/T"}}),
            (std::vector<TTaken>{{T::kCreateFolder, "/f", "/T/f", "", 0},
                                 {T::kItemEdit, "/o", "/T/o", "", 0},
                                 {T::kItemEdit, "/g/y", "/T/g/x", "/g/y", 0},
                                 {T::kItemDelete, "/c", "/T/c", "", 0},
                                 {T::kDeleteFolder, "/h", "/T/h", "", 0}}));
}

// Undoing an add deletes the file, and undoing a delete brings it back through kItemEdit, not
// kItemAdd. Folders created or removed by the change give no action, so o2 yields two actions
// instead of four and o3 three instead of five.
TEST_P(MergeProcessorTest, RollbackInvertsFileItemsAndLeavesFoldersAlone) {
  using T = TMergeAction;
  EXPECT_EQ(ExpandChange("o2", true, {{"", "/T"}}),
            (std::vector<TTaken>{{T::kItemDelete, "/g/x", "/T/g/x", "", 0},
                                 {T::kItemDelete, "/c", "/T/c", "", 0}}));
  // The rename is undone: the file at its new name goes back to its old one.
  EXPECT_EQ(ExpandChange("o3", true, {{"", "/T"}}),
            (std::vector<TTaken>{{T::kItemEdit, "/o", "/T/o", "", 0},
                                 {T::kItemEdit, "/g/x", "/T/g/y", "/g/x", 0},
                                 {T::kItemEdit, "/c", "/T/c", "", 0}}));
}

TEST_P(MergeProcessorTest, ItemActionsCarryTheRevisionToBringOrToRestore) {
  for (const bool rollback : {false, true}) {
    SCOPED_TRACE(rollback ? "rollback" : "merge");
    auto processor = Processor("Other", "Trunk");
    processor->Rollback = rollback;
    processor->AddFolderPair(Path(""), Path("/T"), 0, false);
    TMergeAction change(TMergeAction::kChange);
    change.Number = Change("o3").RefNo;
    processor->MergeChange(change);
    TMergeAction* first = processor->GetQueues().TakeNext();
    // The first item of o3 creates folder f. A merge queues that ahead of the edit of o, while a
    // rollback skips folder items and starts with the edit.
    if (!rollback) {
      ASSERT_EQ(first->Type, TMergeAction::kCreateFolder);
      delete first;
      first = processor->GetQueues().TakeNext();
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->TargetPath.GetPath(true), "/T/o");
    // The content is read from the source stream, so the action names Other and not the
    // destination Trunk.
    EXPECT_EQ(first->StreamID, Stream("Other").ID);
    // The edit made revision 2 of o; undoing it restores the revision before (1).
    EXPECT_EQ(first->Revision, rollback ? 1u : 2u);
    delete first;
  }
}

TEST_P(MergeProcessorTest, ItemsOutsideThePairsOrFiltersProduceNothing) {
  using T = TMergeAction;
  // Of the five items only the rename lies under /g. The part below the pair's source is kept, so
  // /g/x becomes /G2/x, while the content is read from the new name /g/y.
  EXPECT_EQ(ExpandChange("o3", false, {{"/g", "/G2"}}),
            (std::vector<TTaken>{{T::kItemEdit, "/g/y", "/G2/x", "/g/y", 0}}));
  // A later pair that also takes the path wins.
  EXPECT_EQ(ExpandChange("o3", false, {{"/nothing", "/N"}, {"", "/T"}, {"/g", "/G2"}}).size(), 5u);
  auto filtered = Processor("Other", "Trunk");
  filtered->SetPathFilters("", "/G/*;/H/*;/F/*");
  EXPECT_EQ(ExpandChange("o3", false, {{"", "/T"}}, filtered.get()),
            (std::vector<TTaken>{{T::kItemEdit, "/o", "/T/o", "", 0},
                                 {T::kItemDelete, "/c", "/T/c", "", 0}}));
}

TEST_P(MergeProcessorTest, ItemsOfAFileWithQueuedWorkFollowThatWork) {
  auto processor = Processor("Other", "Trunk");
  // The edit of o (o3) whose file already has an action on its way to /Elsewhere/o.
  VDB::CIterator items(m_repository->GetChangeItemTable(), 0, nullptr);
  VDB::TChangeItemRecord item;
  item.ChangeID = Change("o1").ID;
  // Filters on the first key field only, the change's ID, so the loop visits just the items of o1,
  // the change that added o.
  items.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
  std::uint32_t fileId = 0;
  for (bool more = items.GetFirst(item); more; more = items.GetNext(item))
    if (item.Path.GetName() == "o") fileId = item.FileID;
  // Zero serves as "not found"; going on with it would register the pending action under a wrong
  // file.
  ASSERT_NE(fileId, 0u);
  TMergeAction pending(TMergeAction::kEditFile, 0, Path("/o"), Path("/Elsewhere/o"));
  // Pending work is looked up by file ID and not by path, so it is found even though its target
  // differs from what the pair would give.
  processor->GetPendingFiles().SetAt(fileId, &pending);
  const auto taken = ExpandChange("o3", false, {{"", "/T"}}, processor.get());
  ASSERT_EQ(taken.size(), 5u);
  // Index 0 is the creation of folder f and index 1 the edit of o. Without the pending action its
  // target would be /T/o.
  EXPECT_EQ(taken[1].Target, "/Elsewhere/o");
}

TEST_P(MergeProcessorTest, ChangeListHoldsTheChosenChangesInAscendingOrder) {
  struct Case {
    std::int32_t mode;
    // Names from the history, turned into ChangeIDs below; kListedChanges gets them in descending
    // order to show that the list is sorted.
    std::vector<std::string> refs;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {CMergeProcessor::kAllChanges, {}, {"X", "Y"}},
      // Up to X, in the middle of the source stream: Y stays out.
      {CMergeProcessor::kUpToChange, {"X"}, {"X"}},
      {CMergeProcessor::kListedChanges, {"Y", "m1"}, {"m1", "Y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode);
    auto processor = Processor("Trunk", "Dev");
    processor->Mode = c.mode;
    if (c.mode == CMergeProcessor::kUpToChange) processor->ChangeRef = Change(c.refs[0]).ChangeID;
    if (c.mode == CMergeProcessor::kListedChanges)
      for (const std::string& ref : c.refs) processor->ChangeRefs.Add(Change(ref).ChangeID);
    ASSERT_TRUE(processor->Init());
    // Work queued before the list is expanded comes after the listed changes.
    processor->GetQueues().PushBack(new TMergeAction(TMergeAction::kItemAdd));
    // Taken off by hand, as the merge loop would do before expanding it. Left in place, it would
    // turn up in front of the expected changes.
    delete processor->GetQueues().TakeNext();  // the change list
    processor->ListChanges();
    std::vector<TTaken> expected;
    for (const std::string& name : c.expected)
      expected.push_back({TMergeAction::kChange, "", "", "", Change(name).RefNo});
    // The action queued earlier has neither paths nor a number, and it has to come last: expanded
    // changes go ahead of work that was already waiting.
    expected.push_back({TMergeAction::kItemAdd, "", "", "", 0});
    EXPECT_EQ(Take(*processor), expected);
  }
}

// Issue 4 refers to X and Y, issue 5 to Y again. Issue 6 is never selected, so its change m1 must
// not appear.
TEST_P(MergeProcessorTest, IssuesSharingAChangeMergeItOnce) {
  std::uint32_t id = 1;
  for (const auto& [issue, change] : std::initializer_list<std::pair<std::uint32_t, const char*>>{
           {4, "X"}, {4, nullptr}, {4, "Y"}, {5, "Y"}, {6, "m1"}}) {
    VDB::TIssueHistoryRecord record;
    record.ID = id++;
    record.IssueID = issue;
    // A history entry need not name a change. It then holds 0, for which IssueChanges must queue
    // nothing.
    record.ChangeRef = change ? Change(change).RefNo : 0;
    Add(m_repository->GetIssueHistoryTable(), record);
  }
  auto processor = Processor("Trunk", "Dev");
  processor->Mode = CMergeProcessor::kIssues;
  processor->IssueIDs.Add(4);
  processor->IssueIDs.Add(5);
  ASSERT_TRUE(processor->Init());
  delete processor->GetQueues().TakeNext();  // the issue list
  processor->ListIssues();
  std::vector<TTaken> issues = Take(*processor);
  // The issues come out in the reverse of the order they were added: 4 went in first and is taken
  // last.
  EXPECT_EQ(issues, (std::vector<TTaken>{{TMergeAction::kIssue, "", "", "", 5},
                                         {TMergeAction::kIssue, "", "", "", 4}}));
  // Works through the issues as taken. Although Y is posted first, by issue 5, the final check
  // expects X before Y, so the posted changes are ordered by number and not by arrival.
  for (const TTaken& issue : issues) {
    TMergeAction action(TMergeAction::kIssue);
    action.Number = issue.Number;
    processor->IssueChanges(action);
  }
  // Issue 5 posted Y; issue 4 then adds only X.
  EXPECT_EQ(Take(*processor),
            (std::vector<TTaken>{{TMergeAction::kChange, "", "", "", Change("X").RefNo},
                                 {TMergeAction::kChange, "", "", "", Change("Y").RefNo}}));
}

// Runs each TEST_P above once per back end. The map tests below need no repository and are
// therefore plain TESTs.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(MergeProcessorTest);

struct IndexCase {
  std::vector<std::uint32_t> ids;
  std::uint32_t sought;
  // Index of the entry, or -1 when the ID is absent.
  std::int32_t found;
  // Where the ID would have to be inserted to keep the order; for an ID that is present, its own
  // index.
  std::int32_t insertAt;
};

// IDs from 0x80000000 upwards turn negative when read as signed 32-bit numbers and would then sort
// before 1. Compared unsigned, 0x90000000 belongs between the last two entries, at index 3.
TEST(IntegrationMapTest, BinarySearchComparesUnsignedAndFindsInsertionPoints) {
  const IndexCase cases[] = {
      {{}, 5, -1, 0},
      {{5}, 5, 0, 0},
      {{5}, 4, -1, 0},
      {{5}, 6, -1, 1},
      {{1, 3, 0x80000000u, 0xFFFFFFFFu}, 0x80000000u, 2, 2},
      {{1, 3, 0x80000000u, 0xFFFFFFFFu}, 0x90000000u, -1, 3},
      {{1, 3, 0x80000000u, 0xFFFFFFFFu}, 2, -1, 1},
      {{1, 3, 0x80000000u, 0xFFFFFFFFu}, 0xFFFFFFFFu, 3, 3},
  };
  for (const IndexCase& c : cases) {
    CIntegrationMap map;
    // Inserted in reverse so that every insertion goes in front of what is there.
    for (auto it = c.ids.rbegin(); it != c.ids.rend(); ++it) {
      TFileIntegrations entry;
      entry.FileID = *it;
      // The ID is repeated inside the integration, so that the list Find returns can be traced
      // back to its entry.
      entry.Integrations.Add(VCM::TIntegration{7, *it, 1, {}, 0});
      map.Insert(std::move(entry));
    }
    SCOPED_TRACE(::testing::Message() << "sought " << c.sought);
    EXPECT_EQ(map.IndexOf(c.sought), c.found);
    // With the second argument set, a miss yields the insertion point instead of -1.
    EXPECT_EQ(map.IndexOf(c.sought, true), c.insertAt);
    const CArray<VCM::TIntegration>* found = map.Find(c.sought);
    // Find and IndexOf must agree: a null pointer exactly when the index is -1.
    ASSERT_EQ(found != nullptr, c.found >= 0);
    if (found) {
      EXPECT_EQ((*found)[0].File, c.sought);
    }
  }
}

// Both entries use file 9 and differ only in their stream. The second insertion must neither add a
// second entry nor extend the first, so stream 2 is what Find returns.
TEST(IntegrationMapTest, InsertingAnIdAgainReplacesItsEntry) {
  CIntegrationMap map;
  for (std::uint32_t stream : {1u, 2u}) {
    TFileIntegrations entry;
    entry.FileID = 9;
    entry.Integrations.Add(VCM::TIntegration{stream, 9, 1, {}, 0});
    map.Insert(std::move(entry));
  }
  EXPECT_EQ(map.GetCount(), 1);
  ASSERT_NE(map.Find(9), nullptr);
  EXPECT_EQ((*map.Find(9))[0].Stream, 2u);
}

}  // namespace
}  // namespace KORVAN::VSO::Test
