#pragma once
// TRecordBase: the base of every record structure. A record class holds one row of its table as
// plain members, one per field in field-list order, each of the member type that the field's
// type code fixes (FieldMember below). A new record holds the empty value of every member: 0
// and false, empty texts, arrays, buffers, listings, paths and property lists, twenty zero
// bytes, and the unset date (never 1970).
//
// Generic code (back ends, the table CSV files, the dump) reaches member n of any record by its
// field number and type code: each record class answers GetFieldAddress(n) with the address of
// that member, and GetFieldMember / VisitField turn it into a reference of the member type.
// Members are never found by stepping through memory by size and alignment. A table's record
// class answers GetFieldAddress from the table's field list, which is declared from the members
// themselves (MakeFieldList, SchemaEntries.h): a member whose type is not the member type of its
// field's type code does not compile, so the casts here always meet the member's own type.
//
// Records are values: copied with Clone and Assign, destroyed by their holders.

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <wx/datetime.h>

#include "vcm/CArray.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/TIdentity.h"
#include "vcm/TIntegration.h"
#include "vdb/TableSchema.h"

namespace KORVAN::VDB {

// The member type of each field-type code. Only the codes of HasRecordMember have one.
template <FieldType Type>
struct FieldMember;
template <>
struct FieldMember<FieldType::Bool> {
  using Type = bool;
};
template <>
struct FieldMember<FieldType::UInt8> {
  using Type = std::uint8_t;
};
template <>
struct FieldMember<FieldType::UInt16> {
  using Type = std::uint16_t;
};
template <>
struct FieldMember<FieldType::UInt32> {
  using Type = std::uint32_t;
};
template <>
struct FieldMember<FieldType::String1> {
  using Type = std::string;
};
template <>
struct FieldMember<FieldType::String2> {
  using Type = std::string;
};
template <>
struct FieldMember<FieldType::String4> {
  using Type = std::string;
};
template <>
struct FieldMember<FieldType::UInt32Array> {
  using Type = CArray<std::uint32_t>;
};
template <>
struct FieldMember<FieldType::Binary> {
  using Type = VCM::CByteBuffer;
};
template <>
struct FieldMember<FieldType::SHA1> {
  using Type = VCM::CSHA1Hash::Digest;
};
template <>
struct FieldMember<FieldType::Directory> {
  using Type = VCM::CDirectoryData;
};
template <>
struct FieldMember<FieldType::Timestamp> {
  using Type = wxDateTime;
};
template <>
struct FieldMember<FieldType::FilePath> {
  using Type = VCM::CFilePath;
};
template <>
struct FieldMember<FieldType::Properties> {
  using Type = VCM::CPropertyList;
};
template <>
struct FieldMember<FieldType::Identity> {
  using Type = VCM::TIdentity;
};
template <>
struct FieldMember<FieldType::Integrations> {
  using Type = CArray<VCM::TIntegration>;
};
template <>
struct FieldMember<FieldType::Directory2> {
  using Type = VCM::CDirectoryData2;
};

template <FieldType Type>
using FieldMemberType = typename FieldMember<Type>::Type;

// The fixed in-record sizes the back ends rely on.
static_assert(sizeof(FieldMemberType<FieldType::Bool>) == 1);
static_assert(sizeof(FieldMemberType<FieldType::UInt8>) == 1);
static_assert(sizeof(FieldMemberType<FieldType::UInt16>) == 2);
static_assert(sizeof(FieldMemberType<FieldType::UInt32>) == 4);
static_assert(sizeof(FieldMemberType<FieldType::SHA1>) == 20);
static_assert(sizeof(FieldMemberType<FieldType::Timestamp>) == 8);
static_assert(sizeof(FieldMemberType<FieldType::Identity>) == 20);

// Dates (type 11) as numbers: signed milliseconds since 1970-01-01 00:00:00 UTC. The unset date
// is the smallest value, high word 0x80000000 and low word 0; it is also what a default wxDateTime
// holds.
inline constexpr std::int64_t kUnsetDate = INT64_MIN;
// The date's milliseconds, kUnsetDate for the unset (invalid) date.
inline std::int64_t DateToMilliseconds(const wxDateTime& date) {
  return date.IsValid() ? date.GetValue().GetValue() : kUnsetDate;
}
inline wxDateTime DateFromMilliseconds(std::int64_t milliseconds) {
  return wxDateTime(wxLongLong(milliseconds));
}

class TRecordBase {
 public:
  virtual ~TRecordBase() = default;

  // A new copy of the record (copy construction), owned by the caller.
  virtual std::unique_ptr<TRecordBase> Clone() const = 0;
  // Copies every member from another record of the same class.
  virtual void Assign(const TRecordBase& other) = 0;

  // The address of the member of field `field` (its number in the field list), of the member
  // type of the field's type code; null for a number outside the list.
  virtual void* GetFieldAddress(std::int32_t field) = 0;
  const void* GetFieldAddress(std::int32_t field) const {
    return const_cast<TRecordBase*>(this)->GetFieldAddress(field);
  }

