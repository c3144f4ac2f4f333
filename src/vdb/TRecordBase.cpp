#include "vdb/TRecordBase.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace KORVAN::VDB {

namespace {

// DispatchFieldType reaches a member type for exactly the codes of HasRecordMember (and for no
// code past the known ones).
constexpr bool DispatchCoversTheMemberCodes() {
  constexpr auto kPastLast = static_cast<std::uint32_t>(FieldType::Reserved18) + 1;
  for (std::uint32_t code = 0; code <= kPastLast; ++code) {
    const auto type = static_cast<FieldType>(code);
    if (DispatchFieldType(type, [](auto) {}) != HasRecordMember(type)) return false;
  }
  return true;
}
static_assert(DispatchCoversTheMemberCodes());

}  // namespace

void ReportMissingField(std::int32_t field) {
  std::fprintf(stderr, "record class exposes no member for field %d of its field list\n", field);
  std::abort();
}

std::uint32_t GetFieldTypeSize(FieldType type) {
  std::uint32_t size = 0;
  DispatchFieldType(type, [&](auto tag) {
    size = static_cast<std::uint32_t>(sizeof(typename decltype(tag)::Member));
  });
  return size;
}

void ClearRecordFields(const TFieldEntry* fields, TRecordBase& record) {
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    // A default-constructed member is the empty value of every type: 0, false, empty, twenty
    // zero bytes, the unset date.
    VisitField(record, field, fields[field].Type,
               [](auto, auto& member) { member = std::remove_cvref_t<decltype(member)>{}; });
  }
}

void CopyRecordFields(const TFieldEntry* fields, const TRecordBase& from, TRecordBase& to) {
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    VisitField(to, field, fields[field].Type, [&](auto tag, auto& member) {
      member = GetFieldMember<decltype(tag)::kType>(from, field);
    });
  }
}

std::unique_ptr<TRecordBase> CloneRecordComplete(const TFieldEntry* fields,
                                                 const TRecordBase& record) {
  std::unique_ptr<TRecordBase> copy = record.Clone();
  CopyRecordFields(fields, record, *copy);
  return copy;
}

}  // namespace KORVAN::VDB
