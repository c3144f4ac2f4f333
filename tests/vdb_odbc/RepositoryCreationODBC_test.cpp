// A repository's creation on a server that keeps its databases on MariaDB, in a database of the
// test's own: the repository's database is its tables under the prefix "r_<name>_". A creation
// that fails leaves none of the tables it made, one whose tables were there keeps them, and
// one cut short by the end of the process is cleaned up by the next creation of the name.
// Failures are injected after each real step, when that step has made its tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/ServerTestSupport.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb_odbc/CODBCStatement.h"
#include "vdb_odbc/MariaDBTestServer.h"
#include "vdb_odbc/ServerOnMariaDB.h"

namespace KORVAN::VSM::Test {
namespace {

// The folder a repository template writes an access list for.
constexpr std::uint32_t kCreationTemplateFolder = 77;

class ECreationStepFailed : public EBaseException {
 public:
  std::string GetMessageText() const override { return "step failed"; }
};

// Where a creation fails: after the real step named, once that step has made its tables.
enum class ECreationFailure {
  kNone,
  kCreateDatabaseFails,
  kInitialiseFails,
  kInitialiseThrows,
  kDefaultsThrow,
};

// A real repository whose creation fails after one of its steps.
class CCreationStepRepository : public CRepository {
 public:
  CCreationStepRepository(CApplication& application, const VDB::TRepositoryRecord& record,
                          ECreationFailure failure, std::function<void()> afterDefaults)
      : CRepository(application, record, EOpenMode::kServer),
        m_failure(failure),
        m_afterDefaults(std::move(afterDefaults)) {}

  bool CreateDatabase() override {
    const bool created = CRepository::CreateDatabase();
    return created && m_failure != ECreationFailure::kCreateDatabaseFails;
  }
  bool Initialise(VDB::CTransaction* serverTransaction) override {
    const bool initialised = CRepository::Initialise(serverTransaction);
    if (m_failure == ECreationFailure::kInitialiseThrows) throw ECreationStepFailed();
    return initialised && m_failure != ECreationFailure::kInitialiseFails;
  }
  void CreateDefaults(const TRepositoryDefaults& defaults) override {
    CRepository::CreateDefaults(defaults);
    if (m_afterDefaults) m_afterDefaults();
    if (m_failure == ECreationFailure::kDefaultsThrow) throw ECreationStepFailed();
  }

 private:
  ECreationFailure m_failure;
  std::function<void()> m_afterDefaults;
};

class RepositoryCreationODBCTest : public ServerOnMariaDBTest {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    StartOnOwnDatabase("korvan_rc_");
    m_application->SetRepositoryFactory([this](const VDB::TRepositoryRecord& record) {
      return std::unique_ptr<IRepository>(std::make_unique<CCreationStepRepository>(
          *m_application, record, m_failure, m_afterDefaults));
    });
    // A repository template, imported as a dump restore would: its tables under the target's
    // prefix, here the access list of one folder.
    std::filesystem::create_directories(m_base / "templates" / "repository");
    std::ofstream(m_base / "templates" / "repository" / "base.xml") << "<dump/>";
    m_application->SetTemplateImporter([this](const std::string&, const std::string& target) {
      ++m_imports;
      auto database = VDB::CDatabase::CreateFromConnectionString(target);
      if (database == nullptr) return false;
      VDB::CFolderPermissionsTable table(*database);
      VDB::CTransaction transaction(*database, VDB::CTransaction::kDefaultTimeoutMs);
      if (!table.Open({}, &transaction)) return false;
      VDB::TFolderPermissionsRecord record;
      record.FolderID = kCreationTemplateFolder;
      VDB::CIterator iterator(&table, 0, &transaction);
      iterator.Add(record);
      iterator.Close();
      transaction.Commit();
      return !m_importFails;
    });
    m_events.clear();
  }

