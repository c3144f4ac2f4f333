#include <gtest/gtest.h>

#include <fstream>

#include "server/ServerTestSupport.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"

namespace KORVAN::VSM::Test {
using VDB::QuoteConnectionValue;
namespace {

// What the fake repositories did, in order.
struct TRepositoryLog {
  std::vector<std::string> Defaults;  // "<name>|<first stream>"
  std::vector<std::string> Deleted;
  std::vector<std::string> Reloaded;
};

class EInitialiseFailed : public EBaseException {
 public:
  std::string GetMessageText() const override { return "no tables"; }
};

// A repository with a real SQLite database "r_<name>" in the data folder and nothing else.
class CFakeRepository : public IRepository {
 public:
  enum class Mode { kWorks, kFails, kThrows };

  CFakeRepository(CApplication& application, const VDB::TRepositoryRecord& record,
                  TRepositoryLog& log, Mode mode = Mode::kWorks)
      : m_application(application),
        m_id(record.ID),
        m_name(record.GetReposName()),
        m_log(log),
        m_mode(mode) {}
  ~CFakeRepository() override {
    m_application.RemoveRepository(m_id);
    m_log.Deleted.push_back(m_name);
  }

  std::uint32_t GetId() const override { return m_id; }
  void SetId(std::uint32_t id) override { m_id = id; }
  std::string GetName() const override { return m_name; }
  bool IsOpen() const override { return m_initialised; }
  bool OpenDatabase() override {
    m_database = VDB::CDatabase::CreateFromConnectionString(
        "type=sqlite;path=" + QuoteConnectionValue(m_application.GetDataPath() + "r_" + m_name) +
        ";create=1");
    return m_database != nullptr;
  }
  bool Initialise(VDB::CTransaction*) override {
    if (m_mode == Mode::kThrows) throw EInitialiseFailed();
    m_initialised = m_mode == Mode::kWorks;
    return m_initialised;
  }
  void CreateDefaults(const TRepositoryDefaults& defaults) override {
    m_log.Defaults.push_back(m_name + "|" + defaults.FirstStreamName);
  }
  VDB::CDatabase* GetDatabase() const override { return m_database.get(); }
  void ReloadFileTypes() override { m_log.Reloaded.push_back(m_name); }

 private:
  CApplication& m_application;
  std::uint32_t m_id;
  std::string m_name;
  TRepositoryLog& m_log;
  Mode m_mode;
  bool m_initialised = false;
  std::unique_ptr<VDB::CDatabase> m_database;
};

class RepositoriesTest : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    m_application->SetRepositoryFactory([this](const VDB::TRepositoryRecord& record) {
      return std::make_unique<CFakeRepository>(*m_application, record, m_log);
    });
    ASSERT_TRUE(m_application->OnStart());
    m_events.clear();
  }
  void TearDown() override { EXPECT_TRUE(m_application->OnStop()); }

  bool Create(const std::string& name, const std::string& firstStream = "main") {
    TRepositoryDefaults defaults;
    defaults.FirstStreamName = firstStream;
    return m_application->CreateRepository(name, defaults);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const std::string& name : m_application->GetRepositoryNames()) names.push_back(name);
    return names;
  }
  std::vector<VDB::TRepositoryRecord> Records() {
    return ReadAll<VDB::TRepositoryRecord>(m_application->GetRepositoryTable());
  }

  TRepositoryLog m_log;
};

TEST_F(RepositoriesTest, CreateRegistersRecordAndRepository) {
  ASSERT_TRUE(Create("alpha"));
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Name, "alpha");
  IRepository* repository = m_application->FindRepositoryByName("alpha");
  ASSERT_NE(repository, nullptr);
  EXPECT_EQ(repository->GetId(), records[0].ID);
  EXPECT_EQ(m_application->FindRepositoryById(records[0].ID), repository);
  EXPECT_EQ(m_log.Defaults, std::vector<std::string>{"alpha|main"});
  EXPECT_TRUE(std::filesystem::exists(m_base / "data" / "r_alpha.db"));
}

TEST_F(RepositoriesTest, SimilarNamesAreRefused) {
  ASSERT_TRUE(Create("a_b"));
  for (const char* name : {"a-b", "A_B", "a b"}) {
    m_events.clear();
    EXPECT_FALSE(Create(name)) << name;
    EXPECT_EQ(Codes(), std::vector<std::string>{"W0501"}) << name;
    EXPECT_EQ(TextOf("W0501"), std::string("Unable to add repository with name '") + name +
                                   "' - too similar to 'a_b'.");
  }
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(Names(), std::vector<std::string>{"a_b"});
}

