#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "server/CRepositoryOpenings.h"
#include "server/PolicyTable.h"
#include "server/ServerTestSupport.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"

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

// Holds a repository's database open (as a long recovery would) until released.
class COpenHold {
 public:
  // Called by the opening: tells the test it began, then waits for the release.
  void Enter() {
    m_entered.set_value();
    m_released.wait();
  }
  void WaitUntilEntered() { m_entered.get_future().wait(); }
  void Release() { m_release.set_value(); }

 private:
  std::promise<void> m_entered;
  std::promise<void> m_release;
  std::shared_future<void> m_released = m_release.get_future().share();
};

// A repository with a real SQLite database "r_<name>" in the data folder and nothing else.
class CFakeRepository : public IRepository {
 public:
  enum class Mode { kWorks, kFails, kThrows, kDefaultsThrow };

  CFakeRepository(CApplication& application, const VDB::TRepositoryRecord& record,
                  TRepositoryLog& log, Mode mode = Mode::kWorks,
                  std::function<void()> onDefaults = nullptr)
      : m_application(application),
        m_id(record.ID),
        m_name(record.GetReposName()),
        m_log(log),
        m_mode(mode),
        m_onDefaults(std::move(onDefaults)) {}
  ~CFakeRepository() override {
    if (m_onDelete) m_onDelete();
    m_application.RemoveRepository(m_id);
    m_log.Deleted.push_back(m_name);
  }

  // The open waits for the hold; the first `busy` initialisations meet a locked database.
  void HoldOpen(COpenHold& hold) { m_hold = &hold; }
  void SetBusy(int busy) { m_busyLeft = busy; }
  // Called as the repository is deleted, before anything of it goes (a review worker ending).
  void OnDelete(std::function<void()> onDelete) { m_onDelete = std::move(onDelete); }
  // Called as the file types are read again (reads of the repository's database).
  void OnReload(std::function<void()> onReload) { m_onReload = std::move(onReload); }
  int GetOpenCount() const { return m_opens; }

  std::uint32_t GetId() const override { return m_id; }
  void SetId(std::uint32_t id) override { m_id = id; }
  std::string GetName() const override { return m_name; }
  bool IsOpen() const override { return m_initialised; }
  bool OpenDatabase() override {
    ++m_opens;
    if (m_hold != nullptr) m_hold->Enter();
    m_database = VDB::CDatabase::CreateFromConnectionString(
        "type=sqlite;path=" + QuoteConnectionValue(m_application.GetDataPath() + "r_" + m_name) +
        ";create=1");
    return m_database != nullptr;
  }
  bool Initialise(VDB::CTransaction*) override {
    if (m_mode == Mode::kThrows) throw EInitialiseFailed();
    if (m_busyLeft > 0) {
      --m_busyLeft;
      throw VDB::ETimoutError(std::string("change"), "database is locked");
    }
    m_initialised = m_mode != Mode::kFails;
    return m_initialised;
  }
  void CreateDefaults(const TRepositoryDefaults& defaults) override {
    if (m_onDefaults) m_onDefaults();
    if (m_mode == Mode::kDefaultsThrow) throw EInitialiseFailed();
    m_log.Defaults.push_back(m_name + "|" + defaults.FirstStreamName);
  }
  VDB::CDatabase* GetDatabase() const override { return m_database.get(); }
  void ReloadFileTypes() override {
    if (m_onReload) m_onReload();
    m_log.Reloaded.push_back(m_name);
  }

 private:
  CApplication& m_application;
  std::uint32_t m_id;
  std::string m_name;
  TRepositoryLog& m_log;
  Mode m_mode;
  std::function<void()> m_onDefaults;  // called as the default content begins
  std::function<void()> m_onDelete;
  std::function<void()> m_onReload;
  std::atomic<bool> m_initialised{false};
  COpenHold* m_hold = nullptr;
  int m_busyLeft = 0;
  std::atomic<int> m_opens{0};
  std::unique_ptr<VDB::CDatabase> m_database;
};

