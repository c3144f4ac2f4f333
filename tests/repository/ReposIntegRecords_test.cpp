// The repository integrity checker's record steps on a built repository (SQLite and native),
// damaged record by record: change items, workspace changes, shared folders, merge rules and
// project items. Each test runs the stream checks (which the steps rely on) and then one step.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "repository/BuiltRepositoryTest.h"
#include "repository/CReposIntegTests.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSM::Test {
namespace {

using VDB::CReposIntegTests;
using Step = void (CReposIntegTests::*)();

// A checker whose file walk a test positions.
class CRecordChecker : public CReposIntegTests {
 public:
  using CReposIntegTests::CReposIntegTests;
  VDB::CIterator& Files() { return FileIterator(); }
};

VCM::CFilePath PathOf(std::initializer_list<const char*> components) {
  VCM::CFilePath path;
  for (const char* component : components) path.AppendComponent(component);
  return path;
}

class ReposIntegRecordsTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    ASSERT_TRUE(Open());
  }

  struct TReport {
    std::vector<std::string> Lines;  // the step's lines, its first line included
    std::int32_t Errors = 0;
  };

  // Runs the stream checks and then `step` in one checker; options set by `setup`. The lines of
  // the stream checks are left out of the report.
  TReport Check(Step step, const std::function<void(CReposIntegTests&)>& setup = {}) {
    CRecordChecker checker(Database(), m_application->GetDatabase());
    checker.OutputMode = CReposIntegTests::kOutputCollect;
    if (setup) setup(checker);
    checker.OpenTables();
    checker.TestStreams();
    const std::size_t skip = checker.GetReportText().size();
    (checker.*step)();
    checker.CloseTables(true);
    TReport report;
    const std::string text = checker.GetReportText().substr(skip);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
      report.Lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "a line without \"\\r\\n\"";
    report.Errors = checker.ErrorCount;
    return report;
  }

  template <typename Table, typename Record>
  void Add(Record& record) {
    InTransaction([&](VDB::CTransaction& transaction) {
      Table table(Database());
      ASSERT_TRUE(table.Open({}, &transaction));
      VDB::CIterator records(&table, 0, &transaction);
      records.Add(record);
    });
  }
  // Every record of a table, in primary key order.
  template <typename Table, typename Record>
  std::vector<Record> All() {
    Table table(Database());
    EXPECT_TRUE(table.Open());
    VDB::CIterator records(&table, 0);
    std::vector<Record> all;
    Record record;
    for (bool more = records.GetFirst(record); more; more = records.GetNext(record))
      all.push_back(record);
    return all;
  }

  std::uint32_t AddStream(const std::string& name, std::uint32_t base = 0, bool skip = false) {
    VDB::TStreamRecord stream;
    stream.Name = name;
    if (base != 0) stream.BaseStreams.Add(base);
    if (skip) stream.Props.SetUInt32(8, 1);
    Add<VDB::CStreamTable>(stream);
    return stream.ID;
  }
  std::uint32_t AddChange(std::uint32_t stream, std::uint32_t refNo) {
    VDB::TChangeRecord change;
    change.StreamID = stream;
    change.RefNo = refNo;
    change.ChangeID = "c" + std::to_string(refNo);
    Add<VDB::CChangeTable>(change);
    return change.ID;
  }
  struct TItem {
    std::uint32_t Change;
    std::uint32_t Item;
    std::uint16_t Type;
    std::uint32_t Folder;
    std::uint32_t File;
    std::uint32_t Revision;  // 0: no revision property
    VCM::CFilePath Path;
    VCM::CFilePath RenamePath;
  };
  void AddItem(const TItem& from) {
    VDB::TChangeItemRecord item;
    item.ChangeID = from.Change;
    item.Item = from.Item;
    item.Type = from.Type;
    item.FolderID = from.Folder;
    item.FileID = from.File;
    if (from.Revision != 0) item.Props.SetUInt32(2, from.Revision);
    item.Path = from.Path;
    item.RenamePath = from.RenamePath;
    Add<VDB::CChangeItemTable>(item);
  }

  // The built history: stream Main, its root folder, file f at revision 1.
  std::uint32_t MainStream() {
    for (const auto& stream : All<VDB::CStreamTable, VDB::TStreamRecord>())
      if (stream.Name == "Main") return stream.ID;
    ADD_FAILURE() << "no stream Main";
    return 0;
  }
  std::uint32_t RootFolder() {
    for (const auto& stream : All<VDB::CStreamTable, VDB::TStreamRecord>())
      if (stream.Name == "Main") return stream.RootFolderID;
    return 0;
  }
  VDB::TFileRecord BuiltFile() { return All<VDB::CFileTable, VDB::TFileRecord>().at(0); }
  VDB::TFileRecord File(std::uint32_t id) {
    for (const auto& file : All<VDB::CFileTable, VDB::TFileRecord>())
      if (file.ID == id) return file;
    return VDB::TFileRecord();
  }
  std::vector<VDB::TChangeItemRecord> ItemsOf(std::uint32_t change) {
    std::vector<VDB::TChangeItemRecord> items;
    for (const auto& item : All<VDB::CChangeItemTable, VDB::TChangeItemRecord>())
      if (item.ChangeID == change) items.push_back(item);
    return items;
  }
};

