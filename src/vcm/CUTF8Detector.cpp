#include "vcm/CUTF8Detector.h"

namespace KORVAN::VCM {

void CUTF8Detector::Scan(const void* bytes, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  if (p == nullptr) count = 0;
  // Once a NUL has been seen the answer is settled; later blocks are only counted.
  const bool settled = m_nulSeen && !m_valid;
  for (std::size_t i = 0; i < count && !settled; ++i) {
    const std::uint8_t b = p[i];
    if (b == 0) {
      m_nulSeen = true;
      m_binary = true;
      m_valid = false;
      break;
    }
    if ((b < 32 && b != 9 && b != 10 && b != 12 && b != 13) || b >= 128) ++m_controlCount;
    if (!m_valid) continue;
    if (m_state == 0) {
      if (b < 0x80) continue;
      if ((b & 0xF0) == 0xE0) {
        m_state = 2;
        m_sequenceBytes = 1;
      } else if ((b & 0xE0) == 0xC0) {
        m_state = 1;
        m_sequenceBytes = 1;
      } else {
        m_valid = false;  // a stray continuation byte, or a four-byte (or longer) lead byte
      }
      continue;
    }
    if ((b & 0xC0) != 0x80) m_valid = false;
    if (++m_sequenceBytes == m_state + 1) {
      m_multiByteSeen = true;
      m_state = 0;
    }
  }
  m_totalCount += count;
}

bool CUTF8Detector::IsPlainText() const {
  if (m_nulSeen || m_binary || (m_valid && m_multiByteSeen)) return false;
  if (m_totalCount == 0) return true;
  return m_controlCount * 100 / m_totalCount < 6;
}

}  // namespace KORVAN::VCM
