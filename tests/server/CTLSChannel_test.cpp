/*
 * Checks how a TLS channel judges the certificate of its peer. Test authorities issue identities,
 * contexts are built from their PEM texts, and a client and a server channel complete a handshake
 * in memory before Verify asks for the verdict. That order matters, because a channel without a
 * handshake refuses. The verdict consists of a result number, the peer's name and, for some
 * refusals, a text and a short code.
 */
#include "server/CTLSChannel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/TestCertificates.h"

namespace KORVAN::VSM {
namespace {

using KORVAN::Test::CTestCa;
using KORVAN::Test::TPemIdentity;
using Platform::CTlsContext;
using Platform::TTlsCredentials;

// Builds a client context with the given identity; null gives a client that presents no
// certificate. No authority is set, so these clients serve to be judged by the server and not to
// judge it.
std::shared_ptr<CTlsContext> ClientContext(const TPemIdentity* identity) {
  TTlsCredentials credentials;
  if (identity != nullptr) {
    credentials.CertificatePem = identity->CertificatePem;
    credentials.PrivateKeyPem = identity->KeyPem;
  }
  return std::make_shared<CTlsContext>(CTlsContext::Role::kClient, credentials);
}

struct TVerified {
  int Result;
  std::string Name, Text, Code;
};

// The result starts at -1 and the texts at "?", values that the tests do not expect. An output
// that the call leaves untouched therefore differs from one it has set to an empty string.
TVerified Verify(const CTLSChannel& channel) {
  TVerified verified{-1, "?", "?", "?"};
  verified.Result = channel.VerifyCredentials(verified.Name, verified.Text, verified.Code);
  return verified;
}

TEST(CTLSChannel, VerifiesTheClientCertificateWithReasons) {
  CTestCa ca("Test CA");
  CTestCa stranger("Other CA");
  CTestCa unlisted("Unlisted CA");  // trusted, but has no revocation list
  // Issued before the server context is made, because its serial number has to be in the
  // revocation list that the context receives.
  const TPemIdentity revoked = ca.Issue(CTestCa::Named("revoked"));
  const TPemIdentity server = ca.Issue(CTestCa::Named("server.test"));
  // The server trusts both authorities, their certificates joined in one PEM text, but gets a
  // revocation list from the first alone. The stranger's authority appears in neither.
  const auto serverContext = std::make_shared<CTlsContext>(
      CTlsContext::Role::kServer, TTlsCredentials{server.CertificatePem, server.KeyPem,
                                                  ca.CertificatePem() + unlisted.CertificatePem(),
                                                  ca.RevocationListPem({revoked.Serial})});

  struct TCase {
    const char* Label;
    // A null pointer stands for a client without a certificate.
    std::unique_ptr<TPemIdentity> Client;
    TVerified Expected;
  };
  auto issue = [](CTestCa& by, const CTestCa::TCertificateSpec& spec) {
    return std::make_unique<TPemIdentity>(by.Issue(spec));
  };
  // Result 0 is a valid certificate, 1 one that has merely expired, and 2 the remaining refusals.
  // The revoked case copies the identity made above, since a newly issued one would have another
  // serial number.
  TCase cases[] = {
      {"valid", issue(ca, CTestCa::Named("Alice")), {0, "Alice", "", ""}},
      {"expired yesterday", issue(ca, CTestCa::Named("old", -10, -1)), {1, "old", "", ""}},
      {"no certificate", nullptr, {2, "", "", ""}},
      {"unknown issuer",
       issue(stranger, CTestCa::Named("mallory")),
       {2, "mallory", "The Certificate is not signed by a trusted Certificate Authority",
        "untrusted-root"}},
      {"revoked",
       std::make_unique<TPemIdentity>(revoked),
       {2, "revoked", "The certificate has been revoked", "cert-revoked"}},
      // The issuer's revocation list is missing: OpenSSL's "unable to get CRL" (3).
      {"no list of its issuer",
       issue(unlisted, CTestCa::Named("loose")),
       {2, "loose", "Unexpected certificate policy status 0x3", "unknown-3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    CTLSChannel channel(serverContext);
    CTLSChannel client(ClientContext(c.Client.get()));
    EXPECT_EQ(channel.GetMode(), CTLSChannel::Mode::kServer);
    KORVAN::Test::CompleteHandshake(client.GetSession(), channel.GetSession());
    // The handshake completes in all six cases, even with a revoked certificate or none. A
    // connection that stands therefore says nothing about the client; that decision is left to
    // VerifyCredentials.
    ASSERT_TRUE(channel.IsEstablished());
    const TVerified verified = Verify(channel);
    EXPECT_EQ(verified.Result, c.Expected.Result);
    EXPECT_EQ(verified.Name, c.Expected.Name);
    EXPECT_EQ(verified.Text, c.Expected.Text);
    EXPECT_EQ(verified.Code, c.Expected.Code);
  }
}

TEST(CTLSChannel, RefusesWithoutHandshakeOrOwnCertificate) {
  CTestCa ca("Test CA");
  const TPemIdentity server = ca.Issue(CTestCa::Named("server.test"));
  const CTLSChannel fresh(std::make_shared<CTlsContext>(
      CTlsContext::Role::kServer,
      TTlsCredentials{server.CertificatePem, server.KeyPem, ca.CertificatePem(), ""}));
  const TVerified none = Verify(fresh);
  EXPECT_EQ(none.Result, CTLSChannel::kRefused);
  // The name and the code are empty and no longer "?", so a refusal before the handshake does
  // write its outputs.
  EXPECT_EQ(none.Name, "");
  EXPECT_EQ(none.Code, "");

  // A client channel without a certificate of its own checks nothing.
  const CTLSChannel bare(ClientContext(nullptr));
  EXPECT_EQ(bare.GetMode(), CTLSChannel::Mode::kClient);
  EXPECT_EQ(Verify(bare).Result, CTLSChannel::kRefused);
}

TEST(CTLSChannel, ClientNamesTheServerByItsEmailName) {
  CTestCa ca("Test CA");
  CTestCa::TCertificateSpec spec = CTestCa::Named("Server Display Name");
  spec.Email = "server@example.test";
  const TPemIdentity server = ca.Issue(spec);
  // The client needs an identity of its own here, because a client channel without one refuses
  // without looking at the server.
  const TPemIdentity client = ca.Issue(CTestCa::Named("client"));
  CTLSChannel serverChannel(std::make_shared<CTlsContext>(
      CTlsContext::Role::kServer,
      TTlsCredentials{server.CertificatePem, server.KeyPem, ca.CertificatePem(), ""}));
  CTLSChannel clientChannel(std::make_shared<CTlsContext>(
      CTlsContext::Role::kClient,
      TTlsCredentials{client.CertificatePem, client.KeyPem, ca.CertificatePem(), ""}));
  KORVAN::Test::CompleteHandshake(clientChannel.GetSession(), serverChannel.GetSession());
  const TVerified verified = Verify(clientChannel);
  EXPECT_EQ(verified.Result, CTLSChannel::kAccepted);
  // The e-mail name takes the place of the common name "Server Display Name". In the first test
  // the certificates are made with a plain name, and that is what the server reports.
  EXPECT_EQ(verified.Name, "server@example.test");
}

}  // namespace
}  // namespace KORVAN::VSM
