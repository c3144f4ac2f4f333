/*
 * Stores binary data as numbered fragments per file, stream and revision, sharing equal fragments
 * through their SHA-256 hash. In the current layout the row table holds only hash and length,
 * while the "_frags" table holds the data with a count of the rows that refer to it. Open has to
 * run first: it creates what is absent, tells the layout by the column count and, on SQL Server,
 * settles the procedure names. The statement builders and whole-revision operations then choose
 * their SQL by that layout and by whether a procedure name is set. Removing a revision only lowers
 * counts; Collect deletes the unreferenced fragments later. The legacy layout keeps the data in
 * the rows and has no counts.
 */
#include "vdb_odbc/CFragmentStoreODBC.h"

#include <algorithm>
#include <string_view>

#include "vcm/TextUtils.h"
#include "vdb/CTable.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_odbc/CDatabaseODBC.h"
#include "vdb_odbc/CTablePeerODBC.h"
#include "vdb_odbc/Messages.h"
#include "vdb_odbc/ODBCCalls.h"

namespace KORVAN::VDB {

namespace {

// Procedure and statement texts: {P} the procedure, {R} the row table, {F} the fragment table,
// each quoted and schema-qualified. Every procedure sets NOCOUNT: otherwise each statement's
// row count comes back as a result of its own before the next, and an error raised after the
// first statement waits, unread, behind it.
constexpr const char kInsertProcedure[] =
    "CREATE PROCEDURE {P} (@fileid int, @streamid int, @revision int, @fragment int, @type int, "
    "@sha256 BINARY(32), @fragdata varbinary(MAX),@fraglen int) AS BEGIN\n"
    "  SET NOCOUNT ON;\n"
    "  INSERT INTO {R} VALUES (@fileid,@streamid,@revision,@fragment,@sha256,@fraglen);\n"
    "  UPDATE {F} SET refs=refs+1 WHERE sha256=@sha256;\n"
    "  IF @@ROWCOUNT = 0\n"
    "  BEGIN\n"
    "    INSERT INTO {F} VALUES (@sha256,@fragdata,@type,1)\n"
    "  END\n"
    "END";
// The left join keeps a row whose fragment is absent, with NULL data and type, so the gap shows in
// the result instead of shortening it. The first four columns match those of kReadQuery, which
// adds refs as a fifth.
constexpr const char kReadProcedure[] =
    "CREATE PROCEDURE {P} (@fileid int, @streamid int, @revision int) AS BEGIN SET NOCOUNT ON; "
    "SELECT r.sha256,f.[data],f.[type],r.fragment FROM {R} AS r LEFT JOIN {F} AS f ON "
    "f.sha256=r.sha256 WHERE r.fileid=@fileid AND r.streamid=@streamid AND "
    "r.revision=@revision ORDER BY r.fragment; END";
// The counts must fall before the rows go, because they are worked out from those rows. Grouping
// matters too: a joined UPDATE changes a fragment once however many rows match, so a hash used
// three times has to lose 3 in one step, taking refs from 5 to 2. Fragments that reach 0 stay
// until kCollect runs.
constexpr const char kRemoveProcedure[] =
    "CREATE PROCEDURE {P} (@fileid int, @streamid int, @revision int) AS BEGIN\n"
    "  SET NOCOUNT ON;\n"
    "  UPDATE f SET refs=f.refs-c.n FROM {F} AS f INNER JOIN (SELECT sha256,COUNT(*) AS n FROM "
    "{R} WHERE fileid=@fileid AND streamid=@streamid AND revision=@revision GROUP BY sha256) AS "
    "c ON c.sha256=f.sha256;\n"
    "  DELETE FROM {R} WHERE fileid=@fileid AND streamid=@streamid AND revision=@revision;\n"
    "END";
// The mirror image of the removal: each hash gains as many references as the source revision has
// rows for it. Only hashes and lengths are then copied under the new ids, so no fragment data
// moves.
constexpr const char kFastCopyProcedure[] =
    "CREATE PROCEDURE {P} (@srcfileid int, @srcstreamid int, @srcrevision int, @destfileid int, "
    "@deststreamid int, @destrevision int) AS BEGIN\n"
    "  SET NOCOUNT ON;\n"
    "  UPDATE f SET refs=f.refs+c.n FROM {F} AS f INNER JOIN (SELECT sha256,COUNT(*) AS n FROM "
    "{R} WHERE fileid=@srcfileid AND streamid=@srcstreamid AND revision=@srcrevision GROUP BY "
    "sha256) AS c ON c.sha256=f.sha256;\n"
    "  INSERT INTO {R} SELECT @destfileid,@deststreamid,@destrevision,fragment,sha256,len FROM "
    "{R} WHERE fileid=@srcfileid AND streamid=@srcstreamid AND revision=@srcrevision;\n"
    "END";
// Without reference counts in this layout, deleting the rows is the whole removal.
constexpr const char kLegacyRemoveProcedure[] =
    "CREATE PROCEDURE {P} (@fileid int, @streamid int, @revision int) AS BEGIN SET NOCOUNT ON; "
    "DELETE FROM {R} WHERE fileid=@fileid AND streamid=@streamid AND revision=@revision; END";

// Plain statements (MySQL and other ODBC databases). The reference changes join the fragment
// table with the revision's rows counted per hash.
constexpr const char kReadQuery[] =
    "SELECT r.sha256,f.data,f.type,r.fragment,f.refs FROM {R} AS r LEFT JOIN {F} AS f ON "
    "f.sha256=r.sha256 WHERE r.fileid=? AND r.streamid=? AND r.revision=? ORDER BY r.fragment";
// Here the data comes straight from the row table and is the only column, so a reader has the
// fragment order to go by but neither hash nor type.
constexpr const char kLegacyReadQuery[] =
    "SELECT data FROM {R} WHERE fileid=? AND streamid=? AND revision=? ORDER BY fragment";
// One row per distinct hash, with n as its number of uses in the revision. The statements that
// embed this rely on the alias c and on its three markers being their only parameters.
constexpr const char kRowsPerHash[] =
    "(SELECT sha256,COUNT(*) AS n FROM {R} WHERE fileid=? AND streamid=? AND revision=? GROUP "
    "BY sha256) AS c";
// Serves both layouts, since they share the names of the three id columns.
constexpr const char kRevisionDelete[] =
    "DELETE FROM {R} WHERE fileid=? AND streamid=? AND revision=?";
// Both conditions must hold: a fragment that some row still names is kept even when its count has
// dropped to 0 or below.
constexpr const char kCollect[] =
    "DELETE f FROM {F} AS f WHERE f.refs <= 0 AND NOT EXISTS (SELECT 1 FROM {R} AS r WHERE "
    "r.sha256=f.sha256)";
constexpr const char kRowCopy[] =
    "INSERT INTO {R} SELECT ?,?,?,fragment,sha256,len FROM {R} WHERE fileid=? AND streamid=? AND "
    "revision=?";

// The search resumes behind the inserted text, so a replacement that itself contains the
// placeholder is not expanded again and the loop ends. The placeholder must not be empty, as an
// empty one would match forever.
void Replace(std::string& text, std::string_view what, const std::string& by) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + by.size())) {
    text.replace(at, what.size(), by);
  }
}

