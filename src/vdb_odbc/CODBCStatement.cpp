// Binary-encoded field types (7, 10, 15, 16) in an ODBC column: the value as the record buffer
// writes it, without any header:
//
//   KIND             OFFSET SIZE DESCRIPTION
//   32-bit array        0     4  count c, big-endian
//                       4   4×c  values, big-endian
//   directory data      0     …  the serialised listing
//   integration list    0     4  count c, then c entries (Stream, File, BaseRevision, 32-bit array)
//
// Long values come in pieces of kPieceSize bytes. A wide-text piece ends with a 2-byte
// terminator the driver adds, so a full piece carries kPieceSize - 2 bytes of text; a binary
// piece carries kPieceSize bytes.

#include "vdb_odbc/CODBCStatement.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "platform/Thread.h"
#include "vcm/Assert.h"
#include "vcm/CBuffer.h"
#include "vcm/CTrace.h"
#include "vcm/DateTime.h"
#include "vcm/MessageHeader.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"
#include "vdb/TRecordBase.h"
#include "vdb_odbc/Messages.h"
#include "vdb_odbc/ODBCCalls.h"

namespace KORVAN::VDB {

// Runs SQL on one ODBC statement handle at a time and moves values between record fields and its
// parameters and columns. Control goes from Prepare or TakeCachedStatement to the Bind methods,
// then Fetch, which executes on its first call, then GetColumn; Close allows another run, and
// ReleaseStatement hands the handle out. A process-wide registry lists the statements holding a
// handle per connection, so that a connection's handles can be freed or dropped together. Failures
// are turned into exceptions by way of the driver's first diagnostic record, which also feeds a
// process-wide count of lost connections.
static_assert(std::is_same_v<SQLHANDLE, OdbcHandle>);
// Texts are built as std::u16string and handed to the driver by pointer cast, so an ODBC build
// whose SQLWCHAR has four bytes must not compile.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
// The indicators are kept as std::int64_t and passed to the driver as SQLLEN by reference; a
// narrower SQLLEN would make the driver read and write the wrong bytes.
static_assert(sizeof(SQLLEN) == sizeof(std::int64_t));

namespace {

using ODBC::kHeaderSize;
using ODBC::kLeastBinarySize;
using ODBC::Succeeded;
using ODBC::Trace;
using ODBC::Wide;
using ODBC::WidePointer;

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kIdentitySize = VCM::TIdentity::kLength;

// Depends on the tag only so that the static_assert in the last branch of a visitor is evaluated
// when that branch is instantiated, and not for every build.
template <typename Tag>
[[maybe_unused]] inline constexpr bool kNoMember = false;

// The bytes after the message header of a buffer written by the record encodings.
std::vector<std::uint8_t> Body(const VCM::CBuffer& buffer) {
  // GetLength counts the message header too, so the range from kHeaderSize to the length is
  // exactly the encoded value.
  const std::uint8_t* data = buffer.GetData();
  return std::vector<std::uint8_t>(data + kHeaderSize, data + buffer.GetLength());
}

// A buffer whose fields are `bytes`, positioned for reading them.
void LoadBuffer(VCM::CBuffer& buffer, const std::vector<std::uint8_t>& bytes) {
  // The record decoders expect a header in front of the fields, so its space is reserved here; the
  // value itself starts at kHeaderSize, the reverse of Body.
  std::uint8_t* data = buffer.Allocate(kHeaderSize + static_cast<std::int32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(data + kHeaderSize, bytes.data(), bytes.size());
}

}  // namespace

unsigned TraceThreadId() { return static_cast<unsigned>(Platform::CurrentThreadId()); }

namespace {

// Only grows. A caller remembers the number it saw and compares it later, so an increase says that
// some connection of the process was lost, not which one.
std::atomic<std::uint64_t> g_connectionLosses{0};

// The statements that hold a handle, by the handle's connection.
struct THeldStatements {
  // Guards the map and its lists, not the statement objects in them. Code that clears statements
  // through the registry therefore needs them unused by other threads in the meantime.
  std::mutex Lock;
  std::unordered_map<OdbcHandle, std::vector<CODBCStatement*>> ByConnection;
};

// Created at the first use, so a statement that takes a handle during static initialisation finds
// the registry ready.
THeldStatements& HeldStatements() {
  static THeldStatements held;
  return held;
}

// Takes the connection's list out of the registry.
std::vector<CODBCStatement*> TakeHeldStatements(OdbcHandle connection) {
  THeldStatements& held = HeldStatements();
  const std::lock_guard<std::mutex> guard(held.Lock);
  const auto found = held.ByConnection.find(connection);
  if (found == held.ByConnection.end()) return {};
  // The list is moved out before the erase, which destroys the map's entry. The caller then works
  // on its own copy without the lock, so no driver call is made while the lock is held.
  std::vector<CODBCStatement*> statements = std::move(found->second);
  held.ByConnection.erase(found);
  return statements;
}

}  // namespace

// Either the SQLSTATE or the native error is enough: a driver may report a dropped connection
// under a general state such as HY000, where only the native number tells it apart.
bool IsConnectionLost(const std::string& sqlState, std::int32_t nativeError) {
  return sqlState == "08S01" || sqlState == "08003" || sqlState == "08007" ||
         nativeError == kMySQLServerGone || nativeError == kMySQLServerLost ||
         nativeError == kMySQLServerLostExtended;
}

std::uint64_t ConnectionLossCount() { return g_connectionLosses.load(); }

void NoteConnectionLoss() { ++g_connectionLosses; }

// The native numbers are tested before the states because the state alone would mislead: HY000
// with 1205 gives Timeout here, while HY000 with another number falls through to Other.
OdbcErrorCode MapSqlState(const std::string& sqlState, std::int32_t nativeError) {
  // MySQL and MariaDB drivers report no HYT00: a lock wait that timed out is HY000 with native
  // error 1205, a statement stopped by max_statement_time HY018 with 1969. Both are timeouts.
  // An InnoDB deadlock (40001 with 1213) ends the same way: the caller tries again.
  if (nativeError == kMySQLLockWaitTimeout || nativeError == kMySQLStatementTimeout ||
      nativeError == kMySQLDeadlock || sqlState == "40001") {
    return OdbcErrorCode::Timeout;
  }
  if (sqlState == "01004") return OdbcErrorCode::Truncated;
  if (sqlState == "01S02") return OdbcErrorCode::OptionChanged;
  if (sqlState == "HY008") return OdbcErrorCode::Canceled;
  if (sqlState == "HYC00") return OdbcErrorCode::NotImplemented;
  if (sqlState == "HYT00") return OdbcErrorCode::Timeout;
  return OdbcErrorCode::Other;
}

// Reads the first diagnostic record only. Without one it returns an empty text and leaves code,
// sqlState and lost untouched, so callers set them beforehand. Must be called before the handle is
// freed, since the records go with it. Each call that finds a lost connection adds one to the loss
// count.
std::string GetODBCErrorText(const char* label, std::int16_t handleType, OdbcHandle handle,
                             OdbcErrorCode* code, std::string* sqlState, bool* lost) {
  SQLWCHAR state[6] = {};
  SQLINTEGER nativeError = 0;
  SQLWCHAR message[512] = {};
  SQLSMALLINT length = 0;
  const SQLRETURN result =
      SQLGetDiagRecW(handleType, handle, 1, state, &nativeError, message, 512, &length);
  if (!Succeeded(result)) return std::string();
  // The driver reports the length of the whole message even if it cut it to fit. A message of 700
  // characters leaves 511 and a terminator in the buffer, so 700 becomes 511 and the view stays
  // inside the array.
  length = std::clamp<SQLSMALLINT>(length, 0, 511);
  const std::string stateText =
      VCM::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(state), 5)).value_or("");
  const std::string messageText =
      VCM::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(message),
                                         static_cast<std::size_t>(length)))
          .value_or("");
  if (code != nullptr) *code = MapSqlState(stateText, nativeError);
  if (sqlState != nullptr) *sqlState = stateText;
  const bool gone = IsConnectionLost(stateText, nativeError);
  if (gone) ++g_connectionLosses;
  if (lost != nullptr) *lost = gone;
  std::string text;
  return VCM::Printf(text, ODBCMessages::kErrorText, label, stateText.c_str(),
                     messageText.c_str());
}

