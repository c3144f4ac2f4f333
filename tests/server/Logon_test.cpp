// The password logon on the in-process connection: message 9 finds the user and hands out a
// salt, message 10 proves the password with HMAC-SHA-256 of the digest over the salt; the
// connect gate may refuse a proven user.

#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "server/CUserContext.h"
#include "server/ConnectionTestSupport.h"
#include "server/EventRows.h"
#include "server/IServerScript.h"
#include "vcm/CByteBuffer.h"
#include "vcm/TextUtils.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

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

// A string field as the client writes it.
void AppendString(Bytes& body, const std::string& text) {
  body.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(text.size()));
  body.insert(body.end(), text.begin(), text.end());
}

Bytes LogonBody(const std::string& host, const std::string& name) {
  Bytes body;
  AppendString(body, host);
  AppendString(body, name);
  body.push_back(1);  // the TLS flag the client declares
  return body;
}

// The client's proof, computed here with Crypto++ directly.
Bytes Proof(const std::string& name, const std::string& password, const Bytes& salt) {
  const CUserContext::Digest digest = CUserContext::ComputeDigest(name, password);
  CryptoPP::HMAC<CryptoPP::SHA256> mac(digest.data(), digest.size());
  mac.Update(salt.data(), salt.size());
  Bytes proof(CryptoPP::SHA256::DIGESTSIZE);
  mac.Final(proof.data());
  return proof;
}

// Message 10's body: the proof as an uncompressed byte field.
Bytes CompletionBody(const Bytes& proof) {
  VCM::CByteBuffer bytes;
  bytes.SetData(proof.data(), static_cast<std::uint32_t>(proof.size()));
  VCM::CBuffer field;
  field.WriteCompressedBytes(bytes, false);
  return Bytes(field.GetData() + VCM::MessageHeader::kSize, field.GetData() + field.GetLength());
}

class LogonTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    ASSERT_TRUE(m_application->OnStart());
    AddUser("bob", "s3cret", false);
    AddUser("carol", "pw", true);
    AddUser("dave", "", false);
    m_events.clear();
  }

  void AddUser(const std::string& name, const std::string& password, bool disabled) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName,
                         &transaction);
    VDB::TUserRecord user;
    user.UserName = name;
    if (!password.empty()) {
      const CUserContext::Digest digest = CUserContext::ComputeDigest(name, password);
      user.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
    }
    const std::uint8_t flag = disabled ? 1 : 0;
    user.Properties.AddProperty(VDB::TUserRecord::kPropDisabled, &flag, 1);
    users.Add(user);
    users.Close();
    transaction.Commit();
  }

  // Makes the server-level set for everyone the only one, with the policy flag on.
  void GrantPolicy(std::uint16_t policy) {
    VDB::TPolicySetRecord set;
    const std::uint8_t on = 1;
    set.PolicySet.AddProperty(policy, &on, 1);
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator sets(m_application->GetPolicySetTable(), 0, &transaction);
    VDB::TPolicySetRecord old;
    while (sets.GetFirst(old, true)) sets.Delete(old);
    sets.Add(set);
    sets.Close();
    transaction.Commit();
    m_application->InvalidatePolicySets();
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

  // A request that only a logged-on connection serves: refused and closing otherwise.
  bool ServesLoggedOnRequests() {
    Request(5, {0, 0});
    return !m_connection->IsCloseRequested();
  }
};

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

TEST_F(LogonTest, UnprovenCompletionIsRefusedAndLogsNobodyOn) {
  // Each case: how message 10 goes wrong after a message 9 for bob (or without one).
  enum class Kind { kWrongPassword, kEmptyBody, kNoPasswordLogon, kReplayedProof, kOldSalt };
  for (const Kind kind : {Kind::kWrongPassword, Kind::kEmptyBody, Kind::kNoPasswordLogon,
                          Kind::kReplayedProof, Kind::kOldSalt}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Fresh();
    Bytes salt;
    Bytes body;
    if (kind != Kind::kNoPasswordLogon) {
      ASSERT_EQ(AskSalt("bob", salt), 0);
      body = CompletionBody(Proof("bob", "s3cret", salt));
    }
    if (kind == Kind::kWrongPassword) body = CompletionBody(Proof("bob", "other", salt));
    if (kind == Kind::kEmptyBody) body.clear();
    if (kind == Kind::kReplayedProof) {
      // The proof of the first salt, replayed after a new message 9 issued another.
      Bytes second;
      ASSERT_EQ(AskSalt("bob", second), 0);
      ASSERT_NE(second, salt);
    }
    if (kind == Kind::kOldSalt) {
      // A spent salt: the first message 10 failed, the second brings the right proof.
      ASSERT_EQ(Complete({}).size(), 1u);
    }
    m_events.clear();
    const auto frames = Complete(body);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Message, 2);
    EXPECT_EQ(frames[0].Body(), Bytes{4});
    EXPECT_EQ(Codes(), std::vector<std::string>{"W0003"});
    if (kind != Kind::kNoPasswordLogon) {
      EXPECT_EQ(TextOf("W0003"),
                "User bob@ws1 has failed to logon.\n\nThe password was incorrect.");
    }
    EXPECT_FALSE(m_connection->IsLoggedOn());
    EXPECT_FALSE(ServesLoggedOnRequests());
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
  GrantPolicy(40);
  Bytes salt;
  ASSERT_EQ(AskSalt("bob", salt), 0);
  const auto frames = Complete(CompletionBody(Proof("bob", "s3cret", salt)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Message, 13);
  EXPECT_EQ(frames[0].AsBuffer().ReadString(), "Only SSL/TLS connections are allowed");
  EXPECT_EQ(frames[1].Body(), Bytes{4});
  EXPECT_FALSE(m_connection->IsLoggedOn());
}

TEST_F(LogonTest, AuditedLogonReportsEvent100) {
  GrantPolicy(20);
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

}  // namespace
}  // namespace KORVAN::VSM::Test
