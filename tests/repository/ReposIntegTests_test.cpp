// The repository integrity checker on a built repository (SQLite and native): the report's
// frame and run order, and the stream checks on stream records damaged one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "repository/BuiltRepositoryTest.h"
#include "repository/CReposIntegTests.h"
#include "repository/RevisionChainBuilder.h"
#include "support/ScopedVariable.h"
#include "support/TempDir.h"
#include "vcm/TextUtils.h"
#include "vdb/CIterator.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/tables/StreamTables.h"
#include "vdb_sqlite/CDatabaseSQLite.h"

#include <sqlite3.h>

// An allocation of more than 1 GiB is a fault in these tests (a count taken from a damaged
// record unchecked): the sanitizer aborts on it rather than reserving overcommitted memory.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }

namespace KORVAN::VSM::Test {
namespace {

using VDB::CReposIntegTests;
using VDB::TStreamRecord;

class ReposIntegTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    ASSERT_TRUE(Open());
  }

  // A checker collecting its report.
  std::unique_ptr<CReposIntegTests> MakeChecker() {
    auto checker = std::make_unique<CReposIntegTests>(Database(), m_application->GetDatabase());
    checker->OutputMode = CReposIntegTests::kOutputCollect;
    return checker;
  }

  // The report split into its lines; each must end with "\r\n".
  static std::vector<std::string> Lines(const std::string& report) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = report.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(report.substr(start, end - start));
    EXPECT_EQ(start, report.size()) << "a line without \"\\r\\n\"";
    return lines;
  }

  // The stored stream with the id (ID 0 when there is none).
  TStreamRecord ReadStream(std::uint32_t id) {
    VDB::CStreamTable table(Database());
    EXPECT_TRUE(table.Open());
    VDB::CIterator streams(&table, VDB::CStreamTable::kIndexID);
    TStreamRecord stream;
    stream.ID = id;
    if (!streams.GetEqual(stream)) stream.ID = 0;
    return stream;
  }
  // Changes the stored stream with the id.
  void ChangeStream(std::uint32_t id, const std::function<void(TStreamRecord&)>& change) {
    InTransaction([&](VDB::CTransaction& transaction) {
      VDB::CStreamTable table(Database());
      ASSERT_TRUE(table.Open({}, &transaction));
      VDB::CIterator streams(&table, VDB::CStreamTable::kIndexID, &transaction);
      TStreamRecord stream;
      stream.ID = id;
      ASSERT_TRUE(streams.GetEqual(stream, true));
      change(stream);
      streams.Update(stream);
    });
  }
  // Adds a stream (a stream folder when `folder`) and returns its id.
  // A stream (not a stream folder) has the root folder of Main, as a stream branched from it.
  std::uint32_t AddStream(const std::string& name, bool folder) {
    const std::uint32_t root = folder ? 0 : ReadStream(MainStream()).RootFolderID;
    std::uint32_t id = 0;
    InTransaction([&](VDB::CTransaction& transaction) {
      VDB::CStreamTable table(Database());
      ASSERT_TRUE(table.Open({}, &transaction));
      VDB::CIterator streams(&table, VDB::CStreamTable::kIndexID, &transaction);
      TStreamRecord stream;
      stream.Name = name;
      stream.IsFolder = folder ? 1 : 0;
      stream.RootFolderID = root;
      streams.Add(stream);
      id = stream.ID;
    });
    return id;
  }
  // The id of the built history's only stream.
  std::uint32_t MainStream() {
    VDB::CStreamTable table(Database());
    EXPECT_TRUE(table.Open());
    VDB::CIterator streams(&table, VDB::CStreamTable::kIndexID);
    TStreamRecord stream;
    for (bool more = streams.GetFirst(stream); more; more = streams.GetNext(stream))
      if (!stream.IsFolder && stream.Name == "Main") return stream.ID;
    ADD_FAILURE() << "no stream Main";
    return 0;
  }
};

// The report of a run: the banner, the rule, the first line of each step that runs.
std::string Frame(const std::vector<std::string>& steps, const std::string& end) {
  std::string report =
      "Korvan Repository Checks\r\n"
      "=============================================================\r\n";
  for (const std::string& step : steps) report += step + "\r\n";
  return report + end;
}

// The steps a built repository runs: it has no issue action or issue field tables.
const std::vector<std::string> kBuiltSteps = {
    "Checking stream validity...",
    "Checking Issue Files...",
    "Checking task files...",
    "Checking change items...",
    "Checking files...",
    "Checking file revisions...",
    "Checking folders...",
    "Checking folder revisions...",
    "Checking referenced files/folders...",
    "Checking orphaned files...",
    "Checking orphaned folders...",
    "Checking WS changes...",
    "Checking WS change items...",
    "Checking shared folders...",
    "Checking merge rules...",
    "Checking merge rules changes...",
    "Checking stream data...",
};

TEST_P(ReposIntegTest, CleanRepositoryGivesTheFrameOnly) {
  auto checker = MakeChecker();
  checker->Run();
  EXPECT_EQ(checker->GetReportText(), Frame(kBuiltSteps, "\r\nTests completed (0 errors)\r\n"));
  EXPECT_EQ(checker->ErrorCount, 0);
}

TEST_P(ReposIntegTest, MissingTablesSkipTheirStepsSilently) {
  InTransaction([&](VDB::CTransaction& transaction) {
    VDB::CIssueTable issues(Database());
    VDB::CBinaryTable taskData(Database());
    VDB::CBinaryTable forwardDeltas(Database());
    VDB::CWSChangeTable wsChanges(Database());
    VDB::CStreamComponentTable sharedFolders(Database());
    VDB::CMergePathChangeTable mergeRuleChanges(Database());
    VDB::CStreamDataTable projectItems(Database());
    // The native engine keeps its revision stores: a drop of one does nothing there.
    if (GetParam() == CRepositoryBuilder::EBackEnd::kSQLite) {
      ASSERT_TRUE(taskData.Open("taskfiledata", &transaction));
      taskData.GetPeer()->Drop(&transaction);
      ASSERT_TRUE(forwardDeltas.Open("fwddelta", &transaction));
      forwardDeltas.GetPeer()->Drop(&transaction);
    }
    for (VDB::CTable* table : std::initializer_list<VDB::CTable*>{
             &issues, &wsChanges, &sharedFolders, &mergeRuleChanges, &projectItems}) {
      ASSERT_TRUE(table->Open({}, &transaction));
      table->GetPeer()->Drop(&transaction);
    }
  });
  auto checker = MakeChecker();
  checker->Run();
  const bool sqlite = GetParam() == CRepositoryBuilder::EBackEnd::kSQLite;
  std::vector<std::string> steps = {"Checking stream validity...",
                                    "Checking change items...",
                                    "Checking files...",
                                    "Checking file revisions...",
                                    "Checking folders...",
                                    "Checking folder revisions...",
                                    "Checking referenced files/folders...",
                                    "Checking orphaned files...",
                                    "Checking orphaned folders..."};
  if (!sqlite) steps.insert(steps.begin() + 1, "Checking task files...");
  EXPECT_EQ(checker->GetReportText(), Frame(steps, "\r\nTests completed (0 errors)\r\n"));
  // The check created none of the tables it looked for.
  VDB::CIssueTable issues(Database());
  EXPECT_FALSE(HasTable(issues));
  VDB::CBinaryTable taskData(Database());
  std::unique_ptr<VDB::CTablePeer> peer(Database().CreateTablePeer(taskData));
  EXPECT_EQ(peer->Exists(nullptr, "taskfiledata"), !sqlite);
  EXPECT_EQ(peer->Exists(nullptr, "fwddelta"), !sqlite);
}

// A failure of the database layer inside a step: here the line sink of the step on files.
class CFailingChecker : public CReposIntegTests {
 public:
  using CReposIntegTests::CReposIntegTests;

 protected:
  void WriteLine(const std::string& line, bool error) override {
    if (line == "Checking files...")
      throw VDB::EDatabaseError(static_cast<const VDB::CTable*>(nullptr), "disk gone");
    CReposIntegTests::WriteLine(line, error);
  }
};

TEST_P(ReposIntegTest, ExceptionInAStepEndsTheRun) {
  CFailingChecker checker(Database(), m_application->GetDatabase());
  checker.OutputMode = CReposIntegTests::kOutputCollect;
  checker.Repair = true;  // the repair transaction is discarded, not committed
  checker.Run();
  const std::vector<std::string> steps(kBuiltSteps.begin(), kBuiltSteps.begin() + 4);
  EXPECT_EQ(
      checker.GetReportText(),
      Frame(steps, "\t[Error]: Handled exception '" +
                       VDB::EDatabaseError(static_cast<const VDB::CTable*>(nullptr), "disk gone")
                           .GetMessageText() +
                       "'.\r\n"));
  EXPECT_EQ(checker.ErrorCount, 1);
  // The repository is usable afterwards: a second check runs clean.
  auto again = MakeChecker();
  again->Run();
  EXPECT_EQ(again->ErrorCount, 0);
}

// Damage to stream records, each on its own stream, and the lines a check reports for them.
TEST_P(ReposIntegTest, DamagedStreamsGiveTheirLines) {
  const std::uint32_t main = MainStream();
  const std::uint32_t folder = AddStream("Group", true);
  const std::uint32_t self = AddStream("Self", false);
  const std::uint32_t underStream = AddStream("UnderStream", false);
  const std::uint32_t orphan = AddStream("Orphan", false);
  const std::uint32_t topLevel = AddStream("TopLevel", false);
  const std::uint32_t inFolder = AddStream("InFolder", false);
  const std::uint32_t noChange = AddStream("NoChange", false);
  const std::uint32_t brokenFolder = AddStream("BrokenGroup", true);
  ChangeStream(self, [&](TStreamRecord& s) { s.ParentID = self; });
  ChangeStream(underStream, [&](TStreamRecord& s) { s.ParentID = main; });
  ChangeStream(orphan, [&](TStreamRecord& s) { s.ParentID = 777; });
  ChangeStream(topLevel, [&](TStreamRecord& s) { s.ParentID = 0xFFFFFFFF; });
  ChangeStream(inFolder, [&](TStreamRecord& s) { s.ParentID = folder; });
  ChangeStream(noChange, [&](TStreamRecord& s) { s.BaseChangeRefNo = 3; });
  ChangeStream(main, [&](TStreamRecord& s) {
    s.ChildStreams.Add(inFolder);
    s.ChildStreams.Add(88);
    s.BaseStreams.Add(66);
    s.BaseStreams.Add(topLevel);
  });
  // A stream folder is checked for its parent only.
  ChangeStream(brokenFolder, [&](TStreamRecord& s) {
    s.ParentID = 555;
    s.BaseChangeRefNo = 9;
    s.ChildStreams.Add(99);
    s.BaseStreams.Add(98);
  });
  const TStreamRecord mainBefore = ReadStream(main);

  auto checker = MakeChecker();
  checker->Run();
  const std::vector<std::string> lines = Lines(checker->GetReportText());
  ASSERT_GE(lines.size(), 3u);
  const std::string e = "\t[Error]: ";
  const std::vector<std::string> expected = {
      "Checking stream validity...",
      e + "Stream 1 has invalid child stream : 88",
      e + "Stream 1 has invalid base stream : 66",
      e + "Stream " + std::to_string(self) + " has an invalid parent ID " + std::to_string(self),
      e + "Stream " + std::to_string(underStream) + " has an invalid parent ID 1",
      e + "Stream " + std::to_string(orphan) + " has a missing parent stream 777",
      e + "Stream " + std::to_string(noChange) + " has an invalid initial change reference",
      e + "Stream " + std::to_string(brokenFolder) + " has a missing parent stream 555",
      "Checking Issue Files...",
  };
  ASSERT_EQ(main, 1u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 2 + expected.size()),
            expected);
  EXPECT_EQ(checker->ErrorCount, 7);
  EXPECT_EQ(lines.back(), "Tests completed (7 errors)");

  // Every stream but the folders entered the map, as stored.
  for (std::uint32_t id : {main, self, underStream, orphan, topLevel, inFolder, noChange})
    EXPECT_NE(checker->StreamMap.Find(id), nullptr) << id;
  EXPECT_EQ(checker->StreamMap.Find(folder), nullptr);
  EXPECT_EQ(checker->StreamMap.Find(brokenFolder), nullptr);
  EXPECT_EQ(checker->StreamMap.GetCount(), 7);
  // Without repair nothing changed.
  const TStreamRecord mainAfter = ReadStream(main);
  EXPECT_EQ(mainAfter.ChildStreams.GetCount(), mainBefore.ChildStreams.GetCount());
  EXPECT_EQ(ReadStream(orphan).ParentID, 777u);
}

// The initial change is compared with the stream's creation property when it has one, else
// with BaseChangeRefNo; BaseChangeRefNo 0 skips the comparison.
TEST_P(ReposIntegTest, InitialChangeUsesTheCreationProperty) {
  const std::uint32_t main = MainStream();
  const std::uint32_t firstRefNo = ReadStream(main).GetCreateChangeRefNo();
  struct Case {
    std::uint32_t base;
    std::optional<std::uint32_t> created;  // none: no property 3
    bool valid;
  };
  const Case cases[] = {
      {firstRefNo + 4, firstRefNo, true}, {firstRefNo, firstRefNo + 4, false},
      {firstRefNo, std::nullopt, true},   {firstRefNo + 4, std::nullopt, false},
      {0, firstRefNo + 4, true},
  };
  for (const Case& c : cases) {
    ChangeStream(main, [&](TStreamRecord& s) {
      s.BaseChangeRefNo = c.base;
      s.Props.RemoveProperty(TStreamRecord::kPropCreateChangeRefNo);
      if (c.created) s.SetCreateChangeRefNo(*c.created);
    });
    auto checker = MakeChecker();
    checker->Run();
    const std::vector<std::string> lines = Lines(checker->GetReportText());
    const bool reported =
        std::find(lines.begin(), lines.end(),
                  "\t[Error]: Stream 1 has an invalid initial change reference") != lines.end();
    EXPECT_EQ(reported, !c.valid) << c.base;
    EXPECT_EQ(checker->ErrorCount, c.valid ? 0 : 1) << c.base;
  }
}

TEST_P(ReposIntegTest, RepairMendsStreams) {
  const std::uint32_t main = MainStream();
  const std::uint32_t firstRefNo = ReadStream(main).GetCreateChangeRefNo();
  const std::uint32_t child = AddStream("Child", false);
  const std::uint32_t self = AddStream("Self", false);
  const std::uint32_t orphan = AddStream("Orphan", false);
  ChangeStream(self, [&](TStreamRecord& s) { s.ParentID = self; });
  ChangeStream(orphan, [&](TStreamRecord& s) { s.ParentID = 777; });
  // Two invalid children in a row, then a valid one.
  ChangeStream(main, [&](TStreamRecord& s) {
    s.ChildStreams.Add(88);
    s.ChildStreams.Add(89);
    s.ChildStreams.Add(child);
    s.BaseChangeRefNo = firstRefNo;
    s.SetCreateChangeRefNo(firstRefNo + 7);
  });

  auto checker = MakeChecker();
  checker->Repair = true;
  checker->Run();
  const std::vector<std::string> lines = Lines(checker->GetReportText());
  const std::vector<std::string> expected = {
      "Checking stream validity...",
      "Stream 1 has an invalid initial change reference (fixed)",
      "Stream 1 has invalid child stream : 88 (removed) (fixed)",
      "Stream 1 has invalid child stream : 89 (removed) (fixed)",
      "Stream " + std::to_string(self) + " has an invalid parent ID " + std::to_string(self) +
          " (fixed)",
      "Stream " + std::to_string(orphan) + " has a missing parent stream 777 (fixed)",
      "Checking Issue Files...",
  };
  ASSERT_GE(lines.size(), 2 + expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 2 + expected.size()),
            expected);
  EXPECT_EQ(checker->ErrorCount, 0);

  // The repairs were committed.
  const TStreamRecord mended = ReadStream(main);
  ASSERT_EQ(mended.ChildStreams.GetCount(), 1);
  EXPECT_EQ(mended.ChildStreams[0], child);
  EXPECT_EQ(mended.GetCreateChangeRefNo(), firstRefNo);
  EXPECT_EQ(ReadStream(self).ParentID, 0u);
  EXPECT_EQ(ReadStream(orphan).ParentID, 0u);
  // The map holds the streams as mended.
  ASSERT_NE(checker->StreamMap.Find(main), nullptr);
  EXPECT_EQ(checker->StreamMap.Find(main)->ChildStreams.GetCount(), 1);
  // A second check finds nothing.
  auto again = MakeChecker();
  again->Run();
  EXPECT_EQ(again->ErrorCount, 0) << again->GetReportText();
}