// Leaves the handle as it is, unlike FailAndFree: after a failed bind or column read the statement
// still holds its handle, and its owner frees or releases it.
void ThrowODBCError(const CTable* table, const char* label, std::int16_t handleType,
                    OdbcHandle handle) {
  bool lost = false;
  std::string text = GetODBCErrorText(label, handleType, handle, nullptr, nullptr, &lost);
  if (lost) throw EConnectionLost(table, std::move(text));
  throw EDatabaseError(table, std::move(text));
}

// True when a record with an IM state is reached, or when there is at least one record and each
// names the driver manager. The first other record without that name ends the search with false,
// as does a handle with no records at all. Records are numbered from 1 and read until the driver
// has no more.
bool IsDriverManagerFailure(std::int16_t handleType, OdbcHandle handle) {
  static constexpr std::u16string_view kComponent = u"[Driver Manager]";
  bool any = false;
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[6] = {};
    SQLINTEGER nativeError = 0;
    SQLWCHAR message[512] = {};
    SQLSMALLINT length = 0;
    if (!Succeeded(SQLGetDiagRecW(handleType, handle, record, state, &nativeError, message, 512,
                                  &length)))
      return any;
    if (state[0] == u'I' && state[1] == u'M') return true;
    length = std::clamp<SQLSMALLINT>(length, 0, 511);
    const std::u16string_view text(reinterpret_cast<const char16_t*>(message),
                                   static_cast<std::size_t>(length));
    if (text.find(kComponent) == std::u16string_view::npos) return false;
    any = true;
  }
}

CODBCStatement::CODBCStatement() = default;

CODBCStatement::~CODBCStatement() { Free(); }

// Does nothing without a handle, so it may be called repeatedly and by the destructor. The handle
// is dropped before LetGo, which clears the member that names it.
void CODBCStatement::Free() {
  if (m_statement == nullptr) return;
  const SQLRETURN result = SQLFreeStmt(m_statement, SQL_DROP);
  Trace().Printf(ODBCMessages::kTraceDropStatement, TraceThreadId(), m_statement, result, __LINE__);
  LetGo();
}

// Gives up the handle without any call to the driver, for a handle that is no longer this object's
// to free. The destructor then has nothing to do.
void CODBCStatement::Forget() { LetGo(); }

// Makes this object the handle's owner and enters it in the registry under the connection. An
// earlier handle has to be freed or released first: overwriting it would leak it and list the
// object twice.
void CODBCStatement::Hold(OdbcHandle statement, OdbcHandle connection) {
  VCM_ASSERT(m_statement == nullptr);
  m_statement = statement;
  m_connection = connection;
  THeldStatements& held = HeldStatements();
  const std::lock_guard<std::mutex> guard(held.Lock);
  held.ByConnection[connection].push_back(this);
}

