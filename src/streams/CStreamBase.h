#pragma once
// CStreamBase: the root of the stream family. It keeps the block buffers, the text encodings
// and the state that text conversion carries from block to block, and the SHA-1 of what
// passes.
//
// Read streams convert from the source encoding (as stored) to the target encoding (as handed
// to the caller); write streams from the source (as the caller writes) to the target (as
// stored). Encodings are VFH::Encoding codes; all three start as 7 (not set).
//
// Hashing: a caller switches hashing on after opening (SetHashOn; opening switches it off) and
// takes the digest after closing (FinishHash). The first bytes hashed in a pass start a new
// hash; a stream that closes without having hashed anything starts an empty one where the
// variant says so, so that its digest is the SHA-1 of no data; a stream that never started a
// hash gives an all-zero digest.

#include <cstdint>
#include <string>

#include "streams/CKeywordScanner.h"
#include "streams/StreamFlags.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VFH {

class CStreamBase {
 public:
  virtual ~CStreamBase() = default;
  CStreamBase(const CStreamBase&) = delete;
  CStreamBase& operator=(const CStreamBase&) = delete;

  // Whether the text uses bare LF line ends (the variants say how they know).
  virtual bool UsesLFLineEnds() const { return m_lfOnly; }
  // Whether blocks pass through an encoding conversion.
  virtual bool NeedsConversion() const = 0;

  // Sets both encodings and asks for a byte-order mark. A target of 3 (the system encoding) is
  // resolved at once through GetSystemEncoding; a UTF-8 system then needs no mark.
  void SetEncodings(int source, int target);
  int GetSourceEncoding() const { return m_sourceEncoding; }
  // The source encoding as last set; a byte-order mark or detection may replace the working
  // one for the current pass, and each new pass starts from this again.
  int GetConfiguredSourceEncoding() const { return m_configuredSourceEncoding; }
  int GetTargetEncoding() const { return m_targetEncoding; }
  // The source encoding found by detection or by a byte-order mark; 7 until then.
  int GetDetectedEncoding() const { return m_detectedEncoding; }

  // Tolerant conversion: NUL bytes of 8-bit text read as full stops, and binary data converts
  // as ISO-8859-1. Callers switch it on around a read.
  void SetLenient(bool lenient) { m_lenient = lenient; }
  bool IsLenient() const { return m_lenient; }

  // In line-end detection mode: whether a line end has been met.
  bool LineEndSeen() const { return m_lineEndSeen; }

  StreamFlags GetMode() const { return m_mode; }
  // Changes the mode of an open stream, for example to clear kRawAccess of a revision stream
  // before its text is read.
  void SetMode(StreamFlags mode) { m_mode = mode; }

  void SetHashOn(bool on) { m_hashOn = on; }
  bool IsHashOn() const { return m_hashOn; }
  // The digest of the pass; all zero when this stream never started a hash.
  VCM::CSHA1Hash::Digest FinishHash();

  // The keyword scanner, for the values that expansion shows and the found flag.
  CKeywordScanner& GetKeywords() { return m_keywords; }

 protected:
  CStreamBase() = default;

  // Decodes `count` bytes of `source` text, the carried bytes of the block before in front,
  // and encodes them in `target` into m_dataBuffer. The bytes of a character that the next
  // block completes are carried. EConversionException for invalid data; the stream is then
  // unchanged.
  void ConvertBlock(int source, int target, const std::uint8_t* bytes, std::uint32_t count);
  // Copies text that needs no conversion into m_dataBuffer, keeping whole units of `width`
  // bytes and carrying the rest.
  void CopyBlock(int width, const std::uint8_t* bytes, std::uint32_t count);
  // At the end of the text, carried bytes are an incomplete character: EConversionException.
  void CheckNoCarry() const;
  void ClearCarry() { m_carryBuffer.SetLength(0); }
  bool HasCarry() const { return m_carryBuffer.GetLength() > 0; }

  // Adds bytes to the hash while hashing is on, starting the hash of the pass first.
  void HashBytes(const std::uint8_t* bytes, std::size_t count);
  // Ends a pass: with hashing on and nothing hashed the hash is started empty.
  void EndHashPass();

  // Bytes per text unit of an encoding: 2 for UTF-16, 4 for UTF-32, 1 otherwise.
  static int UnitWidth(int encoding);
  // Reads and writes one little-endian unit of `width` bytes.
  static std::uint32_t LoadUnit(const std::uint8_t* p, int width);
  static void StoreUnit(std::uint8_t* p, int width, std::uint32_t unit);

  VCM::CByteBuffer m_dataBuffer;   // the current block: handed out, or handed to the sink
  VCM::CByteBuffer m_inputBuffer;  // the block before text conversion
  std::u32string m_wideBuffer;     // the characters between decoding and encoding
  VCM::CByteBuffer m_carryBuffer;  // bytes of an incomplete character (at most 3)
  StreamFlags m_mode = 0;
  bool m_lfOnly = false;       // line-end detection: the first line end was a bare LF
  bool m_lineEndSeen = false;  // line-end detection: a line end has been met
  bool m_lenient = false;
  int m_sourceEncoding = kEncodingNotSet;
  int m_configuredSourceEncoding = kEncodingNotSet;
  int m_targetEncoding = kEncodingNotSet;
  int m_detectedEncoding = kEncodingNotSet;
  bool m_writeBOM = true;

  VCM::CSHA1Hash m_hash;
  bool m_hashOn = false;
  bool m_hashStarted = false;  // the hash of this pass has been started
  bool m_hashUsed = false;     // a hash has been started at all (else the digest is zero)
  CKeywordScanner m_keywords;
};

}  // namespace KORVAN::VFH
