#pragma once
// Fixed texts of the server application and its connections. Tests compare them exactly.

namespace KORVAN::VSM::Text {

// The connect gate's refusal of a plain connection for a user who must use an encrypted one.
inline constexpr char kSecureConnectionsOnly[] = "Only SSL/TLS connections are allowed";

// A logon whose user or group list target cannot be made (the object layer installed none).
inline constexpr char kListTargetNotAvailable[] = "The user and group lists are not available";

// Why a Unix logon over a plain channel is refused (the PAM status given with it is "-1").
inline constexpr char kUnixLogonNeedsEncryption[] =
    "a Unix password is accepted only over an SSL/TLS connection";

// Why a client certificate was refused; kCertUnexpectedStatus takes the check's status (%lx).
inline constexpr char kCertRevoked[] = "The certificate has been revoked";
inline constexpr char kCertSignatureNotVerified[] =
    "The signature of the certificate cannot be verified";
inline constexpr char kCertExpired[] = "The certificate appears to have expired";
inline constexpr char kCertUntrustedRoot[] =
    "The Certificate is not signed by a trusted Certificate Authority";
inline constexpr char kCertWrongUsage[] = "The certificate is not valid for the requested usage";
inline constexpr char kCertUnexpectedStatus[] = "Unexpected certificate policy status 0x%lx";
// Why a verified client certificate cannot log anybody on: its subject has no common name.
inline constexpr char kCertNoCommonName[] = "The certificate has no common name";

}  // namespace KORVAN::VSM::Text