// Gives 0 when the driver cannot be asked. ODBC drivers may also report -1 for an unknown count,
// which is passed on unchanged, so a caller testing for 0 does not take it for "no rows".
std::int64_t ChangedRows(CODBCStatement& statement) {
  SQLLEN count = 0;
  if (!SQL_SUCCEEDED(SQLRowCount(statement.GetHandle(), &count))) return 0;
  return count;
}

// Fills three consecutive parameters, counted from 1: with first = 4 they are 4, 5 and 6. An id of
// 4294967295 is bound as -1.
void BindTriple(CODBCStatement& statement, std::int32_t first, std::uint32_t fileId,
                std::uint32_t streamId, std::uint32_t revision) {
  // Ids are kept as signed 32-bit integers, as every integer column of the back end.
  statement.BindInt(first, static_cast<std::int32_t>(fileId));
  statement.BindInt(first + 1, static_cast<std::int32_t>(streamId));
  statement.BindInt(first + 2, static_cast<std::int32_t>(revision));
}

}  // namespace

CFragmentStoreODBC::CFragmentStoreODBC(CTablePeerODBC& peer) : m_peer(peer) {}

bool CFragmentStoreODBC::IsSqlServer() const {
  return m_peer.GetDialect() == SqlDialect::SQLServer;
}