std::string N(std::uint32_t value) { return std::to_string(value); }

// ---- change items ---------------------------------------------------------------------------

TEST_P(ReposIntegRecordsTest, CleanChangeItemsGiveTheFirstLineOnly) {
  const TReport report = Check(&CReposIntegTests::TestChangeItems);
  EXPECT_EQ(report.Lines, std::vector<std::string>{"Checking change items..."});
  EXPECT_EQ(report.Errors, 0);
}

// Items in a stream whose file checks are off (property 8), of a missing change and of a change
// in a missing stream.
TEST_P(ReposIntegRecordsTest, ChangeItemFindings) {
  const std::uint32_t folder = RootFolder();
  const std::uint32_t file = BuiltFile().ID;
  const std::uint32_t skip = AddStream("Skip", 0, true);
  const std::uint32_t change = AddChange(skip, 900);
  const std::uint32_t lost = AddChange(777, 901);
  const VCM::CFilePath ab = PathOf({"a", "b"});
  const TItem items[] = {
      {change, 1, 1, folder, file, 0, ab, ab},                  // rename to itself
      {change, 2, 1, folder, file, 0, ab, PathOf({"A", "b"})},  // differs in case only
      {change, 3, 1, folder, file, 0, ab, PathOf({"a", "c"})},  // a rename
      {change, 4, 0, folder, file, 0, ab, PathOf({"a", "c"})},  // an add cannot rename
      {change, 5, 5, folder, file, 0, ab, PathOf({"a", "c"})},  // no such type
      {change, 6, 2, 999, folder, 0, ab, {}},                   // parent folder missing
      {change, 7, 4, folder, 998, 0, ab, {}},                   // folder missing
      {change, 8, 0, 997, file, 0, ab, PathOf({"a", "c"})},     // file's folder missing
      {change, 9, 3, folder, 996, 0, ab, {}},                   // file missing
      {9001, 1, 1, folder, file, 0, ab, ab},                    // change missing
      {9001, 2, 7, 5, 5, 0, ab, ab},                            //   (one line for both)
      {lost, 1, 0, folder, file, 0, ab, {}},                    // change in no stream
  };
  for (const TItem& item : items) AddItem(item);

  // Items come in change id order: the change, the lost one, then 9001.
  ASSERT_LT(change, lost);
  ASSERT_LT(lost, 9001u);
  const std::string c = N(change);
  TReport report = Check(&CReposIntegTests::TestChangeItems);
  EXPECT_EQ(
      report.Lines,
      (std::vector<std::string>{
          "Checking change items...",
          "\t[Error]:   Change " + c + " item 1 has rename path '\\a\\b' identical to current path",
          "\t[Error]: Invalid rename path for change item 4 of change " + c,
          "\t[Error]:   Invalid change item type for change " + c + " item 5",
          "\t[Error]: Invalid rename path for change item 5 of change " + c,
          "\t[Error]: Failed to find folder 999 for change item 6 of change " + c,
          "\t[Error]: Failed to find folder 998 for change item 7 of change " + c,
          "\t[Error]: Failed to find folder 997 for change item 8 of change " + c,
          "\t[Error]: Invalid rename path for change item 8 of change " + c,
          "\t[Error]: Failed to find file 996 for change item 9 of change " + c,
          "\t[Error]: Change " + N(lost) + " has an invalid stream id 777",
          "\t[Error]: Failed to find change ID 9001",
          "\t[Error]:   Change 9001 item 1 has rename path '\\a\\b' identical to current path",
          "\t[Error]:   Change 9001 item 2 has rename path '\\a\\b' identical to current path",
      }));
  EXPECT_EQ(report.Errors, 13);

  // Repair with orphans deleted and files re-created: the identical rename and the add's rename
  // are emptied, the missing file is re-created and its item stays, the items of missing
  // folders go (a deleted item's rename path is not looked at), and so do the items of the
  // missing change and of the lost one, silently.
  report = Check(&CReposIntegTests::TestChangeItems, [](CReposIntegTests& checker) {
    checker.Repair = checker.DeleteOrphans = checker.RecreateFiles = true;
  });
  const std::vector<std::string> repaired = {
      "Checking change items...",
      "  Change " + c + " item 1 has rename path '\\a\\b' identical to current path (fixed)",
      "Invalid rename path for change item 4 of change " + c + " (fixed)",
      "\t[Error]:   Invalid change item type for change " + c + " item 5",
      "Invalid rename path for change item 5 of change " + c + " (fixed)",
      "Failed to find folder 999 for change item 6 of change " + c + " (deleted)",
      "Failed to find folder 998 for change item 7 of change " + c + " (deleted)",
      "  Failed to find folder 997 for change item 8 of change " + c + " (deleted)",
      "  Failed to find file 996 for change item 9 of change " + c + " (fixed)",
      "\t[Error]: Change " + N(lost) + " has an invalid stream id 777",
      "\t[Error]: Failed to find change ID 9001",
      "  Change 9001 item 1 has rename path '\\a\\b' identical to current path (fixed)",
      "  Change 9001 item 2 has rename path '\\a\\b' identical to current path (fixed)",
  };
  EXPECT_EQ(report.Lines, repaired);

  std::vector<std::uint32_t> kept;
  for (const auto& item : ItemsOf(change)) {
    kept.push_back(item.Item);
    if (item.Item != 2 && item.Item != 3) EXPECT_EQ(item.RenamePath.GetCount(), 0u) << item.Item;
  }
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 9}));
  EXPECT_TRUE(ItemsOf(9001).empty());
  EXPECT_TRUE(ItemsOf(lost).empty());
  const VDB::TFileRecord recreated = File(996);
  ASSERT_EQ(recreated.ID, 996u);
  ASSERT_EQ(recreated.Streams.GetCount(), 1);
  EXPECT_EQ(recreated.Streams[0], skip);
  EXPECT_EQ(recreated.HeadRevisions[0], 0u);

  // What is left: the invalid type only.
  report = Check(&CReposIntegTests::TestChangeItems);
  EXPECT_EQ(report.Lines,
            (std::vector<std::string>{
                "Checking change items...",
                "\t[Error]:   Invalid change item type for change " + c + " item 5"}));
}

