#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "repository/RepositoryTestSupport.h"
#include "server/EventRows.h"
#include "vdb/CDatabase.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseTypes.h"
#include "vdb_sqlite/CDatabaseSQLite.h"

namespace KORVAN::VSM::Test {
namespace {

// Adds helpers for the data folder to the shared fixture. They look at the disk itself, so a test
// can show that a refused open left no file behind.
class RepositoryDatabaseTest : public RepositoryTest {
 protected:
  // Writes plain text, so the file exists by name but no engine can read a database from it. That
  // is enough where only the choice of connection string matters, and it makes a real open fail.
  void Touch(const std::string& file) { std::ofstream(DataFile(file)) << "not a database"; }
  // The database files of the data folder whose names start with "r_" (SQLite's side files
  // left out).
  std::vector<std::string> RepositoryFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(m_base / "data")) {
      const std::string name = entry.path().filename().string();
      const std::string extension = entry.path().extension().string();
      // rfind with position 0 is a prefix test. The extension is compared whole, so
      // "r_alpha.db-wal" has the extension ".db-wal" and is passed over.
      if (name.rfind("r_", 0) == 0 && (extension == ".db" || extension == ".tdf"))
        files.push_back(name);
    }
    // directory_iterator gives entries in no specified order, so the list is sorted before a test
    // compares it with a literal one.
    std::sort(files.begin(), files.end());
    return files;
  }
  // The closing slash is part of the result because the expected connection strings append the
  // file base to it directly.
  std::string Data() const { return (m_base / "data").string() + "/"; }
  std::string Log() const { return (m_base / "log").string() + "/"; }
};

// Only the first bar separates, so later bars stay in the database name: "alpha|beta|gamma" gives
// "alpha" and "beta|gamma". Without a bar the database name is empty and the effective name falls
// back to the repository name.
TEST_F(RepositoryDatabaseTest, NameSplitsAtTheFirstBar) {
  struct Case {
    const char* Name;
    const char* Repository;
    const char* Database;
    const char* Effective;
  } const cases[] = {
      {"alpha", "alpha", "", "alpha"},
      {"alpha|beta", "alpha", "beta", "beta"},
      {"alpha|beta|gamma", "alpha", "beta|gamma", "beta|gamma"},
  };
  for (const Case& c : cases) {
    auto repository = Make(c.Name);
    EXPECT_EQ(repository->GetRepositoryName(), c.Repository) << c.Name;
    EXPECT_EQ(repository->GetName(), c.Repository) << c.Name;
    EXPECT_EQ(repository->GetDatabaseName(), c.Database) << c.Name;
    EXPECT_EQ(repository->GetEffectiveDatabaseName(), c.Effective) << c.Name;
    // The id comes from the record Make builds and does not depend on the name. The unregistering
    // test below looks the repository up by this same 7.
    EXPECT_EQ(repository->GetId(), 7u);
  }
}

// An SQLite file wins over a native one, and a native file wins over creating. The create flag
// therefore changes the result only when neither file is there. With "alpha|beta" just the files
// of r_beta count, so r_alpha.db alone is refused.
TEST_F(RepositoryDatabaseTest, ConnectionStringFollowsTheFilesOfTheDataFolder) {
  enum Expect { kRefused, kNative, kSQLite, kSQLiteCreate };
  struct Case {
    const char* Name;
    std::vector<std::string> Files;
    bool Create;
    Expect Result;
    const char* Base;  // the file base the result names
  } const cases[] = {
      {"alpha", {"r_alpha.tdf"}, false, kNative, "r_alpha"},
      {"alpha", {"r_alpha.tdf"}, true, kNative, "r_alpha"},
      {"alpha", {}, false, kRefused, ""},
      {"alpha", {}, true, kSQLiteCreate, "r_alpha"},
      {"alpha", {"r_alpha.db"}, false, kSQLite, "r_alpha"},
      {"alpha", {"r_alpha.tdf", "r_alpha.db"}, false, kSQLite, "r_alpha"},
      {"alpha|beta", {"r_beta.db"}, false, kSQLite, "r_beta"},
      {"alpha|beta", {"r_alpha.db"}, false, kRefused, ""},
      {"alpha|beta", {"r_beta.tdf", "r_alpha.db"}, false, kNative, "r_beta"},
  };
  for (const Case& c : cases) {
    // The cases share one data folder, so the files of the case before must go first. Otherwise
    // r_alpha.tdf from the second row would still be there in the third, which expects a refusal.
    for (const auto& entry : std::filesystem::directory_iterator(m_base / "data"))
      if (entry.path().filename().string().rfind("r_", 0) == 0)
        std::filesystem::remove(entry.path());
    for (const std::string& file : c.Files) Touch(file);
    const std::string base = c.Base;
    // Stays empty for kRefused, since a refusal is reported as an empty connection string.
    std::string expected;
    // The native string also carries a log path and logging switches, with the same file base in
    // both folders. The SQLite strings have the path alone, plus create=1 when the file is to be
    // made.
    if (c.Result == kNative)
      expected = "type=native;path='" + Data() + base + "';logpath='" + Log() + base +
                 "';logtableops=1;logbindata=1";
    else if (c.Result == kSQLite)
      expected = "type=sqlite;path='" + Data() + base + "'";
    else if (c.Result == kSQLiteCreate)
      expected = "type=sqlite;path='" + Data() + base + "';create=1";
    EXPECT_EQ(Make(c.Name)->ChooseConnectionString(c.Create), expected)
        << c.Name << " create " << c.Create << " files " << c.Files.size();
  }
}

