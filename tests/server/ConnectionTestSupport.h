#pragma once
// What the connection tests share: a target that records its requests and hands out stepwise
// work, a sink that collects drained output, a fixture with the in-process connection, the
// bodies of the password logon (message 9, then message 10 with the proof), and a logged-on
// client on a registered connection with the bodies of its repository requests.

#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/CConnection.h"
#include "server/CMsgTarget.h"
#include "server/CUserContext.h"
#include "server/ServerTestSupport.h"
#include "support/CFrameReader.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM::Test {

// ---- the password logon -------------------------------------------------------------------

// A string field as the client writes it.
inline void AppendString(std::vector<std::uint8_t>& body, const std::string& text) {
  body.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(text.size()));
  body.insert(body.end(), text.begin(), text.end());
}

// Message 9's body: host, user name and the TLS flag the client declares.
inline std::vector<std::uint8_t> LogonBody(const std::string& host, const std::string& name) {
  std::vector<std::uint8_t> body;
  AppendString(body, host);
  AppendString(body, name);
  body.push_back(1);
  return body;
}

// The client's proof, computed here with Crypto++ directly.
inline std::vector<std::uint8_t> Proof(const std::string& name, const std::string& password,
                                       const std::vector<std::uint8_t>& salt) {
  const CUserContext::Digest digest = CUserContext::ComputeDigest(name, password);
  CryptoPP::HMAC<CryptoPP::SHA256> mac(digest.data(), digest.size());
  mac.Update(salt.data(), salt.size());
  std::vector<std::uint8_t> proof(CryptoPP::SHA256::DIGESTSIZE);
  mac.Final(proof.data());
  return proof;
}

// Message 10's body: the proof as an uncompressed byte field.
inline std::vector<std::uint8_t> CompletionBody(const std::vector<std::uint8_t>& proof) {
  VCM::CByteBuffer bytes;
  bytes.SetData(proof.data(), static_cast<std::uint32_t>(proof.size()));
  VCM::CBuffer field;
  field.WriteCompressedBytes(bytes, false);
  return std::vector<std::uint8_t>(field.GetData() + VCM::MessageHeader::kSize,
                                   field.GetData() + field.GetLength());
}

// The salt of message 9's answer (message 1), which must give code 0.
inline std::vector<std::uint8_t> SaltOf(const KORVAN::Test::TFrame& answer) {
  VCM::CBuffer reply = answer.AsBuffer();
  EXPECT_EQ(reply.ReadUInt8(), 0);
  VCM::CByteBuffer bytes;
  reply.ReadCompressedBytes(bytes);
  return std::vector<std::uint8_t>(bytes.GetData(), bytes.GetData() + bytes.GetLength());
}

// Adds a user who logs on with the password (none: no password logon), enabled or not.
inline void AddLogonUser(CApplication& application, const std::string& name,
                         const std::string& password, bool disabled) {
  VDB::CTransaction transaction(*application.GetDatabase(), 60000);
  VDB::CIterator users(application.GetUserTable(), VDB::CUserTable::kIndexUserName, &transaction);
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

// Adds a user who may log on with a Unix password (property 3), checked by PAM.
inline void AddUnixLogonUser(CApplication& application, const std::string& name) {
  VDB::CTransaction transaction(*application.GetDatabase(), 60000);
  VDB::CIterator users(application.GetUserTable(), VDB::CUserTable::kIndexUserName, &transaction);
  VDB::TUserRecord user;
  user.UserName = name;
  const std::uint8_t allowed = 1;
  user.Properties.AddProperty(3, &allowed, 1);
  users.Add(user);
  users.Close();
  transaction.Commit();
}

class CTestTarget : public CMsgTarget {
 public:
  explicit CTestTarget(CConnectBase* connection, ObjectKind kind = ObjectKind::kFileEnum)
      : CMsgTarget(connection, kind) {}

  // Answers every request with {0}.
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override {
    Requests.push_back(request.GetMessageId());
    reply.WriteUInt8(0);
    SendReply(request, reply);
  }
  // Each step sends one message of StepBytes bytes while steps remain.
  bool Continue() override {
    if (Steps == 0) return false;
    --Steps;
    ++StepsDone;
    VCM::CBuffer message;
    message.AppendText(std::string(StepBytes, 'x'));
    Send(3, message);
    return true;
  }

  std::vector<std::uint16_t> Requests;
  int Steps = 0;
  int StepsDone = 0;
  std::size_t StepBytes = 1000;
};

class CRecordingSink : public IOutputSink {
 public:
  void OnOutputBlock(const std::uint8_t* bytes, std::uint32_t size) override {
    Bytes.insert(Bytes.end(), bytes, bytes + size);
    ++Blocks;
  }
  // The frames of the bytes received so far (all of them, from the start).
  std::vector<KORVAN::Test::TFrame> Frames() const {
    VCM::CDataQueue queue;
    queue.Write(Bytes.data(), static_cast<std::uint32_t>(Bytes.size()));
    KORVAN::Test::CFrameReader reader;
    return reader.Read(queue);
  }
  std::vector<std::uint8_t> Bytes;
  int Blocks = 0;
};

// Hands one whole frame to the connection, serves it and flushes the output into the sink;
// the frames the sink got since `seen`, which moves on past them.
inline std::vector<KORVAN::Test::TFrame> ServeFrame(CConnection& connection,
                                                    const CRecordingSink& sink, std::size_t& seen,
                                                    const std::vector<std::uint8_t>& frame) {
  connection.ReceiveBytes(frame.data(), static_cast<std::uint32_t>(frame.size()));
  connection.ProcessInput();
  connection.FlushOutput();
  const auto all = sink.Frames();
  std::vector<KORVAN::Test::TFrame> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen),
                                          all.end());
  seen = all.size();
  return fresh;
}

