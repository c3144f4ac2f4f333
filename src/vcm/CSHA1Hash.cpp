/*
 * Feeds bytes to a Crypto++ SHA-1 object and caches the digest, with two flags deciding whether a
 * call starts, continues or skips hashing.
 */
#include "vcm/CSHA1Hash.h"

namespace KORVAN::VCM {

bool CSHA1Hash::Reset() {
  m_hash.Restart();
  m_open = true;
  m_finished = false;
  return true;
}

void CSHA1Hash::Update(const std::uint8_t* data, std::size_t count) {
  // Has to come before the m_open test: Finish clears m_open, so a late Update would otherwise
  // Reset and discard the finished state.
  if (m_finished) return;
  if (!m_open) Reset();
  m_hash.Update(data, count);
}

const CSHA1Hash::Digest& CSHA1Hash::Finish() {
  if (!m_finished) {
    if (!m_open) Reset();
    m_hash.Final(m_digest.data());
    m_open = false;
    m_finished = true;
  }
  return m_digest;
}

CSHA1Hash::Digest CSHA1Hash::Of(const std::uint8_t* data, std::size_t count) {
  CSHA1Hash hash;
  hash.Update(data, count);
  return hash.Finish();
}

bool CSHA1Hash::IsZero(const Digest& digest) {
  for (std::uint8_t byte : digest) {
    if (byte != 0) return false;
  }
  return true;
}

}  // namespace KORVAN::VCM
