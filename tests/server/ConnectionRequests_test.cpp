// The connection-level requests of a logged-on client: opening a repository view, creating and
// deleting repositories, backups, global permissions, custom actions, the new-database marker,
// plug-in tasks and database statistics. The client talks over a registered connection whose
// output a recording sink collects.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/ConnectionTestSupport.h"
#include "server/EventRows.h"
#include "server/IKVNPluginProvider.h"
#include "vdb/CDatabase.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamTables.h"

// An allocation of more than 1 GiB is a fault in these tests (a count taken from a request
// unchecked): the sanitizer aborts on it rather than reserving it from overcommitted memory.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }

namespace KORVAN::VSM::Test {
namespace {

using KORVAN::Test::TFrame;

std::vector<std::uint16_t> MessagesOf(const std::vector<TFrame>& frames) {
  std::vector<std::uint16_t> messages;
  for (const TFrame& frame : frames) messages.push_back(frame.Message);
  return messages;
}

class ConnectionRequestsTest : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    m_application->SetEventEcho(false);
    m_application->SetConnectionTargetFactory(
        [this](CConnection& connection, ObjectKind kind) -> std::unique_ptr<CMsgTarget> {
          if (kind == ObjectKind::kReposView)
            m_opened.push_back(connection.GetRepositoryBeingOpened());
          return std::make_unique<CTestTarget>(&connection, kind);
        });
    InstallRepositoryFactory(*m_application);
    ASSERT_TRUE(m_application->OnStart());
    AddLogonUser(*m_application, "bob", "s3cret", false);
    m_client = std::make_unique<TClient>(*m_application);
    m_client->LogOn("bob", "s3cret");
    m_events.clear();
  }
  void TearDown() override {
    m_client.reset();
    EXPECT_TRUE(m_application->OnStop());
  }

  // The policies on for everyone at server level, every other one at its default.
  void Grant(std::initializer_list<std::uint16_t> policies) {
    std::vector<std::pair<std::uint16_t, bool>> flags;
    for (const std::uint16_t policy : policies) flags.emplace_back(policy, true);
    SetOnlyPolicySet(*m_application, flags);
  }
  std::vector<TFrame> Ask(std::uint16_t message, const RequestBytes& body = {},
                          std::uint32_t tag = 0) {
    return m_client->Ask(message, body, tag);
  }
  // The body of the reply to the message, which must be the last frame.
  static RequestBytes ReplyOf(const std::vector<TFrame>& frames, std::uint16_t message) {
    EXPECT_FALSE(frames.empty()) << message;
    if (frames.empty()) return {};
    EXPECT_EQ(frames.back().Message, message | 0x8000);
    return frames.back().Body();
  }
  RequestBytes Status(std::uint16_t message, const RequestBytes& body = {}) {
    return ReplyOf(Ask(message, body), message);
  }
  // Creates a repository through message 5 (policy 6 must be on); its id.
  std::uint32_t CreateRepository(const std::string& name) {
    EXPECT_EQ(Status(5, CreationBody(name)), RequestBytes{0}) << name;
    IRepository* repository = m_application->FindRepositoryByName(name);
    return repository != nullptr ? repository->GetId() : 0;
  }
  void AddCustomAction(const std::string& name) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator actions(m_application->GetCustomActionTable(), 0, &transaction);
    VDB::TCustomActionRecord action;
    action.Name = name;
    actions.Add(action);
    actions.Close();
    transaction.Commit();
    m_actionId = action.ID;
  }

  std::vector<IRepository*> m_opened;
  std::unique_ptr<TClient> m_client;
  std::uint32_t m_actionId = 0;
};

