#pragma once
// Helpers of the merge tests and the merge fuzz target: texts read into hashed lines through
// a memory stream, a write stream that keeps what it stores in memory, and a merge written
// through it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "merge/CTextLines.h"
#include "merge/CTextMerge.h"
#include "streams/CMemReadStream.h"
#include "streams/CWriteStream.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VCM::TestSupport {

using namespace VFH;  // the encoding codes

// Replaces the lines by those of a stored text, read through a memory stream in text mode (the
// stream's mode `mode`; source encoding `source`, UTF-16 delivered), and hashes them.
inline void ReadLinesInto(CTextLines& lines, std::string_view stored, int source, bool ignoreBlanks,
                          bool ignoreCase, bool limitLines = false,
                          VFH::StreamFlags mode = VFH::StreamFlag::kTextMode) {
  auto data = std::make_unique<std::uint8_t[]>(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) data[i] = static_cast<std::uint8_t>(stored[i]);
  VFH::CMemReadStream stream(std::move(data), static_cast<std::uint32_t>(stored.size()));
  stream.SetMode(mode);
  stream.SetEncodings(source, kEncodingUtf16LE);
  lines.ReadFromStream(stream, limitLines);
  lines.ComputeLineHashes(ignoreBlanks, ignoreCase);
}

// The same into new lines.
inline std::unique_ptr<CTextLines> ReadLines(std::string_view stored, int source = kEncodingUtf8,
                                             bool ignoreBlanks = false, bool ignoreCase = false,
                                             bool limitLines = false,
                                             VFH::StreamFlags mode = VFH::StreamFlag::kTextMode) {
  auto lines = std::make_unique<CTextLines>();
  ReadLinesInto(*lines, stored, source, ignoreBlanks, ignoreCase, limitLines, mode);
  return lines;
}

// A write stream whose sink is a string: the stored bytes, after text conversion.
class CStringWriteStream final : public VFH::CWriteStream {
 public:
  explicit CStringWriteStream(VFH::StreamFlags mode) {
    StartWriting(mode);
    m_open = true;
  }
  ~CStringWriteStream() override = default;

  void Close() override {
    if (!m_open) return;
    WritePendingKeyword();
    if (HasPendingData()) FlushBlock(true);
    m_open = false;
  }
  void Abort() override {}
  void SetModificationTime(const wxDateTime& /*time*/) override {}
  bool IsOpen() const override { return m_open; }

  const std::string& GetBytes() const { return m_bytes; }

 protected:
  void FlushBlock(bool final) override {
    const VCM::CByteBuffer& block = TakeBlockForStorage(final);
    m_bytes.append(reinterpret_cast<const char*>(block.GetData()), block.GetLength());
    EndBlock();
  }

 private:
  std::string m_bytes;
  bool m_open = false;
};

// The stored bytes of a merge written through a text-mode stream without byte-order mark.
inline std::string WriteMerged(CTextMerge& merge, const CTextLines& base, const CTextLines& theirs,
                               const CTextLines& mine, int encoding = kEncodingUtf8,
                               bool useLF = true, bool* written = nullptr) {
  CStringWriteStream stream(VFH::StreamFlag::kTextMode | VFH::StreamFlag::kNoByteOrderMark);
  const bool ok = merge.Write(base, theirs, mine, stream, u"label", 7, encoding, useLF);
  if (written) *written = ok;
  stream.Close();
  return stream.GetBytes();
}

// A text with each LF turned into CR LF.
inline std::string WithCRLF(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace KORVAN::VCM::TestSupport
