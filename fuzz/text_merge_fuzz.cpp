// Fuzz target of the three-way text merge (merge/CTextMerge.h) over texts read into lines
// (merge/CTextLines.h) and compared (merge/CLineLCS.h).
//
// Input: the layout of FuzzInput.h; no ops are read. The body holds base, theirs and mine,
// separated by the byte 0xFF, each read as ISO-8859-1 text (so every other byte is a
// character). Flags: 1 blanks ignored in the hashes, 2 case ignored, 4 LF line breaks (else
// CR LF).
//
// What must hold for any three texts: reading fails only with a conversion or encoding error (a
// byte-order mark at the start of a text overrides its encoding); the merge and its writing never
// fail; every region names lines inside its texts; and merging with theirs equal to base writes
// mine exactly, its lines joined by the chosen line break (a CR inside a line is kept as every other
// unit of it), without conflict.

#include <cstdint>
#include <span>
#include <string>

#include "FuzzInput.h"
#include "merge/CTextLines.h"
#include "merge/CTextMerge.h"
#include "merge/MergeTestSupport.h"
#include "streams/StreamExceptions.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::Fuzz {
namespace {

using namespace VCM;
using namespace VFH;  // the encoding codes

constexpr std::uint8_t kIgnoreBlanksFlag = 1;
constexpr std::uint8_t kIgnoreCaseFlag = 2;
constexpr std::uint8_t kLFFlag = 4;
constexpr std::uint8_t kSeparator = 0xFF;

bool Inside(std::int32_t start, std::int32_t count, std::int32_t lines) {
  return count == 0 || (count > 0 && start >= 0 && start <= lines - count);
}

std::string Expected(const CTextLines& text, bool useLF) {
  std::u16string units;
  for (std::int32_t i = 0; i < text.GetCount(); ++i) {
    if (i > 0) units += useLF ? u"\n" : u"\r\n";
    for (const char16_t unit : text.GetLine(i)) units += unit;
  }
  std::string bytes;
  for (const char16_t unit : units) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

void Run(const Input& input) {
  std::string parts[3];
  int part = 0;
  for (const std::uint8_t byte : input.body) {
    if (byte == kSeparator && part < 2) {
      ++part;
      continue;
    }
    parts[part] += static_cast<char>(byte);
  }
  const bool ignoreBlanks = (input.flags & kIgnoreBlanksFlag) != 0;
  const bool ignoreCase = (input.flags & kIgnoreCaseFlag) != 0;
  const bool useLF = (input.flags & kLFFlag) != 0;
  // A byte-order mark overrides the encoding the texts are read with, so reading may meet
  // invalid text; that is the only failure allowed.
  // Kept from input to input, as a user keeps them from merge to merge.
  static CTextLines texts[3];
  static CTextMerge merge;
  try {
    for (int i = 0; i < 3; ++i)
      TestSupport::ReadLinesInto(texts[i], parts[i], kEncodingIso8859_1, ignoreBlanks, ignoreCase);
  } catch (const EBaseException& e) {
    ExpectOneOf<VFH::EConversionException, VFH::EEncodingException>(e);
    return;
  }
  const CTextLines* const base = &texts[0];
  const CTextLines* const theirs = &texts[1];
  const CTextLines* const mine = &texts[2];

  merge.Merge(*base, *theirs, *mine);
  for (const TMergeRegion& r : merge.GetRegions()) {
    FUZZ_CHECK(r.Type >= kRegionUnchanged && r.Type <= kRegionConflict);
    FUZZ_CHECK(Inside(r.TheirsStart, r.TheirsCount, theirs->GetCount()));
    FUZZ_CHECK(Inside(r.MineStart, r.MineCount, mine->GetCount()));
    if (r.Type != kRegionMineChanged)
      FUZZ_CHECK(Inside(r.BaseStart, r.BaseCount, base->GetCount()));
  }
  bool written = false;
  TestSupport::WriteMerged(merge, *base, *theirs, *mine, kEncodingUtf16LE, useLF, &written);
  FUZZ_CHECK(written);

  FUZZ_CHECK(merge.Merge(*base, *base, *mine));
  FUZZ_CHECK(TestSupport::WriteMerged(merge, *base, *base, *mine, kEncodingUtf16LE, useLF) ==
             Expected(*mine, useLF));
}

}  // namespace
}  // namespace KORVAN::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KORVAN::Fuzz::Run(KORVAN::Fuzz::SplitInput(data, size));
  return 0;
}
