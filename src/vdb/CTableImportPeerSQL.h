#pragma once
// CTableImportPeerSQL: what the import peers of the SQL back ends (SQLite, ODBC) share. A back
// end supplies its statements (bind a parameter of the row INSERT, run it, run a catalogue
// statement); this class turns the restore's values into parameters, checks text lengths, writes
// the catalogue rows of a restored table and opens the revision streams.
//
// Rows: BeginRecord, one Put per field in field order (each binds the next parameter of the one
// prepared INSERT), EndRecord. Values the dump did not give are bound NULL. A String1 text over
// 255 bytes or a String2 text over 65535 bytes is refused by its Put (EStringFieldTooLong),
// since the record form of the field could not carry it back out.
//
// Encoded values (32-bit arrays, listings, integrations) are written in message form into a
// scratch buffer after its empty 8-byte header; the back end binds either the whole buffer
// (SQLite) or the value after the header (ODBC).
//
// WriteSchema records a record table's fields and indexes in the schema catalogue (a restored
// table is listed by the next dump without being opened): its old rows are deleted, then one
// table row, one row per field (all 32 option bits) and one per index (at most kMaxIndexFields
// key fields). A binary table's row was written when its binary table object opened; WriteSchema
// ends that object.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vcm/CArray.h"
#include "vdb/CSQLGenerator.h"
#include "vdb/CTableImportPeer.h"
#include "vdb/TableSchema.h"

namespace KORVAN::VCM {
class CBuffer;
}

namespace KORVAN::VDB {

class CBinaryTable;
class CDatabase;
class CTablePeer;
class CTransaction;

class CTableImportPeerSQL : public CTableImportPeer, public CSQLGenerator {
 public:
  // The most bytes a String1 and a String2 value can hold in the record form.
  static constexpr std::int32_t kMaxString1Bytes = 255;
  static constexpr std::int32_t kMaxString2Bytes = 65535;

  ~CTableImportPeerSQL() override;

  void WriteSchema() override;
  void BeginRecord() override;
  void PutInt8(std::int8_t value) override { BindInteger(NextParameter(), value); }
  void PutUInt8(std::uint8_t value) override { BindInteger(NextParameter(), value); }
  void PutUInt16(std::uint16_t value) override { BindUInt16(NextParameter(), value); }
  // The signed value of the same bits, as every statement of the back ends binds 32-bit fields.
  void PutUInt32(std::uint32_t value) override {
    BindInteger(NextParameter(), static_cast<std::int32_t>(value));
  }
  void PutString1(std::string_view text) override;
  void PutString2(std::string_view text) override;
  void PutString4(std::string_view text) override { BindString(NextParameter(), text); }
  void PutTimestamp(const wxDateTime& value) override { BindTimestamp(NextParameter(), value); }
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

 protected:
  // A value of a catalogue row.
  using TCatalogueValue = std::variant<std::int64_t, std::string>;

  CTableImportPeerSQL(SqlDialect dialect, CDatabase& database, CTransaction* transaction,
                      std::string tableName, bool binary, const CArray<TSchemaField>& fields,
                      const CArray<TSchemaIndex>& indexes, bool usesAutoInc);

  // Parameters of the row INSERT, numbered from 1.
  virtual void BindNull(int parameter) = 0;
  virtual void BindInteger(int parameter, std::int32_t value) = 0;
  virtual void BindUInt16(int parameter, std::uint16_t value) { BindInteger(parameter, value); }
  virtual void BindString(int parameter, std::string_view text) = 0;
  // Bytes of a value of any length; `length` 0 is an empty value.
  virtual void BindBytes(int parameter, const std::uint8_t* data, std::size_t length) = 0;
  virtual void BindHash20(int parameter, const std::uint8_t* data) = 0;
  virtual void BindTimestamp(int parameter, const wxDateTime& value) = 0;
  // The scratch buffer: the empty 8-byte header, then the value in message form.
  virtual void BindEncoded(int parameter, const VCM::CBuffer& buffer) = 0;
  // Makes the INSERT ready for a new row.
  virtual void StartRow() = 0;
  // Runs the INSERT of the bound row and leaves it ready for the next; a refused row throws.
  virtual void InsertRow() = 0;
  // Catalogue statements, on the restore's transaction.
  virtual void ExecuteCatalogue(const std::string& sql) = 0;
  virtual void InsertCatalogueRow(const std::string& sql,
                                  const std::vector<TCatalogueValue>& values) = 0;
  // The schema the catalogue tables are in; empty for none.
  virtual std::string CatalogueSchema() const = 0;

  // Opens the binary table object on the restore's transaction (which creates its tables and
  // its catalogue row); false when it does not open.
  bool OpenBinaryTable();
  CTablePeer* BinaryPeer() const;
  int NextParameter() { return ++m_parameterCount; }
  const std::string& GetTableName() const { return m_tableName; }
  const CArray<TSchemaField>& GetFields() const { return m_fields; }
  CArray<TSchemaField>& Fields() { return m_fields; }
  const CArray<TSchemaIndex>& GetIndexes() const { return m_indexes; }
  bool IsBinary() const { return m_binary; }
  bool UsesAutoIncrement() const { return m_usesAutoInc; }
  CTransaction* GetTransaction() const { return m_transaction; }

 private:
  // The text of the next field when it is longer than `maximum` bytes.
  void CheckLength(std::string_view text, std::int32_t maximum);
  VCM::CBuffer& StartScratch();
  void WriteCatalogue();

  CDatabase& m_database;
  CTransaction* m_transaction;
  std::string m_tableName;
  bool m_binary;
  CArray<TSchemaField> m_fields;
  CArray<TSchemaIndex> m_indexes;
  bool m_usesAutoInc;
  std::int32_t m_parameterCount = 0;
  std::unique_ptr<CBinaryTable> m_binaryTable;
  std::unique_ptr<VCM::CBuffer> m_scratch;
};

}  // namespace KORVAN::VDB
