#include "merge/CLineLCS.h"

#include <algorithm>
#include <cstdlib>

#include "merge/CTextLines.h"
#include "vcm/Assert.h"

namespace KORVAN::VCM {
namespace {

// A block of at most this many lines, not reaching the end of the first text, is kept only if
// the weights of its lines add up to more than kShortBlockWeight.
constexpr std::int32_t kShortBlockLines = 5;
constexpr std::int32_t kShortBlockWeight = 10;

}  // namespace

void CLineLCS::Compute(const CTextLines& first, const CTextLines& second) {
  m_count1 = first.GetCount();
  m_count2 = second.GetCount();
  // The comparison needs current hashes (ComputeLineHashes after the last change of lines).
  VCM_ASSERT(first.GetHashes().size() == static_cast<std::size_t>(m_count1));
  VCM_ASSERT(second.GetHashes().size() == static_cast<std::size_t>(m_count2));
  m_first = &first;
  m_hashes1 = first.GetHashes().data();
  m_hashes2 = second.GetHashes().data();

  m_blocks.RemoveAll(false);
  m_blocks.Add(TLCSBlock{0, 0, 0});
  Divide(m_hashes1, m_count1, m_hashes2, m_count2, 0, 0);
  m_blocks.Add(TLCSBlock{m_count1, m_count2, 0});
  JoinBlocks();

  m_first = nullptr;
  m_hashes1 = m_hashes2 = nullptr;
}

void CLineLCS::Divide(const std::uint32_t* a, std::int32_t n, const std::uint32_t* b,
                      std::int32_t m, std::int32_t off1, std::int32_t off2) {
  if (n == 0) return;
  TSnake snake;
  while (m != 0) {
    snake = FindMiddleSnake(a, n, b, m);
    if (snake.D < 0) return;  // no common line
    if (snake.D == 0) {       // the ranges are equal
      AddSnake(off1, off2, n);
      return;
    }
    if (snake.D == 1) break;  // one line inserted or deleted: below
    const std::int32_t y = snake.X - snake.K;
    const std::int32_t yEnd = snake.XEnd - snake.K;
    Divide(a, snake.X, b, y, off1, off2);
    AddSnake(off1 + snake.X, off2 + y, snake.XEnd - snake.X);
    // The right part goes round the loop rather than into a recursion.
    a += snake.XEnd;
    off1 += snake.XEnd;
    b += yEnd;
    m -= yEnd;
    if (n == snake.XEnd) return;
    off2 += yEnd;
    n -= snake.XEnd;
  }
  if (m == 0) return;
  // One line more in one range: the common lines before it on diagonal 0, those after it on
  // the diagonal of the meeting.
  const std::int32_t y = snake.X - snake.K;
  AddSnake(off1, off2, n >= m ? snake.X - 1 : snake.X);
  AddSnake(off1 + snake.X, off2 + y, n - snake.X);
}

CLineLCS::TSnake CLineLCS::FindMiddleSnake(const std::uint32_t* a, std::int32_t n,
                                           const std::uint32_t* b, std::int32_t m) {
  const std::int64_t total = static_cast<std::int64_t>(n) + m;
  const auto dmax = static_cast<std::int32_t>(total / 2);
  const std::int32_t delta = n - m;
  const std::int32_t odd = delta & 1;

  const auto needed = static_cast<std::size_t>(dmax) * 2 + 1;
  if (m_forward.size() < needed) {
    m_forward.resize(needed);
    m_reverse.resize(needed);
  }
  m_offset = dmax;
  TDiagonal* const forward = m_forward.data() + m_offset;  // forward[k], -dmax <= k <= dmax
  TDiagonal* const reverse = m_reverse.data() + m_offset;  // reverse[k]: diagonal k + delta

  forward[1].SnakeEnd = 0;
  reverse[-1].SnakeEnd = n;
  std::int32_t longestStart = 0;
  std::int32_t longestDiagonal = 0;
  std::int32_t longestLength = 0;
  std::int64_t bestDistance = total;

  TSnake result;
  for (std::int32_t d = 0; d <= dmax; ++d) {
    for (std::int32_t k = -d; k <= d; k += 2) {
      // Forward: the furthest reaching path on diagonal k, then along equal lines.
      std::int32_t x0;
      if (k == -d) {
        x0 = forward[k + 1].SnakeEnd;
      } else if (k == d) {
        x0 = forward[k - 1].SnakeEnd + 1;
      } else {
        x0 = forward[k + 1].SnakeEnd > forward[k - 1].SnakeEnd ? forward[k + 1].SnakeEnd
                                                               : forward[k - 1].SnakeEnd + 1;
      }
      std::int32_t x = x0;
      while (x < n && x - k < m && a[x] == b[x - k]) ++x;
      forward[k] = TDiagonal{x0, x};
      if (x - x0 > longestLength) {
        longestLength = x - x0;
        longestStart = x0;
        longestDiagonal = k;
      }

      // Reverse, on diagonal k + delta, from the end backwards.
      if (k == d) {
        x0 = reverse[k - 1].SnakeEnd;
      } else if (k == -d) {
        x0 = reverse[k + 1].SnakeEnd - 1;
      } else {
        x0 = std::min(reverse[k - 1].SnakeEnd, reverse[k + 1].SnakeEnd - 1);
      }
      x = x0;
      std::int32_t y = x - k - delta;
      while (x > 0 && y > 0 && a[x - 1] == b[y - 1]) {
        --x;
        --y;
      }
      reverse[k] = TDiagonal{x0, x};
      if (x0 - x > longestLength) {
        longestLength = x0 - x;
        longestStart = x;
        longestDiagonal = k + delta;
      }
    }

    // Where the two paths overlap on a diagonal, the one nearest the middle of the range of
    // diagonals both can reach wins (the first on a tie).
    const std::int32_t lo = std::max(-d, delta - d + odd);
    const std::int32_t hi = std::min(d, delta + d - odd);
    const std::int32_t middle = (lo + hi) / 2;
    bool met = false;
    for (std::int32_t l = lo; l <= hi; l += 2) {
      const TDiagonal& f = forward[l];
      const TDiagonal& r = reverse[l - delta];
      if (r.SnakeEnd > f.SnakeEnd) continue;
      std::int32_t start = r.SnakeEnd;
      if (r.SnakeEnd < f.SnakeStart && r.SnakeStart < f.SnakeEnd) start = f.SnakeStart;
      const std::int64_t distance = std::abs(l - middle);
      if (distance < bestDistance) {
        bestDistance = distance;
        met = true;
        result.X = start;
        result.XEnd = f.SnakeEnd;
        result.K = l;
      }
    }
    if (met) {
      result.D = odd != 0 ? 2 * d - 1 : 2 * d;
      if (result.D >= total) result.D = -1;
      return result;
    }
  }

  if (longestLength > 0) {
    result.D = dmax;
    result.X = longestStart;
    result.XEnd = longestStart + longestLength;
    result.K = longestDiagonal;
  }
  return result;
}

void CLineLCS::AddSnake(std::int32_t start1, std::int32_t start2, std::int32_t count) {
  if (count > 0 && start1 > 0 && start2 > 0 && m_hashes1[start1 - 1] == m_hashes2[start2 - 1]) {
    --start1;
    --start2;
    ++count;
  }
  if (count > 0 && start1 + count < m_count1 && start2 + count < m_count2 &&
      m_hashes1[start1 + count] == m_hashes2[start2 + count])
    ++count;
  if (count <= 0) return;
  if (count <= kShortBlockLines && start1 + count < m_count1) {
    std::int32_t weight = 0;
    std::int32_t i = 0;
    for (; i < count && weight <= kShortBlockWeight; ++i)
      weight += m_first->CountNonBlankChars(start1 + i);
    if (weight <= kShortBlockWeight) return;
  }
  m_blocks.Add(TLCSBlock{start1, start2, count});
}

void CLineLCS::JoinBlocks() {
  // Block `last` is the latest kept one; each next block is moved one line on when it starts
  // inside it, then joined into it when it starts at or before its end in both texts. Kept
  // blocks are compacted in place.
  std::int32_t last = 0;
  const std::int32_t count = m_blocks.GetCount();
  for (std::int32_t next = 1; next < count; ++next) {
    TLCSBlock block = m_blocks[next];
    TLCSBlock& kept = m_blocks[last];
    const std::int32_t end1 = kept.Start1 + kept.Count;
    const std::int32_t end2 = kept.Start2 + kept.Count;
    if (block.Start1 < end1 || block.Start2 < end2) {
      ++block.Start1;
      ++block.Start2;
      --block.Count;
    }
    if (!(end1 < block.Start1) && !(end2 < block.Start2)) {
      kept.Count = block.Start1 + block.Count - kept.Start1;
    } else {
      m_blocks[++last] = block;
    }
  }
  for (std::int32_t i = count - 1; i > last; --i) m_blocks.RemoveAt(i);
}

}  // namespace KORVAN::VCM
