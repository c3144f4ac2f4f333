#include "merge/CLineLCS.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "merge/CTextLines.h"

namespace KORVAN::VCM {
namespace {

std::unique_ptr<CTextLines> Text(const std::vector<std::u16string>& lines) {
  auto text = std::make_unique<CTextLines>();
  for (const auto& line : lines) text->AddLine(line);
  text->ComputeLineHashes(false, false);
  return text;
}

std::vector<TLCSBlock> Blocks(const CLineLCS& lcs) {
  return std::vector<TLCSBlock>(lcs.GetBlocks().begin(), lcs.GetBlocks().end());
}

std::string Show(const std::vector<TLCSBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks)
    out += "{" + std::to_string(b.Start1) + "," + std::to_string(b.Start2) + "," +
           std::to_string(b.Count) + "}";
  return out;
}

// What every caller relies on; an empty string when it holds.
std::string CheckBlocks(const CLineLCS& lcs, const CTextLines& first, const CTextLines& second) {
  const auto blocks = Blocks(lcs);
  if (blocks.empty()) return "no block";
  if (blocks.front().Start1 != 0 || blocks.front().Start2 != 0) return "first not at (0, 0)";
  const TLCSBlock& last = blocks.back();
  if (last.Start1 + last.Count != first.GetCount() || last.Start2 + last.Count != second.GetCount())
    return "last does not end at (N1, N2)";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const TLCSBlock& b = blocks[i];
    if (b.Count < 0) return "negative count";
    for (std::int32_t l = 0; l < b.Count; ++l) {
      if (first.GetHashes().at(static_cast<std::size_t>(b.Start1 + l)) !=
          second.GetHashes().at(static_cast<std::size_t>(b.Start2 + l)))
        return "unequal lines matched";
    }
    if (i == 0) continue;
    const TLCSBlock& prev = blocks[i - 1];
    const std::int32_t end1 = prev.Start1 + prev.Count;
    const std::int32_t end2 = prev.Start2 + prev.Count;
    if (b.Start1 < end1 || b.Start2 < end2) return "blocks do not ascend";
    if (b.Start1 == end1 && b.Start2 == end2) return "blocks touch";
  }
  return "";
}

TEST(LineLCSTest, BlockTable) {
  const std::u16string l1 = u"first line of some length";
  const std::u16string l2 = u"second line of some length";
  const std::u16string l3 = u"third line of some length";
  const std::u16string l4 = u"fourth line of some length";
  const std::u16string x1 = u"only in the first text";
  const std::u16string x2 = u"only in the second text";
  const struct {
    const char* name;
    std::vector<std::u16string> first;
    std::vector<std::u16string> second;
    std::vector<TLCSBlock> blocks;
  } cases[] = {
      {"identical", {l1, l2, l3, l4}, {l1, l2, l3, l4}, {{0, 0, 4}}},
      {"disjoint", {l1, l2}, {l3, l4, x1}, {{0, 0, 0}, {2, 3, 0}}},
      {"first empty", {}, {l1, l2, l3}, {{0, 0, 0}, {0, 3, 0}}},
      {"second empty", {l1, l2}, {}, {{0, 0, 0}, {2, 0, 0}}},
      {"both empty", {}, {}, {{0, 0, 0}}},
      {"light common line dropped", {x1, u"ab", l1}, {x2, u"ab", l2}, {{0, 0, 0}, {3, 3, 0}}},
      {"11 characters kept",
       {x1, u"abcdefghijk", l1},
       {x2, u"abcdefghijk", l2},
       {{0, 0, 0}, {1, 1, 1}, {3, 3, 0}}},
      {"blanks weigh nothing",
       {x1, u"a b c d e f g h i j", l1},
       {x2, u"a b c d e f g h i j", l2},
       {{0, 0, 0}, {3, 3, 0}}},
      {"six light lines kept",
       {x1, u"1", u"2", u"3", u"4", u"5", u"6", l1},
       {x2, u"1", u"2", u"3", u"4", u"5", u"6", l2},
       {{0, 0, 0}, {1, 1, 6}, {8, 8, 0}}},
      {"five light lines dropped",
       {x1, u"1", u"2", u"3", u"4", u"5", l1},
       {x2, u"1", u"2", u"3", u"4", u"5", l2},
       {{0, 0, 0}, {7, 7, 0}}},
      {"light block at the end kept", {x1, u"}"}, {x2, u"}"}, {{0, 0, 0}, {1, 1, 1}}},
      {"one line inserted", {l1, l2, l3, l4}, {l1, l2, x2, l3, l4}, {{0, 0, 2}, {2, 3, 2}}},
      {"one line deleted", {l1, l2, x1, l3, l4}, {l1, l2, l3, l4}, {{0, 0, 2}, {3, 2, 2}}},
      {"replaced line", {l1, x1, l2}, {l1, x2, l2}, {{0, 0, 1}, {2, 2, 1}}},
  };
  CLineLCS lcs;
  for (const auto& c : cases) {
    const auto first = Text(c.first);
    const auto second = Text(c.second);
    lcs.Compute(*first, *second);
    EXPECT_EQ(Show(Blocks(lcs)), Show(c.blocks)) << c.name;
    EXPECT_EQ(CheckBlocks(lcs, *first, *second), "") << c.name;
  }
}

