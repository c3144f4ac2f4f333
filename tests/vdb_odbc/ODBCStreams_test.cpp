// The database-stream contract over binary tables on the MariaDB test server, in the fragment
// layout and in the legacy layout ("compatbinaries=1"). Without the server every test is
// skipped.

#include <memory>

#include "streams/CReplacingWriter.h"
#include "streams/DBStreamContract.h"
#include "vdb_odbc/MariaDBBinaryTable.h"

namespace KORVAN::VFH::Test {
namespace {

class CMariaDBStore : public CTransactionalStore {
 public:
  explicit CMariaDBStore(const std::string& settings) : m_table(settings) {}
  ~CMariaDBStore() override { EndTransaction(); }

 protected:
  VDB::CDatabase& Database() override { return m_table.Database(); }
  VDB::CTablePeer& Peer() override { return m_table.Peer(); }

 private:
  VDB::ODBCTest::CMariaDBBinaryTable m_table;
};

std::unique_ptr<CBinaryStoreUnderTest> OpenFragmentStore(const std::filesystem::path&) {
  return std::make_unique<CMariaDBStore>("");
}

std::unique_ptr<CBinaryStoreUnderTest> OpenLegacyStore(const std::filesystem::path&) {
  return std::make_unique<CMariaDBStore>(";compatbinaries=1");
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
