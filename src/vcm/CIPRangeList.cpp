#include "vcm/CIPRangeList.h"

#include <cstddef>
#include <optional>

#include "vcm/CTrace.h"
#include "vcm/Messages.h"

namespace KORVAN::VCM {

namespace {

// ASCII punctuation and white space separate entries.
bool IsRangeSeparator(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  const bool space = u == ' ' || (u >= '\t' && u <= '\r');
  const bool punctuation = (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) ||
                           (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
  return space || punctuation;
}

// Reads a run of decimal digits at pos; nullopt when there is none or it is longer than
// maxDigits (the position is then of no further use).
std::optional<std::uint32_t> ReadNumber(std::string_view text, std::size_t& pos,
                                        std::size_t maxDigits) {
  const std::size_t start = pos;
  std::uint32_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (pos - start == maxDigits) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::size_t SkipBlanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  return pos;
}

// The stored form of an entry without a prefix: network bits outside the mask, so it matches
// no address.
constexpr std::uint32_t kNoPrefixNetwork = 0xFFFFFFFFu;
constexpr std::uint32_t kNoPrefixMask = 0;

// Traces one of the warnings of Messages (a format with the entry's "%.*s").
void WarnUnmatchableEntry(const char* format, std::string_view entry) {
  CTrace(traceSERVER).Printf(format, static_cast<int>(entry.size()), entry.data());
}

}  // namespace

bool CIPRangeList::Parse(std::string_view text) {
  m_networks.RemoveAll();
  m_masks.RemoveAll();
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() && IsRangeSeparator(text[pos])) ++pos;
    if (pos == text.size()) return true;

    const std::size_t start = pos;
    std::uint32_t address = 0;
    for (int octetIndex = 0; octetIndex < 4; ++octetIndex) {
      const auto octet = ReadNumber(text, pos, 3);
      if (!octet || *octet > 255) return false;
      address = (address << 8) | *octet;
      if (octetIndex < 3 && !Expect(text, pos, '.')) return false;
    }

    const std::size_t slash = SkipBlanks(text, pos);
    if (slash == text.size() || text[slash] != '/') {
      // An address alone: kept as an entry that never matches. Anything but a separator
      // right after it makes the entry malformed.
      if (pos < text.size() && !IsRangeSeparator(text[pos])) return false;
      WarnUnmatchableEntry(Messages::kIPRangeWithoutPrefix, text.substr(start, pos - start));
      m_networks.Add(kNoPrefixNetwork);
      m_masks.Add(kNoPrefixMask);
      continue;
    }
    pos = SkipBlanks(text, slash + 1);
    // No digits after the slash is refused rather than read as /0, which would match all.
    const auto prefix = ReadNumber(text, pos, 2);
    if (!prefix || *prefix > 32) return false;

    const std::uint32_t mask = *prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - *prefix);
    if ((address & ~mask) != 0) {
      WarnUnmatchableEntry(Messages::kIPRangeNotAligned, text.substr(start, pos - start));
    }
    m_networks.Add(address);
    m_masks.Add(mask);
  }
}

bool CIPRangeList::Contains(const Address& address, bool defaultValue) const {
  if (m_networks.IsEmpty()) return defaultValue;
  const std::uint32_t host = (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                             (std::uint32_t{address[2]} << 8) | std::uint32_t{address[3]};
  for (std::int32_t i = 0; i < m_networks.GetCount(); ++i) {
    if ((host & m_masks[i]) == m_networks[i]) return true;
  }
  return false;
}

}  // namespace KORVAN::VCM
