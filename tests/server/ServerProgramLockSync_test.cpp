// The built korvan-server with workspaces taking file locks through the change item sync
// target, on SQLite and on the native engine, each client on a connection of its own: a lock
// taker that begins its sync, reports its lock and stops there delays no other client's submit
// of another file, and its sync, still open afterwards, stores the lock when it is finalised;
// a second workspace locking the same file is then told the file is locked elsewhere and
// stores nothing.
//
// On SQLite the repository is created by the client (message 5); a native repository is made
// beforehand by the repository builder, as ServerProgramRoundTrip_test.cpp explains.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/BuildScript.h"
#include "support/CHistoryModel.h"
#include "support/CRepositoryBuilder.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/TempDir.h"
#include "vcm/CBuffer.h"
#include "vcm/CFilePath.h"
#include "vdb/tables/ClientTables.h"

// A namespace of its own: the other server program tests of a unity batch name their
// constants alike.
namespace KORVAN::Test::LockSyncProgram {
namespace {

enum class EBackEnd { kSQLite, kNative };

constexpr char kRepository[] = "rs";
constexpr char kStream[] = "main";
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "sample";  // the administrator's of a new server
constexpr std::int64_t kFirstTime = 1700000000;

// The view's request for its change item sync target, and the target's requests and notices.
constexpr std::uint16_t kViewChangeItemSync = 55;
constexpr std::uint16_t kSyncBegin = 13;
constexpr std::uint16_t kSyncChangeAction = 1;
constexpr std::uint16_t kSyncItemAction = 2;
constexpr std::uint16_t kSyncFinalise = 3;
constexpr std::uint16_t kLockedElsewhere = 5;
constexpr std::uint32_t kItemLocked = 0x01;

// One workspace's session: its connection, view and change item sync target. Its client
// identity is none (all zero), which names no other client's workspaces.
class CWorkspace {
 public:
  CWorkspace(std::uint16_t port, std::uint32_t repository, std::uint8_t workspace)
      : m_client(port), m_workspace(workspace) {
    m_client.LogOn(kUser, kPassword);
    const std::optional<std::uint16_t> view = m_client.OpenView(repository, kRepository);
    if (!view) throw EWireError("the view was refused");
    m_view = *view;
    m_client.Send(m_view, kViewChangeItemSync, VCM::CBuffer());
    VCM::CBuffer reply = m_client.TakeReply(m_view, kViewChangeItemSync).AsBuffer();
    if (reply.ReadUInt8() != 0) throw EWireError("the change item sync target was refused");
    m_sync = reply.ReadUInt16();
  }

  CWireClient& Client() { return m_client; }
  std::uint16_t View() const { return m_view; }

  // Begins a sync of the stream with the short wait; its status.
  std::uint8_t Begin(std::uint32_t stream) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    // A workspace of a stream names both its client's identity and its own.
    for (int i = 0; i < 20; ++i) fields.WriteUInt8(static_cast<std::uint8_t>(m_workspace + 0x10));
    for (int i = 0; i < 20; ++i) fields.WriteUInt8(m_workspace);
    VCM::CFilePath path;
    path.SetPath("C:/work");
    fields.WriteFilePath(path);
    fields.WriteBool(false);
    m_client.Send(m_sync, kSyncBegin, fields);
    return Status(kSyncBegin);
  }
  // The current changeset "cs" made, and in it item 1: an exclusive lock on the file.
  void LockFile(std::uint32_t file, const std::string& path) {
    VCM::CBuffer change;
    change.WriteString("cs");
    change.WriteString("work");
    change.WriteUInt8(0);
    m_client.Send(m_sync, kSyncChangeAction, change);
    VCM::CBuffer item;
    item.WriteString("cs");
    item.WriteUInt32(1);
    item.WriteUInt8(0);  // add
    item.WriteUInt16(1);
    item.WriteUInt32(kItemLocked);
    item.WriteUInt32(file);
    item.WriteUInt32(0);
    VCM::CFilePath itemPath;
    itemPath.SetPath(path);
    item.WriteFilePath(itemPath);
    item.WriteFilePath(VCM::CFilePath());
    item.WriteString("text");
    item.WriteUInt32(0);  // no base revision
    m_client.Send(m_sync, kSyncItemAction, item);
  }
  // Finalises the sync: the notices the target sent before its answer, and the answer.
  std::pair<std::vector<std::uint16_t>, std::uint8_t> Finalise() {
    m_client.Send(m_sync, kSyncFinalise, VCM::CBuffer());
    std::vector<std::uint16_t> notices;
    for (;;) {
      const TFrame frame = m_client.Take([this](const TFrame& f) { return f.Target == m_sync; });
      if (frame.Message == (kSyncFinalise | 0x8000)) {
        const std::vector<std::uint8_t> body = frame.Body();
        return {notices, body.empty() ? std::uint8_t{0xFF} : body[0]};
      }
      notices.push_back(frame.Message);
    }
  }

