// The repository's trigger script on the real scripting bridge: loading and replacing it, the
// submit and review entry points with their plug-in notifications, the script-callable checks
// and the issue lookups; and the review worker that submits accepted reviews and runs the
// review triggers. SQLite repositories; the worker also on native ones.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "BackEndRepositoryTest.h"
#include "repository/CReviewWorkerThread.h"
#include "repository/IReviewSubmitter.h"
#include "repository/RepositoryTestSupport.h"
#include "server/CConnection.h"
#include "server/PolicyTable.h"
#include "vcm/PythonBridge.h"

#ifndef KORVAN_PYTHON_BRIDGE
#define KORVAN_PYTHON_BRIDGE ""
#endif

// The interpreter keeps memory until the process ends; leak checking leaves out what libpython
// itself allocated.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

namespace KORVAN::VSM::Test {
namespace {

class TriggersTest : public RepositoryTest {
 protected:
  void SetUp() override {
    if (std::string(KORVAN_PYTHON_BRIDGE).empty()) GTEST_SKIP() << "built without Python";
    VCM::ReleasePythonInstance();
    VCM::SetPythonEnabled(true);
    VCM::SetPythonLibraryNames({KORVAN_PYTHON_BRIDGE});
    RepositoryTest::SetUp();
    m_application->SetPluginWorker(&m_notices);
    m_repository = MakeNew("alpha");
    m_calls = m_temp.Path() / "calls.txt";
  }
  void TearDown() override {
    if (std::string(KORVAN_PYTHON_BRIDGE).empty()) return;
    m_repository.reset();
    m_application->SetPluginWorker(nullptr);
    RepositoryTest::TearDown();
    m_application.reset();
    VCM::ReleasePythonInstance();
    VCM::SetPythonLibraryNames({VCM::kPythonBridgeLibrary});
  }

  // A script line that appends its arguments, joined by "|", as one line of the calls file.
  std::string Record(const std::string& function, const std::string& arguments) const {
    return "def " + function + "(" + arguments + "):\n    open(r'" + m_calls.string() +
           "', 'a').write('|'.join([" + arguments + "]) + '\\n')\n";
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::ifstream in(m_calls);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void Load(const std::string& source) {
    std::string error;
    ASSERT_TRUE(m_repository->LoadScript(source, error)) << error;
  }
  std::uint32_t AddUser(const std::string& name, const std::string& email, bool group = false,
                        const std::vector<std::uint32_t>& members = {}) {
    std::vector<VDB::TUserRecord> users(1);
    users[0].UserName = name;
    users[0].EMailAddress = email;
    users[0].nAccess = group ? 1 : 0;
    for (std::uint32_t member : members) users[0].UserGroupMap.Add(member);
    AddRecords(m_application->GetUserTable(), users);
    return users[0].ID;
  }
  // Kinds and property 3 (the user name) of the queued notifications.
  std::vector<std::pair<std::uint16_t, std::string>> Notices() {
    std::vector<std::pair<std::uint16_t, std::string>> notices;
    for (std::int32_t i = 0; i < m_notices.Notifications.GetCount(); ++i) {
      std::uint16_t kind = 0;
      std::string user;
      m_notices.Notifications[i].GetUInt16(0, kind);
      m_notices.Notifications[i].GetString(3, user);
      notices.emplace_back(kind, user);
    }
    return notices;
  }

  CApplication::TPluginWorker m_notices;
  std::unique_ptr<CRepository> m_repository;
  std::filesystem::path m_calls;
};

TEST_F(TriggersTest, LoadingNotesTheDefinedFunctionsOnly) {
  Load("def OnPreSubmitChange(s, c, u, h, d):\n    return ''\nOnEveryHour = 3\n");
  for (std::size_t i = 0; i < CRepository::kTriggerCount; ++i) {
    EXPECT_EQ(m_repository->DefinesTrigger(static_cast<CRepository::ETrigger>(i)), i == 0)
        << CRepository::TriggerNames()[i];
  }
}

TEST_F(TriggersTest, PreSubmitAnswerDecidesAndIsTheReasonAsItStands) {
  Load(
      "def OnPreSubmitChange(stream, change, user, host, description):\n"
      "    return description\n");
  struct TCase {
    std::string Answer;
    bool Passes;
    std::string Reason;
  };
  const TCase cases[] = {{"nope", false, "nope"},
                         {"", true, ""},
                         {"Failed", false, "Python script 'OnPreSubmitChange' failed"}};
  for (const TCase& c : cases) {
    std::string reason = "stale";
    EXPECT_EQ(m_repository->RunPreSubmitTrigger("main", "c1", "bob", "ws1", c.Answer, reason),
              c.Passes)
        << c.Answer;
    EXPECT_EQ(reason, c.Reason);
  }
  // The pre-submit point queues nothing.
  EXPECT_TRUE(Notices().empty());
}

TEST_F(TriggersTest, SubmitUserIsTheEMailAddressWhenTheRecordHasOne) {
  AddUser("bob", "bob@example.org");
  AddUser("eve", "");
  Load(Record("OnPostSubmitChange", "stream, change, user, host, description"));
  for (const char* user : {"bob", "eve", "nobody"})
    m_repository->RunPostSubmitTrigger("main", "c9", user, "ws1", "text");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"main|c9|bob@example.org|ws1|text",
                                               "main|c9|eve|ws1|text", "main|c9|nobody|ws1|text"}));
  ASSERT_EQ(Notices().size(), 3u);
  std::string stream;
  std::string change;
  std::string name;
  m_notices.Notifications[0].GetString(2, stream);
  m_notices.Notifications[0].GetString(7, change);
  m_notices.Notifications[0].GetString(1, name);
  EXPECT_EQ(Notices()[0].first, 6);
  EXPECT_EQ(stream, "main");
  EXPECT_EQ(change, "c9");
  EXPECT_EQ(name, "alpha");
  // A post-submit notification does not wake the plug-in worker.
  EXPECT_EQ(m_notices.Pending, 0);
}

