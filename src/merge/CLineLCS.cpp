#include "merge/CLineLCS.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <vector>

#include "merge/CTextLines.h"
#include "vcm/Assert.h"

namespace KORVAN::VCM {
namespace {

// A block of at most this many lines, not reaching the end of the first text, is kept only if
// the weights of its lines add up to more than kShortBlockWeight.
constexpr std::int32_t kShortBlockLines = 5;
constexpr std::int32_t kShortBlockWeight = 10;

// The search's work allowed for one gap of the anchored comparison: per line of the gap, and in
// any case; and the levels of gaps anchored on the lines unique within them.
constexpr std::int64_t kGapWorkPerLine = 64;
constexpr std::int64_t kGapMinimumWork = std::int64_t{1} << 16;
constexpr int kMaxAnchorDepth = 3;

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
  m_totalWork = 0;
  const std::int64_t budget =
      m_workPerLine == kUnbounded
          ? kUnbounded
          : m_workPerLine * (std::int64_t{m_count1} + m_count2) + kMinimumWork;
  if (!DivideWithin(0, m_count1, 0, m_count2, budget)) Anchor(0, m_count1, 0, m_count2, 0);
  m_blocks.Add(TLCSBlock{m_count1, m_count2, 0});
  JoinBlocks();

  m_first = nullptr;
  m_hashes1 = m_hashes2 = nullptr;
}

bool CLineLCS::DivideWithin(std::int32_t start1, std::int32_t n, std::int32_t start2,
                            std::int32_t m, std::int64_t budget) {
  if (budget != kUnbounded && n > 0 && m > 0) {
    // At least n + m - 2 * (the lines both ranges hold) lines differ, and the first split alone
    // takes a step per diagonal for each cost up to half of that: a search that must run out
    // is not begun.
    std::unordered_map<std::uint32_t, std::int32_t> counts;
    counts.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) ++counts[m_hashes1[start1 + i]];
    std::int64_t common = 0;
    for (std::int32_t j = 0; j < m; ++j) {
      const auto found = counts.find(m_hashes2[start2 + j]);
      if (found != counts.end() && found->second > 0) {
        --found->second;
        ++common;
      }
    }
    const std::int64_t half = (std::int64_t{n} + m - 2 * common) / 2;
    if ((half + 1) * (half + 2) / 2 > budget) return false;
  }
  const std::int32_t kept = m_blocks.GetCount();
  m_work = 0;
  m_budget = budget;
  m_outOfWork = false;
  Divide(m_hashes1 + start1, n, m_hashes2 + start2, m, start1, start2);
  m_totalWork += m_work;
  if (!m_outOfWork) return true;
  for (std::int32_t i = m_blocks.GetCount() - 1; i >= kept; --i) m_blocks.RemoveAt(i);
  return false;
}

