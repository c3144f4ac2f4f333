#include "serverobjects/merge/CFourWayText.h"

#include <cstring>
#include <optional>
#include <string>

#include "merge/CTextLines.h"
#include "merge/CTextMerge.h"
#include "streams/CMemReadStream.h"
#include "streams/CReadStream.h"
#include "streams/CWriteStream.h"
#include "streams/TextConversion.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VSO {

namespace {

// The stored bytes of what is left of a stream, as they stand: no text processing.
std::string ReadStored(VFH::CReadStream& stream) {
  stream.SetMode(stream.GetMode() | VFH::StreamFlag::kRawAccess);
  std::string bytes;
  char block[4096];
  for (std::uint32_t n; (n = stream.Read(block, sizeof block)) > 0;) bytes.append(block, n);
  return bytes;
}

const std::uint8_t* Data(const std::string& bytes) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

// Whether the bytes are UTF-8 throughout (strict: no overlong form, surrogate or value above
// U+10FFFF, nothing cut at the end). NUL and four-byte characters are UTF-8 like any other.
bool IsUtf8(const std::string& bytes) {
  std::u32string characters;
  std::size_t tail = 0;
  return VFH::DecodeUtf8Block(Data(bytes), bytes.size(), characters, tail) && tail == 0;
}

// Whether a text is read one byte per character (UTF-8, or ISO-8859-1 when it is not UTF-8):
// it is to be detected, or named so, and carries no mark of a wider encoding.
bool IsByteForm(const std::string& bytes, int named) {
  std::size_t markLength = 0;
  const int marked = VFH::FindByteOrderMark(Data(bytes), bytes.size(), markLength);
  if (marked >= 0 && marked != VFH::kEncodingUtf8) return false;
  return named == VFH::kEncodingDetect || named == VFH::kEncodingBinary ||
         named == VFH::kEncodingIso8859_1 ||
         (named == VFH::kEncodingCodePage && VFH::GetSystemEncoding() == VFH::kEncodingUtf8);
}

// The encoding a text's characters are read in. A byte-order mark names the encoding (whatever
// the caller named); a text read one byte per character is UTF-8, or ISO-8859-1 when it or
// another such text of the merge is not (`byteForm`); a named encoding is taken as named.
int EncodingOf(const std::string& bytes, int named, int byteForm) {
  std::size_t markLength = 0;
  const int marked = VFH::FindByteOrderMark(Data(bytes), bytes.size(), markLength);
  if (marked >= 0 && marked != VFH::kEncodingUtf8) return marked;
  if (IsByteForm(bytes, named)) return byteForm;
  return named == VFH::kEncodingCodePage ? VFH::GetSystemEncoding() : named;
}

// The text's characters as UTF-16LE bytes; none when the bytes are no text of the encoding
// (or of one that cannot be read). The byte-order mark is a character of the first line, as it
// is a part of the stored text: written back, it is the mark the text had.
std::optional<std::string> ToUtf16(const std::string& bytes, int encoding) {
  std::string units;
  switch (encoding) {
    case VFH::kEncodingIso8859_1:
      // Every byte is the character of its value, NUL and control bytes included.
      units.reserve(2 * bytes.size());
      for (const char c : bytes) {
        units.push_back(c);
        units.push_back('\0');
      }
      return units;
    case VFH::kEncodingUtf16LE:
      if (bytes.size() % 2 != 0) return std::nullopt;
      return bytes;
    case VFH::kEncodingUtf8:
    case VFH::kEncodingUtf32LE:
    case VFH::kEncodingCodePage: {
      std::u32string characters;
      std::size_t tail = 0;
      if (!VFH::DecodeText(encoding, false, Data(bytes), bytes.size(), characters, tail) ||
          tail != 0 || !VFH::EncodeText(VFH::kEncodingUtf16LE, characters, units))
        return std::nullopt;
      return units;
    }
    default: return std::nullopt;  // big-endian forms
  }
}

// Reads a text's UTF-16 form into hashed lines; whether its first line break is a bare LF.
bool ReadLines(const std::string& units, VCM::CTextLines& lines) {
  auto data = std::make_unique<std::uint8_t[]>(units.size());
  std::memcpy(data.get(), units.data(), units.size());
  VFH::CMemReadStream stream(std::move(data), static_cast<std::uint32_t>(units.size()));
  // Line ends pass as they are, and the stream notes whether the first one is a bare LF.
  stream.SetMode(VFH::StreamFlag::kTextMode | VFH::StreamFlag::kDetectLineEnds);
  stream.SetEncodings(VFH::kEncodingUtf16LE, VFH::kEncodingUtf16LE);
  lines.ReadFromStream(stream, false);
  lines.ComputeLineHashes(false, false);
  return stream.UsesLFLineEnds();
}

}  // namespace

