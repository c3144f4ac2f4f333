/*
 * Cuts the bytes a connection queued into whole frames, and builds frames in the same layout. Take
 * copies each readable block to the raw record and to the reader's own queue; Frames then splits
 * that queue by the length prefixes. The switch to inflating falls between two frames, so it is
 * kept in the reader from one call to the next.
 */
#include "support/CFrameReader.h"

#include <cstring>

namespace KORVAN::Test {

namespace {
constexpr std::uint16_t kOutputCompressed = 17;

std::uint32_t BigEndian(const std::uint8_t* p, int size) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}
}  // namespace

VCM::CBuffer TFrame::AsBuffer() const {
  VCM::CBuffer buffer;
  const auto length = static_cast<std::int32_t>(Bytes.size() - 2);
  std::memcpy(buffer.Allocate(length), Bytes.data() + 2, static_cast<std::size_t>(length));
  return buffer;
}

// Skips 10 bytes: the 2-byte length and the 8-byte header.
std::vector<std::uint8_t> TFrame::Body() const {
  return std::vector<std::uint8_t>(Bytes.begin() + 10, Bytes.end());
}

void CFrameReader::Take(VCM::CDataQueue& queue) {
  const std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  while (queue.GetReadBlock(block, size)) {
    m_raw.insert(m_raw.end(), block, block + size);
    m_queue.Write(block, size);
    queue.CommitRead(size);
  }
}

std::vector<TFrame> CFrameReader::Frames() {
  std::vector<TFrame> frames;
  const std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  while (m_queue.GetReadBlock(block, size) && size >= 2) {
    const std::uint32_t length = BigEndian(block, 2);
    // Bytes of an incomplete frame are not committed, so a later call meets them again from the
    // length on.
    if (length < 8 || size < 2 + length) break;
    TFrame frame;
    frame.Bytes.assign(block, block + 2 + length);
    frame.Tag = BigEndian(block + 2, 4);
    frame.Target = static_cast<std::uint16_t>(BigEndian(block + 6, 2));
    frame.Message = static_cast<std::uint16_t>(BigEndian(block + 8, 2));
    // Must come before EnableDecompression: the frame announcing compression is itself plain.
    m_queue.CommitRead(2 + length);
    frames.push_back(frame);
    if (frame.Target == 0 && frame.Message == kOutputCompressed && !m_inflating) {
      m_queue.EnableDecompression();
      m_inflating = true;
    }
  }
  return frames;
}

std::vector<std::uint8_t> MakeFrame(std::uint32_t tag, std::uint16_t target, std::uint16_t message,
                                    const std::vector<std::uint8_t>& body) {
  // The length leaves itself out: a 3-byte body gives length 11 in a 13-byte frame.
  const std::size_t length = 8 + body.size();
  std::vector<std::uint8_t> frame = {
      static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length),
      static_cast<std::uint8_t>(tag >> 24),    static_cast<std::uint8_t>(tag >> 16),
      static_cast<std::uint8_t>(tag >> 8),     static_cast<std::uint8_t>(tag),
      static_cast<std::uint8_t>(target >> 8),  static_cast<std::uint8_t>(target),
      static_cast<std::uint8_t>(message >> 8), static_cast<std::uint8_t>(message)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

}  // namespace KORVAN::Test
