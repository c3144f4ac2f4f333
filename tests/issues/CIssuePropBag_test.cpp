/*
 * Checks a property bag that gives numbered access to an issue record, and its choice of a table
 * index for a set of keys. Numbers from 0x10000 up reach the record's own members, small numbers
 * its field values. The bag works on the record passed in, so what SetInt writes is read from the
 * record itself.
 */
#include "issues/CIssuePropBag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace KORVAN::VDB {
namespace {

CArray<std::uint32_t> Keys(std::initializer_list<std::uint32_t> keys) {
  CArray<std::uint32_t> array;
  for (std::uint32_t key : keys) array.Add(key);
  return array;
}

std::vector<std::uint32_t> Values(const CArray<std::uint32_t>& array) {
  return std::vector<std::uint32_t>(array.begin(), array.end());
}

TEST(IssuePropBagTest, ReadsTheRecordsValues) {
  TIssueRecord record;
  record.ID = 11;
  record.Type = 2;
  record.State = 3;
  // Read as a signed 32-bit number this is -2, which GetInt has to return.
  record.User = 0xFFFFFFFE;
  record.FieldValues.SetString(5, "12");
  record.FieldValues.SetString(6, "0");
  record.FieldValues.SetString(7, "");
  CIssuePropBag bag(record);

  EXPECT_EQ(bag.GetInt(0x10000), 11);
  EXPECT_EQ(bag.GetInt(0x20000), 2);
  EXPECT_EQ(bag.GetInt(0x30000), 3);
  EXPECT_EQ(bag.GetInt(0x40000), -2);
  EXPECT_EQ(bag.GetInt(0x50000), 0);
  EXPECT_EQ(bag.GetInt(5), 0);  // "12" and its terminator are 3 bytes, no integer
  EXPECT_EQ(bag.GetString(5), "12");
  EXPECT_EQ(bag.GetString(9), "");
  EXPECT_EQ(bag.GetString(0x10000), "");

  EXPECT_TRUE(bag.GetBool(5));
  EXPECT_FALSE(bag.GetBool(6));        // "0"
  EXPECT_TRUE(bag.GetBool(7));         // present, not "0"
  EXPECT_FALSE(bag.GetBool(9));        // absent
  EXPECT_FALSE(bag.GetBool(0x20000));  // only issue fields are truth values
}

TEST(IssuePropBagTest, SetIntWritesFieldsAndFourByteItems) {
  TIssueRecord record;
  record.FieldValues.SetString(5, "text");
  CIssuePropBag bag(record);
  bag.SetInt(0x10000, 1);
  bag.SetInt(0x20000, 2);
  bag.SetInt(0x30000, 3);
  bag.SetInt(0x40000, 4);
  // Replaces the text stored before. The four bytes are kept with the highest first, so 0x01020304
  // is found as 1, 2, 3, 4.
  bag.SetInt(5, 0x01020304);
  bag.SetInt(6, 7);
  bag.SetInt(0x50000, 9);  // ignored
  EXPECT_EQ(record.ID, 1u);
  EXPECT_EQ(record.Type, 2u);
  EXPECT_EQ(record.State, 3u);
  EXPECT_EQ(record.User, 4u);
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  ASSERT_TRUE(record.FieldValues.FindProperty(5, value, length));
  EXPECT_EQ(std::vector<std::uint8_t>(value, value + length),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(bag.GetInt(5), 0x01020304);
  EXPECT_EQ(bag.GetInt(6), 7);
}

TEST(IssuePropBagTest, ChooseIndexTakesTheFirstRuleThatApplies) {
  // The order of precedence is type with user, type with state, type alone, then ID alone. With
  // all of type, state and user present, index 3 wins and the state is left out of the ordered
  // keys; with ID and type, index 2 wins.
  const struct {
    std::initializer_list<std::uint32_t> Keys;
    bool Chosen;
    std::uint32_t Index;
    std::vector<std::uint32_t> Ordered;
  } kCases[] = {
      {{0x40000, 0x20000}, true, 3, {0x20000, 0x40000}},
      {{0x30000, 0x10000, 0x20000}, true, 4, {0x20000, 0x30000}},
      {{0x30000, 0x40000, 0x20000}, true, 3, {0x20000, 0x40000}},
      {{0x10000, 0x20000}, true, 2, {0x20000}},
      {{0x10000}, true, 0, {0x10000}},
      {{0x40000}, false, 99, {77}},
      {{0x30000}, false, 99, {77}},
      {{}, false, 99, {77}},
  };
  TIssueRecord record;
  CIssuePropBag bag(record);
  for (const auto& c : kCases) {
    // 99 and 77 are markers: when no index is chosen, both outputs must come back untouched.
    std::uint32_t index = 99;
    CArray<std::uint32_t> ordered = Keys({77});
    EXPECT_EQ(bag.ChooseIndex(Keys(c.Keys), index, ordered), c.Chosen);
    EXPECT_EQ(index, c.Index);
    EXPECT_EQ(Values(ordered), c.Ordered);
  }
}

}  // namespace
}  // namespace KORVAN::VDB