// Lines go to standard output in mode 1, nowhere in any other mode; errors count in every mode.
TEST_P(ReposIntegTest, OutputModes) {
  ChangeStream(MainStream(), [&](TStreamRecord& s) { s.ParentID = 777; });
  for (std::int32_t mode : {1, 2}) {
    auto checker = MakeChecker();
    checker->OutputMode = mode;
    ::testing::internal::CaptureStdout();
    checker->Run();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(checker->ErrorCount, 1);
    EXPECT_EQ(checker->GetReportText(), "");
    if (mode == 1) {
      EXPECT_EQ(printed.find("Korvan Repository Checks\n=====", 0), 0u) << printed;
      EXPECT_NE(printed.find("\t[Error]: Stream 1 has a missing parent stream 777\n"),
                std::string::npos)
          << printed;
      EXPECT_TRUE(printed.ends_with("\nTests completed (1 errors)\n")) << printed;
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

// Adds a record to a table of the repository database, creating the table when missing; the
// record's id when the table gives one.
template <typename Table, typename Record>
void AddRecord(VDB::CDatabase& database, Record& record, const char* name = nullptr) {
  VDB::CTransaction transaction(database, VDB::CTransaction::kDefaultTimeoutMs);
  Table table(database);
  ASSERT_TRUE(table.Open(name != nullptr ? name : std::string_view(), &transaction));
  VDB::CIterator records(&table, 0, &transaction);
  records.Add(record);
  records.Close();
  transaction.Commit();
}

// The lines of a report that lie between two headings (both excluded).
std::vector<std::string> Between(const std::vector<std::string>& lines, const std::string& from,
                                 const std::string& to) {
  const auto start = std::find(lines.begin(), lines.end(), from);
  const auto stop = std::find(lines.begin(), lines.end(), to);
  EXPECT_NE(start, lines.end()) << from;
  EXPECT_NE(stop, lines.end()) << to;
  if (start == lines.end() || stop == lines.end() || stop < start) return {};
  return std::vector<std::string>(start + 1, stop);
}

TEST_P(ReposIntegTest, IssueActionsWithMissingMandatoryFields) {
  VDB::TIssueFieldRecord field;
  field.Name = "Severity";
  AddRecord<VDB::CIssueFieldTable>(Database(), field);
  VDB::TIssueActionRecord action;
  action.Name = "Close";
  for (std::uint32_t id : {5u, 6u, field.ID}) action.MandatoryFields.Add(id);
  AddRecord<VDB::CIssueActionTable>(Database(), action);
  ASSERT_NE(field.ID, 5u);
  ASSERT_NE(field.ID, 6u);

  for (const bool repair : {false, true}) {
    auto checker = MakeChecker();
    checker->Repair = repair;
    checker->Run();
    const std::string fixed = repair ? "(fixed)" : "";
    EXPECT_EQ(Between(Lines(checker->GetReportText()), "Checking Issue Actions...",
                      "Checking Issue Files..."),
              (std::vector<std::string>{
                  "\t[Error]: Issue Action(Close) has orphaned mandatory field(5)" + fixed,
                  "\t[Error]: Issue Action(Close) has orphaned mandatory field(6)" + fixed}))
        << repair;
    EXPECT_EQ(checker->ErrorCount, 2);
  }
  // The repair removed both entries and kept the valid one.
  VDB::CIssueActionTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator actions(&table, 0);
  ASSERT_TRUE(actions.GetEqual(action));
  ASSERT_EQ(action.MandatoryFields.GetCount(), 1);
  EXPECT_EQ(action.MandatoryFields[0], field.ID);
  auto again = MakeChecker();
  again->Run();
  EXPECT_EQ(again->ErrorCount, 0);
}

// Attachments of issues and of tasks (project items): one whose owner is gone, one without
// data, one sound; in report mode, then in repair mode. They are walked by owner id.
TEST_P(ReposIntegTest, AttachmentsWithoutOwnerOrData) {
  VDB::TIssueRecord issue;
  issue.Ref = "BUG-1";
  AddRecord<VDB::CIssueTable>(Database(), issue);
  VDB::TStreamDataRecord task;
  task.Name = "Release";
  AddRecord<VDB::CStreamDataTable>(Database(), task);

  struct Attachment {
    const char* table;
    std::uint32_t owner;
    const char* name;
    bool data;
    VDB::TIssueFileRecord record;
  };
  Attachment attachments[] = {
      {"issue_files", 99, "gone.txt", true, {}},
      {"issue_files", issue.ID, "empty.txt", false, {}},
      {"issue_files", issue.ID, "sound.txt", true, {}},
      {"task_files", 98, "gone.txt", true, {}},
      {"task_files", task.ID, "empty.txt", false, {}},
      {"task_files", task.ID, "sound.txt", true, {}},
  };
  for (Attachment& a : attachments) {
    a.record.IssueID = a.owner;
    a.record.Name = a.name;
    AddRecord<VDB::CIssueFileTable>(Database(), a.record, a.table);
    if (!a.data) continue;
    InTransaction([&](VDB::CTransaction& transaction) {
      VDB::CBinaryTable store(Database());
      ASSERT_TRUE(store.Open(a.table == std::string("issue_files") ? "issfiledata" : "taskfiledata",
                             &transaction));
      WriteEntry(store, transaction, a.record.ID, 0, 0, 0x42, "attached");
    });
  }
  const auto id = [&](int i) { return std::to_string(attachments[i].record.ID); };

  for (const bool repair : {false, true}) {
    auto checker = MakeChecker();
    checker->Repair = repair;
    checker->Run();
    const std::vector<std::string> lines = Lines(checker->GetReportText());
    EXPECT_EQ(Between(lines, "Checking Issue Files...", "Checking task files..."),
              (std::vector<std::string>{
                  "\t[Error]: The issue 'BUG-1' file attachment 'empty.txt' data does not exist." +
                      std::string(repair ? " The issue attachment has been deleted." : ""),
                  "\t[Error]: The issue '99' for issue file '" + id(0) + "' does not exist." +
                      (repair ? " (fixed)" : "")}));
    EXPECT_EQ(Between(lines, "Checking task files...", "Checking change items..."),
              (std::vector<std::string>{
                  "\t[Error]: The task 'Release' file attachment 'empty.txt' data does not exist." +
                      std::string(repair ? " The task attachment has been deleted." : ""),
                  "\t[Error]: The task '98' for task file '" + id(3) + "' does not exist." +
                      (repair ? " (fixed)" : "")}));
    EXPECT_EQ(checker->ErrorCount, 4);
  }

  // The repair took the records and the data of the broken attachments and kept the sound ones.
  for (const Attachment& a : attachments) {
    VDB::CIssueFileTable table(Database());
    ASSERT_TRUE(table.Open(a.table));
    VDB::CIterator files(&table, 0);
    VDB::TIssueFileRecord stored;
    stored.ID = a.record.ID;
    const bool sound = std::string(a.name) == "sound.txt";
    EXPECT_EQ(files.GetEqual(stored), sound) << a.table << " " << a.name;
    VDB::CBinaryTable store(Database());
    ASSERT_TRUE(store.Open(a.table == std::string("issue_files") ? "issfiledata" : "taskfiledata"));
    EXPECT_EQ(ReadEntry(store, a.record.ID, 0, 0, 0x42).has_value(), sound)
        << a.table << " " << a.name;
  }
  auto again = MakeChecker();
  again->Run();
  EXPECT_EQ(again->ErrorCount, 0) << again->GetReportText();
}

// The server's file types, then the repository's, which replace a type of the same name.
TEST_P(ReposIntegTest, RepositoryFileTypesOverrideTheServers) {
  VDB::TMIMERecord serverType;
  serverType.Type = "korvan/shared";
  serverType.Description = "server";
  AddRecord<VDB::CMIMETable>(*m_application->GetDatabase(), serverType);
  VDB::TMIMERecord serverOnly;
  serverOnly.Type = "korvan/server-only";
  AddRecord<VDB::CMIMETable>(*m_application->GetDatabase(), serverOnly);
  VDB::TMIMERecord repositoryType;
  repositoryType.Type = "korvan/shared";
  repositoryType.Description = "repository";
  AddRecord<VDB::CMIMETable>(Database(), repositoryType);

  auto checker = MakeChecker();
  checker->Run();
  ASSERT_NE(checker->MIMETypes.Find("korvan/shared"), nullptr);
  EXPECT_EQ(checker->MIMETypes.Find("korvan/shared")->Description, "repository");
  EXPECT_NE(checker->MIMETypes.Find("korvan/server-only"), nullptr);

  CReposIntegTests withoutServer(Database(), nullptr);
  withoutServer.OutputMode = CReposIntegTests::kOutputCollect;
  withoutServer.Run();
  ASSERT_NE(withoutServer.MIMETypes.Find("korvan/shared"), nullptr);
  EXPECT_EQ(withoutServer.MIMETypes.Find("korvan/server-only"), nullptr);
  EXPECT_EQ(withoutServer.ErrorCount, 0);
}

// The hash check is the back end's fragment check: SQLite reports a damaged reference count;
// the native store writes the headings only.
TEST_P(ReposIntegTest, RevisionHashesRunTheFragmentCheck) {
  const bool sqlite = GetParam() == CRepositoryBuilder::EBackEnd::kSQLite;
  if (sqlite) {
    sqlite3* handle = dynamic_cast<VDB::CDatabaseSQLite&>(Database()).GetHandle(nullptr);
    ASSERT_EQ(sqlite3_exec(handle, "UPDATE revision_frags SET refs = refs + 5;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_changes(handle), 1);
  }
  auto checker = MakeChecker();
  checker->CheckRevisionHashes = true;
  checker->Run();
  const std::vector<std::string> lines = Lines(checker->GetReportText());
  const std::vector<std::string> found =
      Between(lines, "Checking revision hashes...", "Checking reverse delta hashes...");
  if (sqlite) {
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].starts_with("\t[Error]: Wrong ref count for hash '")) << found[0];
    EXPECT_TRUE(found[0].ends_with("' (refcount=6, rows=1)")) << found[0];
  } else {
    EXPECT_TRUE(found.empty());
  }
  EXPECT_TRUE(Between(lines, "Checking reverse delta hashes...", "Checking forward delta hashes...")
                  .empty());
  EXPECT_TRUE(
      Between(lines, "Checking forward delta hashes...", "Checking Issue Files...").empty());
  EXPECT_EQ(checker->ErrorCount, sqlite ? 1 : 0);
}

// The built history's one file revision: file f, stream Main, revision 1.
VDB::TFileRevRecord BuiltRevision(VDB::CDatabase& database) {
  VDB::CFileRevTable table(database);
  EXPECT_TRUE(table.Open());
  VDB::CIterator revisions(&table, 0);
  VDB::TFileRevRecord revision;
  EXPECT_TRUE(revisions.GetFirst(revision));
  return revision;
}

std::string ReadStreamText(VFH::CReadStream& stream) {
  std::string bytes;
  char block[512];
  for (std::uint32_t n; (n = stream.Read(block, sizeof block)) > 0;) bytes.append(block, n);
  return bytes;
}

TEST_P(ReposIntegTest, RevisionDataAndChangeItemLookups) {
  auto checker = MakeChecker();
  checker->Run();  // fills StreamMap
  EXPECT_EQ(checker->GetStreamName(MainStream()), "Main");
  EXPECT_EQ(checker->GetStreamName(4242), "<unknown>");

  checker->OpenTables();
  VDB::TFileRevRecord revision = BuiltRevision(Database());
  ASSERT_EQ(revision.Options & 0x02, 0x02u);
  auto text = checker->OpenRevisionData(revision, false, false, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(ReadStreamText(*text), "one\n");
  text.reset();  // a stream goes before the tables close
  EXPECT_EQ(checker->OpenRevisionData(revision, true, false, nullptr), nullptr);
  EXPECT_EQ(checker->OpenRevisionData(revision, true, true, nullptr), nullptr);
  EXPECT_EQ(checker->GetRevisionPath(revision), "\\f");

  // The change item that made the revision is found from the key alone.
  VDB::TFileRevRecord key;
  key.ID = revision.ID;
  key.StreamID = revision.StreamID;
  key.Revision = revision.Revision;
  EXPECT_TRUE(checker->FindChangeItemForRevision(key));
  EXPECT_EQ(key.ChangeRef, revision.ChangeRef);
  EXPECT_EQ(key.ChangeItem, revision.ChangeItem);
  EXPECT_EQ(key.MIMEType, revision.MIMEType);
  // A revision no item made still takes the type of the file's items.
  key.Revision = 7;
  key.ChangeRef = 0;
  key.MIMEType.clear();
  EXPECT_FALSE(checker->FindChangeItemForRevision(key));
  EXPECT_EQ(key.ChangeRef, 0u);
  EXPECT_EQ(key.MIMEType, revision.MIMEType);
  EXPECT_FALSE(revision.MIMEType.empty());
  key.ChangeRef = 99;
  EXPECT_EQ(checker->GetRevisionPath(key), "<unknown>");
  checker->CloseTables(false);
}

TEST_P(ReposIntegTest, RecoverRevisionAsEmpty) {
  auto checker = MakeChecker();
  checker->Repair = true;
  checker->OpenTables();
  VDB::TFileRevRecord revision;
  revision.ID = 4242;  // no change item names the file
  revision.StreamID = MainStream();
  revision.Revision = 3;
  ASSERT_TRUE(checker->RecoverRevisionAsEmpty(revision));
  checker->CloseTables(true);
  // The revision's content is lost: the line counts.
  EXPECT_EQ(checker->GetReportText(),
            "\t[Error]:   Recovered file 4242 stream 1 revision 3 to an empty revision\r\n");
  EXPECT_EQ(checker->ErrorCount, 1);

  VDB::CFileRevTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator revisions(&table, 0);
  VDB::TFileRevRecord stored;
  stored.ID = 4242;
  stored.StreamID = 1;
  stored.Revision = 3;
  ASSERT_TRUE(revisions.GetEqual(stored));
  EXPECT_EQ(stored.Options, 0x02u);
  EXPECT_EQ(stored.MIMEType, "text/generic");
  EXPECT_EQ(VCM::ToHexString(stored.RevHash.data(), stored.RevHash.size()),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(stored.ChangeRef, 0u);
  VDB::CBinaryTable store(Database());
  ASSERT_TRUE(store.Open("revision"));
  EXPECT_EQ(ReadEntry(store, 4242, 1, 3, 0x42), std::optional<std::string>(""));
}

// A folder whose stream has revisions 1 to 5 lacks one: the nearest newer revision is copied,
// the nearest older one when there is no newer; once, also when the folder lists the stream
// twice.
TEST_P(ReposIntegTest, RecoverMissingFolderRevision) {
  struct Case {
    std::uint32_t missing;
    std::uint32_t source;
    int entries;  // how often the folder lists the stream
  };
  for (const Case c : {Case{3, 4, 1}, Case{5, 4, 1}, Case{3, 4, 2}}) {
    VDB::TFolderRecord folder;
    for (int i = 0; i < c.entries; ++i) {
      folder.Streams.Add(1);
      folder.HeadRevisions.Add(5);
    }
    AddRecord<VDB::CFolderTable>(Database(), folder);
    for (std::uint32_t n = 1; n <= 5; ++n) {
      if (n == c.missing) continue;
      VDB::TFolderRevRecord revision;
      revision.ID = folder.ID;
      revision.Stream = 1;
      revision.Revision = n;
      revision.ChangeRef = 10 * n;
      revision.Props.SetUInt32(9, n);  // marks whose lists a copy carries
      AddRecord<VDB::CFolderRevTable>(Database(), revision);
    }
    auto checker = MakeChecker();
    checker->Repair = true;
    checker->OpenTables();
    VDB::TFolderRevRecord missing;
    missing.ID = folder.ID;
    missing.Stream = 1;
    missing.Revision = c.missing;
    ASSERT_TRUE(checker->RecoverMissingFolderRevision(folder, missing));
    checker->CloseTables(true);
    EXPECT_EQ(checker->GetReportText(), "  Recovered missing folder " + std::to_string(folder.ID) +
                                            " stream 1 revision " + std::to_string(c.missing) +
                                            " from revision " + std::to_string(c.source) +
                                            " (potential missing files)\r\n");

    VDB::CFolderRevTable table(Database());
    ASSERT_TRUE(table.Open());
    VDB::CIterator revisions(&table, 0);
    VDB::TFolderRevRecord stored;
    stored.ID = folder.ID;
    stored.Stream = 1;
    stored.Revision = c.missing;
    ASSERT_TRUE(revisions.GetEqual(stored));
    EXPECT_EQ(stored.ChangeRef, 0u);
    std::uint32_t marker = 0;
    EXPECT_TRUE(stored.Props.GetUInt32(9, marker));
    EXPECT_EQ(marker, c.source);
  }
  // A stream the folder is not in, or a folder without other revisions: nothing to copy.
  VDB::TFolderRecord lonely;
  lonely.Streams.Add(1);
  lonely.HeadRevisions.Add(2);
  AddRecord<VDB::CFolderTable>(Database(), lonely);
  auto checker = MakeChecker();
  checker->Repair = true;
  checker->OpenTables();
  for (std::uint32_t stream : {1u, 2u}) {
    VDB::TFolderRevRecord missing;
    missing.ID = lonely.ID;
    missing.Stream = stream;
    missing.Revision = 1;
    EXPECT_FALSE(checker->RecoverMissingFolderRevision(lonely, missing));
  }
  checker->CloseTables(false);
  EXPECT_EQ(checker->GetReportText(), "");
}

// A small folder tree beside the built one, walked from its top folder T:
//   T rev 1: subfolder A, deleted subfolder B, file X, deleted file Y
//   A rev 1: subfolder C          B rev 1: subfolder C, file Z
//   C revs 1..2, revision 2 missing
// and an orphaned folder O and an orphaned file W that nothing lists.
class ReposIntegOrphanTest : public ReposIntegTest {
 protected:
  std::uint32_t AddFile() {
    VDB::TFileRecord file;
    file.Streams.Add(1);
    file.HeadRevisions.Add(1);
    AddRecord<VDB::CFileTable>(Database(), file);
    VDB::TFileRevRecord revision;
    revision.ID = file.ID;
    revision.StreamID = 1;
    revision.Revision = 1;
    AddRecord<VDB::CFileRevTable>(Database(), revision);
    return file.ID;
  }
  std::uint32_t AddFolder(std::uint32_t head) {
    VDB::TFolderRecord folder;
    folder.Streams.Add(1);
    folder.HeadRevisions.Add(head);
    AddRecord<VDB::CFolderTable>(Database(), folder);
    return folder.ID;
  }
  void AddFolderRevision(std::uint32_t id, std::uint32_t revision,
                         const std::function<void(VDB::TFolderRevRecord&)>& fill) {
    VDB::TFolderRevRecord record;
    record.ID = id;
    record.Stream = 1;
    record.Revision = revision;
    fill(record);
    AddRecord<VDB::CFolderRevTable>(Database(), record);
  }
  void SetUp() override {
    ReposIntegTest::SetUp();
    X = AddFile(), Y = AddFile(), Z = AddFile(), W = AddFile();
    T = AddFolder(1), A = AddFolder(1), B = AddFolder(1), C = AddFolder(2), O = AddFolder(1);
    AddFolderRevision(T, 1, [&](VDB::TFolderRevRecord& r) {
      r.SubFolders.Add("a", A);
      r.DeletedSubFolders.Add("b", B);
      r.Files.Add("x", X);
      r.DeletedFiles.Add("y", Y);
    });
    AddFolderRevision(A, 1, [&](VDB::TFolderRevRecord& r) { r.SubFolders.Add("c", C); });
    AddFolderRevision(B, 1, [&](VDB::TFolderRevRecord& r) {
      r.SubFolders.Add("c", C);
      r.Files.Add("z", Z);
    });
    AddFolderRevision(C, 1, [](VDB::TFolderRevRecord&) {});
    AddFolderRevision(O, 1, [](VDB::TFolderRevRecord&) {});
  }
  // The three phases over the tree's records, then the orphan steps; the report lines after
  // the stream check's.
  std::vector<std::string> Check(CReposIntegTests& checker) {
    checker.OpenTables();
    checker.TestStreams();
    const std::size_t skip = Lines(checker.GetReportText()).size();
    VDB::CFileTable files(Database());
    VDB::CFolderTable folders(Database());
    EXPECT_TRUE(files.Open());
    EXPECT_TRUE(folders.Open());
    VDB::CIterator fileIterator(&files, 0);
    VDB::CIterator folderIterator(&folders, 0);
    for (std::uint32_t id : {X, Y, Z, W}) {
      VDB::TFileRecord file;
      file.ID = id;
      EXPECT_TRUE(fileIterator.GetEqual(file));
      EXPECT_TRUE(checker.CheckFileStreams(file));
    }
    for (std::uint32_t id : {T, A, B, C, O}) {
      VDB::TFolderRecord folder;
      folder.ID = id;
      EXPECT_TRUE(folderIterator.GetEqual(folder));
      if (checker.CheckFolderStreams(folder)) checker.FolderSet.SetAt(id, true);
    }
    VDB::TFolderRecord top;
    top.ID = T;
    EXPECT_TRUE(folderIterator.GetEqual(top));
    fileIterator.Close();
    folderIterator.Close();
    checker.MarkReferenced(top);
    checker.TestOrphanedFiles();
    checker.TestOrphanedFolders();
    checker.CloseTables(true);
    const std::vector<std::string> lines = Lines(checker.GetReportText());
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end());
  }
  std::string Id(std::uint32_t id) const { return std::to_string(id); }
  bool HasFile(std::uint32_t id) {
    VDB::CFileTable table(Database());
    EXPECT_TRUE(table.Open());
    VDB::CIterator files(&table, 0);
    VDB::TFileRecord file;
    file.ID = id;
    return files.GetEqual(file);
  }
  bool HasFolder(std::uint32_t id) {
    VDB::CFolderTable table(Database());
    EXPECT_TRUE(table.Open());
    VDB::CIterator folders(&table, 0);
    VDB::TFolderRecord folder;
    folder.ID = id;
    return folders.GetEqual(folder);
  }

  std::uint32_t X = 0, Y = 0, Z = 0, W = 0, T = 0, A = 0, B = 0, C = 0, O = 0;
};

TEST_P(ReposIntegOrphanTest, ReportsWhatNoFolderRevisionLists) {
  // Report only, also with DeleteOrphans on when Repair is off.
  for (const bool deleteOrphans : {false, true}) {
    auto checker = MakeChecker();
    checker->DeleteOrphans = deleteOrphans;
    EXPECT_EQ(Check(*checker),
              (std::vector<std::string>{
                  // C, listed by A and by B, is walked once. The text's own newline
                  // comes before the line end: the report shows an empty line after it.
                  "\t[Error]: Folder " + Id(C) + ", stream 1, revision 2 cannot be found\n",
                  "Checking orphaned files...",
                  "\t[Error]: File " + Id(W) + " appears to be orphaned",
                  "Checking orphaned folders...",
                  "\t[Error]: Folder " + Id(O) + " appears to be orphaned",
              }));
    EXPECT_EQ(checker->ErrorCount, 3);
  }
  EXPECT_TRUE(HasFile(W));
  EXPECT_TRUE(HasFolder(O));
}

// Repair with DeleteOrphans deletes the orphaned folder; the orphaned file has a stream and a
// revision, which are history: it is kept (no change item says where to list it again).
TEST_P(ReposIntegOrphanTest, RepairDeletesOrphans) {
  auto checker = MakeChecker();
  checker->Repair = true;
  checker->DeleteOrphans = true;
  EXPECT_EQ(Check(*checker),
            (std::vector<std::string>{
                "  Recovered missing folder " + Id(C) +
                    " stream 1 revision 2 from revision 1 (potential missing files)",
                "Checking orphaned files...",
                "\t[Error]: File " + Id(W) + " appears to be orphaned",
                "Checking orphaned folders...",
                "\t[Error]: Folder " + Id(O) + " appears to be orphaned (fixed)",
            }));
  EXPECT_FALSE(HasFolder(O));
  for (std::uint32_t id : {X, Y, Z, W}) EXPECT_TRUE(HasFile(id)) << id;
  for (std::uint32_t id : {T, A, B, C}) EXPECT_TRUE(HasFolder(id)) << id;
  VDB::CFileRevTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator revisions(&table, 0);
  VDB::TFileRevRecord revision;
  revision.ID = W;
  revision.StreamID = 1;
  revision.Revision = 1;
  EXPECT_TRUE(revisions.GetEqual(revision));
}

// A checker whose file walk a test positions.
class CFileChecker : public CReposIntegTests {
 public:
  using CReposIntegTests::CReposIntegTests;
  VDB::CIterator& Files() { return FileIterator(); }
  VDB::CIterator& Folders() { return FolderIterator(); }
  VDB::CIterator& Revisions() { return FileRevisionIterator(); }
};

// Stream information of file records: none, counts that differ, unknown streams; repair
// removes every unknown one, also two in a row.
TEST_P(ReposIntegTest, FileStreamInformation) {
  auto checker = MakeChecker();
  checker->OpenTables();
  checker->TestStreams();
  struct Case {
    std::vector<std::uint32_t> streams;
    std::vector<std::uint32_t> heads;
    bool repair;
    bool result;
    std::vector<std::string> lines;
    std::vector<std::uint32_t> left;
  };
  const std::vector<Case> cases = {
      {{}, {}, false, false, {"\t[Error]: File 900 has no stream information (orphaned file)"}, {}},
      {{1, 1},
       {1},
       false,
       false,
       {"\t[Error]: File 900 stream count does not match revision count"},
       {1, 1}},
      {{1, 77, 78},
       {1, 2, 3},
       false,
       true,
       {"\t[Error]: File 900 has an invalid stream (77)",
        "\t[Error]: File 900 has an invalid stream (78)"},
       {1, 77, 78}},
  };
  for (const Case& c : cases) {
    VDB::TFileRecord file;
    file.ID = 900;
    for (std::uint32_t s : c.streams) file.Streams.Add(s);
    for (std::uint32_t h : c.heads) file.HeadRevisions.Add(h);
    const std::size_t before = Lines(checker->GetReportText()).size();
    EXPECT_EQ(checker->CheckFileStreams(file), c.result);
    const std::vector<std::string> lines = Lines(checker->GetReportText());
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        c.lines);
    EXPECT_NE(checker->FileSet.Find(900), nullptr);
  }
  checker->CloseTables(false);

  // Repair: a stored file with two unknown streams in a row between known ones.
  const std::uint32_t other = AddStream("Other", false);
  VDB::TFileRecord file;
  for (std::uint32_t s : {1u, 77u, 78u, other}) file.Streams.Add(s);
  for (std::uint32_t h : {1u, 2u, 3u, 4u}) file.HeadRevisions.Add(h);
  AddRecord<VDB::CFileTable>(Database(), file);
  CFileChecker repairing(Database(), m_application->GetDatabase());
  repairing.OutputMode = CReposIntegTests::kOutputCollect;
  repairing.Repair = true;
  repairing.OpenTables();
  repairing.TestStreams();
  VDB::TFileRecord stored;
  stored.ID = file.ID;
  ASSERT_TRUE(repairing.Files().GetEqual(stored, true));
  EXPECT_TRUE(repairing.CheckFileStreams(stored));
  repairing.CloseTables(true);
  const std::vector<std::string> lines = Lines(repairing.GetReportText());
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 1, lines.end()),
      (std::vector<std::string>{
          "\t[Error]: File " + std::to_string(file.ID) + " has an invalid stream (77) (fixed)",
          "\t[Error]: File " + std::to_string(file.ID) + " has an invalid stream (78) (fixed)"}));
  VDB::CFileTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator files(&table, 0);
  ASSERT_TRUE(files.GetEqual(stored));
  EXPECT_EQ(stored.Streams.GetCount(), 2);
  EXPECT_EQ(stored.Streams[1], other);
  ASSERT_EQ(stored.HeadRevisions.GetCount(), 2);
  EXPECT_EQ(stored.HeadRevisions[1], 4u);
}

// Stream information of folder records. In repair mode an unknown stream is removed; a folder
// left without streams is deleted only with DeleteOrphans, and otherwise kept as stored.
TEST_P(ReposIntegTest, FolderStreamInformation) {
  const std::uint32_t other = AddStream("Other", false);
  struct Case {
    std::vector<std::uint32_t> streams;
    std::vector<std::uint32_t> heads;
    bool repair;
    bool deleteOrphans;
    bool result;
    std::vector<std::string> lines;  // %d: the folder id
    int storedStreams;               // -1: the record is gone
  };
  const std::vector<Case> cases = {
      {{},
       {},
       false,
       false,
       false,
       {"\t[Error]: Folder %d has no stream information (orphaned file)"},
       0},
      {{},
       {},
       true,
       true,
       false,
       {"\t[Error]: Folder %d has no stream information (orphaned file) (fixed)"},
       -1},
      {{1},
       {1, 2},
       true,
       true,
       false,
       {"\t[Error]: Folder %d stream count does not match revision count"},
       1},
      {{77, 1}, {1, 2}, false, false, true, {"\t[Error]: Folder %d has an invalid stream (77)"}, 2},
      {{77, 78, 1},
       {1, 2, 3},
       true,
       false,
       true,
       {"\t[Error]: Folder %d has an invalid stream (77) (fixed)",
        "\t[Error]: Folder %d has an invalid stream (78) (fixed)"},
       1},
      {{77},
       {1},
       true,
       false,
       false,
       {"\t[Error]: Folder %d has an invalid stream (77) (fixed)",
        "\t[Error]: Folder %d has an has no stream information and is orphaned (fixed)"},
       1},
      {{77},
       {1},
       true,
       true,
       false,
       {"\t[Error]: Folder %d has an invalid stream (77) (fixed)",
        "Folder %d has an has no stream information and is orphaned (fixed)"},
       -1},
  };
  for (const Case& c : cases) {
    VDB::TFolderRecord folder;
    for (std::uint32_t s : c.streams) folder.Streams.Add(s == 1 ? other : s);
    for (std::uint32_t h : c.heads) folder.HeadRevisions.Add(h);
    AddRecord<VDB::CFolderTable>(Database(), folder);
    CFileChecker checker(Database(), m_application->GetDatabase());
    checker.OutputMode = CReposIntegTests::kOutputCollect;
    checker.Repair = c.repair;
    checker.DeleteOrphans = c.deleteOrphans;
    checker.OpenTables();
    checker.TestStreams();
    VDB::TFolderRecord stored;
    stored.ID = folder.ID;
    ASSERT_TRUE(checker.Folders().GetEqual(stored, c.repair));
    EXPECT_EQ(checker.CheckFolderStreams(stored), c.result);
    checker.CloseTables(true);
    const std::vector<std::string> lines = Lines(checker.GetReportText());
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) {
      std::string text;
      expected.push_back(VCM::Printf(text, line.c_str(), static_cast<int>(folder.ID)));
    }
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);

    VDB::CFolderTable table(Database());
    ASSERT_TRUE(table.Open());
    VDB::CIterator folders(&table, 0);
    const bool kept = folders.GetEqual(stored);
    EXPECT_EQ(kept ? stored.Streams.GetCount() : -1, c.storedStreams);
  }
}

