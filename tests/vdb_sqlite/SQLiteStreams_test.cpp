// The database-stream contract over SQLite binary tables, in the fragment layout and in the
// legacy layout ("compatbinaries=1").

#include <memory>

#include "SQLiteBinaryTable.h"
#include "streams/DBStreamContract.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VFH::Test {
namespace {

using VDB::Test::BinaryLayout;
using VDB::Test::CSQLiteBinaryTable;

// A writer that replaces what its triple holds, as the suite expects of a store: the triple's
// rows are removed (inside the writer's transaction) before its first bytes are stored. The
// SQLite writer itself refuses to write a triple twice.
class CReplacingWriter : public VDB::CBinWritePeer {
 public:
  CReplacingWriter(VDB::CTablePeerSQLite& table, VDB::CTransaction& transaction, TripleKey key)
      : m_table(table), m_transaction(transaction), m_key(key), m_writer(NewWriter()) {}

  void Write(const void* data, std::uint32_t length) override {
    Clear();
    m_writer->Write(data, length);
  }
  void Finish() override {
    Clear();
    m_writer->Finish();
  }
  bool Exists() override { return m_writer->Exists(); }
  void DeleteRevision() override { m_writer->DeleteRevision(); }
  void DeleteAllRevisions() override { m_writer->DeleteAllRevisions(); }
  void Prepare() override { m_writer->Prepare(); }

 private:
  std::unique_ptr<VDB::CBinWritePeer> NewWriter() {
    return std::unique_ptr<VDB::CBinWritePeer>(
        m_table.CreateBinWritePeer(&m_transaction, m_key.fileId, m_key.streamId, m_key.revision));
  }
  void Clear() {
    if (m_cleared) return;
    m_cleared = true;
    NewWriter()->DeleteRevision();
  }

  VDB::CTablePeerSQLite& m_table;
  VDB::CTransaction& m_transaction;
  TripleKey m_key;
  std::unique_ptr<VDB::CBinWritePeer> m_writer;
  bool m_cleared = false;
};

// Writers share one transaction, begun by the first writer after a commit.
class CSQLiteStore : public CBinaryStoreUnderTest {
 public:
  // An open transaction is rolled back with the store.
  CSQLiteStore(const std::filesystem::path& folder, BinaryLayout layout)
      : m_table(folder, layout) {}

  std::unique_ptr<VDB::CBinWritePeer> NewWritePeer(std::uint32_t fileId, std::uint32_t streamId,
                                                   std::uint32_t revision) override {
    if (!m_transaction)
      m_transaction = std::make_unique<VDB::CTransaction>(m_table.Database(),
                                                          VDB::CTransaction::kDefaultTimeoutMs);
    return std::make_unique<CReplacingWriter>(m_table.Peer(), *m_transaction,
                                              TripleKey{fileId, streamId, revision});
  }
  void Commit() override {
    if (!m_transaction) return;
    m_transaction->Commit();
    m_transaction.reset();
  }
  std::unique_ptr<VDB::CBinReadPeer> NewReadPeer(std::uint32_t fileId, std::uint32_t streamId,
                                                 std::uint32_t revision) override {
    return std::unique_ptr<VDB::CBinReadPeer>(
        m_table.Peer().CreateBinReadPeer(nullptr, fileId, streamId, revision));
  }

 private:
  CSQLiteBinaryTable m_table;
  std::unique_ptr<VDB::CTransaction> m_transaction;
};

std::unique_ptr<CBinaryStoreUnderTest> OpenFragmentStore(const std::filesystem::path& folder) {
  return std::make_unique<CSQLiteStore>(folder, BinaryLayout::Fragments);
}

std::unique_ptr<CBinaryStoreUnderTest> OpenLegacyStore(const std::filesystem::path& folder) {
  return std::make_unique<CSQLiteStore>(folder, BinaryLayout::Legacy);
}

INSTANTIATE_TEST_SUITE_P(SQLite, DBStreamContractTest,
                         ::testing::Values(BinaryStoreUnderTest{"Fragments", &OpenFragmentStore},
                                           BinaryStoreUnderTest{"Legacy", &OpenLegacyStore}),
                         DBStreamContractName);

}  // namespace
}  // namespace KORVAN::VFH::Test