TEST_F(ConnectionRequestsTest, WithoutTheirPolicyRequestsAreRefused) {
  struct Case {
    std::uint16_t Message;
    RequestBytes Body;
    const char* Code;  // nullptr: no event
    const char* Text;
  };
  const Case cases[] = {
      {5, CreationBody("alpha"), "W0030",
       "Failed to create repository 'alpha'.  User 'bob' does not have the Repository Admin "
       "policy enabled."},
      {6, IdAndName(1, "alpha"), "W0231",
       "Failed to delete repository 'alpha'.  User 'bob' does not have the Repository Admin "
       "policy enabled."},
      {14,
       {},
       "W0168",
       "Failed to begin backup.  The user does not have the Backup Admin policy enabled."},
      {15,
       {},
       "W0171",
       "Failed to end backup.  The user does not have the Backup Admin policy enabled."},
      {41,
       {},
       "E0449",
       "Failed to output database statistics.  The user does not have the Backup Admin policy "
       "enabled."},
      {42,
       {},
       "E0451",
       "Failed to clear database statistics.  The user does not have the Backup Admin policy "
       "enabled."},
      {32,
       {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       "W0330",
       "Failed to perform custom action. The user does not have the Custom Action Admin policy "
       "enabled."},
      // The server-wide lists need policy 6 as well as the change right the default list
      // gives everyone: a user without it cannot make them his own.
      {33,
       {0, 0, 0, 1, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF},
       "W0146",
       "Failed to update permissions for repository ''. User 'bob@ws1' does not have sufficient "
       "permissions."},
      {34,
       {0, 0, 0, 1, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF},
       "W0240",
       "Failed to update stream permissions for repository ''. User 'bob@ws1' does not have "
       "sufficient permissions."},
      // The plug-in list and task state need policy 51, whatever the plug-in list would be.
      {39, {}, nullptr, ""},
      {40, {0, 0, 0, 1, 0, 2}, nullptr, ""},
  };
  SetOnlyPolicySet(*m_application, {{6, false}, {17, false}, {36, false}, {51, false}});
  IKVNPluginProvider& host = *m_application;
  ASSERT_EQ(host.RegisterTask("indexer", "indexer", ""), 1);
  for (const Case& c : cases) {
    m_events.clear();
    EXPECT_EQ(Status(c.Message, c.Body), RequestBytes{4}) << c.Message;
    if (c.Code == nullptr) {
      EXPECT_TRUE(m_events.empty()) << c.Message;
    } else {
      EXPECT_EQ(Codes(), std::vector<std::string>{c.Code}) << c.Message;
      EXPECT_EQ(TextOf(c.Code), c.Text) << c.Message;
    }
  }
  EXPECT_TRUE(m_application->GetRepositoryNames().IsEmpty());
  EXPECT_TRUE(ReadAll<VDB::TFolderPermissionsRecord>(m_application->GetFolderPermissionsTable())
                  .empty());
  EXPECT_EQ(host.GetTaskState(1), 1u);
  EXPECT_FALSE(m_client->Connection->IsCloseRequested());
}

// Every message of the connection, from a logged-on client, with short bodies of zero fields
// up to a count of 2^32-1 at each place in turn: each is served or fails as a request does
// (event 658), never for want of memory; nothing escapes the connection.
TEST_F(ConnectionRequestsTest, ShortBodiesWithHugeCountsFailAsRequests) {
  const VDB::TUserRecord bob = m_client->Connection->GetUserContext().GetRecord();
  for (std::uint16_t message = 0; message <= 42; ++message) {
    for (std::size_t zeros = 0; zeros <= 10; ++zeros) {
      SCOPED_TRACE(::testing::Message() << "message " << message << " after " << zeros << " zeros");
      CConnection connection(*m_application, nullptr, std::nullopt, "Fast Import");
      connection.GetUserContext().GetRecord() = bob;
      m_events.clear();
      RequestBytes body(zeros, 0);
      body.insert(body.end(), {0xFF, 0xFF, 0xFF, 0xFF});
      const RequestBytes frame = KORVAN::Test::MakeFrame(0, 0, message, body);
      connection.ReceiveBytes(frame.data(), static_cast<std::uint32_t>(frame.size()));
      EXPECT_NO_THROW(connection.ProcessInput());
      for (const TReportedEvent& event : m_events)
        EXPECT_EQ(event.Text.find("Not enough memory"), std::string::npos) << event.Text;
    }
  }
}

TEST_F(ConnectionRequestsTest, RepositoriesAreCreatedDeletedAndOpenedByNameAndId) {
  Grant({6});
  auto frames = Ask(5, CreationBody("alpha"));
  // A fresh repository list before the reply.
  EXPECT_EQ(MessagesOf(frames), (std::vector<std::uint16_t>{11, 0x8005}));
  EXPECT_EQ(frames.back().Body(), RequestBytes{0});
  VCM::CBuffer list = frames[0].AsBuffer();
  ASSERT_EQ(list.ReadUInt16(), 1);
  const std::uint32_t alphaId = list.ReadUInt32();
  EXPECT_EQ(list.ReadString(), "alpha");
  IRepository* alpha = m_application->FindRepositoryByName("alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->GetId(), alphaId);

  // Message 4: the view is made only for a name and id that match, under the request's tag.
  struct Case {
    std::uint32_t Id;
    const char* Name;
    bool Opens;
  };
  const Case cases[] = {
      {alphaId + 1, "alpha", false}, {alphaId, "beta", false}, {alphaId, "alpha", true}};
  for (const Case& c : cases) {
    m_opened.clear();
    frames = Ask(4, IdAndName(c.Id, c.Name), 0x0A0B0C0D);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().Message, 0x8004);
    EXPECT_EQ(frames.back().Tag, 0x0A0B0C0Du);
    VCM::CBuffer reply = frames.back().AsBuffer();
    if (!c.Opens) {
      EXPECT_EQ(frames.size(), 1u) << c.Id << c.Name;
      EXPECT_EQ(reply.ReadUInt8(), 1) << c.Id << c.Name;
      EXPECT_TRUE(m_opened.empty());
      continue;
    }
    ASSERT_EQ(reply.ReadUInt8(), 0);
    const std::uint16_t viewId = reply.ReadUInt16();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Message, 6);  // the view announces itself: {id, kind 1}
    EXPECT_EQ(frames[0].Body(), (RequestBytes{static_cast<std::uint8_t>(viewId >> 8),
                                              static_cast<std::uint8_t>(viewId), 1}));
    EXPECT_EQ(m_opened, std::vector<IRepository*>{alpha});
    EXPECT_EQ(m_client->Connection->GetRepositoryBeingOpened(), nullptr);
  }

  frames = Ask(6, IdAndName(alphaId, "alpha"));
  EXPECT_EQ(MessagesOf(frames), (std::vector<std::uint16_t>{11, 0x8006}));
  EXPECT_EQ(frames.back().Body(), RequestBytes{0});
  EXPECT_EQ(frames[0].Body(), (RequestBytes{0, 0}));
  EXPECT_EQ(m_application->FindRepositoryByName("alpha"), nullptr);

  // Deleting it again fails, reported once with the reason.
  m_events.clear();
  EXPECT_EQ(Status(6, IdAndName(alphaId, "alpha")), RequestBytes{1});
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0173"});
  EXPECT_EQ(TextOf("E0173"),
            "Failed to delete repository 'alpha'.  The repository does not exist!");
}

