#pragma once
// CTableExportPeerSQLite: reads one table of an SQLite database for the database dump, as the
// catalogue walk (CDatabaseSQLite::GetNextExportTable) describes it. Every statement runs on
// the calling connection context's handle, outside any transaction. The queries and the record
// form are CTableExportPeerSQL's; this class reads SQLite's columns:
//
//   type          column
//   0..3          integer
//   4, 5, 6, 12   UTF-8 text
//   7, 15         blob: 8-byte empty header, then the list in message form
//   8, 13         blob
//   9, 14         blob of exactly 20 bytes
//   10, 16        blob: 8-byte empty header, then the listing in message form
//   11            text "%Y-%m-%dT%H:%M:%S" (a date alone reads); invalid when it does not parse
//
// Binary tables in the fragment layout keep the fragment data in the blob file: the fragment
// store's query reads hash, type and reference count from "<name>_frags", and the data by hash
// through the binary table's peer.

#include <cstdint>
#include <string>

#include "vcm/CArray.h"
#include "vdb/CTableExportPeerSQL.h"
#include "vdb/TableSchema.h"
#include "vdb_sqlite/CSQLiteStatement.h"

namespace KORVAN::VDB {

class CDatabaseSQLite;

class CTableExportPeerSQLite : public CTableExportPeerSQL {
 public:
  // `keyFields`: the field numbers of index 0 (the primary key); `highestKey`: the highest value
  // of the first field, given for auto-increment tables.
  CTableExportPeerSQLite(CDatabaseSQLite& database, std::string tableName, bool binary,
                         const CArray<TSchemaField>& fields, const CArray<std::uint16_t>& keyFields,
                         bool usesAutoInc, std::uint32_t highestKey);
  ~CTableExportPeerSQLite() override;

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

 private:
  CSQLiteStatement& Statement(Query query);

  CDatabaseSQLite& m_database;
  CSQLiteStatement m_rowQuery;
  CSQLiteStatement m_fragmentRowQuery;
  CSQLiteStatement m_fragmentQuery;
};

}  // namespace KORVAN::VDB
