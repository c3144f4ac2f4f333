// The shared suites on the SQLite back end: the back-end contract, and the round trip of the
// whole record catalogue, here carried on through Update and Delete of every table's record.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "support/BackEndContract.h"
#include "support/TempDir.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/CatalogueChecks.h"
#include "vdb/tables/RecordCatalogue.h"
#include "vdb_sqlite/CTransactionPeerSQLite.h"
#include "vdb_sqlite/SQLiteDatabaseFixture.h"

namespace KORVAN::VDB::Test {
namespace {

std::unique_ptr<CDatabase> OpenSQLiteIn(const std::filesystem::path& folder) {
  return SQLiteTest::OpenDatabase(Platform::GetSystemClock(), SQLiteTest::ConnectionText(folder));
}

// The commit hook refuses as many commits as are left here; SQLite then rolls the transaction
// back and the COMMIT fails.
int g_commitsToRefuse = 0;

int RefuseCommit(void* /*unused*/) {
  if (g_commitsToRefuse == 0) return 0;
  --g_commitsToRefuse;
  return 1;
}

void BreakSQLiteCommit(CDatabase& /*database*/, CTransaction& transaction) {
  auto* peer = dynamic_cast<CTransactionPeerSQLite*>(transaction.GetPeer());
  ASSERT_NE(peer, nullptr);
  g_commitsToRefuse = 1;
  sqlite3_commit_hook(peer->GetHandle(), &RefuseCommit, nullptr);
}

BackEndUnderTest SQLiteUnderTest() {
  BackEndUnderTest backEnd{"SQLite", &OpenSQLiteIn, true};
  backEnd.breakCommit = &BreakSQLiteCommit;
  return backEnd;
}

INSTANTIATE_TEST_SUITE_P(SQLite, BackEndContractTest, ::testing::Values(SQLiteUnderTest()),
                         BackEndContractName);

// The catalogue checks ask for each new database without arguments: every one gets files of
// its own in a folder that outlives them all.
std::unique_ptr<CDatabase> MakeSQLiteDatabase() {
  static const KORVAN::Test::TempDir folder;
  static std::atomic<int> next{0};
  const std::filesystem::path own = folder / std::to_string(next++);
  std::filesystem::create_directory(own);
  return OpenSQLiteIn(own);
}

TEST(SQLiteCatalogueTest, EveryTableKeepsARecordWithEveryFieldSet) {
  const std::vector<TCatalogueEntry> catalogue = GetRecordTableCatalogue();
  ASSERT_FALSE(catalogue.empty());
  ExpectCatalogueRoundTrips(catalogue, &MakeSQLiteDatabase, true);
}

TEST(SQLiteCatalogueTest, EveryTableUpdatesAndDeletesItsRecord) {
  ExpectCatalogueUpdatesAndDeletes(GetRecordTableCatalogue(), &MakeSQLiteDatabase, true);
}

}  // namespace
}  // namespace KORVAN::VDB::Test