 protected:
  TRecordBase() = default;
  TRecordBase(const TRecordBase&) = default;
  TRecordBase& operator=(const TRecordBase&) = default;
};

// The frame of a record class: Clone and Assign by the class's own copy operations. A record
// class derives as `struct TChangeRecord : TRecord<TChangeRecord>`, declares its members and
// implements GetFieldAddress by its table's field list (TFieldList::GetAddress), adding
// `using TRecordBase::GetFieldAddress;` so that its const form stays visible.
template <typename Derived>
class TRecord : public TRecordBase {
 public:
  std::unique_ptr<TRecordBase> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
  // `other` must be a Derived; anything else is a bug and throws std::bad_cast.
  void Assign(const TRecordBase& other) override {
    static_cast<Derived&>(*this) = dynamic_cast<const Derived&>(other);
  }
};

// A record class that does not expose a field its own field list names: a bug. Aborts.
[[noreturn]] void ReportMissingField(std::int32_t field);

// Member `field` of the record, taken as the member type of `Type`. The caller takes `Type`
// from the record's field list, which guarantees that the member has that type.
template <FieldType Type>
FieldMemberType<Type>& GetFieldMember(TRecordBase& record, std::int32_t field) {
  void* address = record.GetFieldAddress(field);
  if (address == nullptr) ReportMissingField(field);
  return *static_cast<FieldMemberType<Type>*>(address);
}
template <FieldType Type>
const FieldMemberType<Type>& GetFieldMember(const TRecordBase& record, std::int32_t field) {
  const void* address = record.GetFieldAddress(field);
  if (address == nullptr) ReportMissingField(field);
  return *static_cast<const FieldMemberType<Type>*>(address);
}

// Tag handed to VisitField's visitor: `kType` is the field's type code as a constant, so the
// visitor can tell apart codes that share a member type (4, 5 and 6; 9 and 14 differ anyway).
template <FieldType Type>
struct FieldTag {
  static constexpr FieldType kType = Type;
  using Member = FieldMemberType<Type>;
};

// Calls fn(FieldTag<T>{}) for the run-time type code. Answers false, without calling, for the
// codes without a member (HasRecordMember).
template <typename Fn>
constexpr bool DispatchFieldType(FieldType type, Fn&& fn) {
  switch (type) {
    case FieldType::Bool: fn(FieldTag<FieldType::Bool>{}); return true;
    case FieldType::UInt8: fn(FieldTag<FieldType::UInt8>{}); return true;
    case FieldType::UInt16: fn(FieldTag<FieldType::UInt16>{}); return true;
    case FieldType::UInt32: fn(FieldTag<FieldType::UInt32>{}); return true;
    case FieldType::String1: fn(FieldTag<FieldType::String1>{}); return true;
    case FieldType::String2: fn(FieldTag<FieldType::String2>{}); return true;
    case FieldType::String4: fn(FieldTag<FieldType::String4>{}); return true;
    case FieldType::UInt32Array: fn(FieldTag<FieldType::UInt32Array>{}); return true;
    case FieldType::Binary: fn(FieldTag<FieldType::Binary>{}); return true;
    case FieldType::SHA1: fn(FieldTag<FieldType::SHA1>{}); return true;
    case FieldType::Directory: fn(FieldTag<FieldType::Directory>{}); return true;
    case FieldType::Timestamp: fn(FieldTag<FieldType::Timestamp>{}); return true;
    case FieldType::FilePath: fn(FieldTag<FieldType::FilePath>{}); return true;
    case FieldType::Properties: fn(FieldTag<FieldType::Properties>{}); return true;
    case FieldType::Identity: fn(FieldTag<FieldType::Identity>{}); return true;
    case FieldType::Integrations: fn(FieldTag<FieldType::Integrations>{}); return true;
    case FieldType::Directory2: fn(FieldTag<FieldType::Directory2>{}); return true;
    case FieldType::Reserved17:
    case FieldType::Reserved18: return false;
  }
  return false;
}

// Calls visit(FieldTag<T>{}, member) with member `field` of the record as the member type of
// the run-time type code. `Record` is TRecordBase or const TRecordBase. Answers false, without
// calling, for the codes without a member (HasRecordMember).
template <typename Record, typename Visitor>
bool VisitField(Record& record, std::int32_t field, FieldType type, Visitor&& visit) {
  return DispatchFieldType(
      type, [&](auto tag) { visit(tag, GetFieldMember<decltype(tag)::kType>(record, field)); });
}

// The in-record size of the member of a type code: 1 for codes 0 and 1, 2 for 2, 4 for 3, 8 for
// 11, 20 for 9 and 14, the size of the member object for the object types, 0 for the codes
// without a member (HasRecordMember).
std::uint32_t GetFieldTypeSize(FieldType type);

// Gives every member of the field list its empty value.
void ClearRecordFields(const TFieldEntry* fields, TRecordBase& record);

// The complete copy: every member of the field list is copied from `from` to `to` (records of
// the same class). Some record classes' ordinary copies leave a stored field out, and callers
// rely on that; anything that keeps records to write them back later (the record cache, any
// write-back path) copies through these instead, so no stored field is lost on the way.
void CopyRecordFields(const TFieldEntry* fields, const TRecordBase& from, TRecordBase& to);
// A new record of the same class holding every member of the field list.
std::unique_ptr<TRecordBase> CloneRecordComplete(const TFieldEntry* fields,
                                                 const TRecordBase& record);

}  // namespace KORVAN::VDB
