// Change cross-references of a submit and the required-issue check, on a built repository
// (SQLite and native). A sequence works in a transaction of the test's, as the client's submit
// target drives it.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/AccessList.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Trunk: f made by t1..t5, g by t1, t2 and t4. Rel branches from Trunk after t5 and edits f in
// r1. Dev and Other are lines of their own; x and y are Other's changes, d1 Dev's.
const char* const kXRefsHistory =
    "user alice\n"
    "stream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z t1\n  add f \"1\"\n  add g \"1\"\nend\n"
    "change Trunk alice 2024-01-02T00:00:00Z t2\n  edit f \"2\"\n  edit g \"2\"\nend\n"
    "change Trunk alice 2024-01-03T00:00:00Z t3\n  edit f \"3\"\nend\n"
    "change Trunk alice 2024-01-04T00:00:00Z t4\n  edit f \"4\"\n  edit g \"3\"\nend\n"
    "change Trunk alice 2024-01-05T00:00:00Z t5\n  edit f \"5\"\nend\n"
    "stream Rel base Trunk\n"
    "change Rel alice 2024-01-06T00:00:00Z r1\n  edit f \"6\"\nend\n"
    "stream Dev\n"
    "change Dev alice 2024-01-07T00:00:00Z d1\n  add h \"1\"\nend\n"
    "stream Other\n"
    "change Other alice 2024-01-08T00:00:00Z x\n  add x \"1\"\nend\n"
    "change Other alice 2024-01-09T00:00:00Z y\n  add y \"1\"\nend\n";

class SubmitXRefsTest : public BuiltRepositoryTest {
 protected:
  static constexpr std::uint32_t kNewChangeId = 5000;
  static constexpr std::uint32_t kNewRefNo = 6000;

  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kXRefsHistory);
  }
  void TearDown() override {
    m_sequence.reset();
    m_transaction.reset();
    BuiltRepositoryTest::TearDown();
  }

  // A sequence submitting change kNewChangeId to the stream, in the test's transaction (begun
  // by the first sequence; the fixture's own record writes come before it).
  CSubmitSequence& Sequence(const std::string& stream, bool quiet = false) {
    if (!m_transaction)
      m_transaction = std::make_unique<VDB::CTransaction>(*m_repository->GetDatabase(), 60000);
    m_sequence = std::make_unique<CSubmitSequence>(m_view, &m_handler, m_transaction.get(),
                                                   m_connection.get(), quiet, false);
    m_sequence->Stream = Stream(stream);
    m_sequence->StreamName = stream;
    m_sequence->Change.ID = kNewChangeId;
    m_sequence->Change.RefNo = kNewRefNo;
    m_sequence->Change.StreamID = m_sequence->Stream.ID;
    return *m_sequence;
  }

  // The id of the file that the change made a revision of and the other did not.
  std::uint32_t FileOf(const std::string& change, const std::string& notChange = "") const {
    std::set<std::uint32_t> made, excluded;
    for (const auto& [key, revision] : m_model.GetFileRevisions()) {
      if (revision.ChangeRef == Change(change).RefNo) made.insert(revision.ID);
      if (!notChange.empty() && revision.ChangeRef == Change(notChange).RefNo)
        excluded.insert(revision.ID);
    }
    for (std::uint32_t id : made)
      if (excluded.count(id) == 0) return id;
    ADD_FAILURE() << "no file of " << change;
    return 0;
  }

  static VCM::TIntegration Entry(std::uint32_t stream, std::uint32_t file, std::uint32_t base,
                                 std::vector<std::uint32_t> revisions = {}) {
    VCM::TIntegration entry;
    entry.Stream = stream;
    entry.File = file;
    entry.BaseRevision = base;
    for (std::uint32_t revision : revisions) entry.Revisions.Add(revision);
    return entry;
  }

  // The sequence's links as (merged change's description, IntegFileChanges).
  std::vector<std::pair<std::string, std::uint32_t>> Links() const {
    std::vector<std::pair<std::string, std::uint32_t>> links;
    for (const auto& xref : m_sequence->ChangeXRefs) {
      EXPECT_EQ(xref->ChangeID, kNewChangeId);
      std::string name = "?";
      for (const VDB::TChangeRecord& change : m_model.GetChanges())
        if (change.ID == xref->LinkChangeID) name = change.Description;
      links.emplace_back(name, xref->IntegFileChanges);
    }
    return links;
  }

  // Drops the sequence and discards its transaction.
  void EndSubmit() {
    m_sequence.reset();
    m_transaction.reset();
  }

  template <typename Record>
  void AddInTransaction(VDB::CTable* table, Record record) {
    VDB::CIterator iterator(table, 0, m_transaction.get());
    iterator.Add(record);
  }

  CRecordingHandler m_handler;
  std::unique_ptr<VDB::CTransaction> m_transaction;
  std::unique_ptr<CSubmitSequence> m_sequence;
};

