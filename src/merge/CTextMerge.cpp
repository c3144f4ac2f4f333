#include "merge/CTextMerge.h"

#include <algorithm>
#include <string>

#include "merge/CTextLines.h"
#include "merge/Messages.h"
#include "streams/CWriteStream.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VCM {
namespace {

// An overlap of at most this many base lines is a sync point only if the weights of its lines
// add up to more than kShortSyncWeight.
constexpr std::int32_t kShortSyncLines = 5;
constexpr std::int32_t kShortSyncWeight = 10;

// The line breaks as UTF-16LE units, written onto the UTF-16 side of the stream.
constexpr std::uint8_t kLF[] = {0x0A, 0x00};
constexpr std::uint8_t kCRLF[] = {0x0D, 0x00, 0x0A, 0x00};

std::int32_t Shift(const CLineLCS& lcs, std::int32_t block) {
  const TLCSBlock& b = lcs.GetBlocks().GetAt(block);  // EArrayIndexOutOfRange outside the list
  return b.Start2 - b.Start1;
}

bool HasEnoughWeight(const CTextLines& text, std::int32_t start, std::int32_t count) {
  std::int32_t weight = 0;
  for (std::int32_t i = 0; i < count && weight <= kShortSyncWeight; ++i)
    weight += text.CountNonBlankChars(start + i);
  return weight > kShortSyncWeight;
}

bool LiesInside(std::int32_t start, std::int32_t count, std::int32_t lines) {
  return count == 0 || (start >= 0 && start <= lines - count);
}

// Writes lines through the stream's text conversion. A line break goes between two lines, and
// after every line of a conflict block; the last line of the text gets none, also when the
// last regions write no line (then the text ends where the last written line ends, as the
// side it is written from does).
class CLineWriter {
 public:
  CLineWriter(VFH::CWriteStream& stream, bool useLF) : m_stream(stream), m_useLF(useLF) {}

  void Line(std::u16string_view text) {
    if (m_breakDue) Break();
    if (!text.empty()) {
      // A line holds no line break, so a CR in it stands alone: the merge keeps it as every
      // other unit of a line, also where the stream would drop a CR of LF line breaks.
      const VFH::StreamFlags mode = m_stream.GetMode();
      const bool keepCR =
          m_useLF && (mode & VFH::StreamFlag::kCRLFLineEnds) == 0 && text.find(u'\r') != text.npos;
      if (keepCR) m_stream.SetMode(mode | VFH::StreamFlag::kCRLFLineEnds);
      m_stream.Write(text.data(), static_cast<std::uint32_t>(text.size() * sizeof(char16_t)));
      if (keepCR) m_stream.SetMode(mode);
    }
    m_breakDue = true;
  }
  void Lines(const CTextLines& text, std::int32_t start, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) Line(text.GetLine(start + i));
  }
  // A line of a conflict block: ended by a line break whatever follows.
  void EndedLine(std::u16string_view text) {
    Line(text);
    Break();
  }
  void EndedLines(const CTextLines& text, std::int32_t start, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) EndedLine(text.GetLine(start + i));
  }

 private:
  void Break() {
    if (m_useLF)
      m_stream.WriteRaw(kLF, sizeof kLF);
    else
      m_stream.WriteRaw(kCRLF, sizeof kCRLF);
    m_breakDue = false;
  }

  VFH::CWriteStream& m_stream;
  bool m_useLF;
  bool m_breakDue = false;
};

}  // namespace

bool CTextMerge::Merge(const CTextLines& base, const CTextLines& theirs, const CTextLines& mine) {
  m_syncPoints.RemoveAll(false);
  m_regions.RemoveAll(false);
  m_baseTheirs.Compute(base, theirs);
  m_baseMine.Compute(base, mine);
  FindSyncPoints(base);
  if (m_syncPoints.GetCount() < 2) return true;

  bool conflict = false;
  for (std::int32_t i = 1; i < m_syncPoints.GetCount(); ++i) {
    TSyncPoint prev = m_syncPoints[i - 1];
    if (prev.TheirsBlock < 0) prev.TheirsBlock = 0;
    if (prev.MineBlock < 0) prev.MineBlock = 0;
    const TSyncPoint cur = m_syncPoints[i];
    ClassifyChange(prev, cur, theirs, mine, conflict);
    if (cur.Count > 0) {
      AddRegion(kRegionUnchanged, TRange{cur.BaseStart, cur.Count},
                TRange{cur.BaseStart + Shift(m_baseTheirs, cur.TheirsBlock), cur.Count},
                TRange{cur.BaseStart + Shift(m_baseMine, cur.MineBlock), cur.Count});
    }
  }
  return !conflict;
}

void CTextMerge::FindSyncPoints(const CTextLines& base) {
  const CArray<TLCSBlock>& theirs = m_baseTheirs.GetBlocks();
  const CArray<TLCSBlock>& mine = m_baseMine.GetBlocks();
  if (theirs.IsEmpty() || mine.IsEmpty()) return;
  m_syncPoints.Add(TSyncPoint{-1, -1, 0, 0});
  std::int32_t i = 0;
  std::int32_t j = 0;
  while (i < theirs.GetCount() && j < mine.GetCount()) {
    const TLCSBlock& a = theirs[i];
    const TLCSBlock& b = mine[j];
    const std::int32_t endA = a.Start1 + a.Count;
    const std::int32_t endB = b.Start1 + b.Count;
    if (a.Count > 0 && b.Count > 0) {
      const std::int32_t start = std::max(a.Start1, b.Start1);
      const std::int32_t end = std::min(endA, endB);
      if (start < end &&
          (end - start > kShortSyncLines || HasEnoughWeight(base, start, end - start)))
        m_syncPoints.Add(TSyncPoint{i, j, start, end - start});
    }
    if (endB < endA)
      ++j;
    else
      ++i;
  }
  m_syncPoints.Add(TSyncPoint{theirs.GetCount() - 1, mine.GetCount() - 1, base.GetCount(), 0});
}

