// Sessions taking locks at the same time, each on its own in-process connection with its own
// change item sync target (SQLite and native):
//   - a sync holds nothing while its client is away: a lock taker that begins, reports a lock
//     and stops there delays no other session's submit, and its finalise still stores the lock;
//   - whatever a sync checks before it writes (another workspace's lock on a file) must still
//     hold when it commits, so that two workspaces never both hold an exclusive lock on one
//     file: a sync whose report was checked while another sync locked the file is told at its
//     finalise, and two finalises at once go one at a time from their check to their commit.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/ServerObjectsTestSupport.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/sync/CChangeItemSyncEnum.h"
#include "support/CHistoryModel.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vdb/CTransaction.h"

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
  bool IsSyncOpen() const { return m_sync->IsSyncOpen(); }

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

  // Another session's direct submit adding a file to the stream, in a transaction of its own;
  // true when it committed.
  bool SubmitNewFile(std::uint32_t stream, const std::string& path, const std::string& content) {
    try {
      CRecordingHandler handler;
      CSubmitSequence submit(m_view, &handler, nullptr, m_connection.get(), false, false);
      if (submit.Begin("another writer", stream, 0, "Main", VCM::TIdentity(), Path(""),
                       VCM::MakeDateTime(1700000000), "", 0, CArray<std::uint32_t>()))
        return false;
      VCM::CSHA1Hash hash;
      hash.Reset();
      hash.Update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
      const TSha1 sha1 = hash.Finish();
      VCM::CByteBuffer data;
      data.Append(content.data(), static_cast<std::uint32_t>(content.size()));
      if (!submit.AddFileStart(1, Path(path), &sha1, VCM::MakeDateTime(1700000000),
                               KORVAN::Test::CHistoryModel::FileTypeOf(content),
                               CArray<VCM::TIntegration>(), false, nullptr, nullptr) ||
          !submit.AddFileData(data) || !submit.AddFileEnd(nullptr))
        return false;
      const bool committed = submit.Commit(true, nullptr);
      submit.Finish();
      return committed;
    } catch (const EBaseException&) {
      return false;
    }
  }

  // The transactions of other threads that wait for a page lock of this repository's native
  // database; on SQLite, where a writer's begin waits in the engine for another writer's whole
  // transaction, there is no such count: nullopt.
  std::optional<std::int32_t> LockWaiters() {
    auto* native = dynamic_cast<VDB::CDatabaseNative*>(m_repository->GetDatabase());
    if (native == nullptr) return std::nullopt;
    return native->GetEngine()->GetPageCache()->CountLockWaiters();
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

// A lock taker that begins, reports its lock and then waits (a slow network, a client that
// stopped): another session's direct submit of another file goes through meanwhile, and the
// sync, still open, stores its lock when it is finalised after all.
TEST_P(ConcurrentLockTest, ALockSyncLeftOpenDelaysNoSubmitOfAnotherFile) {
  const std::uint32_t main = Stream("Main").ID;
  VDB::TFileRecord file;
  VDB::TFileRevRecord head;
  ASSERT_TRUE(FindFileAt(main, "src/a.txt", file, head));

  std::unique_ptr<CLockClient> taker = NewClient(3);
  taker->Begin(main);
  taker->AddChange();
  taker->LockFile(file.ID, file.ParentID, "src/a.txt", head.Revision);
  ASSERT_EQ(taker->Take(), Messages{});

  EXPECT_TRUE(SubmitNewFile(main, "src/b.txt", "beta\n"));
  EXPECT_TRUE(taker->IsSyncOpen());
  EXPECT_EQ(HeadContent(main, "src/b.txt"), "beta\n");
  EXPECT_TRUE(LockedItems(file.ID).empty());

  taker->Finalise();
  EXPECT_EQ(taker->Take(), (Messages{{Req::kFinaliseSync | 0x8000, Bytes{0}}}));
  EXPECT_EQ(LockedItems(file.ID).size(), 1u);
}

// Both workspaces already have their current changeset (as a workspace does after its first
// sync). The first reports a lock on src/a.txt and waits; meanwhile the second locks the file
// in a whole sync of its own. The first's finalise checks its report again and finds the
// second's lock: it is told so, and nothing of its sync is stored.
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

  second->Begin(main);
  second->LockFile(file.ID, file.ParentID, "src/a.txt", head.Revision);
  second->Finalise();
  EXPECT_EQ(second->Take(), (Messages{{Req::kFinaliseSync | 0x8000, Bytes{0}}}));

  first->Finalise();
  // Told the file is locked by another workspace (5); the sync then ends abandoned (status 1).
  std::vector<std::uint16_t> told;
  Bytes status;
  for (const auto& [message, body] : first->Take()) {
    told.push_back(message);
    status = body;
  }
  EXPECT_EQ(told, (std::vector<std::uint16_t>{5, Req::kFinaliseSync | 0x8000}));
  EXPECT_EQ(status, Bytes{1});
  const std::vector<VDB::TWSChangeItemRecord> locked = LockedItems(file.ID);
  ASSERT_EQ(locked.size(), 1u);
}

