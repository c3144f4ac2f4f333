#pragma once
// CReadStream: buffered reading from a source (a file, memory, revision data), raw or as
// processed text.
//
// The variant fills m_dataBuffer block by block (Refill); m_readPos is the next byte to hand
// out and m_dataEnd the number of valid bytes, so m_readPos >= m_dataEnd means the block is
// used up. Refill leaves no valid byte only at the end of the data: a block that converts to
// nothing (a lone byte-order mark, the start of a character) is followed by the next one.
//
// Text mode (kTextMode set, kRawAccess clear): each stored block goes through the read-side
// conversion (ConvertInputBlock: byte-order mark and detection at the first block, then the
// encoding conversion into the target), and Read hands the converted text out unit by unit
// (a byte, or a 16-bit or 32-bit unit, as the target is) under the line-end and keyword rules:
//   - line-end detection (kDetectLineEnds): units pass unchanged; the first LF records whether
//     it was bare;
//   - otherwise LF passes; a CR is held where a LF may follow it (always in byte form, with
//     kCRLFLineEnds in 16-bit and 32-bit forms) and dropped when the LF comes, else it becomes
//     a LF; a held CR followed by any other unit, or by the end of the text, becomes a LF;
//   - with kKeywords, a "$" starts a keyword candidate (CKeywordScanner), collapsed, or
//     expanded with kExpandKeywords.

#include <cstdint>
#include <string>

#include <wx/datetime.h>

#include "platform/CHeapBuffer.h"
#include "streams/CStreamBase.h"

namespace KORVAN::VFH {

class CReadStream : public CStreamBase {
 public:
  // What ReadChar16 returns at the end of the data.
  static constexpr std::uint16_t kEndOfText = 0xFFFF;

  bool UsesLFLineEnds() const override;
  // Never without kTextMode; with kForceConversion whenever neither encoding is 6 (detect);
  // otherwise when the encodings differ.
  bool NeedsConversion() const override;

  // Ends the source.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Restarts at the first byte of the data.
  virtual void Rewind() = 0;
  // The source's last modification time; the value stays where the source has none.
  virtual void GetModificationTime(wxDateTime& time) = 0;
  // Hands out the next stored piece without copying where the source allows it; the base
  // cannot: false.
  virtual bool GetChunk(const std::uint8_t*& data, std::uint32_t& length);
  // Replaces m_dataBuffer with the next block (decompressed and converted as the mode says).
  virtual void Refill() = 0;
  // Reads the whole data, from the first byte, into `text` in place of what it held, in one
  // piece where the source can (the bytes Read would deliver); the stream is then at its end.
  // `stored` is the caller's block for the source's own bytes on the way (what it held is
  // replaced): kept from read to read, it costs no new memory once it has grown.
  // False, the stream as it was, where it cannot (the base never can): the caller reads as
  // usual, and meets there any failure of the data.
  virtual bool ReadWhole(Platform::CHeapBuffer& text, Platform::CHeapBuffer& stored);

  // Up to `count` bytes; 0 at the end. Not in text mode this is ReadRaw; in text mode the
  // processed text, whole units only.
  std::uint32_t Read(void* buffer, std::uint32_t count);
  // Copies up to `count` bytes of the blocks as they are, refilling as needed; 0 at the end.
  std::uint32_t ReadRaw(void* buffer, std::uint32_t count);
  // Hands out what the current block and the pending keyword output give, processed as text,
  // at most `count` bytes. The caller refills first when the block is used up.
  std::uint32_t ReadConverted(void* buffer, std::uint32_t count);
  // The next line of a text whose target is UTF-16 (kEncodingUtf16LE), as UTF-8, without its
  // line end. lineEnded tells whether a LF ended it. False once nothing is left.
  bool ReadLine(std::string& line, bool& lineEnded);
  // The same line as the UTF-16 units the stream delivers, unpaired surrogates included.
  bool ReadLine(std::u16string& line, bool& lineEnded);
  // The next 16-bit unit of the blocks; kEndOfText at the end.
  std::uint16_t ReadChar16();

  // Bytes taken from the source (compressed bytes when compressed) in this pass.
  std::uint32_t GetSourceBytes() const { return m_sourceBytes; }

 protected:
  CReadStream() = default;

  // Starts a pass (open, rewind): position and counters 0, no held CR, no carried bytes, no
  // keyword candidate, byte-order mark and detection again at the first block.
  void StartPass();
  // Converts m_inputBuffer (one stored block) into m_dataBuffer and makes it the current block.
  // The first non-empty block of a pass is classified first when the source is 6 (detect),
  // and a byte-order mark overrides the source encoding and is dropped.
  void ConvertInputBlock();
  // The source has ended: a character left incomplete is invalid data.
  void EndOfSource() const { CheckNoCarry(); }

  // The refill loop of the streams that read stored blocks: `nextBlock(into)` puts the next
  // stored block into `into` and answers its size, 0 at the end of the source. With `convert`
  // each block goes through ConvertInputBlock until one yields text (a block may hold only a
  // mark or part of a character); without it the block is the current one as it is.
  template <typename NextBlock>
  void RefillFromBlocks(bool convert, NextBlock&& nextBlock) {
    VCM::CByteBuffer& into = convert ? m_inputBuffer : m_dataBuffer;
    for (;;) {
      const std::uint32_t got = nextBlock(into);
      if (got == 0) {
        if (convert) EndOfSource();
        m_dataBuffer.SetLength(0);
        m_dataEnd = 0;
        m_readPos = 0;
        return;
      }
      if (!convert) {
        m_dataEnd = got;
        m_readPos = 0;
        return;
      }
      ConvertInputBlock();
      if (m_dataEnd > 0) return;
    }
  }

  std::uint32_t m_dataEnd = 0;
  std::uint32_t m_readPos = 0;
  std::uint32_t m_sourceBytes = 0;
  bool m_pendingCR = false;  // a CR waits to become a line end

 private:
  // The delivery form of the text: unit width and the 8-bit encoding of byte forms.
  struct TextForm {
    int width;
    int eightBitEncoding;
  };
  TextForm DeliveryForm();
  // Delivers processed text; at the end of the data a held CR goes out as a LF.
  std::uint32_t DeliverText(std::uint8_t* out, std::uint32_t count, bool atEnd);

  std::u16string m_lineBuffer;   // the line ReadLine converts to UTF-8
  std::uint32_t m_prevUnit = 0;  // the unit delivered last (line-end detection)
  std::uint16_t m_heldUnit = 0;  // a unit the keyword scanner gave back to ReadLine
  bool m_unitHeld = false;
  bool m_atFirstBlock = true;  // no non-empty block converted yet in this pass
};

}  // namespace KORVAN::VFH
