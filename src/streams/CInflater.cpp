/*
 * Inflates one zlib stream piece by piece between areas that belong to the caller. SetInput offers
 * bytes and Inflate turns them into output; the flags it leaves, m_outputFull and m_atEnd, tell
 * the caller whether to run again, bring input or stop. Reset clears both for another stream.
 */
#include "streams/CInflater.h"

#include "streams/StreamExceptions.h"

namespace KORVAN::VFH {

CInflater::~CInflater() {
  if (m_initialised) inflateEnd(&m_stream);
}

void CInflater::EnsureInitialised() {
  if (m_initialised) return;
  m_stream = z_stream{};
  const int result = inflateInit(&m_stream);
  if (result != Z_OK) throw EInflateException(result);
  m_initialised = true;
}

void CInflater::Reset() {
  m_outputFull = false;
  m_atEnd = false;
  if (!m_initialised) return;
  // inflateReset leaves the input fields alone, so bytes left from the old stream would be read as
  // the start of the new one.
  m_stream.next_in = nullptr;
  m_stream.avail_in = 0;
  const int result = inflateReset(&m_stream);
  if (result != Z_OK) throw EInflateException(result);
}

void CInflater::End() {
  m_outputFull = false;
  m_atEnd = false;
  if (!m_initialised) return;
  m_initialised = false;
  const int result = inflateEnd(&m_stream);
  m_stream = z_stream{};
  if (result != Z_OK) throw EInflateException(result);
}

void CInflater::SetInput(const std::uint8_t* bytes, std::uint32_t count) {
  EnsureInitialised();
  m_stream.next_in = const_cast<Bytef*>(bytes);  // zlib does not write through next_in
  m_stream.avail_in = count;
}

std::uint32_t CInflater::Inflate(std::uint8_t* out, std::uint32_t room) {
  EnsureInitialised();
  if (m_atEnd || room == 0) return 0;
  m_stream.next_out = out;
  m_stream.avail_out = room;
  const int result = inflate(&m_stream, Z_NO_FLUSH);
  const std::uint32_t produced = room - m_stream.avail_out;
  // If zlib then has neither input nor output left, the next run gives 0 bytes and clears the
  // flag.
  m_outputFull = m_stream.avail_out == 0;
  if (result == Z_STREAM_END) {
    m_atEnd = true;
  } else if (result != Z_OK && result != Z_BUF_ERROR) {
    throw EInflateException(result);
  }
  return produced;
}

}  // namespace KORVAN::VFH
