#include "vdb_sqlite/CRevisionRowDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/TempDir.h"

namespace KORVAN::VDB {
namespace {

struct TKey {
  std::uint32_t file, stream, revision;
  auto Tied() const { return std::tie(file, stream, revision); }
};

// A row as Find hands it out: "fragment:first hash byte:place".
std::string Text(const CRevisionRowDirectory::TRow& row) {
  const auto place = row.GetPlace();
  return std::to_string(row.Fragment) + ":" + std::to_string(row.Sha256[0]) + ":" +
         (place ? std::to_string(place->Row) + "/" + std::to_string(place->Type) : "?");
}

// Every revision's rows are found, in fragment order, with their hash and place, whatever order
// the revisions are looked up in, and a revision without rows (between, before and after those
// with rows, at the ends of the number ranges) has none.
TEST(CRevisionRowDirectoryTest, FindsEveryRevisionsRowsInAnyOrderOfLookups) {
  std::mt19937 random(115);
  // Revisions with 1..4 fragments on a few files and streams, numbers up to the top of the
  // range (ids are the bits of signed numbers).
  std::vector<TKey> revisions;
  for (const std::uint32_t file : {0u, 1u, 2u, 9u, 0x7fffffffu, 0x80000000u, 0xffffffffu})
    for (const std::uint32_t stream : {1u, 2u})
      for (std::uint32_t revision = 1; revision <= 40; revision += 1 + random() % 3)
        revisions.push_back({file, stream, revision});
  struct TExpected {
    TKey key;
    std::vector<std::string> rows;
  };
  std::vector<TExpected> expected;
  struct TInput {
    TKey key;
    std::uint32_t fragment;
    std::array<std::uint8_t, 32> hash;
    std::optional<CFragmentDirectory::TPlace> place;
  };
  std::vector<TInput> inputs;
  for (const TKey& key : revisions) {
    TExpected& revision = expected.emplace_back(TExpected{key, {}});
    const std::uint32_t fragments = 1 + random() % 4;
    for (std::uint32_t fragment = 0; fragment < fragments; ++fragment) {
      TInput input{key, fragment, {}, std::nullopt};
      input.hash[0] = static_cast<std::uint8_t>(random());
      if (random() % 3 != 0)
        input.place = CFragmentDirectory::TPlace{static_cast<std::int64_t>(random() % 100000),
                                                 static_cast<std::int32_t>(random() % 2)};
      revision.rows.push_back(
          std::to_string(fragment) + ":" + std::to_string(input.hash[0]) + ":" +
          (input.place ? std::to_string(input.place->Row) + "/" + std::to_string(input.place->Type)
                       : "?"));
      inputs.push_back(input);
    }
  }
  // Rows come in storage order, not sorted.
  std::shuffle(inputs.begin(), inputs.end(), random);
  KORVAN::Test::TempDir temp;
  auto directory = CRevisionRowDirectory::Create(temp.Path().string(), inputs.size());
  ASSERT_NE(directory, nullptr);
  for (const TInput& input : inputs)
    ASSERT_TRUE(directory->Add(input.key.file, input.key.stream, input.key.revision,
                               input.fragment, input.hash.data(), input.place));
  ASSERT_TRUE(directory->Seal());
  EXPECT_EQ(directory->GetCount(), inputs.size());
  // 56 bytes a row, and 4 a slot of twice as many slots, rounded up to a power of two.
  EXPECT_EQ(directory->GetFileSize(), inputs.size() * 56 + std::bit_ceil(2 * inputs.size()) * 4);

  const auto rowsOf = [&](const TKey& key) {
    std::vector<std::string> texts;
    for (const auto& row : directory->Find(key.file, key.stream, key.revision))
      texts.push_back(Text(row));
    return texts;
  };
  std::vector<const TExpected*> order;
  for (const TExpected& revision : expected) order.push_back(&revision);
  std::vector<std::vector<const TExpected*>> orders = {order, {order.rbegin(), order.rend()}};
  std::shuffle(order.begin(), order.end(), random);
  orders.push_back(order);
  for (const auto& lookups : orders)
    for (const TExpected* revision : lookups)
      EXPECT_EQ(rowsOf(revision->key), revision->rows)
          << revision->key.file << "," << revision->key.stream << "," << revision->key.revision;
  for (const TKey& absent : std::vector<TKey>{{0, 0, 0},
                                              {0, 1, 0},
                                              {1, 1, 41},
                                              {3, 1, 1},
                                              {0xffffffffu, 2, 0xffffffffu},
                                              {0xffffffffu, 3, 1},
                                              {0x80000000u, 0, 5}}) {
    EXPECT_TRUE(std::find_if(revisions.begin(), revisions.end(), [&](const TKey& k) {
                  return k.Tied() == absent.Tied();
                }) == revisions.end());
    EXPECT_EQ(rowsOf(absent), std::vector<std::string>{});
  }
}

// A place the fragment directory cannot give (a row beyond its packing, a type beyond a byte,
// a negative one) is kept as not known; a build that gets fewer or more rows than its room is
// refused; no room is made where no file can be made, or for no rows.
TEST(CRevisionRowDirectoryTest, KeepsOnlyPlacesItCanHoldAndRefusesARoomTheRowsDoNotFill) {
  KORVAN::Test::TempDir temp;
  const std::uint8_t hash[32] = {7};
  const struct {
    std::optional<CFragmentDirectory::TPlace> place;
    const char* kept;
  } cases[] = {
      {std::nullopt, "?"},
      {CFragmentDirectory::TPlace{CFragmentDirectory::kMaxRow, 255}, "281474976710655/255"},
      {CFragmentDirectory::TPlace{0, 0}, "0/0"},
      {CFragmentDirectory::TPlace{CFragmentDirectory::kMaxRow + 1, 0}, "?"},
      {CFragmentDirectory::TPlace{5, 256}, "?"},
      {CFragmentDirectory::TPlace{-1, 0}, "?"},
      {CFragmentDirectory::TPlace{5, -1}, "?"},
  };
  for (const auto& c : cases) {
    auto directory = CRevisionRowDirectory::Create(temp.Path().string(), 1);
    ASSERT_NE(directory, nullptr);
    ASSERT_TRUE(directory->Add(1, 1, 1, 0, hash, c.place));
    EXPECT_FALSE(directory->Add(1, 1, 2, 0, hash, c.place));
    ASSERT_TRUE(directory->Seal());
    const auto rows = directory->Find(1, 1, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Text(rows[0]), std::string("0:7:") + c.kept);
  }
  auto unfilled = CRevisionRowDirectory::Create(temp.Path().string(), 2);
  ASSERT_NE(unfilled, nullptr);
  ASSERT_TRUE(unfilled->Add(1, 1, 1, 0, hash, std::nullopt));
  EXPECT_FALSE(unfilled->Seal());
  EXPECT_EQ(CRevisionRowDirectory::Create(temp.Path().string(), 0), nullptr);
  const auto plainFile = temp.Path() / "file";
  std::ofstream(plainFile) << "x";
  EXPECT_EQ(CRevisionRowDirectory::Create(plainFile.string(), 1), nullptr);
}

}  // namespace
}  // namespace KORVAN::VDB