// A missing file in repair mode, by the options that decide what becomes of it.
TEST_P(ReposIntegRecordsTest, MissingFileByRepairOptions) {
  const std::uint32_t skip = AddStream("Skip", 0, true);
  const std::uint32_t change = AddChange(skip, 900);
  AddItem({change, 1, 1, RootFolder(), 996, 4, PathOf({"g"}), {}});
  struct Case {
    bool deleteOrphans;
    std::string line;
    std::size_t items;  // left in the change
  };
  const std::string tail = " file 996 for change item 1 of change " + N(change);
  const Case cases[] = {
      {false, "\t[Error]:   Failed to find" + tail, 1},
      {true, "  Failed to find" + tail + " (deleted)", 0},
  };
  for (const Case& c : cases) {
    const TReport report = Check(&CReposIntegTests::TestChangeItems, [&](CReposIntegTests& k) {
      k.Repair = true;
      k.DeleteOrphans = c.deleteOrphans;
    });
    EXPECT_EQ(report.Lines, (std::vector<std::string>{"Checking change items...", c.line}));
    EXPECT_EQ(ItemsOf(change).size(), c.items);
    EXPECT_EQ(File(996).ID, 0u);
  }
}

// The item's revision against the file's head in the change's stream and the revision record.
TEST_P(ReposIntegRecordsTest, ChangeItemHeadsAndRevisions) {
  const std::uint32_t main = MainStream();
  const std::uint32_t child = AddStream("Child", main);
  const std::uint32_t folder = RootFolder();
  const VDB::TFileRecord f = BuiltFile();
  VDB::TFileRecord g;  // head 3 in Main, no revision records
  g.ParentID = folder;
  g.Streams.Add(main);
  g.HeadRevisions.Add(3);
  Add<VDB::CFileTable>(g);

  const std::uint32_t onMain = AddChange(main, 900);
  const std::uint32_t onChild = AddChange(child, 901);
  const VCM::CFilePath path = PathOf({"f"});
  AddItem({onMain, 1, 1, folder, f.ID, 0, path, {}});   // no revision property
  AddItem({onMain, 2, 1, folder, f.ID, 5, path, {}});   // above the head
  AddItem({onMain, 3, 1, folder, f.ID, 1, path, {}});   // the revision names another item
  AddItem({onMain, 4, 1, folder, g.ID, 2, path, {}});   // no revision record
  AddItem({onChild, 1, 1, folder, f.ID, 1, path, {}});  // head only in the base stream

  const std::string F = N(f.ID), G = N(g.ID), m = N(main), a = N(onMain), b = N(onChild);
  TReport report = Check(&CReposIntegTests::TestChangeItems);
  EXPECT_EQ(
      report.Lines,
      (std::vector<std::string>{
          "Checking change items...",
          "\t[Error]: Change " + a + " item 1 for file " + F + " has a revision greater than head",
          "\t[Error]: Change " + a + " item 2 for file " + F + " has a revision greater than head",
          "\t[Error]:   File " + F + " stream " + m + " rev 1 doesn't match change " + a +
              " item 3",
          "\t[Error]:   Unable to find file revision for change " + a + " item 4 file " + G +
              " stream " + m + " rev 2",
          "\t[Error]: Change " + b + " item 1 for file " + F + " has a revision greater than head",
      }));
  EXPECT_EQ(report.Errors, 5);

  report = Check(&CReposIntegTests::TestChangeItems,
                 [](CReposIntegTests& checker) { checker.Repair = checker.DeleteOrphans = true; });
  EXPECT_EQ(
      report.Lines,
      (std::vector<std::string>{
          "Checking change items...",
          "  Change " + a + " item 1 for file " + F + " has a revision greater than head (fixed)",
          "  Change " + a + " item 2 for file " + F + " has a revision greater than head (fixed)",
          "  File " + F + " stream " + m + " rev 1 doesn't match change " + a + " item 3 (fixed)",
          "  Unable to find file revision for change " + a + " item 4 file " + G + " stream " + m +
              " rev 2 (deleted)",
          "  Change " + b + " item 1 for file " + F + " has a revision greater than head (fixed)",
      }));
  EXPECT_EQ(report.Errors, 0);
  // Main's head is the last item's revision that set it (5), the child stream is added with
  // the item's revision, the revision names item 3, and the item without a record is gone.
  const VDB::TFileRecord mended = File(f.ID);
  ASSERT_EQ(mended.Streams.GetCount(), 2);
  EXPECT_EQ(mended.Streams[0], main);
  EXPECT_EQ(mended.HeadRevisions[0], 5u);
  EXPECT_EQ(mended.Streams[1], child);
  EXPECT_EQ(mended.HeadRevisions[1], 1u);
  for (const auto& revision : All<VDB::CFileRevTable, VDB::TFileRevRecord>()) {
    if (revision.ID != f.ID) continue;
    EXPECT_EQ(revision.ChangeRef, 900u);
    EXPECT_EQ(revision.ChangeItem, 3u);
  }
  EXPECT_EQ(ItemsOf(onMain).size(), 3u);
}

