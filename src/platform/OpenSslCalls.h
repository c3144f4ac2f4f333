/*
 * Routes the program's OpenSSL calls through two lazily loaded function tables. The symbol lists
 * are expanded into the tables first; only then do the macros below give each function name a new
 * meaning, so ordinary call sites compile unchanged but reach a table member. That order matters:
 * with the macros defined earlier, the lists and OpenSSL's own declarations would be rewritten
 * too. The owners at the end come after the macros, so their frees also go through the tables.
 */
#pragma once
// OpenSSL 3, loaded on first use (platform/LazyLibrary.h): libssl.so.3 for the TLS sessions,
// libcrypto.so.3 for certificates, PEM texts, memory BIOs and the error queue. Include after
// every OpenSSL header; the TLS sessions and the certificate subject call OpenSSL through here.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/safestack.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/LazyLibrary.h"

// The libssl functions the program calls.
#define KORVAN_LIBSSL_SYMBOLS(X) \
  X(SSL_CTX_check_private_key)   \
  X(SSL_CTX_ctrl)                \
  X(SSL_CTX_free)                \
  X(SSL_CTX_get_cert_store)      \
  X(SSL_CTX_new)                 \
  X(SSL_CTX_set_cipher_list)     \
  X(SSL_CTX_set_verify)          \
  X(SSL_CTX_use_PrivateKey)      \
  X(SSL_CTX_use_certificate)     \
  X(SSL_do_handshake)            \
  X(SSL_free)                    \
  X(SSL_get1_peer_certificate)   \
  X(SSL_get_error)               \
  X(SSL_get_peer_cert_chain)     \
  X(SSL_new)                     \
  X(SSL_read)                    \
  X(SSL_set_accept_state)        \
  X(SSL_set_bio)                 \
  X(SSL_set_connect_state)       \
  X(SSL_write)                   \
  X(TLS_client_method)           \
  X(TLS_server_method)

// The libcrypto functions the program calls, also through OpenSSL's own macros
// (OPENSSL_free, sk_..._num, BIO_get_mem_data, ...).
#define KORVAN_LIBCRYPTO_SYMBOLS(X) \
  X(ASN1_STRING_to_UTF8)            \
  X(BIO_ctrl)                       \
  X(BIO_ctrl_pending)               \
  X(BIO_free)                       \
  X(BIO_new)                        \
  X(BIO_new_mem_buf)                \
  X(BIO_read)                       \
  X(BIO_s_mem)                      \
  X(BIO_write)                      \
  X(CRYPTO_free)                    \
  X(ERR_clear_error)                \
  X(ERR_error_string_n)             \
  X(ERR_get_error)                  \
  X(EVP_PKEY_free)                  \
  X(OPENSSL_sk_num)                 \
  X(OPENSSL_sk_value)               \
  X(PEM_read_bio_PrivateKey)        \
  X(PEM_read_bio_X509)              \
  X(PEM_read_bio_X509_CRL)          \
  X(X509_CRL_free)                  \
  X(X509_NAME_ENTRY_get_data)       \
  X(X509_NAME_get_entry)            \
  X(X509_NAME_get_index_by_NID)     \
  X(X509_NAME_print_ex)             \
  X(X509_STORE_CTX_free)            \
  X(X509_STORE_CTX_get_error)       \
  X(X509_STORE_CTX_init)            \
  X(X509_STORE_CTX_new)             \
  X(X509_STORE_CTX_set_flags)       \
  X(X509_STORE_CTX_set_purpose)     \
  X(X509_STORE_add_cert)            \
  X(X509_STORE_add_crl)             \
  X(X509_cmp_current_time)          \
  X(X509_email_free)                \
  X(X509_free)                      \
  X(X509_get0_notAfter)             \
  X(X509_get0_notBefore)            \
  X(X509_get1_email)                \
  X(X509_get_subject_name)          \
  X(X509_verify_cert)

namespace KORVAN::Platform {

// libssl loads its own libcrypto; each table still resolves its names in its own file, so a
// missing symbol is reported against the library that should have it.
KORVAN_LAZY_LIBRARY(TLibSsl, LibSsl, "libssl.so.3", KORVAN_LIBSSL_SYMBOLS)

KORVAN_LAZY_LIBRARY(TLibCrypto, LibCrypto, "libcrypto.so.3", KORVAN_LIBCRYPTO_SYMBOLS)

}  // namespace KORVAN::Platform

