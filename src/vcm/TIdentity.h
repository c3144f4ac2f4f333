#pragma once
// TIdentity: 20 opaque bytes naming a server, repository, client or workspace. Records store
// it as a field of exactly these 20 bytes; twenty zero bytes mean "no identity".

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace KORVAN::VCM {

class TIdentity {
 public:
  static constexpr std::size_t kLength = 20;
  static constexpr std::size_t kRandomLength = 8;

  // No identity: all zero.
  TIdentity() = default;
  // Copies kLength bytes.
  explicit TIdentity(const std::uint8_t* bytes);

  // A new identity from this host's name and fresh random bytes (see Make). All zero when the
  // system cannot supply random bytes: a value predictable from the host name alone would
  // collide with every other identity made on the host.
  static TIdentity Generate();

  // The SHA-1 of the host name as UTF-16 little-endian units followed by the random bytes.
  // A host name that is not valid UTF-8 contributes each byte as one unit.
  static TIdentity Make(std::string_view hostName,
                        const std::array<std::uint8_t, kRandomLength>& randomBytes);

  bool IsNull() const;

  const std::uint8_t* GetData() const { return m_bytes.data(); }
  static constexpr std::size_t GetLength() { return kLength; }
  const std::array<std::uint8_t, kLength>& GetBytes() const { return m_bytes; }

  friend bool operator==(const TIdentity&, const TIdentity&) = default;

 private:
  std::array<std::uint8_t, kLength> m_bytes{};
};

}  // namespace KORVAN::VCM
