#pragma once
// CTableImportPeerSQLite: writes one table of a database dump into an SQLite database, inside
// the restore's transaction (every statement runs on the transaction's handle).
//
// Construction replaces the table: an existing table of the name (and, for a binary table, its
// "<name>_frags" table) is dropped, then a record table is created from the dump's schema, or a
// binary table is opened (which creates its fragment-layout tables and catalogue row). The name
// comes from the dump: it is refused (EDatabaseError) unless it matches [A-Za-z0-9_$]{1,128},
// before any statement is built from it; the existence tests bind it as a value.
//
// Rows: BeginRecord, one Put per field in field order (each binds the next parameter of the one
// prepared INSERT), EndRecord. A row the table refuses (a duplicate key, a missing NOT NULL
// value) throws from EndRecord and is not stored; a String1 text over 255 bytes or a String2 text
// over 65535 bytes is refused by its Put (EStringFieldTooLong), since the record form of the
// field could not carry it back out. WriteSchema records a record table's fields and indexes in
// the schema catalogue (a restored table is listed for the next dump without being opened) and
// ends the binary table object.

#include <cstdint>
#include <memory>
#include <string>

#include "vcm/CArray.h"
#include "vcm/CBuffer.h"
#include "vdb/CSQLGenerator.h"
#include "vdb/CTableImportPeer.h"
#include "vdb/TableSchema.h"
#include "vdb_sqlite/CSQLiteStatement.h"

struct sqlite3;

namespace KORVAN::VDB {

class CBinaryTable;
class CDatabaseSQLite;
class CTablePeerSQLite;
class CTransaction;

class CTableImportPeerSQLite : public CTableImportPeer, public CSQLGenerator {
 public:
  // The most bytes a String1 and a String2 value can hold in the record form.
  static constexpr std::int32_t kMaxString1Bytes = 255;
  static constexpr std::int32_t kMaxString2Bytes = 65535;

  CTableImportPeerSQLite(CDatabaseSQLite& database, CTransaction* transaction,
                         const std::string& tableName, bool binary,
                         const CArray<TSchemaField>& fields, const CArray<TSchemaIndex>& indexes,
                         bool usesAutoInc);
  ~CTableImportPeerSQLite() override;

  void WriteSchema() override;
  void BeginRecord() override;
  void PutInt8(std::int8_t value) override { BindInt(value); }
  void PutUInt8(std::uint8_t value) override { BindInt(value); }
  void PutUInt16(std::uint16_t value) override { BindInt(value); }
  // The signed value of the same bits, as every statement of the back end binds 32-bit fields.
  void PutUInt32(std::uint32_t value) override { BindInt(static_cast<std::int32_t>(value)); }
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
  VFH::CWriteStream* CreateRevisionStream(std::uint32_t fileId, std::uint32_t streamId,
                                          std::uint32_t revision) override;
  void AddRevisionRow(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                      std::uint32_t fragment, const VCM::CSHA256Hash::Digest& hash,
                      std::uint32_t length) override;
  void AddFragment(const VCM::CSHA256Hash::Digest& hash, const VCM::CByteBuffer& data,
                   std::uint16_t type, std::int32_t referenceCount) override;

 private:
  // The next parameter of the row.
  int NextParameter() { return ++m_parameterCount; }
  void BindInt(std::int32_t value) { m_insert.BindInt(NextParameter(), value); }
  void BindText(std::string_view text);
  // The scratch buffer started over with its empty 8-byte header; the value goes after it.
  VCM::CBuffer& StartScratch();
  void BindScratch();
  // The text of the next field when it is longer than `maximum` bytes.
  void CheckLength(std::string_view text, std::int32_t maximum);
  void DropTableIfPresent(const std::string& name);
  void WriteCatalogue();
  CTablePeerSQLite* BinaryPeer() const;

  CDatabaseSQLite& m_database;
  CTransaction* m_transaction;
  sqlite3* m_handle;
  std::string m_tableName;
  bool m_binary;
  CArray<TSchemaField> m_fields;
  CArray<TSchemaIndex> m_indexes;
  bool m_usesAutoInc;
  CSQLiteStatement m_insert;
  CSQLiteStatement m_fragmentRowInsert;
  CSQLiteStatement m_fragmentInsert;
  std::int32_t m_parameterCount = 0;
  std::unique_ptr<CBinaryTable> m_binaryTable;
  VCM::CBuffer m_scratch;
};

}  // namespace KORVAN::VDB