CTextMerge::TRange CTextMerge::ComputeRange(std::int32_t from, std::int32_t to) {
  if (to < from) return TRange{};
  return TRange{from, to - from + 1};
}

void CTextMerge::AddRegion(std::int32_t type, TRange base, TRange theirs, TRange mine) {
  TMergeRegion region;
  region.Type = type;
  region.BaseStart = base.Start;
  region.BaseCount = base.Count;
  region.TheirsStart = theirs.Start;
  region.TheirsCount = theirs.Count;
  region.MineStart = mine.Start;
  region.MineCount = mine.Count;
  m_regions.Add(region);
}

void CTextMerge::ClassifyChange(const TSyncPoint& prev, const TSyncPoint& cur,
                                const CTextLines& theirs, const CTextLines& mine, bool& conflict) {
  const std::int32_t from = prev.BaseStart + prev.Count;
  const TRange base = ComputeRange(from, cur.BaseStart - 1);
  const TRange theirsRange = ComputeRange(from + Shift(m_baseTheirs, prev.TheirsBlock),
                                          cur.BaseStart + Shift(m_baseTheirs, cur.TheirsBlock) - 1);
  const TRange mineRange = ComputeRange(from + Shift(m_baseMine, prev.MineBlock),
                                        cur.BaseStart + Shift(m_baseMine, cur.MineBlock) - 1);
  // A side kept the stretch when both sync points lie in the same block of its comparison.
  const bool theirsChanged = prev.TheirsBlock < cur.TheirsBlock;
  const bool mineChanged = prev.MineBlock < cur.MineBlock;

  if (theirsChanged && mineChanged) {
    bool alike = theirsRange.Count == mineRange.Count &&
                 LiesInside(theirsRange.Start, theirsRange.Count, theirs.GetCount()) &&
                 LiesInside(mineRange.Start, mineRange.Count, mine.GetCount());
    for (std::int32_t i = 0; alike && i < theirsRange.Count; ++i) {
      alike = theirs.GetHashes()[static_cast<std::size_t>(theirsRange.Start + i)] ==
              mine.GetHashes()[static_cast<std::size_t>(mineRange.Start + i)];
    }
    if (!alike) {
      AddRegion(kRegionConflict, base, theirsRange, mineRange);
      conflict = true;
    } else if (base.Count > 0 || theirsRange.Count > 0) {
      AddRegion(kRegionChangedAlike, base, theirsRange, mineRange);
    }
  } else if (theirsChanged) {
    if (base.Count > 0 || theirsRange.Count > 0)
      AddRegion(kRegionTheirsChanged, base, theirsRange, mineRange);
  } else if (mineChanged) {
    // Theirs kept the stretch, so its base and theirs lines have the same count.
    if (theirsRange.Count > 0 || mineRange.Count > 0)
      AddRegion(kRegionMineChanged, TRange{base.Start, theirsRange.Count}, theirsRange, mineRange);
  } else if (base.Count > 0 || mineRange.Count > 0) {
    // Neither side changed the stretch, yet it holds lines: before the first sync point, when
    // the only overlap there was too light to be one. Its lines are kept.
    AddRegion(kRegionUnchanged, base, theirsRange, mineRange);
  }
}

bool CTextMerge::Write(const CTextLines& base, const CTextLines& theirs, const CTextLines& mine,
                       VFH::CWriteStream& stream, std::u16string_view label, std::int32_t number,
                       int encoding, bool useLF) {
  stream.SetEncodings(VFH::kEncodingUtf16LE, encoding);
  VFH::StreamFlags mode = stream.GetMode();
  mode &= static_cast<VFH::StreamFlags>(
      ~(VFH::StreamFlag::kCRLFLineEnds | VFH::StreamFlag::kLFLineEnds));
  mode |= useLF ? VFH::StreamFlag::kLFLineEnds : VFH::StreamFlag::kCRLFLineEnds;
  stream.SetMode(mode);

  CLineWriter out(stream, useLF);
  for (const TMergeRegion& r : m_regions) {
    switch (r.Type) {
      case kRegionBaseOnly: out.Lines(base, r.BaseStart, r.BaseCount); break;
      case kRegionTheirsChanged: out.Lines(theirs, r.TheirsStart, r.TheirsCount); break;
      case kRegionUnchanged:
      case kRegionMineChanged:
      case kRegionChangedAlike: out.Lines(mine, r.MineStart, r.MineCount); break;
      case kRegionConflict: {
        out.EndedLine(std::u16string(Messages::kConflictStart).append(label));
        out.EndedLines(theirs, r.TheirsStart, r.TheirsCount);
        out.EndedLine(Messages::kConflictSeparator);
        out.EndedLines(mine, r.MineStart, r.MineCount);
        const std::string digits = std::to_string(number);
        out.EndedLine(std::u16string(Messages::kConflictEnd).append(digits.begin(), digits.end()));
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace KORVAN::VCM