// Small random texts over a few lines of different weights, so that repeats, light lines and
// every edit shape come up; both texts of a pair often share a source.
TEST(LineLCSTest, RandomTextsKeepTheBlockRules) {
  const std::u16string alphabet[] = {u"",
                                     u"}",
                                     u"x y",
                                     u"return value;",
                                     u"a longer line here",
                                     u"{",
                                     u"  ",
                                     u"another long line"};
  std::mt19937 random(20240611);
  auto pick = [&](int bound) { return static_cast<int>(random() % static_cast<unsigned>(bound)); };
  CLineLCS lcs;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::u16string> first;
    const int n = pick(13);
    for (int i = 0; i < n; ++i) first.push_back(alphabet[pick(8)]);
    std::vector<std::u16string> second = first;
    const int edits = pick(5);
    for (int e = 0; e < edits; ++e) {
      const int at = pick(static_cast<int>(second.size()) + 1);
      switch (pick(3)) {
        case 0: second.insert(second.begin() + at, alphabet[pick(8)]); break;
        case 1:
          if (at < static_cast<int>(second.size())) second.erase(second.begin() + at);
          break;
        default:
          if (at < static_cast<int>(second.size()))
            second[static_cast<std::size_t>(at)] = alphabet[pick(8)];
      }
    }
    if (pick(8) == 0) second.clear();
    const auto a = Text(first);
    const auto b = Text(second);
    lcs.Compute(*a, *b);
    ASSERT_EQ(CheckBlocks(lcs, *a, *b), "") << "round " << round << ": " << Show(Blocks(lcs));
  }
}

// Pairs of texts that share most of their lines: a generated text of 50 to 2000 lines (code-like
// lines, many repeated: blank lines, braces, short statements) and a copy with a few edits.
struct TSimilarPair {
  std::unique_ptr<CTextLines> First;
  std::unique_ptr<CTextLines> Second;
};
std::vector<TSimilarPair> SimilarPairs(int count, std::uint32_t seed) {
  const std::u16string common[] = {u"", u"}", u"{", u"  return 0;", u"  break;", u"else", u"x++;"};
  std::mt19937 random(seed);
  const auto pick = [&](std::uint32_t bound) { return static_cast<int>(random() % bound); };
  const auto line = [&]() {
    if (pick(3) == 0) return common[pick(7)];
    std::u16string text = u"value" + std::u16string(1, static_cast<char16_t>(u'a' + pick(26)));
    text += u" = call(" + std::u16string(1, static_cast<char16_t>(0x4E00 + pick(400))) + u");";
    return text;
  };
  std::vector<TSimilarPair> pairs;
  for (int p = 0; p < count; ++p) {
    std::vector<std::u16string> first;
    const int n = 50 + pick(1950);
    for (int i = 0; i < n; ++i) first.push_back(line());
    std::vector<std::u16string> second = first;
    // From one edit to about one line in ten changed.
    const int edits = 1 + pick(static_cast<std::uint32_t>(n / 10));
    for (int e = 0; e < edits; ++e) {
      const int at = pick(static_cast<std::uint32_t>(second.size()) + 1);
      const bool inside = at < static_cast<int>(second.size());
      switch (pick(3)) {
        case 0: second.insert(second.begin() + at, line()); break;
        case 1:
          if (inside) second.erase(second.begin() + at);
          break;
        default:
          if (inside) second[static_cast<std::size_t>(at)] = line();
      }
    }
    pairs.push_back({Text(first), Text(second)});
  }
  return pairs;
}

// The second text is the first with a line changed, inserted or deleted every few lines, and
// a long run of one repeated line in the middle: many splits, each with its own recursion.
struct TAdversarialRun {
  std::int32_t Blocks = 0;
  std::string Problem;
};

void* RunAdversarial(void* out) {
  auto& run = *static_cast<TAdversarialRun*>(out);
  std::vector<std::u16string> first;
  std::vector<std::u16string> second;
  for (int i = 0; i < 100000; ++i) {
    const std::u16string line =
        (i >= 40000 && i < 60000)
            ? std::u16string(u"}")
            : u"line " + std::u16string(1, static_cast<char16_t>(0x4E00 + i % 20000)) +
                  std::u16string(1, static_cast<char16_t>(0x4E00 + i / 20000));
    first.push_back(line);
    if (i % 97 == 5) {
      second.push_back(u"changed");
    } else if (i % 89 == 7) {
      second.push_back(u"inserted");
      second.push_back(line);
    } else if (i % 83 != 3) {
      second.push_back(line);
    }
  }
  const auto a = Text(first);
  const auto b = Text(second);
  CLineLCS lcs;
  lcs.Compute(*a, *b);
  run.Blocks = lcs.GetBlocks().GetCount();
  run.Problem = CheckBlocks(lcs, *a, *b);
  return nullptr;
}