TEST_P(ReposIntegRecordsTest, RaiseHeadRevision) {
  const std::uint32_t main = MainStream();
  const std::uint32_t other = AddStream("Other");
  const std::uint32_t id = BuiltFile().ID;
  struct Case {
    bool repair;
    std::uint32_t stream;
    std::string line;
    std::vector<std::uint32_t> streams, heads;
  };
  const std::string F = N(id);
  const Case cases[] = {
      {false,
       main,
       "\t[Error]:   File " + F + " has a revision (5) greater than head",
       {main},
       {1}},
      {true, main, "  File " + F + " has a revision (5) greater than head (fixed)", {main}, {5}},
      {true,
       other,
       "  File " + F + " has a revision (5) greater than head (fixed)",
       {main, other},
       {5, 5}},
  };
  for (const Case& c : cases) {
    CRecordChecker checker(Database(), m_application->GetDatabase());
    checker.OutputMode = CReposIntegTests::kOutputCollect;
    checker.Repair = c.repair;
    checker.OpenTables();
    checker.TestStreams();
    VDB::TFileRecord file;
    file.ID = id;
    ASSERT_TRUE(checker.Files().GetEqual(file, c.repair));
    const std::size_t skip = checker.GetReportText().size();
    checker.RaiseHeadRevision(checker.GetStream(c.stream), file, 5);
    checker.CloseTables(true);
    EXPECT_EQ(checker.GetReportText().substr(skip), c.line + "\r\n");
    EXPECT_EQ(checker.ErrorCount, c.repair ? 0 : 1);
    const VDB::TFileRecord stored = File(id);
    EXPECT_EQ(std::vector<std::uint32_t>(stored.Streams.begin(), stored.Streams.end()), c.streams);
    EXPECT_EQ(std::vector<std::uint32_t>(stored.HeadRevisions.begin(), stored.HeadRevisions.end()),
              c.heads);
  }
}

}  // namespace

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReposIntegRecordsTest);

}  // namespace KORVAN::VSM::Test
