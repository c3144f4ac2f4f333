// Merge-path bookkeeping of a submit on a built repository (SQLite and native): which paths a
// submit loads, how its items count on them, and the states recorded inside and after the
// submit's transaction.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "server/CApplication.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/submit/CMergeInterface.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// s1 of Src has one item under lib and one under doc. Rel branches from Src after s1, so it
// holds s1 already; Dst to Dst5 are lines of their own.
const char* const kMergePathsHistory =
    "user alice\n"
    "stream Src\n"
    "change Src alice 2024-01-01T00:00:00Z s1\n  add lib/a \"1\"\n  add doc/b \"1\"\nend\n"
    "stream Rel base Src\n"
    "stream Dst\n"
    "stream Dst2\n"
    "stream Dst3\n"
    "stream Dst4\n"
    "stream Dst5\n";

// (destination, state, ChangeRef) of a "mergepathchanges" row.
using TRow = std::tuple<std::string, std::uint16_t, std::uint32_t>;

class SubmitMergePathsTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kMergePathsHistory);
    // Src -> Dst4 is not in use; Dst covers lib only; Rel holds s1; Dst2 covers nothing of
    // s1; Dst3 and Dst5 merge automatically.
    m_unused = AddPath("Dst4", 0, "");
    m_lib = AddPath("Dst", 2, "/lib/*");
    m_rel = AddPath("Rel", 2, "");
    m_other = AddPath("Dst2", 2, "/other/*");
    m_auto = AddPath("Dst3", 1, "");
    m_busy = AddPath("Dst5", 1, "");
  }
  void TearDown() override {
    m_sequence.reset();
    m_transaction.reset();
    BuiltRepositoryTest::TearDown();
  }

  std::uint32_t AddPath(const std::string& destination, std::uint16_t type,
                        const std::string& include) {
    VDB::TMergePathRecord path;
    path.Name = destination;
    path.SrcStreamID = Stream("Src").ID;
    path.DstStreamID = Stream(destination).ID;
    path.Type = type;
    if (!include.empty()) path.Props.SetString(VDB::MergePathProperty::kIncludePatterns, include);
    Add(m_repository->GetMergePathTable(), path);
    return path.ID;
  }

  // A sequence submitting s1 in a transaction of the test's, with the paths loaded and s1's
  // two items counted.
  CSubmitSequence& Submit() {
    m_transaction = std::make_unique<VDB::CTransaction>(*m_repository->GetDatabase(), 60000);
    m_sequence = std::make_unique<CSubmitSequence>(m_view, nullptr, m_transaction.get(),
                                                   m_connection.get(), false, false);
    m_sequence->Change = Change("s1");
    m_sequence->LoadMergePaths();
    m_sequence->CountMergePathItem(Path("lib/a"));
    m_sequence->CountMergePathItem(Path("doc/b"));
    return *m_sequence;
  }

  std::vector<TRow> Rows(VDB::CTransaction* transaction) {
    std::vector<TRow> rows;
    VDB::CIterator iterator(m_repository->GetMergePathChangeTable(), 0, transaction);
    VDB::TMergePathChangeRecord row;
    for (bool more = iterator.GetFirst(row); more; more = iterator.GetNext(row)) {
      EXPECT_EQ(row.SrcStreamID, Stream("Src").ID);
      std::string name = "?";
      for (const VDB::TStreamRecord& stream : m_model.GetStreams())
        if (stream.ID == row.DstStreamID) name = stream.Name;
      rows.emplace_back(name, row.State, row.ChangeRef);
    }
    return rows;
  }

  std::uint32_t PendingCount(std::uint32_t pathId) {
    VDB::CIterator paths(m_repository->GetMergePathTable(), 0);
    VDB::TMergePathRecord path;
    path.ID = pathId;
    EXPECT_TRUE(paths.GetEqual(path));
    return path.GetPendingChangeCount();
  }

  std::unique_ptr<VDB::CTransaction> m_transaction;
  std::unique_ptr<CSubmitSequence> m_sequence;
  std::uint32_t m_unused = 0, m_lib = 0, m_rel = 0, m_other = 0, m_auto = 0, m_busy = 0;
};

