/*
 * Derives 20-byte identities by hashing a host name together with random bytes. Generate gathers
 * the two inputs and hands them to Make, whose result depends on nothing else, so equal inputs
 * give equal identities.
 */
#include "vcm/TIdentity.h"

#include <algorithm>
#include <string>

#include "platform/System.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/SystemUtils.h"
#include "vcm/Utf8.h"

namespace KORVAN::VCM {

TIdentity::TIdentity(const std::uint8_t* bytes) { std::copy_n(bytes, kLength, m_bytes.begin()); }

TIdentity TIdentity::Generate() {
  std::array<std::uint8_t, kRandomLength> randomBytes{};
  if (!Platform::GetRandomBytes(randomBytes.data(), randomBytes.size())) return TIdentity();
  return Make(GetHostName(), randomBytes);
}

TIdentity TIdentity::Make(std::string_view hostName,
                          const std::array<std::uint8_t, kRandomLength>& randomBytes) {
  std::u16string units;
  if (auto converted = ToUtf16(hostName)) {
    units = std::move(*converted);
  } else {
    // The unsigned loop variable turns byte 0xE9 into unit 0x00E9; a signed char would sign-extend
    // it to 0xFFE9.
    for (unsigned char byte : hostName) units.push_back(byte);
  }
  std::string hashed;
  hashed.reserve(units.size() * 2 + randomBytes.size());
  // The low byte goes first whatever the host's byte order, so 'A' adds 41 00.
  for (char16_t unit : units) {
    hashed.push_back(static_cast<char>(unit & 0xFF));
    hashed.push_back(static_cast<char>(unit >> 8));
  }
  hashed.append(randomBytes.begin(), randomBytes.end());

  CSHA1Hash hash;
  hash.Update(reinterpret_cast<const std::uint8_t*>(hashed.data()), hashed.size());
  return TIdentity(hash.Finish().data());
}

bool TIdentity::IsNull() const {
  return std::all_of(m_bytes.begin(), m_bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace KORVAN::VCM