TEST_F(TriggersTest, ASourceThatDoesNotLoadLeavesThePreviousScriptWorking) {
  Load("def OnPreSubmitChange(s, c, u, h, d):\n    return 'closed'\n");
  std::string error;
  EXPECT_FALSE(m_repository->LoadScript("def OnPreSubmitChange(:\n", error));
  EXPECT_NE(error.find("Python script '"), std::string::npos) << error;
  std::string reason;
  EXPECT_FALSE(m_repository->RunPreSubmitTrigger("main", "c1", "bob", "ws1", "d", reason));
  EXPECT_EQ(reason, "closed");
  EXPECT_TRUE(m_repository->DefinesTrigger(CRepository::kOnPreSubmitChange));
}

TEST_F(TriggersTest, WithoutTheBridgeNothingLoadsAndSubmitsPass) {
  VCM::ReleasePythonInstance();
  VCM::SetPythonEnabled(false);
  std::string error;
  EXPECT_FALSE(
      m_repository->LoadScript("def OnPreSubmitChange(s, c, u, h, d):\n    return 'x'\n", error));
  VCM::SetPythonEnabled(true);
  EXPECT_EQ(error, "Python is not available on the Server");
  std::string reason;
  EXPECT_TRUE(m_repository->RunPreSubmitTrigger("main", "c1", "bob", "ws1", "d", reason));
}

class StoredScriptTest : public TriggersTest {
 protected:
  // Stores the source as script id 0 of the repository, beside any that is there.
  void Store(const std::string& source) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator iterator(m_repository->GetScriptTable(), 0, &transaction);
    VDB::TScriptRecord record;
    record.ScriptID = 0;
    const bool exists = iterator.GetEqual(record, true);
    record.Version = 1;
    record.Script = source;
    if (exists)
      iterator.Update(record);
    else
      iterator.Add(record);
    iterator.Close();
    transaction.Commit();
  }
  // The application started again with scripting on, and the repository opened on it.
  void RestartWithScripting() {
    m_repository.reset();
    SetOnlyPolicySet(*m_application, {{Policy::kEnablePythonScripting, true}});
    ASSERT_TRUE(m_application->OnStop());
    m_application = MakeApplication();
    ASSERT_TRUE(m_application->OnStart());
    Reopen();
  }
  void Reopen() {
    m_repository.reset();
    m_events.clear();
    m_repository = Make("alpha");
    ASSERT_TRUE(m_repository->OpenDatabase());
    ASSERT_TRUE(m_repository->Initialise(nullptr));
  }
};

