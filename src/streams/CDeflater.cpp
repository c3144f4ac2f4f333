/*
 * Runs zlib's deflate over the caller's bytes and passes the output on through a reused area.
 * Deflate sets up the context when needed, so Reset and End do nothing before the first use. One
 * compressed stream may span many Deflate calls; the call with final ends it, and Reset must come
 * before the next stream.
 */
#include "streams/CDeflater.h"

#include "streams/StreamExceptions.h"

namespace KORVAN::VFH {

CDeflater::~CDeflater() {
  if (m_initialised) deflateEnd(&m_stream);
}

void CDeflater::EnsureInitialised() {
  if (m_initialised) return;
  m_stream = z_stream{};
  const int result = deflateInit(&m_stream, m_level);
  if (result != Z_OK) throw EDeflateException(result);
  m_initialised = true;
}

void CDeflater::Reset() {
  if (!m_initialised) return;
  const int result = deflateReset(&m_stream);
  if (result != Z_OK) throw EDeflateException(result);
}

void CDeflater::End() {
  if (!m_initialised) return;
  // Cleared before the result is checked, so a throw leaves no freed context marked as set up.
  m_initialised = false;
  const int result = deflateEnd(&m_stream);
  m_stream = z_stream{};
  if (result != Z_OK) throw EDeflateException(result);
}

void CDeflater::Deflate(const std::uint8_t* bytes, std::uint32_t count, bool final,
                        VCM::CByteBuffer& area, std::uint32_t areaSize, const Sink& sink) {
  EnsureInitialised();
  if (!final && count == 0) return;
  std::uint8_t* out = area.Resize(areaSize, false);
  m_stream.next_in = const_cast<Bytef*>(bytes);  // zlib does not write through next_in
  m_stream.avail_in = count;
  const int flush = final ? Z_FINISH : Z_NO_FLUSH;
  // Each pass offers the whole area again. With an area of 256 and 600 bytes of output due, the
  // passes give 256, 256 and 88.
  for (;;) {
    m_stream.next_out = out;
    m_stream.avail_out = areaSize;
    const int result = deflate(&m_stream, flush);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
      throw EDeflateException(result);
    const std::uint32_t produced = areaSize - m_stream.avail_out;
    if (produced > 0) sink(out, produced);
    if (result == Z_STREAM_END) break;
    if (m_stream.avail_out != 0) {
      // Room was left, so zlib took all input; without final the rest waits inside it.
      if (!final) break;
      // Finishing with room left and no progress: the stream was completed before.
      if (result == Z_BUF_ERROR) throw EDeflateException(result);
    }
  }
  m_stream.next_in = nullptr;
  m_stream.avail_in = 0;
}

}  // namespace KORVAN::VFH