// ---- rebuilding and recovering revisions ----------------------------------------------------

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Revision histories written record by record into the built repository: streams Main (1) and
// Child (2, based on Main), and a file per case.
class ReposIntegRevisionTest : public ReposIntegTest {
 protected:
  static constexpr std::uint32_t kFull = 0x02, kReverse = 0x04, kForward = 0x08, kCopy = 0x10;

  void SetUp() override {
    ReposIntegTest::SetUp();
    ASSERT_EQ(MainStream(), 1u);
    CRevisionChainBuilder build(Repository());
    ASSERT_EQ(build.AddStream("Child", {1}).ID, 2u);
    build.Commit();
  }

  // A revision record with `content`'s hash, and `data` stored as the options say: a full
  // text, a reverse delta or a forward delta; nothing for the other options. Without
  // `record` only the data is stored.
  void Put(CRevisionChainBuilder& build, std::uint32_t file, std::uint32_t stream,
           std::uint32_t revision, std::uint32_t options, const Bytes& content, const Bytes& data,
           bool record = true, const std::string& type = "text/plain") {
    VDB::TFileRevRecord r;
    r.ID = file;
    r.StreamID = stream;
    r.Revision = revision;
    r.Options = options;
    r.RevHash = Sha1(content);
    r.MIMEType = type;
    if (record) VDB::CIterator(Repository().GetFileRevTable(), 0, &build.Transaction()).Add(r);
    if ((options & (kFull | kReverse | kForward)) == 0) return;
    auto out = Repository().CreateRevisionWriteStream(
        &build.Transaction(), r, (options & kFull) == 0, (options & kForward) != 0);
    ASSERT_NE(out, nullptr);
    out->Write(data.data(), static_cast<std::uint32_t>(data.size()));
    out->Close();
  }
  // A copy in stream 1 of revision `base` of `source` in stream 1, with `content`'s hash.
  void PutCopy(CRevisionChainBuilder& build, std::uint32_t file, std::uint32_t revision,
               const Bytes& content, std::uint32_t source, std::uint32_t base) {
    VDB::TFileRevRecord r;
    r.ID = file, r.StreamID = 1, r.Revision = revision, r.Options = kCopy;
    r.RevHash = Sha1(content);
    VCM::TIntegration entry;
    entry.Stream = 1, entry.File = source, entry.BaseRevision = base;
    r.Integrations.Add(entry);
    VDB::CIterator(Repository().GetFileRevTable(), 0, &build.Transaction()).Add(r);
  }
  // A checker with its tables open and its maps filled, as the file checks find them.
  std::unique_ptr<CFileChecker> OpenChecker(bool repair = false) {
    auto checker = std::make_unique<CFileChecker>(Database(), m_application->GetDatabase());
    checker->OutputMode = CReposIntegTests::kOutputCollect;
    checker->Repair = repair;
    checker->OpenTables();
    checker->TestStreams();
    checker->LoadMIMEConfig();
    return checker;
  }
  VDB::TFileRecord ReadFile(std::uint32_t id) {
    VDB::CFileTable table(Database());
    EXPECT_TRUE(table.Open());
    VDB::CIterator files(&table, 0);
    VDB::TFileRecord file;
    file.ID = id;
    EXPECT_TRUE(files.GetEqual(file));
    return file;
  }
  // The content GenerateRevision gives, or none; the lines it wrote after the stream check's.
  std::optional<std::string> Generate(CFileChecker& checker, std::uint32_t file,
                                      std::uint32_t stream, std::uint32_t revision,
                                      bool forward = false, bool keepStoredForm = true) {
    const TStreamRecord streamRecord = checker.GetStream(stream);
    const VDB::TFileRecord fileRecord = ReadFile(file);
    auto content = forward
                       ? checker.GenerateFromForwardDeltas(fileRecord, streamRecord, revision,
                                                           checker.Revisions(), nullptr)
                       : checker.GenerateRevision(fileRecord, streamRecord, revision,
                                                  checker.Revisions(), nullptr, keepStoredForm, 0);
    if (content == nullptr) return std::nullopt;
    // Converted text is read as UTF-8, as the stored text is.
    if (!keepStoredForm) content->SetEncodings(0, 0);
    return ReadStreamText(*content);
  }
  static std::vector<std::string> LinesAfterStreams(const CReposIntegTests& checker) {
    const std::vector<std::string> lines = Lines(checker.GetReportText());
    return std::vector<std::string>(lines.begin() + 1, lines.end());
  }
};

