// The submit's begin, commit and finish on built repositories, SQLite and native, and the
// clearing of the stream and configuration caches around the transactions that wrote them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "repository/ProjectItemValues.h"
#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/streams/CStreamCacheInvalidator.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/submit/CSubmitState.h"
#include "tdb/CDatabase.h"
#include "vcm/DateTime.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ReposConfigTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/WorkspaceTables.h"
#include "vdb_native/CDatabaseNative.h"

namespace KORVAN::VSO::Test {
namespace {

// A holds the folder "lib"; B is a second stream for tasks and shared folders.
const char* const kSubmitCommitHistory =
    "user alice\n"
    "stream A\n"
    "change A alice 2024-01-01T00:00:00Z one\n"
    "  add a.txt \"a\"\n  add lib/x.c \"x\"\nend\n"
    "stream B\n"
    "change B alice 2024-01-02T00:00:00Z two\n"
    "  add b.txt \"b\"\nend\n";

// Each test starts from a freshly built history and stream A's ID. Cached and Stored return the
// same pair of stream name and change counter, one read through the repository's caches and one
// from the tables, so a single comparison tells whether the two agree. WriteAheadIntoCaches sets
// them apart by writing both sides before the transaction has ended. SubmitTest builds on the same
// helpers.
class CacheClearingTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kSubmitCommitHistory);
    m_a = Stream("A").ID;
  }

  // What a writer does ahead of its commit: the stream record renamed and the configuration's
  // change counter advanced, both in the table (in the transaction) and in the caches.
  void WriteAheadIntoCaches(VDB::CTransaction& transaction) {
    // The iterator works inside the caller's transaction, so the renamed record stays or goes with
    // that transaction's Commit or Abort, while the cache update below does not.
    VDB::CIterator streams(m_repository->GetStreamTable(), 0, &transaction);
    VDB::TStreamRecord stream;
    stream.ID = m_a;
    // GetEqual finds the record by the ID filled in above. The second argument is true on the
    // reads that an Update follows; plain lookups leave it out. A failing ASSERT here returns from
    // this helper only, and the calling test runs on.
    ASSERT_TRUE(streams.GetEqual(stream, true));
    stream.Name = "Renamed";
    streams.Update(stream);
    streams.Close();
    // From here the cache shows a name that is not committed yet, which is the state the tests
    // want to see cleaned up.
    m_repository->UpdateCachedStream(stream);
    VDB::CIterator configs(m_repository->GetConfigTable(), 0, &transaction);
    VDB::TReposConfigRecord config;
    ASSERT_TRUE(configs.GetFirst(config, true));
    // The step of 5 is what the committing test adds to the earlier counter: a counter of 3 would
    // have to be stored as 8.
    config.NextChangeRef += 5;
    configs.Update(config);
    configs.Close();
    m_repository->SetConfigRecord(config);
  }

  // The cached stream name and change counter, then the stored ones.
  std::pair<std::string, std::uint32_t> Cached() {
    // These helpers return a value, so they use EXPECT; the ASSERT macros need a function
    // returning void.
    VDB::TStreamRecord stream;
    EXPECT_TRUE(m_repository->FindStream(m_a, stream));
    VDB::TReposConfigRecord config;
    m_repository->GetConfigRecord(config);
    return {stream.Name, config.NextChangeRef};
  }
  // Reads without a transaction, so the tests call it before a submit begins or after it has
  // ended, never to look at the uncommitted records of an open one.
  std::pair<std::string, std::uint32_t> Stored() {
    VDB::CIterator streams(m_repository->GetStreamTable(), 0);
    VDB::TStreamRecord stream;
    stream.ID = m_a;
    EXPECT_TRUE(streams.GetEqual(stream));
    VDB::CIterator configs(m_repository->GetConfigTable(), 0);
    VDB::TReposConfigRecord config;
    EXPECT_TRUE(configs.GetFirst(config));
    return {stream.Name, config.NextChangeRef};
  }

  std::uint32_t m_a = 0;
};

TEST_P(CacheClearingTest, InvalidatorOfACommitLeavesTheCachesAsStored) {
  const auto before = Cached();
  VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
  WriteAheadIntoCaches(transaction);
  // CommitWith performs the commit itself, so no separate Commit call follows. Afterwards the
  // tables must hold the new name and the counter raised by 5, and the caches must give the same.
  CStreamCacheInvalidator::CommitWith(transaction, *m_repository);
  EXPECT_EQ(Stored().first, "Renamed");
  EXPECT_EQ(Stored().second, before.second + 5);
  EXPECT_EQ(Cached(), Stored());
}

TEST_P(CacheClearingTest, ClearingAfterAnAbortDropsWhatWasWrittenAhead) {
  const auto before = Cached();
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    WriteAheadIntoCaches(transaction);
    // Shows that the cache really was ahead of the table before the abort; without this the checks
    // at the end could pass with nothing to clear.
    EXPECT_EQ(Cached().first, "Renamed");
    transaction.Abort();
  }
  // The abort takes back the table records but not the cached copies. Clearing comes after it, so
  // that the next reads find the records as they were rolled back.
  ClearRepositoryCaches(*m_repository);
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Cached(), before);
}