// Every path by which the object itself gives up its handle ends here, which keeps the registry
// equal to the set of statements with a handle. m_connection must still be the one given to Hold,
// as it is the key of the entry. The empty list is erased so that the map does not collect entries
// for connections that are gone.
void CODBCStatement::LetGo() {
  if (m_statement != nullptr) {
    THeldStatements& held = HeldStatements();
    const std::lock_guard<std::mutex> guard(held.Lock);
    const auto found = held.ByConnection.find(m_connection);
    if (found != held.ByConnection.end()) {
      std::erase(found->second, this);
      if (found->second.empty()) held.ByConnection.erase(found);
    }
  }
  m_statement = nullptr;
  m_executed = false;
}

// Frees the handles under the objects that hold them; the objects live on without one and can be
// prepared again. Their later Free or destructor finds a null handle and returns, so nothing is
// freed twice.
void CODBCStatement::FreeHeldStatements(OdbcHandle connection) {
  for (CODBCStatement* statement : TakeHeldStatements(connection)) {
    // Off the list already: the handle is freed and dropped here.
    const SQLRETURN result = SQLFreeStmt(statement->m_statement, SQL_DROP);
    Trace().Printf(ODBCMessages::kTraceDropStatement, TraceThreadId(), statement->m_statement,
                   result, __LINE__);
    statement->m_statement = nullptr;
    statement->m_executed = false;
  }
}

// The counterpart of FreeHeldStatements that makes no driver call: the objects merely stop
// referring to their handles, so a later Free does not touch them.
void CODBCStatement::ForgetHeldStatements(OdbcHandle connection) {
  for (CODBCStatement* statement : TakeHeldStatements(connection)) {
    statement->m_statement = nullptr;
    statement->m_executed = false;
  }
}

std::size_t CODBCStatement::CountHeldStatements(OdbcHandle connection) {
  THeldStatements& held = HeldStatements();
  const std::lock_guard<std::mutex> guard(held.Lock);
  const auto found = held.ByConnection.find(connection);
  return found == held.ByConnection.end() ? 0 : found->second.size();
}

// SQL_CLOSE ends the result set but keeps the prepared text and the bound parameters, so the
// statement can be executed again. Clearing m_executed is what makes the next Execute reach the
// driver.
void CODBCStatement::CloseCursor(const char* traceLine, int line) {
  if (m_statement != nullptr && m_executed) {
    const SQLRETURN result = SQLFreeStmt(m_statement, SQL_CLOSE);
    Trace().Printf(traceLine, TraceThreadId(), m_statement, result, line);
  }
  m_executed = false;
}

void CODBCStatement::Allocate(OdbcHandle connection, bool setConcurrency, bool readOnly) {
  SQLHSTMT statement = nullptr;
  const SQLRETURN allocated = SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement);
  Trace().Printf(ODBCMessages::kTraceAllocStmt, TraceThreadId(), connection, allocated, statement,
                 __LINE__);
  if (!Succeeded(allocated)) {
    // There is no statement handle to ask yet, so the diagnostics are read from the connection.
    ThrowODBCError(m_table, ODBCMessages::kLabelExecuteDirect, SQL_HANDLE_DBC, connection);
  }
  // Comes before the attributes are set: FailAndFree and Free work on m_statement, and a failure
  // below would otherwise leak the new handle.
  Hold(statement, connection);
  if (setConcurrency) {
    const SQLRETURN result = SQLSetStmtAttrW(
        statement, SQL_ATTR_CONCURRENCY,
        reinterpret_cast<SQLPOINTER>(readOnly ? SQL_CONCUR_READ_ONLY : SQL_CONCUR_LOCK), 0);
    if (!Succeeded(result)) FailAndFree(ODBCMessages::kLabelConcurrency, result);
  }
  const SQLRETURN timeout = SQLSetStmtAttrW(statement, SQL_ATTR_QUERY_TIMEOUT,
                                            reinterpret_cast<SQLPOINTER>(SQLULEN{m_queryTimeout}), 0);
  if (!Succeeded(timeout) && timeout != SQL_NO_DATA) {
    // The text is fetched before Free, because dropping the handle discards its diagnostics.
    const std::string text =
        GetODBCErrorText(ODBCMessages::kLabelQueryTimeout, SQL_HANDLE_STMT, statement);
    Free();
    throw EDatabaseError(VDB::Messages::kNoTableName, text);
  }
}

// Throws in every case and leaves the object without a handle, so a failed statement is not
// executed again or put in the cache. The order of the tests decides the exception: a lost
// connection first, then a timeout, then a duplicate key, then the general error.
void CODBCStatement::FailAndFree(const char* label, std::int16_t result) {
  std::string text;
  OdbcErrorCode code = OdbcErrorCode::Other;
  std::string state;
  bool lost = false;
  if (result == SQL_INVALID_HANDLE) {
    // An invalid handle has no diagnostic records to read; code, state and lost keep their initial
    // values and the general error is thrown.
    text = ODBCMessages::kInvalidHandle;
  } else {
    text = GetODBCErrorText(label, SQL_HANDLE_STMT, m_statement, &code, &state, &lost);
  }
  if (m_statement != nullptr) {
    const SQLRETURN freed = SQLFreeHandle(SQL_HANDLE_STMT, m_statement);
    Trace().Printf(ODBCMessages::kTraceFreeStatement, TraceThreadId(), m_statement, freed,
                   __LINE__);
  }
  LetGo();
  if (lost) throw EConnectionLost(m_table, text);
  if (code == OdbcErrorCode::Timeout) throw ETimoutError(m_table, text);
  // An integrity violation: a second row with a unique key (or a NULL in a NOT NULL column).
  if (state == "23000") throw EDuplicateKey(m_table);
  throw EDatabaseError(m_table, text);
}

