#pragma once
// CODBCStatement: one ODBC statement handle of the ODBC back end. Every SQL statement of the
// back end goes through this class: it prepares or executes text, binds record members as
// parameters and reads result columns into record members by field type, and turns every ODBC
// failure into EDatabaseError (a timeout, SQLSTATE HYT00, into ETimoutError; an integrity
// violation, SQLSTATE 23000, into EDuplicateKey; MySQL's lock-wait and statement timeouts, which
// its drivers report without HYT00, are timeouts as well; a connection that is gone, into
// EConnectionLost) whose message is the error text "<label>: [<SQLSTATE>] <driver message>".
//
// Storage of the field types in ODBC columns (BindParameter and GetColumn alike):
//   0, 1, 2, 3   flag, 8-, 16-, 32-bit   TINYINT / SMALLINT / INTEGER
//   4, 5, 6      text                    wide text; an empty text is stored as one NUL
//                                        character, which reads back as the empty text
//   7            CArray<uint32>          binary: count, then the values, 32-bit big-endian
//   8, 13        bytes, property list    binary of their bytes
//   9, 14        SHA-1, identity         BINARY(20)
//   10, 16       directory data          binary of its serialised bytes
//   11           date and time           TIMESTAMP in UTC; the unset date and every date not
//                                        after 1970-01-01 00:00:00 are NULL, NULL reads unset
//   12           file path               wide text joined with '\' (the empty path: one NUL;
//                                        trailing NULs are dropped on reading)
//   15           CArray<TIntegration>    binary: count, per entry three values and an array
//   18           SHA-256                 BINARY(32) (no record member: plain binary binding)
// Long values (4 to 8, 10, 12, 13, 15, 16) are read in 512-byte pieces (GetLongData), so a
// value of any length arrives whole.
//
// States: empty --Prepare / TakeCachedStatement / ExecuteDirect--> held (not executed)
//         held --Execute / Fetch--> executed (cursor open) --Close--> held
//         any failure of prepare, execution or fetch --> empty (the handle is freed)
//         held --ReleaseStatement--> empty (the handle handed to the statement cache)
//         held --FreeHeldStatements / ForgetHeldStatements of its connection--> empty
// Used by one thread at a time.
//
// Held handles: every statement that holds a handle is listed under the handle's connection
// until it lets the handle go. A connection that outlives its user (a transaction's, which goes
// back to the database's pool) takes back what that user's peers still hold before anybody else
// uses it: the handles are freed and the statements hold none, so that nothing is left prepared
// on the server and no statement keeps a handle that another user's could become.

#include <cstdint>
#include <string>
#include <vector>

#include "vdb/TableSchema.h"

