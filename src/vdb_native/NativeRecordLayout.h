#pragma once
// The bytes the native engine stores for a record of a table: the data of a row (every field
// in field-list order) and the key of each index entry. Every integer is big-endian; keys
// compare as unsigned bytes, a shorter key before a longer one with the same start.
//
// Data of a record, one entry per field of the field list, no separators or padding:
//
//   TYPE  FIELD                   SIZE DESCRIPTION
//    0    flag                      1  value
//    1    byte                      1  value
//    2    16-bit number             2  value
//    3    32-bit number             4  value
//    4    short text              1+n  byte count n (at most 255), UTF-8
//    5    text                    2+n  byte count n, UTF-8
//    6    long text               4+n  byte count n, UTF-8
//    7    32-bit array            4+4c count c, c values
//    8    byte buffer             4+n  byte count n, bytes
//    9    SHA-1 value              20  the bytes as held
//   10    directory data          4+n  byte count n, serialised listing
//   11    time                     14  PackedDateTime (vcm/DateTime.h); no time = 7 zero words
//   12    path                    2+n  byte count n, serialised path
//   13    property list           2+n  byte count n, the list's items
//   14    identity                 20  the bytes as held
//   15    integrations              4  count c, then per entry Stream, File, BaseRevision (u32
//                                      each), revision count r (u32) and r revisions (u32)
//   16    directory data (revs)   4+n  byte count n, serialised listing
//   17,18 (not stored)              0
//
// Key of an index, the index's key fields in key order:
//
//   TYPE     SIZE DESCRIPTION                                    EMPTY VALUE (option 0x1)
//   0, 1       1  value                                          0
//   2          2  value                                          0
//   3          4  value                                          0
//   4          n  key text: UTF-8, 1-254 bytes, no length; the   the empty text
//                 empty text is one 0 byte; under option 0x2
//                 lower-cased first (VCM::FoldCaseText)
//   8        4+n  as in the data                                 length 0
//   9, 14     20  the bytes as held                              (never empty)
//   11        14  PackedDateTime                                 a null time (IsNullDateTime)
//   others     0  (not part of keys)                             (never empty)
//
// A built key is cut to its first kMaxKeyLength bytes, for stored keys and lookup keys alike.
// Because key texts carry no length, keys of different records can be equal: ("ab", "c") and
// ("a", "bc") give the same bytes, and so do records that differ only after the cut. The stored
// bytes stay as they are; a lookup checks the key fields of every record it finds against the
// requested ones (KeyFieldsMatch) and passes over those that differ.
//
// Row of a revision-data table: key file, stream, revision (u32 each); data the first page of
// the revision's chain (u64) and its byte length (u32).

#include <cstdint>

#include "vcm/CRecordBuffer.h"
#include "vdb/TRecordBase.h"
#include "vdb/TableSchema.h"

namespace KORVAN::VDB {

// Keys longer than this are cut to it.
inline constexpr std::uint32_t kMaxKeyLength = 127;
// Field option: a string key field is lower-cased before it is written into a key.
inline constexpr std::uint32_t kFieldOptionLowerCaseKey = 0x2;
// "All key fields" for BuildKey.
inline constexpr std::int32_t kAllKeyFields = 999;

// The field types stored as text.
constexpr bool IsTextType(FieldType type) {
  return type == FieldType::String1 || type == FieldType::String2 || type == FieldType::String4;
}

// Revision-data rows.
//   OFFSET SIZE DESCRIPTION (key)
//      0     4  file
//      4     4  stream
//      8     4  revision
//   OFFSET SIZE DESCRIPTION (data)
//      0     8  first page of the revision's chain in the binary file
//      8     4  byte length
inline constexpr std::uint32_t kRevisionKeyFileOffset = 0;
inline constexpr std::uint32_t kRevisionKeyStreamOffset = 4;
inline constexpr std::uint32_t kRevisionKeyRevisionOffset = 8;
inline constexpr std::uint32_t kRevisionKeySize = 12;
static_assert(kRevisionKeyRevisionOffset + 4 == kRevisionKeySize);
inline constexpr std::uint32_t kRevisionDataFirstPageOffset = 0;
inline constexpr std::uint32_t kRevisionDataLengthOffset = 8;
inline constexpr std::uint32_t kRevisionDataSize = 12;
static_assert(kRevisionDataLengthOffset + 4 == kRevisionDataSize);

// Empties `data` and appends every field of the list. A short text of more than 255 bytes
// throws VCM::EBufferSizeError.
void PackRecord(const TFieldEntry* fields, const TRecordBase& record,
                VCM::CRecordBuffer& data);

// Reads every field of the list from the start of `data` into the record. Data that ends
// before the last field throws VCM::EDataCorruption, leaving the fields read so far changed;
// text that is not UTF-8 throws VCM::EBufferEncodingError.
void UnpackRecord(const TFieldEntry* fields, VCM::CRecordBuffer& data,
                  TRecordBase& record);

// Builds into `key` the key of `index` for the record from its first `fieldCount` key fields
// (kAllKeyFields: all). False, with `key` partly built, when the index is not the primary one
// and a field with option 0x1 holds its empty value: the record has no entry in that index and
// no lookup key can be built. A key text over 254 bytes throws VCM::EBufferEncodingError.
bool BuildKey(const TFieldEntry* fields, const TIndexEntry& index, bool primary,
              const TRecordBase& record, std::int32_t fieldCount, VCM::CRecordBuffer& key);

// Whether the first `fieldCount` key fields of the index hold the same key value in both
// records, each field compared by its own key bytes (so lower-cased where option 0x2 is set)
// and uncut.
bool KeyFieldsMatch(const TFieldEntry* fields, const TIndexEntry& index,
                    const TRecordBase& stored, const TRecordBase& requested,
                    std::int32_t fieldCount);

}  // namespace KORVAN::VDB