// Every parameter starts as NULL with an empty buffer. The driver may still hold addresses from
// earlier bindings, so after this each parameter has to be bound again before Execute.
void CODBCStatement::ResetParameters(std::int32_t count) {
  m_parameters.assign(static_cast<std::size_t>(std::max(count, 0)), {});
  m_indicators.assign(static_cast<std::size_t>(std::max(count, 0)), SQL_NULL_DATA);
}

// Reuses the handle when it belongs to the same connection, otherwise makes a new one. An open
// cursor is closed first, since ODBC refuses to prepare a statement whose cursor is open. On
// return the parameters are unbound and nothing has been executed.
void CODBCStatement::Prepare(const CTable* table, OdbcHandle connection, bool readOnly,
                             const std::string& sql, std::int32_t parameterCount) {
  if (m_statement != nullptr && m_executed) CloseCursor(ODBCMessages::kTraceCloseCursor, __LINE__);
  // A handle of another connection (one given up as lost, say) is not prepared again.
  if (m_statement != nullptr && m_connection != connection) Free();
  // Set before the driver calls that follow, so that their exceptions name the new table.
  m_table = table;
  if (m_statement == nullptr) Allocate(connection, true, readOnly);
  m_connection = connection;
  std::u16string text = Wide(sql);
  const SQLRETURN result =
      SQLPrepareW(m_statement, WidePointer(text), static_cast<SQLINTEGER>(text.size()));
  Trace().Printf(ODBCMessages::kTracePrepare, TraceThreadId(), m_statement, sql.c_str(), result,
                 __LINE__);
  if (!Succeeded(result)) FailAndFree(ODBCMessages::kLabelPrepare, result);
  if (parameterCount < 0) {
    // A negative count means that the text is to be counted: "A = ? AND B = ?" gives 2. Each
    // question mark counts, one inside a quoted literal too.
    parameterCount = static_cast<std::int32_t>(std::count(sql.begin(), sql.end(), '?'));
  }
  ResetParameters(parameterCount);
  m_readOnly = readOnly;
  m_executed = false;
}

void CODBCStatement::ExecuteDirect(const CTable* table, OdbcHandle connection,
                                   const std::string& sql) {
  if (m_statement != nullptr && m_executed) CloseCursor(ODBCMessages::kTraceCloseCursor2, __LINE__);
  if (m_statement != nullptr && m_connection != connection) Free();
  m_table = table;
  if (m_statement == nullptr) Allocate(connection, false, true);
  std::u16string text = Wide(sql);
  const SQLRETURN result =
      SQLExecDirectW(m_statement, WidePointer(text), static_cast<SQLINTEGER>(text.size()));
  Trace().Printf(ODBCMessages::kTraceExecDirect, TraceThreadId(), m_statement, sql.c_str(), result,
                 __LINE__);
  // SQL_NO_DATA is no failure: ODBC 3 drivers answer it for an UPDATE or DELETE that touched no
  // row. Execute accepts it for the same reason.
  if (!Succeeded(result) && result != SQL_NO_DATA) {
    FailAndFree(ODBCMessages::kLabelExecuteDirect, result);
  }
  m_connection = connection;
  m_readOnly = true;
  m_executed = false;
  // Every further result of a batch is taken, none of them read: a later statement of the batch
  // reports its failure only here, and a driver left with results pending refuses the
  // connection's next statement (MariaDB Connector/ODBC: "Commands out of sync").
  for (;;) {
    const SQLRETURN more = SQLMoreResults(m_statement);
    if (more == SQL_NO_DATA) break;
    if (!Succeeded(more)) FailAndFree(ODBCMessages::kLabelExecuteDirect, more);
  }
  // Closes what the last result left open. m_executed is false by now, so CloseCursor would skip
  // the driver call.
  SQLFreeStmt(m_statement, SQL_CLOSE);
}

// Runs the statement once per opening: while m_executed is set, further calls return at once. The
// driver reads the bound buffers during this call, so values bound afterwards count only after
// Close and another Execute.
void CODBCStatement::Execute() {
  if (m_executed) return;
  VCM_ASSERT(m_statement != nullptr);
  const SQLRETURN result = SQLExecute(m_statement);
  Trace().Printf(ODBCMessages::kTraceExecute, TraceThreadId(), m_statement, result, __LINE__);
  if (!Succeeded(result) && result != SQL_NO_DATA) FailAndFree(ODBCMessages::kLabelExecute, result);
  m_executed = true;
}

// May be called in a loop from the start, as Execute has an effect only on the first pass. False
// means the end of the rows; the statement stays executed, so a further Fetch does not start again
// from the first row until Close was called.
bool CODBCStatement::Fetch() {
  Execute();
  const SQLRETURN result = SQLFetch(m_statement);
  if (Succeeded(result)) return true;
  if (result == SQL_NO_DATA) return false;
  Trace().Printf(ODBCMessages::kTraceFetch, TraceThreadId(), m_statement, result, __LINE__);
  // Throws, which is why no return value follows.
  FailAndFree(ODBCMessages::kLabelFetch, result);
}

void CODBCStatement::Close() { CloseCursor(ODBCMessages::kTraceCloseCursor2, __LINE__); }

void CODBCStatement::MoreResults() {
  if (m_statement != nullptr) SQLMoreResults(m_statement);
}

// Passes ownership of the handle to the caller, who has to free or cache it; null if there was
// none. The cursor is closed first, so the next user gets a prepared statement that is ready to
// bind and execute.
OdbcHandle CODBCStatement::ReleaseStatement() {
  if (m_executed) CloseCursor(ODBCMessages::kTraceCloseCursor, __LINE__);
  Trace().Printf(ODBCMessages::kTraceReleaseStatement, TraceThreadId(), m_statement, __LINE__);
  OdbcHandle statement = m_statement;
  LetGo();
  return statement;
}

