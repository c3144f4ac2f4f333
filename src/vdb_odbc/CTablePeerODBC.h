#pragma once
// CTablePeerODBC: the ODBC side of one open record table: the table's names, a missing table
// created with its indexes, an existing one brought up to the static schema, the table's rows
// in the schema catalogue, dropping, and the table's record cache. Opened with the unlogged
// flag it is a binary (revision-data) table: its tables, layout and procedures are kept by its
// fragment store (CFragmentStoreODBC), its catalogue row says isbinary, and it makes the binary
// read and write peers. On SQL Server every Open creates the missing stored procedures of the
// table's procedure indexes (IndexProcedures.h).
//
// Names: GetTableName is the prefix followed by the descriptor's (or the given) name; a name
// that already begins with the prefix (compared without regard to case) is taken as it is.
// Exists puts the prefix in front of a name that does not begin with it exactly. GetName,
// which statements address, is that name qualified with the schema, except on MySQL, where the
// connection's database is the schema and a dotted name would be read as one identifier. Every
// name passes the generator's name check ([A-Za-z0-9_$], at most 128 characters) before any
// statement is made, and statements quote it.
//
// Opening an existing table matches its columns to the fields by position alone and adds every
// field past the last column (ALTER TABLE ... ADD), and widens a text column narrower than its
// field's maximum length (on SQL Server also converts a VARCHAR one to NVARCHAR). The catalogue
// rows (korvan_schema_tables,
// _fields, _indexes) are rewritten when the table's row is missing or the stored field or
// index count differs from the static schema; the field rows carry the database's column
// names. A view is neither created nor catalogued.
//
// The record cache of the table (SetCacheMode) is kept in the database's shared cache: a
// primary key of one to three 32-bit fields keys it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vcm/CArray.h"
#include "vdb/CCachedTablePeerSQL.h"
#include "vdb/CSQLGenerator.h"
#include "vdb/CTablePeer.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB {

class CDatabaseODBC;
class CFragmentStoreODBC;

class CTablePeerODBC : public CTablePeer, public CSQLGenerator, public CCachedTablePeerSQL {
 public:
  CTablePeerODBC(CDatabaseODBC& database, CTable& table);
  ~CTablePeerODBC() override;

  // CTablePeer.
  bool Open(std::string_view name, CTransaction* transaction, bool keepSuppliedIds,
            bool unlogged) override;
  void Close() override;
  void Drop(CTransaction* transaction) override;
  bool Exists(CTransaction* transaction, std::string_view name) override;
  void SetNextAutoIncValue(CTransaction* transaction, std::uint32_t value) override;
  CIteratorPeer* CreateIteratorPeer(std::int32_t index, CTransaction* transaction) override;
  // Binary tables only (null otherwise); the reader is null when the revision has no row.
  CBinReadPeer* CreateBinReadPeer(CTransaction* transaction, std::uint32_t fileId,
                                  std::uint32_t streamId, std::uint32_t revision) override;
  CBinWritePeer* CreateBinWritePeer(CTransaction* transaction, std::uint32_t fileId,
                                    std::uint32_t streamId, std::uint32_t revision) override;
  std::string GetName() const override;
  std::string GetTableName() const override;
  std::string GetSchemaPrefix() const override;  // "schema." on SQL Server, else empty
  std::string GetFieldName(std::int32_t field) const override;
  void SetCacheMode(std::uint32_t flags) override;
  CTable& GetTable() const override;
  bool IsCacheCurrent() const override;
  bool HasFragments() const override;
  void CheckFragments(IIntegReport& report, CTransaction* transaction) override;
  void CollectFragments(CTransaction* transaction) override;
  void FastCopyRevision(CTransaction* transaction, std::uint32_t sourceFileId,
                        std::uint32_t sourceStreamId, std::uint32_t sourceRevision,
                        std::uint32_t destinationFileId, std::uint32_t destinationStreamId,
                        std::uint32_t destinationRevision) override;

  CDatabaseODBC& GetDatabase() const { return m_database; }
  bool GetKeepIdentities() const { return m_keepIdentities; }
  bool IsOpen() const { return m_open; }
  // What follows the CREATE TABLE text of every table of the dialect (MySQL: its character set
  // and collation).
  static const char* TableOptions(SqlDialect dialect);
  // The binary table's store; a bug unless opened as a binary table.
  CFragmentStoreODBC& GetFragmentStore() const;
  // The CREATE TABLE and CREATE INDEX texts of the table under the name (tests read them).
  std::vector<std::string> BuildCreateStatements(const std::string& name);
  // Throws the "needs upgrade" error of a read-only database that lacks the table or (with
  // `column`) one of its columns.
  [[noreturn]] void FailMissing(const std::string& table, const std::string& column = {}) const;

 private:
  std::string Qualified(const std::string& name) const;
  // Adds the fields past the table's last column, widens columns too narrow for their field,
  // and takes the column names.
  void SynchroniseColumns(CTransaction* transaction, OdbcHandle connection);
  // MySQL: false when the field's column must be LONGTEXT or LONGBLOB and its type (as the
  // driver names it) is another.
  bool HasMySQLLongType(const std::string& columnType, const TFieldEntry& field) const;
  // Re-defines a too-narrow text or byte-buffer column (not of the primary key) by its field's
  // definition; except on MySQL, whose MODIFY COLUMN keeps them, the secondary indexes over it are
  // dropped first and made again after.
  void AlterColumn(OdbcHandle connection, std::int32_t field);
  bool IndexExists(OdbcHandle connection, const std::string& name);
  void CreateTable(OdbcHandle connection);
  // SQL Server: creates the missing stored procedures of the table's procedure indexes.
  void CreateIndexProcedures(OdbcHandle connection);
  // True when the catalogue holds the table's row and as many field and index rows as the
  // static schema has.
  bool IsCatalogueCurrent(OdbcHandle connection);
  void WriteCatalogue(OdbcHandle connection);
  // The name from the given (or descriptor's) name and the prefix, checked.
  void TakeName(std::string_view name);
  // CCachedTablePeerSQL: the connection pool's lock.
  VCM::CCriticalSection& GetCacheOuterLock() override;

  CDatabaseODBC& m_database;
  CTable& m_table;
  std::string m_name;  // prefixed
  CArray<std::string> m_columnNames;
  bool m_open = false;
  bool m_keepIdentities = false;
  std::unique_ptr<CFragmentStoreODBC> m_fragments;  // binary tables only
};

}  // namespace KORVAN::VDB