// A creation refused for a reason is reported once, with that reason: not also as "an
// unexpected server error" (W0032).
TEST_F(ConnectionRequestsTest, ARefusedCreationIsReportedOnceWithItsReason) {
  Grant({6});
  CreateRepository("alpha");
  struct Case {
    const char* Name;
    const char* Stream;
    const char* Code;
    const char* Text;
  };
  const Case cases[] = {
      {"ALPHA", "main", "W0501",
       "Unable to add repository with name 'ALPHA' - too similar to 'alpha'."},
      {"alpha", "main", "W0501",
       "Unable to add repository with name 'alpha' - too similar to 'alpha'."},
      {"a/b", "main", "E0353",
       "Failed to create repository 'a/b'. This is not a valid repository name."},
      {"beta", "a/b", "W0378",
       "Failed to create repository 'beta'. The name 'a/b' is an invalid stream name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    m_events.clear();
    EXPECT_EQ(Status(5, CreationBody(c.Name, c.Stream)), RequestBytes{1});
    EXPECT_EQ(Codes(), std::vector<std::string>{c.Code});
    EXPECT_EQ(TextOf(c.Code), c.Text);
  }
}

TEST_F(ConnectionRequestsTest, BackupLocksEveryDatabaseAndItsUserGetsNoLists) {
  Grant({6, 17});
  CreateRepository("alpha");
  CreateRepository("beta");
  VDB::CDatabase* databases[] = {m_application->GetDatabase(),
                                 m_application->FindRepositoryByName("alpha")->GetDatabase(),
                                 m_application->FindRepositoryByName("beta")->GetDatabase()};
  // Another user's logon gets its lists and the global permissions.
  AddLogonUser(*m_application, "carol", "pw", false);
  TClient other(*m_application);
  EXPECT_EQ(MessagesOf(other.LogOn("carol", "pw")),
            (std::vector<std::uint16_t>{2, 6, 8, 6, 9, 11, 10, 20, 21}));

  m_events.clear();
  EXPECT_EQ(Status(14), RequestBytes{0});
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0031"});
  for (VDB::CDatabase* database : databases) EXPECT_TRUE(database->IsBackupActive());
  EXPECT_EQ(m_application->GetBackupUser().UserName, "bob");

  // The backup user logging on again gets its policies only.
  TClient backup(*m_application);
  EXPECT_EQ(MessagesOf(backup.LogOn("bob", "s3cret")), (std::vector<std::uint16_t>{2, 10}));

  m_events.clear();
  EXPECT_EQ(Status(15), RequestBytes{0});
  EXPECT_EQ(Codes(), std::vector<std::string>{"I0032"});
  for (VDB::CDatabase* database : databases) EXPECT_FALSE(database->IsBackupActive());
  EXPECT_EQ(m_application->GetBackupUser().ID, 0u);
}

// A database that cannot be locked fails the backup, and exactly the databases the request
// locked are unlocked again: none stays locked for good.
TEST_F(ConnectionRequestsTest, FailedBackupUnlocksWhatItLocked) {
  Grant({6, 17});
  CreateRepository("alpha");
  CreateRepository("beta");
  VDB::CDatabase* alpha = m_application->FindRepositoryByName("alpha")->GetDatabase();
  VDB::CDatabase* beta = m_application->FindRepositoryByName("beta")->GetDatabase();
  ASSERT_TRUE(beta->BeginBackup());  // somebody else holds it

  m_events.clear();
  EXPECT_EQ(Status(14), RequestBytes{1});
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0170"});
  EXPECT_EQ(TextOf("W0170"), "Failed to begin backup on database '" +
                                 m_application->GetDatabase()->GetPath() + "'.");
  EXPECT_FALSE(alpha->IsBackupActive());
  EXPECT_TRUE(beta->IsBackupActive());
  EXPECT_FALSE(m_application->GetDatabase()->IsBackupActive());
  EXPECT_EQ(m_application->GetBackupUser().ID, 0u);
  EXPECT_TRUE(beta->EndBackup());
}

TEST_F(ConnectionRequestsTest, GlobalPermissionsNeedTheRightToChangeThem) {
  struct Case {
    std::uint16_t Message;
    std::uint32_t Folder;
    const char* Code;
    const char* Text;
  };
  const Case cases[] = {
      {33, 0, "W0146",
       "Failed to update permissions for repository ''. User 'bob@ws1' does not have sufficient "
       "permissions."},
      {34, 0xFFFFFFFF, "W0240",
       "Failed to update stream permissions for repository ''. User 'bob@ws1' does not have "
       "sufficient permissions."},
  };
  const std::uint32_t bobId = m_client->Connection->GetUserContext().GetRecord().ID;
  std::uint32_t adminId = 0;
  for (const auto& user : ReadAll<VDB::TUserRecord>(m_application->GetUserTable()))
    if (user.UserName == "admin") adminId = user.ID;
  for (const Case& c : cases) {
    // Without a stored list everyone may (bob holds the default policy set's administration
    // policies): the pairs are stored in request order. They leave bob without the change
    // right, so his next request is refused and changes nothing; the administrator keeps it.
    RequestBytes body = U32Bytes(3);
    for (const std::uint32_t value : {bobId, 0x1DFu, 0u, 0x2u, adminId, 0xFFFFFFFFu})
      AppendBytes(body, U32Bytes(value));
    EXPECT_EQ(Status(c.Message, body), RequestBytes{0}) << c.Message;
    const auto stored = [&] {
      for (const auto& record :
           ReadAll<VDB::TFolderPermissionsRecord>(m_application->GetFolderPermissionsTable()))
        if (record.StreamID == 0 && record.FolderID == c.Folder) return record;
      return VDB::TFolderPermissionsRecord();
    };
    const VDB::TFolderPermissionsRecord record = stored();
    const std::vector<std::uint32_t> users(record.AccessUsers.begin(), record.AccessUsers.end());
    const std::vector<std::uint32_t> rights(record.AccessPermissions.begin(),
                                            record.AccessPermissions.end());
    EXPECT_EQ(users, (std::vector<std::uint32_t>{bobId, 0, adminId}));
    EXPECT_EQ(rights, (std::vector<std::uint32_t>{0x1DF, 0x2, 0xFFFFFFFF}));

    m_events.clear();
    EXPECT_EQ(Status(c.Message, U32Bytes(0)), RequestBytes{4}) << c.Message;
    EXPECT_EQ(Codes(), std::vector<std::string>{c.Code});
    EXPECT_EQ(TextOf(c.Code), c.Text);
    EXPECT_EQ(stored().AccessUsers.GetCount(), 3);
  }
}

TEST_F(ConnectionRequestsTest, CustomActionCompletesAtOnceWithoutSomebodyToAnswerIt) {
  Grant({36});
  AddCustomAction("Deploy");
  RequestBytes body = U32Bytes(m_actionId);
  AppendBytes(body, U32Bytes(0));
  AppendBytes(body, U32Bytes(0));
  // Without listeners; with a listener but no plug-in worker to tell it.
  for (const bool listening : {false, true}) {
    if (listening) Ask(30, {1});
    const auto frames = Ask(32, body);
    ASSERT_EQ(MessagesOf(frames), (std::vector<std::uint16_t>{22, 0x8020})) << listening;
    VCM::CBuffer result = frames[0].AsBuffer();
    EXPECT_EQ(result.ReadString(), "");
    EXPECT_EQ(result.ReadString(), "Deploy");
    EXPECT_EQ(result.ReadUInt8(), 0);
    EXPECT_EQ(result.ReadUInt8(), 0);
    EXPECT_EQ(frames[1].Body(), RequestBytes{0});
    EXPECT_EQ(m_application->GetPendingCustomActionCount(), 0);
  }

  // With a worker the request is offered to it and waits for the listener's answer; it names
  // the repository, the stream's path and the change.
  Grant({6, 36});
  const std::uint32_t alphaId = CreateRepository("alpha");
  auto* alpha = dynamic_cast<CRepository*>(m_application->FindRepositoryByName("alpha"));
  ASSERT_NE(alpha, nullptr);
  std::uint32_t mainId = 0;
  for (const auto& stream : ReadAll<VDB::TStreamRecord>(alpha->GetStreamTable()))
    if (stream.Name == "main") mainId = stream.ID;
  {
    VDB::CTransaction transaction(*alpha->GetDatabase(), 60000);
    VDB::CIterator changes(alpha->GetChangeTable(), 0, &transaction);
    VDB::TChangeRecord change;
    change.ChangeID = "alpha/7";
    change.RefNo = 7;
    change.StreamID = mainId;
    changes.Add(change);
    changes.Close();
    transaction.Commit();
  }
  body = U32Bytes(m_actionId);
  AppendBytes(body, U32Bytes(alphaId));
  AppendBytes(body, U32Bytes(mainId));
  AppendBytes(body, U32Bytes(7));
  CApplication::TPluginWorker worker;
  m_application->SetPluginWorker(&worker);
  const auto offered = Ask(32, body);
  m_application->SetPluginWorker(nullptr);
  EXPECT_EQ(MessagesOf(offered), std::vector<std::uint16_t>{0x8020});
  ASSERT_EQ(worker.Notifications.GetCount(), 1);
  const VCM::CPropertyList& request = worker.Notifications[0];
  std::uint16_t kind = 0;
  std::uint16_t key = 0;
  std::string name;
  std::string user;
  EXPECT_TRUE(request.GetUInt16(0, kind));
  EXPECT_EQ(kind, 13);
  EXPECT_TRUE(request.GetString(13, name));
  EXPECT_EQ(name, "Deploy");
  EXPECT_TRUE(request.GetString(3, user));
  EXPECT_EQ(user, "bob");
  std::string repository;
  std::string path;
  std::string changeId;
  EXPECT_TRUE(request.GetString(1, repository));
  EXPECT_TRUE(request.GetString(2, path));
  EXPECT_TRUE(request.GetString(7, changeId));
  EXPECT_EQ(repository, "alpha");
  EXPECT_EQ(path, "Development/main");
  EXPECT_EQ(changeId, "alpha/7");
  ASSERT_TRUE(request.GetUInt16(14, key));
  EXPECT_EQ(m_application->GetPendingCustomActionAnswers(key), std::optional<std::uint16_t>(1));
  // A missing action answers 0 and does nothing more.
  EXPECT_EQ(Status(32, RequestBytes(12, 0xEE)), RequestBytes{0});
  EXPECT_EQ(m_application->GetPendingCustomActionCount(), 1);
}

TEST_F(ConnectionRequestsTest, NewDatabaseMarkerAnswersFalseOnce) {
  EXPECT_EQ(Status(38), RequestBytes{0});
  EXPECT_EQ(Status(38), RequestBytes{1});
  EXPECT_EQ(Status(38), RequestBytes{1});
}

TEST_F(ConnectionRequestsTest, StatisticsArriveAsMessages27AndPluginStatesAreSet) {
  Grant({17, 51});
  auto frames = Ask(41);
  ASSERT_GE(frames.size(), 2u);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].Message, 27);
  EXPECT_EQ(ReplyOf(frames, 41), RequestBytes{0});
  EXPECT_EQ(Status(42), RequestBytes{0});

  IKVNPluginProvider& host = *m_application;
  ASSERT_EQ(host.RegisterTask("indexer", "indexer", ""), 1);
  host.SetTaskValue(1, 9);
  EXPECT_EQ(Status(40, {0, 0, 0, 1, 0, 2}), RequestBytes{0});
  EXPECT_EQ(host.GetTaskState(1), 2u);
  EXPECT_EQ(host.GetTaskValue(1), 9u);
  EXPECT_TRUE(m_events.empty());
}

