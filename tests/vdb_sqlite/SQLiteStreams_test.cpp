// The database-stream contract over SQLite binary tables, in the fragment layout and in the
// legacy layout ("compatbinaries=1").

#include <memory>

#include "SQLiteBinaryTable.h"
#include "streams/CReplacingWriter.h"
#include "streams/DBStreamContract.h"

namespace KORVAN::VFH::Test {
namespace {

using VDB::Test::BinaryLayout;
using VDB::Test::CSQLiteBinaryTable;

// Lends the shared stream contract a SQLite table: the base class reaches the database and the
// peer through the two overrides, and the layout given at construction decides how revision data
// is stored.
class CSQLiteStore : public CTransactionalStore {
 public:
  CSQLiteStore(const std::filesystem::path& folder, BinaryLayout layout)
      : m_table(folder, layout) {}
  // The transaction must end in this body: m_table, which owns the database, is destroyed right
  // after it and before the base class.
  ~CSQLiteStore() override { EndTransaction(); }

 protected:
  VDB::CDatabase& Database() override { return m_table.Database(); }
  VDB::CTablePeer& Peer() override { return m_table.Peer(); }

 private:
  CSQLiteBinaryTable m_table;
};

std::unique_ptr<CBinaryStoreUnderTest> OpenFragmentStore(const std::filesystem::path& folder) {
  return std::make_unique<CSQLiteStore>(folder, BinaryLayout::Fragments);
}

std::unique_ptr<CBinaryStoreUnderTest> OpenLegacyStore(const std::filesystem::path& folder) {
  return std::make_unique<CSQLiteStore>(folder, BinaryLayout::Legacy);
}

// Each contract test runs once per layout, opening its store through the function given here.
INSTANTIATE_TEST_SUITE_P(SQLite, DBStreamContractTest,
                         ::testing::Values(BinaryStoreUnderTest{"Fragments", &OpenFragmentStore},
                                           BinaryStoreUnderTest{"Legacy", &OpenLegacyStore}),
                         DBStreamContractName);

}  // namespace
}  // namespace KORVAN::VFH::Test
