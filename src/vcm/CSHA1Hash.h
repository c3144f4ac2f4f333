#pragma once
// CSHA1Hash: a SHA-1 accumulator. Read and write streams hash the bytes they move with it;
// the logon code hashes user name and password with it.
//
// States:  idle --Reset/Update--> open --Finish--> finished --Reset--> open
//   idle      no hash started (a new accumulator); Finish starts one, so an accumulator that
//             was never fed yields the SHA-1 of empty input
//   open      data given to Update is hashed
//   finished  the digest is fixed; Update is ignored and Finish returns the same digest until
//             Reset starts a new hash

#include <array>
#include <cstddef>
#include <cstdint>

#include <cryptopp/sha.h>

namespace KORVAN::VCM {

class CSHA1Hash {
 public:
  static constexpr std::size_t kDigestSize = 20;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  CSHA1Hash() = default;

  // Drops any open hash and starts a new one. Always true: the hash needs no system provider
  // here, so there is no failure to report.
  bool Reset();

  // Adds bytes to the open hash, starting one when none has been started yet.
  void Update(const std::uint8_t* data, std::size_t count);

  // The digest of everything added since the last Reset; finishes the hash on the first call.
  const Digest& Finish();

  bool IsFinished() const { return m_finished; }

  // The digest of one block of bytes, or of a buffer with GetData() and GetLength().
  static Digest Of(const std::uint8_t* data, std::size_t count);
  template <typename Buffer>
  static Digest Of(const Buffer& bytes) {
    return Of(bytes.GetData(), bytes.GetLength());
  }
  // True for the all-zero digest, which stored records use for "no hash".
  static bool IsZero(const Digest& digest);

 private:
  CryptoPP::SHA1 m_hash;
  Digest m_digest{};
  bool m_open = false;
  bool m_finished = false;
};

}  // namespace KORVAN::VCM
