/*
 * Checks the counters kept per item and day at three levels: the arithmetic on one record, the row
 * updates and the full rebuild in a built repository, and the rebuild that a repository start runs
 * at an old level. RowOf and Rows turn table content into TRow values, so that an expectation
 * names just the counters that are not 0. The repository tests fill tables first, run the step
 * under test and then compare rows and events. m_events is shared by these steps and has to be
 * cleared after the preparation, or the events of the set-up would be counted too.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "repository/BuiltRepositoryTest.h"
#include "repository/RepositoryTestSupport.h"
#include "server/EventRows.h"
#include "vcm/DateTime.h"
#include "vdb/CIterator.h"
#include "vdb_sqlite/SQLiteDatabaseFixture.h"

namespace KORVAN::VSM::Test {
namespace {

using VDB::TStreamDataHistoryRecord;
using VDB::TStreamDataRecord;
using VDB::TStreamDataStatsRecord;

// A row as the tests compare it: item, date and the counters that are not 0 (number -> value).
struct TRow {
  std::uint32_t Item = 0;
  std::string Date;
  // Sorted by counter number, so equality and output do not depend on the order of filling. A
  // counter that is 0 must stay out: {13: 0} and {} would compare as different.
  std::map<std::uint32_t, std::uint32_t> Counters;
  bool operator==(const TRow& other) const {
    return Item == other.Item && Date == other.Date && Counters == other.Counters;
  }
};

// GoogleTest finds this by argument-dependent lookup and prints rows with it when a comparison
// fails, for example "(5, 2011-01-02, 13=2)".
std::ostream& operator<<(std::ostream& out, const TRow& row) {
  out << "(" << row.Item << ", " << row.Date << ",";
  for (const auto& [counter, value] : row.Counters) out << " " << counter << "=" << value;
  return out << ")";
}

// The loop has to stay within 1 to 24: for numbers outside it Counter returns null, which would be
// dereferenced here.
TRow RowOf(TStreamDataStatsRecord& record) {
  TRow row{record.ProjectOrVersionID, record.Date, {}};
  for (std::uint32_t counter = 1; counter <= 24; ++counter)
    if (*record.Counter(counter) != 0) row.Counters[counter] = *record.Counter(counter);
  return row;
}

// The rows of "streamdata_stats2" in ID order.
std::vector<TRow> Rows(CRepository& repository) {
  // The order counts, since the tests compare whole vectors: a row made later comes later,
  // whatever its item number or date.
  std::vector<TRow> rows;
  for (TStreamDataStatsRecord& record :
       ReadAll<TStreamDataStatsRecord>(repository.GetStreamDataStatsTable()))
    rows.push_back(RowOf(record));
  return rows;
}

// A decrease larger than the holding is dropped as a whole and not cut down to 0: 2 - 3 leaves 2,
// while 2 - 2 gives 0. INT_MIN is in the list because its positive counterpart does not fit into
// 32 signed bits, so code that simply negates the amount would overflow.
TEST(AdjustStatsCounterTest, IncreasesAddAndDecreasesNeverGoBelowZero) {
  struct TCase {
    std::uint32_t Counter;
    std::uint32_t Holding;  // what the counter holds before
    std::int32_t Amount;
    std::uint32_t After;
  } const cases[] = {
      {5, 2, -3, 2},  {5, 2, -2, 0},       {5, 2, 0, 2},
      {5, 2, 3, 5},   {1, 0, 1, 1},        {24, 7, -1, 6},
      {13, 0, -1, 0}, {24, 7, INT_MIN, 7}, {1, 0, INT_MAX, static_cast<std::uint32_t>(INT_MAX)},
  };
  for (const TCase& c : cases) {
    TStreamDataStatsRecord record;
    *record.Counter(c.Counter) = c.Holding;
    VDB::AdjustStatsCounter(record, c.Counter, c.Amount);
    // Comparing whole rows also shows that no other counter moved. Where After is 0, the expected
    // row has no counters.
    TStreamDataStatsRecord expected;
    *expected.Counter(c.Counter) = c.After;
    EXPECT_EQ(RowOf(record), RowOf(expected)) << c.Counter << " " << c.Holding << " " << c.Amount;
  }
}

TEST(AdjustStatsCounterTest, CounterNumbersOutsideOneToTwentyFourChangeNothing) {
  for (const std::uint32_t counter : {0u, 25u, 0xFFFFFFFFu}) {
    TStreamDataStatsRecord record;
    // Counter c holds c, so none is 0 and a decrease would find something to take.
    for (std::uint32_t c = 1; c <= 24; ++c) *record.Counter(c) = c;
    const TRow before = RowOf(record);
    VDB::AdjustStatsCounter(record, counter, 1);
    VDB::AdjustStatsCounter(record, counter, -1);
    EXPECT_EQ(RowOf(record), before) << counter;
    // Callers must check for null, or check the number, before they dereference what Counter
    // returns.
    EXPECT_EQ(record.Counter(counter), nullptr);
  }
}

class StreamDataStatsTest : public BuiltRepositoryTest {
 protected:
  // The base has to be set up before Open. A failed ASSERT in SetUp keeps the test body from
  // running, so the tests can rely on an open repository.
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    ASSERT_TRUE(Open());
    m_events.clear();
  }
  // A version of 0 means that the project's row alone is updated; with a version, both rows are.
  // Each call has a transaction of its own, so a later call has to find the rows that an earlier
  // one wrote.
  void Update(std::uint32_t counter, std::uint32_t project, std::uint32_t version,
              std::int32_t amount) {
    InTransaction([&](VDB::CTransaction& transaction) {
      Repository().UpdateStreamDataStats(transaction, counter, project, version, amount);
    });
  }
  // On failure the transaction goes out of scope without a Commit, so a rebuild counts only if all
  // of it succeeded.
  bool Rebuild() {
    VDB::CTransaction transaction(Database(), VDB::CTransaction::kDefaultTimeoutMs);
    if (!Repository().RebuildStreamDataStats(transaction)) return false;
    transaction.Commit();
    return true;
  }
  // The records are taken by value: Add writes the new ID into the record it is given, and the
  // caller's vector stays as it was.
  template <typename Record>
  void Add(VDB::CTable* table, std::vector<Record> records) {
    InTransaction([&](VDB::CTransaction& transaction) {
      VDB::CIterator iterator(table, 0, &transaction);
      for (Record& record : records) iterator.Add(record);
    });
  }
};

TEST_P(StreamDataStatsTest, LiveUpdatesGoToTheRowsOfTheSecondOfJanuary2011) {
  // Project 5 without a version: exactly its row, made with the one counter.
  Update(13, 5, 0, 1);
  // The date is part of the expectation: live updates are booked under this fixed day and not
  // under the current one.
  EXPECT_EQ(Rows(Repository()), (std::vector<TRow>{{5, "2011-01-02", {{13, 1}}}}));
  // The same row again; a decrease it cannot take leaves it.
  Update(13, 5, 0, 1);
  Update(14, 5, 0, -1);
  EXPECT_EQ(Rows(Repository()), (std::vector<TRow>{{5, "2011-01-02", {{13, 2}}}}));
  // A version's row first, then its project's; a decrease makes a missing row with 0.
  Update(13, 5, 8, -1);
  Update(20, 6, 0, -1);
  // The first call touches two rows: version 8 had none and gets one that stays at 0, and project
  // 5 goes from 2 to 1. The second has version 0 and makes only the row of project 6, hence the
  // order 5, 8, 6.
  EXPECT_EQ(Rows(Repository()),
            (std::vector<TRow>{
                {5, "2011-01-02", {{13, 1}}}, {8, "2011-01-02", {}}, {6, "2011-01-02", {}}}));
  EXPECT_TRUE(m_events.empty());
}

// wxDateTime of a UTC time of March 2024.
wxDateTime March(int day, int hour) { return VCM::MakeDateTimeUTC(2024, 3, day, hour, 0, 0, 0); }

TEST_P(StreamDataStatsTest, TheRebuildCountsTheHistoryByDay) {
  // Items: project 1, versions 2 and 3, task 4, feature 5 (it has a stream), and a stale row.
  std::vector<TStreamDataRecord> items(5);
  // Indexed by item ID minus 1, and used again below for the history entries. This relies on the
  // empty table giving out the IDs 1 to 5 in the order of adding.
  const std::uint8_t types[] = {0, 1, 1, 3, 2};
  for (std::uint32_t i = 0; i < 5; ++i) {
    items[i].Name = "item " + std::to_string(i + 1);
    items[i].Type = types[i];
    items[i].ProjectID = i == 0 ? 0 : 1;
  }
  // The item holds its present version, 3, while its history starts in version 2. The stamps
  // checked at the end must come from the history and not from here.
  items[3].VersionID = 3;
  items[4].VersionID = 3;
  items[4].StreamID = 9;
  Add(Repository().GetStreamDataTable(), items);
  std::vector<TStreamDataStatsRecord> stale(1);
  stale[0].ProjectOrVersionID = 7;
  stale[0].Date = "2000-01-01";
  stale[0].nOpenTasks = 3;
  Add(Repository().GetStreamDataStatsTable(), stale);

  // The entries are in time order, and their comments name the counters expected to change.
  // Changes within a day fold into one row: the task is counted in 19 at 9:00 on 2 March and moves
  // to 20 at 15:00, so that day's row shows 20 alone.
  struct TEntry {
    std::uint32_t Item;
    wxDateTime Time;
    std::uint32_t Flags;  // property 3
    std::uint32_t Project;
    std::uint32_t Version;
    std::uint8_t Active;
    std::uint32_t State;
  } const entries[] = {
      {1, March(1, 10), 0x400, 0, 0, 0, 0},  // project: not counted
      {2, March(1, 11), 0x400, 1, 0, 0, 0},  // the versions
      {3, March(1, 12), 0x400, 1, 0, 0, 0},  //
      {4, March(2, 9), 0xC00, 1, 2, 0, 0},   // task made in version 2: 19
      {4, March(2, 15), 0x200, 1, 2, 1, 0},  // assigned the same day: 19 -> 20
      {5, March(3, 10), 0x400, 1, 3, 0, 0},  // feature made in version 3: 7
      {4, March(4, 10), 0x800, 1, 3, 0, 0},  // task to version 3: out of 2 (20, +24)
      {5, March(4, 16), 0x80, 1, 3, 0, 1},   // feature completed: 7 -> 4
      {99, March(5, 9), 0x400, 1, 3, 0, 0},  // no such item
      {4, March(5, 10), 0x4, 1, 3, 0, 0},    // renamed: no count changes, no row
  };
  std::vector<TStreamDataHistoryRecord> history;
  for (const TEntry& e : entries) {
    TStreamDataHistoryRecord record;
    record.StreamDataID = e.Item;
    record.Timestamp = e.Time;
    record.Props.SetUInt32(3, e.Flags);
    record.ProjectID = e.Project;
    record.VersionID = e.Version;
    record.IsActive = e.Active;
    record.State = e.State;
    // Item 99 has no place in types and borrows the type of task 4. It would therefore be counted
    // like a task if the rebuild did not skip entries without an item.
    record.Type = types[e.Item == 99 ? 3 : e.Item - 1];
    history.push_back(record);
  }
  Add(Repository().GetStreamDataHistoryTable(), history);

  ASSERT_TRUE(Rebuild());
  // Project 1 gets no row, because the entries of items in a version count for the version alone;
  // a live update would change both. The task's arrival and the feature's completion on 4 March
  // share the one row of version 3. The stale row of item 7 is gone.
  EXPECT_EQ(Rows(Repository()), (std::vector<TRow>{
                                    {2, "2024-03-02", {{20, 1}}},
                                    {2, "2024-03-04", {{24, 1}}},
                                    {3, "2024-03-03", {{7, 1}}},
                                    {3, "2024-03-04", {{4, 1}, {13, 1}}},
                                }));
  EXPECT_EQ(CountCode("I0045"), 1);
  EXPECT_EQ(EventCatalogue[Event::I0045].Id, 139u);
  EXPECT_EQ(m_events.size(), 1u);

  // Every item with history carries the time and version of its first entry.
  std::vector<std::vector<std::uint32_t>> stamps;
  for (const TStreamDataRecord& item :
       ReadAll<TStreamDataRecord>(Repository().GetStreamDataTable())) {
    std::uint32_t time = 0;
    std::uint32_t version = 0;
    // The number 3 means something else here than in the history: in an item's Props it is the
    // version, in a history entry's Props the flags.
    EXPECT_TRUE(item.Props.GetUInt32(2, time) && item.Props.GetUInt32(3, version)) << item.ID;
    stamps.push_back({item.ID, time, version});
  }
  // wxDateTime counts milliseconds since 1970 in UTC, and the stamp holds whole seconds, hence the
  // division by 1000.
  const auto seconds = [](const wxDateTime& time) {
    return static_cast<std::uint32_t>(time.GetValue().GetValue() / 1000);
  };
  EXPECT_EQ(stamps, (std::vector<std::vector<std::uint32_t>>{{1, seconds(March(1, 10)), 0},
                                                             {2, seconds(March(1, 11)), 0},
                                                             {3, seconds(March(1, 12)), 0},
                                                             {4, seconds(March(2, 9)), 2},
                                                             {5, seconds(March(3, 10)), 3}}));

  // Over an empty history the table ends empty.
  InTransaction([&](VDB::CTransaction& transaction) {
    // Each round asks for the first record again, since the previous one has just been deleted;
    // the loop ends when GetFirst finds none.
    VDB::CIterator iterator(Repository().GetStreamDataHistoryTable(), 0, &transaction);
    TStreamDataHistoryRecord record;
    while (iterator.GetFirst(record, true)) iterator.Delete(record);
  });
  // The four rows of the first rebuild are still there at this point, so an empty table shows that
  // they are removed even when nothing replaces them.
  ASSERT_TRUE(Rebuild());
  EXPECT_TRUE(Rows(Repository()).empty());
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(StreamDataStatsTest);

// The rebuild that Initialise runs below level 102.
class StatisticsUpgradeTest : public RepositoryTest {
 protected:
  // Repository "alpha" at version 2, level 101, with one task made in project 1 and a
  // statistics row that the rebuild replaces.
  void PrepareOld() {
    auto repository = MakeNew("alpha");
    std::vector<VDB::TReposConfigRecord> config(1);
    config[0].Props.SetUInt32(16, 2);
    // One below the level 102 that a rebuild leaves behind, so the next start as a server has to
    // rebuild.
    config[0].Props.SetUInt32(17, 101);
    AddRecords(repository->GetConfigTable(), config);
    std::vector<TStreamDataRecord> items(1);
    items[0].Type = TStreamDataRecord::kTypeTask;
    items[0].ProjectID = 1;
    AddRecords(repository->GetStreamDataTable(), items);
    std::vector<TStreamDataHistoryRecord> history(1);
    // The task is the first item of a new repository and so has ID 1.
    history[0].StreamDataID = 1;
    history[0].Timestamp = March(1, 10);
    history[0].ProjectID = 1;
    history[0].Props.SetUInt32(3, 0x400);
    AddRecords(repository->GetStreamDataHistoryTable(), history);
    std::vector<TStreamDataStatsRecord> rows(1);
    rows[0].ProjectOrVersionID = 1;
    // A day without history: no rebuilt row can be mistaken for this one.
    rows[0].Date = "2000-01-01";
    AddRecords(repository->GetStreamDataStatsTable(), rows);
    repository.reset();
    m_events.clear();
  }
  // Runs the two steps of a start. Opening has to succeed in every case; expected is about
  // Initialise alone. The repository is returned after a failure too, so that a test can read the
  // tables as the failed start left them.
  std::unique_ptr<CRepository> Reopen(
      bool expected, CRepository::EOpenMode mode = CRepository::EOpenMode::kServer) {
    auto repository = Make("alpha", mode);
    EXPECT_TRUE(repository->OpenDatabase());
    EXPECT_EQ(repository->Initialise(nullptr), expected);
    return repository;
  }
  static std::uint32_t Level(CRepository& repository) {
    const auto configs = ReadAll<VDB::TReposConfigRecord>(repository.GetConfigTable());
    return configs.empty() ? 0 : configs[0].Props.GetUInt32Prop17();
  }
  // Reads the file past the repository and returns text: fields separated by "|", and a line break
  // after each row.
  std::string Sql(const std::string& query) {
    return VDB::SQLiteTest::Shell(DataFile("r_alpha.db"), query);
  }
  void Execute(const std::string& statement) {
    VDB::SQLiteTest::CPlainConnection(DataFile("r_alpha.db")).Execute(statement);
  }
};

TEST_F(StatisticsUpgradeTest, AnOldDatabaseGetsItsStatisticsRebuiltOnce) {
  PrepareOld();
  // The exporter writes nothing: it refuses the database.
  auto repository = Reopen(false, CRepository::EOpenMode::kExport);
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0052"});
  EXPECT_EQ(Rows(*repository), (std::vector<TRow>{{1, "2000-01-01", {}}}));
  // Needed before the next Reopen: an assignment alone would destroy the old repository only after
  // the new one had opened the same file.
  repository.reset();
  m_events.clear();

  repository = Reopen(true);
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0045"});
  EXPECT_EQ(TextOf("I0045"), "Recreating project items statistics.");
  EXPECT_EQ(Level(*repository), 102u);
  // The 1 is the project. The task, whose ID is also 1, has no version, so it is counted for its
  // project.
  EXPECT_EQ(Rows(*repository), (std::vector<TRow>{{1, "2024-03-01", {{19, 1}}}}));
  repository.reset();
  m_events.clear();
  repository = Reopen(true);
  EXPECT_TRUE(m_events.empty());
}

TEST_F(StatisticsUpgradeTest, AFailingRebuildFailsTheStartAndKeepsTheOldLevelAndRows) {
  PrepareOld();
  // The name of the table's second index is taken by an index of another table: the table
  // that the rebuild drops cannot be made again.
  const std::string index =
      Sql("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'streamdata_stats2' "
          "AND sql LIKE '%ProjectOrVersionID%'");
  // Without a name the next line would compute 0 - 1 as a length, and the statements after it
  // would name no index.
  ASSERT_FALSE(index.empty());
  // Cuts off the line break that ends the query's output.
  const std::string name = index.substr(0, index.size() - 1);
  // SQLite keeps index names unique within a database, whichever table they belong to, so the new
  // index on config blocks the name for the statistics table.
  Execute("DROP INDEX " + name + "; CREATE INDEX " + name + " ON config (ID);");
  {
    auto repository = Reopen(false);
    // The rebuild is announced before it begins, so a failure shows both events, in this order.
    EXPECT_EQ(Codes(), (std::vector<std::string>{"I0045", "E0630"}));
    EXPECT_EQ(EventCatalogue[Event::E0630].Id, 1235u);
    EXPECT_EQ(TextOf("E0630"),
              "Handled exception whilst migrating stream data stats (Database error: "
              "Table:[streamdata_stats2] Error: the table cannot be opened or made).");
    EXPECT_EQ(Level(*repository), 101u);
  }
  // Nothing of the attempt was committed: the old rows are there, and the next start rebuilds.
  EXPECT_EQ(Sql("SELECT ProjectOrVersionID, Date FROM streamdata_stats2"), "1|2000-01-01\n");
  // Frees the name again, so that the next start can make the table with both its indexes.
  Execute("DROP INDEX " + name);
  m_events.clear();
  auto repository = Reopen(true);
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0045"});
  EXPECT_EQ(Level(*repository), 102u);
  EXPECT_EQ(Rows(*repository), (std::vector<TRow>{{1, "2024-03-01", {{19, 1}}}}));
}

}  // namespace
}  // namespace KORVAN::VSM::Test
