/*
 * Checks what Initialise does with a repository database depending on the version, the level and
 * the old tables found in it. PrepareOld builds such a database and closes it. Reopen then opens
 * it in server or export mode, and the tests compare the result, the events and the tables. The
 * server upgrades what it finds, while the exporter refuses a database that still needs an
 * upgrade. Two further parts cover the recomputing of item history flags, which needs no database,
 * and the start and stop of the review worker.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "repository/RepositoryTestSupport.h"
#include "vdb/CDatabase.h"
#include "vdb_sqlite/SQLiteDatabaseFixture.h"

namespace KORVAN::VSM::Test {
namespace {

using VDB::SQLiteTest::Shell;

// Property IDs in the configuration record. PrepareOld writes the two values, and Level reads the
// second one back after an upgrade.
constexpr std::uint16_t kVersion = 16;
constexpr std::uint16_t kLevel = 17;

// The review worker as the repository sees it: it records that it was stopped.
class CFakeWorker : public CRepository::CWorkerThread {
 public:
  // Counts into a variable of the test, because the worker itself is gone by the time the count is
  // checked.
  explicit CFakeWorker(int& stops) : m_stops(stops) {}
  void Stop() override { ++m_stops; }
  void Wake() override {}

 private:
  int& m_stops;
};

// A repository whose worker start is observed.
class CObservedRepository : public CRepository {
 public:
  // The counters are held by reference and must outlive the repository, as its destruction still
  // raises the stop count.
  CObservedRepository(CApplication& application, const VDB::TRepositoryRecord& record,
                      EOpenMode mode, int& starts, int& stops)
      : CRepository(application, record, mode), m_starts(starts), m_stops(stops) {}

 protected:
  // Replaces the base version without calling it and puts the fake into m_worker, where the
  // repository finds it when asked for its worker and when it has to stop it.
  bool StartWorker() override {
    ++m_starts;
    m_worker = std::make_unique<CFakeWorker>(m_stops);
    return true;
  }

 private:
  int& m_starts;
  int& m_stops;
};

class RepositoryInitialiseTest : public RepositoryTest {
 protected:
  // A repository "alpha" whose configuration record has the given version and level (each
  // absent when 0) and whose tables hold what `fill` adds; the repository object is gone.
  void PrepareOld(std::uint32_t version, std::uint32_t level,
                  const std::function<void(CRepository&)>& fill = {}) {
    // MakeNew leaves the configuration table empty, so the record added below becomes the only
    // one.
    auto repository = MakeNew("alpha");
    std::vector<VDB::TReposConfigRecord> config(1);
    config[0].ID = 1;
    if (version != 0) config[0].Props.SetUInt32(kVersion, version);
    if (level != 0) config[0].Props.SetUInt32(kLevel, level);
    AddRecords(repository->GetConfigTable(), config);
    // Runs while the repository is still open with its current tables, so the callback can add
    // records or create tables of an older server beside them.
    if (fill) fill(*repository);
    // Closes the database, so that Reopen starts from the file alone. The events of the
    // preparation, such as the rebuilt statistics, are then dropped to leave just those of the
    // second open.
    repository.reset();
    m_events.clear();
  }
  // Opens "alpha" again in the mode and initialises it; the result of Initialise.
  bool Reopen(std::unique_ptr<CRepository>& repository,
              CRepository::EOpenMode mode = CRepository::EOpenMode::kServer) {
    // The new object is built before the assignment destroys the old one, but the database is
    // opened only on the next line. The old repository has therefore let go of the file by then.
    repository = Make("alpha", mode);
    EXPECT_TRUE(repository->OpenDatabase());
    return repository->Initialise(nullptr);
  }
  static std::uint32_t Level(CRepository& repository) {
    const auto configs = ReadAll<VDB::TReposConfigRecord>(repository.GetConfigTable());
    std::uint32_t level = 0;
    // A missing record and a missing property both count as level 0. The test for an empty list
    // comes first, so configs[0] is not touched without a record.
    return configs.empty() || !configs[0].Props.GetUInt32(kLevel, level) ? 0 : level;
  }
  // Creates a table of an older server in the repository database.
  template <typename Table>
  static void CreateOldTable(CRepository& repository) {
    // The table object is local and only serves to create the table. The commit is what leaves it
    // in the database for the next open.
    Table table(*repository.GetDatabase());
    VDB::CTransaction transaction(*repository.GetDatabase(), 60000);
    ASSERT_TRUE(table.Open({}, &transaction, true));
    transaction.Commit();
  }
  // Asks the sqlite3 shell, which sees what is in the file and not what the repository holds in
  // memory.
  std::string Sql(const std::string& query) { return Shell(DataFile("r_alpha.db"), query); }
};

TEST_F(RepositoryInitialiseTest, ANewSQLiteRepositoryHasEveryTableAndStoreAndNoConfiguration) {
  auto repository = MakeNew("alpha");
  EXPECT_TRUE(repository->IsOpen());
  // Without a configuration record the database is at level 0: its (empty) statistics are
  // rebuilt.
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0045"});
  for (VDB::CTable* table : repository->GetTables()) {
    ASSERT_NE(table, nullptr);
    // Views are in the list too but are not expected to be open, so only their pointer is checked.
    if (!table->GetDescriptor().IsView) {
      EXPECT_TRUE(table->IsOpen()) << table->GetDescriptor().Name;
    }
  }
  EXPECT_EQ(repository->GetTaskFileTable()->GetName(), "task_files");
  for (std::int32_t store = 0; store < CRepository::kStoreCount; ++store)
    EXPECT_TRUE(
        repository->GetRevisionStore(static_cast<CRepository::ERevisionStore>(store))->IsOpen());

  // The sqlite3 shell sees the tables in the file.
  std::istringstream lines(Sql("SELECT name FROM sqlite_master WHERE type = 'table'"));
  std::vector<std::string> tables;
  for (std::string line; std::getline(lines, line);) tables.push_back(line);
  const char* const expected[] = {
      "change", "citems", "folder", "folder_rev", "folder_permissions", "file", "filerev",
      "file_permissions", "config", "stream", "streamdata", "streamdatahistory", "streamxref",
      "task_plugin_xref", "issue", "issue_history", "issue_view", "issue_files", "task_files",
      "issue_permission", "issue_type_repos", "issue_child", "MIME", "script", "reports",
      "report_permissions", "mergepaths", "mergepathchanges", "issue_view_permissions", "cxref",
      "ixref", "workspace_change", "workspace_changeitem2", "workspace_changeitemaction",
      "clientidentity", "streamcomponents", "RevisionLCS", "streamdata_stats2",
      // the six revision stores
      "revision", "revdelta", "fwddelta", "issfiledata", "taskfiledata", "shelvefiledata"};
  // Looks for each expected name in the list, so further tables in the file do not fail the test.
  for (const char* name : expected)
    EXPECT_NE(std::find(tables.begin(), tables.end(), name), tables.end()) << name;
  // The default content writes the configuration record, not the initialisation.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM config"), "0\n");
}

TEST_F(RepositoryInitialiseTest, ADatabaseOfALaterServerIsRefusedUnchanged) {
  // Version 3 is too new, while the tests that prepare version 2 are accepted. The level is left
  // out and would by itself call for an upgrade.
  PrepareOld(3, 0);
  std::unique_ptr<CRepository> repository;
  EXPECT_FALSE(Reopen(repository));
  // The refusal is the only event. The I0045 of rebuilt statistics is absent, so the version is
  // checked before any upgrade step reports itself.
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0395"});
  EXPECT_EQ(TextOf("E0395"),
            "Out of date server - Repository 'alpha' has been migrated to a later version of the "
            "server.");
  EXPECT_EQ(Level(*repository), 0u);
  // Its tables were opened before the refusal, but it is not open: nothing committed.
  EXPECT_FALSE(repository->IsOpen());
}

TEST_F(RepositoryInitialiseTest, TheServerRaisesTheUpgradeLevelButNeverLowersIt) {
  struct TCase {
    std::uint32_t Stored;
    std::uint32_t After;
  };
  // One level below, one equal to and one above the server's own 102. Level 105 is accepted and
  // kept, because unlike the version a higher level does not refuse the database.
  for (const TCase& c : {TCase{101, 102}, TCase{102, 102}, TCase{105, 105}}) {
    // Each pass prepares "alpha" anew, so the main and the blob file of the pass before are
    // removed. Its repository went out of scope at the end of that pass.
    std::filesystem::remove(DataFile("r_alpha.db"));
    std::filesystem::remove(DataFile("r_alpha_blob.db"));
    PrepareOld(2, c.Stored);
    std::unique_ptr<CRepository> repository;
    EXPECT_TRUE(Reopen(repository)) << c.Stored;
    EXPECT_EQ(Level(*repository), c.After) << c.Stored;
  }
}

TEST_F(RepositoryInitialiseTest, AnOldDatabaseIsUpgradedByTheServerAndRefusedByTheExporter) {
  PrepareOld(2, 1, [](CRepository& repository) {
    // One record is for folder 0xFFFFFFFF and one for an ordinary folder. The upgrade adds 0x2000
    // to the first only: 0x2 becomes 0x2002 there, the entry that already has the bit stays, and
    // folder 4 keeps 0x2.
    std::vector<VDB::TFolderPermissionsRecord> permissions(2);
    permissions[0].StreamID = 1;
    permissions[0].FolderID = 0xFFFFFFFF;
    permissions[0].AccessUsers.Add(0);
    permissions[0].AccessUsers.Add(5);
    permissions[0].AccessPermissions.Add(0x2);
    permissions[0].AccessPermissions.Add(0x2002);
    permissions[1].StreamID = 1;
    permissions[1].FolderID = 4;
    permissions[1].AccessUsers.Add(0);
    permissions[1].AccessPermissions.Add(0x2);
    AddRecords(repository.GetFolderPermissionsTable(), permissions);
    // Only the item with a stream gets a cross-reference record in the upgrade, so one record for
    // stream 9 is expected later.
    std::vector<VDB::TStreamDataRecord> items(2);
    items[0].StreamID = 9;
    items[0].Name = "with stream";
    items[1].Name = "without stream";
    AddRecords(repository.GetStreamDataTable(), items);
  });
  auto permissionsOf = [](CRepository& repository) {
    std::vector<std::vector<std::uint32_t>> result;
    for (const auto& record :
         ReadAll<VDB::TFolderPermissionsRecord>(repository.GetFolderPermissionsTable()))
      result.emplace_back(record.AccessPermissions.begin(), record.AccessPermissions.end());
    return result;
  };
  using Lists = std::vector<std::vector<std::uint32_t>>;

  std::unique_ptr<CRepository> repository;
  // Tried before the server's turn, so the database is still old. The checks that follow show
  // permissions, level and cross-references untouched by the refused open.
  EXPECT_FALSE(Reopen(repository, CRepository::EOpenMode::kExport));
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0052"});
  EXPECT_EQ(TextOf("E0052"),
            "Handled exception during server initialisation (repository 'alpha' needs an "
            "upgrade; open it with the server first).");
  EXPECT_EQ(permissionsOf(*repository), (Lists{{0x2, 0x2002}, {0x2}}));
  EXPECT_EQ(Level(*repository), 1u);
  EXPECT_TRUE(ReadAll<VDB::TStreamXRefRecord>(repository->GetStreamXRefTable()).empty());

  m_events.clear();
  // The same file, now opened by the server, goes from level 1 to 102 in one Initialise and
  // reports the rebuilt statistics.
  EXPECT_TRUE(Reopen(repository));
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0045"});
  EXPECT_EQ(permissionsOf(*repository), (Lists{{0x2002, 0x2002}, {0x2}}));
  EXPECT_EQ(Level(*repository), 102u);
  const auto xrefs = ReadAll<VDB::TStreamXRefRecord>(repository->GetStreamXRefTable());
  ASSERT_EQ(xrefs.size(), 1u);
  EXPECT_EQ(xrefs[0].StreamID, 9u);

  // Upgraded, the database opens for export as it is.
  m_events.clear();
  EXPECT_TRUE(Reopen(repository, CRepository::EOpenMode::kExport));
  EXPECT_TRUE(m_events.empty());
}

TEST_F(RepositoryInitialiseTest, MergePathPendingCountsAreRecounted) {
  PrepareOld(2, 100, [](CRepository& repository) {
    std::vector<VDB::TMergePathRecord> paths(2);
    paths[0].SrcStreamID = 1;
    paths[0].DstStreamID = 2;
    paths[0].Props.SetUInt32(0, 7);  // wrong
    paths[1].SrcStreamID = 2;
    paths[1].DstStreamID = 1;
    AddRecords(repository.GetMergePathTable(), paths);
    std::vector<VDB::TMergePathChangeRecord> changes(4);
    // Only state 1 counts as pending. Path 1 to 2 has changes with states 1, 1 and 0, which gives
    // 2. The fourth change is pending too but starts at stream 3, so it belongs to neither path.
    const std::uint16_t states[] = {1, 1, 0, 1};
    for (std::size_t i = 0; i < changes.size(); ++i) {
      changes[i].ChangeRef = static_cast<std::uint32_t>(10 + i);
      changes[i].SrcStreamID = i < 3 ? 1 : 3;  // the last is another path's
      changes[i].DstStreamID = 2;
      changes[i].State = states[i];
    }
    AddRecords(repository.GetMergePathChangeTable(), changes);
  });
  std::unique_ptr<CRepository> repository;
  ASSERT_TRUE(Reopen(repository));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
  for (const auto& path : ReadAll<VDB::TMergePathRecord>(repository->GetMergePathTable())) {
    // Starts at 0 for each path, so a path without the property reads the same as one with a
    // stored 0.
    std::uint32_t count = 0;
    path.Props.GetUInt32(0, count);
    counts.emplace_back(path.SrcStreamID, count);
  }
  // The wrong 7 is replaced by 2 and not added to. The path from 2 to 1 gets 0, so the direction
  // matters when changes are matched.
  EXPECT_EQ(counts, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 0}}));
}

TEST_F(RepositoryInitialiseTest, AnOldClientTableBecomesClientIdentitiesAndIsDropped) {
  // The level is already 102, so it is the presence of the old tables that triggers the
  // conversion.
  PrepareOld(0, 102, [](CRepository& repository) {
    CreateOldTable<VDB::CClientTable>(repository);
    VDB::CClientTable clients(*repository.GetDatabase());
    VDB::CTransaction transaction(*repository.GetDatabase(), 60000);
    ASSERT_TRUE(clients.Open({}, &transaction, true));
    VDB::CIterator iterator(&clients, 0, &transaction);
    // The IDs have a gap and the user IDs are ten times the client IDs. A conversion that
    // renumbered the records or mixed up the two fields would show.
    for (std::uint32_t id : {3u, 5u}) {
      VDB::TClientRecord client;
      client.ID = id;
      client.ClientName = "host" + std::to_string(id);
      client.UserName = "user" + std::to_string(id);
      client.UserID = id * 10;
      iterator.Add(client);
    }
    iterator.Close();
    transaction.Commit();
    CreateOldTable<VDB::CLockTable>(repository);
  });
  std::unique_ptr<CRepository> repository;
  // The exporter cannot convert the client table and refuses. The server succeeds right after it,
  // so the refused open left the old records in place.
  EXPECT_FALSE(Reopen(repository, CRepository::EOpenMode::kExport));
  ASSERT_TRUE(Reopen(repository));
  const auto identities = ReadAll<VDB::TClientIdentityRecord>(repository->GetClientIdentityTable());
  ASSERT_EQ(identities.size(), 2u);
  EXPECT_EQ(identities[1].ID, 5u);
  EXPECT_EQ(identities[1].HostName, "host5");
  EXPECT_EQ(identities[1].UserName, "user5");
  EXPECT_EQ(identities[1].UserID, 50u);
  // Closes the database before the shell reads the file. Both old tables must be gone, the lock
  // table too, although it held no records.
  repository.reset();
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('client', 'locks2')"), "0\n");
}

TEST_F(RepositoryInitialiseTest, EmptyReviewTablesOfAnOldServerAreDropped) {
  // All three tables are created empty, so there is nothing to carry over and the server drops
  // them without an event. The current table of workspace changes stays and is empty.
  PrepareOld(0, 102, [](CRepository& repository) {
    CreateOldTable<VDB::CPreChangeTable>(repository);
    CreateOldTable<VDB::CPreChangeItemTable>(repository);
    CreateOldTable<VDB::CWSChangeItemTableOld>(repository);
  });
  std::unique_ptr<CRepository> repository;
  EXPECT_TRUE(Reopen(repository));
  EXPECT_TRUE(m_events.empty());
  EXPECT_TRUE(ReadAll<VDB::TWSChangeRecord>(repository->GetWSChangeTable()).empty());
  repository.reset();
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('prechange', 'precitems', "
                "'workspace_changeitem')"),
            "0\n");
}

// The flags are worked out afresh from the fields, so a stale stored bit goes: 0x10 alone gives 0.
// Some stored bits still steer the result: 0x400 gives 0x410, and 0x100 with type 6 gives 0x400
// and resets the type to 0.
TEST(ItemHistoryFlagsTest, FlagsFollowTheFieldsOfTheRecord) {
  // In the last three rows a change reference raises 0x2000, but only when neither 0x4000 nor
  // 0x8000 is stored. A stored one of these is kept and takes its place.
  struct Case {
    std::uint32_t Stored;  // 0: no property 3
    std::function<void(VDB::TStreamDataHistoryRecord&)> Fields;
    std::uint32_t Flags;
    std::uint8_t Type;  // after the computation
  } const cases[] = {
      {0, {}, 0, 5},
      {0x400, {}, 0x410, 5},
      {0x10, {}, 0, 5},
      {0x100, [](auto& r) { r.Type = 6; }, 0x400, 0},
      {0x100, {}, 0, 5},
      {0,
       [](auto& r) {
         // Ten fields are set here, and 0x16EF has ten bits set. The parent, project and version
         // are left to the next row, where the three together raise the single flag 0x800.
         r.Type = 3;
         r.StreamID = 1;
         r.CreateFromID = 2;
         r.Name = "n";
         r.Description = "d";
         r.IsActive = 1;
         r.CreateNewStream = 1;
         r.OwnerID = 4;
         r.Priority = 2;
         r.State = 1;
       },
       0x16EF, 3},
      {0, [](auto& r) { r.ParentID = r.ProjectID = r.VersionID = 1; }, 0x800, 5},
      {0,
       [](auto& r) {
         // Properties 0, 1 and 2 raise three flags, since 0x1A00 is 0x1000 + 0x800 + 0x200.
         for (std::uint16_t id : {0, 1, 2}) {
           const std::uint8_t on = 1;
           r.Props.AddProperty(id, &on, 1);
         }
       },
       0x1A00, 5},
      {0,
       [](auto& r) {
         // The property is present but holds 0, which counts as not set and raises no flag.
         const std::uint8_t off = 0;
         r.Props.AddProperty(0, &off, 1);
       },
       0, 5},
      {0, [](auto& r) { r.ChangeRef = 7; }, 0x2000, 5},
      {0x4000, [](auto& r) { r.ChangeRef = 7; }, 0x4000, 5},
      {0x8000, [](auto& r) { r.ChangeRef = 7; }, 0x8000, 5},
  };
  int row = 0;
  for (const Case& c : cases) {
    VDB::TStreamDataHistoryRecord record;
    // Type 5 and state 0 are the neutral start: the first row adds nothing to them and expects no
    // flags.
    record.Type = 5;
    record.State = 0;
    if (c.Stored != 0) record.Props.SetUInt32(3, c.Stored);
    // A row with {} has an empty function, which must not be called.
    if (c.Fields) c.Fields(record);
    // The computation may change the record as well as return the flags, so the type is compared
    // after it.
    EXPECT_EQ(CRepository::RecomputeItemHistoryFlags(record), c.Flags) << "row " << row;
    EXPECT_EQ(record.Type, c.Type) << "row " << row;
    ++row;
  }
}

TEST_F(RepositoryInitialiseTest, TheWorkerStartsOnlyInTheServerModeWithReviewsEnabled) {
  { MakeNew("alpha"); }
  struct Case {
    bool Reviews;
    CRepository::EOpenMode Mode;
    int Starts;
  } const cases[] = {
      {false, CRepository::EOpenMode::kServer, 0},
      {true, CRepository::EOpenMode::kExport, 0},
      {true, CRepository::EOpenMode::kServer, 1},
  };
  // Reviews are switched on once and nothing here switches them off again. The row without reviews
  // must therefore stay first.
  bool enabled = false;
  for (const Case& c : cases) {
    if (c.Reviews && !enabled) EnableReviews();
    enabled = c.Reviews;
    int starts = 0;
    int stops = 0;
    {
      // The inner scope ends the repository before the stops are compared, while both counters
      // live on outside it.
      CObservedRepository repository(*m_application, Record("alpha"), c.Mode, starts, stops);
      ASSERT_TRUE(repository.OpenDatabase());
      ASSERT_TRUE(repository.Initialise(nullptr));
      EXPECT_EQ(starts, c.Starts);
      EXPECT_EQ(repository.HasWorker(), c.Starts == 1);
    }
    EXPECT_EQ(stops, c.Starts);  // a started worker is stopped with the repository
  }
}

}  // namespace
}  // namespace KORVAN::VSM::Test