// A commit that returns without running the functor (nothing left to commit here; an SQL
// server's phase 2) still clears the caches, and frees the functor (the sanitizer checks).
TEST_P(CacheClearingTest, AFunctorTheCommitDidNotRunIsRunAfterIt) {
  VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
  WriteAheadIntoCaches(transaction);
  // A plain Commit uses up the transaction without the invalidator, so the CommitWith below has
  // nothing left to commit.
  transaction.Commit();
  // Caches out of step with the committed records.
  VDB::TStreamRecord stale;
  ASSERT_TRUE(m_repository->FindStream(m_a, stale));
  stale.Name = "Stale";
  m_repository->UpdateCachedStream(stale);
  VDB::TReposConfigRecord config;
  m_repository->GetConfigRecord(config);
  config.NextChangeRef = 999;
  m_repository->SetConfigRecord(config);
  // Both cached values are now ones that no table holds, so the equality at the end can come only
  // from the caches being cleared.
  ASSERT_EQ(Cached(), std::make_pair(std::string("Stale"), 999u));
  CStreamCacheInvalidator::CommitWith(transaction, *m_repository);
  EXPECT_EQ(Cached(), Stored());
}

// The TEST_P bodies above run only through this instantiation, which supplies the back end that
// GetParam returns.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(CacheClearingTest);

// Drives a submit the way its callers do: Hello, NewSequence, BeginOnA, WriteItem for an item,
// then Commit and Finish. Tests leave out or change single steps to reach the failure paths. The
// cache tests of the base fixture are bound to that class by name and are not repeated here.
class SubmitTest : public CacheClearingTest {
 protected:
  // The base goes first, because it builds the repository in which stream B is looked up.
  void SetUp() override {
    CacheClearingTest::SetUp();
    m_b = Stream("B").ID;
  }

  // The reply is read and dropped, so a later Output call returns only the frames sent after the
  // greeting.
  void Hello(std::uint16_t major, std::uint8_t minor) {
    Request(7, HelloBody(major, minor, 0, VCM::TIdentity()));
    Output();
  }
  // The third argument is the transaction to work in. Null makes the sequence run one of its own,
  // which it also has to commit or roll back.
  std::unique_ptr<CSubmitSequence> NewSequence() {
    return std::make_unique<CSubmitSequence>(m_view, nullptr, nullptr, m_connection.get(), false,
                                             false);
  }
  // Begin on stream A; true when it failed, as Begin answers.
  bool BeginOnA(CSubmitSequence& sequence, const std::string& description = "work",
                const std::string& client = "", const std::string& root = "",
                const std::vector<std::uint32_t>& tasks = {}, std::uint32_t excluded = 0) {
    // Begin takes its task IDs as a CArray, so the vector, which lets callers write a plain list
    // such as {3, 4}, is copied over.
    CArray<std::uint32_t> taskIds;
    for (std::uint32_t id : tasks) taskIds.Add(id);
    // The fixed 4 turns up again in the checks, as MappingID of the stored change and as property
    // 7 of a review.
    return sequence.Begin(description, m_a, 4, "", VCM::TIdentity(), Path(root),
                          VCM::MakeDateTime(1700000000), client, excluded, taskIds);
  }
  // What the per-item operations do for one item: the prepared item is written and the next
  // number taken.
  void WriteItem(CSubmitSequence& sequence) {
    // Needs a sequence whose Begin succeeded and whose Commit has not run: Begin prepares
    // ChangeItem, and a sequence with its own transaction has a null Transaction once it has
    // committed or cancelled.
    VDB::CIterator items(m_repository->GetChangeItemTable(), 0, sequence.Transaction);
    VDB::TChangeItemRecord item = sequence.ChangeItem;
    item.Path = Path("new.txt");
    items.Add(item);
    // The number is set for the item after this one. With NextItem at 2, the prepared record gets
    // 2 and the counter moves to 3, so two items in a row never share a number.
    sequence.ChangeItem.Item = sequence.Change.NextItem++;
  }
  // Looks the change up by its reference instead of its ID, and without a transaction, so it
  // serves to tell whether a submit that has ended left its change behind.
  bool ChangeStored(const std::string& changeId) {
    VDB::CIterator changes(m_repository->GetChangeTable(), VDB::CChangeTable::kIndexChangeID);
    VDB::TChangeRecord change;
    change.ChangeID = changeId;
    return changes.GetEqual(change);
  }
  // With the submit's transaction the count includes changes it has written but not committed;
  // with null it is taken outside any transaction.
  int ChangeCount(VDB::CTransaction* transaction) {
    VDB::CIterator changes(m_repository->GetChangeTable(), 0, transaction);
    VDB::TChangeRecord change;
    int count = 0;
    for (bool found = changes.GetFirst(change); found; found = changes.GetNext(change)) ++count;
    return count;
  }
  // The events accumulate over a test, so loops clear the recorder before each case and can then
  // compare the whole list.
  std::vector<std::uint32_t> EventRows() const {
    return RowsOf(ReportedEvents());
  }
  // The cached record of stream B equals the stored one.
  bool StreamBCachedAsStored() {
    VDB::TStreamRecord cached;
    EXPECT_TRUE(m_repository->FindStream(m_b, cached));
    VDB::CIterator streams(m_repository->GetStreamTable(), 0);
    VDB::TStreamRecord stored;
    stored.ID = m_b;
    EXPECT_TRUE(streams.GetEqual(stored));
    // Only the name is compared, which is the one field RenameBInTableOnly alters.
    return cached.Name == stored.Name;
  }
  // Renames B in the table behind the cache's back.
  void RenameBInTableOnly(const std::string& name) {
    VDB::TStreamRecord loaded;
    // The lookup comes first to have B in the cache under its old name. If B were not cached yet,
    // a later lookup could read the new name from the table and nothing would be stale.
    ASSERT_TRUE(m_repository->FindStream(m_b, loaded));
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator streams(m_repository->GetStreamTable(), 0, &transaction);
    VDB::TStreamRecord stream;
    stream.ID = m_b;
    ASSERT_TRUE(streams.GetEqual(stream, true));
    stream.Name = name;
    streams.Update(stream);
    streams.Close();
    transaction.Commit();
    // Guards the tests that rely on a stale entry: if the cache had followed the table by itself,
    // their later check would prove nothing.
    ASSERT_FALSE(StreamBCachedAsStored());
  }

