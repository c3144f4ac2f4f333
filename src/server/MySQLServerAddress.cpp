/*
 * Turns the text of a server setting into a host and an optional port, and an address back into
 * text. Parsing tries the bracketed form first, then a bare IPv6 address, then a name or IPv4
 * address split at its first colon; the port of either form that has one goes through the same
 * check. Text that fits none of these gives nullopt, never a partly filled address. The functions
 * keep no state between calls.
 */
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

// A dotted IPv4 address: four decimal numbers of 0 to 255, one to three digits each.
bool IsDottedQuad(std::string_view text) {
  int parts = 0;
  for (std::size_t begin = 0;;) {
    const std::size_t dot = text.find('.', begin);
    // Without a further dot the count wraps to a huge number and substr stops at the end of the
    // text, so the last part needs no special case.
    const std::string_view part = text.substr(begin, dot - begin);
    // Three digits at most keep value below 1000; a trailing dot, as in "1.2.3.", leaves an empty
    // part and fails here.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    int value = 0;
    for (const char c : part) value = value * 10 + (c - '0');
    if (value > 255 || ++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  return parts == 4;
}

// The groups of one side of "::" (or of the whole address without one), counted into `groups`:
// one to four hex digits each, the last one possibly a dotted IPv4 address (two groups).
bool CountGroups(std::string_view text, bool last, int& groups) {
  // A side of "::" may be empty: "::1" has nothing before the gap and one group after it.
  if (text.empty()) return true;
  for (std::size_t begin = 0;;) {
    const std::size_t colon = text.find(':', begin);
    const std::string_view group = text.substr(begin, colon - begin);
    if (last && colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (!IsDottedQuad(group)) return false;
      groups += 2;
      return true;
    }
    if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), IsHexDigit))
      return false;
    ++groups;
    if (colon == std::string_view::npos) return true;
    begin = colon + 1;
  }
}

// An IPv6 address in its text forms: eight groups, or fewer around one "::", the last 32 bits
// possibly as a dotted IPv4 address. A host with ports ("127.0.0.1:3307:3306") is none.
bool IsIPv6Address(std::string_view text) {
  if (std::count(text.begin(), text.end(), ':') < 2) return false;
  const std::size_t gap = text.find("::");
  int groups = 0;
  if (gap == std::string_view::npos) return CountGroups(text, true, groups) && groups == 8;
  const std::string_view before = text.substr(0, gap);
  const std::string_view after = text.substr(gap + 2);
  if (after.find("::") != std::string_view::npos) return false;
  // The gap stands for at least one group, so both sides together hold seven at most: "1::2"
  // counts 2, while eight written groups around a gap are refused.
  return CountGroups(before, false, groups) && CountGroups(after, true, groups) && groups <= 7;
}

}  // namespace

std::optional<std::uint16_t> ParsePortNumber(std::string_view text) {
  // Five digits reach 99999 at most, which fits 32 bits, so the range can wait until after the
  // loop.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Zero is refused because Port 0 means that no port was given.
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
  // Must come before the split at the first colon, which would cut "::1" into an empty host and
  // refuse it.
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
  // Brackets appear only with a port: "::1" and 3307 give "[::1]:3307", "::1" and 0 give "::1"
  // again.
  std::string text = v6 && address.Port != 0 ? "[" + address.Host + "]" : address.Host;
  if (address.Port != 0) text += ":" + std::to_string(address.Port);
  return text;
}

}  // namespace KORVAN::VSM
