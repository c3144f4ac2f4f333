/*
 * Pins down how integration records, each a base revision plus a list of single revisions for one
 * stream and file, are merged, compared and searched. Entry and List build the inputs, and
 * Revisions turns a revision list into a vector that can be compared. The tests go from a single
 * entry's Merge to the list functions that find an entry by stream and file and then merge, append
 * or query it. The last test covers copying and clearing the array that holds the entries.
 */
#include "vcm/TIntegration.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace KORVAN::VCM {
namespace {

// Revisions are added in the order given, without sorting or removing duplicates, so a test can
// hand over a list such as {3, 1, 2}.
TIntegration Entry(std::uint32_t stream, std::uint32_t file, std::uint32_t base,
                   std::initializer_list<std::uint32_t> revisions, std::uint32_t value = 0) {
  TIntegration e;
  e.Stream = stream;
  e.File = file;
  e.BaseRevision = base;
  for (const std::uint32_t r : revisions) e.Revisions.Add(r);
  e.Value = value;
  return e;
}

std::vector<std::uint32_t> Revisions(const TIntegration& e) {
  return std::vector<std::uint32_t>(e.Revisions.begin(), e.Revisions.end());
}

CArray<TIntegration> List(std::initializer_list<TIntegration> entries) {
  CArray<TIntegration> list;
  for (const auto& e : entries) list.Add(e);
  return list;
}

TEST(TIntegrationTest, DefaultEntryIsZeroAndEmpty) {
  const TIntegration e;
  EXPECT_EQ(e.Stream, 0u);
  EXPECT_EQ(e.File, 0u);
  EXPECT_EQ(e.BaseRevision, 0u);
  EXPECT_TRUE(e.Revisions.IsEmpty());
  EXPECT_EQ(e.Value, 0u);
}

// The larger base wins, and revisions that follow it without a gap are absorbed. In the first row
// 5 {7} meets 3 {6, 9}: the base is 5, the joined list 6, 7, 9; 6 and 7 move the base to 7 and 9
// stays. Revisions below the base drop out, but one equal to it stops the walk and stays, as in 5
// {5, 8}.
TEST(TIntegrationTest, Merge) {
  struct Case {
    const char* name;
    std::uint32_t base;
    std::initializer_list<std::uint32_t> revisions;
    std::uint32_t otherBase;
    std::initializer_list<std::uint32_t> otherRevisions;
    std::uint32_t resultBase;
    std::vector<std::uint32_t> result;
  } const cases[] = {
      {"next revision is absorbed", 5, {7}, 3, {6, 9}, 7, {9}},
      {"revisions below the base drop out", 5, {}, 2, {3, 4}, 5, {}},
      {"a revision equal to the base ends the walk", 3, {5, 8}, 5, {}, 5, {5, 8}},
      {"unsorted run from nothing", 0, {}, 0, {3, 1, 2}, 3, {}},
      {"gap stays", 0, {4}, 0, {2}, 0, {2, 4}},
      {"duplicates are listed once", 2, {5}, 1, {5, 7, 5}, 2, {5, 7}},
      {"both empty", 0, {}, 0, {}, 0, {}},
  };
  for (const auto& c : cases) {
    TIntegration e = Entry(1, 2, c.base, c.revisions);
    e.Merge(Entry(1, 2, c.otherBase, c.otherRevisions), 0);
    EXPECT_EQ(e.BaseRevision, c.resultBase) << c.name;
    EXPECT_EQ(Revisions(e), c.result) << c.name;
    // The merged list must also be marked as sorted, even when the revisions came in out of order.
    EXPECT_FALSE(e.Revisions.IsUnsorted()) << c.name;
  }
}

// The result is the largest of the two values and the minimum passed in: 1 and 2 with minimum 9
// give 9.
TEST(TIntegrationTest, MergeKeepsTheLargestValue) {
  struct Case {
    std::uint32_t value;
    std::uint32_t otherValue;
    std::uint32_t minimum;
    std::uint32_t result;
  } const cases[] = {{3, 1, 2, 3}, {1, 4, 2, 4}, {1, 2, 9, 9}, {0, 0, 0, 0}};
  for (const auto& c : cases) {
    TIntegration e = Entry(1, 2, 1, {}, c.value);
    e.Merge(Entry(1, 2, 1, {}, c.otherValue), c.minimum);
    EXPECT_EQ(e.Value, c.result) << c.value << "/" << c.otherValue << "/" << c.minimum;
  }
}

// A base of 0 means none is set, and the listed revisions supply the answer: {6, 8} gives 6. Any
// other base is returned as it is, and 0 remains when the list is empty too.
TEST(TIntegrationTest, GetBaseRevision) {
  struct Case {
    std::uint32_t base;
    std::initializer_list<std::uint32_t> revisions;
    std::uint32_t result;
  } const cases[] = {{0, {6, 8}, 6}, {3, {6}, 3}, {0, {}, 0}, {4, {}, 4}};
  for (const auto& c : cases)
    EXPECT_EQ(Entry(1, 1, c.base, c.revisions).GetBaseRevision(), c.result) << c.base;
}

TEST(TIntegrationTest, EntriesCompareByStreamAndFileOnly) {
  EXPECT_TRUE(Entry(1, 2, 3, {5}, 7) == Entry(1, 2, 9, {}, 0));
  EXPECT_FALSE(Entry(1, 2, 3, {}) == Entry(1, 3, 3, {}));
  EXPECT_FALSE(Entry(1, 2, 3, {}) == Entry(2, 2, 3, {}));
  // The lookup finds the entry although the bases differ, 3 against 0, so callers can search with
  // just a stream and a file.
  const CArray<TIntegration> list = List({Entry(1, 2, 3, {})});
  EXPECT_TRUE(list.Contains(Entry(1, 2, 0, {})));
}

TEST(TIntegrationTest, AddIntegrationMergesOrAppends) {
  CArray<TIntegration> list = List({Entry(1, 2, 3, {5}, 4)});

  // The larger base 4 absorbs the listed 5, which leaves base 5 and an empty list. The value is
  // the largest of 4, 1 and the minimum 6.
  AddIntegration(list, Entry(1, 2, 4, {}, 1), 6);
  ASSERT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list[0].BaseRevision, 5u);
  EXPECT_TRUE(list[0].Revisions.IsEmpty());
  EXPECT_EQ(list[0].Value, 6u);

