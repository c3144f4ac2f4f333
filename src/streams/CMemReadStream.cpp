#include "streams/CMemReadStream.h"

#include <algorithm>
#include <utility>

#include "vcm/SystemEncoding.h"

namespace KORVAN::VFH {

CMemReadStream::CMemReadStream(std::unique_ptr<std::uint8_t[]> data, std::uint32_t length)
    : m_array(std::move(data)), m_data(m_array.get()), m_length(m_data ? length : 0) {}

CMemReadStream::CMemReadStream(HeapBlock data, std::uint32_t length)
    : m_heapBlock(std::move(data)), m_data(m_heapBlock.get()), m_length(m_data ? length : 0) {}

void CMemReadStream::Rewind() {
  StartPass();
  m_keywords.Enable();
}

void CMemReadStream::Refill() {
  // Text is converted when the encodings call for it; bytes of a character carried from the
  // block before always go through the conversion that carried them.
  const bool convert = IsTextMode(m_mode) && m_targetEncoding != kEncodingDetect &&
                       (NeedsConversion() || HasCarry());
  for (;;) {
    if (m_sourceBytes >= m_length) {
      if (convert) EndOfSource();
      m_dataBuffer.SetLength(0);
      m_dataEnd = 0;
      m_readPos = 0;
      return;
    }
    const std::uint32_t n = std::min(kBlock, m_length - m_sourceBytes);
    const std::uint8_t* p = m_data + m_sourceBytes;
    m_sourceBytes += n;
    if (!convert) {
      // The block is shown in place; nothing changes it.
      m_dataBuffer.Attach(p, n);
      m_dataEnd = n;
      m_readPos = 0;
      return;
    }
    m_inputBuffer.SetData(p, n);
    ConvertInputBlock();
    if (m_dataEnd > 0) return;
  }
}

}  // namespace KORVAN::VFH
