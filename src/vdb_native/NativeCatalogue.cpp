/*
 * Stores each table's field and index lists as rows of two B-tree tables and reads them back. The
 * 8-byte key puts the table id before the row number, so one table's rows lie side by side: a seek
 * to {id, 0} finds the first, and a change of id marks the end. Writing deletes the old rows and
 * then adds the new ones from number 0, while reading steps through them with kSeekNext. The row
 * builders and the row readers share one byte layout and have to change together.
 */
#include "vdb_native/NativeCatalogue.h"

#include <cstring>
#include <string>

#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CTablePosition.h"
#include "tdb/CTransaction.h"
#include "vcm/Endian.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VDB {

namespace {

// Big-endian storage makes the byte order of keys equal their numeric order. Numbers 255 and 256
// end in 00 00 00 FF and 00 00 01 00 and sort correctly; little-endian bytes would put 256 first,
// and the rows would no longer come back in field order.
void BuildCatalogueKey(std::uint32_t tableId, std::uint32_t number, VCM::CRecordBuffer& key) {
  std::uint8_t* bytes = key.Allocate(kCatalogueKeySize);
  VCM::Store32BE(bytes + kCatalogueKeyTableIdOffset, tableId);
  VCM::Store32BE(bytes + kCatalogueKeyNumberOffset, number);
  key.SetReadPosition(0);
}

// The n bytes at `offset` of the buffer; EDataCorruption when it ends before them.
const std::uint8_t* BytesAt(const VCM::CRecordBuffer& buffer, std::uint32_t offset,
                            std::uint32_t n) {
  // The sum is taken in 64 bits because a 32-bit one could wrap: offset 4294967295 plus 2 would
  // become 1 and pass the check.
  if (static_cast<std::uint64_t>(offset) + n > buffer.GetLength()) throw VCM::EDataCorruption();
  return buffer.GetData() + offset;
}

// Positions on the first row of the table at or above {tableId, 0}; false when there is none.
bool SeekTableRows(TDB::CBTreeTable& catalogue, TDB::CTablePosition& position,
                   std::uint32_t tableId, VCM::CRecordBuffer& key, VCM::CRecordBuffer& data,
                   bool writeLock) {
  BuildCatalogueKey(tableId, 0, key);
  bool found = catalogue.Find(TDB::CBTreeTable::kSeekGreaterEqual, &position, position.page, key,
                              data, writeLock);
  // Find leaves the key of the row it reached in `key`, and that row may belong to a later table.
  // Seeking table 5 when it has no rows can land on {7, 0}, which the id comparison turns into
  // false.
  return found && CatalogueRowTableId(key) == tableId;
}

// Works from the lowest number up: once the row found is deleted, the same seek to {tableId, 0}
// reaches the next one, until it meets another table's row or the end. A table without rows costs
// one seek.
void DeleteRows(TDB::CBTreeTable& catalogue, TDB::CTransaction& transaction,
                std::uint32_t tableId) {
  TDB::CTablePosition position(catalogue, &transaction);
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  // Each delete seeks afresh: a delete may merge the leaf away under the position.
  while (SeekTableRows(catalogue, position, tableId, key, data, true)) {
    catalogue.DeleteRecord(&position, position.page, true);
  }
}

// Replaces the table's rows of the catalogue table `name` (created when missing) by one row per
// definition, numbered from 0.
template <typename Definition>
void ReplaceRows(TDB::CDatabase& database, TDB::CTransaction& transaction, const char* name,
                 std::uint32_t tableId, const CArray<Definition>& definitions,
                 void (*build)(std::uint32_t, std::uint32_t, const Definition&,
                               VCM::CRecordBuffer&, VCM::CRecordBuffer&)) {
  TDB::CBTreeTable catalogue(database, name, 0);
  catalogue.Open(&transaction);
  // Old rows go first so that a shorter list leaves no tail: replacing five fields by three would
  // otherwise keep rows 3 and 4, and a later read would return them as fields.
  DeleteRows(catalogue, transaction, tableId);
  TDB::CTablePosition position(catalogue, &transaction);
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  for (std::int32_t i = 0; i < definitions.GetCount(); ++i) {
    // Both builders start the two buffers over, so reusing them across rows carries nothing from
    // one row to the next.
    build(tableId, static_cast<std::uint32_t>(i), definitions[i], key, data);
    catalogue.AddRecord(&position, position.page, key, data, true);
  }
}

// Calls `row` with the key and data of each of the table's rows in key order.
template <typename Row>
void ForEachRow(TDB::CDatabase& database, TDB::CTransaction* transaction, const char* name,
                std::uint32_t tableId, Row row) {
  // Checked before the table is opened because opening creates a missing one, which ReplaceRows
  // relies on. A read reports no rows instead and leaves the database as it was.
  if (database.FindTable(name, transaction) == 0) return;
  TDB::CBTreeTable catalogue(database, name, 0);
  catalogue.Open(transaction);
  TDB::CTablePosition position(catalogue, transaction);
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  bool found = SeekTableRows(catalogue, position, tableId, key, data, false);
  while (found) {
    // The next Find reuses `data`, so the callback must copy whatever it keeps. The row number is
    // not passed on; callers get it from the order of the calls.
    row(data);
    found = catalogue.Find(TDB::CBTreeTable::kSeekNext, &position, position.page, key, data,
                           false) &&
            CatalogueRowTableId(key) == tableId;
  }
}

}  // namespace