// Names the table member for one function. A macro such as SSL_free expands to this with its own
// name as the argument; the preprocessor does not expand a name again inside its own expansion, so
// the member name survives. The leading :: makes it work from any namespace. A newly used function
// needs both an entry in the symbol list and a define below.
#define KORVAN_LIBSSL(name) (::KORVAN::Platform::LibSsl().name)
#define KORVAN_LIBCRYPTO(name) (::KORVAN::Platform::LibCrypto().name)

// clang-format off
#define SSL_CTX_check_private_key KORVAN_LIBSSL(SSL_CTX_check_private_key)
// OpenSSL's setter macros, such as SSL_CTX_set_mode, expand to this name at the call site and are
// redirected with it.
#define SSL_CTX_ctrl KORVAN_LIBSSL(SSL_CTX_ctrl)
#define SSL_CTX_free KORVAN_LIBSSL(SSL_CTX_free)
// The store returned still belongs to the context, so callers must not free it.
#define SSL_CTX_get_cert_store KORVAN_LIBSSL(SSL_CTX_get_cert_store)
#define SSL_CTX_new KORVAN_LIBSSL(SSL_CTX_new)
// Governs TLS 1.2 and older; the TLS 1.3 suites have a separate setter.
#define SSL_CTX_set_cipher_list KORVAN_LIBSSL(SSL_CTX_set_cipher_list)
#define SSL_CTX_set_verify KORVAN_LIBSSL(SSL_CTX_set_verify)
#define SSL_CTX_use_PrivateKey KORVAN_LIBSSL(SSL_CTX_use_PrivateKey)
#define SSL_CTX_use_certificate KORVAN_LIBSSL(SSL_CTX_use_certificate)
#define SSL_do_handshake KORVAN_LIBSSL(SSL_do_handshake)
#define SSL_free KORVAN_LIBSSL(SSL_free)
// The caller receives its own reference to the certificate, which X509Ptr can hold.
#define SSL_get1_peer_certificate KORVAN_LIBSSL(SSL_get1_peer_certificate)
// Reads the calling thread's error queue as well as the result passed in, so it has to follow the
// TLS call directly, on the same thread.
#define SSL_get_error KORVAN_LIBSSL(SSL_get_error)
// Unlike the peer certificate above, the chain is borrowed from the session and must not be freed.
#define SSL_get_peer_cert_chain KORVAN_LIBSSL(SSL_get_peer_cert_chain)
#define SSL_new KORVAN_LIBSSL(SSL_new)
#define SSL_read KORVAN_LIBSSL(SSL_read)
#define SSL_set_accept_state KORVAN_LIBSSL(SSL_set_accept_state)
// The session takes over the BIOs passed here and frees them itself; a BioPtr has to release its
// pointer, or the BIO would be freed twice.
#define SSL_set_bio KORVAN_LIBSSL(SSL_set_bio)
#define SSL_set_connect_state KORVAN_LIBSSL(SSL_set_connect_state)
#define SSL_write KORVAN_LIBSSL(SSL_write)
#define TLS_client_method KORVAN_LIBSSL(TLS_client_method)
#define TLS_server_method KORVAN_LIBSSL(TLS_server_method)