TEST_P(SubmitXRefsTest, IntegratedRevisionsLinkTheirChangesOnceEachAndCountTheirRevisions) {
  const std::uint32_t trunk = Stream("Trunk").ID;
  const std::uint32_t f = FileOf("t3");
  const std::uint32_t g = FileOf("t4", "t5");
  CSubmitSequence& sequence = Sequence("Dev");
  CArray<VCM::TIntegration> integrations;
  integrations.Add(Entry(trunk, f, 5));
  integrations.Add(Entry(trunk, g, 0, {3}));
  sequence.RecordIntegrations(integrations);
  // Base 5 of f visits its revisions 5 to 1; g's single revision 3 was made by t4.
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"t5", 1}, {"t4", 2}, {"t3", 1}, {"t2", 1}, {"t1", 1}};
  EXPECT_EQ(Links(), expected);

  // Written in the sequence's transaction; a row already there is updated.
  VDB::TChangeXRefRecord stale;
  stale.ChangeID = kNewChangeId;
  stale.LinkChangeID = Change("t4").ID;
  stale.IntegFileChanges = 9;
  AddInTransaction(m_repository->GetChangeXRefTable(), stale);
  ASSERT_TRUE(sequence.WriteChangeXRefs());
  m_transaction->Commit();
  VDB::CIterator xrefs(m_repository->GetChangeXRefTable(), 0);
  VDB::TChangeXRefRecord row;
  row.ChangeID = kNewChangeId;
  xrefs.SetKeyFilter(row, 1, VDB::KeyFilterMode::Prefix);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  for (bool more = xrefs.GetFirst(row); more; more = xrefs.GetNext(row))
    rows.emplace_back(row.LinkChangeID, row.IntegFileChanges);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> stored = {{Change("t1").ID, 1},
                                                                       {Change("t2").ID, 1},
                                                                       {Change("t3").ID, 1},
                                                                       {Change("t4").ID, 2},
                                                                       {Change("t5").ID, 1}};
  EXPECT_EQ(rows, stored);
}

// A base revision is the client's number: one above the file's last revision in the stream
// links what the last one links (the walk once went down from it lookup by lookup, some four
// billion of them for 0xFFFFFFFF), and one in a stream without the file links nothing.
TEST_P(SubmitXRefsTest, ABaseRevisionAboveTheStoredOnesWalksFromTheLast) {
  const std::uint32_t trunk = Stream("Trunk").ID;
  const std::uint32_t f = FileOf("t3");
  const std::vector<std::pair<std::string, std::uint32_t>> all = {
      {"t5", 1}, {"t4", 1}, {"t3", 1}, {"t2", 1}, {"t1", 1}};
  const struct {
    std::uint32_t Stream;
    std::uint32_t Base;
    std::vector<std::pair<std::string, std::uint32_t>> Links;
  } cases[] = {
      {trunk, 6, all},
      {trunk, 0xFFFFFFFF, all},
      {Stream("Other").ID, 0xFFFFFFFF, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Base);
    CArray<VCM::TIntegration> integrations;
    integrations.Add(Entry(c.Stream, f, c.Base));
    Sequence("Dev").RecordIntegrations(integrations);
    EXPECT_EQ(Links(), c.Links);
    EndSubmit();
  }
}