  std::uint32_t m_b = 0;
};

TEST_P(SubmitTest, BeginChecksItsRequest) {
  Hello(2011, 1);
  VDB::TPolicySetRecord ignore;  // the user's "Ignore File Paths", with empty pieces
  ignore.User = m_connection->GetUserContext().GetRecord().ID;
  ignore.PolicySet.SetString(26, "*.o;;lib/*.tmp,");
  Add(m_application->GetPolicySetTable(), ignore, true);
  // The record went straight into the table, so the policy sets the application holds are dropped
  // for Begin to see it.
  m_application->InvalidatePolicySets();
  struct Case {
    const char* Name;
    std::string Description, Client, Root;
    std::uint32_t Event;  // 0: accepted
  } const cases[] = {
      {"no description and no client name", "", "", "", VSM::Event::E0540},
      {"no description but a client name", "", "bob@box", "", 0},
      {"a root folder that exists", "work", "", "lib", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    m_recorder->Calls.clear();
    auto sequence = NewSequence();
    const bool failed = BeginOnA(*sequence, c.Description, c.Client, c.Root);
    EXPECT_EQ(failed, c.Event != 0);
    EXPECT_EQ(EventRows(),
              c.Event != 0 ? std::vector<std::uint32_t>{c.Event} : std::vector<std::uint32_t>{});
    if (!failed) {
      // A submit without a client name is stored with "@" in its place, while a given name such as
      // "bob@box" is kept unchanged.
      EXPECT_EQ(sequence->Change.Client, c.Client.empty() ? "@" : c.Client);
      EXPECT_EQ(std::vector<std::string>(sequence->IgnorePatterns.begin(),
                                         sequence->IgnorePatterns.end()),
                (std::vector<std::string>{"*.O", "LIB/*.TMP"}));
    }
  }
  auto missing = NewSequence();
  // Calls Begin directly, because BeginOnA always passes stream A and this case needs a stream
  // that does not exist.
  EXPECT_TRUE(missing->Begin("work", 999, 0, "", VCM::TIdentity(), Path(""), wxDateTime(), "", 0,
                             CArray<std::uint32_t>()));
  EXPECT_EQ(EventRows().back(), VSM::Event::E0019);
  EXPECT_EQ(ReportedEvents().back().P1, "999");
}

TEST_P(SubmitTest, ACommitWithoutItemsIsRefusedAndLeavesNothing) {
  Hello(2011, 1);
  const auto before = Stored();
  auto sequence = NewSequence();
  ASSERT_FALSE(BeginOnA(*sequence));
  // Begin takes the stored counter as the change's number. With the counter at 3 the change is
  // number 3, and since the refusal rolls the advance back, the counter must read 3 again at the
  // end.
  EXPECT_EQ(sequence->Change.RefNo, 0u + before.second);
  bool empty = false;
  // The first argument asks for the commit, yet the answer is false: having no items is a failure
  // of its own, reported through the flag, Failed and a warning.
  EXPECT_FALSE(sequence->Commit(true, &empty));
  EXPECT_TRUE(empty);
  EXPECT_TRUE(sequence->Failed);
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::W0484});
  sequence->Finish();
  EXPECT_FALSE(ChangeStored(sequence->Change.ChangeID));
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Cached(), before);
}

// A cancelled submit, and one dropped after a failed Begin step, leave neither records nor
// caches ahead of the database.
TEST_P(SubmitTest, ACancelledOrDroppedSubmitLeavesTheCachesAsStored) {
  Hello(2011, 1);
  const auto before = Stored();
  std::string changeId;
  {
    auto sequence = NewSequence();
    ASSERT_FALSE(BeginOnA(*sequence));
    WriteItem(*sequence);
    changeId = sequence->Change.ChangeID;
    // False as the first argument cancels the submit. The sequence gives up its transaction within
    // this call, so no Finish is needed to release it.
    EXPECT_FALSE(sequence->Commit(false, nullptr));
    EXPECT_EQ(sequence->Transaction, nullptr);
  }
  EXPECT_FALSE(ChangeStored(changeId));
  EXPECT_EQ(Cached(), before);
  {
    // Neither Commit nor Finish is called in this round, so the destructor alone has to undo what
    // Begin wrote.
    auto sequence = NewSequence();
    ASSERT_FALSE(BeginOnA(*sequence));
  }  // dropped by its driver without a commit
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Cached(), before);
}

// A submit dropped by its driver after it wrote an item rolls its own transaction back: nothing
// it wrote is stored, and on the native engine no transaction of it is left running and none of
// the pages it locked stays held, so other writers are not kept waiting.
TEST_P(SubmitTest, AnAbandonedSubmitRollsBackAndReleasesItsPages) {
  Hello(2011, 1);
  const auto before = Stored();
  auto* native = dynamic_cast<VDB::CDatabaseNative*>(m_repository->GetDatabase());
  // Ties the cast to the back end under test. Otherwise a cast that failed on the native engine
  // would quietly skip the transaction and lock checks below.
  ASSERT_EQ(native != nullptr, GetParam() == CRepositoryBuilder::EBackEnd::kNative);
  // Page locks held by any transaction, summed over the data file's pages.
  const auto heldPages = [&] {
    TDB::CDatabase& engine = *native->GetEngine();
    std::uint32_t held = 0;
    // Pages are numbered from 1, so the page count itself is the last valid number and the loop
    // includes it.
    for (std::uint32_t page = 1; page <= engine.GetPageCount(); ++page) {
      held += engine.GetPageCache()->GetLockCount(page);
    }
    return held;
  };
  std::string changeId;
  {
    auto sequence = NewSequence();
    ASSERT_FALSE(BeginOnA(*sequence));
    WriteItem(*sequence);
    changeId = sequence->Change.ChangeID;
    if (native != nullptr) {
      // These two checks give the ones after the scope their meaning: a transaction is running and
      // pages are locked now, so zeros later show that both were released.
      ASSERT_EQ(native->GetEngine()->GetTransactionCount(), 1u);
      ASSERT_NE(heldPages(), 0u);
    }
  }
  EXPECT_FALSE(ChangeStored(changeId));
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Cached(), before);
  if (native != nullptr) {
    EXPECT_EQ(native->GetEngine()->GetTransactionCount(), 0u);
    EXPECT_EQ(heldPages(), 0u);
  }
}

