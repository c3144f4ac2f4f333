#include "vdb_sqlite/CFragmentDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace KORVAN::VDB {
namespace {

using Hash = std::array<std::uint8_t, 32>;

// A hash whose first 8 bytes are `prefix` (big-endian) and whose last byte is `tail`.
Hash MakeHash(std::uint64_t prefix, std::uint8_t tail = 0) {
  Hash hash{};
  for (int i = 7; i >= 0; --i, prefix >>= 8) hash[i] = static_cast<std::uint8_t>(prefix);
  hash[31] = tail;
  return hash;
}

// What Find answers: "row R type T", or "none".
std::string Found(const CFragmentDirectory& directory, const Hash& hash) {
  const auto place = directory.Find(hash.data());
  if (!place) return "none";
  return "row " + std::to_string(place->Row) + " type " + std::to_string(place->Type);
}

// A directory answers only for a hash it can tell apart from every other and that its counts
// name with references; everything else is left to a lookup by hash.
TEST(CFragmentDirectoryTest, AnswersOnlyWhatNothingCanMakeWrong) {
  struct TCount {
    Hash hash;
    std::int32_t type;
    std::int64_t refs;
  };
  const struct {
    const char* name;
    std::vector<std::pair<Hash, std::int64_t>> rows;  // in the order added
    std::vector<TCount> counts;
    Hash asked;
    const char* expected;
  } cases[] = {
      {"a counted fragment",
       {{MakeHash(10), 7}, {MakeHash(20), 3}},
       {{MakeHash(20), 1, 2}},
       MakeHash(20),
       "row 3 type 1"},
      {"the type as counted",
       {{MakeHash(10), 7}},
       {{MakeHash(10), 0, 1}},
       MakeHash(10),
       "row 7 type 0"},
      {"no count", {{MakeHash(10), 7}}, {}, MakeHash(10), "none"},
      {"no row", {{MakeHash(10), 7}}, {{MakeHash(11), 0, 1}}, MakeHash(11), "none"},
      {"a count of 0", {{MakeHash(10), 7}}, {{MakeHash(10), 1, 0}}, MakeHash(10), "none"},
      {"a negative count", {{MakeHash(10), 7}}, {{MakeHash(10), 1, -3}}, MakeHash(10), "none"},
      {"a type beyond a byte", {{MakeHash(10), 7}}, {{MakeHash(10), 256, 1}}, MakeHash(10), "none"},
      {"a negative type", {{MakeHash(10), 7}}, {{MakeHash(10), -1, 1}}, MakeHash(10), "none"},
      {"two rows sharing a prefix",
       {{MakeHash(10, 1), 7}, {MakeHash(10, 2), 8}},
       {{MakeHash(10, 1), 0, 1}},
       MakeHash(10, 1),
       "none"},
      {"two counts sharing a prefix",
       {{MakeHash(10, 1), 7}},
       {{MakeHash(10, 1), 0, 1}, {MakeHash(10, 2), 0, 1}},
       MakeHash(10, 1),
       "none"},
      {"a row out of hash order is left out",
       {{MakeHash(20), 7}, {MakeHash(10), 8}},
       {{MakeHash(10), 0, 1}, {MakeHash(20), 0, 1}},
       MakeHash(10),
       "none"},
      {"the rows in order before it stay",
       {{MakeHash(20), 7}, {MakeHash(10), 8}},
       {{MakeHash(10), 0, 1}, {MakeHash(20), 0, 1}},
       MakeHash(20),
       "row 7 type 0"},
      {"a row beyond the packing",
       {{MakeHash(10), CFragmentDirectory::kMaxRow + 1}},
       {{MakeHash(10), 0, 1}},
       MakeHash(10),
       "none"},
      {"the highest row it packs",
       {{MakeHash(10), CFragmentDirectory::kMaxRow}},
       {{MakeHash(10), 1, 1}},
       MakeHash(10),
       "row 281474976710655 type 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFragmentDirectory directory;
    directory.Reserve(c.rows.size());
    for (const auto& [hash, row] : c.rows) directory.Add(hash.data(), row);
    for (const TCount& count : c.counts) directory.Count(count.hash.data(), count.type, count.refs);
    EXPECT_EQ(Found(directory, c.asked), c.expected);
    // Sealed, it answers the same.
    directory.Seal();
    EXPECT_EQ(Found(directory, c.asked), c.expected);
  }
}

// A long history's fragments that no revision refers to any more take no room once it is sealed;
// every other fragment is found at its row, before and after.
TEST(CFragmentDirectoryTest, SealedItKeepsOnlyTheFragmentsItAnswersFor) {
  std::mt19937_64 random(11);
  std::set<std::uint64_t> prefixes;
  while (prefixes.size() < 3000) prefixes.insert(random());
  CFragmentDirectory directory;
  directory.Reserve(prefixes.size());
  std::int64_t row = 0;
  for (const std::uint64_t prefix : prefixes) directory.Add(MakeHash(prefix).data(), ++row);
  // Of every three: referred to, no longer referred to, never counted.
  row = 0;
  for (const std::uint64_t prefix : prefixes) {
    const std::int64_t refs = ++row % 3 == 1 ? 2 : 0;
    if (row % 3 != 0) directory.Count(MakeHash(prefix).data(), 1, refs);
  }
  directory.Seal();
  EXPECT_EQ(directory.GetCount(), prefixes.size() / 3);
  row = 0;
  for (const std::uint64_t prefix : prefixes) {
    ++row;
    ASSERT_EQ(Found(directory, MakeHash(prefix)),
              row % 3 == 1 ? "row " + std::to_string(row) + " type 1" : std::string("none"))
        << prefix;
  }
}

// Hashes that differ only after their first 8 bytes, from another's, are told apart by the
// reader's check of the row it reads; the directory answers with the row of the one it holds.
TEST(CFragmentDirectoryTest, AHashItDoesNotHoldButWhosePrefixItKnowsGetsThatRow) {
  CFragmentDirectory directory;
  directory.Add(MakeHash(5, 1).data(), 9);
  directory.Count(MakeHash(5, 1).data(), 0, 1);
  EXPECT_EQ(Found(directory, MakeHash(5, 2)), "row 9 type 0");
  EXPECT_EQ(directory.GetCount(), 1u);
}

// Lookups start where an evenly spread hash would lie: every fragment is found at its row, also
// where the prefixes crowd together or leave long gaps, and no other prefix is.
TEST(CFragmentDirectoryTest, EveryFragmentIsFoundWhereverItsPrefixLies) {
  std::mt19937_64 random(7);
  std::set<std::uint64_t> prefixes;
  while (prefixes.size() < 4000) prefixes.insert(random());
  // A crowd in a narrow range, and the ends of the range.
  for (std::uint64_t i = 0; i < 1000; ++i) prefixes.insert((std::uint64_t{0x5A} << 56) + i * 3);
  prefixes.insert(0);
  prefixes.insert(~std::uint64_t{0});
  CFragmentDirectory directory;
  std::int64_t row = 0;
  for (const std::uint64_t prefix : prefixes) directory.Add(MakeHash(prefix).data(), ++row);
  row = 0;
  for (const std::uint64_t prefix : prefixes)
    directory.Count(MakeHash(prefix).data(), static_cast<std::int32_t>(++row % 2), 1);
  row = 0;
  for (const std::uint64_t prefix : prefixes) {
    ++row;
    ASSERT_EQ(Found(directory, MakeHash(prefix)),
              "row " + std::to_string(row) + " type " + std::to_string(row % 2))
        << prefix;
  }
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t other = i < 1000 ? random() : (std::uint64_t{0x5A} << 56) + i * 3 + 1;
    if (prefixes.count(other) == 0) {
      ASSERT_EQ(Found(directory, MakeHash(other)), "none") << other;
    }
  }
}

// However few or many the fragments and however their prefixes fall on the top bits a lookup
// starts from (all under one value, on both sides of a change of the top bit, at the ends of
// the range), each is found at its row, before and after sealing, and the prefixes beside them
// are not.
TEST(CFragmentDirectoryTest, EveryFragmentIsFoundInDirectoriesOfEverySize) {
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  const auto run = [](std::uint64_t first, std::uint64_t count) {
    std::set<std::uint64_t> prefixes;
    for (std::uint64_t i = 0; i < count; ++i) prefixes.insert(first + i);
    return prefixes;
  };
  std::mt19937_64 random(3);
  std::set<std::uint64_t> spread;
  while (spread.size() < 1000) spread.insert(random());
  const struct {
    const char* name;
    std::set<std::uint64_t> prefixes;
  } cases[] = {
      {"one at the bottom", {0}},
      {"one at the top", {kTop}},
      {"two at the ends", {0, kTop}},
      {"three", {1, kHalf, kTop - 1}},
      {"on both sides of the top bit", run(kHalf - 3, 6)},
      {"all under one value of the top bits", run(std::uint64_t{0x42} << 56, 64)},
      {"all at the top", run(kTop - 16, 17)},
      {"spread and a crowd", [&] {
         std::set<std::uint64_t> prefixes = spread;
         prefixes.merge(run(kHalf + 1000, 300));
         return prefixes;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFragmentDirectory directory;
    std::int64_t row = 0;
    for (const std::uint64_t prefix : c.prefixes) directory.Add(MakeHash(prefix).data(), ++row);
    row = 0;
    for (const std::uint64_t prefix : c.prefixes)
      directory.Count(MakeHash(prefix).data(), static_cast<std::int32_t>(++row % 3), 1);
    for (const bool sealed : {false, true}) {
      if (sealed) directory.Seal();
      row = 0;
      for (const std::uint64_t prefix : c.prefixes) {
        ++row;
        ASSERT_EQ(Found(directory, MakeHash(prefix)),
                  "row " + std::to_string(row) + " type " + std::to_string(row % 3))
            << prefix << (sealed ? " sealed" : "");
        for (const std::uint64_t beside : {prefix - 1, prefix + 1}) {
          if (c.prefixes.count(beside) == 0) {
            ASSERT_EQ(Found(directory, MakeHash(beside)), "none") << beside;
          }
        }
      }
    }
    EXPECT_EQ(directory.GetCount(), c.prefixes.size());
  }
}

// An empty directory answers nothing, sealed or not.
TEST(CFragmentDirectoryTest, AnEmptyDirectoryAnswersNothing) {
  CFragmentDirectory directory;
  directory.Count(MakeHash(1).data(), 0, 1);
  EXPECT_EQ(Found(directory, MakeHash(1)), "none");
  directory.Seal();
  EXPECT_EQ(Found(directory, MakeHash(1)), "none");
  EXPECT_EQ(directory.GetCount(), 0u);
}

}  // namespace
}  // namespace KORVAN::VDB
