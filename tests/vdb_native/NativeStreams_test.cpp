// The database-stream contract over native binary tables, reached through the database
// abstraction: a binary table of a native database opened as a repository database is.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "streams/DBStreamContract.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CDatabase.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"

namespace KORVAN::VFH::Test {
namespace {

// A native database in the folder, logging table operations and binary data, with its binary
// table "revision" open.
class CNativeDatabaseTable {
 public:
  explicit CNativeDatabaseTable(const std::filesystem::path& folder)
      : m_database(VDB::CDatabase::CreateFromConnectionString(
            "type=native;path=" + VDB::QuoteConnectionValue((folder / "db").string()) +
            ";create=1;logtableops=1;logbindata=1")),
        m_table(*m_database) {
    VDB::CTransaction transaction(*m_database, VDB::CTransaction::kDefaultTimeoutMs);
    EXPECT_TRUE(m_table.Open("revision", &transaction));
    transaction.Commit();
  }

  VDB::CDatabase& Database() { return *m_database; }
  VDB::CTablePeer& Peer() { return *m_table.GetPeer(); }

 private:
  std::unique_ptr<VDB::CDatabase> m_database;
  VDB::CBinaryTable m_table;
};

std::unique_ptr<CBinaryStoreUnderTest> OpenNativeStore(const std::filesystem::path& folder) {
  return std::make_unique<CTableStore<CNativeDatabaseTable>>(folder);
}

INSTANTIATE_TEST_SUITE_P(Native, DBStreamContractTest,
                         ::testing::Values(BinaryStoreUnderTest{"Database", &OpenNativeStore}),
                         DBStreamContractName);

}  // namespace
}  // namespace KORVAN::VFH::Test
