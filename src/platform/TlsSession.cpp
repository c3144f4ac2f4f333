/*
 * Runs TLS through OpenSSL without a socket: received bytes go into one memory BIO, and bytes to
 * send are drained from another. A context holds the certificate, key, CAs and revocation lists;
 * sessions share it and keep it alive. The caller alternates PutIncoming, Handshake and
 * TakeOutgoing until the handshake is complete, then uses Write and Read, still draining
 * TakeOutgoing. The handshake itself does not judge the peer's certificate, so a caller that cares
 * who the peer is must ask VerifyPeer and act on its verdict.
 */
#include "platform/TlsSession.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "platform/OpenSslCalls.h"

namespace KORVAN::Platform {

namespace {

// ECDHE key exchange (forward secret) with AES-GCM or ChaCha20-Poly1305, for ECDSA and RSA
// certificates.
constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The step that failed and OpenSSL's queued errors, oldest first; the queue is emptied.
[[noreturn]] void ThrowTlsError(const std::string& step) {
  // The queue belongs to the thread, not to a session. Entries left in it could make a later
  // SSL_get_error report a failure that is not its own.
  std::string text = step;
  unsigned long code = 0;
  char line[256];
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, line, sizeof line);
    text += "; ";
    text += line;
  }
  throw ETlsError(text);
}

// The BIO reads the caller's text in place without copying it, so the string must outlive the BIO.
// The length check comes first because OpenSSL takes the size as an int.
BioPtr PemSource(const std::string& pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw ETlsError("PEM text too long");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) ThrowTlsError("cannot read PEM text");
  return bio;
}

// Every verdict is taken after the handshake from the certificate itself, so the handshake
// accepts a client with any certificate, or none.
int AcceptAnyPeer(int, X509_STORE_CTX*) { return 1; }

SSL_CTX* Ctx(const CTlsContext& context) { return static_cast<SSL_CTX*>(context.Native()); }

// OpenSSL allocates the converted text, which is freed here after copying. A failed conversion
// allocates nothing and gives an empty name.
std::string Utf8Text(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return std::string();
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

std::string CommonName(X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // Starting after index -1 searches from the first entry, so the first common name wins when the
  // subject has several.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return std::string();
  return Utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
}

// The first e-mail address of the subject or its alternative names.
std::string EmailName(X509* certificate) {
  // The list is a copy owned by the caller, so the first address is copied out before the list is
  // freed.
  STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(certificate);
  std::string name;
  if (emails != nullptr && sk_OPENSSL_STRING_num(emails) > 0)
    name = sk_OPENSSL_STRING_value(emails, 0);
  X509_email_free(emails);
  return name;
}

// An unreadable date compares as 0, which fails either test, so such a certificate counts as
// outside its validity.
bool WithinValidity(X509* certificate) {
  // X509_cmp_current_time: negative when the time is before now, 0 when it cannot be read.
  return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
         X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

// Groups OpenSSL's verify codes into the verdicts callers tell apart. Codes not listed become
// kOther: a missing revocation list (X509_V_ERR_UNABLE_TO_GET_CRL) ends there, and the caller
// finds the code in Status.
PeerCheck FromVerifyError(long error) {
  switch (error) {
    case X509_V_ERR_CERT_REVOKED: return PeerCheck::kRevoked;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return PeerCheck::kBadSignature;
    // The leaf's own period is checked before the chain: these are about an issuer.
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return PeerCheck::kIssuerExpired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return PeerCheck::kUntrustedRoot;
    case X509_V_ERR_INVALID_PURPOSE: return PeerCheck::kWrongUsage;
    default: return PeerCheck::kOther;
  }
}

}  // namespace

CTlsContext::CTlsContext(Role role, const TTlsCredentials& credentials) : m_role(role) {
  SSL_CTX* ctx = SSL_CTX_new(role == Role::kServer ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) ThrowTlsError("cannot make a TLS context");
  m_ctx = ctx;
  try {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
      ThrowTlsError("cannot set the lowest TLS version");
    // TLS 1.2 offers forward-secret AEAD suites only; TLS 1.3 keeps OpenSSL's suites, which are
    // all of that kind.
    if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1)
      ThrowTlsError("cannot set the TLS 1.2 cipher suites");
    // Without a certificate text the private key text is not looked at, so a client that gives
    // only a key presents nothing.
    if (!credentials.CertificatePem.empty()) {
      BioPtr source = PemSource(credentials.CertificatePem);
      X509* certificate = PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr);
      if (certificate == nullptr) ThrowTlsError("cannot read the certificate");
      // The context takes its own reference, so ours is released at once, before the result is
      // examined. The key below is handled in the same way.
      const int used = SSL_CTX_use_certificate(ctx, certificate);
      X509_free(certificate);
      if (used != 1) ThrowTlsError("cannot use the certificate");
      BioPtr keySource = PemSource(credentials.PrivateKeyPem);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(keySource.get(), nullptr, nullptr, nullptr);
      if (key == nullptr) ThrowTlsError("cannot read the private key");
      const int keyUsed = SSL_CTX_use_PrivateKey(ctx, key);
      EVP_PKEY_free(key);
      if (keyUsed != 1 || SSL_CTX_check_private_key(ctx) != 1)
        ThrowTlsError("the private key does not match the certificate");
      m_hasCertificate = true;
    } else if (role == Role::kServer) {
      throw ETlsError("a TLS server needs a certificate");
    }
    // The store belongs to the context and must not be freed here. VerifyPeer later checks against
    // this same store.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!credentials.CaPem.empty()) {
      BioPtr source = PemSource(credentials.CaPem);
      int count = 0;
      // The read returns null at the end of the text, which ends the loop; two certificates give a
      // count of 2.
      while (X509* ca = PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr)) {
        const int added = X509_STORE_add_cert(store, ca);
        X509_free(ca);
        if (added != 1) ThrowTlsError("cannot add a CA certificate");
        ++count;
      }
      ERR_clear_error();  // the read past the last certificate
      if (count == 0) throw ETlsError("no CA certificate in the CA text");
    }
    if (!credentials.CrlPem.empty()) {
      BioPtr source = PemSource(credentials.CrlPem);
      while (X509_CRL* crl = PEM_read_bio_X509_CRL(source.get(), nullptr, nullptr, nullptr)) {
        const int added = X509_STORE_add_crl(store, crl);
        X509_CRL_free(crl);
        if (added != 1) ThrowTlsError("cannot add a revocation list");
        // Serves twice: it shows below that a list was found, and it makes VerifyPeer turn on
        // revocation checking.
        m_hasCrl = true;
      }
      ERR_clear_error();  // the read past the last list
      if (!m_hasCrl) throw ETlsError("no revocation list in the revocation text");
    }
    // A server asks for a client certificate and does not require one.
    SSL_CTX_set_verify(ctx, role == Role::kServer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                       role == Role::kServer ? AcceptAnyPeer : nullptr);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the context is freed
    // here.
    SSL_CTX_free(ctx);
    m_ctx = nullptr;
    throw;
  }
}

