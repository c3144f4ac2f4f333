#pragma once
// CFrameReader: reads the frames a connection wrote to its output queue, the way a client
// would: 2-byte big-endian length, then the message (8-byte header, body). After the
// connection's message 17 (target 0) every following byte is deflated; the reader inflates
// them through a data queue of its own. MakeFrame builds request frames to inject.

#include <cstdint>
#include <vector>

#include "vcm/CBuffer.h"
#include "vcm/CDataQueue.h"

namespace KORVAN::Test {

struct TFrame {
  std::vector<std::uint8_t> Bytes;  // the whole frame, length included
  std::uint32_t Tag = 0;
  std::uint16_t Target = 0;
  std::uint16_t Message = 0;

  // The message as a buffer, read position after the header.
  VCM::CBuffer AsBuffer() const;
  // The bytes after the header.
  std::vector<std::uint8_t> Body() const;
};

class CFrameReader {
 public:
  // Consumes every readable byte of the queue.
  void Take(VCM::CDataQueue& queue);
  // The bytes taken so far, as they were in the queue (deflated ones included).
  const std::vector<std::uint8_t>& GetRawBytes() const { return m_raw; }
  // The whole frames taken and not returned before; an incomplete frame waits for more bytes.
  std::vector<TFrame> Frames();
  // Take, then Frames.
  std::vector<TFrame> Read(VCM::CDataQueue& queue) {
    Take(queue);
    return Frames();
  }
  bool IsInflating() const { return m_inflating; }

 private:
  VCM::CDataQueue m_queue;
  std::vector<std::uint8_t> m_raw;
  bool m_inflating = false;
};

// A request frame with the header fields and body.
std::vector<std::uint8_t> MakeFrame(std::uint32_t tag, std::uint16_t target, std::uint16_t message,
                                    const std::vector<std::uint8_t>& body = {});

}  // namespace KORVAN::Test
