// The password logon on the in-process connection: message 9 finds the user and hands out a
// salt, message 10 proves the password with HMAC-SHA-256 of the digest over the salt; the
// connect gate may refuse a proven user.

#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/CTLSChannel.h"
#include "server/CUserContext.h"
#include "server/ConnectionTestSupport.h"
#include "server/EventRows.h"
#include "server/IServerScript.h"
#include "support/PamTestService.h"
#include "support/TestCertificates.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CPropertyList.h"
#include "vcm/PythonBridge.h"
#include "vcm/TextUtils.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

// The interpreter of the stored-script tests keeps memory until the process ends (interned
// strings, type caches); leak checking leaves out what libpython itself allocated.
// libpam likewise keeps a block when a transaction fails to start.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\nleak:libpam.so\n"; }

namespace KORVAN::VSM::Test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Answers OnClientConnect with a fixed text and records the arguments.
class CGateScript : public IServerScript {
 public:
  explicit CGateScript(std::string answer) : m_answer(std::move(answer)) {}
  bool HasFunction(const std::string& name) override { return name == "OnClientConnect"; }
  std::string ExecuteFunction(const std::string& name, const std::string& format,
                              const std::vector<std::string>& arguments) override {
    std::string call = name + format;
    for (const std::string& argument : arguments) call += "|" + argument;
    Calls.push_back(call);
    return m_answer;
  }
  std::vector<std::string> Calls;

 private:
  std::string m_answer;
};

class LogonTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    m_application->SetConnectionTargetFactory([](CConnection& connection, ObjectKind kind) {
      return std::make_unique<CTestTarget>(&connection, kind);
    });
    ASSERT_TRUE(m_application->OnStart());
    AddUser("bob", "s3cret", false);
    AddUser("carol", "pw", true);
    AddUser("dave", "", false);
    m_events.clear();
  }

  void AddUser(const std::string& name, const std::string& password, bool disabled) {
    AddLogonUser(*m_application, name, password, disabled);
  }

  // Turns the policy flags on for everyone at server level, in the only policy set.
  void GrantPolicy(std::initializer_list<std::uint16_t> policies) {
    std::vector<std::pair<std::uint16_t, bool>> flags;
    for (const std::uint16_t policy : policies) flags.emplace_back(policy, true);
    SetOnlyPolicySet(*m_application, flags);
  }

  // The hello of a client version (no flags).
  void Hello(std::uint16_t major, std::uint8_t minor, std::uint8_t build) {
    Bytes body(8, 0);
    body.insert(body.end(), {static_cast<std::uint8_t>(major >> 8),
                             static_cast<std::uint8_t>(major), 0, minor, 0, build, 0, 0, 0, 0});
    body.insert(body.end(), 20, 0);  // the identity
    AppendString(body, "");
    Request(7, body);
  }

  // Hello, message 9 and the right proof for bob; the frames after message 9's reply.
  std::vector<KORVAN::Test::TFrame> LogOnBob(std::uint16_t major, std::uint8_t minor,
                                             std::uint8_t build) {
    Hello(major, minor, build);
    Bytes salt;
    EXPECT_EQ(AskSalt("bob", salt), 0);
    return Complete(CompletionBody(Proof("bob", "s3cret", salt)));
  }

  void AddRepository(const std::string& name) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator repositories(m_application->GetRepositoryTable(), 0, &transaction);
    VDB::TRepositoryRecord record;
    record.SetReposName(name, name + ".db");
    repositories.Add(record);
    repositories.Close();
    transaction.Commit();
  }

  // Logs bob on over a new in-process connection from a host.
  std::unique_ptr<CConnection> BobFrom(const std::string& host) {
    auto connection = MakeInProcess();
    KORVAN::Test::CFrameReader reader;
    auto send = [&](std::uint16_t message, const Bytes& body) {
      const Bytes frame = KORVAN::Test::MakeFrame(0, 0, message, body);
      connection->ReceiveBytes(frame.data(), static_cast<std::uint32_t>(frame.size()));
      connection->ProcessInput();
      return reader.Read(connection->GetOutputQueue());
    };
    const auto salted = send(9, LogonBody(host, "bob"));
    EXPECT_EQ(salted.size(), 1u);
    const Bytes salt = SaltOf(salted.at(0));
    send(10, CompletionBody(Proof("bob", "s3cret", salt)));
    EXPECT_TRUE(connection->IsLoggedOn());
    return connection;
  }

  // Sends message 9 and answers the code of message 1 and the salt.
  std::uint8_t AskSalt(const std::string& name, Bytes& salt) {
    Request(9, LogonBody("WS1", name));
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1) return 0xFF;
    EXPECT_EQ(frames[0].Target, 0);
    EXPECT_EQ(frames[0].Message, 1);
    VCM::CBuffer reply = frames[0].AsBuffer();
    const std::uint8_t code = reply.ReadUInt8();
    salt.clear();
    if (code == 0) {
      VCM::CByteBuffer bytes;
      reply.ReadCompressedBytes(bytes);
      salt.assign(bytes.GetData(), bytes.GetData() + bytes.GetLength());
    }
    EXPECT_EQ(reply.GetReadPosition(), reply.GetLength());
    return code;
  }

  // Sends message 10 and answers the frames that followed.
  std::vector<KORVAN::Test::TFrame> Complete(const Bytes& body) {
    Request(10, body);
    return Output();
  }

  // Changes the stored record of a user, in a transaction of its own.
  void ChangeUser(const std::string& name, const std::function<void(VDB::TUserRecord&)>& change) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName,
                         &transaction);
    VDB::TUserRecord user;
    user.UserName = name;
    ASSERT_TRUE(users.GetEqual(user, true)) << name;
    change(user);
    users.Update(user);
    users.Close();
    transaction.Commit();
  }

  VDB::TUserRecord User(const std::string& name) {
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName);
    VDB::TUserRecord user;
    user.UserName = name;
    EXPECT_TRUE(users.GetEqual(user)) << name;
    return user;
  }
  std::uint32_t UserId(const std::string& name) { return User(name).ID; }

  // Messages 9 and 10 with a password over a new connection: the code of message 1, and the
  // code of message 2 (-1 when message 1 refused).
  std::pair<int, int> TryPassword(const std::string& name, const std::string& password) {
    Fresh();
    Bytes salt;
    const std::uint8_t found = AskSalt(name, salt);
    if (found != 0) return {found, -1};
    const auto frames = Complete(CompletionBody(Proof(name, password, salt)));
    if (frames.empty() || frames[0].Message != 2) return {found, -2};
    return {found, frames[0].Body().at(0)};
  }

  // A request that only a logged-on connection serves: refused and closing otherwise.
  bool ServesLoggedOnRequests() {
    Request(42);
    return !m_connection->IsCloseRequested();
  }
};

// The message ids of the frames, in order.
std::vector<std::uint16_t> Messages(const std::vector<KORVAN::Test::TFrame>& frames) {
  std::vector<std::uint16_t> ids;
  for (const auto& frame : frames) ids.push_back(frame.Message);
  return ids;
}

TEST(LogonProofTest, ProofIsHmacSha256KeyedByTheDigest) {
  // HMAC-SHA-256 with a 20-byte key of 0x0b over "Hi There" (a published test vector).
  VCM::CByteBuffer key;
  const Bytes keyBytes(20, 0x0b);
  key.SetData(keyBytes.data(), 20);
  VCM::CByteBuffer salt;
  salt.SetData("Hi There", 8);
  const auto proof = CUserContext::ComputeProof(key, salt);
  EXPECT_EQ(VCM::ToHexString(proof.data(), static_cast<std::uint32_t>(proof.size())),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST_F(LogonTest, PasswordLogonAnswersPerAccount) {
  struct Case {
    const char* Name;
    std::uint8_t Code;
    const char* Event;
    const char* Text;
  };
  const Case cases[] = {
      {"nobody", 9, "W0001",
       "User nobody@ws1 has failed to logon.\n\nThe specified user is not valid."},
      {"carol", 10, "W0235",
       "User carol@ws1 has failed to logon.\n\nThe User account is disabled."},
      {"dave", 12, "W0002",
       "User dave@ws1 has failed to logon.\n\nThe user is not setup for password authentication."},
      {"plugin_", 4, "W0482", "Plugin account 'plugin_' was was not granted access at this time."},
      {"PLUGIN_7", 4, "W0482",
       "Plugin account 'PLUGIN_7' was was not granted access at this time."},
  };
  for (const Case& c : cases) {
    Fresh();
    m_events.clear();
    // Refusals of one kind are reported once a minute.
    m_clock.Advance(60 * 1000);
    Bytes salt;
    EXPECT_EQ(AskSalt(c.Name, salt), c.Code) << c.Name;
    EXPECT_TRUE(salt.empty()) << c.Name;
    EXPECT_EQ(Codes(), std::vector<std::string>{c.Event}) << c.Name;
    EXPECT_EQ(TextOf(c.Event), c.Text) << c.Name;
    EXPECT_FALSE(m_connection->IsLoggedOn()) << c.Name;
  }
}

TEST_F(LogonTest, RightProofLogsOnAndTheHostIsKeptLowerCase) {
  Bytes salt;
  ASSERT_EQ(AskSalt("bob", salt), 0);
  EXPECT_GE(salt.size(), 8u);
  EXPECT_LE(salt.size(), 39u);
  // Found is not logged on: the record waits as the candidate until the proof.
  EXPECT_FALSE(m_connection->IsLoggedOn());

  const auto frames = Complete(CompletionBody(Proof("bob", "s3cret", salt)));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].Message, 2);
  EXPECT_EQ(frames[0].Body(), Bytes{0});
  EXPECT_TRUE(m_connection->IsLoggedOn());
  EXPECT_EQ(m_connection->GetUserContext().GetRecord().UserName, "bob");
  EXPECT_EQ(m_connection->GetClientHost(), "ws1");
  EXPECT_EQ(m_connection->GetClientUserName(), "bob");
  EXPECT_TRUE(m_events.empty());
  EXPECT_TRUE(ServesLoggedOnRequests());
}

