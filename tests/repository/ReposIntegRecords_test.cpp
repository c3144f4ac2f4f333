// The repository integrity checker's record steps on a built repository (SQLite and native),
// damaged record by record: change items, workspace changes, shared folders, merge rules and
// project items. Each test runs the stream checks (which the steps rely on) and then one step.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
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
#include "vdb_sqlite/CDatabaseSQLite.h"

#include <sqlite3.h>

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
// in a stream without a record (a lost stream: its items are kept).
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
  // The stream step before it counted the stream that the lost change names ("Stream 777 has no
  // stream record").
  EXPECT_EQ(report.Errors, 14);

  // Repair with orphans deleted and files re-created: the identical rename and the add's rename
  // are emptied, the missing file is re-created and its item stays, the items of missing
  // folders go (a deleted item's rename path is not looked at), and so do the items of the
  // missing change, silently. Those of the change in a stream without a record stay: they are
  // that stream's history, which its record put back reads again.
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
    if (item.Item != 2 && item.Item != 3) {
      EXPECT_EQ(item.RenamePath.GetCount(), 0u) << item.Item;
    }
  }
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 9}));
  EXPECT_TRUE(ItemsOf(9001).empty());
  EXPECT_EQ(ItemsOf(lost).size(), 1u);
  const VDB::TFileRecord recreated = File(996);
  ASSERT_EQ(recreated.ID, 996u);
  ASSERT_EQ(recreated.Streams.GetCount(), 1);
  EXPECT_EQ(recreated.Streams[0], skip);
  EXPECT_EQ(recreated.HeadRevisions[0], 0u);

  // What is left: the invalid type and the change of the stream without a record.
  report = Check(&CReposIntegTests::TestChangeItems);
  EXPECT_EQ(report.Lines,
            (std::vector<std::string>{
                "Checking change items...",
                "\t[Error]:   Invalid change item type for change " + c + " item 5",
                "\t[Error]: Change " + N(lost) + " has an invalid stream id 777"}));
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

// ---- workspace changes ----------------------------------------------------------------------

TEST_P(ReposIntegRecordsTest, WorkspaceChanges) {
  const std::uint32_t main = MainStream();
  std::uint8_t bytes[VCM::TIdentity::kLength] = {1};
  const VCM::TIdentity known(bytes);
  bytes[0] = 2;
  const VCM::TIdentity unknown(bytes);
  VDB::TClientIdentityRecord client;
  client.Identity = known;
  Add<VDB::CClientIdentityTable>(client);

  struct TChange {
    std::uint32_t stream;
    VCM::TIdentity client;
  };
  const TChange changes[] = {
      {0, {}},          // W1: neither is looked up
      {4242, {}},       // W2: stream missing
      {main, unknown},  // W3: client identity missing
      {main, known},    // W4: in order
      {4243, unknown},  // W5: both missing
  };
  std::vector<std::string> w;
  for (const TChange& c : changes) {
    VDB::TWSChangeRecord change;
    change.StreamID = c.stream;
    change.Client = c.client;
    Add<VDB::CWSChangeTable>(change);
    w.push_back(N(change.ID));
  }
  for (const std::string& owner : {w[3], std::string("5555"), w[1]}) {
    VDB::TWSChangeItemRecord item;
    item.WSChange = static_cast<std::uint32_t>(std::stoul(owner));
    Add<VDB::CWSChangeItemTable>(item);
  }

  TReport report = Check(&CReposIntegTests::TestWSChanges);
  EXPECT_EQ(report.Lines,
            (std::vector<std::string>{
                "Checking WS changes...",
                "Missing Stream Record (4242) referenced by WS change record (" + w[1] + ")",
                "Missing Client Idenetity Record (" + w[2] + ") referenced by WS change record (" +
                    w[2] + ")",
                "Missing Stream Record (4243) referenced by WS change record (" + w[4] + ")",
                "Missing Client Idenetity Record (" + w[4] + ") referenced by WS change record (" +
                    w[4] + ")",
                "Checking WS change items...",
                "\t[Error]: Missing WS Change Record (5555) referenced by WS change item",
            }));
  EXPECT_EQ(report.Errors, 1);

  // Repair deletes a change once, at its first finding; the item of a change deleted in the
  // same pass goes too.
  report = Check(&CReposIntegTests::TestWSChanges,
                 [](CReposIntegTests& checker) { checker.Repair = true; });
  EXPECT_EQ(
      report.Lines,
      (std::vector<std::string>{
          "Checking WS changes...",
          "Missing Stream Record (4242) referenced by WS change record (" + w[1] + ") (fixed)",
          "Missing Client Identity record referenced by WS change record (" + w[2] + ") (fixed)",
          "Missing Stream Record (4243) referenced by WS change record (" + w[4] + ") (fixed)",
          "Checking WS change items...",
          "Missing WS Change Record (5555) referenced by WS change item (fixed)",
          "Missing WS Change Record (" + w[1] + ") referenced by WS change item (fixed)",
      }));
  EXPECT_EQ(report.Errors, 0);
  std::vector<std::string> left;
  for (const auto& change : All<VDB::CWSChangeTable, VDB::TWSChangeRecord>())
    left.push_back(N(change.ID));
  EXPECT_EQ(left, (std::vector<std::string>{w[0], w[3]}));
  const auto items = All<VDB::CWSChangeItemTable, VDB::TWSChangeItemRecord>();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(N(items[0].WSChange), w[3]);
}

