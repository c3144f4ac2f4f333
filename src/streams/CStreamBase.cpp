/*
 * Converts or copies one block at a time into m_dataBuffer and hashes bytes pass by pass. Bytes
 * that do not complete a character or unit wait in m_carryBuffer and are put in front of the next
 * block, so blocks must come in order and CheckNoCarry belongs after the last one.
 */
#include "streams/CStreamBase.h"

#include <string>

#include "streams/StreamExceptions.h"
#include "streams/TextConversion.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VFH {

void CStreamBase::SetEncodings(int source, int target) {
  m_sourceEncoding = source;
  m_configuredSourceEncoding = source;
  m_targetEncoding = target;
  m_writeBOM = true;
  if (target == kEncodingCodePage) {
    m_targetEncoding = GetSystemEncoding();
    if (m_targetEncoding == kEncodingUtf8) m_writeBOM = false;
  }
}

VCM::CSHA1Hash::Digest CStreamBase::FinishHash() {
  if (!m_hashUsed) return {};
  return m_hash.Finish();
}

void CStreamBase::ConvertBlock(int source, int target, const std::uint8_t* bytes,
                               std::uint32_t count) {
  std::string joined;
  if (HasCarry()) {
    joined.assign(reinterpret_cast<const char*>(m_carryBuffer.GetData()),
                  m_carryBuffer.GetLength());
    joined.append(reinterpret_cast<const char*>(bytes), count);
    bytes = reinterpret_cast<const std::uint8_t*>(joined.data());
    count = static_cast<std::uint32_t>(joined.size());
  }
  m_wideBuffer.clear();
  std::size_t tail = 0;
  std::string encoded;
  // Both steps work on scratch storage, so a failure leaves the data and carry buffers as they
  // were.
  if (!DecodeText(source, m_lenient, bytes, count, m_wideBuffer, tail) ||
      !EncodeText(target, m_wideBuffer, encoded)) {
    throw EConversionException(source, target);
  }
  m_carryBuffer.SetData(bytes + count - tail, static_cast<std::uint32_t>(tail));
  m_dataBuffer.SetData(encoded.data(), static_cast<std::uint32_t>(encoded.size()));
}

void CStreamBase::CopyBlock(int width, const std::uint8_t* bytes, std::uint32_t count) {
  if (width == 1 && !HasCarry()) {
    m_dataBuffer.SetData(bytes, count);
    return;
  }
  std::string joined(reinterpret_cast<const char*>(m_carryBuffer.GetData()),
                     m_carryBuffer.GetLength());
  joined.append(reinterpret_cast<const char*>(bytes), count);
  // With width 4, 3 carried bytes and a block of 1024 make 1027: 1024 go out and 3 are carried
  // again.
  const std::size_t whole = joined.size() - joined.size() % static_cast<std::size_t>(width);
  m_dataBuffer.SetData(joined.data(), static_cast<std::uint32_t>(whole));
  m_carryBuffer.SetData(joined.data() + whole, static_cast<std::uint32_t>(joined.size() - whole));
}

void CStreamBase::CheckNoCarry() const {
  if (HasCarry()) throw EConversionException(m_sourceEncoding, m_targetEncoding);
}

void CStreamBase::HashBytes(const std::uint8_t* bytes, std::size_t count) {
  if (!m_hashOn) return;
  // The reset waits for the first bytes of a pass, so the finished hash of the last pass is not
  // disturbed before then.
  if (!m_hashStarted) {
    m_hash.Reset();
    m_hashStarted = true;
    m_hashUsed = true;
  }
  if (count > 0) m_hash.Update(bytes, count);
}

void CStreamBase::EndHashPass() {
  // The call with no bytes only starts the hash; the count test there keeps the null pointer from
  // Update.
  if (m_hashOn && !m_hashStarted) HashBytes(nullptr, 0);
  m_hashStarted = false;
}

int CStreamBase::UnitWidth(int encoding) {
  switch (encoding) {
    case kEncodingUtf16LE:
    case kEncodingUtf16BE: return 2;
    case kEncodingUtf32LE:
    case kEncodingUtf32BE: return 4;
    default: return 1;
  }
}

std::uint32_t CStreamBase::LoadUnit(const std::uint8_t* p, int width) {
  std::uint32_t unit = 0;
  // The loop starts at the highest byte, so 0D 00 with width 2 gives 0x000D on any host byte
  // order.
  for (int i = width - 1; i >= 0; --i) unit = (unit << 8) | p[i];
  return unit;
}

void CStreamBase::StoreUnit(std::uint8_t* p, int width, std::uint32_t unit) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(unit >> (8 * i));
}

}  // namespace KORVAN::VFH