struct CFourWayText::TState {
  VCM::CTextLines Base;
  VCM::CTextLines Theirs;
  VCM::CTextLines Mine;
  VCM::CTextMerge Merge;
  int Encoding = VFH::kEncodingUtf8;
  bool UseLF = false;
};

const CFourWayText::TSourceEncodings CFourWayText::kDetectAll = {
    VFH::kEncodingDetect, VFH::kEncodingDetect, VFH::kEncodingDetect};

CFourWayText::CFourWayText() : m_state(std::make_unique<TState>()) {}

CFourWayText::~CFourWayText() = default;

bool CFourWayText::Merge(VFH::CReadStream& base, VFH::CReadStream& theirs, VFH::CReadStream& mine,
                         const TSourceEncodings& encodings) {
  TState& s = *m_state;
  struct TText {
    std::string Bytes;
    int Named;
    int Encoding = VFH::kEncodingNotSet;
    bool UsesLF = false;
  };
  TText texts[] = {{ReadStored(base), encodings.Base},
                   {ReadStored(theirs), encodings.Theirs},
                   {ReadStored(mine), encodings.Mine}};
  // The texts read a byte per character are all UTF-8, or all ISO-8859-1: read alike, their
  // lines compare as their bytes do, and each byte is written back as it was.
  int byteForm = VFH::kEncodingUtf8;
  for (const TText& text : texts)
    if (IsByteForm(text.Bytes, text.Named) && !IsUtf8(text.Bytes))
      byteForm = VFH::kEncodingIso8859_1;
  VCM::CTextLines* lines[] = {&s.Base, &s.Theirs, &s.Mine};
  for (int i = 0; i < 3; ++i) {
    TText& text = texts[i];
    text.Encoding = EncodingOf(text.Bytes, text.Named, byteForm);
    const std::optional<std::string> units = ToUtf16(text.Bytes, text.Encoding);
    if (!units) return false;
    text.UsesLF = ReadLines(*units, *lines[i]);
  }
  if (!s.Merge.Merge(s.Base, s.Theirs, s.Mine)) return false;
  const TText& b = texts[0];
  const TText& t = texts[1];
  const TText& m = texts[2];
  s.Encoding = t.Encoding != b.Encoding ? t.Encoding : m.Encoding;
  s.UseLF = t.UsesLF != b.UsesLF ? t.UsesLF : m.UsesLF;
  return true;
}

bool CFourWayText::Write(VFH::CWriteStream& stream, std::u16string_view label,
                         std::int32_t number) {
  return Write(stream, label, number, m_state->Encoding, m_state->UseLF);
}

bool CFourWayText::Write(VFH::CWriteStream& stream, std::u16string_view label, std::int32_t number,
                         int encoding, bool useLF) {
  TState& s = *m_state;
  // A byte-order mark is a character of the texts' first lines: the stream adds none.
  stream.SetMode(stream.GetMode() | VFH::StreamFlag::kNoByteOrderMark);
  // Binary data is written a byte per character, as it was read.
  if (encoding == VFH::kEncodingBinary) encoding = VFH::kEncodingIso8859_1;
  return s.Merge.Write(s.Base, s.Theirs, s.Mine, stream, label, number, encoding, useLF);
}

int CFourWayText::GetEncoding() const { return m_state->Encoding; }

bool CFourWayText::UsesLF() const { return m_state->UseLF; }

}  // namespace KORVAN::VSO