TEST_F(StoredScriptTest, TheStoredScriptIsActiveAfterTheRepositoryIsOpenedAgain) {
  Store("def OnPreSubmitChange(s, c, u, h, d):\n    return 'frozen'\n");
  // The server runs scripts from its next start on.
  RestartWithScripting();
  std::string reason;
  EXPECT_FALSE(m_repository->RunPreSubmitTrigger("main", "c1", "bob", "ws1", "d", reason));
  EXPECT_EQ(reason, "frozen");
  EXPECT_EQ(CountCode("E0076"), 0);

  // The exporter's read-only open runs no script.
  auto exported = Make("alpha", CRepository::EOpenMode::kExport);
  ASSERT_TRUE(exported->OpenDatabase());
  ASSERT_TRUE(exported->Initialise(nullptr));
  EXPECT_EQ(CountCode("E0076"), 0);
}

// A stored script that does not load at the opening guards the submits it would have judged:
// they are refused, with event E0231, until a script that loads is stored.
TEST_F(StoredScriptTest, AStoredScriptThatDoesNotLoadRefusesTheSubmitsItWouldJudge) {
  const std::string refusing = "def OnPreSubmitChange(s, c, u, h, d):\n    return 'frozen'\n";
  struct TCase {
    const char* Name;
    std::string Source;
    bool Bridge;  // the bridge library is found
    bool Switch;  // scripting switched on for the process
    bool Passes;  // a submit goes through
    std::string Reason;
  };
  const std::string unloaded = "The repository's trigger script is not loaded (";
  const std::string until = "): submits are refused until it is";
  const TCase cases[] = {
      {"no interpreter", refusing, false, true, false,
       unloaded + "Python is not available on the Server" + until},
      {"no compile", "def OnPreSubmitChange(:\n", true, true, false, unloaded + "Python script '"},
      {"no pre-submit function", "def OnPostSubmitChange(:\n", true, true, true, ""},
      {"switched off", refusing, true, false, true, ""},
  };
  Store(refusing);
  RestartWithScripting();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Store(c.Source);
    // The interpreter goes only after every script made on it.
    m_repository.reset();
    VCM::ReleasePythonInstance();
    VCM::SetPythonLibraryNames({c.Bridge ? KORVAN_PYTHON_BRIDGE : "libkorvan-python-missing.so"});
    VCM::SetPythonEnabled(c.Switch);
    Reopen();
    VCM::SetPythonEnabled(true);
    EXPECT_EQ(CountCode("E0076"), 1);
    std::string reason;
    EXPECT_EQ(m_repository->RunPreSubmitTrigger("main", "c1", "bob", "ws1", "d", reason), c.Passes);
    EXPECT_EQ(reason.substr(0, c.Reason.size()), c.Reason);
    EXPECT_EQ(CountCode("E0231"), c.Passes ? 0 : 1);
    if (!c.Passes) {
      EXPECT_EQ(TextOf("E0231"),
                "Handled exception running OnPreSubmitChange trigger (" + reason + ").");
      EXPECT_EQ(reason.substr(reason.size() - until.size()), until);
    }
  }
  // A script stored later that loads takes the failed one's place.
  Store("def OnPreSubmitChange(:\n");
  m_repository.reset();
  VCM::ReleasePythonInstance();
  VCM::SetPythonLibraryNames({KORVAN_PYTHON_BRIDGE});
  Reopen();
  std::string reason;
  EXPECT_FALSE(m_repository->RunPreSubmitTrigger("main", "c1", "bob", "ws1", "d", reason));
  Load("def OnPreSubmitChange(s, c, u, h, d):\n    return ''\n");
  EXPECT_TRUE(m_repository->RunPreSubmitTrigger("main", "c1", "bob", "ws1", "d", reason));
  EXPECT_EQ(reason, "");
}

