#pragma once
// CTableExportPeerODBC: reads one table of an ODBC database (SQL Server, MySQL, generic ODBC) for
// the database dump, as the catalogue walk (CDatabaseODBC::GetNextExportTable) describes it.
// Every statement runs on the calling owner's connection (CDatabaseODBC::GetConnection),
// outside any transaction, prepared read-only. The queries and the record form are
// CTableExportPeerSQL's; this class reads the columns as the ODBC iterator peer stores them
// (CODBCStatement):
//
//   type          column
//   0..3          integer (SQL_C_SLONG); NULL reads 0
//   4, 5, 6, 12   wide text, read whole; NULL reads ""
//   7, 10, 15, 16 binary: the value in message form without a header
//   8, 13         binary, read whole
//   9, 14         binary of exactly 20 bytes; a NULL SHA-1 reads as 20 zero bytes
//   11            SQL timestamp (UTC); NULL reads the invalid time
//
// The record query runs with a query time-out of kRowQueryTimeoutSeconds. Binary tables in the
// fragment layout read their fragments, data included, from "<name>_frags" in hash order.
// A failing read builds the "SQLGetData" error text, writes the call-trace line and throws
// EDatabaseError naming the statement's table (none for the record query).

#include <cstdint>
#include <string>

#include "vcm/CArray.h"
#include "vdb/CTableExportPeerSQL.h"
#include "vdb/TableSchema.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB {

class CDatabaseODBC;

class CTableExportPeerODBC : public CTableExportPeerSQL {
 public:
  static constexpr std::uint32_t kRowQueryTimeoutSeconds = 1800;

  // `tableName`: the catalogue's name, prefix included; `keyFields`: the field numbers of index
  // 0; `highestKey`: the highest value of the first field, given for auto-increment tables.
  CTableExportPeerODBC(CDatabaseODBC& database, const std::string& tableName, bool binary,
                       const CArray<TSchemaField>& fields, const CArray<std::uint16_t>& keyFields,
                       bool usesAutoInc, std::uint32_t highestKey);
  ~CTableExportPeerODBC() override;

  bool GetNextFragment(VCM::CSHA256Hash::Digest& hash, VCM::CByteBuffer& data,
                       std::uint16_t& type, std::int32_t& referenceCount) override;

 protected:
  bool IsPrepared(Query query) const override;
  void Prepare(Query query, const CTable* table, const std::string& sql) override;
  bool Fetch(Query query) override;
  std::int64_t ColumnInt(Query query, int column) override;
  std::string ColumnText(Query query, int column) override;
  bool ColumnBytes(Query query, int column, std::span<const std::uint8_t>& bytes) override;
  bool LoadEncoded(int column, VCM::CBuffer& buffer) override;
  wxDateTime ColumnTimestamp(int column) override;
  bool NullHashReadsZero() const override { return true; }

 private:
  CODBCStatement& Statement(Query query);
  // Throws the "SQLGetData" error of a failed read of the statement.
  [[noreturn]] void FailRead(CODBCStatement& statement, std::int32_t result, int line);

  CDatabaseODBC& m_database;
  CODBCStatement m_rowQuery;
  CODBCStatement m_fragmentRowQuery;
  CODBCStatement m_fragmentQuery;
};

}  // namespace KORVAN::VDB
