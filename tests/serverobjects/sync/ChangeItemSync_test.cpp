// The change item sync target on the in-process connection: a sync's begin, item reports with
// their notices, shelved items and the finalise (SQLite); the lock download, the maintenance
// requests and the refusals of requests for other workspaces (SQLite and native).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/ViewTestSupport.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/sync/CChangeItemSyncEnum.h"
#include "streams/CReadStream.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vdb/CDatabase.h"
#include "vdb/CTransactionPeer.h"
#include "vdb/ConnectionString.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/ReposConfigTables.h"

namespace KORVAN::VSO::Test {
namespace {

namespace Req = ChangeItemSyncRequest;
namespace Msg = ChangeItemSyncMessage;

const VCM::TIdentity kOwnClient = IdentityOf(0x10);
const VCM::TIdentity kOwnWorkspace = IdentityOf(0x30);
const VCM::TIdentity kOtherClient = IdentityOf(0x50);
const VCM::TIdentity kOtherWorkspace = IdentityOf(0x70);

// A request body written with the message buffer's own writers.
Bytes BodyOf(const std::function<void(VCM::CBuffer&)>& write) {
  VCM::CBuffer buffer;
  write(buffer);
  return Bytes(buffer.GetData() + 8, buffer.GetData() + buffer.GetLength());
}

struct TVersion {
  std::uint16_t Major;
  std::uint8_t Minor;
  std::uint8_t Build;
};

class SyncTargetTest : public ViewTest {
 protected:
  // The session: a client of that version with kOwnClient as its identity, user "ann" on
  // host "box", a view and its sync target.
  void Start(TVersion version) {
    Request(7, HelloBody(version.Major, version.Minor, version.Build, kOwnClient));
    LogOn();
    m_connection->GetUserContext().GetRecord().ID = kUserId;
    m_connection->SetClientUserName("ann");
    m_connection->SetClientHost("box");
    // The default policy sets let everyone administer changesets; this user may not.
    SetServerPolicy(15, false);
    m_stream = AddStream(0, 10, "Main");
    m_sync = new CChangeItemSyncEnum(*NewView());
    Output();
    m_recorder->Calls.clear();
  }
  // Puts a new native database in place of the fixture's SQLite one.
  void UseNativeRepository() {
    m_repository.reset();
    const std::string name = m_application->GetDataPath() + "r_Alpha";
    std::filesystem::remove(name + ".db");
    const std::string settings =
        "type=native;create=1;path=" + VDB::QuoteConnectionValue(name) +
        ";logpath=" + VDB::QuoteConnectionValue(m_application->GetLogPath() + "r_Alpha");
    ASSERT_NE(VDB::CDatabase::CreateFromConnectionString(settings), nullptr);
    VDB::TRepositoryRecord record;
    record.ID = kRepositoryId;
    record.Name = "Alpha";
    m_repository = std::make_unique<VSM::CRepository>(*m_application, record);
    ASSERT_TRUE(m_repository->OpenDatabase());
    ASSERT_TRUE(m_repository->Initialise(nullptr));
  }

  void Send(std::uint16_t code, const Bytes& body = {}) {
    Request(code, body, m_sync->GetTargetId());
  }
  // The messages of the target since the last call, as {message id, body}.
  std::vector<std::pair<std::uint16_t, Bytes>> Messages() {
    std::vector<std::pair<std::uint16_t, Bytes>> messages;
    for (const KORVAN::Test::TFrame& frame : Output())
      if (frame.Target == m_sync->GetTargetId()) messages.emplace_back(frame.Message, frame.Body());
    return messages;
  }
  // Sends a request with a status reply and answers the status.
  std::uint8_t Status(std::uint16_t code, const Bytes& body = {}) {
    Send(code, body);
    const auto messages = Messages();
    EXPECT_FALSE(messages.empty());
    if (messages.empty()) return 0xFF;
    EXPECT_EQ(messages.back().first, code | 0x8000);
    return messages.back().second.empty() ? 0xFF : messages.back().second[0];
  }

  Bytes BeginBody(const VCM::TIdentity& client, const VCM::TIdentity& workspace,
                  bool exclusive = false) {
    return BodyOf([&](VCM::CBuffer& b) {
      b.WriteUInt32(m_stream);
      b.WriteSHA1(client.GetBytes());
      b.WriteSHA1(workspace.GetBytes());
      b.WriteFilePath(PathOf("C:/work"));
      if (exclusive) b.WriteBool(true);
    });
  }
  std::uint8_t Begin(const VCM::TIdentity& client = kOwnClient) {
    return Status(Req::kBeginSyncShortWait, BeginBody(client, kOwnWorkspace));
  }
  void ChangeAction(const std::string& name, std::uint8_t action) {
    Send(Req::kChangeAction, BodyOf([&](VCM::CBuffer& b) {
           b.WriteString(name);
           b.WriteString("work");
           b.WriteUInt8(action);
         }));
  }
  // Request 2 for item 1 of change "cs", a file edit; the base revision goes to clients from
  // 2006.2.1 on.
  void ItemAction(std::uint8_t action, std::uint32_t file, std::uint32_t lockFlags,
                  std::uint32_t baseRevision = 0, bool withBase = true) {
    Send(Req::kItemAction, BodyOf([&](VCM::CBuffer& b) {
           b.WriteString("cs");
           b.WriteUInt32(1);
           b.WriteUInt8(action);
           b.WriteUInt16(1);
           b.WriteUInt32(lockFlags);
           b.WriteUInt32(file);
           b.WriteUInt32(20);
           b.WriteFilePath(PathOf("src/a.c"));
           b.WriteFilePath(VCM::CFilePath());
           b.WriteString("text");
           if (withBase) b.WriteUInt32(baseRevision);
         }));
  }

