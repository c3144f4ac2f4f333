#pragma once
// CFragmentStoreODBC: the revision-data tables of one ODBC binary table, and what the table
// peer and its binary peers do to them as a whole: creating them (and on SQL Server their
// stored procedures), telling the layout, removing a revision with its references, collecting
// unreferenced fragments and copying a revision by reference.
//
// Tables (created by the SQL generator; names quoted, qualified with the schema except on
// MySQL):
//   fragment layout (6 columns)
//     "<name>"        fileid, streamid, revision, fragment, sha256 BINARY(32), len
//                     key (fileid, streamid, revision, fragment)
//     "<name>_frags"  sha256 BINARY(32), data (VARBINARY(MAX) on SQL Server, LONGBLOB on
//                     MySQL), type (RevisionFragments: 0 plain, 1 snappy), refs; key (sha256)
//   legacy layout (5 columns, made under "compatbinaries")
//     "<name>"        fileid, streamid, revision, fragment, data: consecutive pieces of at most
//                     GetRowDataSize bytes, as they are
// The layout is told by the row table's column count when the table opens.
//
// SQL Server runs every fragment-layout write, read, removal and fast copy as one call of a
// stored procedure ("S_<name>_ins2", "_read2", "_rmdata2", "_fastcopy2", created when missing,
// never replaced). A legacy-layout table uses "S_<name>_ins" and "S_<name>_read" when both
// exist (and then gets "S_<name>_rmdata"). MySQL and other ODBC databases run the same steps
// as plain statements of the binary peers.
//
// Invariants of the fragment layout, kept by every path here and in the peers:
//   1. every hash a row names has a fragment; a fragment's refs equals the number of rows that
//      name its hash (removal and fast copy count per row, so a piece repeated within a
//      revision is counted as often as it repeats);
//   2. a fragment is deleted only when its refs is 0 or less and no row names its hash.

#include <cstdint>
#include <string>
#include <vector>

#include "vdb/CSQLGenerator.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB {

class CTablePeerODBC;
class CTransaction;

class CFragmentStoreODBC {
 public:
  static constexpr std::int32_t kFragmentLayoutColumns = 6;
  static constexpr std::int32_t kLegacyLayoutColumns = 5;
  static constexpr std::uint32_t kMinRowDataSize = 1024;
  static constexpr std::uint32_t kMaxRowDataSize = 65536;
  static constexpr std::uint32_t kCollectTimeoutSeconds = 14400;

  // Stored-procedure names, schema-qualified and quoted for calls; empty when there is none.
  struct TProcedures {
    std::string Insert;
    std::string Read;
    std::string Remove;
    std::string FastCopy;
  };

  explicit CFragmentStoreODBC(CTablePeerODBC& peer);
  CFragmentStoreODBC(const CFragmentStoreODBC&) = delete;
  CFragmentStoreODBC& operator=(const CFragmentStoreODBC&) = delete;

  // Creates the missing tables (fragment layout unless the database says "compatbinaries"),
  // tells the layout, and on SQL Server creates the missing procedures. The peer's name is set.
  void Open(CTransaction* transaction);

  bool IsLegacyLayout() const { return m_legacyLayout; }
  // Bytes per row of the legacy layout: the data column's size, 1024 to 65536.
  std::uint32_t GetRowDataSize() const { return m_rowDataSize; }
  const TProcedures& GetProcedures() const { return m_procedures; }

  // Quoted names of the row table and the fragment table.
  std::string RowTable() const;
  std::string FragmentTable() const;

  // SQL Server: the CREATE PROCEDURE texts of the fragment layout, in creation order (insert,
  // read, remove, fast copy), and of the legacy layout's removal.
  std::vector<std::string> BuildProcedureStatements() const;
  std::string BuildLegacyRemoveProcedure() const;
  // The same for a table of that (checked) name in the schema, by the generator's quoting.
  static std::vector<std::string> BuildProcedureStatements(const CSQLGenerator& generator,
                                                           const std::string& schema,
                                                           const std::string& tableName);
  static std::string BuildLegacyRemoveProcedure(const CSQLGenerator& generator,
                                                const std::string& schema,
                                                const std::string& tableName);

  // Statement texts of the peers. The read query answers sha256, data, type, fragment (and on
  // plain SQL refs) per row of the revision in fragment order, also for a row whose fragment
  // is missing (its data NULL); the legacy query answers data.
  std::string BuildReadQuery() const;
  // Fragment layout: the procedure call (SQL Server) or the row insert; legacy layout: the
  // procedure call or the plain insert.
  std::string BuildInsert() const;
  std::string BuildRefsIncrement() const;
  std::string BuildFragmentInsert() const;
  std::string BuildExists(std::uint32_t fileId, std::uint32_t streamId,
                          std::uint32_t revision) const;

  // Removes the revision's rows; in the fragment layout every fragment they name first loses
  // one reference per row.
  void RemoveRevision(OdbcHandle connection, std::uint32_t fileId, std::uint32_t streamId,
                      std::uint32_t revision);
  // Deletes the fragments of 0 references or less that no row names (fragment layout only).
  void Collect(CTransaction* transaction);
  // Copies the source revision's rows under the destination triple, each hash gaining one
  // reference per copied row. Throws "Fast copy error" when the source has no rows.
  void FastCopyRevision(CTransaction* transaction, std::uint32_t sourceFileId,
                        std::uint32_t sourceStreamId, std::uint32_t sourceRevision,
                        std::uint32_t destinationFileId, std::uint32_t destinationStreamId,
                        std::uint32_t destinationRevision);

  // SQL Server: whether a stored procedure of that bare name exists.
  bool ProcedureExists(OdbcHandle connection, const std::string& name);

 private:
  bool IsSqlServer() const;
  // The quoted, schema-qualified name of the procedure S_<name><suffix>.
  std::string ProcedureName(const char* suffix) const;
  void Execute(OdbcHandle connection, const std::string& sql);
  void ChooseProcedures(OdbcHandle connection);

  CTablePeerODBC& m_peer;
  TProcedures m_procedures;
  std::uint32_t m_rowDataSize = kMinRowDataSize;
  bool m_legacyLayout = false;
};

}  // namespace KORVAN::VDB