TEST_F(TriggersTest, ReviewAssignedToAGroupReachesEveryMemberOnceAndCyclesEnd) {
  const std::uint32_t ann = AddUser("ann", "ann@example.org");
  const std::uint32_t ben = AddUser("ben", "ben@example.org");
  const std::uint32_t inner = AddUser("inner", "", true, {ben});
  const std::uint32_t outer = AddUser("outer", "", true, {ann, inner});
  // A group that holds itself, through a second group.
  const std::uint32_t loopA = AddUser("loopA", "", true, {ann});
  const std::uint32_t loopB = AddUser("loopB", "", true, {loopA, ben});
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), 0, &transaction);
    VDB::TUserRecord record;
    record.ID = loopA;
    ASSERT_TRUE(users.GetEqual(record, true));
    record.UserGroupMap.Add(loopB);
    users.Update(record);
    users.Close();
    transaction.Commit();
  }
  std::vector<VDB::TWSChangeRecord> changes(1);
  changes[0].Description = "tidy up";
  AddRecords(m_repository->GetWSChangeTable(), changes);
  Load(Record("OnReviewAssigned", "review, email, description, ref"));

  VDB::TIssueRecord issue;
  issue.Ref = "REV-1";
  issue.User = outer;
  m_repository->RunReviewAssignedTrigger(changes[0].ID, issue);
  const std::string review = "review/" + std::to_string(changes[0].ID);
  EXPECT_EQ(Calls(), (std::vector<std::string>{review + "|ann@example.org|tidy up|REV-1",
                                               review + "|ben@example.org|tidy up|REV-1"}));
  EXPECT_EQ(Notices(),
            (std::vector<std::pair<std::uint16_t, std::string>>{{7, "ann"}, {7, "ben"}}));
  EXPECT_EQ(m_notices.Pending, 1);

  m_notices.Notifications.RemoveAll();
  issue.User = loopA;
  m_repository->RunReviewAssignedTrigger(changes[0].ID, issue);
  // loopA -> ann, loopB -> (loopA again: cut), ben.
  EXPECT_EQ(Notices(),
            (std::vector<std::pair<std::uint16_t, std::string>>{{7, "ann"}, {7, "ben"}}));
}

TEST_F(TriggersTest, ReviewOutcomesNameTheAuthorAndSkipAMissingClient) {
  const std::uint32_t ann = AddUser("ann", "ann@example.org");
  std::vector<VDB::TClientIdentityRecord> clients(1);
  clients[0].UserID = ann;
  clients[0].HostName = "ws1";
  AddRecords(m_repository->GetClientIdentityTable(), clients);
  VDB::TWSChangeRecord change;
  change.ID = 12;
  change.SetClientID(clients[0].ID);
  change.Props.SetString(VDB::WSChangeProperty::kActionDescription, "looks good");
  change.Props.SetString(VDB::WSChangeProperty::kReviewIssueRef, "REV-3");
  std::vector<VDB::TWSChangeItemRecord> items(2);
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].WSChange = 12 + static_cast<std::uint32_t>(i);
    items[i].Item = 1;
    items[i].LockFlags = 0x19;
  }
  AddRecords(m_repository->GetWSChangeItemTable(), items);
  Load(Record("OnReviewAccepted", "a, b, c, d, e") + Record("OnReviewFailure", "a, b, c, d, e"));
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    m_repository->RunReviewAcceptedTrigger(transaction, change);
    m_repository->RunReviewRejectedTrigger(transaction, change);
    transaction.Commit();
  }
  m_repository->RunReviewFailureTrigger(change, "no way");
  VDB::TWSChangeRecord orphan = change;
  orphan.SetClientID(clients[0].ID + 1);
  m_repository->RunReviewFailureTrigger(orphan, "no way");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"review/12|ann|ann@example.org|looks good|REV-3",
                                               "review/12|ann|ann@example.org|no way|REV-3"}));
  EXPECT_EQ(Notices(), (std::vector<std::pair<std::uint16_t, std::string>>{
                           {8, "ann"}, {9, "ann"}, {10, "ann"}}));
  // Acceptance releases the review's own items from their review locks, and no other's.
  const auto stored = ReadAll<VDB::TWSChangeItemRecord>(m_repository->GetWSChangeItemTable());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].LockFlags, 0x01u);
  EXPECT_EQ(stored[1].LockFlags, 0x19u);
}