  // The file src/a.c in the stream's tree (a root folder and src, each with its first
  // revision), with `head` revisions in the stream (the record of the head one stored); its id.
  // A workspace may report only items of files the stream holds, at their paths, where the
  // user may read them.
  std::uint32_t AddTreeFile(std::uint32_t head) {
    VDB::TFolderRecord root =
        AddRecords(m_repository->GetFolderTable(), std::vector{VDB::TFolderRecord()})[0];
    VDB::TFolderRecord src =
        AddRecords(m_repository->GetFolderTable(), std::vector{VDB::TFolderRecord()})[0];
    VDB::TFileRecord file;
    file.ParentID = src.ID;
    file.Streams.Add(m_stream);
    file.HeadRevisions.Add(head);
    file = AddRecords(m_repository->GetFileTable(), std::vector{file})[0];
    VDB::TFileRevRecord headRevision;
    headRevision.ID = file.ID;
    headRevision.StreamID = m_stream;
    headRevision.Revision = head;
    AddRecords(m_repository->GetFileRevTable(), std::vector{headRevision});
    std::vector<VDB::TFolderRevRecord> revisions;
    for (VDB::TFolderRecord* folder : {&root, &src}) {
      folder->Streams.Add(m_stream);
      folder->HeadRevisions.Add(1);
      UpdateRecord(m_repository->GetFolderTable(), *folder);
      VDB::TFolderRevRecord revision;
      revision.ID = folder->ID;
      revision.Stream = m_stream;
      revision.Revision = 1;
      revisions.push_back(revision);
    }
    revisions[0].SubFolders.Add("src", src.ID);
    revisions[1].Files.Add("a.c", file.ID);
    AddRecords(m_repository->GetFolderRevTable(), revisions);
    VDB::TStreamRecord stream;
    stream.ID = m_stream;
    {
      VDB::CIterator streams(m_repository->GetStreamTable(), 0);
      EXPECT_TRUE(streams.GetEqual(stream));
    }
    stream.RootFolderID = root.ID;
    UpdateRecord(m_repository->GetStreamTable(), stream);
    m_repository->ClearStreamCache();
    return file.ID;
  }

  // A workspace change of the stream with its items (their WSChange is filled in).
  VDB::TWSChangeRecord AddWSChange(const VCM::TIdentity& client, const VCM::TIdentity& workspace,
                                   const std::string& name, std::uint32_t flags,
                                   std::vector<VDB::TWSChangeItemRecord> items = {},
                                   std::uint32_t stream = 0) {
    VDB::TWSChangeRecord change;
    change.StreamID = stream == 0 ? m_stream : stream;
    change.Client = client;
    change.Workspace = workspace;
    change.Change = name;
    change.SetFlags(flags);
    change = AddRecords(m_repository->GetWSChangeTable(), std::vector{change})[0];
    for (VDB::TWSChangeItemRecord& item : items) {
      item.WSChange = change.ID;
      item.Stream = change.StreamID;
    }
    if (!items.empty()) AddRecords(m_repository->GetWSChangeItemTable(), items);
    return change;
  }
  static VDB::TWSChangeItemRecord Item(std::uint32_t number, std::uint32_t file,
                                       std::uint32_t lockFlags) {
    VDB::TWSChangeItemRecord item;
    item.Item = number;
    item.File = file;
    item.LockFlags = lockFlags;
    item.Path = PathOf("src/a.c");
    return item;
  }

  std::vector<VDB::TWSChangeRecord> Changes() {
    return VSM::Test::ReadAll<VDB::TWSChangeRecord>(m_repository->GetWSChangeTable());
  }
  std::vector<VDB::TWSChangeItemRecord> Items() {
    return VSM::Test::ReadAll<VDB::TWSChangeItemRecord>(m_repository->GetWSChangeItemTable());
  }
  std::vector<VDB::TWSChangeItemActionRecord> Actions() {
    return VSM::Test::ReadAll<VDB::TWSChangeItemActionRecord>(
        m_repository->GetWSChangeItemActionTable());
  }
  // Rows of the action log, written directly.
  std::vector<VDB::TWSChangeItemActionRecord> AddActions(
      const std::vector<std::pair<std::uint32_t, std::uint16_t>>& fileAndAction,
      const VCM::TIdentity& workspace = kOtherWorkspace) {
    std::vector<VDB::TWSChangeItemActionRecord> rows;
    for (const auto& [file, action] : fileAndAction) {
      VDB::TWSChangeItemActionRecord row;
      row.Stream = m_stream;
      row.Client = kOtherClient;
      row.Workspace = workspace;
      row.File = file;
      row.Flags = 0x21;
      row.Action = action;
      rows.push_back(row);
    }
    return AddRecords(m_repository->GetWSChangeItemActionTable(), rows);
  }
  // Whether an event of that row was reported, with its first text when one is given.
  bool Reported(std::uint32_t row, const std::string& text = {}) {
    for (const TEventCall& call : ReportedEvents())
      if (call.Row == row && (text.empty() || call.P1 == text)) return true;
    return false;
  }

