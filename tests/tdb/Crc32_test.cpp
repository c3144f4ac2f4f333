#include "tdb/Crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace KORVAN::TDB {
namespace {

TEST(Crc32Test, CheckValueOfTheZlibCrc) {
  const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32(digits, sizeof digits), 0xCBF43926u);
  EXPECT_EQ(Crc32(digits, 0), 0u);
}

// Every checksum already stored must still match: the values are zlib's at every length the
// files use and around them, at any alignment.
TEST(Crc32Test, SameValuesAsZlib) {
  std::mt19937 random(38);
  std::vector<std::uint8_t> bytes(4096 + 64);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  for (const std::size_t length :
       {1u, 3u, 15u, 16u, 17u, 63u, 64u, 65u, 508u, 512u, 2851u, 4092u, 4096u}) {
    for (const std::size_t offset : {0u, 1u, 4u, 7u}) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " at " << offset);
      const std::uint8_t* from = bytes.data() + offset;
      EXPECT_EQ(Crc32(from, length),
                static_cast<std::uint32_t>(crc32(0, from, static_cast<uInt>(length))));
    }
  }
}

}  // namespace
}  // namespace KORVAN::TDB