TEST_F(TriggersTest, ChecksCalledFromATriggerRunOnTheRepository) {
  Load(
      "def OnPreSubmitChange(s, c, u, h, d):\n"
      "    n, text = PerformReposChecks()\n"
      "    return '%d:%s' % (n, text)\n");
  std::string reason;
  EXPECT_FALSE(m_repository->RunPreSubmitTrigger("main", "c1", "bob", "ws1", "d", reason));
  const auto direct = m_repository->PerformReposChecks();
  EXPECT_FALSE(direct.second.empty());
  EXPECT_EQ(reason, std::to_string(direct.first) + ":" + direct.second);
  EXPECT_EQ(CountCode("I0018"), 2);
  EXPECT_EQ(CountCode("I0019"), 2);
  // Outside a trigger no repository is current.
  EXPECT_EQ(CRepository::GetCurrentRepository(), nullptr);
}

TEST_F(TriggersTest, DatabaseChecksOnSQLiteAnswerNothingToCount) {
  Load(
      "def OnPreSubmitChange(s, c, u, h, d):\n"
      "    return repr(PerformDatabaseChecks())\n");
  std::string reason;
  EXPECT_FALSE(m_repository->RunPreSubmitTrigger("main", "c1", "bob", "ws1", "d", reason));
  EXPECT_EQ(reason, "(0, '')");
  EXPECT_EQ(CountCode("I0016"), 1);
}

TEST_F(TriggersTest, IssueLookupsReadTheFieldOfTheIssuesOwnType) {
  std::vector<VDB::TIssueFieldRecord> fields(3);
  fields[0].Type = 1;
  fields[0].Name = "Priority";
  fields[1].Type = 2;
  fields[1].Name = "Priority";
  fields[2].Type = 2;
  fields[2].Name = "Owner";
  AddRecords(m_application->GetServerTables()[8], fields);
  std::vector<VDB::TIssueRecord> issues(1);
  issues[0].Ref = "BUG-7";
  issues[0].Type = 2;
  issues[0].FieldValues.SetString(static_cast<std::uint16_t>(fields[0].ID), "wrong type");
  issues[0].FieldValues.SetString(static_cast<std::uint16_t>(fields[1].ID), "high");
  AddRecords(m_repository->GetIssueTable(), issues);
  struct TCase {
    std::string Name;
    std::string Value;
  };
  const TCase cases[] = {{"Priority", "high"}, {"priority", "high"}, {"Owner", ""}, {"None", ""}};
  for (const TCase& c : cases)
    EXPECT_EQ(m_repository->GetIssueFieldValue(issues[0].ID, c.Name), c.Value) << c.Name;
  EXPECT_EQ(m_repository->GetIssueFieldValue(issues[0].ID + 1, "Priority"), "");
  EXPECT_EQ(m_repository->GetIssueRef(issues[0].ID), "BUG-7");
  EXPECT_EQ(m_repository->GetIssueRef(issues[0].ID + 1), "");
}

