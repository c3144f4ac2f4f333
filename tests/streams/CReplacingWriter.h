#pragma once
// A writer that replaces what its triple holds, as the database-stream contract expects of a
// store: the triple's rows are removed (inside the writer's transaction) before its first bytes
// are stored. The SQL back ends' writers themselves refuse to write a triple twice.

#include <cstdint>
#include <memory>

#include "DBStreamContract.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VFH::Test {

class CReplacingWriter : public VDB::CBinWritePeer {
 public:
  CReplacingWriter(VDB::CTablePeer& table, VDB::CTransaction& transaction, TripleKey key)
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

  VDB::CTablePeer& m_table;
  VDB::CTransaction& m_transaction;
  TripleKey m_key;
  std::unique_ptr<VDB::CBinWritePeer> m_writer;
  bool m_cleared = false;
};

// Writers share one transaction, begun by the first writer after a commit; readers run outside
// it. An open transaction is rolled back with the store.
class CTransactionalStore : public CBinaryStoreUnderTest {
 public:
  std::unique_ptr<VDB::CBinWritePeer> NewWritePeer(std::uint32_t fileId, std::uint32_t streamId,
                                                   std::uint32_t revision) override {
    if (!m_transaction)
      m_transaction =
          std::make_unique<VDB::CTransaction>(Database(), VDB::CTransaction::kDefaultTimeoutMs);
    return std::make_unique<CReplacingWriter>(Peer(), *m_transaction,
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
        Peer().CreateBinReadPeer(nullptr, fileId, streamId, revision));
  }

 protected:
  virtual VDB::CDatabase& Database() = 0;
  virtual VDB::CTablePeer& Peer() = 0;
  // The transaction goes before the database of a subclass.
  void EndTransaction() { m_transaction.reset(); }

 private:
  std::unique_ptr<VDB::CTransaction> m_transaction;
};

}  // namespace KORVAN::VFH::Test