 private:
  std::uint8_t Status(std::uint16_t code) {
    const std::vector<std::uint8_t> body = m_client.TakeReply(m_sync, code).Body();
    return body.empty() ? 0xFF : body[0];
  }

  CWireClient m_client;
  std::uint8_t m_workspace;
  std::uint16_t m_view = 0;
  std::uint16_t m_sync = 0;
};

class ServerProgramLockSync : public ::testing::TestWithParam<EBackEnd> {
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

TEST_P(ServerProgramLockSync, ALockSyncLeftOpenDelaysNoSubmitAndTheLockIsStillTakenOnce) {
  CServerProgram server(KORVAN_SERVER_PROGRAM, m_temp / "server", m_folders);
  const std::uint16_t port = server.Start();
  {
    // The repository, its stream and the file to lock.
    CWireClient admin(port);
    admin.LogOn(kUser, kPassword);
    for (const VDB::TMIMERecord& type : CHistoryModel::GetFileTypes())
      admin.CreateFileType(type.Type, type.Description, "", type.Flags);
    const std::uint32_t repository = GetParam() == EBackEnd::kNative
                                         ? admin.GetRepositoryId(kRepository)
                                         : admin.CreateRepository(kRepository);
    ASSERT_NE(repository, 0u);
    const std::optional<std::uint16_t> view = admin.OpenView(repository, kRepository);
    ASSERT_TRUE(view.has_value());
    const std::uint32_t stream = admin.CreateStream(*view, kStream);
    const std::string text = "alpha\n";
    const std::uint32_t file =
        admin
            .Submit(*view, stream, "Add a.txt", kFirstTime,
                    {{TWireItem::Kind::kAddFile, "a.txt", "", text, CHistoryModel::FileTypeOf(text)}})
            .AddedFiles.at("a.txt");

    // The taker begins, reports its lock and stops there.
    CWorkspace taker(port, repository, 0x41);
    ASSERT_EQ(taker.Begin(stream), 0);
    taker.LockFile(file, "a.txt");

    // Another client's submit of another file goes through meanwhile.
    const std::string other = "beta\n";
    const TWireCommit commit = admin.Submit(
        *view, stream, "Add b.txt", kFirstTime + 60,
        {{TWireItem::Kind::kAddFile, "b.txt", "", other, CHistoryModel::FileTypeOf(other)}});
    EXPECT_EQ(commit.AddedFiles.count("b.txt"), 1u);

    // The sync was still open: its finalise stores the lock.
    EXPECT_EQ(taker.Finalise(), (std::pair<std::vector<std::uint16_t>, std::uint8_t>{{}, 0}));

    // Another workspace asking for the same lock is told it is held elsewhere.
    CWorkspace second(port, repository, 0x42);
    ASSERT_EQ(second.Begin(stream), 0);
    second.LockFile(file, "a.txt");
    EXPECT_EQ(second.Finalise(),
              (std::pair<std::vector<std::uint16_t>, std::uint8_t>{{kLockedElsewhere}, 1}));
  }
  EXPECT_EQ(server.Stop(), 0) << server.GetErrors();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ServerProgramLockSync,
                         ::testing::Values(EBackEnd::kSQLite, EBackEnd::kNative),
                         [](const ::testing::TestParamInfo<EBackEnd>& backEnd) {
                           return backEnd.param == EBackEnd::kNative ? "Native" : "SQLite";
                         });

}  // namespace
}  // namespace KORVAN::Test::LockSyncProgram
