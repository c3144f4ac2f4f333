// The built korvan-server with several repositories, each guarded by a trigger script whose
// "OnPreSubmitChange" refuses every submit. After each start the repositories are opened at
// once by clients of their own (each opening, on a thread of its own, loads its stored script
// through the scripting bridge, the first ones while the interpreter is still being started),
// and every submit is refused by its script, across clean stops and kills: none is accepted,
// and no script failed to load.

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "server/CApplication.h"
#include "server/PolicyTable.h"
#include "support/CHistoryModel.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/TempDir.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::Test {
// Named, not anonymous: the server program tests share one translation unit in unity builds.
namespace triggers {

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "sample";
constexpr int kRepositories = 8;
constexpr std::int64_t kFirstTime = 1700000000;
// View request 35 opens the repository's script target; its requests.
constexpr std::uint16_t kViewScripts = 35;
constexpr std::uint16_t kStore = 2;
constexpr std::uint16_t kClear = 3;
constexpr std::uint16_t kAppend = 4;
constexpr std::uint16_t kRepositoryScriptId = 0;

std::string Name(int n) { return "guarded" + std::to_string(n); }

std::string RefusingScript(int n) {
  return "def OnPreSubmitChange(stream, change, user, host, description):\n"
         "    return 'frozen " +
         Name(n) + "'\n";
}

// The server database as an installation prepares it, with scripting turned on (policy 43) in
// every policy set.
void PrepareServer(const std::filesystem::path& data) {
  VSM::CApplication application(Platform::GetSystemClock());
  application.SetBasePath(data.string());
  application.SetDataPath(data.string());
  application.SetLogPath(data.string());
  application.SetEventEcho(false);
  application.SetEventLogSink([](const VSM::TEventCatalogueRow&, const std::string&) {});
  ASSERT_TRUE(application.InitDatabase());
  VDB::CTransaction transaction(*application.GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
  VDB::CIterator sets(application.GetPolicySetTable(), 0, &transaction);
  VDB::TPolicySetRecord set;
  std::vector<VDB::TPolicySetRecord> all;
  for (bool found = sets.GetFirst(set, true); found; found = sets.GetNext(set, true))
    all.push_back(set);
  ASSERT_FALSE(all.empty());
  for (VDB::TPolicySetRecord& each : all) {
    const std::uint8_t on = 1;
    each.PolicySet.AddProperty(VSM::Policy::kEnablePythonScripting, &on, 1);
    sets.Update(each);
  }
  sets.Close();
  transaction.Commit();
}

// Stores the source as the repository's trigger script through the view's script target.
void StoreScript(CWireClient& client, std::uint16_t view, const std::string& source) {
  client.Send(view, kViewScripts, VCM::CBuffer());
  VCM::CBuffer opened = client.TakeReply(view, kViewScripts).AsBuffer();
  ASSERT_EQ(opened.ReadUInt8(), 0);
  const std::uint16_t target = opened.ReadUInt16();
  client.Send(target, kClear, VCM::CBuffer());
  client.TakeReply(target, kClear);
  VCM::CBuffer piece;
  piece.WriteString(source);
  client.Send(target, kAppend, piece);
  client.TakeReply(target, kAppend);
  VCM::CBuffer id;
  id.WriteUInt16(kRepositoryScriptId);
  client.Send(target, kStore, id);
  EXPECT_EQ(client.TakeReply(target, kStore).Body(), std::vector<std::uint8_t>{0});
}

TEST(ServerProgramTriggers, EveryRepositoryOpensWithItsTriggerAcrossRestartsAndKills) {
  if (std::string(KORVAN_PYTHON_BRIDGE).empty()) GTEST_SKIP() << "built without Python";
  TempDir temp;
  const TServerFolders folders{temp / "base", temp / "data", temp / "data"};
  std::filesystem::create_directories(folders.Data);
  PrepareServer(folders.Data);
  CServerProgram server(KORVAN_SERVER_PROGRAM, temp / "server", folders);
  // The interpreter keeps allocations until the process ends; the program's leak check (a
  // sanitizer build) leaves those out.
  server.SetLeakSuppressions("leak:libpython3\n");

  std::vector<std::uint32_t> ids(kRepositories);
  std::vector<std::uint32_t> streams(kRepositories);
  std::uint16_t port = server.Start();
  {
    CWireClient client(port);
    client.LogOn(kUser, kPassword);
    for (const VDB::TMIMERecord& type : CHistoryModel::GetFileTypes())
      client.CreateFileType(type.Type, type.Description, "", type.Flags);
    for (int n = 0; n < kRepositories; ++n) {
      ids[n] = client.CreateRepository(Name(n));
      ASSERT_NE(ids[n], 0u) << server.GetErrors();
      const std::optional<std::uint16_t> view = client.OpenView(ids[n], Name(n));
      ASSERT_TRUE(view.has_value()) << server.GetErrors();
      streams[n] = client.CreateStream(*view, "main");
      StoreScript(client, *view, RefusingScript(n));
    }
  }

  // Clean stops and kills in turn; after each start all repositories open at once.
  const bool kills[] = {false, true, false, true};
  int round = 0;
  for (const bool kill : kills) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (kill) {
      EXPECT_EQ(server.Kill(), 128 + 9);
    } else {
      ASSERT_EQ(server.Stop(), 0) << server.GetErrors();
    }
    port = server.Start();
    std::barrier start(kRepositories);
    std::mutex results;
    std::vector<std::string> accepted;
    std::vector<std::string> refusals;
    std::vector<std::thread> clients;
    for (int n = 0; n < kRepositories; ++n)
      clients.emplace_back([&, n] {
        try {
          CWireClient client(port);
          client.LogOn(kUser, kPassword);
          start.arrive_and_wait();
          const std::optional<std::uint16_t> view = client.OpenView(ids[n], Name(n));
          if (!view) throw EWireError("no view of " + Name(n));
          const std::string path = "r" + std::to_string(round) + ".txt";
          client.Submit(*view, streams[n], "Round " + std::to_string(round), kFirstTime + round,
                        {{TWireItem::Kind::kAddFile, path, "", "text\n",
                          CHistoryModel::FileTypeOf("text\n")}});
          const std::lock_guard<std::mutex> guard(results);
          accepted.push_back(Name(n));
        } catch (const EWireError& refused) {
          const std::lock_guard<std::mutex> guard(results);
          refusals.push_back(Name(n) + ": " + refused.what());
        }
      });
    for (std::thread& client : clients) client.join();
    EXPECT_TRUE(accepted.empty()) << ::testing::PrintToString(accepted) << server.GetErrors();
    EXPECT_EQ(refusals.size(), static_cast<std::size_t>(kRepositories))
        << ::testing::PrintToString(refusals);
    const std::string errors = server.GetErrors();
    EXPECT_EQ(errors.find("E0076"), std::string::npos) << errors;
    // Each refusal is the repository's own script's, not one of a script that did not load.
    EXPECT_EQ(errors.find("E0231"), std::string::npos) << errors;
    ++round;
  }
  ASSERT_EQ(server.Stop(), 0) << server.GetErrors();
}

}  // namespace triggers
}  // namespace KORVAN::Test
