// The database-stream contract over binary tables on the MariaDB test server, in the fragment
// layout and in the legacy layout ("compatbinaries=1"). Without the server every test is
// skipped.

#include <memory>

#include "streams/DBStreamContract.h"
#include "vdb_odbc/MariaDBBinaryTable.h"

namespace KORVAN::VFH::Test {
namespace {

std::unique_ptr<CBinaryStoreUnderTest> OpenFragmentStore(const std::filesystem::path&) {
  return std::make_unique<CTableStore<VDB::ODBCTest::CMariaDBBinaryTable>>("");
}

std::unique_ptr<CBinaryStoreUnderTest> OpenLegacyStore(const std::filesystem::path&) {
  return std::make_unique<CTableStore<VDB::ODBCTest::CMariaDBBinaryTable>>(";compatbinaries=1");
}

INSTANTIATE_TEST_SUITE_P(
    MariaDB, DBStreamContractTest,
    ::testing::Values(BinaryStoreUnderTest{"Fragments", &OpenFragmentStore,
                                           &VDB::ODBCTest::ServerUnavailable},
                      BinaryStoreUnderTest{"Legacy", &OpenLegacyStore,
                                           &VDB::ODBCTest::ServerUnavailable}),
    DBStreamContractName);

}  // namespace
}  // namespace KORVAN::VFH::Test
