// The built korvan-server with IdleTimeout at 5 s, on SQLite and on the native engine: a client
// that holds a submit open and keeps asking, a few times a second, for a file of 64 KB (small
// requests, large answers) is closed once the idle time-out has passed since its submit began,
// however long it keeps asking; meanwhile another user's first view of the repository is
// answered while the submit is still held (it does not wait for that submit's transaction),
// and once the holder is gone the other user submits.
//
// On SQLite the repository is created by the client (message 5); a native repository is made
// beforehand by the repository builder, as ServerProgramRoundTrip_test.cpp explains.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "platform/SettingsWriter.h"
#include "support/BuildScript.h"
#include "support/CHistoryModel.h"
#include "support/CRepositoryBuilder.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/TempDir.h"

// A namespace of its own: the other server program tests of a unity batch name their
// constants alike.
namespace KORVAN::Test::HeldSubmitProgram {
namespace {

enum class EBackEnd { kSQLite, kNative };

constexpr char kRepository[] = "rs";
constexpr char kStream[] = "main";
constexpr char kAdmin[] = "admin";
constexpr char kAdminPassword[] = "sample";  // the administrator's of a new server
constexpr char kOther[] = "carol";
constexpr char kOtherPassword[] = "c4rol";
constexpr std::int64_t kFirstTime = 1700000000;
constexpr std::uint32_t kIdleTimeoutSeconds = 5;
// How many times the holder asks at most (about 30 s of asking); far beyond the idle time-out.
constexpr int kMostAsks = 60;

// 64 KB that do not compress: the answers on the wire are as large as the file.
std::string Incompressible(std::size_t bytes) {
  std::mt19937 random(20261217);
  std::string text(bytes, '\0');
  for (char& c : text) c = static_cast<char>(random() & 0xFF);
  return text;
}

class ServerProgramHeldSubmit : public ::testing::TestWithParam<EBackEnd> {
 protected:
  void SetUp() override {
    m_folders = {m_temp / "base", m_temp / "data", m_temp / "data"};
    if (GetParam() == EBackEnd::kNative)
      CRepositoryBuilder(m_folders.Data, kRepository, CRepositoryBuilder::EBackEnd::kNative)
          .Build(ParseBuildScript("", m_temp.Path()));
  }

  TempDir m_temp;
  TServerFolders m_folders;
};

TEST_P(ServerProgramHeldSubmit, AHolderAskingForLargeAnswersIsClosedAndOtherViewsDoNotWait) {
  CServerProgram server(KORVAN_SERVER_PROGRAM, m_temp / "server", m_folders);
  ASSERT_TRUE(Platform::WriteSettingNumber(server.GetSettingsFile().string(), "Server",
                                           "IdleTimeout", kIdleTimeoutSeconds));
  const std::uint16_t port = server.Start();
  {
    // The repository, its stream and the large file.
    CWireClient admin(port);
    admin.LogOn(kAdmin, kAdminPassword);
    admin.CreateUser(kOther, kOtherPassword, false);
    for (const VDB::TMIMERecord& type : CHistoryModel::GetFileTypes())
      admin.CreateFileType(type.Type, type.Description, "", type.Flags);
    const std::uint32_t repository = GetParam() == EBackEnd::kNative
                                         ? admin.GetRepositoryId(kRepository)
                                         : admin.CreateRepository(kRepository);
    ASSERT_NE(repository, 0u);
    const std::optional<std::uint16_t> adminView = admin.OpenView(repository, kRepository);
    ASSERT_TRUE(adminView.has_value());
    const std::uint32_t stream = admin.CreateStream(*adminView, kStream);
    const std::string large = Incompressible(64 * 1024);
    const std::uint32_t file =
        admin
            .Submit(*adminView, stream, "Add big.bin", kFirstTime,
                    {{TWireItem::Kind::kAddFile, "big.bin", "", large,
                      CHistoryModel::FileTypeOf(large)}})
            .AddedFiles.at("big.bin");

    // The holder begins a submit and leaves it open.
    CWireClient holder(port);
    holder.LogOn(kAdmin, kAdminPassword);
    const std::optional<std::uint16_t> holderView = holder.OpenView(repository, kRepository);
    ASSERT_TRUE(holderView.has_value());
    const std::string small = "held\n";
    holder.SubmitWithoutCommit(
        *holderView, stream, "Held", kFirstTime + 60,
        {{TWireItem::Kind::kAddFile, "held.txt", "", small, CHistoryModel::FileTypeOf(small)}});
    ASSERT_EQ(holder.ReadRevision(*holderView, stream, "big.bin", file, 1), large);

    // Another user's first view of the repository is answered while the submit is held: the
    // holder is served after it.
    CWireClient other(port);
    other.LogOn(kOther, kOtherPassword);
    const std::optional<std::uint16_t> otherView = other.OpenView(repository, kRepository);
    ASSERT_TRUE(otherView.has_value()) << server.GetErrors();
    ASSERT_EQ(holder.ReadRevision(*holderView, stream, "big.bin", file, 1), large);

    // The holder keeps asking; its answers do not keep its submit.
    int asks = 0;
    bool closed = false;
    for (; asks < kMostAsks && !closed; ++asks) {
      try {
        if (holder.ReadRevision(*holderView, stream, "big.bin", file, 1) != large) break;
      } catch (const EWireError& error) {
        closed = error.GetKind() == EWireError::Kind::kEnded;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(closed) << "still served after " << asks << " asks";

    // The other user's view goes on, and a submit of his commits.
    const std::string mine = "mine\n";
    const TWireCommit commit = other.Submit(
        *otherView, stream, "Add mine.txt", kFirstTime + 120,
        {{TWireItem::Kind::kAddFile, "mine.txt", "", mine, CHistoryModel::FileTypeOf(mine)}});
    EXPECT_EQ(commit.AddedFiles.count("mine.txt"), 1u);
  }
  EXPECT_EQ(server.Stop(), 0) << server.GetErrors();
  const std::string errors = server.GetErrors();
  // The other user's view wrote its client identity without waiting, and never failed to.
  EXPECT_EQ(errors.find("E0086"), std::string::npos) << errors;
  // The holder's close was reported with its user and cause.
  EXPECT_NE(errors.find("E0662"), std::string::npos) << errors;
  EXPECT_NE(errors.find("user admin from 127.0.0.1"), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ServerProgramHeldSubmit,
                         ::testing::Values(EBackEnd::kSQLite, EBackEnd::kNative),
                         [](const ::testing::TestParamInfo<EBackEnd>& backEnd) {
                           return backEnd.param == EBackEnd::kNative ? "Native" : "SQLite";
                         });

}  // namespace
}  // namespace KORVAN::Test::HeldSubmitProgram
