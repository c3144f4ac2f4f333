#pragma once
// Fixed texts of the ODBC back end: error labels (the "%s" of "%s: [%s] %s"), exception messages,
// statements of fixed form and trace lines. Tests compare them exactly.

namespace KORVAN::VDB::ODBCMessages {

// An ODBC error: label, SQLSTATE, the driver's message.
inline constexpr const char kErrorText[] = "%s: [%s] %s";

// Labels of the error texts.
inline constexpr const char kLabelAllocConnect[] = "SQLAllocConnect";
inline constexpr const char kLabelDriverConnect[] = "SQLDriverConnect";
inline constexpr const char kLabelTables[] = "SQLTables failed";
inline constexpr const char kLabelFetch[] = "SQLFetch";
inline constexpr const char kLabelConcurrency[] = "SQLSetStmtAttr(SQL_ATTR_CONCURRENCY)";
inline constexpr const char kLabelQueryTimeout[] = "Unable to set Query Timeout";
inline constexpr const char kLabelPrepare[] = "Error in SQL Statement Prepare";
inline constexpr const char kLabelExecuteDirect[] = "Error in SQL Statement";
inline constexpr const char kLabelExecute[] = "SQLExecute";
inline constexpr const char kLabelBindParameter[] = "SQLBindParameter";
inline constexpr const char kLabelGetData[] = "SQLGetData";
inline constexpr const char kLabelAutocommit[] = "SQLSetConnectAttr(SQL_ATTR_AUTOCOMMIT)";
inline constexpr const char kLabelCommit[] = "Failed to commit transaction";
inline constexpr const char kLabelAbort[] = "Failed to abort transaction";
inline constexpr const char kLabelColumns[] = "SQLColumns error";

// Exception messages.
inline constexpr const char kInvalidHandle[] = "Invalid handle";
inline constexpr const char kInvalidColumnType[] = "Invalid column type";
inline constexpr const char kInvalidParameterType[] = "Invalid column type for parameter";
inline constexpr const char kInvalidIdentitySize[] = "Invalid data size for identity column";
inline constexpr const char kInvalidHashSize[] = "Invalid data size for SHA-1 column";
inline constexpr const char kTransactionLockTimeout[] =
    "Timeout waiting for transaction lock to finish";
inline constexpr const char kGetByKeyOnProcedure[] =
    "Trying to GetByKey on a Stored Procedure index";
inline constexpr const char kExecuteOnNormalIndex[] =
    "Trying to Execute a Stored Procedure on a normal index";
inline constexpr const char kInvalidKeyFilterType[] = "Invalid column type for key filter";
inline constexpr const char kInvalidKeyFilterValue[] =
    "Invalid column type when setting key filter";
inline constexpr const char kInvalidRecordFieldType[] =
    "Invalid column type when copying data to record";
inline constexpr const char kUtf8Conversion[] =
    "Unable to convert column data for column '%s' to UTF-8";
inline constexpr const char kInvalidQueryState[] = "GetNext called without a query after Add";
inline constexpr const char kInvalidQueryState2[] = "GetPrev called without a query after Add";
// Binary tables.
inline constexpr const char kUnexpectedBinaryColumns[] =
    "Unexpected number of fields in binary table";
inline constexpr const char kExpectedStoredProcedure[] = "Excepted stored procedure for binary table";
inline constexpr const char kFastCopyError[] = "Fast copy error";
inline constexpr const char kDataFragmentMissing[] = "Data fragment missing";
inline constexpr const char kFragmentPossiblyMissing[] = "Data fragment possibly missing";
inline constexpr const char kZeroRefFragment[] = "Zero ref fragment encountered for hash (%s)";
inline constexpr const char kInvalidSHA256Size[] = "Invalid data size for SHA-256 column";
inline constexpr const char kBadCatalogueKeyCount[] =
    "Invalid key field count %d in the schema catalogue";
inline constexpr const char kBinaryTableNotOpen[] = "Binary table could not be opened";

// Statements.
inline constexpr const char kCreateSchemaTables[] =
    "CREATE TABLE %s.korvan_schema_tables (name VARCHAR(128),isbinary TINYINT,isautoinc "
    "TINYINT,CONSTRAINT PK_korvan_schema_table PRIMARY KEY (name));";
inline constexpr const char kCreateSchemaFields[] =
    "CREATE TABLE %s.korvan_schema_fields (tbname VARCHAR(128),fieldno TINYINT,name "
    "VARCHAR(32),type TINYINT,options INT,CONSTRAINT PK_korvan_schema_fields PRIMARY KEY "
    "(tbname,fieldno));";
inline constexpr const char kCreateSchemaIndexes[] =
    "CREATE TABLE %s.korvan_schema_indexes (tbname VARCHAR(128),indexno TINYINT,duplicates "
    "TINYINT,fldcount TINYINT,fld0 TINYINT,fld1 TINYINT,fld2 TINYINT,fld3 TINYINT,fld4 "
    "TINYINT,fld5 TINYINT,fld6 TINYINT,fld7 TINYINT,CONSTRAINT PK_korvan_schema_indexes "
    "PRIMARY KEY (tbname,indexno));";
inline constexpr const char kCountRows[] = "SELECT COUNT(*) FROM %s";
inline constexpr const char kReadCommittedSnapshot[] =
    "select is_read_committed_snapshot_on from sys.databases where name='%s'";
// MySQL and MariaDB: each connection reads committed data (in the statement form both accept:
// MySQL 8 has no tx_isolation variable any more), refuses rather than truncates values that do
// not fit, and keeps an explicit 0 in an auto-increment column (a restored key 0 would
// otherwise be given the next number). One batch: one round trip to the server.
inline constexpr const char kMySQLSessionSettings[] =
    "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED;"
    "SET SESSION sql_mode='STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION,NO_AUTO_VALUE_ON_ZERO'";

// Reachability of the database server (VDB::ReportReachability): the place is the server
// (with its port when one is set) and the database; the reason the driver's error text.
inline constexpr const char kServerPlace[] = "'%s', database '%s'";
inline constexpr const char kServerUnreachable[] =
    "the database server %s cannot be reached (%s); requests that need it fail until it answers "
    "again";
inline constexpr const char kServerReachedAgain[] = "the database server %s answers again";
// The reason when the driver finds a connection gone without saying why.
inline constexpr const char kConnectionGone[] = "a connection to it was lost";

// The server lock of a MySQL database (HoldForServer): the name's beginning, the statement, and
// why a second server is refused (the database, the server, the lock's name).
inline constexpr const char kServerLockPrefix[] = "korvan-server:";
// The wait covers a holder that has just ended: its session goes as soon as the server sees
// its connection closed.
inline constexpr const char kTakeServerLock[] = "SELECT GET_LOCK(?, 3)";
// The session that holds the lock is idle for the server's life: the database server must not
// close it as idle after wait_timeout (8 hours by default). This is the longest it takes.
inline constexpr const char kKeepServerLockSession[] = "SET SESSION wait_timeout = 31536000";
inline constexpr const char kDatabaseInUse[] =
    "the database '%s' on '%s' is in use by another server (it holds the lock '%s')";
// The watch of the lock (WatchServerHold): whether the lock's session holds it still (1), and
// how it was found lost (the lock's name, then the driver's text or kServerLockNotHeld).
inline constexpr const char kServerLockOwner[] = "SELECT IS_USED_LOCK(?) = CONNECTION_ID()";
inline constexpr const char kServerLockLost[] = "the lock '%s' was lost (%s)";
inline constexpr const char kServerLockNotHeld[] = "its session holds it no more";

// Drivers.
inline constexpr const char kMySQLDriver[] = "{MySQL ODBC 5.1 Driver}";
inline constexpr const char kMySQLOptions[] = "67108867";
inline constexpr const char kSqlServerDriver10[] = "{SQL Server Native Client 10.0}";
inline constexpr const char kSqlServerDriver11[] = "{SQL Server Native Client 11.0}";
inline constexpr const char kSqlServerDriverOld[] = "{SQL Native Client}";

// Trace lines: database category.
inline constexpr const char kTraceAllocConnect[] =
    "T:%x SQLAllocConnect(ENV:0x%p) R:%d DB:0x%p L:%d\n";
inline constexpr const char kTraceDriverConnect[] = "T:%x SQLDriverConnect(DB:0x%p,'%s') R:%d L:%d\n";
inline constexpr const char kTraceFreeCached[] = "T:%x FreeDBHandle(DB:0x%p) STMT:0x%p deleted L:%d\n";
inline constexpr const char kTraceFreeCachedOld[] =
    "T:%x FreeDBHandle(DB:0x%p) old STMT:0x%p deleted L:%d\n";
inline constexpr const char kTraceDisconnect[] = "T:%x SQLDisconnect(DB:0x%p) R:%d L:%d\n";
inline constexpr const char kTraceFreeConnection[] =
    "T:%x SQLFreeHandle(SQL_HANDLE_DBC,DB:0x%p) R:%d L:%d\n";
inline constexpr const char kTraceAllocStmt[] = "T:%x SQLAllocStmt(DB:0x%p) R:%d STMT:0x%p L:%d\n";
inline constexpr const char kTraceFreeStatement[] =
    "T:%x SQLFreeHandle(SQL_HANDLE_STMT,STMT:0x%p) R:%d L:%d\n";
inline constexpr const char kTraceCloseCursor[] = "T:%x SQLFreeStmt(STMT:0x%p,SQL_CLOSE) R:%d L:%d\n";
inline constexpr const char kTraceCloseCursor2[] = "T:%x SQLFreeStmt(0x%p,SQL_CLOSE) R:%d L:%d\n";
inline constexpr const char kTracePrepare[] = "T:%x SQLPrepare(STMT:0x%p,SQL:'%s') R:%d L:%d\n";
inline constexpr const char kTraceExecDirect[] = "T:%x SQLExecDirect(STMT:0x%p,SQL:'%s') R:%d L:%d\n";
inline constexpr const char kTraceExecute[] = "T:%x SQLExecute(STMT:0x%p) R:%d L:%d\n";
inline constexpr const char kTraceFetch[] = "T:%x SQLFetch(STMT:0x%p) R:%d L:%d\n";
inline constexpr const char kTraceBindParameter[] = "T:%x SQLBindParameter(STMT:0x%p) R:%d L:%d\n";
inline constexpr const char kTraceGetData[] = "T:%x SQLGetData(STMT:0x%p) R:%d L:%d\n";
inline constexpr const char kTraceReleaseStatement[] = "T:%x ReleaseStatement(STMT:0x%p) L:%d\n";
inline constexpr const char kTraceTakeCached[] = "T:%x TakeCachedStatement(STMT:0x%p,DB:0x%p) L:%d\n";
inline constexpr const char kTraceDropStatement[] = "T:%x SQLFreeStmt(0x%p,SQL_DROP) R:%d L:%d\n";
inline constexpr const char kTraceCacheStatement[] = "T:%x DB::ReleaseStatement(DB:0x%p,STMT:0x%p) L:%d\n";
inline constexpr const char kTraceCacheFree[] = "T:%x SQLFreeStmtWrapper(STMT:0x%p,SQL_DROP) L:%d\n";
inline constexpr const char kTraceEndTran[] = "T:%x SQLEndTran(DB:0x%p,%d) R:%d L:%d\n";

// Trace lines: server category.
inline constexpr const char kTraceTablesFailed[] =
    "CDatabaseODBC::DoesTableExist: Error when enumerating table '%s': '%s'\n";
inline constexpr const char kTraceTableExists[] = "CDatabaseODBC::DoesTableExist: Table '%s' exists\n";
inline constexpr const char kTraceTableFetchFailed[] =
    "CDatabaseODBC::DoesTableExist: Unable to fetch SQLTables results for '%s': '%s'\n";

}  // namespace KORVAN::VDB::ODBCMessages
