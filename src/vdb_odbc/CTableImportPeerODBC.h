#pragma once
// CTableImportPeerODBC: writes one table of a database dump into an ODBC database (SQL Server,
// MySQL, generic ODBC), inside the restore's transaction: every statement runs on the
// transaction's connection. Rows, text limits and catalogue rows are CTableImportPeerSQL's; this
// class binds each value as the ODBC iterator peer stores it (CODBCStatement): integers (a
// 16-bit value as its signed form), wide texts (the empty text as one NUL), binary values
// (encoded values without their message header), dates as SQL timestamps in UTC (the unset date
// and every date not after 1970-01-01 00:00:00 as NULL).
//
// Construction replaces the table. Its name is the database prefix followed by the dump's name;
// it is refused (EDatabaseError) unless it matches [A-Za-z0-9_$]{1,128}, before any statement is
// built from it. When a table of the name exists it is dropped and its catalogue rows deleted
// (and, for a binary table, "<name>_frags" dropped). A record table is then created from the
// dump's schema in the database's schema (on MySQL with the table options CTablePeerODBC gives
// its tables); a binary table is opened through the database's table peer (which creates its
// tables and catalogue row).
//
// On SQL Server an auto-increment table takes the dump's key values with IDENTITY_INSERT on from
// construction to destruction (the setting belongs to the connection, so it is switched off
// before the restore commits). MySQL takes explicit values into an AUTO_INCREMENT column as they
// are.

#include <cstdint>
#include <string>
#include <vector>

#include "vcm/CArray.h"
#include "vdb/CTableImportPeerSQL.h"
#include "vdb/TableSchema.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB {

class CDatabaseODBC;
class CTransaction;

class CTableImportPeerODBC : public CTableImportPeerSQL {
 public:
  // `tableName`: the table's name in the database, prefix included.
  CTableImportPeerODBC(CDatabaseODBC& database, CTransaction* transaction,
                       const std::string& tableName, bool binary,
                       const CArray<TSchemaField>& fields, const CArray<TSchemaIndex>& indexes,
                       bool usesAutoInc);
  ~CTableImportPeerODBC() override;

  // Fragment rows and fragments as the dump gives them, reference counts included; the length
  // carries all 32 bits.
  void AddRevisionRow(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                      std::uint32_t fragment, const VCM::CSHA256Hash::Digest& hash,
                      std::uint32_t length) override;
  void AddFragment(const VCM::CSHA256Hash::Digest& hash, const VCM::CByteBuffer& data,
                   std::uint16_t type, std::int32_t referenceCount) override;

  // The statement that switches SQL Server's identity insert for the table on or off.
  static std::string BuildIdentityInsert(const CDatabaseODBC& database,
                                         const std::string& tableName, bool on);

 protected:
  void BindNull(int parameter) override;
  void BindInteger(int parameter, std::int32_t value) override;
  void BindUInt16(int parameter, std::uint16_t value) override;
  void BindString(int parameter, std::string_view text) override;
  void BindBytes(int parameter, const std::uint8_t* data, std::size_t length) override;
  void BindHash20(int parameter, const std::uint8_t* data) override;
  void BindTimestamp(int parameter, const wxDateTime& value) override;
  void BindEncoded(int parameter, const VCM::CBuffer& buffer) override;
  void StartRow() override;
  void InsertRow() override;
  void ExecuteCatalogue(const std::string& sql) override;
  void InsertCatalogueRow(const std::string& sql,
                          const std::vector<TCatalogueValue>& values) override;
  std::string CatalogueSchema() const override;

 private:
  // Parameter buffers of a statement, bound by this class: each stays where it is while bound.
  struct TParameters {
    std::vector<std::vector<std::uint8_t>> Buffers;
    std::vector<std::int64_t> Indicators;  // SQLLEN each
  };
  // Binds `length` bytes (copied) as parameter `parameter`; null data binds NULL.
  void Bind(CODBCStatement& statement, TParameters& parameters, int parameter,
            std::int16_t valueType, std::int16_t sqlType, std::uint64_t columnSize,
            std::int16_t decimalDigits, const void* data, std::size_t length);
  void BindLongBinary(CODBCStatement& statement, TParameters& parameters, int parameter,
                      const std::uint8_t* data, std::size_t length);
  void PrepareInsert();
  void Execute(const std::string& sql);
  void DropTableIfPresent(const std::string& name, bool withCatalogueRows);

  CDatabaseODBC& m_database;
  OdbcHandle m_connection;
  bool m_identityInsert = false;
  CODBCStatement m_insert;
  TParameters m_insertParameters;
  CODBCStatement m_catalogueInsert;
  std::string m_catalogueSql;  // the text m_catalogueInsert holds
  CODBCStatement m_fragmentRowInsert;
  CODBCStatement m_fragmentInsert;
  TParameters m_fragmentParameters;
};

}  // namespace KORVAN::VDB