// Every client's change is committed whole by Commit, before the client hears of it, and the
// caches follow at once.
TEST_P(SubmitTest, ASubmitIsCommittedByItsCommitAndClearsTheCaches) {
  // Both client versions go through the same steps and must give the same result.
  for (const std::uint16_t major : {2005, 2011}) {
    SCOPED_TRACE(major);
    Hello(major, 1);
    // The submit works on stream A and never touches B, so B's stale cache entry can be put right
    // only by the clearing at commit. The name differs in each round, B2005 and then B2011, which
    // makes the entry stale again the second time.
    RenameBInTableOnly("B" + std::to_string(major));
    m_recorder->Calls.clear();
    const auto before = Stored();
    auto sequence = NewSequence();
    ASSERT_FALSE(BeginOnA(*sequence));
    WriteItem(*sequence);
    sequence->FileItemCount = 1;
    // Starts as true, so that the false expected below shows that Commit set it.
    bool empty = true;
    EXPECT_TRUE(sequence->Commit(true, &empty));
    EXPECT_FALSE(empty);
    EXPECT_FALSE(sequence->Failed);
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::I0012});
    EXPECT_EQ(ReportedEvents()[0].P1, sequence->Change.ChangeID);
    EXPECT_TRUE(ChangeStored(sequence->Change.ChangeID));
    EXPECT_TRUE(StreamBCachedAsStored());
    EXPECT_EQ(sequence->Transaction, nullptr);
    // The commit is already complete, so Finish must change nothing; the same checks are repeated
    // after it to show that.
    sequence->Finish();
    EXPECT_TRUE(ChangeStored(sequence->Change.ChangeID));
    EXPECT_TRUE(StreamBCachedAsStored());
    // One submit uses exactly one change number, even though both Commit and Finish have run.
    EXPECT_EQ(Stored().second, before.second + 1);
    EXPECT_EQ(Cached(), Stored());

    VDB::CIterator changes(m_repository->GetChangeTable(), VDB::CChangeTable::kIndexChangeID);
    VDB::TChangeRecord change;
    change.ChangeID = sequence->Change.ChangeID;
    ASSERT_TRUE(changes.GetEqual(change));
    std::uint32_t files = 0;
    EXPECT_TRUE(change.Props.GetUInt32(CSubmitSequence::kChangePropFileItemCount, files));
    EXPECT_EQ(files, 1u);
    // Preset to 9, which neither property should hold, so a zero afterwards must have been read
    // from the stored change.
    std::uint8_t quiet = 9, merges = 9;
    EXPECT_TRUE(change.Props.GetProperty(CSubmitSequence::kChangePropSharedFolder, &quiet, 1));
    EXPECT_TRUE(change.Props.GetProperty(CSubmitSequence::kChangePropMergesChanges, &merges, 1));
    EXPECT_EQ(quiet, 0);
    EXPECT_EQ(merges, 0);
    EXPECT_EQ(change.MappingID, 4u);
    EXPECT_EQ(change.StreamID, m_a);
  }
}

// While a submit is open every session reads the stream's last change and the next change
// number as stored; its commit publishes the new ones, and a cancelled submit never does.
TEST_P(SubmitTest, AnOpenSubmitsHeadReachesTheCachesOnlyThroughItsCommit) {
  Hello(2011, 1);
  // The pair is the stream's last change number and the next number to hand out. storedHead
  // returns the same pair from the tables.
  const auto cachedHead = [&] {
    VDB::TStreamRecord stream;
    EXPECT_TRUE(m_repository->FindStream(m_a, stream));
    VDB::TReposConfigRecord config;
    m_repository->GetConfigRecord(config);
    return std::make_pair(stream.LastChangeRefNo, config.NextChangeRef);
  };
  const auto storedHead = [&] {
    VDB::CIterator streams(m_repository->GetStreamTable(), 0);
    VDB::TStreamRecord stream;
    stream.ID = m_a;
    EXPECT_TRUE(streams.GetEqual(stream));
    return std::make_pair(stream.LastChangeRefNo, Stored().second);
  };
  // The cancelled round comes first, so the second one also shows that it left nothing behind: the
  // same number is handed out again.
  for (const bool proceed : {false, true}) {
    SCOPED_TRACE(proceed);
    const auto before = storedHead();
    ASSERT_EQ(cachedHead(), before);
    auto sequence = NewSequence();
    ASSERT_FALSE(BeginOnA(*sequence));
    WriteItem(*sequence);
    const std::uint32_t refNo = sequence->Change.RefNo;
    ASSERT_EQ(refNo, before.second);
    // The submit has taken its number and written an item by now, but nothing of that may show in
    // the caches that every session reads.
    EXPECT_EQ(cachedHead(), before);
    EXPECT_EQ(sequence->Commit(proceed, nullptr), proceed);
    sequence->Finish();
    // Starting from a head of (1, 3), the submit gets number 3. Cancelled, the head stays (1, 3);
    // committed, it becomes (3, 4).
    const auto after = proceed ? std::make_pair(refNo, refNo + 1) : before;
    EXPECT_EQ(storedHead(), after);
    EXPECT_EQ(cachedHead(), after);
  }
}

