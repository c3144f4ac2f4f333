// Repository rename and the workspace change folder clean-up, on SQLite and on the native
// engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "repository/BackEndRepositoryTest.h"
#include "server/EventRows.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM::Test {
namespace {

using RepositoryRenameTest = BackEndRepositoryTest;

TEST_P(RepositoryRenameTest, RenamesKeepTheDatabaseName) {
  CRepository* repository = Create("alpha", TRepositoryDefaults());
  ASSERT_NE(repository, nullptr);
  const std::string path = repository->GetDatabase()->GetPath();

  ASSERT_TRUE(repository->RenameRepository("beta"));
  EXPECT_EQ(ReposRecord(repository->GetId()).Name, "beta|alpha");
  ASSERT_TRUE(repository->RenameRepository("gamma"));
  EXPECT_EQ(ReposRecord(repository->GetId()).Name, "gamma|alpha");
  EXPECT_TRUE(m_events.empty());

  EXPECT_EQ(repository->GetName(), "gamma");
  EXPECT_EQ(repository->GetDatabaseName(), "alpha");
  EXPECT_EQ(repository->GetRecord().Name, "gamma|alpha");
  EXPECT_EQ(m_application->FindRepositoryByName("gamma"), repository);
  EXPECT_EQ(m_application->FindRepositoryByName("alpha"), nullptr);
  EXPECT_EQ(m_application->FindRepositoryByName("beta"), nullptr);
  EXPECT_EQ(m_application->FindRepositoryById(repository->GetId()), repository);
  // The next start finds the same database under the stored name. (Another id: a repository
  // object unregisters its id when it goes.)
  VDB::TRepositoryRecord stored = ReposRecord(repository->GetId());
  stored.ID = repository->GetId() + 100;
  CRepository restarted(*m_application, stored);
  EXPECT_EQ(restarted.ChooseDatabase(false), repository->ChooseDatabase(false));
  EXPECT_NE(repository->ChooseDatabase(false).find("r_alpha"), std::string::npos);
  EXPECT_EQ(path, repository->GetDatabase()->GetPath());
}

// A name that a creation (or another rename) has reserved while it runs is taken: a rename to
// a similar one is refused as for a registered repository, and the rename's own new name is
// reserved while it runs.
TEST_P(RepositoryRenameTest, ANameReservedByACreationInProgressIsRefused) {
  CRepository* alpha = Create("alpha", TRepositoryDefaults());
  ASSERT_NE(alpha, nullptr);
  ASSERT_TRUE(m_application->ReserveRepositoryName("gamma"));
  m_events.clear();
  EXPECT_FALSE(alpha->RenameRepository("GAMMA"));
  EXPECT_EQ(TextOf("W0501"),
            "Unable to add repository with name 'GAMMA' - too similar to 'gamma'.");
  EXPECT_EQ(ReposRecord(alpha->GetId()).Name, "alpha");
  EXPECT_EQ(m_application->FindRepositoryByName("alpha"), alpha);
  m_application->ReleaseRepositoryName("gamma");
  EXPECT_TRUE(alpha->RenameRepository("GAMMA"));
  // The rename ended: its name is no longer reserved, but registered.
  EXPECT_TRUE(m_application->ReserveRepositoryName("delta"));
  m_application->ReleaseRepositoryName("delta");
  m_events.clear();
  EXPECT_FALSE(m_application->ReserveRepositoryName("gamma"));
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0501"});
}

// A rename changes the names while the repository's requests read them (in their events and
// the notifications of their triggers, the record in reports): a reader meanwhile gets the old name or the new one,
// whole, never a name being overwritten.
TEST_P(RepositoryRenameTest, NamesReadWhileRenamesRunAreWhole) {
  const std::string longName = "a-repository-name-longer-than-a-short-string-holds";
  CRepository* repository = Create("alpha", TRepositoryDefaults());
  ASSERT_NE(repository, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string name = repository->GetName();
      const std::string effective = repository->GetEffectiveDatabaseName();
      const std::string recorded = repository->GetRecord().GetReposName();
      if ((name != "alpha" && name != longName) || effective != "alpha" ||
          (recorded != "alpha" && recorded != longName))
        ++torn;
    }
  });
  for (int i = 0; i < 40; ++i)
    EXPECT_TRUE(repository->RenameRepository(i % 2 == 0 ? longName : "alpha"));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(repository->GetName(), "alpha");
  EXPECT_EQ(ReposRecord(repository->GetId()).Name, "alpha|alpha");
}

