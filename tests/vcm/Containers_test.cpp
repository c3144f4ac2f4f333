/*
 * Checks the rules that callers of three containers rely on: how storage grows, when the sorted
 * flag changes, what a bad index does and how a position walks a map. Each test builds its own
 * container, so no state passes between tests. The expected capacities follow one rule, sixteen
 * slots first and then doubling, and index errors are checked through the message text of
 * EBaseException.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vcm/CArray.h"
#include "vcm/CList.h"
#include "vcm/CMap.h"

namespace KORVAN {
namespace {

TEST(CArrayTest, CapacityStartsAtZeroThenSixteenThenDoubles) {
  CArray<std::uint32_t> a;
  EXPECT_EQ(a.GetCapacity(), 0);
  EXPECT_FALSE(a.HasStorage());
  a.Add(1);
  EXPECT_EQ(a.GetCapacity(), 16);
  for (std::uint32_t i = 2; i <= 16; ++i) a.Add(i);
  EXPECT_EQ(a.GetCapacity(), 16);
  // Add returns the index of the new element. The seventeenth value gets index 16, finds the
  // sixteen slots full and so doubles the capacity to 32.
  EXPECT_EQ(a.Add(17), 16);
  EXPECT_EQ(a.GetCapacity(), 32);
  for (std::int32_t i = 0; i < 17; ++i) EXPECT_EQ(a.GetAt(i), static_cast<std::uint32_t>(i + 1));
}

TEST(CArrayTest, BadIndexThrowsWithTheIndexInTheText) {
  CArray<std::string> a;
  a.Add("x");
  a.Add("y");
  a.Add("z");
  // With three elements the valid indexes are 0 to 2, so 3 checks the exact upper bound and -1
  // shows that a negative index is not wrapped around.
  for (std::int32_t bad : {5, 3, -1}) {
    try {
      a.GetAt(bad);
      FAIL() << "no exception for " << bad;
    } catch (const EBaseException& e) {
      EXPECT_EQ(e.GetMessageText(), "Array index (" + std::to_string(bad) + ") out of range");
    }
  }
  EXPECT_EQ(a.GetCount(), 3);
}

TEST(CArrayTest, AddSetsUnsortedSortClearsIt) {
  CArray<int> a;
  EXPECT_FALSE(a.IsUnsorted());
  a.Add(3);
  a.Add(1);
  EXPECT_TRUE(a.IsUnsorted());
  a.Sort([](int x, int y) { return x < y; });
  EXPECT_FALSE(a.IsUnsorted());
  EXPECT_EQ(a[0], 1);
  a.SetAt(0, 7);
  EXPECT_TRUE(a.IsUnsorted());
}

TEST(CArrayTest, SortKeepsEqualElementsInOrderWhateverPartWasOrdered) {
  // Pairs compared by their first value only: the second shows where each element came from.
  using Item = std::pair<int, int>;
  const auto less = [](const Item& a, const Item& b) { return a.first < b.first; };
  const std::vector<std::vector<int>> cases = {
      {},
      {5},
      {1, 2, 2, 3, 4},           // in order
      {1, 2, 4, 4, 3},           // one appended out of order
      {1, 3, 5, 7, 2, 2, 6, 0},  // ordered prefix, several appended
      {9, 1, 1, 8, 1},           // disorder at once
      {2, 2, 2, 1, 2, 2},        // equal values on both sides of the break
      {4, 3, 2, 1},              // reversed
  };
  for (const auto& values : cases) {
    std::vector<Item> expected;
    CArray<Item> array;
    for (int i = 0; i < static_cast<int>(values.size()); ++i) {
      expected.emplace_back(values[static_cast<std::size_t>(i)], i);
      array.Add(expected.back());
    }
    // std::stable_sort gives the reference order. Comparing whole pairs afterwards also compares
    // the original positions, so two equal keys that changed places fail the test.
    std::stable_sort(expected.begin(), expected.end(), less);
    array.Sort(less);
    EXPECT_FALSE(array.IsUnsorted());
    std::vector<Item> sorted;
    for (int i = 0; i < array.GetCount(); ++i) sorted.push_back(array[i]);
    EXPECT_EQ(expected, sorted) << ::testing::PrintToString(values);
  }
}

TEST(CArrayTest, AssigningAnEmptyArrayLeavesNoStorageAndMarksUnsorted) {
  CArray<int> a;
  a.Add(4);
  // Add has already set the flag. Clearing it here proves that the assignment itself sets it
  // again.
  a.MarkSorted();
  const CArray<int> empty;
  a = empty;
  EXPECT_EQ(a.GetCount(), 0);
  EXPECT_EQ(a.GetCapacity(), 0);
  EXPECT_FALSE(a.HasStorage());
  EXPECT_TRUE(a.IsUnsorted());
}

TEST(CArrayTest, CopyIsDeepAndKeepsTheSourceCapacity) {
  CArray<std::string> a;
  for (int i = 0; i < 20; ++i) a.Add(std::to_string(i));
  CArray<std::string> b(a);
  EXPECT_EQ(b.GetCapacity(), 32);
  b[0] = "changed";
  EXPECT_EQ(a[0], "0");
  EXPECT_EQ(b.GetCount(), 20);
}

TEST(CArrayTest, SetAtGrowFillsTheGapWithZeros) {
  CArray<int> a;
  a.SetAtGrow(5, 9);
  EXPECT_EQ(a.GetCount(), 6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], 0);
  EXPECT_EQ(a[5], 9);
  // Index 40 needs 41 slots, so the capacity doubles from 16 past 32 to 64 in one call.
  a.SetAtGrow(40, 1);
  EXPECT_EQ(a.GetCapacity(), 64);
  EXPECT_EQ(a.GetCount(), 41);
}

TEST(CArrayTest, RemoveAtAndRemoveAll) {
  CArray<int> a;
  for (int i = 0; i < 4; ++i) a.Add(i);
  a.RemoveAt(1);
  // Indexes outside the array are ignored here, whereas GetAt throws for them.
  a.RemoveAt(10);
  a.RemoveAt(-1);
  ASSERT_EQ(a.GetCount(), 3);
  EXPECT_EQ(a[1], 2);
  EXPECT_TRUE(a.Contains(3));
  EXPECT_FALSE(a.Contains(1));
  a.RemoveAll(false);
  EXPECT_EQ(a.GetCount(), 0);
  EXPECT_EQ(a.GetCapacity(), 16);
  a.RemoveAll(true);
  EXPECT_EQ(a.GetCapacity(), 0);
}

TEST(CArrayTest, FindNextSetBitWalksWordsAsOneBitSet) {
  CArray<std::uint32_t> bits;
  bits.SetAtGrow(1, 0);
  bits[0] |= 1u << 3;
  bits[1] |= 1u << (40 - 32);
  EXPECT_EQ(bits.FindNextSetBit(0), 3u);
  // The search starts after the given bit, so 3 is not found again. Bit 40 is bit 8 of the second
  // word, and a result of 0 means that no later bit is set.
  EXPECT_EQ(bits.FindNextSetBit(3), 40u);
  EXPECT_EQ(bits.FindNextSetBit(40), 0u);
  EXPECT_EQ(bits.FindNextSetBit(31), 40u);
  bits[0] |= 1u << 31;
  EXPECT_EQ(bits.FindNextSetBit(3), 31u);
}

TEST(CMapTest, IntegerKeysSortAsUnsigned) {
  CMap<std::int32_t, int> m;
  EXPECT_EQ(m.GetCapacity(), 16);
  // Read as signed, this key is the smallest 32-bit number and would come before 1. The map
  // compares it as unsigned, so it comes last.
  m.SetAt(static_cast<std::int32_t>(0x80000000u), 2);
  m.SetAt(1, 1);
  POSITION pos = m.GetStartPosition();
  std::int32_t key = 0;
  int value = 0;
  m.GetNextAssoc(pos, key, value);
  EXPECT_EQ(key, 1);
  m.GetNextAssoc(pos, key, value);
  EXPECT_EQ(static_cast<std::uint32_t>(key), 0x80000000u);
  EXPECT_EQ(pos, 0);
}

TEST(CMapTest, SetAtReplacesLookupAndRemove) {
  CMap<std::uint32_t, std::string> m;
  EXPECT_FALSE(m.RemoveKey(4));
  std::string v;
  EXPECT_FALSE(m.Lookup(4, v));
  for (std::uint32_t k : {9u, 4u, 7u}) m.SetAt(k, std::to_string(k));
  m.SetAt(4, "four");
  EXPECT_EQ(m.GetCount(), 3);
  ASSERT_TRUE(m.Lookup(4, v));
  EXPECT_EQ(v, "four");
  EXPECT_TRUE(m.RemoveKey(7));
  EXPECT_FALSE(m.RemoveKey(7));
  EXPECT_EQ(m.GetCount(), 2);
  EXPECT_EQ(m.GetKeyAt(1), 9u);
}

TEST(CMapTest, GrowsByDoublingAndKeepsOrder) {
  CMap<std::uint32_t, std::uint32_t> m;
  // Each key is smaller than those before it, so the ascending result comes from the map and not
  // from the order of insertion.
  for (std::uint32_t k = 40; k > 0; --k) m.SetAt(k, k * 2);
  EXPECT_EQ(m.GetCapacity(), 64);
  for (std::int32_t i = 0; i < 40; ++i) EXPECT_EQ(m.GetKeyAt(i), static_cast<std::uint32_t>(i + 1));
}

TEST(CMapTest, BadPositionThrowsWithTheIndex) {
  CMap<std::string, std::string> m;
  m.SetAt("b", "2");
  m.SetAt("a", "1");
  // Positions are one above the index: 3 stands for index 2, which is past the two entries, and
  // the message names that index.
  POSITION pos = 3;
  std::string k, v;
  try {
    m.GetNextAssoc(pos, k, v);
    FAIL();
  } catch (const EBaseException& e) {
    EXPECT_EQ(e.GetMessageText(), "Map index (2) out of range");
  }
  EXPECT_EQ(pos, 3);
  pos = m.GetStartPosition();
  m.GetNextAssoc(pos, k, v);
  EXPECT_EQ(k, "a");
  EXPECT_EQ(pos, 2);
}

TEST(CListTest, AddFindRemove) {
  CList<int> l;
  auto* only = l.AddTail(5);
  EXPECT_EQ(l.GetHead(), only);
  EXPECT_EQ(l.GetTail(), only);
  l.RemoveAt(only);
  EXPECT_EQ(l.GetHead(), nullptr);
  EXPECT_EQ(l.GetTail(), nullptr);
  EXPECT_EQ(l.GetCount(), 0);

  l.AddTail(1);
  auto* two = l.AddTail(2);
  l.AddTail(3);
  EXPECT_EQ(l.Find(2), two);
  EXPECT_EQ(l.Find(4), nullptr);
  l.RemoveAt(two);
  l.RemoveAt(nullptr);
  EXPECT_EQ(l.GetCount(), 2);
  // Removing the middle node must join its neighbours in both directions, hence the check of next
  // and prev.
  EXPECT_EQ(l.GetHead()->next, l.GetTail());
  EXPECT_EQ(l.GetTail()->prev, l.GetHead());
}

}  // namespace
}  // namespace KORVAN