// A repository without the client identity table has no identities to look up: its workspace
// changes are not reported for them, and repair keeps them.
TEST_P(ReposIntegRecordsTest, WorkspaceChangesWithoutIdentityTable) {
  InTransaction([&](VDB::CTransaction& transaction) {
    VDB::CClientIdentityTable identities(Database());
    ASSERT_TRUE(identities.Open({}, &transaction));
    identities.GetPeer()->Drop(&transaction);
  });
  std::uint8_t bytes[VCM::TIdentity::kLength] = {2};
  VDB::TWSChangeRecord change;
  change.StreamID = MainStream();
  change.Client = VCM::TIdentity(bytes);
  Add<VDB::CWSChangeTable>(change);
  const TReport report = Check(&CReposIntegTests::TestWSChanges,
                               [](CReposIntegTests& checker) { checker.Repair = true; });
  EXPECT_EQ(report.Lines,
            (std::vector<std::string>{"Checking WS changes...", "Checking WS change items..."}));
  EXPECT_EQ((All<VDB::CWSChangeTable, VDB::TWSChangeRecord>().size()), 1u);
}

// ---- shared folders -------------------------------------------------------------------------

TEST_P(ReposIntegRecordsTest, SharedFolders) {
  const std::uint32_t a = AddStream("A"), b = AddStream("B"), c = AddStream("C"),
                      d = AddStream("D");
  struct TShared {
    std::uint32_t src;
    VCM::CFilePath srcPath;
    std::uint32_t dst;
    VCM::CFilePath dstPath;
  };
  const TShared records[] = {
      {9991, PathOf({"u"}), 9992, PathOf({"v"})},  // R0: both streams missing
      {a, PathOf({"p"}), b, PathOf({"q"})},        // R1 and R2 lead to each other
      {b, PathOf({"q"}), a, PathOf({"p"})},        //
      {c, PathOf({"x"}), d, PathOf({"m"})},        // R3 and R4: into D at m and below m
      {a, PathOf({"y"}), d, PathOf({"m", "n"})},   //
      {c, PathOf({"s"}), d, PathOf({"k"})},        // R5 and R6: into D at the same path
      {a, PathOf({"t"}), d, PathOf({"K"})},        //
  };
  std::vector<std::string> r;
  for (const TShared& t : records) {
    VDB::TStreamComponentRecord record;
    record.SrcStreamID = t.src;
    record.SrcStreamPath = t.srcPath;
    record.DstStreamID = t.dst;
    record.DstStreamPath = t.dstPath;
    Add<VDB::CStreamComponentTable>(record);
    r.push_back(N(record.ID));
  }
  const std::string A = N(a), B = N(b), C = N(c), D = N(d);
  const std::vector<std::string> findings = {
      "\t[Error]: Shared folder record " + r[1] + " (" + A + "," + B +
          ") has potential infinite loop",
      "\t[Error]: Shared folder record " + r[2] + " (" + B + "," + A +
          ") has potential infinite loop",
      "\t[Error]: Stream " + D + " has multiple shared folder destinations for path \\m (" + A +
          "," + C + ")",
      "\t[Error]: Stream " + D + " has multiple shared folder destinations for path \\k (" + A +
          "," + C + ")",
      "\t[Error]: Stream " + D + " has multiple shared folder destinations for path \\K (" + C +
          "," + A + ")",
  };
  std::vector<std::string> expected = {
      "Checking shared folders...",
      "\t[Error]: Source stream 9991 does not exist within shared folder " + r[0],
      "\t[Error]: Destination stream 9992 does not exist within shared folder " + r[0],
  };
  expected.insert(expected.end(), findings.begin(), findings.end());
  TReport report = Check(&CReposIntegTests::TestSharedFolders);
  EXPECT_EQ(report.Lines, expected);
  EXPECT_EQ(report.Errors, 7);

  // Repair deletes the record at its first finding; the searches after it read the table as
  // the repair left it.
  expected = {"Checking shared folders...",
              "Source stream 9991 does not exist within shared folder " + r[0] + " (fixed)"};
  expected.insert(expected.end(), findings.begin(), findings.end());
  report = Check(&CReposIntegTests::TestSharedFolders,
                 [](CReposIntegTests& checker) { checker.Repair = true; });
  EXPECT_EQ(report.Lines, expected);
  EXPECT_EQ(report.Errors, 5);
  EXPECT_EQ((All<VDB::CStreamComponentTable, VDB::TStreamComponentRecord>().size()), 6u);
}