TEST_F(TriggersTest, IssueActionHandsTheScriptAnIssueObjectThatAnswersDuringTheCallOnly) {
  const std::uint32_t ann = AddUser("ann", "ann@example.org");
  const std::uint32_t ben = AddUser("ben", "ben@example.org");
  std::vector<VDB::TIssueFieldRecord> fields(1);
  fields[0].Type = 4;
  fields[0].Name = "Priority";
  AddRecords(m_application->GetServerTables()[8], fields);
  std::vector<VDB::TIssueRecord> issues(1);
  issues[0].Ref = "BUG-12";
  issues[0].Type = 4;
  issues[0].User = ann;
  issues[0].FieldValues.SetString(static_cast<std::uint16_t>(fields[0].ID), "high");
  AddRecords(m_repository->GetIssueTable(), issues);
  Load(Record("OnIssueAction", "ref, action, user, email, description") +
       "kept = []\n"
       "def OnIssueActionEx(issue, action, user, email, description):\n"
       "    kept.append(issue)\n"
       "    open(r'" +
       m_calls.string() +
       "', 'a').write('|'.join([issue.GetRef(), issue.GetFieldValue('priority'),\n"
       "        repr(issue.GetFieldValue('Missing')), action, user, email, description]) + '\\n')\n"
       "def OnPreSubmitChange(s, c, u, h, d):\n"
       "    try:\n"
       "        return kept[0].GetRef()\n"
       "    except RuntimeError:\n"
       "        return 'detached'\n");
  VDB::TIssueTypeRecord type;
  type.Name = "Bug";
  VDB::TIssueActionRecord action;
  action.Name = "Close";
  m_repository->RunIssueActionTrigger(issues[0], type, action, "fixed it", ben);
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"BUG-12|Close|ben|ann@example.org|fixed it",
                                      "BUG-12|high|''|Close|ben|ann@example.org|fixed it"}));
  EXPECT_EQ(Notices(), (std::vector<std::pair<std::uint16_t, std::string>>{{11, "ben"}}));
  // Kept past its call, the object no longer reaches the repository.
  std::string reason;
  EXPECT_FALSE(m_repository->RunPreSubmitTrigger("main", "c1", "bob", "ws1", "d", reason));
  EXPECT_EQ(reason, "detached");
}

// The review submit as the worker sees it: records each call with what the connection held, and
// fails the reviews it is told to.
class CRecordingSubmitter : public IReviewSubmitter {
 public:
  struct TCall {
    std::uint32_t Review = 0;
    std::uint32_t ClientId = 0;
    std::uint32_t User = 0;
    std::string UserName;
    std::uint16_t VersionMajor = 0;
  };
  TOutcome SubmitReview(CRepository& /*repository*/, CConnection& connection,
                        VDB::CTransaction& /*transaction*/, const VDB::TWSChangeRecord& review,
                        std::uint32_t clientId) override {
    Calls.push_back({review.ID, clientId, connection.GetUserContext().GetRecord().ID,
                     connection.GetClientUserName(), connection.GetClientVersion().Major});
    TOutcome outcome;
    outcome.Submitted = review.ID != FailingReview;
    outcome.RefNo = 500 + review.ID;
    outcome.Failure = "merge conflict";
    return outcome;
  }
  std::vector<TCall> Calls;
  std::uint32_t FailingReview = 0;
};

constexpr std::uint32_t kWorkerWaitLimitMs = 20000;