// Takes over a handle that is already prepared, so no Prepare follows. Its bindings still point to
// the buffers of its former holder: bind all parameters before Execute.
void CODBCStatement::TakeCachedStatement(const CTable* table, OdbcHandle connection,
                                         OdbcHandle statement, std::int32_t parameterCount,
                                         bool readOnly) {
  Trace().Printf(ODBCMessages::kTraceTakeCached, TraceThreadId(), statement, connection, __LINE__);
  // Hold asserts that no handle is held, so an earlier one goes first.
  Free();
  ResetParameters(parameterCount);
  m_table = table;
  Hold(statement, connection);
  m_readOnly = readOnly;
  m_executed = false;
}

// ---- parameters ---------------------------------------------------------------------------------

std::vector<std::uint8_t>& CODBCStatement::Parameter(std::int32_t number) {
  // The buffers are made by Prepare for every "?" of the text: a number beyond them is a bug.
  VCM_ASSERT(number >= 1 && number <= GetParameterCount());
  // Parameters count from 1, as in ODBC, and the vector from 0.
  return m_parameters[static_cast<std::size_t>(number - 1)];
}

// Hands the driver the addresses of the buffer and its indicator, which it reads only at
// SQLExecute. The caller must therefore fill both first and leave the buffer's size alone
// afterwards: a reallocation would leave the driver with a stale address.
void CODBCStatement::BindBuffer(std::int32_t number, std::int16_t valueType, std::int16_t sqlType,
                                std::uint64_t columnSize, std::int16_t decimalDigits) {
  std::vector<std::uint8_t>& buffer = Parameter(number);
  SQLLEN& indicator = reinterpret_cast<SQLLEN&>(m_indicators[static_cast<std::size_t>(number - 1)]);
  const SQLRETURN result = SQLBindParameter(
      m_statement, static_cast<SQLUSMALLINT>(number), SQL_PARAM_INPUT, valueType, sqlType,
      columnSize, decimalDigits, buffer.empty() ? nullptr : buffer.data(),
      static_cast<SQLLEN>(buffer.size()), &indicator);
  if (!Succeeded(result)) {
    Trace().Printf(ODBCMessages::kTraceBindParameter, TraceThreadId(), m_statement, result,
                   __LINE__);
    ThrowODBCError(m_table, ODBCMessages::kLabelBindParameter, SQL_HANDLE_STMT, m_statement);
  }
}

void CODBCStatement::BindBinary(std::int32_t number, const void* data, std::int32_t length) {
  std::vector<std::uint8_t>& buffer = Parameter(number);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  buffer.assign(bytes, bytes + length);
  // The indicator is the length in bytes and has to replace the SQL_NULL_DATA set by
  // ResetParameters, or the driver would send NULL and ignore the buffer.
  m_indicators[static_cast<std::size_t>(number - 1)] = length;
  BindBuffer(number, SQL_C_BINARY, SQL_BINARY, static_cast<std::uint64_t>(length), 0);
}

void CODBCStatement::BindInt(std::int32_t number, std::int32_t value) {
  std::vector<std::uint8_t>& buffer = Parameter(number);
  buffer.resize(sizeof value);
  std::memcpy(buffer.data(), &value, sizeof value);
  m_indicators[static_cast<std::size_t>(number - 1)] = sizeof value;
  BindBuffer(number, SQL_C_LONG, SQL_INTEGER, 4, 0);
}

void CODBCStatement::BindText(std::int32_t number, const std::string& text) {
  std::vector<std::uint8_t>& buffer = Parameter(number);
  std::u16string wide = Wide(text);
  // An empty text goes as one NUL character: some drivers take an empty wide value for NULL.
  if (wide.empty()) wide.push_back(u'\0');
  // The buffer and indicator count bytes, the column size counts characters: "abc" takes 6 bytes
  // with size 3, and the empty text 2 bytes with size 1.
  buffer.resize(wide.size() * 2);
  std::memcpy(buffer.data(), wide.data(), buffer.size());
  m_indicators[static_cast<std::size_t>(number - 1)] = static_cast<std::int64_t>(buffer.size());
  BindBuffer(number, SQL_C_WCHAR, SQL_VARCHAR, wide.size(), 0);
}

