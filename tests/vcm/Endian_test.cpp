#include "vcm/Endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace KORVAN::VCM {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The loads are usable in constant expressions (offset tables and golden bytes in headers).
constexpr std::array<std::uint8_t, 8> kWord = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
static_assert(Load16BE(kWord.data()) == 0x0102);
static_assert(Load32BE(kWord.data()) == 0x01020304);
static_assert(Load64BE(kWord.data()) == 0x0102030405060708);
static_assert([] {
  std::array<std::uint8_t, 8> bytes{};
  Store64BE(bytes.data(), 0x0102030405060708);
  return bytes == kWord;
}());

struct WidthCase {
  std::size_t size;
  std::uint64_t value;
  Bytes bytes;  // the value most significant byte first
};

// Values whose bytes are all different, and the extremes, so that a swapped or dropped byte shows.
const WidthCase kCases[] = {
    {1, 0x00, {0x00}},
    {1, 0xFF, {0xFF}},
    {2, 0x0102, {0x01, 0x02}},
    {2, 0xFFFE, {0xFF, 0xFE}},
    {4, 0x01020304, {0x01, 0x02, 0x03, 0x04}},
    {4, 0xFEDCBA98, {0xFE, 0xDC, 0xBA, 0x98}},
    {8, 0x0102030405060708, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    {8, 0xFFFFFFFF00000001, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}},
};

TEST(EndianTest, FixedWidthsStoreAndLoadTheMostSignificantByteFirst) {
  for (const WidthCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, value " << std::hex << c.value);
    // One guard byte on each side catches a store that writes outside its field.
    Bytes stored(c.size + 2, 0xAA);
    std::uint8_t* field = stored.data() + 1;
    switch (c.size) {
      case 1: field[0] = static_cast<std::uint8_t>(c.value); break;
      case 2: Store16BE(field, static_cast<std::uint16_t>(c.value)); break;
      case 4: Store32BE(field, static_cast<std::uint32_t>(c.value)); break;
      case 8: Store64BE(field, c.value); break;
    }
    Bytes expected = c.bytes;
    expected.insert(expected.begin(), 0xAA);
    expected.push_back(0xAA);
    EXPECT_EQ(stored, expected);

    const std::uint8_t* p = c.bytes.data();
    switch (c.size) {
      case 2: EXPECT_EQ(Load16BE(p), c.value); break;
      case 4: EXPECT_EQ(Load32BE(p), c.value); break;
      case 8: EXPECT_EQ(Load64BE(p), c.value); break;
    }
  }
}

TEST(EndianTest, SizedFormsMatchTheFixedWidths) {
  for (const WidthCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, value " << std::hex << c.value);
    EXPECT_EQ(LoadBE(c.bytes.data(), c.size), c.value);
    Bytes stored(c.size + 1, 0xAA);
    StoreBE(stored.data(), c.value, c.size);
    Bytes expected = c.bytes;
    expected.push_back(0xAA);
    EXPECT_EQ(stored, expected);
  }
}

TEST(EndianTest, SizedStoreKeepsOnlyTheLowBytes) {
  Bytes stored(2, 0);
  StoreBE(stored.data(), 0x12345678, 2);
  EXPECT_EQ(stored, (Bytes{0x56, 0x78}));
}

}  // namespace
}  // namespace KORVAN::VCM