CTlsContext::~CTlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx)); }

CTlsSession::CTlsSession(std::shared_ptr<const CTlsContext> context)
    : m_context(std::move(context)) {
  SSL* ssl = SSL_new(Ctx(*m_context));
  if (ssl == nullptr) ThrowTlsError("cannot make a TLS session");
  BIO* incoming = BIO_new(BIO_s_mem());
  BIO* outgoing = BIO_new(BIO_s_mem());
  if (incoming == nullptr || outgoing == nullptr) {
    // No one else owns the buffers yet, so both are freed by hand; BIO_free accepts the null one.
    BIO_free(incoming);
    BIO_free(outgoing);
    SSL_free(ssl);
    ThrowTlsError("cannot make the session's buffers");
  }
  // An empty memory BIO reports "retry" rather than end of data.
  BIO_set_mem_eof_return(incoming, -1);
  SSL_set_bio(ssl, incoming, outgoing);  // the session owns both from here
  if (m_context->GetRole() == CTlsContext::Role::kServer)
    SSL_set_accept_state(ssl);
  else
    SSL_set_connect_state(ssl);
  m_ssl = ssl;
  m_incoming = incoming;
  m_outgoing = outgoing;
}

// Frees both BIOs along with the session, so m_incoming and m_outgoing must not be freed
// separately.
CTlsSession::~CTlsSession() { SSL_free(static_cast<SSL*>(m_ssl)); }