namespace KORVAN::VDB {

class CTable;
class TRecordBase;

// ODBC handles, as the driver manager declares them (void pointers).
using OdbcHandle = void*;

// The SQLSTATE of an error mapped to what decides the exception.
enum class OdbcErrorCode : std::int32_t {
  Truncated = 0,       // 01004
  OptionChanged = 1,   // 01S02
  Canceled = 2,        // HY008
  NotImplemented = 3,  // HYC00
  Timeout = 4,         // HYT00
  Other = 5,
};

// The diagnostic record 1 of the handle as "<label>: [<SQLSTATE>] <message>"; empty when there
// is none (the code, state and lost flag are then left as they were). A diagnostic that says the
// connection is gone (IsConnectionLost) is counted (ConnectionLossCount).
std::string GetODBCErrorText(const char* label, std::int16_t handleType, OdbcHandle handle,
                             OdbcErrorCode* code = nullptr, std::string* sqlState = nullptr,
                             bool* lost = nullptr);
// Throws the handle's failure for the table: EConnectionLost when the diagnostic says the
// connection is gone, else EDatabaseError; the message is the error text for the label.
[[noreturn]] void ThrowODBCError(const CTable* table, const char* label, std::int16_t handleType,
                                 OdbcHandle handle);
// Whether a diagnostic says that the connection is gone: SQLSTATE 08S01 (communication link
// failure), 08003 (connection not open) or 08007 (lost during the transaction), or MySQL's and
// MariaDB's "server has gone away" (2006) and "lost connection" (2013, 2055), which their
// drivers report as HY000.
inline constexpr std::int32_t kMySQLServerGone = 2006;
inline constexpr std::int32_t kMySQLServerLost = 2013;
inline constexpr std::int32_t kMySQLServerLostExtended = 2055;
bool IsConnectionLost(const std::string& sqlState, std::int32_t nativeError);
// How many diagnostics of a lost connection the process has seen. A connection made before the
// count last changed may be gone too: the database checks it before it hands it out again.
std::uint64_t ConnectionLossCount();
// Counts a connection found gone without a diagnostic that says so.
void NoteConnectionLoss();
// Whether the handle's failure came from the driver manager alone, so that no driver was ever
// asked: a record of SQLSTATE class IM (no such driver or data source, a driver that does not
// load), or records that all name the driver manager as their component, as unixODBC's
// "[unixODBC][Driver Manager]Can't open lib ..." (01000) does. Trying again cannot mend these.
bool IsDriverManagerFailure(std::int16_t handleType, OdbcHandle handle);
// MySQL and MariaDB native errors that are timeouts, and InnoDB's deadlock, which is retried
// as they are.
inline constexpr std::int32_t kMySQLLockWaitTimeout = 1205;
inline constexpr std::int32_t kMySQLStatementTimeout = 1969;
inline constexpr std::int32_t kMySQLDeadlock = 1213;
OdbcErrorCode MapSqlState(const std::string& sqlState, std::int32_t nativeError = 0);

// The calling thread's id as the trace lines show it.
unsigned TraceThreadId();

class CODBCStatement {
 public:
  static constexpr std::uint32_t kDefaultQueryTimeoutSeconds = 30;
  static constexpr std::int32_t kPieceSize = 512;
  // A long-data buffer that grew to this many bytes is freed before the next value.
  static constexpr std::int32_t kLongDataKeep = 262144;

  CODBCStatement();
  CODBCStatement(const CODBCStatement&) = delete;
  CODBCStatement& operator=(const CODBCStatement&) = delete;
  // Frees a handle still held.
  ~CODBCStatement();

  // Prepares `sql` on the connection (allocating a handle when none is held, or when the held one
  // belongs to another connection; a held handle keeps the concurrency it was allocated with);
  // `parameterCount` -1 counts the "?" of the text.
  void Prepare(const CTable* table, OdbcHandle connection, bool readOnly, const std::string& sql,
               std::int32_t parameterCount = -1);
  // Executes the text once, for statements without a result set; no data is no error.
  void ExecuteDirect(const CTable* table, OdbcHandle connection, const std::string& sql);
  // Executes the prepared statement unless it is executed already.
  void Execute();
  // Executes when needed, then fetches: true for a row, false at the end.
  bool Fetch();
  // Closes the cursor of an executed statement.
  void Close();
  // Moves to the next result of a batch; errors are ignored.
  void MoreResults();

  // Binds the field's member of `record` as parameter `number` (from 1); a null record binds
  // NULL.
  void BindParameter(std::int32_t number, FieldType type, const TRecordBase* record,
                     std::int32_t field);
  // Binds bytes as a fixed-size binary parameter (SHA-256 hashes, identities of key filters).
  void BindBinary(std::int32_t number, const void* data, std::int32_t length);
  void BindInt(std::int32_t number, std::int32_t value);
  void BindText(std::int32_t number, const std::string& text);