// A plug-in logs on as "plugin_<task>" with the secret the host learns from the provider; once
// the server's stop has set its task to state 2 it is refused.
TEST_F(LogonTest, PluginLogsOnWithTheHostsSecretWhileItsTaskRuns) {
  IKVNPluginProvider& host = *m_application;
  ASSERT_EQ(host.RegisterTask("indexer", "indexer", ""), 1);
  Bytes salt;
  ASSERT_EQ(AskSalt("plugin_1", salt), 0);
  const auto frames = Complete(CompletionBody(Proof("plugin_1", host.GetLogonSecret(), salt)));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].Body(), Bytes{0});
  EXPECT_TRUE(m_connection->IsLoggedOn());
  EXPECT_EQ(m_connection->GetUserContext().GetRecord().UserName, "plugin_indexer");

  host.SetTaskState(1, 2);
  Fresh();
  m_events.clear();
  EXPECT_EQ(AskSalt("plugin_1", salt), 4);
  EXPECT_EQ(m_events.size(), 1u);
  EXPECT_EQ(TextOf("W0482"), "Plugin account 'plugin_1' was was not granted access at this time.");
  EXPECT_FALSE(m_connection->IsLoggedOn());
}

// A plug-in's first logons on several connections at once make its account once: the account
// looked for outside the transaction is looked for again inside it, where it counts.
TEST_F(LogonTest, APluginsFirstLogonsSideBySideMakeOneAccount) {
  IKVNPluginProvider& host = *m_application;
  ASSERT_EQ(host.RegisterTask("indexer", "indexer", ""), 1);
  constexpr int kConnections = 8;
  std::vector<std::unique_ptr<CConnection>> connections;
  for (int i = 0; i < kConnections; ++i) connections.push_back(MakeInProcess());
  const Bytes frame = KORVAN::Test::MakeFrame(0, 0, 9, LogonBody("ws1", "plugin_1"));
  std::latch start(kConnections);
  std::vector<std::thread> logons;
  std::vector<int> codes(kConnections, -1);
  for (int i = 0; i < kConnections; ++i)
    logons.emplace_back([&, i] {
      start.arrive_and_wait();
      connections[i]->ReceiveBytes(frame.data(), static_cast<std::uint32_t>(frame.size()));
      connections[i]->ProcessInput();
      KORVAN::Test::CFrameReader reader;
      const auto frames = reader.Read(connections[i]->GetOutputQueue());
      if (!frames.empty()) codes[i] = frames.back().Body().at(0);
    });
  for (std::thread& logon : logons) logon.join();
  EXPECT_EQ(codes, std::vector<int>(kConnections, 0));
  int accounts = 0;
  VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName);
  VDB::TUserRecord user;
  for (bool more = users.GetFirst(user); more; more = users.GetNext(user))
    accounts += user.UserName == "plugin_indexer" ? 1 : 0;
  EXPECT_EQ(accounts, 1);
}

// Message 10 that does not prove bob's password logs nobody on. Only a proof that was checked
// and is wrong gets the wrong password's answer ({4}, W0003); without a user found by message 9
// the answer is "no such user" ({9}, W0001); without a proof for an unspent salt nothing was
// checked, which message 13 says before the answer {1} (W0008), and nothing is counted.
TEST_F(LogonTest, UnprovenCompletionIsRefusedAndLogsNobodyOn) {
  // Each case: how message 10 goes wrong after a message 9 for bob (or without one).
  enum class Kind { kWrongPassword, kEmptyBody, kNoPasswordLogon, kReplayedProof, kOldSalt };
  struct Case {
    Kind What;
    std::uint8_t Code;
    const char* Reason;  // of message 13 before the answer; null: none
    const char* Event;
    const char* Text;
  };
  const char* const wrong = "User bob@ws1 has failed to logon.\n\nThe password was incorrect.";
  const char* const noProof =
      "User bob has failed to logon.\n\nHandled exception in user lookup (The logon sent no "
      "password proof for a salt of this connection).";
  const Case cases[] = {
      {Kind::kWrongPassword, 4, nullptr, "W0003", wrong},
      {Kind::kEmptyBody, 1, "The logon sent no password proof for a salt of this connection",
       "W0008", noProof},
      {Kind::kNoPasswordLogon, 9, nullptr, "W0001",
       "User @ has failed to logon.\n\nThe specified user is not valid."},
      {Kind::kReplayedProof, 4, nullptr, "W0003", wrong},
      {Kind::kOldSalt, 1, "The logon sent no password proof for a salt of this connection", "W0008",
       noProof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.What));
    Fresh();
    // Each case is bob's first failure: none counted, none reported yet.
    m_application->GetPasswordLockout().Clear(UserId("bob"));
    m_clock.Advance(60 * 1000);
    Bytes salt;
    Bytes body;
    if (c.What != Kind::kNoPasswordLogon) {
      ASSERT_EQ(AskSalt("bob", salt), 0);
      body = CompletionBody(Proof("bob", "s3cret", salt));
    }
    if (c.What == Kind::kWrongPassword) body = CompletionBody(Proof("bob", "other", salt));
    if (c.What == Kind::kEmptyBody) body.clear();
    if (c.What == Kind::kReplayedProof) {
      // The proof of the first salt, replayed after a new message 9 issued another.
      Bytes second;
      ASSERT_EQ(AskSalt("bob", second), 0);
      ASSERT_NE(second, salt);
    }
    if (c.What == Kind::kOldSalt) {
      // A spent salt: the first message 10 failed, the second brings the right proof (a
      // minute later: refusals are reported once a minute).
      ASSERT_FALSE(Complete({}).empty());
      m_clock.Advance(60 * 1000);
    }
    m_events.clear();
    const auto frames = Complete(body);
    ASSERT_EQ(frames.size(), c.Reason != nullptr ? 2u : 1u);
    if (c.Reason != nullptr) {
      EXPECT_EQ(frames[0].Message, 13);
      EXPECT_EQ(frames[0].AsBuffer().ReadString(), c.Reason);
    }
    EXPECT_EQ(frames.back().Message, 2);
    EXPECT_EQ(frames.back().Body(), Bytes{c.Code});
    EXPECT_EQ(Codes(), std::vector<std::string>{c.Event});
    EXPECT_EQ(TextOf(c.Event), c.Text);
    EXPECT_FALSE(m_connection->IsLoggedOn());
    EXPECT_FALSE(ServesLoggedOnRequests());
  }
  // The refusals that checked nothing counted nothing: two wrong proofs are not yet a lock.
  m_application->GetPasswordLockout().Clear(UserId("bob"));
  for (int i = 0; i < 4; ++i) {
    Fresh();
    Bytes salt;
    ASSERT_EQ(AskSalt("bob", salt), 0);
    Complete({});
  }
  EXPECT_EQ(TryPassword("bob", "wrong"), std::make_pair(0, 4));
  EXPECT_EQ(TryPassword("bob", "wrong"), std::make_pair(0, 4));
  EXPECT_EQ(TryPassword("bob", "s3cret"), std::make_pair(0, 0));
}

// A logged-on connection stays its user's: every logon message answers its failure, and the
// name and host that events, triggers and changes show stay those of the logon.
TEST_F(LogonTest, LogonMessagesOnALoggedOnConnectionChangeNothing) {
  Bytes unix;
  AppendString(unix, "evil");
  AppendString(unix, "admin");
  AppendString(unix, "pw");
  unix.push_back(0);
  struct Case {
    std::uint16_t Request;
    Bytes Body;
    std::uint16_t Answer;
    std::uint8_t Code;
  };
  // The answers say why first (message 13), and none is the wrong password's answer.
  const Case cases[] = {
      {9, LogonBody("evil", "admin"), 1, 4},
      {36, unix, 23, 12},
      {12, {}, 4, 4},
      {10, {}, 2, 1},
      {11, Bytes{0, 4, 'e', 'v', 'i', 'l', 0, 0, 0, 0}, 3, 1},
  };
  // A refused attempt before the logon leaves no name behind either.
  Bytes salt;
  ASSERT_EQ(AskSalt("nobody", salt), 9);
  EXPECT_EQ(m_connection->GetClientUserName(), "");
  LogOnBob(2009, 2, 3);
  ASSERT_TRUE(m_connection->IsLoggedOn());
  const std::uint32_t bob = m_connection->GetUserContext().GetRecord().ID;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Request);
    Request(c.Request, c.Body);
    const auto frames = Output();
    // Message 11, Windows single sign-on, is not served at all.
    ASSERT_EQ(frames.size(), c.Request == 11 ? 1u : 2u);
    if (c.Request != 11) {
      EXPECT_EQ(frames[0].Message, 13);
      EXPECT_EQ(frames[0].AsBuffer().ReadString(), "The connection is logged on already");
    }
    EXPECT_EQ(frames.back().Message, c.Answer);
    EXPECT_EQ(frames.back().Body(), Bytes{c.Code});
    EXPECT_EQ(m_connection->GetUserContext().GetRecord().ID, bob);
    EXPECT_EQ(m_connection->GetClientUserName(), "bob");
    EXPECT_EQ(m_connection->GetClientHost(), "ws1");
    EXPECT_EQ(m_connection->GetClientName(), "bob@ws1");
    const auto clients = m_application->GetConnectedClients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].UserName, "bob");
    EXPECT_EQ(clients[0].Host, "ws1");
    EXPECT_EQ(clients[0].Count, 1);
    EXPECT_TRUE(ServesLoggedOnRequests());
    Output();  // its reply
  }
}

// Wrong passwords lock the account after policy 28's number (3 by default) for a minute, the
// right password included, answering as for a disabled account; then it opens by itself. The
// guesses cost two event lines, not one each: the first failure, and the one that locked; the
// refusals of the lock one more.
TEST_F(LogonTest, WrongPasswordsLockTheAccountForAMinute) {
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(TryPassword("bob", "guess" + std::to_string(i)), std::make_pair(0, 4)) << i;
  EXPECT_EQ(Codes(), (std::vector<std::string>{"W0003", "W0003"}));
  EXPECT_EQ(TextOf("W0003"),
            "User bob@ws1 (the account is now locked for connections without a network for 1 "
            "minute) has failed to logon.\n\nThe password was incorrect.");
  m_events.clear();
  // The refusals of the lock are reported once a minute, saying where the lock holds and for
  // how long still.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TryPassword("bob", "s3cret"), std::make_pair(10, -1));
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0235"});
  EXPECT_EQ(TextOf("W0235"),
            "User bob@ws1 (the account is still locked for connections without a network for 1 "
            "minute) has failed to logon.\n\nThe User account is disabled.");
  // Another account is not touched.
  AddUser("erin", "pw", false);
  EXPECT_EQ(TryPassword("erin", "pw"), std::make_pair(0, 0));
  m_clock.Advance(60 * 1000);
  EXPECT_EQ(TryPassword("bob", "s3cret"), std::make_pair(0, 0));
}

