/*
 * Checks how a record's members are reached by field number, and how the helpers driven by a field
 * list visit, clear and copy them. A field's position in the list is the number given to
 * GetFieldAddress, and an entry with a null name ends the list, so the list and the record class
 * must agree on order and type. Clone follows the record class's own copy, while CopyRecordFields
 * and CloneRecordComplete go through the field list. A record whose own copy skips a member shows
 * the difference.
 */
#include "vdb/TRecordBase.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "support/CFakeBackEnd.h"
#include "support/ContractTable.h"
#include "vcm/DateTime.h"

namespace KORVAN::VDB {
namespace {

using Test::CContractTable;
using Test::TContractRecord;

// A record class unrelated to TContractRecord, used as a source that Assign must refuse.
struct TOtherRecord : TRecord<TOtherRecord> {
  std::uint32_t Value = 0;
  void* GetFieldAddress(std::int32_t field) override { return field == 0 ? &Value : nullptr; }
};

TEST(TRecordBaseTest, NewRecordHoldsEmptyValuesAndAnUnsetDate) {
  const TContractRecord record;
  // The cast to unsigned lets the value be split into halves: 0x80000000 above 0 is -2^63, the
  // lowest 64-bit signed value.
  const auto stamp = static_cast<std::uint64_t>(DateToMilliseconds(record.Stamp));
  EXPECT_EQ(stamp >> 32, 0x80000000u);
  EXPECT_EQ(stamp & 0xFFFFFFFFu, 0u);
  EXPECT_FALSE(record.Stamp.IsValid());
  // The unset value is wxDateTime's own invalid date, not some other marker.
  EXPECT_FALSE(DateFromMilliseconds(kUnsetDate).IsValid());
  // Zero milliseconds is an ordinary date that survives both conversions, so 0 cannot stand for
  // "unset".
  EXPECT_EQ(DateToMilliseconds(DateFromMilliseconds(0)), 0);
  EXPECT_EQ(record.Id, 0u);
  EXPECT_FALSE(record.Flag);
  EXPECT_EQ(record.Name, "");
  EXPECT_TRUE(record.Owner.IsNull());
  EXPECT_EQ(record.Hash, VCM::CSHA1Hash::Digest{});
  EXPECT_EQ(record.Data.GetLength(), 0u);
}

TEST(TRecordBaseTest, MembersAreReachedByFieldNumberAndType) {
  TContractRecord record;
  // Going through the base reference leaves only the field number and the type tag to select the
  // member.
  TRecordBase& base = record;
  GetFieldMember<FieldType::String1>(base, VDB::Test::kFieldName) = "by number";
  GetFieldMember<FieldType::UInt16>(base, VDB::Test::kFieldMedium) = 0x1234;
  GetFieldMember<FieldType::Timestamp>(base, VDB::Test::kFieldStamp) = DateFromMilliseconds(1000);
  EXPECT_EQ(record.Name, "by number");
  EXPECT_EQ(record.Medium, 0x1234);
  EXPECT_EQ(DateToMilliseconds(record.Stamp), 1000);
  // Numbers run from 0 to the count minus 1, so the count itself is already outside and answers
  // null, as -1 does.
  EXPECT_EQ(base.GetFieldAddress(VDB::Test::kContractFieldCount), nullptr);
  EXPECT_EQ(base.GetFieldAddress(-1), nullptr);
}

TEST(TRecordBaseTest, VisitFieldReachesEveryMemberOfTheFieldListInOrder) {
  VDB::Test::CFakeBackEnd database;
  CContractTable table(database);
  TContractRecord record;
  const TFieldEntry* fields = table.GetFields();
  std::int32_t visited = 0;
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    const bool called = VisitField(record, field, fields[field].Type, [&](auto tag, auto& member) {
      EXPECT_EQ(decltype(tag)::kType, fields[field].Type);
      // Equal addresses show that the callback gets the record's own member and not a copy, so
      // writes through it reach the record.
      EXPECT_EQ(static_cast<void*>(&member), record.GetFieldAddress(field));
      ++visited;
    });
    EXPECT_TRUE(called);
  }
  EXPECT_EQ(visited, VDB::Test::kContractFieldCount);
  // Field 0 exists, so it is the type alone that keeps the callback from running here; the false
  // result reports that.
  const bool called = VisitField(record, 0, FieldType::Reserved17, [](auto, auto&) { FAIL(); });
  EXPECT_FALSE(called);
}

TEST(TRecordBaseTest, CloneAndAssignCopyEveryMember) {
  TContractRecord record;
  record.Id = 4;
  record.Name = "original";
  record.Numbers.Add(9);
  record.Stamp = DateFromMilliseconds(123456);
  // The clone is taken before Name changes, so finding "original" in it shows that it does not
  // follow later changes to its source.
  std::unique_ptr<TRecordBase> clone = record.Clone();
  record.Name = "changed";
  const auto& copy = dynamic_cast<const TContractRecord&>(*clone);
  EXPECT_EQ(copy.Id, 4u);
  EXPECT_EQ(copy.Name, "original");
  ASSERT_EQ(copy.Numbers.GetCount(), 1);
  EXPECT_EQ(DateToMilliseconds(copy.Stamp), 123456);

  TContractRecord target;
  target.Assign(record);
  EXPECT_EQ(target.Name, "changed");
  EXPECT_EQ(target.Id, 4u);

  // Assign accepts any TRecordBase at compile time; a source of another class is only caught at
  // run time, by std::bad_cast.
  TOtherRecord other;
  EXPECT_THROW(target.Assign(other), std::bad_cast);
}

TEST(TRecordBaseTest, ClearRecordFieldsRestoresTheEmptyValues) {
  VDB::Test::CFakeBackEnd database;
  CContractTable table(database);
  TContractRecord record;
  // Every member checked below first gets a value other than empty; on a new record the checks
  // would pass without any clearing.
  record.Id = 1;
  record.Text4 = "t";
  record.Data.SetData("ab", 2);
  record.Hash[0] = 1;
  record.Stamp = VCM::MakeDateTimeUTC(2022, 2, 2, 2, 2, 2, 2);
  record.Owner = VCM::TIdentity::Make("host", {1, 2, 3, 4, 5, 6, 7, 8});
  record.Properties.SetUInt32(1, 1);
  record.Listing2.Add("n", 1, 2, 3);
  VCM::TIntegration entry;
  entry.File = 3;
  record.Integrations.Add(entry);
  ClearRecordFields(table.GetFields(), record);
  EXPECT_EQ(record.Id, 0u);
  EXPECT_EQ(record.Text4, "");
  EXPECT_EQ(record.Data.GetLength(), 0u);
  EXPECT_EQ(record.Hash, VCM::CSHA1Hash::Digest{});
  EXPECT_FALSE(record.Stamp.IsValid());
  EXPECT_TRUE(record.Owner.IsNull());
  EXPECT_EQ(record.Properties.GetLength(), 0);
  EXPECT_EQ(record.Listing2.GetLength(), 0u);
  EXPECT_EQ(record.Integrations.GetCount(), 0);
}

// A record whose ordinary copy leaves its description behind, as some stored records' copies do.
struct TLossyRecord : TRecord<TLossyRecord> {
  std::uint32_t Id = 0;
  std::string Description;
  TLossyRecord() = default;
  // Only Id is copied, so Description starts empty in the new record.
  TLossyRecord(const TLossyRecord& other) : TRecord<TLossyRecord>(other), Id(other.Id) {}
  // Assignment leaves the target's Description as it was.
  TLossyRecord& operator=(const TLossyRecord& other) {
    Id = other.Id;
    return *this;
  }
  using TRecordBase::GetFieldAddress;
  // The case numbers must follow the order of kLossyFields, because the helpers pass the position
  // in that list.
  void* GetFieldAddress(std::int32_t field) override {
    switch (field) {
      case 0: return &Id;
      case 1: return &Description;
      default: return nullptr;
    }
  }
};

// The closing entry is recognised by its null name; its type describes no field.
constexpr TFieldEntry kLossyFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Description", FieldType::String2, 0},
    {nullptr, FieldType::Bool, 0},
};