std::string CFragmentStoreODBC::RowTable() const { return m_peer.QuoteName(m_peer.GetName()); }

// The suffix is added before quoting, so that it becomes part of the quoted name.
std::string CFragmentStoreODBC::FragmentTable() const {
  return m_peer.QuoteName(m_peer.GetName() + "_frags");
}

// For schema "dbo", table "data" and suffix "_ins2" the name to quote is "dbo.S_data_ins2". It has
// to be formed exactly as in the procedure builders below, or the calls would not find what was
// created.
std::string CFragmentStoreODBC::ProcedureName(const char* suffix) const {
  return m_peer.QuoteName(m_peer.GetDatabase().GetSchema() + ".S_" + m_peer.GetTableName() +
                          suffix);
}

void CFragmentStoreODBC::Execute(OdbcHandle connection, const std::string& sql) {
  CODBCStatement statement;
  statement.ExecuteDirect(&m_peer.GetTable(), connection, sql);
}

// ---- opening ------------------------------------------------------------------------------------

void CFragmentStoreODBC::Open(CTransaction* transaction) {
  // The steps depend on each other: the row table must exist before its columns are read, the
  // columns decide the layout, and the layout decides whether a fragment table is needed and which
  // procedures apply.
  CDatabaseODBC& database = m_peer.GetDatabase();
  OdbcHandle connection = database.GetHandle(transaction);
  const std::string name = m_peer.GetTableName();
  // MySQL names no schema: the connection's database is it.
  const std::string schema = m_peer.GetDialect() == SqlDialect::MySQL ? "" : database.GetSchema();
  if (!database.DoesTableExist(transaction, name)) {
    // On a read-only database an absent table is reported through FailMissing, ahead of the CREATE
    // statement.
    if (database.IsReadOnly()) m_peer.FailMissing(name);
    // The compatibility setting matters only for a table created here. For an existing one the
    // columns read below decide, whatever the setting says.
    Execute(connection, m_peer.BuildCreateBinaryTable(name, !database.IsCompatBinaries(), schema));
  }
  const std::vector<CDatabaseODBC::TColumnInfo> columns =
      database.ReadColumns(transaction, &m_peer.GetTable(), name);
  const auto count = static_cast<std::int32_t>(columns.size());
  // A table just created goes through the same check. Any other column count is refused, because
  // the inserts name no columns and depend on the exact layout.
  if (count != kFragmentLayoutColumns && count != kLegacyLayoutColumns) {
    throw EDatabaseError(&m_peer.GetTable(), ODBCMessages::kUnexpectedBinaryColumns);
  }
  m_legacyLayout = count == kLegacyLayoutColumns;
  if (m_legacyLayout) {
    // A size beyond the 32-bit column-info value (MySQL's LONGBLOB: 2^32 - 1) reads negative.
    const std::int32_t size = columns[kLegacyLayoutColumns - 1].Size;
    // A size of -1 gives the maximum and 0 is raised to the minimum, while a size between the two
    // limits is taken as it is.
    m_rowDataSize = size < 0 ? kMaxRowDataSize
                             : static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                                   size, kMinRowDataSize, kMaxRowDataSize));
  } else if (!database.DoesTableExist(transaction, name + "_frags")) {
    if (database.IsReadOnly()) m_peer.FailMissing(name + "_frags");
    Execute(connection, m_peer.BuildCreateFragmentTable(name, schema));
  }
  if (IsSqlServer()) ChooseProcedures(connection);
}