TEST_P(SubmitXRefsTest, CreationChangesVisibleChangesAndQuietSubmits) {
  const std::uint32_t trunk = Stream("Trunk").ID;
  const std::uint32_t rel = Stream("Rel").ID;
  const std::uint32_t f = FileOf("t3");
  // Revision 1 of f in Rel is Rel's copy, made by its creation change: never linked.
  CArray<VCM::TIntegration> fromRel;
  fromRel.Add(Entry(rel, f, 2));
  Sequence("Dev").RecordIntegrations(fromRel);
  EXPECT_EQ(Links(), (std::vector<std::pair<std::string, std::uint32_t>>{{"r1", 1}}));

  // Trunk's changes are all present in Rel: nothing to link...
  CArray<VCM::TIntegration> fromTrunk;
  fromTrunk.Add(Entry(trunk, f, 5, {7}));
  Sequence("Rel").RecordIntegrations(fromTrunk);
  EXPECT_TRUE(Links().empty());
  // ... except for a quiet submit, which links the base revision's change only, and always.
  Sequence("Rel", true).RecordIntegrations(fromTrunk);
  EXPECT_EQ(Links(), (std::vector<std::pair<std::string, std::uint32_t>>{{"t5", 1}}));
  // The merges link every integrated change, present or not.
  CSubmitSequence& merge = Sequence("Rel");
  merge.AlwaysLinkIntegrations = true;
  merge.RecordIntegrations(fromTrunk);
  EXPECT_EQ(Links().size(), 5u);
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(SubmitXRefsTest, ACycleOfCrossReferencesEndsAndGathersEveryTaskOnIt) {
  AddXRef("x", "y", 1);
  AddXRef("y", "x", 1);
  VDB::TStreamDataHistoryRecord task;
  task.ChangeRef = Change("y").RefNo;
  task.StreamDataID = 77;
  Add(m_repository->GetStreamDataHistoryTable(), task);
  CSubmitSequence& sequence = Sequence("Dev");
  auto xref = std::make_unique<VDB::TChangeXRefRecord>();
  xref->ChangeID = kNewChangeId;
  xref->LinkChangeID = Change("x").ID;
  xref->IntegFileChanges = 1;
  sequence.ChangeXRefs.Add(std::move(xref));
  EXPECT_TRUE(sequence.CheckRequiredIssues());
  EXPECT_EQ(std::vector<std::uint32_t>(sequence.TaskIds.begin(), sequence.TaskIds.end()),
            (std::vector<std::uint32_t>{77}));
  EXPECT_TRUE(m_handler.Failures.empty());
}

TEST_P(SubmitXRefsTest, MergedChangesLeaveTheirMergePaths) {
  const std::uint32_t other = Stream("Other").ID;
  const std::uint32_t dev = Stream("Dev").ID;
  AddXRef("x", "y", 1);
  // x waits on the path Other -> Dev (counted there); y is recorded as not affected.
  VDB::TMergePathRecord path;
  path.SrcStreamID = other;
  path.DstStreamID = dev;
  path.Type = 2;
  path.SetPendingChangeCount(1);
  Add(m_repository->GetMergePathTable(), path);
  for (const auto& [change, state] : {std::pair{"x", 1}, std::pair{"y", 2}}) {
    VDB::TMergePathChangeRecord record;
    record.ChangeRef = Change(change).RefNo;
    record.SrcStreamID = other;
    record.DstStreamID = dev;
    record.State = static_cast<std::uint16_t>(state);
    Add(m_repository->GetMergePathChangeTable(), record);
  }
  // The new change as the commit has written it by the time of the check.
  VDB::TChangeRecord created;
  created.ChangeID = "new";
  created.RefNo = kNewRefNo;
  created.StreamID = dev;
  Add(m_repository->GetChangeTable(), created);

  CSubmitSequence& sequence = Sequence("Dev");
  sequence.Change = created;
  auto xref = std::make_unique<VDB::TChangeXRefRecord>();
  xref->ChangeID = created.ID;
  xref->LinkChangeID = Change("x").ID;
  xref->IntegFileChanges = 1;
  sequence.ChangeXRefs.Add(std::move(xref));
  EXPECT_TRUE(sequence.CheckRequiredIssues());
  m_transaction->Commit();

  VDB::CIterator rows(m_repository->GetMergePathChangeTable(), 0);
  VDB::TMergePathChangeRecord row;
  EXPECT_FALSE(rows.GetFirst(row));
  VDB::CIterator paths(m_repository->GetMergePathTable(), 0);
  ASSERT_TRUE(paths.GetEqual(path));
  EXPECT_EQ(path.GetPendingChangeCount(), 0u);
}

TEST_P(SubmitXRefsTest, RequiredIssuesAndTasks) {
  const std::uint32_t dev = Stream("Dev").ID;
  const std::uint32_t alice = m_model.GetUsers().front().UserID;
  // With no permitted issue types and no "Task User" policy the check passes.
  EXPECT_TRUE(Sequence("Dev").CheckRequiredIssues());
  EXPECT_TRUE(ReportedEvents().empty());
  EndSubmit();

  // Dev asks for an issue of the type "Bug" or of a type whose record is missing.
  VDB::TIssueTypeRecord bug;
  bug.ID = 3;
  bug.Name = "Bug";
  Add(m_application->GetIssueTypeTable(), bug, true);  // the table gives the id
  VDB::TIssuePermissionRecord permission;
  permission.StreamID = dev;
  permission.TypeIDs.Add(bug.ID);
  permission.TypeIDs.Add(bug.ID + 100);
  Add(m_repository->GetIssuePermissionTable(), permission);
  CSubmitSequence& missing = Sequence("Dev");
  missing.AddIssue(1, 0, 0, "", "", "OTHER-1", 8, 0, alice, {});
  EXPECT_FALSE(missing.CheckRequiredIssues());
  ASSERT_EQ(m_handler.Failures.size(), 2u);
  for (const TSubmitFailure& failure : m_handler.Failures) {
    EXPECT_EQ(failure.Kind, SubmitFailureKind::TaskRequired);
    EXPECT_EQ(failure.IssueText, "");
  }
  EXPECT_EQ(m_handler.Failures[0].TaskText, "Bug");
  EXPECT_EQ(m_handler.Failures[1].TaskText, "[Unknown]");
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::W0500);
  EXPECT_EQ(ReportedEvents()[0].P1, "Dev");
  // The failure goes to the handler only; the driver fails the submit.
  EXPECT_EQ(m_handler.SubmitFailed, 0);
  EndSubmit();

  // An issue of a listed type satisfies the list; then "Task User" asks for a task.
  SetPolicies({{VSM::Policy::kTaskUser, true}});
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(dev, kStreamLevelFolderID, {0}, {0x1FFF}));
  m_handler.Failures.clear();
  m_recorder->Calls.clear();
  CSubmitSequence& noTask = Sequence("Dev");
  noTask.AddIssue(2, 0, 0, "", "", "BUG-2", bug.ID, 0, alice, {});
  EXPECT_FALSE(noTask.CheckRequiredIssues());
  ASSERT_EQ(m_handler.Failures.size(), 1u);
  EXPECT_EQ(m_handler.Failures[0].Kind, SubmitFailureKind::TaskRequired);
  EXPECT_EQ(m_handler.Failures[0].TaskText, "");
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::W0499);
  EXPECT_EQ(ReportedEvents()[0].P1, "Dev");

  // A task, or the right 0x2000, or a quiet submit passes.
  CSubmitSequence& withTask = Sequence("Dev");
  withTask.AddIssue(2, 0, 0, "", "", "BUG-2", bug.ID, 0, alice, {});
  withTask.TaskIds.Add(12);
  EXPECT_TRUE(withTask.CheckRequiredIssues());
  CSubmitSequence& quiet = Sequence("Dev", true);
  quiet.AddIssue(2, 0, 0, "", "", "BUG-2", bug.ID, 0, alice, {});
  EXPECT_TRUE(quiet.CheckRequiredIssues());
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(SubmitXRefsTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