// The loop search counts every shared folder it visits, on every branch, and after 251 calls
// answers as if it had found a loop.
TEST_P(ReposIntegRecordsTest, SharedFolderLoopSearchIsBounded) {
  const std::uint32_t hub = AddStream("Hub");
  for (const char* leaf : {"L1", "L2"}) {
    VDB::TStreamComponentRecord record;
    record.SrcStreamID = hub;
    record.SrcStreamPath = PathOf({"r"});
    record.DstStreamID = AddStream(leaf);
    record.DstStreamPath = PathOf({"r", "s"});
    Add<VDB::CStreamComponentTable>(record);
  }
  struct Case {
    std::int32_t before;
    bool loop;
    std::int32_t after;
  };
  // The search from the hub visits three views: the hub's and one per leaf.
  for (const Case c :
       {Case{0, false, 3}, Case{248, false, 251}, Case{249, true, 251}, Case{251, true, 251}}) {
    CRecordChecker checker(Database(), m_application->GetDatabase());
    checker.OutputMode = CReposIntegTests::kOutputCollect;
    checker.OpenTables();
    CReposIntegTests::TSharedFolderView view;
    view.SecondStreamID = hub;
    view.SecondPath = PathOf({"r"});
    std::int32_t calls = c.before;
    EXPECT_EQ(checker.FindSharedFolderLoop(view, 4242, PathOf({"r"}), calls), c.loop) << c.before;
    EXPECT_EQ(calls, c.after) << c.before;
    checker.CloseTables(false);
  }
}
// ---- merge rules ----------------------------------------------------------------------------

