// The shared suites on the ODBC back end against the MariaDB test server: the back-end
// contract, the stored-query contract, and the round trip of the whole record catalogue.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/BackEndContract.h"
#include "support/StoredQueryContract.h"
#include "vdb/tables/CatalogueChecks.h"
#include "vdb/tables/RecordCatalogue.h"
#include "vdb_odbc/CTransactionPeerODBC.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB::Test {
namespace {

std::unique_ptr<CDatabase> OpenMariaDB(const std::filesystem::path& /*folder*/) {
  return ODBCTest::OpenMySQL(ODBCTest::UniquePrefix());
}

// The transaction's connection is killed from another one: the server rolls the transaction
// back and the commit finds the connection gone.
void BreakMariaDBCommit(CDatabase& database, CTransaction& transaction) {
  auto* peer = dynamic_cast<CTransactionPeerODBC*>(transaction.GetPeer());
  ASSERT_NE(peer, nullptr);
  const std::string id = ODBCTest::QueryText(peer->GetHandle(), "SELECT CONNECTION_ID()");
  ASSERT_FALSE(id.empty());
  CODBCStatement kill;
  kill.ExecuteDirect(nullptr, dynamic_cast<CDatabaseODBC&>(database).GetConnection(),
                     "KILL CONNECTION " + id);
}

// MariaDB's DATETIME keeps whole seconds.
INSTANTIATE_TEST_SUITE_P(MariaDB, BackEndContractTest,
                         ::testing::Values(BackEndUnderTest{
                             "MariaDB", &OpenMariaDB, true, false, false, true,
                             &ODBCTest::ServerUnavailable, &BreakMariaDBCommit}),
                         BackEndContractName);

// MariaDB runs each index's query text; its rows come in its plan's order where the query asks
// for none, and its LIKE and LOWER fold the case of every letter.
StoredQueryBackEnd StoredQueriesOnMariaDB() {
  StoredQueryBackEnd backEnd{"MariaDB", &OpenMariaDB, &ODBCTest::ServerUnavailable};
  backEnd.ordersOnlyAsAsked = true;
  backEnd.foldsCaseOutsideAscii = true;
  return backEnd;
}

INSTANTIATE_TEST_SUITE_P(MariaDB, StoredQueryContractTest,
                         ::testing::Values(StoredQueriesOnMariaDB()), StoredQueryContractName);

std::unique_ptr<CDatabase> MakeMariaDBDatabase() {
  return ODBCTest::OpenMySQL(ODBCTest::UniquePrefix());
}

TEST(MariaDBCatalogueTest, EveryTableKeepsARecordWithEveryFieldSet) {
  KORVAN_REQUIRE_MARIADB();
  const std::vector<TCatalogueEntry> catalogue = GetRecordTableCatalogue();
  ASSERT_FALSE(catalogue.empty());
  ExpectCatalogueRoundTrips(catalogue, &MakeMariaDBDatabase, true);
}

TEST(MariaDBCatalogueTest, EveryTableUpdatesAndDeletesItsRecord) {
  KORVAN_REQUIRE_MARIADB();
  ExpectCatalogueUpdatesAndDeletes(GetRecordTableCatalogue(), &MakeMariaDBDatabase, true);
}

}  // namespace
}  // namespace KORVAN::VDB::Test
