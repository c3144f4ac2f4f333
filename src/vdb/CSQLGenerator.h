#pragma once
// CSQLGenerator: the text of every SQL statement the SQL back ends run against their tables:
// rows of the schema catalogue, creation of tables and indexes (from the constant schemas or
// from a schema read back from a catalogue or a dump), the revision-data tables, and the
// SELECT, INSERT, UPDATE and DELETE statements of the iterator and import peers.
//
// It is a mix-in base of the SQL databases and of their table, iterator and import peers; each
// instance knows its dialect. Values never enter a statement: every value is a "?" parameter
// that the back end binds. Only names are written into the text, and they are guarded:
//   - every name that does not come from the constant schemas (table names with a configured
//     prefix, schemas, names read back from a catalogue or a dump) must match
//     [A-Za-z0-9_$]{1,128}; a table name the peer reports may be qualified ("dbo.change"), each
//     part matching. Anything else is refused with EDatabaseError before any text is built;
//   - names are quoted for the dialect with its closing quote character doubled (SQLite's
//     bracket quoting has no escape, so there a name holding "]" is refused).
//
// Schema catalogue (three tables in each SQL database, created by the back ends):
//   korvan_schema_tables   name, isbinary, isautoinc                     key (name)
//   korvan_schema_fields   tbname, fieldno, name, type, options          key (tbname, fieldno)
//   korvan_schema_indexes  tbname, indexno, duplicates, fldcount, fld0..fld7
//                                                                         key (tbname, indexno)
// The catalogue statements write the table's name inside a string literal ('%s'); the name
// check above keeps quotes out of it.
//
// Operations that take a `schema` take the schema's name alone ("dbo"), or an empty text for
// none; the statement puts it, quoted, before the table name with a ".".
//
// Statement building is not thread-safe: each instance keeps the text of its last statement
// (GetStatement) and belongs to one connection or peer at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vcm/CArray.h"
#include "vdb/CIteratorPeer.h"
#include "vdb/TableSchema.h"

namespace KORVAN::VDB {

class CTable;

enum class SqlDialect : std::uint32_t {
  SQLite = 0,
  ODBC = 1,  // generic ODBC
  SQLServer = 2,
  MySQL = 3,
};

// What a SELECT of an iterator query asks for, over the fields of the iterated index.
enum class SeekMode : std::int32_t {
  None = 0,         // all rows, ascending key order
  AllUpward = 1,    // all rows, ascending
  AllDownward = 2,  // all rows, descending
  Equal = 3,        // every key field = ?
  Above = 4,        // keys above the given key, compared as a whole in key order
  AtOrAbove = 5,    // keys at or above the given key (as Above)
  Below = 6,        // keys below the given key (as Above)
  AtOrBelow = 7,    // keys at or below the given key, as a whole; read descending
  KeyFilter = 8,    // the first n key fields under the key filter (KeyFilterMode); upward and
                    // downward filters compare those n fields as a whole
};

class CSQLGenerator {
 public:
  explicit CSQLGenerator(SqlDialect dialect) : m_dialect(dialect) {}
  CSQLGenerator(const CSQLGenerator&) = default;
  CSQLGenerator& operator=(const CSQLGenerator&) = default;
  virtual ~CSQLGenerator();

  SqlDialect GetDialect() const { return m_dialect; }
  // The text the last statement-building operation produced (the catalogue statements, names
  // and column definitions leave it alone).
  const std::string& GetStatement() const { return m_statement; }

  // Catalogue statements for the table `tableName` (the back end's catalogue name of the
  // table), in the schema `schema` or none.
  std::string BuildSelectSchemaTable(std::string_view tableName, std::string_view schema) const;
  std::string BuildDeleteSchemaTable(std::string_view tableName, std::string_view schema) const;
  std::string BuildDeleteSchemaFields(std::string_view tableName, std::string_view schema) const;
  std::string BuildDeleteSchemaIndexes(std::string_view tableName, std::string_view schema) const;
  std::string BuildCountSchemaFields(std::string_view tableName, std::string_view schema) const;
  std::string BuildCountSchemaIndexes(std::string_view tableName, std::string_view schema) const;
  std::string BuildInsertSchemaTable(std::string_view schema) const;
  std::string BuildInsertSchemaField(std::string_view schema) const;
  std::string BuildInsertSchemaIndex(std::string_view schema) const;

  // The name quoted for the dialect: MySQL `name`, the others [name], the closing quote
  // doubled inside. Except on MySQL, a qualified name is quoted part by part ([dbo].[change]).
  // Throws EDatabaseError for a name SQLite cannot quote (one holding "]").
  std::string QuoteName(std::string_view name) const;

  // The column definition of a field: its quoted name and its type in the dialect. With
  // `autoIncrementKey` (the first primary-key field of an auto-increment table) a 32-bit field
  // carries the dialect's auto-increment form. Types 17 and 18, and codes beyond them, give an
  // empty text.
  std::string BuildColumnDefinition(std::string_view fieldName, FieldType type,
                                    bool autoIncrementKey) const;

