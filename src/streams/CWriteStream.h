#pragma once
// CWriteStream: buffered writing to a sink (a file, revision data) in blocks of 4096 bytes.
//
// Bytes collect in the block buffer (m_inputBuffer while the block needs a conversion, else
// m_dataBuffer); when it holds kBlockSize bytes or more the variant's FlushBlock converts the
// block (TakeBlockForStorage), hands it to the sink and empties it (EndBlock). Close flushes
// the last block and completes the stored data.
//
// Text mode (kTextMode set, kRawAccess clear): Write takes the caller's bytes as units of the
// source encoding (bytes, or 16-bit or 32-bit units) and stores them under these rules:
//   - keywords are always expanded (kKeywords; a "$" starts a candidate);
//   - line-end detection (kDetectLineEnds): units are stored unchanged, the first LF records
//     whether it was bare;
//   - otherwise a LF is stored as CR LF with kCRLFLineEnds (unless a CR came just before it),
//     a CR is stored only with kCRLFLineEnds, every other unit as it is.
// Each block is then converted into the target encoding; the first stored block gets the
// target's byte-order mark unless kNoByteOrderMark is set.

#include <cstdint>

#include <wx/datetime.h>

#include "streams/CStreamBase.h"

namespace KORVAN::VFH {

class CWriteStream : public CStreamBase {
 public:
  static constexpr std::uint32_t kBlockSize = 4096;

  // Whether the first line end written in line-end detection mode was a bare LF.
  bool UsesLFLineEnds() const override { return m_lfOnly; }
  // In text processing (kTextMode) when the encodings differ.
  bool NeedsConversion() const override;

  // Writes what is pending and completes the stored data.
  virtual void Close() = 0;
  // Discards the data written so far where the sink allows it.
  virtual void Abort() = 0;
  virtual void SetModificationTime(const wxDateTime& time) = 0;
  virtual bool IsOpen() const = 0;

  // Writes bytes: not in text mode this is WriteRaw; in text mode the bytes are units of the
  // source encoding. A stream that is not open fails with EWriteException ("<not open>").
  void Write(const void* data, std::uint32_t length);
  // Appends the bytes to the block; a block of kBlockSize bytes or more is flushed.
  void WriteRaw(const void* data, std::uint32_t length);

  // Bytes handed to the sink so far (after compression).
  std::uint32_t GetBytesWritten() const { return m_bytesWritten; }

 protected:
  CWriteStream() = default;

  // Converts the block as the mode says and hands it to the sink; with `final` the sink's data
  // is completed. The base stores nothing: it drops the block.
  virtual void FlushBlock(bool final);

  // Starts writing (open): counters 0, the block emptied, hashing off, no text state left.
  void StartWriting(StreamFlags mode);
  // The block as it is to be stored: in text mode converted into the target encoding, with
  // the byte-order mark in front of the first stored block; hashed while hashing is on.
  // With `final`, text that ends inside a character fails with EConversionException.
  const VCM::CByteBuffer& TakeBlockForStorage(bool final);
  // Empties the block after it has been stored.
  void EndBlock();
  // Whether anything waits to be stored: bytes in the block, or bytes of an incomplete
  // character.
  bool HasPendingData() const;
  // For Close: a keyword candidate still being collected is stored as it is.
  void WritePendingKeyword();

  std::uint32_t m_blockLength = 0;
  std::uint32_t m_bytesWritten = 0;

 private:
  VCM::CByteBuffer& BlockBuffer();
  void AppendUnit(std::uint32_t unit);
  // Stores one unit of text under the line-end rules.
  void StoreTextUnit(std::uint32_t unit);
  // Processes one unit of the caller's text (keywords first).
  void WriteTextUnit(std::uint32_t unit);
  void StoreKeywordOutput();

  bool m_blockInInput = false;     // the block being collected is in m_inputBuffer
  bool m_markWritten = false;      // the first block has been stored (with its mark)
  int m_unitWidth = 1;             // of the caller's text in text mode
  int m_unitEncoding = 0;          // the caller's encoding as units go (6 resolved)
  std::uint8_t m_partial[4] = {};  // bytes of a unit split between two Write calls
  int m_partialLength = 0;
  std::uint32_t m_prevUnits[2] = {};  // the caller's last two units, the latest first
};

}  // namespace KORVAN::VFH
