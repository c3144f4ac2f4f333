#pragma once
// What every server object test shares: the client hello that gives an in-process connection
// its version and identity, and access lists from literals.

#include <cstdint>
#include <vector>

#include "serverobjects/AccessList.h"
#include "vcm/TIdentity.h"

namespace KORVAN::VSO::Test {

// The body of connection message 7 for a client of that version; clients from 2006.1 send
// their identity, clients from 2007.3 a text.
inline std::vector<std::uint8_t> HelloBody(std::uint16_t major, std::uint8_t minor,
                                           std::uint8_t build, const VCM::TIdentity& identity) {
  std::vector<std::uint8_t> body = {0, 0, 0, 0, 0, 0, 0, 0};
  body.push_back(static_cast<std::uint8_t>(major >> 8));
  body.push_back(static_cast<std::uint8_t>(major));
  body.insert(body.end(), {0, minor, 0, build, 0, 0, 0, 0});
  const bool atLeast20061 = major > 2006 || (major == 2006 && minor >= 1);
  const bool atLeast20073 = major > 2007 || (major == 2007 && minor >= 3);
  if (atLeast20061) body.insert(body.end(), identity.GetBytes().begin(), identity.GetBytes().end());
  if (atLeast20073) body.insert(body.end(), {0, 0});
  return body;
}

inline TAccessList AccessListOf(const std::vector<std::uint32_t>& users,
                                const std::vector<std::uint32_t>& permissions) {
  TAccessList list;
  for (std::uint32_t id : users) list.Users.Add(id);
  for (std::uint32_t bits : permissions) list.Permissions.Add(bits);
  return list;
}

}  // namespace KORVAN::VSO::Test