TEST(LineLCSTest, LongAdversarialPairOnASmallStack) {
  // 256 KB of stack is far less than a recursion per split would need.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  TAdversarialRun run;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, RunAdversarial, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(run.Problem, "");
  // Roughly one block between every two edits.
  EXPECT_GT(run.Blocks, 2000);
}

// The search runs within a budget of work that texts sharing most lines never reach: on a
// corpus of such pairs the blocks are the ones the search gives without a bound.
TEST(LineLCSTest, SimilarTextsCompareAsTheUnboundedSearch) {
  CLineLCS bounded;
  CLineLCS unbounded;
  unbounded.SetWorkPerLine(CLineLCS::kUnbounded);
  int pair = 0;
  for (const TSimilarPair& texts : SimilarPairs(120, 20240620)) {
    bounded.Compute(*texts.First, *texts.Second);
    unbounded.Compute(*texts.First, *texts.Second);
    ASSERT_EQ(Show(Blocks(bounded)), Show(Blocks(unbounded))) << "pair " << pair;
    EXPECT_EQ(bounded.GetWork(), unbounded.GetWork()) << "pair " << pair;
    ++pair;
  }
}

// Texts that share little: none of their lines; lines drawn from a small set, so that all are
// shared but in another order; and unique lines shared in order among others that differ. The
// work stays within a multiple of the lines (the search alone needs about (N1 + N2)^2 / 8 on
// the first pair), and the blocks keep every rule and find the shared unique lines.
TEST(LineLCSTest, DissimilarTextsTakeWorkInProportionToTheirLines) {
  std::mt19937 random(20240621);
  const auto pick = [&](std::uint32_t bound) { return static_cast<int>(random() % bound); };
  const auto numbered = [](const char16_t* prefix, int i) {
    return std::u16string(prefix) + std::u16string(1, static_cast<char16_t>(0x4E00 + i % 20000)) +
           std::u16string(1, static_cast<char16_t>(0x4E00 + i / 20000));
  };
  constexpr int kLines = 10000;
  std::vector<std::u16string> disjoint1, disjoint2, drawn1, drawn2, mixed1, mixed2;
  int shared = 0;
  for (int i = 0; i < kLines; ++i) {
    disjoint1.push_back(numbered(u"first ", i));
    disjoint2.push_back(numbered(u"second ", i));
    drawn1.push_back(numbered(u"word ", pick(50)));
    drawn2.push_back(numbered(u"word ", pick(50)));
    if (i % 5 == 0) {
      mixed1.push_back(numbered(u"a shared line ", i));
      mixed2.push_back(numbered(u"a shared line ", i));
      ++shared;
    }
    mixed1.push_back(numbered(u"mine ", pick(kLines)));
    mixed2.push_back(numbered(u"theirs ", pick(kLines)));
  }
  const struct {
    const char* name;
    const std::vector<std::u16string>& first;
    const std::vector<std::u16string>& second;
    std::int32_t matched;  // at least
  } cases[] = {{"no common line", disjoint1, disjoint2, 0},
               {"drawn from 50 lines", drawn1, drawn2, 0},
               {"a fifth shared in order", mixed1, mixed2, shared}};
  CLineLCS lcs;
  for (const auto& c : cases) {
    const auto a = Text(c.first);
    const auto b = Text(c.second);
    lcs.Compute(*a, *b);
    EXPECT_EQ(CheckBlocks(lcs, *a, *b), "") << c.name;
    const std::int64_t lines = a->GetCount() + b->GetCount();
    EXPECT_LE(lcs.GetWork(), 1024 * lines + (std::int64_t{1} << 23)) << c.name;
    std::int32_t matched = 0;
    for (const TLCSBlock& block : lcs.GetBlocks()) matched += block.Count;
    EXPECT_GE(matched, c.matched) << c.name;
  }
  // The search alone on a smaller pair without a common line: quadratic.
  const std::vector<std::u16string> small1(disjoint1.begin(), disjoint1.begin() + 2000);
  const std::vector<std::u16string> small2(disjoint2.begin(), disjoint2.begin() + 2000);
  const auto a = Text(small1);
  const auto b = Text(small2);
  CLineLCS alone;
  alone.SetWorkPerLine(CLineLCS::kUnbounded);
  alone.Compute(*a, *b);
  EXPECT_GE(alone.GetWork(), std::int64_t{4000} * 4000 / 8);
  lcs.Compute(*a, *b);
  EXPECT_EQ(Show(Blocks(lcs)), Show(Blocks(alone)));
}

}  // namespace
}  // namespace KORVAN::VCM