// Only stores the bytes; Handshake or Read processes them later. BIO_write takes an int length, so
// the input goes in pieces of at most 1 GiB: 2.5 GiB is written as 1, 1 and 0.5.
void CTlsSession::PutIncoming(const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    if (BIO_write(static_cast<BIO*>(m_incoming), bytes, chunk) != chunk)
      ThrowTlsError("cannot buffer received bytes");
    bytes += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

std::vector<std::uint8_t> CTlsSession::TakeOutgoing() {
  BIO* outgoing = static_cast<BIO*>(m_outgoing);
  // The vector is sized to what is waiting, and is empty when there is nothing to send.
  std::vector<std::uint8_t> bytes(BIO_ctrl_pending(outgoing));
  if (!bytes.empty()) {
    const int read = BIO_read(outgoing, bytes.data(), static_cast<int>(bytes.size()));
    bytes.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
  }
  return bytes;
}

// Never waits for the peer. False means that more bytes are needed: send what TakeOutgoing gives,
// put in the answer and call again. Once complete, further calls just return true.
bool CTlsSession::Handshake() {
  if (m_established) return true;
  if (m_failed) throw ETlsError("TLS handshake failed earlier");
  SSL* ssl = static_cast<SSL*>(m_ssl);
  const int result = SSL_do_handshake(ssl);
  if (result == 1) return m_established = true;
  // Must directly follow the handshake call on the same thread, since it also looks at the
  // thread's error queue.
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
  m_failed = true;
  ThrowTlsError("TLS handshake failed");
}

// The records stay in the outgoing BIO until TakeOutgoing fetches them. A size of 0 writes no
// record.
void CTlsSession::Write(const std::uint8_t* bytes, std::size_t size) {
  if (!m_established || m_failed) throw ETlsError("TLS session is not established");
  SSL* ssl = static_cast<SSL*>(m_ssl);
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    const int written = SSL_write(ssl, bytes, chunk);
    if (written <= 0) {
      // Set before the throw, so that later Read and Write calls are refused and VerifyPeer
      // reports no certificate.
      m_failed = true;
      ThrowTlsError("cannot encrypt a TLS record");
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::vector<std::uint8_t> CTlsSession::Read() {
  if (!m_established || m_failed) throw ETlsError("TLS session is not established");
  SSL* ssl = static_cast<SSL*>(m_ssl);
  std::vector<std::uint8_t> plain;
  // 16384 bytes is the most plain text one TLS record carries, so a single read can take a full
  // record.
  std::uint8_t block[16384];
  for (;;) {
    const int read = SSL_read(ssl, block, sizeof block);
    if (read > 0) {
      plain.insert(plain.end(), block, block + read);
      continue;
    }
    const int error = SSL_get_error(ssl, read);
    // An incomplete record stays buffered until more bytes arrive. ZERO_RETURN means the peer
    // closed its sending side; that also returns normally, so an empty result does not tell a
    // close from a lack of data.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
        error == SSL_ERROR_ZERO_RETURN)
      return plain;
    m_failed = true;
    ThrowTlsError("cannot decrypt a TLS record");
  }
}

// Reports failures in Check instead of throwing. Name is filled before any verdict, so a refused
// certificate is named too; only kAccepted makes the name count.
TPeerVerification CTlsSession::VerifyPeer(bool emailName) const {
  TPeerVerification result;
  if (!m_established || m_failed) return result;
  SSL* ssl = static_cast<SSL*>(m_ssl);
  // This takes a reference of our own, which each return path below must release.
  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (certificate == nullptr) return result;
  result.Name = emailName ? EmailName(certificate) : CommonName(certificate);
  // Checked ahead of the chain, so that FromVerifyError can attribute an expiry code to an issuer.
  if (!WithinValidity(certificate)) {
    result.Check = PeerCheck::kOutsideValidity;
    X509_free(certificate);
    return result;
  }
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  // The chain the peer sent only helps to find intermediates; trust comes from the context's store
  // alone.
  if (check == nullptr || X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(Ctx(*m_context)),
                                              certificate, SSL_get_peer_cert_chain(ssl)) != 1) {
    X509_STORE_CTX_free(check);
    X509_free(certificate);
    ERR_clear_error();
    result.Check = PeerCheck::kCheckFailed;
    return result;
  }
  // A certificate not meant for TLS clients then fails with X509_V_ERR_INVALID_PURPOSE, reported
  // as kWrongUsage.
  X509_STORE_CTX_set_purpose(check, X509_PURPOSE_SSL_CLIENT);
  // With revocation lists, the client's certificate must be covered by its issuer's list.
  if (m_context->HasCrl()) X509_STORE_CTX_set_flags(check, X509_V_FLAG_CRL_CHECK);
  // 1 is a valid chain, 0 a refused one with a verify code, and a negative value means the check
  // could not be completed.
  const int verified = X509_verify_cert(check);
  if (verified == 1) {
    result.Check = PeerCheck::kAccepted;
  } else if (verified < 0) {
    result.Check = PeerCheck::kCheckFailed;
  } else {
    result.Status = X509_STORE_CTX_get_error(check);
    result.Check = FromVerifyError(result.Status);
  }
  X509_STORE_CTX_free(check);
  X509_free(certificate);
  // Drops errors the check may have queued, so that they do not disturb the next TLS call on this
  // thread.
  ERR_clear_error();
  return result;
}

}  // namespace KORVAN::Platform