TEST_F(ConnectionRequestsTest, IssueSchemaTargetsAreMadeOnFirstUseAndShared) {
  CConnection& connection = *m_client->Connection;
  CMsgTarget* types = connection.GetIssueTypeEnum();
  ASSERT_NE(types, nullptr);
  EXPECT_EQ(connection.GetIssueTypeEnum(), types);
  EXPECT_EQ(connection.GetSlotTarget(CConnection::Slot::kIssueTypes), types);
  // Message 22 answers the same target.
  const RequestBytes reply = Status(22);
  EXPECT_EQ(reply, (RequestBytes{0, static_cast<std::uint8_t>(types->GetTargetId() >> 8),
                                 static_cast<std::uint8_t>(types->GetTargetId())}));
  const std::pair<CMsgTarget* (CConnection::*)(), CConnection::Slot> accessors[] = {
      {&CConnection::GetIssueTemplateEnum, CConnection::Slot::kIssueTemplates},
      {&CConnection::GetIssueStateEnum, CConnection::Slot::kIssueStates},
      {&CConnection::GetIssueActionEnum, CConnection::Slot::kIssueActions},
      {&CConnection::GetIssueFieldEnum, CConnection::Slot::kIssueFields},
      {&CConnection::GetIssueFormEnum, CConnection::Slot::kIssueForms},
      {&CConnection::GetIssueFormCtrlEnum, CConnection::Slot::kIssueFormCtrls},
  };
  for (const auto& [accessor, slot] : accessors) {
    CMsgTarget* target = (connection.*accessor)();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(connection.GetSlotTarget(slot), target);
    EXPECT_EQ((connection.*accessor)(), target);
  }
}

}  // namespace
}  // namespace KORVAN::VSM::Test
