// Where a repository's SQL tables are opened on the MariaDB server: under the prefix chosen for
// it, or under the earlier prefix when only that one holds the repository's tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/FileTables.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

class RepositoryPrefixODBCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    NewPrefixes();
  }

  // Prefixes unique to this run, spelled as those of a repository "<stem>a_b".
  void NewPrefixes() {
    std::string stem;
    for (const char c : UniquePrefix())
      if (c != '_') stem += c;
    m_chosen = "r_" + stem + "a__b_";
    m_earlier = "r_" + stem + "a_b_";
  }

  // The first table of a repository under the prefix, holding one folder.
  static void MakeTables(const std::string& prefix, std::uint32_t folderId) {
    auto database = CDatabase::CreateFromConnectionString(ConnectionText(prefix));
    ASSERT_NE(database, nullptr);
    CFolderPermissionsTable table(*database);
    CTransaction transaction(*database, CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(table.Open({}, &transaction));
    TFolderPermissionsRecord record;
    record.StreamID = 1;
    record.FolderID = folderId;
    CIterator iterator(&table, 0, &transaction);
    iterator.Add(record);
    iterator.Close();
    transaction.Commit();
  }
  static bool HoldsTables(const std::string& prefix) {
    auto database = OpenMySQL("keep_");
    return database != nullptr && database->DoesTableExist(nullptr, prefix + "folder_permissions");
  }
  static std::vector<std::uint32_t> FolderIds(CDatabase& database) {
    CFolderPermissionsTable table(database);
    std::vector<std::uint32_t> ids;
    if (!table.Open()) return ids;
    CIterator iterator(&table, 0);
    TFolderPermissionsRecord record;
    for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
      ids.push_back(record.FolderID);
    return ids;
  }

  std::string m_chosen;
  std::string m_earlier;
};

TEST_F(RepositoryPrefixODBCTest, ARepositoryMadeUnderTheEarlierPrefixOpensThereAndWritesNothing) {
  MakeTables(m_earlier, 42);
  auto database =
      VSM::CRepository::OpenWhereTablesAre(ConnectionText(m_chosen), ConnectionText(m_earlier));
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->GetPath(), m_earlier);
  EXPECT_FALSE(HoldsTables(m_chosen));
  EXPECT_EQ(FolderIds(*database), std::vector<std::uint32_t>{42});
}

TEST_F(RepositoryPrefixODBCTest, TheChosenPrefixIsKeptWhenItHoldsTablesOrNeitherDoes) {
  struct TCase {
    bool ChosenTables;
    bool EarlierTables;
    bool EarlierGiven;  // not for a new repository
  };
  const TCase cases[] = {
      {true, true, true},    // both: the chosen prefix's tables are the repository's
      {false, false, true},  // neither: a repository that has no tables yet takes its own
      {false, true, false},  // a new repository takes its own, whatever the earlier one holds
  };
  std::uint32_t folder = 1;
  for (const TCase& c : cases) {
    NewPrefixes();
    if (c.ChosenTables) MakeTables(m_chosen, folder);
    if (c.EarlierTables) MakeTables(m_earlier, folder + 100);
    auto database = VSM::CRepository::OpenWhereTablesAre(
        ConnectionText(m_chosen), c.EarlierGiven ? ConnectionText(m_earlier) : std::string());
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(database->GetPath(), m_chosen) << folder;
    EXPECT_EQ(FolderIds(*database),
              c.ChosenTables ? std::vector<std::uint32_t>{folder} : std::vector<std::uint32_t>{})
        << folder;
    ++folder;
  }
}

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
