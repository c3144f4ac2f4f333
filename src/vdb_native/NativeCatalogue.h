#pragma once
// The schema catalogue of a native database: two engine tables that hold the field list and the
// index list of every table, keyed by the table id (the root page of the table's primary
// B-tree, as the table directory holds it). Both are created on demand with option bits 0.
// The table peer writes a table's rows; the database dump reads them back.
//
// "$schema", one row per field:
//   OFFSET SIZE DESCRIPTION (key)
//      0     4  table id
//      4     4  field number, from 0 in field-list order
//   OFFSET SIZE DESCRIPTION (data)
//      0   1+n  field name: byte count n (at most 255), UTF-8
//    1+n     4  type code
//    5+n     2  options (the low 16 bits)
//
// "$indexes", one row per index entry (stored-procedure indexes included, the end marker not):
//   OFFSET SIZE DESCRIPTION (key)
//      0     4  table id
//      4     4  index number, from 0
//   OFFSET SIZE DESCRIPTION (data)
//      0     2  number of key fields n
//      2     1  1 when duplicates are allowed, else 0
//      3    2n  field numbers of the key fields in key order
//
// All integers big-endian. The rows of one table sort together, in field or index order.

#include <cstdint>

#include "vcm/CArray.h"
#include "vcm/CRecordBuffer.h"
#include "vdb/TableSchema.h"

namespace KORVAN::TDB {
class CDatabase;
class CTransaction;
}  // namespace KORVAN::TDB

namespace KORVAN::VDB {

inline constexpr const char kSchemaTableName[] = "$schema";
inline constexpr const char kIndexesTableName[] = "$indexes";

inline constexpr std::uint32_t kCatalogueKeyTableIdOffset = 0;
inline constexpr std::uint32_t kCatalogueKeyNumberOffset = 4;
inline constexpr std::uint32_t kCatalogueKeySize = 8;
static_assert(kCatalogueKeyNumberOffset + 4 == kCatalogueKeySize);
inline constexpr std::uint32_t kIndexRowFieldCountOffset = 0;
inline constexpr std::uint32_t kIndexRowDuplicatesOffset = 2;
inline constexpr std::uint32_t kIndexRowFieldsOffset = 3;

// The rows' bytes. A field name of more than 255 bytes throws VCM::EBufferSizeError.
void BuildSchemaRow(std::uint32_t tableId, std::uint32_t fieldNumber, const TSchemaField& field,
                    VCM::CRecordBuffer& key, VCM::CRecordBuffer& data);
void BuildIndexRow(std::uint32_t tableId, std::uint32_t indexNumber, const TSchemaIndex& index,
                   VCM::CRecordBuffer& key, VCM::CRecordBuffer& data);

// The table id of a catalogue row's key; VCM::EDataCorruption when the key is shorter than its
// layout.
std::uint32_t CatalogueRowTableId(const VCM::CRecordBuffer& key);
// A row's data read back; VCM::EDataCorruption when it is shorter than its layout.
TSchemaField ReadSchemaRow(const VCM::CRecordBuffer& data);
TSchemaIndex ReadIndexRow(const VCM::CRecordBuffer& data);

// The constant lists in the catalogue's run-time form: every field, and every index entry
// before the end marker (stored-procedure indexes with their texts).
CArray<TSchemaField> SchemaFieldsOf(const TFieldEntry* fields);
CArray<TSchemaIndex> SchemaIndexesOf(const TIndexEntry* indexes);

// Whether both catalogue tables exist.
bool HasCatalogue(TDB::CDatabase& database, TDB::CTransaction* transaction);

// Replaces the table's rows in both catalogue tables (created when missing) by these lists,
// inside the transaction, leaving other tables' rows alone.
void WriteCatalogueRows(TDB::CDatabase& database, TDB::CTransaction& transaction,
                        std::uint32_t tableId, const CArray<TSchemaField>& fields,
                        const CArray<TSchemaIndex>& indexes);

// Deletes the table's rows from the catalogue tables that exist, inside the transaction.
void DeleteCatalogueRows(TDB::CDatabase& database, TDB::CTransaction& transaction,
                         std::uint32_t tableId);

// Empties the arrays and fills them with the table's rows, in field and index order, read in
// the transaction or without one. A missing catalogue table leaves its array empty.
void ReadCatalogueRows(TDB::CDatabase& database, TDB::CTransaction* transaction,
                       std::uint32_t tableId, CArray<TSchemaField>& fields,
                       CArray<TSchemaIndex>& indexes);

}  // namespace KORVAN::VDB