// Sets the names that the builders go by: an empty name makes them fall back to a plain statement.
void CFragmentStoreODBC::ChooseProcedures(OdbcHandle connection) {
  const std::string bare = "S_" + m_peer.GetTableName();
  // Cleared first, so the early return below leaves no name from an earlier open behind.
  m_procedures = {};
  if (m_legacyLayout) {
    // The older procedures serve only when both are there; otherwise plain statements do.
    if (!ProcedureExists(connection, bare + "_ins") || !ProcedureExists(connection, bare + "_read"))
      return;
    m_procedures.Insert = ProcedureName("_ins");
    m_procedures.Read = ProcedureName("_read");
    m_procedures.Remove = ProcedureName("_rmdata");
    // Only the removal procedure is added when absent; the insert and read procedures of this
    // layout are used if found but not created. The fast-copy name stays empty.
    if (!ProcedureExists(connection, bare + "_rmdata"))
      Execute(connection, BuildLegacyRemoveProcedure());
    return;
  }
  m_procedures = {ProcedureName("_ins2"), ProcedureName("_read2"), ProcedureName("_rmdata2"),
                  ProcedureName("_fastcopy2")};
  // The suffixes must stand in the order in which BuildProcedureStatements returns its texts,
  // because the index alone pairs them. Since existing procedures are left alone, a changed
  // procedure text reaches a database that already has them only under a new suffix.
  const char* suffixes[] = {"_ins2", "_read2", "_rmdata2", "_fastcopy2"};
  const std::vector<std::string> texts = BuildProcedureStatements();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // An existing procedure is never replaced.
    if (!ProcedureExists(connection, bare + suffixes[i])) Execute(connection, texts[i]);
  }
}

bool CFragmentStoreODBC::ProcedureExists(OdbcHandle connection, const std::string& name) {
  // The name is made of the table's name, which passed the name check.
  CODBCStatement statement;
  // The name column of sysobjects holds the bare name, so neither schema nor quoting may be part
  // of the text compared. The type 'P' restricts the match to stored procedures.
  statement.Prepare(&m_peer.GetTable(), connection, true,
                    "SELECT [name] FROM sysobjects WHERE [name]='" + name + "' AND type='P'");
  return statement.Fetch();
}

std::vector<std::string> CFragmentStoreODBC::BuildProcedureStatements() const {
  return BuildProcedureStatements(m_peer, m_peer.GetDatabase().GetSchema(), m_peer.GetTableName());
}

