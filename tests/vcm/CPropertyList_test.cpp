/*
 * Checks CPropertyList, a byte block holding items back to back, each a big-endian 16-bit id, a
 * big-endian 16-bit value length and then the value. Expectations are mostly spelled as exact
 * bytes, so a change to the stored layout or to the item order shows up at once. Small helpers
 * turn byte vectors into lists and lists back into byte vectors, either through the item calls or
 * by filling the raw block, which is how malformed lists are made. The tests cover building,
 * replacing and removing items, typed reads, copying and block reuse, walks over damaged lists,
 * and the fixed-id accessors.
 */
#include "vcm/CPropertyList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vcm/DateTime.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VCM {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives an empty vector both for a list without a block and for one that has a block but length 0.
// Tests that care about the difference look at GetData or GetCapacity directly.
Bytes Content(const CPropertyList& list) {
  const std::uint8_t* data = list.GetData();
  return data ? Bytes(data, data + list.GetLength()) : Bytes();
}

// A list holding raw bytes, as the record and message readers fill it.
CPropertyList FromBytes(const Bytes& bytes) {
  // Resize sets the length and hands back the block, so the bytes go in without any check of their
  // headers and may be malformed. The copy is skipped for no bytes because a new list returns null
  // from Resize(0), and memcpy needs valid pointers even for size 0.
  CPropertyList list;
  std::uint8_t* data = list.Resize(static_cast<std::int32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return list;
}

// The size is passed on as 32 bits, and an empty value reaches AddProperty too, which then stores
// nothing. A test that needs an empty item uses AppendItem or raw bytes instead.
void Add(CPropertyList& list, std::uint16_t id, const Bytes& value) {
  list.AddProperty(id, value.data(), static_cast<std::uint32_t>(value.size()));
}

// Two 0xEE bytes stand for "not found", so an absent item differs from an item with an empty
// value, which gives {}. Test data must therefore not store EE EE as a value.
Bytes Value(const CPropertyList& list, std::uint16_t id) {
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  if (!list.FindProperty(id, value, length)) return {0xEE, 0xEE};
  return Bytes(value, value + length);
}

TEST(CPropertyListTest, GoldenBytesOfAWholeList) {
  CPropertyList list;
  Add(list, 1, {0xAB, 0xCD});
  list.SetUInt32(0x0203, 0x01020304);
  list.SetString(0x0102, "h\xC3\xA9");
  list.SetPathProperty("a/b");
  const Bytes expected = {
      0x00, 0x01, 0x00, 0x02, 0xAB, 0xCD,              // id 1, 2 bytes
      0x02, 0x03, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04,  // id 0x0203, 32-bit
      0x01, 0x02, 0x00, 0x04, 0x68, 0xC3, 0xA9, 0x00,  // id 0x0102, text
      0x00, 0x06, 0x00, 0x04, 0x61, 0x2F, 0x62, 0x00,  // path, id 6
  };
  EXPECT_EQ(Content(list), expected);
  // The four items take 6 + 8 + 8 + 8 = 30 bytes, which fit a block of 32.
  EXPECT_EQ(list.GetCapacity(), 32);

  std::uint32_t number = 0;
  EXPECT_TRUE(list.GetUInt32(0x0203, number));
  EXPECT_EQ(number, 0x01020304u);
  std::string text;
  EXPECT_TRUE(list.GetString(0x0102, text));
  EXPECT_EQ(text, "h\xC3\xA9");
  EXPECT_TRUE(list.GetString(kPathPropertyId, text));
  EXPECT_EQ(text, "a/b");
}

TEST(CPropertyListTest, SetStringStoresTheTextAndAZero) {
  CPropertyList list;
  list.SetString(9, "abc");
  EXPECT_EQ(Value(list, 9), (Bytes{0x61, 0x62, 0x63, 0x00}));
  // 4 header bytes, 3 characters and the closing zero, which counts in the stored length.
  EXPECT_EQ(list.GetLength(), 8);
}

TEST(CPropertyListTest, ValuesAreReadOnlyAtTheirStoredLength) {
  CPropertyList list;
  Add(list, 1, {0x12, 0x34});
  Add(list, 2, {0x01, 0x02, 0x03, 0x04});
  Add(list, 3, {0x7F});
  struct Case {
    const char* name;
    std::uint16_t id;
    // Selects the getter: GetUInt16 when true, GetUInt32 when false. A number is found only if the
    // item's length equals the getter's width; a 4-byte item is not cut down to 16 bits and a
    // 2-byte item is not widened.
    bool asUInt16;
    bool found;
    std::uint32_t value;
  } const cases[] = {
      {"16 of 2 bytes", 1, true, true, 0x1234}, {"32 of 2 bytes", 1, false, false, 0},
      {"16 of 4 bytes", 2, true, false, 0},     {"32 of 4 bytes", 2, false, true, 0x01020304},
      {"16 of 1 byte", 3, true, false, 0},      {"absent", 4, false, false, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t got = 0xDEAD;
    bool found;
    if (c.asUInt16) {
      std::uint16_t v = 0xDEAD;
      found = list.GetUInt16(c.id, v);
      got = v;
    } else {
      found = list.GetUInt32(c.id, got);
    }
    EXPECT_EQ(found, c.found) << c.name;
    // The output is compared only after a successful read; nothing is required of it when the
    // getter returns false.
    if (c.found) {
      EXPECT_EQ(got, c.value) << c.name;
    }
  }
  std::uint8_t one = 0;
  EXPECT_TRUE(list.GetProperty(3, &one, 1));
  EXPECT_EQ(one, 0x7F);
  std::uint8_t two[2] = {};
  // The requested size must equal the stored one, so a 1-byte item does not partly fill a 2-byte
  // buffer.
  EXPECT_FALSE(list.GetProperty(3, two, 2));
}

TEST(CPropertyListTest, GetStringReadsUpToTheZeroAndEmptiesTheTextWhenAbsent) {
  CPropertyList list;
  // The value holds four bytes, but the text ends at the inner zero, so 'c' is not returned. Item
  // 2 has no zero, and there the stored length ends the text.
  Add(list, 1, {'a', 'b', 0, 'c'});
  Add(list, 2, {'x', 'y'});
  std::string text = "old";
  EXPECT_TRUE(list.GetString(1, text));
  EXPECT_EQ(text, "ab");
  EXPECT_TRUE(list.GetString(2, text));
  EXPECT_EQ(text, "xy");
  EXPECT_FALSE(list.GetString(3, text));
  EXPECT_EQ(text, "");
}

TEST(CPropertyListTest, AddOfAnEmptyValueStoresNothing) {
  CPropertyList list;
  Add(list, 1, {0x01});
  const Bytes before = Content(list);
  // The result is the 4 header bytes plus the value size, not the list's length: 4 here and 4 + 3
  // = 7 below. A result of 4 therefore does not mean that an item was stored.
  EXPECT_EQ(list.AddProperty(2, nullptr, 0), 4);
  EXPECT_EQ(Content(list), before);
  EXPECT_EQ(list.AddProperty(3, "xyz", 3), 7);
}

// Item 1 starts with 2 bytes at the front of a 16-byte list. With 4 bytes it is taken out, items 2
// and 3 close the gap, and it is written again at the end: 5 + 5 + 8 = 18 bytes. With 1 byte it
// keeps its place and the later items move down by one. An empty value leaves a bare header with
// length 0, whereas AddProperty would store nothing.
TEST(CPropertyListTest, ReplaceMovesAGrownItemToTheEndAndShrinksInPlace) {
  struct Case {
    const char* name;
    Bytes value;
    bool found;
    Bytes content;
  } const cases[] = {
      {"longer moves to the end",
       {1, 2, 3, 4},
       true,
       {0, 2, 0, 1, 0xCC, 0, 3, 0, 1, 0xDD, 0, 1, 0, 4, 1, 2, 3, 4}},
      {"shorter stays and shrinks", {9}, true, {0, 1, 0, 1, 9, 0, 2, 0, 1, 0xCC, 0, 3, 0, 1, 0xDD}},
      {"equal is written in place",
       {7, 8},
       true,
       {0, 1, 0, 2, 7, 8, 0, 2, 0, 1, 0xCC, 0, 3, 0, 1, 0xDD}},
      {"empty keeps an empty item", {}, true, {0, 1, 0, 0, 0, 2, 0, 1, 0xCC, 0, 3, 0, 1, 0xDD}},
  };
  for (const auto& c : cases) {
    CPropertyList list;
    Add(list, 1, {0xAA, 0xBB});
    Add(list, 2, {0xCC});
    Add(list, 3, {0xDD});
    EXPECT_EQ(list.ReplaceProperty(1, c.value.data(), static_cast<std::uint32_t>(c.value.size())),
              c.found)
        << c.name;
    EXPECT_EQ(Content(list), c.content) << c.name;
    EXPECT_EQ(list.GetLength(), static_cast<std::int32_t>(c.content.size())) << c.name;
  }
  CPropertyList list;
  Add(list, 1, {0xAA});
  // Replacing an absent id reports false and does not add the item.
  EXPECT_FALSE(list.ReplaceProperty(2, "x", 1));
  EXPECT_EQ(Content(list), (Bytes{0, 1, 0, 1, 0xAA}));
}

TEST(CPropertyListTest, SettersReplaceAnExistingItem) {
  CPropertyList list;
  list.SetString(1, "abc");
  list.SetUInt32(2, 5);
  list.SetString(1, "a");  // shorter: stays first
  EXPECT_EQ(Content(list), (Bytes{0, 1, 0, 2, 'a', 0, 0, 2, 0, 4, 0, 0, 0, 5}));
  list.SetString(1, "abcdef");  // longer: moves behind item 2
  EXPECT_EQ(Content(list),
            (Bytes{0, 2, 0, 4, 0, 0, 0, 5, 0, 1, 0, 7, 'a', 'b', 'c', 'd', 'e', 'f', 0}));
  // The width is the same as before, so the four bytes are overwritten where they are.
  list.SetUInt32(2, 0xA0B0C0D0);
  std::uint32_t v = 0;
  EXPECT_TRUE(list.GetUInt32(2, v));
  EXPECT_EQ(v, 0xA0B0C0D0u);
}

// The source bytes lie in the block being rearranged. Item 1 grows from 2 to 4 bytes, so it is
// dropped and item 2 slides from offset 6 to offset 0 while its value is still needed. The
// replacement must not read the source after moving it. The pointer from FindProperty no longer
// marks the value once the call returns.
TEST(CPropertyListTest, ReplaceWithBytesTakenFromTheListItself) {
  CPropertyList list;
  Add(list, 1, {'a', 'b'});
  Add(list, 2, {'w', 'x', 'y', 'z'});
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  ASSERT_TRUE(list.FindProperty(2, value, length));
  EXPECT_TRUE(list.ReplaceProperty(1, value, length));
  EXPECT_EQ(Content(list), (Bytes{0, 2, 0, 4, 'w', 'x', 'y', 'z', 0, 1, 0, 4, 'w', 'x', 'y', 'z'}));
}

TEST(CPropertyListTest, ValuesTooLongForTheLengthWordAreRefused) {
  CPropertyList list;
  const std::string big(0x10000, 'x');
  EXPECT_THROW(list.AddProperty(1, big.data(), 0x10000), EBufferSizeError);
  // The closing zero counts: 0xFFFF characters need 0x10000 bytes, one more than the length word
  // can hold. The 0xFFFE characters below give exactly 0xFFFF and are accepted.
  EXPECT_THROW(list.SetString(1, std::string_view(big.data(), 0xFFFF)), EBufferSizeError);
  EXPECT_EQ(list.GetLength(), 0);
  list.SetString(1, std::string_view(big.data(), 0xFFFE));
  EXPECT_EQ(list.GetLength(), 4 + 0xFFFF);
  list.SetString(2, "y");
  // The size has to be checked before the old item is touched, since "y" must still be readable
  // after the throw.
  EXPECT_THROW(list.ReplaceProperty(2, big.data(), 0x10000), EBufferSizeError);
  std::string text;
  EXPECT_TRUE(list.GetString(2, text));
  EXPECT_EQ(text, "y");
}

// Lists are compared as stored, so the same items in another order count as different. Two lists
// without items are equal, whether or not either ever held one.
TEST(CPropertyListTest, Differs) {
  CPropertyList ab;
  Add(ab, 1, {1});
  Add(ab, 2, {2});
  CPropertyList ba;
  Add(ba, 2, {2});
  Add(ba, 1, {1});
  CPropertyList same(ab);
  CPropertyList none;
  CPropertyList emptied(ab);
  emptied.Resize(0);
  struct Case {
    const char* name;
    // References keep each list in the state built above; a copy of an emptied list would start
    // without a block.
    const CPropertyList& a;
    const CPropertyList& b;
    bool differs;
  } const cases[] = {
      {"other order", ab, ba, true},
      {"same items", ab, same, false},
      {"none vs items", none, ab, true},
      {"none vs emptied", none, emptied, false},
      {"emptied vs none", emptied, none, false},
      {"items vs none", ab, none, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Differs(c.b), c.differs) << c.name;
}

TEST(CPropertyListTest, CopyAndAssignment) {
  CPropertyList full;
  // One item of 4 + 20 = 24 bytes, which gets a block of 32.
  Add(full, 1, Bytes(20, 0x11));
  ASSERT_EQ(full.GetCapacity(), 32);

  const CPropertyList copy(full);
  EXPECT_EQ(copy.GetCapacity(), 32);
  EXPECT_EQ(Content(copy), Content(full));
  EXPECT_NE(copy.GetData(), full.GetData());

  CPropertyList emptied(full);
  emptied.Resize(0);
  // Copying a list of length 0 allocates nothing, whatever the source held before.
  const CPropertyList fromEmpty(emptied);
  EXPECT_EQ(fromEmpty.GetData(), nullptr);
  EXPECT_EQ(fromEmpty.GetCapacity(), 0);

  CPropertyList target;
  Add(target, 5, {5});
  const std::uint8_t* storage = target.GetData();
  target = emptied;
  EXPECT_EQ(target.GetLength(), 0);
  // Assigning an empty list only sets the length to 0; the target keeps its own block for later
  // use.
  EXPECT_EQ(target.GetData(), storage);

  target = full;
  EXPECT_EQ(Content(target), Content(full));
  EXPECT_EQ(target.GetCapacity(), 32);

  // Assigning through a reference makes this a self-assignment. Releasing or clearing the target
  // before copying would destroy the source as well.
  CPropertyList& self = target;
  target = self;
  EXPECT_EQ(Content(target), Content(full));
}

TEST(CPropertyListTest, ResizeReusesOrReplacesTheBlock) {
  CPropertyList list;
  EXPECT_EQ(list.Resize(0), nullptr);
  std::uint8_t* first = list.Resize(10);
  EXPECT_EQ(list.GetCapacity(), 16);
  // 16 bytes exactly fill the block made for 10, so the same pointer comes back. The 40 bytes
  // below need a larger block, after which `first` must not be used.
  EXPECT_EQ(list.Resize(16), first);
  list.Resize(40);
  EXPECT_EQ(list.GetCapacity(), 64);
  EXPECT_EQ(list.GetLength(), 40);
}

TEST(CPropertyListTest, ContainsText) {
  CPropertyList list;
  list.SetString(1, "Bug in caf\xC3\xA9");
  // Each value is searched only up to its first zero, so "hid" behind the zero is not found.
  Add(list, 2, {'x', 0, 'h', 'i', 'd'});
  list.SetUInt32(3, 0x41424344);  // "ABCD" without a zero
  struct Case {
    const char* text;
    bool caseSensitive;
    bool found;
  } const cases[] = {
      {"bug", false, true},         {"bug", true, false},         {"Bug", true, true},
      {"CAF\xC3\x89", false, true}, {"CAF\xC3\x89", true, false}, {"hid", false, false},
      {"bcd", false, true},         {"nothing", false, false},    {"", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list.ContainsText(c.text, c.caseSensitive), c.found) << c.text;
  // An empty text is found in a list with items, as in the table, but not in a list without any.
  EXPECT_FALSE(CPropertyList().ContainsText("", false));
}

// Lists read from records or messages may lie about an item's length; a walk never passes the
// list's length. The bytes behind the length are left in the block as bait.
TEST(CPropertyListTest, WalksStopAtAnItemReachingPastTheEnd) {
  // Item 1 fills offsets 0 to 4 in each block, so the damaged item starts at 5. With length 11,
  // its value starts at 9 and claims 4 bytes where 2 are left. With length 8, only 3 of its 4
  // header bytes are inside. With length 13, it claims 65535 bytes where 4 are left.
  struct Case {
    const char* name;
    Bytes block;
    std::int32_t length;
  } const cases[] = {
      {"last value lies", {0, 1, 0, 1, 'A', 0, 2, 0, 4, 'B', 'C', 'D', 'E'}, 11},
      {"last header cut", {0, 1, 0, 1, 'A', 0, 2, 0, 1, 'B', 'C', 'D', 'E'}, 8},
      {"value length 65535", {0, 1, 0, 1, 'A', 0, 2, 0xFF, 0xFF, 'B', 'C', 'D', 'E'}, 13},
  };
  for (const auto& c : cases) {
    CPropertyList list = FromBytes(c.block);
    list.Resize(c.length);  // same block, shorter length
    EXPECT_EQ(Value(list, 1), Bytes{'A'}) << c.name;
    const std::uint8_t* value = nullptr;
    std::uint16_t length = 0;
    EXPECT_FALSE(list.FindProperty(2, value, length)) << c.name;
    std::string text = "x";
    EXPECT_FALSE(list.GetString(2, text)) << c.name;
    // In the first and third case 'B' lies within the list's length, yet it is not searched
    // because its item is rejected as a whole.
    EXPECT_FALSE(list.ContainsText("B", true)) << c.name;
    EXPECT_TRUE(list.ContainsText("A", true)) << c.name;
    EXPECT_FALSE(list.ReplaceProperty(2, "Z", 1)) << c.name;
    EXPECT_FALSE(list.RemoveProperty(2)) << c.name;
    EXPECT_EQ(list.GetLength(), c.length) << c.name;
    std::int32_t offset = 0;
    TPropertyItem item;
    EXPECT_TRUE(list.NextItem(offset, item)) << c.name;
    EXPECT_EQ(item.Id, 1) << c.name;
    EXPECT_FALSE(list.NextItem(offset, item)) << c.name;
    // A failed step leaves the offset at the start of the rejected item, so a caller can tell
    // where the walk ended.
    EXPECT_EQ(offset, 5) << c.name;
  }
}

TEST(CPropertyListTest, NextItemWalksEveryItemInStoredOrder) {
  // id 0x0102 with 2 bytes, id 7 with none, id 0xFFFF with 1 byte
  const Bytes bytes = {0x01, 0x02, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x07,
                       0x00, 0x00, 0xFF, 0xFF, 0x00, 0x01, 0xCC};
  const CPropertyList list = FromBytes(bytes);
  struct Seen {
    std::int32_t offset;
    std::uint16_t id;
    Bytes value;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  std::int32_t offset = 0;
  // NextItem moves the offset to the end of the item it returns: 0 + 4 + 2 = 6, then 6 + 4 = 10
  // for the empty item, then 10 + 4 + 1 = 15, the list's length.
  for (TPropertyItem item; list.NextItem(offset, item);) {
    seen.push_back({item.Offset, item.Id, Bytes(item.Value, item.Value + item.Length)});
    EXPECT_EQ(offset, item.End());
  }
  EXPECT_EQ(seen, (std::vector<Seen>{{0, 0x0102, {0xAA, 0xBB}}, {6, 7, {}}, {10, 0xFFFF, {0xCC}}}));
  EXPECT_EQ(offset, 15);

  // An empty list and a list that never held items have no items.
  offset = 0;
  TPropertyItem item;
  EXPECT_FALSE(CPropertyList().NextItem(offset, item));
  EXPECT_FALSE(FromBytes({}).NextItem(offset, item));
}

TEST(CPropertyListTest, AppendItemKeepsAnEmptyValue) {
  CPropertyList list;
  list.AppendItem(0x0105, nullptr, 0);
  list.AppendItem(2, "ab", 2);
  EXPECT_EQ(Content(list), (Bytes{0x01, 0x05, 0, 0, 0, 2, 0, 2, 'a', 'b'}));
  EXPECT_EQ(Value(list, 0x0105), Bytes{});
  EXPECT_THROW(list.AppendItem(3, std::string(0x10000, 'x').data(), 0x10000), EBufferSizeError);
  // The refused item leaves the earlier 4 + 6 bytes as they were.
  EXPECT_EQ(list.GetLength(), 10);
}

TEST(CPropertyListTest, RemovePropertyDropsEveryItemOfTheIdAndKeepsTheRest) {
  struct Case {
    const char* what;
    Bytes before;
    Bytes after;
    bool removed;
  };
  // Removal closes the gap and keeps the order of the other items. In the lying case, item 1
  // claims 9 bytes where 6 follow, so the bytes that look like id 5 are never reached as an item.
  // In the truncated case, the item is removed and the 2 bytes behind it, too short for a header,
  // are carried over unchanged.
  const Case cases[] = {
      {"only item", {0, 5, 0, 1, 9}, {}, true},
      {"middle item",
       {0, 1, 0, 1, 1, 0, 5, 0, 2, 8, 9, 0, 2, 0, 0},
       {0, 1, 0, 1, 1, 0, 2, 0, 0},
       true},
      {"two items of the id", {0, 5, 0, 1, 1, 0, 1, 0, 1, 2, 0, 5, 0, 1, 3}, {0, 1, 0, 1, 2}, true},
      {"absent", {0, 1, 0, 1, 1}, {0, 1, 0, 1, 1}, false},
      // A value that reaches past the end ends the walk; the bytes stay as they were.
      {"lying length before the id",
       {0, 1, 0, 9, 1, 0, 5, 0, 1, 1},
       {0, 1, 0, 9, 1, 0, 5, 0, 1, 1},
       false},
      {"truncated tail after the id", {0, 5, 0, 1, 1, 0, 2}, {0, 2}, true},
      {"empty", {}, {}, false},
  };
  for (const Case& c : cases) {
    CPropertyList list = FromBytes(c.before);
    EXPECT_EQ(list.RemoveProperty(5), c.removed) << c.what;
    EXPECT_EQ(Content(list), c.after) << c.what;
  }
}

TEST(CPropertyListTest, SetUInt16StoresTwoBigEndianBytesAndReplacesInPlace) {
  CPropertyList list;
  list.SetUInt16(7, 0x1234);
  list.SetUInt32(8, 1);
  // The second value has the same width, so item 7 stays in front of item 8.
  list.SetUInt16(7, 0xABCD);
  EXPECT_EQ(Content(list), (Bytes{0, 7, 0, 2, 0xAB, 0xCD, 0, 8, 0, 4, 0, 0, 0, 1}));
  std::uint16_t value = 0;
  EXPECT_TRUE(list.GetUInt16(7, value));
  EXPECT_EQ(value, 0xABCD);
}

// The fixed-id readers read one id each at one width; an item of that id with another width,
// or an item of a neighbouring id, reads as 0.
TEST(CPropertyListTest, FixedIdReadersTakeOnlyTheirIdAtTheirWidth) {
  using Reader = std::uint32_t (*)(const CPropertyList&);
  struct Case {
    const char* name;
    std::uint16_t id;
    bool is16;
    // Lambdas without captures convert to this plain function pointer, and the 16-bit reader
    // widens its result so that it fits the same table.
    Reader read;
  } const cases[] = {
      {"Prop0", 0, false, [](const CPropertyList& l) { return l.GetUInt32Prop0(); }},
      {"Prop1", 1, true,
       [](const CPropertyList& l) -> std::uint32_t { return l.GetUInt16Prop1(); }},
      {"Prop2", 2, false, [](const CPropertyList& l) { return l.GetUInt32Prop2(); }},
      {"Prop5", 5, false, [](const CPropertyList& l) { return l.GetUInt32Prop5(); }},
      {"Prop12", 12, false, [](const CPropertyList& l) { return l.GetUInt32Prop12(); }},
      {"Prop16", 16, false, [](const CPropertyList& l) { return l.GetUInt32Prop16(); }},
      {"Prop17", 17, false, [](const CPropertyList& l) { return l.GetUInt32Prop17(); }},
  };
  for (const auto& c : cases) {
    const std::uint32_t stored = c.is16 ? 0xBEEF : 0xCAFE0001;
    CPropertyList right;
    if (c.is16)
      right.SetUInt16(c.id, static_cast<std::uint16_t>(stored));
    else
      right.SetUInt32(c.id, stored);
    EXPECT_EQ(c.read(right), stored) << c.name;

    // The id is right but the width is not. For Prop1 the item holds 00 00 BE EF, and the reader
    // must give 0 rather than pick out the low half.
    CPropertyList wrongWidth;
    if (c.is16)
      wrongWidth.SetUInt32(c.id, stored);
    else
      wrongWidth.SetUInt16(c.id, 0xBEEF);
    EXPECT_EQ(c.read(wrongWidth), 0u) << c.name;

    CPropertyList otherIds;
    otherIds.SetUInt32(static_cast<std::uint16_t>(c.id + 1), stored);
    otherIds.SetUInt16(static_cast<std::uint16_t>(c.id + 1000), 0xBEEF);
    EXPECT_EQ(c.read(otherIds), 0u) << c.name;
    // A missing item also reads as 0, so these readers cannot tell it from a stored 0.
    EXPECT_EQ(c.read(CPropertyList()), 0u) << c.name;
  }
}

TEST(CPropertyListTest, NotificationKindAndTimeAsTheApplicationReadsThem) {
  CPropertyList list;
  list.SetUInt16Prop0(3);
  // The milliseconds are dropped, not rounded up: 1614834367 is 0x60406ABF, the last four bytes
  // expected below.
  list.SetTimeProp6(MakeDateTimeUTC(2021, 3, 4, 5, 6, 7, 890));  // 1614834367.890
  EXPECT_EQ(Content(list), (Bytes{0, 0, 0, 2, 0, 3, 0, 6, 0, 4, 0x60, 0x40, 0x6A, 0xBF}));
  EXPECT_EQ(list.GetUInt32Prop0(), 0u);  // a 16-bit item is no 32-bit value

  list.SetUInt16Prop0(0x0102);
  list.SetTimeProp6(MakeDateTime(1));
  EXPECT_EQ(Content(list), (Bytes{0, 0, 0, 2, 1, 2, 0, 6, 0, 4, 0, 0, 0, 1}));
}

TEST(CPropertyListTest, SetTimeProp6StoresZeroForTimesTheSecondsCannotHold) {
  struct Case {
    const char* name;
    wxDateTime time;
    std::uint32_t seconds;
  } const cases[] = {
      {"invalid date", wxDateTime(), 0},
      {"epoch", MakeDateTime(0), 0},
      {"before 1970", MakeDateTimeUTC(1969, 12, 31, 23, 59, 59, 500), 0},
      {"last second", MakeDateTime(0xFFFFFFFFLL), 0xFFFFFFFFu},
      {"past 32 bits", MakeDateTime(0x100000000LL), 0},
  };
  for (const auto& c : cases) {
    CPropertyList list;
    // An existing value shows that an unusable time is written as 0 over the old one, instead of
    // leaving it in place or removing the item.
    list.SetUInt32(6, 0x11111111);
    list.SetTimeProp6(c.time);
    std::uint32_t seconds = 0xDEAD;
    EXPECT_TRUE(list.GetUInt32(6, seconds)) << c.name;
    EXPECT_EQ(seconds, c.seconds) << c.name;
    // One item of 4 header bytes and 4 value bytes.
    EXPECT_EQ(list.GetLength(), 8) << c.name;  // replaced, not added
  }
}

}  // namespace
}  // namespace KORVAN::VCM