TEST_F(RepositoriesTest, InvalidNamesAreRefused) {
  const char* invalid[] = {
      "name ", " name", "a|b", "   ", "", "a\"b", "a*b", "a:b", "a?b", "a<b",
      // Separators of connection strings, paths and prefixes, path steps, control characters.
      "a,b", "x;server=host", "a=b", "it's", "a/b", "a\\b", "a..b", "..", "tab\tname",
      "line\nbreak"};
  for (const char* name : invalid) {
    m_events.clear();
    EXPECT_FALSE(Create(name)) << name;
    EXPECT_EQ(TextOf("E0353"), std::string("Failed to create repository '") + name +
                                   "'. This is not a valid repository name.");
  }
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(Create("inner blank"));
  EXPECT_TRUE(Create("dotted.name"));
}

TEST_F(RepositoriesTest, InvalidFirstStreamIsRefused) {
  EXPECT_FALSE(Create("alpha", "bad|stream"));
  EXPECT_EQ(
      TextOf("W0378"),
      "Failed to create repository 'alpha'. The name 'bad|stream' is an invalid stream name.");
  EXPECT_TRUE(Records().empty());
}

TEST_F(RepositoriesTest, DeleteWithAWrongIdChangesNothing) {
  ASSERT_TRUE(Create("alpha"));
  const std::uint32_t id = Records()[0].ID;
  EXPECT_FALSE(m_application->DeleteRepository(id + 1, "alpha"));
  EXPECT_EQ(Codes(), (std::vector<std::string>{"E0172", "E0171"}));
  EXPECT_EQ(TextOf("E0172"),
            "Failed to delete repository 'alpha'.  The ID does not match that "
            "supplied");
  EXPECT_EQ(TextOf("E0171"), "Failed to delete repository 'alpha'.  The record does not exist.");
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_NE(m_application->FindRepositoryByName("alpha"), nullptr);
}

TEST_F(RepositoriesTest, DeleteUnknownNameIsReported) {
  EXPECT_FALSE(m_application->DeleteRepository(1, "ghost"));
  EXPECT_EQ(TextOf("E0173"),
            "Failed to delete repository 'ghost'.  The repository does not "
            "exist!");
}

TEST_F(RepositoriesTest, DeletedRepositoryComesBackWhenCreatedAgain) {
  ASSERT_TRUE(Create("alpha"));
  IRepository* repository = m_application->FindRepositoryByName("alpha");
  const std::uint32_t id = repository->GetId();
  ASSERT_TRUE(m_application->DeleteRepository(id, "alpha"));
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(m_application->FindRepositoryByName("alpha"), nullptr);
  EXPECT_EQ(m_application->GetClosedRepositoryCount(), 1);
  EXPECT_TRUE(std::filesystem::exists(m_base / "data" / "r_alpha.db"));

  ASSERT_TRUE(Create("alpha"));
  EXPECT_EQ(m_application->FindRepositoryByName("alpha"), repository);
  EXPECT_NE(repository->GetId(), id);
  EXPECT_EQ(repository->GetId(), Records()[0].ID);
  EXPECT_EQ(m_application->GetClosedRepositoryCount(), 0);
  EXPECT_EQ(m_log.Defaults.size(), 1u);  // no default content the second time
}

TEST_F(RepositoriesTest, ExistingDatabaseGetsNoTemplatesAndNoDefaults) {
  std::filesystem::create_directories(m_base / "templates" / "repository");
  std::ofstream(m_base / "templates" / "repository" / "base.xml") << "<dump/>";
  std::vector<std::string> imports;
  m_application->SetTemplateImporter([&](const std::string& dump, const std::string& target) {
    imports.push_back(dump + " -> " + target);
    return true;
  });
  std::ofstream(m_base / "data" / "r_old.db") << "";
  ASSERT_TRUE(Create("old"));
  EXPECT_TRUE(imports.empty());
  EXPECT_TRUE(m_log.Defaults.empty());

  ASSERT_TRUE(Create("fresh"));
  EXPECT_EQ(imports, std::vector<std::string>{(m_base / "templates").string() +
                                              "/repository/base.xml -> " + "type=sqlite;path='" +
                                              (m_base / "data").string() + "/r_fresh'"});
}

TEST_F(RepositoriesTest, FailingTemplateImportIsReportedAndCreationGoesOn) {
  std::filesystem::create_directories(m_base / "templates" / "repository");
  std::ofstream(m_base / "templates" / "repository" / "base.xml") << "<dump/>";
  EXPECT_TRUE(Create("alpha"));
  EXPECT_EQ(TextOf("E0332"), "Unable to import server template datafile (" +
                                 (m_base / "templates").string() + "/repository/base.xml).");
}

