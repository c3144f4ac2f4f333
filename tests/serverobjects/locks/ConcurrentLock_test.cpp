// Two sessions taking locks at the same time, each on its own in-process connection with its
// own change item sync target: whatever one of them checks before it writes (another
// workspace's lock on a file) must still hold when it commits, so that two workspaces never
// both hold an exclusive lock on one file. The first session is driven step by step from the
// test's thread; the second runs its requests on a thread of its own, and the first commits
// only once the second has come to a wait on the first's transaction (native: a page lock;
// SQLite: its begin waits in the engine for the first's whole transaction). SQLite and native.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/sync/CChangeItemSyncEnum.h"

namespace KORVAN::VSO::Test {
namespace {

namespace Req = ChangeItemSyncRequest;

const char* const kTwoWorkspacesHistory =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z first\n"
    "  add src/a.txt \"alpha\"\nend\n";

using Messages = std::vector<std::pair<std::uint16_t, Bytes>>;

// One workspace's session: its connection (which owns its view and sync target) with the
// client identity it said hello with. Used by one thread at a time.
class CLockClient {
 public:
  CLockClient(std::unique_ptr<VSM::CConnection> connection, VSM::CRepository& repository,
              std::uint32_t userId, std::uint8_t identity)
      : m_connection(std::move(connection)),
        m_client(IdentityOf(identity)),
        m_workspace(IdentityOf(static_cast<std::uint8_t>(identity + 0x40))) {
    Request(7, HelloBody(2011, 1, 0, m_client));
    m_connection->GetUserContext().GetRecord().ID = userId;
    m_sync = new CChangeItemSyncEnum(*new CReposView(m_connection.get(), repository));
    m_reader.Read(m_connection->GetOutputQueue());
  }

  // Begin with the long wait (no reply) on the stream.
  void Begin(std::uint32_t stream) {
    VCM::CBuffer body;
    body.WriteUInt32(stream);
    body.WriteSHA1(m_client.GetBytes());
    body.WriteSHA1(m_workspace.GetBytes());
    body.WriteFilePath(PathOf("C:/work"));
    Send(Req::kBeginSync, BodyOf(body));
  }
  // The current changeset "cs" made (or kept).
  void AddChange() {
    VCM::CBuffer body;
    body.WriteString("cs");
    body.WriteString("work");
    body.WriteUInt8(0);
    Send(Req::kChangeAction, BodyOf(body));
  }
  // Item 1 of "cs": an edit of the file with an exclusive lock, on the given base revision.
  void LockFile(std::uint32_t file, std::uint32_t folder, const std::string& path,
                std::uint32_t baseRevision) {
    VCM::CBuffer body;
    body.WriteString("cs");
    body.WriteUInt32(1);
    body.WriteUInt8(0);  // add
    body.WriteUInt16(1);
    body.WriteUInt32(VDB::kItemLocked);
    body.WriteUInt32(file);
    body.WriteUInt32(folder);
    body.WriteFilePath(PathOf(path));
    body.WriteFilePath(VCM::CFilePath());
    body.WriteString("text");
    body.WriteUInt32(baseRevision);
    Send(Req::kItemAction, BodyOf(body));
  }
  void Finalise() { Send(Req::kFinaliseSync); }

  // What the sync target sent since the last call, as {message id, body}.
  Messages Take() {
    Messages messages;
    for (const KORVAN::Test::TFrame& frame : m_reader.Read(m_connection->GetOutputQueue()))
      if (frame.Target == m_sync->GetTargetId()) messages.emplace_back(frame.Message, frame.Body());
    return messages;
  }

 private:
  void Send(std::uint16_t code, const Bytes& body = {}) { Request(code, body, m_sync->GetTargetId()); }
  void Request(std::uint16_t message, const Bytes& body, std::uint16_t target = 0) {
    const Bytes frame = KORVAN::Test::MakeFrame(0, target, message, body);
    m_connection->ReceiveBytes(frame.data(), static_cast<std::uint32_t>(frame.size()));
    m_connection->ProcessInput();
  }

  std::unique_ptr<VSM::CConnection> m_connection;
  VCM::TIdentity m_client;
  VCM::TIdentity m_workspace;
  CChangeItemSyncEnum* m_sync = nullptr;  // owned by the connection
  KORVAN::Test::CFrameReader m_reader;
};

class ConcurrentLockTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kTwoWorkspacesHistory);
  }

  std::unique_ptr<CLockClient> NewClient(std::uint8_t identity) {
    return std::make_unique<CLockClient>(MakeInProcess(), *m_repository,
                                         m_model.GetUsers().front().UserID, identity);
  }

  // The workspace change items on the file that are locked.
  std::vector<VDB::TWSChangeItemRecord> LockedItems(std::uint32_t file) {
    std::vector<VDB::TWSChangeItemRecord> locked;
    for (const VDB::TWSChangeItemRecord& item :
         VSM::Test::ReadAll<VDB::TWSChangeItemRecord>(m_repository->GetWSChangeItemTable()))
      if (item.File == file && (item.LockFlags & VDB::kItemLocked) != 0) locked.push_back(item);
    return locked;
  }
};

// Both workspaces already have their current changeset (as a workspace does after its first
// sync); each then asks for an exclusive lock on src/a.txt in a sync of its own while the
// other's sync is open. The second must be told the file is locked elsewhere and hold nothing.
TEST_P(ConcurrentLockTest, TwoWorkspacesLockingOneFileAtOnceGiveOneLock) {
  const std::uint32_t main = Stream("Main").ID;
  VDB::TFileRecord file;
  VDB::TFileRevRecord head;
  ASSERT_TRUE(FindFileAt(main, "src/a.txt", file, head));

  std::unique_ptr<CLockClient> first = NewClient(3);
  std::unique_ptr<CLockClient> second = NewClient(4);
  for (CLockClient* client : {first.get(), second.get()}) {
    client->Begin(main);
    client->AddChange();
    client->Finalise();
    ASSERT_EQ(client->Take(), (Messages{{Req::kFinaliseSync | 0x8000, Bytes{0}}}));
  }

  first->Begin(main);
  first->LockFile(file.ID, file.ParentID, "src/a.txt", head.Revision);
  ASSERT_EQ(first->Take(), Messages{});

  std::atomic<bool> done = false;
  std::thread other([&] {
    second->Begin(main);
    second->LockFile(file.ID, file.ParentID, "src/a.txt", head.Revision);
    second->Finalise();
    done = true;
  });
  // The second's requests run until they wait for the first's transaction (or, were nothing
  // to stop them, to their end).
  const bool reached = WaitFor([&] { return done || SomeSessionWaits(); });
  first->Finalise();
  other.join();
  EXPECT_TRUE(reached);

  EXPECT_EQ(first->Take(), (Messages{{Req::kFinaliseSync | 0x8000, Bytes{0}}}));
  // Told the file is locked by another workspace (5); the sync then ends abandoned (status 1).
  std::vector<std::uint16_t> told;
  Bytes status;
  for (const auto& [message, body] : second->Take()) {
    told.push_back(message);
    status = body;
  }
  EXPECT_EQ(told, (std::vector<std::uint16_t>{5, Req::kFinaliseSync | 0x8000}));
  EXPECT_EQ(status, Bytes{1});
  EXPECT_EQ(LockedItems(file.ID).size(), 1u);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ConcurrentLockTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