TEST_P(ReposIntegRecordsTest, MergeRulePendingCounts) {
  constexpr std::uint32_t a = 11, b = 12, c = 13;
  struct TRule {
    std::uint32_t src, dst;
    std::optional<std::uint32_t> count;  // property 0
  };
  const TRule rules[] = {{a, b, {}}, {b, a, {}}, {a, c, 2}, {b, c, 1}};
  std::vector<std::string> m;
  for (const TRule& t : rules) {
    VDB::TMergePathRecord rule;
    rule.Name = "rule";
    rule.SrcStreamID = t.src;
    rule.DstStreamID = t.dst;
    if (t.count) rule.SetPendingChangeCount(*t.count);
    Add<VDB::CMergePathTable>(rule);
    m.push_back(N(rule.ID));
  }
  struct TPending {
    std::uint32_t ref, src, dst;
    std::uint16_t state;
  };
  for (const TPending t :
       {TPending{100, a, b, 1}, TPending{101, a, b, 1}, TPending{102, a, b, 1},
        TPending{103, a, b, 2}, TPending{104, b, c, 1}, TPending{105, c, a, 1}}) {
    VDB::TMergePathChangeRecord change;
    change.ChangeRef = t.ref;
    change.SrcStreamID = t.src;
    change.DstStreamID = t.dst;
    change.State = t.state;
    Add<VDB::CMergePathChangeTable>(change);
  }
  // The last one loses its id, as a record copied in from elsewhere may.
  if (GetParam() == CRepositoryBuilder::EBackEnd::kSQLite) {
    sqlite3* handle = dynamic_cast<VDB::CDatabaseSQLite&>(Database()).GetHandle(nullptr);
    ASSERT_EQ(sqlite3_exec(handle, "UPDATE mergepathchanges SET ID = 0 WHERE ChangeRef = 105;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_changes(handle), 1);
  } else {
    InTransaction([&](VDB::CTransaction& transaction) {
      VDB::CMergePathChangeTable table(Database());
      ASSERT_TRUE(table.Open({}, &transaction));
      VDB::CIterator changes(&table, VDB::CMergePathChangeTable::kIndexChangeSrcDst, &transaction);
      VDB::TMergePathChangeRecord change;
      change.ChangeRef = 105;
      change.SrcStreamID = c;
      change.DstStreamID = a;
      ASSERT_TRUE(changes.GetEqual(change, true));
      change.ID = 0;
      changes.Update(change);
    });
  }
  const auto zero = [&] {
    VDB::CMergePathChangeTable table(Database());
    EXPECT_TRUE(table.Open());
    VDB::CIterator changes(&table, VDB::CMergePathChangeTable::kIndexChangeSrcDst);
    VDB::TMergePathChangeRecord change;
    change.ChangeRef = 105;
    change.SrcStreamID = c;
    change.DstStreamID = a;
    EXPECT_TRUE(changes.GetEqual(change));
    return change.ID == 0;
  };
  ASSERT_TRUE(zero());

  // The count lines are errors, or info lines ending in " (fixed)"; the id line is an info line.
  const auto lines = [&](bool repair) {
    const std::string error = repair ? "" : "\t[Error]: ", fixed = repair ? " (fixed)" : "";
    const std::string count = error + "Merge rule has incorrect pending changes count (";
    return std::vector<std::string>{"Checking merge rules...", count + m[0] + ",11,12,0,3)" + fixed,
                                    count + m[2] + ",11,13,2,0)" + fixed,
                                    "Checking merge rules changes...",
                                    "Merge rule change found with id 0 (105,13,11)" + fixed};
  };
  TReport report = Check(&CReposIntegTests::TestMergeRules);
  EXPECT_EQ(report.Lines, lines(false));
  EXPECT_EQ(report.Errors, 2);

  report = Check(&CReposIntegTests::TestMergeRules,
                 [](CReposIntegTests& checker) { checker.Repair = true; });
  EXPECT_EQ(report.Lines, lines(true));
  EXPECT_EQ(report.Errors, 0);
  std::vector<std::uint32_t> counts;
  for (const auto& rule : All<VDB::CMergePathTable, VDB::TMergePathRecord>())
    counts.push_back(rule.GetPendingChangeCount());
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{3, 0, 0, 1}));
  const auto changes = All<VDB::CMergePathChangeTable, VDB::TMergePathChangeRecord>();
  ASSERT_EQ(changes.size(), 6u);
  EXPECT_FALSE(zero());
  EXPECT_EQ(changes.back().ChangeRef, 105u);  // numbered anew, behind the others
  EXPECT_GT(changes.back().ID, 6u);
  EXPECT_EQ(changes.back().State, 1u);

  report = Check(&CReposIntegTests::TestMergeRules);
  EXPECT_EQ(report.Lines, (std::vector<std::string>{"Checking merge rules...",
                                                    "Checking merge rules changes..."}));
}