  // CREATE TABLE from the table's constant schema, under `name` (empty: the descriptor's name;
  // may be qualified) with the constraint and index names made from `keyName` (empty: the
  // name). One CREATE INDEX per further ordinary index is appended to `extraStatements`.
  std::string BuildCreateTable(const CTable& table, std::string_view name, std::string_view keyName,
                               std::vector<std::string>& extraStatements);
  // CREATE TABLE from a schema read back from a catalogue or a dump. Field names that are equal
  // without regard to case are first made distinct in `fields` itself: each later one gains
  // "_" (of three, the second gains one and the third two). With `autoIncrement` the first
  // field of index 0 is the auto-increment key and index statements start at 1; without it they
  // start at 0, so index 0 also gets an index besides the primary-key constraint. The index
  // list ends at the first entry without fields or with a procedure suffix. Throws
  // EDatabaseError for a name outside the allowed set or an index naming a missing field.
  std::string BuildCreateTableFromSchema(std::string_view name, CArray<TSchemaField>& fields,
                                         const CArray<TSchemaIndex>& indexes, bool autoIncrement,
                                         std::vector<std::string>& extraStatements,
                                         std::string_view schema = {});
  // CREATE TABLE of a revision-data table: with `fragments` the fragment rows (hash and length
  // per fragment), otherwise the older layout with the data in the rows.
  std::string BuildCreateBinaryTable(std::string_view name, bool fragments,
                                     std::string_view schema = {});
  // CREATE TABLE of the fragment store "<name>_frags" of a revision-data table.
  std::string BuildCreateFragmentTable(std::string_view name, std::string_view schema = {});
  // CREATE TABLE of SQLite's separate store of fragment data.
  std::string BuildCreateBlobTable(std::string_view name);

  // The SELECT of an iterator query on index `index` of the open table: conditions by `mode`
  // over the index's fields, at most `rowLimit` rows (0: no limit), the key filter's kind and
  // field count for SeekMode::KeyFilter, and with `updateLock` a lock on the rows it reads that
  // holds until the transaction ends (SQL Server's UPDLOCK,HOLDLOCK hint, MySQL's FOR UPDATE;
  // SQLite locks the whole database for a writer anyway). With `reverseOrder`
  // the key filter's rows come in the opposite order (descending, or ascending for a downward
  // filter), so that its last row is read first; the conditions stay the same and other modes
  // ignore it. For a stored-procedure index: the procedure call (SQL Server, ODBC), the SQLite
  // body of the query, or on MySQL the last of its statements (BuildProcedureStatements);
  // throws EDatabaseError for a procedure of more than three parameters.
  std::string BuildSelect(const CTable& table, SeekMode mode, std::int32_t index,
                          std::uint32_t rowLimit, KeyFilterMode filterKind,
                          std::int32_t filterFieldCount, bool updateLock,
                          bool reverseOrder = false);
  // A stored-procedure index where the database holds no procedures (MySQL): the index's query
  // text, run statement by statement; the rows are those of the last statement. In each text
  // "@prefix" is the table's name prefix, names are quoted with backticks, string literals keep
  // their backslashes, LIKE compares ignoring case with no escape character, and each "@pN" is
  // a "?" bound to key field N-1 (Parameters lists them in the order of the "?").
  struct TProcedureStatement {
    std::string Text;
    std::vector<std::int32_t> Parameters;
  };
  std::vector<TProcedureStatement> BuildProcedureStatements(const CTable& table,
                                                            const TIndexEntry& index) const;
  // The key fields (positions 0..conditions-1 in the index) bound to the parameters of a
  // SELECT of `mode` over `conditions` key fields, in parameter order: each once, except on SQL
  // Server, whose whole-key positions name the leading fields again in each alternative.
  std::vector<std::int32_t> KeyParameterFields(SeekMode mode, KeyFilterMode filterKind,
                                               std::int32_t conditions) const;
  // Whether a SELECT of `mode` over `conditions` key fields compares the key as a whole.
  static bool IsWholeKeyComparison(SeekMode mode, KeyFilterMode filterKind,
                                   std::int32_t conditions);

  // The INSERT of one row of the open table; with `leaveOutId` the first field is left to the
  // database and the statement asks for the id it assigned.
  std::string BuildInsert(const CTable& table, bool leaveOutId);
  // The INSERT of one row with the first field left to the database, answering the id it
  // assigned as its own result (MariaDB 10.5 and later: INSERT ... RETURNING), so that no
  // statement of its own asks for it.
  std::string BuildInsertReturningId(const CTable& table);
  // The INSERT of a restored row into `name` with the given fields. A row whose key is already
  // there is refused in every dialect, so that the restore sees it (and counts it as skipped).
  std::string BuildImportInsert(std::string_view name, const CArray<TSchemaField>& fields);
  // UPDATE and DELETE of the row of the open table with a given primary key.
  std::string BuildUpdate(const CTable& table);
  std::string BuildDelete(const CTable& table);

 protected:
  // For a database whose subclass speaks another dialect than its base.
  void SetDialect(SqlDialect dialect) { m_dialect = dialect; }

 private:
  struct TTableShape;
  // BuildInsert's and BuildInsertReturningId's text.
  std::string BuildRowInsert(const CTable& table, bool leaveOutId, bool returningId);

  std::string CatalogueStatement(const char* format, std::string_view tableName,
                                 std::string_view schema) const;
  std::string CatalogueInsert(const char* format, std::string_view schema) const;
  // The quoted schema followed by ".", or an empty text for none.
  std::string SchemaPrefix(std::string_view schema) const;
  // The columns, primary-key clause and index statements of either kind of table creation.
  std::string BuildCreateFromShape(const TTableShape& shape,
                                   std::vector<std::string>& extraStatements) const;
  // Each name quoted and followed by `suffix`, separated by `separator`.
  std::string QuotedList(const std::vector<std::string>& names, std::string_view suffix,
                         std::string_view separator) const;
  std::string BuildProcedureCall(const CTable& table, const TIndexEntry& index) const;
  const std::string& Keep(std::string statement);

  SqlDialect m_dialect;
  std::string m_statement;
};

}  // namespace KORVAN::VDB