// Work left unresolved fails the commit with the transaction still open; a Finish after it
// discards that transaction rather than completing it.
TEST_P(SubmitTest, AFinishAfterAFailedCommitCommitsNothing) {
  Hello(2011, 1);
  const auto before = Stored();
  struct Case {
    const char* Name;
    bool File;
    std::uint32_t Event;
  } const cases[] = {{"file", true, VSM::Event::E0399}, {"folder", false, VSM::Event::E0401}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    m_recorder->Calls.clear();
    auto sequence = NewSequence();
    ASSERT_FALSE(BeginOnA(*sequence));
    WriteItem(*sequence);
    (c.File ? sequence->PendingFilePaths : sequence->PendingFolderPaths).Add(Path("gone/n.txt"));
    EXPECT_FALSE(sequence->Commit(true, nullptr));
    EXPECT_TRUE(sequence->Failed);
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{c.Event});
    // The path is reported with a leading backslash and backslashes as separators, although it was
    // given as "gone/n.txt".
    EXPECT_EQ(ReportedEvents()[0].P1, "\\gone\\n.txt");
    // Failed is set at this point and the transaction still holds the change and its item. If
    // Finish committed regardless, the lookup below would find the change.
    sequence->Finish();
    EXPECT_EQ(sequence->Transaction, nullptr);
    EXPECT_FALSE(ChangeStored(sequence->Change.ChangeID));
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(Cached(), before);
  }
}

TEST_P(SubmitTest, ABorrowedTransactionIsLeftToItsDriver) {
  Hello(2011, 1);
  VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
  std::string changeId;
  {
    // The sequence gets the address of a transaction that outlives it, so ending the transaction
    // stays with this test.
    CSubmitSequence sequence(m_view, nullptr, &transaction, m_connection.get(), false, false);
    ASSERT_FALSE(BeginOnA(sequence));
    WriteItem(sequence);
    changeId = sequence.Change.ChangeID;
    // Commit succeeds here without ending the transaction: the pointer is still set after Finish,
    // and the transaction still has its peer once the sequence is gone.
    EXPECT_TRUE(sequence.Commit(true, nullptr));
    sequence.Finish();
    EXPECT_EQ(sequence.Transaction, &transaction);
  }
  ASSERT_NE(transaction.GetPeer(), nullptr);
  // The driver's own commit is what stores the change. It goes through the invalidator so that the
  // caches follow, as they do for a sequence that owns its transaction.
  CStreamCacheInvalidator::CommitWith(transaction, *m_repository);
  EXPECT_TRUE(ChangeStored(changeId));
  EXPECT_EQ(Cached(), Stored());
}

TEST_P(SubmitTest, ATakenChangeReferenceGetsASuffix) {
  Hello(2011, 1);
  std::string reference;
  {
    auto first = NewSequence();
    ASSERT_FALSE(BeginOnA(*first));
    reference = first->Change.ChangeID;
  }  // dropped: the next Begin formats the same reference
  // High numbers keep the two planted changes apart from the number the next Begin takes; only
  // their references are meant to collide.
  std::uint32_t refNo = 1000;
  // Occupies both the plain reference and the one ending in "-1", so Begin has to try twice and
  // ends at "-2".
  for (const std::string& taken : {reference, reference + "-1"}) {
    VDB::TChangeRecord change;
    change.ChangeID = taken;
    change.StreamID = m_b;
    change.RefNo = refNo++;
    Add(m_repository->GetChangeTable(), change);
  }
  auto sequence = NewSequence();
  ASSERT_FALSE(BeginOnA(*sequence));
  EXPECT_EQ(sequence->Change.ChangeID, reference + "-2");
}

// The action the entry names does not exist: the action reports it and the submit fails.
TEST_P(SubmitTest, AnIssueEntryWhoseActionFailsFailsTheSubmit) {
  Hello(2011, 1);
  SetPolicies({{9, true}});  // Issue Use
  const auto before = Stored();
  for (const std::uint32_t mode : {CSubmitSequence::kModeDirect, CSubmitSequence::kModeReview}) {
    SCOPED_TRACE(mode);
    m_recorder->Calls.clear();
    auto sequence = NewSequence();
    sequence->Mode = mode;
    // Entries and IssueCount are set before Begin. Neither issue 41 nor action 2 has been added to
    // the tables in this test.
    sequence->AddIssue(41, 2, 0, "", "", "BUG-41", 1, 0, 0, VCM::CPropertyList());
    sequence->IssueCount = 1;
    ASSERT_FALSE(BeginOnA(*sequence));
    // A direct submit without an item would be refused as empty before the outcome of the issue
    // entry could be seen. A review creates no change, so there is nothing for an item to belong
    // to.
    if (mode == CSubmitSequence::kModeDirect) WriteItem(*sequence);
    EXPECT_FALSE(sequence->Commit(true, nullptr));
    EXPECT_TRUE(sequence->Failed);
    EXPECT_EQ(EventRows(), (std::vector<std::uint32_t>{VSM::Event::W0187, VSM::Event::E0419}));
    EXPECT_EQ(ReportedEvents()[0].P1, "BUG-41");
    EXPECT_EQ(ReportedEvents()[1].P1, "BUG-41");
  }
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Cached(), before);
}

