// A record class and its field list, compiled by the build-time tests "vdb_field_list_*"
// (tests/vdb/CMakeLists.txt) in three forms. Only the correct form may compile: a field list whose
// member type disagrees with the field's type code, or whose field numbers are not their places,
// must be refused by the compiler, naming the broken rule.
//
//   KORVAN_FIELD_LIST_CASE 0  the correct table: compiles
//   KORVAN_FIELD_LIST_CASE 1  Name is declared as a number but listed as text: refused with
//                             MemberTypeDoesNotMatchFieldType
//   KORVAN_FIELD_LIST_CASE 2  the enumerators of Name and Props are swapped: refused with
//                             FieldNumberIsNotItsPlaceInTheList
//
// Each form differs from the correct one in that one respect only, so that the refusals prove the
// checks and not a slip elsewhere in the file.

#include <cstdint>
#include <string>

#include "vdb/SchemaEntries.h"

#ifndef KORVAN_FIELD_LIST_CASE
#error "KORVAN_FIELD_LIST_CASE must be 0, 1 or 2"
#endif

namespace KORVAN::VDB::FieldListCheck {

struct TCheckRecord : TRecord<TCheckRecord> {
#if KORVAN_FIELD_LIST_CASE == 2
  enum Field : std::int32_t{kID, kProps, kName, kFieldCount};
#else
  enum Field : std::int32_t { kID, kName, kProps, kFieldCount };
#endif

  std::uint32_t ID = 0;
#if KORVAN_FIELD_LIST_CASE == 1
  std::uint32_t Name = 0;
#else
  std::string Name;
#endif
  VCM::CPropertyList Props;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

constexpr auto kCheckFields = MakeFieldList<TCheckRecord>(
    Field<&TCheckRecord::ID>(TCheckRecord::kID, "ID", FieldType::UInt32),
    Field<&TCheckRecord::Name>(TCheckRecord::kName, "Name", FieldType::String1),
    Field<&TCheckRecord::Props>(TCheckRecord::kProps, "Props", FieldType::Properties));
static_assert(kCheckFields.kCount == TCheckRecord::kFieldCount);

void* TCheckRecord::GetFieldAddress(std::int32_t field) {
  return kCheckFields.GetAddress(*this, field);
}

}  // namespace KORVAN::VDB::FieldListCheck