// Allocates the UTF-8 buffer it hands back, which the caller returns with OPENSSL_free, and so
// through CRYPTO_free below.
#define ASN1_STRING_to_UTF8 KORVAN_LIBCRYPTO(ASN1_STRING_to_UTF8)
#define BIO_ctrl KORVAN_LIBCRYPTO(BIO_ctrl)
#define BIO_ctrl_pending KORVAN_LIBCRYPTO(BIO_ctrl_pending)
#define BIO_free KORVAN_LIBCRYPTO(BIO_free)
#define BIO_new KORVAN_LIBCRYPTO(BIO_new)
// The BIO reads straight from the caller's memory without copying it, so that memory must outlive
// the BIO.
#define BIO_new_mem_buf KORVAN_LIBCRYPTO(BIO_new_mem_buf)
#define BIO_read KORVAN_LIBCRYPTO(BIO_read)
#define BIO_s_mem KORVAN_LIBCRYPTO(BIO_s_mem)
#define BIO_write KORVAN_LIBCRYPTO(BIO_write)
#define CRYPTO_free KORVAN_LIBCRYPTO(CRYPTO_free)
// Errors left over from an earlier call can make SSL_get_error misreport the next TLS operation,
// so the queue has to be empty before that operation starts.
#define ERR_clear_error KORVAN_LIBCRYPTO(ERR_clear_error)
#define ERR_error_string_n KORVAN_LIBCRYPTO(ERR_error_string_n)
#define ERR_get_error KORVAN_LIBCRYPTO(ERR_get_error)
#define EVP_PKEY_free KORVAN_LIBCRYPTO(EVP_PKEY_free)
#define OPENSSL_sk_num KORVAN_LIBCRYPTO(OPENSSL_sk_num)
#define OPENSSL_sk_value KORVAN_LIBCRYPTO(OPENSSL_sk_value)
#define PEM_read_bio_PrivateKey KORVAN_LIBCRYPTO(PEM_read_bio_PrivateKey)
// Reading past the last certificate of a PEM text returns null and also leaves an error in the
// queue.
#define PEM_read_bio_X509 KORVAN_LIBCRYPTO(PEM_read_bio_X509)
#define PEM_read_bio_X509_CRL KORVAN_LIBCRYPTO(PEM_read_bio_X509_CRL)
#define X509_CRL_free KORVAN_LIBCRYPTO(X509_CRL_free)
#define X509_NAME_ENTRY_get_data KORVAN_LIBCRYPTO(X509_NAME_ENTRY_get_data)
#define X509_NAME_get_entry KORVAN_LIBCRYPTO(X509_NAME_get_entry)
#define X509_NAME_get_index_by_NID KORVAN_LIBCRYPTO(X509_NAME_get_index_by_NID)
#define X509_NAME_print_ex KORVAN_LIBCRYPTO(X509_NAME_print_ex)
#define X509_STORE_CTX_free KORVAN_LIBCRYPTO(X509_STORE_CTX_free)
#define X509_STORE_CTX_get_error KORVAN_LIBCRYPTO(X509_STORE_CTX_get_error)
#define X509_STORE_CTX_init KORVAN_LIBCRYPTO(X509_STORE_CTX_init)
#define X509_STORE_CTX_new KORVAN_LIBCRYPTO(X509_STORE_CTX_new)
#define X509_STORE_CTX_set_flags KORVAN_LIBCRYPTO(X509_STORE_CTX_set_flags)
#define X509_STORE_CTX_set_purpose KORVAN_LIBCRYPTO(X509_STORE_CTX_set_purpose)
// The store takes its own reference, so the caller still frees the certificate it added.
#define X509_STORE_add_cert KORVAN_LIBCRYPTO(X509_STORE_add_cert)
#define X509_STORE_add_crl KORVAN_LIBCRYPTO(X509_STORE_add_crl)
// Returns 0 for an error, not for equal times, so a result of 0 must not be taken as valid.
#define X509_cmp_current_time KORVAN_LIBCRYPTO(X509_cmp_current_time)
#define X509_email_free KORVAN_LIBCRYPTO(X509_email_free)
#define X509_free KORVAN_LIBCRYPTO(X509_free)
#define X509_get0_notAfter KORVAN_LIBCRYPTO(X509_get0_notAfter)
#define X509_get0_notBefore KORVAN_LIBCRYPTO(X509_get0_notBefore)
#define X509_get1_email KORVAN_LIBCRYPTO(X509_get1_email)
#define X509_get_subject_name KORVAN_LIBCRYPTO(X509_get_subject_name)
// Only a result above 0 means verified: 0 is a failed chain and a negative value an error, so a
// plain truth test would accept errors.
#define X509_verify_cert KORVAN_LIBCRYPTO(X509_verify_cert)
// clang-format on

namespace KORVAN::Platform {

// Owners of OpenSSL objects; they free through the tables above.
struct TBioFree {
  // Runs only for a non-null pointer, as unique_ptr skips the deleter otherwise; an empty BioPtr
  // never touches the library table.
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, TBioFree>;

// Drops one reference; the certificate itself goes when the last holder lets go.
struct TX509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, TX509Free>;

}  // namespace KORVAN::Platform
