/*
 * Connects a TLS server and a TLS client in memory and checks what they exchange, which cipher
 * suites they agree on and how the server judges client certificates. Encrypted bytes leave one
 * session through TakeOutgoing and enter the other through PutIncoming, so no socket takes part.
 * Application data can be written only once the handshake is done. The verdict on the client's
 * certificate is a separate step, VerifyPeer, and the handshake completes whatever that verdict
 * will be.
 */
#include "platform/TlsSession.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/TestCertificates.h"

namespace KORVAN::Platform {
namespace {

using KORVAN::Test::CTestCa;
using KORVAN::Test::TPemIdentity;

// Each call issues a new server certificate. The authority that signs it is also the one given to
// the server for checking client certificates, optionally with a revocation list.
std::shared_ptr<CTlsContext> ServerContext(CTestCa& ca, const std::string& crl = "") {
  TPemIdentity server = ca.Issue(CTestCa::Named("server.test"));
  return std::make_shared<CTlsContext>(
      CTlsContext::Role::kServer,
      TTlsCredentials{server.CertificatePem, server.KeyPem, ca.CertificatePem(), crl});
}

// A null identity makes a client that presents no certificate. The client is given no authority of
// its own, and its handshakes still complete, so the certificate checks tested here are the
// server's.
std::shared_ptr<CTlsContext> ClientContext(const KORVAN::Test::TPemIdentity* identity) {
  TTlsCredentials credentials;
  if (identity != nullptr) {
    credentials.CertificatePem = identity->CertificatePem;
    credentials.PrivateKeyPem = identity->KeyPem;
  }
  return std::make_shared<CTlsContext>(CTlsContext::Role::kClient, credentials);
}

TEST(TlsSession, CarriesBytesBothWaysAfterTheHandshake) {
  CTestCa ca("Test CA");
  CTlsSession server(ServerContext(ca));
  CTlsSession client(ClientContext(nullptr));
  EXPECT_FALSE(server.IsEstablished());
  KORVAN::Test::CompleteHandshake(client, server);
  ASSERT_TRUE(server.IsEstablished());
  ASSERT_TRUE(client.IsEstablished());

  // A TLS record carries at most 16384 bytes of plain text, so 40000 bytes need at least three
  // records (16384 + 16384 + 7232). Read has to join them again into one result.
  const std::vector<std::uint8_t> request(40000, 0x5A);
  client.Write(request.data(), request.size());
  std::vector<std::uint8_t> wire = client.TakeOutgoing();
  EXPECT_EQ(std::search(wire.begin(), wire.end(), request.begin(), request.begin() + 64),
            wire.end());  // encrypted on the wire
  server.PutIncoming(wire.data(), wire.size());
  EXPECT_EQ(server.Read(), request);

  const std::vector<std::uint8_t> answer = {1, 2, 3};
  server.Write(answer.data(), answer.size());
  wire = server.TakeOutgoing();
  client.PutIncoming(wire.data(), wire.size());
  EXPECT_EQ(client.Read(), answer);
}

// TLS 1.2 gives forward-secret AEAD suites only (ECDHE with AES-GCM or ChaCha20-Poly1305): a
// client that offers nothing else is refused; TLS 1.3 stays as OpenSSL has it.
TEST(TlsSession, Tls12OffersOnlyForwardSecretAeadSuites) {
  CTestCa ca("Test CA");
  // The ECDHE-RSA and plain RSA suites need a server with an RSA key, the ECDHE-ECDSA ones a
  // server with an elliptic curve key. With the wrong key a suite would be refused for that reason
  // alone, so Rsa selects the matching context in each case.
  CTestCa::TCertificateSpec rsa = CTestCa::Named("rsa.test");
  rsa.RsaKey = true;
  const TPemIdentity rsaServer = ca.Issue(rsa);
  const auto rsaContext = std::make_shared<CTlsContext>(
      CTlsContext::Role::kServer,
      TTlsCredentials{rsaServer.CertificatePem, rsaServer.KeyPem, ca.CertificatePem(), ""});
  const auto ecContext = ServerContext(ca);
  struct Case {
    const char* Suite;  // the client's only TLS 1.2 suite; null: a default TLS 1.3 client
    bool Rsa;
    bool Accepted;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", false, true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", false, true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", false, true},
      {"ECDHE-RSA-AES128-GCM-SHA256", true, true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true, true},
      {"ECDHE-ECDSA-AES128-SHA256", false, false},  // CBC
      {"ECDHE-ECDSA-AES128-SHA", false, false},
      {"ECDHE-RSA-AES256-SHA384", true, false},
      {"AES128-GCM-SHA256", true, false},  // RSA key exchange: no forward secrecy
      {"AES256-SHA256", true, false},
      {nullptr, false, true},
      {nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Suite != nullptr ? c.Suite : "TLS 1.3");
    const auto clientContext = ClientContext(nullptr);
    if (c.Suite != nullptr) {
      // The limits go on the native context before the session is made, because OpenSSL copies
      // them into a session when it is created. The cipher list governs TLS 1.2 and below only;
      // without the version cap both sides would settle on TLS 1.3 and the suite under test would
      // play no part.
      auto* native = static_cast<SSL_CTX*>(clientContext->Native());
      ASSERT_EQ(SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION), 1);
      ASSERT_EQ(SSL_CTX_set_cipher_list(native, c.Suite), 1);
    }
    CTlsSession server(c.Rsa ? rsaContext : ecContext);
    CTlsSession client(clientContext);
    if (c.Accepted) {
      KORVAN::Test::CompleteHandshake(client, server);
      EXPECT_TRUE(server.IsEstablished());
    } else {
      // CompleteHandshake drives both sides, so the exception may come from either; the state
      // checked afterwards is the server's.
      EXPECT_THROW(KORVAN::Test::CompleteHandshake(client, server), ETlsError);
      EXPECT_FALSE(server.IsEstablished());
    }
  }
}

TEST(TlsSession, RefusesRecordsBeforeTheHandshakeAndGarbageInIt) {
  CTestCa ca("Test CA");
  CTlsSession server(ServerContext(ca));
  const std::uint8_t byte = 0;
  EXPECT_THROW(server.Write(&byte, 1), ETlsError);
  // Asking for the peer before a handshake does not throw; it reports that there is no
  // certificate.
  EXPECT_EQ(server.VerifyPeer(false).Check, PeerCheck::kNoCertificate);
  const std::vector<std::uint8_t> garbage(64, 0x16);
  server.PutIncoming(garbage.data(), garbage.size());
  EXPECT_THROW(server.Handshake(), ETlsError);
  // Failure is final: the second call gets no new input, yet throws again instead of waiting for
  // more bytes.
  EXPECT_THROW(server.Handshake(), ETlsError);
}

TEST(TlsSession, ContextRefusesKeyOfAnotherCertificate) {
  CTestCa ca("Test CA");
  const KORVAN::Test::TPemIdentity one = ca.Issue(CTestCa::Named("one"));
  const KORVAN::Test::TPemIdentity two = ca.Issue(CTestCa::Named("two"));
  // Both certificate and key are valid by themselves, but they do not belong together. The context
  // finds this on construction, before a session could use it.
  EXPECT_THROW(CTlsContext(CTlsContext::Role::kServer,
                           TTlsCredentials{one.CertificatePem, two.KeyPem, "", ""}),
               ETlsError);
  // A server needs a certificate, while a client context is accepted with empty credentials, as
  // ClientContext(nullptr) relies on.
  EXPECT_THROW(CTlsContext(CTlsContext::Role::kServer, TTlsCredentials{}), ETlsError);
}

TEST(TlsSession, ChecksTheClientCertificate) {
  CTestCa ca("Test CA");
  CTestCa stranger("Other CA");
  // The two numbers bound the validity relative to now: -30 to -1 has already ended, and 2 to 10
  // further down has not yet begun.
  CTestCa expiredCa("Expired CA", -30, -1);
  // This certificate is issued ahead of the case table because the revocation list needs its
  // serial number.
  const KORVAN::Test::TPemIdentity revoked = ca.Issue(CTestCa::Named("revoked"));
  const std::string crl = ca.RevocationListPem({revoked.Serial});

  struct TCase {
    const char* Label;
    std::unique_ptr<KORVAN::Test::TPemIdentity> Client;
    bool EmailName;
    PeerCheck Check;
    // The name is expected even when the check fails, so a refused client can still be identified;
    // it is empty only when no certificate was sent. With EmailName set it is the e-mail address
    // instead of the common name.
    std::string Name;
  };
  auto issue = [](CTestCa& by, CTestCa::TCertificateSpec spec) {
    return std::make_unique<KORVAN::Test::TPemIdentity>(by.Issue(spec));
  };
  CTestCa::TCertificateSpec mailed = CTestCa::Named("Carol Client");
  mailed.Email = "carol@example.test";
  CTestCa::TCertificateSpec serverOnly = CTestCa::Named("server-only");
  serverOnly.ExtendedUsage = "serverAuth";
  // Each refused case has a single defect, so the expected result can come from that defect alone.
  // The certificate of "orphan", for instance, is itself within its validity and only its issuer
  // has expired.
  TCase cases[] = {
      {"valid", issue(ca, CTestCa::Named("Alice")), false, PeerCheck::kAccepted, "Alice"},
      {"e-mail name", issue(ca, mailed), true, PeerCheck::kAccepted, "carol@example.test"},
      {"no certificate", nullptr, false, PeerCheck::kNoCertificate, ""},
      {"expired", issue(ca, CTestCa::Named("old", -10, -1)), false, PeerCheck::kOutsideValidity,
       "old"},
      {"not yet valid", issue(ca, CTestCa::Named("early", 2, 10)), false,
       PeerCheck::kOutsideValidity, "early"},
      {"unknown issuer", issue(stranger, CTestCa::Named("mallory")), false,
       PeerCheck::kUntrustedRoot, "mallory"},
      {"revoked", std::make_unique<KORVAN::Test::TPemIdentity>(revoked), false, PeerCheck::kRevoked,
       "revoked"},
      {"issuer expired", issue(expiredCa, CTestCa::Named("orphan")), false,
       PeerCheck::kIssuerExpired, "orphan"},
      {"wrong usage", issue(ca, serverOnly), false, PeerCheck::kWrongUsage, "server-only"},
  };
  const TPemIdentity serverIdentity = ca.Issue(CTestCa::Named("server.test"));
  // The expired authority is among the trusted ones, so its case fails for expiry and not as an
  // unknown root; the stranger is left out on purpose of its case. An empty revocation list is
  // supplied for the expired authority too, so a missing list cannot be what gets "orphan"
  // refused.
  const auto serverContext = std::make_shared<CTlsContext>(
      CTlsContext::Role::kServer,
      TTlsCredentials{serverIdentity.CertificatePem, serverIdentity.KeyPem,
                      ca.CertificatePem() + expiredCa.CertificatePem(),
                      crl + expiredCa.RevocationListPem({})});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    CTlsSession server(serverContext);
    CTlsSession client(ClientContext(c.Client.get()));
    // This succeeds for the refused clients too. An established session therefore says nothing
    // about the certificate, and a server has to look at VerifyPeer's result.
    KORVAN::Test::CompleteHandshake(client, server);
    const TPeerVerification result = server.VerifyPeer(c.EmailName);
    EXPECT_EQ(result.Check, c.Check) << "status " << result.Status;
    EXPECT_EQ(result.Name, c.Name);
  }
}

}  // namespace
}  // namespace KORVAN::Platform