// With no file present the chosen string is empty, so the open fails, leaves no database object
// and records a single event.
TEST_F(RepositoryDatabaseTest, OpeningNeverCreatesADatabase) {
  auto repository = Make("alpha");
  EXPECT_FALSE(repository->OpenDatabase());
  EXPECT_EQ(repository->GetDatabase(), nullptr);
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0056"});
  EXPECT_EQ(TextOf("E0056"), "Failed to initialise repository database (alpha).");
  EXPECT_TRUE(RepositoryFiles().empty());
}

TEST_F(RepositoryDatabaseTest, CreateDatabaseCreatesTheSQLiteFileThatOpenFindsAgain) {
  {
    // The inner scope destroys this repository before the file is opened again below, so the
    // second object has to find the database on disk by itself.
    auto created = Make("alpha");
    ASSERT_TRUE(created->CreateDatabase());
    EXPECT_EQ(created->GetDatabase()->GetPath(), DataFile("r_alpha.db").string());
    ASSERT_NE(created->GetFolderPermissionsTable(), nullptr);
    EXPECT_TRUE(created->GetFolderPermissionsTable()->IsOpen());
    // Only the folder permissions are open before Initialise.
    EXPECT_FALSE(created->IsOpen());
    // A second open replaces the first database and its tables.
    EXPECT_TRUE(created->OpenDatabase());
    EXPECT_TRUE(created->GetFolderPermissionsTable()->IsOpen());
  }
  EXPECT_TRUE(std::filesystem::exists(DataFile("r_alpha.db")));
  // A plain open, without the right to create, now succeeds because the .db file exists. The event
  // list is checked last and so covers the creation and the three opens together.
  auto reopened = Make("alpha");
  EXPECT_TRUE(reopened->OpenDatabase());
  EXPECT_TRUE(m_events.empty());
}

TEST_F(RepositoryDatabaseTest, BothFilesOpenTheSQLiteDatabase) {
  { ASSERT_TRUE(Make("alpha")->CreateDatabase()); }
  // The native file is added after the SQLite database was made and closed. It holds only text, so
  // choosing it would make the open fail instead of giving the .db path.
  Touch("r_alpha.tdf");
  auto repository = Make("alpha");
  ASSERT_TRUE(repository->OpenDatabase());
  EXPECT_EQ(repository->GetDatabase()->GetPath(), DataFile("r_alpha.db").string());
}

TEST_F(RepositoryDatabaseTest, ANativeFileAloneIsNeverTakenForSQLite) {
  // The native engine opens the file (this one holds no database); no SQLite file appears.
  Touch("r_alpha.tdf");
  // Permission to create does not override an existing native file: both passes choose the native
  // engine and fail on the contents. A new repository is made for each pass, so nothing carries
  // over from the first.
  for (bool create : {false, true}) {
    auto repository = Make("alpha");
    EXPECT_FALSE(create ? repository->CreateDatabase() : repository->OpenDatabase());
  }
  EXPECT_EQ(RepositoryFiles(), std::vector<std::string>{"r_alpha.tdf"});
}

