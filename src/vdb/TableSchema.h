#pragma once
// The constant description of a table: a descriptor, a field list and an index list, compiled
// into the system. Every back end builds its storage, keys, statements and dump format from
// these three lists, and a record class declares one member per field in field-list order.
//
// Field list: entries in order, ended by an entry whose Name is null. A field's number is its
// position in the list, from 0.
//
// Index list: entries in order, index 0 being the primary key. An entry with FieldCount 0 and
// no ProcedureSuffix ends the list. An entry with a ProcedureSuffix is a stored-procedure index:
// a query that the SQL back ends run and the native back end runs in its C++ form (Query),
// never built as an index; its FieldCount may be 0 (a procedure without parameters) and the
// list goes on after it. Stored-procedure indexes follow every ordinary index, so the ordinary
// indexes are the entries before the first one that has a suffix or a FieldCount of 0.
//
// A table's .cpp file writes its lists with the helpers of SchemaEntries.h: the field list from
// the record's members (MakeFieldList), which the compiler checks against the members' types.
//
// TSchemaField and TSchemaIndex are the same entries in run-time form, as a back end reads them
// back from its catalogue for the database dump and as the restore hands them to a back end.

#include <cstdint>
#include <string>

#include "vcm/CArray.h"

namespace KORVAN::VDB {

class CStoredQuery;
class TRecordBase;

// The C++ form of a stored-procedure index, for a back end that runs no SQL (CStoredQuery.h):
// it reads what the SQLite body reads, yields the rows that body yields in the same order, and
// deletes what it deletes. `parameters` is a record of the index's table whose key fields hold
// the procedure's parameters (@p1 the first key field).
using StoredQueryFunction = void (*)(CStoredQuery& query, const TRecordBase& parameters);

// Field-type codes. The member type a record holds for each is FieldMember<Type> (TRecordBase.h).
enum class FieldType : std::uint32_t {
  Bool = 0,           // bool
  UInt8 = 1,          // 8-bit unsigned
  UInt16 = 2,         // 16-bit unsigned
  UInt32 = 3,         // 32-bit unsigned
  String1 = 4,        // text stored with an 8-bit length (at most 255 bytes of UTF-8)
  String2 = 5,        // text stored with a 16-bit length
  String4 = 6,        // text stored with a 32-bit length
  UInt32Array = 7,    // CArray of 32-bit unsigned values
  Binary = 8,         // VCM::CByteBuffer
  SHA1 = 9,           // 20 bytes
  Directory = 10,     // VCM::CDirectoryData
  Timestamp = 11,     // milliseconds since 1970 UTC (wxDateTime); unset = INT64_MIN
  FilePath = 12,      // VCM::CFilePath
  Properties = 13,    // VCM::CPropertyList
  Identity = 14,      // VCM::TIdentity, 20 bytes
  Integrations = 15,  // CArray of VCM::TIntegration
  Directory2 = 16,    // VCM::CDirectoryData2
  Reserved17 = 17,    // no member; no table uses it
  Reserved18 = 18,    // no member; no table uses it
};

// Whether a field of the type code has a member in a record (and a value in a row): every code
// up to Directory2. The reserved codes and unknown codes have none.
constexpr bool HasRecordMember(FieldType type) { return type <= FieldType::Directory2; }

// Field options (a 32-bit set). Other bits (0x200000 and 0x400000 occur on two text fields of the
// user table) are not interpreted here; they are stored and dumped unchanged.
//   0x1: an empty value of the field keeps the record out of every secondary index whose key
//        holds the field.
inline constexpr std::uint32_t kFieldOptionNoEmptyKeys = 0x1;

// An index key has at most this many fields.
inline constexpr std::int32_t kMaxIndexFields = 8;

struct TTableDescriptor {
  const char* Name;  // the table's base name
  // The first primary-key field is a 32-bit id that the back end assigns on insert.
  bool AutoIncrement;
  // The table is a view over other tables; the SQL back ends neither create nor alter it.
  bool IsView;
};

struct TFieldEntry {
  const char* Name;  // column name; null ends the list
  FieldType Type;
  std::uint32_t Options;
};

struct TIndexEntry {
  std::uint16_t Duplicates;               // 0 = unique
  std::uint16_t FieldCount;               // 0 to kMaxIndexFields
  std::uint16_t Fields[kMaxIndexFields];  // field numbers in key order; the first FieldCount used
  const char* ProcedureSuffix;            // null for an ordinary index
  const char* SqlServerBody;              // the procedure's text on SQL Server, or null
  const char* SqliteBody;  // the same query for SQLite, or null (SqlServerBody serves)
  // The same query in C++, written beside the bodies; set on every stored-procedure index.
  StoredQueryFunction Query = nullptr;
};

constexpr bool IsStoredProcedureIndex(const TIndexEntry& entry) {
  return entry.ProcedureSuffix != nullptr;
}
constexpr bool IsIndexListEnd(const TIndexEntry& entry) {
  return entry.FieldCount == 0 && entry.ProcedureSuffix == nullptr;
}

// The number of ordinary indexes: entries before the first with no fields or with a suffix.
constexpr std::int32_t CountOrdinaryIndexes(const TIndexEntry* indexes) {
  std::int32_t count = 0;
  while (indexes[count].FieldCount != 0 && indexes[count].ProcedureSuffix == nullptr) ++count;
  return count;
}

// Whether `field` is one of the primary key's fields (index 0); a table without ordinary
// indexes has no primary key.
constexpr bool IsPrimaryKeyField(const TIndexEntry* indexes, std::int32_t field) {
  if (CountOrdinaryIndexes(indexes) == 0) return false;
  for (std::int32_t i = 0; i < indexes[0].FieldCount; ++i) {
    if (indexes[0].Fields[i] == field) return true;
  }
  return false;
}

// The field types a key filter of the SQL back ends can hold.
constexpr bool IsKeyFilterFieldType(FieldType type) {
  switch (type) {
    case FieldType::UInt8:
    case FieldType::UInt16:
    case FieldType::UInt32:
    case FieldType::String1:
    case FieldType::String2:
    case FieldType::String4:
    case FieldType::Timestamp:
    case FieldType::Identity: return true;
    default: return false;
  }
}

// The number of entries in the index list before its end entry, stored-procedure indexes
// included.
constexpr std::int32_t CountIndexEntries(const TIndexEntry* indexes) {
  std::int32_t count = 0;
  while (!IsIndexListEnd(indexes[count])) ++count;
  return count;
}

// The number of entries before the one without a name.
constexpr std::int32_t CountFields(const TFieldEntry* fields) {
  std::int32_t count = 0;
  while (fields[count].Name != nullptr) ++count;
  return count;
}

// A field definition read back from a catalogue or a dump. Default: empty name, type 0,
// options 0 (what emptying a definition array resets an entry to).
struct TSchemaField {
  std::string Name;
  FieldType Type = FieldType::Bool;
  std::uint32_t Options = 0;
};

// An index definition read back from a catalogue or a dump. The key's field count is the count
// of Fields. The dump carries only Fields and Duplicates; the procedure texts are empty for an
// ordinary index.
struct TSchemaIndex {
  CArray<std::uint16_t> Fields;
  std::uint16_t Duplicates = 0;  // 0 = unique
  std::string ProcedureSuffix;
  std::string SqlServerBody;
  std::string SqliteBody;
};

}  // namespace KORVAN::VDB