TEST_F(LogonTest, PasswordAttemptsFollowPolicy28) {
  struct Case {
    const char* Value;
    int Attempts;
  };
  // A value that is no positive number counts as the default, 3.
  const Case cases[] = {{"5", 5}, {"1", 1}, {"x", 3}, {"0", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    VDB::TPolicySetRecord set;
    set.PolicySet.SetString(28, c.Value);
    SetOnlyPolicySet(*m_application, set);
    m_application->GetPasswordLockout().Clear(UserId("bob"));
    for (int i = 0; i < c.Attempts; ++i) EXPECT_EQ(TryPassword("bob", "wrong"), std::make_pair(0, 4));
    EXPECT_EQ(TryPassword("bob", "s3cret"), std::make_pair(10, -1));
  }
}

// The administrator's way back in: an outsider's guesses lock the account for the outsider's
// network only; guesses from many networks lock it for every network but loopback. A logon
// from elsewhere, from loopback, is not held by what other sources caused.
TEST_F(LogonTest, AnOutsidersGuessesDoNotKeepTheAccountClosedToOthers) {
  auto tryFrom = [this](const TLogonSource& source, const std::string& password) {
    Fresh();
    m_connection->SetLogonSource(source);
    Bytes salt;
    const std::uint8_t found = AskSalt("bob", salt);
    if (found != 0) return std::make_pair(static_cast<int>(found), -1);
    const auto frames = Complete(CompletionBody(Proof("bob", password, salt)));
    return std::make_pair(0, frames.empty() ? -2 : static_cast<int>(frames[0].Body().at(0)));
  };
  const TLogonSource outsider{"203.0.113.0/24", false};
  const TLogonSource office{"198.51.100.0/24", false};
  const TLogonSource loopback{"loopback", true};
  // Again and again, each time the outsider's lock has passed.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tryFrom(outsider, "guess"), std::make_pair(0, 4));
    EXPECT_EQ(tryFrom(outsider, "s3cret"), std::make_pair(10, -1));
    EXPECT_EQ(tryFrom(office, "s3cret"), std::make_pair(0, 0));
    m_clock.Advance(CPasswordLockout::kLongestLockMs);
  }
  // Guesses from four networks: closed to every network, loopback excepted.
  for (int n = 1; n <= 4; ++n)
    ASSERT_EQ(tryFrom({"192.0." + std::to_string(n) + ".0/24", false}, "guess"),
              std::make_pair(0, 4));
  EXPECT_EQ(tryFrom(office, "s3cret"), std::make_pair(10, -1));
  EXPECT_EQ(tryFrom(loopback, "s3cret"), std::make_pair(0, 0));
}

// A salt handed out before the account was locked (by guesses on other connections) gets its
// proof's outcome withheld: the lock's answer (code 10, as for a disabled account), not the
// wrong password's, and the lock's event.
TEST_F(LogonTest, AProofForALockedAccountGetsTheLocksAnswer) {
  Bytes salt;
  ASSERT_EQ(AskSalt("bob", salt), 0);
  auto first = std::move(m_connection);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(TryPassword("bob", "wrong"), std::make_pair(0, 4));
  m_connection = std::move(first);
  m_events.clear();
  m_clock.Advance(1000);
  const auto frames = Complete(CompletionBody(Proof("bob", "s3cret", salt)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Message, 2);
  EXPECT_EQ(frames[0].Body(), Bytes{10});
  EXPECT_FALSE(m_connection->IsLoggedOn());
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0235"});
  EXPECT_EQ(TextOf("W0235"),
            "User bob@ws1 (the account is still locked for connections without a network for 59 "
            "seconds) has failed to logon.\n\nThe User account is disabled.");
}

// A right proof is answered whatever else is under way for the account: here a slow (Unix)
// check from the same source holds the last attempt that two wrong proofs left. The proof is
// checked and counted in one step, so it neither waits for that check nor is refused by it.
TEST_F(LogonTest, ARightProofIsAnsweredWhileAnotherCheckIsUnderWay) {
  const std::uint32_t bob = UserId("bob");
  ASSERT_EQ(TryPassword("bob", "wrong"), std::make_pair(0, 4));
  ASSERT_EQ(TryPassword("bob", "wrong"), std::make_pair(0, 4));
  ASSERT_EQ(
      m_application->GetPasswordLockout().ReserveAside(bob, m_connection->GetLogonSource(), 3),
      CPasswordLockout::EAside::kReserved);
  m_events.clear();
  EXPECT_EQ(TryPassword("bob", "s3cret"), std::make_pair(0, 0));
  EXPECT_TRUE(m_connection->IsLoggedOn());
  EXPECT_TRUE(m_events.empty());
}

// The backup user's record is read once per logon: backups that begin and end while bob logs
// on again and again never refuse him (a second read that found the backup ended took the
// empty record: code 12, W0002), whichever record each logon took.
TEST_F(LogonTest, TheBackupUserLogsOnWhileBackupsBeginAndEnd) {
  const VDB::TUserRecord backup = User("bob");
  std::atomic<bool> done{false};
  std::thread backups([&] {
    for (bool on = true; !done; on = !on)
      m_application->SetBackupUser(on ? backup : VDB::TUserRecord());
  });
  std::vector<std::pair<int, int>> refused;
  for (int i = 0; i < 300; ++i) {
    const std::pair<int, int> codes = TryPassword("bob", "s3cret");
    if (codes != std::make_pair(0, 0)) refused.push_back(codes);
  }
  done = true;
  backups.join();
  m_application->SetBackupUser(VDB::TUserRecord());
  EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
  EXPECT_EQ(CountCode("W0002"), 0);
}

// A logon that message 9 found as the backup user stays the backup user's when the backup ends
// before message 10: no connect gate, no lists, as the record it took says.
TEST_F(LogonTest, ALogonKeepsWhatItFoundOfTheBackup) {
  auto gate = std::make_shared<CGateScript>("");
  m_application->SetServerScript(gate);
  m_application->SetBackupUser(User("bob"));
  Bytes salt;
  ASSERT_EQ(AskSalt("bob", salt), 0);
  m_application->SetBackupUser(VDB::TUserRecord());
  const auto frames = Complete(CompletionBody(Proof("bob", "s3cret", salt)));
  EXPECT_EQ(Messages(frames), (std::vector<std::uint16_t>{2, 10}));
  EXPECT_TRUE(m_connection->IsLoggedOn());
  EXPECT_TRUE(gate->Calls.empty());
  // The next logon finds the backup ended.
  Fresh();
  ASSERT_EQ(AskSalt("bob", salt), 0);
  EXPECT_EQ(Messages(Complete(CompletionBody(Proof("bob", "s3cret", salt)))),
            (std::vector<std::uint16_t>{2, 6, 8, 6, 9, 11, 10}));
  EXPECT_EQ(gate->Calls.size(), 1u);
}

TEST_F(LogonTest, ASuccessfulLogonForgetsTheFailures) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(TryPassword("bob", "wrong"), std::make_pair(0, 4));
    EXPECT_EQ(TryPassword("bob", "wrong"), std::make_pair(0, 4));
    EXPECT_EQ(TryPassword("bob", "s3cret"), std::make_pair(0, 0));
  }
}

// Every refused logon message holds the connection's next request: half a second after the
// first refusal, twice as long after each further one, never more than 8 s. The waiting
// request is served once the time has passed.
TEST_F(LogonTest, EachRefusalHoldsTheConnectionsInputLonger) {
  auto inject = [this](const Bytes& body) {
    const Bytes frame = KORVAN::Test::MakeFrame(0, 0, 9, body);
    m_connection->ReceiveBytes(frame.data(), static_cast<std::uint32_t>(frame.size()));
    m_connection->ProcessInput();
  };
  EXPECT_EQ(m_connection->GetInputHoldMs(), 0);
  inject(LogonBody("ws1", "nobody"));
  ASSERT_EQ(Output().size(), 1u);
  for (const std::int64_t hold : {500, 1000, 2000, 4000, 8000, 8000}) {
    SCOPED_TRACE(hold);
    EXPECT_EQ(m_connection->GetInputHoldMs(), hold);
    inject(LogonBody("ws1", "nobody"));
    EXPECT_TRUE(Output().empty());
    m_clock.Advance(hold - 1);
    m_connection->ProcessInput();
    EXPECT_TRUE(Output().empty());
    m_clock.Advance(1);
    EXPECT_EQ(m_connection->GetInputHoldMs(), 0);
    m_connection->ProcessInput();
    const auto frames = Output();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Body(), Bytes{9});
  }
  // A logon clears the hold.
  m_clock.Advance(m_connection->GetInputHoldMs());
  LogOnBob(2009, 2, 3);
  ASSERT_TRUE(m_connection->IsLoggedOn());
  EXPECT_EQ(m_connection->GetInputHoldMs(), 0);
}

// A user or host name with a control character names nobody: a NUL would have ended the
// lookup early ("bob") while the whole text became the client's name, and a line end forges
// lines in the logs. The event shows each control character as '?'.
TEST_F(LogonTest, NamesWithControlCharactersAreRefused) {
  struct Case {
    std::string Host;
    std::string Name;
    const char* Text;
  };
  const Case cases[] = {
      {"ws1", std::string("bob\0x", 5),
       "User bob?x@ws1 has failed to logon.\n\nThe specified user is not valid."},
      {"ws1", "bob\n", "User bob?@ws1 has failed to logon.\n\nThe specified user is not valid."},
      {"ws1", "bob\xC2\x85", "User bob?@ws1 has failed to logon.\n\nThe specified user is not valid."},
      {"ws1\r\nforged", "bob",
       "User bob@ws1??forged has failed to logon.\n\nThe specified user is not valid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    Fresh();
    m_events.clear();
    m_clock.Advance(60 * 1000);
    Request(9, LogonBody(c.Host, c.Name));
    const auto frames = Output();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Body(), Bytes{9});
    EXPECT_EQ(Codes(), std::vector<std::string>{"W0001"});
    EXPECT_EQ(TextOf("W0001"), c.Text);
    // Nothing to complete: no user was found.
    EXPECT_EQ(Complete(CompletionBody(Proof("bob", "s3cret", {}))).at(0).Body(), Bytes{9});
    EXPECT_FALSE(m_connection->IsLoggedOn());
  }
}

