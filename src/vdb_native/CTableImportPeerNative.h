#pragma once
// CTableImportPeerNative: writes one table of a database restore into a native database, inside
// the restore's transaction. Making the peer empties the table, so the import replaces its
// contents; WriteSchema puts the table's field and index definitions into the catalogue
// (NativeCatalogue.h); then each row arrives as BeginRecord, one Put per field in field-list
// order, EndRecord, or, for a revision-data table, as one write stream per revision.
//
// Row data is the packed record of NativeRecordLayout.h: each Put appends its value in that
// layout and notes the offset where the value starts, so the n-th offset belongs to field n.
// EndRecord builds the key of every index definition from those values, with the iterator
// peer's key rules (NativeRecordLayout.h): integers as stored, short texts as key texts
// (lower-cased under option 0x2), byte buffers with their length, times and 20-byte values as
// stored; other types add nothing. Then
//
//   B-TREE  NAME   OPTION BITS (CBTreeTable.h)        ENTRY
//   0       t      0x10, plus 0x1 for auto-increment   key 0 -> the row data
//   i > 0   t_i    0x10, plus 0x2 for duplicates       key i -> key 0 (no entry when a field with
//                                                      option 0x1 holds its empty value)
//
// Only the ordinary indexes get B-trees, as the table peer opens them: for a table of the
// system's schemas those its compiled index list counts as ordinary, else the definitions
// before the first without key fields. A dump does not tell stored-procedure indexes apart, and
// filling a B-tree for one (a query's parameters, not a key: "unique" over values that repeat)
// would refuse rows as duplicates that no reader ever looks up there.
//
// The auto-increment counter of B-tree 0 is set to the imported next value (again after each
// row when the B-tree's unique suffix draws from the same counter), and the imported ids are
// kept as they come.
//
// Revision-data tables are opened as a binary table (CBinaryTable) through the database's table
// peer; their revisions are deleted when the peer is made and written back through the binary
// writers of the table peer, in the import's transaction, each wrapped in a write stream by the
// installed revision stream factory.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tdb/CBTreeTable.h"
#include "tdb/CTablePosition.h"
#include "vcm/CArray.h"
#include "vcm/CRecordBuffer.h"
#include "vdb/CTableImportPeer.h"
#include "vdb/TableSchema.h"

namespace KORVAN::TDB {
class CDatabase;
class CTransaction;
}  // namespace KORVAN::TDB

namespace KORVAN::VDB {

class CBinaryTable;
class CDatabase;
class CDatabaseNative;
class CTransaction;

class CTableImportPeerNative : public CTableImportPeer {
 public:
  // Opens (creating when missing) and empties the table's B-trees, or its revisions.
  CTableImportPeerNative(CDatabaseNative& database, CTransaction* transaction,
                         const std::string& tableName, bool revisionTable,
                         const CArray<TSchemaField>& fields, const CArray<TSchemaIndex>& indexes,
                         bool usesAutoIncrement, std::uint32_t nextAutoIncValue);
  ~CTableImportPeerNative() override;

  void WriteSchema() override;
  void BeginRecord() override;
  void PutInt8(std::int8_t value) override;
  void PutUInt8(std::uint8_t value) override;
  void PutUInt16(std::uint16_t value) override;
  void PutUInt32(std::uint32_t value) override;
  void PutString1(std::string_view text) override;
  void PutString2(std::string_view text) override;
  void PutString4(std::string_view text) override;
  void PutTimestamp(const wxDateTime& value) override;
  void PutFilePath(const VCM::CFilePath& value) override;
  void PutBinary(const VCM::CByteBuffer& value) override;
  void PutHash20(std::span<const std::uint8_t, kHash20Size> value) override;
  void PutUInt32Array(const CArray<std::uint32_t>& values) override;
  void PutDirectoryData(VCM::CDirectoryData& value) override;
  void PutDirectoryData2(VCM::CDirectoryData2& value) override;
  void PutProperties(const VCM::CPropertyList& value) override;
  void PutIntegrations(const CArray<VCM::TIntegration>& value) override;
  void EndRecord() override;
  // None for an ordinary table, without a binary file, or when the stream does not open.
  VFH::CWriteStream* CreateRevisionStream(std::uint32_t fileId, std::uint32_t streamId,
                                          std::uint32_t revision) override;
  // The stream of CreateRevisionStream writes the row; native revision data has no fragments.
  void AddRevisionRow(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                      const VCM::CSHA256Hash::Digest&, std::uint32_t) override {}
  void AddFragment(const VCM::CSHA256Hash::Digest&, const VCM::CByteBuffer&, std::uint16_t,
                   std::int32_t) override {}

  // The table id: the root page of B-tree 0 (0 for a revision-data table).
  std::uint32_t GetTableId() const { return m_tableId; }

  // The number of index definitions that get a B-tree (see above).
  static std::int32_t CountIndexBTrees(CDatabase& database, const std::string& tableName,
                                       const CArray<TSchemaIndex>& indexes);

  // The key of `index` built from a packed row whose field values start at `offsets`; false
  // when a field with option 0x1 holds its empty value in an index other than 0 (`key` then
  // partly built). EDataCorruption when a value runs past the data, EArrayIndexOutOfRange for
  // a field number outside the definitions or the offsets.
  static bool BuildImportKey(const CArray<TSchemaField>& fields, const TSchemaIndex& index,
                             bool primary, const VCM::CRecordBuffer& data,
                             const CArray<std::uint32_t>& offsets, VCM::CRecordBuffer& key);

 private:
  struct TBTree {
    std::unique_ptr<TDB::CBTreeTable> table;
    std::unique_ptr<TDB::CTablePosition> position;
  };

  void OpenRevisionTable(const std::string& tableName);
  void OpenBTrees(const std::string& tableName, bool usesAutoIncrement,
                  std::uint32_t nextAutoIncValue);
  // Notes where the next value starts.
  void NoteOffset();

  CDatabaseNative& m_database;
  TDB::CDatabase& m_engine;
  CTransaction* m_transaction;
  TDB::CTransaction* m_engineTransaction;
  const CArray<TSchemaField>& m_fields;
  const CArray<TSchemaIndex>& m_indexes;
  const bool m_autoIncrement;
  const std::uint32_t m_nextAutoIncValue;
  std::uint32_t m_tableId = 0;
  std::vector<TBTree> m_btrees;
  // The revision-data table; null for an ordinary table or without a binary file.
  std::unique_ptr<CBinaryTable> m_binaryTable;
  VCM::CRecordBuffer m_data;
  CArray<std::uint32_t> m_offsets;
  std::vector<VCM::CRecordBuffer> m_keys;
};

}  // namespace KORVAN::VDB
