#pragma once
// CTableImportPeerSQLite: writes one table of a database dump into an SQLite database, inside
// the restore's transaction (every statement runs on the transaction's handle). Rows, text
// limits and catalogue rows are CTableImportPeerSQL's; this class binds SQLite's values:
// integers, UTF-8 texts, blobs (encoded values with their empty 8-byte header), dates as
// "%Y-%m-%dT%H:%M:%S" text in UTC. An empty byte value is stored NULL.
//
// Construction replaces the table: an existing table of the name (and, for a binary table, its
// "<name>_frags" table) is dropped, then a record table is created from the dump's schema, or a
// binary table is opened (which creates its fragment-layout tables and catalogue row). The name
// comes from the dump: it is refused (EDatabaseError) unless it matches [A-Za-z0-9_$]{1,128},
// before any statement is built from it; the existence tests bind it as a value.
//
// Fragment rows go into the binary table, fragments' data into the blob file and their hash,
// type and reference count into "<name>_frags", as the dump gives them.

#include <cstdint>
#include <string>

#include "vcm/CArray.h"
#include "vdb/CTableImportPeerSQL.h"
#include "vdb/TableSchema.h"
#include "vdb_sqlite/CSQLiteStatement.h"

struct sqlite3;

namespace KORVAN::VDB {

class CDatabaseSQLite;
class CTablePeerSQLite;
class CTransaction;

class CTableImportPeerSQLite : public CTableImportPeerSQL {
 public:
  CTableImportPeerSQLite(CDatabaseSQLite& database, CTransaction* transaction,
                         const std::string& tableName, bool binary,
                         const CArray<TSchemaField>& fields, const CArray<TSchemaIndex>& indexes,
                         bool usesAutoInc);
  ~CTableImportPeerSQLite() override;

  void AddRevisionRow(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                      std::uint32_t fragment, const VCM::CSHA256Hash::Digest& hash,
                      std::uint32_t length) override;
  void AddFragment(const VCM::CSHA256Hash::Digest& hash, const VCM::CByteBuffer& data,
                   std::uint16_t type, std::int32_t referenceCount) override;

 protected:
  void BindNull(int parameter) override { m_insert.BindNull(parameter); }
  void BindInteger(int parameter, std::int32_t value) override {
    m_insert.BindInt(parameter, value);
  }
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
  std::string CatalogueSchema() const override { return {}; }

 private:
  void DropTableIfPresent(const std::string& name);
  CTablePeerSQLite* SQLitePeer() const;

  CDatabaseSQLite& m_database;
  sqlite3* m_handle;
  CSQLiteStatement m_insert;
  CSQLiteStatement m_catalogueInsert;
  std::string m_catalogueSql;  // the text m_catalogueInsert holds
  CSQLiteStatement m_fragmentRowInsert;
  CSQLiteStatement m_fragmentInsert;
};

}  // namespace KORVAN::VDB