  // The same stream with another file is a new entry. Its value 8 is above the minimum 6 and
  // stays.
  AddIntegration(list, Entry(1, 3, 2, {4}, 8), 6);
  ASSERT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list[1].File, 3u);
  EXPECT_EQ(list[1].BaseRevision, 2u);
  EXPECT_EQ(Revisions(list[1]), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(list[1].Value, 8u);

  // The minimum applies to appended entries as well: 1 is raised to 6.
  AddIntegration(list, Entry(2, 3, 1, {}, 1), 6);
  ASSERT_EQ(list.GetCount(), 3);
  EXPECT_EQ(list[2].Value, 6u);
}

TEST(TIntegrationTest, MergeIntegrationListsMergesMatchesAndAppendsTheRestInOrder) {
  CArray<TIntegration> list = List({Entry(1, 2, 3, {}, 1)});
  const CArray<TIntegration> other =
      List({Entry(1, 2, 2, {4}, 5), Entry(1, 3, 7, {}, 2), Entry(4, 5, 0, {9}, 0)});
  MergeIntegrationLists(list, other);
  ASSERT_EQ(list.GetCount(), 3);
  // Base 3 absorbs revision 4 from the other list, and the larger value 5 replaces 1.
  EXPECT_EQ(list[0].BaseRevision, 4u);
  EXPECT_EQ(list[0].Value, 5u);
  EXPECT_EQ(list[1].Stream, 1u);
  EXPECT_EQ(list[1].File, 3u);
  EXPECT_EQ(list[1].BaseRevision, 7u);
  EXPECT_EQ(list[2].Stream, 4u);
  EXPECT_EQ(list[2].File, 5u);
  EXPECT_EQ(Revisions(list[2]), (std::vector<std::uint32_t>{9}));

  // Appended entries are copies: the source list is untouched by later merges.
  MergeIntegrationLists(list, List({Entry(4, 5, 0, {10})}));
  EXPECT_EQ(Revisions(list[2]), (std::vector<std::uint32_t>{9, 10}));
  EXPECT_EQ(Revisions(other[2]), (std::vector<std::uint32_t>{9}));
}