class RepositoriesTest : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    m_application->SetRepositoryFactory([this](const VDB::TRepositoryRecord& record) {
      const auto mode = m_creationModes.find(record.GetReposName());
      return std::make_unique<CFakeRepository>(
          *m_application, record, m_log,
          mode == m_creationModes.end() ? CFakeRepository::Mode::kWorks : mode->second,
          m_onDefaults);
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
  // A repository registered unopened, as the start registers the stored ones.
  CFakeRepository* Register(const std::string& name, std::uint32_t id) {
    VDB::TRepositoryRecord record;
    record.ID = id;
    record.SetReposName(name, {});
    auto* repository = new CFakeRepository(*m_application, record, m_log);
    m_application->AddRepository(repository);
    return repository;
  }

  // The data folder's entries whose names begin with "r_<name>".
  std::vector<std::string> FilesOfRepository(const std::string& name) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(m_base / "data")) {
      const std::string file = entry.path().filename().string();
      if (file.rfind("r_" + name, 0) == 0) files.push_back(file);
    }
    return files;
  }
  // A template in the templates folder, so that a creation imports it.
  void AddRepositoryTemplate() {
    std::filesystem::create_directories(m_base / "templates" / "repository");
    std::ofstream(m_base / "templates" / "repository" / "base.xml") << "<dump/>";
  }

  TRepositoryLog m_log;
  // How the repositories the factory makes behave, by name (kWorks when not named).
  std::map<std::string, CFakeRepository::Mode> m_creationModes;
  // What the repositories the factory makes do as their default content begins.
  std::function<void()> m_onDefaults;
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

// A creation makes its repository under no lock that others need: while one is held in its
// template import, a logon's policy read, a lookup of another repository and the creation of
// another repository are served; the name is reserved, so a similar one is refused against the
// creation in progress; the new repository is found only once its record is stored, and then
// under the id of that record.
TEST_F(RepositoriesTest, ACreationHeldInItsImportHoldsUpNobodyAndReservesItsName) {
  Register("quick", 100);  // an id the table gives no record here
  AddRepositoryTemplate();
  COpenHold hold;
  m_application->SetTemplateImporter([&hold](const std::string&, const std::string& target) {
    if (target.find("/r_slow'") != std::string::npos) hold.Enter();
    return true;
  });
  auto creation = std::async(std::launch::async, [this] { return Create("slow"); });
  hold.WaitUntilEntered();
  auto others = std::async(std::launch::async, [this] {
    m_application->GetPolicyValue(Policy::kAddressDenyMask, VDB::TUserRecord(), 0, 0);
    IRepository* quick = m_application->FindRepositoryByName("quick");
    const bool unseen = m_application->FindRepositoryByName("slow") == nullptr;
    const bool similarRefused = !Create("SLOW");
    const bool otherMade = Create("other");
    return quick != nullptr && quick->IsOpen() && unseen && similarRefused && otherMade;
  });
  // Bounded, so that a failure ends the test instead of hanging it.
  const bool served = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  hold.Release();
  EXPECT_TRUE(served) << "the others waited for the creation of 'slow'";
  EXPECT_TRUE(others.get());
  EXPECT_TRUE(creation.get());
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0501"});
  EXPECT_EQ(TextOf("W0501"), "Unable to add repository with name 'SLOW' - too similar to 'slow'.");
  // The records and the registry agree.
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  for (const VDB::TRepositoryRecord& record : records) {
    IRepository* repository = m_application->FindRepositoryById(record.ID);
    ASSERT_NE(repository, nullptr) << record.Name;
    EXPECT_EQ(repository->GetName(), record.Name);
    EXPECT_EQ(m_application->FindRepositoryByName(record.Name), repository);
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"other", "quick", "slow"}));
  EXPECT_EQ(m_log.Defaults, (std::vector<std::string>{"other|main", "slow|main"}));
}

// A creation that fails after its template import and its database were made leaves no
// record, nothing registered and none of its files: the same name is created afresh later,
// templates and default content included.
TEST_F(RepositoriesTest, AFailedCreationLeavesNoRecordNoRegistrationAndNoFiles) {
  AddRepositoryTemplate();
  int imports = 0;
  m_application->SetTemplateImporter([&imports](const std::string&, const std::string& target) {
    // As the import of a dump makes the database: "<path>.db", "<path>_blob.db" beside it.
    const std::string quoted = target.substr(target.find("path=") + 5);
    const std::string path = quoted.substr(1, quoted.size() - 2);
    std::ofstream(path + ".db") << "";
    std::ofstream(path + "_blob.db") << "";
    ++imports;
    return true;
  });
  struct TCase {
    CFakeRepository::Mode Mode;
    bool Throws;
  };
  for (const TCase& c : {TCase{CFakeRepository::Mode::kFails, false},
                         TCase{CFakeRepository::Mode::kThrows, true},
                         TCase{CFakeRepository::Mode::kDefaultsThrow, true}}) {
    SCOPED_TRACE(static_cast<int>(c.Mode));
    m_log = TRepositoryLog();
    m_creationModes["failing"] = c.Mode;
    if (c.Throws) {
      EXPECT_THROW(Create("failing"), EInitialiseFailed);
    } else {
      EXPECT_FALSE(Create("failing"));
    }
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(m_application->FindRepositoryByName("failing"), nullptr);
    EXPECT_EQ(m_application->GetClosedRepositoryCount(), 0);
    EXPECT_EQ(FilesOfRepository("failing"), std::vector<std::string>());
    EXPECT_EQ(m_log.Deleted, std::vector<std::string>{"failing"});
  }
  EXPECT_EQ(imports, 3);
  m_creationModes.clear();
  ASSERT_TRUE(Create("failing"));
  EXPECT_EQ(imports, 4);
  EXPECT_EQ(m_log.Defaults, std::vector<std::string>{"failing|main"});
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(m_application->FindRepositoryByName("failing")->GetId(), Records()[0].ID);
}

