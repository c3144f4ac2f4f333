#pragma once
// CIPRangeList: IPv4 address ranges, as the policies "Address Deny Mask", "Address Allow Mask"
// and "Connection IP range" write them: entries such as "192.0.0.0/8;10.1.0.0/16".
//
// Each entry is four decimal octets (1-3 digits, at most 255) separated by dots, a slash and
// a prefix length (1-2 digits, at most 32); blanks may stand on either side of the slash.
// Entries are separated by any run of ASCII punctuation and white space. Ranges are kept in
// host byte order; an entry matches an address exactly when (address AND mask) == network, so
// a 0.0.0.0/0 entry matches every address.
//
// Stored policies hold texts written by hand, and a list that fails to parse is dropped whole by
// its caller (a deny list then blocks nobody, an allow list lets everybody in). So only what is
// meaningless or would widen a list fails the parse; two odd kinds of entry are kept, matching
// nothing, with a warning on the server trace:
//   - an entry without a prefix ("10.1.1.1"): network 255.255.255.255, mask 0;
//   - a network with bits outside its prefix ("10.1.2.3/8"): kept as written. Reducing it to
//     10.0.0.0/8 would widen the list, and "10.1.2.3/0" would match every address.
// Both have network bits outside the mask, which no address can match; they still count as
// entries, so a list of only such entries is not empty and never answers the caller's default.

#include <array>
#include <cstdint>
#include <string_view>

#include "vcm/CArray.h"

namespace KORVAN::VCM {

class CIPRangeList {
 public:
  // An IPv4 address as it travels in a socket address: four bytes, most significant first.
  using Address = std::array<std::uint8_t, 4>;

  // Replaces the list by the ranges of the text. False at the first malformed entry (an octet
  // missing, not a number, longer than 3 digits or above 255; a slash without a prefix length;
  // a prefix longer than 2 digits or above 32; other text where an entry or separator belongs);
  // the ranges read before it stay in the list.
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
