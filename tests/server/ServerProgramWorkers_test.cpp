// The built korvan-server, on SQLite and on the native engine, against one account that holds
// a submit open on each of many connections, each on a repository of its own, and then starts
// on each a submit on the next repository, which waits for that one's open submit: however many
// such connections there are (more than the server has workers), another user logs on and is
// answered meanwhile. Once the holders go, every hold ends and the server stops as it should.
//
// On SQLite the repositories are created by the client (message 5); native ones are made
// beforehand by the repository builder, as ServerProgramRoundTrip_test.cpp explains.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/BuildScript.h"
#include "support/CHistoryModel.h"
#include "support/CRepositoryBuilder.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/TempDir.h"

// A namespace of its own: the other server program tests of a unity batch name their
// constants alike.
namespace KORVAN::Test::WorkersProgram {
namespace {

enum class EBackEnd { kSQLite, kNative };

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "sample";  // the administrator's of a new server
constexpr char kOther[] = "other";
constexpr char kOtherPassword[] = "0ther";
constexpr char kStream[] = "main";
constexpr std::int64_t kTime = 1700000000;

// More holders than the server has workers (2 per processor and 2).
int HolderCount() {
  return 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 4;
}

std::string RepositoryName(int i) { return "r" + std::to_string(i); }

class ServerProgramWorkers : public ::testing::TestWithParam<EBackEnd> {
 protected:
  void SetUp() override {
    m_folders = {m_temp / "base", m_temp / "data", m_temp / "data"};
    if (GetParam() == EBackEnd::kNative) {
      for (int i = 0; i <= HolderCount(); ++i)
        CRepositoryBuilder(m_folders.Data, RepositoryName(i), CRepositoryBuilder::EBackEnd::kNative)
            .Build(ParseBuildScript("", m_temp.Path()));
    }
  }

  TempDir m_temp;
  TServerFolders m_folders;
};

TEST_P(ServerProgramWorkers, SubmitsHeldByOneAccountLeaveOtherUsersAndLogonsServed) {
  CServerProgram server(KORVAN_SERVER_PROGRAM, m_temp / "server", m_folders);
  const std::uint16_t port = server.Start();
  const int holders = HolderCount();
  {
    // The repositories, each with a stream, and the other user.
    std::vector<std::uint32_t> repositories;
    std::vector<std::uint32_t> streams;
    {
      CWireClient admin(port);
      admin.LogOn(kUser, kPassword);
      for (const VDB::TMIMERecord& type : CHistoryModel::GetFileTypes())
        admin.CreateFileType(type.Type, type.Description, "", type.Flags);
      admin.CreateUser(kOther, kOtherPassword, false);
      for (int i = 0; i <= holders; ++i) {
        const std::string name = RepositoryName(i);
        const std::uint32_t id = GetParam() == EBackEnd::kNative ? admin.GetRepositoryId(name)
                                                                  : admin.CreateRepository(name);
        ASSERT_NE(id, 0u) << name;
        const std::optional<std::uint16_t> view = admin.OpenView(id, name);
        ASSERT_TRUE(view.has_value()) << name;
        repositories.push_back(id);
        streams.push_back(admin.CreateStream(*view, kStream));
      }
    }

    // Each holder: views of its repository and of the next, a submit held open on its own and
    // a submit target on the next; once all hold theirs, each starts its submit on the next
    // repository, which waits for the next holder's.
    std::vector<std::unique_ptr<CWireClient>> clients;
    std::vector<std::uint16_t> waiting;
    for (int i = 0; i < holders; ++i) {
      auto client = std::make_unique<CWireClient>(port);
      client->LogOn(kUser, kPassword);
      const std::optional<std::uint16_t> view = client->OpenView(repositories[i], RepositoryName(i));
      const std::optional<std::uint16_t> next =
          client->OpenView(repositories[i + 1], RepositoryName(i + 1));
      ASSERT_TRUE(view.has_value() && next.has_value());
      const std::string text = "held " + std::to_string(i) + "\n";
      client->SubmitWithoutCommit(
          *view, streams[i], "held", kTime,
          {{TWireItem::Kind::kAddFile, "a.txt", "", text, CHistoryModel::FileTypeOf(text)}});
      waiting.push_back(client->OpenSubmit(*next));
      clients.push_back(std::move(client));
    }
    for (int i = 0; i < holders; ++i)
      clients[i]->SendSubmitStart(waiting[i], streams[i + 1], "waiting", kTime + 60);

    // Another user logs on and is answered (a refusal is an answer too; none throws).
    CWireClient other(port);
    EXPECT_NO_THROW(other.LogOn(kOther, kOtherPassword)) << "the logon found no worker";
    EXPECT_NO_THROW(other.OpenView(repositories[holders], RepositoryName(holders)))
        << "another account's request found no worker";
    CWireClient later(port);
    EXPECT_NO_THROW(later.LogOn(kUser, kPassword));

    // The holders go, the last first: the submits they held end with their connections, and
    // the submits that waited for them go on and end too.
    while (!clients.empty()) clients.pop_back();
  }
  EXPECT_EQ(server.Stop(), 0) << server.GetErrors();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ServerProgramWorkers,
                         ::testing::Values(EBackEnd::kSQLite, EBackEnd::kNative),
                         [](const ::testing::TestParamInfo<EBackEnd>& backEnd) {
                           return backEnd.param == EBackEnd::kNative ? "Native" : "SQLite";
                         });

}  // namespace
}  // namespace KORVAN::Test::WorkersProgram