void CLineLCS::Anchor(std::int32_t start1, std::int32_t n, std::int32_t start2, std::int32_t m,
                      int depth) {
  // Lines that occur once in each range, paired in the order of the first.
  struct TOccurrences {
    std::int32_t InFirst = 0;
    std::int32_t InSecond = 0;
    std::int32_t Second = 0;
  };
  std::unordered_map<std::uint32_t, TOccurrences> seen;
  seen.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = start1; i < start1 + n; ++i) ++seen[m_hashes1[i]].InFirst;
  for (std::int32_t j = start2; j < start2 + m; ++j) {
    const auto found = seen.find(m_hashes2[j]);
    if (found == seen.end()) continue;
    ++found->second.InSecond;
    found->second.Second = j;
  }
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  for (std::int32_t i = start1; i < start1 + n; ++i) {
    const TOccurrences& o = seen[m_hashes1[i]];
    if (o.InFirst == 1 && o.InSecond == 1) pairs.emplace_back(i, o.Second);
  }
  seen.clear();
  // The longest chain of pairs ascending in the second text too (patience sorting): tails[l]
  // ends the best chain of l + 1 pairs found so far.
  std::vector<std::int32_t> tails;
  std::vector<std::int32_t> previous(pairs.size(), -1);
  for (std::int32_t k = 0; k < static_cast<std::int32_t>(pairs.size()); ++k) {
    const auto at = std::lower_bound(tails.begin(), tails.end(), pairs[k].second,
                                     [&](std::int32_t t, std::int32_t second) {
                                       return pairs[static_cast<std::size_t>(t)].second < second;
                                     });
    if (at != tails.begin()) previous[static_cast<std::size_t>(k)] = *(at - 1);
    if (at == tails.end())
      tails.push_back(k);
    else
      *at = k;
  }
  std::vector<std::pair<std::int32_t, std::int32_t>> chain;
  for (std::int32_t k = tails.empty() ? -1 : tails.back(); k >= 0;
       k = previous[static_cast<std::size_t>(k)])
    chain.push_back(pairs[static_cast<std::size_t>(k)]);
  std::reverse(chain.begin(), chain.end());
  if (chain.empty()) {
    CompareEnds(start1, n, start2, m);
    return;
  }

  // Each anchor with the equal lines around it is a block; the gaps between go their own way.
  const std::int32_t end1 = start1 + n;
  const std::int32_t end2 = start2 + m;
  std::int32_t done1 = start1;
  std::int32_t done2 = start2;
  for (const auto& [i, j] : chain) {
    if (i < done1 || j < done2) continue;  // inside the run of the anchor before
    std::int32_t from1 = i;
    std::int32_t from2 = j;
    while (from1 > done1 && from2 > done2 && m_hashes1[from1 - 1] == m_hashes2[from2 - 1]) {
      --from1;
      --from2;
    }
    std::int32_t to1 = i + 1;
    std::int32_t to2 = j + 1;
    while (to1 < end1 && to2 < end2 && m_hashes1[to1] == m_hashes2[to2]) {
      ++to1;
      ++to2;
    }
    CompareGap(done1, from1 - done1, done2, from2 - done2, depth);
    AddSnake(from1, from2, to1 - from1);
    done1 = to1;
    done2 = to2;
  }
  CompareGap(done1, end1 - done1, done2, end2 - done2, depth);
}

void CLineLCS::CompareGap(std::int32_t start1, std::int32_t n, std::int32_t start2, std::int32_t m,
                          int depth) {
  if (n == 0 || m == 0) return;
  if (DivideWithin(start1, n, start2, m, kGapWorkPerLine * (std::int64_t{n} + m) + kGapMinimumWork))
    return;
  if (depth < kMaxAnchorDepth)
    Anchor(start1, n, start2, m, depth + 1);
  else
    CompareEnds(start1, n, start2, m);
}

void CLineLCS::CompareEnds(std::int32_t start1, std::int32_t n, std::int32_t start2,
                           std::int32_t m) {
  std::int32_t head = 0;
  while (head < n && head < m && m_hashes1[start1 + head] == m_hashes2[start2 + head]) ++head;
  std::int32_t tail = 0;
  while (tail < n - head && tail < m - head &&
         m_hashes1[start1 + n - 1 - tail] == m_hashes2[start2 + m - 1 - tail])
    ++tail;
  AddSnake(start1, start2, head);
  AddSnake(start1 + n - tail, start2 + m - tail, tail);
}

void CLineLCS::Divide(const std::uint32_t* a, std::int32_t n, const std::uint32_t* b,
                      std::int32_t m, std::int32_t off1, std::int32_t off2) {
  if (n == 0) return;
  TSnake snake;
  while (m != 0) {
    snake = FindMiddleSnake(a, n, b, m);
    if (m_outOfWork) return;
    if (snake.D < 0) return;  // no common line
    if (snake.D == 0) {       // the ranges are equal
      AddSnake(off1, off2, n);
      return;
    }
    if (snake.D == 1) break;  // one line inserted or deleted: below
    const std::int32_t y = snake.X - snake.K;
    const std::int32_t yEnd = snake.XEnd - snake.K;
    Divide(a, snake.X, b, y, off1, off2);
    if (m_outOfWork) return;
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
  std::int64_t slid = 0;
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
      slid += x - x0;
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
      slid += x0 - x;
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
    m_work += d + 1 + slid;
    slid = 0;
    if (m_work > m_budget) {
      m_outOfWork = true;
      return TSnake{};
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
