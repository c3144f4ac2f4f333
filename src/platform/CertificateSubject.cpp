/*
 * Parses a PEM certificate from memory and prints its subject into a second memory BIO.
 */
#include "platform/CertificateSubject.h"

#include "platform/OpenSslCalls.h"

namespace KORVAN::Platform {

std::optional<std::string> GetCertificateSubject(const std::string& pem) {
  const BioPtr input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!input) return std::nullopt;
  const X509Ptr certificate(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
  if (!certificate) return std::nullopt;
  const BioPtr output(BIO_new(BIO_s_mem()));
  // Without ASN1_STRFLGS_ESC_MSB, bytes above 127 stay as they are instead of becoming backslash
  // escapes.
  if (!output || X509_NAME_print_ex(output.get(), X509_get_subject_name(certificate.get()), 0,
                                    XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return std::nullopt;
  char* text = nullptr;
  // The text belongs to the BIO, so it is copied out by size.
  const long size = BIO_get_mem_data(output.get(), &text);
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace KORVAN::Platform
