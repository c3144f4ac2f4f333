#include "server/MySQLServerAddress.h"

#include <algorithm>

namespace KORVAN::VSM {

namespace {

constexpr std::uint32_t kHighestPort = 65535;

bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A host name or an IPv4 address.
bool IsName(std::string_view text) {
  return !text.empty() && text.front() != '.' && text.front() != '-' &&
         std::all_of(text.begin(), text.end(), IsNameCharacter);
}

bool IsIPv6Address(std::string_view text) {
  return std::count(text.begin(), text.end(), ':') >= 2 &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; });
}

}  // namespace

std::optional<std::uint16_t> ParsePortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port == 0 || port > kHighestPort) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<TMySQLServerAddress> ParseMySQLServerAddress(std::string_view text) {
  TMySQLServerAddress address;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!IsIPv6Address(host)) return std::nullopt;
    address.Host = host;
    if (rest.empty()) return address;
    if (rest.front() != ':') return std::nullopt;
    const std::optional<std::uint16_t> port = ParsePortNumber(rest.substr(1));
    if (!port) return std::nullopt;
    address.Port = *port;
    return address;
  }
  if (IsIPv6Address(text)) {
    address.Host = text;
    return address;
  }
  const std::size_t colon = text.find(':');
  const std::string_view host = text.substr(0, colon);
  if (!IsName(host)) return std::nullopt;
  address.Host = host;
  if (colon == std::string_view::npos) return address;
  const std::optional<std::uint16_t> port = ParsePortNumber(text.substr(colon + 1));
  if (!port) return std::nullopt;
  address.Port = *port;
  return address;
}

std::string FormatMySQLServerAddress(const TMySQLServerAddress& address) {
  const bool v6 = address.Host.find(':') != std::string::npos;
  std::string text = v6 && address.Port != 0 ? "[" + address.Host + "]" : address.Host;
  if (address.Port != 0) text += ":" + std::to_string(address.Port);
  return text;
}

}  // namespace KORVAN::VSM