// A database that was in the data folder before the creation is reused, and stays when the
// creation fails.
TEST_F(RepositoriesTest, AFailedCreationKeepsADatabaseThatWasThere) {
  std::ofstream(m_base / "data" / "r_old.db") << "";
  m_creationModes["old"] = CFakeRepository::Mode::kFails;
  EXPECT_FALSE(Create("old"));
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(FilesOfRepository("old"), std::vector<std::string>{"r_old.db"});
}

// A creation cut short by the end of the process before its repository's database was whole
// leaves that database and the list of what it made; the next creation of the name removes
// them and makes the repository afresh, templates and default content included.
TEST_F(RepositoriesTest, ACreationRemovesWhatOneCutShortLeft) {
  AddRepositoryTemplate();
  int imports = 0;
  m_application->SetTemplateImporter([&imports](const std::string&, const std::string&) {
    ++imports;
    return true;
  });
  // The files as the end of the process during the default content leaves them, kept aside
  // and put back after the creation failed.
  const std::filesystem::path aside = m_temp.Path() / "aside";
  std::filesystem::create_directories(aside);
  m_onDefaults = [&] {
    for (const std::string& file : FilesOfRepository("cut"))
      std::filesystem::copy_file(m_base / "data" / file, aside / file);
  };
  m_creationModes["cut"] = CFakeRepository::Mode::kDefaultsThrow;
  EXPECT_THROW(Create("cut"), EInitialiseFailed);
  EXPECT_EQ(FilesOfRepository("cut"), std::vector<std::string>());
  for (const auto& entry : std::filesystem::directory_iterator(aside))
    std::filesystem::copy_file(entry.path(), m_base / "data" / entry.path().filename());
  ASSERT_FALSE(FilesOfRepository("cut").empty());

  m_onDefaults = nullptr;
  m_creationModes.clear();
  ASSERT_TRUE(Create("cut"));
  EXPECT_EQ(imports, 2);
  EXPECT_EQ(m_log.Defaults, std::vector<std::string>{"cut|main"});
  const std::vector<std::string> files = FilesOfRepository("cut");
  EXPECT_EQ(std::count(files.begin(), files.end(), "r_cut.creating"), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), "r_cut.db"), 1);
}

// A repository's opening (a long recovery, held here) holds up the requests for that repository
// alone: another repository opens, policies are read and the registry is listed meanwhile, and
// a second request for it waits for the same opening.
TEST_F(RepositoriesTest, AnOpeningHoldsUpOnlyTheRequestsForItsRepository) {
  CFakeRepository* slow = Register("slow", 1);
  Register("quick", 2);
  COpenHold hold;
  slow->HoldOpen(hold);
  auto first = std::async(std::launch::async,
                          [this] { return m_application->FindRepositoryByName("slow"); });
  hold.WaitUntilEntered();
  auto second =
      std::async(std::launch::async, [this] { return m_application->FindRepositoryById(1); });
  auto others = std::async(std::launch::async, [this] {
    IRepository* quick = m_application->FindRepositoryByName("quick");
    m_application->GetPolicyValue(Policy::kAddressDenyMask, VDB::TUserRecord(), 0, 0);
    return quick != nullptr && quick->IsOpen() && m_application->GetRepositoryNames().GetCount() == 2;
  });
  // Bounded, so that a failure ends the test instead of hanging it.
  const bool served = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_FALSE(slow->IsOpen());
  hold.Release();
  EXPECT_TRUE(served) << "the other requests waited for the opening of 'slow'";
  EXPECT_TRUE(others.get());
  EXPECT_EQ(first.get(), slow);
  EXPECT_EQ(second.get(), slow);
  EXPECT_TRUE(slow->IsOpen());
  EXPECT_EQ(slow->GetOpenCount(), 1);
  EXPECT_TRUE(m_events.empty());
}