// Encodes one record field in the form that GetColumn reads back. A null record binds NULL,
// whatever the type. VisitField picks the member for the field and type; if it finds none, nothing
// is bound and the call throws.
void CODBCStatement::BindParameter(std::int32_t number, FieldType type, const TRecordBase* record,
                                   std::int32_t field) {
  VCM_ASSERT(m_statement != nullptr);
  std::vector<std::uint8_t>& buffer = Parameter(number);
  std::int64_t& indicator = m_indicators[static_cast<std::size_t>(number - 1)];
  buffer.clear();
  // NULL is the default, and a branch that stores a value overwrites it. A null timestamp skips
  // that step and so goes out as NULL.
  indicator = SQL_NULL_DATA;
  if (record == nullptr) {
    BindBuffer(number, SQL_C_LONG, SQL_INTEGER, 0, 0);
    return;
  }
  // Copies the value, so the record may change or go away before Execute. Must run before
  // BindBuffer, because the copy can move the buffer.
  auto setBytes = [&](const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer.assign(bytes, bytes + length);
    indicator = static_cast<std::int64_t>(length);
  };
  // The declared size is raised to at least kLeastBinarySize, so it is not zero for an empty
  // value. The indicator still carries the real length: an empty value is sent with length 0, not
  // as NULL.
  auto bindLongBinary = [&] {
    BindBuffer(number, SQL_C_BINARY, SQL_LONGVARBINARY,
               std::max<SQLULEN>(buffer.size(), kLeastBinarySize), 0);
  };
  VCM::CBuffer encoded;
  const bool known = VisitField(*record, field, type, [&](auto tag, const auto& member) {
    constexpr FieldType kType = decltype(tag)::kType;
    using Member = std::remove_cvref_t<decltype(member)>;
    if constexpr (kType == FieldType::Bool || kType == FieldType::UInt8) {
      // UInt8 is declared as SMALLINT, which holds 0 to 255 even on servers whose TINYINT is
      // signed and ends at 127.
      const std::uint8_t value = static_cast<std::uint8_t>(member);
      setBytes(&value, 1);
      BindBuffer(number, SQL_C_UTINYINT, kType == FieldType::Bool ? SQL_TINYINT : SQL_SMALLINT, 1,
                 0);
    } else if constexpr (kType == FieldType::UInt16) {
      // The bits are kept and only the sign changes: 40000 is sent as -25536, which fits a signed
      // SMALLINT, and the cast in GetColumn makes it 40000 again.
      const std::int16_t value = static_cast<std::int16_t>(member);
      setBytes(&value, 2);
      BindBuffer(number, SQL_C_SSHORT, SQL_SMALLINT, 2, 0);
    } else if constexpr (kType == FieldType::UInt32) {
      // As for 16 bits: 3000000000 is stored as -1294967296 and read back as 3000000000.
      const std::int32_t value = static_cast<std::int32_t>(member);
      setBytes(&value, 4);
      BindBuffer(number, SQL_C_LONG, SQL_INTEGER, 4, 0);
    } else if constexpr (kType == FieldType::String1 || kType == FieldType::String2 ||
                         kType == FieldType::String4) {
      std::u16string wide = Wide(member);
      const std::size_t length = std::max<std::size_t>(wide.size(), 1);
      if (wide.empty()) wide.push_back(u'\0');
      setBytes(wide.data(), length * 2);
      BindBuffer(number, SQL_C_WCHAR,
                 kType == FieldType::String1 ? SQL_VARCHAR : SQL_LONGVARCHAR, length, 0);
    } else if constexpr (kType == FieldType::UInt32Array) {
      encoded.WriteUInt32Array(member);
      // Body returns a new vector, so the buffer's address changes here and binding has to come
      // after it. An array of two values gives 12 bytes: 4 for the count and 4 for each value.
      buffer = Body(encoded);
      indicator = static_cast<std::int64_t>(buffer.size());
      bindLongBinary();
    } else if constexpr (kType == FieldType::Binary) {
      setBytes(member.GetData(), member.GetLength());
      bindLongBinary();
    } else if constexpr (kType == FieldType::SHA1 || kType == FieldType::Identity) {
      static_assert(kSha1Size == kIdentitySize);
      if constexpr (kType == FieldType::SHA1) {
        setBytes(member.data(), kSha1Size);
      } else {
        setBytes(member.GetData(), kIdentitySize);
      }
      BindBuffer(number, SQL_C_BINARY, SQL_BINARY, kSha1Size, 0);
    } else if constexpr (kType == FieldType::Directory || kType == FieldType::Directory2) {
      // The listing serialises pending changes when asked for its bytes; its value is unchanged.
      encoded.WriteDirectoryData(const_cast<Member&>(member));
      buffer = Body(encoded);
      indicator = static_cast<std::int64_t>(buffer.size());
      bindLongBinary();
    } else if constexpr (kType == FieldType::Timestamp) {
      if (!VCM::IsNullDateTime(member)) {
        // Stored in UTC, and GetColumn builds the time as UTC again, so the value does not depend
        // on the time zone of the process.
        const wxDateTime::Tm tm = member.GetTm(wxDateTime::UTC);
        SQL_TIMESTAMP_STRUCT value{};
        value.year = static_cast<SQLSMALLINT>(tm.year);
        // wxDateTime counts months from 0, ODBC from 1: March is 2 there and 3 here.
        value.month = static_cast<SQLUSMALLINT>(tm.mon + 1);
        value.day = static_cast<SQLUSMALLINT>(tm.mday);
        value.hour = static_cast<SQLUSMALLINT>(tm.hour);
        value.minute = static_cast<SQLUSMALLINT>(tm.min);
        value.second = static_cast<SQLUSMALLINT>(tm.sec);
        // ODBC counts the fraction in nanoseconds: 123 ms becomes 123000000.
        value.fraction = static_cast<SQLUINTEGER>(tm.msec % 1000) * 1000000u;
        setBytes(&value, sizeof value);
      }
      // 23 is the length of "yyyy-mm-dd hh:mm:ss.fff", with 3 digits after the point.
      BindBuffer(number, SQL_C_TIMESTAMP, SQL_TIMESTAMP, 23, 3);
    } else if constexpr (kType == FieldType::FilePath) {
      // Without a terminating NUL: a path of 256 characters fills its VARCHAR(256) column, and
      // a terminator would not fit. The empty path is one NUL, as the empty text. Readers drop
      // trailing NULs, so rows written with a terminator read the same.
      std::u16string wide = Wide(member.ToWindowsString());
      if (wide.empty()) wide.push_back(u'\0');
      setBytes(wide.data(), wide.size() * 2);
      BindBuffer(number, SQL_C_WCHAR, SQL_CHAR, wide.size(), 0);
    } else if constexpr (kType == FieldType::Properties) {
      setBytes(member.GetData(), static_cast<std::size_t>(member.GetLength()));
      bindLongBinary();
    } else if constexpr (kType == FieldType::Integrations) {
      encoded.WriteIntegrations(member);
      buffer = Body(encoded);
      indicator = static_cast<std::int64_t>(buffer.size());
      bindLongBinary();
    } else {
      // A new field type with a member but no branch here stops the build instead of going out
      // unbound.
      static_assert(kNoMember<decltype(tag)>, "every field type with a member is bound");
    }
  });
  if (!known) throw EDatabaseError(m_table, ODBCMessages::kInvalidParameterType);
}

