#include "vcm/CIPRangeList.h"

#include <cstddef>
#include <optional>

namespace KORVAN::VCM {

namespace {

// ASCII punctuation and white space separate entries.
bool IsSeparator(char c) {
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

}  // namespace

bool CIPRangeList::Parse(std::string_view text) {
  m_networks.RemoveAll();
  m_masks.RemoveAll();
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() && IsSeparator(text[pos])) ++pos;
    if (pos == text.size()) return true;

    std::uint32_t address = 0;
    for (int octetIndex = 0; octetIndex < 4; ++octetIndex) {
      const auto octet = ReadNumber(text, pos, 3);
      if (!octet || *octet > 255) return false;
      address = (address << 8) | *octet;
      if (!Expect(text, pos, octetIndex < 3 ? '.' : '/')) return false;
    }
    const auto prefix = ReadNumber(text, pos, 2);
    if (!prefix || *prefix > 32) return false;

    const std::uint32_t mask = *prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - *prefix);
    m_networks.Add(address & mask);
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