  std::uint32_t m_stream = 0;
  CChangeItemSyncEnum* m_sync = nullptr;
};

// ---- the sync ---------------------------------------------------------------------------------

class ChangeItemSyncTest : public SyncTargetTest {};

TEST_F(ChangeItemSyncTest, BeginAnswersZeroAndSixWhileAnotherTransactionHoldsTheDatabase) {
  Start({2011, 1, 0});
  EXPECT_EQ(Begin(), ChangeItemSyncStatus::kDone);
  // Begun, and holding no transaction while the client is away.
  EXPECT_TRUE(m_sync->IsSyncOpen());
  EXPECT_FALSE(m_sync->HasTransaction());
  EXPECT_EQ(Status(Req::kFinaliseSync), ChangeItemSyncStatus::kDone);
  EXPECT_FALSE(m_sync->IsSyncOpen());

  VDB::CTransaction exclusive(*m_repository->GetDatabase(), 60000);
  ASSERT_TRUE(exclusive.GetPeer()->SetExclusive(true, 1000));
  EXPECT_EQ(Begin(), ChangeItemSyncStatus::kBusy);
  EXPECT_FALSE(m_sync->IsSyncOpen());
  exclusive.Abort();
  EXPECT_EQ(Begin(), ChangeItemSyncStatus::kDone);
}

// On SQLite a writer of the repository holds its write lock from the start of its transaction:
// a begin that waits for it past the short wait has timed out, and answers busy (the client's
// cue to try again) rather than failing.
TEST_F(ChangeItemSyncTest, ABeginThatWaitsPastTheShortWaitForAWriterAnswersBusy) {
  Start({2011, 1, 0});
  auto writer = std::make_unique<VDB::CTransaction>(*m_repository->GetDatabase(), 60000);
  m_recorder->Calls.clear();
  EXPECT_EQ(Begin(), ChangeItemSyncStatus::kBusy);
  EXPECT_FALSE(m_sync->IsSyncOpen());
  EXPECT_TRUE(ReportedEvents().empty());
  writer->Abort();
  EXPECT_EQ(Begin(), ChangeItemSyncStatus::kDone);
}

TEST_F(ChangeItemSyncTest, AnItemOnAFileLockedElsewhereIsRefusedAndNothingOfTheSyncIsStored) {
  Start({2011, 1, 0});
  const std::uint32_t fileId = AddTreeFile(1);
  AddWSChange(kOtherClient, kOtherWorkspace, "theirs", VDB::kWSChangeCurrent,
              {Item(1, fileId, VDB::kItemCurrent | VDB::kItemLocked)});
  ASSERT_EQ(Begin(), ChangeItemSyncStatus::kDone);
  ChangeAction("cs", 1);
  ItemAction(0, fileId, 0);
  const auto messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, Msg::kLockedElsewhere);
  EXPECT_EQ(messages[0].second, BodyOf([&](VCM::CBuffer& b) {
              b.WriteString("cs");
              b.WriteUInt32(1);
              b.WriteUInt32(fileId);
              b.WriteFilePath(PathOf("src/a.c"));
            }));
  EXPECT_EQ(Status(Req::kFinaliseSync), ChangeItemSyncStatus::kFailed);
  ASSERT_EQ(Changes().size(), 1u);
  EXPECT_EQ(Changes()[0].Change, "theirs");
  EXPECT_EQ(Items().size(), 1u);
  EXPECT_TRUE(Actions().empty());
}

// An item with base revision 3 of a file whose head in the stream is revision 5.
class OutOfDateTest : public SyncTargetTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(OutOfDateTest, AnOutOfDateBaseRevisionIsNoticedAndRefusedOnlyForALock) {
  const bool lock = GetParam() == VDB::kItemLocked;
  Start({2006, 2, 1});
  const std::uint32_t fileId = AddTreeFile(5);
  ASSERT_EQ(Begin(), ChangeItemSyncStatus::kDone);
  ItemAction(0, fileId, GetParam(), 3);
  const auto messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, Msg::kOutOfDate);
  EXPECT_EQ(messages[0].second.back(), lock ? 1 : 0);
  EXPECT_EQ(Status(Req::kFinaliseSync),
            lock ? ChangeItemSyncStatus::kFailed : ChangeItemSyncStatus::kDone);
  const auto items = Items();
  ASSERT_EQ(items.size(), lock ? 0u : 1u);
  if (!items.empty()) {
    EXPECT_EQ(items[0].LockFlags, VDB::kItemCurrent);
    EXPECT_EQ(items[0].LatestIntegratedRev, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(LockFlags, OutOfDateTest, ::testing::Values(0u, VDB::kItemLocked));

// Undoing (item action 2) an item of the own current changeset, shelved or not.
class UndoTest : public SyncTargetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UndoTest, UndoingAShelvedItemKeepsItUnloggedAndDeletesAnUnshelvedOne) {
  const bool shelved = GetParam();
  Start({2011, 1, 0});
  AddWSChange(
      kOwnClient, kOwnWorkspace, "cs", VDB::kWSChangeCurrent,
      {Item(1, 40, (shelved ? VDB::kItemShelved : 0) | VDB::kItemCurrent | VDB::kItemLocked)});
  ASSERT_EQ(Begin(), ChangeItemSyncStatus::kDone);
  ItemAction(2, 40, 0);
  EXPECT_EQ(Status(Req::kFinaliseSync), ChangeItemSyncStatus::kDone);
  const auto items = Items();
  ASSERT_EQ(items.size(), shelved ? 1u : 0u);
  if (shelved) {
    EXPECT_EQ(items[0].LockFlags, VDB::kItemShelved);
  }
  const auto actions = Actions();
  ASSERT_EQ(actions.size(), shelved ? 0u : 1u);
  if (!shelved) {
    EXPECT_EQ(actions[0].Action, ItemAction::kDelete);
  }
}

INSTANTIATE_TEST_SUITE_P(Shelved, UndoTest, ::testing::Bool());

TEST_F(ChangeItemSyncTest, ABeginForAnotherClientIsRefusedWithoutTheAdministrationPolicy) {
  Start({2011, 1, 0});
  EXPECT_EQ(Begin(kOtherClient), ChangeItemSyncStatus::kFailed);
  EXPECT_TRUE(Reported(VSM::Event::E0358,
                       "The client identity of the request is not that of this session"));
  ChangeAction("cs", 0);
  ItemAction(0, 40, 0);
  EXPECT_EQ(Status(Req::kFinaliseSync), ChangeItemSyncStatus::kFailed);
  EXPECT_TRUE(Changes().empty());
  EXPECT_TRUE(Items().empty());

  // An administrator works for any client.
  SetServerPolicy(15, true);
  EXPECT_EQ(Begin(kOtherClient), ChangeItemSyncStatus::kDone);
  ChangeAction("cs", 0);
  EXPECT_EQ(Status(Req::kFinaliseSync), ChangeItemSyncStatus::kDone);
  ASSERT_EQ(Changes().size(), 1u);
  EXPECT_EQ(Changes()[0].Client, kOtherClient);
}

TEST_F(ChangeItemSyncTest, ARequestThatCannotBeReadIsReportedAndAnsweredWhereItHasAReply) {
  Start({2011, 1, 0});
  using Message = std::pair<std::uint16_t, Bytes>;
  Send(Req::kBeginSyncShortWait, U32(m_stream));
  Send(Req::kUpdateShelveset, U16(3));
  Send(Req::kItemAction, U16(0));
  EXPECT_EQ(Messages(), (std::vector<Message>{{Req::kBeginSyncShortWait | 0x8000, {1}},
                                              {Req::kUpdateShelveset | 0x8000, {1, 0, 0, 0, 0}}}));
  ASSERT_EQ(ReportedEvents().size(), 3u);
  for (const TEventCall& call : ReportedEvents()) {
    EXPECT_EQ(call.Row, VSM::Event::E0358);
    EXPECT_EQ(call.P1, "Message buffer corruption detected");
  }
}

// Shelved file data, whole or snappy-compressed, in two pieces.
class ShelvedDataTest : public SyncTargetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShelvedDataTest, ShelvedFileDataIsStoredWithTheItem) {
  Start({2011, 1, 0});
  const std::uint32_t fileId = AddTreeFile(1);
  ASSERT_EQ(Begin(), ChangeItemSyncStatus::kDone);
  ChangeAction("cs", 0);
  ItemAction(0, fileId, 0);
  Send(Req::kShelveItem, BodyOf([](VCM::CBuffer& b) {
         b.WriteString("cs");
         b.WriteUInt32(1);
       }));
  Send(Req::kBeginFileData, BodyOf([](VCM::CBuffer& b) {
         b.WriteUInt32(4);
         b.WriteUInt8(0);
         b.WriteString("cs");
         b.WriteUInt32(1);
       }));
  const std::string first(3000, 'a');
  const std::string second = "and the rest";
  for (const std::string& piece : {first, second}) {
    VCM::CByteBuffer bytes;
    bytes.SetData(piece.data(), static_cast<std::uint32_t>(piece.size()));
    Send(Req::kFileData,
         BodyOf([&](VCM::CBuffer& b) { b.WriteCompressedBytes(bytes, GetParam()); }));
  }
  Send(Req::kEndFileData);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Status(Req::kFinaliseSync), ChangeItemSyncStatus::kDone);