const Bytes kT1 = AsBytes("one\n"), kT2 = AsBytes("one\ntwo\n"), kT3 = AsBytes("one\ntwo\nthree\n"),
            kT4 = AsBytes("zero\none\ntwo\nthree\n");

// Content rebuilt from full texts, reverse deltas and copies of every kind, and the cases that
// give none without a line.
TEST_P(ReposIntegRevisionTest, GenerateRevisionRebuildsContent) {
  CRevisionChainBuilder build(Repository());
  VDB::TMIMERecord headOnly;
  headOnly.Type = "korvan/head-only";
  headOnly.Flags = "bH";
  VDB::CIterator(Repository().GetMIMETable(), 0, &build.Transaction()).Add(headOnly);
  // a: 4 full, 3..1 reverse deltas.
  const std::uint32_t a = build.AddFile({{1, 4}}).ID;
  Put(build, a, 1, 4, kFull, kT4, kT4);
  Put(build, a, 1, 3, kReverse, kT3, MakeDelta(kT4, kT3));
  Put(build, a, 1, 2, kReverse, kT2, MakeDelta(kT3, kT2));
  Put(build, a, 1, 1, kReverse, kT1, MakeDelta(kT2, kT1));
  // b: copies of the revision below, of an integrated revision of a, of the revision that
  // property 2 names in stream 2; its revision in stream 2 is a full text.
  const std::uint32_t b = build.AddFile({{1, 5}, {2, 1}}).ID;
  Put(build, b, 1, 5, kFull, AsBytes("five\n"), AsBytes("five\n"));
  Put(build, b, 1, 1, kFull, AsBytes("base\n"), AsBytes("base\n"));
  Put(build, b, 1, 2, kCopy, AsBytes("base\n"), {});
  Put(build, b, 2, 1, kFull, AsBytes("child\n"), AsBytes("child\n"));
  PutCopy(build, b, 3, kT2, a, 2);
  {
    VDB::TFileRevRecord r;
    r.ID = b, r.StreamID = 1, r.Revision = 4, r.Options = kCopy;
    r.Props.SetUInt32(2, 1);
    VDB::CIterator(Repository().GetFileRevTable(), 0, &build.Transaction()).Add(r);
  }
  // c: a copy that names itself.
  const std::uint32_t c = build.AddFile({{1, 1}}).ID;
  PutCopy(build, c, 1, {}, c, 1);
  // d: revision 1 has no data bits. e: a head-only type. g: a base whose stored hash is wrong,
  // while its content is what the delta of revision 1 was made from, which revision 1's own
  // hash confirms. h: a base whose content is damaged: the delta makes a text of it that
  // revision 1's hash refutes.
  const std::uint32_t d = build.AddFile({{1, 2}}).ID;
  Put(build, d, 1, 2, kFull, kT2, kT2);
  Put(build, d, 1, 1, 0, kT1, {});
  const std::uint32_t e = build.AddFile({{1, 3}}).ID;
  for (std::uint32_t r = 1; r <= 2; ++r) Put(build, e, 1, r, 0, {}, {}, true, headOnly.Type);
  Put(build, e, 1, 3, kFull, AsBytes("head\n"), AsBytes("head\n"), true, headOnly.Type);
  const std::uint32_t g = build.AddFile({{1, 2}}).ID;
  Put(build, g, 1, 2, kFull, AsBytes("not the text\n"), kT2);
  Put(build, g, 1, 1, kReverse, kT1, MakeDelta(kT2, kT1));
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + " of a longer text\n";
  const Bytes longer = AsBytes(lines + "last\n"), shorter = AsBytes(lines);
  std::string damaged = lines + "last\n";
  for (char& byte : damaged)
    if (byte == 'o') byte = '0';
  const std::uint32_t h = build.AddFile({{1, 2}}).ID;
  Put(build, h, 1, 2, kFull, longer, AsBytes(damaged));
  Put(build, h, 1, 1, kReverse, shorter, MakeDelta(longer, shorter));
  // k: a reverse delta below a copy.
  const std::uint32_t k = build.AddFile({{1, 2}}).ID;
  PutCopy(build, k, 2, kT4, a, 4);
  Put(build, k, 1, 1, kReverse, kT1, MakeDelta(kT4, kT1));
  // m: texts with CR LF line ends, the newest a copy of n's full text.
  const Bytes crlf = AsBytes("one\r\ntwo\r\n"), older = AsBytes("one\r\n");
  const std::uint32_t n = build.AddFile({{1, 1}}).ID;
  Put(build, n, 1, 1, kFull, crlf, crlf);
  const std::uint32_t m = build.AddFile({{1, 2}}).ID;
  PutCopy(build, m, 2, crlf, n, 1);
  Put(build, m, 1, 1, kReverse, older, MakeDelta(crlf, older));
  build.Commit();

  struct Case {
    std::uint32_t file, stream, revision;
    std::optional<std::string> content;
  };
  const auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  const Case cases[] =
      {
          {a, 1, 1, text(kT1)},    {a, 1, 2, text(kT2)},    {a, 1, 3, text(kT3)},
          {a, 1, 4, text(kT4)},    {a, 1, 5, std::nullopt}, {a, 1, 0, std::nullopt},
          {a, 2, 2, text(kT2)},  // the head of stream 2 lies in its base stream
          {b, 1, 2, "base\n"},     {b, 1, 3, text(kT2)},    {b, 1, 4, "child\n"},
          {b, 2, 1, "child\n"},    {c, 1, 1, std::nullopt}, {d, 1, 1, std::nullopt},
          {e, 1, 1, "head\n"},     {e, 2, 2, "head\n"},     {g, 1, 1, text(kT1)},
          {h, 1, 1, std::nullopt}, {k, 1, 1, text(kT1)},
      };
  auto checker = OpenChecker();
  for (const Case& t : cases)
    EXPECT_EQ(Generate(*checker, t.file, t.stream, t.revision), t.content)
        << t.file << "/" << t.stream << "/" << t.revision;
  // Converted text: line ends become LF. The deltas apply to the stored bytes, also where the
  // base is a copy.
  EXPECT_EQ(Generate(*checker, m, 1, 1), "one\r\n");
  EXPECT_EQ(Generate(*checker, n, 1, 1, false, false), "one\ntwo\n");
  EXPECT_EQ(Generate(*checker, m, 1, 2, false, false), "one\ntwo\n");
  EXPECT_EQ(Generate(*checker, m, 1, 1, false, false), "one\n");
  checker->CloseTables(false);
  EXPECT_TRUE(LinesAfterStreams(*checker).empty()) << checker->GetReportText();
}

// A chain of copies deeper than the limit ends with one line; none of it is read.
TEST_P(ReposIntegRevisionTest, EndlessCopyChainIsReportedOnce) {
  constexpr std::uint32_t kRevisions = 950;
  CRevisionChainBuilder build(Repository());
  const std::uint32_t file = build.AddFile({{1, kRevisions}}).ID;
  for (std::uint32_t r = 1; r <= kRevisions; ++r) Put(build, file, 1, r, kCopy, {}, {});
  build.Commit();
  auto checker = OpenChecker();
  EXPECT_EQ(Generate(*checker, file, 1, kRevisions), std::nullopt);
  checker->CloseTables(false);
  // Depth 901 is reached 901 copies below the head.
  EXPECT_EQ(LinesAfterStreams(*checker),
            std::vector<std::string>{"\t[Error]: Infinite recursion for file revision data (file=" +
                                     std::to_string(file) + ", stream=1, rev=49)"});
  EXPECT_EQ(checker->ErrorCount, 1);
}

TEST_P(ReposIntegRevisionTest, GenerateFromForwardDeltas) {
  CRevisionChainBuilder build(Repository());
  const std::uint32_t f = build.AddFile({{1, 3}}).ID;
  Put(build, f, 1, 1, kFull, kT1, kT1);
  Put(build, f, 1, 2, kForward, kT2, MakeDelta(kT1, kT2));
  Put(build, f, 1, 3, kForward, kT3, MakeDelta(kT2, kT3));
  // h: its base is a copy of a's revision 1; revision 3 lacks a forward delta.
  const std::uint32_t h = build.AddFile({{1, 3}}).ID;
  PutCopy(build, h, 1, kT1, f, 1);
  Put(build, h, 1, 2, kForward, kT2, MakeDelta(kT1, kT2));
  Put(build, h, 1, 3, kReverse, kT3, MakeDelta(kT2, kT3));
  build.Commit();
  const auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  auto checker = OpenChecker();
  EXPECT_EQ(Generate(*checker, f, 1, 3, true), text(kT3));
  EXPECT_EQ(Generate(*checker, f, 1, 2, true), text(kT2));
  EXPECT_EQ(Generate(*checker, f, 1, 1, true), std::nullopt);  // no base below it
  EXPECT_EQ(Generate(*checker, h, 1, 2, true), text(kT2));
  EXPECT_EQ(Generate(*checker, h, 1, 3, true), std::nullopt);
  checker->CloseTables(false);
  EXPECT_TRUE(LinesAfterStreams(*checker).empty()) << checker->GetReportText();
}

// Damaged deltas: random bytes and mutations of a sound delta.
std::vector<Bytes> DamagedDeltas(const Bytes& sound) {
  std::vector<Bytes> damaged;
  for (std::size_t length : {std::size_t{0}, std::size_t{4}, sound.size() / 2, sound.size() - 1})
    damaged.emplace_back(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(length));
  // (Byte 5, the window size, may change without harm: the text decodes all the same.)
  for (std::size_t at : {std::size_t{0}, std::size_t{4}, sound.size() / 2, sound.size() - 1}) {
    damaged.push_back(sound);
    damaged.back()[at] ^= 0x5A;
  }
  damaged.push_back(sound);
  damaged.back().push_back(0);
  std::mt19937 random(20240101);
  for (int i = 0; i < 24; ++i) {
    Bytes bytes(1 + random() % 300);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    // Half of them start like a delta, so that the decoder walks into the blocks.
    if (i % 2 == 0) bytes.insert(bytes.begin(), sound.begin(), sound.begin() + 6);
    damaged.push_back(bytes);
  }
  return damaged;
}

// The decoder answers with a code for each damaged delta, and a chain that holds one gives
// none and recovers nothing.
TEST_P(ReposIntegRevisionTest, DamagedDeltasGiveNoContent) {
  const Bytes sound = MakeDelta(kT2, kT1);
  const std::vector<Bytes> damaged = DamagedDeltas(sound);
  VCM::CByteBuffer reference;
  reference.SetData(kT2.data(), static_cast<std::uint32_t>(kT2.size()));
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    VCM::CByteBuffer delta;
    delta.SetData(damaged[i].data(), static_cast<std::uint32_t>(damaged[i].size()));
    Platform::CHeapBuffer result;
    EXPECT_NE(VDB::SafeDeltaDecode(reference, delta, result), 0) << i;
  }
  VCM::CByteBuffer delta;
  delta.SetData(sound.data(), static_cast<std::uint32_t>(sound.size()));
  Platform::CHeapBuffer result;
  ASSERT_EQ(VDB::SafeDeltaDecode(reference, delta, result), 0);
  EXPECT_EQ(Bytes(result.GetData(), result.GetData() + result.GetLength()), kT1);

  // Stored: as a reverse delta, as a forward delta, and as the data of a missing record.
  CRevisionChainBuilder build(Repository());
  std::vector<std::uint32_t> files;
  for (std::size_t i : {std::size_t{2}, std::size_t{5}, damaged.size() - 1}) {
    const std::uint32_t file = build.AddFile({{1, 3}}).ID;
    Put(build, file, 1, 2, kFull, kT2, kT2);
    Put(build, file, 1, 1, kReverse, kT1, damaged[i], i != 2);
    Put(build, file, 1, 3, kForward, kT3, damaged[i]);
    files.push_back(file);
  }
  build.Commit();
  auto checker = OpenChecker(true);
  for (std::uint32_t file : files) {
    if (file != files[0]) {
      EXPECT_EQ(Generate(*checker, file, 1, 1), std::nullopt) << file;
    }
    EXPECT_EQ(Generate(*checker, file, 1, 3, true), std::nullopt) << file;
  }
  VDB::TFileRevRecord missing;
  missing.ID = files[0], missing.StreamID = 1, missing.Revision = 1;
  EXPECT_FALSE(checker->RecoverRevisionFromData(ReadFile(files[0]), missing));
  checker->CloseTables(true);
  EXPECT_TRUE(LinesAfterStreams(*checker).empty()) << checker->GetReportText();
}

// A file type whose texts must be UTF-8.
VDB::TMIMERecord Utf8Type(CRevisionChainBuilder& build, VSM::CRepository& repository) {
  VDB::TMIMERecord type;
  type.Type = "korvan/utf8";
  type.Flags = "u";
  VDB::CIterator(repository.GetMIMETable(), 0, &build.Transaction()).Add(type);
  return type;
}

