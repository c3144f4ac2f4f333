#pragma once
// CIPRangeList: IPv4 address ranges, as the policies "Address Deny Mask", "Address Allow Mask"
// and "Connection IP range" write them: entries such as "192.0.0.0/8;10.1.0.0/16".
//
// Each entry is four decimal octets (1-3 digits, at most 255) separated by dots, a slash and
// a prefix length (1-2 digits, at most 32). Entries are separated by any run of ASCII
// punctuation and white space. Ranges are kept in host byte order, the network already
// reduced to its prefix, so an entry matches an address exactly when
// (address AND mask) == network; a /0 entry matches every address.

#include <array>
#include <cstdint>
#include <string_view>

#include "vcm/CArray.h"

namespace KORVAN::VCM {

class CIPRangeList {
 public:
  // An IPv4 address as it travels in a socket address: four bytes, most significant first.
  using Address = std::array<std::uint8_t, 4>;

  // Replaces the list by the ranges of the text. False at the first malformed entry (bad or
  // too long octet, octet above 255, missing prefix, prefix above 32); the ranges read
  // before it stay in the list.
  bool Parse(std::string_view text);

  // True when the address lies in a range; with no ranges at all the caller's default.
  bool Contains(const Address& address, bool defaultValue) const;

  std::int32_t GetCount() const { return m_networks.GetCount(); }
  std::uint32_t GetNetwork(std::int32_t index) const { return m_networks[index]; }
  std::uint32_t GetMask(std::int32_t index) const { return m_masks[index]; }

 private:
  CArray<std::uint32_t> m_networks;
  CArray<std::uint32_t> m_masks;
};

}  // namespace KORVAN::VCM
