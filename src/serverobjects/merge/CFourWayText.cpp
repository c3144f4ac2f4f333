#include "serverobjects/merge/CFourWayText.h"

#include "merge/CTextLines.h"
#include "merge/CTextMerge.h"
#include "streams/CReadStream.h"
#include "streams/CWriteStream.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VSO {

namespace {

// Reads a stream's text, stored in `encoding`, into hashed lines; UTF-16 delivered.
void ReadText(VFH::CReadStream& stream, int encoding, VCM::CTextLines& lines) {
  // Line ends pass as they are, and the stream notes whether the first one is a bare LF.
  stream.SetMode(static_cast<VFH::StreamFlags>(
      (stream.GetMode() | VFH::StreamFlag::kTextMode | VFH::StreamFlag::kDetectLineEnds) &
      ~VFH::StreamFlag::kRawAccess));
  stream.SetEncodings(encoding, VFH::kEncodingUtf16LE);
  lines.ReadFromStream(stream, false);
  lines.ComputeLineHashes(false, false);
}

// The encoding a stream found its text in.
int EncodingOf(const VFH::CReadStream& stream) {
  const int detected = stream.GetDetectedEncoding();
  return detected == VFH::kEncodingNotSet ? stream.GetSourceEncoding() : detected;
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
  ReadText(base, encodings.Base, s.Base);
  ReadText(theirs, encodings.Theirs, s.Theirs);
  ReadText(mine, encodings.Mine, s.Mine);
  if (!s.Merge.Merge(s.Base, s.Theirs, s.Mine)) return false;
  s.Encoding = EncodingOf(theirs) != EncodingOf(base) ? EncodingOf(theirs) : EncodingOf(mine);
  s.UseLF = theirs.UsesLFLineEnds() != base.UsesLFLineEnds() ? theirs.UsesLFLineEnds()
                                                             : mine.UsesLFLineEnds();
  return true;
}

bool CFourWayText::Write(VFH::CWriteStream& stream, std::u16string_view label,
                         std::int32_t number) {
  return Write(stream, label, number, m_state->Encoding, m_state->UseLF);
}

bool CFourWayText::Write(VFH::CWriteStream& stream, std::u16string_view label, std::int32_t number,
                         int encoding, bool useLF) {
  TState& s = *m_state;
  return s.Merge.Write(s.Base, s.Theirs, s.Mine, stream, label, number, encoding, useLF);
}

int CFourWayText::GetEncoding() const { return m_state->Encoding; }

bool CFourWayText::UsesLF() const { return m_state->UseLF; }

}  // namespace KORVAN::VSO
