/*
 * Checks the conversion that a repository start runs on the layout of an older server, in which
 * reviews and old workspace change items become workspace changes and their items, and the data
 * moves to the new item IDs. SetUp writes the old layout into a new repository and closes it, so
 * that the next Open as a server converts. One test follows records, properties and data to their
 * new places; the others damage the old layout first and expect the start to fail and leave it as
 * it was. m_issues carries the issue IDs from the set-up to the checks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "repository/BuiltRepositoryTest.h"
#include "server/EventRows.h"
#include "support/BuildScript.h"
#include "vcm/DateTime.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSM::Test {
namespace {

using KORVAN::Test::MakeRandomContent;

constexpr VFH::StreamFlags kRaw = 192;        // item data as stored
constexpr VFH::StreamFlags kCompressed = 66;  // old review item data

// Item data of the old layout, by old key.
const std::string kOldItem1 = MakeRandomContent(700, 1);     // old item 1
// The contents differ in length and seed, so data that ends up under the wrong item cannot compare
// equal.
const std::string kOldItem4 = MakeRandomContent(5, 4);       // old item 4
const std::string kOldItem6 = MakeRandomContent(1300, 6);    // old item 6
const std::string kReviewItem = MakeRandomContent(2000, 7);  // review 1, item 1

// Filled once by a lambda that is called on the spot, which lets the constant stay const. The
// bytes are 1 to 20.
const VCM::TIdentity kClientIdentity = [] {
  std::uint8_t bytes[20];
  for (std::uint8_t i = 0; i < 20; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return VCM::TIdentity(bytes);
}();
const VCM::TIdentity kWorkspace = [] {
  std::uint8_t bytes[20];
  // The bytes run from 0xA0 to 0xB3 and share none with the client identity, so mixing up the two
  // would show.
  for (std::uint8_t i = 0; i < 20; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return VCM::TIdentity(bytes);
}();

// A repository in the layout of an older server: database version 0, upgrade level 101, two
// reviews ("prechange", "precitems", data in "precdata"), four old workspace change items with
// data in "shelvefiledata" under their own IDs (1, 2, 4 and 6), two issues, a client identity
// and a task with history.
class ReviewConversionTest : public BuiltRepositoryTest {
 protected:
  // All of the old layout is written in one transaction. The repository is then dropped, so that a
  // test's own Open is a fresh start that reads the lowered level.
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    ASSERT_TRUE(Open());
    InTransaction([&](VDB::CTransaction& transaction) { WriteOldLayout(transaction); });
    m_repository.reset();
    m_events.clear();
  }

  // The order matters in one place: the issues come before the reviews, which refer to them by the
  // IDs collected in m_issues.
  void WriteOldLayout(VDB::CTransaction& transaction) {
    CRepository& repository = Repository();
    {
      VDB::CIterator configs(repository.GetConfigTable(), 0, &transaction);
      VDB::TReposConfigRecord config;
      ASSERT_TRUE(configs.GetFirst(config, true));
      // Changes the record that the first Open made and adds none; ExpectOldLayout later requires
      // exactly one.
      config.Props.SetUInt32(17, 101);
      configs.Update(config);
    }
    {
      VDB::CIterator identities(repository.GetClientIdentityTable(), 0, &transaction);
      VDB::TClientIdentityRecord identity;
      // User and host together match the text "bob@host1" in the first review, which is how the
      // conversion gets from that text to the identity.
      identity.UserName = "bob";
      identity.HostName = "host1";
      identity.Identity = kClientIdentity;
      identities.Add(identity);
    }
    {
      VDB::CIterator issues(repository.GetIssueTable(), 0, &transaction);
      for (const char* ref : {"ISS-1", "ISS-2"}) {
        VDB::TIssueRecord issue;
        issue.Ref = ref;
        issues.Add(issue);
        // Add has written the new ID into the record.
        m_issues.push_back(issue.ID);
      }
    }
    {
      VDB::CWSChangeItemTableOld oldItems(Database());
      ASSERT_TRUE(oldItems.Open({}, &transaction, true));
      VDB::CIterator iterator(&oldItems, 0, &transaction);
      // The gaps are deliberate: the new IDs run from 1 without gaps, so 1 and 2 stay, 4 becomes 3
      // and 6 becomes 4. The data of old item 4 therefore has to leave entry 4 before that of old
      // item 6 can move in.
      const std::pair<std::uint32_t, std::uint16_t> items[] = {{1, 1}, {2, 2}, {4, 0}, {6, 1}};
      for (const auto& [id, type] : items) {
        VDB::TWSChangeItemRecordOld item;
        item.ID = id;
        item.WSChange = 50;
        item.Item = id;
        item.Type = type;
        item.LockFlags = 0x11;
        EXPECT_TRUE(item.Path.SetPath("src/file" + std::to_string(id)));
        // These three arrive as fields of new item 4: IsFwdDelta 1, IntegratedRev 5 and
        // LatestIntegratedRev 6.
        if (id == 6) {
          const std::uint8_t on = 1;
          item.Props.AddProperty(0, &on, 1);
          item.Props.SetUInt32(1, 5);
          item.Props.SetUInt32(2, 6);
        }
        iterator.Add(item);
      }
    }
    VDB::CBinaryTable& items = *repository.GetShelveFileDataTable();
    // Old item 2 gets no entry, so the conversion also has to cope with an item that has no data.
    WriteEntry(items, transaction, 1, 0, 0, kRaw, kOldItem1);
    WriteEntry(items, transaction, 4, 0, 0, kRaw, kOldItem4);
    WriteEntry(items, transaction, 6, 0, 0, kRaw, kOldItem6);
    {
      VDB::CPreChangeTable reviews(Database());
      ASSERT_TRUE(reviews.Open({}, &transaction, true));
      VDB::CIterator iterator(&reviews, 0, &transaction);
      VDB::TPreChangeRecord first;
      first.ID = 1;
      first.StreamID = 1;
      // ClientID and MappingID become the numeric properties 8 and 7 of the workspace change.
      first.ClientID = 3;
      first.MappingID = 4;
      first.Timestamp = VCM::MakeDateTimeUTC(2010, 5, 6, 7, 8, 9, 0);
      first.Description = "Review one";
      first.Client = "bob@host1";
      // Text properties change their numbers on the way: 2 becomes 4 and 3 becomes 5, because 2
      // holds the description afterwards. Property 5, the 20 bytes of the workspace, becomes the
      // Workspace field.
      first.Props.SetString(2, "accepted");
      first.Props.SetString(3, "ISS-1");
      first.Props.AddProperty(5, kWorkspace.GetData(), 20);
      // Numbers from 10000 on are carried over unchanged.
      first.Props.SetUInt32(10000, 7);
      first.Props.SetUInt32(10001, 8);
      // The associated issues become properties numbered from 34464 in list order, so the third,
      // 999, is expected under 34466 although no such issue exists.
      first.AssocIssues.Add(m_issues[0]);
      first.AssocIssues.Add(m_issues[1]);
      first.AssocIssues.Add(999);  // no such issue
      EXPECT_TRUE(first.RootPath.SetPath("C:/work/x"));
      iterator.Add(first);
      VDB::TPreChangeRecord second;
      second.ID = 2;
      second.StreamID = 1;
      second.Client = "bob";  // no host: no client identity
      iterator.Add(second);
    }
    {
      VDB::CPreChangeItemTable reviewItems(Database());
      ASSERT_TRUE(reviewItems.Open({}, &transaction, true));
      VDB::CIterator iterator(&reviewItems, 0, &transaction);
      for (std::uint32_t n = 1; n <= 3; ++n) {
        VDB::TPreChangeItemRecord item;
        item.ChangeID = 1;
        item.Item = n;
        item.Type = static_cast<std::uint16_t>(n);  // edit, folder add, delete
        item.FileID = 10 + n;
        item.Options = 0x2;
        EXPECT_TRUE(item.Path.SetPath("src/review" + std::to_string(n)));
        // A single revision is stored here; the converted item has it as both IntegratedRev and
        // LatestIntegratedRev.
        if (n == 1) item.Props.SetUInt32(1, 5);
        // Property 0 marks a reinstatement here, whereas in the old workspace change items above
        // it marks a forward delta. The two kinds of item therefore need separate mappings.
        if (n == 3) {
          const std::uint8_t off = 0;
          const std::uint8_t on = 1;
          item.Props.AddProperty(6, &off, 1);  // not a delta
          item.Props.AddProperty(0, &on, 1);   // a reinstatement
        }
        iterator.Add(item);
      }
    }
    // Review 1's first item has data; its third has none.
    VDB::CBinaryTable reviewData(Database());
    ASSERT_TRUE(reviewData.Open("precdata", &transaction));
    // Keyed by review and item, unlike the shelved data, which is keyed by item ID with 0 and 0.
    // The conversion has to change the key as well as the compression: (1, 1, 1) becomes (5, 0,
    // 0).
    WriteEntry(reviewData, transaction, 1, 1, 1, kCompressed, kReviewItem);
    {
      // Gives the statistics rebuild, which runs in the same start because of level 101, one task
      // to count.
      std::vector<VDB::TStreamDataRecord> tasks(1);
      VDB::CIterator iterator(repository.GetStreamDataTable(), 0, &transaction);
      tasks[0].Type = VDB::TStreamDataRecord::kTypeTask;
      tasks[0].ProjectID = 1;
      iterator.Add(tasks[0]);
      VDB::CIterator history(repository.GetStreamDataHistoryTable(), 0, &transaction);
      VDB::TStreamDataHistoryRecord entry;
      entry.StreamDataID = tasks[0].ID;
      entry.Timestamp = VCM::MakeDateTimeUTC(2024, 3, 1, 10, 0, 0, 0);
      entry.ProjectID = 1;
      entry.Props.SetUInt32(3, 0x400);
      history.Add(entry);
    }
  }

  // What must hold after a conversion that failed: the old layout, untouched.
  void ExpectOldLayout() {
    CRepository& repository = Repository();
    VDB::CWSChangeItemTableOld oldItems(Database());
    VDB::CPreChangeTable reviews(Database());
    VDB::CPreChangeItemTable reviewItems(Database());
    EXPECT_TRUE(HasTable(oldItems));
    EXPECT_TRUE(HasTable(reviews));
    EXPECT_TRUE(HasTable(reviewItems));
    // The failed start did not get to open these two.
    VDB::CWSChangeTable changes(Database());
    VDB::CWSChangeItemTable changeItems(Database());
    ASSERT_TRUE(changes.Open());
    ASSERT_TRUE(changeItems.Open());
    // Both tables must be empty: a change or an item left behind would meet the next attempt.
    EXPECT_TRUE(ReadAll<VDB::TWSChangeRecord>(&changes).empty());
    EXPECT_TRUE(ReadAll<VDB::TWSChangeItemRecord>(&changeItems).empty());
    VDB::CBinaryTable& items = *repository.GetShelveFileDataTable();
    // The data has to be under the old IDs again, including that of items 4 and 6, which a
    // conversion moves.
    EXPECT_EQ(ReadEntry(items, 1, 0, 0, kRaw), kOldItem1);
    EXPECT_EQ(ReadEntry(items, 4, 0, 0, kRaw), kOldItem4);
    EXPECT_EQ(ReadEntry(items, 6, 0, 0, kRaw), kOldItem6);
    for (const VDB::TIssueRecord& issue : ReadAll<VDB::TIssueRecord>(repository.GetIssueTable()))
      EXPECT_EQ(issue.GetReviewChange(), 0u) << issue.Ref;
    const auto configs = ReadAll<VDB::TReposConfigRecord>(repository.GetConfigTable());
    ASSERT_EQ(configs.size(), 1u);
    // With the level still at 101 the next start tries the conversion again.
    EXPECT_EQ(configs[0].Props.GetUInt32Prop17(), 101u);
  }

  // Damages the old layout, then expects the start to fail with the events and to leave the old
  // layout as it was.
  void ExpectFailingConversion(const std::function<void(VDB::CTransaction&)>& damage,
                               const std::vector<std::string>& codes) {
    // The database alone: an initialisation would convert.
    {
      VDB::TRepositoryRecord record;
      record.ID = 1;
      record.SetReposName(kName, kName);
      m_repository = std::make_unique<CRepository>(*m_application, record);
      ASSERT_TRUE(m_repository->OpenDatabase());
      // The damage is done in a transaction that ends before the repository is dropped, so the
      // failing start finds it in the database.
      InTransaction(damage);
      m_repository.reset();
    }
    m_events.clear();
    EXPECT_FALSE(Open());
    // The list of codes differs from case to case, but E0350 has to be in each, as its text is
    // checked next.
    EXPECT_EQ(Codes(), codes);
    EXPECT_EQ(TextOf("E0350"), "Review migration failure.");
    EXPECT_EQ(EventCatalogue[Event::E0350].Id, 969u);
    ExpectOldLayout();
  }

  std::vector<std::uint32_t> m_issues;
};

TEST_P(ReviewConversionTest, ReviewsAndOldItemsMoveToWorkspaceChangesWithTheirData) {
  // The exporter writes nothing: it refuses the old layout.
  EXPECT_FALSE(Open(CRepository::EOpenMode::kExport));
  // The refusal must leave the layout alone, since the Open that follows still has to find
  // everything to convert.
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0052"});
  m_events.clear();

  ASSERT_TRUE(Open());
  CRepository& repository = Repository();
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0045"});

  const auto changes = ReadAll<VDB::TWSChangeRecord>(repository.GetWSChangeTable());
  ASSERT_EQ(changes.size(), 2u);
  const VDB::TWSChangeRecord& first = changes[0];
  // The name is built from the old review ID.
  EXPECT_EQ(first.Change, "ReviewConvert/1");
  EXPECT_EQ(changes[1].Change, "ReviewConvert/2");
  EXPECT_EQ(first.StreamID, 1u);
  EXPECT_EQ(first.Description, "Review one");
  EXPECT_EQ(VCM::FormatISODateTimeUTC(first.Timestamp), "2010-05-06T07:08:09");
  EXPECT_EQ(first.Client, kClientIdentity);
  EXPECT_EQ(first.Workspace, kWorkspace);
  // The second review names a user without a host and has no workspace property, so both
  // identities stay null and the conversion still succeeds.
  EXPECT_TRUE(changes[1].Client.IsNull());
  EXPECT_TRUE(changes[1].Workspace.IsNull());
  // The properties expected in the first change: its own numbers, the two carried over from 10000
  // on, and one for each associated issue. The numbers just past the last two runs, 10002 and
  // 34467, are checked to be absent below.
  struct TNumber {
    std::uint16_t Id;
    std::uint32_t Value;
  } const numbers[] = {{0, 1},
                       {1, 1},
                       {3, 0},
                       {7, 4},
                       {8, 3},
                       {10000, 7},
                       {10001, 8},
                       {34464, m_issues[0]},
                       {34465, m_issues[1]},
                       {34466, 999}};
  for (const TNumber& n : numbers) {
    std::uint32_t value = 0;
    EXPECT_TRUE(first.Props.GetUInt32(n.Id, value)) << n.Id;
    EXPECT_EQ(value, n.Value) << n.Id;
  }
  std::uint32_t absent = 0;
  EXPECT_FALSE(first.Props.GetUInt32(10002, absent));
  EXPECT_FALSE(first.Props.GetUInt32(34467, absent));
  // The root path was given with forward slashes and is expected with backslashes.
  const std::pair<std::uint16_t, const char*> texts[] = {
      {2, "Review one"}, {4, "accepted"}, {5, "ISS-1"}, {6, "C:\\work\\x"}};
  for (const auto& [id, text] : texts) {
    std::string value;
    EXPECT_TRUE(first.Props.GetString(id, value)) << id;
    EXPECT_EQ(value, text) << id;
  }
  // Each issue of the review points back at it.
  for (const VDB::TIssueRecord& issue : ReadAll<VDB::TIssueRecord>(repository.GetIssueTable()))
    EXPECT_EQ(issue.GetReviewChange(), first.ID) << issue.Ref;

  // ID, WSChange, Item, Type, LockFlags, Stream, IsFwdDelta, IntegratedRev,
  // LatestIntegratedRev, IsReinstate, IsCompressed.
  std::vector<std::vector<std::uint32_t>> items;
  for (const auto& item : ReadAll<VDB::TWSChangeItemRecord>(repository.GetWSChangeItemTable()))
    items.push_back({item.ID, item.WSChange, item.Item, item.Type, item.LockFlags, item.Stream,
                     item.IsFwdDelta, item.IntegratedRev, item.LatestIntegratedRev,
                     item.IsReinstate, item.IsCompressed});
  // The old items come first with IDs 1 to 4 and keep their change 50, but Item is numbered anew
  // along with the ID: old item 6 is now item 4 of that change. The review's items follow as 5 to
  // 7 under the new change, with the stream of their review.
  EXPECT_EQ(items, (std::vector<std::vector<std::uint32_t>>{
                       {1, 50, 1, 1, 0x11, 0, 0, 0, 0, 0, 0},
                       {2, 50, 2, 2, 0x11, 0, 0, 0, 0, 0, 0},
                       {3, 50, 3, 0, 0x11, 0, 0, 0, 0, 0, 0},
                       {4, 50, 4, 1, 0x11, 0, 1, 5, 6, 0, 0},
                       {5, first.ID, 1, 1, 24, 1, 1, 5, 5, 0, 1},
                       {6, first.ID, 2, 2, 24, 1, 0, 0, 0, 0, 1},
                       {7, first.ID, 3, 3, 24, 1, 0, 0, 0, 1, 1},
                   }));

  // Every old item's data is under its new ID: item 1 kept its ID and its data stayed; the
  // others moved and their old entries are gone. The review item's data arrives inflated.
  VDB::CBinaryTable& data = *repository.GetShelveFileDataTable();
  const std::pair<std::uint32_t, std::optional<std::string>> entries[] = {
      {1, kOldItem1},   {2, std::nullopt}, {3, kOldItem4},    {4, kOldItem6},
      {5, kReviewItem}, {6, std::nullopt}, {7, std::nullopt},
  };
  // No value means that there is no entry. For 6 this covers two things: the data of old item 6
  // has moved on to 4, and the new item 6, a folder, has none of its own.
  for (const auto& [id, bytes] : entries) EXPECT_EQ(ReadEntry(data, id, 0, 0, kRaw), bytes) << id;
  {
    VDB::CBinaryTable reviewData(Database());
    ASSERT_TRUE(reviewData.Open("precdata"));
    // The data was moved and not just copied: the source entry is gone.
    EXPECT_EQ(ReadEntry(reviewData, 1, 1, 1, kCompressed), std::nullopt);
  }

  // The old tables are gone and the statistics rebuilt.
  {
    VDB::CWSChangeItemTableOld oldItems(Database());
    VDB::CPreChangeTable reviews(Database());
    VDB::CPreChangeItemTable reviewItems(Database());
    EXPECT_FALSE(HasTable(oldItems));
    EXPECT_FALSE(HasTable(reviews));
    EXPECT_FALSE(HasTable(reviewItems));
  }
  const auto rows = ReadAll<VDB::TStreamDataStatsRecord>(repository.GetStreamDataStatsTable());
  // The one task of the set-up, with its single history entry, gives exactly one row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Date, "2024-03-01");
  EXPECT_EQ(rows[0].nOpenTasksFromHere, 1u);

  // Converted once: the next start finds nothing to convert.
  m_events.clear();
  ASSERT_TRUE(Open());
  EXPECT_TRUE(m_events.empty());
}

TEST_P(ReviewConversionTest, AnItemWhoseDestinationHoldsDataRollsEverythingBack) {
  // Review 1's first item gets ID 5, where data of no item lies: it is not overwritten.
  ExpectFailingConversion(
      [&](VDB::CTransaction& transaction) {
        VDB::CBinaryTable items(Database());
        ASSERT_TRUE(items.Open("shelvefiledata", &transaction));
        // The four old items take the IDs 1 to 4, so 5 is the first ID given to a review item, and
        // its data would have to go where these bytes are.
        WriteEntry(items, transaction, 5, 0, 0, kRaw, "someone's");
      },
      {"I0045", "E0350"});
  // The bytes that were in the way have to survive the rollback too.
  EXPECT_EQ(ReadEntry(*Repository().GetShelveFileDataTable(), 5, 0, 0, kRaw), "someone's");
}

TEST_P(ReviewConversionTest, AnItemWhoseCopyFailsPartWayRollsEverythingBack) {
  // Review 1's first item's data does not inflate: the copy fails after it began.
  ExpectFailingConversion(
      [&](VDB::CTransaction& transaction) {
        VDB::CBinaryTable reviewData(Database());
        ASSERT_TRUE(reviewData.Open("precdata", &transaction));
        // The good entry has to go before another can be written under the same key. The temporary
        // pointer frees the peer at the end of this statement, before WriteEntry begins.
        std::unique_ptr<VDB::CBinWritePeer>(
            reviewData.GetPeer()->CreateBinWritePeer(&transaction, 1, 1, 1))
            ->DeleteRevision();
        // Written with kRaw, so the bytes are stored as they are, while the conversion reads this
        // table as compressed data.
        WriteEntry(reviewData, transaction, 1, 1, 1, kRaw, "\x78\x5E\x01");
      },
      {"I0045", "E0350", "E0052"});
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReviewConversionTest);

}  // namespace
}  // namespace KORVAN::VSM::Test
