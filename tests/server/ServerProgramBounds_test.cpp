// The built korvan-server against clients that ask for more than their share, on SQLite, with
// `MaxConnectionMemory` at 64 MB:
//   - a user whose policies are all off opens the script target and streams long append
//     requests (refused) without reading the answers: the server's resident size stays within
//     a bound however much is streamed, and an honest user logs on meanwhile;
//   - connections of one account ask again and again for the server script of 4 MB (the
//     largest record such a user may read) and read nothing: an honest user logs on meanwhile,
//     the server's resident size stays within a bound, and once the readers read, each request
//     has its whole answer, or a refusal (no part of an answer before it).
// The server database is prepared beforehand in-process (the users, a policy set and the
// script), as an installation's tools would; the server program then runs on it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/SettingsWriter.h"
#include "server/CApplication.h"
#include "server/CUserContext.h"
#include "server/PolicyTable.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/Sanitizers.h"
#include "support/TempDir.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::Test {
namespace {

constexpr char kBoundsPassword[] = "s3cret";
constexpr std::uint32_t kMemoryBoundMB = 64;
// Connection request 16 opens the script target; its requests and the message of a piece.
constexpr std::uint16_t kScriptTarget = 16;
constexpr std::uint16_t kGetScript = 1;
constexpr std::uint16_t kAppend = 4;
constexpr std::uint16_t kScriptPiece = 3;
constexpr std::uint16_t kServerScriptId = 1;
// The text of an append request of 65,000 bytes (less its header and the text's length): its
// frames and the server's reads of 64 KB never line up.
constexpr std::size_t kAppendText = 65000 - 8 - 2;
constexpr std::size_t kScriptBytes = std::size_t{4} << 20;

// The resident size of a process (VmRSS), in bytes; -1 when it cannot be read.
std::int64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// A server script of `bytes` bytes that compiles: numbered comment lines.
std::string LargeScript(std::size_t bytes) {
  std::string script;
  script.reserve(bytes);
  for (std::size_t line = 0; script.size() < bytes; ++line) {
    std::string text = "# line " + std::to_string(line) + " ";
    text.resize(63, 'x');
    text += '\n';
    script += text.substr(0, bytes - script.size());
  }
  return script;
}

class ServerProgramBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folders = {m_temp / "base", m_temp / "data", m_temp / "data"};
    std::filesystem::create_directories(m_folders.Data);
    m_server =
        std::make_unique<CServerProgram>(KORVAN_SERVER_PROGRAM, m_temp / "server", m_folders);
    ASSERT_TRUE(Platform::WriteSettingNumber(m_server->GetSettingsFile().string(), "Server",
                                             "MaxConnectionMemory", kMemoryBoundMB));
    // A sanitized build keeps freed blocks out of use in a quarantine of 256 MB, which would
    // count in the server's resident size as if it held them.
    const char* options = std::getenv("ASAN_OPTIONS");
    m_server->SetEnvironment("ASAN_OPTIONS",
                             std::string(options != nullptr ? options : "") +
                                 ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  }