TEST_F(RepositoriesTest, RepositoryThatCannotBeOpenedIsParked) {
  VDB::TRepositoryRecord record;
  record.ID = 9;
  record.SetReposName("broken", {});
  m_application->AddRepository(
      new CFakeRepository(*m_application, record, m_log, CFakeRepository::Mode::kThrows));
  EXPECT_EQ(m_application->FindRepositoryByName("broken"), nullptr);
  EXPECT_EQ(TextOf("E0667"),
            "Handled exception whilst initialising repository 'broken' (no tables).");
  m_events.clear();
  EXPECT_EQ(m_application->FindRepositoryById(9), nullptr);
  EXPECT_TRUE(m_events.empty());
  EXPECT_EQ(m_application->GetClosedRepositoryCount(), 1);
}

TEST_F(RepositoriesTest, NameMapIsOrderedExactly) {
  std::uint32_t id = 1;
  for (const char* name : {"b", "a", "c", "B"}) {
    VDB::TRepositoryRecord record;
    record.ID = id++;
    record.SetReposName(name, {});
    m_application->AddRepository(new CFakeRepository(*m_application, record, m_log));
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"B", "a", "b", "c"}));
  // A repository's owner deletes it; its destructor takes it out of both maps.
  delete m_application->FindRepositoryById(2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"B", "b", "c"}));
  EXPECT_EQ(m_application->FindRepositoryById(2), nullptr);
}

// Registration changes both maps together: a repository that takes another's name or id moves
// the other to the closed list (deleted at the stop) instead of leaving it in one map alone.
TEST_F(RepositoriesTest, ARepositoryRegisteredUnderATakenNameParksTheOther) {
  VDB::TRepositoryRecord first;
  first.ID = 4;
  first.SetReposName("x", {});
  VDB::TRepositoryRecord second = first;
  second.ID = 5;
  auto* older = new CFakeRepository(*m_application, first, m_log);
  auto* newer = new CFakeRepository(*m_application, second, m_log);
  m_application->AddRepository(older);
  m_application->AddRepository(newer);
  EXPECT_EQ(m_application->FindRepositoryByName("x"), newer);
  EXPECT_EQ(m_application->FindRepositoryById(4), nullptr);
  EXPECT_EQ(m_application->GetClosedRepositoryCount(), 1);
  ASSERT_TRUE(m_application->OnStop());
  EXPECT_EQ(m_log.Deleted, (std::vector<std::string>{"x", "x"}));
}

// The start registers every record of the repos table, unopened, under the name before a "|";
// the exporter's read-only start registers none (it registers the repository it reads).
TEST_F(RepositoriesTest, StartRegistersTheStoredRecordsUnopened) {
  ASSERT_TRUE(Create("alpha"));
  VDB::TRepositoryRecord beta;
  beta.SetReposName("beta", "gamma");
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(m_application->GetRepositoryTable(), 0, &transaction);
    iterator.Add(beta);
    iterator.Close();
    transaction.Commit();
  }
  ASSERT_TRUE(m_application->OnStop());
  m_log = TRepositoryLog();

  for (const bool readOnly : {true, false}) {
    m_application = MakeApplication();
    m_application->SetRepositoryFactory([this](const VDB::TRepositoryRecord& record) {
      return std::make_unique<CFakeRepository>(*m_application, record, m_log);
    });
    m_application->SetReadOnly(readOnly);
    ASSERT_TRUE(m_application->OnStart());
    if (readOnly) {
      EXPECT_TRUE(Names().empty());
      ASSERT_TRUE(m_application->OnStop());
    }
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "beta"}));
  for (IRepository* repository : m_application->GetRepositories())
    EXPECT_FALSE(repository->IsOpen()) << repository->GetName();
  IRepository* found = m_application->FindRepositoryById(beta.ID);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetName(), "beta");
  EXPECT_TRUE(found->IsOpen());
  EXPECT_TRUE(m_log.Defaults.empty());
}

TEST_F(RepositoriesTest, StopDeletesEveryRepository) {
  ASSERT_TRUE(Create("one"));
  ASSERT_TRUE(Create("two"));
  ASSERT_TRUE(Create("three"));
  ASSERT_TRUE(
      m_application->DeleteRepository(m_application->FindRepositoryByName("two")->GetId(), "two"));
  m_application->ReloadRepositoryFileTypes();
  EXPECT_EQ(m_log.Reloaded, (std::vector<std::string>{"one", "three"}));
  ASSERT_TRUE(m_application->OnStop());
  EXPECT_EQ(m_log.Deleted, (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(m_application->GetClosedRepositoryCount(), 0);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