  // The tables of the test's database under the prefix, and its catalogue rows for them.
  std::vector<std::string> TablesUnder(const std::string& prefix) {
    const std::unique_ptr<VDB::CDatabaseMySQL> database = VDB::ODBCTest::OpenMySQL("keep_");
    EXPECT_NE(database, nullptr);
    std::vector<std::string> names;
    if (database == nullptr) return names;
    VDB::CODBCStatement statement;
    statement.Prepare(nullptr, database->GetConnection(), true,
                      "SELECT table_name FROM information_schema.tables WHERE table_schema='" +
                          m_mySqlDatabase + "' AND LEFT(table_name," +
                          std::to_string(prefix.size()) + ")='" + prefix +
                          "' UNION ALL SELECT CONCAT('catalogue:',name) FROM " + m_mySqlDatabase +
                          ".korvan_schema_tables WHERE LEFT(name," + std::to_string(prefix.size()) +
                          ")='" + prefix + "' ORDER BY 1",
                      0);
    while (statement.Fetch()) names.push_back(statement.GetText(1));
    return names;
  }
  bool Create(const std::string& name, const std::string& firstStream = "main") {
    TRepositoryDefaults defaults;
    defaults.FirstStreamName = firstStream;
    return m_application->CreateRepository(name, defaults);
  }
  // Makes the tables of repository `name` with its default content (first stream `stream`)
  // apart from the registry, as a creation that got that far leaves them.
  void MakeTablesOf(const std::string& name, const std::string& stream) {
    VDB::TRepositoryRecord record;
    record.SetReposName(name, {});
    CRepository repository(*m_application, record, CRepository::EOpenMode::kServer);
    ASSERT_TRUE(repository.CreateDatabase());
    ASSERT_TRUE(repository.Initialise(nullptr));
    TRepositoryDefaults defaults;
    defaults.FirstStreamName = stream;
    repository.CreateDefaults(defaults);
  }
  // The names of the streams and the folders with access lists of the registered repository.
  std::vector<std::string> StreamsOf(const std::string& name) {
    auto* repository = dynamic_cast<CRepository*>(m_application->FindRepositoryByName(name));
    EXPECT_NE(repository, nullptr);
    std::vector<std::string> streams;
    if (repository == nullptr) return streams;
    for (const auto& stream : ReadAll<VDB::TStreamRecord>(repository->GetStreamTable()))
      streams.push_back(stream.Name);
    std::sort(streams.begin(), streams.end());
    return streams;
  }
  std::vector<std::uint32_t> AccessListFoldersOf(const std::string& name) {
    auto* repository = dynamic_cast<CRepository*>(m_application->FindRepositoryByName(name));
    EXPECT_NE(repository, nullptr);
    std::vector<std::uint32_t> folders;
    if (repository == nullptr) return folders;
    for (const auto& list :
         ReadAll<VDB::TFolderPermissionsRecord>(repository->GetFolderPermissionsTable()))
      folders.push_back(list.FolderID);
    std::sort(folders.begin(), folders.end());
    return folders;
  }
  std::vector<std::string> CreationMarkers() {
    std::vector<std::string> markers;
    for (const auto& entry : std::filesystem::directory_iterator(m_base / "data"))
      if (entry.path().extension() == ".creating")
        markers.push_back(entry.path().filename().string());
    return markers;
  }
  std::vector<VDB::TRepositoryRecord> StoredRecords() {
    return ReadAll<VDB::TRepositoryRecord>(m_application->GetRepositoryTable());
  }

  ECreationFailure m_failure = ECreationFailure::kNone;
  std::function<void()> m_afterDefaults;
  bool m_importFails = false;
  int m_imports = 0;
};

// A creation that fails after any of its steps (its template import, which fails too in one
// case, the database, the initialisation, the default content, or the store of its record)
// leaves no record and none of the tables it made; the name is then created afresh, templates
// and default content included.
TEST_F(RepositoryCreationODBCTest, AFailedCreationLeavesNoneOfItsTables) {
  struct TCase {
    ECreationFailure Failure;
    bool ImportFails;
    bool StoreRefused;  // a similar name is stored while the creation runs
    bool Throws;
  };
  const TCase cases[] = {
      {ECreationFailure::kCreateDatabaseFails, false, false, false},
      {ECreationFailure::kInitialiseFails, true, false, false},
      {ECreationFailure::kInitialiseThrows, false, false, true},
      {ECreationFailure::kDefaultsThrow, false, false, true},
      {ECreationFailure::kNone, false, true, false},
  };
  int run = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(run++);
    m_failure = c.Failure;
    m_importFails = c.ImportFails;
    m_afterDefaults = nullptr;
    if (c.StoreRefused) {
      m_afterDefaults = [this] {
        VDB::TRepositoryRecord similar;
        similar.SetReposName("FAILING", {});
        VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
        VDB::CIterator iterator(m_application->GetRepositoryTable(), 0, &transaction);
        iterator.Add(similar);
        iterator.Close();
        transaction.Commit();
      };
    }
    if (c.Throws) {
      EXPECT_THROW(Create("failing"), ECreationStepFailed);
    } else {
      EXPECT_FALSE(Create("failing"));
    }
    EXPECT_EQ(TablesUnder("r_failing_"), std::vector<std::string>());
    EXPECT_EQ(CreationMarkers(), std::vector<std::string>());
    EXPECT_EQ(m_application->FindRepositoryByName("failing"), nullptr);
    if (c.StoreRefused) {
      ASSERT_EQ(StoredRecords().size(), 1u);
      VDB::TRepositoryRecord similar = StoredRecords()[0];
      VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
      VDB::CIterator iterator(m_application->GetRepositoryTable(), 0, &transaction);
      ASSERT_TRUE(iterator.GetEqual(similar, true));
      iterator.Delete(similar);
      iterator.Close();
      transaction.Commit();
    }
    EXPECT_TRUE(StoredRecords().empty());
  }
  EXPECT_EQ(m_imports, 5);