// Needs no open table: the generator only supplies the quoting. The texts come back in the order
// insert, read, remove, fast copy, which ChooseProcedures relies on.
std::vector<std::string> CFragmentStoreODBC::BuildProcedureStatements(
    const CSQLGenerator& generator, const std::string& schema, const std::string& tableName) {
  const struct {
    const char* text;
    const char* suffix;
  } procedures[] = {{kInsertProcedure, "_ins2"},
                    {kReadProcedure, "_read2"},
                    {kRemoveProcedure, "_rmdata2"},
                    {kFastCopyProcedure, "_fastcopy2"}};
  const std::string qualified = schema + "." + tableName;
  std::vector<std::string> texts;
  for (const auto& procedure : procedures) {
    std::string text = procedure.text;
    Replace(text, "{P}", generator.QuoteName(schema + ".S_" + tableName + procedure.suffix));
    Replace(text, "{R}", generator.QuoteName(qualified));
    Replace(text, "{F}", generator.QuoteName(qualified + "_frags"));
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string CFragmentStoreODBC::BuildLegacyRemoveProcedure() const {
  return BuildLegacyRemoveProcedure(m_peer, m_peer.GetDatabase().GetSchema(),
                                    m_peer.GetTableName());
}

std::string CFragmentStoreODBC::BuildLegacyRemoveProcedure(const CSQLGenerator& generator,
                                                           const std::string& schema,
                                                           const std::string& tableName) {
  std::string text = kLegacyRemoveProcedure;
  Replace(text, "{P}", generator.QuoteName(schema + ".S_" + tableName + "_rmdata"));
  Replace(text, "{R}", generator.QuoteName(schema + "." + tableName));
  return text;
}

// ---- statement texts ----------------------------------------------------------------------------

std::string CFragmentStoreODBC::BuildReadQuery() const {
  // All forms take file, stream and revision in this order, so the binding does not depend on the
  // form chosen.
  if (!m_procedures.Read.empty()) return "{CALL " + m_procedures.Read + "(?,?,?)}";
  std::string text = m_legacyLayout ? kLegacyReadQuery : kReadQuery;
  Replace(text, "{R}", RowTable());
  // Finds nothing to replace in the legacy query, which reads the row table alone.
  Replace(text, "{F}", FragmentTable());
  return text;
}

// The eight parameters of the current procedure are the three ids, fragment number, type, hash,
// data and length, and the one call also takes care of the fragment and its count. The plain
// insert writes just the row: ids, fragment number, hash and length. There the fragment table
// needs the two statements built below.
std::string CFragmentStoreODBC::BuildInsert() const {
  if (!m_procedures.Insert.empty()) {
    return "{CALL " + m_procedures.Insert +
           (m_legacyLayout ? "(?,?,?,?,?)}" : "(?,?,?,?,?,?,?,?)}");
  }
  return "INSERT INTO " + RowTable() +
         (m_legacyLayout ? " VALUES (?,?,?,?,?)" : " VALUES (?,?,?,?,?,?)");
}

// Changes no row when the hash is not stored yet, which is the sign that the fragment itself has
// to be inserted. This is the same sequence that kInsertProcedure runs on the server.
std::string CFragmentStoreODBC::BuildRefsIncrement() const {
  return "UPDATE " + FragmentTable() + " SET refs=refs+1 WHERE sha256=?";
}

// The parameters are hash, data and type, in the column order of the table; the count starts at 1
// for the row that brought the fragment in.
std::string CFragmentStoreODBC::BuildFragmentInsert() const {
  // A fragment another transaction added since the increment found none gains the reference
  // instead of failing the write.
  return "INSERT INTO " + FragmentTable() + " VALUES (?,?,?,1)" +
         (m_peer.GetDialect() == SqlDialect::MySQL ? " ON DUPLICATE KEY UPDATE refs=refs+1" : "");
}

// Yields at most one row, enough to tell whether the revision has any fragment; which one is left
// open, as nothing sorts them. The ids are written signed, just as BindTriple stores them, so that
// large values still match.
std::string CFragmentStoreODBC::BuildExists(std::uint32_t fileId, std::uint32_t streamId,
                                            std::uint32_t revision) const {
  std::string text;
  return VCM::Printf(text,
                     IsSqlServer()
                         ? "SELECT TOP 1 fragment FROM %s WHERE fileid=%d AND streamid=%d AND "
                           "revision=%d"
                         : "SELECT fragment FROM %s WHERE fileid=%d AND streamid=%d AND "
                           "revision=%d LIMIT 1",
                     RowTable(), static_cast<std::int32_t>(fileId),
                     static_cast<std::int32_t>(streamId), static_cast<std::int32_t>(revision));
}

// ---- whole-revision and whole-table operations -------------------------------------------------

void CFragmentStoreODBC::RemoveRevision(OdbcHandle connection, std::uint32_t fileId,
                                        std::uint32_t streamId, std::uint32_t revision) {
  const CTable* table = &m_peer.GetTable();
  std::vector<std::string> statements;
  // The procedure lowers the counts and deletes the rows in a single call, so it replaces both
  // plain statements.
  if (!m_legacyLayout && !m_procedures.Remove.empty()) {
    statements.push_back("{CALL " + m_procedures.Remove + "(?,?,?)};");
  } else {
    if (!m_legacyLayout) {
      // This form of UPDATE with a join is MySQL's. SQL Server does not get here in the current
      // layout, because ChooseProcedures then names a removal procedure.
      std::string decrement = "UPDATE {F} AS f INNER JOIN " + std::string(kRowsPerHash) +
                              " ON c.sha256=f.sha256 SET f.refs=f.refs-c.n";
      Replace(decrement, "{F}", FragmentTable());
      Replace(decrement, "{R}", RowTable());
      statements.push_back(std::move(decrement));
    }
    std::string remove = kRevisionDelete;
    Replace(remove, "{R}", RowTable());
    statements.push_back(std::move(remove));
  }
  // Run in list order, the decrement still finds the rows it has to count. A hash used twice by
  // the revision takes refs from 3 to 1 before the delete removes both rows.
  for (const std::string& sql : statements) {
    CODBCStatement statement;
    statement.Prepare(table, connection, false, sql);
    BindTriple(statement, 1, fileId, streamId, revision);
    statement.Execute();
  }
}

// Removes the fragments that earlier removals left without references. The legacy layout has no
// fragment table, so there is nothing to do.
void CFragmentStoreODBC::Collect(CTransaction* transaction) {
  if (m_legacyLayout) return;
  std::string sql = kCollect;
  Replace(sql, "{F}", FragmentTable());
  Replace(sql, "{R}", RowTable());
  CODBCStatement statement;
  // Set ahead of the execution it is meant to limit; the statement looks through the whole
  // fragment table and can run long.
  statement.SetQueryTimeout(kCollectTimeoutSeconds);
  statement.ExecuteDirect(nullptr, m_peer.GetDatabase().GetHandle(transaction), sql);
}

// Gives the destination revision the same fragments as the source by adding rows and references.
// The legacy layout returns without copying or reporting anything, so a caller has to know the
// layout beforehand.
void CFragmentStoreODBC::FastCopyRevision(CTransaction* transaction, std::uint32_t sourceFileId,
                                          std::uint32_t sourceStreamId,
                                          std::uint32_t sourceRevision,
                                          std::uint32_t destinationFileId,
                                          std::uint32_t destinationStreamId,
                                          std::uint32_t destinationRevision) {
  if (m_legacyLayout) return;
  OdbcHandle connection = m_peer.GetDatabase().GetHandle(transaction);
  if (!m_procedures.FastCopy.empty()) {
    CODBCStatement call;
    call.Prepare(nullptr, connection, false, "{CALL " + m_procedures.FastCopy + "(?,?,?,?,?,?)};");
    // The procedure takes the source ids as parameters 1 to 3 and the destination ids as 4 to 6.
    BindTriple(call, 1, sourceFileId, sourceStreamId, sourceRevision);
    BindTriple(call, 4, destinationFileId, destinationStreamId, destinationRevision);
    call.Execute();
    return;
  }
  // References first: cut between the two statements (outside a transaction), the hashes are
  // counted too often, which keeps them, rather than too rarely, which would lose them.
  std::string increment = "UPDATE {F} AS f INNER JOIN " + std::string(kRowsPerHash) +
                          " ON c.sha256=f.sha256 SET f.refs=f.refs+c.n";
  Replace(increment, "{F}", FragmentTable());
  Replace(increment, "{R}", RowTable());
  CODBCStatement references;
  references.Prepare(nullptr, connection, false, increment);
  BindTriple(references, 1, sourceFileId, sourceStreamId, sourceRevision);
  references.Execute();
  // Each joined fragment gains at least 1, so a count of 0 means that the source has no rows or
  // that none of its hashes is stored. Throwing here stops the copy before any destination row is
  // written.
  if (ChangedRows(references) == 0) {
    throw EDatabaseError(&m_peer.GetTable(), ODBCMessages::kFastCopyError);
  }
  std::string copy = kRowCopy;
  Replace(copy, "{R}", RowTable());
  CODBCStatement rows;
  rows.Prepare(nullptr, connection, false, copy);
  // The order is the reverse of the procedure's: the destination markers stand in the select list
  // of kRowCopy and so come before those of its WHERE clause.
  BindTriple(rows, 1, destinationFileId, destinationStreamId, destinationRevision);
  BindTriple(rows, 4, sourceFileId, sourceStreamId, sourceRevision);
  rows.Execute();
}

}  // namespace KORVAN::VDB
