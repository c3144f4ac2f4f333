#pragma once
// Helpers for writing a table's constant lists (TableSchema.h) in the table's own .cpp file:
// the field list declared from the record's members, the end entry of an index list, and the
// record catalogue's entries. Only table definitions include this header; everything else
// reads the finished lists through CTable and TRecordBase.
//
// A field list names, for each field in order, its number (the record's or table's Field
// enumerator), the record member that holds it, its stored name, its type code and options:
//
//   constexpr auto kChangeFields = MakeFieldList<TChangeRecord>(
//       Field<&TChangeRecord::ID>(TChangeRecord::kID, "ID", FieldType::UInt32),
//       Field<&TChangeRecord::ChangeID>(TChangeRecord::kChangeID, "ChangeID", FieldType::String1),
//       ...);
//
// Everything else derives from that one list, so nothing can drift apart unnoticed:
//   - the table's TFieldEntry array with its end entry (GetEntries);
//   - the record's GetFieldAddress (GetAddress), so back ends reach the member the list names;
//   - the field count (kCount), which the table checks against its enumerators.
// The list does not compile when a member's C++ type is not the member type of the field's type
// code (FieldMember in TRecordBase.h), when a member belongs to another record class, or when a
// field's number is not its place in the list.
//
// FieldGroup builds a run of fields without the place check, for runs that several lists share
// (the same fields at other places, or the same members in several record classes); a list takes
// a group wherever it takes a field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vdb/TRecordBase.h"
#include "vdb/TableSchema.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

// The entries that end an index list, and a field list written out as entries (one of a table
// without a record class; a list made by MakeFieldList ends itself).
inline constexpr TIndexEntry kIndexListEnd{0, 0, {}, nullptr, nullptr, nullptr};
inline constexpr TFieldEntry kFieldListEnd{nullptr, FieldType::Bool, 0};

// A catalogue entry with the factories of its table and record classes.
template <typename Table, typename Record>
constexpr TCatalogueEntry Entry(const char* storedName, const char* tableClass,
                                const char* recordClass, CatalogueDatabase database) {
  return {storedName,
          tableClass,
          recordClass,
          database,
          &MakeCatalogueTable<Table>,
          &MakeCatalogueRecord<Record>};
}

namespace SchemaEntry {

// The failures of a field list. They are declared only: a list that reaches one of them while it
// is built at compile time does not compile, and the compiler names the function.
void MemberTypeDoesNotMatchFieldType();
void FieldNumberIsNotItsPlaceInTheList();

// The class and member type of a pointer to member.
template <typename Pointer>
struct MemberPointer;
template <typename Class, typename Member>
struct MemberPointer<Member Class::*> {
  using ClassType = Class;
  using MemberType = Member;
};

// True when `Member` is the member type of the type code.
template <typename Member>
constexpr bool IsMemberTypeOf(FieldType type) {
  bool matches = false;
  DispatchFieldType(type, [&matches](auto tag) {
    matches = std::is_same_v<Member, typename decltype(tag)::Member>;
  });
  return matches;
}

// The address of member `Pointer` of a record of class `Record`.
template <typename Record, auto Pointer>
void* MemberAddress(TRecordBase& record) {
  return &(static_cast<Record&>(record).*Pointer);
}

}  // namespace SchemaEntry

using FieldAddressFunction = void* (*)(TRecordBase& record);

// One field of a list: the member is the template argument, the rest the arguments.
template <auto Pointer>
struct Field {
  using Member = typename SchemaEntry::MemberPointer<decltype(Pointer)>::MemberType;
  using Class = typename SchemaEntry::MemberPointer<decltype(Pointer)>::ClassType;

  consteval Field(std::int32_t number, const char* name, FieldType type, std::uint32_t options = 0)
      : Number(number), Definition{name, type, options} {
    if (!SchemaEntry::IsMemberTypeOf<Member>(type)) SchemaEntry::MemberTypeDoesNotMatchFieldType();
  }

  std::int32_t Number;
  TFieldEntry Definition;
};

// A field list of the record class `Record`, or a run of fields for one (FieldGroup).
template <typename Record, std::size_t N>
struct TFieldList {
  static constexpr std::int32_t kCount = static_cast<std::int32_t>(N);

  // The table's list: the N entries and the end entry (no name).
  constexpr const TFieldEntry* GetEntries() const { return Entries.data(); }
  // The member of field `field`; null outside the list.
  void* GetAddress(Record& record, std::int32_t field) const {
    if (field < 0 || field >= kCount) return nullptr;
    return Addresses[static_cast<std::size_t>(field)](record);
  }

  std::array<TFieldEntry, N + 1> Entries{};
  std::array<FieldAddressFunction, N> Addresses{};
  std::array<std::int32_t, N> Numbers{};
};

namespace SchemaEntry {

template <typename Piece>
struct PieceSize;
template <auto Pointer>
struct PieceSize<Field<Pointer>> : std::integral_constant<std::size_t, 1> {};
template <typename Record, std::size_t N>
struct PieceSize<TFieldList<Record, N>> : std::integral_constant<std::size_t, N> {};

template <typename Record, auto Pointer, std::size_t N>
constexpr void Append(TFieldList<Record, N>& list, std::size_t& at, const Field<Pointer>& field) {
  static_assert(std::is_base_of_v<typename Field<Pointer>::Class, Record>,
                "the member belongs to another record class");
  list.Entries[at] = field.Definition;
  list.Addresses[at] = &MemberAddress<Record, Pointer>;
  list.Numbers[at] = field.Number;
  ++at;
}

// A run built for `Piece` serves a record class derived from it: its members are the same.
template <typename Record, typename PieceRecord, std::size_t K, std::size_t N>
constexpr void Append(TFieldList<Record, N>& list, std::size_t& at,
                      const TFieldList<PieceRecord, K>& piece) {
  static_assert(std::is_base_of_v<PieceRecord, Record>,
                "the run of fields belongs to another record class");
  for (std::size_t k = 0; k < K; ++k, ++at) {
    list.Entries[at] = piece.Entries[k];
    list.Addresses[at] = piece.Addresses[k];
    list.Numbers[at] = piece.Numbers[k];
  }
}

}  // namespace SchemaEntry

// A run of fields (Field<...> or other runs) for the record class, without the place check.
template <typename Record, typename... Pieces>
constexpr auto FieldGroup(const Pieces&... pieces) {
  static_assert(std::is_base_of_v<TRecordBase, Record>);
  TFieldList<Record, (SchemaEntry::PieceSize<Pieces>::value + ... + 0)> list;
  std::size_t at = 0;
  (SchemaEntry::Append(list, at, pieces), ...);
  return list;
}

// The field list of the record class: FieldGroup, and every field's number is its place.
template <typename Record, typename... Pieces>
constexpr auto MakeFieldList(const Pieces&... pieces) {
  auto list = FieldGroup<Record>(pieces...);
  for (std::int32_t field = 0; field < list.kCount; ++field) {
    if (list.Numbers[static_cast<std::size_t>(field)] != field)
      SchemaEntry::FieldNumberIsNotItsPlaceInTheList();
  }
  return list;
}

}  // namespace KORVAN::VDB