  const auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].LockFlags, VDB::kItemShelved | VDB::kItemCurrent);
  EXPECT_EQ(items[0].IntegratedRev, 4u);
  std::unique_ptr<VFH::CReadStream> stored = m_repository->OpenChangeItemStream(nullptr, items[0]);
  ASSERT_NE(stored, nullptr);
  std::string text(first.size() + second.size() + 1, '\0');
  text.resize(stored->Read(text.data(), static_cast<std::uint32_t>(text.size())));
  EXPECT_EQ(text, first + second);
}

INSTANTIATE_TEST_SUITE_P(Compressed, ShelvedDataTest, ::testing::Bool());

TEST_F(ChangeItemSyncTest, RemovingAChangeKeepsAShelvesetAndDeletesACurrentChangeset) {
  Start({2011, 1, 0});
  AddWSChange(kOwnClient, kOwnWorkspace, "kept", VDB::kWSChangeShelveset | VDB::kWSChangeCurrent,
              {Item(1, 40, VDB::kItemShelved | VDB::kItemCurrent)});
  AddWSChange(kOwnClient, kOwnWorkspace, "gone", VDB::kWSChangeCurrent,
              {Item(1, 41, VDB::kItemCurrent)});
  ASSERT_EQ(Begin(), ChangeItemSyncStatus::kDone);
  ChangeAction("kept", 2);
  ChangeAction("gone", 2);
  ChangeAction("gone", 9);  // an unknown action on a change that no longer exists: nothing
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Status(Req::kFinaliseSync), ChangeItemSyncStatus::kDone);
  const auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Change, "kept");
  EXPECT_EQ(changes[0].GetFlags(), VDB::kWSChangeShelveset);
  const auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].LockFlags, VDB::kItemShelved);
  const auto actions = Actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].Action, ItemAction::kUpdate);
  EXPECT_EQ(actions[1].Action, ItemAction::kDelete);
}