TEST(TRecordBaseTest, CompleteCopyKeepsWhatTheOrdinaryCopyDrops) {
  TLossyRecord record;
  record.Id = 7;
  record.Description = "kept";
  // The temporary clone lives until the end of this statement, so its Description can still be
  // read here.
  EXPECT_EQ(dynamic_cast<const TLossyRecord&>(*record.Clone()).Description, "");

  const std::unique_ptr<TRecordBase> complete = CloneRecordComplete(kLossyFields, record);
  const auto& copy = dynamic_cast<const TLossyRecord&>(*complete);
  EXPECT_EQ(copy.Id, 7u);
  EXPECT_EQ(copy.Description, "kept");

  TLossyRecord target;
  // The target already exists here, whereas CloneRecordComplete makes its own; both must carry
  // Description.
  CopyRecordFields(kLossyFields, record, target);
  EXPECT_EQ(target.Description, "kept");
}

TEST(TRecordBaseTest, CompleteCopyCoversEveryMemberType) {
  VDB::Test::CFakeBackEnd database;
  CContractTable table(database);
  TContractRecord record;
  record.Id = 3;
  record.Text2 = "two";
  record.Data.SetData("xyz", 3);
  // This is the last of the 20 digest bytes, so a copy that stopped short would show.
  record.Hash[19] = 9;
  record.Stamp = DateFromMilliseconds(99);
  record.Path.SetPath("a/b");
  record.Properties.SetString(2, "p");
  record.Listing.Add("f", 5);
  VCM::TIntegration entry;
  entry.Stream = 1;
  entry.File = 2;
  record.Integrations.Add(entry);
  TContractRecord target;
  // The results are compared with whatever test each type offers; for Listing and Integrations
  // that is only the length or the count.
  CopyRecordFields(table.GetFields(), record, target);
  EXPECT_EQ(target.Id, 3u);
  EXPECT_EQ(target.Text2, "two");
  EXPECT_TRUE(target.Data.IsEqual(record.Data));
  EXPECT_EQ(target.Hash, record.Hash);
  EXPECT_EQ(DateToMilliseconds(target.Stamp), 99);
  EXPECT_EQ(target.Path.GetPath(false), "a/b");
  EXPECT_FALSE(target.Properties.Differs(record.Properties));
  EXPECT_EQ(target.Listing.GetLength(), record.Listing.GetLength());
  EXPECT_EQ(target.Integrations.GetCount(), 1);
}

}  // namespace
}  // namespace KORVAN::VDB