// A request may wait for an opening aside, on no thread: it is woken once the opening ended
// and finds the repository as that left it, and a stop wakes it at once. A repository that is
// open, or not registered, has nothing to wait for that way.
TEST_F(RepositoriesTest, AnOpeningAsideWakesItsRequestOnceItEndedOrAStopBegan) {
  const auto wokenWithin = [](std::future<void>& wake) {
    return wake.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  CFakeRepository* slow = Register("slow", 1);
  COpenHold hold;
  slow->HoldOpen(hold);
  std::promise<void> woken;
  std::future<void> wake = woken.get_future();
  ASSERT_TRUE(m_application->OpenRepositoryAside("slow", [&woken] { woken.set_value(); }));
  hold.WaitUntilEntered();
  EXPECT_EQ(m_application->CountOpeningWaits(), 1u);
  EXPECT_EQ(m_application->FindOpenRepositoryByName("slow"), nullptr);
  hold.Release();
  EXPECT_TRUE(wokenWithin(wake));
  EXPECT_EQ(m_application->FindOpenRepositoryByName("slow"), slow);
  EXPECT_EQ(slow->GetOpenCount(), 1);
  EXPECT_FALSE(m_application->OpenRepositoryAside("slow", [] {}));
  EXPECT_FALSE(m_application->OpenRepositoryAside("none", [] {}));

  CFakeRepository* held = Register("held", 2);
  COpenHold stopped;
  held->HoldOpen(stopped);
  std::promise<void> stopWoken;
  std::future<void> stopWake = stopWoken.get_future();
  ASSERT_TRUE(m_application->OpenRepositoryAside("held", [&stopWoken] { stopWoken.set_value(); }));
  stopped.WaitUntilEntered();
  m_application->BeginStop();
  EXPECT_TRUE(wokenWithin(stopWake));
  EXPECT_EQ(m_application->FindOpenRepositoryByName("held"), nullptr);
  stopped.Release();
  while (m_application->HasRunningOpenings()) std::this_thread::yield();
}

// A database that another holder keeps busy or locked is no fault of the repository: the
// opening tries again (three times, a second apart on the application's clock), and when every
// attempt met the lock the repository stays registered for the next request, never parked.
TEST_F(RepositoriesTest, ABusyDatabaseIsTriedAgainAndNeverClosesTheRepository) {
  struct TCase {
    int Busy;
    bool OpenAtFirst;
  };
  for (const TCase& c : {TCase{1, true}, TCase{3, false}}) {
    SCOPED_TRACE(c.Busy);
    m_events.clear();
    CFakeRepository* repository = Register("busy" + std::to_string(c.Busy), 10 + c.Busy);
    repository->SetBusy(c.Busy);
    const std::int64_t start = m_clock.MonotonicMilliseconds();
    IRepository* found = m_application->FindRepositoryById(10 + c.Busy);
    EXPECT_EQ(found, c.OpenAtFirst ? repository : nullptr);
    EXPECT_EQ(m_clock.MonotonicMilliseconds() - start, 1000 * std::min(c.Busy, 2));
    if (!c.OpenAtFirst) {
      EXPECT_EQ(Codes(), std::vector<std::string>{"E0667"});
      EXPECT_EQ(TextOf("E0667"),
                "Handled exception whilst initialising repository 'busy3' (Database error: "
                "Table:[change] Error: database is locked).");
      // Still registered: the next request opens it.
      EXPECT_EQ(m_application->FindRepositoryById(10 + c.Busy), repository);
    } else {
      EXPECT_TRUE(m_events.empty());
    }
    EXPECT_TRUE(repository->IsOpen());
    EXPECT_EQ(repository->GetOpenCount(), c.Busy + 1);
    EXPECT_EQ(m_application->GetClosedRepositoryCount(), 0);
  }
}

// A stop ends the waits for a repository being opened at once; it waits for the opening itself
// up to its bound (20 s on the application's clock, polled every 100 ms): an opening that ends
// meanwhile leaves its repository to the stop, one still running then is left to its thread,
// which deletes the repository when the opening ends.
TEST_F(RepositoriesTest, AStopEndsTheWaitsAndWaitsForAnOpeningUpToItsBound) {
  for (const bool endsInTime : {true, false}) {
    SCOPED_TRACE(endsInTime);
    m_log = TRepositoryLog();
    CFakeRepository* slow = Register("slow", 1);
    COpenHold hold;
    slow->HoldOpen(hold);
    auto request = std::async(std::launch::async,
                              [this] { return m_application->FindRepositoryByName("slow"); });
    hold.WaitUntilEntered();
    std::int64_t polls = 0;
    m_clock.SetSleepHook([&](std::uint32_t milliseconds) {
      if (milliseconds != CRepositoryOpenings::kStopPollMs) return;
      if (++polls != 3 || !endsInTime) return;
      hold.Release();
      // The opening ends before the stop looks again (the clock moves only by the stop's sleeps).
      while (m_application->HasRunningOpenings()) std::this_thread::yield();
    });
    EXPECT_TRUE(m_application->OnStop());
    m_clock.SetSleepHook(nullptr);
    EXPECT_EQ(request.get(), nullptr);
    EXPECT_EQ(m_application->HasRunningOpenings(), !endsInTime);
    if (endsInTime) {
      EXPECT_EQ(polls, 3);
      EXPECT_EQ(m_log.Deleted, std::vector<std::string>{"slow"});
    } else {
      EXPECT_EQ(polls, CApplication::kStopOpeningWaitMs / CRepositoryOpenings::kStopPollMs);
      EXPECT_TRUE(m_log.Deleted.empty());
      hold.Release();
      m_application.reset();  // waits for the opening's thread
      EXPECT_EQ(m_log.Deleted, std::vector<std::string>{"slow"});
    }
    m_application = MakeApplication();
    m_application->SetRepositoryFactory([this](const VDB::TRepositoryRecord& record) {
      return std::make_unique<CFakeRepository>(*m_application, record, m_log);
    });
    ASSERT_TRUE(m_application->OnStart());
  }
}

// A repository's deletion at the stop waits for its review worker, whose submit in progress
// resolves policies under the application lock: the stop deletes the repositories under no
// lock of the application, so the worker ends and so does the stop.
TEST_F(RepositoriesTest, TheStopDeletesRepositoriesUnderNoApplicationLock) {
  ASSERT_TRUE(Create("kept"));
  CFakeRepository* reviewed = Register("reviewed", 100);
  bool workerEnded = false;
  // Kept beyond the deletion, so that a worker still waiting then ends after the stop.
  std::future<std::int32_t> worker;
  reviewed->OnDelete([this, &workerEnded, &worker] {
    // The worker takes the application lock, as the submit's policy resolution does.
    worker = std::async(std::launch::async,
                        [this] { return m_application->GetClosedRepositoryCount(); });
    // Bounded, so that a failure ends the test instead of hanging it.
    workerEnded = worker.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  ASSERT_TRUE(m_application->OnStop());
  EXPECT_TRUE(workerEnded) << "the worker waited for the application lock the stop held";
  EXPECT_EQ(m_log.Deleted, (std::vector<std::string>{"kept", "reviewed"}));
  EXPECT_TRUE(Names().empty());
}

// The file types of every open repository are read again after an administrator changed them:
// each repository reads its own database meanwhile, which logons and the other repositories'
// requests do not wait for.
TEST_F(RepositoriesTest, AReloadOfFileTypesHoldsUpNoLookup) {
  ASSERT_TRUE(Create("one"));
  ASSERT_TRUE(Create("slow"));
  auto* slow = dynamic_cast<CFakeRepository*>(m_application->FindRepositoryByName("slow"));
  ASSERT_NE(slow, nullptr);
  bool lookedUp = false;
  // Kept beyond the reload, so that a lookup still waiting then ends after it.
  std::future<IRepository*> lookup;
  slow->OnReload([this, &lookedUp, &lookup] {
    // Another request's lookup takes the application lock; bounded, so that a failure ends the
    // test instead of hanging it.
    lookup = std::async(std::launch::async,
                        [this] { return m_application->FindRepositoryByName("one"); });
    lookedUp = lookup.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  m_application->ReloadRepositoryFileTypes();
  EXPECT_TRUE(lookedUp) << "the lookup waited for the reload";
  EXPECT_NE(lookup.get(), nullptr);
  EXPECT_EQ(m_log.Reloaded, (std::vector<std::string>{"one", "slow"}));
}

}  // namespace
}  // namespace KORVAN::VSM::Test