// For "alpha|beta" the event text says alpha while the file is r_beta.db. The failed open does not
// spoil the object, which goes on to create its database.
TEST_F(RepositoryDatabaseTest, ADatabaseNameNamesTheFilesAndTheRepositoryNameTheEvents) {
  auto repository = Make("alpha|beta");
  EXPECT_FALSE(repository->OpenDatabase());
  EXPECT_EQ(TextOf("E0056"), "Failed to initialise repository database (alpha).");
  ASSERT_TRUE(repository->CreateDatabase());
  EXPECT_EQ(RepositoryFiles(), std::vector<std::string>{"r_beta.db"});
}

// Export is a reading mode, so even an explicit CreateDatabase is refused and the data folder
// stays without repository files.
TEST_F(RepositoryDatabaseTest, TheExportModeNeverCreatesADatabase) {
  auto repository = Make("alpha", CRepository::EOpenMode::kExport);
  EXPECT_FALSE(repository->CreateDatabase());
  EXPECT_FALSE(repository->OpenDatabase());
  EXPECT_TRUE(RepositoryFiles().empty());
}

TEST_F(RepositoryDatabaseTest, ADatabaseNameThatLeavesTheDataFolderIsRefused) {
  // The names hold a parent path, a subfolder, a backslash and a control character. They are
  // refused even with create set, when a plain missing name would have been accepted.
  for (const char* name : {"alpha|../evil", "alpha|sub/evil", "alpha|a\\b", "alpha|tab\tname"}) {
    // Cleared for each name so that the comparison below sees one attempt: choosing the string and
    // failing to create together record exactly one E0056.
    m_events.clear();
    auto repository = Make(name);
    EXPECT_EQ(repository->ChooseConnectionString(true), "") << name;
    EXPECT_FALSE(repository->CreateDatabase()) << name;
    EXPECT_EQ(Codes(), std::vector<std::string>{"E0056"}) << name;
  }
  EXPECT_TRUE(RepositoryFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(m_base / "r_evil.db"));
}

// With single underscores, "r_X_" + "workspace_change" and "r_X_workspace_" + "change" spell the
// same table. Doubling the underscores inside the name turns the second prefix into
// "r_X__workspace_", which keeps the two apart.
TEST_F(RepositoryDatabaseTest, SQLTablePrefixesOfTwoRepositoriesNeverOverlap) {
  // Pairs of repository names where one's prefix and a table name could spell the other's table
  // ("X" + "workspace_change" and "X_workspace" + "change").
  const std::pair<const char*, const char*> pairs[] = {
      {"X", "X_workspace"}, {"a", "a_b"}, {"a_", "a"}, {"a__b", "a_b"}, {"a", "a-b"}};
  const char* tables[] = {"change", "workspace_change", "b_stream", "stream"};
  for (const bool sqlServer : {false, true}) {
    if (sqlServer) {
      m_application->SetSQLServerSettings("db1", "n/a", "dbo", "korvan", "", "");
    } else {
      m_application->SetMySQLSettings("db2", "korvan", "root", "secret");
    }
    // Reads the prefix out of the parsed connection string, so the order of its settings does not
    // matter. It uses EXPECT because the ASSERT macros return without a value and cannot stand in
    // a lambda that returns a string.
    const auto prefix = [&](const char* name) {
      VDB::CConnectionSettings settings;
      EXPECT_EQ(VDB::ParseConnectionString(Make(name)->ChooseConnectionString(true), settings),
                VDB::ConnectionStringResult::Parsed);
      std::string value;
      EXPECT_TRUE(settings.Lookup("prefix", value)) << name;
      return value;
    };
    // A name without "_" keeps the prefix it always had.
    EXPECT_EQ(prefix("X"), "r_X_");
    for (const auto& [first, second] : pairs) {
      const std::string a = prefix(first);
      const std::string b = prefix(second);
      // Compares each table under one prefix with each table under the other, 16 combinations for
      // a pair. "b_stream" and "stream" are there for the pairs of "a" with a name that may become
      // "a_b".
      for (const char* ours : tables) {
        for (const char* theirs : tables) EXPECT_NE(a + ours, b + theirs);
      }
    }
  }
}

