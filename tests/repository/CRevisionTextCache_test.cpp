#include "repository/CRevisionTextCache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KORVAN::VSM {
namespace {

using Key = CRevisionTextCache::Key;

std::vector<std::uint8_t> Text(std::size_t length, std::uint8_t fill) {
  return std::vector<std::uint8_t>(length, fill);
}

void Put(CRevisionTextCache& cache, const Key& key, const std::vector<std::uint8_t>& text) {
  cache.Put(key, text.data(), text.size());
}

// What Take gives, or "none".
std::string Taken(CRevisionTextCache& cache, const Key& key) {
  Platform::CHeapBuffer text;
  if (!cache.Take(key, text)) return "none";
  return std::to_string(text.GetLength()) + "x" +
         (text.GetLength() > 0 ? std::to_string(text.GetData()[0]) : std::string("-"));
}

TEST(CRevisionTextCacheTest, KeepsWithinItsRoomAndHandsEachTextOutOnce) {
  CRevisionTextCache cache(800);  // texts of up to 100 bytes are kept
  Put(cache, {1, 1, 1}, Text(100, 1));
  Put(cache, {1, 1, 2}, Text(101, 2));  // beyond an eighth of the room: not kept
  Put(cache, {1, 1, 3}, Text(0, 0));    // an empty text is a text
  EXPECT_EQ(cache.GetCount(), 2u);
  EXPECT_EQ(cache.GetBytes(), 100u);
  EXPECT_EQ(Taken(cache, {1, 1, 2}), "none");
  EXPECT_EQ(Taken(cache, {1, 1, 3}), "0x-");
  EXPECT_EQ(Taken(cache, {1, 1, 3}), "none");

  // Seven more of 100 bytes fill the room; the next one pushes out the oldest.
  for (std::uint32_t r = 10; r < 17; ++r)
    Put(cache, {2, 1, r}, Text(100, static_cast<std::uint8_t>(r)));
  EXPECT_EQ(cache.GetBytes(), 800u);
  Put(cache, {2, 1, 17}, Text(100, 17));
  EXPECT_EQ(cache.GetBytes(), 800u);
  EXPECT_EQ(Taken(cache, {1, 1, 1}), "none");
  EXPECT_EQ(Taken(cache, {2, 1, 10}), "100x10");
  // A key put again holds the newer text.
  Put(cache, {2, 1, 11}, Text(50, 99));
  EXPECT_EQ(Taken(cache, {2, 1, 11}), "50x99");
  EXPECT_EQ(cache.GetCount(), 6u);
  EXPECT_EQ(cache.GetBytes(), 600u);
}

}  // namespace
}  // namespace KORVAN::VSM