TEST_F(ChangeItemSyncTest, ShelvesetsAreMadeDeletedAndCurrentChangesetsDeletedByRight) {
  Start({2010, 1, 4});
  VDB::TClientIdentityRecord identity;
  identity.Identity = kOwnClient;
  identity.UserName = "ann";
  identity.HostName = "box";
  AddRecords(m_repository->GetClientIdentityTable(), std::vector{identity});
  const VDB::TWSChangeRecord both = AddWSChange(
      kOwnClient, kOwnWorkspace, "both", VDB::kWSChangeShelveset | VDB::kWSChangeCurrent,
      {Item(1, 40, VDB::kItemShelved | VDB::kItemCurrent), Item(2, 41, 0x18)});
  const VDB::TWSChangeRecord theirs = AddWSChange(kOtherClient, kOtherWorkspace, "theirs",
                                                  VDB::kWSChangeShelveset, {Item(1, 42, 0x10)});

  // Deleting a shelveset that is also the current changeset keeps the changeset.
  EXPECT_EQ(Status(Req::kDeleteShelveset, U32(both.ID)), ChangeItemSyncStatus::kDone);
  EXPECT_EQ(Status(Req::kDeleteShelveset, U32(theirs.ID)), ChangeItemSyncStatus::kRefused);
  EXPECT_TRUE(Reported(VSM::Event::W0362));
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].GetFlags(), VDB::kWSChangeCurrent);
  auto items = Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].File, 40u);
  EXPECT_EQ(items[0].LockFlags, VDB::kItemCurrent);

  // A current changeset needs the administration policy.
  EXPECT_EQ(Status(Req::kDeleteCurrentChangeset, U32(both.ID)), ChangeItemSyncStatus::kRefused);
  EXPECT_TRUE(Reported(VSM::Event::W0361));
  EXPECT_EQ(Changes().size(), 2u);

  // Making a shelveset of the changeset and giving it away (a 2010.1.4 client hears its id).
  ASSERT_EQ(Begin(), ChangeItemSyncStatus::kDone);
  Send(Req::kUpdateShelveset, BodyOf([](VCM::CBuffer& b) {
         b.WriteString("both");
         b.WriteUInt8(1);
       }));
  using Message = std::pair<std::uint16_t, Bytes>;
  EXPECT_EQ(Messages(),
            (std::vector<Message>{{Req::kUpdateShelveset | 0x8000, Cat({{0}, U32(both.ID)})}}));
  EXPECT_EQ(Status(Req::kFinaliseSync), ChangeItemSyncStatus::kDone);
  changes = Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].Client.IsNull());
  EXPECT_TRUE(changes[0].Workspace.IsNull());
  EXPECT_EQ(changes[0].Change, "both");
  EXPECT_EQ(changes[0].GetFlags(), VDB::kWSChangeShelveset);
  EXPECT_EQ(changes[0].GetReviewState(), VDB::kNoReview);
  items = Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].LockFlags, 0u);
}

// ---- lock download and maintenance, on both back ends -----------------------------------------

// A session on SQLite, or on native when the parameter is true.
class BackEndSyncTest : public SyncTargetTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SyncTargetTest::SetUp();
    if (GetParam()) UseNativeRepository();
    Start({2011, 1, 0});
  }
};

class LockDownloadTest : public BackEndSyncTest {
 protected:
  // Request 4 for the own workspace; identities from id 1000 on (none).
  void Download(std::uint32_t lastAction, std::uint32_t maxEntries, std::uint32_t generation) {
    Send(Req::kDownloadLocks, BodyOf([&](VCM::CBuffer& b) {
           b.WriteUInt32(m_stream);
           b.WriteSHA1(kOwnWorkspace.GetBytes());
           b.WriteUInt32(lastAction);
           b.WriteUInt32(1000);
           b.WriteUInt32(maxEntries);
           b.WriteUInt32(generation);
         }));
  }
  static Bytes Entry(const VCM::TIdentity& workspace, std::uint32_t file, std::uint8_t flags,
                     std::uint16_t action) {
    return BodyOf([&](VCM::CBuffer& b) {
      b.WriteSHA1(kOtherClient.GetBytes());
      b.WriteSHA1(workspace.GetBytes());
      b.WriteUInt32(file);
      b.WriteUInt8(flags);
      b.WriteUInt16(action);
    });
  }
  static Bytes End(std::uint32_t lastAction, std::uint32_t generation) {
    return Cat({U32(lastAction), U32(1000), U32(generation)});
  }
};

