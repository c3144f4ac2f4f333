#pragma once
// Fixed message texts of the database abstraction. Tests compare them exactly.

namespace KORVAN::VDB::Messages {

// Exceptions of the VDB layer.
inline constexpr const char kDatabaseError[] = "Database error: Table:[%s] Error: %s";
// The table name of an error raised without a table.
inline constexpr const char kNoTableName[] = "<none>";
// A database opened read-only lacks a table the schema asks for.
inline constexpr const char kMissingTable[] =
    "Table %s is missing: the database needs upgrade; open it with the server first";
inline constexpr const char kMissingColumn[] =
    "Column %s of table %s is missing: the database needs upgrade; open it with the server first";
inline constexpr const char kDuplicateKey[] = "Constraint violation (duplicate key?)";
inline constexpr const char kStringFieldTooLong[] =
    "String data for field '%s' in table '%s' was %d characters when a maximum of %d applies";
inline constexpr const char kRefIntegrityError[] = "Referential integrity error in table %s";
inline constexpr const char kIteratorError[] = "Iterator not initialised";

// Iterator peers that refuse to write outside a transaction.
inline constexpr const char kNeedTransactionAdd[] = "Need transaction for adding records";
inline constexpr const char kNeedTransactionDelete[] = "Need transaction for deleting records";
inline constexpr const char kNeedTransactionUpdate[] = "Need transaction for updating records";

// Change references: the user or host name put in for an empty one.
inline constexpr const char kAutoMergeName[] = "auto-merge";

// The statistics report of the cached back ends: one message per line.
inline constexpr const char kStatisticsRule[] =
    "----------------------------------------------------------";
inline constexpr const char kStatisticsDatabase[] = "Database: %s (clients: %d)";
inline constexpr const char kStatisticsHeader[] =
    "Table                       : GetEqual: [cache] :  [rows] :  [time] :  [prep] :   Scans :  "
    "[time] :  [rows] :  [prep] : Filters :  [time] :  [rows] :  [prep] : Insert  :  [time] :  "
    "[prep] : Update  : [cache] :  [time] :  [prep] : Deletes :  [time] :  [prep]";
// The table name, then the counters in report order.
inline constexpr const char kStatisticsRow[] =
    "%27s : %7u : %7u : %7u : %7u : %7u : %7u : %7u : %7u : %7u : %7u : %7u : %7u : %7u : %7u : "
    "%7u : %7u : %7u : %7u : %7u : %7u : %7u : %7u : %7u";

// SQL statements: the stored-procedure call, names refused, an index of a read-back schema.
inline constexpr const char kStoredProcedureParameters[] =
    "Incorrect number of Stored Procedure parameters";
inline constexpr const char kSqlNameNotAllowed[] = "Name not allowed in an SQL statement: '%s'";
inline constexpr const char kSchemaIndexField[] =
    "Index %d of the schema names field %d, which the schema does not have";

// Stored queries run in C++: the index number given has no query.
inline constexpr const char kNoStoredQuery[] = "Index %d is no Stored Procedure with a query";

// Revision-data fragments of the SQL back ends.
inline constexpr const char kDecompressionError[] = "Decompression Error";
inline constexpr const char kFragmentHashMismatch[] = "Data fragment hash mismatch";
inline constexpr const char kUnknownCompressType[] =
    "Unknown compress type for fragment in table '%s'";

}  // namespace KORVAN::VDB::Messages