  // Reads column `index` (from 0) of the current row into the field's member.
  void GetColumn(std::int32_t index, FieldType type, TRecordBase& record, std::int32_t field);
  // Column `column` (from 1) as a 32-bit integer; NULL gives 0.
  std::int32_t GetInt(std::int32_t column);
  // Column `column` (from 1) as UTF-8 text; NULL gives the empty text.
  std::string GetText(std::int32_t column);
  // Reads a long column (from 1) piecewise into the long-data buffer; answers 100 (no data) when
  // the value is complete or NULL, else the failing result code. `isNull` tells which.
  std::int32_t GetLongData(std::int32_t column, std::int16_t valueType, bool* isNull = nullptr);
  const std::vector<std::uint8_t>& GetLongDataBuffer() const { return m_longData; }

  // Closes the cursor when executed and hands the handle out; the statement keeps none.
  OdbcHandle ReleaseStatement();
  // Adopts a cached handle (freeing one still held) with fresh parameter buffers.
  void TakeCachedStatement(const CTable* table, OdbcHandle connection, OdbcHandle statement,
                           std::int32_t parameterCount, bool readOnly);
  // Drops the handle without an ODBC call: it went away with its connection.
  void Forget();
  // Frees the handle (SQL_DROP) when one is held.
  void Free();

  // Frees the handle of every statement that holds one on the connection; they hold none
  // afterwards. Called by the thread that uses the connection, while no statement of it runs.
  static void FreeHeldStatements(OdbcHandle connection);
  // The same without an ODBC call: the connection is being freed, and its handles with it.
  static void ForgetHeldStatements(OdbcHandle connection);
  // How many statements hold a handle on the connection.
  static std::size_t CountHeldStatements(OdbcHandle connection);

  void SetQueryTimeout(std::uint32_t seconds) { m_queryTimeout = seconds; }
  std::uint32_t GetQueryTimeout() const { return m_queryTimeout; }
  bool HasHandle() const { return m_statement != nullptr; }
  bool IsExecuted() const { return m_executed; }
  bool IsReadOnly() const { return m_readOnly; }
  OdbcHandle GetHandle() const { return m_statement; }
  OdbcHandle GetConnection() const { return m_connection; }
  const CTable* GetTable() const { return m_table; }
  void SetTable(const CTable* table) { m_table = table; }
  std::int32_t GetParameterCount() const { return static_cast<std::int32_t>(m_parameters.size()); }

 private:
  void Allocate(OdbcHandle connection, bool setConcurrency, bool readOnly);
  // Takes the handle (of the connection) and lists the statement under its connection.
  void Hold(OdbcHandle statement, OdbcHandle connection);
  // Lets the handle go without an ODBC call and takes the statement off its connection's list.
  void LetGo();
  void ResetParameters(std::int32_t count);
  // Closes an open cursor (SQL_CLOSE) with the given trace line.
  void CloseCursor(const char* traceLine, int line);
  // Frees the handle after a failure and throws for the table: EConnectionLost when the
  // connection is gone, ETimoutError for a timeout, EDuplicateKey for an integrity violation,
  // EDatabaseError otherwise.
  [[noreturn]] void FailAndFree(const char* label, std::int16_t result);
  // Binds the bytes of parameter buffer `number` as they stand.
  void BindBuffer(std::int32_t number, std::int16_t valueType, std::int16_t sqlType,
                  std::uint64_t columnSize, std::int16_t decimalDigits);
  std::vector<std::uint8_t>& Parameter(std::int32_t number);
  // The long-data buffer as UTF-8 text (wide characters in the buffer).
  std::string LongDataText();

  const CTable* m_table = nullptr;
  OdbcHandle m_connection = nullptr;
  OdbcHandle m_statement = nullptr;
  std::vector<std::uint8_t> m_longData;
  std::vector<std::vector<std::uint8_t>> m_parameters;
  std::vector<std::int64_t> m_indicators;  // SQLLEN per parameter
  std::uint32_t m_queryTimeout = kDefaultQueryTimeoutSeconds;
  bool m_executed = false;
  bool m_readOnly = false;
};

}  // namespace KORVAN::VDB