TEST_P(LockDownloadTest, AFirstDownloadSendsOtherWorkspacesItemsOfTheStream) {
  AddWSChange(kOtherClient, kOtherWorkspace, "theirs", VDB::kWSChangeCurrent,
              {Item(1, 40, 0x21), Item(2, 41, 0x30)});
  AddWSChange(kOwnClient, kOwnWorkspace, "mine", VDB::kWSChangeCurrent, {Item(1, 42, 0x21)});
  AddWSChange(kOtherClient, kOtherWorkspace, "elsewhere", VDB::kWSChangeCurrent,
              {Item(1, 43, 0x21)}, AddStream(0, 11, "Other"));
  const auto rows = AddActions({{40, 0}, {41, 0}});
  Download(0, 0, 1);
  using Message = std::pair<std::uint16_t, Bytes>;
  EXPECT_EQ(Messages(),
            (std::vector<Message>{{Msg::kLockEntry, Entry(kOtherWorkspace, 40, 0x21, 0)},
                                  {Msg::kLockEntry, Entry(kOtherWorkspace, 41, 0x30, 0)},
                                  {Msg::kLocksEnd, End(rows[1].ID, 1)}}));
}

TEST_P(LockDownloadTest, AReplaySendsOneEntryMoreThanTheMaximumAndTranslatesActions) {
  // Actions 3 and 4 of others are not sent, 6 arrives as 2; of the own workspace 3, 4 and 6
  // become messages 7, 8 and 9.
  const auto seen = AddActions({{39, 0}});
  const auto rows = AddActions({{40, 0}, {41, 3}, {42, 4}, {43, 6}, {44, 1}, {45, 2}, {46, 0}});
  AddActions({{50, 3}, {51, 4}, {52, 6}, {53, 1}}, kOwnWorkspace);
  Download(seen[0].ID, 2, 1);
  using Message = std::pair<std::uint16_t, Bytes>;
  EXPECT_EQ(Messages(),
            (std::vector<Message>{{Msg::kLockEntry, Entry(kOtherWorkspace, 40, 0x21, 0)},
                                  {Msg::kLockEntry, Entry(kOtherWorkspace, 43, 0x21, 2)},
                                  {Msg::kLockEntry, Entry(kOtherWorkspace, 44, 0x21, 1)},
                                  {Msg::kLocksEnd, End(rows[4].ID, 1)}}));
  Download(rows[4].ID, 0, 1);
  EXPECT_EQ(Messages(),
            (std::vector<Message>{{Msg::kLockEntry, Entry(kOtherWorkspace, 45, 0x21, 2)},
                                  {Msg::kLockEntry, Entry(kOtherWorkspace, 46, 0x21, 0)},
                                  {Msg::kOwnItemReleased, U32(50)},
                                  {Msg::kOwnShelvesetDeleted, U32(51)},
                                  {Msg::kOwnChangesetDeleted, U32(52)},
                                  {Msg::kLocksEnd, End(rows[6].ID + 4, 1)}}));
}

TEST_P(LockDownloadTest, AResetKeepsShelvesetsAndMakesOlderClientsReload) {
  // A configuration record without a generation: the first one is 1.
  AddRecords(m_repository->GetConfigTable(), std::vector{VDB::TReposConfigRecord()});
  // The items lie in the stream's tree, where the server's default lists let everyone write:
  // the reset may remove another workspace's current changeset.
  AddTreeFile(1);
  AddWSChange(kOtherClient, kOtherWorkspace, "shelved",
              VDB::kWSChangeShelveset | VDB::kWSChangeCurrent,
              {Item(1, 40, 0x31), Item(2, 41, 0x10)});
  AddWSChange(kOtherClient, kOtherWorkspace, "current", VDB::kWSChangeCurrent, {Item(1, 42, 0x21)});
  AddActions({{40, 0}, {42, 0}, {42, 1}});
  EXPECT_EQ(Status(Req::kResetServerLocks), ChangeItemSyncStatus::kFailed);
  EXPECT_EQ(Changes().size(), 2u);

  SetServerPolicy(15, true);
  EXPECT_EQ(Status(Req::kResetServerLocks), ChangeItemSyncStatus::kDone);
  VDB::TReposConfigRecord config;
  m_repository->GetConfigRecord(config);
  std::uint32_t generation = 0;
  ASSERT_TRUE(
      config.Props.GetUInt32(VDB::ReposConfigProperty::kWorkspaceActionGeneration, generation));
  EXPECT_EQ(generation, 2u);
  const auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].GetFlags(), VDB::kWSChangeShelveset);
  const auto actions = Actions();
  ASSERT_EQ(actions.size(), 2u);
  for (const auto& action : actions) EXPECT_EQ(action.Action, ItemAction::kAdd);
  EXPECT_EQ(actions[0].File, 40u);
  EXPECT_EQ(actions[1].File, 41u);

  Download(actions[0].ID, 0, 1);
  using Message = std::pair<std::uint16_t, Bytes>;
  EXPECT_EQ(Messages(),
            (std::vector<Message>{{Msg::kGenerationChanged, {}},
                                  {Msg::kLockEntry, Entry(kOtherWorkspace, 40, 0x31, 0)},
                                  {Msg::kLockEntry, Entry(kOtherWorkspace, 41, 0x10, 0)},
                                  {Msg::kLocksEnd, End(actions[1].ID, 2)}}));
}

