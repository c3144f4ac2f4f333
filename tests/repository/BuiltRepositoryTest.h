#pragma once
// Repository tests on a repository made by the repository builder, on the SQLite or the native
// back end (the test parameter): a small history is built into the data folder, and the
// fixture's application opens that folder as a server opens it. Records a test needs beyond
// the history (project items, tables of older servers) are added record by record.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "repository/CRepository.h"
#include "server/ServerTestSupport.h"
#include "streams/CDBReadStream.h"
#include "streams/CDBWriteStream.h"
#include "support/CRepositoryBuilder.h"
#include "support/TempDir.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CDatabase.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM::Test {

using KORVAN::Test::CRepositoryBuilder;

class BuiltRepositoryTest : public ApplicationTest,
                            public ::testing::WithParamInterface<CRepositoryBuilder::EBackEnd> {
 protected:
  static constexpr const char* kName = "alpha";

  void SetUp() override {
    ApplicationTest::SetUp();
    const std::filesystem::path data = m_base / "data";
    std::filesystem::create_directories(m_base);
    const TBuilt& built = Built(GetParam(), Script());
    std::filesystem::copy(built.Folder, data, std::filesystem::copy_options::recursive);
    m_model = &built.Model;
    // The native logs lie beside the data, where the builder's server kept them.
    m_application->SetLogPath(data.string());
    ASSERT_TRUE(m_application->InitDatabase());
  }
  void TearDown() override {
    m_repository.reset();
    m_application->OnStop();
  }

  // Opens the repository again in the mode (dropping the one open); the result of Initialise.
  bool Open(CRepository::EOpenMode mode = CRepository::EOpenMode::kServer) {
    m_repository.reset();
    VDB::TRepositoryRecord record;
    record.ID = 1;
    record.SetReposName(kName, kName);
    m_repository = std::make_unique<CRepository>(*m_application, record, mode);
    EXPECT_TRUE(m_repository->OpenDatabase());
    return m_repository->Initialise(nullptr);
  }
  CRepository& Repository() { return *m_repository; }
  VDB::CDatabase& Database() { return *m_repository->GetDatabase(); }

  // Runs `write` in a transaction of the repository database and commits.
  template <typename Write>
  void InTransaction(Write&& write) {
    VDB::CTransaction transaction(Database(), VDB::CTransaction::kDefaultTimeoutMs);
    write(transaction);
    transaction.Commit();
  }

  // Whether the repository database holds the table.
  bool HasTable(VDB::CTable& table) {
    std::unique_ptr<VDB::CTablePeer> peer(Database().CreateTablePeer(table));
    return peer->Exists(nullptr, {});
  }

  // The bytes stored under (id, stream, revision) of a store, read in the mode; none when the
  // store holds no entry there.
  static std::optional<std::string> ReadEntry(VDB::CBinaryTable& store, std::uint32_t id,
                                              std::uint32_t stream, std::uint32_t revision,
                                              VFH::StreamFlags mode) {
    VDB::CBinReadPeer* peer = store.GetPeer()->CreateBinReadPeer(nullptr, id, stream, revision);
    if (peer == nullptr) return std::nullopt;
    VFH::CDBReadStream read;
    read.Open(std::unique_ptr<VDB::CBinReadPeer>(peer), mode);
    std::string bytes;
    char block[512];
    for (std::uint32_t n; (n = read.Read(block, sizeof block)) > 0;) bytes.append(block, n);
    return bytes;
  }
  static void WriteEntry(VDB::CBinaryTable& store, VDB::CTransaction& transaction, std::uint32_t id,
                         std::uint32_t stream, std::uint32_t revision, VFH::StreamFlags mode,
                         const std::string& bytes) {
    VFH::CDBWriteStream write;
    write.Open(std::unique_ptr<VDB::CBinWritePeer>(
                   store.GetPeer()->CreateBinWritePeer(&transaction, id, stream, revision)),
               mode);
    write.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    write.Close();
  }

  // The history the repository was built from (a build script, BuildScript.h); a fixture that
  // needs more than one file revision builds its own.
  virtual std::string Script() const {
    return "user alice\n"
           "stream Main\n"
           "change Main alice 2024-01-01T00:00:00Z first\n"
           "  add f \"one\\n\"\n"
           "end\n";
  }
  // What the builder wrote, as its model says (contents of every file revision included).
  const KORVAN::Test::CHistoryModel& Model() const { return *m_model; }

  std::unique_ptr<CRepository> m_repository;

 private:
  struct TBuilt {
    std::filesystem::path Folder;
    KORVAN::Test::CHistoryModel Model;
  };
  // The data folder of a built history, made once per back end, script and process; each test
  // works on a copy.
  static const TBuilt& Built(CRepositoryBuilder::EBackEnd backEnd, const std::string& script) {
    static KORVAN::Test::TempDir folders;
    static std::map<std::pair<CRepositoryBuilder::EBackEnd, std::string>, TBuilt> built;
    const auto key = std::make_pair(backEnd, script);
    const auto found = built.find(key);
    if (found != built.end()) return found->second;
    const std::filesystem::path folder =
        folders.Path() / ((backEnd == CRepositoryBuilder::EBackEnd::kNative ? "native" : "sqlite") +
                          std::to_string(built.size()));
    KORVAN::Test::CHistoryModel model = CRepositoryBuilder(folder, kName, backEnd)
                                            .Build(KORVAN::Test::ParseBuildScript(script, "."));
    return built.emplace(key, TBuilt{folder, std::move(model)}).first->second;
  }

  const KORVAN::Test::CHistoryModel* m_model = nullptr;
};

inline std::string BuiltBackEndName(
    const ::testing::TestParamInfo<CRepositoryBuilder::EBackEnd>& info) {
  return info.param == CRepositoryBuilder::EBackEnd::kNative ? "Native" : "SQLite";
}

#define KORVAN_BUILT_REPOSITORY_BACK_ENDS(Suite)                                     \
  INSTANTIATE_TEST_SUITE_P(BackEnds, Suite,                                          \
                           ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,  \
                                             CRepositoryBuilder::EBackEnd::kNative), \
                           BuiltBackEndName)

}  // namespace KORVAN::VSM::Test
