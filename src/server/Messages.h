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

}  // namespace KORVAN::VSM::Text