// Both report their lock while neither has finalised, so both checks pass; then both finalise
// at once, each on a thread of its own. A third transaction holds what both would write after
// their check (an item action row: native, a page of the action log; SQLite, the write lock)
// until both have come to a wait. The finalises then go one at a time: the first commits its
// lock, the other's check sees it and refuses.
TEST_P(ConcurrentLockTest, TwoFinalisesAtOnceGoOneAtATimeFromTheirCheckToTheirCommit) {
  const std::uint32_t main = Stream("Main").ID;
  VDB::TFileRecord file;
  VDB::TFileRevRecord head;
  ASSERT_TRUE(FindFileAt(main, "src/a.txt", file, head));

  std::unique_ptr<CLockClient> clients[] = {NewClient(3), NewClient(4)};
  for (const std::unique_ptr<CLockClient>& client : clients) {
    client->Begin(main);
    client->AddChange();
    client->Finalise();
    ASSERT_EQ(client->Take(), (Messages{{Req::kFinaliseSync | 0x8000, Bytes{0}}}));
  }
  for (const std::unique_ptr<CLockClient>& client : clients) {
    client->Begin(main);
    client->LockFile(file.ID, file.ParentID, "src/a.txt", head.Revision);
    ASSERT_EQ(client->Take(), Messages{});
  }

  auto blocker = std::make_unique<VDB::CTransaction>(*m_repository->GetDatabase(), 60000);
  {
    VDB::CIterator actions(m_repository->GetWSChangeItemActionTable(), 0, blocker.get());
    VDB::TWSChangeItemActionRecord row;
    row.Stream = main;
    row.File = file.ID + 1000;
    actions.Add(row);
  }
  std::vector<std::thread> finalises;
  for (const std::unique_ptr<CLockClient>& client : clients)
    finalises.emplace_back([&client] { client->Finalise(); });
  const bool bothWait = WaitFor([&] { return LockWaiters().value_or(2) >= 2; });
  blocker->Abort();
  blocker.reset();
  for (std::thread& finalise : finalises) finalise.join();
  EXPECT_TRUE(bothWait);

  std::vector<Messages> told;
  for (const std::unique_ptr<CLockClient>& client : clients) told.push_back(client->Take());
  const Messages won = {{Req::kFinaliseSync | 0x8000, Bytes{0}}};
  ASSERT_TRUE(told[0] == won || told[1] == won);
  const Messages& lost = told[0] == won ? told[1] : told[0];
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].first, 5);
  EXPECT_EQ(lost[1], (std::pair<std::uint16_t, Bytes>{Req::kFinaliseSync | 0x8000, Bytes{1}}));
  EXPECT_EQ(LockedItems(file.ID).size(), 1u);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ConcurrentLockTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