// A new repository's worker (reviews enabled server-wide) starts in its initialisation, before
// the creation stores the record and gives the repository its id: the worker reads the id
// (its thread's name, its events) beside the creation that sets it.
TEST_P(RepositoryRenameTest, TheIdACreationGivesIsReadWholeByTheWorkerAlreadyRunning) {
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(m_application->GetPolicySetTable(),
                            VDB::CPolicySetTable::kIndexReposStreamUser, &transaction);
    VDB::TPolicySetRecord set;  // the server's own set: repository, stream and user 0
    const bool stored = iterator.GetEqual(set, true);
    const std::uint8_t on = 1;
    set.PolicySet.RemoveProperty(54);
    set.PolicySet.AddProperty(54, &on, 1);  // "Reviews Enabled"
    if (stored) iterator.Update(set);
    else iterator.Add(set);
    iterator.Close();
    transaction.Commit();
    m_application->InvalidatePolicySets();
  }
  CRepository* repository = Create("alpha", TRepositoryDefaults());
  ASSERT_NE(repository, nullptr);
  EXPECT_TRUE(repository->HasWorker());
  EXPECT_NE(repository->GetId(), 0u);
  EXPECT_EQ(repository->GetRecord().ID, repository->GetId());
  EXPECT_EQ(ReposRecord(repository->GetId()).Name, "alpha");
}

TEST_P(RepositoryRenameTest, ANameThatIsNoRepositoryNameIsRefused) {
  CRepository* repository = Create("alpha", TRepositoryDefaults());
  ASSERT_NE(repository, nullptr);
  // A "|" would be taken for the separator of the database name at the next start.
  for (const char* name : {"x|y", "", "a/b", " lead"}) {
    m_events.clear();
    EXPECT_FALSE(repository->RenameRepository(name)) << name;
    EXPECT_EQ(Codes(), std::vector<std::string>{"E0353"}) << name;
    EXPECT_EQ(ReposRecord(repository->GetId()).Name, "alpha") << name;
    EXPECT_EQ(repository->GetName(), "alpha");
    EXPECT_EQ(m_application->FindRepositoryByName("alpha"), repository) << name;
  }
  EXPECT_EQ(GetEventCatalogueRow(Event::E0353).Id, 972u);
}

TEST_P(RepositoryRenameTest, TheNameOfAnotherRepositoryIsRefused) {
  CRepository* alpha = Create("alpha", TRepositoryDefaults());
  CRepository* beta = Create("beta", TRepositoryDefaults());
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(beta, nullptr);
  m_events.clear();
  // Similar as for a new repository: the same once folded in case.
  EXPECT_FALSE(alpha->RenameRepository("BETA"));
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0501"});
  EXPECT_EQ(TextOf("W0501"), "Unable to add repository with name 'BETA' - too similar to 'beta'.");
  EXPECT_EQ(ReposRecord(alpha->GetId()).Name, "alpha");
  EXPECT_EQ(m_application->FindRepositoryByName("alpha"), alpha);
  EXPECT_EQ(m_application->FindRepositoryByName("beta"), beta);
  // Its own name in another case is no other repository's.
  EXPECT_TRUE(alpha->RenameRepository("Alpha"));
  EXPECT_EQ(ReposRecord(alpha->GetId()).Name, "Alpha|alpha");
  EXPECT_EQ(m_application->FindRepositoryByName("Alpha"), alpha);
}

// The database of a renamed repository keeps the name it had: a new repository of that name
// would open the same database as a second repository (two sets of caches, two workers).
TEST_P(RepositoryRenameTest, TheNameOfARenamedRepositorysDatabaseIsNotCreatedAgain) {
  CRepository* repository = Create("alpha", TRepositoryDefaults());
  ASSERT_NE(repository, nullptr);
  ASSERT_TRUE(repository->RenameRepository("beta"));
  const std::string path = repository->GetDatabase()->GetPath();
  for (const char* name : {"alpha", "ALPHA"}) {
    m_events.clear();
    EXPECT_FALSE(m_application->CreateRepository(name, TRepositoryDefaults())) << name;
    EXPECT_EQ(Codes(), std::vector<std::string>{"W0501"}) << name;
    EXPECT_EQ(TextOf("W0501"), std::string("Unable to add repository with name '") + name +
                                   "' - too similar to 'beta|alpha'.");
    EXPECT_EQ(m_application->FindRepositoryByName(name), nullptr) << name;
  }
  EXPECT_EQ(m_application->FindRepositoryByName("beta"), repository);
  EXPECT_EQ(repository->GetDatabase()->GetPath(), path);
  EXPECT_TRUE(repository->IsOpen());
}