  // The server database as an installation prepares it: a new server's records, the users
  // (password kBoundsPassword), for those in `withoutRights` a policy set that turns every policy off,
  // and the server script when one is given.
  void PrepareServer(const std::vector<std::string>& users,
                     const std::vector<std::string>& withoutRights, const std::string& script) {
    VSM::CApplication application(Platform::GetSystemClock());
    application.SetBasePath(m_folders.Data.string());
    application.SetDataPath(m_folders.Data.string());
    application.SetLogPath(m_folders.Data.string());
    application.SetEventEcho(false);
    application.SetEventLogSink([](const VSM::TEventCatalogueRow&, const std::string&) {});
    ASSERT_TRUE(application.InitDatabase());
    VDB::CTransaction transaction(*application.GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
    {
      VDB::CIterator records(application.GetUserTable(), VDB::CUserTable::kIndexUserName,
                             &transaction);
      VDB::CIterator sets(application.GetPolicySetTable(), 0, &transaction);
      for (const std::string& name : users) {
        VDB::TUserRecord user;
        user.UserName = name;
        const VSM::CUserContext::Digest digest = VSM::CUserContext::ComputeDigest(name, kBoundsPassword);
        user.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
        records.Add(user);
        if (std::find(withoutRights.begin(), withoutRights.end(), name) == withoutRights.end())
          continue;
        VDB::TPolicySetRecord set;
        set.User = user.ID;
        set.Name = "nothing for " + name;
        for (const VSM::TPolicyTableRow& row : VSM::PolicyTable) {
          if (row.Id == VSM::kPolicyEndMarker) break;
          const std::uint8_t off = 0;
          if (row.Kind == VSM::kPolicyFlag && row.Name != nullptr)
            set.PolicySet.AddProperty(static_cast<std::uint16_t>(row.Id), &off, 1);
        }
        sets.Add(set);
      }
    }
    if (!script.empty()) {
      VDB::CIterator scripts(application.GetServerTables()[kScriptTableSlot],
                             VDB::CScriptTable::kIndexScriptID, &transaction);
      VDB::TScriptRecord record;
      record.ScriptID = kServerScriptId;
      record.Version = 1;
      record.Script = script;
      scripts.Add(record);
    }
    transaction.Commit();
  }

  std::int64_t Resident() const { return ResidentBytes(m_server->GetProcessId()); }

  // The body of a read of the server script.
  static VCM::CBuffer ScriptId() {
    VCM::CBuffer fields;
    fields.WriteUInt16(kServerScriptId);
    return fields;
  }

  // The target of connection request 16 (its list is sent first).
  static std::uint16_t OpenScriptTarget(CWireClient& client) {
    client.Send(0, kScriptTarget, VCM::CBuffer());
    VCM::CBuffer reply = client.TakeReply(0, kScriptTarget).AsBuffer();
    EXPECT_EQ(reply.ReadUInt8(), 0);
    return reply.ReadUInt16();
  }

  // Slot of the "script" table among the server tables (CApplication::GetServerTables).
  static constexpr std::size_t kScriptTableSlot = 4;

  TempDir m_temp;
  TServerFolders m_folders;
  std::unique_ptr<CServerProgram> m_server;
};

// 256 MB of appends of a user without rights, none of whose answers is read: the server grows
// by less than 100 MB (before, it kept every append's bytes in a connection input that doubled
// as they streamed in: 499 MB after 1 GB). An honest logon halfway is answered.
TEST_F(ServerProgramBounds, RefusedAppendsStreamedWithoutReadingKeepTheServerSmall) {
  PrepareServer({"nobody", "honest"}, {"nobody"}, "");
  const std::uint16_t port = m_server->Start();
  CWireClient streamer(port);
  streamer.LogOn("nobody", kBoundsPassword);
  const std::uint16_t target = OpenScriptTarget(streamer);
  const std::int64_t before = Resident();
  ASSERT_GT(before, 0);

  VCM::CBuffer append;
  append.WriteString(std::string(kAppendText, 's'));
  constexpr std::size_t kAppends = (std::size_t{256} << 20) / kAppendText;
  for (std::size_t i = 0; i < kAppends; ++i) {
    streamer.Send(target, kAppend, append);
    if (i == kAppends / 2) {
      CWireClient honest(port);
      honest.LogOn("honest", kBoundsPassword);
    }
  }
  // Requests are served in order: once a read of the script is refused, every append was
  // taken in. The connection stays open while the size is looked at.
  streamer.Send(target, kGetScript, ScriptId());
  EXPECT_EQ(streamer.TakeReply(target, kGetScript).Body(), std::vector<std::uint8_t>{4});
  const std::int64_t after = Resident();
  EXPECT_LT(after - before, std::int64_t{100} << 20) << before << " -> " << after;
}

// Connections of one account ask twice each for the server script of 4 MB and read
// nothing; an honest user logs on meanwhile. The server holds less than the memory bound and
// the answers to one request per connection more than it (before, each connection's answers
// were built whole whatever all connections held, 1,048 MB with 64 connections against a bound
// of 512 MB). Once they read, each request has the whole script or a refusal.
TEST_F(ServerProgramBounds, LargestRecordReadByManyConnectionsOfOneAccount) {
  if (kThreadSanitizer) {
    // The runtime's shadow of every byte the server touches counts in its resident size, four
    // times over: 45 MB of heap came with 410 MB of shadow, whatever the server holds.
    GTEST_SKIP() << "ThreadSanitizer's shadow memory counts in the resident size";
  }
  const std::string script = LargeScript(kScriptBytes);
  PrepareServer({"hog", "honest"}, {}, script);
  const std::uint16_t port = m_server->Start();
  const std::int64_t before = Resident();
  ASSERT_GT(before, 0);

  constexpr int kReaders = 16;
  constexpr int kReads = 2;
  std::vector<std::unique_ptr<CWireClient>> readers;
  std::vector<std::uint16_t> targets;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<CWireClient>(port));
    readers.back()->LogOn("hog", kBoundsPassword);
    targets.push_back(OpenScriptTarget(*readers.back()));
    for (int read = 0; read < kReads; ++read)
      readers.back()->Send(targets.back(), kGetScript, ScriptId());
  }
  CWireClient honest(port);
  honest.LogOn("honest", kBoundsPassword);
  const std::int64_t during = Resident();

  int whole = 0;
  for (int i = 0; i < kReaders; ++i) {
    for (int read = 0; read < kReads; ++read) {
      std::string text;
      for (;;) {
        const TFrame frame = readers[i]->Take([&](const TFrame& candidate) {
          return candidate.Target == targets[i] &&
                 (candidate.Message == kScriptPiece || candidate.Message == (kGetScript | 0x8000));
        });
        if (frame.Message == kScriptPiece) {
          text += frame.AsBuffer().ReadString();
          continue;
        }
        const std::vector<std::uint8_t> status = frame.Body();
        ASSERT_EQ(status.size(), 1u);
        if (status[0] == 0) {
          EXPECT_EQ(text.size(), script.size());
          EXPECT_TRUE(text == script) << "reader " << i << " read " << read;
          ++whole;
        } else {
          EXPECT_EQ(status[0], 1);
          EXPECT_TRUE(text.empty()) << "a refusal after " << text.size() << " bytes";
        }
        break;
      }
    }
  }
  EXPECT_GT(whole, 0);
  // The bound, the server database's page caches (4,000 pages of 4 KB for the first handle, and
  // SQLite's default of 2,000 KiB for the handle of each worker that read) and what the server
  // and the sanitizer hold besides.
  const std::int64_t workers = 2 * std::int64_t{std::thread::hardware_concurrency()} + 2;
  EXPECT_LT(during - before, (std::int64_t{kMemoryBoundMB + 16 + 32} << 20) + workers * 2048000)
      << before << " -> " << during;
}

}  // namespace
}  // namespace KORVAN::Test
