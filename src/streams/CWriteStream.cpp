/*
 * Turns the caller's bytes into blocks ready for storage. In text mode Write cuts its input into
 * units of the source encoding and passes each through the keyword scanner and then the line-end
 * rules, while raw bytes go straight to the block. A full block goes to the virtual FlushBlock,
 * which obtains the converted, marked and hashed bytes from TakeBlockForStorage and then calls
 * EndBlock. A closing stream calls WritePendingKeyword before its final flush, since a held
 * candidate is not in the block yet.
 */
#include "streams/CWriteStream.h"

#include <cstring>

#include "streams/Messages.h"
#include "streams/StreamExceptions.h"
#include "streams/TextConversion.h"
#include "vcm/SystemEncoding.h"
#include "vcm/TextUtils.h"

namespace KORVAN::VFH {
namespace {
using namespace TextUnit;
}  // namespace

bool CWriteStream::NeedsConversion() const {
  return (m_mode & StreamFlag::kTextMode) != 0 && m_sourceEncoding != m_targetEncoding;
}

void CWriteStream::FlushBlock(bool /*final*/) { EndBlock(); }

void CWriteStream::StartWriting(StreamFlags mode) {
  m_mode = mode;
  m_hashOn = false;
  m_hashStarted = false;
  m_blockLength = 0;
  m_bytesWritten = 0;
  m_inputBuffer.SetLength(0);
  m_dataBuffer.SetLength(0);
  m_blockInInput = false;
  m_markWritten = false;
  m_partialLength = 0;
  m_prevUnits[0] = m_prevUnits[1] = 0;
  m_lfOnly = false;
  m_lineEndSeen = false;
  m_detectedEncoding = kEncodingNotSet;
  ClearCarry();
  m_keywords.Clear();
}

VCM::CByteBuffer& CWriteStream::BlockBuffer() {
  // The buffer is chosen only while the block is empty, so a change of mode or encodings halfway
  // cannot spread one block over two buffers.
  if (m_blockLength == 0) m_blockInInput = IsTextMode(m_mode) && NeedsConversion();
  return m_blockInInput ? m_inputBuffer : m_dataBuffer;
}

void CWriteStream::WriteRaw(const void* data, std::uint32_t length) {
  if (!IsOpen()) throw EWriteException(Messages::kNotOpenName);
  if (length == 0) return;
  // The whole run is appended before the size is tested, so one call flushes at most once: 4000
  // bytes pending and 10000 more make a single block of 14000.
  BlockBuffer().Append(data, length);
  m_blockLength += length;
  if (m_blockLength >= kBlockSize) FlushBlock(false);
}

void CWriteStream::Write(const void* data, std::uint32_t length) {
  if (!IsTextMode(m_mode)) {
    WriteRaw(data, length);
    return;
  }
  if (!IsOpen()) throw EWriteException(Messages::kNotOpenName);
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (length == 0) return;

  int encoding = m_sourceEncoding;
  if (encoding == kEncodingDetect) {
    if (m_detectedEncoding == kEncodingNotSet)
      m_detectedEncoding = VCM::DetectTextEncoding(p, length);
    // Binary has no case in the switch below and would throw, so such data is handled as ISO
    // 8859-1.
    encoding = m_detectedEncoding == kEncodingBinary ? kEncodingIso8859_1 : m_detectedEncoding;
  }
  switch (encoding) {
    case kEncodingUtf8:
    case kEncodingUtf16LE:
    case kEncodingUtf32LE:
    case kEncodingCodePage:
    case kEncodingIso8859_1: break;
    default: throw EEncodingException(m_sourceEncoding, m_targetEncoding);
  }
  m_unitEncoding = encoding;
  m_unitWidth = UnitWidth(encoding);

  std::uint32_t i = 0;
  // A unit begun by the previous call is completed first.
  while (m_partialLength > 0 && i < length) {
    m_partial[m_partialLength++] = p[i++];
    if (m_partialLength == m_unitWidth) {
      m_partialLength = 0;
      WriteTextUnit(LoadUnit(m_partial, m_unitWidth));
    }
  }
  const auto w = static_cast<std::uint32_t>(m_unitWidth);
  // Five bytes of 2-byte units give units at offsets 0 and 2; the byte at 4 waits in m_partial for
  // the next call.
  for (; i + w <= length; i += w) WriteTextUnit(LoadUnit(p + i, m_unitWidth));
  while (i < length) m_partial[m_partialLength++] = p[i++];
}

void CWriteStream::WriteTextUnit(std::uint32_t unit) {
  if (m_keywords.IsCollecting()) {
    m_keywords.Expand(unit);
    StoreKeywordOutput();
    return;
  }
  if ((m_mode & StreamFlag::kKeywords) != 0 && m_keywords.IsEnabled() && unit == kDollar) {
    const auto form = m_unitWidth == 2   ? CKeywordScanner::Form::kUtf16
                      : m_unitWidth == 4 ? CKeywordScanner::Form::kUtf32
                                         : CKeywordScanner::Form::kBytes;
    m_keywords.Start(form, m_unitEncoding);
    return;
  }
  StoreTextUnit(unit);
}

void CWriteStream::StoreKeywordOutput() {
  while (m_keywords.HasPendingOutput()) {
    // Output goes to StoreTextUnit, not back to WriteTextUnit, so a dollar sign in expanded text
    // cannot open a new candidate, yet its line ends still follow the mode.
    StoreTextUnit(m_keywords.PeekOutput());
    m_keywords.AdvanceOutput();
  }
}

void CWriteStream::WritePendingKeyword() {
  if (!m_keywords.IsCollecting()) return;
  m_keywords.EndUnchanged();
  StoreKeywordOutput();
}

void CWriteStream::AppendUnit(std::uint32_t unit) {
  std::uint8_t bytes[4];
  StoreUnit(bytes, m_unitWidth, unit);
  BlockBuffer().Append(bytes, static_cast<std::uint32_t>(m_unitWidth));
  m_blockLength += static_cast<std::uint32_t>(m_unitWidth);
}

void CWriteStream::StoreTextUnit(std::uint32_t unit) {
  if (m_blockLength >= kBlockSize) FlushBlock(false);
  const auto w = static_cast<std::uint32_t>(m_unitWidth);
  if ((m_mode & StreamFlag::kDetectLineEnds) != 0) {
    if (unit == kLF && !m_lineEndSeen) {
      m_lineEndSeen = true;
      // In byte form a CR two bytes back counts as well.
      m_lfOnly = m_prevUnits[0] != kCR && (w != 1 || m_prevUnits[1] != kCR);
    }
    AppendUnit(unit);
  } else if (unit == kLF) {
    // Only an added CR needs room for two units: with 1-byte units, 4094 bytes plus the pair fill
    // the block exactly, while at 4095 the block is flushed first.
    if ((m_mode & StreamFlag::kCRLFLineEnds) != 0 && m_prevUnits[0] != kCR) {
      // The pair is not split between two blocks.
      if (m_blockLength + 2 * w > kBlockSize) FlushBlock(false);
      AppendUnit(kCR);
    }
    AppendUnit(kLF);
  } else if (unit == kCR) {
    if ((m_mode & StreamFlag::kCRLFLineEnds) != 0) AppendUnit(kCR);
  } else {
    AppendUnit(unit);
  }
  // The history holds the caller's units, not the stored ones, so a dropped CR still counts and an
  // added CR does not; two LFs in a row each get their own CR.
  m_prevUnits[1] = m_prevUnits[0];
  m_prevUnits[0] = unit;
}

const VCM::CByteBuffer& CWriteStream::TakeBlockForStorage(bool final) {
  // m_blockInInput can be left over from an earlier block, so it counts only when the block has
  // bytes.
  const VCM::CByteBuffer& block =
      m_blockInInput && m_blockLength > 0 ? m_inputBuffer : m_dataBuffer;
  if (IsTextMode(m_mode)) {
    if (final && m_partialLength > 0)
      throw EConversionException(m_sourceEncoding, m_targetEncoding);
    if (m_sourceEncoding != m_targetEncoding && !m_markWritten &&
        m_sourceEncoding == kEncodingDetect && block.GetLength() > 0) {
      const int detected = VCM::DetectTextEncoding(block.GetData(), block.GetLength());
      SetEncodings(detected,
                   m_targetEncoding == kEncodingDetect ? kEncodingIso8859_1 : m_targetEncoding);
    }
    // Detection just above may have made the encodings equal, so they are compared again here;
    // equal ones need only a copy.
    if (m_sourceEncoding != m_targetEncoding) {
      if (!IsWriteConversionSupported(m_sourceEncoding, m_targetEncoding))
        throw EEncodingException(m_sourceEncoding, m_targetEncoding);
      ConvertBlock(m_sourceEncoding, m_targetEncoding, block.GetData(), block.GetLength());
    } else if (&block != &m_dataBuffer) {
      m_dataBuffer.SetData(block.GetData(), block.GetLength());
    }
    if (final) CheckNoCarry();
    if (!m_markWritten && m_dataBuffer.GetLength() > 0) {
      // Set even when no mark is written, because it also ends the detection above; an empty block
      // leaves it clear for the next one.
      m_markWritten = true;
      const std::string_view mark = ByteOrderMarkOf(m_targetEncoding);
      if ((m_mode & StreamFlag::kNoByteOrderMark) == 0 && m_writeBOM && !mark.empty())
        m_dataBuffer.Prepend(mark.data(), static_cast<std::uint32_t>(mark.size()));
    }
  } else if (&block != &m_dataBuffer) {
    m_dataBuffer.SetData(block.GetData(), block.GetLength());
  }
  if (m_dataBuffer.GetLength() > 0) HashBytes(m_dataBuffer.GetData(), m_dataBuffer.GetLength());
  return m_dataBuffer;
}

// TakeBlockForStorage returns a reference to m_dataBuffer, so the caller must be done with it
// first. Partial units and carried bytes survive for the next block.
void CWriteStream::EndBlock() {
  m_blockLength = 0;
  m_inputBuffer.SetLength(0);
  m_dataBuffer.SetLength(0);
}

bool CWriteStream::HasPendingData() const {
  return m_blockLength > 0 || m_partialLength > 0 || HasCarry();
}

}  // namespace KORVAN::VFH
