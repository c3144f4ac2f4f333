#pragma once
// CLineLCS: the matching blocks of two texts (CTextLines), compared by their line hashes.
//
// A block {Start1, Start2, Count} says lines Start1 .. Start1+Count-1 of the first text equal
// lines Start2 .. Start2+Count-1 of the second. The annotation stores the blocks as they come
// out of Compute, so every rule below decides stored data and must not change:
//   - the search is Myers' O(ND) divide and conquer around the middle snake, over hashes only;
//   - each snake found is widened by one line at either end where the neighbouring lines
//     are equal;
//   - a block of at most 5 lines that ends before the last line of the first text is dropped
//     unless the weights (CTextLines::CountNonBlankChars, in the first text) of its lines add
//     up to more than 10;
//   - the list is framed by the sentinels {0, 0, 0} and {N1, N2, 0}, and a last pass joins
//     blocks that touch or overlap (a sentinel disappears into a block that reaches it).
//
// What callers rely on: blocks ascend in both texts, consecutive blocks leave a gap in at
// least one text, the first block starts at (0, 0) and the last ends at (N1, N2) (either may
// have Count 0).
//
// Dissimilar texts: the search costs about (N1 + N2) * D steps for D differing lines, which is
// quadratic when the texts share little. The search above therefore runs with a budget of work
// (diagonal steps and lines slid) that grows with the texts; within it the result is the
// search's own, so texts that share most lines compare as they always have. A comparison that
// would exceed it (known beforehand when the lines the texts have in common leave too many to
// differ) is made anchored instead:
//   - lines that occur exactly once in each text are paired, and the longest chain of pairs
//     ascending in both texts (patience sorting) is taken; runs of equal lines around each
//     anchor join it;
//   - each gap between anchors is compared by the budgeted search again, or, beyond its budget,
//     anchored on the lines unique within the gap, a few levels deep; what is left of a gap
//     keeps only the equal lines at its two ends;
//   - blocks pass through the same widening, weight rule and join pass.
// The work is then bounded by a multiple of N1 + N2 (plus n log n for the anchors).
//
// Stack: the right part of every split is handled by the loop, only the left part recurses,
// and the middle snake halves the edit cost of the left part, so the recursion is at most
// about log2(N1 + N2) deep. The diagonal arrays are kept from call to call and grow only when
// a larger cost bound needs them; memory is linear in N1 + N2.

#include <climits>
#include <cstdint>
#include <vector>

#include "vcm/CArray.h"
#include "vcm/TLCSBlock.h"

namespace KORVAN::VCM {

class CTextLines;

class CLineLCS {
 public:
  CLineLCS() = default;
  CLineLCS(const CLineLCS&) = delete;
  CLineLCS& operator=(const CLineLCS&) = delete;

  // Fills the blocks for two texts whose hashes are current.
  void Compute(const CTextLines& first, const CTextLines& second);

  const CArray<TLCSBlock>& GetBlocks() const { return m_blocks; }

  // The work of the last Compute: diagonal steps and lines slid by the search.
  std::int64_t GetWork() const { return m_totalWork; }
  // Work the whole-text search may take per line of the two texts, and in any case; a test may
  // lift the bound (kUnbounded) to run the search alone.
  static constexpr std::int64_t kWorkPerLine = 256;
  static constexpr std::int64_t kMinimumWork = std::int64_t{1} << 22;
  static constexpr std::int64_t kUnbounded = INT64_MAX;
  void SetWorkPerLine(std::int64_t work) { m_workPerLine = work; }

 private:
  // One diagonal of a search direction: where the last path on it began to slide along equal
  // lines, and where it stopped (both as x, a line index in the first text).
  struct TDiagonal {
    std::int32_t SnakeStart = 0;
    std::int32_t SnakeEnd = 0;
  };
  struct TSnake {
    std::int32_t D = -1;  // the cost; -1: no common line
    std::int32_t X = 0;
    std::int32_t XEnd = 0;
    std::int32_t K = 0;  // the diagonal x - y
  };

  // The search over lines [start1, start1 + n) and [start2, start2 + m) within `budget`; false
  // (and no block added) when it would take more.
  bool DivideWithin(std::int32_t start1, std::int32_t n, std::int32_t start2, std::int32_t m,
                    std::int64_t budget);
  // The anchored comparison of the same ranges; `depth` counts the levels of gaps.
  void Anchor(std::int32_t start1, std::int32_t n, std::int32_t start2, std::int32_t m, int depth);
  void CompareGap(std::int32_t start1, std::int32_t n, std::int32_t start2, std::int32_t m,
                  int depth);
  // The equal lines at the start and at the end of the two ranges, as blocks.
  void CompareEnds(std::int32_t start1, std::int32_t n, std::int32_t start2, std::int32_t m);
  void Divide(const std::uint32_t* a, std::int32_t n, const std::uint32_t* b, std::int32_t m,
              std::int32_t off1, std::int32_t off2);
  TSnake FindMiddleSnake(const std::uint32_t* a, std::int32_t n, const std::uint32_t* b,
                         std::int32_t m);
  void AddSnake(std::int32_t start1, std::int32_t start2, std::int32_t count);
  void JoinBlocks();

  CArray<TLCSBlock> m_blocks;
  // Entry k + m_offset stands for diagonal k (forward) or k + delta (reverse), |k| <= m_offset.
  std::vector<TDiagonal> m_forward;
  std::vector<TDiagonal> m_reverse;
  std::int32_t m_offset = 0;

  // The work done and allowed in the running search; set when it ran out.
  std::int64_t m_work = 0;
  std::int64_t m_budget = 0;
  bool m_outOfWork = false;
  std::int64_t m_totalWork = 0;
  std::int64_t m_workPerLine = kWorkPerLine;

  // The texts of the running Compute.
  const CTextLines* m_first = nullptr;
  const std::uint32_t* m_hashes1 = nullptr;
  const std::uint32_t* m_hashes2 = nullptr;
  std::int32_t m_count1 = 0;
  std::int32_t m_count2 = 0;
};

}  // namespace KORVAN::VCM