class ReviewWorkerTest : public TriggersTest, public ::testing::WithParamInterface<EBackEnd> {
 protected:
  void SetUp() override {
    TriggersTest::SetUp();
    if (IsSkipped()) return;
    EnableReviews();
    m_repository.reset();
    if (GetParam() == EBackEnd::kNative) {
      // A native database found under the repository's name is opened instead.
      ASSERT_TRUE(std::filesystem::remove(DataFile("r_alpha.db")));
      MakeNativeDatabaseIn(m_base, "r_alpha", "logtableops=1;logbindata=1");
    }
    m_repository = Make("alpha");
    m_repository->SetReviewSubmitter(&m_submitter);
    ASSERT_TRUE(m_repository->OpenDatabase());
    ASSERT_TRUE(m_repository->Initialise(nullptr));
    ASSERT_EQ(m_repository->GetDatabase()->GetPath().find(".db") == std::string::npos,
              GetParam() == EBackEnd::kNative);
    m_author = AddUser("ann", "ann@example.org");
    std::vector<VDB::TClientIdentityRecord> clients(2);
    clients[0].UserID = m_author;
    clients[1].UserID = m_author + 100;  // a user that does not exist
    AddRecords(m_repository->GetClientIdentityTable(), clients);
    m_client = clients[0].ID;
    m_orphanClient = clients[1].ID;
    m_worker = dynamic_cast<CReviewWorkerThread*>(m_repository->GetWorker());
    ASSERT_NE(m_worker, nullptr);
    // The first pass runs at once and finds nothing: it waits without a limit.
    ASSERT_TRUE(m_worker->WaitForPasses(1, kWorkerWaitLimitMs));
    EXPECT_EQ(m_worker->GetLastWaitMs(), 0u);
  }
  // Accepted reviews of the client, in ID order.
  std::vector<std::uint32_t> AddAccepted(const std::vector<std::uint32_t>& clients) {
    std::vector<VDB::TWSChangeRecord> changes(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      changes[i].Change = "review " + std::to_string(i);
      changes[i].SetReviewState(1);
      changes[i].SetClientID(clients[i]);
    }
    AddRecords(m_repository->GetWSChangeTable(), changes);
    std::vector<std::uint32_t> ids;
    for (const auto& change : changes) ids.push_back(change.ID);
    return ids;
  }
  // Review state and RefNo property of each workspace change.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> States() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> states;
    for (const auto& change : ReadAll<VDB::TWSChangeRecord>(m_repository->GetWSChangeTable())) {
      std::uint32_t refNo = 0;
      change.Props.GetUInt32(11, refNo);
      states.emplace_back(change.GetReviewState(), refNo);
    }
    return states;
  }

  CRecordingSubmitter m_submitter;
  CReviewWorkerThread* m_worker = nullptr;
  std::uint32_t m_author = 0;
  std::uint32_t m_client = 0;
  std::uint32_t m_orphanClient = 0;
};

TEST_P(ReviewWorkerTest, AcceptedReviewsGoOnePerPassInIdOrderAsTheirAuthor) {
  // A client's own connection, open while the worker runs.
  CConnection client(*m_application, nullptr, std::nullopt, "ws9");
  client.GetUserContext().GetRecord().ID = 42;
  client.SetClientUserName("zed");
  const std::vector<std::uint32_t> ids = AddAccepted({m_client, m_client, m_client});
  m_worker->Wake();
  for (std::uint64_t pass = 2; pass <= 4; ++pass) {
    ASSERT_TRUE(m_worker->WaitForPasses(pass, kWorkerWaitLimitMs));
    // The next review comes after 100 ms.
    EXPECT_EQ(m_worker->GetLastWaitMs(), 100u);
    m_clock.Advance(100);
  }
  ASSERT_TRUE(m_worker->WaitForPasses(5, kWorkerWaitLimitMs));
  EXPECT_EQ(m_worker->GetLastWaitMs(), 0u);
  ASSERT_EQ(m_submitter.Calls.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m_submitter.Calls[i].Review, ids[i]);
    EXPECT_EQ(m_submitter.Calls[i].ClientId, m_client);
    EXPECT_EQ(m_submitter.Calls[i].User, m_author);
    EXPECT_EQ(m_submitter.Calls[i].UserName, "ann");
    EXPECT_EQ(m_submitter.Calls[i].VersionMajor, 2016);
  }
  EXPECT_EQ(States(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                          {2, 500 + ids[0]}, {2, 500 + ids[1]}, {2, 500 + ids[2]}}));
  EXPECT_EQ(Notices(), (std::vector<std::pair<std::uint16_t, std::string>>{
                           {8, "ann"}, {8, "ann"}, {8, "ann"}}));
  EXPECT_EQ(client.GetUserContext().GetRecord().ID, 42u);
  EXPECT_EQ(client.GetClientUserName(), "zed");
  EXPECT_EQ(client.GetClientVersion().Major, 0);
}