  m_failure = ECreationFailure::kNone;
  m_importFails = false;
  m_afterDefaults = nullptr;
  m_events.clear();
  ASSERT_TRUE(Create("failing"));
  // Its template and its default content went into tables of its own: neither met what a
  // failed creation wrote (E0332: a failed import; E0053: default content not written).
  EXPECT_EQ(CountCode("E0332"), 0);
  EXPECT_EQ(CountCode("E0053"), 0);
  EXPECT_EQ(m_imports, 6);
  EXPECT_EQ(StreamsOf("failing"), std::vector<std::string>{"main"});
  EXPECT_EQ(AccessListFoldersOf("failing"), std::vector<std::uint32_t>{kCreationTemplateFolder});
  EXPECT_EQ(CreationMarkers(), std::vector<std::string>());
  EXPECT_EQ(StoredRecords().size(), 1u);
}

// Tables of the repository that were on the server before the creation are its database: the
// creation imports no templates and writes no default content into them, and keeps them when
// it fails.
TEST_F(RepositoryCreationODBCTest, ACreationKeepsTheTablesThatWereThere) {
  MakeTablesOf("old", "kept");
  const std::vector<std::string> tables = TablesUnder("r_old_");
  ASSERT_FALSE(tables.empty());

  m_failure = ECreationFailure::kInitialiseFails;
  EXPECT_FALSE(Create("old"));
  EXPECT_EQ(TablesUnder("r_old_"), tables);
  EXPECT_TRUE(StoredRecords().empty());

  m_failure = ECreationFailure::kNone;
  ASSERT_TRUE(Create("old"));
  EXPECT_EQ(m_imports, 0);
  EXPECT_EQ(StreamsOf("old"), std::vector<std::string>{"kept"});
  EXPECT_EQ(AccessListFoldersOf("old"), std::vector<std::uint32_t>());
  EXPECT_EQ(TablesUnder("r_old_"), tables);
}

// A deleted repository keeps its tables and stays on the closed list; creating the name again
// brings it back under the new record, as it does with a database file.
TEST_F(RepositoryCreationODBCTest, ADeletedRepositoryComesBackWhenCreatedAgain) {
  ASSERT_TRUE(Create("back"));
  IRepository* repository = m_application->FindRepositoryByName("back");
  ASSERT_NE(repository, nullptr);
  ASSERT_TRUE(m_application->DeleteRepository(repository->GetId(), "back"));
  EXPECT_EQ(m_application->GetClosedRepositoryCount(), 1);

  ASSERT_TRUE(Create("back"));
  EXPECT_EQ(m_application->FindRepositoryByName("back"), repository);
  EXPECT_EQ(m_application->GetClosedRepositoryCount(), 0);
  EXPECT_EQ(m_imports, 1);
  EXPECT_EQ(StreamsOf("back"), std::vector<std::string>{"main"});
  ASSERT_EQ(StoredRecords().size(), 1u);
  EXPECT_EQ(repository->GetId(), StoredRecords()[0].ID);
}

// A creation cut short by the end of the process during its default content leaves its marker
// and the tables it made; the next creation of the name drops them and makes the repository
// afresh. The marker is kept aside while the creation fails, and put back with the tables as a
// killed process leaves them (their default content here a stream of its own).
TEST_F(RepositoryCreationODBCTest, ACreationDropsTheTablesOneCutShortLeft) {
  const std::filesystem::path aside = m_temp.Path() / "aside";
  std::filesystem::create_directories(aside);
  m_afterDefaults = [&] {
    for (const std::string& marker : CreationMarkers())
      std::filesystem::copy_file(m_base / "data" / marker, aside / marker);
  };
  m_failure = ECreationFailure::kDefaultsThrow;
  EXPECT_THROW(Create("cut"), ECreationStepFailed);
  ASSERT_FALSE(std::filesystem::is_empty(aside));
  for (const auto& entry : std::filesystem::directory_iterator(aside))
    std::filesystem::copy_file(entry.path(), m_base / "data" / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
  MakeTablesOf("cut", "stale");
  ASSERT_FALSE(TablesUnder("r_cut_").empty());

  m_afterDefaults = nullptr;
  m_failure = ECreationFailure::kNone;
  ASSERT_TRUE(Create("cut"));
  EXPECT_EQ(m_imports, 2);
  EXPECT_EQ(StreamsOf("cut"), std::vector<std::string>{"main"});
  EXPECT_EQ(AccessListFoldersOf("cut"), std::vector<std::uint32_t>{kCreationTemplateFolder});
  EXPECT_EQ(CreationMarkers(), std::vector<std::string>());
}

}  // namespace
}  // namespace KORVAN::VSM::Test