// A field "Id" with type code 3 and options 0x2 becomes 02 49 64, 00 00 00 03, 00 02: nine bytes,
// with the name's length deciding where the rest starts.
void BuildSchemaRow(std::uint32_t tableId, std::uint32_t fieldNumber, const TSchemaField& field,
                    VCM::CRecordBuffer& key, VCM::CRecordBuffer& data) {
  BuildCatalogueKey(tableId, fieldNumber, key);
  data.Allocate(0);
  data.SetReadPosition(0);
  data.WriteString1(field.Name);
  data.WriteUInt32(static_cast<std::uint32_t>(field.Type));
  // Option bits above the low 16 are dropped, so 0x10002 is stored, and later read, as 0x0002.
  data.WriteUInt16(static_cast<std::uint16_t>(field.Options & 0xFFFF));
}

// An index on fields 2 and 5 that allows duplicates becomes 00 02, 01, 00 02, 00 05. The procedure
// suffix and SQL bodies are not written, so an index read back by ReadIndexRow lacks them.
void BuildIndexRow(std::uint32_t tableId, std::uint32_t indexNumber, const TSchemaIndex& index,
                   VCM::CRecordBuffer& key, VCM::CRecordBuffer& data) {
  BuildCatalogueKey(tableId, indexNumber, key);
  data.Allocate(0);
  data.SetReadPosition(0);
  data.WriteUInt16(static_cast<std::uint16_t>(index.Fields.GetCount()));
  // Any nonzero setting is stored as 1, so the exact value does not survive a round trip.
  data.WriteUInt8(index.Duplicates != 0 ? 1 : 0);
  for (const std::uint16_t field : index.Fields) data.WriteUInt16(field);
}

std::uint32_t CatalogueRowTableId(const VCM::CRecordBuffer& key) {
  if (key.GetLength() < kCatalogueKeySize) throw VCM::EDataCorruption();
  return VCM::Load32BE(key.GetData() + kCatalogueKeyTableIdOffset);
}

TSchemaField ReadSchemaRow(const VCM::CRecordBuffer& data) {
  TSchemaField field;
  // The count is a single byte, so n is at most 255 and the offsets below cannot overflow. With n
  // = 2 the name starts at 1, the type at 3 and the options at 7.
  const std::uint32_t n = *BytesAt(data, 0, 1);
  const std::uint8_t* name = BytesAt(data, 1, n);
  field.Name.assign(reinterpret_cast<const char*>(name), n);
  field.Type = static_cast<FieldType>(VCM::Load32BE(BytesAt(data, 1 + n, 4)));
  field.Options = VCM::Load16BE(BytesAt(data, 5 + n, 2));
  return field;
}