// ---- columns ------------------------------------------------------------------------------------

std::int32_t CODBCStatement::GetLongData(std::int32_t column, std::int16_t valueType,
                                         bool* isNull) {
  // clear() keeps the memory, so a buffer that has grown to kLongDataKeep or more is given back
  // here; otherwise one large value would occupy it for the statement's lifetime.
  if (m_longData.capacity() >= static_cast<std::size_t>(kLongDataKeep)) {
    std::vector<std::uint8_t>().swap(m_longData);
  }
  m_longData.clear();
  if (isNull != nullptr) *isNull = false;
  const bool wide = valueType == SQL_C_WCHAR;
  std::uint8_t piece[kPieceSize];
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN result = SQLGetData(m_statement, static_cast<SQLUSMALLINT>(column), valueType,
                                        piece, kPieceSize, &indicator);
    // The value ended exactly at the edge of the previous full piece, so all of it is already
    // collected.
    if (result == SQL_NO_DATA) return SQL_NO_DATA;
    if (!Succeeded(result)) return result;
    // SQL_NULL_DATA and SQL_NO_TOTAL are negative, so both have to be handled before the indicator
    // is converted to an unsigned length.
    if (indicator == SQL_NULL_DATA) {
      if (isNull != nullptr) *isNull = true;
      return SQL_NO_DATA;
    }
    // A full piece: the driver knows more (or does not say how much, SQL_NO_TOTAL).
    const bool full = indicator == SQL_NO_TOTAL || indicator >= kPieceSize ||
                      (wide && indicator > kPieceSize - 2);
    // The indicator tells what was left before this call, not what was copied. For a binary value
    // of kPieceSize + 10 bytes, the first call reports all of it and kPieceSize bytes are taken;
    // the second reports 10, and those end the value.
    const std::size_t length =
        full ? static_cast<std::size_t>(wide ? kPieceSize - 2 : kPieceSize)
             : static_cast<std::size_t>(indicator);
    m_longData.insert(m_longData.end(), piece, piece + length);
    // The last piece answers success: the next call would answer no data. Stopping here saves
    // that round trip and is what every driver does for a value that fits.
    if (!full && result == SQL_SUCCESS) return SQL_NO_DATA;
  }
}

std::string CODBCStatement::LongDataText() {
  std::u16string_view wide(reinterpret_cast<const char16_t*>(m_longData.data()),
                           m_longData.size() / 2);
  // Values are stored with a terminating NUL (paths) or as a lone NUL (the empty text).
  while (!wide.empty() && wide.back() == u'\0') wide.remove_suffix(1);
  std::optional<std::string> text = VCM::FromUtf16(wide);
  // Text that is not valid UTF-16 is refused and not returned in part.
  if (!text) throw EDatabaseError(m_table, GetODBCErrorText(ODBCMessages::kLabelGetData, SQL_HANDLE_STMT, m_statement));
  return *text;
}

// The column counts from 1 and goes to the driver as it is, while GetColumn takes an index from 0.
// NULL reads as the empty text.
std::string CODBCStatement::GetText(std::int32_t column) {
  const std::int32_t result = GetLongData(column, SQL_C_WCHAR);
  if (result != SQL_NO_DATA) {
    Trace().Printf(ODBCMessages::kTraceGetData, TraceThreadId(), m_statement, result, __LINE__);
    ThrowODBCError(m_table, ODBCMessages::kLabelGetData, SQL_HANDLE_STMT, m_statement);
  }
  return LongDataText();
}

std::int32_t CODBCStatement::GetInt(std::int32_t column) {
  SQLINTEGER value = 0;
  SQLLEN indicator = 0;
  const SQLRETURN result = SQLGetData(m_statement, static_cast<SQLUSMALLINT>(column), SQL_C_SLONG,
                                      &value, sizeof value, &indicator);
  if (!Succeeded(result)) {
    Trace().Printf(ODBCMessages::kTraceGetData, TraceThreadId(), m_statement, result, __LINE__);
    ThrowODBCError(m_table, ODBCMessages::kLabelGetData, SQL_HANDLE_STMT, m_statement);
  }
  // NULL reads as 0, so a caller cannot tell the two apart.
  return indicator == SQL_NULL_DATA ? 0 : value;
}