TEST_F(LogonTest, ConnectGateRefusalSendsItsReasonBeforeTheReply) {
  auto script = std::make_unique<CGateScript>("closed");
  CGateScript& gate = *script;
  m_application->SetServerScript(std::move(script));
  Bytes salt;
  ASSERT_EQ(AskSalt("bob", salt), 0);
  const auto frames = Complete(CompletionBody(Proof("bob", "s3cret", salt)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Message, 13);
  EXPECT_EQ(frames[0].AsBuffer().ReadString(), "closed");
  EXPECT_EQ(frames[1].Message, 2);
  EXPECT_EQ(frames[1].Body(), Bytes{4});
  EXPECT_EQ(gate.Calls, std::vector<std::string>{"OnClientConnect(sss)|bob|ws1|Fast Import"});
  EXPECT_FALSE(m_connection->IsLoggedOn());
}

TEST_F(LogonTest, SecureOnlyPolicyRefusesAPlainConnectionWhateverTheClientDeclares) {
  // Message 9 declares TLS, but the connection is plain.
  GrantPolicy({40});
  Bytes salt;
  ASSERT_EQ(AskSalt("bob", salt), 0);
  const auto frames = Complete(CompletionBody(Proof("bob", "s3cret", salt)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Message, 13);
  EXPECT_EQ(frames[0].AsBuffer().ReadString(), "Only SSL/TLS connections are allowed");
  EXPECT_EQ(frames[1].Body(), Bytes{4});
  EXPECT_FALSE(m_connection->IsLoggedOn());
}

// The gate judges the record the logon found, not one read again by its name: bob renamed
// between message 9 and message 10 is under the secure-only policy all the same (read again,
// the old name found nobody and the policy was skipped).
TEST_F(LogonTest, TheConnectGateJudgesTheRecordTheLogonFound) {
  GrantPolicy({40});
  Bytes salt;
  ASSERT_EQ(AskSalt("bob", salt), 0);
  ChangeUser("bob", [](VDB::TUserRecord& bob) { bob.UserName = "robert"; });
  const auto frames = Complete(CompletionBody(Proof("bob", "s3cret", salt)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Message, 13);
  EXPECT_EQ(frames[0].AsBuffer().ReadString(), "Only SSL/TLS connections are allowed");
  EXPECT_EQ(frames[1].Body(), Bytes{4});
  EXPECT_FALSE(m_connection->IsLoggedOn());
}

TEST_F(LogonTest, AuditedLogonReportsEvent100) {
  GrantPolicy({20});
  struct Case {
    std::uint32_t Switch;
    int Events;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}}) {
    Fresh();
    m_connection->SetLogonAuditSwitch(c.Switch);
    Bytes salt;
    ASSERT_EQ(AskSalt("bob", salt), 0);
    m_events.clear();
    Complete(CompletionBody(Proof("bob", "s3cret", salt)));
    ASSERT_TRUE(m_connection->IsLoggedOn());
    EXPECT_EQ(CountCode("I0001"), c.Events) << c.Switch;
    if (c.Events != 0) {
      EXPECT_EQ(TextOf("I0001"),
                "User bob has successfully logged on.\n\nUsing password authentication on client "
                "ws1.");
    }
  }
}

TEST_F(LogonTest, LoggedOnClientGetsItsListsInOrder) {
  struct Case {
    std::uint16_t Major;
    std::uint8_t Minor;
    std::uint8_t Build;
    bool GroupIds;
    bool Permissions;
  };
  const Case cases[] = {
      {2009, 2, 3, true, true}, {2009, 2, 2, false, true}, {2006, 1, 9, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Major * 10000 + c.Minor * 100 + c.Build);
    Fresh();
    const auto frames = LogOnBob(c.Major, c.Minor, c.Build);
    std::vector<std::uint16_t> expected = {2, 6, 8, 6, 9, 11, 10};
    if (c.Permissions) expected.insert(expected.end(), {20, 21});
    ASSERT_EQ(Messages(frames), expected);
    EXPECT_EQ(frames[0].Body(), Bytes{0});
    // Each list target announces itself (id, kind) before the message that names it.
    const auto users = m_connection->GetSlotTarget(CConnection::Slot::kUsers);
    const auto groups = m_connection->GetSlotTarget(CConnection::Slot::kGroups);
    ASSERT_NE(users, nullptr);
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(frames[1].Body()[2], 4);
    EXPECT_EQ(frames[3].Body()[2], 5);
    EXPECT_EQ(frames[2].AsBuffer().ReadUInt16(), users->GetTargetId());
    EXPECT_EQ(frames[4].AsBuffer().ReadUInt16(), groups->GetTargetId());
    EXPECT_EQ(frames[5].Body(), (Bytes{0, 0}));  // no repositories
    VCM::CBuffer policies = frames[6].AsBuffer();
    EXPECT_EQ(policies.ReadUInt32(), m_connection->GetUserContext().GetRecord().ID);
    policies.ReadUInt32();
    policies.ReadUInt32();
    if (c.GroupIds) {
      EXPECT_EQ(policies.ReadUInt32(), 0u);
    }
    EXPECT_EQ(policies.GetReadPosition(), policies.GetLength());
    if (c.Permissions) {
      // No folder permission records: everyone has every right.
      for (int i : {7, 8}) {
        EXPECT_EQ(frames[i].Body(), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
      }
    }
  }
}

TEST_F(LogonTest, UserPolicyMaskHasOneBitPerServerPolicy) {
  GrantPolicy({4, 6, 24, 51});
  const auto frames = LogOnBob(2009, 2, 3);
  ASSERT_EQ(frames.size(), 9u);
  VCM::CBuffer policies = frames[6].AsBuffer();
  policies.ReadUInt32();
  EXPECT_EQ(policies.ReadUInt32(), 0u);  // nAccess
  const std::uint32_t mask = policies.ReadUInt32();
  const std::uint32_t granted = 0x1u | 0x8u | 0x40u | 0x4000u;
  EXPECT_EQ(mask & granted, granted);
  // Policies 5, 7 and 23: off by default and not granted.
  EXPECT_EQ(mask & (0x2u | 0x4u | 0x20u), 0u);
}

// The submit right is judged once, at logon, from policy 13 at server level (on by default).
TEST_F(LogonTest, SubmitRightFollowsPolicy13AtLogon) {
  for (const bool granted : {true, false}) {
    SCOPED_TRACE(granted ? "granted" : "withdrawn");
    Fresh();
    SetOnlyPolicySet(*m_application, {{13, granted}});
    EXPECT_FALSE(m_connection->CanSubmit());
    LogOnBob(2009, 2, 3);
    ASSERT_TRUE(m_connection->IsLoggedOn());
    EXPECT_EQ(m_connection->CanSubmit(), granted);
  }
}

TEST_F(LogonTest, RepositoryFlagsFollowTheClientVersion) {
  AddRepository("alpha");
  const std::uint32_t k2010Bits =
      0x100000 | 0x800000 | 0x1000000 | 0x4000000 | 0x8000000 | 0x10000000;
  struct Case {
    std::initializer_list<std::uint16_t> Policies;
    std::uint16_t Major;
    std::uint8_t Minor;
    std::uint32_t Set;    // bits that must be set
    std::uint32_t Clear;  // bits that must be clear
  };
  const Case cases[] = {
      // Every task and project policy, but a client before 2010: none of the 2010 bits.
      {{44, 47, 48, 49, 50, 52, 53}, 2009, 9, 0, k2010Bits | 0x20000000},
      {{44, 47, 48, 49, 50, 52, 53}, 2011, 1, k2010Bits | 0x20000000, 0},
      // Task creator without task user: the creator bit never comes alone.
      {{52}, 2010, 1, 0, 0x4000000 | 0x10000000},
      // Task user; task creator is on by default.
      {{49}, 2010, 1, 0x4000000 | 0x10000000, 0},
      {{9, 45, 0}, 2005, 1, 0x2 | 0x200000 | 0x400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Major);
    GrantPolicy(c.Policies);
    Fresh();
    const auto frames = LogOnBob(c.Major, c.Minor, c.Major == 2009 ? 9 : 0);
    ASSERT_GE(frames.size(), 7u);
    ASSERT_EQ(frames[5].Message, 11);
    VCM::CBuffer list = frames[5].AsBuffer();
    ASSERT_EQ(list.ReadUInt16(), 1);
    list.ReadUInt32();
    EXPECT_EQ(list.ReadString(), "alpha");
    const std::uint32_t flags = list.ReadUInt32();
    EXPECT_EQ(flags & c.Set, c.Set);
    EXPECT_EQ(flags & c.Clear, 0u);
  }
}

TEST_F(LogonTest, NoListTargetsReportsEvent845) {
  m_application->SetConnectionTargetFactory({});
  const auto frames = LogOnBob(2009, 2, 3);
  EXPECT_EQ(Messages(frames), std::vector<std::uint16_t>{2});
  EXPECT_EQ(TextOf("E0222"),
            "Handled exception whilst authenticating client ws1 from Fast Import (The user and "
            "group lists are not available).");
}

TEST_F(LogonTest, ConnectedClientTableCountsLogonsPerUserAndHost) {
  m_clock.SetWallStart(wxDateTime(static_cast<time_t>(1700000000)));
  const auto logonTime = static_cast<std::uint32_t>(m_clock.Now().GetTicks());
  std::vector<std::unique_ptr<CConnection>> connections;
  connections.push_back(BobFrom("ws1"));
  connections.push_back(BobFrom("WS1"));
  connections.push_back(BobFrom("ws2"));
  auto entries = m_application->GetConnectedClients();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].UserName, "bob");
  EXPECT_EQ(entries[0].Host, "ws1");
  EXPECT_EQ(entries[0].Address, "Fast Import");
  EXPECT_EQ(entries[0].LogonTime, logonTime);
  EXPECT_GT(logonTime, 1700000000u);
  EXPECT_EQ(entries[0].Count, 2);
  EXPECT_EQ(entries[1].Host, "ws2");
  EXPECT_EQ(entries[1].Count, 1);

  connections[2].reset();
  entries = m_application->GetConnectedClients();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Count, 2);
  connections.clear();
  EXPECT_TRUE(m_application->GetConnectedClients().empty());
}

}  // namespace
}  // namespace KORVAN::VSM::Test

