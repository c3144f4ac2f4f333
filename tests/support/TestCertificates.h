#pragma once
// Certificates, keys and revocation lists made at run time for TLS tests (no key is ever
// stored in the tree), and an in-memory pair of TLS sessions that pumps bytes until both
// handshakes are done. Binaries using this link deps::openssl.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/TlsSession.h"

namespace KORVAN::Test {

struct TPemIdentity {
  std::string CertificatePem;
  std::string KeyPem;
  long Serial = 0;
};

// Signs certificates and a revocation list with one CA key (EC P-256, cheap to make).
class CTestCa {
 public:
  struct TCertificateSpec {
    // Empty: the subject has no common name, only an organisation and an e-mail address (the
    // usual e-mail-only certificate).
    std::string CommonName;
    std::string Email;  // an e-mail alternative name when not empty
    long ValidFromDays = -1;
    long ValidToDays = 30;
    bool IsCa = false;
    const char* ExtendedUsage = nullptr;  // e.g. "serverAuth"; none when null
    bool RsaKey = false;                  // an RSA key (2048 bits) instead of EC P-256
  };
  static TCertificateSpec Named(std::string commonName, long validFromDays = -1,
                                long validToDays = 30) {
    TCertificateSpec spec;
    spec.CommonName = std::move(commonName);
    spec.ValidFromDays = validFromDays;
    spec.ValidToDays = validToDays;
    return spec;
  }

  explicit CTestCa(const std::string& name, long validFromDays = -1, long validToDays = 365) {
    m_key.reset(MakeKey());
    TCertificateSpec spec = Named(name, validFromDays, validToDays);
    spec.IsCa = true;
    m_certificate.reset(Build(spec, m_key.get(), nullptr, nullptr));
  }

  std::string CertificatePem() const { return ToPem(m_certificate.get()); }

  // A certificate for a fresh key, signed by this CA.
  TPemIdentity Issue(const TCertificateSpec& spec) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        spec.RsaKey ? EVP_RSA_gen(2048) : MakeKey(), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        Build(spec, key.get(), m_certificate.get(), m_key.get()), X509_free);
    TPemIdentity identity;
    identity.CertificatePem = ToPem(certificate.get());
    identity.KeyPem = KeyToPem(key.get());
    identity.Serial = ASN1_INTEGER_get(X509_get0_serialNumber(certificate.get()));
    return identity;
  }

  // A current revocation list naming the serials given.
  std::string RevocationListPem(const std::vector<long>& serials) const {
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(m_certificate.get()));
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(X509_gmtime_adj(nullptr, -3600),
                                                               ASN1_TIME_free);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, 86400),
                                                               ASN1_TIME_free);
    X509_CRL_set1_lastUpdate(crl, last.get());
    X509_CRL_set1_nextUpdate(crl, next.get());
    for (long serial : serials) {
      X509_REVOKED* revoked = X509_REVOKED_new();
      ASN1_INTEGER* number = ASN1_INTEGER_new();
      ASN1_INTEGER_set(number, serial);
      X509_REVOKED_set_serialNumber(revoked, number);
      ASN1_INTEGER_free(number);
      X509_REVOKED_set_revocationDate(revoked, last.get());
      X509_CRL_add0_revoked(crl, revoked);
    }
    X509_CRL_sort(crl);
    EXPECT_GT(X509_CRL_sign(crl, m_key.get(), EVP_sha256()), 0);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(out, crl);
    X509_CRL_free(crl);
    return Drain(out);
  }

 private:
  static EVP_PKEY* MakeKey() { return EVP_EC_gen("P-256"); }

  static void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    EXPECT_NE(extension, nullptr);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }

  X509* Build(const TCertificateSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++m_nextSerial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), spec.ValidFromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), spec.ValidToDays * 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    auto addEntry = [name](const char* field, const std::string& value) {
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    };
    if (!spec.CommonName.empty()) {
      addEntry("CN", spec.CommonName);
    } else {
      addEntry("O", "Test Organisation");
      addEntry("emailAddress", spec.Email.empty() ? "nobody@example.test" : spec.Email);
    }
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : certificate;
    if (spec.IsCa) {
      AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
      AddExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (!spec.Email.empty())
      AddExtension(certificate, signer, NID_subject_alt_name, ("email:" + spec.Email).c_str());
    if (spec.ExtendedUsage != nullptr)
      AddExtension(certificate, signer, NID_ext_key_usage, spec.ExtendedUsage);
    EXPECT_GT(X509_sign(certificate, issuerKey ? issuerKey : key, EVP_sha256()), 0);
    return certificate;
  }

  static std::string Drain(BIO* out) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(out);
    return text;
  }
  static std::string ToPem(X509* certificate) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    return Drain(out);
  }
  static std::string KeyToPem(EVP_PKEY* key) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    return Drain(out);
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> m_certificate{nullptr, X509_free};
  long m_nextSerial = 0;
};

// Moves bytes between the two sessions until neither has anything to send; then both
// handshakes must be complete. Throws the handshake's error.
inline void CompleteHandshake(Platform::CTlsSession& client, Platform::CTlsSession& server) {
  for (int round = 0; round < 16; ++round) {
    const bool clientDone = client.Handshake();
    std::vector<std::uint8_t> bytes = client.TakeOutgoing();
    server.PutIncoming(bytes.data(), bytes.size());
    const bool serverDone = server.Handshake();
    std::vector<std::uint8_t> answer = server.TakeOutgoing();
    client.PutIncoming(answer.data(), answer.size());
    if (clientDone && serverDone && bytes.empty() && answer.empty()) return;
  }
  ADD_FAILURE() << "the TLS handshake did not finish";
}

}  // namespace KORVAN::Test
