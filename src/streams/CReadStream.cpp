/*
 * Hands out the bytes of stored blocks, raw or as processed text, through one shared window,
 * m_readPos to m_dataEnd in m_dataBuffer. A pass begins with StartPass; the variant's Refill then
 * moves the window on, and for converted text calls ConvertInputBlock, which settles the source
 * encoding at the first non-empty block. Read goes to ReadRaw or DeliverText, while ReadLine takes
 * 16-bit units from ReadChar16 and has its own line-end handling. Both text paths feed the same
 * keyword scanner, whose pending output goes out before further units of the block.
 */
#include "streams/CReadStream.h"

#include <algorithm>
#include <cstring>

#include "streams/StreamExceptions.h"
#include "streams/TextConversion.h"
#include "vcm/SystemEncoding.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"

namespace KORVAN::VFH {
namespace {

using namespace TextUnit;
constexpr int kTabWidth = 4;

CKeywordScanner::Form FormOfWidth(int width) {
  switch (width) {
    case 2: return CKeywordScanner::Form::kUtf16;
    case 4: return CKeywordScanner::Form::kUtf32;
    default: return CKeywordScanner::Form::kBytes;
  }
}

}  // namespace

// In detection mode this is false until the first LF has been met, so LineEndSeen tells "CR LF"
// from "not known yet". Outside it, having both line-end flags set counts as CR LF.
bool CReadStream::UsesLFLineEnds() const {
  if (m_mode & StreamFlag::kDetectLineEnds) return m_lfOnly;
  return (m_mode & StreamFlag::kLFLineEnds) != 0 && (m_mode & StreamFlag::kCRLFLineEnds) == 0;
}

bool CReadStream::NeedsConversion() const {
  if ((m_mode & StreamFlag::kTextMode) == 0) return false;
  if ((m_mode & StreamFlag::kForceConversion) != 0 && m_sourceEncoding != kEncodingDetect &&
      m_targetEncoding != kEncodingDetect) {
    return true;
  }
  return m_sourceEncoding != m_targetEncoding;
}

bool CReadStream::GetChunk(const std::uint8_t*& /*data*/, std::uint32_t& /*length*/) {
  return false;
}

// m_detectedEncoding, m_lineEndSeen and m_lfOnly are not reset here, so what an earlier pass found
// stays readable.
void CReadStream::StartPass() {
  // A mark or detection in the last pass chose that pass's source encoding; a new pass reads
  // the same bytes and must decide again from what the caller set.
  m_sourceEncoding = m_configuredSourceEncoding;
  m_readPos = 0;
  m_dataEnd = 0;
  m_sourceBytes = 0;
  m_pendingCR = false;
  m_prevUnit = 0;
  m_unitHeld = false;
  m_atFirstBlock = true;
  ClearCarry();
  m_keywords.Clear();
}

void CReadStream::ConvertInputBlock() {
  const std::uint8_t* bytes = m_inputBuffer.GetData();
  std::uint32_t count = m_inputBuffer.GetLength();
  if (m_atFirstBlock && count > 0) {
    m_atFirstBlock = false;
    bool found = false;
    if (m_sourceEncoding == kEncodingDetect) {
      m_sourceEncoding = VCM::DetectTextEncoding(bytes, count);
      found = true;
    }
    // The mark is looked for even when the source encoding is set or just detected, and it wins
    // over both. A three-byte mark before one letter moves `bytes` by 3 and takes `count` from 4
    // to 1.
    std::size_t markLength = 0;
    const int marked = FindByteOrderMark(bytes, count, markLength);
    if (marked >= 0) {
      m_sourceEncoding = marked;
      bytes += markLength;
      count -= static_cast<std::uint32_t>(markLength);
      found = true;
    }
    if (found) m_detectedEncoding = m_sourceEncoding;
    m_writeBOM = true;
    if (m_targetEncoding == kEncodingCodePage) SetEncodings(m_sourceEncoding, m_targetEncoding);
  }
  // This is asked only after the classification above, because a mark can make the source equal to
  // the target; the block then needs no decoding, just the split into whole units.
  if (NeedsConversion()) {
    if (!IsReadConversionSupported(m_sourceEncoding, m_targetEncoding, m_lenient))
      throw EEncodingException(m_sourceEncoding, m_targetEncoding);
    ConvertBlock(m_sourceEncoding, m_targetEncoding, bytes, count);
  } else {
    CopyBlock(UnitWidth(m_targetEncoding), bytes, count);
  }
  // The length may be 0 when the block held only a mark or part of a character; the refill loops
  // test for this and fetch another block.
  m_dataEnd = m_dataBuffer.GetLength();
  m_readPos = 0;
}

std::uint32_t CReadStream::Read(void* buffer, std::uint32_t count) {
  if (!IsTextMode(m_mode)) return ReadRaw(buffer, count);
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (;;) {
    bool atEnd = false;
    if (m_readPos >= m_dataEnd) {
      Refill();
      atEnd = m_readPos >= m_dataEnd;
      // A candidate still open at the end of the text goes out as it is.
      if (atEnd) m_keywords.EndUnchanged();
    }
    // A block can be used up with nothing delivered, for example when its only unit is a CR that
    // is now held, or when all of it joined a keyword candidate. Returning 0 would look like the
    // end of the data, so the loop refills.
    const std::uint32_t delivered = DeliverText(out, count, atEnd);
    // Nothing delivered from a block that is not used up: the buffer cannot take a unit.
    if (delivered > 0 || atEnd || m_readPos < m_dataEnd) return delivered;
  }
}

bool CReadStream::ReadWhole(Platform::CHeapBuffer& /*text*/, Platform::CHeapBuffer& /*stored*/) {
  return false;
}

std::uint32_t CReadStream::ReadRaw(void* buffer, std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint32_t copied = 0;
  // One call may span blocks: with blocks of 1024 bytes, a request for 1500 copies 1024 and then
  // 476. A short count comes only from the end of the data.
  while (copied < count) {
    if (m_readPos >= m_dataEnd) {
      Refill();
      if (m_readPos >= m_dataEnd) break;
    }
    const std::uint32_t n = std::min(count - copied, m_dataEnd - m_readPos);
    std::memcpy(out + copied, m_dataBuffer.GetData() + m_readPos, n);
    m_readPos += n;
    copied += n;
  }
  if (copied > 0) HashBytes(out, copied);
  return copied;
}

// With atEnd false a held CR stays held, so 0 can mean that the next block is needed.
std::uint32_t CReadStream::ReadConverted(void* buffer, std::uint32_t count) {
  return DeliverText(static_cast<std::uint8_t*>(buffer), count, false);
}

CReadStream::TextForm CReadStream::DeliveryForm() {
  int encoding = m_targetEncoding;
  if (encoding == kEncodingDetect) {
    // The detected form, as stored.
    if (m_detectedEncoding == kEncodingNotSet) {
      // The result is kept, so the unread bytes are examined only while nothing is known. With an
      // empty block it stays unset, ISO-8859-1 serves for this call, and a later call can still
      // detect.
      if (m_sourceEncoding != kEncodingDetect) {
        m_detectedEncoding = m_sourceEncoding;
      } else if (m_readPos < m_dataEnd) {
        m_detectedEncoding =
            VCM::DetectTextEncoding(m_dataBuffer.GetData() + m_readPos, m_dataEnd - m_readPos);
      }
    }
    if (m_mode & StreamFlag::kDetectLineEnds) return {1, kEncodingIso8859_1};
    encoding = m_detectedEncoding;
    if (encoding == kEncodingBinary || encoding == kEncodingNotSet) encoding = kEncodingIso8859_1;
  }
  switch (encoding) {
    case kEncodingUtf8:
    case kEncodingCodePage:
    case kEncodingIso8859_1: return {1, encoding};
    case kEncodingUtf16LE:
    case kEncodingUtf32LE: return {UnitWidth(encoding), encoding};
    default:
      throw EEncodingException(m_targetEncoding == kEncodingDetect ? encoding : m_sourceEncoding,
                               m_targetEncoding);
  }
}

std::uint32_t CReadStream::DeliverText(std::uint8_t* out, std::uint32_t count, bool atEnd) {
  const TextForm form = DeliveryForm();
  const std::uint32_t w = static_cast<std::uint32_t>(form.width);
  const bool detectLineEnds = (m_mode & StreamFlag::kDetectLineEnds) != 0;
  // Byte form holds every CR; the wide forms only where the text has CR LF line ends.
  const bool holdCR = w == 1 || (m_mode & StreamFlag::kCRLFLineEnds) != 0;
  const bool keywords = (m_mode & StreamFlag::kKeywords) != 0;
  const bool expand = (m_mode & StreamFlag::kExpandKeywords) != 0;

  std::uint32_t delivered = 0;
  auto emit = [&](std::uint32_t unit) {
    StoreUnit(out + delivered, form.width, unit);
    delivered += w;
  };

  while (delivered + w <= count) {
    std::uint32_t unit;
    // Units from the scanner skip the "$" test, so its output cannot start a new candidate, but
    // they still pass through the line-end rules below.
    const bool fromOutput = m_keywords.HasPendingOutput();
    if (fromOutput) {
      unit = m_keywords.PeekOutput();
    } else if (m_readPos + w <= m_dataEnd) {
      unit = LoadUnit(m_dataBuffer.GetData() + m_readPos, form.width);
      if (m_keywords.IsCollecting()) {
        bool taken = true;
        if (expand) {
          m_keywords.Expand(unit);
        } else {
          taken = m_keywords.Collapse(unit);
        }
        // A unit that is not taken stays at m_readPos and is met again once the output is out. In
        // "$foo$Date: x $" the second "$" can thus open the "$Date" candidate.
        if (taken) m_readPos += w;
        continue;
      }
      if (keywords && m_keywords.IsEnabled() && unit == kDollar) {
        m_keywords.Start(FormOfWidth(form.width), form.eightBitEncoding);
        m_readPos += w;
        continue;
      }
    } else if (m_readPos < m_dataEnd) {
      // Part of a unit: the blocks of this text do not hold whole units.
      throw EConversionException(m_sourceEncoding, m_targetEncoding);
    } else {
      if (atEnd && m_pendingCR && !detectLineEnds) {
        emit(kLF);
        m_pendingCR = false;
      }
      break;
    }

    if (detectLineEnds) {
      // m_prevUnit outlives the block, so a CR ending one block and a LF opening the next still
      // count as CR LF.
      if (unit == kLF && !m_lineEndSeen) {
        m_lineEndSeen = true;
        m_lfOnly = m_prevUnit != kCR;
      }
      emit(unit);
    } else if (unit == kLF) {
      emit(kLF);
      m_pendingCR = false;
    } else if (unit == kCR) {
      // A second CR sends out the line end of the first and remains held itself: CR CR LF gives
      // two LFs.
      if (holdCR && !m_pendingCR) {
        m_pendingCR = true;
      } else {
        emit(kLF);
      }
    } else {
      if (m_pendingCR) {
        emit(kLF);
        m_pendingCR = false;
        // The unit waits for the next call when the line end filled the buffer.
        if (delivered + w > count) break;
      }
      emit(unit);
    }
    m_prevUnit = unit;
    if (fromOutput) {
      m_keywords.AdvanceOutput();
    } else {
      m_readPos += w;
    }
  }
  // The hash covers the processed text as delivered, not the stored bytes.
  if (delivered > 0) HashBytes(out, delivered);
  return delivered;
}

std::uint16_t CReadStream::ReadChar16() {
  if (m_readPos >= m_dataEnd) {
    Refill();
    if (m_readPos >= m_dataEnd) return kEndOfText;
  }
  if (m_dataEnd - m_readPos < 2) throw EConversionException(m_sourceEncoding, m_targetEncoding);
  const std::uint8_t* p = m_dataBuffer.GetData() + m_readPos;
  m_readPos += 2;
  // Hashing happens before keywords, tabs and line ends are handled, so a digest taken over
  // ReadLine covers the units of the block, unlike one taken over DeliverText.
  HashBytes(p, 2);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

bool CReadStream::ReadLine(std::u16string& line, bool& lineEnded) {
  if (!IsTextMode(m_mode) || m_targetEncoding != kEncodingUtf16LE)
    throw EEncodingException(m_sourceEncoding, m_targetEncoding);
  const bool keywords = (m_mode & StreamFlag::kKeywords) != 0;
  const bool expand = (m_mode & StreamFlag::kExpandKeywords) != 0;
  line.clear();
  lineEnded = false;
  bool readAny = false;
  for (;;) {
    std::uint32_t unit;
    if (m_keywords.HasPendingOutput()) {
      unit = m_keywords.PeekOutput();
      m_keywords.AdvanceOutput();
    } else {
      // ReadChar16 has already moved past and hashed this unit, so it is kept aside instead of
      // being read twice.
      if (m_unitHeld) {
        unit = m_heldUnit;
        m_unitHeld = false;
      } else {
        unit = ReadChar16();
        if (unit == kEndOfText) {
          // The open candidate becomes pending output, which the next turns drain into the line
          // before the end is met again.
          if (m_keywords.IsCollecting()) {
            m_keywords.EndUnchanged();
            continue;
          }
          break;
        }
      }
      readAny = true;
      if (m_keywords.IsCollecting()) {
        if (expand) {
          m_keywords.Expand(unit);
        } else if (!m_keywords.Collapse(unit)) {
          m_heldUnit = static_cast<std::uint16_t>(unit);
          m_unitHeld = true;
        }
        continue;
      }
      if (keywords && m_keywords.IsEnabled() && unit == kDollar) {
        m_keywords.Start(CKeywordScanner::Form::kUtf16, kEncodingUtf16LE);
        continue;
      }
    }
    readAny = true;
    if (unit == kLF) {
      // Only a CR directly before the LF is dropped; any other CR stays in the line.
      const bool afterCR = !line.empty() && line.back() == kCR;
      if (!m_lineEndSeen) {
        m_lineEndSeen = true;
        m_lfOnly = !afterCR;
      }
      if (afterCR) line.pop_back();
      lineEnded = true;
      break;
    }
    // A tab becomes four blanks wherever it stands, without regard to the column.
    if (unit == kTab && (m_mode & StreamFlag::kExpandTabs) != 0) {
      line.append(kTabWidth, static_cast<char16_t>(kBlank));
    } else {
      line.push_back(static_cast<char16_t>(unit));
    }
  }
  // "a", LF, "b" gives "a" with lineEnded true, "b" with lineEnded false, then false. A LF at the
  // very end adds no empty line.
  return readAny || lineEnded;
}

bool CReadStream::ReadLine(std::string& line, bool& lineEnded) {
  const bool got = ReadLine(m_lineBuffer, lineEnded);
  auto text = VCM::FromUtf16(m_lineBuffer);
  if (!text) throw EConversionException(kEncodingUtf16LE, kEncodingUtf8);
  // `line` is assigned only after the conversion succeeded; on an exception it keeps its old text,
  // though the stream has moved past the line.
  line = std::move(*text);
  return got;
}

}  // namespace KORVAN::VFH
