#pragma once
// The server a MySQL or MariaDB database lives on, as the setting "MySQLServer" gives it: a host
// with an optional port.
//
//   host                      a name or an IPv4 address ([A-Za-z0-9_.-], neither starting with
//                             "." nor "-"), or an IPv6 address (eight groups of one to four hex
//                             digits, or fewer around one "::", the last two possibly a dotted
//                             IPv4 address)
//   host:port                 a name or an IPv4 address, then the port
//   [IPv6 address]:port       brackets keep the address's own ":" apart from the port's
//   [IPv6 address]
//
// A port is 1 to 65535 in decimal digits. Anything else (a connection-string fragment such as
// "127.0.0.1;port=3307", blanks, a second ":") is refused, so that a mistyped setting never
// reaches the default port of a server it was not meant for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace KORVAN::VSM {

struct TMySQLServerAddress {
  std::string Host;        // without brackets
  std::uint16_t Port = 0;  // 0: none given (the driver's default, 3306)

  bool operator==(const TMySQLServerAddress&) const = default;
};

// The address the text gives; nullopt when it is neither a host nor a host with a port.
std::optional<TMySQLServerAddress> ParseMySQLServerAddress(std::string_view text);
// A port number as a setting may give it in text: 1 to 65535 in decimal digits.
std::optional<std::uint16_t> ParsePortNumber(std::string_view text);
// The setting's text of an address: "host", "host:port", the IPv6 address alone or
// "[IPv6]:port".
std::string FormatMySQLServerAddress(const TMySQLServerAddress& address);

}  // namespace KORVAN::VSM