// ---- project items --------------------------------------------------------------------------

TEST_P(ReposIntegRecordsTest, ProjectItems) {
  using Item = VDB::TStreamDataRecord;
  struct TProjectItem {
    std::uint8_t type;
    std::uint32_t created;  // property 3, 0: absent
    std::uint32_t state;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> history;  // version, state
  };
  const TProjectItem items[] = {
      {Item::kTypeTask, 0, 0, {{7, 0}, {7, 0}}},     // creation version missing
      {Item::kTypeTask, 0, 0, {{7, 0}, {8, 0}}},     // two versions: nothing to say
      {Item::kTypeFeature, 5, 0, {{7, 0}}},          // wrong creation version
      {Item::kTypeProject, 0, 1, {{0, 0}, {0, 2}}},  // state differs from the last entry
      {Item::kTypeTask, 0, 3, {}},                   // no history: not checked
  };
  std::vector<std::string> ids;
  for (const TProjectItem& t : items) {
    Item item;
    item.Name = "item";
    item.Type = t.type;
    item.State = t.state;
    if (t.created != 0) item.Props.SetUInt32(Item::kPropCountedFromVersion, t.created);
    Add<VDB::CStreamDataTable>(item);
    ids.push_back(N(item.ID));
  }
  // The items' first entries, then their second ones: only the index puts an item's entries
  // together.
  std::string last;  // the project's last entry
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(items); ++i) {
      if (round >= items[i].history.size()) continue;
      VDB::TStreamDataHistoryRecord entry;
      entry.StreamDataID = static_cast<std::uint32_t>(std::stoul(ids[i]));
      entry.Type = items[i].type;
      entry.VersionID = items[i].history[round].first;
      entry.State = items[i].history[round].second;
      Add<VDB::CStreamDataHistoryTable>(entry);
      if (i == 3) last = N(entry.ID);
    }
  }

  TReport report = Check(&CReposIntegTests::TestStreamData);
  EXPECT_EQ(report.Lines,
            (std::vector<std::string>{
                "Checking stream data...",
                "\t[Error]: The stream data record '" + ids[0] +
                    "' does not have a creation version id. Please recreate the project item "
                    "stats.",
                "\t[Error]: The stream data record '" + ids[2] +
                    "' has incorrect creation version id. Please recreate the project item "
                    "stats.",
                "\t[Error]: The stream data record '" + ids[3] +
                    "' has state '1' but the last history record has state '2'",
            }));
  EXPECT_EQ(report.Errors, 3);

  report = Check(&CReposIntegTests::TestStreamData,
                 [](CReposIntegTests& checker) { checker.Repair = true; });
  EXPECT_EQ(report.Lines.size(), 4u);
  EXPECT_EQ(report.Lines.back(), "The stream data record '" + ids[3] +
                                     "' has state '1' but the last history record '" + last +
                                     "' has state '2' (fixed)");
  EXPECT_EQ(report.Errors, 2);
  for (const auto& entry : All<VDB::CStreamDataHistoryTable, VDB::TStreamDataHistoryRecord>())
    if (N(entry.StreamDataID) == ids[3]) {
      EXPECT_EQ(entry.State, N(entry.ID) == last ? 1u : 0u);
    }
}
}  // namespace

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReposIntegRecordsTest);

}  // namespace KORVAN::VSM::Test
