#include "merge/CLineLCS.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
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

}  // namespace
}  // namespace KORVAN::VCM
