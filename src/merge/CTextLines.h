#pragma once
// CTextLines: one text as an array of lines and one 32-bit hash per line, the input of the line
// comparison (CLineLCS) and of the three-way merge (CTextMerge).
//
// Lines are UTF-16 code units as the read stream delivers them, without their line break. All
// line texts live back to back in one pool, each followed by a NUL unit; a line records the
// offset of its first unit and its length, so the pool may move when it grows. Lengths, the
// long-line test and the hashed bytes all count UTF-16 units.
//
// The hash of a line is the zlib CRC-32 of its units as little-endian byte pairs:
//   with ignoreCase   'a'..'z' (0x61..0x7A) are lowered by 0x20 to 'A'..'Z'; nothing else folds;
//   with ignoreBlanks the units 0x0020 and 0x0009 are left out (the whole unit is compared);
// an empty or all-blank line hashes to 0. The whole line is hashed, a NUL unit inside it
// included, so lines that differ only after a NUL do not hash alike. The weight of a line
// (CountNonBlankChars) uses the same blank test. Hashes of the annotation are stored data, so this
// rule is fixed.
//
// Calling order: ReadFromStream (or AddLine), ComputeLineHashes, then compare or merge; the
// hashes must be current when a comparison runs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vcm/CArray.h"

namespace KORVAN::VFH {
class CReadStream;
}

namespace KORVAN::VCM {

class CTextLines {
 public:
  // With the limit on, reading stops once the text holds more than this many lines.
  static constexpr std::int32_t kLineLimit = 100000;
  // A line of more units than this marks the text as having long lines.
  static constexpr std::size_t kLongLineUnits = 2000;
  // Units the pool allocates at its first use; it then doubles.
  static constexpr std::size_t kInitialPoolUnits = 8192;
  // The hash scratch buffer: its first capacity, and the capacity at which it is given back
  // before the next line, so that one huge line does not keep its memory.
  static constexpr std::size_t kInitialHashBuffer = 16;
  static constexpr std::size_t kHashBufferRelease = 0x40000;

  CTextLines() = default;
  CTextLines(const CTextLines&) = delete;
  CTextLines& operator=(const CTextLines&) = delete;

  // Replaces the content by the lines of a stream in text mode that delivers UTF-16
  // (VFH::CReadStream::ReadLine). Conversion is lenient while reading (a character that cannot
  // be converted reads as "."). A text whose last line ended with a line feed gets one empty
  // line after it. With limitLines, once more than kLineLimit lines are read the notice line
  // is added, IsTruncated becomes true and reading stops.
  void ReadFromStream(VFH::CReadStream& stream, bool limitLines);

  // (Re)computes the hash of every line.
  void ComputeLineHashes(bool ignoreBlanks, bool ignoreCase);
  // The hash of one text, by the rule above.
  std::uint32_t HashLine(std::u16string_view text, bool ignoreBlanks, bool ignoreCase);
  // The number of units of a line that are not blanks (0x0020, 0x0009).
  // EArrayIndexOutOfRange for an index outside 0 .. count-1.
  std::int32_t CountNonBlankChars(std::int32_t index) const;

  // The text of a line; valid until the next line is added or the lines are reset.
  // EArrayIndexOutOfRange for an index outside 0 .. count-1.
  std::u16string_view GetLine(std::int32_t index) const;
  // Appends a line (a copy of the text; it must not contain a line break).
  void AddLine(std::u16string_view text);
  // Forgets every line and hash; the pool keeps its storage.
  void RemoveAllLines();
  void Reset();

  std::int32_t GetCount() const { return m_lines.GetCount(); }
  // One hash per line after ComputeLineHashes; empty before, and after a change of the lines.
  const std::vector<std::uint32_t>& GetHashes() const { return m_hashes; }
  bool HasLongLines() const { return m_hasLongLines; }
  bool IsTruncated() const { return m_truncated; }

 private:
  struct TLine {
    std::size_t Offset = 0;   // of the first unit in the pool
    std::int32_t Length = 0;  // in units, the terminating NUL not counted
  };

  const TLine& LineAt(std::int32_t index) const;

  CArray<TLine> m_lines;
  std::vector<std::uint32_t> m_hashes;
  std::u16string m_pool;
  std::vector<std::uint8_t> m_hashBuffer;
  bool m_hasLongLines = false;
  bool m_truncated = false;
};

}  // namespace KORVAN::VCM
