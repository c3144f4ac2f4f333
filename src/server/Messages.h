#pragma once
// Fixed texts of the server application and its connections. Tests compare them exactly.

namespace KORVAN::VSM::Text {

// The connect gate's refusal of a plain connection for a user who must use an encrypted one.
inline constexpr char kSecureConnectionsOnly[] = "Only SSL/TLS connections are allowed";

}  // namespace KORVAN::VSM::Text