// Every damaged delta, stored as a reverse and as a forward delta, gives its line and result 2.
TEST_P(ReposIntegRevisionTest, DamagedDeltasAreReportedAsInvalid) {
  const std::vector<Bytes> damaged = DamagedDeltas(MakeDelta(kT2, kT1));
  CRevisionChainBuilder build(Repository());
  std::vector<std::uint32_t> files;
  for (const Bytes& delta : damaged) {
    const std::uint32_t file = build.AddFile({{1, 3}}).ID;
    Put(build, file, 1, 1, kReverse, kT1, delta);
    Put(build, file, 1, 2, kFull, kT2, kT2);
    Put(build, file, 1, 3, kForward, kT3, delta);
    files.push_back(file);
  }
  build.Commit();
  auto checker = OpenChecker();
  std::vector<std::string> expected;
  for (std::uint32_t file : files) {
    const VDB::TFileRecord record = ReadFile(file);
    VDB::TFileRevRecord revision;
    revision.ID = file, revision.StreamID = 1;
    for (std::uint32_t r : {1u, 3u}) {
      revision.Revision = r;
      ASSERT_TRUE(checker->Revisions().GetEqual(revision));
      EXPECT_EQ(r == 1 ? checker->TestReverseDelta(record, revision)
                       : checker->TestForwardDelta(record, revision),
                2)
          << file << "/" << r;
    }
    const std::string id = std::to_string(file);
    expected.push_back("\t[Error]: Invalid reverse delta: file " + id +
                       " (<unknown>), stream 1 (Main), revision 1");
    expected.push_back("\t[Error]: Invalid forward delta (-4), file " + id +
                       " (<unknown>), stream 1 (Main), revision 3");
  }
  checker->CloseTables(false);
  EXPECT_EQ(LinesAfterStreams(*checker), expected);
  EXPECT_EQ(checker->ErrorCount, static_cast<int>(expected.size()));
}

// The data tests on sound and damaged revisions: the lines each gives and its result.
TEST_P(ReposIntegRevisionTest, RevisionDataTests) {
  constexpr std::size_t kLimit = 1048576;
  Bytes latin1 = AsBytes("caf\xE9\n");
  Bytes cut = AsBytes("caf\xC3");  // ends inside a two-byte sequence
  Bytes large(kLimit + 1, 'a');
  large.back() = 0xE9;
  Bytes atLimit(kLimit, 'a');
  atLimit.back() = 0xE9;
  CRevisionChainBuilder build(Repository());
  const std::string utf8 = Utf8Type(build, Repository()).Type;
  struct Case {
    std::uint32_t options;
    Bytes content, stored, previous;  // previous: the full text of revisions 1 and 3
    bool zeroHash;
    std::string type;
    int result;
    std::string line;  // after "\t[Error]: ", before ", file %d (<unknown>), stream 1 (Main),
                       // revision 2"; empty: none
  };
  const Case cases[] = {
      {kFull, kT2, kT2, {}, false, utf8, 0, ""},
      {kFull, kT2, kT3, {}, false, utf8, 0, "Incorrect hash"},
      {kFull, kT2, kT3, {}, true, utf8, 0, ""},  // an all-zero hash is never wrong
      {kFull, latin1, latin1, {}, false, utf8, 0, "Invalid UTF-8 data"},
      {kFull, cut, cut, {}, false, utf8, 0, "Invalid UTF-8 data"},
      {kFull,
       AsBytes(std::string("a\0b", 3)),
       AsBytes(std::string("a\0b", 3)),
       {},
       false,
       utf8,
       0,
       "Invalid UTF-8 data"},
      {kFull, latin1, latin1, {}, false, "text/plain", 0, ""},  // detected, not tested
      {kFull, atLimit, atLimit, {}, false, utf8, 0, "Invalid UTF-8 data"},
      {kFull, large, large, {}, false, utf8, 0, ""},  // hashed only
      {kFull, kT2, kT2, {}, false, "korvan/none", 0, "Unknown file type (korvan/none)"},
      {kReverse, kT1, MakeDelta(kT2, kT1), kT2, false, utf8, 0, ""},
      // A delta that applies makes the text it was made for (it carries a checksum of it):
      // with no other content, what contradicts that text is the stored hash.
      {kReverse, kT1, MakeDelta(kT2, kT3), kT2, false, utf8, 0, "Incorrect hash"},
      {kReverse, latin1, MakeDelta(kT2, latin1), kT2, false, utf8, 0, "Invalid UTF-8 data"},
      {kForward, kT2, MakeDelta(kT1, kT2), kT1, false, utf8, 0, ""},
      {kForward, kT2, MakeDelta(kT1, kT3), kT1, false, utf8, 0, "Incorrect hash"},
      {kForward, kT2, MakeDelta(kT1, kT2), {}, false, utf8, 0, ""},  // empty reference
  };
  std::vector<std::uint32_t> files;
  for (const Case& c : cases) {
    // Reverse deltas turn revision 3 into revision 2; forward deltas revision 1.
    const std::uint32_t file = build.AddFile({{1, 3}}).ID;
    Put(build, file, 1, 1, kFull, c.previous, c.previous);
    Put(build, file, 1, 3, kFull, c.previous, c.previous);
    Put(build, file, 1, 2, c.options, c.zeroHash ? Bytes{} : c.content, c.stored, true, c.type);
    if (c.zeroHash) {
      VDB::TFileRevRecord r;
      r.ID = file, r.StreamID = 1, r.Revision = 2;
      VDB::CIterator revisions(Repository().GetFileRevTable(), 0, &build.Transaction());
      ASSERT_TRUE(revisions.GetEqual(r, true));
      r.RevHash = {};
      revisions.Update(r);
    }
    files.push_back(file);
  }
  build.Commit();
  auto checker = OpenChecker();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const VDB::TFileRecord record = ReadFile(files[i]);
    VDB::TFileRevRecord revision;
    revision.ID = files[i], revision.StreamID = 1, revision.Revision = 2;
    ASSERT_TRUE(checker->Revisions().GetEqual(revision));
    const std::size_t before = checker->GetReportText().size();
    const int result = c.options == kFull      ? checker->TestFullText(record, revision)
                       : c.options == kReverse ? checker->TestReverseDelta(record, revision)
                                               : checker->TestForwardDelta(record, revision);
    EXPECT_EQ(result, c.result) << i;
    const std::string written = checker->GetReportText().substr(before);
    const std::string separator = !c.line.empty() && c.line.back() == ':' ? " file " : ", file ";
    EXPECT_EQ(written, c.line.empty()
                           ? ""
                           : "\t[Error]: " + c.line + separator + std::to_string(files[i]) +
                                 " (<unknown>), stream 1 (Main), revision 2\r\n")
        << i;
  }
  checker->CloseTables(false);
}

// The file step walks each file's revisions from the head down: a missing record is reported
// once and the older ones are still checked; the lines name the revision's path and stream.
TEST_P(ReposIntegRevisionTest, FileStepWalksEveryRevision) {
  const VDB::TFileRevRecord built = BuiltRevision(Database());
  CRevisionChainBuilder build(Repository());
  {
    VDB::CIterator revisions(Repository().GetFileRevTable(), 0, &build.Transaction());
    VDB::TFileRevRecord r = built;
    ASSERT_TRUE(revisions.GetEqual(r, true));
    r.RevHash = Sha1(AsBytes("not one\n"));
    revisions.Update(r);
  }
  const std::uint32_t file = build.AddFile({{1, 3}}).ID;
  Put(build, file, 1, 3, kFull, kT3, kT3);
  Put(build, file, 1, 1, 0, kT1, {});
  build.Commit();
  auto checker = OpenChecker();
  checker->TestFiles();
  checker->CloseTables(false);
  const std::string id = std::to_string(file);
  EXPECT_EQ(LinesAfterStreams(*checker),
            (std::vector<std::string>{
                "Checking files...",
                "\t[Error]: Incorrect hash, file " + std::to_string(built.ID) +
                    " (\\f), stream 1 (Main), revision 1",
                "\t[Error]: Unknown change id (0) for file " + id + " stream 1 revision 3",
                "\t[Error]: Missing revision rec, file " + id +
                    " (<unknown>), stream 1 (Main), revision 2",
                "\t[Error]: No revision data accessible, file " + id +
                    " (<unknown>), stream 1 (Main), revision 1",
                "\t[Error]: Unknown change id (0) for file " + id + " stream 1 revision 1",
            }));
  EXPECT_EQ(checker->ErrorCount, 5);
}

// The change reference of each revision: in report mode each damage gives its line; in repair
// mode revision 1 is pointed at its stream's creation change and a later revision whose item
// cannot be found again likewise, with an info line.
TEST_P(ReposIntegRevisionTest, ChangeReferences) {
  const VDB::TFileRevRecord built = BuiltRevision(Database());
  CRevisionChainBuilder build(Repository());
  VDB::TChangeRecord other;
  other.StreamID = 2;
  other.RefNo = 900;
  VDB::CIterator(Repository().GetChangeTable(), 0, &build.Transaction()).Add(other);
  struct Case {
    std::uint32_t revision, changeRef, changeItem;
    std::string report;  // the error line's text before and after the file id, %d: the file id
    std::string repair;  // the same in repair mode ("" none; "\t" prefix for an error line)
  };
  const Case cases[] = {
      {2, 900, 0, "Change for file %d stream 1 rev 2 is for stream 2",
       "  Reset change details to stream creation for file %d stream 1 revision 2"},
      {1, 900, 0, "Change for file %d stream 1 rev 1 is for stream 2", ""},
      {2, built.ChangeRef, built.ChangeItem,
       "Change for file %d stream 1 rev 2 indicates file id " + std::to_string(built.ID) +
           " and rev 1",
       "\t[Error]: Change for file %d stream 1 rev 2 indicates file id " +
           std::to_string(built.ID) + " and rev 1"},
      {2, built.ChangeRef, 77, "Unable to find change item for file %d stream 1 rev 2",
       "  Reset change details to stream creation for file %d stream 1 revision 2"},
      {1, built.ChangeRef, 77, "Unable to find change item for file %d stream 1 rev 1",
       "  Set file %d stream 1 rev 1 from workspace to stream creation change"},
      {2, 555, 0, "Unknown change id (555) for file %d stream 1 revision 2",
       "\t[Error]: Unknown change id (555) for file %d stream 1 revision 2"},
      {1, 555, 0, "Unknown change id (555) for file %d stream 1 revision 1",
       "  Set file %d stream 1 rev 1 from workspace to stream creation change"},
      {1, built.ChangeRef, 0, "", ""},
  };
  std::vector<std::uint32_t> files;
  for (const Case& c : cases) {
    const std::uint32_t file = build.AddFile({{1, c.revision}}).ID;
    VDB::CIterator revisions(Repository().GetFileRevTable(), 0, &build.Transaction());
    for (std::uint32_t r = 1; r <= c.revision; ++r) {
      VDB::TFileRevRecord record;
      record.ID = file, record.StreamID = 1, record.Revision = r, record.Options = 0;
      record.MIMEType = "korvan/head-only";
      record.ChangeRef = r == c.revision ? c.changeRef : built.ChangeRef;
      record.ChangeItem = r == c.revision ? c.changeItem : 0;
      revisions.Add(record);
    }
    files.push_back(file);
  }
  VDB::TMIMERecord headOnly;
  headOnly.Type = "korvan/head-only";
  headOnly.Flags = "bH";
  VDB::CIterator(Repository().GetMIMETable(), 0, &build.Transaction()).Add(headOnly);
  build.Commit();
  const auto expand = [](std::string text, std::uint32_t file) {
    const std::size_t at = text.find("%d");
    return at == std::string::npos ? text : text.replace(at, 2, std::to_string(file));
  };

  for (const bool repair : {false, true}) {
    auto checker = OpenChecker(repair);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const std::string line = repair ? cases[i].repair : cases[i].report;
      if (!line.empty())
        expected.push_back(repair ? expand(line, files[i])
                                  : "\t[Error]: " + expand(line, files[i]));
      EXPECT_TRUE(checker->TestFileStream(ReadFile(files[i]), 1));
    }
    checker->CloseTables(true);
    EXPECT_EQ(LinesAfterStreams(*checker), expected) << repair;
  }
  // The repaired revisions name the creation change of their stream, with no item.
  const std::uint32_t creation = ReadStream(1).GetCreateChangeRefNo();
  VDB::CFileRevTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator revisions(&table, 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    VDB::TFileRevRecord stored;
    stored.ID = files[i], stored.StreamID = 1, stored.Revision = cases[i].revision;
    ASSERT_TRUE(revisions.GetEqual(stored));
    const bool reset = !cases[i].report.empty() && cases[i].repair.rfind("\t", 0) != 0;
    EXPECT_EQ(stored.ChangeRef, reset ? creation : cases[i].changeRef) << i;
    EXPECT_EQ(stored.ChangeItem, reset ? 0u : cases[i].changeItem) << i;
  }
}

// Repair of revision data: wrong hashes are replaced when FixHashes is on, and a full text that
// cannot be read is stored again from the forward deltas.
TEST_P(ReposIntegRevisionTest, RepairOfRevisionData) {
  CRevisionChainBuilder build(Repository());
  const std::string utf8 = Utf8Type(build, Repository()).Type;
  const std::uint32_t full = build.AddFile({{1, 2}}).ID;
  Put(build, full, 1, 2, kFull, kT3, kT2, true, utf8);  // the hash of another text
  const std::uint32_t reverse = build.AddFile({{1, 3}}).ID;
  Put(build, reverse, 1, 3, kFull, kT3, kT3, true, utf8);
  Put(build, reverse, 1, 2, kReverse, kT4, MakeDelta(kT3, kT2), true, utf8);
  const std::uint32_t lost = build.AddFile({{1, 2}}).ID;
  Put(build, lost, 1, 1, kFull, kT1, kT1, true, utf8);
  Put(build, lost, 1, 2, kForward, kT2, MakeDelta(kT1, kT2), true, utf8);
  {
    VDB::CIterator revisions(Repository().GetFileRevTable(), 0, &build.Transaction());
    VDB::TFileRevRecord r;
    r.ID = lost, r.StreamID = 1, r.Revision = 2;
    ASSERT_TRUE(revisions.GetEqual(r, true));
    r.Options = kFull | kForward;  // its full text is not there
    revisions.Update(r);
  }
  build.Commit();

  auto checker = OpenChecker(true);
  checker->FixHashes = true;
  for (const std::uint32_t file : {full, reverse, lost}) {
    const VDB::TFileRecord record = ReadFile(file);
    VDB::TFileRevRecord revision;
    revision.ID = file, revision.StreamID = 1, revision.Revision = 2;
    ASSERT_TRUE(checker->Revisions().GetEqual(revision));
    EXPECT_EQ(file == reverse ? checker->TestReverseDelta(record, revision)
                              : checker->TestFullText(record, revision),
              0)
        << file;
  }
  checker->CloseTables(true);
  EXPECT_EQ(
      LinesAfterStreams(*checker),
      (std::vector<std::string>{
          "  Corrected hash of file " + std::to_string(full) + " stream 1 revision 2",
          "  Corrected hash of file " + std::to_string(reverse) + " stream 1 revision 2",
          "  Recovered file " + std::to_string(lost) + " stream 1 revision 2 using forward deltas",
      }));
  EXPECT_EQ(checker->ErrorCount, 0);

  VDB::CFileRevTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator revisions(&table, 0);
  for (const std::uint32_t file : {full, reverse}) {
    VDB::TFileRevRecord stored;
    stored.ID = file, stored.StreamID = 1, stored.Revision = 2;
    ASSERT_TRUE(revisions.GetEqual(stored));
    EXPECT_EQ(stored.RevHash, Sha1(kT2)) << file;
  }
  VDB::CBinaryTable store(Database());
  ASSERT_TRUE(store.Open("revision"));
  EXPECT_EQ(ReadEntry(store, lost, 1, 2, 0x42), std::string(kT2.begin(), kT2.end()));
}

// A file whose head for a stream lies in its base stream is checked there; one that no stream
// on the path holds is not checked. Through the whole run, a file that no folder lists is left
// to the orphan step, and the built file, which its root folder lists, is not.
TEST_P(ReposIntegRevisionTest, FileStreamsAndTheWholeRun) {
  CRevisionChainBuilder build(Repository());
  const std::uint32_t file = build.AddFile({{1, 2}}).ID;
  Put(build, file, 1, 2, kFull, kT2, kT2);
  const std::uint32_t child = build.AddFile({{2, 1}}).ID;
  Put(build, child, 2, 1, kFull, kT1, kT1);
  build.Commit();
  auto checker = OpenChecker();
  EXPECT_TRUE(checker->TestFileStream(ReadFile(file), 2));
  EXPECT_FALSE(checker->TestFileStream(ReadFile(child), 1));
  checker->CloseTables(false);
  const std::string id = std::to_string(file);
  EXPECT_EQ(LinesAfterStreams(*checker),
            (std::vector<std::string>{
                "\t[Error]: Unknown change id (0) for file " + id + " stream 1 revision 2",
                "\t[Error]: Missing revision rec, file " + id +
                    " (<unknown>), stream 1 (Main), revision 1",
            }));

  auto run = MakeChecker();
  run->Run();
  const std::vector<std::string> lines = Lines(run->GetReportText());
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("\t[Error]: File " + id + " appears to be orphaned"));
  EXPECT_TRUE(has("\t[Error]: File " + std::to_string(child) + " appears to be orphaned"));
  EXPECT_FALSE(has("\t[Error]: File " + std::to_string(BuiltRevision(Database()).ID) +
                   " appears to be orphaned"));
}