// ---- a logged-on client of the connection-level requests ------------------------------------

using RequestBytes = std::vector<std::uint8_t>;
inline RequestBytes U32Bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

inline void AppendBytes(RequestBytes& body, const RequestBytes& more) {
  body.insert(body.end(), more.begin(), more.end());
}

// A client of version 2016.1.0 without flags.
inline RequestBytes HelloOf2016() {
  RequestBytes body(8, 0);
  body.insert(body.end(), {0x07, 0xE0, 0, 1, 0, 0, 0, 0, 0, 0});
  body.insert(body.end(), 20, 0);  // the identity
  AppendString(body, "");
  return body;
}

// Message 5 for a repository with a first stream ("main" unless given) in a development folder.
inline RequestBytes CreationBody(const std::string& name, const std::string& stream = "main") {
  RequestBytes body;
  AppendString(body, name);
  AppendString(body, stream);
  body.insert(body.end(), {1, 0, 0});
  AppendString(body, "");
  AppendBytes(body, U32Bytes(0));
  AppendBytes(body, U32Bytes(0));
  return body;
}

inline RequestBytes IdAndName(std::uint32_t id, const std::string& name) {
  RequestBytes body = U32Bytes(id);
  AppendString(body, name);
  return body;
}

// A client on a registered connection (its output reaches the sink when flushed).
struct TClient {
  explicit TClient(CApplication& application)
      : Connection(std::make_unique<CConnection>(application, &Sink, std::nullopt, "10.0.0.9")) {}
  // Sends one request; the frames the connection wrote since the last one.
  std::vector<KORVAN::Test::TFrame> Ask(std::uint16_t message, const RequestBytes& body = {},
                                        std::uint32_t tag = 0) {
    return ServeFrame(*Connection, Sink, Seen, KORVAN::Test::MakeFrame(tag, 0, message, body));
  }
  // The hello, then the password logon; the frames after message 10.
  std::vector<KORVAN::Test::TFrame> LogOn(const std::string& name, const std::string& password) {
    Ask(7, HelloOf2016());
    const auto salted = Ask(9, LogonBody("ws1", name));
    EXPECT_EQ(salted.size(), 1u);
    const RequestBytes salt = SaltOf(salted.at(0));
    auto frames = Ask(10, CompletionBody(Proof(name, password, salt)));
    EXPECT_TRUE(Connection->IsLoggedOn());
    return frames;
  }

  CRecordingSink Sink;  // outlives the connection, which drains into it at its end
  std::unique_ptr<CConnection> Connection;
  std::size_t Seen = 0;
};

class ConnectionTest : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    m_connection = MakeInProcess();
  }
  void TearDown() override { m_connection.reset(); }

  std::unique_ptr<CConnection> MakeInProcess() {
    return std::make_unique<CConnection>(*m_application, nullptr, std::nullopt, "Fast Import");
  }
  // The frames written since the last call.
  std::vector<KORVAN::Test::TFrame> Output() {
    return m_reader->Read(m_connection->GetOutputQueue());
  }
  // Injects one frame and lets the connection dispatch it. The client sends it only once the
  // hold that a refused logon puts on the connection's input has passed.
  void Inject(const std::vector<std::uint8_t>& frame) {
    m_clock.Advance(m_connection->GetInputHoldMs());
    m_connection->ReceiveBytes(frame.data(), static_cast<std::uint32_t>(frame.size()));
    m_connection->ProcessInput();
  }
  void Request(std::uint16_t message, const std::vector<std::uint8_t>& body = {},
               std::uint16_t target = 0, std::uint32_t tag = 0) {
    Inject(KORVAN::Test::MakeFrame(tag, target, message, body));
  }
  // A new in-process connection with a new reader.
  void Fresh() {
    m_connection = MakeInProcess();
    m_reader = std::make_unique<KORVAN::Test::CFrameReader>();
  }
  // User 7 logged on, with or without the submit right that the logon judges.
  void LogOn(bool canSubmit = true) {
    m_connection->GetUserContext().GetRecord().ID = 7;
    m_connection->SetCanSubmit(canSubmit);
  }

  // Declared before the connection, so that it outlives it.
  CRecordingSink m_sink;
  std::unique_ptr<CConnection> m_connection;
  std::unique_ptr<KORVAN::Test::CFrameReader> m_reader =
      std::make_unique<KORVAN::Test::CFrameReader>();
};

}  // namespace KORVAN::VSM::Test
