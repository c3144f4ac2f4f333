#pragma once
// CSHA256Hash: a SHA-256 accumulator; the SQL back ends key revision-data fragments by it.
// Data is added with Update; Finish computes the digest once and returns the same digest on
// every later call (data added after Finish is ignored). The hash state sits in Crypto++
// secure blocks, which are wiped when the accumulator goes.

#include <array>
#include <cstddef>
#include <cstdint>

#include <cryptopp/sha.h>

namespace KORVAN::VCM {

class CSHA256Hash {
 public:
  static constexpr std::size_t kDigestSize = 32;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  CSHA256Hash() = default;

  void Update(const std::uint8_t* data, std::size_t count);
  const Digest& Finish();

  bool IsFinished() const { return m_finished; }

 private:
  CryptoPP::SHA256 m_hash;
  Digest m_digest{};
  bool m_finished = false;
};

}  // namespace KORVAN::VCM