TEST_P(LockDownloadTest, AnotherUsersShelvesetAndReviewsStayWithoutTheAdministrationPolicy) {
  // The other client's identity names another user.
  VDB::TClientIdentityRecord identity;
  identity.Identity = kOtherClient;
  identity.UserName = "bob";
  identity.HostName = "desk";
  AddRecords(m_repository->GetClientIdentityTable(), std::vector{identity});
  // The items lie in the stream's tree, where the server's default lists let everyone write.
  AddTreeFile(1);
  const VDB::TWSChangeRecord shelveset = AddWSChange(kOtherClient, kOtherWorkspace, "shelved",
                                                     VDB::kWSChangeShelveset, {Item(1, 40, 0x10)});
  VDB::TWSChangeRecord review = AddWSChange(kOtherClient, kOtherWorkspace, "review",
                                            VDB::kWSChangeShelveset, {Item(1, 41, 0x10)});
  review.SetReviewState(2);
  UpdateRecord(m_repository->GetWSChangeTable(), review);

  EXPECT_EQ(Status(Req::kRemoveShelvesetOwnership, U32(shelveset.ID)),
            ChangeItemSyncStatus::kFailed);
  EXPECT_TRUE(Reported(VSM::Event::W0362));
  Send(Req::kDeleteFinishedReviews, BodyOf([&](VCM::CBuffer& b) {
         b.WriteUInt32(m_stream);
         b.WriteSHA1(kOtherClient.GetBytes());
         b.WriteSHA1(kOtherWorkspace.GetBytes());
       }));
  EXPECT_TRUE(Reported(VSM::Event::E0358,
                       "The client identity of the request is not that of this session"));
  const auto changes = Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Client, kOtherClient);
  EXPECT_EQ(changes[0].Change, "shelved");
  EXPECT_EQ(changes[1].GetReviewState(), 2u);
  EXPECT_EQ(Items().size(), 2u);
  EXPECT_TRUE(Actions().empty());

  // With the policy both act.
  SetServerPolicy(15, true);
  EXPECT_EQ(Status(Req::kRemoveShelvesetOwnership, U32(shelveset.ID)), ChangeItemSyncStatus::kDone);
  Send(Req::kDeleteFinishedReviews, BodyOf([&](VCM::CBuffer& b) {
         b.WriteUInt32(m_stream);
         b.WriteSHA1(kOtherClient.GetBytes());
         b.WriteSHA1(kOtherWorkspace.GetBytes());
       }));
  const auto after = Changes();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].Client.IsNull());
  EXPECT_TRUE(after[0].Workspace.IsNull());
}

TEST_P(LockDownloadTest, NoticesTellOfFinishedReviewsChangedFilesAndTheNewestChange) {
  SetServerPolicy(9, true);
  VDB::TChangeRecord change;
  change.StreamID = m_stream;
  change.RefNo = 7;
  change.ChangeID = "c7";
  change = AddRecords(m_repository->GetChangeTable(), std::vector{change})[0];
  VDB::TChangeItemRecord edit;
  edit.ChangeID = change.ID;
  edit.Item = 1;
  edit.Type = 1;
  edit.FileID = 40;
  AddRecords(m_repository->GetChangeItemTable(), std::vector{edit});
  for (const std::uint32_t state : {3u, 2u, 4u}) {
    VDB::TWSChangeRecord review = AddWSChange(kOwnClient, kOwnWorkspace,
                                              "r" + std::to_string(state), VDB::kWSChangeShelveset);
    review.Description = "Review " + std::to_string(state) + "\nmore";
    review.SetReviewState(state);
    UpdateRecord(m_repository->GetWSChangeTable(), review);
  }
  auto text = [](const std::string& value) {
    return BodyOf([&](VCM::CBuffer& b) { b.WriteString(value); });
  };
  Send(Req::kWorkspaceNotices, Cat({U32(m_stream), U32(0), BodyOf([](VCM::CBuffer& b) {
                                      b.WriteSHA1(kOwnClient.GetBytes());
                                      b.WriteSHA1(kOwnWorkspace.GetBytes());
                                    })}));
  using Message = std::pair<std::uint16_t, Bytes>;
  EXPECT_EQ(Messages(),
            (std::vector<Message>{{Msg::kReviewSubmitted, Cat({text("Review 2"), text("r2")})},
                                  {Msg::kReviewRejected, Cat({text("Review 3"), text("r3")})},
                                  {Msg::kChangedFiles, Cat({U32(7), U32(1), U32(40)})},
                                  {Msg::kNoticesEnd, U32(7)}}));

  // Another client's reviews are not this session's to hear of; the changed files are.
  VDB::TWSChangeRecord theirs =
      AddWSChange(kOtherClient, kOtherWorkspace, "theirs", VDB::kWSChangeShelveset);
  theirs.SetReviewState(2);
  UpdateRecord(m_repository->GetWSChangeTable(), theirs);
  Send(Req::kWorkspaceNotices, Cat({U32(m_stream), U32(0), BodyOf([](VCM::CBuffer& b) {
                                      b.WriteSHA1(kOtherClient.GetBytes());
                                      b.WriteSHA1(kOtherWorkspace.GetBytes());
                                    })}));
  EXPECT_EQ(Messages(), (std::vector<Message>{{Msg::kChangedFiles, Cat({U32(7), U32(1), U32(40)})},
                                              {Msg::kNoticesEnd, U32(7)}}));
  EXPECT_TRUE(Reported(VSM::Event::E0358,
                       "The client identity of the request is not that of this session"));

  // A stream without changes is told the newest change number below it: numbers grow across
  // the repository, so the next request still finds every later change of the stream.
  const std::uint32_t empty = AddStream(0, 12, "Empty");
  Send(Req::kWorkspaceNotices, Cat({U32(empty), U32(0), Bytes(40, 0)}));
  EXPECT_EQ(Messages(), (std::vector<Message>{{Msg::kNoticesEnd, U32(7)}}));
}