namespace KORVAN::VSM::Test {
namespace {

TEST_F(LogonTest, WindowsSingleSignOnIsNotServed) {
  Bytes body;
  AppendString(body, "ws1");
  body.insert(body.end(), {0, 0, 0, 0});  // an empty token field
  Request(11, body);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Message, 3);
  EXPECT_EQ(frames[0].Body(), Bytes{1});
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0004"});
  EXPECT_EQ(TextOf("W0004"),
            "Failed to acquire SSPI credentials (-1:SSPI is not available on this server).");
  EXPECT_FALSE(m_connection->IsLoggedOn());
}

// The plug-in worker hears of each connection the gate admits and of its end, with the same
// user, host and address; a refused logon is announced once and never ends.
TEST_F(LogonTest, AdmittedConnectionsAreAnnouncedAndTheirEndToo) {
  m_clock.SetWallStart(wxDateTime(static_cast<time_t>(1700000000)));
  CApplication::TPluginWorker worker;
  m_application->SetPluginWorker(&worker);
  auto bob = BobFrom("ws1");
  bob.reset();
  // The gate's script refuses after the announcement.
  m_application->SetServerScript(std::make_unique<CGateScript>("closed"));
  Bytes salt;
  ASSERT_EQ(AskSalt("bob", salt), 0);
  Complete(CompletionBody(Proof("bob", "s3cret", salt)));
  ASSERT_FALSE(m_connection->IsLoggedOn());
  m_connection.reset();
  m_application->SetPluginWorker(nullptr);

  ASSERT_EQ(worker.Notifications.GetCount(), 3);
  const std::uint16_t kinds[] = {0, 1, 0};
  for (std::int32_t i = 0; i < 3; ++i) {
    const VCM::CPropertyList& notice = worker.Notifications[i];
    std::uint16_t kind = 0xFFFF;
    std::uint32_t time = 0;
    std::string user, host, address;
    EXPECT_TRUE(notice.GetUInt16(0, kind));
    notice.GetString(3, user);
    notice.GetString(4, host);
    notice.GetString(5, address);
    EXPECT_TRUE(notice.GetUInt32(6, time));
    EXPECT_EQ(kind, kinds[i]) << i;
    EXPECT_EQ(user, "bob");
    EXPECT_EQ(host, "ws1");
    EXPECT_EQ(address, "Fast Import");
    EXPECT_GE(time, 1700000000u);
  }
}

#ifndef KORVAN_PYTHON_BRIDGE
#define KORVAN_PYTHON_BRIDGE ""
#endif

// The server script through the real scripting bridge.
class StoredScriptTest : public LogonTest {
 protected:
  void SetUp() override {
    if (std::string(KORVAN_PYTHON_BRIDGE).empty()) GTEST_SKIP() << "built without Python";
    VCM::ReleasePythonInstance();
    VCM::SetPythonLibraryNames({KORVAN_PYTHON_BRIDGE});
    LogonTest::SetUp();
  }
  void TearDown() override {
    LogonTest::TearDown();
    m_application.reset();
    VCM::ReleasePythonInstance();
    VCM::SetPythonLibraryNames({VCM::kPythonBridgeLibrary});
  }

  void StoreServerScript(const std::string& source) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator scripts(m_application->GetServerTables()[kScriptTableSlot], 0, &transaction);
    VDB::TScriptRecord record;
    record.ScriptID = 1;
    record.Script = source;
    scripts.Add(record);
    scripts.Close();
    transaction.Commit();
  }

  // Stops the server and starts it again on the same data, with scripting enabled.
  void Restart() {
    GrantPolicy({43});
    m_connection.reset();
    ASSERT_TRUE(m_application->OnStop());
    m_application = MakeApplication();
    m_events.clear();
    ASSERT_TRUE(m_application->OnStart());
    Fresh();
  }

  std::vector<KORVAN::Test::TFrame> LogOnAsBob() {
    Bytes salt;
    EXPECT_EQ(AskSalt("bob", salt), 0);
    return Complete(CompletionBody(Proof("bob", "s3cret", salt)));
  }

  static constexpr std::size_t kScriptTableSlot = 4;
};

TEST_F(StoredScriptTest, StoredScriptGuardsLogonsFromTheNextStart) {
  StoreServerScript(
      "def OnClientConnect(user, host, address):\n"
      "    return 'closed' if user == 'bob' else ''\n");
  Restart();
  EXPECT_EQ(CountCode("E0078"), 0);
  const auto frames = LogOnAsBob();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].Message, 13);
  EXPECT_EQ(frames[0].AsBuffer().ReadString(), "closed");
  EXPECT_EQ(frames[1].Message, 2);
  EXPECT_EQ(frames[1].Body(), Bytes{4});
  EXPECT_FALSE(m_connection->IsLoggedOn());
}

TEST_F(StoredScriptTest, ScriptThatDoesNotLoadIsReportedAndLogonsGoOn) {
  StoreServerScript("def OnClientConnect(user, host, address):\n    return 'closed\n");
  Restart();
  EXPECT_EQ(CountCode("E0078"), 1);
  EXPECT_NE(TextOf("E0078").find("Error loading server script (Python script '"),
            std::string::npos);
  const auto frames = LogOnAsBob();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].Message, 2);
  EXPECT_EQ(frames[0].Body(), Bytes{0});
}

}  // namespace
}  // namespace KORVAN::VSM::Test

namespace KORVAN::VSM::Test {
namespace {

// The transport of an encrypted channel, as the connection sees it: without a TLS channel it
// simply declares itself encrypted; with one, it is encrypted once the handshake is done.
class CEncryptedSink : public CRecordingSink {
 public:
  bool IsEncrypted() const override { return !Channel || Channel->IsEstablished(); }
  const CTLSChannel* GetTLSChannel() const override { return Channel.get(); }
  // With Defer, a check to run aside waits in Aside until the test runs it (RunAsideChecks),
  // as it waits for a thread of the transport's pool; without, the connection runs it itself.
  bool RunAside(std::function<void()> work, std::function<void(CConnectBase&)> done) override {
    if (!Defer) return false;
    Aside.emplace_back(std::move(work), std::move(done));
    return true;
  }
  std::unique_ptr<CTLSChannel> Channel;
  bool Defer = false;
  std::vector<std::pair<std::function<void()>, std::function<void(CConnectBase&)>>> Aside;
};

// A client on a connection whose transport encrypts.
struct TSecureClient {
  TSecureClient(CApplication& application, KORVAN::Test::CManualClock& clock,
                std::unique_ptr<CTLSChannel> channel = nullptr)
      : Clock(clock),
        Connection(std::make_unique<CConnection>(application, &Sink, std::nullopt, "10.0.0.9")) {
    Sink.Channel = std::move(channel);
  }
  // Sends one request, once the hold of a refused logon has passed; the frames the connection
  // sent since the last one.
  std::vector<KORVAN::Test::TFrame> Send(std::uint16_t message, const Bytes& body) {
    Clock.Advance(Connection->GetInputHoldMs());
    return ServeFrame(*Connection, Sink, Seen, KORVAN::Test::MakeFrame(0, 0, message, body));
  }

  // Runs the checks waiting aside and answers what the connection sent then.
  std::vector<KORVAN::Test::TFrame> RunAsideChecks() {
    auto checks = std::move(Sink.Aside);
    Sink.Aside.clear();
    for (auto& [work, done] : checks) {
      work();
      done(*Connection);
    }
    Connection->FlushOutput();
    const auto all = Sink.Frames();
    std::vector<KORVAN::Test::TFrame> fresh(all.begin() + static_cast<std::ptrdiff_t>(Seen),
                                            all.end());
    Seen = all.size();
    return fresh;
  }

  KORVAN::Test::CManualClock& Clock;
  CEncryptedSink Sink;  // outlives the connection, which drains into it at its end
  std::unique_ptr<CConnection> Connection;
  std::size_t Seen = 0;
};

Bytes UnixBody(const std::string& name, const std::string& password) {
  Bytes body;
  AppendString(body, "WS1");
  AppendString(body, name);
  AppendString(body, password);
  body.push_back(0);
  return body;
}

class UnixLogonTest : public LogonTest {
 protected:
  void SetUp() override {
    LogonTest::SetUp();
    KORVAN::Test::WritePamTestService(m_temp.Path(), "pw-ok");
    m_application->SetPamService(KORVAN::Test::kPamTestService, m_temp.Path().string());
    // ursula may log on with her Unix password; bob may not.
    AddUnixLogonUser(*m_application, "ursula");
    m_events.clear();
  }

  // Message 36, then message 10 with an empty body; the codes of messages 23 and 2. The reason
  // of a message 13 before message 23 goes to `reason`.
  static std::pair<int, int> UnixLogon(TSecureClient& client, const std::string& name,
                                       const std::string& password, std::string* reason = nullptr) {
    const auto checked = client.Send(36, UnixBody(name, password));
    const auto completed = client.Send(10, {});
    if (checked.empty() || checked.size() > 2 || checked.back().Message != 23 ||
        completed.empty() || completed[0].Message != 2)
      return {-1, -1};
    if (checked.size() == 2 && (checked[0].Message != 13 || reason == nullptr)) return {-1, -1};
    if (reason != nullptr) *reason = checked.size() == 2 ? checked[0].AsBuffer().ReadString() : "";
    return {checked.back().Body().at(0), completed[0].Body().at(0)};
  }
};

TEST_F(UnixLogonTest, OnlyAnAllowedUserWithTheRightPasswordIsLoggedOn) {
  struct Case {
    std::string Name;
    std::string Password;
    int Checked;
    int Completed;
    std::vector<std::string> Events;
    std::string Text;  // of the first event
  };
  const Case cases[] = {
      {"nobody",
       "pw-ok",
       9,
       9,
       {"W0346", "W0001"},
       "User nobody@ws1 (peer 10.0.0.9) has failed to logon.\n\nThe specified user is not valid."},
      {"carol",
       "pw-ok",
       10,
       9,
       {"W0347", "W0001"},
       "User carol@ws1 (peer 10.0.0.9) has failed to logon.\n\nThe User account is disabled."},
      {"bob",
       "pw-ok",
       12,
       9,
       {"W0348", "W0001"},
       "User bob@ws1 (peer 10.0.0.9) has failed to logon.\n\nThe User account does not allow "
       "unix password authentication."},
      // pam_exec answers a script's non-zero exit with PAM_SYSTEM_ERR (4).
      {"ursula",
       "wrong",
       1,
       9,
       {"E0340", "W0001"},
       "PAM authentication for user ursula (peer 10.0.0.9) failed (4:System error)."},
      {"ursula", "pw-ok", 4, 0, {}, ""},
  };
  for (const Case& c : cases) {
    TSecureClient client(*m_application, m_clock);
    m_events.clear();
    // Refusals of one kind are reported once a minute.
    m_clock.Advance(60 * 1000);
    EXPECT_EQ(UnixLogon(client, c.Name, c.Password), std::make_pair(c.Checked, c.Completed))
        << c.Name << " " << c.Password;
    EXPECT_EQ(Codes(), c.Events) << c.Name;
    EXPECT_EQ(c.Events.empty() ? "" : TextOf(c.Events[0]), c.Text);
    EXPECT_EQ(client.Connection->IsLoggedOn(), c.Completed == 0) << c.Name;
  }
}

// Wrong Unix passwords count against the account as wrong proofs do: the lock answers code 10
// without asking PAM, and is reported once when it begins and once a minute while it refuses.
TEST_F(UnixLogonTest, WrongUnixPasswordsLockTheAccount) {
  for (int i = 0; i < 3; ++i) {
    TSecureClient client(*m_application, m_clock);
    EXPECT_EQ(UnixLogon(client, "ursula", "wrong"), std::make_pair(1, 9)) << i;
  }
  // The completions without a checked candidate are one source's refusals: one event. The
  // failure that locked is reported with the lock.
  EXPECT_EQ(Codes(), (std::vector<std::string>{"E0340", "W0001", "W0003"}));
  EXPECT_EQ(TextOf("W0003"),
            "User ursula@ws1 (peer 10.0.0.9; the account is now locked for connections without a "
            "network for 1 minute) has failed to logon.\n\nThe password was incorrect.");
  m_events.clear();
  TSecureClient locked(*m_application, m_clock);
  EXPECT_EQ(UnixLogon(locked, "ursula", "pw-ok"), std::make_pair(10, 9));
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0347"});
  // How long still depends on the holds the client waited out.
  const std::string text = TextOf("W0347");
  const std::string before =
      "User ursula@ws1 (peer 10.0.0.9; the account is still locked for connections without a "
      "network for ";
  const std::string after = " seconds) has failed to logon.\n\nThe User account is disabled.";
  EXPECT_EQ(text.substr(0, before.size()), before) << text;
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), after.size())), after) << text;
  m_clock.Advance(60 * 1000);
  TSecureClient client(*m_application, m_clock);
  EXPECT_EQ(UnixLogon(client, "ursula", "pw-ok"), std::make_pair(4, 0));
}