TEST_P(SubmitMergePathsTest, StatesInsideAndAfterTheSubmit) {
  const std::uint32_t s1 = Change("s1").RefNo;

  CSubmitSequence& aborted = Submit();
  // The path not in use is never loaded; the others come in destination order, with the
  // counts their patterns give.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> loaded;
  for (const auto& filter : aborted.MergePaths)
    loaded.emplace_back(filter->Record.ID, filter->MatchCount);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expectedLoaded = {
      {m_rel, 2}, {m_lib, 1}, {m_other, 0}, {m_auto, 2}, {m_busy, 2}};
  EXPECT_EQ(loaded, expectedLoaded);
  aborted.QueueMergePathChanges();
  // Not affected: written at once, inside the submit's transaction, and gone with it.
  EXPECT_EQ(Rows(m_transaction.get()), (std::vector<TRow>{{"Dst2", 2, s1}}));
  m_sequence.reset();
  m_transaction->Abort();
  m_transaction.reset();
  EXPECT_TRUE(Rows(nullptr).empty());

  CSubmitSequence& committed = Submit();
  committed.QueueMergePathChanges();
  m_transaction->Commit();
  // Rel holds s1 already: no entry for it.
  ASSERT_EQ(committed.MergePathChanges.GetCount(), 3);
  const TMergePathChangeEntry& lib = committed.MergePathChanges[0];
  EXPECT_EQ(lib.SrcStreamID, Stream("Src").ID);
  EXPECT_EQ(lib.DstStreamID, Stream("Dst").ID);
  EXPECT_EQ(lib.ChangeID, Change("s1").ChangeID);
  EXPECT_EQ(lib.RefNo, s1);
  EXPECT_EQ(lib.Description, "s1");
  EXPECT_FALSE(lib.AutoMerge);
  EXPECT_TRUE(committed.MergePathChanges[1].AutoMerge);
  EXPECT_TRUE(committed.MergePathChanges[2].AutoMerge);

  // Another change still waits on Dst5.
  TMergePathChangeEntry waiting = committed.MergePathChanges[2];
  waiting.RefNo = s1 + 1000;
  SetMergePathChangeState(waiting, *m_view, MergePathChangeState::kPending, nullptr);
  EXPECT_EQ(PendingCount(m_busy), 1u);

  // In a caller's transaction the merge into Dst3, where nothing waits, stays due.
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    CArray<TMergePathChangeEntry> due;
    due.Add(committed.MergePathChanges[1]);
    RecordMergePathChanges(*m_view, due, &transaction);
    EXPECT_EQ(Rows(&transaction),
              (std::vector<TRow>{{"Dst2", 2, s1}, {"Dst5", 1, s1 + 1000}, {"Dst3", 4, s1}}));
    transaction.Abort();
  }

  // After the commit: pending on Dst (its count rises); merged at once into Dst3, which needs
  // no record; pending on Dst5 behind the waiting change.
  RecordMergePathChanges(*m_view, committed.MergePathChanges, nullptr);
  EXPECT_EQ(Rows(nullptr),
            (std::vector<TRow>{
                {"Dst2", 2, s1}, {"Dst5", 1, s1 + 1000}, {"Dst", 1, s1}, {"Dst5", 1, s1}}));
  EXPECT_EQ(PendingCount(m_lib), 1u);
  EXPECT_EQ(PendingCount(m_auto), 0u);
  EXPECT_EQ(PendingCount(m_busy), 2u);
  EXPECT_EQ(PendingCount(m_unused), 0u);
  // The merge committed one change, in Dst3.
  const std::vector<std::uint32_t> rows = RowsOf(ReportedEvents());
  EXPECT_EQ(std::count(rows.begin(), rows.end(), VSM::Event::I0012), 1);
  m_repository->ClearStreamCache();
  VDB::TStreamRecord dst3;
  ASSERT_TRUE(m_repository->FindStream(Stream("Dst3").ID, dst3));
  bool partial = true;
  EXPECT_TRUE(m_view->IsChangeInStream(Change("s1"), dst3, partial, nullptr, true));
  EXPECT_FALSE(partial);
}

TEST_P(SubmitMergePathsTest, NothingIsRecordedWithoutMergeRules) {
  // Neither the policy nor the administration that implies it.
  SetPolicies(
      {{VSM::Policy::kEnableMergeRules, false}, {VSM::Policy::kMergeRuleAdministration, false}});
  CSubmitSequence& sequence = Submit();
  EXPECT_TRUE(sequence.MergePaths.IsEmpty());
  // Even paths loaded otherwise are not queued.
  auto filter = std::make_unique<TMergePathFilter>();
  filter->Record.SrcStreamID = Stream("Src").ID;
  filter->Record.DstStreamID = Stream("Dst2").ID;
  filter->Record.Type = 2;
  sequence.MergePaths.Add(std::move(filter));
  sequence.QueueMergePathChanges();
  EXPECT_TRUE(sequence.MergePathChanges.IsEmpty());
  EXPECT_TRUE(Rows(m_transaction.get()).empty());
}

