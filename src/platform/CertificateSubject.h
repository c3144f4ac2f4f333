#pragma once
// The subject of a certificate as one line of text, where the Windows server searched the
// certificate store's subject strings: the RFC 2253 form ("CN=server.example,O=Korvan").

#include <optional>
#include <string>

namespace KORVAN::Platform {

// The subject of the first certificate of a PEM text; nullopt when there is none.
std::optional<std::string> GetCertificateSubject(const std::string& pem);

}  // namespace KORVAN::Platform