TEST_F(RepositoryDatabaseTest, AnExistingSQLRepositoryMayHaveItsTablesUnderTheNameAsItStands) {
  // The prefix repositories were made with before every "_" was doubled; none where the two
  // are one, and none without SQL settings.
  EXPECT_EQ(Make("a_b")->EarlierConnectionString(), "");
  struct TCase {
    bool SQLServer;
    const char* Name;
    const char* Prefix;  // "": no earlier connection string
  };
  // "a-b" has an earlier string only on SQL Server, where the old prefix spelled it "r_a_b_".
  // Settings are not cleared between rows, so from the fifth row on both servers are configured,
  // and the type check below shows that SQL Server then wins.
  const TCase cases[] = {
      {false, "a_b", "r_a_b_"}, {false, "X_workspace", "r_X_workspace_"},
      {false, "a", ""},         {false, "a-b", ""},
      {true, "a_b", "r_a_b_"},  {true, "a-b", "r_a_b_"},
      {true, "a", ""},
  };
  for (const TCase& c : cases) {
    if (c.SQLServer) {
      m_application->SetSQLServerSettings("db1", "n/a", "dbo", "korvan", "", "");
    } else {
      m_application->SetMySQLSettings("db2", "korvan", "root", "secret");
    }
    const std::string earlier = Make(c.Name)->EarlierConnectionString();
    // An empty expected prefix means there is no earlier string at all, so there is nothing to
    // parse and the row ends here.
    if (*c.Prefix == '\0') {
      EXPECT_EQ(earlier, "") << c.Name;
      continue;
    }
    VDB::CConnectionSettings settings;
    ASSERT_EQ(VDB::ParseConnectionString(earlier, settings), VDB::ConnectionStringResult::Parsed);
    std::string prefix, type;
    EXPECT_TRUE(settings.Lookup("prefix", prefix) && settings.Lookup("type", type)) << c.Name;
    EXPECT_EQ(prefix, c.Prefix) << c.Name;
    EXPECT_EQ(type, c.SQLServer ? "sqlserver" : "mysql") << c.Name;
    // The export mode reads the earlier prefix read-only too.
    std::string readOnly;
    VDB::CConnectionSettings exportSettings;
    ASSERT_EQ(VDB::ParseConnectionString(
                  Make(c.Name, CRepository::EOpenMode::kExport)->EarlierConnectionString(),
                  exportSettings),
              VDB::ConnectionStringResult::Parsed);
    EXPECT_TRUE(exportSettings.Lookup("readonly", readOnly) && readOnly == "1") << c.Name;
  }
}

TEST_F(RepositoryDatabaseTest, DestroyingARepositoryThatDidNotOpenOnlyUnregistersIt) {
  auto repository = Make("alpha");
  // The application gets a plain pointer while the unique_ptr here stays the owner. The destructor
  // must therefore take the repository off the application's list, or the lookups below would meet
  // a dangling pointer.
  m_application->AddRepository(repository.get());
  EXPECT_FALSE(repository->OpenDatabase());
  repository.reset();
  EXPECT_TRUE(m_application->GetRepositoryNames().IsEmpty());
  EXPECT_EQ(m_application->FindRepositoryById(7), nullptr);
}

TEST_F(RepositoryDatabaseTest, TheApplicationCreatesRepositoriesThroughTheFactory) {
  InstallRepositoryFactory(*m_application);
  TRepositoryDefaults defaults;
  defaults.FirstStreamName = "main";
  ASSERT_TRUE(m_application->CreateRepository("alpha", defaults));
  EXPECT_TRUE(std::filesystem::exists(DataFile("r_alpha.db")));
  // The lookup gives a more general type. The cast is null unless the factory really built a
  // CRepository, which is why it is checked before use.
  auto* repository = dynamic_cast<CRepository*>(m_application->FindRepositoryByName("alpha"));
  ASSERT_NE(repository, nullptr);
  EXPECT_TRUE(repository->IsOpen());
  EXPECT_EQ(repository->GetOpenMode(), CRepository::EOpenMode::kServer);
  EXPECT_FALSE(repository->HasWorker());
}

// ---- the SQL Server road, over an SQLite stand-in ------------------------------------------

std::string g_standInPath;
bool g_snapshotOn = false;
int g_snapshotQueries = 0;