// A missing record comes back from its stored full text, or from its reverse delta when that
// turns the next revision into a text; without either it stays missing. The hash is the one of
// the content, the delta's too; a delta revision gets the layout the store gives new texts.
TEST_P(ReposIntegRevisionTest, RecoverRevisionFromData) {
  CRevisionChainBuilder build(Repository());
  const std::uint32_t file = build.AddFile({{1, 4}}).ID;
  Put(build, file, 1, 4, kFull, kT4, kT4);
  Put(build, file, 1, 3, kReverse, kT3, MakeDelta(kT4, kT3), false);
  Put(build, file, 1, 2, kFull, kT2, kT2, false);
  build.Commit();

  struct Case {
    std::uint32_t revision;
    bool recovered;
    std::uint32_t options;
    VCM::CSHA1Hash::Digest hash;
  };
  const std::uint32_t layout = GetParam() == CRepositoryBuilder::EBackEnd::kSQLite ? 0x100 : 0;
  const Case cases[] = {
      {3, true, kReverse | layout, Sha1(kT3)}, {2, true, kFull, Sha1(kT2)}, {1, false, 0, {}}};
  auto checker = OpenChecker(true);
  const VDB::TFileRecord record = ReadFile(file);
  for (const Case& c : cases) {
    VDB::TFileRevRecord revision;
    revision.ID = file, revision.StreamID = 1, revision.Revision = c.revision;
    EXPECT_EQ(checker->RecoverRevisionFromData(record, revision), c.recovered) << c.revision;
  }
  // The recovered delta revision reads as its text.
  EXPECT_EQ(Generate(*checker, file, 1, 3), std::string(kT3.begin(), kT3.end()));
  checker->CloseTables(true);
  EXPECT_TRUE(LinesAfterStreams(*checker).empty()) << checker->GetReportText();

  VDB::CFileRevTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator revisions(&table, 0);
  for (const Case& c : cases) {
    VDB::TFileRevRecord stored;
    stored.ID = file, stored.StreamID = 1, stored.Revision = c.revision;
    ASSERT_EQ(revisions.GetEqual(stored), c.recovered) << c.revision;
    if (!c.recovered) continue;
    EXPECT_EQ(stored.Options, c.options);
    EXPECT_EQ(stored.RevHash, c.hash);
    EXPECT_EQ(stored.MIMEType, "text/generic");
    EXPECT_EQ(stored.ChangeRef, 0u);
  }
  VDB::CBinaryTable store(Database());
  ASSERT_TRUE(store.Open("revision"));
  EXPECT_EQ(ReadEntry(store, file, 1, 3, 0x42), std::nullopt);  // nothing stored by the probe
}

// A missing record whose change item names an integration is re-created as a copy of the
// revision of the same number in the integrated stream.
TEST_P(ReposIntegRevisionTest, RecoverRevisionAsCopy) {
  CRevisionChainBuilder build(Repository());
  const std::uint32_t file = build.AddFile({{1, 3}, {2, 3}}).ID;
  for (std::uint32_t r = 1; r <= 3; ++r) Put(build, file, 1, r, 0, AsBytes(std::to_string(r)), {});
  VDB::TChangeRecord change;
  change.StreamID = 2;
  change.RefNo = 900;
  VDB::CIterator(Repository().GetChangeTable(), 0, &build.Transaction()).Add(change);
  VDB::CIterator items(Repository().GetChangeItemTable(), 0, &build.Transaction());
  for (std::uint32_t revision : {2u, 3u}) {
    VDB::TChangeItemRecord item;
    item.ChangeID = change.ID;
    item.Item = revision;
    item.Type = 1;
    item.FileID = file;
    item.Props.SetUInt32(2, revision);
    item.MIMEType = "text/plain";
    VCM::TIntegration entry;
    entry.Stream = 1, entry.File = file, entry.BaseRevision = revision == 2 ? 3 : 0;
    item.PartialIntegs.Add(entry);
    items.Add(item);
  }
  items.Close();
  build.Commit();

  auto checker = OpenChecker(true);
  const VDB::TFileRecord record = ReadFile(file);
  VDB::TFileRevRecord copy;
  copy.ID = file, copy.StreamID = 2, copy.Revision = 2;
  EXPECT_TRUE(checker->RecoverRevisionAsCopy(record, copy));
  VDB::TFileRevRecord withoutBase;
  withoutBase.ID = file, withoutBase.StreamID = 2, withoutBase.Revision = 3;
  EXPECT_FALSE(checker->RecoverRevisionAsCopy(record, withoutBase));
  checker->CloseTables(true);

  VDB::CFileRevTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator revisions(&table, 0);
  VDB::TFileRevRecord stored;
  stored.ID = file, stored.StreamID = 2, stored.Revision = 2;
  ASSERT_TRUE(revisions.GetEqual(stored));
  EXPECT_EQ(stored.Options, kCopy);
  EXPECT_EQ(stored.RevHash, Sha1(AsBytes("2")));
  EXPECT_EQ(stored.ChangeRef, 900u);
  EXPECT_EQ(stored.ChangeItem, 2u);
  EXPECT_EQ(stored.MIMEType, "text/plain");
  ASSERT_EQ(stored.Integrations.GetCount(), 1);
  EXPECT_EQ(stored.Integrations[0].BaseRevision, 3u);
  stored.Revision = 3;
  EXPECT_FALSE(revisions.GetEqual(stored));
}

// ---- repairs of revision data ---------------------------------------------------------------

// A writer that fails part-way, as a full disk does: it stores half of the first bytes it is
// given, or removes the stored data, and then throws.
class CFailingWriter : public VDB::CBinWritePeer {
 public:
  explicit CFailingWriter(VDB::CBinWritePeer* inner) : m_inner(inner) {}
  void Write(const void* data, std::uint32_t length) override {
    if (length > 1) m_inner->Write(data, length / 2);
    throw VDB::EDatabaseError(static_cast<const VDB::CTable*>(nullptr), "disk full");
  }
  void Finish() override { m_inner->Finish(); }
  bool Exists() override { return m_inner->Exists(); }
  void DeleteRevision() override {
    m_inner->DeleteRevision();
    throw VDB::EDatabaseError(static_cast<const VDB::CTable*>(nullptr), "disk full");
  }
  void DeleteAllRevisions() override { m_inner->DeleteAllRevisions(); }

 private:
  std::unique_ptr<VDB::CBinWritePeer> m_inner;
};

// A checker whose writer of revision data number `failAt` (counted from 1) fails; a rewrite
// makes one writer for the new data, then one that removes the old.
class CFailingWriterChecker : public CFileChecker {
 public:
  CFailingWriterChecker(VDB::CDatabase& repository, VDB::CDatabase* server, int failAt)
      : CFileChecker(repository, server), m_failAt(failAt) {}

 protected:
  VDB::CBinWritePeer* CreateRepairWriter(VDB::CBinaryTable& store,
                                         const VDB::TFileRevRecord& revision) override {
    VDB::CBinWritePeer* writer = CReposIntegTests::CreateRepairWriter(store, revision);
    return ++m_made == m_failAt ? new CFailingWriter(writer) : writer;
  }

 private:
  int m_failAt;
  int m_made = 0;
};

constexpr VFH::StreamFlags kRawDelta = 0xC0;

// The text a stored delta makes of `reference`; none when there is no delta or it is damaged.
std::optional<Bytes> ApplyDelta(const std::optional<std::string>& delta, const Bytes& reference) {
  if (!delta) return std::nullopt;
  std::uint8_t* text = nullptr;
  std::size_t length = 0;
  if (Platform::zd_uncompress1(reference.data(), reference.size(), &text, &length,
                               reinterpret_cast<const std::uint8_t*>(delta->data()),
                               delta->size()) != Platform::kDeltaOk)
    return std::nullopt;
  Bytes bytes(text, text + length);
  Platform::zd_free(text);
  return bytes;
}

// Sets the options of a revision record of the file in stream 1, after its data were stored.
void SetOptions(CRevisionChainBuilder& build, VSM::CRepository& repository, std::uint32_t file,
                std::uint32_t revision, std::uint32_t options) {
  VDB::CIterator revisions(repository.GetFileRevTable(), 0, &build.Transaction());
  VDB::TFileRevRecord r;
  r.ID = file, r.StreamID = 1, r.Revision = revision;
  ASSERT_TRUE(revisions.GetEqual(r, true));
  r.Options = options;
  revisions.Update(r);
}

// Points every revision record of the file in stream 1 at the built change, with no item, so
// that the change checks have nothing to say.
void UseBuiltChange(CRevisionChainBuilder& build, VSM::CRepository& repository, std::uint32_t file,
                    std::uint32_t changeRef) {
  VDB::CIterator revisions(repository.GetFileRevTable(), 0, &build.Transaction());
  VDB::TFileRevRecord r;
  for (r.ID = file, r.StreamID = 1, r.Revision = 1; revisions.GetEqual(r, true); ++r.Revision) {
    r.ChangeRef = changeRef;
    r.ChangeItem = 0;
    revisions.Update(r);
  }
}

// In repair mode a delta that does not rebuild its revision is made again from the
// neighbour's content, when the revision has content of its own to make it from.
TEST_P(ReposIntegRevisionTest, RepairRebuildsDeltas) {
  const Bytes damaged = {0x28, 0xB5, 0x2F, 0x01, 0x02};
  CRevisionChainBuilder build(Repository());
  const std::string utf8 = Utf8Type(build, Repository()).Type;
  struct Case {
    bool forward;
    std::uint32_t options;  // of the revision tested: 1 (reverse) or 2 (forward)
    Bytes stored;           // its delta
    int result;
    std::string line;  // %d: the file id
    bool rebuilt;      // the stored delta now rebuilds the revision
  };
  const std::string five = " (<unknown>), stream 1 (Main), revision ";
  const Case cases[] = {
      {false, kFull | kReverse, damaged, 0, "Invalid reverse delta: file %d" + five + "1 (fixed)",
       true},
      {false, kFull | kReverse, MakeDelta(kT2, kT3), 0,
       "Reverse delta doesn't match revision: file %d" + five + "1 (fixed)", true},
      {false, kReverse, damaged, 2,
       "\t[Error]: Unable to generate rev delta target: file %d" + five + "1", false},
      // Without content of its own the revision is what its delta makes: only its hash is
      // wrong.
      {false, kReverse, MakeDelta(kT2, kT3), 0, "\t[Error]: Incorrect hash, file %d" + five + "1",
       false},
      {true, kFull | kForward, MakeDelta(kT1, kT3), 0,
       "Forward delta doesn't match revision, file %d" + five + "2 (fixed)", true},
      {true, kForward, MakeDelta(kT1, kT3), 0, "\t[Error]: Incorrect hash, file %d" + five + "2",
       false},
  };
  std::vector<std::uint32_t> files;
  for (const Case& c : cases) {
    const std::uint32_t file = build.AddFile({{1, 2}}).ID;
    const std::uint32_t tested = c.forward ? 2 : 1;
    Put(build, file, 1, c.forward ? 1 : 2, kFull, c.forward ? kT1 : kT2, c.forward ? kT1 : kT2,
        true, utf8);
    const Bytes& text = c.forward ? kT2 : kT1;
    if ((c.options & kFull) != 0) Put(build, file, 1, tested, kFull, text, text, true, utf8);
    Put(build, file, 1, tested, c.forward ? kForward : kReverse, text, c.stored,
        (c.options & kFull) == 0, utf8);
    if ((c.options & kFull) != 0) SetOptions(build, Repository(), file, tested, c.options);
    files.push_back(file);
  }
  build.Commit();

  auto checker = OpenChecker(true);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    VDB::TFileRevRecord revision;
    revision.ID = files[i], revision.StreamID = 1, revision.Revision = c.forward ? 2 : 1;
    ASSERT_TRUE(checker->Revisions().GetEqual(revision));
    const std::size_t before = checker->GetReportText().size();
    const VDB::TFileRecord record = ReadFile(files[i]);
    EXPECT_EQ(c.forward ? checker->TestForwardDelta(record, revision)
                        : checker->TestReverseDelta(record, revision),
              c.result)
        << i;
    std::string line;
    EXPECT_EQ(checker->GetReportText().substr(before),
              VCM::Printf(line, c.line.c_str(), static_cast<int>(files[i])) + "\r\n")
        << i;
  }
  checker->CloseTables(true);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    VDB::CBinaryTable store(Database());
    ASSERT_TRUE(store.Open(c.forward ? "fwddelta" : "revdelta"));
    const std::optional<std::string> delta =
        ReadEntry(store, files[i], 1, c.forward ? 2 : 1, kRawDelta);
    if (c.rebuilt) {
      EXPECT_EQ(ApplyDelta(delta, c.forward ? kT1 : kT2), c.forward ? kT2 : kT1) << i;
    } else {
      EXPECT_EQ(delta, std::string(c.stored.begin(), c.stored.end())) << i;
    }
  }
}

// An empty revision in place of revision 5: revisions 3 and 4, rebuilt from it through reverse
// deltas, and 6, rebuilt through a forward delta, become empty; revision 2 keeps its content
// with a reverse delta from the empty revision 3, and revision 1 its own from 2.
TEST_P(ReposIntegRevisionTest, RecoverToEmptyMendsTheNeighbours) {
  const std::vector<Bytes> texts = {kT1, kT2, kT3, kT4, AsBytes("five\n"), AsBytes("six\n")};
  CRevisionChainBuilder build(Repository());
  const std::uint32_t file = build.AddFile({{1, 6}}).ID;
  Put(build, file, 1, 1, kReverse, texts[0], MakeDelta(texts[1], texts[0]));
  Put(build, file, 1, 2, kFull, texts[1], texts[1]);
  Put(build, file, 1, 2, kReverse, texts[1], MakeDelta(texts[2], texts[1]), false);
  Put(build, file, 1, 3, kReverse, texts[2], MakeDelta(texts[3], texts[2]));
  Put(build, file, 1, 4, kReverse, texts[3], MakeDelta(texts[4], texts[3]));
  Put(build, file, 1, 5, kFull, texts[4], texts[4]);
  Put(build, file, 1, 6, kForward, texts[5], MakeDelta(texts[4], texts[5]));
  SetOptions(build, Repository(), file, 2, kFull | kReverse);
  // A full text stored uncompressed: the empty one takes the form its new options read.
  const std::uint32_t plain = build.AddFile({{1, 1}}).ID;
  Put(build, plain, 1, 1, kFull | CRevisionChainBuilder::kUncompressed, kT1, kT1);
  build.Commit();

  auto checker = OpenChecker(true);
  VDB::TFileRevRecord revision;
  for (const auto& [id, number] : {std::pair{file, 5u}, std::pair{plain, 1u}}) {
    revision.ID = id, revision.StreamID = 1, revision.Revision = number;
    ASSERT_TRUE(checker->Revisions().GetEqual(revision));
    EXPECT_TRUE(checker->RecoverToEmpty(ReadFile(id), revision));
  }
  revision.ID = file, revision.Revision = 9;
  EXPECT_FALSE(checker->RecoverToEmpty(ReadFile(file), revision));
  checker->CloseTables(true);
  const std::string id = std::to_string(file);
  EXPECT_EQ(
      LinesAfterStreams(*checker),
      (std::vector<std::string>{
          "  Recovered file " + id + " stream 1 revision 5 to an empty revision",
          // Each neighbour emptied with it counts as an error.
          "\t[Error]: Emptied with damaged revision 5, file " + id +
              " (<unknown>), stream 1 (Main), revision 4",
          "\t[Error]: Emptied with damaged revision 5, file " + id +
              " (<unknown>), stream 1 (Main), revision 3",
          "\t[Error]: Emptied with damaged revision 5, file " + id +
              " (<unknown>), stream 1 (Main), revision 6",
          "  Recovered file " + std::to_string(plain) + " stream 1 revision 1 to an empty revision",
          "\t[Error]: Failed to create empty revison. Unable to read revision record file " + id +
              " (<unknown>), stream 1 (Main), revision 9"}));

  auto reader = OpenChecker();
  const std::string empty;
  EXPECT_EQ(Generate(*reader, file, 1, 1), std::string(kT1.begin(), kT1.end()));
  EXPECT_EQ(Generate(*reader, file, 1, 2), std::string(kT2.begin(), kT2.end()));
  for (std::uint32_t r : {3u, 4u, 5u}) EXPECT_EQ(Generate(*reader, file, 1, r), empty) << r;
  EXPECT_EQ(Generate(*reader, plain, 1, 1), empty);
  EXPECT_EQ(Generate(*reader, file, 1, 6, true), empty);
  reader->CloseTables(false);
  VDB::CBinaryTable store(Database());
  ASSERT_TRUE(store.Open("revdelta"));
  EXPECT_EQ(ApplyDelta(ReadEntry(store, file, 1, 2, kRawDelta), {}), kT2);
  VDB::CFileRevTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator revisions(&table, 0);
  const std::uint32_t options[] = {kReverse, kFull | kReverse, kReverse, kReverse, kFull, kForward};
  for (std::uint32_t r = 1; r <= 6; ++r) {
    VDB::TFileRevRecord stored;
    stored.ID = file, stored.StreamID = 1, stored.Revision = r;
    ASSERT_TRUE(revisions.GetEqual(stored));
    EXPECT_EQ(stored.Options, options[r - 1]) << r;
    EXPECT_EQ(stored.RevHash, r <= 2 ? Sha1(texts[r - 1]) : Sha1({})) << r;
  }
}