TEST_P(ReviewWorkerTest, ReviewsThatCannotBeSubmittedAreMarkedFailedAndReported) {
  Load(Record("OnReviewFailure", "review, user, email, failure, ref"));
  const std::vector<std::uint32_t> ids = AddAccepted({m_orphanClient, m_client, m_client});
  m_submitter.FailingReview = ids[1];
  m_worker->Wake();
  for (std::uint64_t pass = 2; pass <= 4; ++pass) {
    ASSERT_TRUE(m_worker->WaitForPasses(pass, kWorkerWaitLimitMs));
    m_clock.Advance(100);
  }
  // Without its user the first review is not even tried.
  ASSERT_EQ(m_submitter.Calls.size(), 2u);
  EXPECT_EQ(States(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                          {3, 0}, {3, 0}, {2, 500 + ids[2]}}));
  EXPECT_EQ(CountCode("W0120"), 2);
  EXPECT_EQ(TextOf("W0120"), "Failed to submit review/" + std::to_string(ids[1]) + ".");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"review/" + std::to_string(ids[1]) +
                                               "|ann|ann@example.org|merge conflict|"}));
  EXPECT_EQ(Notices(),
            (std::vector<std::pair<std::uint16_t, std::string>>{{10, "ann"}, {8, "ann"}}));
}

TEST_P(ReviewWorkerTest, ARefusedExclusiveUseWaitsAMinuteAndAStopRunsOneMorePass) {
  // SQLite begins every transaction as the one writer, so another one that is open cannot be
  // there when the worker asks for exclusive use; the native engine runs them side by side.
  if (GetParam() != EBackEnd::kNative) GTEST_SKIP() << "no concurrent transactions";
  AddAccepted({m_client});
  {
    // Another open transaction on the database keeps the worker from exclusive use.
    VDB::CTransaction other(*m_repository->GetDatabase(), 60000);
    m_worker->Wake();
    ASSERT_TRUE(m_worker->WaitForPasses(2, kWorkerWaitLimitMs));
    EXPECT_EQ(m_worker->GetLastWaitMs(), 60000u);
    EXPECT_TRUE(m_submitter.Calls.empty());
  }
  // Told to stop while it waits, the worker runs one more pass (the review goes) and ends.
  m_worker->Stop();
  EXPECT_EQ(m_worker->GetPassCount(), 3u);
  EXPECT_EQ(m_submitter.Calls.size(), 1u);
  EXPECT_EQ(States()[0].first, 2u);
}

TEST_P(ReviewWorkerTest, AStoppedWorkerEndsAfterFiveFailedPassesInARow) {
  // A native database that is detached refuses new transactions, so every pass fails as it
  // begins, before its scan. SQLite begins transactions whether detached or not.
  if (GetParam() != EBackEnd::kNative) GTEST_SKIP() << "detach does not refuse transactions";
  VDB::CDatabase& database = *m_repository->GetDatabase();
  std::uint64_t passes = 1;
  auto passesOnWakes = [&](int count) {
    for (int i = 0; i < count; ++i) {
      m_worker->Wake();
      ASSERT_TRUE(m_worker->WaitForPasses(++passes, kWorkerWaitLimitMs));
      // Failed or finding nothing, a pass waits for the next wake without a limit.
      EXPECT_EQ(m_worker->GetLastWaitMs(), 0u);
    }
  };
  database.Detach();
  ASSERT_TRUE(database.IsDetached());
  passesOnWakes(1);
  // A pass that ends normally starts the count of failed passes again.
  ASSERT_TRUE(database.ReAttach());
  passesOnWakes(1);
  database.Detach();
  passesOnWakes(2);
  EXPECT_EQ(CountCode("E0229"), 3);
  EXPECT_EQ(TextOf("E0229"),
            "Handled exception in deferred submit worker thread ([TDB1050] Database is not "
            "initialised (unknown:unknown)).");

  // Told to stop, the worker retries a pass that fails before its scan at once, until five
  // passes in a row failed: three more here.
  m_worker->Stop();
  EXPECT_EQ(m_worker->GetPassCount(), passes + 3);
  EXPECT_EQ(CountCode("E0229"), 6);
  ASSERT_TRUE(database.ReAttach());
}

INSTANTIATE_TEST_SUITE_P(Back, ReviewWorkerTest,
                         ::testing::Values(EBackEnd::kSQLite, EBackEnd::kNative), BackEndName);

}  // namespace
}  // namespace KORVAN::VSM::Test