// The delay PAM asks for after a wrong password (pam_unix's two seconds; ten minutes here) is
// not waited out by the check, which would hold a thread of the checks all that time: it holds
// this connection's next request instead.
TEST_F(UnixLogonTest, PamsFailureDelayHoldsTheConnectionNotTheCheck) {
  constexpr std::int64_t kDelayMs = 600 * 1000;
  KORVAN::Test::WritePamTestService(m_temp.Path(), "pw-ok", {}, kDelayMs * 1000);
  TSecureClient client(*m_application, m_clock);
  const auto checked = client.Send(36, UnixBody("ursula", "wrong"));
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].Body(), Bytes{1});
  const std::int64_t hold = client.Connection->GetInputHoldMs();
  EXPECT_GE(hold, kDelayMs / 2);
  EXPECT_LE(hold, kDelayMs * 3 / 2);
  // The next request waits for it, and is served once it has passed.
  const Bytes frame = KORVAN::Test::MakeFrame(0, 0, 36, UnixBody("ursula", "pw-ok"));
  EXPECT_TRUE(ServeFrame(*client.Connection, client.Sink, client.Seen, frame).empty());
  m_clock.Advance(hold);
  client.Connection->ProcessInput();
  client.Connection->FlushOutput();
  const auto frames = client.Sink.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().Message, 23);
  EXPECT_EQ(frames.back().Body(), Bytes{4});
}

// Strangers who know eight account names send wrong Unix passwords from six networks. Each
// network has one check at a time on the pool of checks: its others are refused at once, not
// queued. So the honest logon from a seventh network is handed to the pool at once, behind no
// stranger's check, and is answered while theirs still wait for a thread.
TEST_F(UnixLogonTest, EachNetworkHasOneCheckOnThePoolAtATime) {
  constexpr int kNetworks = 6;
  constexpr int kAccounts = 8;
  for (int a = 0; a < kAccounts; ++a) AddUnixLogonUser(*m_application, "user" + std::to_string(a));
  m_events.clear();
  std::vector<std::unique_ptr<TSecureClient>> strangers;
  int refusedAtOnce = 0;
  for (int n = 0; n < kNetworks; ++n) {
    for (int a = 0; a < kAccounts; ++a) {
      auto client = std::make_unique<TSecureClient>(*m_application, m_clock);
      client->Sink.Defer = true;
      client->Connection->SetLogonSource({"198.51." + std::to_string(n) + ".0/24", false});
      const auto frames = client->Send(36, UnixBody("user" + std::to_string(a), "wrong"));
      if (!frames.empty()) {
        // Not the wrong password's answer: the reason, then code 10.
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].Message, 13);
        EXPECT_EQ(frames[0].AsBuffer().ReadString(),
                  "another Unix password check from this network is under way");
        EXPECT_EQ(frames[1].Body(), Bytes{10});
        ++refusedAtOnce;
      }
      strangers.push_back(std::move(client));
    }
  }
  std::size_t onThePool = 0;
  for (const auto& client : strangers) onThePool += client->Sink.Aside.size();
  EXPECT_EQ(onThePool, static_cast<std::size_t>(kNetworks));
  EXPECT_EQ(refusedAtOnce, kNetworks * (kAccounts - 1));
  // One report a minute per network of the refusals at once.
  EXPECT_EQ(CountCode("E0340"), kNetworks);

  TSecureClient honest(*m_application, m_clock);
  honest.Sink.Defer = true;
  honest.Connection->SetLogonSource({"203.0.113.0/24", false});
  EXPECT_TRUE(honest.Send(36, UnixBody("ursula", "pw-ok")).empty());
  ASSERT_EQ(honest.Sink.Aside.size(), 1u);
  const auto checked = honest.RunAsideChecks();
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].Body(), Bytes{4});
  EXPECT_EQ(honest.Send(10, {}).at(0).Body(), Bytes{0});
  EXPECT_TRUE(honest.Connection->IsLoggedOn());

  // The strangers' checks end afterwards, each with its failure. They were all for the same
  // account: the failures of four networks lock it for every network but loopback, and the
  // checks that end after that have their outcome withheld (the lock's answer, code 10).
  std::size_t ended = 0;
  for (const auto& client : strangers) {
    if (client->Sink.Aside.empty()) continue;
    const auto frames = client->RunAsideChecks();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Body(),
              Bytes{ended < CPasswordLockout::kNetworksForAccountLock ? std::uint8_t{1}
                                                                      : std::uint8_t{10}})
        << ended;
    ++ended;
  }
  // With its share back, a network's next check goes to the pool again.
  EXPECT_TRUE(strangers.front()->Send(36, UnixBody("user1", "wrong")).empty());
  EXPECT_EQ(strangers.front()->Sink.Aside.size(), 1u);
}

TEST_F(UnixLogonTest, NamesWithControlCharactersAreRefusedWithoutAskingPam) {
  TSecureClient client(*m_application, m_clock);
  EXPECT_EQ(UnixLogon(client, std::string("ursula\0x", 8), "pw-ok"), std::make_pair(9, 9));
  EXPECT_EQ(TextOf("W0346"),
            "User ursula?x@ws1 (peer 10.0.0.9) has failed to logon.\n\nThe specified user is "
            "not valid.");
  EXPECT_FALSE(client.Connection->IsLoggedOn());
}

TEST_F(UnixLogonTest, AuditedUnixLogonReportsEvent125) {
  GrantPolicy({20});
  TSecureClient client(*m_application, m_clock);
  client.Connection->SetLogonAuditSwitch(1);
  EXPECT_EQ(UnixLogon(client, "ursula", "pw-ok"), std::make_pair(4, 0));
  EXPECT_EQ(TextOf("I0027"),
            "User ursula has successfully logged on.\n\nUsing unix password authentication on "
            "client ws1.");
}

TEST_F(UnixLogonTest, PlainChannelRefusesTheClearPassword) {
  Request(36, UnixBody("ursula", "pw-ok"));
  auto frames = Output();
  // The reason, then "the Unix logon is not allowed" (here: over this channel).
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Message, 13);
  EXPECT_EQ(frames[0].AsBuffer().ReadString(),
            "a Unix password is accepted only over an SSL/TLS connection");
  EXPECT_EQ(frames[1].Message, 23);
  EXPECT_EQ(frames[1].Body(), Bytes{12});
  EXPECT_EQ(TextOf("E0340"),
            "PAM authentication for user ursula failed (-1:a Unix password is accepted only over "
            "an SSL/TLS connection).");
  frames = Complete({});
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].Body(), Bytes{9});
  EXPECT_FALSE(m_connection->IsLoggedOn());
}

// A PAM service that does not start checked no password: not the wrong password's answer, but
// the reason and "the Unix logon is not allowed" (code 12).
TEST_F(UnixLogonTest, ServiceWithoutConfigurationCannotStart) {
  m_application->SetPamService("no-such-service", m_temp.Path().string());
  TSecureClient client(*m_application, m_clock);
  std::string reason;
  EXPECT_EQ(UnixLogon(client, "ursula", "pw-ok", &reason), std::make_pair(12, 9));
  EXPECT_EQ(reason, "Unix passwords cannot be checked on this server");
  EXPECT_EQ(CountCode("E0339"), 1);
  EXPECT_EQ(TextOf("E0339").rfind(
                "Unable to initialise PAM for authentication for user ursula (peer 10.0.0.9) (", 0),
            0u);
}

// Renames a table of the server database behind the server's back, as another program would:
// while it is away the server cannot read it.
void RenameServerTable(const std::filesystem::path& base, const std::string& from,
                       const std::string& to) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open((base / "data" / "server.db").c_str(), &handle), SQLITE_OK);
  const std::string statement = "ALTER TABLE \"" + from + "\" RENAME TO \"" + to + "\"";
  EXPECT_EQ(sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle);
  sqlite3_close(handle);
}

