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
// Stack: the right part of every split is handled by the loop, only the left part recurses,
// and the middle snake halves the edit cost of the left part, so the recursion is at most
// about log2(N1 + N2) deep. The diagonal arrays are kept from call to call and grow only when
// a larger cost bound needs them; memory is linear in N1 + N2.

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

  // The texts of the running Compute.
  const CTextLines* m_first = nullptr;
  const std::uint32_t* m_hashes1 = nullptr;
  const std::uint32_t* m_hashes2 = nullptr;
  std::int32_t m_count1 = 0;
  std::int32_t m_count2 = 0;
};

}  // namespace KORVAN::VCM