TSchemaIndex ReadIndexRow(const VCM::CRecordBuffer& data) {
  TSchemaIndex index;
  const std::uint32_t n = VCM::Load16BE(BytesAt(data, kIndexRowFieldCountOffset, 2));
  index.Duplicates = *BytesAt(data, kIndexRowDuplicatesOffset, 1);
  // One check covers the whole list before the loop reads it. n is at most 65535, so 2 * n stays
  // within 32 bits, and n = 0 passes when the row ends right after the duplicates byte.
  const std::uint8_t* fields = BytesAt(data, kIndexRowFieldsOffset, 2 * n);
  for (std::uint32_t i = 0; i < n; ++i) index.Fields.Add(VCM::Load16BE(fields + 2 * i));
  return index;
}

CArray<TSchemaField> SchemaFieldsOf(const TFieldEntry* fields) {
  CArray<TSchemaField> list;
  // The list has no count: the entry with a null Name ends it, and a list without one would be
  // read past its end.
  for (std::int32_t i = 0; fields[i].Name != nullptr; ++i) {
    TSchemaField field;
    field.Name = fields[i].Name;
    field.Type = fields[i].Type;
    field.Options = fields[i].Options;
    list.Add(std::move(field));
  }
  return list;
}

CArray<TSchemaIndex> SchemaIndexesOf(const TIndexEntry* indexes) {
  CArray<TSchemaIndex> list;
  for (std::int32_t i = 0; !IsIndexListEnd(indexes[i]); ++i) {
    const TIndexEntry& entry = indexes[i];
    TSchemaIndex index;
    for (std::int32_t f = 0; f < entry.FieldCount; ++f) index.Fields.Add(entry.Fields[f]);
    index.Duplicates = entry.Duplicates;
    // Null texts are skipped, which leaves the member as constructed.
    if (entry.ProcedureSuffix != nullptr) index.ProcedureSuffix = entry.ProcedureSuffix;
    if (entry.SqlServerBody != nullptr) index.SqlServerBody = entry.SqlServerBody;
    if (entry.SqliteBody != nullptr) index.SqliteBody = entry.SqliteBody;
    list.Add(std::move(index));
  }
  return list;
}

bool HasCatalogue(TDB::CDatabase& database, TDB::CTransaction* transaction) {
  return database.FindTable(kSchemaTableName, transaction) != 0 &&
         database.FindTable(kIndexesTableName, transaction) != 0;
}

void WriteCatalogueRows(TDB::CDatabase& database, TDB::CTransaction& transaction,
                        std::uint32_t tableId, const CArray<TSchemaField>& fields,
                        const CArray<TSchemaIndex>& indexes) {
  // If the second call throws, the first table's rows are already replaced inside the transaction,
  // so the caller has to abort it to keep the two lists in step.
  ReplaceRows(database, transaction, kSchemaTableName, tableId, fields, &BuildSchemaRow);
  ReplaceRows(database, transaction, kIndexesTableName, tableId, indexes, &BuildIndexRow);
}

void DeleteCatalogueRows(TDB::CDatabase& database, TDB::CTransaction& transaction,
                         std::uint32_t tableId) {
  for (const char* name : {kSchemaTableName, kIndexesTableName}) {
    // A missing table is passed over rather than created, and the other one is still cleared.
    if (database.FindTable(name, &transaction) == 0) continue;
    TDB::CBTreeTable catalogue(database, name, 0);
    catalogue.Open(&transaction);
    DeleteRows(catalogue, transaction, tableId);
  }
}

void ReadCatalogueRows(TDB::CDatabase& database, TDB::CTransaction* transaction,
                       std::uint32_t tableId, CArray<TSchemaField>& fields,
                       CArray<TSchemaIndex>& indexes) {
  // The callbacks below append, so rows from an earlier read would otherwise stay in front. A
  // corrupt row throws midway and leaves the rows read before it in the arrays.
  fields.RemoveAll(false);
  indexes.RemoveAll(false);
  ForEachRow(database, transaction, kSchemaTableName, tableId,
             [&](const VCM::CRecordBuffer& data) { fields.Add(ReadSchemaRow(data)); });
  ForEachRow(database, transaction, kIndexesTableName, tableId,
             [&](const VCM::CRecordBuffer& data) { indexes.Add(ReadIndexRow(data)); });
}

}  // namespace KORVAN::VDB
