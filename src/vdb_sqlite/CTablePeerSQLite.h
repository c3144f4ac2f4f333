#pragma once
// CTablePeerSQLite: the SQLite side of one open table.
//
// Open creates a missing table with its indexes, or brings an existing record table up to the
// static schema by adding missing columns (columns are matched by position only), creates the
// tables of a binary table (fragment rows, "<name>_frags" reference counts, and the fragment
// data table in the blob file), and rewrites the table's schema catalogue rows when they do
// not match the static schema.
//
// Binary tables come in two layouts (told apart by the column count of the row table):
//   fragment layout (6 columns)  fileid, streamid, revision, fragment, sha256, len
//                                "<name>_frags": sha256, type, refs
//                                blob file "<name>": sha256, data
//   legacy layout (5 columns)    fileid, streamid, revision, fragment, data
// New binary tables get the legacy layout in a client database or with "compatbinaries". The
// fragment store (CFragmentStoreSQLite) reads and keeps the fragment layout's pieces.
//
// The record cache of the table (SetCacheMode) is kept in the database's shared cache: a
// primary key of one to three 32-bit fields keys it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vcm/CArray.h"
#include "vcm/CByteBuffer.h"
#include "vdb/CCachedTablePeerSQL.h"
#include "vdb/CSQLGenerator.h"
#include "vdb/CTablePeer.h"
#include "vdb_sqlite/CFragmentStoreSQLite.h"

struct sqlite3;

namespace KORVAN::VDB {

class CDatabaseSQLite;
class CTablePeerSQLite : public CTablePeer, public CSQLGenerator, public CCachedTablePeerSQL {
 public:
  static constexpr std::size_t kHashSize = CFragmentStoreSQLite::kHashSize;

  CTablePeerSQLite(CDatabaseSQLite& database, CTable& table);
  // Close.
  ~CTablePeerSQLite() override;

  // CTablePeer.
  bool Open(std::string_view name, CTransaction* transaction, bool keepSuppliedIds,
            bool unlogged) override;
  void Close() override;
  void Drop(CTransaction* transaction) override;
  bool Exists(CTransaction* transaction, std::string_view name) override;
  void SetNextAutoIncValue(CTransaction* transaction, std::uint32_t value) override;
  CIteratorPeer* CreateIteratorPeer(std::int32_t index, CTransaction* transaction) override;
  CBinReadPeer* CreateBinReadPeer(CTransaction* transaction, std::uint32_t fileId,
                                  std::uint32_t streamId, std::uint32_t revision) override;
  CBinWritePeer* CreateBinWritePeer(CTransaction* transaction, std::uint32_t fileId,
                                    std::uint32_t streamId, std::uint32_t revision) override;
  std::string GetName() const override;
  std::string GetTableName() const override;
  std::string GetSchemaPrefix() const override;  // empty
  std::string GetFieldName(std::int32_t field) const override;
  void SetCacheMode(std::uint32_t flags) override;
  CTable& GetTable() const override;
  bool IsCacheCurrent() const override;  // the cache-complete answer
  bool HasFragments() const override;    // false for a legacy-layout binary table
  // The fragment store's, for a table that has one; nothing otherwise.
  void CheckFragments(IIntegReport& report, CTransaction* transaction) override;
  void CollectFragments(CTransaction* transaction) override;
  void FastCopyRevision(CTransaction* transaction, std::uint32_t sourceFileId,
                        std::uint32_t sourceStreamId, std::uint32_t sourceRevision,
                        std::uint32_t destinationFileId, std::uint32_t destinationStreamId,
                        std::uint32_t destinationRevision) override;

  // The fragment data and reference counts of a binary table in the fragment layout.
  CFragmentStoreSQLite& GetFragmentStore() { return m_fragments; }

  CDatabaseSQLite& GetDatabase() const { return m_database; }
  bool IsLegacyLayout() const { return m_legacyLayout; }
  bool IsOpen() const { return m_open; }
  bool GetKeepIdentities() const { return m_keepIdentities; }
  // The column names, one per field of the static field list.
  const CArray<std::string>& GetColumnNames() const { return m_columnNames; }

 private:
  bool OpenRecordTable(CTransaction* transaction);
  // A database opened read-only lacks the table (or, with `column`, that column of it): the
  // open fails as needing an upgrade. `table` names another table than this one.
  [[noreturn]] void FailMissing(const std::string& column, const std::string& table = {}) const;
  void OpenBinaryTable(CTransaction* transaction);
  void UpdateCatalogue(CTransaction* transaction, bool binary);
  // True when the catalogue holds the table's row and, for a record table, as many field and
  // index rows as the static schema has.
  bool IsCatalogueCurrent(sqlite3* handle, bool binary);
  void WriteCatalogue(sqlite3* handle, bool binary);
  // CCachedTablePeerSQL: the database lock.
  VCM::CCriticalSection& GetCacheOuterLock() override;
  // Throws EDatabaseError naming this table.
  [[noreturn]] void Fail(std::string message) const;
  std::string GetFragmentTableName() const { return m_name + "_frags"; }

  CDatabaseSQLite& m_database;
  CTable& m_table;
  std::string m_name;
  CArray<std::string> m_columnNames;
  bool m_legacyLayout = false;
  bool m_open = false;
  bool m_keepIdentities = false;
  bool m_binary = false;  // opened as a revision-data table
  CFragmentStoreSQLite m_fragments{*this};
};

}  // namespace KORVAN::VDB