// Opens an SQLite database at g_standInPath whatever the connection string names, and answers
// the read-committed snapshot query with g_snapshotOn.
class CSnapshotStandIn : public VDB::CDatabaseSQLite {
 public:
  // Works on a copy because the settings are const. The path is replaced whatever the caller asked
  // for, and the SQLite base class does the opening.
  bool Open(const VDB::CConnectionSettings& settings) override {
    VDB::CConnectionSettings copy = settings;
    copy.SetAt("path", g_standInPath);
    // A writable open may make the file, as the SQL Server string names none. A read-only open
    // must find it already made.
    if (!VDB::GetConnectionFlag(settings, "readonly")) copy.SetAt("create", "1");
    return CDatabaseSQLite::Open(copy);
  }
  std::optional<bool> IsReadCommittedSnapshotOn() override {
    ++g_snapshotQueries;
    return g_snapshotOn;
  }
};

// Swaps the creator of the "sqlserver" type for the length of a test. The registry is shared
// beyond the fixture, so both creators are saved here and put back in TearDown, "mysql" too
// because a test replaces it.
class RepositorySQLServerTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    m_savedSQLServer = VDB::GetDatabaseCreator("sqlserver");
    m_savedMySQL = VDB::GetDatabaseCreator("mysql");
    g_standInPath = (m_temp.Path() / "sqlserver").string();
    g_snapshotQueries = 0;
    VDB::RegisterDatabaseType("sqlserver", []() -> std::unique_ptr<VDB::CDatabase> {
      return std::make_unique<CSnapshotStandIn>();
    });
  }
  void TearDown() override {
    VDB::RegisterDatabaseType("sqlserver", m_savedSQLServer);
    VDB::RegisterDatabaseType("mysql", m_savedMySQL);
    RepositoryTest::TearDown();
  }
  VDB::DatabaseCreator m_savedSQLServer;
  VDB::DatabaseCreator m_savedMySQL;
};

TEST_F(RepositorySQLServerTest, AnOpenWithoutSnapshotIsolationWarnsOnceAndGoesOn) {
  const auto& row = GetEventCatalogueRow(Event::E0453);
  EXPECT_EQ(row.Id, 1070u);
  struct Case {
    bool SQLServer;
    bool SnapshotOn;
    CRepository::EOpenMode Mode;
    int Warnings;
  } const cases[] = {
      {true, false, CRepository::EOpenMode::kServer, 1},
      {true, false, CRepository::EOpenMode::kExport, 1},
      {true, true, CRepository::EOpenMode::kServer, 0},
      // A MySQL server has no such setting: never asked, never warned.
      {false, false, CRepository::EOpenMode::kServer, 0},
  };
  // The tables the export mode reads.
  m_application->SetSQLServerSettings("db1", "n/a", "dbo", "korvan", "", "");
  { ASSERT_TRUE(Make("alpha")->CreateDatabase()); }
  // The database was created once above, so the rows only open it. Events and the query counter
  // are reset each time, which makes the expected numbers apply to a single open.
  for (const Case& c : cases) {
    m_events.clear();
    g_snapshotQueries = 0;
    g_snapshotOn = c.SnapshotOn;
    if (c.SQLServer) {
      m_application->SetSQLServerSettings("db1", "n/a", "dbo", "korvan", "", "");
      // The other server's settings are emptied, so that exactly one server is configured in the
      // row.
      m_application->SetMySQLSettings("", "", "", "");
    } else {
      m_application->SetSQLServerSettings("", "", "", "", "", "");
      m_application->SetMySQLSettings("db2", "korvan", "root", "secret");
      VDB::RegisterDatabaseType("mysql", VDB::GetDatabaseCreator("sqlserver"));
    }
    auto repository = Make("alpha", c.Mode);
    EXPECT_TRUE(repository->OpenDatabase()) << c.SQLServer << c.SnapshotOn;
    EXPECT_TRUE(repository->GetFolderPermissionsTable()->IsOpen());
    EXPECT_EQ(CountCode("E0453"), c.Warnings) << c.SQLServer << c.SnapshotOn;
    // The total equals the number of warnings, so the open recorded no other event.
    EXPECT_EQ(m_events.size(), static_cast<std::size_t>(c.Warnings));
    if (c.Warnings != 0) {
      EXPECT_EQ(TextOf("E0453"),
                "SQL Server snapshot isolation is not enabled for the Korvan database.  This may "
                "cause concurrency issues.");
    }
    // SQL Server is asked once per open, also when snapshot isolation is on and no warning
    // follows.
    EXPECT_EQ(g_snapshotQueries, c.SQLServer ? 1 : 0);
  }
}

}  // namespace
}  // namespace KORVAN::VSM::Test