// While the user table cannot be read, every logon that reads it is answered, saying that the
// server database cannot be reached (message 13, then code 1 of messages 1 and 23), and
// reported with the error and the peer; nothing is counted against the account. Before, the
// exception ended the connection. Message 10 reads nothing: a salt handed out before completes
// its logon. Once the table is back, the same logons go through.
TEST_F(UnixLogonTest, LogonsAreAnsweredWhileTheUserTableCannotBeRead) {
  const std::string reason = "The server database cannot be reached";
  auto refusedWithReason = [&](const std::vector<KORVAN::Test::TFrame>& frames,
                               std::uint16_t answer, std::uint8_t code) {
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Message, 13);
    EXPECT_EQ(frames[0].AsBuffer().ReadString(), reason);
    EXPECT_EQ(frames[1].Message, answer);
    EXPECT_EQ(frames[1].Body(), Bytes{code});
  };
  Bytes salt;
  ASSERT_EQ(AskSalt("bob", salt), 0);
  RenameServerTable(m_base, "user", "user_away");
  m_events.clear();
  {
    SCOPED_TRACE("message 10");
    const auto frames = Complete(CompletionBody(Proof("bob", "s3cret", salt)));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].Message, 2);
    EXPECT_EQ(frames[0].Body(), Bytes{0});
    EXPECT_TRUE(m_connection->IsLoggedOn());
  }
  {
    SCOPED_TRACE("message 9");
    m_events.clear();
    TSecureClient client(*m_application, m_clock);
    refusedWithReason(client.Send(9, LogonBody("ws1", "bob")), 1, 1);
    EXPECT_EQ(Codes(), std::vector<std::string>{"W0008"});
    const std::string prefix =
        "User bob has failed to logon.\n\nHandled exception in user lookup (Database error: ";
    EXPECT_EQ(TextOf("W0008").substr(0, prefix.size()), prefix) << TextOf("W0008");
    EXPECT_NE(TextOf("W0008").find("; peer 10.0.0.9)"), std::string::npos) << TextOf("W0008");
  }
  {
    SCOPED_TRACE("message 36");
    TSecureClient client(*m_application, m_clock);
    refusedWithReason(client.Send(36, UnixBody("ursula", "pw-ok")), 23, 1);
    const std::string prefix = "Handled exception during Unix authentication: Database error: ";
    EXPECT_EQ(TextOf("E0343").substr(0, prefix.size()), prefix) << TextOf("E0343");
    EXPECT_NE(TextOf("E0343").find("; peer 10.0.0.9."), std::string::npos) << TextOf("E0343");
  }
  RenameServerTable(m_base, "user_away", "user");
  EXPECT_EQ(m_application->GetPasswordLockout().GetRemainingLockMs(UserId("bob"), {}), 0);
  EXPECT_EQ(TryPassword("bob", "s3cret"), std::make_pair(0, 0));
  TSecureClient client(*m_application, m_clock);
  EXPECT_EQ(UnixLogon(client, "ursula", "pw-ok"), std::make_pair(4, 0));
}

// Policy 40 asks the channel, not the client: message 9 here declares a plain connection.
TEST_F(UnixLogonTest, SecureOnlyPolicyAdmitsAnEncryptedChannel) {
  GrantPolicy({40});
  TSecureClient client(*m_application, m_clock);
  Bytes logon;
  AppendString(logon, "ws1");
  AppendString(logon, "bob");
  logon.push_back(0);
  const auto salted = client.Send(9, logon);
  ASSERT_EQ(salted.size(), 1u);
  VCM::CBuffer reply = salted[0].AsBuffer();
  ASSERT_EQ(reply.ReadUInt8(), 0);
  VCM::CByteBuffer bytes;
  reply.ReadCompressedBytes(bytes);
  const Bytes salt(bytes.GetData(), bytes.GetData() + bytes.GetLength());
  const auto frames = client.Send(10, CompletionBody(Proof("bob", "s3cret", salt)));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].Message, 2);
  EXPECT_EQ(frames[0].Body(), Bytes{0});
  EXPECT_TRUE(client.Connection->IsLoggedOn());
}

// Messages 9 and 10 with a password from the client: the code of message 1, and the code of
// message 2 (-1 when message 1 refused).
std::pair<int, int> PasswordFrom(TSecureClient& client, const std::string& name,
                                 const std::string& password) {
  const auto salted = client.Send(9, LogonBody("ws1", name));
  if (salted.size() != 1) return {-1, -1};
  const int found = salted[0].Body().at(0);
  if (found != 0) return {found, -1};
  const auto completed = client.Send(10, CompletionBody(Proof(name, password, SaltOf(salted[0]))));
  if (completed.empty() || completed[0].Message != 2) return {found, -2};
  return {found, completed[0].Body().at(0)};
}

// The host in "User %1@%2" is only what the client wrote: every refusal's event names the peer
// the attempt came from as well.
TEST_F(LogonTest, RefusalEventsNameThePeer) {
  struct Case {
    const char* Name;
    const char* Code;
    const char* Text;
  };
  const Case cases[] = {
      {"nobody", "W0001",
       "User nobody@ws1 (peer 10.0.0.9) has failed to logon.\n\nThe specified user is not valid."},
      {"carol", "W0235",
       "User carol@ws1 (peer 10.0.0.9) has failed to logon.\n\nThe User account is disabled."},
      {"dave", "W0002",
       "User dave@ws1 (peer 10.0.0.9) has failed to logon.\n\nThe user is not setup for "
       "password authentication."},
      {"plugin_", "W0482",
       "Plugin account 'plugin_ (peer 10.0.0.9)' was was not granted access at this time."},
      {"bob", "W0003",
       "User bob@ws1 (peer 10.0.0.9) has failed to logon.\n\nThe password was incorrect."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    m_events.clear();
    m_clock.Advance(60 * 1000);
    TSecureClient client(*m_application, m_clock);
    PasswordFrom(client, c.Name, "wrong");
    ASSERT_GE(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].Code, c.Code);
    EXPECT_EQ(m_events[0].Text, c.Text);
  }
}

// A lock is reported as the lock it is, when it begins: by the failure that began it, with the
// peer, where the lock holds and for how long.
TEST_F(LogonTest, LocksAreReportedWithTheirPeerExtentAndLength) {
  auto guessFrom = [this](const TLogonSource& source) {
    TSecureClient client(*m_application, m_clock);
    client.Connection->SetLogonSource(source);
    return PasswordFrom(client, "bob", "wrong");
  };
  auto lockText = [](const std::string& lock) {
    return "User bob@ws1 (peer 10.0.0.9; the account is now locked for " + lock +
           ") has failed to logon.\n\nThe password was incorrect.";
  };
  const TLogonSource outsider{"192.0.2.0/24", false};
  struct Step {
    std::vector<TLogonSource> Guesses;
    std::string Lock;  // the text of the last W0003
  };
  const Step steps[] = {
      {{outsider, outsider, outsider}, "network 192.0.2.0/24 for 1 minute"},
      // Once the lock has passed, the network's next lock is twice as long.
      {{outsider, outsider, outsider}, "network 192.0.2.0/24 for 2 minutes"},
      // Failures from four networks lock the account for every network but loopback.
      {{{"198.51.100.0/24", false}, {"203.0.113.0/24", false}, {"2001:db8::/64", false}},
       "every network but loopback for 1 minute"},
      {{{"loopback", true}, {"loopback", true}, {"loopback", true}}, "loopback for 1 minute"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Lock);
    m_clock.Advance(60 * 1000);
    m_events.clear();
    for (const TLogonSource& source : step.Guesses)
      EXPECT_EQ(guessFrom(source), std::make_pair(0, 4));
    EXPECT_EQ(TextOf("W0003"), lockText(step.Lock));
    EXPECT_EQ(CountCode("W0235"), 0);
  }
}

using KORVAN::Test::CTestCa;

class CertificateLogonTest : public LogonTest {
 protected:
  void SetUp() override {
    LogonTest::SetUp();
    const KORVAN::Test::TPemIdentity server = m_ca.Issue(CTestCa::Named("server.test"));
    m_revoked = m_ca.Issue(CTestCa::Named("Revoked"));
    m_serverContext = std::make_shared<Platform::CTlsContext>(
        Platform::CTlsContext::Role::kServer,
        Platform::TTlsCredentials{server.CertificatePem, server.KeyPem, m_ca.CertificatePem(),
                                  m_ca.RevocationListPem({m_revoked.Serial})});
    // alice carries her certificate's name; bob has none stored; ed is known only by it.
    SetCertificateName("alice", "Alice");
    SetCertificateName("bob", "");
    SetCertificateName("edward", "Ed@Example.Test");
    m_events.clear();
  }

  void SetCertificateName(const std::string& userName, const std::string& certificateName) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName,
                         &transaction);
    VDB::TUserRecord user;
    user.UserName = userName;
    if (users.GetEqual(user, true)) {
      user.CertCommonName = certificateName;
      users.Update(user);
    } else {
      user.CertCommonName = certificateName;
      users.Add(user);
    }
    users.Close();
    transaction.Commit();
  }

  // A connection over a TLS channel whose client presented the identity (none when null).
  std::unique_ptr<TSecureClient> ClientWith(const KORVAN::Test::TPemIdentity* identity) {
    Platform::TTlsCredentials credentials;
    if (identity != nullptr) {
      credentials.CertificatePem = identity->CertificatePem;
      credentials.PrivateKeyPem = identity->KeyPem;
    }
    auto channel = std::make_unique<CTLSChannel>(m_serverContext);
    CTLSChannel peer(
        std::make_shared<Platform::CTlsContext>(Platform::CTlsContext::Role::kClient, credentials));
    KORVAN::Test::CompleteHandshake(peer.GetSession(), channel->GetSession());
    return std::make_unique<TSecureClient>(*m_application, m_clock, std::move(channel));
  }

  // Message 12; the code of message 4, the last frame it caused.
  static int CertificateLogon(TSecureClient& client) {
    const auto frames = client.Send(12, {});
    if (frames.empty() || frames.back().Message != 4) return -1;
    return frames.back().Body().at(0);
  }

  // The text of W0163; a refusal over a socket names the peer after the reason.
  static std::string VerifyFailure(const std::string& name, const std::string& reason,
                                   bool peer = true) {
    const std::string full = !peer            ? reason
                             : reason.empty() ? "peer 10.0.0.9"
                                              : reason + "; peer 10.0.0.9";
    return "Failed to verify certificate credentials for common name '" + name +
           "' (reason: " + full + ").";
  }

  CTestCa m_ca{"Test CA"};
  CTestCa m_stranger{"Other CA"};
  KORVAN::Test::TPemIdentity m_revoked;
  std::shared_ptr<Platform::CTlsContext> m_serverContext;
};

