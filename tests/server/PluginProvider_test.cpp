// The plug-in host's interface of the application: the task list with its 1-based indices,
// states and values, the plug-in message events and what the host learns about reaching the
// server. And what a connection tells the server objects about its client: its display name
// and the user as the project items see him.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "repository/ProjectItemValues.h"
#include "server/ConnectionTestSupport.h"
#include "server/IKVNPluginProvider.h"
#include "server/PolicyTable.h"
#include "server/ServerTestSupport.h"
#include "vcm/EBaseException.h"

namespace KORVAN::VSM::Test {
namespace {

using PluginProviderTest = ApplicationTest;

TEST_F(PluginProviderTest, TasksAreNumberedFromOneAndOnlyStateOneResetsTheValue) {
  IKVNPluginProvider& host = *m_application;
  EXPECT_EQ(host.RegisterTask("a", "first", "c"), 1);
  EXPECT_EQ(host.RegisterTask("a", "second", "c"), 2);
  CApplication::TPluginTask task;
  ASSERT_TRUE(m_application->GetPluginTask(2, task));
  EXPECT_EQ(task.Text2, "second");
  EXPECT_EQ(host.GetTaskState(2), 1u);
  EXPECT_EQ(host.GetTaskValue(2), 0u);

  struct Case {
    std::uint32_t State;
    std::uint32_t ValueAfter;
  };
  // The value is 5 before each state is set.
  const Case cases[] = {{1, 0}, {2, 5}, {3, 5}, {0, 5}};
  for (const Case& c : cases) {
    host.SetTaskValue(1, 5);
    host.SetTaskState(1, c.State);
    EXPECT_EQ(host.GetTaskState(1), c.State) << c.State;
    EXPECT_EQ(host.GetTaskValue(1), c.ValueAfter) << c.State;
  }
  // The other task is untouched.
  EXPECT_EQ(host.GetTaskState(2), 1u);
  EXPECT_EQ(host.GetTaskValue(2), 0u);
}

TEST_F(PluginProviderTest, AnIndexAboveTheCountReadsZeroAndWritesNothing) {
  IKVNPluginProvider& host = *m_application;
  host.RegisterTask("a", "b", "c");
  host.RegisterTask("a", "b", "c");
  for (const std::int32_t index : {3, -1}) {
    host.SetTaskState(index, 7);
    host.SetTaskValue(index, 9);
    EXPECT_EQ(host.GetTaskState(index), 0u) << index;
    EXPECT_EQ(host.GetTaskValue(index), 0u) << index;
  }
  for (const std::int32_t index : {1, 2}) {
    EXPECT_EQ(host.GetTaskState(index), 1u) << index;
    EXPECT_EQ(host.GetTaskValue(index), 0u) << index;
  }
  CApplication::TPluginTask task;
  EXPECT_FALSE(m_application->GetPluginTask(3, task));
  EXPECT_THROW(host.GetTaskState(0), EArrayIndexOutOfRange);
}

TEST_F(PluginProviderTest, HostMessagesAreReportedAsPluginEvents) {
  m_application->SetEventEcho(false);
  IKVNPluginProvider& host = *m_application;
  host.ReportInfo("indexing done");
  host.ReportWarning("queue \xC3\xA9tendue");
  host.ReportError("no licence");
  ASSERT_EQ(m_events.size(), 3u);
  EXPECT_EQ(m_events[0].Code, "I0040");
  EXPECT_EQ(m_events[0].Text, "Plugin Info Message: indexing done.");
  EXPECT_EQ(m_events[1].Code, "W0480");
  EXPECT_EQ(m_events[1].Text, "Plugin Warning message: queue \xC3\xA9tendue.");
  EXPECT_EQ(m_events[2].Code, "E0600");
  EXPECT_EQ(m_events[2].Text, "Plugin Error message: no licence.");
}

TEST_F(PluginProviderTest, TheHostLearnsThePortAndTheLogonSecret) {
  IKVNPluginProvider& host = *m_application;
  EXPECT_EQ(host.GetPort(), 0);
  m_application->SetTcpPort(0x12345);
  EXPECT_EQ(host.GetPort(), 0x2345);
  // The 32-bit number cannot carry the 128-bit secret; the secret comes as its text.
  EXPECT_EQ(host.GetLogonNumber(), 0u);
  EXPECT_FALSE(host.GetLogonSecret().empty());
  EXPECT_EQ(host.GetLogonSecret(), m_application->GetPluginLogonText());
}

// Registrations grow the task array while other threads write and read the first task's state
// and value: each task keeps what was written to it, and the thread sanitizer sees no race.
TEST_F(PluginProviderTest, RegistrationRacingStateWritesIsClean) {
  IKVNPluginProvider& host = *m_application;
  ASSERT_EQ(host.RegisterTask("a", "b", "c"), 1);
  constexpr int kPluginRaceTasks = 200;
  std::thread registrar([&] {
    for (int i = 0; i < kPluginRaceTasks; ++i) host.RegisterTask("a", "b", "c");
  });
  std::thread writer([&] {
    for (std::uint32_t i = 0; i < kPluginRaceTasks; ++i) {
      host.SetTaskValue(1, i);
      host.SetTaskState(1, 2 + i % 2);
      EXPECT_EQ(host.GetTaskValue(1), i);
    }
  });
  registrar.join();
  writer.join();
  EXPECT_EQ(host.GetTaskState(kPluginRaceTasks + 1), 1u);
  EXPECT_EQ(host.GetTaskValue(1), kPluginRaceTasks - 1u);
  EXPECT_EQ(host.GetTaskState(1), 2u + (kPluginRaceTasks - 1) % 2);
}

using ClientIdentityTest = ConnectionTest;

TEST_F(ClientIdentityTest, ClientNameIsUserAtHostOnlyWhileLoggedOn) {
  m_connection->SetClientUserName("bob");
  m_connection->SetClientHost("ws1");
  // A name and host without a logged-on user (a refused logon leaves them) are not shown.
  EXPECT_EQ(m_connection->GetClientName(), "Korvan");
  LogOn();
  EXPECT_EQ(m_connection->GetClientName(), "bob@ws1");
}

TEST_F(ClientIdentityTest, ProjectItemsUserCarriesGroupsAndServerLevelRoles) {
  ASSERT_TRUE(m_application->OnStart());
  LogOn();
  VDB::TUserRecord& record = m_connection->GetUserContext().GetRecord();
  record.UserGroupMap.Add(21);
  record.UserGroupMap.Add(34);
  struct Case {
    std::vector<std::uint16_t> Granted;
    std::uint32_t Roles;
  };
  // Projects Administrator and Task User imply Projects User; Task Administrator implies Task
  // User and Task Creator.
  const Case cases[] = {
      {{}, 0x00},
      {{Policy::kProjectsUser}, 0x01},
      {{Policy::kProjectsAdministrator}, 0x03},
      {{Policy::kTaskUser}, 0x05},
      {{Policy::kTaskAdministrator}, 0x1D},
      {{Policy::kTaskCreator}, 0x10},
  };
  const std::uint16_t all[] = {Policy::kProjectsUser, Policy::kProjectsAdministrator,
                               Policy::kTaskUser, Policy::kTaskAdministrator, Policy::kTaskCreator};
  for (const Case& c : cases) {
    std::vector<std::pair<std::uint16_t, bool>> flags;
    for (const std::uint16_t policy : all)
      flags.emplace_back(policy,
                         std::find(c.Granted.begin(), c.Granted.end(), policy) != c.Granted.end());
    SetOnlyPolicySet(*m_application, flags);
    const auto user = m_connection->GetStreamDataUser<VRO::TStreamDataUser>();
    EXPECT_EQ(user.Roles, c.Roles) << c.Roles;
    EXPECT_EQ(user.UserID, 7u);
    EXPECT_TRUE(user.IsMember(21));
    EXPECT_TRUE(user.IsMember(34));
    EXPECT_FALSE(user.IsMember(7));
  }
}

}  // namespace
}  // namespace KORVAN::VSM::Test
