/*
 * Turns base64 digits into bytes, six bits per digit. Decode resumes with the digits the previous
 * call left in m_carry, appends to m_out and saves an unfinished group again. Call Reset between
 * unrelated texts, since DiscardOutput leaves those digits in place.
 */
#include "streams/CBase64Decoder.h"

namespace KORVAN::VFH {
namespace {

// The value of a base64 digit; -1 for '=', -2 for a character to skip.
int DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  switch (c) {
    case '+': return 62;
    case '/': return 63;
    case '.': return 0;
    case '=': return -1;
    default: return -2;
  }
}

}  // namespace

std::int32_t CBase64Decoder::Decode(const char* text, std::uint32_t length) {
  if (text == nullptr) return -1;
  std::uint8_t group[4] = {};
  int count = m_carryCount;
  for (int i = 0; i < count; ++i) group[i] = m_carry[i];
  // Cleared up front because the return at '=' bypasses the code that saves a carry.
  m_carryCount = 0;

  for (std::uint32_t i = 0; i < length; ++i) {
    const int value = DigitValue(text[i]);
    if (value == -2) continue;
    if (value == -1) {
      // Padding: the partial group gives what its digits hold, and the chunk's data ends.
      const std::uint32_t bits =
          (group[0] << 18) | (group[1] << 12) | (count > 2 ? group[2] << 6 : 0);
      // For "TQ==" the digits 19 and 16 give 77 in the top byte, so one byte is appended and 1 is
      // returned for the second '='.
      const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(bits >> 16),
                                     static_cast<std::uint8_t>(bits >> 8)};
      if (count == 2) m_out.Append(bytes, 1);
      if (count == 3) m_out.Append(bytes, 2);
      return static_cast<std::int32_t>(length - i - 1);
    }
    group[count++] = static_cast<std::uint8_t>(value);
    if (count == 4) {
      const std::uint32_t bits = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
      const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(bits >> 16),
                                     static_cast<std::uint8_t>(bits >> 8),
                                     static_cast<std::uint8_t>(bits)};
      m_out.Append(bytes, 3);
      count = 0;
    }
  }
  // A fourth digit resets the count, so at most three remain and they fit m_carry.
  for (int i = 0; i < count; ++i) m_carry[i] = group[i];
  m_carryCount = count;
  return count;
}

void CBase64Decoder::Reset() {
  m_out.SetLength(0);
  m_carryCount = 0;
}

void CBase64Decoder::DiscardOutput() { m_out.SetLength(0); }

}  // namespace KORVAN::VFH