// The file step in repair mode with damaged revisions recovered: a revision with no content
// but through a broken delta becomes empty; one with a sound full text whose record names a
// delta that is not stored gets its options from what is stored. RemoveDeltas also serves a
// revision without deltas, and reports a missing one.
TEST_P(ReposIntegRevisionTest, DamagedRevisionsAreEmptiedOrLoseTheirDeltas) {
  const std::uint32_t change = BuiltRevision(Database()).ChangeRef;
  CRevisionChainBuilder build(Repository());
  const std::string utf8 = Utf8Type(build, Repository()).Type;
  const std::uint32_t broken = build.AddFile({{1, 2}}).ID;
  Put(build, broken, 1, 1, kReverse, kT1, {0x28, 0xB5, 0x2F, 0x01}, true, utf8);
  Put(build, broken, 1, 2, kFull, kT2, kT2, true, utf8);
  const std::uint32_t lost = build.AddFile({{1, 2}}).ID;
  Put(build, lost, 1, 1, kFull, kT1, kT1, true, utf8);
  Put(build, lost, 1, 2, kFull, kT2, kT2, true, utf8);
  SetOptions(build, Repository(), lost, 1, kFull | kReverse);  // its reverse delta is missing
  UseBuiltChange(build, Repository(), broken, change);
  UseBuiltChange(build, Repository(), lost, change);
  build.Commit();

  auto checker = OpenChecker(true);
  checker->RecoverDamagedRevisions = true;
  for (std::uint32_t file : {broken, lost}) EXPECT_TRUE(checker->TestFileStream(ReadFile(file), 1));
  VDB::TFileRevRecord plain;
  plain.ID = lost, plain.StreamID = 1, plain.Revision = 2;
  EXPECT_TRUE(checker->RemoveDeltas(plain));
  plain.Revision = 7;
  EXPECT_FALSE(checker->RemoveDeltas(plain));
  checker->CloseTables(true);
  const std::string five = " (<unknown>), stream 1 (Main), revision 1";
  const std::string b = std::to_string(broken), l = std::to_string(lost);
  EXPECT_EQ(LinesAfterStreams(*checker),
            (std::vector<std::string>{
                "\t[Error]: Unable to generate rev delta target: file " + b + five,
                "  Recovered file " + b + " stream 1 revision 1 to an empty revision",
                "\t[Error]: Missing reverse delta data: file " + l + five,
                "  Restored the options of file " + l + " stream 1 revision 1 from its stored data",
                "  Removed corrupt revision deltas for file " + l + " stream 1 revision 2",
                "\t[Error]: Failed to delete revision deltas. Unable to read revision record "
                "file " +
                    l + " (<unknown>), stream 1 (Main), revision 7",
            }));

  // A second check finds both files in order.
  auto again = OpenChecker();
  for (std::uint32_t file : {broken, lost}) EXPECT_TRUE(again->TestFileStream(ReadFile(file), 1));
  again->CloseTables(false);
  EXPECT_TRUE(LinesAfterStreams(*again).empty()) << again->GetReportText();
}

// A reverse delta at the head revision means a newer revision exists: the check reports the head
// as too low, and in repair mode raises it by one.
TEST_P(ReposIntegRevisionTest, AReverseDeltaAtTheHeadRaisesTheHead) {
  CRevisionChainBuilder build(Repository());
  const std::uint32_t file = build.AddFile({{1, 1}}).ID;
  Put(build, file, 1, 1, kFull, kT1, kT1);
  Put(build, file, 1, 1, kReverse, kT1, MakeDelta(kT2, kT1), false);
  SetOptions(build, Repository(), file, 1, kFull | kReverse);
  build.Commit();
  const std::string id = std::to_string(file);
  for (const bool repair : {false, true}) {
    auto checker = OpenChecker(repair);
    EXPECT_TRUE(checker->TestFileStream(ReadFile(file), 1));
    checker->CloseTables(repair);
    const std::vector<std::string> lines = LinesAfterStreams(*checker);
    const std::string expected =
        repair ? "  File " + id + " has a revision (2) greater than head (fixed)"
               : "\t[Error]:   File " + id + " has a revision (2) greater than head";
    ASSERT_FALSE(lines.empty()) << checker->GetReportText();
    EXPECT_EQ(lines.front(), expected) << repair;
    EXPECT_EQ(ReadFile(file).HeadRevisions[0], repair ? 2u : 1u) << repair;
  }
}

// Dropping a revision's deltas fails after its reverse delta went: the run keeps neither
// removal.
TEST_P(ReposIntegRevisionTest, AFailedRemovalKeepsTheDeltas) {
  CRevisionChainBuilder build(Repository());
  const std::uint32_t file = build.AddFile({{1, 2}}).ID;
  const Bytes reverse = MakeDelta(kT2, kT1), forward = MakeDelta({}, kT1);
  Put(build, file, 1, 1, kFull, kT1, kT1);
  Put(build, file, 1, 1, kReverse, kT1, reverse, false);
  Put(build, file, 1, 1, kForward, kT1, forward, false);
  Put(build, file, 1, 2, kFull, kT2, kT2);
  SetOptions(build, Repository(), file, 1, kFull | kReverse | kForward);
  build.Commit();

  CFailingWriterChecker checker(Database(), m_application->GetDatabase(), 2);
  checker.OutputMode = CReposIntegTests::kOutputCollect;
  checker.Repair = true;
  checker.OpenTables();
  checker.TestStreams();
  VDB::TFileRevRecord revision;
  revision.ID = file, revision.StreamID = 1, revision.Revision = 1;
  EXPECT_THROW(checker.RemoveDeltas(revision), VDB::EDatabaseError);
  EXPECT_TRUE(checker.RepairFailed());
  checker.CloseTables(true);

  VDB::CBinaryTable reverseStore(Database()), forwardStore(Database());
  ASSERT_TRUE(reverseStore.Open("revdelta") && forwardStore.Open("fwddelta"));
  EXPECT_EQ(ReadEntry(reverseStore, file, 1, 1, kRawDelta),
            std::string(reverse.begin(), reverse.end()));
  EXPECT_EQ(ReadEntry(forwardStore, file, 1, 1, kRawDelta),
            std::string(forward.begin(), forward.end()));
  VDB::CFileRevTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator revisions(&table, 0);
  ASSERT_TRUE(revisions.GetEqual(revision));
  EXPECT_EQ(revision.Options, kFull | kReverse | kForward);
}

// ---- re-encoding ----------------------------------------------------------------------------

// Windows-1252 texts: revisions 1 and 2 as reverse deltas, 3 a full text, 4 a full text and a
// forward delta.
const std::vector<Bytes> kLegacyTexts = {AsBytes("caf\xE9\n"), AsBytes("caf\xE9\nna\xEFve\n"),
                                         AsBytes("caf\xE9\nna\xEFve\n\x80 5\n"),
                                         AsBytes("caf\xE9\nna\xEFve\n\x80 5\nend\n")};
const std::vector<std::string> kConvertedTexts = {
    "caf\xC3\xA9\n", "caf\xC3\xA9\nna\xC3\xAFve\n", "caf\xC3\xA9\nna\xC3\xAFve\n\xE2\x82\xAC 5\n",
    "caf\xC3\xA9\nna\xC3\xAFve\n\xE2\x82\xAC 5\nend\n"};

class ReposIntegReencodeTest : public ReposIntegRevisionTest {
 protected:
  void SetUp() override {
    ReposIntegRevisionTest::SetUp();
    // The code page comes from the settings file named here, or is the default.
    std::ofstream(m_settings / "korvan.ini") << "[Server]\n";
    m_variable.emplace("KORVAN_SETTINGS", (m_settings / "korvan.ini").c_str());
  }
  // The history of kLegacyTexts as one file; its revisions name the built change.
  std::uint32_t PutLegacyHistory(CRevisionChainBuilder& build, const std::string& type) {
    const std::uint32_t file = build.AddFile({{1, 4}}).ID;
    const std::vector<Bytes>& t = kLegacyTexts;
    Put(build, file, 1, 1, kReverse, t[0], MakeDelta(t[1], t[0]), true, type);
    Put(build, file, 1, 2, kReverse, t[1], MakeDelta(t[2], t[1]), true, type);
    Put(build, file, 1, 3, kFull, t[2], t[2], true, type);
    Put(build, file, 1, 4, kFull, t[3], t[3], true, type);
    Put(build, file, 1, 4, kForward, t[3], MakeDelta(t[2], t[3]), false, type);
    SetOptions(build, Repository(), file, 4, kFull | kForward);
    UseBuiltChange(build, Repository(), file, m_change);
    return file;
  }
  // Every stored byte of the file's revisions: records (options, hash) and the data items.
  std::vector<std::string> Snapshot(std::uint32_t file, std::uint32_t head = 4) {
    std::vector<std::string> items;
    VDB::CFileRevTable table(Database());
    EXPECT_TRUE(table.Open());
    VDB::CIterator revisions(&table, 0);
    VDB::CBinaryTable full(Database()), reverse(Database()), forward(Database());
    EXPECT_TRUE(full.Open("revision") && reverse.Open("revdelta") && forward.Open("fwddelta"));
    for (std::uint32_t r = 1; r <= head; ++r) {
      VDB::TFileRevRecord stored;
      stored.ID = file, stored.StreamID = 1, stored.Revision = r;
      EXPECT_TRUE(revisions.GetEqual(stored));
      items.push_back(std::to_string(stored.Options) +
                      std::string(stored.RevHash.begin(), stored.RevHash.end()));
      items.push_back(ReadEntry(full, file, 1, r, 0x42).value_or("-"));
      items.push_back(ReadEntry(reverse, file, 1, r, kRawDelta).value_or("-"));
      items.push_back(ReadEntry(forward, file, 1, r, kRawDelta).value_or("-"));
    }
    return items;
  }
  KORVAN::Test::TempDir m_settings;
  std::optional<KORVAN::Test::ScopedVariable> m_variable;
  std::uint32_t m_change = 0;
};

// A file record whose head lies far beyond its revisions: the re-encoding reads the revisions
// there are and reports the first one missing; nothing is sized by the head the record states.
TEST_P(ReposIntegReencodeTest, AHeadBeyondTheRevisionsIsAMissingRevision) {
  m_change = BuiltRevision(Database()).ChangeRef;
  CRevisionChainBuilder build(Repository());
  const std::string utf8 = Utf8Type(build, Repository()).Type;
  const std::uint32_t file = build.AddFile({{1, 0x40000000}}).ID;
  Put(build, file, 1, 1, kFull, AsBytes("caf\xE9\n"), AsBytes("caf\xE9\n"), true, utf8);
  UseBuiltChange(build, Repository(), file, m_change);
  build.Commit();
  const std::vector<std::string> before = Snapshot(file, 1);

  auto converting = OpenChecker(true);
  converting->ConvertFromLocalCodePage = true;
  VDB::TFileRevRecord first;
  first.ID = file, first.StreamID = 1, first.Revision = 1;
  ASSERT_TRUE(converting->Revisions().GetEqual(first));
  EXPECT_FALSE(converting->ReencodeRevisions(ReadFile(file), first));
  converting->CloseTables(true);
  EXPECT_EQ(
      LinesAfterStreams(*converting),
      std::vector<std::string>{"\t[Error]: Missing revision rec, file " + std::to_string(file) +
                               " (<unknown>), stream 1 (Main), revision 2"});
  EXPECT_EQ(Snapshot(file, 1), before);
}

// Re-encoding of a Windows-1252 history: without the conversion nothing is written; with it
// every revision is stored again as UTF-8, with new full texts, deltas and hashes, and a second
// check finds the file in order. A byte that the code page leaves undefined stops the repair.
TEST_P(ReposIntegReencodeTest, LegacyTextBecomesUtf8) {
  m_change = BuiltRevision(Database()).ChangeRef;
  CRevisionChainBuilder build(Repository());
  const std::string utf8 = Utf8Type(build, Repository()).Type;
  const std::uint32_t file = PutLegacyHistory(build, utf8);
  const std::uint32_t undefined = build.AddFile({{1, 1}}).ID;
  Put(build, undefined, 1, 1, kFull, AsBytes("\x81\n"), AsBytes("\x81\n"), true, utf8);
  UseBuiltChange(build, Repository(), undefined, m_change);
  VDB::TMIMERecord binaryType;
  binaryType.Type = "korvan/binary";
  binaryType.Flags = "b";
  VDB::CIterator(Repository().GetMIMETable(), 0, &build.Transaction()).Add(binaryType);
  const std::uint32_t binary = PutLegacyHistory(build, binaryType.Type);
  build.Commit();
  const std::vector<std::string> before = Snapshot(file);
  const std::vector<std::string> binaryBefore = Snapshot(binary);
  const std::string id = std::to_string(file);
  const std::string at = " (<unknown>), stream 1 (Main), revision ";
  const std::string invalid = "\t[Error]: Invalid UTF-8 data, file " + id + at + "4";

  auto unconverted = OpenChecker(true);
  unconverted->ReencodeText = true;
  EXPECT_TRUE(unconverted->TestFileStream(ReadFile(file), 1));
  unconverted->CloseTables(true);
  EXPECT_EQ(
      LinesAfterStreams(*unconverted),
      (std::vector<std::string>{invalid, "\t[Error]: UTF-8 fixes failed, file " + id + at + "1"}));
  EXPECT_EQ(Snapshot(file), before);

  auto converting = OpenChecker(true);
  converting->ConvertFromLocalCodePage = true;
  for (std::uint32_t f : {file, undefined}) EXPECT_TRUE(converting->TestFileStream(ReadFile(f), 1));
  // A binary type is never converted: its revisions are written as they were.
  VDB::TFileRevRecord head;
  head.ID = binary, head.StreamID = 1, head.Revision = 4;
  ASSERT_TRUE(converting->Revisions().GetEqual(head));
  EXPECT_TRUE(converting->ReencodeRevisions(ReadFile(binary), head));
  converting->CloseTables(true);
  EXPECT_EQ(Snapshot(binary), binaryBefore);
  const std::string u = std::to_string(undefined);
  EXPECT_EQ(
      LinesAfterStreams(*converting),
      (std::vector<std::string>{invalid, "\t[Error]: Invalid UTF-8 data, file " + u + at + "1",
                                "\t[Error]: Unable to reencode revision, file " + u + at + "1"}));

  auto reader = OpenChecker();
  for (std::uint32_t r = 1; r <= 4; ++r)
    EXPECT_EQ(Generate(*reader, file, 1, r), kConvertedTexts[r - 1]) << r;
  EXPECT_TRUE(reader->TestFileStream(ReadFile(file), 1));
  reader->CloseTables(false);
  EXPECT_TRUE(LinesAfterStreams(*reader).empty()) << reader->GetReportText();
  VDB::CBinaryTable forward(Database());
  ASSERT_TRUE(forward.Open("fwddelta"));
  EXPECT_EQ(ApplyDelta(ReadEntry(forward, file, 1, 4, kRawDelta), AsBytes(kConvertedTexts[2])),
            AsBytes(kConvertedTexts[3]));
  VDB::CFileRevTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator revisions(&table, 0);
  for (std::uint32_t r = 1; r <= 4; ++r) {
    VDB::TFileRevRecord stored;
    stored.ID = file, stored.StreamID = 1, stored.Revision = r;
    ASSERT_TRUE(revisions.GetEqual(stored));
    EXPECT_EQ(stored.RevHash, Sha1(AsBytes(kConvertedTexts[r - 1]))) << r;
  }
}

