// The built korvan-server with a small bound of connections (`MaxConnections` 6, of which
// `ReservedConnections` 2 are kept for administrators), on SQLite and on the native engine:
// ordinary users (whose own policy set takes the right to administer policies from them) fill
// every place they may take, a further logon of theirs is refused with the reason, and the
// administrator still logs on from loopback, again and again: once logged-on connections hold
// every place, his new connection takes the place of an ordinary user's idle one.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/SettingsWriter.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CUserContext.h"
#include "server/PolicyTable.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "support/BuildScript.h"
#include "support/CHistoryModel.h"
#include "support/CRepositoryBuilder.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/TempDir.h"
#include "vcm/CBuffer.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ServerTables.h"

// A namespace of its own: the other server program tests of a unity batch name their
// constants alike.
namespace KORVAN::Test::ReserveProgram {
namespace {

using Backing = CRepositoryBuilder::EBackEnd;

constexpr char kPassword[] = "reserve password";
constexpr char kAdministrator[] = "boss";
constexpr std::uint16_t kRefusalReason = 13;

class ServerProgramReserve : public ::testing::TestWithParam<Backing> {
 protected:
  void SetUp() override {
    m_folders = {m_temp / "base", m_temp / "data", m_temp / "data"};
    const CHistoryModel model =
        CRepositoryBuilder(m_folders.Data, "Reserve", GetParam())
            .Build(ParseBuildScript("user alice\nuser carol\nuser boss\nstream Main\n",
                                    m_temp.Path()));
    Prepare(model);
    m_server =
        std::make_unique<CServerProgram>(KORVAN_SERVER_PROGRAM, m_temp / "server", m_folders);
    for (const auto& [name, value] : {std::pair<const char*, std::uint32_t>{"MaxConnections", 6},
                                      {"ReservedConnections", 2}})
      ASSERT_TRUE(Platform::WriteSettingNumber(m_server->GetSettingsFile().string(), "Server",
                                               name, value));
  }

  // The users' passwords, and for each his own policy set: the administrator may administer
  // policies, the others may not.
  void Prepare(const CHistoryModel& model) {
    VSM::CApplication application(Platform::GetSystemClock());
    application.SetBasePath(m_folders.Base.string());
    application.SetDataPath(m_folders.Data.string());
    application.SetLogPath(m_folders.Log.string());
    application.SetEventEcho(false);
    VSM::InstallRepositoryFactory(application);
    VSO::InstallConnectionTargets(application);
    ASSERT_TRUE(application.OnStart());
    {
      VDB::CTransaction transaction(*application.GetDatabase(),
                                    VDB::CTransaction::kDefaultTimeoutMs);
      VDB::CIterator users(application.GetUserTable(), 0, &transaction);
      VDB::CIterator sets(application.GetPolicySetTable(), 0, &transaction);
      for (const auto& user : model.GetUsers()) {
        VDB::TUserRecord stored;
        stored.ID = user.UserID;
        ASSERT_TRUE(users.GetEqual(stored, true));
        const VSM::CUserContext::Digest digest =
            VSM::CUserContext::ComputeDigest(user.Name, kPassword);
        stored.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
        users.Update(stored);
        VDB::TPolicySetRecord set;
        set.User = user.UserID;
        set.Name = "own of " + user.Name;
        const std::uint8_t administers = user.Name == kAdministrator ? 1 : 0;
        set.PolicySet.AddProperty(static_cast<std::uint16_t>(VSM::Policy::kPolicyAdministration),
                                  &administers, 1);
        sets.Add(set);
      }
      users.Close();
      sets.Close();
      transaction.Commit();
    }
    application.OnStop();
  }

  TempDir m_temp;
  TServerFolders m_folders;
  std::unique_ptr<CServerProgram> m_server;
};

TEST_P(ServerProgramReserve, OrdinaryUsersLeaveTheLastConnectionsToTheAdministrator) {
  const std::uint16_t port = m_server->Start();
  std::vector<std::unique_ptr<CWireClient>> ordinary;
  for (const char* user : {"alice", "carol", "alice", "carol"}) {
    ordinary.push_back(std::make_unique<CWireClient>(port));
    ASSERT_NO_THROW(ordinary.back()->LogOn(user, kPassword)) << user;
  }
  {
    CWireClient refused(port);
    EXPECT_EQ(refused.TryLogOn("carol", kPassword), std::make_pair(0, 4));
    const TFrame reason = refused.Take([](const TFrame& frame) {
      return frame.Target == 0 && frame.Message == kRefusalReason;
    });
    EXPECT_EQ(reason.AsBuffer().ReadString(),
              "The server keeps its last connections for administrators");
  }
  std::vector<std::unique_ptr<CWireClient>> administrator;
  for (int i = 0; i < 3; ++i) {
    administrator.push_back(std::make_unique<CWireClient>(port));
    EXPECT_NO_THROW(administrator.back()->LogOn(kAdministrator, kPassword)) << i;
  }
  // The third took the place of the ordinary connection that went on least lately.
  EWireError::Kind end = EWireError::Kind::kRefused;
  try {
    ordinary.front()->Take([](const TFrame&) { return false; });
  } catch (const EWireError& error) {
    end = error.GetKind();
  }
  EXPECT_EQ(end, EWireError::Kind::kEnded);
  administrator.clear();
  ordinary.clear();
  EXPECT_EQ(m_server->Stop(), 0);
  const std::string errors = m_server->GetErrors();
  EXPECT_NE(errors.find("W0211"), std::string::npos) << errors;
  EXPECT_NE(errors.find("carol: The server keeps its last connections for administrators"),
            std::string::npos)
      << errors;
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ServerProgramReserve,
                         ::testing::Values(Backing::kSQLite, Backing::kNative),
                         [](const ::testing::TestParamInfo<Backing>& backEnd) {
                           return backEnd.param == Backing::kNative ? "Native" : "SQLite";
                         });

}  // namespace
}  // namespace KORVAN::Test::ReserveProgram
