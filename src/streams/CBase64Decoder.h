#pragma once
// CBase64Decoder: decodes base64 text that arrives in chunks (the text of a binary value in a
// database XML dump) into a byte buffer.
//
// Digits: A-Z 0-25, a-z 26-51, 0-9 52-61, '+' 62, '/' 63, and '.' counts as 0. Every other
// character except '=' is skipped wherever it stands (line breaks, blanks). Four digits make
// three bytes, most significant first; a group that a chunk leaves incomplete waits for the
// next chunk. '=' ends the data of the chunk: after two digits of a group it yields one byte,
// after three two bytes, otherwise nothing.

#include <cstdint>

#include "vcm/CByteBuffer.h"

namespace KORVAN::VFH {

class CBase64Decoder {
 public:
  // Appends the decoded bytes of one chunk. -1 when no text is given (nothing changes);
  // otherwise the number of the chunk's characters that were not decoded, the digits kept
  // for the next chunk among them.
  std::int32_t Decode(const char* text, std::uint32_t length);

  // Empties the output (giving large storage back) and drops a pending group.
  void Reset();
  // Empties the output but keeps a pending group: the next chunk of the same text goes on
  // decoding where this one stopped.
  void DiscardOutput();

  const std::uint8_t* GetData() const { return m_out.GetData(); }
  std::uint32_t GetLength() const { return m_out.GetLength(); }

 private:
  VCM::CByteBuffer m_out;
  std::uint8_t m_carry[3] = {};
  int m_carryCount = 0;
};

}  // namespace KORVAN::VFH