TEST_P(RepositoryRenameTest, AMissingRecordLeavesTheRepositoryUnderItsOldName) {
  CRepository* repository = Create("alpha", TRepositoryDefaults());
  ASSERT_NE(repository, nullptr);
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(),
                                  VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CIterator iterator(m_application->GetRepositoryTable(), VDB::CRepositoryTable::kIndexID,
                            &transaction);
    VDB::TRepositoryRecord record;
    record.ID = repository->GetId();
    ASSERT_TRUE(iterator.GetEqual(record, true));
    iterator.Delete(record);
    iterator.Close();
    transaction.Commit();
  }
  EXPECT_FALSE(repository->RenameRepository("beta"));
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0515"});
  EXPECT_EQ(GetEventCatalogueRow(Event::E0515).Id, 1132u);
  EXPECT_EQ(TextOf("E0515"),
            "Failed to rename repository database. The repository record does not exist!");
  EXPECT_EQ(repository->GetName(), "alpha");
  EXPECT_EQ(m_application->FindRepositoryByName("alpha"), repository);
  EXPECT_EQ(m_application->FindRepositoryByName("beta"), nullptr);
  EXPECT_EQ(m_application->FindRepositoryById(repository->GetId()), repository);
}

TEST_P(RepositoryRenameTest, OnlyTheFolderItemsOfTheWorkspaceChangeLoseTheirFolders) {
  CRepository* repository = Create("alpha", TRepositoryDefaults());
  ASSERT_NE(repository, nullptr);
  std::vector<std::uint32_t> folders;
  {
    VDB::CTransaction transaction(*repository->GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CIterator iterator(repository->GetFolderTable(), 0, &transaction);
    for (int i = 0; i < 3; ++i) {
      VDB::TFolderRecord folder;
      iterator.Add(folder);
      folders.push_back(folder.ID);
    }
    struct Item {
      std::uint32_t WSChange, Item;
      std::uint16_t Type;
      std::uint32_t File;
    } const items[] = {
        {5, 1, 2, folders[0]},  // a folder the change made
        {5, 2, 2, 999},         // names no folder: left as it is
        {5, 3, 1, folders[1]},  // a file item: never a folder of the change
        {6, 1, 2, folders[2]},  // another change
    };
    VDB::CIterator itemIterator(repository->GetWSChangeItemTable(), 0, &transaction);
    for (const Item& item : items) {
      VDB::TWSChangeItemRecord record;
      record.WSChange = item.WSChange;
      record.Item = item.Item;
      record.Type = item.Type;
      record.File = item.File;
      itemIterator.Add(record);
    }
    iterator.Close();
    itemIterator.Close();
    transaction.Commit();
  }
  {
    VDB::CTransaction transaction(*repository->GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
    repository->DeleteWorkspaceChangeFolders(5, transaction);
    transaction.Commit();
  }
  std::vector<std::uint32_t> left;
  for (const auto& folder : ReadAll<VDB::TFolderRecord>(repository->GetFolderTable()))
    left.push_back(folder.ID);
  EXPECT_EQ(left, (std::vector<std::uint32_t>{folders[1], folders[2]}));
  std::vector<std::uint32_t> files;
  for (const auto& item : ReadIndex<VDB::TWSChangeItemRecord>(
           repository->GetWSChangeItemTable(), VDB::CWSChangeItemTable::kIndexWSChangeItem))
    files.push_back(item.File);
  EXPECT_EQ(files, (std::vector<std::uint32_t>{0, 999, folders[1], folders[2]}));
  EXPECT_TRUE(m_events.empty());
}

INSTANTIATE_TEST_SUITE_P(BackEnds, RepositoryRenameTest,
                         ::testing::Values(EBackEnd::kSQLite, EBackEnd::kNative), BackEndName);

}  // namespace
}  // namespace KORVAN::VSM::Test