// An issue entry whose action runs: the issue takes the action's state in the submit's
// transaction, and its history entry is linked to the new change.
TEST_P(SubmitTest, AnIssueEntryPerformsItsActionForTheChange) {
  Hello(2011, 1);
  SetPolicies({{9, true}});  // Issue Use
  const std::uint32_t user = m_connection->GetUserContext().GetRecord().ID;
  VDB::TIssueTypeRecord type;
  type.Name = "Bug";
  Add(m_application->GetIssueTypeTable(), type, true);
  VDB::TIssueStateRecord done;
  // Add has filled in the ID the table gave the type, and the state, action and issue below refer
  // to one another through such IDs. The records must therefore be added in this order.
  done.IssueTypeID = type.ID;
  done.Name = "Done";
  Add(m_application->GetIssueStateTable(), done, true);
  VDB::TIssueActionRecord resolve;
  resolve.Type = type.ID;
  resolve.Name = "Resolve";
  // The issue ends up in this state, which is how the test recognises that the action ran.
  resolve.EndState = done.ID;
  resolve.InvalidEndUsers.Add(0);
  resolve.InvalidOperators.Add(0);
  Add(m_application->GetIssueActionTable(), resolve, true);
  VDB::TIssueRecord issue;
  issue.Ref = "BUG-41";
  issue.Type = type.ID;
  issue.User = user;
  Add(m_repository->GetIssueTable(), issue);

  auto sequence = NewSequence();
  sequence->AddIssue(issue.ID, resolve.ID, user, "fixed it", "1h", "BUG-41", type.ID, 0, user,
                     VCM::CPropertyList());
  sequence->IssueCount = 1;
  ASSERT_FALSE(BeginOnA(*sequence));
  WriteItem(*sequence);
  ASSERT_TRUE(sequence->Commit(true, nullptr));
  sequence->Finish();
  EXPECT_EQ(RowsOf(ReportedEvents()), std::vector<std::uint32_t>{VSM::Event::I0012});

  VDB::TIssueRecord stored;
  stored.ID = issue.ID;
  ASSERT_TRUE(VDB::CIterator(m_repository->GetIssueTable(), 0).GetEqual(stored));
  EXPECT_EQ(stored.State, done.ID);
  const auto history =
      VSM::Test::ReadAll<VDB::TIssueHistoryRecord>(m_repository->GetIssueHistoryTable());
  ASSERT_EQ(history.size(), 1u);
  // The history entry names the change by its RefNo, while the cross reference below uses the
  // record's ID. The two are different numbers and must not be exchanged.
  EXPECT_EQ(history[0].ChangeRef, sequence->Change.RefNo);
  EXPECT_EQ(history[0].Description, "fixed it");
  const auto links = VSM::Test::ReadAll<VDB::TIssueXRefRecord>(m_repository->GetIssueXRefTable());
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].ChangeID, sequence->Change.ID);
  EXPECT_EQ(links[0].IssueHistoryID, history[0].ID);
}

TEST_P(SubmitTest, AReviewIsAWorkspaceChangeWithoutAChange) {
  Hello(2011, 1);
  const auto before = Stored();
  const int changesBefore = ChangeCount(nullptr);
  auto sequence = NewSequence();
  sequence->Mode = CSubmitSequence::kModeReview;
  sequence->AddIssue(41, 2, 0, "", "", "BUG-41", 1, 0, 0, VCM::CPropertyList());
  sequence->AddIssue(42, 2, 0, "", "", "BUG-42", 1, 0, 0, VCM::CPropertyList());
  sequence->IssueCount = 2;
  ASSERT_FALSE(BeginOnA(*sequence, "review me", "", "lib"));
  EXPECT_EQ(sequence->NextReviewItem, 1u);
  // The reference is built from the review's own ID: a review with ID 12 is called "review/12".
  EXPECT_EQ(sequence->GetChangeReference(), "review/" + std::to_string(sequence->ReviewChange.ID));

  // Nothing has been committed yet, so the review is read through the sequence's own transaction.
  VDB::CIterator reviews(m_repository->GetWSChangeTable(), 0, sequence->Transaction);
  VDB::TWSChangeRecord review;
  review.ID = sequence->ReviewChange.ID;
  ASSERT_TRUE(reviews.GetEqual(review));
  EXPECT_EQ(review.StreamID, m_a);
  EXPECT_EQ(review.Description, "review me");
  // Two issues were added, but the field holds only the reference of the first; both IDs are found
  // in the properties.
  EXPECT_EQ(review.Change, "BUG-41");
  // The issue IDs lie under consecutive property numbers from 34464 on, in the order they were
  // added: 41 under 34464 and 42 under 34465. Property 7 is the 4 that BeginOnA passes.
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> properties = {
      {1, 1}, {3, 0}, {7, 4}, {8, m_view->GetClientID()}, {34464, 41}, {34465, 42}};
  for (const auto& [id, value] : properties) {
    std::uint32_t stored = 0xFFFFFFFF;
    EXPECT_TRUE(review.Props.GetUInt32(id, stored)) << id;
    EXPECT_EQ(stored, value) << id;
  }
  std::string root;
  EXPECT_TRUE(review.Props.GetString(6, root));
  EXPECT_EQ(root, "\\lib");
  reviews.Close();
  // No change record, and neither the stream nor the configuration written.
  EXPECT_EQ(sequence->Change.ID, 0u);
  EXPECT_EQ(ChangeCount(sequence->Transaction), changesBefore);
  EXPECT_EQ(Cached(), before);
}