// The code page is the one the settings file names.
TEST_P(ReposIntegReencodeTest, CodePageFromTheSettings) {
  std::ofstream(m_settings / "korvan.ini") << "[Server]\nLegacyCodePage=KOI8-R\n";
  CRevisionChainBuilder build(Repository());
  const std::string utf8 = Utf8Type(build, Repository()).Type;
  const std::uint32_t file = build.AddFile({{1, 1}}).ID;
  Put(build, file, 1, 1, kFull, AsBytes("\xE9\n"), AsBytes("\xE9\n"), true, utf8);
  build.Commit();
  auto checker = OpenChecker(true);
  checker->ConvertFromLocalCodePage = true;
  EXPECT_TRUE(checker->TestFileStream(ReadFile(file), 1));
  checker->CloseTables(true);
  auto reader = OpenChecker();
  EXPECT_EQ(Generate(*reader, file, 1, 1), "\xD0\x98\n");  // KOI8-R 0xE9: CYRILLIC CAPITAL I
}

// A rewrite whose writer fails part-way (here the writer of revision 2's new delta, after
// revision 1's delta was replaced) leaves every stored byte of the file as it was: the run rolls
// its repairs back.
TEST_P(ReposIntegReencodeTest, AFailedRewriteKeepsEveryStoredByte) {
  m_change = BuiltRevision(Database()).ChangeRef;
  CRevisionChainBuilder build(Repository());
  const std::uint32_t file = PutLegacyHistory(build, Utf8Type(build, Repository()).Type);
  build.Commit();
  const std::vector<std::string> before = Snapshot(file);

  CFailingWriterChecker checker(Database(), m_application->GetDatabase(), 3);
  checker.OutputMode = CReposIntegTests::kOutputCollect;
  checker.Repair = true;
  checker.ConvertFromLocalCodePage = true;
  checker.Run();
  EXPECT_TRUE(checker.RepairFailed());
  const std::vector<std::string> lines = Lines(checker.GetReportText());
  const std::string failed =
      "\t[Error]: Unable to write revision data (" +
      VDB::EDatabaseError(static_cast<const VDB::CTable*>(nullptr), "disk full").GetMessageText() +
      "), file " + std::to_string(file) +
      " (<unknown>), stream 1 (Main), revision 2; the repairs of this run are discarded";
  EXPECT_NE(std::find(lines.begin(), lines.end(), failed), lines.end()) << checker.GetReportText();
  EXPECT_EQ(Snapshot(file), before);
}

// Copies between two streams in both directions: the re-encoding of each stream checks the
// other one's, which must not start the first one's again (it would never end).
TEST_P(ReposIntegReencodeTest, CopiesBetweenStreamsInBothDirections) {
  const Bytes first = AsBytes("caf\xE9\n"), second = AsBytes("na\xEFve\n");
  CRevisionChainBuilder build(Repository());
  const std::string utf8 = Utf8Type(build, Repository()).Type;
  const std::uint32_t file = build.AddFile({{1, 2}, {2, 2}}).ID;
  Put(build, file, 1, 1, kFull, first, first, true, utf8);
  Put(build, file, 2, 2, kFull, second, second, true, utf8);
  for (const auto& [stream, revision, from] : {std::tuple{1u, 2u, 2u}, std::tuple{2u, 1u, 1u}}) {
    VDB::TFileRevRecord copy;
    copy.ID = file, copy.StreamID = stream, copy.Revision = revision, copy.Options = kCopy;
    copy.RevHash = Sha1(first);
    copy.MIMEType = utf8;
    VCM::TIntegration entry;
    entry.Stream = from, entry.File = file, entry.BaseRevision = 1;
    copy.Integrations.Add(entry);
    VDB::CIterator(Repository().GetFileRevTable(), 0, &build.Transaction()).Add(copy);
  }
  build.Commit();

  auto checker = OpenChecker(true);
  checker->ConvertFromLocalCodePage = true;
  EXPECT_TRUE(checker->TestFileStream(ReadFile(file), 1));
  checker->CloseTables(true);
  EXPECT_FALSE(checker->RepairFailed());

  const std::string cafe = "caf\xC3\xA9\n";
  auto reader = OpenChecker();
  for (const auto& [stream, revision, text] :
       {std::tuple{1u, 1u, cafe}, std::tuple{1u, 2u, cafe}, std::tuple{2u, 1u, cafe},
        std::tuple{2u, 2u, std::string("na\xC3\xAFve\n")}}) {
    EXPECT_EQ(Generate(*reader, file, stream, revision), text) << stream << "/" << revision;
    VDB::TFileRevRecord stored;
    stored.ID = file, stored.StreamID = stream, stored.Revision = revision;
    ASSERT_TRUE(reader->Revisions().GetEqual(stored));
    EXPECT_EQ(stored.RevHash, Sha1(AsBytes(text))) << stream << "/" << revision;
  }
  reader->CloseTables(false);
}

// An attachment whose owner is gone and whose data cannot be removed (the store fails part-way)
// keeps its record and its data: the failure discards the run's repairs, and the line says
// nothing was fixed.
TEST_P(ReposIntegTest, AnAttachmentWhoseDataCannotBeRemovedIsKept) {
  VDB::TIssueFileRecord record;
  record.IssueID = 99;
  record.Name = "gone.txt";
  AddRecord<VDB::CIssueFileTable>(Database(), record, "issue_files");
  InTransaction([&](VDB::CTransaction& transaction) {
    VDB::CBinaryTable store(Database());
    ASSERT_TRUE(store.Open("issfiledata", &transaction));
    WriteEntry(store, transaction, record.ID, 0, 0, 0x42, "attached");
  });
  CFailingWriterChecker checker(Database(), m_application->GetDatabase(), 1);
  checker.OutputMode = CReposIntegTests::kOutputCollect;
  checker.Repair = true;
  checker.Run();
  EXPECT_TRUE(checker.RepairFailed());
  const std::string id = std::to_string(record.ID);
  EXPECT_EQ(
      Between(Lines(checker.GetReportText()), "Checking Issue Files...", "Checking task files..."),
      (std::vector<std::string>{
          "\t[Error]: ** Handled exception when removing issue file stream (file=" + id + ") - '" +
              VDB::EDatabaseError(static_cast<const VDB::CTable*>(nullptr), "disk full")
                  .GetMessageText() +
              "'",
          "\t[Error]: The issue '99' for issue file '" + id + "' does not exist."}));

  VDB::CIssueFileTable table(Database());
  ASSERT_TRUE(table.Open("issue_files"));
  VDB::CIterator files(&table, 0);
  VDB::TIssueFileRecord stored;
  stored.ID = record.ID;
  EXPECT_TRUE(files.GetEqual(stored));
  VDB::CBinaryTable store(Database());
  ASSERT_TRUE(store.Open("issfiledata"));
  EXPECT_EQ(ReadEntry(store, record.ID, 0, 0, 0x42), "attached");
}

// ---- file and folder revision records -------------------------------------------------------

// File revision records whose file is missing or does not reach them, and chains of copies and
// reverse deltas that do not end in a full text. In repair mode with DeleteOrphans the orphans
// go and a revision with a broken chain becomes empty.
TEST_P(ReposIntegRevisionTest, FileRevisionRecords) {
  CRevisionChainBuilder build(Repository());
  const std::uint32_t sound = build.AddFile({{1, 2}}).ID;
  Put(build, sound, 1, 1, kReverse, kT1, MakeDelta(kT2, kT1));
  Put(build, sound, 1, 2, kFull, kT2, kT2);
  Put(build, sound, 1, 3, kFull, kT3, kT3);                 // above the head
  const std::uint32_t inBase = build.AddFile({{1, 1}}).ID;  // no revisions of its own in 2
  Put(build, inBase, 1, 1, kFull, kT1, kT1);
  Put(build, inBase, 2, 1, kFull, kT1, kT1);
  Put(build, inBase, 77, 1, kFull, kT1, kT1);  // a stream that does not exist
  const std::uint32_t gap = build.AddFile({{1, 2}}).ID;
  Put(build, gap, 1, 1, kReverse, kT1, MakeDelta(kT2, kT1));
  const std::uint32_t bare = build.AddFile({{1, 1}}).ID;
  Put(build, bare, 1, 1, kCopy, kT1, {});
  const std::uint32_t dangling = build.AddFile({{1, 1}}).ID;
  PutCopy(build, dangling, 1, kT1, 9999, 1);
  const std::uint32_t loop = build.AddFile({{1, 1}}).ID;
  PutCopy(build, loop, 1, kT1, loop, 1);
  const std::uint32_t endless = build.AddFile({{1, 2}}).ID;  // forward delta, then no data
  Put(build, endless, 1, 1, kForward, kT1, MakeDelta({}, kT1));
  Put(build, endless, 1, 2, 0, kT2, {});
  Put(build, 9000, 1, 1, kFull, kT1, kT1);  // no file
  build.Commit();

  const auto key = [](std::uint32_t file, std::uint32_t stream, std::uint32_t revision) {
    return "{" + std::to_string(file) + "," + std::to_string(stream) +
           (stream == 1   ? "(Main),"
            : stream == 2 ? "(Child),"
                          : "(<unknown>),") +
           std::to_string(revision) + "}";
  };
  const auto recovered = [](std::uint32_t file) {
    return "  Recovered file " + std::to_string(file) + " stream 1 revision 1 to an empty revision";
  };
  for (const bool repair : {false, true}) {
    auto checker = OpenChecker(repair);
    checker->DeleteOrphans = true;
    checker->TestFileRevisions();
    checker->CloseTables(true);
    const std::string e = "\t[Error]: File rev ";
    const std::string orphan = repair ? "File rev " : e;
    const std::string fixed = repair ? " (fixed)" : "";
    std::vector<std::string> expected = {
        "Checking file revisions...",
        orphan + key(sound, 1, 3) + " appears to be orphaned (invalid stream/rev)" + fixed,
        orphan + key(inBase, 2, 1) + " appears to be orphaned (invalid stream/rev)" + fixed,
        orphan + key(inBase, 77, 1) + " appears to be orphaned (invalid stream)" + fixed,
        e + key(gap, 1, 2) + " is a reverse delta but he next revision record does not exist.",
        e + key(bare, 1, 1) + " is a copy but has no integrations.",
        e + key(9999, 1, 1) + " is a copy but integration record does not exist.",
        e + key(loop, 1, 1) + " has recursive integrations.",
        orphan + key(9000, 1, 1) + " appears to be orphaned (invalid folder)" + fixed,
    };
    if (repair) {
      expected.insert(expected.begin() + 5, recovered(gap));
      expected.insert(expected.begin() + 7, recovered(bare));
      expected.insert(expected.begin() + 9, recovered(dangling));
      expected.insert(expected.begin() + 11, recovered(loop));
    }
    EXPECT_EQ(LinesAfterStreams(*checker), expected) << repair;
  }

  // What the repair left: no orphan, and the broken chains ended in empty full texts.
  VDB::CFileRevTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator revisions(&table, 0);
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> gone[] = {
      {sound, 1, 3}, {inBase, 2, 1}, {inBase, 77, 1}, {9000, 1, 1}};
  for (const auto& [file, stream, revision] : gone) {
    VDB::TFileRevRecord stored;
    stored.ID = file, stored.StreamID = stream, stored.Revision = revision;
    EXPECT_FALSE(revisions.GetEqual(stored)) << key(file, stream, revision);
  }
  for (const std::uint32_t file : {gap, bare, dangling, loop}) {
    VDB::TFileRevRecord stored;
    stored.ID = file, stored.StreamID = 1, stored.Revision = 1;
    ASSERT_TRUE(revisions.GetEqual(stored));
    EXPECT_EQ(stored.Options, kFull) << file;
    EXPECT_EQ(stored.RevHash, Sha1({})) << file;
  }
}

// Folder revision records: orphans, and entries that name missing folders and files. With
// RemoveMissingEntries the missing entries go (files without a line) and the others stay.
TEST_P(ReposIntegTest, FolderRevisionRecords) {
  VDB::TFileRecord file;
  file.Streams.Add(1);
  file.HeadRevisions.Add(1);
  AddRecord<VDB::CFileTable>(Database(), file);
  VDB::TFolderRecord child;
  child.Streams.Add(1);
  child.HeadRevisions.Add(1);
  AddRecord<VDB::CFolderTable>(Database(), child);
  VDB::TFolderRecord folder;
  folder.Streams.Add(1);
  folder.HeadRevisions.Add(1);
  AddRecord<VDB::CFolderTable>(Database(), folder);
  const auto addRevision = [&](std::uint32_t id, std::uint32_t stream, std::uint32_t revision,
                               bool entries) {
    VDB::TFolderRevRecord record;
    record.ID = id, record.Stream = stream, record.Revision = revision;
    if (entries) {
      record.SubFolders.Add("child", child.ID);
      record.SubFolders.Add("gone", 8000);
      record.Files.Add("a.txt", file.ID);
      record.Files.Add("b.txt", 8001);
      record.Files.Add("c.txt", 8002);
    }
    AddRecord<VDB::CFolderRevTable>(Database(), record);
  };
  addRevision(folder.ID, 1, 1, true);
  addRevision(folder.ID, 1, 2, false);   // above the head
  addRevision(folder.ID, 77, 1, false);  // a stream that does not exist
  addRevision(8500, 1, 1, false);        // no folder

  const std::string f = std::to_string(folder.ID);
  for (const bool repair : {false, true}) {
    auto checker = MakeChecker();
    checker->Repair = repair;
    checker->DeleteOrphans = true;
    checker->RemoveMissingEntries = true;
    checker->OpenTables();
    checker->TestStreams();
    checker->TestFolderRevisions();
    checker->CloseTables(true);
    const std::vector<std::string> lines = Lines(checker->GetReportText());
    const std::string orphan = repair ? "Folder rev " : "\t[Error]: Folder rev ";
    const std::string fixed = repair ? " (fixed)" : "";
    std::vector<std::string> expected = {
        "Checking folder revisions...",
        "\t[Error]: Folder rev {" + f + ",1(Main),1} has a missing subfolder {8000(gone)}" + fixed,
        "\t[Error]: Folder rev {" + f + ",1(Main),1} has a missing file {8001(b.txt)}",
        "\t[Error]: Folder rev {" + f + ",1(Main),1} has a missing file {8002(c.txt)}",
        orphan + "{" + f + ",1(Main),2} appears to be orphaned (invalid stream/rev)" + fixed,
        orphan + "{" + f + ",77(<unknown>),1} appears to be orphaned (invalid stream)" + fixed,
        orphan + "{8500,1(Main),1} appears to be orphaned (invalid folder)" + fixed,
    };
    if (repair) expected.erase(expected.begin() + 2, expected.begin() + 4);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected) << repair;
  }

  VDB::CFolderRevTable table(Database());
  ASSERT_TRUE(table.Open());
  VDB::CIterator revisions(&table, 0);
  VDB::TFolderRevRecord stored;
  stored.ID = folder.ID, stored.Stream = 1, stored.Revision = 1;
  ASSERT_TRUE(revisions.GetEqual(stored));
  std::uint32_t id = 0;
  EXPECT_TRUE(stored.SubFolders.Find("child", id));
  EXPECT_FALSE(stored.SubFolders.Find("gone", id));
  EXPECT_TRUE(stored.Files.Find("a.txt", id));
  EXPECT_FALSE(stored.Files.Find("b.txt", id));
  EXPECT_FALSE(stored.Files.Find("c.txt", id));
  for (const auto& [folderId, stream, revision] :
       {std::tuple{folder.ID, 1u, 2u}, std::tuple{folder.ID, 77u, 1u}, std::tuple{8500u, 1u, 1u}}) {
    stored.ID = folderId, stored.Stream = stream, stored.Revision = revision;
    EXPECT_FALSE(revisions.GetEqual(stored)) << folderId << "/" << stream << "/" << revision;
  }
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReposIntegReencodeTest);

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReposIntegRevisionTest);

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReposIntegTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReposIntegOrphanTest);

}  // namespace
}  // namespace KORVAN::VSM::Test