TEST_F(CertificateLogonTest, AnswersPerCertificateAndUser) {
  struct Case {
    const char* Label;
    std::unique_ptr<KORVAN::Test::TPemIdentity> Identity;
    int Code;
    std::vector<std::string> Events;
    std::string Text;      // of the first event
    std::string UserName;  // logged on as; empty when refused
  };
  auto issue = [](CTestCa& by, const CTestCa::TCertificateSpec& spec) {
    return std::make_unique<KORVAN::Test::TPemIdentity>(by.Issue(spec));
  };
  Case cases[] = {
      {"valid", issue(m_ca, CTestCa::Named("Alice")), 0, {}, "", "alice"},
      {"found by its stored name",
       issue(m_ca, CTestCa::Named("ed@example.test")),
       0,
       {},
       "",
       "edward"},
      {"expired",
       issue(m_ca, CTestCa::Named("Alice", -10, -1)),
       4,
       {"W0163"},
       VerifyFailure("Alice", ""),
       ""},
      {"unknown issuer",
       issue(m_stranger, CTestCa::Named("Alice")),
       4,
       {"W0163"},
       VerifyFailure("Alice", "The Certificate is not signed by a trusted Certificate Authority"),
       ""},
      {"revoked",
       std::make_unique<KORVAN::Test::TPemIdentity>(m_revoked),
       4,
       {"W0163"},
       VerifyFailure("Revoked", "The certificate has been revoked"),
       ""},
      {"no certificate", nullptr, 4, {"W0163"}, VerifyFailure("", ""), ""},
      // An e-mail-only subject names nobody: it must not meet the users stored without a
      // certificate name (admin first of all).
      {"no common name",
       issue(m_ca, CTestCa::Named("")),
       4,
       {"W0163"},
       VerifyFailure("", "The certificate has no common name"),
       ""},
      {"stored name differs",
       issue(m_ca, CTestCa::Named("Bob")),
       4,
       {"W0468"},
       "User bob has failed to logon.\n\nUser bob with certificate email address of Bob does "
       "not match the stored credentials (address 10.0.0.9).",
       ""},
      {"disabled", issue(m_ca, CTestCa::Named("carol")), 4, {"W0235"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    auto client = ClientWith(c.Identity.get());
    m_events.clear();
    // Refusals of one kind are reported once a minute.
    m_clock.Advance(60 * 1000);
    EXPECT_EQ(CertificateLogon(*client), c.Code);
    EXPECT_EQ(Codes(), c.Events);
    if (!c.Text.empty()) {
      EXPECT_EQ(TextOf(c.Events.at(0)), c.Text);
    }
    EXPECT_EQ(client->Connection->IsLoggedOn(), c.Code == 0);
    EXPECT_EQ(client->Connection->GetUserContext().GetRecord().UserName, c.UserName);
  }
}

TEST_F(CertificateLogonTest, PlainConnectionIsRefused) {
  Request(12);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Message, 4);
  EXPECT_EQ(frames[0].Body(), Bytes{4});
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0163"});
  EXPECT_EQ(TextOf("W0163"), VerifyFailure("", "", false));
  EXPECT_FALSE(m_connection->IsLoggedOn());
}

TEST_F(CertificateLogonTest, LoggedOnClientGetsItsListsAndAuditEvent) {
  GrantPolicy({20});
  const KORVAN::Test::TPemIdentity alice = m_ca.Issue(CTestCa::Named("Alice"));
  auto client = ClientWith(&alice);
  client->Connection->SetLogonAuditSwitch(1);
  const auto frames = client->Send(12, {});
  ASSERT_EQ(Messages(frames), (std::vector<std::uint16_t>{6, 8, 6, 9, 11, 10, 4}));
  EXPECT_EQ(frames.back().Body(), Bytes{0});
  EXPECT_EQ(TextOf("I0008"),
            "User alice has successfully logged on.\n\nUsing Certificate authentication "
            "(address 10.0.0.9).");
}

// A certificate name that reads like an existing user's ("admin " or, in other scripts, "аdmin"
// and "admın" beside "admin") enrols nobody: the look-alike would pass for that user wherever
// names are shown. Neither does one with control characters or nothing but white space. The
// user list's rule for new names holds here too.
TEST_F(CertificateLogonTest, EnrolmentOfALookAlikeNameIsRefused) {
  GrantPolicy({19});
  const std::size_t users = ReadAll<VDB::TUserRecord>(m_application->GetUserTable()).size();
  for (const char* name : {"admin ", " Admin", "BOB\t", "ali\001ce", "  ", "admin\u00A0",
                           "\u0410dmin", "adm\u0131n"}) {
    SCOPED_TRACE(name);
    const KORVAN::Test::TPemIdentity identity = m_ca.Issue(CTestCa::Named(name));
    auto client = ClientWith(&identity);
    m_events.clear();
    m_clock.Advance(60 * 1000);
    EXPECT_EQ(CertificateLogon(*client), 4);
    EXPECT_EQ(Codes(), std::vector<std::string>{"W0007"});
    EXPECT_FALSE(client->Connection->IsLoggedOn());
  }
  EXPECT_EQ(ReadAll<VDB::TUserRecord>(m_application->GetUserTable()).size(), users);
  // A name of its own is enrolled as before.
  const KORVAN::Test::TPemIdentity identity = m_ca.Issue(CTestCa::Named("Zed"));
  auto client = ClientWith(&identity);
  EXPECT_EQ(CertificateLogon(*client), 0);
}

// A certificate logon checks no password: no lock of the account holds it, and it clears them
// all, so that guesses from many networks never keep the certificate's owner out of password
// logons either.
TEST_F(CertificateLogonTest, LockedAccountStillLogsOnByCertificate) {
  for (int n = 1; n <= 4; ++n)
    m_application->GetPasswordLockout().Settle(
        UserId("alice"), {"192.0." + std::to_string(n) + ".0/24", false}, 1, false);
  const KORVAN::Test::TPemIdentity alice = m_ca.Issue(CTestCa::Named("Alice"));
  auto client = ClientWith(&alice);
  ASSERT_GT(m_application->GetPasswordLockout().GetRemainingLockMs(
                UserId("alice"), client->Connection->GetLogonSource()),
            0);
  EXPECT_EQ(CertificateLogon(*client), 0);
  // And it opens the account's password logons again, from every network.
  EXPECT_EQ(m_application->GetPasswordLockout().GetRemainingLockMs(UserId("alice"),
                                                                   {"192.0.1.0/24", false}),
            0);
  EXPECT_EQ(m_application->GetPasswordLockout().GetRemainingLockMs(
                UserId("alice"), client->Connection->GetLogonSource()),
            0);
}

// A certificate logon while the user table cannot be read is answered as refused after the
// reason (message 13), and reported with the error and the peer.
TEST_F(CertificateLogonTest, AnUnreadableUserTableIsSaidBeforeTheRefusal) {
  const KORVAN::Test::TPemIdentity alice = m_ca.Issue(CTestCa::Named("Alice"));
  auto client = ClientWith(&alice);
  RenameServerTable(m_base, "user", "user_away");
  const auto frames = client->Send(12, {});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Message, 13);
  EXPECT_EQ(frames[0].AsBuffer().ReadString(), "The server database cannot be reached");
  EXPECT_EQ(frames[1].Message, 4);
  EXPECT_EQ(frames[1].Body(), Bytes{4});
  EXPECT_NE(TextOf("W0008").find("; peer 10.0.0.9)"), std::string::npos) << TextOf("W0008");
  RenameServerTable(m_base, "user_away", "user");
  EXPECT_EQ(CertificateLogon(*ClientWith(&alice)), 0);
}

// Certificate logons of a new user on several connections at once enrol one user and all log
// on: the enrolment looks for the user again inside its transaction (the later ones found the
// name taken by the first and were refused as look-alikes of it).
TEST_F(CertificateLogonTest, EnrolmentsSideBySideMakeOneUser) {
  GrantPolicy({19});
  const KORVAN::Test::TPemIdentity identity = m_ca.Issue(CTestCa::Named("New.User"));
  constexpr int kConnections = 6;
  std::vector<std::unique_ptr<TSecureClient>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(ClientWith(&identity));
  std::latch start(kConnections);
  std::vector<int> codes(kConnections, -1);
  std::vector<std::thread> logons;
  for (int i = 0; i < kConnections; ++i)
    logons.emplace_back([&, i] {
      start.arrive_and_wait();
      codes[i] = CertificateLogon(*clients[i]);
    });
  for (std::thread& logon : logons) logon.join();
  EXPECT_EQ(codes, std::vector<int>(kConnections, 0));
  EXPECT_EQ(CountCode("I0010"), 1);
}

// The enrolled user starts empty, whoever a password logon found before on the connection.
TEST_F(CertificateLogonTest, EnrolmentOnlyUnderItsPolicy) {
  SetOnlyPolicySet(*m_application, {{19, false}});
  const KORVAN::Test::TPemIdentity identity = m_ca.Issue(CTestCa::Named("Zed"));
  auto client = ClientWith(&identity);
  EXPECT_EQ(CertificateLogon(*client), 4);
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0007"});
  EXPECT_EQ(TextOf("W0007"),
            "User  has failed to logon.\n\nThe specified user is not valid (address 10.0.0.9).");
  EXPECT_FALSE(client->Connection->IsLoggedOn());
  VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName);
  VDB::TUserRecord user;
  user.UserName = "zed";
  EXPECT_FALSE(users.GetEqual(user));
}

TEST_F(CertificateLogonTest, EnrolmentMakesALowerCaseUserWithNothingElse) {
  GrantPolicy({19});
  // The server's own admin gets a password and a group.
  ChangeUser("admin", [](VDB::TUserRecord& admin) {
    const CUserContext::Digest digest = CUserContext::ComputeDigest("admin", "adminpw");
    admin.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
    admin.UserGroupMap.Add(3);
    admin.nAccess = 0x10;
  });
  const KORVAN::Test::TPemIdentity identity = m_ca.Issue(CTestCa::Named("New.User"));
  auto client = ClientWith(&identity);
  const auto salted = client->Send(9, LogonBody("ws1", "admin"));
  ASSERT_EQ(salted.size(), 1u);
  ASSERT_EQ(salted[0].Body().at(0), 0);
  m_events.clear();
  EXPECT_EQ(CertificateLogon(*client), 0);
  EXPECT_EQ(TextOf("I0010"),
            "Auto-created user account for certificate with common name 'new.user' (address "
            "10.0.0.9).");
  const VDB::TUserRecord user = User("new.user");
  EXPECT_NE(user.ID, 0u);
  EXPECT_EQ(user.CertCommonName, "new.user");
  EXPECT_EQ(user.UserGroupMap.GetCount(), 0);
  EXPECT_EQ(user.PwdHash.GetLength(), 0u);
  EXPECT_EQ(user.nAccess, 0u);
  EXPECT_EQ(client->Connection->GetUserContext().GetRecord().ID, user.ID);
  // A message 10 now completes nothing: the connection is logged on, the password attempt
  // forgotten.
  const auto completed = client->Send(10, {});
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0].Message, 13);
  EXPECT_EQ(completed[1].Body(), Bytes{1});
}

}  // namespace
}  // namespace KORVAN::VSM::Test
