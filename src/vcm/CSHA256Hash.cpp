/*
 * Accumulates SHA-256 through Crypto++ and caches the digest, because Final restarts the hash and
 * cannot be repeated.
 */
#include "vcm/CSHA256Hash.h"

namespace KORVAN::VCM {

void CSHA256Hash::Update(const std::uint8_t* data, std::size_t count) {
  if (!m_finished) m_hash.Update(data, count);
}

const CSHA256Hash::Digest& CSHA256Hash::Finish() {
  if (!m_finished) {
    m_hash.Final(m_digest.data());
    m_finished = true;
  }
  return m_digest;
}

}  // namespace KORVAN::VCM