// Reads one column of the row that Fetch moved to. Read the columns in ascending order and each
// one once: ODBC guarantees no other order for SQLGetData, and a value already read to its end
// gives no data the second time. NULL sets the member to its empty or zero form, or to the invalid
// date.
void CODBCStatement::GetColumn(std::int32_t index, FieldType type, TRecordBase& record,
                               std::int32_t field) {
  VCM_ASSERT(m_statement != nullptr);
  const auto column = static_cast<SQLUSMALLINT>(index + 1);
  auto check = [&](SQLRETURN result) {
    // SQL_NO_DATA passes because GetLongData uses it to report success.
    if (Succeeded(result) || result == SQL_NO_DATA) return;
    Trace().Printf(ODBCMessages::kTraceGetData, TraceThreadId(), m_statement, result, __LINE__);
    ThrowODBCError(m_table, ODBCMessages::kLabelGetData, SQL_HANDLE_STMT, m_statement);
  };
  // Reads the whole value into the long-data buffer; false for NULL.
  auto readLong = [&](SQLSMALLINT valueType) -> bool {
    bool isNull = false;
    const std::int32_t result = GetLongData(column, valueType, &isNull);
    check(static_cast<SQLRETURN>(result));
    return !isNull;
  };
  // A fixed-size binary value; false for NULL.
  auto readFixed = [&](void* target, std::size_t size) -> bool {
    // Larger than the 20 bytes expected, so a value of 24 bytes arrives whole with indicator 24
    // and is refused by the comparison below.
    std::uint8_t bytes[32] = {};
    SQLLEN indicator = 0;
    check(SQLGetData(m_statement, column, SQL_C_BINARY, bytes, sizeof bytes, &indicator));
    if (indicator == SQL_NULL_DATA) return false;
    if (indicator != static_cast<SQLLEN>(size)) {
      throw EDatabaseError(m_table, size == kIdentitySize ? ODBCMessages::kInvalidIdentitySize
                                                          : ODBCMessages::kInvalidHashSize);
    }
    std::memcpy(target, bytes, size);
    return true;
  };
  VCM::CBuffer decoded;
  const bool known = VisitField(record, field, type, [&](auto tag, auto& member) {
    constexpr FieldType kType = decltype(tag)::kType;
    using Member = std::remove_reference_t<decltype(member)>;
    if constexpr (kType == FieldType::Bool || kType == FieldType::UInt8) {
      std::uint8_t value = 0;
      SQLLEN indicator = 0;
      check(SQLGetData(m_statement, column, SQL_C_UTINYINT, &value, 1, &indicator));
      // The driver does not write the value for NULL, so the indicator decides, and a reused
      // record does not keep the previous row's value.
      member = static_cast<Member>(indicator == SQL_NULL_DATA ? 0 : value);
    } else if constexpr (kType == FieldType::UInt16) {
      std::int16_t value = 0;
      SQLLEN indicator = 0;
      check(SQLGetData(m_statement, column, SQL_C_SSHORT, &value, 2, &indicator));
      member = static_cast<Member>(indicator == SQL_NULL_DATA ? 0 : value);
    } else if constexpr (kType == FieldType::UInt32) {
      SQLINTEGER value = 0;
      SQLLEN indicator = 0;
      check(SQLGetData(m_statement, column, SQL_C_SLONG, &value, 4, &indicator));
      member = static_cast<Member>(indicator == SQL_NULL_DATA ? 0 : value);
    } else if constexpr (kType == FieldType::String1 || kType == FieldType::String2 ||
                         kType == FieldType::String4) {
      member = readLong(SQL_C_WCHAR) ? LongDataText() : std::string();
    } else if constexpr (kType == FieldType::UInt32Array) {
      // Emptied before the read, so that NULL leaves an empty array and not the values of an
      // earlier row.
      member.RemoveAll(false);
      if (readLong(SQL_C_BINARY)) {
        LoadBuffer(decoded, m_longData);
        decoded.ReadUInt32Array(member);
      }
    } else if constexpr (kType == FieldType::Binary) {
      // The result needs no test: for NULL the buffer is empty, and so the member becomes empty.
      readLong(SQL_C_BINARY);
      member.SetData(m_longData.data(), static_cast<std::uint32_t>(m_longData.size()));
    } else if constexpr (kType == FieldType::SHA1) {
      if (!readFixed(member.data(), kSha1Size)) member.fill(0);
    } else if constexpr (kType == FieldType::Directory || kType == FieldType::Directory2) {
      member = Member();
      if (readLong(SQL_C_BINARY)) {
        LoadBuffer(decoded, m_longData);
        decoded.ReadDirectoryData(member);
      }
    } else if constexpr (kType == FieldType::Timestamp) {
      SQL_TIMESTAMP_STRUCT value{};
      SQLLEN indicator = 0;
      check(SQLGetData(m_statement, column, SQL_C_TYPE_TIMESTAMP, &value, sizeof value,
                       &indicator));
      if (indicator == SQL_NULL_DATA) {
        VCM::SetInvalidDateTime(member);
      } else {
        // Nanoseconds back to milliseconds: 123000000 gives 123, and anything finer is cut off.
        member = VCM::MakeDateTimeUTC(value.year, value.month, value.day, value.hour, value.minute,
                                      value.second, static_cast<int>(value.fraction / 1000000u));
      }
    } else if constexpr (kType == FieldType::FilePath) {
      // Read whole: a path column holds up to 256 characters and its terminator.
      member.SetPath(readLong(SQL_C_WCHAR) ? LongDataText() : std::string());
    } else if constexpr (kType == FieldType::Properties) {
      readLong(SQL_C_BINARY);
      std::uint8_t* bytes = member.Resize(static_cast<std::int32_t>(m_longData.size()));
      // memcpy is skipped for an empty value, where either pointer may be null.
      if (!m_longData.empty()) std::memcpy(bytes, m_longData.data(), m_longData.size());
    } else if constexpr (kType == FieldType::Identity) {
      std::uint8_t bytes[kIdentitySize] = {};
      // On NULL the target is left alone, so the identity is made from the zero bytes set above.
      readFixed(bytes, kIdentitySize);
      member = VCM::TIdentity(bytes);
    } else if constexpr (kType == FieldType::Integrations) {
      member.RemoveAll(false);
      if (readLong(SQL_C_BINARY)) {
        LoadBuffer(decoded, m_longData);
        decoded.ReadIntegrations(member);
      }
    } else {
      static_assert(kNoMember<decltype(tag)>, "every field type with a member is read");
    }
  });
  if (!known) throw EDatabaseError(m_table, ODBCMessages::kInvalidColumnType);
}

}  // namespace KORVAN::VDB
