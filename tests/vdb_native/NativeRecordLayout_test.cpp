/*
 * Pins the stored bytes of native records and index keys. The data half packs one sample record,
 * compares the result with a hand-written byte sequence and unpacks that sequence again, so
 * SampleRecord, SampleData and kContractFields have to change together. The key half runs BuildKey
 * over a second record type, in which member numbers, field list rows and index field numbers are
 * the same positions. It fixes which values yield a key, which bytes each type adds and where a
 * key is cut, and ends with KeyFieldsMatch, which compares the fields themselves where the key
 * bytes cannot tell two records apart.
 */
#include "vdb_native/NativeRecordLayout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/ContractTable.h"
#include "vcm/DateTime.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VDB {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Test::TContractRecord;

Bytes BytesOf(const VCM::CRecordBuffer& buffer) {
  return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

// The contract table's field list: one field of every stored type, in this order.
constexpr TFieldEntry kContractFields[] = {
    {"ID", FieldType::UInt32, 0},           {"GroupID", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},        {"Flag", FieldType::Bool, 0},
    {"Small", FieldType::UInt8, 0},         {"Medium", FieldType::UInt16, 0},
    {"Text2", FieldType::String2, 0},       {"Text4", FieldType::String4, 0},
    {"Numbers", FieldType::UInt32Array, 0}, {"Data", FieldType::Binary, 0},
    {"Hash", FieldType::SHA1, 0},           {"Listing", FieldType::Directory, 0},
    {"Stamp", FieldType::Timestamp, 0},     {"Path", FieldType::FilePath, 0},
    {"Properties", FieldType::Properties, 0}, {"Owner", FieldType::Identity, 0},
    {"Integrations", FieldType::Integrations, 0}, {"Listing2", FieldType::Directory2, 0},
    {nullptr, FieldType::Bool, 0},
};

// Multi-byte numbers have differing bytes so that a swapped byte order shows: 0x01020304 must come
// out as 01 02 03 04. Listing, Path, Properties and Listing2 are left at their defaults, so the
// golden bytes hold the empty form of those types.
TContractRecord SampleRecord() {
  TContractRecord record;
  record.Id = 0x01020304;
  record.Group = 5;
  record.Name = "ab";
  record.Flag = true;
  record.Small = 7;
  record.Medium = 0x0102;
  record.Text2 = "x";
  record.Text4 = "yz";
  record.Numbers.Add(1);
  record.Numbers.Add(2);
  const std::uint8_t data[] = {0xAA, 0xBB};
  record.Data.SetData(data, 2);
  for (std::uint8_t i = 0; i < 20; ++i) record.Hash[i] = i;
  // Packs as seven 2-byte numbers, 14 bytes in all; the year 2020 is 07 E4.
  record.Stamp = VCM::MakeDateTimeUTC(2020, 1, 2, 3, 4, 5, 6);
  std::uint8_t owner[20];
  for (std::uint8_t i = 0; i < 20; ++i) owner[i] = static_cast<std::uint8_t>(100 + i);
  record.Owner = VCM::TIdentity(owner);
  VCM::TIntegration integration;
  integration.Stream = 1;
  integration.File = 2;
  integration.BaseRevision = 3;
  integration.Revisions.Add(4);
  record.Integrations.Add(integration);
  return record;
}

// The data bytes of SampleRecord, field by field.
Bytes SampleData() {
  // Written out by hand rather than taken from PackRecord, so a change made alike to packing and
  // unpacking still fails. The whole sequence is 132 bytes: 42 here, 20 for the hash, 22 in rest,
  // 20 for the owner and 28 in tail.
  Bytes bytes = {
      0x01, 0x02, 0x03, 0x04,                          // ID
      0x00, 0x00, 0x00, 0x05,                          // GroupID
      0x02, 'a',  'b',                                 // Name: 1-byte length
      0x01,                                            // Flag
      0x07,                                            // Small
      0x01, 0x02,                                      // Medium
      0x00, 0x01, 'x',                                 // Text2: 2-byte length
      0x00, 0x00, 0x00, 0x02, 'y', 'z',                // Text4: 4-byte length
      0x00, 0x00, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2,  // Numbers: count, values
      0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB,              // Data: 4-byte length
  };
  for (std::uint8_t i = 0; i < 20; ++i) bytes.push_back(i);  // Hash
  const Bytes rest = {
      0x00, 0x00, 0x00, 0x00,  // Listing: no bytes
      0x07, 0xE4, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06,  // Stamp
      0x00, 0x00,  // Path: empty
      0x00, 0x00,  // Properties: empty
  };
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  // Owner is twenty raw bytes with no length in front, like the hash.
  for (std::uint8_t i = 0; i < 20; ++i) bytes.push_back(static_cast<std::uint8_t>(100 + i));
  const Bytes tail = {
      0, 0, 0, 1,                                     // one integration
      0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 4,  // stream, file, base, 1 rev
      0, 0, 0, 0,                                     // Listing2: no bytes
  };
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

TEST(NativeRecordLayout, PacksEveryFieldTypeAsTheGoldenBytes) {
  VCM::CRecordBuffer data;
  PackRecord(kContractFields, SampleRecord(), data);
  EXPECT_EQ(BytesOf(data), SampleData());
}

TEST(NativeRecordLayout, UnpacksTheGoldenBytesIntoEveryField) {
  const Bytes golden = SampleData();
  VCM::CRecordBuffer data;
  data.SetData(golden.data(), static_cast<std::uint32_t>(golden.size()));
  TContractRecord record;
  // The target starts with default values, so what the checks below find set was read from the
  // golden bytes.
  UnpackRecord(kContractFields, data, record);
  const TContractRecord expected = SampleRecord();
  EXPECT_EQ(record.Id, expected.Id);
  EXPECT_EQ(record.Group, 5u);
  EXPECT_EQ(record.Name, "ab");
  EXPECT_TRUE(record.Flag);
  EXPECT_EQ(record.Small, 7);
  EXPECT_EQ(record.Medium, 0x0102);
  EXPECT_EQ(record.Text2, "x");
  EXPECT_EQ(record.Text4, "yz");
  ASSERT_EQ(record.Numbers.GetCount(), 2);
  EXPECT_EQ(record.Numbers[1], 2u);
  ASSERT_EQ(record.Data.GetLength(), 2u);
  EXPECT_EQ(record.Data.GetData()[1], 0xBB);
  EXPECT_EQ(record.Hash, expected.Hash);
  EXPECT_TRUE(record.Stamp.IsEqualTo(expected.Stamp));
  EXPECT_EQ(record.Owner, expected.Owner);
  ASSERT_EQ(record.Integrations.GetCount(), 1);
  EXPECT_EQ(record.Integrations[0].BaseRevision, 3u);
  ASSERT_EQ(record.Integrations[0].Revisions.GetCount(), 1);
  EXPECT_EQ(record.Integrations[0].Revisions[0], 4u);
}

TEST(NativeRecordLayout, DataShorterThanTheFieldListIsCorruption) {
  const Bytes golden = SampleData();
  // Tries every proper prefix, from no bytes up to 131 of the 132. The last cuts fall inside the
  // 4-byte length of Listing2, so even a trailing empty field must have its length stored; its
  // absence is not read as empty.
  for (std::size_t cut = 0; cut < golden.size(); ++cut) {
    VCM::CRecordBuffer data;
    data.SetData(golden.data(), static_cast<std::uint32_t>(cut));
    TContractRecord record;
    EXPECT_THROW(UnpackRecord(kContractFields, data, record), VCM::EDataCorruption) << cut;
    // The fields read before the end stay changed; nothing is defaulted or rolled back.
    if (cut >= 4) {
      EXPECT_EQ(record.Id, 0x01020304u) << cut;
    }
  }
}

TEST(NativeRecordLayout, ShortTextOver255BytesCannotBePacked) {
  TContractRecord record;
  // Name has a 1-byte length, which ends at 255. A text of 256 has to raise an error, because its
  // length would otherwise wrap to 0.
  record.Name = std::string(256, 'n');
  VCM::CRecordBuffer data;
  EXPECT_THROW(PackRecord(kContractFields, record, data), VCM::EBufferSizeError);
}

// A record with one key field of each key type.
struct TKeyRecord : TRecord<TKeyRecord> {
  bool Flag = false;
  std::uint8_t Small = 0;
  std::uint16_t Medium = 0;
  std::uint32_t Number = 0;
  std::string Text;
  std::string Folded;
  VCM::CByteBuffer Data;
  // The braces zero the digest, so a default record has a defined hash of twenty zero bytes, which
  // the empty-value test compares.
  VCM::CSHA1Hash::Digest Hash{};
  wxDateTime Stamp;
  VCM::TIdentity Owner;
  std::string Text2;
  std::string Second;
  using TRecordBase::GetFieldAddress;
  // Case numbers are the row positions in kKeyFields. The void pointer drops the member's type, so
  // each member must have the type its row names; a mismatch would not be caught at compile time.
  void* GetFieldAddress(std::int32_t field) override {
    switch (field) {
      case 0: return &Flag;
      case 1: return &Small;
      case 2: return &Medium;
      case 3: return &Number;
      case 4: return &Text;
      case 5: return &Folded;
      case 6: return &Data;
      case 7: return &Hash;
      case 8: return &Stamp;
      case 9: return &Owner;
      case 10: return &Text2;
      case 11: return &Second;
      default: return nullptr;
    }
  }
};
// Option 0x1 leaves a record with an empty value out of a secondary index, and 0x2 folds case.
// Text and Folded share a type and differ in option alone. Second has no option, so its empty text
// still gives a key. Tests name these rows by number, so a new row belongs just before the closing
// null name.
constexpr TFieldEntry kKeyFields[] = {
    {"Flag", FieldType::Bool, 0x1},       {"Small", FieldType::UInt8, 0x1},
    {"Medium", FieldType::UInt16, 0x1},   {"Number", FieldType::UInt32, 0x1},
    {"Text", FieldType::String1, 0x1},    {"Folded", FieldType::String1, 0x2},
    {"Data", FieldType::Binary, 0x1},     {"Hash", FieldType::SHA1, 0x1},
    {"Stamp", FieldType::Timestamp, 0x1}, {"Owner", FieldType::Identity, 0x1},
    {"Text2", FieldType::String2, 0},     {"Second", FieldType::String1, 0},
    {nullptr, FieldType::Bool, 0},
};

// The leading 0 means no duplicates and the 1 is the field count. Whether the index counts as
// primary is not stored here; callers pass that to BuildKey as its third argument.
TIndexEntry OneFieldIndex(std::uint16_t field) {
  return TIndexEntry{0, 1, {field}, nullptr, nullptr, nullptr};
}

TKeyRecord SampleKeyRecord() {
  TKeyRecord record;
  record.Flag = true;
  record.Small = 0x11;
  record.Medium = 0x2233;
  record.Number = 0x44556677;
  record.Text = "Key";
  // The two bytes after "AbC" are one UTF-8 letter; folding turns C3 84 into C3 A4, so
  // lower-casing must reach beyond ASCII.
  record.Folded = "AbC\xC3\x84";  // "AbCÄ"
  // The zero in the middle shows that binary key data is taken by length and does not stop at a
  // zero byte.
  const std::uint8_t data[] = {0x01, 0x00, 0xFF};
  record.Data.SetData(data, 3);
  for (std::uint8_t i = 0; i < 20; ++i) record.Hash[i] = static_cast<std::uint8_t>(0x80 + i);
  record.Stamp = VCM::MakeDateTimeUTC(2001, 2, 3, 4, 5, 6, 7);
  std::uint8_t owner[20];
  for (std::uint8_t i = 0; i < 20; ++i) owner[i] = static_cast<std::uint8_t>(0xC0 + i);
  record.Owner = VCM::TIdentity(owner);
  record.Text2 = "not in keys";
  return record;
}

Bytes Sequence(std::uint8_t first, std::size_t n) {
  Bytes bytes;
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(first + i));
  return bytes;
}

TEST(NativeRecordLayout, BuildsTheKeyBytesOfEveryKeyType) {
  struct Case {
    std::uint16_t field;
    Bytes expected;
  };
  const Case cases[] = {
      {0, {0x01}},
      {1, {0x11}},
      {2, {0x22, 0x33}},
      {3, {0x44, 0x55, 0x66, 0x77}},
      {4, {'K', 'e', 'y'}},                     // no length, no terminator
      {5, {'a', 'b', 'c', 0xC3, 0xA4}},         // lower-cased under option 0x2
      {6, {0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0xFF}},
      {7, Sequence(0x80, 20)},
      {8, {0x07, 0xD1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}},
      {9, Sequence(0xC0, 20)},
      {10, {}},                                 // other types add no bytes
  };
  const TKeyRecord record = SampleKeyRecord();
  // One field per index, so the expected bytes are that field's contribution alone. For Text2,
  // field 10, BuildKey still answers true although the key has no bytes: true means the record
  // belongs in the index, not that the key is non-empty.
  for (const Case& c : cases) {
    VCM::CRecordBuffer key;
    ASSERT_TRUE(BuildKey(kKeyFields, OneFieldIndex(c.field), false, record, kAllKeyFields, key));
    EXPECT_EQ(BytesOf(key), c.expected) << "field " << c.field;
  }
}

TEST(NativeRecordLayout, EmptyValueUnderOption1KeepsTheRecordOutOfSecondaryIndexes) {
  const TKeyRecord empty;  // every member holds its empty value
  // Just the fields under option 0x1 that have an empty value. Hash and Owner, 7 and 9, also carry
  // the option but are 20-byte values; 5, 10 and 11 do not carry it.
  for (std::uint16_t field : {0, 1, 2, 3, 4, 6, 8}) {
    VCM::CRecordBuffer key;
    EXPECT_FALSE(BuildKey(kKeyFields, OneFieldIndex(field), false, empty, kAllKeyFields, key))
        << "field " << field;
    // The primary index always has a key.
    EXPECT_TRUE(BuildKey(kKeyFields, OneFieldIndex(field), true, empty, kAllKeyFields, key))
        << "field " << field;
  }
  VCM::CRecordBuffer key;
  ASSERT_TRUE(BuildKey(kKeyFields, OneFieldIndex(3), true, empty, kAllKeyFields, key));
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(BytesOf(key), (Bytes{0, 0, 0, 0}));
  // 20-byte values are never empty.
  EXPECT_TRUE(BuildKey(kKeyFields, OneFieldIndex(7), false, empty, kAllKeyFields, key));
  // Round brackets matter: Bytes(20, 0) is twenty zeros, while Bytes{20, 0} would be the two bytes
  // 20 and 0.
  EXPECT_EQ(BytesOf(key), Bytes(20, 0));
}

TEST(NativeRecordLayout, CaseFoldsOnlyUnderOption2) {
  TKeyRecord upper;
  upper.Text = upper.Folded = "MiXeD";
  TKeyRecord lower;
  lower.Text = lower.Folded = "mixed";
  VCM::CRecordBuffer a;
  VCM::CRecordBuffer b;
  // Field 5 is folded, so "MiXeD" and "mixed" both become "mixed"; the same texts in field 4 below
  // keep their case and differ.
  BuildKey(kKeyFields, OneFieldIndex(5), false, upper, kAllKeyFields, a);
  BuildKey(kKeyFields, OneFieldIndex(5), false, lower, kAllKeyFields, b);
  EXPECT_TRUE(a.Matches(b));
  BuildKey(kKeyFields, OneFieldIndex(4), false, upper, kAllKeyFields, a);
  BuildKey(kKeyFields, OneFieldIndex(4), false, lower, kAllKeyFields, b);
  EXPECT_TRUE(a.Differs(b));
}

TEST(NativeRecordLayout, EmptyKeyTextIsOneZeroByteSortingFirst) {
  TKeyRecord empty;
  TKeyRecord some;
  // Text holding the smallest non-zero byte is the closest neighbour an empty text can have: key
  // 00 must still sort before key 01.
  some.Second = "\x01";
  VCM::CRecordBuffer a;
  VCM::CRecordBuffer b;
  const TIndexEntry index = OneFieldIndex(11);
  ASSERT_TRUE(BuildKey(kKeyFields, index, false, empty, kAllKeyFields, a));
  ASSERT_TRUE(BuildKey(kKeyFields, index, false, some, kAllKeyFields, b));
  EXPECT_EQ(BytesOf(a), Bytes{0x00});
  EXPECT_LT(a.Compare(b), 0);
}

TEST(NativeRecordLayout, KeysAreCutTo127Bytes) {
  // Two texts of 70 bytes make 140, more than a key holds. The cut keeps all 70 of the first and
  // 57 of the second, since 70 + 57 = 127.
  const TIndexEntry index{0, 2, {4, 11}, nullptr, nullptr, nullptr};
  TKeyRecord first;
  first.Text = std::string(70, 'a');
  first.Second = std::string(70, 'b');
  TKeyRecord second = first;
  second.Second.back() = 'c';  // differs only at byte 140
  VCM::CRecordBuffer a;
  VCM::CRecordBuffer b;
  ASSERT_TRUE(BuildKey(kKeyFields, index, true, first, kAllKeyFields, a));
  ASSERT_TRUE(BuildKey(kKeyFields, index, true, second, kAllKeyFields, b));
  Bytes expected(70, 'a');
  expected.insert(expected.end(), 57, 'b');
  EXPECT_EQ(BytesOf(a), expected);
  // The differing last byte lies beyond the cut, so two different records share one key. Equal key
  // bytes are therefore no proof of equal fields.
  EXPECT_TRUE(a.Matches(b));
  // Only the first n key fields when asked.
  ASSERT_TRUE(BuildKey(kKeyFields, index, true, first, 1, a));
  // The buffer still held the 127-byte key, so BuildKey must replace old contents rather than
  // append to them.
  EXPECT_EQ(BytesOf(a), Bytes(70, 'a'));
}

TEST(NativeRecordLayout, KeyTextOver254BytesCannotBeBuilt) {
  TKeyRecord record;
  // One byte over the limit. Text this long raises an error instead of being shortened to the 127
  // bytes a key keeps.
  record.Second = std::string(255, 'k');
  VCM::CRecordBuffer key;
  EXPECT_THROW(BuildKey(kKeyFields, OneFieldIndex(11), true, record, kAllKeyFields, key),
               VCM::EBufferEncodingError);
}

TEST(NativeRecordLayout, KeyFieldsMatchTellsApartRecordsWhoseKeyBytesCoincide) {
  // Texts are joined without length or separator, so "ab" + "c" and "a" + "bc" both give the key
  // bytes "abc".
  const TIndexEntry index{0, 2, {4, 11}, nullptr, nullptr, nullptr};
  TKeyRecord ab_c;
  ab_c.Text = "ab";
  ab_c.Second = "c";
  TKeyRecord a_bc;
  a_bc.Text = "a";
  a_bc.Second = "bc";
  VCM::CRecordBuffer a;
  VCM::CRecordBuffer b;
  BuildKey(kKeyFields, index, true, ab_c, kAllKeyFields, a);
  BuildKey(kKeyFields, index, true, a_bc, kAllKeyFields, b);
  EXPECT_TRUE(a.Matches(b));  // the stored bytes coincide ...
  EXPECT_FALSE(KeyFieldsMatch(kKeyFields, index, ab_c, a_bc, kAllKeyFields));  // ... the fields not
  EXPECT_TRUE(KeyFieldsMatch(kKeyFields, index, ab_c, ab_c, kAllKeyFields));
  // The first field alone decides a one-field lookup.
  TKeyRecord ab_d = ab_c;
  // Second now differs, but a count of 1 stops the comparison after Text, where both hold "ab".
  ab_d.Second = "d";
  EXPECT_TRUE(KeyFieldsMatch(kKeyFields, index, ab_c, ab_d, 1));
  // Past the 127-byte cut the fields still differ.
  TKeyRecord longFirst;
  longFirst.Text = std::string(70, 'a');
  longFirst.Second = std::string(70, 'b');
  TKeyRecord longSecond = longFirst;
  longSecond.Second.back() = 'c';
  // The stored keys of these two are equal, as the 127-byte test shows; the comparison has to use
  // the full field values.
  EXPECT_FALSE(KeyFieldsMatch(kKeyFields, index, longFirst, longSecond, kAllKeyFields));
  // Case-folded fields match regardless of case.
  const TIndexEntry folded = OneFieldIndex(5);
  TKeyRecord upper;
  upper.Folded = "ABC";
  TKeyRecord lower;
  lower.Folded = "abc";
  EXPECT_TRUE(KeyFieldsMatch(kKeyFields, folded, upper, lower, kAllKeyFields));
}

}  // namespace
}  // namespace KORVAN::VDB
