#pragma once
// TLS over any byte transport: OpenSSL with a pair of memory BIOs. The transport hands in the
// bytes it received (PutIncoming) and sends whatever TakeOutgoing gives back; the session never
// touches a socket. After the handshake, Write encrypts and Read decrypts.
//
// States:  new --Handshake() until it returns true--> established --any fatal error--> failed
// Invariants: 1. Write and Read are used only while established.
//             2. A failed session stays failed; its peer certificate is not examined.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace KORVAN::Platform {

// A TLS context or session could not be made, or the handshake or a record failed; the text
// names the step and carries OpenSSL's error queue.
class ETlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// PEM texts of a context. A server needs certificate and key; CA (one or more certificates)
// is what client certificates are checked against; the revocation lists (one or more, of those
// CAs) are optional: with them, a client certificate whose issuer has no list is refused. A client
// may leave all empty, or give a certificate and key to present.
struct TTlsCredentials {
  std::string CertificatePem;
  std::string PrivateKeyPem;
  std::string CaPem;
  std::string CrlPem;
};

// TLS 1.2 and 1.3 only. TLS 1.2 offers the forward-secret AEAD suites alone (ECDHE with AES-GCM
// or ChaCha20-Poly1305); a client of an older version gets the protocol_version alert, which
// TakeOutgoing holds after the failed handshake.
class CTlsContext {
 public:
  enum class Role { kServer, kClient };
  // Throws ETlsError when a text does not parse or the key does not match the certificate.
  CTlsContext(Role role, const TTlsCredentials& credentials);
  ~CTlsContext();
  CTlsContext(const CTlsContext&) = delete;
  CTlsContext& operator=(const CTlsContext&) = delete;

  Role GetRole() const { return m_role; }
  void* Native() const { return m_ctx; }
  bool HasCrl() const { return m_hasCrl; }
  bool HasCertificate() const { return m_hasCertificate; }

 private:
  Role m_role;
  void* m_ctx = nullptr;  // SSL_CTX
  bool m_hasCrl = false;
  bool m_hasCertificate = false;
};

// What the check of the peer's certificate found. The chain checks run only when the
// certificate is within its validity period.
enum class PeerCheck {
  kAccepted,
  kNoCertificate,    // no established session, or the peer presented none
  kOutsideValidity,  // now is before notBefore or after notAfter
  kRevoked,
  kBadSignature,
  kIssuerExpired,
  kUntrustedRoot,  // issuer unknown, or a self-signed certificate not among the CAs
  kWrongUsage,
  kOther,        // any other chain failure; Status holds OpenSSL's verify code
  kCheckFailed,  // the check itself could not run (no memory, internal error)
};

struct TPeerVerification {
  PeerCheck Check = PeerCheck::kNoCertificate;
  // The subject's common name, or its e-mail name when asked for; empty without a certificate.
  std::string Name;
  long Status = 0;
};

class CTlsSession {
 public:
  explicit CTlsSession(std::shared_ptr<const CTlsContext> context);
  ~CTlsSession();
  CTlsSession(const CTlsSession&) = delete;
  CTlsSession& operator=(const CTlsSession&) = delete;

  void PutIncoming(const std::uint8_t* bytes, std::size_t size);
  std::vector<std::uint8_t> TakeOutgoing();
  // Advances the handshake with the bytes received so far; true once it is complete. Throws
  // ETlsError when the handshake fails; the alert that tells the peer why is then waiting in
  // TakeOutgoing.
  bool Handshake();
  bool IsEstablished() const { return m_established; }
  // Encrypts plain text into the outgoing bytes.
  void Write(const std::uint8_t* bytes, std::size_t size);
  // Decrypts every complete record received so far.
  std::vector<std::uint8_t> Read();

  // Checks the peer's certificate against the context's CAs (and CRL, when it has one) for a
  // TLS client's use; with revocation lists, the client's certificate must be covered by its
  // issuer's list (the CAs' own revocation is not checked). `emailName`: name the certificate by
  // its e-mail address.
  TPeerVerification VerifyPeer(bool emailName) const;

 private:
  std::shared_ptr<const CTlsContext> m_context;
  void* m_ssl = nullptr;       // SSL
  void* m_incoming = nullptr;  // BIO the transport writes into
  void* m_outgoing = nullptr;  // BIO the transport drains
  bool m_established = false;
  bool m_failed = false;
};

}  // namespace KORVAN::Platform