// An asked base is covered if the held base, extended by the revisions that follow it without a
// gap, reaches it. Held 3 {4, 5, 6, 8} reaches 6, so base 6 is covered and 8 is found in the list;
// without the 8 the answer is no. A held base of 0 is not extended, and an entry asking for
// nothing is not contained. The huge base is the largest 32-bit value, where arithmetic could wrap
// round.
TEST(TIntegrationTest, ContainsIntegration) {
  struct Case {
    const char* name;
    TIntegration held;
    TIntegration asked;
    bool contained;
  } const cases[] = {
      {"base covered by the next revision", Entry(1, 2, 3, {4}), Entry(1, 2, 4, {}), true},
      {"held base 0 never covers a base", Entry(1, 2, 0, {1, 2, 3, 4}), Entry(1, 2, 4, {}), false},
      {"other file", Entry(1, 2, 9, {}), Entry(1, 3, 1, {}), false},
      {"other stream", Entry(1, 2, 9, {}), Entry(2, 2, 1, {}), false},
      {"nothing asked", Entry(1, 2, 9, {}), Entry(1, 2, 0, {}), false},
      {"lower base", Entry(1, 2, 3, {}), Entry(1, 2, 2, {}), true},
      {"revision at or below the held base", Entry(1, 2, 3, {}), Entry(1, 2, 0, {2, 3}), true},
      {"listed revision", Entry(1, 2, 3, {5}), Entry(1, 2, 0, {5}), true},
      {"unlisted revision", Entry(1, 2, 3, {6}), Entry(1, 2, 0, {5}), false},
      {"base gap", Entry(1, 2, 3, {4}), Entry(1, 2, 5, {}), false},
      {"base and revisions", Entry(1, 2, 3, {4, 5, 6, 8}), Entry(1, 2, 6, {8}), true},
      {"base and missing revision", Entry(1, 2, 3, {4, 5, 6}), Entry(1, 2, 6, {8}), false},
      {"huge base", Entry(1, 2, 1, {2, 3}), Entry(1, 2, 0xFFFFFFFF, {}), false},
  };
  for (const auto& c : cases) {
    // The unrelated entry in front makes the search pass over a pair that does not match.
    const CArray<TIntegration> list = List({Entry(7, 7, 1, {}), c.held});
    EXPECT_EQ(ContainsIntegration(list, c.asked), c.contained) << c.name;
  }
  EXPECT_FALSE(ContainsIntegration(CArray<TIntegration>(), Entry(1, 2, 1, {})));
}

// An entry's own nonzero value wins. Otherwise the answer is the largest value the other list
// holds for pairs present in both: (4, 4) offers 3 and (1, 2) offers 7, so 7 is given even for the
// absent pair (8, 8). The 50 belongs to (9, 9), which the first list lacks, and never counts.
TEST(TIntegrationTest, FindIntegrationValue) {
  const CArray<TIntegration> list =
      List({Entry(1, 2, 1, {}, 0), Entry(1, 3, 1, {}, 5), Entry(4, 4, 1, {}, 0)});
  const CArray<TIntegration> other =
      List({Entry(4, 4, 1, {}, 3), Entry(9, 9, 1, {}, 50), Entry(1, 2, 1, {}, 7)});
  const CArray<TIntegration> unrelated = List({Entry(9, 9, 1, {}, 50)});
  struct Case {
    const char* name;
    std::uint32_t stream;
    std::uint32_t file;
    const CArray<TIntegration>* other;
    std::uint32_t value;
  } const cases[] = {
      {"own value", 1, 3, &other, 5},
      {"zero value without another list", 1, 2, nullptr, 0},
      {"largest among shared pairs", 1, 2, &other, 7},
      {"absent pair uses the other list", 8, 8, &other, 7},
      {"no shared pair", 1, 2, &unrelated, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FindIntegrationValue(list, c.stream, c.file, c.other), c.value) << c.name;
}

TEST(TIntegrationTest, ListCopiesAreDeepAndRemoveAllResetsEntries) {
  CArray<TIntegration> list = List({Entry(1, 2, 3, {5, 6}, 4)});
  CArray<TIntegration> copy;
  copy = list;
  // The copy takes over the unsorted mark along with the entries.
  EXPECT_TRUE(copy.IsUnsorted());
  // Adding to the copy's revisions would show up in the source if the two shared storage.
  copy[0].Revisions.Add(9);
  EXPECT_EQ(Revisions(list[0]), (std::vector<std::uint32_t>{5, 6}));

  list.RemoveAll(false);
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(list.GetCapacity(), 16);
  // The array is empty but its slots remain allocated, so the raw pointer can still look at the
  // first one. It must be reset, or a reused slot could bring back old revisions. GetAt goes by
  // the count and throws.
  const TIntegration& slot = list.GetData()[0];
  EXPECT_EQ(slot.Stream, 0u);
  EXPECT_EQ(slot.BaseRevision, 0u);
  EXPECT_TRUE(slot.Revisions.IsEmpty());
  EXPECT_THROW(list.GetAt(0), EArrayIndexOutOfRange);
}

}  // namespace
}  // namespace KORVAN::VCM