TEST_P(SubmitMergePathsTest, AutoMergeLeavesAChangeItCannotMergePendingAndNotifies) {
  const VDB::TChangeRecord& s1 = Change("s1");
  VSM::CApplication::TPluginWorker worker;
  m_application->SetPluginWorker(&worker);
  const std::uint32_t now = 1700000000;
  m_clock.SetWallStart(wxDateTime(static_cast<time_t>(now)) -
                       wxTimeSpan::Milliseconds(m_clock.MonotonicMilliseconds()));

  // Into Rel, where s1 is visible already: the quick merge finds nothing to commit, which
  // counts as merged.
  const TMergePathChangeEntry visible{Stream("Src").ID, Stream("Rel").ID, s1.ChangeID,
                                      s1.RefNo,         s1.Description,   true};
  EXPECT_TRUE(AutoMergeChange(*m_view, m_connection.get(), visible));
  EXPECT_TRUE(Rows(nullptr).empty());
  EXPECT_EQ(worker.Notifications.GetCount(), 0);

  // A change the quick merge cannot find stays pending on its path.
  m_recorder->Calls.clear();
  const TMergePathChangeEntry entry{Stream("Src").ID, Stream("Rel").ID, "no-such-change",
                                    s1.RefNo,         s1.Description,   true};
  EXPECT_FALSE(AutoMergeChange(*m_view, m_connection.get(), entry));

  EXPECT_EQ(Rows(nullptr), (std::vector<TRow>{{"Rel", 1, s1.RefNo}}));
  EXPECT_EQ(PendingCount(m_rel), 1u);
  EXPECT_EQ(PendingCount(m_lib), 0u);
  EXPECT_EQ(RowsOf(ReportedEvents()), std::vector<std::uint32_t>{VSM::Event::W0511});

  ASSERT_EQ(worker.Notifications.GetCount(), 1);
  EXPECT_EQ(worker.Pending, 1);
  const VCM::CPropertyList& notification = worker.Notifications[0];
  std::uint16_t kind = 0;
  std::uint32_t time = 0;
  std::string repository, change, source, destination;
  EXPECT_TRUE(notification.GetUInt16(0, kind));
  EXPECT_TRUE(notification.GetString(1, repository));
  EXPECT_TRUE(notification.GetString(2, source));
  EXPECT_TRUE(notification.GetUInt32(6, time));
  EXPECT_TRUE(notification.GetString(7, change));
  EXPECT_TRUE(notification.GetString(15, destination));
  EXPECT_EQ(kind, 14);
  EXPECT_EQ(repository, "Alpha");
  EXPECT_EQ(source, "Src");
  EXPECT_EQ(time, now);
  EXPECT_EQ(change, "no-such-change");
  EXPECT_EQ(destination, "Rel");
  m_application->SetPluginWorker(nullptr);
}

TEST_P(SubmitMergePathsTest, DriversHandOverTheGatheredEntries) {
  class CDriver : public CMergeInterface {
   public:
    explicit CDriver(CSubmitSequence* sequence) : m_sequence(sequence) {}
    CSubmitSequence* GetSubmitSequence() override { return m_sequence; }

   private:
    CSubmitSequence* m_sequence;
  };
  CSubmitSequence& sequence = Submit();
  sequence.QueueMergePathChanges();
  ASSERT_EQ(sequence.MergePathChanges.GetCount(), 3);

  // Appended after what the caller holds, in the sequence's order.
  CArray<TMergePathChangeEntry> entries;
  entries.Add(TMergePathChangeEntry{0, 0, "earlier", 0, "", false});
  CDriver(&sequence).CollectMergePathChanges(entries);
  ASSERT_EQ(entries.GetCount(), 4);
  EXPECT_EQ(entries[0].ChangeID, "earlier");
  for (std::int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i + 1].DstStreamID, sequence.MergePathChanges[i].DstStreamID);
    EXPECT_EQ(entries[i + 1].ChangeID, sequence.MergePathChanges[i].ChangeID);
    EXPECT_EQ(entries[i + 1].AutoMerge, sequence.MergePathChanges[i].AutoMerge);
  }
  CDriver(nullptr).CollectMergePathChanges(entries);
  EXPECT_EQ(entries.GetCount(), 4);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(SubmitMergePathsTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