TEST_P(SubmitTest, TasksAreCompletedInTheSubmitsStreamOnly) {
  SetPolicies({{47, true}});  // Task Administrator
  Hello(2011, 1);
  VDB::TStreamDataRecord feature(1);
  feature.Name = "FA";
  feature.Type = VDB::TStreamDataRecord::kTypeFeature;
  feature.StreamID = m_a;
  Add(m_repository->GetStreamDataTable(), feature);
  feature = VDB::TStreamDataRecord(2);
  feature.Name = "FB";
  feature.Type = VDB::TStreamDataRecord::kTypeFeature;
  feature.StreamID = m_b;
  Add(m_repository->GetStreamDataTable(), feature);
  // The tasks carry no stream of their own here. TA belongs to stream A and TB to stream B only
  // through their parent features, 1 and 2.
  for (const auto& [id, parent, name] : {std::tuple{3u, 1u, "TA"}, std::tuple{4u, 2u, "TB"}}) {
    VDB::TStreamDataRecord task(id);
    task.Name = name;
    task.Type = VDB::TStreamDataRecord::kTypeTask;
    task.ParentID = parent;
    Add(m_repository->GetStreamDataTable(), task);
  }

  auto sequence = NewSequence();
  EXPECT_TRUE(BeginOnA(*sequence, "work", "", "", {3, 4}));
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::W0428});
  EXPECT_EQ(ReportedEvents()[0].P1, "TB");
  // TA was completed before TB was refused, in the transaction that the failed begin gave up
  // at once: nothing of it is stored.
  ASSERT_EQ(sequence->TaskIds.GetCount(), 1);
  EXPECT_EQ(sequence->Transaction, nullptr);
  VDB::TStreamDataRecord task(3);
  sequence.reset();
  {
    VDB::CIterator items(m_repository->GetStreamDataTable(), 0);
    ASSERT_TRUE(items.GetEqual(task));
    EXPECT_EQ(task.State, VDB::TStreamDataRecord::kStateOpen);
  }

  // TA alone: completed with the change, which the task's history names.
  sequence = NewSequence();
  ASSERT_FALSE(BeginOnA(*sequence, "work", "", "", {3}));
  WriteItem(*sequence);
  ASSERT_TRUE(sequence->Commit(true, nullptr));
  sequence->Finish();
  VDB::CIterator items(m_repository->GetStreamDataTable(), 0);
  ASSERT_TRUE(items.GetEqual(task));
  EXPECT_EQ(task.State, VDB::TStreamDataRecord::kStateCompleted);
  EXPECT_EQ(task.OwnerID, 0u);
  VDB::CIterator history(m_repository->GetStreamDataHistoryTable(), 0);
  VDB::TStreamDataHistoryRecord entry;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> linked;  // (item, flags)
  for (bool found = history.GetFirst(entry); found; found = history.GetNext(entry)) {
    // Reset for each entry, so one without the property counts as 0 and does not inherit the flags
    // of the entry before it.
    std::uint32_t flags = 0;
    entry.Props.GetUInt32(VRO::kHistoryPropChangeFlags, flags);
    if (entry.ChangeRef == sequence->Change.RefNo) linked.emplace_back(entry.StreamDataID, flags);
  }
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].first, 3u);
  // The mask looks at two bits and wants just the lower one set: 0x2001 would pass, 0x6000 would
  // not.
  EXPECT_EQ(linked[0].second & 0x6000u, 0x2000u);
}

TEST_P(SubmitTest, ATaskThatCannotBeCompletedFailsTheBegin) {
  SetPolicies({{47, true}});  // Task Administrator
  Hello(2011, 1);
  const auto item = [](std::uint32_t id, std::uint8_t type, const std::string& name,
                       std::uint32_t parent, std::uint32_t state) {
    VDB::TStreamDataRecord record(id);
    record.Type = type;
    record.Name = name;
    record.ParentID = parent;
    record.State = state;
    return record;
  };
  constexpr std::uint8_t kFeature = VDB::TStreamDataRecord::kTypeFeature;
  constexpr std::uint8_t kTask = VDB::TStreamDataRecord::kTypeTask;
  constexpr std::uint32_t kOpen = VDB::TStreamDataRecord::kStateOpen;
  constexpr std::uint32_t kDone = VDB::TStreamDataRecord::kStateCompleted;
  VDB::TStreamDataRecord open = item(1, kFeature, "FA", 0, kOpen);
  VDB::TStreamDataRecord done = item(2, kFeature, "FC", 0, kDone);
  // Only the features get a stream; the tasks are tied to stream A through their parent.
  open.StreamID = done.StreamID = m_a;
  for (VDB::TStreamDataRecord record :
       {open, done, item(3, kTask, "under a completed feature", 2, kOpen),
        item(4, kTask, "completed", 1, kDone), item(5, kTask, "", 1, kOpen)})
    Add(m_repository->GetStreamDataTable(), record);  // the table numbers them 1 to 5

  // Tasks 3 and 4 are reported with the word "Task" as first parameter, not with their names. Task
  // 99 does not exist and task 5 has an empty name, so those two are reported by number.
  struct Case {
    std::uint32_t Task;
    std::uint32_t Event;
    const char* P1;
  } const cases[] = {
      {99, VSM::Event::W0426, "99"},
      {3, VSM::Event::W0464, "Task"},
      {4, VSM::Event::W0447, "Task"},
      {5, VSM::Event::E0552, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Task);
    m_recorder->Calls.clear();
    m_events.clear();
    auto sequence = NewSequence();
    EXPECT_TRUE(BeginOnA(*sequence, "work", "", "", {c.Task}));
    ASSERT_EQ(EventRows(), std::vector<std::uint32_t>{c.Event});
    EXPECT_EQ(ReportedEvents()[0].P1, c.P1);
    // A task enters TaskIds only once it has been completed, so a refused one must not appear
    // there.
    EXPECT_EQ(sequence->TaskIds.GetCount(), 0);
  }
}