// ---- beside an open sync -------------------------------------------------------------------

class BesideOpenSyncTest : public BackEndSyncTest {};

// A sync holds no transaction between its client's requests, not even with exclusive use: a
// maintenance request of the same connection commits in a transaction of its own at once, and
// the finalise then commits the sync (taking exclusive use for that transaction alone).
TEST_P(BesideOpenSyncTest, AMaintenanceRequestBesideTheOpenSyncIsServedAtOnce) {
  // The user may detach any shelveset; its items lie in the stream's tree, where the server's
  // default lists let everyone write.
  SetServerPolicy(15, true);
  AddTreeFile(1);
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive);
    const auto shelveset =
        AddWSChange(kOwnClient, kOwnWorkspace, exclusive ? "shelf-x" : "shelf",
                    VDB::kWSChangeShelveset, {Item(1, 40, VDB::kItemShelved)});
    ASSERT_EQ(Status(Req::kBeginSyncShortWait, BeginBody(kOwnClient, kOwnWorkspace, exclusive)),
              ChangeItemSyncStatus::kDone);
    EXPECT_FALSE(m_repository->GetDatabase()->IsBackupActive());
    ChangeAction("cs", 0);
    m_recorder->Calls.clear();
    EXPECT_EQ(Status(Req::kRemoveShelvesetOwnership, U32(shelveset.ID)),
              ChangeItemSyncStatus::kDone);
    EXPECT_TRUE(ReportedEvents().empty());
    EXPECT_EQ(Status(Req::kFinaliseSync), ChangeItemSyncStatus::kDone);
    EXPECT_FALSE(m_sync->HasTransaction());
    EXPECT_FALSE(m_repository->GetDatabase()->IsBackupActive());
    for (const VDB::TWSChangeRecord& change : Changes()) {
      if (change.ID == shelveset.ID) {
        EXPECT_TRUE(change.Client.IsNull());  // detached
      }
      if (change.Change == "cs") {
        EXPECT_EQ(change.Client, kOwnClient);
      }
    }
  }
}

// Shelving inside a sync: the shelveset update may name a change the sync's own reports make.
// Those reports and the update are stored together, and the answer names the stored change;
// the finalise stores what came after.
TEST_P(BesideOpenSyncTest, AShelvesetUpdateInsideASyncStoresTheReportsBeforeIt) {
  const std::uint32_t fileId = AddTreeFile(1);
  ASSERT_EQ(Begin(), ChangeItemSyncStatus::kDone);
  ChangeAction("cs", 0);
  ItemAction(0, fileId, 0);
  EXPECT_TRUE(Messages().empty());
  // Checked as they came, stored by nothing yet.
  EXPECT_TRUE(Changes().empty());
  EXPECT_TRUE(Items().empty());

  Send(Req::kUpdateShelveset, BodyOf([](VCM::CBuffer& b) {
         b.WriteString("cs");
         b.WriteUInt8(0);
       }));
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  using Message = std::pair<std::uint16_t, Bytes>;
  EXPECT_EQ(Messages(),
            (std::vector<Message>{{Req::kUpdateShelveset | 0x8000, Cat({{0}, U32(changes[0].ID)})}}));
  EXPECT_EQ(changes[0].GetFlags(), VDB::kWSChangeShelveset | VDB::kWSChangeCurrent);
  EXPECT_EQ(Items().size(), 1u);

  ChangeAction("later", 0);
  EXPECT_EQ(Changes().size(), 1u);
  EXPECT_EQ(Status(Req::kFinaliseSync), ChangeItemSyncStatus::kDone);
  changes = Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].Change, "later");
}

// Whether a change or an item is there may rest on the sync's own earlier reports: an unknown
// action on a change the sync made itself is refused when the reports are applied, with its
// notice before the finalise's answer, and nothing of the sync is stored.
TEST_P(BesideOpenSyncTest, AnUnknownActionOnAChangeTheSyncMadeIsRefusedAtTheFinalise) {
  ASSERT_EQ(Begin(), ChangeItemSyncStatus::kDone);
  ChangeAction("cs", 0);
  ChangeAction("cs", 9);
  EXPECT_TRUE(Messages().empty());
  Send(Req::kFinaliseSync);
  using Message = std::pair<std::uint16_t, Bytes>;
  EXPECT_EQ(Messages(),
            (std::vector<Message>{{Msg::kChangeRefused, BodyOf([](VCM::CBuffer& b) {
                                     b.WriteString("cs");
                                   })},
                                  {Req::kFinaliseSync | 0x8000, {1}}}));
  EXPECT_TRUE(Changes().empty());
}

INSTANTIATE_TEST_SUITE_P(BackEnds, BesideOpenSyncTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& backEnd) {
                           return backEnd.param ? "Native" : "SQLite";
                         });

INSTANTIATE_TEST_SUITE_P(BackEnds, LockDownloadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& backEnd) {
                           return backEnd.param ? "Native" : "SQLite";
                         });

}  // namespace
}  // namespace KORVAN::VSO::Test
