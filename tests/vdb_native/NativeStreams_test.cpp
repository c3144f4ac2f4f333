// The database-stream contract over native binary tables.

#include <functional>
#include <memory>

#include "NativeBinaryTable.h"
#include "streams/DBStreamContract.h"

namespace KORVAN::VFH::Test {
namespace {

using VDB::Test::CNativeBinaryTable;

// A writer that replaces what its triple holds, as the suite expects of a store: the triple's
// revision is deleted (inside the writer's transaction) before its first bytes are stored.
// The native writer itself refuses to add a second row for a triple.
class CReplacingWriter : public VDB::CBinWritePeer {
 public:
  using Factory = std::function<std::unique_ptr<VDB::CBinWritePeer>()>;

  explicit CReplacingWriter(Factory factory)
      : m_factory(std::move(factory)), m_writer(m_factory()) {}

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
  void Clear() {
    if (m_cleared) return;
    m_cleared = true;
    m_factory()->DeleteRevision();
  }

  Factory m_factory;
  std::unique_ptr<VDB::CBinWritePeer> m_writer;
  bool m_cleared = false;
};

class CNativeStore : public CBinaryStoreUnderTest {
 public:
  explicit CNativeStore(const std::filesystem::path& folder) : m_table(folder) {}

  std::unique_ptr<VDB::CBinWritePeer> NewWritePeer(std::uint32_t fileId, std::uint32_t streamId,
                                                   std::uint32_t revision) override {
    return std::make_unique<CReplacingWriter>([this, fileId, streamId, revision] {
      return std::unique_ptr<VDB::CBinWritePeer>(m_table.Writer(fileId, streamId, revision));
    });
  }
  void Commit() override { m_table.Commit(); }
  std::unique_ptr<VDB::CBinReadPeer> NewReadPeer(std::uint32_t fileId, std::uint32_t streamId,
                                                 std::uint32_t revision) override {
    return m_table.Reader(fileId, streamId, revision);
  }

 private:
  CNativeBinaryTable m_table;
};

std::unique_ptr<CBinaryStoreUnderTest> OpenNativeStore(const std::filesystem::path& folder) {
  return std::make_unique<CNativeStore>(folder);
}

INSTANTIATE_TEST_SUITE_P(Native, DBStreamContractTest,
                         ::testing::Values(BinaryStoreUnderTest{"Engine", &OpenNativeStore}),
                         DBStreamContractName);

}  // namespace
}  // namespace KORVAN::VFH::Test