// The client's submit target as the handler: a refused empty change, then a committed one.
TEST_P(SubmitTest, TheClientsSubmitTargetHearsTheOutcome) {
  Hello(2011, 1);
  for (const bool withItem : {false, true}) {
    SCOPED_TRACE(withItem);
    auto* state = new CSubmitState(m_connection.get(), *m_view, nullptr);  // the connection's
    // Drops what creating the state sent, leaving only the frames of the outcome to compare.
    Output();
    CSubmitSequence& sequence = state->GetSequence();
    ASSERT_FALSE(BeginOnA(sequence));
    if (withItem) WriteItem(sequence);
    EXPECT_EQ(sequence.Commit(true, nullptr), withItem);
    sequence.Finish();
    const std::string& reference = sequence.Change.ChangeID;
    std::vector<Bytes> expected;
    // A refused empty change sends one frame more, ahead of the closing one.
    if (!withItem) expected.push_back(ExpectedFrame(state->GetTargetId(), 21));
    // The closing frame goes out in both rounds; its first byte tells success (1) from refusal
    // (0). A second byte of 1, the 16-bit length of the reference and its characters follow.
    expected.push_back(ExpectedFrame(state->GetTargetId(), SubmitMessage::kCommitted,
                                     Cat({{static_cast<std::uint8_t>(withItem ? 1 : 0), 1},
                                          U16(static_cast<std::uint32_t>(reference.size())),
                                          Bytes(reference.begin(), reference.end())})));
    std::vector<Bytes> sent;
    for (const KORVAN::Test::TFrame& frame : Output()) sent.push_back(frame.Bytes);
    // The complete list is compared, so an extra frame, a missing one or a changed order fails the
    // test.
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(ChangeStored(reference), withItem);
  }
}

TEST_P(SubmitTest, SharedFoldersStartOnceAndNeverTheExcludedOne) {
  Hello(2011, 1);
  VDB::TStreamComponentRecord lib;
  lib.SrcStreamID = m_a;
  lib.SrcStreamPath = Path("lib");
  lib.DstStreamID = m_b;
  lib.DstStreamPath = Path("shared");
  Add(m_repository->GetStreamComponentTable(), lib);
  // Copies the direction from A to B and replaces only the two paths.
  VDB::TStreamComponentRecord docs = lib;
  docs.SrcStreamPath = Path("docs");
  docs.DstStreamPath = Path("docs");
  Add(m_repository->GetStreamComponentTable(), docs);
  VDB::TStreamComponentRecord into;  // B's "pub" is shared into A's "pub"
  into.SrcStreamID = m_b;
  into.SrcStreamPath = Path("pub");
  into.DstStreamID = m_a;
  into.DstStreamPath = Path("pub");
  Add(m_repository->GetStreamComponentTable(), into);
  VDB::CIterator components(m_repository->GetStreamComponentTable(), 0);
  std::vector<std::uint32_t> ids;
  // The record serves as a read buffer here and loses its earlier content. The IDs are used by
  // position below, in the order the folders were added: lib, docs, pub.
  for (bool found = components.GetFirst(lib); found; found = components.GetNext(lib))
    ids.push_back(lib.ID);
  components.Close();
  ASSERT_EQ(ids.size(), 3u);

  auto sequence = NewSequence();
  ASSERT_FALSE(BeginOnA(*sequence, "work", "", "", {}, ids[1]));  // "docs" excluded
  // A is the source of lib and docs, and excluding docs leaves one. A is the destination of pub,
  // which makes the single target folder.
  EXPECT_EQ(sequence->SourceSharedFolders.GetCount(), 1);
  EXPECT_EQ(sequence->TargetSharedFolders.GetCount(), 1);
  // A rename into "lib" starts it; a second item there and one in "docs" start nothing more.
  sequence->StartSharedFolderSubmits(Path("top.c"), Path("LIB/x.c"));
  sequence->StartSharedFolderSubmits(Path("lib/y.c"), Path(""));
  sequence->StartSharedFolderSubmits(Path("docs/a.txt"), Path(""));
  EXPECT_EQ(sequence->SourceFolderSubmits.GetCount(), 1);
  // A started folder moves out of this list into SourceFolderSubmits, so a second item below lib
  // finds nothing left to start. "LIB/x.c" matched "lib", so case does not count.
  EXPECT_EQ(sequence->SourceSharedFolders.GetCount(), 0);
  EXPECT_EQ(sequence->TargetFolderSubmits.GetCount(), 0);
  sequence->StartSharedFolderSubmits(Path("pub/n.txt"), Path(""));
  EXPECT_EQ(sequence->TargetFolderSubmits.GetCount(), 1);

  std::string pathText, streamName;
  EXPECT_TRUE(sequence->FindSharedFolderAt(Path(""), pathText, streamName, ids[1]));
  // This text uses forward slashes, unlike the paths in the events and the review's root property.
  EXPECT_EQ(pathText, "/pub");
  EXPECT_EQ(streamName, "B");
  EXPECT_FALSE(sequence->FindSharedFolderAt(Path("a"), pathText, streamName, 0));

  // A failed submit drops its mirrors uncommitted.
  sequence->Failed = true;
  EXPECT_FALSE(sequence->CommitSharedFolderSubmits());
  EXPECT_EQ(sequence->SourceFolderSubmits.GetCount(), 0);
  EXPECT_EQ(sequence->TargetFolderSubmits.GetCount(), 0);
  EXPECT_TRUE(ReportedEvents().empty());
}

// Covers only the tests written for SubmitTest; the base fixture has its own instantiation above.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(SubmitTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
